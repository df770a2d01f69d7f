// The QDI image codec's lossless frames against zlib level 6 on the same
// 1080p pixels (photo-like and interface-like pictures, each coder): MB/s
// of encoding and decoding and the coded size; and the integer inverse
// DCT's SSE2 form against its scalar form.  Ratios are QDI over zlib.
#include "codec/kgl_bit_stream.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/kgl_image_encoder.h"
#include "common/kovaragl/kgl_transform_kernels.h"

#include "bench_streams.h"
#include "bench_timing.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kRounds = 3;
constexpr int kWidth = 1920, kHeight = 1080;


// 32-bit pixels, B, G, R, 255.
Bytes Picture(bool photo)
{
    std::mt19937 random(1080);
    Bytes bytes(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t *p = &bytes[(static_cast<size_t>(y) * kWidth + x) * 4];
            for (int k = 0; k < 3; ++k) {
                int v;
                if (photo)
                    v = 128 + static_cast<int>(60 * ((x * (k + 2) % 700) / 700.0 - (y * (3 - k) % 500) / 500.0)) +
                        static_cast<int>(random() % 5);
                else
                    v = ((x / 40 + y / 24) % 4) * 60 + ((y % 18 == 9 && x % 7 < 4) ? 120 : 0) + 10 * k;
                p[k] = static_cast<uint8_t>(v);
            }
            p[3] = 255;
        }
    return bytes;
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
    KovaraGL::KGLImageInfo info;
    info.format = KovaraGL::formatRGB;
    info.depth = 32;
    info.width = kWidth;
    info.height = kHeight;
    info.pitchPixel = 4;
    info.pitchLine = kWidth * 4;

    Qorda::KGLImageEncoder encoder;
    Qorda::KGLImageDecoder decoder;
    if (encoder.Initialize(header) != 0 || decoder.Initialize(header) != 0) {
        std::printf("%s %d: refused\n", name, architecture);
        return;
    }
    Bytes frame;
    const double encode = BestOf(kRounds, [&] {
        BytesOutput output;
        Qorda::KGLEncodeBitStream bits(0x10000);
        bits.m_pOutputStream = &output;
        encoder.EncodeImage(info, picture.data(), &bits, 0);
        frame = std::move(output.m_data);
    });
    Bytes decoded(picture.size());
    const double decode = BestOf(kRounds, [&] {
        BytesInput input(frame);
        Qorda::KGLDecodeBitStream bits(0x10000);
        bits.AttachInputStream(&input);
        decoder.DecodeImage(info, decoded.data(), &bits, 0);
    });
    const bool exact = decoded == picture;

    uLongf zipSize = compressBound(static_cast<uLong>(picture.size()));
    Bytes zipped(zipSize);
    const double zipEncode = BestOf(kRounds, [&] {
        zipSize = compressBound(static_cast<uLong>(picture.size()));
        compress2(zipped.data(), &zipSize, picture.data(), static_cast<uLong>(picture.size()), 6);
    });
    Bytes unzipped(picture.size());
    const double zipDecode = BestOf(kRounds, [&] {
        uLongf n = static_cast<uLongf>(unzipped.size());
        uncompress(unzipped.data(), &n, zipped.data(), zipSize);
    });
    const double mb = picture.size() / 1048576.0;
    std::printf("%-9s coder %3d: encode %7.1f MB/s (zlib %7.1f, ratio %.2f), decode %7.1f MB/s (zlib %7.1f, ratio "
                "%.2f), size %8zu (zlib %8lu, ratio %.3f)%s\n",
                name, architecture, mb / encode, mb / zipEncode, zipEncode / encode, mb / decode, mb / zipDecode,
                zipDecode / decode, frame.size(), static_cast<unsigned long>(zipSize),
                static_cast<double>(frame.size()) / zipSize, exact ? "" : "  NOT EXACT");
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
    IdctRow();
    return 0;
}
