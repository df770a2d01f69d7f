// The string list chunk's reader and writer.
#include "threed/formats/k3d_string_list_chunk.h"

#include "base/nsl_little_endian.h"
#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_status.h"

namespace KovaraGL {

namespace {

// Appends a new string of the units to the list; false when memory ran out.
bool AddString(KSystem::KObjectArray<KSystem::KString> &list, const KSystem::KString &units)
{
    KSystem::KString *pString = new KSystem::KString(units);
    if (pString == nullptr)
        return false;
    // The list keeps the pointer once Add returns an index; on a negative result it was not taken,
    // so it is deleted here.
    if (list.Add(pString) < 0)
    {
        delete pString;
        return false;
    }
    return true;
}

} // namespace

int k3dReadStringList(KSystem::KObjectArray<KSystem::KString> &list, KSystem::KChunkFile *pChunks)
{
    list.RemoveAll();
    const KSystem::KChunkFile::CHUNK_RECORD *pRecord = pChunks->GetCurrentRecord();
    if (pRecord == nullptr)
        return 0;
    // The body is read from its start, wherever an earlier read left the position.
    pChunks->Seek(0, KSystem::KFileInterface::seekBegin);
    // The length counts bytes, so an odd last byte is ignored: 7 bytes give 3 units.
    uint64_t nUnitsLeft = static_cast<uint64_t>(pRecord->m_nLength) / 2;
    KSystem::KString current;
    bool bPending = false;
    uint8_t bytes[4096];
    while (nUnitsLeft != 0)
    {
        const uint32_t nWant = nUnitsLeft < sizeof(bytes) / 2 ? static_cast<uint32_t>(nUnitsLeft) : sizeof(bytes) / 2;
        const uint32_t nGot = pChunks->Read(bytes, nWant * 2) / 2;
        // A body shorter than its record says ends the loop without an error, and the strings
        // found so far are kept.
        if (nGot == 0)
            break;
        nUnitsLeft -= nGot;
        for (uint32_t i = 0; i < nGot; ++i)
        {
            const wchar_t unit = static_cast<wchar_t>(nsl::GetU16(bytes + 2 * i));
            if (unit == 0)
            {
                if (!AddString(list, current))
                    return KSystem::statusFailed;
                // The string and its flag live outside the block loop, so a string may span two
                // blocks.
                current.FreeString();
                bPending = false;
                continue;
            }
            // AppendChar's result is not used; an unchanged length is what shows that the append
            // failed.
            const uint32_t nBefore = current.GetLength();
            current.AppendChar(unit);
            if (current.GetLength() == nBefore)
                return KSystem::statusFailed;
            bPending = true;
        }
    }
    // Only units after the last zero unit are pending, so "a", 0 gives one string, while "a", 0,
    // "b" gives two.
    if (bPending && !AddString(list, current))
        return KSystem::statusFailed;
    return 0;
}

int k3dWriteStringList(KSystem::KChunkFile *pChunks, const KSystem::KObjectArray<KSystem::KString> &list)
{
    uint8_t bytes[4096];
    uint32_t nFill = 0;
    const auto flush = [&]() {
        const bool bWritten = pChunks->Write(bytes, nFill) == nFill;
        nFill = 0;
        return bWritten;
    };
    for (uint32_t i = 0; i < list.GetLength(); ++i)
    {
        const KSystem::KString *pString = list.GetAt(i);
        const uint32_t nUnits = pString != nullptr ? pString->GetLength() : 0;
        // The loop runs one step past the text to write the zero unit: "ab" takes three units, a
        // null or empty entry one.
        for (uint32_t k = 0; k <= nUnits; ++k)
        {
            // Units are two bytes and the buffer size is even, so the fill level meets the size
            // exactly and no unit is split.
            if (nFill == sizeof(bytes) && !flush())
                return KSystem::statusFailed;
            nsl::PutU16(bytes + nFill, k < nUnits ? static_cast<uint16_t>((*pString)[k]) : 0);
            nFill += 2;
        }
    }
    return nFill != 0 && !flush() ? 1 : 0;
}

} // namespace KovaraGL
