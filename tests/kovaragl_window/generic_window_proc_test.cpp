// The window procedure's input and commands, on a window attached to a host
// window of the test's own thread, so that messages are sent on the UI
// thread and what reaches default processing shows at the host's procedure:
// mouse messages in client pixels and view coordinates, wheel deltas, touch
// signatures, leave tracking, modifier flags, code-page characters, menu and
// system commands, power and size-limit answers, sizing that keeps the
// display's aspect, the size command and the cursor.
#include "generic_window_support.h"

#include "win32/kovaragl/window/kgl_window_menu.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// What reaches default processing answers this, with the message kept.
const LRESULT kDefault = 0x5A5A;
// Send zeroes this before each message, so a nonzero value afterwards means that this very message
// reached the host. The word parameter below is not cleared and means something only when the
// message did arrive.
UINT s_nDefaultMessage;
WPARAM s_nDefaultWParam;

// The messages listed here stop at kDefault and are not carried out, so a system command let
// through moves, closes or minimizes nothing and starts no modal loop. The rest go to
// DefWindowProcA, which the host needs to live as an ordinary window.
LRESULT CALLBACK RecordingHost(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    if (nMessage == WM_SYSCOMMAND || nMessage == WM_POWERBROADCAST || nMessage == WM_MOUSEMOVE ||
        nMessage == WM_RBUTTONDOWN || nMessage == WM_KEYDOWN || nMessage == WM_CHAR || nMessage == WM_IME_CHAR ||
        nMessage == WM_IME_COMPOSITION || nMessage == WM_TOUCH)
    {
        s_nDefaultMessage = nMessage;
        s_nDefaultWParam = wParam;
        return kDefault;
    }
    return ::DefWindowProcA(hWnd, nMessage, wParam, lParam);
}

// One recorder stands in for every kind of listener. Each call becomes a line of text and most
// calls answer with m_bHandle, so a test compares texts and chooses whether a message counts as
// handled.
class Recorder : public KGLMouseInterface,
                 public KGLKeyInterface,
                 public KGLCharInputInterface,
                 public KGLCommandInterface
{
public:
    explicit Recorder(const char *pszName) : m_name(pszName) {}

    bool OnMouseMove(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t) override
    {
        return Note("move", x, y, nFlags);
    }
    void OnMouseLeave(KGLAbstractWindow *, uint64_t nFlags, uint64_t) override { Note("leave", 0, 0, nFlags); }
    bool OnMouseWheel(KGLAbstractWindow *, int nDelta, int x, int y, uint64_t, uint64_t) override
    {
        // The delta is widened with its sign before it is printed as unsigned hex, so -256 shows
        // as ffffffffffffff00 and not as a 32-bit value.
        return Note("wheel", x, y, static_cast<uint64_t>(static_cast<int64_t>(nDelta)));
    }
    // Forwards to the base class, which calls the handler of the single button. One press
    // therefore leaves two lines, such as "down" and then "rdown", and the answer is the base's.
    // Releases and double clicks are not forwarded and leave one line.
    bool OnButtonDown(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved) override
    {
        Note("down", x, y, nFlags);
        return KGLMouseInterface::OnButtonDown(pWindow, x, y, nFlags, nReserved);
    }
    bool OnButtonUp(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t) override
    {
        return Note("up", x, y, nFlags);
    }
    bool OnButtonDblClk(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t) override
    {
        return Note("dbl", x, y, nFlags);
    }
    bool OnLButtonDown(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t) override
    {
        return Note("ldown", x, y, nFlags);
    }
    bool OnRButtonDown(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t) override
    {
        return Note("rdown", x, y, nFlags);
    }
    bool OnKeyDown(KGLAbstractWindow *, uint64_t nKey, uint64_t, uint64_t nFlags) override
    {
        // The key code takes the place of x, so 'A' is recorded as "key 65,0" followed by the
        // modifier flags.
        return Note("key", static_cast<int>(nKey), 0, nFlags);
    }
    bool OnKeyUp(KGLAbstractWindow *, uint64_t nKey, uint64_t, uint64_t nFlags) override
    {
        return Note("keyup", static_cast<int>(nKey), 0, nFlags);
    }
    void OnSetFocus(KGLAbstractWindow *) override { Note("focus", 0, 0, 0); }
    bool OnChar(KGLAbstractWindow *, wchar_t wch) override { return Note("char", wch, 0, 0); }
    // The prepared request is handed over whatever m_bHandle says; the return value alone tells
    // the window whether the composition was handled.
    bool OnStartComposition(KGLAbstractWindow *, KGLCompositionRequest *pRequest) override
    {
        *pRequest = m_request;
        return Note("start", 0, 0, 0);
    }
    bool OnEndComposition(KGLAbstractWindow *) override { return Note("end", 0, 0, 0); }
    bool OnCompositionString(KGLAbstractWindow *, const KGLCompositionString *pComposition) override
    {
        // The units in hex up to the terminating zero, which must be there.
        std::string units;
        // The text is read up to its zero and the length is printed separately, so a wrong length
        // or a missing terminator shows as a difference between the two.
        for (const wchar_t *p = pComposition->text; *p != 0; ++p)
        {
            // A space, four hex digits of a 16-bit unit and the zero make 6 bytes, which fit in 8.
            char szUnit[8];
            std::snprintf(szUnit, sizeof(szUnit), "%s%x", units.empty() ? "" : " ", static_cast<unsigned>(*p));
            units += szUnit;
        }
        char sz[96];
        std::snprintf(sz, sizeof(sz), "%s string %llu '%s' %d", m_name.c_str(),
                      static_cast<unsigned long long>(pComposition->flags), units.c_str(),
                      static_cast<int>(pComposition->length));
        m_calls.push_back(sz);
        return m_bHandle;
    }
    // Differs from the other callbacks: the line carries no recorder name, and the answer is true
    // whatever m_bHandle says. The last two parameters are not recorded.
    bool OnCommand(KGLAbstractWindow *, const wchar_t *pwszCommand, int64_t nParam1, int64_t nParam2, int64_t,
                   int64_t) override
    {
        char sz[96];
        std::snprintf(sz, sizeof(sz), "%ls %lld %lld", pwszCommand, static_cast<long long>(nParam1),
                      static_cast<long long>(nParam2));
        m_calls.push_back(sz);
        return true;
    }

    // The line is the recorder's name, the event, the point in decimal and the flags in hex, for
    // example "view down 10,11 10000". The expected texts in the tests depend on exactly this
    // format.
    bool Note(const char *pszWhat, int x, int y, uint64_t nFlags)
    {
        char sz[96];
        std::snprintf(sz, sizeof(sz), "%s %s %d,%d %llx", m_name.c_str(), pszWhat, x, y,
                      static_cast<unsigned long long>(nFlags));
        m_calls.push_back(sz);
        return m_bHandle;
    }

    std::string m_name;
    std::vector<std::string> m_calls;
    // False lets a message travel the whole way: direct listener, view listener, default
    // processing. A test sets it to true to stop the message at that recorder.
    bool m_bHandle = false;
    KGLCompositionRequest m_request = {};
};

// An attached engine window whose view is the client shifted by (10, 20)
// and halved, with recording listeners on both mouse paths.
class WindowProcTest : public ::testing::Test
{
protected:
    // The listeners are set last, so what attaching itself reports is not in the recorders when a
    // test starts.
    void SetUp() override
    {
        m_hWnd = CreateHostWindow(m_szClass, "KGLProcTest", &RecordingHost);
        ASSERT_NE(nullptr, m_hWnd);
        // Client = 2 * view + (10, 20), so the window has to apply the inverse: client (30, 40) is
        // view (10, 10). Odd client distances give halves, which the tests use to pin the
        // rounding.
        m_window.Producer()->m_affine = KGLAffine{2, 0, 0, 2, 10, 20};
        const KGLSize display(320, 240);
        // This 320 by 240 size is what the minimum tracking size and the aspect ratio are checked
        // against in later tests.
        ASSERT_EQ(0, m_window.AttachWindow(m_hWnd, &display));
        // The slot is an untyped pointer, so the compiler does not check the replacement: its
        // signature and calling convention must match the real function's.
        m_window.GetUser32Functions().pfnTrackMouseEvent = reinterpret_cast<void *>(&CountTracking);
        s_nTracking = 0;
        // The direct listener gets client pixels and is asked first; the other gets view
        // coordinates and also serves keys, characters and commands.
        m_window.SetDirectMouseInterface(&m_direct);
        m_window.SetMouseInterface(&m_mouse);
        m_window.SetKeyInterface(&m_mouse);
        m_window.SetCharInputInterface(&m_mouse);
        m_window.SetCommandInterface(&m_mouse);
    }

    // The display is closed while the host window still exists. The class goes last, because a
    // class cannot be unregistered while a window of it is alive.
    void TearDown() override
    {
        m_window.CloseDisplay();
        ::DestroyWindow(m_hWnd);
        ::UnregisterClassA(m_szClass, ::GetModuleHandleA(nullptr));
    }

    // The window belongs to the calling thread, so SendMessageA runs the window procedure directly
    // and all recorded calls are complete when it returns. The A form matters to the character
    // tests, which send code-page bytes.
    LRESULT Send(UINT nMessage, WPARAM wParam, LPARAM lParam)
    {
        s_nDefaultMessage = 0;
        return ::SendMessageA(m_hWnd, nMessage, wParam, lParam);
    }

    // Both recorders' calls since the last look, and then none.
    std::vector<std::string> Calls()
    {
        // The direct recorder's calls come first as a block, whatever the real interleaving was.
        // Two moves therefore read direct, direct, view, view, though each move went to both
        // listeners in turn.
        std::vector<std::string> calls = m_direct.m_calls;
        calls.insert(calls.end(), m_mouse.m_calls.begin(), m_mouse.m_calls.end());
        m_direct.m_calls.clear();
        m_mouse.m_calls.clear();
        return calls;
    }

    // Counts only well-formed leave requests. 16 bytes is the structure's size with 4-byte
    // handles: size, flags, window and hover time.
    static BOOL WINAPI CountTracking(TRACKMOUSEEVENT *pEvent)
    {
        if (pEvent->cbSize == 16 && pEvent->dwFlags == TME_LEAVE)
            ++s_nTracking;
        return TRUE;
    }
    // Static because the callback gets no pointer to the fixture; SetUp resets it so that counts
    // do not carry over between tests.
    static int s_nTracking;

    // Kept beyond window creation because TearDown needs the name to unregister the class.
    char m_szClass[64];
    HWND m_hWnd = nullptr;
    TestGenericWindow m_window;
    Recorder m_direct{"direct"};
    Recorder m_mouse{"view"};
};

int WindowProcTest::s_nTracking;

typedef std::vector<std::string> Texts;

} // namespace

TEST_F(WindowProcTest, MouseReachesTheDirectListenerThenTheViewListener)
{
    // A right press: flags 0x10000, and through the base OnRButtonDown.
    EXPECT_EQ(kDefault, Send(WM_RBUTTONDOWN, 0, MAKELPARAM(30, 41)));
    // The view point is ((30 - 10) / 2, (41 - 20) / 2) = (10, 10.5), rounded to (10, 11). Neither
    // recorder handles the press, so both are asked and the host sees the message too.
    EXPECT_EQ((Texts{"direct down 30,41 10000", "direct rdown 30,41 10000", "view down 10,11 10000",
                     "view rdown 10,11 10000"}),
              Calls());
    EXPECT_EQ(static_cast<UINT>(WM_RBUTTONDOWN), s_nDefaultMessage) << "unhandled: default processing";

    m_direct.m_bHandle = true;
    // The negative x checks that the packed 16-bit coordinates are read as signed: -4 must not
    // arrive as 65532, which happens when the pointer is captured and leaves the client on the
    // left.
    EXPECT_EQ(0, Send(WM_MBUTTONUP, 0, MAKELPARAM(-4, 6)));
    EXPECT_EQ((Texts{"direct up -4,6 20000"}), Calls()) << "handled directly: not offered to the view";
    EXPECT_EQ(0, Send(WM_LBUTTONDBLCLK, 0, MAKELPARAM(2, 3)));
    EXPECT_EQ((Texts{"direct dbl 2,3 0"}), Calls());
    m_direct.m_bHandle = false;

    // The wheel's point is on the screen; its delta in 1/256 notch.
    POINT pt = {12, 22};
    ::ClientToScreen(m_hWnd, &pt);
    // A notch is 120 units and becomes 256: 30 units give 30 * 256 / 120 = 64, hex 40. Scaling
    // keeps the fractions of a notch that fine wheels send.
    const struct
    {
        int16_t nDelta;
        const char *pszDelta;
    } wheels[] = {{120, "100"}, {30, "40"}, {-120, "ffffffffffffff00"}};
    for (const auto &wheel : wheels)
    {
        // The cast to WORD keeps the bit pattern of a negative delta in the high word, as the
        // system packs it. The screen point comes back to client (12, 22), which is view (1, 1).
        Send(WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(wheel.nDelta)), MAKELPARAM(pt.x, pt.y));
        EXPECT_EQ((Texts{std::string("direct wheel 12,22 ") + wheel.pszDelta,
                         std::string("view wheel 1,1 ") + wheel.pszDelta}),
                  Calls());
    }
    Send(WM_XBUTTONDOWN, 0, 0);
    EXPECT_TRUE(Calls().empty()) << "X buttons reach no listener";

    // Mouse messages the system made from touch are consumed unseen.
    ::SetMessageExtraInfo(static_cast<LPARAM>(0xFF515701));
    // The extra information belongs to the thread and stays until it is replaced, so the procedure
    // can read it for this sent message. It is reset right afterwards, or later presses on this
    // thread would be swallowed too.
    EXPECT_EQ(0, Send(WM_LBUTTONDOWN, 0, MAKELPARAM(1, 1)));
    ::SetMessageExtraInfo(0);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(WindowProcTest, LeavingRearmsTracking)
{
    // The leave comes first so that the next move has to arm tracking, whatever state attaching
    // left behind.
    EXPECT_EQ(0, Send(WM_MOUSELEAVE, 0, 0));
    EXPECT_EQ((Texts{"direct leave 0,0 0", "view leave 0,0 0"}), Calls());
    Send(WM_MOUSEMOVE, 0, MAKELPARAM(12, 20));
    Send(WM_MOUSEMOVE, 0, MAKELPARAM(14, 20));
    EXPECT_EQ(1, s_nTracking) << "tracked once until the pointer leaves again";
    EXPECT_EQ((Texts{"direct move 12,20 0", "direct move 14,20 0", "view move 1,0 0", "view move 2,0 0"}), Calls());
    Send(WM_MOUSELEAVE, 0, 0);
    // A leave request of the system ends once it has been delivered, so the first move after a
    // leave must ask again or the next leave would go unnoticed.
    Send(WM_MOUSEMOVE, 0, MAKELPARAM(12, 20));
    EXPECT_EQ(2, s_nTracking);
}

TEST_F(WindowProcTest, KeysCarryTheModifierFlags)
{
    // The modifiers are read from this thread's keyboard state, which the test overwrites; the
    // saved state is put back at the end.
    BYTE saved[256];
    ASSERT_TRUE(::GetKeyboardState(saved));
    const struct
    {
        int nKey;
        // The high bit 0x80 means the key is held, the low bit 1 that it is toggled on. Caps Lock
        // counts by its toggle, the other modifiers by being held.
        BYTE nState;
        const char *pszFlags;
    } cases[] = {
        {0, 0, "0"},
        {VK_CAPITAL, 1, "10000"},
        {VK_SHIFT, 0x80, "100000"},
        {VK_CONTROL, 0x80, "200000"},
        {VK_MENU, 0x80, "400000"},
    };
    for (const auto &c : cases)
    {
        BYTE keys[256] = {};
        keys[c.nKey] = c.nState;
        ASSERT_TRUE(::SetKeyboardState(keys));
        EXPECT_EQ(kDefault, Send(WM_KEYDOWN, 'A', 0));
        EXPECT_EQ((Texts{std::string("view key 65,0 ") + c.pszFlags}), Calls());
    }
    BYTE keys[256] = {};
    keys[VK_SHIFT] = 0x80;
    ::SetKeyboardState(keys);
    // The frame-rate toggle belongs to plain F12. With Shift held the key takes the ordinary path
    // to the listener, which does not handle it, so it ends in default processing.
    EXPECT_EQ(kDefault, Send(WM_KEYDOWN, VK_F12, 0));
    EXPECT_FALSE(m_window.IsReportingFrameRate()) << "F12 with a modifier is the listener's";
    keys[VK_SHIFT] = 0;
    ::SetKeyboardState(keys);
    EXPECT_EQ(0, Send(WM_KEYDOWN, VK_F12, 0)) << "the toggle counts as handled";
    EXPECT_TRUE(m_window.IsReportingFrameRate());
    Send(WM_KEYDOWN, VK_F12, 0);
    EXPECT_FALSE(m_window.IsReportingFrameRate());
    // Drops what the F12 presses recorded, so that the next comparison starts from an empty list.
    Calls();
    m_mouse.m_bHandle = true;
    EXPECT_EQ(0, Send(WM_KEYUP, 'B', 0));
    EXPECT_EQ(0, Send(WM_SETFOCUS, 0, 0));
    EXPECT_EQ((Texts{"view keyup 66,0 0", "view focus 0,0 0"}), Calls());
    ::SetKeyboardState(saved);
}

TEST_F(WindowProcTest, CodePageCharactersArriveAsUTF16)
{
    // The runner's Japanese locale: Shift-JIS.
    EXPECT_EQ(kDefault, Send(WM_CHAR, 0x82, 0)) << "a lead byte waits for its trail";
    // The outcome depends on code page 932, where 0x82 opens a two-byte character. The window has
    // to keep the byte between messages, since nothing can be reported before the second one
    // arrives.
    EXPECT_TRUE(Calls().empty());
    // Completes the pair 82 A0, which is U+3042, decimal 12354. The next byte, B1, is a character
    // of its own, the half-width katakana U+FF71, decimal 65393, so no lead byte may be left over
    // here.
    Send(WM_CHAR, 0xA0, 0);
    Send(WM_CHAR, 0xB1, 0);
    Send(WM_CHAR, 'a', 0);
    // WM_IME_CHAR carries both bytes in one message with the lead byte high, so it needs no
    // waiting and gives the same 12354 as the two WM_CHAR messages.
    Send(WM_IME_CHAR, 0x82A0, 0);
    EXPECT_EQ(kDefault, Send(WM_IME_CHAR, 'b', 0));
    EXPECT_EQ((Texts{"view char 12354,0 0", "view char 65393,0 0", "view char 97,0 0", "view char 12354,0 0",
                     "view char 98,0 0"}),
              Calls());
    m_mouse.m_bHandle = true;
    EXPECT_EQ(0, Send(WM_CHAR, 'c', 0));
}

TEST_F(WindowProcTest, CommandsAndSystemMessages)
{
    // Closing is turned into the command ID_APP_EXIT and goes no further; DefWindowProcA would
    // have destroyed the window.
    EXPECT_EQ(0, Send(WM_CLOSE, 0, 0));
    EXPECT_TRUE(::IsWindow(m_hWnd)) << "the application closes the window";
    // The menu gives a number for the name, and WM_COMMAND must lead back from that number to the
    // same name at the listener.
    const uint32_t nID = KGLWindowMenu::GetCommandID(L"ID_PROC_TEST");
    ASSERT_NE(0u, nID);
    EXPECT_EQ(0, Send(WM_COMMAND, nID, 0));
    // This number leaves no entry in the list below: it is answered with 0 but the listener hears
    // nothing of it.
    EXPECT_EQ(0, Send(WM_COMMAND, 0x0FFF, 0));
    EXPECT_EQ(0, Send(MM_JOY1MOVE, 0, 0));
    EXPECT_EQ((Texts{"ID_APP_EXIT 0 0", "ID_PROC_TEST 0 0", "ID_WINDOW_POLL_JOY_STICK 0 0"}), Calls());

    m_window.SetOptionalFlags(0);
    // Without the grant flag the window answers the suspend query itself. With the flag the query
    // reaches the host, whose answer is returned unchanged.
    EXPECT_EQ(0x424D5144, Send(WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0));
    m_window.SetOptionalFlags(KGLAbstractWindow::flagGrantPowerSuspend);
    EXPECT_EQ(kDefault, Send(WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0));

    MINMAXINFO info = {};
    EXPECT_EQ(0, Send(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info)));
    // Half of the 320 by 240 display given in SetUp, with nothing added for borders.
    EXPECT_EQ(160, info.ptMinTrackSize.x);
    EXPECT_EQ(120, info.ptMinTrackSize.y);
}

TEST_F(WindowProcTest, SystemCommandGates)
{
    // Maximizing needs both flags together; the table also tries each flag alone and expects a
    // refusal.
    const uint64_t kSize = KGLAbstractWindow::flagVariableWindowSize | KGLAbstractWindow::flagAllowMaximize;
    const struct
    {
        WPARAM nCommand;
        uint64_t nFlags;
        // Levels 0 to 2 let moves pass and 3 already stops them, as it stops sizing, restoring and
        // maximizing. The keyboard menu still passes at level 3.
        int nLevel;
        bool bPassed;
    } cases[] = {
        {SC_MOVE, 0, 0, true},
        {SC_MOVE, 0, 3, false},
        {0xF012, 0, 3, false}, // a caption drag
        {0xF012, 0, 2, true},
        {0xF001, 0, 3, false}, // a border drag
        {SC_SIZE, 0, 4, false},
        {SC_RESTORE, 0, 3, false},
        {SC_TASKLIST, 0, 2, true},
        {SC_MINIMIZE, 0, 0, false},
        {SC_MINIMIZE, KGLAbstractWindow::flagAllowMinimize, 0, true},
        {SC_MAXIMIZE, kSize, 0, true},
        {0xF032, kSize, 3, false}, // a caption double click
        {0xF032, KGLAbstractWindow::flagAllowMaximize, 0, false},
        {SC_MAXIMIZE, KGLAbstractWindow::flagVariableWindowSize, 0, false},
        {SC_CLOSE, 0, 0, false},
        {SC_CLOSE, KGLAbstractWindow::flagAllowClose, 0, true},
        {SC_MOUSEMENU, ~0ull, 0, false},
        {SC_SCREENSAVE, 0, 0, false},
        {SC_SCREENSAVE, KGLAbstractWindow::flagGrantScreenSave, 0, true},
        {SC_MONITORPOWER, 0, 0, false},
        {SC_MONITORPOWER, KGLAbstractWindow::flagGrantMonitorSave, 0, true},
        {SC_KEYMENU, 0, 3, true},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.nCommand << " flags " << c.nFlags << " level " << c.nLevel);
        m_window.SetOptionalFlags(c.nFlags);
        m_window.SetLevel(c.nLevel);
        // A refused command is answered with 0 and never gets to the host. The system uses the low
        // four bits of the command itself, so 0xF012 must be judged as SC_MOVE, 0xF010, and 0xF032
        // as SC_MAXIMIZE, 0xF030.
        EXPECT_EQ(c.bPassed ? kDefault : 0, Send(WM_SYSCOMMAND, c.nCommand, 0));
        if (c.bPassed)
        {
            // The low bits must survive the check, because they tell default processing how the
            // command was started, such as which border is dragged.
            EXPECT_EQ(c.nCommand, s_nDefaultWParam) << "the whole command goes on";
        }
    }
    m_window.SetLevel(0);
}

TEST_F(WindowProcTest, SizingKeepsTheDisplayAspect)
{
    RECT client, outer;
    ASSERT_TRUE(::GetClientRect(m_hWnd, &client));
    ASSERT_TRUE(::GetWindowRect(m_hWnd, &outer));
    // WM_SIZING deals in outer window rectangles while the aspect holds for the client, so the
    // borders have to be taken off before comparing. A client rectangle starts at 0, so its right
    // and bottom are its width and height.
    const int nBorderW = (outer.right - outer.left) - client.right;
    const int nBorderH = (outer.bottom - outer.top) - client.bottom;
    // Proposals shrink the window, so that it stays on the monitor; the
    // sides that must stay where they are: left, top, right, bottom.
    const struct
    {
        WPARAM nEdge;
        RECT change;
        // Dragging one edge also moves a second side to keep the aspect: left and top drags hold
        // the right and bottom sides, right and bottom drags hold the left and top. A corner drag
        // holds the opposite corner.
        bool fixed[4];
    } cases[] = {
        {WMSZ_LEFT, {40, 0, 0, 0}, {false, false, true, true}},
        {WMSZ_RIGHT, {0, 0, -40, 0}, {true, true, false, false}},
        {WMSZ_TOP, {0, 30, 0, 0}, {false, false, true, true}},
        {WMSZ_BOTTOM, {0, 0, 0, -30}, {true, true, false, false}},
        {WMSZ_TOPLEFT, {40, 10, 0, 0}, {false, false, true, true}},
        {WMSZ_TOPRIGHT, {0, 10, -40, 0}, {true, false, false, true}},
        {WMSZ_BOTTOMLEFT, {10, 0, 0, -30}, {false, true, true, false}},
        {WMSZ_BOTTOMRIGHT, {0, 0, -10, -30}, {true, true, false, false}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "edge " << c.nEdge);
        RECT rect = {outer.left + c.change.left, outer.top + c.change.top, outer.right + c.change.right,
                     outer.bottom + c.change.bottom};
        // TRUE tells the system that the rectangle was processed; the window adjusts it in place.
        EXPECT_EQ(TRUE, Send(WM_SIZING, c.nEdge, reinterpret_cast<LPARAM>(&rect)));
        const int cw = rect.right - rect.left - nBorderW, ch = rect.bottom - rect.top - nBorderH;
        // The dragged dimension leads and the other follows, rounded down. At a corner either may
        // lead, and the result shows which: client width 101 gives height 75, and 101 * 240 >= 320
        // * 75. Height 76 gives width 101, and 101 * 240 < 320 * 76, so the last branch applies.
        // Where both sides are equal the two formulas agree.
        if (c.nEdge == WMSZ_TOP || c.nEdge == WMSZ_BOTTOM)
            EXPECT_EQ(ch * 320 / 240, cw);
        else if (c.nEdge == WMSZ_LEFT || c.nEdge == WMSZ_RIGHT || cw * 240 >= 320 * ch)
            EXPECT_EQ(cw * 240 / 320, ch);
        else
            EXPECT_EQ(ch * 320 / 240, cw);
        const LONG sides[4] = {rect.left, rect.top, rect.right, rect.bottom};
        const LONG before[4] = {outer.left, outer.top, outer.right, outer.bottom};
        const LONG proposed[4] = {outer.left + c.change.left, outer.top + c.change.top, outer.right + c.change.right,
                                  outer.bottom + c.change.bottom};
        for (int i = 0; i < 4; ++i)
        {
            // Sides that are neither fixed nor dragged are not checked here; the aspect check
            // above has already determined them. The edge values up to WMSZ_TOP are left, right
            // and top, so together with WMSZ_BOTTOM the branch below covers the four plain edges.
            if (c.fixed[i])
            {
                EXPECT_EQ(before[i], sides[i]) << "side " << i;
            }
            else if (proposed[i] != before[i] && (c.nEdge <= WMSZ_TOP || c.nEdge == WMSZ_BOTTOM))
            {
                // A corner may move either dragged side to keep the aspect.
                EXPECT_EQ(proposed[i], sides[i]) << "the dragged side " << i;
            }
        }
    }

    // No reference size: the proposal stands, and nothing divides by 0.
    m_window.Producer()->m_bZeroBuffer = true;
    // Taking 40 pixels off the width alone breaks the aspect, so any correction would show as a
    // moved bottom side.
    RECT rect = {outer.left, outer.top, outer.right - 40, outer.bottom};
    Send(WM_SIZING, WMSZ_RIGHT, reinterpret_cast<LPARAM>(&rect));
    EXPECT_EQ(outer.right - 40, rect.right);
    EXPECT_EQ(outer.bottom, rect.bottom);
}

TEST_F(WindowProcTest, SizeCommandAndCursor)
{
    RECT client;
    ASSERT_TRUE(::GetClientRect(m_hWnd, &client));
    // The message repeats the present client size, so the window itself stays as it is and the
    // command alone is under test.
    Send(WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    char sz[64];
    std::snprintf(sz, sizeof(sz), "ID_WINDOW_SIZE_CHANGED %ld %ld", client.right, client.bottom);
    EXPECT_EQ((Texts{sz}), Calls());

    m_window.ShowCursor(false);
    // The low word of the second parameter says which part of the window the pointer is over, the
    // high word which mouse message caused the request. A hidden cursor over the client means a
    // null cursor, not merely an unchanged one.
    EXPECT_EQ(0, Send(WM_SETCURSOR, reinterpret_cast<WPARAM>(m_hWnd), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)));
    EXPECT_EQ(nullptr, ::GetCursor());
    m_window.ShowCursor(true);
    Send(WM_SETCURSOR, reinterpret_cast<WPARAM>(m_hWnd), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(m_window.GetCursorHandle(), ::GetCursor());
    m_window.SetOptionalFlags(KGLAbstractWindow::flagVariableWindowSize);
    // The top right corner offers the diagonal sizing cursor only while the window may be resized;
    // without the flag the same spot shows the arrow. Handles can be compared because the system's
    // cursors are shared and loading one again gives the same handle.
    Send(WM_SETCURSOR, reinterpret_cast<WPARAM>(m_hWnd), MAKELPARAM(HTTOPRIGHT, WM_MOUSEMOVE));
    EXPECT_EQ(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32643)), ::GetCursor()) << "IDC_SIZENESW";
    m_window.SetOptionalFlags(0);
    Send(WM_SETCURSOR, reinterpret_cast<WPARAM>(m_hWnd), MAKELPARAM(HTTOPRIGHT, WM_MOUSEMOVE));
    EXPECT_EQ(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512)), ::GetCursor()) << "IDC_ARROW";
}

namespace {

// The touch seams: the inputs of the next WM_TOUCH, or a failure.
std::vector<TOUCHINPUT> s_touches;
bool s_bTouchFails;
int s_nTouchCloses;

// Fails when the caller passes a wrong structure size, as the real function does. It copies no
// more entries than the message announced and no more than the test prepared.
BOOL WINAPI FakeGetTouchInputInfo(HTOUCHINPUT, UINT nCount, TOUCHINPUT *pInputs, int nSize)
{
    if (s_bTouchFails || nSize != static_cast<int>(sizeof(TOUCHINPUT)))
        return FALSE;
    for (UINT i = 0; i < nCount && i < s_touches.size(); ++i)
        pInputs[i] = s_touches[i];
    return TRUE;
}

// The count lets the test see that each touch message releases its handle exactly once, also when
// reading fails.
BOOL WINAPI FakeCloseTouchInputHandle(HTOUCHINPUT)
{
    ++s_nTouchCloses;
    return TRUE;
}

// A touch at a client point, in hundredths of a screen pixel plus a
// fraction.
TOUCHINPUT Touch(HWND hWnd, int x, int y, int nFraction, DWORD dwID, DWORD dwFlags)
{
    POINT pt = {x, y};
    ::ClientToScreen(hWnd, &pt);
    TOUCHINPUT input = {};
    // Touch positions are screen positions in hundredths of a pixel, so a client x of 50 with
    // fraction 50 lies half a pixel beyond 50 and must arrive as 51. The fraction is added to both
    // axes.
    input.x = pt.x * 100 + nFraction;
    input.y = pt.y * 100 + nFraction;
    input.dwID = dwID;
    input.dwFlags = dwFlags;
    return input;
}

// The composition-string seam: the answer to the size query and the text.
LONG s_nImmAnswer;
std::wstring s_immText;

// A null buffer is the size query. The answer is set apart from the text, so a test can report an
// error or an odd byte count while text is available.
LONG WINAPI FakeImmGetCompositionStringW(HIMC, DWORD, LPVOID pBuffer, DWORD nBytes)
{
    if (pBuffer == nullptr)
        return s_nImmAnswer;
    const DWORD nText = static_cast<DWORD>(s_immText.size() * sizeof(wchar_t));
    // No terminating zero is copied, as with the real function, so the window must add its own
    // before the listener reads the text.
    std::memcpy(pBuffer, s_immText.data(), nText < nBytes ? nText : nBytes);
    return s_nImmAnswer;
}

} // namespace

TEST_F(WindowProcTest, TouchPointersThroughTheSeams)
{
    m_window.GetUser32Functions().pfnGetTouchInputInfo = reinterpret_cast<void *>(&FakeGetTouchInputInfo);
    m_window.GetUser32Functions().pfnCloseTouchInputHandle = reinterpret_cast<void *>(&FakeCloseTouchInputHandle);
    s_bTouchFails = false;
    s_nTouchCloses = 0;
    // With the direct listener handling everything, the first message must leave nothing for the
    // view listener.
    m_direct.m_bHandle = true;
    const DWORD kPrimary = TOUCHEVENTF_PRIMARY;
    // The primary finger takes index 0, the others the next places; 49
    // hundredths round down, 50 up.
    s_touches = {Touch(m_hWnd, 50, 61, 50, 9, TOUCHEVENTF_DOWN),
                 Touch(m_hWnd, 30, 41, 49, 7, kPrimary | TOUCHEVENTF_DOWN),
                 Touch(m_hWnd, 5, 6, 0, 11, TOUCHEVENTF_DOWN)};
    // The handle is a made-up number; it is never resolved, since both functions that take it are
    // replaced.
    EXPECT_EQ(0, Send(WM_TOUCH, 3, 0x1234));
    // The flags hold 0x1000000 plus the pointer's index. Events keep the order of the array, while
    // the indexes do not: finger 9 comes first but gets 1, the primary finger 7 gets 0 and finger
    // 11 gets 2. Each touch acts as a left press.
    EXPECT_EQ((Texts{"direct down 51,62 1000001", "direct ldown 51,62 1000001", "direct down 30,41 1000000",
                     "direct ldown 30,41 1000000", "direct down 5,6 1000002", "direct ldown 5,6 1000002"}),
              Calls());
    ASSERT_EQ(3u, m_window.GetTouchIds().GetLength());
    EXPECT_EQ(1, s_nTouchCloses);

    // Not handled directly: the view listener in view coordinates.
    m_direct.m_bHandle = false;
    s_touches = {Touch(m_hWnd, 50, 60, 0, 9, TOUCHEVENTF_MOVE)};
    Send(WM_TOUCH, 1, 0x1234);
    // Client (50, 60) is view ((50 - 10) / 2, (60 - 20) / 2) = (20, 20), and the finger still has
    // index 1 from its first contact.
    EXPECT_EQ((Texts{"direct move 50,60 1000001", "view move 20,20 1000001"}), Calls());

    // A lift: the pointer leaves, and its slot takes the primary's id.
    s_touches = {Touch(m_hWnd, 50, 60, 0, 9, TOUCHEVENTF_UP)};
    Send(WM_TOUCH, 1, 0x1234);
    EXPECT_EQ((Texts{"direct up 50,60 1000001", "direct leave 0,0 1000001", "view up 20,20 1000001",
                     "view leave 0,0 1000001"}),
              Calls());
    // The array now holds 7, 7, 11. Its length must not shrink here, or finger 11 would slide from
    // index 2 to 1 in the middle of its contact.
    ASSERT_EQ(3u, m_window.GetTouchIds().GetLength());
    EXPECT_EQ(7u, m_window.GetTouchIds()[1]);
    // The last fingers up: every slot equal, the array empties.
    s_touches = {Touch(m_hWnd, 5, 6, 0, 11, TOUCHEVENTF_UP), Touch(m_hWnd, 30, 40, 0, 7, kPrimary | TOUCHEVENTF_UP)};
    Send(WM_TOUCH, 2, 0x1234);
    // Two lifted fingers give the direct recorder an up and a leave each, so entry 4 is the first
    // view call. Its point is ((5 - 10) / 2, (6 - 20) / 2) = (-2.5, -7), which becomes (-3, -7).
    EXPECT_EQ("view up -3,-7 1000002", Calls().at(4)) << "view points rounded half away from zero";
    EXPECT_EQ(0u, m_window.GetTouchIds().GetLength());

    // A first finger that is not the primary takes index 1.
    s_touches = {Touch(m_hWnd, 1, 1, 0, 20, TOUCHEVENTF_DOWN)};
    Send(WM_TOUCH, 1, 0x1234);
    EXPECT_EQ("direct down 1,1 1000001", Calls().at(0));
    // Two slots for one finger: slot 0 stays reserved for a primary finger.
    EXPECT_EQ(2u, m_window.GetTouchIds().GetLength());
    // A failing read empties the array and still closes the handle.
    s_bTouchFails = true;
    EXPECT_EQ(0, Send(WM_TOUCH, 1, 0x1234));
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(0u, m_window.GetTouchIds().GetLength());
    // One close for each of the six touch messages sent so far, the failed one included.
    EXPECT_EQ(6, s_nTouchCloses);
    // Without the functions: default processing.
    m_window.GetUser32Functions().pfnGetTouchInputInfo = nullptr;
    EXPECT_EQ(kDefault, Send(WM_TOUCH, 1, 0x1234));
}

TEST_F(WindowProcTest, CompositionWindowFontAndStrings)
{
    HIMC hContext = ::ImmGetContext(m_hWnd);
    if (hContext == nullptr)
        GTEST_SKIP() << "no input context for the window";
    // The view is the client halved and shifted: view (20, 30) is client
    // (50, 80); the font's 10 view pixels are 20 client pixels.
    m_mouse.m_request.flags =
        KGLCompositionRequest::requestPoint | KGLCompositionRequest::requestArea | KGLCompositionRequest::requestFont;
    m_mouse.m_request.x = 20, m_mouse.m_request.y = 30;
    m_mouse.m_request.areaX = 5, m_mouse.m_request.areaY = 6;
    m_mouse.m_request.areaWidth = 10, m_mouse.m_request.areaHeight = 12;
    m_mouse.m_request.font = KGLFontStyle{KGLFontStyle::styleBold, 10, L"Tahoma"};
    m_mouse.m_bHandle = true;
    Send(WM_IME_STARTCOMPOSITION, 0, 0);
    // The listener is asked once, and its request is then applied to the input context, which the
    // checks below read back from the system.
    EXPECT_EQ((Texts{"view start 0,0 0"}), Calls());
    COMPOSITIONFORM form = {};
    ASSERT_TRUE(::ImmGetCompositionWindow(hContext, &form));
    EXPECT_EQ(static_cast<DWORD>(CFS_POINT | CFS_RECT), form.dwStyle);
    EXPECT_EQ(50, form.ptCurrentPos.x);
    EXPECT_EQ(80, form.ptCurrentPos.y);
    // The corners are mapped like points: left 2 * 5 + 10 = 20 and top 2 * 6 + 20 = 32, right 2 *
    // (5 + 10) + 10 = 40 and bottom 2 * (6 + 12) + 20 = 56.
    EXPECT_EQ(20, form.rcArea.left);
    EXPECT_EQ(32, form.rcArea.top);
    EXPECT_EQ(40, form.rcArea.right);
    EXPECT_EQ(56, form.rcArea.bottom);
    LOGFONTA font = {};
    ASSERT_TRUE(::ImmGetCompositionFontA(hContext, &font));
    // A height is scaled but not shifted: 10 * 2 = 20. The bold style becomes weight 700.
    EXPECT_EQ(20, font.lfHeight);
    EXPECT_EQ(700, font.lfWeight);
    EXPECT_STREQ("Tahoma", font.lfFaceName);
    ::ImmReleaseContext(m_hWnd, hContext);

    // The strings come through the seam in bytes and reach the listener in
    // UTF-16 units; only a handled result string is consumed.
    m_window.GetSystemFunctions().pfnImmGetCompositionStringW = reinterpret_cast<void *>(&FakeImmGetCompositionStringW);
    s_immText = L"あい";
    // Four bytes are two UTF-16 units, so the listener must be given length 2.
    s_nImmAnswer = 4;
    // Text still being composed goes on to default processing even when the listener handles it,
    // whereas a handled result string ends here.
    EXPECT_EQ(kDefault, Send(WM_IME_COMPOSITION, 0, GCS_COMPSTR));
    EXPECT_EQ(0, Send(WM_IME_COMPOSITION, 0, GCS_RESULTSTR));
    m_mouse.m_bHandle = false;
    EXPECT_EQ(kDefault, Send(WM_IME_COMPOSITION, 0, GCS_RESULTSTR));
    // An error answer or an odd byte count is an empty string.
    s_nImmAnswer = IMM_ERROR_GENERAL;
    Send(WM_IME_COMPOSITION, 0, GCS_RESULTSTR);
    s_nImmAnswer = 3;
    Send(WM_IME_COMPOSITION, 0, GCS_COMPSTR);
    Send(WM_IME_ENDCOMPOSITION, 0, 0);
    // The number after "string" is 0 for text being composed and 1 for a result. The failed and
    // the odd answers still call the listener, with length 0 and a terminated empty text.
    EXPECT_EQ((Texts{"view string 0 '3042 3044' 2", "view string 1 '3042 3044' 2", "view string 1 '3042 3044' 2",
                     "view string 1 '' 0", "view string 0 '' 0", "view end 0,0 0"}),
              Calls());
    m_window.SetCharInputInterface(nullptr);
    EXPECT_EQ(kDefault, Send(WM_IME_COMPOSITION, 0, GCS_RESULTSTR)) << "no listener: default processing";
}

TEST_F(WindowProcTest, ActivationByAnotherProgramLeavesFullScreen)
{
    HWND hOther = ::GetDesktopWindow();
    DWORD dwOther = 0;
    ::GetWindowThreadProcessId(hOther, &dwOther);
    // The window tells another program from its own by the process of the other window, so the
    // test needs a window that belongs to a different process.
    if (dwOther == ::GetCurrentProcessId())
        GTEST_SKIP() << "the desktop window is this process's";
    // Leaving and entering full screen resize the window: only the
    // activation commands count here.
    auto Activations = [this] {
        Texts found;
        // Taking the calls also discards the others, so each use sees only what happened since the
        // previous one. The text "ACTIVE" is part of both command names.
        for (const std::string &call : Calls())
            if (call.find("ACTIVE") != std::string::npos)
                found.push_back(call);
        return found;
    };
    // Puts the window into the active state first, so that the deactivations below are real
    // changes; the calls this causes are dropped.
    Send(WM_ACTIVATE, WA_ACTIVE, 0);
    Calls();
    // The window's own windows do not count.
    Send(WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(m_hWnd));
    EXPECT_TRUE(Activations().empty());

    m_window.EnterFullScreen();
    ASSERT_TRUE(m_window.IsFullScreen());
    Send(WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hOther));
    // Losing activation to another program does three things at once: the listener is told, full
    // screen is left, and the window is minimized so that it does not cover the other program.
    EXPECT_EQ((Texts{"ID_WINDOW_INACTIVE 0 0"}), Activations());
    EXPECT_FALSE(m_window.IsFullScreen());
    EXPECT_TRUE(::IsIconic(m_hWnd));
    EXPECT_FALSE(m_window.IsWindowActive());

    // The window remembers that deactivation took it out of full screen, so activation restores it
    // and enters full screen again without being asked.
    Send(WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_EQ((Texts{"ID_WINDOW_ACTIVE 0 0"}), Activations());
    EXPECT_TRUE(m_window.IsFullScreen());
    EXPECT_FALSE(::IsIconic(m_hWnd));
    // Left by request this time, so the next deactivation finds an ordinary window and must not
    // minimize it.
    m_window.LeaveFullScreen();
    // Not full screen: deactivation only tells the listener.
    Send(WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hOther));
    EXPECT_EQ((Texts{"ID_WINDOW_INACTIVE 0 0"}), Activations());
    EXPECT_FALSE(::IsIconic(m_hWnd));
}

namespace {

// Atomic because the window in the next test handles its messages on its own UI thread while the
// test thread reads and sets these values.
std::atomic<int> s_nCompositionQueries;
std::atomic<BOOL> s_bComposition;

HRESULT WINAPI FakeDwmIsCompositionEnabled(BOOL *pEnabled)
{
    ++s_nCompositionQueries;
    *pEnabled = s_bComposition;
    return S_OK;
}

} // namespace

// The first WM_SIZE nudges the window one pixel wider and higher and back,
// only while the compositor reports composition on.
TEST(GenericWindowSize, FirstSizeNudgeOnlyWithComposition)
{
    for (const BOOL bComposition : {TRUE, FALSE})
    {
        SCOPED_TRACE(bComposition);
        s_nCompositionQueries = 0;
        s_bComposition = bComposition;
        TestGenericWindow window;
        window.SetOptionalFlags(KGLAbstractWindow::flagInvisibleWindow | KGLAbstractWindow::flagPopupWindow);
        // Replaced before the window is created, because the first WM_SIZE can already arrive
        // during creation.
        window.GetSystemFunctions().pfnDwmIsCompositionEnabled = reinterpret_cast<void *>(&FakeDwmIsCompositionEnabled);
        std::atomic<int> nWider{0};
        // Runs on the UI thread and watches for the widened step: 80 + 1 = 81. The window ends at
        // its old size, so the nudge can be seen only while it happens.
        window.m_pfnFilter = [&](const MSG &msg) {
            if (msg.message == WM_SIZE && LOWORD(msg.lParam) == 81)
                ++nWider;
        };
        ASSERT_EQ(0, window.CreateWindow(L"nudge", 80, 60, 0, nullptr));
        // A second, real size change, made on the thread that owns the window. It must cause
        // neither another query nor another nudge.
        window.CallMethodOnUIThread(
            [](KGLGenericWindow *pWindow, void *) {
                ::MoveWindow(pWindow->GetWindowHandle(), 0, 0, 90, 70, TRUE);
                return 0;
            },
            nullptr);
        EXPECT_EQ(1, s_nCompositionQueries.load()) << "asked on the first size only";
        EXPECT_EQ(bComposition ? 1 : 0, nWider.load());
        // A popup window without borders has the same outer and client size, so the 90 of the move
        // is the client width.
        EXPECT_EQ(90, window.GetClientSize().w);
        // The filter refers to the local counter, which is destroyed before the window object, so
        // it is removed before closing sends further messages.
        window.m_pfnFilter = nullptr;
        EXPECT_EQ(0, window.CloseWindow());
    }
}
