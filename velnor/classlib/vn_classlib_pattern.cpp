/*
 * Gives the native script classes their common groundwork: checking arguments and raising the
 * matching script exceptions, reaching the memory of structures, wrapping engine objects, and
 * defining members from row tables. Structure access goes through KArgList::GetTypedPointerAt with
 * the byte count needed, and a null from it is the signal to fail. The float operations build on
 * this by copying to local arrays, computing there and writing back at the end. A null or false
 * result therefore often comes with an exception already raised, though the quiet lookups and the
 * wrappers leave raising to the caller.
 */
#include "velnor/classlib/vn_classlib_pattern.h"

#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_generic_object.h"

#include <algorithm>
#include <cstring>

namespace Velnor {
namespace ClassLib {

namespace {

// Joins class, method, middle, type and end into one message; a null pwszType is left out.
// RaiseArgumentMismatch with Sprite, add and Image gives "Sprite.add の引数が Image ではありません". Unlike
// RaiseMethodText, this does not look for a pending exception before it throws.
void RaiseArgumentText(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod,
                       const wchar_t *pwszMiddle, const wchar_t *pwszType, const wchar_t *pwszEnd)
{
    if (pContext == nullptr)
        return;
    KSystem::KString strMessage(pwszClassName != nullptr ? pwszClassName : L"");
    strMessage.AppendText(L".");
    strMessage.AppendText(pwszMethod != nullptr ? pwszMethod : L"");
    strMessage.AppendText(pwszMiddle);
    if (pwszType != nullptr)
        strMessage.AppendText(pwszType);
    strMessage.AppendText(pwszEnd);
    pContext->ThrowException(strMessage.GetTerminatedText());
}

} // namespace

void RaiseArgumentMismatch(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod,
                           const wchar_t *pwszType)
{
    RaiseArgumentText(pContext, pwszClassName, pwszMethod, L" の引数が ", pwszType, L" ではありません");
}

void RaiseArgumentNull(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod)
{
    RaiseArgumentText(pContext, pwszClassName, pwszMethod, L" の引数が null です", nullptr, L"");
}

void RaiseStructureArgument(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod)
{
    RaiseArgumentText(pContext, pwszClassName, pwszMethod, L" 関数の引数が不正です", nullptr, L"");
}

// Does nothing while an exception is pending, so the first failure is the one the script sees. The
// space before the tail is added here, so pwszTail must come without one.
void RaiseMethodText(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod,
                     const wchar_t *pwszTail, const wchar_t *pwszExceptionClass)
{
    if (pContext == nullptr || pContext->HasException())
        return;
    KSystem::KString strMessage(pwszClassName != nullptr ? pwszClassName : L"");
    strMessage.AppendText(L".");
    strMessage.AppendText(pwszMethod != nullptr ? pwszMethod : L"");
    strMessage.AppendText(L" ");
    strMessage.AppendText(pwszTail);
    pContext->ThrowException(strMessage.GetTerminatedText(), pwszExceptionClass);
}

void RaiseNullPointerArgument(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod)
{
    // The text comes out the same as that of RaiseArgumentNull; the difference is the exception
    // class, which a script can catch by name.
    RaiseMethodText(pContext, pwszClassName, pwszMethod, L"の引数が null です", L"NullPointerException");
}

namespace {

// "<head><class><tail>" as an Exception.
void RaiseClassText(VNContext *pContext, const wchar_t *pwszHead, const wchar_t *pwszClassName, const wchar_t *pwszTail)
{
    if (pContext == nullptr || pContext->HasException())
        return;
    KSystem::KString strMessage(pwszHead);
    strMessage.AppendText(pwszClassName != nullptr ? pwszClassName : L"");
    strMessage.AppendText(pwszTail);
    pContext->ThrowException(strMessage.GetTerminatedText());
}

// Gives null both for a null value and for one that is not a structure, so callers need a single
// test. No reference is added to the result.
VNStructuredPointer *StructureOf(VNObject *pValue)
{
    return pValue != nullptr ? KSystem::TypedCast<VNStructuredPointer>(pValue->Dereference()) : nullptr;
}

// The class of a constructor's this after the checks, or null after
// raising.
VNStructuredPointerClass *ConstructedClass(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClassName)
{
    VNStructuredPointer *pStructure = StructureOf(pThis);
    if (pStructure == nullptr)
    {
        RaiseClassText(pContext, L"", pwszClassName, L" 構築関数の this が Structure ではありません");
        return nullptr;
    }
    // A structure can exist without its class information. That case raises its own message,
    // unless GetStructureClass has already left an exception pending.
    VNStructuredPointerClass *pClass = pStructure->GetStructureClass();
    if (pClass == nullptr && pContext != nullptr && !pContext->HasException())
        pContext->ThrowException(L"構造体情報がありません");
    return pClass;
}

} // namespace

// For constructors that only need the checks: it raises as ConstructStructure does, but leaves the
// buffer of this as it is.
bool CheckConstructedStructure(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClassName)
{
    return ConstructedClass(pContext, pThis, pwszClassName) != nullptr;
}

// Gives this a new buffer for one element and returns its bytes. The early failures return before
// *pnSize is written, so callers must test the pointer before they use the size.
uint8_t *ConstructStructure(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClassName, uint32_t *pnSize)
{
    VNStructuredPointerClass *pClass = ConstructedClass(pContext, pThis, pwszClassName);
    if (pClass == nullptr)
        return nullptr;
    // Always a buffer of its own: the old one, if any, is let go.
    VNArrayBuffer *pBuffer = pClass->NewArrayBuffer(pContext, 1);
    if (pBuffer == nullptr)
        return nullptr;
    StructureOf(pThis)->SetStructureView(pContext, pClass, pBuffer, 0, -1);
    // The bytes are fetched through an argument list holding only this, so that the new view is
    // checked against the full class size before it is handed out.
    VNObject *apThis[] = {pThis};
    VNContext::KArgList self(apThis, 1);
    uint8_t *pData = static_cast<uint8_t *>(self.GetTypedPointerAt(0, pClass->GetSize()));
    if (pnSize != nullptr)
        *pnSize = pData != nullptr ? pClass->GetSize() : 0;
    return pData;
}

// Tells two failures apart: this is no structure at all, or it is one whose memory does not offer
// nSize bytes. The result points into the object's own memory, so writing through it changes the
// script's object.
uint8_t *GetThisStructure(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClassName, uint32_t nSize)
{
    if (StructureOf(pThis) == nullptr)
    {
        RaiseClassText(pContext, L"this が ", pwszClassName, L" ではありません");
        return nullptr;
    }
    VNObject *apThis[] = {pThis};
    VNContext::KArgList self(apThis, 1);
    uint8_t *pData = static_cast<uint8_t *>(self.GetTypedPointerAt(0, nSize));
    if (pData == nullptr)
        RaiseClassText(pContext, L"", pwszClassName, L" の this ポインタが有効ではありません");
    return pData;
}

// The quiet lookup, for callers to whom a missing or too short structure is a normal case, such as
// EqualFloats. GetStructureArgument is the same lookup with an exception on failure.
uint8_t *FindStructureArgument(const VNContext::KArgList &args, uint32_t nIndex, uint32_t nSize)
{
    return static_cast<uint8_t *>(args.GetTypedPointerAt(nIndex, nSize));
}

uint8_t *GetStructureArgument(VNContext *pContext, const VNContext::KArgList &args, uint32_t nIndex, uint32_t nSize,
                              const wchar_t *pwszClassName, const wchar_t *pwszMethod)
{
    uint8_t *pData = FindStructureArgument(args, nIndex, nSize);
    if (pData == nullptr)
        RaiseStructureArgument(pContext, pwszClassName, pwszMethod);
    return pData;
}

// Makes a structure of the named class and fills it with nSize bytes from pData. The caller owns
// the result. Nothing is raised here on failure.
VNObject *NewStructureValue(VNContext *pContext, const wchar_t *pwszClassName, const void *pData, uint32_t nSize)
{
    VNObject *pValue = pContext != nullptr ? pContext->NewStructure(pwszClassName, 1) : nullptr;
    if (pValue == nullptr)
        return nullptr;
    VNObject *apValue[] = {pValue};
    VNContext::KArgList value(apValue, 1);
    void *pBytes = value.GetTypedPointerAt(0, nSize);
    if (pBytes == nullptr)
    {
        // The new structure has no other owner yet, so it must be released here when its memory is
        // smaller than the data.
        pContext->ReleaseObject(pValue);
        return nullptr;
    }
    std::memcpy(pBytes, pData, nSize);
    return pValue;
}

// The added reference belongs to the caller, which lets a method return its own this like a newly
// made value.
VNObject *ReturnThis(VNObject *pThis)
{
    VNObject *pValue = pThis != nullptr ? pThis->Dereference() : nullptr;
    return pValue != nullptr ? pValue->AddRef() : nullptr;
}

// Copies out m_nCount floats of 4 bytes each and also returns the address they came from, for the
// later write back. pValues must have room for them; the callers here use arrays of 16, so a shape
// may not have more than 16 floats.
uint8_t *ReadThisFloats(VNContext *pContext, VNObject *pThis, const FloatShape &shape, float *pValues)
{
    uint8_t *pData = GetThisStructure(pContext, pThis, shape.m_pwszName, 4 * shape.m_nCount);
    if (pData != nullptr)
        std::memcpy(pValues, pData, 4 * shape.m_nCount);
    return pData;
}

bool ReadArgumentFloats(VNContext *pContext, const VNContext::KArgList &args, uint32_t nIndex, uint32_t nFloats,
                        const wchar_t *pwszClassName, const wchar_t *pwszMethod, float *pValues)
{
    const uint8_t *pData = GetStructureArgument(pContext, args, nIndex, 4 * nFloats, pwszClassName, pwszMethod);
    if (pData == nullptr)
        return false;
    std::memcpy(pValues, pData, 4 * nFloats);
    return true;
}

// pData must be the address ReadThisFloats returned for the same this and shape, since no size is
// checked again.
VNObject *WriteThisFloats(VNObject *pThis, uint8_t *pData, const FloatShape &shape, const float *pValues)
{
    std::memcpy(pData, pValues, 4 * shape.m_nCount);
    return ReturnThis(pThis);
}

// Computes this = v, this + v or this - v, element by element: (1, 2) add (3, 4) leaves (4, 6) in
// this. Both operands are copied before anything is written, so a value may be added to or
// subtracted from itself.
VNObject *CombineFloats(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                        const FloatShape &shape, FloatOperation op)
{
    static const wchar_t *const c_apNames[] = {L"copy", L"add", L"sub"};
    float t[16], v[16];
    uint8_t *pData = ReadThisFloats(pContext, pThis, shape, t);
    VNContext::KArgList args(ppArguments, nArguments);
    // The test of op has to stand before the argument is read, because op indexes the three method
    // names used in the message. The names must stay in the order of the enumeration.
    if (pData == nullptr || op > floatSub ||
        !ReadArgumentFloats(pContext, args, 0, shape.m_nCount, shape.m_pwszName, c_apNames[op], v))
        return nullptr;
    for (uint32_t i = 0; i < shape.m_nCount; i++)
        t[i] = op == floatCopy ? v[i] : op == floatAdd ? t[i] + v[i] : t[i] - v[i];
    return WriteThisFloats(pThis, pData, shape, t);
}

// Divides for floatDiv and multiplies for any other op. The factor is narrowed to float first, and
// 0.0 is the fallback given for it, so a multiplication that falls back on it turns finite
// elements into zeros.
VNObject *ScaleFloats(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                      const FloatShape &shape, FloatOperation op)
{
    float t[16];
    uint8_t *pData = ReadThisFloats(pContext, pThis, shape, t);
    if (pData == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const float s = (float)args.GetNumberAt(0, 0.0);
    for (uint32_t i = 0; i < shape.m_nCount; i++)
        t[i] = op == floatDiv ? t[i] / s : t[i] * s;
    return WriteThisFloats(pThis, pData, shape, t);
}

// The copy is made as the class named by the shape, whatever the class of this is.
VNObject *CloneFloats(VNContext *pContext, VNObject *pThis, const FloatShape &shape)
{
    float t[16];
    if (ReadThisFloats(pContext, pThis, shape, t) == nullptr)
        return nullptr;
    return NewStructureValue(pContext, shape.m_pwszName, t, 4 * shape.m_nCount);
}

// An argument that is no structure or is too short compares as false without an exception, while a
// bad this still raises and returns false as well.
VNObject *EqualFloats(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                      const FloatShape &shape)
{
    float t[16], v[16];
    VNContext::KArgList args(ppArguments, nArguments);
    const uint8_t *pOther = FindStructureArgument(args, 0, 4 * shape.m_nCount);
    if (ReadThisFloats(pContext, pThis, shape, t) == nullptr || pOther == nullptr)
        return pContext->NewBoolean(false);
    std::memcpy(v, pOther, 4 * shape.m_nCount);
    bool bEqual = true;
    // The comparison is exact, without a tolerance. By the float rules, 0 equals -0, and a NaN
    // makes the result false even when a value is compared with itself.
    for (uint32_t i = 0; i < shape.m_nCount; i++)
        bEqual = bEqual && t[i] == v[i];
    return pContext->NewBoolean(bEqual);
}

// Takes a vector either from typed memory or from the members x and y of an ordinary object. False
// means only that there was no object; xy is set in every case, to (0, 0) at first.
bool ReadVector2D(VNContext *pContext, VNObject *pValue, float xy[2])
{
    xy[0] = xy[1] = 0.0f;
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pObject == nullptr)
        return false;
    VNObject *apValue[] = {pObject};
    VNContext::KArgList value(apValue, 1);
    uint32_t nBytes = 0;
    // Typed memory has to be recognised before its size is tested. Otherwise a window that is too
    // short would fall through to the member lookup below instead of reading as (0, 0).
    if (value.GetTypedArrayAt(0, &nBytes) != nullptr || KSystem::TypedCast<VNTypedArrayPointer>(pObject) != nullptr)
    {
        // Typed memory is read in place, and only when both floats lie
        // within its window: a shorter one reads as (0, 0).
        if (const void *pData = value.GetTypedPointerAt(0, 8))
            std::memcpy(xy, pData, 8);
        return true;
    }
    xy[0] = (float)pObject->GetNumberMember(pContext, L"x", nullptr, 0.0);
    xy[1] = (float)pObject->GetNumberMember(pContext, L"y", nullptr, 0.0);
    return true;
}

// The counterpart of ReadVector2D, with the same choice between memory and members. Typed memory
// with fewer than 8 bytes in its window is left unchanged, so no half vector is written.
void WriteVector2D(VNContext *pContext, VNObject *pValue, const float xy[2])
{
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pObject == nullptr)
        return;
    VNObject *apValue[] = {pObject};
    VNContext::KArgList value(apValue, 1);
    uint32_t nBytes = 0;
    if (value.GetTypedArrayAt(0, &nBytes) != nullptr || KSystem::TypedCast<VNTypedArrayPointer>(pObject) != nullptr)
    {
        if (void *pData = value.GetTypedPointerAt(0, 8))
            std::memcpy(pData, xy, 8);
        return;
    }
    pObject->SetNumberMember(pContext, L"x", xy[0]);
    pObject->SetNumberMember(pContext, L"y", xy[1]);
}

namespace {

// Column by column: a[0] and a[1] are a11 and a21, a[2] and a[3] are a12 and a22, and a[4] and
// a[5] are the third column. ReadAffine and WriteAffine share this order, so the arrays passed to
// them must follow it.
const wchar_t *const c_apAffineNames[6] = {L"a11", L"a21", L"a12", L"a22", L"a13", L"a23"};

} // namespace

// A null object gives six zeros, not the identity, so callers that want another default must test
// for null themselves.
void ReadAffine(VNContext *pContext, VNObject *pValue, float a[6])
{
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    for (int i = 0; i < 6; i++)
        a[i] = pObject != nullptr ? (float)pObject->GetNumberMember(pContext, c_apAffineNames[i], nullptr, 0.0) : 0.0f;
}

void WriteAffine(VNContext *pContext, VNObject *pValue, const float a[6])
{
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    for (int i = 0; pObject != nullptr && i < 6; i++)
        pObject->SetNumberMember(pContext, c_apAffineNames[i], a[i]);
}

// Without an object, a context or a class of that name the result is null, and pObject is left
// untouched for the caller. Use WrapOwnedObject to hand the object over.
VNObject *WrapObject(VNContext *pContext, const wchar_t *pwszClassName, KSystem::KObject *pObject)
{
    VNClass *pClass = pObject != nullptr && pContext != nullptr ? pContext->FindClass(pwszClassName) : nullptr;
    if (pClass == nullptr)
        return nullptr;
    return new VNNativeObject(pObject, pClass);
}

// Takes pObject over from the moment of the call: it is attached to the wrapper or, when there is
// no class to wrap it with, deleted. After a null result the caller must not use the pointer
// again.
VNObject *WrapOwnedObject(VNContext *pContext, const wchar_t *pwszClassName, KSystem::KObject *pObject)
{
    if (pObject == nullptr)
        return nullptr;
    VNClass *pClass = pContext != nullptr ? pContext->FindClass(pwszClassName) : nullptr;
    VNNativeObject *pNative = pClass != nullptr ? new VNNativeObject(nullptr, pClass) : nullptr;
    if (pNative == nullptr)
    {
        delete pObject;
        return nullptr;
    }
    pNative->AttachObject(pObject);
    return pNative;
}

// A name that is null or that the context does not know falls back to Sprite, so an engine sprite
// without a script class of its own can still be wrapped.
const wchar_t *SpriteClassName(VNContext *pContext, const wchar_t *pwszClassName)
{
    return pwszClassName != nullptr && pContext != nullptr && pContext->FindClass(pwszClassName) != nullptr
               ? pwszClassName
               : L"Sprite";
}

// With bOwned the sprite passes to the wrapper, and is deleted if wrapping fails; otherwise a
// failure leaves it alone.
VNObject *WrapSprite(VNContext *pContext, KovaraGL::KGLSprite *pSprite, bool bOwned)
{
    if (pSprite == nullptr)
        return nullptr;
    const wchar_t *pwszClassName = SpriteClassName(pContext, pSprite->GetScriptClassName());
    return bOwned ? WrapOwnedObject(pContext, pwszClassName, pSprite) : WrapObject(pContext, pwszClassName, pSprite);
}

KSystem::KFileInterface *GetBinaryFileArgument(const VNContext::KArgList &args, uint32_t nIndex)
{
    KSystem::KFileInterface *pFile = KSystem::TypedCast<KSystem::KFileInterface>(args.GetNativeObjectAt(nIndex));
    KSystem::KBufferedFile *pBuffered = KSystem::TypedCast<KSystem::KBufferedFile>(pFile);
    // The inner file is used directly only after a successful flush, so that data still waiting in
    // the buffer is not overtaken by later direct access. If the flush fails, the buffered file
    // itself is returned. Just one layer of buffering is taken off.
    if (pBuffered != nullptr && pBuffered->GetFile() != nullptr && pBuffered->Flush() == 0)
        pFile = pBuffered->GetFile();
    return pFile;
}

// Registers the methods and constants of a table that ends with a memberEnd row; a null table
// defines nothing.
void DefineMemberRows(VNContext *pContext, VNClass *pClass, const MemberRow *pRows)
{
    // Parse errors of the declarations go nowhere: a text that does not
    // parse only leaves its member out.
    KSystem::KParserErrorTracer tracer;
    for (const MemberRow *pRow = pRows; pRow != nullptr && pRow->m_nKind != memberEnd; pRow++)
    {
        switch (pRow->m_nKind)
        {
        // Constructors are registered as "<init>" whatever the row's own name says, and their
        // flags are not passed on.
        case memberConstructor:
            pClass->AddNativeMethod(pContext, &tracer, L"<init>", nullptr, pRow->m_pwszParameters, pRow->m_pfnNative);
            break;
        // A procedure differs from a method in its null return type; its m_pwszText is not used.
        case memberProcedure:
            pClass->AddNativeMethod(pContext, &tracer, pRow->m_pwszName, nullptr, pRow->m_pwszParameters,
                                    pRow->m_pfnNative, pRow->m_nFlags);
            break;
        case memberMethod:
            pClass->AddNativeMethod(pContext, &tracer, pRow->m_pwszName, pRow->m_pwszReturnType, pRow->m_pwszParameters,
                                    pRow->m_pfnNative, pRow->m_nFlags, pRow->m_pwszText);
            break;
        case memberStatic:
            pClass->DefineNativeFunction(pContext, &tracer, pRow->m_pwszName, pRow->m_pwszReturnType,
                                         pRow->m_pwszParameters, pRow->m_pfnNative);
            break;
        case memberInteger:
            pClass->DefineIntegerConstant(pContext, pRow->m_pwszName, pRow->m_nValue, kConstantAttributes);
            break;
        case memberNumber:
            pClass->DefineNumberConstant(pContext, pRow->m_pwszName, kConstantAttributes, pRow->m_rValue);
            break;
        case memberString:
            pClass->DefineStringConstant(pContext, pRow->m_pwszName, pRow->m_pwszText, kConstantAttributes);
            break;
        // The field kinds land here on purpose: MakeRecordTemplate handles them, so one table can
        // serve both functions.
        default:
            break;
        }
    }
}

void DefineNestedClass(VNContext *pContext, VNClass *pOuter, const wchar_t *pwszName, VNClass *pNested)
{
    // The nested class is defined in full before the outer class shows it under its name.
    // DefineMember hands back an object that has to be released.
    pNested->Define(pContext);
    VNContext::QuietScope quiet(pContext);
    pContext->ReleaseObject(pOuter->DefineMember(pContext, pwszName, pNested));
}

// The template is a native object that holds no engine object yet.
void MakeNativeTemplate(VNContext *, VNClass *pClass)
{
    pClass->SetPrototypeInstance(new VNNativeObject(nullptr, pClass));
}

// Builds the prototype instance from the field rows of a table, each with its initial value.
void MakeRecordTemplate(VNContext *pContext, VNClass *pClass, const MemberRow *pRows)
{
    VNGenericObject *pTemplate = new VNGenericObject(pClass);
    for (const MemberRow *pRow = pRows; pRow != nullptr && pRow->m_nKind != memberEnd; pRow++)
    {
        // Stays null for rows that are not fields, which are then skipped below. The meaning of
        // m_pwszText depends on the kind: the initial text for memberTextField, a type for
        // memberObjectField, and the class of the null pointer for memberNullField.
        VNObject *pValue = nullptr;
        if (pRow->m_nKind == memberField)
            pValue = pContext->NewInteger(pRow->m_nValue, VNInteger::kindInt64);
        else if (pRow->m_nKind == memberTextField)
            pValue = pContext->NewString(pRow->m_pwszText != nullptr ? pRow->m_pwszText : L"");
        else if (pRow->m_nKind == memberObjectField)
            pValue = pContext->NewTypedValue(pRow->m_pwszText);
        else if (pRow->m_nKind == memberBooleanField)
            pValue = pContext->NewBoolean(pRow->m_nValue != 0);
        else if (pRow->m_nKind == memberNumberField)
            pValue = pContext->NewNumber(pRow->m_rValue);
        else if (pRow->m_nKind == memberNullField)
            pValue = pContext->NewPointer(nullptr, pContext->FindClass(pRow->m_pwszText));
        if (pValue == nullptr)
            continue;
        VNContext::QuietScope quiet(pContext);
        pContext->ReleaseObject(pTemplate->DefineMember(pContext, pRow->m_pwszName, pValue));
    }
    pClass->SetPrototypeInstance(pTemplate);
}

// Reads into a local first, so *pnValue keeps the caller's default when the member is missing or
// not convertible. The holder keeps the member's value alive until the conversion is done.
bool ReadIntegerMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, int64_t *pnValue)
{
    VNObjectHolder held;
    VNObject *pValue = GetMemberObject(pContext, pObject, pwszName, held);
    int64_t nValue = 0;
    if (pValue == nullptr || !pValue->AsInteger(nValue))
        return false;
    *pnValue = nValue;
    return true;
}

bool ReadNumberMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, double *prValue)
{
    VNObjectHolder held;
    VNObject *pValue = GetMemberObject(pContext, pObject, pwszName, held);
    double rValue = 0;
    if (pValue == nullptr || !pValue->AsNumber(rValue))
        return false;
    *prValue = rValue;
    return true;
}

// The text is converted into a string of its own, so a conversion that fails halfway cannot damage
// strText.
bool ReadTextMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, KSystem::KString &strText)
{
    VNObjectHolder held;
    VNObject *pValue = GetMemberObject(pContext, pObject, pwszName, held);
    KSystem::KString strRead;
    if (pValue == nullptr || !pValue->ToString(strRead))
        return false;
    strText = strRead;
    return true;
}

// The result is borrowed from held and may be used only while held keeps its value. Passing the
// same holder again releases the earlier member, and that happens before its context is replaced.
VNObject *GetMemberObject(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, VNObjectHolder &held)
{
    held.Release();
    held.m_pValue = nullptr;
    held.m_pContext = pContext;
    if (pContext == nullptr || pObject == nullptr)
        return nullptr;
    VNContext::QuietScope quiet(pContext);
    held.Assign(pObject->GetMember(pContext, pwszName));
    return held.m_pValue != nullptr ? held.m_pValue->Dereference() : nullptr;
}

// Returns the address of the caller's rect when the argument has enough memory, else null with
// rect unchanged. The result can thus be passed on directly as an optional rectangle.
const KovaraGL::KGLImageRect *CopyRectArgument(const VNContext::KArgList &args, uint32_t nIndex,
                                               KovaraGL::KGLImageRect &rect)
{
    const uint8_t *pData = FindStructureArgument(args, nIndex, sizeof(rect));
    if (pData == nullptr)
        return nullptr;
    std::memcpy(&rect, pData, sizeof(rect));
    return &rect;
}

// Goes by member names, so it also serves objects that have no structure memory for
// CopyRectArgument to copy.
KovaraGL::KGLImageRect ReadRectMembers(VNContext *pContext, VNObject *pObject)
{
    KovaraGL::KGLImageRect rect;
    ReadField(pContext, pObject, L"x", rect.x);
    ReadField(pContext, pObject, L"y", rect.y);
    ReadField(pContext, pObject, L"w", rect.w);
    ReadField(pContext, pObject, L"h", rect.h);
    return rect;
}

// Engine rectangles include their right and bottom edges: x = 10 with w = 5 gives left 10 and
// right 14. A width of 0 gives a right edge one less than the left, which ScriptRectOf turns back
// into 0.
KovaraGL::KGLRect EngineRectOf(const ScriptRect &rect)
{
    return KovaraGL::KGLRect(rect.x, rect.y, rect.x + rect.w - 1, rect.y + rect.h - 1);
}

ScriptRect ScriptRectOf(const KovaraGL::KGLRect &rect)
{
    return ScriptRect{rect.left, rect.top, rect.right - rect.left + 1, rect.bottom - rect.top + 1};
}

// Empty rectangles get no special treatment and still widen the result: 0..9 joined with the empty
// 100..99 gives 0..99. Callers that do not want this must leave them out beforehand.
KovaraGL::KGLRect UnionOf(const KovaraGL::KGLRect &a, const KovaraGL::KGLRect &b)
{
    return KovaraGL::KGLRect(std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                             std::max(a.bottom, b.bottom));
}

// An absent argument and one that does not convert to an integer both give nDefault, so the caller
// cannot tell them apart.
int64_t IntegerArgument(const VNContext::KArgList &args, uint32_t nIndex, int64_t nDefault)
{
    VNObject *pValue = args.GetObjectAt(nIndex);
    int64_t nValue = 0;
    return pValue != nullptr && pValue->AsInteger(nValue) ? nValue : nDefault;
}

VNObject *NewLongValue(VNContext *pContext, int64_t nValue)
{
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

} // namespace ClassLib
} // namespace Velnor
