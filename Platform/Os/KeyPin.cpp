/*
 * Extracts the public key bytes of a certificate and checks a key's hex pin against a
 * comma-separated setting. On the certificate side, CertificateOfFile reduces a DER or PEM file to
 * DER bytes, and SubjectPublicKeyInfoOf walks such bytes with ReadDerElement, which consumes its
 * input from the front. On the setting side, KeyMatchesPins asks MatchingPin, which has PinsOf
 * split and validate the text. Nothing is kept between calls, and returned spans and views stay
 * usable only while the caller's buffer lives.
 */
#include "Platform/Os/KeyPin.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace kestrin {

namespace {

using Bytes = std::span<const std::uint8_t>;

// A SHA-256 digest has 32 bytes, and each takes two digits.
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

// The value of a base64 digit, or -1.
int Base64Value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// The bytes of the base64 text `text` (line breaks and blanks between digits allowed, "="
// padding only at the end). Nothing when any other character stands in it.
std::optional<std::vector<std::uint8_t>> FromBase64(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int bitCount = 0;
    bool padded = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        if (c == '=') {
            padded = true;
            continue;
        }
        const int value = Base64Value(c);
        if (value < 0 || padded) {
            return std::nullopt;
        }
        // At most 6 bits wait here between digits, so the buffer peaks at 12. For "TW", 19 and 22
        // combine to 1238: the top 8 bits give 77 ('M') and the low 4 bits (6) wait for the next
        // digit.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> bitCount));
            bits &= (1u << bitCount) - 1;
        }
    }
    // Leftover bits are dropped and padding is not counted: "Zg" and "Zg==" both give the one byte
    // 0x66.
    return bytes;
}

}  // namespace

std::optional<DerElement> ReadDerElement(Bytes& input) noexcept {
    if (input.size() < 2 || (input[0] & 0x1F) == 0x1F) {
        return std::nullopt;
    }
    std::size_t length = input[1];
    std::size_t header = 2;
    // With the high bit set, the low seven bits say how many big-endian length bytes follow: 82 01
    // 0A means length 266 and a header of 4 bytes.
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
    // The header is known to fit by now, so the subtraction cannot wrap, whereas header + length
    // could where size_t has 32 bits.
    if (length > input.size() - header) {
        return std::nullopt;
    }
    DerElement element{input[0], input.first(header + length), input.subspan(header, length)};
    // Reached only on success; a refused element leaves the caller's input where it was.
    input = input.subspan(header + length);
    return element;
}

std::optional<std::vector<std::wstring_view>> PinsOf(std::wstring_view pinSetting) {
    std::vector<std::wstring_view> pins;
    // The loop would take an empty setting for one empty entry and refuse it.
    if (pinSetting.empty()) {
        return pins;
    }
    constexpr std::wstring_view kBlank = L" \t";
    std::wstring_view rest = pinSetting;
    for (;;) {
        const std::size_t comma = rest.find(L',');
        std::wstring_view entry = rest.substr(0, comma);
        const std::size_t first = entry.find_first_not_of(kBlank);
        // An entry of blanks only becomes empty and fails IsPin; passing npos to substr would
        // throw.
        entry = first == std::wstring_view::npos
                    ? std::wstring_view()
                    : entry.substr(first, entry.find_last_not_of(kBlank) - first + 1);
        if (!IsPin(entry)) {
            return std::nullopt;
        }
        pins.push_back(entry);
        if (comma == std::wstring_view::npos) {
            return pins;
        }
        // After a trailing comma this leaves an empty rest, which the next pass refuses as an
        // empty entry.
        rest.remove_prefix(comma + 1);
    }
}

std::optional<std::size_t> MatchingPin(std::wstring_view pinSetting,
                                       std::wstring_view signerKeyPin) {
    const std::optional<std::vector<std::wstring_view>> pins = PinsOf(pinSetting);
    // Both sides are now 64 digits long, which the std::equal below needs, as it gets no end for
    // the second range.
    if (!pins || !IsPin(signerKeyPin)) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < pins->size(); ++i) {
        const std::wstring_view pin = (*pins)[i];
        if (std::equal(pin.begin(), pin.end(), signerKeyPin.begin(),
                       [](wchar_t a, wchar_t b) { return HexValue(a) == HexValue(b); })) {
            return i;
        }
    }
    return std::nullopt;
}

bool KeyMatchesPins(std::wstring_view pinSetting, std::wstring_view keyPin) {
    // MatchingPin gives nothing for an empty setting as well as a malformed one, so the empty case
    // must be decided first.
    return pinSetting.empty() || MatchingPin(pinSetting, keyPin).has_value();
}

std::span<const std::uint8_t> SubjectPublicKeyInfoOf(
    std::span<const std::uint8_t> certificate) noexcept {
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
    // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber INTEGER,
    //     signature SEQUENCE, issuer SEQUENCE, validity SEQUENCE, subject SEQUENCE,
    //     subjectPublicKeyInfo SEQUENCE, ... }
    Bytes rest = certificate;
    const std::optional<DerElement> whole = ReadDerElement(rest);
    // Bytes left over after the outer element also disqualify the input.
    if (!whole || whole->Tag != kSequence || !rest.empty()) {
        return {};
    }
    Bytes fields = whole->Content;
    const std::optional<DerElement> tbs = ReadDerElement(fields);
    if (!tbs || tbs->Tag != kSequence) {
        return {};
    }
    Bytes tbsFields = tbs->Content;
    std::optional<DerElement> field = ReadDerElement(tbsFields);
    // A certificate without the version field starts with the serial number, which is then already
    // in `field`.
    if (field && field->Tag == kExplicitVersion) {
        field = ReadDerElement(tbsFields);
    }
    constexpr std::uint8_t kBeforeKey[] = {kInteger, kSequence, kSequence, kSequence, kSequence};
    for (const std::uint8_t tag : kBeforeKey) {
        if (!field || field->Tag != tag) {
            return {};
        }
        // Reads one ahead: a failed read is caught by the next pass or, after the fifth, by the
        // check below the loop.
        field = ReadDerElement(tbsFields);
    }
    if (!field || field->Tag != kSequence) {
        return {};
    }
    return field->Whole;
}

std::vector<std::uint8_t> CertificateOfFile(std::span<const std::uint8_t> file) {
    if (!SubjectPublicKeyInfoOf(file).empty()) {
        return {file.begin(), file.end()};
    }
    const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    const std::size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos) {
        return {};
    }
    const std::size_t body = begin + kBegin.size();
    // Searching from the body on skips an end marker that stands before the begin marker.
    const std::size_t end = text.find(kEnd, body);
    if (end == std::string_view::npos) {
        return {};
    }
    std::optional<std::vector<std::uint8_t>> der = FromBase64(text.substr(body, end - body));
    if (!der || SubjectPublicKeyInfoOf(*der).empty()) {
        return {};
    }
    // Returning plain *der would copy the vector.
    return std::move(*der);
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
