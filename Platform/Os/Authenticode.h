#pragma once

// The check of a program file's Authenticode signature before it is started. Windows only.
#include <string>
#include <string_view>

#include "Platform/Os/KeyPin.h"
#include "Platform/Win32Handle.h"

namespace kestrin {

using FileHandle = Win32Handle;

// Opens the existing program file `path` for reading while denying every writer and its deletion
// or renaming to everyone else (share mode: read only), so that the file cannot change between
// the check of its signature and its start. Refuses (returns an invalid handle) when `path` names
// a reparse point such as a symbolic link or a junction (it is opened as itself, never followed),
// a folder, or a file whose final path is not `path` (compared in full, normalised, case
// ignored), so that starting the program by `path` later starts the very file that is held.
// Invalid as well when the file cannot be opened.
[[nodiscard]] FileHandle OpenProgramFileLocked(const std::wstring& path);

// What the signature of a program file says.
struct SignatureInfo {
    // The system's trust verification of signed program files accepted the signature.
    bool Valid = false;
    // WinVerifyTrust's result: 0 when valid; an HRESULT saying why not otherwise.
    long Status = 0;
    // The simple display name of the signer's certificate; empty when the file has none that
    // could be read. Read from the signature even when it is not valid, to tell the causes of a
    // refusal apart: trust it only together with Valid.
    std::wstring SignerName;
    // The SHA-256 of the DER SubjectPublicKeyInfo of the same certificate, 64 lowercase hex
    // digits; empty when there is none. Same caveat as SignerName.
    std::wstring SignerKeyPin;
};

// Checks the Authenticode signature of the open program file `file` (whose path is `path`) with
// the system's trust verification for signed program files: no user interface, no revocation
// check and no URL retrieval beyond the local cache. The check reads through `file`. Never raises
// for a failed check; Valid is false when the system's libraries cannot be loaded.
[[nodiscard]] SignatureInfo InspectSignature(const FileHandle& file, const std::wstring& path);

// True when the file carries a valid signature whose signer's simple display name equals
// `publisher` exactly (an empty publisher matches nothing) and whose key the pin setting
// `publisherKey` admits (PublisherKeyMatches: empty admits any key, a malformed one none).
[[nodiscard]] bool IsSignedBy(const FileHandle& file, const std::wstring& path,
                              const std::wstring& publisher, const std::wstring& publisherKey);

}  // namespace kestrin
