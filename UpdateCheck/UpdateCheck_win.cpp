#include "UpdateCheck/UpdateCheck.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/Ftp/FtpClient.h"
#include "Platform/Ftp/FtpError.h"
#include "Platform/Net/Socket.h"
#include "Platform/Os/Authenticode.h"
#include "UpdateInfo/ProgramFiles.h"
#include "UpdateInfo/UpdateInfo.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

CheckLine Ok(const wchar_t* step, std::wstring detail) {
    return CheckLine{step, true, std::move(detail)};
}

CheckLine Failed(const wchar_t* step, std::wstring detail) {
    return CheckLine{step, false, std::move(detail)};
}

std::wstring Quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

std::wstring ModeName(bool passive) {
    return passive ? L"passive mode" : L"active mode";
}

// The failure message of an FTP step with the server's reply code, which deployers look up, even
// where the message itself does not name it.
std::wstring WithReplyCode(const std::wstring& message, int replyCode) {
    if (replyCode == 0) {
        return message;
    }
    const std::wstring code = std::to_wstring(replyCode);
    if (message.find(L"reply " + code) != std::wstring::npos) {
        return message;
    }
    return message + L" (reply " + code + L")";
}

std::wstring ErrorText(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const Exception*>(&error)) {
        if (const auto* ftp = dynamic_cast<const FtpError*>(ours)) {
            return WithReplyCode(ftp->Message(), ftp->ReplyCode());
        }
        return ours->Message();
    }
    return L"unexpected error";
}

// A folder that this process made new in the user's temporary folder, removed with what it holds
// when the object goes. The download goes there, never into the program folder: the check must
// not disturb an installation that works.
class ScratchFolder {
  public:
    ScratchFolder() = default;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }

    // Makes the folder under a fresh random name; false (with the system's error code) when that
    // fails. CreateDirectoryW fails on an existing name, so the folder is never one that someone
    // else prepared.
    bool Make(DWORD& error) {
        wchar_t temp[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        if (length == 0 || length > MAX_PATH) {
            error = GetLastError();
            return false;
        }
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::uint64_t value = (std::uint64_t{random()} << 32) | random();
            wchar_t name[32];
            std::swprintf(name, sizeof name / sizeof name[0], L"UpdateCheck-%016llX",
                          static_cast<unsigned long long>(value));
            const std::wstring candidate = std::wstring(temp, length) + name;
            if (CreateDirectoryW(candidate.c_str(), nullptr)) {
                path_ = candidate;
                return true;
            }
            error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS) {
                return false;
            }
        }
        return false;
    }

    [[nodiscard]] const fs::path& Path() const noexcept { return path_; }

  private:
    fs::path path_;
};

CheckLine CheckSettings(const std::wstring& programDirectory, Settings& settings) {
    if (programDirectory.empty()) {
        return Failed(L"settings", L"cannot find the folder of UpdateCheck.exe");
    }
    const std::wstring file = programDirectory + kSettingsFileName;
    std::error_code error;
    if (!fs::is_regular_file(fs::path(file), error)) {
        return Failed(L"settings", L"no settings file " + file);
    }
    settings = LoadSettings(fs::path(file));

    const std::pair<const wchar_t*, const std::wstring*> required[] = {
        {L"ServerAddress", &settings.ServerAddress},
        {L"ServerUser", &settings.ServerUser},
        {L"ServerPassword", &settings.ServerPassword},
        {L"ServerSite", &settings.ServerSite},
        {L"UpdatePublisher", &settings.UpdatePublisher}};
    std::wstring missing;
    for (const auto& [name, value] : required) {
        if (value->empty()) {
            missing += (missing.empty() ? L"" : L", ") + std::wstring(name);
        }
    }
    std::vector<std::wstring> problems;
    if (!missing.empty()) {
        problems.push_back(L"missing or empty: " + missing);
    }
    if (!settings.ServerAddress.empty() && !ParseIpv4(settings.ServerAddress)) {
        problems.push_back(L"ServerAddress " + Quoted(settings.ServerAddress) +
                           L" is not an IPv4 address in dotted decimal");
    }
    // A setting matches itself exactly when it is empty or well-formed: the same rule as the run
    // uses, so a pin that the run would never accept is reported here.
    if (!PublisherKeyMatches(settings.UpdatePublisherKey, settings.UpdatePublisherKey)) {
        problems.push_back(L"UpdatePublisherKey is not 64 hexadecimal digits");
    }
    if (!problems.empty()) {
        std::wstring detail = file + L": ";
        for (std::size_t i = 0; i < problems.size(); ++i) {
            detail += (i == 0 ? L"" : L"; ") + problems[i];
        }
        return Failed(L"settings", detail);
    }
    // The password is only ever said to be set: its value is shown nowhere.
    return Ok(L"settings", file + L": ServerAddress " + settings.ServerAddress + L", ServerSite " +
                               settings.ServerSite +
                               L", ServerUser and ServerPassword set, UpdatePublisher " +
                               Quoted(settings.UpdatePublisher) + L", UpdatePublisherKey " +
                               (settings.UpdatePublisherKey.empty() ? L"not set" : L"set"));
}

// Enters the updates folder and downloads the update program into `scratch`, reporting both
// steps through `step`. The downloaded file, or nothing after a failed step.
template <typename Step>
std::optional<fs::path> Fetch(FtpClient& IdFTP, const Settings& settings, ScratchFolder& scratch,
                              const Step& step) {
    const std::wstring folder = UpdatesFolder(settings);
    try {
        IdFTP.ChangeDir(folder);
    } catch (const std::exception& error) {
        std::wstring detail = folder + L": " + ErrorText(error);
        if (const auto* ftp = dynamic_cast<const FtpError*>(&error);
            ftp && ftp->ReplyCode() == 550) {
            detail += L" - no such folder for this user";
        }
        step(Failed(L"folder", detail));
        return std::nullopt;
    }
    step(Ok(L"folder", folder));

    DWORD scratchError = 0;
    if (!scratch.Make(scratchError)) {
        step(Failed(L"download", L"cannot make a folder in the temporary folder (error " +
                                     std::to_wstring(scratchError) + L")"));
        return std::nullopt;
    }
    const fs::path download = scratch.Path() / kUpdateContractorFileName;
    try {
        const auto started = std::chrono::steady_clock::now();
        IdFTP.Get(kUpdateContractorFileName, download, true, false);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::error_code sizeError;
        const std::uintmax_t size = fs::file_size(download, sizeError);
        step(Ok(L"download", std::wstring(kUpdateContractorFileName) + L", " +
                                 (sizeError ? L"?" : std::to_wstring(size)) + L" bytes in " +
                                 std::to_wstring(took.count()) + L" ms"));
        return download;
    } catch (const std::exception& error) {
        step(Failed(L"download",
                    std::wstring(kUpdateContractorFileName) + L": " + ErrorText(error)));
        return std::nullopt;
    }
}

CheckLine DescribeConnection(const ConnectOutcome& outcome, bool rememberedPassive) {
    const std::wstring lastError = WithReplyCode(outcome.Error, outcome.ReplyCode);
    if (!outcome.Connected) {
        std::wstring detail = L"in " + ModeName(rememberedPassive) + L" and in " +
                              ModeName(!rememberedPassive) + L"; the last attempt: " + lastError;
        if (outcome.ReplyCode == 530) {
            detail += L" - check ServerUser and ServerPassword";
        }
        return Failed(L"connect", detail);
    }
    if (outcome.FirstAttempt) {
        return Ok(L"connect", ModeName(outcome.Passive) + L", the remembered one");
    }
    return Ok(L"connect", ModeName(outcome.Passive) + L", not the remembered one; " +
                              ModeName(rememberedPassive) + L" failed: " + lastError);
}

// The system's trust verification results that deployers meet, in words.
std::wstring TrustStatusText(long status) {
    struct Known {
        unsigned long Status;
        const wchar_t* Text;
    };
    static constexpr Known kKnown[] = {
        {0x800B0100ul, L"the file is not signed"},
        {0x80096010ul, L"the file was changed after it was signed"},
        {0x800B0109ul, L"the certificate's root is not trusted on this machine"},
        {0x800B010Aul, L"the certificate chain cannot be built"},
        {0x800B0101ul, L"the certificate has expired and the signature has no time stamp"},
        {0x800B010Cul, L"the certificate was revoked"},
        {0x800B0110ul, L"the certificate is not for code signing"},
        {0x800B0111ul, L"the certificate is explicitly distrusted"},
        {0x800B0003ul, L"the file is not a program file that can carry a signature"},
        {0x80096019ul, L"the certificate's basic constraints are not valid"},
    };
    const auto code = static_cast<unsigned long>(status);
    wchar_t hex[16];
    std::swprintf(hex, sizeof hex / sizeof hex[0], L"0x%08lX", code);
    for (const Known& known : kKnown) {
        if (known.Status == code) {
            return std::wstring(known.Text) + L" (" + hex + L")";
        }
    }
    return std::wstring(L"the system's trust verification refused it (") + hex + L")";
}

CheckLine CheckSignature(const fs::path& file, const Settings& settings) {
    const std::wstring path = file.wstring();
    const FileHandle handle = OpenProgramFileLocked(path);
    if (!handle) {
        return Failed(L"signature", L"cannot open the downloaded file (error " +
                                        std::to_wstring(GetLastError()) + L")");
    }
    const SignatureInfo info = InspectSignature(handle, path);
    if (!info.Valid) {
        std::wstring detail = L"no valid signature: " + TrustStatusText(info.Status);
        if (!info.SignerName.empty()) {
            detail += L"; signer " + Quoted(info.SignerName);
        }
        return Failed(L"signature", detail);
    }
    const bool nameMatches =
        !settings.UpdatePublisher.empty() && info.SignerName == settings.UpdatePublisher;
    const bool keyMatches = PublisherKeyMatches(settings.UpdatePublisherKey, info.SignerKeyPin);

    std::wstring detail =
        L"signed by " + Quoted(info.SignerName) +
        (nameMatches ? L", which is UpdatePublisher"
                     : L", which is not UpdatePublisher " + Quoted(settings.UpdatePublisher));
    // The pin is printed in the form the setting takes, so that it can be copied into Update.ini.
    const std::wstring pinSetting = L"UpdatePublisherKey=" + info.SignerKeyPin;
    if (info.SignerKeyPin.empty()) {
        detail += L"; the signer's key pin cannot be read";
    } else if (settings.UpdatePublisherKey.empty()) {
        detail += L"; UpdatePublisherKey not set, this signer's is " + pinSetting;
    } else if (keyMatches) {
        detail += L"; its key matches " + pinSetting;
    } else {
        detail += L"; its key is not the one set, this signer's is " + pinSetting;
    }
    return CheckLine{L"signature", nameMatches && keyMatches, detail};
}

}  // namespace

std::wstring FormatCheckLine(const CheckLine& line) {
    std::wstring text = line.Step + (line.Ok ? L": ok - " : L": FAILED - ") + line.Detail;
    for (wchar_t& c : text) {
        // C0 and C1 controls could move the cursor or rewrite a terminal's lines, and the
        // direction overrides could reorder what is shown: none of them reaches the console.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const bool directional = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        if (control || directional) {
            c = L'?';
        }
    }
    return text;
}

bool RunUpdateCheck(const std::wstring& programDirectory, SystemServices& system,
                    const std::function<void(const CheckLine&)>& report) {
    const auto step = [&report](const CheckLine& line) {
        report(line);
        return line.Ok;
    };

    Settings settings;
    if (!step(CheckSettings(programDirectory, settings))) {
        return false;
    }
    if (!step(system.IsInternetConnected()
                  ? Ok(L"internet", L"the system reports a connection to the Internet")
                  : Failed(L"internet", L"the system reports no connection to the Internet"))) {
        return false;
    }

    FtpClient IdFTP;
    ConfigureUpdateServer(IdFTP, settings);
    // Only read: the check leaves the remembered mode to the runs of Update.exe.
    const bool rememberedPassive =
        RememberedPassive(fs::path(programDirectory + kPassiveMarkerFileName));
    const ConnectOutcome outcome = ConnectWithFallback(IdFTP, rememberedPassive);
    if (!step(DescribeConnection(outcome, rememberedPassive))) {
        return false;
    }
    // The file is downloaded into a folder that lives until the signature has been checked; the
    // session ends before that. Should anything raise, the client's destructor closes it.
    ScratchFolder scratch;
    const std::optional<fs::path> download = Fetch(IdFTP, settings, scratch, step);
    DisconnectUpdateServer(IdFTP);
    return download && step(CheckSignature(*download, settings));
}

}  // namespace kestrin
