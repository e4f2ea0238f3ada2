#pragma once

#include <string>

#include "Platform/Exception.h"

namespace kestrin {

// Raised when an automation object does not know a member name. The message names the member:
// "Method 'Name' not supported by automation object".
class EOleError : public Exception {
  public:
    using Exception::Exception;
    [[nodiscard]] const wchar_t* ClassName() const noexcept override { return L"EOleError"; }
};

// A failed COM call, carrying its result code. The message is the system's text for the code,
// sometimes followed by what failed (object creation adds `, ProgID: "..."`).
class EOleSysError : public EOleError {
  public:
    EOleSysError(std::wstring message, long errorCode)
        : EOleError(std::move(message)), errorCode_(errorCode) {}
    [[nodiscard]] const wchar_t* ClassName() const noexcept override { return L"EOleSysError"; }
    [[nodiscard]] long ErrorCode() const noexcept { return errorCode_; }

  private:
    long errorCode_;
};

// A call that an automation object failed with exception information: the message is the
// description it supplied, the code its status code.
class EOleException : public EOleSysError {
  public:
    using EOleSysError::EOleSysError;
    [[nodiscard]] const wchar_t* ClassName() const noexcept override { return L"EOleException"; }
};

// The system's text for a COM result code, without the trailing line break and full stop that
// system texts carry ("Access denied" rather than "Access denied.\r\n"). A code the system has no
// text for gives "OLE error 8004DEAD" (eight upper-case hexadecimal digits).
[[nodiscard]] std::wstring OleSysErrorMessage(long errorCode);

// `text` without trailing control characters, spaces and full stops.
[[nodiscard]] std::wstring TrimTrailingPunctuation(std::wstring text);

}  // namespace kestrin
