// The DIB-section copy of an image buffer, through which GDI puts engine
// pictures on the screen (BitBlt from its memory device context, layered
// windows).  The image stays the master copy: changes are marked dirty and
// copied into the DIB section when the copy is brought up to date.
#pragma once

#include "common/kovaragl/kgl_image_buffer_interface.h"

struct HDC__;
struct HBITMAP__;

namespace KovaraGL {

class KGLImageObject;

class NSL_EXPORT KGLImageWin32DIBitmap : public KGLImageBufferInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageWin32DIBitmap)

public:
    KGLImageWin32DIBitmap();
    virtual ~KGLImageWin32DIBitmap();

    // A changed rectangle joins the dirty area (null: the whole image).
    int InvalidateRect(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    // Creates the memory DC and the DIB section of the buffer's size and
    // depth on first use, then copies the dirty area (converting when the
    // formats differ).  0; a DIB section that cannot be made leaves the
    // bits null.
    int UpdateFromBuffer(KGLImageBuffer *pBuffer) override;
    // Copies the rectangle (null: all) of the DIB section back into the
    // buffer and clears the dirty marks.
    int ReadToBuffer(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    int InvalidateDevice() override;
    bool IsReleasedOnReformat(KGLImageBuffer *pBuffer) override;
    bool IsOwnedBy(KGLImageObject *pImage) override;

    // The image's DIB copy, made and attached when it has none, brought up
    // to date; null for a null image or one without a buffer.
    static KGLImageWin32DIBitmap *GetFromImage(KGLImageObject *pImage);

    HDC__ *GetDC() const { return m_hDC; }
    HBITMAP__ *GetBitmap() const { return m_hBitmap; }
    void *GetBits() const { return m_pBits; }
    // The DIB's pixels as an image buffer, top row first (negative line
    // pitch over the bottom-up DIB rows).
    const KGLImageBuffer &GetPixelBuffer() const { return m_bufferPixels; }
    bool IsWholeDirty() const { return m_flagWholeDirty; }
    bool IsAreaDirty() const { return m_flagAreaDirty; }
    const KGLImageRect &GetDirtyRect() const { return m_rectDirty; }

private:
    bool CreateSection(const KGLImageBuffer *pSource);

    bool m_flagWholeDirty;
    bool m_flagAreaDirty;
    KGLImageRect m_rectDirty;
    HDC__ *m_hDC;
    HBITMAP__ *m_hBitmap;
    void *m_hPreviousBitmap;
    void *m_pBits;
    KGLImageBuffer m_bufferPixels;
};

} // namespace KovaraGL
