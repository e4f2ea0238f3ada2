// The run's record as the real Update.exe keeps it under Wine, and UpdateCheck.exe /last reading
// it back. Wine's SHGetKnownFolderPath ignores LOCALAPPDATA and USERPROFILE, so the record lives
// in the prefix's own user folder: the cases run one at a time and each clears the record's files
// before and after itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/Win32Handle.h"
#include "StrLib/StrLib.h"
#include "tests/e2e/UpdateWatcher.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/RealProgram.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"
#include "tests/support/TestSigning.h"
#include "tests/support/UserInternetSettings_win.h"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;
namespace servers = test::servers;  // the address table, tests/servers/addresses

constexpr char kBom[] = "\xEF\xBB\xBF";

// Everything but the site's name, which holds the user name: the user name must appear nowhere
// else.
std::string WithoutSite(std::string text) {
    const std::string site = servers::run::kSite;
    for (std::size_t at = text.find(site); at != std::string::npos; at = text.find(site, at)) {
        text.erase(at, site.size());
    }
    return text;
}

// A program folder with Update.exe, Update.ini and User, and the record's folder cleared.
class RunLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No "kestrin" in the scratch folder's name: the record is searched for the user name.
        scratch_ = test::NewScratchFolder(L"runlog-");
        folder_ = scratch_.Path() / L"Suite";
        fs::create_directories(folder_ / L"User");
        fs::copy_file(ThisProgramFolder() / L"Update.exe", folder_ / L"Update.exe");
        fs::copy_file(ThisProgramFolder() / L"UpdateCheck.exe", folder_ / L"UpdateCheck.exe");
        recordFolder_ = RunRecordFolder();
        ASSERT_FALSE(recordFolder_.empty());
        fs::create_directories(recordFolder_);
        ClearRecord();
    }

    void TearDown() override { ClearRecord(); }

    void ClearRecord() {
        for (const fs::path& file : {Record(), Kept()}) {
            std::error_code error;
            if (fs::is_directory(fs::symlink_status(file, error))) {
                fs::remove_all(file, error);
            }
            EXPECT_TRUE(RemoveEntry(file)) << file.string();
        }
    }

    fs::path Record() const { return recordFolder_ / L"Update.log"; }
    fs::path Kept() const { return recordFolder_ / L"Update.log.1"; }

    void WriteSettings(const std::string& address, const std::string& more,
                       const std::string& publisher = kTestPublisher) {
        WriteAll(folder_ / L"Update.ini", std::string(kBom) + "[Settings]\r\nServerAddress=" +
                                              address + "\r\nServerUser=" + servers::run::kUser +
                                              "\r\nServerPassword=" + servers::run::kPassword +
                                              "\r\nServerSite=" + servers::run::kSite +
                                              "\r\nUpdatePublisher=" + publisher + "\r\n" + more);
    }

    RunReport Run() {
        RunOptions options;
        options.programFolder = folder_;
        options.recordFile = scratch_.Path() / L"started.txt";
        const RunReport report = RunUpdate(options);
        EXPECT_TRUE(report.started) << "error " << report.startError;
        EXPECT_TRUE(report.exited);
        EXPECT_EQ(report.exitCode, 0u);
        return report;
    }

    // UpdateCheck.exe /last from the program folder: its exit code and its output.
    std::pair<DWORD, std::string> Last() {
        const fs::path output = scratch_.Path() / L"last.txt";
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const FileHandle file(CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                          CREATE_ALWAYS, 0, nullptr));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = file.Get();
        startup.hStdError = file.Get();
        const std::wstring program = (folder_ / L"UpdateCheck.exe").wstring();
        std::wstring commandLine = L"\"" + program + L"\" /last";
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW, nullptr, folder_.c_str(), &startup, &process)) {
            ADD_FAILURE() << "cannot start UpdateCheck.exe: " << GetLastError();
            return {~0ul, ""};
        }
        const ProcessHandle processHandle(process.hProcess);
        const ThreadHandle thread(process.hThread);
        EXPECT_EQ(WaitForSingleObject(processHandle.Get(), 60000), WAIT_OBJECT_0);
        DWORD code = ~0ul;
        GetExitCodeProcess(processHandle.Get(), &code);
        return {code, ReadAll(output)};
    }

    ScratchFolder scratch_;
    fs::path folder_;
    fs::path recordFolder_;
};

struct RecordRow {
    const char* name;
    const char* server;
    const char* publisher;
    const wchar_t* shown;            // null: handed over, the window closed
    std::vector<std::string> lines;  // in the block, in this order
};

void PrintTo(const RecordRow& row, std::ostream* out) {
    *out << row.name;
}

class RunLogRecordTest : public RunLogTest, public ::testing::WithParamInterface<RecordRow> {};

// Each run writes its block, with the lines of the steps as they happened, and UpdateCheck.exe
// /last prints that block; neither the password nor the user name is in it.
TEST_P(RunLogRecordTest, EachRunWritesItsBlockAndLastPrintsIt) {
    const RecordRow& row = GetParam();
    WriteSettings(row.server, "RunLog=on\r\n", row.publisher);
    const RunReport report = Run();
    if (row.shown != nullptr) {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, row.shown}));
    } else {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
    }

    const std::string record = ReadAll(Record());
    ASSERT_EQ(record.rfind(std::string(kBom) + "==== Update.exe run ", 0), 0u) << record;
    std::size_t at = 0;
    for (const std::string& line : row.lines) {
        const std::size_t found = record.find("\r\n" + line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << record;
        at = found + 2;
    }
    EXPECT_EQ(record.find(servers::run::kPassword), std::string::npos) << record;
    EXPECT_EQ(WithoutSite(record).find(servers::run::kUser), std::string::npos) << record;
    // Every line ends with CR LF.
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (record[i] == '\n') {
            EXPECT_EQ(record[i - 1], '\r');
        }
    }

    const auto [code, output] = Last();
    EXPECT_EQ(code, 0u) << output;
    EXPECT_EQ(output, record.substr(3));
}

INSTANTIATE_TEST_SUITE_P(
    RunLogRows, RunLogRecordTest,
    ::testing::Values(RecordRow{"HandedOver",
                                servers::run::kSigned,
                                kTestPublisher,
                                nullptr,
                                {"version: Update.exe 1.0.0.0", "program folder: ",
                                 "firewall: FAILED - ", "settings: ok - ", "internet: ok - ",
                                 "remove: ok - none there: no old UpdateContractor.exe stood in "
                                 "the folder",
                                 "connect: ok - passive mode, the remembered one", "folder: ok - ",
                                 "download: ok - UpdateContractor.exe, ",
                                 "signature: ok - signed by ",
                                 "start: ok - UpdateContractor.exe was started",
                                 "shown: nothing, the window closed"}},
                      RecordRow{"NoServer",
                                servers::run::kNoServer,
                                kTestPublisher,
                                kCannotConnect,
                                {"settings: ok - ", "internet: ok - ", "remove: ok - ",
                                 "connect: FAILED - refused: nothing listens at port 21 "
                                 "there (error 10061)",
                                 "shown: \"Can not connect to Kestrin website.\"\r\n"}},
                      RecordRow{"SignatureRefused",
                                servers::run::kOtherPublisher,
                                kTestPublisher,
                                kCannotRun,
                                {"download: ok - ", "signature: FAILED - signed by ",
                                 "shown: \"Can not run the downloaded update program.\"\r\n"}}),
    [](const ::testing::TestParamInfo<RecordRow>& row) { return std::string(row.param.name); });

// A web folder with ServerProxy empty, and the user's Internet settings naming a configuration
// script (served by the plain server of tests/servers/web-servers, written here) that sends the
// web server through a proxy: the run goes through that proxy (its log shows the tunnel), and
// the record's settings line names the folder with the proxy and where it came from, as the
// connect line names the proxy that carried the request. The prefix's settings are put back at
// the end (the cases run one at a time).
TEST_F(RunLogTest, TheRecordNamesTheProxyThatTheUsersScriptGaveAndTheRunWentThroughIt) {
    namespace web = servers::web;
    const std::string folder = std::string("https://") + web::kWalkGood + "/files/signed/";
    const std::string proxy = std::string(web::kRunScriptProxy) + ":3128";
    const fs::path webServers = BuildFolder() / L"web-servers";
    WriteAll(webServers / L"root" / L"plain" / L"run-log.pac",
             "function FindProxyForURL(url, host) {\n"
             "    if (host == \"" +
                 std::string(web::kWalkGood) + "\") return \"PROXY " + proxy +
                 "\";\n"
                 "    return \"DIRECT\";\n"
                 "}\n");
    const fs::path proxyLog = webServers / L"logs" / (Utf8ToWide(web::kRunScriptProxy) + L".log");
    const std::size_t logged = fs::exists(proxyLog) ? ReadAll(proxyLog).size() : 0;
    const SavedProxySettings saved;
    UseProxySettings(UserProxySettings{
        "", "", "http://" + std::string(web::kScripts) + ":8080/run-log.pac", false});
    WriteSettings(folder, "RunLog=on\r\nServerProxy=\r\nServerTlsKey=" +
                              ReadPin(webServers / L"tls" / L"server.pin") + "\r\n");

    const RunReport report = Run();
    EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
    const std::string heard = ReadAll(proxyLog).substr(logged);
    EXPECT_NE(heard.find(std::string("CONNECT ") + web::kWalkGood + ":443"), std::string::npos)
        << heard;

    const std::string record = ReadAll(Record());
    for (const std::string& line :
         std::vector<std::string>{"\r\nsettings: ok - ",
                                  "; web folders: " + folder + " through the proxy " + proxy +
                                      " (from a configuration script, ServerProxy empty)",
                                  std::string("\r\nconnect: ok - "),
                                  folder + "UpdateContractor.exe through the proxy " + proxy +
                                      " (a configuration script): HTTP 200",
                                  std::string("\r\nstart: ok - ")}) {
        EXPECT_NE(record.find(line), std::string::npos) << line << " in\n" << record;
    }
    EXPECT_EQ(record.find(servers::run::kPassword), std::string::npos) << record;
}

TEST_F(RunLogTest, WithoutRunLogNothingIsWrittenAndLastSaysHowToTurnItOn) {
    for (const char* more : {"", "RunLog=\r\n", "RunLog=yes\r\n"}) {
        SCOPED_TRACE(more);
        WriteSettings(servers::run::kNoServer, more);
        const RunReport report = Run();
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, kCannotConnect}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(Record())));
    }
    const auto [code, output] = Last();
    EXPECT_NE(code, 0u);
    EXPECT_NE(output.find("RunLog=on"), std::string::npos) << output;
}

// A link planted at the record's name is never written through: what it points at stays as it
// was.
TEST_F(RunLogTest, ALinkAtTheRecordsNameIsNotFollowed) {
    const fs::path target = scratch_.Path() / L"elsewhere.txt";
    WriteAll(target, "not the record");
    MakeSymlink(target, Record());
    WriteSettings(servers::run::kNoServer, "RunLog=on\r\n");
    const RunReport report = Run();
    EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, kCannotConnect}));
    EXPECT_EQ(ReadAll(target), "not the record");
}

// A record at its bound is kept once as Update.log.1 and a new one begun.
TEST_F(RunLogTest, ARecordAtTheBoundRollsOver) {
    const std::string full = kBom + std::string("==== Update.exe run before\r\n") +
                             std::string(1024 * 1024 - 40, 'x') + "\r\n";
    WriteAll(Record(), full);
    WriteAll(Kept(), "the one kept before");
    WriteSettings(servers::run::kNoServer, "RunLog=on\r\n");
    (void)Run();
    EXPECT_EQ(ReadAll(Kept()), full);
    const std::string record = ReadAll(Record());
    EXPECT_EQ(record.rfind(std::string(kBom) + "==== Update.exe run ", 0), 0u);
    EXPECT_NE(record.find("\r\nconnect: FAILED - "), std::string::npos) << record;
    EXPECT_LT(record.size(), 64u * 1024);
}

// A record that cannot be written (a folder at its name) changes nothing of the run: the same
// text in red, the close five seconds later, exit code 0.
TEST_F(RunLogTest, ARecordThatCannotBeWrittenLeavesTheRunAsItIs) {
    fs::create_directory(Record());
    WriteSettings(servers::run::kNoServer, "RunLog=on\r\n");
    const RunReport report = Run();
    EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, kCannotConnect}));
    EXPECT_TRUE(report.statusRed);
    ASSERT_TRUE(report.statusChangedAt.has_value());
    const auto shownFor = std::chrono::duration_cast<std::chrono::milliseconds>(
                              report.exitedAt - *report.statusChangedAt)
                              .count();
    EXPECT_GE(shownFor, 4500);
    EXPECT_LE(shownFor, 9000);
    EXPECT_TRUE(fs::is_directory(Record()));
    EXPECT_TRUE(fs::is_empty(Record()));
}

}  // namespace
}  // namespace kestrin::test
