#include "UpdateInfo/FailureNote.h"

#include <exception>
#include <new>

#include "Platform/Exception.h"
#include "Platform/Ftp/FtpError.h"

namespace kestrin {

FailureNote NoteOfCurrentError(const wchar_t* otherwise) {
    try {
        throw;
    } catch (const FtpError& error) {
        // The client's messages name what failed and never hold the password.
        return FailureNote{error.Message(), error.ReplyCode(),
                           error.Kind() == FtpFailureKind::ServerBusy,
                           error.Kind() == FtpFailureKind::NoConnection, error.OsError()};
    } catch (const Exception& error) {
        return FailureNote{error.Message(), 0};
    } catch (const std::bad_alloc&) {
        return FailureNote{L"Out of memory", 0};
    } catch (...) {
        // A foreign error's own text may be in any encoding and say anything: it is not shown.
        return FailureNote{otherwise, 0};
    }
}

}  // namespace kestrin
