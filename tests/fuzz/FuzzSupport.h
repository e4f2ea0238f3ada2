#pragma once

// What the fuzz targets share: a check that ends the run with a message when a property of the
// code under test does not hold, so libFuzzer (or the corpus replay) records the input; and a
// scratch file per process.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrin::fuzz {

// Aborts with `what` when `condition` is false. Works in every build type (not an assert).
inline void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// A file of this process named after `name`, in memory-backed /dev/shm where there is one, else
// in the temporary folder. Nothing is created.
inline std::filesystem::path ScratchFile(const std::string& name) {
    std::error_code error;
    std::filesystem::path folder("/dev/shm");
    if (!std::filesystem::is_directory(folder, error)) {
        folder = std::filesystem::temp_directory_path();
    }
    return folder / ("kestrin-fuzz-" + std::to_string(getpid()) + "-" + name);
}

}  // namespace kestrin::fuzz
