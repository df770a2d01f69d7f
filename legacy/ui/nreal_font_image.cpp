/*
 * Turns text into positioned glyph sprites that are kept in a list and drawn later by DrawGlyphs.
 * Text becomes 16-bit codes, either UTF-16 or system code page, and PrepareCodes measures them and
 * sizes one scratch buffer for them. OutputText then alternates FitLine, which chooses where a
 * line ends, with DrawLine, which renders and places its glyphs; OutputDistributed spreads a
 * single line over a given width. Glyphs come from the KGLFont when one is set, otherwise from GDI
 * through a memory device context that BeginGdi prepares and EndGdi restores. The pen, m_xPos and
 * m_yPos, persists between OutputText calls, so text can continue on the same line.
 */
#include "legacy/ui/nreal_font_image.h"

#include "common/kovaragl/kgl_font.h"
#include "legacy/sprite/nimage_sprite.h"
#include "win32/kovara/ksys_platform.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(NRealFontImage, NSLObject)

namespace {

// The characters that may not begin a line.
const wchar_t kNoBreakSet[] = L",.!?;:)]，．、。！？；：」】）〕｝〉》』ぁぃぅぇぉっゃゅょァィゥェォッャュョー～";

const uint16_t kLineFeed = 0x0A;
const uint16_t kHyphen = 0x2D;
// The ideographic space in both code forms. It moves the pen but gets no glyph.
const uint16_t kWideSpaceUnicode = 0x3000;
const uint16_t kWideSpaceShiftJis = 0x8140;

// A glyph bitmap larger than this is taken as no bitmap: no font draws
// such a glyph, and the scratch buffer must stay bounded.
const uint64_t kMaxGlyphBytes = 1u << 24;

bool IsAsciiLetter(uint16_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

MAT2 IdentityMatrix()
{
    // The value fields are the whole parts of fixed-point numbers, so this is 1.0 on the diagonal
    // and no transformation.
    MAT2 m{};
    m.eM11.value = 1;
    m.eM22.value = 1;
    return m;
}

} // namespace

NRealFontImage::NRealFontImage()
    : m_rgbColor(0xFFFFFF), m_nTransparency(0), m_bAntialias(1), m_hFont(nullptr), m_pFont(nullptr), m_hDC(nullptr),
      m_pGlyphs(new NObjArray<NImageSprite>), m_rcArea{0, 0, 640, 480}, m_xPos(0), m_yPos(0), m_nLineHeight(16),
      m_nIndent(0), m_nPitch(0), m_nMinHyphenWord(6), m_nMaxCarry(3), m_bVertical(0), m_bWideApi(0),
      m_pfnGlyphOutline(nullptr), m_pfnCharWidth(nullptr), m_pfnCharAbc(nullptr), m_hOldObject(nullptr)
{
    // From XP on the 8-bit functions are chosen; earlier systems take the
    // UTF-16 ones.
    SelectGlyphApi(!IsWindowsVersionOrGreater(5, 1));
}

NRealFontImage::~NRealFontImage()
{
    // The KGLFont is owned and deleted here; m_hFont is not, and stays with whoever supplied it.
    delete m_pFont;
    if (m_hDC != nullptr)
        ::DeleteDC(m_hDC);
    delete m_pGlyphs;
}

// The function pointers and the form of the codes must change together, since the 8-bit functions
// expect code page codes and the wide ones UTF-16. The no-break set is rebuilt for the same
// reason, which discards its previous content.
void NRealFontImage::SelectGlyphApi(bool bWide)
{
    m_bWideApi = bWide ? 1 : 0;
    if (bWide)
    {
        m_pfnGlyphOutline = &::GetGlyphOutlineW;
        m_pfnCharWidth = &::GetCharWidthW;
        m_pfnCharAbc = &::GetCharABCWidthsW;
    }
    else
    {
        m_pfnGlyphOutline = &::GetGlyphOutlineA;
        m_pfnCharWidth = &::GetCharWidthA;
        m_pfnCharAbc = &::GetCharABCWidthsA;
    }
    SetDefaultNoBreak();
}

void NRealFontImage::SetDefaultNoBreak()
{
    if (m_bWideApi != 0)
    {
        m_wstrNoBreak = kNoBreakSet;
        return;
    }
    // One system code page code per character, kept as a 16-bit unit.
    m_wstrNoBreak = L"";
    for (const wchar_t *p = kNoBreakSet; *p != 0; ++p)
    {
        char bytes[4] = {};
        const int n = ::WideCharToMultiByte(CP_ACP, 0, p, 1, bytes, sizeof(bytes), nullptr, nullptr);
        uint16_t code = static_cast<uint8_t>(bytes[0]);
        // A double-byte character becomes lead * 256 + trail, the form ToCodes produces, so the
        // two can be compared directly. In Shift-JIS the ideographic comma is 0x81 0x41 and is
        // stored as 0x8141.
        if (n == 2)
            code = static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) * 256 + static_cast<uint8_t>(bytes[1]));
        m_wstrNoBreak += static_cast<wchar_t>(code);
    }
}

bool NRealFontImage::IsNoBreakChar(uint32_t nCode) const
{
    for (uint32_t i = 0; i < m_wstrNoBreak.GetLength(); ++i)
        if (static_cast<uint16_t>(m_wstrNoBreak.GetAt(i)) == nCode)
            return true;
    return false;
}

// m_wstrNoBreak follows the chosen GDI functions, not the font. With a KGLFont and the 8-bit
// functions selected it holds code page codes, so the built-in UTF-16 list is searched instead.
bool NRealFontImage::IsNoBreakCode(uint32_t nCode) const
{
    if (m_bWideApi != 0 || m_pFont == nullptr)
        return IsNoBreakChar(nCode);
    for (const wchar_t *p = kNoBreakSet; *p != 0; ++p)
        if (static_cast<uint16_t>(*p) == nCode)
            return true;
    return false;
}

// Takes ownership of the font. Passing the current font again keeps it alive, and null returns to
// the GDI path.
void NRealFontImage::SetFont(KovaraGL::KGLFont *pFont)
{
    if (pFont != m_pFont)
        delete m_pFont;
    m_pFont = pFont;
}

// Yields one code per UTF-16 unit, or one per code page character. Null, empty or unconvertible
// text leaves the list empty.
void NRealFontImage::ToCodes(const wchar_t *pwszText, std::vector<uint16_t> &codes) const
{
    codes.clear();
    if (pwszText == nullptr)
        return;
    const size_t nUnits = std::wcslen(pwszText);
    if (UsesUnicodeCodes())
    {
        codes.assign(pwszText, pwszText + nUnits);
        return;
    }
    if (nUnits == 0)
        return;
    const int nBytes =
        ::WideCharToMultiByte(CP_ACP, 0, pwszText, static_cast<int>(nUnits), nullptr, 0, nullptr, nullptr);
    if (nBytes <= 0)
        return;
    std::vector<char> bytes(static_cast<size_t>(nBytes));
    ::WideCharToMultiByte(CP_ACP, 0, pwszText, static_cast<int>(nUnits), bytes.data(), nBytes, nullptr, nullptr);
    for (int i = 0; i < nBytes; ++i)
    {
        const uint8_t lead = static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
        // A lead byte joins the byte after it: 0x82 0xA0 becomes the single code 0x82A0. A lead
        // byte at the very end has no partner and is kept alone, which avoids reading past the
        // buffer.
        if (::IsDBCSLeadByte(lead) && i + 1 < nBytes)
        {
            codes.push_back(static_cast<uint16_t>(lead * 256 + static_cast<uint8_t>(bytes[static_cast<size_t>(++i)])));
        }
        else
        {
            codes.push_back(lead);
        }
    }
}

// A KGLFont needs no device context, so nothing is selected for it and EndGdi has nothing to undo.
// For GDI the context is created on first use and kept until the destructor. A true result must be
// paired with EndGdi, or m_hFont stays selected in the context.
bool NRealFontImage::BeginGdi()
{
    m_hOldObject = nullptr;
    if (m_pFont != nullptr)
        return true;
    if (m_hDC == nullptr)
        m_hDC = ::CreateCompatibleDC(nullptr);
    if (m_hDC == nullptr)
        return false;
    if (m_hFont != nullptr)
        m_hOldObject = ::SelectObject(m_hDC, m_hFont);
    return true;
}

void NRealFontImage::EndGdi()
{
    if (m_hDC != nullptr && m_hOldObject != nullptr)
        ::SelectObject(m_hDC, m_hOldObject);
    m_hOldObject = nullptr;
}

// Returns the advance along the line and, when asked, the bytes the glyph bitmap needs. Nothing is
// drawn: both sources are called without a buffer just to report sizes. A glyph that cannot be
// measured counts as 0.
int32_t NRealFontImage::Measure(uint32_t nCode, uint32_t *pnBitmapSize)
{
    uint32_t nSize = 0;
    int32_t nAdvance = 0;
    if (m_pFont != nullptr)
    {
        KovaraGL::KGLGlyphMetrics metrics{};
        if (m_pFont->DrawGlyph(nullptr, 0, &metrics, static_cast<wchar_t>(nCode)) == 0)
        {
            nAdvance = metrics.advance;
            const uint64_t nBytes = static_cast<uint64_t>(std::max(metrics.imageWidth, 0)) *
                                    static_cast<uint64_t>(std::max(metrics.imageHeight, 0));
            nSize = nBytes <= kMaxGlyphBytes ? static_cast<uint32_t>(nBytes) : 0;
        }
    }
    else if (m_hDC != nullptr)
    {
        const MAT2 identity = IdentityMatrix();
        GLYPHMETRICS gm{};
        DWORD n = m_pfnGlyphOutline(m_hDC, nCode, GGO_GRAY8_BITMAP, &gm, 0, nullptr, &identity);
        // Some glyphs have no grey bitmap, so the 1-bit form is tried next, the same fallback that
        // Render uses.
        if (n == GDI_ERROR || static_cast<int32_t>(n) <= 0)
            n = m_pfnGlyphOutline(m_hDC, nCode, GGO_BITMAP, &gm, 0, nullptr, &identity);
        // An oversized glyph reports 0 and does not enlarge the buffer; Render later rejects what
        // does not fit.
        nSize = n != GDI_ERROR && n <= kMaxGlyphBytes ? n : 0;
        INT nWidth = 0;
        if (m_pfnCharWidth(m_hDC, nCode, nCode, &nWidth))
            nAdvance = nWidth;
    }
    if (pnBitmapSize != nullptr)
        *pnBitmapSize = nSize;
    return nAdvance;
}

NImageSprite *NRealFontImage::CreateGlyphSprite()
{
    return new NImageSprite;
}

// Takes ownership in either case: a sprite the list does not accept is deleted, so the caller must
// not use the pointer afterwards.
void NRealFontImage::AddGlyphSprite(NImageSprite *pSprite)
{
    if (pSprite != nullptr && m_pGlyphs->Add(pSprite) < 0)
        delete pSprite;
}

NImageSprite *NRealFontImage::GetGlyphAt(int32_t nIndex) const
{
    if (nIndex < 0 || static_cast<uint32_t>(nIndex) >= m_pGlyphs->GetSize())
        return nullptr;
    return m_pGlyphs->GetAt(static_cast<uint32_t>(nIndex));
}

// Empties the list only; the pen stays where the last output left it.
void NRealFontImage::DeleteGlyphs()
{
    m_pGlyphs->RemoveAll();
}

// Draws the glyphs from nFirst up to but not including nEnd. A negative or too large nEnd means
// the end of the list, so 0 and -1 draw everything.
int32_t NRealFontImage::DrawGlyphs(NGL_DRAW_CONTEXT *pContext, int32_t nFirst, int32_t nEnd)
{
    const int32_t nCount = static_cast<int32_t>(m_pGlyphs->GetSize());
    if (nEnd < 0 || nEnd > nCount)
        nEnd = nCount;
    for (int32_t i = std::max(nFirst, 0); i < nEnd; ++i)
        if (NImageSprite *pGlyph = m_pGlyphs->GetAt(static_cast<uint32_t>(i)))
            pGlyph->Draw(pContext);
    return 0;
}

// Horizontal lines follow each other downwards; vertical ones are columns that follow each other
// to the left. Returns the new pen coordinate along the line.
int32_t NRealFontImage::LineFeed(int32_t nIndent)
{
    if (m_bVertical == 0)
    {
        m_yPos += m_nLineHeight;
        m_xPos = m_rcArea.left + nIndent;
        return m_xPos;
    }
    m_xPos -= m_nLineHeight;
    m_yPos = m_rcArea.top + nIndent;
    return m_yPos;
}

// Copies a 1-bit or 8-bit bitmap, first row on top, into a new 8-bit grey sprite owned by the
// caller. Returns null for other depths, for sizes that are not positive and for inconsistent row
// lengths.
NImageSprite *NRealFontImage::MakeGlyphSprite(const BITMAPINFOHEADER *pHeader, const uint8_t *pBits)
{
    if (pHeader == nullptr || pBits == nullptr)
        return nullptr;
    const int32_t nWidth = pHeader->biWidth;
    const int32_t nHeight = pHeader->biHeight;
    const uint32_t nBits = pHeader->biBitCount;
    if (nWidth <= 0 || nHeight <= 0 || (nBits != 1 && nBits != 8))
        return nullptr;
    const uint64_t nRow = (static_cast<uint64_t>(nWidth) * nBits + 7) / 8;
    uint64_t nStride;
    // A given image size fixes the row length, which covers both unpadded KGLFont rows and padded
    // GDI rows. Without one, rows are rounded up to 4 bytes: 10 pixels of 8 bits give (80 + 31) /
    // 8 = 13, masked to 12.
    if (pHeader->biSizeImage != 0)
        nStride = pHeader->biSizeImage / static_cast<uint32_t>(nHeight);
    else
        nStride = ((static_cast<uint64_t>(nBits) * static_cast<uint64_t>(nWidth) + 31) / 8) & ~uint64_t(3);
    // Rows shorter than the width would be read past the bitmap.
    if (nStride < nRow || nStride * static_cast<uint64_t>(nHeight) > kMaxGlyphBytes)
        return nullptr;
    NImageSprite *pSprite = CreateGlyphSprite();
    if (pSprite == nullptr)
        return nullptr;
    NGL_IMAGE_INFO *pImage = pSprite->CreateImage(NImageSprite::formatGrey, nWidth, nHeight, 8, 0);
    if (pImage == nullptr)
    {
        delete pSprite;
        return nullptr;
    }
    for (int32_t y = 0; y < nHeight; ++y)
    {
        const uint8_t *pSource = pBits + static_cast<size_t>(nStride) * static_cast<size_t>(y);
        uint8_t *pTarget = pImage->pixels + static_cast<ptrdiff_t>(pImage->bytesPerLine) * y;
        if (nBits == 8)
        {
            std::memcpy(pTarget, pSource, static_cast<size_t>(nWidth));
        }
        else
        {
            for (int32_t x = 0; x < nWidth; ++x)
                pTarget[x] = (pSource[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
        }
    }
    return pSprite;
}

// Turns the glyph 90 degrees clockwise for vertical text. The old sprite is consumed whether or
// not this succeeds, so the caller must replace its pointer with the result, which can be null.
NImageSprite *NRealFontImage::RotateGlyphSprite(NImageSprite *pSprite)
{
    if (pSprite == nullptr)
        return nullptr;
    const NGL_IMAGE_INFO *pOld = pSprite->GetImageInfo();
    NImageSprite *pNew = pOld != nullptr ? CreateGlyphSprite() : nullptr;
    NGL_IMAGE_INFO *pImage =
        pNew != nullptr ? pNew->CreateImage(pOld->format, pOld->height, pOld->width, pOld->bitsPerPixel, 0) : nullptr;
    if (pImage == nullptr)
    {
        delete pNew;
        delete pSprite;
        return nullptr;
    }
    for (int32_t r = 0; r < pOld->height; ++r)
    {
        const uint8_t *pRow = pOld->pixels + static_cast<ptrdiff_t>(pOld->bytesPerLine) * r;
        // Old row r becomes a column counted from the right: in a glyph 3 rows high the top left
        // pixel moves to row 0, column 2. The copy moves single bytes and so relies on 8-bit
        // pixels.
        for (int32_t c = 0; c < pOld->width; ++c)
            pImage->pixels[static_cast<ptrdiff_t>(pImage->bytesPerLine) * c + (pOld->height - 1 - r)] = pRow[c];
    }
    delete pSprite;
    return pNew;
}

void NRealFontImage::ExpandGrayLevels(NGL_IMAGE_INFO *pImage)
{
    if (pImage == nullptr || pImage->pixels == nullptr)
        return;
    for (int32_t y = 0; y < pImage->height; ++y)
    {
        uint8_t *pRow = pImage->pixels + static_cast<ptrdiff_t>(pImage->bytesPerLine) * y;
        // GGO_GRAY8_BITMAP yields levels 0 to 64. Dividing by 63 sends 32 to 129 and 63 to 255;
        // level 64 would give 259 and wrap in a byte, hence the limit.
        for (int32_t x = 0; x < pImage->width; ++x)
            pRow[x] = static_cast<uint8_t>(std::min(255, pRow[x] * 255 / 63));
    }
}

// Draws one code into the scratch buffer and copies it into a new sprite. The result has a null
// sprite when there is nothing to show or the bitmap does not fit the buffer. KGLFont glyphs fill
// nTop and nAscent, GDI glyphs nOriginY, so callers must pick the placement formula by source.
NRealFontImage::Glyph NRealFontImage::Render(uint32_t nCode, std::vector<uint8_t> &buffer)
{
    Glyph glyph{};
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biPlanes = 1;
    bool bGrey = false;
    if (m_pFont != nullptr)
    {
        KovaraGL::KGLGlyphMetrics metrics{};
        metrics.imageLeft = metrics.imageTop = metrics.imageWidth = metrics.imageHeight = 0;
        if (m_pFont->DrawGlyph(buffer.data(), static_cast<uint32_t>(buffer.size()), &metrics,
                               static_cast<wchar_t>(nCode)) != 0)
            return glyph;
        const uint64_t nBytes = static_cast<uint64_t>(std::max(metrics.imageWidth, 0)) *
                                static_cast<uint64_t>(std::max(metrics.imageHeight, 0));
        if (nBytes > buffer.size())
            return glyph;
        glyph.nOriginX = metrics.imageLeft;
        glyph.nTop = metrics.imageTop;
        glyph.nAscent = metrics.ascent;
        glyph.nBoxHeight = metrics.imageHeight;
        header.biWidth = metrics.imageWidth;
        header.biHeight = metrics.imageHeight;
        header.biBitCount = 8;
        header.biSizeImage = static_cast<DWORD>(nBytes);
    }
    else
    {
        if (m_hDC == nullptr)
            return glyph;
        const MAT2 identity = IdentityMatrix();
        GLYPHMETRICS gm{};
        DWORD n = GDI_ERROR;
        if (m_bAntialias != 0)
        {
            n = m_pfnGlyphOutline(m_hDC, nCode, GGO_GRAY8_BITMAP, &gm, static_cast<DWORD>(buffer.size()), buffer.data(),
                                  &identity);
            bGrey = n != GDI_ERROR && n != 0;
        }
        if (!bGrey)
            n = m_pfnGlyphOutline(m_hDC, nCode, GGO_BITMAP, &gm, static_cast<DWORD>(buffer.size()), buffer.data(),
                                  &identity);
        // A result of 0 means a glyph without a bitmap, such as a space.
        if (n == GDI_ERROR || n == 0 || n > buffer.size())
            return glyph;
        const int32_t nWidth = static_cast<int32_t>(gm.gmBlackBoxX);
        int32_t nHeight = static_cast<int32_t>(gm.gmBlackBoxY);
        const uint64_t nRow = bGrey ? ((static_cast<uint64_t>(nWidth) + 3) & ~uint64_t(3))
                                    : ((static_cast<uint64_t>(nWidth) + 31) / 32) * 4;
        // The bitmap can hold one row more than the black box reports. For a grey glyph 10 wide
        // and 15 high a row takes 12 bytes, so 192 bytes mean 16 rows; the height is raised so
        // that the last one is not lost.
        if (n == nRow * static_cast<uint64_t>(nHeight + 1))
            ++nHeight;
        glyph.nOriginX = gm.gmptGlyphOrigin.x;
        glyph.nOriginY = gm.gmptGlyphOrigin.y;
        glyph.nBoxHeight = nHeight;
        header.biWidth = nWidth;
        header.biHeight = nHeight;
        header.biBitCount = bGrey ? 8 : 1;
        header.biSizeImage = n;
    }
    glyph.pSprite = MakeGlyphSprite(&header, buffer.data());
    if (glyph.pSprite != nullptr && bGrey)
        ExpandGrayLevels(glyph.pSprite->GetImageInfo());
    return glyph;
}

// Needs a non-null sprite. Colour and transparency are read at this moment, and ownership passes
// to the glyph list, which is why the pointer is cleared.
void NRealFontImage::PlaceGlyph(Glyph &glyph, int32_t x, int32_t y)
{
    NImageSprite::Parameters params{};
    params.m_dwFlags = 3;
    params.m_x = x;
    params.m_y = y;
    params.m_rScaleX = 1.0f;
    params.m_rScaleY = 1.0f;
    params.m_rAngle = 0.0f;
    params.m_rAxisAngle = 90.0f;
    params.m_dwColor1 = m_rgbColor;
    params.m_dwColor2 = m_rgbColor;
    params.m_nTransparency = m_nTransparency;
    glyph.pSprite->SetParameters(params);
    AddGlyphSprite(glyph.pSprite);
    glyph.pSprite = nullptr;
}

// Control codes do not move the pen. A nonzero m_nPitch replaces the natural advance of the other
// codes.
void NRealFontImage::Advance(uint32_t nCode, int32_t nNatural)
{
    if (nCode < 0x20)
        return;
    const int32_t nStep = m_nPitch != 0 ? m_nPitch : nNatural;
    if (m_bVertical == 0)
        m_xPos += nStep;
    else
        m_yPos += nStep;
}

// Finds the end of the line that starts at code s and the current pen position. The result e is
// exclusive and is where the next line starts; it can equal s, meaning that nothing was placed,
// and OutputText has to deal with that.
NRealFontImage::Break NRealFontImage::FitLine(const std::vector<uint16_t> &codes, const std::vector<int32_t> &advances,
                                              int32_t s, int32_t nHyphenAdvance)
{
    const int32_t n = static_cast<int32_t>(codes.size());
    const int32_t nLimit = m_bVertical == 0 ? m_rcArea.right : m_rcArea.bottom;
    int64_t p = m_bVertical == 0 ? m_xPos : m_yPos;
    Break brk{s, false, false};
    int32_t &e = brk.e;
    while (e < n)
    {
        const uint16_t c = codes[static_cast<size_t>(e)];
        // The line feed belongs to the line it ends, so the next line starts after it.
        if (c == kLineFeed)
        {
            ++e;
            brk.bLineFeed = true;
            return brk;
        }
        if (c < 0x20)
        {
            ++e;
            continue;
        }
        // The area's edge is inclusive. With a limit of 639 and the pen at 630 an advance of 10
        // just fits, because 640 is not above 640.
        if (p + advances[static_cast<size_t>(e)] > static_cast<int64_t>(nLimit) + 1)
            break;
        p += advances[static_cast<size_t>(e)];
        ++e;
    }
    // The rest of the text fits, so no break has to be chosen.
    if (e == n)
        return brk;

    // Keep a no-break character off the line start by carrying up to
    // m_nMaxCarry codes with it.
    const int32_t nFirst = e;
    const int64_t pFirst = p;
    int32_t nMoves = 0;
    // Each step hands one more code to the next line until that line would start with an allowed
    // one. If code 10 is a full stop, e moves to 9 and the code before the stop goes along with
    // it. With m_nMaxCarry at 3, a fourth step gives up and restores the first break.
    while (e > s && codes[static_cast<size_t>(e)] >= 0x20 && IsNoBreakCode(codes[static_cast<size_t>(e)]))
    {
        if (++nMoves > m_nMaxCarry)
        {
            e = nFirst;
            p = pFirst;
            break;
        }
        --e;
        if (codes[static_cast<size_t>(e)] >= 0x20)
            p -= advances[static_cast<size_t>(e)];
    }
    // Carrying everything would leave the line empty, so the first break is used again.
    if (e == s)
    {
        e = nFirst;
        p = pFirst;
    }

    // English word wrap, with a hyphen where a long word allows one.
    int32_t f = 0;
    while (e + f < n && IsAsciiLetter(codes[static_cast<size_t>(e + f)]))
        ++f;
    int32_t b = 0;
    while (e - 1 - b >= s && IsAsciiLetter(codes[static_cast<size_t>(e - 1 - b)]))
        ++b;
    // b counts the letters before the break and f those after it. In a 13-letter word with 7
    // letters on the line, b is 7 and f is 6, which passes the default minimum of 6. Letters are
    // then dropped one at a time until the hyphen has room; if one is enough, the line ends in 6
    // letters and a hyphen. At least one letter stays.
    if (b > 2 && b + f >= m_nMinHyphenWord)
    {
        int64_t q = p;
        for (int32_t k = 1; k < b; ++k)
        {
            q -= advances[static_cast<size_t>(e - k)];
            if (q + nHyphenAdvance <= nLimit)
            {
                e -= k;
                brk.bHyphen = true;
                return brk;
            }
        }
    }
    // Without a hyphen the letters before the break all move to the next line. This can bring e
    // back to s.
    e -= b;
    return brk;
}

void NRealFontImage::DrawLine(const std::vector<uint16_t> &codes, const std::vector<int32_t> &advances, int32_t s,
                              const Break &brk, int32_t nHyphenAdvance, std::vector<uint8_t> &buffer)
{
    const uint16_t nWideSpace = UsesUnicodeCodes() ? kWideSpaceUnicode : kWideSpaceShiftJis;
    // The hyphen is drawn as one extra step at index e, where the code itself belongs to the next
    // line.
    const int32_t nEnd = brk.e + (brk.bHyphen ? 1 : 0);
    for (int32_t i = s; i < nEnd; ++i)
    {
        const bool bHyphen = i == brk.e;
        const uint16_t c = bHyphen ? kHyphen : codes[static_cast<size_t>(i)];
        const int32_t nAdvance = bHyphen ? nHyphenAdvance : advances[static_cast<size_t>(i)];
        if (c > 0x20 && c != nWideSpace)
        {
            Glyph glyph = Render(c, buffer);
            if (glyph.pSprite != nullptr && m_bVertical == 0)
            {
                // The baseline is the bottom row of the line. For GDI, a pen y of 100, a line
                // height of 16 and an origin of 12 rows above the baseline put the sprite's top at
                // 100 + 15 - 12 = 103.
                const int32_t y = m_pFont != nullptr ? m_yPos + m_nLineHeight - 1 - glyph.nAscent + glyph.nTop
                                                     : m_yPos + m_nLineHeight - 1 - glyph.nOriginY;
                PlaceGlyph(glyph, m_xPos + glyph.nOriginX, y);
            }
            else if (glyph.pSprite != nullptr)
            {
                glyph.pSprite = RotateGlyphSprite(glyph.pSprite);
                if (glyph.pSprite != nullptr)
                {
                    // After the clockwise turn the glyph's height lies along x and its top faces
                    // right, so the box height is subtracted to find the left edge. The horizontal
                    // origin becomes an offset down the column.
                    const int32_t x = m_pFont != nullptr ? m_xPos + m_nLineHeight - glyph.nBoxHeight - glyph.nTop
                                                         : m_xPos + glyph.nOriginY - glyph.nBoxHeight;
                    PlaceGlyph(glyph, x, m_yPos + glyph.nOriginX);
                }
            }
        }
        Advance(c, nAdvance);
    }
}

// Converts and measures the whole text before anything is drawn, so that one buffer serves all its
// glyphs. True means that BeginGdi has succeeded and the caller must call EndGdi; null or empty
// text and a missing device context return false with nothing to undo.
bool NRealFontImage::PrepareCodes(const wchar_t *pwszText, std::vector<uint16_t> &codes, std::vector<int32_t> &advances,
                                  std::vector<uint8_t> &buffer, bool bHyphen)
{
    if (pwszText == nullptr)
        return false;
    ToCodes(pwszText, codes);
    const size_t n = codes.size();
    if (n == 0 || !BeginGdi())
        return false;
    advances.resize(n);
    uint32_t nLargest = 0;
    for (size_t i = 0; i < n; ++i)
    {
        uint32_t nSize = 0;
        advances[i] = Measure(codes[i], &nSize);
        nLargest = std::max(nLargest, nSize);
    }
    if (bHyphen)
    {
        uint32_t nHyphenSize = 0;
        // The hyphen need not occur in the text, but FitLine may add one, so its bitmap has to fit
        // the buffer too.
        m_nHyphenAdvance = Measure(kHyphen, &nHyphenSize);
        nLargest = std::max(nLargest, nHyphenSize);
    }
    // At least one byte, because GetGlyphOutline given a zero size only reports the size it needs.
    buffer.assign(std::max<uint32_t>(nLargest, 1), 0);
    return true;
}

// Lays the text out from the current pen position and returns the number of codes consumed, which
// is below the total when the area runs out first. These are codes, not UTF-16 units, so a count
// in code page form need not index the original string.
int32_t NRealFontImage::OutputText(const wchar_t *pwszText)
{
    std::vector<uint16_t> codes;
    std::vector<int32_t> advances;
    std::vector<uint8_t> buffer;
    if (!PrepareCodes(pwszText, codes, advances, buffer, true))
        return 0;
    const int32_t n = static_cast<int32_t>(codes.size());
    const int32_t nHyphenAdvance = m_nHyphenAdvance;

    int32_t s = 0;
    int32_t nEmptyLines = 0;
    while (s < n)
    {
        if (m_bVertical == 0 ? m_yPos > m_rcArea.bottom : m_xPos + m_nLineHeight < 0)
            break;
        Break brk = FitLine(codes, advances, s, nHyphenAdvance);
        // A word may not fit merely because the pen starts far along the line, so the first
        // failure just moves to a new line. If that fails too, one code is forced through, which
        // guarantees that the loop ends even in an area narrower than a glyph.
        if (brk.e == s && !brk.bLineFeed)
        {
            // A first empty line, then one code per line until a line fits.
            if (nEmptyLines != 0)
                brk.e = s + 1;
            ++nEmptyLines;
        }
        else
        {
            nEmptyLines = 0;
        }
        DrawLine(codes, advances, s, brk, nHyphenAdvance, buffer);
        // The pen stays behind the last code unless the text ended in a line feed, so a following
        // call continues there.
        if (brk.bLineFeed || brk.e < n)
            LineFeed(m_nIndent);
        s = brk.e;
    }
    EndGdi();
    return s;
}

// Sets one horizontal line at the given position, without breaks and without using or moving the
// pen.
int32_t NRealFontImage::OutputDistributed(const wchar_t *pwszText, int32_t x, int32_t y, int32_t nWidth)
{
    std::vector<uint16_t> codes;
    std::vector<int32_t> advances;
    std::vector<uint8_t> buffer;
    if (!PrepareCodes(pwszText, codes, advances, buffer, false))
        return 0;
    const int32_t n = static_cast<int32_t>(codes.size());
    int64_t nTotal = 0;
    for (int32_t nAdvance : advances)
        nTotal += nAdvance;
    // PrepareCodes has ensured that n is not 0. Three codes of 10 in a width of 60 get a spacing
    // of 10 and start at x + 5, x + 25 and x + 45. Text wider than nWidth gets a negative spacing
    // and is squeezed together.
    const int32_t nSpacing = static_cast<int32_t>((static_cast<int64_t>(nWidth) - nTotal) / n);
    // Halving rounds toward minus infinity.
    int32_t nPen = x + (nSpacing >> 1);
    const uint16_t nWideSpace = UsesUnicodeCodes() ? kWideSpaceUnicode : kWideSpaceShiftJis;
    for (int32_t i = 0; i < n; ++i)
    {
        const uint16_t c = codes[static_cast<size_t>(i)];
        if (c != nWideSpace)
        {
            Glyph glyph = Render(c, buffer);
            if (glyph.pSprite != nullptr)
            {
                int32_t nLeft = glyph.nOriginX;
                if (m_pFont == nullptr)
                {
                    ABC abc{};
                    // The left bearing comes from the ABC widths here; when the call fails, the
                    // glyph starts right at the pen.
                    nLeft = m_pfnCharAbc(m_hDC, c, c, &abc) ? abc.abcA : 0;
                }
                const int32_t yGlyph = m_pFont != nullptr ? y + m_nLineHeight - 1 - glyph.nAscent + glyph.nTop
                                                          : y + m_nLineHeight - 1 - glyph.nOriginY;
                PlaceGlyph(glyph, nPen + nLeft, yGlyph);
            }
        }
        nPen += advances[static_cast<size_t>(i)] + nSpacing;
    }
    EndGdi();
    return 0;
}

// Adds up the natural advances as if the text were one line; m_nPitch, the area and line feeds are
// not considered.
int32_t NRealFontImage::MeasureText(const wchar_t *pwszText)
{
    if (pwszText == nullptr)
        return 0;
    std::vector<uint16_t> codes;
    ToCodes(pwszText, codes);
    if (codes.empty() || !BeginGdi())
        return 0;
    int32_t nTotal = 0;
    for (uint16_t c : codes)
        nTotal += Measure(c, nullptr);
    EndGdi();
    return nTotal;
}
