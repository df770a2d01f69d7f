// KovaraGL::KGLGenericWindow: the Win32 engine window.
//
// Every top-level window runs on a user-interface thread of its own, which
// creates the Win32 window, runs its message loop and window procedure and
// stays in that loop until the window is destroyed; a child window lives on
// its parent's thread, and a window attached to a foreign Win32 window on
// the thread that owns that window.  Other threads never touch the Win32
// window: they post procedures to the UI thread (PostUIThread) or call a
// function there and wait for its result (CallMethodOnUIThread).
//
// The window is an ANSI window: its caption, class name and menu texts go
// through the system code page.  It draws through a view producer that it
// owns, held by its view framework; the producer also maps points between
// view and client coordinates and may take over full screen.
//
// Sources: kgl_generic_window.cpp (construction, the small operations),
// kgl_generic_window_thread.cpp (opening, closing, the UI thread, calls onto
// it), kgl_generic_window_loop.cpp (the paced message loop, ticks and
// paints, frames from other threads, rendering procedures, layered output),
// kgl_generic_window_proc.cpp (the window procedure and its input handlers)
// and kgl_generic_window_display.cpp (display size, full screen, styles,
// layout, cursor and menu).
#pragma once

#include "codec/kgl_point.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovaragl/window/kgl_window_view_framework.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_procedure_queue.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"
#include "win32/kovaragl/window/kgl_display_mode.h"

struct HICON__;
struct tagMSG;
struct tagRECT;
struct HMENU__;
struct HINSTANCE__;
struct HIMC__;
struct tagTOUCHINPUT;

namespace KSystem {
class KEnvironmentInterface;
class KSharableMutex;
} // namespace KSystem

namespace KovaraGL {

class KGLWindowMenu;
class KGLWindowViewProducer;
class K3DRenderContext;

class NSL_EXPORT KGLGenericWindow : public KGLAbstractWindow
{
    NSL_DECLARE_INTERFACE_CLASS(KGLGenericWindow)

public:
    class UIThreadProcedure;
    class CallMethodOnUIThreadProcedure;

    // Asked by the message loop before each frame: phase 0 after a message,
    // 1 when the queue is empty.  0 lets the frame run; nonzero skips it.
    class FrameHook
    {
    public:
        virtual int OnFrameHook(int nPhase, int nReserved) = 0;

    protected:
        ~FrameHook() = default;
    };

    // Receives the frame statistics once a second (under the window lock).
    class StatisticsListener
    {
    public:
        virtual void OnStatistics(KGLAbstractWindow *pWindow, const K3DRenderDevice::Statistics *pStatistics) = 0;

    protected:
        ~StatisticsListener() = default;
    };

    // The clock and sleep of WaitNextFrame; null members take the 64-bit
    // millisecond clock and Sleep.
    struct FrameClock
    {
        uint64_t (*pfnNow)(void *pContext);
        void (*pfnSleep)(void *pContext, uint32_t nMilliseconds);
        void *pContext;
    };

    // Platform functions the window reaches through pointers, so that tests
    // can stand in for what Wine cannot produce (IME strings, the desktop
    // compositor).  Null DwmIsCompositionEnabled means: looked up in an
    // already loaded dwmapi.dll when needed.
    struct SystemFunctions
    {
        void *pfnImmGetCompositionStringW;
        void *pfnDwmIsCompositionEnabled;
    };

    // A function called on the UI thread with the window and an argument.
    typedef int (*UIMethod)(KGLGenericWindow *pWindow, void *pArgument);

    // The optional user32 functions, looked up at construction (null where
    // missing).  Tests replace them.
    struct User32Functions
    {
        void *pfnTrackMouseEvent;
        void *pfnUpdateLayeredWindow;
        void *pfnGetTouchInputInfo;
        void *pfnCloseTouchInputHandle;
        void *pfnRegisterTouchWindow;
        void *pfnUnregisterTouchWindow;
    };

    // The producer (null allowed) is owned.  Registers the two procedure
    // messages and looks up the optional user32 functions; nothing else
    // touches Win32.
    explicit KGLGenericWindow(KGLWindowViewProducer *pProducer);
    // Closes an open window first.
    virtual ~KGLGenericWindow();
    KGLGenericWindow(const KGLGenericWindow &) = delete;
    KGLGenericWindow &operator=(const KGLGenericWindow &) = delete;

    // Kind tests and casts answer for the window's own classes and
    // otherwise ask the producer.
    NSL_DECLARE_RUNTIME_QUERIES()

    // Opening and closing ------------------------------------------------
    int CreateDisplay(const wchar_t *pwszName, int nCooperationLevel, int nWidth, int nHeight, int nBitsPerPixel,
                      int nRefreshRate) override;
    int CreateWindow(const wchar_t *pwszName, int nWidth, int nHeight, uint32_t nFlags,
                     KGLAbstractWindow *pParent) override;
    int CloseDisplay() override;
    int CloseWindow() override;

    // Display size, full screen, styles and layout ------------------------
    uint64_t GetOptionalFlags() override;
    void SetOptionalFlags(uint64_t nFlags) override;
    int ChangeCooperationLevel(int nLevel) override;
    int GetCooperationLevel() override;
    int ChangeDisplaySize(int nWidth, int nHeight, int nBitsPerPixel, int nRefreshRate) override;
    int GetDisplaySize(KGLSize *pSize) override;
    int EnableChangePhysicalMode(bool bEnable) override;
    int EnableZBuffer(bool bEnable) override;
    int SetStereoDisplayMode(const wchar_t *pwszMode, int64_t nParameter) override;
    bool IsSupportedStereoDisplayMode(const wchar_t *pwszMode) override;
    int InitWindowPosition(int x, int y, const KGLSize *pExteriorSize) override;
    int GetNormalWindowPosition(KGLPoint *pPosition, KGLSize *pSize) override;
    int GetInternalDisplayPosition(KGLImageRect *pRenderRect, KGLImageRect *pDisplayRect) override;
    int SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor, KGLImageObject *pTile, KGLImageObject *pLeft,
                                   KGLImageObject *pRight, KGLImageObject *pUpper, KGLImageObject *pUnder) override;
    int SetWindowLayout(uint32_t nLayoutFlags, int x, int y) override;
    K2DVector *ScreenPositionFromClient(K2DVector *pPoint) override;
    K2DVector *ClientPositionFromScreen(K2DVector *pPoint) override;

    // Threads --------------------------------------------------------------
    int PostUIThread(KSystem::KProcedure *pProcedure) override;
    int PostUpdate(const KGLImageRect *pArea) override;
    int UpdateWindow(UpdateParameter *pParameter) override;
    int ProcessUserInput(int64_t nTimeout) override;
    int PostRenderingThread(KSystem::KProcedure *pProcedure, int nPostType) override;
    bool IsWindowActive() override;
    int SetWindowCaption(const wchar_t *pwszName) override;

    // Cursor and menu -------------------------------------------------------
    int ShowCursor(bool bShow) override;
    bool IsShowCursor() override;
    int SetCursor(const wchar_t *pwszCursor) override;
    int MoveCursorPosition(int x, int y, int nMouseID) override;
    int GetCursorPosition(KGLPoint *pPosition, int nMouseID) override;
    int GetMonitorFrequency() override;
    int AttachMenu(KGLWindowMenu *pMenu) override;

    int CaptureMouse() override;
    int ReleaseMouse() override;

    // Rendering -------------------------------------------------------------
    K3DRenderContextInterface *GetRenderContext(int nContext) override;
    void ReleaseRenderContext(K3DRenderContextInterface *pContext) override;
    K3DRenderDevice *GetRenderDevice() override;

    // The window lock, on the window's own mutex ---------------------------
    int Lock(int64_t nTimeout) override;
    int LockAt(const char *pszFile, int nLine, int64_t nTimeout) override;
    int Unlock() override;
    // Every level the calling thread holds (KSharableMutex::ReleaseAll).
    int UnlockAll() override;
    int Relock(int nCount) override;
    int TestLocked() override;

    HWND__ *GetWindowHandle() override;

    // The UI-thread halves of opening; 0, or the failure code.
    virtual int OpenDisplayWindow(const wchar_t *pwszName, int nCooperationLevel, int nWidth, int nHeight,
                                  int nBitsPerPixel, int nRefreshRate);
    virtual int OpenWindow(const wchar_t *pwszName, int nWidth, int nHeight, uint32_t nFlags,
                           KGLAbstractWindow *pParent);
    // Dispatches messages and issues frames at the frame rate until
    // WM_QUIT, the quit flag or the closed event.
    virtual bool RunMessageLoop();
    // One run of the paced loop; true leaves the loop, false means a frame
    // hook was installed.
    virtual bool PumpAndPace();
    // The loop while a frame hook decides on frames; false when the hook
    // was removed.
    virtual bool RunHookedLoop();
    // One frame tick (the timer listener) and one paint through the view
    // framework, both under the window lock.
    virtual void OnTimer();
    virtual void OnPaint();
    // Paces a caller that drives frames itself: sleeps until the next frame
    // is due and sets how many frames the last update covered.
    static void WaitNextFrame(UpdateParameter *pParameter, uint32_t nRendering, int nMonitorHz,
                              const FrameClock *pClock = nullptr);
    void SetFrameRate(int nFramesPerSecond) { m_nFrameRate = nFramesPerSecond; }
    int GetFrameRate() const { return m_nFrameRate; }
    FrameHook *SetFrameHook(FrameHook *pHook);
    // Show false clears the display and keeps the report flag; true sets
    // both.
    void SetFrameRateDisplay(bool bShow, bool bReport);
    void SetStatisticsListener(StatisticsListener *pListener);
    int GetLastFrameRate() const { return m_nLastFrameRate; }
    bool IsShowingFrameRate() const { return m_bShowFrameRate; }
    // Steps of a frame: render through the framework, present through the
    // producers.
    void DrawFrame();
    void PresentFrame(bool bVSync);
    // The caption, with " / FPS n" while the frame rate is shown.
    KSystem::KString BuildCaptionText();
    // The colour and alpha images of a layered window follow its client
    // size; its picture goes out through UpdateLayeredWindow.
    void CreateLayeredBuffers();
    bool UpdateLayeredImage();
    KGLImage &GetLayeredColorImage() { return m_LayeredColor; }
    KGLImage &GetLayeredAlphaImage() { return m_LayeredAlpha; }
    K3DRenderContext *GetLayeredRenderContext() const { return m_pLayeredContext; }
    bool IsLayered() const { return m_bLayered; }
    uint32_t GetRenderingThread() const { return m_dwRenderingThread; }
    // Offered every message first; true sends it to default processing.
    virtual bool FilterMessage(const tagMSG *pMessage);
    virtual long WindowProc(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, long lParam);
    // WM_CLOSE: "ID_APP_EXIT" to the command listener.
    virtual void OnClose();
    // The input handlers of the window procedure; each calls its listener
    // under the window lock and answers whether the input was handled.
    // A mouse message to one listener (false without one): buttons with
    // their button flags, the wheel in 1/256 notch.
    virtual bool DispatchMouseMessage(KGLMouseInterface *pListener, uint32_t nMessage, uintptr_t wParam, int x, int y);
    // The pointer left: the direct mouse listener, then the mouse listener.
    virtual void OnMouseLeave();
    // One touch point: a pointer index for its id, then press, move or
    // lift on the direct listener and, unless handled, the mouse listener.
    virtual void OnTouchInput(const tagTOUCHINPUT *pInput);
    // IME composition: the listener places the composition window, sees
    // the strings and the end; only a handled result string is consumed.
    virtual bool OnStartComposition(uintptr_t wParam, long lParam);
    virtual bool OnEndComposition(uintptr_t wParam, long lParam);
    virtual bool OnCompositionString(uintptr_t wParam, long lParam);
    // F12 without modifiers also toggles the frame-rate report.
    virtual bool OnKeyDown(uint64_t nVirtualKey, uint64_t nReserved, uint64_t nKeyFlags);
    virtual bool OnKeyUp(uint64_t nVirtualKey, uint64_t nReserved, uint64_t nKeyFlags);
    virtual void OnSetFocus();
    virtual void OnKillFocus();
    virtual bool OnChar(wchar_t wchCharacter);
    // WM_SETCURSOR in the client area: the window's cursor, or none.
    virtual void OnSetCursor();
    // The procedure's longer cases.  A mouse message (none synthesised from
    // touch) to the direct listener in client pixels, else to the mouse
    // listener in view coordinates: its result.  WM_TOUCH's points: false
    // when the system lacks touch input.  WM_CHAR's code-page bytes as a
    // character: true when handled.  WM_ACTIVATE: focus to or from another
    // program, leaving and re-entering full screen.  WM_SIZE: the client
    // size refreshed, fitted and sent as "ID_WINDOW_SIZE_CHANGED".  A
    // system command through its gate: false when the window refuses it.
    long OnMouseMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, long lParam,
                        KGLWindowViewProducer *pProducer);
    bool OnTouch(uintptr_t wParam, long lParam);
    bool OnCharMessage(uintptr_t wParam);
    void OnActivate(HWND__ *hWnd, uintptr_t wParam, long lParam);
    void OnSize(HWND__ *hWnd);
    bool IsSystemCommandAllowed(uintptr_t wParam) const;
    // Caps Lock toggled and Shift, Ctrl and Alt down, as key flags.
    static uint64_t GetModifierFlags();
    bool IsReportingFrameRate() const { return m_bReportFrameRate; }

    // Calls function(window, argument) on the UI thread and returns its
    // result; 1 when it cannot be posted or the window goes before it ran.
    int CallMethodOnUIThread(UIMethod pfnMethod, void *pArgument);
    // The calling thread is the UI thread of the window's root.
    bool IsOnUIThread();
    // Subclasses a foreign Win32 window; its display size is the size or,
    // when null, its client size.  0, or 1 (null handle, already open or
    // attached, or no client rectangle).
    int AttachWindow(HWND__ *hWnd, const KGLSize *pSize);
    // The class name under which the window class was found or registered
    // (registering it when needed); null when no class could be had.
    const wchar_t *RegisterWindowClass();

    void SetWindowLock(KSystem::KSharableMutex *pMutex) { m_pWindowLock = pMutex; }
    void SetAttachedHandle(HWND__ *hWnd)
    {
        m_hWnd = hWnd;
        m_bActive = true;
    }
    void ClearAttachedHandle()
    {
        m_hWnd = nullptr;
        m_bActive = false;
    }
    // Makes the message loop return at its next check.
    void QuitMessageLoop() { m_bQuitLoop = true; }

    // The style for the window's optional flags (pure).
    static uint32_t ComputeWindowStyle(uint64_t nOptionalFlags, uint32_t nStyle, bool bFullScreen);

    // State for callers and tests.
    bool IsOpen() const { return m_bOpen; }
    bool IsFullScreen() const { return m_bFullScreen; }
    // The ANSI class name; empty before the class was had.
    const char *GetWindowClassNameA() const { return m_szClassName; }
    KGLSize GetClientSize() const { return m_sizeClient; }
    KGLWindowViewFramework &GetViewFramework() { return m_ViewFramework; }
    KGLWindowViewProducer *GetViewProducer() const { return m_ViewFramework.GetViewProducer(); }
    KGLAbstractWindow *GetParentWindow() const { return m_Parent.Get(); }
    uint32_t GetChildCount() const { return m_Children.GetLength(); }
    uint32_t GetUIThreadId() const;
    User32Functions &GetUser32Functions() { return m_User32; }
    SystemFunctions &GetSystemFunctions() { return m_System; }
    // The Win32 touch ids by pointer index.
    const KSystem::KArray<uint32_t> &GetTouchIds() const { return m_TouchIds; }
    HMENU__ *GetMenuHandle() const { return m_hMenu; }
    HICON__ *GetIcon() const { return m_hIcon; }
    HICON__ *GetCursorHandle() const { return m_hCursor; }
    void SetEnvironment(KSystem::KEnvironmentInterface *pEnvironment) { m_pEnvironment = pEnvironment; }

    // Internal steps of display and layout, run on the UI thread.
    void ApplyWindowFlags(bool bFullScreen);
    void EnterFullScreen();
    void LeaveFullScreen();
    void FitWindowToDisplay();
    void RefreshClientSize();
    void ApplyWindowLayout();

protected:
    // The render queue: procedures waiting for the render message.
    class RenderQueue : public KSystem::KProcedureQueue
    {
    public:
        // Every procedure still queued is aborted (code 1) and ended unrun,
        // so that one that deletes or signals itself when it ends does so.
        void AbandonAll();
    };

    // The window's events, with access to their Win32 handles.
    class WindowEvent : public KSystem::KSignalEvent
    {
    public:
        void *GetHandle() const { return m_hWait; }
    };

    static long __stdcall StaticWindowProc(HWND__ *hWnd, unsigned int nMessage, unsigned int wParam, long lParam);

    // Starts opening (on a new UI thread, or on the parent's) and waits for
    // the result.
    int BeginOpening(UIThreadProcedure *pProcedure, KGLAbstractWindow *pParent);
    int CreateWindowHandle(const wchar_t *pwszName, int nWidth, int nHeight, HWND__ *hParent);
    HICON__ *LoadWindowIcon();
    HICON__ *LoadCursorByName(const wchar_t *pwszName);
    // The outer border of the window: left, top, right and bottom.
    void GetBorderSizes(int &nLeft, int &nTop, int &nRight, int &nBottom) const;
    long DefaultProcessing(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, long lParam);
    // WM_SIZING: the proposed outer rectangle (left, top, right, bottom)
    // changed so that the client keeps the reference size's aspect, moved
    // onto its monitor; false, the rectangle untouched, without a positive
    // reference size.
    bool KeepSizingAspect(uint32_t nEdge, tagRECT &rect);
    // Runs a procedure in its three steps.
    static void RunProcedure(KSystem::KProcedure *pProcedure);
    // Asks the frame hook under its lock; false when there is none.
    bool AskFrameHook(int nPhase, int &nAnswer);
    // The idle wait of the paced loop: the closed event or any input, at
    // most the time; true when the window is closed.
    virtual bool WaitIdle(uint32_t nMilliseconds);
    // The paint's guarded part: an update of the producer around the
    // drawing and the present.
    void PaintFrame(KGLWindowViewProducer *pProducer);
    // One frame under the window lock the caller holds: a fault or a C++
    // exception in it is reported, the frame presented and the producer's
    // update ended, and the lock levels it took are given back.
    void PaintLocked(KGLWindowViewProducer *pProducer, bool bVSync);
    static void PaintFrameRoutine(void *pArgument);
    // The first WM_SIZE after creation: a one-pixel nudge while the desktop
    // compositor is on, so that the window's surface is made.
    void NudgeFirstSize(HWND__ *hWnd);
    // A command name to the command listener under the window lock.
    void SendCommand(const wchar_t *pwszCommand, int64_t nParam1, int64_t nParam2);
    // The render queue under the window lock, inside an update when the
    // producer allows one.
    void RunRenderQueue();
    // Drops the child references whose window no longer exists (under
    // g_csmutexGlobal).
    void CompactChildren();
    void RemoveChild(KGLGenericWindow *pChild);
    // The destroy step of CloseDisplay, on the UI thread.
    static int DestroyStep(KGLGenericWindow *pWindow, void *pArgument);
    // Unregisters the window class when this window registered it; false
    // while windows of the class still exist.
    bool UnregisterOwnClass();

    KSystem::KEnvironmentInterface *m_pEnvironment;
    KGLWindowViewFramework m_ViewFramework;
    bool m_bProducerExclusive;
    volatile uint32_t m_dwRenderingThread;
    int32_t m_nFrameRate;
    HWND__ *m_hWnd;
    HIMC__ *m_hInputContext;
    void *m_pfnPreviousProc;
    // The foreign window's user data, given back when it is detached.
    long m_nPreviousUserData;
    bool m_bOpen;
    bool m_bDisplayWindow;
    bool m_bFullScreen;
    bool m_bLayered;
    bool m_bChangePhysicalMode;
    bool m_bMinimizedByDeactivation;
    KSystem::KString m_strCaption;
    int32_t m_nCooperationLevel;
    uint64_t m_nOptionalFlags;
    KGLSize m_sizeDisplay;
    KGLSize m_sizeClient;
    int32_t m_nBitsPerPixel;
    int32_t m_nRefreshRate;
    uint32_t m_nLayoutFlags;
    int32_t m_xLayout;
    int32_t m_yLayout;
    KGLSize m_sizeLayout;
    bool m_bInitialPosition;
    bool m_bInitialExteriorSize;
    KGLPoint m_ptInitial;
    KGLSize m_sizeInitialExterior;
    // Outer rectangle before full screen: left, top, right, bottom.
    int32_t m_rectSaved[4];
    bool m_bShowCursor;
    HICON__ *m_hCursor;
    KSystem::KString m_strCursorName;
    HICON__ *m_hIcon;
    KSystem::KSmartReference<KGLWindowMenu> m_Menu;
    HMENU__ *m_hMenu;
    KSystem::KSmartReference<KGLAbstractWindow> m_Parent;
    KSystem::KPointerArray<KSystem::KSyncReference> m_Children;
    bool m_bPainting;
    bool m_bDestroying;
    volatile bool m_bQuitLoop;
    KSystem::KThread m_UIThread;
    WindowEvent m_eventCreated;
    WindowEvent m_eventClosed;
    int32_t m_nCreateResult;
    KSystem::KProcedureQueue m_AsyncQueue;
    RenderQueue m_RenderQueue;
    int32_t m_nTimerNesting;
    KSystem::KSharableMutex *m_pWindowLock;
    UIThreadProcedure *m_pUIThreadProcedure;
    uint32_t m_nUIProcedureMessage;
    uint32_t m_nRenderProcedureMessage;
    KGLDisplayMode m_DisplayMode;
    bool m_bDisplayModeChanged;
    KSystem::KString m_strClassName;
    char m_szClassName[40];
    bool m_bClassRegistered;
    HINSTANCE__ *m_hUser32;
    User32Functions m_User32;
    uint32_t m_BlendFunction;
    bool m_bTrackLeave;
    bool m_bActive;
    int32_t m_nPendingLeadByte;
    bool m_bFirstSize;
    bool m_bReportFrameRate;
    bool m_bShowFrameRate;
    SystemFunctions m_System;
    KSystem::KArray<uint32_t> m_TouchIds;
    // The frame hook, under its own lock.
    KSystem::KCriticalSection m_csHook;
    FrameHook *m_pFrameHook;
    StatisticsListener *m_pStatisticsListener;
    // Frame pacing and statistics.
    KSystem::KPerformanceTimer m_timerTick;
    KSystem::KPerformanceTimer m_timerPaint;
    KSystem::KPerformanceTimer m_timerSecond;
    double m_dTickInterval;
    int32_t m_nFramesCounted;
    int32_t m_nLastFrameRate;
    int32_t m_nTimerCalls;
    double m_dTimerTotal;
    double m_dTimerLongest;
    uint32_t m_dwLastTickTime;
    // Layered output.
    KGLImage m_LayeredColor;
    KGLImage m_LayeredAlpha;
    K3DRenderContext *m_pLayeredContext;
};

// What the UI thread runs to open the window: a display or a window, with
// the values of the opening call.  Owned by the window.
class NSL_EXPORT KGLGenericWindow::UIThreadProcedure : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(UIThreadProcedure)

public:
    UIThreadProcedure(KGLGenericWindow *pWindow, bool bDisplay, const wchar_t *pwszName);
    int Execute() override;
    void OnEnd() override;

    KGLGenericWindow *m_pWindow;
    bool m_bDisplay;
    KSystem::KString m_strName;
    int32_t m_nCooperationLevel;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nBitsPerPixel;
    int32_t m_nRefreshRate;
    uint32_t m_nFlags;
    KGLAbstractWindow *m_pParent;
};

// A call made onto the UI thread: built on the caller's stack, run by the
// window procedure, and signalled when the function has run.
class NSL_EXPORT KGLGenericWindow::CallMethodOnUIThreadProcedure : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(CallMethodOnUIThreadProcedure)

public:
    CallMethodOnUIThreadProcedure(KGLGenericWindow *pWindow, UIMethod pfnMethod, void *pArgument);
    void OnBegin() override;
    int Execute() override;
    void OnEnd() override;

    bool m_bDeleteWhenDone;
    KGLGenericWindow *m_pWindow;
    UIMethod m_pfnMethod;
    void *m_pArgument;
    KSystem::KCriticalSection m_csResult;
    WindowEvent m_eventDone;
    int32_t m_nResult;
    // Set under the critical section when the UI thread took the call up.
    bool m_bStarted;
};

} // namespace KovaraGL
