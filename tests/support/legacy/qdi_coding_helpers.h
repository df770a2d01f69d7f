// The previous generation's QDI picture coders driven over byte vectors,
// for the legacy tests, the mutation harness and the benchmark: memory
// contexts, information headers, generated pictures and one-call encode
// and decode.
#pragma once

#include "codec/qdi_file.h"
#include "codec/qorda_decode_context.h"
#include "codec/qorda_encode_context.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/qdi_image_info.h"
#include "kernels/ngl_image_buffer.h"
#include "legacy/image/qorda_decoder.h"
#include "legacy/image/qorda_encoder.h"
#include "tests/support/kovaragl/qma_stream_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace LegacyQdiTest {

// Builds test pictures, runs the legacy coders on them in one call over byte vectors, and measures
// how far a decoded picture is from its source. A Picture owns its bytes and carries the view that
// the coders read and write, so it must outlive each call that uses that view. The info builders
// feed MakeHeader, while Fill and FillSmooth paint repeatable content. Encode and Decode each
// create a fresh memory context, and Decode also feeds a process-wide digest that depends on the
// order of calls.
typedef std::vector<uint8_t> Bytes;

// The legacy contexts over byte vectors of the sound tests serve here too.
typedef QMATest::PacketDecodeContext MemoryDecodeContext;
typedef QMATest::PacketEncodeContext MemoryEncodeContext;

inline QDIFile::INFO_HEADER MakeHeader(const QDIImageInfo &info)
{
    QDIFile::INFO_HEADER header;
    info.Write(header.m_bytes);
    return header;
}

// Fields not assigned here keep the defaults of QDIImageInfo. The height is stored as given, sign
// included, whereas Picture needs one that is not negative.
inline QDIImageInfo LosslessInfo(uint32_t version, int32_t architecture, uint32_t format, int32_t width, int32_t height,
                                 uint32_t bitsPerPixel, uint32_t degree = 3)
{
    QDIImageInfo info;
    info.version = version;
    info.transformation = qdiTransformLossless;
    info.architecture = architecture;
    info.formatType = format;
    info.width = width;
    info.height = height;
    info.bitsPerPixel = bitsPerPixel;
    info.blockingDegree = degree;
    return info;
}

inline QDIImageInfo LossyInfo(uint32_t transformation, uint32_t sampling, uint32_t format, int32_t width,
                              int32_t height, uint32_t bitsPerPixel)
{
    // Starts from the lossless settings, so version, architecture and the blocking degree of 3 are
    // shared; the transformation is then replaced.
    QDIImageInfo info = LosslessInfo(qdiVersionLossless1, qdiArchitectureGamma, format, width, height, bitsPerPixel);
    info.transformation = transformation;
    info.samplingFlags = sampling;
    return info;
}

// A picture in its own bytes with a view header over them; guard bytes
// around the pixels show writes outside.
struct Picture
{
    enum : uint8_t
    {
        kGuard = 0xA5
    };
    static constexpr size_t kGuardBytes = 64;

    // view.pixels points kGuardBytes into this vector, so resizing it would leave the view
    // dangling.
    Bytes storage;
    NGL_IMAGE_INFO view;

    Picture(uint32_t format, int32_t width, int32_t height, uint32_t bitsPerPixel, int32_t extraPitch = 0)
    {
        std::memset(&view, 0, sizeof(view));
        // With width 10, 24 bits and extraPitch 2 the pitch is 10 * 3 + 2 = 32; at height 4 the
        // storage takes 2 * 64 + 128 = 256 bytes. The padding lies between the guards and starts
        // at 0, so GuardsIntact does not notice writes into it.
        const int32_t pitch = width * static_cast<int32_t>(bitsPerPixel / 8) + extraPitch;
        storage.assign(2 * kGuardBytes + static_cast<size_t>(pitch) * height, kGuard);
        std::fill(storage.begin() + kGuardBytes, storage.end() - kGuardBytes, uint8_t(0));
        view.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
        view.format = format;
        view.pixels = storage.data() + kGuardBytes;
        view.width = width;
        view.height = height;
        view.bitsPerPixel = bitsPerPixel;
        view.bytesPerLine = pitch;
        view.imageSize = pitch * height;
    }
    Picture(const Picture &other) : storage(other.storage), view(other.view)
    {
        // The copied view still points into the other picture's storage, so it is aimed at this
        // one's own copy.
        view.pixels = storage.data() + kGuardBytes;
    }
    // A memberwise assignment would leave the pixel pointer in the source's buffer.
    Picture &operator=(const Picture &) = delete;

    int32_t Step() const { return static_cast<int32_t>(view.bitsPerPixel / 8); }
    // The row number is widened before the multiplication, so large pictures do not overflow 32
    // bits. The row is not range-checked.
    uint8_t *Row(int32_t y) { return view.pixels + static_cast<intptr_t>(y) * view.bytesPerLine; }
    const uint8_t *Row(int32_t y) const { return view.pixels + static_cast<intptr_t>(y) * view.bytesPerLine; }
    bool GuardsIntact() const
    {
        // Index i walks the front guard forwards and the back guard backwards from the last byte.
        for (size_t i = 0; i < kGuardBytes; ++i)
            if (storage[i] != kGuard || storage[storage.size() - 1 - i] != kGuard)
                return false;
        return true;
    }
};

enum Pattern
{
    kGradient,
    kNoise,
    kFlat,
    kText,
};

// Fills the first `bytes` bytes of each pixel (the rest is left 0).
inline void Fill(Picture &p, Pattern pattern, int32_t bytes, uint32_t seed = 1)
{
    // Only kNoise draws from the generator; its sequence is fixed by the C++ standard, so a seed
    // gives the same noise everywhere.
    std::mt19937 random(seed);
    const int32_t step = p.Step();
    for (int32_t y = 0; y < p.view.height; ++y)
        for (int32_t x = 0; x < p.view.width; ++x) {
            uint8_t *q = p.Row(y) + x * step;
            for (int32_t k = 0; k < bytes; ++k) {
                int32_t v;
                switch (pattern) {
                case kGradient:
                    // For x = 2, y = 3, k = 1 this is 2 * 4 + 3 * 4 + 17 = 37; the mask wraps
                    // larger sums.
                    v = (x * (3 + k) + y * (5 - k) + 17 * k) & 0xFF;
                    break;
                case kNoise:
                    v = static_cast<int32_t>(random() & 0xFF);
                    break;
                case kFlat:
                    v = 90 + 40 * k;
                    break;
                default:
                    // Cells 3 pixels wide and 5 high alternate: at x = 4, y = 2 the sum 1 + 0 is
                    // odd and channel 0 gets 230, at y = 6 it is 1 + 1 and gets 20.
                    v = ((x / 3 + y / 5) & 1) ? 230 - 10 * k : 20 + 15 * k;
                    break;
                }
                q[k] = static_cast<uint8_t>(v);
            }
        }
}

// A smooth textured picture (no hard steps), for the lossy and motion tests.
inline void FillSmooth(Picture &p, int32_t bytes, double shiftX = 0, double shiftY = 0)
{
    const int32_t step = p.Step();
    for (int32_t y = 0; y < p.view.height; ++y)
        for (int32_t x = 0; x < p.view.width; ++x) {
            uint8_t *q = p.Row(y) + x * step;
            // Shifting the sampling point moves the content the other way: with shifts 3 and 1,
            // pixel (0, 0) shows what an unshifted picture has at (3, 1). Fractions give true
            // sub-pixel motion.
            const double u = x + shiftX, v = y + shiftY;
            for (int32_t k = 0; k < bytes; ++k) {
                // The amplitudes add up to 110 around 128, so values stay within 18 to 238 and the
                // clamp does not flatten the waves.
                const double value = 128 + 50 * std::sin(u * (0.11 + 0.03 * k) + 0.7 * k) +
                                     40 * std::cos(v * (0.09 + 0.02 * k) - 0.4 * k) + 20 * std::sin((u + v) * 0.05);
                q[k] = static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(value)), 0, 255));
            }
        }
}

// The newer coders' record of a picture's pixels.
inline KovaraGL::KGLImageInfo NewerLayout(const Picture &p)
{
    KovaraGL::KGLImageInfo info;
    // The side-by-side flag is masked out and the other format bits pass unchanged.
    info.format = p.view.format & ~uint32_t(NGL_FORMAT_FLAG_SIDE_BY_SIDE);
    info.depth = p.view.bitsPerPixel;
    info.width = p.view.width;
    info.height = p.view.height;
    info.pitchPixel = p.Step();
    info.pitchLine = p.view.bytesPerLine;
    return info;
}

inline NSLResult Encode(QordaEncoder &encoder, const Picture &picture, uint32_t flags, Bytes &out)
{
    MemoryEncodeContext context;
    const NSLResult result = encoder.EncodeFrom(&picture.view, &context, flags);
    // Copied whatever the result, so after a failure out holds what the context had gathered and
    // not its earlier content.
    out = context.m_data;
    return result;
}

// A running digest (FNV-1a) of everything Decode wrote, so that runs with
// the read-ahead thread on and off can be compared.
inline uint64_t &DecodeDigest()
{
    // Callers get a reference to this one value, so they can read or reset it. Nothing locks it,
    // so decodes must not overlap.
    static uint64_t s_digest = 0xCBF29CE484222325ull;
    return s_digest;
}

inline NSLResult Decode(QordaDecoder &decoder, const Bytes &stream, Picture &picture, uint32_t flags)
{
    MemoryDecodeContext context;
    context.SetPacket(stream);
    const NSLResult result = decoder.DecodeTo(&picture.view, &context, flags);
    uint64_t &digest = DecodeDigest();
    // The result code is mixed in too, so runs that fail differently give different digests even
    // with equal pixels.
    digest = (digest ^ static_cast<uint64_t>(result)) * 0x100000001B3ull;
    // Covers the whole storage, guards and padding included.
    for (uint8_t b : picture.storage)
        digest = (digest ^ b) * 0x100000001B3ull;
    return result;
}

// Largest and mean absolute difference, and the PSNR, over the first
// `bytes` bytes of the pixels both pictures have.
struct Difference
{
    int32_t largest = 0;
    double mean = 0;
    double psnr = 0;
};

inline Difference Compare(const Picture &a, const Picture &b, int32_t bytes)
{
    Difference d;
    double sum = 0, squares = 0;
    size_t count = 0;
    const int32_t w = std::min(a.view.width, b.view.width), h = std::min(a.view.height, b.view.height);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t k = 0; k < bytes; ++k) {
                // Each picture uses its own pitch and step, so 24-bit and 32-bit pictures can be
                // compared over their first 3 bytes.
                const int32_t e = std::abs(int32_t(a.Row(y)[x * a.Step() + k]) - int32_t(b.Row(y)[x * b.Step() + k]));
                d.largest = std::max(d.largest, e);
                sum += e;
                squares += double(e) * e;
                ++count;
            }
    d.mean = count != 0 ? sum / count : 0;
    const double mse = count != 0 ? squares / count : 0;
    // Equal pictures, or no shared pixels, give 99 in place of infinity. A difference of 5 in
    // every byte gives a squared error of 25 and about 34.2 dB.
    d.psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    return d;
}

inline bool SamePixels(const Picture &a, const Picture &b, int32_t bytes)
{
    // Compare looks only at the shared area, so pictures of different sizes can still count as the
    // same.
    return Compare(a, b, bytes).largest == 0;
}

} // namespace LegacyQdiTest
