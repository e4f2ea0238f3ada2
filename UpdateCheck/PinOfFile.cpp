#include "UpdateCheck/PinOfFile.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace kestrin {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kBoolean = 0x01;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kObjectIdentifier = 0x06;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kExtensions = 0xA3;  // [3] EXPLICIT of the certificate's fields

// The contents of the object identifiers that decide the uses (DER, without tag and length).
constexpr std::uint8_t kBasicConstraintsId[] = {0x55, 0x1D, 0x13};           // 2.5.29.19
constexpr std::uint8_t kExtendedKeyUsageId[] = {0x55, 0x1D, 0x25};           // 2.5.29.37
constexpr std::uint8_t kAnyExtendedKeyUsageId[] = {0x55, 0x1D, 0x25, 0x00};  // 2.5.29.37.0
constexpr std::uint8_t kServerAuthenticationId[] = {0x2B, 0x06, 0x01, 0x05,  // 1.3.6.1.5.5.7.3.1
                                                    0x05, 0x07, 0x03, 0x01};
constexpr std::uint8_t kCodeSigningId[] = {0x2B, 0x06, 0x01, 0x05,  // 1.3.6.1.5.5.7.3.3
                                           0x05, 0x07, 0x03, 0x03};

struct Element {
    std::uint8_t Tag = 0;
    Bytes Content;
};

// The element at the front of `input`, moving `input` past it; nothing when it does not fit or is
// not DER of the forms a certificate uses (one-byte tags, definite lengths of up to four bytes).
std::optional<Element> Next(Bytes& input) noexcept {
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
    const Element element{input[0], input.subspan(header, length)};
    input = input.subspan(header + length);
    return element;
}

bool Equal(Bytes a, Bytes b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The extensions of the certificate's fields: the contents of the SEQUENCE inside [3]; empty when
// it has none or cannot be read.
Bytes ExtensionsOf(Bytes certificate) noexcept {
    std::optional<Element> whole = Next(certificate);
    if (!whole || whole->Tag != kSequence) {
        return {};
    }
    std::optional<Element> fields = Next(whole->Content);
    if (!fields || fields->Tag != kSequence) {
        return {};
    }
    for (Bytes rest = fields->Content; !rest.empty();) {
        const std::optional<Element> field = Next(rest);
        if (!field) {
            return {};
        }
        if (field->Tag == kExtensions) {
            Bytes inner = field->Content;
            const std::optional<Element> list = Next(inner);
            return list && list->Tag == kSequence ? list->Content : Bytes{};
        }
    }
    return {};
}

// Adds what the extended key usage value `value` (a SEQUENCE of object identifiers) names.
void ReadExtendedKeyUsage(Bytes value, CertificateUses& uses) noexcept {
    std::optional<Element> list = Next(value);
    if (!list || list->Tag != kSequence) {
        return;
    }
    for (Bytes rest = list->Content; !rest.empty();) {
        const std::optional<Element> id = Next(rest);
        if (!id || id->Tag != kObjectIdentifier) {
            return;
        }
        const bool any = Equal(id->Content, kAnyExtendedKeyUsageId);
        uses.ServerAuthentication |= any || Equal(id->Content, kServerAuthenticationId);
        uses.CodeSigning |= any || Equal(id->Content, kCodeSigningId);
    }
}

// Whether the basic constraints value `value` says cA TRUE.
bool IsAuthority(Bytes value) noexcept {
    std::optional<Element> constraints = Next(value);
    if (!constraints || constraints->Tag != kSequence) {
        return false;
    }
    const std::optional<Element> flag = Next(constraints->Content);
    return flag && flag->Tag == kBoolean && flag->Content.size() == 1 && flag->Content[0] != 0;
}

}  // namespace

bool IsProgramFile(std::span<const std::uint8_t> start) noexcept {
    return start.size() >= 2 && start[0] == 'M' && start[1] == 'Z';
}

std::span<const std::uint8_t> LeadingPem(std::span<const std::uint8_t> start) noexcept {
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    std::string_view text(reinterpret_cast<const char*>(start.data()), start.size());
    if (text.starts_with(kUtf8Bom)) {
        text.remove_prefix(kUtf8Bom.size());
    }
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || !text.substr(first).starts_with(kBegin)) {
        return {};
    }
    return start.subspan(start.size() - (text.size() - first));
}

CertificateUses UsesOf(std::span<const std::uint8_t> certificate) noexcept {
    CertificateUses uses;
    for (Bytes rest = ExtensionsOf(certificate); !rest.empty();) {
        std::optional<Element> extension = Next(rest);
        if (!extension || extension->Tag != kSequence) {
            break;
        }
        Bytes parts = extension->Content;
        const std::optional<Element> id = Next(parts);
        std::optional<Element> value = Next(parts);
        if (value && value->Tag == kBoolean) {  // the optional "critical"
            value = Next(parts);
        }
        if (!id || id->Tag != kObjectIdentifier || !value || value->Tag != kOctetString) {
            break;
        }
        if (Equal(id->Content, kExtendedKeyUsageId)) {
            ReadExtendedKeyUsage(value->Content, uses);
        } else if (Equal(id->Content, kBasicConstraintsId)) {
            uses.Authority = IsAuthority(value->Content);
        }
    }
    return uses;
}

std::vector<std::wstring> PinLines(const CertificateUses& uses, const std::wstring& pin) {
    const std::wstring server = L"ServerTlsKey=" + pin;
    const std::wstring publisher = L"UpdatePublisherKey=" + pin;
    if (!uses.Authority && uses.ServerAuthentication != uses.CodeSigning) {
        return {uses.ServerAuthentication ? server : publisher};
    }
    // A pin is compared with the key of the server or the signer itself, never with an issuer's;
    // which of the two this key stands for the certificate does not say.
    return {
        publisher, server,
        uses.Authority
            ? L"This is a certificate authority's: a pin names the signer's or the server's own "
              L"key, so take the pin of the certificate it issued."
        : uses.CodeSigning
            ? L"The certificate names both code signing and server authentication: use the "
              L"line of the setting it is for."
            : L"The certificate names neither code signing nor server authentication: use the "
              L"line of the setting it is for."};
}

}  // namespace kestrin
