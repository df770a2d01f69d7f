/*
 * Lays styled text out as glyph sprites, draws them into an image and shows a vertically
 * scrollable part of it. CreateText is the centre: it lays out first to learn the extent, sizes
 * m_imgText from that, draws shadow, border and text, and then lets SetVScrollPos set up the
 * visible rows. Text, face and style changes go through ChangeText, which repeats CreateText with
 * the stored style and size, so they take effect only once a text image exists. The free functions
 * also choose a face from a list and read a GDI font back into a LOGFONTA.
 */
#include "legacy/ui/nstatic_text_sprite.h"

#include "base/ndescription.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_font.h"
#include "kernels/ngl_image_draw_context.h"
#include "kernels/ngl_image_draw_prepare.h"
#include "legacy/sprite/nimage_sprite.h"
#include "legacy/ui/nfont_object.h"
#include "legacy/ui/nreal_font_image.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(NStaticTextSprite, NSpriteInterface)

namespace {

// Bottom edge used for left-arranged text instead of the style's own, so the rectangle's height
// does not limit a text that is to be scrolled.
const int32_t kLeftBottom = 32767;

// Draws each glyph once in a single colour, at its laid-out position shifted by (dx, dy). The
// glyph sprites are not moved, so the same layout serves the shadow, border and text passes. A
// glyph without an image, or one whose draw is refused, is skipped and the rest still appear.
void DrawGlyphPass(NGL_IMAGE_DRAW_CONTEXT *pContext, NRealFontImage *pFontImage, int32_t dx, int32_t dy, uint32_t rgb,
                   int32_t nTransparency)
{
    for (uint32_t i = 0; i < pFontImage->GetGlyphCount(); ++i)
    {
        NImageSprite *pGlyph = pFontImage->GetGlyphAt(static_cast<int32_t>(i));
        if (pGlyph == nullptr || pGlyph->GetImageInfo() == nullptr)
            continue;
        const NGL_POINT at = pGlyph->GetPosition();
        NGL_DRAW_PARAM param{};
        param.flags = 3;
        param.x = at.x + dx;
        param.y = at.y + dy;
        param.source = pGlyph->GetImageInfo();
        param.color1 = rgb;
        param.color2 = rgb;
        param.transparency = static_cast<uint32_t>(nTransparency);
        if (pContext->PrepareDrawImage(pContext, &param) == 0)
            pContext->DrawImage(pContext);
    }
}

// Carries the answer out of the GDI callback, which reaches it through lParam.
struct FaceSearch
{
    bool bTrueType;
};

// Returning 0 ends the enumeration, as one TrueType match settles the question; 1 asks for the
// next font.
int CALLBACK OnFontFamily(const LOGFONTA *, const TEXTMETRICA *, DWORD nType, LPARAM lParam)
{
    // A callback of GDI: nothing may leave it.
    try
    {
        if ((nType & TRUETYPE_FONTTYPE) != 0)
        {
            reinterpret_cast<FaceSearch *>(lParam)->bTrueType = true;
            return 0;
        }
        return 1;
    }
    catch (...)
    {
        return 0;
    }
}

bool HasTrueTypeFace(HDC hDC, const char *pszName, size_t nLength)
{
    // An empty face name would make GDI enumerate every family and so match any TrueType font. The
    // upper limit leaves room for the terminating zero that the cleared LOGFONTA supplies.
    if (hDC == nullptr || nLength == 0 || nLength >= LF_FACESIZE)
        return false;
    LOGFONTA lf{};
    // DEFAULT_CHARSET makes the enumeration cover the face in all its character sets, so a match
    // does not depend on one of them.
    lf.lfCharSet = DEFAULT_CHARSET;
    std::memcpy(lf.lfFaceName, pszName, nLength);
    FaceSearch search{false};
    ::EnumFontFamiliesExA(hDC, &lf, reinterpret_cast<FONTENUMPROCA>(&OnFontFamily), reinterpret_cast<LPARAM>(&search),
                          0);
    return search.bTrueType;
}

// Writes a name that need not be zero-terminated into the caller's buffer and returns the stored
// length, which is smaller than nLength when the name was cut. Without a buffer nothing is written
// and the result is 0.
uint32_t StoreResult(const char *pszText, size_t nLength, char *pszResult, uint32_t nResultBytes)
{
    if (pszResult == nullptr || nResultBytes == 0)
        return 0;
    std::string text(pszText, nLength);
    char field[NFontObject::kFaceBytes];
    // Buffers up to the size of a face field go through CopyFaceName; larger ones take the plain
    // copy below.
    if (nResultBytes <= NFontObject::kFaceBytes)
    {
        NFontObject::CopyFaceName(field, text.c_str(), nResultBytes - 1);
        std::memcpy(pszResult, field, nResultBytes);
        pszResult[nResultBytes - 1] = 0;
        return static_cast<uint32_t>(std::strlen(pszResult));
    }
    const size_t n = std::min<size_t>(nLength, nResultBytes - 1);
    std::memcpy(pszResult, pszText, n);
    pszResult[n] = 0;
    return static_cast<uint32_t>(n);
}

// A UTF-16 text in the system code page.
std::string ToSystem(const wchar_t *pszText)
{
    if (pszText == nullptr || *pszText == 0)
        return std::string();
    const int n = ::WideCharToMultiByte(CP_ACP, 0, pszText, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminating zero, so 1 means no text and 0 a failed conversion. For
    // "abc" it is 4: four bytes are written and the string is then cut to 3.
    if (n <= 1)
        return std::string();
    std::string text(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, pszText, -1, text.data(), n, nullptr, nullptr);
    text.resize(static_cast<size_t>(n - 1));
    return text;
}

} // namespace

int32_t nglLayoutStyledText(NRealFontImage *pFontImage, const NGL_TEXT_STYLE *pStyle, NGL_POINT *pExtent)
{
    // Cleared before the argument check, so the caller gets a zero extent even when there is
    // nothing to lay out.
    if (pExtent != nullptr)
        *pExtent = NGL_POINT{0, 0};
    if (pFontImage == nullptr || pStyle == nullptr)
        return 0;
    NGL_RECT area = pStyle->m_rect;
    if (pStyle->m_nArrange == NGL_TEXT_STYLE::arrangeLeft)
        area.bottom = kLeftBottom;

    KovaraGL::KGLFont *pFont = new KovaraGL::KGLFont;
    if (pFont != nullptr)
    {
        KSystem::KString strFace;
        KovaraGL::KGLFontStyle fontStyle{};
        fontStyle.SetLogFont(&pStyle->m_font, strFace);
        pFont->CreateFont(fontStyle);
    }
    // The font and the metrics are set before the switch below, because the right and centre cases
    // place the pen by the measured width of the text.
    pFontImage->SetFont(pFont);
    pFontImage->SetArea(area);
    pFontImage->SetLineHeight(pStyle->m_nLineHeight);
    pFontImage->SetIndent(pStyle->m_nIndent);
    pFontImage->SetPitch(pStyle->m_nPitch);

    const wchar_t *pText = pStyle->m_pwszText;
    // The rectangle is inclusive, hence the + 1 in the sums. For a text 30 wide in 0 to 99, right
    // gives 99 - 30 + 1 = 70 and centre gives (99 - 30 + 1) / 2 = 35. A text wider than the
    // rectangle starts left of it: at width 120, right gives -20 and centre -10.
    switch (pStyle->m_nArrange)
    {
    // Vertical writing runs its columns from right to left, so the pen starts at the right edge.
    case NGL_TEXT_STYLE::arrangeTop:
        pFontImage->SetVertical(true);
        pFontImage->SetPen(NGL_POINT{area.right, area.top});
        break;
    case NGL_TEXT_STYLE::arrangeRight:
        pFontImage->SetPen(NGL_POINT{area.right - pFontImage->MeasureText(pText) + 1, area.top});
        break;
    case NGL_TEXT_STYLE::arrangeCenter:
        pFontImage->SetPen(
            NGL_POINT{area.left + (area.right - area.left - pFontImage->MeasureText(pText) + 1) / 2, area.top});
        break;
    default:
        pFontImage->SetPen(NGL_POINT{area.left, area.top});
        break;
    }
    // Distributed text gets its start and width directly; for 0 to 99 the width is 100.
    if (pStyle->m_nArrange == NGL_TEXT_STYLE::arrangeAccordance)
        pFontImage->OutputDistributed(pText, area.left, area.top, area.right - area.left + 1);
    else
        pFontImage->OutputText(pText);

    if (pExtent != nullptr)
    {
        // The extent is measured from the origin, not from the area's corner, so it can serve
        // directly as an image size. Glyph rectangles are inclusive: a rightmost pixel of 59 gives
        // a width of 60. Parts at negative positions do not add to it.
        for (uint32_t i = 0; i < pFontImage->GetGlyphCount(); ++i)
        {
            NImageSprite *pGlyph = pFontImage->GetGlyphAt(static_cast<int32_t>(i));
            NGL_RECT rect{0, 0, -1, -1};
            if (pGlyph == nullptr || pGlyph->GetRect(rect) == nullptr)
                continue;
            pExtent->x = std::max(pExtent->x, rect.right + 1);
            pExtent->y = std::max(pExtent->y, rect.bottom + 1);
        }
    }
    return 0;
}

int32_t nglDrawStyledText(NGL_IMAGE_DRAW_CONTEXT *pContext, NRealFontImage *pFontImage, const NGL_TEXT_STYLE *pStyle)
{
    if (pContext == nullptr || pFontImage == nullptr || pStyle == nullptr)
        return 0;
    // The cast turns negative values into large ones, so only 0 to 255 draws a shadow; -1, for
    // instance, switches it off, while 0 does not.
    if (static_cast<uint32_t>(pStyle->m_nShadowTransparency) < 256)
        DrawGlyphPass(pContext, pFontImage, pStyle->m_xShadow, pStyle->m_yShadow, pStyle->m_rgbShadow,
                      pStyle->m_nShadowTransparency);
    if ((pStyle->m_dwFlags & NGL_TEXT_STYLE::flagBorder) != 0)
    {
        // The glyphs are drawn in place and one pixel to each of the four sides. The text pass
        // that follows covers the middle and leaves the rim showing, so the order of the passes
        // matters.
        static const int32_t kOffsets[5][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        for (const auto &offset : kOffsets)
            DrawGlyphPass(pContext, pFontImage, offset[0], offset[1], pStyle->m_rgbBorder,
                          pStyle->m_nBorderTransparency);
    }
    DrawGlyphPass(pContext, pFontImage, 0, 0, pStyle->m_rgbText, pStyle->m_nTextTransparency);
    return 0;
}

// For "A;B;C" the separators are at 1 and 3: A and B are tested in turn, and C is returned
// untested if neither has a TrueType font. With "A;" the last name is empty, so a failed test of A
// gives an empty result.
uint32_t nglResolveFontFace(const char *pszFaces, char *pszResult, uint32_t nResultBytes)
{
    if (pszFaces == nullptr)
        pszFaces = "";
    const size_t nLength = std::strlen(pszFaces);
    // The ';' positions, double-byte characters skipped.
    std::vector<size_t> separators;
    for (size_t i = 0; i < nLength; ++i)
    {
        // The second byte of a double-byte character is stepped over, so it cannot be taken for a
        // separator.
        if (::IsDBCSLeadByte(static_cast<BYTE>(pszFaces[i])) && i + 1 < nLength)
            ++i;
        else if (pszFaces[i] == ';')
            separators.push_back(i);
    }
    if (separators.empty() || pszFaces[0] == ';')
        return StoreResult(pszFaces, nLength, pszResult, nResultBytes);
    // If no context can be made, each test fails and the last name is chosen.
    HDC hDC = ::CreateCompatibleDC(nullptr);
    size_t nStart = 0;
    for (size_t nEnd : separators)
    {
        if (HasTrueTypeFace(hDC, pszFaces + nStart, nEnd - nStart))
        {
            if (hDC != nullptr)
                ::DeleteDC(hDC);
            return StoreResult(pszFaces + nStart, nEnd - nStart, pszResult, nResultBytes);
        }
        nStart = nEnd + 1;
    }
    if (hDC != nullptr)
        ::DeleteDC(hDC);
    return StoreResult(pszFaces + nStart, nLength - nStart, pszResult, nResultBytes);
}

int32_t nglGetFontStyle(HFONT hFont, LOGFONTA *pLogFont)
{
    if (pLogFont == nullptr)
        return 1;
    // The fallback is written before anything can fail, so each later failure leaves a zeroed
    // record with height 16.
    std::memset(pLogFont, 0, sizeof(*pLogFont));
    pLogFont->lfHeight = 16;
    if (hFont == nullptr)
        return 1;
    HDC hDC = ::CreateCompatibleDC(nullptr);
    if (hDC == nullptr)
        return 1;
    HGDIOBJ hOld = ::SelectObject(hDC, hFont);
    int32_t nResult = 1;
    // The first call only asks for the size of the block, which varies with the names stored
    // behind the structure. It gives 0 for a font without outline metrics, such as a bitmap font,
    // and the fallback then stands.
    const UINT nSize = ::GetOutlineTextMetricsA(hDC, 0, nullptr);
    if (nSize >= sizeof(OUTLINETEXTMETRICA))
    {
        std::vector<uint8_t> bytes(nSize);
        OUTLINETEXTMETRICA *pMetrics = reinterpret_cast<OUTLINETEXTMETRICA *>(bytes.data());
        if (::GetOutlineTextMetricsA(hDC, nSize, pMetrics) != 0)
        {
            const TEXTMETRICA &tm = pMetrics->otmTextMetrics;
            // tmHeight is the full cell height, which is what a positive lfHeight means to GDI.
            pLogFont->lfHeight = tm.tmHeight;
            pLogFont->lfWeight = tm.tmWeight;
            pLogFont->lfItalic = tm.tmItalic;
            pLogFont->lfUnderline = tm.tmUnderlined;
            pLogFont->lfStrikeOut = tm.tmStruckOut;
            pLogFont->lfCharSet = tm.tmCharSet;
            pLogFont->lfPitchAndFamily = tm.tmPitchAndFamily;
            // The face name is an offset into the block.
            const uintptr_t nOffset = reinterpret_cast<uintptr_t>(pMetrics->otmpFaceName);
            // The offset must fall inside the block, and strnlen stops at the block's end even if
            // no zero is found there.
            if (nOffset > 0 && nOffset < nSize)
            {
                const char *pszFace = reinterpret_cast<const char *>(bytes.data() + nOffset);
                const size_t nFace = strnlen(pszFace, nSize - nOffset);
                NFontObject::CopyFaceName(pLogFont->lfFaceName, std::string(pszFace, nFace).c_str(),
                                          NFontObject::kFaceBytes - 1);
            }
            nResult = 0;
        }
    }
    // The font belongs to the caller; it is selected out again before the context is deleted, and
    // not deleted itself.
    if (hOld != nullptr)
        ::SelectObject(hDC, hOld);
    ::DeleteDC(hDC);
    return nResult;
}

NStaticTextSprite::NStaticTextSprite() : m_nWidth(0), m_nHeight(0), m_nScrollRange(0), m_nScrollPos(0)
{
    // Also makes m_pwszText null, which it stays in the stored style; the text itself is kept in
    // m_wstrText.
    std::memset(&m_style, 0, sizeof(m_style));
}

NStaticTextSprite::~NStaticTextSprite()
{
    // The view goes before the image it shows.
    NGLImage::DeleteImage();
    m_imgText.DeleteImage();
}

const char *NStaticTextSprite::ImageBufferMessage()
{
    return "画像バッファの作成に失敗しました。";
}

const char *NStaticTextSprite::NotCreatedMessage()
{
    return "静テキストオブジェクトが作成されていません。";
}

// The byte limit is 2^28 at four bytes a pixel, or 67,108,864 pixels: 8192 x 8192 and 16384 x 4096
// just pass, 16384 x 16384 does not. The sides are tested first, so the product cannot overflow. A
// side of 0 is accepted.
bool NStaticTextSprite::ImageSizeAllowed(int64_t nWidth, int64_t nHeight)
{
    return nWidth >= 0 && nHeight >= 0 && nWidth <= kMaxImageSide && nHeight <= kMaxImageSide &&
           nWidth * nHeight * 4 <= (int64_t(1) << 28);
}

NWideString NStaticTextSprite::GetText()
{
    return m_wstrText;
}

// Drops the result; a caller that has to know about a failure uses ChangeText.
void NStaticTextSprite::SetText(const wchar_t *pszText)
{
    ChangeText(pszText);
}

bool NStaticTextSprite::IsHitPoint(int32_t, int32_t)
{
    return false;
}

// The layout goes into a local font image and comes first, because its extent decides the size of
// the text image.
NSLResult NStaticTextSprite::CreateText(const NGL_TEXT_STYLE &style, int32_t nWidth, int32_t nHeight)
{
    NRealFontImage fontImage;
    NGL_POINT extent{0, 0};
    if (nglLayoutStyledText(&fontImage, &style, &extent) != 0)
        return NSL_RESULT_FAILED;
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    // The text may be the stored one itself.
    const NWideString text(style.m_pwszText);
    m_wstrText = text;

    // The view goes before the image it shows.
    NSpriteServer::DeleteImage();
    // The image covers at least the sprite and grows with the text. A text 150 high in a sprite
    // 100 high gives an image of 150 and a scroll range of 50.
    const int32_t nImageWidth = std::max(extent.x, nWidth);
    const int32_t nImageHeight = std::max(extent.y, nHeight);
    if (!ImageSizeAllowed(nImageWidth, nImageHeight) ||
        m_imgText.CreateImage(NImageSprite::formatAlpha, nImageWidth, nImageHeight, 32, 0) == nullptr)
    {
        // Without a text image, ChangeText answers with the not-created message until a later
        // CreateText succeeds.
        m_imgText.DeleteImage();
        return nslResultFromText(ImageBufferMessage());
    }
    // Drawing uses the glyphs already laid out and does not read style.m_pwszText, which may have
    // pointed into the text replaced above.
    if (NGL_IMAGE_DRAW_CONTEXT *pContext = nglCreateImageDrawContext())
    {
        if (pContext->AttachTarget(pContext, m_imgText.GetImageInfo(), nullptr, nullptr) == 0)
            nglDrawStyledText(pContext, &fontImage, &style);
        pContext->Release(pContext);
    }
    m_nScrollRange = std::max(0, nImageHeight - nHeight);
    // No valid position equals -1, so SetVScrollPos(0) cannot return early as unchanged and does
    // set up the view of the new image.
    m_nScrollPos = -1;
    SetVScrollPos(0);
    m_style = style;
    // The pointer is not owned and may not outlive this call, so it is not kept; ChangeText
    // supplies a new one for each rebuild.
    m_style.m_pwszText = nullptr;
    return 0;
}

NSLResult NStaticTextSprite::ChangeText(const wchar_t *pszText)
{
    if (m_imgText.GetImageInfo() == nullptr)
        return nslResultFromText(NotCreatedMessage());
    const NWideString text(pszText);
    // Works on a copy, so m_style keeps its null text pointer and CreateText is not handed a
    // reference to the member it overwrites.
    NGL_TEXT_STYLE style = m_style;
    // A null text is passed on as null, not as an empty string.
    style.m_pwszText = pszText != nullptr ? static_cast<const wchar_t *>(text) : nullptr;
    return CreateText(style, m_nWidth, m_nHeight);
}

// LOGFONTA holds its face in the system code page, so the list is converted before one name is
// picked from it. A null list ends up as an empty name.
void NStaticTextSprite::StoreFace(LOGFONTA &font, const wchar_t *pszFaces)
{
    const std::string faces = ToSystem(pszFaces);
    char field[NFontObject::kFaceBytes];
    nglResolveFontFace(faces.c_str(), field, sizeof(field));
    NFontObject::CopyFaceName(font.lfFaceName, field, NFontObject::kFaceBytes - 1);
}

void NStaticTextSprite::SetFontFace(const wchar_t *pszFace)
{
    // Before the first CreateText this changes only the stored style, which CreateText then
    // replaces with its own.
    StoreFace(m_style.m_font, pszFace);
    const NWideString text = m_wstrText;
    ChangeText(text);
}

// Updates the style in place: a missing child or attribute keeps the value already there, so a
// description may name just what it changes. The rectangle, border and pitch are not read.
void NStaticTextSprite::ReadTextStyle(const NDescription *pStyle, NGL_TEXT_STYLE &style)
{
    if (pStyle == nullptr)
        return;
    if (const NDescription *pArrange = pStyle->SearchContent(0, L"arrange", nullptr))
    {
        // The order must match the arrange values, as the index is stored directly: "center" is at
        // 3, which is arrangeCenter. An unknown name leaves the arrangement as it was.
        static const wchar_t *const kNames[] = {L"left", L"top", L"right", L"center", L"accordance"};
        const NWideString align = pArrange->GetAttribute(L"align", L"");
        for (int32_t i = 0; i < 5; ++i)
            if (align == kNames[i])
                style.m_nArrange = i;
        style.m_nLineHeight = pArrange->GetIntegerAttribute(L"line_height", style.m_nLineHeight);
        style.m_nIndent = pArrange->GetIntegerAttribute(L"indent", style.m_nIndent);
    }
    if (const NDescription *pFont = pStyle->SearchContent(0, L"font", nullptr))
    {
        style.m_font.lfHeight = pFont->GetIntegerAttribute(L"size", style.m_font.lfHeight);
        // Tested for presence first, so that a missing attribute does not clear the face.
        if (pFont->FindAttribute(L"face") >= 0)
        {
            const NWideString faces = pFont->GetAttribute(L"face", L"");
            StoreFace(style.m_font, faces);
        }
        // Only the exact words "true" and "false" count; anything else keeps the weight. 700 and
        // 400 are GDI's bold and normal.
        const NWideString bold = pFont->GetAttribute(L"bold", L"");
        if (bold == L"true")
            style.m_font.lfWeight = 700;
        else if (bold == L"false")
            style.m_font.lfWeight = 400;
        const NWideString italic = pFont->GetAttribute(L"italic", L"");
        if (italic == L"true")
            style.m_font.lfItalic = 1;
        else if (italic == L"false")
            style.m_font.lfItalic = 0;
    }
    if (const NDescription *pText = pStyle->SearchContent(0, L"text", nullptr))
    {
        style.m_rgbText =
            static_cast<uint32_t>(pText->GetIntegerAttribute(L"color", static_cast<int32_t>(style.m_rgbText)));
        style.m_nTextTransparency = pText->GetIntegerAttribute(L"transparency", style.m_nTextTransparency);
    }
    if (const NDescription *pShadow = pStyle->SearchContent(0, L"shadow", nullptr))
    {
        style.m_xShadow = pShadow->GetIntegerAttribute(L"x", style.m_xShadow);
        style.m_yShadow = pShadow->GetIntegerAttribute(L"y", style.m_yShadow);
        style.m_rgbShadow =
            static_cast<uint32_t>(pShadow->GetIntegerAttribute(L"color", static_cast<int32_t>(style.m_rgbShadow)));
        // A value outside 0 to 255 turns the shadow off in nglDrawStyledText.
        style.m_nShadowTransparency = pShadow->GetIntegerAttribute(L"transparency", style.m_nShadowTransparency);
    }
}

NSLResult NStaticTextSprite::LoadStyle(NDescription *pDescription)
{
    // The style child is applied only when there is a text image to rebuild; the base class gets
    // the description in either case, and its result is returned.
    if (pDescription != nullptr && m_imgText.GetImageInfo() != nullptr)
    {
        if (const NDescription *pStyle = pDescription->SearchContent(0, L"style", nullptr))
        {
            ReadTextStyle(pStyle, m_style);
            const NWideString text = m_wstrText;
            ChangeText(text);
        }
    }
    return NSpriteInterface::LoadStyle(pDescription);
}

int32_t NStaticTextSprite::GetVScrollPos()
{
    return m_nScrollPos;
}

int32_t NStaticTextSprite::GetVScrollRange()
{
    return m_nScrollRange;
}

void NStaticTextSprite::SetVScrollPos(int32_t nPos)
{
    // Clamped to the scroll range: with a range of 50, a request for 70 becomes 50 and -5 becomes
    // 0.
    nPos = std::max(0, std::min(nPos, m_nScrollRange));
    if (nPos == m_nScrollPos)
        return;
    m_nScrollPos = nPos;
    const NGL_IMAGE_INFO *pText = m_imgText.GetImageInfo();
    if (pText == nullptr)
        return;
    // The rectangle is inclusive. For an image 150 high and a sprite 100 high, position 0 shows
    // rows 0 to 99 and position 50 rows 50 to 149. The text is not drawn again; scrolling only
    // picks other rows of m_imgText.
    const NGL_RECT rows{0, nPos, pText->width - 1, std::min(nPos + m_nHeight, pText->height) - 1};
    DuplicateImage(pText, &rows);
}
