// Object records inside saved bodies: counted lists of records, and single
// records read as one class.
#pragma once

#include "common/kovaragl/kgl_object.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"

#include <cstdint>

namespace KovaraGL {

namespace SavedBody {

// Writes a record of each of the n entries, stopping at the first record
// that fails, whose status is answered.
template <class T, class GetEntry> int WriteRecordEntries(KSystem::KFileInterface *pStream, uint32_t n, GetEntry entry)
{
    for (uint32_t i = 0; i < n; ++i)
    {
        const int nStatus = KGLObject::WriteObject(KSystem::TypedCast<T>(entry(i)), pStream);
        if (nStatus != 0)
            return nStatus;
    }
    return 0;
}

// Writes u32 count and a record of each entry, as WriteRecordEntries.
template <class T, class GetEntry> int WriteRecords(KSystem::KFileInterface *pStream, uint32_t n, GetEntry entry)
{
    if (SavedBody::WriteWord(pStream, n) != 0)
        return 1;
    return WriteRecordEntries<T>(pStream, n, entry);
}

// Whether the record that starts at nStart ends inside the stream (the
// stream is left where it was).
inline bool RecordFits(KSystem::KFileInterface *pStream, uint64_t nStart)
{
    if (!pStream->IsSeekable())
        return true;
    const uint64_t nAfter = pStream->GetPosition();
    uint32_t n = 0;
    uint32_t nSize = 0;
    bool bFits = false;
    if (pStream->Seek((int64_t)nStart, KSystem::KFileInterface::seekBegin) == nStart &&
        SavedBody::ReadWord(pStream, n) == 0)
    {
        if (n == 0)
            bFits = true;
        else if (n <= KGLObject::maxClassNameLength &&
                 pStream->Seek((int64_t)(nStart + 4 + 2 * (uint64_t)n), KSystem::KFileInterface::seekBegin) ==
                     nStart + 4 + 2 * (uint64_t)n &&
                 SavedBody::ReadWord(pStream, nSize) == 0)
            bFits = nSize == KGLObject::bodySizeUnknown || pStream->GetPosition() + nSize <= pStream->GetLength();
    }
    pStream->Seek((int64_t)nAfter, KSystem::KFileInterface::seekBegin);
    return bFits;
}

// One record as a T, or null (a record of another class is deleted).
// bConsumed says whether a whole record was there: a record that yields
// nothing without moving the stream, or one cut short by the end of the
// data, is a short read, so that a cut body is reported and a corrupt
// count cannot fill a list with empty entries past the data.
template <class T> T *ReadRecord(KSystem::KFileInterface *pStream, bool &bConsumed)
{
    const uint64_t nBefore = pStream->GetPosition();
    KGLObject *pObject = KGLObject::ReadObject(pStream);
    bConsumed = pObject != nullptr || (pStream->GetPosition() != nBefore && RecordFits(pStream, nBefore));
    T *pTyped = KSystem::TypedCast<T>(pObject);
    if (pTyped == nullptr && pObject != nullptr)
        delete pObject;
    return pTyped;
}

// A u32 count under the count rule: counts above kglMaxSavedCount are
// refused before anything is read or made.
inline int ReadCount(KSystem::KFileInterface *pStream, uint32_t &n)
{
    return SavedBody::ReadWord(pStream, n) != 0 || n > kglMaxSavedCount ? 1 : 0;
}

} // namespace SavedBody

} // namespace KovaraGL
