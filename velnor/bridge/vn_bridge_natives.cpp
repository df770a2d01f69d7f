#include "velnor/bridge/vn_bridge_natives.h"

#include "common/kovara/ksys_interlocked.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "velnor/bridge/vn_bridge_support.h"
#include "velnor/bridge/vn_pointer_mapper.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_class.h"
#include "velnor/vn_function.h"

using NXSKovara2Processor::Context;
using namespace Velnor;
using namespace Velnor::Bridge;

namespace Velnor {
namespace Bridge {

const wchar_t g_wszNoMemory[] = L"メモリを確保できません";

NXSKovara2::ThreadObject *ForeignOwnerThread(NXSKovara2::Object *pOwner)
{
    if (pOwner->GetRuntimeClass() == &NXSKovara2::ThreadObject::m_RuntimeClass)
        return static_cast<NXSKovara2::ThreadObject *>(pOwner);
    return static_cast<NXSKovara2::ThreadObject *>(pOwner->DynamicCast(&NXSKovara2::ThreadObject::m_RuntimeClass));
}

uint32_t SlotsLeft(Context *pContext, const void *pArguments)
{
    return SlotsLeft(OwnerThread(pContext), pArguments);
}

void ArgumentArray::Take(uint32_t nLeft, VNContext *pScript, const void *pArguments, uint32_t nCountSlot)
{
    // The count is outside input for the native: it may name no more slots
    // than the stack holds after it.
    if (nLeft <= nCountSlot)
    {
        pScript->ThrowException(L"引数が多すぎます");
        return;
    }
    const uint64_t nCount = static_cast<uint32_t>(Slot(pArguments, nCountSlot));
    if (nCount > nLeft - nCountSlot - 1)
    {
        pScript->ThrowException(L"引数が多すぎます");
        return;
    }
    if (nCount > fixedCount)
    {
        m_ppValues = static_cast<VNObject **>(nsl_stub_malloc(static_cast<size_t>(nCount) * sizeof(VNObject *)));
        if (m_ppValues == nullptr)
        {
            m_ppValues = m_apFixed;
            pScript->ThrowException(g_wszNoMemory);
            return;
        }
    }
    m_nCount = static_cast<uint32_t>(nCount);
    for (uint32_t i = 0; i < m_nCount; ++i)
        m_ppValues[i] = Value(pArguments, nCountSlot + 1 + i);
    m_bValid = true;
}

namespace {

// The class chain walk of AsMapper, out of its inline path.
__attribute__((noinline)) VNPointerMapper *DerivedMapper(NXSKovara2::Object *pObject)
{
    return static_cast<VNPointerMapper *>(pObject->DynamicCast(&VNPointerMapper::m_RuntimeClass));
}

// The object as a mapper, or null.
inline VNPointerMapper *AsMapper(NXSKovara2::Object *pObject)
{
    if (pObject == nullptr)
        return nullptr;
    // Every element access asks: the mapper's own class is answered without
    // walking the class chain.
    if (pObject->GetRuntimeClass() == &VNPointerMapper::m_RuntimeClass)
        return static_cast<VNPointerMapper *>(pObject);
    return DerivedMapper(pObject);
}

// Gives up one raw pointer of a mapper: true when it was the last.
bool ReleaseLastPointer(NXSKovara2::Object *pObject)
{
    VNPointerMapper *pMapper = AsMapper(pObject);
    return pMapper != nullptr && pMapper->ReleasePointerReference() == 0;
}

} // namespace

VNPointerMapper *FindMapper(Context *pContext, uint64_t nPointer)
{
    NXSKovara2::StandardVM *pVM = pContext->m_pVM;
    if (pVM == nullptr || nPointer == 0)
        return nullptr;
    NXSKovara2::Object *pObject;
    {
        NXSKovara2::VMLock lock(pVM);
        pObject = pVM->LookupObject(HandleOfPointer(nPointer));
    }
    return AsMapper(pObject);
}

uint64_t PublishMapper(Context *pContext, VNContext *pScript, VNArrayBuffer *pBuffer, uint32_t nOffset,
                       uint32_t nLength)
{
    NXSKovara2::StandardVM *pVM = pContext->m_pVM;
    VNPointerMapper *pMapper = pVM != nullptr ? new VNPointerMapper() : nullptr;
    if (pMapper == nullptr)
    {
        pScript->ReleaseObject(pBuffer);
        pScript->ThrowException(g_wszNoMemory);
        return 0;
    }
    pMapper->SetRange(pBuffer, nOffset, nLength);
    // A free slot takes the mapper under the VM's own lock.
    return RegisterMapper(pVM, pScript, pMapper, pVM->AddObjectInPlace(pMapper, 0));
}

uint64_t RegisterMapper(NXSKovara2::StandardVM *pVM, VNContext *pScript, VNPointerMapper *pMapper,
                        NXSKovara2::Address address)
{
    // Only a table that must grow (its array moves under lookups that take
    // no lock) stops every running context first.
    if (address.nHandle == 0)
    {
        NXSKovara2Processor::LockGlobal();
        address = pVM->AddObject(pMapper, 0);
        NXSKovara2Processor::UnlockGlobal();
    }
    if (address.nHandle == 0)
    {
        // Never registered: the mapper goes with its buffer reference.
        delete pMapper;
        pScript->ThrowException(g_wszNoMemory);
        return 0;
    }
    return static_cast<uint64_t>(address.nHandle) << 32 | address.nOffset;
}

} // namespace Bridge
} // namespace Velnor

// Reference counting ---------------------------------------------------------------

const wchar_t *nxs_nakedcall___nvn_add_ref(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_add_ref)
    (void)pScript;
    VNObject *pValue = Value(pArguments, 0);
    if (pValue != nullptr)
        pValue->AddRef();
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_release_ref(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_release_ref)
    pScript->ReleaseObject(Value(pArguments, 0));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_add_ptr_ref(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_add_ptr_ref)
    (void)pScript;
    VNPointerMapper *pMapper = FindMapper(pContext, Slot(pArguments, 0));
    if (pMapper != nullptr)
        pMapper->AddPointerReference();
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_release_ptr_ref(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_release_ptr_ref)
    (void)pScript;
    // The look-up, the count and the removal under one hold of the VM lock.
    // The last mapper released is kept by the context for its next bind,
    // its buffer let go at once.
    const uint64_t nPointer = Slot(pArguments, 0);
    if (pContext->m_pVM != nullptr && nPointer != 0 &&
        pContext->m_pVM->ReleaseDataObject(HandleOfPointer(nPointer), pContext, &ReleaseLastPointer, true))
    {
        VNPointerMapper *pKept = AsMapper(pContext->m_pSpareObject);
        if (pKept != nullptr)
            pKept->Recycle();
    }
    return nullptr;
}

// Raw pointers ---------------------------------------------------------------------

const wchar_t *nxs_nakedcall___nvn_realize_pointer(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_realize_pointer)
    VNObject *pValue = Value(pArguments, 0);
    VNObject *pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pTarget);
    uint64_t nResult = 0;
    if (pPointer != nullptr)
    {
        VNArrayBuffer *pBuffer = pPointer->GetBuffer();
        if (pBuffer != nullptr)
            pBuffer->AddRef();
        nResult = PublishMapper(pContext, pScript, pBuffer, pPointer->GetOffset(), pPointer->GetWindowLength());
    }
    SetResult(pContext, nResult);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_bound_pointer(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_bound_pointer)
    const uint64_t nPointer = Slot(pArguments, 0);
    uint32_t nLength = static_cast<uint32_t>(Slot(pArguments, 1));
    const uint32_t nOffset = static_cast<uint32_t>(nPointer);
    NXSKovara2::StandardVM *pVM = pContext->m_pVM;
    uint64_t nResult = 0;
    if (pVM == nullptr || nPointer == 0)
    {
        SetResult(pContext, nResult);
        return nullptr;
    }
    // The look-up of the range and the registration of the bound mapper
    // under one hold of the VM lock (the block is had before it).
    // The mapper this context kept at its last release, else a new one.
    VNPointerMapper *pBound = AsMapper(pContext->m_pSpareObject);
    if (pBound != nullptr)
        pContext->m_pSpareObject = nullptr;
    else
        pBound = new VNPointerMapper();
    bool bRange = false;
    NXSKovara2::Address address = {0, 0};
    {
        NXSKovara2::VMLock lock(pVM);
        VNPointerMapper *pMapper = AsMapper(pVM->LookupObject(HandleOfPointer(nPointer)));
        // Without wrap-around: an offset past the range gives nothing, and
        // the length never reaches beyond the range's end.
        if (pMapper != nullptr && nOffset <= pMapper->GetLength())
        {
            bRange = true;
            const uint32_t nRest = pMapper->GetLength() - nOffset;
            if (nLength > nRest)
                nLength = nRest;
            VNArrayBuffer *pBuffer = pMapper->GetArrayBuffer();
            if (pBound != nullptr)
            {
                if (pBuffer != nullptr)
                    pBuffer->AddRef();
                pBound->SetRange(pBuffer, pMapper->GetOffset() + nOffset, nLength);
                address = pVM->AddObjectInPlaceHeld(pBound, 0);
                // The caller's next access goes through the new handle: its
                // record, made while the mapper cannot go, is entered in the
                // caller's caches at once.
                NXSKovara2::BlockRecord record = {address.nHandle, 0, 0, nullptr};
                if (address.nHandle != 0 && pBound->GetBuffer(&record) != nullptr)
                    pContext->PrimeTranslation(record);
            }
        }
    }
    if (!bRange)
        delete pBound;
    else if (pBound == nullptr)
        pScript->ThrowException(g_wszNoMemory);
    else
        nResult = RegisterMapper(pVM, pScript, pBound, address);
    SetResult(pContext, nResult);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_create_pointer(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_create_pointer)
    // The whole slot: a negative count asks for nothing, a huge one fails
    // before anything is made.
    int64_t nBytes = static_cast<int64_t>(Slot(pArguments, 0));
    if (nBytes < 0)
        nBytes = 0;
    uint64_t nResult = 0;
    VNArrayBuffer *pBuffer = nullptr;
    if (static_cast<uint64_t>(nBytes) <= VNArrayBuffer::maxBytes)
        pBuffer = new VNArrayBuffer(pScript->GetClassAt(VNContext::classArrayBuffer));
    if (pBuffer != nullptr && pBuffer->Allocate(static_cast<uint64_t>(nBytes)) != 0)
    {
        pScript->ReleaseObject(pBuffer);
        pBuffer = nullptr;
    }
    if (pBuffer == nullptr)
        pScript->ThrowException(g_wszNoMemory);
    else
        nResult = PublishMapper(pContext, pScript, pBuffer, 0, pBuffer->GetLength());
    SetResult(pContext, nResult);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_new_pointer(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_new_pointer)
    VNClass *pClass = Host<VNClass>(pArguments, 0);
    // The third slot tells how the compiled code had the pointer: bit 0, it
    // only stepped by ++ and -- from the window it was bound with; bit 1, it
    // is a new pointer (assigned, or made by + or -), never stepped; bits 2
    // and 3, it is the result of + or - (a new pointer), which the operator
    // refuses past the end of the window it moved in or before the start of
    // the buffer; bit 4, it is the pointer an element reference is read
    // through, which has no window before the start of the buffer (the
    // element's place is not known there, so the read raises the index
    // error rather than reach another element).
    const uint64_t nHow = Slot(pArguments, 2);
    const bool bStepped = (nHow & 1) != 0;
    const bool bMadeAnew = (nHow & 2) != 0;
    const bool bAdded = (nHow & 4) != 0;
    const bool bSubtracted = (nHow & 8) != 0;
    const bool bElement = (nHow & 16) != 0;
    const uint64_t nPointer = Slot(pArguments, 1);
    VNObject *pValue = pClass != nullptr ? pClass->NewDefaultValue(pScript) : nullptr;
    VNTypedArrayPointer *pTyped = KSystem::TypedCast<VNTypedArrayPointer>(pValue);
    if (pTyped == nullptr)
    {
        pScript->ThrowException(L"ポインタオブジェクトの構築に失敗しました");
        pScript->ReleaseObject(pValue);
        SetValue(pContext, nullptr);
        return nullptr;
    }
    VNPointerMapper *pMapper = FindMapper(pContext, nPointer);
    if (pMapper != nullptr)
    {
        // The offset within the range is signed: a pointer stepped before
        // the range's start belongs to the range still (HandleOfPointer).
        // Before the buffer's start the window stops at 0, as -- leaves a
        // script pointer there; it ends where the range ends, as -- and ++
        // keep the end of a script pointer's window.
        const int64_t nRelative = static_cast<int32_t>(static_cast<uint32_t>(nPointer));
        VNArrayBuffer *pBuffer = pMapper->GetArrayBuffer();
        int64_t nStart = pMapper->GetOffset();
        int64_t nEnd = nStart + pMapper->GetLength();
        int64_t nAt = nStart + nRelative;
        if ((bAdded && nAt > nEnd) || (bSubtracted && nAt < 0))
        {
            pScript->ThrowException(bAdded ? L"+ 演算子は評価されませんでした" : L"- 演算子は評価されませんでした");
            pScript->ReleaseObject(pValue);
            SetValue(pContext, nullptr);
            return nullptr;
        }
        if (bStepped && pBuffer != nullptr)
        {
            // The parameter was bound as a new pointer to the caller's: one
            // at or past the buffer's end is the empty window at 0, and the
            // window ends with the buffer at the latest; its steps start
            // there.
            const int64_t nSize = pBuffer->GetLength();
            if (nStart >= nSize)
                nStart = nEnd = 0;
            else if (nEnd > nSize)
                nEnd = nSize;
            nAt = nStart + nRelative;
        }
        if (nAt < 0 && bElement)
        {
            SetValue(pContext, pValue);
            return nullptr;
        }
        if (nAt < 0)
            nAt = 0;
        const int64_t nLength = nEnd > nAt ? nEnd - nAt : 0;
        if (pBuffer != nullptr)
            pBuffer->AddRef();
        const bool bFits = nAt <= 0xFFFFFFFF;
        pTyped->SetView(pScript, pBuffer, pTyped->GetKind(), bFits ? static_cast<uint32_t>(nAt) : 0xFFFFFFFFu, nLength);
        // A pointer that only stepped has the window its steps left, at or
        // past the buffer's end too, as ++ and -- move a script pointer's
        // window in place.  Any other is the new pointer SetView makes, save
        // that past the end of its buffer, where a script pointer gets only
        // by ++ (p + n refuses to go there), it keeps its offset with an
        // empty window (SetView would put the window at 0); one exactly at
        // the end stays at 0, as p + n, p += n and an assignment leave a
        // script pointer there.  A new pointer past the end is at 0 too, as
        // an assignment leaves one.
        if (pBuffer != nullptr && bFits && (bStepped || (!bMadeAnew && nLength == 0 && nAt > pBuffer->GetLength())))
            pTyped->SetWindowAt(static_cast<uint32_t>(nAt), static_cast<uint32_t>(nLength));
    }
    SetValue(pContext, pValue);
    return nullptr;
}

namespace {

// The class constructed with the arguments of the call native's slots; null
// when the count does not fit, the argument array cannot be had or the
// constructor gives none.
VNObject *ConstructFromSlots(NXSKovara2::ThreadObject *pThread, VNContext *pScript, void *pArguments)
{
    VNClass *pClass = Host<VNClass>(pArguments, 0);
    ArgumentArray arguments(pThread, pScript, pArguments, 1);
    if (!arguments.Valid())
        return nullptr;
    VNObject *pArray = pScript->NewArray(VNArray::noLimit, nullptr);
    if (pArray == nullptr)
    {
        pScript->ThrowException(g_wszNoMemory);
        return nullptr;
    }
    for (uint32_t i = 0; i < arguments.Count(); ++i)
    {
        VNObject *pArgument = arguments.Values()[i];
        if (pArgument != nullptr)
            pArgument->AddRef();
        pScript->ReleaseObject(pArray->SetElementAt(pScript, i, pArgument));
    }
    VNObject *pResult = pClass != nullptr ? pClass->Construct(pScript, pArray) : nullptr;
    pScript->ReleaseObject(pArray);
    return pResult;
}

} // namespace

const wchar_t *nxs_nakedcall___nvn_new_Pointer(Context *pContext, void *pArguments)
{
    VN_BRIDGE_THREAD_CONTEXT(pThread, pScript, nxs_nakedcall___nvn_new_Pointer)
    VNObject *pObject = ConstructFromSlots(pThread, pScript, pArguments);
    VNTypedArrayPointer *pTyped = KSystem::TypedCast<VNTypedArrayPointer>(pObject);
    uint64_t nResult = 0;
    if (pTyped != nullptr)
    {
        // The whole buffer from its first byte, not the window.
        VNArrayBuffer *pBuffer = pTyped->GetBuffer();
        if (pBuffer != nullptr)
            pBuffer->AddRef();
        nResult = PublishMapper(pContext, pScript, pBuffer, 0, pBuffer != nullptr ? pBuffer->GetLength() : 0);
    }
    else
    {
        pScript->ThrowException(L"バッファポインタの構築に失敗しました");
    }
    pScript->ReleaseObject(pObject);
    SetResult(pContext, nResult);
    return nullptr;
}

// Values and conversions -----------------------------------------------------------

const wchar_t *nxs_nakedcall___nvn_new_Array(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_new_Array)
    VNObject *pArray = pScript->NewArray(static_cast<uint32_t>(Slot(pArguments, 1)), Host<VNClass>(pArguments, 0));
    if (pArray == nullptr)
        pScript->ThrowException(g_wszNoMemory);
    SetValue(pContext, pArray);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_new_String(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_new_String)
    KSystem::KString strText;
    const uint64_t nAddress = Slot(pArguments, 0);
    if (nAddress != 0 && pContext->m_pVM != nullptr)
        NXSKovara2::VirtualMachine::KFormatVarArg::CopyText(pContext->m_pVM, strText, nAddress);
    SetValue(pContext, pScript->NewString(strText.GetLength() != 0 ? strText.GetTerminatedText() : L""));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_new_Object(Context *pContext, void *pArguments)
{
    VN_BRIDGE_THREAD_CONTEXT(pThread, pScript, nxs_nakedcall___nvn_new_Object)
    SetValue(pContext, ConstructFromSlots(pThread, pScript, pArguments));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_new_integer(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_new_integer)
    SetValue(pContext, pScript->NewInteger(static_cast<int64_t>(Slot(pArguments, 0)), VNInteger::kindInt64));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_new_real_number(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_new_real_number)
    const uint64_t nBits = Slot(pArguments, 0);
    double rValue;
    std::memcpy(&rValue, &nBits, sizeof(rValue));
    SetValue(pContext, pScript->NewNumber(rValue));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_realize_integer(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_realize_integer)
    VNObject *pValue = Value(pArguments, 0);
    int64_t nValue = 0;
    if (pValue == nullptr || !pValue->AsInteger(nValue))
    {
        nValue = 0;
        pScript->ThrowException(L"整数へ変換できません");
    }
    SetResult(pContext, static_cast<uint64_t>(nValue));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_realize_real_number(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_realize_real_number)
    VNObject *pValue = Value(pArguments, 0);
    double rValue = 0.0;
    if (pValue == nullptr || !pValue->AsNumber(rValue))
    {
        rValue = 0.0;
        pScript->ThrowException(L"数値へ変換できません");
    }
    uint64_t nBits;
    std::memcpy(&nBits, &rValue, sizeof(nBits));
    SetResult(pContext, nBits);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_cast_object(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_cast_object)
    VNClass *pClass = Host<VNClass>(pArguments, 0);
    VNObject *pValue = Value(pArguments, 1);
    VNObject *pResult = nullptr;
    if (pValue != nullptr)
    {
        pResult = pClass != nullptr
                      ? pClass->CastValue(pScript, pValue, static_cast<int>(static_cast<uint32_t>(Slot(pArguments, 2))))
                      : nullptr;
        if (pResult == nullptr)
        {
            KSystem::KString strMessage(pValue->GetScriptClassName(), -1);
            strMessage.AppendText(L" から ");
            if (pClass != nullptr)
                strMessage.Append(pClass->GetName());
            strMessage.AppendText(L" へキャストできません");
            pScript->ThrowException(strMessage.GetTerminatedText());
        }
    }
    SetValue(pContext, pResult);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_clone_object(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_clone_object)
    VNObject *pValue = Value(pArguments, 0);
    SetValue(pContext, pValue != nullptr ? pValue->CloneDeep(pScript) : nullptr);
    return nullptr;
}

// Calls -------------------------------------------------------------------------------

namespace {

// The prototype a compiled call runs: the one it names, unless its count
// word asks for the test of the arguments and they do not fit; then the
// overload the interpreter's choice finds among the function's prototypes
// for these values, or none after raising the interpreter's text.  Calls
// whose arguments fit by their static classes skip the test.
VNFunctionPrototype *CheckedPrototype(VNContext *pScript, VNFunctionPrototype *pPrototype, uint64_t nCountWord,
                                      VNObject **ppValues, uint32_t nCount)
{
    if ((nCountWord & VNFunctionPrototype::callCheckArguments) == 0 ||
        pPrototype->GetCurrent()->Accepts(ppValues, nCount))
        return pPrototype;
    VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pPrototype->GetCurrent()->m_pFunction);
    VNFunctionPrototype *pFound = pFunction != nullptr ? pFunction->FindPrototype(ppValues, nCount) : nullptr;
    if (pFound == nullptr)
        pScript->ThrowException(L"関数の呼び出しで引数がプロトタイプに一致しません");
    return pFound;
}

} // namespace

const wchar_t *nxs_nakedcall___nvn_call_function_virtual(Context *pContext, void *pArguments)
{
    VN_BRIDGE_THREAD_CONTEXT(pThread, pScript, nxs_nakedcall___nvn_call_function_virtual)
    SetValue(pContext, nullptr);
    ArgumentArray arguments(pThread, pScript, pArguments, 3);
    if (!arguments.Valid())
        return nullptr;
    const wchar_t *pwszName = Host<const wchar_t>(pArguments, 0);
    const VNFunctionPrototype *pChosen = Host<const VNFunctionPrototype>(pArguments, 1);
    VNObject *pThis = Value(pArguments, 2);
    VNObject *pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    VNClass *pClass = pTarget != nullptr ? pThis->GetDereferencedClass() : nullptr;
    // The method found goes back however the call ends, a C++ exception out
    // of a host function included.
    struct MethodHold
    {
        VNContext *m_pScript;
        VNObject *m_pMethod;
        ~MethodHold() { m_pScript->ReleaseObject(m_pMethod); }
    } hold = {pScript, pClass != nullptr && pwszName != nullptr ? pClass->FindMethod(pwszName) : nullptr};
    VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(hold.m_pMethod);
    // The overload the compiler chose is found again by its signature in the
    // run-time class's list, whose order a derived class may change.
    VNFunctionPrototype *pPrototype =
        pFunction != nullptr && pChosen != nullptr ? pFunction->FindSameSignature(pChosen) : nullptr;
    if (pPrototype == nullptr)
    {
        pScript->ThrowException(L"関数が見つかりません");
        return nullptr;
    }
    pPrototype = CheckedPrototype(pScript, pPrototype, Slot(pArguments, 3), arguments.Values(), arguments.Count());
    if (pPrototype != nullptr)
        SetValue(pContext, pScript->CallPrototype(pPrototype, pThis, arguments.Values(), arguments.Count(), 1));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_call_function_obj(Context *pContext, void *pArguments)
{
    VN_BRIDGE_THREAD_CONTEXT(pThread, pScript, nxs_nakedcall___nvn_call_function_obj)
    SetValue(pContext, nullptr);
    ArgumentArray arguments(pThread, pScript, pArguments, 2);
    if (!arguments.Valid())
        return nullptr;
    VNObject *pValue = Value(pArguments, 0);
    VNFunctionObject *pFunction =
        KSystem::TypedCast<VNFunctionObject>(pValue != nullptr ? pValue->Dereference() : nullptr);
    if (pFunction == nullptr)
    {
        pScript->ThrowException(L"関数ではありません");
        return nullptr;
    }
    SetValue(pContext,
             pScript->CallFunction(pFunction, Value(pArguments, 1), arguments.Values(), arguments.Count(), 1, nullptr));
    return nullptr;
}

namespace {

// The prototype of slot 0 called with this of slot 1; null after raising
// "関数が見つかりません" when there is no prototype.
VNObject *CallSlotPrototype(VNContext *pScript, const void *pArguments, VNObject **ppValues, uint32_t nCount)
{
    VNFunctionPrototype *pPrototype = Host<VNFunctionPrototype>(pArguments, 0);
    if (pPrototype == nullptr)
    {
        pScript->ThrowException(L"関数が見つかりません");
        return nullptr;
    }
    pPrototype = CheckedPrototype(pScript, pPrototype, Slot(pArguments, 2), ppValues, nCount);
    return pPrototype != nullptr ? pScript->CallPrototype(pPrototype, Value(pArguments, 1), ppValues, nCount, 0)
                                 : nullptr;
}

} // namespace

const wchar_t *nxs_nakedcall___nvn_call_function_proto(Context *pContext, void *pArguments)
{
    VN_BRIDGE_THREAD_CONTEXT(pThread, pScript, nxs_nakedcall___nvn_call_function_proto)
    SetValue(pContext, nullptr);
    // The usual few arguments go straight from the slots to an array here.
    VNObject *apValues[ArgumentArray::fixedCount];
    uint32_t nCount = 0;
    if (TakeFixedArguments(pThread, pArguments, 2, apValues, nCount))
    {
        SetValue(pContext, CallSlotPrototype(pScript, pArguments, apValues, nCount));
        return nullptr;
    }
    ArgumentArray arguments(pThread, pScript, pArguments, 2);
    if (arguments.Valid())
        SetValue(pContext, CallSlotPrototype(pScript, pArguments, arguments.Values(), arguments.Count()));
    return nullptr;
}

// Code positions and exceptions -------------------------------------------------------

const wchar_t *nxs_nakedcall___nvn_set_currrent_position(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_set_currrent_position)
    pScript->SetCurrentPlace(Host<void>(pArguments, 0), static_cast<int32_t>(Slot(pArguments, 1)));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_set_exception_position(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_set_exception_position)
    pScript->SetExceptionPlace(Host<void>(pArguments, 0), static_cast<int32_t>(Slot(pArguments, 1)));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_is_exception(Context *pContext, void *)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_is_exception)
    SetTruth(pContext, pScript->HasException());
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_throw_exception(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_throw_exception)
    const wchar_t *pwszMessage = Host<const wchar_t>(pArguments, 0);
    pScript->ThrowException(pwszMessage != nullptr ? pwszMessage : L"", Host<const wchar_t>(pArguments, 1));
    return nullptr;
}

// Member and element access ------------------------------------------------------------

const wchar_t *nxs_nakedcall___nvn_get_member_as(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_get_member_as)
    VNObject *pValue = Value(pArguments, 0);
    const wchar_t *pwszName = Host<const wchar_t>(pArguments, 1);
    if (pwszName == nullptr)
        pwszName = L"";
    VNObject *pResult = pValue != nullptr ? pValue->GetMember(pScript, pwszName) : nullptr;
    if (pResult == nullptr)
    {
        KSystem::KString strMessage;
        if (pValue != nullptr && pValue->Dereference() != nullptr)
        {
            strMessage.SetString(pwszName, -1);
            strMessage.AppendText(L" メンバが見つかりません");
            pScript->ThrowException(strMessage.GetTerminatedText());
        }
        else
        {
            strMessage.SetString(L"null ポインタに対して ", -1);
            strMessage.AppendText(pwszName);
            strMessage.AppendText(L" メンバを参照しています");
            pScript->ThrowException(strMessage.GetTerminatedText(), L"NullPointerException");
        }
    }
    SetValue(pContext, pResult);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_get_element_as(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_get_element_as)
    VNObject *pContainer = Value(pArguments, 0);
    VNObject *pIndex = Value(pArguments, 1);
    VNObject *pResult = nullptr;
    if (pIndex == nullptr)
        pScript->ThrowException(L"要素の参照で指標が null です");
    else if (pContainer == nullptr)
        pScript->ThrowException(L"null への要素参照です");
    else if (pIndex->IsInteger())
    {
        int64_t nIndex = 0;
        if (!pIndex->AsInteger(nIndex))
            nIndex = 0;
        if (nIndex < 0 || nIndex > 0x7FFFFFFF || static_cast<uint64_t>(nIndex) > pContainer->GetElementLimit())
            pScript->ThrowException(L"指標が範囲を超えています");
        else
            pResult = pContainer->GetElementAt(pScript, static_cast<uint32_t>(nIndex));
    }
    else
    {
        KSystem::KString strName;
        if (!pIndex->ToString(strName))
            pScript->ThrowException(L"要素の参照で指標型が不正です");
        else
            pResult = pContainer->GetMember(pScript, strName.GetTerminatedText());
    }
    SetValue(pContext, pResult);
    return nullptr;
}

// The table ---------------------------------------------------------------------------

const NXSKovara2::NativeRegistration Velnor::g_bridgeNatives[Velnor::bridgeNativeCount] = {
    {L"nxs_nakedcall___nvn_add_ptr_ref", reinterpret_cast<void *>(&nxs_nakedcall___nvn_add_ptr_ref)},
    {L"nxs_nakedcall___nvn_add_ref", reinterpret_cast<void *>(&nxs_nakedcall___nvn_add_ref)},
    {L"nxs_nakedcall___nvn_bound_pointer", reinterpret_cast<void *>(&nxs_nakedcall___nvn_bound_pointer)},
    {L"nxs_nakedcall___nvn_call_function_obj", reinterpret_cast<void *>(&nxs_nakedcall___nvn_call_function_obj)},
    {L"nxs_nakedcall___nvn_call_function_proto", reinterpret_cast<void *>(&nxs_nakedcall___nvn_call_function_proto)},
    {L"nxs_nakedcall___nvn_call_function_virtual",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_call_function_virtual)},
    {L"nxs_nakedcall___nvn_cast_object", reinterpret_cast<void *>(&nxs_nakedcall___nvn_cast_object)},
    {L"nxs_nakedcall___nvn_clone_object", reinterpret_cast<void *>(&nxs_nakedcall___nvn_clone_object)},
    {L"nxs_nakedcall___nvn_create_pointer", reinterpret_cast<void *>(&nxs_nakedcall___nvn_create_pointer)},
    {L"nxs_nakedcall___nvn_get_element_as", reinterpret_cast<void *>(&nxs_nakedcall___nvn_get_element_as)},
    {L"nxs_nakedcall___nvn_get_member_as", reinterpret_cast<void *>(&nxs_nakedcall___nvn_get_member_as)},
    {L"nxs_nakedcall___nvn_is_exception", reinterpret_cast<void *>(&nxs_nakedcall___nvn_is_exception)},
    {L"nxs_nakedcall___nvn_new_Array", reinterpret_cast<void *>(&nxs_nakedcall___nvn_new_Array)},
    {L"nxs_nakedcall___nvn_new_Object", reinterpret_cast<void *>(&nxs_nakedcall___nvn_new_Object)},
    {L"nxs_nakedcall___nvn_new_Pointer", reinterpret_cast<void *>(&nxs_nakedcall___nvn_new_Pointer)},
    {L"nxs_nakedcall___nvn_new_String", reinterpret_cast<void *>(&nxs_nakedcall___nvn_new_String)},
    {L"nxs_nakedcall___nvn_new_integer", reinterpret_cast<void *>(&nxs_nakedcall___nvn_new_integer)},
    {L"nxs_nakedcall___nvn_new_pointer", reinterpret_cast<void *>(&nxs_nakedcall___nvn_new_pointer)},
    {L"nxs_nakedcall___nvn_new_real_number", reinterpret_cast<void *>(&nxs_nakedcall___nvn_new_real_number)},
    {L"nxs_nakedcall___nvn_operator_add", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_add)},
    {L"nxs_nakedcall___nvn_operator_bit_and", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_bit_and)},
    {L"nxs_nakedcall___nvn_operator_bit_not", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_bit_not)},
    {L"nxs_nakedcall___nvn_operator_bit_or", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_bit_or)},
    {L"nxs_nakedcall___nvn_operator_bit_xor", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_bit_xor)},
    {L"nxs_nakedcall___nvn_operator_boolean", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_boolean)},
    {L"nxs_nakedcall___nvn_operator_decrement", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_decrement)},
    {L"nxs_nakedcall___nvn_operator_div", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_div)},
    {L"nxs_nakedcall___nvn_operator_equal", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_equal)},
    {L"nxs_nakedcall___nvn_operator_grater_equal",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_grater_equal)},
    {L"nxs_nakedcall___nvn_operator_grater_than", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_grater_than)},
    {L"nxs_nakedcall___nvn_operator_increment", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_increment)},
    {L"nxs_nakedcall___nvn_operator_instance_of", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_instance_of)},
    {L"nxs_nakedcall___nvn_operator_less_equal", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_less_equal)},
    {L"nxs_nakedcall___nvn_operator_less_than", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_less_than)},
    {L"nxs_nakedcall___nvn_operator_logical_and", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_logical_and)},
    {L"nxs_nakedcall___nvn_operator_logical_not", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_logical_not)},
    {L"nxs_nakedcall___nvn_operator_logical_or", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_logical_or)},
    {L"nxs_nakedcall___nvn_operator_mod", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_mod)},
    {L"nxs_nakedcall___nvn_operator_move", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move)},
    {L"nxs_nakedcall___nvn_operator_move_add", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move_add)},
    {L"nxs_nakedcall___nvn_operator_move_bit_and",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move_bit_and)},
    {L"nxs_nakedcall___nvn_operator_move_bit_or", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move_bit_or)},
    {L"nxs_nakedcall___nvn_operator_move_bit_xor",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move_bit_xor)},
    {L"nxs_nakedcall___nvn_operator_move_div", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move_div)},
    {L"nxs_nakedcall___nvn_operator_move_mod", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move_mod)},
    {L"nxs_nakedcall___nvn_operator_move_mul", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move_mul)},
    {L"nxs_nakedcall___nvn_operator_move_shift_left",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move_shift_left)},
    {L"nxs_nakedcall___nvn_operator_move_shift_left_arithmetic",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move_shift_left_arithmetic)},
    {L"nxs_nakedcall___nvn_operator_move_shift_right",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move_shift_right)},
    {L"nxs_nakedcall___nvn_operator_move_sub", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_move_sub)},
    {L"nxs_nakedcall___nvn_operator_mul", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_mul)},
    {L"nxs_nakedcall___nvn_operator_negate", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_negate)},
    {L"nxs_nakedcall___nvn_operator_not_equal", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_not_equal)},
    {L"nxs_nakedcall___nvn_operator_plus", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_plus)},
    {L"nxs_nakedcall___nvn_operator_pointer_equal",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_pointer_equal)},
    {L"nxs_nakedcall___nvn_operator_pointer_not_equal",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_pointer_not_equal)},
    {L"nxs_nakedcall___nvn_operator_shift_left", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_shift_left)},
    {L"nxs_nakedcall___nvn_operator_shift_right", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_shift_right)},
    {L"nxs_nakedcall___nvn_operator_shift_right_arithmetic",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_shift_right_arithmetic)},
    {L"nxs_nakedcall___nvn_operator_sub", reinterpret_cast<void *>(&nxs_nakedcall___nvn_operator_sub)},
    {L"nxs_nakedcall___nvn_ptr_operator_equal", reinterpret_cast<void *>(&nxs_nakedcall___nvn_ptr_operator_equal)},
    {L"nxs_nakedcall___nvn_ptr_operator_not_equal",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_ptr_operator_not_equal)},
    {L"nxs_nakedcall___nvn_realize_integer", reinterpret_cast<void *>(&nxs_nakedcall___nvn_realize_integer)},
    {L"nxs_nakedcall___nvn_realize_pointer", reinterpret_cast<void *>(&nxs_nakedcall___nvn_realize_pointer)},
    {L"nxs_nakedcall___nvn_realize_real_number", reinterpret_cast<void *>(&nxs_nakedcall___nvn_realize_real_number)},
    {L"nxs_nakedcall___nvn_release_ptr_ref", reinterpret_cast<void *>(&nxs_nakedcall___nvn_release_ptr_ref)},
    {L"nxs_nakedcall___nvn_release_ref", reinterpret_cast<void *>(&nxs_nakedcall___nvn_release_ref)},
    {L"nxs_nakedcall___nvn_set_currrent_position",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_set_currrent_position)},
    {L"nxs_nakedcall___nvn_set_exception_position",
     reinterpret_cast<void *>(&nxs_nakedcall___nvn_set_exception_position)},
    {L"nxs_nakedcall___nvn_throw_exception", reinterpret_cast<void *>(&nxs_nakedcall___nvn_throw_exception)},
};
