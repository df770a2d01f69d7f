/*
 * Keeps one finished picture per button state and turns mouse, key, focus and timer input into
 * state changes. Create and ChangeText draw the pictures; handlers and setters go through SetState
 * into ApplyState, which settles two values: m_nState, the lasting state, and m_nShowState, the
 * one on screen, which alone can be stateActivePushed. ApplyState then attaches the picture, tells
 * the parent, unchecks a radio group and updates the reflection target. A press shows
 * stateActivePushed while m_nState stays, so its release can still tell what was checked before.
 */
#include "legacy/ui/nbutton_sprite.h"

#include "base/ndescription.h"
#include "kernels/ngl_image_convert.h"
#include "kernels/ngl_image_draw_context.h"
#include "legacy/image/ngl_animation.h"
#include "legacy/sprite/nimage_sprite.h"
#include "legacy/ui/nanimation_sprite.h"
#include "legacy/ui/nbutton_sprite_seams.h"
#include "legacy/ui/nfont_object.h"
#include "legacy/ui/nform_resource_manager.h"
#include "legacy/ui/nreal_font_image.h"
#include "legacy/ui/nstatic_frame_sprite.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NButtonSprite, NStaticTextSprite)

namespace {

const uint32_t kKeyDown = 0x100; // WM_KEYDOWN
const uint32_t kKeyUp = 0x101;   // WM_KEYUP

// One clock serves every button; while it is null, Now reads timeGetTime.
NButtonSpriteSeams::ClockSource g_pfnClock = nullptr;
void *g_pClockContext = nullptr;

uint32_t Now()
{
    return g_pfnClock != nullptr ? g_pfnClock(g_pClockContext) : ::timeGetTime();
}

// The piece (and text style) a state falls back to.
int32_t PieceOf(const NGL_BUTTON_STYLE &record, int32_t s)
{
    // Each row is the search order for one state and ends at -1 or after four entries. With only
    // images 0 and 2 in the record, state 5 tries 5, 4 and then 2, and takes 2. s must be 0 to 6.
    static const int32_t kChains[7][4] = {{0, -1},    {1, 0, -1},   {2, 0, -1},  {3, 2, 0, -1},
                                          {4, 0, -1}, {5, 4, 2, 0}, {6, 3, 2, 0}};
    for (int32_t index : kChains[s])
    {
        if (index < 0)
            break;
        if (record.m_pImage[index] != nullptr)
            return index;
    }
    // Also reached when image 0 itself is null, so the caller must still test the image of the
    // index it gets.
    return 0;
}

// The next state of the reflection chain, toward 0.
const int32_t kReflectNext[7] = {0, 0, 1, 2, 0, 2, 3};

// Builds the value from single bytes, lowest first, so a 24-bit pixel has zero in its top byte.
// Neither the coordinates nor the pixel pointer are tested here; IsHitPoint calls Inside first.
uint32_t ReadPixel(const NGL_IMAGE_INFO *p, int32_t x, int32_t y)
{
    // The stride is widened before the multiplication, so a large or negative row offset is not
    // worked out in 32 bits.
    const uint8_t *row = p->pixels + static_cast<ptrdiff_t>(p->bytesPerLine) * y;
    switch (p->bitsPerPixel)
    {
    case 8:
        return row[x];
    case 16:
        return uint32_t(row[x * 2]) | uint32_t(row[x * 2 + 1]) << 8;
    case 24:
        return uint32_t(row[x * 3]) | uint32_t(row[x * 3 + 1]) << 8 | uint32_t(row[x * 3 + 2]) << 16;
    case 32:
        return uint32_t(row[x * 4]) | uint32_t(row[x * 4 + 1]) << 8 | uint32_t(row[x * 4 + 2]) << 16 |
               uint32_t(row[x * 4 + 3]) << 24;
    default:
        return 0;
    }
}

bool Inside(const NGL_IMAGE_INFO *p, const NGL_POINT &pt)
{
    return p != nullptr && pt.x >= 0 && pt.y >= 0 && pt.x < p->width && pt.y < p->height && p->pixels != nullptr;
}

} // namespace

void NButtonSpriteSeams::SetClockSource(ClockSource pfnSource, void *pContext)
{
    g_pfnClock = pfnSource;
    g_pClockContext = pContext;
}

NButtonSprite::NButtonSprite()
    : m_pStateImage{}, m_pMask(nullptr), m_nType(0), m_dwFlags(0), m_nState(0), m_nShowState(0), m_bFocus(0),
      m_bChecked(0), m_bStatusNotify(0), m_nStatusParam(0), m_bRightClick(0), m_nRightClickParam(0), m_dwRepeatTime(0),
      m_nBeforeRepeat(-1), m_nRepeatInterval(0)
{
    // Leaves every text pointer null. DrawStatePicture relies on the stored styles carrying no
    // text of their own.
    std::memset(m_textStyle, 0, sizeof(m_textStyle));
    m_dwBasicFlags |= basicTabStop;
}

// The body runs before the NGLImage members are destroyed, so the shown picture is let go while
// its holder still exists.
NButtonSprite::~NButtonSprite()
{
    // The picture shown is one of the state pictures.
    NGLImage::DeleteImage();
}

NButtonSprite *NButtonSprite::AsButton(NSprite *pSprite)
{
    return pSprite != nullptr ? static_cast<NButtonSprite *>(pSprite->DynamicCast(&NButtonSprite::m_RuntimeClass))
                              : nullptr;
}

const char *NButtonSprite::ImageCreationMessage()
{
    // Japanese for "Failed to create the image buffer."
    return "画像バッファの生成に失敗しました。";
}

const wchar_t *NButtonSprite::StateName(int32_t nState)
{
    static const wchar_t *const kNames[kStateCount] = {L"normal",   L"focus",         L"pushed",       L"pushed_focus",
                                                       L"disabled", L"push_disabled", L"active_pushed"};
    return nState >= 0 && nState < kStateCount ? kNames[nState] : nullptr;
}

NGL_IMAGE_INFO *NButtonSprite::GetStateImage(int32_t nState) const
{
    return nState >= 0 && nState < kStateCount ? m_pStateImage[nState] : nullptr;
}

// A full header is handed back without being held, so the button depends on its owner keeping it
// alive. Only a duplicated view belongs to the holder.
NGL_IMAGE_INFO *NButtonSprite::KeepPicture(NGLImage &holder, NGL_IMAGE_INFO *pSource)
{
    if (pSource == nullptr)
        return nullptr;
    // A whole resource image lives as long as the manager; a view header
    // lives only as long as the style reader's storage.
    if (pSource->headerSize == NGL_IMAGE_FULL_HEADER_SIZE)
        return pSource;
    return holder.DuplicateImage(pSource, nullptr);
}

NSLResult NButtonSprite::CreatePictureOnly(const NGL_BUTTON_STYLE &record)
{
    // The picture shown may be one that the holders below replace.
    NSpriteServer::DeleteImage();
    m_pMask = KeepPicture(m_imgMask, record.m_pImage[7]);
    m_nType = record.m_nType;
    NGL_IMAGE_INFO *pNormal = KeepPicture(m_imgState[0], record.m_pImage[0]);
    for (int32_t s = 0; s < kStateCount; ++s)
    {
        // Only typeStatePicture has pictures per state; typePicture shows the normal one in all
        // seven. A missing state picture falls straight back to normal, not along the chains of
        // PieceOf. State 0 is left out because its picture is already in m_imgState[0], and
        // keeping it again would replace that header.
        NGL_IMAGE_INFO *pOwn = s != 0 && m_nType == typeStatePicture ? record.m_pImage[s] : nullptr;
        m_pStateImage[s] = pOwn != nullptr ? KeepPicture(m_imgState[s], pOwn) : pNormal;
    }
    SetState(m_nState);
    return NSL_RESULT_SUCCESS;
}

void NButtonSprite::DrawStatePicture(NGL_IMAGE_DRAW_CONTEXT *pContext, int32_t s, const wchar_t *pszText)
{
    NGL_IMAGE_INFO *pTarget = m_imgState[s].GetImageInfo();
    if (pTarget == nullptr || pContext->AttachTarget(pContext, pTarget, nullptr, nullptr) != 0)
        return;
    if (const NGL_IMAGE_INFO *pPiece = m_imgPiece[s].GetImageInfo())
        NUIDrawPiece(pContext, pPiece, 0, 0, nullptr);
    if (pszText == nullptr)
        return;
    // The text pointer goes into a local copy, so the stored style never points at a string that
    // may be gone by the next redraw.
    NGL_TEXT_STYLE style = m_textStyle[s];
    style.m_pwszText = pszText;
    NRealFontImage fontImage;
    // When the layout fails, the picture keeps its piece and simply has no text.
    if (nglLayoutStyledText(&fontImage, &style, nullptr) != 0)
        return;
    // Attached a second time with the style's rectangle, because the piece above was drawn with
    // the whole picture as target.
    if (pContext->AttachTarget(pContext, pTarget, &style.m_rect, nullptr) == 0)
        nglDrawStyledText(pContext, &fontImage, &style);
}

// Builds the seven pictures from the record and copies what later redraws need: pieces, text
// styles and text. The picture types branch off first, since they show the record's images as they
// are. Every way out after the context is made has to release it.
NSLResult NButtonSprite::Create(const NGL_BUTTON_STYLE &record)
{
    if (record.m_nType == typePicture || record.m_nType == typeStatePicture)
        return CreatePictureOnly(record);
    NGL_IMAGE_DRAW_CONTEXT *pContext = nglCreateImageDrawContext();
    if (pContext == nullptr)
        return nslResultFromText(ImageCreationMessage());
    NSpriteServer::DeleteImage();
    m_pMask = nullptr;
    if (record.m_pImage[7] != nullptr)
        m_pMask = m_imgMask.CopyImage(record.m_pImage[7], 0);
    m_nType = record.m_nType;
    m_dwFlags = record.m_dwFlags;
    // The normal state's text becomes the button's text. SetFontFace redraws from it, so after a
    // font change all states carry this one text.
    m_wstrText = record.m_textStyle[0].m_pwszText;
    for (int32_t s = 0; s < kStateCount; ++s)
    {
        const int32_t nPiece = PieceOf(record, s);
        const NGL_IMAGE_INFO *pPiece = record.m_pImage[nPiece];
        // Cleared before the picture is made, so a failure below leaves this state without a
        // picture instead of with an old pointer.
        m_pStateImage[s] = nullptr;
        if (!ImageSizeAllowed(record.m_nWidth, record.m_nHeight) ||
            m_imgState[s].CreateImage(NImageSprite::formatAlpha, record.m_nWidth, record.m_nHeight, 32, 0) == nullptr)
        {
            m_imgState[s].DeleteImage();
            pContext->Release(pContext);
            return nslResultFromText(ImageCreationMessage());
        }
        m_pStateImage[s] = m_imgState[s].GetImageInfo();
        // The piece is kept as a 32-bit copy without text, so ChangeText can redraw the state
        // after the record is gone. Without a piece the state shows its text alone.
        m_imgPiece[s].DeleteImage();
        if (pPiece != nullptr && ImageSizeAllowed(pPiece->width, pPiece->height) &&
            m_imgPiece[s].CreateImage(NImageSprite::formatAlpha, pPiece->width, pPiece->height, 32, 0) != nullptr)
            nglConvertImageFormat(m_imgPiece[s].GetImageInfo(), pPiece);
        // The style comes from the same index as the piece. A state that borrows its picture also
        // borrows the text and font that belong to it.
        m_textStyle[s] = record.m_textStyle[nPiece];
        const wchar_t *pszText = m_textStyle[s].m_pwszText;
        // The string belongs to the record, so the pointer is taken out of the stored style and
        // used only for the drawing below.
        m_textStyle[s].m_pwszText = nullptr;
        DrawStatePicture(pContext, s, pszText);
    }
    pContext->Release(pContext);
    // Opens the key handling in OnKeyMessage, which otherwise passes all keys to the base class.
    m_bKeyInput = 1;
    SetState(m_nState);
    return NSL_RESULT_SUCCESS;
}

NSLResult NButtonSprite::ChangeText(const wchar_t *pszText)
{
    if (m_nType == typePicture || m_nType == typeStatePicture)
        return NSL_RESULT_FAILED;
    // Copied before m_wstrText is assigned, so pszText may point into m_wstrText itself.
    const NWideString text(pszText);
    m_wstrText = text;
    if (NGL_IMAGE_DRAW_CONTEXT *pContext = nglCreateImageDrawContext())
    {
        for (int32_t s = 0; s < kStateCount; ++s)
        {
            if (NGL_IMAGE_INFO *pPicture = m_imgState[s].GetImageInfo())
            {
                // The old text is part of the same pixels, so the buffer is cleared before the
                // piece and the new text are drawn. A null text leaves the piece alone.
                nglFillImageBuffer(pPicture, 0);
                DrawStatePicture(pContext, s, pszText != nullptr ? static_cast<const wchar_t *>(text) : nullptr);
            }
        }
        pContext->Release(pContext);
    }
    SetState(m_nState);
    return NSL_RESULT_SUCCESS;
}

void NButtonSprite::SetFontFace(const wchar_t *pszFace)
{
    const NString face(pszFace != nullptr ? pszFace : L"");
    // Changes the font in all seven stored styles; the pictures follow only through ChangeText,
    // which refuses the picture types.
    for (NGL_TEXT_STYLE &style : m_textStyle)
        NFontObject::CopyFaceName(style.m_font.lfFaceName, face, NFontObject::kFaceBytes - 1);
    const NWideString text = m_wstrText;
    ChangeText(text);
}

void NButtonSprite::SetState(int32_t nState)
{
    ApplyState(nState, true);
}

// Works out the lasting state (logical) and the state on screen (show) from the requested one.
// Asking for the current state keeps what is shown, apart from the focus and disabled rules below,
// so stateActivePushed can outlast a call with m_nState. Callers that want to end a press that way
// must first set m_nShowState to m_nState.
void NButtonSprite::ApplyState(int32_t s, bool bWalkGroup)
{
    const bool e = IsInputEnabled();
    int32_t show = s == m_nState ? m_nShowState : s;
    // Bit 1 marks the checked states 2 and 3. States 4 to 6 leave m_bChecked as it was, which lets
    // a release or key up toggle from the value before the press.
    if (s >= 0 && s <= 3)
        m_bChecked = (s & 2) != 0 ? 1 : 0;
    int32_t logical = m_nState;
    if (s == stateActivePushed)
    {
        show = stateActivePushed;
    }
    else
    {
        logical = s;
        // Focus changes only what is shown: with m_nState 0 the button shows 1, with 2 it shows 3.
        // Without focus, a shown 1 or 3 left from before goes back to the requested state.
        if (m_bFocus != 0)
        {
            if (s == stateNormal)
                show = stateFocus;
            else if (s == statePushed)
                show = statePushedFocus;
        }
        else if (show == stateFocus || show == statePushedFocus)
        {
            show = s;
        }
    }
    // Disabled input overrides the shown state but not the lasting one, so enabling can bring it
    // back. State 5 has bit 1 clear (binary 101) and needs its own test.
    if (!e)
        show = (logical & 2) != 0 || logical == statePushDisabled ? statePushDisabled : stateDisabled;
    // Sent before the members change: a parent that calls GetState or GetShowState in its handler
    // still gets the old values, and the new shown state is in the first parameter.
    if (m_bStatusNotify != 0 && show != m_nShowState)
        Notify(static_cast<uint32_t>(show), static_cast<uint32_t>(m_nStatusParam));
    m_nState = logical;
    m_nShowState = show;
    NGL_IMAGE_INFO *pPicture = GetStateImage(show);
    if (pPicture != GetImageInfo())
        AttachImage(pPicture);
    // The walk follows the lasting state, so it runs after m_nState is stored. Buttons reached by
    // it come in with bWalkGroup false, which stops the walks from calling each other without end.
    if (bWalkGroup && m_nType == typeRadio &&
        (logical == statePushed || logical == statePushedFocus || logical == statePushDisabled))
        UncheckGroup();
    // Runs on every call, even when the shown state is the same, so a mirrored animation starts
    // again each time.
    ReflectStatus();
}

// The group is the unbroken run of NButtonSprite siblings on both sides of this one. The first
// neighbour of another class ends it in that direction; the type of the buttons in between is not
// tested.
void NButtonSprite::UncheckGroup()
{
    NSpriteInterface *pParent = ParentInterface();
    if (pParent == nullptr)
        return;
    // SetCheck's rule: a disabled checked button becomes disabled, so the
    // walk never leaves a second checked button nor checks one again.
    auto uncheck = [](NButtonSprite *pButton) {
        pButton->m_bChecked = 0;
        // Clearing bit 1 turns 2 into 0 and 3 into 1, so a hovered button stays hovered. States
        // above 3 cannot be unchecked that way, as 5 would stay 5.
        pButton->ApplyState(pButton->m_nState > 3 ? stateDisabled : pButton->m_nState & ~2, false);
    };
    for (NSpriteInterface *p = pParent->FindNeighbour(this, false); p != nullptr; p = pParent->FindNeighbour(p, false))
    {
        NButtonSprite *pButton = AsButton(p);
        if (pButton == nullptr)
            break;
        uncheck(pButton);
    }
    for (NSpriteInterface *p = pParent->FindNeighbour(this, true); p != nullptr; p = pParent->FindNeighbour(p, true))
    {
        NButtonSprite *pButton = AsButton(p);
        if (pButton == nullptr)
            break;
        uncheck(pButton);
    }
}

// Finds the target by name below the parent, and goes on only if the parent's form manager is an
// NFormResourceManager and the target an NAnimationSprite.
void NButtonSprite::ReflectStatus()
{
    if (m_wstrReflectTarget.IsEmpty())
        return;
    NSpriteInterface *pParent = ParentInterface();
    NSLObject *pOwner = pParent != nullptr ? pParent->GetFormManager() : nullptr;
    NFormResourceManager *pManager =
        pOwner != nullptr
            ? static_cast<NFormResourceManager *>(pOwner->DynamicCast(&NFormResourceManager::m_RuntimeClass))
            : nullptr;
    NSpriteInterface *pFound = pManager != nullptr ? pParent->FindChildByName(m_wstrReflectTarget) : nullptr;
    NAnimationSprite *pTarget =
        pFound != nullptr ? static_cast<NAnimationSprite *>(pFound->DynamicCast(&NAnimationSprite::m_RuntimeClass))
                          : nullptr;
    if (pTarget == nullptr)
        return;
    // Walks from the shown state toward normal until a reference yields an animation or an image.
    // Stepping goes by kReflectNext: 6 tries 6, 3, 2, 1, 0, and 5 tries 5, 2, 1, 0. A reference
    // that resolves to neither is passed over like an empty one, and if none is usable the
    // target's picture is removed.
    for (int32_t t = m_nShowState >= 0 && m_nShowState < kStateCount ? m_nShowState : 0;; t = kReflectNext[t])
    {
        const NWideString &reference = m_wstrReflectImage[t];
        if (!reference.IsEmpty())
        {
            NSLObject *pResource = pManager->GetResource(reference);
            NGLAnimation *pAnimation =
                pResource != nullptr
                    ? static_cast<NGLAnimation *>(pResource->DynamicCast(&NGLAnimation::m_RuntimeClass))
                    : nullptr;
            if (pAnimation != nullptr)
            {
                pTarget->Invalidate(nullptr);
                pTarget->SetAnimation(pAnimation);
                return;
            }
            // The view header lives on this stack frame, so the target gets its own through
            // DuplicateImage and not a pointer to this one.
            NGL_IMAGE_INFO view{};
            if (NGL_IMAGE_INFO *pImage = pManager->GetResourceImage(reference, &view))
            {
                pTarget->DeleteImage();
                pTarget->DuplicateImage(pImage, nullptr);
                return;
            }
        }
        if (t == stateNormal)
            break;
    }
    pTarget->Invalidate(nullptr);
    pTarget->DeleteImage();
}

void NButtonSprite::Reset()
{
    // The shown picture is detached first, as it is one of those deleted in the loop.
    NSpriteServer::DeleteImage();
    for (int32_t s = 0; s < kStateCount; ++s)
    {
        m_imgState[s].DeleteImage();
        m_pStateImage[s] = nullptr;
    }
    // Notification and target are cleared before SetState, so the reset is neither reported to the
    // parent nor mirrored; the target keeps its last picture.
    m_bStatusNotify = 0;
    m_wstrReflectTarget = L"";
    SetState(m_nState);
}

// Reads the lasting state, so during a press it still gives the value from before the press.
bool NButtonSprite::IsChecked() const
{
    return (m_nType == typeCheck || m_nType == typeRadio) &&
           (m_nState == statePushed || m_nState == statePushedFocus || m_nState == statePushDisabled);
}

void NButtonSprite::SetCheck(bool bCheck)
{
    if (m_nType != typeCheck && m_nType != typeRadio)
        return;
    m_bChecked = bCheck ? 1 : 0;
    // Setting bit 1 turns 0 into 2 and 1 into 3, which keeps the hover part of the state.
    if (bCheck)
        SetState(m_nState > 3 ? statePushDisabled : m_nState | 2);
    else
        SetState(m_nState > 3 ? stateDisabled : m_nState & ~2);
}

// State reports carry the shown state first and nParam second. Clicks carry 0 first, so the second
// parameter is what tells them apart: 0 for a left click, and by style default 1 for a state
// report and 2 for a right click.
void NButtonSprite::SetStatusNotification(int32_t nParam)
{
    m_bStatusNotify = 1;
    m_nStatusParam = nParam;
}

void NButtonSprite::SetRightClick(int32_t nParam)
{
    m_bRightClick = 1;
    m_nRightClickParam = nParam;
}

void NButtonSprite::SetPushRepeat(int32_t nBefore, int32_t nInterval)
{
    m_nBeforeRepeat = nBefore;
    m_nRepeatInterval = nInterval;
    // A negative delay or an interval of 0 or less means no repeat. The timer flag is only ever
    // set here, not taken back.
    if (nBefore >= 0 && nInterval > 0)
        m_dwBasicFlags |= basicTimer;
}

void NButtonSprite::Notify(uint32_t nParam1, uint32_t nParam2)
{
    if (NSpriteInterface *pParent = ParentInterface())
        pParent->NotifyParent(this, nParam1, nParam2, 0, false);
}

// After a disabled spell m_nShowState is 4 or 5, and ApplyState would keep it because m_nState has
// not changed, so it is reset first. Enabling a button that is being pressed is the exception and
// leaves the press on screen.
void NButtonSprite::EnableInput(bool flagEnable)
{
    const bool bActive = m_nShowState == stateActivePushed;
    NSpriteInterface::EnableInput(flagEnable);
    if (!(flagEnable && bActive))
        m_nShowState = m_nState;
    SetState(m_nState);
}

bool NButtonSprite::IsHitPoint(int32_t x, int32_t y)
{
    const NGL_POINT pt = ParentToLocal(x, y);
    // The shape comes from the mask or the normal picture, whatever state is shown, so the hit
    // area does not shift with the state.
    const NGL_IMAGE_INFO *pHit = m_pMask != nullptr ? m_pMask : m_pStateImage[stateNormal];
    // A point the picture does not take may still fall in the hit area of
    // step two (flag bit 0 makes the whole rectangle the area).
    if (Inside(pHit, pt))
    {
        const uint32_t pixel = ReadPixel(pHit, pt.x, pt.y);
        bool bHit = true;
        // Alpha counts as hit from 128 up, a key-colour picture wherever the pixel differs from
        // the key, and a grey mask wherever it is not zero. A picture of another format is hit
        // over its whole rectangle.
        if ((pHit->format & NGL_FORMAT_FLAG_ALPHA) != 0)
            bHit = (pixel >> 24) >= 128;
        else if ((pHit->format & NGL_FORMAT_FLAG_CLIPPING) != 0)
            bHit = (pixel & 0xFFFFFF) != (pHit->keyColor & 0xFFFFFF);
        else if (pHit == m_pMask && (pHit->format & 0xFFFFFF) == NImageSprite::formatGrey)
            bHit = pixel != 0;
        if (bHit)
            return true;
    }
    if (m_nType == typeCheck || m_nType == typeRadio || (m_dwFlags & flagMaskHitArea) != 0)
        return Inside(GetStateImage(m_nShowState), pt);
    return false;
}

void NButtonSprite::OnMouseMove(uint32_t, int32_t, int32_t)
{
    // Odd states are 1, 3 and 5, so further moves over a hovered button neither repeat the sound
    // nor set the state again.
    if ((m_nState & 1) != 0)
        return;
    if (IsInputEnabled())
        RequestSound(m_wstrFocusSound.IsEmpty() ? L"IDSE_BUTTON_FOCUS" : static_cast<const wchar_t *>(m_wstrFocusSound),
                     0);
    // Tested again because RequestSound calls out of this method, and a state or input change made
    // meanwhile must not be overwritten.
    if ((m_nState & 1) != 0 || !IsInputEnabled())
        return;
    if (m_nType == typeCheck || m_nType == typeRadio)
        SetState(m_nState == statePushed || m_nState == statePushedFocus || m_nState == statePushDisabled
                     ? statePushedFocus
                     : stateFocus);
    else
        SetState(stateFocus);
}

// Drops the focus flag before SetState, or ApplyState would turn 0 and 2 back into their focus
// pictures. A checked button goes to statePushed even from a disabled state; while input is off,
// ApplyState still shows it as disabled.
void NButtonSprite::OnMouseLeave(uint32_t, int32_t, int32_t)
{
    m_bFocus = 0;
    if ((m_nType == typeCheck || m_nType == typeRadio) &&
        (m_nState == statePushed || m_nState == statePushedFocus || m_nState == statePushDisabled))
        SetState(statePushed);
    else
        SetState(stateNormal);
}

bool NButtonSprite::OnSetCursor(int32_t, int32_t)
{
    if (!IsInputEnabled())
        return false;
    return RequestCursor(m_wstrCursor.IsEmpty() ? L"IDC_FOCUS" : static_cast<const wchar_t *>(m_wstrCursor)) == 0;
}

void NButtonSprite::Press()
{
    RequestSound(m_wstrPushedSound.IsEmpty() ? L"IDSE_BUTTON_PUSHED" : static_cast<const wchar_t *>(m_wstrPushedSound),
                 0);
    // The delay is added to the start time here. With nBefore 500 and nInterval 100, a press at
    // 1000 stores 1500, so OnTimerEvent sends the first repeat at 1600 and the next at 1700.
    if (m_nType == typeCheck || m_nType == typeRadio)
        TakeFocus();
    else
        m_dwRepeatTime = Now() + static_cast<uint32_t>(m_nBeforeRepeat);
    SetState(stateActivePushed);
}

// Ends a press only while stateActivePushed is shown; otherwise the release is taken without a
// notification. The new state is set before Notify, so the parent's handler sees the result of the
// click.
bool NButtonSprite::Release(uint32_t nParam2)
{
    if (m_nShowState != stateActivePushed)
        return true;
    if (m_nType == typeCheck)
    {
        // m_bChecked still has the value from before the press, so this toggles: 0 goes to
        // statePushedFocus, 1 to stateFocus.
        SetState(m_bChecked != 0 ? stateFocus : statePushedFocus);
    }
    else if (m_nType == typeRadio)
    {
        SetState(statePushedFocus);
    }
    else
    {
        TakeFocus();
        // m_nState does not change here, so without this line ApplyState could keep
        // stateActivePushed on screen.
        m_nShowState = m_nState;
        SetState(m_nState);
    }
    Notify(0, nParam2);
    return true;
}

// A left click on a disabled button is still reported as handled, while the right-button handlers
// answer false unless SetRightClick was called and input is on.
bool NButtonSprite::OnLButtonDown(uint32_t, int32_t, int32_t)
{
    if (IsInputEnabled())
        Press();
    return true;
}

bool NButtonSprite::OnLButtonUp(uint32_t, int32_t, int32_t)
{
    if (!IsInputEnabled())
        return true;
    return Release(0);
}

bool NButtonSprite::OnRButtonDown(uint32_t, int32_t, int32_t)
{
    if (m_bRightClick == 0 || !IsInputEnabled())
        return false;
    Press();
    return true;
}

bool NButtonSprite::OnRButtonUp(uint32_t, int32_t, int32_t)
{
    if (m_bRightClick == 0 || !IsInputEnabled())
        return false;
    return Release(static_cast<uint32_t>(m_nRightClickParam));
}

bool NButtonSprite::OnTimerEvent(uint32_t nTimerId)
{
    if (m_nBeforeRepeat >= 0 && m_nRepeatInterval > 0 && m_nShowState == stateActivePushed && m_nType != typeCheck &&
        m_nType != typeRadio)
    {
        // The signed difference is negative until the initial delay is over and stays right when
        // the clock wraps. Advancing by the interval, not to the current time, keeps the rhythm; a
        // late timer catches up by one notification per event.
        if (static_cast<int32_t>(Now() - m_dwRepeatTime) >= m_nRepeatInterval)
        {
            Notify(0, 0);
            m_dwRepeatTime += static_cast<uint32_t>(m_nRepeatInterval);
        }
    }
    NSpriteInterface::OnTimerEvent(nTimerId);
    return false;
}

bool NButtonSprite::OnKeyMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam)
{
    if (m_bKeyInput == 0 || !IsInputEnabled())
        return NStaticTextSprite::OnKeyMessage(hWnd, nMessage, wParam, lParam);
    NSpriteInterface *pParent = ParentInterface();
    if (nMessage == kKeyDown && wParam == VK_SPACE)
    {
        // A radio button notifies on key down and becomes checked on key up; the other types
        // notify on key up.
        if (m_nType == typeRadio)
        {
            SetState(stateActivePushed);
            Notify(0, 0);
        }
        else if (m_nType == typeCheck)
        {
            SetState(stateActivePushed);
        }
        else
        {
            m_dwRepeatTime = Now() + static_cast<uint32_t>(m_nBeforeRepeat);
            SetState(stateActivePushed);
        }
        return true;
    }
    if (nMessage == kKeyDown && m_nType == typeRadio && pParent != nullptr)
    {
        const bool bBack = wParam == VK_LEFT || wParam == VK_UP;
        const bool bForward = wParam == VK_RIGHT || wParam == VK_DOWN;
        if (bBack || bForward)
        {
            // Goes on past hidden and disabled neighbours and moves only the focus. The key counts
            // as handled even when no neighbour qualifies.
            for (NSpriteInterface *p = pParent->FindNeighbour(this, bForward); p != nullptr;
                 p = pParent->FindNeighbour(p, bForward))
            {
                if (p->IsDrawable() && p->IsInputEnabled())
                {
                    p->TakeFocus();
                    break;
                }
            }
            return true;
        }
    }
    if (nMessage == kKeyUp && wParam == VK_SPACE)
    {
        if (m_nType == typeCheck)
        {
            // Plain states are enough here, as ApplyState shows the focus variant when the button
            // has the focus.
            SetState(m_bChecked != 0 ? stateNormal : statePushed);
            Notify(0, 0);
        }
        else if (m_nType == typeRadio)
        {
            SetState(statePushed);
        }
        else if (m_nShowState != stateNormal)
        {
            m_nShowState = m_nState;
            SetState(m_nState);
            Notify(0, 0);
        }
        TakeFocus();
        return true;
    }
    return NStaticTextSprite::OnKeyMessage(hWnd, nMessage, wParam, lParam);
}

void NButtonSprite::OnSetFocus()
{
    m_bFocus = 1;
    SetState(m_nState);
}

void NButtonSprite::OnKillFocus()
{
    m_bFocus = 0;
    // Goes by m_bChecked, so a hovered state 1 or 3 falls back to plain 0 or 2.
    SetState(m_bChecked != 0 ? statePushed : stateNormal);
}

void NButtonSprite::LoadStatusReflection(const NDescription *pElement)
{
    if (pElement == nullptr)
        return;
    m_wstrReflectTarget = pElement->GetAttribute(L"target", L"");
    for (int32_t i = 0; i < pElement->GetContentCount(); ++i)
    {
        const NDescription *pChild = pElement->GetContentAt(i);
        if (pChild == nullptr)
            continue;
        // A child element's tag is a state name, as in "pushed", and its image attribute the
        // reference for that state. Other tags are ignored, and states without an element keep
        // their earlier reference.
        for (int32_t s = 0; s < kStateCount; ++s)
            if (pChild->GetTag() == StateName(s))
                m_wstrReflectImage[s] = pChild->GetAttribute(L"image", L"");
    }
    // Mirrors the current state at once instead of waiting for the next change.
    SetState(m_nState);
}

// Picks out the elements for button behaviour and then gives the whole description to the base
// class, whose result is returned.
NSLResult NButtonSprite::LoadStyle(NDescription *pDescription)
{
    if (pDescription != nullptr)
    {
        for (int32_t i = 0; i < pDescription->GetContentCount(); ++i)
        {
            const NDescription *pElement = pDescription->GetContentAt(i);
            if (pElement == nullptr)
                continue;
            const NWideString &tag = pElement->GetTag();
            if (tag == L"status_reflection")
            {
                LoadStatusReflection(pElement);
            }
            else if (tag == L"status_notification")
            {
                SetStatusNotification(pElement->GetIntegerAttribute(L"parameter", 1));
            }
            else if (tag == L"right_click")
            {
                SetRightClick(pElement->GetIntegerAttribute(L"parameter", 2));
            }
            else if (tag == L"push_repeat")
            {
                // Without an interval attribute the value is 0, which leaves the repeat off.
                SetPushRepeat(pElement->GetIntegerAttribute(L"before_repeat", 0),
                              pElement->GetIntegerAttribute(L"interval", 0));
            }
        }
    }
    return NStaticTextSprite::LoadStyle(pDescription);
}
