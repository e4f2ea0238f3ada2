#pragma once

// The traits of an open file on Linux: a file descriptor. CMake chooses this header or
// FileHandle_win.h.
#include <unistd.h>

namespace kestrin {

struct FileTraits {
    using Handle = int;
    static constexpr Handle Invalid() noexcept { return -1; }
    static void Close(Handle handle) noexcept { ::close(handle); }
};

}  // namespace kestrin
