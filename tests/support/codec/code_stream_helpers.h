// Byte streams over memory for the coder tests: a source that hands out its
// bytes in pieces of a chosen size, and a sink that keeps what it is given
// and can be told to accept only so many bytes.
#pragma once

#include "codec/kgl_bit_stream.h"
#include "common/kovara/ksys_stream.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace CodecTest {

class MemoryInput : public KSystem::KInputStream
{
public:
    explicit MemoryInput(std::vector<uint8_t> data, uint32_t nPiece = 0xFFFFFFFFu)
        : m_data(std::move(data)), m_nPiece(nPiece)
    {
    }

    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        ++m_nReads;
        uint32_t n = static_cast<uint32_t>(m_data.size() - m_nPosition);
        if (n > nBytes)
            n = nBytes;
        if (n > m_nPiece)
            n = m_nPiece;
        if (n != 0)
            std::memcpy(pBuffer, m_data.data() + m_nPosition, n);
        m_nPosition += n;
        return n;
    }

    std::vector<uint8_t> m_data;
    uint32_t m_nPiece;
    size_t m_nPosition = 0;
    int m_nReads = 0;
};

class MemoryOutput : public KSystem::KOutputStream
{
public:
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        ++m_nWrites;
        uint32_t n = nBytes;
        if (m_data.size() + n > m_nLimit)
            n = m_data.size() >= m_nLimit ? 0 : static_cast<uint32_t>(m_nLimit - m_data.size());
        const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
        m_data.insert(m_data.end(), p, p + n);
        return n;
    }

    std::vector<uint8_t> m_data;
    size_t m_nLimit = static_cast<size_t>(-1);
    int m_nWrites = 0;
};

// An encode context of type Context writing through its bit stream into a
// memory output.
template <class Context> struct EncodeRig
{
    MemoryOutput output;
    Qorda::KGLEncodeBitStream bits;
    Context coder;

    explicit EncodeRig(uint32_t dwBufferSize = 64) : bits(dwBufferSize), coder(&bits) { bits.m_pOutputStream = &output; }
};

// A decode context of type Context reading a code from memory, handed out
// nPiece bytes a read.
template <class Context> struct DecodeRig
{
    MemoryInput input;
    Qorda::KGLDecodeBitStream bits;
    Context coder;

    explicit DecodeRig(std::vector<uint8_t> code, uint32_t dwBufferSize = 64, uint32_t nPiece = 0xFFFFFFFFu)
        : input(std::move(code), nPiece), bits(dwBufferSize), coder(&bits)
    {
        bits.AttachInputStream(&input);
    }
};

// The first nBits bits of the bytes as text ("0110..."), most significant
// bit first; all of them when nBits is negative.
inline std::string BitText(const std::vector<uint8_t> &bytes, int nBits = -1)
{
    std::string text;
    const size_t nTotal = bytes.size() * 8;
    const size_t n = nBits < 0 || static_cast<size_t>(nBits) > nTotal ? nTotal : static_cast<size_t>(nBits);
    for (size_t i = 0; i < n; ++i)
        text += (bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return text;
}

// Test corpora.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t s = seed | 1;
    for (auto &b : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<uint8_t>(s >> 24);
    }
    return v;
}

inline std::vector<uint8_t> TextBytes(size_t n)
{
    static const char *const kWords[] = {"the ",   "archive ", "stream ", "of ",     "bytes ",   "is ",
                                         "coded ", "and ",     "read ",   "again. ", "\r\n",     "a ",
                                         "model ", "window ",  "copy ",   "table ",  "context ", "escape "};
    std::vector<uint8_t> v;
    uint32_t s = 12345;
    while (v.size() < n) {
        s = s * 1103515245u + 12345u;
        const char *w = kWords[(s >> 16) % (sizeof(kWords) / sizeof(kWords[0]))];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(n);
    return v;
}

} // namespace CodecTest
