#include "Main/MainForm.h"

#include <exception>

#include "Platform/ScopeExit.h"

namespace kestrin {

namespace {

// The results of InitializeCom that entered the apartment, and so must be balanced by
// UninitializeCom: S_OK, and S_FALSE when it was entered already.
constexpr long kComEntered = 0;
constexpr long kComEnteredAgain = 1;

}  // namespace

TMainForm::TMainForm(FormControl& form, PanelControl& panel, TimerControl& timer,
                     SystemServices& system, FirewallSetup& firewall)
    : Panel(panel),
      Timer(timer),
      form_(form),
      firewall_(firewall),
      steps_(system.ProgramDirectory(), system, IdFTP, UpdateProgramPlan()) {}

std::wstring TMainForm::SoftDir() {
    return steps_.ProgramDirectory();
}

bool TMainForm::DeleteUpdateContractor() {
    return steps_.RemoveOldCopy().Ok;
}

UpdateResult TMainForm::DownloadUpdateContractor() {
    return steps_.Fetch([](const StepOutcome&) {});
}

bool TMainForm::RunUpdateContractor() {
    return steps_.VerifyAndStart([](const StepOutcome&) {});
}

void TMainForm::FormShow() {
    if (firewall_.IsUserAnAdmin() != 0) {
        // The firewall work goes on either way (its own errors report a missing apartment), but
        // only an apartment that was entered is left again: leaving one that a failed call never
        // entered would unbalance the thread's COM.
        const long comResult = firewall_.InitializeCom();
        const bool comEntered = comResult == kComEntered || comResult == kComEnteredAgain;
        const ScopeExit uninitialize([this, comEntered]() noexcept {
            if (comEntered) {
                firewall_.UninitializeCom();
            }
        });
        try {
            firewall_.AllowProgramsThroughFirewall(SoftDir(), form_);
        } catch (const std::exception&) {
            // The firewall work reports its own failures; anything else it lets through must not
            // keep the timer from being armed, or the window would never close.
        }
    }
    Timer.SetInterval(kRunInterval);
    Timer.SetEnabled(true);
}

void TMainForm::TimerTimer() {
    Timer.SetEnabled(false);
    if (Timer.Interval() == kCloseInterval) {
        form_.Close();
        return;
    }
    Timer.SetInterval(kCloseInterval);
    // The first failing step ends the run; its text is the one shown.
    const wchar_t* failure = nullptr;
    bool done = false;
    try {
        done = steps_.Run([&failure](const StepOutcome& outcome) {
            const wchar_t* text = StatusText(outcome.Step);
            if (!outcome.Ok && failure == nullptr && *text != L'\0') {
                failure = text;
            }
        });
    } catch (...) {
        // Only running out of memory while a failure was noted gets here: the run failed all the
        // same, and the window must still say so and close on its own.
        done = false;
    }
    if (done) {
        form_.Close();
        return;
    }
    ShowFailure(failure != nullptr ? failure : kCannotRunText);
}

void TMainForm::ShowFailure(const std::wstring& text) {
    Panel.SetCaption(text);
    Panel.SetFontColor(kRed);
    Timer.SetEnabled(true);
}

}  // namespace kestrin
