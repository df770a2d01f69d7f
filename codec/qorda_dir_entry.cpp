/*
 * Walks packed directory records in memory without copying: ReadCount takes a count, then each
 * Next takes one record, every step bounds-checked by Take. Records point into the walked bytes,
 * which must outlive them. The time functions convert an eight-byte form separately.
 */
#include "codec/qorda_dir_entry.h"

#include "codec/ksys_chunk_records.h"

bool QordaDirEntryWalker::Take(uint32_t n, const uint8_t *&p)
{
    if (n > m_nLeft)
        return false;
    p = m_pBytes;
    m_pBytes += n;
    m_nLeft -= n;
    return true;
}

bool QordaDirEntryWalker::Take32(uint32_t &v)
{
    const uint8_t *p;
    if (!Take(4, p))
        return false;
    v = KSystem::ChunkBytes::Load32(p);
    return true;
}

bool QordaDirEntryWalker::ReadCount(uint32_t &nCount)
{
    if (!Take32(nCount))
        return false;
    // Dividing the bytes left, rather than multiplying the count, cannot overflow.
    return nCount <= m_nLeft / MinRecordSize;
}

bool QordaDirEntryWalker::Next(QordaDirEntryRecord &record)
{
    const uint8_t *pFixed;
    const uint8_t *pExtra;
    const uint8_t *pName;
    uint32_t nExtra = 0;
    uint32_t nName = 0;
    if (!Take(FixedSize, pFixed) || !Take32(nExtra) || !Take(nExtra, pExtra) || !Take32(nName) ||
        !Take(nName, pName))
        return false;
    // The name's length includes its closing zero. On failure the record is unchanged but the
    // walker may have advanced, so walking must stop.
    if (nName != 0 && pName[nName - 1] != 0)
        return false;
    record.pFixed = pFixed;
    record.nExtraLength = nExtra;
    record.pExtra = nExtra != 0 ? pExtra : nullptr;
    record.nNameLength = nName;
    record.pName = nName != 0 ? pName : nullptr;
    return true;
}

void QordaArchiveFormat::LoadTime(const uint8_t *p, NQordaArchiveFileTime &time)
{
    time.bytSecond = p[0];
    time.bytMinute = p[1];
    time.bytHour = p[2];
    time.bytDayOfWeek = p[3];
    time.bytDay = p[4];
    time.bytMonth = p[5];
    // Low byte first: E8 07 gives 0x07E8, the year 2024.
    time.wYear = static_cast<uint16_t>(p[6] | (p[7] << 8));
}

void QordaArchiveFormat::StoreTime(uint8_t *p, const NQordaArchiveFileTime &time)
{
    p[0] = time.bytSecond;
    p[1] = time.bytMinute;
    p[2] = time.bytHour;
    p[3] = time.bytDayOfWeek;
    p[4] = time.bytDay;
    p[5] = time.bytMonth;
    p[6] = static_cast<uint8_t>(time.wYear);
    p[7] = static_cast<uint8_t>(time.wYear >> 8);
}
