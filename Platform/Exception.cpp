/*
 * Converts the message to UTF-8 at construction, so what() only returns a pointer.
 */
#include "Platform/Exception.h"

#include <utility>

#include "StrLib/StrLib.h"

namespace kestrin {

Exception::Exception(std::wstring message)
    : message_(std::move(message)), utf8_(WideToUtf8(message_)) {}

}  // namespace kestrin
