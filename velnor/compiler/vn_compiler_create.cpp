// new: arrays through __nvn_new_Array, typed pointers and structures as raw
// pointers (a fresh buffer through __nvn_create_pointer, a view of another
// pointer in registers, anything else constructed by __nvn_new_Pointer),
// and objects through __nvn_new_Object, which runs the class's constructor.
//
// The type name is read as the interpreter reads it: a class of the
// machine, completed by its type arguments, or a primitive type keyword.
// Anything else (a function used as a constructor, a qualified name, a
// value) leaves the function to the interpreter.
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

namespace {

enum : int32_t
{
    opScope = 37,
    opDot = 38,
    opComma = 44,
    keyFirstPrimitive = 32,
    keyLastPrimitive = 39,
};

const uint8_t kOpSelect = 0x97;
const uint8_t kOpCompareBelow = 0xC6;

[[maybe_unused]] uint64_t HostAddress(const void *p)
{
    return (uint64_t)(int64_t)(intptr_t)p;
}

bool IsOperator(VNCode *pNode, int32_t nOperator)
{
    return pNode != nullptr && pNode->GetKind() == VNCode::kindOperator &&
           static_cast<VNCodeOperator *>(pNode)->GetOperator() == nOperator;
}

bool IsBracket(VNCode *pNode, int32_t nBracket)
{
    return pNode != nullptr && pNode->GetKind() == VNCode::kindParenthesis &&
           static_cast<VNParenthesis *>(pNode)->GetBracket() == nBracket;
}

// Whether every constructor of the class is one of the built-in natives, so
// that the form a call takes is known at compile time.
bool HasBuiltInConstructors(VNClass *pClass)
{
    VNFunctionObject *pConstructor = KSystem::TypedCast<VNFunctionObject>(pClass->GetConstructor());
    if (pConstructor == nullptr || pConstructor->GetPrototypeCount() == 0)
        return false;
    for (uint32_t i = 0; i < pConstructor->GetPrototypeCount(); ++i)
    {
        if (pConstructor->GetPrototypeAt(i)->m_pfnNative == nullptr)
            return false;
    }
    return true;
}

// The built-in constructor of the given form, or null.
VNFunctionPrototype *FindConstructor(VNClass *pClass, VNTypedArrayPointerClass::ConstructorForm nForm)
{
    VNFunctionObject *pConstructor = KSystem::TypedCast<VNFunctionObject>(pClass->GetConstructor());
    for (uint32_t i = 0; pConstructor != nullptr && i < pConstructor->GetPrototypeCount(); ++i)
    {
        VNFunctionPrototype *pPrototype = pConstructor->GetPrototypeAt(i);
        if (VNTypedArrayPointerClass::IdentifyConstructor(pPrototype->m_pfnNative) == nForm)
            return pPrototype;
    }
    return nullptr;
}

} // namespace

bool VNCompiler::CompileNew(Operand &operand, VNCodeStream &stream)
{
    // 1. The type: a class of the machine or a primitive keyword.
    VNClass *pClass = nullptr;
    VNCode *pNode = stream.Peek();
    if (pNode != nullptr && pNode->GetKind() == VNCode::kindSymbol)
    {
        const KSystem::KString &strName = static_cast<VNCodeSymbol *>(pNode)->GetName();
        VNVirtualMachine *pMachine = m_pContext->GetVirtualMachine();
        pClass = pMachine != nullptr ? pMachine->FindClass(strName.GetBuffer() != nullptr ? strName.GetBuffer() : L"")
                                     : nullptr;
        if (pClass == nullptr)
        {
            // A function or other value: constructed by the interpreter.
            Decline();
            return false;
        }
        stream.Take();
        pClass = m_pContext->ParseTypeArguments(stream, pClass);
        if (CheckRaised())
            return false;
        if (pClass == nullptr || IsOperator(stream.Peek(), opDot) || IsOperator(stream.Peek(), opScope))
        {
            // A member of the class named as the type is read at run time.
            Decline();
            return false;
        }
    }
    else if (pNode != nullptr && pNode->GetKind() == VNCode::kindControl)
    {
        int32_t nKeyword = static_cast<VNCodeControl *>(pNode)->GetKeyword();
        if (nKeyword >= keyFirstPrimitive && nKeyword <= keyLastPrimitive)
        {
            pClass = ClassOfKeyword(nKeyword);
            if (pClass != nullptr)
                stream.Take();
        }
    }
    if (pClass == nullptr)
    {
        ReportError(L"new 演算子の型指定が不正です");
        return false;
    }

    int nDimensions = 0;
    VNParenthesis *pFirst = nullptr;
    for (VNParenthesis *pGroup; (pGroup = stream.TakeParenthesis(VNParenthesis::bracketSquare)) != nullptr;)
    {
        if (nDimensions++ == 0)
            pFirst = pGroup;
    }
    ArgumentList arguments(this);
    bool bOk = true;
    if (IsBracket(stream.Peek(), VNParenthesis::bracketRound))
        bOk = CompileArguments(arguments, stream.TakeParenthesis(VNParenthesis::bracketRound));
    ClearOperand(operand);

    if (bOk && nDimensions > 0)
    {
        // 2. An array without elements whose limit the first group gives
        // (the interpreter evaluates it after the arguments).
        VNVirtualMachine *pMachine = m_pContext->GetVirtualMachine();
        VNClass *pElement = pMachine != nullptr ? pMachine->GetArrayClass(pClass, nDimensions - 1) : nullptr;
        VNClass *pArray = pElement != nullptr ? pMachine->GetArrayClass(pElement, 1) : nullptr;
        if (CheckRaised())
            bOk = false;
        else if (pArray == nullptr)
        {
            Decline();
            bOk = false;
        }
        int r = bOk ? CompileArrayLimit(pFirst) : -1;
        if (r >= 0)
        {
            m_pMaker->EmitPush(r);
            m_pMaker->EmitMoveImmediate(regAcc, EmbedObject(pElement));
            m_pMaker->EmitPush(regAcc);
            EmitNative(L"new_Array", 16);
            ReleaseTemporary(r);
            bOk = TakeNativeResult(operand, nullptr, true);
            operand.pClass = pArray;
            if (bOk)
                EmitExceptionCheck();
        }
        else
        {
            bOk = false;
        }
    }
    else if (bOk && KSystem::TypedCast<VNTypedArrayPointerClass>(pClass) != nullptr && arguments.GetCount() <= 1)
    {
        // 3. Typed pointers and structures.
        bOk = CompileNewPointer(operand, pClass, arguments);
    }
    else if (bOk)
    {
        // 4. Objects: the class's constructor runs inside the native.
        bOk = EmitConstruction(operand, pClass, arguments, L"new_Object");
    }
    // 5. The arguments go (acc is not needed any more).
    arguments.ReleaseAll();
    return bOk && !m_bFailed;
}

int VNCompiler::CompileArrayLimit(VNParenthesis *pGroup)
{
    const int64_t nUnbounded = VNArray::noLimit;
    int r = -1;
    if (pGroup->GetChildCount() == 0)
    {
        r = NewTemporary();
        if (r >= 0)
            m_pMaker->EmitLoadInteger(r, nUnbounded);
        return r;
    }
    VNCodeStream inner(pGroup);
    Operand limit(this);
    if (!CompileExpression(limit, inner, 0))
        return -1;
    ClearPendingObject();
    if (!inner.AtEnd())
    {
        ReleaseOperand(limit);
        Decline();
        return -1;
    }
    if (IsConstant(limit))
    {
        // The interpreter's reading: an integer from 0 to the unbounded
        // limit, anything else unbounded.
        int64_t n = 0;
        if (!limit.pConstant->AsInteger(n) || n < 0 || n > nUnbounded)
            n = nUnbounded;
        r = NewTemporary();
        if (r >= 0)
            m_pMaker->EmitLoadInteger(r, n);
        return r;
    }
    VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    if (!IsNumberOperand(limit) || limit.pClass == pBoolean)
    {
        // An object may be null or of any class at run time, which the
        // interpreter reads as the unbounded limit.
        ReleaseOperand(limit);
        Decline();
        return -1;
    }
    if (!LoadNumber(limit))
        return -1;
    r = limit.nRegister;
    if (limit.nType >= typeFloat)
    {
        // A Number reads as its rounded value's low 32 bits.
        ConvertToInteger(limit);
        NarrowRegister(r, typeInt32);
    }
    // Below 0 or above the limit (unsigned above it) is unbounded.
    int m = NewTemporary();
    if (m < 0)
        return -1;
    m_pMaker->EmitLoadInteger(regAcc, nUnbounded);
    m_pMaker->EmitMove(m, regAcc);
    m_pMaker->EmitBytes(kOpCompareBelow, (uint8_t)m, (uint8_t)r);
    m_pMaker->EmitBytes(kOpSelect, (uint8_t)r, regAcc, (uint8_t)m);
    ReleaseTemporary(m);
    // The register now belongs to the caller.
    limit.bInRegister = false;
    limit.nRegister = -1;
    return r;
}

int VNCompiler::LoadConstructorCount(Operand &count)
{
    if (!LoadNumber(count))
        return -1;
    // The constructor reads an int: the low 32 bits, sign-extended.
    NarrowRegister(count.nRegister, typeInt32);
    return count.nRegister;
}

bool VNCompiler::CompileNewPointer(Operand &operand, VNClass *pClass, ArgumentList &arguments)
{
    VNTypedArrayPointerClass *pPointerClass = static_cast<VNTypedArrayPointerClass *>(pClass);
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pClass);
    Operand *pArgument = arguments.GetCount() != 0 ? &arguments[0] : nullptr;
    VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    // The interpreter's int parameter takes integers only: a double goes
    // to the constructor, which refuses it as the interpreter does.
    bool bNumber = pArgument != nullptr && IsNumberOperand(*pArgument) && pArgument->pClass != pBoolean &&
                   pArgument->nType < typeFloat;
    bool bPointerArgument =
        pArgument != nullptr && (pArgument->bPointer || (pArgument->nType == typeObject && IsUnboxable(*pArgument)));
    if (bPointerArgument && !pArgument->bPointer)
    {
        bool bIsPointer = false;
        GetTypeCode(pArgument->pClass, &bIsPointer);
        bPointerArgument = bIsPointer;
    }
    VNTypedArrayPointerClass::ConstructorForm nForm = VNTypedArrayPointerClass::constructorOther;
    if (HasBuiltInConstructors(pClass))
    {
        if (pStructure != nullptr && (pArgument == nullptr || bNumber))
            nForm = VNTypedArrayPointerClass::constructorStructureLength;
        else if (pStructure == nullptr && bNumber)
            nForm = VNTypedArrayPointerClass::constructorLength;
        else if (bPointerArgument)
            nForm = pStructure != nullptr ? VNTypedArrayPointerClass::constructorStructurePointer
                                          : VNTypedArrayPointerClass::constructorPointer;
        if (FindConstructor(pClass, nForm) == nullptr)
            nForm = VNTypedArrayPointerClass::constructorOther;
    }
    // Structures with field defaults are filled from their image by the
    // constructor itself; a fresh buffer would hold only zeros.
    if (nForm == VNTypedArrayPointerClass::constructorStructureLength && !pStructure->GetImage().empty())
        nForm = VNTypedArrayPointerClass::constructorOther;
    bool bPointer = false;
    int nType = GetTypeCode(pClass, &bPointer);

    switch (nForm)
    {
    case VNTypedArrayPointerClass::constructorLength:
    case VNTypedArrayPointerClass::constructorStructureLength: {
        uint32_t nSize = pPointerClass->GetElementSize();
        if (pArgument == nullptr)
        {
            m_pMaker->EmitLoadInteger(regAcc, nSize);
        }
        else
        {
            int n = LoadConstructorCount(*pArgument);
            if (n < 0)
                return false;
            if (nSize == 1)
                m_pMaker->EmitMove(regAcc, n);
            else
                m_pMaker->EmitMultiplyImmediate(regAcc, n, (int32_t)nSize);
        }
        m_pMaker->EmitPush(regAcc);
        EmitNative(L"create_pointer", 8);
        int r = NewTemporary();
        int t = r >= 0 ? NewTemporary() : -1;
        if (t < 0)
            return false;
        m_pMaker->EmitMove(r, regAcc);
        m_pMaker->EmitMove(t, regAcc);
        operand.nRegister = r;
        operand.nOwnedRegister = t;
        operand.bOwnedPointer = true;
        break;
    }
    case VNTypedArrayPointerClass::constructorPointer:
    case VNTypedArrayPointerClass::constructorStructurePointer: {
        // A view of the other pointer's memory: its address, retyped.
        if (!pArgument->bPointer && !UnboxOperand(*pArgument))
            return false;
        if (!MakePrivate(*pArgument))
            return false;
        if (pArgument->nDisplacement != 0 && !FoldPointerDisplacement(*pArgument))
            return false;
        EmitAlignmentCheck(pArgument->nRegister, (int32_t)pPointerClass->GetElementAlignment());
        MoveOperand(operand, *pArgument);
        break;
    }
    default: {
        if (pArgument != nullptr && !IsStaticClass(pArgument->pClass))
        {
            // The constructor is chosen at run time by the value's class:
            // the constructed pointer, realised as its window.
            return EmitConstruction(operand, pClass, arguments, L"new_Object") && UnboxOperand(operand);
        }
        // The native's raw pointer owns its pointer reference.
        if (!EmitConstruction(operand, pClass, arguments, L"new_Pointer"))
            return false;
        operand.bOwnedPointer = true;
        break;
    }
    }
    operand.pClass = pClass;
    operand.nType = nType;
    operand.bPointer = true;
    operand.bInRegister = true;
    operand.bCache = false;
    operand.bLvalue = false;
    operand.bVariable = false;
    operand.pVariable = nullptr;
    operand.pConstant = nullptr;
    operand.nDisplacement = 0;
    // A fresh buffer may be refused.
    if (nForm == VNTypedArrayPointerClass::constructorLength ||
        nForm == VNTypedArrayPointerClass::constructorStructureLength)
        EmitExceptionCheck();
    return !m_bFailed;
}

bool VNCompiler::EmitConstruction(Operand &result, VNClass *pClass, ArgumentList &arguments, const wchar_t *pwszNative)
{
    // The class stands where a call has this; the constructor may run
    // script code, which records its own place of an exception.
    Operand type(this);
    SetConstant(type, pClass, false);
    if (!PushCall(type, arguments))
        return false;
    EmitNative(pwszNative, (int32_t)(8 * arguments.GetCount() + 16));
    if (!TakeCallResult(result, type, arguments, pClass))
        return false;
    EmitExceptionCheck(true);
    return !m_bFailed;
}

} // namespace Velnor
