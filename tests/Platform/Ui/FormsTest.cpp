// The form layer's real windows under Wine: every event goes through the one guard, and a window
// that the system destroys is let go by its control.
#include "Platform/Ui/Forms.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace kestrin
