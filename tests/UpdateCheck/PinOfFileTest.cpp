// What /pin makes of a file's bytes, against certificates that openssl made at test time
// (tests/signing/make-key-samples).
#include "UpdateCheck/PinOfFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Files.h"

namespace kestrin {
namespace {

// Converts each char to an unsigned byte, so "\xEF" arrives as 0xEF even where char is signed.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> Sample(const std::string& name) {
    return Bytes(test::ReadAll(std::filesystem::path(KESTRIN_KEY_SAMPLES) / name));
}

// The body is four base64 characters and no real certificate: these cases test only where the
// block is found, not its decoding.
constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

TEST(PinOfFile, APemCertificateCountsOnlyWhereItBeginsTheFile) {
    const struct {
        const char* name;
        std::string file;
        std::size_t pemAt;  // where LeadingPem starts; npos: it finds none
    } cases[] = {
        {"at the start", kBegin, 0},
        {"after a BOM and blank lines", "\xEF\xBB\xBF\r\n \t\n" + std::string(kBegin), 8},
        {"after text", "Bag Attributes\n" + std::string(kBegin), std::string::npos},
        {"inside a program", "MZ\x90" + std::string(kBegin), std::string::npos},
        {"a second BOM is text", "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kBegin),
         std::string::npos},
        {"another block", "-----BEGIN PUBLIC KEY-----\n", std::string::npos},
        {"blanks only", " \r\n", std::string::npos},
        {"empty", "", std::string::npos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to outlive `pem`, which is a view into these bytes.
        const std::vector<std::uint8_t> file = Bytes(c.file);
        const std::span<const std::uint8_t> pem = LeadingPem(file);
        if (c.pemAt == std::string::npos) {
            EXPECT_TRUE(pem.empty());
        } else {
            ASSERT_FALSE(pem.empty());
            // Comparing addresses shows that the result points into the file and is no copy. In
            // the BOM case the 3 mark bytes and the 5 blanks \r \n space \t \n are skipped, so the
            // view starts at byte 8 and runs to the end of the file.
            EXPECT_EQ(pem.data(), file.data() + c.pemAt);
            EXPECT_EQ(pem.size(), file.size() - c.pemAt);
        }
    }
    // Both letters must stand at the very start: one byte is too short, and a leading blank is not
    // skipped here as it is by LeadingPem.
    EXPECT_TRUE(IsProgramFile(Bytes("MZ")));
    EXPECT_FALSE(IsProgramFile(Bytes("M")));
    EXPECT_FALSE(IsProgramFile(Bytes(" MZ")));
    EXPECT_FALSE(IsProgramFile(Sample("rsa-v3.der")));
}

TEST(PinOfFile, ReadsTheUsesThatTheCertificateNames) {
    const struct {
        const char* sample;
        bool authority, server, codeSigning;
    } cases[] = {
        {"rsa-v3", false, false, true},  {"ec-v3", false, false, true},
        {"ec-v1", false, false, false},  {"uses-server", false, true, false},
        {"uses-ca", true, false, false}, {"uses-both", false, true, true},
        {"uses-any", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        const std::vector<std::uint8_t> der = Sample(std::string(c.sample) + ".der");
        // An empty sample would let ec-v1, which expects no use at all, pass without anything
        // having been read.
        ASSERT_FALSE(der.empty());
        const CertificateUses uses = UsesOf(der);
        EXPECT_EQ(uses.Authority, c.authority);
        EXPECT_EQ(uses.ServerAuthentication, c.server);
        EXPECT_EQ(uses.CodeSigning, c.codeSigning);
        // Every cut of the certificate is read within its bounds and names no use it lost.
        for (std::size_t size = 0; size < der.size(); ++size) {
            // Runs over every proper prefix, from no bytes to one byte short of the whole. Even
            // the longest cut must report no use, so a partly read certificate never yields a
            // partial answer.
            const CertificateUses cut = UsesOf(std::span(der).first(size));
            EXPECT_FALSE(cut.Authority || cut.ServerAuthentication || cut.CodeSigning) << size;
        }
    }
}

TEST(PinOfFile, PrintsThePinWithTheSettingItIsFor) {
    const std::wstring pin(64, L'a');
    const std::wstring publisher = L"UpdatePublisherKey=" + pin;
    const std::wstring server = L"ServerTlsKey=" + pin;
    const struct {
        const char* name;
        CertificateUses uses;
        // One use gives one line. Both uses, no use, or an authority give both settings, and then
        // PinLines adds a third line with the reason; an authority gets both lines even when code
        // signing is set too.
        std::vector<std::wstring> lines;  // the setting lines; a reason follows when both
    } cases[] = {
        {"code signing", {.CodeSigning = true}, {publisher}},
        {"server authentication", {.ServerAuthentication = true}, {server}},
        {"both", {.ServerAuthentication = true, .CodeSigning = true}, {publisher, server}},
        {"neither", {}, {publisher, server}},
        {"an authority", {.Authority = true, .CodeSigning = true}, {publisher, server}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::wstring> lines = PinLines(c.uses, pin);
        if (c.lines.size() == 2) {
            ASSERT_EQ(lines.size(), 3u);
            // The reason is checked by a telling word only, then removed so that the remaining
            // lines can be compared exactly.
            EXPECT_NE(lines.back().find(c.uses.Authority ? L"certificate authority" : L"names"),
                      std::wstring::npos);
            lines.pop_back();
        }
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
}  // namespace kestrin
