// The Windows bitmap decoder and encoder: uncompressed bitmaps with the
// 14-byte file header and the 40-byte information header, 8 (palette or
// grey), 16, 24 and 32 bits per pixel.
//
// 16-bit files hold 5-5-5 pixels unless their bit fields say 5-6-5; images
// hold 5-6-5, so 5-5-5 rows are widened when read, and 16-bit images are
// written with 5-6-5 bit fields so that no bit is lost.
#pragma once

#include "common/kovaragl/kgl_image_codec.h"

namespace KovaraGL {

class NSL_EXPORT KGLWindowsBitmapDecoder : public KGLImageDecoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowsBitmapDecoder)

public:
    KGLWindowsBitmapDecoder() {}
    virtual ~KGLWindowsBitmapDecoder();

    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // Rows are bottom-up, or top-down for a negative height.  A file that
    // ends within the rows decodes with the rows present (the others stay
    // as created) as long as at least half the pixel area is there; a file
    // holding less is taken for one whose header lies about its size.
    int DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame) override;
};

class NSL_EXPORT KGLWindowsBitmapEncoder : public KGLImageEncoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowsBitmapEncoder)

public:
    KGLWindowsBitmapEncoder() {}
    virtual ~KGLWindowsBitmapEncoder();

    bool GetMIMETypeOfExtension(const wchar_t *pwszExtension, KSystem::KString &strMIMEType) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // Writes the selected frame with the image's own depth (8, 16, 24 or 32
    // bits); an 8-bit image without palette gets the grey ramp.  The MIME
    // type and the parameters are not looked at.  1 for other depths and on
    // any short write.
    int EncodeImage(KSystem::KFileInterface *pFile, KGLImageObject *pImage, const wchar_t *pwszMIMEType,
                    const KGLImageEncodeParam *pParam) override;
};

} // namespace KovaraGL
