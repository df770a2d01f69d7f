// The process-wide registries of image decoders and encoders.
//
// Both arrays own their codecs and live from the graphics library's
// start-up (Initialize) to its shut-down (Release).  Every walk and change
// of an array happens under the engine-wide critical section, which is
// never held while a codec works, so several threads may decode at once.
// Codec pointers handed out stay valid until Release.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_image_codec.h"

namespace KovaraGL {

class NSL_EXPORT KGLImageDecoderManager
{
public:
    // Null before start-up and after shut-down.
    static KSystem::KObjectArray<KGLImageDecoderInterface> *m_arrayImageDecoder;

    // Creates the array with the built-in decoders (nothing when it exists).
    static void Initialize();
    static void Release();
    // Registers the decoder ahead of every registered one; the registry owns
    // it from then on (it is deleted when it cannot be stored).
    static void AddDecoder(KGLImageDecoderInterface *pDecoder);
    static KGLImageDecoderInterface *GetDecoderForExtension(const wchar_t *pwszExtension);
    static KGLImageDecoderInterface *GetDecoderForMIMEType(const wchar_t *pwszMIMEType);
    // Tries every decoder in order, each from the stream's starting
    // position (a stream that cannot seek is copied into memory first).  0
    // when one succeeded, else 1 with the stream back at its start.
    static int DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame);
    // The same walk over DecodeImageTo.
    static int DecodeImageTo(void *pTarget, KSystem::KFileInterface *pFile);
};

class NSL_EXPORT KGLImageEncoderManager
{
public:
    static KSystem::KObjectArray<KGLImageEncoderInterface> *m_arrayImageEncoder;

    static void Initialize();
    static void Release();
    // Registers the encoder after every registered one.
    static void AddEncoder(KGLImageEncoderInterface *pEncoder);
    // The first encoder naming a MIME type for the extension, which goes to
    // strMIMEType; null when none does.
    static KGLImageEncoderInterface *GetEncoderForExtension(const wchar_t *pwszExtension, KSystem::KString &strMIMEType);
    static KGLImageEncoderInterface *GetEncoderForMIMEType(const wchar_t *pwszMIMEType);
    // Encodes with the first encoder accepting the MIME type ("image/x-qdi"
    // when null).  A file that cannot seek gets the bytes only after the
    // encoder succeeded.  1 when no encoder accepts the type.
    static int EncodeImage(KSystem::KFileInterface *pFile, KGLImageObject *pImage, const wchar_t *pwszMIMEType,
                           const KGLImageEncodeParam *pParam);
};

// Encodes into a memory buffer and hands the whole buffer to the output only
// after the encoder succeeded, so a failing encoder writes nothing.  1 when
// the output takes fewer bytes.
NSL_EXPORT int kglEncodeImageBuffered(KGLImageEncoderInterface *pEncoder, KSystem::KOutputStream *pOutput,
                                      KGLImageObject *pImage, const wchar_t *pwszMIMEType,
                                      const KGLImageEncodeParam *pParam);

} // namespace KovaraGL
