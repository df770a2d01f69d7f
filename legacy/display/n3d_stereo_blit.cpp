// The stereo-blit display: both views side by side in one surface (view 0
// left, view 1 right) whose extra last row carries the signature record a
// stereo driver reads when the surface is blitted to the screen.  It
// presents through the drawing surface's full-screen Direct3D 9 device or,
// failing that, its DirectDraw flipping chain.
#include "legacy/display/n3d_stereo_display.h"

#include "base/nsl_win32.h"
#include "kernels/ngl_image_draw_context.h"
#include "legacy/display/ngl_draw_image_seams.h"

#include <d3d9.h>
#include <ddraw.h>

#include <cstring>

void N3DStereoDisplayNVStereoBLT::WriteSignature(uint8_t *pRow, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                                                 bool fScaled)
{
    // Five 32-bit words, so the row must hold at least 20 bytes. Width covers both views and
    // height leaves out the signature row: 640 x 480 views at 32 bits are recorded as 1280, 480,
    // 32.
    const uint32_t words[5] = {kSignature, uint32_t(nWidth), uint32_t(nHeight), nBitsPerPixel,
                               fScaled ? uint32_t(kSwapEyes | kScaleToFit) : uint32_t(kSwapEyes)};
    std::memcpy(pRow, words, sizeof(words));
}

N3DStereoDisplayNVStereoBLT::N3DStereoDisplayNVStereoBLT(NGLDrawImage *pDrawImage)
    : m_pDrawImage(pDrawImage), m_pSurface7(nullptr), m_pSurface9(nullptr), m_pDevice(nullptr),
      m_pContext(nullptr), m_size{0, 0}, m_fSizeSet(false)
{
    if (m_pDrawImage != nullptr)
    {
        m_pDrawImage->AddNotify(this);
        // The device is borrowed from the drawing surface and is not released by this class, so
        // the methods below compare it with the current one before using it.
        m_pDevice = m_pDrawImage->GetDirect3DDevice();
    }
}

N3DStereoDisplayNVStereoBLT::~N3DStereoDisplayNVStereoBLT()
{
    // Notifications stop before the surfaces go, so OnCreateSurface cannot make a new one during
    // destruction.
    if (m_pDrawImage != nullptr)
        m_pDrawImage->RemoveNotify(this);
    ReleaseSurface();
    n3dsReleaseContext(m_pContext);
}

void N3DStereoDisplayNVStereoBLT::ReleaseSurface()
{
    // At most one of the two pointers is set, since CreateSurface clears both before making one.
    // Nulling them makes a repeated call harmless.
    if (m_pSurface7 != nullptr)
        m_pSurface7->Release();
    if (m_pSurface9 != nullptr)
        m_pSurface9->Release();
    m_pSurface7 = nullptr;
    m_pSurface9 = nullptr;
}

bool N3DStereoDisplayNVStereoBLT::Scaled() const
{
    // m_size is the size of one view, so a 640 x 480 destination for 640 x 480 views counts as
    // unscaled although the surface is twice as wide.
    return m_fHasDestination && (m_sizeDestination[0] != m_size[0] || m_sizeDestination[1] != m_size[1]);
}

int32_t N3DStereoDisplayNVStereoBLT::CreateSurface()
{
    // Needs a non-null drawing surface. The old surface is released first, so after a failure
    // (result 1) none is left and DrawViews and Present return 5.
    ReleaseSurface();
    // The device in use is only ever the drawing surface's own.
    if (m_pDevice != nullptr && m_pDevice != m_pDrawImage->GetDirect3DDevice())
        m_pDevice = nullptr;
    if (m_pDevice != nullptr)
    {
        // Twice the view width and one extra row: 640 x 480 views need 1280 x 481.
        if (FAILED(m_pDevice->CreateOffscreenPlainSurface(UINT(2 * m_size[0]), UINT(m_size[1] + 1), D3DFMT_A8R8G8B8,
                                                          D3DPOOL_DEFAULT, &m_pSurface9, nullptr)))
        {
            m_pSurface9 = nullptr;
            return 1;
        }
        return 0;
    }
    m_pSurface7 = m_pDrawImage->CreateOffscreenSurface7(2 * m_size[0], m_size[1] + 1);
    return m_pSurface7 != nullptr ? 0 : 1;
}

int32_t N3DStereoDisplayNVStereoBLT::SetSize(int32_t, int32_t, int32_t nWidth, int32_t nHeight, int32_t)
{
    // Compared before m_size is overwritten; the result decides whether an existing surface can
    // stay.
    const bool changed = nWidth != m_size[0] || nHeight != m_size[1];
    m_size[0] = nWidth;
    m_size[1] = nHeight;
    // Set even when 5 is returned below, so that OnCreateSurface can make the surface once the
    // drawing surface has a device.
    m_fSizeSet = true;
    if (m_pDrawImage == nullptr || (m_pDrawImage->GetDirect3DDevice() == nullptr && !m_pDrawImage->HasDirectDraw7()))
        return 5;
    m_pDevice = m_pDrawImage->GetDirect3DDevice();
    // With the same size and a surface present, the surface and its picture are kept.
    if (changed || (m_pSurface7 == nullptr && m_pSurface9 == nullptr))
        return CreateSurface();
    return 0;
}

int32_t N3DStereoDisplayNVStereoBLT::DrawSideBySide(const N3DS_VIEW_IMAGE *const *ppViews, int32_t nCount, int32_t x,
                                                    int32_t y)
{
    // Locks whichever surface exists, draws the views into its memory, writes the signature and
    // unlocks. One of the two surfaces must exist. With null views only the signature row is
    // written.
    uint8_t *pBits = nullptr;
    int32_t pitch = 0;
    int32_t surfaceWidth = 0;
    int32_t surfaceHeight = 0;
    uint32_t bits = 32;
    DDSURFACEDESC2 desc;
    if (m_pSurface9 != nullptr)
    {
        D3DSURFACE_DESC info;
        D3DLOCKED_RECT locked;
        // The depth stays at its initial 32 because CreateSurface asks for a 32-bit format here.
        if (FAILED(m_pSurface9->GetDesc(&info)) || FAILED(m_pSurface9->LockRect(&locked, nullptr, 0)))
            return 1;
        pBits = static_cast<uint8_t *>(locked.pBits);
        pitch = locked.Pitch;
        surfaceWidth = int32_t(info.Width);
        surfaceHeight = int32_t(info.Height);
    }
    else
    {
        std::memset(&desc, 0, sizeof(desc));
        // DirectDraw requires the structure size to be filled in before Lock.
        desc.dwSize = sizeof(desc);
        if (FAILED(m_pSurface7->Lock(nullptr, &desc, DDLOCK_WAIT | DDLOCK_WRITEONLY, nullptr)))
            return 1;
        pBits = static_cast<uint8_t *>(desc.lpSurface);
        pitch = int32_t(desc.lPitch);
        surfaceWidth = int32_t(desc.dwWidth);
        surfaceHeight = int32_t(desc.dwHeight);
        // CreateSurface names no depth for a DirectDraw surface, so it is read back from the
        // locked surface.
        bits = desc.ddpfPixelFormat.dwRGBBitCount;
    }
    int32_t result = 0;
    // The views go into the rows above the signature row.
    NGL_IMAGE_VIEW target = {};
    target.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    target.format = bits == 32 ? 0x04000001u : NGL_FORMAT_RGB;
    target.pixels = pBits;
    target.width = surfaceWidth;
    target.height = surfaceHeight - 1;
    target.bitsPerPixel = bits;
    target.bytesPerLine = pitch;
    target.imageSize = pitch * (surfaceHeight - 1);
    for (int32_t i = 0; i < 2 && result == 0 && target.height > 0; ++i)
    {
        // A single view is used for both halves: with nCount 1, i = 1 falls back to index 0.
        const N3DS_VIEW_IMAGE *pView =
            ppViews != nullptr && nCount > 0 ? ppViews[i < nCount ? i : nCount - 1] : nullptr;
        if (pView == nullptr)
            continue;
        NGL_IMAGE_VIEW view;
        if (!n3dsViewToImage(pView, &view))
        {
            // Leaves the loop instead of returning, because the surface is still locked and must
            // reach the unlock below.
            result = 2;
            break;
        }
        // The second view is shifted by one view width: at x = 10 with 640 pixel views they start
        // at 10 and 650.
        n3dsDrawImage(n3dsContext(m_pContext), target.Info(), view.Info(), x + i * m_size[0], y, nullptr);
    }
    // Written on each draw, since the scaled flag follows the current destination. In a surface of
    // 481 rows the record goes into row 480.
    if (surfaceHeight > 0)
        WriteSignature(pBits + int64_t(surfaceHeight - 1) * pitch, surfaceWidth, surfaceHeight - 1, bits, Scaled());
    if (m_pSurface9 != nullptr)
        m_pSurface9->UnlockRect();
    else
        m_pSurface7->Unlock(nullptr);
    return result;
}

int32_t N3DStereoDisplayNVStereoBLT::DrawViews(uint32_t, int32_t x, int32_t y, const N3DS_VIEW_IMAGE *const *ppViews,
                                               int32_t nCount)
{
    if (ppViews == nullptr || nCount < 1 || nCount > 2)
        return 2;
    if (m_pDrawImage == nullptr || (m_pSurface7 == nullptr && m_pSurface9 == nullptr))
        return 5;
    return DrawSideBySide(ppViews, nCount, x, y);
}

int32_t N3DStereoDisplayNVStereoBLT::PresentFrame()
{
    const int32_t x = m_fHasDestination ? m_ptDestination.x : 0;
    const int32_t y = m_fHasDestination ? m_ptDestination.y : 0;
    const int32_t width = m_fHasDestination ? m_sizeDestination[0] : m_size[0];
    const int32_t height = m_fHasDestination ? m_sizeDestination[1] : m_size[1];
    if (m_pSurface9 == nullptr)
    {
        // Inclusive edges, so m_size[1] as the bottom takes in the signature row: {0, 0, 1279,
        // 480} for 640 x 480 views.
        const NGL_RECT source = {0, 0, 2 * m_size[0] - 1, m_size[1]};
        int32_t result =
            NGLDrawImage::BltSurface7(m_pDrawImage->GetBackSurface7(), m_pSurface7, x, y, nullptr, &source, false);
        // The chain is flipped even after a failed blit; a failed flip turns the result into 1.
        if (m_pDrawImage->Flip() != 0)
            result = 1;
        return result;
    }
    IDirect3DSurface9 *pBack = nullptr;
    if (FAILED(m_pDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &pBack)))
        return 1;
    int32_t result = 0;
    // Clears the whole back buffer, so areas outside the destination do not show an older frame.
    m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0x01000000u, 1.0f, 0);
    m_pDevice->BeginScene();
    // A Win32 RECT excludes its right and bottom edges, so the same area is {0, 0, 1280, 481}
    // here, signature row included.
    const RECT source = {0, 0, 2 * m_size[0], m_size[1] + 1};
    const RECT dest = {x, y, x + width, y + height};
    if (FAILED(NGLDrawImageSeams::CheckedResult(
            "StretchRect", m_pDevice->StretchRect(m_pSurface9, &source, pBack, &dest, D3DTEXF_NONE))))
        result = 1;
    m_pDevice->EndScene();
    const HRESULT hr =
        NGLDrawImageSeams::CheckedResult("Present", m_pDevice->Present(nullptr, nullptr, nullptr, nullptr));
    // GetBackBuffer added a reference. It has to be dropped on both outcomes, because a device
    // cannot be reset while its back buffer is still held.
    pBack->Release();
    if (SUCCEEDED(hr))
        return result;
    // The raw failure code is passed up so that Present can recognise a lost device; other
    // failures in this method are reported as 1.
    return hr;
}

int32_t N3DStereoDisplayNVStereoBLT::Present(uint32_t)
{
    if (m_pDrawImage == nullptr)
        return 5;
    // The drawing surface may have replaced its device since the last call; a stale pointer is
    // dropped, and a Direct3D surface without its device then gives 5.
    if (m_pDevice != nullptr && m_pDevice != m_pDrawImage->GetDirect3DDevice())
        m_pDevice = nullptr;
    if (m_pSurface7 == nullptr && m_pSurface9 == nullptr)
        return 5;
    if (m_pSurface9 != nullptr && m_pDevice == nullptr)
        return 5;
    const int32_t result = PresentFrame();
    // 0 and 1 are final results; other values are examined below as failure codes.
    if (result == 0 || result == 1)
        return result;
    if (HRESULT(result) == D3DERR_DEVICELOST || HRESULT(result) == D3DERR_DEVICENOTRESET)
    {
        // The device comes back through the surface's reset; the surface is
        // remade by the notification, so the frame shown once more is the
        // empty one with its signature.
        if (m_pDrawImage->ResetDirect3DDevice() == 0 && m_pSurface9 != nullptr)
        {
            DrawSideBySide(nullptr, 0, 0, 0);
            PresentFrame();
        }
        // Asks for a repaint so that the window's owner can draw the real views again. The call
        // still returns 1, because the requested frame was not shown.
        if (m_hWnd != nullptr)
            ::InvalidateRect(m_hWnd, nullptr, FALSE);
    }
    return 1;
}

int32_t N3DStereoDisplayNVStereoBLT::ChangeDisplayMode(HMONITOR__ *hMonitor, int32_t nWidth, int32_t nHeight,
                                                       int32_t nBitsPerPixel, int32_t nFrequency)
{
    if (m_pDrawImage == nullptr)
        return 0;
    GUID guid;
    int nAdapter = 0;
    const GUID *pGuid = NDisplayMode::FindDirectDrawDevice(&guid, hMonitor, &nAdapter);
    // The surface belongs to the current device or chain, so it is released before the mode change
    // replaces that.
    ReleaseSurface();
    m_pDevice = nullptr;
    if (m_pDrawImage->CreateDirect3DDevice(m_hWnd, nWidth, nHeight, uint32_t(nAdapter)) == 0)
    {
        m_pDevice = m_pDrawImage->GetDirect3DDevice();
        // If no size has been set yet, the surface waits for SetSize. The result is 1 once the
        // device exists, whether or not a surface could be made.
        if (m_fSizeSet && CreateSurface() == 0)
        {
            DrawSideBySide(nullptr, 0, 0, 0);
            PresentFrame();
        }
        ::SetCursor(nullptr);
        return 1;
    }
    // Without a Direct3D device the mode is changed through DirectDraw, on the device found for
    // the monitor.
    return n3dsDirectDrawFullScreen(m_pDrawImage, m_hWnd, pGuid, nWidth, nHeight, nBitsPerPixel, nFrequency, false);
}

int32_t N3DStereoDisplayNVStereoBLT::RestoreDisplayMode()
{
    if (m_pDrawImage == nullptr)
        return 0;
    if (m_pDevice != nullptr)
    {
        // The pointer and the surface are given up before the drawing surface is released, so
        // nothing here refers to the device afterwards.
        m_pDevice = nullptr;
        ReleaseSurface();
        m_pDrawImage->Release();
    }
    else if (!m_pDrawImage->IsFullScreen())
        return 0;
    return n3dsDirectDrawWindowMode(m_pDrawImage);
}

void N3DStereoDisplayNVStereoBLT::OnReleaseSurface(NGLDrawImage *)
{
    // Direct3D cannot reset a device while surfaces in its default pool exist, so this surface
    // must be gone before the reset.
    ReleaseSurface();
}

void N3DStereoDisplayNVStereoBLT::OnCreateSurface(NGLDrawImage *pDrawImage)
{
    m_pDevice = pDrawImage != nullptr ? pDrawImage->GetDirect3DDevice() : nullptr;
    // Remakes the surface only when a size is known and none is held, so a surface already made by
    // another path is kept.
    if (m_fSizeSet && m_pSurface7 == nullptr && m_pSurface9 == nullptr)
        CreateSurface();
}
