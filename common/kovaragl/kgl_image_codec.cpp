/*
 * Supplies the default answers of the codec base classes, which decline every name and decoding
 * target until a codec overrides them, and two helpers: a name comparison and a size-limited copy
 * of a stream into memory.
 */
#include "common/kovaragl/kgl_image_codec.h"

#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_codec_bytes.h"
#include "common/kovaragl/kgl_image_buffer.h"

#include <vector>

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

uint32_t g_maxStreamCopyBytes = kglMaxImageBytes;

bool kglCodecCopyStream(KSystem::KFileInterface *pFile, KSystem::KSmartBuffer &copy)
{
    std::vector<uint8_t> chunk(64 * 1024);
    uint64_t total = 0;
    bool copied = pFile != nullptr;
    while (copied)
    {
        const uint32_t got = pFile->Read(chunk.data(), static_cast<uint32_t>(chunk.size()));
        // Ends the copy with what has arrived so far, so an empty stream gives true and an empty
        // copy.
        if (got == 0 || got > chunk.size())
            break;
        total += got;
        // The total is checked before the write, so nothing past the limit is stored.
        copied = total <= g_maxStreamCopyBytes && copy.Write(chunk.data(), got) == got;
    }
    // All or nothing: a null file, an exceeded limit or a short write leaves the copy empty.
    if (!copied)
        copy.Clear();
    copy.Seek(0, KSystem::KFileInterface::seekBegin);
    return copied;
}

} // namespace KovaraGL
