// Memory blocks of the Kovara2 VM and the VM objects that own them.
//
// A Buffer is one block {data, length, base, capacity}; the capacity is the
// length rounded up to 16.  A DualBuffer adds two shadow blocks of the same
// capacity: in a module's code image shadow 0 is the JIT's compiled-code
// table (an entry counts only when non-zero, so new shadows are zero-filled)
// and shadow 1 a copy of the code before the JIT patched it.
//
// No VM block is larger than MaxLength (the engine heap's largest block,
// rounded down to 16): a larger request fails with 1.  The three memory
// operations go to the engine heap unless a process-wide allocator is set,
// which lets tests place every block flush against a guard page.
//
// Stream forms (32-bit little-endian words): Buffer = length, base, the
// bytes; DualBuffer = the Buffer form, a flags word (bit 0 shadow 0, bit 1
// shadow 1), then the present shadows' bytes; ReferenceObject = the target's
// handle.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/qvxxs/nxs_object.h"

namespace NXSKovara2 {

class NSL_EXPORT Buffer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(Buffer)

public:
    enum : uint32_t
    {
        MaxLength = 0x3FFFFFF0,
    };

    // Where the memory of every VM buffer comes from (null members are not
    // allowed).  Reallocate keeps the old contents and allocates for null.
    struct Allocator
    {
        void *(*pfnAllocate)(uint32_t nBytes);
        void *(*pfnReallocate)(void *pBlock, uint32_t nBytes);
        void (*pfnFree)(void *pBlock);
    };
    // Installs the allocator (null: the engine heap again); returns the
    // previous one (null for the engine heap).  Blocks must be freed by the
    // allocator that made them.
    static const Allocator *SetAllocator(const Allocator *pAllocator);

    Buffer() : m_pData(nullptr), m_nLength(0), m_nBase(0), m_nCapacity(0) {}
    // Allocates the source's length with base 0 and copies the contents.
    Buffer(const Buffer &buffer);
    Buffer &operator=(const Buffer &buffer);
    virtual ~Buffer();

    // Frees the block and allocates nLength bytes (capacity rounded up to
    // 16) at nBase.  1 when the length is above MaxLength or the memory
    // cannot be had; length, base and capacity are then 0.
    virtual int Allocate(uint32_t nLength, uint32_t nBase);
    // Sets length and base, growing the block (contents kept) when the
    // capacity does not cover the length.  1 when it cannot grow; the buffer
    // then stays as it was.
    virtual int Resize(uint32_t nLength, uint32_t nBase);
    // Reallocates to the request rounded up to 16; a request below the
    // length does nothing.  1 when the block cannot be had (unchanged).
    virtual int SetCapacity(uint32_t nCapacity);
    // Frees the block; length and capacity 0.
    virtual void Free();
    // 1 on a short write.
    virtual int SaveBuffer(KSystem::KOutputStream *pStream);
    // 1 on a short read, a length above MaxLength or beyond what the stream
    // has left, or a failed allocation; the buffer is then empty.
    virtual int LoadBuffer(KSystem::KInputStream *pStream);
    virtual void *AllocateMemory(uint32_t nBytes);
    virtual void *ReallocateMemory(void *pBlock, uint32_t nBytes);
    virtual void FreeMemory(void *pBlock);

    uint8_t *GetData() const { return m_pData; }
    uint32_t GetLength() const { return m_nLength; }
    uint32_t GetBase() const { return m_nBase; }
    uint32_t GetCapacity() const { return m_nCapacity; }
    // Fills base, length and data of the record with this block's; the
    // block objects' GetBuffer.
    BlockRecord *DescribeBlock(BlockRecord *pRecord) const
    {
        pRecord->nBase = m_nBase;
        pRecord->nLength = m_nLength;
        pRecord->pData = m_pData;
        return pRecord;
    }

    // The length rounded up to 16, or 0 above MaxLength (with *pbValid false).
    static uint32_t RoundCapacity(uint32_t nLength, bool *pbValid);
    // Reads exactly nBytes; false when the stream delivers fewer.
    static bool ReadExactly(KSystem::KInputStream *pStream, void *pBuffer, uint32_t nBytes);
    static bool WriteExactly(KSystem::KOutputStream *pStream, const void *pBuffer, uint32_t nBytes);
    // The bytes the stream has left when it is a seekable file, else
    // UINT64_MAX (unknown).
    static uint64_t BytesLeft(KSystem::KInputStream *pStream);

protected:
    uint8_t *m_pData;
    uint32_t m_nLength;
    uint32_t m_nBase;
    uint32_t m_nCapacity;
};

class NSL_EXPORT DualBuffer : public Buffer
{
    NSL_DECLARE_RUNTIME_CLASS(DualBuffer)

public:
    enum : uint32_t
    {
        flagShadow0 = 0x01,
        flagShadow1 = 0x02,
    };

    DualBuffer() : m_pShadow{nullptr, nullptr} {}
    // Copies the block and, when the source has shadow 0, both shadows.
    DualBuffer(const DualBuffer &buffer);
    DualBuffer &operator=(const DualBuffer &buffer);
    virtual ~DualBuffer();

    // Existing shadows follow the block's capacity (grown parts zero-filled);
    // when a shadow cannot follow, both shadows are dropped (a table that no
    // longer covers the block must not be used) and the result is 1.
    int Resize(uint32_t nLength, uint32_t nBase) override;
    int SetCapacity(uint32_t nCapacity) override;
    void Free() override;
    int SaveBuffer(KSystem::KOutputStream *pStream) override;
    // The flags word is read after an empty block as well, so the stream
    // stays in step with what SaveBuffer wrote.
    int LoadBuffer(KSystem::KInputStream *pStream) override;
    // With the block present and shadow 0 missing: allocates shadow 0 and,
    // when missing, shadow 1, zero-filled, each of the capacity.  1 when an
    // allocation fails (no shadow is then kept).
    virtual int AllocateShadows();

    uint8_t *GetShadow(int nIndex) const { return nIndex == 0 || nIndex == 1 ? m_pShadow[nIndex] : nullptr; }

protected:
    void FreeShadows();
    // Makes each present shadow nCapacity bytes after the block moved from
    // nOldCapacity; 1 when one cannot.
    int FollowCapacity(uint32_t nOldCapacity);
    void CopyShadows(const DualBuffer &buffer);

    uint8_t *m_pShadow[2];
};

class NSL_EXPORT BufferObject : public Object, public Buffer
{
    NSL_DECLARE_RUNTIME_CLASS(BufferObject)

public:
    BufferObject() {}
    virtual ~BufferObject();

    BlockRecord *GetBuffer(BlockRecord *pRecord) override;
    const wchar_t *GetVMClassName() override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
};

class NSL_EXPORT DualBufferObject : public Object, public DualBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(DualBufferObject)

public:
    DualBufferObject() {}
    virtual ~DualBufferObject();

    BlockRecord *GetBuffer(BlockRecord *pRecord) override;
    void *GetSubBuffer(int nIndex) override;
    const wchar_t *GetVMClassName() override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
};

// A VM object referring to another object.  Kind tests and casts answer for
// its own classes and otherwise for its target; its block is the target's.
class NSL_EXPORT ReferenceObject : public Object, public KSystem::KSyncReference
{
    NSL_DECLARE_RUNTIME_CLASS(ReferenceObject)

public:
    ReferenceObject() : m_nSavedHandle(0) {}
    virtual ~ReferenceObject();

    BlockRecord *GetBuffer(BlockRecord *pRecord) override;
    void *GetSubBuffer(int nIndex) override;
    const wchar_t *GetVMClassName() override;
    // Registers the target's VM class name and passes the call on.
    int Suspend(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    // The target's handle (0 without one); 1 when the target is a VM object
    // without a handle.
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int SaveStateEx(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                    NXSKovara2Processor::Context *pContext) override;
    // Reads the handle to re-link in OnRestored; the target is let go.
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
    int RestoreStateEx(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                       NXSKovara2Processor::Context *pContext) override;
    // Makes the object with the saved handle the target when the VM has it.
    int OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;

    // The target as a VM object, or null.
    Object *GetTargetObject() const;
    ObjectHandle GetSavedHandle() const { return m_nSavedHandle; }

protected:
    ObjectHandle m_nSavedHandle;
};

// An object factory as VM code reaches it: (context, class index) → a new
// object or null.  The three below ignore both arguments.
typedef Object *(*ObjectFactory)(NXSKovara2Processor::Context *pContext, int nClassIndex);

} // namespace NXSKovara2

NSL_API NXSKovara2::Object *nxs_new_object_KSystem_Buffer(NXSKovara2Processor::Context *pContext, int nClassIndex);
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_DualBuffer(NXSKovara2Processor::Context *pContext,
                                                               int nClassIndex);
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_Reference(NXSKovara2Processor::Context *pContext,
                                                              int nClassIndex);
