// Velnor::VNVirtualMachine: the object every context of one program shares:
// the root namespace of globals (guarded by the engine-wide lock), the map of
// classes by name, the built-in class table that contexts copy, the list of
// errors and the two console streams.
#pragma once

#include "common/qvxxs/nxs_standard_vm.h"
#include "velnor/vn_class.h"
#include "velnor/vn_function.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

namespace KSystem {
class KParserErrorLogger;
class KParserErrorInterface;
}
namespace NXSKovara2 {
class ThreadObject;
}

namespace Velnor {

class VNCodeSymbol;
class VNCompiledModule;
class VNCompiler;
class VNExpressionScript;
class VNScript;
class VNThread;
struct VNClassLibraryHook;

// A native function's registration record: records of the whole process
// form one list, which every machine copies into its native table at
// start-up.  The records are static data of the natives' own files.
struct NSL_EXPORT VNNativeFunctionEntry
{
    // "System_print", "_File__read_all" or "Math.abs" (see
    // ImportNativeFunctions).
    const wchar_t *m_pwszName;
    VNNativeMethod m_pfnFunction;
    VNNativeFunctionEntry *m_pNext;
};

// One error of a compile or load run.
struct NSL_EXPORT VNErrorRecord
{
    KSystem::KString m_strMessage;
    KSystem::KString m_strFile;
    KSystem::KString m_strLineText;
    int32_t m_nLine;
    int32_t m_nColumn;

    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;
};

// The machine is also the execution VM's exception handler: a fault of
// compiled code on a context's machine thread becomes a script exception of
// that context instead of the VM's report.
class NSL_EXPORT VNVirtualMachine : public VNNamespace, public NXSKovara2::ExceptionHandler
{
    NSL_DECLARE_RUNTIME_CLASS(VNVirtualMachine)

public:
    // The built-in class table: the contexts' thirty entries in their
    // order (VNContext::ClassIndex) with NativeObject after Object, which
    // the contexts do not copy.
    enum : int
    {
        builtinNativeObject = 11,
        builtinClassCount = 31,
    };
    // The machine's entry of a context table index.
    static int BuiltinIndexOf(int nContextIndex)
    {
        return nContextIndex < builtinNativeObject ? nContextIndex : nContextIndex + 1;
    }

    // Library groups chosen by the flag word of InitializeBuiltinClasses.
    enum : uint32_t
    {
        groupSystem = 0x01,
        groupTools = 0x02,
        groupSecurity = 0x04,
        groupMedia = 0x08,
        groupGraphics = 0x10,
        group3D = 0x20,
        groupSprites = 0x40,
        groupScenes = 0x80,
    };

    // One row of the library groups, in creation order: the row's class is
    // made and registered when the condition (null: always) holds for the
    // flag word; a row of the kind defineMark stands for
    // DefinePendingClasses at that point.  RenderDevice comes from the hook
    // below: made (not registered), put into the map without definition,
    // or appended to the pending list.
    typedef VNClass *(*ClassMaker)(VNVirtualMachine *pMachine, VNClass *pMetaclass);
    enum RowKind : int
    {
        rowEnd = 0,
        rowClass,
        rowDefineMark,
        rowMakeRenderDevice,
        rowMapRenderDevice,
        rowPendRenderDevice,
    };
    struct LibraryRow
    {
        int m_nKind;
        bool (*m_pfnCondition)(uint32_t nFlags);
        ClassMaker m_pfnMake;
        // A class row without a maker of its own: the script name whose
        // maker the class-library hook gives (no maker there: skipped).
        const wchar_t *m_pwszName = nullptr;
    };
    // The machine's own table (ended by a row of kind rowEnd).  A test may
    // put its own table in place; the previous one is returned.
    static const LibraryRow *SetLibraryTable(const LibraryRow *pRows);
    // The maker of RenderDevice, filled by the graphics library's start-up;
    // without one the RenderDevice rows are skipped.  Returns the previous.
    static ClassMaker SetRenderDeviceMaker(ClassMaker pfnMake);
    // The makers of the named library rows, set by the class libraries'
    // start-up (null: none); returns the previous table, which the new one
    // ends by consulting.
    static const VNClassLibraryHook *SetClassLibraryHook(const VNClassLibraryHook *pHook);
    static const VNClassLibraryHook *GetClassLibraryHook();
    // The maker of the script name in the installed tables, or null.
    static ClassMaker FindClassLibraryMaker(const wchar_t *pwszName);

    // A bare machine: no classes, no errors.
    VNVirtualMachine();
    virtual ~VNVirtualMachine();

    // Start-up and tear-down ---------------------------------------------------

    // Builds, registers and defines the built-in classes and the library
    // groups of the flag word (-1: all), makes the standard exception
    // classes, attaches the help texts, imports the registered natives and
    // makes the main thread object.  The machine's own contexts and thread
    // objects then hold counts on it: ClearClasses comes before the last
    // release.
    void InitializeBuiltinClasses(uint32_t nFlags);
    // Makes this machine a child that shares the parent's classes and
    // natives.
    void InitializeFrom(VNVirtualMachine *pParent);
    bool IsChild() const { return m_bChild != 0; }
    // Stops every script thread and drops every class, member and context.
    void ClearClasses();
    // The machine's two contexts (null before start-up): the one its own
    // definitions run in, and the one parsing uses (bracket it with
    // LockMachine / UnlockMachine).
    VNContext *GetPrimaryContext() const { return m_pPrimaryContext; }
    VNContext *LockMachine();
    void UnlockMachine();
    // The VM lock for a parse in a context of its own, when this thread may
    // wait for it: it comes before the make-and-define lock and the
    // engine-wide lock, so a thread that holds either (and not the VM lock)
    // parses without it.  True when taken (UnlockMachine leaves it).
    bool LockMachineForParse();

    // Threads and the shared lock -------------------------------------------------

    // The thread object of the thread that started the machine (no count).
    VNThread *GetMainThread() const { return m_pMainThread; }
    // Link or unlink a running script thread (each changes the user count).
    void AddScriptThread(VNThread *pThread);
    void RemoveScriptThread(VNThread *pThread);
    uint32_t GetScriptThreadCount();
    // Asks every script thread to stop and waits for them, at most the
    // stop patience in all; threads that did not stop are traced and left
    // running.  True when no script thread is left.
    bool StopScriptThreads();
    // How long StopScriptThreads and a thread object's StopAndWait wait in
    // all, in milliseconds (10000 unless set); the previous value.
    static int64_t SetThreadStopPatience(int64_t nMilliseconds);
    static int64_t GetThreadStopPatience();
    // The shared/exclusive lock: 0, or the failing wait's result (4 timed
    // out); a time of -1 waits without limit.
    int LockShared(int64_t nMilliseconds);
    int UnlockShared();
    int LockExclusive(int64_t nMilliseconds);
    int UnlockExclusive();
    int32_t GetUserCount() const { return m_nUsers; }
    // The free event's state (set while nobody holds the lock shared).
    bool IsFree() { return m_eventFree.IsSignaled(); }

    // Natives by registration record -----------------------------------------------

    // Pushes the record at the head of the process-wide list; the old head.
    static VNNativeFunctionEntry *RegisterNativeFunctionEntry(VNNativeFunctionEntry *pEntry);
    static VNNativeFunctionEntry *GetNativeFunctionEntries();
    // Copies every registered record into the native table under its
    // script name.
    void ImportNativeFunctions();
    // Attaches a native entry to the declared script function of the
    // qualified name ("Outer.f", "A::B.g"); 0, or nonzero when the name does
    // not lead to a function (traced).
    int BindNativeFunction(VNContext *pContext, const wchar_t *pwszName, VNNativeMethod pfnFunction, uint32_t nData);
    // The declaration of every class as UTF-8 text; 0.
    int WriteDeclarations(KSystem::KFileInterface *pFile);

    // Members under the engine-wide lock; values released after it is left.
    VNObject *GetMember(VNContext *pContext, const wchar_t *pwszName) override;
    VNObject *SetMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue) override;
    VNObject *DefineMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue) override;
    VNObject *RemoveMember(VNContext *pContext, const wchar_t *pwszName) override;
    VNObject *CloneDeep(VNContext *pContext) override;

    // The class map --------------------------------------------------------

    // A class by its script name (no count), or null: the machine's own
    // members first (a script class hides a built-in one), then the map.
    VNClass *FindClass(const wchar_t *pwszName);
    // FindClass of the symbol's name; a name that neither table held is
    // remembered in the symbol until either gains an entry, so that a type
    // test of a statement that starts with a variable looks nothing up.
    VNClass *FindClassNamedBy(VNCodeSymbol *pSymbol);
    // Adds the class (consumed) under its name; an old class of that name
    // is released.  Unless bNoPending, the class also waits for
    // DefinePendingClasses.  0, or 1 for a null class.
    int RegisterClass(VNClass *pClass, bool bNoPending = false);
    void AddPendingClass(VNClass *pClass);
    // Define and FinishLayout of every pending class in order.
    void DefinePendingClasses();
    uint32_t GetClassCount();
    VNClass *GetClassAt(uint32_t nIndex);
    // The exception class of the name (no count): a class the map holds
    // under it, else a new exception class entered into the map, derived
    // from Exception and defined.
    VNClass *DefineExceptionClass(const wchar_t *pwszName);
    // The class of arrays of the element class over n dimensions (no
    // count), made on first use ("int[]", "int[][]") and derived from the
    // built-in Array; n below 1 gives the element class.
    VNClass *GetArrayClass(VNClass *pElementClass, int nDimensions);
    // The typed map class "HashMap<E>" of the value class (no count),
    // derived from HashMap.
    VNClass *GetHashMapClass(VNClass *pValueClass);
    // The function type of the prototype's signature (no count):
    // "Function<R,C,P1,...>".
    VNClass *GetFunctionClass(const VNFunctionPrototype *pPrototype);
    static KSystem::KString GetFunctionClassName(const VNFunctionPrototype *pPrototype);
    // A typed array class with an element class, a typed map class or a
    // function type.
    static bool IsGenericClass(const VNClass *pClass);
    // The built-in table entry (machine index, see BuiltinIndexOf), not
    // counted.
    VNClass *GetBuiltinClass(int nIndex) const;
    void SetBuiltinClass(int nIndex, VNClass *pClass);
    // 32 + the keyword position for boolean to double, else -1.
    int GetPrimitiveTypeCode(const VNClass *pClass) const;
    // 0 to 8 for the typed pointer classes, else 9.
    int GetPointerTypeCode(const VNClass *pClass) const;

    // Native functions by name ------------------------------------------------
    struct NativeFunction
    {
        VNNativeMethod m_pfnFunction;
        uint32_t m_nData;
    };
    // Inserts or replaces.
    void AddNativeFunction(const wchar_t *pwszName, const NativeFunction &function);
    // 0 and the pair when found, else 1 (the pair untouched).
    virtual int FindNativeFunction(NativeFunction &function, VNContext *pContext, const wchar_t *pwszName);

    // Errors and console -----------------------------------------------------

    // Appends a record; null texts give empty ones.
    virtual void AddError(const wchar_t *pwszMessage, const wchar_t *pwszFile, const wchar_t *pwszLineText,
                          int32_t nLine, int32_t nColumn);
    // AddError for every error of the logger in order, under the given file
    // name; its warnings are not copied.
    void AddErrorsFrom(const KSystem::KParserErrorLogger *pLogger, const wchar_t *pwszFile);
    uint32_t GetErrorCount() const { return m_arrayErrors.GetLength(); }
    // The record, or null past the end.
    const VNErrorRecord *GetErrorAt(uint32_t nIndex) const;
    void ClearErrors();
    // The standard streams (not owned); the engine's console files unless
    // replaced.
    KSystem::KFileInterface *GetInputStream() const { return m_pInputStream; }
    void SetInputStream(KSystem::KFileInterface *pStream) { m_pInputStream = pStream; }
    KSystem::KFileInterface *GetOutputStream() const { return m_pOutputStream; }
    void SetOutputStream(KSystem::KFileInterface *pStream) { m_pOutputStream = pStream; }
    // Script files --------------------------------------------------------------

    // The search paths (copied) tried for a file the plain routes do not
    // find.
    void AddSearchPath(const wchar_t *pwszDirectory);
    // Every non-empty ';'-separated entry of the environment variable.
    void AddSearchPathsFromEnvironment(const wchar_t *pwszVariable);
    uint32_t GetSearchPathCount() const { return m_arraySearchPaths.GetLength(); }
    const KSystem::KString *GetSearchPathAt(uint32_t nIndex) const;
    // File interfaces asked first (not owned); added once.
    void AddFileInterface(KSystem::KFileInterface *pFiles);
    void RemoveFileInterface(KSystem::KFileInterface *pFiles);
    // The script file open for reading (the caller deletes it), or null:
    // the file interfaces, the engine's routing, then the routing of each
    // search path joined with the path.
    KSystem::KFileInterface *OpenScriptFile(const wchar_t *pwszPath);
    // A script of the expression text evaluated once in a context of this
    // machine (the caller deletes it), or null when the text does not
    // parse or raises (the messages went to the interface).
    VNExpressionScript *NewExpressionScript(const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors);

    // Loaded scripts ------------------------------------------------------------

    // The script of the file (borrowed), loaded and run in a temporary
    // context; a pending exception of its top level goes to the interface.
    // Null when the file cannot be opened or does not parse (the messages
    // are in the error list).
    VNScript *LoadScriptFile(const wchar_t *pwszPath, KSystem::KParserErrorInterface *pErrors);
    // The same for a script text under the name "<inline>"; the word is
    // not used.
    VNScript *LoadInlineScript(const wchar_t *pwszText, uint32_t nUnused, KSystem::KParserErrorInterface *pErrors);
    // Opens, reads, parses and runs the file in the context; null, with a
    // record "'<path>' を開けませんでした" and nothing raised, when no route
    // opens it.
    VNScript *LoadScript(VNContext *pContext, const wchar_t *pwszPath);
    // Parses the text under the name, registers the script and runs its top
    // level in the context (an exception raised there stays pending); null
    // on a parse error (the errors go to the error list under the name).
    VNScript *ParseScript(VNContext *pContext, const wchar_t *pwszText, const wchar_t *pwszName);
    // The script registered under the name's normal form (borrowed), or
    // null.
    VNScript *FindScript(const wchar_t *pwszName);
    uint32_t GetScriptCount();
    // The file name without its folders, A-Z folded to a-z: Scripts/Main.VN,
    // other\main.vn and main.vn are one script.
    static KSystem::KString NormalizeScriptName(const wchar_t *pwszName);

    // Copied into every script the machine parses.
    bool GetDebugMode() const { return m_fDebug != 0; }
    void SetDebugMode(bool bDebug) { m_fDebug = bDebug ? 1 : 0; }

    // Compiled code ------------------------------------------------------------

    // The Kovara2 machine that runs compiled functions (not owned), or null.
    // Attaching one makes this machine its exception handler; the previous
    // one loses the handler and the machine threads the contexts ran on it
    // (they are removed from it, so that it may go first).  Null detaches.
    void AttachExecutionVM(NXSKovara2::StandardVM *pVM);
    NXSKovara2::StandardVM *GetExecutionVM() const { return m_pExecutionVM; }
    // The two words of the source mark nearest at or below the code offset
    // in the attached module whose code image has the handle: the code
    // node and the source position.  False when no module maker of the
    // execution VM has that code image or its source map is empty.
    struct CodePosition
    {
        void *pNode;
        uint32_t nPosition;
    };
    bool LookupCodePosition(CodePosition &position, uint32_t nOffset, uint32_t nHandle);
    // Handled (true) only for a machine thread of a context of this machine;
    // the compiled call that ran it turns the text into a script exception.
    // Other VM threads are reported by the VM as usual.
    bool OnUnhandledException(NXSKovara2::StandardVM *pVM, NXSKovara2Processor::Context *pContext,
                              const wchar_t *pwszText) override;
    // Compiles every script function not compiled yet into one new module:
    // compiled, loaded into the execution VM (and with bNative compiled to
    // x86 code), and each compiled prototype given its entry address.
    // bOption asks the compiler for unchecked structure access.  Errors go
    // to the logger's errors (the module is then discarded), messages of
    // functions left to the interpreter to its warnings.  0 on success (also
    // when nothing compiled), 1 without an execution VM or after an error.
    // Called by the thread that owns the machine while no script runs.
    int CompileClasses(bool bOption, bool bNative, KSystem::KParserErrorLogger *pLogger);
    // The steps of CompileClasses: every function member, every class
    // member (recursively) and a class's own method table once; every
    // prototype of one function.  1 when a prototype compiled with errors.
    int CompileNamespace(VNCompiler *pCompiler, VNNamespace *pNamespace, KSystem::KParserErrorLogger *pLogger);
    int CompileFunction(VNCompiler *pCompiler, VNFunctionObject *pFunction, KSystem::KParserErrorLogger *pLogger);
    // The modules made by CompileClasses, in creation order.
    uint32_t GetModuleCount() const { return m_arrayModules.GetLength(); }
    VNCompiledModule *GetModuleAt(uint32_t nIndex) const
    {
        return nIndex < m_arrayModules.GetLength() ? m_arrayModules[nIndex] : nullptr;
    }
    // The prototypes compiled by the latest CompileClasses, sorted by
    // address, with their symbol names.
    struct CompiledPrototype
    {
        VNFunctionPrototype *m_pPrototype;
        KSystem::KString m_strSymbol;

        static void *operator new(size_t nSize) noexcept;
        static void operator delete(void *pBlock) noexcept;
    };
    uint32_t GetCompiledPrototypeCount() const { return m_arrayCompiled.GetLength(); }
    const CompiledPrototype *GetCompiledPrototypeAt(uint32_t nIndex) const
    {
        return nIndex < m_arrayCompiled.GetLength() ? m_arrayCompiled[nIndex] : nullptr;
    }
    // The entry of the prototype in the list, or -(insertion point) - 1.
    int FindCompiledPrototype(const VNFunctionPrototype *pPrototype) const;
    // Marks a prototype that compiled code names (see
    // VNFunctionPrototype::m_pMarkingMachine).
    void MarkPrototype(VNFunctionPrototype *pPrototype);
    // A marked prototype leaves its function: kept as retired, linked to
    // the replacement (marked in turn), until the modules are detached.
    void RetirePrototype(VNFunctionPrototype *pPrototype, VNFunctionPrototype *pReplacement);
    uint32_t GetRetiredPrototypeCount();
    // Detaches every module from the execution VM, gives back the records'
    // references (through the primary context while it exists), deletes the
    // modules and the retired prototypes, and takes the entry addresses and
    // marks from the prototypes that remain.  ClearClasses and the
    // destructor call it; so does attaching another execution VM.
    void DetachModules();

    // The contexts' machine threads, listed while they exist (each context
    // adds its own on first use and removes it at destruction).
    void AddMachineThread(NXSKovara2::ThreadObject *pThread);
    void RemoveMachineThread(NXSKovara2::ThreadObject *pThread);
    bool IsMachineThread(NXSKovara2::ThreadObject *pThread);

private:
    struct NativeEntry
    {
        KSystem::KString m_strName;
        NativeFunction m_function;

        static void *operator new(size_t nSize) noexcept;
        static void operator delete(void *pBlock) noexcept;
    };
    int FindNativeIndex(const wchar_t *pwszName) const;
    // Under the engine-wide lock: the class the map holds under the name,
    // or null; its entry index (or the insertion point) in nIndex.
    VNClass *FindMappedClass(const wchar_t *pwszName, int &nIndex);
    // Under the engine-wide lock: puts the class (consumed) at the place
    // FindMappedClass gave; the value it replaces comes back in pOld.  False
    // when the room could not be had (the class is then released).
    bool PutMappedClass(int nIndex, const wchar_t *pwszName, VNClass *pClass, VNObject *&pOld);

    // A made-on-demand class is made, based and defined while this lock is
    // held, so that nobody receives it before it is defined.  The fast path
    // (a defined class found under the engine-wide lock) skips it.
    class DefineLock;
    void CacheArrayClass(VNClass *pElement, VNClass *pArrayClass);
    void CacheHashMapClass(VNClass *pValueClass, VNClass *pMapClass);
    void DeleteContexts();
    void InitializeThreads();
    void DefineCoreClasses();
    void MakeLibraryClasses(uint32_t nFlags);
    void AttachHelpTexts();
    // Empties the class map, releasing its values (reset first unless the
    // machine is a child).
    void ReleaseClassMap(bool bReset);

    uint8_t m_bChild;
    // RenderDevice while the class map does not hold it (one count).
    VNClass *m_pRenderDevice;
    uint8_t m_bRenderDeviceMapped;
    VNContext *m_pPrimaryContext;
    VNContext *m_pParseContext;
    VNThread *m_pMainThread;
    VNThread *m_pScriptThreads;
    int32_t m_nUsers;
    KSystem::KCriticalSection m_csMachine;
    KSystem::KCriticalSection m_csDefine;
    KSystem::KMutex m_mutexShared;
    KSystem::KSignalEvent m_eventFree;
    struct ScriptEntry
    {
        KSystem::KString m_strName;
        VNScript *m_pScript;

        static void *operator new(size_t nSize) noexcept;
        static void operator delete(void *pBlock) noexcept;
    };
    // The entry index of the normal name, or -(insertion point) - 1.
    int FindScriptIndex(const KSystem::KString &strName) const;
    VNScript *ParseScriptBuffer(VNContext *pContext, const wchar_t *pwszText, uint32_t nLength,
                                const wchar_t *pwszName);
    // Superseded scripts go at ClearClasses, the table's at destruction.
    void DeleteSupersededScripts();
    void ReleaseLeftClasses();
    void DeleteScripts();

    VNMemberTable m_classes;
    // Loaded scripts by normal name (owned), and the scripts that a later
    // one of the same name replaced: what they defined may still run, so
    // their trees stay until ClearClasses.
    KSystem::KArray<ScriptEntry *> m_arrayScripts;
    KSystem::KArray<VNScript *> m_arraySuperseded;
    KSystem::KArray<VNClass *> m_arrayPending;
    // Classes a clear took apart while a script thread that ignored the
    // stop still ran: its objects still name them, so their last counts go
    // at a clear with no thread left, or with the machine.
    KSystem::KArray<VNClass *> m_arrayLeftClasses;
    KSystem::KArray<NativeEntry *> m_arrayNatives;
    VNClass *m_apBuiltin[builtinClassCount];
    KSystem::KFileInterface *m_pInputStream;
    KSystem::KFileInterface *m_pOutputStream;
    uint8_t m_fDebug;
    KSystem::KArray<VNErrorRecord *> m_arrayErrors;
    KSystem::KArray<KSystem::KString *> m_arraySearchPaths;
    KSystem::KArray<KSystem::KFileInterface *> m_arrayFileInterfaces;
    NXSKovara2::StandardVM *m_pExecutionVM;
    // Compiled code: the modules (owned records), the latest run's
    // compiled prototypes (owned entries), every marked prototype and the
    // retired ones among them (owned), the last two under their lock.
    KSystem::KArray<VNCompiledModule *> m_arrayModules;
    KSystem::KArray<CompiledPrototype *> m_arrayCompiled;
    KSystem::KCriticalSection m_csMarked;
    KSystem::KArray<VNFunctionPrototype *> m_arrayMarked;
    uint32_t m_nRetired;
    // Namespaces walked by the current CompileClasses, so that a class
    // reachable from itself is walked once.
    KSystem::KArray<VNNamespace *> m_arrayWalked;
    KSystem::KCriticalSection m_csMachineThreads;
    KSystem::KArray<NXSKovara2::ThreadObject *> m_arrayMachineThreads;
    // This machine among all made in the process (never 0), the high half
    // of the class misses symbols remember.
    uint32_t m_nSerial;

    // FindClass, also telling whether either table had an entry of the name.
    VNClass *FindClassEntry(const wchar_t *pwszName, bool &bEntry);
};

// One row of a class library's maker table: the script name of a named
// library row and the maker of its class.  The table's last row has a null
// name and points to the table it replaced (or to null), which the look-up
// consults next, so that libraries install their rows in any order.
struct NSL_EXPORT VNClassLibraryHook
{
    const wchar_t *m_pwszName;
    VNVirtualMachine::ClassMaker m_pfnMake;
    const VNClassLibraryHook *const *m_ppNext;
};

} // namespace Velnor
