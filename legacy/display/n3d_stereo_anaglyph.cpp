// The red-cyan anaglyph display: the two views are combined into one
// picture, red from the left eye (view 1), blue and green from the right eye
// (view 0), and shown through the drawing surface or GDI.
#include "legacy/display/n3d_stereo_display.h"

#include "base/nsl_win32.h"
#include "kernels/ngl_image_draw_context.h"

#include <ddraw.h>

#include <algorithm>

namespace {

// A view over the inclusive rectangle of the image; false when nothing of it
// is left.
bool ClipView(NGL_IMAGE_VIEW &view, const NGL_IMAGE_INFO *pImage, const NGL_RECT &rect)
{
    // The rectangle has inclusive edges while the clip call takes left, top, width and height,
    // hence the + 1: {10, 20, 19, 29} becomes {10, 20, 10, 10}.
    const int32_t r[4] = {rect.left, rect.top, rect.right - rect.left + 1, rect.bottom - rect.top + 1};
    return pImage != nullptr && nglClipImageView(view.Info(), pImage, r) == 0;
}

inline uint32_t Half(uint32_t a, uint32_t b)
{
    // The sum is formed in 32 bits, so two byte values cannot overflow it, and an odd sum rounds
    // down: 255 and 254 give 254.
    return (a + b) >> 1;
}

} // namespace

N3DStereoDisplayAnaglyphView::N3DStereoDisplayAnaglyphView(NGLDrawImage *pDrawImage, int32_t nType)
    : m_pDrawImage(pDrawImage), m_pOffscreen(nullptr), m_pContext(nullptr), m_rcDirty{0, 0, -1, -1}, m_fDirty(false),
      m_nType(0)
{
    // Goes through SetType so that a constructor argument is clamped in the same way as a later
    // change.
    SetType(nType);
    if (m_pDrawImage != nullptr)
        m_pDrawImage->AddNotify(this);
}

N3DStereoDisplayAnaglyphView::~N3DStereoDisplayAnaglyphView()
{
    // Unregisters first, so that no surface notification can reach the object while its members
    // are being released.
    if (m_pDrawImage != nullptr)
        m_pDrawImage->RemoveNotify(this);
    if (m_pOffscreen != nullptr)
        m_pOffscreen->Release();
    n3dsReleaseContext(m_pContext);
}

void N3DStereoDisplayAnaglyphView::SetType(int32_t nType)
{
    // Out-of-range types are pulled to the nearest end: -1 becomes 0 and 7 becomes 2. The new type
    // applies from the next Combine; pixels already in the target keep the old one.
    m_nType = std::clamp<int32_t>(nType, 0, 2);
}

NGL_IMAGE_DRAW_CONTEXT *N3DStereoDisplayAnaglyphView::Context()
{
    return n3dsContext(m_pContext);
}

int32_t N3DStereoDisplayAnaglyphView::SetSize(int32_t, int32_t, int32_t nWidth, int32_t nHeight, int32_t)
{
    // The work images have the target's size and depth, which is what lets Compose pass equal
    // clips of all three to Combine. Creation failures are not reported here: DrawViews checks the
    // images and returns 5.
    m_workA.CreateImage(NGL_FORMAT_RGB, nWidth, nHeight, 32, 0);
    m_workB.CreateImage(NGL_FORMAT_RGB, nWidth, nHeight, 32, 0);
    if (m_target.CreateImage(NGL_FORMAT_RGB, nWidth, nHeight, 32, NGL_BUFFER_DIB_SECTION) != nullptr)
        nglFlipImageVertical(m_target.GetImageInfo());
    // The old off-screen surface has the previous size, so it is released before a new one is
    // requested. Without a drawing surface the pointer stays null and Present uses GDI.
    if (m_pOffscreen != nullptr)
    {
        m_pOffscreen->Release();
        m_pOffscreen = nullptr;
    }
    if (m_pDrawImage != nullptr)
        m_pOffscreen = m_pDrawImage->CreateOffscreenSurface(nWidth, nHeight);
    // A pending rectangle refers to the images just replaced, so it is dropped.
    m_fDirty = false;
    return 0;
}

int32_t N3DStereoDisplayAnaglyphView::DrawViews(uint32_t nFlags, int32_t x, int32_t y,
                                                const N3DS_VIEW_IMAGE *const *ppViews, int32_t nCount)
{
    // Returns 2 for bad views, 5 for a missing image and 1 for a failed draw. Two views are either
    // combined into the target at once or drawn into the work images, in which case the target
    // changes only when Compose runs.
    if (ppViews == nullptr || nCount < 1 || nCount > 2)
        return 2;
    NGL_IMAGE_INFO *pTarget = m_target.GetImageInfo();
    if (pTarget == nullptr)
        return 5;
    NGL_IMAGE_VIEW views[2];
    if (!n3dsViewsToImages(ppViews, nCount, views))
        return 2;
    // A single view goes to the target with its own colours, bypassing the work images and the
    // dirty rectangle.
    if (nCount == 1)
        return n3dsDrawImage(Context(), pTarget, views[0].Info(), x, y, nullptr) == 0 ? 0 : 1;

    // The inclusive area covered by the larger of the two views, then cut to the target. A 100
    // pixel wide view at x = -10 spans -10 to 89 and is cut to 0 to 89.
    NGL_RECT rect = {x, y, x + std::max(views[0].width, views[1].width) - 1,
                     y + std::max(views[0].height, views[1].height) - 1};
    rect.left = std::max(rect.left, 0);
    rect.top = std::max(rect.top, 0);
    rect.right = std::min(rect.right, pTarget->width - 1);
    rect.bottom = std::min(rect.bottom, pTarget->height - 1);
    // Views lying wholly outside the target are a success with nothing to draw.
    if (rect.right < rect.left || rect.bottom < rect.top)
        return 0;

    // Equal sizes are required because one rectangle cuts both views and Combine rejects images
    // whose sizes differ.
    if ((nFlags & 0x01) != 0 && views[0].width == views[1].width && views[0].height == views[1].height)
    {
        // Combined straight into the target: the views' part under the
        // rectangle, in their own coordinates.
        const NGL_RECT inView = {rect.left - x, rect.top - y, rect.right - x, rect.bottom - y};
        NGL_IMAGE_VIEW target;
        NGL_IMAGE_VIEW first;
        NGL_IMAGE_VIEW second;
        if (!ClipView(target, pTarget, rect) || !ClipView(first, views[0].Info(), inView) ||
            !ClipView(second, views[1].Info(), inView))
            return 2;
        return Combine(m_nType, target.Info(), first.Info(), second.Info());
    }
    if (m_workA.GetImageInfo() == nullptr || m_workB.GetImageInfo() == nullptr)
        return 5;
    // Each view is drawn separately, so their sizes may differ here. The rectangle is recorded so
    // that Compose knows which part of the target is out of date.
    n3dsDrawImage(Context(), m_workA.GetImageInfo(), views[0].Info(), x, y, nullptr);
    n3dsDrawImage(Context(), m_workB.GetImageInfo(), views[1].Info(), x, y, nullptr);
    n3dsAddDirty(m_rcDirty, m_fDirty, rect);
    return 0;
}

int32_t N3DStereoDisplayAnaglyphView::Compose()
{
    if (!m_fDirty)
        return 0;
    // Cleared before combining, so a failure below is not retried until DrawViews marks an area
    // again.
    m_fDirty = false;
    NGL_IMAGE_VIEW target;
    NGL_IMAGE_VIEW first;
    NGL_IMAGE_VIEW second;
    if (!ClipView(target, m_target.GetImageInfo(), m_rcDirty) || !ClipView(first, m_workA.GetImageInfo(), m_rcDirty) ||
        !ClipView(second, m_workB.GetImageInfo(), m_rcDirty))
        return 1;
    return Combine(m_nType, target.Info(), first.Info(), second.Info());
}

int32_t N3DStereoDisplayAnaglyphView::Combine(int32_t nType, NGL_IMAGE_INFO *pTarget, const NGL_IMAGE_INFO *pFirst,
                                              const NGL_IMAGE_INFO *pSecond)
{
    // pFirst supplies blue and green, pSecond supplies red. Nothing is scaled or converted: a null
    // image gives 5, and differing sizes or depths, or fewer than 24 bits, give 1.
    if (pTarget == nullptr || pFirst == nullptr || pSecond == nullptr)
        return 5;
    if (pTarget->width != pFirst->width || pTarget->width != pSecond->width || pTarget->height != pFirst->height ||
        pTarget->height != pSecond->height || pTarget->bitsPerPixel != pFirst->bitsPerPixel ||
        pTarget->bitsPerPixel != pSecond->bitsPerPixel)
        return 1;
    // Blue, green and red are the first three bytes of a pixel.
    if (pTarget->bitsPerPixel < 24)
        return 1;
    // Three or four bytes per pixel. With four, the last byte of the target pixel keeps its old
    // value.
    const int32_t step = int32_t(pTarget->bitsPerPixel / 8);
    for (int32_t row = 0; row < pTarget->height; ++row)
    {
        // Each image is stepped by its own bytesPerLine, so the row layouts may differ; the 64-bit
        // product avoids overflow on large images.
        uint8_t *t = pTarget->pixels + int64_t(row) * pTarget->bytesPerLine;
        const uint8_t *f = pFirst->pixels + int64_t(row) * pFirst->bytesPerLine;
        const uint8_t *s = pSecond->pixels + int64_t(row) * pSecond->bytesPerLine;
        for (int32_t col = 0; col < pTarget->width; ++col, t += step, f += step, s += step)
        {
            switch (nType)
            {
            case 1:
                t[0] = uint8_t(Half(f[0], f[1]));
                t[1] = f[1];
                // Red weighs one half, blue and green a quarter each, so detail without red still
                // reaches this eye: blue 40, green 80, red 200 gives Half(200, 60) = 130.
                t[2] = uint8_t(Half(s[2], Half(s[0], s[1])));
                break;
            case 2:
                // Both eyes are reduced to grey, with green weighing one half: blue 40, green 80,
                // red 200 gives Half(80, 120) = 100, written to blue and green alike.
                t[0] = t[1] = uint8_t(Half(f[1], Half(f[0], f[2])));
                t[2] = uint8_t(Half(s[1], Half(s[0], s[2])));
                break;
            default:
                // Type 0 copies blue and green unchanged and mixes red as type 1 does.
                t[0] = f[0];
                t[1] = f[1];
                t[2] = uint8_t(Half(s[2], Half(s[0], s[1])));
                break;
            }
        }
    }
    return 0;
}

int32_t N3DStereoDisplayAnaglyphView::Present(uint32_t nFlags)
{
    // Shows the target as it stands; views that DrawViews put into the work images appear only if
    // Compose has run before.
    NGL_IMAGE_INFO *pTarget = m_target.GetImageInfo();
    if (m_hWnd == nullptr || pTarget == nullptr)
        return 5;
    int32_t x = 0;
    int32_t y = 0;
    int32_t size[2] = {pTarget->width, pTarget->height};
    if (m_fHasDestination)
    {
        x = m_ptDestination.x;
        y = m_ptDestination.y;
        size[0] = m_sizeDestination[0];
        size[1] = m_sizeDestination[1];
    }
    // A destination of another size, such as 1280 x 960 for a 640 x 480 target, goes through the
    // drawing surface when the off-screen surface exists. Otherwise GDI gets the same position and
    // size.
    if ((size[0] != pTarget->width || size[1] != pTarget->height) && m_pDrawImage != nullptr && m_pOffscreen != nullptr)
        return m_pDrawImage->DrawImage(m_hWnd, pTarget, x, y, size, uint32_t(reinterpret_cast<uintptr_t>(m_hWnd)),
                                       (nFlags & 0x01) != 0 ? 3 : 1, m_pOffscreen) == 0
                   ? 0
                   : 1;
    HDC dc = ::GetDC(m_hWnd);
    if (dc == nullptr)
        return 1;
    nglDrawImageToDevice(dc, pTarget, x, y, size, nullptr);
    ::ReleaseDC(m_hWnd, dc);
    return 0;
}

void N3DStereoDisplayAnaglyphView::OnReleaseSurface(NGLDrawImage *)
{
    // Nulling the pointer sends scaled output to GDI until SetSize requests a new surface;
    // OnCreateSurface does not remake it.
    if (m_pOffscreen != nullptr)
    {
        m_pOffscreen->Release();
        m_pOffscreen = nullptr;
    }
}

void N3DStereoDisplayAnaglyphView::OnCreateSurface(NGLDrawImage *) {}
