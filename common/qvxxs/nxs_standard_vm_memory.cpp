// The standard VM's memory for VM code: small blocks carved out of shared
// heap buffers (one list per heap kind 1 and 2), large blocks and blocks
// moved out of a heap buffer in buffer objects of their own.
//
// Lock order as everywhere in the VM: the processor's global lock first
// (objects enter and leave the heaps only under it), the VM lock second (it
// guards the heap lists).  The common paths, a block from an existing heap
// buffer and its release, take only the VM lock.
#include "common/kovara/ksys_environment_interface.h"
#include "common/qvxxs/nxs_heap_buffer.h"
#include "common/qvxxs/nxs_platform.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_thread_object.h"

#include <cstring>

namespace NXSKovara2 {

namespace {

// A buffer object holding nSize bytes, or null.
BufferObject *NewBlockObject(uint32_t nSize)
{
    BufferObject *pBuffer = new BufferObject;
    // A failed allocation must leave no object whose block record claims
    // bytes it does not have.
    if (pBuffer != nullptr && (pBuffer->Allocate(nSize, 0) != 0 || (nSize != 0 && pBuffer->GetData() == nullptr)))
    {
        delete pBuffer;
        pBuffer = nullptr;
    }
    return pBuffer;
}

inline uint32_t KindOfTable(uint32_t nTable)
{
    return nTable == StandardVM::tableHeap8 ? 2 : 1;
}

} // namespace

uint32_t StandardVM::GetSmallBlockLimit()
{
    KSystem::KEnvironmentInterface *pEnvironment = GetEnvironment();
    if (pEnvironment == nullptr)
        return DefaultSmallBlockLimit;
    const int nLimit = pEnvironment->GetMaxHeapBlock();
    return nLimit > 0 ? static_cast<uint32_t>(nLimit) : 0;
}

HeapBufferObject *StandardVM::LookupHeapBuffer(ObjectHandle nHandle)
{
    const uint32_t nTable = nHandle >> handleTableShift;
    if (nTable < tableHeap7 || nTable > tableHeap9)
        return nullptr;
    Object *pObject = LookupObject(nHandle);
    if (pObject == nullptr)
        return nullptr;
    HeapBufferObject *pHeap = static_cast<HeapBufferObject *>(pObject->DynamicCast(&HeapBufferObject::m_RuntimeClass));
    // A reference object answers casts for its target: only the heap buffer
    // itself counts, not a reference to one.
    return pHeap != nullptr && static_cast<Object *>(pHeap) == pObject ? pHeap : nullptr;
}

void StandardVM::ListHeapBuffers(KSystem::KArray<uint32_t> &arrayHandles, uint32_t nTable)
{
    arrayHandles.RemoveAll();
    if (nTable < tableHeap7 || nTable > tableHeap9)
        return;
    VMLock lock(this);
    ObjectHeap &heap = GetHeap(nTable);
    for (uint32_t i = 0; i < heap.GetCount(); ++i)
    {
        const ObjectHandle nHandle = nTable << handleTableShift | i;
        if (LookupHeapBuffer(nHandle) != nullptr)
            arrayHandles.Add(nHandle);
    }
}

void StandardVM::ForgetHeap(HeapList &list, ObjectHandle nHandle)
{
    for (uint32_t i = list.arrayHandles.GetLength(); i-- != 0;)
        if (list.arrayHandles[i] == nHandle)
            list.arrayHandles.RemoveOneAt(i);
    if (list.nCurrent == nHandle)
        list.nCurrent = 0;
}

bool StandardVM::AllocateFromList(HeapList &list, uint32_t nSize, Address *pAddress)
{
    uint32_t nOffset = 0;
    if (list.nCurrent != 0)
    {
        HeapBufferObject *pHeap = LookupHeapBuffer(list.nCurrent);
        if (pHeap != nullptr && pHeap->Allocate(&nOffset, nSize))
        {
            *pAddress = Address{nOffset, list.nCurrent};
            return true;
        }
        list.nCurrent = 0;
    }
    for (uint32_t i = 0; i < list.arrayHandles.GetLength();)
    {
        const ObjectHandle nHandle = list.arrayHandles[i];
        HeapBufferObject *pHeap = LookupHeapBuffer(nHandle);
        if (pHeap == nullptr)
        {
            // Gone, or its slot now holds something else.
            list.arrayHandles.RemoveOneAt(i);
            continue;
        }
        if (pHeap->Allocate(&nOffset, nSize))
        {
            list.nCurrent = nHandle;
            *pAddress = Address{nOffset, nHandle};
            return true;
        }
        ++i;
    }
    return false;
}

Address StandardVM::AllocateMemory(uint32_t nSize, uint32_t nKind)
{
    if (nSize > GetSmallBlockLimit())
    {
        BufferObject *pBuffer = NewBlockObject(nSize);
        if (pBuffer == nullptr)
            return Address{0, 0};
        NXSKovara2Processor::LockGlobal();
        const Address address = AddObject(pBuffer, nKind);
        NXSKovara2Processor::UnlockGlobal();
        if (address.nHandle == 0)
            delete pBuffer;
        return address;
    }

    if (nKind == 0)
        nKind = m_nDefaultKind;
    nKind = nKind == 2 ? 2 : 1;
    HeapList &list = GetHeapList(nKind);
    Address address = {0, 0};
    {
        VMLock lock(this);
        if (AllocateFromList(list, nSize, &address))
            return address;
    }

    // A new heap buffer; a block that would leave less than 256 bytes of a
    // heap of the configured size gets a heap of its own size and some room.
    const uint32_t nHeapSize = GetHeapSize();
    uint64_t nCapacity = nHeapSize;
    if (nCapacity < static_cast<uint64_t>(nSize) + 256)
        nCapacity = (static_cast<uint64_t>(nSize) + 512) & ~static_cast<uint64_t>(255);
    HeapBufferObject *pHeap = new HeapBufferObject;
    uint32_t nOffset = 0;
    // The block is taken before the heap is registered: an empty heap
    // buffer reachable by VM code could be removed by a free meanwhile.
    if (pHeap == nullptr || nCapacity > Buffer::MaxLength || pHeap->Create(static_cast<uint32_t>(nCapacity), 0) != 0 ||
        !pHeap->Allocate(&nOffset, nSize))
    {
        delete pHeap;
        return Address{0, 0};
    }
    NXSKovara2Processor::LockGlobal();
    address = AddObject(pHeap, nKind);
    if (address.nHandle != 0)
    {
        VMLock lock(this);
        // A list that cannot grow leaves the heap current only; it is still
        // freed and removed by its handle.
        list.arrayHandles.Add(address.nHandle);
        list.nCurrent = address.nHandle;
    }
    NXSKovara2Processor::UnlockGlobal();
    if (address.nHandle == 0)
    {
        delete pHeap;
        return Address{0, 0};
    }
    return Address{nOffset, address.nHandle};
}

Address StandardVM::ReallocateMemory(Address address, uint32_t nSize)
{
    if (address.nOffset == 0 && address.nHandle == 0)
        return AllocateMemory(nSize, 0);
    const uint32_t nLimit = GetSmallBlockLimit();
    {
        VMLock lock(this);
        HeapBufferObject *pHeap = LookupHeapBuffer(address.nHandle);
        if (pHeap != nullptr)
        {
            uint32_t nOffset = address.nOffset;
            if (nSize <= nLimit && pHeap->Reallocate(&nOffset, nSize))
                return Address{nOffset, address.nHandle};
        }
    }

    // The block moves into a buffer object of its own, or a buffer object
    // is resized: both under the global lock, so that nothing removes the
    // old object meanwhile and no context runs while a block moves.
    Address result = {0, 0};
    BufferObject *pMoved = nullptr;
    NXSKovara2Processor::LockGlobal();
    {
        VMLock lock(this);
        HeapBufferObject *pHeap = LookupHeapBuffer(address.nHandle);
        Object *pObject = LookupObject(address.nHandle);
        if (pHeap != nullptr)
        {
            // An offset that names no block of the heap moves nothing.
            const uint32_t nOld = pHeap->GetAllocatedSize(address.nOffset);
            if (nOld != 0 && (pMoved = NewBlockObject(nSize)) != nullptr)
            {
                const Address moved = AddObject(pMoved, KindOfTable(address.nHandle >> handleTableShift));
                if (moved.nHandle != 0)
                {
                    // The old block is freed only once its bytes have a new
                    // home: a failure leaves it as it was.
                    if (nSize != 0)
                        memcpy(pMoved->GetData(), pHeap->GetData() + address.nOffset, nOld < nSize ? nOld : nSize);
                    pHeap->Free(address.nOffset);
                    result = moved;
                    pMoved = nullptr;
                }
            }
        }
        else if (pObject != nullptr && pObject->GetRuntimeClass() == &BufferObject::m_RuntimeClass)
        {
            // Only a plain buffer: a thread's stack or a code image is not VM
            // memory to resize.  A failed resize keeps the old block and
            // length.
            if (static_cast<BufferObject *>(pObject)->Resize(nSize, 0) == 0)
                result = address;
        }
    }
    NXSKovara2Processor::UnlockGlobal();
    delete pMoved;
    return result;
}

bool StandardVM::IsOwnThread(Object *pObject, NXSKovara2Processor::Context *pContext)
{
    return pObject != nullptr &&
           (pObject == static_cast<Object *>(m_pMainThread) || pObject == static_cast<Object *>(m_pCallThread) ||
            (pContext != nullptr && pObject == pContext->m_pOwner));
}

bool StandardVM::IsPooledThread(Object *pObject)
{
    // Pointers are only compared: the pool is guarded by the engine-wide
    // lock, which is never taken inside the VM lock.
    bool bPooled = false;
    NXSKovara2Processor::Platform::LockEngine();
    for (uint32_t i = 0; i < m_arrayThreadPool.GetLength() && !bPooled; ++i)
        bPooled = pObject != nullptr && pObject == static_cast<Object *>(m_arrayThreadPool[i]);
    NXSKovara2Processor::Platform::UnlockEngine();
    return bPooled;
}

void StandardVM::FreeMemory(Address address, NXSKovara2Processor::Context *pContext)
{
    const ObjectHandle nHandle = address.nHandle;
    bool bHeap;
    Object *pObject;
    {
        VMLock lock(this);
        HeapBufferObject *pHeap = LookupHeapBuffer(nHandle);
        pObject = LookupObject(nHandle);
        bHeap = pHeap != nullptr;
        if (pHeap == nullptr)
        {
            // The VM's own threads and the caller's thread stay: the VM
            // keeps pointers to them, and the caller runs on its stack.
            if (IsOwnThread(pObject, pContext))
                return;
        }
        else
        {
            pHeap->Free(address.nOffset);
            if (!pHeap->IsEmpty())
                return;
            HeapBufferObject *pCurrent =
                LookupHeapBuffer(GetHeapList(KindOfTable(nHandle >> handleTableShift)).nCurrent);
            if (pCurrent != nullptr && pCurrent != pHeap && !pCurrent->IsEmpty())
                return;
        }
    }
    if (!bHeap && IsPooledThread(pObject))
        return;
    // The object is removed only when it is still there (an emptied heap
    // buffer still empty) once the global lock is held: another caller may
    // have taken a block from it meanwhile.
    Object *pRemoved = nullptr;
    NXSKovara2Processor::LockGlobal();
    {
        VMLock lock(this);
        const uint32_t nTable = nHandle >> handleTableShift;
        HeapBufferObject *pHeap = LookupHeapBuffer(nHandle);
        const bool bStill = LookupObject(nHandle) == pObject &&
                            (bHeap ? pHeap != nullptr && pHeap->IsEmpty() : !IsOwnThread(pObject, pContext));
        if (nTable >= tableHeap7 && nTable <= tableHeap9 && bStill)
        {
            pRemoved = GetHeap(nTable).DetachObject(nHandle & handleIndexMask);
            if (pHeap != nullptr)
                ForgetHeap(GetHeapList(KindOfTable(nTable)), nHandle);
        }
    }
    NXSKovara2Processor::UnlockGlobal();
    if (pRemoved != nullptr)
    {
        pRemoved->CloseObject(this, pContext);
        delete pRemoved;
    }
}

} // namespace NXSKovara2
