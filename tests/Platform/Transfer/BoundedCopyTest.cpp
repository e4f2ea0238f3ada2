/*
 * Exercises CopyIntoFile, which moves a stream into a new file under bounds on size, waiting,
 * speed and total time, and JudgeEnd, which decides whether the stream's end counts as a complete
 * file. A scripted stream takes the network's place and plays its pieces with pauses, while a
 * recorder keeps the progress calls. The tests compare those calls, the result or error, and the
 * bytes left in the file. Tests that read the file back close it first.
 */
#include "Platform/Transfer/BoundedCopy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/Net/Socket.h"
#include "StrLib/StrLib.h"
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"

namespace kestrin {
namespace {

using std::chrono::milliseconds;

// A stream that delivers its script: each piece after its pause, then its end. A pause that runs
// past the reader's deadline ends that wait as a socket's would, timed out, and the piece comes
// at the next wait (after what is left of its pause).
class ScriptedStream final : public Transport {
  public:
    // The pause counts from the Receive call that waits for the piece, not from the piece before
    // it.
    struct Piece {
        std::string Bytes;
        milliseconds Pause{0};
    };

    ScriptedStream(std::vector<Piece> script, bool endConfirmed = true)
        : script_(std::move(script)), endConfirmed_(endConfirmed) {}

    void SendAll(std::string_view, Deadline) override {}
    std::size_t Receive(char* buffer, std::size_t size, Deadline deadline) override {
        // The script's end is told as 0 bytes, at once and on each further call. A piece with
        // empty Bytes would also return 0 and look like the end, so scripts need non-empty pieces.
        if (next_ == script_.size()) {
            return 0;
        }
        Piece& piece = script_[next_];
        const Deadline due = SteadyClock::now() + piece.Pause;
        // With a pause of 400 ms and a deadline 100 ms away, this sleeps 100 ms, keeps about 300
        // ms for the next call and throws. The piece stays undelivered.
        if (due > deadline) {
            SleepUntil(deadline);
            // If the sleep ran past `due`, the rest is zero or negative and the next call delivers
            // without waiting.
            piece.Pause = std::chrono::duration_cast<milliseconds>(due - SteadyClock::now());
            // CopyIntoFile turns this into a TransferError whose message carries the text, which
            // the table of bounds below expects.
            throw SocketError(L"timed out", 0, true);
        }
        SleepUntil(due);
        // A piece larger than the buffer takes several calls, and only the first of them may wait.
        piece.Pause = milliseconds(0);
        // One call never joins two pieces: with room for 2 bytes, "abc" comes as "ab" and then
        // "c". Tests that expect one progress call for each piece rely on this.
        const std::size_t taken = std::min(size, piece.Bytes.size());
        std::copy_n(piece.Bytes.data(), taken, buffer);
        piece.Bytes.erase(0, taken);
        if (piece.Bytes.empty()) {
            ++next_;
        }
        return taken;
    }
    // Fixed by the constructor, whatever part of the script has been delivered.
    bool EndConfirmed() const noexcept override { return endConfirmed_; }
    void Close() noexcept override {}
    std::wstring Describe() const override { return L"script"; }

  private:
    // A wait of the system may end a little early (under Wine it does): a socket's wait never
    // ends before its deadline.
    static void SleepUntil(Deadline when) {
        while (SteadyClock::now() < when) {
            std::this_thread::sleep_until(when);
        }
    }

    std::vector<Piece> script_;
    std::size_t next_ = 0;
    bool endConfirmed_;
};

struct Progress {
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> Calls;
    // The callback holds a pointer to this object, so the object must stay in place and outlive
    // the copy.
    CopyProgress Callback() {
        return [this](std::uint64_t arrived, std::optional<std::uint64_t> total) {
            Calls.emplace_back(arrived, total);
        };
    }
};

class BoundedCopyTest : public ::testing::Test {
  protected:
    ScratchFolder scratch_ = test::NewScratchFolder(L"BoundedCopyTest-");
    // Initialised from scratch_, so it has to be declared after it.
    std::filesystem::path file_ = scratch_.Path() / "download.part";
};

TEST_F(BoundedCopyTest, CopiesTheWholeStreamAndReportsEachArrival) {
    ScriptedStream stream({{"abc"}, {"defg"}, {std::string(3, 'h')}});
    NewFile file = NewFile::CreateFresh(file_);
    Progress progress;
    const CopyEnd end = CopyIntoFile(stream, file, CopyBounds{}, 0, 10, progress.Callback());
    file.Close();
    EXPECT_EQ(end.Bytes, 10u);
    EXPECT_TRUE(end.Confirmed);
    EXPECT_EQ(test::ReadAll(file_), "abcdefghhh");
    using Call = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
    // The first call comes before any data, with the starting count. The others are running sums:
    // 3, 3 + 4 = 7, 7 + 3 = 10.
    EXPECT_EQ(progress.Calls, (std::vector<Call>{{0, 10}, {3, 10}, {7, 10}, {10, 10}}));
}

TEST_F(BoundedCopyTest, ReportsNoTotalWhereNoneIsKnownOrTheAnnouncedOneIsPassed) {
    using Call = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
    // A total is reported only while the count has not passed it: of 6 announced, 4 still shows 6,
    // but 8 shows none. An announced 0 is a known total, unlike nullopt, so the first call carries
    // it.
    const struct {
        const char* name;
        std::optional<std::uint64_t> announced;
        std::vector<Call> calls;
    } rows[] = {
        {"none announced", std::nullopt, {{0, {}}, {4, {}}, {8, {}}}},
        {"fewer announced than sent", 6, {{0, 6}, {4, 6}, {8, {}}}},
        {"nothing announced as 0", 0, {{0, 0}, {4, {}}, {8, {}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedStream stream({{"abcd"}, {"efgh"}});
        NewFile file = NewFile::CreateFresh(file_);
        Progress progress;
        const CopyEnd end =
            CopyIntoFile(stream, file, CopyBounds{}, 0, row.announced, progress.Callback());
        EXPECT_EQ(end.Bytes, 8u);
        EXPECT_EQ(progress.Calls, row.calls);
        for (const auto& [arrived, total] : progress.Calls) {
            // Keeps a share worked out from the two numbers from exceeding the whole.
            EXPECT_TRUE(!total || arrived <= *total);
        }
    }
}

TEST_F(BoundedCopyTest, StopsAtEachBoundKeepingWhatArrivedWithinIt) {
    const auto pause = [](int ms) { return milliseconds(ms); };
    const struct {
        const char* name;
        std::vector<ScriptedStream::Piece> script;
        // In order: the size, the floor as bytes and window, the longest wait for data in ms, the
        // end, and the whole time in ms. The other bounds of a row are wide enough that only the
        // named one is hit.
        CopyBounds bounds;
        std::wstring message;  // its start
        // The size row cuts inside a piece: 4 bytes and 2 of the next 4. In the floor row "c"
        // comes at 150 ms and "d" would come at 300, so 3 bytes are there when the 200 ms window
        // closes. In the last row "cd" comes at 150 ms and "ef" would come at 300, past 250.
        std::string kept;
    } rows[] = {
        {"larger than the size bound",
         {{"abcd"}, {"efgh"}},
         CopyBounds{6},
         L"The file is larger "
         L"than 6 bytes",
         "abcdef"},
        {"a wait for data past its bound",
         {{"ab"}, {"cd", pause(400)}},
         CopyBounds{100, {}, 100},
         L"Receiving the file failed: timed out",
         "ab"},
        {"fewer bytes than the floor in a window",
         {{"ab"}, {"c", pause(150)}, {"d", pause(150)}},
         CopyBounds{100, {4, 200}, 1000},
         L"The transfer is too slow: fewer than 4 bytes arrived within 200 ms",
         "abc"},
        {"the data not all there by the end",
         {{"ab"}, {"cd", pause(150)}, {"ef", pause(150)}, {"gh", pause(150)}},
         CopyBounds{100, {}, 1000, SteadyClock::now() + pause(250), 250},
         L"The transfer took longer than 250 ms",
         "abcd"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedStream stream(row.script);
        NewFile file = NewFile::CreateFresh(file_);
        CopyBounds bounds = row.bounds;
        // Deadline::max() marks a row without an end, which must stay without one.
        if (bounds.End != Deadline::max()) {
            // The table was made before the earlier rows ran: the end counts from this copy.
            bounds.End = DeadlineAfter(bounds.MaxTransferMs);
        }
        Progress progress;
        try {
            (void)CopyIntoFile(stream, file, bounds, 0, {}, progress.Callback());
            ADD_FAILURE() << "the copy ended without an error";
        } catch (const TransferError& error) {
            // Compares only the start, so the message may go on after the expected text.
            EXPECT_EQ(error.Message().rfind(row.message, 0), 0u) << WideToUtf8(error.Message());
        }
        file.Close();
        EXPECT_EQ(test::ReadAll(file_), row.kept);
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(progress.Calls.empty());
        EXPECT_LE(progress.Calls.back().first, bounds.MaxBytes);
    }
}

TEST_F(BoundedCopyTest, CountsTheBytesAlreadyThereFromTheOffset) {
    {
        ScriptedStream stream({{"cde"}});
        NewFile file = NewFile::CreateFresh(file_);
        // Puts the two bytes in place that the offset 2 below stands for; the copy then goes on
        // after them.
        file.Write("ab", 2);
        Progress progress;
        const CopyEnd end = CopyIntoFile(stream, file, CopyBounds{}, 2, 5, progress.Callback());
        file.Close();
        EXPECT_EQ(end.Bytes, 5u);
        EXPECT_EQ(test::ReadAll(file_), "abcde");
        using Call = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
        EXPECT_EQ(progress.Calls, (std::vector<Call>{{2, 5}, {5, 5}}));
    }
    {
        // The size bound is the whole file's, the offset included.
        ScriptedStream stream({{"cde"}});
        NewFile file = NewFile::CreateFresh(file_);
        // 2 bytes from the offset and 3 from the stream make 5, over the bound of 4, though the
        // stream alone would fit.
        EXPECT_THROW((void)CopyIntoFile(stream, file, CopyBounds{4}, 2), TransferError);
        ScriptedStream nothing({});
        // The offset alone is over the bound, so the copy fails even though the stream brings
        // nothing.
        EXPECT_THROW((void)CopyIntoFile(nothing, file, CopyBounds{4}, 5), TransferError);
    }
}

TEST(BoundedCopyEnd, CountsAnUnconfirmedEndOnlyWithExactlyTheAnnouncedSize) {
    // A confirmed end is accepted even with 10 of 12 announced bytes. An unconfirmed one may be a
    // broken connection, so only an exactly matching size proves it complete.
    const struct {
        CopyEnd end;
        std::optional<std::uint64_t> announced;
        bool accepted;
    } rows[] = {
        {{10, true}, std::nullopt, true},
        {{10, true}, 12, true},
        {{10, false}, 10, true},
        {{10, false}, 12, false},
        {{10, false}, std::nullopt, false},
    };
    for (const auto& row : rows) {
        if (row.accepted) {
            EXPECT_NO_THROW(JudgeEnd(row.end, row.announced, L"cut"));
        } else {
            EXPECT_THROW(JudgeEnd(row.end, row.announced, L"cut"), TransferError);
        }
    }
}

TEST_F(BoundedCopyTest, EndsTheCopyWithWhatTheProgressRaises) {
    ScriptedStream stream({{"abc"}, {"def"}});
    NewFile file = NewFile::CreateFresh(file_);
    // Lets the opening call with 0 pass and throws at the one after "abc".
    const CopyProgress stop = [](std::uint64_t arrived, std::optional<std::uint64_t>) {
        if (arrived >= 3) {
            throw std::runtime_error("cancelled");
        }
    };
    EXPECT_THROW((void)CopyIntoFile(stream, file, CopyBounds{}, 0, {}, stop), std::runtime_error);
    file.Close();
    // The piece was written before it was reported, so it is kept, and "def" is never copied.
    EXPECT_EQ(test::ReadAll(file_), "abc");
}

}  // namespace
}  // namespace kestrin
