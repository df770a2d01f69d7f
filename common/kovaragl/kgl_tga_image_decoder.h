// The TGA decoder: colour-mapped (8-bit indices) and true-colour files,
// raw and run-length encoded, into a one-frame image.  Rows are always taken
// bottom-up.  16-bit pixels (5-5-5 in the file) are widened to the images'
// 5-6-5 layout, 15- and 16-bit colour-map entries to 8-bit channels.
#pragma once

#include "common/kovaragl/kgl_image_codec.h"

namespace KovaraGL {

class NSL_EXPORT KGLTGAImageDecoder : public KGLImageDecoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLTGAImageDecoder)

public:
    KGLTGAImageDecoder() {}
    virtual ~KGLTGAImageDecoder();

    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // A run-length stream that ends early leaves the missing pixels zero;
    // one that could not describe even 1/128 of the pixels is refused.
    int DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame) override;
};

} // namespace KovaraGL
