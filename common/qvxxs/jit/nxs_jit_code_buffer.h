// Executable memory for the JIT: a chain of blocks, each taken whole from
// the system, written from its start upwards (code) and from its top end
// downwards (constants).  A block is closed as soon as its free space drops
// to the margin, so that any single write of up to MaxWrite bytes always
// fits and leaves room for the five-byte jump that links it to its
// successor: the emitters never need to know where a block ends.
//
// Blocks are committed read-write while code is written; Finalize turns
// every block read-execute and flushes the instruction cache, after which
// nothing writes to the buffer again.  When a block cannot be had the
// buffer records the failure and drops every later write; the JIT driver
// then abandons the compilation.
#pragma once

#include "base/nsl_object.h"

#include <cstdint>
#include <cstring>

namespace NXSKovara2JIT {

class NSL_EXPORT CodeBuffer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(CodeBuffer)

public:
    enum : uint32_t
    {
        DefaultBlockSize = 0x10000,
        DefaultMargin = 64,
        // The largest single write the margin is sized for.
        MaxWrite = 32,
    };

    struct Block
    {
        Block *pNext;
        uint8_t *pBase;
        uint8_t *pStart;
        uint32_t nAllocated;
        uint32_t nCapacity;
        uint32_t nUsed;
        uint32_t nReserved;

        uint32_t GetFree() const { return nCapacity - nReserved - nUsed; }
    };

    // A replacement for the system allocation (tests): returns the block or
    // null for a rounded size.
    typedef void *(*AllocationHook)(uint32_t nSize);
    // A replacement for the system's protection change (tests): true when
    // the block became executable.
    typedef bool (*ProtectionHook)(void *pAddress, uint32_t nSize);

    CodeBuffer();
    virtual ~CodeBuffer();
    CodeBuffer(const CodeBuffer &) = delete;
    CodeBuffer &operator=(const CodeBuffer &) = delete;

    // Rounds the size up to whole pages (written back) and commits it
    // read-write; null when the system has no memory.
    virtual void *AllocateMemory(uint32_t *pnSize);
    virtual void FreeMemory(void *pAddress, uint32_t nSize);
    // Makes the block executable and read-only and flushes the
    // instruction cache; false when the protection cannot be changed.
    virtual bool FinalizeMemory(void *pAddress, uint32_t nSize);
    // A new block record with its memory, or null.
    virtual Block *NewBlock();
    virtual void FreeBlocks(Block *pFirst);
    // Writes the jump from the old block's write position to the new start.
    virtual void LinkBlock(Block *pOld, uint8_t *pNewStart) = 0;
    // Chains a new block behind the tail (or makes the first one).
    virtual void AppendBlock();
    // The write position; null when no block could be had.
    virtual uint8_t *GetCurrentAddress();
    // Appends count bytes (at most MaxWrite); dropped once the buffer has
    // failed.
    virtual void Write(const void *pBytes, uint32_t nCount);
    // Takes count bytes from the top of the current block, aligned; null
    // once the buffer has failed.
    virtual uint8_t *Reserve(uint32_t nCount, uint32_t nAlignment);
    // Finalizes every block, head first; a block that cannot be made
    // executable fails the buffer.
    virtual void Finalize();

    Block *GetHeadBlock() const { return m_pHead; }
    Block *GetTailBlock() const { return m_pTail; }
    uint32_t GetBlockSize() const { return m_nBlockSize; }
    void SetBlockSize(uint32_t nSize) { m_nBlockSize = nSize; }
    uint32_t GetMargin() const { return m_nMargin; }
    // Write's common case, inline: the bytes go to the tail block when it
    // keeps more than the margin free after them; returns where they went,
    // or null when Write must take them (no block, a failed or finalized
    // buffer, a full block).
    uint8_t *TryWrite(const void *pBytes, uint32_t nCount)
    {
        if (m_pTail == nullptr || m_bFailed || m_bFinalized || nCount > MaxWrite ||
            m_pTail->GetFree() <= m_nMargin + nCount)
            return nullptr;
        uint8_t *pAt = m_pTail->pStart + m_pTail->nUsed;
        memcpy(pAt, pBytes, nCount);
        m_pTail->nUsed += nCount;
        return pAt;
    }
    // True once a block could not be allocated or a write was refused.
    bool HasFailed() const { return m_bFailed; }
    bool IsFinalized() const { return m_bFinalized; }

    // Installs (or with null removes) the allocation hook for every buffer.
    static void SetAllocationHook(AllocationHook pfnHook);
    // Installs (or with null removes) the protection hook for every buffer.
    static void SetProtectionHook(ProtectionHook pfnHook);

protected:
    Block *m_pHead;
    Block *m_pTail;
    uint32_t m_nBlockSize;
    uint32_t m_nMargin;
    bool m_bFailed;
    bool m_bFinalized;
};

// The x86 buffer: blocks are linked by jmp rel32.
class NSL_EXPORT X86CodeBuffer : public CodeBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(X86CodeBuffer)

public:
    X86CodeBuffer() {}
    virtual ~X86CodeBuffer();

    void LinkBlock(Block *pOld, uint8_t *pNewStart) override;
};

} // namespace NXSKovara2JIT
