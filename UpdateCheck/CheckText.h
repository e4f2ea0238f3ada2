#pragma once

#include <string>

#include "UpdateInfo/UpdateInfo.h"

namespace kestrin {

// "passive mode" or "active mode".
[[nodiscard]] std::wstring ModeName(bool passive);

// The failure message of an FTP step with the server's reply code, which deployers look up, even
// where the message itself does not name it.
[[nodiscard]] std::wstring WithReplyCode(const std::wstring& message, int replyCode);

// What the download line tells of the data-connection mode: the mode that carried the file (or
// was tried last); when the first mode made no data connection, that mode and why; and when that
// first mode was the remembered active one, that the marker file makes the next run of Update.exe
// try active mode first again. `rememberedPassive` is the mode the marker file names.
[[nodiscard]] std::wstring TransferModeText(const TransferOutcome& outcome, bool rememberedPassive);

}  // namespace kestrin
