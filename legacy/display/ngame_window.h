// NGameWindow: the previous generation's top-level window of a game screen.
//
// It creates one window of its own class and keeps a logical screen size
// (the size the game draws at), shown in a framed window or full screen.
// Full screen either switches the monitor to the display mode closest to the
// logical size, or keeps the monitor's mode and scales the picture into it.
// The window confines the mouse, stays on top on request, keeps its aspect
// while sized, swallows system commands a game must not receive, and lets a
// stereo display plug-in take over mode changes and see its messages first.
// Option changes from other threads arrive through a registered message.
// Operations return result words: 0, or one of the message texts.
#pragma once

#include "base/system/ndisplay_mode.h"
#include "base/system/nwindow.h"
#include "legacy/display/n3d_stereo_display.h"

#include <cstdint>

struct HIMC__;

class NSL_EXPORT NGameWindow : public NWindow
{
    NSL_DECLARE_RUNTIME_CLASS(NGameWindow)

public:
    struct NSize
    {
        int32_t cx;
        int32_t cy;
    };
    struct NPoint
    {
        int32_t x;
        int32_t y;
    };

    enum : uint32_t
    {
        MODE_CONFINE_MOUSE = 0x01,
        MODE_FULL_SCREEN = 0x02,
        MODE_EXCLUSIVE = 0x04,

        OPT_DOUBLE_CLICKS = 0x0001,
        OPT_CLOSABLE = 0x0002,
        OPT_BLACK_BACKGROUND = 0x0004,
        OPT_INPUT_METHOD = 0x0008,
        OPT_MINIMIZE_BOX = 0x0010,
        OPT_SCREEN_SAVER = 0x0020,
        OPT_MONITOR_POWER = 0x0040,
        OPT_ALLOW_SUSPEND = 0x0080,
        OPT_SIZABLE = 0x0100,
        OPT_MAXIMIZE_BOX = 0x0200,
        OPT_KEEP_ASPECT = 0x0400,
        OPT_FREE_CLIENT = 0x0800,
        OPT_CHILD = 0x1000,
        OPT_POPUP = 0x2000,
        OPT_HIDDEN = 0x4000,
        OPT_OPEN_INPUT_METHOD = 0x10000,
        OPT_MINIMIZE_NOW = 0x20000,
        OPT_MAXIMIZE_NOW = 0x40000,
        OPT_KEPT_MASK = 0xFF00FFFF,
    };

    static const char kAlreadyCreatedText[];
    static const char kCreateFailedText[];
    static const char kNotCreatedText[];
    static const char kNoDisplayModeText[];

    explicit NGameWindow(NWindowInterface *pInterface = nullptr);
    ~NGameWindow() override;

    long WindowProc(unsigned int nMessage, unsigned int wParam, long lParam) override;
    long DefaultProc(unsigned int nMessage, unsigned int wParam, long lParam) override;

    virtual void OnActivate();
    virtual void OnDeactivate();
    virtual NSLResult ChangeDisplayMode(int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency);
    using NWindow::Create;
    // position and windowSize: optional pairs of 32-bit integers.
    virtual NSLResult Create(const char *pszTitle, uint32_t nModeFlags, int32_t nWidth, int32_t nHeight,
                             int32_t nBitsPerPixel, int32_t nFrequency, const int32_t *pPosition,
                             const int32_t *pWindowSize, HWND__ *hParent);
    virtual NSLResult Create(const char *pszTitle, uint32_t nModeFlags, int32_t nWidth, int32_t nHeight,
                             int32_t nBitsPerPixel, int32_t nFrequency, const int32_t *pPosition, HWND__ *hParent);
    virtual NSLResult ResizeScreen(int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency);
    virtual NSLResult SetModeFlags(uint32_t nFlags);
    virtual NSLResult Close();
    virtual bool IsActive() const { return m_fActive != 0; }

    void SetOptionFlags(uint32_t nFlags);
    uint32_t GetOptionFlags() const { return m_dwOptionFlags; }
    uint32_t GetModeFlags() const { return m_dwModeFlags; }
    bool EnableDisplayModeChange(bool fEnable);
    bool IsDisplayModeChangeEnabled() const { return m_fKeepDisplayMode == 0; }
    void AttachDisplayPlugin(N3DSDisplayPlugin::I3DImageView *pPlugin);

    int ViewToScreen(tagPOINT &point) const;
    bool ScreenToView(tagPOINT &point) const;

    const NPoint &GetViewOrigin() const { return m_ptViewOrigin; }
    const NSize &GetLogicalSize() const { return m_sizeLogical; }
    const NSize &GetScreenSize() const { return m_sizeScreen; }
    const NSize &GetViewSize() const { return m_sizeView; }
    void SetViewOrigin(const NPoint &point) { m_ptViewOrigin = point; }
    void SetViewSize(const NSize &size) { m_sizeView = size; }
    int32_t GetBitsPerPixel() const { return m_nBitsPerPixel; }
    int32_t GetFrequency() const { return m_nFrequency; }
    const NPoint &GetMonitorOrigin() const { return m_ptMonitorOrigin; }
    bool IsModeMismatch() const { return m_fModeMismatch != 0; }
    bool IsCreated() const { return m_fCreated != 0; }
    bool IsPluginMode() const { return m_fPluginMode != 0; }
    bool IsPluginPresenting() const { return m_fPluginPresents != 0; }
    const char *GetWindowClassName() const { return m_strClassName; }
    unsigned int GetSetOptionMessage() const { return m_msgSetOptFlag; }

    bool GetNormalWindowRect(tagRECT &rect) const;
    void FitToMonitor(NPoint &position, NSize &size);

    // Styles computed from the options and mode flags over the current ones.
    uint32_t GetWindowStyle(uint32_t nCurrent) const;
    uint32_t GetClassStyle(uint32_t nCurrent) const;
    uint32_t GetWindowExStyle() const;

    static const char *GetDefaultClassName();
    static uint16_t RegisterGameWindowClass(const char *pszName);
    // 1 when WM_QUIT was retrieved, 0 when the time ran out (0xFFFFFFFF:
    // until WM_QUIT).
    static int PumpMessages(HWND__ *hWnd, uint32_t nMilliseconds, unsigned int nFirst, unsigned int nLast);

protected:
    NString m_strClassName;
    NPoint m_ptViewOrigin;
    NSize m_sizeView;
    NSize m_sizeScreen;
    NSize m_sizeLogical;
    int32_t m_nBitsPerPixel;
    int32_t m_nFrequency;
    uint32_t m_fKeepDisplayMode;
    uint32_t m_fCreated;
    uint32_t m_fModeMismatch;
    uint32_t m_fActive;
    uint32_t m_fRestorePending;
    uint32_t m_dwModeFlags;
    uint32_t m_dwOptionFlags;
    unsigned int m_msgSetOptFlag;
    HIMC__ *m_hIMC;
    NDisplayMode m_dispmode;
    NPoint m_ptMonitorOrigin;
    alignas(4) int32_t m_rcNormal[4]; // Win32 RECT
    N3DSDisplayPlugin::I3DImageView *m_pDisplayPlugin;
    uint8_t m_fPluginMode;
    uint8_t m_fPluginPresents;
    uint8_t m_fHasPlugin;

private:
    bool FullScreen() const { return (m_dwModeFlags & MODE_FULL_SCREEN) != 0; }
    bool AspectKeeping() const;
    void UpdateView(bool fFitWindow);
    void ResizeToLogical();
    void RestoreDisplay();
    void ConfineMouse(bool fLessOnePixel);
    void FreeMouse();
    void ApplyStyles();
    void CentreView();
    void ReapplyModeIfMoved();
    void UnregisterOwnClass();
    NPoint MonitorOrigin(HMONITOR__ *hMonitor);
    NSLResult ChangeToBestMode(const char *pszDevice, HMONITOR__ *hMonitor, int32_t nWidth, int32_t nHeight,
                               int32_t nBitsPerPixel, int32_t nFrequency);
    long OnActivateMessage(unsigned int wParam, long lParam);
    long OnSysCommand(unsigned int wParam, long lParam);
    long OnSizing(unsigned int wParam, long lParam);
};
