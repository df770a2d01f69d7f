// The window side of a sprite tree: three adapters that turn a window's
// listener calls into calls on a root sprite, and KovaraGL::KGLWindowSprite,
// an engine window that is at once the root sprite of its own content.
//
// Frame cycle: the timer adapter passes the milliseconds since the last
// frame (none when under 1 ms, at most 1000) to the root's UpdateFrame;
// before painting both roots run PostUpdateFrame; the main tree is painted
// per eye over a render context cleared to the root's fill colour; then the
// direct sprite, a second root drawn straight into the window after the
// exterior frame; then the events waiting for a paint are signalled.
//
// Pointer ids: touch contacts get small indexes from the mouse adapter's
// table (the mouse keeps 0), so the sprite tree sees at most 256 pointers.
//
// Window listener calls arrive on the window's UI thread with the window
// lock held; the window sprite's lock operations work on that same lock,
// so the tree is locked for the whole frame step and paint.
#pragma once

#include "common/kovara/ksys_performance_timer.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "win32/kovara/ksys_event_signal_notifier.h"
#include "win32/kovara/ksys_procedure_queue.h"
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"

namespace KovaraGL {

class KGLWindowSprite;

class NSL_EXPORT KGLSpriteWindowPaintInterface : public KGLObject, public KGLPaintInterface, public KGLTimerInterface
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteWindowPaintInterface)

public:
    KGLSpriteWindowPaintInterface();
    virtual ~KGLSpriteWindowPaintInterface();

    // Sets the root and restarts the frame clock.
    void AttachSprite(KGLSprite *pSprite);
    KGLSprite *GetSprite() const { return m_pRoot; }
    KSystem::KPerformanceTimer &GetFrameClock() { return m_timerFrame; }

    // The frame step of the root.
    void OnTimer(KGLAbstractWindow *pWindow, int nCount, int nReserved) override;
    // The root's PostUpdateFrame.
    void OnPreparePaint(KGLAbstractWindow *pWindow) override;
    // One paint of the root (one eye) over the render-context interface.
    void OnPaint(KGLAbstractWindow *pWindow, K3DRenderContextInterface *pContext) override;

    // Draw, Paint and OnPostPaint of a root over a render context built on
    // the interface, cleared first when bClear and the root has a fill
    // colour.
    static void PaintRoot(KGLSprite *pRoot, K3DRenderContextInterface *pContext, bool bClear);

    static NSLObject *CreateObject();

protected:
    KGLSprite *m_pRoot;
    KSystem::KPerformanceTimer m_timerFrame;
};

class NSL_EXPORT KGLSpriteWindowMouseInterface : public KGLObject, public KGLMouseInterface
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteWindowMouseInterface)

public:
    enum : uint32_t
    {
        // Pointer ids the table holds at most; one more empties it.
        maxPointerIds = 256,
    };

    KGLSpriteWindowMouseInterface();
    virtual ~KGLSpriteWindowMouseInterface();

    void SetSprite(KGLSprite *pSprite) { m_pTarget = pSprite; }
    KGLSprite *GetSprite() const { return m_pTarget; }
    void SetListener(KGLSpriteMouseListener *pListener);
    KGLSpriteMouseListener *GetListener() const;

    // The flags with the pointer index in place of the id (the low 16 bits).
    uint64_t MapPointer(uint64_t nFlags);
    // The index of an id: its entry, else a new one (0 for id 0, the first
    // free index from 1 for any other).
    uint32_t MapPointerId(uint32_t nId);
    // Frees the id's entry (cutting the table back when it was the last).
    void ReleasePointerId(uint32_t nId);
    const KSystem::KArray<uint32_t> &GetPointerTable() const { return m_pointerIds; }

    bool OnMouseMove(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved) override;
    void OnMouseLeave(KGLAbstractWindow *pWindow, uint64_t nFlags, uint64_t nReserved) override;
    bool OnMouseWheel(KGLAbstractWindow *pWindow, int nDelta, int x, int y, uint64_t nFlags,
                      uint64_t nReserved) override;
    bool OnButtonDown(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved) override;
    bool OnButtonUp(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved) override;
    bool OnButtonDblClk(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved) override;

    static NSLObject *CreateObject();

protected:
    KGLSprite *m_pTarget;
    KSystem::KArray<uint32_t> m_pointerIds;
    KSystem::KSmartReference<KGLSpriteMouseListener> m_refListener;
};

class NSL_EXPORT KGLSpriteWindowKeyInterface : public KGLObject,
                                               public KGLKeyInterface,
                                               public KGLCharInputInterface,
                                               public KGLCommandInterface
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteWindowKeyInterface)

public:
    KGLSpriteWindowKeyInterface();
    virtual ~KGLSpriteWindowKeyInterface();

    void SetSprite(KGLSprite *pSprite) { m_pTarget = pSprite; }
    KGLSprite *GetSprite() const { return m_pTarget; }
    void SetListener(KGLSpriteKeyListener *pListener);
    KGLSpriteKeyListener *GetListener() const;

    // The priority a window command enters the tree with: commandHigh for
    // the application's exit, back and suspend, commandNormal otherwise.
    static int32_t CommandPriority(const wchar_t *pwszCommand);

    bool OnKeyDown(KGLAbstractWindow *pWindow, uint64_t nVirtualKey, uint64_t nReserved, uint64_t nKeyFlags) override;
    bool OnKeyUp(KGLAbstractWindow *pWindow, uint64_t nVirtualKey, uint64_t nReserved, uint64_t nKeyFlags) override;
    void OnSetFocus(KGLAbstractWindow *pWindow) override;
    void OnKillFocus(KGLAbstractWindow *pWindow) override;
    bool OnChar(KGLAbstractWindow *pWindow, wchar_t wchCharacter) override;
    bool OnStartComposition(KGLAbstractWindow *pWindow, KGLCompositionRequest *pRequest) override;
    bool OnEndComposition(KGLAbstractWindow *pWindow) override;
    bool OnCompositionString(KGLAbstractWindow *pWindow, const KGLCompositionString *pComposition) override;
    bool OnCommand(KGLAbstractWindow *pWindow, const wchar_t *pwszCommand, int64_t nParam1, int64_t nParam2,
                   int64_t nReserved1, int64_t nReserved2) override;

    static NSLObject *CreateObject();

protected:
    KGLSprite *m_pTarget;
    KSystem::KSmartReference<KGLSpriteKeyListener> m_refListener;
};

class NSL_EXPORT KGLWindowSprite : public KGLSprite,
                                   public KGLWindow,
                                   public KGLPaintInterface,
                                   public KGLMouseInterface
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLWindowSprite)

public:
    // The second root, drawn straight into the window.
    class NSL_EXPORT DirectSprite : public KGLSprite
    {
        NSL_DECLARE_RUNTIME_CLASS(DirectSprite)

    public:
        explicit DirectSprite(KGLWindowSprite *pWindow) : m_pWindow(pWindow) {}
        virtual ~DirectSprite();
        // The base, then a repaint of the window.
        void InvalidateRect(const KGLSpriteRect *pRect) override;
        // The window-level key listener first, then the base.
        bool NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                           int32_t bOverwritable) override;

    protected:
        KGLWindowSprite *m_pWindow;
    };

    KGLWindowSprite();
    virtual ~KGLWindowSprite();

    // The sprite and the window part share these names.
    using KGLSprite::GetChildCount;
    using KGLSprite::RemoveChild;
    static void *operator new(unsigned int nSize) noexcept { return NSLObject::operator new(nSize); }
    static void operator delete(void *p) noexcept { NSLObject::operator delete(p); }

    // Opening and closing: the listeners are installed once the window is
    // open; closing stops the worker first.
    int CreateDisplay(const wchar_t *pwszName, int nCooperationLevel, int nWidth, int nHeight, int nBitsPerPixel,
                      int nRefreshRate) override;
    int CreateWindow(const wchar_t *pwszName, int nWidth, int nHeight, uint32_t nFlags,
                     KGLAbstractWindow *pParent) override;
    int CloseDisplay() override;
    int CloseWindow() override;
    // Stores the visibility; showing restarts the idle clock.
    int ShowCursor(bool bShow) override;

    // Installs the window's eight listeners (each under the window lock).
    void RegisterListeners();
    // Installs (true) or removes (false) the frame timer, under the lock.
    void EnableFrameTimer(bool bEnable);
    // Whether invalidation asks the window to repaint; enabling repaints once.
    void EnableAutoUpdate(bool bEnable);
    // The idle time (ms) after which the cursor is hidden; -1 never.
    void SetCursorHideTime(int64_t msec) { m_msecHideCursor = msec; }
    // A signal event set after the next paint.
    void AddPaintWaiter(KSystem::KSignalEvent *pEvent);
    // The move of the base sprite at the cursor's client position (flags 0),
    // so that hover states follow a changed tree.
    void RefreshMouseHover();
    void SetMouseListener(KGLSpriteMouseListener *pListener) { m_mouseAdapter.SetListener(pListener); }
    void SetKeyListener(KGLSpriteKeyListener *pListener) { m_keyAdapter.SetListener(pListener); }
    // The sprite lock, the direct sprite's and the window's become pMutex.
    void SetAllLocks(KSystem::KSharableMutex *pMutex);

    // Worker: procedures run on a thread of the window sprite's own queue.
    // QueueProcedure starts it on first use; the procedure stays the
    // caller's.  Null when the entry cannot be queued.
    KSystem::KProcedureQueue::EntryHandle QueueProcedure(KSystem::KProcedure *pProcedure);
    bool CancelProcedure(KSystem::KProcedureQueue::EntryHandle hEntry);
    void StartWorker();
    // Aborts the running procedures with code 0 and waits until the queue
    // is idle, the calling thread's holds on the window lock given up
    // meanwhile (a procedure may be waiting for that lock).
    void StopWorker();
    void WaitForWorker();
    bool IsWorkerStarted() const { return m_workerStarted != 0; }

    // The window sprite above the sprite (or the sprite itself), the point
    // (when given) mapped into its coordinates on the way; null when none.
    // The walk passes from a basic form's stub sprite through the form
    // items that host it to the sprite that shows the form.
    static KGLWindowSprite *FindWindowSprite(KGLSprite *pSprite, K2DVector *pPoint);

    DirectSprite &GetDirectSprite() { return m_direct; }
    KGLSpriteWindowPaintInterface &GetPaintAdapter() { return m_paintAdapter; }
    KGLSpriteWindowMouseInterface &GetMouseAdapter() { return m_mouseAdapter; }
    KGLSpriteWindowKeyInterface &GetKeyAdapter() { return m_keyAdapter; }
    KSystem::KPerformanceTimer &GetIdleClock() { return m_timerIdle; }
    KSystem::KProcedureQueue &GetWorkerQueue() { return m_worker; }

    // Sprite slots ------------------------------------------------------------
    void UpdateFrame(uint32_t nElapsed) override;
    void InvalidateRect(const KGLSpriteRect *pRect) override;
    bool GetFillBackColor(uint32_t *pArgb) override;
    int SetFillBackColor(uint32_t nArgb, bool bFill) override;
    // The base, then the system mouse capture when there is a window: 0.
    int SetMouseCapture() override;
    // The base, the direct sprite's, then the system capture released (on
    // the UI thread, posted there from any other thread): 0.
    int ReleaseMouseCapture() override;
    // The base, then the system keyboard focus to the window.
    int SetKeyFocus() override;
    // The window-level key listener first, then the base.
    bool NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                       int32_t bOverwritable) override;
    const wchar_t *GetScriptClassName() override;

    // The lock slots of both parts, on the window's lock.
    int Lock(int64_t nTimeout = -1) override;
    int LockAt(const char *pszFile, int nLine, int64_t nTimeout = -1) override;
    int Unlock() override;
    int ReleaseAllLocks() override;
    int UnlockAll() override;
    int Relock(int nCount) override;
    int GetLockCount() override;
    int TestLocked() override;

    // Its own paint interface, the direct listener: the direct sprite.
    void OnPreparePaint(KGLAbstractWindow *pWindow) override;
    void OnPaint(KGLAbstractWindow *pWindow, K3DRenderContextInterface *pContext) override;
    // Its own mouse interface, asked first: the direct sprite, without
    // listener, with the adapter's pointer table.
    bool OnMouseMove(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved) override;
    void OnMouseLeave(KGLAbstractWindow *pWindow, uint64_t nFlags, uint64_t nReserved) override;
    bool OnMouseWheel(KGLAbstractWindow *pWindow, int nDelta, int x, int y, uint64_t nFlags,
                      uint64_t nReserved) override;
    bool OnButtonDown(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved) override;
    bool OnButtonUp(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved) override;
    bool OnButtonDblClk(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t nReserved) override;
    // The sprite's events keep their names beside the interface's.
    using KGLSprite::OnButtonDblClk;
    using KGLSprite::OnButtonDown;
    using KGLSprite::OnButtonUp;
    using KGLSprite::OnMouseLeave;
    using KGLSprite::OnMouseMove;
    using KGLSprite::OnMouseWheel;

    static NSLObject *CreateObject();

protected:
    // Whether the window has a live system window.
    bool HasSystemWindow();

    KGLSpriteWindowPaintInterface m_paintAdapter;
    KGLSpriteWindowMouseInterface m_mouseAdapter;
    KGLSpriteWindowKeyInterface m_keyAdapter;
    DirectSprite m_direct;
    uint8_t m_suppressUpdate;
    uint8_t m_fillBack;
    uint32_t m_argbFill;
    KSystem::KPerformanceTimer m_timerIdle;
    int32_t m_ptLastMouse[2];
    int64_t m_msecHideCursor;
    KSystem::KEventSignalNotifier m_paintWaiters;
    volatile uint8_t m_workerStarted;
    KSystem::KProcedureQueue m_worker;
};

} // namespace KovaraGL
