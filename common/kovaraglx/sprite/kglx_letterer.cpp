#include "common/kovaraglx/sprite/kglx_letterer.h"

#include "base/nsl_processor.h"
#include "common/kovaragl/kernels/kgl_blend_rows.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"

#include <cstring>
#include <new>
#include <typeinfo>
#include <vector>

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLLetterer, NSLObject)

static_assert(sizeof(KGLLetterer::Glyph) == 32, "a glyph is eight words");

namespace {

// Text index of a glyph the layout inserted (a hyphen).
constexpr uint32_t kInsertedGlyph = 0xFFFFFFFFu;

enum : int
{
    classControl = 0,
    classNarrow = 1,
    classWide = 2,
};

int ClassOf(uint32_t code)
{
    return code >= 0x100 ? classWide : code > 0x20 ? classNarrow : classControl;
}

bool IsLatinLetter(uint32_t code)
{
    return (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z');
}

bool InSet(const wchar_t *pwszSet, uint32_t code)
{
    if (pwszSet == nullptr)
        return false;
    for (const wchar_t *p = pwszSet; *p != 0; ++p)
        if ((uint32_t)(uint16_t)*p == code)
            return true;
    return false;
}

uint32_t TextLength(const wchar_t *pwszText)
{
    uint32_t n = 0;
    while (pwszText[n] != 0)
        ++n;
    return n;
}

// The 32-bit colour image of a glyph.
KGLImageInfo ColorInfo(int32_t width, int32_t height)
{
    KGLImageInfo info;
    info.format = formatARGB;
    info.depth = 32;
    info.width = width;
    info.height = height;
    info.pitchPixel = 4;
    info.pitchLine = 4 * width;
    return info;
}

// A cleared 32-bit colour image.
KGLImageBuffer *NewColorImage(int32_t width, int32_t height)
{
    const KGLImageInfo info = ColorInfo(width, height);
    return kglCreateImageBuffer(&info, 0, 0);
}

// A cleared image of the same format and size.
KGLImageBuffer *NewImageLike(const KGLImageBuffer *pImage)
{
    KGLImageInfo info;
    info.CopyInfo(*pImage);
    info.ptOrigin = KGLPoint(0, 0);
    return kglCreateImageBuffer(&info, 0, 0);
}

void ClearImage(KGLImageBuffer *pImage)
{
    const uint32_t zero = 0;
    kglFillImageBuffer(pImage, &zero, nullptr);
}

// Each channel of the colour scaled by k / 256.
uint32_t ScaleColor(uint32_t argb, uint32_t k)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= ((((argb >> shift) & 0xFF) * k) >> 8) << shift;
    return out;
}

// Whether the body takes a colour per row from the gradient table.
bool GradientRows(const KGLTextDecoration &decoration)
{
    return (decoration.nFlags & KGLTextDecoration::flagGradient) != 0 && decoration.pGradient != nullptr &&
           decoration.countGradient >= 2;
}

// The body colour of row y of a 32-bit image of the given height: the
// gradient's colour there, or the one colour of the body.
uint32_t BodyColor(const KGLTextDecoration &decoration, int32_t y, int32_t height)
{
    if (!GradientRows(decoration))
        return (decoration.nFlags & KGLTextDecoration::flagGradient) != 0 && decoration.pGradient != nullptr &&
                       decoration.countGradient == 1
                   ? decoration.pGradient[0]
                   : decoration.rgbaBody;
    const uint32_t *pTable = decoration.pGradient;
    const uint64_t nCount = decoration.countGradient;
    const uint64_t h = decoration.lengthGradient != 0 ? decoration.lengthGradient : (uint64_t)height;
    const uint64_t q = (nCount * 256 - 256) * (uint64_t)y / h;
    const uint32_t f = (uint32_t)(q % 256);
    uint64_t i = q / 256;
    if (decoration.lengthGradient != 0)
        i %= nCount - 1;
    return kglAddColorSaturated(ScaleColor(pTable[i], 256 - f), ScaleColor(pTable[i + 1], f));
}

// The work images of one glyph's decoration: views into storage on the
// stack when the glyph is small, else on the heap, so that a decoration
// makes only its result as an image buffer.  The border's pair has a cleared
// margin of one pixel around it, which the growth step reads as the pixels
// beyond the edges.
class WorkImages
{
public:
    WorkImages() = default;
    WorkImages(const WorkImages &) = delete;
    WorkImages &operator=(const WorkImages &) = delete;

    // An image like pLike, work image n (0 to 5), with a cleared margin of
    // one pixel when bMargin, cleared itself unless bClear is false (for an
    // image whose every pixel is written before it is read); null when
    // memory runs out.
    KGLImageBuffer *Take(int n, const KGLImageBuffer *pLike, bool bMargin, bool bClear = true)
    {
        KGLImageInfo info;
        info.CopyInfo(*pLike);
        info.ptOrigin = KGLPoint(0, 0);
        return Take(n, info, bMargin, bClear);
    }

    // An image of the format and size of info (32-bit pixels).
    KGLImageBuffer *Take(int n, KGLImageInfo info, bool bMargin, bool bClear = true)
    {
        const int32_t m = bMargin ? 1 : 0;
        const size_t pitch = (size_t)info.width + 2 * m;
        const size_t nPixels = pitch * ((size_t)info.height + 2 * m);
        uint32_t *pStore;
        if (nPixels <= kLocalPixels - m_nLocalUsed)
        {
            pStore = m_local + m_nLocalUsed;
            m_nLocalUsed += nPixels;
            if (bClear)
                std::memset(pStore, 0, 4 * nPixels);
            else if (m != 0)
                ClearMargin(pStore, pitch, (size_t)info.height + 2);
        }
        else
        {
            try
            {
                m_heap[n].assign(nPixels, 0);
            }
            catch (const std::bad_alloc &)
            {
                return nullptr;
            }
            pStore = m_heap[n].data();
        }
        KGLImageBuffer &view = m_view[n];
        info.pitchLine = (int32_t)(4 * pitch);
        kglInitImageBuffer(&view, &info);
        view.ptrBuffer = reinterpret_cast<uint8_t *>(pStore + m * pitch + m);
        return &view;
    }

private:
    // The first and last rows and the pixel at each end of the rows between.
    static void ClearMargin(uint32_t *pStore, size_t pitch, size_t nRows)
    {
        std::memset(pStore, 0, 4 * pitch);
        for (size_t y = 1; y + 1 < nRows; ++y)
        {
            pStore[y * pitch] = 0;
            pStore[y * pitch + pitch - 1] = 0;
        }
        std::memset(pStore + (nRows - 1) * pitch, 0, 4 * pitch);
    }

    // Enough for the six images of a glyph of some 30 pixels.
    static constexpr size_t kLocalPixels = 6144;
    uint32_t m_local[kLocalPixels];
    size_t m_nLocalUsed = 0;
    std::vector<uint32_t> m_heap[6];
    KGLImageBuffer m_view[6];
};

// The grey image converted to colour (as ConvertToColor converts it) in
// work image 4; null when it is not grey or cannot be converted.
KGLImageBuffer *ColorInWork(WorkImages &work, const KGLImageBuffer *pGray)
{
    if (pGray->format != formatGray)
        return nullptr;
    KGLImageBuffer *pColor = work.Take(4, ColorInfo(pGray->width, pGray->height), false, false);
    if (pColor == nullptr || kglConvertImageBuffer(pColor, pGray, 0, 0, nullptr) != 0)
        return nullptr;
    return pColor;
}

uint32_t *PixelRow(const KGLImageBuffer *pImage, int32_t y)
{
    return reinterpret_cast<uint32_t *>(pImage->ptrBuffer + (intptr_t)y * pImage->pitchLine);
}

// A count of pixels rounded up to whole groups of four.
uint32_t Groups(int64_t n)
{
    return (uint32_t)((n + 3) & ~(int64_t)3);
}

// One step of the border growth: B shifted by one pixel in each of the four
// directions is added into A, which then becomes the new B.  B has its
// cleared margin (WorkImages), so every neighbour is a pixel in memory; the
// saturating sums are those of four separate additive blends.  A has the
// same layout and a margin that stays cleared, so B takes A's rows with
// their margins in one copy.
void DilateOnce(KGLImageBuffer *pA, KGLImageBuffer *pB)
{
    const uint32_t width = (uint32_t)pA->width;
    for (int32_t y = 0; y < pA->height; ++y)
        kglAddNeighboursRow(PixelRow(pA, y), PixelRow(pB, y), PixelRow(pB, y - 1), PixelRow(pB, y + 1), width);
    std::memcpy(PixelRow(pB, 0) - 1, PixelRow(pA, 0) - 1, (size_t)pA->pitchLine * (size_t)pA->height);
}

// nSteps growth steps of the border from pFrom into a cleared pTo (both
// with their cleared margins), the two images taking turns as source and
// destination: the same sums as DilateOnce each time, without the copy.
// Answers the image holding the grown shape; the other holds a step before.
// With bPadded (SSE2; rows with room past the right margin for whole groups
// of four, as a Plane has) each row is summed as whole groups: what they
// write past the width is padding, read only for pixels past the width, but
// for the right margin pixel, which is cleared again.
KGLImageBuffer *Grow(KGLImageBuffer *pFrom, KGLImageBuffer *pTo, int32_t nSteps, bool bPadded = false)
{
    const uint32_t width = (uint32_t)pFrom->width;
    const uint32_t nGroups = Groups(width);
    for (int32_t k = 0; k < nSteps; ++k)
    {
        // The first step adds onto the cleared image (its top margin row
        // stands for every row of it), the later ones onto the shape they
        // grow.
        for (int32_t y = 0; y < pFrom->height; ++y)
        {
            const uint32_t *s = PixelRow(pFrom, y);
            uint32_t *d = PixelRow(pTo, y);
            const uint32_t *c = k == 0 ? PixelRow(pTo, -1) : s;
            if (!bPadded)
                kglAddNeighboursToRow(d, c, s, PixelRow(pFrom, y - 1), PixelRow(pFrom, y + 1), width);
            else
            {
                kglAddNeighboursRowSse2(d, c, s, PixelRow(pFrom, y - 1), PixelRow(pFrom, y + 1), nGroups);
                d[width] = 0;
            }
        }
        KGLImageBuffer *pGrown = pTo;
        pTo = pFrom;
        pFrom = pGrown;
    }
    return pFrom;
}

// The composite into every byte of the uncleared result: its pixels, and
// 0 in the rest of each row, as a new image has there.  The result is read
// again only when the text is combined, so the stores pass the cache, as
// image copies do.
void StoreResult(KGLImageBuffer *pOut, const KGLImageBuffer *pComp)
{
    const int32_t nRowWords = pOut->pitchLine / 4;
    const bool bStream = (nglGetProcessorType() & NSL_PROCESSOR_SSE2) != 0;
    for (int32_t y = 0; y < pOut->height; ++y)
    {
        uint32_t *d = PixelRow(pOut, y);
        const uint32_t *c = PixelRow(pComp, y);
        if (!bStream)
        {
            std::memcpy(d, c, 4 * (size_t)pOut->width);
            std::memset(d + pOut->width, 0, (size_t)pOut->pitchLine - 4 * (size_t)pOut->width);
            continue;
        }
        kglStreamRowSse2(d, c, (uint32_t)pOut->width, (uint32_t)nRowWords);
    }
    if (bStream)
        kglStreamRowsDone();
}

// Bounds with exclusive right and bottom, grown by boxes.
struct Box
{
    int64_t left;
    int64_t top;
    int64_t right;
    int64_t bottom;

    void Include(int64_t x, int64_t y, int64_t w, int64_t h)
    {
        left = x < left ? x : left;
        top = y < top ? y : top;
        right = x + w > right ? x + w : right;
        bottom = y + h > bottom ? y + h : bottom;
    }
};

// The box of the decorated image of a w x h glyph, from the glyph's
// top-left: the glyph, its shadow and its borders.
Box DecoratedBox(const KGLTextDecoration &decoration, int64_t w, int64_t h)
{
    const bool bBorder = (decoration.nFlags & KGLTextDecoration::flagBorder) != 0;
    const int64_t nBorder = decoration.widthBorder > 0 ? decoration.widthBorder : 0;
    Box box = {0, 0, w, h};
    if ((decoration.nFlags & KGLTextDecoration::flagShadow) != 0)
        box.Include(decoration.ptShadow.x, decoration.ptShadow.y, w, h);
    if (bBorder)
        box.Include(-nBorder, -nBorder, w + 2 * nBorder, h + 2 * nBorder);
    if (bBorder && (decoration.nFlags & KGLTextDecoration::flagBorder2) != 0)
    {
        const int64_t nOuter = nBorder + (decoration.widthBorder2 > 0 ? decoration.widthBorder2 : 0);
        box.Include(-nOuter, -nOuter, w + 2 * nOuter, h + 2 * nOuter);
    }
    return box;
}

// A work image of 32-bit rows in the decoration's storage, with a margin of
// 0 or 1 pixel around it and rows padded past the margin, so that a row of
// the image can be taken as whole groups of four.
struct Plane
{
    uint32_t *pStore;
    int32_t pitch;
    int32_t margin;
    int32_t width;
    int32_t height;

    uint32_t *Row(int32_t y) const { return pStore + (intptr_t)(y + margin) * pitch + margin; }
    // The record the row helpers read (PixelRow, Grow, StoreResult).
    KGLImageBuffer View() const
    {
        KGLImageBuffer view;
        KGLImageInfo info = ColorInfo(width, height);
        info.pitchLine = 4 * pitch;
        kglInitImageBuffer(&view, &info);
        view.ptrBuffer = reinterpret_cast<uint8_t *>(Row(0));
        return view;
    }
};

// The decorated image of an 8-bit grey glyph (nFlags not 0) by the
// letterer's own rules, composed with the SSE2 rows: the words of the steps
// DecorateGlyph takes through the image operations (the rows give the
// scalar rules' words), each step one pass over whole groups of four
// pixels, fills and multiplications fused.  What a group writes past an
// image's width lands in the row's padding, which is never stored; the body
// and the shadow are 0 in their padding, and blending a 0 pixel leaves the
// pixel under or over it as it is.  Null when memory runs out or the image
// would be too large (DecorateGlyph's own steps then say what happens).
KGLImageBuffer *DecorateGrayInRows(const KGLTextDecoration &decoration, const KGLImageBuffer *pGray)
{
    const bool bShadow = (decoration.nFlags & KGLTextDecoration::flagShadow) != 0;
    const bool bBorder = (decoration.nFlags & KGLTextDecoration::flagBorder) != 0;
    const bool bBorder2 = bBorder && (decoration.nFlags & KGLTextDecoration::flagBorder2) != 0;
    const int32_t w = pGray->width;
    const int32_t h = pGray->height;
    const Box box = DecoratedBox(decoration, w, h);
    const int64_t nWidth = box.right - box.left;
    const int64_t nHeight = box.bottom - box.top;
    if (w <= 0 || h <= 0 || nWidth > (int64_t)kglMaxImageSide || nHeight > (int64_t)kglMaxImageSide)
        return nullptr;
    const int32_t W = (int32_t)nWidth;
    const int32_t H = (int32_t)nHeight;
    const int32_t x0 = (int32_t)-box.left;
    const int32_t y0 = (int32_t)-box.top;

    // The growth pair (cleared, with their margins), the composite, the
    // shadow, the body and one spare row.
    const int32_t pitchGrow = (int32_t)Groups((int64_t)W + 2) + 4;
    const int32_t pitch = (int32_t)Groups(W) + 4;
    const size_t nGrow = (size_t)pitchGrow * ((size_t)H + 2);
    const size_t nPlane = (size_t)pitch * (size_t)H;
    const size_t nTotal = 2 * nGrow + 2 * nPlane + (size_t)pitch * (size_t)h + (size_t)pitch;
    constexpr size_t kLocalPixels = 8192;
    uint32_t local[kLocalPixels];
    std::vector<uint32_t> heap;
    uint32_t *pStore = local;
    if (nTotal > kLocalPixels)
    {
        // Past what a vector can hold (a glyph near the largest image side)
        // resizing would not throw bad_alloc but length_error.
        if (nTotal > heap.max_size())
            return nullptr;
        try
        {
            heap.resize(nTotal);
        }
        catch (const std::bad_alloc &)
        {
            return nullptr;
        }
        pStore = heap.data();
    }
    Plane grow[2] = {{pStore, pitchGrow, 1, W, H}, {pStore + nGrow, pitchGrow, 1, W, H}};
    const Plane comp = {pStore + 2 * nGrow, pitch, 0, W, H};
    const Plane shadow = {comp.pStore + nPlane, pitch, 0, W, H};
    const Plane body = {shadow.pStore + nPlane, pitch, 0, w, h};
    uint32_t *pSpareRow = body.pStore + (size_t)pitch * (size_t)h;
    const KGLImageInfo outInfo = ColorInfo(W, H);
    KGLImageBuffer *pOut = kglCreateUnclearedImageBuffer(&outInfo);
    if (pOut == nullptr)
        return nullptr;
    kglFillWordsSse2(pStore, 0, (uint32_t)(2 * nGrow));
    if (!bBorder)
        kglFillWordsSse2(comp.pStore, 0, (uint32_t)nPlane);

    // The coloured glyph (grey g is g in every channel), in the first growth
    // image at its place, where adding it to the cleared image gives it
    // alone; the body is the body colour multiplied by it, 0 past its width.
    for (int32_t y = 0; y < h; ++y)
    {
        const uint8_t *g = pGray->ptrBuffer + (intptr_t)y * pGray->pitchLine;
        uint32_t *c = grow[0].Row(y0 + y) + x0;
        for (int32_t x = 0; x < w; ++x)
            c[x] = g[x] * 0x01010101u;
        kglMultiplyColorRowSse2(body.Row(y), BodyColor(decoration, y, h), c, Groups(w));
    }
    const uint32_t nGroups = Groups(W);
    if (bBorder)
    {
        KGLImageBuffer views[2] = {grow[0].View(), grow[1].View()};
        const int32_t nBorder = decoration.widthBorder > 0 ? decoration.widthBorder : 0;
        KGLImageBuffer *pGrown = Grow(&views[0], &views[1], nBorder, true);
        for (int32_t y = 0; y < H; ++y)
            kglMultiplyColorRowSse2(comp.Row(y), decoration.rgbaBorder, PixelRow(pGrown, y), nGroups);
        if (bBorder2)
        {
            const int32_t nBorder2 = decoration.widthBorder2 > 0 ? decoration.widthBorder2 : 0;
            pGrown = Grow(pGrown, pGrown == &views[0] ? &views[1] : &views[0], nBorder2, true);
            for (int32_t y = 0; y < H; ++y)
            {
                kglMultiplyColorRowSse2(pSpareRow, decoration.rgbaBorder2, PixelRow(pGrown, y), nGroups);
                kglBlendBackRowSse2(comp.Row(y), pSpareRow, nGroups);
            }
        }
    }
    auto castShadow = [&]() {
        for (int32_t y = 0; y < H; ++y)
        {
            uint32_t *d = shadow.Row(y);
            kglMultiplyColorRowSse2(d, decoration.rgbaShadow, comp.Row(y), nGroups);
            for (int32_t x = W; x < pitch; ++x)
                d[x] = 0;
        }
        const int64_t dx = decoration.ptShadow.x;
        const int64_t dy = decoration.ptShadow.y;
        const int64_t n = W - (dx < 0 ? -dx : dx);
        if (n <= 0)
            return;
        const int32_t xTo = (int32_t)(dx > 0 ? dx : 0);
        const int32_t xFrom = (int32_t)(dx < 0 ? -dx : 0);
        for (int64_t y = dy < 0 ? -dy : 0; y < H && y + dy < H; ++y)
            kglBlendBackRowSse2(comp.Row((int32_t)(y + dy)) + xTo, shadow.Row((int32_t)y) + xFrom, Groups(n));
    };
    if (bShadow && bBorder)
        castShadow();
    for (int32_t y = 0; y < h; ++y)
        kglBlendRowSse2(comp.Row(y0 + y) + x0, body.Row(y), Groups(w));
    if (bShadow && !bBorder)
        castShadow();
    const KGLImageBuffer compView = comp.View();
    StoreResult(pOut, &compView);
    return pOut;
}

// The union of a text placed in bands of rows: each band is cleared and
// takes the parts of the glyphs over it, in glyph order, while its rows stay
// in the cache.  Every pixel sees the blends of the glyphs over it in the
// same order as when each glyph is placed whole on the cleared union.
class UnionBands
{
public:
    // Lists the glyphs over each band; false when memory runs out.
    bool Sort(const KSystem::KArray<KGLLetterer::Glyph> &glyphs, const Box &image, int64_t nHeight)
    {
        m_nBands = (uint32_t)((nHeight + kBandRows - 1) / kBandRows);
        try
        {
            m_first.assign((size_t)m_nBands + 1, 0);
            // Counted first, then listed where each band's list starts.
            for (int pass = 0; pass < 2; ++pass)
            {
                for (uint32_t i = 0; i < glyphs.GetLength(); ++i)
                {
                    uint32_t b0, b1;
                    if (!BandsOf(glyphs[i], image, &b0, &b1))
                        continue;
                    for (uint32_t b = b0; b <= b1; ++b)
                        if (pass == 0)
                            ++m_first[b + 1];
                        else
                            m_glyphs[m_next[b]++] = i;
                }
                if (pass == 0)
                {
                    for (uint32_t b = 0; b < m_nBands; ++b)
                        m_first[b + 1] += m_first[b];
                    m_glyphs.assign(m_first[m_nBands], 0);
                    m_next.assign(m_first.begin(), m_first.end() - 1);
                }
            }
        }
        catch (const std::bad_alloc &)
        {
            return false;
        }
        return true;
    }

    void Place(KGLImageBuffer *pUnion, const KSystem::KArray<KGLLetterer::Glyph> &glyphs, const Box &image) const
    {
        for (uint32_t b = 0; b < m_nBands; ++b)
        {
            const int32_t r0 = (int32_t)(b * kBandRows);
            const int32_t r1 = r0 + kBandRows < pUnion->height ? r0 + kBandRows : pUnion->height;
            std::memset(pUnion->ptrBuffer + (intptr_t)r0 * pUnion->pitchLine, 0,
                        (size_t)(r1 - r0) * (size_t)pUnion->pitchLine);
            for (uint32_t k = m_first[b]; k < m_first[b + 1]; ++k)
            {
                const KGLLetterer::Glyph &glyph = glyphs[m_glyphs[k]];
                const int32_t x = (int32_t)((int64_t)glyph.xCell + glyph.xImage - image.left);
                const int32_t y = (int32_t)((int64_t)glyph.yCell + glyph.yImage - image.top);
                const int32_t top = y > r0 ? y : r0;
                const int32_t bottom = y + glyph.pImage->height < r1 ? y + glyph.pImage->height : r1;
                const KGLImageRect part(0, top - y, glyph.pImage->width, bottom - top);
                kglBlendImageBuffer(pUnion, glyph.pImage, x, top, &part);
            }
        }
    }

private:
    // 32 rows of a 640-pixel line are 80 KB.
    static constexpr int32_t kBandRows = 32;

    // The first and last band a glyph's image covers; false without one.
    bool BandsOf(const KGLLetterer::Glyph &glyph, const Box &image, uint32_t *pFirst, uint32_t *pLast) const
    {
        if (glyph.pImage == nullptr || glyph.pImage->height <= 0)
            return false;
        const int64_t y = (int64_t)glyph.yCell + glyph.yImage - image.top;
        *pFirst = (uint32_t)(y / kBandRows);
        *pLast = (uint32_t)((y + glyph.pImage->height - 1) / kBandRows);
        return *pLast < m_nBands;
    }

    uint32_t m_nBands = 0;
    std::vector<uint32_t> m_first;
    std::vector<uint32_t> m_next;
    std::vector<uint32_t> m_glyphs;
};

int32_t ClampToInt32(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

// The advance a character takes in the fitting test.
int64_t FittingAdvance(const KGLLetteringContext &context, int64_t w)
{
    return ((w * context.scalePitch) >> 16) + context.offsetChar;
}

} // namespace

KGLLetterer::KGLLetterer() {}

KGLLetterer::~KGLLetterer()
{
    Truncate(0);
    DeleteSmartImages();
    m_glyphs.ReleaseBuffer();
    m_smartImages.ReleaseBuffer();
}

void KGLLetterer::ClearGlyph(Glyph &glyph)
{
    glyph = Glyph{nullptr, 0, 0, 0, 0, 0, 0, 0};
}

void KGLLetterer::ReleaseGlyph(Glyph &glyph)
{
    if (glyph.pImage != nullptr)
        kglReleaseImageBuffer(glyph.pImage);
    glyph.pImage = nullptr;
}

void KGLLetterer::DeleteSmartImages()
{
    for (uint32_t i = 0; i < m_smartImages.GetLength(); ++i)
        delete m_smartImages[i];
    m_smartImages.RemoveAll();
}

void KGLLetterer::Truncate(uint32_t index)
{
    const uint32_t n = m_glyphs.GetLength();
    if (index >= n)
        return;
    for (uint32_t i = index; i < n; ++i)
        ReleaseGlyph(m_glyphs[i]);
    m_glyphs.RemoveBetween(index, n - index);
    // The cached images of the glyphs that went.
    const uint32_t nCached = m_smartImages.GetLength();
    if (index < nCached)
    {
        for (uint32_t i = index; i < nCached; ++i)
            delete m_smartImages[i];
        m_smartImages.RemoveBetween(index, nCached - index);
    }
}

void KGLLetterer::MeasureChar(KGLFontObject *pFont, Glyph &glyph, KSystem::KArray<uint8_t> &scratch, uint32_t code)
{
    ReleaseGlyph(glyph);
    glyph.code = code;
    glyph.xAdvance = 0;
    glyph.yAdvance = 0;
    if (pFont == nullptr)
        return;
    KGLGlyphMetrics metrics = {};
    if (pFont->DrawGlyph(nullptr, 0, &metrics, (wchar_t)code) != 0)
        return;
    glyph.xImage = metrics.imageLeft;
    glyph.yImage = metrics.imageTop;
    glyph.xAdvance = metrics.advance;
    glyph.yAdvance = metrics.height;
    // Blanks, controls and the ideographic space have no image.
    if (code == 0x3000 || code <= 0x20 || metrics.imageWidth <= 0 || metrics.imageHeight <= 0)
        return;
    const int32_t width = metrics.imageWidth;
    const int32_t height = metrics.imageHeight;
    if ((uint32_t)width > kglMaxImageSide || (uint32_t)height > kglMaxImageSide)
        return;
    const uint32_t nBytes = (uint32_t)width * (uint32_t)height;
    if (scratch.GetLength() < nBytes && scratch.Resize(nBytes) != 0)
        return;
    if (pFont->DrawGlyph(scratch.GetBuffer(), nBytes, &metrics, (wchar_t)code) != 0)
        return;
    KGLImageInfo info;
    info.format = formatGray;
    info.depth = 8;
    info.width = width;
    info.height = height;
    info.pitchPixel = 1;
    info.pitchLine = width;
    // Every byte of the block written once: the coverage rows, and 0 past
    // them as in a cleared image.  (A cleared block is filled with stores
    // that pass the cache, which the copy would then fetch back.)
    KGLImageBuffer *pImage = kglCreateUnclearedImageBuffer(&info);
    if (pImage == nullptr)
        return;
    for (int32_t y = 0; y < height; ++y)
    {
        uint8_t *pRow = pImage->ptrBuffer + (intptr_t)y * pImage->pitchLine;
        std::memcpy(pRow, scratch.GetBuffer() + (size_t)y * (size_t)width, (size_t)width);
        std::memset(pRow + width, 0, (size_t)(pImage->pitchLine - width));
    }
    glyph.pImage = pImage;
}

uint32_t KGLLetterer::Layout(KGLFontObject *pFont, KGLLetteringContext &context, const wchar_t *pwszText)
{
    if (pwszText == nullptr || pwszText[0] == 0)
        return 0;
    const uint32_t n = TextLength(pwszText);
    const bool bVertical = (context.flagVertical & KGLLetteringContext::flagVerticalWriting) != 0;
    const KGLRect &rect = context.rectWritable;
    const uint32_t base = m_glyphs.GetLength();
    const int64_t limit = bVertical ? rect.bottom : rect.right;
    const int32_t origin = bVertical ? rect.top : rect.left;
    const wchar_t *pwszProhibition =
        context.strProhibition != nullptr && context.strProhibition[0] != 0 ? context.strProhibition : nullptr;
    KSystem::KArray<uint8_t> scratch;
    // The text index of every glyph of this call, by position.
    KSystem::KArray<uint32_t> textIndex;
    uint32_t lineStart = 0;
    int64_t pos = bVertical ? context.ptCursor.y : context.ptCursor.x;
    int32_t tallX = 0;
    int32_t tallY = 0;
    int prevClass = classControl;
    bool bPreviousEmpty = false;

    uint32_t i = 0;
    while (i < n)
    {
        const uint32_t code = (uint16_t)pwszText[i];
        Glyph fresh;
        ClearGlyph(fresh);
        MeasureChar(pFont, fresh, scratch, code);
        // Out of memory: what is laid out so far stands.
        if (textIndex.Add(i) < 0)
        {
            ReleaseGlyph(fresh);
            break;
        }
        if (m_glyphs.Add(fresh) < 0)
        {
            ReleaseGlyph(fresh);
            textIndex.RemoveBetween(textIndex.GetLength() - 1, 1);
            break;
        }
        const uint32_t p = m_glyphs.GetLength() - 1 - base;
        Glyph &glyph = m_glyphs[base + p];
        const int cls = ClassOf(code);
        tallX = glyph.xAdvance > tallX ? glyph.xAdvance : tallX;
        tallY = glyph.yAdvance > tallY ? glyph.yAdvance : tallY;

        // Where the line ends (before glyph e), how it is placed, and the
        // text character the next line begins with.
        uint32_t e = 0;
        uint32_t nAlignment = context.typeAlignment;
        bool bWrapped = false;
        uint32_t iResume = 0;
        if (code == 0x0A)
        {
            glyph.xAdvance = 0;
            glyph.yAdvance = 0;
            e = p + 1;
            iResume = i + 1;
        }
        else if (code == 0x09)
        {
            const int64_t d = pos - origin;
            int64_t t = context.pitchTab;
            if (t <= 0)
                t = context.pitchChar > 0 ? 4 * ((int64_t)context.pitchChar + context.offsetChar) : 64;
            // A tab stop interval of 0 or less (a negative offset) is 64.
            if (t <= 0)
                t = 64;
            const int32_t advance = ClampToInt32(t - d % t);
            (bVertical ? glyph.yAdvance : glyph.xAdvance) = advance;
            pos += advance;
            prevClass = classControl;
            ++i;
            continue;
        }
        else
        {
            const int64_t w = context.pitchChar != 0 ? context.pitchChar : bVertical ? glyph.yAdvance : glyph.xAdvance;
            const int64_t a = FittingAdvance(context, w);
            int32_t nSpace = 0;
            if (cls == classWide && prevClass == classNarrow)
                nSpace = context.spaceNarrowToWide;
            else if (cls == classNarrow && prevClass == classWide)
                nSpace = context.spaceWideToNarrow;
            if (nSpace != 0 && p > lineStart)
            {
                Glyph &previous = m_glyphs[base + p - 1];
                int32_t &advance = bVertical ? previous.yAdvance : previous.xAdvance;
                advance = ClampToInt32((int64_t)advance + nSpace);
                pos += nSpace;
            }
            if (pos + a <= limit)
            {
                pos += a;
                prevClass = cls;
                ++i;
                continue;
            }

            // It does not fit: the line is wrapped before glyph b.
            nAlignment = KGLLetteringContext::alignJustify;
            bWrapped = true;
            bool bHyphen = false;
            uint32_t b = p;
            if (InSet(pwszProhibition, code))
            {
                uint32_t j = 1;
                while (context.maxProhibition > j && (int64_t)p - j > (int64_t)lineStart + 1 &&
                       InSet(pwszProhibition, m_glyphs[base + p - j].code))
                    ++j;
                b = p < j ? p : p - j;
            }
            else if (context.minHyphening != 0 && IsLatinLetter(code))
            {
                uint32_t j = 1;
                while (j < context.minHyphening && (int64_t)p - j > (int64_t)lineStart + 1 &&
                       IsLatinLetter(m_glyphs[base + p - j].code))
                    ++j;
                if (j < context.minHyphening || j < 3)
                    b = p < j ? p : p - j;
                else
                    bHyphen = true;
            }
            // A look-back that would reach into the line before: the
            // character itself begins the next line.
            if (b < lineStart)
                b = p;

            if (bHyphen)
            {
                Glyph hyphen;
                ClearGlyph(hyphen);
                MeasureChar(pFont, hyphen, scratch, 0x2D);
                const int64_t wh = context.pitchChar != 0 ? context.pitchChar
                                   : bVertical            ? hyphen.yAdvance
                                                          : hyphen.xAdvance;
                const uint32_t k = pos + FittingAdvance(context, wh) <= limit ? p : p - 1;
                iResume = textIndex[k];
                Truncate(base + k);
                textIndex.RemoveBetween(k, textIndex.GetLength() - k);
                if (m_glyphs.Add(hyphen) < 0 || textIndex.Add(kInsertedGlyph) < 0)
                {
                    ReleaseGlyph(hyphen);
                    Truncate(base + k);
                    e = k;
                }
                else
                    e = k + 1;
            }
            else
            {
                e = b;
                iResume = textIndex[b];
                Truncate(base + b);
                textIndex.RemoveBetween(b, textIndex.GetLength() - b);
            }
        }

        // The line ends before glyph e.
        const bool bEmpty = e <= lineStart;
        if (!bEmpty)
            PlaceRun(context, nAlignment, base + lineStart, e - lineStart);
        lineStart = e;
        int64_t nLineAdvance = context.pitchLine;
        bool bNoRoom = false;
        if (!bVertical)
        {
            if (nLineAdvance == 0)
                nLineAdvance = tallY;
            context.ptCursor.y = ClampToInt32(context.ptCursor.y + nLineAdvance);
            context.ptCursor.x = ClampToInt32((int64_t)rect.left + (bWrapped ? context.widthIndent : 0));
            bNoRoom = (int64_t)context.ptCursor.y + context.pitchLine - 1 > rect.bottom;
            pos = context.ptCursor.x;
        }
        else
        {
            if (nLineAdvance == 0)
                nLineAdvance = tallX;
            context.ptCursor.x = ClampToInt32(context.ptCursor.x - nLineAdvance);
            context.ptCursor.y = ClampToInt32((int64_t)rect.top + (bWrapped ? context.widthIndent : 0));
            bNoRoom = (int64_t)context.ptCursor.x + context.pitchLine < rect.left;
            pos = context.ptCursor.y;
        }
        prevClass = classControl;
        // An empty line that did not move the pen would be followed by the
        // same empty line for ever.
        if (bNoRoom || (bEmpty && nLineAdvance <= 0))
        {
            Truncate(base + lineStart);
            return iResume;
        }
        // Two empty lines in a row: every later line begins where this one
        // did with the same character and stays empty, so the pen goes at
        // once to where the room runs out.
        if (bEmpty && bPreviousEmpty)
        {
            if (!bVertical)
            {
                const int64_t r = (int64_t)rect.bottom - context.pitchLine + 1;
                const int64_t k = (r - context.ptCursor.y) / nLineAdvance + 1;
                context.ptCursor.y = ClampToInt32(context.ptCursor.y + k * nLineAdvance);
            }
            else
            {
                const int64_t r = (int64_t)rect.left - context.pitchLine;
                const int64_t k = (context.ptCursor.x - r) / nLineAdvance + 1;
                context.ptCursor.x = ClampToInt32(context.ptCursor.x - k * nLineAdvance);
            }
            Truncate(base + lineStart);
            return iResume;
        }
        bPreviousEmpty = bEmpty;
        i = iResume;
    }

    const uint32_t nPlaced = m_glyphs.GetLength() - base;
    if (nPlaced > lineStart)
        PlaceRun(context, context.typeAlignment, base + lineStart, nPlaced - lineStart);
    // Every character has its glyph unless memory ran out on the way.
    if (i < n)
    {
        uint32_t nDone = 0;
        for (uint32_t g = 0; g < nPlaced; ++g)
            nDone += textIndex[g] != kInsertedGlyph ? 1 : 0;
        return nDone;
    }
    return n;
}

void KGLLetterer::PlaceRun(KGLLetteringContext &context, uint32_t nAlignment, uint32_t iFirst, uint32_t nCount)
{
    if (nCount == 0 || iFirst >= m_glyphs.GetLength() || nCount > m_glyphs.GetLength() - iFirst)
        return;
    const bool bVertical = (context.flagVertical & KGLLetteringContext::flagVerticalWriting) != 0;
    Glyph *pRun = m_glyphs.GetBuffer() + iFirst;
    int64_t d = 0;
    int64_t t = 0;
    if (context.pitchChar != 0)
        d = (int64_t)nCount * context.pitchChar;
    else
    {
        for (uint32_t k = 0; k < nCount; ++k)
        {
            d += bVertical ? pRun[k].yAdvance : pRun[k].xAdvance;
            t = pRun[k].yAdvance > t ? pRun[k].yAdvance : t;
        }
    }
    int64_t s = 0;
    if (!bVertical && context.pitchLine > t)
    {
        const int64_t spare = context.pitchLine - t;
        s = spare - (spare >> 2);
    }
    // Along the line (x, or y in vertical writing) from the cursor, to the
    // line's far edge.
    int64_t along = bVertical ? context.ptCursor.y : context.ptCursor.x;
    const int64_t across = bVertical ? context.ptCursor.x : context.ptCursor.y;
    const int64_t edge = bVertical ? context.rectWritable.bottom : context.rectWritable.right;
    int64_t extra = 0;
    if (nAlignment == KGLLetteringContext::alignRight)
        along = edge - d;
    else if (nAlignment == KGLLetteringContext::alignCenter)
        along += (edge - along - d + 1) / 2;
    else if (nAlignment == KGLLetteringContext::alignJustify && context.pitchChar == 0)
        extra = (edge - along) - d + 1;
    const int64_t nGaps = (int64_t)nCount - 1;
    for (uint32_t k = 0; k < nCount; ++k)
    {
        Glyph &glyph = pRun[k];
        glyph.xCell = ClampToInt32(bVertical ? across : along);
        glyph.yCell = ClampToInt32(bVertical ? along : across);
        glyph.yImage = ClampToInt32(glyph.yImage + s);
        int64_t gap = 0;
        if (extra != 0 && (int64_t)k < nGaps)
            gap = ((int64_t)k + 1) * extra / nGaps - (int64_t)k * extra / nGaps;
        if (context.pitchChar != 0)
            along += context.pitchChar;
        else
            along += (bVertical ? glyph.yAdvance : glyph.xAdvance) + gap;
    }
    (bVertical ? context.ptCursor.y : context.ptCursor.x) = ClampToInt32(along);
}

int KGLLetterer::DecorateRange(const Decoration &decoration, uint32_t iFirst, int32_t nCount)
{
    const uint32_t n = m_glyphs.GetLength();
    if (iFirst >= n)
        return 0;
    const uint32_t nEnd = nCount < 0 || (uint32_t)nCount > n - iFirst ? n : iFirst + (uint32_t)nCount;
    for (uint32_t i = iFirst; i < nEnd; ++i)
        if (m_glyphs[i].pImage != nullptr)
            DecorateGlyph(decoration, m_glyphs[i]);
    return 0;
}

void KGLLetterer::ConvertToColor(Glyph &glyph)
{
    KGLImageBuffer *pGray = glyph.pImage;
    if (pGray == nullptr || pGray->format != formatGray)
        return;
    KGLImageBuffer *pColor = NewColorImage(pGray->width, pGray->height);
    if (pColor == nullptr)
        return;
    if (kglConvertImageBuffer(pColor, pGray, 0, 0, nullptr) != 0)
    {
        kglReleaseImageBuffer(pColor);
        return;
    }
    kglReleaseImageBuffer(pGray);
    glyph.pImage = pColor;
}

void KGLLetterer::FillBody(const Decoration &decoration, KGLImageBuffer *pImage, void *, void *)
{
    if (pImage == nullptr)
        return;
    if (GradientRows(decoration) && pImage->depth == 32 && pImage->pitchPixel == 4 && pImage->ptrBuffer != nullptr)
    {
        for (int32_t y = 0; y < pImage->height; ++y)
        {
            const uint32_t color = BodyColor(decoration, y, pImage->height);
            uint32_t *pRow = reinterpret_cast<uint32_t *>(pImage->ptrBuffer + (intptr_t)y * pImage->pitchLine);
            for (int32_t x = 0; x < pImage->width; ++x)
                pRow[x] = color;
        }
        return;
    }
    const uint32_t color = BodyColor(decoration, 0, pImage->height);
    kglFillImageBuffer(pImage, &color, nullptr);
}

void KGLLetterer::FillBorder(const Decoration &decoration, KGLImageBuffer *pImage, void *, void *)
{
    if (pImage != nullptr)
        kglFillImageBuffer(pImage, &decoration.rgbaBorder, nullptr);
}

void KGLLetterer::FillBorder2(const Decoration &decoration, KGLImageBuffer *pImage, void *, void *)
{
    if (pImage != nullptr)
        kglFillImageBuffer(pImage, &decoration.rgbaBorder2, nullptr);
}

void KGLLetterer::FillShadow(const Decoration &decoration, KGLImageBuffer *pImage, void *, void *)
{
    if (pImage != nullptr)
        kglFillImageBuffer(pImage, &decoration.rgbaShadow, nullptr);
}

void KGLLetterer::DecorateGlyph(const Decoration &decoration, Glyph &glyph)
{
    if (glyph.pImage == nullptr)
        return;
    // The letterer's own rules decorate a grey glyph in padded rows.
    const bool bOwnRules = typeid(*this) == typeid(KGLLetterer);
    if (decoration.nFlags != 0 && bOwnRules && (nglGetProcessorType() & NSL_PROCESSOR_SSE2) != 0 &&
        glyph.pImage->format == formatGray && glyph.pImage->depth == 8 && glyph.pImage->pitchPixel == 1 &&
        glyph.pImage->ptrBuffer != nullptr)
    {
        KGLImageBuffer *pOut = DecorateGrayInRows(decoration, glyph.pImage);
        if (pOut != nullptr)
        {
            kglReleaseImageBuffer(glyph.pImage);
            glyph.pImage = pOut;
            return;
        }
    }
    WorkImages work;
    // A grey glyph that gets a border or shadow is converted into work
    // storage: the decorated result replaces it, so a colour image of its own
    // would live only for this call.  Every path that keeps the colour image,
    // and a class with a conversion of its own, go through ConvertToColor.
    KGLImageBuffer *pGlyph = nullptr;
    // The letterer's own fills cover every pixel of their images, so those
    // need no clearing first.
    if (decoration.nFlags != 0 && bOwnRules)
        pGlyph = ColorInWork(work, glyph.pImage);
    if (pGlyph == nullptr)
    {
        ConvertToColor(glyph);
        pGlyph = glyph.pImage;
    }
    // Leaves the glyph with its undecorated colour image.
    auto keepColor = [&]() {
        if (pGlyph != glyph.pImage)
            ConvertToColor(glyph);
    };
    if (pGlyph->pitchPixel != 4)
        return;
    if (decoration.rgbaBody == 0xFFFFFFFFu && decoration.nFlags == 0)
        return;
    KGLImageBuffer *pBody = work.Take(0, pGlyph, false, !bOwnRules);
    if (pBody == nullptr)
    {
        keepColor();
        return;
    }
    FillBody(decoration, pBody, nullptr, nullptr);
    if (decoration.nFlags == 0)
    {
        kglMultiplierBlendImageBuffer(pGlyph, pBody, 0, 0, nullptr);
        return;
    }
    // The coloured glyph.
    kglMultiplierBlendImageBuffer(pBody, pGlyph, 0, 0, nullptr);

    const bool bShadow = (decoration.nFlags & Decoration::flagShadow) != 0;
    const bool bBorder = (decoration.nFlags & Decoration::flagBorder) != 0;
    const bool bBorder2 = bBorder && (decoration.nFlags & Decoration::flagBorder2) != 0;
    const int32_t nBorder = decoration.widthBorder > 0 ? decoration.widthBorder : 0;
    const int32_t nBorder2 = decoration.widthBorder2 > 0 ? decoration.widthBorder2 : 0;
    const Box box = DecoratedBox(decoration, pGlyph->width, pGlyph->height);
    const int64_t nWidth = box.right - box.left;
    const int64_t nHeight = box.bottom - box.top;
    if (nWidth > (int64_t)kglMaxImageSide || nHeight > (int64_t)kglMaxImageSide)
    {
        keepColor();
        return;
    }
    const KGLImageInfo outInfo = ColorInfo((int32_t)nWidth, (int32_t)nHeight);
    // The letterer's own rules compose in work storage, which stays in the
    // cache, and write the result once, every byte of it, so it needs no
    // clearing; they take the two border images in turns and colour the
    // first border straight into the composite, which it covers alone: the
    // same words as the steps below.  A class with hooks of its own sees
    // them as ever.
    KGLImageBuffer *pComp = bOwnRules ? work.Take(5, outInfo, false, !bBorder) : nullptr;
    KGLImageBuffer *pOut =
        pComp != nullptr ? kglCreateUnclearedImageBuffer(&outInfo) : kglCreateImageBuffer(&outInfo, 0, 0);
    if (pOut == nullptr)
    {
        keepColor();
        return;
    }
    const int32_t x0 = (int32_t)-box.left;
    const int32_t y0 = (int32_t)-box.top;
    KGLImageBuffer *pTarget = pComp != nullptr ? pComp : pOut;

    bool bDone = true;
    if (bBorder)
    {
        KGLImageBuffer *pA = work.Take(1, pOut, true, pComp == nullptr);
        KGLImageBuffer *pB = work.Take(2, pOut, true);
        if (pA != nullptr && pB != nullptr && pComp != nullptr)
        {
            kglAdditionalBlendImageBuffer(pB, pGlyph, x0, y0, nullptr);
            KGLImageBuffer *pGrown = Grow(pB, pA, nBorder);
            KGLImageBuffer *pSpare = pGrown == pA ? pB : pA;
            FillBorder(decoration, pComp, nullptr, nullptr);
            kglMultiplierBlendImageBuffer(pComp, pGrown, 0, 0, nullptr);
            if (bBorder2)
            {
                pGrown = Grow(pGrown, pSpare, nBorder2);
                pSpare = pGrown == pA ? pB : pA;
                FillBorder2(decoration, pSpare, nullptr, nullptr);
                kglMultiplierBlendImageBuffer(pSpare, pGrown, 0, 0, nullptr);
                kglBlendBackImageBuffer(pComp, pSpare, 0, 0, nullptr);
            }
        }
        else if (pA != nullptr && pB != nullptr)
        {
            kglAdditionalBlendImageBuffer(pB, pGlyph, x0, y0, nullptr);
            for (int32_t k = 0; k < nBorder; ++k)
                DilateOnce(pA, pB);
            FillBorder(decoration, pA, nullptr, nullptr);
            kglMultiplierBlendImageBuffer(pA, pB, 0, 0, nullptr);
            kglBlendBackImageBuffer(pOut, pA, 0, 0, nullptr);
            if (bBorder2)
            {
                ClearImage(pA);
                for (int32_t k = 0; k < nBorder2; ++k)
                    DilateOnce(pA, pB);
                FillBorder2(decoration, pA, nullptr, nullptr);
                kglMultiplierBlendImageBuffer(pA, pB, 0, 0, nullptr);
                kglBlendBackImageBuffer(pOut, pA, 0, 0, nullptr);
            }
        }
        else
            bDone = false;
    }
    // The shadow takes the shape of what the composite holds when it is
    // made: the borders, or without them the coloured glyph.
    auto castShadow = [&]() {
        KGLImageBuffer *pShadow = work.Take(3, pOut, false, pComp == nullptr);
        if (pShadow == nullptr)
        {
            bDone = false;
            return;
        }
        FillShadow(decoration, pShadow, nullptr, nullptr);
        kglMultiplierBlendImageBuffer(pShadow, pTarget, 0, 0, nullptr);
        kglBlendBackImageBuffer(pTarget, pShadow, decoration.ptShadow.x, decoration.ptShadow.y, nullptr);
    };
    if (bShadow && bBorder)
        castShadow();
    kglBlendImageBuffer(pTarget, pBody, x0, y0, nullptr);
    if (bShadow && !bBorder)
        castShadow();
    if (!bDone)
    {
        // A work image that could not be made: the glyph keeps its
        // undecorated image.
        kglReleaseImageBuffer(pOut);
        keepColor();
        return;
    }
    if (pComp != nullptr)
        StoreResult(pOut, pComp);
    kglReleaseImageBuffer(glyph.pImage);
    glyph.pImage = pOut;
}

int KGLLetterer::Combine()
{
    bool bAny = false;
    Box image = {0, 0, 0, 0};
    Box cell = {0, 0, 0, 0};
    for (uint32_t i = 0; i < m_glyphs.GetLength(); ++i)
    {
        const Glyph &glyph = m_glyphs[i];
        if (glyph.pImage == nullptr)
            continue;
        const int64_t ix = (int64_t)glyph.xCell + glyph.xImage;
        const int64_t iy = (int64_t)glyph.yCell + glyph.yImage;
        if (!bAny)
        {
            image = {ix, iy, ix, iy};
            cell = {glyph.xCell, glyph.yCell, glyph.xCell, glyph.yCell};
            bAny = true;
        }
        image.Include(ix, iy, glyph.pImage->width, glyph.pImage->height);
        cell.Include(glyph.xCell, glyph.yCell, glyph.xAdvance > 0 ? glyph.xAdvance : 0,
                     glyph.yAdvance > 0 ? glyph.yAdvance : 0);
    }
    const int64_t nWidth = image.right - image.left;
    const int64_t nHeight = image.bottom - image.top;
    const bool bFits = bAny && nWidth <= (int64_t)kglMaxImageSide && nHeight <= (int64_t)kglMaxImageSide;
    // The letterer's own rules clear and place the union band by band.
    UnionBands bands;
    const bool bBanded = bFits && typeid(*this) == typeid(KGLLetterer) && bands.Sort(m_glyphs, image, nHeight);
    const KGLImageInfo unionInfo = ColorInfo(bFits ? (int32_t)nWidth : 0, bFits ? (int32_t)nHeight : 0);
    KGLImageBuffer *pUnion = !bFits    ? nullptr
                             : bBanded ? kglCreateUnclearedImageBuffer(&unionInfo)
                                       : kglCreateImageBuffer(&unionInfo, 0, 0);
    if (pUnion == nullptr)
    {
        Truncate(0);
        return 1;
    }
    for (uint32_t i = 0; i < m_glyphs.GetLength(); ++i)
    {
        Glyph &glyph = m_glyphs[i];
        if (glyph.pImage == nullptr)
            continue;
        ConvertToColor(glyph);
        if (!bBanded)
            kglBlendImageBuffer(pUnion, glyph.pImage, (int32_t)((int64_t)glyph.xCell + glyph.xImage - image.left),
                                (int32_t)((int64_t)glyph.yCell + glyph.yImage - image.top), nullptr);
    }
    if (bBanded)
        bands.Place(pUnion, m_glyphs, image);
    Truncate(0);
    Glyph combined;
    combined.pImage = pUnion;
    combined.xCell = ClampToInt32(cell.left);
    combined.yCell = ClampToInt32(cell.top);
    combined.xImage = ClampToInt32(image.left - cell.left);
    combined.yImage = ClampToInt32(image.top - cell.top);
    combined.xAdvance = ClampToInt32(cell.right - cell.left);
    combined.yAdvance = ClampToInt32(cell.bottom - cell.top);
    combined.code = 0;
    if (m_glyphs.Add(combined) < 0)
    {
        kglReleaseImageBuffer(pUnion);
        return 1;
    }
    return 0;
}

int KGLLetterer::DrawGlyphs(KGLPaintContextInterface *pContext, int32_t dx, int32_t dy)
{
    if (pContext == nullptr)
        return 0;
    const uint32_t n = m_glyphs.GetLength();
    while (m_smartImages.GetLength() < n)
        if (m_smartImages.Add(nullptr) < 0)
            return 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        Glyph &glyph = m_glyphs[i];
        if (glyph.pImage == nullptr)
            continue;
        KGLSmartImage *&pSmart = m_smartImages[i];
        // A glyph decorated since it was last drawn shows its new image.
        if (pSmart != nullptr && pSmart->GetImageBuffer() != glyph.pImage)
        {
            delete pSmart;
            pSmart = nullptr;
        }
        if (pSmart == nullptr)
        {
            kglAddRefImageBuffer(glyph.pImage);
            pSmart = new KGLSmartImage(glyph.pImage);
            if (pSmart == nullptr)
            {
                kglReleaseImageBuffer(glyph.pImage);
                continue;
            }
        }
        KGLPaintParam param;
        param.nFlags = 0;
        param.ptPaint = KGLPoint(ClampToInt32((int64_t)glyph.xCell + glyph.xImage + dx),
                                 ClampToInt32((int64_t)glyph.yCell + glyph.yImage + dy));
        pContext->DrawImage(param, pSmart, nullptr);
    }
    return 0;
}

void KGLLetterer::GetBounds(KGLImageRect *pRect) const
{
    if (pRect == nullptr)
        return;
    const uint32_t n = m_glyphs.GetLength();
    if (n == 0)
    {
        *pRect = KGLImageRect(0, 0, 0, 0);
        return;
    }
    Box box = {0, 0, 0, 0};
    for (uint32_t i = 0; i < n; ++i)
    {
        const Glyph &glyph = m_glyphs[i];
        const int64_t x = (int64_t)glyph.xCell + glyph.xImage;
        const int64_t y = (int64_t)glyph.yCell + glyph.yImage;
        const int64_t w = glyph.pImage != nullptr ? glyph.pImage->width : glyph.xAdvance;
        const int64_t h = glyph.pImage != nullptr ? glyph.pImage->height : glyph.yAdvance;
        if (i == 0)
            box = {x, y, x, y};
        box.Include(x, y, w > 0 ? w : 0, h > 0 ? h : 0);
    }
    *pRect = KGLImageRect(ClampToInt32(box.left), ClampToInt32(box.top), ClampToInt32(box.right - box.left),
                          ClampToInt32(box.bottom - box.top));
}

int KGLLetterer::RenderChar(KGLImageObject *pTarget, int32_t *pxImage, int32_t *pyImage, int32_t *pAdvance,
                            KGLFontObject *pFont, const Decoration &decoration, uint32_t code)
{
    Glyph glyph;
    ClearGlyph(glyph);
    KSystem::KArray<uint8_t> scratch;
    MeasureChar(pFont, glyph, scratch, code);
    DecorateGlyph(decoration, glyph);
    if (pxImage != nullptr)
        *pxImage = glyph.xImage;
    if (pyImage != nullptr)
        *pyImage = glyph.yImage;
    if (pAdvance != nullptr)
        *pAdvance = glyph.xAdvance;
    if (glyph.pImage != nullptr && pTarget != nullptr)
    {
        KGLImageInfo info;
        info.CopyInfo(*glyph.pImage);
        info.ptOrigin = KGLPoint(0, 0);
        if (pTarget->CreateBuffer(&info, bufferOnMemory, 1, 0) == 0)
        {
            ScopedImageLock lock(pTarget, lockWrite);
            if (lock.IsLocked())
                kglCopyImageBuffer(lock.Buffer(), glyph.pImage, 0, 0, nullptr);
        }
    }
    ReleaseGlyph(glyph);
    return 0;
}

int KGLLetterer::CopyFirstDecorated(Glyph *pGlyph, const Decoration &decoration)
{
    if (pGlyph == nullptr || m_glyphs.GetLength() == 0)
        return 1;
    const Glyph &first = m_glyphs[0];
    *pGlyph = first;
    pGlyph->pImage = nullptr;
    if (first.pImage != nullptr)
    {
        KGLImageBuffer *pCopy = NewImageLike(first.pImage);
        if (pCopy != nullptr && kglCopyImageBuffer(pCopy, first.pImage, 0, 0, nullptr) == 0)
            pGlyph->pImage = pCopy;
        else if (pCopy != nullptr)
            kglReleaseImageBuffer(pCopy);
    }
    DecorateGlyph(decoration, *pGlyph);
    return 0;
}

} // namespace KovaraGL
