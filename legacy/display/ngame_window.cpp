/*
 * Runs a game's main window: it registers a window class, derives the styles from option flags,
 * switches between window and full screen, and maps a picture of fixed logical size onto the
 * client area. Create sets everything up and Close undoes it; in between, SetModeFlags,
 * SetOptionFlags, ResizeScreen and the messages reaching WindowProc change the state. Most paths
 * meet in ChangeDisplayMode, which fills the screen size, depth, rate and monitor origin, and in
 * UpdateView or ResizeToLogical, which fit view and window to the logical size. An attached
 * display plugin may take over the mode change and see messages first.
 */
#include "legacy/display/ngame_window.h"

#include "base/nsl_win32.h"
#include "base/system/ndisplay_devices.h"
#include "legacy/display/ngame_window_seams.h"

#include <imm.h>

#include <cstdio>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NGameWindow, NWindow)

const char NGameWindow::kAlreadyCreatedText[] = "既にウィンドウは作成されています。";
const char NGameWindow::kCreateFailedText[] = "ゲームウィンドウの作成に失敗しました。";
const char NGameWindow::kNotCreatedText[] = "ゲームウィンドウは作成されていません。";
const char NGameWindow::kNoDisplayModeText[] = "適合するディスプレイモードが見つかりませんでした。";

namespace {

// Each source is used together with its context pointer; while a source is null, the helper that
// reads it asks the system instead.
NGameWindowSeams::MonitorInfoSource g_pfnMonitorInfo = nullptr;
void *g_pMonitorInfoContext = nullptr;
NGameWindowSeams::DesktopDepthSource g_pfnDesktopDepth = nullptr;
void *g_pDesktopDepthContext = nullptr;
NGameWindowSeams::TickSource g_pfnTicks = nullptr;
void *g_pTicksContext = nullptr;

const char kDefaultClassName[] = "Nolvix_GameWindow";
// Bounds the search for a free class name in Create, which tries the plain name and then the
// suffixes 0 to 255.
constexpr int kMaxClassNumber = 256;
// The class styles the options decide: CS_DBLCLKS, CS_NOCLOSE and
// CS_DROPSHADOW.
constexpr uint32_t kOptionClassStyles = 0x10208;

uint32_t Ticks()
{
    return g_pfnTicks != nullptr ? g_pfnTicks(g_pTicksContext) : ::GetTickCount();
}

int DesktopDepth()
{
    return g_pfnDesktopDepth != nullptr ? g_pfnDesktopDepth(g_pDesktopDepthContext)
                                        : NDisplayMode::GetDesktopBitsPerPixel();
}

// Clears the structure and sets cbSize, which the system call demands, before either source fills
// it. A null monitor fails here only without a replacement source; a replacement gets the null
// handle and decides itself.
bool MonitorInfo(NDisplayMode &mode, HMONITOR hMonitor, MONITORINFO &info)
{
    std::memset(&info, 0, sizeof(info));
    info.cbSize = sizeof(info);
    if (g_pfnMonitorInfo != nullptr)
        return g_pfnMonitorInfo(g_pMonitorInfoContext, hMonitor, &info) != 0;
    return hMonitor != nullptr && mode.GetMonitorInfo(hMonitor, &info) == NSL_RESULT_SUCCESS;
}

// Signed tick difference: true when now is at or past the deadline, across
// the counter's wrap.
bool Reached(uint32_t nNow, uint32_t nDeadline)
{
    // The subtraction wraps like the counter: with a deadline of 0x10 and now at 0xFFFFFFF0 the
    // difference is -32, so the deadline still lies ahead. This holds while the two are less than
    // 2^31 ms apart.
    return int32_t(nNow - nDeadline) >= 0;
}

int32_t Width(const RECT &r)
{
    return r.right - r.left;
}

int32_t Height(const RECT &r)
{
    return r.bottom - r.top;
}

} // namespace

namespace NGameWindowSeams {

void SetMonitorInfoSource(MonitorInfoSource pfnSource, void *pContext)
{
    g_pfnMonitorInfo = pfnSource;
    g_pMonitorInfoContext = pContext;
}

void SetDesktopDepthSource(DesktopDepthSource pfnSource, void *pContext)
{
    g_pfnDesktopDepth = pfnSource;
    g_pDesktopDepthContext = pContext;
}

void SetTickSource(TickSource pfnSource, void *pContext)
{
    g_pfnTicks = pfnSource;
    g_pTicksContext = pContext;
}

} // namespace NGameWindowSeams

// The options start with the black background alone, which matches the black brush
// RegisterGameWindowClass gives the class.
NGameWindow::NGameWindow(NWindowInterface *pInterface)
    : NWindow(pInterface), m_ptViewOrigin{0, 0}, m_sizeView{0, 0}, m_sizeScreen{0, 0}, m_sizeLogical{0, 0},
      m_nBitsPerPixel(0), m_nFrequency(0), m_fKeepDisplayMode(0), m_fCreated(0), m_fModeMismatch(0), m_fActive(0),
      m_fRestorePending(0), m_dwModeFlags(0), m_dwOptionFlags(OPT_BLACK_BACKGROUND), m_msgSetOptFlag(0),
      m_hIMC(nullptr), m_ptMonitorOrigin{0, 0}, m_rcNormal{0, 0, 0, 0}, m_pDisplayPlugin(nullptr), m_fPluginMode(0),
      m_fPluginPresents(0), m_fHasPlugin(0)
{}

// Close already unregisters the class when a window is left; the call after it covers an object
// whose window is gone, and does nothing when the class name is empty.
NGameWindow::~NGameWindow()
{
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd))
        Close();
    UnregisterOwnClass();
}

const char *NGameWindow::GetDefaultClassName()
{
    return kDefaultClassName;
}

uint16_t NGameWindow::RegisterGameWindowClass(const char *pszName)
{
    return NWindow::RegisterClass(pszName != nullptr ? pszName : kDefaultClassName, 0, ::GetModuleHandleA(nullptr),
                                  nullptr, nullptr, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
}

// The name is non-empty only while this object has a class it registered itself, so a class found
// ready-made is left alone. When unregistering fails, because a window of the class still exists
// for instance, the name is kept and a later call tries again.
void NGameWindow::UnregisterOwnClass()
{
    if (!m_strClassName.IsEmpty() && NWindow::UnregisterClass(m_strClassName, ::GetModuleHandleA(nullptr)))
        m_strClassName = "";
}

// ---- Styles -------------------------------------------------------------------

uint32_t NGameWindow::GetWindowStyle(uint32_t nStyle) const
{
    // Works on the style passed in: the bits the options decide are set or cleared, and the others
    // pass through. Callers hand in the current style to refresh it, or 0 to build one from
    // nothing.
    const uint32_t o = m_dwOptionFlags;
    if (o & OPT_CHILD)
        nStyle |= WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    else
        nStyle = (nStyle & ~uint32_t(WS_CHILD)) | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    // Caption and popup exclude each other here, so each branch clears the other's bits; a style
    // switched from one kind to the other keeps no remains.
    if (o & OPT_POPUP)
        nStyle = (nStyle & ~uint32_t(WS_CAPTION)) | WS_POPUP;
    else
        nStyle = (nStyle & ~uint32_t(WS_POPUP)) | WS_CAPTION;
    if (o & OPT_HIDDEN)
        nStyle &= ~uint32_t(WS_VISIBLE);
    else
        nStyle |= WS_VISIBLE;
    if (o & (OPT_CLOSABLE | OPT_MINIMIZE_BOX | OPT_MAXIMIZE_BOX))
        nStyle |= WS_SYSMENU;
    else
        nStyle &= ~uint32_t(WS_SYSMENU);
    if (o & OPT_MINIMIZE_BOX)
        nStyle |= WS_MINIMIZEBOX;
    else
        nStyle &= ~uint32_t(WS_MINIMIZEBOX);
    // Cleared first and set again only for a sizable window outside full screen. OPT_MAXIMIZE_BOX
    // without OPT_SIZABLE therefore gives a system menu but no maximize box.
    nStyle &= ~uint32_t(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (!FullScreen() && (o & OPT_SIZABLE))
    {
        nStyle |= WS_THICKFRAME;
        if (o & OPT_MAXIMIZE_BOX)
            nStyle |= WS_SYSMENU | WS_MAXIMIZEBOX;
    }
    // Has to come last, because the popup branch above may have put the caption back.
    if (FullScreen())
        nStyle &= ~uint32_t(WS_CAPTION | WS_THICKFRAME | WS_MAXIMIZEBOX);
    return nStyle;
}

// CS_NOCLOSE has the opposite sense of its option: it is set when OPT_CLOSABLE is missing.
uint32_t NGameWindow::GetClassStyle(uint32_t nStyle) const
{
    nStyle &= ~kOptionClassStyles;
    if (m_dwOptionFlags & OPT_DOUBLE_CLICKS)
        nStyle |= CS_DBLCLKS;
    if ((m_dwOptionFlags & OPT_CLOSABLE) == 0)
        nStyle |= CS_NOCLOSE;
    return nStyle;
}

// Counts only at creation. On an existing window SetModeFlags changes the topmost state through
// SetWindowPos.
uint32_t NGameWindow::GetWindowExStyle() const
{
    return (m_dwModeFlags & MODE_EXCLUSIVE) ? WS_EX_TOPMOST : 0;
}

// The class style belongs to the window class and so reaches every window of it; Create looks for
// an unused class name for each window. The frame is not recomputed here: SetOptionFlags follows
// up with SWP_FRAMECHANGED.
void NGameWindow::ApplyStyles()
{
    ::SetClassLongA(m_hWnd, GCL_STYLE, LONG(GetClassStyle(uint32_t(::GetClassLongA(m_hWnd, GCL_STYLE)))));
    SetStyle(GetWindowStyle(GetStyle()));
}

// Tells whether the window itself may be resized to the logical aspect. In full screen, maximized
// or minimized the outer size is not the window's own choice, so UpdateView then only centres the
// view and OnSizing leaves the rectangle alone.
bool NGameWindow::AspectKeeping() const
{
    return (m_dwOptionFlags & OPT_KEEP_ASPECT) != 0 && !FullScreen() && !::IsZoomed(m_hWnd) && !::IsIconic(m_hWnd);
}

// ---- Creation ----------------------------------------------------------------

NSLResult NGameWindow::Create(const char *pszTitle, uint32_t nModeFlags, int32_t nWidth, int32_t nHeight,
                              int32_t nBitsPerPixel, int32_t nFrequency, const int32_t *pPosition, HWND__ *hParent)
{
    return Create(pszTitle, nModeFlags, nWidth, nHeight, nBitsPerPixel, nFrequency, pPosition, nullptr, hParent);
}

// Creates the window hidden, settles the display mode, sizes the window and shows it last. A
// window that cannot be created is an error, but a failed mode change is not: the game then starts
// in a window.
NSLResult NGameWindow::Create(const char *pszTitle, uint32_t nModeFlags, int32_t nWidth, int32_t nHeight,
                              int32_t nBitsPerPixel, int32_t nFrequency, const int32_t *pPosition,
                              const int32_t *pWindowSize, HWND__ *hParent)
{
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd))
        return nslResultFromText(kAlreadyCreatedText);
    // A class left by a window destroyed from outside goes first.
    UnregisterOwnClass();
    m_dwModeFlags = nModeFlags;
    m_sizeLogical = {nWidth, nHeight};
    m_nBitsPerPixel = nBitsPerPixel;
    m_ptViewOrigin = {0, 0};
    m_nFrequency = 0;
    m_fActive = 1;
    m_fRestorePending = 1;
    // The system returns the same number for the same string, so SetOptionFlags can send this
    // message from another thread and WindowProc recognises it.
    m_msgSetOptFlag = ::RegisterWindowMessageA("QVX_GAMEWINDOW_SET_OPT_FLAG");

    const bool sizable = (m_dwOptionFlags & OPT_SIZABLE) != 0;
    const int frameX = ::GetSystemMetrics(sizable ? SM_CXFRAME : SM_CXDLGFRAME);
    const int frameY = ::GetSystemMetrics(sizable ? SM_CYFRAME : SM_CYDLGFRAME);
    // An estimate of the outer size from the system metrics: with a frame of 3 and a caption of
    // 19, a 640 x 480 client needs 646 x 505. ResizeToLogical later measures the real frame.
    NSize size = {nWidth + 2 * frameX, nHeight + ::GetSystemMetrics(SM_CYCAPTION) + 2 * frameY};
    // The caller's window size counts only when the client area may differ from the logical size;
    // for a fixed window it is ignored.
    const bool givenSize = pWindowSize != nullptr && (m_dwOptionFlags & (OPT_SIZABLE | OPT_FREE_CLIENT)) != 0;
    if (givenSize)
        size = {pWindowSize[0], pWindowSize[1]};
    NPoint position = {(::GetSystemMetrics(SM_CXSCREEN) - size.cx) / 2,
                       (::GetSystemMetrics(SM_CYSCREEN) - size.cy) / 2};
    if (pPosition != nullptr)
        position = {pPosition[0], pPosition[1]};

    // The window stays hidden until mode, size and position are settled; ShowWindow near the end
    // reveals it.
    const uint32_t style = GetWindowStyle(0) & ~uint32_t(WS_VISIBLE);
    const uint32_t exStyle = GetWindowExStyle();

    HINSTANCE hModule = ::GetModuleHandleA(nullptr);
    NString name = kDefaultClassName;
    WNDCLASSA existing;
    int i = 0;
    // Takes the first name not yet registered in this module: the default name, then the same with
    // 0, 1, 2 and so on appended.
    while (i < kMaxClassNumber && ::GetClassInfoA(hModule, name, &existing))
    {
        char text[64];
        std::snprintf(text, sizeof(text), "%s%d", kDefaultClassName, i++);
        name = text;
    }
    m_strClassName = "";
    // The name is remembered only when this call registered the class. If every candidate was
    // taken, the window is created on the existing class, and UnregisterOwnClass later leaves that
    // class alone.
    if (!::GetClassInfoA(hModule, name, &existing) && RegisterGameWindowClass(name) != 0)
        m_strClassName = name;

    FitToMonitor(position, size);
    if (NWindow::Create(name, pszTitle, style, exStyle, position.x, position.y, size.cx, size.cy, hParent, nullptr,
                        hModule) != NSL_RESULT_SUCCESS ||
        m_hWnd == nullptr)
    {
        UnregisterOwnClass();
        return nslResultFromText(kCreateFailedText);
    }
    // Detaches the input method and keeps the context that was attached, so that SetOptionFlags
    // can give it back when OPT_INPUT_METHOD is set.
    m_hIMC = ::ImmAssociateContext(m_hWnd, nullptr);
    ::GetWindowRect(m_hWnd, reinterpret_cast<RECT *>(m_rcNormal));
    if (m_pDisplayPlugin != nullptr)
        m_pDisplayPlugin->AttachWindow(m_pDisplayPlugin, m_hWnd);

    // m_rcNormal is filled by now, as it must be: in full screen GetNormalWindowRect answers from
    // it, and ChangeDisplayMode picks the monitor by that rectangle. On failure the mode flags are
    // dropped, and the code below takes the windowed path.
    if (FullScreen() && ChangeDisplayMode(nWidth, nHeight, nBitsPerPixel, nFrequency) != NSL_RESULT_SUCCESS)
        m_dwModeFlags &= ~uint32_t(MODE_FULL_SCREEN | MODE_EXCLUSIVE);
    if (!FullScreen())
    {
        m_sizeLogical = m_sizeView = m_sizeScreen = {nWidth, nHeight};
        m_nBitsPerPixel = DesktopDepth();
        m_fModeMismatch = 0;
        ApplyStyles();
        // ApplyStyles sets WS_VISIBLE unless OPT_HIDDEN is given. It is taken off again so that
        // the window does not count as visible before it has its final size.
        SetStyle(GetStyle() & ~uint32_t(WS_VISIBLE));
        if (givenSize)
            UpdateView(true);
    }
    m_fCreated = 1;
    if (FullScreen())
    {
        MoveWindow(m_ptMonitorOrigin.x, m_ptMonitorOrigin.y, m_sizeScreen.cx, m_sizeScreen.cy);
        CentreView();
    }
    else if (!givenSize)
        ResizeToLogical();
    if ((m_dwOptionFlags & OPT_HIDDEN) == 0)
    {
        ::ShowWindow(m_hWnd, SW_SHOW);
        ::SetForegroundWindow(m_hWnd);
    }
    // Tested after the fallback above, so a start that ended up in a window keeps normal priority.
    // SetModeFlags and Close set the priority back.
    if (m_dwModeFlags & MODE_EXCLUSIVE)
        ::SetPriorityClass(::GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    return NSL_RESULT_SUCCESS;
}

// Puts the view in the middle of the screen: a 640 x 480 view on a 1024 x 768 screen starts at
// (192, 144).
void NGameWindow::CentreView()
{
    m_ptViewOrigin = {(m_sizeScreen.cx - m_sizeView.cx) / 2, (m_sizeScreen.cy - m_sizeView.cy) / 2};
}

// ---- Display modes -----------------------------------------------------------

NGameWindow::NPoint NGameWindow::MonitorOrigin(HMONITOR__ *hMonitor)
{
    // When the monitor cannot be queried the answer is (0, 0), the origin of the primary monitor.
    MONITORINFO info;
    if (!MonitorInfo(m_dispmode, hMonitor, info))
        return {0, 0};
    return {info.rcMonitor.left, info.rcMonitor.top};
}

// Brings the screen to the requested size in one of three ways. With m_fKeepDisplayMode set, the
// mode stays and the view is scaled to it; otherwise the plugin is asked first, then the exact
// mode is tried, and last ChangeToBestMode looks for a larger one. The window is not moved here:
// callers do that from m_ptMonitorOrigin and m_sizeScreen.
NSLResult NGameWindow::ChangeDisplayMode(int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency)
{
    RECT normal = {0, 0, 0, 0};
    // The normal rectangle decides which monitor is meant; without one, a single pixel at the
    // primary monitor's origin stands in.
    if (!GetNormalWindowRect(normal))
        normal = {0, 0, 1, 1};
    NString device;
    HMONITOR hMonitor = nullptr;
    const char *pszDevice = m_dispmode.GetMonitorDevice(device, &normal, &hMonitor);
    m_sizeLogical = m_sizeView = {nWidth, nHeight};

    if (m_fKeepDisplayMode)
    {
        MONITORINFO info;
        if (MonitorInfo(m_dispmode, hMonitor, info))
        {
            m_ptMonitorOrigin = {info.rcMonitor.left, info.rcMonitor.top};
            m_sizeScreen = {Width(info.rcMonitor), Height(info.rcMonitor)};
        }
        else
        {
            m_ptMonitorOrigin = {0, 0};
            m_sizeScreen = {::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
        }
        m_nBitsPerPixel = DesktopDepth();
        m_nFrequency = NDisplayMode::GetRefreshRate(pszDevice);
        if (m_pDisplayPlugin != nullptr)
        {
            const int32_t answer = m_pDisplayPlugin->ChangeDisplayMode(m_pDisplayPlugin, hMonitor, m_sizeScreen.cx,
                                                                       m_sizeScreen.cy, m_nBitsPerPixel, m_nFrequency);
            // Any answer but 0 means that the plugin has taken the mode, and 2 that it also
            // presents the picture. In the latter case the window is not moved over the screen and
            // the mouse is not confined.
            m_fPluginMode = answer != 0;
            m_fPluginPresents = answer == 2;
        }
        m_sizeView = m_sizeScreen;
        const int64_t lw = m_sizeLogical.cx;
        const int64_t lh = m_sizeLogical.cy;
        // Largest view of the logical aspect on the screen. For 640 x 480 on 1920 x 1080, 1080 *
        // 640 = 691200 is less than 1920 * 480 = 921600, so the height limits and the width
        // becomes 691200 / 480 = 1440. The products are 64-bit so that they cannot overflow, and
        // the inner tests keep a zero out of the divisor.
        if (int64_t(m_sizeScreen.cy) * lw < int64_t(m_sizeScreen.cx) * lh)
        {
            if (lh > 0)
                m_sizeView.cx = int32_t(int64_t(m_sizeScreen.cy) * lw / lh);
        }
        else if (lw > 0)
            m_sizeView.cy = int32_t(int64_t(m_sizeScreen.cx) * lh / lw);
        return NSL_RESULT_SUCCESS;
    }

    if (m_pDisplayPlugin != nullptr)
    {
        const int32_t answer =
            m_pDisplayPlugin->ChangeDisplayMode(m_pDisplayPlugin, hMonitor, nWidth, nHeight, nBitsPerPixel, nFrequency);
        // An answer of 0 declines, and the display mode is then changed in the ordinary way below.
        if (answer != 0)
        {
            m_nBitsPerPixel = nBitsPerPixel;
            m_nFrequency = nFrequency;
            m_sizeScreen = m_sizeLogical;
            m_ptMonitorOrigin = MonitorOrigin(hMonitor);
            m_fPluginMode = 1;
            m_fPluginPresents = answer == 2;
            return NSL_RESULT_SUCCESS;
        }
    }

    if (m_dispmode.SelectMode(nWidth, nHeight, nBitsPerPixel, nFrequency, pszDevice) == NSL_RESULT_SUCCESS &&
        m_dispmode.ChangeMode(pszDevice) == NSL_RESULT_SUCCESS)
    {
        // Depth and rate are read from the mode that was selected, not from the request.
        const DEVMODEA *pMode = m_dispmode.GetSelectedMode();
        m_sizeScreen = m_sizeLogical;
        m_nBitsPerPixel = int32_t(pMode->dmBitsPerPel);
        m_nFrequency = int32_t(pMode->dmDisplayFrequency);
        m_fModeMismatch = 0;
        m_ptMonitorOrigin = MonitorOrigin(hMonitor);
        return NSL_RESULT_SUCCESS;
    }
    return ChangeToBestMode(pszDevice, hMonitor, nWidth, nHeight, nBitsPerPixel, nFrequency);
}

// The smallest mode at least as large as the request; among modes of one
// size the first that has the requested (or the desktop's) depth or the
// requested (or current) rate is kept.  A change that fails keeps the
// previous screen, depth and rate and is reported, so that callers never
// believe in a mode that is not on the screen.
NSLResult NGameWindow::ChangeToBestMode(const char *pszDevice, HMONITOR__ *hMonitor, int32_t nWidth, int32_t nHeight,
                                        int32_t nBitsPerPixel, int32_t nFrequency)
{
    const uint32_t desktopBits = uint32_t(DesktopDepth());
    const uint32_t currentRate = uint32_t(NDisplayMode::GetRefreshRate(pszDevice));
    // Starting from the largest values lets the first mode that is big enough become the best one.
    uint32_t bestW = 0x7FFFFFFF;
    uint32_t bestH = 0x7FFFFFFF;
    uint32_t bestBits = 0;
    uint32_t bestRate = 0;
    bool found = false;
    NDisplayDevices *pDevices = NDisplayDevices::Current();
    for (uint32_t n = 0; n < 0x10000; ++n)
    {
        DEVMODEA mode;
        std::memset(&mode, 0, sizeof(mode));
        mode.dmSize = sizeof(mode);
        if (!pDevices->EnumSettings(pszDevice, n, &mode))
            break;
        // Besides modes that are too small, this skips a mode that exceeds the best one in either
        // direction. With 1024 x 768 as the best so far, 1152 x 720 is passed over although it is
        // lower, while 800 x 600 replaces it if the request allows.
        if (mode.dmPelsWidth < uint32_t(nWidth) || mode.dmPelsHeight < uint32_t(nHeight) || mode.dmPelsWidth > bestW ||
            mode.dmPelsHeight > bestH)
            continue;
        // Palette and direct colour are kept apart: a request for 32 bits accepts 16 but not 8,
        // and a request for 8 bits accepts nothing above 8. A request of 0 accepts any depth.
        if (nBitsPerPixel != 0 && (mode.dmBitsPerPel > 8) != (nBitsPerPixel > 8))
            continue;
        const bool sameSize = found && mode.dmPelsWidth == bestW && mode.dmPelsHeight == bestH;
        if (sameSize)
        {
            const bool exact = bestW == uint32_t(nWidth) && bestH == uint32_t(nHeight);
            // Judges the mode held so far, not the new one. Once it fits in one of these respects
            // it stays; until then each further mode of the same size replaces it, so without any
            // fit the last one listed wins.
            const bool good = (exact && bestBits == uint32_t(nBitsPerPixel)) ||
                              (nBitsPerPixel == 0 && bestBits == desktopBits) || bestRate == uint32_t(nFrequency) ||
                              bestRate == currentRate;
            if (good)
                continue;
        }
        bestW = mode.dmPelsWidth;
        bestH = mode.dmPelsHeight;
        bestBits = mode.dmBitsPerPel;
        bestRate = mode.dmDisplayFrequency;
        found = true;
    }
    // The members are written only after both SelectMode and ChangeMode have succeeded.
    if (!found || m_dispmode.SelectMode(int32_t(bestW), int32_t(bestH), int32_t(bestBits), int32_t(bestRate),
                                        pszDevice) != NSL_RESULT_SUCCESS)
        return nslResultFromText(kNoDisplayModeText);
    if (m_dispmode.ChangeMode(pszDevice) != NSL_RESULT_SUCCESS)
        return nslResultFromText(kNoDisplayModeText);
    m_sizeScreen = {int32_t(bestW), int32_t(bestH)};
    m_nBitsPerPixel = int32_t(bestBits);
    m_nFrequency = int32_t(bestRate);
    // Set when the screen is larger than asked: a request for 640 x 400 met by 640 x 480 sets it,
    // and CentreView then leaves 40 lines above the view.
    m_fModeMismatch = bestW != uint32_t(nWidth) || bestH != uint32_t(nHeight);
    m_ptMonitorOrigin = MonitorOrigin(hMonitor);
    return NSL_RESULT_SUCCESS;
}

// Undoes whichever party changed the mode. A plugin that answers 0 has not restored it, so
// m_dispmode does; the same holds when the plugin is gone. The plugin flags are cleared last
// because the choice depends on them.
void NGameWindow::RestoreDisplay()
{
    if (m_fPluginMode && m_pDisplayPlugin != nullptr)
    {
        if (m_pDisplayPlugin->RestoreDisplayMode(m_pDisplayPlugin) == 0)
            m_dispmode.RestoreMode();
    }
    else
        m_dispmode.RestoreMode();
    m_fPluginMode = 0;
    m_fPluginPresents = 0;
}

// Changes the mode only when the primary screen no longer has the size recorded in m_sizeScreen,
// which avoids a needless mode switch each time the window comes back.
void NGameWindow::ReapplyModeIfMoved()
{
    if (::GetSystemMetrics(SM_CXSCREEN) != m_sizeScreen.cx || ::GetSystemMetrics(SM_CYSCREEN) != m_sizeScreen.cy)
        ChangeDisplayMode(m_sizeLogical.cx, m_sizeLogical.cy, m_nBitsPerPixel, m_nFrequency);
}

// Note the sense of the result: it tells whether the display mode is now kept, so passing false
// returns true. The mode on the screen does not change until the next ChangeDisplayMode, but
// ViewToScreen and ScreenToView start or stop scaling at once.
bool NGameWindow::EnableDisplayModeChange(bool fEnable)
{
    m_fKeepDisplayMode = fEnable ? 0 : 1;
    return m_fKeepDisplayMode != 0;
}

// Attaching the same plugin again does nothing; null detaches. The pointer is only stored and
// nothing here frees it, so the plugin has to live until it is replaced or the window is done with
// it.
void NGameWindow::AttachDisplayPlugin(N3DSDisplayPlugin::I3DImageView *pPlugin)
{
    if (pPlugin == m_pDisplayPlugin)
        return;
    if (m_pDisplayPlugin != nullptr)
        m_pDisplayPlugin->RestoreDisplayMode(m_pDisplayPlugin);
    m_pDisplayPlugin = pPlugin;
    m_fHasPlugin = pPlugin != nullptr;
    // Without a window the plugin is only remembered; Create hands it the window later.
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd))
    {
        if (pPlugin != nullptr)
            pPlugin->AttachWindow(pPlugin, m_hWnd);
        ::InvalidateRect(m_hWnd, nullptr, TRUE);
    }
}

// ---- View and window size -------------------------------------------------

// The largest picture of the logical aspect inside the client area,
// centred.  A logical size or client of 0 has no aspect to keep: the view is
// then the client area itself.
void NGameWindow::UpdateView(bool fFitWindow)
{
    RECT client = {0, 0, 0, 0};
    ::GetClientRect(m_hWnd, &client);
    const int64_t cw = Width(client);
    const int64_t ch = Height(client);
    const int64_t lw = m_sizeLogical.cx;
    const int64_t lh = m_sizeLogical.cy;
    if (lw <= 0 || lh <= 0 || cw <= 0 || ch <= 0)
    {
        m_sizeView = {int32_t(cw), int32_t(ch)};
        m_ptViewOrigin = {0, 0};
        return;
    }
    int32_t margin;
    bool vertical;
    // Cross products compare the aspects without fractions. A client of 800 x 600 with a logical
    // size of 640 x 360 gives 288000 < 384000, so the width limits: the view is 800 x 450 with a
    // margin of 75 above and below.
    if (cw * lh < ch * lw)
    {
        m_sizeView = {int32_t(cw), int32_t(cw * lh / lw)};
        m_ptViewOrigin = {0, int32_t((ch - m_sizeView.cy) / 2)};
        margin = m_ptViewOrigin.y;
        vertical = true;
    }
    else
    {
        m_sizeView = {int32_t(ch * lw / lh), int32_t(ch)};
        m_ptViewOrigin = {int32_t((cw - m_sizeView.cx) / 2), 0};
        margin = m_ptViewOrigin.x;
        vertical = false;
    }
    // Cuts the margins off the window on both sides, so its centre stays: in the example the top
    // moves down by 75 and the height shrinks by 150. A WM_SIZE caused by the move leads back here
    // with a client of 800 x 450, finds a margin of 0 and ends there.
    if (fFitWindow && margin != 0 && AspectKeeping())
    {
        RECT window;
        ::GetWindowRect(m_hWnd, &window);
        if (vertical)
            MoveWindow(window.left, window.top + margin, Width(window), Height(window) - 2 * margin);
        else
            MoveWindow(window.left + margin, window.top, Width(window) - 2 * margin, Height(window));
        m_ptViewOrigin = {0, 0};
    }
}

// Gives the client area exactly the logical size, unless OPT_FREE_CLIENT leaves it to the user.
void NGameWindow::ResizeToLogical()
{
    if (m_dwOptionFlags & OPT_FREE_CLIENT)
        return;
    RECT window;
    RECT client;
    ::GetWindowRect(m_hWnd, &window);
    ::GetClientRect(m_hWnd, &client);
    NPoint position = {window.left, window.top};
    // The frame is measured as window minus client, so it is right for whatever style is in force.
    // A 646 x 505 window with a 640 x 480 client has a frame of 6 x 25, and a logical size of 800
    // x 600 then needs 806 x 625.
    NSize size = {m_sizeLogical.cx + Width(window) - Width(client), m_sizeLogical.cy + Height(window) - Height(client)};
    FitToMonitor(position, size);
    ::SetWindowPos(m_hWnd, nullptr, position.x, position.y, size.cx, size.cy, SWP_FRAMECHANGED | SWP_NOZORDER);
    m_sizeView = m_sizeLogical;
    m_ptViewOrigin = {0, 0};
}

void NGameWindow::FitToMonitor(NPoint &position, NSize &size)
{
    m_dispmode.FitToMonitor(&position.x, &position.y, &size.cx, &size.cy, (m_dwOptionFlags & OPT_SIZABLE) != 0);
}

// Returns the rectangle the window has, or will return to, outside full screen. In full screen
// that is the saved m_rcNormal, since the window then covers the monitor. Otherwise the placement
// is used, which gives the restored position even while the window is minimized or maximized.
bool NGameWindow::GetNormalWindowRect(tagRECT &rect) const
{
    if (FullScreen())
    {
        std::memcpy(&rect, m_rcNormal, sizeof(RECT));
        return true;
    }
    if (m_hWnd == nullptr || !::IsWindow(m_hWnd))
        return false;
    WINDOWPLACEMENT placement;
    std::memset(&placement, 0, sizeof(placement));
    placement.length = sizeof(placement);
    if (::GetWindowPlacement(m_hWnd, &placement))
    {
        rect = placement.rcNormalPosition;
        return true;
    }
    return ::GetWindowRect(m_hWnd, &rect) != 0;
}

int NGameWindow::ViewToScreen(tagPOINT &point) const
{
    // Scaling applies only when the display mode is kept, and comes before the origin is added.
    // With a logical size of 640 x 480, a view of 1440 x 1080 and the origin at (240, 0), the
    // point (320, 240) becomes (720, 540) and then (960, 540) in the client area.
    if (m_fKeepDisplayMode && m_sizeLogical.cx != 0 && m_sizeLogical.cy != 0)
    {
        point.x = LONG(int64_t(point.x) * m_sizeView.cx / m_sizeLogical.cx);
        point.y = LONG(int64_t(point.y) * m_sizeView.cy / m_sizeLogical.cy);
    }
    point.x += m_ptViewOrigin.x;
    point.y += m_ptViewOrigin.y;
    return ::ClientToScreen(m_hWnd, &point);
}

bool NGameWindow::ScreenToView(tagPOINT &point) const
{
    // Takes the steps of ViewToScreen in reverse: client (960, 540) loses the origin, 720 * 640 /
    // 1440 gives 320, and 540 * 480 / 1080 gives 240. Points beside the view are not clamped and
    // may come out negative or beyond the logical size.
    if (!::ScreenToClient(m_hWnd, &point))
        return false;
    point.x -= m_ptViewOrigin.x;
    point.y -= m_ptViewOrigin.y;
    if (m_fKeepDisplayMode && m_sizeView.cx != 0 && m_sizeView.cy != 0)
    {
        point.x = LONG(int64_t(point.x) * m_sizeLogical.cx / m_sizeView.cx);
        point.y = LONG(int64_t(point.y) * m_sizeLogical.cy / m_sizeView.cy);
    }
    return true;
}

// ---- Mouse -------------------------------------------------------------------

void NGameWindow::ConfineMouse(bool fLessOnePixel)
{
    RECT client;
    if (!::GetClientRect(m_hWnd, &client))
        return;
    // ClipCursor wants screen coordinates, so both corners are converted. The clip rectangle does
    // not follow the window; WindowProc sets it again on WM_SIZE and WM_MOVE.
    POINT corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
    ::ClientToScreen(m_hWnd, &corners[0]);
    ::ClientToScreen(m_hWnd, &corners[1]);
    RECT clip = {corners[0].x, corners[0].y, corners[1].x - (fLessOnePixel ? 1 : 0),
                 corners[1].y - (fLessOnePixel ? 1 : 0)};
    ::ClipCursor(&clip);
}

void NGameWindow::FreeMouse()
{
    ::ClipCursor(nullptr);
}

// ---- Modes and options -------------------------------------------------------

NSLResult NGameWindow::SetModeFlags(uint32_t nFlags)
{
    // Only the flags that differ are acted on. Without a window the new value is just stored, for
    // Create replaces it with its own argument. While the window is inactive, full screen and
    // mouse confinement are also only recorded, and OnActivateMessage applies them on return.
    const uint32_t old = m_dwModeFlags;
    if (nFlags == old)
        return NSL_RESULT_SUCCESS;
    const uint32_t changed = old ^ nFlags;
    m_dwModeFlags = nFlags;
    const bool window = m_hWnd != nullptr && ::IsWindow(m_hWnd);
    if (window && (changed & MODE_EXCLUSIVE))
    {
        ::SetWindowPos(m_hWnd, (nFlags & MODE_EXCLUSIVE) ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                       SWP_NOMOVE | SWP_NOSIZE);
        ::SetPriorityClass(::GetCurrentProcess(),
                           (nFlags & MODE_EXCLUSIVE) ? HIGH_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS);
    }
    if (window && m_fActive && (changed & MODE_FULL_SCREEN))
    {
        if (nFlags & MODE_FULL_SCREEN)
        {
            // The full-screen flag is held back for now: GetNormalWindowRect would otherwise
            // return the old m_rcNormal instead of the window's present place, and a failed mode
            // change would leave the object believing in full screen.
            m_dwModeFlags = old & ~uint32_t(MODE_FULL_SCREEN);
            RECT normal;
            if (GetNormalWindowRect(normal) || ::GetWindowRect(m_hWnd, &normal))
                std::memcpy(m_rcNormal, &normal, sizeof(normal));
            const NSLResult result =
                ChangeDisplayMode(m_sizeLogical.cx, m_sizeLogical.cy, m_nBitsPerPixel, m_nFrequency);
            if (result != NSL_RESULT_SUCCESS)
                return result;
            // Has to precede GetWindowStyle, which drops caption and frame only once FullScreen()
            // holds.
            m_dwModeFlags = nFlags;
            if (!m_fPluginPresents)
            {
                SetStyle(GetWindowStyle(GetStyle()));
                MoveWindow(m_ptMonitorOrigin.x, m_ptMonitorOrigin.y, m_sizeScreen.cx, m_sizeScreen.cy);
                CentreView();
            }
        }
        else
        {
            // Leaves full screen in a fixed order: first the display gets its old mode back, then
            // the window gets its normal style and the rectangle saved on entry. m_rcNormal holds
            // left, top, right and bottom, hence the differences for width and height.
            m_fModeMismatch = 0;
            RestoreDisplay();
            ::ShowWindow(m_hWnd, SW_RESTORE);
            SetStyle(GetWindowStyle(GetStyle()));
            MoveWindow(m_rcNormal[0], m_rcNormal[1], m_rcNormal[2] - m_rcNormal[0], m_rcNormal[3] - m_rcNormal[1]);
            ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
        }
    }
    if (window && m_fActive && (changed & MODE_CONFINE_MOUSE))
    {
        // A plugin that presents the picture itself gets a free mouse even when confinement is
        // asked for.
        if ((nFlags & MODE_CONFINE_MOUSE) && !m_fPluginPresents)
        {
            NWindow::SetCapture();
            ConfineMouse(true);
        }
        else
        {
            ::ReleaseCapture();
            FreeMouse();
        }
    }
    if (window && !FullScreen())
    {
        const uint32_t style = GetWindowStyle(GetStyle());
        if (style != GetStyle())
        {
            SetStyle(style);
            ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
        }
        // A resizable window keeps the size the user gave it and only has its view fitted; a fixed
        // one goes back to the logical size.
        if (m_dwOptionFlags & (OPT_SIZABLE | OPT_FREE_CLIENT))
            UpdateView(true);
        else
            ResizeToLogical();
    }
    return NSL_RESULT_SUCCESS;
}

void NGameWindow::SetOptionFlags(uint32_t nFlags)
{
    if (nFlags == m_dwOptionFlags)
        return;
    // Before creation the options are only stored, and Create builds the styles from them. The
    // mask strips the bits that are not to be remembered.
    if (!m_fCreated || m_hWnd == nullptr || !::IsWindow(m_hWnd))
    {
        m_dwOptionFlags = nFlags & OPT_KEPT_MASK;
        return;
    }
    // The window is changed only by the thread that owns it. SendMessage waits until WindowProc
    // there has called this method again with the same flags.
    if (::GetWindowThreadProcessId(m_hWnd, nullptr) != ::GetCurrentThreadId())
    {
        ::SendMessageA(m_hWnd, m_msgSetOptFlag, nFlags, 0);
        return;
    }
    const uint32_t old = m_dwOptionFlags;
    m_dwOptionFlags = nFlags & OPT_KEPT_MASK;
    // Gives back the input context that Create took away. The wish to open it is read from nFlags,
    // not from the stored options.
    if (m_dwOptionFlags & OPT_INPUT_METHOD)
    {
        ::ImmAssociateContext(m_hWnd, m_hIMC);
        if ((nFlags & OPT_OPEN_INPUT_METHOD) && m_hIMC != nullptr)
            ::ImmSetOpenStatus(m_hIMC, TRUE);
    }
    else
        ::ImmAssociateContext(m_hWnd, nullptr);
    ApplyStyles();
    ::RedrawWindow(m_hWnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    ::SetClassLongPtrA(m_hWnd, GCLP_HBRBACKGROUND,
                       (m_dwOptionFlags & OPT_BLACK_BACKGROUND) ? LONG_PTR(::GetStockObject(BLACK_BRUSH)) : 0);
    // Only a window that was sizable before and still is keeps its present size; switching the
    // option on or off brings the window back to the logical size.
    const bool keptSizable = ((old ^ m_dwOptionFlags) & OPT_SIZABLE) == 0 && (m_dwOptionFlags & OPT_SIZABLE) != 0;
    if (!keptSizable && !FullScreen())
        ResizeToLogical();
    UpdateView(keptSizable || FullScreen());
    // Minimizing and maximizing are commands for this one call, so they are tested in nFlags
    // rather than in the stored options.
    if (nFlags & OPT_MINIMIZE_NOW)
        ::ShowWindow(m_hWnd, SW_MINIMIZE);
    if ((nFlags & OPT_MAXIMIZE_NOW) && (m_dwOptionFlags & OPT_SIZABLE) && !FullScreen())
        ::ShowWindow(m_hWnd, SW_MAXIMIZE);
}

NSLResult NGameWindow::ResizeScreen(int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency)
{
    if (!m_fCreated)
        return nslResultFromText(kNotCreatedText);
    if (m_fActive)
    {
        // In full screen a failed mode change returns before the window placement is touched.
        if (FullScreen())
        {
            const NSLResult result = ChangeDisplayMode(nWidth, nHeight, nBitsPerPixel, nFrequency);
            if (result != NSL_RESULT_SUCCESS)
                return result;
        }
        else
        {
            m_sizeLogical = m_sizeView = m_sizeScreen = {nWidth, nHeight};
            m_nBitsPerPixel = DesktopDepth();
            m_fModeMismatch = 0;
        }
    }
    // Changes the restored rectangle, so a minimized or maximized window stays so and takes the
    // new size later. The frame is only estimated from the thin border; for a fixed window outside
    // full screen the WM_SIZE handler corrects the client area to m_sizeLogical.
    WINDOWPLACEMENT placement;
    std::memset(&placement, 0, sizeof(placement));
    placement.length = sizeof(placement);
    if (::GetWindowPlacement(m_hWnd, &placement))
    {
        const int border = ::GetSystemMetrics(SM_CXBORDER);
        placement.rcNormalPosition.right = placement.rcNormalPosition.left + nWidth + 2 * border;
        placement.rcNormalPosition.bottom =
            placement.rcNormalPosition.top + nHeight + 2 * border + ::GetSystemMetrics(SM_CYCAPTION);
        ::SetWindowPlacement(m_hWnd, &placement);
    }
    if (m_fActive && FullScreen())
        MoveWindow(0, 0, m_sizeScreen.cx, m_sizeScreen.cy);
    return NSL_RESULT_SUCCESS;
}

// Also works when the window has already been destroyed from outside, as long as m_fCreated is
// still set, so that the display mode and process priority can be restored then too.
NSLResult NGameWindow::Close()
{
    if (!m_fCreated && (m_hWnd == nullptr || !::IsWindow(m_hWnd)))
        return nslResultFromText(kNotCreatedText);
    if (m_dwModeFlags & MODE_EXCLUSIVE)
        ::SetPriorityClass(::GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
    const bool releaseMouse = m_fActive && (m_dwModeFlags & MODE_CONFINE_MOUSE) != 0;
    // Covers the case of a plugin that owns the mode: it restores the display first, with
    // m_dispmode as fallback when it answers 0, and only then loses the window.
    if (m_fPluginMode && m_pDisplayPlugin != nullptr)
    {
        if (m_pDisplayPlugin->RestoreDisplayMode(m_pDisplayPlugin) == 0)
            m_dispmode.RestoreMode();
        m_pDisplayPlugin->DetachWindow(m_pDisplayPlugin);
        m_fPluginMode = 0;
        m_fPluginPresents = 0;
        if (releaseMouse)
        {
            ::ReleaseCapture();
            FreeMouse();
        }
    }
    else if (m_fActive)
    {
        if (FullScreen())
            m_dispmode.RestoreMode();
        if (releaseMouse)
        {
            ::ReleaseCapture();
            FreeMouse();
        }
    }
    // The window goes first, since a class cannot be unregistered while one of its windows exists.
    Destroy();
    UnregisterOwnClass();
    m_fCreated = 0;
    m_hIMC = nullptr;
    return NSL_RESULT_SUCCESS;
}

// ---- Messages ----------------------------------------------------------------

void NGameWindow::OnActivate() {}

// Empty, like OnActivate. OnActivateMessage calls it when another process takes the activation,
// and in exclusive mode m_fActive is still set at that time.
void NGameWindow::OnDeactivate() {}

long NGameWindow::DefaultProc(unsigned int nMessage, unsigned int wParam, long lParam)
{
    // Hides the cursor over the client area; WindowProc has already dealt with hits on the frame.
    if (nMessage == WM_SETCURSOR)
    {
        ::SetCursor(nullptr);
        return 0;
    }
    // Swallowed because the default handling would destroy the window. Closing is left to a call
    // of Close.
    if (nMessage == WM_CLOSE)
        return 0;
    return NWindow::DefaultProc(nMessage, wParam, lParam);
}

long NGameWindow::OnActivateMessage(unsigned int wParam, long lParam)
{
    if (LOWORD(wParam) != WA_INACTIVE)
    {
        // Repeated activation messages do nothing more; the display and mouse are set up only on
        // the change from inactive to active.
        if (!m_fActive)
        {
            m_fActive = 1;
            if (m_dwModeFlags & MODE_EXCLUSIVE)
                ReapplyModeIfMoved();
            else
            {
                if (FullScreen())
                {
                    ChangeDisplayMode(m_sizeLogical.cx, m_sizeLogical.cy, m_nBitsPerPixel, m_nFrequency);
                    if (!m_fPluginPresents)
                        ::ShowWindow(m_hWnd, SW_SHOWNORMAL);
                }
                // The clip was lifted on deactivation and has to be set anew. The posted
                // WM_SETCURSOR makes the cursor be chosen again at once, without waiting for the
                // mouse to move.
                if ((m_dwModeFlags & MODE_CONFINE_MOUSE) && !m_fPluginPresents)
                {
                    ConfineMouse(true);
                    ::PostMessageA(m_hWnd, WM_SETCURSOR, WPARAM(m_hWnd), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
                }
            }
            if ((m_dwOptionFlags & OPT_INPUT_METHOD) == 0)
                ::ImmAssociateContext(m_hWnd, nullptr);
            OnActivate();
        }
        // The base class receives a plain 1 or 0, without the minimized state that the message
        // carries in the high word.
        return NWindow::WindowProc(WM_ACTIVATE, 1, lParam);
    }
    HWND hOther = reinterpret_cast<HWND>(lParam);
    DWORD otherProcess = 0;
    if (hOther != nullptr)
        ::GetWindowThreadProcessId(hOther, &otherProcess);
    // Activation that passes to a window of the same process, such as a dialog of the game, does
    // not count as leaving, so the display mode stays.
    if ((hOther == nullptr || otherProcess != ::GetCurrentProcessId()) && m_fActive)
    {
        if (m_dwModeFlags & MODE_EXCLUSIVE)
        {
            // An exclusive window does not give way: it remains marked active and posts itself a
            // timer message with id 0, on which WindowProc brings it to the foreground again.
            // Being posted, that happens after the present activation change has been handled.
            m_fRestorePending = 1;
            ::PostMessageA(m_hWnd, WM_TIMER, 0, 0);
            OnDeactivate();
        }
        else
        {
            // Cleared before the window is minimized: the WM_SIZE that follows would otherwise
            // find the window active and confine the mouse again.
            m_fActive = 0;
            if (m_dwModeFlags & MODE_CONFINE_MOUSE)
                FreeMouse();
            if (FullScreen())
            {
                RestoreDisplay();
                ::ShowWindow(m_hWnd, SW_SHOWMINIMIZED);
            }
            OnDeactivate();
        }
    }
    return NWindow::WindowProc(WM_ACTIVATE, 0, lParam);
}

// The system's own commands carry bits in the low four (a caption drag
// sends SC_MOVE + 2), so the command is compared without them.
long NGameWindow::OnSysCommand(unsigned int wParam, long lParam)
{
    const unsigned int command = wParam & 0xFFF0;
    const bool full = FullScreen();
    const uint32_t o = m_dwOptionFlags;
    bool swallow = false;
    switch (command)
    {
    // Moving, sizing or restoring would pull a full-screen window off its monitor, so these
    // commands work only in a window.
    case SC_SIZE:
    case SC_MOVE:
    case SC_RESTORE:
    case SC_TASKLIST:
        swallow = full;
        break;
    case SC_MOUSEMENU:
        swallow = true;
        break;
    case SC_MAXIMIZE:
        // Maximizing needs both the box and a client area that may differ from the logical size.
        swallow = full || !((o & OPT_MAXIMIZE_BOX) && (o & (OPT_SIZABLE | OPT_FREE_CLIENT)));
        break;
    case SC_MINIMIZE:
        swallow = (o & OPT_MINIMIZE_BOX) == 0;
        break;
    case SC_CLOSE:
        swallow = (o & OPT_CLOSABLE) == 0;
        break;
    case SC_SCREENSAVE:
        swallow = (o & OPT_SCREEN_SAVER) == 0;
        break;
    case SC_MONITORPOWER:
        swallow = (o & OPT_MONITOR_POWER) == 0;
        break;
    default:
        break;
    }
    if (swallow)
        return 0;
    // The command goes on with its low bits intact, since the system needs them to know which part
    // of the frame was caught.
    return NWindow::WindowProc(WM_SYSCOMMAND, wParam, lParam);
}

long NGameWindow::OnSizing(unsigned int wParam, long lParam)
{
    RECT *pRect = reinterpret_cast<RECT *>(lParam);
    const int64_t lw = m_sizeLogical.cx;
    const int64_t lh = m_sizeLogical.cy;
    if (pRect == nullptr || !AspectKeeping() || lw <= 0 || lh <= 0)
        return NWindow::WindowProc(WM_SIZING, wParam, lParam);
    RECT window;
    RECT client;
    ::GetWindowRect(m_hWnd, &window);
    ::GetClientRect(m_hWnd, &client);
    // The aspect concerns the client area, so the frame is taken off before the calculation. Only
    // the differences dx and dy are applied to the rectangle, which leaves the frame untouched.
    const int32_t frameW = Width(window) - Width(client);
    const int32_t frameH = Height(window) - Height(client);
    const int64_t oldW = Width(*pRect) - frameW;
    const int64_t oldH = Height(*pRect) - frameH;
    int64_t w = oldW;
    int64_t h = oldH;
    switch (wParam)
    {
    // The dragged side leads and the other follows. With a logical size of 640 x 480, dragging the
    // right edge to a client of 800 x 480 gives h = 800 * 480 / 640 = 600, so dy is 120.
    case WMSZ_LEFT:
    case WMSZ_RIGHT:
        h = w * lh / lw;
        break;
    case WMSZ_TOP:
    case WMSZ_BOTTOM:
        w = h * lw / lh;
        break;
    default:
        // At a corner the larger demand wins, so the client only grows to reach the aspect: 640 x
        // 600 becomes 800 x 600, and 800 x 480 becomes 800 x 600 too.
        if (w * lh < h * lw)
            w = h * lw / lh;
        else
            h = w * lh / lw;
        break;
    }
    const LONG dx = LONG(w - oldW);
    const LONG dy = LONG(h - oldH);
    switch (wParam)
    {
    // The side or corner opposite the dragged one has to stay still. For the left edge dx is 0 and
    // the height change moves the top, for the top edge dy is 0 and the width change moves the
    // left side; right and bottom edges fall to the default.
    case WMSZ_LEFT:
    case WMSZ_TOP:
    case WMSZ_TOPLEFT:
        pRect->left -= dx;
        pRect->top -= dy;
        break;
    case WMSZ_TOPRIGHT:
        pRect->right += dx;
        pRect->top -= dy;
        break;
    case WMSZ_BOTTOMLEFT:
        pRect->left -= dx;
        pRect->bottom += dy;
        break;
    default:
        pRect->right += dx;
        pRect->bottom += dy;
        break;
    }
    int x = pRect->left;
    int y = pRect->top;
    int cx = Width(*pRect);
    int cy = Height(*pRect);
    m_dispmode.FitToMonitor(&x, &y, &cx, &cy, false);
    *pRect = {x, y, x + cx, y + cy};
    // TRUE tells the system that the rectangle was changed and is to be used.
    return TRUE;
}

long NGameWindow::WindowProc(unsigned int nMessage, unsigned int wParam, long lParam)
{
    // The plugin sees every message before the window does; an answer of 1 ends the handling with
    // the plugin's result.
    if (m_pDisplayPlugin != nullptr)
    {
        long result = 0;
        if (m_pDisplayPlugin->WindowProc(m_pDisplayPlugin, m_hWnd, nMessage, wParam, lParam, &result) == 1)
            return result;
    }
    // The test against 0 matters before Create has registered the message: WM_NULL is 0 and would
    // otherwise be taken for it.
    if (m_msgSetOptFlag != 0 && nMessage == m_msgSetOptFlag)
    {
        SetOptionFlags(wParam);
        return 0;
    }
    switch (nMessage)
    {
    case WM_DESTROY:
        UnregisterOwnClass();
        break;
    case WM_NCDESTROY:
        // The class cannot go while its window still exists: the last
        // message of the window tries again.
        {
            const long result = NWindow::WindowProc(nMessage, wParam, lParam);
            UnregisterOwnClass();
            return result;
        }
    case WM_SIZE:
        if (!FullScreen())
        {
            RECT client = {0, 0, 0, 0};
            ::GetClientRect(m_hWnd, &client);
            // Holds a fixed window at the logical size whoever resized it. Minimizing is let
            // through, since its empty client area would otherwise be blown up again at once.
            if ((m_dwOptionFlags & (OPT_SIZABLE | OPT_FREE_CLIENT)) == 0 &&
                (Width(client) != m_sizeLogical.cx || Height(client) != m_sizeLogical.cy) && wParam != SIZE_MINIMIZED)
            {
                RECT window;
                ::GetWindowRect(m_hWnd, &window);
                ::SetWindowPos(m_hWnd, nullptr, 0, 0, m_sizeLogical.cx + Width(window) - Width(client),
                               m_sizeLogical.cy + Height(window) - Height(client),
                               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
                UpdateView(false);
            }
            else
                UpdateView(true);
        }
        // Size and position both shift the client area on the screen, so both need the mouse clip
        // set anew.
        [[fallthrough]];
    case WM_MOVE:
        if (m_fActive && (m_dwModeFlags & MODE_CONFINE_MOUSE))
        {
            if (m_fPluginPresents)
                FreeMouse();
            else
                ConfineMouse(false);
        }
        break;
    case WM_ACTIVATE:
        return OnActivateMessage(wParam, lParam);
    case WM_TIMER:
        // Posted by OnActivateMessage when an exclusive window loses activation. The pending flag
        // makes one request act once, and the mode is changed again only if the screen size has
        // changed meanwhile.
        if (wParam == 0 && m_fRestorePending && (m_dwModeFlags & MODE_EXCLUSIVE))
        {
            ::SetForegroundWindow(m_hWnd);
            m_fRestorePending = 0;
            ReapplyModeIfMoved();
            return 0;
        }
        break;
    case WM_PAINT:
        // Recomputes the view only; painting must not resize the window.
        UpdateView(false);
        break;
    case WM_DEVMODECHANGE:
        if (m_fActive || (m_dwModeFlags & MODE_EXCLUSIVE))
            ChangeDisplayMode(m_sizeLogical.cx, m_sizeLogical.cy, m_nBitsPerPixel, m_nFrequency);
        break;
    case WM_SETCURSOR: {
        const unsigned int hit = LOWORD(lParam);
        // Over the client area the message goes on to the default handling, which hides the
        // cursor. Elsewhere an arrow is shown, or a sizing arrow when the frame can be dragged.
        if (hit == HTCLIENT)
            break;
        WORD cursor = 32512; // IDC_ARROW
        if (m_dwOptionFlags & OPT_SIZABLE)
        {
            switch (hit)
            {
            case HTLEFT:
            case HTRIGHT:
                cursor = 32644; // IDC_SIZEWE
                break;
            case HTTOP:
            case HTBOTTOM:
                cursor = 32645; // IDC_SIZENS
                break;
            case HTTOPLEFT:
            case HTBOTTOMRIGHT:
                cursor = 32642; // IDC_SIZENWSE
                break;
            case HTTOPRIGHT:
            case HTBOTTOMLEFT:
                cursor = 32643; // IDC_SIZENESW
                break;
            default:
                break;
            }
        }
        ::SetCursor(::LoadCursorA(nullptr, MAKEINTRESOURCEA(cursor)));
        return 0;
    }
    case WM_GETMINMAXINFO: {
        MINMAXINFO *pInfo = reinterpret_cast<MINMAXINFO *>(lParam);
        if (pInfo == nullptr)
            break;
        const uint32_t o = m_dwOptionFlags;
        // A window that may not be maximized, or is in full screen, gets the recorded screen as
        // its maximum; otherwise the system's own limits stay.
        if (FullScreen() || !((o & OPT_MAXIMIZE_BOX) && (o & (OPT_SIZABLE | OPT_FREE_CLIENT))))
        {
            pInfo->ptMaxSize = {m_sizeScreen.cx, m_sizeScreen.cy};
            pInfo->ptMaxPosition = {m_ptMonitorOrigin.x, m_ptMonitorOrigin.y};
        }
        // The smallest size that dragging allows is half the logical size, 320 x 240 for 640 x
        // 480, frame included.
        pInfo->ptMinTrackSize = {m_sizeLogical.cx / 2, m_sizeLogical.cy / 2};
        return 0;
    }
    case WM_SYSKEYDOWN:
        // Alt+F4 in full screen is turned into WM_CLOSE here; in a window it takes the system's
        // way through SC_CLOSE, which OnSysCommand checks against the same option.
        if (FullScreen() && (m_dwOptionFlags & OPT_CLOSABLE) && wParam == VK_F4 && ::GetKeyState(VK_MENU) != 0)
        {
            ::PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
            return 0;
        }
        break;
    case WM_SYSCOMMAND:
        return OnSysCommand(wParam, lParam);
    case WM_SIZING:
        return OnSizing(wParam, lParam);
    case WM_POWERBROADCAST:
        // Refuses the power event unless the options allow suspending; only then does the base
        // class get to see it.
        if ((m_dwOptionFlags & OPT_ALLOW_SUSPEND) == 0)
            return BROADCAST_QUERY_DENY;
        break;
    default:
        break;
    }
    return NWindow::WindowProc(nMessage, wParam, lParam);
}

int NGameWindow::PumpMessages(HWND__ *hWnd, uint32_t nMilliseconds, unsigned int nFirst, unsigned int nLast)
{
    MSG message;
    // The largest value means no time limit: the loop ends only on WM_QUIT, with 1, or when
    // GetMessage fails, with 0. The -1 has to be tested separately, since it would otherwise pass
    // for a message.
    if (nMilliseconds == 0xFFFFFFFFu)
    {
        for (;;)
        {
            const BOOL got = ::GetMessageA(&message, hWnd, nFirst, nLast);
            if (got == 0 || got == -1)
                return got == 0 ? 1 : 0;
            ::TranslateMessage(&message);
            ::DispatchMessageA(&message);
        }
    }
    // May wrap past zero, which Reached allows for. The wait has to stay below 2^31 ms, or the
    // deadline would seem to have passed already.
    const uint32_t deadline = Ticks() + nMilliseconds;
    for (;;)
    {
        // Peeking keeps GetMessage from blocking on an empty queue; the message is then removed by
        // GetMessage, whose 0 reveals WM_QUIT.
        if (::PeekMessageA(&message, hWnd, nFirst, nLast, PM_NOREMOVE))
        {
            if (!::GetMessageA(&message, hWnd, nFirst, nLast))
                return 1;
            ::TranslateMessage(&message);
            ::DispatchMessageA(&message);
            // Goes by the time the message was posted, not by the clock. With a deadline of 1100,
            // a message from 1090 handled at 1150 lets the loop go on, while one from 1105 is
            // still dispatched and then ends it.
            if (Reached(message.time, deadline))
                return 0;
            continue;
        }
        // Reached only when the queue is empty, so even a wait of 0 ms first handles what was
        // already queued. The short sleep keeps the loop from using the processor in full.
        if (Reached(Ticks(), deadline))
            return 0;
        ::Sleep(1);
    }
}
