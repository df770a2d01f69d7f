// Image decoders and encoders: the two codec interfaces and the encoding
// parameters every encoder takes.
//
// A decoder turns a byte stream into the frames of an image object; an
// encoder turns an image object into a byte stream.  Codecs are stateless
// and may be used by several threads at once.  Status words:
// common/kovara/ksys_status.h (an image-object result is passed on).
#pragma once

#include "common/kovara/ksys_object.h"

#include <cstdint>

namespace KSystem {
class KFileInterface;
class KOutputStream;
class KString;
} // namespace KSystem

namespace KovaraGL {

class KGLImageObject;

struct KGLImageEncodeParam
{
    enum : uint32_t
    {
        flagQuality = 0x1, // quality is given
    };
    uint32_t flags;
    // 0 to 256; 256 is the best quality.
    uint32_t quality;
};

class NSL_EXPORT KGLImageDecoderInterface : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageDecoderInterface)

public:
    KGLImageDecoderInterface() {}
    virtual ~KGLImageDecoderInterface();

    // Extension without the dot, and MIME type; both case-blind (false by
    // default).
    virtual bool IsSupportedExtension(const wchar_t *pwszExtension);
    virtual bool IsSupportedMIMEType(const wchar_t *pwszMIMEType);
    // Decodes the stream from its position into the image; countMaxFrame 0
    // keeps every frame.  A refusal leaves the image untouched.
    virtual int DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame) = 0;
    // A second decoding entry for targets other than image objects; -1 when
    // the decoder has none (no built-in decoder has one).
    virtual int DecodeImageTo(void *pTarget, KSystem::KFileInterface *pFile);
};

class NSL_EXPORT KGLImageEncoderInterface : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageEncoderInterface)

public:
    KGLImageEncoderInterface() {}
    virtual ~KGLImageEncoderInterface();

    // True with the MIME type this encoder writes for the extension.
    virtual bool GetMIMETypeOfExtension(const wchar_t *pwszExtension, KSystem::KString &strMIMEType) = 0;
    virtual bool IsSupportedMIMEType(const wchar_t *pwszMIMEType);
    // pParam may be null.
    virtual int EncodeImage(KSystem::KFileInterface *pFile, KGLImageObject *pImage, const wchar_t *pwszMIMEType,
                            const KGLImageEncodeParam *pParam) = 0;
};

// Case-blind name test of the codecs (only a to z folded); a null name
// matches nothing.
NSL_EXPORT bool kglIsCodecName(const wchar_t *pwszName, const wchar_t *pwszKnown);

} // namespace KovaraGL
