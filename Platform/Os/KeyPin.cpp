#include "Platform/Os/KeyPin.h"

#include <algorithm>
#include <optional>

namespace kestrin {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kPinDigits = 64;

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kExplicitVersion = 0xA0;  // [0] EXPLICIT, constructed

// The value of a hexadecimal digit, or -1.
int HexValue(wchar_t c) noexcept {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

bool IsPin(std::wstring_view text) noexcept {
    return text.size() == kPinDigits &&
           std::all_of(text.begin(), text.end(), [](wchar_t c) { return HexValue(c) >= 0; });
}

struct DerElement {
    std::uint8_t Tag = 0;
    Bytes Whole;    // identifier, length and contents
    Bytes Content;  // contents only
};

// Reads the DER element at the front of `input` and moves `input` past it. Nothing when the
// element does not fit in `input` or is not DER: a multi-byte tag, an indefinite length, or a
// length in more than four bytes (no certificate is that big).
std::optional<DerElement> ReadElement(Bytes& input) noexcept {
    if (input.size() < 2 || (input[0] & 0x1F) == 0x1F) {
        return std::nullopt;
    }
    std::size_t length = input[1];
    std::size_t header = 2;
    if ((length & 0x80) != 0) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || input.size() - header < count) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | input[header + i];
        }
        header += count;
    }
    if (length > input.size() - header) {
        return std::nullopt;
    }
    DerElement element{input[0], input.first(header + length), input.subspan(header, length)};
    input = input.subspan(header + length);
    return element;
}

}  // namespace

bool PublisherKeyMatches(std::wstring_view pinSetting, std::wstring_view signerKeyPin) {
    if (pinSetting.empty()) {
        return true;
    }
    if (!IsPin(pinSetting) || !IsPin(signerKeyPin)) {
        return false;
    }
    return std::equal(pinSetting.begin(), pinSetting.end(), signerKeyPin.begin(),
                      [](wchar_t a, wchar_t b) { return HexValue(a) == HexValue(b); });
}

std::span<const std::uint8_t> SubjectPublicKeyInfoOf(
    std::span<const std::uint8_t> certificate) noexcept {
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
    // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber INTEGER,
    //     signature SEQUENCE, issuer SEQUENCE, validity SEQUENCE, subject SEQUENCE,
    //     subjectPublicKeyInfo SEQUENCE, ... }
    Bytes rest = certificate;
    const std::optional<DerElement> whole = ReadElement(rest);
    if (!whole || whole->Tag != kSequence || !rest.empty()) {
        return {};
    }
    Bytes fields = whole->Content;
    const std::optional<DerElement> tbs = ReadElement(fields);
    if (!tbs || tbs->Tag != kSequence) {
        return {};
    }
    Bytes tbsFields = tbs->Content;
    std::optional<DerElement> field = ReadElement(tbsFields);
    if (field && field->Tag == kExplicitVersion) {
        field = ReadElement(tbsFields);
    }
    constexpr std::uint8_t kBeforeKey[] = {kInteger, kSequence, kSequence, kSequence, kSequence};
    for (const std::uint8_t tag : kBeforeKey) {
        if (!field || field->Tag != tag) {
            return {};
        }
        field = ReadElement(tbsFields);
    }
    if (!field || field->Tag != kSequence) {
        return {};
    }
    return field->Whole;
}

std::wstring LowercaseHex(std::span<const std::uint8_t> bytes) {
    constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

}  // namespace kestrin
