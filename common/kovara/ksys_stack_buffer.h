// A bump allocator for short-lived working memory.
//
// Pieces are cut, 16-byte aligned, from a chain of fixed-size blocks; the
// most recent pieces of the current block can be given back, and Reset
// rewinds every block at once and keeps them for reuse.  A request larger
// than half a block gets a block of its own, which Reset frees.  Pointers
// stay valid until the next Reset, a Release below them in the same block,
// or destruction.
//
// Not thread-safe: one owner uses it.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_heap_record.h"
#include "common/kovara/ksys_object.h"

namespace KSystem {

class NSL_EXPORT KStackBuffer : public KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KStackBuffer)

public:
    // One block: its bytes (from the raw allocator) and the offset of the
    // next free byte.  The record lives on the engine's default heap.
    struct NSL_EXPORT Block : public KDefaultHeapRecord
    {
        Block() : m_nUsed(0) {}
        // The offset of the first 16-byte boundary at or after the data,
        // from 1 to 16 (so that a block's pieces start aligned).
        uint32_t FirstUsable() const;

        KArray<uint8_t> m_arrayBytes;
        uint32_t m_nUsed;
    };

    enum : uint32_t
    {
        DefaultBlockSize = 4096,
        MinimumBlockSize = 256,
    };

    KStackBuffer();
    virtual ~KStackBuffer();

    // Size of the blocks made from now on: at least 256, rounded up to 16.
    void SetBlockSize(uint32_t nBytes);
    uint32_t GetBlockSize() const { return m_nBlockSize; }

    // A 16-byte aligned piece of nBytes bytes, or null when no memory can be
    // had.
    void *Allocate(uint32_t nBytes);
    // Gives back the piece at p and everything taken after it, when p lies
    // in the used part of the current block: 0; otherwise 1 (no change).
    int Release(void *p);
    // Gives back the piece at p of nBytes bytes only when it is the most
    // recent piece of the current block (p + nBytes, rounded up to 16, is the
    // block's fill level): 0; otherwise 1 and nothing changes, so pieces
    // taken after it stay intact.
    int ReleaseIfLast(void *p, uint32_t nBytes);
    // Rewinds every block, makes the first current and frees the large
    // blocks.  Returns 0.
    int Reset();
    // Bytes held by all blocks and large blocks.
    uint32_t GetTotalSize() const;

protected:
    // A new record with a zero-filled byte array of nLength bytes, or null.
    static Block *NewBlock(uint32_t nLength);

    KObjectArray<Block> m_arrayBlocks;
    KObjectArray<Block> m_arrayLargeBlocks;
    uint32_t m_nBlockSize;
    uint32_t m_nCurrentBlock;
};

} // namespace KSystem
