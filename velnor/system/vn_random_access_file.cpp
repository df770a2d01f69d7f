/*
 * Gives scripts a file they can read, write and seek, either opened from a path and mode or backed
 * by a KSmartBuffer. The constructors attach the file to the native object, and the members fetch
 * it again from there on each call, raising an exception when it is not found. Line reading,
 * positions and length are handled here, while typed reading and writing come from the tables in
 * VNStreamNatives. SmartBufferFile only replaces the constructor and the type check, inheriting
 * the rest from RandomAccessFile, which must therefore be findable in the context first. Streams
 * made from a file share its owner, so they can outlive the object they came from.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_random_access_file.h"

#include "base/nsl_charcode.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_stream_natives.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_object_classes.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRandomAccessFileClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSmartBufferFileClass, Velnor::VNClass)

namespace Velnor {

namespace {

// The file of this, or null after raising "this が RandomAccessFile ではありません".
KSystem::KFileInterface *FileOf(VNContext *pContext, VNObject *pThis)
{
    // Looks the file up anew on each call, so callers need only test for null and return; the
    // exception has then been raised already.
    KSystem::KFileInterface *pFile =
        KSystem::TypedCast<KSystem::KFileInterface>(VNNativeObject::GetNativeObject(pThis));
    if (pFile == nullptr)
        pContext->ThrowException(L"this が RandomAccessFile ではありません");
    return pFile;
}

VNObject *InitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, L"RandomAccessFile");
    if (pNative == nullptr)
        return nullptr;
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strPath, strMode;
    arguments.GetStringAt(strPath, 0, nullptr);
    // The mode is fetched as an object too, so that a null argument can be told from a string.
    const VNObject *pMode = arguments.GetObjectAt(1);
    arguments.GetStringAt(strMode, 1, nullptr);
    const wchar_t *pwszMode = pMode != nullptr ? strMode.GetTerminatedText() : nullptr;
    int nFlags = 0;
    if (pwszMode == nullptr)
        nFlags = 0;
    else if (strMode == KSystem::KString(L"r"))
        nFlags = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;
    else if (strMode == KSystem::KString(L"rw") || strMode == KSystem::KString(L"rws") ||
             strMode == KSystem::KString(L"rwd"))
        nFlags = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openWrite |
                 KSystem::KFileOpener::openShareRead | KSystem::KFileOpener::openShareWrite;
    // Zero means a null mode or a text that is none of "r", "rw", "rws" and "rwd", for example
    // "w". Testing it before OpenFile means that a bad mode never touches the disk.
    if (nFlags == 0)
    {
        pContext->ThrowException(L"RandomAccessFile.<init> の mode 引数が不正です", L"IllegalArgumentException");
        return nullptr;
    }
    const wchar_t *pwszPath = strPath.GetTerminatedText();
    if (pwszPath == nullptr)
        pwszPath = L"";
    // An existing file keeps its content; "rw" on a missing one creates it
    // with its folders.
    KSystem::KFileInterface *pFile = KSystem::OpenFile(pwszPath, nFlags);
    // Only the writing modes get a second try; in "r" mode a file that does not open goes straight
    // to the error below.
    if (pFile == nullptr && (nFlags & KSystem::KFileOpener::openWrite) != 0)
        pFile = KSystem::OpenFile(pwszPath, KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openRead |
                                                KSystem::KFileOpener::openWrite |
                                                KSystem::KFileOpener::openMakeDirectories);
    if (pFile == nullptr)
    {
        VNStreamNatives::RaiseNotOpened(pContext, pwszPath);
        return nullptr;
    }
    // The downcast is not checked at run time, so it relies on OpenFile returning objects that
    // derive from KFileOpener.
    pNative->AttachObject(static_cast<KSystem::KFileOpener *>(pFile));
    return nullptr;
}

VNObject *CloseNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (!VNStreamNatives::CloseThis(pThis))
        pContext->ThrowException(L"this が RandomAccessFile ではありません");
    return nullptr;
}

// Collects bytes up to LF, CR, CR LF or the end of the file and decodes them as UTF-8. The line
// end is consumed but not returned. With nothing left to read the result is an empty string, the
// same as for an empty line.
VNObject *ReadLineNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KFileInterface *pFile = FileOf(pContext, pThis);
    if (pFile == nullptr)
        return nullptr;
    const bool bSeekable = pFile->IsSeekable();
    // A seekable file is read in blocks and the surplus is given back by seeking. Without seeking
    // the surplus could not be returned that way, so bytes are taken one at a time.
    const uint32_t nChunk = bSeekable ? 256 : 1;
    uint8_t abChunk[256];
    // Raw bytes are gathered first and decoded once at the end, so a character split between two
    // chunks still decodes whole.
    KSystem::KArray<char> arrayLine;
    for (bool bEnded = false; !bEnded;)
    {
        const uint32_t nRead = VNStreamNatives::ReadFrom(pThis, pFile->GetInputStream(), abChunk, nChunk);
        if (nRead == 0)
            break;
        uint32_t nTaken = nRead;
        // nTaken counts the bytes that belong to the line, nEnd those used up including the line
        // end. For the six bytes "ab", CR, LF, "cd", nTaken is 2 and nEnd is 4, so the file is
        // moved back by 2 and the next read starts at "cd".
        uint32_t nEnd = nRead;
        for (uint32_t i = 0; i < nRead && !bEnded; i++)
        {
            if (abChunk[i] != 0x0A && abChunk[i] != 0x0D)
                continue;
            bEnded = true;
            nTaken = i;
            if (abChunk[i] == 0x0A)
                nEnd = i + 1;
            else if (i + 1 < nRead)
                nEnd = abChunk[i + 1] == 0x0A ? i + 2 : i + 1;
            else
            {
                // A CR that ends the chunk: one more byte tells whether an LF
                // follows; any other byte goes back to the file.
                uint8_t byteNext = 0;
                // Unseekable files come here for each CR, since their chunk is one byte. An LF is
                // swallowed as part of the line end, and at the end of the file there is nothing
                // to put back.
                if (VNStreamNatives::ReadFrom(pThis, pFile->GetInputStream(), &byteNext, 1) == 1 && byteNext != 0x0A)
                {
                    if (bSeekable)
                        pFile->Seek(-1, KSystem::KFileInterface::seekCurrent);
                    else
                        VNStreamNatives::KeepUnread(pContext, pThis, byteNext);
                }
                // The extra byte has been dealt with already, so the whole chunk counts as used
                // and the seek below is skipped.
                nEnd = nRead;
            }
        }
        const uint32_t nHave = arrayLine.GetLength();
        if (nTaken > 0 && arrayLine.Resize(nHave + nTaken) == 0)
            for (uint32_t i = 0; i < nTaken; i++)
                arrayLine[nHave + i] = (char)abChunk[i];
        // The cast comes before the minus sign because the difference is unsigned: negating 2 as
        // uint32_t would give 4294967294, a jump forward instead of 2 bytes back.
        if (bEnded && bSeekable && nEnd < nRead)
            pFile->Seek(-(int64_t)(nRead - nEnd), KSystem::KFileInterface::seekCurrent);
    }
    const char *pBytes = arrayLine.GetBuffer();
    int nBytes = (int)arrayLine.GetLength();
    // A UTF-8 byte order mark is dropped from the start of whichever line has it, not just the
    // first of the file; a line of only those three bytes becomes empty. The casts matter where
    // char is signed, as 0xEF would otherwise compare as a negative number.
    if (nBytes > 2 && (uint8_t)pBytes[0] == 0xEF && (uint8_t)pBytes[1] == 0xBB && (uint8_t)pBytes[2] == 0xBF)
    {
        pBytes += 3;
        nBytes -= 3;
    }
    KSystem::KString strLine;
    if (nBytes > 0)
    {
        // One unit per byte is enough room, since valid UTF-8 never decodes to more wide units
        // than it has bytes: three bytes give one unit, four give at most two.
        wchar_t *pUnits = strLine.LockBuffer(nBytes);
        const int nUnits = pUnits != nullptr ? nslDecodeUtf8(pUnits, nBytes, pBytes, nBytes) : 0;
        strLine.UnlockBuffer(nUnits > 0 ? nUnits : 0);
    }
    const wchar_t *pwszLine = strLine.GetTerminatedText();
    return pContext->NewString(pwszLine != nullptr ? pwszLine : L"");
}

VNObject *GetFilePointerNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KFileInterface *pFile = FileOf(pContext, pThis);
    return pFile != nullptr ? pContext->NewInteger((int64_t)pFile->GetPosition(), VNInteger::kindInt64) : nullptr;
}

VNObject *LengthNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KFileInterface *pFile = FileOf(pContext, pThis);
    return pFile != nullptr ? pContext->NewInteger((int64_t)pFile->GetLength(), VNInteger::kindInt64) : nullptr;
}

// Reads the first argument as an integer, with 0 for null or for a value that does not convert.
// Seek then goes to the start of the file, and setLength cuts the file to nothing.
int64_t IntegerArgument(VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    int64_t n = 0;
    if (pValue == nullptr || !pValue->AsInteger(n))
        n = 0;
    return n;
}

VNObject *SeekNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KFileInterface *pFile = FileOf(pContext, pThis);
    if (pFile != nullptr)
        pFile->Seek(IntegerArgument(ppArguments, nArguments), KSystem::KFileInterface::seekBegin);
    return nullptr;
}

VNObject *SetLengthNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KFileInterface *pFile = FileOf(pContext, pThis);
    const int64_t nLength = IntegerArgument(ppArguments, nArguments);
    // A negative length does nothing, as on a file that cannot seek.
    if (pFile == nullptr || !pFile->IsSeekable() || nLength < 0)
        return nullptr;
    // SetEndOfFile works at the current position, so the file is first moved to the new length and
    // afterwards sent back to where it was. With the position at 80, setLength(200) seeks to 200,
    // sets the end there and returns to 80.
    const uint64_t nPosition = pFile->GetPosition();
    pFile->Seek(nLength, KSystem::KFileInterface::seekBegin);
    pFile->SetEndOfFile();
    pFile->Seek((int64_t)nPosition, KSystem::KFileInterface::seekBegin);
    return nullptr;
}

// A new stream of the named class over the file of this.  Its buffered file
// holds the smart holder that owns the file, so the file stays open until
// the last of this object and its streams lets go of it.
VNObject *NewStream(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClass)
{
    KSystem::KFileInterface *pFile = FileOf(pContext, pThis);
    VNNativeObject *pNative = pFile != nullptr ? KSystem::TypedCast<VNNativeObject>(pThis) : nullptr;
    // The lookup is skipped when there is no file, so the single null test below covers a missing
    // file, a wrong object and an unknown class.
    VNClass *pClass = pNative != nullptr ? pContext->FindClass(pwszClass) : nullptr;
    if (pClass == nullptr)
        return nullptr;
    VNNativeObject *pStream = new VNNativeObject(nullptr, pClass);
    // The stream object is built directly, without running the class's <init>, so no path is
    // opened again. GetTarget supplies the holder that keeps pFile alive.
    pStream->AttachObject(static_cast<KSystem::KFileOpener *>(new VNHeldBufferedFile(pFile, pNative->GetTarget())));
    // The stream also refers to the script object it came from, besides holding the file's owner.
    pStream->AddReferencedObject(pThis);
    return pStream;
}

VNObject *GetInputStreamNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return NewStream(pContext, pThis, L"InputStream");
}

VNObject *GetOutputStreamNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return NewStream(pContext, pThis, L"OutputStream");
}

VNObject *SmartBufferInitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, L"SmartBufferFile");
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KSystem::KFileOpener *>(new KSystem::KSmartBuffer()));
    // No path or mode is needed here: the new KSmartBuffer is itself the file that the inherited
    // members work on.
    return nullptr;
}

} // namespace

// RandomAccessFile ----------------------------------------------------------------------------

VNRandomAccessFileClass::VNRandomAccessFileClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"RandomAccessFile", 0) {}

VNRandomAccessFileClass::~VNRandomAccessFileClass() {}

bool VNRandomAccessFileClass::IsNativeOfClass(NSLObject *pObject)
{
    // Accepts whatever casts to a file interface, which includes the KSmartBuffer of a
    // SmartBufferFile.
    return KSystem::TypedCast<KSystem::KFileInterface>(pObject) != nullptr;
}

KSystem::KFileInterface *VNRandomAccessFileClass::GetFileInterface(VNObject *pValue)
{
    return VNStreamNatives::GetFileInterface(pValue);
}

void VNRandomAccessFileClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    AddDirectMethod(this, pContext, L"<init>", L"String path, String mode", &InitNative);
    AddDirectMethod(this, pContext, L"close", L"", &CloseNative);
    AddNativeMethod(pContext, nullptr, L"readLine", L"String", L"", &ReadLineNative);
    AddNativeMethod(pContext, nullptr, L"getFilePointer", L"long", L"", &GetFilePointerNative);
    AddNativeMethod(pContext, nullptr, L"length", L"long", L"", &LengthNative);
    AddDirectMethod(this, pContext, L"seek", L"long pos = 0", &SeekNative);
    AddDirectMethod(this, pContext, L"setLength", L"long newLength", &SetLengthNative);
    AddNativeMethod(pContext, nullptr, L"getInputStream", L"InputStream", L"", &GetInputStreamNative);
    AddNativeMethod(pContext, nullptr, L"getOutputStream", L"OutputStream", L"", &GetOutputStreamNative);
    AddNativeMethod(pContext, nullptr, VNStreamNatives::s_aReaders);
    // The table ends at the entry with a null name, so a new writer must go before that entry to
    // be registered.
    for (const VNNativeMethodEntry *pEntry = VNStreamNatives::s_aWriters; pEntry->m_pwszName != nullptr; pEntry++)
        AddDirectMethod(this, pContext, pEntry->m_pwszName, pEntry->m_pwszParameters, pEntry->m_pfnNative);
    AddNativeMethod(pContext, nullptr, L"printf", L"RandomAccessFile", L"String fmt, ...", &VNStreamNatives::Printf);
}

// SmartBufferFile -----------------------------------------------------------------------------

VNSmartBufferFileClass::VNSmartBufferFileClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"SmartBufferFile", 0) {}

VNSmartBufferFileClass::~VNSmartBufferFileClass() {}

// Sets RandomAccessFile as the base before VNClass::Define runs. If the context is null or the
// class is not found, the base is left as it was and the definition still goes on.
void VNSmartBufferFileClass::Define(VNContext *pContext)
{
    VNClass *pBase = pContext != nullptr ? pContext->FindClass(L"RandomAccessFile") : nullptr;
    if (pBase != nullptr && pBase != this)
        SetBaseClass(pContext, pBase);
    VNClass::Define(pContext);
}

void VNSmartBufferFileClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    // Only the constructor is added, as close, seek, readLine and the others come from the base
    // class.
    AddDirectMethod(this, pContext, L"<init>", L"", &SmartBufferInitNative);
}

bool VNSmartBufferFileClass::IsNativeOfClass(NSLObject *pObject)
{
    // Narrower than the check in RandomAccessFile: a file opened from a path is turned down here
    // unless it is a KSmartBuffer.
    return KSystem::TypedCast<KSystem::KSmartBuffer>(pObject) != nullptr;
}

KSystem::KSmartBuffer *VNSmartBufferFileClass::GetSmartBuffer(VNObject *pValue)
{
    // The value is dereferenced before its native object is taken, and a null value is passed on
    // as null instead of being followed.
    return KSystem::TypedCast<KSystem::KSmartBuffer>(
        VNNativeObject::GetNativeObject(pValue != nullptr ? pValue->Dereference() : nullptr));
}

} // namespace Velnor
