#include "Main/MainForm.h"

#include <exception>
#include <optional>
#include <utility>

#include "Platform/ScopeExit.h"
#include "UpdateRun/RunRecord.h"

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
      system_(system),
      steps_(system.ProgramDirectory(), system, IdFTP, UpdateProgramPlan()) {}

std::wstring TMainForm::SoftDir() {
    return steps_.ProgramDirectory();
}

bool TMainForm::DeleteUpdateContractor() {
    return steps_.RemoveOldCopy().Ok;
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
            firewallFindings_ = firewall_.AllowProgramsThroughFirewall(SoftDir(), form_);
            firewallChecked_ = true;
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
    const std::time_t started = std::time(nullptr);
    // The first failing step ends the run; its text is the one shown.
    const wchar_t* failure = nullptr;
    bool done = false;
    std::vector<CheckLine> lines;
    try {
        const bool keepLines = RunLogOn(steps_.CurrentSettings());
        done = steps_.Run([&](const StepOutcome& outcome) {
            const wchar_t* text = StatusText(outcome.Step);
            if (!outcome.Ok && failure == nullptr && *text != L'\0') {
                failure = text;
            }
            if (keepLines) {
                lines.push_back(DescribeStep(outcome, steps_.CurrentSettings()));
            }
        });
    } catch (...) {
        // Only running out of memory while a failure was noted gets here: the run failed all the
        // same, and the window must still say so and close on its own.
        done = false;
    }
    if (done) {
        KeepRecord(started, std::move(lines), L"");
        form_.Close();
        return;
    }
    const wchar_t* shown = failure != nullptr ? failure : kCannotRunText;
    ShowFailure(shown);
    KeepRecord(started, std::move(lines), shown);
}

void TMainForm::KeepRecord(std::time_t started, std::vector<CheckLine> steps,
                           const std::wstring& shown) noexcept {
    try {
        if (!RunLogOn(steps_.CurrentSettings())) {
            return;
        }
        RunFacts facts;
        facts.Started = started;
        facts.Version = system_.ProgramVersion();
        facts.ProgramFolder = SoftDir();
        facts.FirewallChecked = firewallChecked_;
        for (const RuleReport& finding : firewallFindings_) {
            facts.Firewall.push_back(DescribeFirewall(finding));
        }
        facts.Steps = std::move(steps);
        facts.Shown = shown;
        const std::filesystem::path folder = system_.LocalDataFolder();
        if (const std::optional<HeldFolder> record = MakeRunRecordFolder(folder)) {
            (void)AppendRunRecord(*record, RunRecordBlock(facts));
        }
    } catch (...) {
        // The record is for support staff: failing to keep it must not change the run.
    }
}

void TMainForm::ShowFailure(const std::wstring& text) {
    Panel.SetCaption(text);
    Panel.SetFontColor(kRed);
    Timer.SetEnabled(true);
}

}  // namespace kestrin
