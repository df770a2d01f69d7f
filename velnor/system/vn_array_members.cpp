// The script API of Array, shared by every typed array class: "length",
// "clear", "indexOf", the two "add", "remove", "push", "pop", "shift" and
// "unshift".
#include "velnor/system/vn_array.h"

#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_native_object.h"

namespace Velnor {

namespace {

// The exception class for an index or a length out of bounds, raised by the indexed add, remove,
// push and unshift. The one-argument add answers false on a full array instead, and pop and shift
// give null on an empty one.
const wchar_t c_wszOutOfBounds[] = L"ArrayIndexOutOfBoundsException";

// This as an array; otherwise raises "Array.<member> 関数の this が Array
// ではありません" and gives null.
VNArray *ThisArray(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember)
{
    // Dereferencing first lets a variable that leads to an array serve as this. A null this fails
    // in the same way as an object of another type.
    VNArray *pArray = KSystem::TypedCast<VNArray>(pThis != nullptr ? pThis->Dereference() : nullptr);
    if (pArray == nullptr)
    {
        KSystem::KString strMessage(L"Array.");
        strMessage.AppendText(pwszMember);
        strMessage.AppendText(L" 関数の this が Array ではありません");
        pContext->ThrowException(strMessage.GetTerminatedText());
    }
    return pArray;
}

// The value an element is made of: the argument's dereferenced value (null
// when missing) with a count, cast to the element class when there is one.
// A failed cast raises "<class> へ型変換できません" and gives null, which is
// still stored.
VNObject *ElementValue(VNContext *pContext, VNArray *pArray, VNObject *pArgument)
{
    // An absent argument and one that dereferences to null are the same from here on. The result
    // carries its own count, which the callers hand on to AppendValue or InsertValue.
    VNObject *pValue = pArgument != nullptr ? pArgument->Dereference() : nullptr;
    VNClass *pElementClass = pArray->GetElementClass();
    // A number held by a typed variable or another element is copied, so
    // that the element keeps the value it was given.
    if (pElementClass == nullptr)
        return pValue == pArgument ? pContext->CopyIfShared(pValue) : pValue != nullptr ? pValue->AddRef() : nullptr;
    // Any null from the cast raises, whatever the argument was. The callers do not test for it:
    // they store the null and go on with the exception pending.
    VNObject *pCast = pElementClass->CastValue(pContext, pValue, 0);
    if (pCast == nullptr)
    {
        KSystem::KString strMessage(pElementClass->GetName());
        strMessage.AppendText(L" へ型変換できません");
        pContext->ThrowException(strMessage.GetTerminatedText());
    }
    return pCast;
}

VNObject *ArgumentAt(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex)
{
    return nIndex < nArguments ? ppArguments[nIndex] : nullptr;
}

VNObject *ArrayLength(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // No cast to VNArray here or in indexOf: the virtual GetElementCount answers for whatever
    // object this is, so only a null this raises.
    if (pThis == nullptr)
    {
        VNNativeObject::RaiseNullThis(pContext);
        return nullptr;
    }
    return pContext->NewInteger(pThis->GetElementCount(), 7);
}

VNObject *ArrayClear(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNArray *pArray = ThisArray(pContext, pThis, L"clear");
    if (pArray != nullptr)
        pArray->RemoveAll(pContext);
    return nullptr;
}

VNObject *ArrayIndexOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    if (pThis == nullptr)
    {
        VNNativeObject::RaiseNullThis(pContext);
        return nullptr;
    }
    VNObject *pArgument = ArgumentAt(ppArguments, nArguments, 0);
    VNObject *pSought = pArgument != nullptr ? pArgument->Dereference() : nullptr;
    // A negative start searches from 0; one at or past the count finds
    // nothing.
    int64_t nFrom = VNContext::KArgList(ppArguments, nArguments).GetInt64At(1, 0);
    if (nFrom < 0)
        nFrom = 0;
    int64_t nFound = -1;
    // The index runs in 64 bits and is narrowed only once it is known to be below the count: a
    // start of 2^32 fails the first test and gives -1, where a narrowed one would begin at 0.
    for (uint64_t i = (uint64_t)nFrom; nFound < 0 && i < pThis->GetElementCount(); i++)
    {
        VNObject *pElement = pThis->GetElementAt(pContext, (uint32_t)i);
        // A null element matches only a null sought value, and Equals is never called through
        // null. The element's count is needed for the comparison alone and is released on every
        // pass, found or not.
        bool bFound = pElement != nullptr ? pElement->Equals(pSought) : pSought == nullptr;
        pContext->ReleaseObject(pElement);
        if (bFound)
            nFound = (int64_t)i;
    }
    return pContext->NewInteger(nFound, 7);
}

VNObject *ArrayAdd(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNArray *pArray = ThisArray(pContext, pThis, L"add");
    if (pArray == nullptr)
        return nullptr;
    // Answered before ElementValue runs, so a full array casts nothing and leaves no counted value
    // over.
    if (pArray->IsFull())
        return pContext->NewBoolean(false);
    pArray->AppendValue(ElementValue(pContext, pArray, ArgumentAt(ppArguments, nArguments, 0)));
    return pContext->NewBoolean(true);
}

// Insertion and removal: indices are compared in 64 bits, so an index of
// 2^32 or more is out of range rather than wrapped onto a small one.
VNObject *ArrayInsert(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNArray *pArray = ThisArray(pContext, pThis, L"add");
    if (pArray == nullptr)
        return nullptr;
    // A negative index becomes a huge unsigned one: -1 turns into 2^64 - 1 and fails the test
    // below. An index equal to the count passes and appends, so with 3 elements 0 to 3 are
    // accepted.
    uint64_t nIndex = (uint64_t)VNContext::KArgList(ppArguments, nArguments).GetInt64At(0, 0);
    if (pArray->IsFull() || nIndex > pArray->GetElementCount())
    {
        pContext->ThrowException(L"指標が範囲内でないか配列長を拡張できません", c_wszOutOfBounds);
        return nullptr;
    }
    VNObject *pValue = ElementValue(pContext, pArray, ArgumentAt(ppArguments, nArguments, 1));
    // InsertValue takes over the value's count even when it fails, so there is nothing to release
    // here.
    if (!pArray->InsertValue(pContext, (uint32_t)nIndex, pValue))
        pContext->ThrowException(L"指標が範囲内でないか配列長を拡張できません", c_wszOutOfBounds);
    return nullptr;
}

VNObject *ArrayRemove(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNArray *pArray = ThisArray(pContext, pThis, L"remove");
    if (pArray == nullptr)
        return nullptr;
    // A missing index, or one that is no integer, counts as 0: remove() takes out the first
    // element.
    int64_t nValue = 0;
    VNObject *pArgument = ArgumentAt(ppArguments, nArguments, 0);
    if (pArgument == nullptr || !pArgument->AsInteger(nValue))
        nValue = 0;
    uint64_t nIndex = (uint64_t)nValue;
    // -1 wraps to 2^64 - 1 and raises. The count itself goes through to TakeAt, which gives null
    // for it: with 3 elements, 0 to 2 give an element, 3 gives null and 4 raises.
    if (nIndex > pArray->GetElementCount())
    {
        pContext->ThrowException(L"指標が範囲内ではありません", c_wszOutOfBounds);
        return nullptr;
    }
    return pArray->TakeAt((uint32_t)nIndex);
}

// Appends (push) or inserts at the front (unshift); the limit raises.
bool PutElement(VNContext *pContext, VNArray *pArray, VNObject **ppArguments, uint32_t nArguments, bool bFront)
{
    // Tested before the value is made, because AppendValue does not check the limit itself.
    if (pArray->IsFull())
    {
        pContext->ThrowException(L"配列長を拡張できません", c_wszOutOfBounds);
        return false;
    }
    VNObject *pValue = ElementValue(pContext, pArray, ArgumentAt(ppArguments, nArguments, 0));
    if (!bFront)
    {
        pArray->AppendValue(pValue);
        return true;
    }
    if (pArray->InsertValue(pContext, 0, pValue))
        return true;
    pContext->ThrowException(L"配列長を拡張できません", c_wszOutOfBounds);
    return false;
}

VNObject *ArrayPush(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNArray *pArray = ThisArray(pContext, pThis, L"push");
    if (pArray == nullptr || !PutElement(pContext, pArray, ppArguments, nArguments, false))
        return nullptr;
    return pContext->NewInteger(pArray->GetElementCount(), 7);
}

VNObject *ArrayUnshift(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNArray *pArray = ThisArray(pContext, pThis, L"unshift");
    if (pArray != nullptr)
        PutElement(pContext, pArray, ppArguments, nArguments, true);
    return nullptr;
}

VNObject *ArrayPop(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNArray *pArray = ThisArray(pContext, pThis, L"pop");
    // The empty test comes first because count - 1 would wrap to 0xFFFFFFFF.
    if (pArray == nullptr || pArray->GetElementCount() == 0)
        return nullptr;
    return pArray->TakeAt(pArray->GetElementCount() - 1);
}

VNObject *ArrayShift(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNArray *pArray = ThisArray(pContext, pThis, L"shift");
    // An empty array needs no test: index 0 is then not below the count, and TakeAt gives null.
    return pArray != nullptr ? pArray->TakeAt(0) : nullptr;
}

} // namespace

bool VNArray::InsertValue(VNContext *pContext, uint32_t nIndex, VNObject *pValue)
{
    // The index is tested before InsertAt sees it, and a negative result from InsertAt is a
    // failure. Neither the limit nor the element class is looked at, so callers test IsFull and
    // convert the value first.
    if (nIndex > m_arrayElements.GetLength() || m_arrayElements.InsertAt(nIndex, pValue) < 0)
    {
        pContext->ReleaseObject(pValue);
        return false;
    }
    return true;
}

VNObject *VNArray::TakeAt(uint32_t nIndex)
{
    if (nIndex >= m_arrayElements.GetLength())
        return nullptr;
    // The pointer is read before RemoveAt closes the gap over its slot. The count is not released:
    // it goes to the caller, and the natives return it as their result.
    VNObject *pElement = m_arrayElements[nIndex];
    m_arrayElements.RemoveAt(nIndex);
    return pElement;
}

void VNArrayClass::DefineMembers(VNContext *pContext)
{
    KSystem::KParserErrorTracer tracer;
    AddNativeMethod(pContext, &tracer, L"length", L"int", L"", &ArrayLength, VNFunctionPrototype::flagConst, nullptr);
    AddNativeMethod(pContext, &tracer, L"clear", nullptr, L"", &ArrayClear, 0, nullptr);
    DefineElementMembers(pContext);
}

void VNArrayClass::DefineElementMembers(VNContext *pContext)
{
    static const wchar_t *const s_apwszMembers[] = {L"indexOf", L"add",   L"remove", L"push",
                                                    L"pop",     L"shift", L"unshift"};
    // Removing the names first lets a repeated call replace the members instead of declaring them
    // twice.
    for (const wchar_t *pwszMember : s_apwszMembers)
        RemoveMethod(pContext, pwszMember);
    KSystem::KString strType =
        GetElementClass() != nullptr ? GetElementClass()->GetQualifiedName() : KSystem::KString(L"Object");
    // This pointer and pwszObject look into the strings, which must stay unchanged until the last
    // AddNativeMethod; the longer lists are built in copies. For an element class named String
    // these read "String obj", "String obj, int from = 0" and "int index, String obj".
    const wchar_t *pwszType = strType.GetTerminatedText();
    KSystem::KString strObject(strType);
    strObject.AppendText(L" obj");
    KSystem::KString strIndexOf(strObject);
    strIndexOf.AppendText(L", int from = 0");
    KSystem::KString strInsert(L"int index, ");
    strInsert.Append(strObject);

    KSystem::KParserErrorTracer tracer;
    const wchar_t *pwszObject = strObject.GetTerminatedText();
    AddNativeMethod(pContext, &tracer, L"indexOf", L"int", strIndexOf.GetTerminatedText(), &ArrayIndexOf,
                    VNFunctionPrototype::flagConst, nullptr);
    AddNativeMethod(pContext, &tracer, L"add", L"boolean", pwszObject, &ArrayAdd, 0, nullptr);
    AddNativeMethod(pContext, &tracer, L"add", nullptr, strInsert.GetTerminatedText(), &ArrayInsert, 0, nullptr);
    AddNativeMethod(pContext, &tracer, L"remove", pwszType, L"int index", &ArrayRemove, 0, nullptr);
    AddNativeMethod(pContext, &tracer, L"push", L"int", pwszObject, &ArrayPush, 0, nullptr);
    AddNativeMethod(pContext, &tracer, L"pop", pwszType, L"", &ArrayPop, 0, nullptr);
    AddNativeMethod(pContext, &tracer, L"shift", pwszType, L"", &ArrayShift, 0, nullptr);
    AddNativeMethod(pContext, &tracer, L"unshift", nullptr, pwszObject, &ArrayUnshift, 0, nullptr);
}

} // namespace Velnor
