// Packets of QMA streams in memory for the codec tests, the mutation harness
// and the benchmark: both generations' encoders and decoders driven over
// byte vectors, one payload per packet.
#pragma once

#include "codec/kgl_bit_stream.h"
#include "codec/qorda_decode_context.h"
#include "codec/qorda_encode_context.h"
#include "common/kovaragl/kgl_sound_decoder.h"
#include "common/kovaragl/kgl_sound_encoder.h"
#include "common/kovaragl/qma_decoder.h"
#include "common/kovaragl/qma_encoder.h"
#include "common/kovaragl/qma_sound_info.h"
#include "tests/support/codec/code_stream_helpers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace QMATest {

// Carries interleaved PCM through either codec generation and back, entirely in byte vectors.
// StreamEncoder cuts the PCM into packets and keeps each payload beside its header; StreamDecoder
// takes those pairs in the same order and rebuilds one buffer. The newer generation gets a fresh
// bit stream for each packet, while the legacy one reuses a context member that is emptied or
// refilled per packet. The codec objects last as long as their wrapper, and the constructors keep
// the result of initializing them. Encode and Decode check that result first; callers of the
// single-packet methods read Status() themselves.
typedef std::vector<uint8_t> Bytes;

enum Generation
{
    newer,
    legacy
};

struct Packet
{
    QMAPacketHeader header;
    Bytes payload;
};

// A legacy decode context whose source is one packet at a time.
class PacketDecodeContext : public QordaDecodeContext
{
public:
    // Copies the payload, so the caller's vector need not outlive the call.
    void SetPacket(const Bytes &payload)
    {
        m_data = payload;
        m_position = 0;
        // Bytes buffered from the previous packet must not be read as the start of this one.
        FlushBuffer();
    }
    uint32_t ReadNextData(void *pBuffer, uint32_t nSize) override
    {
        // Clamps the read to what is left: with 10 bytes and the position at 8, a request for 4
        // returns 2 and the next returns 0. The position therefore never passes the size, and the
        // subtraction cannot wrap.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(nSize, m_data.size() - m_position));
        if (n != 0)
            std::memcpy(pBuffer, m_data.data() + m_position, n);
        m_position += n;
        return n;
    }

private:
    Bytes m_data;
    size_t m_position = 0;
};

// A legacy encode context that gathers the bytes of one packet at a time.
class PacketEncodeContext : public QordaEncodeContext
{
public:
    PacketEncodeContext() : QordaEncodeContext(4096) {}
    uint32_t WriteNextData(const void *pBuffer, uint32_t nSize) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
        // Appends, because one packet may arrive over several calls; EncodePacket empties the
        // vector between packets.
        m_data.insert(m_data.end(), p, p + nSize);
        return nSize;
    }
    Bytes m_data;
};

inline uint32_t FrameBytes(const QMASoundInfo &info)
{
    // Any depth other than 8 counts as two bytes a sample, so 2 channels of 16 bits make 4 bytes a
    // frame.
    return info.channelCount * (info.bitsPerSample == 8 ? 1 : 2);
}

// Encodes frames of interleaved samples in packets of at most packetFrames
// frames, the first (and every leadEvery-th) a lead packet.  Returns 0, or
// the first failing EncodeSound's result (the packets before it kept).
class StreamEncoder
{
public:
    StreamEncoder(Generation generation, const QMASoundInfo &info) : m_generation(generation)
    {
        // Only the chosen generation is initialized; the other codec member stays unused.
        m_status = generation == newer ? m_newer.Initialize(info) : m_legacy.Initialize(info);
    }

    int SetParameter(const QMAEncoderParameters &parameters)
    {
        return m_generation == newer ? m_newer.SetParameter(parameters) : m_legacy.SetParameter(parameters);
    }

    // The samples must hold header.sampleCount frames. The payload is replaced even when the
    // result is a failure.
    int EncodePacket(const QMAPacketHeader &header, const void *samples, Bytes &payload)
    {
        int result;
        if (m_generation == newer) {
            CodecTest::MemoryOutput output;
            Qorda::KGLEncodeBitStream bits(4096);
            bits.m_pOutputStream = &output;
            result = m_newer.EncodeSound(&bits, header, samples);
            // Bits still held by the stream reach the output only here, so this comes before the
            // payload is copied. A failed flush turns the result into 1.
            if (bits.Flush() != 0)
                result = 1;
            payload = output.m_data;
        } else {
            m_context.m_data.clear();
            result = m_legacy.EncodeSound(&m_context, header, samples);
            if (m_context.FlushOut() != 0)
                result = 1;
            payload = m_context.m_data;
        }
        return result;
    }

    int Encode(const QMASoundInfo &info, const Bytes &pcm, uint32_t packetFrames, std::vector<Packet> &packets,
               uint32_t leadEvery = 0)
    {
        if (m_status != 0)
            return m_status;
        const uint32_t frameBytes = FrameBytes(info);
        // Whole frames only: trailing bytes short of a frame are not encoded.
        const uint32_t frames = static_cast<uint32_t>(pcm.size() / frameBytes);
        // 2500 frames in packets of 1000 give 1000, 1000 and 500. packetFrames must be above zero,
        // or the loop never advances.
        for (uint32_t at = 0, index = 0; at < frames; at += packetFrames, ++index) {
            Packet packet;
            packet.header.sampleCount = std::min(packetFrames, frames - at);
            // With leadEvery 3, packets 0, 3 and 6 lead; with 0 only the first does, and the test
            // before the modulo avoids dividing by zero.
            const bool lead = index == 0 || (leadEvery != 0 && index % leadEvery == 0);
            packet.header.flags = lead ? QMAPacketHeader::kLead : 0;
            const int result = EncodePacket(packet.header, pcm.data() + size_t(at) * frameBytes, packet.payload);
            if (result != 0)
                return result;
            // Packets are added after whatever the caller's vector already holds.
            packets.push_back(packet);
        }
        return 0;
    }

    int Status() const { return m_status; }

private:
    Generation m_generation;
    Qorda::KGLSoundEncoder m_newer;
    QMAEncoder m_legacy;
    PacketEncodeContext m_context;
    int m_status;
};

class StreamDecoder
{
public:
    StreamDecoder(Generation generation, const QMASoundInfo &info) : m_generation(generation)
    {
        m_status = generation == newer ? m_newer.Initialize(info) : m_legacy.Initialize(info);
    }

    int DecodePacket(const QMAPacketHeader &header, const Bytes &payload, void *output)
    {
        if (m_generation == newer) {
            // Input and bit stream live for this one call, so unread bits of a payload never run
            // into the next packet.
            CodecTest::MemoryInput input(payload);
            Qorda::KGLDecodeBitStream bits(4096);
            bits.AttachInputStream(&input);
            return m_newer.DecodeSound(&bits, header, output);
        }
        m_context.SetPacket(payload);
        return m_legacy.DecodeSound(&m_context, header, output);
    }

    // Decodes every packet into one buffer; 0, or the first failure.
    int Decode(const QMASoundInfo &info, const std::vector<Packet> &packets, Bytes &pcm)
    {
        if (m_status != 0)
            return m_status;
        pcm.clear();
        for (const Packet &packet : packets) {
            const size_t at = pcm.size();
            // Grows the buffer before decoding, and the write pointer is taken afterwards because
            // resizing may move the data. If the packet fails, its space stays at the end of the
            // buffer.
            pcm.resize(at + size_t(packet.header.sampleCount) * FrameBytes(info));
            const int result = DecodePacket(packet.header, packet.payload, pcm.data() + at);
            if (result != 0)
                return result;
        }
        return 0;
    }

    int Status() const { return m_status; }

private:
    Generation m_generation;
    Qorda::KGLSoundDecoder m_newer;
    QMADecoder m_legacy;
    PacketDecodeContext m_context;
    int m_status;
};

// Fixes 44100 Hz, 16 bits and a lapping degree of 1; callers wanting another rate or depth change
// the returned record.
inline QMASoundInfo LappedInfo(uint32_t transformation, int32_t architecture, uint32_t channels, uint32_t degree)
{
    QMASoundInfo info;
    info.version = kQMAVersion;
    info.transformation = transformation;
    info.architecture = architecture;
    info.channelCount = channels;
    info.sampleRate = 44100;
    info.subbandDegree = degree;
    info.lappingDegree = 1;
    info.bitsPerSample = 16;
    return info;
}

inline Bytes ToBytes(const std::vector<int16_t> &samples)
{
    Bytes bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(samples[i]);
        // Going through uint16_t shifts the plain bit pattern of a negative sample: -2 is 0xFFFE
        // and is stored low byte first as FE FF.
        bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
    }
    return bytes;
}

inline std::vector<int16_t> ToSamples(const Bytes &bytes)
{
    // Halving the size drops an odd last byte.
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

} // namespace QMATest
