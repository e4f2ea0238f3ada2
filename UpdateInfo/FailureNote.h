#pragma once

#include <string>

namespace kestrin {

// What a failure says for the outcome of a step: the message, which never holds the password, and
// the server's reply code (0 when there is none).
struct FailureNote {
    std::wstring Message;
    int ReplyCode = 0;
    // The server turned the client away because it is full (FtpFailureKind::ServerBusy): another
    // try later may be let in.
    bool ServerBusy = false;
    // The connection itself could not be made (FtpFailureKind::NoConnection), with the system's
    // code (0 when the attempt ran out of time).
    bool NoConnection = false;
    unsigned long OsError = 0;
};

// The note of the error being handled; call it only inside a catch handler. An FtpError gives its
// message and reply code, another error of ours its message, running out of memory "Out of
// memory", and anything else `otherwise`. Every step keeps its errors this one way, so that no
// kind of error can leave a step unreported. Raises std::bad_alloc only when even the note cannot
// be made.
[[nodiscard]] FailureNote NoteOfCurrentError(const wchar_t* otherwise);

}  // namespace kestrin
