#include "common/kovaragl/kgl_image_codec.h"

#include "common/kovara/ksys_string.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImageDecoderInterface, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImageEncoderInterface, KSystem::KObject)

namespace KovaraGL {

KGLImageDecoderInterface::~KGLImageDecoderInterface() {}

bool KGLImageDecoderInterface::IsSupportedExtension(const wchar_t *) { return false; }

bool KGLImageDecoderInterface::IsSupportedMIMEType(const wchar_t *) { return false; }

int KGLImageDecoderInterface::DecodeImageTo(void *, KSystem::KFileInterface *) { return -1; }

KGLImageEncoderInterface::~KGLImageEncoderInterface() {}

bool KGLImageEncoderInterface::IsSupportedMIMEType(const wchar_t *) { return false; }

bool kglIsCodecName(const wchar_t *pwszName, const wchar_t *pwszKnown)
{
    if (pwszName == nullptr || pwszKnown == nullptr)
        return false;
    return KSystem::KString::CompareNoCaseText(pwszName, pwszKnown) == 0;
}

} // namespace KovaraGL
