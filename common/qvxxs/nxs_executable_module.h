// The Kovara2 executable module: a code image, three data images, the
// function and symbol tables it defines, the class and native names it
// uses, and the relocation and reference lists that tie its images to a VM
// at link time.
//
// The module file is a chunk file whose top-level chunks may stand in any
// order (unknown ones are skipped):
//   "header  "  the 36-byte ModuleHeader
//   "image   "  the code image, whole chunk ("imgglobl", "imgconst",
//               "imgshare" the data images)
//   "classinf"  count, names: the class-name list
//   "initnfnc"  initializer word array, finalizer word array
//   "funcinfo"  count, {16-byte FunctionInfo, name, extra block}
//   "symblinf"  count, {16-byte SymbolInfo, name}
//   "linkex64"  flags; relocation lists 1-3; with flag 8 list 0; external
//               symbol lists 1-3; with flag 8 the external functions
//   "refclass"  the class-reference word array
//   "impnativ"  "nakedfnc" sub-chunks: count, names, native references
// Names are a 32-bit count of UTF-16 units and the units; word arrays a
// count and the words; all numbers little-endian.
//
// The loader trusts nothing of the file: every count is checked against
// the bytes its chunk has left before anything is allocated, images are
// limited to MaxImageLength, and after the last chunk every code offset the
// link steps or the VM will use (relocations, references, entries,
// initializers, finalizers, function ranges) must lie inside the code image,
// or the module is refused.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/qvxxs/nxs_buffer.h"

namespace KSystem {
class KChunkFile;
class KFileInterface;
} // namespace KSystem

namespace NXSKovara2 {

// Nine little-endian words.
struct NSL_EXPORT ModuleHeader
{
    enum : uint32_t
    {
        Size = 36,
    };

    uint32_t nWord0;
    uint32_t nWord4;
    uint32_t nWord8;
    uint32_t nWord12;
    uint32_t nStackSize;
    uint32_t nHeapSize;
    int32_t nMainEntry;
    int32_t nStaticInitializer;
    uint32_t nWord32;

    // 1, 64, 257, 0, 4096, 4096, -1, -1, -1.
    void SetDefaults();
    void Store(uint8_t *pBytes) const;
    void Load(const uint8_t *pBytes);
};

// Names in insertion order (the position is the index code uses), with an
// index of the positions sorted by name for lookup.  Equal names (appended
// without a lookup) are found at their lowest position.
class NSL_EXPORT NameList
{
public:
    NameList() : m_bUnsorted(false) {}
    NameList(const NameList &) = delete;
    NameList &operator=(const NameList &) = delete;
    ~NameList();

    uint32_t GetLength() const { return m_arrayNames.GetLength(); }
    const KSystem::KString *GetAt(uint32_t nIndex) const { return m_arrayNames.GetAt(nIndex); }
    // The position of the name, or -1.
    int Find(const wchar_t *pwszName, uint32_t nLength) const;
    int Find(const KSystem::KString &name) const { return Find(name.GetBuffer(), name.GetLength()); }
    // The position of the name, appending it when absent; -1 when memory
    // runs out.
    int Add(const wchar_t *pwszName, uint32_t nLength);
    int Add(const KSystem::KString &name) { return Add(name.GetBuffer(), name.GetLength()); }
    // Appends without a lookup; the index is re-sorted before the next one.
    int Append(const wchar_t *pwszName, uint32_t nLength);
    void RemoveAll();

    // Code-unit order, unsigned, a prefix first.
    static int Compare(const wchar_t *pA, uint32_t nA, const wchar_t *pB, uint32_t nB);

protected:
    void Sort() const;
    int Search(const wchar_t *pwszName, uint32_t nLength, uint32_t *pnInsert) const;

    KSystem::KObjectArray<KSystem::KString> m_arrayNames;
    mutable KSystem::KArray<uint32_t> m_arrayIndex;
    mutable bool m_bUnsorted;
};

// An opaque extra record of a function: a kind and its bytes.
struct NSL_EXPORT FunctionExtra
{
    uint32_t nKind;
    KSystem::KArray<uint8_t> arrayBytes;

    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;
};

struct NSL_EXPORT FunctionInfo
{
    enum : uint32_t
    {
        attributeCompile = 0x20, // the JIT compiles the function
        RecordSize = 16,
    };

    uint32_t nAttributes;
    uint32_t nStart;
    // Negative: the function has no code range.
    int32_t nSize;
    // Bytes of the extra block that follows the name in the file.
    uint32_t nExtraLength;
    KSystem::KObjectArray<FunctionExtra> arrayExtras;

    FunctionInfo() : nAttributes(0), nStart(0), nSize(0), nExtraLength(0) {}
    FunctionInfo(const FunctionInfo &) = delete;
    FunctionInfo &operator=(const FunctionInfo &) = delete;
    // Copies the record and its extras; 1 when memory runs out.
    int CopyFrom(const FunctionInfo &info);
    bool HasCodeRange() const { return nSize >= 0; }

    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;
};

struct NSL_EXPORT SymbolInfo
{
    enum : uint32_t
    {
        RecordSize = 16,
    };

    uint32_t nWord0;
    uint32_t nWord1;
    Address address;

    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;
};

// A map sorted by name (NameList::Compare) to owned values; setting an
// existing name replaces its value.
template <class T> class NameMap
{
public:
    struct Entry
    {
        KSystem::KString name;
        T *pValue;

        static void *operator new(size_t nSize) noexcept { return nslHeapAllocate(nullptr, (uint32_t)nSize, 0); }
        static void operator delete(void *pBlock) noexcept
        {
            if (pBlock != nullptr)
                nslHeapFree(nullptr, pBlock, 0);
        }
    };

    NameMap() {}
    NameMap(const NameMap &) = delete;
    NameMap &operator=(const NameMap &) = delete;
    ~NameMap() { RemoveAll(); }

    uint32_t GetLength() const { return m_arrayEntries.GetLength(); }
    const Entry *GetAt(uint32_t nIndex) const { return m_arrayEntries.GetAt(nIndex); }
    T *GetValueAt(uint32_t nIndex) const
    {
        const Entry *pEntry = m_arrayEntries.GetAt(nIndex);
        return pEntry != nullptr ? pEntry->pValue : nullptr;
    }

    int Search(const wchar_t *pwszName, uint32_t nLength, uint32_t *pnInsert) const
    {
        uint32_t nLow = 0, nHigh = m_arrayEntries.GetLength();
        while (nLow < nHigh) {
            const uint32_t nMiddle = (nLow + nHigh) / 2;
            const Entry *pEntry = m_arrayEntries.GetAt(nMiddle);
            const int nOrder =
                NameList::Compare(pEntry->name.GetBuffer(), pEntry->name.GetLength(), pwszName, nLength);
            if (nOrder == 0) {
                if (pnInsert != nullptr)
                    *pnInsert = nMiddle;
                return static_cast<int>(nMiddle);
            }
            if (nOrder < 0)
                nLow = nMiddle + 1;
            else
                nHigh = nMiddle;
        }
        if (pnInsert != nullptr)
            *pnInsert = nLow;
        return -1;
    }

    T *Find(const wchar_t *pwszName, uint32_t nLength) const
    {
        const int nIndex = Search(pwszName, nLength, nullptr);
        return nIndex >= 0 ? m_arrayEntries.GetAt(static_cast<uint32_t>(nIndex))->pValue : nullptr;
    }
    T *Find(const KSystem::KString &name) const { return Find(name.GetBuffer(), name.GetLength()); }
    T *Find(const wchar_t *pwszName) const { return Find(pwszName, (uint32_t)KSystem::KString::TextLength(pwszName)); }

    // Takes the value (deleting it when it cannot be stored); returns the
    // stored value or null.
    T *Set(const wchar_t *pwszName, uint32_t nLength, T *pValue)
    {
        if (pValue == nullptr)
            return nullptr;
        uint32_t nInsert = 0;
        const int nIndex = Search(pwszName, nLength, &nInsert);
        if (nIndex >= 0) {
            Entry *pEntry = m_arrayEntries.GetAt(static_cast<uint32_t>(nIndex));
            delete pEntry->pValue;
            pEntry->pValue = pValue;
            return pValue;
        }
        Entry *pEntry = new Entry;
        if (pEntry == nullptr) {
            delete pValue;
            return nullptr;
        }
        pEntry->pValue = nullptr;
        pEntry->name.SetString(pwszName, static_cast<int>(nLength));
        pEntry->pValue = pValue;
        if ((nLength != 0 && pEntry->name.GetLength() != nLength) || m_arrayEntries.InsertAt(nInsert, pEntry) < 0) {
            Destroy(pEntry);
            return nullptr;
        }
        return pValue;
    }

    void RemoveAt(uint32_t nIndex)
    {
        Entry *pEntry = m_arrayEntries.GetAt(nIndex);
        if (pEntry == nullptr)
            return;
        Destroy(pEntry);
        m_arrayEntries.RemoveOneAt(nIndex);
    }

    void RemoveAll()
    {
        for (uint32_t i = 0; i < m_arrayEntries.GetLength(); ++i)
            Destroy(m_arrayEntries.GetAt(i));
        m_arrayEntries.RemoveAll();
    }

protected:
    static void Destroy(Entry *pEntry)
    {
        delete pEntry->pValue;
        delete pEntry;
    }

    KSystem::KPointerArray<Entry> m_arrayEntries;
};

typedef KSystem::KArray<uint32_t> OffsetArray;

struct NSL_EXPORT OffsetList : OffsetArray
{
    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;
};

typedef NameMap<FunctionInfo> FunctionTable;
typedef NameMap<SymbolInfo> SymbolTable;
typedef NameMap<OffsetList> NamedOffsetList;

class NSL_EXPORT ExecutableModule : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(ExecutableModule)

public:
    enum : uint32_t
    {
        // The largest image a module file may carry.
        MaxImageLength = 64u << 20,
        // "linkex64" flag: relocation list 0 and external functions present.
        linkExternalFunctions = 0x08,
        RelocationListCount = 4,
        ExternalSymbolListCount = 3,
    };

    ExecutableModule();
    virtual ~ExecutableModule();
    ExecutableModule(const ExecutableModule &) = delete;
    ExecutableModule &operator=(const ExecutableModule &) = delete;

    // First link step: the module index into relocations and symbols, the
    // class and native positions into the registries' indexes.  Returns the
    // number of symbols.
    virtual int Link(int nModuleIndex, NameList *pClassRegistry, NameList *pNativeRegistry);
    // Second link step: external functions and symbols against the attached
    // modules in index order (null places skipped).  Returns the number of
    // names left unresolved.
    virtual int LinkExternals(const KSystem::KPointerArray<ExecutableModule> &arrayModules);
    // Frees every image, list, table and both JIT code buffers; header,
    // index and file provider stay.
    virtual void Release();
    // 0 on success, 1 on failure (what was read stays until Release).
    virtual int ReadModule(KSystem::KFileInterface *pFile);
    // JIT compilation of the code image (jit/nxs_jit_driver): code buffers,
    // the compiled-code table and the code copy; the module keeps running
    // in the interpreter when nothing can be compiled.
    virtual void CompileNative(int bNoBounds, uint32_t nFeaturesLow, uint32_t nFeaturesHigh);

    // The name of the function whose range holds the offset (functions
    // without a range skipped, the first in name order wins), with its
    // record; null when none.
    const KSystem::KString *FindFunctionAt(uint32_t nOffset, const FunctionInfo **ppInfo) const;

    // Checks every code offset the link steps and the VM use against the
    // code image; 0 when all lie inside.
    int CheckCodeOffsets() const;

    int GetModuleIndex() const { return m_nModuleIndex; }
    void SetModuleIndex(int nIndex) { m_nModuleIndex = nIndex; }
    ModuleHeader &GetHeader() { return m_header; }
    const ModuleHeader &GetHeader() const { return m_header; }
    DualBufferObject &GetCodeImage() { return m_imageCode; }
    const DualBufferObject &GetCodeImage() const { return m_imageCode; }
    BufferObject &GetGlobalImage() { return m_imageGlobal; }
    const BufferObject &GetGlobalImage() const { return m_imageGlobal; }
    BufferObject &GetConstantImage() { return m_imageConstant; }
    const BufferObject &GetConstantImage() const { return m_imageConstant; }
    BufferObject &GetSharedImage() { return m_imageShared; }
    const BufferObject &GetSharedImage() const { return m_imageShared; }
    OffsetArray &GetInitializers() { return m_arrayInitializers; }
    const OffsetArray &GetInitializers() const { return m_arrayInitializers; }
    OffsetArray &GetFinalizers() { return m_arrayFinalizers; }
    const OffsetArray &GetFinalizers() const { return m_arrayFinalizers; }
    NameList &GetClassNames() { return m_listClasses; }
    const NameList &GetClassNames() const { return m_listClasses; }
    NameList &GetNativeNames() { return m_listNatives; }
    const NameList &GetNativeNames() const { return m_listNatives; }
    FunctionTable &GetFunctions() { return m_tableFunctions; }
    const FunctionTable &GetFunctions() const { return m_tableFunctions; }
    SymbolTable &GetSymbols() { return m_tableSymbols; }
    const SymbolTable &GetSymbols() const { return m_tableSymbols; }
    OffsetArray &GetRelocations(uint32_t nList) { return m_arrayRelocations[nList & 3]; }
    const OffsetArray &GetRelocations(uint32_t nList) const { return m_arrayRelocations[nList & 3]; }
    OffsetArray &GetClassReferences() { return m_arrayClassReferences; }
    const OffsetArray &GetClassReferences() const { return m_arrayClassReferences; }
    OffsetArray &GetNativeReferences() { return m_arrayNativeReferences; }
    const OffsetArray &GetNativeReferences() const { return m_arrayNativeReferences; }
    NamedOffsetList &GetExternalFunctions() { return m_listExternalFunctions; }
    const NamedOffsetList &GetExternalFunctions() const { return m_listExternalFunctions; }
    NamedOffsetList &GetExternalSymbols(uint32_t nList) { return m_listExternalSymbols[nList % 3]; }
    const NamedOffsetList &GetExternalSymbols(uint32_t nList) const { return m_listExternalSymbols[nList % 3]; }
    uint32_t GetLinkFlags() const { return m_nLinkFlags; }
    void SetLinkFlags(uint32_t nFlags) { m_nLinkFlags = nFlags; }
    // Built in this process (the maker sets it, the file reader clears it).
    // Only such a module links the bridge natives of compiled scripts, which
    // take host addresses from their slots: in any other module a native
    // name whose export form begins with "__nvn_" links to no native.
    bool IsInProcess() const { return m_bInProcess; }
    void SetInProcess(bool bInProcess) { m_bInProcess = bInProcess; }
    // The registry form of a native name that links to nothing: the name
    // behind UnlinkedNativeMark, which no export name holds.
    static const wchar_t UnlinkedNativeMark = L'\x01';
    // The optional file provider the VM asks first; owned.
    KSystem::KFileInterface *GetFileProvider() const { return m_pFileProvider; }
    void SetFileProvider(KSystem::KFileInterface *pProvider);
    // The JIT's two code buffers (owned objects) and their sizes.
    NSLObject *GetCodeBuffer(int nIndex) const { return m_pCodeBuffer[nIndex & 1]; }
    void SetCodeBuffer(int nIndex, NSLObject *pBuffer, uint32_t nSize);

protected:
    int ReadChunk(KSystem::KChunkFile &file);
    int ReadImage(KSystem::KChunkFile &file, Buffer &buffer);

    int m_nModuleIndex;
    ModuleHeader m_header;
    DualBufferObject m_imageCode;
    BufferObject m_imageGlobal;
    BufferObject m_imageConstant;
    BufferObject m_imageShared;
    OffsetArray m_arrayInitializers;
    OffsetArray m_arrayFinalizers;
    NameList m_listClasses;
    NameList m_listNatives;
    FunctionTable m_tableFunctions;
    SymbolTable m_tableSymbols;
    KSystem::KFileInterface *m_pFileProvider;
    OffsetArray m_arrayRelocations[RelocationListCount];
    OffsetArray m_arrayClassReferences;
    OffsetArray m_arrayNativeReferences;
    uint32_t m_nLinkFlags;
    bool m_bInProcess;
    NamedOffsetList m_listExternalFunctions;
    NamedOffsetList m_listExternalSymbols[ExternalSymbolListCount];
    NSLObject *m_pCodeBuffer[2];
    uint32_t m_nCodeBufferSize[2];
};

} // namespace NXSKovara2
