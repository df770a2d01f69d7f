/*
 * Connects an engine window to a tree of sprites, with one object serving both as the window and
 * as the root of the tree. Adapters take the window's paint, timer, mouse, key and command calls
 * and pass them to the root; input the tree declines is then offered to a listener. The window
 * sprite itself answers the direct paint and mouse calls for a second root, using the mouse
 * adapter's pointer table. Both roots share the window's lock. Work can also run on a queue with
 * its own thread, which is stopped before the window closes.
 */
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_registration.h"
#include "common/kovaraglx/extra/kglx_sync_window_capture.h"
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_window_sprite_classes.h"
#include "threed/model/k3d_render_context.h"

#include <cwchar>

// The bases named in these macros match the ones in the class declarations, so a change of base
// has to be made in both places. DirectSprite gets runtime class data only, without dynamic
// creation, because its constructor needs a window sprite.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteWindowPaintInterface, KovaraGL::KGLObject, KovaraGL::KGLPaintInterface,
                              KovaraGL::KGLTimerInterface)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteWindowMouseInterface, KovaraGL::KGLObject, KovaraGL::KGLMouseInterface)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteWindowKeyInterface, KovaraGL::KGLObject, KovaraGL::KGLKeyInterface,
                              KovaraGL::KGLCharInputInterface, KovaraGL::KGLCommandInterface)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLWindowSprite, KovaraGL::KGLSprite, KovaraGL::KGLWindow,
                              KovaraGL::KGLPaintInterface, KovaraGL::KGLMouseInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowSprite::DirectSprite, KovaraGL::KGLSprite)

namespace KovaraGL {

namespace {

// The longest frame step: a pause (a debugger, a dragged window) does not
// make the tree jump.
constexpr int64_t kMaxFrameStep = 1000;
// How long StopWorker waits before it says so once in the trace.
constexpr int64_t kWorkerWaitReport = 5000;

// A cursor a sprite chose, by its system resource number; 0 (no choice)
// and unknown numbers give the window's default arrow.
const wchar_t *CursorName(int32_t nCursor)
{
    // The names returned are string literals, so callers may keep the pointer. For example, 32513
    // gives IDC_IBEAM, while 0 runs through the whole table and gives null.
    static const struct
    {
        int32_t nId;
        const wchar_t *pwszName;
    } kCursors[] = {{32512, L"IDC_ARROW"},   {32513, L"IDC_IBEAM"},    {32514, L"IDC_WAIT"},     {32515, L"IDC_CROSS"},
                    {32516, L"IDC_UPARROW"}, {32642, L"IDC_SIZENWSE"}, {32643, L"IDC_SIZENESW"}, {32644, L"IDC_SIZEWE"},
                    {32645, L"IDC_SIZENS"},  {32646, L"IDC_SIZEALL"},  {32648, L"IDC_NO"},       {32651, L"IDC_HELP"},
                    {32649, L"IDC_HAND"}};
    for (const auto &cursor : kCursors)
    {
        if (cursor.nId == nCursor)
            return cursor.pwszName;
    }
    return nullptr;
}

// The window sprite's hooks of the synchronous window capture.
void CaptureUpdateFrame(KGLWindowSprite *pSprite, uint32_t nElapsed)
{
    pSprite->UpdateFrame(nElapsed);
}

void CaptureEnableFrameTimer(KGLWindowSprite *pSprite, bool bEnable)
{
    pSprite->EnableFrameTimer(bEnable);
}

KGLAbstractWindow *CaptureWindowOf(KGLWindowSprite *pSprite)
{
    // The implicit conversion adjusts the address, since the window part is not the first base of
    // the object. Reinterpreting the sprite pointer instead would give a wrong window pointer.
    return pSprite;
}

// The table is handed over by address, so it has static storage. It holds nothing but function
// addresses and is therefore filled before the initialiser below runs.
const KGLWindowSpriteCaptureHook g_captureHooks = {&CaptureUpdateFrame, &CaptureEnableFrameTimer, &CaptureWindowOf};
// Installed at static initialisation, so a capture drives real window
// sprites from the start.
const bool g_bCaptureHooksInstalled = (SetWindowSpriteCaptureHook(&g_captureHooks), true);

// The window lock held for a scope.
class WindowLockHold
{
public:
    // The file and line passed are those of this constructor, not of the code that opens the
    // scope. Whether the lock was obtained is remembered for the destructor.
    explicit WindowLockHold(KGLAbstractWindow *pWindow)
        : m_pWindow(pWindow), m_bTaken(pWindow->LockAt(__FILE__, __LINE__, -1) == 0)
    {}
    ~WindowLockHold()
    {
        // Unlocking after a failed LockAt would give up a hold that this object never took.
        if (m_bTaken)
            m_pWindow->Unlock();
    }
    // A copy would unlock a second time for a single hold.
    WindowLockHold(const WindowLockHold &) = delete;
    WindowLockHold &operator=(const WindowLockHold &) = delete;

private:
    KGLAbstractWindow *m_pWindow;
    bool m_bTaken;
};

} // namespace

void RegisterSpriteWindowPaintInterfaceClass()
{
    RegisterClassOf<KGLSpriteWindowPaintInterface>();
}

void RegisterSpriteWindowMouseInterfaceClass()
{
    RegisterClassOf<KGLSpriteWindowMouseInterface>();
}

void RegisterSpriteWindowKeyInterfaceClass()
{
    RegisterClassOf<KGLSpriteWindowKeyInterface>();
}

void RegisterWindowSpriteClass()
{
    RegisterClassOf<KGLWindowSprite>();
}

// Paint and timer adapter ------------------------------------------------------------

KGLSpriteWindowPaintInterface::KGLSpriteWindowPaintInterface() : m_pRoot(nullptr) {}

KGLSpriteWindowPaintInterface::~KGLSpriteWindowPaintInterface() {}

NSLObject *KGLSpriteWindowPaintInterface::CreateObject()
{
    // Naming KGLObject fixes the base through which NSLObject is reached, whatever the interface
    // bases derive from.
    return static_cast<KGLObject *>(new KGLSpriteWindowPaintInterface);
}

// The sprite is kept as a plain pointer, so it has to outlive the adapter or be replaced by null
// first. Restarting the clock keeps the time before the attachment out of the first frame step.
void KGLSpriteWindowPaintInterface::AttachSprite(KGLSprite *pSprite)
{
    m_pRoot = pSprite;
    m_timerFrame.SetTime(0);
}

void KGLSpriteWindowPaintInterface::OnTimer(KGLAbstractWindow *, int, int)
{
    int64_t nElapsed = m_timerFrame.GetTime();
    // The clock restarts before the update runs, so the time UpdateFrame takes is counted in the
    // next step. It also restarts when there is no root, so no time piles up.
    m_timerFrame.SetTime(0);
    if (m_pRoot == nullptr || nElapsed <= 0)
        return;
    // After a 2500 ms pause the tree advances by 1000 ms and the other 1500 ms are dropped, while
    // a 16 ms step passes unchanged. The cap also keeps the value well inside the 32 bits it is
    // cast to.
    if (nElapsed > kMaxFrameStep)
        nElapsed = kMaxFrameStep;
    m_pRoot->UpdateFrame((uint32_t)nElapsed);
}

void KGLSpriteWindowPaintInterface::OnPreparePaint(KGLAbstractWindow *)
{
    if (m_pRoot != nullptr)
        m_pRoot->PostUpdateFrame();
}

void KGLSpriteWindowPaintInterface::OnPaint(KGLAbstractWindow *, K3DRenderContextInterface *pContext)
{
    PaintRoot(m_pRoot, pContext, true);
}

void KGLSpriteWindowPaintInterface::PaintRoot(KGLSprite *pRoot, K3DRenderContextInterface *pContext, bool bClear)
{
    if (pRoot == nullptr || pContext == nullptr)
        return;
    K3DRenderContext context(pContext, false);
    uint32_t nArgb = 0;
    // The colour is asked for only when clearing is wanted. A root that reports no fill leaves the
    // target as it was.
    if (bClear && pRoot->GetFillBackColor(&nArgb))
        context.FillClearTarget(nArgb, 0);
    const int nParallax = context.CurrentParallaxView();
    // Views 0 and 1 keep their number and any other value becomes -1; a current view of 2, for
    // instance, is drawn as -1. The same number goes to all three passes below.
    const int nView = nParallax == 0 ? 0 : nParallax == 1 ? 1 : -1;
    context.SetParallax(pRoot->GetViewParallax(), pRoot->GetViewFocusRate(), pRoot->GetViewScreenDelta());
    // The three passes run in a fixed order on the same root: Draw without the context, Paint over
    // it, and OnPostPaint last, when the root's content has been painted.
    pRoot->Draw(nView);
    pRoot->Paint(&context, nullptr, nView);
    pRoot->OnPostPaint(nView);
}

// Mouse adapter ---------------------------------------------------------------------

KGLSpriteWindowMouseInterface::KGLSpriteWindowMouseInterface() : m_pTarget(nullptr) {}

KGLSpriteWindowMouseInterface::~KGLSpriteWindowMouseInterface()
{
    m_refListener.ReleaseReference();
    m_pointerIds.RemoveAll();
}

NSLObject *KGLSpriteWindowMouseInterface::CreateObject()
{
    return static_cast<KGLObject *>(new KGLSpriteWindowMouseInterface);
}

void KGLSpriteWindowMouseInterface::SetListener(KGLSpriteMouseListener *pListener)
{
    m_refListener = pListener;
}

KGLSpriteMouseListener *KGLSpriteWindowMouseInterface::GetListener() const
{
    return m_refListener.Get();
}

// Ids 7 and 9 arriving at an empty table get indexes 1 and 2. If 7 is released while 9 is held,
// entry 1 becomes 0 and the next new id takes index 1, so the index of 9 does not shift during its
// contact.
uint32_t KGLSpriteWindowMouseInterface::MapPointerId(uint32_t nId)
{
    for (uint32_t i = 0; i < m_pointerIds.GetLength(); ++i)
    {
        // A 0 beyond the first entry marks a free slot, not the mouse, so id 0 may match at index
        // 0 only.
        if (m_pointerIds[i] == nId && (nId != 0 || i == 0))
            return i;
    }
    if (m_pointerIds.GetLength() >= maxPointerIds)
    {
        KSystem::Trace("too much mouse IDs.\n");
        // Emptying the table forgets contacts that are still down as well; each gets a new index
        // at its next event, which may differ from the one the tree saw before.
        m_pointerIds.RemoveAll();
    }
    if (nId == 0)
    {
        // The entry for the mouse has to exist, so that a later lookup of id 0 finds it in the
        // loop above.
        m_pointerIds.EnsureLength(1);
        return 0;
    }
    uint32_t index = 1;
    while (index < m_pointerIds.GetLength() && m_pointerIds[index] != 0)
        ++index;
    // Index 0 stays the mouse's, so the table has at least one entry first.
    m_pointerIds.SetAt(index, nId);
    return index;
}

uint64_t KGLSpriteWindowMouseInterface::MapPointer(uint64_t nFlags)
{
    // With id 7 held at index 1, flags 0x50007 become 0x50001: the low 16 bits are replaced and
    // the bits above them stay. Indexes stay below 256, so they fit.
    const uint32_t index = MapPointerId((uint32_t)(nFlags & 0xFFFF));
    return (nFlags & ~(uint64_t)0xFFFF) | index;
}

void KGLSpriteWindowMouseInterface::ReleasePointerId(uint32_t nId)
{
    for (uint32_t i = 0; i < m_pointerIds.GetLength(); ++i)
    {
        if (m_pointerIds[i] != nId)
            continue;
        // An entry in the middle can only be marked free, because removing it would shift the
        // indexes of later contacts that are still in use. With nothing in use after it, the table
        // is cut at this entry, which also drops free slots behind it.
        bool bLaterInUse = false;
        for (uint32_t j = i + 1; j < m_pointerIds.GetLength() && !bLaterInUse; ++j)
            bLaterInUse = m_pointerIds[j] != 0;
        if (bLaterInUse)
            m_pointerIds[i] = 0;
        else
            m_pointerIds.Resize(i);
        // At most one entry is released per call, and an unknown id leaves the table as it is.
        return;
    }
}

bool KGLSpriteWindowMouseInterface::OnMouseMove(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags, uint64_t)
{
    if (m_pTarget == nullptr)
        return false;
    // The window's coordinates count as the root's parent space, so the point is mapped before the
    // tree sees it. The listener further down gets the unmapped window coordinates.
    K2DVector point(x, y);
    m_pTarget->ParentToLocal(point);
    const uint64_t nMapped = MapPointer(nFlags);
    // The cursor is chosen at every move, before the move itself is delivered, and so is set
    // whether or not the tree then handles the move.
    const int32_t nCursor = m_pTarget->OnSetCursor(point.x, point.y, nMapped);
    if (pWindow != nullptr)
        pWindow->SetCursor(CursorName(nCursor));
    if (m_pTarget->OnMouseMove(point.x, point.y, nMapped))
        return true;
    KGLSpriteMouseListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnMouseMove(m_pTarget, x, y, nMapped);
}

// Leaving has no result to stop at, so the tree and the listener are both told, unlike with the
// other mouse events.
void KGLSpriteWindowMouseInterface::OnMouseLeave(KGLAbstractWindow *, uint64_t nFlags, uint64_t)
{
    if (m_pTarget != nullptr)
    {
        const uint64_t nMapped = MapPointer(nFlags);
        m_pTarget->OnMouseLeave(nMapped);
        if (KGLSpriteMouseListener *pListener = m_refListener.Get())
            pListener->OnMouseLeave(m_pTarget, nMapped);
    }
    // The id is given back only after both have seen its index; released earlier, the mapping
    // would be made anew. This runs without a target too, since the direct sprite's handling may
    // already have entered the id.
    ReleasePointerId((uint32_t)(nFlags & 0xFFFF));
}

bool KGLSpriteWindowMouseInterface::OnMouseWheel(KGLAbstractWindow *, int nDelta, int x, int y, uint64_t nFlags,
                                                 uint64_t)
{
    if (m_pTarget == nullptr)
        return false;
    K2DVector point(x, y);
    m_pTarget->ParentToLocal(point);
    const uint64_t nMapped = MapPointer(nFlags);
    if (m_pTarget->OnMouseWheel(nDelta, point.x, point.y, nMapped))
        return true;
    KGLSpriteMouseListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnMouseWheel(m_pTarget, nDelta, x, y, nMapped);
}

// One name selects the window method, the sprite method and the listener method, which therefore
// must be spelled alike in all three. The generated bodies follow OnMouseWheel: tree first with
// the mapped point, then the listener with window coordinates.
#define KGLX_ADAPT_BUTTON_EVENT(Event)                                                                                 \
    bool KGLSpriteWindowMouseInterface::Event(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t)            \
    {                                                                                                                  \
        if (m_pTarget == nullptr)                                                                                      \
            return false;                                                                                              \
        K2DVector point(x, y);                                                                                         \
        m_pTarget->ParentToLocal(point);                                                                               \
        const uint64_t nMapped = MapPointer(nFlags);                                                                   \
        if (m_pTarget->Event(point.x, point.y, nMapped))                                                               \
            return true;                                                                                               \
        KGLSpriteMouseListener *pListener = m_refListener.Get();                                                       \
        return pListener != nullptr && pListener->Event(m_pTarget, x, y, nMapped);                                     \
    }

KGLX_ADAPT_BUTTON_EVENT(OnButtonDown)
KGLX_ADAPT_BUTTON_EVENT(OnButtonUp)
KGLX_ADAPT_BUTTON_EVENT(OnButtonDblClk)

#undef KGLX_ADAPT_BUTTON_EVENT

// Key, character and command adapter ----------------------------------------------------

KGLSpriteWindowKeyInterface::KGLSpriteWindowKeyInterface() : m_pTarget(nullptr) {}

KGLSpriteWindowKeyInterface::~KGLSpriteWindowKeyInterface()
{
    m_refListener.ReleaseReference();
}

NSLObject *KGLSpriteWindowKeyInterface::CreateObject()
{
    return static_cast<KGLObject *>(new KGLSpriteWindowKeyInterface);
}

void KGLSpriteWindowKeyInterface::SetListener(KGLSpriteKeyListener *pListener)
{
    m_refListener = pListener;
}

KGLSpriteKeyListener *KGLSpriteWindowKeyInterface::GetListener() const
{
    return m_refListener.Get();
}

int32_t KGLSpriteWindowKeyInterface::CommandPriority(const wchar_t *pwszCommand)
{
    // Commands are compared whole and with case, so id_app_exit gets normal priority. A null
    // command is allowed and is normal as well.
    static const wchar_t *const kHighCommands[] = {L"ID_APP_EXIT", L"ID_APP_BACK", L"ID_APP_SUSPEND"};
    if (pwszCommand != nullptr)
    {
        for (const wchar_t *pwszHigh : kHighCommands)
        {
            if (std::wcscmp(pwszCommand, pwszHigh) == 0)
                return KGLSprite::commandHigh;
        }
    }
    return KGLSprite::commandNormal;
}

bool KGLSpriteWindowKeyInterface::OnKeyDown(KGLAbstractWindow *, uint64_t nVirtualKey, uint64_t, uint64_t nKeyFlags)
{
    if (m_pTarget == nullptr)
        return false;
    // The tree has the first say and the listener hears only of keys it declined. The character,
    // composition and command methods below keep the same order.
    if (m_pTarget->OnKeyDown(nVirtualKey, nKeyFlags))
        return true;
    KGLSpriteKeyListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnKeyDown(m_pTarget, nVirtualKey, nKeyFlags);
}

bool KGLSpriteWindowKeyInterface::OnKeyUp(KGLAbstractWindow *, uint64_t nVirtualKey, uint64_t, uint64_t nKeyFlags)
{
    if (m_pTarget == nullptr)
        return false;
    if (m_pTarget->OnKeyUp(nVirtualKey, nKeyFlags))
        return true;
    KGLSpriteKeyListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnKeyUp(m_pTarget, nVirtualKey, nKeyFlags);
}

// Focus changes go to the root sprite alone; the key listener is not told of them.
void KGLSpriteWindowKeyInterface::OnSetFocus(KGLAbstractWindow *)
{
    if (m_pTarget != nullptr)
        m_pTarget->OnSetKeyFocus();
}

void KGLSpriteWindowKeyInterface::OnKillFocus(KGLAbstractWindow *)
{
    if (m_pTarget != nullptr)
        m_pTarget->OnKillKeyFocus();
}

bool KGLSpriteWindowKeyInterface::OnChar(KGLAbstractWindow *, wchar_t wchCharacter)
{
    if (m_pTarget == nullptr)
        return false;
    // A wchar_t is unsigned on Windows, so widening keeps the value: 0xFFE5 arrives as 0x0000FFE5.
    if (m_pTarget->OnChar((uint32_t)wchCharacter))
        return true;
    KGLSpriteKeyListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnChar(m_pTarget, (uint32_t)wchCharacter);
}

bool KGLSpriteWindowKeyInterface::OnStartComposition(KGLAbstractWindow *, KGLCompositionRequest *pRequest)
{
    if (m_pTarget == nullptr)
        return false;
    if (m_pTarget->OnStartComposition(pRequest))
        return true;
    KGLSpriteKeyListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnStartComposition(m_pTarget, pRequest);
}

bool KGLSpriteWindowKeyInterface::OnEndComposition(KGLAbstractWindow *)
{
    if (m_pTarget == nullptr)
        return false;
    if (m_pTarget->OnEndComposition())
        return true;
    KGLSpriteKeyListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnEndComposition(m_pTarget);
}

bool KGLSpriteWindowKeyInterface::OnCompositionString(KGLAbstractWindow *, const KGLCompositionString *pComposition)
{
    if (m_pTarget == nullptr)
        return false;
    if (m_pTarget->OnCompositionString(pComposition))
        return true;
    KGLSpriteKeyListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnCompositionString(m_pTarget, pComposition);
}

bool KGLSpriteWindowKeyInterface::OnCommand(KGLAbstractWindow *, const wchar_t *pwszCommand, int64_t nParam1,
                                            int64_t nParam2, int64_t, int64_t)
{
    if (m_pTarget == nullptr)
        return false;
    // The priority is worked out once, so that the tree and the listener judge the command by the
    // same value. The final 0 passes the command as not overwritable.
    const int32_t nPriority = CommandPriority(pwszCommand);
    if (m_pTarget->OnCommand(pwszCommand, nParam1, nParam2, nPriority, 0))
        return true;
    KGLSpriteKeyListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnCommand(m_pTarget, pwszCommand, nParam1, nParam2, nPriority, 0);
}

// The direct sprite ---------------------------------------------------------------------

KGLWindowSprite::DirectSprite::~DirectSprite() {}

void KGLWindowSprite::DirectSprite::InvalidateRect(const KGLSpriteRect *pRect)
{
    KGLSprite::InvalidateRect(pRect);
    // The direct sprite belongs to no parent that would repaint it, so it asks the window itself.
    // EnableAutoUpdate has no effect on this request.
    if (m_pWindow != nullptr)
        m_pWindow->PostUpdate(nullptr);
}

bool KGLWindowSprite::DirectSprite::NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode,
                                                  int32_t nPriority, int32_t bOverwritable)
{
    // The listener is read from the key adapter at each call, so one set later through
    // SetKeyListener serves this sprite too.
    KGLSpriteKeyListener *pListener = m_pWindow != nullptr ? m_pWindow->m_keyAdapter.GetListener() : nullptr;
    if (pListener != nullptr && pListener->OnCommand(this, pwszCommand, nParam, nCode, nPriority, bOverwritable))
        return true;
    return KGLSprite::NotifyCommand(pwszCommand, nParam, nCode, nPriority, bOverwritable);
}

// The window sprite ---------------------------------------------------------------------

KGLWindowSprite::KGLWindowSprite()
    : m_direct(this), m_suppressUpdate(0), m_fillBack(1), m_argbFill(0), m_ptLastMouse{-1, -1}, m_msecHideCursor(-1),
      m_workerStarted(0)
{
    // The adapters learn their root here but receive nothing until RegisterListeners installs them
    // in the window.
    m_paintAdapter.AttachSprite(this);
    m_mouseAdapter.SetSprite(this);
    m_keyAdapter.SetSprite(this);
    // The tree's root and the direct sprite share the window's lock.
    SetLock(m_pWindowLock);
    // Taking the window's lock here makes a hold on either root a hold on the window as well.
    // SetAllLocks keeps this true when the lock is replaced.
    m_direct.SetLock(m_pWindowLock);
}

KGLWindowSprite::~KGLWindowSprite()
{
    // The worker stops first, while the tree, the waiters and the listeners its procedures might
    // use still exist.
    StopWorker();
    m_paintWaiters.ClearEvents();
    m_direct.RemoveAllChildren();
    m_keyAdapter.SetListener(nullptr);
    m_mouseAdapter.SetListener(nullptr);
    // The window part closes before the sprite part goes, so that no
    // listener call reaches a half-destroyed tree.
    if (IsOpen())
        KGLGenericWindow::CloseDisplay();
}

NSLObject *KGLWindowSprite::CreateObject()
{
    // The class has a sprite part and a window part; the cast reaches NSLObject through the sprite
    // part.
    return static_cast<KGLSprite *>(new KGLWindowSprite);
}

bool KGLWindowSprite::HasSystemWindow()
{
    HWND hWnd = GetWindowHandle();
    // A stored handle may outlast its system window, so a value other than null is not enough.
    return hWnd != nullptr && ::IsWindow(hWnd);
}

int KGLWindowSprite::CreateDisplay(const wchar_t *pwszName, int nCooperationLevel, int nWidth, int nHeight,
                                   int nBitsPerPixel, int nRefreshRate)
{
    const int nResult =
        KGLWindow::CreateDisplay(pwszName, nCooperationLevel, nWidth, nHeight, nBitsPerPixel, nRefreshRate);
    // A result of 0 means success. On failure no listener is installed and the caller gets the
    // window's own result.
    if (nResult == 0)
        RegisterListeners();
    return nResult;
}

int KGLWindowSprite::CreateWindow(const wchar_t *pwszName, int nWidth, int nHeight, uint32_t nFlags,
                                  KGLAbstractWindow *pParent)
{
    const int nResult = KGLWindow::CreateWindow(pwszName, nWidth, nHeight, nFlags, pParent);
    if (nResult == 0)
        RegisterListeners();
    return nResult;
}

int KGLWindowSprite::CloseDisplay()
{
    // Procedures may still be using the window, so the queue has to be idle before it closes. The
    // caller's lock holds are given up during that wait.
    StopWorker();
    return KGLWindow::CloseDisplay();
}

int KGLWindowSprite::CloseWindow()
{
    StopWorker();
    return KGLWindow::CloseWindow();
}

int KGLWindowSprite::ShowCursor(bool bShow)
{
    const int nResult = KGLWindow::ShowCursor(bShow);
    // Without this restart the idle time would still be over the limit, and the next UpdateFrame
    // would hide the cursor again at once.
    if (bShow)
        m_timerIdle.SetTime(0);
    return nResult;
}

// This object is installed twice over: the main tree is reached through the adapters, and the
// direct sprite through the paint and mouse interfaces of the window sprite itself. The casts pick
// those interface bases.
void KGLWindowSprite::RegisterListeners()
{
    SetPaintInterface(&m_paintAdapter);
    SetDirectPaintInterface(static_cast<KGLPaintInterface *>(this));
    SetTimerInterface(&m_paintAdapter);
    SetMouseInterface(&m_mouseAdapter);
    SetDirectMouseInterface(static_cast<KGLMouseInterface *>(this));
    SetKeyInterface(&m_keyAdapter);
    SetCharInputInterface(&m_keyAdapter);
    SetCommandInterface(&m_keyAdapter);
}

void KGLWindowSprite::EnableFrameTimer(bool bEnable)
{
    WindowLockHold hold(this);
    if (bEnable)
    {
        // Attaching again restarts the frame clock, so the time spent without a timer does not
        // enter the tree as one long step.
        m_paintAdapter.AttachSprite(this);
        SetTimerInterface(&m_paintAdapter);
    }
    else
        SetTimerInterface(nullptr);
}

void KGLWindowSprite::EnableAutoUpdate(bool bEnable)
{
    // Changes made while updates were off asked for no repaint, so switching them on posts one for
    // all of them.
    m_suppressUpdate = bEnable ? 0 : 1;
    if (bEnable)
        PostUpdate(nullptr);
}

void KGLWindowSprite::AddPaintWaiter(KSystem::KSignalEvent *pEvent)
{
    m_paintWaiters.AddEvent(pEvent);
}

void KGLWindowSprite::RefreshMouseHover()
{
    SpriteLockHold hold(this);
    KGLPoint position(0, 0);
    // The qualified call goes to the sprite part only. The interface method of the same name would
    // also restart the idle clock and involve the direct sprite. If the cursor position cannot be
    // read, nothing happens.
    if (GetCursorPosition(&position, 0) == 0)
        KGLSprite::OnMouseMove(position.x, position.y, 0);
}

void KGLWindowSprite::SetAllLocks(KSystem::KSharableMutex *pMutex)
{
    // Window calls arrive holding the window's lock and rely on it covering both trees, so the
    // three are changed together.
    SetLock(pMutex);
    m_direct.SetLock(pMutex);
    SetWindowLock(pMutex);
}

// Worker -----------------------------------------------------------------------------------

void KGLWindowSprite::StartWorker()
{
    // This first test spares the queue lock once the worker runs. The second test, under the lock,
    // decides between threads that got here together: only the one that sets the flag starts the
    // thread.
    if (m_workerStarted)
        return;
    bool bStart = false;
    m_worker.Lock();
    if (!m_workerStarted)
    {
        m_workerStarted = 1;
        bStart = true;
    }
    m_worker.Unlock();
    // The thread is started after the queue lock has been given up, so it can take that lock
    // straight away.
    if (bStart)
        m_worker.BeginThread();
}

KSystem::KProcedureQueue::EntryHandle KGLWindowSprite::QueueProcedure(KSystem::KProcedure *pProcedure)
{
    StartWorker();
    return m_worker.AddProcedure(pProcedure, nullptr, false, false);
}

bool KGLWindowSprite::CancelProcedure(KSystem::KProcedureQueue::EntryHandle hEntry)
{
    return m_worker.RemoveProcedure(hEntry);
}

void KGLWindowSprite::StopWorker()
{
    if (!m_workerStarted)
        return;
    // With the flag cleared, a later QueueProcedure starts the worker again.
    m_workerStarted = 0;
    m_worker.AbortAll(0);
    // A running procedure may be waiting for the window lock that this
    // thread holds: give every hold up while waiting, then take them again.
    const int nHolds = ReleaseAllLocks();
    // A result of 4 is treated as the time having run out. The delay is then reported once and the
    // second wait has no limit, so a procedure that never ends keeps this call from returning.
    if (m_worker.WaitForIdle(kWorkerWaitReport) == 4)
    {
        KSystem::Trace("KGLWindowSprite::StopWorker: the worker has not stopped after %d ms\n", (int)kWorkerWaitReport);
        m_worker.WaitForIdle(-1);
    }
    // A thread that held the lock twice gets both holds back through Relock(2), so its own Unlock
    // calls still balance. Other threads may have held the lock meanwhile, so state read before
    // the call has to be read again.
    if (nHolds > 0)
        Relock(nHolds);
}

void KGLWindowSprite::WaitForWorker()
{
    // Unlike StopWorker this keeps the caller's holds on the window lock. Call it without them if
    // a procedure may need that lock, or both threads wait for each other.
    m_worker.WaitForIdle(-1);
}

KGLWindowSprite *KGLWindowSprite::FindWindowSprite(KGLSprite *pSprite, K2DVector *pPoint)
{
    for (KGLSprite *p = pSprite; p != nullptr;)
    {
        // The test comes before any mapping, so a window sprite passed in leaves the point
        // unchanged. Classes derived from KGLWindowSprite match too.
        if (p->IsKindOf(&KGLWindowSprite::m_RuntimeClass))
            return static_cast<KGLWindowSprite *>(p);
        KGLSprite *pParent = p->GetParent();
        if (pParent == nullptr)
        {
            // A sprite hosted in a basic form goes on through the form items
            // to the sprite that shows the form.
            p = KGLBasicForm::Sprite::StubSprite::ContinueWalk(p, pPoint);
            continue;
        }
        // The point is changed in place, one level at a time. For a button in a panel in a window
        // sprite, the button's mapping is applied, then the panel's, but not the window sprite's
        // own. If no window sprite is found, the point keeps the mappings made so far.
        if (pPoint != nullptr)
            p->LocalToParent(*pPoint);
        p = pParent;
    }
    return nullptr;
}

// Sprite slots -------------------------------------------------------------------------------

void KGLWindowSprite::UpdateFrame(uint32_t nElapsed)
{
    // The limit has to be exceeded: with 3000 set, the cursor is still shown at 3000 ms and hidden
    // at 3001. Testing IsShowCursor first avoids hiding it again on every frame.
    if (m_msecHideCursor != -1 && IsShowCursor() && m_timerIdle.GetTime() > m_msecHideCursor)
        ShowCursor(false);
    // The timer adapter knows only the main root, so the direct sprite gets its frame step from
    // here, before the main tree.
    m_direct.UpdateFrame(nElapsed);
    KGLSprite::UpdateFrame(nElapsed);
}

void KGLWindowSprite::InvalidateRect(const KGLSpriteRect *pRect)
{
    // The base call is made even while updates are suppressed; only the request to the window is
    // left out.
    KGLSprite::InvalidateRect(pRect);
    if (!m_suppressUpdate)
        PostUpdate(nullptr);
}

bool KGLWindowSprite::GetFillBackColor(uint32_t *pArgb)
{
    // Callers that only want to know whether there is a fill may pass null. The colour is written
    // even when the answer is false.
    if (pArgb != nullptr)
        *pArgb = m_argbFill;
    return m_fillBack != 0;
}

int KGLWindowSprite::SetFillBackColor(uint32_t nArgb, bool bFill)
{
    // No repaint is asked for here, so the new colour shows at the next paint.
    m_argbFill = nArgb;
    m_fillBack = bFill ? 1 : 0;
    return 0;
}

int KGLWindowSprite::SetMouseCapture()
{
    // The sprite part records the capture before the window is checked, so a result of 1 means
    // only that the system capture was not set.
    KGLSprite::SetMouseCapture();
    if (!HasSystemWindow())
        return 1;
    CaptureMouse();
    return 0;
}

int KGLWindowSprite::ReleaseMouseCapture()
{
    KGLSprite::ReleaseMouseCapture();
    // Either root may hold a capture of its own while the system capture is one for the window, so
    // both are released with it.
    m_direct.ReleaseMouseCapture();
    if (!HasSystemWindow())
        return 1;
    // The window releases directly on its own thread and posts the release
    // there from any other.
    ReleaseMouse();
    return 0;
}

int KGLWindowSprite::SetKeyFocus()
{
    KGLSprite::SetKeyFocus();
    HWND hWnd = GetWindowHandle();
    if (hWnd == nullptr || !::IsWindow(hWnd))
        return 1;
    ::SetFocus(hWnd);
    // The result of SetFocus is not examined, so 0 says that the focus was requested, not that it
    // moved.
    return 0;
}

bool KGLWindowSprite::NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                                    int32_t bOverwritable)
{
    KGLSpriteKeyListener *pListener = m_keyAdapter.GetListener();
    // Here the listener comes before the tree, the reverse of the order for commands arriving from
    // the window. Returning true keeps the command from the base.
    if (pListener != nullptr && pListener->OnCommand(this, pwszCommand, nParam, nCode, nPriority, bOverwritable))
        return true;
    return KGLSprite::NotifyCommand(pwszCommand, nParam, nCode, nPriority, bOverwritable);
}

const wchar_t *KGLWindowSprite::GetScriptClassName()
{
    return L"WindowSprite";
}

// Lock slots ------------------------------------------------------------------------------

int KGLWindowSprite::Lock(int64_t nTimeout)
{
    // The sprite part and the window part each have lock methods of these names. Sending them all
    // to the window's implementation makes a hold taken through one part count for the other.
    return KGLGenericWindow::Lock(nTimeout);
}

int KGLWindowSprite::LockAt(const char *pszFile, int nLine, int64_t nTimeout)
{
    return KGLGenericWindow::LockAt(pszFile, nLine, nTimeout);
}

int KGLWindowSprite::Unlock()
{
    return KGLGenericWindow::Unlock();
}

int KGLWindowSprite::ReleaseAllLocks()
{
    // The same operation as UnlockAll. StopWorker uses its result as the number of holds to take
    // again.
    return KGLGenericWindow::UnlockAll();
}

int KGLWindowSprite::UnlockAll()
{
    return KGLGenericWindow::UnlockAll();
}

int KGLWindowSprite::Relock(int nCount)
{
    return KGLGenericWindow::Relock(nCount);
}

int KGLWindowSprite::GetLockCount()
{
    return KGLGenericWindow::TestLocked();
}

int KGLWindowSprite::TestLocked()
{
    return KGLGenericWindow::TestLocked();
}

// The window sprite's own paint and mouse interfaces: the direct sprite ------------------

void KGLWindowSprite::OnPreparePaint(KGLAbstractWindow *)
{
    m_direct.PostUpdateFrame();
}

void KGLWindowSprite::OnPaint(KGLAbstractWindow *, K3DRenderContextInterface *pContext)
{
    // Clearing is off because the main tree is already in the window and would be wiped out.
    KGLSpriteWindowPaintInterface::PaintRoot(&m_direct, pContext, false);
    m_paintWaiters.SignalAll();
}

bool KGLWindowSprite::OnMouseMove(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t)
{
    // Windows can report a mouse move although the cursor has not moved. Only a changed position
    // restarts the idle clock, since otherwise a hidden cursor would reappear by itself.
    if (x != m_ptLastMouse[0] || y != m_ptLastMouse[1])
    {
        m_ptLastMouse[0] = x;
        m_ptLastMouse[1] = y;
        m_timerIdle.SetTime(0);
        if (!IsShowCursor())
            ShowCursor(true);
    }
    // Both roots map ids through the one table, so a contact has the same index in each.
    return m_direct.OnMouseMove(x, y, m_mouseAdapter.MapPointer(nFlags));
}

void KGLWindowSprite::OnMouseLeave(KGLAbstractWindow *, uint64_t nFlags, uint64_t)
{
    // The main adapter, told next, gives the pointer's id back.
    m_direct.OnMouseLeave(m_mouseAdapter.MapPointer(nFlags));
}

bool KGLWindowSprite::OnMouseWheel(KGLAbstractWindow *, int nDelta, int x, int y, uint64_t nFlags, uint64_t)
{
    // Wheel and button events leave the idle clock alone and do not bring back a hidden cursor.
    return m_direct.OnMouseWheel(nDelta, x, y, m_mouseAdapter.MapPointer(nFlags));
}

bool KGLWindowSprite::OnButtonDown(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t)
{
    return m_direct.OnButtonDown(x, y, m_mouseAdapter.MapPointer(nFlags));
}

bool KGLWindowSprite::OnButtonUp(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t)
{
    return m_direct.OnButtonUp(x, y, m_mouseAdapter.MapPointer(nFlags));
}

bool KGLWindowSprite::OnButtonDblClk(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t)
{
    return m_direct.OnButtonDblClk(x, y, m_mouseAdapter.MapPointer(nFlags));
}

} // namespace KovaraGL
