// QMA sound files in memory for the decoder tests and the mutation harness:
// files written by the media-file writer (one packet per write), the packets
// read back out of a file, and hand-built files around chosen chunks.
#pragma once

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/media/kgl_media_file.h"
#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/kovaragl/qma_stream_helpers.h"

#include <cmath>
#include <string>
#include <vector>

namespace QMATest {

inline Bytes FileBytes(KSystem::KSmartBuffer &file)
{
    Bytes bytes(static_cast<size_t>(file.GetLength()));
    if (!bytes.empty())
        file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// frames of a 16-bit (or 8-bit) test signal: tones whose loudness changes
// every 700 frames, different on each channel.
inline Bytes Signal(const QMASoundInfo &info, uint32_t frames)
{
    Bytes pcm(size_t(frames) * FrameBytes(info));
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < info.channelCount; ++c) {
            const int v = static_cast<int>(9000.0 * std::sin(0.02 * i * (c + 1)) * (i % 1400 < 700 ? 1.0 : 0.3));
            uint8_t *p = pcm.data() + (size_t(i) * info.channelCount + c) * (info.bitsPerSample / 8);
            if (info.bitsPerSample == 8) {
                p[0] = static_cast<uint8_t>(128 + v / 256);
            } else {
                p[0] = static_cast<uint8_t>(v);
                p[1] = static_cast<uint8_t>(v >> 8);
            }
        }
    return pcm;
}

// A sound-only file of the PCM in packets of packetFrames (every leadEvery-th
// a lead packet), with an optional description; empty when writing fails.
inline Bytes WriteSoundFile(const QMASoundInfo &info, const Bytes &pcm, uint32_t packetFrames, uint32_t leadEvery,
                            const wchar_t *pwszDescription = nullptr)
{
    KSystem::KSmartBuffer file;
    Qorda::KGLMediaFileWriter writer;
    uint8_t record[QMASoundInfo::kSize];
    info.Write(record);
    if (writer.Open(&file, Qorda::KGLMediaFileWriter::descriptionSound, false) != 0 ||
        writer.BeginHeader(0, leadEvery, 1) != 0 || writer.WriteSoundInfo(record) != 0 ||
        (pwszDescription != nullptr && writer.WriteDescription(pwszDescription) != 0) || writer.EndHeader() != 0 ||
        writer.BeginStream() != 0)
        return Bytes();
    const uint32_t frameBytes = FrameBytes(info);
    const uint32_t frames = static_cast<uint32_t>(pcm.size() / frameBytes);
    for (uint32_t at = 0; at < frames; at += packetFrames) {
        const uint32_t n = std::min(packetFrames, frames - at);
        if (writer.WriteSoundData(pcm.data() + size_t(at) * frameBytes, n) != 0)
            return Bytes();
    }
    if (writer.EndStream(0) != 0 || writer.Close() != 0)
        return Bytes();
    return FileBytes(file);
}

// The "SoundStm" packets of a file, in stream order.
inline std::vector<Packet> ReadPackets(const Bytes &bytes)
{
    std::vector<Packet> packets;
    KSystem::KSmartBuffer file;
    if (!bytes.empty())
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    Qorda::KGLMediaFile media;
    if (media.Open(&file, false) != 0)
        return packets;
    while (media.Descend(nullptr) == 0) {
        Bytes body(static_cast<size_t>(media.GetCurrentRecord()->m_nLength));
        if (!body.empty())
            media.Read(body.data(), static_cast<uint32_t>(body.size()));
        if (media.IsCurrentChunk("SoundStm") && body.size() >= QMAPacketHeader::kSize) {
            Packet packet;
            packet.header.Read(body.data());
            packet.payload.assign(body.begin() + QMAPacketHeader::kSize, body.end());
            packets.push_back(packet);
        }
        media.Ascend();
    }
    return packets;
}

// A "SoundStm" chunk of a packet.
inline Bytes PacketChunk(const Packet &packet)
{
    Bytes body(QMAPacketHeader::kSize);
    packet.header.Write(body.data());
    body.insert(body.end(), packet.payload.begin(), packet.payload.end());
    return chunk_bytes::Chunk("SoundStm", body);
}

// A sound file of the information and the given stream chunks.
inline Bytes BuildSoundFile(const QMASoundInfo &info, const std::vector<Bytes> &streamChunks)
{
    using namespace chunk_bytes;
    Bytes fileHeader;
    for (uint32_t v : {0x00020100u, 0x100u, 0u, 0u, 0u})
        Put32(fileHeader, v);
    Bytes record(QMASoundInfo::kSize);
    info.Write(record.data());
    Bytes stream;
    for (const Bytes &chunk : streamChunks)
        stream = stream + chunk;
    return FileHeader(0x03000100, "Quantised Multichannel Audio") +
           Chunk("Header  ", Chunk("FileHdr ", fileHeader) + Chunk("SoundInf", record)) + Chunk("Stream  ", stream);
}

} // namespace QMATest
