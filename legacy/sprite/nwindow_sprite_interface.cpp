/*
 * Connects a sprite tree to a Win32 window. Messages enter at WindowProc, which takes the tree
 * lock and hands them to Dispatch; there the modal sprite, if one is set, receives the input in
 * place of the tree. Invalidate marks window areas, and the paint that follows composes the
 * picture and presents it. Threads share the tree through one recursive mutex held by Root(), and
 * work bound to the UI thread travels through a numbered queue and a posted message. The UI thread
 * is known only once a first message has arrived, so until then OnUIThread is false and calls are
 * queued.
 */
#include "legacy/sprite/nwindow_sprite_interface.h"

#include "base/nsl_win32.h"
#include "legacy/sprite/nwindow_sprite_seams.h"
#include "win32/kovara/ksys_platform.h"

#include <atomic>

NSL_IMPLEMENT_RUNTIME_CLASS(NWindowSpriteInterface, NSpriteInterface, NWindowInterface, NInputSpriteInterface)

namespace {

NWindowSpriteSeams::Clock g_pfnClock = nullptr;
void *g_pClockContext = nullptr;

// Milliseconds in 32 bits that wrap to 0 after about 49.7 days, so callers should compare two
// readings only by unsigned subtraction.
uint32_t Now()
{
    return g_pfnClock != nullptr ? g_pfnClock(g_pClockContext) : timeGetTime();
}

// The pump request a worker hands to the UI thread: the count (set to 0
// when the worker gives up) and the event that tells it the pump ran.
struct PumpRequest
{
    NWindowSpriteInterface *pInterface;
    // Atomic because the waiting worker may write 0 while the UI thread reads it.
    std::atomic<uint32_t> nCount;
    HANDLE hDone;
};

} // namespace

namespace NWindowSpriteSeams {

// A null pfnClock brings timeGetTime back. An attached interface keeps its last timer reading, so
// its first tick after a change spans two clocks and is limited only by maxTickMs.
void SetClock(Clock pfnClock, void *pContext)
{
    g_pfnClock = pfnClock;
    g_pClockContext = pContext;
}

} // namespace NWindowSpriteSeams

// All four events are manual-reset. Only m_hFrameResume starts signalled, so paints and timers
// pass straight through until WaitForFrame resets it.
NWindowSpriteInterface::NWindowSpriteInterface()
    : m_hUser32(LoadLibraryW(L"user32.dll")), m_pfnTrackMouseEvent(nullptr), m_pfnUpdateLayeredWindow(nullptr),
      m_bArmMouseLeave(1), m_bNoInvalidate(0), m_bInPump(0), m_hLock(CreateMutexW(nullptr, FALSE, nullptr)),
      m_idUIThread(0), m_nLockCount(0), m_bLockSuspended(0),
      m_hFrameReached(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hFrameResume(CreateEventW(nullptr, TRUE, TRUE, nullptr)), m_dwLastTimer(0),
      m_hPainted(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_pOwner(nullptr), m_bQueueCommands(0),
      m_hCommandReady(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_pInputHook(nullptr), m_pInputFilter(nullptr),
      m_nPaintSuspend(0), m_nComposeSuspend(0), m_pSurface(nullptr), m_pModal(nullptr), m_dwDockMode(0), m_xDock(0),
      m_yDock(0), m_bScaled(0), m_xView(0), m_yView(0), m_cxView(0), m_cyView(0), m_bLayered(0),
      m_bPaintPosted(0), m_blend{0, 0, 255, 0},
      m_bParallelStretch(IsWindowsVersionOrGreater(6, 0) ? 1 : 0), m_pStretchContexts{}, m_pOffscreen(nullptr),
      m_cxOffscreen(0), m_cyOffscreen(0), m_pStereoDisplay(nullptr),
      m_bMarginFlags(0), m_marginColor{0, 0, 0}, m_pMargins{}, m_nNextSequence(0)
{
    // Both pointers stay null when the library or the export is not there, so they need a test
    // before use, as Dispatch does for TrackMouseEvent.
    if (m_hUser32 != nullptr)
    {
        m_pfnTrackMouseEvent = reinterpret_cast<void *>(GetProcAddress(m_hUser32, "TrackMouseEvent"));
        m_pfnUpdateLayeredWindow = reinterpret_cast<void *>(GetProcAddress(m_hUser32, "UpdateLayeredWindow"));
    }
}

NWindowSpriteInterface::~NWindowSpriteInterface()
{
    SetDrawSurface(nullptr);
    ReleaseOffscreen();
    ReleaseStretchContexts();
    m_imgStretch.DeleteImage();
    // Comes before the handles are closed, because WindowProc waits on the mutex and the frame
    // events.
    if (m_pWindow != nullptr)
        m_pWindow->DetachInterface();
    CloseHandle(m_hLock);
    CloseHandle(m_hFrameReached);
    CloseHandle(m_hFrameResume);
    CloseHandle(m_hPainted);
    m_commands.RemoveAll();
    CloseHandle(m_hCommandReady);
    // Comes last, since the two looked-up function pointers lead into this library.
    if (m_hUser32 != nullptr)
        FreeLibrary(m_hUser32);
}

HWND__ *NWindowSpriteInterface::GetHandle() const
{
    return m_pWindow != nullptr ? m_pWindow->GetHandle() : nullptr;
}

// The zero test covers the time before the first message, when m_idUIThread has not been set.
bool NWindowSpriteInterface::OnUIThread() const
{
    return m_idUIThread != 0 && m_idUIThread == GetCurrentThreadId();
}

void NWindowSpriteInterface::AttachWindow(NWindow *pWindow)
{
    NWindowInterface::AttachWindow(pWindow);
    // The first tick is measured from here and not from 0, which would make it a full maxTickMs
    // step.
    m_dwLastTimer = Now();
}

// Lock levels: other threads wait on the mutex; the UI thread counts its
// levels so that it can give them all up (SuspendLock) while it waits for
// another thread and take them back (ResumeLock).
NSLResult NWindowSpriteInterface::Lock(uint32_t nTimeoutMs)
{
    NWindowSpriteInterface *root = Root();
    if (root != this)
        return root->Lock(nTimeoutMs);
    const bool ui = OnUIThread();
    // Suspended levels are taken back first, so that the mutex's own recursion depth and
    // m_nLockCount agree before another level is added.
    if (ui && m_bLockSuspended != 0)
        ResumeLock();
    DWORD wait = WaitForSingleObject(m_hLock, nTimeoutMs);
    // An abandoned mutex is owned by the caller all the same, so it counts as success. A time-out
    // or a failed wait returns 4, and then Unlock must not be called.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
        return 4;
    // Changed only while the mutex is held, and only for the UI thread; levels of other threads
    // are known to the mutex alone.
    if (ui)
        ++m_nLockCount;
    return 0;
}

NSLResult NWindowSpriteInterface::Unlock()
{
    NWindowSpriteInterface *root = Root();
    if (root != this)
        return root->Unlock();
    if (OnUIThread())
    {
        // While suspended, the mutex has already been released, so only the count goes down. With
        // 2 suspended levels, one Unlock leaves 1 for ResumeLock to take back; a second one leaves
        // nothing to resume and clears the flag.
        if (m_bLockSuspended != 0)
        {
            if (m_nLockCount > 0 && --m_nLockCount == 0)
                m_bLockSuspended = 0;
            return 0;
        }
        if (m_nLockCount > 0)
            --m_nLockCount;
    }
    return ReleaseMutex(m_hLock) ? 0 : 1;
}

// Does nothing on another thread, without levels, or when already suspended. The count is kept as
// the record of what to take back: with 3 levels the mutex is released 3 times and m_nLockCount
// stays 3.
void NWindowSpriteInterface::SuspendLock()
{
    NWindowSpriteInterface *root = Root();
    if (root != this)
    {
        root->SuspendLock();
        return;
    }
    if (!OnUIThread() || m_bLockSuspended != 0 || m_nLockCount == 0)
        return;
    for (int32_t i = 0; i < m_nLockCount; ++i)
        ReleaseMutex(m_hLock);
    m_bLockSuspended = 1;
}

void NWindowSpriteInterface::ResumeLock()
{
    NWindowSpriteInterface *root = Root();
    if (root != this)
    {
        root->ResumeLock();
        return;
    }
    if (!OnUIThread() || m_bLockSuspended == 0)
        return;
    // Waits once per recorded level, because a recursive mutex needs as many releases as it had
    // successful waits.
    for (int32_t i = 0; i < m_nLockCount; ++i)
        WaitForSingleObject(m_hLock, INFINITE);
    m_bLockSuspended = 0;
}

void NWindowSpriteInterface::SetModal(NSpriteInterface *pModal)
{
    m_pModal = pModal;
    if (pModal != nullptr)
    {
        AddChild(0, pModal);
        pModal->SetVisible(true);
        // The modal sprite draws into the window's own picture, so the pointer it holds must be
        // taken away again, which ClearModal does.
        pModal->AttachImage(GetImageInfo());
    }
}

void NWindowSpriteInterface::ClearModal(NSpriteInterface *pModal)
{
    // Only the current modal sprite can be cleared; a late call for one that was already replaced
    // changes nothing.
    if (pModal == nullptr || pModal != m_pModal)
        return;
    DetachChild(pModal);
    pModal->AttachImage(nullptr);
    m_pModal = nullptr;
}

void NWindowSpriteInterface::SetInputHook(IInputHook *pHook)
{
    Lock(INFINITE);
    m_pInputHook = pHook;
    Unlock();
}

// Calls nest. While the count is above 0, Paint still validates the window and signals m_hPainted
// but draws nothing.
void NWindowSpriteInterface::BeginPaintSuspend()
{
    ++m_nPaintSuspend;
}

void NWindowSpriteInterface::EndPaintSuspend()
{
    --m_nPaintSuspend;
}

// Calls nest. While the count is above 0, Paint presents the picture as it was last composed.
void NWindowSpriteInterface::BeginComposeSuspend()
{
    ++m_nComposeSuspend;
}

void NWindowSpriteInterface::EndComposeSuspend()
{
    // Only the outermost end asks for a full repaint, which composes what changed in the meantime.
    if (--m_nComposeSuspend == 0)
        Invalidate(nullptr);
}

// The queue: (function, data) entries under a sequence number; the message
// names only the number, and the window procedure runs its own entries up
// to it.
int32_t NWindowSpriteInterface::QueueCall(UIFunction pfnFunction, void *pData, uint32_t *pSequence)
{
    HWND hWnd = GetHandle();
    m_queueLock.Lock();
    // Numbered under the same lock as the insertion, so the queue stays in ascending order, which
    // RunQueued relies on when it looks only at the front.
    uint32_t sequence = ++m_nNextSequence;
    m_queue.push_back(QueuedCall{sequence, pfnFunction, pData});
    m_queueLock.Unlock();
    if (pSequence != nullptr)
        *pSequence = sequence;
    if (!PostMessageW(hWnd, msgRunQueued, sequence, 0))
    {
        // No message will name this entry, so it is taken out; otherwise a later message would
        // still run it with data the caller may have freed.
        WithdrawQueued(sequence);
        return 1;
    }
    return 0;
}

// True means the entry was still waiting and will not run. False means it has been taken out
// already, and its function may be running at this moment.
bool NWindowSpriteInterface::WithdrawQueued(uint32_t nSequence)
{
    m_queueLock.Lock();
    bool found = false;
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it)
        if (it->nSequence == nSequence)
        {
            m_queue.erase(it);
            found = true;
            break;
        }
    m_queueLock.Unlock();
    return found;
}

// Runs entries in order up to nSequence, so a message for 7 also runs 5 and 6 if they still wait,
// and their own messages then find nothing. The result is that of entry nSequence itself, or 0 if
// it ran earlier.
intptr_t NWindowSpriteInterface::RunQueued(uint32_t nSequence)
{
    intptr_t result = 0;
    for (;;)
    {
        m_queueLock.Lock();
        // The signed difference keeps the order across the wrap of the number: for front
        // 0xFFFFFFFF and message 2 it is -3, so the entry runs; for front 5 and message 3 it is 2,
        // so the loop stops.
        if (m_queue.empty() || static_cast<int32_t>(m_queue.front().nSequence - nSequence) > 0)
        {
            m_queueLock.Unlock();
            return result;
        }
        // The entry is copied and removed, and the queue lock freed, before the call: the function
        // may queue more work or pump messages that enter RunQueued again.
        QueuedCall call = m_queue.front();
        m_queue.pop_front();
        m_queueLock.Unlock();
        intptr_t value = call.pfnFunction(call.pData);
        if (call.nSequence == nSequence)
            result = value;
    }
}

// Returns 1 when there is no window or function, or the message cannot be posted. From another
// thread, 0 means queued and not yet run, so pData must stay valid until the function has used it.
int32_t NWindowSpriteInterface::RunOnUIThread(UIFunction pfnFunction, void *pData)
{
    if (GetHandle() == nullptr || pfnFunction == nullptr)
        return 1;
    if (OnUIThread())
    {
        pfnFunction(pData);
        return 0;
    }
    return QueueCall(pfnFunction, pData, nullptr);
}

void NWindowSpriteInterface::PumpNow(uint32_t nCount)
{
    // A dispatched message can ask for pumping again; the flag turns that inner call into a no-op
    // instead of a recursion.
    if (m_bInPump != 0)
        return;
    m_bInPump = 1;
    MSG msg;
    // Stops at nCount messages or at an empty queue. The null window means messages for any window
    // of this thread are taken.
    for (uint32_t i = 0; i < nCount && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i)
    {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    m_bInPump = 0;
}

// From another thread the pump is queued for the UI thread.  The caller's
// lock levels are given up for the wait (the window procedure takes the
// lock before it runs the pump), and the wait after the time-out is
// bounded too: then the queued pump is withdrawn.
void NWindowSpriteInterface::PumpMessages(uint32_t nCount, uint32_t nTimeoutMs)
{
    if (GetHandle() == nullptr)
        return;
    if (OnUIThread())
    {
        PumpNow(nCount > maxPumpCount ? maxPumpCount : nCount);
        return;
    }
    // On the heap because the UI thread may still use it after this call has timed out.
    PumpRequest *request = new PumpRequest;
    request->pInterface = this;
    request->nCount = nCount > maxPumpCount ? maxPumpCount : nCount;
    request->hDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto pump = [](void *pData) -> intptr_t {
        auto *r = static_cast<PumpRequest *>(pData);
        r->pInterface->PumpNow(r->nCount);
        SetEvent(r->hDone);
        return 0;
    };
    uint32_t sequence = 0;
    if (QueueCall(pump, request, &sequence) != 0)
    {
        CloseHandle(request->hDone);
        delete request;
        return;
    }
    // The levels this thread holds: each one is given up for the wait.
    int32_t held = 0;
    // ReleaseMutex fails once this thread no longer owns the mutex, so the loop ends with the
    // exact depth: 3 levels give held = 3, none gives 0. The message that starts the pump takes no
    // tree lock, but messages it dispatches take it in WindowProc and would block on these levels.
    while (ReleaseMutex(Root()->m_hLock))
        ++held;
    bool done = WaitForSingleObject(request->hDone, nTimeoutMs) == WAIT_OBJECT_0;
    if (!done)
    {
        // A pump that has not read the count yet now dispatches nothing and signals at once. One
        // already in its loop works on its own copy, so a second wait gives it time to finish.
        request->nCount = 0;
        done = WaitForSingleObject(request->hDone, nTimeoutMs) == WAIT_OBJECT_0;
    }
    bool withdrawn = !done && WithdrawQueued(sequence);
    // Restores the same depth, so the caller's own Unlock calls still balance.
    for (int32_t i = 0; i < held; ++i)
        WaitForSingleObject(Root()->m_hLock, INFINITE);
    // The record may be freed only when the UI thread has signalled or can no longer reach the
    // entry.
    if (done || withdrawn)
    {
        CloseHandle(request->hDone);
        delete request;
    }
    // Otherwise the entry is running now on the UI thread and still needs
    // the record: it is left to the process (a bounded, rare leak rather
    // than a use after free).
}

// Holds the UI thread at its next paint or timer message, for at most frameWaitMs, until
// ResumeFrame. Returns 0 when it has arrived there and 4 otherwise.
NSLResult NWindowSpriteInterface::WaitForFrame(uint32_t nTimeoutMs)
{
    NWindowSpriteInterface *root = Root();
    // Reset before m_hFrameReached: in the other order the UI thread could report its arrival in
    // between and run on through the still signalled resume event.
    ResetEvent(root->m_hFrameResume);
    ResetEvent(root->m_hFrameReached);
    return WaitForSingleObject(root->m_hFrameReached, nTimeoutMs) == WAIT_OBJECT_0 ? 0 : 4;
}

void NWindowSpriteInterface::ResumeFrame()
{
    SetEvent(Root()->m_hFrameResume);
}

NSLResult NWindowSpriteInterface::WaitForPainted(uint32_t nTimeoutMs)
{
    DWORD wait = WaitForSingleObject(m_hPainted, nTimeoutMs);
    if (wait == WAIT_TIMEOUT)
        return 4;
    if (wait != WAIT_OBJECT_0)
        return 1;
    // The event is manual-reset, so this success uses it up and the next call waits for another
    // paint. Time-out gives 4, any other failure 1.
    ResetEvent(m_hPainted);
    return 0;
}

bool NWindowSpriteInterface::Invalidate(NGL_RECT *pRect)
{
    Lock(INFINITE);
    bool result = NSpriteInterface::Invalidate(pRect);
    HWND hWnd = GetHandle();
    if (result && hWnd != nullptr && m_bLayered != 0)
    {
        // A layered window is redrawn as a whole, once per posted paint.
        if (m_bPaintPosted == 0 && m_bNoInvalidate == 0)
        {
            m_bPaintPosted = 1;
            PostMessageW(hWnd, WM_PAINT, 0, 0);
        }
    }
    else if (result && hWnd != nullptr && m_bNoInvalidate == 0)
    {
        if (pRect != nullptr && m_bScaled != 0)
        {
            NGL_POINT a = PictureToClient(NGL_POINT{pRect->left, pRect->top});
            NGL_POINT b = PictureToClient(NGL_POINT{pRect->right, pRect->bottom});
            // Widened by 1 pixel at the left and top and by 3 at the right and bottom to cover
            // scaled edges: client corners (20, 20) and (40, 40) give 19, 19 to 43, 43.
            RECT rect{a.x - 1, a.y - 1, b.x + 3, b.y + 3};
            InvalidateRect(hWnd, &rect, FALSE);
        }
        else if (pRect != nullptr)
        {
            RECT rect{pRect->left, pRect->top, pRect->right + 2, pRect->bottom + 2};
            InvalidateRect(hWnd, &rect, FALSE);
        }
        else
        {
            InvalidateRect(hWnd, nullptr, FALSE);
        }
        // Still under the lock, which WindowProc needs before it paints, so the paint for this
        // change cannot signal first and have its signal erased here.
        ResetEvent(m_hPainted);
    }
    Unlock();
    return result;
}

bool NWindowSpriteInterface::OnKeyMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam)
{
    // The base handler comes first, so Tab moves the focus only when nothing there has used the
    // key.
    if (NSpriteInterface::OnKeyMessage(hWnd, nMessage, wParam, lParam))
        return true;
    if (nMessage == WM_KEYDOWN && wParam == VK_TAB)
    {
        MoveFocus((GetKeyState(VK_SHIFT) & 0x80) == 0);
        return true;
    }
    return false;
}

// Where the pointer is now decides what the tree is told: it left (another
// window is under it, or it is outside the picture, with nothing captured)
// or it still moves over the client area.
void NWindowSpriteInterface::CheckMouseLeave()
{
    Lock(INFINITE);
    HWND hWnd = GetHandle();
    NSpriteInterface *target = m_pModal != nullptr ? m_pModal : this;
    POINT cursor{0, 0};
    if (hWnd != nullptr && GetCursorPos(&cursor))
    {
        HWND under = WindowFromPoint(cursor);
        POINT client = cursor;
        ScreenToClient(hWnd, &client);
        NGL_POINT point = ClientToPicture(NGL_POINT{client.x, client.y});
        // A captured pointer is not reported as having left, even over another window or outside
        // the picture.
        const bool captured = target->GetCaptureChild() != nullptr;
        const NGL_IMAGE_INFO *image = target->GetImageInfo();
        const bool outside =
            image == nullptr || point.x < 0 || point.y < 0 || point.x >= image->width || point.y >= image->height;
        RECT rect;
        GetClientRect(hWnd, &rect);
        if ((under != hWnd || outside) && !captured)
        {
            target->OnMouseLeave(0, point.x, point.y);
        }
        else if (client.x < rect.right && client.y < rect.bottom)
        {
            target->OnMouseMove(0, point.x, point.y);
            // Another thread posts the request instead. HTCLIENT must be in the low word, or
            // Dispatch would not ask the tree for a cursor.
            if (OnUIThread())
                target->OnSetCursor(point.x, point.y);
            else
                PostMessageW(hWnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(hWnd), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        }
    }
    Unlock();
}

void NWindowSpriteInterface::EnableInput(bool flagEnable)
{
    if (HWND hWnd = GetHandle())
        EnableWindow(hWnd, flagEnable ? TRUE : FALSE);
    NSpriteInterface::EnableInput(flagEnable);
    // A disabled window gets no mouse messages, so the sprite under the pointer would keep its
    // hover state unless told here.
    if (!IsInputEnabled() && m_pHover != nullptr)
    {
        POINT cursor{0, 0};
        GetCursorPos(&cursor);
        if (HWND hWnd = GetHandle())
            ScreenToClient(hWnd, &cursor);
        m_pHover->OnMouseLeave(0, cursor.x, cursor.y);
    }
}

// Win32 capture belongs to the calling thread, so the system call is moved to the UI thread; the
// handle travels as the data pointer itself and needs no lifetime. From another thread the tree's
// capture is set without waiting for the window's.
void NWindowSpriteInterface::SetCapture(NSpriteInterface *pTarget)
{
    RunOnUIThread(
        [](void *pData) -> intptr_t {
            ::SetCapture(static_cast<HWND>(pData));
            return 0;
        },
        GetHandle());
    NSpriteInterface::SetCapture(pTarget);
}

void NWindowSpriteInterface::ReleaseCapture(NSpriteInterface *pTarget)
{
    RunOnUIThread(
        [](void *) -> intptr_t {
            ::ReleaseCapture();
            return 0;
        },
        nullptr);
    NSpriteInterface::ReleaseCapture(pTarget);
}

void NWindowSpriteInterface::CallInputHook(uint32_t nMessage, uintptr_t wParam, intptr_t lParam)
{
    // The interface's own hook hides the owner's. Only the direct owner is asked, not the owner's
    // owner.
    IInputHook *hook =
        m_pInputHook != nullptr ? m_pInputHook : (m_pOwner != nullptr ? m_pOwner->m_pInputHook : nullptr);
    if (hook != nullptr)
        hook->OnInput(this, nMessage, wParam, lParam);
}

void NWindowSpriteInterface::Paint(HWND__ *hWnd)
{
    PAINTSTRUCT ps;
    // Called even when drawing is suspended, because it validates the update region; otherwise
    // Windows would keep sending WM_PAINT.
    HDC dc = BeginPaint(hWnd, &ps);
    NSpriteInterface *shown = m_pModal != nullptr ? m_pModal : this;
    if (m_nPaintSuspend < 1 && m_bLayered != 0)
    {
        UpdateLayered();
    }
    else if (m_nPaintSuspend < 1 && shown->GetImageInfo() != nullptr)
    {
        if (m_nComposeSuspend <= 0)
            Compose();
        // Present also serves as the fallback when the stereo path reports false.
        if (m_pStereoDisplay == nullptr || !PaintStereo(hWnd, dc, shown))
            Present(hWnd, dc, shown);
    }
    EndPaint(hWnd, &ps);
    // Signalled in the suspended and pictureless cases too, so WaitForPainted learns that the
    // message was handled, not that pixels changed.
    SetEvent(m_hPainted);
}

long NWindowSpriteInterface::WindowProc(NWindow *pWindow, unsigned int nMessage, unsigned int wParam, long lParam)
{
    try
    {
        m_idUIThread = GetCurrentThreadId();
        if (nMessage == WM_PAINT || nMessage == WM_TIMER)
        {
            // Happens before this message takes the tree lock, so the thread that called
            // WaitForFrame can lock and change the tree meanwhile.
            NWindowSpriteInterface *root = Root();
            SetEvent(root->m_hFrameReached);
            WaitForSingleObject(root->m_hFrameResume, frameWaitMs);
        }
        // The user messages do their work without the tree lock.
        switch (nMessage)
        {
        case msgPump:
            PumpNow(wParam > maxPumpCount ? maxPumpCount : wParam);
            return 0;
        case msgRunQueued:
            // Only this interface's own entries run; a message with no
            // queued entry up to its number does nothing.
            return lParam == 0 ? static_cast<long>(RunQueued(wParam)) : 0;
        case msgDock:
            // Only the window this one is docked to may move it.
            if (m_pOwner != nullptr && lParam != 0 && reinterpret_cast<HWND>(lParam) == m_pOwner->GetHandle())
                UpdateDocking(reinterpret_cast<HWND>(lParam));
            return 0;
        default:
            break;
        }
        Lock(INFINITE);
        long result = Dispatch(pWindow, nMessage, wParam, lParam);
        Unlock();
        return result;
    }
    catch (...)
    {
        // A window procedure lets no exception through the system's frames.
        return 0;
    }
}

// Expects the tree lock to be held. A mouse button or wheel message the target handles ends with
// 0; the rest, mouse moves included, go on to OnKeyMessage, then to the input hook and the default
// procedure.
long NWindowSpriteInterface::Dispatch(NWindow *pWindow, uint32_t nMessage, uintptr_t wParam, intptr_t lParam)
{
    HWND hWnd = pWindow->GetHandle();
    NSpriteInterface *target = m_pModal != nullptr ? m_pModal : this;
    // Sign-extended because a captured pointer can lie left of or above the client area: 0xFFFB is
    // -5, not 65531.
    const int32_t x = static_cast<int16_t>(LOWORD(lParam));
    const int32_t y = static_cast<int16_t>(HIWORD(lParam));
    bool handled = false;
    switch (nMessage)
    {
    case WM_PAINT:
        Paint(hWnd);
        return 0;
    case WM_CREATE:
        ::SetTimer(hWnd, timerId, timerPeriodMs, nullptr);
        break;
    case WM_SIZE:
        if (m_pSurface != nullptr && m_pSurface->HasDirect3DDevice())
            m_pSurface->ResetDirect3DDevice();
        NotifyDockedWindows(hWnd);
        break;
    case WM_MOVE:
        NotifyDockedWindows(hWnd);
        break;
    case WM_SETCURSOR:
        if (LOWORD(lParam) == HTCLIENT)
        {
            // WM_SETCURSOR carries a hit-test code where other mouse messages carry a position, so
            // the point comes from the message time, in screen coordinates that can be negative
            // with several monitors.
            const DWORD position = GetMessagePos();
            NGL_POINT point = ScreenToPicture(
                NGL_POINT{static_cast<int16_t>(LOWORD(position)), static_cast<int16_t>(HIWORD(position))});
            if (target->OnSetCursor(point.x, point.y))
                return 0;
        }
        break;
    case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE)
            target->ReleaseCapture(nullptr);
        break;
    case WM_SETFOCUS:
        target->OnSetFocus();
        break;
    case WM_KILLFOCUS:
        target->OnKillFocus();
        break;
    case WM_TIMER: {
        uint32_t now = Now();
        // Unsigned subtraction survives the wrap of the clock: from 0xFFFFFFF0 to 0x10 gives 32
        // ms.
        uint32_t elapsed = now - m_dwLastTimer;
        // A shorter interval leaves m_dwLastTimer alone, so its time is added to the next tick.
        // After a stall the sprites advance by maxTickMs at most and the rest is dropped.
        if (elapsed >= minTickMs)
        {
            m_dwLastTimer = now;
            target->OnTimer(elapsed < maxTickMs ? elapsed : maxTickMs);
        }
        if (target->OnTimerEvent(static_cast<uint32_t>(wParam)))
        {
            CallInputHook(nMessage, wParam, lParam);
            return 0;
        }
        break;
    }
    case WM_MOUSEMOVE:
        // A TME_LEAVE request is spent once WM_MOUSELEAVE arrives, so it is made on the first move
        // and again only after that message has set the flag.
        if (m_bArmMouseLeave != 0 && m_pfnTrackMouseEvent != nullptr)
        {
            TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, hWnd, 0};
            reinterpret_cast<BOOL(WINAPI *)(LPTRACKMOUSEEVENT)>(m_pfnTrackMouseEvent)(&track);
            m_bArmMouseLeave = 0;
        }
        target->OnMouseMove(static_cast<uint32_t>(wParam), x, y);
        break;
    case WM_LBUTTONDOWN:
        handled = target->OnLButtonDown(static_cast<uint32_t>(wParam), x, y);
        break;
    case WM_LBUTTONDBLCLK:
        handled = target->OnLButtonDblClk(static_cast<uint32_t>(wParam), x, y);
        break;
    case WM_RBUTTONDOWN:
        handled = target->OnRButtonDown(static_cast<uint32_t>(wParam), x, y);
        break;
    case WM_RBUTTONDBLCLK:
        handled = target->OnRButtonDblClk(static_cast<uint32_t>(wParam), x, y);
        break;
    case WM_LBUTTONUP:
        handled = target->OnLButtonUp(static_cast<uint32_t>(wParam), x, y);
        // A handled button release is still reported to the hook, like a handled WM_KEYUP below;
        // handled presses and wheel turns are not.
        if (handled)
            CallInputHook(nMessage, wParam, lParam);
        break;
    case WM_RBUTTONUP:
        handled = target->OnRButtonUp(static_cast<uint32_t>(wParam), x, y);
        if (handled)
            CallInputHook(nMessage, wParam, lParam);
        break;
    case WM_MOUSEWHEEL: {
        // The wheel gives a screen position and a signed delta.
        NGL_POINT point = ScreenToPicture(NGL_POINT{x, y});
        handled = target->OnMouseWheel(LOWORD(wParam), static_cast<int16_t>(HIWORD(wParam)), point.x, point.y);
        break;
    }
    case WM_MOUSELEAVE:
        m_bArmMouseLeave = 1;
        // The message alone does not settle it: the pointer's present position decides whether the
        // target is told of a leave or a move.
        CheckMouseLeave();
        CallInputHook(nMessage, wParam, lParam);
        return 0;
    default:
        break;
    }
    if (handled)
        return 0;
    if (target->OnKeyMessage(hWnd, nMessage, wParam, lParam))
    {
        if (nMessage == WM_KEYUP)
            CallInputHook(nMessage, wParam, lParam);
        return 0;
    }
    // Reached only by messages nothing has handled, so the hook sees them before the system's
    // default action.
    CallInputHook(nMessage, wParam, lParam);
    return pWindow->DefaultProc(nMessage, static_cast<unsigned int>(wParam), static_cast<long>(lParam));
}
