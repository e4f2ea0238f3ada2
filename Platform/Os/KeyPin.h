#pragma once

// The optional pin of the update program's publisher key: the SHA-256 of the DER-encoded
// SubjectPublicKeyInfo of the signer's certificate, written as 64 hexadecimal digits. The text
// logic is portable; the hashing is done by the system (Authenticode_win.cpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// The pins of the pin setting `pinSetting`: one or more entries separated by commas, blanks
// (spaces and tabs) around each ignored, each 64 hexadecimal digits in either case. No pins for an
// empty setting. Nothing when any entry is malformed (an empty entry included): one typo makes
// the whole setting malformed rather than quietly dropping a pin. The views point into
// `pinSetting`.
[[nodiscard]] std::optional<std::vector<std::wstring_view>> PinsOf(std::wstring_view pinSetting);

// The position (from 0) of the first pin of `pinSetting` that equals the signer key pin
// `signerKeyPin` (64 lowercase hex digits, or empty when the signer's key could not be read),
// case ignored. Nothing when the setting is empty or malformed, or no pin equals it.
[[nodiscard]] std::optional<std::size_t> MatchingPin(std::wstring_view pinSetting,
                                                     std::wstring_view signerKeyPin);

// Whether the pin setting `pinSetting` admits the key pin `keyPin` (64 lowercase hex digits, or
// empty when the key could not be read), whoever's key it is.
// - An empty setting pins nothing: true, whatever the key.
// - A well-formed list (PinsOf): true when one of its pins matches (MatchingPin).
// - Anything else is a malformed setting: false, so that a typo never turns the pin off.
[[nodiscard]] bool KeyMatchesPins(std::wstring_view pinSetting, std::wstring_view keyPin);

// Whether the publisher key pin setting admits the signer key pin: KeyMatchesPins.
[[nodiscard]] inline bool PublisherKeyMatches(std::wstring_view pinSetting,
                                              std::wstring_view signerKeyPin) {
    return KeyMatchesPins(pinSetting, signerKeyPin);
}

// One DER element: its tag, all its bytes (identifier, length and contents) and its contents.
struct DerElement {
    std::uint8_t Tag = 0;
    std::span<const std::uint8_t> Whole;
    std::span<const std::uint8_t> Content;
};

// Reads the DER element at the front of `input` and moves `input` past it. Nothing when the
// element does not fit in `input` or is not DER of the forms a certificate uses: a multi-byte tag,
// an indefinite length, or a length in more than four bytes (no certificate is that big) are
// refused. Reads nothing outside `input`.
[[nodiscard]] std::optional<DerElement> ReadDerElement(
    std::span<const std::uint8_t>& input) noexcept;

// The SubjectPublicKeyInfo element of the DER-encoded X.509 certificate `certificate`: the exact
// bytes (header included) that stand in the certificate, so that the pin is the hash of what the
// publisher's certificate carries. Empty when `certificate` is not one well-formed DER element
// holding a certificate's fields up to that one. Reads nothing outside `certificate`.
[[nodiscard]] std::span<const std::uint8_t> SubjectPublicKeyInfoOf(
    std::span<const std::uint8_t> certificate) noexcept;

// The DER-encoded certificate that the certificate file `file` holds: the file itself when it is
// a DER certificate (SubjectPublicKeyInfoOf finds its key), otherwise the first
// "-----BEGIN CERTIFICATE-----" block of a PEM file, decoded from base64, when that is one.
// Empty when the file holds neither. Reads nothing outside `file`.
[[nodiscard]] std::vector<std::uint8_t> CertificateOfFile(std::span<const std::uint8_t> file);

// The bytes as lowercase hexadecimal digits, two per byte.
[[nodiscard]] std::wstring LowercaseHex(std::span<const std::uint8_t> bytes);

}  // namespace kestrin
