/*
 * Stores a program version as one short line of text and judges a found version against it.
 * Reading sorts the file into absent, unreadable or a version, and that result, together with the
 * minimum setting, forms the floor for the judgement. A verdict that raises the floor signals that
 * the new version is to be written, in the form that the reader takes back.
 */
#include "UpdateRun/VersionRatchet.h"

#include <exception>

#include "Platform/File/File.h"
#include "StrLib/StrLib.h"
#include "ProgramFolder/ProgramFiles.h"

namespace kestrin {
namespace {

// Longer than any "65535.65535.65535.65535\r\n": what is longer is not this file.
constexpr std::size_t kMaxRememberedBytes = 64;

bool IsProgramName(const std::wstring& name) {
    return AsciiUpperCase(name) == AsciiUpperCase(std::wstring(kUpdateContractorFileName));
}

}  // namespace

std::string RememberedVersionText(const FileVersion& version) {
    return WideToUtf8(FormatVersion(version)) + "\r\n";
}

RememberedVersion ReadRememberedVersion(const std::filesystem::path& file) {
    RememberedVersion remembered;
    if (EntryAt(file) == EntryKind::None) {
        return remembered;
    }
    // Set before the read, so that each early return below reports Unreadable; only a successful
    // parse changes it.
    remembered.State = RememberedState::Unreadable;
    std::optional<std::string> text = ReadEntry(file, kMaxRememberedBytes);
    if (!text) {
        return remembered;
    }
    // Only one line ending is dropped: "1.2\n\n" keeps a newline, which the character check below
    // rejects.
    if (text->ends_with("\r\n")) {
        text->resize(text->size() - 2);
    } else if (text->ends_with("\n")) {
        text->pop_back();
    }
    std::wstring wide;
    for (const char c : *text) {
        // Only digits and dots are a version; anything else (a byte of another encoding too).
        if ((c < '0' || c > '9') && c != '.') {
            return remembered;
        }
        wide.push_back(static_cast<wchar_t>(c));
    }
    if (const std::optional<FileVersion> version = ParseVersion(wide)) {
        remembered.State = RememberedState::Version;
        remembered.Version = *version;
    }
    return remembered;
}

bool RememberVersion(const std::filesystem::path& file, const FileVersion& version) {
    try {
        const std::string text = RememberedVersionText(version);
        NewFile written = NewFile::CreateFresh(file);
        written.Write(text.data(), text.size());
        written.Close();
        return true;
    } catch (const std::exception&) {
        // A folder at the name, a full disk, no right to write: the next start tries again.
        return false;
    }
}

VersionVerdict JudgeProgramVersion(const VersionResourceInfo& found, const VersionFloor& floor) {
    VersionVerdict verdict;
    const auto refuse = [&verdict](VersionRefusal why) {
        verdict.Refusal = why;
        return verdict;
    };
    const bool hasVersion = found.State == VersionResourceState::Found;
    // A resource without an OriginalFilename passes here and is judged by its version alone.
    if (hasVersion && found.OriginalFilename && !IsProgramName(*found.OriginalFilename)) {
        return refuse(VersionRefusal::OtherProgram);
    }
    const bool remembers = floor.Remembered.State == RememberedState::Version;
    const std::optional<FileVersion> minimum =
        floor.MinimumSetting.empty() ? std::nullopt : ParseVersion(floor.MinimumSetting);
    // Tested before the missing-version case, so a malformed setting refuses a file without a
    // version too, instead of counting as no minimum.
    if (!floor.MinimumSetting.empty() && !minimum) {
        return refuse(VersionRefusal::MinimumMalformed);
    }
    if (!hasVersion) {
        if (remembers || minimum) {
            return refuse(VersionRefusal::NoVersion);
        }
        verdict.Accepted = true;
        return verdict;
    }
    if (minimum && found.Version < *minimum) {
        return refuse(VersionRefusal::BelowMinimum);
    }
    if (remembers && found.Version < floor.Remembered.Version) {
        return refuse(VersionRefusal::BelowRemembered);
    }
    verdict.Accepted = true;
    // An equal version leaves this false, while an unreadable remembered file counts as nothing
    // remembered and makes it true.
    verdict.Raises = !remembers || floor.Remembered.Version < found.Version;
    return verdict;
}

}  // namespace kestrin
