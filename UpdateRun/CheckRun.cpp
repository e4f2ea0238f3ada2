/*
 * Runs the update check's plan and hands the caller one line of text for each step worth
 * reporting. Both public functions end in CheckWith, which builds an FtpClient and an UpdateSteps
 * for that one run, so entries checked in turn share no connection. The check of each entry reads
 * the settings beforehand to learn the entries, and falls back to the check of the whole when the
 * settings have problems or name no entry.
 */
#include "UpdateRun/CheckRun.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Ftp/FtpClient.h"
#include "ProgramFolder/ProgramFiles.h"
#include "UpdateInfo/ServerAddress.h"
#include "UpdateRun/UpdateSteps.h"

namespace kestrin {

namespace {

// The check's plan, with ServerAddress replaced by `entry` when one is given.
bool CheckWith(const std::wstring& programDirectory, SystemServices& system,
               const std::optional<std::wstring>& entry,
               const std::function<void(const CheckLine&)>& report) {
    FtpClient IdFTP;
    UpdateSteps steps(programDirectory, system, IdFTP, CheckPlan());
    if (entry) {
        // Has to come before Run, since the connecting is done while Run is under way.
        steps.UseServerAddress(*entry);
    }
    return steps.Run([&](const StepOutcome& outcome) {
        // The scratch folder is said only when it fails: made, it is no finding for deployers.
        if (outcome.Step == UpdateStep::Scratch && outcome.Ok) {
            return;
        }
        // The settings are asked for at each outcome because the run itself reads them; a copy
        // taken before Run could miss them.
        report(DescribeStep(outcome, steps.CurrentSettings()));
    });
}

}  // namespace

bool RunUpdateCheck(const std::wstring& programDirectory, SystemServices& system,
                    const std::function<void(const CheckLine&)>& report) {
    return CheckWith(programDirectory, system, std::nullopt, report);
}

bool RunUpdateCheckEach(const std::wstring& programDirectory, SystemServices& system,
                        const std::function<void(const std::wstring&)>& heading,
                        const std::function<void(const CheckLine&)>& report) {
    Settings settings;
    try {
        settings = LoadSettings(std::filesystem::path(programDirectory + kSettingsFileName));
    } catch (const std::exception&) {
        // Unreadable settings: the check of the whole says so.
    }
    const ServerAddressReading reading = ReadServerAddress(settings.ServerAddress);
    if (!SettingsProblems(settings).empty() || reading.Entries.empty()) {
        return RunUpdateCheck(programDirectory, system, report);
    }
    std::vector<EntryVerdict> verdicts;
    for (std::size_t i = 0; i < reading.Entries.size(); ++i) {
        const std::wstring& entry = reading.Entries[i].Text;
        heading(EntryHeading(i + 1, reading.Entries.size(), entry));
        EntryVerdict verdict{entry, false, std::nullopt};
        (void)CheckWith(programDirectory, system, entry, [&](const CheckLine& line) {
            // The step is recognised by its text, so this word has to stay the one
            // DescribeDownload gives its lines.
            if (line.Step == L"download" && line.Ok) {
                verdict.Fetched = true;
            }
            // A later failed line does not replace the first one, which is the one the summary
            // names.
            if (!line.Ok && !verdict.Failure) {
                verdict.Failure = line;
            }
            report(line);
        });
        verdicts.push_back(std::move(verdict));
    }
    const CheckLine summary = DescribeEachEntry(verdicts);
    report(summary);
    // One entry with a failed step is enough for false: two of three passing is not ok.
    return summary.Ok;
}

}  // namespace kestrin
