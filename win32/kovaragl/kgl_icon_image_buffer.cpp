/*
 * Turns GDI bitmaps, icons and cursors into 32-bit image buffers. An icon is split into its colour
 * and mask bitmaps, each is read into a buffer of its own, and the mask is then folded into the
 * colour buffer's top byte as alpha. A monochrome cursor has no colour bitmap, so an opaque black
 * one is made for its mask to work on. The caller gets the colour buffer, and the mask buffer is
 * released on the way.
 */
#include "win32/kovaragl/kgl_icon_image_buffer.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_image_operation.h"

#include <cstring>

namespace KovaraGL {

namespace {

uint32_t *PixelRow(const KGLImageBuffer *p, int32_t y)
{
    // The row offset is widened before the multiplication, so a large image does not overflow 32
    // bits.
    return reinterpret_cast<uint32_t *>(p->ptrBuffer + static_cast<ptrdiff_t>(y) * p->pitchLine);
}

bool Is32Bit(const KGLImageBuffer *p)
{
    return p != nullptr && p->ptrBuffer != nullptr && p->depth == 32 && p->pitchPixel == 4;
}

// A 32-bit formatRGB buffer with a tight line pitch, or null.
KGLImageBuffer *CreateBuffer32(int32_t width, int32_t height)
{
    KGLImageInfo info;
    info.format = formatRGB;
    info.depth = 32;
    info.width = width;
    info.height = height;
    info.pitchPixel = 4;
    info.pitchLine = width * 4;
    return kglCreateImageBuffer(&info, kglbfTightPitch, 0);
}

} // namespace

KGLImageBuffer *kglCreateImageBufferFromBitmap(HBITMAP__ *hBitmap)
{
    if (hBitmap == nullptr)
        return nullptr;
    HDC hDC = ::CreateCompatibleDC(nullptr);
    if (hDC == nullptr)
        return nullptr;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    KGLImageBuffer *pBuffer = nullptr;
    // With no pixel pointer and a zero bit count, GetDIBits only fills in the header, which gives
    // the size to allocate.
    if (::GetDIBits(hDC, hBitmap, 0, 0, nullptr, &info, DIB_RGB_COLORS) > 0)
    {
        const LONG width = info.bmiHeader.biWidth;
        const LONG height = info.bmiHeader.biHeight < 0 ? -info.bmiHeader.biHeight : info.bmiHeader.biHeight;
        if (width > 0 && height > 0)
            pBuffer = CreateBuffer32(width, height);
        if (pBuffer != nullptr)
        {
            BITMAPINFO request = {};
            request.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            request.bmiHeader.biWidth = width;
            // A negative height asks for top-down rows. The mask code relies on this to find the
            // AND half above the XOR half.
            request.bmiHeader.biHeight = -height;
            request.bmiHeader.biPlanes = 1;
            request.bmiHeader.biBitCount = 32;
            request.bmiHeader.biCompression = BI_RGB;
            request.bmiHeader.biSizeImage = static_cast<DWORD>(height) * static_cast<DWORD>(width) * 4;
            if (::GetDIBits(hDC, hBitmap, 0, static_cast<UINT>(height), pBuffer->ptrBuffer, &request,
                            DIB_RGB_COLORS) != height)
            {
                // A partial read would hand out rows of nothing.
                kglReleaseImageBuffer(pBuffer);
                pBuffer = nullptr;
            }
        }
    }
    ::DeleteDC(hDC);
    return pBuffer;
}

void kglApplyIconMask(KGLImageBuffer *pColor, const KGLImageBuffer *pMask)
{
    if (!Is32Bit(pColor) || !Is32Bit(pMask))
        return;
    const int32_t w = pColor->width < pMask->width ? pColor->width : pMask->width;
    const int32_t n = pColor->height < pMask->height ? pColor->height : pMask->height;
    for (int32_t y = 0; y < n; ++y)
    {
        uint32_t *c = PixelRow(pColor, y);
        const uint32_t *m = PixelRow(pMask, y);
        for (int32_t x = 0; x < w; ++x)
        {
            // A white mask pixel (a = 255) gives keep = 1, so a channel of 255 becomes 255 * 1 >>
            // 8 = 0 and alpha 0. A black one (a = 0) gives keep = 256, which leaves the colour
            // unchanged with alpha 255. Red and blue share one multiplication, and even 0x00FF00FF
            // * 256 fits 32 bits.
            const uint32_t a = m[x] & 0xFF, keep = 256 - a, p = c[x];
            const uint32_t rb = (((p & 0x00FF00FFu) * keep) >> 8) & 0x00FF00FFu;
            const uint32_t g = (((p & 0x0000FF00u) * keep) >> 8) & 0x0000FF00u;
            c[x] = ((255 - a) << 24) | rb | g;
        }
    }
    const int32_t h = pColor->height;
    // A mask taller than the colour image carries XOR rows below its first h rows.
    if (pMask->height > h)
    {
        const int32_t rows = h < pMask->height - h ? h : pMask->height - h;
        for (int32_t y = 0; y < rows; ++y)
        {
            uint32_t *c = PixelRow(pColor, y);
            const uint32_t *andRow = PixelRow(pMask, y), *xorRow = PixelRow(pMask, h + y);
            for (int32_t x = 0; x < w; ++x)
            {
                const uint32_t v = xorRow[x] & 0xFFFFFF;
                // Both masks set means "invert the screen", which alpha cannot express, so the
                // pixel becomes opaque: 0 turns into 0xFF000000, black. Otherwise the XOR colour
                // is applied and alpha stays: over opaque black, white gives 0xFFFFFFFF.
                if (v != 0 && (andRow[x] & 0x808080) != 0)
                    c[x] |= 0xFF000000u;
                else
                    c[x] ^= v;
            }
        }
    }
}

KGLImageBuffer *kglCreateImageBufferFromIcon(HICON__ *hIcon)
{
    ICONINFO icon = {};
    if (hIcon == nullptr || !::GetIconInfo(hIcon, &icon))
        return nullptr;
    KGLImageBuffer *pColor = kglCreateImageBufferFromBitmap(icon.hbmColor);
    KGLImageBuffer *pMask = kglCreateImageBufferFromBitmap(icon.hbmMask);
    // GetIconInfo hands out bitmaps the caller must delete, and they are no longer needed once
    // their pixels are copied.
    if (icon.hbmColor != nullptr)
        ::DeleteObject(icon.hbmColor);
    if (icon.hbmMask != nullptr)
        ::DeleteObject(icon.hbmMask);
    if (pColor == nullptr && pMask == nullptr)
        return nullptr;
    if (pColor == nullptr)
    {
        // A monochrome cursor: AND mask on top, XOR mask below.
        if (pMask->height / 2 > 0)
            pColor = CreateBuffer32(pMask->width, pMask->height / 2);
        if (pColor == nullptr)
        {
            kglReleaseImageBuffer(pMask);
            return nullptr;
        }
        // Opaque black is the base that the AND mask clears and the XOR mask colours. A 32 x 64
        // mask gives a 32 x 32 image.
        const uint32_t black = 0xFF000000u;
        kglFillImageBuffer(pColor, &black, nullptr);
    }
    if (pMask != nullptr)
    {
        kglApplyIconMask(pColor, pMask);
        kglReleaseImageBuffer(pMask);
    }
    pColor->ptOrigin = KGLPoint(static_cast<int32_t>(icon.xHotspot), static_cast<int32_t>(icon.yHotspot));
    return pColor;
}

} // namespace KovaraGL
