// QDI files of the previous generation held in memory, for the legacy
// tests and the mutation harness: memory files written and read back, the
// chunk listing of a file, and images of the legacy image object.
#pragma once

#include "base/system/nsl_file_object.h"
#include "codec/ksys_chunk_records.h"
#include "codec/nmc_file.h"
#include "codec/qdi_file.h"
#include "common/kovaragl/qma_sound_info.h"
#include "kernels/ngl_image_buffer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace LegacyQdiFile {

typedef std::vector<uint8_t> Bytes;

// A memory file that the writer can create a container in.
struct WriteFile
{
    NMemoryFile file;
    WriteFile() { file.Create(4096); }
    Bytes Contents()
    {
        Bytes bytes(file.GetLength());
        file.Seek(0, NSLFileObject::FromBegin);
        if (!bytes.empty())
            bytes.resize(file.Read(bytes.data(), static_cast<uint32_t>(bytes.size())));
        return bytes;
    }
};

// A memory file reading a copy of the bytes in place.
struct ReadFile
{
    Bytes bytes;
    NMemoryFile file;
    explicit ReadFile(const Bytes &b) : bytes(b)
    {
        if (bytes.empty())
            bytes.push_back(0);
        file.Attach(bytes.data(), static_cast<uint32_t>(b.size()));
    }
};

struct Chunk
{
    std::string id; // "Header  /FileHdr " for nested chunks
    uint64_t length;
    Bytes body; // the first 64 bytes
};

inline std::string ChunkName(uint64_t id)
{
    uint8_t bytes[8];
    KSystem::ChunkBytes::Store64(bytes, id);
    return std::string(reinterpret_cast<const char *>(bytes), 8);
}

inline void ListInto(NMCFile &file, const std::string &prefix, std::vector<Chunk> &out, int depth)
{
    while (file.Descend(nullptr) == NSL_RESULT_SUCCESS) {
        Chunk chunk;
        chunk.id = prefix + ChunkName(file.GetCurrentChunkId());
        chunk.length = file.GetLargeLength();
        chunk.body.resize(64);
        chunk.body.resize(file.Read(chunk.body.data(), 64));
        const std::string name = ChunkName(file.GetCurrentChunkId());
        out.push_back(chunk);
        if (depth == 0 && (name == "Header  " || name == "Stream  ")) {
            file.Seek(0, NSLFileObject::FromBegin);
            ListInto(file, prefix + name + "/", out, depth + 1);
        }
        file.Ascend();
    }
}

// Every chunk of the container, in file order, the children of "Header  "
// and "Stream  " after their parent.
inline std::vector<Chunk> ListChunks(const Bytes &bytes, NMCFile::FILE_HEADER *pHeader = nullptr)
{
    std::vector<Chunk> chunks;
    ReadFile source(bytes);
    NMCFile file;
    if (file.Open(&source.file, nullptr) != NSL_RESULT_SUCCESS)
        return chunks;
    if (pHeader != nullptr)
        *pHeader = file.GetFileHeader();
    ListInto(file, "", chunks, 0);
    file.Close();
    return chunks;
}

inline std::vector<std::string> ChunkIds(const std::vector<Chunk> &chunks)
{
    std::vector<std::string> ids;
    for (const Chunk &c : chunks)
        ids.push_back(c.id);
    return ids;
}

inline const Chunk *FindChunk(const std::vector<Chunk> &chunks, const std::string &id)
{
    for (const Chunk &c : chunks)
        if (c.id == id)
            return &c;
    return nullptr;
}

inline uint32_t Word(const Bytes &bytes, size_t offset)
{
    return bytes.size() >= offset + 4 ? KSystem::ChunkBytes::Load32(bytes.data() + offset) : 0xDEADBEEFu;
}

// Pixel bytes of an image, line by line as the header addresses them.
inline Bytes ImagePixels(const NGL_IMAGE_INFO *image, uint32_t bytesPerPixel)
{
    Bytes bytes;
    if (image == nullptr)
        return bytes;
    for (int32_t y = 0; y < image->height; ++y) {
        const uint8_t *row = image->pixels + static_cast<intptr_t>(y) * image->bytesPerLine;
        bytes.insert(bytes.end(), row, row + static_cast<size_t>(image->width) * bytesPerPixel);
    }
    return bytes;
}

// Fills an image with a pattern that differs in every channel.
inline void Paint(NGL_IMAGE_INFO *image, uint32_t seed)
{
    const uint32_t step = image->bitsPerPixel / 8;
    for (int32_t y = 0; y < image->height; ++y) {
        uint8_t *row = image->pixels + static_cast<intptr_t>(y) * image->bytesPerLine;
        for (int32_t x = 0; x < image->width; ++x)
            for (uint32_t k = 0; k < step; ++k)
                row[x * step + k] = static_cast<uint8_t>((x * (3 + k) + y * (7 - k) + seed * 29 + k * 51) & 0xFF);
    }
}

// The sound of the sample animations: 16-bit stereo at 22050 Hz, preset 4.
inline QDIFile::SOUND_INFO_HEADER SoundInfo()
{
    QMASoundInfo info;
    info.channelCount = 2;
    info.sampleRate = 22050;
    info.bitsPerSample = 16;
    QMAEncoderParameters preset;
    preset.LoadPreset(4, info, false);
    QDIFile::SOUND_INFO_HEADER header;
    info.Write(header.m_bytes);
    return header;
}

// Interleaved stereo samples of a tone.
inline std::vector<int16_t> Samples(uint32_t frames, uint32_t seed)
{
    std::vector<int16_t> s(frames * 2);
    for (uint32_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(3000 * std::sin((i + seed * 17) * 0.05));
    return s;
}

// Host files of the peer helpers.
inline bool WriteBytes(const std::string &path, const Bytes &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

inline bool ReadBytes(const std::string &path, Bytes &bytes)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    bytes.clear();
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) != 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return true;
}

inline void Put32(Bytes &b, uint32_t v)
{
    uint8_t bytes[4];
    KSystem::ChunkBytes::Store32(bytes, v);
    b.insert(b.end(), bytes, bytes + 4);
}

} // namespace LegacyQdiFile
