/*
 * Routes mouse, keyboard, timer, focus and capture through a tree of interactive sprites. Each
 * node keeps at most one child for focus, hover and capture, so the links from the root downwards
 * form a chain that ends at the sprite concerned. Mouse messages arrive in the parent's
 * coordinates, are converted once per level and go to the capture child or to the child under the
 * point, while key messages follow the focus links. Changes to focus and capture climb to the root
 * so that every ancestor's link agrees. Children must be forgotten here before the base class
 * detaches or deletes them.
 */
#include "legacy/sprite/nsprite_interface.h"
#include "legacy/sprite/nwindow_sprite_interface.h"
#include "legacy/ui/nbutton_sprite.h"

#include "base/ndescription.h"

#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(NSpriteInterface, NSpriteServer)

namespace {

const uint32_t kKeyFirst = 0x100; // WM_KEYFIRST
const uint32_t kKeyLast = 0x109;  // WM_KEYLAST

bool IsTrue(const NWideString &value)
{
    // The comparison is exact, so "True" or "1" counts as false.
    return value == L"true";
}

} // namespace

// Every interface starts as the head of its own group, so FindNeighbour finds no neighbours until
// the flags of some children are changed. Input, keys and wheel all start enabled.
NSpriteInterface::NSpriteInterface()
    : m_dwBasicFlags(basicGroupStart | basicTimer), m_bInputEnabled(1), m_bKeyInput(1), m_bWheelInput(1),
      m_pFocus(nullptr), m_pHover(nullptr), m_pCapture(nullptr), m_nNextPriority(0), m_pFormManager(nullptr)
{}

NSpriteInterface::~NSpriteInterface()
{
    m_mapNamed.RemoveAll();
}

// Gives null for a null sprite and for a sprite of another kind, which lets the loops over
// children skip plain sprites with one test.
NSpriteInterface *NSpriteInterface::AsInterface(NSprite *pSprite)
{
    return pSprite != nullptr ? static_cast<NSpriteInterface *>(pSprite->DynamicCast(&NSpriteInterface::m_RuntimeClass))
                              : nullptr;
}

void NSpriteInterface::AddChild(int32_t nPriority, NSprite *pSprite)
{
    // The base class adds first, so the parent test below shows whether the child was really
    // taken. The name has to be set before this call, as AddNamedChild does, because a child
    // without a name is never registered.
    NSpriteServer::AddChild(nPriority, pSprite);
    NSpriteInterface *child = AsInterface(pSprite);
    if (child == nullptr || child->GetParent() != this || child->m_wstrName.IsEmpty())
        return;
    // The first child of a name stays registered.
    if (m_mapNamed.GetAt(child->m_wstrName) != nullptr)
        return;
    // If this allocation fails the child stays in the tree, but FindChildByName cannot find it by
    // its own name.
    NamedChild *entry = new (std::nothrow) NamedChild{child};
    if (entry != nullptr)
        m_mapNamed.SetAt(entry, child->m_wstrName);
}

void NSpriteInterface::ForgetChild(NSprite *pSprite)
{
    // The child must still be in the list here, since a sprite that is not a child of this node is
    // ignored.
    NSpriteInterface *child = AsInterface(pSprite);
    if (child == nullptr || IndexOfChild(child) < 0)
        return;
    if (m_pFocus == child)
    {
        // The link is cleared before the handler runs, so code called from the handler no longer
        // sees the departing child as the focus. Hover below follows the same order.
        m_pFocus = nullptr;
        child->OnKillFocus();
    }
    if (m_pHover == child)
    {
        m_pHover = nullptr;
        child->OnMouseLeave(0, 0, 0);
    }
    // This ends the whole capture chain from the root, not just the link to this child.
    if (m_pCapture == child)
        ReleaseCapture(child);
    if (!child->m_wstrName.IsEmpty())
    {
        const NamedChild *entry = m_mapNamed.GetAt(child->m_wstrName);
        if (entry != nullptr)
            m_mapNamed.RemoveAt(child->m_wstrName);
    }
}

void NSpriteInterface::ForgetAll()
{
    if (m_pFocus != nullptr)
    {
        // Keeps the pointer in a local so that the link can be cleared before the handler is
        // called, as in ForgetChild.
        NSpriteInterface *focus = m_pFocus;
        m_pFocus = nullptr;
        focus->OnKillFocus();
    }
    if (m_pHover != nullptr)
    {
        NSpriteInterface *hover = m_pHover;
        m_pHover = nullptr;
        hover->OnMouseLeave(0, 0, 0);
    }
    if (m_pCapture != nullptr)
        ReleaseCapture(m_pCapture);
    m_mapNamed.RemoveAll();
}

int32_t NSpriteInterface::DetachChild(NSprite *pSprite)
{
    // Forgetting comes first because it calls handlers on the child and looks it up in the list;
    // after the base call neither might be possible.
    ForgetChild(pSprite);
    return NSpriteServer::DetachChild(pSprite);
}

void NSpriteInterface::DetachAllChildren()
{
    ForgetAll();
    NSpriteServer::DetachAllChildren();
}

int32_t NSpriteInterface::RemoveChild(NSprite *pSprite)
{
    ForgetChild(pSprite);
    return NSpriteServer::RemoveChild(pSprite);
}

void NSpriteInterface::RemoveAllChildren()
{
    ForgetAll();
    NSpriteServer::RemoveAllChildren();
}

void NSpriteInterface::DeleteImage()
{
    // The form manager is only let go here, not deleted.
    m_pFormManager = nullptr;
    NSpriteServer::DeleteImage();
}

void NSpriteInterface::EnableInput(bool flagEnable)
{
    // Focus is given up only on the change from enabled to disabled, and before the flag drops.
    if (!flagEnable && m_bInputEnabled != 0)
        KillFocus();
    m_bInputEnabled = flagEnable ? 1 : 0;
}

bool NSpriteInterface::IsInputEnabled()
{
    return m_bInputEnabled != 0;
}

NWideString NSpriteInterface::GetText()
{
    return NWideString();
}

void NSpriteInterface::SetText(const wchar_t *) {}

void NSpriteInterface::SetFontFace(const wchar_t *) {}

bool NSpriteInterface::IsHitPoint(int32_t x, int32_t y)
{
    // The flag takes the children out of hit testing as well, since the search below is never
    // reached.
    if ((m_dwBasicFlags & basicHitTransparency) != 0)
        return false;
    const NGL_POINT local = ParentToLocal(x, y);
    if (m_pImage != nullptr)
    {
        // A picture limits its children too: a point outside it misses even if a child extends
        // there.
        if (local.x < 0 || local.y < 0 || local.x > m_pImage->width - 1 || local.y > m_pImage->height - 1)
            return false;
        const uint32_t format = m_pImage->format;
        const uint32_t pixel = nglGetPixel(m_pImage, local.x, local.y);
        if ((format & formatAlphaBit) != 0)
        {
            // As a signed number the pixel is negative when its top bit is set, so a top byte of
            // 0x80 or more is a hit and 0x7F is not.
            if (static_cast<int32_t>(pixel) < 0)
                return true;
        }
        else if ((format & formatClipBit) == 0 || pixel != m_pImage->keyColor)
            return true;
    }
    // Reached when there is no picture or the pixel does not count as solid. A drawable child
    // under the point then makes this node a hit, even if that child has its input disabled.
    return FindChildAt(local.x, local.y, nullptr, false) != nullptr;
}

NSpriteInterface *NSpriteInterface::FindChildAt(int32_t x, int32_t y, NSpriteInterface *pAfter, bool flagEnabledOnly)
{
    int32_t start = 0;
    // Passing an earlier result as pAfter continues the search behind it. A sprite that is not a
    // child here ends the search with null.
    if (pAfter != nullptr)
    {
        const int32_t index = IndexOfChild(pAfter);
        if (index < 0)
            return nullptr;
        start = index + 1;
    }
    // The first match in list order wins. The point is in this node's local coordinates, which are
    // the parent coordinates that the child's IsHitPoint expects.
    for (int32_t index = start; index < static_cast<int32_t>(GetChildCount()); ++index)
    {
        NSpriteInterface *child = AsInterface(GetChild(index));
        if (child != nullptr && child->IsDrawable() && (!flagEnabledOnly || child->IsInputEnabled()) &&
            child->IsHitPoint(x, y))
            return child;
    }
    return nullptr;
}

void NSpriteInterface::OnMouseMove(uint32_t nFlags, int32_t x, int32_t y)
{
    if (m_bInputEnabled == 0)
        return;
    const NGL_POINT p = ParentToLocal(x, y);
    // Disabled children are included, so a disabled child can become the hover child and hides
    // those that come later in the list.
    NSpriteInterface *target = m_pCapture != nullptr ? m_pCapture : FindChildAt(p.x, p.y, nullptr, false);
    // The old child hears that the mouse left before the new one hears of the move. With a
    // capture, the capture child counts as hovered wherever the point is.
    if (m_pHover != target && m_pHover != nullptr)
        m_pHover->OnMouseLeave(nFlags, p.x, p.y);
    if (target != nullptr)
        target->OnMouseMove(nFlags, p.x, p.y);
    m_pHover = target;
}

void NSpriteInterface::OnMouseLeave(uint32_t nFlags, int32_t x, int32_t y)
{
    if (m_bInputEnabled == 0 || m_pHover == nullptr)
        return;
    const NGL_POINT p = ParentToLocal(x, y);
    // The link is cleared before the call, so a nested leave finds nothing to report twice.
    NSpriteInterface *hover = m_pHover;
    m_pHover = nullptr;
    hover->OnMouseLeave(nFlags, p.x, p.y);
}

// The button and cursor messages: to the capture child, else the enabled
// child under the point; a press elsewhere than on the focus child then
// removes the focus.
#define NSPRITE_ROUTE_BUTTON(Handler, flagPress)                                                                       \
    bool NSpriteInterface::Handler(uint32_t nFlags, int32_t x, int32_t y)                                              \
    {                                                                                                                  \
        if (m_bInputEnabled == 0)                                                                                      \
            return false;                                                                                              \
        const NGL_POINT p = ParentToLocal(x, y);                                                                       \
        NSpriteInterface *target = m_pCapture != nullptr ? m_pCapture : FindChildAt(p.x, p.y, nullptr, true);          \
        if (target == nullptr)                                                                                         \
            return false;                                                                                              \
        const bool result = target->Handler(nFlags, p.x, p.y);                                                         \
        if (flagPress && target != m_pFocus && m_pFocus != nullptr)                                                    \
            KillFocus();                                                                                               \
        return result;                                                                                                 \
    }

// Each line expands to a complete handler. The focus test runs after the child's handler, so a
// child that takes the focus during the press keeps it. A press that meets no enabled child
// returns earlier and leaves the focus alone.
NSPRITE_ROUTE_BUTTON(OnLButtonDown, true)
NSPRITE_ROUTE_BUTTON(OnLButtonUp, false)
NSPRITE_ROUTE_BUTTON(OnLButtonDblClk, false)
NSPRITE_ROUTE_BUTTON(OnRButtonDown, true)
NSPRITE_ROUTE_BUTTON(OnRButtonUp, false)
NSPRITE_ROUTE_BUTTON(OnRButtonDblClk, false)

#undef NSPRITE_ROUTE_BUTTON

bool NSpriteInterface::OnSetCursor(int32_t x, int32_t y)
{
    if (m_bInputEnabled == 0)
        return false;
    const NGL_POINT p = ParentToLocal(x, y);
    NSpriteInterface *target = m_pCapture != nullptr ? m_pCapture : FindChildAt(p.x, p.y, nullptr, true);
    return target != nullptr && target->OnSetCursor(p.x, p.y);
}

bool NSpriteInterface::OnMouseWheel(uint32_t nKeys, int32_t nDelta, int32_t x, int32_t y)
{
    if (m_bInputEnabled == 0 || m_bWheelInput == 0)
        return false;
    const NGL_POINT p = ParentToLocal(x, y);
    // Unlike the button messages, the search accepts disabled children and tests them afterwards.
    // A disabled child under the pointer therefore blocks the wheel instead of letting it reach a
    // sibling further on in the list.
    NSpriteInterface *target = m_pCapture != nullptr ? m_pCapture : FindChildAt(p.x, p.y, nullptr, false);
    if (target == nullptr || !target->IsInputEnabled() || target->m_bWheelInput == 0)
        return false;
    return target->OnMouseWheel(nKeys, nDelta, p.x, p.y);
}

bool NSpriteInterface::OnTimerEvent(uint32_t nTimerId)
{
    // Only timer 1 is spread. A node without basicTimer keeps it from its whole subtree, and
    // neither visibility nor enabled input matters. The result is false in every case, so it does
    // not tell whether a child was reached.
    if (nTimerId == 1 && (m_dwBasicFlags & basicTimer) != 0)
    {
        for (int32_t index = 0; index < static_cast<int32_t>(GetChildCount()); ++index)
        {
            NSpriteInterface *child = AsInterface(GetChild(index));
            if (child != nullptr && (child->m_dwBasicFlags & basicTimer) != 0)
                child->OnTimerEvent(1);
        }
    }
    return false;
}

bool NSpriteInterface::OnKeyMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam)
{
    // The mouse position plays no part here: without an enabled focus child the message is not
    // handled.
    if (m_pFocus == nullptr || !m_pFocus->IsInputEnabled())
        return false;
    // The key switches hold back only this range. With m_bKeyInput at 0, message 0x102 stops here
    // while 0x10F still goes to the focus child.
    const bool keyMessage = nMessage >= kKeyFirst && nMessage <= kKeyLast;
    if (keyMessage && (m_bKeyInput == 0 || m_pFocus->m_bKeyInput == 0))
        return false;
    return m_pFocus->OnKeyMessage(hWnd, nMessage, wParam, lParam);
}

void NSpriteInterface::NotifyParent(NSpriteInterface *pSender, uint32_t nParam1, uint32_t nParam2, int32_t nPriority,
                                    bool flagReplace)
{
    // The default only passes the notice up with the original sender, so an ancestor has to
    // override this method to act on it. At the root it is dropped.
    if (NSpriteInterface *parent = ParentInterface())
        parent->NotifyParent(pSender, nParam1, nParam2, nPriority, flagReplace);
}

NSLResult NSpriteInterface::LoadStyle(NDescription *pDescription)
{
    // A style is optional, so a missing description counts as success and changes nothing.
    if (pDescription == nullptr)
        return NSL_RESULT_SUCCESS;
    for (int32_t index = 0; index < pDescription->GetContentCount(); ++index)
    {
        const NDescription *element = pDescription->GetContentAt(index);
        if (element == nullptr)
            continue;
        if (element->GetTag() == L"basic_flag")
        {
            const struct
            {
                const wchar_t *name;
                uint32_t flag;
            } flags[] = {{L"hit_transparency", basicHitTransparency},
                         {L"modal_first", basicModalFirst},
                         {L"modal_end", basicModalEnd}};
            // A missing attribute reads as "false", so one element sets all three flags anew: with
            // only modal_first="true", the other two are cleared. Flags outside this table keep
            // their values.
            for (const auto &f : flags)
            {
                if (IsTrue(element->GetAttribute(f.name, L"false")))
                    m_dwBasicFlags |= f.flag;
                else
                    m_dwBasicFlags &= ~f.flag;
            }
        }
        else if (element->GetTag() == L"input")
        {
            // Here a missing attribute keeps the current setting, unlike the flags above, which is
            // why its presence is tested first.
            if (element->FindAttribute(L"key") >= 0)
                m_bKeyInput = IsTrue(element->GetAttribute(L"key")) ? 1 : 0;
            if (element->FindAttribute(L"wheel") >= 0)
                m_bWheelInput = IsTrue(element->GetAttribute(L"wheel")) ? 1 : 0;
        }
    }
    return NSL_RESULT_SUCCESS;
}

void NSpriteInterface::SetCapture(NSpriteInterface *pTarget)
{
    // A node that captures for itself ends the chain, so it stores no child. When a leaf calls
    // SetCapture on itself, its own link becomes null, its parent stores the leaf, and the
    // grandparent stores the parent.
    NSpriteInterface *capture = pTarget == this ? nullptr : pTarget;
    // The chain below is ended unless it runs through the same child again
    // (as when a child passes its own capture up).
    if (m_pCapture != nullptr && m_pCapture != capture)
        m_pCapture->ReleaseCaptureChain();
    m_pCapture = capture;
    if (NSpriteInterface *parent = ParentInterface())
        parent->SetCapture(this);
}

void NSpriteInterface::ReleaseCapture(NSpriteInterface *pTarget)
{
    // Null releases whatever is captured, while a given target has to be the current capture child
    // of this node.
    if (pTarget != nullptr && pTarget != m_pCapture)
        return;
    // The release starts at the root because every ancestor holds a link; starting lower would
    // leave those above still sending the mouse down.
    NSpriteInterface *top = this;
    while (NSpriteInterface *parent = top->ParentInterface())
        top = parent;
    top->ReleaseCaptureChain();
}

NSpriteInterface *NSpriteInterface::ReleaseCaptureChain()
{
    if (m_pCapture == nullptr)
        return this;
    // Each link is cleared before the step down. The return value is the node at the end of the
    // chain, or this node if it had no capture child.
    NSpriteInterface *capture = m_pCapture;
    m_pCapture = nullptr;
    return capture->ReleaseCaptureChain();
}

void NSpriteInterface::OnSetFocus()
{
    // The notice travels down the focus links, so the sprite at the end of the chain hears of it
    // when an ancestor gains the focus.
    if (m_pFocus != nullptr)
        m_pFocus->OnSetFocus();
}

void NSpriteInterface::OnKillFocus()
{
    if (m_pFocus != nullptr)
        m_pFocus->OnKillFocus();
}

int32_t NSpriteInterface::RequestCursor(const wchar_t *pszName)
{
    // The request climbs until an ancestor overrides this method; 1 is the answer when none does.
    // RequestSound works the same way.
    NSpriteInterface *parent = ParentInterface();
    return parent != nullptr ? parent->RequestCursor(pszName) : 1;
}

int32_t NSpriteInterface::RequestSound(const wchar_t *pszName, uint32_t nFlags)
{
    NSpriteInterface *parent = ParentInterface();
    return parent != nullptr ? parent->RequestSound(pszName, nFlags) : 1;
}

int32_t NSpriteInterface::GetVScrollPos()
{
    // The scroll defaults describe a sprite that does not scroll: positions and ranges read 0 and
    // the setters ignore their value.
    return 0;
}
void NSpriteInterface::SetVScrollPos(int32_t) {}
int32_t NSpriteInterface::GetVScrollRange()
{
    return 0;
}
void NSpriteInterface::SetVScrollRange(int32_t) {}
int32_t NSpriteInterface::GetHScrollPos()
{
    return 0;
}
void NSpriteInterface::SetHScrollPos(int32_t) {}
int32_t NSpriteInterface::GetHScrollRange()
{
    return 0;
}
void NSpriteInterface::SetHScrollRange(int32_t) {}

NWindowSpriteInterface *NSpriteInterface::FindWindowInterface()
{
    // The search includes this node itself, so a window interface finds itself.
    for (NSpriteInterface *node = this; node != nullptr; node = node->ParentInterface())
        if (void *window = node->DynamicCast(&NWindowSpriteInterface::m_RuntimeClass))
            return static_cast<NWindowSpriteInterface *>(window);
    return nullptr;
}

int32_t NSpriteInterface::LocalToClient(NGL_POINT &point)
{
    // Up through each interface's transform until a window sprite
    // interface maps the picture into its client area.
    NSpriteInterface *node = this;
    for (;;)
    {
        // Tested before the transform, because PictureToClient expects the point in the window's
        // own picture coordinates, not in those of its parent.
        if (void *window = node->DynamicCast(&NWindowSpriteInterface::m_RuntimeClass))
        {
            point = static_cast<NWindowSpriteInterface *>(window)->PictureToClient(point);
            return 0;
        }
        NSpriteInterface *parent = node->ParentInterface();
        // On this result the point may already have been moved through several levels, so callers
        // must not go on using it.
        if (parent == nullptr)
            return 1;
        point = node->TransformPoint(point.x, point.y);
        node = parent;
    }
}

void NSpriteInterface::SetBasicFlags(uint32_t dwFlags)
{
    m_dwBasicFlags = dwFlags;
}

void NSpriteInterface::AddNamedChild(const wchar_t *pszName, NSpriteInterface *pChild)
{
    if (pChild == nullptr)
        return;
    // The name comes first because AddChild registers the child under the name it has at that
    // moment.
    pChild->SetName(pszName);
    AddChild(m_nNextPriority, pChild);
    // Children get the priorities 0, 16, 32 and so on, which leaves 15 free values between
    // neighbours.
    m_nNextPriority += 16;
    // Marks this node as a tab stop too, so that MoveFocus in its own parent will consider it. The
    // flag rises one level at the time of adding, so inner groups should be filled before they are
    // added to an outer one.
    if ((pChild->m_dwBasicFlags & basicTabStop) != 0)
        m_dwBasicFlags |= basicTabStop;
}

NSpriteInterface *NSpriteInterface::FindChildByName(const wchar_t *pszName)
{
    // A name registered at this level wins over the same name deeper down. After that the children
    // are searched depth first in list order.
    if (const NamedChild *entry = m_mapNamed.GetAt(pszName))
        return entry->pChild;
    for (int32_t index = 0; index < static_cast<int32_t>(GetChildCount()); ++index)
    {
        NSpriteInterface *child = AsInterface(GetChild(index));
        if (child == nullptr)
            continue;
        if (NSpriteInterface *found = child->FindChildByName(pszName))
            return found;
    }
    return nullptr;
}

int32_t NSpriteInterface::GetChildText(const wchar_t *pszName, NWideString &out)
{
    NSpriteInterface *child = FindChildByName(pszName);
    // The child accessors return 1 for an unknown name and 0 on success; on 1 the output argument
    // keeps its old value.
    if (child == nullptr)
        return 1;
    out = child->GetText();
    return 0;
}

int32_t NSpriteInterface::SetChildText(const wchar_t *pszName, const wchar_t *pszText)
{
    NSpriteInterface *child = FindChildByName(pszName);
    if (child == nullptr)
        return 1;
    child->SetText(pszText);
    return 0;
}

int32_t NSpriteInterface::SetChildFontFace(const wchar_t *pszName, const wchar_t *pszFace)
{
    NSpriteInterface *child = FindChildByName(pszName);
    if (child == nullptr)
        return 1;
    child->SetFontFace(pszFace);
    return 0;
}

int32_t NSpriteInterface::GetChildCheck(const wchar_t *pszName, bool &bCheck)
{
    NButtonSprite *button = NButtonSprite::AsButton(FindChildByName(pszName));
    // Also taken when the name exists but AsButton yields no button.
    if (button == nullptr)
        return 1;
    bCheck = button->IsChecked();
    return 0;
}

int32_t NSpriteInterface::SetChildCheck(const wchar_t *pszName, bool bCheck)
{
    NButtonSprite *button = NButtonSprite::AsButton(FindChildByName(pszName));
    if (button == nullptr)
        return 1;
    button->SetCheck(bCheck);
    return 0;
}

void NSpriteInterface::SetFocusChain(NSpriteInterface *pTarget)
{
    // A node that takes the focus itself ends the chain and therefore stores no child.
    NSpriteInterface *focus = pTarget == this ? nullptr : pTarget;
    if (focus != m_pFocus)
    {
        NSpriteInterface *old = m_pFocus;
        // The new link is in place before either handler runs, and the old child loses the focus
        // before the new one gains it.
        m_pFocus = focus;
        if (old != nullptr)
            old->OnKillFocus();
        if (focus != nullptr)
            focus->OnSetFocus();
    }
    // The parent must point here if the focus lies on this node or below it, and gets null
    // otherwise. When a panel calls this with an edit field, the panel stores the field and the
    // root stores the panel; with null both links are cleared.
    if (NSpriteInterface *parent = ParentInterface())
        parent->SetFocusChain(m_pFocus != nullptr || pTarget == this ? this : nullptr);
}

bool NSpriteInterface::MoveFocus(bool flagForward)
{
    const int32_t count = static_cast<int32_t>(GetChildCount());
    if (m_pFocus != nullptr && m_pFocus->IsInputEnabled() && m_pFocus->IsDrawable())
    {
        // The focus child moves within its own children first. If it runs out, the search
        // continues here, unless it carries all the bits of basicModal, which keeps the focus
        // inside it.
        if (m_pFocus->MoveFocus(flagForward) || (m_pFocus->m_dwBasicFlags & basicModal) == basicModal)
            return true;
    }
    // Without a focus child the search starts just outside the list, at -1 or at count, so the
    // first step lands on the first or the last child.
    int32_t position = m_pFocus != nullptr ? IndexOfChild(m_pFocus) : (flagForward ? -1 : count);
    bool wrapped = false;
    NSpriteInterface *candidate = nullptr;
    // Visits each child at most once, with the current focus child last. With four children and
    // the focus on index 2, a forward move tries 3, 0, 1 and 2, and wrapped is set on reaching 0.
    for (int32_t step = 0; step < count && candidate == nullptr; ++step)
    {
        if (flagForward)
        {
            if (++position >= count)
            {
                position = 0;
                wrapped = true;
            }
        }
        else if (--position < 0)
        {
            position = count - 1;
            wrapped = true;
        }
        NSpriteInterface *child = AsInterface(GetChild(position));
        if (child != nullptr && child->IsInputEnabled() && child->IsDrawable() &&
            (child->m_dwBasicFlags & basicTabStop) != 0)
            candidate = child;
    }
    if (candidate == nullptr)
        return false;
    SetFocusChain(candidate);
    // A container that has just received the focus passes it on to its own first or last tab stop,
    // depending on the direction.
    if (candidate->m_pFocus == nullptr)
        candidate->MoveFocus(flagForward);
    // After a wrap the focus has moved, yet the result is false. That tells a calling parent that
    // this level is used up, so it goes on to its own next child.
    return !wrapped;
}

NSpriteInterface *NSpriteInterface::FindNeighbour(NSpriteInterface *pChild, bool flagForward)
{
    const int32_t index = IndexOfChild(pChild);
    if (index < 0)
        return nullptr;
    if (!flagForward)
    {
        // The flag marks the first member of a group, so going back stops at the start of the
        // child's own group. Going forward stops when the next interface begins another group.
        // With A and C as starts in the list A, B, C, D, going back from B gives A, while going
        // forward from B and back from C both give null.
        if ((pChild->m_dwBasicFlags & basicGroupStart) != 0)
            return nullptr;
        for (int32_t position = index - 1; position >= 0; --position)
            if (NSpriteInterface *found = AsInterface(GetChild(position)))
                return found;
        return nullptr;
    }
    for (int32_t position = index + 1; position < static_cast<int32_t>(GetChildCount()); ++position)
        if (NSpriteInterface *found = AsInterface(GetChild(position)))
            return (found->m_dwBasicFlags & basicGroupStart) != 0 ? nullptr : found;
    return nullptr;
}
