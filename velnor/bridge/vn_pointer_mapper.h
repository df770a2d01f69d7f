// Velnor::VNPointerMapper: the Kovara2 VM object behind a raw pointer of
// compiled code.  It stands for a byte range of a script ArrayBuffer and
// keeps the buffer alive; a raw pointer is its handle in the high 32 bits
// and a byte offset from the range's first byte in the low 32 bits.
//
// The pointer-reference count counts the raw pointers compiled code holds
// (1 at construction); the bridge natives remove the mapper from the VM
// when it reaches zero.  Range and buffer never change once registered.
//
// Compiled code binds and releases a mapper around every bounds-checked
// structure element it uses as a pointer (a number field alone is reached
// through the pointer it indexes), so mapper blocks come from a small pool of
// their own (a heap block each cost more than the rest of the pair); a
// recycled block is constructed afresh and keeps nothing of its last use.
#pragma once

#include "common/qvxxs/nxs_object.h"

#include <cstddef>

namespace Velnor {

class VNArrayBuffer;

class NSL_EXPORT VNPointerMapper : public NXSKovara2::Object
{
    NSL_DECLARE_RUNTIME_CLASS(VNPointerMapper)

public:
    VNPointerMapper();
    // Drops the buffer reference; the buffer is deleted at once when that
    // was its last one (no script context takes part).
    virtual ~VNPointerMapper();

    // A pooled block while one is free, else the heap's; null when memory
    // runs out.
    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;

    // Without a buffer, or one that no longer covers the range's start,
    // nothing; else start 0, the part of the range the buffer still covers
    // and the address of its first byte (the handle is the caller's).
    NXSKovara2::BlockRecord *GetBuffer(NXSKovara2::BlockRecord *pRecord) override;
    const wchar_t *GetVMClassName() override;

    // The buffer's count passes to the mapper.
    void SetRange(VNArrayBuffer *pBuffer, uint32_t nOffset, uint32_t nLength);
    VNArrayBuffer *GetArrayBuffer() const { return m_pBuffer; }
    uint32_t GetOffset() const { return m_nOffset; }
    uint32_t GetLength() const { return m_nLength; }

    // As made: no buffer (its count given back), no range and one pointer
    // reference; for a mapper its context kept after its release.
    void Recycle();

    // Interlocked; each gives the count it produced.
    int32_t AddPointerReference();
    int32_t ReleasePointerReference();
    int32_t GetPointerReferenceCount() const { return m_nPointerReferences; }

private:
    VNArrayBuffer *m_pBuffer;
    uint32_t m_nOffset;
    uint32_t m_nLength;
    volatile int32_t m_nPointerReferences;
};

} // namespace Velnor
