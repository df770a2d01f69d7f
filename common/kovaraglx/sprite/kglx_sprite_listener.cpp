/*
 * Gives sprites default listeners for mouse and key input, whose hooks do nothing and answer false
 * until a derived class overrides them. A general button event enters DispatchButton, which reads
 * the button from the flag word and calls the matching left, right or middle hook on the same
 * object. The state listener sits in front of that path: it first brings its pointer records up to
 * date, then hands presses and releases to the base dispatch. Its records live in one array; ids
 * find them, while the queries take array positions.
 */
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"

#include <new>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteMouseListener, KovaraGL::KGLObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteMouseStateListener, KovaraGL::KGLSpriteMouseListener)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteKeyListener, KovaraGL::KGLObject)

// Mouse listener ---------------------------------------------------------------

KGLSpriteMouseListener::~KGLSpriteMouseListener() {}

NSLObject *KGLSpriteMouseListener::CreateObject()
{
    return new KGLSpriteMouseListener;
}

bool KGLSpriteMouseListener::OnMouseMove(KGLSprite *, double, double, uint64_t)
{
    return false;
}

void KGLSpriteMouseListener::OnMouseLeave(KGLSprite *, uint64_t) {}

bool KGLSpriteMouseListener::OnMouseWheel(KGLSprite *, int32_t, double, double, uint64_t)
{
    return false;
}

namespace {

// Calling through a pointer to a virtual member still picks the override of the listener's real
// class, so naming the base hooks reaches a derived OnLButtonDown.
typedef bool (KGLSpriteMouseListener::*ButtonOperation)(KGLSprite *, double, double, uint64_t);

// The per-button operation of the event's button field; another button
// reaches none and answers false.
bool DispatchButton(KGLSpriteMouseListener *pListener, ButtonOperation pfnLeft, ButtonOperation pfnRight,
                    ButtonOperation pfnMiddle, KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    // With nFlags 0x20003 the button field is (0x20003 >> 16) & 0xFF = 2, so the middle hook runs;
    // it gets the whole flag word and can still read pointer index 3.
    switch (KGLSpriteMouseListener::GetMouseButton(nFlags))
    {
    case KGLSpriteMouseListener::buttonLeft:
        return (pListener->*pfnLeft)(pSprite, x, y, nFlags);
    case KGLSpriteMouseListener::buttonRight:
        return (pListener->*pfnRight)(pSprite, x, y, nFlags);
    case KGLSpriteMouseListener::buttonMiddle:
        return (pListener->*pfnMiddle)(pSprite, x, y, nFlags);
    default:
        return false;
    }
}

} // namespace

// Left, Right and Middle must come in the order of DispatchButton's parameters; they share one
// signature, so a swapped pair would compile and send clicks to the wrong hook.
#define KGLX_DISPATCHED_MOUSE_OPERATION(Name, Left, Right, Middle)                                                     \
    bool KGLSpriteMouseListener::Name(KGLSprite *pSprite, double x, double y, uint64_t nFlags)                         \
    {                                                                                                                  \
        return DispatchButton(this, &KGLSpriteMouseListener::Left, &KGLSpriteMouseListener::Right,                     \
                              &KGLSpriteMouseListener::Middle, pSprite, x, y, nFlags);                                 \
    }

KGLX_DISPATCHED_MOUSE_OPERATION(OnButtonDown, OnLButtonDown, OnRButtonDown, OnMButtonDown)
KGLX_DISPATCHED_MOUSE_OPERATION(OnButtonUp, OnLButtonUp, OnRButtonUp, OnMButtonUp)
KGLX_DISPATCHED_MOUSE_OPERATION(OnButtonDblClk, OnLButtonDblClk, OnRButtonDblClk, OnMButtonDblClk)
KGLX_DISPATCHED_MOUSE_OPERATION(AfterButtonDown, AfterLButtonDown, AfterRButtonDown, AfterMButtonDown)
KGLX_DISPATCHED_MOUSE_OPERATION(AfterButtonUp, AfterLButtonUp, AfterRButtonUp, AfterMButtonUp)
KGLX_DISPATCHED_MOUSE_OPERATION(AfterButtonDblClk, AfterLButtonDblClk, AfterRButtonDblClk, AfterMButtonDblClk)

#undef KGLX_DISPATCHED_MOUSE_OPERATION

#define KGLX_UNCONSUMED_MOUSE_OPERATION(Name)                                                                          \
    bool KGLSpriteMouseListener::Name(KGLSprite *, double, double, uint64_t)                                           \
    {                                                                                                                  \
        return false;                                                                                                  \
    }

KGLX_UNCONSUMED_MOUSE_OPERATION(OnLButtonDown)
KGLX_UNCONSUMED_MOUSE_OPERATION(OnLButtonUp)
KGLX_UNCONSUMED_MOUSE_OPERATION(OnLButtonDblClk)
KGLX_UNCONSUMED_MOUSE_OPERATION(OnRButtonDown)
KGLX_UNCONSUMED_MOUSE_OPERATION(OnRButtonUp)
KGLX_UNCONSUMED_MOUSE_OPERATION(OnRButtonDblClk)
KGLX_UNCONSUMED_MOUSE_OPERATION(OnMButtonDown)
KGLX_UNCONSUMED_MOUSE_OPERATION(OnMButtonUp)
KGLX_UNCONSUMED_MOUSE_OPERATION(OnMButtonDblClk)
KGLX_UNCONSUMED_MOUSE_OPERATION(AfterLButtonDown)
KGLX_UNCONSUMED_MOUSE_OPERATION(AfterLButtonUp)
KGLX_UNCONSUMED_MOUSE_OPERATION(AfterLButtonDblClk)
KGLX_UNCONSUMED_MOUSE_OPERATION(AfterRButtonDown)
KGLX_UNCONSUMED_MOUSE_OPERATION(AfterRButtonUp)
KGLX_UNCONSUMED_MOUSE_OPERATION(AfterRButtonDblClk)
KGLX_UNCONSUMED_MOUSE_OPERATION(AfterMButtonDown)
KGLX_UNCONSUMED_MOUSE_OPERATION(AfterMButtonUp)
KGLX_UNCONSUMED_MOUSE_OPERATION(AfterMButtonDblClk)

#undef KGLX_UNCONSUMED_MOUSE_OPERATION

// Mouse-state listener ---------------------------------------------------------

KGLSpriteMouseStateListener::~KGLSpriteMouseStateListener() {}

NSLObject *KGLSpriteMouseStateListener::CreateObject()
{
    return new KGLSpriteMouseStateListener;
}

// Gives the position of the first record with this id, or -1 when the pointer has none. The
// position differs from the id: with records for ids 0 and 7, id 7 is at position 1. A removal
// shifts the later positions.
int KGLSpriteMouseStateListener::FindPointerIndex(uint32_t id) const
{
    for (uint32_t i = 0; i < m_arrayPointers.GetLength(); ++i)
    {
        const Pointer *pPointer = m_arrayPointers.GetAt(i);
        if (pPointer != nullptr && pPointer->id == id)
            return (int)i;
    }
    return -1;
}

// Finds or creates the record, then stores the position in either case. A new record starts with
// no button held; an existing one keeps its held flags, so a move during a press does not lose the
// button.
KGLSpriteMouseStateListener::Pointer *KGLSpriteMouseStateListener::UpdatePointer(double x, double y, uint32_t id)
{
    Pointer *pPointer = nullptr;
    const int index = FindPointerIndex(id);
    if (index >= 0)
        pPointer = m_arrayPointers.GetAt((uint32_t)index);
    else
    {
        // The non-throwing form turns an allocation failure into a null result, which
        // UpdatePointerState tolerates, instead of an exception out of an event hook.
        pPointer = new (std::nothrow) Pointer{0.0, 0.0, id, 0, 0, 0};
        if (pPointer == nullptr)
            return nullptr;
        // A negative result means the list did not take the record, so it still belongs to this
        // function and would leak if not deleted.
        if (m_arrayPointers.Add(pPointer) < 0)
        {
            delete pPointer;
            return nullptr;
        }
    }
    pPointer->x = x;
    pPointer->y = y;
    return pPointer;
}

// Takes a position in the list, not a pointer id; FindPointerIndex turns an id into a position.
// Either output may be null when the caller wants one coordinate, and both stay untouched when the
// answer is false.
bool KGLSpriteMouseStateListener::GetPointerPosition(uint32_t index, double *px, double *py) const
{
    const Pointer *pPointer = m_arrayPointers.GetAt(index);
    if (pPointer == nullptr)
        return false;
    if (px != nullptr)
        *px = pPointer->x;
    if (py != nullptr)
        *py = pPointer->y;
    return true;
}

bool KGLSpriteMouseStateListener::IsLButtonDownAt(uint32_t index) const
{
    const Pointer *pPointer = m_arrayPointers.GetAt(index);
    return pPointer != nullptr && pPointer->bLeftDown != 0;
}

bool KGLSpriteMouseStateListener::IsRButtonDownAt(uint32_t index) const
{
    const Pointer *pPointer = m_arrayPointers.GetAt(index);
    return pPointer != nullptr && pPointer->bRightDown != 0;
}

uint32_t KGLSpriteMouseStateListener::CountLButtonDown() const
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_arrayPointers.GetLength(); ++i)
    {
        if (IsLButtonDownAt(i))
            ++n;
    }
    return n;
}

// Clearing the array is left to the caller, since new points go after what it holds: an array that
// comes in with 2 points, with one left button held, comes back with 3.
uint32_t KGLSpriteMouseStateListener::EnumerateLDownPoints(KSystem::KArray<Point> &arrayPoints) const
{
    for (uint32_t i = 0; i < m_arrayPointers.GetLength(); ++i)
    {
        const Pointer *pPointer = m_arrayPointers.GetAt(i);
        if (pPointer != nullptr && pPointer->bLeftDown != 0)
            arrayPoints.Add(Point{pPointer->x, pPointer->y});
    }
    return arrayPoints.GetLength();
}

void KGLSpriteMouseStateListener::UpdatePointerState(int nUpdate, double x, double y, uint64_t nFlags)
{
    const uint32_t id = GetMouseIndex(nFlags);
    // A leave has to return before UpdatePointer, which would create or move a record to the 0.0,
    // 0.0 that OnMouseLeave passes.
    if (nUpdate == updateLeave)
    {
        const int index = FindPointerIndex(id);
        if (index >= 0)
            m_arrayPointers.RemoveAt((uint32_t)index, 1);
        return;
    }
    // The record is null when memory ran out; SetButtonHeld accepts that, so the event is still
    // dispatched. A release from an unknown pointer adds a record with its button clear.
    Pointer *pPointer = UpdatePointer(x, y, id);
    if (nUpdate == updateButtonDown || nUpdate == updateButtonUp)
        SetButtonHeld(pPointer, GetMouseButton(nFlags), nUpdate == updateButtonDown ? 1 : 0);
}

bool KGLSpriteMouseStateListener::OnMouseMove(KGLSprite *, double x, double y, uint64_t nFlags)
{
    UpdatePointerState(updateMove, x, y, nFlags);
    return false;
}

void KGLSpriteMouseStateListener::OnMouseLeave(KGLSprite *, uint64_t nFlags)
{
    UpdatePointerState(updateLeave, 0.0, 0.0, nFlags);
}

// The record changes before the dispatch, so an OnLButtonDown override that asks CountLButtonDown
// already counts this press. The qualified base call runs the dispatch itself; an unqualified one
// would come back here without end.
bool KGLSpriteMouseStateListener::OnButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    UpdatePointerState(updateButtonDown, x, y, nFlags);
    return KGLSpriteMouseListener::OnButtonDown(pSprite, x, y, nFlags);
}

// In the same order, an OnLButtonUp override sees the button already released, while the pointer's
// record remains until it leaves.
bool KGLSpriteMouseStateListener::OnButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    UpdatePointerState(updateButtonUp, x, y, nFlags);
    return KGLSpriteMouseListener::OnButtonUp(pSprite, x, y, nFlags);
}

void KGLSpriteMouseStateListener::SetButtonHeld(Pointer *pPointer, uint32_t nButton, uint8_t bHeld)
{
    if (pPointer == nullptr)
        return;
    if (nButton == buttonLeft)
        pPointer->bLeftDown = bHeld;
    else if (nButton == buttonRight)
        pPointer->bRightDown = bHeld;
    else if (nButton == buttonMiddle)
        pPointer->bMiddleDown = bHeld;
}

// Key listener -----------------------------------------------------------------

KGLSpriteKeyListener::~KGLSpriteKeyListener() {}

NSLObject *KGLSpriteKeyListener::CreateObject()
{
    return new KGLSpriteKeyListener;
}

// As with the mouse hooks, a derived listener has to override a key hook to consume its event.
bool KGLSpriteKeyListener::OnKeyDown(KGLSprite *, uint64_t, uint64_t)
{
    return false;
}

bool KGLSpriteKeyListener::OnKeyUp(KGLSprite *, uint64_t, uint64_t)
{
    return false;
}

bool KGLSpriteKeyListener::OnChar(KGLSprite *, uint32_t)
{
    return false;
}

bool KGLSpriteKeyListener::OnStartComposition(KGLSprite *, KGLCompositionRequest *)
{
    return false;
}

bool KGLSpriteKeyListener::OnEndComposition(KGLSprite *)
{
    return false;
}

bool KGLSpriteKeyListener::OnCompositionString(KGLSprite *, const KGLCompositionString *)
{
    return false;
}

bool KGLSpriteKeyListener::OnCommand(KGLSprite *, const wchar_t *, int64_t, int64_t, int32_t, int32_t)
{
    return false;
}

} // namespace KovaraGL
