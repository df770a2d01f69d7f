// The GDI font: metrics from the selected font's text metrics, widths and
// outlines from GDI, and the conversion of GDI's outline bitmaps into
// coverage bytes; the system's font families for KGLFont.
#include "win32/kovaragl/kgl_windows_font.h"

#include "base/nsl_charcode.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_startup.h"

#include <cstring>

namespace KovaraGL {

// The metrics are kept in m_textMetrics as plain bytes and moved in and out with memcpy, so the
// size of the GDI structure must stay as it is fixed here.
static_assert(sizeof(TEXTMETRICA) == 56 && alignof(TEXTMETRICA) <= 4, "the text metrics block");

namespace {

// The platform kind on which the wide GDI calls are made.
const uint32_t kWidePlatform = 0x1000002;
// Outline data of one glyph beyond this many bytes is not believed.
const uint64_t kMaxOutlineBytes = 0x4000000;

// Halves towards minus infinity, where plain division goes towards zero: -3 gives -((1 + 3) / 2) =
// -2, not -1. Boxes left of the pen or above the line then fall on the same grid as the others.
int32_t FloorHalf(int32_t v)
{
    return v >= 0 ? v / 2 : -((1 - v) / 2);
}

// The half-size raster's box of a box on the doubled raster: the 2 x 2
// cells sit on even coordinates relative to the pen position.
void HalveBox(int32_t left, int32_t top, int32_t width, int32_t height, KGLGlyphMetrics *pMetrics)
{
    // The near edge is rounded down and the far edge up, so partly covered cells count. Left 3
    // with width 4 covers columns 3 to 6 and gives FloorHalf(8) - FloorHalf(3) = 4 - 1 = 3 cells.
    pMetrics->imageWidth = FloorHalf(left + width + 1) - FloorHalf(left);
    pMetrics->imageHeight = FloorHalf(top + height + 1) - FloorHalf(top);
    pMetrics->imageLeft = FloorHalf(left);
    pMetrics->imageTop = FloorHalf(top);
}

// Sums each 2 x 2 cell of levels (0 to 64, rows nPitch bytes apart) that lies
// inside the width x height box, clamped to 255, into packed rows of the
// half-size box.
void ReduceLevels(const uint8_t *pLevels, uint32_t nPitch, int32_t left, int32_t top, int32_t width, int32_t height,
                  const KGLGlyphMetrics &half, uint8_t *pOut)
{
    for (int32_t j = 0; j < half.imageHeight; ++j)
        for (int32_t i = 0; i < half.imageWidth; ++i)
        {
            // Four full levels add up to 256, which would wrap to 0 in a byte; hence the clamp to
            // 255 at the end.
            uint32_t sum = 0;
            for (int32_t dy = 0; dy < 2; ++dy)
            {
                // An odd top starts in the second row of its cell, so cell 0 begins at y = -1 and
                // that row is skipped. The columns work the same way, and the cells match those
                // HalveBox counted.
                const int32_t y = 2 * j - (top & 1) + dy;
                if (y < 0 || y >= height)
                    continue;
                for (int32_t dx = 0; dx < 2; ++dx)
                {
                    const int32_t x = 2 * i - (left & 1) + dx;
                    if (x >= 0 && x < width)
                        sum += pLevels[(uint32_t)y * nPitch + (uint32_t)x];
                }
            }
            *pOut++ = (uint8_t)(sum < 255 ? sum : 255);
        }
}

// 65 gray levels to coverage: v x 255 / 63, so 63 and 64 are both full;
// a byte above 64 is full as well.
struct GrayTable
{
    uint8_t coverage[256];
    GrayTable()
    {
        // Level 32 gives 8160 / 63 = 129, level 62 gives 250 and level 63 reaches 255.
        for (uint32_t v = 0; v < 256; ++v)
            coverage[v] = (uint8_t)(v * 255 / 63 < 255 ? v * 255 / 63 : 255);
    }
};
const GrayTable kGrayTable;

void ConvertGray(const uint8_t *pLevels, int32_t width, int32_t height, uint8_t *pOut)
{
    // GDI pads gray rows to 4 bytes, so 5 pixels take 8 bytes; the output rows are packed.
    const uint32_t nPitch = ((uint32_t)width + 3) & ~3u;
    for (int32_t y = 0; y < height; ++y)
    {
        const uint8_t *pRow = pLevels + (uint32_t)y * nPitch;
        for (int32_t x = 0; x < width; ++x)
            *pOut++ = kGrayTable.coverage[pRow[x]];
    }
}

// Monochrome rows, most significant bit first, to one byte per pixel.
void ExpandBits(const uint8_t *pBits, int32_t width, int32_t height, uint8_t one, uint8_t *pOut)
{
    // Bit rows are padded to 32 bits: a width of 9 gives 40 / 8 = 5, masked to 4 bytes, and a
    // width of 33 gives 8.
    const uint32_t nPitch = (((uint32_t)width + 31) / 8) & ~3u;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            *pOut++ = (pBits[(uint32_t)y * nPitch + (uint32_t)x / 8] & (0x80 >> (x & 7))) != 0 ? one : 0;
}

// The Shift-JIS code of a UTF-16 unit, lead byte high.
uint32_t ShiftJisCode(wchar_t code)
{
    char bytes[2];
    const int n = nslUnicodeToShiftJis(&code, 1, bytes, 2);
    // The bytes go through uint8_t because a char may be signed, and a lead byte such as 0x82
    // would otherwise spread its sign over the code. The bytes 0x82 0xA0 become 0x82A0.
    if (n == 2)
        return ((uint32_t)(uint8_t)bytes[0] << 8) | (uint8_t)bytes[1];
    // A character that has no Shift-JIS form is drawn as a question mark.
    return n == 1 ? (uint8_t)bytes[0] : (uint32_t)'?';
}

int CALLBACK AppendFamily(const LOGFONTA *pLogFont, const TEXTMETRICA *, DWORD, LPARAM lParam)
{
    // An exception must not travel through GDI's enumeration, which calls this function. Each path
    // returns 1, since 0 would end the enumeration.
    try
    {
        auto &list = *reinterpret_cast<KSystem::KObjectArray<KSystem::KString> *>(lParam);
        wchar_t name[LF_FACESIZE + 1];
        // The length is passed explicitly, so the converted name has no terminator and n alone
        // tells where it ends.
        const int nName = (int)strnlen(pLogFont->lfFaceName, LF_FACESIZE);
        const int n = ::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pLogFont->lfFaceName, nName, name, LF_FACESIZE);
        if (n <= 0)
            return 1;
        // GDI may report a family several times, once for each character set, and only the first
        // is kept. The comparison is exact, case included.
        for (uint32_t i = 0; i < list.GetLength(); ++i)
        {
            const KSystem::KString *pHeld = list[i];
            if (pHeld != nullptr && pHeld->GetLength() == (uint32_t)n &&
                std::memcmp(pHeld->GetBuffer(), name, (size_t)n * sizeof(wchar_t)) == 0)
                return 1;
        }
        // The list holds the string once Add succeeds; a negative result leaves it here to be
        // deleted.
        KSystem::KString *pName = new KSystem::KString(name, n);
        if (pName != nullptr && list.Add(pName) < 0)
            delete pName;
    }
    catch (...)
    {
        // The enumeration goes on; a face that could not be stored is left out.
    }
    return 1;
}

} // namespace

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowsFont, KovaraGL::KGLFontObject)

KGLWindowsFont::KGLWindowsFont()
    : m_hDC(::CreateCompatibleDC(nullptr)), m_hFont(nullptr), m_hPrevious(nullptr), m_textMetrics{}, m_bSmooth(true),
      m_bDoubleResolution(false)
{}

KGLWindowsFont::~KGLWindowsFont()
{
    // The font is deselected through the device context, so this must happen before the context is
    // deleted.
    ReleaseFont();
    if (m_hDC != nullptr)
        ::DeleteDC(static_cast<HDC>(m_hDC));
}

void KGLWindowsFont::ReleaseFont()
{
    // A font is set only when there is a device context, so this test also covers a missing
    // context.
    if (m_hFont == nullptr)
        return;
    ::SelectObject(static_cast<HDC>(m_hDC), static_cast<HGDIOBJ>(m_hPrevious));
    ::DeleteObject(static_cast<HGDIOBJ>(m_hFont));
    // The previous font came with the context and is not this object's to delete; it is put back
    // because a font must not be deleted while selected.
    m_hFont = nullptr;
    m_hPrevious = nullptr;
}

int KGLWindowsFont::CreateFont(const KGLFontStyle &style)
{
    ReleaseFont();
    // The measured record and the cached images belong to the font just released.
    ForgetMeasuredGlyph();
    m_bSmooth = (style.styles & KGLFontStyle::styleNoSmooth) == 0;
    m_bDoubleResolution = (style.styles & KGLFontStyle::styleDoubleResolution) != 0;
    LOGFONTA logFont;
    style.GetLogFont(&logFont);
    // Glyphs are drawn at twice the size and each 2 x 2 cell is then reduced to one pixel, so a
    // height of -16 becomes -32. Without smoothing the double resolution flag changes nothing.
    if (m_bSmooth && m_bDoubleResolution)
    {
        logFont.lfQuality = CLEARTYPE_QUALITY;
        logFont.lfHeight *= 2;
        logFont.lfWidth *= 2;
    }
    if (m_hDC == nullptr)
        return 0;
    HFONT hFont = ::CreateFontIndirectA(&logFont);
    // A font that could not be made is not reported here: m_hFont stays null, and DrawGlyph
    // returns 1 on that.
    if (hFont == nullptr)
        return 0;
    m_hFont = hFont;
    m_hPrevious = ::SelectObject(static_cast<HDC>(m_hDC), hFont);
    TEXTMETRICA metrics = {};
    ::GetTextMetricsA(static_cast<HDC>(m_hDC), &metrics);
    std::memcpy(m_textMetrics, &metrics, sizeof(metrics));
    return 0;
}

int32_t KGLWindowsFont::GetRasterAscent() const
{
    TEXTMETRICA metrics;
    std::memcpy(&metrics, m_textMetrics, sizeof(metrics));
    // Taken from the raster the font is selected at: in double resolution this is the doubled
    // ascent, unlike the halved one MeasureGlyph reports.
    return metrics.tmAscent;
}

int KGLWindowsFont::GetSelectedFace(char *pszFace, int nCapacity) const
{
    // At least one byte is needed for the terminator; without a selected font the name comes back
    // empty.
    if (nCapacity <= 0)
        return 0;
    pszFace[0] = 0;
    if (m_hFont == nullptr)
        return 0;
    return ::GetTextFaceA(static_cast<HDC>(m_hDC), nCapacity, pszFace);
}

bool KGLWindowsFont::QueryCharWidth(uint32_t code, bool bWide, int32_t *pWidth)
{
    INT width = 0;
    // The same code as first and last asks for a range of one character.
    const BOOL bDone = bWide ? ::GetCharWidth32W(static_cast<HDC>(m_hDC), code, code, &width)
                             : ::GetCharWidth32A(static_cast<HDC>(m_hDC), code, code, &width);
    *pWidth = width;
    return bDone != FALSE;
}

uint32_t KGLWindowsFont::QueryOutline(uint32_t code, bool bWide, uint32_t format, OutlineBox *pBox, uint32_t nBytes,
                                      void *pBuffer)
{
    // A FIXED holds its fraction first and its whole part second, so {0, 1} is 1.0 and the matrix
    // leaves the outline unscaled.
    static const MAT2 kIdentity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    GLYPHMETRICS metrics = {};
    const DWORD n =
        bWide ? ::GetGlyphOutlineW(static_cast<HDC>(m_hDC), code, format, &metrics, nBytes, pBuffer, &kIdentity)
              : ::GetGlyphOutlineA(static_cast<HDC>(m_hDC), code, format, &metrics, nBytes, pBuffer, &kIdentity);
    // On an error the box is left as the caller had it. Called with no buffer, GDI returns the
    // size needed: MeasureGlyph asks that way first, and RasteriseGlyph then fetches the data.
    if (n == GDI_ERROR)
        return kOutlineError;
    pBox->blackBoxX = metrics.gmBlackBoxX;
    pBox->blackBoxY = metrics.gmBlackBoxY;
    pBox->originX = metrics.gmptGlyphOrigin.x;
    pBox->originY = metrics.gmptGlyphOrigin.y;
    return n;
}

int KGLWindowsFont::MeasureGlyph(wchar_t code, bool bWide)
{
    GlyphRecord &glyph = m_glyph;
    // Cleared first and set again only at the end, so an early return never leaves a half-filled
    // record that RasteriseGlyph would take for a finished one.
    glyph.bValid = false;
    TEXTMETRICA text;
    std::memcpy(&text, m_textMetrics, sizeof(text));
    const bool bDouble = m_bSmooth && m_bDoubleResolution;
    KGLGlyphMetrics &metrics = glyph.metrics;
    metrics.sourceInfo = 0;
    metrics.ascent = text.tmAscent;
    metrics.descent = text.tmDescent;
    metrics.externalLeading = text.tmExternalLeading;
    metrics.height = text.tmHeight;

    // Below 0x80 the code serves both queries as it is; above that the code page query gets the
    // Shift-JIS code.
    glyph.gdiCode = bWide || code < 0x80 ? (uint32_t)code : ShiftJisCode(code);
    int32_t advance = 0;
    metrics.advance = QueryCharWidth(glyph.gdiCode, bWide, &advance) ? advance : 0;

    OutlineBox box = {};
    glyph.format = m_bSmooth ? outlineGray8 : outlineBitmap;
    uint32_t n = QueryOutline(glyph.gdiCode, bWide, glyph.format, &box, 0, nullptr);
    // A font without gray outlines is asked again for a monochrome one. The format that worked is
    // recorded, so the drawing step asks for the same.
    if (n == kOutlineError && glyph.format == outlineGray8)
    {
        glyph.format = outlineBitmap;
        n = QueryOutline(glyph.gdiCode, bWide, glyph.format, &box, 0, nullptr);
    }
    // The box on the font's own (in double resolution, doubled) raster.
    glyph.left = glyph.top = glyph.width = glyph.height = 0;
    glyph.nData = 0;
    // When both queries fail, the record still becomes valid, with its metrics but an empty box,
    // and is drawn as a blank.
    if (n != kOutlineError)
    {
        glyph.left = box.originX;
        // GDI measures the origin upwards from the baseline, the box downwards from the top of the
        // line: an ascent of 20 and an origin of 15 give a top of 5.
        glyph.top = metrics.ascent - box.originY;
        // GDI reports a 1 x 1 box without data for blanks: no image.
        if (n != 0 && box.blackBoxX != 0 && box.blackBoxY != 0)
        {
            const uint64_t nPitch =
                (((uint64_t)box.blackBoxX * (glyph.format == outlineGray8 ? 8 : 1) + 31) / 8) & ~3ull;
            // Room for one row more than the box is included, as the next step may add that row.
            if (nPitch * ((uint64_t)box.blackBoxY + 1) > kMaxOutlineBytes)
                return 1;
            glyph.width = (int32_t)box.blackBoxX;
            glyph.height = (int32_t)box.blackBoxY;
            // The data may hold one row more than the box says, and the height follows it: 10 gray
            // pixels have a pitch of 12, so a box of 16 rows needs 192 bytes, and 204 make it 17
            // rows. A smaller size is raised to the full box, so that the conversions stay inside
            // the buffer.
            uint64_t nData = n;
            if (nData == ((uint64_t)glyph.height + 1) * nPitch)
                ++glyph.height;
            else if (nData < nPitch * (uint64_t)glyph.height)
                nData = nPitch * (uint64_t)glyph.height;
            glyph.nData = (uint32_t)nData;
        }
    }
    if (bDouble)
    {
        metrics.ascent /= 2;
        metrics.descent /= 2;
        metrics.externalLeading /= 2;
        metrics.height /= 2;
        metrics.advance /= 2;
    }
    // Only the reported metrics are halved. The record keeps the doubled box, which ReduceLevels
    // needs to find its cells.
    if (bDouble && glyph.width != 0)
        HalveBox(glyph.left, glyph.top, glyph.width, glyph.height, &metrics);
    else
    {
        metrics.imageLeft = glyph.width != 0 ? glyph.left : 0;
        metrics.imageTop = glyph.width != 0 ? glyph.top : 0;
        metrics.imageWidth = glyph.width;
        metrics.imageHeight = glyph.height;
    }
    glyph.code = code;
    glyph.bWide = bWide;
    glyph.bValid = true;
    return 0;
}

void KGLWindowsFont::ForgetMeasuredGlyph()
{
    m_glyph.bValid = false;
    // The cache is keyed by character alone, not by font, so images of the former font would be
    // found again if it were kept.
    m_glyphCache.Clear();
}

int KGLWindowsFont::DrawGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code)
{
    if (m_hFont == nullptr)
        return 1;
    // The platform kind chooses the wide or the code page query.
    const bool bWide = KSystem::g_infoPlatform.m_dwPlatform == kWidePlatform;
    // Bit 16 keeps the two kinds of query apart: the letter A is 0x10041 when wide and 0x41
    // otherwise.
    const uint32_t key = (uint32_t)(uint16_t)code | (bWide ? 0x10000u : 0u);
    return m_glyphCache.DrawGlyph([&](uint8_t *pTo, uint32_t nTo,
                                      KGLGlyphMetrics *pTold) { return RasteriseGlyph(pTo, nTo, pTold, code, bWide); },
                                  pImage, nBytes, pMetrics, key);
}

int KGLWindowsFont::RasteriseGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code,
                                   bool bWide)
{
    // The image call that follows the metrics call of the same character
    // reuses that call's measurement.
    const GlyphRecord &glyph = m_glyph;
    if (!(glyph.bValid && glyph.code == code && glyph.bWide == bWide) && MeasureGlyph(code, bWide) != 0)
        return 1;
    *pMetrics = glyph.metrics;
    // A null image asks for the metrics only, and a blank glyph has nothing to draw; both succeed
    // with the metrics filled in.
    if (pImage == nullptr || glyph.width == 0)
        return 0;
    // The caller's buffer must hold the whole image.
    if ((uint64_t)nBytes < (uint64_t)(uint32_t)pMetrics->imageWidth * (uint32_t)pMetrics->imageHeight)
        return 1;
    if (m_scratch.EnsureLength(glyph.nData) == nullptr)
        return 1;
    const bool bDouble = m_bSmooth && m_bDoubleResolution;
    OutlineBox box;
    // The box returned here is not used; sizes come from the measured record. If the gray query
    // fails this time, the monochrome one below is tried.
    if (glyph.format == outlineGray8 && QueryOutline(glyph.gdiCode, bWide, outlineGray8, &box, m_scratch.GetLength(),
                                                     m_scratch.GetBuffer()) != kOutlineError)
    {
        if (bDouble)
            ReduceLevels(m_scratch.GetBuffer(), ((uint32_t)glyph.width + 3) & ~3u, glyph.left, glyph.top, glyph.width,
                         glyph.height, *pMetrics, pImage);
        else
            ConvertGray(m_scratch.GetBuffer(), glyph.width, glyph.height, pImage);
        return 0;
    }
    if (QueryOutline(glyph.gdiCode, bWide, outlineBitmap, &box, m_scratch.GetLength(), m_scratch.GetBuffer()) ==
        kOutlineError)
        return 1;
    if (!bDouble)
    {
        // Without reduction a set bit is final coverage, hence 255 and not a level.
        ExpandBits(m_scratch.GetBuffer(), glyph.width, glyph.height, 255, pImage);
        return 0;
    }
    // Monochrome data of the doubled raster: each bit is a full level, then
    // the cells are reduced as gray ones.
    KSystem::KArray<uint8_t> levels;
    if (levels.Resize((uint32_t)glyph.width * (uint32_t)glyph.height) != 0)
        return 1;
    // The expanded rows are packed, so the pitch below is the bare width without padding. At 64
    // for each bit, one set bit in a cell gives a quarter of the coverage and four reach the
    // clamp.
    ExpandBits(m_scratch.GetBuffer(), glyph.width, glyph.height, 64, levels.GetBuffer());
    ReduceLevels(levels.GetBuffer(), (uint32_t)glyph.width, glyph.left, glyph.top, glyph.width, glyph.height, *pMetrics,
                 pImage);
    return 0;
}

//
// The system side of KGLFont
//

KGLFontObject *KGLFont::NewSystemFont()
{
    // The new object has a device context but no font until CreateFont is called; DrawGlyph
    // returns 1 up to then.
    return new KGLWindowsFont;
}

void KGLFont::EnumerateSystemFonts(KSystem::KObjectArray<KSystem::KString> &list)
{
    // Without a device context the list stays as it was. Otherwise names are appended, and those
    // already in the list are not added again.
    HDC hDC = ::CreateCompatibleDC(nullptr);
    if (hDC == nullptr)
        return;
    LOGFONTA logFont;
    std::memset(&logFont, 0, sizeof(logFont));
    // With an empty face name and this character set, GDI goes through all families in all their
    // character sets, which is why AppendFamily has to drop repeated names.
    logFont.lfCharSet = DEFAULT_CHARSET;
    ::EnumFontFamiliesExA(hDC, &logFont, &AppendFamily, reinterpret_cast<LPARAM>(&list), 0);
    ::DeleteDC(hDC);
}

} // namespace KovaraGL
