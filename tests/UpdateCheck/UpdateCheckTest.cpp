// The real UpdateCheck.exe under Wine against ProFTPD on loopback (check-servers), with update
// programs signed at test time. Each case lays out a program folder holding UpdateCheck.exe, an
// Update.ini and an old UpdateContractor.exe, runs the check with its own temporary folder and
// checks the lines it printed, its exit code, that the password never shows, and that neither
// the program folder nor the temporary folder keeps a trace of the run.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/Win32Handle.h"
#include "StrLib/StrLib.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/RealProgram.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"
#include "tests/support/TestSigning.h"
#include "tests/UpdateCheck/CheckProgram_win.h"

namespace kestrin::test {
namespace {

namespace servers = test::servers;  // the address table, tests/servers/addresses

namespace fs = std::filesystem;

constexpr char kWrongPassword[] = "Wr0ng-Pa55-77d1";
constexpr const char* kPublisher = kTestPublisher;
constexpr char kOtherPublisher[] = "Other Test Publisher";

// The servers of check-servers, by what they serve.
// Refuses the first connection of every pair of attempts.
// Refuses active data connections.

constexpr char kOldCopy[] = "an old copy that the check must leave alone";

// The key pin of a test signer, as OpenSSL computed it (check-servers).
std::string PinOf(const char* stem) {
    // Reads the pin file that was made along with the servers, so the expected value does not come
    // from the program under test.
    return ReadPin(BuildFolder() / L"check-servers" / (Utf8ToWide(stem) + L".pin"));
}

// `text` with "{publisher-pin}" and "{other-pin}" replaced by the pins; read when a test runs,
// after the fixture has made them.
std::string WithPins(std::string text) {
    // Replaces every occurrence, so "{other-pin},{other-pin}" becomes a list of two equal pins.
    // The search starts again from the front each time and ends because a pin contains no
    // placeholder. A text without placeholders reads no pin file.
    for (const char* stem : {"publisher", "other"}) {
        const std::string placeholder = std::string("{") + stem + "-pin}";
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder)) {
            text.replace(at, placeholder.size(), PinOf(stem));
        }
    }
    return text;
}

// Changes only the ASCII letters a to z, independent of the locale: 'a' (97) becomes 'A' (65).
// Digits stay, so a hexadecimal pin keeps its value.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    return text;
}

// Names, sizes and contents of a folder's files, to show that a run left it as it was.
std::map<std::wstring, std::string> Snapshot(const fs::path& folder) {
    // Keyed by the path relative to the folder, with whole contents as values. Subfolders get an
    // entry of their own, so an empty one such as User is noticed when it appears or disappears.
    std::map<std::wstring, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        files[fs::relative(entry.path(), folder).wstring()] =
            entry.is_regular_file() ? ReadAll(entry.path()) : std::string("(folder)");
    }
    return files;
}

// The settings of a check against one of the servers, followed by `extra` lines.
std::string Settings(const std::string& address, const std::string& extra = "",
                     const std::string& password = servers::check::kPassword) {
    // The first three bytes are the UTF-8 byte order mark; callers that need another encoding cut
    // them off with substr(3). `extra` lands at the end of the [Settings] section, so each of its
    // lines has to bring its own \r\n.
    return "\xEF\xBB\xBF[Settings]\r\nServerAddress=" + address +
           "\r\nServerUser=" + servers::check::kUser + "\r\nServerPassword=" + password +
           "\r\nServerSite=" + servers::check::kSite + "\r\nUpdatePublisher=" + kPublisher +
           "\r\n" + extra;
}

// The ASCII settings `text` (after its UTF-8 byte order mark) in UTF-16 big-endian, with the
// byte order mark FE FF when `mark`: as some tools save a file, and as Update.exe cannot read it.
std::string Utf16BigEndian(const std::string& text, bool mark) {
    std::string bytes = mark ? "\xFE\xFF" : "";
    // Puts a zero byte before each character: '[' becomes 00 5B. That is right for ASCII only,
    // which is why the three mark bytes are dropped first.
    for (const char c : text.substr(3)) {
        bytes += '\0';
        bytes += c;
    }
    return bytes;
}

// A program folder with UpdateCheck.exe, an old UpdateContractor.exe and a User folder, and a
// temporary folder of its own, in a scratch folder.
class UpdateCheckTest : public ::testing::Test {
  protected:
    // Builds the folder that a test may then alter. Update.ini is left out on purpose of the case
    // that runs without one; the other tests write it with WriteSettings.
    void SetUp() override {
        scratch_ = test::NewScratchFolder(L"kestrin-check-");
        root_ = scratch_.Path();
        // The space in the name makes each run depend on the quotes that Start puts around the
        // program's path.
        folder_ = root_ / L"Kestrin Suite";
        temp_ = root_ / L"temp";
        fs::create_directories(folder_ / L"User");
        fs::create_directories(temp_);
        // The program is copied so that it runs from folder_, next to the Update.ini and the old
        // program that the test put there.
        fs::copy_file(ThisProgramFolder() / L"UpdateCheck.exe", folder_ / L"UpdateCheck.exe");
        WriteAll(folder_ / L"UpdateContractor.exe", kOldCopy);
    }

    // Takes the bytes exactly as they are to stand in the file, encoding and byte order mark
    // included. Call it before Run, whose first snapshot must already contain the file.
    void WriteSettings(const std::string& content) { WriteAll(folder_ / L"Update.ini", content); }

    // Runs UpdateCheck.exe from the program folder with `arguments`, from another working
    // folder and with temp_ as its temporary folder, and checks what every run must keep to.
    // `stepLines`: every line of the output must be a step's line.
    CheckRun Run(const std::wstring& arguments = L"", bool stepLines = true) {
        const auto before = Snapshot(folder_);
        CheckRun run = Start(arguments, stepLines);
        EXPECT_TRUE(run.Finished) << "UpdateCheck.exe did not end in time; it printed:\n"
                                  << run.Out << run.Err;
        EXPECT_EQ(Snapshot(folder_), before) << "the run changed the program folder";
        EXPECT_TRUE(linkPlantedInTemp_ || fs::is_empty(temp_))
            << "the run left something in the temporary folder";
        for (const char* password : {servers::check::kPassword, kWrongPassword}) {
            EXPECT_EQ(run.Out.find(password), std::string::npos) << run.Out;
            EXPECT_EQ(run.Err.find(password), std::string::npos) << run.Err;
        }
        return run;
    }

    ScratchFolder scratch_;
    fs::path root_;
    fs::path folder_;
    fs::path temp_;
    // A test planted a link in the temporary folder, which Wine keeps (it judges what is left).
    bool linkPlantedInTemp_ = false;

  private:
    CheckRun Start(const std::wstring& arguments, bool stepLines) {
        return StartCheck(folder_ / L"UpdateCheck.exe", arguments, temp_, root_, stepLines);
    }
};

constexpr char kAllOk[] =
    "settings:ok internet:ok connect:ok folder:ok download:ok signature:ok program folder:ok";

// The check's scratch folder is in %TEMP%, which the user's own programs can write while an
// administrator runs the check elevated: a link to a folder elsewhere planted in it while the
// download runs is never followed when the folder is removed, and the folder elsewhere keeps
// every file. Under Wine the link is a Unix link, which Windows programs see as a folder marked
// as a reparse point and cannot remove: it stays, alone, in the scratch folder.
TEST_F(UpdateCheckTest, ALinkPlantedInTheScratchFolderDuringTheDownloadCostsNoFileElsewhere) {
    WriteSettings(Settings(servers::check::kSlowSigned));
    const fs::path elsewhere = root_ / L"elsewhere";
    fs::create_directories(elsewhere / L"inner");
    WriteAll(elsewhere / L"precious.txt", "precious");
    WriteAll(elsewhere / L"inner" / L"deeper.txt", "deeper");
    linkPlantedInTemp_ = true;
    fs::path planted;
    std::thread planter([&] {
        for (int i = 0; i < 600 && planted.empty(); ++i) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(temp_, error)) {
                if (entry.path().filename().wstring().rfind(L"UpdateCheck-", 0) == 0) {
                    planted = entry.path() / L"planted";
                    MakeSymlink(elsewhere, planted);
                    break;
                }
            }
            Sleep(20);
        }
    });
    const CheckRun run = Run();
    planter.join();
    ASSERT_FALSE(planted.empty()) << "no scratch folder appeared during the run";
    EXPECT_EQ(run.Steps(), kAllOk) << run.Out;
    EXPECT_EQ(ReadAll(elsewhere / L"precious.txt"), "precious");
    EXPECT_EQ(ReadAll(elsewhere / L"inner" / L"deeper.txt"), "deeper");
    const std::vector<fs::path> left{fs::directory_iterator(temp_), fs::directory_iterator()};
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0], planted.parent_path());
    EXPECT_EQ(std::distance(fs::directory_iterator(left[0]), fs::directory_iterator()), 1);
    RemoveSymlink(planted);
}

TEST_F(UpdateCheckTest, ASignedProgramPassesEveryStepAndItsKeyPinIsPrinted) {
    WriteSettings(Settings(servers::check::kSigned));
    const CheckRun run = Run();
    EXPECT_EQ(run.ExitCode, 0u) << run.Out;
    EXPECT_EQ(run.Steps(), kAllOk);
    EXPECT_NE(run.DetailOf("settings")
                  .find("ServerAddress " + std::string(servers::check::kSigned) +
                        ", ServerSite check.test"),
              std::string::npos);
    EXPECT_NE(run.DetailOf("settings").find("UpdatePublisherKey not set"), std::string::npos);
    // The folder holds no TIdFTP-Last-Passive.txt, and without that marker passive mode is the
    // remembered one.
    EXPECT_EQ(run.DetailOf("connect"), "passive mode, the remembered one");
    EXPECT_EQ(run.DetailOf("folder"), "check.test/Updates/");
    // The size is read from the very file that the server hands out, so the number in the download
    // line is compared with the real one and not with a constant.
    const std::string signedSize =
        std::to_string(fs::file_size(ThisProgramFolder().parent_path() / L"check-servers" /
                                     L"roots" / Utf8ToWide(servers::check::kSigned) /
                                     L"check.test" / L"Updates" / L"UpdateContractor.exe"));
    // Only the beginning is compared, because the time that follows " bytes in " differs from run
    // to run.
    EXPECT_EQ(
        run.DetailOf("download").rfind("UpdateContractor.exe, " + signedSize + " bytes in ", 0), 0u)
        << run.DetailOf("download");
    const std::string pin = PinOf("publisher");
    // Stops the test when the pin file holds no complete pin; the comparison below would otherwise
    // be made against a wrong text.
    ASSERT_EQ(pin.size(), 64u);
    EXPECT_EQ(run.DetailOf("signature"),
              std::string("signed by \"") + kPublisher +
                  "\", which is UpdatePublisher; UpdatePublisherKey not set, this signer's is "
                  "UpdatePublisherKey=" +
                  pin);
}

// The remembered active mode logs in first; where it makes no data connection, passive mode
// carries the file, and the line says that the marker, which the check only reads, still names
// active mode.
TEST_F(UpdateCheckTest, TheRememberedActiveModeIsTriedFirstAndTheMarkerIsOnlyRead) {
    // TransferModeText produces this remark, and its own test holds the same wording; a change of
    // the text has to be made in both.
    const std::string markerRemark =
        "; TIdFTP-Last-Passive.txt makes the next run of Update.exe try active mode first (delete "
        "it to start in passive mode)";
    // Both servers must end in a full success. The first carries the file in active mode; the
    // second refuses that data connection with reply 501, so the same run goes on in passive mode.
    const struct {
        const char* server;
        std::string downloadMode;  // what follows "<n> ms, " in the download line
    } rows[] = {
        {servers::check::kSigned, "in active mode"},
        {servers::check::kNoActive,
         "in passive mode; active mode made no data connection: The server "
         "refused an active data connection (reply 501)" +
             markerRemark},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.server);
        WriteSettings(Settings(row.server));
        // Update.exe would rewrite or remove this marker; the check must leave it as it is.
        WriteAll(folder_ / L"TIdFTP-Last-Passive.txt", "");
        const CheckRun run = Run();
        EXPECT_EQ(run.ExitCode, 0u) << run.Out;
        EXPECT_EQ(run.Steps(), kAllOk);
        EXPECT_EQ(run.DetailOf("connect"), "active mode, the remembered one");
        const std::string download = run.DetailOf("download");
        // Cuts off the size and the time, which vary: " ms, " is 5 characters long, so what
        // remains starts with the mode. If the separator is missing, the whole detail is compared,
        // and the failure message then shows it.
        const std::size_t mode = download.find(" ms, ");
        EXPECT_EQ(mode == std::string::npos ? download : download.substr(mode + 5),
                  row.downloadMode);
    }
}

// The signature line names the downloaded file's version and the remembered one, and a refusal
// says why; the check reads the remembered-version file and never writes it.
TEST_F(UpdateCheckTest, TheSignatureLineNamesBothVersionsAndWhyAnOlderOneIsRefused) {
    const fs::path remembered = folder_ / L"UpdateContractor-Version.txt";
    const struct {
        const char* content;  // the remembered-version file; nullptr: none
        const char* more;     // further settings
        unsigned long exitCode;
        const char* signatureEnds;
    } rows[] = {
        {"2.0.0.0\r\n", "", 1,
         "; version 1.5.0.0, the highest this program folder has run 2.0.0.0; refused: version "
         "1.5.0.0 is older than 2.0.0.0, the highest this program folder has run"},
        {nullptr, "UpdateMinimumVersion=2\r\n", 1,
         "; version 1.5.0.0, no version remembered in this program folder yet, "
         "UpdateMinimumVersion 2; refused: version 1.5.0.0 is older than UpdateMinimumVersion 2"},
        {"1.0.0.0\r\n", "", 0,
         "; version 1.5.0.0, the highest this program folder has run 1.0.0.0"},
        {"garbage", "", 0,
         "; version 1.5.0.0, UpdateContractor-Version.txt cannot be read (not a plain file of a "
         "version): taken as nothing remembered, replaced after Update.exe's next start"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content == nullptr ? "none" : row.content);
        std::error_code ignored;
        fs::remove(remembered, ignored);
        if (row.content != nullptr) {
            WriteAll(remembered, row.content);
        }
        WriteSettings(Settings(servers::check::kVersion15, row.more));
        const CheckRun run = Run();
        EXPECT_EQ(run.ExitCode, row.exitCode) << run.Out;
        const std::string signature = run.DetailOf("signature");
        const std::string ends = row.signatureEnds;
        EXPECT_TRUE(signature.size() >= ends.size() &&
                    signature.compare(signature.size() - ends.size(), ends.size(), ends) == 0)
            << signature;
        EXPECT_EQ(row.content == nullptr ? std::string("(none)") : ReadAll(remembered),
                  row.content == nullptr ? std::string("(none)") : std::string(row.content));
        EXPECT_EQ(fs::exists(remembered), row.content != nullptr);
    }
}

TEST_F(UpdateCheckTest, AConnectionInTheOtherModeIsToldApartFromTheRememberedOne) {
    WriteSettings(Settings(servers::check::kRefuseFirst));
    const CheckRun run = Run();
    EXPECT_EQ(run.ExitCode, 0u) << run.Out;
    EXPECT_EQ(run.Steps(), kAllOk);
    const std::string connect = run.DetailOf("connect");
    EXPECT_EQ(connect.rfind("active mode, not the remembered one; passive mode failed: ", 0), 0u)
        << connect;
    EXPECT_NE(connect.find("(reply 500)"), std::string::npos) << connect;
}

// Each case: Update.ini (none when empty), the steps printed, and what the last (failed) line
// must say. Settings and texts may name the test signers' pins as "{publisher-pin}" and
// "{other-pin}".
struct FailureCase {
    // Also serves as the last part of the test's name, so it may hold only letters and digits, as
    // GoogleTest requires.
    const char* Name;
    std::string Settings;
    // Ends with the failed step, because the check prints no further line after a failure.
    const char* Steps;
    std::vector<std::string> LastDetailHolds;
};

// Names the case in test names and messages, instead of its bytes.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.Name;
}

class UpdateCheckFailureTest : public UpdateCheckTest,
                               public ::testing::WithParamInterface<FailureCase> {};

// Lays out the settings of one case, runs the check and compares the steps, then looks into the
// last line for each expected part. Placeholders are filled in here, in the settings as well as in
// the expected texts.
TEST_P(UpdateCheckFailureTest, StopsAtTheFailedStepAndTellsWhy) {
    const FailureCase& c = GetParam();
    // An empty text stands for a folder without Update.ini, not for an empty file.
    if (!c.Settings.empty()) {
        WriteSettings(WithPins(c.Settings));
    }
    const CheckRun run = Run();
    EXPECT_EQ(run.ExitCode, 1u) << run.Out;
    EXPECT_EQ(run.Steps(), c.Steps) << run.Out;
    // Has to end the test, since back() on an empty list is undefined.
    ASSERT_FALSE(run.Lines.empty());
    for (const std::string& part : c.LastDetailHolds) {
        EXPECT_NE(run.Lines.back().Detail.find(WithPins(part)), std::string::npos)
            << "\"" << WithPins(part) << "\" is not in: " << run.Lines.back().Detail;
    }
}

constexpr char kUpToSignature[] =
    "settings:ok internet:ok connect:ok folder:ok download:ok signature:FAILED";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheckFailureTest,
    ::testing::Values(
        FailureCase{
            "WrongPassword",
            Settings(servers::check::kSigned, "", kWrongPassword),
            "settings:ok internet:ok connect:FAILED",
            {"in passive mode and in active mode", "530", "check ServerUser and ServerPassword"}},
        FailureCase{"MissingUpdatesFolder",
                    Settings(servers::check::kNoUpdatesFolder),
                    "settings:ok internet:ok connect:ok folder:FAILED",
                    {"check.test/Updates/", "550"}},
        FailureCase{"MissingFile",
                    Settings(servers::check::kNoFile),
                    "settings:ok internet:ok connect:ok folder:ok download:FAILED",
                    {"UpdateContractor.exe", "550"}},
        FailureCase{"Unsigned",
                    Settings(servers::check::kUnsigned),
                    kUpToSignature,
                    {"no valid signature", "(0x8"}},
        FailureCase{"Tampered",
                    Settings(servers::check::kTampered),
                    kUpToSignature,
                    {"no valid signature", "(0x8"}},
        FailureCase{"AnotherPublisher",
                    Settings(servers::check::kOtherPublisher),
                    kUpToSignature,
                    {std::string("signed by \"") + kOtherPublisher +
                         "\", which is not UpdatePublisher \"" + kPublisher + "\"",
                     "this signer's is UpdatePublisherKey={other-pin}"}},
        FailureCase{"PinnedKeyMismatch",
                    Settings(servers::check::kSigned, "UpdatePublisherKey={other-pin}\r\n"),
                    kUpToSignature,
                    {"which is UpdatePublisher;",
                     "its key is not the one set, this signer's is "
                     "UpdatePublisherKey={publisher-pin}"}},
        FailureCase{"NoSettingsFile", "", "settings:FAILED", {"no settings file", "Update.ini"}},
        FailureCase{"MissingSettings",
                    "[Settings]\r\nServerAddress=" + std::string(servers::check::kSigned) +
                        "\r\nServerSite=\r\n",
                    "settings:FAILED",
                    {"missing or empty: ServerUser, ServerPassword, ServerSite, UpdatePublisher"}},
        FailureCase{"NobodyListens",
                    Settings(servers::check::kNobodyListens),
                    "settings:ok internet:ok connect:FAILED",
                    {"refused: nothing listens at port 21 there (error 10061)"}},
        FailureCase{"AddressWithAPort",
                    Settings("update.example.test:21"),
                    "settings:FAILED",
                    {"ServerAddress entry \"update.example.test:21\": a port is not part of the "
                     "address (21 is fixed)"}},
        FailureCase{"MalformedPin",
                    Settings(servers::check::kSigned, "UpdatePublisherKey={publisher-pin}0\r\n"),
                    "settings:FAILED",
                    {"UpdatePublisherKey is not a list of pins separated by commas, each of 64 "
                     "hexadecimal digits"}},
        FailureCase{"PinListWithAMalformedEntry",
                    Settings(servers::check::kSigned,
                             "UpdatePublisherKey={publisher-pin},{other-pin},sha256/x\r\n"),
                    "settings:FAILED",
                    {"UpdatePublisherKey is not a list of pins"}},
        FailureCase{"ServerPinWithoutTls",
                    Settings(servers::check::kSigned, "ServerTlsKey={publisher-pin}\r\n"),
                    "settings:FAILED",
                    {"ServerTlsKey is set but ServerTls is not \"required\": the pin makes every "
                     "connection TLS required all the same, never plain FTP"}},
        FailureCase{"Utf16BigEndian",
                    Utf16BigEndian(Settings(servers::check::kSigned), true),
                    "settings:FAILED",
                    {"(UTF-16BE with BOM): the file is UTF-16BE with BOM, which Update.exe cannot "
                     "read: save it as UTF-8"}},
        FailureCase{"Utf16WithoutMark",
                    Utf16BigEndian(Settings(servers::check::kSigned), false),
                    "settings:FAILED",
                    {"the file is UTF-16 without BOM, which Update.exe cannot read"}},
        FailureCase{
            "PinListOfOtherKeys",
            Settings(servers::check::kSigned, "UpdatePublisherKey={other-pin},{other-pin}\r\n"),
            kUpToSignature,
            {"its key is none of the 2 pins set, this signer's is "
             "UpdatePublisherKey={publisher-pin}"}}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.Name; });

// An account written into ServerAddress, in each form a deployer may try, is a settings problem
// whose line names the entry without what stands before "@": the password (the real one here,
// which Run looks for in everything printed) and the user name never reach the console.
TEST_F(UpdateCheckTest, AnAccountInServerAddressIsAProblemThatNeverShowsIt) {
    const std::string account =
        std::string(servers::check::kUser) + ":" + servers::check::kPassword + "@";
    const std::string signedServer = servers::check::kSigned;
    for (const std::string& address :
         {"ftp://" + account + signedServer, "https://" + account + signedServer + "/",
          account + signedServer}) {
        SCOPED_TRACE(address);
        WriteSettings(Settings(address));
        const CheckRun run = Run();
        EXPECT_EQ(run.ExitCode, 1u) << run.Out;
        EXPECT_EQ(run.Steps(), "settings:FAILED") << run.Out;
        const std::string shown =
            "...@" + signedServer + (address.rfind("https", 0) == 0 ? "/" : "");
        EXPECT_NE(run.DetailOf("settings")
                      .find("ServerAddress entry \"" + shown +
                            "\": a user name or password is not part of the address"),
                  std::string::npos)
            << run.Out;
        EXPECT_EQ(run.Out.find(servers::check::kUser), std::string::npos) << run.Out;
    }
}

// /each checks every entry on its own, one block each, and sums them up in one line: here one
// server that carries the file, one without it and one where nothing listens; the exit code
// says that not all passed.
TEST_F(UpdateCheckTest, EachChecksEveryEntryOnItsOwnAndSumsThemUp) {
    const std::string good = servers::check::kSigned;
    const std::string noFile = servers::check::kNoFile;
    const std::string none = servers::check::kNobodyListens;
    WriteSettings(Settings(good + ", " + noFile + ",  " + none));
    const CheckRun run = Run(L" /each", false);
    EXPECT_EQ(run.ExitCode, 1u) << run.Out;
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < run.Out.size();) {
        const std::size_t end = run.Out.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << run.Out;
        lines.push_back(run.Out.substr(start, end - start));
        start = end + 2;
    }
    // Each line's step, or the heading as it stands.
    std::string outline;
    for (const std::string& line : lines) {
        const bool heading = line.rfind("==== ", 0) == 0;
        outline +=
            (outline.empty() ? "" : " | ") + (heading ? line : line.substr(0, line.find(" - ")));
    }
    EXPECT_EQ(outline, "==== entry 1 of 3: " + good +
                           " | settings: ok | internet: ok | connect: ok | folder: ok | download: "
                           "ok | signature: ok | program folder: ok | ==== entry 2 of 3: " +
                           noFile +
                           " | settings: ok | internet: ok | connect: ok | folder: ok | download: "
                           "FAILED | ==== entry 3 of 3: " +
                           none +
                           " | settings: ok | internet: ok | connect: FAILED | summary: FAILED")
        << run.Out;
    ASSERT_FALSE(lines.empty());
    const std::string& summary = lines.back();
    for (const std::string& part :
         {"summary: FAILED - 1 of 3 entries passed every step: [1] " + good +
              ": carried the file, every step ok; [2] " + noFile +
              ": did not carry the file, FAILED at download: UpdateContractor.exe: ",
          std::string("(reply 550)"),
          "; [3] " + none +
              ": did not carry the file, FAILED at connect: refused: nothing listens at port 21 "
              "there (error 10061)"}) {
        EXPECT_NE(summary.find(part), std::string::npos) << part << "\nnot in: " << summary;
    }
    // Each block's settings line names its own entry alone.
    EXPECT_NE(run.Out.find("ServerAddress " + noFile + ", ServerSite"), std::string::npos);

    // Every entry passing gives exit code 0.
    WriteSettings(Settings(good + "," + good));
    const CheckRun all = Run(L" /each", false);
    EXPECT_EQ(all.ExitCode, 0u) << all.Out;
    EXPECT_NE(all.Out.find("summary: ok - all 2 entries passed every step"), std::string::npos)
        << all.Out;
}

// The settings carry the pin in capitals while the expected line has it as PinOf returns it, so
// the comparison must ignore case and the report must not simply echo the setting.
TEST_F(UpdateCheckTest, APinThatMatchesInAnyCaseIsAccepted) {
    const std::string pin = PinOf("publisher");
    WriteSettings(Settings(servers::check::kSigned, "UpdatePublisherKey=" + Upper(pin) + "\r\n"));
    const CheckRun run = Run();
    EXPECT_EQ(run.ExitCode, 0u) << run.Out;
    EXPECT_EQ(run.Steps(), kAllOk);
    EXPECT_NE(run.DetailOf("settings").find("UpdatePublisherKey set"), std::string::npos);
    EXPECT_NE(run.DetailOf("signature").find("its key matches UpdatePublisherKey=" + pin),
              std::string::npos)
        << run.DetailOf("signature");
}

// Update.ini as Windows tools save it: each reads as the same settings, and the settings line
// names the encoding.
TEST_F(UpdateCheckTest, TheSettingsLineNamesTheEncodingOfUpdateIni) {
    // Drops the byte order mark that Settings puts in front, so that each case below can add the
    // start its own encoding needs.
    const std::string utf8 = Settings(servers::check::kSigned).substr(3);
    std::string utf16 = "\xFF\xFE";
    // Widens every byte with a zero after it, low byte first, which is correct for ASCII only. The
    // euro sign comes out as E2 00 82 00 AC 00; these six bytes are then replaced by AC 20, which
    // is U+20AC in little-endian order.
    for (const char c : "; Kestrin \xE2\x82\xAC\r\n" + utf8) {
        utf16 += c;
        utf16 += '\0';
    }
    // The comment's euro sign is one UTF-16 unit, not its three UTF-8 bytes.
    utf16.replace(utf16.find("\xE2"), 6, "\xAC\x20");
    // The comment line at the top carries the difference between the encodings. E2 82 AC is valid
    // UTF-8, while a lone 80 is not, so the last file can only be read through the ANSI code page.
    // The settings themselves are ASCII and must come out the same in all four.
    const struct {
        const char* name;
        std::string content;
        const char* encoding;
    } cases[] = {
        {"UTF-8", "; Kestrin \xE2\x82\xAC\r\n" + utf8, "(UTF-8): "},
        {"UTF-8 with BOM", Settings(servers::check::kSigned), "(UTF-8 with BOM): "},
        {"UTF-16LE with BOM", utf16, "(UTF-16LE with BOM): "},
        {"ANSI", "; Kestrin \x80\r\n" + utf8, "(ANSI code page): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(c.content);
        const CheckRun run = Run();
        EXPECT_EQ(run.ExitCode, 0u) << run.Out;
        EXPECT_EQ(run.Steps(), kAllOk);
        EXPECT_NE(run.DetailOf("settings")
                      .find(std::string("Update.ini ") + c.encoding + "ServerAddress " +
                            std::string(servers::check::kSigned) + ", ServerSite check.test"),
                  std::string::npos)
            << run.DetailOf("settings");
    }
}

// During a certificate rotation the machines carry the old and the new pin: the check says which
// one the served program's signer matched.
TEST_F(UpdateCheckTest, APinListSaysWhichPinMatched) {
    // The list has the other signer's pin first and blanks around the comma. The blanks must not
    // count as part of a pin, and positions count from 1, so the matching publisher's pin is
    // reported as 2 of 2.
    WriteSettings(WithPins(
        Settings(servers::check::kSigned, "UpdatePublisherKey={other-pin} , {publisher-pin}\r\n")));
    const CheckRun run = Run();
    EXPECT_EQ(run.ExitCode, 0u) << run.Out;
    EXPECT_EQ(run.Steps(), kAllOk);
    EXPECT_NE(run.DetailOf("settings").find("UpdatePublisherKey set, 2 pins"), std::string::npos)
        << run.DetailOf("settings");
    EXPECT_NE(run.DetailOf("signature")
                  .find("its key matches pin 2 of 2, UpdatePublisherKey=" + PinOf("publisher")),
              std::string::npos)
        << run.DetailOf("signature");
}

// A file of the signing material (tests/signing), by name.
fs::path SigningFile(const char* name) {
    return ThisProgramFolder().parent_path() / L"signing" / Utf8ToWide(name);
}

// The folder of the TLS servers, beside the test program's own; it holds their certificates under
// tls and their logs under logs.
fs::path TlsServers() {
    return ThisProgramFolder().parent_path() / L"tls-servers";
}

// "/pin FILE" on the test certificates and programs: the pin printed is OpenSSL's, with the
// setting that the certificate is for; a program speaks only through a valid signature, whatever
// certificate text it carries, and a certificate counts only where it begins its file. One run
// of the check per row: each row is a test of its own, so that a slow start of Wine under load
// costs one row its time, not the whole table.
struct PinCase {
    const char* name;
    const char* file;  // in the signing material; "server.pem": the TLS servers' certificate
    // What is printed, with "{publisher-pin}", "{other-pin}", "{ca-pin}", "{server-pin}" and
    // "{publisher-signer}" for what the fixtures made; empty: no pin, exit code 1 and a reason
    // on stderr.
    const char* out;
};

void PrintTo(const PinCase& c, std::ostream* out) {
    *out << c.name;
}

const PinCase kPinCases[] = {
    {"Pem", "publisher.pem", "UpdatePublisherKey={publisher-pin}\r\n"},
    {"Der", "publisher.der", "UpdatePublisherKey={publisher-pin}\r\n"},
    {"AnotherCertificate", "other.pem", "UpdatePublisherKey={other-pin}\r\n"},
    {"ASignedProgram", "signed.exe", "UpdatePublisherKey={publisher-pin}\r\n{publisher-signer}"},
    {"AnotherSignersProgram", "other-publisher.exe",
     "UpdatePublisherKey={other-pin}\r\nsigner: ok - \"Other Test Publisher\", the signature is "
     "valid on this machine\r\n"},
    {"ASignedProgramThatCarriesAnotherCertificatesText", "pem-inside.exe",
     "UpdatePublisherKey={publisher-pin}\r\n{publisher-signer}"},
    {"AProgramWhoseSignatureIsNotValid", "tampered.exe", ""},
    {"AnUnsignedProgram", "unsigned.exe", ""},
    {"AChainOfCertificatesIsTheFirst", "publisher-chain.pem",
     "UpdatePublisherKey={publisher-pin}\r\n"},
    {"ACertificateAfterText", "text-before.pem", ""},
    {"NoSuchFile", "missing.pem", ""},
    {"AServersCertificate", "server.pem", "ServerTlsKey={server-pin}\r\n"},
    {"ACertificateAuthoritys", "ca.pem",
     "UpdatePublisherKey={ca-pin}\r\nServerTlsKey={ca-pin}\r\nThis is a certificate "
     "authority's: a pin names the signer's or the server's own key, so take the pin of the "
     "certificate it issued.\r\n"},
};

// `text` with the placeholders of PinCase::out replaced.
std::string WithPinCaseValues(std::string text) {
    const std::string values[][2] = {
        {"{publisher-signer}", "signer: ok - \"" + std::string(kTestPublisher) +
                                   "\", the signature is valid on this machine\r\n"},
        {"{publisher-pin}", PinOf("publisher")},
        {"{other-pin}", PinOf("other")},
        {"{ca-pin}", ReadPin(SigningFile("ca.pin"))},
        {"{server-pin}", TlsPinOf("server")},
    };
    for (const auto& value : values) {
        for (std::size_t at = text.find(value[0]); at != std::string::npos;
             at = text.find(value[0], at + value[1].size())) {
            text.replace(at, value[0].size(), value[1]);
        }
    }
    return text;
}

class UpdateCheckPinTest : public UpdateCheckTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(UpdateCheckPinTest, PrintsTheKeyPinOfACertificateOrASignedProgram) {
    const PinCase& c = GetParam();
    for (const std::string& pin :
         {PinOf("publisher"), ReadPin(SigningFile("ca.pin")), TlsPinOf("server")}) {
        ASSERT_EQ(pin.size(), 64u);
    }
    const fs::path file = std::string(c.file) == "server.pem"
                              ? TlsServers() / L"tls" / L"server.pem"
                              : SigningFile(c.file);
    const CheckRun run = Run(L" /pin \"" + file.wstring() + L"\"", false);
    if (*c.out == '\0') {
        EXPECT_EQ(run.ExitCode, 1u);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err, "");
        return;
    }
    EXPECT_EQ(run.ExitCode, 0u) << run.Err;
    EXPECT_EQ(run.Out, WithPinCaseValues(c.out));
}

INSTANTIATE_TEST_SUITE_P(Files, UpdateCheckPinTest, ::testing::ValuesIn(kPinCases),
                         [](const ::testing::TestParamInfo<PinCase>& param) {
                             return std::string(param.param.name);
                         });

// Certificate text after the signature: the signer's pin, or none; never the text's.
TEST_F(UpdateCheckTest, PinOfAProgramNeverTakesCertificateTextAfterItsSignature) {
    const CheckRun appended =
        Run(L" /pin \"" + SigningFile("pem-appended.exe").wstring() + L"\"", false);
    EXPECT_EQ(appended.Out.find(PinOf("other")), std::string::npos) << appended.Out;
    EXPECT_TRUE(
        appended.ExitCode == 0u
            ? appended.Out ==
                  WithPinCaseValues("UpdatePublisherKey={publisher-pin}\r\n{publisher-signer}")
            : appended.Out.empty())
        << appended.ExitCode << ": " << appended.Out << appended.Err;
}

// The secure connection, against tests/servers/tls-servers, which serve the signed program to
// the user U over FTP with TLS required. Wine's Schannel never resumes a session, so the servers
// that carry a download do not require it (ProftpdNoReuse and VsftpdNoReuse).

struct SecureCase {
    const char* Name;
    const char* Address;
    // Written to Update.ini as it stands. An empty text gives a "ServerTls=" line without a value,
    // which behaves like plain FTP, and "Required" shows that capitals do not matter.
    const char* Tls;      // ServerTls
    const char* PinStem;  // ServerTlsKey: the pin of this certificate of tls-servers, or none
    // When true the test creates the marker file, whose presence makes active mode the remembered
    // one.
    bool Active;          // the remembered mode
    const char* Steps;
    // Parts that the detail of the connect line must contain, also when a later step is the one
    // that fails.
    std::vector<std::string> ConnectHolds;  // "{server-pin}": the pin of server.pem
};

// Must stay in the namespace of SecureCase, since GoogleTest finds it through the type of its
// argument.
void PrintTo(const SecureCase& c, std::ostream* out) {
    *out << c.Name;
}

class UpdateCheckSecureTest : public UpdateCheckTest,
                              public ::testing::WithParamInterface<SecureCase> {};

// Writes the settings of one case, notes how long the server's log is, runs the check, and
// compares the steps and the connect line. For a refused secure connection it then reads what the
// server logged during this run.
TEST_P(UpdateCheckSecureTest, ConnectsOnlyToTheServerItTrusts) {
    const SecureCase& c = GetParam();
    WriteSettings("[Settings]\r\nServerAddress=" + std::string(c.Address) + "\r\nServerUser=" +
                  servers::tls::kUser + "\r\nServerPassword=" + servers::tls::kPassword +
                  "\r\nServerSite=" + servers::tls::kSite +
                  "\r\n"
                  "UpdatePublisher=" +
                  kPublisher + "\r\nServerTls=" + c.Tls +
                  "\r\nServerTlsKey=" + (*c.PinStem ? TlsPinOf(c.PinStem) : "") + "\r\n");
    if (c.Active) {
        WriteAll(folder_ / L"TIdFTP-Last-Passive.txt", "");
    }
    const fs::path log = TlsServers() / L"logs" / (std::string(c.Address) + ".log");
    // The log keeps growing over several cases, so its length before the run marks where this
    // run's part begins. If it held 500 bytes before and holds 800 afterwards, only the last 300
    // are searched.
    const std::size_t logged = ReadAll(log).size();
    const CheckRun run = Run();
    EXPECT_EQ(run.Steps(), c.Steps) << run.Out;
    // Taken by value because the placeholder is replaced in the copy; the case itself stays
    // unchanged.
    for (std::string part : c.ConnectHolds) {
        const std::size_t at = part.find("{server-pin}");
        if (at != std::string::npos) {
            // 12 is the length of "{server-pin}". Only the first occurrence in a part is replaced.
            part.replace(at, 12, TlsPinOf("server"));
        }
        EXPECT_NE(run.DetailOf("connect").find(part), std::string::npos)
            << "\"" << part << "\" is not in: " << run.DetailOf("connect");
    }
    // A server that was refused, or that refused TLS, never hears the user, let alone the
    // password.
    const std::string tls = c.Tls;
    // Applies only where TLS was asked for and the connect step failed. A plain session sends the
    // user name before it can be refused, as in PlainAgainstTlsRequired, so finding USER in its
    // log would be correct.
    if (tls != "" && tls != "off" && run.Steps().find("connect:FAILED") != std::string::npos) {
        const std::string heard = ReadAll(log).substr(logged);
        EXPECT_EQ(heard.find("USER"), std::string::npos) << heard;
        EXPECT_EQ(heard.find("PASS"), std::string::npos) << heard;
    }
}

// The steps of a run that got no further than the connection, whether the check refused the server
// or the server refused the check.
constexpr char kRefusedAtConnect[] = "settings:ok internet:ok connect:FAILED";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheckSecureTest,
    ::testing::Values(
        SecureCase{"ProftpdPassive",
                   servers::tls::kProftpdNoReuse,
                   "required",
                   "",
                   false,
                   kAllOk,
                   {"passive mode, the remembered one; TLSv1.2; subject \"CN=kestrin, O=Kestrin "
                    "Tests\"; issuer \"CN=Kestrin Test Root CA, O=Kestrin Tests\"; trusted "
                    "through a root of this machine; server key pin {server-pin}"}},
        SecureCase{"ProftpdActive",
                   servers::tls::kProftpdNoReuseActive,
                   "required",
                   "",
                   true,
                   kAllOk,
                   {"active mode, the remembered one; TLSv1.2", "trusted through a root"}},
        SecureCase{"VsftpdPassive",
                   servers::tls::kVsftpdNoReuse,
                   "Required",
                   "",
                   false,
                   kAllOk,
                   {"passive mode, the remembered one; TLSv1.2", "trusted through a root"}},
        SecureCase{"VsftpdActive",
                   servers::tls::kVsftpdNoReuseActive,
                   "required",
                   "",
                   true,
                   kAllOk,
                   {"active mode, the remembered one; TLSv1.2", "trusted through a root"}},
        SecureCase{"PinnedKey",
                   servers::tls::kProftpdNoReusePinned,
                   "required",
                   "server",
                   false,
                   kAllOk,
                   {"trusted by its key pin; server key pin {server-pin}"}},
        // Accepted by its pin; its server then refuses the data connection that Wine cannot
        // resume.
        SecureCase{"OwnCertificatePinned",
                   servers::tls::kOwnCertificate,
                   "required",
                   "own",
                   false,
                   "settings:ok internet:ok connect:ok folder:ok download:FAILED",
                   {"subject \"CN=kestrin, O=Kestrin Own Server\"", "trusted by its key pin"}},
        SecureCase{"WrongName",
                   servers::tls::kWrongName,
                   "required",
                   "",
                   false,
                   kRefusedAtConnect,
                   {"certificate refused: not valid for the server name"}},
        SecureCase{"UntrustedRoot",
                   servers::tls::kUntrusted,
                   "required",
                   "",
                   false,
                   kRefusedAtConnect,
                   {"certificate refused: no chain to a root this machine trusts",
                    "issuer \"CN=Untrusted Test Root CA"}},
        SecureCase{"OwnCertificateWithoutPin",
                   servers::tls::kOwnCertificateRefusals,
                   "required",
                   "",
                   false,
                   kRefusedAtConnect,
                   {"certificate refused: no chain to a root this machine trusts"}},
        SecureCase{"Expired",
                   servers::tls::kExpired,
                   "required",
                   "",
                   false,
                   kRefusedAtConnect,
                   {"certificate refused: expired or not yet valid"}},
        SecureCase{"WrongPin",
                   servers::tls::kPinRefusals,
                   "required",
                   "own",
                   false,
                   kRefusedAtConnect,
                   {"certificate refused: the key matches no pin of ServerTlsKey",
                    "server key pin {server-pin}"}},
        SecureCase{"ServerWithoutTls",
                   servers::tls::kWithoutTls,
                   "required",
                   "",
                   false,
                   kRefusedAtConnect,
                   {"The server refused a secure connection (reply 500)"}},
        SecureCase{"PlainAsBefore",
                   servers::tls::kPlainSessions,
                   "off",
                   "",
                   false,
                   kAllOk,
                   {"passive mode, the remembered one"}},
        SecureCase{"PlainAgainstTlsRequired",
                   servers::tls::kPlainAgainstRequired,
                   "",
                   "",
                   false,
                   kRefusedAtConnect,
                   {"The server refused the user name"}}),
    [](const ::testing::TestParamInfo<SecureCase>& param) { return param.param.Name; });

// "yes" is not a value that ServerTls takes, and "abc" is not 64 hexadecimal digits. Both must
// stop the run before anything connects.
TEST_F(UpdateCheckTest, MalformedSecureSettingsStopAtTheSettings) {
    for (const char* extra : {"ServerTls=yes\r\n", "ServerTls=required\r\nServerTlsKey=abc\r\n"}) {
        SCOPED_TRACE(extra);
        WriteSettings(Settings(servers::check::kSigned, extra));
        const CheckRun run = Run();
        EXPECT_EQ(run.Steps(), "settings:FAILED") << run.Out;
        // Matches in both rounds, since "ServerTlsKey" begins with the same letters.
        EXPECT_NE(run.DetailOf("settings").find("ServerTls"), std::string::npos);
    }
}

TEST_F(UpdateCheckTest, AnyArgumentIsAUsageErrorAndRunsNoStep) {
    WriteSettings(Settings(servers::check::kSigned));
    struct Case {
        const wchar_t* Arguments;
        bool Help;  // usage on stdout; otherwise the error and the usage on stderr
    };
    for (const Case& c :
         {Case{L" /?", true}, Case{L" --help", true}, Case{L" now", false},
          Case{L" /? extra", false}, Case{L" /pin", false}, Case{L" /pin a.pem b.pem", false}}) {
        SCOPED_TRACE(WideToUtf8(c.Arguments));
        const CheckRun run = Run(c.Arguments, false);
        EXPECT_EQ(run.ExitCode, 2u);
        if (c.Help) {
            EXPECT_EQ(run.Out.rfind("Usage: UpdateCheck.exe\r\n", 0), 0u) << run.Out;
            EXPECT_EQ(run.Err, "");
        } else {
            EXPECT_EQ(run.Out, "");
            EXPECT_EQ(
                run.Err.rfind("UpdateCheck takes no arguments but /pin FILE, /last or /each.", 0),
                0u)
                << run.Err;
            EXPECT_NE(run.Err.find("Usage: UpdateCheck.exe"), std::string::npos) << run.Err;
        }
        EXPECT_EQ(run.Out.find("settings:"), std::string::npos) << run.Out;
    }
}

// The last line looks at the program folder as Update.exe would use it: each problem that would
// make a run fail is named, and nothing in the folder is changed (Run checks that).
enum class FolderProblem { UserMissing, OldCopyHeld, OldCopyIsAFolder, PathNotAnsi };

struct StartCase {
    const char* Name;
    FolderProblem Problem;
    const char* Says;
};

void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.Name;
}

class UpdateCheckStartTest : public UpdateCheckTest,
                             public ::testing::WithParamInterface<StartCase> {};

TEST_P(UpdateCheckStartTest, NamesWhatTheProgramFolderWouldMakeFail) {
    const StartCase& c = GetParam();
    FileHandle held;
    switch (c.Problem) {
        case FolderProblem::UserMissing:
            fs::remove(folder_ / L"User");
            break;
        case FolderProblem::OldCopyHeld:
            // The share mode of a running program's image: readers only.
            held.Reset(CreateFileW((folder_ / L"UpdateContractor.exe").c_str(), GENERIC_READ,
                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(held);
            break;
        case FolderProblem::OldCopyIsAFolder:
            fs::remove(folder_ / L"UpdateContractor.exe");
            fs::create_directory(folder_ / L"UpdateContractor.exe");
            break;
        case FolderProblem::PathNotAnsi: {
            // U+0416 (Cyrillic Zhe) is in no Western code page.
            const fs::path other = root_ / L"Kestrin \u0416";
            if (StringFromAnsi(StringToAnsi(other.wstring())) == other.wstring()) {
                GTEST_SKIP() << "the ANSI code page holds the test character";
            }
            fs::rename(folder_, other);
            folder_ = other;
            break;
        }
    }
    WriteSettings(Settings(servers::check::kSigned));
    const CheckRun run = Run();
    EXPECT_EQ(run.ExitCode, 1u) << run.Out;
    EXPECT_EQ(run.Steps(),
              "settings:ok internet:ok connect:ok folder:ok download:ok signature:ok "
              "program folder:FAILED")
        << run.Out;
    EXPECT_NE(run.DetailOf("program folder").find(c.Says), std::string::npos)
        << run.DetailOf("program folder");
}

// Each case expects a part of the start line's detail. For the held file that includes the message
// in quotes, so a change of its wording has to be made here too.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheckStartTest,
    ::testing::Values(
        StartCase{"UserMissing", FolderProblem::UserMissing, "the folder User\\ is missing"},
        StartCase{"OldCopyHeld", FolderProblem::OldCopyHeld,
                  "held open by a running program (the update program itself, or a scanner): "
                  "\"Update program is already running.\""},
        StartCase{"OldCopyIsAFolder", FolderProblem::OldCopyIsAFolder,
                  "a folder named UpdateContractor.exe"},
        StartCase{"PathNotAnsi", FolderProblem::PathNotAnsi,
                  "characters that the ANSI code page cannot hold"}),
    [](const ::testing::TestParamInfo<StartCase>& param) { return param.param.Name; });

TEST_F(UpdateCheckTest, TheProgramFolderLineSaysWhatThisFolderOffers) {
    WriteSettings(Settings(servers::check::kSigned));
    const CheckRun run = Run();
    EXPECT_EQ(run.Steps(), kAllOk) << run.Out;
    const std::string start = run.DetailOf("program folder");
    for (const char* part :
         {"User\\ found", "a new file can be made in the folder",
          "the old UpdateContractor.exe can be removed", "the start check passes in this folder"}) {
        EXPECT_NE(start.find(part), std::string::npos) << start;
    }
}

}  // namespace
}  // namespace kestrin::test
