#pragma once

// The traits of an open file on Windows: a kernel handle of the file kind. CMake chooses this
// header or FileHandle_posix.h.
#include "Platform/Win32Handle.h"

namespace kestrin {

using FileTraits = KernelHandleTraits<struct FileKind>;

}  // namespace kestrin
