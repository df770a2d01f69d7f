// Velnor::VNVirtualMachine: the object every context of one program shares:
// the root namespace of globals (guarded by the engine-wide lock), the map of
// classes by name, the built-in class table that contexts copy, the list of
// errors and the two console streams.
#pragma once

#include "velnor/vn_class.h"
#include "velnor/vn_function.h"

namespace KSystem {
class KParserErrorLogger;
class KParserErrorInterface;
}

namespace Velnor {

class VNExpressionScript;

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

class NSL_EXPORT VNVirtualMachine : public VNNamespace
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

    // A bare machine: no classes, no errors.
    VNVirtualMachine();
    virtual ~VNVirtualMachine();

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

    // Copied into every script the machine parses.
    bool GetDebugMode() const { return m_fDebug != 0; }
    void SetDebugMode(bool bDebug) { m_fDebug = bDebug ? 1 : 0; }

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

    VNMemberTable m_classes;
    KSystem::KArray<VNClass *> m_arrayPending;
    KSystem::KArray<NativeEntry *> m_arrayNatives;
    VNClass *m_apBuiltin[builtinClassCount];
    KSystem::KFileInterface *m_pInputStream;
    KSystem::KFileInterface *m_pOutputStream;
    uint8_t m_fDebug;
    KSystem::KArray<VNErrorRecord *> m_arrayErrors;
    KSystem::KArray<KSystem::KString *> m_arraySearchPaths;
    KSystem::KArray<KSystem::KFileInterface *> m_arrayFileInterfaces;
};

} // namespace Velnor
