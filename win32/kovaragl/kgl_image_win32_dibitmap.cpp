#include "win32/kovaragl/kgl_image_win32_dibitmap.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_pixel_conversion.h"


NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImageWin32DIBitmap, KovaraGL::KGLImageBufferInterface)

namespace KovaraGL {

namespace {

// The rectangle of the source into the same place of the destination: a
// plain copy when both hold the same format and depth, else a conversion.
void CopyOrConvert(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, const KGLImageRect &rect)
{
    if (pDst->format == pSrc->format && pDst->depth == pSrc->depth)
        kglCopyImageBuffer(pDst, pSrc, rect.x, rect.y, &rect);
    else
        kglConvertImageBuffer(pDst, pSrc, rect.x, rect.y, &rect);
}

} // namespace

KGLImageWin32DIBitmap::KGLImageWin32DIBitmap()
    : KGLImageBufferInterface(kglifWin32DIBitmap), m_flagWholeDirty(true), m_flagAreaDirty(false), m_hDC(nullptr),
      m_hBitmap(nullptr), m_hPreviousBitmap(nullptr), m_pBits(nullptr)
{
}

KGLImageWin32DIBitmap::~KGLImageWin32DIBitmap()
{
    if (m_hBitmap != nullptr)
    {
        ::SelectObject(m_hDC, static_cast<HGDIOBJ>(m_hPreviousBitmap));
        ::DeleteObject(m_hBitmap);
    }
    if (m_hDC != nullptr)
        ::DeleteDC(m_hDC);
}

int KGLImageWin32DIBitmap::InvalidateRect(KGLImageBuffer *, const KGLImageRect *pRect)
{
    if (m_flagWholeDirty || pRect == nullptr)
        m_flagWholeDirty = true;
    else if (m_flagAreaDirty)
    {
        const int64_t left = pRect->x < m_rectDirty.x ? pRect->x : m_rectDirty.x;
        const int64_t top = pRect->y < m_rectDirty.y ? pRect->y : m_rectDirty.y;
        const int64_t right1 = (int64_t)pRect->x + pRect->w, right2 = (int64_t)m_rectDirty.x + m_rectDirty.w;
        const int64_t bottom1 = (int64_t)pRect->y + pRect->h, bottom2 = (int64_t)m_rectDirty.y + m_rectDirty.h;
        const int64_t right = right1 > right2 ? right1 : right2, bottom = bottom1 > bottom2 ? bottom1 : bottom2;
        m_rectDirty = KGLImageRect((int32_t)left, (int32_t)top, (int32_t)(right - left), (int32_t)(bottom - top));
    }
    else
    {
        m_rectDirty = *pRect;
        m_flagAreaDirty = true;
    }
    return 0;
}

bool KGLImageWin32DIBitmap::CreateSection(const KGLImageBuffer *pSource)
{
    // BITMAPINFOHEADER followed by the three masks of a 5-6-5 DIB (engine
    // 16-bit images are 5-6-5, which BI_RGB, 5-5-5, cannot show) or the
    // colour table of an 8-bit DIB: the image's palette, else a grey ramp
    // (without a table GDI would show every 8-bit pixel black).
    struct
    {
        BITMAPINFOHEADER header;
        DWORD masks[256];
    } info = {};
    const uint32_t bits = pSource->depth;
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    info.header.biWidth = pSource->width;
    info.header.biHeight = pSource->height;
    info.header.biPlanes = 1;
    info.header.biBitCount = static_cast<WORD>(bits);
    info.header.biCompression = BI_RGB;
    if (bits == 16)
    {
        info.header.biCompression = BI_BITFIELDS;
        info.masks[0] = 0xF800;
        info.masks[1] = 0x07E0;
        info.masks[2] = 0x001F;
    }
    else if (bits == 8)
    {
        info.header.biClrUsed = 256;
        const bool palette = (pSource->format & formatFlagPalette) && pSource->ptrPalette != nullptr;
        for (uint32_t i = 0; i < 256; ++i)
            info.masks[i] = palette ? pSource->ptrPalette[i] & 0xFFFFFFu : i * 0x010101u;
    }
    void *pBits = nullptr;
    HBITMAP hBitmap = ::CreateDIBSection(m_hDC, reinterpret_cast<BITMAPINFO *>(&info), DIB_RGB_COLORS, &pBits,
                                         nullptr, 0);
    if (hBitmap == nullptr || pBits == nullptr)
    {
        if (hBitmap != nullptr)
            ::DeleteObject(hBitmap);
        m_pBits = nullptr;
        return false;
    }
    m_hBitmap = hBitmap;
    m_pBits = pBits;
    m_hPreviousBitmap = ::SelectObject(m_hDC, hBitmap);

    const int32_t rowBytes = static_cast<int32_t>(((bits * static_cast<uint32_t>(pSource->width) + 31) / 8) & ~3u);
    KGLImageBuffer &d = m_bufferPixels;
    d.format = (pSource->format & formatTypeMask) == formatBGR ? (pSource->format & ~formatTypeMask) | formatRGB
                                                               : pSource->format;
    d.depth = bits;
    d.width = pSource->width;
    d.height = pSource->height;
    d.pitchPixel = static_cast<int32_t>(bits / 8);
    d.pitchLine = -rowBytes;
    d.ptrBuffer = static_cast<uint8_t *>(pBits) + static_cast<ptrdiff_t>(pSource->height - 1) * rowBytes;
    return true;
}

int KGLImageWin32DIBitmap::UpdateFromBuffer(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return 0;
    if (m_hDC == nullptr)
        m_hDC = ::CreateCompatibleDC(nullptr);
    if (m_hDC == nullptr)
        return 0;
    if (m_hBitmap == nullptr)
    {
        // Sizes GDI cannot take or pixels below a byte have no DIB copy.
        if (pBuffer->width <= 0 || pBuffer->height <= 0 || pBuffer->depth < 8 || pBuffer->depth > 32 ||
            pBuffer->depth % 8 != 0)
            return 0;
        CreateSection(pBuffer);
        ::GdiFlush();
        if (m_pBits == nullptr)
            return 0;
    }
    if (m_flagWholeDirty)
    {
        m_rectDirty = KGLImageRect(0, 0, pBuffer->width, pBuffer->height);
        m_flagWholeDirty = false;
        m_flagAreaDirty = true;
    }
    else if (!m_flagAreaDirty)
        return 0;
    if (pBuffer->ptrBuffer != nullptr)
        CopyOrConvert(&m_bufferPixels, pBuffer, m_rectDirty);
    m_flagAreaDirty = false;
    return 0;
}

int KGLImageWin32DIBitmap::ReadToBuffer(KGLImageBuffer *pBuffer, const KGLImageRect *pRect)
{
    if (m_pBits == nullptr || pBuffer == nullptr)
        return 0;
    ::GdiFlush();
    const KGLImageRect whole(0, 0, m_bufferPixels.width, m_bufferPixels.height);
    const KGLImageRect &rect = pRect != nullptr ? *pRect : whole;
    if (pBuffer->ptrBuffer != nullptr)
        CopyOrConvert(pBuffer, &m_bufferPixels, rect);
    m_flagWholeDirty = false;
    m_flagAreaDirty = false;
    return 0;
}

int KGLImageWin32DIBitmap::InvalidateDevice() { return 0; }

bool KGLImageWin32DIBitmap::IsReleasedOnReformat(KGLImageBuffer *) { return true; }

bool KGLImageWin32DIBitmap::IsOwnedBy(KGLImageObject *) { return false; }

KGLImageWin32DIBitmap *KGLImageWin32DIBitmap::GetFromImage(KGLImageObject *pImage)
{
    if (pImage == nullptr)
        return nullptr;
    KGLImageBufferInterface *pCopy = pImage->GetBufferInterface(kglifWin32DIBitmap, nullptr, false);
    if (pCopy == nullptr)
    {
        KGLImageWin32DIBitmap *pNew = new KGLImageWin32DIBitmap();
        if (pNew == nullptr)
            return nullptr;
        if (!pImage->AttachBufferInterface(pNew, false))
        {
            delete pNew;
            return nullptr;
        }
        pCopy = pImage->GetBufferInterface(kglifWin32DIBitmap, nullptr, false);
    }
    if (pCopy == nullptr)
        return nullptr;
    return static_cast<KGLImageWin32DIBitmap *>(pCopy->DynamicCast(&KGLImageWin32DIBitmap::m_RuntimeClass));
}

} // namespace KovaraGL
