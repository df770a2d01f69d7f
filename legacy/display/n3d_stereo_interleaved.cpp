// The interleaved display: the two views share the target row by row (or
// column by column), chosen from the screen position of the picture so that
// each eye keeps its rows wherever the window stands.
#include "legacy/display/n3d_stereo_display.h"

#include "base/nsl_win32.h"
#include "kernels/ngl_image_draw_context.h"

#include <algorithm>
#include <cstring>

namespace {

// Merges two views into one picture whose alternate screen rows or columns belong to alternate
// eyes. DrawViews normally draws each view into its own work image and collects a dirty rectangle;
// Compose samples that area from both work images into the target, and Present copies the target
// to the window. SetSize makes the work images and SetDestination the target, so both must come
// before DrawViews. UpdateGeometry keeps the 16.16 scales and the screen parity current, and runs
// again whenever a size, the destination or the window changes. A single view, or a pair drawn
// with both low flag bits set, goes straight to the target and needs no Compose.
constexpr int32_t kOne = 65536;

// target size * 65536 / work size, 65536 when either is 0.
int32_t Scale(int32_t nTo, int32_t nFrom)
{
    if (nTo <= 0 || nFrom <= 0)
        return kOne;
    // Multiplied in 64 bits because a size of 32768 would already overflow 32. From 1280 to 1920
    // the scale is 98304, or 1.5, and the inverse is 43690, rounded down.
    return int32_t(int64_t(nTo) * kOne / nFrom);
}

// The source pixel of a 16.16 position: beyond the last one repeats it.
inline int32_t SourceIndex(int64_t position, int32_t nSize)
{
    const int64_t i = position >> 16;
    return i < 0 ? 0 : (i >= nSize ? nSize - 1 : int32_t(i));
}

// Strips of the column-interleaved pair: 131072 / width rows, at least 2.
int32_t StripRows(int32_t nWidth)
{
    // A width of 1920 gives 68 rows; a very wide target would give 0, which would stop the strip
    // loop from advancing, hence the minimum.
    return std::max<int32_t>(2, nWidth > 0 ? 131072 / nWidth : 2);
}

} // namespace

N3DStereoDisplayInterleaved::N3DStereoDisplayInterleaved(uint32_t, bool fLineInterleave, bool fSwap)
    : m_pContext(nullptr), m_rcDirty{0, 0, -1, -1}, m_fDirty(false), m_scaleX(kOne), m_inverseX(kOne), m_scaleY(kOne),
      m_inverseY(kOne), m_fLineInterleave(fLineInterleave), m_fSwap(fSwap), m_nParity(0)
{
    UpdateGeometry();
}

N3DStereoDisplayInterleaved::~N3DStereoDisplayInterleaved()
{
    n3dsReleaseContext(m_pContext);
}

NGL_IMAGE_DRAW_CONTEXT *N3DStereoDisplayInterleaved::Context()
{
    return n3dsContext(m_pContext);
}

int32_t N3DStereoDisplayInterleaved::AttachWindow(HWND__ *hWnd)
{
    // The base stores the window first, because UpdateGeometry reads m_hWnd to find the screen
    // position.
    N3DStereoDisplayInterface::AttachWindow(hWnd);
    UpdateGeometry();
    return 0;
}

void N3DStereoDisplayInterleaved::UpdateGeometry()
{
    // Measuring the first work image is enough, since SetSize asks for the same size for both.
    const int32_t workW = m_work[0].GetWidth();
    const int32_t workH = m_work[0].GetHeight();
    const int32_t targetW = m_target.GetWidth();
    const int32_t targetH = m_target.GetHeight();
    m_scaleX = Scale(targetW, workW);
    m_inverseX = Scale(workW, targetW);
    m_scaleY = Scale(targetH, workH);
    m_inverseY = Scale(workH, targetH);
    POINT origin = {0, 0};
    if (m_fHasDestination)
        origin = {m_ptDestination.x, m_ptDestination.y};
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd))
        ::ClientToScreen(m_hWnd, &origin);
    // Parity comes from the screen position of the picture's first row or column. With the client
    // area at screen row 101 and a destination y of 10 the row is 111, which is odd, so the parity
    // is 1 and becomes 0 without swap. View 0 then starts at target row 1, screen row 112, an even
    // one.
    m_nParity = uint32_t(m_fLineInterleave ? origin.y : origin.x) & 1;
    if (!m_fSwap)
        m_nParity ^= 1;
}

int32_t N3DStereoDisplayInterleaved::WindowProc(HWND__ *hWnd, uint32_t nMessage, uint32_t, long, long *)
{
    if (nMessage == WM_MOVE)
    {
        const uint32_t old = m_nParity;
        UpdateGeometry();
        // Moving by an even distance keeps each eye on its rows, so a repaint is requested only
        // when the parity flips. The message still counts as not handled.
        if (old != m_nParity)
            ::InvalidateRect(hWnd != nullptr ? hWnd : m_hWnd, nullptr, FALSE);
    }
    return 0;
}

int32_t N3DStereoDisplayInterleaved::SetSize(int32_t, int32_t, int32_t nWidth, int32_t nHeight, int32_t)
{
    for (NGLImage &work : m_work)
    {
        // Images of the right size are kept, so repeating the call with the same size loses no
        // drawn content.
        if (work.GetImageInfo() == nullptr || work.GetWidth() != nWidth || work.GetHeight() != nHeight)
            work.CreateImage(NGL_FORMAT_RGB, nWidth, nHeight, 32, 0);
    }
    UpdateGeometry();
    return 0;
}

int32_t N3DStereoDisplayInterleaved::SetDestination(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight)
{
    N3DStereoDisplayInterface::SetDestination(x, y, nWidth, nHeight);
    if (m_target.GetImageInfo() == nullptr || m_target.GetWidth() != nWidth || m_target.GetHeight() != nHeight)
    {
        if (m_target.CreateImage(NGL_FORMAT_RGB, nWidth, nHeight, 32, NGL_BUFFER_DIB_SECTION) != nullptr)
            nglFlipImageVertical(m_target.GetImageInfo());
    }
    // Needed even when the target is kept, because a new position alone can change the parity.
    UpdateGeometry();
    return 0;
}

NGL_RECT N3DStereoDisplayInterleaved::MapToTarget(const NGL_RECT &rect) const
{
    const int32_t workW = m_work[0].GetWidth();
    const int32_t workH = m_work[0].GetHeight();
    // A rectangle covering the whole work image maps to the whole target directly, so that
    // rounded-down scales cannot leave the last row or column undrawn.
    if (rect.left <= 0 && rect.top <= 0 && rect.right >= workW - 1 && rect.bottom >= workH - 1)
        return {0, 0, m_target.GetWidth() - 1, m_target.GetHeight() - 1};
    auto low = [](int32_t edge, int32_t scale) { return int32_t((int64_t(edge) * scale) >> 16); };
    // Edges are inclusive, so the far one is scaled as edge + 1, rounded up and reduced by 1. At
    // scale 98304, work pixels 1 to 2 become target pixels 1 to 4. The result may pass the
    // target's edge; Interleave clips it.
    auto high = [](int32_t edge, int32_t scale) { return int32_t((int64_t(edge + 1) * scale + 65535) / 65536 - 1); };
    return {low(rect.left, m_scaleX), low(rect.top, m_scaleY), high(rect.right, m_scaleX), high(rect.bottom, m_scaleY)};
}

void N3DStereoDisplayInterleaved::Interleave(NGL_IMAGE_INFO *pTarget, const NGL_RECT &rect,
                                             const NGL_IMAGE_INFO *pSource, int32_t sourceX, int32_t sourceY,
                                             int32_t inverseX, int32_t inverseY, bool fLines, uint32_t nBit)
{
    if (pTarget == nullptr || pSource == nullptr || pSource->width <= 0 || pSource->height <= 0 ||
        pTarget->bitsPerPixel < 24 || pSource->bitsPerPixel < 24)
        return;
    NGL_RECT r = rect;
    int64_t u0 = sourceX;
    int64_t v0 = sourceY;
    if (r.left < 0)
    {
        // Cutting off target pixels moves the source start along, so the remaining ones keep their
        // samples: a left edge of -10 with step 43690 advances the source by 436900, about 6.67
        // pixels.
        u0 += int64_t(-r.left) * inverseX;
        r.left = 0;
    }
    if (r.top < 0)
    {
        v0 += int64_t(-r.top) * inverseY;
        r.top = 0;
    }
    r.right = std::min(r.right, pTarget->width - 1);
    r.bottom = std::min(r.bottom, pTarget->height - 1);
    if (r.right < r.left || r.bottom < r.top)
        return;
    // The first row (column) of this view: the rectangle's own when its
    // coordinate plus the view's bit is even, else the next.
    int32_t rowStart = r.top;
    int32_t rowStep = 1;
    int32_t colStart = r.left;
    int32_t colStep = 1;
    if (fLines)
    {
        // The choice uses the target's own row number, not the distance from the rectangle's top,
        // so separately drawn rectangles agree on which rows belong to which view. With bit 0 a
        // top of 5 starts at row 6, with bit 1 at row 5.
        rowStart += int32_t((uint32_t(r.top) + nBit) & 1);
        rowStep = 2;
    }
    else
    {
        colStart += int32_t((uint32_t(r.left) + nBit) & 1);
        colStep = 2;
    }
    const int32_t targetStep = int32_t(pTarget->bitsPerPixel / 8);
    const int32_t sourceStep = int32_t(pSource->bitsPerPixel / 8);
    const bool whole = targetStep == 4 && sourceStep == 4;
    for (int32_t y = rowStart; y <= r.bottom; y += rowStep)
    {
        // Computed from the row number instead of being summed up, so the skipped first row is
        // accounted for and no rounding error builds up beyond that of the step.
        const int32_t sy = SourceIndex(v0 + int64_t(y - r.top) * inverseY, pSource->height);
        const uint8_t *src = pSource->pixels + int64_t(sy) * pSource->bytesPerLine;
        uint8_t *dst = pTarget->pixels + int64_t(y) * pTarget->bytesPerLine;
        for (int32_t x = colStart; x <= r.right; x += colStep)
        {
            const int32_t sx = SourceIndex(u0 + int64_t(x - r.left) * inverseX, pSource->width);
            const uint8_t *s = src + int64_t(sx) * sourceStep;
            uint8_t *d = dst + int64_t(x) * targetStep;
            if (whole)
                std::memcpy(d, s, 4);
            else
            {
                // If either image has 24 bits only three bytes are copied; a fourth byte in the
                // target keeps its value.
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
            }
        }
    }
}

void N3DStereoDisplayInterleaved::InterleaveBoth(const NGL_RECT &targetRect, const NGL_IMAGE_INFO *pFirst,
                                                 const NGL_IMAGE_INFO *pSecond, int32_t sourceX, int32_t sourceY)
{
    NGL_IMAGE_INFO *pTarget = m_target.GetImageInfo();
    // The two bits are always opposite, so the views share the rows or columns without overlap. At
    // parity 1 view 0 gets bit 0 and with it the even target rows.
    const uint32_t bit0 = (0u ^ m_nParity ^ 1u) & 1;
    const uint32_t bit1 = (1u ^ m_nParity ^ 1u) & 1;
    const bool sameViews =
        pFirst != nullptr && pSecond != nullptr && pFirst->width == pSecond->width && pFirst->height == pSecond->height;
    if (m_fLineInterleave || !sameViews)
    {
        Interleave(pTarget, targetRect, pFirst, sourceX, sourceY, m_inverseX, m_inverseY, m_fLineInterleave, bit0);
        Interleave(pTarget, targetRect, pSecond, sourceX, sourceY, m_inverseX, m_inverseY, m_fLineInterleave, bit1);
        return;
    }
    // Columns of a pair go strip by strip, both views per strip, so that
    // each strip's target rows are touched while they are in the cache.
    const int32_t width = targetRect.right - targetRect.left + 1;
    const int32_t rows = StripRows(width);
    for (int32_t top = targetRect.top; top <= targetRect.bottom; top += rows)
    {
        const NGL_RECT strip = {targetRect.left, top, targetRect.right, std::min(targetRect.bottom, top + rows - 1)};
        // Restarts the source at the strip's top: 68 rows down with step 43690 is 2970920, source
        // row 45, the same row that an undivided pass would sample.
        const int32_t v = int32_t(sourceY + int64_t(top - targetRect.top) * m_inverseY);
        Interleave(pTarget, strip, pFirst, sourceX, v, m_inverseX, m_inverseY, false, bit0);
        Interleave(pTarget, strip, pSecond, sourceX, v, m_inverseX, m_inverseY, false, bit1);
    }
}

int32_t N3DStereoDisplayInterleaved::DrawViews(uint32_t nFlags, int32_t x, int32_t y,
                                               const N3DS_VIEW_IMAGE *const *ppViews, int32_t nCount)
{
    if (ppViews == nullptr || nCount < 1 || nCount > 2)
        return 2;
    NGL_IMAGE_INFO *pTarget = m_target.GetImageInfo();
    if (pTarget == nullptr || m_work[0].GetImageInfo() == nullptr || m_work[1].GetImageInfo() == nullptr)
        return 5;
    NGL_IMAGE_VIEW views[2];
    if (!n3dsViewsToImages(ppViews, nCount, views))
        return 2;
    if (nCount == 1)
    {
        // One view is drawn whole into the target, so both eyes see it. Nothing is marked dirty,
        // and Compose will not overwrite it. A work width of 1280 and a destination width of 1920
        // give a factor of 1.5.
        const float *pMatrix = nullptr;
        float matrix[4] = {1.0f, 0.0f, 0.0f, 1.0f};
        if (m_fHasDestination)
        {
            const int32_t workW = m_work[0].GetWidth();
            const int32_t workH = m_work[0].GetHeight();
            matrix[0] = workW < 1 ? 1.0f : float(m_sizeDestination[0]) / float(workW);
            matrix[3] = workH < 1 ? 1.0f : float(m_sizeDestination[1]) / float(workH);
            pMatrix = matrix;
        }
        return n3dsDrawImage(Context(), pTarget, views[0].Info(), x, y, pMatrix) == 0 ? 0 : 1;
    }
    if ((nFlags & 0x03) == 0x03)
    {
        for (int32_t i = 0; i < 2; ++i)
        {
            const NGL_RECT rect = {x, y, x + views[i].width - 1, y + views[i].height - 1};
            const uint32_t bit = (uint32_t(i) ^ m_nParity ^ 1u) & 1;
            // The source starts at 0, 0 because it is the view itself, whose first pixel belongs
            // at the rectangle's corner; the work images and the dirty rectangle stay as they
            // were.
            Interleave(pTarget, MapToTarget(rect), views[i].Info(), 0, 0, m_inverseX, m_inverseY, m_fLineInterleave,
                       bit);
        }
        return 0;
    }
    for (int32_t i = 0; i < 2; ++i)
    {
        NGL_IMAGE_INFO *pWork = m_work[i].GetImageInfo();
        n3dsDrawImage(Context(), pWork, views[i].Info(), x, y, nullptr);
        // Only the part inside the work image becomes dirty: x = -20 with a width of 100 leaves
        // columns 0 to 79. A view wholly outside gives right below left and is skipped.
        NGL_RECT rect = {std::max(x, 0), std::max(y, 0), std::min(x + views[i].width, pWork->width) - 1,
                         std::min(y + views[i].height, pWork->height) - 1};
        if (rect.right >= rect.left && rect.bottom >= rect.top)
            n3dsAddDirty(m_rcDirty, m_fDirty, rect);
    }
    return 0;
}

int32_t N3DStereoDisplayInterleaved::Compose()
{
    if (!m_fDirty)
        return 0;
    m_fDirty = false;
    if (m_target.GetImageInfo() == nullptr)
        return 5;
    // The source starts at the dirty corner in 16.16, so that the mapped target area samples the
    // same part of both work images. DrawViews has already clipped the rectangle to them, so its
    // edges are not negative.
    InterleaveBoth(MapToTarget(m_rcDirty), m_work[0].GetImageInfo(), m_work[1].GetImageInfo(), m_rcDirty.left << 16,
                   m_rcDirty.top << 16);
    return 0;
}

int32_t N3DStereoDisplayInterleaved::Present(uint32_t)
{
    if (m_target.GetImageInfo() == nullptr || m_hWnd == nullptr || !::IsWindow(m_hWnd))
        return 5;
    HDC dc = ::GetDC(m_hWnd);
    if (dc == nullptr)
        return 1;
    const int32_t result = m_fHasDestination
                               ? m_target.DrawToDevice(dc, m_ptDestination.x, m_ptDestination.y, nullptr)
                               : nglDrawImageToDevice(dc, m_target.GetImageInfo(), 0, 0, nullptr, nullptr);
    ::ReleaseDC(m_hWnd, dc);
    // The drawing result is held until the device context has been given back; any failure is then
    // reported as 1.
    return result == 0 ? 0 : 1;
}
