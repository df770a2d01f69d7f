// The style readers of the form resource manager: every kind of control's
// creation record filled from its "system.inf" style element.  Integer
// attributes take their defaults when absent or unreadable; "child" means
// the first child element of the tag; a truth attribute is true only when
// it reads exactly "true".  Image references resolve into the caller's view
// headers, one per image attribute, never past the reader's count.
#include "base/ndescription.h"
#include "base/ngen_string.h"
#include "legacy/ui/ncombo_list_sprite.h"
#include "legacy/ui/nfont_object.h"
#include "legacy/ui/nform_resource_manager.h"
#include "legacy/ui/nlist_view_sprite.h"
#include "legacy/ui/nprogress_bar_sprite.h"
#include "legacy/ui/nscroll_bar_sprite.h"
#include "legacy/ui/nstatic_frame_sprite.h"
#include "legacy/ui/nstatic_text_sprite.h"
#include "legacy/ui/ntext_edit_sprite.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

const wchar_t kDefaultFace[] = L"ＭＳ Ｐゴシック";

// Accepts a null element and gives null, so a reader handed no style runs into its defaults or its
// missing-tag report.
const NDescription *Child(const NDescription *pElement, const wchar_t *pszTag)
{
    return pElement != nullptr ? pElement->SearchContent(0, pszTag, nullptr) : nullptr;
}

bool IsTrue(const NDescription *pElement, const wchar_t *pszName)
{
    return pElement->GetAttribute(pszName, L"") == L"true";
}

// Tells an absent attribute from an empty one, so that optional images are looked up only when the
// style names them.
bool HasAttribute(const NDescription *pElement, const wchar_t *pszName)
{
    return pElement->FindAttribute(pszName) >= 0;
}

// left + length - 1 without overflow for absurd values.
int32_t FarEdge(int32_t nStart, int32_t nLength)
{
    // Edges are inclusive: start 0 and length 640 give 639, and length 0 gives an edge one before
    // the start.
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t(nStart) + nLength - 1, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Text nodes and untagged content don't count. ReadScrollBarStyle uses this to tell an inline
// button style from a bare element.
bool HasChildElements(const NDescription *pElement)
{
    for (int32_t i = 0; i < pElement->GetContentCount(); ++i)
    {
        const NDescription *pChild = pElement->GetContentAt(i);
        if (pChild != nullptr && !pChild->IsTextNode() && !pChild->GetTag().IsEmpty())
            return true;
    }
    return false;
}

// Raises each dimension separately: images of 20 by 10 and 16 by 14 give 20 by 14. Null is
// skipped, so optional images can be passed untested.
void Grow(int32_t &nWidth, int32_t &nHeight, const NGL_IMAGE_INFO *pImage)
{
    if (pImage == nullptr)
        return;
    nWidth = std::max(nWidth, pImage->width);
    nHeight = std::max(nHeight, pImage->height);
}

} // namespace

// Sets defaults and overrides them from each child element that exists, so it has no failing path
// and a null style still gives a complete record. pRecord itself must not be null.
int32_t nglReadTextStyle(NGL_TEXT_STYLE *pRecord, const NDescription *pStyle)
{
    NGL_TEXT_STYLE &record = *pRecord;
    std::memset(&record, 0, sizeof(record));
    if (const NDescription *pArrange = Child(pStyle, L"arrange"))
    {
        static const wchar_t *const kNames[] = {L"left", L"top", L"right", L"center"};
        const NWideString align = pArrange->GetAttribute(L"align", L"left");
        // Stays 4 when align matches none of the names. A missing align reads as "left" and gives
        // 0, the same as a style without arrange.
        record.m_nArrange = 4;
        for (int32_t i = 0; i < 4; ++i)
            if (align == kNames[i])
                record.m_nArrange = i;
        record.m_nLineHeight = pArrange->GetIntegerAttribute(L"line_height", 16);
        record.m_nIndent = pArrange->GetIntegerAttribute(L"indent", 0);
        record.m_nPitch = pArrange->GetIntegerAttribute(L"pitch", 0);
        record.m_rect.left = pArrange->GetIntegerAttribute(L"left", 0);
        record.m_rect.top = pArrange->GetIntegerAttribute(L"top", 0);
        // The left edge must be set before this, since the far edge is counted from it: left 10
        // and width 100 give right 109.
        record.m_rect.right = FarEdge(record.m_rect.left, pArrange->GetIntegerAttribute(L"width", 640));
        record.m_rect.bottom = FarEdge(record.m_rect.top, pArrange->GetIntegerAttribute(L"height", 480));
    }
    else
    {
        // The same line height and area that an arrange element without attributes would give.
        record.m_nLineHeight = 16;
        record.m_rect = NGL_RECT{0, 0, 639, 479};
    }
    // Set ahead of the font element, so that a style without one still has a height and the
    // default character set; its face name then stays empty.
    record.m_font.lfHeight = 16;
    record.m_font.lfCharSet = 1;
    if (const NDescription *pFont = Child(pStyle, L"font"))
    {
        record.m_font.lfHeight = pFont->GetIntegerAttribute(L"size", 16);
        const NWideString faces = pFont->GetAttribute(L"face", kDefaultFace);
        NStaticTextSprite::StoreFace(record.m_font, faces);
        // 700 is the Windows weight FW_BOLD, 0 is FW_DONTCARE.
        record.m_font.lfWeight = IsTrue(pFont, L"bold") ? 700 : 0;
        record.m_font.lfItalic = IsTrue(pFont, L"italic") ? 1 : 0;
    }
    if (const NDescription *pText = Child(pStyle, L"text"))
    {
        record.m_rgbText = static_cast<uint32_t>(pText->GetIntegerAttribute(L"color", 0));
        record.m_nTextTransparency = pText->GetIntegerAttribute(L"transparency", 0);
    }
    // This value holds for a style without a shadow and equally for a shadow element without a
    // transparency. The border below follows the same rule.
    record.m_nShadowTransparency = 256;
    if (const NDescription *pShadow = Child(pStyle, L"shadow"))
    {
        record.m_xShadow = pShadow->GetIntegerAttribute(L"x", 1);
        record.m_yShadow = pShadow->GetIntegerAttribute(L"y", 1);
        record.m_rgbShadow = static_cast<uint32_t>(pShadow->GetIntegerAttribute(L"color", 0));
        record.m_nShadowTransparency = pShadow->GetIntegerAttribute(L"transparency", 256);
    }
    record.m_nBorderTransparency = 256;
    if (const NDescription *pBorder = Child(pStyle, L"border"))
    {
        // The flag follows the mere presence of the element, whatever its attributes say. The
        // shadow sets no such flag.
        record.m_dwFlags |= 1;
        record.m_rgbBorder = static_cast<uint32_t>(pBorder->GetIntegerAttribute(L"color", 0));
        record.m_nBorderTransparency = pBorder->GetIntegerAttribute(L"transparency", 256);
    }
    return 0;
}

// Usable even with a null element, which gives height 16, character set 1 and no face. With an
// element, a missing face becomes the default one instead.
void nglReadFontStyle(tagLOGFONTA *pFont, const NDescription *pElement)
{
    LOGFONTA &font = *pFont;
    std::memset(&font, 0, sizeof(font));
    font.lfCharSet = 1;
    font.lfHeight = 16;
    if (pElement == nullptr)
        return;
    font.lfHeight = pElement->GetIntegerAttribute(L"size", 16);
    const NString face(static_cast<const wchar_t *>(pElement->GetAttribute(L"face", kDefaultFace)));
    // One byte less than kFaceBytes is offered, which leaves the last one to the terminator in the
    // record zeroed above.
    NFontObject::CopyFaceName(font.lfFaceName, face, NFontObject::kFaceBytes - 1);
    if (IsTrue(pElement, L"bold"))
        font.lfWeight = 700;
    if (IsTrue(pElement, L"italic"))
        font.lfItalic = 1;
}

// A result of 1 leaves the record partly filled and is not reported, since this free function has
// no OnError to call.
int32_t nglReadListViewStyle(NGL_LIST_VIEW_STYLE *pRecord, const NDescription *pStyle)
{
    NGL_LIST_VIEW_STYLE &record = *pRecord;
    std::memset(&record, 0, sizeof(record));
    if (const NDescription *pArrange = Child(pStyle, L"arrange"))
    {
        if (pArrange->GetAttribute(L"type", L"") == L"sel_multiple")
            record.m_dwFlags |= NGL_LIST_VIEW_STYLE::flagMultiSelect;
        // 16 applies when only the attribute is missing; without an arrange element the height
        // stays 0.
        record.m_nLineHeight = pArrange->GetIntegerAttribute(L"line_height", 16);
    }
    static const wchar_t *const kStates[4] = {L"normal", L"focus", L"pushed", L"pushed_focus"};
    const NDescription *pNormal = Child(pStyle, L"normal");
    for (int32_t s = 0; s < 4; ++s)
    {
        // A state without its own element takes "normal" as a whole; attributes of the two are not
        // mixed. As the loop starts with "normal", a style lacking it fails at the first step even
        // if the other states exist.
        const NDescription *pLine = Child(pStyle, kStates[s]);
        if (pLine == nullptr)
            pLine = pNormal;
        if (pLine == nullptr)
            return 1;
        record.m_lineStyle[s].m_rgbBack = static_cast<uint32_t>(pLine->GetIntegerAttribute(L"back_color", 0));
        nglReadTextStyle(&record.m_lineStyle[s].m_textStyle, pLine);
    }
    return 0;
}

// Only the image element is required. A piece that isn't named, or whose reference fails, stays
// null and the call still succeeds, so users of the record have to expect null pieces.
NSLResult NFormResourceManager::ReadFramePieces(NGL_FRAME_PIECES &pieces, const NDescription *pStyle,
                                                NGL_IMAGE_INFO *pViews)
{
    std::memset(&pieces, 0, sizeof(pieces));
    const NDescription *pImage = Child(pStyle, L"image");
    if (pImage == nullptr)
    {
        OnError("static_frame スタイル : image タグが見つかりません。");
        return NSL_RESULT_FAILED;
    }
    // Row by row from the upper left, matching the slots of m_pPiece, with the middle at index 4.
    static const wchar_t *const kNames[9] = {L"upper_left", L"upper",      L"upper_right", L"left",       L"pane",
                                             L"right",      L"under_left", L"under",       L"under_right"};
    for (uint32_t i = 0; i < kFrameViews; ++i)
        if (HasAttribute(pImage, kNames[i]))
            pieces.m_pPiece[i] = GetResourceImage(pImage->GetAttribute(kNames[i]), &pViews[i]);
    return NSL_RESULT_SUCCESS;
}

// Needs six images, three for the frame and three for the bar; the first that can't be resolved
// ends the call with a partly filled record. Missing tags are reported through OnError, a failed
// image reference is not.
NSLResult NFormResourceManager::ReadProgressBarStyle(NGL_PROGRESS_BAR_STYLE &record, const NDescription *pStyle,
                                                     NGL_IMAGE_INFO *pViews)
{
    std::memset(&record, 0, sizeof(record));
    if (const NDescription *pArrange = Child(pStyle, L"arrange"))
    {
        // A type other than "vert", or none, means horizontal. Without an arrange element the
        // zeroed record stands, which is the vertical setting.
        record.m_bHorizontal = pArrange->GetAttribute(L"type", L"horz") == L"vert" ? 0 : 1;
        record.m_xBar = pArrange->GetIntegerAttribute(L"bar_x", 0);
        record.m_yBar = pArrange->GetIntegerAttribute(L"bar_y", 0);
    }
    const NDescription *pFrame = Child(pStyle, L"frame");
    if (pFrame == nullptr)
    {
        OnError("progress_bar スタイル : frame タグが見つかりません。");
        return NSL_RESULT_FAILED;
    }
    // Frame and bar share the name order left, right, way, so index i serves the frame and 3 + i
    // the bar, for images and view headers alike.
    const NGL_IMAGE_INFO **const pieces[6] = {&record.m_pFrameHead, &record.m_pFrameTail, &record.m_pFrameRepeat,
                                              &record.m_pBarHead,   &record.m_pBarTail,   &record.m_pBarRepeat};
    static const wchar_t *const kNames[3] = {L"left", L"right", L"way"};
    for (int32_t i = 0; i < 3; ++i)
        if ((*pieces[i] = GetResourceImage(pFrame->GetAttribute(kNames[i]), &pViews[i])) == nullptr)
            return NSL_RESULT_FAILED;
    const NDescription *pBar = Child(pStyle, L"bar");
    if (pBar == nullptr)
    {
        OnError("progress_bar スタイル : bar タグが見つかりません。");
        return NSL_RESULT_FAILED;
    }
    for (int32_t i = 0; i < 3; ++i)
        if ((*pieces[3 + i] = GetResourceImage(pBar->GetAttribute(kNames[i]), &pViews[3 + i])) == nullptr)
            return NSL_RESULT_FAILED;
    // The control's size comes from the frame alone: lengths add up along the bar, and the largest
    // measure counts across it. Horizontal pieces of 8 by 20, 8 by 20 and 4 by 18 give 20 by 20.
    // The loop above has already ruled out null pointers here.
    const NGL_IMAGE_INFO *frame[3] = {record.m_pFrameHead, record.m_pFrameTail, record.m_pFrameRepeat};
    int64_t nSum = 0;
    int32_t nMost = 0;
    for (const NGL_IMAGE_INFO *p : frame)
    {
        nSum += record.m_bHorizontal != 0 ? p->width : p->height;
        nMost = std::max(nMost, record.m_bHorizontal != 0 ? p->height : p->width);
    }
    // Summed in 64 bits and capped, because three large images could exceed an int32_t.
    const int32_t nLength = static_cast<int32_t>(std::min<int64_t>(nSum, std::numeric_limits<int32_t>::max()));
    record.m_nWidth = record.m_bHorizontal != 0 ? nLength : nMost;
    record.m_nHeight = record.m_bHorizontal != 0 ? nMost : nLength;
    return NSL_RESULT_SUCCESS;
}

// No path fails: a state without a usable image keeps a null image and a zeroed text style.
// Callers that need an image have to look at the record, not at the result.
NSLResult NFormResourceManager::ReadButtonStyle(NGL_BUTTON_STYLE &record, const NDescription *pStyle,
                                                NGL_IMAGE_INFO *pViews)
{
    std::memset(&record, 0, sizeof(record));
    if (const NDescription *pArrange = Child(pStyle, L"arrange"))
    {
        const NWideString type = pArrange->GetAttribute(L"type", L"button");
        // A type other than "button" and "check" becomes a radio button.
        record.m_nType = type == L"button" ? NButtonSprite::typePush
                                           : (type == L"check" ? NButtonSprite::typeCheck : NButtonSprite::typeRadio);
    }
    // The states tried for each state, in order (-1 ends a chain).
    static const int32_t kChains[NButtonSprite::kStateCount][4] = {{0, -1},    {1, 0, -1},   {2, 0, -1},  {3, 2, 0, -1},
                                                                   {4, 0, -1}, {5, 4, 2, 0}, {6, 3, 2, 0}};
    // For state 3 the row reads 3, 2, 0. The -1 is needed because short rows are padded with
    // zeros, which would be taken for state 0; the last two rows fill all four places and end with
    // the loop.
    for (int32_t s = 0; s < NButtonSprite::kStateCount; ++s)
    {
        const NDescription *pState = nullptr;
        for (int32_t index : kChains[s])
        {
            if (index < 0)
                break;
            if ((pState = Child(pStyle, NButtonSprite::StateName(index))) != nullptr)
                break;
        }
        if (pState == nullptr)
            continue;
        // The first element found decides; if its image fails, the rest of the chain isn't tried.
        // The view header is that of state s, not of the state found, so two states sharing one
        // element still have separate headers.
        record.m_pImage[s] = GetResourceImage(pState->GetAttribute(L"image"), &pViews[s]);
        if (record.m_pImage[s] == nullptr)
            continue;
        Grow(record.m_nWidth, record.m_nHeight, record.m_pImage[s]);
        nglReadTextStyle(&record.m_textStyle[s], pState);
    }
    // The mask takes slot 7, after the states, both in the images and in pViews, which is why
    // kButtonViews is 8. Its image counts towards the button's size like that of a state.
    if (const NDescription *pMask = Child(pStyle, L"mask"))
    {
        if (HasAttribute(pMask, L"image"))
            record.m_pImage[7] = GetResourceImage(pMask->GetAttribute(L"image"), &pViews[7]);
        Grow(record.m_nWidth, record.m_nHeight, record.m_pImage[7]);
        // Set by the attribute alone, even when the mask names no image.
        if (IsTrue(pMask, L"rect"))
            record.m_dwFlags |= NButtonSprite::flagMaskHitArea;
    }
    return NSL_RESULT_SUCCESS;
}

// Each of the four states needs an element and a thumb image; track, arrow buttons, column and
// progress images may be absent. Arrows can name a style by id, so the button styles have to be
// loaded before.
NSLResult NFormResourceManager::ReadScrollBarStyle(NGL_SCROLL_BAR_STYLE &record, const NDescription *pStyle,
                                                   NGL_IMAGE_INFO *pViews)
{
    std::memset(&record, 0, sizeof(record));
    if (const NDescription *pArrange = Child(pStyle, L"arrange"))
    {
        // bar_offset is the position across the bar. The position along it is set at the end, once
        // the size of the up button is known.
        if (pArrange->GetAttribute(L"type", L"vert") == L"vert")
            record.m_xBar = pArrange->GetIntegerAttribute(L"bar_offset", 0);
        else
        {
            record.m_bHorizontal = 1;
            record.m_yBar = pArrange->GetIntegerAttribute(L"bar_offset", 0);
        }
    }
    if (const NDescription *pTrack = Child(pStyle, L"track"))
    {
        record.m_rcTrack.left = pTrack->GetIntegerAttribute(L"left", 0);
        record.m_rcTrack.top = pTrack->GetIntegerAttribute(L"top", 0);
        record.m_rcTrack.right = pTrack->GetIntegerAttribute(L"right", 0);
        record.m_rcTrack.bottom = pTrack->GetIntegerAttribute(L"bottom", 0);
    }
    struct Arrow
    {
        const wchar_t *pszTag;
        NGL_BUTTON_STYLE *pRecord;
        NGL_IMAGE_INFO *pViews;
    };
    // The view headers are shared out as 8 for each arrow and 3 for each of the four states: 8 + 8
    // + 12 = 28, which is kScrollBarViews.
    const Arrow arrows[2] = {{L"up_button", &record.m_upButton, pViews},
                             {L"down_button", &record.m_downButton, pViews + kButtonViews}};
    for (const Arrow &arrow : arrows)
    {
        const NDescription *pElement = Child(pStyle, arrow.pszTag);
        if (pElement == nullptr)
            continue;
        // A style found by name wins, and the element's own children are used only when the name
        // finds nothing. With neither, the arrow becomes typeNone and has size 0.
        const NDescription *pButtonStyle = GetStyle(pElement->GetAttribute(L"style"));
        if (pButtonStyle == nullptr && HasChildElements(pElement))
            pButtonStyle = pElement;
        if (pButtonStyle == nullptr)
        {
            std::memset(arrow.pRecord, 0, sizeof(*arrow.pRecord));
            arrow.pRecord->m_nType = NButtonSprite::typeNone;
        }
        else if (ReadButtonStyle(*arrow.pRecord, pButtonStyle, arrow.pViews) != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
    }
    static const wchar_t *const kStates[4] = {L"normal", L"focus", L"tracking", L"disabled"};
    // State s uses headers 3 * s to 3 * s + 2 for thumb, column and progress, so the last one in
    // pViews is 16 + 11 = 27.
    NGL_IMAGE_INFO *pStateViews = pViews + 2 * kButtonViews;
    for (int32_t s = 0; s < 4; ++s)
    {
        const NDescription *pState = Child(pStyle, kStates[s]);
        if (pState == nullptr)
        {
            OnError(NString("scroll_bar スタイル : ") + NString(kStates[s]) + " タグが見つかりません。");
            return NSL_RESULT_FAILED;
        }
        const NWideString bar = pState->GetAttribute(L"bar");
        record.m_pThumb[s] = GetResourceImage(bar, &pStateViews[3 * s]);
        if (record.m_pThumb[s] == nullptr)
        {
            OnError(NString("scroll_bar スタイル : ") + NString(static_cast<const wchar_t *>(bar)) +
                    " つまみ画像の指定が不正です。");
            return NSL_RESULT_FAILED;
        }
        // Here a missing attribute or a failing reference leaves null and doesn't stop the read,
        // unlike the thumb.
        if (HasAttribute(pState, L"column"))
            record.m_pColumn[s] = GetResourceImage(pState->GetAttribute(L"column"), &pStateViews[3 * s + 1]);
        if (HasAttribute(pState, L"progress"))
            record.m_pProgress[s] = GetResourceImage(pState->GetAttribute(L"progress"), &pStateViews[3 * s + 2]);
        // Thumb and column count towards the control's size, the progress image doesn't.
        Grow(record.m_nWidth, record.m_nHeight, record.m_pThumb[s]);
        Grow(record.m_nWidth, record.m_nHeight, record.m_pColumn[s]);
    }
    // The arrows enter as a maximum in both directions, not as a sum; an absent arrow counts as 0.
    record.m_nWidth = std::max({record.m_nWidth, record.m_upButton.m_nWidth, record.m_downButton.m_nWidth});
    record.m_nHeight = std::max({record.m_nHeight, record.m_upButton.m_nHeight, record.m_downButton.m_nHeight});
    // The bar begins behind the up button. A vertical bar with bar_offset 2 and an up button 16
    // high gets m_xBar 2 and m_yBar 16.
    if (record.m_bHorizontal != 0)
        record.m_xBar = record.m_upButton.m_nWidth;
    else
        record.m_yBar = record.m_upButton.m_nHeight;
    return NSL_RESULT_SUCCESS;
}

// Only the frame element is required. The order of the steps matters: the size comes from the
// frame images, the text range from the size, and the edit element may then override that range.
NSLResult NFormResourceManager::ReadEditTextStyle(NGL_TEXT_EDIT_STYLE &record, const NDescription *pStyle,
                                                  NGL_IMAGE_INFO *pViews)
{
    std::memset(&record, 0, sizeof(record));
    if (const NDescription *pArrange = Child(pStyle, L"arrange"))
        record.m_nType = pArrange->GetAttribute(L"type", L"single") == L"multiline" ? 1 : 0;
    const NDescription *pFrame = Child(pStyle, L"frame");
    if (pFrame == nullptr)
    {
        OnError("edit_text スタイル : frame タグが見つかりません。");
        return NSL_RESULT_FAILED;
    }
    NGL_IMAGE_INFO **const pieces[3] = {&record.m_pFrameLeft, &record.m_pFrameRight, &record.m_pFrameMiddle};
    static const wchar_t *const kNames[3] = {L"left_image", L"right_image", L"text_way_image"};
    for (int32_t i = 0; i < 3; ++i)
        if (HasAttribute(pFrame, kNames[i]))
            *pieces[i] = GetResourceImage(pFrame->GetAttribute(kNames[i]), &pViews[i]);
    // The images set the size only if all three exist: their widths add up and the tallest gives
    // the height. With one missing the control is 1 by 1, even if the others were resolved.
    if (record.m_pFrameLeft != nullptr && record.m_pFrameRight != nullptr && record.m_pFrameMiddle != nullptr)
    {
        const int64_t nWidth =
            int64_t(record.m_pFrameLeft->width) + record.m_pFrameRight->width + record.m_pFrameMiddle->width;
        record.m_nWidth = static_cast<int32_t>(std::min<int64_t>(nWidth, std::numeric_limits<int32_t>::max()));
        record.m_nHeight =
            std::max({record.m_pFrameLeft->height, record.m_pFrameRight->height, record.m_pFrameMiddle->height});
    }
    else
    {
        record.m_nWidth = 1;
        record.m_nHeight = 1;
    }
    record.m_nTextTop = 0;
    // An inclusive edge, so a frame 24 high gives the range 0 to 23. Both values also serve as
    // defaults for the edit element below.
    record.m_nTextBottom = record.m_nHeight - 1;
    if (const NDescription *pCaret = Child(pStyle, L"caret"))
    {
        record.m_nCaretWidth = pCaret->GetIntegerAttribute(L"width", 0);
        record.m_nCaretHeight = pCaret->GetIntegerAttribute(L"height", 0);
        record.m_nBlinkInterval = pCaret->GetIntegerAttribute(L"interval", 500);
        record.m_rgbCaret = static_cast<uint32_t>(pCaret->GetIntegerAttribute(L"color", 500));
    }
    if (const NDescription *pFont = Child(pStyle, L"font"))
        nglReadFontStyle(&record.m_font, pFont);
    // The input method font starts as a copy of the text font, so it is usable in either case;
    // m_bImeFont tells whether the style gave one of its own.
    record.m_imeFont = record.m_font;
    record.m_bImeFont = 0;
    if (const NDescription *pImeFont = Child(pStyle, L"ime_font"))
    {
        // This clears the copy first, so an ime_font without a size gets 16 and not the size of
        // the text font.
        nglReadFontStyle(&record.m_imeFont, pImeFont);
        record.m_bImeFont = 1;
    }
    if (const NDescription *pEdit = Child(pStyle, L"edit"))
    {
        record.m_nTextTop = pEdit->GetIntegerAttribute(L"top", record.m_nTextTop);
        record.m_nTextBottom = pEdit->GetIntegerAttribute(L"bottom", record.m_nTextBottom);
        record.m_rgbText = static_cast<uint32_t>(pEdit->GetIntegerAttribute(L"color", 0));
        record.m_rgbSelText = static_cast<uint32_t>(pEdit->GetIntegerAttribute(L"sel_color", 0));
    }
    return NSL_RESULT_SUCCESS;
}

// Each part found adds its flag and fills its own part of the record; absent parts are skipped.
// The first part that fails ends the call, and the flags and parts read so far stay in the record.
NSLResult NFormResourceManager::ReadComboListStyle(NGL_COMBO_LIST_STYLE &record, const NDescription *pStyle,
                                                   NGL_IMAGE_INFO *pViews)
{
    std::memset(&record, 0, sizeof(record));
    if (const NDescription *pArrange = Child(pStyle, L"arrange"))
    {
        const NWideString type = pArrange->GetAttribute(L"type", L"");
        // An unknown or missing type gives 2, whereas a style without arrange keeps 0, the value
        // of "combolist".
        record.m_nType = type == L"combolist" ? 0 : (type == L"dropdown" ? 1 : 2);
    }
    static const wchar_t *const kParts[5] = {L"edit_text", L"drop_button", L"list_view", L"list_frame", L"list_scroll"};
    static const uint32_t kFlags[5] = {NGL_COMBO_LIST_STYLE::flagEdit, NGL_COMBO_LIST_STYLE::flagButton,
                                       NGL_COMBO_LIST_STYLE::flagList, NGL_COMBO_LIST_STYLE::flagFrame,
                                       NGL_COMBO_LIST_STYLE::flagScrollBar};
    for (int32_t i = 0; i < 5; ++i)
    {
        const NDescription *pElement = Child(pStyle, kParts[i]);
        if (pElement == nullptr)
            continue;
        record.m_dwFlags |= kFlags[i];
        // The part's own element stands in when no style is found. Unlike the scroll bar's arrows
        // it isn't checked for children, so an empty element goes on to the part's reader and is
        // judged there.
        const NDescription *pPart = GetStyle(pElement->GetAttribute(L"style"));
        if (pPart == nullptr)
            pPart = pElement;
        // Each part has a fixed block of 32 headers, enough for the largest user, the scroll bar
        // with its 28. The list view leaves its block untouched.
        NGL_IMAGE_INFO *pPartViews = pViews + i * kComboPartViews;
        NSLResult result = NSL_RESULT_SUCCESS;
        // The cases follow the order of kParts and kFlags, so a change to one of the three has to
        // be made in the others too.
        switch (i)
        {
        case 0:
            result = ReadEditTextStyle(record.m_edit, pPart, pPartViews);
            break;
        case 1:
            result = ReadButtonStyle(record.m_button, pPart, pPartViews);
            break;
        case 2:
            result = nglReadListViewStyle(&record.m_list, pPart);
            break;
        case 3:
            result = ReadFramePieces(record.m_frame, pPart, pPartViews);
            break;
        default:
            result = ReadScrollBarStyle(record.m_scrollBar, pPart, pPartViews);
            break;
        }
        if (result != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}
