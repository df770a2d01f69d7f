// The abstract engine window and the listener interfaces through which a
// window reports its events.
//
// KGLAbstractWindow fixes what every window of the engine shares: eight
// listener pointers (paint, direct paint, timer, mouse, direct mouse, key,
// character input, command), the process-wide registry of live windows and
// the window lock protocol.  Each virtual operation has a harmless default
// (int operations report 1, queries answer 0 or false), so a subclass
// overrides only what it supports; the generic Win32 window is the full
// implementation.
//
// Listeners are installed, never owned: the window neither deletes nor
// counts them, and whoever installs one installs null before it dies.
// Installing takes the window lock, and every listener call is made under
// the same lock, so a listener is never called while it is being replaced.
//
// The registry is a singly linked list through the windows' next-window
// links, in registration order, under KSystem::g_csmutexGlobal.  Its head is
// the application's main window: the system library's message boxes and
// dialogs take its handle as owner when none is given.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"
#include "common/kovaragl/kgl_font.h"

struct HWND__;
struct K2DVector;

namespace KSystem {
class KProcedure;
struct KWindowLayerHook;
}

namespace KovaraGL {

class KGLAbstractWindow;
// The record of the system library's window layer hook that the windows fill
// (installed by KovaraGL::InstallHooks).
NSL_EXPORT const KSystem::KWindowLayerHook *WindowLayerHook();
class KGLImageObject;
class KGLWindowMenu;
class K3DRenderContextInterface;
class K3DRenderDevice;
struct KGLPoint;
struct KGLSize;
struct KGLImageRect;
// IME composition, as the window procedure passes it to the
// character-input listener.  The request is all zero before the listener
// fills it; points and the area are in view coordinates.
struct KGLCompositionRequest
{
    enum : uint64_t
    {
        requestPoint = 1,
        requestArea = 2,
        requestFont = 4,
    };

    uint64_t flags;
    int32_t x, y;
    int32_t areaX, areaY, areaWidth, areaHeight;
    KGLFontStyle font;
};

// The composition in progress (flags 0) or the result string (flags 1); the
// text is the window's and lives for the call only.
struct KGLCompositionString
{
    enum : uint64_t
    {
        resultString = 1,
    };

    uint64_t flags;
    const wchar_t *text;
    int32_t length;
    int32_t reserved;
};

class NSL_EXPORT KGLPaintInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KGLPaintInterface)

public:
    // Draws the frame into the context: the 3D view's render context for
    // the paint listener, the 2D client-pixel context for the direct one.
    virtual void OnPaint(KGLAbstractWindow *pWindow, K3DRenderContextInterface *pContext);
    // Called once per frame before any OnPaint.
    virtual void OnPreparePaint(KGLAbstractWindow *pWindow);

protected:
    ~KGLPaintInterface() = default;
};

class NSL_EXPORT KGLTimerInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KGLTimerInterface)

public:
    // The frame tick; the window passes 1 and 0.
    virtual void OnTimer(KGLAbstractWindow *pWindow, int nCount, int nReserved);

protected:
    ~KGLTimerInterface() = default;
};

// Mouse and touch input.  Flags: bits 16 to 23 the button (0 left, 1 right,
// 2 middle), bit 24 touch input, bits 0 to 15 the touch pointer index (0 for
// the mouse).  The last argument is always 0.  True means handled.
class NSL_EXPORT KGLMouseInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KGLMouseInterface)

public:
    enum : uint64_t
    {
        buttonMask = 0xFF0000,
        buttonLeft = 0x000000,
        buttonRight = 0x010000,
        buttonMiddle = 0x020000,
        flagTouch = 0x1000000,
        pointerMask = 0xFFFF,
    };

    virtual bool OnMouseMove(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved);
    // The pointer left the client area (mouse) or lifted (touch).
    virtual void OnMouseLeave(KGLAbstractWindow *pWindow, uint64_t nFlags, uint64_t nReserved);
    // The delta is in 1/256 notch (one notch up = 256).
    virtual bool OnMouseWheel(KGLAbstractWindow *pWindow, int nDelta, int x, int y, uint64_t nFlags,
                              uint64_t nReserved);
    // Dispatch by the button: left to OnLButton..., right to OnRButton...;
    // any other button is not handled here.
    virtual bool OnButtonDown(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved);
    virtual bool OnButtonUp(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved);
    virtual bool OnButtonDblClk(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved);
    virtual bool OnLButtonDown(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved);
    virtual bool OnLButtonUp(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved);
    virtual bool OnLButtonDblClk(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags,
                                 uint64_t nReserved);
    virtual bool OnRButtonDown(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved);
    virtual bool OnRButtonUp(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved);
    virtual bool OnRButtonDblClk(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags,
                                 uint64_t nReserved);

protected:
    ~KGLMouseInterface() = default;
};

class NSL_EXPORT KGLKeyInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KGLKeyInterface)

public:
    // Key flags, sampled when the message is handled.
    enum : uint64_t
    {
        keyCapsLock = 0x10000,
        keyShift = 0x100000,
        keyControl = 0x200000,
        keyAlt = 0x400000,
    };

    virtual bool OnKeyDown(KGLAbstractWindow *pWindow, uint64_t nVirtualKey, uint64_t nReserved,
                           uint64_t nKeyFlags);
    virtual bool OnKeyUp(KGLAbstractWindow *pWindow, uint64_t nVirtualKey, uint64_t nReserved,
                         uint64_t nKeyFlags);
    virtual void OnSetFocus(KGLAbstractWindow *pWindow);
    virtual void OnKillFocus(KGLAbstractWindow *pWindow);

protected:
    ~KGLKeyInterface() = default;
};

class NSL_EXPORT KGLCharInputInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KGLCharInputInterface)

public:
    // One UTF-16 code unit.
    virtual bool OnChar(KGLAbstractWindow *pWindow, wchar_t wchCharacter);
    // The listener may fill the request to place the IME windows.
    virtual bool OnStartComposition(KGLAbstractWindow *pWindow, KGLCompositionRequest *pRequest);
    virtual bool OnEndComposition(KGLAbstractWindow *pWindow);
    // The composition in progress or the result string.
    virtual bool OnCompositionString(KGLAbstractWindow *pWindow, const KGLCompositionString *pComposition);

protected:
    ~KGLCharInputInterface() = default;
};

class NSL_EXPORT KGLCommandInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KGLCommandInterface)

public:
    // The command is a zero-terminated UTF-16 name ("ID_APP_EXIT", a menu
    // command...); the window passes 0 for the last two arguments.
    virtual bool OnCommand(KGLAbstractWindow *pWindow, const wchar_t *pwszCommand, int64_t nParam1,
                           int64_t nParam2, int64_t nReserved1, int64_t nReserved2);

protected:
    ~KGLCommandInterface() = default;
};

class NSL_EXPORT KGLAbstractWindow : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAbstractWindow)

public:
    // Cooperation levels; above 2 is full screen, above 6 also topmost.
    enum
    {
        modeWindow = 0,
        modeNormal = 1,
        modeFullScreen = 3,
        modeExclusive = 7,
    };

    // Optional flags (64-bit; the high half is 0 in every value).
    enum : uint64_t
    {
        flagUseDblClick = 0x1,
        flagAllowClose = 0x2,
        flagBlackBack = 0x4,
        flagEnableIME = 0x8,
        flagAllowMinimize = 0x10,
        flagGrantScreenSave = 0x20,
        flagGrantMonitorSave = 0x40,
        flagGrantPowerSuspend = 0x80,
        flagVariableWindowSize = 0x100,
        flagAllowMaximize = 0x200,
        flagChildWindow = 0x1000,
        flagPopupWindow = 0x2000,
        flagInvisibleWindow = 0x4000,
        flagOpenIME = 0x10000,
        flagDoMinimize = 0x20000,
        flagDoMaximize = 0x40000,
        flagDoNormalize = 0x80000,
    };

    // CreateWindow flags.
    enum
    {
        flagLayeredWindow = 1,
    };

    // SetWindowLayout flags: placement, alignment and reference.
    enum
    {
        layoutNothing = 0,
        layoutOffsetClient = 1,
        layoutDockingLeft = 2,
        layoutDockingRight = 3,
        layoutDockingUpper = 4,
        layoutDockingUnder = 5,
        layoutDockingMask = 15,
        layoutAlignLeft = 0,
        layoutAlignTop = 0,
        layoutAlignCenter = 16,
        layoutAlignRight = 32,
        layoutAlignBottom = 32,
        layoutAlignAccording = 48,
        layoutAlignMask = 48,
        layoutTypeClient = 0,
        layoutTypeWindow = 64,
    };

    // SetExteriorBackgroundFrame flags.
    enum
    {
        exteriorFillColor = 1,
        exteriorStretch = 2,
    };

    // PostRenderingThread post types.
    enum
    {
        postNormal = 0,
        postDelay = 1,
        postAsyncNoRender = 2,
    };

    // UpdateWindow flags.
    enum : uint64_t
    {
        updateVSync = 1,
        updateWaitFrames = 2,
    };

    // The frame-pacing record of UpdateWindow (32 bytes, shared with the
    // script structure of the same name).  The caller owns it and keeps it
    // from frame to frame; a fresh record is zero apart from framesPerSec
    // and flagsUpdate.
    struct UpdateParameter
    {
        uint64_t flagsUpdate;    // updateVSync, updateWaitFrames
        uint32_t framesPerSec;   // target rate; 0 disables waiting
        uint32_t framesPast;     // frames the last update covered
        uint64_t msecLastUpdate; // millisecond clock at the end of the last wait
        uint32_t msecRendering;  // milliseconds the last frame took to draw
        int32_t msecFrameError;  // smoothed, bounded accumulated lateness
    };

    KGLAbstractWindow();
    // Unregisters the window, then the object part clears every reference
    // still pointing at it.
    virtual ~KGLAbstractWindow();

    // Display and window --------------------------------------------------
    virtual int CreateDisplay(const wchar_t *pwszName, int nCooperationLevel, int nWidth, int nHeight,
                              int nBitsPerPixel, int nRefreshRate);
    virtual int CloseDisplay();
    virtual uint64_t GetOptionalFlags();
    virtual void SetOptionalFlags(uint64_t nFlags);
    virtual int ChangeCooperationLevel(int nLevel);
    virtual int GetCooperationLevel();
    virtual int ChangeDisplaySize(int nWidth, int nHeight, int nBitsPerPixel, int nRefreshRate);
    virtual int GetDisplaySize(KGLSize *pSize);
    virtual int EnableChangePhysicalMode(bool bEnable);
    virtual int EnableZBuffer(bool bEnable);
    virtual int SetStereoDisplayMode(const wchar_t *pwszMode, int64_t nParameter);
    virtual bool IsSupportedStereoDisplayMode(const wchar_t *pwszMode);
    virtual int InitWindowPosition(int x, int y, const KGLSize *pExteriorSize);
    virtual int GetNormalWindowPosition(KGLPoint *pPosition, KGLSize *pSize);
    virtual int GetInternalDisplayPosition(KGLImageRect *pRenderRect, KGLImageRect *pDisplayRect);
    virtual int SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor, KGLImageObject *pTile,
                                           KGLImageObject *pLeft, KGLImageObject *pRight,
                                           KGLImageObject *pUpper, KGLImageObject *pUnder);
    virtual int CreateWindow(const wchar_t *pwszName, int nWidth, int nHeight, uint32_t nFlags,
                             KGLAbstractWindow *pParent);
    virtual int CloseWindow();
    virtual int SetWindowLayout(uint32_t nLayoutFlags, int x, int y);
    // ChangeDisplaySize (width, height, 0, 0).
    virtual int ChangeWindowSize(int nWidth, int nHeight);
    // The render rectangle of GetInternalDisplayPosition.
    virtual int GetWindowClientRect(KGLImageRect *pRect);
    // Convert a point in place and return it; unchanged here.
    virtual K2DVector *ScreenPositionFromClient(K2DVector *pPoint);
    virtual K2DVector *ClientPositionFromScreen(K2DVector *pPoint);

    // Frames and threads ----------------------------------------------------
    virtual int PostUpdate(const KGLImageRect *pArea);
    virtual int UpdateWindow(UpdateParameter *pParameter);
    virtual int ProcessUserInput(int64_t nTimeout);
    virtual int PostRenderingThread(KSystem::KProcedure *pProcedure, int nPostType);
    virtual int PostUIThread(KSystem::KProcedure *pProcedure);
    virtual bool IsWindowActive();
    virtual int SetWindowCaption(const wchar_t *pwszName);

    // Cursor and menu -------------------------------------------------------
    virtual int ShowCursor(bool bShow);
    virtual bool IsShowCursor();
    virtual int SetCursor(const wchar_t *pwszCursor);
    virtual int MoveCursorPosition(int x, int y, int nMouseID);
    virtual int GetCursorPosition(KGLPoint *pPosition, int nMouseID);
    virtual int GetMonitorFrequency();
    virtual int AttachMenu(KGLWindowMenu *pMenu);

    // Listeners: each returns the listener it replaces ----------------------
    virtual KGLPaintInterface *SetPaintInterface(KGLPaintInterface *pListener);
    virtual KGLPaintInterface *SetDirectPaintInterface(KGLPaintInterface *pListener);
    virtual KGLTimerInterface *SetTimerInterface(KGLTimerInterface *pListener);
    virtual KGLMouseInterface *SetMouseInterface(KGLMouseInterface *pListener);
    virtual KGLMouseInterface *SetDirectMouseInterface(KGLMouseInterface *pListener);
    virtual int CaptureMouse() = 0;
    virtual int ReleaseMouse() = 0;
    virtual KGLKeyInterface *SetKeyInterface(KGLKeyInterface *pListener);
    virtual KGLCharInputInterface *SetCharInputInterface(KGLCharInputInterface *pListener);
    virtual KGLCommandInterface *SetCommandInterface(KGLCommandInterface *pListener);

    // Rendering -------------------------------------------------------------
    virtual K3DRenderContextInterface *GetRenderContext(int nContext) = 0;
    virtual void ReleaseRenderContext(K3DRenderContextInterface *pContext) = 0;
    virtual K3DRenderDevice *GetRenderDevice() = 0;

    // The window lock: KSystem::g_mutexGlobal here -------------------------
    // 0 when taken, nonzero otherwise (4 on time-out); -1 waits without limit.
    virtual int Lock(int64_t nTimeout);
    // As Lock; the source file and line are for diagnostics only.
    virtual int LockAt(const char *pszFile, int nLine, int64_t nTimeout);
    // 0, or 1 when the calling thread does not hold the lock.
    virtual int Unlock();
    // Gives up every level when the calling thread is the only one let
    // through the lock; returns the number of levels released.
    virtual int UnlockAll();
    // Takes the lock that many times again; 0, or 1 when a wait fails.
    virtual int Relock(int nCount);
    // The calling thread's lock count.
    virtual int TestLocked();

    // The window's system handle.
    virtual HWND__ *GetWindowHandle() = 0;

    // Registry --------------------------------------------------------------
    // Appends the window to the registry unless it is registered already.
    void RegisterWindow();
    // Takes the window out of the registry.
    void UnregisterWindow();
    // The first registered window with this handle, or null.
    static KGLAbstractWindow *FindWindowByHandle(HWND__ *hwnd);
    // The next window of the registry (from g_pFirstWindow), read under
    // KSystem::g_csmutexGlobal.
    KGLAbstractWindow *GetNextRegisteredWindow() const { return m_pNextWindow; }

    KGLPaintInterface *GetPaintInterface() const { return m_pPaintInterface; }
    KGLPaintInterface *GetDirectPaintInterface() const { return m_pDirectPaintInterface; }

protected:
    KGLPaintInterface *m_pPaintInterface;
    KGLPaintInterface *m_pDirectPaintInterface;
    KGLTimerInterface *m_pTimerInterface;
    KGLMouseInterface *m_pMouseInterface;
    KGLMouseInterface *m_pDirectMouseInterface;
    KGLKeyInterface *m_pKeyInterface;
    KGLCharInputInterface *m_pCharInputInterface;
    KGLCommandInterface *m_pCommandInterface;
    // Link of the window registry.
    KGLAbstractWindow *m_pNextWindow;

private:
    // Stores a listener under the window lock and returns the previous one.
    template <class Listener> Listener *ExchangeListener(Listener *&pField, Listener *pListener);
};

static_assert(sizeof(KGLAbstractWindow::UpdateParameter) == 32, "the record is shared with scripts");

// The head of the window registry: the first engine window registered that
// is still registered, or null.  Changed and read under
// KSystem::g_csmutexGlobal.
NSL_EXPORT extern KGLAbstractWindow *g_pFirstWindow;
// The application's main window: always the head of the registry, so the
// first window opened stays the main window until it unregisters.  Read
// under KSystem::g_csmutexGlobal.
NSL_EXPORT extern KGLAbstractWindow *g_pMainWindow;

} // namespace KovaraGL
