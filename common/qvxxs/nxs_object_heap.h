// An object heap of the Kovara2 VM: the table that hands out the slots of
// one of the VM's object tables (7, 8 or 9), writes each object's handle,
// clears itself and saves and restores all its objects in one stream.
//
// The VM's table of object tables points at the heap's array header, so
// handle lookups read the entries and the count directly.  The heap has no
// lock: the VM calls it under its recursive lock (and, for additions and
// removals, under the processor's global lock).
//
// Heap stream (little-endian): header length (12 when written; a reader
// skips what lies beyond 12), live count, next-free hint, slot count, then
// per slot the class index (-1 for a free slot) followed by the object's
// saved state.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/qvxxs/nxs_object.h"

namespace NXSKovara2 {

class NSL_EXPORT ObjectHeap : public Object
{
    NSL_DECLARE_RUNTIME_CLASS(ObjectHeap)

public:
    enum : uint32_t
    {
        // Slot numbers must fit into the 24 index bits of a handle.
        MaxSlots = 0x01000000,
        HeaderLength = 12,
    };

    explicit ObjectHeap(uint32_t nHeapIndex = 7);
    // Deletes the remaining objects without closing them.
    virtual ~ObjectHeap();
    ObjectHeap(const ObjectHeap &) = delete;
    ObjectHeap &operator=(const ObjectHeap &) = delete;

    const wchar_t *GetVMClassName() override;
    // Registers every object's VM class name, then suspends it; the number
    // of objects that answered non-zero.
    int Suspend(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int AttachVM(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;

    // The slot that took the object (its handle written), or -1 when no
    // slot below MaxSlots is free or memory runs out.
    virtual int AddObject(Object *pObject);
    // AddObject when a slot is free without growing the array, so that a
    // lookup outside the lock never sees the array move; -1, nothing
    // changed, when the array would have to grow.
    int AddObjectInPlace(Object *pObject);
    // The slot actually used: the slot itself when it holds this object or
    // is free (the array grows to it), else a slot from AddObject; -1 on
    // failure.
    virtual int PlaceObject(uint32_t nSlot, Object *pObject);
    // Empties the slot and returns what it held (not deleted); null for a
    // free slot or one beyond the array, which stays as it is.
    virtual Object *DetachObject(uint32_t nSlot);
    // Closes every object in slot order, then deletes them all; the heap is
    // empty afterwards.
    virtual void ClearObjects(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext);
    // 0 on success, 1 when anything failed: a save still writes the rest, a
    // load stops at the first short read, class without an object or
    // failing object (its result), keeping what it restored; the live count
    // is the number of objects made.  The VM forms use the objects' second
    // save and restore forms.
    virtual int SaveObjects(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                            NXSKovara2Processor::Context *pContext);
    virtual int SaveObjectsForVM(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                                 NXSKovara2Processor::Context *pContext);
    virtual int LoadObjects(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                            NXSKovara2Processor::Context *pContext);
    virtual int LoadObjectsForVM(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                                 NXSKovara2Processor::Context *pContext);

    Object *GetAt(uint32_t nSlot) const { return m_arrayObjects.GetAt(nSlot); }
    uint32_t GetCount() const { return m_arrayObjects.GetLength(); }
    uint32_t GetLiveCount() const { return m_nLive; }
    uint32_t GetHint() const { return m_nHint; }
    uint32_t GetHeapIndex() const { return m_nHeapIndex; }
    // The array header the VM's table of object tables points at.
    KSystem::KPointerArray<Object> *GetTable() { return &m_arrayObjects; }

protected:
    int Save(KSystem::KOutputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *pContext, bool bForVM);
    int Load(KSystem::KInputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *pContext, bool bForVM);
    void Store(uint32_t nSlot, Object *pObject);

    KSystem::KPointerArray<Object> m_arrayObjects;
    uint32_t m_nLive;
    uint32_t m_nHint;
    uint32_t m_nHeapIndex;
};

} // namespace NXSKovara2
