/*
 * Holds what the contexts of one machine share and the rules for changing it: globals, classes by
 * name, built-in class slots, natives, errors and the routes to script files. A name search that
 * misses returns -(insertion point) - 1, so search and insertion belong under one hold of the
 * engine-wide lock. Values displaced from a table by a store are carried out of that lock and
 * released afterwards. Exception, array, map and function classes are made on demand: looked up,
 * looked up again under the definition lock, entered into the map, and defined last, outside the
 * engine-wide lock.
 */
#include "velnor/vn_internal.h"
#include "velnor/vn_virtual_machine.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_context.h"
#include "velnor/system/vn_array.h"
#include "velnor/vn_exception.h"
#include "velnor/vn_function_classes.h"
#include "velnor/vn_object_classes.h"
#include "win32/kovara/ksys_critical_section.h"
#include "base/nsl_win32.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNVirtualMachine, Velnor::VNNamespace)

namespace Velnor {

namespace {

// Gives back one count, through the context when there is one. SetMember and DefineMember call it
// after leaving the engine-wide lock, so whatever the last release takes down does not run while
// other threads wait for the tables.
void ReleaseThrough(VNContext *pContext, VNObject *pValue)
{
    if (pContext != nullptr)
        pContext->ReleaseObject(pValue);
    else
        VNObject::Release(pValue);
}

} // namespace

// Because this operator is noexcept, a new-expression yields null when the heap has no room and
// skips the constructor. The null check in AddError depends on that.
void *VNErrorRecord::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void VNErrorRecord::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

// The make-and-define lock comes before the engine-wide lock.  A thread
// that already holds the engine-wide lock does not wait for it (a
// definition that parses its declarations takes the engine-wide lock while
// holding this one): it makes the class without it.
class VNVirtualMachine::DefineLock
{
public:
    explicit DefineLock(VNVirtualMachine *pMachine) : m_pMachine(pMachine), m_bLocked(true)
    {
        // A missing global lock counts as not held, so the definition lock is taken. Waiting here
        // while holding the engine-wide lock could deadlock: another thread may own the definition
        // lock and be waiting for the engine-wide one.
        KSystem::KCriticalSection *pGlobal = KSystem::g_csmutexGlobal;
        m_bLocked = pGlobal == nullptr || pGlobal->GetLockCount() == 0;
        if (m_bLocked)
            m_pMachine->m_csDefine.Lock();
    }
    ~DefineLock()
    {
        // Mirrors the choice made in the constructor. The lock count may have changed since, so
        // the stored flag decides and not a fresh test.
        if (m_bLocked)
            m_pMachine->m_csDefine.Unlock();
    }
    // A copy would unlock m_csDefine a second time.
    DefineLock(const DefineLock &) = delete;
    DefineLock &operator=(const DefineLock &) = delete;

private:
    VNVirtualMachine *m_pMachine;
    bool m_bLocked;
};

VNVirtualMachine::VNVirtualMachine()
    : VNNamespace(nullptr, typeOther), m_bChild(0), m_pRenderDevice(nullptr), m_bRenderDeviceMapped(0),
      m_pPrimaryContext(nullptr), m_pParseContext(nullptr), m_pMainThread(nullptr), m_pScriptThreads(nullptr),
      m_nUsers(0), m_pInputStream(&KovaraGL::cin), m_pOutputStream(&KovaraGL::cout), m_fDebug(0),
      m_pExecutionVM(nullptr), m_nRetired(0)
{
    // Null marks a slot not yet filled. The on-demand makers test for it and then leave the base
    // class unset.
    std::memset(m_apBuiltin, 0, sizeof(m_apBuiltin));
    // The atomic increment gives machines made on different threads different serials; only
    // uniqueness matters, so relaxed order is enough. When the counter wraps from 0xFFFFFFFF to 0
    // the loop draws again, which keeps 0 out of use.
    static uint32_t s_nMachines = 0;
    do
        m_nSerial = __atomic_add_fetch(&s_nMachines, 1, __ATOMIC_RELAXED);
    while (m_nSerial == 0);
    // Insertions into both tables must move the count that FindClassNamedBy stamps into symbols.
    // Otherwise a remembered miss would go on hiding a class added later.
    m_members.CountInsertions();
    m_classes.CountInsertions();
}

void *VNVirtualMachine::NativeEntry::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void VNVirtualMachine::NativeEntry::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

// The order matters: contexts, modules and class definitions go before the class objects, and the
// script trees go last. A step moved forward could free something that a later step still reaches.
VNVirtualMachine::~VNVirtualMachine()
{
    ClearClasses();
    // ClearClasses has detached the modules; nothing is left to do unless
    // it was cut short.
    DetachModules();
    ClearErrors();
    for (uint32_t i = 0; i < m_arraySearchPaths.GetLength(); i++)
        delete m_arraySearchPaths[i];
    for (uint32_t i = 0; i < m_arrayNatives.GetLength(); i++)
        delete m_arrayNatives[i];
    // Classes may hold one another through their definitions: the links go
    // first, then the classes themselves.
    for (uint32_t i = 0; i < m_classes.GetCount(); i++)
    {
        VNClass *pClass = KSystem::TypedCast<VNClass>(m_classes.GetAt(i)->m_pValue);
        if (pClass != nullptr)
            pClass->ReleaseDefinition();
    }
    uint32_t nCount = 0;
    // After Detach the entries belong to this function: the value's count, the entry and finally
    // the pointer array are given back one after the other.
    VNMemberEntry **ppEntries = m_classes.Detach(nCount);
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject::Release(ppEntries[i]->m_pValue);
        delete ppEntries[i];
    }
    VNMemberTable::FreeEntries(ppEntries);
    // The pending list holds plain pointers without counts, so it is emptied and nothing is
    // released through it.
    m_arrayPending.RemoveAll();
    ReleaseMembers(nullptr);
    ReleaseLeftClasses();
    // Last: what was released above may have held code of these trees.
    DeleteScripts();
}

// A machine is not duplicated: the "clone" is the same object with one more count.
VNObject *VNVirtualMachine::CloneDeep(VNContext *)
{
    return AddRef();
}

VNObject *VNVirtualMachine::GetMember(VNContext *pContext, const wchar_t *pwszName)
{
    GlobalLock lock;
    return VNNamespace::GetMember(pContext, pwszName);
}

// Consumes the caller's count on pValue: the table keeps it, and the result carries a count of its
// own. A null result is ambiguous, since it comes back both for a stored null and for a failed
// insertion.
VNObject *VNVirtualMachine::SetMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    // A global is replaced, or added when it is new; the value it replaced
    // is released after the lock is left.
    VNObject *pReplaced = nullptr, *pResult = nullptr;
    bool bStored = true;
    {
        GlobalLock lock;
        // A miss encodes the place to insert: -3 means position -(-3) - 1 = 2. The index holds
        // good only until the lock is left, as another thread may then shift the entries.
        int nIndex = m_members.Find(pwszName);
        if (nIndex >= 0)
        {
            VNMemberEntry *pEntry = m_members.GetAt((uint32_t)nIndex);
            pReplaced = pEntry->m_pValue;
            pEntry->m_pValue = pValue;
        }
        else
            bStored = m_members.InsertAt((uint32_t)(-nIndex - 1), pwszName, pValue) != nullptr;
        // The result's count is taken inside the lock. Once it is left, another thread may replace
        // the member and release the table's count.
        if (bStored && pValue != nullptr)
            pResult = pValue->AddRef();
    }
    ReleaseThrough(pContext, pReplaced);
    if (!bStored)
        ReleaseThrough(pContext, pValue);
    return pResult;
}

// Adds a member that must not exist yet. Like SetMember it consumes pValue, and it returns a
// separately counted reference, or null on failure.
VNObject *VNVirtualMachine::DefineMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    VNObject *pResult = nullptr;
    bool bStored = false, bDefined = false;
    {
        GlobalLock lock;
        int nIndex = m_members.Find(pwszName);
        VNMemberEntry *pEntry = nIndex >= 0 ? m_members.GetAt((uint32_t)nIndex) : nullptr;
        // Only an entry with a value counts as defined. An entry that holds null is filled in
        // place, without a new insertion.
        if (pEntry != nullptr && pEntry->m_pValue != nullptr)
            bDefined = true;
        else if (pEntry != nullptr)
        {
            pEntry->m_pValue = pValue;
            bStored = true;
        }
        else
            bStored = m_members.InsertAt((uint32_t)(-nIndex - 1), pwszName, pValue) != nullptr;
        if (bStored && pValue != nullptr)
            pResult = pValue->AddRef();
    }
    if (bStored)
        return pResult;
    // The handed-over value goes back rather than leak; the first member
    // stays.
    ReleaseThrough(pContext, pValue);
    // Only a duplicate raises an exception, and only when there is a context to receive it; an
    // insertion that found no room just returns null. The throw happens after the lock is left.
    if (bDefined && pContext != nullptr)
    {
        KSystem::KString strMessage(pwszName);
        strMessage.AppendText(L" は二重定義です");
        pContext->ThrowException(strMessage.GetBuffer());
    }
    return nullptr;
}

VNObject *VNVirtualMachine::RemoveMember(VNContext *pContext, const wchar_t *pwszName)
{
    GlobalLock lock;
    return VNGenericObject::RemoveMember(pContext, pwszName);
}

VNClass *VNVirtualMachine::FindClass(const wchar_t *pwszName)
{
    bool bEntry = false;
    return FindClassEntry(pwszName, bEntry);
}

// The stamp joins the machine's serial (high half) and the insertion count (low half): serial 2
// and count 5 give 0x0000000200000005. A symbol used with another machine, or after a further
// insertion, therefore no longer matches and is looked up again.
VNClass *VNVirtualMachine::FindClassNamedBy(VNCodeSymbol *pSymbol)
{
    // The count is read before the look-up: an entry inserted after the
    // read makes the stamp stale, one inserted before it is seen.
    const uint64_t nStamp = ((uint64_t)m_nSerial << 32) | VNMemberTable::GetInsertionCount();
    if (pSymbol->GetClassMiss() == nStamp)
        return nullptr;
    const wchar_t *pwszName = pSymbol->GetName().GetBuffer();
    bool bEntry = false;
    VNClass *pClass = FindClassEntry(pwszName != nullptr ? pwszName : L"", bEntry);
    // Only a name with no entry at all: an entry's value may come to hold
    // a class without any insertion.
    if (!bEntry)
        pSymbol->SetClassMiss(nStamp);
    return pClass;
}

// Searches both tables under one lock. bEntry reports that the name has an entry even when its
// value is no class, which keeps FindClassNamedBy from remembering a miss that a plain assignment
// could undo.
VNClass *VNVirtualMachine::FindClassEntry(const wchar_t *pwszName, bool &bEntry)
{
    GlobalLock lock;
    VNObject *apFound[2] = {nullptr, nullptr};
    int nIndex = m_members.Find(pwszName);
    if (nIndex >= 0)
        apFound[0] = m_members.GetAt((uint32_t)nIndex)->m_pValue;
    bEntry = nIndex >= 0;
    nIndex = m_classes.Find(pwszName);
    if (nIndex >= 0)
        apFound[1] = m_classes.GetAt((uint32_t)nIndex)->m_pValue;
    bEntry = bEntry || nIndex >= 0;
    // The global is tried first but wins only if it leads to a class. A global named Foo that
    // holds some other object does not hide the class Foo of the map.
    for (VNObject *pFound : apFound)
    {
        VNObject *pTarget = pFound != nullptr ? pFound->Dereference() : nullptr;
        if (pTarget != nullptr && pTarget->GetTypeId() == typeClass)
            return static_cast<VNClass *>(pTarget);
    }
    return nullptr;
}

// Consumes the class whatever the outcome: the map keeps the count, or it is released when the
// insertion fails. That failure returns 1, just as a null class does.
int VNVirtualMachine::RegisterClass(VNClass *pClass, bool bNoPending)
{
    if (pClass == nullptr)
        return 1;
    VNObject *pOld = nullptr;
    {
        GlobalLock lock;
        const wchar_t *pwszName = pClass->GetName().GetBuffer();
        int nIndex = m_classes.Find(pwszName);
        if (nIndex >= 0)
        {
            VNMemberEntry *pEntry = m_classes.GetAt((uint32_t)nIndex);
            pOld = pEntry->m_pValue;
            pEntry->m_pValue = pClass;
        }
        else if (m_classes.InsertAt((uint32_t)(-nIndex - 1), pwszName, pClass) == nullptr)
        {
            VNObject::Release(pClass);
            return 1;
        }
        // The list takes no count; the map's count keeps the class alive while it waits.
        if (!bNoPending)
            m_arrayPending.Add(pClass);
        // A replaced class can no longer wait for its definition.
        for (uint32_t i = 0; pOld != nullptr && i < m_arrayPending.GetLength(); i++)
        {
            // i is unsigned, so at index 0 the decrement wraps to the largest value and the loop's
            // increment brings it back to 0. The element that moved into the gap is thus examined
            // too. Leaving the old pointer in place would let DefinePendingClasses call into a
            // released class.
            if (m_arrayPending[i] == pOld)
                m_arrayPending.RemoveBetween(i--, 1);
        }
    }
    VNObject::Release(pOld);
    return 0;
}

// Unlike FindClassEntry this looks at the map alone and does not dereference the value. An entry
// whose value is not a class gives null together with an index of 0 or more, and PutMappedClass
// then replaces that value instead of inserting a second entry.
VNClass *VNVirtualMachine::FindMappedClass(const wchar_t *pwszName, int &nIndex)
{
    nIndex = m_classes.Find(pwszName);
    VNMemberEntry *pEntry = nIndex >= 0 ? m_classes.GetAt((uint32_t)nIndex) : nullptr;
    if (pEntry != nullptr && pEntry->m_pValue != nullptr && pEntry->m_pValue->GetTypeId() == typeClass)
        return static_cast<VNClass *>(pEntry->m_pValue);
    return nullptr;
}

// pOld is handed out rather than released because the engine-wide lock is still held here; the
// callers release it through a context once they have left the lock. On failure the class is
// already released, so they must not touch it again.
bool VNVirtualMachine::PutMappedClass(int nIndex, const wchar_t *pwszName, VNClass *pClass, VNObject *&pOld)
{
    pOld = nullptr;
    if (nIndex >= 0)
    {
        VNMemberEntry *pEntry = m_classes.GetAt((uint32_t)nIndex);
        pOld = pEntry->m_pValue;
        pEntry->m_pValue = pClass;
        return true;
    }
    if (m_classes.InsertAt((uint32_t)(-nIndex - 1), pwszName, pClass) != nullptr)
        return true;
    VNObject::Release(pClass);
    return false;
}

// The cache pointers of a class hold what this machine's map holds; a
// child's map is its own, while the classes are its parent's, so a child
// does not write them (it finds its own classes by name).
void VNVirtualMachine::CacheArrayClass(VNClass *pElement, VNClass *pArrayClass)
{
    if (m_bChild == 0)
        pElement->SetCachedArrayClass(pArrayClass);
}

void VNVirtualMachine::CacheHashMapClass(VNClass *pValueClass, VNClass *pMapClass)
{
    if (m_bChild == 0)
        pValueClass->SetCachedHashMapClass(pMapClass);
}

// Classes made on demand: a defined class found under the engine-wide lock
// is the answer at once; otherwise the make-and-define lock is taken, the
// class is looked up again, made and entered into the map, and based and
// defined outside the engine-wide lock (defining may ask for further such
// classes), so that no other thread receives it before it is defined.

VNClass *VNVirtualMachine::DefineExceptionClass(const wchar_t *pwszName)
{
    if (pwszName == nullptr)
        return nullptr;
    int nIndex;
    {
        GlobalLock lock;
        VNClass *pFound = FindMappedClass(pwszName, nIndex);
        if (pFound != nullptr && pFound->IsDefined())
            return pFound;
    }
    DefineLock define(this);
    VNClass *pClass = nullptr;
    VNObject *pOld = nullptr;
    {
        GlobalLock lock;
        // The index from the first look-up went stale when the lock was left, so it is determined
        // anew. A class found here is returned even if it is not defined yet: this thread may be
        // asking for the very class it is in the middle of defining.
        if ((pClass = FindMappedClass(pwszName, nIndex)) != nullptr)
            return pClass;
        pClass = new VNExceptionClass(m_apBuiltin[VNContext::classClass], pwszName);
        if (pClass == nullptr || !PutMappedClass(nIndex, pwszName, pClass, pOld))
            return nullptr;
    }
    VNContext context(this);
    context.ReleaseObject(pOld);
    VNClass *pException = m_apBuiltin[BuiltinIndexOf(VNContext::classException)];
    // The base goes in first, so Define runs on a class that already derives from Exception.
    if (pException != nullptr && pException != pClass)
        pClass->SetBaseClass(&context, pException);
    pClass->Define(&context);
    return pClass;
}

// Climbs one dimension per round, the result of one being the element of the next: for int and 2
// dimensions the first round gives "int[]" and the second "int[][]". A null element class ends the
// loop at once and gives null.
VNClass *VNVirtualMachine::GetArrayClass(VNClass *pElementClass, int nDimensions)
{
    VNClass *pClass = pElementClass;
    for (int i = 0; pClass != nullptr && i < nDimensions; i++)
    {
        // The element has to be kept aside, because pClass is overwritten by the look-up and the
        // element is still needed for the name and the cache.
        VNClass *pElement = pClass;
        {
            GlobalLock lock;
            pClass = pElement->GetCachedArrayClass();
        }
        if (pClass != nullptr && pClass->IsDefined())
            continue;
        // Lives for one round only, so the lock is given up between dimensions, also when the
        // round ends in continue.
        DefineLock define(this);
        VNObject *pOld = nullptr;
        {
            GlobalLock lock;
            // Made meanwhile, or being defined by this very thread.
            pClass = pElement->GetCachedArrayClass();
            if (pClass != nullptr)
                continue;
            KSystem::KString strName = pElement->GetQualifiedName();
            strName.AppendText(L"[]");
            int nIndex;
            // The cache can be empty although the class exists, as in a child machine, which does
            // not write it. The look-up by name prevents a second class of the same name.
            pClass = FindMappedClass(strName.GetBuffer(), nIndex);
            if (pClass != nullptr)
            {
                CacheArrayClass(pElement, pClass);
                continue;
            }
            pClass = new VNGenericArrayClass(m_apBuiltin[VNContext::classClass], strName.GetBuffer(), pElement);
            if (pClass == nullptr || !PutMappedClass(nIndex, strName.GetBuffer(), pClass, pOld))
                return nullptr;
            CacheArrayClass(pElement, pClass);
        }
        VNContext context(this);
        context.ReleaseObject(pOld);
        VNClass *pArray = m_apBuiltin[BuiltinIndexOf(VNContext::classArray)];
        if (pArray != nullptr)
            pClass->SetBaseClass(&context, pArray);
        pClass->Define(&context);
    }
    return pClass;
}

// Works like one round of GetArrayClass: the cached class, then the cache again under the
// definition lock, then the map by name ("HashMap<int>" for int), and only then a new class.
VNClass *VNVirtualMachine::GetHashMapClass(VNClass *pValueClass)
{
    if (pValueClass == nullptr)
        return nullptr;
    VNClass *pClass;
    {
        GlobalLock lock;
        pClass = pValueClass->GetCachedHashMapClass();
    }
    if (pClass != nullptr && pClass->IsDefined())
        return pClass;
    DefineLock define(this);
    VNObject *pOld = nullptr;
    {
        GlobalLock lock;
        pClass = pValueClass->GetCachedHashMapClass();
        if (pClass != nullptr)
            return pClass;
        KSystem::KString strName(L"HashMap<");
        strName.Append(pValueClass->GetQualifiedName());
        strName.AppendChar(L'>');
        int nIndex;
        pClass = FindMappedClass(strName.GetBuffer(), nIndex);
        if (pClass != nullptr)
        {
            CacheHashMapClass(pValueClass, pClass);
            return pClass;
        }
        pClass = new VNGenericHashMapClass(m_apBuiltin[VNContext::classClass], strName.GetBuffer(), pValueClass);
        if (pClass == nullptr || !PutMappedClass(nIndex, strName.GetBuffer(), pClass, pOld))
            return nullptr;
        CacheHashMapClass(pValueClass, pClass);
    }
    VNContext context(this);
    context.ReleaseObject(pOld);
    VNClass *pHashMap = m_apBuiltin[BuiltinIndexOf(VNContext::classHashMap)];
    if (pHashMap != nullptr)
        pClass->SetBaseClass(&context, pHashMap);
    pClass->Define(&context);
    return pClass;
}

// The name is the key under which GetFunctionClass shares types, so equal signatures must spell
// equally. A prototype without return class and owner that takes one int gives
// "Function<void,Object,int>"; an argument without a class is also written as Object.
KSystem::KString VNVirtualMachine::GetFunctionClassName(const VNFunctionPrototype *pPrototype)
{
    KSystem::KString strName(L"Function<");
    if (pPrototype->m_pReturnClass != nullptr)
        strName.Append(pPrototype->m_pReturnClass->GetQualifiedName());
    else
        strName.AppendText(L"void");
    strName.AppendChar(L',');
    if (pPrototype->m_pOwnerClass != nullptr)
        strName.Append(pPrototype->m_pOwnerClass->GetQualifiedName());
    else
        strName.AppendText(L"Object");
    for (uint32_t i = 0; i < pPrototype->GetArgumentCount(); i++)
    {
        strName.AppendChar(L',');
        VNClass *pArgument = pPrototype->GetArgumentClass(i);
        if (pArgument != nullptr)
            strName.Append(pArgument->GetQualifiedName());
        else
            strName.AppendText(L"Object");
    }
    strName.AppendChar(L'>');
    return strName;
}

// There is no cache pointer for function types, so the name is built and searched on each call.
// Unlike the array and map makers, this one sets no base class before Define.
VNClass *VNVirtualMachine::GetFunctionClass(const VNFunctionPrototype *pPrototype)
{
    if (pPrototype == nullptr)
        return nullptr;
    KSystem::KString strName = GetFunctionClassName(pPrototype);
    const wchar_t *pwszName = strName.GetBuffer();
    int nIndex;
    {
        GlobalLock lock;
        VNClass *pFound = FindMappedClass(pwszName, nIndex);
        if (pFound != nullptr && pFound->IsDefined())
            return pFound;
    }
    DefineLock define(this);
    VNClass *pClass;
    VNObject *pOld = nullptr;
    {
        GlobalLock lock;
        if ((pClass = FindMappedClass(pwszName, nIndex)) != nullptr)
            return pClass;
        pClass = new VNGenericFunctionClass(m_apBuiltin[VNContext::classClass], pwszName, pPrototype);
        if (pClass == nullptr || !PutMappedClass(nIndex, pwszName, pClass, pOld))
            return nullptr;
    }
    VNContext context(this);
    context.ReleaseObject(pOld);
    pClass->Define(&context);
    return pClass;
}

bool VNVirtualMachine::IsGenericClass(const VNClass *pClass)
{
    if (pClass == nullptr)
        return false;
    const VNGenericArrayClass *pArray = KSystem::TypedCast<VNGenericArrayClass>(const_cast<VNClass *>(pClass));
    // An array class without an element class is not generic, so the cast alone does not settle
    // the answer.
    if (pArray != nullptr)
        return pArray->GetElementClass() != nullptr;
    return pClass->IsKindOf(&VNGenericHashMapClass::m_RuntimeClass) ||
           pClass->IsKindOf(&VNGenericFunctionClass::m_RuntimeClass);
}

void VNVirtualMachine::AddPendingClass(VNClass *pClass)
{
    GlobalLock lock;
    m_arrayPending.Add(pClass);
}

void VNVirtualMachine::DefinePendingClasses()
{
    VNContext context(this);
    // Definition may register further classes: the list is read afresh.
    for (uint32_t i = 0; i < m_arrayPending.GetLength(); i++)
    {
        VNClass *pClass = m_arrayPending[i];
        pClass->Define(&context);
        pClass->FinishLayout(&context);
    }
    m_arrayPending.RemoveAll();
}

uint32_t VNVirtualMachine::GetClassCount()
{
    GlobalLock lock;
    return m_classes.GetCount();
}

// The index is a position in the name table. An insertion in between shifts the later entries, so
// a walk from 0 to GetClassCount can miss or repeat a class if classes are added meanwhile.
VNClass *VNVirtualMachine::GetClassAt(uint32_t nIndex)
{
    GlobalLock lock;
    VNMemberEntry *pEntry = m_classes.GetAt(nIndex);
    if (pEntry == nullptr || pEntry->m_pValue == nullptr || pEntry->m_pValue->GetTypeId() != typeClass)
        return nullptr;
    return static_cast<VNClass *>(pEntry->m_pValue);
}

// Context indices pass through BuiltinIndexOf because the machine's table has one extra slot at
// 11: context index 10 stays 10, while 11 becomes 12. The class at classPrimitiveBoolean gives 32
// and the next one 33. Null gives -1 and never matches an unfilled slot.
int VNVirtualMachine::GetPrimitiveTypeCode(const VNClass *pClass) const
{
    for (int i = VNContext::classPrimitiveBoolean; pClass != nullptr && i <= VNContext::classDouble; i++)
    {
        if (m_apBuiltin[BuiltinIndexOf(i)] == pClass)
            return 32 + (i - VNContext::classPrimitiveBoolean);
    }
    return -1;
}

// The class at classUint8Pointer gives 0. Null or a class outside the range gives 9, not a
// negative number, so callers must test for 9.
int VNVirtualMachine::GetPointerTypeCode(const VNClass *pClass) const
{
    for (int i = VNContext::classUint8Pointer; pClass != nullptr && i <= VNContext::classFloat64Pointer; i++)
    {
        if (m_apBuiltin[BuiltinIndexOf(i)] == pClass)
            return i - VNContext::classUint8Pointer;
    }
    return 9;
}

// Binary search; the callers hold the engine-wide lock. With the entries a, c, e, a search for d
// moves lo to 2 and hi to 1 and returns -3, which means insertion at 2. An empty table returns -1,
// which means insertion at 0.
int VNVirtualMachine::FindNativeIndex(const wchar_t *pwszName) const
{
    int nLength = KSystem::KString::TextLength(pwszName);
    int lo = 0;
    int hi = (int)m_arrayNatives.GetLength() - 1;
    while (lo <= hi)
    {
        int mid = (lo + hi) >> 1;
        const KSystem::KString &strName = m_arrayNatives[(uint32_t)mid]->m_strName;
        int c = VNMemberTable::CompareNames(strName.GetBuffer(), (int)strName.GetLength(), pwszName, nLength);
        if (c == 0)
            return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -lo - 1;
}

// Replacing changes the function inside the existing entry, so names stay unique and sorted, as
// FindNativeIndex needs. When there is no room for a new entry the call returns without a sign.
void VNVirtualMachine::AddNativeFunction(const wchar_t *pwszName, const NativeFunction &function)
{
    GlobalLock lock;
    int nIndex = FindNativeIndex(pwszName);
    if (nIndex >= 0)
    {
        m_arrayNatives[(uint32_t)nIndex]->m_function = function;
        return;
    }
    NativeEntry *pEntry = new NativeEntry;
    if (pEntry == nullptr)
        return;
    pEntry->m_strName = pwszName;
    pEntry->m_function = function;
    if (m_arrayNatives.InsertAt((uint32_t)(-nIndex - 1), pEntry) < 0)
        delete pEntry;
}

int VNVirtualMachine::FindNativeFunction(NativeFunction &function, VNContext *, const wchar_t *pwszName)
{
    GlobalLock lock;
    int nIndex = FindNativeIndex(pwszName);
    if (nIndex < 0)
        return 1;
    // The pair is copied out under the lock, so the caller is unaffected if the entry is replaced
    // afterwards.
    function = m_arrayNatives[(uint32_t)nIndex]->m_function;
    return 0;
}

VNClass *VNVirtualMachine::GetBuiltinClass(int nIndex) const
{
    return nIndex >= 0 && nIndex < builtinClassCount ? m_apBuiltin[nIndex] : nullptr;
}

void VNVirtualMachine::SetBuiltinClass(int nIndex, VNClass *pClass)
{
    if (nIndex >= 0 && nIndex < builtinClassCount)
        m_apBuiltin[nIndex] = pClass;
}

// The record is filled before the lock is taken, which keeps the lock to the insertion alone. If
// memory runs out the error is dropped.
void VNVirtualMachine::AddError(const wchar_t *pwszMessage, const wchar_t *pwszFile, const wchar_t *pwszLineText,
                                int32_t nLine, int32_t nColumn)
{
    VNErrorRecord *pRecord = new VNErrorRecord;
    if (pRecord == nullptr)
        return;
    pRecord->m_strMessage = pwszMessage != nullptr ? pwszMessage : L"";
    pRecord->m_strFile = pwszFile != nullptr ? pwszFile : L"";
    pRecord->m_strLineText = pwszLineText != nullptr ? pwszLineText : L"";
    pRecord->m_nLine = nLine;
    pRecord->m_nColumn = nColumn;
    GlobalLock lock;
    if (m_arrayErrors.Add(pRecord) < 0)
        delete pRecord;
}

// Each error takes the lock separately, so errors added by other threads may land in between.
void VNVirtualMachine::AddErrorsFrom(const KSystem::KParserErrorLogger *pLogger, const wchar_t *pwszFile)
{
    if (pLogger == nullptr)
        return;
    for (uint32_t i = 0; i < pLogger->GetErrorCount(); i++)
    {
        const KSystem::KParserErrorLogger::ErrorRecord *pError = pLogger->GetErrorAt(i);
        AddError(pError->strMessage.GetBuffer(), pwszFile, pError->strLineText.GetBuffer(), pError->nLine,
                 pError->nColumn);
    }
}

// The record stays the machine's property, and the pointer is valid only until ClearErrors or the
// destructor deletes it.
const VNErrorRecord *VNVirtualMachine::GetErrorAt(uint32_t nIndex) const
{
    return nIndex < m_arrayErrors.GetLength() ? m_arrayErrors[nIndex] : nullptr;
}

void VNVirtualMachine::ClearErrors()
{
    GlobalLock lock;
    for (uint32_t i = 0; i < m_arrayErrors.GetLength(); i++)
        delete m_arrayErrors[i];
    m_arrayErrors.RemoveAll();
}

// Script files -------------------------------------------------------------------------

void VNVirtualMachine::AddSearchPath(const wchar_t *pwszDirectory)
{
    KSystem::KString *pPath = new KSystem::KString(pwszDirectory != nullptr ? pwszDirectory : L"");
    if (pPath != nullptr && m_arraySearchPaths.Add(pPath) < 0)
        delete pPath;
}

void VNVirtualMachine::AddSearchPathsFromEnvironment(const wchar_t *pwszVariable)
{
    KSystem::KString strName(pwszVariable);
    KSystem::KArray<char> name = strName.ToMultiByte();
    const char *pszName = name.GetBuffer();
    if (pszName == nullptr)
        return;
    // With no buffer the call returns the size needed, terminator included, or 0 when the variable
    // does not exist: the value "a;b" gives 4.
    DWORD nSize = ::GetEnvironmentVariableA(pszName, nullptr, 0);
    if (nSize == 0)
        return;
    KSystem::KArray<char> value;
    // The 256 spare characters cover a value that another thread lengthens between the two calls.
    if (value.Resize(nSize + 256) != 0)
        return;
    // On success the count leaves out the terminator (3 for "a;b"). A count that reaches the
    // buffer size means the value did not fit, and no path is added.
    DWORD nGot = ::GetEnvironmentVariableA(pszName, value.GetBuffer(), nSize + 256);
    if (nGot == 0 || nGot >= nSize + 256)
        return;
    KSystem::KString strValue(value.GetBuffer(), (int)nGot);
    const wchar_t *p = strValue.GetBuffer();
    uint32_t nLength = strValue.GetLength();
    uint32_t nStart = 0;
    // Runs one step past the last character so that the end closes the final entry as a ';' would.
    // In "C:\a;;D:\b" the separators at 4 and 5 give "C:\a" and an empty piece that is skipped;
    // the end at 10 gives "D:\b". Blanks around an entry are kept.
    for (uint32_t i = 0; i <= nLength; i++)
    {
        if (i == nLength || p[i] == L';')
        {
            if (i > nStart)
                AddSearchPath(KSystem::KString(p + nStart, (int)(i - nStart)).GetBuffer());
            nStart = i + 1;
        }
    }
}

const KSystem::KString *VNVirtualMachine::GetSearchPathAt(uint32_t nIndex) const
{
    return nIndex < m_arraySearchPaths.GetLength() ? m_arraySearchPaths[nIndex] : nullptr;
}

// The interface must not be null and must stay alive until it is removed, since OpenScriptFile
// calls it without a check. The order of adding is the order of asking.
void VNVirtualMachine::AddFileInterface(KSystem::KFileInterface *pFiles)
{
    for (uint32_t i = 0; i < m_arrayFileInterfaces.GetLength(); i++)
    {
        if (m_arrayFileInterfaces[i] == pFiles)
            return;
    }
    m_arrayFileInterfaces.Add(pFiles);
}

void VNVirtualMachine::RemoveFileInterface(KSystem::KFileInterface *pFiles)
{
    for (uint32_t i = 0; i < m_arrayFileInterfaces.GetLength(); i++)
    {
        if (m_arrayFileInterfaces[i] == pFiles)
        {
            m_arrayFileInterfaces.RemoveAt(i);
            return;
        }
    }
}

KSystem::KFileInterface *VNVirtualMachine::OpenScriptFile(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return nullptr;
    const int nFlags = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;
    // The first interface that opens the path wins, so one added earlier can stand in for a file
    // on disk of the same name.
    for (uint32_t i = 0; i < m_arrayFileInterfaces.GetLength(); i++)
    {
        KSystem::KFileInterface *pFile = m_arrayFileInterfaces[i]->OpenFile(pwszPath, nFlags);
        if (pFile != nullptr)
            return pFile;
    }
    KSystem::KFileInterface *pFile = KSystem::OpenFile(pwszPath, nFlags);
    // Search paths are tried in the order they were added, and only while nothing has been opened;
    // a file reachable by the plain path hides those in the search directories.
    for (uint32_t i = 0; pFile == nullptr && i < m_arraySearchPaths.GetLength(); i++)
    {
        KSystem::KString strCandidate = m_arraySearchPaths[i]->OffsetFilePath(pwszPath, L'\\');
        pFile = KSystem::OpenFile(strCandidate.GetBuffer(), nFlags);
    }
    return pFile;
}

VNExpressionScript *VNVirtualMachine::NewExpressionScript(const wchar_t *pwszText,
                                                          KSystem::KParserErrorInterface *pErrors)
{
    VNExpressionScript *pScript = new VNExpressionScript();
    if (pScript == nullptr)
        return nullptr;
    int nFailed = 0;
    try
    {
        nFailed = pScript->Evaluate(this, pwszText, pErrors);
    }
    catch (...)
    {
        // A C++ exception out of a host function: the script half made goes.
        delete pScript;
        // Passes on the same exception after the clean-up, so the caller sees what the host
        // function threw and not a null result.
        throw;
    }
    if (nFailed != 0)
    {
        delete pScript;
        return nullptr;
    }
    return pScript;
}

} // namespace Velnor
