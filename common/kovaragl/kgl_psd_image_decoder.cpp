/*
 * Turns a layered file into the frames of a KGLImageObject by way of PSD::FileReader. A layer
 * count of zero hands the work to ReadMergedImage. Otherwise the canvas is checked against the
 * size limits, all frames are created in one call, and each layer is read into a temporary image
 * and converted into the frame selected for it. The checks must stay ahead of CreateBuffer, which
 * is given the file's own numbers.
 */
#include "common/kovaragl/kgl_psd_image_decoder.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/psd_file.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLPSDImageDecoder, KovaraGL::KGLImageDecoderInterface)

namespace KovaraGL {

namespace {

const int64_t kFrameMilliSec = 33;
// The largest canvas all frames together may take.
const uint64_t kMaxFramesBytes = 1ull << 30;

} // namespace

KGLPSDImageDecoder::~KGLPSDImageDecoder() {}

bool KGLPSDImageDecoder::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return kglIsCodecName(pwszExtension, L"psd");
}

bool KGLPSDImageDecoder::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return kglIsCodecName(pwszMIMEType, L"image/x-photoshop");
}

int KGLPSDImageDecoder::DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame)
{
    if (pImage == nullptr || pFile == nullptr)
        return 1;
    PSD::FileReader reader;
    if (reader.Open(pFile, nullptr) != 0)
        return 1;
    const uint32_t countRecord = reader.GetLayerCount();
    if (countRecord == 0)
        return reader.ReadMergedImage(pImage);
    const uint32_t count = countMaxFrame != 0 && countMaxFrame < countRecord ? countMaxFrame : countRecord;
    const uint32_t width = reader.GetWidth(), height = reader.GetHeight();
    // Widened before multiplying, as the 32-bit product of two large sides would wrap. A 1000 x
    // 1000 canvas takes 4,000,000 bytes a frame, so 268 frames pass the 1 GiB cap and 269 do not.
    const uint64_t frameBytes = static_cast<uint64_t>(width) * height * 4;
    if (width == 0 || height == 0 || width > kglMaxImageSide || height > kglMaxImageSide ||
        frameBytes * count > kMaxFramesBytes ||
        frameBytes > reader.GetFileLength() * PSD::kMaxExpansion + PSD::kExpansionMargin)
        return 1;
    KGLImageInfo info;
    info.format = formatARGB;
    info.depth = 32;
    info.width = static_cast<int32_t>(width);
    info.height = static_cast<int32_t>(height);
    info.pitchPixel = 4;
    info.pitchLine = static_cast<int32_t>(width * 4);
    const int created = pImage->CreateBuffer(&info, 0, count, kFrameMilliSec * count);
    if (created != 0)
        return created;
    int result = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        KGLImage layer;
        if (reader.ReadLayerImage(&layer, static_cast<int32_t>(i), nullptr) != 0)
        {
            // The failure is remembered, but the remaining layers are still decoded.
            result = 1;
            continue;
        }
        PSD::LayerInfo layerInfo;
        // Without a layer record the layer goes to the canvas origin.
        if (reader.GetLayerInfo(&layerInfo, i) != 0)
            layerInfo.x = layerInfo.y = 0;
        pImage->SelectFrame(static_cast<int32_t>(i), 0);
        // A layer without area has no pixels to convert.
        if (layer.GetImageBuffer() != nullptr)
            pImage->ConvertImage(&layer, layerInfo.x, layerInfo.y);
    }
    pImage->SelectFrame(0, 0);
    return result;
}

} // namespace KovaraGL
