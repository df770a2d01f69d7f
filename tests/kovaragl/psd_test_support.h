// Shared helpers of the layered-file tests: a builder of PSD files byte by
// byte (big-endian), memory files, and a file whose disk fills up.
#pragma once

#include "common/kovara/ksys_smart_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace psd_test {

using Bytes = std::vector<uint8_t>;

inline void U8(Bytes &b, uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
inline void U16(Bytes &b, uint32_t v)
{
    U8(b, v >> 8);
    U8(b, v);
}
inline void U32(Bytes &b, uint32_t v)
{
    U16(b, v >> 16);
    U16(b, v);
}
inline void Text(Bytes &b, const char *p)
{
    while (*p)
        U8(b, static_cast<uint8_t>(*p++));
}
inline void Append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// A channel's data as stored: the compression word and the rows.
struct Channel
{
    int16_t id;
    Bytes data;
};

// Raw rows of one value.
inline Channel RawChannel(int16_t id, uint32_t countPixel, uint8_t value)
{
    Channel c{id, {}};
    U16(c.data, 0);
    c.data.insert(c.data.end(), countPixel, value);
    return c;
}

struct LayerSpec
{
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::vector<Channel> channels;
    const char *key = "norm";
    uint8_t opacity = 255;
    uint8_t flags = 0;
    // Empty, or top, left, bottom, right and the default colour, stored in
    // the first maskLength of the mask data's 20 bytes.
    std::vector<int32_t> mask;
    uint32_t maskLength = 20;
    std::string name;
    // Additional-information blocks, already encoded.
    Bytes blocks;
};

inline Bytes Block(const char *key, const Bytes &data)
{
    Bytes b;
    Text(b, "8BIM");
    Text(b, key);
    U32(b, static_cast<uint32_t>(data.size()));
    Append(b, data);
    return b;
}

struct FileSpec
{
    uint32_t channels = 3, width = 4, height = 4, mode = 3, bits = 8;
    std::vector<LayerSpec> layers;
    int32_t layerCountSign = 1;
    // Compression word and planes; empty: a raw black image.
    Bytes merged;
};

inline Bytes BuildPsd(const FileSpec &spec)
{
    Bytes f;
    Text(f, "8BPS");
    U16(f, 1);
    f.insert(f.end(), 6, 0);
    U16(f, spec.channels);
    U32(f, spec.height);
    U32(f, spec.width);
    U16(f, spec.bits);
    U16(f, spec.mode);
    U32(f, 0); // colour-mode data
    U32(f, 0); // image resources
    Bytes info;
    U16(info, static_cast<uint32_t>(static_cast<int32_t>(spec.layers.size()) * spec.layerCountSign));
    for (const LayerSpec &l : spec.layers)
    {
        U32(info, static_cast<uint32_t>(l.top));
        U32(info, static_cast<uint32_t>(l.left));
        U32(info, static_cast<uint32_t>(l.bottom));
        U32(info, static_cast<uint32_t>(l.right));
        U16(info, static_cast<uint32_t>(l.channels.size()));
        for (const Channel &c : l.channels)
        {
            U16(info, static_cast<uint16_t>(c.id));
            U32(info, static_cast<uint32_t>(c.data.size()));
        }
        Text(info, "8BIM");
        Text(info, l.key);
        U8(info, l.opacity);
        U8(info, 0);
        U8(info, l.flags);
        U8(info, 0);
        Bytes extra;
        if (l.mask.empty())
            U32(extra, 0);
        else
        {
            Bytes mask;
            for (int i = 0; i < 4; ++i)
                U32(mask, static_cast<uint32_t>(l.mask[i]));
            U8(mask, static_cast<uint32_t>(l.mask[4]));
            U8(mask, 0);
            U16(mask, 0);
            mask.resize(l.maskLength < mask.size() ? l.maskLength : mask.size());
            U32(extra, static_cast<uint32_t>(mask.size()));
            Append(extra, mask);
        }
        U32(extra, 0);
        U8(extra, static_cast<uint32_t>(l.name.size()));
        Text(extra, l.name.c_str());
        for (size_t n = 1 + l.name.size(); n % 4 != 0; ++n)
            U8(extra, 0);
        Append(extra, l.blocks);
        U32(info, static_cast<uint32_t>(extra.size()));
        Append(info, extra);
    }
    for (const LayerSpec &l : spec.layers)
        for (const Channel &c : l.channels)
            Append(info, c.data);
    Bytes layerAndMask;
    U32(layerAndMask, static_cast<uint32_t>(info.size()));
    Append(layerAndMask, info);
    U32(layerAndMask, 0); // global mask information
    U32(f, spec.layers.empty() ? 0 : static_cast<uint32_t>(layerAndMask.size()));
    if (!spec.layers.empty())
        Append(f, layerAndMask);
    if (spec.merged.empty())
    {
        U16(f, 0);
        f.insert(f.end(), static_cast<size_t>(spec.channels) * spec.width * spec.height, 0);
    }
    else
        Append(f, spec.merged);
    return f;
}

inline void Fill(KSystem::KSmartBuffer &file, const Bytes &bytes)
{
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.SetEndOfFile();
    file.Seek(0, KSystem::KFileInterface::seekBegin);
}

inline Bytes Contents(KSystem::KSmartBuffer &file)
{
    Bytes b(static_cast<size_t>(file.GetLength()));
    file.ReadAt(0, b.data(), static_cast<uint32_t>(b.size()));
    return b;
}

// A memory file that takes at most m_capacity bytes: a write past it is
// short, as on a full disk.
class FullDiskFile : public KSystem::KSmartBuffer
{
public:
    explicit FullDiskFile(uint64_t capacity) : m_capacity(capacity) {}
    uint32_t Write(const void *p, uint32_t n) override
    {
        const uint64_t position = GetPosition();
        const uint64_t room = position < m_capacity ? m_capacity - position : 0;
        return KSmartBuffer::Write(p, n < room ? n : static_cast<uint32_t>(room));
    }
    uint64_t m_capacity;
};

} // namespace psd_test
