#pragma once

#include <windows.h>

#include <functional>

#include "StrLib/StrLib.h"

namespace kestrin {

// Room for a path or command line handed to process creation, including its terminating zero.
inline constexpr size_t kRunProgramBufferUnits = 261;

// Starts `programPath` as a new process and returns at once, without waiting for it.
//
// The working directory, as given, first becomes the current directory of this process; if that
// fails, throws EInOutError with the system error code and starts nothing. The new process gets
// the command line `programPath + " " + parameters` (unquoted) and the working directory with one
// trailing backslash removed. It inherits no handles and this process's start-up information.
// Both handles of the new process are closed at once.
//
// The new process loads the libraries it names from the system folder before its own folder,
// where the system offers that (the process mitigation that prefers system images); where the
// system does not know it, the process starts without it, and nothing says so.
//
// Returns true when the process was created. Returns false when creation failed (the current
// directory has then already changed), or when the program path, command line or working
// directory is longer than 260 UTF-16 code units (checked before anything else happens).
// Windows only.
[[nodiscard]] bool RunProgram(AnsiString programPath, AnsiString parameters,
                              AnsiString workingDirectory);

// Whether the starts of this process ask for system images first: false where the system cannot
// make the attribute, or once process creation has refused it (every later start then goes
// without it).
[[nodiscard]] bool StartsPreferSystemImages() noexcept;

// What the start of a checked program came to.
enum class CheckedStart {
    Started,     // created, accepted and let run
    NotCreated,  // no process was created (GetLastError says why), or a path was too long
    Refused,     // created, refused by the check and ended before it ran a single instruction
};

// Decides whether a new process may run; it gets the process while it is still suspended.
using ProcessCheck = std::function<bool(HANDLE process)>;

// RunProgram, but the new process is created suspended and handed to `accept` first: it runs only
// when `accept` says true, and is ended otherwise (so a program that the check cannot vouch for
// never runs). The working directory and the rules on long paths are those of RunProgram (throws
// EInOutError as it does). Windows only.
[[nodiscard]] CheckedStart RunProgramChecked(AnsiString programPath, AnsiString parameters,
                                             AnsiString workingDirectory,
                                             const ProcessCheck& accept);

}  // namespace kestrin
