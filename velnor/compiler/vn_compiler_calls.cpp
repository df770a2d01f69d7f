// The calls of the expression compiler: calls of functions known at compile
// time (virtual by name, or direct to the overload chosen now), calls of
// function values and super( ... ) in constructors.  Everything a call
// passes is an object; the callee is reached through the call natives,
// which run script, compiled and native code alike.
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_function_classes.h"

namespace Velnor {

namespace {

enum : int32_t
{
    opComma = 44,
    // Stack words of the call natives in front of the arguments: this and
    // the count, then the prototype record (direct) or the prototype and
    // the name (virtual).
    directWords = 3,
    virtualWords = 4,
};

KSystem::KString Joined(const KSystem::KString &strFirst, const wchar_t *pwszSecond)
{
    KSystem::KString strText(strFirst);
    strText.AppendText(pwszSecond);
    return strText;
}

} // namespace

// Argument lists -------------------------------------------------------------------

VNCompiler::ArgumentList::~ArgumentList()
{
    for (uint32_t i = 0; i < m_arrayOperands.GetLength(); ++i)
        delete m_arrayOperands[i];
}

VNCompiler::Operand &VNCompiler::ArgumentList::Add()
{
    Operand *pOperand = new Operand(m_pCompiler);
    m_arrayOperands.Add(pOperand);
    return *pOperand;
}

void VNCompiler::ArgumentList::ReleaseAll()
{
    for (uint32_t i = 0; i < m_arrayOperands.GetLength(); ++i)
        m_pCompiler->ReleaseOperand(*m_arrayOperands[i]);
}

bool VNCompiler::CompileArguments(ArgumentList &arguments, VNParenthesis *pGroup)
{
    VNCodeStream stream(pGroup);
    while (!stream.AtEnd())
    {
        Operand &argument = arguments.Add();
        if (!CompileExpression(argument, stream, 1))
            return false;
        // A member named without a call leaves its object for a call that
        // does not come.
        ClearPendingObject();
        // A variable or an element is read now, before the arguments after
        // it run; constants stay for the folding of Math calls.
        if (argument.bLvalue)
        {
            LocalVariable *pRead =
                argument.bPointer && argument.bVariable && argument.nDisplacement == 0 ? argument.pVariable : nullptr;
            bool bOk = IsNumberOperand(argument) ? LoadNumber(argument) : MakePrivate(argument);
            if (!bOk)
                return false;
            argument.pReadFrom = pRead;
        }
        if (stream.TakeOperator(opComma) == nullptr)
            break;
    }
    if (!stream.AtEnd())
    {
        ReportError(L"引数が ',' で区切られていません");
        return false;
    }
    return !m_bFailed;
}

// Overloads ------------------------------------------------------------------------------

VNFunctionPrototype *VNCompiler::ChooseOverload(VNFunctionObject *pFunction, const ArgumentList &arguments,
                                                uint32_t *pnIndex)
{
    VNClass *pInteger = m_pContext->GetClassAt(VNContext::classInteger);
    VNClass *pNumber = m_pContext->GetClassAt(VNContext::classNumber);
    VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    const uint32_t nCount = arguments.GetCount();
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); ++i)
    {
        VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(i);
        const uint32_t nParameters = pPrototype->GetArgumentCount();
        if (nCount > nParameters && (pPrototype->m_nFlags & VNFunctionPrototype::flagVariadic) == 0)
            continue;
        bool bFits = true;
        for (uint32_t j = nCount; j < nParameters && bFits; ++j)
            bFits = pPrototype->GetArgumentDefault(j) != nullptr;
        for (uint32_t j = 0; j < nCount && j < nParameters && bFits; ++j)
        {
            VNClass *pParameter = pPrototype->GetArgumentClass(j);
            const Operand &argument = arguments[j];
            VNClass *pClass = argument.pClass;
            // null and undefined have no static class: they pass, as do
            // untyped values.
            if (pParameter == nullptr || !IsStaticClass(pClass) ||
                (IsConstant(argument) && argument.pConstant->Dereference() == nullptr))
                continue;
            if (pClass->IsDerivedFrom(pParameter))
                continue;
            bool bPointer = false;
            const int nType = GetTypeCode(pClass, &bPointer);
            if (argument.bPointer || bPointer)
            {
                bFits = false;
                continue;
            }
            const bool bNumber = pClass->IsDerivedFrom(pInteger) || pClass->IsDerivedFrom(pNumber) ||
                                 (nType >= typeInt8 && pClass != pBoolean);
            bool bParameterPointer = false;
            const int nParameterType = GetTypeCode(pParameter, &bParameterPointer);
            bFits = bNumber && nParameterType >= typeInt8 && !bParameterPointer;
        }
        if (bFits)
        {
            *pnIndex = i;
            return pPrototype;
        }
    }
    return nullptr;
}

// Calls ------------------------------------------------------------------------------------

bool VNCompiler::CompileCall(Operand &callee, VNParenthesis *pGroup)
{
    if (m_bFailed)
        return false;
    VNFunctionObject *pFunction = IsConstant(callee) ? KSystem::TypedCast<VNFunctionObject>(callee.pConstant) : nullptr;
    if (pFunction == nullptr && KSystem::TypedCast<VNFunctionClass>(callee.pClass) == nullptr)
    {
        ReportError(L"関数ではないオブジェクトの関数呼び出しです");
        return false;
    }
    // The object of the call is the one member access or the name left;
    // none is a null this.
    Operand self(this);
    if (m_pPendingObject != nullptr)
    {
        MoveOperand(self, *m_pPendingObject);
        delete m_pPendingObject;
        m_pPendingObject = nullptr;
    }
    // The callee and its object are read before the arguments run.
    if (self.bLvalue && !(IsNumberOperand(self) ? LoadNumber(self) : MakePrivate(self)))
        return false;
    if (callee.bLvalue && !MakePrivate(callee))
        return false;
    ArgumentList arguments(this);
    if (!CompileArguments(arguments, pGroup))
        return false;
    if (pFunction != nullptr)
        return CompileFunctionCall(callee, self, pFunction, callee.bVirtualCall, arguments, true);
    return CompileValueCall(callee, self, arguments);
}

bool VNCompiler::CompileFunctionCall(Operand &callee, Operand &self, VNFunctionObject *pFunction, bool bVirtual,
                                     ArgumentList &arguments, bool bCheckStructure)
{
    uint32_t nIndex = 0;
    VNFunctionPrototype *pPrototype = ChooseOverload(pFunction, arguments, &nIndex);
    if (pPrototype == nullptr)
    {
        ReportError(
            Joined(pFunction->GetName(), L" 関数の呼び出しで引数がプロトタイプに一致しません").GetTerminatedText());
        return false;
    }
    if ((self.nFlags & flagConst) != 0 && (pPrototype->m_nFlags & VNFunctionPrototype::flagConst) == 0)
    {
        ReportError(L"const ポインタから非 const な関数を呼び出しています");
        return false;
    }
    // A structure's function sees this as its own structure.
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pPrototype->m_pOwnerClass);
    const bool bHasThis = self.bInRegister || self.pConstant != nullptr || self.bLvalue;
    if (bCheckStructure && bHasThis && pStructure != nullptr &&
        pStructure != m_pContext->GetClassAt(VNContext::classStructure) && self.pClass != pStructure &&
        !Cast(self, pStructure, false))
        return false;

    // Math's functions on a class constant fold or run in registers.
    const bool bClass = IsConstant(self) && self.pConstant->GetTypeId() == VNObject::typeClass;
    if (bClass && pPrototype->m_pfnNative != nullptr &&
        InlineMath(callee, pPrototype, arguments.GetOperands(), arguments.GetCount()))
    {
        ReleaseOperand(self);
        return !m_bFailed;
    }
    // Arguments whose static class does not show that they fit a typed
    // parameter (untyped values, null, a fraction for an integer) are
    // tested at run time as the interpreter's overload choice tests them.
    // Numbers of kinds the parameter's class always takes (integers for an
    // integer class, any number for a real one) need no test.
    VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    bool bCheck = false;
    for (uint32_t j = 0; j < arguments.GetCount() && j < pPrototype->GetArgumentCount() && !bCheck; ++j)
    {
        VNClass *pParameter = pPrototype->GetArgumentClass(j);
        const Operand &argument = arguments[j];
        VNClass *pClass = argument.pClass;
        if (pParameter == nullptr)
            continue;
        if (IsNumberOperand(argument) && pClass != pBoolean &&
            (KSystem::TypedCast<VNNumberClass>(pParameter) != nullptr ||
             (KSystem::TypedCast<VNIntegerClass>(pParameter) != nullptr && argument.nType <= typeInt64)))
            continue;
        bCheck = !IsStaticClass(pClass) || (IsConstant(argument) && argument.pConstant->Dereference() == nullptr) ||
                 !pClass->IsDerivedFrom(pParameter);
    }
    if (!PushCall(self, arguments, bCheck))
        return false;
    const uint32_t nCount = arguments.GetCount();
    EmitPrototypeAddress(regAcc, pPrototype);
    m_pMaker->EmitPush(regAcc);
    if (bVirtual)
    {
        // The run-time class finds the overload of the same signature.
        const wchar_t *pwszName = pFunction->GetName().GetBuffer();
        EmitNameAddress(regAcc, pwszName != nullptr ? pwszName : L"");
        m_pMaker->EmitPush(regAcc);
        EmitNativeAboveSaved(L"call_function_virtual", (int32_t)(8 * (nCount + virtualWords)));
    }
    else
    {
        EmitNativeAboveSaved(L"call_function_proto", (int32_t)(8 * (nCount + directWords)));
    }
    if (!TakeCallResult(callee, self, arguments, pPrototype->m_pReturnClass))
        return false;
    // The callee recorded its own position in an exception it raised.
    EmitExceptionCheck(true);
    return !m_bFailed;
}

bool VNCompiler::CompileValueCall(Operand &callee, Operand &self, ArgumentList &arguments)
{
    VNFunctionClass *pFunctionClass = KSystem::TypedCast<VNFunctionClass>(callee.pClass);
    VNFunctionPrototype *pSignature = pFunctionClass != nullptr ? pFunctionClass->GetPrototype() : nullptr;
    VNClass *pReturnClass = pSignature != nullptr ? pSignature->m_pReturnClass : nullptr;
    if (!BoxOperand(callee) || !PushCall(self, arguments))
        return false;
    m_pMaker->EmitPush(callee.nRegister);
    EmitNativeAboveSaved(L"call_function_obj", (int32_t)(8 * (arguments.GetCount() + directWords)));
    if (!TakeCallResult(callee, self, arguments, pReturnClass))
        return false;
    EmitExceptionCheck();
    return !m_bFailed;
}

bool VNCompiler::PushCall(Operand &self, ArgumentList &arguments, bool bCheckArguments)
{
    if (self.bInRegister || self.pConstant != nullptr || self.bLvalue)
    {
        if (!BoxOperand(self))
            return false;
    }
    else
    {
        int r = NewTemporary();
        if (r < 0)
            return false;
        m_pMaker->EmitMove(r, regZero);
        self.nRegister = r;
        self.bInRegister = true;
    }
    const uint32_t nCount = arguments.GetCount();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        if (!BoxOperand(arguments[i]))
            return false;
    }
    EmitCurrentPosition();
    SaveTemporaries();
    bool bRun = nCount > 1;
    for (uint32_t i = 1; i < nCount && bRun; ++i)
        bRun = arguments[i].nRegister == arguments[0].nRegister + (int)i;
    if (bRun)
    {
        m_pMaker->EmitPushRange(arguments[0].nRegister, (int)nCount);
    }
    else
    {
        // The last argument first, so that the first lies lowest.
        for (uint32_t i = nCount; i-- > 0;)
            m_pMaker->EmitPush(arguments[i].nRegister);
    }
    m_pMaker->EmitLoadInteger(
        regAcc, (int64_t)(nCount | (bCheckArguments ? (uint64_t)VNFunctionPrototype::callCheckArguments : 0u)));
    m_pMaker->EmitPush(regAcc);
    m_pMaker->EmitPush(self.nRegister);
    return !m_bFailed;
}

bool VNCompiler::TakeCallResult(Operand &callee, Operand &self, ArgumentList &arguments, VNClass *pReturnClass)
{
    RestoreTemporaries();
    // Releasing runs natives, which leave their results in acc: the call's
    // result waits on the stack.
    m_pMaker->EmitPush(regAcc);
    arguments.ReleaseAll();
    ReleaseOperand(self);
    ReleaseOperand(callee);
    int t = NewTemporary();
    if (t < 0)
        return false;
    m_pMaker->EmitPop(t);
    ClearOperand(callee);
    callee.pClass = pReturnClass;
    callee.bInRegister = true;
    callee.nRegister = t;
    callee.nOwnedRegister = t;
    return !m_bFailed;
}

bool VNCompiler::DetachCachedOperands()
{
    for (uint32_t i = 0; i < m_arrayOperands.GetLength(); ++i)
    {
        Operand *pOperand = m_arrayOperands[i];
        if (!pOperand->bInRegister || !pOperand->bCache)
            continue;
        int r = NewTemporary();
        if (r < 0)
            return false;
        m_pMaker->EmitMove(r, pOperand->nRegister);
        UnlockRegister(pOperand->nRegister);
        pOperand->nRegister = r;
        pOperand->bCache = false;
    }
    return true;
}

void VNCompiler::EmitPrototypeAddress(int r, VNFunctionPrototype *pPrototype)
{
    // The module keeps the prototype (retired, not deleted, when replaced)
    // with its function and class.
    m_pMaker->EmitMoveImmediate(r, EmbedPrototype(pPrototype));
}

void VNCompiler::EmitNameAddress(int r, const wchar_t *pwszName)
{
    // The module's own copy of the text.
    m_pMaker->EmitMoveImmediate(r, EmbedName(pwszName));
}

// super( ... ) ---------------------------------------------------------------------------

bool VNCompiler::CompileSuperCall(Operand &operand, VNCodeStream &stream, VNClass *pClass, VNClass *pBase)
{
    VNFunctionObject *pOwn = KSystem::TypedCast<VNFunctionObject>(pClass->GetConstructor());
    if (pOwn == nullptr || m_pFunction == nullptr || !pOwn->HasPrototype(m_pFunction))
    {
        ReportError(L"super() がコンストラクタ外で呼び出されています");
        return false;
    }
    VNFunctionObject *pConstructor = KSystem::TypedCast<VNFunctionObject>(pBase->GetConstructor());
    if (pConstructor == nullptr)
    {
        ReportError(L"super クラスにコンストラクタは存在しません");
        return false;
    }
    VNParenthesis *pGroup = static_cast<VNParenthesis *>(stream.Take());
    ArgumentList arguments(this);
    if (!CompileArguments(arguments, pGroup))
        return false;
    // this as the function received it (the saved tp), an object of the
    // base class.
    Operand self(this);
    int t = NewTemporary();
    if (t < 0)
        return false;
    m_pMaker->EmitLoad(t, 0, regBp, 8);
    self.pClass = pBase;
    self.nRegister = t;
    self.bInRegister = true;
    ClearOperand(operand);
    if (!CompileFunctionCall(operand, self, pConstructor, false, arguments, false))
        return false;
    if (KSystem::TypedCast<VNStructuredPointerClass>(pClass) == nullptr)
        return true;
    // A structure's constructor can give the object other memory: this
    // is realised again from the object.
    ReleaseVariable(m_pThis);
    ForgetVariable(m_pThis);
    int p = NewTemporary();
    if (p < 0)
        return false;
    m_pMaker->EmitLoad(p, 0, regBp, 8);
    m_pMaker->EmitPush(p);
    EmitNative(L"realize_pointer", 8);
    m_pMaker->EmitStore(regAcc, 0, regBp, m_pThis->nValueOffset);
    m_pMaker->EmitStore(regAcc, 0, regBp, m_pThis->nOwnedOffset);
    ReleaseTemporary(p);
    EmitExceptionCheck();
    return !m_bFailed;
}

} // namespace Velnor
