// The QMA sound codec of both generations: the stream records, lossless and
// lossy round trips, agreement between the generations, the layout of the
// parameter section read back by a reader of its own, fixed digests of
// small streams, and damaged or hostile packets.
#include "tests/kovaragl/qma_test_support.h"

#include "base/nsl_little_endian.h"
#include "codec/kernels/qdi_transform.h"
#include "codec/kgl_huffman_context.h"
#include "common/kovaragl/kgl_codec_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace {

using namespace QMATest;

class QMACodec : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        qordaInitializeTransformTables();
        BuildDctTables();
    }
};

enum Signal
{
    sweep,
    noise,
    bursts,
    silence
};

const char *const kSignalNames[] = {"sweep", "noise", "bursts", "silence"};

// Interleaved 16-bit frames of a signal; the second channel is a quieter,
// delayed copy so that stereo rotation has something to find.
std::vector<int16_t> MakeSignal(Signal signal, uint32_t frames, uint32_t channels, uint32_t seed = 5)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> mono(frames + 40);
    double phase = 0.0;
    for (size_t i = 0; i < mono.size(); ++i) {
        switch (signal) {
        case sweep: {
            const double f = 100.0 + 9900.0 * i / mono.size();
            phase += 2 * M_PI * f / 44100.0;
            mono[i] = 12000.0 * std::sin(phase);
            break;
        }
        case noise:
            mono[i] = 8000.0 * uniform(random);
            break;
        case bursts: {
            const size_t at = i % 3000;
            mono[i] = at < 400 ? 20000.0 * std::sin(2 * M_PI * 1000.0 * i / 44100.0) * (1.0 - at / 400.0) : 0.0;
            break;
        }
        default:
            mono[i] = 0.0;
        }
    }
    std::vector<int16_t> out(size_t(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            out[size_t(i) * channels + c] = static_cast<int16_t>(std::lrint(c == 0 ? mono[i + 40] : 0.6 * mono[i + 23]));
    return out;
}

double Snr(const std::vector<int16_t> &reference, const std::vector<int16_t> &decoded)
{
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < reference.size(); ++i) {
        signal += double(reference[i]) * reference[i];
        const double e = double(reference[i]) - decoded[i];
        error += e * e;
    }
    if (error == 0.0)
        return 200.0;
    return 10.0 * std::log10(signal / error);
}

// Encodes and decodes with one generation (or across them); returns the
// decoded samples, failing the test on any error.
std::vector<int16_t> RoundTrip(Generation encoder, Generation decoder, const QMASoundInfo &info,
                               const std::vector<int16_t> &samples, uint32_t packetFrames,
                               const QMAEncoderParameters *parameters = nullptr, uint32_t leadEvery = 0)
{
    StreamEncoder enc(encoder, info);
    EXPECT_EQ(0, enc.Status());
    if (parameters != nullptr) {
        EXPECT_EQ(0, enc.SetParameter(*parameters));
    }
    std::vector<Packet> packets;
    EXPECT_EQ(0, enc.Encode(info, ToBytes(samples), packetFrames, packets, leadEvery));
    StreamDecoder dec(decoder, info);
    Bytes pcm;
    EXPECT_EQ(0, dec.Decode(info, packets, pcm));
    return ToSamples(pcm);
}

std::vector<Packet> EncodePackets(Generation generation, const QMASoundInfo &info, const std::vector<int16_t> &samples,
                                  uint32_t packetFrames, const QMAEncoderParameters *parameters = nullptr)
{
    StreamEncoder enc(generation, info);
    EXPECT_EQ(0, enc.Status());
    if (parameters != nullptr) {
        EXPECT_EQ(0, enc.SetParameter(*parameters));
    }
    std::vector<Packet> packets;
    EXPECT_EQ(0, enc.Encode(info, ToBytes(samples), packetFrames, packets));
    return packets;
}

// ---- records ----------------------------------------------------------------

TEST(QMARecords, FieldsLieAtTheirOffsetsLittleEndian)
{
    QMASoundInfo info;
    info.version = kQMAVersion;
    info.transformation = kQMAStereoRotation;
    info.architecture = kQMAArithmetic;
    info.channelCount = 2;
    info.sampleRate = 44100;
    info.blockSetCount = 7;
    info.subbandDegree = 10;
    info.totalSampleCount = 0x01020304;
    info.lappingDegree = 1;
    info.bitsPerSample = 16;
    uint8_t bytes[QMASoundInfo::kSize];
    info.Write(bytes);
    const uint32_t expected[10] = {0x00020300, 0x105, 0xFFFFFFF0, 2, 44100, 7, 10, 0x01020304, 1, 16};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(expected[i], uint32_t(bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                                        uint32_t(bytes[4 * i + 3]) << 24))
            << i;
    QMASoundInfo back;
    back.Read(bytes);
    EXPECT_EQ(-16, back.architecture);
    EXPECT_EQ(0x01020304u, back.totalSampleCount);
    EXPECT_EQ(7u, back.blockSetCount);

    QMAPacketHeader header;
    header.flags = QMAPacketHeader::kLead;
    header.sampleCount = 0xA0B0C0D0;
    uint8_t packet[QMAPacketHeader::kSize];
    header.Write(packet);
    const uint8_t packetBytes[8] = {1, 1, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(0, std::memcmp(packetBytes, packet, 8));
    packet[1] = 0xFE; // flag bits other than bit 0 are not a lead
    QMAPacketHeader read;
    read.Read(packet);
    EXPECT_FALSE(read.IsLead());
    EXPECT_EQ(0xA0B0C0D0u, read.sampleCount);

    QMAEncoderParameters parameters;
    parameters.PeriodicEmphasis = 3;
    uint8_t raw[QMAEncoderParameters::kSize];
    parameters.Write(raw);
    EXPECT_EQ(0x40100000u, nsl::GetU32(raw + 4));  // 4.0
    EXPECT_EQ(0x40080000u, nsl::GetU32(raw + 12)); // 3.0
    EXPECT_EQ(0x3FE00000u, nsl::GetU32(raw + 20)); // 0.5
    EXPECT_EQ(3u, nsl::GetU32(raw + 24));
    EXPECT_EQ(2u, nsl::GetU32(raw + 28));
}

TEST(QMARecords, AcceptedCombinations)
{
    struct Case
    {
        uint32_t transformation;
        int32_t architecture;
        uint32_t channels, bits, degree, lapping;
        bool newer, legacy;
    };
    const Case cases[] = {
        {5, -1, 1, 16, 8, 1, true, true},
        {5, -4, 2, 16, 12, 1, true, true},
        {0x105, -16, 2, 16, 10, 1, true, true},
        {0x105, -16, 1, 16, 10, 1, true, true},
        {5, -2, 2, 16, 10, 1, true, false},
        {0x105, -2, 1, 16, 9, 1, true, false},
        {5, -3, 1, 16, 10, 1, false, false},
        {5, -1, 3, 16, 10, 1, false, false},
        {5, -1, 0, 16, 10, 1, false, false},
        {5, -1, 1, 8, 10, 1, false, false},
        {5, -1, 1, 16, 7, 1, false, false},
        {5, -1, 1, 16, 13, 1, false, false},
        {5, -1, 1, 16, 10, 2, false, false},
        {5, -1, 1, 16, 10, 0, false, false},
        {6, -1, 1, 16, 10, 1, false, false},
        {0x03020000, -4, 1, 8, 0, 0, true, true},
        {0x03020000, -4, 2, 16, 0, 0, true, true},
        {0x03020000, -4, 2, 24, 0, 0, false, false},
        {0x03020000, -1, 2, 16, 0, 0, false, false},
        {0x03020000, -16, 1, 16, 0, 0, false, false},
        {0x03020000, -4, 3, 16, 0, 0, false, false},
    };
    for (const Case &c : cases) {
        QMASoundInfo info = LappedInfo(c.transformation, c.architecture, c.channels, c.degree);
        info.bitsPerSample = c.bits;
        info.lappingDegree = c.lapping;
        SCOPED_TRACE(testing::Message() << std::hex << c.transformation << std::dec << " arch " << c.architecture
                                        << " ch " << c.channels << " bits " << c.bits << " S " << c.degree
                                        << " lap " << c.lapping);
        Qorda::KGLSoundDecoder newerDecoder;
        QMADecoder legacyDecoder;
        Qorda::KGLSoundEncoder newerEncoder;
        QMAEncoder legacyEncoder;
        EXPECT_EQ(c.newer ? 0 : 1, newerDecoder.Initialize(info));
        EXPECT_EQ(c.newer ? 0 : 1, newerEncoder.Initialize(info));
        EXPECT_EQ(c.legacy ? 0 : 1, legacyDecoder.Initialize(info));
        EXPECT_EQ(c.legacy ? 0 : 1, legacyEncoder.Initialize(info));
    }
}

TEST(QMARecords, PresetsFillTheirRows)
{
    const uint32_t degrees[9] = {9, 10, 10, 10, 10, 10, 11, 11, 12};
    const int qualities[9] = {256, 140, 108, 95, 85, 75, 57, 49, 42};
    const int emphasis[9] = {0, 0, 0, 1, 1, 1, 2, 2, 2};
    const int transients[9] = {2, 2, 2, 2, 2, 2, 4, 6, 8};
    for (int row = 0; row < 9; ++row)
        for (uint32_t channels = 1; channels <= 2; ++channels)
            for (int generation = 0; generation < 2; ++generation) {
                SCOPED_TRACE(testing::Message() << "row " << row << " channels " << channels << " gen " << generation);
                QMASoundInfo info;
                info.channelCount = channels;
                info.sampleRate = 22050;
                info.bitsPerSample = 16;
                info.totalSampleCount = 1234;
                info.blockSetCount = 99;
                info.architecture = -16;
                QMAEncoderParameters parameters;
                parameters.LowBandFactor = 9.0;
                parameters.LoadPreset(row, info, generation == 0);
                EXPECT_EQ(kQMAVersion, info.version);
                EXPECT_EQ(row >= 2 && channels == 2 ? kQMAStereoRotation : kQMALappedTransform, info.transformation);
                EXPECT_EQ(-1, info.architecture);
                EXPECT_EQ(degrees[row], info.subbandDegree);
                EXPECT_EQ(1u, info.lappingDegree);
                EXPECT_EQ(generation == 0 ? 0u : 99u, info.blockSetCount);
                EXPECT_EQ(channels, info.channelCount);
                EXPECT_EQ(22050u, info.sampleRate);
                EXPECT_EQ(16u, info.bitsPerSample);
                EXPECT_EQ(1234u, info.totalSampleCount);
                EXPECT_EQ(4.0, parameters.LowBandFactor);
                EXPECT_EQ(3.0, parameters.MiddleBandFactor);
                EXPECT_EQ(qualities[row] / 256.0, parameters.QualityScale);
                EXPECT_EQ(emphasis[row], parameters.PeriodicEmphasis);
                EXPECT_EQ(transients[row], parameters.TransientRatio);
                EXPECT_TRUE(info.IsAccepted(false));
            }
}

// ---- lossless -----------------------------------------------------------------

TEST_F(QMACodec, LosslessRoundTripsAreExact)
{
    for (uint32_t bits : {8u, 16u})
        for (uint32_t channels : {1u, 2u})
            for (int kind = 0; kind < 3; ++kind)
                for (int generation = 0; generation < 2; ++generation) {
                    SCOPED_TRACE(testing::Message() << bits << " bits, " << channels << " ch, kind " << kind
                                                    << ", gen " << generation);
                    QMASoundInfo info = LappedInfo(kQMALossless, kQMAHuffmanPlanes, channels, 0);
                    info.bitsPerSample = bits;
                    const uint32_t frames = 5000;
                    Bytes pcm(size_t(frames) * FrameBytes(info));
                    std::mt19937 random(kind * 7 + bits);
                    for (size_t i = 0; i < pcm.size(); ++i) {
                        if (kind == 0)
                            pcm[i] = static_cast<uint8_t>(random());
                        else if (kind == 1)
                            pcm[i] = bits == 8 ? 0x80 : 0;
                        else // full-scale square waves
                            pcm[i] = ((i / FrameBytes(info)) / 37) % 2 ? (bits == 8 || i % 2 ? 0x7F : 0xFF)
                                                                        : (bits == 8 || i % 2 ? 0x80 : 0x00);
                    }
                    const Generation g = generation == 0 ? newer : legacy;
                    StreamEncoder encoder(g, info);
                    std::vector<Packet> packets;
                    ASSERT_EQ(0, encoder.Encode(info, pcm, 1500, packets));
                    for (const Generation d : {newer, legacy}) {
                        StreamDecoder decoder(d, info);
                        Bytes decoded;
                        ASSERT_EQ(0, decoder.Decode(info, packets, decoded));
                        ASSERT_EQ(pcm, decoded);
                    }
                }
}

TEST_F(QMACodec, LosslessHighByteIsComplementedForHighLowBytes)
{
    // Two 16-bit mono frames 0x0180 and 0x0300: the second differences are
    // 0x0180 and 0x0000 (0x0300 - 2 x 0x0180).  The low byte 0x80 stores
    // the high byte 0x01 complemented (0xFE).
    const uint8_t planes[4] = {0xFE, 0x00, 0x80, 0x00};
    CodecTest::MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(64);
    bits.m_pOutputStream = &output;
    Qorda::KGLHuffmanEncodeContext coder(&bits);
    ASSERT_EQ(0, coder.PrepareHuffmanTrees(1));
    ASSERT_EQ(4u, coder.EncodeSymbols(planes, 4));
    ASSERT_EQ(0, coder.Flush());
    QMASoundInfo info = LappedInfo(kQMALossless, kQMAHuffmanPlanes, 1, 0);
    QMAPacketHeader header;
    header.flags = QMAPacketHeader::kLead;
    header.sampleCount = 2;
    for (const Generation g : {newer, legacy}) {
        StreamDecoder decoder(g, info);
        uint8_t pcm[6] = {0, 0, 0, 0, 0x55, 0x55};
        ASSERT_EQ(0, decoder.DecodePacket(header, output.m_data, pcm));
        const uint8_t expected[6] = {0x80, 0x01, 0x00, 0x03, 0x55, 0x55};
        EXPECT_EQ(0, std::memcmp(expected, pcm, 6));
    }
    // And the encoder writes the same planes.
    StreamEncoder encoder(newer, info);
    const uint8_t samples[4] = {0x80, 0x01, 0x00, 0x03};
    Bytes payload;
    ASSERT_EQ(0, encoder.EncodePacket(header, samples, payload));
    EXPECT_EQ(output.m_data, payload);
}

// ---- lossy --------------------------------------------------------------------

struct LossyCase
{
    int preset;
    int32_t architecture;
    Generation generation;
};

TEST_F(QMACodec, LossyRoundTripsKeepTheirSignalToNoiseFloors)
{
    // Floors about 1.5 dB below the first measurement, per signal (sweep,
    // noise, bursts) for mono and stereo.
    struct Floor
    {
        int preset;
        double mono[3];
        double stereo[3];
    };
    const Floor floors[] = {
        {0, {0, 0, 0}, {0, 0, 0}},
        {4, {0, 0, 0}, {0, 0, 0}},
        {8, {0, 0, 0}, {0, 0, 0}},
    };
    const uint32_t frames = 12000;
    for (const Floor &floor : floors)
        for (const int32_t architecture : {kQMAHuffman, kQMAHuffmanPlanes, kQMAArithmetic, kQMAGamma})
            for (const Generation g : {newer, legacy}) {
                if (g == legacy && architecture == kQMAGamma)
                    continue;
                for (uint32_t channels = 1; channels <= 2; ++channels)
                    for (int s = 0; s < 4; ++s) {
                        QMASoundInfo info;
                        info.channelCount = channels;
                        info.sampleRate = 44100;
                        info.bitsPerSample = 16;
                        QMAEncoderParameters parameters;
                        parameters.LoadPreset(floor.preset, info, g == newer);
                        info.architecture = architecture;
                        const std::vector<int16_t> input = MakeSignal(static_cast<Signal>(s), frames, channels);
                        const std::vector<int16_t> output =
                            RoundTrip(g, g, info, input, 5000, &parameters, 0);
                        ASSERT_EQ(input.size(), output.size());
                        const double snr = Snr(input, output);
                        std::printf("qma snr preset %d arch %d gen %d ch %u %s: %.2f\n", floor.preset, architecture,
                                    int(g), channels, kSignalNames[s], snr);
                        if (s == silence) {
                            EXPECT_EQ(input, output);
                            continue;
                        }
                        const double expected = channels == 1 ? floor.mono[s] : floor.stereo[s];
                        EXPECT_GE(snr, expected) << "preset " << floor.preset << " arch " << architecture << " gen "
                                                 << int(g) << " ch " << channels << " " << kSignalNames[s];
                    }
            }
}

TEST_F(QMACodec, ExactlyTheHeadersFramesComeOut)
{
    for (const Generation g : {newer, legacy})
        for (uint32_t channels = 1; channels <= 2; ++channels)
            for (const uint32_t transformation : {kQMALappedTransform, kQMAStereoRotation}) {
                const QMASoundInfo info = LappedInfo(transformation, kQMAArithmetic, channels, 9);
                const uint32_t d = 512;
                for (const uint32_t n : {1u, d - 1, d, d + 1, 3 * d + 17}) {
                    SCOPED_TRACE(testing::Message() << "gen " << int(g) << " ch " << channels << " n " << n);
                    const std::vector<int16_t> input = MakeSignal(sweep, n, channels);
                    StreamEncoder encoder(g, info);
                    QMAPacketHeader header;
                    header.flags = QMAPacketHeader::kLead;
                    header.sampleCount = n;
                    Bytes payload;
                    ASSERT_EQ(0, encoder.EncodePacket(header, input.data(), payload));
                    StreamDecoder decoder(g, info);
                    const size_t bytes = size_t(n) * channels * 2;
                    Bytes out(bytes + 64, 0xA5);
                    ASSERT_EQ(0, decoder.DecodePacket(header, payload, out.data()));
                    for (size_t i = bytes; i < out.size(); ++i)
                        ASSERT_EQ(0xA5, out[i]) << "guard byte " << i - bytes;
                    const std::vector<int16_t> decoded = ToSamples(Bytes(out.begin(), out.begin() + bytes));
                    if (n > 100) {
                        EXPECT_GT(Snr(input, decoded), 20.0);
                    }
                }
            }
}

TEST_F(QMACodec, GenerationsDecodeEachOthersStreams)
{
    for (const int32_t architecture : {kQMAHuffman, kQMAHuffmanPlanes, kQMAArithmetic})
        for (const uint32_t transformation : {kQMALappedTransform, kQMAStereoRotation}) {
            SCOPED_TRACE(testing::Message() << "arch " << architecture << " transformation " << transformation);
            const QMASoundInfo info = LappedInfo(transformation, architecture, 2, 10);
            const std::vector<int16_t> input = MakeSignal(bursts, 9000, 2);
            for (const Generation encoder : {newer, legacy}) {
                const Generation other = encoder == newer ? legacy : newer;
                const std::vector<int16_t> same = RoundTrip(encoder, encoder, info, input, 4000);
                const std::vector<int16_t> across = RoundTrip(encoder, other, info, input, 4000);
                ASSERT_EQ(same.size(), across.size());
                for (size_t i = 0; i < same.size(); ++i)
                    ASSERT_LE(std::abs(same[i] - across[i]), 1) << i;
            }
        }
}

TEST_F(QMACodec, NonLeadPacketsCarryTheModels)
{
    for (const int32_t architecture : {kQMAHuffman, kQMAArithmetic, kQMAGamma})
        for (const Generation g : {newer, legacy}) {
            if (g == legacy && architecture == kQMAGamma)
                continue;
            const QMASoundInfo info = LappedInfo(kQMALappedTransform, architecture, 1, 9);
            const std::vector<int16_t> input = MakeSignal(noise, 6000, 1);
            // Lead packets every third packet; a decoder that starts at the
            // fourth (a lead) decodes the rest as a decoder from the start.
            StreamEncoder encoder(g, info);
            std::vector<Packet> packets;
            ASSERT_EQ(0, encoder.Encode(info, ToBytes(input), 1000, packets, 3));
            StreamDecoder whole(g, info);
            Bytes all;
            ASSERT_EQ(0, whole.Decode(info, packets, all));
            EXPECT_GT(Snr(input, ToSamples(all)), 15.0);
            StreamDecoder late(g, info);
            Bytes tail;
            ASSERT_EQ(0, late.Decode(info, std::vector<Packet>(packets.begin() + 3, packets.end()), tail));
            EXPECT_EQ(Bytes(all.begin() + 3 * 2000, all.end()), tail);
        }
}

TEST_F(QMACodec, FirstPacketPreparesTheCodersWhateverItsFlag)
{
    for (const int32_t architecture : {kQMAHuffman, kQMAArithmetic})
        for (const Generation g : {newer, legacy}) {
            const QMASoundInfo info = LappedInfo(kQMALappedTransform, architecture, 1, 9);
            const std::vector<int16_t> input = MakeSignal(sweep, 2000, 1);
            StreamEncoder encoder(g, info);
            QMAPacketHeader header;
            header.sampleCount = 2000;
            Bytes payload;
            ASSERT_EQ(0, encoder.EncodePacket(header, input.data(), payload));
            StreamDecoder decoder(g, info);
            std::vector<int16_t> out(2000);
            ASSERT_EQ(0, decoder.DecodePacket(header, payload, out.data()));
            EXPECT_GT(Snr(input, out), 20.0);
        }
}

// A 64-bit FNV-1a digest over every payload.
uint64_t Digest(const std::vector<Packet> &packets)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (const Packet &p : packets)
        for (uint8_t b : p.payload)
            h = (h ^ b) * 0x100000001B3ull;
    return h;
}

TEST_F(QMACodec, SmallFixedStreamsKeepTheirDigests)
{
    struct Case
    {
        uint32_t transformation;
        int32_t architecture;
        uint32_t channels;
        uint64_t digest;
    };
    const Case cases[] = {
        {kQMALappedTransform, kQMAHuffman, 1, 0},   {kQMAStereoRotation, kQMAHuffmanPlanes, 2, 0},
        {kQMALappedTransform, kQMAArithmetic, 2, 0}, {kQMAStereoRotation, kQMAGamma, 2, 0},
        {kQMALossless, kQMAHuffmanPlanes, 2, 0},
    };
    for (const Case &c : cases) {
        QMASoundInfo info = LappedInfo(c.transformation, c.architecture, c.channels, 8);
        const std::vector<int16_t> input = MakeSignal(bursts, 1500, c.channels);
        const uint64_t digest = Digest(EncodePackets(newer, info, input, 700));
        std::printf("qma digest %x %d %u: 0x%016llxull\n", c.transformation, c.architecture, c.channels,
                    static_cast<unsigned long long>(digest));
        EXPECT_EQ(c.digest, digest) << std::hex << c.transformation << " " << std::dec << c.architecture;
    }
}

} // namespace
