/*
 * Keeps the handle space of one VM: heap objects in three heap tables, and the code, global,
 * constant and shared segments of the attached modules. The high bits of a handle pick a table and
 * the low bits a slot, and a module has the same slot number in the module array and in its four
 * segment tables. Tables change under VMLock; changes that a running context could notice also
 * move the prepared-state count or wait the contexts out through the global lock. Module
 * initialisers and finalisers run on one call thread, between BeginCall and EndCall.
 */
#include "common/qvxxs/nxs_standard_vm.h"

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/qvxxs/nxs_platform.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_thread_object.h"

#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::StandardVM, NXSKovara2::VirtualMachine)

namespace NXSKovara2 {

namespace {

// Indexed by segment kind 0 to 3, in step with SegmentOf and m_tableSegments. Reordering one of
// the three alone would enter a segment under another segment's table number.
const uint32_t g_segmentTables[4] = {tableCode, tableGlobal, tableConstant, tableShared};

// Any kind other than 0, 1 and 2 yields the shared image, so callers keep to 0 to 3.
Object *SegmentOf(ExecutableModule *pModule, uint32_t nKind)
{
    switch (nKind)
    {
    case 0:
        return &pModule->GetCodeImage();
    case 1:
        return &pModule->GetGlobalImage();
    case 2:
        return &pModule->GetConstantImage();
    default:
        return &pModule->GetSharedImage();
    }
}

} // namespace

StandardVM::StandardVM()
    : m_pEnvironment(nullptr), m_pCallThread(nullptr), m_pMainThread(nullptr),
      m_nDefaultKind(1), m_heaps{ObjectHeap(tableHeap7), ObjectHeap(tableHeap8), ObjectHeap(tableHeap9)},
      m_pExceptionHandler(nullptr)
{
    // LookupObject follows m_tables without a null test, so each entry must point at a table
    // before the first lookup.
    ResetTables();
}

StandardVM::~StandardVM()
{
    // Terminate may have run already through CloseObject, so it has to bear a second run.
    Terminate();
}

const wchar_t *StandardVM::GetVMClassName()
{
    return L"KSystem::Kovara2VM";
}

void StandardVM::CloseObject(VirtualMachine *, NXSKovara2Processor::Context *)
{
    Terminate();
}

int StandardVM::OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    // Only the first heap, the one behind tableHeap7, is passed the restore; the same holds in
    // AttachVM.
    return m_heaps[0].OnRestored(pVM, pContext);
}

int StandardVM::AttachVM(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    // The restore gives the main thread its saved state (detaching it on
    // the way): it joins the VM again with the heap's objects.
    if (m_pMainThread != nullptr)
    {
        const int nResult = m_pMainThread->AttachVM(pVM, pContext);
        if (nResult != 0)
            return nResult;
    }
    return m_heaps[0].AttachVM(pVM, pContext);
}

// Takes no lock itself: TranslateAddress and ReleaseDataObject hold VMLock around it. The table
// number is not range-tested here; table numbers nobody uses lead to the shared empty table that
// ResetTables installs.
Object *StandardVM::LookupObject(ObjectHandle nHandle)
{
    return m_tables[nHandle >> handleTableShift]->GetAt(nHandle & handleIndexMask);
}

// Returns 1 only when the object exists and gives a buffer. On 0 the record may already carry the
// handle, so it must not be used.
int StandardVM::GetObjectBuffer(BlockRecord *pRecord, ObjectHandle nHandle)
{
    Object *pObject = LookupObject(nHandle);
    if (pObject == nullptr)
        return 0;
    pRecord->nHandle = nHandle;
    return pObject->GetBuffer(pRecord) != nullptr ? 1 : 0;
}

int StandardVM::FindClass(const wchar_t *pwszName)
{
    if (pwszName == nullptr)
        return -1;
    VMLock lock(this);
    return m_listClasses.Find(pwszName, static_cast<uint32_t>(wcslen(pwszName)));
}

int StandardVM::RegisterClass(const wchar_t *pwszName)
{
    if (pwszName == nullptr)
        return -1;
    VMLock lock(this);
    return m_listClasses.Add(pwszName, static_cast<uint32_t>(wcslen(pwszName)));
}

// Falls back to the process-wide default, which may be null as well; the callers in this class
// test the result.
KSystem::KEnvironmentInterface *StandardVM::GetEnvironment()
{
    return m_pEnvironment != nullptr ? m_pEnvironment : KSystem::KEnvironmentInterface::m_pDefault;
}

void StandardVM::SetEnvironment(KSystem::KEnvironmentInterface *pEnvironment)
{
    m_pEnvironment = pEnvironment;
}

// The header of the module in slot 0 decides, then the environment, then the built-in default. A
// header value of 0 counts as not stated.
uint32_t StandardVM::GetInitialStackSize()
{
    {
        // The inner scope ends the lock before the environment is asked, so foreign code is not
        // called with it held.
        VMLock lock(this);
        ExecutableModule *pModule = m_arrayModules.GetAt(0);
        if (pModule != nullptr && pModule->GetHeader().nStackSize != 0)
            return pModule->GetHeader().nStackSize;
    }
    KSystem::KEnvironmentInterface *pEnvironment = GetEnvironment();
    return pEnvironment != nullptr ? static_cast<uint32_t>(pEnvironment->GetInitStackSize()) : DefaultStackSize;
}

// Same order of sources as GetInitialStackSize, with the heap size of slot 0's header.
uint32_t StandardVM::GetHeapSize()
{
    {
        VMLock lock(this);
        ExecutableModule *pModule = m_arrayModules.GetAt(0);
        if (pModule != nullptr && pModule->GetHeader().nHeapSize != 0)
            return pModule->GetHeader().nHeapSize;
    }
    KSystem::KEnvironmentInterface *pEnvironment = GetEnvironment();
    return pEnvironment != nullptr ? static_cast<uint32_t>(pEnvironment->GetHeapSize()) : DefaultHeapSize;
}

// Null when the handle has no buffer or the range leaves it. With base 0x100 and length 0x20,
// offset 0x118 passes for 8 bytes (0x18 + 8 = 0x20) and fails for 9. The pointer is used after the
// lock is gone, so the caller must keep the object from being removed or its buffer from moving
// meanwhile.
void *StandardVM::TranslateAddress(uint32_t nOffset, ObjectHandle nHandle, uint32_t nSize)
{
    BlockRecord record = {};
    int bFound;
    {
        VMLock lock(this);
        bFound = GetObjectBuffer(&record, nHandle);
    }
    if (!bFound || !NXSKovara2Processor::Context::InRecord(record, nOffset, nSize))
        return nullptr;
    return record.pData + (nOffset - record.nBase);
}

// ---- Objects ---------------------------------------------------------------

Address StandardVM::AddObject(Object *pObject, uint32_t nKind)
{
    return AddObjectTo(pObject, nKind, false);
}

Address StandardVM::AddObjectInPlace(Object *pObject, uint32_t nKind)
{
    return AddObjectTo(pObject, nKind, true);
}

Address StandardVM::AddObjectTo(Object *pObject, uint32_t nKind, bool bInPlace)
{
    VMLock lock(this);
    return AddObjectHeld(pObject, nKind, bInPlace);
}

// For callers that already hold VMLock; the other add functions take it in AddObjectTo.
Address StandardVM::AddObjectInPlaceHeld(Object *pObject, uint32_t nKind)
{
    return AddObjectHeld(pObject, nKind, true);
}

// Runs under the caller's VMLock, which covers both the default kind and the slot choice. Kind 0
// becomes the default kind, 2 and 3 pick tableHeap8 and tableHeap9, and any other value lands in
// tableHeap7.
Address StandardVM::AddObjectHeld(Object *pObject, uint32_t nKind, bool bInPlace)
{
    if (nKind == 0)
        nKind = m_nDefaultKind;
    const uint32_t nTable = nKind == 2 ? tableHeap8 : (nKind == 3 ? tableHeap9 : tableHeap7);
    ObjectHeap &heap = GetHeap(nTable);
    const int nSlot = bInPlace ? heap.AddObjectInPlace(pObject) : heap.AddObject(pObject);
    if (nSlot < 0)
        return Address{0, 0};
    // The shift binds before the or: slot 5 of kind 2 gives tableHeap8 << handleTableShift with 5
    // in the index bits. A failed add gives handle 0 instead.
    return Address{0, static_cast<uint32_t>(nSlot) | nTable << handleTableShift};
}

// Places an object in the slot a given handle names instead of letting the heap choose one. Only
// heap tables are accepted, since segment slots belong to LinkModuleAt. The first parameter is
// ignored.
Address StandardVM::PutObjectAt(uint32_t, ObjectHandle nHandle, Object *pObject)
{
    const uint32_t nTable = nHandle >> handleTableShift;
    if (nTable < tableHeap7 || nTable > tableHeap9)
        return Address{0, 0};
    int nSlot;
    {
        VMLock lock(this);
        nSlot = GetHeap(nTable).PlaceObject(nHandle & handleIndexMask, pObject);
    }
    if (nSlot < 0)
        return Address{0, 0};
    return Address{0, static_cast<uint32_t>(nSlot) | nTable << handleTableShift};
}

void StandardVM::RemoveObject(uint32_t, ObjectHandle nHandle, NXSKovara2Processor::Context *pContext)
{
    const uint32_t nTable = nHandle >> handleTableShift;
    if (nTable < tableHeap7 || nTable > tableHeap9)
        return;
    // A slot at or beyond the count removes nothing: a forged handle must
    // not grow the heap.
    Object *pObject;
    // The global lock comes before the VM lock. Waiting for contexts to stop with the VM lock held
    // could block on one that needs that lock to get out of its handler.
    NXSKovara2Processor::LockGlobal();
    {
        VMLock lock(this);
        pObject = GetHeap(nTable).DetachObject(nHandle & handleIndexMask);
    }
    NXSKovara2Processor::UnlockGlobal();
    if (pObject != nullptr)
    {
        // Closed after both locks are released, so the object's own clean-up can take either of
        // them.
        pObject->CloseObject(this, pContext);
        // A native still using it deletes it when it returns.
        pObject->DropUse();
    }
}

// Detaches without stopping the contexts first, unlike RemoveObject; DropDataObject then waits
// only if some context is running.
void StandardVM::RemoveDataObject(ObjectHandle nHandle, NXSKovara2Processor::Context *pContext)
{
    const uint32_t nTable = nHandle >> handleTableShift;
    if (nTable < tableHeap7 || nTable > tableHeap9)
        return;
    Object *pObject;
    {
        VMLock lock(this);
        pObject = GetHeap(nTable).DetachObject(nHandle & handleIndexMask);
    }
    if (pObject != nullptr)
        DropDataObject(pObject, pContext);
}

// Returns true only if the object was taken out of its table. The test by pfnLast and the detach
// share one lock, so no other thread can change the table between them.
bool StandardVM::ReleaseDataObject(ObjectHandle nHandle, NXSKovara2Processor::Context *pContext,
                                   bool (*pfnLast)(Object *), bool bKeep)
{
    const uint32_t nTable = nHandle >> handleTableShift;
    Object *pObject = nullptr;
    {
        VMLock lock(this);
        // The lookup may yield null for a handle that names nothing, so pfnLast must cope with
        // null.
        if (!pfnLast(LookupObject(nHandle)))
            return false;
        // A handle outside the heap tables leaves pObject null, so a module segment is never
        // detached here and the caller gets false.
        if (nTable >= tableHeap7 && nTable <= tableHeap9)
            pObject = GetHeap(nTable).DetachObject(nHandle & handleIndexMask);
    }
    if (pObject == nullptr)
        return false;
    if (pContext != nullptr)
    {
        pContext->ForgetHandle(nHandle);
        // Pairs with the add in AwaitDataRecords: one removal by this context raises both counts
        // by one, so a greater rise of countDataRemovals means another thread removed something.
        ++pContext->m_nOwnRemovals;
        // Out of the table, no native can reach it again: with no other
        // use and no synchronised reference left, it is this context's
        // alone.
        if (bKeep && pContext->m_pSpareObject == nullptr && pObject->GetUseCount() == 1 && !pObject->HasReferences())
        {
            // Other contexts may still hold a cached record of the buffer, so even an object kept
            // for reuse is closed only after the wait.
            AwaitDataRecords();
            pObject->CloseObject(this, pContext);
            // No DropUse on this path: the one remaining use passes to the spare slot. The slot
            // holds a single object, so a further release while it is full goes through
            // DropDataObject.
            pContext->m_pSpareObject = pObject;
            return true;
        }
    }
    DropDataObject(pObject, pContext);
    return true;
}

// The object must already be out of its table and VMLock released, because the wait may take the
// global lock. Closing or dropping it before the wait could free a buffer that a running context
// still reads.
void StandardVM::DropDataObject(Object *pObject, NXSKovara2Processor::Context *pContext)
{
    AwaitDataRecords();
    pObject->CloseObject(this, pContext);
    pObject->DropUse();
}

void StandardVM::AwaitDataRecords()
{
    // The empty slot is seen by every context that enters the core after
    // the count is read (the removal count's locked add orders the detach
    // before the read, as a fence would).  A context inside the core may
    // hold a record of the object: the global lock waits until every such
    // context has left, and each flushes its caches before it runs again.
    // One inside a native called in place sees the removal count change.
    __atomic_add_fetch(&NXSKovara2Processor::countDataRemovals, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&NXSKovara2Processor::countRuningContext, __ATOMIC_SEQ_CST) != 0)
    {
        // Nothing is guarded between the two calls; taking the lock is itself the wait.
        NXSKovara2Processor::LockGlobal();
        NXSKovara2Processor::UnlockGlobal();
    }
}

// Gives the VM empty heaps but leaves the entries of the segment tables alone; Terminate clears
// those itself. It takes VMLock although Terminate already holds it, so the lock must allow
// nesting.
void StandardVM::ResetTables()
{
    VMLock lock(this);
    // A new or emptied VM: what contexts remember of it (or of a VM that
    // had its address) no longer holds.
    NXSKovara2Processor::NotePreparedStateChange();
    // Everything points at the empty table first, then the segment and heap tables are laid over
    // it, so the remaining numbers resolve to an empty table.
    for (uint32_t i = 0; i < TableCount; ++i)
        m_tables[i] = &m_tableEmpty;
    for (uint32_t i = 0; i < 4; ++i)
        m_tables[g_segmentTables[i]] = &m_tableSegments[i];
    for (uint32_t i = 0; i < 3; ++i)
        m_tables[tableHeap7 + i] = m_heaps[i].GetTable();
    m_nDefaultKind = 1;
    for (uint32_t i = 0; i < 3; ++i)
        m_heaps[i].ClearObjects(this, nullptr);
    for (HeapList &list : m_heapLists)
    {
        list.arrayHandles.RemoveAll();
        list.nCurrent = 0;
    }
    // Left set, these would name threads from before the heaps were cleared, and BeginCall would
    // hand out the old call thread instead of making a new one.
    m_pMainThread = nullptr;
    m_pCallThread = nullptr;
}

// ---- Modules ---------------------------------------------------------------

int StandardVM::AttachModule(ExecutableModule *pModule)
{
    // Returns the slot index, or -1 on failure. The first free slot is reused before the array
    // grows: with slots {A, null, C} the module gets 1, with {A, C} it gets 2.
    if (pModule == nullptr)
        return -1;
    int nIndex = -1;
    {
        VMLock lock(this);
        for (uint32_t i = 0; i < m_arrayModules.GetLength() && nIndex < 0; ++i)
            if (m_arrayModules[i] == nullptr)
                nIndex = static_cast<int>(i);
        if (nIndex < 0)
        {
            nIndex = m_arrayModules.Add(pModule);
            if (nIndex < 0)
                return -1;
        }
        // The slot is claimed before the lock is released, so a second attach cannot pick the same
        // one while this module is being linked.
        m_arrayModules[static_cast<uint32_t>(nIndex)] = pModule;
    }
    if (LinkModuleAt(nIndex, pModule) != 0)
    {
        ClearModuleAt(nIndex);
        return -1;
    }
    return nIndex;
}

// Returns 0 on success. The index must fit the low bits of a handle, as a larger one would spill
// into the table number. Whatever module held the slot is replaced, and linking is left to
// LinkModuleAt.
int StandardVM::PutModuleAt(int nIndex, ExecutableModule *pModule)
{
    if (nIndex < 0 || static_cast<uint32_t>(nIndex) > handleIndexMask)
        return 1;
    VMLock lock(this);
    NXSKovara2Processor::NotePreparedStateChange();
    if (static_cast<uint32_t>(nIndex) >= m_arrayModules.GetLength() &&
        m_arrayModules.Resize(static_cast<uint32_t>(nIndex) + 1) != 0)
        return 1;
    m_arrayModules[static_cast<uint32_t>(nIndex)] = pModule;
    return 0;
}

// Returns 0 on success. An image of 100 bytes with capacity 100 fails the test against 116, grows
// to 116 and gets bytes 100 to 115 filled. Its length stays 100, so code offsets are still checked
// against the real end.
int StandardVM::PadCodeImage(DualBuffer &image)
{
    const uint32_t nLength = image.GetLength();
    // An empty image may have no buffer at all; it gets one first, so that it too ends up with
    // padding.
    if (image.GetData() == nullptr && nLength == 0 && image.Allocate(0, 0) != 0)
        return 1;
    if (image.GetCapacity() < static_cast<uint64_t>(nLength) + NXSKovara2Processor::CodePadding &&
        image.SetCapacity(nLength + NXSKovara2Processor::CodePadding) != 0)
        return 1;
    if (image.GetData() == nullptr)
        return 1;
    // Fills up to the capacity, not just 16 bytes, so spare room beyond the padding holds no stray
    // opcodes.
    for (uint32_t i = nLength; i < image.GetCapacity(); ++i)
        image.GetData()[i] = NXSKovara2Processor::CodePaddingOpcode;
    return 0;
}

// Returns 0 on success. On failure the module may be partly linked and still in the module array,
// so AttachModule and AttachModuleOn follow it with ClearModuleAt.
int StandardVM::LinkModuleAt(int nIndex, ExecutableModule *pModule)
{
    if (nIndex < 0 || pModule == nullptr)
        return 1;
    VMLock lock(this);
    NXSKovara2Processor::NotePreparedStateChange();
    // Padding can move the buffer, so it comes before the code segment is entered in its table.
    if (PadCodeImage(pModule->GetCodeImage()) != 0)
        return 1;
    pModule->Link(nIndex, &m_listClasses, &m_listNatives);
    pModule->LinkExternals(m_arrayModules);
    const uint32_t nSlot = static_cast<uint32_t>(nIndex);
    // All four tables are grown before any slot is written, so a failed resize does not leave only
    // some of the segments entered.
    for (uint32_t i = 0; i < 4; ++i)
    {
        ObjectTable &table = m_tableSegments[i];
        if (nSlot >= table.GetLength() && table.Resize(nSlot + 1) != 0)
            return 1;
    }
    for (uint32_t i = 0; i < 4; ++i)
    {
        Object *pSegment = SegmentOf(pModule, i);
        m_tableSegments[i][nSlot] = pSegment;
        // For slot 3 the code segment's handle is tableCode << handleTableShift with 3 in the
        // index bits; the other three differ only in the table number.
        pSegment->SetHandle(g_segmentTables[i] << handleTableShift | nSlot);
    }
    pModule->SetModuleIndex(nIndex);
    OnModuleAttached(nIndex, pModule);
    return 0;
}

// Called last in LinkModuleAt, under VMLock, when the segments already resolve. OnModuleDetaching
// is called before the slot is cleared, so code in either hook can still use the module's handles.
void StandardVM::OnModuleAttached(int, ExecutableModule *) {}

void StandardVM::OnModuleDetaching(int, ExecutableModule *) {}

int StandardVM::FindModuleIndex(ExecutableModule *pModule)
{
    VMLock lock(this);
    for (uint32_t i = 0; i < m_arrayModules.GetLength(); ++i)
        if (pModule != nullptr && m_arrayModules[i] == pModule)
            return static_cast<int>(i);
    return -1;
}

// Serves both detaching and undoing a failed link, so it accepts a slot beyond the end of the
// array or of a segment table. Slots are set to null, not removed: closing the gap would shift
// later modules, whose index is part of their handles.
void StandardVM::ClearModuleAt(int nIndex)
{
    if (nIndex < 0)
        return;
    const uint32_t nSlot = static_cast<uint32_t>(nIndex);
    VMLock lock(this);
    NXSKovara2Processor::NotePreparedStateChange();
    if (nSlot < m_arrayModules.GetLength())
        m_arrayModules[nSlot] = nullptr;
    for (uint32_t i = 0; i < 4; ++i)
    {
        ObjectTable &table = m_tableSegments[i];
        if (nSlot < table.GetLength())
        {
            if (table[nSlot] != nullptr)
                table[nSlot]->SetHandle(0);
            table[nSlot] = nullptr;
        }
    }
}

void StandardVM::DetachModule(ExecutableModule *pModule)
{
    // Held across the whole detach, with FindModuleIndex and ClearModuleAt taking it again inside.
    VMLock lock(this);
    const int nIndex = FindModuleIndex(pModule);
    if (nIndex < 0)
        return;
    OnModuleDetaching(nIndex, pModule);
    ClearModuleAt(nIndex);
    for (uint32_t i = 0; i < 4; ++i)
        SegmentOf(pModule, i)->SetHandle(0);
    pModule->SetModuleIndex(-1);
}

uint32_t StandardVM::GetModuleCount()
{
    VMLock lock(this);
    return m_arrayModules.GetLength();
}

ExecutableModule *StandardVM::GetModuleAt(uint32_t nIndex)
{
    VMLock lock(this);
    return m_arrayModules.GetAt(nIndex);
}

// Null means success, and also that there was no thread to run on.
const wchar_t *StandardVM::CallOnThread(ThreadObject *pThread, Address address)
{
    if (pThread == nullptr)
        return nullptr;
    return pThread->CallFunction(address.nOffset, address.nHandle, nullptr, 0);
}

// Runs the functions in array order and stops at the first error, so later ones are not run. The
// module must be attached, because its index becomes part of the code handle.
const wchar_t *StandardVM::RunList(ThreadObject *pThread, ExecutableModule *pModule, const OffsetArray &arrayOffsets)
{
    if (pThread == nullptr)
        return nullptr;
    const uint32_t nHandle = tableCode << handleTableShift | static_cast<uint32_t>(pModule->GetModuleIndex());
    for (uint32_t i = 0; i < arrayOffsets.GetLength(); ++i)
    {
        const wchar_t *pwszError = CallOnThread(pThread, Address{arrayOffsets[i], nHandle});
        if (pwszError != nullptr)
            return pwszError;
    }
    return nullptr;
}

// A negative index lets AttachModule choose the slot; otherwise the module goes into exactly the
// given one. The result is null or an error text.
const wchar_t *StandardVM::AttachModuleOn(ThreadObject *pThread, ExecutableModule *pModule, int nIndex)
{
    static const wchar_t s_wszAttachFailed[] = L"module attach failed";
    if (pModule == nullptr)
        return s_wszAttachFailed;
    if (nIndex < 0)
    {
        if (AttachModule(pModule) < 0)
            return s_wszAttachFailed;
    }
    else if (PutModuleAt(nIndex, pModule) != 0 || LinkModuleAt(nIndex, pModule) != 0)
    {
        // AttachModule undoes its own failures, so only the fixed-slot path needs this.
        ClearModuleAt(nIndex);
        return s_wszAttachFailed;
    }
    // An initialiser's error is returned with the module still attached.
    return RunList(pThread, pModule, pModule->GetInitializers());
}

// The mutex is held from BeginCall to EndCall, so loads and unloads from several host threads take
// turns on the one call thread.
const wchar_t *StandardVM::LoadModule(ExecutableModule *pModule, int nIndex)
{
    ThreadObject *pThread = BeginCall();
    const wchar_t *pwszError = AttachModuleOn(pThread, pModule, nIndex);
    EndCall(pThread);
    return pwszError;
}

// A module that is null or not attached counts as done and gives null. Finalisers run first, since
// their code handles stop resolving once the slot is cleared; if one fails, the module stays
// attached.
const wchar_t *StandardVM::DetachModuleOn(ThreadObject *pThread, ExecutableModule *pModule)
{
    if (pModule == nullptr || FindModuleIndex(pModule) < 0)
        return nullptr;
    const wchar_t *pwszError = RunList(pThread, pModule, pModule->GetFinalizers());
    if (pwszError != nullptr)
        return pwszError;
    DetachModule(pModule);
    return nullptr;
}

const wchar_t *StandardVM::UnloadModule(ExecutableModule *pModule)
{
    ThreadObject *pThread = BeginCall();
    const wchar_t *pwszError = DetachModuleOn(pThread, pModule);
    EndCall(pThread);
    return pwszError;
}

// Returns with the mutex still held, so each call must be matched by EndCall. The VM lock is
// released on return, so VM code does not run under it. The mutex is taken before the VM lock, as
// in Terminate; the reverse order could deadlock.
ThreadObject *StandardVM::BeginCall()
{
    NXSKovara2Processor::Platform::LockGlobalMutex();
    VMLock lock(this);
    if (m_pCallThread == nullptr)
        m_pCallThread = NewThread();
    return m_pCallThread;
}

// Only the mutex is released; the thread stays in m_pCallThread for the next call.
void StandardVM::EndCall(ThreadObject *)
{
    NXSKovara2Processor::Platform::UnlockGlobalMutex();
}

// Searches modules in slot order, so if two define the name, the lower slot wins. Not found is {0,
// 0}; the second parameter is ignored.
Address StandardVM::FindFunction(const wchar_t *pwszName, const wchar_t *)
{
    if (pwszName == nullptr)
        return Address{0, 0};
    VMLock lock(this);
    for (uint32_t i = 0; i < m_arrayModules.GetLength(); ++i)
    {
        ExecutableModule *pModule = m_arrayModules[i];
        if (pModule == nullptr)
            continue;
        const FunctionInfo *pInfo = pModule->GetFunctions().Find(pwszName);
        if (pInfo != nullptr)
            return Address{pInfo->nStart, tableCode << handleTableShift | i};
    }
    return Address{0, 0};
}

// Returns 0 when found and 1 otherwise. Once the code handle matches, no other module is tried,
// even if the offset lies in no function. pLocation may be null when only the answer matters.
int StandardVM::LocateFunction(FunctionLocation *pLocation, uint32_t nOffset, ObjectHandle nHandle)
{
    VMLock lock(this);
    for (uint32_t i = 0; i < m_arrayModules.GetLength(); ++i)
    {
        ExecutableModule *pModule = m_arrayModules[i];
        if (pModule == nullptr || pModule->GetCodeImage().GetHandle() != nHandle)
            continue;
        const FunctionInfo *pInfo = nullptr;
        const KSystem::KString *pName = pModule->FindFunctionAt(nOffset, &pInfo);
        if (pName == nullptr)
            return 1;
        if (pLocation != nullptr)
        {
            pLocation->pModule = pModule;
            pLocation->pFunction = pInfo;
            pLocation->pName = pName;
        }
        return 0;
    }
    return 1;
}

// ---- Files -----------------------------------------------------------------

KSystem::KFileInterface *StandardVM::OpenFile(const wchar_t *pwszPath, int nFlags)
{
    // Null, empty and standard stream names go straight to KFile, so no module provider can take
    // them over.
    if (pwszPath == nullptr || pwszPath[0] == 0 || wcscmp(pwszPath, L"<stdout>") == 0 ||
        wcscmp(pwszPath, L"<stdin>") == 0)
        return KSystem::KFile::NewOpen(pwszPath != nullptr ? pwszPath : L"", nFlags);
    if ((nFlags & openSkipProviders) == 0)
    {
        // Held while the providers are asked, so no module can be detached during the search. The
        // first provider in slot order that returns a file wins.
        VMLock lock(this);
        for (uint32_t i = 0; i < m_arrayModules.GetLength(); ++i)
        {
            ExecutableModule *pModule = m_arrayModules[i];
            if (pModule == nullptr || pModule->GetFileProvider() == nullptr)
                continue;
            KSystem::KFileInterface *pFile = pModule->GetFileProvider()->OpenFile(pwszPath, nFlags);
            if (pFile != nullptr)
                return pFile;
        }
    }
    return OpenEnvironmentFile(pwszPath, nFlags);
}

KSystem::KFileInterface *StandardVM::OpenEnvironmentFile(const wchar_t *pwszPath, int nFlags)
{
    KSystem::KEnvironmentInterface *pEnvironment = GetEnvironment();
    if (pEnvironment != nullptr)
        return pEnvironment->OpenFile(pwszPath, nFlags);
    return KSystem::OpenFile(pwszPath, nFlags);
}

// Asks the module providers first and the environment second, the order OpenFile uses.
bool StandardVM::IsExistingFile(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return false;
    {
        VMLock lock(this);
        for (uint32_t i = 0; i < m_arrayModules.GetLength(); ++i)
        {
            ExecutableModule *pModule = m_arrayModules[i];
            if (pModule != nullptr && pModule->GetFileProvider() != nullptr &&
                pModule->GetFileProvider()->IsExistingFile(pwszPath))
                return true;
        }
    }
    return IsEnvironmentFile(pwszPath);
}

// A no from the environment is not final: the URL opener is asked as well, if there is one.
bool StandardVM::IsEnvironmentFile(const wchar_t *pwszPath)
{
    KSystem::KEnvironmentInterface *pEnvironment = GetEnvironment();
    if (pEnvironment != nullptr && pEnvironment->IsExistingFile(pwszPath))
        return true;
    return KSystem::g_pURLOpener != nullptr && KSystem::g_pURLOpener->IsExistingFile(pwszPath);
}

// Returns 0 on success. The URL opener is tried when the environment is absent or fails; module
// providers are not consulted.
int StandardVM::QueryFileState(const wchar_t *pwszPath, KSystem::FILE_STATE *pState)
{
    KSystem::KEnvironmentInterface *pEnvironment = GetEnvironment();
    if (pEnvironment != nullptr && pEnvironment->QueryFileState(pwszPath, pState) == 0)
        return 0;
    if (KSystem::g_pURLOpener != nullptr)
        return KSystem::g_pURLOpener->QueryFileState(pwszPath, pState);
    return 1;
}

KSystem::KString &StandardVM::ExpandPath(KSystem::KString &strOut, const wchar_t *pwszPath)
{
    KSystem::KEnvironmentInterface *pEnvironment = GetEnvironment();
    if (pEnvironment != nullptr)
        return pEnvironment->MakeBasePath(strOut, pwszPath);
    // With no environment the path is copied unchanged, and null becomes an empty string.
    strOut.SetString(pwszPath != nullptr ? pwszPath : L"", -1);
    return strOut;
}

// ---- Life --------------------------------------------------------------------

void StandardVM::InitializeVM()
{
    ResetTables();
    // ResetTables has cleared m_pCallThread, so this pair creates the call thread now instead of
    // at the first load.
    EndCall(BeginCall());
}

void StandardVM::Terminate()
{
    // Each thread is stopped outside the lock: its host thread may be
    // waiting for it.  A slot emptied meanwhile is passed over.
    for (uint32_t nTable = tableHeap7; nTable <= tableHeap9; ++nTable)
    {
        for (uint32_t nSlot = 0;; ++nSlot)
        {
            ThreadObject *pThread = nullptr;
            {
                VMLock lock(this);
                // The count is read again for each slot, because the heap can change while the
                // lock is released to abort a thread.
                if (nSlot >= GetHeap(nTable).GetCount())
                    break;
                Object *pObject = GetHeap(nTable).GetAt(nSlot);
                // The cast gives null for objects that are not threads, and those are passed over.
                if (pObject != nullptr)
                    pThread = static_cast<ThreadObject *>(pObject->DynamicCast(&ThreadObject::m_RuntimeClass));
            }
            if (pThread != nullptr)
                pThread->AbortThread();
        }
    }
    {
        VMLock lock(this);
        m_pCallThread = nullptr;
        m_pMainThread = nullptr;
        m_arrayThreadPool.RemoveAll();
    }
    // Waits for a call between BeginCall and EndCall on another host thread to finish before the
    // tables are emptied under it.
    NXSKovara2Processor::Platform::LockGlobalMutex();
    {
        VMLock lock(this);
        ResetTables();
        // The segment tables must not keep entries of modules that are no
        // longer attached.
        for (uint32_t i = 0; i < 4; ++i)
            m_tableSegments[i].RemoveAll();
        m_arrayModules.RemoveAll();
    }
    NXSKovara2Processor::Platform::UnlockGlobalMutex();
}

} // namespace NXSKovara2
