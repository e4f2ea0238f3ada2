#pragma once

// The test server of the run's and the window's tests: form-server.py (the set "form" of
// tests/servers/addresses, the fixture form_servers), on an address of this build's own, so that
// a native and a Windows run do not meet.

#include <string>

#include "tests/support/TestServers.h"

namespace kestrin::test {

#ifdef _WIN32
inline constexpr const char* kFormServer = servers::form::kWindows;
#else
inline constexpr const char* kFormServer = servers::form::kNative;
#endif

// What it serves as UpdateContractor.exe in its site "good": the bytes 0 to 255, 1000 times.
inline std::string FormServedProgram() {
    std::string bytes;
    for (int copy = 0; copy < 1000; ++copy) {
        for (int value = 0; value < 256; ++value) {
            bytes.push_back(static_cast<char>(value));
        }
    }
    return bytes;
}

}  // namespace kestrin::test
