#pragma once

// The real UpdateCheck.exe run as the tests of tests/UpdateCheck run it: its output read through
// pipes and parsed into the step lines it printed.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/Win32Handle.h"
#include "tests/support/RealProgram.h"

namespace kestrin::test {

inline std::string ReadPipe(HANDLE pipe) {
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        text.append(buffer, n);
    }
    return text;
}

struct Line {
    std::string Step;
    std::string Status;  // "ok" or "FAILED"
    std::string Detail;
};

struct CheckRun {
    bool Finished = false;
    DWORD ExitCode = 0;
    std::string Out;
    std::string Err;
    std::vector<Line> Lines;  // the lines of Out, parsed; a line of another form fails the test

    [[nodiscard]] std::string Steps() const {
        std::string steps;
        for (const Line& line : Lines) {
            steps += (steps.empty() ? "" : " ") + line.Step + ":" + line.Status;
        }
        return steps;
    }
    [[nodiscard]] std::string DetailOf(const std::string& step) const {
        for (const Line& line : Lines) {
            if (line.Step == step) {
                return line.Detail;
            }
        }
        return "(no " + step + " line)";
    }
};

// Runs `checkProgram` with `arguments` (after the program's quoted path) from `workingFolder`, with
// `temp` as its temporary folder, and waits 90 s at most. `stepLines`: every line of the output
// must be a step's line ("step: ok - detail"); one of another form fails the test.
inline CheckRun StartCheck(const std::filesystem::path& checkProgram, const std::wstring& arguments,
                           const std::filesystem::path& temp,
                           const std::filesystem::path& workingFolder, bool stepLines) {
    CheckRun run;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 1 << 20) ||
        !CreatePipe(&errRead, &errWrite, &inherit, 1 << 20)) {
        ADD_FAILURE() << "CreatePipe failed";
        return run;
    }
    FileHandle out(outRead), outChild(outWrite), err(errRead), errChild(errWrite);
    SetHandleInformation(out.Get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err.Get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = outChild.Get();
    startup.hStdError = errChild.Get();
    const std::wstring program = checkProgram.wstring();
    std::wstring commandLine = L"\"" + program + L"\"" + arguments;
    // The child inherits its temporary folder from the environment.
    wchar_t savedTemp[MAX_PATH + 1] = {};
    wchar_t savedTmp[MAX_PATH + 1] = {};
    GetEnvironmentVariableW(L"TEMP", savedTemp, MAX_PATH + 1);
    GetEnvironmentVariableW(L"TMP", savedTmp, MAX_PATH + 1);
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    SetEnvironmentVariableW(L"TMP", temp.c_str());
    PROCESS_INFORMATION process{};
    const bool created = StartProgram(program, commandLine, TRUE, CREATE_NO_WINDOW,
                                      workingFolder.c_str(), startup, process);
    SetEnvironmentVariableW(L"TEMP", savedTemp);
    SetEnvironmentVariableW(L"TMP", savedTmp);
    if (!created) {
        ADD_FAILURE() << "cannot start UpdateCheck.exe: " << GetLastError();
        return run;
    }
    const ProcessHandle processHandle(process.hProcess);
    const ThreadHandle thread(process.hThread);
    outChild.Reset();
    errChild.Reset();
    // Both pipes are read while the check runs (a full pipe would stall it), and the wait
    // for its end is bounded: a check that never ends is ended, which closes its ends of
    // the pipes and so ends the reads.
    // A check here ends within seconds (its longest waits are single 15 s bounds); one that
    // has not ended after this long hangs, and is ended while the test still has time to show
    // what it printed (a test may run the check twice within its 120 s).
    constexpr DWORD kCheckRunLimitMs = 50000;
    std::thread outReader([&] { run.Out = ReadPipe(out.Get()); });
    std::thread errReader([&] { run.Err = ReadPipe(err.Get()); });
    run.Finished = WaitForSingleObject(processHandle.Get(), kCheckRunLimitMs) == WAIT_OBJECT_0;
    if (!run.Finished) {
        TerminateProcess(processHandle.Get(), 1);
        WaitForSingleObject(processHandle.Get(), 10000);
    }
    outReader.join();
    errReader.join();
    GetExitCodeProcess(processHandle.Get(), &run.ExitCode);

    std::size_t start = 0;
    while (stepLines && start < run.Out.size()) {
        std::size_t end = run.Out.find('\n', start);
        if (end == std::string::npos) {
            end = run.Out.size();
        }
        std::string text = run.Out.substr(start, end - start);
        start = end + 1;
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        const std::size_t colon = text.find(": ");
        const std::size_t dash = text.find(" - ");
        if (colon == std::string::npos || dash == std::string::npos || dash < colon) {
            ADD_FAILURE() << "a line of another form: " << text;
            continue;
        }
        run.Lines.push_back(Line{text.substr(0, colon), text.substr(colon + 2, dash - colon - 2),
                                 text.substr(dash + 3)});
    }
    return run;
}

}  // namespace kestrin::test
