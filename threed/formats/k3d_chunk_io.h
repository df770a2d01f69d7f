// Field and body helpers the model and pose chunk files share: little-endian
// floats, reads that stop at the chunk's end, the bytes a chunk has left, a
// buffered body writer whose every write is checked, the string list
// chunk entered and left in one step, and the building of string lists.
#pragma once

#include "base/nsl_little_endian.h"
#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/formats/k3d_string_list_chunk.h"

#include <cstdint>
#include <cstring>

namespace KovaraGL {
namespace ChunkIO {

typedef KSystem::KChunkFile Chunks;
typedef KSystem::KObjectArray<KSystem::KString> StringList;

inline void PutF64(uint8_t *p, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    nsl::PutU32(p, static_cast<uint32_t>(bits));
    nsl::PutU32(p + 4, static_cast<uint32_t>(bits >> 32));
}
inline double GetF64(const uint8_t *p)
{
    const uint64_t bits = nsl::GetU32(p) | (static_cast<uint64_t>(nsl::GetU32(p + 4)) << 32);
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}
inline void PutF32(uint8_t *p, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    nsl::PutU32(p, bits);
}
inline float GetF32(const uint8_t *p)
{
    const uint32_t bits = nsl::GetU32(p);
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

// Reads up to n bytes; the bytes not read keep what the buffer held.
inline uint32_t ReadSome(Chunks *pChunks, uint8_t *pBuffer, uint32_t n)
{
    uint32_t nDone = 0;
    while (nDone < n)
    {
        const uint32_t nGot = pChunks->Read(pBuffer + nDone, n - nDone);
        if (nGot == 0)
            break;
        nDone += nGot;
    }
    return nDone;
}

// Reads n bytes, zero-filling what the chunk does not hold.
inline void ReadZeroFilled(Chunks *pChunks, uint8_t *pBuffer, uint32_t n)
{
    std::memset(pBuffer, 0, n);
    ReadSome(pChunks, pBuffer, n);
}

inline uint64_t BytesLeft(Chunks *pChunks)
{
    const uint64_t nLength = pChunks->GetLength(), nPosition = pChunks->GetPosition();
    return nPosition < nLength ? nLength - nPosition : 0;
}

// Buffered writing of a chunk body; every write checked.
class BodyWriter
{
public:
    explicit BodyWriter(Chunks *pChunks) : m_pChunks(pChunks) {}
    ~BodyWriter() { Flush(); }
    BodyWriter(const BodyWriter &) = delete;
    BodyWriter &operator=(const BodyWriter &) = delete;
    uint8_t *Room(uint32_t n)
    {
        if (m_nFill + n > sizeof(m_bytes))
            Flush();
        uint8_t *p = m_bytes + m_nFill;
        m_nFill += n;
        return p;
    }
    // Gives back the last n bytes taken by Room.
    void Unreserve(uint32_t n) { m_nFill = n < m_nFill ? m_nFill - n : 0; }
    void U32(uint32_t v) { nsl::PutU32(Room(4), v); }
    void F32(float v) { PutF32(Room(4), v); }
    void F64(double v) { PutF64(Room(8), v); }
    void Byte(uint8_t v) { *Room(1) = v; }
    bool Flush()
    {
        if (m_nFill != 0 && m_pChunks->Write(m_bytes, m_nFill) != m_nFill)
            m_bFailed = true;
        m_nFill = 0;
        return !m_bFailed;
    }

private:
    Chunks *m_pChunks;
    uint8_t m_bytes[4096];
    uint32_t m_nFill = 0;
    bool m_bFailed = false;
};

// Writes a chunk whose body the filler writes through the writer; a filler
// that adds sub-chunks flushes the writer first and answers whether they
// were written.  False when any part fell short.
template <class Fill> bool WriteChunk(Chunks *pChunks, const char *pszId, Fill fill)
{
    if (pChunks->Descend(pszId) != 0)
        return false;
    bool bWritten;
    {
        BodyWriter writer(pChunks);
        bWritten = fill(writer);
        bWritten = writer.Flush() && bWritten;
    }
    return pChunks->Ascend() == 0 && bWritten;
}

inline bool WriteStrings(Chunks *pChunks, const StringList &list)
{
    if (pChunks->Descend("strings ") != 0)
        return false;
    const bool bWritten = k3dWriteStringList(pChunks, list) == 0;
    return pChunks->Ascend() == 0 && bWritten;
}

// Enters the section's string list and reads it; false when there is none.
inline bool ReadStrings(Chunks *pChunks, StringList &list)
{
    if (pChunks->Descend("strings ") != 0)
        return false;
    const bool bRead = k3dReadStringList(list, pChunks) == 0;
    pChunks->Ascend();
    return bRead;
}

// The index of the first string equal to the text (exact; null as
// empty); -1 when none.
inline int FindString(const StringList &list, const wchar_t *pwszText)
{
    const KSystem::KString text(pwszText != nullptr ? pwszText : L"");
    for (uint32_t i = 0; i < list.GetLength(); ++i)
    {
        const KSystem::KString *pString = list.GetAt(i);
        if (pString != nullptr ? *pString == text : text.GetLength() == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Appends a copy of the text (null as empty); false without memory.
inline bool AddString(StringList &list, const wchar_t *pwszText)
{
    KSystem::KString *pString = new KSystem::KString(pwszText != nullptr ? pwszText : L"");
    if (pString == nullptr || list.Add(pString) < 0)
    {
        delete pString;
        return false;
    }
    return true;
}

inline bool AddUnique(StringList &list, const wchar_t *pwszText)
{
    return FindString(list, pwszText) >= 0 || AddString(list, pwszText);
}

// String k of the list; an empty text for a null entry or an index past the
// end.
inline const wchar_t *StringAt(const StringList &list, uint32_t index)
{
    const KSystem::KString *pString = list.GetAt(index);
    return pString != nullptr && pString->GetBuffer() != nullptr ? pString->GetBuffer() : L"";
}

// Runs the reader on every child chunk of the id.
template <class Read> void ForEachEntry(Chunks *pChunks, const char *pszId, Read read)
{
    while (pChunks->Descend(nullptr) == 0)
    {
        if (pChunks->IsCurrentChunk(pszId))
            read();
        pChunks->Ascend();
    }
}

} // namespace ChunkIO
} // namespace KovaraGL
