// The run's record: its blocks, its bound, what stands at its name, and reading the last block.
#include "UpdateRun/RunRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "Platform/File/File.h"
#include "StrLib/StrLib.h"
#include "tests/helpers/Symlink.h"
#ifdef _WIN32
#include "tests/helpers/UnixSide.h"
#endif
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteAll;

// The three bytes of the UTF-8 byte order mark. As a plain array it joins only with a std::string,
// hence the explicit std::string where a literal follows it; the bare 3 in the sizes below is its
// length.
constexpr char kBom[] = "\xEF\xBB\xBF";

// Builds a block whose only varying input is the detail of one failed connect step. RunRecordBlock
// stamps it with the time, so two calls can differ even for the same detail.
std::string Block(const std::wstring& detail) {
    RunFacts facts;
    facts.Version = L"1.0.0.0";
    facts.ProgramFolder = L"C:\\Kestrin\\";
    facts.Steps.push_back(CheckLine{L"connect", false, detail});
    facts.Shown = L"Can not connect to Kestrin website.";
    return RunRecordBlock(facts);
}

TEST(RunLogRecord, ABlockIsOneLinePerFindingWithCrLfAndNoControlOrDirectionCharacter) {
    const struct {
        const char* name;
        std::wstring detail;
        std::string expected;  // the connect line as written
    } rows[] = {
        {"plain", L"in passive mode", "connect: FAILED - in passive mode\r\n"},
        {"a forged line", L"500 no\r\n==== Update.exe run forged",
         "connect: FAILED - 500 no?"
         "?==== Update.exe run forged\r\n"},
        {"terminal escapes and DEL", L"\x1b[2J\x7f\x9b", "connect: FAILED - ?[2J??\r\n"},
        {"next line, line and paragraph separators",
         L"a\x0085"
         L"b\x2028"
         L"c\x2029"
         L"d",
         "connect: FAILED - a?b?c?d\r\n"},
        {"direction marks, overrides and isolates",
         L"\x200E\x200F\x202A\x202B\x202C\x202D\x202E\x2066\x2067\x2068\x2069x",
         "connect: FAILED - ???????????x\r\n"},
        {"the Arabic letter mark and the zero-width characters",
         L"a\x061C"
         L"b\x200B"
         L"c\x200C"
         L"d\x200D"
         L"e\xFEFF"
         L"f",
         "connect: FAILED - a?b?c?d?e?f\r\n"},
        {"other text passes", L"K\u00e9strin \u20ac",
         "connect: FAILED - K\xC3\xA9strin \xE2\x82\xAC\r\n"},
        {"a long line is cut", std::wstring(5000, L'x'),
         "connect: FAILED - " + std::string(kRunRecordLineLimit - 18, 'x') + "...\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string block = Block(row.detail);
        EXPECT_NE(block.find("\r\n" + row.expected), std::string::npos) << block;
        // Every line break is a CR LF that ends a line: the first line, the version, the folder,
        // the firewall (not looked at), the step and what was shown.
        std::size_t lines = 0;
        for (std::size_t i = 0; i < block.size(); ++i) {
            if (block[i] == '\n') {
                ASSERT_GT(i, 0U);
                EXPECT_EQ(block[i - 1], '\r');
                ++lines;
            } else if (block[i] == '\r') {
                ASSERT_LT(i + 1, block.size());
                EXPECT_EQ(block[i + 1], '\n');
            }
        }
        EXPECT_EQ(lines, 6U) << block;
        EXPECT_EQ(block.rfind("==== Update.exe run ", 0), 0U);
    }
}

TEST(RunLogRecord, TheFirstLineHasTheLocalTimeWithItsOffset) {
    // The two calls may carry different seconds, but the position of the first CR LF stays the
    // same because the time is written with a fixed width.
    const std::string first = Block(L"x").substr(0, Block(L"x").find("\r\n"));
    EXPECT_TRUE(std::regex_match(
        first,
        std::regex(R"(==== Update\.exe run \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC[+-]\d\d:\d\d ====)")))
        << first;
}

// What stands at the record's name, and how full it is, decide how the block is kept.
TEST(RunLogRecord, AppendsRollsOverAtTheBoundAndNeverWritesAFolderOrThroughALink) {
    // What is put at the name before the append; the switch below builds each state.
    enum class At { Nothing, Record, RecordWithoutBom, FullRecord, Folder, Link };
    const struct {
        const char* name;
        At at;
        bool keptBefore;  // an Update.log.1 stands there already
        RecordWrite expected;
    } rows[] = {
        {"no record yet", At::Nothing, false, RecordWrite::Written},
        {"a record with room", At::Record, false, RecordWrite::Written},
        {"a record without its BOM", At::RecordWithoutBom, false, RecordWrite::Written},
        {"a full record", At::FullRecord, false, RecordWrite::RolledOver},
        {"a full record and an old one kept", At::FullRecord, true, RecordWrite::RolledOver},
        {"a folder at the name", At::Folder, false, RecordWrite::NotWritten},
        {"a link at the name", At::Link, false, RecordWrite::NotWritten},
    };
    // A small bound handed to AppendRunRecord, so that a few kilobytes are enough to fill the
    // record.
    constexpr std::size_t kLimit = 4096;
    // Built once and reused, because the comparisons below are byte for byte and a block built
    // again could carry another time.
    const std::string block = Block(L"new");
    const std::string oldBlock = Block(L"old");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ScratchFolder folder = test::NewScratchFolder(L"kestrin-record-");
        const fs::path file = folder.Path() / "Update.log";
        const fs::path kept = folder.Path() / "Update.log.1";
        const fs::path target = folder.Path() / "elsewhere.txt";
        std::string before;
        switch (row.at) {
            case At::Nothing:
                break;
            case At::Record:
                before = kBom + oldBlock;
                break;
            case At::RecordWithoutBom:
                before = oldBlock;
                break;
            case At::FullRecord:
                // The filler leaves the file 10 bytes short of the bound: BOM 3, old block,
                // filler, together 4086 of 4096. The new block is longer than 10 bytes, so it does
                // not fit and the record must roll over.
                before = kBom + oldBlock + std::string(kLimit - oldBlock.size() - 3 - 10, 'f');
                break;
            case At::Folder:
                fs::create_directory(file);
                break;
            case At::Link:
                WriteAll(target, "not the record's");
                test::MakeSymlink(target, file);
                break;
        }
        // Empty for the rows with nothing, a folder or a link at the name. Writing there in the
        // link row would go through the link and change the target itself.
        if (!before.empty()) {
            WriteAll(file, before);
        }
        if (row.keptBefore) {
            WriteAll(kept, "the run before the last rollover");
        }

        const RecordWrite result = AppendRunRecord(file, block, kLimit);

        if (row.at == At::Link) {
            // Whatever the platform makes of the link, what it points at never changes.
            EXPECT_EQ(ReadAll(target), "not the record's");
            // The platform may not have made a real link, so the refusal is demanded only when
            // EntryAt sees one.
            if (EntryAt(file) == EntryKind::Link) {
                EXPECT_EQ(result, RecordWrite::NotWritten);
            }
            // The link is taken away and the row ends here; the checks below are for the other
            // kinds of entry.
            test::RemoveSymlink(file);
            continue;
        }
        EXPECT_EQ(result, row.expected);
        switch (row.expected) {
            case RecordWrite::Written:
                // One BOM stands in front whatever was there: an existing one is stripped before
                // comparing, a missing one is added, and the old bytes follow unchanged before the
                // new block.
                EXPECT_EQ(ReadAll(file),
                          kBom + (before.rfind(kBom, 0) == 0 ? before.substr(3) : before) + block);
                EXPECT_FALSE(fs::exists(kept));
                break;
            case RecordWrite::RolledOver:
                EXPECT_EQ(ReadAll(file), kBom + block);
                // The full record moves over byte for byte, its BOM included, and replaces an
                // older Update.log.1 where the row put one.
                EXPECT_EQ(ReadAll(kept), before);
                break;
            case RecordWrite::NotWritten:
                EXPECT_TRUE(fs::is_directory(file));
                EXPECT_TRUE(fs::is_empty(file));
                EXPECT_FALSE(fs::exists(kept));
                break;
        }
        // The bound covers the new block too. A folder has no file size to ask for, so it counts
        // as 0.
        EXPECT_LE(fs::is_regular_file(file) ? fs::file_size(file) : 0, kLimit);
    }
}

TEST(RunLogRecord, TheRecordsFoldersAreMadeButNeverThroughALink) {
    const ScratchFolder folder = test::NewScratchFolder(L"kestrin-local-");
    EXPECT_FALSE(MakeRunRecordFolder(folder.Path() / "missing"));
    EXPECT_FALSE(MakeRunRecordFolder(fs::path()));
    ASSERT_TRUE(MakeRunRecordFolder(folder.Path()));
    EXPECT_TRUE(fs::is_directory(folder.Path() / "Kestrin" / "Update"));
    EXPECT_EQ(RunRecordFile(folder.Path()), folder.Path() / "Kestrin" / "Update" / "Update.log");
    // Made again: the folders stand, and that is enough.
    EXPECT_TRUE(MakeRunRecordFolder(folder.Path()));

    const ScratchFolder linked = test::NewScratchFolder(L"kestrin-local-");
    const ScratchFolder elsewhere = test::NewScratchFolder(L"kestrin-elsewhere-");
    test::MakeSymlink(elsewhere.Path(), linked.Path() / "Kestrin");
    if (EntryAt(linked.Path() / "Kestrin") == EntryKind::Link) {
        EXPECT_FALSE(MakeRunRecordFolder(linked.Path()));
        EXPECT_FALSE(fs::exists(elsewhere.Path() / "Update"));
    }
    test::RemoveSymlink(linked.Path() / "Kestrin");
}

#ifdef _WIN32
constexpr bool kUnderWine = true;

// Under Wine: renames `from` to `to` and plants a link to `target` at `from`, from the Unix side,
// which Windows's sharing rules do not stop (on Windows nothing can do that to a held folder).
bool SwapFromTheUnixSide(const fs::path& from, const fs::path& to, const fs::path& target) {
    const test::UnixRun run =
        test::RunOnUnixSide("mv -- \"$1\" \"$2\" && ln -s -- \"$3\" \"$1\"",
                            {test::UnixPathOf(from.wstring()), test::UnixPathOf(to.wstring()),
                             test::UnixPathOf(target.wstring())});
    return run.finished && run.status == 0;
}
#else
constexpr bool kUnderWine = false;

bool SwapFromTheUnixSide(const fs::path&, const fs::path&, const fs::path&) {
    return false;
}
#endif

// The record's folder, or the folder above it, is swapped for a link to a folder elsewhere between
// the check and the write (an elevated run uses the same account's folder, which the user's own
// programs can change meanwhile): nothing is read, renamed, removed or written there.
TEST(RunLogRecord, AFolderSwappedForALinkAfterTheCheckLeadsNothingElsewhere) {
    const struct {
        const char* name;
        fs::path swapped;  // below the local data folder
        bool full;         // the record is full: it is renamed and the kept one removed
    } rows[] = {
        {"the record's folder, a record with room", fs::path("Kestrin") / "Update", false},
        {"the record's folder, a full record", fs::path("Kestrin") / "Update", true},
        {"the folder above it", "Kestrin", true},
    };
    constexpr std::size_t kLimit = 4096;
    const std::string block = Block(L"new");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ScratchFolder local = test::NewScratchFolder(L"kestrin-local-");
        const ScratchFolder elsewhere = test::NewScratchFolder(L"kestrin-elsewhere-");
        // Elsewhere looks like the record's folders, each file with text of its own.
        const fs::path theirs =
            row.swapped == "Kestrin" ? elsewhere.Path() / "Update" : elsewhere.Path();
        fs::create_directories(theirs);
        WriteAll(theirs / "Update.log", "theirs");
        WriteAll(theirs / "Update.log.1", "theirs, kept");
        const fs::path ours = local.Path() / "Kestrin" / "Update";
        const std::string before =
            kBom + (row.full ? std::string(kLimit - 100, 'x') + "\r\n" : Block(L"old"));

        std::optional<HeldFolder> folder = MakeRunRecordFolder(local.Path());
        ASSERT_TRUE(folder);
        WriteAll(ours / "Update.log", before);
        WriteAll(ours / "Update.log.1", "kept");
        bool swapped = false;
        bool swappedBehindWindows = false;
        const fs::path moved = local.Path() / "moved";
        const RecordWrite result = AppendRunRecord(*folder, block, kLimit, [&] {
            std::error_code error;
            fs::rename(local.Path() / row.swapped, moved, error);
            if (!error) {
                swapped = true;
                test::MakeSymlink(elsewhere.Path(), local.Path() / row.swapped);
            } else {
                swappedBehindWindows =
                    SwapFromTheUnixSide(local.Path() / row.swapped, moved, elsewhere.Path());
            }
        });
        folder.reset();

        EXPECT_EQ(ReadAll(theirs / "Update.log"), "theirs");
        EXPECT_EQ(ReadAll(theirs / "Update.log.1"), "theirs, kept");
        EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 2);
        if (!kUnderWine) {
            // Every step went through the folder held, wherever it now is.
            ASSERT_TRUE(swapped);
            const fs::path now = row.swapped == "Kestrin" ? moved / "Update" : moved;
            EXPECT_EQ(result, row.full ? RecordWrite::RolledOver : RecordWrite::Written);
            EXPECT_EQ(ReadAll(now / "Update.log"), row.full ? kBom + block : before + block);
            EXPECT_EQ(ReadAll(now / "Update.log.1"), row.full ? before : "kept");
        } else {
            // Held without sharing deletion, the folder cannot be renamed, nor the one above it
            // while it is held. Swapped all the same from the Unix side, its path no longer leads
            // to the held folder, and nothing is done.
            EXPECT_FALSE(swapped);
            ASSERT_TRUE(swappedBehindWindows);
            EXPECT_EQ(result, RecordWrite::NotWritten);
            const fs::path now = row.swapped == "Kestrin" ? moved / "Update" : moved;
            EXPECT_EQ(ReadAll(now / "Update.log"), before);
            EXPECT_EQ(ReadAll(now / "Update.log.1"), "kept");
        }
        if (swapped || swappedBehindWindows) {
            test::RemoveSymlink(local.Path() / row.swapped);
        }
    }
}

// A hard link at the record's name is another file's second name: its text is never read into
// the record, and that file is left as it was.
TEST(RunLogRecord, AHardLinkAtTheRecordsNameIsNeverCopiedIntoTheRecord) {
    const ScratchFolder local = test::NewScratchFolder(L"kestrin-local-");
    const ScratchFolder elsewhere = test::NewScratchFolder(L"kestrin-elsewhere-");
    const fs::path secret = elsewhere.Path() / "secret.txt";
    WriteAll(secret, "secret");
    const std::optional<HeldFolder> folder = MakeRunRecordFolder(local.Path());
    ASSERT_TRUE(folder);
    const fs::path file = RunRecordFile(local.Path());
    fs::create_hard_link(secret, file);
    const std::string block = Block(L"new");

    EXPECT_EQ(AppendRunRecord(*folder, block), RecordWrite::RolledOver);
    EXPECT_EQ(ReadAll(file), kBom + block);
    EXPECT_EQ(ReadAll(secret), "secret");
    const std::optional<std::wstring> last = ReadLastRun(file);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->find(L"secret"), std::wstring::npos);
}

TEST(RunLogRecord, TheLastBlockIsReadBackLineByLine) {
    const std::string first = Block(L"first");
    const std::string second = Block(L"second");
    // A record without a block gives no value rather than an empty text. A last line that was cut
    // short gets its CR LF, a lone LF becomes CR LF, and an escape becomes a question mark, as in
    // writing.
    const struct {
        const char* name;
        std::string record;
        std::optional<std::string> expected;
    } rows[] = {
        {"empty", "", std::nullopt},
        {"only a BOM", kBom, std::nullopt},
        {"no block", std::string(kBom) + "some text\r\n", std::nullopt},
        {"one block", kBom + first, first},
        {"two blocks: the last", kBom + first + second, second},
        {"without a BOM, cut short", first + "connect: ok", first + "connect: ok\r\n"},
        {"edited: a lone LF and an escape", kBom + first + "x\x1b[2Jy\nz\r\n",
         first + "x?[2Jy\r\nz\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<std::wstring> block = LastRunBlock(row.record);
        // Stops the row when only one side has a value, so that the expected text is never
        // dereferenced while empty.
        ASSERT_EQ(block.has_value(), row.expected.has_value());
        if (block) {
            EXPECT_EQ(WideToUtf8(*block), *row.expected);
        }
    }
}

TEST(RunLogRecord, ReadingNeverFollowsALinkOrReadsAFolder) {
    const ScratchFolder folder = test::NewScratchFolder(L"kestrin-record-");
    const fs::path file = folder.Path() / "Update.log";
    EXPECT_FALSE(ReadLastRun(file).has_value());
    fs::create_directory(file);
    EXPECT_FALSE(ReadLastRun(file).has_value());
    fs::remove(file);
    const fs::path target = folder.Path() / "other.log";
    // The target holds a complete block that would read well, so an empty result can only come
    // from refusing the link.
    WriteAll(target, kBom + Block(L"planted"));
    test::MakeSymlink(target, file);
    if (EntryAt(file) == EntryKind::Link) {
        EXPECT_FALSE(ReadLastRun(file).has_value());
    }
    test::RemoveSymlink(file);
    // The same path with a regular file reads back, which shows that the refusals above came from
    // what stood at the name.
    WriteAll(file, kBom + Block(L"own"));
    ASSERT_TRUE(ReadLastRun(file).has_value());
    EXPECT_NE(ReadLastRun(file)->find(L"connect: FAILED - own"), std::wstring::npos);
}

}  // namespace
}  // namespace kestrin
