// The decoder of layered image files: one frame per layer, bottom layer
// first, each layer converted into a canvas-sized frame at its position; a
// file without layers gives its merged image.
#pragma once

#include "common/kovaragl/kgl_image_codec.h"

namespace KovaraGL {

class NSL_EXPORT KGLPSDImageDecoder : public KGLImageDecoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLPSDImageDecoder)

public:
    KGLPSDImageDecoder() {}
    virtual ~KGLPSDImageDecoder();

    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // At most countMaxFrame frames (0: every layer), 33 ms each.  1 when a
    // layer could not be read (its frame stays empty) or when the frames
    // together would pass 1 GiB.
    int DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame) override;
};

} // namespace KovaraGL
