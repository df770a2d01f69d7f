/*
 * Keeps VM objects in a pointer array whose index is the low part of each object's handle, so an
 * object must keep its slot while its handle is in use. Additions look for a free slot from
 * m_nHint on and grow the array at three quarters full; a removal only nulls the slot. m_nLive has
 * to match the number of filled slots, since the growth test relies on it. To save, Suspend runs
 * first with the VM, then Save writes the slots in order, and Load rebuilds them under the same
 * numbers.
 */
#include "common/qvxxs/nxs_object_heap.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_stream.h"
#include "common/qvxxs/nxs_buffer.h"

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::ObjectHeap, NXSKovara2::Object)

namespace NXSKovara2 {

ObjectHeap::ObjectHeap(uint32_t nHeapIndex) : m_nLive(0), m_nHint(0), m_nHeapIndex(nHeapIndex & 0xFF) {}

ObjectHeap::~ObjectHeap()
{
    for (uint32_t i = 0; i < m_arrayObjects.GetLength(); ++i)
        delete m_arrayObjects[i];
    m_arrayObjects.RemoveAll();
}

const wchar_t *ObjectHeap::GetVMClassName()
{
    return L"ObjectHeap";
}

// Derives the handle from the slot number, so the two agree. It neither counts the object nor
// moves the hint, and expects a free slot inside the array: a former entry would be overwritten,
// not deleted.
void ObjectHeap::Store(uint32_t nSlot, Object *pObject)
{
    m_arrayObjects[nSlot] = pObject;
    // The heap index sits above the 24 slot bits: heap 7 and slot 5 give 0x07000005.
    pObject->SetHandle(m_nHeapIndex << handleTableShift | nSlot);
}

int ObjectHeap::AddObject(Object *pObject)
{
    if (pObject == nullptr)
        return -1;
    const uint32_t nCount = m_arrayObjects.GetLength();
    uint32_t nStart = m_nHint;
    // With 16 slots the limit is 12, so the 13th object makes the array grow. An empty array has a
    // limit of 0, so the first object brings the first 16 slots.
    if (m_nLive >= (nCount * 3) >> 2)
    {
        // A loaded array can have any size up to MaxSlots: 0x900000 slots grow to 0x1000000, not
        // to 0x1200000.
        const uint32_t nGrown = nCount == 0 ? 16 : (nCount >= MaxSlots / 2 ? MaxSlots : nCount * 2);
        if (nGrown > nCount && m_arrayObjects.Resize(nGrown) != 0)
            return -1;
        // With 12 objects packed in slots 0 to 11, slot 12 is the first free one; if there were
        // gaps, the search below passes over taken slots.
        m_nHint = nStart = m_nLive;
    }
    const uint32_t nLength = m_arrayObjects.GetLength();
    // The hint can lie past the end: it is one beyond after the last slot is filled, and Load
    // takes it from the stream unchecked.
    if (nStart >= nLength)
        m_nHint = nStart = 0;
    if (m_arrayObjects[nStart] != nullptr)
    {
        bool bFound = false;
        for (uint32_t i = nStart + 1; i < nLength && !bFound; ++i)
            if (m_arrayObjects[i] == nullptr)
            {
                nStart = i;
                bFound = true;
            }
        for (uint32_t i = 0; i < nLength && !bFound; ++i)
            if (m_arrayObjects[i] == nullptr)
            {
                nStart = i;
                bFound = true;
            }
        if (!bFound)
        {
            // A slot beyond 0xFFFFFF would not fit into a handle.
            if (nLength >= MaxSlots || m_arrayObjects.Resize(nLength + 1) != 0)
                return -1;
            nStart = nLength;
        }
        m_nHint = nStart;
    }
    Store(nStart, pObject);
    m_nHint = nStart + 1;
    ++m_nLive;
    return static_cast<int>(nStart);
}

// An array without slots is refused too, as its limit is 0, so something else must have grown the
// heap first.
int ObjectHeap::AddObjectInPlace(Object *pObject)
{
    // AddObject's own growth test: below it a free slot exists.
    if (m_nLive >= (m_arrayObjects.GetLength() * 3) >> 2)
        return -1;
    return AddObject(pObject);
}

int ObjectHeap::PlaceObject(uint32_t nSlot, Object *pObject)
{
    if (pObject == nullptr || nSlot >= MaxSlots)
        return -1;
    if (nSlot < m_arrayObjects.GetLength())
    {
        if (m_arrayObjects[nSlot] == pObject)
            return static_cast<int>(nSlot);
        // The other object keeps its slot, so the caller has to go by the returned number, which
        // differs from nSlot.
        if (m_arrayObjects[nSlot] != nullptr)
            return AddObject(pObject);
    }
    else if (m_arrayObjects.Resize(nSlot + 1) != 0)
    {
        return -1;
    }
    Store(nSlot, pObject);
    ++m_nLive;
    return static_cast<int>(nSlot);
}

Object *ObjectHeap::DetachObject(uint32_t nSlot)
{
    if (nSlot >= m_arrayObjects.GetLength())
        return nullptr;
    Object *pObject = m_arrayObjects[nSlot];
    m_arrayObjects[nSlot] = nullptr;
    if (pObject != nullptr)
    {
        --m_nLive;
        // The hint only moves down here: from 9, freeing slot 4 sets it to 4, and freeing 6
        // afterwards leaves it there.
        if (nSlot < m_nHint)
            m_nHint = nSlot;
    }
    return pObject;
}

void ObjectHeap::ClearObjects(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    // All objects are closed before the first is deleted, so one being closed can still reach
    // another in the heap.
    for (uint32_t i = 0; i < m_arrayObjects.GetLength(); ++i)
        if (m_arrayObjects[i] != nullptr)
            m_arrayObjects[i]->CloseObject(pVM, pContext);
    for (uint32_t i = 0; i < m_arrayObjects.GetLength(); ++i)
        delete m_arrayObjects[i];
    m_arrayObjects.RemoveAll();
    m_nLive = 0;
    m_nHint = 0;
}

int ObjectHeap::Suspend(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    int nResult = 0;
    for (uint32_t i = 0; i < m_arrayObjects.GetLength(); ++i)
    {
        Object *pObject = m_arrayObjects[i];
        if (pObject == nullptr)
            continue;
        // Save writes the index that FindClass gives for this name, so the class has to be
        // registered before the heap is saved.
        if (pVM != nullptr)
            pVM->RegisterClass(pObject->GetVMClassName());
        if (pObject->Suspend(pVM, pContext) != 0)
            ++nResult;
    }
    return nResult;
}

int ObjectHeap::OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    int nResult = 0;
    for (uint32_t i = 0; i < m_arrayObjects.GetLength(); ++i)
        if (m_arrayObjects[i] != nullptr && m_arrayObjects[i]->OnRestored(pVM, pContext) != 0)
            ++nResult;
    return nResult;
}

int ObjectHeap::AttachVM(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    int nResult = 0;
    for (uint32_t i = 0; i < m_arrayObjects.GetLength(); ++i)
        if (m_arrayObjects[i] != nullptr && m_arrayObjects[i]->AttachVM(pVM, pContext) != 0)
            ++nResult;
    return nResult;
}

int ObjectHeap::Save(KSystem::KOutputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *pContext,
                     bool bForVM)
{
    if (pStream == nullptr)
        return 1;
    uint8_t header[16];
    // The length leaves out its own 4 bytes: 12 for the three words after it, 16 bytes written in
    // all.
    nsl::PutU32(header, HeaderLength);
    // Objects of unknown class are counted here although they are written as free slots; Load
    // makes its own count and does not use this word.
    nsl::PutU32(header + 4, m_nLive);
    nsl::PutU32(header + 8, m_nHint);
    nsl::PutU32(header + 12, m_arrayObjects.GetLength());
    uint32_t nFailures = Buffer::WriteExactly(pStream, header, sizeof(header)) ? 0 : 1;
    for (uint32_t i = 0; i < m_arrayObjects.GetLength(); ++i)
    {
        Object *pObject = m_arrayObjects[i];
        const int nClass = pObject == nullptr ? -1 : (pVM != nullptr ? pVM->FindClass(pObject->GetVMClassName()) : -1);
        uint8_t word[4];
        nsl::PutU32(word, static_cast<uint32_t>(nClass));
        if (!Buffer::WriteExactly(pStream, word, sizeof(word)))
            ++nFailures;
        if (pObject == nullptr)
            continue;
        // An object whose class is unknown is written as a free slot, so the
        // stream stays readable; it counts as a failure.
        if (nClass < 0)
        {
            ++nFailures;
            continue;
        }
        const int nResult =
            bForVM ? pObject->SaveStateEx(pStream, pVM, pContext) : pObject->SaveState(pStream, pVM, pContext);
        if (nResult != 0)
            ++nFailures;
    }
    return nFailures != 0 ? 1 : 0;
}

int ObjectHeap::Load(KSystem::KInputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *pContext,
                     bool bForVM)
{
    // Comes before the checks, so the heap is emptied even when the stream is null or its header
    // is refused.
    ClearObjects(pVM, pContext);
    uint8_t header[16];
    if (pStream == nullptr || !Buffer::ReadExactly(pStream, header, sizeof(header)))
        return 1;
    // A header length of 20 leaves 8 bytes to skip. The test keeps a length below 12 from wrapping
    // to a huge number.
    uint32_t nExcess = nsl::GetU32(header) > HeaderLength ? nsl::GetU32(header) - HeaderLength : 0;
    if (nsl::GetU32(header) < HeaderLength)
        return 1;
    // The header's own bytes beyond 12 are read past: the stream may not
    // seek, and a stream that ends inside them is refused.
    uint8_t skip[256];
    while (nExcess != 0)
    {
        const uint32_t nPart = nExcess < sizeof(skip) ? nExcess : sizeof(skip);
        if (!Buffer::ReadExactly(pStream, skip, nPart))
            return 1;
        nExcess -= nPart;
    }
    const uint32_t nCount = nsl::GetU32(header + 12);
    // Every slot takes at least its 4-byte class index in the stream.
    if (nCount > MaxSlots || static_cast<uint64_t>(nCount) * 4 > Buffer::BytesLeft(pStream))
        return 1;
    if (nCount != 0 && m_arrayObjects.Resize(nCount) != 0)
        return 1;
    m_nHint = nsl::GetU32(header + 8);
    // The first failure ends the load: without an object to read them, a
    // slot's state bytes would be taken for the next slot.
    int nResult = 0;
    uint32_t nCreated = 0;
    for (uint32_t j = 0; j < nCount && nResult == 0; ++j)
    {
        uint8_t word[4];
        if (!Buffer::ReadExactly(pStream, word, sizeof(word)))
        {
            nResult = 1;
            break;
        }
        const int nClass = static_cast<int32_t>(nsl::GetU32(word));
        if (nClass == -1)
            continue;
        Object *pObject = pVM != nullptr ? pVM->NewObjectByClass(pContext, nClass) : nullptr;
        if (pObject == nullptr)
        {
            nResult = 1;
            break;
        }
        // Stored before its state is read: the object has its handle during the restore, and one
        // that fails still belongs to the heap, which deletes it later.
        Store(j, pObject);
        ++nCreated;
        nResult =
            bForVM ? pObject->RestoreStateEx(pStream, pVM, pContext) : pObject->RestoreState(pStream, pVM, pContext);
    }
    m_nLive = nCreated;
    return nResult;
}

int ObjectHeap::SaveObjects(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                            NXSKovara2Processor::Context *pContext)
{
    return Save(pStream, pVM, pContext, false);
}

int ObjectHeap::SaveObjectsForVM(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                                 NXSKovara2Processor::Context *pContext)
{
    return Save(pStream, pVM, pContext, true);
}

int ObjectHeap::LoadObjects(KSystem::KInputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    return Load(pStream, pVM, pContext, false);
}

int ObjectHeap::LoadObjectsForVM(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                                 NXSKovara2Processor::Context *pContext)
{
    return Load(pStream, pVM, pContext, true);
}

} // namespace NXSKovara2
