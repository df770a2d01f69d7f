// Conversions: casts between number types, to the Boolean and Integer
// classes and Number, between structure and typed-pointer classes, and the
// checked conversion of objects at run time through __nvn_cast_object.
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"

namespace Velnor {

namespace {

const uint8_t kOpAnd = 0xA5;
const uint8_t kOpCompareNotEqual = 0xC0;
const uint8_t kOpCompareEqual = 0xC1;
const uint8_t kOpRealCompareNotEqual = 0xC8;
const uint8_t kOpRealToInteger = 0x92;
const uint8_t kOpSignExtend32 = 0xAB;
const uint8_t kOpSignExtend16 = 0xAC;
const uint8_t kOpSignExtend8 = 0xAD;
const int kMask32 = 243;
const int kMask16 = 244;

const wchar_t kCannotCast[] = L" へキャストできません";

} // namespace

bool VNCompiler::Cast(Operand &operand, VNClass *pClass, bool bExplicit)
{
    if (m_bFailed)
        return false;
    if (pClass == nullptr)
        return DynamicCastOperand(operand, nullptr, bExplicit);
    if (operand.pConstant != nullptr && !operand.bInRegister)
    {
        // The class converts the constant now; a number constant is then
        // converted in a register, which gives the same value.
        VNObject *pCast = pClass->CastValue(m_pContext, operand.pConstant, bExplicit ? 1 : 0);
        if (pCast == nullptr)
        {
            KSystem::KString strName(operand.pConstant->GetScriptClassName(), -1);
            strName.AppendText(L" から ");
            strName.Append(pClass->GetName());
            if (!m_bReported && !m_pContext->HasException())
                m_pContext->ThrowNamedException(strName, kCannotCast);
            m_bReported = true;
            m_bFailed = true;
            return false;
        }
        m_pContext->ReleaseObject(pCast);
        if (!IsNumberOperand(operand))
            return DynamicCastOperand(operand, pClass, bExplicit);
    }
    bool bTargetPointer = false;
    int nTarget = GetTypeCode(pClass, &bTargetPointer);
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pClass);
    VNTypedArrayPointerClass *pPointerClass = KSystem::TypedCast<VNTypedArrayPointerClass>(pClass);
    if (pPointerClass != nullptr)
    {
        // Pointer targets: an object of a pointer class is realised first.
        if (IsUnboxable(operand) && !UnboxOperand(operand))
            return false;
        if (!operand.bPointer)
        {
            ReportClassError(nullptr, L"", pClass, kCannotCast);
            return false;
        }
        if (pStructure != nullptr)
        {
            VNStructuredPointerClass *pSource = KSystem::TypedCast<VNStructuredPointerClass>(operand.pClass);
            int64_t nDistance = pSource != nullptr ? pSource->GetBaseOffset(pStructure) : -1;
            if (nDistance < 0 && bExplicit && pSource != nullptr)
            {
                // Down to a derived structure that holds the source.
                int64_t nDown = pStructure->GetBaseOffset(pSource);
                if (nDown >= 0)
                    nDistance = -nDown;
                else
                    pSource = nullptr;
            }
            if (pSource == nullptr || (nDistance < 0 && !bExplicit))
            {
                ReportClassError(nullptr, L"", pClass, kCannotCast);
                return false;
            }
            if (nDistance != 0 && !MoveStructurePointer(operand, (int32_t)nDistance))
                return false;
        }
        else if (pPointerClass->GetElementKind() != 0 && operand.pClass != pClass)
        {
            // Only Uint8Pointer views every pointer; the cast changes no
            // address.
            ReportClassError(nullptr, L"", pClass, kCannotCast);
            return false;
        }
        operand.pClass = pClass;
        operand.nType = nTarget;
        return true;
    }
    if (pClass == m_pContext->GetClassAt(VNContext::classPrimitiveBoolean))
    {
        if (!operand.bPointer && !IsNumberOperand(operand))
            return DynamicCastOperand(operand, pClass, bExplicit);
        return CastToBoolean(operand);
    }
    VNIntegerClass *pIntegerClass = KSystem::TypedCast<VNIntegerClass>(pClass);
    if (pIntegerClass != nullptr || KSystem::TypedCast<VNNumberClass>(pClass) != nullptr)
    {
        if (operand.bPointer)
        {
            ReportClassError(nullptr, L"", pClass, kCannotCast);
            return false;
        }
        if (!IsNumberOperand(operand) || nTarget < 0)
            return DynamicCastOperand(operand, pClass, bExplicit);
        // Only a variable's or a constant's value lies in the range of its
        // type code: an arithmetic result keeps its operands' class but not
        // their width, so (byte) (b + b) narrows the 64-bit sum.
        const bool bInRange = operand.bVariable || operand.pConstant != nullptr;
        if (!LoadNumber(operand))
            return false;
        if (!bInRange && operand.nType < typeInt64)
            operand.nType = typeInt64;
        if (pIntegerClass != nullptr)
        {
            if (!CastToInteger(operand, pIntegerClass->GetKind()))
                return false;
        }
        else
        {
            ConvertToReal(operand);
        }
        operand.nType = nTarget;
        operand.pClass = pClass;
        return true;
    }
    return DynamicCastOperand(operand, pClass, bExplicit);
}

bool VNCompiler::CastToBoolean(Operand &operand)
{
    VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    if (operand.bPointer)
    {
        if (!MakePrivate(operand))
            return false;
        m_pMaker->EmitBytes(kOpCompareNotEqual, (uint8_t)operand.nRegister, regZero);
        // The truth value no longer needs the memory.
        ReleaseOwnedReference(operand);
        operand.bPointer = false;
        operand.nDisplacement = 0;
    }
    else
    {
        if (!LoadNumber(operand))
            return false;
        if (operand.pClass != pBoolean)
            m_pMaker->EmitBytes(operand.nType >= typeFloat ? kOpRealCompareNotEqual : kOpCompareNotEqual,
                                (uint8_t)operand.nRegister, regZero);
    }
    operand.nType = typeInt8;
    operand.pClass = pBoolean;
    return true;
}

bool VNCompiler::CastToInteger(Operand &operand, int32_t nKind)
{
    int r = operand.nRegister;
    int c = operand.nType;
    bool bReal = c >= typeFloat;
    if (bReal)
    {
        if (nKind == VNInteger::kindBit)
        {
            m_pMaker->EmitBytes(kOpRealCompareNotEqual, (uint8_t)r, regZero);
            return true;
        }
        m_pMaker->EmitBytes(kOpRealToInteger, (uint8_t)r, (uint8_t)r);
    }
    // The narrowing by kind; an integer already inside the kind's range
    // (by its type code) is left as it is.
    switch (nKind)
    {
    case VNInteger::kindBit:
        m_pMaker->EmitBytes(kOpCompareNotEqual, (uint8_t)r, regZero);
        break;
    case VNInteger::kindInt8:
        if (bReal || c != typeInt8)
            m_pMaker->EmitBytes(kOpSignExtend8, (uint8_t)r, (uint8_t)r);
        break;
    case VNInteger::kindUint8:
        if (bReal || c != typeUint8)
            m_pMaker->EmitBytes(kOpAnd, (uint8_t)r, regFF);
        break;
    case VNInteger::kindInt16:
        if (bReal || c > typeInt16)
            m_pMaker->EmitBytes(kOpSignExtend16, (uint8_t)r, (uint8_t)r);
        break;
    case VNInteger::kindUint16:
        if (bReal || (c != typeUint8 && c != typeUint16))
            m_pMaker->EmitBytes(kOpAnd, (uint8_t)r, kMask16);
        break;
    case VNInteger::kindInt32:
        if (bReal || c > typeInt32)
            m_pMaker->EmitBytes(kOpSignExtend32, (uint8_t)r, (uint8_t)r);
        break;
    case VNInteger::kindUint32:
        if (bReal || (c != typeUint8 && c != typeUint16 && c != typeUint32))
            m_pMaker->EmitBytes(kOpAnd, (uint8_t)r, kMask32);
        break;
    default:
        break;
    }
    return true;
}

bool VNCompiler::DynamicCastOperand(Operand &operand, VNClass *pClass, bool bExplicit, bool bKeepRefused)
{
    if (!BoxOperand(operand))
        return false;
    if (pClass == nullptr)
        return true;
    Synchronise();
    SaveTemporaries();
    m_pMaker->EmitMove(regAcc, bExplicit ? regOne : regZero);
    m_pMaker->EmitPush(regAcc);
    m_pMaker->EmitMoveImmediate(regAcc, EmbedObject(pClass));
    m_pMaker->EmitPush(operand.nRegister);
    m_pMaker->EmitPush(regAcc);
    EmitNative(L"cast_object");
    m_pMaker->EmitAdjustStack(24);
    RestoreTemporaries();
    if (bKeepRefused)
    {
        // No cast (a null value, or a refusal with its exception raised):
        // the value itself, with a reference of its own, takes the cast's
        // place, so that both ways leave one new reference in acc.
        int t = NewTemporary();
        if (t < 0)
            return false;
        m_pMaker->EmitMove(t, regAcc);
        m_pMaker->EmitBytes(kOpCompareEqual, (uint8_t)t, regZero);
        uint32_t nCast = m_pMaker->EmitForwardJumpIfClear(t);
        ReleaseTemporary(t);
        m_pMaker->EmitPush(operand.nRegister);
        EmitNative(L"add_ref", 8);
        m_pMaker->EmitMove(regAcc, operand.nRegister);
        m_pMaker->PatchForwardJump(nCast, m_pMaker->GetPosition());
    }
    // The converted object is a new reference the operand owns; one it
    // owned before is released first.
    if (operand.nOwnedRegister >= 0)
    {
        m_pMaker->EmitPush(regAcc);
        ReleaseOwnedReference(operand);
        m_pMaker->EmitPop(regAcc);
    }
    int r = operand.nRegister;
    if (operand.bCache)
    {
        r = NewTemporary();
        if (r < 0)
            return false;
        UnlockRegister(operand.nRegister);
        operand.bCache = false;
    }
    m_pMaker->EmitMove(r, regAcc);
    operand.nRegister = r;
    operand.nOwnedRegister = operand.nRegister;
    operand.bOwnedPointer = false;
    operand.bInRegister = true;
    operand.nType = typeObject;
    operand.bPointer = false;
    operand.pClass = pClass;
    if (!bKeepRefused)
        EmitExceptionCheck();
    return !m_bFailed;
}

} // namespace Velnor
