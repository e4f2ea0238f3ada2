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

}  // namespace

StartPathVerdict JudgeStartPath(const FileFacts& held, const FileFacts& atStartPath) {
    if ((atStartPath.Attributes & kAttributeDirectory) != 0) {
        return StartPathVerdict::Folder;
    }
    if ((atStartPath.Attributes & kAttributeReparsePoint) != 0 &&
        (atStartPath.ReparseTag & kReparseTagNameSurrogate) != 0) {
        return StartPathVerdict::NameSurrogate;
    }
    if (held.Wide && atStartPath.Wide && Known(*held.Wide) && Known(*atStartPath.Wide)) {
        return held.Wide->Volume == atStartPath.Wide->Volume &&
                       held.Wide->File == atStartPath.Wide->File
                   ? StartPathVerdict::SameFile
                   : StartPathVerdict::OtherFile;
    }
    if (held.Narrow && atStartPath.Narrow && Known(*held.Narrow) && Known(*atStartPath.Narrow)) {
        return held.Narrow->Volume == atStartPath.Narrow->Volume &&
                       held.Narrow->File == atStartPath.Narrow->File
                   ? StartPathVerdict::SameFile
                   : StartPathVerdict::OtherFile;
    }
    return StartPathVerdict::SameFile;
}

}  // namespace kestrin
