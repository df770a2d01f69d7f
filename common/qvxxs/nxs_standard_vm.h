// The standard Kovara2 VM: the 256 object tables through which every VM
// address resolves, the attached modules with their segments (tables 1, 4,
// 5 and 6 by module index), the three object heaps (tables 7, 8 and 9) and
// the class and native registries the modules link against.
//
// Lock order: the processor's global lock first, the VM lock second.  The
// VM lock guards the module list, the tables, the heaps' arrays and the
// registries; lookups take no lock themselves.
//
// Calls into VM code (initializers and finalizers of a module) run through
// the call thread between BeginCall and EndCall; a VM without thread
// objects attaches and detaches without running them.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/qvxxs/nxs_executable_module.h"
#include "common/qvxxs/nxs_object_heap.h"
#include "common/qvxxs/nxs_processor.h"

namespace KSystem {
class KEnvironmentInterface;
class KFileInterface;
class KSynchronismInterface;
struct FILE_STATE;
} // namespace KSystem

namespace NXSKovara2 {

class HeapBufferObject;
class ThreadObject;

// A native as the VM registers it: the full export-style name
// ("nxs_nakedcall_..." or "nxs_new_object_...") and the function.
struct NativeRegistration
{
    const wchar_t *pwszName;
    void *pfnFunction;
};

// Takes over the report of an exception nothing caught: true (in its low
// byte) when it handled it.  The VM does not own it.
class NSL_EXPORT ExceptionHandler
{
public:
    virtual bool OnUnhandledException(StandardVM *pVM, NXSKovara2Processor::Context *pContext,
                                      const wchar_t *pwszText) = 0;

protected:
    ~ExceptionHandler() {}
};

// One frame of the call trace.
struct FrameRecord
{
    const KSystem::KString *pName;
    const FunctionInfo *pFunction;
    // The frame's argument words (a copy, so the record outlives the walk's
    // look at the stack) and their count.
    uint64_t arguments[16];
    uint32_t nArguments;
    Address returnAddress;
    Address callerFrame;
};

// What LocateFunction finds for a code offset.
struct FunctionLocation
{
    ExecutableModule *pModule;
    const FunctionInfo *pFunction;
    const KSystem::KString *pName;
};

class NSL_EXPORT StandardVM : public VirtualMachine
{
    NSL_DECLARE_RUNTIME_CLASS(StandardVM)

public:
    enum : uint32_t
    {
        tableHeap7 = 7,
        tableHeap8 = 8,
        tableHeap9 = 9,
        TableCount = 256,
        // Without a module header or environment setting.
        DefaultStackSize = 4096,
        DefaultHeapSize = 61440,
        // OpenFile flag: skip the modules' file providers.
        openSkipProviders = 4,
    };

    StandardVM();
    virtual ~StandardVM();
    StandardVM(const StandardVM &) = delete;
    StandardVM &operator=(const StandardVM &) = delete;

    const wchar_t *GetVMClassName() override;
    void CloseObject(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int AttachVM(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    Object *LookupObject(ObjectHandle nHandle) override;
    int GetObjectBuffer(BlockRecord *pRecord, ObjectHandle nHandle) override;
    int FindClass(const wchar_t *pwszName) override;
    int RegisterClass(const wchar_t *pwszName) override;

    // The whole VM state (main thread, registries, heap 7 with its objects)
    // in one stream; each runs between BeginCall and EndCall.  Suspend
    // registers every heap-7 object's class name (so that the save gives
    // each a class index) and counts those that answered non-zero.  Save and
    // restore give 0, or 1 (or the failing object's result) at the first
    // short write, short read or damaged part; what was restored before
    // stays.  The caller then calls OnRestored and AttachVM.
    int Suspend(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int SaveStateEx(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                    NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
    int RestoreStateEx(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                       NXSKovara2Processor::Context *pContext) override;

    virtual KSystem::KEnvironmentInterface *GetEnvironment();
    virtual uint32_t GetInitialStackSize();
    virtual uint32_t GetHeapSize();
    // {0, slot | table << 24}, or 0 when the heap has no slot left.
    virtual Address AddObject(Object *pObject, uint32_t nKind);
    // The same under the VM lock alone when the heap has a free slot
    // without growing (the caller need not take the global lock: no lookup
    // sees the array move); 0, nothing changed, when it would grow.
    Address AddObjectInPlace(Object *pObject, uint32_t nKind);
    // AddObjectInPlace for a caller that holds the VM lock.
    Address AddObjectInPlaceHeld(Object *pObject, uint32_t nKind);
    // Takes the object out of its slot, closes it and drops the heap's use:
    // it is deleted once no native uses it (Object::AcquireUse).
    virtual void RemoveObject(uint32_t nIgnored, ObjectHandle nHandle, NXSKovara2Processor::Context *pContext);
    // RemoveObject for an object that is neither code nor a stack (no
    // prepared run points into it; only address caches can name it, such
    // as a pointer mapper's).  The global lock is taken only when some
    // context runs VM code at the time: every other context flushes its
    // caches before it runs again, so none can reach the object once it
    // goes, and the prepared runs and resolved calls of all contexts hold.
    void RemoveDataObject(ObjectHandle nHandle, NXSKovara2Processor::Context *pContext);
    // Under one hold of the VM lock, the object at the handle (null when
    // none) goes to pfnLast, which gives up the caller's use of it and
    // answers whether that was the last; the object is then removed as
    // RemoveDataObject removes it, and the handle cleared from the caches
    // of pContext (the caller's own context, or null), which counts it
    // among its own removals.  With bKeep, an object no native uses any
    // more is closed and kept as the context's spare object when it has
    // none, instead of deleted.  True when it was removed.
    bool ReleaseDataObject(ObjectHandle nHandle, NXSKovara2Processor::Context *pContext, bool (*pfnLast)(Object *),
                           bool bKeep = false);
    virtual void OnModuleAttached(int nIndex, ExecutableModule *pModule);
    virtual void OnModuleDetaching(int nIndex, ExecutableModule *pModule);
    // A VM thread attaches to or detaches from this VM (the standard VM does
    // nothing; InitializeThread returns the attach's result).
    virtual int OnThreadAttached(ThreadObject *) { return 0; }
    virtual void OnThreadDetached(ThreadObject *) {}
    // {start, 0x01000000 | module index} of the first module (in index
    // order) defining the function; 0 when none does.
    virtual Address FindFunction(const wchar_t *pwszName, const wchar_t *pwszModule);
    virtual KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int nFlags);
    virtual bool IsExistingFile(const wchar_t *pwszPath);
    virtual int QueryFileState(const wchar_t *pwszPath, KSystem::FILE_STATE *pState);
    virtual KSystem::KString &ExpandPath(KSystem::KString &strOut, const wchar_t *pwszPath);
    virtual void InitializeVM();
    // Stops every VM thread of the heaps (outside the VM lock, so that their
    // code can still take it), then empties the tables and modules.
    virtual void Terminate();
    virtual void SetEnvironment(KSystem::KEnvironmentInterface *pEnvironment);
    // Attaches (at the first free place when nIndex < 0) and runs the
    // initializers on the thread; the first failing initializer's text.
    virtual const wchar_t *AttachModuleOn(ThreadObject *pThread, ExecutableModule *pModule, int nIndex);
    virtual const wchar_t *LoadModule(ExecutableModule *pModule, int nIndex);
    // Runs the finalizers, then detaches; a failing finalizer leaves the
    // module attached and gives its text.
    virtual const wchar_t *DetachModuleOn(ThreadObject *pThread, ExecutableModule *pModule);
    virtual const wchar_t *UnloadModule(ExecutableModule *pModule);
    // Takes g_mutexGlobal and gives the call thread, created on first use
    // (null when it cannot be made); EndCall releases the mutex.
    virtual ThreadObject *BeginCall();
    virtual void EndCall(ThreadObject *pThread);
    virtual void ResetTables();
    virtual Address PutObjectAt(uint32_t nIgnored, ObjectHandle nHandle, Object *pObject);
    virtual int LocateFunction(FunctionLocation *pLocation, uint32_t nOffset, ObjectHandle nHandle);

    // Memory for VM code.  Blocks up to the small-block limit are carved
    // out of shared heap buffers of the kind (2, else 1; 0 the default
    // kind), larger ones get a buffer object of their own {0, handle}.  0 on
    // failure, when nothing is registered and nothing changed.  A block
    // moved out of its heap buffer becomes a buffer object; freeing the last
    // block of a heap buffer removes it unless the current heap of its kind
    // still holds blocks; any other address removes its object (never one
    // of the VM's own threads).
    virtual Address AllocateMemory(uint32_t nSize, uint32_t nKind);
    virtual Address ReallocateMemory(Address address, uint32_t nSize);
    virtual void FreeMemory(Address address, NXSKovara2Processor::Context *pContext);
    // The environment's "max_heap_block", else 1024 bytes.
    uint32_t GetSmallBlockLimit();
    // The buffer of the VMString or VMArray record at the address resized
    // to nCount elements of nSize bytes (ReallocateMemory, or AllocateMemory
    // on kind 0 when the record has no buffer), its address stored and
    // length and capacity set to nCount; the buffer's native pointer, or
    // null when the record does not translate, the product leaves 32 bits
    // or the memory cannot be had (the record then unchanged).  A count of
    // 0 stores whatever the allocator gives for 0 bytes.
    void *StoreVMBuffer(Address record, uint32_t nCount, uint32_t nSize);
    // The text (nLength units) into the VMString record at the address: a
    // buffer of nLength + 1 units, the units and the terminator copied,
    // length nLength and capacity nLength + 1.  0, or 1 when nothing could
    // be stored.
    int StoreVMString(NXSKovara2Processor::Context *pContext, Address record, const wchar_t *pwszText,
                      uint32_t nLength);
    // A listing into the VMArray record: an element buffer of n addresses
    // (count and capacity n), then per name a new 16-byte VMString (kind 0)
    // holding it; a missing name, or one whose record cannot be had, leaves
    // its element 0.  0, or 1 when the element buffer could not be had
    // (nothing more written).
    int StoreVMStringArray(NXSKovara2Processor::Context *pContext, Address record,
                           const KSystem::KObjectArray<KSystem::KString> &arrayNames);
    // The handles of every heap buffer object in the table, under the VM
    // lock.
    void ListHeapBuffers(KSystem::KArray<uint32_t> &arrayHandles, uint32_t nTable);

    // Parts of the state stream: the flags word (7 with a main thread, else
    // 0), the main thread's state and both name lists; one name list (the
    // count, then per name its length in UTF-16 units, -1 for an empty
    // place, and the units).  0, or 1 on a short write or read or a count or
    // length beyond the limits or the stream.  The loads empty the registry
    // and its cache first.
    int SaveVMHeader(KSystem::KOutputStream *pStream);
    int RestoreVMHeader(KSystem::KInputStream *pStream);
    int SaveClassNames(KSystem::KOutputStream *pStream);
    int SaveNativeNames(KSystem::KOutputStream *pStream);
    int LoadClassNames(KSystem::KInputStream *pStream);
    int LoadNativeNames(KSystem::KInputStream *pStream);
    // nUnits UTF-16 units of a state stream as a string: 1 (string empty)
    // on a short read or above MaxStateNameUnits or what the stream has
    // left, checked before anything is allocated.  For every saved name
    // (the registries, a thread's local values).
    static int ReadStateText(KSystem::KInputStream *pStream, uint32_t nUnits, KSystem::KString &strOut);

    // Natives and object factories, looked up by name: the native map, the
    // program's own exports, the built-in tables, then (natives only) the
    // intrinsics.  Resolved once per index and then called through the
    // caches.
    Object *NewObjectByClass(NXSKovara2Processor::Context *pContext, int nClassIndex) override;
    // Null, or the native's error text (for an unresolvable native one
    // text per name, kept until the VM is destroyed).
    virtual const wchar_t *SystemCall(NXSKovara2Processor::Context *pContext, uint32_t nIndex, void *pArguments);
    // Direct natives may be called by compiled code without leaving the
    // core (RoutineSystemCall): they run no VM code, never wait, take the
    // global lock only as any native may (the caller does not count as
    // running meanwhile), and move no code image, stack or object buffer
    // in place.  A lock-free one also takes no lock at all, so it runs
    // with its caller still counted as running.  One that also keeps
    // caches (a flag added to either kind) leaves every record the
    // caller's caches hold true, apart from the objects it removes through
    // ReleaseDataObject (which clears them there): its caller keeps its
    // caches across the call unless another thread removed a data object
    // meanwhile.  Marked for the whole process, a few at most; marking one
    // again changes nothing.
    enum : uint32_t
    {
        directNative = 1,
        directLockFree = 2,
        directKeepsCaches = 4,
    };
    static void MarkDirectNative(NXSKovara2Processor::NativeFunction pfnNative, uint32_t nKind = directNative);
    // directNative or directLockFree with directKeepsCaches when marked so,
    // or 0 for any other native.
    static uint32_t GetDirectKind(uintptr_t nNative);
    // The native of system call nIndex and its kind when the context's
    // remembered entry for it is current and names a direct native;
    // otherwise null (the call takes the run loop's way, which resolves
    // and remembers it).
    NXSKovara2Processor::NativeFunction FindDirectSystemCall(NXSKovara2Processor::Context *pContext, uint32_t nIndex,
                                                             uint32_t *pnKind);
    virtual ObjectFactory ResolveFactory(const wchar_t *pwszName);
    virtual NXSKovara2Processor::NativeFunction ResolveNativeCall(const wchar_t *pwszName);
    // The map's function of the full name, else the program's export of it.
    virtual void *FindRegisteredNative(const wchar_t *pwszFullName);
    // An existing name gets the new function.
    void RegisterNative(const wchar_t *pwszFullName, void *pfnFunction);
    // A negative count: until the first row with a null name.
    void RegisterNatives(const NativeRegistration *pRows, int nCount);
    // A VM class or native name in export form: each "::" (and a lone ':')
    // becomes '_'.
    static KSystem::KString &MakeExportName(KSystem::KString &strOut, const wchar_t *pwszName);

    // Calls into VM code.  The main thread is created on first use; the
    // call thread is used between BeginCall and EndCall; pooled threads let
    // several host callers run VM code at once.
    virtual ThreadObject *GetMainThread();
    virtual ThreadObject *GetPooledThread();
    virtual void ReturnPooledThread(ThreadObject *pThread);
    // The 64-bit accumulator after the call; 0 after an exception (which
    // the thread has reported).
    uint64_t CallFunction(Address address, const uint64_t *pArguments, int nCount);
    uint64_t CallFunctionPooled(Address address, const uint64_t *pArguments, int nCount);
    // Method n of the object at the address through its method table; a
    // failed look-up is traced and gives 0.
    uint64_t CallVirtualChecked(Address object, uint32_t nMethod, const uint64_t *pArguments, int nCount);
    uint64_t CallVirtualPooled(Address object, uint32_t nMethod, const uint64_t *pArguments, int nCount);
    // While the context runs: waits on the waitable (or sleeps) in steps;
    // 0 signalled, 2 the context stopped running, 4 time-out (all bits set:
    // none).
    virtual int WaitContext(NXSKovara2Processor::Context *pContext, KSystem::KSynchronismInterface *pWaitable,
                            uint64_t nTimeout);
    // Clears bit 0x40000000 of the context's interrupt word; the word without it.
    virtual uint32_t ClearContextBreak(NXSKovara2Processor::Context *pContext, uint32_t nBits);
    // The format engine over VM argument slots; nSlots is how many slots
    // may be read (beyond them integers and reals are 0, characters 0 and
    // strings "(null)").
    void FormatVMText(KSystem::KString &strOut, const wchar_t *pwszFormat, const uint64_t *pSlots, uint32_t nSlots);

    // The unhandled-exception report: the handler first, else the dump to
    // the trace and the box.
    void SetExceptionHandler(ExceptionHandler *pHandler) { m_pExceptionHandler = pHandler; }
    ExceptionHandler *GetExceptionHandler() const { return m_pExceptionHandler; }
    virtual void ReportUnhandledException(NXSKovara2Processor::Context *pContext, const wchar_t *pwszText);
    // 0 when a frame was recognised at ip with the frame base, else 1.
    int WalkFrame(FrameRecord *pRecord, Address ip, Address frameBase);
    KSystem::KString FormatArguments(const FrameRecord &record);
    KSystem::KString FormatValue(uint64_t nValue);
    bool DescribeObjectRegister(KSystem::KString &strOut, const wchar_t *pwszName, uint64_t nValue);
    KSystem::KString HexDumpLine(Address address);

    // Pointer for size bytes at the address, or null (the range test in 64
    // bits).  Not restricted to data segments.
    void *TranslateAddress(uint32_t nOffset, ObjectHandle nHandle, uint32_t nSize);
    int AttachModule(ExecutableModule *pModule);
    int PutModuleAt(int nIndex, ExecutableModule *pModule);
    int LinkModuleAt(int nIndex, ExecutableModule *pModule);
    void DetachModule(ExecutableModule *pModule);
    int FindModuleIndex(ExecutableModule *pModule);
    void ClearModuleAt(int nIndex);
    uint32_t GetModuleCount();
    ExecutableModule *GetModuleAt(uint32_t nIndex);
    ObjectHeap &GetHeap(uint32_t nTable) { return m_heaps[(nTable - tableHeap7) % 3]; }
    NameList &GetClassRegistry() { return m_listClasses; }
    NameList &GetNativeRegistry() { return m_listNatives; }
    uint32_t GetDefaultHeapKind() const { return m_nDefaultKind; }
    ThreadObject *GetCallThread() const { return m_pCallThread; }
    ThreadObject *GetMainThreadIfAny() const { return m_pMainThread; }

    // Gives every code image CodePadding bytes of the undefined opcode
    // beyond its length; 1 when the image cannot grow.
    static int PadCodeImage(DualBuffer &image);

    enum : uint32_t
    {
        DefaultSmallBlockLimit = 1024,
        // Limits of a state stream read back: a saved game is outside input.
        MaxStateNames = 0x01000000,
        MaxStateNameUnits = 0x00100000,
    };

protected:
    // One small-block heap list: the handles of the kind's heap buffers and
    // the current one (0 when none).
    struct HeapList
    {
        KSystem::KArray<uint32_t> arrayHandles;
        ObjectHandle nCurrent = 0;
    };
    HeapList &GetHeapList(uint32_t nKind) { return m_heapLists[nKind == 2 ? 1 : 0]; }
    // After a data object left its slot: deleted once no context inside the
    // core can hold a record of it (RemoveDataObject).
    void DropDataObject(Object *pObject, NXSKovara2Processor::Context *pContext);
    // Its first half: returns once no context inside the core can hold a
    // record of a data object that has left its slot.
    void AwaitDataRecords();
    // AddObject, or AddObjectInPlace when bInPlace.
    Address AddObjectTo(Object *pObject, uint32_t nKind, bool bInPlace);
    // The same with the VM lock held.
    Address AddObjectHeld(Object *pObject, uint32_t nKind, bool bInPlace);
    // The heap buffer object of the handle in table 7 or 8, or null.
    HeapBufferObject *LookupHeapBuffer(ObjectHandle nHandle);
    // Under the VM lock: a block from the kind's current heap, else from the
    // first heap of the list that has room (which becomes current).
    bool AllocateFromList(HeapList &list, uint32_t nSize, Address *pAddress);
    // Drops the handle from the list (and as current).
    static void ForgetHeap(HeapList &list, ObjectHandle nHandle);
    // True for the main and call threads and the caller's own thread
    // object (under the VM lock), and for a pooled thread (without it).
    bool IsOwnThread(Object *pObject, NXSKovara2Processor::Context *pContext);
    bool IsPooledThread(Object *pObject);
    int WriteVMHeader(KSystem::KOutputStream *pStream, NXSKovara2Processor::Context *pContext);
    int ReadVMHeader(KSystem::KInputStream *pStream, NXSKovara2Processor::Context *pContext);
    int WriteState(KSystem::KOutputStream *pStream, NXSKovara2Processor::Context *pContext, bool bEx);
    int ReadState(KSystem::KInputStream *pStream, NXSKovara2Processor::Context *pContext, bool bEx);
    int LoadNames(KSystem::KInputStream *pStream, NameList &list, KSystem::KArray<uintptr_t> &arrayCache);

    // The steps of OpenFile and IsExistingFile after the modules' file
    // providers: the environment, else the system's files (and, for the
    // test, the URL opener).
    virtual KSystem::KFileInterface *OpenEnvironmentFile(const wchar_t *pwszPath, int nFlags);
    virtual bool IsEnvironmentFile(const wchar_t *pwszPath);
    // Runs VM code at the address on the thread, with no arguments: the
    // unhandled exception's text (reported), or null.  Without a thread
    // nothing runs.
    virtual const wchar_t *CallOnThread(ThreadObject *pThread, Address address);
    const wchar_t *RunList(ThreadObject *pThread, ExecutableModule *pModule, const OffsetArray &arrayOffsets);
    // A new thread object initialised for this VM, or null.
    ThreadObject *NewThread();
    uint64_t CallOn(ThreadObject *pThread, Address address, const uint64_t *pArguments, int nCount);
    // The text of an unresolvable native (made once per name under the VM
    // lock).
    const wchar_t *EmptyVectorText(uint32_t nIndex);

    // Entries of the two caches: 0 not yet resolved, else the function or
    // ResolvedNone.
    enum : uintptr_t
    {
        ResolvedNone = 1,
    };
    struct RegisteredNative
    {
        void *pfnFunction;
        static void *operator new(size_t nSize) noexcept;
        static void operator delete(void *pBlock) noexcept;
    };

    typedef KSystem::KPointerArray<Object> ObjectTable;

    ObjectTable *m_tables[TableCount];
    KSystem::KPointerArray<ExecutableModule> m_arrayModules;
    KSystem::KEnvironmentInterface *m_pEnvironment;
    ThreadObject *m_pCallThread;
    KSystem::KPointerArray<ThreadObject> m_arrayThreadPool;
    ThreadObject *m_pMainThread;
    ObjectTable m_tableEmpty;
    ObjectTable m_tableSegments[4];
    uint32_t m_nDefaultKind;
    ObjectHeap m_heaps[3];
    HeapList m_heapLists[2];
    NameList m_listClasses;
    NameList m_listNatives;
    KSystem::KArray<uintptr_t> m_arrayFactoryCache;
    KSystem::KArray<uintptr_t> m_arrayNativeCache;
    NameMap<RegisteredNative> m_mapNatives;
    NameMap<KSystem::KString> m_mapEmptyVectorTexts;
    ExceptionHandler *m_pExceptionHandler;
};

} // namespace NXSKovara2
