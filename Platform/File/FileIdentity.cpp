/*
 * Decides from facts already gathered whether two entries are one file. Both public functions rest
 * on one three-way comparison: IsSameFile turns unknown into false, while JudgeStartPath keeps it
 * as a verdict of its own.
 */
#include "Platform/File/FileIdentity.h"

#include <algorithm>

namespace kestrin {
namespace {

bool Known(const FileFacts::WideId& id) {
    return std::any_of(id.File.begin(), id.File.end(), [](std::uint8_t b) { return b != 0; });
}

bool Known(const FileFacts::NarrowId& id) {
    return id.File != 0;
}

enum class Identity { Same, Other, Unknown };

// A wide pair known on both sides settles the answer; the narrow pair counts only when a wide id
// is absent or all zeros. The volume must match too: file 7 on volume 1 and file 7 on volume 2
// give Other.
Identity CompareIdentity(const FileFacts& a, const FileFacts& b) {
    if (a.Wide && b.Wide && Known(*a.Wide) && Known(*b.Wide)) {
        return a.Wide->Volume == b.Wide->Volume && a.Wide->File == b.Wide->File ? Identity::Same
                                                                                : Identity::Other;
    }
    if (a.Narrow && b.Narrow && Known(*a.Narrow) && Known(*b.Narrow)) {
        return a.Narrow->Volume == b.Narrow->Volume && a.Narrow->File == b.Narrow->File
                   ? Identity::Same
                   : Identity::Other;
    }
    return Identity::Unknown;
}

}  // namespace

bool IsSameFile(const FileFacts& a, const FileFacts& b) {
    return CompareIdentity(a, b) == Identity::Same;
}

StartPathVerdict JudgeStartPath(const FileFacts& held, const FileFacts& atStartPath) {
    // Tested before the reparse bit, so a junction, which carries both attributes, is reported as
    // Folder.
    if ((atStartPath.Attributes & kAttributeDirectory) != 0) {
        return StartPathVerdict::Folder;
    }
    if ((atStartPath.Attributes & kAttributeReparsePoint) != 0 &&
        (atStartPath.ReparseTag & kReparseTagNameSurrogate) != 0) {
        return StartPathVerdict::NameSurrogate;
    }
    switch (CompareIdentity(held, atStartPath)) {
        case Identity::Same:
            return StartPathVerdict::SameFile;
        case Identity::Other:
            return StartPathVerdict::OtherFile;
        case Identity::Unknown:
            break;
    }
    return StartPathVerdict::Unknown;
}

}  // namespace kestrin
