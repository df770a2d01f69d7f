// Whole-value frame difference and sum.
#include "codec/kernels/qdi_frame_difference.h"

namespace {

template <class Op> int32_t CombineImages(NGL_IMAGE_INFO *frame, const NGL_IMAGE_INFO *reference, Op op)
{
    if (frame == nullptr || reference == nullptr || frame->width != reference->width
        || frame->height != reference->height || frame->bitsPerPixel != reference->bitsPerPixel
        || (frame->bitsPerPixel != 24 && frame->bitsPerPixel != 32))
        return 1;
    if (frame->width <= 0 || frame->height <= 0)
        return 0;
    if (frame->pixels == nullptr || reference->pixels == nullptr)
        return 1;
    const int32_t bytes = frame->width * (frame->bitsPerPixel / 8);
    uint8_t *out = static_cast<uint8_t *>(frame->pixels);
    const uint8_t *in = static_cast<const uint8_t *>(reference->pixels);
    for (int32_t y = 0; y < frame->height; ++y, out += frame->bytesPerLine, in += reference->bytesPerLine)
        for (int32_t i = 0; i < bytes; ++i)
            out[i] = op(out[i], in[i]);
    return 0;
}

} // namespace

int32_t qdiSubtractImage(NGL_IMAGE_INFO *frame, const NGL_IMAGE_INFO *reference)
{
    return CombineImages(frame, reference, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a - b); });
}

int32_t qdiAddImage(NGL_IMAGE_INFO *frame, const NGL_IMAGE_INFO *reference)
{
    return CombineImages(frame, reference, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a + b); });
}
