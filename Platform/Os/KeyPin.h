#pragma once

// The optional pin of the update program's publisher key: the SHA-256 of the DER-encoded
// SubjectPublicKeyInfo of the signer's certificate, written as 64 hexadecimal digits. The text
// logic is portable; the hashing is done by the system (Authenticode_win.cpp).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrin {

// Whether the pin setting admits the signer key pin `signerKeyPin` (64 lowercase hex digits, or
// empty when the signer's key could not be read).
// - An empty setting pins nothing: true, whatever the signer's key.
// - 64 hex digits in either case: true when they equal `signerKeyPin`, case ignored.
// - Anything else is a malformed setting: false, so that a typo never turns the pin off.
[[nodiscard]] bool PublisherKeyMatches(std::wstring_view pinSetting,
                                       std::wstring_view signerKeyPin);

// The SubjectPublicKeyInfo element of the DER-encoded X.509 certificate `certificate`: the exact
// bytes (header included) that stand in the certificate, so that the pin is the hash of what the
// publisher's certificate carries. Empty when `certificate` is not one well-formed DER element
// holding a certificate's fields up to that one. Reads nothing outside `certificate`.
[[nodiscard]] std::span<const std::uint8_t> SubjectPublicKeyInfoOf(
    std::span<const std::uint8_t> certificate) noexcept;

// The bytes as lowercase hexadecimal digits, two per byte.
[[nodiscard]] std::wstring LowercaseHex(std::span<const std::uint8_t> bytes);

}  // namespace kestrin
