// The 16-byte records in VM memory through which natives hand texts and
// lists back to VM code (little-endian, read and written field by field):
// VMString: the VM address of a UTF-16 buffer (offset word, then handle),
// u32 length in units, u32 capacity in units; the buffer holds the length's
// units and a zero unit.  VMArray: the VM address of the element buffer,
// u32 count, u32 capacity; in a listing each element is the 8-byte VM
// address of a VMString.
#pragma once

#include "base/nsl_little_endian.h"
#include "common/qvxxs/nxs_object.h"

#include <cstdint>
#include <cstring>

namespace NXSKovara2 {

struct VMString
{
    enum : uint32_t
    {
        RecordSize = 16,
    };

    Address buffer;
    uint32_t nLength;
    uint32_t nCapacity;

    static VMString Read(const uint8_t *pRecord)
    {
        VMString record;
        record.buffer.nOffset = Word(pRecord, 0);
        record.buffer.nHandle = Word(pRecord, 4);
        record.nLength = Word(pRecord, 8);
        record.nCapacity = Word(pRecord, 12);
        return record;
    }
    void Write(uint8_t *pRecord) const
    {
        PutWord(pRecord, 0, buffer.nOffset);
        PutWord(pRecord, 4, buffer.nHandle);
        PutWord(pRecord, 8, nLength);
        PutWord(pRecord, 12, nCapacity);
    }

    static uint32_t Word(const uint8_t *p, uint32_t n) { return nsl::GetU32(p + n); }
    static void PutWord(uint8_t *p, uint32_t n, uint32_t nValue) { nsl::PutU32(p + n, nValue); }
};

// The same layout: the count in the length's place.
typedef VMString VMArray;

} // namespace NXSKovara2
