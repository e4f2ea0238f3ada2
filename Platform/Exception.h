#pragma once

#include <exception>
#include <string>

namespace kestrin {

// Base of the errors that our platform layer raises. Each kind carries the class name that the
// user sees in a message box ("EOleSysError:..."), so a kind keeps its name exactly.
// `what()` gives the message as UTF-8; `Message()` gives it as Unicode text.
class Exception : public std::exception {
  public:
    explicit Exception(std::wstring message);

    // The class name as the user sees it, for example L"EInOutError".
    [[nodiscard]] virtual const wchar_t* ClassName() const noexcept { return L"Exception"; }
    [[nodiscard]] const std::wstring& Message() const noexcept { return message_; }
    [[nodiscard]] const char* what() const noexcept override { return utf8_.c_str(); }

  private:
    std::wstring message_;
    std::string utf8_;
};

// An input/output error of the operating system, carrying the system error code.
class EInOutError : public Exception {
  public:
    EInOutError(std::wstring message, unsigned long errorCode)
        : Exception(std::move(message)), errorCode_(errorCode) {}

    [[nodiscard]] const wchar_t* ClassName() const noexcept override { return L"EInOutError"; }
    [[nodiscard]] unsigned long ErrorCode() const noexcept { return errorCode_; }

  private:
    unsigned long errorCode_;
};

}  // namespace kestrin
