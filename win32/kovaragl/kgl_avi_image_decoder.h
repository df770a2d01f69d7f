// The AVI frame decoder of the image registry: the video stream of an AVI
// file as a multi-frame image, one image frame per video frame, so that
// short clips serve wherever an animated image does.  The AVI reader does
// the parsing and the decompression; a clip whose frames cannot all be read
// is refused, so the registry goes on to the next decoder.
#pragma once

#include "common/kovaragl/kgl_image_codec.h"

namespace KovaraGL {

class NSL_EXPORT KGLAVIImageDecoder : public KGLImageDecoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAVIImageDecoder)

public:
    KGLAVIImageDecoder() {}
    virtual ~KGLAVIImageDecoder();

    // "avi" and "video/avi".
    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // The first countMaxFrame frames (all of them for 0), over the whole
    // clip's duration: 0; 1 for a file the reader refuses, a lock without
    // pixels or a frame that cannot be read; the image's own result when
    // its buffer cannot be made.
    int DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame) override;
};

} // namespace KovaraGL
