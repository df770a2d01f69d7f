// The QMA sound codec of both generations: the stream records, lossless and
// lossy round trips, agreement between the generations, the layout of the
// parameter section read back by a reader of its own, fixed digests of
// small streams, and damaged or hostile packets.
#include "tests/support/kovaragl/qma_stream_helpers.h"

#include "base/nsl_little_endian.h"
#include "codec/kernels/qdi_transform.h"
#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "common/kovaragl/kgl_codec_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace {

using namespace QMATest;

// The transform and DCT tables are built once, before the first test of the suite, and are shared
// by the tests that run the codecs. A test that transforms samples belongs in this fixture; the
// record tests above the codec tests use plain TEST.
class QMACodec : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        qordaInitializeTransformTables();
        BuildDctTables();
    }
};

// The values are used as indices into kSignalNames and into the floor arrays of the lossy test.
// silence must stay last, because those arrays have three entries and none for it.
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
    // The 40 extra samples let both channels read ahead. The first channel takes sample i + 40 and
    // the second i + 23, so the second repeats the first 17 frames later at 0.6 of its level, and
    // the highest index is frames + 39.
    std::vector<double> mono(frames + 40);
    double phase = 0.0;
    for (size_t i = 0; i < mono.size(); ++i)
    {
        switch (signal)
        {
        case sweep: {
            const double f = 100.0 + 9900.0 * i / mono.size();
            // The phase is accumulated, so the wave stays continuous while its frequency climbs
            // from 100 Hz to almost 10 kHz.
            phase += 2 * M_PI * f / 44100.0;
            mono[i] = 12000.0 * std::sin(phase);
            break;
        }
        case noise:
            mono[i] = 8000.0 * uniform(random);
            break;
        case bursts: {
            // A 1 kHz tone starts every 3000 samples at 20000 and fades to nothing over 400. In
            // the first channel the second burst begins at frame 2960, since that channel starts
            // 40 samples into the signal.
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
            out[size_t(i) * channels + c] =
                static_cast<int16_t>(std::lrint(c == 0 ? mono[i + 40] : 0.6 * mono[i + 23]));
    return out;
}

// Returns the signal-to-noise ratio in decibels. The loop runs over the reference, so decoded must
// have at least as many samples.
double Snr(const std::vector<int16_t> &reference, const std::vector<int16_t> &decoded)
{
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < reference.size(); ++i)
    {
        signal += double(reference[i]) * reference[i];
        const double e = double(reference[i]) - decoded[i];
        error += e * e;
    }
    // Identical signals would divide by zero; 200 stands for a perfect match and is above every
    // floor used here.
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
    // EXPECT is used throughout this function because the ASSERT macros return without a value and
    // so cannot be used in a function that returns samples. After a failure the work goes on, and
    // the caller may see a short or empty result.
    StreamEncoder enc(encoder, info);
    EXPECT_EQ(0, enc.Status());
    if (parameters != nullptr)
    {
        // The parameters go in after the encoder has been set up for info, because Initialize puts
        // them back to their defaults.
        EXPECT_EQ(0, enc.SetParameter(*parameters));
    }
    std::vector<Packet> packets;
    EXPECT_EQ(0, enc.Encode(info, ToBytes(samples), packetFrames, packets, leadEvery));
    StreamDecoder dec(decoder, info);
    Bytes pcm;
    EXPECT_EQ(0, dec.Decode(info, packets, pcm));
    return ToSamples(pcm);
}

// The encoding half of RoundTrip, for tests that look into the payloads themselves.
std::vector<Packet> EncodePackets(Generation generation, const QMASoundInfo &info, const std::vector<int16_t> &samples,
                                  uint32_t packetFrames, const QMAEncoderParameters *parameters = nullptr)
{
    StreamEncoder enc(generation, info);
    EXPECT_EQ(0, enc.Status());
    if (parameters != nullptr)
    {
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
    // The architecture -16 is stored as two's complement, 0xFFFFFFF0. The ten values all differ,
    // so two exchanged fields would be noticed.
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
    // Byte 0 is 1 without having been set here, the lead flag is in byte 1, and the sample count
    // fills the last four bytes from its lowest byte up.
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
    // The three factors are 8-byte doubles at 0, 8 and 16. In little-endian order the sign,
    // exponent and leading digits are in the upper half, so reading the words at 4, 12 and 20 is
    // enough to recognise 4.0, 3.0 and 0.5. The two integers follow at 24 and 28.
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
    // The lapped modes need 16 bits, one or two channels, a degree from 8 to 12 and a lapping
    // degree of 1, and the row just outside each limit is refused. Architecture -2 separates the
    // generations: the newer classes take it and the legacy ones do not. The lossless mode takes 8
    // or 16 bits but no architecture other than -4. Stereo rotation with a single channel is a
    // valid record.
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
    for (const Case &c : cases)
    {
        QMASoundInfo info = LappedInfo(c.transformation, c.architecture, c.channels, c.degree);
        // These two fields are set afterwards so that a row can carry values that are out of
        // range.
        info.bitsPerSample = c.bits;
        info.lappingDegree = c.lapping;
        SCOPED_TRACE(testing::Message() << std::hex << c.transformation << std::dec << " arch " << c.architecture
                                        << " ch " << c.channels << " bits " << c.bits << " S " << c.degree << " lap "
                                        << c.lapping);
        // New objects for every row keep the outcome of one Initialize from affecting the next.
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
            for (int generation = 0; generation < 2; ++generation)
            {
                SCOPED_TRACE(testing::Message() << "row " << row << " channels " << channels << " gen " << generation);
                QMASoundInfo info;
                info.channelCount = channels;
                info.sampleRate = 22050;
                info.bitsPerSample = 16;
                info.totalSampleCount = 1234;
                // The values 99 here, -16 below and 9.0 for the low band factor are not what a
                // preset writes, so the checks can tell a field that was filled from one that was
                // left alone.
                info.blockSetCount = 99;
                info.architecture = -16;
                QMAEncoderParameters parameters;
                parameters.LowBandFactor = 9.0;
                // The third argument is true for the newer generation, which resets the block set
                // count to 0; with false the 99 stays.
                parameters.LoadPreset(row, info, generation == 0);
                EXPECT_EQ(kQMAVersion, info.version);
                // Stereo rotation starts at row 2 and needs two channels, so a mono header gets
                // the plain lapped transform on all nine rows.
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
                // The quality is a whole number of 256ths, which a double holds exactly, so an
                // exact comparison works: row 1 is 140 / 256 = 0.546875.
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
                for (int generation = 0; generation < 2; ++generation)
                {
                    SCOPED_TRACE(testing::Message()
                                 << bits << " bits, " << channels << " ch, kind " << kind << ", gen " << generation);
                    QMASoundInfo info = LappedInfo(kQMALossless, kQMAHuffmanPlanes, channels, 0);
                    info.bitsPerSample = bits;
                    const uint32_t frames = 5000;
                    Bytes pcm(size_t(frames) * FrameBytes(info));
                    std::mt19937 random(kind * 7 + bits);
                    for (size_t i = 0; i < pcm.size(); ++i)
                    {
                        // Random bytes exercise large differences. Silence is 0x80 for 8-bit
                        // samples and 0 for 16-bit ones. The third kind changes level every 37
                        // frames; with 16 bits it jumps between 0x7FFF and 0x8000, so the
                        // differences overflow 16 bits and must wrap the same way in the encoder
                        // and the decoder.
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
                    // 5000 frames in packets of 1500 leave a last packet of 500, so a short packet
                    // is covered too.
                    ASSERT_EQ(0, encoder.Encode(info, pcm, 1500, packets));
                    // Both decoders read the packets of either encoder, which covers all four
                    // pairings of the generations.
                    for (const Generation d : {newer, legacy})
                    {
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
    // The coder holds back bits until it is flushed, so output.m_data is complete only from here
    // on.
    ASSERT_EQ(0, coder.Flush());
    QMASoundInfo info = LappedInfo(kQMALossless, kQMAHuffmanPlanes, 1, 0);
    QMAPacketHeader header;
    header.flags = QMAPacketHeader::kLead;
    header.sampleCount = 2;
    for (const Generation g : {newer, legacy})
    {
        StreamDecoder decoder(g, info);
        // Two frames fill four bytes; the two 0x55 bytes behind them must come back unchanged.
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
    // The payload is built by hand above with the two high bytes first and the two low bytes after
    // them. Comparing whole payloads also pins the tree preparation and the final flush, not only
    // the planes.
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
        {0, {36.6, 11.7, 27.4}, {36.6, 11.7, 27.8}},
        {4, {26.2, 2.5, 17.6}, {27.5, 3.9, 18.6}},
        {8, {12.0, -0.4, 14.0}, {12.8, 0.6, 14.6}},
    };
    const uint32_t frames = 12000;
    for (const Floor &floor : floors)
        for (const int32_t architecture : {kQMAHuffman, kQMAHuffmanPlanes, kQMAArithmetic, kQMAGamma})
            for (const Generation g : {newer, legacy})
            {
                // The legacy classes refuse the gamma architecture, as AcceptedCombinations shows,
                // so there is no stream to measure.
                if (g == legacy && architecture == kQMAGamma)
                    continue;
                for (uint32_t channels = 1; channels <= 2; ++channels)
                    for (int s = 0; s < 4; ++s)
                    {
                        QMASoundInfo info;
                        info.channelCount = channels;
                        info.sampleRate = 44100;
                        info.bitsPerSample = 16;
                        QMAEncoderParameters parameters;
                        parameters.LoadPreset(floor.preset, info, g == newer);
                        // This must follow LoadPreset, which writes -1 into the architecture; the
                        // other way round, every pass of this loop would test the same coder.
                        info.architecture = architecture;
                        const std::vector<int16_t> input = MakeSignal(static_cast<Signal>(s), frames, channels);
                        // 12000 frames are cut into packets of 5000, 5000 and 2000, so the
                        // measurement includes the packet joints.
                        const std::vector<int16_t> output = RoundTrip(g, g, info, input, 5000, &parameters, 0);
                        ASSERT_EQ(input.size(), output.size());
                        const double snr = Snr(input, output);
                        // Silence must come back exactly. It also has to leave the loop here,
                        // because its index 3 lies past the end of the floor arrays.
                        if (s == silence)
                        {
                            EXPECT_EQ(input, output);
                            continue;
                        }
                        // The noise floor of -0.4 for preset 8 is intended: at that quality the
                        // error may be slightly larger than the signal, and the check guards
                        // against it getting worse.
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
            for (const uint32_t transformation : {kQMALappedTransform, kQMAStereoRotation})
            {
                const QMASoundInfo info = LappedInfo(transformation, kQMAArithmetic, channels, 9);
                const uint32_t d = 512;
                // The counts lie around the block length of 512. With n = 513 the codec works on
                // two blocks, or 1024 samples per channel, but must write only 513.
                for (const uint32_t n : {1u, d - 1, d, d + 1, 3 * d + 17})
                {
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
                    // The 64 bytes behind the expected output hold a known value, so writing out
                    // the padding of the last block is detected.
                    Bytes out(bytes + 64, 0xA5);
                    ASSERT_EQ(0, decoder.DecodePacket(header, payload, out.data()));
                    for (size_t i = bytes; i < out.size(); ++i)
                        ASSERT_EQ(0xA5, out[i]) << "guard byte " << i - bytes;
                    const std::vector<int16_t> decoded = ToSamples(Bytes(out.begin(), out.begin() + bytes));
                    // This leaves out the single-sample packet, where a ratio would say little;
                    // its guard bytes have been checked already.
                    if (n > 100)
                    {
                        EXPECT_GT(Snr(input, decoded), 8.0);
                    }
                }
            }
}

TEST_F(QMACodec, GenerationsDecodeEachOthersStreams)
{
    for (const int32_t architecture : {kQMAHuffman, kQMAHuffmanPlanes, kQMAArithmetic})
        for (const uint32_t transformation : {kQMALappedTransform, kQMAStereoRotation})
        {
            SCOPED_TRACE(testing::Message() << "arch " << architecture << " transformation " << transformation);
            const QMASoundInfo info = LappedInfo(transformation, architecture, 2, 10);
            const std::vector<int16_t> input = MakeSignal(bursts, 9000, 2);
            // The decoder of the same generation provides the reference, so coding loss cancels
            // out and what remains is the difference between the two decoders. One step per sample
            // is allowed for rounding.
            for (const Generation encoder : {newer, legacy})
            {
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
        for (const Generation g : {newer, legacy})
        {
            if (g == legacy && architecture == kQMAGamma)
                continue;
            const QMASoundInfo info = LappedInfo(kQMALappedTransform, architecture, 1, 9);
            const std::vector<int16_t> input = MakeSignal(sweep, 6000, 1);
            // Lead packets every third packet; a decoder that starts at the
            // fourth (a lead) decodes the rest as a decoder from the start.
            StreamEncoder encoder(g, info);
            std::vector<Packet> packets;
            // 6000 frames make six packets, and with a lead every third one the leads are packets
            // 0 and 3.
            ASSERT_EQ(0, encoder.Encode(info, ToBytes(input), 1000, packets, 3));
            StreamDecoder whole(g, info);
            Bytes all;
            ASSERT_EQ(0, whole.Decode(info, packets, all));
            EXPECT_GT(Snr(input, ToSamples(all)), 15.0);
            StreamDecoder late(g, info);
            Bytes tail;
            ASSERT_EQ(0, late.Decode(info, std::vector<Packet>(packets.begin() + 3, packets.end()), tail));
            // Three packets of 1000 mono frames take 3 * 2000 bytes. The comparison is exact, so
            // nothing decoded before a lead packet may influence what follows it, neither the
            // coder models nor the overlap of the blocks.
            EXPECT_EQ(Bytes(all.begin() + 3 * 2000, all.end()), tail);
        }
}

TEST_F(QMACodec, FirstPacketPreparesTheCodersWhateverItsFlag)
{
    for (const int32_t architecture : {kQMAHuffman, kQMAArithmetic})
        for (const Generation g : {newer, legacy})
        {
            const QMASoundInfo info = LappedInfo(kQMALappedTransform, architecture, 1, 9);
            const std::vector<int16_t> input = MakeSignal(sweep, 2000, 1);
            StreamEncoder encoder(g, info);
            QMAPacketHeader header;
            // The lead flag is not set here. A new encoder and a new decoder must both prepare
            // their coders on the first packet anyway, or the stream would start with models that
            // were never set up.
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
        {kQMALappedTransform, kQMAHuffman, 1, 0x281f17880288788aull},
        {kQMAStereoRotation, kQMAHuffmanPlanes, 2, 0xba6bbb1a6f0dd7e9ull},
        {kQMALappedTransform, kQMAArithmetic, 2, 0x6f601653b575776bull},
        {kQMAStereoRotation, kQMAGamma, 2, 0xfebb844325151ddbull},
        {kQMALossless, kQMAHuffmanPlanes, 2, 0x498bce0883e3fe35ull},
    };
    for (const Case &c : cases)
    {
        QMASoundInfo info = LappedInfo(c.transformation, c.architecture, c.channels, 8);
        const std::vector<int16_t> input = MakeSignal(bursts, 1500, c.channels);
        // 1500 frames in packets of 700 give two full packets and one of 100. A round trip still
        // passes when the encoder and decoder change together; these digests also catch that,
        // since any change in the written bits makes them differ.
        const uint64_t digest = Digest(EncodePackets(newer, info, input, 700));
        EXPECT_EQ(c.digest, digest) << std::hex << c.transformation << " " << std::dec << c.architecture;
    }
}

// ---- the parameter section, read back ----------------------------------------

// Bits of a payload, most significant first (the words are big-endian, so
// this is byte order).
class BitReader
{
public:
    explicit BitReader(const Bytes &bytes) : m_bytes(bytes) {}
    uint32_t Take(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
        {
            if (m_bit >= m_bytes.size() * 8)
            {
                m_ok = false;
                return 0;
            }
            v = (v << 1) | ((m_bytes[m_bit / 8] >> (7 - m_bit % 8)) & 1);
            ++m_bit;
        }
        return v;
    }
    bool Ok() const { return m_ok; }

private:
    const Bytes &m_bytes;
    size_t m_bit = 0;
    bool m_ok = true;
};

// The divisions and entries of one packet in stream order. ok stays false until ReadSection has
// found both marker bits zero and has not run out of data, so tests check it before using the
// rest.
struct Section
{
    enum Kind
    {
        opening,
        internal,
        closing
    };
    struct Entry
    {
        Kind kind;
        int channel;
        uint32_t rotation;
        uint32_t weight;
        uint32_t scale;
    };
    std::vector<int> divisions; // per block and channel (per block in stereo rotation)
    std::vector<Entry> entries;
    bool ok = false;
};

// The parameter section of a lossy payload as the stream format lays it
// out, with the marker bits around it.
Section ReadSection(const Bytes &payload, const QMASoundInfo &info, uint32_t n)
{
    Section section;
    BitReader bits(payload);
    const uint32_t d = 1u << info.subbandDegree;
    // A partly filled last block counts as a whole one: 4500 frames with blocks of 512 make 9.
    const uint32_t blocks = (n + d - 1) / d;
    const uint32_t c = info.channelCount;
    const bool stereo = info.transformation == kQMAStereoRotation && c == 2;
    auto entry = [&](Section::Kind kind, int channel, int rotationBits) {
        Section::Entry e{kind, channel, 0, 0, 0};
        e.rotation = rotationBits != 0 ? bits.Take(rotationBits) : 0;
        e.weight = bits.Take(32);
        e.scale = bits.Take(16);
        section.entries.push_back(e);
    };
    if (bits.Take(1) != 0)
        return section;
    if (!stereo)
    {
        // No code equals -1, so the first block always counts as changed and gets its opening
        // entry.
        int previous[2] = {-1, -1};
        for (uint32_t b = 0; b < blocks; ++b)
            for (uint32_t ch = 0; ch < c; ++ch)
            {
                const int k = static_cast<int>(bits.Take(2));
                section.divisions.push_back(k);
                const bool changed = k != previous[static_cast<int>(ch)];
                if (b > 0 && changed)
                    entry(Section::closing, static_cast<int>(ch), 0);
                // Each channel remembers its own last code, because in this mode one channel can
                // split while the other stays whole.
                previous[ch] = k;
                for (int i = 0; i < (1 << k); ++i)
                    entry(i == 0 && changed ? Section::opening : Section::internal, static_cast<int>(ch), 0);
            }
        for (uint32_t ch = 0; ch < c; ++ch)
            entry(Section::closing, static_cast<int>(ch), 0);
    }
    else
    {
        // Under stereo rotation both channels share one code and one set of entries, which are
        // recorded as channel 0. Opening and closing entries carry 2 bits of rotation and internal
        // ones 4.
        int previous = -1;
        for (uint32_t b = 0; b < blocks; ++b)
        {
            const int k = static_cast<int>(bits.Take(2));
            section.divisions.push_back(k);
            const bool changed = k != previous;
            if (b > 0 && changed)
                entry(Section::closing, 0, 2);
            previous = k;
            for (int i = 0; i < (1 << k); ++i)
                entry(i == 0 && changed ? Section::opening : Section::internal, 0, i == 0 && changed ? 2 : 4);
        }
        entry(Section::closing, 0, 2);
    }
    section.ok = bits.Take(1) == 0 && bits.Ok();
    return section;
}

std::vector<int16_t> Repeat(const std::vector<int16_t> &block, int times)
{
    std::vector<int16_t> out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), block.begin(), block.end());
    return out;
}

TEST_F(QMACodec, TransientsSplitOnlyAfterTheFirstChunk)
{
    const QMASoundInfo info = LappedInfo(kQMALappedTransform, kQMAHuffman, 1, 9);
    std::mt19937 random(3);
    std::vector<int16_t> quiet(512);
    for (int16_t &v : quiet)
        v = static_cast<int16_t>(static_cast<int>(random() % 101) - 50);
    // A block of 512 samples has eight chunks of 64. The loud chunk is put at the start, directly
    // after it, in the middle and at the end of the block.
    for (int chunk : {0, 1, 3, 7})
    {
        std::vector<int16_t> block = quiet;
        for (int i = 0; i < 64; ++i)
            block[64 * chunk + i] = static_cast<int16_t>(i % 2 ? 12000 : -12000);
        // Four equal blocks must all get the same code, so no change occurs between them and the
        // single closing entry expected below is the one that ends the packet.
        const std::vector<int16_t> input = Repeat(block, 4);
        for (const Generation g : {newer, legacy})
        {
            const std::vector<Packet> packets = EncodePackets(g, info, input, 2048);
            ASSERT_EQ(1u, packets.size());
            const Section section = ReadSection(packets[0].payload, info, 2048);
            ASSERT_TRUE(section.ok);
            ASSERT_EQ(4u, section.divisions.size());
            // Code 2 cuts the block into four parts. A loud chunk at the head of the block leaves
            // it whole, although the quiet end of the previous block comes right before it.
            for (int k : section.divisions)
                EXPECT_EQ(chunk == 0 ? 0 : 2, k) << "transient in chunk " << chunk;
            // Block 0 opens, every change closes once, the packet ends with a
            // closing entry: the counts follow.
            EXPECT_EQ(Section::opening, section.entries.front().kind);
            EXPECT_EQ(Section::closing, section.entries.back().kind);
            const size_t closings = std::count_if(section.entries.begin(), section.entries.end(),
                                                  [](const Section::Entry &e) { return e.kind == Section::closing; });
            EXPECT_EQ(1u, closings);
        }
    }
}

TEST_F(QMACodec, ParameterSectionFollowsTheLayout)
{
    // Stereo bursts switch between whole and split blocks, per channel in
    // the independent mode and together in stereo rotation.
    for (const uint32_t transformation : {kQMALappedTransform, kQMAStereoRotation})
        for (const Generation g : {newer, legacy})
        {
            const QMASoundInfo info = LappedInfo(transformation, kQMAArithmetic, 2, 9);
            // The burst at frame 2960 of the first channel falls 400 samples into block 5, behind
            // quiet samples of the same block, which is the situation that causes a split. Between
            // bursts the blocks stay whole, so both codes can be expected in either packet.
            const std::vector<int16_t> input = MakeSignal(bursts, 9000, 2);
            const std::vector<Packet> packets = EncodePackets(g, info, input, 4500);
            for (const Packet &packet : packets)
            {
                const Section section = ReadSection(packet.payload, info, packet.header.sampleCount);
                ASSERT_TRUE(section.ok);
                bool sawSplit = false, sawWhole = false;
                for (int k : section.divisions)
                {
                    EXPECT_TRUE(k == 0 || k == 2) << k;
                    sawSplit |= k == 2;
                    sawWhole |= k == 0;
                }
                EXPECT_TRUE(sawSplit && sawWhole);
                // ReadSection files the shared entries of stereo rotation under channel 0, so
                // there is nothing to look up for a second channel.
                const size_t channels = transformation == kQMAStereoRotation ? 1 : 2;
                for (size_t ch = 0; ch < channels; ++ch)
                {
                    // The first entry of each channel opens it; its last one closes it.
                    auto first = std::find_if(section.entries.begin(), section.entries.end(),
                                              [&](const Section::Entry &e) { return size_t(e.channel) == ch; });
                    auto last = std::find_if(section.entries.rbegin(), section.entries.rend(),
                                             [&](const Section::Entry &e) { return size_t(e.channel) == ch; });
                    // Both searches are sure to find something: a section that was read with ok
                    // set holds at least an opening and a closing entry for each channel looked up
                    // here.
                    EXPECT_EQ(Section::opening, first->kind);
                    EXPECT_EQ(Section::closing, last->kind);
                }
                for (const Section::Entry &e : section.entries)
                {
                    // A scale of 0 is refused by the decoders, as HostilePacketsFail shows, so an
                    // encoder must not write one.
                    EXPECT_NE(0u, e.scale);
                    EXPECT_EQ(1u, e.weight >> 30); // the default emphasis
                }
            }
        }
}

TEST_F(QMACodec, StereoRotationFindsIdenticalAndSilentChannels)
{
    for (const Generation g : {newer, legacy})
    {
        const QMASoundInfo info = LappedInfo(kQMAStereoRotation, kQMAHuffman, 2, 9);
        std::vector<int16_t> input = MakeSignal(sweep, 4096, 2);
        // Copying the left channel over the right makes them identical, which has one correct
        // rotation for the whole packet.
        for (size_t i = 0; i < input.size(); i += 2)
            input[i + 1] = input[i];
        Section section = ReadSection(EncodePackets(g, info, input, 4096)[0].payload, info, 4096);
        ASSERT_TRUE(section.ok);
        size_t internals = 0, rotated = 0;
        for (const Section::Entry &e : section.entries)
            if (e.kind == Section::internal)
            {
                ++internals;
                // 0xA is binary 1010, the code 2 of the opening entries written twice, so the
                // 4-bit field agrees with the 2-bit one.
                rotated += e.rotation == 0xA;
            }
            else if (e.kind == Section::opening)
            {
                EXPECT_EQ(2u, e.rotation);
            }
        EXPECT_GT(internals, 0u);
        EXPECT_EQ(internals, rotated);
        const std::vector<int16_t> decoded = RoundTrip(g, g, info, input, 4096);
        EXPECT_GT(Snr(input, decoded), 25.0);

        const std::vector<int16_t> silent(8192, 0);
        section = ReadSection(EncodePackets(g, info, silent, 4096)[0].payload, info, 4096);
        ASSERT_TRUE(section.ok);
        for (const Section::Entry &e : section.entries)
        {
            EXPECT_EQ(0u, e.rotation);
            // 0x1EF7BDEF is six 5-bit fields of 15 in the low 30 bits. The top two bits hold the
            // emphasis, 1 by default, which makes the whole word 0x5EF7BDEF.
            EXPECT_EQ(0x1EF7BDEFu | (1u << 30), e.weight); // every band field 15
        }
    }
}

TEST_F(QMACodec, WeightAndStepFields)
{
    const QMASoundInfo info = LappedInfo(kQMALappedTransform, kQMAHuffmanPlanes, 1, 10);
    // Energies all below 1: every band field 15.
    std::mt19937 random(8);
    // The samples are -1, 0 or 1, so the band energies stay low enough for every field to reach
    // 15.
    std::vector<int16_t> faint(4096);
    for (int16_t &v : faint)
        v = static_cast<int16_t>(static_cast<int>(random() % 3) - 1);
    QMAEncoderParameters parameters;
    // A value other than the default 1 shows that the emphasis really comes from the parameters:
    // the weight word becomes 0x9EF7BDEF.
    parameters.PeriodicEmphasis = 2;
    for (const Generation g : {newer, legacy})
    {
        const Section section = ReadSection(EncodePackets(g, info, faint, 4096, &parameters)[0].payload, info, 4096);
        ASSERT_TRUE(section.ok);
        for (const Section::Entry &e : section.entries)
            EXPECT_EQ(0x1EF7BDEFu | (2u << 30), e.weight);
        const std::vector<int16_t> decoded = RoundTrip(g, g, info, faint, 4096, &parameters);
        ASSERT_EQ(faint.size(), decoded.size());
        for (size_t i = 0; i < faint.size(); ++i)
            ASSERT_LE(std::abs(faint[i] - decoded[i]), 2) << i;
    }
    // A quantiser step beyond 16 bits is written as 65535.
    parameters = QMAEncoderParameters();
    // A smaller quality scale gives a coarser quantiser, and one this small pushes the step past
    // what the 16-bit field can hold.
    parameters.QualityScale = 1e-6;
    const std::vector<int16_t> loud = MakeSignal(noise, 4096, 1);
    for (const Generation g : {newer, legacy})
    {
        const std::vector<Packet> packets = EncodePackets(g, info, loud, 4096, &parameters);
        const Section section = ReadSection(packets[0].payload, info, 4096);
        ASSERT_TRUE(section.ok);
        size_t capped = 0;
        for (const Section::Entry &e : section.entries)
            capped += e.scale == 65535;
        EXPECT_GT(capped, 0u);
        StreamDecoder decoder(g, info);
        Bytes pcm;
        // The quality is of no interest here; a packet with capped steps only has to remain
        // decodable.
        EXPECT_EQ(0, decoder.Decode(info, packets, pcm));
    }
}

// ---- bad input and hostile packets -------------------------------------------

// Bits written most significant first into bytes.
Bytes PackBits(const std::vector<std::pair<uint32_t, int>> &fields)
{
    Bytes bytes;
    int used = 0;
    for (const auto &field : fields)
        for (int i = field.second - 1; i >= 0; --i)
        {
            if (used % 8 == 0)
                bytes.push_back(0);
            bytes.back() |= static_cast<uint8_t>(((field.first >> i) & 1) << (7 - used % 8));
            ++used;
        }
    while (bytes.size() % 4 != 0)
        bytes.push_back(0);
    return bytes;
}

// A complete mono packet of one 256-sample block (S = 8) with the given
// division code and scale on every sub-block, its 256 coefficients zeros in
// the arithmetic code.
Bytes CompletePacket(uint32_t division, uint32_t scale)
{
    CodecTest::MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(256);
    bits.m_pOutputStream = &output;
    bits.PutBits(0, 1);
    // PutBits takes its bits from the top of the word, so short fields are shifted up: the 2-bit
    // division by 30 and the 16-bit scale by 16.
    bits.PutBits(division << 30, 2);
    // The loop includes its upper bound because the closing entry follows the 2^division entries
    // of the block; division 2 writes five.
    for (uint32_t i = 0; i <= (1u << division); ++i)
    {
        bits.PutBits(0x1EF7BDEFu, 32);
        bits.PutBits(scale << 16, 16);
    }
    bits.PutBits(0, 1);
    Qorda::KGLQordaEncodeContext coder(&bits);
    EXPECT_EQ(0, coder.PrepareEncoder());
    const std::vector<int16_t> zeros(256);
    EXPECT_EQ(256u, coder.EncodeQordaCodeWords(zeros.data(), 256));
    // Without the flush the last bits would be missing, and the packet would fail for being too
    // short and not for the field under test.
    EXPECT_EQ(0, coder.Flush());
    return output.m_data;
}

TEST_F(QMACodec, HostilePacketsFail)
{
    const QMASoundInfo info = LappedInfo(kQMALappedTransform, kQMAArithmetic, 1, 8);
    QMAPacketHeader header;
    header.flags = QMAPacketHeader::kLead;
    header.sampleCount = 256;
    for (const Generation g : {newer, legacy})
    {
        StreamDecoder decoder(g, info);
        std::vector<int16_t> out(256, 7);
        // An accepted packet comes first. It shows that CompletePacket builds a valid stream, so
        // the refusals of division 3 and scale 0 below are due to those values. The buffer starts
        // at 7, which proves that the zeros were really written.
        ASSERT_EQ(0, decoder.DecodePacket(header, CompletePacket(2, 3), out.data()));
        EXPECT_EQ(std::vector<int16_t>(256, 0), out);
    }
    // Complete packets are used where the value itself must be refused. The second marker case has
    // its opening and closing entries in place, so the reader gets as far as that marker before it
    // can fail.
    const std::vector<std::pair<const char *, Bytes>> payloads = {
        // Division code 3 would cut the block below the band layout.
        {"division 3", CompletePacket(3, 1)},
        // A scale of 0 would make every weight infinite.
        {"scale 0", CompletePacket(0, 0)},
        {"first marker 1", PackBits({{1, 1}})},
        {"second marker 1", PackBits({{0, 1}, {0, 2}, {0x1EF7BDEF, 32}, {1, 16}, {0x1EF7BDEF, 32}, {1, 16}, {1, 1}})},
        {"cut in the parameters", PackBits({{0, 1}, {0, 2}, {0x1EF7BDEF, 32}})},
        {"empty", Bytes()},
    };
    for (const Generation g : {newer, legacy})
        for (const auto &payload : payloads)
        {
            SCOPED_TRACE(payload.first);
            StreamDecoder decoder(g, info);
            // 256 mono frames take 512 bytes. A refused packet may leave anything in those, but
            // the 16 bytes behind them must stay as they were.
            Bytes out(512 + 16, 0xA5);
            EXPECT_EQ(1, decoder.DecodePacket(header, payload.second, out.data()));
            for (size_t i = 512; i < out.size(); ++i)
                ASSERT_EQ(0xA5, out[i]);
        }
    // More than 2^20 frames in one packet: refused by both sides before any
    // size is derived from it.
    const std::vector<int16_t> few(16);
    // 0xFFFFFFFF tests the order of the checks: rounding it up to blocks of 256 in 32 bits would
    // wrap to 254 and give no blocks at all. The buffers here are tiny, so the count has to be
    // refused before any sample is read or written.
    for (const uint32_t n : {kQMAMaxPacketFrames + 1, 0xFFFFFFFFu})
        for (const Generation g : {newer, legacy})
        {
            header.sampleCount = n;
            StreamDecoder decoder(g, info);
            Bytes out(16);
            EXPECT_EQ(1, decoder.DecodePacket(header, CompletePacket(0, 1), out.data()));
            StreamEncoder encoder(g, info);
            Bytes payload;
            EXPECT_EQ(1, encoder.EncodePacket(header, few.data(), payload));
        }
}

TEST_F(QMACodec, EncodersRefuseWorkWithoutARecordAndBadParameters)
{
    const std::vector<int16_t> samples(1024);
    QMAPacketHeader header;
    header.flags = QMAPacketHeader::kLead;
    header.sampleCount = 512;
    CodecTest::MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(256);
    bits.m_pOutputStream = &output;
    Qorda::KGLSoundEncoder encoder;
    EXPECT_EQ(1, encoder.EncodeSound(&bits, header, samples.data()));
    // Degree 13 is one above the limit. After this refusal the encoder must be as unusable as
    // before any Initialize, with nothing left from the rejected record.
    QMASoundInfo bad = LappedInfo(kQMALappedTransform, kQMAHuffman, 1, 13);
    EXPECT_EQ(1, encoder.Initialize(bad));
    EXPECT_EQ(1, encoder.EncodeSound(&bits, header, samples.data()));
    QMAEncoder legacyEncoder;
    PacketEncodeContext context;
    EXPECT_EQ(1, legacyEncoder.EncodeSound(&context, header, samples.data()));
    EXPECT_EQ(1, legacyEncoder.Initialize(bad));
    EXPECT_EQ(1, legacyEncoder.EncodeSound(&context, header, samples.data()));
    Qorda::KGLSoundDecoder decoder;
    CodecTest::MemoryInput input(Bytes(64));
    Qorda::KGLDecodeBitStream in(64);
    in.AttachInputStream(&input);
    std::vector<int16_t> out(1024);
    EXPECT_EQ(1, decoder.DecodeSound(&in, header, out.data()));

    // The object that refused a record above can still be initialised with a valid one.
    ASSERT_EQ(0, encoder.Initialize(LappedInfo(kQMALappedTransform, kQMAHuffman, 1, 10)));
    QMAEncoderParameters parameters;
    parameters.QualityScale = 0.75;
    parameters.PeriodicEmphasis = 7;
    ASSERT_EQ(0, encoder.SetParameter(parameters));
    // The emphasis has two bits in the weight word, so 7 is limited to 3 on entry; otherwise it
    // would not fit the field.
    EXPECT_EQ(3, encoder.GetParameter().PeriodicEmphasis);
    // NaN needs its own case because it compares false with everything, so a test for values below
    // or equal to zero lets it through.
    for (const double scale : {0.0, -1.0, std::nan(""), HUGE_VAL})
    {
        QMAEncoderParameters refused = parameters;
        refused.QualityScale = scale;
        EXPECT_EQ(1, encoder.SetParameter(refused)) << scale;
        // A refusal must leave the earlier parameters in force, so the scale is still the 0.75 set
        // above.
        EXPECT_EQ(0.75, encoder.GetParameter().QualityScale);
    }
    // Initialize returns the parameters to their defaults.
    ASSERT_EQ(0, encoder.Initialize(LappedInfo(kQMALappedTransform, kQMAHuffman, 1, 10)));
    EXPECT_EQ(0.5, encoder.GetParameter().QualityScale);
}

TEST_F(QMACodec, MutatedPayloadsFailOrDecodeWithinTheOutput)
{
    struct Stream
    {
        uint32_t transformation;
        int32_t architecture;
        uint32_t channels;
        uint32_t bits;
    };
    const Stream streams[] = {
        {kQMAStereoRotation, kQMAHuffman, 2, 16},     {kQMALappedTransform, kQMAHuffmanPlanes, 2, 16},
        {kQMALappedTransform, kQMAArithmetic, 1, 16}, {kQMAStereoRotation, kQMAGamma, 2, 16},
        {kQMALossless, kQMAHuffmanPlanes, 2, 16},     {kQMALossless, kQMAHuffmanPlanes, 1, 8},
    };
    const int kIterations = 10000;
    for (const Stream &s : streams)
    {
        SCOPED_TRACE(testing::Message() << std::hex << s.transformation << std::dec << " arch " << s.architecture);
        QMASoundInfo info = LappedInfo(s.transformation, s.architecture, s.channels, 8);
        info.bitsPerSample = s.bits;
        const std::vector<int16_t> input = MakeSignal(bursts, 600, s.channels);
        Bytes pcm = ToBytes(input);
        // The signal always has 16-bit samples, so the 8-bit stream takes just the first half of
        // the bytes. Their meaning does not matter, as the test needs only a payload of the right
        // length.
        pcm.resize(size_t(600) * FrameBytes(info));
        StreamEncoder encoder(newer, info);
        std::vector<Packet> packets;
        ASSERT_EQ(0, encoder.Encode(info, pcm, 300, packets));
        // The seed is fixed, so a failing iteration number leads back to the same damaged payload
        // on the next run.
        std::mt19937 random(17);
        // Both decoders are kept for the whole stream. A packet is therefore also decoded from the
        // state that a failed one left behind, which new decoders would not show.
        StreamDecoder decoders[2] = {StreamDecoder(newer, info), StreamDecoder(legacy, info)};
        const size_t bytes = size_t(300) * FrameBytes(info);
        Bytes out(bytes + 32);
        int failures = 0;
        for (int iteration = 0; iteration < kIterations; ++iteration)
        {
            const Packet &packet = packets[iteration % 2];
            Bytes payload = packet.payload;
            // The damage is a cut at any length, down to an empty payload, or one to four flipped
            // bits, or one replaced byte followed by a cut of up to half the payload. The length
            // is changed last in the third case, so the index is always within the payload.
            switch (random() % 3)
            {
            case 0:
                payload.resize(random() % (payload.size() + 1));
                break;
            case 1:
                for (uint32_t flips = 1 + random() % 4; flips != 0; --flips)
                    payload[random() % payload.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            default:
                payload[random() % payload.size()] = static_cast<uint8_t>(random());
                payload.resize(payload.size() - random() % (payload.size() / 2 + 1));
                break;
            }
            for (StreamDecoder &decoder : decoders)
            {
                // The legacy decoder refuses the gamma stream when it is set up, and is passed
                // over for it.
                if (decoder.Status() != 0)
                    continue;
                // Refilled before every call, so a stray write is reported for the iteration and
                // decoder that made it.
                std::fill(out.begin(), out.end(), 0xA5);
                const int result = decoder.DecodePacket(packet.header, payload, out.data());
                // A damaged packet may decode to wrong samples or fail; both are accepted. The
                // result has to be 0 or 1 for the sum below to count failures.
                ASSERT_TRUE(result == 0 || result == 1);
                failures += result;
                for (size_t i = bytes; i < out.size(); ++i)
                    ASSERT_EQ(0xA5, out[i]) << "iteration " << iteration;
            }
        }
        // The number of failures is printed for information and is not checked, because some
        // damage still gives a valid stream.
        std::printf("qma mutation %x %d: %d of %d decodes failed\n", s.transformation, s.architecture, failures,
                    2 * kIterations);
    }
}

} // namespace
