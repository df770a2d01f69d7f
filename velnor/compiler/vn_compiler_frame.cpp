// The compiler's frame model: the compiler object, scopes and their local
// variables with the unwind records of pointer and object variables,
// operands of variables and memory, the exception check and the epilogue
// that every way out of a function shares.
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"

#include <string.h>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNCompiler, NSLObject)

namespace Velnor {

// Operands ------------------------------------------------------------------

VNCompiler::Operand::Operand(VNCompiler *pCompiler) : m_pCompiler(pCompiler)
{
    m_pCompiler->m_arrayOperands.Add(this);
}

VNCompiler::Operand::~Operand()
{
    KSystem::KArray<Operand *> &operands = m_pCompiler->m_arrayOperands;
    int i = operands.Find(this);
    if (i >= 0)
        operands.RemoveAt((uint32_t)i);
}

// The compiler ----------------------------------------------------------------

VNCompiler::VNCompiler(VNContext *pContext, NXSKovara2::ExecutableModuleMaker *pMaker)
    : m_pContext(pContext), m_pMaker(pMaker), m_nOptions(1), m_pThis(nullptr), m_nFrameSize(0), m_bFailed(false),
      m_bReported(false), m_pErrors(nullptr), m_nFrameSizePosition(0), m_pPendingObject(nullptr), m_nAge(0),
      m_nTemporaries(0), m_pFunction(nullptr), m_pSource(nullptr), m_nSourceLine(0)
{
    memset(m_aCache, 0, sizeof(m_aCache));
    memset(m_aTemporaryMap, 0, sizeof(m_aTemporaryMap));
}

VNCompiler::~VNCompiler()
{
    delete m_pPendingObject;
    ClearScopes();
    ReleaseConstants();
}

void VNCompiler::ResetFunctionState()
{
    ClearScopes();
    delete m_pPendingObject;
    m_pPendingObject = nullptr;
    m_pThis = nullptr;
    m_nFrameSize = 0;
    m_bFailed = false;
    m_bReported = false;
    m_nFrameSizePosition = 0;
    m_pFunction = nullptr;
    m_pSource = nullptr;
    m_nSourceLine = 0;
    ReleaseConstants();
    ResetCache();
    ForgetTemporaries();
    m_arraySaved.RemoveAll();
}

void VNCompiler::ReportError(const wchar_t *pwszMessage)
{
    if (!m_bReported && m_pContext != nullptr && !m_pContext->HasException())
        m_pContext->ThrowException(pwszMessage);
    m_bReported = true;
    m_bFailed = true;
}

int VNCompiler::GetTypeCode(VNClass *pClass, bool *pbPointer) const
{
    *pbPointer = false;
    if (pClass == nullptr || m_pContext == nullptr)
        return typeObject;
    static const struct
    {
        int nIndex;
        int nType;
        bool bPointer;
    } kClasses[] = {
        {VNContext::classPrimitiveBoolean, typeInt8, false},
        {VNContext::classByte, typeInt8, false},
        {VNContext::classShort, typeInt16, false},
        {VNContext::classChar, typeUint16, false},
        {VNContext::classInt, typeInt32, false},
        {VNContext::classLong, typeInt64, false},
        {VNContext::classFloat, typeFloat, false},
        {VNContext::classDouble, typeDouble, false},
        {VNContext::classInteger, typeInt64, false},
        {VNContext::classNumber, typeDouble, false},
        {VNContext::classUint8Pointer, typeUint8, true},
        {VNContext::classInt8Pointer, typeInt8, true},
        {VNContext::classUint16Pointer, typeUint16, true},
        {VNContext::classInt16Pointer, typeInt16, true},
        {VNContext::classUint32Pointer, typeUint32, true},
        {VNContext::classInt32Pointer, typeInt32, true},
        {VNContext::classInt64Pointer, typeInt64, true},
        {VNContext::classFloat32Pointer, typeFloat, true},
        {VNContext::classFloat64Pointer, typeDouble, true},
    };
    for (const auto &entry : kClasses)
    {
        if (m_pContext->GetClassAt(entry.nIndex) == pClass)
        {
            *pbPointer = entry.bPointer;
            return entry.nType;
        }
    }
    if (KSystem::TypedCast<VNStructuredPointerClass>(pClass) != nullptr)
        *pbPointer = true;
    return typeObject;
}

uint8_t VNCompiler::GetMemoryCode(int nType)
{
    static const uint8_t kCodes[] = {3, 7, 2, 6, 1, 5, 0, 4, 0};
    return nType >= 0 && nType <= typeDouble ? kCodes[nType] : 0;
}

uint8_t VNCompiler::GetVariableMemoryCode(int nType)
{
    // A float variable keeps the double it computes with, so that its value
    // never depends on whether it is cached.
    return nType == typeFloat ? 0 : GetMemoryCode(nType);
}

// Scopes and variables ----------------------------------------------------------

VNCompiler::Scope *VNCompiler::GetInnermostScope() const
{
    uint32_t n = m_arrayScopes.GetLength();
    return n > 0 ? m_arrayScopes[n - 1] : nullptr;
}

void VNCompiler::PushScope()
{
    int32_t nUsed = 0;
    for (uint32_t i = 0; i < m_arrayScopes.GetLength(); ++i)
        nUsed += m_arrayScopes[i]->nUsed;
    Scope *pScope = new Scope();
    pScope->nBase = -nUsed;
    pScope->nUsed = 0;
    pScope->bLoop = false;
    m_arrayScopes.Add(pScope);
}

void VNCompiler::PopScope()
{
    Scope *pScope = GetInnermostScope();
    if (pScope == nullptr)
        return;
    for (uint32_t i = 0; i < pScope->variables.GetLength(); ++i)
    {
        ForgetVariable(pScope->variables[i]);
        if (m_pThis == pScope->variables[i])
            m_pThis = nullptr;
        delete pScope->variables[i];
    }
    m_arrayScopes.RemoveAt(m_arrayScopes.GetLength() - 1);
    delete pScope;
}

void VNCompiler::ClearScopes()
{
    while (m_arrayScopes.GetLength() > 0)
        PopScope();
}

VNCompiler::LocalVariable *VNCompiler::FindVariable(const wchar_t *pwszName) const
{
    for (uint32_t s = m_arrayScopes.GetLength(); s-- > 0;)
    {
        const Scope *pScope = m_arrayScopes[s];
        for (uint32_t i = 0; i < pScope->variables.GetLength(); ++i)
        {
            if (pScope->variables[i]->strName == pwszName)
                return pScope->variables[i];
        }
    }
    return nullptr;
}

VNCompiler::LocalVariable *VNCompiler::DefineVariable(const wchar_t *pwszName, VNClass *pClass)
{
    if (GetInnermostScope() == nullptr)
        PushScope();
    Scope *pScope = GetInnermostScope();
    uint32_t nAt = 0;
    while (nAt < pScope->variables.GetLength())
    {
        int nOrder = pScope->variables[nAt]->strName.Compare(pwszName);
        if (nOrder == 0)
        {
            if (!m_bReported && m_pContext != nullptr && !m_pContext->HasException())
                m_pContext->ThrowNamedException(KSystem::KString(pwszName), L" は二重定義です");
            m_bReported = true;
            m_bFailed = true;
            return pScope->variables[nAt];
        }
        if (nOrder > 0)
            break;
        ++nAt;
    }
    LocalVariable *pVariable = new LocalVariable();
    pVariable->strName = KSystem::KString(pwszName);
    pVariable->nType = GetTypeCode(pClass, &pVariable->bPointer);
    pVariable->bRecord = pVariable->bPointer || pVariable->nType == typeObject;
    pVariable->nSize = pVariable->bRecord ? 32 : 8;
    pVariable->nValueOffset = pScope->nBase - pScope->nUsed - pVariable->nSize;
    pVariable->nOwnedOffset = pVariable->bRecord ? pVariable->nValueOffset + 24 : pVariable->nValueOffset;
    pVariable->pClass = pClass;
    pVariable->nFlags = 0;
    pVariable->bStepsOnly = false;
    // A local pointer variable that no ++ or -- moves holds only new
    // pointers (assigned, made by + and -).  Parameters are defined by the
    // prologue before the body becomes the source, so this walk passes them
    // by; the prologue gives them bStepsOnly from a walk of its own.
    pVariable->bMadeAnew = false;
    if (pVariable->bPointer && m_pSource != nullptr)
    {
        bool bAssigned = false;
        bool bStepped = false;
        FindMovesOf(static_cast<VNParenthesis *>(m_pSource), pwszName, bAssigned, bStepped);
        pVariable->bMadeAnew = !bStepped;
    }
    pScope->nUsed += pVariable->nSize;
    if (pScope->nUsed - pScope->nBase > m_nFrameSize)
        m_nFrameSize = pScope->nUsed - pScope->nBase;
    pScope->variables.InsertAt(nAt, pVariable);
    return pVariable;
}

void VNCompiler::LinkRecord(LocalVariable *pVariable)
{
    m_pMaker->EmitStore(regYp, 0, regBp, pVariable->nValueOffset + 8);
    m_pMaker->EmitStore(pVariable->bPointer ? regZero : regOne, 0, regBp, pVariable->nValueOffset + 16);
    m_pMaker->EmitAddImmediate(regYp, regBp, pVariable->nValueOffset + 8);
}

void VNCompiler::InitialiseVariable(LocalVariable *pVariable)
{
    if (!pVariable->bRecord)
        return;
    CacheWrite(pVariable, regZero);
    m_pMaker->EmitStore(regZero, 0, regBp, pVariable->nOwnedOffset);
    LinkRecord(pVariable);
}

void VNCompiler::BindParameter(LocalVariable *pVariable, int r)
{
    if (pVariable->bPointer)
    {
        m_pMaker->EmitPush(r);
        EmitNative(L"realize_pointer");
        m_pMaker->EmitAdjustStack(8);
        m_pMaker->EmitStore(regAcc, 0, regBp, pVariable->nValueOffset);
        m_pMaker->EmitStore(regAcc, 0, regBp, pVariable->nOwnedOffset);
        LinkRecord(pVariable);
    }
    else if (!pVariable->bRecord)
    {
        // A boolean parameter takes the truth of its argument, as the
        // interpreter's does (2 and 0.5 are true): read as a number and
        // compared with 0.
        const bool bBoolean = pVariable->pClass != nullptr &&
                              pVariable->pClass == m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
        m_pMaker->EmitPush(r);
        EmitNative(pVariable->nType >= typeFloat || bBoolean ? L"realize_real_number" : L"realize_integer");
        m_pMaker->EmitAdjustStack(8);
        if (bBoolean)
            m_pMaker->EmitBytes(0xC8, regAcc, regZero);
        m_pMaker->EmitStore(regAcc, GetVariableMemoryCode(pVariable->nType), regBp, pVariable->nValueOffset);
    }
    else
    {
        m_pMaker->EmitStore(r, 0, regBp, pVariable->nValueOffset);
        m_pMaker->EmitStore(regZero, 0, regBp, pVariable->nOwnedOffset);
        LinkRecord(pVariable);
    }
}

void VNCompiler::ReleaseVariable(LocalVariable *pVariable)
{
    if (!pVariable->bRecord)
        return;
    int t = NewTemporary();
    if (t < 0)
        return;
    m_pMaker->EmitLoad(regAcc, 0, regBp, pVariable->nOwnedOffset);
    m_pMaker->EmitMove(t, regAcc);
    m_pMaker->EmitBytes(0xC1, (uint8_t)t, regZero);
    uint32_t nJump = m_pMaker->EmitJumpIfSet(t, 0);
    ReleaseTemporary(t);
    WriteBack(true);
    m_pMaker->EmitStore(regZero, 0, regBp, pVariable->nOwnedOffset);
    SaveTemporaries();
    m_pMaker->EmitPush(regAcc);
    EmitNative(pVariable->bPointer ? L"release_ptr_ref" : L"release_ref");
    m_pMaker->EmitAdjustStack(8);
    RestoreTemporaries();
    ReloadCache();
    m_pMaker->PatchForwardJump(nJump, m_pMaker->GetPosition());
}

void VNCompiler::ReleaseScope(Scope *pScope)
{
    for (uint32_t i = 0; i < pScope->variables.GetLength(); ++i)
    {
        LocalVariable *pVariable = pScope->variables[i];
        ReleaseVariable(pVariable);
        if (pVariable->bRecord)
            m_pMaker->EmitLoad(regYp, 0, regYp, 0);
        ForgetVariable(pVariable);
    }
}

void VNCompiler::CloseScope()
{
    Scope *pScope = GetInnermostScope();
    if (pScope == nullptr)
        return;
    ReleaseScope(pScope);
    PopScope();
}

// Stores into object and pointer variables -------------------------------------

void VNCompiler::StoreObjectVariable(LocalVariable *pVariable, Operand &value)
{
    int r = value.nRegister;
    WriteBack(false);
    ResetCache();
    // The new value takes its reference before the old one goes, so that
    // storing a variable's own value never frees it on the way.
    m_pMaker->EmitPush(r);
    EmitNative(L"add_ref", 8);
    ReleaseVariable(pVariable);
    CacheWrite(pVariable, r);
    m_pMaker->EmitStore(r, 0, regBp, pVariable->nOwnedOffset);
}

void VNCompiler::StorePointerVariable(LocalVariable *pVariable, Operand &value)
{
    if (!value.bInRegister || value.bVariable)
        LoadOperand(value, false);
    if (!value.bInRegister || m_bFailed)
        return;
    int p = value.nRegister;
    int s = p;
    if (value.nDisplacement != 0)
    {
        // The moved address is kept: guarded as every move of a pointer.
        s = NewTemporary();
        int m = s >= 0 ? NewTemporary() : -1;
        if (m < 0)
            return;
        m_pMaker->EmitAddImmediate(m, p, INT32_MIN);
        m_pMaker->EmitAddImmediate(s, p, value.nDisplacement);
        GuardPointerMove(s, m);
    }
    CacheWrite(pVariable, s);
    if (value.nOwnedRegister >= 0 && value.bOwnedPointer)
    {
        // The value's pointer reference moves into the variable.
        int nOwned = value.nOwnedRegister;
        ReleaseVariable(pVariable);
        m_pMaker->EmitStore(nOwned, 0, regBp, pVariable->nOwnedOffset);
        if (nOwned != value.nRegister)
            ReleaseTemporary(nOwned);
        value.nOwnedRegister = -1;
    }
    else
    {
        // An owned pointer reference is known by its mapper handle (the
        // high 32 bits): the variable takes one unless it already owns the
        // value's mapper.
        int t = NewTemporary();
        if (t < 0)
            return;
        m_pMaker->EmitBytes(0x96, (uint8_t)t, 243, 32);
        m_pMaker->EmitLoad(regAcc, 0, regBp, pVariable->nOwnedOffset);
        m_pMaker->EmitBytes(0xA5, regAcc, (uint8_t)t);
        m_pMaker->EmitBytes(0xA5, (uint8_t)t, (uint8_t)s);
        m_pMaker->EmitBytes(0xC1, regAcc, (uint8_t)t);
        uint32_t nJump = m_pMaker->EmitJumpIfSet(regAcc, 0);
        m_pMaker->EmitPush(t);
        EmitNative(L"add_ptr_ref", 8);
        ReleaseVariable(pVariable);
        m_pMaker->EmitStore(t, 0, regBp, pVariable->nOwnedOffset);
        m_pMaker->PatchForwardJump(nJump, m_pMaker->GetPosition());
        ReleaseTemporary(t);
    }
    if (s != p)
        ReleaseTemporary(s);
}

// Operands of variables and memory ------------------------------------------

void VNCompiler::LoadOperand(Operand &operand, bool bOwnRegister)
{
    if (m_bFailed)
        return;
    if (IsConstant(operand))
    {
        LoadConstant(operand);
        return;
    }
    if (operand.bVariable && operand.pVariable != nullptr)
    {
        LocalVariable *pVariable = operand.pVariable;
        int r = -1;
        if (!bOwnRegister && pVariable->bPointer)
            r = CacheRead(pVariable);
        if (r >= 0)
        {
            LockRegister(r);
            operand.bCache = true;
        }
        else
        {
            r = NewTemporary();
            if (r < 0)
                return;
            LoadVariableInto(pVariable, r);
            operand.bCache = false;
        }
        operand.nRegister = r;
        operand.bInRegister = true;
        operand.bLvalue = false;
        operand.bVariable = false;
        return;
    }
    if (operand.bLvalue && operand.bInRegister)
    {
        // Memory through the pointer in the operand's register: into the
        // pointer's own register unless that is a cache register or the
        // owned pointer reference, which must stay for its release.
        int p = operand.nRegister;
        int r = p;
        if (operand.bCache || p == operand.nOwnedRegister)
        {
            r = NewTemporary();
            if (r < 0)
                return;
            if (operand.bCache)
                UnlockRegister(p);
            operand.bCache = false;
        }
        const uint32_t nAccess = m_pMaker->GetPosition();
        m_pMaker->EmitLoad(r, GetMemoryCode(operand.nType), regZp, operand.nDisplacement, p);
        MarkFaultOwners(nAccess);
        operand.nRegister = r;
        operand.nDisplacement = 0;
        operand.bLvalue = false;
        operand.bPointer = false;
        return;
    }
    if (bOwnRegister && operand.bInRegister && operand.bCache)
    {
        int r = NewTemporary();
        if (r < 0)
            return;
        m_pMaker->EmitMove(r, operand.nRegister);
        UnlockRegister(operand.nRegister);
        operand.nRegister = r;
        operand.bCache = false;
    }
}

void VNCompiler::ReleaseOperand(Operand &operand)
{
    if (operand.bInRegister)
    {
        if (operand.bCache)
            UnlockRegister(operand.nRegister);
        else if (operand.nRegister != operand.nOwnedRegister)
            ReleaseTemporary(operand.nRegister);
    }
    operand.bInRegister = false;
    ReleaseOwnedReference(operand);
    operand.bCache = false;
    operand.nRegister = -1;
}

// Natives, the exception check and the epilogue --------------------------------

void VNCompiler::MarkFaultOwners(uint32_t nStart)
{
    // Only while every temporary is in its register: saved ones sit on the
    // stack, and their register numbers may be reused meanwhile.
    if (m_arraySaved.GetLength() != 0)
        return;
    uint8_t aRegisters[temporaryLimit];
    uint32_t nCount = 0;
    for (uint32_t i = 0; i < m_arrayOperands.GetLength() && nCount < temporaryLimit; ++i)
    {
        const Operand *pOperand = m_arrayOperands[i];
        const int r = pOperand->nOwnedRegister;
        if (r < regTemporaryFirst || r >= regTemporaryFirst + m_nTemporaries || !IsTemporaryInUse(r))
            continue;
        aRegisters[nCount++] = (uint8_t)(r | (pOperand->bOwnedPointer ? 0 : 0x80));
    }
    m_pMaker->AddOwnerMark(nStart, m_pMaker->GetPosition(), aRegisters, nCount);
}

void VNCompiler::MarkSavedOwners(uint32_t nStart, int32_t nArgumentBytes)
{
    // SaveTemporaries pushed r16 and up with r16 lowest, and the native's
    // arguments lie below them.  The save is the only one live here: each
    // call site saves just before pushing its native's arguments, once its
    // operands are in temporaries, and a call or operator nested in them
    // ran to its end before that, so the enclosing expression's temporaries
    // all lie in this one level.  Deeper levels are saved only by the
    // epilogue and the releases, whose natives are not marked; were one
    // live here, the outer slots' offsets would not be known and nothing is
    // marked, as when a temporary was taken since the save.
    if (m_arraySaved.GetLength() != 1 || m_nTemporaries != 0 || nArgumentBytes < 0)
        return;
    const SavedTemporaries &saved = m_arraySaved[0];
    uint8_t aSlots[temporaryLimit];
    uint32_t nCount = 0;
    for (uint32_t i = 0; i < m_arrayOperands.GetLength() && nCount < temporaryLimit; ++i)
    {
        const Operand *pOperand = m_arrayOperands[i];
        const int r = pOperand->nOwnedRegister;
        const int k = r - regTemporaryFirst;
        if (k < 0 || k >= saved.nCount || (saved.aMap[r >> 5] & (1u << (r & 31))) == 0)
            continue;
        aSlots[nCount++] = (uint8_t)(k | (pOperand->bOwnedPointer ? 0 : 0x80));
    }
    m_pMaker->AddOwnerMark(nStart, m_pMaker->GetPosition(), aSlots, nCount, (uint32_t)nArgumentBytes);
}

void VNCompiler::EmitExceptionCheck(bool bAfterScriptCall)
{
    EmitNative(L"is_exception");
    uint32_t nJump = m_pMaker->EmitForwardJumpIfClear(regAcc);
    if (!bAfterScriptCall && m_pSource != nullptr)
    {
        // The exception's place: the current statement of the function.
        int k = m_nTemporaries;
        if (k + 2 > argumentLimit)
        {
            ReportError(L"数式が複雑すぎます");
        }
        else
        {
            m_pMaker->EmitMoveImmediate(regTemporaryFirst + k, (uint64_t)(int64_t)(intptr_t)m_pSource);
            m_pMaker->EmitLoadInteger(regTemporaryFirst + k + 1, m_nSourceLine);
            m_pMaker->EmitPushRange(regTemporaryFirst + k, 2);
            EmitNative(L"set_exception_position");
            m_pMaker->EmitAdjustStack(16);
        }
    }
    m_pMaker->EmitMove(regAcc, regZero);
    EmitEpilogue(regAcc);
    m_pMaker->PatchForwardJump(nJump, m_pMaker->GetPosition());
}

void VNCompiler::EmitEpilogue(int nResult)
{
    CachedRegister aCache[cacheSize];
    memcpy(aCache, m_aCache, sizeof(aCache));
    uint32_t nAge = m_nAge;

    m_pMaker->EmitPush(nResult);
    SaveTemporaries();
    int nFirstCount = m_arraySaved[m_arraySaved.GetLength() - 1].nCount;
    WriteBack(false);
    SaveTemporaries();
    for (uint32_t i = 0; i < m_arrayOperands.GetLength(); ++i)
    {
        const Operand *pOperand = m_arrayOperands[i];
        int r = pOperand->nOwnedRegister;
        if (r < regTemporaryFirst || r >= nFirstCount + regTemporaryFirst)
            continue;
        m_pMaker->EmitLoad(regAcc, 0, regSp, 8 * (r - regTemporaryFirst));
        m_pMaker->EmitPush(regAcc);
        EmitNative(pOperand->bOwnedPointer ? L"release_ptr_ref" : L"release_ref");
        m_pMaker->EmitAdjustStack(8);
    }
    RestoreTemporaries();
    ReloadCache();
    for (uint32_t s = m_arrayScopes.GetLength(); s-- > 0;)
        ReleaseScope(m_arrayScopes[s]);
    RestoreTemporaries();
    m_pMaker->EmitPop(regAcc);
    m_pMaker->EmitMove(regSp, regBp);
    m_pMaker->EmitPopRange(regBp, 2);
    m_pMaker->EmitReturn();

    memcpy(m_aCache, aCache, sizeof(aCache));
    m_nAge = nAge;
}

} // namespace Velnor
