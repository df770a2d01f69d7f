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

namespace KSystem {
class KEnvironmentInterface;
class KFileInterface;
struct FILE_STATE;
} // namespace KSystem

namespace NXSKovara2 {

class ThreadObject;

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

    virtual KSystem::KEnvironmentInterface *GetEnvironment();
    virtual uint32_t GetInitialStackSize();
    virtual uint32_t GetHeapSize();
    // {0, slot | table << 24}, or 0 when the heap has no slot left.
    virtual Address AddObject(Object *pObject, uint32_t nKind);
    // Takes the object out of its slot, closes and destroys it.
    virtual void RemoveObject(uint32_t nIgnored, ObjectHandle nHandle, NXSKovara2Processor::Context *pContext);
    virtual void OnModuleAttached(int nIndex, ExecutableModule *pModule);
    virtual void OnModuleDetaching(int nIndex, ExecutableModule *pModule);
    // {start, 0x01000000 | module index} of the first module (in index
    // order) defining the function; 0 when none does.
    virtual Address FindFunction(const wchar_t *pwszName, const wchar_t *pwszModule);
    virtual KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int nFlags);
    virtual bool IsExistingFile(const wchar_t *pwszPath);
    virtual int QueryFileState(const wchar_t *pwszPath, KSystem::FILE_STATE *pState);
    virtual KSystem::KString &ExpandPath(KSystem::KString &strOut, const wchar_t *pwszPath);
    virtual void InitializeVM();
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
    // Takes g_mutexGlobal and gives the call thread (null while the VM has
    // none); EndCall releases the mutex.
    virtual ThreadObject *BeginCall();
    virtual void EndCall(ThreadObject *pThread);
    virtual void ResetTables();
    virtual Address PutObjectAt(uint32_t nIgnored, ObjectHandle nHandle, Object *pObject);
    virtual int LocateFunction(FunctionLocation *pLocation, uint32_t nOffset, ObjectHandle nHandle);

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

protected:
    // Runs VM code at the address on the thread: the unhandled exception's
    // text, or null.  Without thread objects nothing runs.
    virtual const wchar_t *CallOnThread(ThreadObject *pThread, Address address);
    const wchar_t *RunList(ThreadObject *pThread, ExecutableModule *pModule, const OffsetArray &arrayOffsets);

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
    NameList m_listClasses;
    NameList m_listNatives;
};

} // namespace NXSKovara2
