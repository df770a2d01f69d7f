// The DirectDraw stereoscopic display: two off-screen surfaces (one per
// eye) presented through the drawing surface's stereo flipping chain, or the
// views drawn straight into the chain's back buffers.
#include "legacy/display/n3d_stereo_display.h"

#include "base/nsl_win32.h"
#include "kernels/ngl_image_draw_context.h"

#include <ddraw.h>

namespace {

// The view's source rectangle (inclusive): the whole view or its
// sub-rectangle.
NGL_RECT SourceRect(const N3DS_VIEW_IMAGE &view)
{
    // The last column is start plus width minus one: subX 100 with subWidth 50 gives 100 to 149.
    if ((view.flags & N3DS_VIEW_IMAGE::kSubRect) != 0)
        return {view.subX, view.subY, view.subX + view.subWidth - 1, view.subY + view.subHeight - 1};
    return {0, 0, view.width - 1, view.height - 1};
}

// One view into one target surface at (x, y): a surface is blitted, a
// device context copied, pixels drawn through GDI.
int32_t DrawViewInto(IDirectDrawSurface7 *pTarget, const N3DS_VIEW_IMAGE &view, int32_t x, int32_t y)
{
    const NGL_RECT source = SourceRect(view);
    // The sources are tried in the order surface, device context, pixels. A flag counts only
    // together with a non-null handle; otherwise the next source is tried.
    if ((view.flags & N3DS_VIEW_IMAGE::kSurface) != 0 && view.pSurface != nullptr)
        return NGLDrawImage::BltSurface7(pTarget, view.pSurface, x, y, nullptr, &source, true);
    NGL_IMAGE_VIEW image;
    const bool hasDC = (view.flags & N3DS_VIEW_IMAGE::kDeviceContext) != 0 && view.hDC != nullptr;
    // The pixels are checked before the target's DC is taken, so this return leaves nothing to
    // release.
    if (!hasDC && !n3dsViewToImage(&view, &image))
        return 2;
    HDC dc = nullptr;
    // The surface stays locked while its DC is out, so both drawing branches store their result
    // and run on to ReleaseDC.
    if (FAILED(pTarget->GetDC(&dc)))
        return 1;
    int32_t result;
    // BitBlt takes a width and height, so the inclusive edges need + 1: columns 100 to 149 copy 50
    // pixels.
    if (hasDC)
        result = ::BitBlt(dc, x, y, source.right - source.left + 1, source.bottom - source.top + 1, view.hDC,
                          source.left, source.top, SRCCOPY)
                     ? 0
                     : 1;
    else
        result = nglDrawImageToDevice(dc, image.Info(), x, y, nullptr, nullptr);
    pTarget->ReleaseDC(dc);
    return result;
}

} // namespace

N3DStereoDisplayDDStereoscopic::N3DStereoDisplayDDStereoscopic(NGLDrawImage *pDrawImage)
    : m_pDrawImage(pDrawImage), m_pSurface{nullptr, nullptr}, m_size{0, 0}, m_fStraight(false), m_fWanted(false)
{
    if (m_pDrawImage != nullptr)
        m_pDrawImage->AddNotify(this);
}

N3DStereoDisplayDDStereoscopic::~N3DStereoDisplayDDStereoscopic()
{
    // Unregisters before releasing, so that a notification cannot recreate surfaces in a dying
    // object.
    if (m_pDrawImage != nullptr)
        m_pDrawImage->RemoveNotify(this);
    ReleaseSurfaces();
}

void N3DStereoDisplayDDStereoscopic::ReleaseSurfaces()
{
    // The loop variable is a reference to the member pointer, so the null is stored in the array
    // itself.
    for (IDirectDrawSurface7 *&pSurface : m_pSurface)
    {
        if (pSurface != nullptr)
            pSurface->Release();
        pSurface = nullptr;
    }
}

int32_t N3DStereoDisplayDDStereoscopic::CreateSurfaces()
{
    ReleaseSurfaces();
    for (IDirectDrawSurface7 *&pSurface : m_pSurface)
    {
        pSurface = m_pDrawImage->CreateOffscreenSurface7(m_size[0], m_size[1]);
        if (pSurface == nullptr)
        {
            // Both surfaces exist or neither does: if the second cannot be made, the first is
            // released too. OnCreateSurface relies on this when it tests the first alone.
            ReleaseSurfaces();
            return 1;
        }
    }
    return 0;
}

int32_t N3DStereoDisplayDDStereoscopic::SetSize(int32_t, int32_t, int32_t nWidth, int32_t nHeight, int32_t)
{
    if (m_pDrawImage == nullptr || !m_pDrawImage->HasDirectDraw7())
        return 5;
    m_size[0] = nWidth;
    m_size[1] = nHeight;
    // Set before the surfaces are made, so that after a failure here OnCreateSurface can still try
    // again at the stored size.
    m_fWanted = true;
    return CreateSurfaces();
}

int32_t N3DStereoDisplayDDStereoscopic::ChangeDisplayMode(HMONITOR__ *hMonitor, int32_t nWidth, int32_t nHeight,
                                                          int32_t nBitsPerPixel, int32_t nFrequency)
{
    if (m_pDrawImage == nullptr)
        return 0;
    GUID guid;
    int nIndex = 0;
    const GUID *pGuid = NDisplayMode::FindDirectDrawDevice(&guid, hMonitor, &nIndex);
    return n3dsDirectDrawFullScreen(m_pDrawImage, m_hWnd, pGuid, nWidth, nHeight, nBitsPerPixel, nFrequency, true);
}

int32_t N3DStereoDisplayDDStereoscopic::RestoreDisplayMode()
{
    // In a window there is no mode to undo, which counts as success.
    if (m_pDrawImage == nullptr || !m_pDrawImage->IsFullScreen())
        return 0;
    return n3dsDirectDrawWindowMode(m_pDrawImage);
}

int32_t N3DStereoDisplayDDStereoscopic::DrawViews(uint32_t nFlags, int32_t x, int32_t y,
                                                  const N3DS_VIEW_IMAGE *const *ppViews, int32_t nCount)
{
    if (ppViews == nullptr || nCount < 1 || nCount > 2)
        return 2;
    if (m_pDrawImage == nullptr)
        return 5;
    // Straight drawing needs full screen, both low flag bits and a destination that does not
    // scale: flags 3 with a 640 x 480 destination for 640 x 480 views qualifies, flags 1 does not.
    bool straight = m_pDrawImage->IsFullScreen() && (nFlags & 0x03) == 0x03 &&
                    (!m_fHasDestination || (m_sizeDestination[0] == m_size[0] && m_sizeDestination[1] == m_size[1]));
    if (straight && m_fHasDestination)
    {
        // The chain's buffers are screen-sized, so the destination offset is added now: x = 5 with
        // a destination at 100 draws at 105. For the off-screen surfaces Present applies the
        // offset instead.
        x += m_ptDestination.x;
        y += m_ptDestination.y;
    }
    // Tells the next Present whether the picture is already in the chain or still in the
    // off-screen surfaces.
    m_fStraight = straight;
    for (int32_t i = 0; i < 2; ++i)
    {
        IDirectDrawSurface7 *pTarget = m_pSurface[i];
        if (straight)
        {
            // View 0 goes to the back surface and view 1 to the left one. A missing chain surface
            // is skipped, while a missing off-screen surface ends the call with 5.
            pTarget = i == 0 ? m_pDrawImage->GetBackSurface7() : m_pDrawImage->GetLeftSurface7();
            if (pTarget == nullptr)
                continue;
        }
        else if (pTarget == nullptr)
            return 5;
        // With one view, both eyes get the same picture.
        const N3DS_VIEW_IMAGE *pView = ppViews[i < nCount ? i : nCount - 1];
        if (pView == nullptr)
            return 2;
        const int32_t result = DrawViewInto(pTarget, *pView, x, y);
        // Stops at the first failure; if it was the second eye, the first has already been drawn.
        if (result != 0)
            return result;
    }
    return 0;
}

int32_t N3DStereoDisplayDDStereoscopic::Present(uint32_t)
{
    if (m_pDrawImage == nullptr)
        return 5;
    if (m_fStraight)
    {
        // Reset before flipping, so a further Present without new views takes the off-screen path.
        m_fStraight = false;
        return m_pDrawImage->Flip() == 0 ? 0 : 1;
    }
    // Without a destination the views are shown at their own size at the origin. The record points
    // to size and source, which are locals and so valid only during this call.
    const int32_t size[2] = {m_fHasDestination ? m_sizeDestination[0] : m_size[0],
                             m_fHasDestination ? m_sizeDestination[1] : m_size[1]};
    const NGL_RECT source = {0, 0, m_size[0] - 1, m_size[1] - 1};
    // The surface of view 1 comes before that of view 0, matching the straight path, where view 1
    // goes to the left surface.
    NGL_STEREO_SURFACES record = {m_hWnd,
                                  m_pSurface[1],
                                  m_pSurface[0],
                                  m_fHasDestination ? m_ptDestination.x : 0,
                                  m_fHasDestination ? m_ptDestination.y : 0,
                                  size,
                                  &source};
    return m_pDrawImage->PresentStereoSurfaces(record) == 0 ? 0 : 1;
}

void N3DStereoDisplayDDStereoscopic::OnReleaseSurface(NGLDrawImage *)
{
    // m_fWanted and the size are kept, so that OnCreateSurface can restore the surfaces.
    ReleaseSurfaces();
}

void N3DStereoDisplayDDStereoscopic::OnCreateSurface(NGLDrawImage *)
{
    // Does nothing before a successful check in SetSize has supplied a size, or while surfaces are
    // still held. New surfaces hold no views until DrawViews runs again.
    if (m_fWanted && m_pSurface[0] == nullptr)
        CreateSurfaces();
}
