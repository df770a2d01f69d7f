/*
 * Runs a clickable sprite whose look depends on one of a fixed set of statuses. Mouse, key and
 * focus handlers change a few flags (checked, pushing, focus shown) and request a status;
 * ComputeStatus corrects the request from those flags, and ChooseDisplayStatus then picks the
 * nearest status the style has a look for. A push plays its sound, updates the check state, asks
 * the listener, and sends a command to the parent unless the listener took it. The style record
 * holds plain pointers, so parallel reference and string members back them and must be kept in
 * step. Two listeners at the end mirror the button's status onto another sprite or scroll it.
 */
#include "common/kovaraglx/sprite/kglx_sprite_button.h"

#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteButtonListener, KSystem::KObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteButton, KovaraGL::KGLSprite)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteButtonStatusReflectionListener, KovaraGL::KGLSpriteButtonListener)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteScrollButtonListener, KovaraGL::KGLSpriteButtonListener)

namespace {

enum : uint64_t
{
    keySpace = 0x20,
    keyReturn = 0x0D,
};

// Marks a press that does not repeat (a key press).
constexpr uint32_t kNoRepeat = 0xFFFFFFFFu;

// Guards indexing into the per-status arrays, since a status or display status may hold a value
// outside them.
bool IsStatus(int32_t s)
{
    return s >= 0 && s < KGLSpriteButton::statusCount;
}

// The pointer number is the low 16 bits of the event flags: flags of 0x00120003 give pointer 3.
// Handlers compare it to tell one pointer's events from another's.
uint32_t PointerID(uint64_t nFlags)
{
    return (uint32_t)(nFlags & 0xFFFF);
}

// Grows rect to cover other, with right and bottom inclusive. An inverted rectangle counts as
// empty and is skipped. While bAny is false, rect holds nothing meaningful and is overwritten
// instead of merged. For example, (0,0,9,9) united with (5,5,19,7) gives (0,0,19,9).
void UniteRect(KGLSpriteRect &rect, bool &bAny, const KGLSpriteRect &other)
{
    if (other.right < other.left || other.bottom < other.top)
        return;
    if (!bAny)
    {
        rect = other;
        bAny = true;
        return;
    }
    rect.left = std::min(rect.left, other.left);
    rect.top = std::min(rect.top, other.top);
    rect.right = std::max(rect.right, other.right);
    rect.bottom = std::max(rect.bottom, other.bottom);
}

// A whole-image reference record.
KGLImageRectRef WholeImage(KGLImageObject *pImage)
{
    KGLImageRectRef ref;
    ref.pImage = pImage;
    // A null image leaves the record without a picture, so callers can pass absent images straight
    // through.
    if (pImage != nullptr)
    {
        const KGLSize size = pImage->GetImageSize();
        ref.rect = KGLImageRect(0, 0, size.w, size.h);
    }
    return ref;
}

// Half-open test: with w = 10, x = 9.5 is inside and x = 10 is not. A zero or negative size
// contains no point.
bool InsideBox(double x, double y, int32_t w, int32_t h)
{
    return x >= 0 && y >= 0 && x < w && y < h;
}

// The sprite found from the button's formed parent by the element's
// `target`; null when the parent is not a formed sprite (or, when asked,
// has no skin) or the ID finds nothing.
KGLSprite *FindTargetFromFormedParent(KGLSpriteButton *pButton, KSystem::KXMLDocument *pElement, bool bNeedSkin,
                                      KGLSpriteFormed **ppParent)
{
    if (pButton == nullptr || pElement == nullptr)
        return nullptr;
    KGLSpriteFormed *pParent = KSystem::TypedCast<KGLSpriteFormed>(pButton->GetParent());
    if (pParent == nullptr || (bNeedSkin && pParent->GetSkinManager() == nullptr))
        return nullptr;
    KSystem::KString *pTarget = pElement->GetAttribute(L"target");
    if (pTarget == nullptr)
        return nullptr;
    // Handed out before the lookup, so the caller may receive a parent even when the result is
    // null. A non-null result guarantees that the parent was set.
    if (ppParent != nullptr)
        *ppParent = pParent;
    return pParent->FindSpriteByID(pTarget->GetTerminatedText());
}

} // namespace

// Listener ---------------------------------------------------------------------------

KGLSpriteButtonListener::~KGLSpriteButtonListener() {}

// Returning false lets PushButton go on to send the command to the parent; true would suppress it.
bool KGLSpriteButtonListener::OnButtonPushed(KGLSpriteButton *, bool)
{
    return false;
}

// SetButtonStatus ignores this result, so it does not hold back the status notification.
bool KGLSpriteButtonListener::OnChangedButtonStatus(KGLSpriteButton *)
{
    return false;
}

void KGLSpriteButtonListener::OnBeginDrag(KGLSpriteButton *, double, double) {}

// Style --------------------------------------------------------------------------------

const wchar_t *const KGLSpriteButton::s_statusNames[statusCount] = {
    L"normal", L"focus", L"pushed", L"pushed_focus", L"active", L"active_pushed", L"disabled", L"push_disabled"};

// An empty maskStatus means no status has its own look. A background colour of 0 means that
// nothing is filled.
KGLSpriteButton::ButtonStyle::ButtonStyle() : typeButton(typeNormal), flagHitRect(0), maskStatus(0)
{
    for (uint32_t &color : rgbaBackColor)
        color = 0;
}

// Construction ----------------------------------------------------------------------------

KGLSpriteButton::KGLSpriteButton()
    : m_status(statusNormal), m_displayStatus(statusInvalid), m_size(0, 0), m_bCheck(false), m_bPushing(false),
      m_bFocusShown(false), m_nPointerID(0), m_pTextImages{}, m_flagRepeat(false), m_msecBefore(500),
      m_msecInterval(100), m_nRepeatCount(0), m_msecRepeat(kNoRepeat), m_flagRightClick(false), m_flagNotify(false),
      m_nRightClickParam(0), m_nNotifyParam(0), m_flagDraggable(false), m_bDragging(false), m_nThreshold(8)
{
    // The font faces are plain pointers into m_strFaces. They are bound from the start, so text
    // can be rendered before a style is set.
    for (int i = 0; i < statusCount; ++i)
        m_style.textStyle[i].font.face = m_strFaces[i].GetTerminatedText();
    ModifyFlags(flagFocusable, 0);
}

// Copies the look and the settings but not the interaction in progress: pushing, dragging, repeat
// timing and the pointer number start afresh. The listener is not carried over, so a copy has none
// until one is attached.
KGLSpriteButton::KGLSpriteButton(const KGLSpriteButton &button)
    : KGLSprite(button), m_refMask(button.m_refMask), m_refFocusSound(button.m_refFocusSound),
      m_refPushedSound(button.m_refPushedSound), m_status(button.m_status), m_displayStatus(button.m_displayStatus),
      m_style(button.m_style), m_size(button.m_size), m_strText(button.m_strText), m_bCheck(button.m_bCheck),
      m_bPushing(false), m_bFocusShown(false), m_nPointerID(0), m_pTextImages{}, m_flagRepeat(button.m_flagRepeat),
      m_msecBefore(button.m_msecBefore), m_msecInterval(button.m_msecInterval), m_nRepeatCount(0),
      m_msecRepeat(kNoRepeat), m_flagRightClick(button.m_flagRightClick), m_flagNotify(button.m_flagNotify),
      m_nRightClickParam(button.m_nRightClickParam), m_nNotifyParam(button.m_nNotifyParam),
      m_flagDraggable(button.m_flagDraggable), m_bDragging(false), m_nThreshold(button.m_nThreshold)
{
    // The images come from the source's references: a style record may
    // still name an image the source no longer holds.
    for (int i = 0; i < statusCount; ++i)
    {
        // The copied style record still points at the source's strings, so image and face pointers
        // are rebound here to members of this object. Otherwise the faces would dangle once the
        // source is destroyed or its font changes.
        m_refImages[i] = button.m_refImages[i];
        m_style.imgButton[i].pImage = m_refImages[i].Get();
        m_strFaces[i] = button.m_strFaces[i];
        m_style.textStyle[i].font.face = m_strFaces[i].GetTerminatedText();
    }
    m_style.imgMask.pImage = m_refMask.Get();
    // The copy of the key focus is not the copy's own.
    ModifyFlags(0, flagKeyFocus);
    // The same status comes out, shown from the copy's own references.
    m_displayStatus = statusInvalid;
    // Renders the copy's own caption images, because m_pTextImages holds owned raw pointers that
    // cannot be shared with the source.
    UpdateButtonImages();
}

// The caption images are raw pointers owned by the button, so they need an explicit delete; the
// remaining images are held through reference members.
KGLSpriteButton::~KGLSpriteButton()
{
    DetachSyncTimeout(100);
    DeleteTextImages();
}

NSLObject *KGLSpriteButton::CreateObject()
{
    return new KGLSpriteButton;
}

KGLObject *KGLSpriteButton::Duplicate()
{
    return new KGLSpriteButton(*this);
}

const wchar_t *KGLSpriteButton::GetScriptClassName()
{
    return L"ButtonSprite";
}

// Style, size, caption, sounds and settings -----------------------------------------------

void KGLSpriteButton::TakeStyleReferences(const KSystem::KString *pFaces)
{
    // Statuses in the mask take a reference to their image and a private copy of the face name;
    // the others drop both. The face pointer is then rebound to the private copy, so the caller's
    // string need not outlive the call. With no pFaces, the name comes from the style record just
    // assigned, which must still be readable at this point.
    for (int i = 0; i < statusCount; ++i)
    {
        if ((m_style.maskStatus & (1u << i)) != 0)
        {
            m_refImages[i] = m_style.imgButton[i].pImage;
            m_strFaces[i] = pFaces != nullptr ? pFaces[i] : KSystem::KString(m_style.textStyle[i].font.face);
        }
        else
        {
            m_refImages[i].ReleaseReference();
            m_strFaces[i].FreeString();
        }
        m_style.textStyle[i].font.face = m_strFaces[i].GetTerminatedText();
    }
}

// Replaces the whole look. The record is assigned first because the mask and the per-status
// references are derived from it, and the images are refreshed last from those references.
void KGLSpriteButton::SetButtonStyle(const ButtonStyle &style)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_style = style;
    m_refMask.ReleaseReference();
    if (m_style.imgMask.pImage != nullptr)
    {
        // The mask is held as a separate image object made from the caller's image and region. The
        // holder owns it, and the object is deleted by hand only when no holder could take it.
        KGLImageObject *pMask = m_style.imgMask.pImage->NewReference(m_style.imgMask.pRect, -1, 0);
        if (pMask != nullptr)
        {
            KSystem::KSmartObject *pHolder = new KSystem::KSmartObject(pMask);
            if (pHolder == nullptr)
                delete pMask;
            else
                m_refMask.SetReference(pHolder);
        }
    }
    TakeStyleReferences(nullptr);
    // Forces UpdateDisplayStatus to attach the image again. Without this, a new style that
    // resolves to the same display status would leave the old picture showing.
    m_displayStatus = statusInvalid;
    UpdateButtonImages();
}

// Invalidates on both sides of the change so that the old area and the new one are both repainted.
// A zero width or height turns the background off and makes the rectangular hit test use the mask
// or image size.
void KGLSpriteButton::SetButtonSize(int32_t nWidth, int32_t nHeight)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    InvalidateSprite();
    m_size = KGLSize(nWidth, nHeight);
    InvalidateSprite();
}

KSystem::KString KGLSpriteButton::GetText()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return m_strText;
}

// Null is taken as an empty caption, for which UpdateButtonImages renders no images.
void KGLSpriteButton::SetText(const wchar_t *pwszText)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_strText = pwszText != nullptr ? pwszText : L"";
    UpdateButtonImages();
}

// Applies to every status, including those outside the mask. A null face becomes an empty name,
// and a size of 0 keeps the size each status already has.
void KGLSpriteButton::SetTextFont(const wchar_t *pwszFace, int32_t nSize)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    for (int i = 0; i < statusCount; ++i)
    {
        m_strFaces[i] = pwszFace != nullptr ? pwszFace : L"";
        m_style.textStyle[i].font.face = m_strFaces[i].GetTerminatedText();
        // Only a non-zero size overrides the style, so different sizes per status survive a change
        // of face alone.
        if (nSize != 0)
            m_style.textStyle[i].font.size = nSize;
    }
    UpdateButtonImages();
}

void KGLSpriteButton::AttachSoundEffect(KGLAudioPlayerInterface *pFocus, KGLAudioPlayerInterface *pPushed)
{
    m_refFocusSound = pFocus;
    m_refPushedSound = pPushed;
}

// Holds a plain reference and leaves ownership with the caller, unlike SetOwnedButtonListener. The
// button has one listener slot, so this replaces the one set before.
void KGLSpriteButton::AttachButtonListener(KGLSpriteButtonListener *pListener)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_refListener = pListener;
}

// Takes ownership of the listener: the holder keeps it, and it is deleted here if no holder is
// made, so the caller must not delete it in either case. Null just clears the slot.
void KGLSpriteButton::SetOwnedButtonListener(KGLSpriteButtonListener *pListener)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (pListener == nullptr)
    {
        m_refListener.ReleaseReference();
        return;
    }
    KSystem::KSmartObject *pHolder = new KSystem::KSmartObject(pListener);
    if (pHolder == nullptr)
    {
        delete pListener;
        return;
    }
    m_refListener.SetReference(pHolder);
}

// The times are stored unsigned, so -1 becomes 4294967295. UpdateFrame caps its counter at
// 4294967294, which means such a limit is not reached and no repeat occurs.
void KGLSpriteButton::SetButtonRepeat(bool flagRepeat, int msecBefore, int msecInterval)
{
    m_flagRepeat = flagRepeat;
    m_msecBefore = (uint32_t)msecBefore;
    m_msecInterval = (uint32_t)msecInterval;
}

void KGLSpriteButton::SetRightClickNotify(bool flagRightClick, int64_t nRightClickParam)
{
    m_flagRightClick = flagRightClick;
    m_nRightClickParam = nRightClickParam;
}

void KGLSpriteButton::SetStatusNotification(bool flagNotify, int64_t nNotifyParam)
{
    m_flagNotify = flagNotify;
    m_nNotifyParam = nNotifyParam;
}

// nThreshold is the straight-line distance the pointer must travel from the press point, in the
// same units as the mouse coordinates, before TestDrag starts a drag.
void KGLSpriteButton::EnableDrag(bool flagDraggable, int nThreshold)
{
    m_flagDraggable = flagDraggable;
    m_nThreshold = nThreshold;
}

// Building from parts -----------------------------------------------------------------------

int KGLSpriteButton::CreateSimpleButton(KGLImageObject *const *ppImages, bool flagHitRect, KGLImageObject *pMask,
                                        const KGLSize &size, const TextStyle &textStyle, const uint32_t *pTextColors,
                                        const uint32_t *pBackColors, uint32_t maskStatus, int32_t typeButton)
{
    ButtonStyle style;
    style.typeButton = typeButton;
    style.flagHitRect = flagHitRect ? 1 : 0;
    style.maskStatus = maskStatus;
    style.imgMask = WholeImage(pMask);
    // The arrays are indexed by status, not packed by mask bit. A mask of 0x5 reads entries 0 and
    // 2, so the arrays must still reach the highest status in the mask.
    for (int i = 0; i < statusCount; ++i)
    {
        if ((maskStatus & (1u << i)) == 0)
            continue;
        if (ppImages != nullptr)
            style.imgButton[i] = WholeImage(ppImages[i]);
        style.textStyle[i] = textStyle;
        if (pTextColors != nullptr)
            style.textStyle[i].decoration.rgbaBody = pTextColors[i];
        if (pBackColors != nullptr)
            style.rgbaBackColor[i] = pBackColors[i];
    }
    // The size goes first because SetButtonStyle ends by refreshing the images and the display
    // status, which should already see the final box.
    SetButtonSize(size.w, size.h);
    SetButtonStyle(style);
    return 0;
}

int KGLSpriteButton::CreateSimpleImageButton(KGLImageObject *const *ppImages, bool flagHitRect, KGLImageObject *pMask,
                                             uint32_t maskStatus, int32_t typeButton)
{
    // A zero size leaves the box to the mask or, without one, to the image being shown. It also
    // means that no background is filled.
    return CreateSimpleButton(ppImages, flagHitRect, pMask, KGLSize(0, 0), TextStyle(), nullptr, nullptr, maskStatus,
                              typeButton);
}

int KGLSpriteButton::CreateSimpleTextButton(const TextStyle &textStyle, const KGLSize &size,
                                            const uint32_t *pTextColors, const uint32_t *pBackColors,
                                            uint32_t maskStatus, int32_t typeButton)
{
    // With no image to probe, the rectangular hit test is forced so that the whole box reacts and
    // not just the caption.
    return CreateSimpleButton(nullptr, true, nullptr, size, textStyle, pTextColors, pBackColors, maskStatus,
                              typeButton);
}

int KGLSpriteButton::CreateSimpleRectButton(const KGLSize &size, const uint32_t *pColors, uint32_t maskStatus,
                                            int32_t typeButton)
{
    // The colours go in as backgrounds, and the text style is a default one that matters only if a
    // caption is set later.
    return CreateSimpleButton(nullptr, true, nullptr, size, TextStyle(), nullptr, pColors, maskStatus, typeButton);
}

// Status ----------------------------------------------------------------------------------------

int32_t KGLSpriteButton::ChooseDisplayStatus(int32_t s, uint32_t nMask)
{
    if (!IsStatus(s))
        s = statusNormal;
    auto has = [nMask](int32_t n) { return (nMask & (1u << n)) != 0; };
    // Steps towards a status present in the mask and ends at normal, which is returned even when
    // it is not in the mask. With only normal and focus present, active goes to pushed_focus, then
    // pushed, then focus. With only normal and pushed present, focus shows as pushed.
    while (s != statusNormal && !has(s))
    {
        switch (s)
        {
        case statusPushDisabled:
            s = has(statusDisabled) ? statusDisabled : statusPushed;
            break;
        case statusDisabled:
            s = statusNormal;
            break;
        case statusPushedActive:
            s = has(statusActive) ? statusActive : statusPushedFocus;
            break;
        case statusActive:
            s = has(statusPushedActive) ? statusPushedActive : statusPushedFocus;
            break;
        case statusPushedFocus:
            s = statusPushed;
            break;
        case statusPushed:
            s = statusFocus;
            break;
        default:
            // Reached from focus. When the search came down through pushed, that bit is already
            // known to be missing, so this step goes to normal and the loop cannot cycle.
            s = has(statusPushed) ? statusPushed : statusNormal;
            break;
        }
    }
    return s;
}

// Turns a requested status into the one the flags allow. The order matters: disabled overrides
// everything, then key focus, then the check state, then pushing. Callers can therefore ask for
// plain normal or focus, or pass m_status back in to have it evaluated again.
int32_t KGLSpriteButton::ComputeStatus(int32_t s)
{
    if (!IsEnabled())
        return m_bCheck ? statusPushDisabled : statusDisabled;
    // Handles a button that has just been enabled, whose stored status is still a disabled one.
    // The check state below then decides between the plain and pushed forms.
    if (s == statusDisabled)
        s = statusNormal;
    else if (s == statusPushDisabled)
        s = statusPushed;
    // Both conditions are needed: a button may hold the key focus without showing it, for instance
    // after the pointer has left.
    if (m_bFocusShown && (GetFlags() & flagKeyFocus) != 0)
    {
        if (s == statusNormal)
            s = statusFocus;
        else if (s == statusPushed)
            s = statusPushedFocus;
    }
    // The check flag alone decides between plain and pushed forms. A request for focus becomes
    // pushed_focus on a checked button, while a request for pushed falls back to normal on an
    // unchecked one.
    if (m_bCheck)
    {
        if (s == statusNormal)
            s = statusPushed;
        else if (s == statusFocus)
            s = statusPushedFocus;
        else if (s == statusActive)
            s = statusPushedActive;
    }
    else
    {
        if (s == statusPushed)
            s = statusNormal;
        else if (s == statusPushedFocus)
            s = statusFocus;
        else if (s == statusPushedActive)
            s = statusActive;
    }
    // While held down, the active look replaces the focus look. A focus request on a checked
    // button has become pushed_focus by now and gives active_pushed; on an unchecked button it
    // gives active.
    if (m_bPushing)
        s = (s == statusPushed || s == statusPushedFocus) ? statusPushedActive : statusActive;
    return s;
}

// The common path for status changes. It does nothing when the computed status is unchanged, so
// listeners and the parent hear only of real changes. The new status and image are in place before
// the listener runs, and the notification command follows with the status as its code.
void KGLSpriteButton::SetButtonStatus(int32_t nRequested)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    const int32_t s = ComputeStatus(nRequested);
    if (s == m_status)
        return;
    m_status = s;
    UpdateDisplayStatus();
    if (KGLSpriteButtonListener *pListener = m_refListener.Get())
        pListener->OnChangedButtonStatus(this);
    if (m_flagNotify)
        SendCommand(m_nNotifyParam, s, 1);
}

void KGLSpriteButton::UpdateDisplayStatus()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Two statuses may share one look, so a status change does not necessarily change the picture.
    // In that case nothing is attached again and a running animation is not restarted.
    const int32_t d = ChooseDisplayStatus(m_status, m_style.maskStatus);
    if (d == m_displayStatus)
        return;
    m_displayStatus = d;
    // The shown image is the one the button holds, never a borrowed
    // pointer of the style record alone.
    KGLImageObject *pImage = m_refImages[d].Get();
    if (pImage != nullptr)
        AttachAnimation(pImage, m_style.imgButton[d].pRect);
    else
    {
        // Nothing to show: no imager either, so that nothing of it is saved.
        SetImager(nullptr);
        AttachImage(nullptr, nullptr);
    }
    InvalidateSprite();
}

// Resolves the status with the same fallback as the display, then makes a new image object for its
// region, which the caller must delete. The result is null when the resolved status holds no
// image.
KGLImageObject *KGLSpriteButton::NewButtonImageReference(int32_t nStatus)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    const int32_t d = ChooseDisplayStatus(nStatus, m_style.maskStatus);
    KGLImageObject *pImage = m_refImages[d].Get();
    return pImage != nullptr ? pImage->NewReference(m_style.imgButton[d].pRect, -1, 0) : nullptr;
}

// Gives exactly the image held for this status, without the fallback used by
// NewButtonImageReference. The button keeps the image.
KGLImageObject *KGLSpriteButton::GetHeldStatusImage(int32_t nStatus) const
{
    return IsStatus(nStatus) ? m_refImages[nStatus].Get() : nullptr;
}

KGLImageObject *KGLSpriteButton::GetHeldMaskImage() const
{
    return m_refMask.Get();
}

KGLImage *KGLSpriteButton::GetTextImage(int32_t nStatus) const
{
    return IsStatus(nStatus) ? m_pTextImages[nStatus] : nullptr;
}

KGLPoint KGLSpriteButton::GetTextOffset(int32_t nStatus) const
{
    return IsStatus(nStatus) ? m_ptText[nStatus] : KGLPoint(0, 0);
}

// The pointers are cleared after deletion because this runs again on each rebuild and in the
// destructor, and a null entry means that the status has no caption.
void KGLSpriteButton::DeleteTextImages()
{
    for (int i = 0; i < statusCount; ++i)
    {
        delete m_pTextImages[i];
        m_pTextImages[i] = nullptr;
        m_ptText[i] = KGLPoint(0, 0);
    }
}

void KGLSpriteButton::UpdateButtonImages()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Marks the area covered by the old caption before its images are deleted; the call at the end
    // marks the area of the new one.
    InvalidateSprite();
    DeleteTextImages();
    if (m_strText.GetLength() != 0)
    {
        for (int i = 0; i < statusCount; ++i)
        {
            // Captions are rendered only for statuses in the mask, since only those have a text
            // style of their own. If the display falls back to normal and normal is not in the
            // mask, no caption appears.
            if ((m_style.maskStatus & (1u << i)) == 0)
                continue;
            KGLPoint origin(0, 0);
            KGLImage *pImage =
                KGLSpriteText::RenderTextImage(m_style.textStyle[i], m_strText.GetTerminatedText(), &origin);
            if (pImage == nullptr)
                continue;
            double dx = 0;
            double dy = 0;
            // The shift aligns the rendered image in its text box and is added to the image's own
            // origin. The cast drops the fraction towards zero, so 3.7 becomes 3 and -3.7 becomes
            // -3.
            KGLSpriteText::GetBoxAlignShift(m_style.textStyle[i], pImage->GetWidth(), pImage->GetHeight(), &dx, &dy);
            m_pTextImages[i] = pImage;
            m_ptText[i] = KGLPoint((int32_t)(origin.x + dx), (int32_t)(origin.y + dy));
        }
    }
    UpdateDisplayStatus();
    InvalidateSprite();
}

// Painting and geometry ---------------------------------------------------------------------------

void KGLSpriteButton::PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage)
{
    if (pContext == nullptr)
        return;
    const int32_t d = m_displayStatus;
    KGLAffine affine;
    param.GetTransformation(&affine);
    // The background goes down first, then the image, then the caption, so that each covers the
    // one before. The fill is skipped for colour 0, for a zero-sized box, and while no valid
    // display status is set.
    if (IsStatus(d) && m_size.w != 0 && m_size.h != 0 && m_style.rgbaBackColor[d] != 0)
    {
        pContext->PushTransformation();
        pContext->AppendTransformation(affine, param.nTransparency);
        pContext->FillRectangle(0, 0, m_size.w, m_size.h, m_style.rgbaBackColor[d], 0, 0);
        pContext->PopTransformation();
    }
    if (pImage != nullptr)
        pContext->DrawImage(param, pImage, nullptr);
    KGLImage *pText = GetTextImage(d);
    if (pText != nullptr)
    {
        // The caption offset is in the sprite's local space, so the sprite's transformation and
        // transparency are put on the context and the offset is given as the paint position inside
        // it.
        pContext->PushTransformation();
        pContext->AppendTransformation(affine, param.nTransparency);
        KGLPaintParam textParam;
        textParam.ptPaint = m_ptText[d];
        pContext->DrawImage(textParam, pText, nullptr);
        pContext->PopTransformation();
    }
}

// Unites, in the parent's coordinates, the base rectangle, the shown caption and the button box.
// Edges are inclusive, so a 100 by 30 box spans 0 to 99 and 0 to 29. When nothing has an area, the
// result is false and *pRect is left untouched.
bool KGLSpriteButton::GetSpriteRect(KGLSpriteRect *pRect)
{
    KGLSpriteRect rect = {0, 0, -1, -1};
    bool bAny = KGLSprite::GetSpriteRect(&rect);
    if (bAny && (rect.right < rect.left || rect.bottom < rect.top))
        bAny = false;
    KGLImage *pText = GetTextImage(m_displayStatus);
    if (pText != nullptr && pText->GetWidth() > 0 && pText->GetHeight() > 0)
    {
        const KGLPoint &at = m_ptText[m_displayStatus];
        KGLSpriteRect box = {at.x, at.y, at.x + pText->GetWidth() - 1, at.y + pText->GetHeight() - 1};
        if (LocalRectToParent(box))
            UniteRect(rect, bAny, box);
    }
    if (m_size.w > 0 && m_size.h > 0)
    {
        KGLSpriteRect box = {0, 0, m_size.w - 1, m_size.h - 1};
        if (LocalRectToParent(box))
            UniteRect(rect, bAny, box);
    }
    if (pRect != nullptr && bAny)
        *pRect = rect;
    return bAny;
}

// Tests a local point in one of three ways: against the box, a pixel of the mask, or a pixel of
// the shown image. Whichever is used, a point on the shown caption's rectangle also counts, so
// text reaching outside the image stays clickable.
bool KGLSpriteButton::IsHitPoint(double x, double y)
{
    KGLImageObject *pMask = m_refMask.Get();
    bool bHit;
    if (m_style.flagHitRect != 0)
    {
        KGLSize box = m_size;
        // Without a full size the box comes from the mask, then from the shown image. With neither
        // it is 0 by 0 and contains no point.
        if (box.w == 0 || box.h == 0)
        {
            if (pMask != nullptr)
                box = pMask->GetImageSize();
            else if (KGLImageObject *pImage = GetImage())
                box = pImage->GetImageSize();
            else
                box = KGLSize(0, 0);
        }
        bHit = InsideBox(x, y, box.w, box.h);
    }
    else if (pMask != nullptr)
        bHit = ProbeImagePixel(pMask, x, y, true);
    else
        bHit = ProbeImagePixel(GetImage(), x, y, false);
    if (bHit)
        return true;
    KGLImage *pText = GetTextImage(m_displayStatus);
    if (pText == nullptr)
        return false;
    const KGLPoint &at = m_ptText[m_displayStatus];
    return InsideBox(x - at.x, y - at.y, pText->GetWidth(), pText->GetHeight());
}

// Enabling and checking --------------------------------------------------------------------------------

void KGLSpriteButton::SetEnable(bool bEnable)
{
    // The base flag must change first because ComputeStatus reads it. Passing the current status
    // back in is enough to move into or out of the disabled forms.
    KGLSprite::SetEnable(bEnable);
    SetButtonStatus(m_status);
}

bool KGLSpriteButton::IsButtonChecked()
{
    return m_bCheck;
}

// Sets the check state and refreshes the status. Checking a radio button then unchecks the rest of
// its group; the button itself changes first, so a listener may briefly see two checked members.
// Unchecking returns early, which also stops the sibling calls from spreading further.
void KGLSpriteButton::CheckButton(bool bCheck)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_bCheck = bCheck;
    SetButtonStatus(m_status);
    if (!bCheck || m_style.typeButton != typeRadio)
        return;
    KGLSprite *pParent = GetParent();
    if (pParent == nullptr)
        return;
    const int nSelf = pParent->IndexOfChild(this);
    if (nSelf < 0)
        return;
    // The run: back to the first sibling without the group flag (itself
    // included), forward up to the next one without it.  Empty entries are
    // stepped over.
    uint32_t iFirst = (uint32_t)nSelf;
    // Walks back until a sibling without flagGroupContinued, which starts the group. Take siblings
    // 0 to 3 where only 1 and 2 carry the flag: checking 1 gives iFirst = 0 here and iEnd = 3
    // below, so 0 and 2 are unchecked.
    for (int i = nSelf; i >= 0; --i)
    {
        KGLSprite *pChild = pParent->GetChildAt((uint32_t)i);
        if (pChild == nullptr)
            continue;
        iFirst = (uint32_t)i;
        if ((pChild->GetFlags() & flagGroupContinued) == 0)
            break;
    }
    uint32_t iEnd = pParent->GetChildCount();
    for (uint32_t i = (uint32_t)nSelf + 1; i < pParent->GetChildCount(); ++i)
    {
        KGLSprite *pChild = pParent->GetChildAt(i);
        if (pChild != nullptr && (pChild->GetFlags() & flagGroupContinued) == 0)
        {
            iEnd = i;
            break;
        }
    }
    // The child count is read again at each step because unchecking a sibling can run a listener
    // or a command handler that alters the parent's children.
    for (uint32_t i = iFirst; i < iEnd && i < pParent->GetChildCount(); ++i)
    {
        KGLSprite *pChild = pParent->GetChildAt(i);
        if (pChild != nullptr && pChild != this)
            pChild->CheckButton(false);
    }
}

// Pushing ------------------------------------------------------------------------------------------------

bool KGLSpriteButton::IsButtonPushing()
{
    return m_bPushing;
}

// Needs both an ID and a parent; lacking either, the command is silently dropped.
void KGLSpriteButton::SendCommand(int64_t nParam, int64_t nCode, int32_t bOverwritable)
{
    KGLSprite *pParent = GetParent();
    if (m_id.GetLength() == 0 || pParent == nullptr)
        return;
    // A copy: the handler may change the ID.
    KSystem::KString strID(m_id);
    pParent->OnCommand(strID.GetTerminatedText(), nParam, nCode, commandNormal, bOverwritable);
}

// Carries out one push. The check state changes before the listener and the parent are told, so
// both see the new value. A listener that returns true has dealt with the push and the command is
// not sent. Timed repeats take this same path with bRepeat set.
void KGLSpriteButton::PushButton(bool bRepeat)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (KGLAudioPlayerInterface *pSound = m_refPushedSound.Get())
        pSound->Play(0);
    if (m_style.typeButton == typeCheck)
        CheckButton(!m_bCheck);
    else if (m_style.typeButton == typeRadio)
        CheckButton(true);
    KGLSpriteButtonListener *pListener = m_refListener.Get();
    if (pListener != nullptr && pListener->OnButtonPushed(this, bRepeat))
        return;
    SendCommand(0, 0, 0);
}

void KGLSpriteButton::UpdateFrame(uint32_t nElapsed)
{
    KGLSprite::UpdateFrame(nElapsed);
    // Time is counted only for a mouse press still being held with repeat turned on. A key press
    // carries the no-repeat mark and leaves here.
    if (m_msecRepeat == kNoRepeat || !m_flagRepeat || !m_bPushing)
        return;
    // Kept below the no-repeat mark whatever the limits.
    const uint64_t sum = (uint64_t)m_msecRepeat + nElapsed;
    m_msecRepeat = (uint32_t)std::min<uint64_t>(sum, kNoRepeat - 1);
    // The first repeat waits for m_msecBefore and later ones for m_msecInterval. With 500 and 100
    // and frames of 60, the ninth frame reaches 540 and pushes, leaving 40; the next reaches 100
    // and pushes again.
    const uint32_t limit = m_nRepeatCount == 0 ? m_msecBefore : m_msecInterval;
    if (m_msecRepeat < limit)
        return;
    // Subtracting instead of resetting keeps the remainder, so the rate does not drift with the
    // frame length. One call makes at most one push, and a limit of 0 pushes on every frame while
    // held.
    m_msecRepeat -= limit;
    ++m_nRepeatCount;
    PushButton(true);
}

// Focus, mouse and keys ----------------------------------------------------------------------------------

void KGLSpriteButton::OnSetKeyFocus()
{
    m_bFocusShown = true;
    SetButtonStatus(statusFocus);
}

// Stops showing the focus. While a press is in progress the status is left as it is, so the
// pressed look lasts until a later event, such as the release, sets it again.
void KGLSpriteButton::OnKillKeyFocus()
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        KGLSprite::OnKillKeyFocus();
    }
    m_bFocusShown = false;
    if (!m_bPushing)
        SetButtonStatus(statusNormal);
}

// Turns a held press into a drag once the pointer has moved far enough. With a press at (10,10)
// and a threshold of 8, moving to (15,16) is about 7.8 away and does nothing, while (16,16) is
// about 8.5 and starts the drag.
void KGLSpriteButton::TestDrag(double x, double y)
{
    if (!m_flagDraggable || !m_bPushing || m_bDragging)
        return;
    const double dx = x - m_ptPress.x;
    const double dy = y - m_ptPress.y;
    if (std::sqrt(dx * dx + dy * dy) < (double)m_nThreshold)
        return;
    m_bDragging = true;
    // Ending the press here is what keeps the later release from counting as a push, and it stops
    // the repeats too. The listener is given the press point, not the current position.
    m_bPushing = false;
    if (KGLSpriteButtonListener *pListener = m_refListener.Get())
        pListener->OnBeginDrag(this, m_ptPress.x, m_ptPress.y);
}

bool KGLSpriteButton::OnMouseMove(double x, double y, uint64_t nFlags)
{
    if (IsEnabled())
    {
        // The sound belongs to the change from an unfocused look, so this must be tested before
        // the status is set to focus below. Further moves find a focus status and stay silent.
        if (m_status == statusNormal || m_status == statusPushed)
        {
            if (KGLAudioPlayerInterface *pSound = m_refFocusSound.Get())
                pSound->Play(0);
        }
        // Done before the status request, so that a press just turned into a drag no longer gives
        // the active look.
        TestDrag(x, y);
        m_nPointerID = PointerID(nFlags);
        SetButtonStatus(statusFocus);
    }
    return KGLSprite::OnMouseMove(x, y, nFlags);
}

// Only the pointer last seen on the button can clear its state; another pointer leaving does not
// cancel a press. Clearing m_bFocusShown hides the focus look even if the button keeps the key
// focus, until a key press or a new focus event shows it again.
void KGLSpriteButton::OnMouseLeave(uint64_t nFlags)
{
    if (PointerID(nFlags) == m_nPointerID)
    {
        m_bPushing = false;
        m_bFocusShown = false;
        m_bDragging = false;
        SetButtonStatus(statusNormal);
    }
    KGLSprite::OnMouseLeave(nFlags);
}

// Begins a press and starts the repeat clock at 0, but pushes nothing yet. The first push comes
// from UpdateFrame when repeat is on, otherwise from the release.
bool KGLSpriteButton::OnLButtonDown(double x, double y, uint64_t nFlags)
{
    if ((GetFlags() & flagFocusable) != 0)
        SetKeyFocus();
    if (!IsEnabled())
        return false;
    m_bPushing = true;
    m_nPointerID = PointerID(nFlags);
    m_nRepeatCount = 0;
    m_msecRepeat = 0;
    SetButtonStatus(statusFocus);
    m_ptPress = K2DVector(x, y);
    return true;
}

// Completes the click only if the press is still alive, which it is not after a drag or after the
// pointer has left. Repeats do not end the press, so a release after them adds one more push with
// bRepeat false. A release by another pointer is consumed without effect.
bool KGLSpriteButton::OnLButtonUp(double, double, uint64_t nFlags)
{
    if (PointerID(nFlags) != m_nPointerID)
        return true;
    m_bDragging = false;
    if (m_bPushing)
    {
        // Cleared before the push so that the listener finds the button no longer pushing, and so
        // that the check state change and the focus request are computed without the active look.
        m_bPushing = false;
        PushButton(false);
        SetButtonStatus(statusFocus);
    }
    return true;
}

bool KGLSpriteButton::OnRButtonDown(double, double, uint64_t)
{
    // Repeats the conditions of SendCommand so that the click is reported as handled only when a
    // command can really go out.
    if (!m_flagRightClick || m_id.GetLength() == 0 || GetParent() == nullptr)
        return false;
    SendCommand(m_nRightClickParam, 0, 0);
    return true;
}

bool KGLSpriteButton::OnRButtonUp(double, double, uint64_t)
{
    return false;
}

bool KGLSpriteButton::IsPushKey(uint64_t nKey)
{
    return nKey == keySpace || nKey == keyReturn;
}

bool KGLSpriteButton::OnKeyDown(uint64_t nKey, uint64_t nFlags)
{
    // A disabled button lets the keys go on like any other key, so that
    // neither a push nor its command comes from it.
    if (!IsPushKey(nKey) || !IsEnabled())
        return KGLSprite::OnKeyDown(nKey, nFlags);
    // Like a mouse press, but marked as not repeating. The focus look is switched back on in case
    // the pointer leaving had hidden it. Repeated key-down events just set the same values again,
    // and the push waits for the key to be released.
    m_bPushing = true;
    m_bFocusShown = true;
    m_nRepeatCount = 0;
    m_msecRepeat = kNoRepeat;
    SetButtonStatus(statusFocus);
    return true;
}

bool KGLSpriteButton::OnKeyUp(uint64_t nKey, uint64_t nFlags)
{
    if (!IsPushKey(nKey) || !IsEnabled())
        return KGLSprite::OnKeyUp(nKey, nFlags);
    // A key release with no press before it, for example when the key went down on another sprite,
    // is consumed but pushes nothing.
    if (m_bPushing)
    {
        m_bPushing = false;
        PushButton(false);
        SetButtonStatus(statusFocus);
    }
    return true;
}

// Description tags ---------------------------------------------------------------------------------------------

int KGLSpriteButton::ReadXMLTag(KSystem::KXMLDocument *pElement, int nOption)
{
    if (pElement == nullptr)
        return 1;
    // Tags known here return 0 and the rest go to the base class. The numeric attributes default
    // to the current settings, so leaving one out keeps its earlier value.
    const KSystem::KString &tag = pElement->GetTag();
    if (tag == L"right_click")
    {
        m_flagRightClick = true;
        m_nRightClickParam = pElement->GetAttrCStyleInteger(L"parameter", m_nRightClickParam);
        return 0;
    }
    if (tag == L"push_repeat")
    {
        m_flagRepeat = true;
        m_msecBefore = (uint32_t)pElement->GetAttrCStyleInteger(L"before_repeat", m_msecBefore);
        m_msecInterval = (uint32_t)pElement->GetAttrCStyleInteger(L"interval", m_msecInterval);
        return 0;
    }
    if (tag == L"status_notification")
    {
        m_flagNotify = true;
        m_nNotifyParam = pElement->GetAttrCStyleInteger(L"parameter", m_nNotifyParam);
        return 0;
    }
    if (tag == L"drag")
    {
        // A missing attribute enables dragging. When it is present, only the exact text "true"
        // does, so "1" or "TRUE" turns dragging off.
        m_flagDraggable = pElement->GetAttrString(L"enable", L"true") == L"true";
        m_nThreshold = (int32_t)pElement->GetAttrCStyleInteger(L"threshold", m_nThreshold);
        return 0;
    }
    if (tag == L"status_reflection")
    {
        auto *pListener = new KGLSpriteButtonStatusReflectionListener;
        // A setup that fails, for instance because the target is not found, deletes the new
        // listener, keeps the earlier one and still reports the tag as handled. The button has one
        // listener slot, so a later status_reflection or scroll tag replaces the listener of an
        // earlier one.
        if (pListener != nullptr && pListener->SetupFromElement(this, pElement) == 0)
            SetOwnedButtonListener(pListener);
        else
            delete pListener;
        return 0;
    }
    if (tag == L"scroll")
    {
        auto *pListener = new KGLSpriteScrollButtonListener;
        if (pListener != nullptr && pListener->SetupFromElement(this, pElement) == 0)
            SetOwnedButtonListener(pListener);
        else
            delete pListener;
        return 0;
    }
    return KGLSprite::ReadXMLTag(pElement, nOption);
}

// Status reflection ------------------------------------------------------------------------------------------

KGLSpriteButtonStatusReflectionListener::KGLSpriteButtonStatusReflectionListener() : m_nMask(0) {}

KGLSpriteButtonStatusReflectionListener::~KGLSpriteButtonStatusReflectionListener() {}

// Reads one optional child element per status, named as in s_statusNames, and loads its image
// through the parent's skin. Returns 1 without changing anything when the target cannot be found.
int KGLSpriteButtonStatusReflectionListener::SetupFromElement(KGLSpriteButton *pButton, KSystem::KXMLDocument *pElement)
{
    KGLSpriteFormed *pParent = nullptr;
    KGLSprite *pTarget = FindTargetFromFormedParent(pButton, pElement, true, &pParent);
    if (pTarget == nullptr)
        return 1;
    KGLSkinManager *pSkin = pParent->GetSkinManager();
    m_refTarget = pTarget;
    m_nMask = 0;
    for (int i = 0; i < KGLSpriteButton::statusCount; ++i)
    {
        m_images[i].Clear();
        m_refImages[i].ReleaseReference();
        KSystem::KXMLDocument *pStatus = pElement->GetChild(KGLSpriteButton::s_statusNames[i]);
        KSystem::KString *pImage = pStatus != nullptr ? pStatus->GetAttribute(L"image") : nullptr;
        // A status with no element, no image attribute or an image the skin cannot supply stays
        // out of the mask, so ChooseDisplayStatus falls back past it as it does for the button's
        // own look.
        if (pImage == nullptr || pSkin->GetImageReference(m_images[i], pImage->GetTerminatedText()) != 0)
            continue;
        m_refImages[i] = m_images[i].pImage;
        m_nMask |= 1u << i;
    }
    return 0;
}

void KGLSpriteButtonStatusReflectionListener::SetReflection(KGLSprite *pTarget, uint32_t nMask,
                                                            KGLImageObject *const *ppImages)
{
    // The mask is taken as given and not checked against the images. A status whose bit is set but
    // whose image is null is still chosen, and the target then keeps its picture.
    m_refTarget = pTarget;
    m_nMask = nMask;
    for (int i = 0; i < KGLSpriteButton::statusCount; ++i)
    {
        m_images[i] = WholeImage(ppImages != nullptr ? ppImages[i] : nullptr);
        m_refImages[i] = m_images[i].pImage;
    }
}

bool KGLSpriteButtonStatusReflectionListener::OnChangedButtonStatus(KGLSpriteButton *pButton)
{
    KGLSprite *pTarget = m_refTarget.Get();
    if (pTarget == nullptr || pButton == nullptr)
        return false;
    // Works from the button's real status, not its displayed one, because this mask may have looks
    // that the button's style lacks. With normal and pushed here, an active button resolves
    // through pushed_focus to pushed.
    const int32_t d = KGLSpriteButton::ChooseDisplayStatus(pButton->GetButtonStatus(), m_nMask);
    // An image that went away is not shown: the target keeps what it shows.
    KGLImageObject *pImage = m_refImages[d].Get();
    if (pImage != nullptr)
        pTarget->AttachAnimation(pImage, m_images[d].pRect);
    return false;
}

// Scroll button ---------------------------------------------------------------------------------------------------

KGLSpriteScrollButtonListener::KGLSpriteScrollButtonListener() : m_nStep(1), m_nBar(KGLSprite::scrollDefault) {}

KGLSpriteScrollButtonListener::~KGLSpriteScrollButtonListener() {}

// The step defaults to 1 and may be negative to scroll back. A type other than "vert" or "horz",
// or none, selects the default bar. No skin is needed, unlike for the status reflection.
int KGLSpriteScrollButtonListener::SetupFromElement(KGLSpriteButton *pButton, KSystem::KXMLDocument *pElement)
{
    KGLSprite *pTarget = FindTargetFromFormedParent(pButton, pElement, false, nullptr);
    if (pTarget == nullptr)
        return 1;
    m_refTarget = pTarget;
    m_nStep = (int32_t)pElement->GetAttrCStyleInteger(L"offset", 1);
    const KSystem::KString type = pElement->GetAttrString(L"type", L"");
    m_nBar = type == L"vert"   ? KGLSprite::scrollVert
             : type == L"horz" ? KGLSprite::scrollHorz
                               : KGLSprite::scrollDefault;
    return 0;
}

void KGLSpriteScrollButtonListener::SetScrollTarget(KGLSprite *pTarget, int32_t nStep, int32_t nBar)
{
    m_refTarget = pTarget;
    m_nStep = nStep;
    m_nBar = nBar;
}

// Moves the target by one step per push, timed repeats included, so holding a repeating button
// keeps scrolling. A position of 10 with a step of -3 requests 7. Returning false lets the
// button's ordinary command go out as well.
bool KGLSpriteScrollButtonListener::OnButtonPushed(KGLSpriteButton *, bool)
{
    KGLSprite *pTarget = m_refTarget.Get();
    if (pTarget != nullptr)
        pTarget->SetScrollPos(pTarget->GetScrollPos(m_nBar) + m_nStep, m_nBar);
    return false;
}

} // namespace KovaraGL
