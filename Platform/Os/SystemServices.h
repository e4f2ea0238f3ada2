#pragma once

#include <string>

namespace kestrin {

// The operating-system services of the update run that a test must be able to replace (Wine
// always reports an Internet connection, and a signed program cannot be started on Linux).
// The Win32 implementation is WindowsSystemServices.
class SystemServices {
  public:
    virtual ~SystemServices() = default;

    // The directory of the running program file, ending in a path separator.
    [[nodiscard]] virtual std::wstring ProgramDirectory() = 0;

    // Whether the system reports a connection to the Internet.
    [[nodiscard]] virtual bool IsInternetConnected() = 0;

    // Starts `programPath` with the working directory `workingDirectory` and empty parameters,
    // but only when the file carries a valid Authenticode signature whose signer is named exactly
    // `publisher` (an empty publisher matches nothing) and whose key the pin setting
    // `publisherKey` admits (empty: any key; 64 hex digits: that key's SHA-256; anything else:
    // none). Returns true when the process was created; false when the check failed, the working
    // directory cannot be entered or the process cannot be created. Never raises.
    [[nodiscard]] virtual bool RunSignedProgram(const std::wstring& programPath,
                                                const std::wstring& workingDirectory,
                                                const std::wstring& publisher,
                                                const std::wstring& publisherKey) = 0;
};

}  // namespace kestrin
