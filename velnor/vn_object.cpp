/*
 * Supplies the behaviour a script value has until its class overrides it: conversions fail,
 * elements are absent, and arithmetic, ordering and assignment raise a script exception. Equality
 * is the exception among the operators and compares identity. Compound assignments are built from
 * the plain operator followed by OperatorMove, so overriding those two is enough. Script methods
 * are reached through GetMethod, which Finalize and CallClearMethod use, each giving back the
 * function's count after the call. Values start with one count, and a separate per-thread guard
 * limits how deep nested work on them may go.
 */
#include "velnor/vn_object.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_interlocked.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNObject, KSystem::KObject)

void nslHeapFreeObject(void *pBlock)
{
    // The null heap and zero flags match those in operator new, so the block returns to the heap
    // it came from.
    nslHeapFree(nullptr, pBlock, 0);
}

namespace Velnor {

const wchar_t g_wszNestingTooDeep[] = L"再帰呼び出しが深すぎます";

namespace {

// Kept per thread, so deep recursion on one thread does not use up the allowance of another.
thread_local int32_t t_nNesting = 0;
volatile int32_t g_nAllocations = 0;

} // namespace

// Number of threads whose nesting is at maxDepth or deeper at this moment; each such thread counts
// once, however much deeper it goes.
int32_t g_nNestingsAtLimit = 0;

VNNestingGuard::VNNestingGuard()
{
    // The depth rises even when the guard refuses, because the destructor lowers it in either
    // case. With maxDepth 256, the 256th guard is allowed and adds the thread to
    // g_nNestingsAtLimit; the 257th is refused and leaves that counter alone.
    const int32_t nNesting = ++t_nNesting;
    m_bAllowed = nNesting <= maxDepth;
    if (nNesting == maxDepth)
        __atomic_add_fetch(&g_nNestingsAtLimit, 1, __ATOMIC_SEQ_CST);
}

VNNestingGuard::~VNNestingGuard()
{
    // The comparison uses the depth before the decrement, mirroring the constructor: leaving level
    // 257 changes nothing in the shared counter, leaving level 256 takes the thread out of it.
    if (t_nNesting-- == maxDepth)
        __atomic_sub_fetch(&g_nNestingsAtLimit, 1, __ATOMIC_SEQ_CST);
}

// The count of 1 belongs to the creator. The class pointer is stored without a count, so the class
// must outlive its values.
VNObject::VNObject(VNClass *pClass, int32_t nTypeId)
    : m_pMonitorOwner(nullptr), m_pMonitorWaiters(nullptr), m_pClass(pClass), m_nTypeId(nTypeId), m_nAttributes(0),
      m_nRefCount(1), m_nAuxiliary(0)
{}

VNObject::~VNObject() {}

uint32_t VNObject::GetAllocationCount()
{
    // Freeing does not lower this counter, so it measures allocations made, not live values. Read
    // as unsigned, it continues from 2147483647 to 2147483648 instead of turning negative.
    return (uint32_t)g_nAllocations;
}

void *VNObject::operator new(size_t nSize) noexcept
{
    KSystem::InterlockedAdd(&g_nAllocations, 1);
    // Since this operator is noexcept, a null block makes the new expression skip the constructor
    // and yield null.
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void VNObject::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFreeObject(pBlock);
}

VNObject *VNObject::RaiseMessage(VNContext *pContext, const wchar_t *pwszMessage)
{
    // Without a context the refusal is silent, and the caller sees only the null result.
    if (pContext != nullptr)
        pContext->ThrowException(pwszMessage);
    return nullptr;
}

// Type questions and conversions ---------------------------------------------

const wchar_t *VNObject::GetScriptClassName()
{
    return m_pClass != nullptr ? m_pClass->GetName().GetBuffer() : nullptr;
}

VNObject *VNObject::InstanceOf(VNClass *pClass)
{
    return m_pClass != nullptr && pClass != nullptr && m_pClass->IsDerivedFrom(pClass) ? this : nullptr;
}

VNObject *VNObject::InstanceOfName(const wchar_t *pwszName)
{
    return m_pClass != nullptr && m_pClass->IsDerivedFromName(pwszName) ? this : nullptr;
}

bool VNObject::IsInteger()
{
    return false;
}

bool VNObject::IsNumber()
{
    return false;
}

bool VNObject::IsString()
{
    return false;
}

bool VNObject::IsObject()
{
    return true;
}

bool VNObject::AsInteger(int64_t &nValue)
{
    // The output is written on failure too, so a caller that ignores the result reads 0 and not an
    // uninitialised value.
    nValue = 0;
    return false;
}

bool VNObject::AsNumber(double &rValue)
{
    rValue = 0.0;
    return false;
}

bool VNObject::AsBoolean()
{
    // An object counts as true merely by existing; a value class with a false state must override
    // this.
    return true;
}

bool VNObject::ToString(KSystem::KString &strText)
{
    // The placeholder is stored although the conversion reports failure. WriteDump relies on the
    // false result and writes nothing for such a value.
    strText = L"<abstract object>";
    return false;
}

bool VNObject::Equals(VNObject *pOther)
{
    // Only the other side is dereferenced, so a reference that leads to this object compares equal
    // to it. Null equals nothing.
    return pOther != nullptr && pOther->Dereference() == this;
}

void VNObject::WriteDump(KSystem::KFileInterface *pOutput, int32_t, const wchar_t *)
{
    KSystem::KString strText;
    if (pOutput != nullptr && ToString(strText))
        pOutput->GetOutputStream()->WriteText(strText, 1);
}

int VNObject::SetInteger(int64_t)
{
    return 1;
}

int VNObject::SetNumber(double)
{
    return 1;
}

int VNObject::SetString(const wchar_t *)
{
    return 1;
}

// Life cycle and copying -------------------------------------------------------

void VNObject::Finalize(VNContext *pContext)
{
    // The class's own "finalize" method runs with this object as this; the
    // object holds one more count during the call so that releases inside it
    // cannot bring it to zero again.
    MethodBinding binding = {nullptr, nullptr};
    VNFunctionObject *pFinalizer =
        m_pClass != nullptr ? KSystem::TypedCast<VNFunctionObject>(m_pClass->GetFinalizer()) : nullptr;
    // Only the first prototype is examined: when it is bound to VNObjectFinalizeNative, no script
    // call is made and control goes straight to ResetForReuse. GetMethod stands last in the
    // condition because success hands over a count of the function, which only the body gives
    // back.
    VNFunctionPrototype *pFirst = pFinalizer != nullptr ? pFinalizer->GetPrototypeAt(0) : nullptr;
    if (pContext != nullptr && pFirst != nullptr && pFirst->m_pfnNative != VNObjectFinalizeNative &&
        GetMethod(pContext, L"finalize", binding) != nullptr)
    {
        AddRef();
        VNObject *pResult = binding.m_pfnInvoker(pContext, binding.m_pFunction, this, nullptr, 0);
        pContext->ReleaseObject(pResult);
        pContext->ReleaseObject(reinterpret_cast<VNObject *>(binding.m_pFunction));
        // The extra count is taken off directly, since Release would see zero and delete the
        // object in the middle of its finalisation. An object arriving with count 0 goes to 1 for
        // the call and back to 0 here.
        KSystem::InterlockedSubtract(&m_nRefCount, 1);
    }
    // Runs whether or not a finalizer was called, and also without a context. The call is virtual,
    // so a derived class clears its own contents here.
    ResetForReuse(pContext);
}

void VNObject::ResetForReuse(VNContext *)
{
    // Words left from the previous use would leak into the next one: a remaining attrConstant, for
    // example, would make IsConstant true for a fresh value. Class, type id and reference count
    // are not touched.
    ClearWords();
}

VNObject *VNObject::Clone(VNContext *pContext)
{
    return CloneDeep(pContext);
}

VNObject *VNObject::Dereference()
{
    return this;
}

VNClass *VNObject::GetDereferencedClass()
{
    VNObject *pObject = Dereference();
    // A reference that leads nowhere answers with its own class instead of null.
    return pObject != nullptr ? pObject->GetClass() : m_pClass;
}

// Elements and members ---------------------------------------------------------

VNObject *VNObject::GetElementAt(VNContext *, uint32_t)
{
    return nullptr;
}

const wchar_t *VNObject::GetElementNameAt(uint32_t)
{
    return nullptr;
}

VNObject *VNObject::SetElementAt(VNContext *pContext, uint32_t, VNObject *pValue)
{
    // Nothing is stored, yet the caller's count must still be used up, as it would be by a class
    // that accepts the element; otherwise each refused store would leak the value.
    if (pContext != nullptr)
        pContext->ReleaseObject(pValue);
    else
        Release(pValue);
    return nullptr;
}

uint32_t VNObject::GetElementCount()
{
    return 0;
}

uint32_t VNObject::GetElementLimit()
{
    return 0;
}

VNObject *VNObject::GetMember(VNContext *, const wchar_t *)
{
    return nullptr;
}

VNObject *VNObject::SetMember(VNContext *pContext, const wchar_t *, VNObject *pValue)
{
    SetElementAt(pContext, 0, pValue);
    return RaiseMessage(pContext, L"メンバの変更は禁止されています");
}

VNObject *VNObject::DefineMember(VNContext *pContext, const wchar_t *, VNObject *pValue)
{
    // The qualified call bypasses overrides, so the value is only released and cannot land in
    // element 0 of a class that has elements.
    VNObject::SetElementAt(pContext, 0, pValue);
    return RaiseMessage(pContext, L"メンバの作成は禁止されています");
}

VNObject *VNObject::RemoveMember(VNContext *pContext, const wchar_t *)
{
    return RaiseMessage(pContext, L"メンバの削除は禁止されています");
}

namespace {

// Calls the bound function through the context with the object as this.
VNObject *InvokeMethod(VNContext *pContext, VNFunctionObject *pFunction, VNObject *pThis, VNObject **ppArguments,
                       uint32_t nArguments)
{
    // The context is used unchecked here, although GetMethod itself ignores it, so whoever calls
    // through a binding needs a real context.
    return pContext->CallFunction(pFunction, pThis, ppArguments, nArguments, 0, nullptr);
}

} // namespace

VNObject::MethodBinding *VNObject::GetMethod(VNContext *, const wchar_t *pwszName, MethodBinding &binding)
{
    if (m_pClass == nullptr)
        return nullptr;
    VNObject *pFunction = m_pClass->FindMethod(pwszName);
    if (pFunction == nullptr)
        return nullptr;
    // The binding is written only after the function was found, so on failure the caller's record
    // stays as it was initialised. On success the function's count passes to the caller, who must
    // release it after the call. The returned pointer is the caller's own record and needs no
    // freeing.
    binding.m_pfnInvoker = InvokeMethod;
    binding.m_pFunction = reinterpret_cast<VNFunctionObject *>(pFunction);
    return &binding;
}

// Operators --------------------------------------------------------------------

VNObject *VNObject::OperatorPlus(VNContext *pContext)
{
    return RaiseMessage(pContext, L"未定義の前置 + 演算子です");
}

VNObject *VNObject::OperatorNegate(VNContext *pContext)
{
    return RaiseMessage(pContext, L"未定義の前置 - 演算子です");
}

VNObject *VNObject::OperatorBitNot(VNContext *pContext)
{
    return RaiseMessage(pContext, L"未定義の前置 ~ 演算子です");
}

VNObject *VNObject::OperatorIncrement(VNContext *pContext)
{
    return RaiseMessage(pContext, L"未定義のインクリメント演算子です");
}

VNObject *VNObject::OperatorDecrement(VNContext *pContext)
{
    return RaiseMessage(pContext, L"未定義のデクリメント演算子です");
}

VNObject *VNObject::OperatorMul(VNContext *pContext, VNObject *)
{
    // The operand remains the caller's, so a refusing operator has nothing to release, unlike the
    // member setters above.
    return RaiseMessage(pContext, L"未定義の * 演算子です");
}

VNObject *VNObject::OperatorDiv(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の / 演算子です");
}

VNObject *VNObject::OperatorMod(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の % 演算子です");
}

VNObject *VNObject::OperatorAdd(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の + 演算子です");
}

VNObject *VNObject::OperatorSub(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の - 演算子です");
}

VNObject *VNObject::OperatorShiftLeft(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の << 演算子です");
}

VNObject *VNObject::OperatorShiftRightArithmetic(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の >> 演算子です");
}

VNObject *VNObject::OperatorShiftRight(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の >>> 演算子です");
}

VNObject *VNObject::OperatorBitAnd(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の & 演算子です");
}

VNObject *VNObject::OperatorBitOr(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の | 演算子です");
}

VNObject *VNObject::OperatorBitXor(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の ^ 演算子です");
}

VNObject *VNObject::OperatorEqual(VNContext *pContext, VNObject *pOther)
{
    // Unlike the refusing operators, this one needs a non-null context, because the context makes
    // the Boolean.
    return pContext->NewBoolean(pOther != nullptr && pOther->Dereference() == this);
}

VNObject *VNObject::OperatorNotEqual(VNContext *pContext, VNObject *pOther)
{
    // Repeats the identity test instead of negating OperatorEqual, so a class that overrides one
    // must override the other to keep them consistent. A null operand gives true.
    return pContext->NewBoolean(!(pOther != nullptr && pOther->Dereference() == this));
}

VNObject *VNObject::OperatorGreaterEqual(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の >= 演算子です");
}

VNObject *VNObject::OperatorGreaterThan(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の > 演算子です");
}

VNObject *VNObject::OperatorLessEqual(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の <= 演算子です");
}

VNObject *VNObject::OperatorLessThan(VNContext *pContext, VNObject *)
{
    return RaiseMessage(pContext, L"未定義の < 演算子です");
}

VNObject *VNObject::OperatorMove(VNContext *pContext, VNObject *)
{
    // A class that supports + but not assignment still ends here for +=, after the sum was
    // computed; MoveWith then releases that sum.
    return RaiseMessage(pContext, L"未定義の代入演算子です");
}

VNObject *VNObject::MoveWith(VNContext *pContext, VNObject *pResult)
{
    // Null means the operator failed, so no assignment is tried and the exception already pending
    // is the one the script sees.
    if (pResult == nullptr)
        return nullptr;
    VNObject *pStored = OperatorMove(pContext, pResult);
    // OperatorMove does not consume its operand, so the temporary is given back here, after the
    // store. For 5 += 2 the operator makes 7, OperatorMove stores it, and the temporary 7 is
    // released while the assignment's own result goes to the caller.
    pContext->ReleaseObject(pResult);
    return pStored;
}

VNObject *VNObject::OperatorMoveMul(VNContext *pContext, VNObject *pOther)
{
    // Both steps are virtual calls, so a class that overrides OperatorMul and OperatorMove gets *=
    // without further code. The other compound forms below work the same way.
    return MoveWith(pContext, OperatorMul(pContext, pOther));
}

VNObject *VNObject::OperatorMoveDiv(VNContext *pContext, VNObject *pOther)
{
    return MoveWith(pContext, OperatorDiv(pContext, pOther));
}

VNObject *VNObject::OperatorMoveMod(VNContext *pContext, VNObject *pOther)
{
    return MoveWith(pContext, OperatorMod(pContext, pOther));
}

VNObject *VNObject::OperatorMoveAdd(VNContext *pContext, VNObject *pOther)
{
    return MoveWith(pContext, OperatorAdd(pContext, pOther));
}

VNObject *VNObject::OperatorMoveSub(VNContext *pContext, VNObject *pOther)
{
    return MoveWith(pContext, OperatorSub(pContext, pOther));
}

VNObject *VNObject::OperatorMoveShiftLeft(VNContext *pContext, VNObject *pOther)
{
    return MoveWith(pContext, OperatorShiftLeft(pContext, pOther));
}

VNObject *VNObject::OperatorMoveShiftRightArithmetic(VNContext *pContext, VNObject *pOther)
{
    return MoveWith(pContext, OperatorShiftRightArithmetic(pContext, pOther));
}

VNObject *VNObject::OperatorMoveShiftRight(VNContext *pContext, VNObject *pOther)
{
    return MoveWith(pContext, OperatorShiftRight(pContext, pOther));
}

VNObject *VNObject::OperatorMoveBitAnd(VNContext *pContext, VNObject *pOther)
{
    return MoveWith(pContext, OperatorBitAnd(pContext, pOther));
}

VNObject *VNObject::OperatorMoveBitOr(VNContext *pContext, VNObject *pOther)
{
    return MoveWith(pContext, OperatorBitOr(pContext, pOther));
}

VNObject *VNObject::OperatorMoveBitXor(VNContext *pContext, VNObject *pOther)
{
    return MoveWith(pContext, OperatorBitXor(pContext, pOther));
}

// Persistence --------------------------------------------------------------------

VNObject *VNObject::Duplicate(VNContext *)
{
    return nullptr;
}

int VNObject::WriteToStream(VNContext *, KSystem::KFileInterface *)
{
    // Failure is reported by the code alone, with no exception raised, so callers have to check
    // the result.
    return -1;
}

int VNObject::WriteToXML(VNContext *, KSystem::KXMLDocument *)
{
    return -1;
}

int VNObject::CopyFrom(VNContext *, VNObject *)
{
    // This level has no content to copy, so it reports success, while the stream and XML routines
    // report failure. The source stays with the caller.
    return 0;
}

int VNObject::ReadFromStream(VNContext *, KSystem::KFileInterface *)
{
    return -1;
}

int VNObject::ReadFromXML(VNContext *, KSystem::KXMLDocument *)
{
    return -1;
}

VNObject *VNObject::CallClearMethod(VNContext *pContext)
{
    MethodBinding binding = {nullptr, nullptr};
    // A null result is ambiguous: the class may have no "clear" method, or the method may have
    // returned no value or failed.
    if (GetMethod(pContext, L"clear", binding) == nullptr)
        return nullptr;
    VNObject *pResult = binding.m_pfnInvoker(pContext, binding.m_pFunction, this, nullptr, 0);
    // The function is released only after the call, since the binding's count keeps it alive while
    // it runs. The result's count passes on to the caller.
    pContext->ReleaseObject(reinterpret_cast<VNObject *>(binding.m_pFunction));
    return pResult;
}

// Holder ---------------------------------------------------------------------

void VNObjectHolder::Release() noexcept
{
    // m_pValue is not reset, so after an explicit Release the holder needs a Detach before Assign
    // or the destructor runs, or the same value would be released again.
    if (m_pContext != nullptr)
        m_pContext->ReleaseObject(m_pValue);
    else
        VNObject::Release(m_pValue);
}

void VNObjectHolder::Assign(VNObject *pValue)
{
    // The old value goes first, so assigning the value already held needs a fresh count: with 2
    // counts the release leaves 1 for the holder, while with only 1 the value would be gone before
    // it is stored.
    Release();
    m_pValue = pValue;
}

} // namespace Velnor
