#include "UpdateCheck/CheckText.h"

#include "UpdateInfo/ProgramFiles.h"

namespace kestrin {

std::wstring ModeName(bool passive) {
    return passive ? L"passive mode" : L"active mode";
}

std::wstring WithReplyCode(const std::wstring& message, int replyCode) {
    if (replyCode == 0) {
        return message;
    }
    const std::wstring code = std::to_wstring(replyCode);
    if (message.find(L"reply " + code) != std::wstring::npos) {
        return message;
    }
    return message + L" (reply " + code + L")";
}

std::wstring TransferModeText(const TransferOutcome& outcome, bool rememberedPassive) {
    std::wstring text = L"in " + ModeName(outcome.Passive);
    if (!outcome.Switched) {
        return text;
    }
    const bool firstPassive = !outcome.Passive;
    text += L"; " + ModeName(firstPassive) + L" made no data connection: " + outcome.FirstError;
    if (!firstPassive && !rememberedPassive) {
        // The check only reads the marker; Update.exe's next run still starts in active mode and
        // pays for its failure once more before it remembers the mode that worked.
        text += std::wstring(L"; ") + kPassiveMarkerFileName +
                L" makes the next run of Update.exe try active mode first (delete it to start in "
                L"passive mode)";
    }
    return text;
}

}  // namespace kestrin
