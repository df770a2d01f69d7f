// Readers of QMA sound packets through both generations' decoders.  An input
// is a 40-byte sound information record followed by packets, each its
// 8-byte header, a 32-bit payload length and the payload.
#include "fuzz_harness.h"

#include "tests/support/kovaragl/qma_stream_helpers.h"

#include "base/nsl_little_endian.h"
#include "codec/kernels/qdi_transform.h"
#include "common/kovaragl/kgl_codec_kernels.h"

#include <cmath>

namespace {

using namespace QMATest;

// Builds encoded sound streams as seeds, then splits arbitrary bytes back into packets and decodes
// them into guarded buffers. MakeStream synthesises PCM, encodes it and serialises it in the
// layout that Read parses, so the two must change together. Read goes through the input once per
// decoder generation, with a fresh decoder each time that keeps its state from packet to packet.
// The codec tables have to be built by SetUp before any encoding or decoding.
Fuzz::Bytes MakeStream(const QMASoundInfo &info, uint32_t frames, uint32_t packetFrames)
{
    Bytes pcm(size_t(frames) * FrameBytes(info));
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < info.channelCount; ++c) {
            // The amplitude is 9000 for the first 300 frames of every 700 and 900 for the other
            // 400, so a stream has loud and quiet stretches. Channel c runs at c + 1 times the
            // base frequency, which keeps stereo channels different.
            const int v = static_cast<int>(9000.0 * std::sin(0.02 * i * (c + 1)) * (i % 700 < 300 ? 1.0 : 0.1));
            uint8_t *p = pcm.data() + (size_t(i) * info.channelCount + c) * (info.bitsPerSample / 8);
            if (info.bitsPerSample == 8) {
                // Eight-bit samples are unsigned around 128: a peak of 9000 gives 128 + 35 = 163.
                p[0] = static_cast<uint8_t>(128 + v / 256);
            } else {
                p[0] = static_cast<uint8_t>(v);
                p[1] = static_cast<uint8_t>(v >> 8);
            }
        }
    StreamEncoder encoder(newer, info);
    std::vector<Packet> packets;
    encoder.Encode(info, pcm, packetFrames, packets, 2);
    Fuzz::Bytes bytes(QMASoundInfo::kSize);
    info.Write(bytes.data());
    for (const Packet &packet : packets) {
        uint8_t header[QMAPacketHeader::kSize + 4];
        packet.header.Write(header);
        nsl::PutU32(header + QMAPacketHeader::kSize, static_cast<uint32_t>(packet.payload.size()));
        bytes.insert(bytes.end(), header, header + sizeof(header));
        bytes.insert(bytes.end(), packet.payload.begin(), packet.payload.end());
    }
    return bytes;
}

class SoundPacketReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "qma_sound_packets"; }
    uint32_t SeedNumber() const override { return 0x0A3A; }
    void SetUp() override
    {
        qordaInitializeTransformTables();
        BuildDctTables();
    }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The seeds are encoded right here, so the tables are built first, whether or not SetUp
        // has already run.
        SetUp();
        struct Kind
        {
            const char *name;
            uint32_t transformation;
            int32_t architecture;
            uint32_t channels, bits;
        };
        const Kind kinds[] = {
            {"stereo rotation, huffman", kQMAStereoRotation, kQMAHuffman, 2, 16},
            {"mono, huffman planes", kQMALappedTransform, kQMAHuffmanPlanes, 1, 16},
            {"stereo, arithmetic", kQMALappedTransform, kQMAArithmetic, 2, 16},
            {"stereo rotation, gamma", kQMAStereoRotation, kQMAGamma, 2, 16},
            {"lossless 16", kQMALossless, kQMAHuffmanPlanes, 2, 16},
            {"lossless 8", kQMALossless, kQMAHuffmanPlanes, 1, 8},
        };
        for (const Kind &kind : kinds) {
            QMASoundInfo info = LappedInfo(kind.transformation, kind.architecture, kind.channels, 8);
            // Set before MakeStream, which takes both the PCM size and the sample format from this
            // field.
            info.bitsPerSample = kind.bits;
            seeds.push_back(Fuzz::MakeSeed(kind.name, MakeStream(info, 1400, 500)));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (input.size() < QMASoundInfo::kSize)
            return;
        QMASoundInfo info;
        info.Read(input.data());
        for (const Generation generation : {newer, legacy}) {
            StreamDecoder decoder(generation, info);
            if (decoder.Status() != 0) {
                // An unmutated seed must be accepted by the newer decoder; the legacy one may
                // refuse it.
                check.Expect(!check.Intact() || generation == legacy, "seed record refused");
                continue;
            }
            size_t at = QMASoundInfo::kSize;
            // Each pass consumes at least the header and length word, so the loop ends; a shorter
            // tail is ignored.
            while (at + QMAPacketHeader::kSize + 4 <= input.size()) {
                QMAPacketHeader header;
                header.Read(input.data() + at);
                const uint32_t length = nsl::GetU32(input.data() + at + QMAPacketHeader::kSize);
                at += QMAPacketHeader::kSize + 4;
                // The stored length may exceed what is left: 4000 declared with 20 bytes remaining
                // takes 20, and the decoder gets a truncated payload.
                const size_t take = std::min<size_t>(length, input.size() - at);
                const Bytes payload(input.begin() + at, input.begin() + at + take);
                at += take;
                // Packets beyond the frame limit are refused before anything
                // is written: a small buffer with guard bytes shows it.
                const bool oversized = header.sampleCount > kQMAMaxPacketFrames;
                const size_t bytes = oversized ? 0 : size_t(header.sampleCount) * FrameBytes(info);
                // The last 16 bytes are the guard. For 500 frames of 4 bytes, the buffer is 2016
                // bytes and the guard starts at 2000.
                Bytes out(bytes + 16, 0xA5);
                const int result = decoder.DecodePacket(header, payload, out.data());
                check.Expect(result == 0 || result == 1, "result outside 0 and 1");
                check.Expect(!oversized || result == 1, "oversized packet decoded");
                check.Expect(!check.Intact() || result == 0, "seed packet failed");
                // Runs whatever the result was, since a failed packet must not touch the guard
                // either.
                for (size_t i = bytes; i < out.size(); ++i)
                    if (out[i] != 0xA5) {
                        check.Fail(Fuzz::kindResult, "write past the output");
                        return;
                    }
            }
        }
    }
};

Fuzz::Registration<SoundPacketReader> s_soundPackets;

} // namespace
