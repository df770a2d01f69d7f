/*
 * Implements the script methods that read and write binary data and text on streams and files. A
 * native resolves this to an engine stream, mostly through InputOf or OutputOf, checks its
 * arguments and moves bytes through ReadFrom or WriteChecked; failures are raised as exceptions on
 * the context. Multi-byte values are little-endian in both directions, so the readers take back
 * what the matching writers put out. A byte pushed back by KeepUnread and the position saved by
 * Mark live as members of the script object, not in the stream. The two tables at the end bind
 * script signatures to natives.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_stream_natives.h"

#include "base/nsl_charcode.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_string.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_generic_object.h"
#include "velnor/vn_native_object.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNHeldBufferedFile, KSystem::KBufferedFile)

namespace Velnor {

// The held buffered file ------------------------------------------------------------------

VNHeldBufferedFile::VNHeldBufferedFile(KSystem::KFileInterface *pFile, KSystem::KObject *pHolder)
    : KSystem::KBufferedFile(nullptr, pFile, false), m_refHolder(pHolder)
{
    m_nEncoding = 1;
}

// m_refHolder is a member of this class, so it is released after this body but before the base
// destructor runs. Leaving the detach to the base would be too late: the file could already be
// gone when buffered output is written.
VNHeldBufferedFile::~VNHeldBufferedFile()
{
    // Pending output reaches the file while the hold still keeps it.
    DetachFile();
}

namespace {

const wchar_t c_wszNotInput[] = L"this が InputStream ではありません";
const wchar_t c_wszNotOutput[] = L"this が OutputStream ではありません";
// A tail for RaiseJoined: the leading space parts it from the member name put in front, such as
// read or write.
const wchar_t c_wszOutOfRange[] = L" 引数の指標が範囲外です";

void Raise(VNContext *pContext, const wchar_t *pwszMessage, const wchar_t *pwszClass = nullptr)
{
    pContext->ThrowException(pwszMessage, pwszClass);
}

// "<member><tail>" as the class's exception (null: the default class).
void RaiseJoined(VNContext *pContext, const wchar_t *pwszMember, const wchar_t *pwszTail,
                 const wchar_t *pwszClass = nullptr)
{
    KSystem::KString strMessage(pwszMember);
    strMessage += KSystem::KString(pwszTail);
    Raise(pContext, strMessage.GetTerminatedText(), pwszClass);
}

// "<member> が失敗しました" / "<member> に失敗しました" as IOException.
void RaiseIO(VNContext *pContext, const wchar_t *pwszMember, const wchar_t *pwszTail)
{
    RaiseJoined(pContext, pwszMember, pwszTail, L"IOException");
}

// The target of this's native object: a smart holder passes casts on to
// what it owns, so a held plain engine stream (no KSystem::KObject) is found
// too.
KSystem::KObject *HeldTarget(VNObject *pThis)
{
    // A script value may be a reference to the object, so it is followed before the cast; a value
    // that is no native object gives null here and the callers raise.
    VNObject *pObject = pThis != nullptr ? pThis->Dereference() : nullptr;
    VNNativeObject *pNative = pObject != nullptr ? KSystem::TypedCast<VNNativeObject>(pObject) : nullptr;
    return pNative != nullptr ? pNative->GetTarget() : nullptr;
}

// The file interface is tried first, so a file object reads through its own input stream; only
// then is the target taken as a bare stream. ReadLine does not come through here because it needs
// the buffered file itself.
KSystem::KInputStream *InputOf(VNContext *pContext, VNObject *pThis)
{
    KSystem::KObject *pObject = HeldTarget(pThis);
    if (KSystem::KFileInterface *pFile = KSystem::TypedCast<KSystem::KFileInterface>(pObject))
        return pFile->GetInputStream();
    if (KSystem::KInputStream *pStream = KSystem::TypedCast<KSystem::KInputStream>(pObject))
        return pStream;
    Raise(pContext, c_wszNotInput);
    return nullptr;
}

KSystem::KOutputStream *OutputOf(VNContext *pContext, VNObject *pThis)
{
    KSystem::KObject *pObject = HeldTarget(pThis);
    if (KSystem::KFileInterface *pFile = KSystem::TypedCast<KSystem::KFileInterface>(pObject))
        return pFile->GetOutputStream();
    if (KSystem::KOutputStream *pStream = KSystem::TypedCast<KSystem::KOutputStream>(pObject))
        return pStream;
    Raise(pContext, c_wszNotOutput);
    return nullptr;
}

KSystem::KFileInterface *FileOf(VNContext *pContext, VNObject *pThis)
{
    KSystem::KFileInterface *pFile =
        KSystem::TypedCast<KSystem::KFileInterface>(VNNativeObject::GetNativeObject(pThis));
    if (pFile == nullptr)
        Raise(pContext, c_wszNotInput);
    return pFile;
}

// The bytes of a memory argument (ArrayBuffer or typed pointer) from off for
// len bytes, after the checks of the read and write forms; null after
// raising.
uint8_t *MemoryWindow(VNContext *pContext, VNObject **ppArguments, uint32_t nArguments, const wchar_t *pwszVerb,
                      uint32_t &nLength)
{
    VNContext::KArgList arguments(ppArguments, nArguments);
    VNObject *pTarget = arguments.GetObjectAt(0);
    VNArrayBuffer *pBuffer = pTarget != nullptr ? KSystem::TypedCast<VNArrayBuffer>(pTarget) : nullptr;
    VNTypedArrayPointer *pPointer = pTarget != nullptr ? KSystem::TypedCast<VNTypedArrayPointer>(pTarget) : nullptr;
    if (nArguments == 0 || (pBuffer == nullptr && pPointer == nullptr))
    {
        RaiseJoined(pContext, pwszVerb, L" 引数 ArrayBuffer が null です", L"NullPointerException");
        return nullptr;
    }
    int64_t nOffset = 0;
    int64_t nCount = 0;
    VNObject *pOffset = arguments.GetObjectAt(1);
    VNObject *pCount = arguments.GetObjectAt(2);
    // A missing or non-integer offset or length counts as 0, so a call with only a buffer selects
    // an empty window, not the whole buffer.
    if (pOffset == nullptr || !pOffset->AsInteger(nOffset))
        nOffset = 0;
    if (pCount == nullptr || !pCount->AsInteger(nCount))
        nCount = 0;
    // The script's int arguments, checked in 64 bits so that no sum wraps.
    nOffset = (int32_t)nOffset;
    nCount = (int32_t)nCount;
    int64_t nBase = 0;
    if (pPointer != nullptr)
    {
        // Checks against the pointer's own length; the check below then tests the whole buffer. A
        // negative offset can pass here, for example -1 + 4 on a pointer of length 3, and is
        // caught below by the sign test.
        if (nOffset + nCount > (int64_t)pPointer->GetLength())
        {
            RaiseJoined(pContext, pwszVerb, c_wszOutOfRange, L"IndexOutOfBoundsException");
            return nullptr;
        }
        pBuffer = pPointer->GetBuffer();
        nBase = pPointer->GetOffset();
    }
    const int64_t nBufferLength = pBuffer != nullptr ? (int64_t)pBuffer->GetLength() : 0;
    // With a pointer starting at byte 4 of its buffer, offset 2 and count 3 cover bytes 6 to 8, so
    // the buffer must hold at least 9. A plain ArrayBuffer has base 0. A window ending exactly at
    // the end is allowed.
    if (nOffset < 0 || nCount < 0 || nBase + nOffset + nCount > nBufferLength)
    {
        RaiseJoined(pContext, pwszVerb, c_wszOutOfRange, L"IndexOutOfBoundsException");
        return nullptr;
    }
    nLength = (uint32_t)nCount;
    uint8_t *pData = pBuffer != nullptr ? pBuffer->GetData() : nullptr;
    if (pData == nullptr)
    {
        // There is no data block to point into, so the length is forced to 0 and a dummy byte
        // stands in. A null result is reserved for "already raised"; returning it here would make
        // the caller stop without an exception or a result.
        nLength = 0;
        static uint8_t s_byteNothing;
        return &s_byteNothing;
    }
    return pData + nBase + nOffset;
}

// The array argument of the byte-array forms and the window off, len of the
// three-argument form (the whole fixed length of the one-argument form); null
// after raising.
VNObject *ArrayWindow(VNContext *pContext, VNObject **ppArguments, uint32_t nArguments, const wchar_t *pwszVerb,
                      uint32_t &nOffset, uint32_t &nLength)
{
    VNContext::KArgList arguments(ppArguments, nArguments);
    VNObject *pTarget = arguments.GetObjectAt(0);
    VNArray *pArray = pTarget != nullptr ? KSystem::TypedCast<VNArray>(pTarget) : nullptr;
    if (pArray == nullptr)
    {
        RaiseJoined(pContext, pwszVerb, L" 引数 byte[] が null です", L"NullPointerException");
        return nullptr;
    }
    const uint32_t nLimit = pArray->GetElementLimit();
    if (nArguments < 3)
    {
        // Without an explicit window the array has to state its own size; a variable-length array
        // reports noLimit and is refused, since nothing tells how many bytes to transfer.
        if (nLimit == VNArray::noLimit)
        {
            RaiseJoined(pContext, pwszVerb, L" 引数 byte[] が可変長配列です");
            return nullptr;
        }
        nOffset = 0;
        nLength = nLimit;
        return pArray;
    }
    const int64_t nOff = arguments.GetIntegerAt(1, 0);
    const int64_t nLen = arguments.GetIntegerAt(2, 0);
    // Summed in 64 bits, so large int arguments cannot wrap back into range. For an array fixed at
    // 10 elements, offset 8 with length 2 passes and length 3 raises.
    if (nOff < 0 || nLen < 0 || nOff + nLen > (int64_t)nLimit)
    {
        RaiseJoined(pContext, pwszVerb, c_wszOutOfRange, L"IndexOutOfBoundsException");
        return nullptr;
    }
    nOffset = (uint32_t)nOff;
    nLength = (uint32_t)nLen;
    return pArray;
}

// Encodes the text one UTF-16 unit at a time into the array.
bool EncodePerUnit(KSystem::KArray<char> &arrayBytes, const KSystem::KString &strText)
{
    const int nUnits = (int)strText.GetLength();
    arrayBytes.RemoveAll();
    if (nUnits == 0)
        return true;
    // A 16-bit unit takes at most three bytes in UTF-8, so this size suffices; the second Resize
    // cuts the array back to what the encoder produced. A text of a and é reserves 6 bytes and
    // keeps 3.
    if (arrayBytes.Resize((uint32_t)nUnits * 3) != 0)
        return false;
    KSystem::KString strCopy(strText);
    const int n = nslEncodeUtf8(strCopy.GetTerminatedText(), nUnits, arrayBytes.GetBuffer(), nUnits * 3);
    arrayBytes.Resize(n > 0 ? (uint32_t)n : 0);
    return true;
}

// Reads a fixed-width little-endian value; false (raised) when short.
template <uint32_t N> bool ReadFixed(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember, uint8_t (&ab)[N])
{
    KSystem::KInputStream *pStream = InputOf(pContext, pThis);
    if (pStream == nullptr)
        return false;
    // Going through ReadFrom means a kept unread byte becomes the first byte of the value. Bytes
    // consumed before a short read are not put back, so the stream does not return to where the
    // value began.
    if (VNStreamNatives::ReadFrom(pThis, pStream, ab, N) != N)
    {
        RaiseIO(pContext, pwszMember, L" が失敗しました");
        return false;
    }
    return true;
}

// Runs from the last byte down so that the first byte ends up lowest: 34 12 gives 0x12, then 0x12
// << 8 | 0x34 = 0x1234. The result does not depend on the byte order of the machine.
template <uint32_t N> uint64_t LittleEndian(const uint8_t (&ab)[N])
{
    uint64_t n = 0;
    for (uint32_t i = N; i-- > 0;)
        n = (n << 8) | ab[i];
    return n;
}

// Reads a fixed-width little-endian integer of T's width as a script
// integer of the kind; null (raised) when short.
template <typename T>
VNObject *ReadInteger(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember, int32_t nKind)
{
    uint8_t ab[sizeof(T)];
    // The cast to T sets the sign: byte 0xFF is -1 for int8_t but 255 for uint8_t. nKind only
    // chooses the script type, so readUnsignedByte can return its value as a 32-bit integer, where
    // 128 to 255 fit.
    return ReadFixed(pContext, pThis, pwszMember, ab) ? pContext->NewInteger((T)LittleEndian(ab), nKind) : nullptr;
}

// Inverse of LittleEndian. Bits above N bytes are dropped: 0x12345 in two bytes becomes 45 23.
template <uint32_t N> void ToLittleEndian(uint8_t (&ab)[N], uint64_t n)
{
    for (uint32_t i = 0; i < N; i++, n >>= 8)
        ab[i] = (uint8_t)n;
}

// Writes all bytes; false (raised as "<member> に失敗しました") when short.
bool WriteChecked(VNContext *pContext, KSystem::KOutputStream *pStream, const void *pBytes, uint32_t nBytes,
                  const wchar_t *pwszMember)
{
    if (nBytes == 0)
        return true;
    if (pStream->Write(pBytes, nBytes) != nBytes)
    {
        RaiseIO(pContext, pwszMember, L" に失敗しました");
        return false;
    }
    return true;
}

// Writes a fixed-width little-endian value of the first argument.
template <uint32_t N>
VNObject *WriteFixed(VNContext *pContext, VNObject *pThis, uint64_t nBits, const wchar_t *pwszMember)
{
    // N alone sets the width written, so callers pass the full 64-bit argument and excess bits are
    // lost: 300 written as one byte is 2C. The result is null on success too; a failure shows only
    // in the exception.
    KSystem::KOutputStream *pStream = OutputOf(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    uint8_t ab[N];
    ToLittleEndian(ab, nBits);
    WriteChecked(pContext, pStream, ab, N, pwszMember);
    return nullptr;
}

// Gives 0 for a missing argument or one that does not convert, so the integer writers put out zero
// bytes for it instead of raising.
int64_t IntegerArgument(VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    int64_t n = 0;
    if (pValue == nullptr || !pValue->AsInteger(n))
        n = 0;
    return n;
}

double NumberArgument(VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    double r = 0.0;
    if (pValue == nullptr || !pValue->AsNumber(r))
        r = 0.0;
    return r;
}

} // namespace

// Accessors and opening ---------------------------------------------------------------------

KSystem::KFileInterface *VNStreamNatives::GetFileInterface(VNObject *pValue)
{
    // Unlike FileOf, raises nothing when the value holds no file; the caller has to test for null
    // and report it.
    return KSystem::TypedCast<KSystem::KFileInterface>(
        VNNativeObject::GetNativeObject(pValue != nullptr ? pValue->Dereference() : nullptr));
}

KSystem::KFileInterface *VNStreamNatives::OpenForReading(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return nullptr;
    return KSystem::OpenFile(pwszPath, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
}

KSystem::KFileInterface *VNStreamNatives::OpenForWriting(const wchar_t *pwszPath, bool bAppend)
{
    if (pwszPath == nullptr)
        return nullptr;
    // An existing file first (the environment's routing refuses what it
    // confines); then a new one with its folders.
    KSystem::KFileInterface *pFile =
        KSystem::OpenFile(pwszPath, KSystem::KFileOpener::openWrite | KSystem::KFileOpener::openShareWrite);
    if (pFile != nullptr)
    {
        // Append keeps the contents and goes to the end; otherwise the file is emptied.
        // SetEndOfFile takes no length and cuts at the current position, so the seek to 0 has to
        // come first.
        if (bAppend)
            pFile->Seek(0, KSystem::KFileInterface::seekEnd);
        else
        {
            pFile->Seek(0, KSystem::KFileInterface::seekBegin);
            pFile->SetEndOfFile();
        }
        return pFile;
    }
    // Reached whenever the first open fails, not only when the file is missing; a null from here
    // is the final failure, which AttachOpened turns into an exception.
    return KSystem::OpenFile(pwszPath, KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                                           KSystem::KFileOpener::openMakeDirectories);
}

void VNStreamNatives::RaiseNotOpened(VNContext *pContext, const wchar_t *pwszPath)
{
    RaiseJoined(pContext, pwszPath != nullptr ? pwszPath : L"", L" ファイルを開けませんでした",
                L"FileNotFoundException");
}

void VNStreamNatives::AttachOpened(VNContext *pContext, VNNativeObject *pNative, KSystem::KFileInterface *pFile,
                                   const wchar_t *pwszPath)
{
    if (pFile == nullptr)
    {
        RaiseNotOpened(pContext, pwszPath);
        return;
    }
    KSystem::KBufferedFile *pBuffered = new KSystem::KBufferedFile(nullptr, pFile, true);
    pBuffered->m_nEncoding = 1;
    pNative->AttachObject(static_cast<KSystem::KFileOpener *>(pBuffered));
}

namespace {

const wchar_t c_wszUnread[] = L"@unread";

} // namespace

// Puts one byte back in front of the stream; ReadFrom hands it out before it reads further. Does
// nothing for an object that is no VNGenericObject, as there is no member table to hold the byte.
void VNStreamNatives::KeepUnread(VNContext *pContext, VNObject *pThis, uint8_t byteValue)
{
    VNGenericObject *pObject = pThis != nullptr ? KSystem::TypedCast<VNGenericObject>(pThis) : nullptr;
    if (pObject == nullptr)
        return;
    VNContext::QuietScope quiet(pContext);
    pContext->ReleaseObject(
        pObject->DefineMember(pContext, c_wszUnread, pContext->NewInteger(byteValue, VNInteger::kindInt64)));
}

bool VNStreamNatives::TakeUnread(VNObject *pThis, uint8_t *pByte)
{
    // Only objects with members of their own can keep a byte: the common
    // case costs one test.
    VNGenericObject *pObject = pThis != nullptr ? KSystem::TypedCast<VNGenericObject>(pThis) : nullptr;
    if (pObject == nullptr || pObject->GetMemberTable().GetCount() == 0)
        return false;
    // Removed rather than read, so the byte is delivered only once. The removal hands over a
    // reference, released after the value has been extracted.
    VNObject *pValue = pObject->RemoveMember(nullptr, c_wszUnread);
    int64_t n = 0;
    const bool bTaken = pValue != nullptr && pValue->Dereference() != nullptr && pValue->Dereference()->AsInteger(n);
    VNObject::Release(pValue);
    if (bTaken)
        *pByte = (uint8_t)n;
    return bTaken;
}

// A buffered file ends a read at an end-of-file mark: a read that gives
// nothing ends the loop.
uint32_t VNStreamNatives::ReadFrom(VNObject *pThis, KSystem::KInputStream *pStream, void *pBuffer, uint32_t nBytes)
{
    uint8_t *pBytes = static_cast<uint8_t *>(pBuffer);
    uint32_t nDone = 0;
    // A kept byte fills position 0 and the stream supplies the rest: for 10 bytes with one kept,
    // the first Read asks for 9. Zero-length requests leave the kept byte where it is.
    if (nBytes > 0 && TakeUnread(pThis, pBytes))
        nDone = 1;
    while (nDone < nBytes)
    {
        const uint32_t n = pStream->Read(pBytes + nDone, nBytes - nDone);
        // A count above what was asked cannot be a real amount and ends the loop like 0; adding it
        // would push nDone past the buffer. With 10 wanted and reads of 4, 3 and 0, the result is
        // 7, and callers compare it with the size they asked for to detect the end.
        if (n == 0 || n > nBytes - nDone)
            break;
        nDone += n;
    }
    return nDone;
}

bool VNStreamNatives::CloseThis(VNObject *pThis)
{
    VNNativeObject *pNative = pThis != nullptr ? KSystem::TypedCast<VNNativeObject>(pThis) : nullptr;
    if (pNative == nullptr)
        return false;
    // True means only that this is a native object; the answer does not depend on whether a file
    // was still attached.
    pNative->DetachObject();
    return true;
}

// The input natives -------------------------------------------------------------------------

VNObject *VNStreamNatives::ReadMemory(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                      uint32_t nArguments)
{
    KSystem::KInputStream *pStream = InputOf(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    uint32_t nLength = 0;
    uint8_t *pData = MemoryWindow(pContext, ppArguments, nArguments, L"read", nLength);
    if (pData == nullptr)
        return nullptr;
    // Returns the number of bytes read, which may be less than asked and is 0 at the end; only the
    // one-byte form uses -1.
    return pContext->NewInteger(ReadFrom(pThis, pStream, pData, nLength), VNInteger::kindInt32);
}

VNObject *VNStreamNatives::ReadByteValue(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KInputStream *pStream = InputOf(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    uint8_t b = 0;
    // The conditional works in int, so byte 0xFF comes back as 255 and stays distinct from the -1
    // that marks the end.
    return pContext->NewInteger(ReadFrom(pThis, pStream, &b, 1) == 1 ? b : -1, VNInteger::kindInt64);
}

VNObject *VNStreamNatives::ReadArray(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                     uint32_t nArguments)
{
    KSystem::KInputStream *pStream = InputOf(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    uint32_t nOffset = 0;
    uint32_t nLength = 0;
    VNObject *pArray = ArrayWindow(pContext, ppArguments, nArguments, L"read", nOffset, nLength);
    if (pArray == nullptr)
        return nullptr;
    uint32_t nDone = 0;
    uint8_t abBlock[4096];
    while (nDone < nLength)
    {
        // Elements are set one at a time through the array object, so bytes pass through a fixed
        // block first: 10000 bytes are asked for as 4096, 4096 and 1808.
        const uint32_t nAsk = nLength - nDone < sizeof(abBlock) ? nLength - nDone : (uint32_t)sizeof(abBlock);
        const uint32_t n = ReadFrom(pThis, pStream, abBlock, nAsk);
        // A byte element is signed: 0x80..0xFF go in as -128..-1, as a
        // script's own store of those values does (an element refuses an
        // integer outside its range).
        for (uint32_t i = 0; i < n; i++)
            pArray->SetIntegerElement(pContext, nOffset + nDone + i, (int8_t)abBlock[i]);
        nDone += n;
        // ReadFrom already repeats until the stream gives nothing, so a short block means the end;
        // the elements beyond nDone keep their old values.
        if (n < nAsk)
            break;
    }
    return pContext->NewInteger(nDone, VNInteger::kindInt64);
}

VNObject *VNStreamNatives::Skip(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                uint32_t nArguments)
{
    KSystem::KFileInterface *pFile = FileOf(pContext, pThis);
    if (pFile == nullptr)
        return nullptr;
    if (!pFile->IsSeekable())
    {
        Raise(pContext, L"シークできません", L"IOException");
        return nullptr;
    }
    const int64_t n = IntegerArgument(ppArguments, nArguments);
    // Skipping backwards is not offered: negative counts, like 0 or a missing argument, move
    // nothing and report 0.
    if (n <= 0)
        return pContext->NewInteger(0, VNInteger::kindInt64);
    const uint64_t nBefore = pFile->GetPosition();
    // The answer is the distance moved according to Seek, not the distance asked for: from
    // position 100, a Seek that returns 150 gives 50.
    const uint64_t nAfter = pFile->Seek(n, KSystem::KFileInterface::seekCurrent);
    return pContext->NewInteger((int64_t)(nAfter - nBefore), VNInteger::kindInt64);
}

VNObject *VNStreamNatives::Available(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewInteger(0, VNInteger::kindInt64);
}

VNObject *VNStreamNatives::Mark(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KFileInterface *pFile = FileOf(pContext, pThis);
    if (pFile == nullptr)
        return nullptr;
    // The position is stored on the script object under @mark, so there is one mark per object and
    // a second Mark overwrites the first.
    VNObject *pPosition = pContext->NewInteger((int64_t)pFile->GetPosition(), VNInteger::kindInt64);
    VNObject *pMark = nullptr;
    {
        // Having no mark yet is the normal case on the first call, so the lookup is done in a
        // quiet scope, which ends before the member is written.
        VNContext::QuietScope quiet(pContext);
        pMark = pThis->GetMember(pContext, L"@mark");
    }
    if (pMark != nullptr)
    {
        // Moving into the existing member leaves the reference to pPosition with this method,
        // which releases it; in the branch below DefineMember receives it, so it is not released
        // there.
        pContext->ReleaseObject(pMark->OperatorMove(pContext, pPosition));
        pContext->ReleaseObject(pPosition);
        pContext->ReleaseObject(pMark);
    }
    else
        pContext->ReleaseObject(pThis->DefineMember(pContext, L"@mark", pPosition));
    return nullptr;
}

VNObject *VNStreamNatives::Reset(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KFileInterface *pFile = FileOf(pContext, pThis);
    if (pFile == nullptr)
        return nullptr;
    VNObject *pMark = nullptr;
    {
        VNContext::QuietScope quiet(pContext);
        pMark = pThis->GetMember(pContext, L"@mark");
    }
    int64_t nPosition = 0;
    // Seeks only when a mark exists and holds an integer; otherwise the position stays as it is
    // and no exception is raised.
    if (pMark != nullptr && pMark->Dereference() != nullptr && pMark->Dereference()->AsInteger(nPosition))
        pFile->Seek(nPosition, KSystem::KFileInterface::seekBegin);
    pContext->ReleaseObject(pMark);
    return nullptr;
}

VNObject *VNStreamNatives::MarkSupported(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KFileInterface *pFile = FileOf(pContext, pThis);
    // Marks are plain file positions, so support for them is the same question as whether the file
    // can seek.
    return pFile != nullptr ? pContext->NewBoolean(pFile->IsSeekable()) : nullptr;
}

VNObject *VNStreamNatives::ReadBoolean(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    uint8_t ab[1];
    return ReadFixed(pContext, pThis, L"readBoolean", ab) ? pContext->NewBoolean(ab[0] != 0) : nullptr;
}

VNObject *VNStreamNatives::ReadByte(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return ReadInteger<int8_t>(pContext, pThis, L"readByte", VNInteger::kindInt8);
}

VNObject *VNStreamNatives::ReadChar(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // Unsigned, so a UTF-16 unit such as 0xFF21 comes back as 65313; ReadShort would give -223 for
    // the same two bytes.
    return ReadInteger<uint16_t>(pContext, pThis, L"readChar", VNInteger::kindUint16);
}

VNObject *VNStreamNatives::ReadShort(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return ReadInteger<int16_t>(pContext, pThis, L"readShort", VNInteger::kindInt16);
}

VNObject *VNStreamNatives::ReadInt(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return ReadInteger<int32_t>(pContext, pThis, L"readInt", VNInteger::kindInt32);
}

VNObject *VNStreamNatives::ReadLong(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return ReadInteger<int64_t>(pContext, pThis, L"readLong", VNInteger::kindInt64);
}

VNObject *VNStreamNatives::ReadUnsignedByte(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return ReadInteger<uint8_t>(pContext, pThis, L"readUnsignedByte", VNInteger::kindInt32);
}

VNObject *VNStreamNatives::ReadUnsignedShort(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return ReadInteger<uint16_t>(pContext, pThis, L"readUnsignedShort", VNInteger::kindInt32);
}

VNObject *VNStreamNatives::ReadFloat(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    uint8_t ab[4];
    if (!ReadFixed(pContext, pThis, L"readFloat", ab))
        return nullptr;
    const uint32_t nBits = (uint32_t)LittleEndian(ab);
    float r;
    // memcpy moves the bit pattern without an aliasing cast: bytes 00 00 80 3F form 0x3F800000,
    // which is 1.0f. Widening to double afterwards is exact. ReadDouble does the same with eight
    // bytes.
    std::memcpy(&r, &nBits, sizeof(r));
    return pContext->NewNumber((double)r);
}

VNObject *VNStreamNatives::ReadDouble(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    uint8_t ab[8];
    if (!ReadFixed(pContext, pThis, L"readDouble", ab))
        return nullptr;
    const uint64_t nBits = LittleEndian(ab);
    double r;
    std::memcpy(&r, &nBits, sizeof(r));
    return pContext->NewNumber(r);
}

VNObject *VNStreamNatives::ReadLine(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // Line reading needs the buffered file itself, so the target is fetched directly. A plain file
    // or stream is refused with its own message, which tells it apart from an object that is no
    // stream at all.
    KSystem::KObject *pObject = HeldTarget(pThis);
    KSystem::KBufferedFile *pBuffered = KSystem::TypedCast<KSystem::KBufferedFile>(pObject);
    if (pBuffered == nullptr)
    {
        if (KSystem::TypedCast<KSystem::KFileInterface>(pObject) != nullptr ||
            KSystem::TypedCast<KSystem::KInputStream>(pObject) != nullptr)
            Raise(pContext, L"readLine の this が InputStream ではありません");
        else
            Raise(pContext, c_wszNotInput);
        return nullptr;
    }
    KSystem::KString strLine;
    // The end of the file is a null result without an exception, which lets a script loop until
    // null; an empty line still has its line break and returns an empty string.
    if (pBuffered->ReadLine(strLine) == 0)
        return nullptr;
    int n = (int)strLine.GetLength();
    // Strips one line feed and then one carriage return, in that order: abc followed by both has
    // length 5, then 4, then 3. A last line without a line feed passes through the same steps.
    if (n > 0 && strLine.CharCodeAt(n - 1) == L'\n')
        n--;
    if (n > 0 && strLine.CharCodeAt(n - 1) == L'\r')
        n--;
    KSystem::KString strText = strLine.Left(n);
    const wchar_t *pwszText = strText.GetTerminatedText();
    return pContext->NewString(pwszText != nullptr ? pwszText : L"");
}

VNObject *VNStreamNatives::ReadUTF(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    uint8_t abCount[4];
    if (!ReadFixed(pContext, pThis, L"readUTF", abCount))
        return nullptr;
    KSystem::KInputStream *pStream = InputOf(pContext, pThis);
    const uint32_t nCount = (uint32_t)LittleEndian(abCount);
    // A count from the file is believed only as far as the file reaches: a
    // seekable file must hold that much more, and any stream is read in
    // blocks, so a lying count allocates only what arrives.
    KSystem::KFileInterface *pFile =
        KSystem::TypedCast<KSystem::KFileInterface>(VNNativeObject::GetNativeObject(pThis));
    bool bRefused = nCount > maxTextBytes;
    const bool bSeekable = pFile != nullptr && pFile->IsSeekable();
    if (!bRefused && bSeekable)
    {
        const uint64_t nLength = pFile->GetLength();
        const uint64_t nPosition = pFile->GetPosition();
        // The position is compared first, because nLength - nPosition is unsigned and would wrap.
        // With length 100, position 90 and count 20, only 10 bytes are left and the record is
        // refused before anything is allocated.
        bRefused = nPosition > nLength || nCount > nLength - nPosition;
    }
    KSystem::KArray<char> arrayBytes;
    uint32_t nHave = 0;
    while (!bRefused && nHave < nCount)
    {
        uint32_t nBlock = nCount - nHave;
        // A seekable file has been measured above and is read in one block; for other streams the
        // request grows by at most textBlockBytes per successful read.
        if (!bSeekable && nBlock > textBlockBytes)
            nBlock = textBlockBytes;
        if (arrayBytes.Reserve(nHave + nBlock) != 0)
        {
            bRefused = true;
            break;
        }
        // The buffer address is taken again after each Reserve, since growing the array can move
        // it. A short block ends the loop through bRefused, so no partial text is returned.
        const uint32_t n = ReadFrom(pThis, pStream, arrayBytes.GetBuffer() + nHave, nBlock);
        nHave += n;
        if (n < nBlock)
            bRefused = true;
    }
    if (bRefused)
    {
        RaiseIO(pContext, L"readUTF", L" が失敗しました");
        return nullptr;
    }
    const char *pBytes = arrayBytes.GetBuffer();
    uint32_t nSkip = 0;
    // EF BB BF is the UTF-8 byte order mark and no part of the text. The count test comes first,
    // so nothing is read from an empty array.
    if (nCount > 2 && (uint8_t)pBytes[0] == 0xEF && (uint8_t)pBytes[1] == 0xBB && (uint8_t)pBytes[2] == 0xBF)
        nSkip = 3;
    KSystem::KString strText;
    const int nBytes = (int)(nCount - nSkip);
    if (nBytes > 0)
    {
        // UTF-8 never decodes to more UTF-16 units than it has bytes, so nBytes units are enough;
        // UnlockBuffer then sets the real length, or 0 when the decoder returns nothing positive.
        wchar_t *pUnits = strText.LockBuffer(nBytes);
        if (pUnits == nullptr)
        {
            RaiseIO(pContext, L"readUTF", L" が失敗しました");
            return nullptr;
        }
        const int nUnits = nslDecodeUtf8(pUnits, nBytes, pBytes + nSkip, nBytes);
        strText.UnlockBuffer(nUnits > 0 ? nUnits : 0);
    }
    const wchar_t *pwszText = strText.GetTerminatedText();
    return pContext->NewString(pwszText != nullptr ? pwszText : L"");
}

// The output natives ------------------------------------------------------------------------

VNObject *VNStreamNatives::WriteMemory(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                       uint32_t nArguments)
{
    KSystem::KOutputStream *pStream = OutputOf(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    uint32_t nLength = 0;
    const uint8_t *pData = MemoryWindow(pContext, ppArguments, nArguments, L"write", nLength);
    if (pData != nullptr)
        WriteChecked(pContext, pStream, pData, nLength, L"write");
    return nullptr;
}

VNObject *VNStreamNatives::WriteByteValue(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                          uint32_t nArguments)
{
    return WriteFixed<1>(pContext, pThis, (uint64_t)IntegerArgument(ppArguments, nArguments), L"write");
}

VNObject *VNStreamNatives::WriteArray(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                      uint32_t nArguments)
{
    KSystem::KOutputStream *pStream = OutputOf(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    uint32_t nOffset = 0;
    uint32_t nLength = 0;
    VNObject *pArray = ArrayWindow(pContext, ppArguments, nArguments, L"write", nOffset, nLength);
    if (pArray == nullptr)
        return nullptr;
    KSystem::KArray<uint8_t> arrayBytes;
    // The elements are gathered first and go out in one Write, unlike the block-wise ReadArray, so
    // a failed allocation raises before anything has been written.
    if (nLength != 0 && arrayBytes.Resize(nLength) != 0)
    {
        RaiseIO(pContext, L"write", L" に失敗しました");
        return nullptr;
    }
    // The cast undoes the signed storage of ReadArray: element -128 is written as 80 and -1 as FF.
    for (uint32_t i = 0; i < nLength; i++)
        arrayBytes[i] = (uint8_t)pContext->GetIntegerElement(pArray, nOffset + i, 0);
    WriteChecked(pContext, pStream, arrayBytes.GetBuffer(), nLength, L"write");
    return nullptr;
}

VNObject *VNStreamNatives::Flush(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KObject *pObject = HeldTarget(pThis);
    // Flush is called on the buffered file itself, so other targets are refused even if they can
    // be written. As in ReadLine, the first message is for real files and streams, the second for
    // anything else.
    if (KSystem::KBufferedFile *pBuffered = KSystem::TypedCast<KSystem::KBufferedFile>(pObject))
        pBuffered->Flush();
    else if (KSystem::TypedCast<KSystem::KFileInterface>(pObject) != nullptr ||
             KSystem::TypedCast<KSystem::KOutputStream>(pObject) != nullptr)
        Raise(pContext, L"OutputStream.flush の this が OutputStream ではありません");
    else
        Raise(pContext, c_wszNotOutput);
    return nullptr;
}

VNObject *VNStreamNatives::WriteBoolean(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                        uint32_t nArguments)
{
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    return WriteFixed<1>(pContext, pThis, pValue != nullptr && pValue->AsBoolean() ? 1 : 0, L"writeBoolean");
}

VNObject *VNStreamNatives::WriteByte(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                     uint32_t nArguments)
{
    return WriteFixed<1>(pContext, pThis, (uint64_t)IntegerArgument(ppArguments, nArguments), L"writeByte");
}

VNObject *VNStreamNatives::WriteShort(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                      uint32_t nArguments)
{
    return WriteFixed<2>(pContext, pThis, (uint64_t)IntegerArgument(ppArguments, nArguments), L"writeShort");
}

VNObject *VNStreamNatives::WriteChar(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                     uint32_t nArguments)
{
    return WriteFixed<2>(pContext, pThis, (uint64_t)IntegerArgument(ppArguments, nArguments), L"writeChar");
}

VNObject *VNStreamNatives::WriteInt(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                    uint32_t nArguments)
{
    return WriteFixed<4>(pContext, pThis, (uint64_t)IntegerArgument(ppArguments, nArguments), L"writeInt");
}

VNObject *VNStreamNatives::WriteLong(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                     uint32_t nArguments)
{
    return WriteFixed<8>(pContext, pThis, (uint64_t)IntegerArgument(ppArguments, nArguments), L"writeLong");
}

VNObject *VNStreamNatives::WriteFloat(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                      uint32_t nArguments)
{
    // A script number is a double and is rounded to float here, so a value such as 0.1 does not
    // come back exactly through ReadFloat.
    const float r = (float)NumberArgument(ppArguments, nArguments);
    uint32_t nBits;
    std::memcpy(&nBits, &r, sizeof(nBits));
    return WriteFixed<4>(pContext, pThis, nBits, L"writeFloat");
}

VNObject *VNStreamNatives::WriteDouble(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                       uint32_t nArguments)
{
    const double r = NumberArgument(ppArguments, nArguments);
    uint64_t nBits;
    // The bit pattern, not the numeric value, is handed to WriteFixed; passing r itself would
    // convert 1.5 to the integer 1.
    std::memcpy(&nBits, &r, sizeof(nBits));
    return WriteFixed<8>(pContext, pThis, nBits, L"writeDouble");
}

VNObject *VNStreamNatives::WriteChars(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                      uint32_t nArguments)
{
    KSystem::KOutputStream *pStream = OutputOf(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    KSystem::KString strText;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strText, 0, nullptr);
    // Only the units go out, with neither count nor terminator, so a reader has to know the length
    // by other means; WriteUTF is the form that records it.
    const uint32_t nUnits = strText.GetLength();
    KSystem::KArray<uint8_t> arrayBytes;
    if (nUnits != 0 && arrayBytes.Resize(nUnits * 2) != 0)
    {
        RaiseIO(pContext, L"writeChars", L" に失敗しました");
        return nullptr;
    }
    for (uint32_t i = 0; i < nUnits; i++)
    {
        const wchar_t c = strText.CharCodeAt((int)i);
        // Low byte first, matching ReadChar: the letter A becomes 41 00.
        arrayBytes[i * 2] = (uint8_t)c;
        arrayBytes[i * 2 + 1] = (uint8_t)(c >> 8);
    }
    WriteChecked(pContext, pStream, arrayBytes.GetBuffer(), nUnits * 2, L"writeChars");
    return nullptr;
}

VNObject *VNStreamNatives::WriteUTF(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                    uint32_t nArguments)
{
    KSystem::KOutputStream *pStream = OutputOf(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    KSystem::KString strText;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strText, 0, nullptr);
    KSystem::KArray<char> arrayBytes;
    if (!EncodePerUnit(arrayBytes, strText))
    {
        RaiseIO(pContext, L"writeUTF", L" に失敗しました");
        return nullptr;
    }
    // Both the count and the bytes are checked: a short count would leave a
    // record no reader can take.
    uint8_t abCount[4];
    // Counts bytes, not characters: a text of one é gives 02 00 00 00 C3 A9. ReadUTF expects this
    // layout. An empty text writes just four zero bytes.
    ToLittleEndian(abCount, arrayBytes.GetLength());
    if (WriteChecked(pContext, pStream, abCount, 4, L"writeUTF"))
        WriteChecked(pContext, pStream, arrayBytes.GetBuffer(), arrayBytes.GetLength(), L"writeUTF");
    return nullptr;
}

VNObject *VNStreamNatives::Printf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                  uint32_t nArguments)
{
    KSystem::KOutputStream *pStream = OutputOf(pContext, pThis);
    // Also guards the arithmetic below: with no arguments, nArguments - 1 would wrap to a huge
    // count.
    if (pStream == nullptr || nArguments == 0)
        return nullptr;
    KSystem::KString strFormat;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strFormat, 0, nullptr);
    KSystem::KString strText;
    const wchar_t *pwszFormat = strFormat.GetTerminatedText();
    VNContext::FormatString(strText, pwszFormat != nullptr ? pwszFormat : L"", ppArguments + 1, nArguments - 1);
    KSystem::KArray<char> arrayBytes;
    if (!EncodePerUnit(arrayBytes, strText))
        RaiseIO(pContext, L"printf", L" に失敗しました");
    else
        WriteChecked(pContext, pStream, arrayBytes.GetBuffer(), arrayBytes.GetLength(), L"printf");
    // Returns this with a reference of its own for the caller, so that calls can be chained; this
    // happens after a failed write too, with the exception raised.
    return pThis->AddRef();
}

// The pointer and ArrayBuffer forms share ReadMemory because MemoryWindow accepts either type; the
// two byte[] forms share ReadArray, where ArrayWindow tells them apart by argument count. The
// all-null entry ends the table, so new entries go above it. Skip, Available, Mark, Reset,
// MarkSupported and ReadLine are not listed; a class that offers them has to add them itself.
const VNNativeMethodEntry VNStreamNatives::s_aReaders[] = {
    {L"read", L"int", L"Uint8Pointer b, int off, int len", &VNStreamNatives::ReadMemory},
    {L"read", L"int", L"ArrayBuffer b, int off, int len", &VNStreamNatives::ReadMemory},
    {L"read", L"int", L"", &VNStreamNatives::ReadByteValue},
    {L"read", L"int", L"byte[] b", &VNStreamNatives::ReadArray},
    {L"read", L"int", L"byte[] b, int off, int len", &VNStreamNatives::ReadArray},
    {L"readBoolean", L"boolean", L"", &VNStreamNatives::ReadBoolean},
    {L"readByte", L"byte", L"", &VNStreamNatives::ReadByte},
    {L"readChar", L"char", L"", &VNStreamNatives::ReadChar},
    {L"readShort", L"short", L"", &VNStreamNatives::ReadShort},
    {L"readInt", L"int", L"", &VNStreamNatives::ReadInt},
    {L"readLong", L"long", L"", &VNStreamNatives::ReadLong},
    {L"readUnsignedByte", L"int", L"", &VNStreamNatives::ReadUnsignedByte},
    {L"readUnsignedShort", L"int", L"", &VNStreamNatives::ReadUnsignedShort},
    {L"readFloat", L"float", L"", &VNStreamNatives::ReadFloat},
    {L"readDouble", L"double", L"", &VNStreamNatives::ReadDouble},
    {L"readUTF", L"String", L"", &VNStreamNatives::ReadUTF},
    {nullptr, nullptr, nullptr, nullptr},
};

// Same layout and null end entry as the readers. Each fixed-width write has a reader of the same
// width in s_aReaders, so a width has to be changed on both sides together. Flush and Printf are
// not listed and have to be bound separately.
const VNNativeMethodEntry VNStreamNatives::s_aWriters[] = {
    {L"write", nullptr, L"Uint8Pointer b, int off, int len", &VNStreamNatives::WriteMemory},
    {L"write", nullptr, L"ArrayBuffer b, int off, int len", &VNStreamNatives::WriteMemory},
    {L"write", nullptr, L"int b", &VNStreamNatives::WriteByteValue},
    {L"write", nullptr, L"byte[] b", &VNStreamNatives::WriteArray},
    {L"write", nullptr, L"byte[] b, int off, int len", &VNStreamNatives::WriteArray},
    {L"writeBoolean", nullptr, L"boolean v", &VNStreamNatives::WriteBoolean},
    {L"writeByte", nullptr, L"int v", &VNStreamNatives::WriteByte},
    {L"writeShort", nullptr, L"int v", &VNStreamNatives::WriteShort},
    {L"writeChar", nullptr, L"int v", &VNStreamNatives::WriteChar},
    {L"writeInt", nullptr, L"int v", &VNStreamNatives::WriteInt},
    {L"writeLong", nullptr, L"long v", &VNStreamNatives::WriteLong},
    {L"writeFloat", nullptr, L"float v", &VNStreamNatives::WriteFloat},
    {L"writeDouble", nullptr, L"double v", &VNStreamNatives::WriteDouble},
    {L"writeChars", nullptr, L"String s", &VNStreamNatives::WriteChars},
    {L"writeUTF", nullptr, L"String s", &VNStreamNatives::WriteUTF},
    {nullptr, nullptr, nullptr, nullptr},
};

} // namespace Velnor
