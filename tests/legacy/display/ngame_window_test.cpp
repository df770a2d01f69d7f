// The game window on hidden windows: its own classes, the styles of its
// options and modes, display-mode searches, changes and keep-mode scaling
// over a scripted display (the session's screen is never switched), the
// option changes from other threads, the system command, sizing, size-limit
// and power rules, the message pump's deadline over a scripted clock, and a
// plug-in that presents by itself.
#include "base/nsl_win32.h"
#include "base/system/ndisplay_devices.h"
#include "legacy/display/ngame_window.h"
#include "legacy/display/ngame_window_seams.h"
#include "tests/support/base/display_mode_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using display_mode_record::Mode;

// A display with a scripted mode list, current mode, monitor and depth; mode
// changes are recorded and answered with m_nAnswer.
class ScriptedDisplay : public NDisplayDevices
{
public:
    // Puts this object in place of the system's display, monitor and depth sources. They hold its
    // bare address, so it must outlive the windows under test; the tests declare it first, and C++
    // destroys locals in reverse order.
    ScriptedDisplay()
    {
        m_pPrevious = NDisplayDevices::SetCurrent(this);
        NGameWindowSeams::SetMonitorInfoSource(&ScriptedDisplay::Monitor, this);
        NGameWindowSeams::SetDesktopDepthSource(&ScriptedDisplay::Depth, this);
    }
    // Takes the address out of both seams and puts back the device object that was current before,
    // so nothing keeps pointing at a dead display once the test ends.
    ~ScriptedDisplay() override
    {
        NGameWindowSeams::SetMonitorInfoSource(nullptr, nullptr);
        NGameWindowSeams::SetDesktopDepthSource(nullptr, nullptr);
        NDisplayDevices::SetCurrent(m_pPrevious);
    }

    int EnumSettings(const char *, uint32_t nMode, _devicemodeA *pMode) override
    {
        // ENUM_CURRENT_SETTINGS is the largest 32-bit value, so it has to be tested before the
        // bounds check, which would otherwise take it for an index past the list.
        if (nMode == ENUM_CURRENT_SETTINGS)
        {
            *pMode = m_current;
            return TRUE;
        }
        // FALSE is how a caller walking the indices 0, 1, 2 learns that the list has ended. An
        // empty list fails at index 0, which is how a test scripts a display without modes.
        if (nMode >= m_modes.size())
            return FALSE;
        *pMode = m_modes[nMode];
        return TRUE;
    }
    // The flags are dropped, so every call is recorded alike, whatever the flags ask for.
    long ChangeSettings(_devicemodeA *pMode, uint32_t) override { return Record(pMode); }
    long ChangeSettingsEx(ChangeSettingsExFunction, const char *, _devicemodeA *pMode, HWND__ *, uint32_t,
                          void *) override
    {
        // The function pointer handed in is never called, which keeps the session's screen as it
        // is on this path as well.
        return Record(pMode);
    }

    // Indices into this list are the mode numbers of EnumSettings, so its order is the order in
    // which a search meets the modes.
    std::vector<DEVMODEA> m_modes;
    DEVMODEA m_current = Mode(1024, 768, 32, 60);
    std::vector<std::string> m_changes; // "WxHxB@R", or "restore"
    // Answer to requests that name a mode. A restore ignores it and succeeds.
    long m_nAnswer = DISP_CHANGE_SUCCESSFUL;
    RECT m_monitor = {0, 0, 1024, 768};
    int m_nDepth = 32;

private:
    // Turns a request into text that tests can compare, for example "800x600x32@60". A null mode
    // is the Win32 way of asking for the registry's settings again and is recorded as "restore".
    long Record(DEVMODEA *pMode)
    {
        if (pMode == nullptr)
            m_changes.push_back("restore");
        else
            m_changes.push_back(std::to_string(pMode->dmPelsWidth) + "x" + std::to_string(pMode->dmPelsHeight) + "x" +
                                std::to_string(pMode->dmBitsPerPel) + "@" + std::to_string(pMode->dmDisplayFrequency));
        // A restore succeeds even while m_nAnswer says failure, so a test can refuse a change
        // without also breaking the way back.
        return pMode == nullptr ? DISP_CHANGE_SUCCESSFUL : m_nAnswer;
    }
    static int Monitor(void *pContext, HMONITOR__ *, tagMONITORINFO *pInfo)
    {
        // The monitor handle is ignored, so whichever monitor is asked about has this rectangle.
        // The work area is set equal to it, as if no taskbar took space.
        pInfo->rcMonitor = static_cast<ScriptedDisplay *>(pContext)->m_monitor;
        pInfo->rcWork = pInfo->rcMonitor;
        return 1;
    }
    static int Depth(void *pContext) { return static_cast<ScriptedDisplay *>(pContext)->m_nDepth; }

    NDisplayDevices *m_pPrevious;
};

// Records the messages the game window passes on; system commands and power
// requests end here, the rest go on to the window's default handling.
class RecordingInterface : public NWindowInterface
{
public:
    long WindowProc(NWindow *pWindow, unsigned int nMessage, unsigned int wParam, long lParam) override
    {
        // Recorded before anything is decided, so the list also holds the messages that end here.
        m_messages.push_back({nMessage, wParam});
        // Ending system commands here keeps a passed SC_SCREENSAVE or SC_MONITORPOWER from
        // reaching the real session. The 0 also differs from BROADCAST_QUERY_DENY, which lets a
        // test tell a passed power request from a denied one.
        if (nMessage == WM_SYSCOMMAND || nMessage == WM_POWERBROADCAST)
            return 0;
        return pWindow->DefaultProc(nMessage, wParam, lParam);
    }
    // Compares the whole wParam, so a system command has to be looked up with the same low bits it
    // was sent with.
    bool Saw(unsigned int nMessage, unsigned int wParam) const
    {
        for (const auto &m : m_messages)
            if (m.first == nMessage && m.second == wParam)
                return true;
        return false;
    }
    std::vector<std::pair<unsigned int, unsigned int>> m_messages;
};

constexpr uint32_t kHidden = NGameWindow::OPT_HIDDEN;

// A game window created hidden.
NSLResult CreateHidden(NGameWindow &window, uint32_t nModeFlags, int32_t w, int32_t h, int32_t bits = 32,
                       uint32_t nOptions = 0)
{
    // Set before Create so that the window never shows. The call replaces the whole option word,
    // so the options a new object starts with are gone unless nOptions names them.
    window.SetOptionFlags(kHidden | nOptions);
    const int32_t position[2] = {40, 40};
    return window.Create("game", nModeFlags, w, h, bits, 0, position, nullptr);
}

void Pump()
{
    MSG msg;
    // Empties the queue without blocking. PeekMessageA also delivers messages sent by other
    // threads, even when nothing is posted. A WM_QUIT found here is removed and does not end the
    // loop.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Pumps this thread's messages until the flag is set (at most 10 s).
void PumpUntil(const std::atomic<bool> &done)
{
    // The unsigned difference from this start stays right when the tick count wraps to 0.
    const DWORD start = GetTickCount();
    while (!done.load() && GetTickCount() - start < 10000)
    {
        // Setting the flag posts no message, so the wait ends after 10 ms at the latest to look at
        // it again.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT | QS_SENDMESSAGE);
        Pump();
    }
}

} // namespace

// Class names are unique within a module, so the second window must take a different name while
// the first is registered. The test then follows both classes to their end, one by Close and one
// by the destructor.
TEST(NGameWindow, TwoWindowsRegisterTheirOwnClasses)
{
    ScriptedDisplay display;
    HINSTANCE hModule = GetModuleHandleA(nullptr);
    WNDCLASSA info;
    {
        // The inner scope ends both objects before the last two checks, which look at what the
        // destructors leave registered.
        NGameWindow first;
        NGameWindow second;
        ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHidden(first, 0, 320, 240));
        ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHidden(second, 0, 320, 240));
        EXPECT_STREQ("Nolvix_GameWindow", first.GetWindowClassName());
        EXPECT_STREQ("Nolvix_GameWindow0", second.GetWindowClassName());
        EXPECT_STREQ("NGameWindow", first.GetClassName());
        // The name is also read back from the system, which shows that the window was really made
        // from that class and that the object does not merely report it.
        char name[64] = {};
        GetClassNameA(second.GetHandle(), name, sizeof(name));
        EXPECT_STREQ("Nolvix_GameWindow0", name);
        // A second Create on a live window is refused with its own text. The checks after it still
        // use the window.
        EXPECT_EQ(nslResultFromText(NGameWindow::kAlreadyCreatedText), CreateHidden(first, 0, 320, 240));
        EXPECT_EQ(NSL_RESULT_SUCCESS, first.Close());
        // Close on the first window takes its class away at once and must leave the class of the
        // other window alone.
        EXPECT_FALSE(GetClassInfoA(hModule, "Nolvix_GameWindow", &info));
        EXPECT_TRUE(GetClassInfoA(hModule, "Nolvix_GameWindow0", &info));
        // Destroyed from outside: the system keeps a class while its window
        // exists, so the class goes with the object.
        DestroyWindow(second.GetHandle());
        // Holds whether the object still keeps the old handle or has cleared it, since IsWindow is
        // false for both.
        EXPECT_FALSE(IsWindow(second.GetHandle()));
        EXPECT_EQ(nslResultFromText(NGameWindow::kNotCreatedText), first.ResizeScreen(320, 240, 32, 0));
    }
    EXPECT_FALSE(GetClassInfoA(hModule, "Nolvix_GameWindow", &info));
    EXPECT_FALSE(GetClassInfoA(hModule, "Nolvix_GameWindow0", &info));
}

// No window is created here: the styles are worked out from the flags alone, so rows that ask for
// WS_VISIBLE show nothing on the screen.
TEST(NGameWindow, StylesFollowOptionsAndModes)
{
    struct Case
    {
        uint32_t options;
        uint32_t modes;
        // Each bit of addStyle must be present and each bit of noStyle absent. Bits named in
        // neither are not checked.
        uint32_t addStyle;
        uint32_t noStyle;
        uint32_t classStyle;
    };
    const uint32_t base = WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    // Rows can be read against each other. 0x0100 gives a thick frame without system menu or
    // maximize box, and 0x0300 adds both. With mode 0x02 the same 0x0300 loses caption, frame and
    // maximize box but keeps the system menu. CS_NOCLOSE is missing only in the row with 0x0002.
    const Case cases[] = {
        {0, 0, base | WS_CAPTION | WS_VISIBLE, WS_SYSMENU | WS_THICKFRAME | WS_MAXIMIZEBOX | WS_CHILD, CS_NOCLOSE},
        {0x0002, 0, base | WS_CAPTION | WS_SYSMENU, WS_MINIMIZEBOX, 0},
        {0x0011, 0, base | WS_SYSMENU | WS_MINIMIZEBOX, WS_THICKFRAME, CS_DBLCLKS | CS_NOCLOSE},
        {0x0100, 0, base | WS_THICKFRAME, WS_MAXIMIZEBOX | WS_SYSMENU, CS_NOCLOSE},
        {0x0300, 0, base | WS_THICKFRAME | WS_SYSMENU | WS_MAXIMIZEBOX, 0, CS_NOCLOSE},
        {0x0300, 0x02, base | WS_SYSMENU, WS_CAPTION | WS_THICKFRAME | WS_MAXIMIZEBOX, CS_NOCLOSE},
        {0x1000, 0, base | WS_CHILD | WS_CAPTION, 0, CS_NOCLOSE},
        {0x2000 | 0x4000, 0, base | WS_POPUP, WS_CAPTION | WS_VISIBLE, CS_NOCLOSE},
    };
    for (const Case &c : cases)
    {
        NGameWindow window;
        window.SetOptionFlags(c.options);
        window.SetModeFlags(c.modes);
        // The incoming style already has three bits set, which proves that the call also clears
        // bits. The first row, with no options, expects all three to be gone.
        const uint32_t style = window.GetWindowStyle(WS_CHILD | WS_THICKFRAME | WS_MAXIMIZEBOX);
        EXPECT_EQ(c.addStyle, style & c.addStyle) << std::hex << c.options << " " << c.modes;
        EXPECT_EQ(0u, style & c.noStyle) << std::hex << c.options << " " << c.modes;
        // The options own CS_DBLCLKS, CS_NOCLOSE and 0x10000; the rest stays.
        EXPECT_EQ(c.classStyle | CS_OWNDC, window.GetClassStyle(CS_DBLCLKS | CS_NOCLOSE | 0x10000 | CS_OWNDC))
            << std::hex << c.options;
    }
    NGameWindow exclusive;
    EXPECT_EQ(0u, exclusive.GetWindowExStyle());
    exclusive.SetModeFlags(0x04);
    EXPECT_EQ(uint32_t(WS_EX_TOPMOST), exclusive.GetWindowExStyle());
    // A new object starts with the black background option and nothing else.
    EXPECT_EQ(uint32_t(NGameWindow::OPT_BLACK_BACKGROUND), NGameWindow().GetOptionFlags());
}

// A request for 640x480 has no exact match at first. 800x600 wins although 1024x768 comes earlier
// in the list, and of its two frequencies the 60 Hz one is taken.
TEST(NGameWindow, FullScreenPicksTheSmallestLargerMode)
{
    ScriptedDisplay display;
    display.m_modes = {Mode(1024, 768, 32, 60), Mode(800, 600, 32, 60), Mode(800, 600, 32, 75)};
    NGameWindow window;
    ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHidden(window, NGameWindow::MODE_FULL_SCREEN, 640, 480));
    EXPECT_EQ(uint32_t(NGameWindow::MODE_FULL_SCREEN), window.GetModeFlags());
    EXPECT_EQ(800, window.GetScreenSize().cx);
    EXPECT_EQ(600, window.GetScreenSize().cy);
    EXPECT_EQ(60, window.GetFrequency());
    // The flag tells that the screen is larger than what was asked for, so the view has to be
    // placed inside it.
    EXPECT_TRUE(window.IsModeMismatch());
    EXPECT_EQ(640, window.GetViewSize().cx);
    // The view keeps its size and is centred: (800 - 640) / 2 = 80 and (600 - 480) / 2 = 60.
    EXPECT_EQ(80, window.GetViewOrigin().x);
    EXPECT_EQ(60, window.GetViewOrigin().y);
    ASSERT_EQ(1u, display.m_changes.size());
    EXPECT_EQ("800x600x32@60", display.m_changes[0]);
    // The window takes the size of the mode found, not the size asked for; otherwise the desktop
    // would show around it.
    RECT rect;
    GetWindowRect(window.GetHandle(), &rect);
    EXPECT_EQ(800, rect.right - rect.left);
    EXPECT_EQ(NSL_RESULT_SUCCESS, window.Close());
    EXPECT_EQ("restore", display.m_changes.back());

    // The exact mode when there is one.
    display.m_modes.push_back(Mode(640, 480, 32, 60));
    // The same object is created again after Close. The exact mode was added at the end of the
    // list, so finding it shows that an exact match wins wherever it stands.
    display.m_changes.clear();
    ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHidden(window, NGameWindow::MODE_FULL_SCREEN, 640, 480));
    EXPECT_FALSE(window.IsModeMismatch());
    EXPECT_EQ(640, window.GetScreenSize().cx);
    EXPECT_EQ(0, window.GetViewOrigin().x);
    // Comparing the whole list also proves that there was one change and no restore in between.
    EXPECT_EQ(std::vector<std::string>{"640x480x32@60"}, display.m_changes);
    window.Close();
}

// Depth is a filter that comes before size: a mode of the wrong kind is passed over even if its
// size fits better.
TEST(NGameWindow, DepthRulesOfTheModeSearch)
{
    ScriptedDisplay display;
    struct Case
    {
        int32_t bits;
        std::vector<DEVMODEA> modes;
        const char *chosen;
    };
    // In the first case 800x600x32 comes first in the list but is skipped, and the smaller of the
    // two palette modes wins. In the second 800x600x8 is the smaller mode but is skipped, which
    // leaves 1024x768x16.
    const Case cases[] = {
        // 8 bits asked: only palette modes qualify.
        {8, {Mode(800, 600, 32, 60), Mode(800, 600, 8, 60), Mode(1024, 768, 8, 60)}, "800x600x8@60"},
        // More than 8 bits asked: palette modes never qualify.
        {16, {Mode(800, 600, 8, 60), Mode(1024, 768, 16, 60)}, "1024x768x16@60"},
        // No depth asked: any depth; the desktop's is kept among one size.
        {0, {Mode(800, 600, 16, 60), Mode(800, 600, 32, 72)}, "800x600x16@60"},
    };
    for (const Case &c : cases)
    {
        // The display is shared by the cases, so the mode list and the record are both reset for
        // each one.
        display.m_modes = c.modes;
        display.m_changes.clear();
        NGameWindow window;
        // Created in window mode, which asks for no mode change, so the single recorded entry
        // below comes from ChangeDisplayMode.
        ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHidden(window, 0, 320, 240));
        ASSERT_EQ(NSL_RESULT_SUCCESS, window.ChangeDisplayMode(640, 480, c.bits, 0)) << c.chosen;
        ASSERT_EQ(1u, display.m_changes.size());
        EXPECT_EQ(c.chosen, display.m_changes[0]);
        window.Close();
    }
}

TEST(NGameWindow, FailedModeChangeIsReportedAndFallsBackToWindowMode)
{
    ScriptedDisplay display;
    display.m_modes = {Mode(800, 600, 32, 60), Mode(1024, 768, 32, 60)};
    NGameWindow window;
    ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHidden(window, 0, 320, 240));
    // Kept to show that a refused change leaves size and depth as they were. The object must not
    // take over the new mode before the display has accepted it.
    const NGameWindow::NSize before = window.GetScreenSize();
    const int32_t bitsBefore = window.GetBitsPerPixel();
    // The search still finds 800x600 for a request of 640x480. It is the change to that mode that
    // now fails.
    display.m_nAnswer = DISP_CHANGE_FAILED;
    EXPECT_EQ(nslResultFromText(NGameWindow::kNoDisplayModeText), window.ChangeDisplayMode(640, 480, 32, 0));
    EXPECT_EQ(before.cx, window.GetScreenSize().cx);
    EXPECT_EQ(before.cy, window.GetScreenSize().cy);
    EXPECT_EQ(bitsBefore, window.GetBitsPerPixel());
    EXPECT_EQ(0, window.GetFrequency());
    EXPECT_FALSE(window.IsModeMismatch());
    window.Close();

    // Create falls back to window mode as for the other failures.
    ASSERT_EQ(NSL_RESULT_SUCCESS,
              CreateHidden(window, NGameWindow::MODE_FULL_SCREEN | NGameWindow::MODE_EXCLUSIVE, 640, 480));
    // Both bits must go. An exclusive bit left behind without full screen would describe a state
    // the window is not in.
    EXPECT_EQ(0u, window.GetModeFlags());
    // The fallback uses the size asked for, not the 800x600 that the search had found. That size
    // is the client area, with the frame added around it.
    EXPECT_EQ(640, window.GetScreenSize().cx);
    RECT client;
    GetClientRect(window.GetHandle(), &client);
    EXPECT_EQ(640, client.right);
    EXPECT_EQ(480, client.bottom);
    // No mode: the same text.
    display.m_nAnswer = DISP_CHANGE_SUCCESSFUL;
    // Changes are accepted again at this point, so the failure that follows can come only from the
    // empty list.
    display.m_modes.clear();
    EXPECT_EQ(nslResultFromText(NGameWindow::kNoDisplayModeText), window.ChangeDisplayMode(640, 480, 32, 0));
    window.Close();
}

// With mode changes turned off, full screen keeps the desktop's mode and enlarges the view
// instead, as far as the monitor allows without changing its shape.
TEST(NGameWindow, KeepModeScalesTheViewIntoTheMonitor)
{
    ScriptedDisplay display;
    // The monitor rectangle and the current mode are scripted separately and have to agree, or the
    // window would work with two different screen sizes.
    display.m_monitor = {0, 0, 1920, 1080};
    display.m_current = Mode(1920, 1080, 32, 60);
    NGameWindow window;
    // The result is not the new setting: asking for true on a new window gives false, and asking
    // for false gives true.
    EXPECT_FALSE(window.EnableDisplayModeChange(true));
    EXPECT_TRUE(window.EnableDisplayModeChange(false));
    EXPECT_FALSE(window.IsDisplayModeChangeEnabled());
    ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHidden(window, NGameWindow::MODE_FULL_SCREEN, 640, 480));
    EXPECT_TRUE(display.m_changes.empty());
    // The smaller factor decides: 1920 / 640 = 3 and 1080 / 480 = 2.25, so the view is 640 * 2.25
    // = 1440 by 480 * 2.25 = 1080. The width left over is split evenly, (1920 - 1440) / 2 = 240.
    EXPECT_EQ(1440, window.GetViewSize().cx);
    EXPECT_EQ(1080, window.GetViewSize().cy);
    EXPECT_EQ(240, window.GetViewOrigin().x);
    EXPECT_EQ(0, window.GetViewOrigin().y);
    EXPECT_EQ(60, window.GetFrequency());
    // Screen coordinates depend on where the client area really lies, so its origin is read from
    // the system and added to the expected values.
    POINT client = {0, 0};
    ClientToScreen(window.GetHandle(), &client);
    // The far corner of the logical area must land on the far corner of the scaled view: 640 *
    // 1440 / 640 + 240 = 1680 across and 480 * 1080 / 480 = 1080 down, both from the client
    // origin.
    POINT p = {640, 480};
    ASSERT_TRUE(window.ViewToScreen(p));
    EXPECT_EQ(1440 + 240 + client.x, p.x);
    EXPECT_EQ(1080 + client.y, p.y);
    // Converts the same point back. The round trip must undo both the scale and the origin.
    ASSERT_TRUE(window.ScreenToView(p));
    EXPECT_EQ(640, p.x);
    EXPECT_EQ(480, p.y);
    window.Close();
}

TEST(NGameWindow, ZeroSizesNeverDivide)
{
    ScriptedDisplay display;
    NGameWindow window;
    // A logical size of 0: the view is the client area.
    ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHidden(window, 0, 0, 0, 32, NGameWindow::OPT_SIZABLE));
    // 300 x 200 is the outer size, frame included, so the expected view is read from the client
    // area and not written as numbers.
    SetWindowPos(window.GetHandle(), nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client;
    GetClientRect(window.GetHandle(), &client);
    EXPECT_EQ(client.right, window.GetViewSize().cx);
    EXPECT_EQ(client.bottom, window.GetViewSize().cy);
    EXPECT_EQ(0, window.GetViewOrigin().x);
    // Now just one of the two sizes is 0, which a test for both being 0 would miss.
    EXPECT_EQ(NSL_RESULT_SUCCESS, window.ResizeScreen(0, 240, 32, 0));
    // Sent directly, so the paint code runs at once with the zero width still in force.
    SendMessageA(window.GetHandle(), WM_PAINT, 0, 0);
    EXPECT_EQ(0, window.GetViewOrigin().y);
    // Keep-mode conversions with an empty view leave the point unscaled.
    window.EnableDisplayModeChange(false);
    // Scaling from the screen back to the view divides by the view size, so this is the case where
    // the divisor is 0.
    window.SetViewSize({0, 0});
    window.SetViewOrigin({0, 0});
    POINT origin = {0, 0};
    ClientToScreen(window.GetHandle(), &origin);
    // A point 7 right of and 9 below the client origin must come back as (7, 9), that is moved but
    // not scaled.
    POINT p = {origin.x + 7, origin.y + 9};
    ASSERT_TRUE(window.ScreenToView(p));
    EXPECT_EQ(7, p.x);
    EXPECT_EQ(9, p.y);
    window.Close();
}

// A window's state belongs to the thread that created it, so changes from elsewhere have to reach
// that thread. The test plays the window's thread and pumps while another thread makes the change.
TEST(NGameWindow, OptionChangesFromOtherThreads)
{
    ScriptedDisplay display;
    NGameWindow window;
    ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHidden(window, 0, 320, 240));
    // One-shot bits act once and are not kept.
    window.SetOptionFlags(kHidden | NGameWindow::OPT_INPUT_METHOD | NGameWindow::OPT_OPEN_INPUT_METHOD);
    // The bit that opens the input method is missing from what is read back, while the bit that
    // enables it stays.
    EXPECT_EQ(kHidden | NGameWindow::OPT_INPUT_METHOD, window.GetOptionFlags());

    // From a worker: in effect on the window's thread before the call
    // returns.
    std::atomic<bool> done{false};
    // A plain variable is enough: the worker writes it, and it is read here only after join.
    uint32_t classStyle = 0;
    std::thread worker([&] {
        window.SetOptionFlags(kHidden | NGameWindow::OPT_DOUBLE_CLICKS | NGameWindow::OPT_CLOSABLE);
        // Read by the worker straight after the call returns, which is what shows that the change
        // is not merely queued.
        classStyle = uint32_t(GetClassLongA(window.GetHandle(), GCL_STYLE));
        done = true;
    });
    // Must come before join. The worker's call waits for this thread, so joining without pumping
    // would leave the two waiting for each other.
    PumpUntil(done);
    worker.join();
    // Double clicks set CS_DBLCLKS, and a closable window has CS_NOCLOSE cleared, so just the
    // first of the two remains.
    EXPECT_EQ(uint32_t(CS_DBLCLKS), classStyle & (CS_DBLCLKS | CS_NOCLOSE));
    EXPECT_EQ(kHidden | NGameWindow::OPT_DOUBLE_CLICKS | NGameWindow::OPT_CLOSABLE, window.GetOptionFlags());

    // The registered message, sent by another thread.
    done = false;
    std::thread sender([&] {
        // Registering the same text gives the same message number everywhere in the session, so a
        // sender needs only the name. The new option word travels in wParam.
        SendMessageA(window.GetHandle(), RegisterWindowMessageA("QVX_GAMEWINDOW_SET_OPT_FLAG"),
                     kHidden | NGameWindow::OPT_ALLOW_SUSPEND, 0);
        done = true;
    });
    PumpUntil(done);
    sender.join();
    // The word is replaced, not merged: double clicks and closable from the step before are gone,
    // and the class style checked next goes back with them.
    EXPECT_EQ(kHidden | NGameWindow::OPT_ALLOW_SUSPEND, window.GetOptionFlags());
    EXPECT_EQ(uint32_t(CS_NOCLOSE), GetClassLongA(window.GetHandle(), GCL_STYLE) & (CS_DBLCLKS | CS_NOCLOSE));
    window.Close();
}

// The system uses the low four bits of a command itself: dragging by the caption arrives as
// SC_MOVE + 2, for example. A plain comparison with SC_MOVE would let that drag through in full
// screen.
TEST(NGameWindow, SystemCommandsAreComparedWithoutTheirLowBits)
{
    ScriptedDisplay display;
    display.m_modes = {Mode(640, 480, 32, 60)};
    struct Case
    {
        unsigned int command;
        uint32_t options;
        bool fullScreen;
        // Whether the command is expected to reach the interface.
        bool passed;
    };
    // Pairs of rows show which option opens a command: 0x0010 minimize, 0x0002 close, 0x0020 the
    // screen saver, 0x0040 monitor power. Maximize passes with 0x0300 or 0x0A00 in window mode,
    // but is refused in full screen even with 0x0300.
    const Case cases[] = {
        {SC_MOVE, 0, true, false},          {SC_SIZE, 0, true, false},
        {SC_MOVE, 0, false, true},          {SC_RESTORE, 0, true, false},
        {SC_TASKLIST, 0, true, false},      {SC_MOUSEMENU, 0x0FFF, false, false},
        {SC_MAXIMIZE, 0, false, false},     {SC_MAXIMIZE, 0x0300, false, true},
        {SC_MAXIMIZE, 0x0A00, false, true}, {SC_MAXIMIZE, 0x0300, true, false},
        {SC_MINIMIZE, 0, false, false},     {SC_MINIMIZE, 0x0010, false, true},
        {SC_CLOSE, 0, false, false},        {SC_CLOSE, 0x0002, false, true},
        {SC_SCREENSAVE, 0, false, false},   {SC_SCREENSAVE, 0x0020, false, true},
        {SC_MONITORPOWER, 0, false, false}, {SC_MONITORPOWER, 0x0040, false, true},
    };
    for (const Case &c : cases)
    {
        for (unsigned int low : {0u, 2u, 9u})
        {
            // Declared before the window, which holds its address and may still pass messages on
            // while it is being destroyed.
            RecordingInterface recorder;
            NGameWindow window(&recorder);
            ASSERT_EQ(NSL_RESULT_SUCCESS,
                      CreateHidden(window, c.fullScreen ? uint32_t(NGameWindow::MODE_FULL_SCREEN) : 0u, 640, 480, 32,
                                   c.options));
            // Drops what creation itself has sent, so that only the command below can be found.
            recorder.m_messages.clear();
            SendMessageA(window.GetHandle(), WM_SYSCOMMAND, c.command + low, 0);
            EXPECT_EQ(c.passed, recorder.Saw(WM_SYSCOMMAND, c.command + low))
                << std::hex << c.command << "+" << low << " options " << c.options << " full " << c.fullScreen;
            window.Close();
        }
    }
}

// Runs twice, without and with the closable option. That option decides whether Alt+F4 has an
// effect; the other expectations are the same in both runs.
TEST(NGameWindow, CloseKeysPowerAndSizeLimits)
{
    ScriptedDisplay display;
    display.m_modes = {Mode(640, 480, 32, 60)};
    for (uint32_t options : {0u, uint32_t(NGameWindow::OPT_CLOSABLE)})
    {
        RecordingInterface recorder;
        NGameWindow window(&recorder);
        ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHidden(window, NGameWindow::MODE_FULL_SCREEN, 640, 480, 32, options));
        BYTE keys[256] = {};
        GetKeyboardState(keys);
        // The message is sent, not typed, so the thread's key state has to say that Alt is held;
        // the high bit marks a key as down. It is cleared again afterwards so that later tests do
        // not find Alt pressed.
        keys[VK_MENU] = 0x80;
        SetKeyboardState(keys);
        // Bit 29 of lParam is the flag by which the system marks a key pressed while Alt is down.
        SendMessageA(window.GetHandle(), WM_SYSKEYDOWN, VK_F4, 0x20000000);
        keys[VK_MENU] = 0;
        SetKeyboardState(keys);
        MSG msg;
        // The close request is posted, not sent, so it waits in the queue. Removing it here also
        // keeps it from being dispatched later.
        const bool posted = PeekMessageA(&msg, window.GetHandle(), WM_CLOSE, WM_CLOSE, PM_REMOVE) != 0;
        EXPECT_EQ(options != 0, posted);
        // WM_CLOSE itself never closes the window.
        DefWindowProcA(window.GetHandle(), WM_NULL, 0, 0);
        // The system's own default for WM_CLOSE would destroy the window, so the window's default
        // handling must not hand this message on.
        window.DefaultProc(WM_CLOSE, 0, 0);
        EXPECT_TRUE(IsWindow(window.GetHandle()));

        // Power requests are denied unless allowed.
        EXPECT_EQ(long(BROADCAST_QUERY_DENY), SendMessageA(window.GetHandle(), WM_POWERBROADCAST, 0, 0));
        window.SetOptionFlags(window.GetOptionFlags() | NGameWindow::OPT_ALLOW_SUSPEND);
        // 0 is what the recorder answers for a power message, in place of the denial seen before.
        EXPECT_EQ(0, SendMessageA(window.GetHandle(), WM_POWERBROADCAST, 0, 0));

        // Starts zeroed because the message is sent by hand, so the limits read below were filled
        // in by the window's handling.
        MINMAXINFO limits = {};
        SendMessageA(window.GetHandle(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
        EXPECT_EQ(320, limits.ptMinTrackSize.x);
        EXPECT_EQ(240, limits.ptMinTrackSize.y);
        // In full screen the largest size is that of the mode, 640 x 480.
        EXPECT_EQ(640, limits.ptMaxSize.x);
        EXPECT_EQ(480, limits.ptMaxSize.y);
        window.Close();
    }
}

// Computes the expected rectangle independently for all eight drag edges and for two shapes, then
// compares it with what the window makes of the dragged one.
TEST(NGameWindow, SizingKeepsTheLogicalAspect)
{
    ScriptedDisplay display;
    NGameWindow window;
    ASSERT_EQ(NSL_RESULT_SUCCESS,
              CreateHidden(window, 0, 320, 240, 32, NGameWindow::OPT_SIZABLE | NGameWindow::OPT_KEEP_ASPECT));
    RECT frame;
    RECT client;
    GetWindowRect(window.GetHandle(), &frame);
    GetClientRect(window.GetHandle(), &client);
    // The ratio applies to the client area, while a sizing message carries the outer rectangle, so
    // the frame's share has to be known. A client rectangle starts at 0, so its right and bottom
    // are its size.
    const int fw = (frame.right - frame.left) - client.right;
    const int fh = (frame.bottom - frame.top) - client.bottom;
    // Dragged rectangles whose client areas are 400 x 260 (wider than 4:3)
    // and 360 x 300 (taller).
    for (int shape = 0; shape < 2; ++shape)
    {
        const int cw = shape == 0 ? 400 : 360;
        const int ch = shape == 0 ? 260 : 300;
        // The WMSZ values run from 1 to 8 without gaps, so the loop meets each side and corner
        // once.
        for (unsigned int edge = WMSZ_LEFT; edge <= WMSZ_BOTTOMRIGHT; ++edge)
        {
            RECT r = {100, 100, 100 + cw + fw, 100 + ch + fh};
            // The handler changes the rectangle in place, and the system would use the changed one
            // for the drag.
            SendMessageA(window.GetHandle(), WM_SIZING, edge, reinterpret_cast<LPARAM>(&r));
            // A side edge lets the width lead: 400 gives a height of 300. Top and bottom let the
            // height lead: 260 gives 346, rounded down. A corner grows the side that is too short,
            // so 400 x 260 becomes 400 x 300 and 360 x 300 becomes 400 x 300.
            int w = cw;
            int h = ch;
            if (edge == WMSZ_LEFT || edge == WMSZ_RIGHT)
                h = w * 240 / 320;
            else if (edge == WMSZ_TOP || edge == WMSZ_BOTTOM)
                w = h * 320 / 240;
            else if (w * 240 < h * 320)
                w = h * 320 / 240;
            else
                h = w * 240 / 320;
            // Either difference can be negative. Dragging the left edge at 360 x 300 gives a
            // height of 270, so dy is -30 and the rectangle shrinks.
            const int dx = w - cw;
            const int dy = h - ch;
            RECT expected = {100, 100, 100 + cw + fw, 100 + ch + fh};
            // Left, top and top left move both the left and the top side and keep the bottom right
            // corner. The two mixed corners move one of them each. For the top edge at 400 x 260,
            // dx is 346 - 400 = -54, so the left side goes from 100 to 154.
            const bool leftTop = edge == WMSZ_LEFT || edge == WMSZ_TOP || edge == WMSZ_TOPLEFT;
            if (leftTop || edge == WMSZ_BOTTOMLEFT)
                expected.left -= dx;
            else
                expected.right += dx;
            if (leftTop || edge == WMSZ_TOPRIGHT)
                expected.top -= dy;
            else
                expected.bottom += dy;
            EXPECT_EQ(expected.left, r.left) << edge << " shape " << shape;
            EXPECT_EQ(expected.top, r.top) << edge << " shape " << shape;
            EXPECT_EQ(expected.right, r.right) << edge << " shape " << shape;
            EXPECT_EQ(expected.bottom, r.bottom) << edge << " shape " << shape;
        }
    }
    window.Close();
}

// The clock starts just below the 32-bit limit and moves 4 on each reading, so time passes only
// when the pump asks for it and the fourth reading is 0.
TEST(NGameWindow, PumpMessagesDeadlineSurvivesTheTickWrap)
{
    struct Clock
    {
        uint32_t now = 0xFFFFFFF0u;
        int calls = 0;
        static uint32_t Tick(void *p)
        {
            auto *c = static_cast<Clock *>(p);
            ++c->calls;
            return c->now += 4;
        }
    } clock;
    // The seam keeps the address of the local clock, so the source has to be cleared before the
    // test returns.
    NGameWindowSeams::SetTickSource(&Clock::Tick, &clock);
    // Clears messages left over from earlier tests, which could otherwise disturb the timed call.
    Pump();
    // The deadline lies past the wrap: the pump waits until the clock gets
    // there rather than giving up at once.
    EXPECT_EQ(0, NGameWindow::PumpMessages(nullptr, 40, 0, 0));
    // 40 ms at 4 ms a reading needs about ten readings. Starting from 0xFFFFFFF4 the deadline is
    // 0x1C, a smaller number than the start, and a plain comparison would stop after the first few
    // readings.
    EXPECT_GE(clock.calls, 10);
    EXPECT_LT(clock.calls, 14);
    PostQuitMessage(0);
    // The quit message ends the pump with 1, where reaching the deadline gave 0.
    EXPECT_EQ(1, NGameWindow::PumpMessages(nullptr, 40, 0, 0));
    NGameWindowSeams::SetTickSource(nullptr, nullptr);
}

namespace {

// A display that takes the mode change and presents by itself.
class PresentingDisplay : public N3DStereoDisplayInterleaved
{
public:
    PresentingDisplay() : N3DStereoDisplayInterleaved(0, true, false) {}
    // Notes the width and reports success without touching a screen. With the answer 2 the window
    // is expected to report both plug-in mode and a plug-in that presents.
    int32_t ChangeDisplayMode(HMONITOR__ *, int32_t nWidth, int32_t, int32_t, int32_t) override
    {
        m_nChangedTo = nWidth;
        return 2;
    }
    int32_t RestoreDisplayMode() override
    {
        // Counted, not just flagged, so that a second restore would be noticed.
        ++m_nRestores;
        return 1;
    }
    int32_t m_nChangedTo = 0;
    int m_nRestores = 0;
};

} // namespace

// Full screen with a confined mouse would normally change the mode, move the window and clip the
// cursor. When the plug-in presents by itself none of this may happen, so positions and clip are
// read before and compared after.
TEST(NGameWindow, PresentingPluginKeepsTheMouseFreeAndTheWindowInPlace)
{
    ScriptedDisplay display;
    // Declared before the window, because closing the window still calls the plug-in to restore
    // the mode and to let go of the handle.
    PresentingDisplay plugin;
    NGameWindow window;
    ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHidden(window, 0, 320, 240));
    window.AttachDisplayPlugin(plugin.GetPlugin());
    EXPECT_EQ(window.GetHandle(), plugin.GetWindow());
    RECT before;
    GetWindowRect(window.GetHandle(), &before);
    RECT clipBefore;
    GetClipCursor(&clipBefore);
    ASSERT_EQ(NSL_RESULT_SUCCESS, window.SetModeFlags(NGameWindow::MODE_FULL_SCREEN | NGameWindow::MODE_CONFINE_MOUSE));
    // The plug-in is asked for the window's logical width, and the scripted display must see no
    // request at all.
    EXPECT_EQ(320, plugin.m_nChangedTo);
    EXPECT_TRUE(window.IsPluginMode());
    EXPECT_TRUE(window.IsPluginPresenting());
    EXPECT_TRUE(display.m_changes.empty());
    RECT after;
    GetWindowRect(window.GetHandle(), &after);
    EXPECT_EQ(before.left, after.left);
    EXPECT_EQ(before.top, after.top);
    EXPECT_EQ(before.right - before.left, after.right - after.left);
    RECT clip;
    GetClipCursor(&clip);
    EXPECT_EQ(clipBefore.left, clip.left);
    EXPECT_EQ(clipBefore.right, clip.right);
    EXPECT_EQ(clipBefore.bottom, clip.bottom);
    EXPECT_EQ(NSL_RESULT_SUCCESS, window.Close());
    // One restore for one change, after which the plug-in no longer holds the closed window's
    // handle.
    EXPECT_EQ(1, plugin.m_nRestores);
    EXPECT_FALSE(window.IsPluginMode());
    EXPECT_EQ(nullptr, plugin.GetWindow());
}

namespace {

// Another process with a window of its own: the system's text editor,
// started by the test and ended by it.
class OtherProcessWindow
{
public:
    OtherProcessWindow()
    {
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        // A writable array, not a literal: CreateProcessW may write into its command line.
        wchar_t command[] = L"notepad.exe";
        // On failure the handles stay null, so the destructor has nothing to end and the test sees
        // a null window and skips.
        if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &m_process))
            return;
        WaitForInputIdle(m_process.hProcess, 5000);
        const DWORD start = GetTickCount();
        // Being idle does not yet mean that a window is visible, so the search is repeated for up
        // to a minute.
        while (m_hWnd == nullptr && GetTickCount() - start < 60000)
        {
            EnumWindows(&OtherProcessWindow::Find, reinterpret_cast<LPARAM>(this));
            if (m_hWnd == nullptr)
                Sleep(20);
        }
    }
    ~OtherProcessWindow()
    {
        if (m_process.hProcess != nullptr)
        {
            // Ending a process is not immediate, so the wait gives it time to go before the
            // handles are closed.
            TerminateProcess(m_process.hProcess, 0);
            WaitForSingleObject(m_process.hProcess, 5000);
            CloseHandle(m_process.hProcess);
            CloseHandle(m_process.hThread);
        }
    }
    HWND Handle() const { return m_hWnd; }

private:
    static BOOL CALLBACK Find(HWND hWnd, LPARAM lParam)
    {
        auto *self = reinterpret_cast<OtherProcessWindow *>(lParam);
        DWORD process = 0;
        GetWindowThreadProcessId(hWnd, &process);
        // Takes the first visible top-level window of the started process. Returning FALSE then
        // stops the enumeration, so a later window cannot replace it.
        if (process == self->m_process.dwProcessId && IsWindowVisible(hWnd))
        {
            self->m_hWnd = hWnd;
            return FALSE;
        }
        return TRUE;
    }
    PROCESS_INFORMATION m_process = {};
    HWND m_hWnd = nullptr;
};

// Pumps until the condition holds (by default at most a minute: what it
// waits for comes at once unless the machine is loaded).
template <class F> bool PumpFor(F condition, DWORD nLimit = 60000)
{
    const DWORD start = GetTickCount();
    while (!condition() && GetTickCount() - start < nLimit)
    {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        Pump();
    }
    // Asked once more after the loop, so the result is the state on return, even when the time ran
    // out just as the condition came true.
    return condition();
}

} // namespace

// Uses visible windows and the real foreground, unlike the hidden tests, because activation
// between processes is decided by the system. The mode changes still go to the scripted display.
TEST(NGameWindowDesktop, DeactivationToAnotherProcess)
{
    ScriptedDisplay display;
    display.m_modes = {Mode(640, 480, 32, 60)};
    OtherProcessWindow other;
    if (other.Handle() == nullptr)
        GTEST_SKIP() << "no window of another process here";

    // Full screen: the mode goes back and the window is minimised.
    NGameWindow window;
    const int32_t position[2] = {0, 0};
    ASSERT_EQ(NSL_RESULT_SUCCESS,
              window.Create("game", NGameWindow::MODE_FULL_SCREEN, 640, 480, 32, 0, position, nullptr));
    // The result is not checked: the system may refuse the foreground, and this only gives it time
    // to settle.
    PumpFor([&] { return GetForegroundWindow() == window.GetHandle(); });
    // Drops the change made on entering full screen, so that the record below holds what
    // deactivation causes.
    display.m_changes.clear();
    SetForegroundWindow(other.Handle());
    EXPECT_TRUE(PumpFor([&] { return !window.IsActive(); }));
    EXPECT_TRUE(PumpFor([&] { return IsIconic(window.GetHandle()) != 0; }));
    // One restore and nothing else: minimising after the mode went back must not ask for it a
    // second time.
    EXPECT_EQ(std::vector<std::string>{"restore"}, display.m_changes);
    window.Close();

    // Exclusive: it stays active and takes the foreground back through its
    // timer message, keeping the mode.
    ASSERT_EQ(NSL_RESULT_SUCCESS, window.Create("game", NGameWindow::MODE_FULL_SCREEN | NGameWindow::MODE_EXCLUSIVE,
                                                640, 480, 32, 0, position, nullptr));
    PumpFor([&] { return GetForegroundWindow() == window.GetHandle(); });
    display.m_changes.clear();
    SetForegroundWindow(other.Handle());
    // The system may keep the full-screen window in front: a short look.
    EXPECT_TRUE(PumpFor([&] { return GetForegroundWindow() == other.Handle(); }, 5000) ||
                GetForegroundWindow() == window.GetHandle());
    // Pumping is what lets the window take the foreground back, since its timer message is
    // delivered by this loop.
    EXPECT_TRUE(PumpFor([&] { return GetForegroundWindow() == window.GetHandle(); }));
    EXPECT_TRUE(window.IsActive());
    // The mode is never given back (the scripted change leaves the real
    // screen as it was, so taking the foreground back re-applies it).
    EXPECT_EQ(std::find(display.m_changes.begin(), display.m_changes.end(), "restore"), display.m_changes.end());
    window.Close();
    // The priority class belongs to the whole process, so a change left over from exclusive mode
    // would outlast the window and affect the tests after it.
    EXPECT_EQ(DWORD(NORMAL_PRIORITY_CLASS), GetPriorityClass(GetCurrentProcess()));
}
