// ServerAddress as a host name or an IPv6 address, as the user meets it: the real Update.exe under
// Wine in a network of its own (tests/servers/private-network), whose names come from a hosts
// file and a name server of the test's own, and whose ::1 has a ProFTPD of its own:
//   two.kestrin.test     the name server's answer: NoServer, then Serves
//   six.kestrin.test     the hosts file: ::1
//   silent.kestrin.test  the name server never answers
//   missing.kestrin.test does not exist
// Each case turns the run's record on (RunLog=on) and reads its connect line, which names every
// address tried, as support staff would. The cases run one at a time: the record is the prefix's
// one.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/File/File.h"
#include "StrLib/StrLib.h"
#include "tests/e2e/UpdateWatcher.h"
#include "tests/support/RealProgram.h"
#include "tests/support/TestServers.h"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;
namespace servers = test::servers::names;  // the address table, tests/servers/addresses
using std::chrono::milliseconds;

constexpr wchar_t kLocalCopy[] = L"UpdateContractor.exe";
constexpr wchar_t kDownload[] = L"UpdateContractor.exe.part";
constexpr wchar_t kMarker[] = L"TIdFTP-Last-Passive.txt";
constexpr char kMarkerWritten[] = "TIdFTP.Passive=False\r\n";

// The look-up's bound, as the deployment guide states it.
constexpr auto kLookUpBound = std::chrono::seconds(15);

fs::path NetworkFolder() {
    return BuildFolder() / L"names-network";
}

fs::path ServerLog(std::string address) {
    for (char& c : address) {
        c = c == ':' ? '-' : c;
    }
    return NetworkFolder() / L"logs" / (Utf8ToWide(address) + L".log");
}

// The log's lines from byte `from` on.
std::vector<std::string> LinesSince(const fs::path& file, std::size_t from) {
    const std::string text = ReadAll(file);
    std::istringstream in(from < text.size() ? text.substr(from) : std::string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The first words of the lines, joined by single spaces.
std::string Commands(const std::vector<std::string>& lines) {
    std::string commands;
    for (const std::string& line : lines) {
        if (!commands.empty()) {
            commands += ' ';
        }
        commands += line.substr(0, line.find(' '));
    }
    return commands;
}

struct NameRow {
    const char* name;
    const char* serverAddress;  // the setting, as the deployer writes it
    bool activeRemembered;      // a marker before the run: active mode first
    const wchar_t* text;        // the status text shown in red; nullptr: handed over
    const char* carrier;        // when handed over: the server whose log shows the session
    const char* session;        // the commands of that session
    std::vector<std::string> connectLine;  // in the record's connect line, in this order
    bool silentNameServer = false;         // the look-up fails at its bound, not at once
};

void PrintTo(const NameRow& row, std::ostream* out) {
    *out << row.name;
}

constexpr char kPassive[] = "HOST USER PASS TYPE CWD EPSV RETR QUIT";
constexpr char kActive[] = "HOST USER PASS TYPE CWD EPRT RETR QUIT";

const NameRow kRows[] = {
    {"NameWhoseFirstAddressHasNoServer",
     "two.kestrin.test",
     false,
     nullptr,
     servers::kServes,
     kPassive,
     {"2 addresses tried: [1] " + std::string(servers::kNoServer) +
          " (two.kestrin.test): refused: nothing listens at port 21 there",
      "[2] " + std::string(servers::kServes) +
          " (two.kestrin.test): logged in in passive mode, carried the file"}},
    {"Ipv6ByNameInPassiveMode",
     "six.kestrin.test",
     false,
     nullptr,
     servers::kIpv6,
     kPassive,
     {"1 address tried: [1] ::1 (six.kestrin.test): logged in in passive mode, carried the file"}},
    {"Ipv6WrittenOutInActiveMode", "::1", true, nullptr, servers::kIpv6, kActive, {}},
    {"NameThatDoesNotExist",
     "missing.kestrin.test",
     false,
     kCannotConnect,
     nullptr,
     nullptr,
     {"[1] missing.kestrin.test: no address"}},
    {"NameServerThatNeverAnswers",
     "silent.kestrin.test",
     false,
     kCannotConnect,
     nullptr,
     nullptr,
     {"[1] silent.kestrin.test: no address"},
     true},
};

class NameTest : public ::testing::TestWithParam<NameRow> {
  protected:
    void SetUp() override {
        folder_.emplace(Utf8ToWide(GetParam().name));
        const fs::path records = RunRecordFolder();
        ASSERT_FALSE(records.empty());
        record_ = records / L"Update.log";
        fs::create_directories(record_.parent_path());
        ASSERT_TRUE(RemoveEntry(record_));
    }
    void TearDown() override { EXPECT_TRUE(RemoveEntry(record_)); }

    void WriteSettings(const std::string& address) const {
        WriteAll(folder_->Path() / L"Update.ini",
                 "\xEF\xBB\xBF[Settings]\r\nServerAddress=" + address + "\r\nServerUser=" +
                     servers::kUser + "\r\nServerPassword=" + servers::kPassword +
                     "\r\nServerSite=" + servers::kSite + "\r\nUpdatePublisher=" + kTestPublisher +
                     "\r\nRunLog=on\r\n");
    }

    // The record's connect line.
    [[nodiscard]] std::string ConnectLine() const {
        for (const std::string& line : LinesSince(record_, 0)) {
            if (line.find("connect: ") != std::string::npos) {
                return line;
            }
        }
        return {};
    }

    std::optional<ProgramFolder> folder_;
    fs::path record_;
};

TEST_P(NameTest, ReachesTheServerByItsNameOrAddressOrShowsThatItCannotConnect) {
    const NameRow& row = GetParam();
    const fs::path folder = folder_->Path();
    WriteSettings(row.serverAddress);
    if (row.activeRemembered) {
        WriteAll(folder / kMarker, "written by an earlier version");
    }
    const fs::path serverLog = row.carrier != nullptr ? ServerLog(row.carrier) : fs::path();
    const std::size_t logFrom = serverLog.empty() ? 0 : ReadAll(serverLog).size();
    const fs::path questions = NetworkFolder() / L"logs" / L"names.log";
    const std::size_t questionsFrom = ReadAll(questions).size();

    const milliseconds limit(90000);
    const RunReport report = RunUpdateIn(folder, folder_->RecordFile(), limit);
    ASSERT_EQ(NotRunToTheEnd(report, limit), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / kDownload)));
    const std::string connect = ConnectLine();
    std::size_t at = 0;
    for (const std::string& part : row.connectLine) {
        at = connect.find(part, at);
        EXPECT_NE(at, std::string::npos) << "no \"" << part << "\" in order in: " << connect;
    }
    if (row.text == nullptr) {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
        EXPECT_TRUE(folder_->WaitForRecord(milliseconds(15000)))
            << "the update program was not started";
        EXPECT_TRUE(ReadAll(folder / kLocalCopy) ==
                    ReadAll(BuildFolder() / L"signing" / L"signed.exe"))
            << "the program folder does not hold the served program";
        // The server may log the session's QUIT a moment after the client has gone.
        std::vector<std::string> session = LinesSince(serverLog, logFrom);
        for (int wait = 0; wait < 250 && (session.empty() || !session.back().starts_with("QUIT"));
             ++wait) {
            Sleep(20);
            session = LinesSince(serverLog, logFrom);
        }
        EXPECT_EQ(Commands(session), row.session);
        for (const std::string& line : session) {
            // An IPv6 session speaks the extended commands alone, naming the family.
            EXPECT_FALSE(line.starts_with("PASV") || line.starts_with("PORT")) << line;
            if (line.starts_with("EPRT")) {
                EXPECT_TRUE(line.starts_with("EPRT |2|::1|")) << line;
            }
        }
        // The marker tells the mode that carried the file.
        if (row.activeRemembered) {
            EXPECT_EQ(ReadAll(folder / kMarker), kMarkerWritten);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / kMarker)));
        }
    } else {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, row.text}));
        EXPECT_TRUE(report.statusRed) << "the status text is not drawn in pure red";
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / kLocalCopy)));
        EXPECT_FALSE(folder_->WaitForRecord(milliseconds(300))) << "a program was started";
        // The name was asked for: the text is the name's, not that of a look-up never made.
        const std::vector<std::string> asked = LinesSince(questions, questionsFrom);
        EXPECT_NE(std::find(asked.begin(), asked.end(), std::string(row.serverAddress) + " 1"),
                  asked.end());
        ASSERT_TRUE(report.statusChangedAt.has_value());
        // A name that does not exist fails at once; a silent name server is given up on at the
        // look-up's bound, though the system would wait 30 s here (the 10 s beyond the bound are
        // the run's start on a loaded machine). Then the red text stays five seconds.
        const auto failedAfter = *report.statusChangedAt - report.startedAt;
        EXPECT_LT(failedAfter, kLookUpBound + std::chrono::seconds(10));
        if (row.silentNameServer) {
            EXPECT_GT(failedAfter, kLookUpBound - std::chrono::seconds(1));
        }
        EXPECT_LT(report.exitedAt - *report.statusChangedAt, std::chrono::seconds(8));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, NameTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<NameRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace kestrin::test
