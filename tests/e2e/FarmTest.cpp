// ServerAddress naming several servers, as the user meets it: the real Update.exe under Wine
// against a list of the fault server's addresses (run-servers). A server that cannot deliver
// (busy, without the file, not there) gives way to the next; when none delivers, the window
// shows the text that the last address tried earns.
//
// The rows run side by side: a row that hands over reads the log of a server of its own, and
// RunObserver gives each window a place of its own on the screen.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/e2e/RunObserver.h"
#include "tests/e2e/UpdateWatcher.h"
#include "tests/support/RealProgram.h"
#include "tests/support/TestServers.h"

namespace kestrin::test {
namespace {

namespace servers = test::servers::runfault;  // the address table, tests/servers/addresses

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr wchar_t kLocalCopy[] = L"UpdateContractor.exe";
constexpr wchar_t kDownload[] = L"UpdateContractor.exe.part";

struct FarmRow {
    const char* name;
    std::vector<const char*> servers;  // ServerAddress, in this order
    const wchar_t* text;               // the status text shown in red; nullptr: handed over
    const char* carrier;               // when handed over: the server whose log shows the file
};

void PrintTo(const FarmRow& row, std::ostream* out) {
    *out << row.name;
}

std::string ListOf(const std::vector<const char*>& servers) {
    std::string list;
    for (const char* server : servers) {
        if (!list.empty()) {
            list += ", ";
        }
        list += server;
    }
    return list;
}

const FarmRow kRows[] = {
    {"FirstBusy", {servers::kFarmBusy, servers::kFarmServesA}, nullptr, servers::kFarmServesA},
    {"FirstLacksTheFile",
     {servers::kFarmNoFile, servers::kFarmServesB},
     nullptr,
     servers::kFarmServesB},
    {"FirstHasNoServer",
     {servers::kFarmNoServer, servers::kFarmServesC},
     nullptr,
     servers::kFarmServesC},
    // Nobody delivers: the last address tried decides the text.
    {"LastLacksTheFile", {servers::kFarmNoServer, servers::kFarmNoFile}, kMissing, nullptr},
    {"LastHasNoServer", {servers::kFarmNoFile, servers::kFarmNoServer}, kCannotConnect, nullptr},
};

class FarmTest : public ::testing::TestWithParam<FarmRow> {
  protected:
    void SetUp() override { folder_.emplace(Utf8ToWide(GetParam().name)); }

    std::optional<ProgramFolder> folder_;
};

TEST_P(FarmTest, MovesOnToTheServerThatDeliversOrShowsTheLastOnesText) {
    const FarmRow& row = GetParam();
    const fs::path folder = folder_->Path();
    folder_->WriteSettings(ListOf(row.servers));
    const std::size_t logFrom =
        row.carrier != nullptr ? ReadAll(FaultServerLog(row.carrier)).size() : 0;

    RunObserver observer(folder / L"Update.exe");
    const milliseconds limit(120000);
    const RunReport report = RunUpdateIn(folder, folder_->RecordFile(), limit);
    const ObservedRun seen = observer.Stop();

    ASSERT_EQ(NotRunToTheEnd(report, limit), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / kDownload)));
    if (row.text == nullptr) {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
        EXPECT_TRUE(folder_->WaitForRecord(milliseconds(15000)))
            << "the update program was not started";
        EXPECT_EQ(ReadAll(folder / kLocalCopy),
                  ReadAll(BuildFolder() / L"signing" / L"signed.exe"));
        // The whole session happened at the server that carried the file, in passive mode.
        EXPECT_EQ(CommandsSince(row.carrier, logFrom), "HOST USER PASS TYPE CWD EPSV RETR QUIT");
    } else {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, row.text}));
        EXPECT_TRUE(seen.placed) << "the window never reached its own place on the screen";
        EXPECT_TRUE(seen.statusRed) << "the status text is not drawn in pure red";
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / kLocalCopy)));
        EXPECT_FALSE(folder_->WaitForRecord(milliseconds(300))) << "a program was started";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FarmTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FarmRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace kestrin::test
