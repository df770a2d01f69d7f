// The previous generation's QDI coder pair against the newer one on the
// same 640 x 480 pictures: a lossy 4:1:1 key frame and a difference frame
// decoded by QordaDecoder and by Qorda::KGLImageDecoder in the same run
// (each decoder reads the stream its own generation's encoder wrote), and
// the two encoders on the key frame.  Ratios are the newer coder's time
// over the legacy one's.
#include "base/nsl_processor.h"
#include "codec/kgl_bit_stream.h"
#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/kgl_image_encoder.h"
#include "tests/support/legacy/qdi_coding_helpers.h"
#include "win32/kovara/ksys_startup.h"

#include "bench_streams.h"
#include "bench_timing.h"

#include <cstdio>

namespace {

constexpr int kRounds = 5;
constexpr int32_t kWidth = 640, kHeight = 480;

struct Timings
{
    double legacyEncode = 0, newerEncode = 0, legacyDecode = 0, newerDecode = 0;
};

// Encodes frame (a difference frame against reference when given) with
// both generations and times both encoders and decoders.
bool Run(const QDIImageInfo &info, const LegacyQdiTest::Picture &frame, const LegacyQdiTest::Picture *reference,
         Timings &t)
{
    using namespace LegacyQdiTest;
    const KovaraGL::KGLImageInfo layout = NewerLayout(frame);
    Bytes legacyStream, newerStream;
    t.legacyEncode = BestOf(kRounds, [&] {
        QordaEncoder encoder;
        encoder.Prepare(MakeHeader(info));
        Picture current(frame);
        uint32_t flags = 0;
        if (reference != nullptr)
        {
            int32_t peak = 0;
            encoder.AnalyzeMotion(&current.view, &reference->view, &peak, nullptr);
            flags = QordaEncoder::ENCODE_DIFFERENCE;
        }
        Encode(encoder, current, flags, legacyStream);
    });
    t.newerEncode = BestOf(kRounds, [&] {
        Qorda::KGLImageEncoder encoder;
        encoder.Initialize(info);
        Picture current(frame);
        uint32_t flags = 0;
        if (reference != nullptr)
        {
            KovaraGL::KGLImageBuffer buffer, forward;
            static_cast<KovaraGL::KGLImageInfo &>(buffer) = layout;
            static_cast<KovaraGL::KGLImageInfo &>(forward) = layout;
            buffer.ptrBuffer = current.view.pixels;
            forward.ptrBuffer = reference->view.pixels;
            int32_t error = 0;
            encoder.EstimateMotion(&buffer, &forward, error);
            flags = qdiDecodeDifference;
        }
        BytesOutput output;
        Qorda::KGLEncodeBitStream bits(0x10000);
        bits.m_pOutputStream = &output;
        encoder.EncodeImage(layout, current.view.pixels, &bits, flags);
        newerStream = std::move(output.m_data);
    });
    const uint32_t decodeFlags = reference != nullptr ? uint32_t(QordaDecoder::DECODE_DIFFERENCE) : 0u;
    Picture legacyOut(1, kWidth, kHeight, 32), newerOut(1, kWidth, kHeight, 32);
    NSLResult legacyResult = 1;
    int newerResult = 1;
    // The context lives across pictures, as an animation's does, so its
    // read-ahead thread starts once.
    QordaDecoder decoder;
    decoder.Prepare(MakeHeader(info));
    MemoryDecodeContext context;
    t.legacyDecode = BestOf(kRounds, [&] {
        decoder.SetReferenceImages(reference != nullptr ? &reference->view : nullptr, nullptr);
        context.SetPacket(legacyStream);
        legacyResult = decoder.DecodeTo(&legacyOut.view, &context, decodeFlags);
    });
    Qorda::KGLImageDecoder newer;
    newer.Initialize(info);
    t.newerDecode = BestOf(kRounds, [&] {
        if (reference != nullptr)
            newer.SetReferenceImages(&layout, reference->view.pixels, nullptr, nullptr);
        BytesInput input(newerStream);
        Qorda::KGLDecodeBitStream bits(0x10000);
        bits.AttachInputStream(&input);
        newerResult = newer.DecodeImage(layout, newerOut.view.pixels, &bits, decodeFlags);
    });
    std::printf("%s: legacy encode %.2f ms, decode %.2f ms (%zu bytes, PSNR %.2f); newer encode %.2f ms, decode "
                "%.2f ms (%zu bytes, PSNR %.2f)\n",
                reference != nullptr ? "difference frame" : "key frame", t.legacyEncode * 1e3, t.legacyDecode * 1e3,
                legacyStream.size(), Compare(frame, legacyOut, 3).psnr, t.newerEncode * 1e3, t.newerDecode * 1e3,
                newerStream.size(), Compare(frame, newerOut, 3).psnr);
    return legacyResult == 0 && newerResult == 0;
}

} // namespace

int main()
{
    using namespace LegacyQdiTest;
    nglSetProcessorType(0);
    nglInitializeFpuState();
    KSystem::g_cpuLogicalCount = KSystem::GetLogicalProcessorCount();
    const QDIImageInfo info = LossyInfo(qdiTransformDct, qdiSampling411, 1, kWidth, kHeight, 32);
    Picture key(1, kWidth, kHeight, 32), next(1, kWidth, kHeight, 32);
    FillSmooth(key, 3);
    FillSmooth(next, 3, 2.5, -1.5);
    Timings keyTimes, differenceTimes;
    const bool ok = Run(info, key, nullptr, keyTimes) && Run(info, next, &key, differenceTimes);
    if (!ok)
    {
        std::printf("a decoder refused its stream\n");
        return 1;
    }
    std::printf("legacy-qdi-decode/newer-decoder: %.2f\n", (keyTimes.newerDecode + differenceTimes.newerDecode) /
                                                               (keyTimes.legacyDecode + differenceTimes.legacyDecode));
    std::printf("legacy-qdi-encode/newer-encoder: %.2f\n", keyTimes.newerEncode / keyTimes.legacyEncode);
    return 0;
}
