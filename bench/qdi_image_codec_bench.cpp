// The QDI image codec's lossless frames against zlib level 6 on the same
// 1080p pixels (photo-like and interface-like pictures, each coder): MB/s
// of encoding and decoding and the coded size; a 4:1:1 lossy key frame of
// the photo-like picture against a JPEG of a similar size written by
// stb_image_write and read by stb_image (encode, decode serially and on
// every processor, size, PSNR); and the integer inverse DCT's SSE2 form
// against its scalar form.  Ratios are QDI over the reference.
#include "codec/kgl_bit_stream.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/kgl_image_encoder.h"
#include "common/kovaragl/kgl_transform_kernels.h"
#include "win32/kovara/ksys_startup.h"

#include "bench_streams.h"
#include "bench_timing.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace {

constexpr int kRounds = 3;
constexpr int kWidth = 1920, kHeight = 1080;


// 32-bit pixels, B, G, R, 255.
Bytes Picture(bool photo)
{
    // A fixed seed gives the same noise, and so the same pixels, on every run; only the photo-like
    // branch draws from it.
    std::mt19937 random(1080);
    Bytes bytes(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t *p = &bytes[(static_cast<size_t>(y) * kWidth + x) * 4];
            for (int k = 0; k < 3; ++k) {
                int v;
                // The two ramps differ by less than 1, so the photo-like value is 128 plus or
                // minus 59 plus noise of 0 to 4, from 69 to 191. The interface value steps by 60
                // between panels of 40 x 24 pixels and adds 120 on stroke pixels.
                if (photo)
                    v = 128 + static_cast<int>(60 * ((x * (k + 2) % 700) / 700.0 - (y * (3 - k) % 500) / 500.0)) +
                        static_cast<int>(random() % 5);
                else
                    v = ((x / 40 + y / 24) % 4) * 60 + ((y % 18 == 9 && x % 7 < 4) ? 120 : 0) + 10 * k;
                // The cast keeps the low eight bits: at x = 120, y = 9, k = 2 the interface sum is
                // 180 + 120 + 20 = 320, stored as 64.
                p[k] = static_cast<uint8_t>(v);
            }
            p[3] = 255;
        }
    return bytes;
}

// The record of the pictures' pixels.
KovaraGL::KGLImageInfo SourceInfo()
{
    KovaraGL::KGLImageInfo info;
    info.format = KovaraGL::formatRGB;
    info.depth = 32;
    info.width = kWidth;
    info.height = kHeight;
    info.pitchPixel = 4;
    info.pitchLine = kWidth * 4;
    return info;
}

// The best time of encoding picture into frame, and of decoding it back.
double TimeEncode(Qorda::KGLImageEncoder &encoder, const KovaraGL::KGLImageInfo &info, const Bytes &picture, Bytes &frame)
{
    // Each round starts with an empty output and a new bit stream, so rounds cannot append to one
    // another and frame ends up holding the last round's bytes alone.
    return BestOf(kRounds, [&] {
        BytesOutput output;
        Qorda::KGLEncodeBitStream bits(0x10000);
        bits.m_pOutputStream = &output;
        encoder.EncodeImage(info, picture.data(), &bits, 0);
        frame = std::move(output.m_data);
    });
}

double TimeDecode(Qorda::KGLImageDecoder &decoder, const KovaraGL::KGLImageInfo &info, const Bytes &frame, Bytes &decoded)
{
    // A new input per round rereads the frame from its first byte. The caller must have sized
    // decoded to the whole picture, because only its bare pointer reaches the decoder.
    return BestOf(kRounds, [&] {
        BytesInput input(frame);
        Qorda::KGLDecodeBitStream bits(0x10000);
        bits.AttachInputStream(&input);
        decoder.DecodeImage(info, decoded.data(), &bits, 0);
    });
}

void LosslessRow(const char *name, const Bytes &picture, int32_t architecture)
{
    QDIImageInfo header;
    header.version = qdiVersionLossless2;
    header.transformation = qdiTransformLossless;
    header.architecture = architecture;
    header.formatType = KovaraGL::formatRGB;
    header.width = kWidth;
    header.height = kHeight;
    header.bitsPerPixel = 32;
    header.blockingDegree = 4;
    const KovaraGL::KGLImageInfo info = SourceInfo();

    Qorda::KGLImageEncoder encoder;
    Qorda::KGLImageDecoder decoder;
    if (encoder.Initialize(header) != 0 || decoder.Initialize(header) != 0) {
        std::printf("%s %d: refused\n", name, architecture);
        return;
    }
    Bytes frame;
    const double encode = TimeEncode(encoder, info, picture, frame);
    Bytes decoded(picture.size());
    const double decode = TimeDecode(decoder, info, frame, decoded);
    // Compares the constant fourth byte as well as the colours, outside the timed calls; a
    // mismatch only adds a mark to the printed row.
    const bool exact = decoded == picture;

    uLongf zipSize = compressBound(static_cast<uLong>(picture.size()));
    Bytes zipped(zipSize);
    const double zipEncode = BestOf(kRounds, [&] {
        // compress2 takes the room in zipped through zipSize and leaves the coded size there, so
        // the capacity has to be put back before each round; the last round's size serves
        // uncompress and the ratio.
        zipSize = compressBound(static_cast<uLong>(picture.size()));
        compress2(zipped.data(), &zipSize, picture.data(), static_cast<uLong>(picture.size()), 6);
    });
    Bytes unzipped(picture.size());
    const double zipDecode = BestOf(kRounds, [&] {
        uLongf n = static_cast<uLongf>(unzipped.size());
        uncompress(unzipped.data(), &n, zipped.data(), zipSize);
    });
    // Speed ratios divide the reference's seconds by QDI's: 0.02 s against zlib's 0.10 s prints
    // 5.00, so above 1 QDI is faster, while a size ratio below 1 means its frame is smaller.
    const double mb = picture.size() / 1048576.0;
    std::printf("%-9s coder %3d: encode %7.1f MB/s (zlib %7.1f, ratio %.2f), decode %7.1f MB/s (zlib %7.1f, ratio "
                "%.2f), size %8zu (zlib %8lu, ratio %.3f)%s\n",
                name, architecture, mb / encode, mb / zipEncode, zipEncode / encode, mb / decode, mb / zipDecode,
                zipDecode / decode, frame.size(), static_cast<unsigned long>(zipSize),
                static_cast<double>(frame.size()) / zipSize, exact ? "" : "  NOT EXACT");
}

// PSNR of the colour bytes of two pixel runs of `pitch` and `otherPitch`
// bytes a pixel (the first in B, G, R order, the second in R, G, B when
// swapped).
double Psnr(const uint8_t *a, int pitch, const uint8_t *b, int otherPitch, bool swapped, size_t pixels)
{
    // Averages the squared error over 3 x pixels samples. If every sample is off by 1 the mean is
    // 1 and the result 10 log10(65025), about 48.1 dB; a sum of 0 would divide by zero, so
    // identical pictures get 99.
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i)
        for (int k = 0; k < 3; ++k) {
            const double d = double(a[i * pitch + k]) - double(b[i * otherPitch + (swapped ? 2 - k : k)]);
            sum += d * d;
        }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * 3 * pixels / sum);
}

// stb_image_write hands its output over in pieces, so they are joined here; the caller passes an
// empty buffer as the context for each picture.
void AppendBytes(void *context, void *data, int size)
{
    Bytes &out = *static_cast<Bytes *>(context);
    out.insert(out.end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

void LossyRow(const Bytes &picture)
{
    QDIImageInfo header;
    Qorda::KGLImageEncoder::Parameters parameters;
    // The version and transformation come from the preset, as nothing else here sets them; the
    // picture's own fields are filled in afterwards.
    parameters.LoadPreset(1, header); // DCT 4:1:1
    header.formatType = KovaraGL::formatRGB;
    header.width = kWidth;
    header.height = kHeight;
    header.bitsPerPixel = 32;
    const KovaraGL::KGLImageInfo info = SourceInfo();

    Qorda::KGLImageEncoder encoder;
    encoder.SetParameters(parameters);
    if (encoder.Initialize(header) != 0) {
        std::printf("lossy 4:1:1: refused\n");
        return;
    }
    Bytes frame;
    const double encode = TimeEncode(encoder, info, picture, frame);
    Bytes decoded(picture.size());
    double decode[2];
    const uint32_t saved = KSystem::g_cpuLogicalCount;
    const uint32_t cpus = KSystem::GetLogicalProcessorCount();
    for (int k = 0; k < 2; ++k) {
        // The count is overridden only around Initialize: 1 for the serial pass, then the real
        // count up to 16, so 24 processors give 16 and 8 give 8. It is restored before the result
        // is tested, so the early return does not leave the global changed.
        KSystem::g_cpuLogicalCount = k == 0 ? 1 : (cpus > 16 ? 16 : cpus);
        Qorda::KGLImageDecoder decoder;
        const int initialized = decoder.Initialize(header);
        KSystem::g_cpuLogicalCount = saved;
        if (initialized != 0)
            return;
        decode[k] = TimeDecode(decoder, info, frame, decoded);
    }
    // Both passes decode into the same buffer, so this measures what the second, parallel pass
    // left.
    const double psnr = Psnr(picture.data(), 4, decoded.data(), 4, false, static_cast<size_t>(kWidth) * kHeight);

    // stb's JPEG at the quality whose size comes nearest the QDI frame's.
    Bytes rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    for (size_t i = 0; i < rgb.size() / 3; ++i)
        for (int k = 0; k < 3; ++k)
            rgb[i * 3 + k] = picture[i * 4 + 2 - k];
    int quality = 50;
    Bytes jpeg;
    // Tries 19 qualities from 5 to 95 outside the timing. The first trial is taken because jpeg is
    // empty, and the strict comparison keeps the lower quality on a tie. Sizes are compared as
    // double since an unsigned difference would wrap.
    for (int q = 5; q <= 95; q += 5) {
        Bytes trial;
        stbi_write_jpg_to_func(AppendBytes, &trial, kWidth, kHeight, 3, rgb.data(), q);
        if (jpeg.empty() || std::fabs(double(trial.size()) - frame.size()) < std::fabs(double(jpeg.size()) - frame.size())) {
            jpeg = std::move(trial);
            quality = q;
        }
    }
    const double jpegEncode = BestOf(kRounds, [&] {
        Bytes out;
        stbi_write_jpg_to_func(AppendBytes, &out, kWidth, kHeight, 3, rgb.data(), quality);
    });
    double jpegPsnr = 0;
    const double jpegDecode = BestOf(kRounds, [&] {
        int w = 0, h = 0, n = 0;
        stbi_uc *pixels = stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h, &n, 3);
        if (pixels != nullptr && w == kWidth && h == kHeight)
            jpegPsnr = Psnr(picture.data(), 4, pixels, 3, true, static_cast<size_t>(kWidth) * kHeight);
        stbi_image_free(pixels);
    });
    const double mb = picture.size() / 1048576.0;
    std::printf("lossy 4:1:1 key frame: encode %.1f MB/s (stb_image_write %.1f, ratio %.2f), decode serial %.1f MB/s, "
                "parallel %.1f MB/s (stb_image %.1f, ratios %.2f, %.2f), size %zu at %.1f dB (JPEG quality %d: %zu at "
                "%.1f dB)\n",
                mb / encode, mb / jpegEncode, jpegEncode / encode, mb / decode[0], mb / decode[1], mb / jpegDecode,
                jpegDecode / decode[0], jpegDecode / decode[1], frame.size(), psnr, quality, jpeg.size(), jpegPsnr);
}

void IdctRow()
{
    std::vector<int16_t> blocks(64 * 4096);
    std::mt19937 random(8);
    for (int16_t &v : blocks)
        v = static_cast<int16_t>(static_cast<int>(random() % 2001) - 1000);
    std::vector<int16_t> work(blocks.size());
    auto run = [&](void (*idct)(int16_t *)) {
        return BestOf(kRounds * 3, [&] {
            // The transform gets a single pointer and works in place, so the coefficients are
            // restored before each round; otherwise later rounds would transform earlier results.
            // The copy is timed in both forms alike.
            work = blocks;
            for (size_t i = 0; i < work.size(); i += 64)
                idct(&work[i]);
        });
    };
    const double sse2 = run(IntegerIdct8x8Sse2);
    const double scalar = run(IntegerIdct8x8Scalar);
    const double count = blocks.size() / 64.0;
    std::printf("integer inverse DCT: SSE2 %.1f Mblocks/s, scalar %.1f Mblocks/s, ratio %.2f\n", count / sse2 / 1e6,
                count / scalar / 1e6, scalar / sse2);
}

} // namespace

int main()
{
    const Bytes photo = Picture(true);
    const Bytes ui = Picture(false);
    for (int32_t architecture : {qdiArchitectureGamma, qdiArchitectureHuffman, qdiArchitectureArithmetic}) {
        LosslessRow("photo", photo, architecture);
        LosslessRow("interface", ui, architecture);
    }
    LossyRow(photo);
    IdctRow();
    // Refusals and inexact frames show only in the printed text; the exit code is 0 either way.
    return 0;
}
