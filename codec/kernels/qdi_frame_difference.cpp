// Whole-value and halved frame differences.
#include "codec/kernels/qdi_frame_difference.h"

namespace {

// Keeps bad arguments apart from images without area, so that callers can answer an error for the
// first and 0 for the second.
enum class Fit
{
    Refused,
    Empty,
    Ready,
};

// Two images of one size and a depth of 24 or 32 bits, with pixels unless
// there are none to visit.
Fit Check(const NGL_IMAGE_INFO *frame, const NGL_IMAGE_INFO *reference)
{
    if (frame == nullptr || reference == nullptr || frame->width != reference->width
        || frame->height != reference->height || frame->bitsPerPixel != reference->bitsPerPixel
        || (frame->bitsPerPixel != 24 && frame->bitsPerPixel != 32))
        return Fit::Refused;
    // The size is tested before the pixel pointers, so an empty image succeeds even when its
    // pixels are null.
    if (frame->width <= 0 || frame->height <= 0)
        return Fit::Empty;
    if (frame->pixels == nullptr || reference->pixels == nullptr)
        return Fit::Refused;
    return Fit::Ready;
}

template <class Op> int32_t CombineImages(NGL_IMAGE_INFO *frame, const NGL_IMAGE_INFO *reference, Op op)
{
    const Fit fit = Check(frame, reference);
    if (fit != Fit::Ready)
        return fit == Fit::Empty ? 0 : 1;
    const int32_t bytes = frame->width * (frame->bitsPerPixel / 8);
    uint8_t *out = static_cast<uint8_t *>(frame->pixels);
    const uint8_t *in = static_cast<const uint8_t *>(reference->pixels);
    // Each image advances by its own pitch, and only the pixel bytes of a row are visited, so row
    // padding stays as it was.
    for (int32_t y = 0; y < frame->height; ++y, out += frame->bytesPerLine, in += reference->bytesPerLine)
        for (int32_t i = 0; i < bytes; ++i)
            out[i] = op(out[i], in[i]);
    return 0;
}

} // namespace

int32_t qdiSubtractImage(NGL_IMAGE_INFO *frame, const NGL_IMAGE_INFO *reference)
{
    // The cast keeps the low eight bits: 3 - 5 is stored as 254, and qdiAddImage turns 254 + 5 =
    // 259 back into 3.
    return CombineImages(frame, reference, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a - b); });
}

int32_t qdiAddImage(NGL_IMAGE_INFO *frame, const NGL_IMAGE_INFO *reference)
{
    return CombineImages(frame, reference, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a + b); });
}

int32_t qdiHalveImageDifferenceC(NGL_IMAGE_INFO *current, const NGL_IMAGE_INFO *previous)
{
    const Fit fit = Check(current, previous);
    if (fit != Fit::Ready)
        return fit == Fit::Empty ? 0 : QDI_HALVE_REFUSED;
    const int32_t channels = current->bitsPerPixel / 8;
    const int32_t counted = channels == 4 && (current->format & NGL_FORMAT_FLAG_ALPHA) != 0 ? 4 : 3;
    int32_t before[4] = {0, 0, 0, 0};
    int32_t roughest[4] = {0, 0, 0, 0};
    uint8_t *out = static_cast<uint8_t *>(current->pixels);
    const uint8_t *in = static_cast<const uint8_t *>(previous->pixels);
    for (int32_t y = 0; y < current->height; ++y, out += current->bytesPerLine, in += previous->bytesPerLine) {
        uint8_t *o = out;
        const uint8_t *p = in;
        for (int32_t x = 0; x < current->width; ++x, o += channels, p += channels)
            for (int32_t k = 0; k < channels; ++k) {
                // Taken before o[k] is overwritten and kept at full precision: 10 - 15 = -5 is
                // stored as -2 (byte 254), while before[k] receives -5.
                const int32_t d = static_cast<int32_t>(o[k]) - static_cast<int32_t>(p[k]);
                o[k] = static_cast<uint8_t>(d / 2);
                // Both differences lie in -255 to 255, so a step is at most 510 and a real
                // roughness cannot equal QDI_HALVE_REFUSED.
                const int32_t step = d > before[k] ? d - before[k] : before[k] - d;
                if (step > roughest[k])
                    roughest[k] = step;
                before[k] = d;
            }
    }
    int32_t result = 0;
    // A fourth channel that is not counted was still halved above; it is left out of the maximum
    // here.
    for (int32_t k = 0; k < counted; ++k)
        if (roughest[k] > result)
            result = roughest[k];
    return result;
}
