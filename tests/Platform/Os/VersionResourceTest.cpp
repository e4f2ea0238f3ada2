// The version resource's reader on real programs that MinGW-w64 built with version resources
// (tests/signing/make-versioned-programs, the fixture version_samples), on damaged copies of them,
// and the version's text form.
#include "Platform/Os/VersionResource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/support/Files.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

// An empty read is recorded as a failure but still returned, so a caller that indexes into the
// bytes has to stop on empty first, as the damage tests do with ASSERT_FALSE.
std::vector<std::uint8_t> Sample(const char* name) {
    const std::string bytes = test::ReadAll(fs::path(KESTRIN_VERSION_SAMPLES) / name);
    EXPECT_FALSE(bytes.empty()) << "no sample " << name;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Reads from memory, so a damaged copy can be tested without writing it to disk.
VersionResourceInfo Read(const std::vector<std::uint8_t>& bytes) {
    return ReadVersionResource(MemoryBytes(bytes));
}

// Where the version resource (its VS_VERSION_INFO node) begins in `bytes`.
std::size_t VersionInfoAt(const std::vector<std::uint8_t>& bytes) {
    // The key is stored as UTF-16 little-endian, so each character becomes its byte and a 0. The
    // array's closing zero is skipped, which leaves a pattern of 15 characters, 30 bytes.
    const char16_t key[] = u"VS_VERSION_INFO";
    std::vector<std::uint8_t> pattern;
    for (const char16_t c : key) {
        if (c != 0) {
            pattern.push_back(static_cast<std::uint8_t>(c));
            pattern.push_back(0);
        }
    }
    // Three 16-bit words (length, value length, type) come before the key in a node. Starting at 6
    // therefore keeps `at - 6` from going below zero. The bound is written as a sum because
    // `bytes.size() - pattern.size()` would wrap for input shorter than the pattern.
    for (std::size_t at = 6; at + pattern.size() <= bytes.size(); ++at) {
        if (std::memcmp(&bytes[at], pattern.data(), pattern.size()) == 0) {
            return at - 6;
        }
    }
    ADD_FAILURE() << "no VS_VERSION_INFO";
    return 0;
}

TEST(VersionResource, ReadsTheFileVersionAndOriginalFilenameOfRealPrograms) {
    const struct {
        const char* file;
        VersionResourceState state;
        const wchar_t* version;
        const wchar_t* original;  // nullptr: none named
    } rows[] = {
        {"version-1.5.exe", VersionResourceState::Found, L"1.5.0.0", L"UpdateContractor.exe"},
        {"version-2.0.exe", VersionResourceState::Found, L"2.0.0.0", L"UpdateContractor.exe"},
        {"version-2.1.exe", VersionResourceState::Found, L"2.1.0.0", L"UpdateContractor.exe"},
        {"version-9.0.exe", VersionResourceState::Found, L"9.0.0.0", L"UpdateContractor.exe"},
        {"version-case.exe", VersionResourceState::Found, L"2.0.0.0", L"updatecontractor.EXE"},
        {"version-other-name.exe", VersionResourceState::Found, L"3.0.0.0", L"Uninstall.exe"},
        {"version-no-name.exe", VersionResourceState::Found, L"2.2.0.0", nullptr},
        {"version-none.exe", VersionResourceState::None, L"0.0.0.0", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const VersionResourceInfo info = Read(Sample(row.file));
        EXPECT_EQ(info.State, row.state);
        EXPECT_EQ(WideToUtf8(FormatVersion(info.Version)), WideToUtf8(row.version));
        // Fatal, because the dereference below needs a value whenever the row names one.
        ASSERT_EQ(info.OriginalFilename.has_value(), row.original != nullptr);
        if (row.original != nullptr) {
            EXPECT_EQ(WideToUtf8(*info.OriginalFilename), WideToUtf8(row.original));
        }
    }
}

// A damaged file never reads as a version, and the reader never reads outside it.
TEST(VersionResource, DamagedProgramsReadAsDamaged) {
    const std::vector<std::uint8_t> good = Sample("version-2.0.exe");
    ASSERT_FALSE(good.empty());
    const std::size_t info = VersionInfoAt(good);
    // Copies `good` for each row, so damages never add up and each row shows the effect of its own
    // change alone.
    const auto with = [&good](auto change) {
        std::vector<std::uint8_t> bytes = good;
        change(bytes);
        return bytes;
    };
    // The PE header's offset is the little-endian number at 0x3C: FF FF FF 7F makes it 0x7FFFFFFF,
    // far past the end. A node's first word is its length: 4 is less than its 6 header bytes, and
    // 10 leaves room for just two characters of the key. The cut at info + 20 keeps the header and
    // seven characters.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } rows[] = {
        {"empty", {}},
        {"only MZ", {'M', 'Z'}},
        {"not a program", std::vector<std::uint8_t>(4096, 'x')},
        {"PE header outside the file",
         with([](auto& b) { b[0x3C] = 0xFF, b[0x3D] = 0xFF, b[0x3E] = 0xFF, b[0x3F] = 0x7F; })},
        {"no PE signature", with([](auto& b) { b[b[0x3C] | (b[0x3D] << 8)] = 'X'; })},
        // The resource lies past the end: a resource larger than what is left of the file.
        {"cut inside the version resource", with([info](auto& b) { b.resize(info + 20); })},
        {"cut before the resources", with([info](auto& b) { b.resize(info - 64); })},
        {"fixed information without its signature", with([info](auto& b) {
             // Finds the fixed information by its signature 0xFEEF04BD, stored low byte first,
             // searching from the node on so that equal bytes earlier in the program are left
             // alone. One changed byte is enough, and the return leaves later matches as they are.
             for (std::size_t at = info; at + 4 <= b.size(); ++at) {
                 if (b[at] == 0xBD && b[at + 1] == 0x04 && b[at + 2] == 0xEF && b[at + 3] == 0xFE) {
                     b[at] = 0;
                     return;
                 }
             }
         })},
        {"node longer than the resource",
         with([info](auto& b) { b[info] = 0xFF, b[info + 1] = 0xFF; })},
        {"node shorter than its header", with([info](auto& b) { b[info] = 4, b[info + 1] = 0; })},
        {"key without its end", with([info](auto& b) { b[info] = 10, b[info + 1] = 0; })},
        // The fixed part is whole, the string table after it is not.
        {"strings longer than the resource", with([info](auto& b) {
             // The header's 6 bytes and the key's 32 with its zero make 38, padded to 40 for
             // 4-byte alignment. The fixed part is 13 fields of 4 bytes, so the next node begins
             // at info + 92.
             const std::size_t strings = info + 40 + 52;  // header, key, padding, fixed part
             // Little-endian 0x0FF0: the node claims 4080 bytes.
             b[strings] = 0xF0, b[strings + 1] = 0x0F;
         })},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const VersionResourceInfo read = Read(row.bytes);
        EXPECT_EQ(read.State, VersionResourceState::Damaged);
        // Nothing of a damaged resource is taken, not even what came before the damage.
        EXPECT_EQ(read.Version, FileVersion{});
        EXPECT_FALSE(read.OriginalFilename.has_value());
    }
}

// Every cut of a real program: a version only from the whole resource, never a crash.
TEST(VersionResource, EveryLengthOfAProgramIsReadSafely) {
    const std::vector<std::uint8_t> good = Sample("version-2.1.exe");
    ASSERT_FALSE(good.empty());
    const std::size_t info = VersionInfoAt(good);
    // Tries each length up to 1024, where the program's headers lie, then steps by 97 to keep the
    // test short. The step is odd, so the later cuts fall on varying alignments. The full length
    // is left to the check after the loop.
    for (std::size_t length = 0; length < good.size(); length += length < 1024 ? 1 : 97) {
        const std::vector<std::uint8_t> cut(good.begin(),
                                            good.begin() + static_cast<std::ptrdiff_t>(length));
        const VersionResourceInfo read = Read(cut);
        // The 40 bytes before the fixed part and its first 12 end after the upper half of the file
        // version. A shorter cut can't hold the whole version, so None and Damaged are both
        // accepted but Found is not.
        if (length < info + 52) {
            EXPECT_NE(read.State, VersionResourceState::Found) << length;
        }
    }
    // Shows that the cuts fail because of their length and not because the sample is unreadable.
    EXPECT_EQ(Read(good).State, VersionResourceState::Found);
}

TEST(VersionText, ParsesOneToFourPartsAndComparesPartByPart) {
    // Missing parts count as 0 and leading zeros are dropped. A part has 16 bits, so 65535 passes
    // and 65536 does not. The 20-digit number exceeds even 64 bits, so a parser that checks the
    // range only after adding up the digits could wrap and accept it.
    const struct {
        const wchar_t* text;
        const wchar_t* parsed;  // nullptr: not a version
    } rows[] = {
        {L"2", L"2.0.0.0"},     {L"2.0", L"2.0.0.0"},
        {L"1.5.3", L"1.5.3.0"}, {L"65535.0.0.65535", L"65535.0.0.65535"},
        {L"007.1", L"7.1.0.0"}, {L"", nullptr},
        {L"2.", nullptr},       {L".2", nullptr},
        {L"1..2", nullptr},     {L"1.2.3.4.5", nullptr},
        {L"65536", nullptr},    {L"1.2 ", nullptr},
        {L" 1.2", nullptr},     {L"+1", nullptr},
        {L"-1", nullptr},       {L"1,2", nullptr},
        {L"v2", nullptr},       {L"99999999999999999999", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(WideToUtf8(row.text));
        const std::optional<FileVersion> version = ParseVersion(row.text);
        ASSERT_EQ(version.has_value(), row.parsed != nullptr);
        if (version) {
            EXPECT_EQ(WideToUtf8(FormatVersion(*version)), WideToUtf8(row.parsed));
        }
    }
    // Pairs that a text comparison or a wrong weighting of parts would get wrong: "2.10" sorts
    // before "2.9" as text, and 1.65535 stays below 2 however large its second part is.
    const struct {
        const wchar_t* lower;
        const wchar_t* higher;
    } order[] = {{L"1.5", L"2.0"},   {L"2.0", L"2.0.0.1"}, {L"2.9", L"2.10"},
                 {L"1.65535", L"2"}, {L"0", L"0.0.0.1"},   {L"9.0.0.0", L"10"}};
    for (const auto& [lower, higher] : order) {
        SCOPED_TRACE(WideToUtf8(std::wstring(lower) + L" < " + higher));
        EXPECT_LT(*ParseVersion(lower), *ParseVersion(higher));
        EXPECT_GT(*ParseVersion(higher), *ParseVersion(lower));
    }
    EXPECT_EQ(*ParseVersion(L"2"), *ParseVersion(L"2.0.0.0"));
}

}  // namespace
}  // namespace kestrin
