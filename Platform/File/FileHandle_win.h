#pragma once

// The owner of an open file on Windows: the one owner of Win32 kernel handles. CMake chooses this
// header or FileHandle_posix.h.
#include "Platform/Win32Handle.h"

namespace kestrin {

using OsFileTraits = Win32HandleTraits;

}  // namespace kestrin
