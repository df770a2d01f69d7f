// Script objects that hold named members: the generic object (instances of
// script classes, exceptions, namespaces and classes build on it), the
// dynamic object (hash maps and object literals, whose members come and go
// at run time), and the place of a member a dynamic object does not have
// yet.
#pragma once

#include "velnor/vn_object.h"

namespace KSystem {
class KParserErrorInterface;
} // namespace KSystem

namespace Velnor {

class VNFunctionPrototype;

// The link that keeps an engine object (a parsed script) alive as long as
// the script object made from it.  Setting it deletes what it held.
class NSL_EXPORT VNScriptOwner : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNScriptOwner)

public:
    VNScriptOwner() : m_pScript(nullptr) {}
    virtual ~VNScriptOwner();
    void SetScript(NSLObject *pScript);
    NSLObject *GetScript() const { return m_pScript; }

private:
    NSLObject *m_pScript;
};

// One member: a name and a counted value (null allowed).  Entries are
// separate blocks so that an insertion moves only pointers.
struct VNMemberEntry
{
    KSystem::KString m_strName;
    VNObject *m_pValue;

    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;
};

// The member array: entries sorted by name, compared unit by unit as
// unsigned 16-bit numbers, a prefix first.  No locking of its own.
class NSL_EXPORT VNMemberTable
{
public:
    VNMemberTable() : m_ppEntries(nullptr), m_nCount(0), m_nEnd(0), m_nCapacity(0), m_bCounted(0) {}
    ~VNMemberTable();
    VNMemberTable(const VNMemberTable &) = delete;
    VNMemberTable &operator=(const VNMemberTable &) = delete;

    // Ordinal comparison of two texts (null counts as empty).
    static int CompareNames(const wchar_t *p, int nP, const wchar_t *q, int nQ);
    // The same order against a terminated text.
    static int CompareWithText(const wchar_t *p, int nP, const wchar_t *pwszText);
    // The index of the name, or -(insertion point) - 1.
    int Find(const wchar_t *pwszName) const;
    VNMemberEntry *GetAt(uint32_t nIndex) const { return nIndex < m_nCount ? m_ppEntries[nIndex] : nullptr; }
    uint32_t GetCount() const { return m_nCount; }
    // Inserts a new entry at the index (a value's count passes to it).
    VNMemberEntry *InsertAt(uint32_t nIndex, const wchar_t *pwszName, VNObject *pValue);
    // Removes the entry; its value (and count) goes to the caller.
    VNObject *RemoveAt(uint32_t nIndex);
    // Moves every entry out; the caller releases them.
    VNMemberEntry **Detach(uint32_t &nCount);
    // Takes back an array of the capacity that Detach gave while the table
    // has none of its own; false (the caller frees it) otherwise.  Its
    // first nSpare entries, their values already let go, stay as spares:
    // the insertions that follow reuse them with their name buffers, so a
    // recycled scope defines its variables without heap work.
    bool Reattach(VNMemberEntry **ppEntries, uint32_t nCapacity, uint32_t nSpare = 0);
    uint32_t GetCapacity() const { return m_nCapacity; }
    static void FreeEntries(VNMemberEntry **ppEntries);

    // A counted table adds one to a count shared by every counted table on
    // each insertion, after the entry is in: a name that none of them held
    // when the count was read is still held by none while the count is the
    // same (only an insertion adds a name).  The machines count their
    // global and class tables, so that a miss of their class look-up can be
    // remembered.
    void CountInsertions() { m_bCounted = 1; }
    static uint32_t GetInsertionCount() { return __atomic_load_n(&s_nInsertions, __ATOMIC_ACQUIRE); }

private:
    static uint32_t s_nInsertions;

    // Deletes the spare entries.
    void DropSpares();

    VNMemberEntry **m_ppEntries;
    uint32_t m_nCount;
    // Entries from m_nCount up to here are spares (no value, not members).
    uint32_t m_nEnd;
    // Capacities stay far below 2^31, so the flag shares their word.
    uint32_t m_nCapacity : 31;
    uint32_t m_bCounted : 1;
};

class NSL_EXPORT VNGenericObject : public VNObject, public VNScriptOwner
{
    NSL_DECLARE_RUNTIME_CLASS(VNGenericObject)

public:
    VNGenericObject(VNClass *pClass, int32_t nTypeId = typeGenericObject, uint32_t nAttributes = 0);
    virtual ~VNGenericObject();

    bool IsObject() override;
    bool ToString(KSystem::KString &strText) override;
    void WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent) override;
    void ResetForReuse(VNContext *pContext) override;
    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *GetElementAt(VNContext *pContext, uint32_t nIndex) override;
    const wchar_t *GetElementNameAt(uint32_t nIndex) override;
    uint32_t GetElementCount() override;
    uint32_t GetElementLimit() override;
    VNObject *GetMember(VNContext *pContext, const wchar_t *pwszName) override;
    VNObject *SetMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue) override;
    VNObject *DefineMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue) override;
    VNObject *RemoveMember(VNContext *pContext, const wchar_t *pwszName) override;
    VNObject *Duplicate(VNContext *pContext) override;
    int CopyFrom(VNContext *pContext, VNObject *pSource) override;
    // The member table: count, then name and value record per member in
    // name order.  Reading keeps the members the data does not name.
    int WriteToStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;
    int ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;

    VNMemberTable &GetMemberTable() { return m_members; }

    // Declares a static function: an overload of the function object this
    // object keeps under the name (made of the Function class when the
    // member is none).  The return-type text (null: none) and the parameter
    // text are parsed as for VNClass::AddNativeMethod; the prototype gets
    // the entry, native data word 0 and the help text (linked, not copied),
    // but no declaring class and no flags.  A same signature replaces the
    // earlier overload.  The new prototype, or null when a text does not
    // parse (the error went to the tracer and nothing was added).
    VNFunctionPrototype *DefineNativeFunction(VNContext *pContext, KSystem::KParserErrorInterface *pTracer,
                                              const wchar_t *pwszName, const wchar_t *pwszReturnType,
                                              const wchar_t *pwszParameters, VNNativeMethod pfnNative,
                                              const wchar_t *pwszHelp = nullptr);

    // Both bases are engine objects; the storage is the value's.
    static void *operator new(size_t nSize) noexcept { return VNObject::operator new(nSize); }
    static void operator delete(void *pBlock) noexcept { VNObject::operator delete(pBlock); }

    // Writes the member text "{name:value,...}" of the given members (their
    // values counted by the caller); shared with the dynamic object.
    static void FormatMembers(KSystem::KString &strText, VNMemberEntry **ppEntries, uint32_t nCount);
    // Writes one dump line per member.
    static void DumpMembers(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent,
                            VNMemberEntry **ppEntries, uint32_t nCount);

protected:
    // A copy of this object's members into pCopy, Clone or CloneDeep of each
    // value; null when copying nested too deeply (raised).
    VNObject *CopyMembersInto(VNContext *pContext, VNGenericObject *pCopy, bool bDeep);
    // Releases every member through the context and empties the table; a
    // kept array stays with the table for the members of its next use (an
    // object recycled by the context) unless the releases filled it again.
    void ReleaseMembers(VNContext *pContext, bool bKeepArray = false);
    // Stores a value read from a record (consumed) under the name as it is,
    // replacing and releasing a value the name held.
    virtual void PutReadValue(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue);
    // The entries a write walks, in order, and their return once written
    // (null when the room cannot be had).  A generic object lends its own
    // entries; a dynamic object takes a counted snapshot under the lock.
    virtual VNMemberEntry **EntriesForWriting(uint32_t &nCount);
    virtual void EntriesWritten(VNContext *pContext, VNMemberEntry **ppEntries, uint32_t nCount);
    // The member records of the entries (values counted by the caller).
    static int WriteMemberRecords(VNContext *pContext, KSystem::KFileInterface *pFile, VNMemberEntry **ppEntries,
                                  uint32_t nCount);
    static int WriteMemberElements(VNContext *pContext, KSystem::KXMLDocument *pElement, VNMemberEntry **ppEntries,
                                   uint32_t nCount);

    VNMemberTable m_members;
};

class NSL_EXPORT VNDynamicObject : public VNGenericObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNDynamicObject)

public:
    enum : int32_t
    {
        modeOpen = 0,
        modeFixed = 1,
        modeReadOnly = 2,
    };

    explicit VNDynamicObject(VNClass *pClass);
    virtual ~VNDynamicObject();

    bool ToString(KSystem::KString &strText) override;
    void WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent) override;
    void ResetForReuse(VNContext *pContext) override;
    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *GetElementAt(VNContext *pContext, uint32_t nIndex) override;
    const wchar_t *GetElementNameAt(uint32_t nIndex) override;
    uint32_t GetElementCount() override;
    uint32_t GetElementLimit() override;
    VNObject *GetMember(VNContext *pContext, const wchar_t *pwszName) override;
    VNObject *SetMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue) override;
    VNObject *DefineMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue) override;
    VNObject *RemoveMember(VNContext *pContext, const wchar_t *pwszName) override;
    int CopyFrom(VNContext *pContext, VNObject *pSource) override;
    // Reading first empties the table and stores the values read without
    // boxes.
    int ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;

    int32_t GetMemberMode() const { return m_nMemberMode; }
    void SetMemberMode(int32_t nMode) { m_nMemberMode = nMode; }
    VNClass *GetElementClass() const { return m_pElementClass; }
    void SetElementClass(VNClass *pClass) { m_pElementClass = pClass; }
    // The template (consumed) cloned into missing members of an open map.
    void SetTemplateValue(VNContext *pContext, VNObject *pValue);

    // Stores the value (consumed) under the name in its Pointer box; the box
    // with one count for the caller.
    VNObject *StoreMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue);

protected:
    void PutReadValue(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue) override;
    VNMemberEntry **EntriesForWriting(uint32_t &nCount) override;
    void EntriesWritten(VNContext *pContext, VNMemberEntry **ppEntries, uint32_t nCount) override;

private:
    // A counted snapshot of the members taken under the lock.
    VNMemberEntry **SnapshotMembers(uint32_t &nCount);
    static void ReleaseSnapshot(VNContext *pContext, VNMemberEntry **ppEntries, uint32_t nCount);
    VNObject *CopyInto(VNContext *pContext, bool bDeep);
    void ClearMembers(VNContext *pContext);

    int32_t m_nMemberMode;
    VNClass *m_pElementClass;
    VNObject *m_pTemplate;
};

// The place of a member an open dynamic object does not have yet: it reads
// as null and assigning to it creates the member.
class NSL_EXPORT VNReferenceMember : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNReferenceMember)

public:
    // The owner's count passes to the place.
    VNReferenceMember(VNDynamicObject *pOwner, const wchar_t *pwszName, VNClass *pClass);
    virtual ~VNReferenceMember();

    bool AsBoolean() override;
    bool ToString(KSystem::KString &strText) override;
    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *Dereference() override;
    VNObject *OperatorEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorNotEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;

private:
    VNDynamicObject *m_pOwner;
    KSystem::KString m_strName;
};

} // namespace Velnor
