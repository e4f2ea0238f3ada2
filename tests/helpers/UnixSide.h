#pragma once

#include <string>
#include <vector>

namespace kestrin::test {

// What a shell script run on the Unix side ended with.
struct UnixRun {
    bool finished = false;  // it ran to its end within the time allowed
    int status = -1;        // its exit status
    std::string output;     // what it wrote, standard output and error together
};

// Windows build under Wine only: runs `script` with /bin/sh on the Unix side, with `arguments`
// as $1, $2, ..., and waits until it has ended (at most 30 s). Wine starts a Unix program without
// a process that can be waited for, so two programs started one after the other may act in either
// order; the script therefore says itself, through a file, that it has ended and how. Fails the
// calling test (ADD_FAILURE) when the script cannot be run or does not end in time.
UnixRun RunOnUnixSide(const std::string& script, const std::vector<std::string>& arguments);

// Wine's name of the Unix file behind a Windows path; empty when not under Wine.
std::string UnixPathOf(const std::wstring& windowsPath);

}  // namespace kestrin::test
