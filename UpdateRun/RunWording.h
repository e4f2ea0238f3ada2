#pragma once

// The update run in words, all of it in one place: the five status texts that Update.exe shows,
// and the deployers' check's line for each step. Portable, so that every wording is tested
// natively.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "FireWall/RuleReport.h"
#include "UpdateInfo/Settings.h"
#include "UpdateRun/UpdateSteps.h"

namespace kestrin {

// The status texts of the run's failures, as Update.exe shows them.
inline constexpr wchar_t kNoInternetText[] = L"No Internet.";
inline constexpr wchar_t kAlreadyRunningText[] = L"Update program is already running.";
inline constexpr wchar_t kCannotConnectText[] = L"Can not connect to Kestrin website.";
inline constexpr wchar_t kMissingText[] =
    L"The latest update program is missing on Kestrin website.";
inline constexpr wchar_t kCannotRunText[] = L"Can not run the downloaded update program.";

// The status text of a failed `step`, one of the five above; empty for Settings, whose failure
// Update.exe's run goes on from (a missing value fails in the step that needs it).
[[nodiscard]] const wchar_t* StatusText(UpdateStep step) noexcept;

// One line of the check's report: a step, whether it was ok, and what it found.
struct CheckLine {
    // "settings", "internet", "scratch folder", "remove", "connect", "folder", "download",
    // "signature", "start", "program folder" or "firewall"
    std::wstring Step;
    bool Ok = false;
    std::wstring Detail;  // never holds the password
};

// The line of one program file's firewall rule (what the show event found), named "firewall".
[[nodiscard]] CheckLine DescribeFirewall(const RuleReport& rule);
// The "firewall" line of a run whose user is no administrator, which adds no rules.
[[nodiscard]] CheckLine FirewallNotChecked();

// "<step>: ok - <detail>" or "<step>: FAILED - <detail>", as one line (SingleLine).
[[nodiscard]] std::wstring CheckLineText(const CheckLine& line);

// The report line of one step's outcome. `settings` are the settings that the steps read; they
// are named in the settings line (never the password) and in the signature line. The check's
// scratch folder has the line "scratch folder"; the program folder's outcome is the "program
// folder" line (DescribeProgramFolder). The connect line of a single address written out says how
// its login went; with several addresses, or a host name, it lists each address tried in order with
// what it answered, and which one carried the file. The Remove and Start steps, which only
// Update.exe runs, give the lines "remove" and "start" of its record.
[[nodiscard]] CheckLine DescribeStep(const StepOutcome& outcome, const Settings& settings);

// The check's last line, "program folder": what the program folder offers a run of Update.exe.
// Failed when the folder would make the run fail ("Update program is already running.", "Can not
// run the downloaded update program.", or a download that cannot be written); that the run is not
// elevated is said, but fails nothing.
[[nodiscard]] CheckLine DescribeProgramFolder(const ProgramFolderFacts& facts);

// What the check of one entry of ServerAddress found, for the summary of the check of each entry
// on its own.
struct EntryVerdict {
    std::wstring Entry;                // as written in ServerAddress
    bool Fetched = false;              // its download line was ok: it carried the file
    std::optional<CheckLine> Failure;  // the line that failed; none when every step was ok
};

// The line that opens the block of entry `index` (from 1) of `count`: "==== entry 2 of 3: <entry>".
[[nodiscard]] std::wstring EntryHeading(std::size_t index, std::size_t count,
                                        const std::wstring& entry);

// The one-line summary after the blocks, named "summary": ok when every entry passed every step;
// for each entry in order whether it carried the file, and where it failed and why.
[[nodiscard]] CheckLine DescribeEachEntry(const std::vector<EntryVerdict>& verdicts);

// What the system's trust verification result `status` means, in words, with its code.
[[nodiscard]] std::wstring TrustStatusText(long status);

}  // namespace kestrin
