/*
 * Keeps the named members of script objects in a sorted array and looks up, assigns, copies,
 * prints and persists them through it. Names are found by binary search, so an insertion must use
 * the index a failed search gives, or append names that already come in order. Values are
 * reference counted, and a value handed to a setter is consumed even when the call fails. The
 * plain object works on its live table, while the dynamic one looks up and stores under the
 * engine-wide lock and copies, prints and writes from counted snapshots.
 */
#include "velnor/vn_internal.h"
#include "velnor/vn_generic_object.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_xml_document.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_persistence.h"
#include "velnor/vn_reference.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNScriptOwner, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNGenericObject, Velnor::VNObject, Velnor::VNScriptOwner)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDynamicObject, Velnor::VNGenericObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNReferenceMember, Velnor::VNObject)

namespace Velnor {

namespace {

// The engine-wide lock for one scope.
void ReleaseThrough(VNContext *pContext, VNObject *pValue)
{
    // The context gets the chance to reset an object whose last count this is. Callers without a
    // context, such as the dump and text paths, fall back to a plain release.
    if (pContext != nullptr)
        pContext->ReleaseObject(pValue);
    else
        VNObject::Release(pValue);
}

// Returns null so that a failing method can raise and return in one statement. The message is the
// name followed directly by the text, and a null name counts as empty. Values the caller still
// owns must be released before this call.
VNObject *Raise(VNContext *pContext, const wchar_t *pwszName, const wchar_t *pwszText)
{
    if (pContext != nullptr)
    {
        KSystem::KString strMessage(pwszName != nullptr ? pwszName : L"");
        strMessage.AppendText(pwszText);
        pContext->ThrowException(strMessage.GetBuffer());
    }
    return nullptr;
}

void WriteUtf8(KSystem::KFileInterface *pOutput, const KSystem::KString &strText)
{
    pOutput->GetOutputStream()->WriteText(strText, 1);
}

} // namespace

// Script owner ---------------------------------------------------------------------

VNScriptOwner::~VNScriptOwner()
{
    delete m_pScript;
}

void VNScriptOwner::SetScript(NSLObject *pScript)
{
    // Setting the script that is already held must do nothing, because the delete below would
    // otherwise destroy the object about to be stored.
    if (pScript == m_pScript)
        return;
    delete m_pScript;
    m_pScript = pScript;
}

// Member table ---------------------------------------------------------------------

void *VNMemberEntry::operator new(size_t nSize) noexcept
{
    // Being noexcept, this makes a new expression yield null on exhaustion without running the
    // constructor. InsertAt and SnapshotMembers rely on that when they test the new entry.
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void VNMemberEntry::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

// Shared by all tables and raised atomically, but just for insertions into tables whose m_bCounted
// is set.
uint32_t VNMemberTable::s_nInsertions = 0;

// Live entries still hold values and are released here. Spares hold none, so DropSpares merely
// deletes them before the array itself is freed.
VNMemberTable::~VNMemberTable()
{
    // Whatever is left goes with plain releases.
    for (uint32_t i = 0; i < m_nCount; i++)
    {
        VNObject::Release(m_ppEntries[i]->m_pValue);
        delete m_ppEntries[i];
    }
    DropSpares();
    nslHeapFree(nullptr, m_ppEntries, 0);
}

// The array has three zones: live entries below m_nCount, spare entries without values from there
// up to m_nEnd, and unused slots up to the capacity. This empties the middle zone and leaves the
// live one alone.
void VNMemberTable::DropSpares()
{
    for (uint32_t i = m_nCount; i < m_nEnd; i++)
        delete m_ppEntries[i];
    m_nEnd = m_nCount;
}

// Orders by unsigned 16-bit units, not by locale, and puts a prefix before the longer name: "ab"
// comes before "abc". CompareWithText has to give the same order.
int VNMemberTable::CompareNames(const wchar_t *p, int nP, const wchar_t *q, int nQ)
{
    int n = nP < nQ ? nP : nQ;
    for (int i = 0; i < n; i++)
    {
        unsigned a = (uint16_t)p[i];
        unsigned b = (uint16_t)q[i];
        if (a != b)
            return a < b ? -1 : 1;
    }
    return nP == nQ ? 0 : (nP < nQ ? -1 : 1);
}

int VNMemberTable::CompareWithText(const wchar_t *p, int nP, const wchar_t *pwszText)
{
    // The text's terminator compares below every unit of a name, so a
    // shorter text orders first without its length being counted.
    for (int i = 0; i < nP; i++)
    {
        unsigned a = (uint16_t)p[i];
        unsigned b = (uint16_t)pwszText[i];
        if (a != b)
            return a < b ? -1 : 1;
        // Both units are zero here: the name holds a null character where the text ends. The name
        // is the longer one and sorts after it, and reading on would run past the end of the text.
        if (b == 0)
            return 1;
    }
    // The name is used up. If the text goes on, the name is its prefix and sorts first: "ab"
    // against "abc" gives -1.
    return pwszText[nP] == 0 ? 0 : -1;
}

// Returns the index of the name, or -(insertion index) - 1 when it is absent, which is negative
// even for index 0. With "a" and "c" in the table, a search for "b" ends with lo = 1 and returns
// -2, and callers get the insertion index back as -(-2) - 1 = 1. A null name is searched as the
// empty one.
int VNMemberTable::Find(const wchar_t *pwszName) const
{
    if (pwszName == nullptr)
        pwszName = L"";
    int lo = 0;
    int hi = (int)m_nCount - 1;
    while (lo <= hi)
    {
        int mid = (lo + hi) >> 1;
        const KSystem::KString &strName = m_ppEntries[mid]->m_strName;
        int c = CompareWithText(strName.GetBuffer(), (int)strName.GetLength(), pwszName);
        if (c == 0)
            return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -lo - 1;
}

// Does not check for a duplicate or for the sort order; the caller vouches for both through the
// index. On null the table's members are unchanged and the value still belongs to the caller,
// which has to release it. On success the table holds the handed-over count.
VNMemberEntry *VNMemberTable::InsertAt(uint32_t nIndex, const wchar_t *pwszName, VNObject *pValue)
{
    if (m_nCount == (uint32_t)m_nCapacity)
    {
        // 1.5 times rounded up to a multiple of 8, at least the need so
        // rounded.  Capacities are multiples of 8, so this is also the
        // machine tables' rule (1.5 times plus 7, rounded down to 8).
        uint32_t nGrow = ((uint32_t)m_nCapacity * 3 / 2 + 7) & ~7u;
        // Growing from 0 needs this second bound: 1.5 times 0 rounds to 0, while the need gives 8.
        // After that the capacities run 16, 24, 40 and 64.
        uint32_t nNeed = (m_nCount + 1 + 7) & ~7u;
        uint32_t nCapacity = nGrow > nNeed ? nGrow : nNeed;
        VNMemberEntry **ppEntries =
            (VNMemberEntry **)nslHeapReallocate(nullptr, m_ppEntries, nCapacity * sizeof(VNMemberEntry *), 0);
        if (ppEntries == nullptr)
            return nullptr;
        // Stored at once, because the old array is no longer valid after the reallocation, even if
        // creating the entry below fails.
        m_ppEntries = ppEntries;
        m_nCapacity = nCapacity;
    }
    // A spare entry lies at m_nCount, the slot the shift below fills.
    VNMemberEntry *pEntry = m_nEnd > m_nCount ? m_ppEntries[m_nCount] : new VNMemberEntry;
    if (pEntry == nullptr)
        return nullptr;
    // Without a spare the new entry takes a fresh slot, so the end moves along with the count.
    // With a spare the end stays, since a spare merely turns into a live entry.
    if (m_nEnd == m_nCount)
        m_nEnd++;
    // A recycled scope mostly defines the names its spares already carry
    // (the same parameters and locals again): those are not copied again.
    const KSystem::KString &strOld = pEntry->m_strName;
    if (strOld.GetBuffer() == nullptr || pwszName == nullptr ||
        CompareWithText(strOld.GetBuffer(), (int)strOld.GetLength(), pwszName) != 0)
        pEntry->m_strName = pwszName;
    pEntry->m_pValue = pValue;
    // An index past the end means append, which also keeps the length of the move below from
    // wrapping around.
    if (nIndex > m_nCount)
        nIndex = m_nCount;
    // The move overwrites the slot at m_nCount. Nothing is lost, as that slot was unused or held
    // the spare already kept in pEntry.
    std::memmove(m_ppEntries + nIndex + 1, m_ppEntries + nIndex, (m_nCount - nIndex) * sizeof(VNMemberEntry *));
    m_ppEntries[nIndex] = pEntry;
    m_nCount++;
    if (m_bCounted)
        __atomic_add_fetch(&s_nInsertions, 1, __ATOMIC_ACQ_REL);
    return pEntry;
}

// The count the table held passes to the caller. Null can mean an index out of range as well as a
// member without a value.
VNObject *VNMemberTable::RemoveAt(uint32_t nIndex)
{
    if (nIndex >= m_nCount)
        return nullptr;
    VNMemberEntry *pEntry = m_ppEntries[nIndex];
    std::memmove(m_ppEntries + nIndex, m_ppEntries + nIndex + 1, (m_nCount - nIndex - 1) * sizeof(VNMemberEntry *));
    m_nCount--;
    VNObject *pValue = pEntry->m_pValue;
    // The entry becomes the first spare, in the slot the shift left.
    pEntry->m_pValue = nullptr;
    m_ppEntries[m_nCount] = pEntry;
    return pValue;
}

// Leaves the table empty and usable, so code that runs while the caller releases the values sees
// no half-removed members. The caller now owns the array and its entries: it deletes the entries
// one by one and frees the array, or gives both back through Reattach.
VNMemberEntry **VNMemberTable::Detach(uint32_t &nCount)
{
    DropSpares();
    VNMemberEntry **ppEntries = m_ppEntries;
    nCount = m_nCount;
    m_ppEntries = nullptr;
    m_nCount = 0;
    m_nEnd = 0;
    m_nCapacity = 0;
    return ppEntries;
}

bool VNMemberTable::Reattach(VNMemberEntry **ppEntries, uint32_t nCapacity, uint32_t nSpare)
{
    // Refuses when the table has acquired a new array since the Detach, for instance because a
    // release stored a member. The caller then still owns the old array and must free it.
    if (m_ppEntries != nullptr || ppEntries == nullptr)
        return false;
    m_ppEntries = ppEntries;
    m_nCapacity = nCapacity;
    // The count stays 0, so the returned entries all become spares, with their names kept for
    // reuse by InsertAt.
    m_nEnd = nSpare;
    return true;
}

void VNMemberTable::FreeEntries(VNMemberEntry **ppEntries)
{
    nslHeapFree(nullptr, ppEntries, 0);
}

// Generic object ---------------------------------------------------------------------

VNGenericObject::VNGenericObject(VNClass *pClass, int32_t nTypeId, uint32_t nAttributes) : VNObject(pClass, nTypeId)
{
    m_nAttributes = nAttributes;
}

VNGenericObject::~VNGenericObject() {}

bool VNGenericObject::IsObject()
{
    return true;
}

// Writes name and value pairs, each followed by a comma, the last one included: a number 1 under a
// and a string x under s give {a:1,s:"x",}. Members without a value are left out. When a value
// cannot be converted, its name and colon still appear with nothing after them.
void VNGenericObject::FormatMembers(KSystem::KString &strText, VNMemberEntry **ppEntries, uint32_t nCount)
{
    strText = L"{";
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject *pValue = ppEntries[i]->m_pValue;
        if (pValue == nullptr)
            continue;
        strText.Append(ppEntries[i]->m_strName);
        strText.AppendChar(L':');
        // The guard lives for one member, so its nesting level is given back before the next
        // member is formatted.
        VNNestingGuard guard;
        if (!guard.IsAllowed())
        {
            // A value that holds itself ends here instead of recursing.
            strText.AppendText(L"...");
        }
        else
        {
            KSystem::KString strValue;
            if (pValue->ToString(strValue))
            {
                // Dereference adds no count, so nothing is released here. Looking through the
                // pointer is what gets a string held in a variable's box quoted like a bare one.
                VNObject *pTarget = pValue->Dereference();
                bool bQuote = pTarget != nullptr && pTarget->GetTypeId() == typeString;
                if (bQuote)
                    strText.AppendChar(L'"');
                strText.Append(strValue);
                if (bQuote)
                    strText.AppendChar(L'"');
            }
        }
        strText.AppendChar(L',');
    }
    strText.AppendChar(L'}');
}

bool VNGenericObject::ToString(KSystem::KString &strText)
{
    uint32_t nCount = m_members.GetCount();
    // The extra slot keeps the request above zero bytes for an object without members, so null
    // here means a real allocation failure.
    VNMemberEntry **ppEntries = (VNMemberEntry **)nslHeapAllocate(nullptr, (nCount + 1) * sizeof(void *), 0);
    if (ppEntries == nullptr)
    {
        strText = L"{}";
        return true;
    }
    for (uint32_t i = 0; i < nCount; i++)
    {
        ppEntries[i] = m_members.GetAt(i);
        // The extra count keeps the value alive while ToString runs on it; the loop after the
        // formatting gives it back.
        if (ppEntries[i]->m_pValue != nullptr)
            ppEntries[i]->m_pValue->AddRef();
    }
    FormatMembers(strText, ppEntries, nCount);
    for (uint32_t i = 0; i < nCount; i++)
        VNObject::Release(ppEntries[i]->m_pValue);
    nslHeapFree(nullptr, ppEntries, 0);
    return true;
}

// Each member starts on a new line with the indent, its name and the class name of its value, and
// the value then dumps itself one tab deeper. Unlike FormatMembers, this also shows members
// without a value.
void VNGenericObject::DumpMembers(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent,
                                  VNMemberEntry **ppEntries, uint32_t nCount)
{
    if (pOutput == nullptr)
        return;
    KSystem::KString strIndent(pwszIndent != nullptr ? pwszIndent : L"");
    strIndent.AppendChar(L'\t');
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject *pValue = ppEntries[i]->m_pValue;
        KSystem::KString strLine(L"\r\n");
        strLine.AppendText(pwszIndent);
        strLine.Append(ppEntries[i]->m_strName);
        strLine.AppendText(L" = ");
        if (pValue == nullptr)
        {
            strLine.AppendText(L" : null");
            WriteUtf8(pOutput, strLine);
            continue;
        }
        const wchar_t *pwszClass = pValue->GetScriptClassName();
        strLine.AppendText(pwszClass);
        strLine.AppendText(L" : ");
        // The heading goes out before the value dumps itself, because the nested dump writes
        // straight to the same output.
        WriteUtf8(pOutput, strLine);
        VNNestingGuard guard;
        if (!guard.IsAllowed())
            WriteUtf8(pOutput, KSystem::KString(L"..."));
        else
            pValue->WriteDump(pOutput, nDepth, strIndent.GetBuffer());
    }
}

void VNGenericObject::WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent)
{
    uint32_t nCount = m_members.GetCount();
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNMemberEntry *pEntry = m_members.GetAt(i);
        // One entry is passed at a time, so no list of entries is held across a dump that may
        // change the table.
        DumpMembers(pOutput, nDepth, pwszIndent, &pEntry, 1);
        // The member array may change under a dump of a value it holds.
        nCount = m_members.GetCount();
    }
}

void VNGenericObject::ReleaseMembers(VNContext *pContext, bool bKeepArray)
{
    // Each value goes back through the context, which resets it when this
    // was its last count.  A value still held elsewhere (a shared class, a
    // box a variable keeps) is not reset under its other holders.
    uint32_t nCount = 0;
    // Read before Detach, which sets the capacity to 0; Reattach needs the real size of the array.
    const uint32_t nCapacity = m_members.GetCapacity();
    VNMemberEntry **ppEntries = m_members.Detach(nCount);
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject *pValue = ppEntries[i]->m_pValue;
        // Cleared before the release, so an entry that returns to the table as a spare never
        // carries a dead pointer.
        ppEntries[i]->m_pValue = nullptr;
        ReleaseThrough(pContext, pValue);
    }
    // Keeping the array spares an object that is soon refilled the allocation of its entries. If
    // Reattach refuses, the code below frees everything.
    if (bKeepArray && m_members.Reattach(ppEntries, nCapacity, nCount))
        return;
    for (uint32_t i = 0; i < nCount; i++)
        delete ppEntries[i];
    VNMemberTable::FreeEntries(ppEntries);
}

void VNGenericObject::ResetForReuse(VNContext *pContext)
{
    ReleaseMembers(pContext);
    VNObject::ResetForReuse(pContext);
}

// Consumes the copy: it comes back filled, or it is released and null is returned. The copy is
// expected to be empty, since members are appended in this table's order and that alone keeps it
// sorted.
VNObject *VNGenericObject::CopyMembersInto(VNContext *pContext, VNGenericObject *pCopy, bool bDeep)
{
    if (pCopy == nullptr)
        return nullptr;
    // Members clone themselves through this same path, so a value that contains itself would
    // recurse without end. The guard turns that into an exception.
    VNNestingGuard guard;
    if (!guard.IsAllowed())
    {
        if (pContext != nullptr)
            pContext->ThrowException(g_wszNestingTooDeep);
        ReleaseThrough(pContext, pCopy);
        return nullptr;
    }
    for (uint32_t i = 0; i < m_members.GetCount(); i++)
    {
        VNMemberEntry *pEntry = m_members.GetAt(i);
        VNObject *pValue = nullptr;
        if (pEntry->m_pValue != nullptr)
        {
            pValue = bDeep ? pEntry->m_pValue->CloneDeep(pContext) : pEntry->m_pValue->Clone(pContext);
            // A null clone counts as a failure when an exception is pending. Otherwise the name is
            // kept in the copy with a null value.
            if (pValue == nullptr && pContext != nullptr && pContext->HasException())
            {
                ReleaseThrough(pContext, pCopy);
                return nullptr;
            }
            // The clone takes over the attributes of the member it came from, whatever its own
            // Clone set.
            if (pValue != nullptr)
                pValue->SetAttributes(pEntry->m_pValue->GetAttributes());
        }
        pCopy->m_members.InsertAt(pCopy->m_members.GetCount(), pEntry->m_strName.GetBuffer(), pValue);
    }
    return pCopy;
}

VNObject *VNGenericObject::Clone(VNContext *pContext)
{
    VNGenericObject *pCopy = new VNGenericObject(m_pClass, typeGenericObject, m_nAttributes);
    // Even the shallow form clones the members rather than sharing them. The flag decides whether
    // they are asked for Clone or CloneDeep.
    return CopyMembersInto(pContext, pCopy, false);
}

VNObject *VNGenericObject::CloneDeep(VNContext *pContext)
{
    VNGenericObject *pCopy = new VNGenericObject(m_pClass, typeGenericObject, m_nAttributes);
    return CopyMembersInto(pContext, pCopy, true);
}

VNObject *VNGenericObject::GetElementAt(VNContext *, uint32_t nIndex)
{
    VNMemberEntry *pEntry = m_members.GetAt(nIndex);
    if (pEntry == nullptr || pEntry->m_pValue == nullptr)
        return nullptr;
    return pEntry->m_pValue->AddRef();
}

// The text belongs to the entry and is not copied, so it must not be used after the table changes.
// Null means there is no such index, while an unnamed member gives an empty text.
const wchar_t *VNGenericObject::GetElementNameAt(uint32_t nIndex)
{
    VNMemberEntry *pEntry = m_members.GetAt(nIndex);
    if (pEntry == nullptr)
        return nullptr;
    return pEntry->m_strName.GetBuffer() != nullptr ? pEntry->m_strName.GetBuffer() : L"";
}

uint32_t VNGenericObject::GetElementCount()
{
    return m_members.GetCount();
}

uint32_t VNGenericObject::GetElementLimit()
{
    return m_members.GetCount();
}

VNObject *VNGenericObject::GetMember(VNContext *, const wchar_t *pwszName)
{
    int nIndex = m_members.Find(pwszName);
    if (nIndex < 0)
        return nullptr;
    VNObject *pValue = m_members.GetAt((uint32_t)nIndex)->m_pValue;
    return pValue != nullptr ? pValue->AddRef() : nullptr;
}

// Assigns to a member that already exists and never creates one. The value is moved into the
// member by its own OperatorMove, so the member object stays the same and its other holders see
// the new content. The value is consumed on every path, and the member comes back with a count for
// the caller.
VNObject *VNGenericObject::SetMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    int nIndex = m_members.Find(pwszName);
    VNObject *pMember = nIndex >= 0 ? m_members.GetAt((uint32_t)nIndex)->m_pValue : nullptr;
    if (pMember == nullptr)
    {
        ReleaseThrough(pContext, pValue);
        return Raise(pContext, pwszName, L" は未定義のメンバです");
    }
    // Counted before the assignment, because OperatorMove may run code that removes the member
    // from the table.
    pMember->AddRef();
    if (pValue == nullptr)
    {
        if (pContext != nullptr)
            pContext->ThrowException(L"null を代入しようとしています");
        return pMember;
    }
    ReleaseThrough(pContext, pMember->OperatorMove(pContext, pValue));
    ReleaseThrough(pContext, pValue);
    return pMember;
}

// A name whose slot holds null counts as free and is filled; a name with a value raises the
// duplicate error. A failed insertion returns null without raising.
VNObject *VNGenericObject::DefineMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    int nIndex = m_members.Find(pwszName);
    if (nIndex >= 0 && m_members.GetAt((uint32_t)nIndex)->m_pValue != nullptr)
    {
        // The value was handed over: it goes back rather than leak.
        ReleaseThrough(pContext, pValue);
        return Raise(pContext, pwszName, L" は二重定義です");
    }
    if (nIndex >= 0)
        m_members.GetAt((uint32_t)nIndex)->m_pValue = pValue;
    else if (m_members.InsertAt((uint32_t)(-nIndex - 1), pwszName, pValue) == nullptr)
    {
        ReleaseThrough(pContext, pValue);
        return nullptr;
    }
    // The member keeps the handed-over count; the caller gets one of its own.
    return pValue != nullptr ? pValue->AddRef() : nullptr;
}

// The table's count goes to the caller, who must release the result. An unknown name gives null
// and raises nothing.
VNObject *VNGenericObject::RemoveMember(VNContext *, const wchar_t *pwszName)
{
    int nIndex = m_members.Find(pwszName);
    if (nIndex < 0)
        return nullptr;
    return m_members.RemoveAt((uint32_t)nIndex);
}

VNObject *VNGenericObject::Duplicate(VNContext *pContext)
{
    return CloneDeep(pContext);
}

// Merges rather than replaces: names the source lacks keep their values, and names in both get a
// deep copy of the source's value. Returns 1 for a null source, otherwise 0.
int VNGenericObject::CopyFrom(VNContext *pContext, VNObject *pSource)
{
    if (pSource == nullptr)
        return 1;
    uint32_t nCount = pSource->GetElementCount();
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject *pValue = pSource->GetElementAt(pContext, i);
        const wchar_t *pwszName = pSource->GetElementNameAt(i);
        VNObject *pCopy = pValue != nullptr ? pValue->CloneDeep(pContext) : nullptr;
        int nIndex = m_members.Find(pwszName);
        if (nIndex >= 0)
        {
            VNMemberEntry *pEntry = m_members.GetAt((uint32_t)nIndex);
            VNObject *pOld = pEntry->m_pValue;
            // The new value is in place before the old one is released, so code run by that
            // release never finds a dead pointer in the table.
            pEntry->m_pValue = pCopy;
            ReleaseThrough(pContext, pOld);
        }
        else if (m_members.InsertAt((uint32_t)(-nIndex - 1), pwszName, pCopy) == nullptr)
            ReleaseThrough(pContext, pCopy);
        ReleaseThrough(pContext, pValue);
    }
    return 0;
}

// Member-table persistence ----------------------------------------------------------

namespace {

// Puts the value (consumed) under the name of the table; the value the name
// held comes back for release.
VNObject *PutEntry(VNMemberTable &table, const wchar_t *pwszName, VNObject *pValue, bool &bStored)
{
    // When bStored comes back false, the value was not taken and the caller still has to release
    // it. No release happens in here, which lets the dynamic object call this under the lock and
    // release afterwards.
    int nIndex = table.Find(pwszName);
    bStored = true;
    if (nIndex >= 0)
    {
        VNMemberEntry *pEntry = table.GetAt((uint32_t)nIndex);
        VNObject *pOld = pEntry->m_pValue;
        pEntry->m_pValue = pValue;
        return pOld;
    }
    bStored = table.InsertAt((uint32_t)(-nIndex - 1), pwszName, pValue) != nullptr;
    return nullptr;
}

} // namespace

void VNGenericObject::PutReadValue(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    bool bStored;
    VNObject *pOld = PutEntry(m_members, pwszName, pValue, bStored);
    ReleaseThrough(pContext, pOld);
    if (!bStored)
        ReleaseThrough(pContext, pValue);
}

// Writes the count, then a name and an object record for each entry, the layout ReadFromStream
// expects. A failure returns 1 at once and leaves the records written so far in the file.
int VNGenericObject::WriteMemberRecords(VNContext *pContext, KSystem::KFileInterface *pFile, VNMemberEntry **ppEntries,
                                        uint32_t nCount)
{
    if (!VNRecordIO::WriteInt32(pFile, (int32_t)nCount))
        return 1;
    for (uint32_t i = 0; i < nCount; i++)
    {
        if (!VNRecordIO::WriteText(pFile, ppEntries[i]->m_strName) ||
            WriteObjectRecord(ppEntries[i]->m_pValue, pContext, pFile) != 0)
            return 1;
    }
    return 0;
}

// Each entry becomes a member element with its name in the id attribute and the value's element
// inside. ReadFromXML goes by the children and does not look at the count attribute.
int VNGenericObject::WriteMemberElements(VNContext *pContext, KSystem::KXMLDocument *pElement,
                                         VNMemberEntry **ppEntries, uint32_t nCount)
{
    pElement->SetAttrInteger(L"count", nCount);
    for (uint32_t i = 0; i < nCount; i++)
    {
        KSystem::KXMLDocument *pMember = pElement->CreateNode();
        if (pMember == nullptr)
            return 1;
        pMember->SetTag(L"member");
        pMember->SetAttribute(L"id",
                              ppEntries[i]->m_strName.GetLength() != 0 ? ppEntries[i]->m_strName.GetBuffer() : L"");
        if (pElement->AddChildNode(pMember) < 0 || AppendObjectElement(pContext, ppEntries[i]->m_pValue, pMember) != 0)
            return 1;
    }
    return 0;
}

// The entries are the live ones, without extra counts, so EntriesWritten frees nothing but the
// list. The two must be overridden as a pair, as the dynamic object does with its snapshots.
VNMemberEntry **VNGenericObject::EntriesForWriting(uint32_t &nCount)
{
    nCount = m_members.GetCount();
    VNMemberEntry **ppEntries = (VNMemberEntry **)nslHeapAllocate(nullptr, (nCount + 1) * sizeof(void *), 0);
    if (ppEntries == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < nCount; i++)
        ppEntries[i] = m_members.GetAt(i);
    return ppEntries;
}

void VNGenericObject::EntriesWritten(VNContext *, VNMemberEntry **ppEntries, uint32_t)
{
    nslHeapFree(nullptr, ppEntries, 0);
}

int VNGenericObject::WriteToStream(VNContext *pContext, KSystem::KFileInterface *pFile)
{
    uint32_t nCount = 0;
    VNMemberEntry **ppEntries = EntriesForWriting(nCount);
    if (ppEntries == nullptr)
        return 1;
    int nResult = WriteMemberRecords(pContext, pFile, ppEntries, nCount);
    // Called on failure as well, since it is what gives the list back.
    EntriesWritten(pContext, ppEntries, nCount);
    return nResult;
}

int VNGenericObject::WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement)
{
    uint32_t nCount = 0;
    VNMemberEntry **ppEntries = EntriesForWriting(nCount);
    if (ppEntries == nullptr)
        return 1;
    int nResult = WriteMemberElements(pContext, pElement, ppEntries, nCount);
    EntriesWritten(pContext, ppEntries, nCount);
    return nResult;
}

// Reads what WriteMemberRecords wrote, adding to the members already present. Of two records with
// the same name the later one wins. After a failure the members read so far stay in the object.
int VNGenericObject::ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile)
{
    int32_t nCount;
    if (!VNRecordIO::ReadInt32(pFile, nCount))
        return 1;
    // Every entry takes at least 9 bytes (a name count and a null record): a
    // count the bytes left cannot hold ends the body at once.
    if ((uint64_t)(uint32_t)nCount * 9 > VNRecordIO::BytesLeft(pFile))
    {
        VNRecordIO::MarkCorrupt();
        return 1;
    }
    for (uint32_t i = 0; i < (uint32_t)nCount; i++)
    {
        KSystem::KString strName;
        if (!VNRecordIO::ReadText(pFile, strName) || VNRecordIO::BytesLeft(pFile) < 4)
            return 1;
        VNObject *pValue = ReadObjectRecord(pContext, pFile);
        PutReadValue(pContext, strName.GetLength() != 0 ? strName.GetBuffer() : L"", pValue);
    }
    return 0;
}

// Other nodes and elements between the members are skipped. A member element without a child
// element gives a member with a null value, and the result is always 0.
int VNGenericObject::ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement)
{
    for (uint32_t i = 0; i < pElement->GetChildCount(); i++)
    {
        KSystem::KXMLDocument *pMember = pElement->GetChildAt(i);
        if (pMember == nullptr || pMember->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            pMember->GetTag().Compare(L"member") != 0)
            continue;
        KSystem::KString strName = pMember->GetAttrString(L"id");
        KSystem::KXMLDocument *pChild = FirstChildElement(pMember);
        VNObject *pValue = pChild != nullptr ? ReadObjectElement(pContext, pChild) : nullptr;
        PutReadValue(pContext, strName.GetLength() != 0 ? strName.GetBuffer() : L"", pValue);
    }
    return 0;
}

// Dynamic object ---------------------------------------------------------------------

VNDynamicObject::VNDynamicObject(VNClass *pClass)
    : VNGenericObject(pClass, typeDynamicObject), m_nMemberMode(modeOpen), m_pElementClass(nullptr),
      m_pTemplate(nullptr)
{}

// Releases the template alone; the members go with the table's own destructor.
VNDynamicObject::~VNDynamicObject()
{
    VNObject::Release(m_pTemplate);
}

// Takes over the caller's count. The old template is released after the new one is in place, so a
// release that reaches back here sees a consistent object.
void VNDynamicObject::SetTemplateValue(VNContext *pContext, VNObject *pValue)
{
    VNObject *pOld = m_pTemplate;
    m_pTemplate = pValue;
    ReleaseThrough(pContext, pOld);
}

// Copies the names and counts the values under the lock, so that callers can run value code
// afterwards without holding it. The result goes back through ReleaseSnapshot. On allocation
// failure it is null with a count of 0, or shorter than the table when an entry could not be
// created.
VNMemberEntry **VNDynamicObject::SnapshotMembers(uint32_t &nCount)
{
    GlobalLock lock;
    nCount = m_members.GetCount();
    VNMemberEntry **ppEntries = (VNMemberEntry **)nslHeapAllocate(nullptr, (nCount + 1) * sizeof(void *), 0);
    if (ppEntries == nullptr)
    {
        nCount = 0;
        return nullptr;
    }
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNMemberEntry *pSource = m_members.GetAt(i);
        VNMemberEntry *pEntry = new VNMemberEntry;
        if (pEntry == nullptr)
        {
            // The count is cut to the entries actually built, so the loops over the snapshot never
            // reach an unfilled slot.
            nCount = i;
            break;
        }
        pEntry->m_strName = pSource->m_strName;
        pEntry->m_pValue = pSource->m_pValue != nullptr ? pSource->m_pValue->AddRef() : nullptr;
        ppEntries[i] = pEntry;
    }
    return ppEntries;
}

void VNDynamicObject::ReleaseSnapshot(VNContext *pContext, VNMemberEntry **ppEntries, uint32_t nCount)
{
    for (uint32_t i = 0; i < nCount; i++)
    {
        ReleaseThrough(pContext, ppEntries[i]->m_pValue);
        delete ppEntries[i];
    }
    nslHeapFree(nullptr, ppEntries, 0);
}

bool VNDynamicObject::ToString(KSystem::KString &strText)
{
    uint32_t nCount = 0;
    VNMemberEntry **ppEntries = SnapshotMembers(nCount);
    FormatMembers(strText, ppEntries, nCount);
    // No context is at hand here, so the counts taken by the snapshot go back with plain releases.
    ReleaseSnapshot(nullptr, ppEntries, nCount);
    return true;
}

void VNDynamicObject::WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent)
{
    uint32_t nCount = 0;
    VNMemberEntry **ppEntries = SnapshotMembers(nCount);
    DumpMembers(pOutput, nDepth, pwszIndent, ppEntries, nCount);
    ReleaseSnapshot(nullptr, ppEntries, nCount);
}

void VNDynamicObject::ClearMembers(VNContext *pContext)
{
    uint32_t nCount = 0;
    VNMemberEntry **ppEntries;
    {
        GlobalLock lock;
        // A detached array has the same shape and ownership as a snapshot, which is why
        // ReleaseSnapshot can dispose of it. The values lose the table's own count this way.
        ppEntries = m_members.Detach(nCount);
    }
    // Released after the lock is left.
    ReleaseSnapshot(pContext, ppEntries, nCount);
}

void VNDynamicObject::ResetForReuse(VNContext *pContext)
{
    SetTemplateValue(pContext, nullptr);
    ReleaseMembers(pContext);
    // Takes out whatever the table holds after the first pass, including members stored by code
    // that ran during those releases.
    ClearMembers(pContext);
    m_nMemberMode = modeOpen;
    m_pElementClass = nullptr;
    VNObject::ResetForReuse(pContext);
}

// Clones from a snapshot, so the lock is not held while the values copy themselves. If a clone
// leaves an exception pending, the partial copy is released and the result is null.
VNObject *VNDynamicObject::CopyInto(VNContext *pContext, bool bDeep)
{
    VNDynamicObject *pCopy = new VNDynamicObject(m_pClass);
    if (pCopy == nullptr)
        return nullptr;
    VNNestingGuard guard;
    if (!guard.IsAllowed())
    {
        if (pContext != nullptr)
            pContext->ThrowException(g_wszNestingTooDeep);
        ReleaseThrough(pContext, pCopy);
        return nullptr;
    }
    uint32_t nCount = 0;
    VNMemberEntry **ppEntries = SnapshotMembers(nCount);
    bool bFailed = false;
    for (uint32_t i = 0; i < nCount && !bFailed; i++)
    {
        VNObject *pValue = ppEntries[i]->m_pValue;
        VNObject *pValueCopy = nullptr;
        if (pValue != nullptr)
        {
            pValueCopy = bDeep ? pValue->CloneDeep(pContext) : pValue->Clone(pContext);
            bFailed = pValueCopy == nullptr && pContext != nullptr && pContext->HasException();
        }
        // Taken for the insertion alone and left again before the next value is cloned.
        GlobalLock lock;
        // Appending is enough because the snapshot is already in name order.
        if (pCopy->m_members.InsertAt(pCopy->m_members.GetCount(), ppEntries[i]->m_strName.GetBuffer(), pValueCopy) ==
            nullptr)
            ReleaseThrough(pContext, pValueCopy);
    }
    ReleaseSnapshot(pContext, ppEntries, nCount);
    if (bFailed)
    {
        ReleaseThrough(pContext, pCopy);
        return nullptr;
    }
    if (m_pTemplate != nullptr)
        pCopy->m_pTemplate = m_pTemplate->CloneDeep(pContext);
    return pCopy;
}

VNObject *VNDynamicObject::Clone(VNContext *pContext)
{
    return CopyInto(pContext, false);
}

VNObject *VNDynamicObject::CloneDeep(VNContext *pContext)
{
    return CopyInto(pContext, true);
}

VNObject *VNDynamicObject::GetElementAt(VNContext *pContext, uint32_t nIndex)
{
    GlobalLock lock;
    // The value gets its count while the lock is still held, so another thread cannot remove and
    // release it in between.
    return VNGenericObject::GetElementAt(pContext, nIndex);
}

const wchar_t *VNDynamicObject::GetElementNameAt(uint32_t nIndex)
{
    GlobalLock lock;
    return VNGenericObject::GetElementNameAt(nIndex);
}

uint32_t VNDynamicObject::GetElementCount()
{
    GlobalLock lock;
    return m_members.GetCount();
}

uint32_t VNDynamicObject::GetElementLimit()
{
    return GetElementCount();
}

// An absent name gives null unless the object is open. An open object with a template stores a
// fresh clone of it under the name, so reading creates the member. Without a template the caller
// gets a placeholder, and the member comes into being when something is assigned to that.
VNObject *VNDynamicObject::GetMember(VNContext *pContext, const wchar_t *pwszName)
{
    {
        GlobalLock lock;
        int nIndex = m_members.Find(pwszName);
        if (nIndex >= 0)
        {
            VNObject *pValue = m_members.GetAt((uint32_t)nIndex)->m_pValue;
            return pValue != nullptr ? pValue->AddRef() : nullptr;
        }
    }
    if (m_nMemberMode != modeOpen)
        return nullptr;
    // The lock has been left by now, since cloning runs the value's own code. StoreMember
    // therefore looks the name up again.
    if (m_pTemplate != nullptr)
        return StoreMember(pContext, pwszName, m_pTemplate->CloneDeep(pContext));
    // The placeholder takes over one count on its owner and its destructor releases it, so the
    // count is added first and given back here if no placeholder could be made.
    AddRef();
    VNObject *pPlace = new VNReferenceMember(this, pwszName, nullptr);
    if (pPlace == nullptr)
        ReleaseThrough(pContext, this);
    return pPlace;
}

// Puts the value, which is consumed, into a pointer box under the name and returns the box with a
// count for the caller. Member mode and element class are not checked here; SetMember does that.
// Unlike most methods here, it needs a context.
VNObject *VNDynamicObject::StoreMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    VNObject *pTarget = nullptr;
    if (pValue != nullptr)
    {
        // A number that a variable or an element also holds is stored as a
        // copy.
        pTarget = pValue->Dereference();
        if (pTarget == pValue)
            pTarget = pContext->CopyIfShared(pValue);
        else if (pTarget != nullptr)
            pTarget->AddRef();
        ReleaseThrough(pContext, pValue);
    }
    VNObject *pSetApart = nullptr;
    VNObject *pBox = nullptr;
    {
        GlobalLock lock;
        int nIndex = m_members.Find(pwszName);
        VNMemberEntry *pEntry = nIndex >= 0 ? m_members.GetAt((uint32_t)nIndex) : nullptr;
        VNPointer *pOldBox = pEntry != nullptr && pEntry->m_pValue != nullptr
                                 ? KSystem::TypedCast<VNPointer>(pEntry->m_pValue)
                                 : nullptr;
        // An existing plain box is kept and given the new target, so variables that hold the box
        // see the change. Other pointer kinds fail the type id test and are replaced by a new box.
        if (pOldBox != nullptr && pEntry->m_pValue->GetTypeId() == typePointer)
        {
            // The old target is set aside rather than released, because its release may run
            // further code and the lock is still held.
            pSetApart = pOldBox->TakeTarget();
            pOldBox->SetTarget(pTarget);
            pBox = pOldBox;
        }
        else
        {
            pBox = pContext->NewPointer(pTarget, nullptr);
            if (pBox == nullptr)
                return nullptr;
            if (pEntry != nullptr)
            {
                pSetApart = pEntry->m_pValue;
                pEntry->m_pValue = pBox;
            }
            else if (m_members.InsertAt((uint32_t)(-nIndex - 1), pwszName, pBox) == nullptr)
            {
                // Nothing was inserted, so the new box takes the same way out as an old value:
                // released after the lock, with null returned.
                pSetApart = pBox;
                pBox = nullptr;
            }
        }
        // The table keeps the box's first count and the caller gets this one. It is added under
        // the lock, before another thread could remove the member.
        if (pBox != nullptr)
            pBox->AddRef();
    }
    ReleaseThrough(pContext, pSetApart);
    return pBox;
}

VNObject *VNDynamicObject::SetMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    // The cast comes before the mode test, so a value of the wrong type raises the cast error even
    // on an object that would refuse the change anyway.
    if (m_pElementClass != nullptr)
    {
        VNObject *pCast = m_pElementClass->CastValue(pContext, pValue, 0);
        // A null cast is an error just for a value that is not null itself; null is allowed for
        // any element class.
        if (pCast == nullptr && !IsNullValue(pValue))
        {
            ReleaseThrough(pContext, pValue);
            return Raise(pContext, m_pElementClass->GetName().GetBuffer(), L" へ型変換できません");
        }
        ReleaseThrough(pContext, pValue);
        pValue = pCast;
    }
    if (m_nMemberMode == modeOpen)
        return StoreMember(pContext, pwszName, pValue);
    // A fixed object accepts new values for names it has but no new names. A mode that is neither
    // open nor fixed refuses both.
    if (m_nMemberMode == modeFixed)
    {
        bool bExists;
        {
            GlobalLock lock;
            bExists = m_members.Find(pwszName) >= 0;
        }
        if (bExists)
            return StoreMember(pContext, pwszName, pValue);
        ReleaseThrough(pContext, pValue);
        return RaiseMessage(pContext, L"メンバの追加は禁止されています");
    }
    ReleaseThrough(pContext, pValue);
    return RaiseMessage(pContext, L"メンバの変更は禁止されています");
}

// Defining is the same as assigning here: an existing name gets the new value instead of the
// duplicate error that the plain object raises.
VNObject *VNDynamicObject::DefineMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    return SetMember(pContext, pwszName, pValue);
}

VNObject *VNDynamicObject::RemoveMember(VNContext *, const wchar_t *pwszName)
{
    GlobalLock lock;
    int nIndex = m_members.Find(pwszName);
    if (nIndex < 0)
        return nullptr;
    return m_members.RemoveAt((uint32_t)nIndex);
}

// Replaces the contents, where the plain object merges. Values go in through StoreMember, so each
// ends up in a box, and neither the member mode nor the element class is applied.
int VNDynamicObject::CopyFrom(VNContext *pContext, VNObject *pSource)
{
    if (pSource == nullptr)
        return 1;
    ClearMembers(pContext);
    uint32_t nCount = pSource->GetElementCount();
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject *pValue = pSource->GetElementAt(pContext, i);
        // Copied, because the returned text may belong to the source's own entry and the cloning
        // below runs other code before the name is used.
        KSystem::KString strName(pSource->GetElementNameAt(i));
        VNObject *pCopy = pValue != nullptr ? pValue->CloneDeep(pContext) : nullptr;
        // StoreMember returns a counted box; releasing it leaves the table as its holder.
        ReleaseThrough(pContext, StoreMember(pContext, strName.GetBuffer(), pCopy));
        ReleaseThrough(pContext, pValue);
    }
    return 0;
}

// Stores the value exactly as it was read, without a new box, since the records were written from
// the members themselves. Releases wait until the lock is left.
void VNDynamicObject::PutReadValue(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    bool bStored;
    VNObject *pOld;
    {
        GlobalLock lock;
        pOld = PutEntry(m_members, pwszName, pValue, bStored);
    }
    ReleaseThrough(pContext, pOld);
    if (!bStored)
        ReleaseThrough(pContext, pValue);
}

VNMemberEntry **VNDynamicObject::EntriesForWriting(uint32_t &nCount)
{
    return SnapshotMembers(nCount);
}

void VNDynamicObject::EntriesWritten(VNContext *pContext, VNMemberEntry **ppEntries, uint32_t nCount)
{
    ReleaseSnapshot(pContext, ppEntries, nCount);
}

int VNDynamicObject::ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile)
{
    // Cleared before anything is read, so a failed read does not bring back the earlier members.
    ClearMembers(pContext);
    return VNGenericObject::ReadFromStream(pContext, pFile);
}

int VNDynamicObject::ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement)
{
    ClearMembers(pContext);
    return VNGenericObject::ReadFromXML(pContext, pElement);
}

// Reference member ------------------------------------------------------------------

VNReferenceMember::VNReferenceMember(VNDynamicObject *pOwner, const wchar_t *pwszName, VNClass *pClass)
    : VNObject(pClass, typeOther), m_pOwner(pOwner), m_strName(pwszName)
{}

VNReferenceMember::~VNReferenceMember()
{
    VNObject::Release(m_pOwner);
}

bool VNReferenceMember::AsBoolean()
{
    return false;
}

bool VNReferenceMember::ToString(KSystem::KString &strText)
{
    strText = L"undefined";
    return true;
}

VNObject *VNReferenceMember::Clone(VNContext *pContext)
{
    return CloneDeep(pContext);
}

VNObject *VNReferenceMember::CloneDeep(VNContext *)
{
    // The copy's destructor will release the owner too, so it needs a count of its own. Both
    // placeholders then stand for the same name in the same owner.
    if (m_pOwner != nullptr)
        m_pOwner->AddRef();
    return new VNReferenceMember(m_pOwner, m_strName.GetBuffer(), m_pClass);
}

// Null is what makes an undefined member act as a null value in code that looks through pointers,
// StoreMember included.
VNObject *VNReferenceMember::Dereference()
{
    return nullptr;
}

VNObject *VNReferenceMember::OperatorEqual(VNContext *pContext, VNObject *pOther)
{
    // An undefined member equals null and nothing else; the other operand's content does not
    // matter.
    return pContext->NewBoolean(IsNullValue(pOther));
}

VNObject *VNReferenceMember::OperatorNotEqual(VNContext *pContext, VNObject *pOther)
{
    return pContext->NewBoolean(!IsNullValue(pOther));
}

// Assignment is what creates the member. The owner's SetMember applies its element class and mode,
// so an owner no longer open can still refuse. The result is the stored member, while this
// placeholder itself stays undefined.
VNObject *VNReferenceMember::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    if (m_pOwner == nullptr)
        return RaiseMessage(pContext, L"null メンバへの代入を実行しようとしています");
    if (pOther != nullptr)
        pOther->AddRef();
    return m_pOwner->SetMember(pContext, m_strName.GetBuffer(), pOther);
}

} // namespace Velnor
