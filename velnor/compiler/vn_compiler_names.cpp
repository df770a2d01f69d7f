// The names of the expression compiler: what a symbol stands for (local
// variables, members of this, classes, globals and the word constants),
// member access with "." and "::", structure fields, elements of typed
// memory and of objects, and the constants of expressions (folding and
// loading).
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_object_classes.h"
#include "velnor/vn_reference.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

namespace {

enum : int32_t
{
    opMemberStatic = 37,
    opMember = 38,
    opLastFoldable = 21,
    elementStructure = 9,
};

// The number field of the structure named by "." and a symbol at the
// cursor, or null: the element before it is used only to reach that field.
const VNStructuredPointerClass::FieldInfo *FollowingNumberField(VNStructuredPointerClass *pStructure,
                                                                VNCodeStream *pFollowing)
{
    VNCode *pOperator = pFollowing != nullptr ? pFollowing->Peek() : nullptr;
    VNCode *pName = pFollowing != nullptr ? pFollowing->Peek(1) : nullptr;
    if (pStructure == nullptr || pOperator == nullptr || pOperator->GetKind() != VNCode::kindOperator ||
        static_cast<VNCodeOperator *>(pOperator)->GetOperator() != opMember || pName == nullptr ||
        pName->GetKind() != VNCode::kindSymbol)
        return nullptr;
    const wchar_t *pwszName = static_cast<VNCodeSymbol *>(pName)->GetName().GetBuffer();
    const VNStructuredPointerClass::FieldInfo *pField =
        pwszName != nullptr ? pStructure->FindField(pwszName) : nullptr;
    if (pField == nullptr || pField->m_nKind < 0 || pField->m_nKind >= elementStructure)
        return nullptr;
    return pField;
}

// The class a member value gives its readers: the declared class of a
// pointer, else the value's own class.
VNClass *ClassOfMember(VNObject *pValue)
{
    VNPointer *pPointer = KSystem::TypedCast<VNPointer>(pValue);
    if (pPointer != nullptr)
        return pPointer->GetDeclaredClass();
    return pValue != nullptr ? pValue->GetClass() : nullptr;
}

// A class-level member of the class or of its bases (counted), not looking
// into the enclosing scopes.
VNObject *FindClassMember(VNContext *pContext, VNClass *pClass, const wchar_t *pwszName)
{
    for (VNClass *pLevel = pClass; pLevel != nullptr; pLevel = pLevel->GetBaseClass())
    {
        VNObject *pValue = pLevel->VNGenericObject::GetMember(pContext, pwszName);
        if (pValue != nullptr)
            return pValue;
    }
    return nullptr;
}

// An instance member variable of the class: a member of its prototype
// instance or of a base class's (counted).
VNObject *FindInstanceMember(VNContext *pContext, VNClass *pClass, const wchar_t *pwszName)
{
    for (VNClass *pLevel = pClass; pLevel != nullptr; pLevel = pLevel->GetBaseClass())
    {
        VNObject *pInstance = pLevel->GetPrototypeInstance();
        VNGenericObject *pGeneric = KSystem::TypedCast<VNGenericObject>(pInstance);
        if (pGeneric == nullptr)
            continue;
        VNObject *pValue = pGeneric->VNGenericObject::GetMember(pContext, pwszName);
        if (pValue != nullptr)
            return pValue;
    }
    return nullptr;
}

VNClass *AsClassObject(VNObject *pValue)
{
    VNObject *pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    return pTarget != nullptr && pTarget->GetTypeId() == VNObject::typeClass ? static_cast<VNClass *>(pTarget)
                                                                             : nullptr;
}

bool IsFunctionObject(VNObject *pValue)
{
    return pValue != nullptr && pValue->GetTypeId() == VNObject::typeFunction;
}

// A value of the kinds a const member gives as a compile-time copy.
bool IsPlainConstant(VNObject *pValue, bool bString)
{
    if (pValue == nullptr)
        return false;
    int32_t nType = pValue->GetTypeId();
    return nType == VNObject::typeNumber || nType == VNObject::typeInteger || nType == VNObject::typeBoolean ||
           (bString && nType == VNObject::typeString);
}

bool IsReal(int nType)
{
    return nType == VNCompiler::typeFloat || nType == VNCompiler::typeDouble;
}

KSystem::KString Joined(const wchar_t *pwszFirst, const wchar_t *pwszSecond)
{
    KSystem::KString strText(pwszFirst != nullptr ? pwszFirst : L"");
    strText.AppendText(pwszSecond);
    return strText;
}

} // namespace

// Bookkeeping -------------------------------------------------------------------

bool VNCompiler::CheckRaised()
{
    if (!m_pContext->HasException())
        return false;
    m_bReported = true;
    m_bFailed = true;
    return true;
}

void VNCompiler::ReleaseConstants()
{
    for (uint32_t i = 0; i < m_arrayConstants.GetLength(); ++i)
        m_pContext->ReleaseObject(m_arrayConstants[i]);
    m_arrayConstants.RemoveAll();
}

bool VNCompiler::IsStaticClass(VNClass *pClass) const
{
    return pClass != nullptr && pClass != m_pContext->GetClassAt(VNContext::classVar);
}

void VNCompiler::SetConstant(Operand &operand, VNObject *pValue, bool bCounted)
{
    if (bCounted && pValue != nullptr)
        m_arrayConstants.Add(pValue);
    ClearOperand(operand);
    operand.pClass = pValue != nullptr ? pValue->GetClass() : nullptr;
    operand.nType = GetTypeCode(operand.pClass, &operand.bPointer);
    operand.pConstant = pValue;
}

void VNCompiler::MoveOperand(Operand &target, Operand &source)
{
    target.nType = source.nType;
    target.bPointer = source.bPointer;
    target.pClass = source.pClass;
    target.nFlags = source.nFlags;
    target.bLvalue = source.bLvalue;
    target.bVariable = source.bVariable;
    target.bVirtualCall = source.bVirtualCall;
    target.bInRegister = source.bInRegister;
    target.bCache = source.bCache;
    target.nRegister = source.nRegister;
    target.nOwnedRegister = source.nOwnedRegister;
    target.bOwnedPointer = source.bOwnedPointer;
    target.nDisplacement = source.nDisplacement;
    target.pVariable = source.pVariable;
    target.pConstant = source.pConstant;
    target.pReadFrom = source.pReadFrom;
    target.nMoved = source.nMoved;
    ClearOperand(source);
}

void VNCompiler::ClearOperand(Operand &operand)
{
    operand.nType = typeObject;
    operand.bPointer = false;
    operand.pClass = nullptr;
    operand.nFlags = 0;
    operand.bLvalue = false;
    operand.bVariable = false;
    operand.bVirtualCall = false;
    operand.bInRegister = false;
    operand.bCache = false;
    operand.nRegister = -1;
    operand.nOwnedRegister = -1;
    operand.bOwnedPointer = false;
    operand.nDisplacement = 0;
    operand.pVariable = nullptr;
    operand.pConstant = nullptr;
    operand.pReadFrom = nullptr;
    operand.nMoved = 0;
}

void VNCompiler::ClearPendingObject()
{
    if (m_pPendingObject == nullptr)
        return;
    ReleaseOperand(*m_pPendingObject);
    delete m_pPendingObject;
    m_pPendingObject = nullptr;
}

void VNCompiler::SetPendingObject(Operand &operand)
{
    ClearPendingObject();
    m_pPendingObject = new Operand(this);
    MoveOperand(*m_pPendingObject, operand);
}

// Constants ---------------------------------------------------------------------

bool VNCompiler::TakeFolded(Operand &operand, VNObject *pResult, bool *pbFailed)
{
    *pbFailed = CheckRaised();
    if (*pbFailed || pResult == nullptr)
    {
        m_pContext->ReleaseObject(pResult);
        return false;
    }
    SetConstant(operand, pResult, true);
    return true;
}

bool VNCompiler::FoldUnary(Operand &operand, int32_t nOperator, bool *pbFailed)
{
    *pbFailed = false;
    if (!IsConstant(operand))
        return false;
    return TakeFolded(operand, m_pContext->EvaluateUnaryConstant(operand.pConstant, nOperator), pbFailed);
}

bool VNCompiler::FoldBinary(Operand &left, Operand &right, int32_t nOperator, bool *pbFailed)
{
    *pbFailed = false;
    if (!IsConstant(left) || !IsConstant(right) || nOperator < 0 || nOperator > opLastFoldable)
        return false;
    if (!TakeFolded(left, m_pContext->EvaluateBinaryConstant(left.pConstant, right.pConstant, nOperator), pbFailed))
        return false;
    right.pConstant = nullptr;
    return true;
}

bool VNCompiler::LoadConstant(Operand &operand)
{
    VNObject *pValue = operand.pConstant;
    if (pValue == nullptr || operand.bInRegister)
        return !m_bFailed;
    VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    if (operand.pClass == pBoolean && pBoolean != nullptr)
    {
        // Truth values are all bits set or zero.
        int r = NewTemporary();
        if (r < 0)
            return false;
        m_pMaker->EmitMove(r, pValue->AsBoolean() ? regFill : regZero);
        operand.pConstant = nullptr;
        operand.nRegister = r;
        operand.bInRegister = true;
        operand.bCache = false;
        return true;
    }
    if (operand.nType >= typeInt8 && !operand.bPointer)
    {
        int r = NewTemporary();
        return r >= 0 && LoadNumberConstant(operand, r);
    }
    int r = -1;
    bool bOwned = false;
    VNTypedArrayPointer *pTyped = KSystem::TypedCast<VNTypedArrayPointer>(pValue);
    if (operand.bPointer || pTyped != nullptr)
    {
        if (pTyped == nullptr || pTyped->GetBuffer() != nullptr)
        {
            ReportError(L"不正なポインタ即値です");
            return false;
        }
        r = NewTemporary();
        if (r < 0)
            return false;
        m_pMaker->EmitMove(r, regZero);
    }
    else if (pValue->GetTypeId() == VNObject::typeClass || IsFunctionObject(pValue))
    {
        r = NewTemporary();
        if (r < 0)
            return false;
        m_pMaker->EmitMoveImmediate(r, EmbedObject(pValue));
        if (IsFunctionObject(pValue))
        {
            // The reference taken here is the operand's, released with it.
            m_pMaker->EmitPush(r);
            EmitNative(L"add_ref");
            m_pMaker->EmitAdjustStack(8);
            bOwned = true;
        }
    }
    else if (pValue->GetTypeId() == VNObject::typeString)
    {
        KSystem::KString strText;
        pValue->ToString(strText);
        m_pMaker->EmitLoadString(strText.GetLength() != 0 ? strText.GetTerminatedText() : L"");
        m_pMaker->EmitPush(regAcc);
        EmitNative(L"new_String");
        m_pMaker->EmitAdjustStack(8);
        r = NewTemporary();
        if (r < 0)
            return false;
        m_pMaker->EmitMove(r, regAcc);
        bOwned = true;
    }
    else if (pValue->GetTypeId() == VNObject::typePointer && pValue->Dereference() == nullptr)
    {
        // null.
        r = NewTemporary();
        if (r < 0)
            return false;
        m_pMaker->EmitMove(r, regZero);
    }
    else if (pValue->GetTypeId() == VNObject::typeReference && pValue->Dereference() == nullptr)
    {
        // undefined has no form in registers: the function stays
        // interpreted.
        Decline();
        return false;
    }
    else
    {
        ReportError(L"不正なオブジェクト即値です");
        return false;
    }
    operand.pConstant = nullptr;
    operand.nRegister = r;
    operand.bInRegister = true;
    operand.bCache = false;
    if (bOwned)
    {
        operand.nOwnedRegister = r;
        operand.bOwnedPointer = false;
    }
    return true;
}

// Run-time member reads ------------------------------------------------------------

bool VNCompiler::CompileHostMember(Operand &operand, VNObject *pMember, VNObject *pHost, const wchar_t *pwszName,
                                   bool bFold, bool *pbConstant)
{
    *pbConstant = false;
    VNObject *pTarget = pMember->Dereference();
    if (AsClassObject(pTarget) != nullptr || IsFunctionObject(pTarget))
    {
        // The class or the namespace keeps it alive as long as the code.
        SetConstant(operand, pTarget, false);
        m_pContext->ReleaseObject(pMember);
        *pbConstant = true;
        return true;
    }
    // A class's const strings are copied too; the namespace's are read.
    bool bString = pHost != m_pContext->GetVirtualMachine();
    if (bFold && (pMember->GetAttributes() & flagConst) != 0 && IsPlainConstant(pTarget, bString))
    {
        VNObject *pCopy = pTarget->CloneDeep(m_pContext);
        m_pContext->ReleaseObject(pMember);
        if (CheckRaised() || pCopy == nullptr)
        {
            m_pContext->ReleaseObject(pCopy);
            if (!m_bFailed)
                Decline();
            return false;
        }
        SetConstant(operand, pCopy, true);
        *pbConstant = true;
        return true;
    }
    VNClass *pClass = ClassOfMember(pMember);
    uint32_t nFlags = pMember->GetAttributes();
    m_pContext->ReleaseObject(pMember);
    return EmitMemberRead(operand, -1, nullptr, pHost, pwszName, pClass, nFlags);
}

bool VNCompiler::EmitMemberRead(Operand &result, int nObject, LocalVariable *pVariable, VNObject *pHost,
                                const wchar_t *pwszName, VNClass *pClass, uint32_t nFlags)
{
    int t = NewTemporary();
    if (t < 0)
        return false;
    int r = ReserveArguments(2);
    if (nObject >= 0)
        m_pMaker->EmitMove(r, nObject);
    else if (pVariable != nullptr)
        LoadVariableInto(pVariable, r);
    else
        m_pMaker->EmitMoveImmediate(r, EmbedObject(pHost));
    // The module's record keeps a copy of the name for as long as the code.
    m_pMaker->EmitMoveImmediate(r + 1, EmbedName(pwszName));
    m_pMaker->EmitPushRange(r, 2);
    EmitNative(L"get_member_as");
    m_pMaker->EmitAdjustStack(16);
    m_pMaker->EmitMove(t, regAcc);
    EmitExceptionCheck();
    ReleaseOperand(result);
    ClearOperand(result);
    result.pClass = pClass;
    result.nFlags = nFlags;
    result.bInRegister = true;
    result.nRegister = t;
    result.nOwnedRegister = t;
    return !m_bFailed;
}

// Names ---------------------------------------------------------------------------

bool VNCompiler::ResolveName(Operand &operand, VNCodeStream &stream, const wchar_t *pwszName)
{
    // 1. Local variables, innermost first.
    LocalVariable *pVariable = FindVariable(pwszName);
    if (pVariable != nullptr)
    {
        SetVariableOperand(operand, pVariable);
        return true;
    }

    // 2. Members of this.
    VNClass *pThisClass = m_pThis != nullptr ? m_pThis->pClass : nullptr;
    if (pThisClass != nullptr)
    {
        VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pThisClass);
        if (pStructure != nullptr && pStructure->FindField(pwszName) != nullptr)
        {
            Operand self(this);
            SetVariableOperand(self, m_pThis);
            if (!CompileStructureField(self, pwszName, pStructure))
            {
                ReleaseOperand(self);
                return false;
            }
            MoveOperand(operand, self);
            return true;
        }
        VNObject *pMember = pStructure == nullptr ? FindInstanceMember(m_pContext, pThisClass, pwszName) : nullptr;
        if (pMember != nullptr)
        {
            VNClass *pClass = ClassOfMember(pMember);
            uint32_t nFlags = pMember->GetAttributes() | (m_pThis->nFlags & flagConst);
            m_pContext->ReleaseObject(pMember);
            return EmitMemberRead(operand, -1, m_pThis, nullptr, pwszName, pClass, nFlags);
        }
        VNObject *pMethod = pThisClass->FindMethod(pwszName);
        if (pMethod != nullptr)
        {
            m_pContext->ReleaseObject(pMethod);
            Operand self(this);
            SetVariableOperand(self, m_pThis);
            SetPendingObject(self);
            SetConstant(operand, pMethod, false);
            // The interpreter finds a method named alone in the run-time
            // class of this, so a derived class's override runs.
            operand.bVirtualCall = pStructure == nullptr;
            return true;
        }
        VNObject *pStatic = FindClassMember(m_pContext, pThisClass, pwszName);
        bool bConstant = false;
        if (pStatic != nullptr)
            return CompileHostMember(operand, pStatic, pThisClass, pwszName, false, &bConstant);
    }

    // 3. A class of that name, completed by its type arguments.
    VNClass *pClass = m_pContext->FindClass(pwszName);
    if (pClass != nullptr)
    {
        pClass = m_pContext->ParseTypeArguments(stream, pClass);
        if (CheckRaised())
            return false;
        if (pClass != nullptr)
        {
            SetConstant(operand, pClass, false);
            return true;
        }
    }

    // 4. A member of the global namespace.
    VNVirtualMachine *pMachine = m_pContext->GetVirtualMachine();
    VNObject *pGlobal = pMachine != nullptr ? pMachine->VNGenericObject::GetMember(m_pContext, pwszName) : nullptr;
    bool bConstant = false;
    if (pGlobal != nullptr)
        return CompileHostMember(operand, pGlobal, pMachine, pwszName, true, &bConstant);

    // 5. The words of constants.
    VNObject *pWord = nullptr;
    if (KSystem::KString::TextLength(pwszName) > 0)
    {
        KSystem::KString strName(pwszName);
        if (strName == L"null")
            pWord = m_pContext->NewPointer(nullptr, nullptr);
        else if (strName == L"true")
            pWord = m_pContext->NewBoolean(true);
        else if (strName == L"false")
            pWord = m_pContext->NewBoolean(false);
        else if (strName == L"undefined")
            pWord = m_pContext->NewReference(nullptr);
    }
    if (pWord != nullptr)
    {
        SetConstant(operand, pWord, true);
        return true;
    }

    // 6. Nothing.
    KSystem::KString strMessage(L"自明でないシンボル '");
    strMessage.AppendText(pwszName);
    strMessage.AppendText(L"'");
    ReportError(strMessage.GetTerminatedText());
    return false;
}

bool VNCompiler::CompileSuper(Operand &operand, VNCodeStream &stream)
{
    VNClass *pThisClass = m_pThis != nullptr ? m_pThis->pClass : nullptr;
    VNClass *pBase = pThisClass != nullptr ? pThisClass->GetBaseClass() : nullptr;
    if (pBase == nullptr)
    {
        ReportError(L"super は存在しません");
        return false;
    }
    VNCode *pNext = stream.Peek();
    if (pNext != nullptr && pNext->GetKind() == VNCode::kindParenthesis &&
        static_cast<VNParenthesis *>(pNext)->GetBracket() == VNParenthesis::bracketRound)
        return CompileSuperCall(operand, stream, pThisClass, pBase);
    VNCode *pName = stream.Peek(1);
    if (pNext == nullptr || pNext->GetKind() != VNCode::kindOperator ||
        static_cast<VNCodeOperator *>(pNext)->GetOperator() != opMember || pName == nullptr ||
        pName->GetKind() != VNCode::kindSymbol)
    {
        ReportError(L"super メンバが指定されていません");
        return false;
    }
    stream.Take();
    stream.Take();
    const wchar_t *pwszName = static_cast<VNCodeSymbol *>(pName)->GetName().GetBuffer();
    if (pwszName == nullptr)
        pwszName = L"";
    VNObject *pMember = FindClassMember(m_pContext, pBase, pwszName);
    if (pMember != nullptr)
    {
        // A member variable of the base is read at run time, not taken as
        // its value now.
        bool bConstant = false;
        if (!CompileHostMember(operand, pMember, pBase, pwszName, false, &bConstant))
            return false;
        if (bConstant)
        {
            Operand base(this);
            SetConstant(base, pBase, false);
            SetPendingObject(base);
        }
        return true;
    }
    VNObject *pMethod = pBase->FindMethod(pwszName);
    if (pMethod == nullptr)
    {
        ReportError(Joined(pwszName, L" メンバが見つかりません").GetTerminatedText());
        return false;
    }
    m_pContext->ReleaseObject(pMethod);
    Operand self(this);
    SetVariableOperand(self, m_pThis);
    SetPendingObject(self);
    SetConstant(operand, pMethod, false);
    return true;
}

// Member access -----------------------------------------------------------------------

bool VNCompiler::CheckAccess(uint32_t nAttributes, VNClass *pThrough, const wchar_t *pwszName)
{
    // Protected and private members are reached only through the class of
    // this itself.
    VNClass *pThisClass = m_pThis != nullptr ? m_pThis->pClass : nullptr;
    if ((nAttributes & (flagProtected | flagPrivate)) == 0 || pThisClass == pThrough)
        return true;
    ReportError(Joined(pwszName, L" は保護されたメンバです").GetTerminatedText());
    return false;
}

bool VNCompiler::CompileMemberAccess(Operand &operand, VNCodeStream &stream, int32_t nOperator)
{
    VNCode *pNode = stream.Peek();
    if (pNode == nullptr || pNode->GetKind() != VNCode::kindSymbol)
    {
        ReportError(L"数式の書式エラー：メンバが指定されていません");
        return false;
    }
    stream.Take();
    const wchar_t *pwszName = static_cast<VNCodeSymbol *>(pNode)->GetName().GetBuffer();
    if (pwszName == nullptr)
        pwszName = L"";

    // C.name and C::name: the members of the class itself.
    VNClass *pConstantClass = IsConstant(operand) ? AsClassObject(operand.pConstant) : nullptr;
    if (pConstantClass != nullptr)
    {
        VNObject *pMember = FindClassMember(m_pContext, pConstantClass, pwszName);
        VNObject *pMethod = pMember == nullptr ? pConstantClass->FindMethod(pwszName) : nullptr;
        VNObject *pFound = pMember != nullptr ? pMember : pMethod;
        if (pFound == nullptr)
        {
            ReportError(Joined(pwszName, L" メンバが見つかりません").GetTerminatedText());
            return false;
        }
        if (!CheckAccess(pFound->GetAttributes(), pConstantClass, pwszName))
        {
            m_pContext->ReleaseObject(pFound);
            return false;
        }
        Operand left(this);
        MoveOperand(left, operand);
        bool bConstant = false;
        if (!CompileHostMember(operand, pFound, pConstantClass, pwszName, true, &bConstant))
            return false;
        if (bConstant)
            SetPendingObject(left);
        else
            ReleaseOperand(left);
        return !m_bFailed;
    }

    VNClass *pClass = operand.pClass;
    if (!IsStaticClass(pClass))
    {
        ReportError(L"抽象オブジェクトのメンバ参照です");
        return false;
    }
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pClass);
    if (pStructure != nullptr && pStructure->FindField(pwszName) != nullptr)
    {
        ClearPendingObject();
        return CompileStructureField(operand, pwszName, pStructure);
    }
    VNObject *pMember = pStructure == nullptr ? FindInstanceMember(m_pContext, pClass, pwszName) : nullptr;
    if (pMember != nullptr)
    {
        uint32_t nFlags = pMember->GetAttributes();
        VNClass *pMemberClass = ClassOfMember(pMember);
        m_pContext->ReleaseObject(pMember);
        if (!CheckAccess(nFlags, pClass, pwszName))
            return false;
        if (!BoxOperand(operand))
            return false;
        Operand left(this);
        MoveOperand(left, operand);
        bool bOk = EmitMemberRead(operand, left.nRegister, nullptr, nullptr, pwszName, pMemberClass, nFlags);
        ReleaseOperand(left);
        return bOk && !m_bFailed;
    }
    if (nOperator == opMemberStatic)
    {
        ReportError(L":: 演算子の左辺がクラスではありません");
        return false;
    }
    VNObject *pMethod = pClass->FindMethod(pwszName);
    if (pMethod == nullptr)
    {
        ReportError(Joined(pwszName, L" メンバが見つかりません").GetTerminatedText());
        return false;
    }
    uint32_t nAttributes = pMethod->GetAttributes();
    m_pContext->ReleaseObject(pMethod);
    if (!CheckAccess(nAttributes, pClass, pwszName))
        return false;
    SetPendingObject(operand);
    SetConstant(operand, pMethod, false);
    operand.bVirtualCall = pStructure == nullptr;
    return true;
}

// Structure fields and elements ---------------------------------------------------------

void VNCompiler::SetVariableOperand(Operand &operand, LocalVariable *pVariable)
{
    operand.nType = pVariable->nType;
    operand.bPointer = pVariable->bPointer;
    operand.pClass = pVariable->pClass;
    operand.nFlags = pVariable->nFlags;
    operand.bLvalue = true;
    operand.bVariable = true;
    operand.pVariable = pVariable;
}

bool VNCompiler::BindPointer(Operand &operand, int32_t nOffset, int32_t nSize)
{
    int b = ReserveArguments(2);
    m_pMaker->EmitAddImmediate(b, operand.nRegister, operand.nDisplacement + nOffset);
    m_pMaker->EmitAddImmediate(b + 1, regZero, nSize);
    m_pMaker->EmitPushRange(b, 2);
    EmitNative(L"bound_pointer", 16);
    int c = NewTemporary();
    if (c < 0)
        return false;
    m_pMaker->EmitMove(c, regAcc);
    // The bound pointer holds the memory on its own: what the operand held
    // goes.
    ReleaseOperand(operand);
    operand.nRegister = c;
    operand.bInRegister = true;
    operand.bCache = false;
    operand.nOwnedRegister = c;
    operand.bOwnedPointer = true;
    operand.nDisplacement = 0;
    EmitExceptionCheck();
    return !m_bFailed;
}

bool VNCompiler::GuardElementOffset(Operand &operand)
{
    // t = the element's address; the sign bit of its low word spread over
    // m, inverted, masks it: null when the offset is negative.
    int t = NewTemporary();
    int m = t >= 0 ? NewTemporary() : -1;
    if (m < 0)
        return false;
    m_pMaker->EmitAddImmediate(t, operand.nRegister, operand.nDisplacement);
    m_pMaker->EmitBytes(0x96, (uint8_t)m, (uint8_t)t, 32);
    m_pMaker->EmitBytes(0x95, (uint8_t)m, (uint8_t)m, 63);
    m_pMaker->EmitBytes(0x9D, (uint8_t)m);
    m_pMaker->EmitBytes(0xA5, (uint8_t)t, (uint8_t)m);
    ReleaseTemporary(m);
    ReplacePointerRegister(operand, t);
    return !m_bFailed;
}

void VNCompiler::GuardPointerMove(int p, int m)
{
    // m and t = the old and the new address less 2^31: their high words
    // name the same window when the xor of the two shifted by 32 is zero,
    // whose test masks the new pointer.
    int t = NewTemporary();
    if (t < 0)
        return;
    m_pMaker->EmitAddImmediate(t, p, INT32_MIN);
    m_pMaker->EmitBytes(0xA7, (uint8_t)m, (uint8_t)t);
    m_pMaker->EmitBytes(0x94, (uint8_t)m, (uint8_t)m, 32);
    m_pMaker->EmitBytes(0xC1, (uint8_t)m, (uint8_t)regZero);
    m_pMaker->EmitBytes(0xA5, (uint8_t)p, (uint8_t)m);
    ReleaseTemporary(t);
    ReleaseTemporary(m);
}

bool VNCompiler::MovesPastEveryMemory(int64_t nCount, int64_t nSize, int64_t nPending)
{
    const int64_t nLimit = (int64_t)VNArrayBuffer::maxBytes;
    if (nCount < -nLimit || nCount > nLimit)
        return true;
    const int64_t nBytes = nCount * nSize;
    return nBytes < -nLimit || nBytes > nLimit || nPending + nBytes < -nLimit || nPending + nBytes > nLimit;
}

void VNCompiler::GuardIndexedPointer(int p, int m)
{
    // m = old ^ new, shifted by 31: zero when the high word and the top bit
    // of the low word are the old ones; its test masks the new pointer.
    m_pMaker->EmitBytes(0xA7, (uint8_t)m, (uint8_t)p);
    m_pMaker->EmitBytes(0x94, (uint8_t)m, (uint8_t)m, 31);
    m_pMaker->EmitBytes(0xC1, (uint8_t)m, (uint8_t)regZero);
    m_pMaker->EmitBytes(0xA5, (uint8_t)p, (uint8_t)m);
    ReleaseTemporary(m);
}

bool VNCompiler::FoldPointerDisplacement(Operand &operand)
{
    int m = NewTemporary();
    if (m < 0)
        return false;
    m_pMaker->EmitAddImmediate(m, operand.nRegister, INT32_MIN);
    m_pMaker->EmitAddImmediate(operand.nRegister, operand.nRegister, operand.nDisplacement);
    operand.nDisplacement = 0;
    GuardPointerMove(operand.nRegister, m);
    return !m_bFailed;
}

void VNCompiler::ReplacePointerRegister(Operand &operand, int t)
{
    // An owned reference stays with its register for the release.
    if (operand.bCache)
        UnlockRegister(operand.nRegister);
    else if (operand.nRegister != operand.nOwnedRegister)
        ReleaseTemporary(operand.nRegister);
    operand.bCache = false;
    operand.nRegister = t;
    operand.nDisplacement = 0;
}

bool VNCompiler::CompileStructureField(Operand &operand, const wchar_t *pwszName, VNClass *pStructureClass)
{
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pStructureClass);
    const VNStructuredPointerClass::FieldInfo *pField =
        pStructure != nullptr ? pStructure->FindField(pwszName) : nullptr;
    if (pField == nullptr)
    {
        ReportError(Joined(pwszName, L" メンバが見つかりません").GetTerminatedText());
        return false;
    }
    // A field (a structure's pointer among them) is no result of + or -.
    operand.nMoved = 0;
    VNClass *pThisClass = m_pThis != nullptr ? m_pThis->pClass : nullptr;
    if ((pField->m_nAttributes & (flagProtected | flagPrivate)) != 0 && pThisClass != pStructureClass)
    {
        ReportError(Joined(pwszName, L" はプライベートなメンバ参照です").GetTerminatedText());
        return false;
    }
    if (!operand.bPointer && !UnboxOperand(operand))
        return false;
    if (!operand.bPointer)
    {
        Decline();
        return false;
    }
    if (!operand.bInRegister || operand.bVariable)
        LoadOperand(operand, false);
    if (!operand.bInRegister || m_bFailed)
        return false;
    int32_t nOffset = (int32_t)pField->m_nOffset;
    if (pField->m_nKind >= 0 && pField->m_nKind < elementStructure)
    {
        // A number field: memory at the field's offset.
        static const int kTypes[] = {typeUint8, typeInt8,  typeUint16, typeInt16, typeUint32,
                                     typeInt32, typeInt64, typeFloat,  typeDouble};
        operand.nType = kTypes[pField->m_nKind];
        operand.bPointer = false;
        operand.pClass = pField->m_pClass;
        operand.nFlags = pField->m_nAttributes;
        operand.bLvalue = true;
        operand.bVariable = false;
        operand.pVariable = nullptr;
        operand.nDisplacement += nOffset;
        return true;
    }
    bool bPointer = false;
    int nType = GetTypeCode(pField->m_pClass, &bPointer);
    if (!bPointer)
    {
        // Object fields are read through their structure objects.
        Decline();
        return false;
    }
    if ((m_nOptions & optionUncheckedStructures) != 0)
    {
        operand.nDisplacement += nOffset;
    }
    else if (!BindPointer(operand, nOffset, (int32_t)pField->m_nLength))
    {
        return false;
    }
    operand.nType = nType;
    operand.bPointer = true;
    operand.pClass = pField->m_pClass;
    operand.nFlags = pField->m_nAttributes;
    operand.bLvalue = false;
    operand.bVariable = false;
    operand.pVariable = nullptr;
    return !m_bFailed;
}

bool VNCompiler::CompileElementAccess(Operand &operand, Operand &index, VNCodeStream *pFollowing)
{
    // A typed pointer held as an object is indexed as the pointer.
    if (operand.nType == typeObject && !operand.bPointer && !IsConstant(operand))
    {
        bool bPointerClass = false;
        GetTypeCode(operand.pClass, &bPointerClass);
        if (bPointerClass && !UnboxOperand(operand))
            return false;
    }
    if (operand.bPointer && (operand.bVariable || !operand.bLvalue))
    {
        // Typed memory: the element at pointer + index × size.
        VNTypedArrayPointerClass *pPointerClass = KSystem::TypedCast<VNTypedArrayPointerClass>(operand.pClass);
        if (pPointerClass == nullptr)
        {
            Decline();
            return false;
        }
        VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(operand.pClass);
        int32_t nSize = (int32_t)pPointerClass->GetElementSize();
        bool bBound = pStructure != nullptr && (m_nOptions & optionUncheckedStructures) == 0;
        if (IsConstant(index))
        {
            int64_t n = 0;
            if (!index.pConstant->AsInteger(n) || IsReal(index.nType))
            {
                ReportError(L"ポインタの不正な添え字です");
                return false;
            }
            index.pConstant = nullptr;
            LoadOperand(operand, false);
            if (!operand.bInRegister || m_bFailed)
                return false;
            // No memory is as long as an element this far: cut to a 32-bit
            // displacement it would land elsewhere, even in another
            // pointer's memory.  The null pointer faults as the interpreter
            // refuses.  The displacement still pending counts too, as in
            // (p + 1)[n].
            if (MovesPastEveryMemory(n, nSize, operand.nDisplacement))
            {
                int t = NewTemporary();
                if (t < 0)
                    return false;
                m_pMaker->EmitMove(t, regZero);
                ReplacePointerRegister(operand, t);
            }
            else
                operand.nDisplacement += (int32_t)(n * nSize);
        }
        else
        {
            if (!UnboxOperand(index))
                return false;
            if (!IsNumberOperand(index))
            {
                ReportError(L"ポインタの不正な添え字です");
                return false;
            }
            if (IsReal(index.nType))
            {
                // The interpreter reads a real index as a member name, which
                // typed memory does not have: left to it.
                Decline();
                return false;
            }
            if (!LoadNumber(index))
                return false;
            int i = index.nRegister;
            switch (nSize)
            {
            case 0:
            case 1:
                break;
            case 2:
            case 4:
            case 8:
            case 16:
                m_pMaker->EmitBytes(0x96, (uint8_t)i, (uint8_t)i,
                                    (uint8_t)(nSize == 2   ? 1
                                              : nSize == 4 ? 2
                                              : nSize == 8 ? 3
                                                           : 4));
                break;
            default:
                m_pMaker->EmitMultiplyImmediate(i, i, nSize);
                break;
            }
            // The pointer changes: a variable's register is copied first,
            // and so is a pointer the operand owns (its release needs it).
            LoadOperand(operand, true);
            if (!operand.bInRegister || m_bFailed)
                return false;
            if (operand.nRegister == operand.nOwnedRegister)
            {
                int c = NewTemporary();
                if (c < 0)
                    return false;
                m_pMaker->EmitMove(c, operand.nRegister);
                operand.nRegister = c;
            }
            // An index whose bytes carry the offset out of its 32 bits would
            // move the pointer to another handle, the memory of another
            // pointer: the element's pointer goes null there, so the access
            // faults as one past the memory does (so does one whose offset
            // crosses 2^31, which a displacement could carry there).
            int m = NewTemporary();
            if (m < 0)
                return false;
            m_pMaker->EmitMove(m, operand.nRegister);
            m_pMaker->EmitBytes(0xA0, (uint8_t)operand.nRegister, (uint8_t)i);
            GuardIndexedPointer(operand.nRegister, m);
            ReleaseOperand(index);
        }
        const VNStructuredPointerClass::FieldInfo *pField =
            bBound ? FollowingNumberField(pStructure, pFollowing) : nullptr;
        if (pField != nullptr)
        {
            // Only a number field of the element is reached: it is read and
            // written through the pointer as a typed element is, with the
            // same bounds check a bound element gives its field (the bind
            // clips the element to the memory, so the field alone decides).
            // The bind refuses an element whose offset is negative; past
            // such an offset the field's offset could carry into the next
            // handle, so the element's address goes null there instead.
            if (pField->m_nOffset != 0 && !GuardElementOffset(operand))
                return false;
        }
        else if (bBound && !BindPointer(operand, 0, nSize))
            return false;
        operand.bVariable = false;
        operand.pVariable = nullptr;
        if (pStructure != nullptr)
        {
            // A structure element stays a pointer.
            operand.bLvalue = false;
            return !m_bFailed;
        }
        bool bPointer = false;
        int nType = GetTypeCode(operand.pClass, &bPointer);
        if (nType < 0)
        {
            Decline();
            return false;
        }
        operand.bLvalue = true;
        operand.bPointer = false;
        SetNumberType(operand, nType);
        return !m_bFailed;
    }

    // Any other value: both boxed, the element read at run time.
    VNClass *pElementClass = nullptr;
    VNGenericArrayClass *pArrayClass = KSystem::TypedCast<VNGenericArrayClass>(operand.pClass);
    VNGenericHashMapClass *pMapClass = KSystem::TypedCast<VNGenericHashMapClass>(operand.pClass);
    if (pArrayClass != nullptr)
        pElementClass = pArrayClass->GetElementClass();
    else if (pMapClass != nullptr)
        pElementClass = pMapClass->GetElementClass();
    if (!BoxOperand(operand) || !BoxOperand(index))
        return false;
    m_pMaker->EmitPush(index.nRegister);
    m_pMaker->EmitPush(operand.nRegister);
    EmitNative(L"get_element_as", 16);
    if (!TakeNativeResult(operand, &index, true))
        return false;
    operand.pClass = pElementClass;
    EmitExceptionCheck();
    return !m_bFailed;
}

} // namespace Velnor
