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

TMainForm::~TMainForm() {
    stop_.request_stop();
    if (worker_.joinable()) {
        worker_.join();
    }
}

std::wstring TMainForm::SoftDir() {
    return steps_.ProgramDirectory();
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
        if (!FormCloseQuery()) {
            return;
        }
        form_.Close();
        return;
    }
    Timer.SetInterval(kCloseInterval);
    running_ = true;
    try {
        worker_ = std::thread([this] { RunOnWorker(); });
    } catch (...) {
        // No thread to run on (the system is out of resources): the run failed all the same, and
        // the window must still say so and close on its own.
        ShowRunEnd(RunEnd{false, kCannotRunText});
    }
}

bool TMainForm::FormCloseQuery() {
    if (!running_) {
        return true;
    }
    // The user asked for the window to go: it goes from the screen now, and from the program
    // once the run has left nothing unverified behind.
    closeAsked_ = true;
    form_.Hide();
    stop_.request_stop();
    return false;
}

void TMainForm::FormEndSession() {
    if (FormCloseQuery()) {
        form_.Close();
        return;
    }
    std::unique_lock<std::mutex> lock(endLock_);
    (void)ended_.wait_for(lock, std::chrono::milliseconds(kEndSessionWaitMs),
                          [this] { return workerDone_; });
}

void TMainForm::Arrived(std::uint64_t arrived, std::optional<std::uint64_t> total) {
    const auto now = std::chrono::steady_clock::now();
    bool post = false;
    {
        const std::lock_guard<std::mutex> lock(arrivalLock_);
        arrival_ = Progress{arrived, total};
        // A fast download reports many times a millisecond; the window is told at most once per
        // repaint, and never while it has not yet taken the last (which it reads when it runs),
        // but always of the whole file, which no later report follows.
        const bool whole = total && arrived >= *total;
        if (!arrivalPosted_ &&
            (whole || now - arrivalPostedAt_ >= std::chrono::milliseconds(kProgressRepaintMs))) {
            arrivalPosted_ = true;
            arrivalPostedAt_ = now;
            post = true;
        }
    }
    if (post) {
        try {
            form_.Post([this] { ShowArrival(); });
        } catch (...) {
            // Progress is for the eye only: a report that cannot be posted changes nothing.
            const std::lock_guard<std::mutex> lock(arrivalLock_);
            arrivalPosted_ = false;
        }
    }
}

std::stop_token TMainForm::Stop() const noexcept {
    return stop_.get_token();
}

void TMainForm::RunOnWorker() noexcept {
    RunEnd end;
    try {
        const std::time_t started = std::time(nullptr);
        // The first failing step ends the run; its text is the one shown.
        const wchar_t* failure = nullptr;
        std::vector<CheckLine> lines;
        const bool keepLines = RunLogOn(steps_.CurrentSettings());
        end.HandedOver = steps_.Run(
            [&](const StepOutcome& outcome) {
                const wchar_t* text = StatusText(outcome.Step);
                if (!outcome.Ok && failure == nullptr && *text != L'\0') {
                    failure = text;
                }
                if (keepLines) {
                    lines.push_back(DescribeStep(outcome, steps_.CurrentSettings()));
                }
            },
            *this);
        // A run stopped by a close shows nothing: the window goes.
        if (!end.HandedOver && !stop_.stop_requested()) {
            end.Shown = failure != nullptr ? failure : kCannotRunText;
        }
        KeepRecord(started, std::move(lines), end.Shown);
    } catch (...) {
        // Only running out of memory while a failure was noted gets here: the run failed all the
        // same, and the window must still say so and close on its own.
        end = RunEnd{false, kCannotRunText};
    }
    try {
        form_.Post([this, end] { ShowRunEnd(end); });
    } catch (...) {
        // Out of memory for the one message that ends the run: nothing is left to tell it with.
    }
    {
        const std::lock_guard<std::mutex> lock(endLock_);
        workerDone_ = true;
    }
    ended_.notify_all();
}

void TMainForm::ShowArrival() {
    Progress now;
    {
        const std::lock_guard<std::mutex> lock(arrivalLock_);
        now = arrival_;
        arrivalPosted_ = false;
    }
    if (!running_) {
        return;
    }
    Panel.ShowProgress(now);
    form_.ShowProgress(now);
}

void TMainForm::ShowRunEnd(const RunEnd& end) {
    // The worker posted this as its last act but one: the join waits for its return only.
    if (worker_.joinable()) {
        worker_.join();
    }
    running_ = false;
    Panel.HideProgress();
    form_.HideProgress();
    if (end.HandedOver || closeAsked_) {
        form_.Close();
        return;
    }
    ShowFailure(end.Shown);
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
