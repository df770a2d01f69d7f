/*
 * Gives scripts a class for values that wrap an engine object, and a base for library classes of
 * the same kind. Define first links such a class under NativeObject, then lets DefineMembers
 * install the prototype instance and the native methods, and marks the class defined last. The
 * three natives share one path: dereference this, cast it to a native object, then work on the
 * engine object it holds.
 */
#include "velnor/vn_native_object_class.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_smart_object.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_object_classes.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::RNativeObjectClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::RGenericNativeObjectClass, Velnor::RNativeObjectClass)

namespace Velnor {

namespace {

VNNativeObject *NativeOf(VNObject *pThis)
{
    return KSystem::TypedCast<VNNativeObject>(pThis != nullptr ? pThis->Dereference() : nullptr);
}

// dispose, getNativePointer and queryObject on a this that is no native
// object do nothing and give 0 or null.
VNObject *DisposeNative(VNContext *, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = NativeOf(pThis);
    if (pNative != nullptr)
    {
        pNative->DetachObject();
        pNative->RemoveAllReferencedObjects();
    }
    return nullptr;
}

VNObject *GetNativePointerNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = NativeOf(pThis);
    KSystem::KObject *pObject = pNative != nullptr ? pNative->GetObject() : nullptr;
    // Going through uintptr_t widens the address without sign extension: a 32-bit address
    // 0x80000000 becomes 2147483648, not a negative number. The number holds no reference, so it
    // does not keep the engine object alive.
    return pContext->NewInteger((int64_t)(uintptr_t)pObject, VNInteger::kindInt64);
}

VNObject *QueryObjectNative(VNContext *, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNNativeObject *pNative = NativeOf(pThis);
    KSystem::KObject *pObject = pNative != nullptr ? pNative->GetObject() : nullptr;
    // The count is tested before ppArguments[0] is read, since a call without arguments need not
    // supply an array.
    if (pObject == nullptr || nArguments == 0 || ppArguments[0] == nullptr)
        return nullptr;
    VNObject *pArgument = ppArguments[0]->Dereference();
    // static_cast checks nothing at run time, so the type id has to prove that the argument is a
    // class object first.
    VNClass *pClass = pArgument != nullptr && pArgument->GetTypeId() == VNObject::typeClass
                          ? static_cast<VNClass *>(pArgument)
                          : nullptr;
    if (pClass == nullptr || !pClass->IsNativeOfClass(pObject))
        return nullptr;
    // The result is a second script value over the same engine object, seen as the requested
    // class; its initial count of 1 goes to the caller.
    return new VNNativeObject(pObject, pClass);
}

} // namespace

RNativeObjectClass::RNativeObjectClass(VNClass *pMetaclass, const wchar_t *pwszName, uint32_t nAttributes)
    : VNClass(pMetaclass, pwszName, nAttributes)
{}

RNativeObjectClass::~RNativeObjectClass() {}

void RNativeObjectClass::DefineMembers(VNContext *pContext)
{
    // Passing this gives a derived class that keeps this DefineMembers a prototype of its own
    // class, not of NativeObject.
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    AddDirectMethod(this, pContext, L"dispose", L"", &DisposeNative);
    KSystem::KParserErrorTracer tracer;
    AddNativeMethod(pContext, &tracer, L"getNativePointer", L"long", L"", &GetNativePointerNative,
                    VNFunctionPrototype::flagConst);
    AddNativeMethod(pContext, &tracer, L"queryObject", L"NativeObject", L"Class cls", &QueryObjectNative,
                    VNFunctionPrototype::flagConst);
}

RGenericNativeObjectClass::RGenericNativeObjectClass(VNClass *pMetaclass, const wchar_t *pwszName, uint32_t nAttributes)
    : RNativeObjectClass(pMetaclass, pwszName, nAttributes)
{}

RGenericNativeObjectClass::~RGenericNativeObjectClass() {}

void RGenericNativeObjectClass::Define(VNContext *pContext)
{
    VNClass *pNativeObject = pContext != nullptr ? pContext->FindClass(L"NativeObject") : nullptr;
    // A base chosen earlier is kept, and the test against this stops NativeObject from becoming
    // its own base. Linking comes before DefineMembers because it copies the base's methods and
    // prototype instance in, and the class's own definitions must come after them.
    if (GetBaseClass() == nullptr && pNativeObject != nullptr && pNativeObject != this)
        SetBaseClass(pContext, pNativeObject);
    DefineMembers(pContext);
    SetDefined(true);
}

} // namespace Velnor
