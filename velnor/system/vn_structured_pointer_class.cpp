/*
 * Builds the script classes for raw memory: buffers, typed pointers that view a window of a
 * buffer, and structures whose fields lie at computed offsets. Natives at the top check this,
 * clamp counts to the window and hand a counted buffer to the pointer's view. A structure class is
 * laid out in order: base structure first, then further bases and fields, then FinishLayout, which
 * fixes the size and the image of default bytes. Afterwards NewArrayBuffer stamps that image into
 * new buffers, and GetBaseOffset serves casts and comparisons between related structures. Sizes
 * are reckoned in 64 bits against VNArrayBuffer::maxBytes.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_structured_pointer_class.h"

#include "common/kovara/ksys_parser_error.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

#include <cstring>
#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNArrayBufferClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNTypedArrayPointerClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStructuredPointerClass, Velnor::VNTypedArrayPointerClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStructureClass, Velnor::VNStructuredPointerClass)

namespace Velnor {

namespace {

const wchar_t c_wszNoMemory[] = L"メモリを確保できません";

// Rounds up to a multiple of the alignment: 13 at 8 gives (13 + 7) / 8 * 8 = 16, and 16 stays 16.
// Alignments 0 and 1 return the value unchanged, which also keeps 0 out of the division.
uint64_t RoundUp(uint64_t nValue, uint32_t nAlignment)
{
    return nAlignment <= 1 ? nValue : (nValue + nAlignment - 1) / nAlignment * nAlignment;
}

// The element kind of one of the context's eight number classes, else -1.
int32_t NumberKindOf(VNContext *pContext, const VNClass *pClass)
{
    // Kind 4, "uint" in GetElementTypeName, has no row because no class listed here stands for it.
    // The kinds index that name table and are added to classUint8Pointer in AddField, so the
    // numbers cannot be changed here alone.
    static const struct
    {
        int nIndex;
        int32_t nKind;
    } c_aNumbers[] = {{VNContext::classPrimitiveBoolean, 0},
                      {VNContext::classByte, 1},
                      {VNContext::classChar, 2},
                      {VNContext::classShort, 3},
                      {VNContext::classInt, 5},
                      {VNContext::classLong, 6},
                      {VNContext::classFloat, 7},
                      {VNContext::classDouble, 8}};
    if (pClass == nullptr || pContext == nullptr)
        return -1;
    for (const auto &number : c_aNumbers)
    {
        if (pContext->GetClassAt(number.nIndex) == pClass)
            return number.nKind;
    }
    return -1;
}

// The terminated text of a name ("" for the empty one).
const wchar_t *NameText(const KSystem::KString &strName)
{
    // The result goes to wcscmp and to script output, so an empty name must become a real empty
    // string and not a null pointer.
    return strName.GetBuffer() != nullptr ? strName.GetBuffer() : L"";
}

} // namespace

// Script members of buffers, pointers and structures ---------------------------------

namespace {

const wchar_t c_wszPointerThis[] = L"TypedArrayPointer 構築関数の this が TypedArrayPointer ではありません";
const wchar_t c_wszStructureThis[] = L"Structure 構築関数の this が Structure ではありません";
const wchar_t c_wszNoStructureClass[] = L"構造体情報がありません";

// A missing argument and a null one both come back as null, so callers need a single test. The
// result is borrowed: callers take a reference of their own when they keep something from it.
VNObject *ArgumentAt(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex)
{
    return nIndex < nArguments && ppArguments[nIndex] != nullptr ? ppArguments[nIndex]->Dereference() : nullptr;
}

VNObject *NewInt(VNContext *pContext, int64_t nValue)
{
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

// A length argument: a missing or unreadable one is 0, and so is a negative
// one (the byte counts are unsigned).
uint64_t CountAt(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex, int32_t nDefault)
{
    int32_t n = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(nIndex, nDefault);
    // The test comes before the widening: -1 turned straight into 64 bits would be a huge count.
    // As the count is at most 2147483647, its product with an element width still fits in 64 bits.
    return n > 0 ? (uint64_t)n : 0;
}

// The bytes of a window that lie inside its buffer's data now.
uint32_t WindowBytes(const VNTypedArrayPointer *pPointer, uint8_t *&pAddress)
{
    // The offset and length of a pointer are not trusted against the buffer but compared with its
    // present length on each call. With a buffer of 16 bytes, a window at offset 12 of length 8
    // gives 4 bytes; at offset 16 it gives 0. pAddress may be null when the result is 0, so
    // callers must look at the count before they touch it.
    pAddress = pPointer->GetAddress();
    uint32_t nSize = pPointer->GetBuffer() != nullptr ? pPointer->GetBuffer()->GetLength() : 0;
    if (pAddress == nullptr || pPointer->GetOffset() >= nSize)
        return 0;
    uint32_t nRest = nSize - pPointer->GetOffset();
    return pPointer->GetLength() < nRest ? pPointer->GetLength() : nRest;
}

VNObject *BufferConstruct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNArrayBuffer *pBuffer = pThis != nullptr ? KSystem::TypedCast<VNArrayBuffer>(pThis) : nullptr;
    if (pBuffer == nullptr)
    {
        pContext->ThrowException(L"ArrayBuffer 構築関数の this が ArrayBuffer ではありません");
        return nullptr;
    }
    // A missing or negative length arrives as 0 through CountAt. The constructor has no value to
    // return, so null is returned on success too and a failure shows only as the raised exception.
    if (pBuffer->Allocate(CountAt(ppArguments, nArguments, 0, 0)) != 0)
        RaiseUnlessPending(pContext, c_wszNoMemory);
    return nullptr;
}

VNObject *BufferLength(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNArrayBuffer *pBuffer = pThis != nullptr ? KSystem::TypedCast<VNArrayBuffer>(pThis) : nullptr;
    if (pBuffer == nullptr)
    {
        pContext->ThrowException(L"ArrayBuffer.length 関数の this が ArrayBuffer ではありません");
        return nullptr;
    }
    return NewInt(pContext, pBuffer->GetLength());
}

// Counts are unsigned, so a negative one covers the whole window.
VNObject *BufferMemset(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = ArgumentAt(ppArguments, nArguments, 0);
    VNTypedArrayPointer *pDestination = pValue != nullptr ? KSystem::TypedCast<VNTypedArrayPointer>(pValue) : nullptr;
    if (pDestination == nullptr)
    {
        pContext->ThrowException(L"ArrayBuffer.memset 関数の引数が null です", L"NullPointerException");
        return nullptr;
    }
    VNContext::KArgList args(ppArguments, nArguments);
    int32_t nFill = args.GetIntegerAt(1, 0);
    // The cast is what gives a negative count its meaning: -1 becomes 4294967295, which no longer
    // limits the window below.
    uint32_t nCount = (uint32_t)args.GetIntegerAt(2, 0);
    uint8_t *pAddress;
    uint32_t nBytes = WindowBytes(pDestination, pAddress);
    if (nCount < nBytes)
        nBytes = nCount;
    // The fill value is cut to its low byte, so 257 fills with 1. The test for zero matters
    // because pAddress can be null then.
    if (nBytes != 0)
        std::memset(pAddress, (uint8_t)nFill, nBytes);
    return nullptr;
}

VNObject *BufferMemmove(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pFirst = ArgumentAt(ppArguments, nArguments, 0);
    VNObject *pSecond = ArgumentAt(ppArguments, nArguments, 1);
    VNTypedArrayPointer *pDestination = pFirst != nullptr ? KSystem::TypedCast<VNTypedArrayPointer>(pFirst) : nullptr;
    VNTypedArrayPointer *pSource = pSecond != nullptr ? KSystem::TypedCast<VNTypedArrayPointer>(pSecond) : nullptr;
    if (pDestination == nullptr || pSource == nullptr)
    {
        pContext->ThrowException(L"ArrayBuffer.memmove 関数の引数が null です", L"NullPointerException");
        return nullptr;
    }
    uint32_t nCount = (uint32_t)VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(2, 0);
    uint8_t *pTo, *pFrom;
    uint32_t nBytes = WindowBytes(pDestination, pTo);
    uint32_t nSourceBytes = WindowBytes(pSource, pFrom);
    if (nSourceBytes < nBytes)
        nBytes = nSourceBytes;
    // The smallest of the destination window, the source window and the count decides: windows of
    // 16 and 10 bytes with a count of 12 move 10. A negative count is a huge unsigned one and so
    // moves as much as both windows hold.
    if (nCount < nBytes)
        nBytes = nCount;
    // Both pointers may view the same buffer with overlapping windows, which memmove allows and
    // memcpy would not.
    if (nBytes != 0)
        std::memmove(pTo, pFrom, nBytes);
    return nullptr;
}

// Shared check of the pointer members: it raises the caller's message and returns null, after
// which the caller has only to return.
VNTypedArrayPointer *ThisPointer(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMessage)
{
    VNTypedArrayPointer *pPointer = pThis != nullptr ? KSystem::TypedCast<VNTypedArrayPointer>(pThis) : nullptr;
    if (pPointer == nullptr)
        pContext->ThrowException(pwszMessage);
    return pPointer;
}

// A new buffer of length × width zero bytes, the product taken in 64 bits
// against the buffer cap, so that a large count cannot wrap into a small
// buffer under a huge element count.
VNObject *PointerConstructLength(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                 uint32_t nArguments)
{
    VNTypedArrayPointer *pPointer = ThisPointer(pContext, pThis, c_wszPointerThis);
    if (pPointer == nullptr)
        return nullptr;
    // The product is 64-bit because CountAt returns 64 bits. For 536870913 elements of 8 bytes it
    // is 4294967304; in 32 bits it would wrap to 8.
    uint64_t nBytes = CountAt(ppArguments, nArguments, 0, 0) * VNTypedArrayPointer::GetKindWidth(pPointer->GetKind());
    // The class registered under the script name is preferred, and the context's built-in class
    // serves when the lookup finds none.
    VNClass *pClass = pContext->FindClass(L"ArrayBuffer");
    VNArrayBuffer *pBuffer =
        new VNArrayBuffer(pClass != nullptr ? pClass : pContext->GetClassAt(VNContext::classArrayBuffer));
    if (pBuffer == nullptr || pBuffer->Allocate(nBytes) != 0)
    {
        VNObject::Release(pBuffer);
        RaiseUnlessPending(pContext, c_wszNoMemory);
        return nullptr;
    }
    // The new buffer's first reference goes to the view, so it is not released here. Length -1
    // stands for the whole buffer, and the kind stays that of this pointer's class.
    pPointer->SetView(pContext, pBuffer, pPointer->GetKind(), 0, -1);
    return nullptr;
}

// The other pointer's buffer and window under this pointer's own kind.
VNObject *PointerConstructPointer(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                  uint32_t nArguments)
{
    VNTypedArrayPointer *pPointer = ThisPointer(pContext, pThis, c_wszPointerThis);
    if (pPointer == nullptr)
        return nullptr;
    VNObject *pValue = ArgumentAt(ppArguments, nArguments, 0);
    VNTypedArrayPointer *pOther = pValue != nullptr ? KSystem::TypedCast<VNTypedArrayPointer>(pValue) : nullptr;
    // A null argument, one that is no pointer, or this pointer itself leaves the present view as
    // it is and raises nothing.
    if (pOther == nullptr || pOther == pPointer)
        return nullptr;
    VNArrayBuffer *pBuffer = pOther->GetBuffer();
    // SetView receives a reference along with the buffer, so one is added for it here; the other
    // pointer keeps its own. Both then see the same bytes, and a write through one shows in the
    // other. The copied length is in bytes, so 12 bytes taken from an int pointer are 6 elements
    // in a short pointer.
    if (pBuffer != nullptr)
        pBuffer->AddRef();
    pPointer->SetView(pContext, pBuffer, pPointer->GetKind(), pOther->GetOffset(), pOther->GetLength());
    return nullptr;
}

VNObject *PointerConstructBuffer(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                 uint32_t nArguments)
{
    VNTypedArrayPointer *pPointer = ThisPointer(pContext, pThis, c_wszPointerThis);
    if (pPointer == nullptr)
        return nullptr;
    VNObject *pValue = ArgumentAt(ppArguments, nArguments, 0);
    VNArrayBuffer *pBuffer = pValue != nullptr ? KSystem::TypedCast<VNArrayBuffer>(pValue) : nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    uint32_t nOffset = (uint32_t)args.GetIntegerAt(1, 0);
    // The length counts bytes, not elements, as it goes to the same SetView parameter that
    // PointerConstructPointer fills with GetLength. The default -1 is the value
    // PointerConstructLength uses to view a whole new buffer.
    int32_t nLength = args.GetIntegerAt(2, -1);
    if (pBuffer != nullptr)
        pBuffer->AddRef();
    pPointer->SetView(pContext, pBuffer, pPointer->GetKind(), nOffset, nLength);
    return nullptr;
}

VNObject *PointerGetBuffer(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNTypedArrayPointer *pPointer =
        ThisPointer(pContext, pThis, L"TypedArrayPointer.getBuffer 関数の this が TypedArrayPointer ではありません");
    if (pPointer == nullptr || pPointer->GetBuffer() == nullptr)
        return nullptr;
    // The script gets a counted reference to the shared buffer, not a copy of its bytes.
    return pPointer->GetBuffer()->AddRef();
}

VNObject *PointerGetOffset(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNTypedArrayPointer *pPointer =
        ThisPointer(pContext, pThis, L"TypedArrayPointer.getOffset 関数の this が TypedArrayPointer ではありません");
    return pPointer != nullptr ? NewInt(pContext, pPointer->GetOffset()) : nullptr;
}

VNObject *PointerGetBytes(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNTypedArrayPointer *pPointer =
        ThisPointer(pContext, pThis, L"TypedArrayPointer.getBytes 関数の this が TypedArrayPointer ではありません");
    return pPointer != nullptr ? NewInt(pContext, pPointer->GetLength()) : nullptr;
}

VNObject *PointerLength(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNTypedArrayPointer *pPointer =
        ThisPointer(pContext, pThis, L"TypedArrayPointer.length 関数の this が TypedArrayPointer ではありません");
    if (pPointer == nullptr)
        return nullptr;
    // The window is kept in bytes, so the element count is a division that drops an incomplete
    // last element: 13 bytes of a 4-byte kind count as 3. A width of 0, possible for a structure
    // without fields, gives 0 instead of dividing.
    uint32_t nWidth = pPointer->GetWidth();
    return NewInt(pContext, nWidth != 0 ? pPointer->GetLength() / nWidth : 0);
}

// this as a structure of a structure class, or null with the check's
// message raised.
VNStructuredPointer *ThisStructure(VNContext *pContext, VNObject *pThis)
{
    VNStructuredPointer *pStructure = pThis != nullptr ? KSystem::TypedCast<VNStructuredPointer>(pThis) : nullptr;
    if (pStructure == nullptr)
    {
        pContext->ThrowException(c_wszStructureThis);
        return nullptr;
    }
    // A structure without its class has no size or layout, so the callers below could not reckon
    // with it. They rely on GetStructureClass being non-null after this check.
    if (pStructure->GetStructureClass() == nullptr)
    {
        pContext->ThrowException(c_wszNoStructureClass);
        return nullptr;
    }
    return pStructure;
}

// n new structures from the class's image in a buffer of their own.  A
// buffer this structure already views may be shared with other pointers
// and structures, whose windows must stay inside it, so it is never resized
// here: it is only released.
VNObject *StructureConstructLength(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                   uint32_t nArguments)
{
    VNStructuredPointer *pStructure = ThisStructure(pContext, pThis);
    if (pStructure == nullptr)
        return nullptr;
    VNStructuredPointerClass *pClass = pStructure->GetStructureClass();
    // A missing length makes one structure, as the signature "int length = 1" says, while an
    // explicit 0 or a negative one makes an empty buffer. On null NewArrayBuffer has raised the
    // exception already, and the old view is still in place.
    VNArrayBuffer *pBuffer = pClass->NewArrayBuffer(pContext, CountAt(ppArguments, nArguments, 0, 1));
    if (pBuffer == nullptr)
        return nullptr;
    pStructure->SetStructureView(pContext, pClass, pBuffer, 0, -1);
    return nullptr;
}

VNObject *StructureConstructPointer(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                    uint32_t nArguments)
{
    VNStructuredPointer *pStructure = ThisStructure(pContext, pThis);
    if (pStructure == nullptr)
        return nullptr;
    VNObject *pValue = ArgumentAt(ppArguments, nArguments, 0);
    VNTypedArrayPointer *pOther = pValue != nullptr ? KSystem::TypedCast<VNTypedArrayPointer>(pValue) : nullptr;
    // As in PointerConstructPointer, an unusable argument or this structure itself leaves the
    // present view alone. Any typed pointer is accepted as a source, so raw bytes can be viewed as
    // a structure; nothing is converted.
    if (pOther == nullptr || pOther == pStructure)
        return nullptr;
    VNArrayBuffer *pBuffer = pOther->GetBuffer();
    if (pBuffer != nullptr)
        pBuffer->AddRef();
    pStructure->SetStructureView(pContext, pStructure->GetStructureClass(), pBuffer, pOther->GetOffset(),
                                 pOther->GetLength());
    return nullptr;
}

VNObject *StructureConstructBuffer(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                   uint32_t nArguments)
{
    VNStructuredPointer *pStructure = ThisStructure(pContext, pThis);
    if (pStructure == nullptr)
        return nullptr;
    VNObject *pValue = ArgumentAt(ppArguments, nArguments, 0);
    VNArrayBuffer *pBuffer = pValue != nullptr ? KSystem::TypedCast<VNArrayBuffer>(pValue) : nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    uint32_t nOffset = (uint32_t)args.GetIntegerAt(1, 0);
    int32_t nLength = args.GetIntegerAt(2, -1);
    if (pBuffer != nullptr)
        pBuffer->AddRef();
    // The structure class stays the one this already has; only buffer, offset and length change.
    // The reference added above goes along with the buffer, and a null buffer gives a view without
    // memory.
    pStructure->SetStructureView(pContext, pStructure->GetStructureClass(), pBuffer, nOffset, nLength);
    return nullptr;
}

// The bytes of this structure's class against the same class's part of
// the other structure, which lies k bytes into it.  The other window must
// hold those bytes: k plus this class's size.
VNObject *StructureEquals(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNStructuredPointer *pStructure = ThisStructure(pContext, pThis);
    if (pStructure == nullptr)
        return nullptr;
    VNObject *pValue = ArgumentAt(ppArguments, nArguments, 0);
    VNStructuredPointer *pOther = pValue != nullptr ? KSystem::TypedCast<VNStructuredPointer>(pValue) : nullptr;
    if (pOther == nullptr)
        return pContext->NewBoolean(false);
    VNStructuredPointerClass *pClass = pStructure->GetStructureClass();
    VNStructuredPointerClass *pOtherClass = pOther->GetStructureClass();
    if (pOtherClass == nullptr)
    {
        pContext->ThrowException(c_wszNoStructureClass);
        return nullptr;
    }
    // Works in one direction: this must be of the same class as the other or of one of its bases.
    // Comparing a derived this with a base object gives k = -1 and raises the message that the one
    // class cannot be cast to the other.
    int64_t k = pOtherClass->GetBaseOffset(pClass);
    if (k < 0)
    {
        KSystem::KString strMessage(pOtherClass->GetName());
        strMessage.AppendText(L" から ");
        strMessage.Append(pClass->GetName());
        strMessage.AppendText(L" へキャストできません");
        pContext->ThrowException(strMessage.GetBuffer());
        return nullptr;
    }
    uint32_t nSize = pClass->GetSize();
    uint8_t *pMine, *pTheirs;
    uint32_t nMine = WindowBytes(pStructure, pMine);
    uint32_t nTheirs = WindowBytes(pOther, pTheirs);
    // Both windows are checked before memcmp reads them. With a class of 8 bytes lying at k = 16,
    // this needs 8 bytes and the other 24. The sum is made in 64 bits so that it cannot wrap below
    // nTheirs.
    if (nMine < nSize || (uint64_t)nTheirs < (uint64_t)k + nSize)
    {
        pContext->ThrowException(L"ポインタが領域を超えています", L"IndexOutOfBoundsException");
        return nullptr;
    }
    // The comparison is of raw bytes: padding counts, and 0.0 differs from -0.0. A class of size 0
    // is equal without a read, since the addresses may be null.
    return pContext->NewBoolean(nSize == 0 || std::memcmp(pMine, pTheirs + k, nSize) == 0);
}

VNObject *StructureSizeofClass(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = ArgumentAt(ppArguments, nArguments, 0);
    VNStructuredPointerClass *pClass =
        pValue != nullptr ? KSystem::TypedCast<VNStructuredPointerClass>(pValue) : nullptr;
    // An argument that is no structure class gives 0, not an exception.
    return NewInt(pContext, pClass != nullptr ? pClass->GetSize() : 0);
}

VNObject *StructureSizeofValue(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = ArgumentAt(ppArguments, nArguments, 0);
    VNStructuredPointer *pStructure = pValue != nullptr ? KSystem::TypedCast<VNStructuredPointer>(pValue) : nullptr;
    // The size comes from the class, so a structure viewing a buffer of many elements still
    // answers with the size of one.
    VNStructuredPointerClass *pClass = pStructure != nullptr ? pStructure->GetStructureClass() : nullptr;
    return NewInt(pContext, pClass != nullptr ? pClass->GetSize() : 0);
}

} // namespace

// Tells by function address which native a constructor runs. It sits in this file because the
// natives have internal linkage and cannot be named elsewhere. The constructors taking an
// ArrayBuffer have no form of their own and answer constructorOther, as does null.
VNTypedArrayPointerClass::ConstructorForm VNTypedArrayPointerClass::IdentifyConstructor(VNNativeMethod pfnNative)
{
    if (pfnNative == nullptr)
        return constructorOther;
    if (pfnNative == &PointerConstructLength)
        return constructorLength;
    if (pfnNative == &StructureConstructLength)
        return constructorStructureLength;
    if (pfnNative == &PointerConstructPointer)
        return constructorPointer;
    if (pfnNative == &StructureConstructPointer)
        return constructorStructurePointer;
    return constructorOther;
}

// ArrayBuffer ---------------------------------------------------------------------------

VNArrayBufferClass::VNArrayBufferClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"ArrayBuffer", 0) {}

VNArrayBufferClass::~VNArrayBufferClass() {}

void VNArrayBufferClass::DefineMembers(VNContext *pContext)
{
    KSystem::KParserErrorTracer tracer;
    SetPrototypeInstance(new VNArrayBuffer(this));
    // The row of nulls ends the table, since this form of AddNativeMethod is given no count.
    static const VNNativeMethodEntry c_aConstructors[] = {{L"<init>", nullptr, L"int length", &BufferConstruct},
                                                          {nullptr, nullptr, nullptr, nullptr}};
    AddNativeMethod(pContext, &tracer, c_aConstructors);
    AddNativeMethod(pContext, &tracer, L"length", L"int", L"", &BufferLength, VNFunctionPrototype::flagConst, nullptr);
    // memset and memmove work on the pointers in their arguments and ignore this, so they are
    // defined as functions of the class and not as methods of a buffer.
    DefineNativeFunction(pContext, &tracer, L"memset", nullptr, L"Uint8Pointer ptrDst, byte fill, int nBytes",
                         &BufferMemset, nullptr);
    DefineNativeFunction(pContext, &tracer, L"memmove", nullptr,
                         L"Uint8Pointer ptrDst, Uint8Pointer ptrSrc, int nBytes", &BufferMemmove, nullptr);
}

// Typed pointer classes ---------------------------------------------------------------

VNTypedArrayPointerClass::VNTypedArrayPointerClass(VNClass *pMetaclass, const wchar_t *pwszName, int32_t nKind)
    : VNClass(pMetaclass, pwszName, 0), m_nKind(nKind)
{}

VNTypedArrayPointerClass::~VNTypedArrayPointerClass() {}

void VNTypedArrayPointerClass::Define(VNContext *pContext)
{
    // Kind 0 derives from Object and the other kinds from Uint8Pointer, so that their pointers
    // suit parameters declared as Uint8Pointer. A base set earlier is kept. The base must stand
    // before DefineMembers runs, because the constructors added there replace inherited ones.
    if (m_pBaseClass == nullptr && pContext != nullptr)
    {
        VNClass *pBase = pContext->GetClassAt(m_nKind == 0 ? VNContext::classObject : VNContext::classUint8Pointer);
        if (pBase != nullptr && pBase != this)
            SetBaseClass(pContext, pBase);
    }
    DefineMembers(pContext);
    m_bDefined = true;
}

void VNTypedArrayPointerClass::DefineMembers(VNContext *pContext)
{
    KSystem::KParserErrorTracer tracer;
    // The prototype instance is a pointer of this class and kind without a buffer, so WindowBytes
    // finds 0 bytes in it.
    SetPrototypeInstance(new VNTypedArrayPointer(this, nullptr, m_nKind, 0, 0));
    // Constructors replace the inherited ones of the same signature.
    static const VNNativeMethodEntry c_aConstructors[] = {
        {L"<init>", nullptr, L"int length", &PointerConstructLength},
        {L"<init>", nullptr, L"Uint8Pointer ptr", &PointerConstructPointer},
        {L"<init>", nullptr, L"ArrayBuffer buf, int iOffset = 0, int nLength = -1", &PointerConstructBuffer},
        {nullptr, nullptr, nullptr, nullptr},
    };
    AddNativeMethod(pContext, &tracer, c_aConstructors);
    static const struct
    {
        const wchar_t *pwszName;
        const wchar_t *pwszReturn;
        VNNativeMethod pfnNative;
    } c_aGetters[] = {{L"getBuffer", L"ArrayBuffer", &PointerGetBuffer},
                      {L"getOffset", L"int", &PointerGetOffset},
                      {L"getBytes", L"int", &PointerGetBytes},
                      {L"length", L"int", &PointerLength}};
    for (const auto &getter : c_aGetters)
        AddNativeMethod(pContext, &tracer, getter.pwszName, getter.pwszReturn, L"", getter.pfnNative,
                        VNFunctionPrototype::flagConst, nullptr);
}

VNObject *VNTypedArrayPointerClass::NewDefaultValue(VNContext *pContext)
{
    // The context makes the pointer from the kind alone; SetClass then binds it to this very
    // class.
    VNObject *pValue = pContext->NewTypedArrayPointer(nullptr, m_nKind, 0, 0);
    if (pValue != nullptr)
        pValue->SetClass(this);
    return pValue;
}

uint32_t VNTypedArrayPointerClass::GetElementSize()
{
    return VNTypedArrayPointer::GetKindWidth(m_nKind);
}

uint32_t VNTypedArrayPointerClass::GetElementAlignment()
{
    // A number is aligned to its own width; AddField may lower that to the packing of the
    // structure.
    return VNTypedArrayPointer::GetKindWidth(m_nKind);
}

const wchar_t *VNTypedArrayPointerClass::GetElementTypeName()
{
    // The position in the table is the element kind, so 7 must stay float and 8 double, as
    // WriteDefaultValue assumes. Kinds outside the table are named Object. Structure classes
    // override this method and answer with their own name.
    static const wchar_t *const c_apwszNames[] = {L"uint8", L"byte", L"char",  L"short",  L"uint",
                                                  L"int",   L"long", L"float", L"double", L"Object"};
    return m_nKind >= 0 && m_nKind <= kindStructure ? c_apwszNames[m_nKind] : L"Object";
}

// Structure classes ---------------------------------------------------------------------

VNStructuredPointerClass::VNStructuredPointerClass(VNClass *pMetaclass, const wchar_t *pwszName)
    : VNTypedArrayPointerClass(pMetaclass, pwszName, kindStructure), m_nSize(0), m_nPacking(8), m_nAlignment(1),
      m_bOrderValid(false)
{}

VNStructuredPointerClass::~VNStructuredPointerClass()
{
    // No context is at hand during destruction, so the defaults are released without one.
    ReleaseFields(nullptr);
}

// The class owns one reference to each field's default. The order list is cleared with the fields
// because it holds indexes into m_fields, which would point past the end afterwards.
void VNStructuredPointerClass::ReleaseFields(VNContext *pContext)
{
    for (Field &field : m_fields)
    {
        if (pContext != nullptr)
            pContext->ReleaseObject(field.m_info.m_pDefault);
        else
            VNObject::Release(field.m_info.m_pDefault);
        field.m_info.m_pDefault = nullptr;
    }
    m_fields.clear();
    m_order.clear();
    m_bOrderValid = false;
}

// m_fields is kept sorted by name, and this binary search gives the first place whose name is not
// less than the one sought: with "a" and "c", "b" gives 1. That place serves both as the candidate
// in FindField and as the insertion point, so inserting there keeps the list sorted.
uint32_t VNStructuredPointerClass::LowerBound(const wchar_t *pwszName) const
{
    // UTF-16 code-unit order; a name sorts before a longer one it begins.
    uint32_t nLow = 0, nHigh = (uint32_t)m_fields.size();
    while (nLow < nHigh)
    {
        uint32_t nMiddle = nLow + (nHigh - nLow) / 2;
        if (std::wcscmp(NameText(m_fields[nMiddle].m_strName), pwszName) < 0)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    return nLow;
}

const VNStructuredPointerClass::FieldInfo *VNStructuredPointerClass::FindField(const wchar_t *pwszName) const
{
    if (pwszName == nullptr)
        return nullptr;
    // LowerBound also answers for names that are absent, and may answer with the size of the list,
    // hence the range test and the second comparison. The pointer returned points into m_fields
    // and is invalid after the next insertion.
    uint32_t nIndex = LowerBound(pwszName);
    if (nIndex < m_fields.size() && std::wcscmp(NameText(m_fields[nIndex].m_strName), pwszName) == 0)
        return &m_fields[nIndex].m_info;
    return nullptr;
}

// The index follows the order of names, not the order in memory; GetFieldOrder translates between
// the two.
const wchar_t *VNStructuredPointerClass::GetFieldName(uint32_t nIndex) const
{
    return nIndex < m_fields.size() ? NameText(m_fields[nIndex].m_strName) : nullptr;
}

const VNStructuredPointerClass::FieldInfo *VNStructuredPointerClass::GetFieldAt(uint32_t nIndex) const
{
    return nIndex < m_fields.size() ? &m_fields[nIndex].m_info : nullptr;
}

const std::vector<uint32_t> &VNStructuredPointerClass::GetFieldOrder()
{
    // The list is rebuilt only after a change to the fields. The size is compared as well, so that
    // a list of another length is never handed out.
    if (m_bOrderValid && m_order.size() == m_fields.size())
        return m_order;
    // Selection sort: each place in turn takes the first remaining index of
    // the smallest offset.
    m_order.resize(m_fields.size());
    for (uint32_t i = 0; i < m_order.size(); i++)
        m_order[i] = i;
    for (uint32_t i = 0; i < m_order.size(); i++)
    {
        // For a at 8, b at 0 and c at 4 the list starts as 0, 1, 2. The first place takes b,
        // giving 1, 0, 2, and the second takes c, giving 1, 2, 0.
        uint32_t nBest = i;
        for (uint32_t j = i + 1; j < m_order.size(); j++)
        {
            if (m_fields[m_order[j]].m_info.m_nOffset < m_fields[m_order[nBest]].m_info.m_nOffset)
                nBest = j;
        }
        uint32_t nSwap = m_order[i];
        m_order[i] = m_order[nBest];
        m_order[nBest] = nSwap;
    }
    m_bOrderValid = true;
    return m_order;
}

// Takes over the layout of the base as the start of this one. Fields gathered so far are dropped
// and the size is overwritten, so it has to be called before AddField and AddBaseStructure.
void VNStructuredPointerClass::SetBaseStructure(VNContext *pContext, VNClass *pBase)
{
    SetBaseClass(pContext, pBase);
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pBase);
    // Without a structure as base, or when SetBaseClass did not take the base, the layout is left
    // untouched.
    if (pStructure == nullptr || m_pBaseClass != pBase)
        return;
    // The base lies at offset 0 and goes to the front of the list, so GetBaseOffset searches it
    // before the bases added later.
    m_bases.insert(m_bases.begin(), BaseInfo{pStructure, 0});
    ReleaseFields(pContext);
    // The source list is sorted by name, so appending in its order keeps this one sorted. Each
    // copied default needs a reference of its own, as ReleaseFields gives one back in both
    // classes.
    for (const Field &field : pStructure->m_fields)
    {
        m_fields.push_back(field);
        if (field.m_info.m_pDefault != nullptr)
            field.m_info.m_pDefault->AddRef();
    }
    m_nSize = pStructure->m_nSize;
    m_nPacking = pStructure->m_nPacking;
    m_nAlignment = pStructure->m_nAlignment;
}

// A further base is placed behind what is there already. With a size of 12 and a base of 16 bytes
// aligned to 8, the base starts at 16 and the size becomes 32.
void VNStructuredPointerClass::AddBaseStructure(VNContext *pContext, VNClass *pBase)
{
    AddInterface(pContext, pBase);
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pBase);
    if (pStructure == nullptr)
        return;
    uint64_t nOffset = RoundUp(m_nSize, pStructure->m_nAlignment);
    // Checked before m_bases and m_nSize change, so a base that is too large leaves the layout as
    // it was. The sum is 64-bit and cannot wrap.
    if (nOffset + pStructure->m_nSize > VNArrayBuffer::maxBytes)
    {
        RaiseUnlessPending(pContext, c_wszNoMemory);
        return;
    }
    m_bases.push_back(BaseInfo{pStructure, (uint32_t)nOffset});
    m_nSize = (uint32_t)(nOffset + pStructure->m_nSize);
    if (pStructure->m_nAlignment > m_nAlignment)
        m_nAlignment = pStructure->m_nAlignment;
    for (const Field &field : pStructure->m_fields)
    {
        // When two bases have a field of the same name, the one already present wins and the later
        // one cannot be reached by name; its bytes still take up room. Copied offsets are moved by
        // the base's start: a field at 4 of a base at 16 is found at 20.
        const wchar_t *pwszName = NameText(field.m_strName);
        if (FindField(pwszName) != nullptr)
            continue;
        Field copy = field;
        copy.m_info.m_nOffset += (uint32_t)nOffset;
        if (copy.m_info.m_pDefault != nullptr)
            copy.m_info.m_pDefault->AddRef();
        // The insertion point is looked up afresh for each field, because every insertion shifts
        // the places behind it.
        m_fields.insert(m_fields.begin() + LowerBound(pwszName), copy);
    }
    m_bOrderValid = false;
}

// Appends a field at the next aligned offset and returns 0, or 1 when the field was refused. It
// takes over the caller's reference to pDefault in either case: kept in the field record on
// success, released on refusal. nCount 0 means a single value, any other number an array of that
// many elements.
int VNStructuredPointerClass::AddField(VNContext *pContext, const wchar_t *pwszName, VNClass *pType,
                                       uint32_t nAttributes, uint32_t nCount, VNObject *pDefault, uint32_t nAuxiliary)
{
    if (pwszName == nullptr)
        pwszName = L"";
    // A second field of one name would make lookups find either record.
    if (FindField(pwszName) != nullptr)
    {
        if (pContext != nullptr && !pContext->HasException())
            pContext->ThrowNamedException(KSystem::KString(pwszName), L" は二重定義です");
        VNObject::Release(pDefault);
        return 1;
    }

    // The element: its kind, natural size and alignment, and record class.
    int32_t nKind = NumberKindOf(pContext, pType);
    // A type that is neither a number class nor a structure class keeps these 4 bytes and this
    // alignment.
    uint32_t nSize = 4, nAlignment = 4;
    VNClass *pClass = pType;
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pType);
    if (nKind >= 0)
        nSize = nAlignment = VNTypedArrayPointer::GetKindWidth(nKind);
    else
    {
        nKind = kindStructure;
        if (pStructure != nullptr)
        {
            nSize = pStructure->m_nSize;
            nAlignment = pStructure->m_nAlignment;
            if (pStructure == this)
                RaiseUnlessPending(pContext, L"構造体が入れ子になっています");
        }
    }
    // The packing caps the alignment: at packing 2 a 4-byte int may start at offset 6, at packing
    // 8 it moves to 8. An alignment of 0 is raised to 1.
    uint32_t nEffective = nAlignment < m_nPacking ? nAlignment : m_nPacking;
    if (nEffective == 0)
        nEffective = 1;
    // After a byte the size is 1, so an int aligned to 4 goes to RoundUp(1, 4) = 4 and the size
    // becomes 8. Bytes 1 to 3 are padding.
    uint64_t nOffset = RoundUp(m_nSize, nEffective);
    uint64_t nLength = nSize;
    if (nCount != 0)
    {
        // An array of numbers is recorded under the pointer class for its kind, which relies on
        // the context listing the pointer classes from classUint8Pointer on in the order of the
        // kinds. Three shorts thus give a field of 6 bytes with kindStructure, and the element
        // type is known from the class alone.
        if (nKind < kindStructure && pContext != nullptr)
            pClass = pContext->GetClassAt(VNContext::classUint8Pointer + nKind);
        nKind = kindStructure;
        nLength = (uint64_t)nCount * nSize;
    }
    // Every size is reckoned in 64 bits: a structure beyond the buffer cap
    // could never be made, and its size would wrap.
    if (nOffset + nLength > VNArrayBuffer::maxBytes)
    {
        RaiseUnlessPending(pContext, c_wszNoMemory);
        VNObject::Release(pDefault);
        return 1;
    }

    Field field;
    field.m_strName = pwszName;
    field.m_info.m_nOffset = (uint32_t)nOffset;
    field.m_info.m_nLength = (uint32_t)nLength;
    field.m_info.m_nAttributes = nAttributes;
    field.m_info.m_nKind = nKind;
    field.m_info.m_pClass = pClass;
    field.m_info.m_pDefault = pDefault;
    field.m_info.m_nAuxiliary = nAuxiliary;
    // The name is known to be new, so the lower bound is its place in the sorted list. This moves
    // later records and makes the cached order stale.
    m_fields.insert(m_fields.begin() + LowerBound(pwszName), field);
    m_bOrderValid = false;
    m_nSize = (uint32_t)(nOffset + nLength);
    if (nEffective > m_nAlignment)
        m_nAlignment = nEffective;

    // A default of the field's own is written to the image and takes precedence over the image of
    // a nested structure. With neither, the image does not grow here, as missing bytes count as
    // zero.
    if (pDefault != nullptr)
    {
        GrowImage(m_nSize);
        WriteDefaultValue(pContext, (uint32_t)nOffset, (uint32_t)nLength, nKind, pClass, pDefault);
    }
    else if (pStructure != nullptr && pStructure != this && !pStructure->m_image.empty() && pStructure->m_nSize != 0)
    {
        GrowImage(m_nSize);
        // A nested structure brings its own defaults, once for each element: a field of 24 bytes
        // made of structures of 8 gets three copies.
        pStructure->FillFromImage(m_image.data() + nOffset, nLength / pStructure->m_nSize);
    }
    return 0;
}

void VNStructuredPointerClass::GrowImage(uint64_t nBytes)
{
    // The image only grows, and new bytes are zero. Growing may move the storage, so a pointer
    // into it must be taken after this call.
    if (m_image.size() < nBytes)
        m_image.resize((size_t)nBytes, 0);
}

// Converts a default to the bytes a new structure will start with. Lists are resolved by recursion
// down to single numbers; nOffset is counted from the start of this class's image at each depth,
// even when the field belongs to a nested structure.
void VNStructuredPointerClass::WriteDefaultValue(VNContext *pContext, uint32_t nOffset, uint32_t nLength, int32_t nKind,
                                                 VNClass *pClass, VNObject *pValue)
{
    GrowImage((uint64_t)nOffset + nLength);
    if (pValue == nullptr)
        return;
    if (nKind == kindStructure)
    {
        // An element list: element i goes into a nested structure's i-th
        // field in offset order, or into a number array's i-th element.
        VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pClass);
        VNTypedArrayPointerClass *pArray = KSystem::TypedCast<VNTypedArrayPointerClass>(pClass);
        if (pStructure == nullptr && (pArray == nullptr || pArray->GetElementKind() >= kindStructure))
        {
            RaiseUnlessPending(pContext, L"構造体の初期値が不正です");
            return;
        }
        // The check above leaves only number arrays for this branch, whose width is not 0, so the
        // division below is sound.
        uint32_t nWidth = pStructure == nullptr ? pArray->GetElementSize() : 0;
        uint64_t nTargets = pStructure != nullptr ? pStructure->GetFieldOrder().size() : nLength / nWidth;
        uint32_t nElements = pValue->GetElementCount();
        // The shorter side ends the loop: surplus list elements are ignored, and targets without
        // an element keep the bytes the image has. Two elements for an array of four shorts write
        // the first 4 of its 8 bytes.
        for (uint32_t i = 0; i < nTargets && i < nElements; i++)
        {
            VNObject *pElement = pValue->GetElementAt(pContext, i);
            if (pElement != nullptr && pStructure != nullptr)
            {
                const FieldInfo &info = pStructure->m_fields[pStructure->GetFieldOrder()[i]].m_info;
                // Offsets add up on the way down: a field at 4 inside a nested structure at 16 is
                // written at 20.
                WriteDefaultValue(pContext, nOffset + info.m_nOffset, info.m_nLength, info.m_nKind, info.m_pClass,
                                  pElement->Dereference());
            }
            else if (pElement != nullptr)
                WriteDefaultValue(pContext, nOffset + i * nWidth, nWidth, pArray->GetElementKind(), nullptr,
                                  pElement->Dereference());
            // GetElementAt hands out a reference that is given back here after the value has been
            // written. The exception test follows the release, so leaving the loop early does not
            // leak the element.
            pContext->ReleaseObject(pElement);
            if (pContext->HasException())
                break;
        }
        return;
    }

    // Taken after GrowImage, which may have moved the storage.
    uint8_t *p = m_image.data() + nOffset;
    uint32_t nWidth = VNTypedArrayPointer::GetKindWidth(nKind);
    // Kinds below 7 are the integers, 7 is float and 8 double.
    if (nKind < 7)
    {
        int64_t n = 0;
        if (!pValue->AsInteger(n))
        {
            RaiseUnlessPending(pContext, L"構造体メンバの不正な初期値です");
            return;
        }
        // Copies the low-order bytes of the 64-bit value, given little-endian order, so a value
        // too large for its field is cut without an error: 300 in a byte field becomes 44.
        std::memcpy(p, &n, nWidth);
        return;
    }
    double r = 0;
    if (!pValue->AsNumber(r))
    {
        RaiseUnlessPending(pContext, L"構造体メンバの不正な初期値です");
        return;
    }
    if (nKind == 7)
    {
        // Narrowed to a float first, since the first 4 bytes of a double are not the float of the
        // same value.
        float f = (float)r;
        std::memcpy(p, &f, 4);
    }
    else
        std::memcpy(p, &r, 8);
}

// Closes the layout once the fields are in. The size is rounded to the alignment so that in an
// array each structure starts aligned: a structure of 9 bytes aligned to 4 takes 12.
void VNStructuredPointerClass::FinishLayout(VNContext *pContext)
{
    m_nSize = (uint32_t)RoundUp(m_nSize, m_nAlignment);
    bool bNonZero = false;
    for (size_t i = 0; i < m_image.size() && !bNonZero; i++)
        bNonZero = m_image[i] != 0;
    // An image with a nonzero byte is brought to the full size. One of zeros is dropped, as an
    // empty image already stands for zeros in FillFromImage; the swap gives its storage back,
    // which clear() need not do.
    if (bNonZero)
        m_image.resize(m_nSize, 0);
    else
        std::vector<uint8_t>().swap(m_image);
    // The prototype instance was made while the size was still growing.
    VNStructuredPointer *pPrototype = KSystem::TypedCast<VNStructuredPointer>(m_pPrototype);
    if (pPrototype != nullptr && pPrototype->GetBuffer() == nullptr)
        pPrototype->SetStructureView(pContext, this, nullptr, 0, 0);
}

void VNStructuredPointerClass::FillFromImage(uint8_t *pData, uint64_t nCount) const
{
    // With no image the target is left as it is, so the caller must supply zeroed memory if it
    // expects zeros. pData has to have room for nCount times m_nSize bytes.
    if (m_image.empty() || m_nSize == 0 || pData == nullptr)
        return;
    // Before FinishLayout the image may be shorter than the structure, so no more than it holds is
    // copied. The step between copies is still the full size.
    size_t nBytes = m_image.size() < m_nSize ? m_image.size() : m_nSize;
    for (uint64_t i = 0; i < nCount; i++)
        std::memcpy(pData + i * m_nSize, m_image.data(), nBytes);
}

// Returns a buffer of nCount structures holding their defaults, with one reference for the caller,
// or null with an exception raised. A class of size 0 gives a buffer of 0 bytes for any count.
VNArrayBuffer *VNStructuredPointerClass::NewArrayBuffer(VNContext *pContext, uint64_t nCount)
{
    // n × size in 64 bits against the cap, so that it cannot wrap into a
    // small buffer that the window then overruns.
    if (m_nSize != 0 && nCount > VNArrayBuffer::maxBytes / m_nSize)
    {
        RaiseUnlessPending(pContext, c_wszNoMemory);
        return nullptr;
    }
    VNArrayBuffer *pBuffer =
        new VNArrayBuffer(pContext != nullptr ? pContext->GetClassAt(VNContext::classArrayBuffer) : nullptr);
    if (pBuffer == nullptr || pBuffer->Allocate(nCount * m_nSize) != 0)
    {
        VNObject::Release(pBuffer);
        RaiseUnlessPending(pContext, c_wszNoMemory);
        return nullptr;
    }
    FillFromImage(pBuffer->GetData(), nCount);
    return pBuffer;
}

// Finds where a class lies inside this one, searching the bases depth first and returning the
// first hit; -1 means no relation. If B lies at 16 in this class and A at 8 in B, A is at 24. The
// class itself is at 0, so callers must test for a negative result and not for 0.
int64_t VNStructuredPointerClass::GetBaseOffset(const VNClass *pClass) const
{
    if (pClass == this)
        return 0;
    for (const BaseInfo &base : m_bases)
    {
        int64_t nInside = base.m_pClass->GetBaseOffset(pClass);
        if (nInside >= 0)
            return base.m_nOffset + nInside;
    }
    return -1;
}

void VNStructuredPointerClass::Define(VNContext *pContext)
{
    // A class without a declared base derives from Structure and inherits its constructors. A base
    // set earlier is kept, since setting another would drop the fields laid out so far.
    if (m_pBaseClass == nullptr && pContext != nullptr)
    {
        VNClass *pStructure = pContext->GetClassAt(VNContext::classStructure);
        if (pStructure != nullptr && pStructure != this)
            SetBaseStructure(pContext, pStructure);
    }
    DefineMembers(pContext);
    m_bDefined = true;
}

void VNStructuredPointerClass::DefineMembers(VNContext *)
{
    // Made without a buffer and with length 0. FinishLayout views it again once the size is
    // settled.
    SetPrototypeInstance(new VNStructuredPointer(this, nullptr, 0, 0));
}

VNObject *VNStructuredPointerClass::NewDefaultValue(VNContext *pContext)
{
    // A variable of the structure type starts as a pointer without memory; the constructors are
    // what allocate.
    return pContext->NewStructuredPointer(this, nullptr, 0, -1);
}

// Casts by moving the window over the same buffer, never by copying bytes. The same class gives
// the object itself with one more reference, a related class a new pointer, and a value that is no
// structure gives null. nMode 1 also allows the way from a base to a derived structure.
VNObject *VNStructuredPointerClass::CastValue(VNContext *pContext, VNObject *pValue, int nMode)
{
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pObject != nullptr)
    {
        VNStructuredPointer *r = KSystem::TypedCast<VNStructuredPointer>(pObject);
        if (r == nullptr)
            return nullptr;
        VNArrayBuffer *pBuffer = r->GetBuffer();
        if (pBuffer != nullptr)
        {
            VNStructuredPointerClass *pClass = r->GetStructureClass();
            if (pClass == nullptr)
                return nullptr;
            if (pClass == this)
                return r->AddRef();
            // The window must hold a whole structure of its class before a base inside it may be
            // viewed. The new window starts at the base and is one structure long, even if the
            // source viewed several: a base at 8 seen from offset 32 gives offset 40.
            if (r->GetLength() >= pClass->GetSize())
            {
                int64_t b = pClass->GetBaseOffset(this);
                if (b >= 0)
                {
                    pBuffer->AddRef();
                    return pContext->NewStructuredPointer(this, pBuffer, r->GetOffset() + (uint32_t)b, m_nSize);
                }
            }
            if (nMode == 1)
            {
                // A base viewed as one of its derived structures: the window
                // must reach back to the derived start and on to its end.
                int64_t c = GetBaseOffset(pClass);
                if (c < 0)
                    return nullptr;
                // Say the base lies at c = 8 in this class of 16 bytes. A base window at offset 24
                // with 8 bytes passes, as 24 >= 8 and 8 + 8 >= 16, and the derived view starts at
                // 16. At offset 4 the subtraction would go below the start of the buffer. This
                // tests the room only; whether the bytes were made as a derived structure is not
                // recorded.
                if (r->GetOffset() >= c && c + r->GetLength() >= m_nSize)
                {
                    pBuffer->AddRef();
                    return pContext->NewStructuredPointer(this, pBuffer, r->GetOffset() - (uint32_t)c, m_nSize);
                }
            }
        }
    }
    // Reached for a null value, for a structure without a buffer and for windows that do not fit.
    // These give a pointer of this class without memory, which differs from the plain null
    // returned for values of the wrong type.
    return pContext->NewStructuredPointer(this, nullptr, 0, -1);
}

void VNStructuredPointerClass::WriteInstanceMembers(VNContext *pContext, KSystem::KString &strOutput)
{
    VNClass::WriteInstanceMembers(pContext, strOutput);
    // Goes by offset, so the declarations come out in memory order and not in the name order of
    // m_fields.
    for (uint32_t nIndex : GetFieldOrder())
    {
        const Field &field = m_fields[nIndex];
        const FieldInfo &info = field.m_info;
        KSystem::KString strLine;
        AppendAttributeText(strLine, info.m_nAttributes);
        if (strLine.GetLength() != 0)
            strLine.AppendChar(L' ');
        // Arrays and nested structures carry a pointer class, single numbers their number class.
        // The first kind is written with its element name and a count, so 12 bytes of short read
        // "short name[6]" and a single nested structure gets "[1]".
        VNTypedArrayPointerClass *pElement = KSystem::TypedCast<VNTypedArrayPointerClass>(info.m_pClass);
        if (pElement != nullptr)
            strLine.AppendText(pElement->GetElementTypeName());
        else if (info.m_pClass != nullptr)
            strLine.Append(info.m_pClass->GetQualifiedName());
        else
            strLine.AppendText(L"Object");
        strLine.AppendChar(L' ');
        strLine.Append(field.m_strName);
        if (pElement != nullptr)
        {
            uint32_t nElementSize = pElement->GetElementSize();
            KSystem::KString strCount;
            strCount.SetInteger(nElementSize != 0 ? info.m_nLength / nElementSize : 0);
            strLine.AppendChar(L'[');
            strLine.Append(strCount);
            strLine.AppendChar(L']');
        }
        // Initial values are written for single numbers; the element lists of arrays and nested
        // structures are left out.
        if (info.m_nKind < kindStructure && info.m_pDefault != nullptr)
        {
            strLine.AppendText(L" = ");
            AppendInitializerText(pContext, strLine, info.m_pDefault);
        }
        AppendDeclarationLine(strOutput, strLine);
    }
}

uint32_t VNStructuredPointerClass::GetElementSize()
{
    // The size of one structure, including the padding at its end once FinishLayout has run.
    return m_nSize;
}

uint32_t VNStructuredPointerClass::GetElementAlignment()
{
    return m_nAlignment;
}

const wchar_t *VNStructuredPointerClass::GetElementTypeName()
{
    return NameText(m_strName);
}

// Structure ---------------------------------------------------------------------------

VNStructureClass::VNStructureClass(VNClass *pMetaclass) : VNStructuredPointerClass(pMetaclass, L"Structure") {}

VNStructureClass::~VNStructureClass() {}

void VNStructureClass::Define(VNContext *pContext)
{
    // Uint8Pointer is no structure: only the base class is set.
    if (m_pBaseClass == nullptr && pContext != nullptr)
    {
        VNClass *pBase = pContext->GetClassAt(VNContext::classUint8Pointer);
        if (pBase != nullptr)
            SetBaseStructure(pContext, pBase);
    }
    DefineMembers(pContext);
    m_bDefined = true;
}

void VNStructureClass::DefineMembers(VNContext *pContext)
{
    KSystem::KParserErrorTracer tracer;
    // Makes the prototype instance first; the members below are then added for Structure itself.
    // Derived classes go through the base version alone and inherit these natives, which take the
    // actual class from this and so fit every structure.
    VNStructuredPointerClass::DefineMembers(pContext);
    static const VNNativeMethodEntry c_aConstructors[] = {
        {L"<init>", nullptr, L"int length = 1", &StructureConstructLength},
        {L"<init>", nullptr, L"Uint8Pointer ptr", &StructureConstructPointer},
        {L"<init>", nullptr, L"ArrayBuffer buf, int iOffset = 0, int nLength = -1", &StructureConstructBuffer},
        {nullptr, nullptr, nullptr, nullptr},
    };
    AddNativeMethod(pContext, &tracer, c_aConstructors);
    AddNativeMethod(pContext, &tracer, L"equals", L"boolean", L"Object obj", &StructureEquals,
                    VNFunctionPrototype::flagConst, nullptr);
    // The two overloads differ in the parameter type: one takes the class object, the other a
    // value of a structure. The parser picks by argument, and both natives answer 0 when they find
    // no structure class.
    DefineNativeFunction(pContext, &tracer, L"sizeof", L"int", L"Class cls", &StructureSizeofClass, nullptr);
    DefineNativeFunction(pContext, &tracer, L"sizeof", L"int", L"Structure cls", &StructureSizeofValue, nullptr);
}

} // namespace Velnor
