/*
 * Turns the outcome of the version check into text for people to read. Two helpers word one fact
 * each, what the file's version resource holds and what the program folder remembers.
 * VersionDetail joins them with the minimum setting and ends with the reason from
 * VersionRefusalText. Nothing is judged here: the refusal is taken as already decided, and no
 * state is kept between calls.
 */
#include "UpdateRun/VersionWording.h"

#include "ProgramFolder/ProgramFiles.h"

namespace kestrin {
namespace {

// The result is a noun phrase, since it must read well both after "; " and after "the file has ".
std::wstring FileVersionText(const VersionResourceInfo& version) {
    switch (version.State) {
        case VersionResourceState::Found:
            return L"version " + FormatVersion(version.Version);
        case VersionResourceState::None:
            return L"no version resource";
        case VersionResourceState::Damaged:
            return L"a damaged version resource";
    }
    // Reached only by a value outside the three states, as each of them returns above.
    return L"";
}

std::wstring RememberedText(const RememberedVersion& remembered) {
    switch (remembered.State) {
        case RememberedState::Version:
            return L"the highest this program folder has run " + FormatVersion(remembered.Version);
        case RememberedState::None:
            return L"no version remembered in this program folder yet";
        case RememberedState::Unreadable:
            return std::wstring(kRememberedVersionFileName) +
                   L" cannot be read (not a plain file of a version): taken as nothing remembered, "
                   L"replaced after Update.exe's next start";
    }
    return L"";
}

}  // namespace

std::wstring VersionRefusalText(const StepOutcome& verify) {
    const std::wstring found = FormatVersion(verify.Version.Version);
    switch (verify.VersionJudged.Refusal) {
        case VersionRefusal::None:
            return L"";
        case VersionRefusal::OtherProgram:
            // A file without an OriginalFilename shows as empty quotes.
            return L"the file is \"" + verify.Version.OriginalFilename.value_or(L"") +
                   L"\" (OriginalFilename of its version resource), not " +
                   kUpdateContractorFileName;
        case VersionRefusal::NoVersion:
            // When a version is remembered and a minimum is set too, only the remembered version
            // is named as the reason.
            return std::wstring(L"the file has ") + FileVersionText(verify.Version) +
                   (verify.Floor.Remembered.State == RememberedState::Version
                        ? L", but this program folder has run a version"
                        : L", but UpdateMinimumVersion is set");
        case VersionRefusal::MinimumMalformed:
            return L"UpdateMinimumVersion is not a version: no update program passes it";
        case VersionRefusal::BelowMinimum:
            // The minimum appears as the setting spells it, while the file's version goes through
            // FormatVersion, so the two may differ in form.
            return L"version " + found + L" is older than UpdateMinimumVersion " +
                   verify.Floor.MinimumSetting;
        case VersionRefusal::BelowRemembered:
            return L"version " + found + L" is older than " +
                   FormatVersion(verify.Floor.Remembered.Version) +
                   L", the highest this program folder has run";
    }
    return L"";
}

std::wstring VersionDetail(const StepOutcome& verify) {
    // Any one of the four is enough. A damaged resource or an unreadable remembered version counts
    // as something to tell.
    const bool applies = verify.Version.State != VersionResourceState::None ||
                         verify.Floor.Remembered.State != RememberedState::None ||
                         !verify.Floor.MinimumSetting.empty() ||
                         verify.VersionJudged.Refusal != VersionRefusal::None;
    if (!applies) {
        return L"";
    }
    std::wstring text =
        L"; " + FileVersionText(verify.Version) + L", " + RememberedText(verify.Floor.Remembered);
    if (!verify.Floor.MinimumSetting.empty()) {
        text += L", UpdateMinimumVersion " + verify.Floor.MinimumSetting;
    }
    if (const std::wstring why = VersionRefusalText(verify); !why.empty()) {
        text += L"; refused: " + why;
    }
    return text;
}

}  // namespace kestrin
