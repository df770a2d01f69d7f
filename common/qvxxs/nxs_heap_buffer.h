// The VM's dynamic memory: a buffer whose block is a small first-fit heap
// (KSystem::KBlockHeap's block format), and the VM object that is one.
//
// An allocation is named by the offset of its payload from the start of the
// block.  Beside the headers inside the block, which VM code can reach and
// a saved state carries, the heap buffer keeps a bitmap of the payload starts
// of its allocated blocks (one bit per 8-byte unit): Free, Reallocate and
// GetAllocatedSize accept only offsets it marks, so header-like bytes that VM
// code wrote into a payload never pass for a block.
//
// Stream form of the object: the Buffer form (length, base, the bytes with
// their headers), then the free-list head's offset (-1 for none) and a 0
// word.  A restore accepts the block only when its chain and free list are
// whole: every size, flag, previous-size word and link inside the block, the
// last block flagged last and ending at the block's end, and the free list
// naming exactly the free blocks.
#pragma once

#include "common/kovara/ksys_block_heap.h"
#include "common/qvxxs/nxs_buffer.h"

namespace NXSKovara2 {

class NSL_EXPORT HeapBuffer : public Buffer
{
    NSL_DECLARE_RUNTIME_CLASS(HeapBuffer)

public:
    HeapBuffer();
    virtual ~HeapBuffer();
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;

    using Buffer::Allocate;
    using Buffer::Free;

    // Frees the old block and makes one of nLength rounded up to 8 (at least
    // 32) at nBase, holding one free block.  0, or 1 when the memory cannot
    // be had (the buffer is then empty).
    virtual int Create(uint32_t nLength, uint32_t nBase);
    // First fit: true and the payload offset, false when no free block fits.
    virtual bool Allocate(uint32_t *pnOffset, uint32_t nSize);
    // Grows in place or moves within this block: true and the (possibly new)
    // offset, false when nothing fits or the offset names no allocation (the
    // block then stays as it was).
    virtual bool Reallocate(uint32_t *pnOffset, uint32_t nSize);
    // Frees the allocation; an offset that names none changes nothing.
    virtual void Free(uint32_t nOffset);
    // Payload bytes of the allocation, 0 for an offset that names none.
    virtual uint32_t GetAllocatedSize(uint32_t nOffset);
    // True when no block is allocated.
    virtual bool IsEmpty();

    // The block re-made through Create, then the saved bytes over it.  1 on
    // a short read, a length Create would not give back, or no memory.
    int LoadBuffer(KSystem::KInputStream *pStream) override;
    void Free() override;

    // The Buffer form and the free-list record; 1 on a short write.
    int SaveHeap(KSystem::KOutputStream *pStream);
    // Reads what SaveHeap wrote and checks the chain (see above); 1 when the
    // stream is short or the block is not whole (the buffer is then empty).
    int LoadHeap(KSystem::KInputStream *pStream);

protected:
    // The block heap with its free-list head and words open to the checks
    // here.
    class Area : public KSystem::KBlockHeap
    {
    public:
        // Payload offset of the first free block, -1 for none.
        int32_t GetFreeHead() const;
        // Takes a saved head (0xFFFFFFFF for none) that lies inside the
        // block on a unit boundary; false otherwise.
        bool SetFreeHead(uint32_t nOffset);
        uint32_t Word(uint32_t nAt) const { return ReadWord(nAt); }
    };

    bool IsMarked(uint32_t nOffset) const;
    void Mark(uint32_t nOffset, bool bSet);
    // Checks the chain and free list (the bitmap serves as scratch) and
    // leaves the bitmap marking the allocated blocks; false when not whole.
    bool CheckAndMark();

    Area m_area;
    // One bit per 8-byte unit of the block: set at allocated payload starts.
    uint32_t *m_pStarts;
    // The heap's own lock (a platform critical section).
    void *m_pLock;
};

class NSL_EXPORT HeapBufferObject : public Object, public HeapBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(HeapBufferObject)

public:
    HeapBufferObject() {}
    virtual ~HeapBufferObject();

    BlockRecord *GetBuffer(BlockRecord *pRecord) override;
    // "KSystem::HeapBuffer".
    const wchar_t *GetVMClassName() override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
};

} // namespace NXSKovara2

// A heap buffer object without memory: the VM's allocator gives it its block
// with Create.
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_HeapBuffer(NXSKovara2Processor::Context *pContext, int nClassIndex);
