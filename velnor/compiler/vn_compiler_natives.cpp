// How compiled code meets the bridge natives: argument pushes, boxing of
// numbers and pointers into script objects and back, owned references, the
// current position before script calls and the alignment check of typed
// pointers.
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"

namespace Velnor {

namespace {

const wchar_t kTooComplex[] = L"数式が複雑すぎます";
// Raised by compiled code itself, so the text must outlive the module.
const wchar_t kAlignmentError[] = L"アライメントエラー";

const uint8_t kOpAnd = 0xA5;
const uint8_t kOpAdd = 0xA0;
const uint8_t kOpXor = 0xA7;
const uint8_t kOpNegate = 0x9C;
const uint8_t kOpShiftRightImmediate = 0x94;
const uint8_t kOpCompareEqual = 0xC1;

uint64_t HostAddress(const void *p)
{
    // Host addresses are immediates sign-extended to 64 bits.
    return (uint64_t)(int64_t)(intptr_t)p;
}

} // namespace

void VNCompiler::EmitNative(const wchar_t *pwszOperation, int32_t nArgumentBytes)
{
    KSystem::KString strName(L"__nvn_");
    strName += pwszOperation;
    // A native that throws stops the run just past its call: what the
    // temporaries own there is marked for the unwind, as at an access.
    const uint32_t nStart = m_pMaker->GetPosition();
    m_pMaker->EmitNativeCall(strName.GetTerminatedText());
    MarkFaultOwners(nStart);
    if (nArgumentBytes != 0)
        m_pMaker->EmitAdjustStack(nArgumentBytes);
}

void VNCompiler::EmitNativeAboveSaved(const wchar_t *pwszOperation, int32_t nArgumentBytes)
{
    KSystem::KString strName(L"__nvn_");
    strName += pwszOperation;
    // The same instructions as EmitNative; only the mark differs.
    const uint32_t nStart = m_pMaker->GetPosition();
    m_pMaker->EmitNativeCall(strName.GetTerminatedText());
    MarkSavedOwners(nStart, nArgumentBytes);
    if (nArgumentBytes != 0)
        m_pMaker->EmitAdjustStack(nArgumentBytes);
}

void VNCompiler::PushArguments(std::initializer_list<int> registers)
{
    const int *p = registers.begin();
    int n = (int)registers.size();
    bool bRun = n > 1;
    for (int i = 1; i < n && bRun; ++i)
        bRun = p[i] == p[0] + i;
    if (bRun)
    {
        m_pMaker->EmitPushRange(p[0], n);
        return;
    }
    // The last argument goes first so that the first ends at the top.
    for (int i = n; i-- > 0;)
        m_pMaker->EmitPush(p[i]);
}

bool VNCompiler::BoxOperand(Operand &operand)
{
    if (m_bFailed)
        return false;
    if (IsNumberOperand(operand))
    {
        if (!LoadNumber(operand))
            return false;
        int r = operand.nRegister;
        m_pMaker->EmitPush(r);
        EmitNative(operand.nType >= typeFloat ? L"new_real_number" : L"new_integer", 8);
        // The number in r is no longer needed: the object takes its place.
        m_pMaker->EmitMove(r, regAcc);
        if (operand.nOwnedRegister >= 0 && operand.nOwnedRegister != r)
            ReleaseOwnedReference(operand);
        VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
        bool bBoolean = operand.pClass == pBoolean;
        operand.nType = typeObject;
        operand.bPointer = false;
        operand.nOwnedRegister = r;
        operand.bOwnedPointer = false;
        operand.bLvalue = false;
        operand.bVariable = false;
        operand.pVariable = nullptr;
        operand.pConstant = nullptr;
        // A truth value becomes a Boolean, as the interpreter's comparisons
        // and logic give.
        if (bBoolean)
            return DynamicCastOperand(operand, pBoolean, true);
        return true;
    }
    if (operand.bPointer)
    {
        // A parameter that only steps has the window its steps left (at or
        // past the end of its memory too); a variable that only holds new
        // pointers has the window a new pointer at its address gets; any
        // other pointer that as well, unless past the end of its memory.
        // The result of + or - is a new pointer, and refused past the end
        // of the window or before the start of the memory.
        LocalVariable *pSource = operand.nDisplacement != 0 ? nullptr
                                 : operand.bVariable        ? operand.pVariable
                                                            : operand.pReadFrom;
        uint64_t nKind = 0;
        if (operand.nMoved == 2)
            nKind = 2;
        else if (operand.nMoved != 0)
            nKind = operand.nMoved > 0 ? 2 | 4 : 2 | 8;
        else if (pSource != nullptr && pSource->bStepsOnly)
            nKind = 1;
        else if (pSource != nullptr && pSource->bMadeAnew)
            nKind = 2;
        if (!operand.bInRegister || operand.bVariable)
            LoadOperand(operand, false);
        if (!operand.bInRegister || m_bFailed)
            return false;
        int p = operand.nRegister;
        m_pMaker->EmitMoveImmediate(regAcc, nKind);
        m_pMaker->EmitPush(regAcc);
        m_pMaker->EmitAddImmediate(regAcc, p, operand.nDisplacement);
        m_pMaker->EmitPush(regAcc);
        m_pMaker->EmitMoveImmediate(regAcc, EmbedObject(operand.pClass));
        m_pMaker->EmitPush(regAcc);
        EmitNative(L"new_pointer", 24);
        if (!TakeNativeValue(operand))
            return false;
        operand.nType = typeObject;
        operand.bPointer = false;
        operand.nOwnedRegister = operand.nRegister;
        operand.bOwnedPointer = false;
        EmitExceptionCheck();
        return !m_bFailed;
    }
    if (!operand.bInRegister || operand.bLvalue)
        LoadOperand(operand, false);
    return operand.bInRegister && !m_bFailed;
}

bool VNCompiler::BoxElementReference(Operand &operand)
{
    // The pointer classes by the compiler's type codes.
    static const int kPointerClasses[] = {
        VNContext::classInt8Pointer,   VNContext::classUint8Pointer,   VNContext::classInt16Pointer,
        VNContext::classUint16Pointer, VNContext::classInt32Pointer,   VNContext::classUint32Pointer,
        VNContext::classInt64Pointer,  VNContext::classFloat32Pointer, VNContext::classFloat64Pointer,
    };
    // The element sizes by the compiler's type codes.
    static const int32_t kSizes[] = {1, 1, 2, 2, 4, 4, 8, 4, 8};
    Synchronise();
    int t = NewTemporary();
    int i = NewTemporary();
    int k = NewTemporary();
    if (t < 0 || i < 0 || k < 0)
        return false;
    // A typed pointer of the element's kind and the reference read through
    // its element access, which holds the memory on its own.  The pointer
    // starts one element before the element (index 1) when that stays in
    // the element's memory, so that the access tells an element just past
    // the end ("指標が範囲外です") from one further on, which an index
    // beyond the element count reaches ("指標が範囲を超えています"), as the
    // interpreter's index check does.  At the start of the memory, and at a
    // null address (a null pointer, or an index before the memory, which
    // the index guard made null), it starts at the element (index 0).  The index is made
    // at run time: a number embedded as a constant could be recycled while
    // the code lives.
    const int32_t nSize = kSizes[operand.nType];
    m_pMaker->EmitAddImmediate(t, operand.nRegister, operand.nDisplacement);
    m_pMaker->EmitAddImmediate(k, t, -nSize);
    m_pMaker->EmitBytes(kOpXor, (uint8_t)k, (uint8_t)t);
    m_pMaker->EmitBytes(kOpShiftRightImmediate, (uint8_t)k, (uint8_t)k, 32);
    m_pMaker->EmitBytes(kOpCompareEqual, (uint8_t)k, regZero);
    m_pMaker->EmitMultiplyImmediate(i, k, nSize);
    m_pMaker->EmitBytes(kOpAdd, (uint8_t)t, (uint8_t)i);
    m_pMaker->EmitBytes(kOpNegate, (uint8_t)k);
    // How: an element's pointer, with no window before its memory's start.
    m_pMaker->EmitMoveImmediate(regAcc, 16);
    m_pMaker->EmitPush(regAcc);
    m_pMaker->EmitPush(t);
    m_pMaker->EmitMoveImmediate(regAcc, EmbedObject(m_pContext->GetClassAt(kPointerClasses[operand.nType])));
    m_pMaker->EmitPush(regAcc);
    EmitNative(L"new_pointer", 24);
    m_pMaker->EmitMove(t, regAcc);
    m_pMaker->EmitPush(k);
    ReleaseTemporary(k);
    EmitNative(L"new_integer", 8);
    m_pMaker->EmitMove(i, regAcc);
    m_pMaker->EmitPush(i);
    m_pMaker->EmitPush(t);
    EmitNative(L"get_element_as", 16);
    m_pMaker->EmitPush(regAcc);
    m_pMaker->EmitPush(t);
    EmitNative(L"release_ref", 8);
    m_pMaker->EmitPush(i);
    EmitNative(L"release_ref", 8);
    m_pMaker->EmitPop(t);
    ReleaseTemporary(i);
    // The element's address and its pointer reference are no longer needed.
    ReleaseOperand(operand);
    ClearOperand(operand);
    operand.nRegister = t;
    operand.bInRegister = true;
    operand.nOwnedRegister = t;
    operand.bOwnedPointer = false;
    EmitExceptionCheck();
    return !m_bFailed;
}

bool VNCompiler::TakeNativeValue(Operand &operand)
{
    int r = operand.nRegister;
    if (operand.bCache || operand.nOwnedRegister >= 0)
    {
        r = NewTemporary();
        if (r < 0)
            return false;
        m_pMaker->EmitMove(r, regAcc);
        // The cache register is unlocked and an owned reference dropped:
        // the new value holds what it needs on its own.
        ReleaseOperand(operand);
    }
    else
    {
        // The operand's private register takes the new value.
        m_pMaker->EmitMove(r, regAcc);
    }
    operand.nRegister = r;
    operand.bInRegister = true;
    operand.bCache = false;
    operand.nDisplacement = 0;
    operand.nOwnedRegister = -1;
    operand.bLvalue = false;
    operand.bVariable = false;
    operand.pVariable = nullptr;
    operand.pConstant = nullptr;
    return true;
}

bool VNCompiler::UnboxOperand(Operand &operand)
{
    if (m_bFailed)
        return false;
    if (operand.nType != typeObject || operand.bPointer)
        return true;
    bool bPointer = false;
    int nType = GetTypeCode(operand.pClass, &bPointer);
    if (nType == typeObject && !bPointer)
        return true;
    if (!operand.bInRegister || operand.bLvalue)
        LoadOperand(operand, false);
    if (!operand.bInRegister || m_bFailed)
        return false;
    int r = operand.nRegister;
    m_pMaker->EmitPush(r);
    EmitNative(bPointer ? L"realize_pointer" : nType >= typeFloat ? L"realize_real_number" : L"realize_integer", 8);
    if (!TakeNativeValue(operand))
        return false;
    operand.nType = nType;
    operand.bPointer = bPointer;
    // A realised pointer owns a pointer reference to its memory.
    operand.nOwnedRegister = bPointer ? operand.nRegister : -1;
    operand.bOwnedPointer = bPointer;
    EmitExceptionCheck();
    return !m_bFailed;
}

bool VNCompiler::TakeOwnership(Operand &operand)
{
    if (m_bFailed)
        return false;
    if (operand.nOwnedRegister >= 0 || IsNumberOperand(operand))
        return true;
    if (!operand.bPointer)
    {
        LoadOperand(operand, true);
        if (!operand.bInRegister || m_bFailed)
            return false;
        m_pMaker->EmitPush(operand.nRegister);
        EmitNative(L"add_ref", 8);
        operand.nOwnedRegister = operand.nRegister;
        operand.bOwnedPointer = false;
        return true;
    }
    if (!operand.bInRegister || operand.bVariable)
        LoadOperand(operand, false);
    if (!operand.bInRegister || m_bFailed)
        return false;
    int t = NewTemporary();
    if (t < 0)
        return false;
    m_pMaker->EmitPush(operand.nRegister);
    EmitNative(L"add_ptr_ref", 8);
    m_pMaker->EmitMove(t, operand.nRegister);
    operand.nOwnedRegister = t;
    operand.bOwnedPointer = true;
    return true;
}

void VNCompiler::ReleaseOwnedReference(Operand &operand)
{
    int nOwned = operand.nOwnedRegister;
    if (nOwned < 0)
        return;
    // Releasing can run a finalizer, which may change the frame.
    WriteBack(false);
    ResetCache();
    SaveTemporaries();
    m_pMaker->EmitPush(nOwned);
    EmitNative(operand.bOwnedPointer ? L"release_ptr_ref" : L"release_ref", 8);
    RestoreTemporaries();
    if (!operand.bInRegister || nOwned != operand.nRegister)
        ReleaseTemporary(nOwned);
    operand.nOwnedRegister = -1;
}

void VNCompiler::EmitCurrentPosition()
{
    WriteBack(false);
    ResetCache();
    int k = ReserveArguments(2);
    if (m_bFailed)
        return;
    m_pMaker->EmitMoveImmediate(k, HostAddress(m_pSource));
    m_pMaker->EmitLoadInteger(k + 1, m_nSourceLine);
    m_pMaker->EmitPushRange(k, 2);
    EmitNative(L"set_currrent_position", 16);
}

void VNCompiler::EmitAlignmentCheck(int nPointer, int32_t nElementSize)
{
    if (nElementSize < 2)
        return;
    uint32_t nJump;
    if (nElementSize == 2)
    {
        // Bit 0 clear is aligned.
        nJump = m_pMaker->EmitForwardJumpIfClear(nPointer);
    }
    else
    {
        m_pMaker->EmitAddImmediate(regAcc, regZero, nElementSize - 1);
        m_pMaker->EmitBytes(kOpAnd, regAcc, (uint8_t)nPointer);
        // The lane test sets the low lane of acc when its low 32 bits are
        // not zero (a misaligned offset), so a clear bit 0 is aligned.
        m_pMaker->EmitLaneTest();
        nJump = m_pMaker->EmitForwardJumpIfClear(regAcc);
    }
    int k = m_nTemporaries;
    if (k + 2 > argumentLimit)
    {
        ReportError(kTooComplex);
        return;
    }
    int r = regTemporaryFirst + k;
    m_pMaker->EmitMoveImmediate(r, HostAddress(m_pSource));
    m_pMaker->EmitLoadInteger(r + 1, m_nSourceLine);
    m_pMaker->EmitPushRange(r, 2);
    EmitNative(L"set_currrent_position", 16);
    m_pMaker->EmitMoveImmediate(r, HostAddress(kAlignmentError));
    m_pMaker->EmitMove(r + 1, regZero);
    m_pMaker->EmitPushRange(r, 2);
    EmitNative(L"throw_exception", 16);
    m_pMaker->EmitMove(regAcc, regZero);
    EmitEpilogue(regAcc);
    m_pMaker->PatchForwardJump(nJump, m_pMaker->GetPosition());
}

} // namespace Velnor
