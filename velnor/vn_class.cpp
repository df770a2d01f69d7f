/*
 * Implements script classes at run time: name lookup through scopes, inheritance, method tables,
 * construction of objects and the writing of a class as declaration text. A class takes its base
 * first, which replaces its prototype object and method table with copies of the base's; its own
 * members and methods are then added on top. A class must be marked defined before another can
 * extend or implement it. Construct clones the prototype object and runs the constructor, which is
 * held in a slot beside the method table. Objects are reference counted, so much of the code is
 * about who holds a count and when it is given up.
 */
#include "velnor/vn_internal.h"
#include "velnor/vn_class.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_parser_error.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_reference.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNNamespace, Velnor::VNGenericObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNClass, Velnor::VNNamespace)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNClassClass, Velnor::VNClass)

namespace Velnor {

namespace {

// Gives up one count, through the context when there is one and directly otherwise. Callers pass
// null values on without a test.
void ReleaseThrough(VNContext *pContext, VNObject *pValue)
{
    if (pContext != nullptr)
        pContext->ReleaseObject(pValue);
    else
        VNObject::Release(pValue);
}

// Empties the field before the old value is released, so that code run by the release finds null
// there and not an object on its way out.
template <class T> void ReleaseField(VNContext *pContext, T *&pField)
{
    T *pOld = pField;
    pField = nullptr;
    ReleaseThrough(pContext, pOld);
}

} // namespace

// Namespace ------------------------------------------------------------------------

VNNamespace::VNNamespace(VNClass *pClass, int32_t nTypeId)
    : VNGenericObject(pClass, nTypeId), m_pOuter(nullptr), m_pBase(nullptr), m_nAccess(0)
{}

// No context is at hand in a destructor, so the counts go back through the plain Release.
VNNamespace::~VNNamespace()
{
    VNObject::Release(m_pOuter);
    VNObject::Release(m_pBase);
}

// Takes over the caller's counts on pOuter and pBase: they are stored without AddRef and released
// by a later SetScopes, by ResetForReuse or by the destructor.
void VNNamespace::SetScopes(VNContext *pContext, VNObject *pOuter, VNObject *pBase, uint32_t nAccess)
{
    VNObject *pOldOuter = m_pOuter;
    VNObject *pOldBase = m_pBase;
    m_pOuter = pOuter;
    m_pBase = pBase;
    m_nAccess = nAccess;
    // The same bits are kept twice: as the attributes of this object, and in m_nAccess as the
    // limit GetMember applies to members of the base scope.
    m_nAttributes = nAccess;
    // The old scopes go last, when the new ones are already in place. A release that ends in other
    // code then sees a complete namespace.
    ReleaseThrough(pContext, pOldOuter);
    ReleaseThrough(pContext, pOldBase);
}

VNObject *VNNamespace::CloneDeep(VNContext *pContext)
{
    VNNamespace *pCopy = new VNNamespace(m_pClass);
    if (pCopy == nullptr)
        return nullptr;
    // The copy shares both scopes and takes its own count on each; it is the namespace's own
    // members that CopyMembersInto handles.
    if (m_pOuter != nullptr)
        pCopy->m_pOuter = m_pOuter->AddRef();
    if (m_pBase != nullptr)
        pCopy->m_pBase = m_pBase->AddRef();
    pCopy->m_nAccess = m_nAccess;
    return CopyMembersInto(pContext, pCopy, true);
}

// Looks in three places in turn: the namespace's own members, the base scope, then the outer
// scope. The value found carries a count that the caller must release.
VNObject *VNNamespace::GetMember(VNContext *pContext, const wchar_t *pwszName)
{
    VNObject *pValue = VNGenericObject::GetMember(pContext, pwszName);
    if (pValue != nullptr)
        return pValue;
    if (m_pBase != nullptr)
    {
        pValue = m_pBase->GetMember(pContext, pwszName);
        if (pValue != nullptr)
        {
            // A base member is visible if its access bits, compared as a number, do not exceed
            // those of this namespace. With m_nAccess at 0, just members whose access bits are 0
            // pass. A member that is refused does not end the search: its count is returned and
            // the outer scope is asked next.
            if ((pValue->GetAttributes() & attrAccessMask) <= (m_nAccess & attrAccessMask))
                return pValue;
            ReleaseThrough(pContext, pValue);
        }
    }
    return m_pOuter != nullptr ? m_pOuter->GetMember(pContext, pwszName) : nullptr;
}

void VNNamespace::WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent)
{
    if (pOutput == nullptr)
        return;
    KSystem::KString strIndent(pwszIndent != nullptr ? pwszIndent : L"");
    // The scopes are written one tab deeper than the namespace itself, whose members follow at the
    // caller's indent.
    strIndent.AppendChar(L'\t');
    VNObject *apScopes[2] = {m_pOuter, m_pBase};
    for (VNObject *pScope : apScopes)
    {
        if (pScope == nullptr)
            continue;
        KSystem::KString strLine(L"\r\n");
        strLine.AppendText(pwszIndent);
        strLine.AppendText(L"with");
        pOutput->GetOutputStream()->WriteText(strLine, 1);
        // Scopes refer to further scopes, so the dump recurses. Beyond the permitted depth the
        // "with" line is still written but the scope's content is left out.
        VNNestingGuard guard;
        if (guard.IsAllowed())
            pScope->WriteDump(pOutput, nDepth, strIndent.GetBuffer());
    }
    VNGenericObject::WriteDump(pOutput, nDepth, pwszIndent);
}

void VNNamespace::ResetForReuse(VNContext *pContext)
{
    // A local scope is recycled for every block and call: its array serves
    // the next one's variables.
    ReleaseMembers(pContext, true);
    VNObject::ResetForReuse(pContext);
    ReleaseField(pContext, m_pOuter);
    ReleaseField(pContext, m_pBase);
    m_nAccess = 0;
}

// Class -------------------------------------------------------------------------------

VNClass::VNClass(VNClass *pMetaclass, const wchar_t *pwszName, uint32_t nAttributes)
    : VNNamespace(pMetaclass, typeClass), m_bDefined(false), m_strName(pwszName), m_pOuterClass(nullptr),
      m_pBaseClass(nullptr), m_pPrototype(nullptr), m_pConstructor(nullptr), m_pFinalizer(nullptr),
      m_pArrayClass(nullptr), m_pHashMapClass(nullptr), m_nAnnotation(0), m_bNative(false), m_bCompiled(0)
{
    // The VNNamespace constructor starts m_nAccess at 0, so the class's bits are stored here for
    // both uses: attributes and the access limit for its base scope.
    m_nAttributes = nAttributes;
    m_nAccess = nAttributes;
}

VNClass::~VNClass()
{
    // The definition goes before the texts, because the help pointers of native prototypes point
    // into the strings in m_arrayTexts.
    ReleaseDefinition();
    for (uint32_t i = 0; i < m_arrayTexts.GetLength(); i++)
        delete m_arrayTexts[i];
}

// Keeps a copy of the text for as long as the class lives and returns a pointer into it. Each
// string is allocated by itself, so the pointer stays good when the array grows.
const wchar_t *VNClass::AddDocText(const wchar_t *pwszText)
{
    KSystem::KString *pText = new KSystem::KString(pwszText != nullptr ? pwszText : L"");
    if (pText == nullptr)
        return nullptr;
    if (m_arrayTexts.Add(pText) < 0)
    {
        delete pText;
        return nullptr;
    }
    // An empty string may have no buffer. The literal stands in for it, so that null means failure
    // to the caller.
    return pText->GetBuffer() != nullptr ? pText->GetBuffer() : L"";
}

// Builds a prototype from the type texts, marks it and hands it to AddMethod, which takes
// ownership. The pointer returned is borrowed from the method table and must not be deleted. A
// null name yields null before anything is built.
VNFunctionPrototype *VNClass::AddNativeMethod(VNContext *pContext, KSystem::KParserErrorInterface *pTracer,
                                              const wchar_t *pwszName, const wchar_t *pwszReturnType,
                                              const wchar_t *pwszParameters, VNNativeMethod pfnNative, uint32_t nFlags,
                                              const wchar_t *pwszHelp)
{
    VNFunctionPrototype *pPrototype =
        pwszName != nullptr
            ? VNFunctionPrototype::NewNative(pContext, pTracer, pwszReturnType, pwszParameters, pfnNative)
            : nullptr;
    if (pPrototype == nullptr)
        return nullptr;
    pPrototype->m_nFlags |= nFlags;
    // Set before AddMethod, which fills in the owner just where it is still null.
    pPrototype->m_pOwnerClass = this;
    if (pwszHelp != nullptr)
        pPrototype->m_pwszHelp = AddDocText(pwszHelp);
    AddMethod(pContext, pwszName, pPrototype, true);
    // With the replace flag the prototype is kept unless the room for it
    // could not be had, in which case it was deleted: only its address is
    // compared.
    return FindPrototypeOf(pwszName, pPrototype) ? pPrototype : nullptr;
}

// Tells whether the prototype is among the overloads stored under the name. pPrototype may already
// have been deleted, so it must not be dereferenced here.
bool VNClass::FindPrototypeOf(const wchar_t *pwszName, const VNFunctionPrototype *pPrototype)
{
    int nIndex = m_methods.Find(pwszName);
    VNObject *pValue = nIndex >= 0 ? m_methods.GetAt((uint32_t)nIndex)->m_pValue : nullptr;
    VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pValue);
    for (uint32_t i = 0; pFunction != nullptr && i < pFunction->GetPrototypeCount(); i++)
    {
        if (pFunction->GetPrototypeAt(i) == pPrototype)
            return true;
    }
    return false;
}

// Installs the rows up to the one whose name is null, which ends the table; a null table counts as
// empty. A row that fails does not stop the rest: with three rows of which the second fails, the
// first and third are installed and the result is 1.
int VNClass::AddNativeMethod(VNContext *pContext, KSystem::KParserErrorInterface *pTracer,
                             const VNNativeMethodEntry *pTable)
{
    int nFailed = 0;
    for (const VNNativeMethodEntry *pRow = pTable; pRow != nullptr && pRow->m_pwszName != nullptr; pRow++)
    {
        if (AddNativeMethod(pContext, pTracer, pRow->m_pwszName, pRow->m_pwszReturnType, pRow->m_pwszParameters,
                            pRow->m_pfnNative, 0, nullptr) == nullptr)
            nFailed++;
    }
    return nFailed;
}

// Finds the function by the ordinary member lookup and calls it with the class itself as the this
// object. If it is missing, a caller that passed pbFound gets false and no exception; a caller
// that passed null gets an exception naming the function.
VNObject *VNClass::CallStaticFunction(VNContext *pContext, const wchar_t *pwszName, VNObject **ppArguments,
                                      uint32_t nArguments, uint32_t nFlags, bool *pbFound)
{
    VNObject *pMember = GetMember(pContext, pwszName);
    VNFunctionObject *pFunction =
        KSystem::TypedCast<VNFunctionObject>(pMember != nullptr ? pMember->Dereference() : nullptr);
    VNObject *pResult = nullptr;
    if (pFunction != nullptr)
        pResult = pContext->CallFunction(pFunction, this, ppArguments, nArguments, nFlags, pbFound);
    else if (pbFound != nullptr)
        *pbFound = false;
    else
    {
        KSystem::KString strMessage(pwszName);
        strMessage.AppendText(L" 関数が見つかりません");
        pContext->ThrowException(strMessage.GetBuffer());
    }
    // The count from GetMember is held until after the call, which keeps the function alive even
    // if the script redefines the member while it runs.
    pContext->ReleaseObject(pMember);
    return pResult;
}

const wchar_t *VNClass::GetScriptClassName()
{
    return m_strName.GetBuffer();
}

// Asks about the class of this class object, not about its own base classes: IsDerivedFrom answers
// the latter. The result is this object without an added count.
VNObject *VNClass::InstanceOf(VNClass *pClass)
{
    return m_pClass != nullptr && pClass != nullptr && m_pClass->IsDerivedFrom(pClass) ? this : nullptr;
}

VNObject *VNClass::InstanceOfName(const wchar_t *pwszName)
{
    // A class object answers to "Class" even when it has no class of its own, as is the case for
    // VNClassClass, which is built with a null metaclass.
    if (pwszName != nullptr && KSystem::KString::CompareText(pwszName, L"Class") == 0)
        return this;
    return m_pClass != nullptr && m_pClass->IsDerivedFromName(pwszName) ? this : nullptr;
}

VNObject *VNClass::CloneDeep(VNContext *)
{
    // A class is one object of the program: copies share it.
    return AddRef();
}

// The first hit wins, in this order: own members with the scopes of VNNamespace, the base class,
// then the interfaces as they were added. A name in the outer scope therefore hides the same name
// in a base class.
VNObject *VNClass::GetMember(VNContext *pContext, const wchar_t *pwszName)
{
    VNObject *pValue = VNNamespace::GetMember(pContext, pwszName);
    if (pValue != nullptr)
        return pValue;
    if (m_pBaseClass != nullptr)
    {
        pValue = m_pBaseClass->GetMember(pContext, pwszName);
        if (pValue != nullptr)
            return pValue;
    }
    for (uint32_t i = 0; i < m_arrayInterfaces.GetLength(); i++)
    {
        pValue = m_arrayInterfaces[i]->GetMember(pContext, pwszName);
        if (pValue != nullptr)
            return pValue;
    }
    return nullptr;
}

VNObject *VNClass::DefineMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    VNObject *pResult = VNGenericObject::DefineMember(pContext, pwszName, pValue);
    VNObject *pTarget = pResult != nullptr ? pResult->Dereference() : nullptr;
    // A class stored as a member learns its outer class, which GetQualifiedName follows. The link
    // takes no count, as the outer class already holds the inner one. The class itself is
    // excluded, or GetQualifiedName would recurse on it without end.
    if (pTarget != nullptr && pTarget->GetTypeId() == typeClass && pTarget != this)
        static_cast<VNClass *>(pTarget)->m_pOuterClass = this;
    return pResult;
}

void VNClass::ResetForReuse(VNContext *pContext)
{
    VNNamespace::ResetForReuse(pContext);
    ReleaseDefinition();
}

// Drops what the definition holds and leaves the fields null and the tables detached, so a second
// call, or the base destructor afterwards, finds nothing to release twice. There is no context
// here, hence the null passed to ReleaseField.
void VNClass::ReleaseDefinition()
{
    // Declaration scopes of the prototypes may hold this class: dropping
    // them breaks the cycle.
    for (uint32_t i = 0; i < m_methods.GetCount(); i++)
    {
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(m_methods.GetAt(i)->m_pValue);
        if (pFunction != nullptr)
            pFunction->ReleasePrototypeScopes();
    }
    for (uint32_t i = 0; i < m_members.GetCount(); i++)
    {
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(m_members.GetAt(i)->m_pValue);
        if (pFunction != nullptr)
            pFunction->ReleasePrototypeScopes();
    }
    uint32_t nCount = 0;
    // Detach takes the entries out of the table first, so the table is not walked by others while
    // its values are being released. The entries and then the array that held them are freed
    // separately.
    VNMemberEntry **ppEntries = m_methods.Detach(nCount);
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject::Release(ppEntries[i]->m_pValue);
        delete ppEntries[i];
    }
    VNMemberTable::FreeEntries(ppEntries);
    ReleaseField(nullptr, m_pPrototype);
    ReleaseField(nullptr, m_pConstructor);
    ReleaseField(nullptr, m_pFinalizer);
    // Returns the counts taken by AddInterface.
    for (uint32_t i = 0; i < m_arrayInterfaces.GetLength(); i++)
        VNObject::Release(m_arrayInterfaces[i]);
    m_arrayInterfaces.RemoveAll();
    ReleaseField(nullptr, m_pBaseClass);
    // The cache pointers hold no count: the class map owns those classes.
    m_pArrayClass = nullptr;
    m_pHashMapClass = nullptr;
    ReleaseField(nullptr, m_pOuter);
    ReleaseField(nullptr, m_pBase);
}

// Definition ------------------------------------------------------------------------

void VNClass::Define(VNContext *pContext)
{
    // A class without a base gets the Object class, unless it is that class itself. This has to
    // come before DefineMembers, because SetBaseClass discards the method table and would take
    // methods added earlier with it.
    VNClass *pObject = pContext != nullptr ? pContext->GetClassAt(VNContext::classObject) : nullptr;
    if (m_pBaseClass == nullptr && pObject != nullptr && pObject != this)
        SetBaseClass(pContext, pObject);
    DefineMembers(pContext);
    // Set last: SetBaseClass and AddInterface refuse a class that is not yet defined, so a base
    // has to be through its own Define first.
    m_bDefined = true;
}

// A hook that Define calls once the base is set. The plain class has nothing to add; VNClassClass
// installs its native method here.
void VNClass::DefineMembers(VNContext *) {}

void VNClass::FinishLayout(VNContext *) {}

bool VNClass::IsNativeOfClass(NSLObject *)
{
    return false;
}

// Sets the base once and copies its fields and methods into this class. Later changes to the base
// are not seen here, so the base has to be complete by now. On each refusal the class is left as
// it was.
void VNClass::SetBaseClass(VNContext *pContext, VNClass *pBase)
{
    if (m_pBaseClass != nullptr)
    {
        RaiseUnlessPending(pContext, L"クラスの多重派生は出来ません");
        return;
    }
    // IsDerivedFrom also looks through interfaces, so a class that is already implemented here
    // cannot become the base as well. The test in the other direction keeps the graph free of
    // cycles, on which the recursive lookups depend.
    if (pBase == nullptr || pBase == this || pBase->IsDerivedFrom(this) || IsDerivedFrom(pBase))
    {
        RaiseUnlessPending(pContext, L"派生元クラスが循環しています");
        return;
    }
    if (!pBase->m_bDefined)
    {
        RaiseUnlessPending(pContext, L"派生元クラスが未定義です");
        return;
    }
    m_pBaseClass = static_cast<VNClass *>(pBase->AddRef());

    ReleaseField(pContext, m_pPrototype);
    if (pBase->m_pPrototype != nullptr && pContext != nullptr)
    {
        // The class gets its own copy of the base's prototype object, so fields added later do not
        // appear in the base. SetClass makes the copy, and the instances cloned from it, belong to
        // this class. Without a context there is no copy and m_pPrototype stays null.
        m_pPrototype = pBase->m_pPrototype->CloneDeep(pContext);
        if (m_pPrototype != nullptr)
        {
            m_pPrototype->SetClass(this);
            VNGenericObject *pInstance = KSystem::TypedCast<VNGenericObject>(m_pPrototype);
            for (uint32_t i = 0; pInstance != nullptr && i < pInstance->GetMemberTable().GetCount(); i++)
            {
                VNObject *pValue = pInstance->GetMemberTable().GetAt(i)->m_pValue;
                // Private fields of the base remain part of the object, since the base's methods
                // still need them. The extra bit marks them as inherited, apart from private
                // fields that this class declares itself.
                if (pValue != nullptr && (pValue->GetAttributes() & attrAccessMask) == attrPrivate)
                    pValue->SetAttributes(pValue->GetAttributes() | attrInheritedPrivate);
            }
        }
    }

    // The method table becomes a copy of the base's.
    uint32_t nOld = 0;
    VNMemberEntry **ppOld = m_methods.Detach(nOld);
    for (uint32_t i = 0; i < nOld; i++)
    {
        ReleaseThrough(pContext, ppOld[i]->m_pValue);
        delete ppOld[i];
    }
    VNMemberTable::FreeEntries(ppOld);
    for (uint32_t i = 0; i < pBase->m_methods.GetCount(); i++)
    {
        VNMemberEntry *pEntry = pBase->m_methods.GetAt(i);
        // The function objects are cloned, not shared: AddMethod adds overloads to the object it
        // finds in the table, and with a shared one they would turn up in the base too.
        VNObject *pCopy = pEntry->m_pValue != nullptr ? pEntry->m_pValue->CloneDeep(pContext) : nullptr;
        // The copied prototypes keep their owner class, so that this class's
        // own overloads are put ahead of them.
        if (pCopy != nullptr)
            pCopy->SetAttributes(pEntry->m_pValue->GetAttributes());
        // Inserting at the end keeps the entries in the order of the base's table, where Find
        // expects them.
        if (m_methods.InsertAt(m_methods.GetCount(), pEntry->m_strName.GetBuffer(), pCopy) == nullptr)
            ReleaseThrough(pContext, pCopy);
    }
    ReleaseField(pContext, m_pConstructor);
    ReleaseField(pContext, m_pFinalizer);
    // The slots are filled from the copied table, so a class without a constructor of its own runs
    // the base's. FindMethod adds a count to its result, and the slot keeps it. Overloads that
    // AddMethod adds later go into this same function object.
    m_pConstructor = FindMethod(L"<init>");
    m_pFinalizer = FindMethod(L"finalize");
}

void VNClass::AddInterface(VNContext *pContext, VNClass *pInterface)
{
    // An interface is refused when it is this class, when it derives from it, or when this class
    // already has it directly or through a base.
    if (pInterface == nullptr || pInterface == this || pInterface->IsDerivedFrom(this) || IsDerivedFrom(pInterface))
    {
        RaiseUnlessPending(pContext, L"実装インターフェースが循環しています");
        return;
    }
    if (!pInterface->m_bDefined)
    {
        RaiseUnlessPending(pContext, L"派生元クラスが未定義です");
        return;
    }
    // The count is taken for the array entry and given back if the array has no room.
    pInterface->AddRef();
    if (m_arrayInterfaces.Add(pInterface) < 0)
    {
        VNObject::Release(pInterface);
        return;
    }
    if (pInterface->m_pPrototype != nullptr && pInterface->m_pPrototype->GetElementCount() != 0)
    {
        RaiseUnlessPending(pContext, L"実装インターフェースにメンバ変数が含まれています");
        return;
    }
    for (uint32_t i = 0; i < pInterface->m_methods.GetCount(); i++)
    {
        VNMemberEntry *pEntry = pInterface->m_methods.GetAt(i);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pEntry->m_pValue);
        for (uint32_t j = 0; pFunction != nullptr && j < pFunction->GetPrototypeCount(); j++)
        {
            // Each overload is copied, because AddMethod takes ownership of the prototype it is
            // given while the interface keeps its own. The false asks for no replacement, in
            // contrast to native methods, which are added with true.
            VNFunctionPrototype *pCopy = new VNFunctionPrototype(*pFunction->GetPrototypeAt(j));
            if (pCopy != nullptr)
                AddMethod(pContext, pEntry->m_strName.GetBuffer(), pCopy, false);
        }
    }
}

// A class counts as derived from itself. The search goes up through the base class and then the
// interfaces: if C extends B and B extends A, asking C about A asks B, then A, which matches
// itself.
bool VNClass::IsDerivedFrom(const VNClass *pClass) const
{
    if (pClass == nullptr)
        return false;
    if (pClass == this)
        return true;
    VNNestingGuard guard;
    // When the nesting is too deep the answer is false, so an overlong chain reads as not derived.
    if (!guard.IsAllowed())
        return false;
    if (m_pBaseClass != nullptr && m_pBaseClass->IsDerivedFrom(pClass))
        return true;
    for (uint32_t i = 0; i < m_arrayInterfaces.GetLength(); i++)
    {
        if (m_arrayInterfaces[i]->IsDerivedFrom(pClass))
            return true;
    }
    return false;
}

bool VNClass::IsDerivedFromName(const wchar_t *pwszName) const
{
    if (pwszName == nullptr)
        return false;
    // Compares the class's own name without its outer classes: an Inner inside Outer matches
    // "Inner", not "Outer.Inner".
    if (m_strName.Compare(pwszName) == 0)
        return true;
    VNNestingGuard guard;
    if (!guard.IsAllowed())
        return false;
    if (m_pBaseClass != nullptr && m_pBaseClass->IsDerivedFromName(pwszName))
        return true;
    for (uint32_t i = 0; i < m_arrayInterfaces.GetLength(); i++)
    {
        if (m_arrayInterfaces[i]->IsDerivedFromName(pwszName))
            return true;
    }
    return false;
}

// The result is borrowed; an index past the end gives null, which lets a caller loop until then.
VNClass *VNClass::GetInterfaceAt(uint32_t nIndex) const
{
    return nIndex < m_arrayInterfaces.GetLength() ? m_arrayInterfaces[nIndex] : nullptr;
}

// Builds the name from the outermost class inward. For C inside B inside A the recursion returns
// "A", then "A.B", then "A.B.C".
KSystem::KString VNClass::GetQualifiedName() const
{
    if (m_pOuterClass == nullptr)
        return m_strName;
    KSystem::KString strName = m_pOuterClass->GetQualifiedName();
    strName.AppendChar(L'.');
    strName.Append(m_strName);
    return strName;
}

// Takes over the caller's count on pInstance. The new object is stored before the old one is
// released.
void VNClass::SetPrototypeInstance(VNObject *pInstance)
{
    VNObject *pOld = m_pPrototype;
    m_pPrototype = pInstance;
    VNObject::Release(pOld);
}

// Methods ---------------------------------------------------------------------------

VNObject *VNClass::FindMethod(const wchar_t *pwszName)
{
    // A negative index means that the name is absent. The function returned has an added count,
    // which the caller must release or keep.
    int nIndex = m_methods.Find(pwszName);
    if (nIndex < 0)
        return nullptr;
    VNObject *pFunction = m_methods.GetAt((uint32_t)nIndex)->m_pValue;
    return pFunction != nullptr ? pFunction->AddRef() : nullptr;
}

// Adds one overload under the name, creating the function object if needed. It owns pPrototype
// from the call on: the prototype is deleted here if there is no room for the function, and
// otherwise passes to AddPrototype. The result is -1 without room, else what AddPrototype returns.
int VNClass::AddMethod(VNContext *pContext, const wchar_t *pwszName, VNFunctionPrototype *pPrototype, bool bReplace)
{
    int nIndex = m_methods.Find(pwszName);
    VNMemberEntry *pEntry = nIndex >= 0 ? m_methods.GetAt((uint32_t)nIndex) : nullptr;
    VNFunctionObject *pFunction =
        pEntry != nullptr && pEntry->m_pValue != nullptr && pEntry->m_pValue->GetTypeId() == typeFunction
            ? static_cast<VNFunctionObject *>(pEntry->m_pValue)
            : nullptr;
    // Also reached when the name is taken by a value that is not a function; that value is then
    // replaced in its entry.
    if (pFunction == nullptr)
    {
        VNClass *pFunctionClass = pContext != nullptr ? pContext->GetClassAt(VNContext::classFunction) : nullptr;
        pFunction = new VNFunctionObject(pFunctionClass);
        if (pFunction == nullptr)
        {
            delete pPrototype;
            return -1;
        }
        pFunction->SetName(pwszName);
        if (pEntry != nullptr)
        {
            VNObject *pOld = pEntry->m_pValue;
            pEntry->m_pValue = pFunction;
            ReleaseThrough(pContext, pOld);
        }
        else if (m_methods.InsertAt((uint32_t)(-nIndex - 1), pwszName, pFunction) == nullptr)
        {
            VNObject::Release(pFunction);
            delete pPrototype;
            return -1;
        }
    }
    // A prototype that already names its owner keeps it.
    if (pPrototype->m_pOwnerClass == nullptr)
        pPrototype->m_pOwnerClass = this;
    int nResult = pFunction->AddPrototype(pPrototype, bReplace);
    NoteSpecialMethod(pContext, pwszName, pFunction);
    return nResult;
}

// Keeps the constructor and finalizer slots in step with the method table, so that Construct needs
// no lookup by name. Names other than these two are ignored.
void VNClass::NoteSpecialMethod(VNContext *pContext, const wchar_t *pwszName, VNObject *pFunction)
{
    VNObject **ppSlot = nullptr;
    if (KSystem::KString::CompareText(pwszName, L"<init>") == 0)
        ppSlot = &m_pConstructor;
    else if (KSystem::KString::CompareText(pwszName, L"finalize") == 0)
        ppSlot = &m_pFinalizer;
    // The slot holds a count of its own beside the table's. Further overloads of the same function
    // object stop here, or each would add another count.
    if (ppSlot == nullptr || *ppSlot == pFunction)
        return;
    VNObject *pOld = *ppSlot;
    *ppSlot = pFunction->AddRef();
    ReleaseThrough(pContext, pOld);
}

// Puts a whole function object under the name, replacing the earlier one with its overloads, where
// AddMethod would add to it. The caller's count on pFunction passes to the table, and is released
// if the entry cannot be made.
void VNClass::AddFunction(VNContext *pContext, const wchar_t *pwszName, VNObject *pFunction)
{
    if (pFunction == nullptr)
        return;
    VNFunctionObject *pObject = KSystem::TypedCast<VNFunctionObject>(pFunction);
    // Other kinds of object are stored as well, but have no name or owner to set.
    if (pObject != nullptr)
    {
        pObject->SetName(pwszName);
        pObject->SetOwnerClass(this);
    }
    int nIndex = m_methods.Find(pwszName);
    if (nIndex >= 0)
    {
        VNMemberEntry *pEntry = m_methods.GetAt((uint32_t)nIndex);
        VNObject *pOld = pEntry->m_pValue;
        pEntry->m_pValue = pFunction;
        ReleaseThrough(pContext, pOld);
    }
    else if (m_methods.InsertAt((uint32_t)(-nIndex - 1), pwszName, pFunction) == nullptr)
    {
        ReleaseThrough(pContext, pFunction);
        return;
    }
    NoteSpecialMethod(pContext, pwszName, pFunction);
}

int VNClass::RemoveMethod(VNContext *pContext, const wchar_t *pwszName)
{
    // Returns 1 if there is no such method and 0 once it is removed. RemoveAt hands back the value
    // with the table's count, which is released here.
    int nIndex = m_methods.Find(pwszName);
    if (nIndex < 0)
        return 1;
    ReleaseThrough(pContext, m_methods.RemoveAt((uint32_t)nIndex));
    return 0;
}

// Instances -------------------------------------------------------------------------

VNObject *VNClass::Construct(VNContext *pContext, VNObject *pArguments)
{
    // Cloning the prototype object gives the new one its fields with their initial values. A class
    // without one starts from an empty dynamic object.
    VNObject *pObject = nullptr;
    if (m_pPrototype != nullptr)
        pObject = m_pPrototype->CloneDeep(pContext);
    else
        pObject = new VNDynamicObject(this);
    if (pObject == nullptr)
        return nullptr;
    // Without a constructor the object is returned as it is, and arguments are ignored.
    VNFunctionObject *pConstructor = KSystem::TypedCast<VNFunctionObject>(m_pConstructor);
    if (pConstructor == nullptr)
        return pObject;
    bool bFound = false;
    VNObject *pResult = nullptr;
    try
    {
        pResult = pContext->CallFunctionWithArray(pConstructor, pObject, pArguments, 0, &bFound);
    }
    catch (...)
    {
        // A C++ exception out of a host function in the constructor takes
        // the object being made with it.
        pContext->ReleaseObject(pObject);
        throw;
    }
    // A call that matched no constructor overload is an error just when arguments were given. With
    // none, the object with its initial field values is the result.
    if (!bFound && pArguments != nullptr && pArguments->GetElementCount() != 0)
        RaiseUnlessPending(pContext, L"構築関数の呼び出しで引数がプロトタイプに一致しません");
    // A constructor that returns a value replaces the new object by it, so the object made here is
    // released.
    if (pResult != nullptr)
    {
        pContext->ReleaseObject(pObject);
        return pResult;
    }
    return pObject;
}

// The default for a variable of a class type is a null pointer made for this class, not a new
// instance.
VNObject *VNClass::NewDefaultValue(VNContext *pContext)
{
    return pContext->NewPointer(nullptr, this);
}

// Null fits whatever the class. Another value is looked at through its pointer and fits if its
// class is this one or derives from it.
bool VNClass::AcceptsValue(VNObject *pValue, int)
{
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pObject == nullptr)
        return true;
    return pObject->GetClass() != nullptr && pObject->GetClass()->IsDerivedFrom(this);
}

// Null as a result means that the cast failed. Casting a null value succeeds and gives a pointer
// object without a target, so the two cases stay distinct. A matching object comes back with an
// added count.
VNObject *VNClass::CastValue(VNContext *pContext, VNObject *pValue, int)
{
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pObject == nullptr)
        return pContext->NewPointer(nullptr, this);
    if (pObject->GetClass() != nullptr && pObject->GetClass()->IsDerivedFrom(this))
        return pObject->AddRef();
    return nullptr;
}

// Declaration text ------------------------------------------------------------------

namespace {

// Writes the access word first, then the set flags in table order, each with its own leading
// space. Private, static and constant bits give "private static const"; no access bits give
// "public".
void AppendAttributes(KSystem::KString &strText, uint32_t nAttributes)
{
    switch (nAttributes & VNObject::attrAccessMask)
    {
    case VNObject::attrProtected:
        strText.AppendText(L"protected");
        break;
    case VNObject::attrPrivate:
        strText.AppendText(L"private");
        break;
    default:
        strText.AppendText(L"public");
        break;
    }
    static const struct
    {
        uint32_t nBit;
        const wchar_t *pwszText;
    } s_aFlags[] = {{VNObject::attrStatic, L" static"},
                    {VNObject::attrAbstract, L" abstract"},
                    {VNObject::attrConstant, L" const"},
                    {VNObject::attrNative, L" native"},
                    {VNObject::attrSynchronized, L" synchronized"}};
    for (const auto &flag : s_aFlags)
    {
        if ((nAttributes & flag.nBit) != 0)
            strText.AppendText(flag.pwszText);
    }
}

// The initialiser text of a member value.
void AppendInitializer(VNContext *pContext, KSystem::KString &strText, VNObject *pValue)
{
    // Writes a pointer by its target and a plain value by its text. A value that has no class or
    // no text leaves strText untouched, which AppendDeclaration takes as having no initialiser.
    VNPointer *pPointer =
        pValue->GetTypeId() == VNObject::typePointer ? KSystem::TypedCast<VNPointer>(pValue) : nullptr;
    if (pPointer != nullptr)
    {
        VNObject *pTarget = pPointer->GetTarget();
        if (pTarget == nullptr)
        {
            strText.AppendText(L"null");
            return;
        }
        // A pointer without a declared class is written as the value it points at. Such pointers
        // can be chained, so the recursion is guarded.
        if (pPointer->GetDeclaredClass() == nullptr)
        {
            VNNestingGuard guard;
            if (guard.IsAllowed())
                AppendInitializer(pContext, strText, pTarget);
            return;
        }
        KSystem::KString strTarget;
        if (pTarget->GetTypeId() == VNObject::typeString && pTarget->ToString(strTarget))
        {
            strText.AppendChar(L'"');
            strText.Append(strTarget);
            strText.AppendChar(L'"');
            return;
        }
        // An object is written as a construction, for example "new A.B()". Arrays go without the
        // parentheses.
        strText.AppendText(L"new ");
        if (pTarget->GetClass() != nullptr)
            strText.Append(pTarget->GetClass()->GetQualifiedName());
        if (pTarget->GetTypeId() != VNObject::typeArray)
            strText.AppendText(L"()");
        return;
    }
    KSystem::KString strValue;
    if (pValue->GetClass() == nullptr || !pValue->ToString(strValue))
        return;
    if (pValue->GetTypeId() == VNObject::typeString)
    {
        strText.AppendChar(L'"');
        strText.Append(strValue);
        strText.AppendChar(L'"');
        return;
    }
    strText.Append(strValue);
    VNInteger *pInteger =
        pValue->GetTypeId() == VNObject::typeInteger ? KSystem::TypedCast<VNInteger>(pValue) : nullptr;
    if (pInteger == nullptr)
        return;
    // Integers beyond 16 in either direction get their hexadecimal form as a remark; from -16 to
    // 16 it would add nothing. 255 is below 0x10000 and gets 0x00ff, while 65536 gets eight
    // digits, 0x00010000.
    int64_t v = pInteger->GetValue();
    KSystem::KString strComment;
    if (v > 16)
    {
        if (v < 0x10000)
            strComment.Format(L" /* 0x%04lx */", (long long)v);
        else if (v <= 0x7FFFFFFF)
            strComment.Format(L" /* 0x%08lx */", (long long)v);
        else
            strComment.Format(L" /* 0x%lx */", (long long)v);
    }
    else if (v < -16)
    {
        // The bits of the value's own width: a 32-bit kind shows 8 digits.
        if (pInteger->GetBitCount() > 32)
            strComment.Format(L" /* 0x%lx */", (long long)v);
        else
            strComment.Format(L" /* 0x%8lx */", (long long)(uint32_t)v);
    }
    strText.Append(strComment);
    (void)pContext;
}

// One member's declaration.
void AppendDeclaration(VNContext *pContext, KSystem::KString &strText, const wchar_t *pwszName, VNObject *pValue,
                       uint32_t nAddedBits)
{
    if (pValue == nullptr)
        return;
    // A nested class writes its full declaration and replaces what is in strText, so the string
    // has to be empty on entry.
    if (pValue->GetTypeId() == VNObject::typeClass)
    {
        static_cast<VNClass *>(pValue)->WriteDeclaration(pContext, strText);
        return;
    }
    VNFunctionObject *pFunction =
        pValue->GetTypeId() == VNObject::typeFunction ? KSystem::TypedCast<VNFunctionObject>(pValue) : nullptr;
    uint32_t nAttributes = pValue->GetAttributes() | nAddedBits;
    if (pFunction != nullptr)
    {
        for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); i++)
        {
            VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(i);
            // Overloads of one function can differ in access and constness, so those bits are
            // cleared and taken from each prototype. Synchronized and abstract are added to
            // whatever the function object carries.
            uint32_t nBits = nAttributes & ~(VNObject::attrConstant | VNObject::attrAccessMask);
            if ((pPrototype->m_nFlags & VNFunctionPrototype::flagConst) != 0)
                nBits |= VNObject::attrConstant;
            if ((pPrototype->m_nFlags & VNFunctionPrototype::flagProtected) != 0)
                nBits |= VNObject::attrProtected;
            if ((pPrototype->m_nFlags & VNFunctionPrototype::flagPrivate) != 0)
                nBits |= VNObject::attrPrivate;
            if ((pPrototype->m_nFlags & VNFunctionPrototype::flagSynchronized) != 0)
                nBits |= VNObject::attrSynchronized;
            if ((pPrototype->m_nFlags & VNFunctionPrototype::flagAbstract) != 0)
                nBits |= VNObject::attrAbstract;
            AppendAttributes(strText, nBits);
            strText.AppendChar(L' ');
            // A prototype without a return class is one that returns nothing.
            if (pPrototype->m_pReturnClass != nullptr)
                strText.Append(pPrototype->m_pReturnClass->GetQualifiedName());
            else
                strText.AppendText(L"void");
            strText.AppendChar(L' ');
            strText.AppendText(pwszName);
            strText.AppendText(L"( ");
            KSystem::KString strArguments;
            pPrototype->FormatArguments(strArguments);
            strText.Append(strArguments);
            strText.AppendText(L" )");
        }
        return;
    }
    AppendAttributes(strText, nAttributes);
    strText.AppendChar(L' ');
    VNClass *pType = pValue->GetClass();
    VNPointer *pPointer =
        pValue->GetTypeId() == VNObject::typePointer ? KSystem::TypedCast<VNPointer>(pValue) : nullptr;
    // The declared class of a pointer is the type of the variable and is preferred to the class of
    // the pointer object.
    if (pPointer != nullptr && pPointer->GetDeclaredClass() != nullptr)
        pType = pPointer->GetDeclaredClass();
    if (pType != nullptr)
        strText.Append(pType->GetQualifiedName());
    strText.AppendChar(L' ');
    strText.AppendText(pwszName);
    // Built in a string of its own, so that the equals sign is left out when there is nothing to
    // put after it.
    KSystem::KString strInitializer;
    AppendInitializer(pContext, strInitializer, pValue);
    if (strInitializer.GetLength() != 0)
    {
        strText.AppendText(L" = ");
        strText.Append(strInitializer);
    }
}

// Appends a declaration with "\t" before each of its lines and " ;\r\n" after.
void AppendIndented(KSystem::KString &strOutput, const KSystem::KString &strDeclaration)
{
    strOutput.AppendChar(L'\t');
    for (uint32_t i = 0; i < strDeclaration.GetLength(); i++)
    {
        wchar_t c = strDeclaration[i];
        strOutput.AppendChar(c);
        // No tab follows a line break at the very end, as no line comes after it. "a\r\nb" becomes
        // "\ta\r\n\tb ;\r\n", which indents nested classes one step further at each level.
        if (c == L'\n' && i + 1 < strDeclaration.GetLength())
            strOutput.AppendChar(L'\t');
    }
    strOutput.AppendText(L" ;\r\n");
}

// Each entry is built in a fresh string, which WriteDeclaration needs for nested classes, and is
// then indented as a whole. Entries without a value are skipped.
void AppendTable(VNContext *pContext, KSystem::KString &strOutput, VNMemberTable &table, uint32_t nAddedBits)
{
    for (uint32_t i = 0; i < table.GetCount(); i++)
    {
        VNMemberEntry *pEntry = table.GetAt(i);
        if (pEntry->m_pValue == nullptr)
            continue;
        KSystem::KString strDeclaration;
        AppendDeclaration(pContext, strDeclaration, pEntry->m_strName.GetBuffer(), pEntry->m_pValue, nAddedBits);
        AppendIndented(strOutput, strDeclaration);
    }
}

} // namespace

// Opens the file-local helper to callers outside; the next two methods do the same.
void VNClass::AppendAttributeText(KSystem::KString &strText, uint32_t nAttributes)
{
    AppendAttributes(strText, nAttributes);
}

void VNClass::AppendInitializerText(VNContext *pContext, KSystem::KString &strText, VNObject *pValue)
{
    // The helper dereferences the value at once, so null has to be stopped here.
    if (pValue != nullptr)
        AppendInitializer(pContext, strText, pValue);
}

void VNClass::AppendDeclarationLine(KSystem::KString &strOutput, const KSystem::KString &strDeclaration)
{
    AppendIndented(strOutput, strDeclaration);
}

void VNClass::WriteDeclaration(VNContext *pContext, KSystem::KString &strOutput)
{
    strOutput = L"class ";
    strOutput.Append(m_strName);
    if (m_pBaseClass != nullptr)
    {
        strOutput.AppendText(L"\textends ");
        strOutput.Append(m_pBaseClass->GetQualifiedName());
    }
    for (uint32_t i = 0; i < m_arrayInterfaces.GetLength(); i++)
    {
        strOutput.AppendText(i == 0 ? L"\timplements " : L", ");
        strOutput.Append(m_arrayInterfaces[i]->GetQualifiedName());
    }
    strOutput.AppendText(L"\r\n{\r\n");
    // Nested classes come back to this method through the member tables. Beyond the permitted
    // depth the braces are written with nothing between them.
    VNNestingGuard guard;
    if (guard.IsAllowed())
    {
        WriteStaticMembers(pContext, strOutput);
        WriteInstanceMembers(pContext, strOutput);
        WriteMethods(pContext, strOutput);
    }
    strOutput.AppendText(L"\r\n}");
}

// The class object's own members are its static ones, so the static bit is added here whether or
// not the values carry it.
void VNClass::WriteStaticMembers(VNContext *pContext, KSystem::KString &strOutput)
{
    AppendTable(pContext, strOutput, m_members, attrStatic);
}

void VNClass::WriteInstanceMembers(VNContext *pContext, KSystem::KString &strOutput)
{
    // Instance fields are read from the prototype object. It began as a copy of the base's, so
    // inherited fields are listed too.
    VNGenericObject *pInstance = KSystem::TypedCast<VNGenericObject>(m_pPrototype);
    if (pInstance != nullptr)
        AppendTable(pContext, strOutput, pInstance->GetMemberTable(), 0);
}

void VNClass::WriteMethods(VNContext *pContext, KSystem::KString &strOutput)
{
    // The table includes the methods copied from the base and the interfaces, so these are written
    // along with the class's own.
    AppendTable(pContext, strOutput, m_methods, 0);
}

// The class of classes ------------------------------------------------------------

namespace {

// The this object comes from script and may be null or of another kind. The type id is tested
// before the static_cast, which does no check of its own.
VNObject *ClassGetNameNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNObject *pObject = pThis != nullptr ? pThis->Dereference() : nullptr;
    if (pObject == nullptr || pObject->GetTypeId() != VNObject::typeClass)
    {
        pContext->ThrowException(L"Class.getName 関数の this が Class ではありません");
        return nullptr;
    }
    return pContext->NewString(static_cast<VNClass *>(pObject)->GetName().GetBuffer());
}

} // namespace

// The class that describes classes is itself made without a metaclass.
VNClassClass::VNClassClass() : VNClass(nullptr, L"Class", 0) {}

VNClassClass::~VNClassClass() {}

// Reached through Define, after the base is set. The tracer is there for the parsing of the type
// texts and lives just for this call.
void VNClassClass::DefineMembers(VNContext *pContext)
{
    KSystem::KParserErrorTracer tracer;
    AddNativeMethod(pContext, &tracer, L"getName", L"String", L"", &ClassGetNameNative, 0, nullptr);
}

} // namespace Velnor
