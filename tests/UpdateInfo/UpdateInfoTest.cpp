#include "UpdateInfo/ServerSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Os/KeyPin.h"
#include "StrLib/StrLib.h"
#include "UpdateInfo/FtpSource.h"
#include "tests/support/FtpTestSupport.h"
#include "tests/support/Scratch.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/TestServers.h"
#include "tests/support/TestSigning.h"

namespace kestrin {
namespace {

namespace servers = test::servers::ftp;  // the address table, tests/servers/addresses

using test::CommandLog;
using test::NewScratchFolder;
using test::ServerUpdates;

// What the marker holds after active mode is saved: 20 characters, then CR and LF. Reading the
// marker looks only at whether the file is there, so this text matters just to the checks of what
// was written.
const std::string kMarkerContent = "TIdFTP.Passive=False\r\n";

// Complete settings: SettingsProblems finds nothing in them until a test changes a value, given a
// well-formed address.
Settings ServerSettings(const std::string& address) {
    Settings settings;
    settings.ServerAddress = Utf8ToWide(address);
    settings.ServerUser = test::kUser;
    settings.ServerPassword = test::kPassword;
    settings.ServerSite = test::kSite;
    settings.UpdatePublisher = test::kTestPublisherWide;
    return settings;
}

// The run's FTP source over `client`, remembering the mode in `marker` as Update.exe's run does:
// its first attempt in the mode the marker remembers when the source is made.
struct RememberingSource {
    RememberingSource(FtpClient& client, const std::filesystem::path& marker)
        : Source(client, RememberedPassive(marker), marker) {}

    // Logs in at `address` (the login of the walk at one address).
    SourceLogin Connect(const std::string& address) {
        Entry.Text = Utf8ToWide(address);
        Entry.Address = ParseIp(Entry.Text);
        return Source.Connect(Entry, *Entry.Address, Details);
    }
    [[nodiscard]] const FtpDetails& Ftp() const { return *FtpDetailsOf(Details); }

    FtpSource Source;
    ServerEntry Entry;
    SourceDetails Details;
};

// An absent file gives nullopt and not an empty string, because the two mean opposite modes: no
// marker stands for passive, an empty one for active.
std::optional<std::string> MarkerContent(const std::filesystem::path& marker) {
    if (!std::filesystem::exists(marker)) {
        return std::nullopt;
    }
    const auto bytes = test::ReadAll(marker);
    return std::string(bytes.begin(), bytes.end());
}

TEST(LoadSettings, ReadsTheSettingsSection) {
    // The expected values stand in the order address, user, password, site, publisher, publisher
    // key. In the second row the password shows that only the first equals sign splits a line, and
    // that a semicolon starts a comment only at the start of a line. The garbage row gives its
    // length, 31, because a plain literal would end at its leading zero byte; its section header
    // lacks the closing bracket, so the ServerUser line after it belongs to no section.
    const struct {
        const char* name;
        std::string content;
        Settings expected;
    } cases[] = {
        {"plain LF",
         "[Settings]\nServerAddress=10.0.0.1\nServerUser=u\nServerPassword=p\nServerSite=s\n"
         "UpdatePublisher=Pub Ltd\nUpdatePublisherKey=00ff\n",
         {L"10.0.0.1", L"u", L"p", L"s", L"Pub Ltd", L"00ff"}},
        {"BOM, CRLF, blanks around names and values, no final line break",
         "\xEF\xBB\xBF[Settings]\r\n  ServerAddress =  10.0.0.2 \r\nServerUser\t=\tu2\r\n"
         "ServerPassword= a=b ;c \r\nServerSite=s2",
         {L"10.0.0.2", L"u2", L"a=b ;c", L"s2", L"", L""}},
        {"other sections ignored, first occurrence counts, names without regard to case",
         "ServerUser=outside\n[Other]\nServerUser=other\n[ settings ]\nserveruser=first\n"
         "ServerUser=second\n; ServerSite=comment\n[Other]\nServerSite=other\n",
         {L"", L"first", L"", L"", L"", L""}},
        {"UTF-8 text",
         "[Settings]\nUpdatePublisher=K\xC3\xA9strin \xE2\x82\xAC\nServerPassword=p\xC3\xA4ss\n",
         {L"", L"", L"p\u00e4ss", L"", L"K\u00e9strin \u20ac", L""}},
        {"garbage", std::string("\0\xff[[=]\n=\n[Settings\nServerUser=x\n", 31), {}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each row, so no row can read the Update.ini of another.
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        test::WriteAll(dir.Path() / "Update.ini", c.content);
        const Settings s = LoadSettings(dir.Path() / "Update.ini");
        EXPECT_EQ(s.ServerAddress, c.expected.ServerAddress);
        EXPECT_EQ(s.ServerUser, c.expected.ServerUser);
        EXPECT_EQ(s.ServerPassword, c.expected.ServerPassword);
        EXPECT_EQ(s.ServerSite, c.expected.ServerSite);
        EXPECT_EQ(s.UpdatePublisher, c.expected.UpdatePublisher);
        EXPECT_EQ(s.UpdatePublisherKey, c.expected.UpdatePublisherKey);
    }
}

TEST(LoadSettings, ReadsTheSecureConnectionSettings) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    // The names differ in case and ServerTls appears twice, so this also shows that the first
    // occurrence counts however it is spelt.
    test::WriteAll(dir.Path() / "Update.ini",
                   "[Settings]\nServerTlsKey = 00ff \nservertls=Required\nServerTls=off\n");
    const Settings s = LoadSettings(dir.Path() / "Update.ini");
    // The reader keeps the value's own spelling; case is ignored only later, in ServerSecurity.
    EXPECT_EQ(s.ServerTls, L"Required");
    EXPECT_EQ(s.ServerTlsKey, L"00ff");
}

TEST(ServerSecurity, KnowsOffAndRequiredAndNothingElse) {
    // A near miss such as "on" is Malformed and not Plain, so a typing error cannot quietly turn
    // the secure connection off. The last row puts U+0131, a dotless i, before a valid word.
    const struct {
        const wchar_t* setting;
        FtpSecurity expected;
    } rows[] = {
        {L"", FtpSecurity::Plain},
        {L"off", FtpSecurity::Plain},
        {L"OFF", FtpSecurity::Plain},
        {L"required", FtpSecurity::TlsRequired},
        {L"Required", FtpSecurity::TlsRequired},
        {L"on", FtpSecurity::Malformed},
        {L"require", FtpSecurity::Malformed},
        {L"required!", FtpSecurity::Malformed},
        {L"\u0131required", FtpSecurity::Malformed},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ServerSecurity(row.setting), row.expected) << WideToUtf8(row.setting);
    }
    // The view is four characters long, "off" and a zero character. A comparison that stopped at
    // the zero would accept it.
    EXPECT_EQ(ServerSecurity(std::wstring_view(L"off\0", 4)), FtpSecurity::Malformed);
}

TEST(RunLog, OnlyOnKeepsARecordAndAnyOtherValueIsAProblem) {
    // `on` is what RunLogOn has to return, `problem` whether the settings check has to complain.
    // Unlike ServerTls, RunLog does not accept "off": only an empty value or "on" passes. In the
    // fifth row the first occurrence counts, so the later "off" is not even a problem. The last
    // row begins its value with U+0131 in UTF-8.
    const struct {
        const char* line;
        bool on;
        bool problem;
    } rows[] = {
        {"", false, false},
        {"RunLog=\n", false, false},
        {"RunLog=on\n", true, false},
        {"runlog = ON \n", true, false},
        {"RunLog=On\nRunLog=off\n", true, false},
        {"RunLog=off\n", false, true},
        {"RunLog=yes\n", false, true},
        {"RunLog=1\n", false, true},
        {"RunLog=\xC4\xB1on\n", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        test::WriteAll(dir.Path() / "Update.ini", std::string("[Settings]\n") + row.line);
        Settings s = LoadSettings(dir.Path() / "Update.ini");
        EXPECT_EQ(RunLogOn(s), row.on);
        // A setting of its own, never reported as a misspelt one.
        EXPECT_TRUE(s.UnknownKeys.empty());
        // The file held RunLog alone. The required values are added after loading, so that a bad
        // RunLog is the only thing left to report.
        s.ServerAddress = L"10.0.0.1";
        s.ServerUser = L"u";
        s.ServerPassword = L"p";
        s.ServerSite = L"s";
        s.UpdatePublisher = L"P";
        const std::vector<std::wstring> problems = SettingsProblems(s);
        EXPECT_EQ(problems.size(), row.problem ? 1U : 0U);
        // EXPECT_EQ above does not stop the test, so the index needs its own guard.
        if (row.problem && !problems.empty()) {
            EXPECT_NE(problems[0].find(L"RunLog"), std::wstring::npos);
        }
    }
}

TEST(LoadSettings, GivesEmptyTextForAMissingFileAndReadsOnlyTheStartOfAHugeOne) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const Settings missing = LoadSettings(dir.Path() / "Update.ini");
    EXPECT_TRUE(missing.ServerAddress.empty() && missing.ServerUser.empty() &&
                missing.ServerPassword.empty() && missing.ServerSite.empty() &&
                missing.UpdatePublisher.empty());
    // A folder where the file should be reads as a missing file.
    std::filesystem::create_directory(dir.Path() / "Folder.ini");
    EXPECT_TRUE(LoadSettings(dir.Path() / "Folder.ini").ServerUser.empty());

    // 8 MiB: the keys near the start count, one in a line cut at the bound and those behind it
    // do not.
    std::string huge = "[Settings]\nServerUser=early\n";
    // 28 bytes stand before this line and 11 more are its name and equals sign, so its 65536-byte
    // value runs past the 64 KiB that are read. The line has to be dropped whole: a shortened site
    // name would look like a valid setting.
    huge += "ServerSite=" + std::string(64 * 1024, 's') + "\n";
    huge += std::string(8 * 1024 * 1024, '\n') + "ServerAddress=late\n";
    test::WriteAll(dir.Path() / "Update.ini", huge);
    const Settings s = LoadSettings(dir.Path() / "Update.ini");
    EXPECT_EQ(s.ServerUser, L"early");
    EXPECT_EQ(s.ServerSite, L"");
    EXPECT_EQ(s.ServerAddress, L"");
}

// `text` in UTF-16 little-endian, as Windows PowerShell 5.1 writes it (after its byte order mark).
std::string Utf16Le(std::u16string_view text) {
    std::string bytes;
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// `text` in UTF-16 big-endian, after its byte order mark if any.
std::string Utf16Be(std::u16string_view text) {
    std::string bytes;
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit >> 8);
        bytes += static_cast<char>(unit & 0xFF);
    }
    return bytes;
}

// The settings that LoadSettings reads from an Update.ini of `content`.
Settings LoadFrom(const std::string& content) {
    // Each call has its own folder, so several contents can be loaded in one test without meeting
    // each other's file.
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    test::WriteAll(dir.Path() / "Update.ini", content);
    return LoadSettings(dir.Path() / "Update.ini");
}

// U+FEFF, the byte order mark, as it comes out in UTF-16 little-endian and, on the next line, in
// UTF-8.
const std::string kUtf16LeBom = "\xFF\xFE";
const std::string kUtf8Bom = "\xEF\xBB\xBF";

// The same settings as the editors and tools of Windows write them. The ANSI rows are Windows-1252:
// the fixed code page of the native build and the code page of the tests' Wine prefix.
TEST(LoadSettings, ReadsEachEncodingThatWindowsToolsWrite) {
    const std::wstring user = L"K\u00e9strin \u20ac";
    const std::wstring publisher = L"Pub \u00c4 Ltd";
    const std::string utf8 =
        "[Settings]\r\nServerUser=K\xC3\xA9strin \xE2\x82\xAC\r\nUpdatePublisher=Pub \xC3\x84 "
        "Ltd\r\n";
    const std::u16string utf16 =
        u"[Settings]\r\nServerUser=K\u00e9strin \u20ac\r\n"
        u"UpdatePublisher=Pub \u00c4 Ltd\r\n";
    const std::string ansi =
        "[Settings]\r\nServerUser=K\xE9strin \x80\r\nUpdatePublisher=Pub \xC4 Ltd\r\n";
    // A mark at the start settles the encoding: with the UTF-8 mark, a stray E9 becomes U+FFFD and
    // the rest is still read as UTF-8. Without a mark, one such byte turns the whole file into
    // ANSI, so the pair C3 A9 comes out as two characters. The bytes 00 DC are U+DC00, half of a
    // surrogate pair, and become U+FFFD too; their string gives its length because it starts with
    // a zero byte.
    const struct {
        const char* name;
        std::string content;
        SettingsEncoding encoding;
        std::wstring user, publisher;
    } cases[] = {
        {"UTF-8", utf8, SettingsEncoding::Utf8, user, publisher},
        {"UTF-8 with BOM", kUtf8Bom + utf8, SettingsEncoding::Utf8Bom, user, publisher},
        {"UTF-16LE with BOM", kUtf16LeBom + Utf16Le(utf16), SettingsEncoding::Utf16LeBom, user,
         publisher},
        {"ANSI", ansi, SettingsEncoding::Ansi, user, publisher},
        {"ASCII", "[Settings]\nServerUser=u\n", SettingsEncoding::Utf8, L"u", L""},
        {"UTF-16LE, a character outside the BMP and a lone surrogate",
         kUtf16LeBom + Utf16Le(u"[Settings]\nServerUser=\U0001F600\nUpdatePublisher=a") +
             std::string("\x00\xDC", 2) + Utf16Le(u"b\n"),
         SettingsEncoding::Utf16LeBom, L"\U0001F600", L"a\uFFFDb"},
        {"UTF-16LE, a stray last byte", kUtf16LeBom + Utf16Le(u"[Settings]\nServerUser=u") + "x",
         SettingsEncoding::Utf16LeBom, L"u", L""},
        {"UTF-8 with BOM, a broken byte stays UTF-8",
         kUtf8Bom + "[Settings]\nServerUser=K\xE9\nUpdatePublisher=\xC3\x84\n",
         SettingsEncoding::Utf8Bom, L"K\uFFFD", L"\u00c4"},
        {"UTF-8 and one byte that is not: all ANSI",
         "[Settings]\nServerUser=\xC3\xA9\nUpdatePublisher=\xE9\n", SettingsEncoding::Ansi,
         L"\u00c3\u00a9", L"\u00e9"},
        {"UTF-16LE without its BOM is found and not read", Utf16Le(u"[Settings]\nServerUser=u\n"),
         SettingsEncoding::Utf16NoBom, L"", L""},
        {"UTF-16BE without its BOM is found and not read", Utf16Be(u"[Settings]\nServerUser=u\n"),
         SettingsEncoding::Utf16NoBom, L"", L""},
        {"UTF-16BE with BOM is found and not read",
         "\xFE\xFF" + Utf16Be(u"[Settings]\r\nServerUser=u\r\n"), SettingsEncoding::Utf16BeBom, L"",
         L""},
        {"a zero byte after a character that is not ASCII is not UTF-16",
         std::string("\xE9\0\n", 3) + "[Settings]\nServerUser=u\n", SettingsEncoding::Ansi, L"u",
         L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings s = LoadFrom(c.content);
        // For the encodings that are found but not read, the values stay empty and Encoding is
        // what tells such a file from one with nothing in it.
        EXPECT_EQ(s.Encoding, c.encoding);
        EXPECT_EQ(s.ServerUser, c.user);
        EXPECT_EQ(s.UpdatePublisher, c.publisher);
    }
}

// Each encoding of a file beyond the size bound: the line cut by the bound and those behind it
// do not count, and neither does what the cut line holds decide the encoding.
TEST(LoadSettings, CutsAHugeFileAtAWholeLineInEachEncoding) {
    // Equal to the reader's size bound, so a value of this many characters after even one short
    // line has to cross it.
    const std::size_t bound = 64 * 1024;
    // In UTF-16 U+0A0A is two line-feed bytes, neither of which ends a line.
    const std::u16string longUtf16(bound, u'\u0A0A');
    // In the first row the byte E9 lies behind the cut. If it had a say, the file would count as
    // ANSI and the user would come out as three characters instead of two. In the last row the
    // single byte "x" moves the long text to an odd offset, so a cut at the even bound splits one
    // of its characters.
    const struct {
        const char* name;
        std::string content;
        SettingsEncoding encoding;
        std::wstring user;
    } cases[] = {
        {"UTF-8, a byte that is not UTF-8 in the cut line",
         "[Settings]\nServerUser=K\xC3\xA9\nServerSite=" + std::string(bound, 's') + "\xE9\n",
         SettingsEncoding::Utf8, L"K\u00e9"},
        {"ANSI", "[Settings]\nServerUser=K\xE9\nServerSite=" + std::string(bound, 's') + "\n",
         SettingsEncoding::Ansi, L"K\u00e9"},
        {"UTF-16LE",
         kUtf16LeBom + Utf16Le(u"[Settings]\r\nServerUser=K\u00e9\r\nServerSite=") +
             Utf16Le(longUtf16) + Utf16Le(u"\r\nServerAddress=late\r\n"),
         SettingsEncoding::Utf16LeBom, L"K\u00e9"},
        {"UTF-16LE, cut in the middle of a character",
         kUtf16LeBom + Utf16Le(u"[Settings]\r\nServerUser=K\u00e9\r\nServerSite=") + "x" +
             Utf16Le(longUtf16),
         SettingsEncoding::Utf16LeBom, L"K\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings s = LoadFrom(c.content);
        EXPECT_EQ(s.Encoding, c.encoding);
        EXPECT_EQ(s.ServerUser, c.user);
        // The site's line is the one that gets cut, so nothing of it may show, not even a
        // shortened value.
        EXPECT_EQ(s.ServerSite, L"");
        EXPECT_EQ(s.ServerAddress, L"");
    }
}

TEST(SettingsEncodingName, NamesEachEncodingAsEditorsDo) {
    // The names are wide C strings, so they are compared by content and not by pointer. The last
    // two come back word for word in the problem text that the next test expects.
    EXPECT_STREQ(SettingsEncodingName(SettingsEncoding::Utf8), L"UTF-8");
    EXPECT_STREQ(SettingsEncodingName(SettingsEncoding::Utf8Bom), L"UTF-8 with BOM");
    EXPECT_STREQ(SettingsEncodingName(SettingsEncoding::Utf16LeBom), L"UTF-16LE with BOM");
    EXPECT_STREQ(SettingsEncodingName(SettingsEncoding::Ansi), L"ANSI code page");
    EXPECT_STREQ(SettingsEncodingName(SettingsEncoding::Utf16BeBom), L"UTF-16BE with BOM");
    EXPECT_STREQ(SettingsEncodingName(SettingsEncoding::Utf16NoBom), L"UTF-16 without BOM");
}

// A file that cannot be read is one problem that says what it is and what to save it as, not a
// list of missing values; a readable one lists what is wrong with its values.
TEST(SettingsProblems, NamesAnUnreadableEncodingAndWhatToSaveAs) {
    for (const auto& [content, encoding] :
         {std::pair{"\xFE\xFF" + Utf16Be(u"[Settings]\r\nServerUser=u\r\n"), "UTF-16BE with BOM"},
          std::pair{Utf16Le(u"[Settings]\r\nServerUser=u\r\n"), "UTF-16 without BOM"}}) {
        SCOPED_TRACE(encoding);
        const std::vector<std::wstring> problems = SettingsProblems(LoadFrom(content));
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(WideToUtf8(problems[0]), std::string("the file is ") + encoding +
                                               ", which Update.exe cannot read: save it as UTF-8");
    }
    // The counterpart: the same text in a readable encoding. All missing values are gathered into
    // one problem, in a fixed order, and the settings that may be left empty are not among them.
    const std::vector<std::wstring> readable =
        SettingsProblems(LoadFrom(kUtf16LeBom + Utf16Le(u"[Settings]\r\nServerUser=u\r\n")));
    ASSERT_EQ(readable.size(), 1u);
    EXPECT_EQ(readable[0],
              L"missing or empty: ServerAddress, ServerPassword, ServerSite, "
              L"UpdatePublisher");
}

// A server pin without ServerTls is secured all the same, but the settings say otherwise: a
// problem; a malformed pin list says it is a list.
TEST(SettingsProblems, FindsAServerPinWithoutTheSecureConnection) {
    const std::wstring pin(64, L'a');
    const std::wstring clear =
        L"ServerTlsKey is set but ServerTls is not \"required\": the pin makes every connection "
        L"TLS required all the same, never plain FTP; add ServerTls=required";
    const struct {
        const wchar_t* tls;
        std::wstring key, publisherKey;
        std::vector<std::wstring> problems;
    } rows[] = {
        {L"", pin, L"", {clear}},
        {L"off", pin + L"," + pin, L"", {clear}},
        {L"OFF",
         L"x",
         L"",
         {L"ServerTlsKey is not a list of pins separated by commas, each of 64 hexadecimal digits",
          clear}},
        {L"required", pin, L"", {}},
        {L"Required", L"", L"", {}},
        {L"", L"", L"", {}},
        {L"on", pin, L"", {L"ServerTls is neither empty, \"off\" nor \"required\""}},
        {L"",
         L"",
         pin + L",",
         {L"UpdatePublisherKey is not a list of pins separated by commas, each of 64 hexadecimal "
          L"digits"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(
            WideToUtf8(std::wstring(row.tls) + L" / " + row.key + L" / " + row.publisherKey));
        Settings settings = ServerSettings("192.0.2.7");
        settings.ServerTls = row.tls;
        settings.ServerTlsKey = row.key;
        settings.UpdatePublisherKey = row.publisherKey;
        EXPECT_EQ(SettingsProblems(settings), row.problems);
    }
}

// A misspelt setting is otherwise ignored without a word: its name is kept, once, in the file's
// order and spelling; the known names in any case and the names outside [Settings] are not.
TEST(LoadSettings, KeepsTheNamesOfUnknownKeysButNotTheirValues) {
    const Settings s = LoadFrom(
        "Outside=1\n[Settings]\nServerTsl=required\nSERVERUSER=u\nUpdatePublisherKeys=secret\n"
        "servertsl=again\n =no name\nServerP\xC3\xA4ssword=p\n[Other]\nElsewhere=1\n"
        "[settings]\nLate=1\nServerTls=required\n");
    EXPECT_EQ(s.UnknownKeys, (std::vector<std::wstring>{L"ServerTsl", L"UpdatePublisherKeys",
                                                        L"ServerP\u00e4ssword", L"Late"}));
    EXPECT_EQ(s.ServerUser, L"u");
    EXPECT_EQ(s.ServerTls, L"required");
    EXPECT_TRUE(LoadFrom("[Settings]\nServerUser=u\n").UnknownKeys.empty());
    // The reader and the table of names agree: each name reads into its own member.
    std::string all = "[Settings]\n";
    for (std::size_t i = 0; i < std::size(kSettingNames); ++i) {
        all += WideToUtf8(std::wstring(kSettingNames[i])) + "=v" + std::to_string(i) + "\n";
    }
    const Settings each = LoadFrom(all);
    EXPECT_TRUE(each.UnknownKeys.empty());
    const std::wstring* const members[] = {
        &each.ServerAddress,   &each.ServerUser,           &each.ServerPassword, &each.ServerSite,
        &each.UpdatePublisher, &each.UpdatePublisherKey,   &each.ServerTls,      &each.ServerTlsKey,
        &each.RunLog,          &each.UpdateMinimumVersion, &each.ServerProxy};
    ASSERT_EQ(std::size(members), std::size(kSettingNames));
    for (std::size_t i = 0; i < std::size(members); ++i) {
        EXPECT_EQ(*members[i], L"v" + std::to_wstring(i))
            << WideToUtf8(std::wstring(kSettingNames[i]));
    }
}

// UpdateMinimumVersion is optional; a value that is not a version is named, since no program
// would pass it.
TEST(SettingsProblems, NamesAnUpdateMinimumVersionThatIsNotAVersion) {
    const std::wstring malformed =
        L"UpdateMinimumVersion is not a version of one to four numbers (0 to 65535) separated by "
        L"dots: no update program would be started";
    const struct {
        const wchar_t* value;
        bool problem;
    } rows[] = {{L"", false},    {L"2", false},        {L"2.0.1.7", false}, {L"2,0", true},
                {L"v2.0", true}, {L"1.2.3.4.5", true}, {L"70000", true},    {L"2.", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(WideToUtf8(row.value));
        Settings settings = LoadFrom(
            "[Settings]\nServerAddress=192.0.2.1\nServerUser=u\nServerPassword=p\n"
            "ServerSite=s\nUpdatePublisher=P\nUpdateMinimumVersion=" +
            WideToUtf8(row.value) + "\n");
        EXPECT_EQ(settings.UpdateMinimumVersion, row.value);
        const std::vector<std::wstring> problems = SettingsProblems(settings);
        EXPECT_EQ(problems,
                  row.problem ? std::vector<std::wstring>{malformed} : std::vector<std::wstring>{});
    }
}

// A certificate rotation as the machines' settings carry it: the old key's pin, then the old and
// the new, through the settings reader to the check of the signer's key.
TEST(LoadSettings, APinListAdmitsTheKeyOfEachOfItsPins) {
    // The new pin is in capitals and the matching key on the next line in small letters, so these
    // rows also need a comparison without regard to case.
    const std::string oldPin(64, 'a'), newPin(64, 'B'), thirdPin(64, 'c');
    const std::wstring oldKey(64, L'a'), newKey(64, L'b'), thirdKey(64, L'c');
    // The malformed row holds both good pins and still admits neither key: one bad entry voids the
    // whole list instead of being skipped. With no pin at all, the key is not restricted.
    const struct {
        const char* name;
        std::string value;
        bool oldAdmitted, newAdmitted;
    } cases[] = {
        {"the old pin", oldPin, true, false},
        {"the old and the new pin", oldPin + " , " + newPin, true, true},
        {"the new pin", newPin, false, true},
        {"a malformed entry", oldPin + "," + newPin + ",0x12", false, false},
        {"no pin", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring setting =
            LoadFrom("[Settings]\r\nUpdatePublisherKey = " + c.value + " \r\n").UpdatePublisherKey;
        EXPECT_EQ(PublisherKeyMatches(setting, oldKey), c.oldAdmitted);
        EXPECT_EQ(PublisherKeyMatches(setting, newKey), c.newAdmitted);
        // A key that no pin names is admitted only where nothing is pinned.
        EXPECT_EQ(PublisherKeyMatches(setting, thirdKey), c.value.empty());
        // The settings check reads the list as the signer rule does: only a malformed one is a
        // problem.
        Settings complete = ServerSettings("192.0.2.7");
        complete.UpdatePublisherKey = setting;
        // The right side is false for the malformed row alone: its value is not empty and it
        // admits no key. The other rows either pin nothing or admit at least one key.
        EXPECT_EQ(SettingsProblems(complete).empty(),
                  c.value.empty() || c.oldAdmitted || c.newAdmitted);
    }
}

TEST(UpdatesFolder, IsTheSiteFollowedByUpdates) {
    Settings settings;
    settings.ServerSite = L"acme";
    EXPECT_EQ(UpdatesFolder(settings), L"acme/Updates/");
    // The slash stays when there is no site, so the path then starts at the root.
    settings.ServerSite = L"";
    EXPECT_EQ(UpdatesFolder(settings), L"/Updates/");
}

TEST(ConfigureUpdateServer, PutsTheSettingsIntoTheClient) {
    FtpClient client;
    // Set to values other than those expected, so the test shows that they are overwritten and not
    // just left at their defaults.
    client.Passive = false;
    client.Port = 2121;
    client.MaxTransferMs = 1;
    ConfigureUpdateServer(client, ServerSettings("192.0.2.7"));
    EXPECT_TRUE(client.Passive);
    EXPECT_EQ(client.Host, L"192.0.2.7");
    EXPECT_EQ(client.Port, 21);
    EXPECT_EQ(client.Username, L"U");
    EXPECT_EQ(client.Password, L"P");
    EXPECT_EQ(client.ServerHOST, L"kestrin");
    EXPECT_EQ(client.ConnectTimeout, 15000);
    EXPECT_EQ(client.ListenTimeout, 15000);
    EXPECT_EQ(client.ReadTimeout, 15000);
    EXPECT_EQ(client.TransferTimeout, 15000);
    // Four hours, 14,400,000 ms, against the 1 ms set above.
    EXPECT_EQ(client.MaxTransferMs, 4 * 60 * 60 * 1000);
    EXPECT_EQ(client.Security, FtpSecurity::Plain);
    // The site name serves twice, for the HOST command and as the server name for TLS; the address
    // is not used for the latter.
    EXPECT_EQ(client.TlsServerName, L"kestrin");
    EXPECT_EQ(client.TlsKeyPins, L"");
    // Configuring only fills in fields; connecting is a separate step.
    EXPECT_FALSE(client.Connected());

    Settings secure = ServerSettings("192.0.2.7");
    secure.ServerTls = L"required";
    secure.ServerTlsKey = std::wstring(64, L'a');
    // The same client again: the second call has to replace what the first one left in Security
    // and TlsKeyPins.
    ConfigureUpdateServer(client, secure);
    EXPECT_EQ(client.Security, FtpSecurity::TlsRequired);
    EXPECT_EQ(client.TlsKeyPins, std::wstring(64, L'a'));
}

// A pin of the server's key means TLS required, whatever ServerTls says short of that: against a
// plain server the login never begins, so the password never goes in clear.
TEST(FtpSourceLogin, AServerKeyPinNeverLogsInInClear) {
    for (const wchar_t* tls : {L"", L"off", L"OFF"}) {
        SCOPED_TRACE(WideToUtf8(tls));
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        Settings settings = ServerSettings(servers::kPinnedPlain);
        settings.ServerTls = tls;
        settings.ServerTlsKey = std::wstring(64, L'a');
        EXPECT_EQ(ServerConnectionSecurity(settings), FtpSecurity::TlsRequired);
        const CommandLog log(servers::kPinnedPlain);
        FtpClient IdFTP;
        ConfigureUpdateServer(IdFTP, settings);
        EXPECT_EQ(IdFTP.Security, FtpSecurity::TlsRequired);
        EXPECT_FALSE(RememberingSource(IdFTP, dir.Path() / "TIdFTP-Last-Passive.txt")
                         .Connect(servers::kPinnedPlain)
                         .Connected);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<std::string> lines = log.Lines();
        EXPECT_FALSE(lines.empty()) << "the server heard nothing";
        for (const std::string& line : lines) {
            EXPECT_NE(line.rfind("USER", 0), 0u) << line;
            EXPECT_NE(line.rfind("PASS", 0), 0u) << line;
        }
    }
    Settings plain = ServerSettings(servers::kPinnedPlain);
    EXPECT_EQ(ServerConnectionSecurity(plain), FtpSecurity::Plain);
    plain.ServerTls = L"required";
    EXPECT_EQ(ServerConnectionSecurity(plain), FtpSecurity::TlsRequired);
    plain.ServerTls = L"yes";
    plain.ServerTlsKey = std::wstring(64, L'a');
    EXPECT_EQ(ServerConnectionSecurity(plain), FtpSecurity::Malformed);
}

// A malformed secure connection setting fails both attempts before the server hears anything,
// and the mode is not remembered.
TEST(FtpSourceLogin, MalformedSecureSettingsContactNoServer) {
    const struct {
        const wchar_t* tls;
        const wchar_t* key;
    } rows[] = {{L"yes", L""}, {L"required", L"0123"}, {L"off", L"not a pin"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(WideToUtf8(std::wstring(row.tls) + L" / " + row.key));
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        const auto marker = dir.Path() / "TIdFTP-Last-Passive.txt";
        Settings settings = ServerSettings(servers::kNormalUntouched);
        settings.ServerTls = row.tls;
        settings.ServerTlsKey = row.key;
        const CommandLog log(servers::kNormalUntouched);
        FtpClient IdFTP;
        ConfigureUpdateServer(IdFTP, settings);
        const ConnectOutcome outcome = ConnectWithFallback(IdFTP, true);
        EXPECT_FALSE(outcome.Connected);
        EXPECT_NE(outcome.Error.find(L"malformed"), std::wstring::npos)
            << WideToUtf8(outcome.Error);
        EXPECT_FALSE(RememberingSource(IdFTP, marker).Connect(servers::kNormalUntouched).Connected);
        EXPECT_FALSE(std::filesystem::exists(marker));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST(PassiveMarker, PresenceMeansActiveAndActiveIsWrittenExactly) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto marker = dir.Path() / "TIdFTP-Last-Passive.txt";
    FtpClient client;
    client.Passive = RememberedPassive(marker);
    EXPECT_TRUE(client.Passive);
    for (const std::string content : {"", "anything at all, longer than the marker text\r\n"}) {
        test::WriteAll(marker, content);
        client.Passive = true;
        client.Passive = RememberedPassive(marker);
        EXPECT_FALSE(client.Passive);
        SavePassiveMode(client, marker);
        EXPECT_EQ(MarkerContent(marker), kMarkerContent);
    }
    client.Passive = true;
    SavePassiveMode(client, marker);
    EXPECT_FALSE(std::filesystem::exists(marker));
    SavePassiveMode(client, marker);  // nothing to delete: no error
    // A folder that does not exist: every failure is swallowed and nothing appears.
    const auto nowhere = dir.Path() / "missing" / "TIdFTP-Last-Passive.txt";
    client.Passive = false;
    SavePassiveMode(client, nowhere);
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    client.Passive = RememberedPassive(nowhere);
    EXPECT_TRUE(client.Passive);
}

// Only a file at the marker's path is the marker; whatever stands there, saving the mode never
// removes a folder.
TEST(PassiveMarker, OnlyAFileCountsAndAFolderOfThatNameStays) {
    enum class Entry { kNothing, kEmptyFile, kFolder };
    const struct {
        const char* name;
        Entry entry;
        bool rememberedPassive;
    } rows[] = {
        {"nothing", Entry::kNothing, true},
        {"an empty file", Entry::kEmptyFile, false},
        {"a folder", Entry::kFolder, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        const auto marker = dir.Path() / "TIdFTP-Last-Passive.txt";
        if (row.entry == Entry::kEmptyFile) {
            test::WriteAll(marker, "");
        } else if (row.entry == Entry::kFolder) {
            std::filesystem::create_directory(marker);
            test::WriteAll(marker / "inside.txt", "kept");
        }
        EXPECT_EQ(RememberedPassive(marker), row.rememberedPassive);
        FtpClient client;
        client.Passive = !row.rememberedPassive;
        client.Passive = RememberedPassive(marker);
        EXPECT_EQ(client.Passive, row.rememberedPassive);
        if (row.entry == Entry::kFolder) {
            for (const bool passive : {false, true}) {
                client.Passive = passive;
                SavePassiveMode(client, marker);
                EXPECT_EQ(MarkerContent(marker / "inside.txt"), "kept");
            }
        }
    }
}

// A link planted at the marker's path, pointing at a file elsewhere: saving either mode deals
// with the link itself and leaves that file as it was. (Under Wine the link is a Unix symbolic
// link in the folder, which the Windows calls see as a plain file.)
TEST(PassiveMarker, ALinkAtTheMarkerIsReplacedOrRemovedNeverFollowed) {
    // The two modes take different paths, one deleting at the marker's path and the other writing
    // there, so the link is tried with each.
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive: removed" : "active: replaced");
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        const auto elsewhere = dir.Path() / "elsewhere.txt";
        test::WriteAll(elsewhere, "precious");
        const auto marker = dir.Path() / "TIdFTP-Last-Passive.txt";
        test::MakeSymlink(elsewhere, marker);
        FtpClient client;
        client.Passive = passive;
        SavePassiveMode(client, marker);
        EXPECT_EQ(MarkerContent(elsewhere), "precious");
        // symlink_status describes the link itself. Following it would find elsewhere.txt and
        // could not tell whether the link is gone.
        const auto status = std::filesystem::symlink_status(marker);
        if (passive) {
            EXPECT_FALSE(std::filesystem::exists(status));
        } else {
            // A regular file shows that the link was replaced. Had the text been written through
            // it, a link would still stand here and the other file would have changed.
            EXPECT_EQ(status.type(), std::filesystem::file_type::regular);
            EXPECT_EQ(MarkerContent(marker), kMarkerContent);
        }
    }
}

// ConnectWithFallback: the mode that worked, and what refused the attempt that failed last.
TEST(ConnectWithFallback, ReportsTheModeInForceAndTheLastRefusal) {
    constexpr wchar_t kWrongPassword[] = L"Wrong-Secret-7";
    const struct {
        const char* name;
        const char* address;
        const wchar_t* password;
        bool passiveFirst;
        bool connected;
        bool passiveAfter;
        bool firstAttempt;
        int replyCode;
    } rows[] = {
        {"passive first, accepted", servers::kNormal, test::kPassword, true, true, true, true, 0},
        {"active first, accepted", servers::kNormal, test::kPassword, false, true, false, true, 0},
        {"passive refused, active accepted", servers::kRefuseFirstD, test::kPassword, true, true,
         false, false, 500},
        // A busy server would turn the other mode away just the same: no second attempt.
        {"busy, not tried in the other mode", servers::kRefuseAll, test::kPassword, false, false,
         false, false, 421},
        // The refused login is the server's answer, whatever the second attempt met.
        {"the login refused, then busy", servers::kSessionRefusedThenBusy, test::kPassword, true,
         false, false, false, 530},
        {"the login refused twice", servers::kNormal, kWrongPassword, true, false, false, false,
         530},
        {"nothing listens", servers::kNobodyListens, test::kPassword, true, false, false, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FtpClient client;
        Settings settings = ServerSettings(row.address);
        settings.ServerPassword = row.password;
        ConfigureUpdateServer(client, settings);
        client.ConnectTimeout = 2000;
        const ConnectOutcome outcome = ConnectWithFallback(client, row.passiveFirst);
        EXPECT_EQ(outcome.Connected, row.connected);
        EXPECT_EQ(client.Connected(), row.connected);
        EXPECT_EQ(client.Passive, row.passiveAfter);
        if (row.connected) {
            EXPECT_EQ(outcome.Passive, row.passiveAfter);
        }
        EXPECT_EQ(outcome.FirstAttempt, row.firstAttempt);
        EXPECT_EQ(outcome.ReplyCode, row.replyCode);
        // An attempt that failed says why; one that did not fail says nothing.
        EXPECT_EQ(outcome.Error.empty(), row.firstAttempt);
        EXPECT_EQ(outcome.Error.find(kWrongPassword), std::wstring::npos);
        DisconnectUpdateServer(client);
    }
}

// The remembered mode through both attempts of the run's login.
TEST(FtpSourceLogin, RemembersTheModeOfTheAttemptThatSucceeded) {
    const struct {
        const char* name;
        std::optional<std::string> markerBefore;
        const char* address;
        bool connected;
        bool passiveAfter;
        std::optional<std::string> markerAfter;
    } rows[] = {
        {"absent, passive succeeds", std::nullopt, servers::kNormal, true, true, std::nullopt},
        {"absent, passive fails, active succeeds", std::nullopt, servers::kRefuseFirstA, true,
         false, kMarkerContent},
        {"absent, both fail", std::nullopt, servers::kNobodyListens, false, false, std::nullopt},
        {"absent, busy: no second attempt", std::nullopt, servers::kRefuseAll, false, true,
         std::nullopt},
        {"present, active succeeds", "old", servers::kNormal, true, false, kMarkerContent},
        {"present, active fails, passive succeeds", "", servers::kRefuseFirstB, true, true,
         std::nullopt},
        {"present, both fail", "old", servers::kNobodyListens, false, true, "old"},
        {"present, busy: no second attempt", "old", servers::kRefuseAll, false, false, "old"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        const auto marker = dir.Path() / "TIdFTP-Last-Passive.txt";
        if (row.markerBefore) {
            test::WriteAll(marker, *row.markerBefore);
        }
        FtpClient client;
        ConfigureUpdateServer(client, ServerSettings(row.address));
        EXPECT_EQ(RememberingSource(client, marker).Connect(row.address).Connected, row.connected);
        EXPECT_EQ(client.Connected(), row.connected);
        EXPECT_EQ(client.Passive, row.passiveAfter);
        EXPECT_EQ(MarkerContent(marker), row.markerAfter);
        if (row.connected) {
            // The transfer that follows works in the mode in force.
            client.ChangeDir(UpdatesFolder(ServerSettings(row.address)));
            client.Get(L"UpdateContractor.exe", dir.Path() / "UpdateContractor.exe", true, false);
            EXPECT_TRUE(test::SameContent(dir.Path() / "UpdateContractor.exe",
                                          ServerUpdates() / "UpdateContractor.exe"));
        }
        DisconnectUpdateServer(client);
        EXPECT_FALSE(client.Connected());
    }
}

TEST(FtpSourceLogin, ReturnsAtOnceWhenAlreadyConnected) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto marker = dir.Path() / "TIdFTP-Last-Passive.txt";
    test::WriteAll(marker, "untouched");
    FtpClient client;
    ConfigureUpdateServer(client, ServerSettings(servers::kNormalAlone));
    client.Connect();
    const CommandLog log(servers::kNormalAlone);
    ASSERT_TRUE(client.Passive);
    EXPECT_TRUE(RememberingSource(client, marker).Connect(servers::kNormalAlone).Connected);
    EXPECT_TRUE(client.Passive);
    EXPECT_EQ(MarkerContent(marker), "untouched");
    // The same for the fallback itself: the connection and its mode stay as they are.
    const ConnectOutcome outcome = ConnectWithFallback(client, false);
    EXPECT_TRUE(outcome.Connected);
    EXPECT_TRUE(outcome.Passive);
    EXPECT_FALSE(outcome.FirstAttempt);
    EXPECT_TRUE(client.Passive);
    DisconnectUpdateServer(client);
    EXPECT_EQ(log.Lines("QUIT"), std::vector<std::string>{"QUIT"});
    DisconnectUpdateServer(client);  // not connected: nothing happens
}

TEST(FtpSourceLogin, ReportsAnActiveConnectionMadeWhenTheMarkerCannotBeWritten) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto marker = dir.Path() / "no-such-folder" / "TIdFTP-Last-Passive.txt";
    FtpClient client;
    ConfigureUpdateServer(client, ServerSettings(servers::kRefuseFirstC));
    EXPECT_TRUE(RememberingSource(client, marker).Connect(servers::kRefuseFirstC).Connected);
    EXPECT_FALSE(client.Passive);
    EXPECT_FALSE(std::filesystem::exists(marker));
    DisconnectUpdateServer(client);
}

TEST(FtpSourceLogin, GivesUpAfterTwoBoundedAttempts) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto marker = dir.Path() / "TIdFTP-Last-Passive.txt";
    for (const char* address : {servers::kStallGreeting, servers::kNobodyListens}) {
        FtpClient client;
        ConfigureUpdateServer(client, ServerSettings(address));
        client.ConnectTimeout = client.ReadTimeout = 700;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(RememberingSource(client, marker).Connect(address).Connected) << address;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << address;
        EXPECT_FALSE(client.Connected());
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

// The first words of log lines, joined by single spaces.
std::string CommandWords(const std::vector<std::string>& lines) {
    std::string words;
    for (const std::string& line : lines) {
        if (!words.empty()) {
            words += ' ';
        }
        words.append(line, 0, line.find(' '));
    }
    return words;
}

// The run's download as the server sees it: connected in the remembered mode, the transfer tries
// the other mode once when the data connection cannot be made, and the mode that carried the file
// is remembered. Nothing else leads to a second RETR.
TEST(FtpSourceFetch, SwitchesModeOnlyWhenNoDataConnectionCanBeMade) {
    constexpr char kLogin[] = "HOST USER PASS TYPE CWD ";
    const struct {
        const char* name;
        const char* address;
        bool markerBefore;
        int timeout;
        bool fetched;
        bool passiveAfter;  // the mode of the last try
        bool switched;
        bool markerAfter;  // the 22 bytes of the active mode stand there
        std::string commands;
    } rows[] = {
        {"active remembered, EPRT and PORT refused: passive carries",
         servers::kSessionActiveRefused, true, 15000, true, true, true, false,
         "EPRT PORT EPSV RETR QUIT"},
        {"active remembered, 425 to RETR: passive carries", servers::kSessionActiveRetr425, true,
         15000, true, true, true, false, "EPRT RETR EPSV RETR QUIT"},
        {"active remembered, RETR unanswered: a new login in passive carries",
         servers::kSessionActiveUnreachable, true, 1000, true, true, true, false,
         std::string("EPRT RETR QUIT ") + kLogin + "EPSV RETR QUIT"},
        {"passive first, EPSV and PASV refused: active carries", servers::kSessionPassiveRefused,
         false, 15000, true, false, true, true, "EPSV PASV EPRT RETR QUIT"},
        {"passive first, the data port closed: active carries", servers::kSessionPassivePortClosed,
         false, 15000, true, false, true, true, "EPSV EPRT RETR QUIT"},
        {"ProFTPD refusing passive: active carries", servers::kProftpdNoPassive, false, 15000, true,
         false, true, true, "EPSV PASV EPRT RETR QUIT"},
        {"ProFTPD refusing active, active remembered: passive carries", servers::kProftpdNoActive,
         true, 15000, true, true, true, false, "EPRT PORT EPSV RETR QUIT"},
        {"neither mode makes a data connection", servers::kSessionNoDataEither, false, 15000, false,
         false, true, false, "EPSV PASV EPRT PORT QUIT"},
        // The connection in active mode was remembered; a failed transfer changes nothing.
        {"active remembered, the file refused: no second try", servers::kSessionRetrRefused, true,
         15000, false, false, false, true, "EPRT RETR QUIT"},
        {"passive, the transfer broken off: no second try", servers::kSessionBreakTransfer, false,
         15000, false, true, false, false, "EPSV RETR QUIT"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        const auto marker = dir.Path() / "TIdFTP-Last-Passive.txt";
        if (row.markerBefore) {
            test::WriteAll(marker, "old");
        }
        const auto local = dir.Path() / "UpdateContractor.exe";
        const Settings settings = ServerSettings(row.address);
        const CommandLog log(row.address);
        FtpClient IdFTP;
        ConfigureUpdateServer(IdFTP, settings);
        IdFTP.ListenTimeout = IdFTP.ReadTimeout = row.timeout;
        RememberingSource source(IdFTP, marker);
        ASSERT_TRUE(source.Connect(row.address).Connected);
        ASSERT_TRUE(source.Source.EnterFolder(UpdatesFolder(settings)).Entered);
        const SourceFetch outcome =
            source.Source.Fetch(L"UpdateContractor.exe", local, {}, source.Details);
        source.Source.End();

        EXPECT_EQ(outcome.Fetched, row.fetched) << WideToUtf8(outcome.Error);
        EXPECT_EQ(source.Ftp().TransferPassive, row.passiveAfter);
        EXPECT_EQ(IdFTP.Passive, row.passiveAfter);
        EXPECT_EQ(source.Ftp().Switched, row.switched);
        EXPECT_EQ(source.Ftp().FirstError.empty(), !row.switched);
        EXPECT_EQ(outcome.Error.empty(), row.fetched);
        if (row.fetched) {
            EXPECT_TRUE(test::SameContent(local, ServerUpdates() / "UpdateContractor.exe"));
        }
        EXPECT_EQ(MarkerContent(marker),
                  row.markerAfter ? std::optional(kMarkerContent) : std::nullopt);
        EXPECT_EQ(CommandWords(log.Lines("QUIT")), kLogin + row.commands);
    }
}

// The HOST command goes out with the site name, and not at all without one.
TEST(UpdateServerSession, SendsHostOnlyWithASiteName) {
    const struct {
        const wchar_t* site;
        std::vector<std::string> commands;
    } rows[] = {
        {L"kestrin", {"HOST kestrin", "USER U", "PASS (hidden)", "TYPE I", "QUIT"}},
        {L"", {"USER U", "PASS (hidden)", "TYPE I", "QUIT"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(WideToUtf8(row.site));
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        Settings settings = ServerSettings(servers::kNormalLogged);
        settings.ServerSite = row.site;
        const CommandLog log(servers::kNormalLogged);
        FtpClient IdFTP;
        ConfigureUpdateServer(IdFTP, settings);
        ASSERT_TRUE(RememberingSource(IdFTP, dir.Path() / "TIdFTP-Last-Passive.txt")
                        .Connect(servers::kNormalLogged)
                        .Connected);
        DisconnectUpdateServer(IdFTP);
        EXPECT_EQ(log.Lines("QUIT"), row.commands);
    }
}

// The whole exchange of the update run's download step, as ProFTPD logged it.
TEST(UpdateServerSession, SendsExactlyTheExpectedExchange) {
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "active" : "passive");
        const char* address = active ? servers::kProftpdActive : servers::kProftpdPassive;
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        const auto marker = dir.Path() / "TIdFTP-Last-Passive.txt";
        if (active) {
            test::WriteAll(marker, kMarkerContent);
        }
        const auto local = dir.Path() / "UpdateContractor.exe";
        const CommandLog log(address);
        const Settings settings = ServerSettings(address);
        FtpClient IdFTP;
        ConfigureUpdateServer(IdFTP, settings);
        ASSERT_TRUE(RememberingSource(IdFTP, marker).Connect(address).Connected);
        IdFTP.ChangeDir(UpdatesFolder(settings));
        IdFTP.Get(L"UpdateContractor.exe", local, true, false);
        DisconnectUpdateServer(IdFTP);
        EXPECT_TRUE(test::SameContent(local, ServerUpdates() / "UpdateContractor.exe"));

        auto lines = log.Lines("QUIT");
        ASSERT_EQ(lines.size(), 8U);
        if (active) {
            EXPECT_EQ(lines[5].rfind("EPRT |1|127.0.0.1|", 0), 0U) << lines[5];
            lines[5] = "EPRT";
        }
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"HOST kestrin", "USER U", "PASS (hidden)", "TYPE I",
                                            "CWD kestrin/Updates/", active ? "EPRT" : "EPSV",
                                            "RETR UpdateContractor.exe", "QUIT"}));
    }
}

}  // namespace
}  // namespace kestrin
