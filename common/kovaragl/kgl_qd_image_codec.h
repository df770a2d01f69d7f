// The QDI decoder and encoder of the codec registries: QDI stills and
// animations in media files, with palettes, hot spot, frame sequence and an
// optional reference image whose pixels are added to every decoded frame.
#pragma once

#include "common/kovaragl/kgl_image_codec.h"

namespace KovaraGL {

class NSL_EXPORT KGLQDImageDecoder : public KGLImageDecoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLQDImageDecoder)

public:
    // Largest side of a decoded image.
    static constexpr int32_t kMaxSide = 16384;
    // Sequence tables are expanded to at most this many entries.
    static constexpr uint32_t kMaxSequenceTable = 65536;

    KGLQDImageDecoder() {}
    virtual ~KGLQDImageDecoder();

    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // A "reference-file" tag is followed only for a plain file name (no
    // folder, drive, URL or dots-only name), opened beside the image; the
    // reference is decoded with references off.  A reference that cannot be
    // opened or decoded is ignored.
    int DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame) override;

    // True for a reference-file name the decoder follows.
    static bool IsPlainFileName(const wchar_t *pwszName);
};

class NSL_EXPORT KGLQDImageEncoder : public KGLImageEncoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLQDImageEncoder)

public:
    KGLQDImageEncoder() {}
    virtual ~KGLQDImageEncoder();

    bool GetMIMETypeOfExtension(const wchar_t *pwszExtension, KSystem::KString &strMIMEType) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // Every frame with its palette, the hot spot and the sequence.  The
    // first frame that fails ends the encoding with its result.
    int EncodeImage(KSystem::KFileInterface *pFile, KGLImageObject *pImage, const wchar_t *pwszMIMEType,
                    const KGLImageEncodeParam *pParam) override;
};

} // namespace KovaraGL
