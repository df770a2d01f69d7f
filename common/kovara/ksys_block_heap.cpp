/*
 * Carves a caller's region into blocks and reaches block headers and free links through ReadWord
 * and WriteWord at byte offsets. Initialize must run first, since it sets the three fields the
 * other methods read. Allocate takes space from the free list through UnlinkFree, or splits a free
 * block and leaves its front listed. Reallocate and Free first have AllocatedBlock check the
 * caller's offset, then join neighbouring blocks by rewriting headers. After a block's size
 * changes, UpdateFollower must run so that Free can still step backwards. WriteState and ReadState
 * carry just the list head, and the chained form adds links between heaps.
 */
#include "common/kovara/ksys_block_heap.h"

#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_trace.h"

#include <cstdio>
#include <cstring>

namespace KSystem {

namespace {

// A leftover smaller than a header and 32 data bytes stays with the block.
constexpr uint32_t MinimumSplit = 40;
constexpr uint32_t HeaderBytes = 8;
// The complement of blockSizeMask: the four flag bits, which a header keeps when its size part is
// replaced.
constexpr uint32_t FlagMask = 0xF0000000u;

inline uint32_t Units(uint32_t nHeader)
{
    return nHeader & KBlockHeap::blockSizeMask;
}

// Marker set and free bit clear. Testing both bits rejects a zero word, which carries no marker.
inline bool IsAllocatedHeader(uint32_t nHeader)
{
    return (nHeader & (KBlockHeap::blockMarker | KBlockHeap::blockFree)) == KBlockHeap::blockMarker;
}

inline bool IsFreeHeader(uint32_t nHeader)
{
    return (nHeader & (KBlockHeap::blockMarker | KBlockHeap::blockFree)) ==
           (KBlockHeap::blockMarker | KBlockHeap::blockFree);
}

// Stream words are little-endian, as the engine's own machine is.
void PutWord(unsigned char *p, uint32_t n)
{
    p[0] = (unsigned char)n;
    p[1] = (unsigned char)(n >> 8);
    p[2] = (unsigned char)(n >> 16);
    p[3] = (unsigned char)(n >> 24);
}

uint32_t GetWord(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

} // namespace

// Copying through memcpy lets a word be read from the byte region without alignment or aliasing
// rules coming into play. The offset is not checked here, so callers must keep nAt + 4 within the
// region.
uint32_t KBlockHeap::ReadWord(uint32_t nAt) const
{
    uint32_t n;
    std::memcpy(&n, m_pBase + nAt, sizeof n);
    return n;
}

void KBlockHeap::WriteWord(uint32_t nAt, uint32_t nValue)
{
    std::memcpy(m_pBase + nAt, &nValue, sizeof nValue);
}

// A 1024-byte region becomes one block of (1024 - 8) / 8 = 127 units. The list head is cleared
// before PushFree, which would otherwise link the new block to whatever the field held.
void KBlockHeap::Initialize(void *pRegion, uint32_t nBytes)
{
    m_pBase = static_cast<unsigned char *>(pRegion);
    m_pFreeHead = nullptr;
    nBytes &= ~7u;
    // The size field holds at most blockSizeMask units of data.
    const uint32_t nLargest = blockSizeMask * 8u + HeaderBytes;
    // The cap works out at 0x0FFFFFFF * 8 + 8 = 0x80000000 bytes, so each data offset stays below
    // 2^31 and fits the signed offsets callers hold.
    if (nBytes > nLargest)
        nBytes = nLargest;
    if (pRegion == nullptr || nBytes < MinimumRegionSize)
    {
        m_nSize = 0;
        return;
    }
    m_nSize = nBytes;
    WriteWord(0, ((nBytes - HeaderBytes) / 8) | blockFree | blockLast | blockFirst | blockMarker);
    WriteWord(4, 0);
    PushFree(0);
}

// The result is 64 bits wide so that -1 stays distinct from a header offset, of which 0 is a valid
// one. The signed comparison turns away negative offsets, including the -1 of a failed Allocate,
// before a header is read.
int64_t KBlockHeap::AllocatedBlock(int32_t nOffset) const
{
    const uint32_t nData = (uint32_t)nOffset;
    if (nOffset < (int32_t)HeaderBytes || (nData & 7) != 0 || nData >= m_nSize)
        return -1;
    const uint32_t nBlock = nData - HeaderBytes;
    const uint32_t nHeader = ReadWord(nBlock);
    // The size test keeps a stray offset whose bytes look like a header from
    // reaching outside the region.
    if (!IsAllocatedHeader(nHeader) || (uint64_t)Units(nHeader) * 8 > m_nSize - nData)
        return -1;
    return nBlock;
}

// Puts the block at the front of the list. The distances mirror each other: the old head stores
// nBlock - nHead as its previous link, and the new block stores nHead - nBlock as its next. The
// block needs at least 8 data bytes, which the one-unit minimum provides.
void KBlockHeap::PushFree(uint32_t nBlock)
{
    WriteWord(nBlock + 8, 0);
    WriteWord(nBlock + 12, 0);
    if (m_pFreeHead != nullptr)
    {
        const uint32_t nHead = (uint32_t)(m_pFreeHead - m_pBase) - HeaderBytes;
        WriteWord(nHead + 8, nBlock - nHead);
        WriteWord(nBlock + 12, nHead - nBlock);
    }
    m_pFreeHead = m_pBase + nBlock + HeaderBytes;
}

// Joins the two neighbours by subtracting distances. For a block at 200 with its previous at 80
// (-120) and its next at 400 (+200), the block at 80 receives 200 + 120 = 320 and the one at 400
// receives -320. A distance of 0 can mean "none" because two different blocks are never 0 apart.
void KBlockHeap::UnlinkFree(uint32_t nBlock)
{
    const int32_t nPrev = (int32_t)ReadWord(nBlock + 8);
    const int32_t nNext = (int32_t)ReadWord(nBlock + 12);
    if (nPrev != 0)
    {
        const uint32_t nPrevBlock = nBlock + nPrev;
        if (nNext != 0)
        {
            const uint32_t nNextBlock = nBlock + nNext;
            WriteWord(nPrevBlock + 12, (uint32_t)(nNext - nPrev));
            WriteWord(nNextBlock + 8, (uint32_t)(nPrev - nNext));
        }
        else
            WriteWord(nPrevBlock + 12, 0);
    }
    else if (nNext != 0)
    {
        const uint32_t nNextBlock = nBlock + nNext;
        WriteWord(nNextBlock + 8, 0);
        m_pFreeHead = m_pBase + nNextBlock + HeaderBytes;
    }
    else
        m_pFreeHead = nullptr;
    WriteWord(nBlock + 8, 0);
    WriteWord(nBlock + 12, 0);
}

// Reads the size and the last flag from nBlock's header, so that header must be written before the
// call.
void KBlockHeap::UpdateFollower(uint32_t nBlock)
{
    const uint32_t nHeader = ReadWord(nBlock);
    if ((nHeader & blockLast) != 0)
        return;
    const uint32_t nFollower = nBlock + HeaderBytes + Units(nHeader) * 8;
    if (nFollower + HeaderBytes <= m_nSize)
        WriteWord(nFollower + 4, Units(nHeader));
}

// In a fresh 1024-byte region, Allocate(100) needs 13 units, or 104 bytes. The free block has
// 1016, so nLeft is 912: the front keeps 113 units, the new header lies at 912 and the result is
// 920.
int32_t KBlockHeap::Allocate(uint32_t nBytes)
{
    // The sum is taken in 64 bits because a request near 4 GB would wrap to a tiny one in 32. A
    // request of 0 still gets one unit, so the block can carry free links later.
    const uint32_t nUnits = nBytes == 0 ? 1 : (uint32_t)(((uint64_t)nBytes + 7) / 8);
    if (nUnits > blockSizeMask)
        return -1;
    const uint32_t nWanted = nUnits * 8;
    for (unsigned char *pData = m_pFreeHead; pData != nullptr;)
    {
        const uint32_t nBlock = (uint32_t)(pData - m_pBase) - HeaderBytes;
        const uint32_t nHeader = ReadWord(nBlock);
        const uint32_t nSize = Units(nHeader) * 8;
        if (nSize >= nWanted)
        {
            const uint32_t nLeft = nSize - nWanted;
            // The block is handed out whole, up to 32 bytes larger than asked. Its size is
            // unchanged, so the follower's record of it still holds.
            if (nLeft < MinimumSplit)
            {
                UnlinkFree(nBlock);
                WriteWord(nBlock, nHeader & ~blockFree);
                return (int32_t)(nBlock + HeaderBytes);
            }
            // The back part is handed out; the front keeps its place in the
            // free list.
            WriteWord(nBlock, (nHeader & (blockFree | blockFirst | blockMarker)) | ((nLeft - HeaderBytes) / 8));
            const uint32_t nBack = nBlock + nLeft;
            // The back part inherits the last flag, which the front has just lost; the first flag
            // stays with the front.
            WriteWord(nBack, nUnits | blockMarker | (nHeader & blockLast));
            WriteWord(nBack + 4, (nLeft - HeaderBytes) / 8);
            UpdateFollower(nBack);
            return (int32_t)(nBack + HeaderBytes);
        }
        const int32_t nNext = (int32_t)ReadWord(nBlock + 12);
        pData = nNext != 0 ? pData + nNext : nullptr;
    }
    return -1;
}

// A larger size is tried in place first. Only the fallback changes the offset, after which
// pointers and offsets to the old block no longer hold.
int32_t KBlockHeap::Reallocate(int32_t nOffset, uint32_t nBytes)
{
    const int64_t nFound = AllocatedBlock(nOffset);
    if (nFound < 0)
        return -1;
    const uint32_t nBlock = (uint32_t)nFound;
    const uint32_t nHeader = ReadWord(nBlock);
    const uint32_t nSize = Units(nHeader) * 8;
    if (nSize >= nBytes)
        return nOffset;

    const uint32_t nNext = nBlock + HeaderBytes + nSize;
    if ((nHeader & blockLast) == 0 && nNext + HeaderBytes <= m_nSize)
    {
        const uint32_t nNextHeader = ReadWord(nNext);
        const uint64_t nCombined = (uint64_t)nSize + HeaderBytes + Units(nNextHeader) * 8;
        if (IsFreeHeader(nNextHeader) && nCombined >= nBytes)
        {
            // The successor leaves the list before any header is rewritten, because its links lie
            // in bytes that may become this block's data.
            UnlinkFree(nNext);
            const uint32_t nGrown = (uint32_t)(((uint64_t)nBytes + 7) & ~7ull);
            const uint32_t nAll = (uint32_t)nCombined;
            // All sizes here are multiples of 8, so the remainder with its header is at least 40
            // bytes, as in Allocate. Growing a 16-byte block to 40 over a free 64-byte successor
            // gives nAll = 88 and leaves a free block of 40 data bytes.
            if ((uint64_t)nGrown + 32 < nAll)
            {
                WriteWord(nBlock, (nHeader & FlagMask) | (nGrown / 8));
                const uint32_t nRest = nBlock + HeaderBytes + nGrown;
                WriteWord(nRest, (nNextHeader & FlagMask) | ((nAll - nGrown - HeaderBytes) / 8));
                WriteWord(nRest + 4, nGrown / 8);
                UpdateFollower(nRest);
                PushFree(nRest);
            }
            else
            {
                WriteWord(nBlock, (nHeader & FlagMask) | (nNextHeader & blockLast) | (nAll / 8));
                UpdateFollower(nBlock);
            }
            return nOffset;
        }
    }

    const int32_t nNew = Allocate(nBytes);
    if (nNew < 0)
        return -1;
    // The copy has to come before Free, which writes list links over the first 8 bytes of the old
    // data. The bytes beyond nSize are not set.
    std::memmove(m_pBase + nNew, m_pBase + nOffset, nSize);
    Free(nOffset);
    return nNew;
}

// The block joins the list first, then merges forward and backward. A second Free of the same
// offset finds the free bit set, or no valid header, unless the space has been handed out again.
void KBlockHeap::Free(int32_t nOffset)
{
    const int64_t nFound = AllocatedBlock(nOffset);
    if (nFound < 0)
        return;
    uint32_t nBlock = (uint32_t)nFound;
    uint32_t nHeader = ReadWord(nBlock) | blockFree;
    WriteWord(nBlock, nHeader);
    PushFree(nBlock);

    // Forward: absorb every free successor.
    while ((nHeader & blockLast) == 0)
    {
        const uint32_t nNext = nBlock + HeaderBytes + Units(nHeader) * 8;
        if (nNext + HeaderBytes > m_nSize)
            break;
        const uint32_t nNextHeader = ReadWord(nNext);
        if (!IsFreeHeader(nNextHeader))
            break;
        UnlinkFree(nNext);
        // The extra 1 is the absorbed header, 8 bytes or one unit. Freeing the 13-unit block
        // behind a free one of 113 gives 13 + 113 + 1 = 127. Combining the flags passes on the
        // last or first mark.
        nHeader = ((nHeader | nNextHeader) & FlagMask) | (Units(nHeader) + Units(nNextHeader) + 1);
        WriteWord(nBlock, nHeader);
        UpdateFollower(nBlock);
    }

    // Backward: free predecessors absorb the block.
    while ((nHeader & blockFirst) == 0)
    {
        const uint64_t nBack = (uint64_t)HeaderBytes + (uint64_t)ReadWord(nBlock + 4) * 8;
        if (nBack > nBlock)
            break;
        const uint32_t nPrev = nBlock - (uint32_t)nBack;
        const uint32_t nPrevHeader = ReadWord(nPrev);
        if (!IsFreeHeader(nPrevHeader))
            break;
        // The predecessor is already listed and keeps its place, so the merged block must not stay
        // listed a second time under nBlock.
        UnlinkFree(nBlock);
        nHeader = ((nHeader | nPrevHeader) & FlagMask) | (Units(nHeader) + Units(nPrevHeader) + 1);
        WriteWord(nPrev, nHeader);
        UpdateFollower(nPrev);
        nBlock = nPrev;
    }
}

uint32_t KBlockHeap::GetBlockSize(int32_t nOffset) const
{
    const int64_t nBlock = AllocatedBlock(nOffset);
    return nBlock < 0 ? 0 : Units(ReadWord((uint32_t)nBlock)) * 8;
}

bool KBlockHeap::IsEmpty() const
{
    if (m_nSize == 0)
        return true;
    // Frees merge with both neighbours, so an empty heap is one free block
    // that is both first and last.
    return (ReadWord(0) & (blockFree | blockLast)) == (blockFree | blockLast);
}

// A -1 becomes 0xFFFFFFFF and lies outside the region, so a failed Allocate result turns into
// null.
void *KBlockHeap::PointerFromOffset(int32_t nOffset) const
{
    return (uint32_t)nOffset < m_nSize ? m_pBase + (uint32_t)nOffset : nullptr;
}

int32_t KBlockHeap::OffsetFromPointer(const void *pAddress) const
{
    const unsigned char *p = static_cast<const unsigned char *>(pAddress);
    if (p < m_pBase || p >= m_pBase + m_nSize)
        return -1;
    return (int32_t)(p - m_pBase);
}

// Free blocks are stepped over without counting as lines. The walk ends at the last block or when
// a size would lead outside the region.
int KBlockHeap::Dump(int nMaxLines) const
{
    int nLines = 0;
    uint32_t nBlock = 0;
    while (nLines < nMaxLines && nBlock + HeaderBytes <= m_nSize)
    {
        const uint32_t nHeader = ReadWord(nBlock);
        const uint32_t nSize = Units(nHeader) * 8;
        const uint32_t nData = nBlock + HeaderBytes;
        if (IsAllocatedHeader(nHeader) && nSize <= m_nSize - nData)
        {
            const unsigned char *pData = m_pBase + nData;
            const uint32_t nShown = nSize < 32 ? nSize : 32;
            // A full line takes 22 characters of prefix, 96 of hexadecimal, 2 spaces, 32 of text,
            // a newline and the zero: 154 in all.
            char szLine[256];
            int n = std::snprintf(szLine, sizeof szLine, "[%08X] (%08X) ", (unsigned)(uintptr_t)pData,
                                  (unsigned)nSize);
            for (uint32_t i = 0; i < 32; ++i)
                n += i < nShown ? std::snprintf(szLine + n, sizeof szLine - n, " %02X", pData[i])
                                : std::snprintf(szLine + n, sizeof szLine - n, "   ");
            szLine[n++] = ' ';
            szLine[n++] = ' ';
            for (uint32_t i = 0; i < nShown; ++i)
                szLine[n++] = pData[i] >= 0x20 && pData[i] <= 0x7F ? (char)pData[i] : '.';
            szLine[n++] = '\n';
            szLine[n] = 0;
            // Passed as an argument, so '%' in the data needs no doubling.
            Trace("%s", szLine);
            ++nLines;
        }
        if ((nHeader & blockLast) != 0 || (uint64_t)nData + nSize > m_nSize)
            break;
        nBlock = nData + nSize;
    }
    return nLines;
}

int KBlockHeap::WriteState(KOutputStream &stream) const
{
    uint32_t nHead = 0xFFFFFFFFu;
    if (m_pFreeHead != nullptr && OffsetFromPointer(m_pFreeHead) >= 0)
        nHead = (uint32_t)(m_pFreeHead - m_pBase);
    unsigned char record[8];
    PutWord(record, nHead);
    PutWord(record + 4, 0);
    return stream.Write(record, sizeof record) == sizeof record ? 0 : 1;
}

// The region's own bytes must be back in place and the heap's base and size set before this call,
// since the offset is checked against the header found there.
int KBlockHeap::ReadState(KInputStream &stream)
{
    unsigned char record[8];
    if (stream.Read(record, sizeof record) != sizeof record)
        return 1;
    const uint32_t nHead = GetWord(record);
    if (nHead == 0xFFFFFFFFu)
    {
        m_pFreeHead = nullptr;
        return 0;
    }
    // A head that names no free block would send the next allocation
    // through arbitrary bytes.
    if (nHead < HeaderBytes || (nHead & 7) != 0 || nHead >= m_nSize ||
        !IsFreeHeader(ReadWord(nHead - HeaderBytes)))
        return 1;
    m_pFreeHead = m_pBase + nHead;
    return 0;
}

void KChainedBlockHeap::LinkBefore(KChainedBlockHeap *pHead)
{
    m_pPrev = nullptr;
    m_pNext = pHead;
    if (pHead != nullptr)
        pHead->m_pPrev = this;
}

// The owner's head pointer is out of reach here: when this record is the head, the owner must take
// m_pNext before the call clears it.
void KChainedBlockHeap::Unlink()
{
    if (m_pPrev != nullptr)
        m_pPrev->m_pNext = m_pNext;
    if (m_pNext != nullptr)
        m_pNext->m_pPrev = m_pPrev;
    m_pPrev = nullptr;
    m_pNext = nullptr;
}

} // namespace KSystem
