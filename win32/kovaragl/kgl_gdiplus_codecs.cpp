#include "win32/kovaragl/kgl_gdiplus_codecs.h"

#include "win32/kovaragl/kgl_gdiplus_image_codec.h"

namespace KovaraGL {

namespace {

// The codec whose library loaded, else null (the codec is deleted).
template <class Codec> Codec *BoundOnly(Codec *pCodec)
{
    if (pCodec != nullptr && !pCodec->m_binding.IsLoaded())
    {
        delete pCodec;
        return nullptr;
    }
    return pCodec;
}

} // namespace

KGLImageDecoderInterface *NewBoundGdiplusImageDecoder()
{
    return BoundOnly(new KGLGdiplusImageDecoder());
}

KGLImageEncoderInterface *NewBoundGdiplusImageEncoder()
{
    return BoundOnly(new KGLGdiplusImageEncoder());
}

} // namespace KovaraGL
