// NWindowSpriteInterface: the root sprite interface of a window.  It turns
// the window's messages into sprite input, timer ticks and paints, guards
// the tree with a lock that other threads take (the UI thread counts its
// levels and can give them up for a while), lets worker threads meet the
// window's frames, and shows the composed picture in the client area.
// Work for the UI thread is queued privately and announced with a message
// that carries only a sequence number, so no other process can make the
// window call an address of its choosing.
#pragma once

#include "base/nptr_array.h"
#include "base/system/ndisplay_mode.h"
#include "base/system/ninput_sprite_interface.h"
#include "base/system/nwindow.h"
#include "legacy/display/ngl_draw_image.h"
#include "legacy/image/ngl_image.h"
#include "legacy/sprite/nsprite_interface.h"
#include "legacy/sprite/nwnd_sprite_cmd.h"

#include <atomic>
#include <cstdint>
#include <deque>

class N3DStereoDisplayInterface;
struct HRGN__;
struct IDirectDrawSurface;

class NSL_EXPORT NWindowSpriteInterface : public NSpriteInterface,
                                          public NWindowInterface,
                                          public NGLDrawImage::INotify,
                                          public NInputSpriteInterface
{
    NSL_DECLARE_RUNTIME_CLASS(NWindowSpriteInterface)

public:
    enum : uint32_t
    {
        msgPump = 0x400,
        msgRunQueued = 0x401,
        msgDock = 0x402,
        maxPumpCount = 256,
        timerId = 1,
        timerPeriodMs = 16,
        minTickMs = 6,
        maxTickMs = 10000,
        frameWaitMs = 100,
    };
    // Dock modes: the placement, the alignment along the owner's edge and
    // whether the owner's window rectangle (else its client rectangle) is
    // the reference.
    enum : uint32_t
    {
        dockPlacementMask = 0x0F,
        dockNone = 0,
        dockInside = 1,
        dockLeft = 2,
        dockRight = 3,
        dockAbove = 4,
        dockBelow = 5,
        dockAlignMask = 0x30,
        dockAlignOffset = 0x00,
        dockAlignCentre = 0x10,
        dockAlignFar = 0x20,
        dockAlignStretch = 0x30,
        dockWindowRect = 0x40,
    };
    typedef intptr_t (*UIFunction)(void *pData);
    // Told of every input message the tree handled.
    class IInputHook
    {
    public:
        virtual void OnInput(NWindowSpriteInterface *pInterface, uint32_t nMessage, uintptr_t wParam,
                             intptr_t lParam) = 0;

    protected:
        ~IInputHook() = default;
    };

    NWindowSpriteInterface();
    virtual ~NWindowSpriteInterface();
    using NSpriteInterface::operator new;
    using NSpriteInterface::operator delete;

    // NSpriteInterface.
    bool Invalidate(NGL_RECT *pRect) override;
    void EnableInput(bool flagEnable) override;
    bool OnKeyMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) override;
    // With command queueing on, the notification becomes a queued command
    // named by the sender's path; otherwise it goes to the parent.
    void NotifyParent(NSpriteInterface *pSender, uint32_t nParam1, uint32_t nParam2, int32_t nPriority,
                      bool flagReplace) override;
    void SetCapture(NSpriteInterface *pTarget) override;
    void ReleaseCapture(NSpriteInterface *pTarget) override;

    // The tree lock (also the input filter's lock of NInputSpriteInterface).
    NSLResult Lock(uint32_t nTimeoutMs) override;
    NSLResult Unlock() override;
    virtual void SuspendLock();
    virtual void ResumeLock();
    // Moves this window to its place beside the owner window.
    virtual void UpdateDocking(HWND__ *hOwnerWindow);

    // NInputSpriteInterface.
    NInputFilter *GetInputFilter() override { return m_pInputFilter; }
    void SetInputFilter(NInputFilter *pFilter) override { m_pInputFilter = pFilter; }
    NWindowInterface *GetWindowInterface() override { return this; }
    // Queues a command for the path (its name is the text after the last
    // backslash or slash) at the top owner; replace drops a waiting command
    // of the same path first.
    NSLResult PostCommand(const wchar_t *pszPath, uint32_t nParam1, uint32_t nParam2, int32_t nPriority,
                          bool flagReplace) override;

    // The command queue (the top owner's), for another thread.  The queue
    // takes ownership of the command.
    void EnqueueCommand(NWndSpriteCmd *pCommand, bool flagReplace);
    // 0, 1 when the first entry was empty, 4 on time-out.
    NSLResult GetCommand(NWndSpriteCmd &command, uint32_t nTimeoutMs, bool flagRemove);
    // The same, handing out the queued object itself (the caller deletes a
    // removed one).
    NSLResult PeekCommand(NWndSpriteCmd **ppCommand, uint32_t nTimeoutMs, bool flagRemove);
    // Takes the command out of the queue without deleting it.
    void RemoveCommand(NWndSpriteCmd *pCommand);
    // Sets the flag and deletes every queued command of priority at most
    // nDropUpTo.
    void SetCommandQueueing(bool flag, int32_t nDropUpTo);
    void SetCommandQueueingFlag(bool flag);
    bool IsCommandPending();
    uint32_t GetCommandCount();

    // Docking.
    void AddChildWindow(HWND__ *hWnd);
    void SetDocking(uint32_t dwMode, int32_t x, int32_t y);
    uint32_t GetDockMode() const { return m_dwDockMode; }
    uint32_t GetChildWindowCount() const { return m_childWindows.GetSize(); }
    HWND__ *GetChildWindow(uint32_t index) const { return m_childWindows.GetAt(index); }

    // NWindowInterface.
    void AttachWindow(NWindow *pWindow) override;
    long WindowProc(NWindow *pWindow, unsigned int nMessage, unsigned int wParam, long lParam) override;
    // While the view is scaled, mouse positions (0x200 to 0x20E, the wheel
    // aside) become picture coordinates before dispatch.
    int PreTranslateMessage(tagMSG *pMessage) override;

    // NGLDrawImage::INotify.
    void OnReleaseSurface(NGLDrawImage *pDrawImage) override;
    void OnCreateSurface(NGLDrawImage *pDrawImage) override;

    void SetModal(NSpriteInterface *pModal);
    void ClearModal(NSpriteInterface *pModal);
    NSpriteInterface *GetModal() const { return m_pModal; }
    void SetInputHook(IInputHook *pHook);
    void BeginPaintSuspend();
    void EndPaintSuspend();
    void BeginComposeSuspend();
    void EndComposeSuspend();
    void SetNoInvalidate(bool flag) { m_bNoInvalidate = flag ? 1 : 0; }
    // 0 when the function ran (on the UI thread) or was queued for it.
    int32_t RunOnUIThread(UIFunction pfnFunction, void *pData);
    void PumpMessages(uint32_t nCount, uint32_t nTimeoutMs);
    NSLResult WaitForFrame(uint32_t nTimeoutMs);
    void ResumeFrame();
    NSLResult WaitForPainted(uint32_t nTimeoutMs);
    void SetOwner(NWindowSpriteInterface *pOwner) { m_pOwner = pOwner; }

    // Presentation.
    enum : uint32_t
    {
        marginFill = 0x01,
        marginScale = 0x02,
        maxStretchParts = 32,
    };
    // Shows the picture of the shown interface (this one or the modal
    // child) in the window's device context: through the drawing surface's
    // Direct3D 9 device when it has one, else through GDI (unscaled,
    // stretched in parallel parts, or through an off-screen surface), with
    // the margins around the drawn area.  Nothing for a minimised window.
    void Present(HWND__ *hWnd, HDC__ *dc, NSpriteInterface *pShown);
    // 0, or 1 without a drawing surface or when it failed.
    int32_t PresentThroughSurface(HWND__ *hWnd, const NGL_IMAGE_INFO *pImage);
    void SetStereoDisplay(N3DStereoDisplayInterface *pDisplay) { m_pStereoDisplay = pDisplay; }
    void SetDrawSurface(NGLDrawImage *pSurface);
    // The margins around the drawn area: flags (marginFill, marginScale),
    // the fill colour (0xRRGGBB) and the default, left, right, top and
    // bottom pictures (null: none).  The pictures are not owned.
    void SetMargins(uint32_t dwFlags, uint32_t rgbColor, const NGL_IMAGE_INFO *const (&pictures)[5]);
    // Stretches the picture into the stretch buffer (the view's size) over
    // nParts image drawing contexts (0: the processors, 1 to 32).
    int32_t StretchToView(const NGL_IMAGE_INFO *pImage, uint32_t nParts);
    const NGL_IMAGE_INFO *GetStretchImage() const { return m_imgStretch.GetImageInfo(); }
    bool IsParallelStretch() const { return m_bParallelStretch != 0; }
    void SetParallelStretch(bool flag) { m_bParallelStretch = flag ? 1 : 0; }
    // Layered window: 0, or 1 when it cannot be (no window, no
    // UpdateLayeredWindow, no picture with a device context).
    int32_t SetLayered(bool flag);
    int32_t SetLayeredTransparency(int32_t nTransparency);
    int32_t UpdateLayered();
    bool IsLayered() const { return m_bLayered != 0; }
    uint8_t GetLayeredAlpha() const { return m_blend[2]; }
    // The off-screen surface made for the picture, or null.
    IDirectDrawSurface *GetOffscreen() const { return m_pOffscreen; }
    bool IsPerPixelAlpha() const { return m_blend[3] != 0; }
    // A region of the picture's kept pixels (alpha at least the threshold,
    // grey at least the threshold, or not the key colour), or its whole
    // rectangle for a plain picture.  The caller owns the region.
    static HRGN__ *CreateRegionFromPicture(const NGL_IMAGE_INFO *pImage, uint32_t nThreshold);

    // The picture shown at (x, y) of the client area with the size; null
    // shows it unscaled at (0, 0).
    void SetScaledView(const NGL_POINT *pOffset, const int32_t *pSize);
    bool IsScaled() const { return m_bScaled != 0; }
    NGL_POINT ClientToPicture(NGL_POINT point) const;
    NGL_POINT PictureToClient(NGL_POINT point) const;
    NGL_POINT ScreenToPicture(NGL_POINT point) const;
    NGL_POINT PictureToScreen(NGL_POINT point) const;
    NGL_POINT ClientSizeToPicture(NGL_POINT size) const;
    NGL_POINT PictureSizeToClient(NGL_POINT size) const;

    HWND__ *GetHandle() const;
    uint32_t GetUIThreadId() const { return m_idUIThread; }
    uint32_t GetLockCount() const { return static_cast<uint32_t>(m_nLockCount); }

private:
    struct QueuedCall
    {
        uint32_t nSequence;
        UIFunction pfnFunction;
        void *pData;
    };

    NWindowSpriteInterface *Root() { return m_pOwner != nullptr ? m_pOwner : this; }
    bool OnUIThread() const;
    intptr_t RunQueued(uint32_t nSequence);
    bool WithdrawQueued(uint32_t nSequence);
    int32_t QueueCall(UIFunction pfnFunction, void *pData, uint32_t *pSequence);
    void PumpNow(uint32_t nCount);
    void Paint(HWND__ *hWnd);
    void CallInputHook(uint32_t nMessage, uintptr_t wParam, intptr_t lParam);
    void CheckMouseLeave();
    void NotifyDockedWindows(HWND__ *hWnd);
    long Dispatch(NWindow *pWindow, uint32_t nMessage, uintptr_t wParam, intptr_t lParam);

    NGL_POINT MapToPicture(NGL_POINT point, bool flagOffset) const;
    NGL_POINT MapToClient(NGL_POINT point, bool flagOffset) const;
    void PresentThroughGDI(HWND__ *hWnd, HDC__ *dc, const NGL_IMAGE_INFO *pImage);
    void DrawMargins(HWND__ *hWnd, HDC__ *dc, const NGL_IMAGE_INFO *pImage);
    bool PaintStereo(HWND__ *hWnd, HDC__ *dc, NSpriteInterface *pShown);
    void ReleaseOffscreen();
    bool EnsureOffscreen(int32_t nWidth, int32_t nHeight);
    void ReleaseStretchContexts();

    NDisplayMode m_displayMode;
    HINSTANCE__ *m_hUser32;
    void *m_pfnTrackMouseEvent;
    void *m_pfnUpdateLayeredWindow;
    uint8_t m_bArmMouseLeave;
    uint8_t m_bNoInvalidate;
    uint8_t m_bInPump;
    void *m_hLock;
    volatile uint32_t m_idUIThread;
    int32_t m_nLockCount;
    uint8_t m_bLockSuspended;
    void *m_hFrameReached;
    void *m_hFrameResume;
    uint32_t m_dwLastTimer;
    void *m_hPainted;
    NWindowSpriteInterface *m_pOwner;
    uint8_t m_bQueueCommands;
    void *m_hCommandReady;
    NObjArray<NWndSpriteCmd> m_commands;
    IInputHook *m_pInputHook;
    NInputFilter *m_pInputFilter;
    std::atomic<int32_t> m_nPaintSuspend;
    std::atomic<int32_t> m_nComposeSuspend;
    NGLDrawImage *m_pSurface;
    NSpriteInterface *m_pModal;
    NNumArray<HWND__ *> m_childWindows;
    uint32_t m_dwDockMode;
    int32_t m_xDock;
    int32_t m_yDock;
    uint8_t m_bScaled;
    int32_t m_xView;
    int32_t m_yView;
    int32_t m_cxView;
    int32_t m_cyView;
    uint8_t m_bLayered;
    uint8_t m_bPaintPosted;
    // Source-over, flags, constant alpha, alpha format.
    uint8_t m_blend[4];
    uint8_t m_bParallelStretch;
    NGLImage m_imgStretch;
    NGL_IMAGE_DRAW_CONTEXT *m_pStretchContexts[maxStretchParts];
    IDirectDrawSurface *m_pOffscreen;
    int32_t m_cxOffscreen;
    int32_t m_cyOffscreen;
    N3DStereoDisplayInterface *m_pStereoDisplay;
    // The margin block: flags, fill colour (blue, green, red), pictures.
    uint8_t m_bMarginFlags;
    uint8_t m_marginColor[3];
    const NGL_IMAGE_INFO *m_pMargins[5];
    // The private queue of work for the UI thread, under its own lock so
    // that a caller holding the tree lock can still queue.
    NSLCriticalSection m_queueLock;
    std::deque<QueuedCall> m_queue;
    uint32_t m_nNextSequence;
};
