// Entry point of Update.exe: builds the main window from its description, wires its events to
// TMainForm and runs the event loop until the window closes. The exit code is always 0.
#include <windows.h>

#include <exception>

#include "Main/MainForm.h"
#include "Main/WindowsFirewallSetup.h"
#include "Platform/Os/SystemLibraries.h"
#include "Platform/Ui/Forms.h"
#include "StrLib/StrLib.h"
#include "UpdateRun/WindowsSystemServices.h"

namespace kestrin {
namespace {

// The main window's description.
constexpr int kClientWidth = 645;
constexpr int kClientHeight = 97;
constexpr int kIconSize = 32;
constexpr int kImageLeft = 32;
constexpr int kImageTop = 24;
constexpr wchar_t kPanelFontName[] = L"Tahoma";
constexpr int kPanelFontHeight = -19;

void Run() {
    const IconHandle icon = LoadProgramIcon(L"MAINICON", kIconSize);
    TForm form(FormDescription{L"TMainForm", L"Kestrin Update", kClientWidth, kClientHeight, true,
                               icon.Get()});
    TPanel panel(form.Handle(), kDownloadingText,
                 FontDescription{kPanelFontName, kPanelFontHeight});
    const TImage image(panel.Handle(), kImageLeft, kImageTop, icon.Get());
    TTimer timer(kRunInterval);
    WindowsSystemServices system;
    WindowsFirewallSetup firewall;
    TMainForm mainForm(form, panel, timer, system, firewall);
    form.OnShow = [&mainForm]() { mainForm.FormShow(); };
    timer.OnTimer = [&mainForm]() { mainForm.TimerTimer(); };
    form.OnCloseQuery = [&mainForm]() { return mainForm.FormCloseQuery(); };
    form.OnEndSession = [&mainForm]() { mainForm.FormEndSession(); };
    form.Show();
    RunMessageLoop();
}

}  // namespace
}  // namespace kestrin

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything can load a library: every library loaded by name from now on comes from the
    // system folder only, never from the program's folder or the current directory (which becomes
    // User before the update program starts), where a planted copy would run inside this program.
    kestrin::LimitLibrarySearchToSystemFolder();
    try {
        // Numbers are formatted the same whatever the user's regional settings, from the start.
        kestrin::UseDotDecimalSeparator();
        kestrin::Run();
    } catch (...) {
        // The last guard: whatever happened, the program ends with exit code 0.
    }
    return 0;
}
