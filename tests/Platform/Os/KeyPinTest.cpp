// The key pin's text logic and the reading of a certificate's SubjectPublicKeyInfo, against
// certificates that openssl makes at test time (tests/signing/make-key-samples).
#include "Platform/Os/KeyPin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Sixty-four hex digits, the length that the rows below treat as well formed. The last digit is f,
// which lets otherKey differ from it in that one place.
constexpr wchar_t kPin[] = L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct MatchRow {
    const char* name;
    // An empty setting means that no pin is set, and then even an unknown key matches.
    std::wstring setting;
    // Empty stands for a key that could not be read. It matches when no pin is set and fails
    // against a well-formed pin.
    std::wstring signer;
    bool matches;
};

TEST(PublisherKeyMatchesTest, AdmitsOnlyTheKeyOfAWellFormedPin) {
    const std::wstring upper = L"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    std::wstring otherKey = kPin;
    // The change sits in the last of 64 digits, so a comparison that stopped early would take this
    // key for the pinned one.
    otherKey.back() = L'e';
    // Several rows are built so that one check alone can refuse them. "a letter that is no digit"
    // has the same text on both sides, so equality is not enough: the pin's form must fail. "a
    // blank inside" and "a full-width digit" replace one character and keep the length at 64, so a
    // length check would let them through. "63 digits" drops the first digit, which leaves a
    // setting that is still a suffix of the signer's key.
    const MatchRow rows[] = {
        {"no pin, any key", L"", kPin, true},
        {"no pin, key unknown", L"", L"", true},
        {"the key", kPin, kPin, true},
        {"the key in capitals", upper, kPin, true},
        {"another key", kPin, otherKey, false},
        {"key unknown", kPin, L"", false},
        {"63 digits", std::wstring(kPin).substr(1), kPin, false},
        {"65 digits", std::wstring(kPin) + L"0", kPin, false},
        {"a letter that is no digit", L"g" + std::wstring(kPin).substr(1),
         L"g" + std::wstring(kPin).substr(1), false},
        {"colons between bytes",
         L"01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:"
         L"ef:01:23:45:67:89:ab:cd:ef",
         kPin, false},
        {"a blank inside", std::wstring(kPin).substr(0, 32) + L" " + std::wstring(kPin).substr(33),
         kPin, false},
        {"a prefix", L"sha256/" + std::wstring(kPin), kPin, false},
        {"base64", L"ASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8=", kPin, false},
        {"a full-width digit", L"\uFF10" + std::wstring(kPin).substr(1), kPin, false},
    };
    for (const MatchRow& row : rows) {
        EXPECT_EQ(PublisherKeyMatches(row.setting, row.signer), row.matches) << row.name;
    }
}

// A pin with every digit `digit`: the keys of a certificate rotation.
std::wstring PinOf(wchar_t digit) {
    // The parentheses matter: braces would pick the initializer-list constructor and give a string
    // of two characters instead of 64.
    return std::wstring(64, digit);
}

struct ListRow {
    const char* name;
    std::wstring setting;
    // Positions count from 0 in the order of the setting, and nullopt means that the key matches
    // no pin. In "new and old, blanks around" the new key comes first, so newKey is 0 and oldKey
    // is 1.
    std::optional<std::size_t> oldKey, newKey, thirdKey;  // the pin that each key matches
};

// A renewed certificate with a new key: the machines carry the old and the new pin for a while.
TEST(PublisherKeyMatchesTest, APinListAdmitsTheKeyOfAnyOfItsPinsAndAMalformedEntryRefusesAll) {
    const std::wstring oldKey = PinOf(L'a'), newKey = PinOf(L'b'), thirdKey = PinOf(L'c');
    // Blanks and tabs around an entry are dropped, but a blank inside one makes it malformed. A
    // pin given twice reports its first position, 0. One bad entry voids the whole list: in "a
    // malformed entry" the old key stands correctly in first place and is still refused, because
    // of the xyz at the end.
    const ListRow rows[] = {
        {"old only", oldKey, 0, std::nullopt, std::nullopt},
        {"old and new", oldKey + L"," + newKey, 0, 1, std::nullopt},
        {"new and old, blanks around", L" " + newKey + L" ,\t" + oldKey + L"\t", 1, 0,
         std::nullopt},
        {"new in capitals", PinOf(L'B'), std::nullopt, 0, std::nullopt},
        {"the same pin twice", oldKey + L"," + oldKey, 0, std::nullopt, std::nullopt},
        {"new only", newKey, std::nullopt, 0, std::nullopt},
        {"a malformed entry", oldKey + L"," + newKey + L",xyz", std::nullopt, std::nullopt,
         std::nullopt},
        {"a short entry", oldKey + L"," + newKey.substr(1), std::nullopt, std::nullopt,
         std::nullopt},
        {"an empty entry", oldKey + L",," + newKey, std::nullopt, std::nullopt, std::nullopt},
        {"a comma at the end", oldKey + L",", std::nullopt, std::nullopt, std::nullopt},
        {"a comma alone", L",", std::nullopt, std::nullopt, std::nullopt},
        {"semicolons", oldKey + L";" + newKey, std::nullopt, std::nullopt, std::nullopt},
        {"a blank inside a pin", oldKey + L"," + newKey.substr(0, 10) + L" " + newKey.substr(11),
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (const ListRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The first half of each pair is a reference to one of the strings above, so no key is
        // copied and the three strings must outlive the array.
        const std::pair<const std::wstring&, std::optional<std::size_t>> keys[] = {
            {oldKey, row.oldKey}, {newKey, row.newKey}, {thirdKey, row.thirdKey}};
        for (const auto& [key, expected] : keys) {
            // The third key stands in none of the settings, so it expects nullopt in each row and
            // shows that a well-formed list does not admit a stranger.
            EXPECT_EQ(MatchingPin(row.setting, key), expected);
            // has_value() is what counts here, since position 0 is a match and would read as false
            // if taken as a number. The two functions agree because no row has an empty setting;
            // with an empty one PublisherKeyMatches is true while MatchingPin finds nothing.
            EXPECT_EQ(PublisherKeyMatches(row.setting, key), expected.has_value());
        }
        // Each well-formed row lists the old or the new key, so a row that expects neither is a
        // malformed one. A new row with a valid list of other pins would break this derivation.
        // The || tests whether the optionals hold a value, not whether the position is nonzero.
        const bool wellFormed = row.oldKey || row.newKey;
        EXPECT_EQ(PinsOf(row.setting).has_value(), wellFormed);
    }
    // An empty setting is a valid list of no pins, unlike the lone comma above, which gives no
    // list at all.
    EXPECT_EQ(PinsOf(L"")->size(), 0u);
    EXPECT_FALSE(MatchingPin(L"", oldKey));
    // The pins come back as string views with the blanks trimmed off. The setting is a temporary
    // that lives until the comparison is done, so the call and the comparison belong in one
    // expression.
    EXPECT_EQ(*PinsOf(L" " + oldKey + L" , " + newKey),
              (std::vector<std::wstring_view>{oldKey, newKey}));
}

Bytes ReadAll(const fs::path& file) {
    // Binary mode keeps the bytes as they are; text mode on Windows would alter line ends and so
    // damage DER data.
    std::ifstream in(file, std::ios::binary);
    // ASSERT_TRUE cannot be used in a function that returns a value. After a failed open the
    // function goes on and returns no bytes, which callers must allow for.
    EXPECT_TRUE(in.good()) << "cannot read " << file.string();
    // The streambuf iterators take each byte, whereas istream_iterator would skip those that look
    // like white space.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path Sample(const std::string& name) {
    // The macro names the directory of the samples; the caller adds the extension, .der, .spki or
    // .pem.
    return fs::path(KESTRIN_KEY_SAMPLES) / name;
}

constexpr const char* kSamples[] = {"rsa-v3", "ec-v3", "ed25519-v3", "ec-v1"};

// Whether `part` lies within `whole` (an empty part lies nowhere and counts as within).
bool Within(std::span<const std::uint8_t> part, const Bytes& whole) {
    // This compares addresses, not contents: a copy of the right bytes held elsewhere would not
    // count as within.
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

TEST(SubjectPublicKeyInfoOfTest, IsTheKeyAsOpensslReadsItFromTheCertificate) {
    for (const char* name : kSamples) {
        SCOPED_TRACE(name);
        const Bytes certificate = ReadAll(Sample(std::string(name) + ".der"));
        const Bytes expected = ReadAll(Sample(std::string(name) + ".spki"));
        // Without this check an unreadable .spki file and a refused certificate would both be
        // empty and compare as equal.
        ASSERT_FALSE(expected.empty());
        // The span points into `certificate`, which must stay alive and unchanged while the key is
        // read.
        const std::span<const std::uint8_t> key = SubjectPublicKeyInfoOf(certificate);
        EXPECT_TRUE(Within(key, certificate));
        EXPECT_EQ(Bytes(key.begin(), key.end()), expected);
    }
}

TEST(SubjectPublicKeyInfoOfTest, RefusesACutOrLengthenedCertificate) {
    for (const char* name : kSamples) {
        SCOPED_TRACE(name);
        Bytes certificate = ReadAll(Sample(std::string(name) + ".der"));
        // The sizes run from 0 to one less than the whole, since the whole certificate is the
        // input that must be accepted.
        for (std::size_t size = 0; size < certificate.size(); ++size) {
            // A copy of its own, so that a read past the cut is a read past the buffer.
            const Bytes cut(certificate.begin(), certificate.begin() + static_cast<long>(size));
            EXPECT_TRUE(SubjectPublicKeyInfoOf(cut).empty()) << "cut to " << size << " bytes";
        }
        // The outer SEQUENCE has to end exactly where the input ends, so a single extra zero byte
        // is enough for refusal. The byte is added after the loop so that the cuts are made from
        // the intact certificate.
        certificate.push_back(0);
        EXPECT_TRUE(SubjectPublicKeyInfoOf(certificate).empty()) << "a byte after the end";
    }
}

// Every byte of each certificate changed in turn: whatever is found lies inside the input.
TEST(SubjectPublicKeyInfoOfTest, NeverReadsOutsideADamagedCertificate) {
    for (const char* name : kSamples) {
        SCOPED_TRACE(name);
        const Bytes original = ReadAll(Sample(std::string(name) + ".der"));
        for (std::size_t at = 0; at < original.size(); ++at) {
            // Where the changed byte is a DER length, 0x00 makes the element empty, 0x80 is the
            // indefinite form and 0x84 announces four more length bytes.
            for (const std::uint8_t value :
                 {std::uint8_t{0x00}, std::uint8_t{0x80}, std::uint8_t{0x84}, std::uint8_t{0xFF}}) {
                // A fresh copy per value keeps the damage to one byte at a time.
                Bytes damaged = original;
                damaged[at] = value;
                // The result need not be empty: the byte may already have had this value, or may
                // lie where the reader does not look. What must hold is that a returned span stays
                // in the buffer. The cast to int prints the value as a number rather than as a
                // character.
                EXPECT_TRUE(Within(SubjectPublicKeyInfoOf(damaged), damaged))
                    << "byte " << at << " set to " << int{value};
            }
        }
    }
}

// Taking a list of Bytes lets callers mix named parts and bare byte lists in one call.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

Bytes Text(std::string_view text) {
    // The view carries its length, so zero bytes inside a std::string survive and no terminator is
    // added. The row "DER with a byte after it" depends on this.
    return Bytes(text.begin(), text.end());
}

// A certificate file as a deployer may hold it: DER, PEM as openssl writes it, PEM with Windows
// line ends or with openssl's text dump before it, the first certificate of a chain.
TEST(CertificateOfFileTest, FindsTheCertificateOfADerOrPemFile) {
    for (std::size_t i = 0; i < std::size(kSamples); ++i) {
        const std::string name = kSamples[i];
        SCOPED_TRACE(name);
        const Bytes der = ReadAll(Sample(name + ".der"));
        const Bytes pemBytes = ReadAll(Sample(name + ".pem"));
        const std::string pem(pemBytes.begin(), pemBytes.end());
        std::string crlf;
        for (const char c : pem) {
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        // The next sample, wrapping round at the end: for i = 3, (3 + 1) % 4 is 0. The second
        // certificate of the chain thus differs from the first, and returning the wrong one would
        // show.
        const Bytes next =
            ReadAll(Sample(std::string(kSamples[(i + 1) % std::size(kSamples)]) + ".pem"));
        const std::pair<const char*, Bytes> files[] = {
            {"DER", der},
            {"PEM", pemBytes},
            {"PEM with CRLF", Text(crlf)},
            {"PEM after a text dump", Text("Certificate:\n    Data:\n        Version: 3\n" + pem)},
            {"a chain", Join({pemBytes, next})},
        };
        for (const auto& [form, file] : files) {
            EXPECT_EQ(CertificateOfFile(file), der) << form;
        }

        // The position just after the BEGIN line, where the base64 text starts.
        const std::size_t body = pem.find('\n') + 1;
        // Each entry spoils one thing. The '*' replaces the first base64 character without
        // changing the length. "cut in the middle" keeps 40 characters, which decode to 30 whole
        // bytes between proper BEGIN and END lines, so the refusal has to come from the DER inside
        // being too short. "a public key" changes the label of the BEGIN line.
        const std::pair<const char*, std::string> broken[] = {
            {"no end line", pem.substr(0, pem.find("-----END"))},
            {"a character outside base64", pem.substr(0, body) + "*" + pem.substr(body + 1)},
            {"cut in the middle", pem.substr(0, body + 40) + "\n-----END CERTIFICATE-----\n"},
            {"a public key", "-----BEGIN PUBLIC KEY-----" + pem.substr(pem.find('\n'))},
            {"DER with a byte after it", std::string(der.begin(), der.end()) + "x"},
            {"empty", ""},
        };
        for (const auto& [form, file] : broken) {
            EXPECT_TRUE(CertificateOfFile(Text(file)).empty()) << form;
        }
    }
}

struct MalformedRow {
    const char* name;
    Bytes der;
};

TEST(SubjectPublicKeyInfoOfTest, RefusesWhatIsNotACertificate) {
    // The fields of a minimal certificate: serial INTEGER, four SEQUENCEs, and the key SEQUENCE.
    const Bytes serial = {0x02, 0x01, 0x01};
    // Four empty SEQUENCEs of two bytes each, a tag and a zero length.
    const Bytes four = {0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00};
    const Bytes key = {0x30, 0x02, 0x05, 0x00};
    // The length 0x0F is 15: 3 bytes of serial, 8 of the four SEQUENCEs and 4 of the key.
    const Bytes tbs = Join({{0x30, 0x0F}, serial, four, key});
    // The length 0x11 is 17: the 15 bytes of content and the two header bytes of the inner
    // SEQUENCE.
    const Bytes skeleton = Join({{0x30, 0x11}, tbs});
    const std::span<const std::uint8_t> found = SubjectPublicKeyInfoOf(skeleton);
    // The skeleton must be accepted first; otherwise the rows below could be refused for a reason
    // other than the one they name.
    ASSERT_EQ(Bytes(found.begin(), found.end()), key);

    // Lengths are kept right where they are not the point. "a field missing" has three SEQUENCEs
    // and so 3 + 6 + 4 = 13, 0x0D, inside 0x0F; the key is then taken for the fourth field and
    // nothing follows it. "length in five bytes" states the correct 0x11, so the number of length
    // bytes is what refuses it. "key longer than its parent" claims 127 bytes where two are left.
    const MalformedRow rows[] = {
        {"empty", {}},
        {"indefinite length", Join({{0x30, 0x80}, tbs, {0x00, 0x00}})},
        {"length in five bytes", Join({{0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x11}, tbs})},
        {"length past the end", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x30, 0x00}},
        {"multi-byte tag", Join({{0x3F, 0x11}, tbs})},
        {"outer not a sequence", Join({{0x31, 0x11}, tbs})},
        {"serial not an integer", Join({{0x30, 0x11, 0x30, 0x0F, 0x04, 0x01, 0x01}, four, key})},
        {"a field missing",
         Join({{0x30, 0x0F, 0x30, 0x0D}, serial, {0x30, 0x00, 0x30, 0x00, 0x30, 0x00}, key})},
        {"key not a sequence",
         Join({{0x30, 0x11, 0x30, 0x0F}, serial, four, {0x03, 0x02, 0x00, 0x00}})},
        {"key longer than its parent",
         Join({{0x30, 0x11, 0x30, 0x0F}, serial, four, {0x30, 0x7F, 0x05, 0x00}})},
    };
    for (const MalformedRow& row : rows) {
        EXPECT_TRUE(SubjectPublicKeyInfoOf(row.der).empty()) << row.name;
    }
}

}  // namespace
}  // namespace kestrin
