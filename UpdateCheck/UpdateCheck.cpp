#include "UpdateCheck/UpdateCheck.h"

#include <system_error>

#include "Main/UpdateSteps.h"
#include "Platform/File/ScratchFolder.h"
#include "Platform/Ftp/FtpClient.h"

namespace kestrin {

bool RunUpdateCheck(const std::wstring& programDirectory, SystemServices& system,
                    const std::function<void(const CheckLine&)>& report) {
    // The file is downloaded into a folder of its own that lives until the signature has been
    // checked: the check must not disturb an installation that works.
    std::error_code scratchError;
    const ScratchFolder scratch = ScratchFolder::Make(L"UpdateCheck-", scratchError);
    const bool scratchMade = !scratch.Path().empty();

    FtpClient IdFTP;
    UpdatePlan plan;
    plan.ChangesProgramFolder = false;
    plan.DownloadFolder = scratch.Path();
    plan.StopOnSettingsProblems = true;
    UpdateSteps steps(programDirectory, system, IdFTP, plan);
    const bool stepsOk = steps.Run([&](const StepOutcome& outcome) {
        if (outcome.Step == UpdateStep::Download && !scratchMade) {
            report(CheckLine{L"download", false,
                             L"cannot make a folder in the temporary folder (error " +
                                 std::to_wstring(scratchError.value()) + L")"});
            return;
        }
        report(DescribeStep(outcome, steps.CurrentSettings()));
    });
    if (!stepsOk) {
        return false;
    }
    const CheckLine start = DescribeProgramFolder(system.InspectProgramFolder(programDirectory));
    report(start);
    return start.Ok;
}

}  // namespace kestrin
