#pragma once

// The rule that a program folder never goes back to an older update program: the highest version
// that it handed over to is remembered beside the program, and a verified file of a lower version
// (or of another program of the publisher) is refused before it is started. Portable.
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Os/VersionResource.h"

namespace kestrin {

// What the remembered-version file holds.
enum class RememberedState {
    None,        // nothing stands at its name
    Version,     // a version, in Version
    Unreadable,  // garbage, too long, a folder, a link or anything but a plain file of that form
};

struct RememberedVersion {
    RememberedState State = RememberedState::None;
    FileVersion Version{};
};

// The file's exact content for `version`: "a.b.c.d\r\n" in ASCII.
[[nodiscard]] std::string RememberedVersionText(const FileVersion& version);

// Reads the remembered-version file as itself (ReadEntry, at most 64 bytes): a plain file of
// "a.b.c.d" with one to four parts, optionally ended by "\r\n" or "\n". Never raises but
// std::bad_alloc.
[[nodiscard]] RememberedVersion ReadRememberedVersion(const std::filesystem::path& file);

// Replaces whatever stands at `file` with a new file of RememberedVersionText(version), never
// writing through a link (NewFile::CreateFresh, as the marker of the data-connection mode). A
// folder at the name stays. False when it could not be written. Never raises.
[[nodiscard]] bool RememberVersion(const std::filesystem::path& file, const FileVersion& version);

// What a file's version is judged against: what the program folder remembers and the setting
// UpdateMinimumVersion (empty when not set).
struct VersionFloor {
    RememberedVersion Remembered{};
    std::wstring MinimumSetting{};
};

enum class VersionRefusal {
    None,
    OtherProgram,      // OriginalFilename names another program than UpdateContractor.exe
    NoVersion,         // no readable version resource, yet a version is remembered or a minimum set
    MinimumMalformed,  // UpdateMinimumVersion is not a version: no file passes it
    BelowMinimum,      // older than UpdateMinimumVersion
    BelowRemembered,   // older than the highest version this program folder has run
};

struct VersionVerdict {
    bool Accepted = false;
    VersionRefusal Refusal = VersionRefusal::None;
    // Accepted with a version that the remembered-version file must then hold: higher than the
    // one remembered, or nothing readable remembered.
    bool Raises = false;
};

// The rule, for the file `found` whose signature was accepted. The same version as the one
// remembered is accepted (the case of every run); a file without a version is accepted only when
// nothing is remembered and no minimum is set, and raises nothing.
[[nodiscard]] VersionVerdict JudgeProgramVersion(const VersionResourceInfo& found,
                                                 const VersionFloor& floor);

}  // namespace kestrin
