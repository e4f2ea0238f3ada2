// Where the time goes between Update.exe's show event and the start of the update program, for
// bench/handover-time (which lays out the program folder and serves the update program):
//
//   handover_time.exe PROGRAM_FOLDER ROUNDS
//
// PROGRAM_FOLDER holds Update.exe, Update.ini and User. Each round:
//   1. runs Update.exe through the end-to-end watcher (which closes the firewall's message boxes)
//      and takes the time from the show event's end (the last box closed, when the 500 ms timer
//      is armed; the window shown when there is no box) to the update program's record;
//   2. runs the steps of Update.exe's first tick once more, through the run's own code
//      (UpdateSteps::Run with UpdateProgramPlan), in a fresh process of this program
//      ("handover_time.exe --steps PROGRAM_FOLDER"), and takes the time of each as its outcome
//      arrives: settings, internet, remove, connect (the whole walk over the servers: login,
//      updates folder, download and QUIT, on which folder and download then report), folder,
//      download, signature (the end of the session, the verification, the placing and the start
//      of the update program, which happen in one hold) and start;
//   3. starts the fetched update program itself and takes the time until its record appears:
//      what creating a process costs.
// Prints each round and the medians, in milliseconds. Exit code 0 when every round handed over.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/Ftp/FtpClient.h"
#include "Platform/Os/Authenticode.h"
#include "StrLib/StrLib.h"
#include "UpdateRun/RunWording.h"
#include "UpdateRun/UpdateSteps.h"
#include "UpdateRun/WindowsSystemServices.h"
#include "tests/e2e/UpdateWatcher.h"

namespace {

namespace fs = std::filesystem;
using kestrin::test::Clock;
using Ms = std::chrono::duration<double, std::milli>;

double Between(Clock::time_point from, Clock::time_point to) {
    return Ms(to - from).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void WaitForFile(const fs::path& file, Clock::time_point deadline) {
    while (!fs::exists(file) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs `commandLine` in `folder` and returns its standard output, line by line; empty when it
// could not be started.
std::vector<std::string> OutputLines(std::wstring commandLine, const fs::path& folder) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        return {};
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    const BOOL created =
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                       nullptr, folder.c_str(), &startup, &process);
    CloseHandle(writeEnd);
    std::string output;
    char chunk[4096];
    DWORD got = 0;
    while (created && ReadFile(readEnd, chunk, sizeof(chunk), &got, nullptr) && got > 0) {
        output.append(chunk, got);
    }
    CloseHandle(readEnd);
    if (created) {
        WaitForSingleObject(process.hProcess, 60000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    std::vector<std::string> lines;
    for (std::size_t begin = 0, end; (end = output.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
        std::string line = output.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// Starts `program` with KESTRIN_RECORD set and returns the time until its record appears; a
// negative value when it did not appear within 30 s. `checked`: as the verified start does it,
// the program is held, created suspended and let run once its image is judged the held file.
double ProcessStartTime(const fs::path& program, const fs::path& record, bool checked) {
    std::error_code ignored;
    fs::remove(record, ignored);
    SetEnvironmentVariableW(L"KESTRIN_RECORD", record.c_str());
    std::wstring commandLine = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    const kestrin::FileHandle held =
        checked ? kestrin::OpenProgramFileLocked(program.wstring()) : kestrin::FileHandle();
    const Clock::time_point start = Clock::now();
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        checked ? CREATE_SUSPENDED : 0, nullptr, program.parent_path().c_str(),
                        &startup, &process)) {
        return -1;
    }
    if (checked && (!kestrin::IsImageOf(process.hProcess, held) ||
                    ResumeThread(process.hThread) == static_cast<DWORD>(-1))) {
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return -1;
    }
    WaitForFile(record, start + std::chrono::seconds(30));
    const Clock::time_point seen = Clock::now();
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return fs::exists(record) ? Between(start, seen) : -1;
}

// The steps of the first tick, timed one by one in this process, which has done nothing before
// (so the system libraries are loaded on first use, as in Update.exe). Prints "step: ms" lines,
// and the line of a step that failed.
int Steps(const fs::path& folder) {
    // The update program that the run starts records nothing: only step 3's starts are timed.
    SetEnvironmentVariableW(L"KESTRIN_RECORD", nullptr);
    Clock::time_point last = Clock::now();
    kestrin::WindowsSystemServices system;
    kestrin::FtpClient IdFTP;
    kestrin::UpdateSteps steps(folder.wstring() + L"\\", system, IdFTP,
                               kestrin::UpdateProgramPlan());
    const bool done = steps.Run([&](const kestrin::StepOutcome& outcome) {
        const double ms = Between(last, Clock::now());
        const kestrin::CheckLine line = kestrin::DescribeStep(outcome, steps.CurrentSettings());
        if (outcome.Ok) {
            std::printf("%s: %.1f\n", kestrin::WideToUtf8(line.Step).c_str(), ms);
        } else {
            std::printf("%s\n", kestrin::WideToUtf8(kestrin::CheckLineText(line)).c_str());
        }
        std::fflush(stdout);
        last = Clock::now();
    });
    return done ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--steps") {
        return Steps(argv[2]);
    }
    if (argc != 3) {
        std::fputs("usage: handover_time.exe PROGRAM_FOLDER ROUNDS\n", stderr);
        return 2;
    }
    const fs::path folder = argv[1];
    const int rounds = std::max(1, _wtoi(argv[2]));
    const fs::path fetched = folder / L"UpdateContractor.exe";

    std::vector<double> fromBoxes;
    std::vector<double> fromShown;
    std::map<std::string, std::vector<double>> steps;
    std::vector<std::string> stepOrder;
    std::vector<double> processStarts;
    std::vector<double> checkedStarts;
    bool allHandedOver = true;
    for (int round = 1; round <= rounds; ++round) {
        // A record of its own for each round: a late one of an earlier round is never taken.
        const fs::path record =
            folder.parent_path() / (L"handover-record-" + std::to_wstring(round) + L".txt");
        kestrin::test::RunOptions options;
        options.programFolder = folder;
        options.recordFile = record;
        kestrin::test::RunReport report = kestrin::test::RunUpdate(options);
        // Update.exe closes as soon as the update program is created; its record may come after.
        if (!report.recordAt) {
            WaitForFile(record, Clock::now() + std::chrono::seconds(15));
            if (fs::exists(record)) {
                report.recordAt = Clock::now();
            }
        }
        if (!report.recordAt || !report.windowShownAt) {
            std::printf("round %d: no hand-over (%zu boxes, window %s, record %s, status \"%s\")\n",
                        round, report.boxes.size(), report.windowShownAt ? "shown" : "never shown",
                        report.recordAt ? "written" : "none",
                        report.statusTexts.empty()
                            ? ""
                            : kestrin::WideToUtf8(report.statusTexts.back()).c_str());
            allHandedOver = false;
            continue;
        }
        Clock::time_point armed = *report.windowShownAt;
        for (const auto& box : report.boxes) {
            armed = std::max(armed, box.closedAt);
        }
        fromBoxes.push_back(Between(armed, *report.recordAt));
        fromShown.push_back(Between(*report.windowShownAt, *report.recordAt));
        std::printf("round %d: %zu boxes; shown -> started %.0f ms, last box -> started %.0f ms\n",
                    round, report.boxes.size(), fromShown.back(), fromBoxes.back());

        wchar_t self[32768];
        const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
        const auto lines = OutputLines(
            L"\"" + std::wstring(self, length) + L"\" --steps \"" + folder.wstring() + L"\"",
            folder);
        std::string shown = "  steps:";
        for (const std::string& line : lines) {
            shown += " " + line + ",";
            // "step: milliseconds"; anything else (a failure) is shown, not counted.
            const std::size_t colon = line.find(": ");
            char* end = nullptr;
            const double ms =
                colon == std::string::npos ? 0 : std::strtod(line.c_str() + colon + 2, &end);
            if (end == nullptr || end == line.c_str() + colon + 2 || *end != '\0') {
                continue;
            }
            const std::string step = line.substr(0, colon);
            if (steps.find(step) == steps.end()) {
                stepOrder.push_back(step);
            }
            steps[step].push_back(ms);
        }
        std::printf("%s (ms)\n", shown.c_str());

        processStarts.push_back(ProcessStartTime(
            fetched, folder.parent_path() / (L"start-record-" + std::to_wstring(round) + L".txt"),
            false));
        checkedStarts.push_back(ProcessStartTime(
            fetched, folder.parent_path() / (L"checked-record-" + std::to_wstring(round) + L".txt"),
            true));
        std::printf("  starting the update program: %.0f ms, checked: %.0f ms\n",
                    processStarts.back(), checkedStarts.back());
        std::fflush(stdout);
    }

    std::printf("\nmedians over %d rounds (ms):\n", rounds);
    std::printf(
        "  show event's end (last box closed) -> update program started: %.0f"
        " (floor: the 500 ms timer)\n",
        Median(fromBoxes));
    std::printf("  window shown -> update program started: %.0f\n", Median(fromShown));
    std::printf("  the steps of the tick:");
    for (const std::string& step : stepOrder) {
        std::printf(" %s %.0f", step.c_str(), Median(steps[step]));
    }
    std::printf("\n  starting a program (CreateProcess -> its record): %.0f\n",
                Median(processStarts));
    std::printf("  the same, suspended and let run once its image is the held file: %.0f\n",
                Median(checkedStarts));
    return allHandedOver ? 0 : 1;
}
