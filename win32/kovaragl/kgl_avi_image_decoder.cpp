#include "win32/kovaragl/kgl_avi_image_decoder.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "win32/kovaragl/kgl_avi_reader.h"
#include "win32/kovaragl/kgl_gdiplus_codecs.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAVIImageDecoder, KovaraGL::KGLImageDecoderInterface)

namespace KovaraGL {

KGLAVIImageDecoder::~KGLAVIImageDecoder() {}

KGLImageDecoderInterface *NewAVIImageDecoder()
{
    return new KGLAVIImageDecoder();
}

bool KGLAVIImageDecoder::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return kglIsCodecName(pwszExtension, L"avi");
}

bool KGLAVIImageDecoder::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return kglIsCodecName(pwszMIMEType, L"video/avi");
}

int KGLAVIImageDecoder::DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame)
{
    if (pImage == nullptr || pFile == nullptr)
        return 1;
    const uint64_t nStart = pFile->GetPosition();
    const uint64_t nLength = pFile->GetLength();
    const uint64_t nFileBytes = nLength > nStart ? nLength - nStart : 0;
    KGLWindowsAVIReader reader;
    if (reader.Open(pFile, false) != 0)
        return 1;
    const uint64_t nFrames = reader.GetVideoLength();
    // The whole clip's duration, whatever number of frames is kept.
    const int64_t msecTotal = static_cast<int64_t>(nFrames * reader.GetMainHeader().microSecPerFrame / 1000);
    KGLImageInfo info;
    uint64_t nFrameBytes = 0;
    KGLAVIBitmapHeader source;
    if (reader.GetVideoSourceFormat(source))
    {
        KGLImageInfo frame;
        reader.GetImageFormat(&frame);
        info.width = frame.width;
        info.height = frame.height;
        info.depth = frame.depth;
        info.format = frame.depth == 32 ? formatARGB : formatRGB;
        nFrameBytes = uint64_t(frame.pitchLine) * uint32_t(frame.height);
    }
    uint64_t nKept = nFrames;
    if (countMaxFrame != 0 && countMaxFrame < nKept)
        nKept = countMaxFrame;
    // Every frame is a chunk of at least 8 bytes: a count the file cannot
    // hold, or frames beyond the image cap, are refused before any image
    // memory is taken for them.
    if (nKept > nFileBytes / 8 || nKept * nFrameBytes > kglMaxImageBytes)
        return 1;
    const int created = pImage->CreateBuffer(&info, 0, static_cast<uint32_t>(nKept), msecTotal);
    if (created != 0)
        return created;
    int result = 0;
    for (uint32_t i = 0; i < nKept && result == 0; ++i)
    {
        pImage->SelectFrame(static_cast<int32_t>(i), 0);
        KGLImageInfo locked;
        uint8_t *pPixels = pImage->LockBuffer(&locked, lockWrite, nullptr);
        if (pPixels == nullptr)
            return 1;
        // A frame that cannot be read ends the decoding: the clip is not
        // offered with frames it does not have.
        result = reader.ReadFrame(&locked, pPixels) == 0 ? 0 : 1;
        pImage->UnlockBuffer(lockWrite);
    }
    pImage->SelectFrame(0, 0);
    return result;
}

} // namespace KovaraGL
