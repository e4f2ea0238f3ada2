// The form layer's real windows under Wine: every event goes through the one guard, and a window
// that the system destroys is let go by its control.
#include "Platform/Ui/Forms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Ui/Look.h"
#include "Platform/Ui/Taskbar.h"

namespace kestrin {
namespace {

FormDescription TestForm() {
    return FormDescription{L"TFormsTestForm", L"Forms test", 200, 60, false, nullptr};
}

struct EventError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An error that escapes an event handler never unwinds through the caller or the system's
// frames: the loop ends, and RunMessageLoop raises the error again.
TEST(Forms, AnErrorOfAnyEventEndsTheLoopAndIsRaisedThere) {
    for (const bool fromShow : {true, false}) {
        SCOPED_TRACE(fromShow ? "show event" : "timer tick");
        TForm form(TestForm());
        TTimer timer(10);
        if (fromShow) {
            form.OnShow = [] { throw EventError("show"); };
        } else {
            timer.OnTimer = [] { throw EventError("tick"); };
            timer.SetEnabled(true);
        }
        EXPECT_NO_THROW(form.Show());
        // The form is shown all the same: the error ends the program through the loop only.
        EXPECT_TRUE(IsWindowVisible(form.Handle()));
        try {
            RunMessageLoop();
            ADD_FAILURE() << "the loop ended without the error";
        } catch (const EventError& error) {
            EXPECT_STREQ(error.what(), fromShow ? "show" : "tick");
        }
    }
}

TEST(Forms, TheShowEventComesOnceBeforeTheFormIsVisible) {
    TForm form(TestForm());
    int shows = 0;
    bool visibleDuringShow = true;
    form.OnShow = [&] {
        ++shows;
        visibleDuringShow = IsWindowVisible(form.Handle()) != FALSE;
    };
    form.Show();
    form.Show();
    EXPECT_EQ(shows, 1);
    EXPECT_FALSE(visibleDuringShow);
    form.Close();
}

// Closing the form destroys it and its child windows: every control lets go of its window, the
// loop ends, and the controls' own destruction later destroys nothing twice.
TEST(Forms, ClosingTheFormEndsTheLoopAndReleasesEveryWindow) {
    TForm form(TestForm());
    TPanel panel(form.Handle(), L"caption", FontDescription{L"Tahoma", -11});
    const TImage image(panel.Handle(), 4, 4, nullptr);
    const HWND formWindow = form.Handle();
    const HWND panelWindow = panel.Handle();
    form.Show();
    TTimer timer(10);
    timer.OnTimer = [&] { form.Close(); };
    timer.SetEnabled(true);
    RunMessageLoop();
    EXPECT_EQ(form.Handle(), nullptr);
    EXPECT_EQ(panel.Handle(), nullptr);
    EXPECT_EQ(image.Handle(), nullptr);
    EXPECT_FALSE(IsWindow(formWindow));
    EXPECT_FALSE(IsWindow(panelWindow));
}

// A control that goes before its parent window takes its window along, and its parent stays.
TEST(Forms, AControlDestroyedFirstDestroysOnlyItsOwnWindow) {
    TForm form(TestForm());
    HWND panelWindow = nullptr;
    {
        TPanel panel(form.Handle(), L"caption", FontDescription{L"Tahoma", -11});
        panelWindow = panel.Handle();
        EXPECT_EQ(panel.Caption(), L"caption");
        panel.SetCaption(L"another");
        EXPECT_EQ(panel.Caption(), L"another");
    }
    EXPECT_FALSE(IsWindow(panelWindow));
    EXPECT_TRUE(IsWindow(form.Handle()));
}

// Serves the thread's messages for `period`.
void ServeMessagesFor(std::chrono::milliseconds period) {
    const auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(5);
    }
}

// Work posted from other threads runs on the form's thread, in the order posted, inside the loop.
TEST(Forms, PostedWorkRunsOnTheFormsThreadInOrder) {
    TForm form(TestForm());
    form.Show();
    const std::thread::id formThread = std::this_thread::get_id();
    std::vector<int> ran;
    bool elsewhere = false;
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i) {
            form.Post([&, i] {
                elsewhere = elsewhere || std::this_thread::get_id() != formThread;
                ran.push_back(i);
                if (i == 49) {
                    form.Close();
                }
            });
        }
    });
    poster.join();
    EXPECT_TRUE(ran.empty()) << "posted work ran before the loop";
    RunMessageLoop();
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    }
    EXPECT_FALSE(elsewhere);
}

// A close asked from outside (WM_CLOSE, as Alt+F4 sends it) goes through OnCloseQuery: false keeps
// the form, true lets it close; the session's end is told through OnEndSession.
TEST(Forms, ACloseFromOutsideAsksTheFormFirst) {
    TForm form(TestForm());
    form.Show();
    int asked = 0;
    bool allow = false;
    form.OnCloseQuery = [&] {
        ++asked;
        return allow;
    };
    int sessionEnds = 0;
    form.OnEndSession = [&] { ++sessionEnds; };
    SendMessageW(form.Handle(), WM_ENDSESSION, FALSE, 0);
    EXPECT_EQ(sessionEnds, 0) << "a session's end that was called off";
    SendMessageW(form.Handle(), WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(sessionEnds, 1);
    SendMessageW(form.Handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(IsWindow(form.Handle()));
    form.Hide();
    EXPECT_FALSE(IsWindowVisible(form.Handle()));
    allow = true;
    const HWND window = form.Handle();
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(IsWindow(window));
}

// The colours of a horizontal line of the panel's client area as the screen shows it.
std::vector<std::uint32_t> PanelLine(HWND panel, int y) {
    RECT client;
    GetClientRect(panel, &client);
    std::vector<std::uint32_t> line;
    HDC dc = GetDC(panel);
    for (int x = 0; x < client.right; ++x) {
        line.push_back(static_cast<std::uint32_t>(GetPixel(dc, x, y)));
    }
    ReleaseDC(panel, dc);
    return line;
}

// The bar along the panel's bottom: a fill as long as the share that arrived, and without a total
// a mark that moves while nothing else changes; gone again once hidden. The caption stays.
TEST(Forms, ThePanelsProgressBarShowsTheShareOrAMovingMark) {
    TForm form(TestForm());
    TPanel panel(form.Handle(), L"caption", FontDescription{L"Tahoma", -11});
    form.Show();
    RECT client;
    GetClientRect(panel.Handle(), &client);
    const RECT bar = GraphiteLook::ProgressArea(client);
    const int y = (bar.top + bar.bottom) / 2;
    ServeMessagesFor(std::chrono::milliseconds(100));
    const std::vector<std::uint32_t> without = PanelLine(panel.Handle(), y);

    panel.ShowProgress(Progress{1, 4});
    ServeMessagesFor(std::chrono::milliseconds(150));
    const std::vector<std::uint32_t> quarter = PanelLine(panel.Handle(), y);
    const int width = bar.right - bar.left;
    const auto at = [&](const std::vector<std::uint32_t>& line, int share) {
        return line[static_cast<std::size_t>(bar.left + width * share / 100)];
    };
    EXPECT_NE(at(quarter, 10), at(quarter, 60)) << "no fill in the first quarter";
    EXPECT_EQ(at(quarter, 60), at(quarter, 90));
    EXPECT_NE(at(quarter, 10), at(without, 10));

    panel.ShowProgress(Progress{4, 4});
    ServeMessagesFor(std::chrono::milliseconds(150));
    const std::vector<std::uint32_t> whole = PanelLine(panel.Handle(), y);
    EXPECT_EQ(at(whole, 90), at(quarter, 10));

    panel.ShowProgress(Progress{5, std::nullopt});
    ServeMessagesFor(std::chrono::milliseconds(150));
    const std::vector<std::uint32_t> first = PanelLine(panel.Handle(), y);
    ServeMessagesFor(std::chrono::milliseconds(400));
    const std::vector<std::uint32_t> later = PanelLine(panel.Handle(), y);
    EXPECT_NE(first, later) << "the mark did not move";

    panel.HideProgress();
    ServeMessagesFor(std::chrono::milliseconds(150));
    EXPECT_EQ(PanelLine(panel.Handle(), y), without);
    EXPECT_EQ(panel.Caption(), L"caption");
    form.Close();
}

// The task-bar button's progress, where the system offers it; where it does not (Wine without a
// shell), nothing fails.
TEST(Forms, TaskbarProgressIsShownWhereOffered) {
    TForm form(TestForm());
    form.Show();
    const std::unique_ptr<TaskbarProgress> taskbar = TaskbarProgress::For(form.Handle());
    RecordProperty("taskbar_offered", taskbar ? "yes" : "no");
    if (taskbar) {
        taskbar->Show(Progress{1, 2});
        taskbar->Show(Progress{0, std::nullopt});
        taskbar->Hide();
    }
    form.ShowProgress(Progress{1, 2});
    form.HideProgress();
    EXPECT_TRUE(IsWindow(form.Handle()));
    form.Close();
}

}  // namespace
}  // namespace kestrin
