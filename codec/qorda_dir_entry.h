// The entry records of a "DirEntry" chunk body, walked with every field
// checked against the body before it is read.  Both generations of the
// archive read their directories through this one walk.
//
//   offset    size  field
//   0         4     count of the entry records that follow
//   then count records, each:
//   +0        8     size of the content
//   +8        4     attribute
//   +12       4     encoding code
//   +16       8     offset of the entry's "filedata" chunk header in the
//                   directory body
//   +24       8     time stamp
//   +32       4     e, the length of the extra information
//   +36       e     extra information
//   +36+e     4     k, the name's length with its NUL (0: no name)
//   +40+e     k     the name, whose last byte is NUL
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

// The 8-byte time stamp of an entry (local time).
struct NSL_EXPORT NQordaArchiveFileTime
{
    uint8_t bytSecond;
    uint8_t bytMinute;
    uint8_t bytHour;
    uint8_t bytDayOfWeek; // 0 = Sunday
    uint8_t bytDay;
    uint8_t bytMonth;
    uint16_t wYear; // the full year, for example 2024
};

// The format's codes, the same in both generations' classes.
struct NSL_EXPORT QordaArchiveFormat
{
    enum : uint32_t
    {
        encodingRaw = 0x00000000,
        encodingQordaCode = 0x80000010,
        encodingBshfCrypt = 0x40000000,
        encodingQordaCrypt = 0xC0000010,
        encodingCrypt32 = 0x20000000,
        encodingQordaCrypt32 = 0xA0000010,

        attributeDirectory = 0x00000010,
        attributeUtf8Name = 0x01000000,

        ARCHIVE_VERSION = 0x02000400,
    };

    // The time stamp's 8 bytes.
    static void LoadTime(const uint8_t *p, NQordaArchiveFileTime &time);
    static void StoreTime(uint8_t *p, const NQordaArchiveFileTime &time);
};

// One record as it lies in the body.
struct QordaDirEntryRecord
{
    // The record's first byte: the 32-byte fixed part, then the
    // extra-length field.
    const uint8_t *pFixed;
    uint32_t nExtraLength;
    // Null when nExtraLength is 0.
    const uint8_t *pExtra;
    uint32_t nNameLength;
    // Null when nNameLength is 0; otherwise its last byte is NUL.
    const uint8_t *pName;
};

class NSL_EXPORT QordaDirEntryWalker
{
public:
    enum : uint32_t
    {
        FixedSize = 32,
        // The fixed part with the extra-length field.
        InfoSize = FixedSize + 4,
        // The smallest record: the fixed part and both length words.
        MinRecordSize = FixedSize + 8,
    };

    QordaDirEntryWalker(const uint8_t *pBody, uint32_t nLength) : m_pBytes(pBody), m_nLeft(nLength) {}

    // Reads the count: false when the body is shorter than the count word
    // or the count claims more records than the rest of the body can hold.
    bool ReadCount(uint32_t &nCount);
    // Locates the next record: false when any field would run past the
    // body or the name does not end with NUL.
    bool Next(QordaDirEntryRecord &record);

    // The bytes not yet walked.
    uint32_t Left() const { return m_nLeft; }

private:
    bool Take(uint32_t n, const uint8_t *&p);
    bool Take32(uint32_t &v);

    const uint8_t *m_pBytes;
    uint32_t m_nLeft;
};
