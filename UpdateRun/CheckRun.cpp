#include "UpdateRun/CheckRun.h"

#include "Platform/Ftp/FtpClient.h"
#include "UpdateRun/UpdateSteps.h"

namespace kestrin {

bool RunUpdateCheck(const std::wstring& programDirectory, SystemServices& system,
                    const std::function<void(const CheckLine&)>& report) {
    FtpClient IdFTP;
    UpdateSteps steps(programDirectory, system, IdFTP, CheckPlan());
    return steps.Run([&](const StepOutcome& outcome) {
        // The scratch folder is said only when it fails: made, it is no finding for deployers.
        if (outcome.Step == UpdateStep::Scratch && outcome.Ok) {
            return;
        }
        report(DescribeStep(outcome, steps.CurrentSettings()));
    });
}

}  // namespace kestrin
