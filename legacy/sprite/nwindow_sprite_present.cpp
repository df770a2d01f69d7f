// How a window sprite interface shows its picture: the scaled view and its
// coordinate mappings, presentation through the drawing surface (Direct3D 9
// device or off-screen surface) or GDI (a stretch buffer filled in parallel
// bands), the margins around the drawn area, the stereo display, the
// layered window and regions cut out of a picture.
#include "legacy/sprite/nwindow_sprite_interface.h"

#include "base/nsl_win32.h"
#include "kernels/ngl_image_draw_context.h"
#include "kernels/ngl_image_draw_prepare.h"
#include "legacy/display/n3d_stereo_display.h"
#include "win32/kovara/ksys_parallel_procedure.h"
#include "win32/kovara/ksys_startup.h"

#include <ddraw.h>

#include <algorithm>
#include <vector>

namespace {

// The stretch of one picture into a target in horizontal bands, one band
// per piece, each drawn through its own image drawing context.
class ParallelStretchDraw : public KSystem::KParallelProcedure
{
public:
    // nRowsPerPart is the height of a band and must be at least 1, or NextWork would not advance.
    // The scale maps first pixel to first and last to last: a source 101 wide on a target 201 wide
    // gives 200 / 100 = 2.0, so source column 100 lands on target column 200.
    ParallelStretchDraw(NGL_IMAGE_INFO *pTarget, const NGL_IMAGE_INFO *pSource, int32_t nRowsPerPart)
        : m_pTarget(pTarget), m_nRowsPerPart(nRowsPerPart), m_nTop(0), m_param{}, m_matrix{}
    {
        // A one-pixel source has no span between its first and last pixel:
        // then the plain size ratio.
        const float sx = pSource->width > 1 ? float(pTarget->width - 1) / float(pSource->width - 1)
                                            : float(pTarget->width) / float(pSource->width);
        const float sy = pSource->height > 1 ? float(pTarget->height - 1) / float(pSource->height - 1)
                                             : float(pTarget->height) / float(pSource->height);
        // Elements 0 and 3 carry the x and y scale; the initialiser left the others at zero, so
        // there is no shear.
        m_matrix[0] = sx;
        m_matrix[3] = sy;
        m_param.flags = 0x88000010;
        m_param.source = pSource;
        // This points into the object itself, so a copied object would still refer to the matrix
        // of the one it was copied from.
        m_param.matrix = m_matrix;
    }
    // Claims the next band by binding the context to it, and returns false once the rows are used
    // up. m_nTop is shared and has no lock here, so calls must not overlap. With 10 rows and 3
    // rows per part the bands are 0-2, 3-5, 6-8 and 9-9.
    bool NextWork(void *pContext) override
    {
        if (m_nTop >= m_pTarget->height)
            return false;
        auto *context = static_cast<NGL_IMAGE_DRAW_CONTEXT *>(pContext);
        // Right and bottom are inclusive, hence the -1 on both; the min cuts the last band off at
        // the target's last row.
        const NGL_RECT band{0, m_nTop, m_pTarget->width - 1,
                            std::min(m_nTop + m_nRowsPerPart - 1, m_pTarget->height - 1)};
        context->AttachTarget(context, m_pTarget, &band, nullptr);
        m_nTop += m_nRowsPerPart;
        return true;
    }
    // Draws the whole picture with the shared parameters. The band attached in NextWork confines
    // the output, which is why one matrix serves all contexts. A non-zero result from the
    // preparation skips the drawing of that band.
    void DoWork(void *pContext) override
    {
        auto *context = static_cast<NGL_IMAGE_DRAW_CONTEXT *>(pContext);
        if (context->PrepareDrawImage(context, &m_param) == 0)
            context->DrawImage(context);
    }

private:
    NGL_IMAGE_INFO *m_pTarget;
    int32_t m_nRowsPerPart;
    // First row not yet handed out to a context.
    int32_t m_nTop;
    NGL_DRAW_PARAM m_param;
    float m_matrix[4];
};

// Drops the top byte of the format and keeps the code below it: 0x04000001 gives 1.
uint32_t FormatCode(const NGL_IMAGE_INFO *pImage)
{
    return pImage->format & 0x00FFFFFF;
}

} // namespace

// The off-screen surface was created by the old drawing surface, so it goes before the pointer is
// replaced. Null detaches. The surface is not deleted here; while it is set, this object stays
// registered with it for notifications.
void NWindowSpriteInterface::SetDrawSurface(NGLDrawImage *pSurface)
{
    if (m_pSurface != nullptr)
        m_pSurface->RemoveNotify(this);
    ReleaseOffscreen();
    m_pSurface = pSurface;
    if (m_pSurface != nullptr)
        m_pSurface->AddNotify(this);
}

// The off-screen surface depends on the drawing surface and must not outlive it; EnsureOffscreen
// makes a new one when next needed.
void NWindowSpriteInterface::OnReleaseSurface(NGLDrawImage *)
{
    ReleaseOffscreen();
}

// Nothing to do, because the off-screen surface is created on demand at the size then required.
void NWindowSpriteInterface::OnCreateSurface(NGLDrawImage *) {}

// Pointer and size are reset together, so that EnsureOffscreen cannot match a stale size. A
// repeated call finds null and releases nothing.
void NWindowSpriteInterface::ReleaseOffscreen()
{
    if (m_pOffscreen != nullptr)
        m_pOffscreen->Release();
    m_pOffscreen = nullptr;
    m_cxOffscreen = 0;
    m_cyOffscreen = 0;
}

// Keeps one off-screen surface and remakes it when the requested size differs. After a failed
// creation the pointer is null and the size 0 by 0, so the next call tries again.
bool NWindowSpriteInterface::EnsureOffscreen(int32_t nWidth, int32_t nHeight)
{
    if (m_pSurface == nullptr)
        return false;
    if (m_pOffscreen != nullptr && m_cxOffscreen == nWidth && m_cyOffscreen == nHeight)
        return true;
    ReleaseOffscreen();
    m_pOffscreen = m_pSurface->CreateOffscreenSurface(nWidth, nHeight);
    if (m_pOffscreen == nullptr)
        return false;
    m_cxOffscreen = nWidth;
    m_cyOffscreen = nHeight;
    return true;
}

void NWindowSpriteInterface::ReleaseStretchContexts()
{
    // Iterating by reference makes the null land in the member array; StretchToView creates
    // contexts again for null entries.
    for (NGL_IMAGE_DRAW_CONTEXT *&context : m_pStretchContexts)
        if (context != nullptr)
        {
            context->Release(context);
            context = nullptr;
        }
}

// Stores the settings without asking for a repaint. The pictures are kept as pointers and must
// stay valid while they are set.
void NWindowSpriteInterface::SetMargins(uint32_t dwFlags, uint32_t rgbColor, const NGL_IMAGE_INFO *const (&pictures)[5])
{
    m_bMarginFlags = static_cast<uint8_t>(dwFlags);
    // The colour is taken apart from the low byte up: 0x112233 is stored as 0x33, 0x22, 0x11, that
    // is blue, green, red.
    m_marginColor[0] = static_cast<uint8_t>(rgbColor);
    m_marginColor[1] = static_cast<uint8_t>(rgbColor >> 8);
    m_marginColor[2] = static_cast<uint8_t>(rgbColor >> 16);
    for (int i = 0; i < 5; ++i)
        m_pMargins[i] = pictures[i];
}

// Client and picture coordinates of a scaled view: 64-bit products,
// signed division truncating towards zero both ways, so points left of or
// above the picture map to negative client coordinates.
NGL_POINT NWindowSpriteInterface::MapToPicture(NGL_POINT point, bool flagOffset) const
{
    if (m_bScaled == 0)
        return point;
    // Positions are made relative to the view's corner before scaling; sizes pass flagOffset false
    // and are scaled as they are.
    const int32_t x = flagOffset ? point.x - m_xView : point.x;
    const int32_t y = flagOffset ? point.y - m_yView : point.y;
    const NGL_IMAGE_INFO *image = GetImageInfo();
    // Without a picture larger than one pixel, or with an empty view, there is no usable ratio:
    // the point is shifted but not scaled, which also avoids dividing by zero.
    if (image == nullptr || (image->width <= 1 && image->height <= 1) || m_cxView <= 0 || m_cyView <= 0)
        return NGL_POINT{x, y};
    // Example: a 1920 by 1080 picture shown at (100, 0) in 960 by 540. Client point (580, 270)
    // becomes (480, 270) and then 480 * 1920 / 960 = 960 and 270 * 1080 / 540 = 540.
    return NGL_POINT{static_cast<int32_t>(int64_t(x) * image->width / m_cxView),
                     static_cast<int32_t>(int64_t(y) * image->height / m_cyView)};
}

// The inverse of MapToPicture up to rounding. With a picture 100 wide in a view 150 wide, picture
// column 1 goes to client column 150 / 100 = 1, which maps back to 100 / 150 = 0.
NGL_POINT NWindowSpriteInterface::MapToClient(NGL_POINT point, bool flagOffset) const
{
    if (m_bScaled == 0)
        return point;
    const NGL_IMAGE_INFO *image = GetImageInfo();
    NGL_POINT result = point;
    if (image != nullptr && !(image->width <= 1 && image->height <= 1) && m_cxView > 0 && m_cyView > 0)
        result = NGL_POINT{static_cast<int32_t>(int64_t(point.x) * m_cxView / image->width),
                           static_cast<int32_t>(int64_t(point.y) * m_cyView / image->height)};
    // The offset is in client units, so it is added after scaling, in the reverse order of
    // MapToPicture. It applies even when the scaling was skipped.
    if (flagOffset)
    {
        result.x += m_xView;
        result.y += m_yView;
    }
    return result;
}

NGL_POINT NWindowSpriteInterface::ClientToPicture(NGL_POINT point) const
{
    return MapToPicture(point, true);
}

NGL_POINT NWindowSpriteInterface::PictureToClient(NGL_POINT point) const
{
    return MapToClient(point, true);
}

// A size has no position, so the view's offset is left out; the same holds for
// PictureSizeToClient.
NGL_POINT NWindowSpriteInterface::ClientSizeToPicture(NGL_POINT size) const
{
    return MapToPicture(size, false);
}

NGL_POINT NWindowSpriteInterface::PictureSizeToClient(NGL_POINT size) const
{
    return MapToClient(size, false);
}

// Goes through client coordinates, because the view's offset and size are relative to the client
// area.
NGL_POINT NWindowSpriteInterface::ScreenToPicture(NGL_POINT point) const
{
    POINT p{point.x, point.y};
    ScreenToClient(GetHandle(), &p);
    return ClientToPicture(NGL_POINT{p.x, p.y});
}

NGL_POINT NWindowSpriteInterface::PictureToScreen(NGL_POINT point) const
{
    NGL_POINT client = PictureToClient(point);
    POINT p{client.x, client.y};
    ClientToScreen(GetHandle(), &p);
    return NGL_POINT{p.x, p.y};
}

// Scaling needs both pointers; if either is null the view goes back to unscaled. The surface's
// statistics and the stereo display's destination are refreshed even when nothing changed, the
// window just on a change.
void NWindowSpriteInterface::SetScaledView(const NGL_POINT *pOffset, const int32_t *pSize)
{
    bool changed;
    const NGL_IMAGE_INFO *image = GetImageInfo();
    if (pOffset != nullptr && pSize != nullptr)
    {
        // Must be worked out before the fields below are overwritten, or the new values would be
        // compared with themselves.
        changed = m_bScaled == 0 || m_xView != pOffset->x || m_yView != pOffset->y || m_cxView != pSize[0] ||
                  m_cyView != pSize[1];
        m_bScaled = 1;
        m_xView = pOffset->x;
        m_yView = pOffset->y;
        m_cxView = pSize[0];
        m_cyView = pSize[1];
        if (m_pSurface != nullptr)
        {
            // Without parallel stretching the surface stretches through an
            // off-screen surface of the picture's size.
            if (m_bParallelStretch == 0 && image != nullptr)
                EnsureOffscreen(image->width, image->height);
            m_pSurface->ResetScanLineStatistics();
        }
        if (m_pStereoDisplay != nullptr)
            m_pStereoDisplay->SetDestination(m_xView, m_yView, m_cxView, m_cyView);
    }
    else
    {
        changed = m_bScaled != 0;
        m_bScaled = 0;
        if (m_pSurface != nullptr)
            m_pSurface->ResetScanLineStatistics();
        // Unscaled, the stereo picture goes to the corner at its own size, or to an empty area
        // when there is no picture.
        if (m_pStereoDisplay != nullptr)
            m_pStereoDisplay->SetDestination(0, 0, image != nullptr ? image->width : 0,
                                             image != nullptr ? image->height : 0);
    }
    // TRUE asks for the background to be erased too, since a moved or smaller view uncovers client
    // area that the picture no longer paints.
    if (changed && GetHandle() != nullptr)
        InvalidateRect(GetHandle(), nullptr, TRUE);
}

int NWindowSpriteInterface::PreTranslateMessage(tagMSG *pMessage)
{
    // The wheel message carries screen coordinates, not client ones, so mapping it as a client
    // point would give a wrong position.
    if (m_bScaled != 0 && pMessage != nullptr && pMessage->message >= 0x200 && pMessage->message <= 0x20E &&
        pMessage->message != WM_MOUSEWHEEL)
    {
        // The 16-bit halves are sign-extended: with the mouse captured, a position left of or
        // above the client area is negative, and 0xFFFF has to be read as -1 rather than 65535.
        NGL_POINT point = ClientToPicture(
            NGL_POINT{static_cast<int16_t>(LOWORD(pMessage->lParam)), static_cast<int16_t>(HIWORD(pMessage->lParam))});
        pMessage->lParam = MAKELPARAM(static_cast<uint16_t>(point.x), static_cast<uint16_t>(point.y));
    }
    return 0;
}

// Returns 0 when the stretch was run and 1 when the sizes are empty or the buffer or a context
// could not be made, so that PresentThroughGDI can fall back to another way.
int32_t NWindowSpriteInterface::StretchToView(const NGL_IMAGE_INFO *pImage, uint32_t nParts)
{
    if (pImage == nullptr || pImage->width < 1 || pImage->height < 1 || m_cxView < 1 || m_cyView < 1)
        return 1;
    // The buffer is kept between paints and rebuilt when the view's size differs from its own.
    const NGL_IMAGE_INFO *target = m_imgStretch.GetImageInfo();
    if (target == nullptr || target->width != m_cxView || target->height != m_cyView)
    {
        m_imgStretch.DeleteImage();
        if (m_imgStretch.CreateImage(1, m_cxView, m_cyView, 32, 0) == nullptr)
            return 1;
        // Done once per buffer, right after its creation; a reused buffer must not be flipped a
        // second time.
        nglFlipImageVertical(m_imgStretch.GetImageInfo());
    }
    NGL_IMAGE_INFO *buffer = m_imgStretch.GetImageInfo();
    if (nParts == 0)
        nParts = KSystem::g_cpuLogicalCount;
    // The upper bound keeps the index within both context arrays on machines with more than 32
    // logical processors; the lower one avoids a division by zero below.
    nParts = std::clamp<uint32_t>(nParts, 1, maxStretchParts);
    void *contexts[maxStretchParts];
    for (uint32_t i = 0; i < nParts; ++i)
    {
        // Contexts are created on first use and kept for later calls. If one cannot be made, those
        // already created stay in the member array until ReleaseStretchContexts.
        if (m_pStretchContexts[i] == nullptr)
            m_pStretchContexts[i] = nglCreateImageDrawContext();
        if (m_pStretchContexts[i] == nullptr)
            return 1;
        contexts[i] = m_pStretchContexts[i];
    }
    // Rounded up so that nParts bands cover the whole height: 1081 rows in 8 parts give 1088 / 8 =
    // 136, seven full bands and a last one of 129. Rounding down to 135 would leave one row over.
    const int32_t rows = (buffer->height + static_cast<int32_t>(nParts) - 1) / static_cast<int32_t>(nParts);
    ParallelStretchDraw stretch(buffer, pImage, rows);
    stretch.Execute(contexts, nParts);
    // The contexts outlive this call but the buffer may be deleted at the next change of size, so
    // they must not keep it as their target.
    for (uint32_t i = 0; i < nParts; ++i)
        m_pStretchContexts[i]->AttachTarget(m_pStretchContexts[i], nullptr, nullptr, nullptr);
    return 0;
}

int32_t NWindowSpriteInterface::PresentThroughSurface(HWND__ *hWnd, const NGL_IMAGE_INFO *pImage)
{
    if (m_pSurface == nullptr || pImage == nullptr)
        return 1;
    // An unscaled picture is presented as a view at (0, 0) in its own size. This overwrites the
    // view fields while m_bScaled stays 0.
    if (m_bScaled == 0)
    {
        m_xView = 0;
        m_yView = 0;
        m_cxView = pImage->width;
        m_cyView = pImage->height;
    }
    const int32_t size[2] = {m_cxView, m_cyView};
    // The Direct3D path takes the picture directly and needs no off-screen surface; its result is
    // reduced to 0 or 1.
    if (m_pSurface->HasDirect3DDevice())
        return m_pSurface->PresentDirect3D(pImage, m_xView, m_yView, size) == 0 ? 0 : 1;
    if (!EnsureOffscreen(pImage->width, pImage->height))
        return 1;
    return m_pSurface->DrawImage(hWnd, pImage, m_xView, m_yView, size, 0, 1, m_pOffscreen) == 0 ? 0 : 1;
}

// The picture comes from pShown, but the placement comes from this interface's own view fields.
void NWindowSpriteInterface::Present(HWND__ *hWnd, HDC__ *dc, NSpriteInterface *pShown)
{
    if (hWnd == nullptr || IsIconic(hWnd) || pShown == nullptr)
        return;
    const NGL_IMAGE_INFO *image = pShown->GetImageInfo();
    if (image == nullptr)
        return;
    // A successful Direct3D present ends here, without DrawMargins. If it fails, the picture is
    // shown through GDI instead.
    if (m_pSurface != nullptr && m_pSurface->HasDirect3DDevice() && PresentThroughSurface(hWnd, image) == 0)
        return;
    PresentThroughGDI(hWnd, dc, image);
    DrawMargins(hWnd, dc, image);
}

// Tries the cheaper ways first: an unscaled copy, a copy at the offset when the view has the
// picture's size, the parallel stretch, the drawing surface, and at last a stretch by GDI.
void NWindowSpriteInterface::PresentThroughGDI(HWND__ *hWnd, HDC__ *dc, const NGL_IMAGE_INFO *pImage)
{
    // This mode drops surplus rows and columns instead of blending them, which is quick and leaves
    // colours unmixed.
    SetStretchBltMode(dc, COLORONCOLOR);
    if (m_bScaled == 0)
    {
        nglDrawImageToDevice(dc, pImage, 0, 0, nullptr, nullptr);
        return;
    }
    if (m_cxView == pImage->width && m_cyView == pImage->height)
    {
        nglDrawImageToDevice(dc, pImage, m_xView, m_yView, nullptr, nullptr);
        return;
    }
    const int32_t size[2] = {m_cxView, m_cyView};
    // Passing 0 parts uses the logical processor count. A failed stretch falls through to the ways
    // below.
    if (m_bParallelStretch != 0 && StretchToView(pImage, 0) == 0)
    {
        nglDrawImageToDevice(dc, m_imgStretch.GetImageInfo(), m_xView, m_yView, nullptr, nullptr);
        return;
    }
    // Reached when parallel stretching is off or failed. The surface draws to the window and not
    // to dc, and a non-zero result leaves the work to the GDI stretch below.
    if (m_pSurface != nullptr && EnsureOffscreen(pImage->width, pImage->height) &&
        m_pSurface->DrawImage(hWnd, pImage, m_xView, m_yView, size, 0, 1, m_pOffscreen) == 0)
        return;
    nglDrawImageToDevice(dc, pImage, m_xView, m_yView, size, nullptr);
}

// The margins: on each side with client area outside the drawn area, the
// side's picture (else the default one) tiled along the drawn edge just
// outside it, and with marginFill the rest of the side filled.
void NWindowSpriteInterface::DrawMargins(HWND__ *hWnd, HDC__ *dc, const NGL_IMAGE_INFO *pImage)
{
    // With neither flags nor pictures there is nothing to draw, so the client rectangle is not
    // even fetched.
    if (m_bMarginFlags == 0 &&
        std::all_of(std::begin(m_pMargins), std::end(m_pMargins), [](const NGL_IMAGE_INFO *p) { return p == nullptr; }))
        return;
    RECT client;
    GetClientRect(hWnd, &client);
    // Right and bottom are exclusive, as in the client rectangle, so the two can be compared
    // directly.
    const RECT drawn = m_bScaled != 0 ? RECT{m_xView, m_yView, m_xView + m_cxView, m_yView + m_cyView}
                                      : RECT{0, 0, pImage->width, pImage->height};
    // Created by the first fill that has something to paint, shared by the later ones and deleted
    // at the end.
    HBRUSH brush = nullptr;
    auto fill = [&](LONG left, LONG top, LONG right, LONG bottom) {
        // Empty or inverted rectangles are dropped here, so the callers below can pass a strip
        // that the tile already covers completely.
        if ((m_bMarginFlags & marginFill) == 0 || left >= right || top >= bottom)
            return;
        // The stored order is blue, green, red, so the indexes run backwards for RGB.
        if (brush == nullptr)
            brush = CreateSolidBrush(RGB(m_marginColor[2], m_marginColor[1], m_marginColor[0]));
        RECT rect{left, top, right, bottom};
        FillRect(dc, &rect, brush);
    };
    const bool scale = (m_bMarginFlags & marginScale) != 0;
    const int32_t drawnWidth = drawn.right - drawn.left;
    const int32_t drawnHeight = drawn.bottom - drawn.top;
    // Sides run left, right, top, bottom, matching pictures 1 to 4; picture 0 is the default.
    for (int side = 0; side < 4; ++side)
    {
        const bool horizontal = side < 2; // left and right
        const bool outside = side == 0   ? drawn.left > client.left
                             : side == 1 ? drawn.right < client.right
                             : side == 2 ? drawn.top > client.top
                                         : drawn.bottom < client.bottom;
        if (!outside)
            continue;
        const NGL_IMAGE_INFO *tile = m_pMargins[side + 1] != nullptr ? m_pMargins[side + 1] : m_pMargins[0];
        // Zero means no tile, which lets the fill below begin right at the drawn edge.
        int32_t tw = 0;
        int32_t th = 0;
        if (tile != nullptr && tile->width > 0 && tile->height > 0)
        {
            tw = tile->width;
            th = tile->height;
            // Scaling keeps the tile's proportions and makes it as long as the drawn edge, so one
            // tile spans it: a 50 by 100 tile beside a drawn height of 400 becomes 200 by 400.
            if (scale && horizontal)
            {
                tw = static_cast<int32_t>(int64_t(tile->width) * drawnHeight / tile->height);
                th = drawnHeight;
            }
            else if (scale)
            {
                th = static_cast<int32_t>(int64_t(tile->height) * drawnWidth / tile->width);
                tw = drawnWidth;
            }
        }
        // Scaling can round a size down to 0, as a 1 by 1000 tile beside a drawn height of 500
        // gives 500 / 1000 = 0. Such a tile is left out.
        if (tw > 0 && th > 0)
        {
            const int32_t size[2] = {tw, th};
            const int32_t *pSize = tw == tile->width && th == tile->height ? nullptr : size;
            if (horizontal)
            {
                // The left tile is placed so that its right edge touches the drawn area; the right
                // one starts at the exclusive right edge.
                const int32_t x = side == 0 ? drawn.left - tw : drawn.right;
                // The last tile is not cut: a drawn height of 250 with tiles of 100 puts them at
                // 0, 100 and 200 from the top, and the last reaches 50 past the drawn area.
                for (int32_t y = drawn.top; y < drawn.bottom; y += th)
                    nglDrawImageToDevice(dc, tile, x, y, pSize, nullptr);
            }
            else
            {
                const int32_t y = side == 2 ? drawn.top - th : drawn.bottom;
                for (int32_t x = drawn.left; x < drawn.right; x += tw)
                    nglDrawImageToDevice(dc, tile, x, y, pSize, nullptr);
            }
        }
        // Fills what lies beyond the tile strip. With the drawn area starting at x = 200 and a
        // tile 50 wide, the tiles cover 150 to 199 and the fill 0 to 149. Left and right take the
        // full client height, top and bottom the full width, so the corners are covered as well.
        switch (side)
        {
        case 0:
            fill(client.left, client.top, drawn.left - tw, client.bottom);
            break;
        case 1:
            fill(drawn.right + tw, client.top, client.right, client.bottom);
            break;
        case 2:
            fill(client.left, client.top, client.right, drawn.top - th);
            break;
        default:
            fill(client.left, drawn.bottom + th, client.right, client.bottom);
            break;
        }
    }
    if (brush != nullptr)
        DeleteObject(brush);
}

// The stereo display draws the left picture and, in stereo mode, the
// right-eye picture; false when it could not, so that the window shows the
// picture itself.
bool NWindowSpriteInterface::PaintStereo(HWND__ *hWnd, HDC__ *dc, NSpriteInterface *pShown)
{
    (void)hWnd;
    (void)dc;
    // Describes a picture by pointing at its pixels without copying them, so the picture has to
    // stay in place until the display has finished with the view.
    auto describe = [](N3DS_VIEW_IMAGE &view, const NGL_IMAGE_INFO *image) {
        view = N3DS_VIEW_IMAGE{};
        view.flags = N3DS_VIEW_IMAGE::kPixels | N3DS_VIEW_IMAGE::kSubRect;
        view.width = image->width;
        view.height = image->height;
        view.bitsPerPixel = image->bitsPerPixel;
        view.pitch = image->bytesPerLine;
        view.pixels = image->pixels;
        view.subWidth = image->width;
        view.subHeight = image->height;
        // The device context and bitmap fields are read just when the header is large enough to
        // contain them.
        if (image->headerSize >= NGL_IMAGE_FULL_HEADER_SIZE && image->deviceContext != nullptr)
        {
            view.flags |= N3DS_VIEW_IMAGE::kDeviceContext;
            view.hDC = image->deviceContext;
            if (image->bitmap != nullptr)
            {
                view.flags |= N3DS_VIEW_IMAGE::kBitmap;
                view.hBitmap = image->bitmap;
            }
        }
    };
    // The caller must have a stereo display set and a picture in pShown, since both are used below
    // without a test.
    const NGL_IMAGE_INFO *left = pShown->GetImageInfo();
    N3DS_VIEW_IMAGE views[2];
    // The list names both views, but count decides how many are used; the second stays undescribed
    // without a right-eye picture.
    const N3DS_VIEW_IMAGE *list[2] = {&views[0], &views[1]};
    describe(views[0], left);
    int32_t count = 1;
    const NGL_IMAGE_INFO *right = m_bStereo != 0 ? GetRightEyeImage()->GetImageInfo() : nullptr;
    if (right != nullptr)
    {
        describe(views[1], right);
        count = 2;
    }
    // The size is set before drawing. The steps then run in order, and the first one that returns
    // non-zero ends the attempt with false.
    m_pStereoDisplay->SetSize(0, 0, left->width, left->height, 0);
    if (m_pStereoDisplay->DrawViews(3, 0, 0, list, count) != 0)
        return false;
    if (m_pStereoDisplay->Compose() != 0)
        return false;
    return m_pStereoDisplay->Present(0) == 0;
}

int32_t NWindowSpriteInterface::SetLayered(bool flag)
{
    HWND hWnd = GetHandle();
    if (!flag)
    {
        // Clears just the layered bit and keeps the window's other extended styles.
        if (hWnd != nullptr)
            SetWindowLongW(hWnd, GWL_EXSTYLE, GetWindowLongW(hWnd, GWL_EXSTYLE) & ~WS_EX_LAYERED);
        m_bLayered = 0;
        return 0;
    }
    const NGL_IMAGE_INFO *image = GetImageInfo();
    // Tested before anything is changed, so a refusal leaves the window's style and the blend
    // values as they were.
    if (hWnd == nullptr || m_pfnUpdateLayeredWindow == nullptr || image == nullptr ||
        image->headerSize < NGL_IMAGE_FULL_HEADER_SIZE || image->deviceContext == nullptr)
        return 1;
    m_blend[0] = AC_SRC_OVER;
    m_blend[1] = 0;
    m_blend[2] = 255;
    // Per-pixel alpha is used for this one format; other pictures are blended with the constant
    // alpha alone.
    m_blend[3] = image->format == 0x04000001 ? AC_SRC_ALPHA : 0;
    // The style has to be set before UpdateLayered, because UpdateLayeredWindow fails on a window
    // without it.
    SetWindowLongW(hWnd, GWL_EXSTYLE, GetWindowLongW(hWnd, GWL_EXSTYLE) | WS_EX_LAYERED);
    m_bLayered = 1;
    return UpdateLayered();
}

// Takes 0 (opaque) to 256 (invisible) and returns 1 when the window is not layered.
int32_t NWindowSpriteInterface::SetLayeredTransparency(int32_t nTransparency)
{
    if (m_bLayered == 0)
        return 1;
    // The shifted term adds 1 from 128 up, fitting the 257 input steps to 256 alpha values: 0
    // gives 255, 127 and 128 both give 128, 255 gives 1, and 256 or more gives 0.
    m_blend[2] = nTransparency >= 256 ? 0 : static_cast<uint8_t>(255 - nTransparency + (nTransparency >> 7));
    return UpdateLayered();
}

int32_t NWindowSpriteInterface::UpdateLayered()
{
    // Held over composing and handing over, so that threads using the tree lock cannot change the
    // picture in between.
    Lock(INFINITE);
    int32_t result = 1;
    HWND hWnd = GetHandle();
    const NGL_IMAGE_INFO *image = GetImageInfo();
    if (hWnd != nullptr && m_pfnUpdateLayeredWindow != nullptr && image != nullptr &&
        image->headerSize >= NGL_IMAGE_FULL_HEADER_SIZE && image->deviceContext != nullptr)
    {
        // The picture must be brought up to date first, as the call below takes its pixels
        // straight from the picture's device context.
        Compose();
        SIZE size{image->width, image->height};
        POINT source{0, 0};
        BLENDFUNCTION blend{m_blend[0], m_blend[1], m_blend[2], m_blend[3]};
        auto update = reinterpret_cast<BOOL(WINAPI *)(HWND, HDC, POINT *, SIZE *, HDC, POINT *, COLORREF,
                                                      BLENDFUNCTION *, DWORD)>(m_pfnUpdateLayeredWindow);
        // The null position leaves the window where it is while the size follows the picture. The
        // colour key of 0 has no effect with ULW_ALPHA.
        result = update(hWnd, nullptr, nullptr, &size, image->deviceContext, &source, 0, &blend, ULW_ALPHA) ? 0 : 1;
    }
    // Cleared under the lock whether or not the update succeeded.
    m_bPaintPosted = 0;
    Unlock();
    return result;
}

// Rows are scanned for runs of kept pixels; a run spanning exactly the
// columns of a run of the row above extends that rectangle downwards.
HRGN__ *NWindowSpriteInterface::CreateRegionFromPicture(const NGL_IMAGE_INFO *pImage, uint32_t nThreshold)
{
    // Without usable pixels the result is an empty region rather than null.
    if (pImage == nullptr || pImage->width < 1 || pImage->height < 1 || pImage->pixels == nullptr)
        return CreateRectRgn(0, 0, 0, 0);
    const uint32_t code = FormatCode(pImage);
    const bool alpha = (pImage->format & NGL_FORMAT_FLAG_ALPHA) != 0;
    const bool clipping = (pImage->format & NGL_FORMAT_FLAG_CLIPPING) != 0;
    // Without alpha, a key colour or format code 2 no pixel can be left out, so the scan is
    // skipped.
    if (!alpha && !clipping && code != 2)
        return CreateRectRgn(0, 0, pImage->width, pImage->height);
    const uint32_t bits = pImage->bitsPerPixel;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return CreateRectRgn(0, 0, pImage->width, pImage->height);
    const uint32_t key = pImage->keyColor;
    // Alpha takes precedence over the key colour at 32 bits. The other depths compare with the key
    // cut to the pixel's width, except that 8-bit pixels of format code 2 are tested against the
    // threshold.
    auto kept = [&](const uint8_t *row, int32_t x) -> bool {
        switch (bits)
        {
        case 32: {
            const uint8_t *p = row + x * 4;
            if (alpha)
                return p[3] >= nThreshold;
            return (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) != key;
        }
        case 24: {
            const uint8_t *p = row + x * 3;
            return (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16) != (key & 0xFFFFFF);
        }
        case 16: {
            const uint8_t *p = row + x * 2;
            return (uint32_t(p[0]) | uint32_t(p[1]) << 8) != (key & 0xFFFF);
        }
        default:
            return code == 2 ? row[x] >= nThreshold : row[x] != (key & 0xFF);
        }
    };
    // Rows refer to these rectangles by index, because push_back may move the storage and would
    // leave pointers dangling.
    std::vector<RECT> rects;
    // The runs of the row above: their indexes in rects.
    std::vector<size_t> above;
    std::vector<size_t> current;
    for (int32_t y = 0; y < pImage->height; ++y)
    {
        const uint8_t *row = pImage->pixels + static_cast<intptr_t>(y) * pImage->bytesPerLine;
        current.clear();
        // Moves forward only within a row, as runs in both rows are ordered left to right; the row
        // above is walked once.
        size_t next = 0;
        for (int32_t x = 0; x < pImage->width;)
        {
            if (!kept(row, x))
            {
                ++x;
                continue;
            }
            const int32_t start = x;
            while (x < pImage->width && kept(row, x))
                ++x;
            // Runs of the row above lie left to right: move past those
            // that end before this one starts.
            while (next < above.size() && rects[above[next]].left < start)
                ++next;
            // Both edges must match. Columns 2 to 4 kept in rows 0 and 1 give one rectangle {2, 0,
            // 5, 2}; if row 1 keeps 2 to 5 instead, {2, 0, 5, 1} is followed by a new {2, 1, 6,
            // 2}.
            if (next < above.size() && rects[above[next]].left == start && rects[above[next]].right == x &&
                rects[above[next]].bottom == y)
            {
                rects[above[next]].bottom = y + 1;
                // Listed again for this row so that the next one can extend the same rectangle
                // further.
                current.push_back(above[next]);
                ++next;
            }
            else
            {
                rects.push_back(RECT{start, y, x, y + 1});
                current.push_back(rects.size() - 1);
            }
        }
        // This row becomes the row above. After a row without kept pixels the list is empty, so no
        // rectangle reaches across the gap.
        above.swap(current);
    }
    const size_t header = sizeof(RGNDATAHEADER);
    // ExtCreateRegion expects one block with the header directly followed by the rectangles.
    std::vector<uint8_t> data(header + rects.size() * sizeof(RECT));
    auto *region = reinterpret_cast<RGNDATA *>(data.data());
    region->rdh.dwSize = sizeof(RGNDATAHEADER);
    region->rdh.iType = RDH_RECTANGLES;
    region->rdh.nCount = static_cast<DWORD>(rects.size());
    region->rdh.nRgnSize = static_cast<DWORD>(rects.size() * sizeof(RECT));
    // The bound is the whole picture, not the tightest box around the kept pixels.
    region->rdh.rcBound = RECT{0, 0, pImage->width, pImage->height};
    if (!rects.empty())
        std::copy(rects.begin(), rects.end(), reinterpret_cast<RECT *>(region->Buffer));
    // The null transform leaves the coordinates unchanged, so the region is in picture pixels.
    return ExtCreateRegion(nullptr, static_cast<DWORD>(data.size()), region);
}
