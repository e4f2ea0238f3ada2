#include "UpdateCheck/CheckReport.h"

#include <cstdio>
#include <utility>

#include "UpdateInfo/ProgramFiles.h"

namespace kestrin {
namespace {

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

CheckLine DescribeSettings(const StepOutcome& outcome, const Settings& settings) {
    const std::wstring file = outcome.SettingsFile.wstring();
    if (outcome.SettingsFile.parent_path().empty()) {
        return Failed(L"settings", L"cannot find the folder of UpdateCheck.exe");
    }
    if (!outcome.SettingsFileFound) {
        return Failed(L"settings", L"no settings file " + file);
    }
    if (!outcome.SettingsProblems.empty()) {
        std::wstring detail = file + L": ";
        for (std::size_t i = 0; i < outcome.SettingsProblems.size(); ++i) {
            detail += (i == 0 ? L"" : L"; ") + outcome.SettingsProblems[i];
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

CheckLine DescribeConnection(const StepOutcome& outcome) {
    const ConnectOutcome& connection = outcome.Connection;
    const bool remembered = outcome.RememberedPassive;
    const std::wstring lastError = WithReplyCode(connection.Error, connection.ReplyCode);
    const std::wstring tls = HasTls(connection.Tls) ? L"; " + DescribeTls(connection.Tls) : L"";
    if (!connection.Connected) {
        std::wstring detail = L"in " + ModeName(remembered) + L" and in " + ModeName(!remembered) +
                              L"; the last attempt: " + lastError + tls;
        if (connection.ReplyCode == 530) {
            detail += L" - check ServerUser and ServerPassword";
        }
        return Failed(L"connect", detail);
    }
    if (connection.FirstAttempt) {
        return Ok(L"connect", ModeName(connection.Passive) + L", the remembered one" + tls);
    }
    return Ok(L"connect", ModeName(connection.Passive) + L", not the remembered one; " +
                              ModeName(remembered) + L" failed: " + lastError + tls);
}

CheckLine DescribeFolder(const StepOutcome& outcome) {
    if (outcome.Ok) {
        return Ok(L"folder", outcome.Folder);
    }
    std::wstring detail = outcome.Folder + L": " + WithReplyCode(outcome.Error, outcome.ReplyCode);
    if (outcome.ReplyCode == 550) {
        detail += L" - no such folder for this user";
    }
    return Failed(L"folder", detail);
}

CheckLine DescribeDownload(const StepOutcome& outcome) {
    const std::wstring name = kUpdateContractorFileName;
    if (!outcome.Ok) {
        return Failed(L"download", name + L": " + WithReplyCode(outcome.Error, outcome.ReplyCode));
    }
    return Ok(L"download", name + L", " + std::to_wstring(outcome.Bytes) + L" bytes in " +
                               std::to_wstring(outcome.Took.count()) + L" ms");
}

CheckLine DescribeSignature(const StepOutcome& outcome, const Settings& settings) {
    if (!outcome.Opened) {
        return Failed(L"signature", L"cannot open the downloaded file (error " +
                                        std::to_wstring(outcome.SystemError) + L")");
    }
    const SignatureInfo& info = outcome.Signature;
    if (!info.Valid) {
        std::wstring detail = L"no valid signature: " + TrustStatusText(info.Status);
        if (!info.SignerName.empty()) {
            detail += L"; signer " + Quoted(info.SignerName);
        }
        return Failed(L"signature", detail);
    }
    const SignerVerdict& verdict = outcome.Verdict;
    std::wstring detail = L"signed by " + Quoted(info.SignerName) +
                          (verdict.NameMatches ? L", which is UpdatePublisher"
                                               : L", which is not UpdatePublisher " +
                                                     Quoted(settings.UpdatePublisher));
    // The pin is printed in the form the setting takes, so that it can be copied into Update.ini.
    const std::wstring pinSetting = L"UpdatePublisherKey=" + info.SignerKeyPin;
    if (info.SignerKeyPin.empty()) {
        detail += L"; the signer's key pin cannot be read";
    } else if (settings.UpdatePublisherKey.empty()) {
        detail += L"; UpdatePublisherKey not set, this signer's is " + pinSetting;
    } else if (verdict.KeyMatches) {
        detail += L"; its key matches " + pinSetting;
    } else {
        detail += L"; its key is not the one set, this signer's is " + pinSetting;
    }
    return CheckLine{L"signature", verdict.Accepted, detail};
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
    const auto code = static_cast<unsigned long>(status) & 0xFFFFFFFFul;
    wchar_t hex[16];
    std::swprintf(hex, sizeof hex / sizeof hex[0], L"0x%08lX", code);
    for (const Known& known : kKnown) {
        if (known.Status == code) {
            return std::wstring(known.Text) + L" (" + hex + L")";
        }
    }
    return std::wstring(L"the system's trust verification refused it (") + hex + L")";
}

CheckLine DescribeStep(const StepOutcome& outcome, const Settings& settings) {
    switch (outcome.Step) {
        case UpdateStep::Settings:
            return DescribeSettings(outcome, settings);
        case UpdateStep::Internet:
            return outcome.Ok
                       ? Ok(L"internet", L"the system reports a connection to the Internet")
                       : Failed(L"internet", L"the system reports no connection to the Internet");
        case UpdateStep::Connect:
            return DescribeConnection(outcome);
        case UpdateStep::Folder:
            return DescribeFolder(outcome);
        case UpdateStep::Download:
            return DescribeDownload(outcome);
        case UpdateStep::Verify:
            return DescribeSignature(outcome, settings);
        case UpdateStep::Remove:
            return CheckLine{L"remove", outcome.Ok, L""};
        case UpdateStep::Start:
            return CheckLine{L"start", outcome.Ok, L""};
    }
    return CheckLine{L"?", false, L""};
}

}  // namespace kestrin
