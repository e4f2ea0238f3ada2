#include "UpdateCheck/UpdateCheck.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "Main/UpdateSteps.h"
#include "Platform/Ftp/FtpClient.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

bool RunUpdateCheck(const std::wstring& programDirectory, SystemServices& system,
                    const std::function<void(const CheckLine&)>& report) {
    // The file is downloaded into a folder of its own that lives until the signature has been
    // checked: the check must not disturb an installation that works.
    ScratchFolder scratch;
    DWORD scratchError = 0;
    const bool scratchMade = scratch.Make(scratchError);

    FtpClient IdFTP;
    UpdatePlan plan;
    plan.ChangesProgramFolder = false;
    plan.DownloadFolder = scratch.Path();
    plan.StopOnSettingsProblems = true;
    UpdateSteps steps(programDirectory, system, IdFTP, plan);
    return steps.Run([&](const StepOutcome& outcome) {
        if (outcome.Step == UpdateStep::Download && !scratchMade) {
            report(CheckLine{L"download", false,
                             L"cannot make a folder in the temporary folder (error " +
                                 std::to_wstring(scratchError) + L")"});
            return;
        }
        report(DescribeStep(outcome, steps.CurrentSettings()));
    });
}

}  // namespace kestrin
