/*
 * Binds the script methods of Object, HashMap and the typed maps to native functions.
 * DefineMembers of each class pairs a method name and parameter text with a native, which later
 * receives this and the arguments. A map's entries are the object's own members, so the map
 * natives work on its member table and element accessors. Objects go back to the caller as counted
 * references, while null means no result, a null value or a raised exception. Typed maps reuse the
 * natives for get, put and remove and change only the declared types, so the base's methods must
 * be in place before their DefineMembers runs.
 */
#include "velnor/vn_internal.h"
#include "velnor/vn_object_classes.h"

#include "common/kovara/ksys_parser_error.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_generic_object.h"
#include "velnor/vn_reference.h"
#include "win32/kovara/ksys_critical_section.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNGenricObjectClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDynamicObjectClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNGenericHashMapClass, Velnor::VNDynamicObjectClass)

namespace Velnor {

namespace {

// Follows a reference to the value behind it and accepts null. The result carries no count of its
// own, so it must be used while the argument is still held, or be given a count with AddRef.
VNObject *Target(VNObject *pValue)
{
    return pValue != nullptr ? pValue->Dereference() : nullptr;
}

// Object ----------------------------------------------------------------------------

VNObject *ObjectEqualsNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                             uint32_t nArguments)
{
    VNObject *pArgument = nArguments != 0 ? ppArguments[0] : nullptr;
    if (pThis != nullptr)
        return pContext->NewBoolean(pThis->Equals(pArgument));
    // With a null this the method still answers instead of raising: null equals a missing
    // argument, a null one, or a reference that dereferences to nothing.
    return pContext->NewBoolean(Target(pArgument) == nullptr);
}

VNObject *ObjectToStringNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // A null this gives the text "null" rather than an exception.
    if (pThis == nullptr)
        return pContext->NewString(L"null");
    KSystem::KString strText;
    if (!pThis->ToString(strText))
    {
        RaiseUnlessPending(pContext, L"Object を文字列へ変換できません");
        return nullptr;
    }
    return pContext->NewString(strText.GetBuffer());
}

VNObject *ObjectGetClassNative(VNContext *, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNClass *pClass = pThis != nullptr ? pThis->GetClass() : nullptr;
    // The class gets its own count because the caller takes over the returned reference.
    return pClass != nullptr ? pClass->AddRef() : nullptr;
}

VNObject *ObjectNotifyNative(VNContext *, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (pThis != nullptr)
        pThis->NotifyMonitor();
    return nullptr;
}

VNObject *ObjectNotifyAllNative(VNContext *, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (pThis != nullptr)
        pThis->NotifyMonitorAll(1);
    return nullptr;
}

VNObject *ObjectWaitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    int64_t nTimeout = 0;
    // A missing, null or non-integer argument all become 0. The assignment repeats the initial
    // value because AsInteger writes through a reference, and a failed conversion must not leave
    // something else behind.
    if (nArguments != 0 && (ppArguments[0] == nullptr || !ppArguments[0]->AsInteger(nTimeout)))
        nTimeout = 0;
    // The wait's exceptions (not the owner, a negative time) stay pending.
    if (pThis != nullptr)
        pThis->WaitMonitor(pContext, nTimeout);
    return nullptr;
}

// HashMap ------------------------------------------------------------------------------

// The key argument: its text, the empty key for a missing or null one.
KSystem::KString KeyOf(VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KString strKey;
    VNContext::KArgList args(ppArguments, nArguments);
    args.GetStringAt(strKey, 0, nullptr);
    return strKey;
}

VNDynamicObject *MapOf(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMessage)
{
    VNDynamicObject *pMap = KSystem::TypedCast<VNDynamicObject>(Target(pThis));
    if (pMap == nullptr)
        RaiseUnlessPending(pContext, pwszMessage);
    return pMap;
}

// The entry's value of the key with a count, or null (no entry is made).
VNObject *EntryOf(VNDynamicObject *pMap, KSystem::KString strKey)
{
    // The lock covers the search, the read of the slot and the AddRef. Without it another thread
    // could replace the entry and free the value before it has its count.
    GlobalLock lock;
    VNMemberTable &table = pMap->GetMemberTable();
    int nIndex = table.Find(strKey.GetTerminatedText());
    // Find gives a negative index for an absent key, so the sign is tested before the cast to
    // unsigned. An absent key and an entry holding null look the same to the callers.
    VNObject *pValue = nIndex >= 0 ? table.GetAt((uint32_t)nIndex)->m_pValue : nullptr;
    return pValue != nullptr ? pValue->AddRef() : nullptr;
}

VNObject *MapInitNative(VNContext *, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // This uses the cast directly instead of MapOf, so a this that is not a map is ignored without
    // an exception.
    VNDynamicObject *pMap = KSystem::TypedCast<VNDynamicObject>(Target(pThis));
    if (pMap == nullptr)
        return nullptr;
    VNObject *pClass = nArguments != 0 ? Target(ppArguments[0]) : nullptr;
    // The cast gives null when the argument is missing, null or not a class, and the map is then
    // set to have no element class.
    pMap->SetElementClass(KSystem::TypedCast<VNClass>(pClass));
    return nullptr;
}

VNObject *MapKeyAtNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    if (pThis == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    int32_t nIndex = args.GetIntegerAt(0, 0);
    // The sign has to be checked before the cast: -1 would turn into 4294967295. A negative index
    // and one without a name both give an empty string, not an exception.
    const wchar_t *pwszName = nIndex >= 0 ? pThis->GetElementNameAt((uint32_t)nIndex) : nullptr;
    return pContext->NewString(pwszName != nullptr ? pwszName : L"");
}

VNObject *MapKeysNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (pThis == nullptr)
        return nullptr;
    VNObject *pArray = pContext->NewArray(0x7FFFFFFF, pContext->GetClassAt(VNContext::classString));
    if (pArray == nullptr)
        return nullptr;
    // The count is read once, and key i goes to array slot i, so the array has the same order as
    // keyAt.
    uint32_t nCount = pThis->GetElementCount();
    for (uint32_t i = 0; i < nCount; i++)
    {
        const wchar_t *pwszName = pThis->GetElementNameAt(i);
        // The new string is handed to the array, and only the result of the store is released
        // here.
        pContext->ReleaseObject(pArray->SetElementAt(pContext, i, pContext->NewString(pwszName)));
    }
    return pArray;
}

VNObject *MapSizeNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (pThis == nullptr)
        return nullptr;
    return pContext->NewInteger(pThis->GetElementCount(), VNInteger::kindInt64);
}

VNObject *MapClearNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (pThis == nullptr)
        return nullptr;
    // The lock mode and the value class outlive the entries.
    VNDynamicObject *pMap = KSystem::TypedCast<VNDynamicObject>(pThis);
    // Mode, element class and attributes have to be read before ResetForReuse and written back
    // after it. A map that was in modeFixed before the clear is in modeFixed again afterwards, but
    // without entries. For an object that is not a VNDynamicObject only the attributes are carried
    // over.
    int32_t nMode = pMap != nullptr ? pMap->GetMemberMode() : 0;
    VNClass *pValueClass = pMap != nullptr ? pMap->GetElementClass() : nullptr;
    uint32_t nAttributes = pThis->GetAttributes();
    pThis->ResetForReuse(pContext);
    pThis->SetAttributes(nAttributes);
    if (pMap != nullptr)
    {
        pMap->SetMemberMode(nMode);
        pMap->SetElementClass(pValueClass);
    }
    return nullptr;
}

VNObject *MapRemoveNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDynamicObject *pMap = MapOf(pContext, pThis, L"HashMap.remove 関数の this が HashMap ではありません");
    if (pMap == nullptr)
        return nullptr;
    KSystem::KString strKey = KeyOf(ppArguments, nArguments);
    // The counted result of RemoveMember is passed on as the method's result, so it is not
    // released here.
    return pMap->RemoveMember(pContext, strKey.GetTerminatedText());
}

VNObject *MapFreezeNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNDynamicObject *pMap = MapOf(pContext, pThis, L"HashMap.freeze 関数の this が HashMap ではありません");
    // Only the member mode changes; the entries stay as they are. MapClearNative carries this mode
    // across a clear.
    if (pMap != nullptr)
        pMap->SetMemberMode(VNDynamicObject::modeFixed);
    return nullptr;
}

VNObject *MapIsEmptyNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDynamicObject *pMap = MapOf(pContext, pThis, L"HashMap.isEmpty 関数の this が HashMap ではありません");
    if (pMap == nullptr)
        return nullptr;
    // This answers for one key, not for the whole map. It is true when the key has no entry, when
    // the entry holds null, and when it holds a reference that leads to nothing.
    VNObject *pValue = EntryOf(pMap, KeyOf(ppArguments, nArguments));
    // The test must come before the release, because Target only borrows from pValue.
    bool bEmpty = Target(pValue) == nullptr;
    pContext->ReleaseObject(pValue);
    return pContext->NewBoolean(bEmpty);
}

VNObject *MapGetNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDynamicObject *pMap = MapOf(pContext, pThis, L"HashMap.get 関数の this が HashMap ではありません");
    if (pMap == nullptr)
        return nullptr;
    // EntryOf has already added the count that the caller takes over. An absent key gives null and
    // no exception.
    return EntryOf(pMap, KeyOf(ppArguments, nArguments));
}

VNObject *MapPutNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDynamicObject *pMap = MapOf(pContext, pThis, L"HashMap.put 関数の this が HashMap ではありません");
    if (pMap == nullptr)
        return nullptr;
    KSystem::KString strKey = KeyOf(ppArguments, nArguments);
    // The old value is fetched with its own count before the store, so it survives being replaced
    // and can be returned. It is null when the key is new.
    VNObject *pFound = EntryOf(pMap, strKey);
    // put reaches the table directly: neither the lock mode nor the value
    // class applies.
    VNObject *pObject = nArguments > 1 ? Target(ppArguments[1]) : nullptr;
    // The argument still belongs to the caller, so the map needs a count of its own for the value
    // it keeps.
    if (pObject != nullptr)
        pObject->AddRef();
    pContext->ReleaseObject(pMap->StoreMember(pContext, strKey.GetTerminatedText(), pObject));
    return pFound;
}

VNObject *TypedMapInitNative(VNContext *, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNDynamicObject *pMap = KSystem::TypedCast<VNDynamicObject>(Target(pThis));
    // The element class comes from the map's class object, not from an argument as in
    // MapInitNative. If the class is not a VNGenericHashMapClass, nothing is set.
    VNGenericHashMapClass *pClass =
        pMap != nullptr ? KSystem::TypedCast<VNGenericHashMapClass>(pMap->GetClass()) : nullptr;
    if (pClass != nullptr)
        pMap->SetElementClass(pClass->GetElementClass());
    return nullptr;
}

} // namespace

void AddDirectMethod(VNClass *pClass, VNContext *pContext, const wchar_t *pwszName, const wchar_t *pwszParameters,
                     VNNativeMethod pfnNative)
{
    VNFunctionPrototype *pPrototype = new VNFunctionPrototype();
    if (pPrototype == nullptr)
        return;
    // A nonzero result means that the parameter text did not parse. The prototype has not been
    // handed to the class yet, so it is deleted here.
    if (pPrototype->ParseArguments(pContext, pwszParameters, nullptr) != 0)
    {
        delete pPrototype;
        return;
    }
    // The native entry and the owner are filled in before AddMethod, so the class receives a
    // complete prototype.
    pPrototype->m_pfnNative = pfnNative;
    pPrototype->m_pOwnerClass = pClass;
    pClass->AddMethod(pContext, pwszName, pPrototype, true);
}

// Object -------------------------------------------------------------------------------

VNGenricObjectClass::VNGenricObjectClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Object", 0) {}

VNGenricObjectClass::~VNGenricObjectClass() {}

void VNGenricObjectClass::DefineMembers(VNContext *pContext)
{
    // The methods that return something go through AddNativeMethod, which takes a result type; the
    // others use AddDirectMethod. flagConst marks the ones whose natives only read the object.
    KSystem::KParserErrorTracer tracer;
    const uint32_t flagConst = VNFunctionPrototype::flagConst;
    AddDirectMethod(this, pContext, L"finalize", L"", &VNObjectFinalizeNative);
    AddNativeMethod(pContext, &tracer, L"equals", L"boolean", L"Object obj", &ObjectEqualsNative, flagConst);
    AddNativeMethod(pContext, &tracer, L"toString", L"String", L"", &ObjectToStringNative, flagConst);
    AddNativeMethod(pContext, &tracer, L"getClass", L"Class", L"", &ObjectGetClassNative, flagConst);
    AddDirectMethod(this, pContext, L"notify", L"", &ObjectNotifyNative);
    AddDirectMethod(this, pContext, L"notifyAll", L"", &ObjectNotifyAllNative);
    AddDirectMethod(this, pContext, L"wait", L"", &ObjectWaitNative);
    // Both forms of wait share one native, which tells them apart by the argument count: wait()
    // leaves the timeout at 0.
    AddDirectMethod(this, pContext, L"wait", L"long timeout", &ObjectWaitNative);
}

// HashMap ------------------------------------------------------------------------------

VNDynamicObjectClass::VNDynamicObjectClass(VNClass *pMetaclass, const wchar_t *pwszName)
    : VNClass(pMetaclass, pwszName, 0)
{}

VNDynamicObjectClass::~VNDynamicObjectClass() {}

void VNDynamicObjectClass::DefineMembers(VNContext *pContext)
{
    KSystem::KParserErrorTracer tracer;
    // flagConst is given to the methods that read the map. remove and put pass 0 because they
    // change its entries.
    const uint32_t flagConst = VNFunctionPrototype::flagConst;
    AddDirectMethod(this, pContext, L"<init>", L"Class cls", &MapInitNative);
    AddNativeMethod(pContext, &tracer, L"keyAt", L"String", L"int index", &MapKeyAtNative, flagConst);
    AddNativeMethod(pContext, &tracer, L"keys", L"String[]", L"", &MapKeysNative, flagConst);
    AddNativeMethod(pContext, &tracer, L"size", L"int", L"", &MapSizeNative, flagConst);
    AddDirectMethod(this, pContext, L"clear", L"", &MapClearNative);
    AddNativeMethod(pContext, &tracer, L"remove", L"Object", L"String key", &MapRemoveNative, 0);
    AddDirectMethod(this, pContext, L"freeze", L"", &MapFreezeNative);
    AddNativeMethod(pContext, &tracer, L"isEmpty", L"boolean", L"String key", &MapIsEmptyNative, flagConst);
    AddNativeMethod(pContext, &tracer, L"get", L"Object", L"String key", &MapGetNative, flagConst);
    AddNativeMethod(pContext, &tracer, L"put", L"Object", L"String key, Object obj", &MapPutNative, 0);
}

// Typed maps -----------------------------------------------------------------------------

VNGenericHashMapClass::VNGenericHashMapClass(VNClass *pMetaclass, const wchar_t *pwszName, VNClass *pElementClass)
    : VNDynamicObjectClass(pMetaclass, pwszName), m_pElementClass(pElementClass)
{}

// The constructor stored m_pElementClass without adding a count, so there is nothing to release.
VNGenericHashMapClass::~VNGenericHashMapClass() {}

void VNGenericHashMapClass::DefineMembers(VNContext *pContext)
{
    KSystem::KParserErrorTracer tracer;
    // The three inherited methods are declared with Object, so they are taken out before the
    // versions with the element type are added.
    RemoveMethod(pContext, L"remove");
    RemoveMethod(pContext, L"get");
    RemoveMethod(pContext, L"put");
    AddDirectMethod(this, pContext, L"<init>", L"", &TypedMapInitNative);
    // Without an element class the declarations fall back to Object.
    KSystem::KString strElement =
        m_pElementClass != nullptr ? m_pElementClass->GetQualifiedName() : KSystem::KString(L"Object");
    // Builds the parameter text for put: an element class with the qualified name Integer gives
    // "String key, Integer obj".
    KSystem::KString strPut(L"String key, ");
    strPut.Append(strElement);
    strPut.AppendText(L" obj");
    // This points into strElement, which therefore must stay alive and unchanged until the last
    // AddNativeMethod call below.
    const wchar_t *pwszElement = strElement.GetTerminatedText();
    AddNativeMethod(pContext, &tracer, L"remove", pwszElement, L"String key", &MapRemoveNative, 0);
    AddNativeMethod(pContext, &tracer, L"get", pwszElement, L"String key", &MapGetNative,
                    VNFunctionPrototype::flagConst);
    AddNativeMethod(pContext, &tracer, L"put", pwszElement, strPut.GetTerminatedText(), &MapPutNative, 0);
}

} // namespace Velnor
