#pragma once

// The check of a program file's Authenticode signature before it is started. Windows only.
#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Platform/File/File.h"
#include "Platform/File/FileIdentity.h"
#include "Platform/Os/Signer.h"
#include "Platform/Os/VersionResource.h"

namespace kestrin {

// What a hold on a program file is for.
enum class HoldFor {
    Reading,   // the check of its signature only
    Renaming,  // the check, then PutInPlace through the same handle (asks for delete access too)
};

// Opens the existing program file `path` as itself (a link at the name is never followed) for
// reading, and with HoldFor::Renaming for renaming too, while denying every writer and its
// deletion or renaming to everyone else (share mode: read only), so that the file cannot change
// between the check of its signature and its start. Refuses (returns an invalid handle) a folder
// and a link, junction or other name-surrogate reparse point at `path`; a reparse point that only
// keeps the data elsewhere (a cloud placeholder, a deduplicated file) is the file itself. Invalid
// as well when the file cannot be opened. A hold for renaming lets in only readers that share
// deletion (process creation does); one for reading lets in every reader.
[[nodiscard]] FileHandle OpenProgramFileLocked(const std::wstring& path,
                                               HoldFor purpose = HoldFor::Reading);

// Renames the held file `file` (held for HoldFor::Renaming) to `target` through the handle,
// replacing what stands there (a file, or a link as itself: never what it points at); the hold goes
// on under the new name. False with the system's error code in GetLastError when the system
// refuses.
[[nodiscard]] bool PutInPlace(const FileHandle& file, const std::wstring& target);

// Whether `startPath` names the held file `file` right now (JudgeStartPath): the entry at
// `startPath` is opened as itself, following whatever links the folders on its way hold, so the
// program folder may be spelt or reached in any way a deployment uses.
[[nodiscard]] StartPathVerdict CheckStartPath(const FileHandle& file,
                                              const std::wstring& startPath);

// Whether the process `process` (just created, still suspended) runs the image of the held file
// `file`: the image's full path as the system recorded it at the creation (the path that was
// opened, its links resolved) is opened as itself and must be the held file (JudgeStartPath).
// Closes the gap between CheckStartPath and the creation, in which a folder on the start path
// could have been turned elsewhere. False when anything of it cannot be read.
[[nodiscard]] bool IsImageOf(HANDLE process, const FileHandle& file);

// Checks the Authenticode signature of the open program file `file` (whose path is `path`) with
// the system's trust verification for signed program files: no user interface, no revocation
// check and no URL retrieval beyond the local cache. The check reads through `file`. Never raises
// for a failed check; Valid is false when the system's libraries cannot be loaded.
[[nodiscard]] SignatureInfo InspectSignature(const FileHandle& file, const std::wstring& path);

// The key pin of the DER-encoded certificate `certificate` (as the setting UpdatePublisherKey
// takes it): the SHA-256 of its SubjectPublicKeyInfo, 64 lowercase hex digits, hashed by the
// system. Empty when it is not a certificate or the system's library cannot be loaded.
[[nodiscard]] std::wstring CertificateKeyPin(std::span<const std::uint8_t> certificate);

// The version resource of the held file `file`, read through the hold (never by a second open of
// its path), so that the version judged is that of the file verified and started. A read that
// fails reads as a damaged file. Never raises but std::bad_alloc.
[[nodiscard]] VersionResourceInfo ReadVersionOfHeld(const FileHandle& file);

}  // namespace kestrin
