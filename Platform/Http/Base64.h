#pragma once

// Base64 (RFC 4648, with padding), for the credentials and tokens of HTTP authentication.
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

[[nodiscard]] std::string Base64Encode(std::string_view bytes);

// The bytes of `text`; none when it is not padded base64 of the standard alphabet.
[[nodiscard]] std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kestrin
