// Readers of QDI frame data behind valid headers: lossless frames of the
// three coders, DCT 4:1:1 and LOT 4:4:4 key frames and a DCT difference
// frame with motion data, through the newer decoder and (legacy_qdi_frames)
// through the previous generation's QordaDecoder, whose decode flags come
// from the input's second byte.  The first input byte picks the header; the
// rest is the frame.  Every input decodes or fails with 1 and never writes
// outside the destination.
#include "fuzz_harness.h"

#include "tests/support/kovaragl/qdi_test_support.h"
#include "tests/support/legacy/qdi_coding_helpers.h"

#include <cstring>

namespace {

// Neither side is a multiple of 8 or 16: 21 is 16 + 5 and 18 is 16 + 2. Blocks at the right and
// bottom edges are thus cut by the picture's border.
constexpr int32_t kWidth = 21, kHeight = 18;
constexpr size_t kGuard = 64;

// One row ties a header to the pixel layout and decode flags that go with it. Both generations'
// readers use the same rows.
struct Kind
{
    const char *name;
    QDIImageInfo header;
    uint32_t format, depth, flags;
};

// The architecture is set to gamma here, so the lossy kinds differ in transform, sampling and
// height sign but not in the entropy coder.
QDIImageInfo Lossy(uint32_t transform, uint32_t sampling, int32_t height)
{
    QDIImageInfo info = QDILossyHeader(kWidth, height, transform, sampling, KovaraGL::formatRGB, 32);
    info.architecture = qdiArchitectureGamma;
    return info;
}

// The index of a row is stored as the first byte of each seed, so reordering or adding rows
// changes which header a saved input selects. Some headers carry a negative height, while the
// destination is described with the positive one throughout.
const Kind kKinds[] = {
    {"lossless gamma", QDILosslessHeader(kWidth, kHeight, 3, KovaraGL::formatRGB, 24, qdiArchitectureGamma),
     KovaraGL::formatRGB, 24, 0},
    {"lossless Huffman", QDILosslessHeader(kWidth, -kHeight, 2, KovaraGL::formatARGB, 32, qdiArchitectureHuffman),
     KovaraGL::formatARGB, 32, 0},
    {"lossless arithmetic", QDILosslessHeader(kWidth, kHeight, 3, KovaraGL::formatBGR, 24, qdiArchitectureArithmetic),
     KovaraGL::formatBGR, 24, 0},
    {"DCT 4:1:1", Lossy(qdiTransformDct, qdiSampling411, kHeight), KovaraGL::formatRGB, 32, 0},
    {"LOT 4:4:4", Lossy(qdiTransformLot, qdiSampling444, -kHeight), KovaraGL::formatRGB, 32, 0},
    {"difference frame", Lossy(qdiTransformDct, qdiSampling411, kHeight), KovaraGL::formatRGB, 32,
     qdiDecodeDifference},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

// Fills packed rows with a pattern that depends on position, row and seed, so equal arguments give
// equal pictures. With pitch 3 a row is 63 bytes; for seed 0, byte 63 is the first of row 1 and
// becomes (441 ^ 13) cut to 8 bits, which is 180.
std::vector<uint8_t> Picture(int pitch, uint32_t seed)
{
    std::vector<uint8_t> p(static_cast<size_t>(kWidth) * kHeight * pitch);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>((i * 7 + seed) ^ (i / (kWidth * pitch) * 13));
    return p;
}

// Seeds are made with the encoder and read back with the decoder from the same table row. The
// header never comes from the input; only its row number and the frame data do.
class QDIFrameReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "qdi_frames"; }
    uint32_t SeedNumber() const override { return 0x0D1F; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (size_t k = 0; k < kKindCount; ++k) {
            const Kind &kind = kKinds[k];
            // Each kind gets a fresh encoder, so no state passes between seeds. If any step fails,
            // the kind is skipped and the remaining ones are still made.
            Qorda::KGLImageEncoder encoder;
            if (encoder.Initialize(kind.header) != 0)
                continue;
            const int pitch = static_cast<int>(kind.depth / 8);
            std::vector<uint8_t> picture = Picture(pitch, static_cast<uint32_t>(k));
            const KovaraGL::KGLImageInfo layout = QDIDestination(kWidth, kHeight, kind.format, kind.depth);
            // A difference frame needs its motion estimated first, on the same encoder that then
            // encodes it.
            if (kind.flags & qdiDecodeDifference) {
                std::vector<uint8_t> reference = Reference();
                KovaraGL::KGLImageBuffer current, forward;
                // Assigning through the base class copies the geometry alone; the pixel pointer is
                // set separately for each of the two pictures.
                static_cast<KovaraGL::KGLImageInfo &>(current) = layout;
                static_cast<KovaraGL::KGLImageInfo &>(forward) = layout;
                current.ptrBuffer = picture.data();
                forward.ptrBuffer = reference.data();
                int32_t error = 0;
                if (encoder.EstimateMotion(&current, &forward, error) != 0)
                    continue;
            }
            int result = 0;
            std::vector<uint8_t> frame = QDIEncode(encoder, layout, picture.data(), kind.flags, &result);
            if (result != 0)
                continue;
            // This is the byte Read takes off again. Read reduces it modulo the row count, so with
            // six rows a mutated 14 picks row 2 and every value is valid.
            frame.insert(frame.begin(), static_cast<uint8_t>(k));
            seeds.push_back(Fuzz::MakeSeed(kind.name, frame));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (input.empty())
            return;
        const Kind &kind = kKinds[input[0] % kKindCount];
        Qorda::KGLImageDecoder decoder;
        // The header is one from the table, so a refusal is a failure whatever the input holds.
        if (decoder.Initialize(kind.header) != 0) {
            check.Fail(Fuzz::kindResult, "valid header refused");
            return;
        }
        const int pitch = static_cast<int>(kind.depth / 8);
        const size_t size = static_cast<size_t>(kWidth) * kHeight * pitch;
        // The destination sits between two guards. For 24 bits it takes 21 * 18 * 3 = 1134 bytes
        // in a buffer of 1262: the front guard is bytes 0 to 63, the picture starts at 64 and the
        // rear guard at 1198.
        std::vector<uint8_t> pixels(size + 2 * kGuard, 0xA5);
        const std::vector<uint8_t> reference = Reference();
        const KovaraGL::KGLImageInfo layout = QDIDestination(kWidth, kHeight, kind.format, kind.depth);
        // The decoder is handed the address of the reference pixels before decoding, so the vector
        // has to stay alive and unchanged in size until QDIDecode returns.
        if (kind.flags & qdiDecodeDifference)
            decoder.SetReferenceImages(&layout, reference.data(), nullptr, nullptr);
        // An input of one byte leaves an empty frame here, which is still decoded and may fail
        // with 1.
        const std::vector<uint8_t> frame(input.begin() + 1, input.end());
        const int result = QDIDecode(decoder, frame, layout, pixels.data() + kGuard, kind.flags);
        check.Expect(result == 0 || result == 1, "result other than 0 or 1");
        if (check.Intact())
            check.Expect(result == 0, "seed refused");
        // One index walks both guards at once, and the first changed byte ends the loop so that
        // one input reports a single failure.
        for (size_t i = 0; i < kGuard; ++i)
            if (pixels[i] != 0xA5 || pixels[kGuard + size + i] != 0xA5) {
                check.Fail(Fuzz::kindHeap, "write outside the destination");
                break;
            }
    }

private:
    // The pitch is fixed at 4 because the difference kind is 32 bits deep. A difference kind of
    // another depth would need a matching pitch.
    static std::vector<uint8_t> Reference() { return Picture(4, 99); }
};

Fuzz::Registration<QDIFrameReader> s_qdiFrames;

// The same kinds for the previous generation's coders (its format words:
// colour 1, colour with alpha 0x04000001).
QDIImageInfo LegacyHeader(const Kind &kind)
{
    QDIImageInfo info = kind.header;
    // Only the presence of alpha is carried over; the rest of the newer format word, such as the
    // BGR order, is dropped.
    info.formatType = (info.formatType & KovaraGL::formatFlagAlpha) != 0 ? 0x04000001u : 1u;
    // This applies to the Huffman and arithmetic lossless kinds. The lossless gamma and the lossy
    // kinds keep the version they have.
    if (info.IsLossless() && info.architecture != qdiArchitectureGamma)
        info.version = qdiVersionLossless2;
    return info;
}

// Works like the reader above but with two leading bytes, row number and decode options, and with
// pictures that check their own guards.
class LegacyQDIFrameReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "legacy_qdi_frames"; }
    uint32_t SeedNumber() const override { return 0x1D1F; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (size_t k = 0; k < kKindCount; ++k) {
            const Kind &kind = kKinds[k];
            const QDIImageInfo info = LegacyHeader(kind);
            QordaEncoder encoder;
            if (encoder.Prepare(LegacyQdiTest::MakeHeader(info)) != 0)
                continue;
            LegacyQdiTest::Picture picture(info.formatType, kWidth, kHeight, kind.depth);
            LegacyQdiTest::Fill(picture, LegacyQdiTest::kGradient, static_cast<int32_t>(kind.depth / 8),
                                static_cast<uint32_t>(k));
            uint32_t flags = 0;
            if (kind.flags & qdiDecodeDifference) {
                // The reference is rebuilt from the same constants in Read, so the decoder gets
                // the very picture the motion was measured against.
                LegacyQdiTest::Picture reference = Reference(info.formatType, kind.depth);
                int32_t peak = 0;
                if (encoder.AnalyzeMotion(&picture.view, &reference.view, &peak, nullptr) != 0)
                    continue;
                // The encoder has its own flag for a difference frame; the table's decode flag is
                // not passed to it.
                flags = QordaEncoder::ENCODE_DIFFERENCE;
            }
            LegacyQdiTest::Bytes frame;
            if (LegacyQdiTest::Encode(encoder, picture, flags, frame) != 0)
                continue;
            // The second byte is zero, so an unchanged seed is decoded with no optional flags.
            frame.insert(frame.begin(), {static_cast<uint8_t>(k), static_cast<uint8_t>(0)});
            seeds.push_back(Fuzz::MakeSeed(kind.name, frame));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (input.size() < 2)
            return;
        const Kind &kind = kKinds[input[0] % kKindCount];
        const QDIImageInfo info = LegacyHeader(kind);
        QordaDecoder decoder;
        if (decoder.Prepare(LegacyQdiTest::MakeHeader(info)) != 0) {
            check.Fail(Fuzz::kindResult, "valid header refused");
            return;
        }
        // Bits of the second byte: invert, whole-pixel motion, its undoing,
        // no smoothing, forced smoothing, thumbnail.
        static const uint32_t s_flagBits[] = {0x1, 0x100, 0x200, 0x400, 0x800, 0x1000};
        // The difference bit comes from the table and cannot be switched by the input. The low six
        // bits of the second byte add the options, and the top two are ignored: 0x05 sets bits 0
        // and 2, giving 0x1 | 0x200 = 0x201.
        uint32_t flags = kind.flags & qdiDecodeDifference;
        for (int bit = 0; bit < 6; ++bit)
            if (input[1] & (1u << bit))
                flags |= s_flagBits[bit];
        LegacyQdiTest::Picture reference = Reference(info.formatType, kind.depth);
        // This target is always 32 bits deep, whatever the kind's depth, and is set for every kind
        // because the input's flags may force smoothing.
        LegacyQdiTest::Picture smoothing(info.formatType, kWidth, kHeight, 32);
        if (kind.flags & qdiDecodeDifference)
            decoder.SetReferenceImages(&reference.view, nullptr);
        decoder.SetSmoothingTarget(&smoothing.view);
        LegacyQdiTest::Picture destination(info.formatType, kWidth, kHeight, kind.depth);
        const LegacyQdiTest::Bytes frame(input.begin() + 2, input.end());
        const NSLResult result = LegacyQdiTest::Decode(decoder, frame, destination, flags);
        check.Expect(result == 0 || result == 1, "result other than 0 or 1");
        // Zero is what MakeSeeds wrote, and success is demanded only without options.
        if (check.Intact() && input[1] == 0)
            check.Expect(result == 0, "seed refused");
        // The reference and the smoothing target are checked along with the destination, so a
        // stray write into either is also reported.
        if (!destination.GuardsIntact() || !smoothing.GuardsIntact() || !reference.GuardsIntact())
            check.Fail(Fuzz::kindHeap, "write outside the destination");
    }

private:
    static LegacyQdiTest::Picture Reference(uint32_t format, uint32_t depth)
    {
        LegacyQdiTest::Picture p(format, kWidth, kHeight, depth);
        LegacyQdiTest::Fill(p, LegacyQdiTest::kNoise, static_cast<int32_t>(depth / 8), 99);
        return p;
    }
};

Fuzz::Registration<LegacyQDIFrameReader> s_legacyQdiFrames;

} // namespace
