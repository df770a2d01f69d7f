// Variable-sized blocks inside one memory region that the owner provides.
//
// Blocks are addressed by the byte offset of their data from the region's
// base, so the region stays valid when it is saved and loaded elsewhere.
// Every block starts on an 8-byte boundary with an 8-byte header:
//
//   bytes 0-3  header word: bits 0-27 data size in 8-byte units; 0x10000000
//              block marker (set on every block); 0x20000000 first block of
//              the region; 0x40000000 last block; 0x80000000 free
//   bytes 4-7  data size of the previous block in 8-byte units (0 for the
//              first block)
//   bytes 8... data
//
// Free blocks are chained through their first 8 data bytes: two signed
// 32-bit distances from this block's data to the previous and the next free
// block's data (0 for none).  Allocation is first fit from the most recently
// freed block; a free merges with both neighbours.
//
// The heap keeps no lock: its owner guards every call on one heap.
#pragma once

#include "base/nsl_export.h"

namespace KSystem {

class KInputStream;
class KOutputStream;

class NSL_EXPORT KBlockHeap
{
public:
    enum : uint32_t
    {
        blockSizeMask = 0x0FFFFFFF,
        blockMarker = 0x10000000,
        blockFirst = 0x20000000,
        blockLast = 0x40000000,
        blockFree = 0x80000000,
    };

    // The smallest region that holds a block able to carry the free links;
    // a smaller region is set up as a heap without blocks.
    static constexpr uint32_t MinimumRegionSize = 16;

    // The region's layout: one free block covering nBytes rounded down to a
    // multiple of 8 (at most what the 28-bit size field describes).
    void Initialize(void *pRegion, uint32_t nBytes);

    // Data offset of a block of at least nBytes bytes, or -1.
    int32_t Allocate(uint32_t nBytes);
    // Grows the block in place when its free successor has room, otherwise
    // moves it; blocks never shrink.  The same or a new offset, or -1 (the
    // block then stays as it was).
    int32_t Reallocate(int32_t nOffset, uint32_t nBytes);
    // Frees an allocated block; any other offset is ignored.
    void Free(int32_t nOffset);
    // Data size in bytes of an allocated block, 0 for any other offset.
    uint32_t GetBlockSize(int32_t nOffset) const;
    // True when no block is in use.
    bool IsEmpty() const;

    // base + offset when the offset (taken unsigned) lies in the region, else
    // null.
    void *PointerFromOffset(int32_t nOffset) const;
    // The offset of an address inside the region, else -1.
    int32_t OffsetFromPointer(const void *pAddress) const;
    uint32_t GetSize() const { return m_nSize; }
    void *GetBase() const { return m_pBase; }

    // Traces one line per allocated block (address, size, the first 32 bytes
    // in hexadecimal and as text), at most nMaxLines; returns the count.
    int Dump(int nMaxLines) const;

    // The free-list head as 8 bytes: its offset (-1 for none) and a 0 word.
    // The region's bytes are saved by the owner.  0 success, 1 short write.
    int WriteState(KOutputStream &stream) const;
    // Reads that record back.  1 on a short read or when the offset names no
    // free block of the region (the heap then unchanged), else 0.
    int ReadState(KInputStream &stream);

protected:
    // The header offset of the allocated block whose data offset is nOffset,
    // or -1.
    int64_t AllocatedBlock(int32_t nOffset) const;
    uint32_t ReadWord(uint32_t nAt) const;
    void WriteWord(uint32_t nAt, uint32_t nValue);
    void PushFree(uint32_t nBlock);
    void UnlinkFree(uint32_t nBlock);
    // Makes the block after nBlock (when there is one) record nBlock's size.
    void UpdateFollower(uint32_t nBlock);

    unsigned char *m_pBase;
    uint32_t m_nSize;
    // Data address of the first free block, null when none is free.
    unsigned char *m_pFreeHead;
};

static_assert(sizeof(KBlockHeap) == 12, "base, size and free-list head");

// A block heap that its owner keeps in a doubly linked chain: the two links
// follow the heap record directly.
class NSL_EXPORT KChainedBlockHeap : public KBlockHeap
{
public:
    // Puts this record in front of pHead (may be null); the owner makes it
    // its new head.
    void LinkBefore(KChainedBlockHeap *pHead);
    // Points each neighbour past this record and clears both links.
    void Unlink();

    KChainedBlockHeap *m_pPrev;
    KChainedBlockHeap *m_pNext;
};

static_assert(sizeof(KChainedBlockHeap) == 20, "heap record and two links");

} // namespace KSystem
