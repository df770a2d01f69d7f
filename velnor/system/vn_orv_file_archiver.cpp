/*
 * Gives scripts the OrvFileArchiver class, which reads and writes archives through a native
 * Qorda::KGLArchiveFile. The constructor native attaches an unopened VNHeldArchiveFile to the
 * script object; the other natives fetch it through ArchiveOf, call it and turn its status into a
 * script value. An archive must be opened or created on a RandomAccessFile before its contents can
 * be used, and that file is held until the archive is closed or opened again. The current
 * directory and open entry live in the archive, so the descend and ascend calls build on one
 * another. FileInfo records are translated to and from archive entries, with dates converted both
 * ways.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_orv_file_archiver.h"

#include "base/nsl_charcode.h"
#include "common/kovara/ksys_string.h"
#include "velnor/system/vn_date.h"
#include "velnor/system/vn_stream_natives.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_object_classes.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNHeldArchiveFile, Qorda::KGLArchiveFile)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNOrvFileArchiverClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNOrvFileArchiverClass::VNFileInfoClass, Velnor::VNClass)

namespace Velnor {

// The held archive ---------------------------------------------------------------------------

VNHeldArchiveFile::VNHeldArchiveFile() : m_pFileObject(nullptr) {}

// C++ destroys m_refHolder after this body and before the base destructor, so closing has to
// happen here, while the file is still held.
VNHeldArchiveFile::~VNHeldArchiveFile()
{
    // The base would close too, but only after the hold has gone.
    Close();
}

// Returns 0 on success and 1 on failure. pHolder is referenced to keep the object behind pFile
// alive; pFileObject is just remembered, and the caller has to keep it alive itself, as OpenOnFile
// does with AddReferencedObject.
int VNHeldArchiveFile::OpenHeld(KSystem::KFileInterface *pFile, KSystem::KObject *pHolder, VNObject *pFileObject,
                                uint32_t nFlags, const Directory *pRoot)
{
    // Nothing is stored until the open has succeeded, so a failure leaves the holder and the file
    // object as they were. OpenOnFile calls Release first, so there they are empty.
    if (Open(pFile, false, nFlags, pRoot) != 0)
        return 1;
    m_refHolder.SetReference(pHolder);
    m_pFileObject = pFileObject;
    return 0;
}

// Closes the archive, lets go of the file and hands back the script object that was remembered, so
// that the caller can drop its own reference to it. The result is null when nothing was held.
VNObject *VNHeldArchiveFile::Release()
{
    // Close comes before the release because the archive may still use the file while closing.
    Close();
    m_refHolder.ReleaseReference();
    // Taken out and cleared, so a second Release returns null and the caller does not remove the
    // same reference twice.
    VNObject *pFileObject = m_pFileObject;
    m_pFileObject = nullptr;
    return pFileObject;
}

// Copies out the description and name of the entry opened last. Returns false and leaves both
// outputs untouched when no entry is open.
bool VNHeldArchiveFile::GetOpenEntry(ENTRY_INFO &info, KSystem::KString &strName) const
{
    if (!m_bEntryOpen || m_openEntry.pInfo == nullptr)
        return false;
    info.Load(m_openEntry.pInfo);
    // An entry without a name is treated as having an empty one, so strlen gets a valid pointer.
    const char *pszName = m_openEntry.pszName != nullptr ? m_openEntry.pszName : "";
    int nBytes = (int)strlen(pszName);
    // Drops a UTF-8 byte order mark, so that it does not show up as a character in the name. The
    // casts matter: where char is signed, 0xEF would read as -17 and never match. The four bytes
    // EF BB BF 61 leave one byte, the name "a".
    if (nBytes >= 3 && (uint8_t)pszName[0] == 0xEF && (uint8_t)pszName[1] == 0xBB && (uint8_t)pszName[2] == 0xBF)
    {
        pszName += 3;
        nBytes -= 3;
    }
    // Emptied first, so an empty name does not leave the caller's old text behind.
    strName = KSystem::KString(L"");
    if (nBytes > 0)
    {
        // One unit per byte is always enough room: UTF-8 spends one to three bytes on a character
        // of one UTF-16 unit and four on a character of two.
        wchar_t *pUnits = strName.LockBuffer(nBytes);
        const int nUnits = pUnits != nullptr ? nslDecodeUtf8(pUnits, nBytes, pszName, nBytes) : 0;
        // A decoder result of zero or below ends as an empty name, not as a negative length.
        strName.UnlockBuffer(nUnits > 0 ? nUnits : 0);
    }
    return true;
}

namespace {

// Says that this is not an OrvFileArchiver. ArchiveOf raises it when the script object has no
// archive attached.
const wchar_t c_wszNotArchiver[] = L"this が OrvFileArchiver ではありません";

// The archive of this, or null after raising.
Qorda::KGLArchiveFile *ArchiveOf(VNContext *pContext, VNObject *pThis)
{
    Qorda::KGLArchiveFile *pArchive = VNOrvFileArchiverClass::GetArchiveFile(pThis);
    if (pArchive == nullptr)
        pContext->ThrowException(c_wszNotArchiver);
    // After a null the exception is already pending, so the natives just return without raising
    // another.
    return pArchive;
}

// The archive calls return 0 for success, which becomes true for the script; other codes all
// become false, and the code itself is lost.
VNObject *Truth(VNContext *pContext, int nResult)
{
    return pContext->NewBoolean(nResult == 0);
}

// The argument as a text with '/' turned into '\'.
KSystem::KString PathArgument(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex)
{
    KSystem::KString strPath;
    // The empty text is the default for a missing argument.
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strPath, nIndex, L"");
    const uint32_t nLength = strPath.GetLength();
    // An empty text is not locked at all. If no buffer is given, both the loop and the unlock are
    // skipped. Otherwise "img/bg/a.png" becomes "img\bg\a.png" in place, with its length
    // unchanged.
    wchar_t *pUnits = nLength > 0 ? strPath.LockBuffer(nLength) : nullptr;
    for (uint32_t i = 0; pUnits != nullptr && i < nLength; i++)
        if (pUnits[i] == L'/')
            pUnits[i] = L'\\';
    if (pUnits != nullptr)
        strPath.UnlockBuffer(nLength);
    return strPath;
}

// Turns a null text pointer into an empty string. Use the result only while str lives and is
// unchanged; the non-const reference keeps temporaries from being passed.
const wchar_t *TextOf(KSystem::KString &str)
{
    const wchar_t *pwsz = str.GetTerminatedText();
    return pwsz != nullptr ? pwsz : L"";
}

// A directory listing the records of a FileInfo array (none without the
// argument).
void BuildDirectory(VNContext *pContext, VNObject *pArray, Qorda::KGLArchiveFile::Directory &directory)
{
    // Dereference goes from the variable to the object it refers to. A missing argument or a null
    // reference gives a count of 0 and so an empty directory.
    VNObject *pList = pArray != nullptr ? pArray->Dereference() : nullptr;
    const uint32_t nCount = pList != nullptr ? pList->GetElementCount() : 0;
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject *pElement = pList->GetElementAt(pContext, i);
        VNObject *pRecord = pElement != nullptr ? pElement->Dereference() : nullptr;
        // Null elements are skipped, so the directory can have fewer entries than the array. The
        // element is released on this path as well as at the end of the loop.
        if (pRecord == nullptr)
        {
            pContext->ReleaseObject(pElement);
            continue;
        }
        // Zeroed first, so what the record does not supply, such as a missing date, stays 0.
        Qorda::KGLArchiveFile::ENTRY_INFO info = {};
        info.nSize = (uint64_t)pRecord->GetIntegerMember(pContext, L"nBytes", 0);
        info.dwAttribute =
            (uint32_t)pRecord->GetIntegerMember(pContext, L"nAttribute", 0) | Qorda::KGLArchiveFile::attributeUtf8Name;
        // The cast to 32 bits undoes the sign extension of the script constants: encodeQorda is
        // -2147483632 for the script and becomes 0x80000010 again here.
        info.dwEncoding = (uint32_t)pRecord->GetIntegerMember(pContext, L"nEncodeType", 0);
        info.nOffset = 0;
        VNObject *pTime = pRecord->GetMember(pContext, L"dtFileTime");
        // A failed lookup of the date must not stop the call, so its exception is cleared.
        // FromValue then decides whether there is a date to convert.
        pContext->ClearException();
        const VNDate *pDate = VNDate::FromValue(pTime);
        if (pDate != nullptr)
            info.time = VNOrvFileArchiverClass::ToFileTime(pDate->GetDateTime());
        pContext->ReleaseObject(pTime);
        info.nExtraLength = Qorda::KGLArchiveFile::MinExtraLength;
        KSystem::KString strName;
        pRecord->GetStringMember(strName, pContext, L"strFilename", L"");
        // strName has to outlive this call, because TextOf passes a pointer and not a copy.
        directory.AddEntry(TextOf(strName), info, nullptr);
        pContext->ReleaseObject(pElement);
    }
}

// Opens the archive of this on the RandomAccessFile of argument 0; the
// file becomes a referenced object of this.
VNObject *OpenOnFile(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments, uint32_t nFlags,
                     const Qorda::KGLArchiveFile::Directory *pRoot)
{
    VNHeldArchiveFile *pArchive = KSystem::TypedCast<VNHeldArchiveFile>(ArchiveOf(pContext, pThis));
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis);
    // Two different failures meet here. If ArchiveOf raised, the result is null with the exception
    // pending; if the object merely has another native type, the script gets false.
    if (pArchive == nullptr || pNative == nullptr)
        return pContext->HasException() ? nullptr : pContext->NewBoolean(false);
    VNObject *pArgument = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    // The way from argument to file has three steps: the script object, its native object, and
    // that object's file interface. A break at either cast ends in a null pFile.
    VNNativeObject *pFileObject =
        pArgument != nullptr ? KSystem::TypedCast<VNNativeObject>(pArgument->Dereference()) : nullptr;
    KSystem::KFileInterface *pFile =
        pFileObject != nullptr ? KSystem::TypedCast<KSystem::KFileInterface>(pFileObject->GetObject()) : nullptr;
    if (pFile == nullptr)
    {
        // Raised for an argument that is null and also for one that is not a file. This happens
        // before the old archive is released, so a bad argument leaves an open archive as it was.
        pContext->ThrowException(L"引数が null です", L"NullPointerException");
        return nullptr;
    }
    // An archive open before lets go of its file first.
    VNObject *pOld = pArchive->Release();
    // Takes back the reference added when the earlier file was opened; without this, the archiver
    // would go on holding files it no longer uses.
    if (pOld != nullptr)
        pNative->RemoveReferencedObject(pOld);
    // On failure the script gets false and no reference is added. The earlier archive has been
    // closed by then, so the archiver holds no file.
    if (pArchive->OpenHeld(pFile, pFileObject->GetTarget(), pFileObject, nFlags, pRoot) != 0)
        return pContext->NewBoolean(false);
    // Keeps the script's file object alive as long as the archive uses it. This pairs with
    // RemoveReferencedObject on the result of Release, here and in CloseNative.
    pNative->AddReferencedObject(pFileObject);
    return pContext->NewBoolean(true);
}

// Natives ----------------------------------------------------------------------------------------

VNObject *InitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, L"OrvFileArchiver");
    // The archive is attached unopened; openArchive or createArchive gives it a file later. A null
    // pNative means there is no object to attach to.
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KSystem::KFileOpener *>(new VNHeldArchiveFile()));
    return nullptr;
}

VNObject *OpenArchiveNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // No flags and no root directory: the archive already in the file is opened, where
    // createArchive passes both.
    return OpenOnFile(pContext, pThis, ppArguments, nArguments, 0, nullptr);
}

VNObject *CreateArchiveNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    Qorda::KGLArchiveFile::Directory root;
    // Checked before the array is read, so a wrong this raises its own exception and the records
    // are not visited for nothing. OpenOnFile looks the archive up again.
    if (ArchiveOf(pContext, pThis) == nullptr)
        return nullptr;
    // The root listing has to be complete before the open, which takes it as an argument. Without
    // a second argument it is empty.
    BuildDirectory(pContext, VNContext::KArgList(ppArguments, nArguments).GetObjectAt(1), root);
    return OpenOnFile(pContext, pThis, ppArguments, nArguments,
                      KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                          KSystem::KFileOpener::openMakeDirectories,
                      &root);
}

VNObject *CloseNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    Qorda::KGLArchiveFile *pArchive = ArchiveOf(pContext, pThis);
    VNHeldArchiveFile *pHeld = KSystem::TypedCast<VNHeldArchiveFile>(pArchive);
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis);
    // IsNativeOfClass also accepts a KGLArchiveFile that is not a VNHeldArchiveFile. Such an
    // archive holds no script file, so closing it is all there is to do; pArchive is null only
    // when ArchiveOf has raised.
    if (pHeld == nullptr || pNative == nullptr)
    {
        if (pArchive != nullptr)
            pArchive->Close();
        return nullptr;
    }
    VNObject *pFileObject = pHeld->Release();
    // Null when the archive was not open, so closing twice removes nothing the second time.
    if (pFileObject != nullptr)
        pNative->RemoveReferencedObject(pFileObject);
    return nullptr;
}

VNObject *DescendDirectoryNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                 uint32_t nArguments)
{
    Qorda::KGLArchiveFile *pArchive = ArchiveOf(pContext, pThis);
    if (pArchive == nullptr)
        return nullptr;
    KSystem::KString strName;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strName, 0, L"");
    // The null directory asks for an existing one to be entered; CreateDirectoryNative calls the
    // same method with a listing.
    return Truth(pContext, pArchive->DescendDirectory(TextOf(strName), nullptr));
}

VNObject *CreateDirectoryNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                uint32_t nArguments)
{
    Qorda::KGLArchiveFile *pArchive = ArchiveOf(pContext, pThis);
    if (pArchive == nullptr)
        return nullptr;
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strName;
    arguments.GetStringAt(strName, 0, L"");
    Qorda::KGLArchiveFile::Directory directory;
    // Lists the files the new directory is to contain, in the same way as the root of
    // createArchive.
    BuildDirectory(pContext, arguments.GetObjectAt(1), directory);
    return Truth(pContext, pArchive->DescendDirectory(TextOf(strName), &directory));
}

VNObject *AscendDirectoryNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    Qorda::KGLArchiveFile *pArchive = ArchiveOf(pContext, pThis);
    // Null is returned only with the exception of ArchiveOf pending; a refused ascent gives false.
    return pArchive != nullptr ? Truth(pContext, pArchive->AscendDirectory()) : nullptr;
}

VNObject *DescendFileNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Qorda::KGLArchiveFile *pArchive = ArchiveOf(pContext, pThis);
    if (pArchive == nullptr)
        return nullptr;
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strName, strPassword;
    arguments.GetStringAt(strName, 0, L"");
    VNObject *pPassword = arguments.GetObjectAt(1);
    // Separates no password from an empty one. An omitted argument or a null reference passes
    // nullptr to OpenEntry, while "" passes a pointer to an empty text.
    const bool bPassword = pPassword != nullptr && pPassword->Dereference() != nullptr;
    if (bPassword)
        arguments.GetStringAt(strPassword, 1, L"");
    const bool bStream = arguments.GetBooleanAt(2, false);
    // The two strings are locals that live until OpenEntry returns, which its text pointers need.
    return Truth(pContext,
                 pArchive->OpenEntry(TextOf(strName), bPassword ? TextOf(strPassword) : nullptr, bStream ? 1 : 0));
}

VNObject *AscendFileNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    Qorda::KGLArchiveFile *pArchive = ArchiveOf(pContext, pThis);
    return pArchive != nullptr ? Truth(pContext, pArchive->CloseEntry()) : nullptr;
}

VNObject *GetCurrentFileInfoNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNHeldArchiveFile *pArchive = KSystem::TypedCast<VNHeldArchiveFile>(ArchiveOf(pContext, pThis));
    Qorda::KGLArchiveFile::ENTRY_INFO info = {};
    KSystem::KString strName;
    // With no entry open the script gets null and no exception; only a wrong this raises.
    if (pArchive == nullptr || !pArchive->GetOpenEntry(info, strName))
        return nullptr;
    VNObject *pInfo = pContext->NewInstanceByName(L"OrvFileArchiver.FileInfo");
    VNObject *pRecord = pInfo != nullptr ? pInfo->Dereference() : nullptr;
    if (pRecord == nullptr)
        return pInfo;
    pRecord->SetIntegerMember(pContext, L"nBytes", (int64_t)info.nSize);
    pRecord->SetIntegerMember(pContext, L"nAttribute", (int64_t)info.dwAttribute);
    pRecord->SetIntegerMember(pContext, L"nEncodeType", (int64_t)info.dwEncoding);
    VNObject *pTime = pRecord->GetMember(pContext, L"dtFileTime");
    // The date object the record already has is changed in place, so there is no member to set
    // afterwards. If it is not a date, the time is left out and the other members are still
    // filled.
    VNDate *pDate = VNDate::FromValue(pTime);
    if (pDate != nullptr)
        pDate->SetDateTime(VNOrvFileArchiverClass::FromFileTime(info.time));
    pContext->ReleaseObject(pTime);
    pRecord->SetStringMember(pContext, L"strFilename", TextOf(strName));
    return pInfo;
}

VNObject *OpenFileNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Qorda::KGLArchiveFile *pArchive = ArchiveOf(pContext, pThis);
    if (pArchive == nullptr)
        return nullptr;
    // Slashes are turned round here and in the other path natives, but not in descendDirectory or
    // descendFile, which take a name as it is given.
    KSystem::KString strPath = PathArgument(ppArguments, nArguments, 0);
    KSystem::KFileInterface *pFile =
        pArchive->OpenFile(TextOf(strPath), KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    // A file that cannot be opened gives null to the script; nothing is raised here.
    if (pFile == nullptr)
        return nullptr;
    // The opened entry is wrapped directly in an object of the RandomAccessFile class, so the
    // script can use it like a file of its own.
    VNClass *pClass = pContext->FindClass(L"RandomAccessFile");
    VNNativeObject *pResult = new VNNativeObject(nullptr, pClass);
    pResult->AttachObject(static_cast<KSystem::KFileOpener *>(pFile));
    return pResult;
}

VNObject *IsExistingNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Qorda::KGLArchiveFile *pArchive = ArchiveOf(pContext, pThis);
    if (pArchive == nullptr)
        return nullptr;
    KSystem::KString strPath = PathArgument(ppArguments, nArguments, 0);
    return pContext->NewBoolean(pArchive->IsExistingFile(TextOf(strPath)));
}

// The data word: 0 the files, 1 the directories.
template <int bDirectories>
VNObject *ListNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Qorda::KGLArchiveFile *pArchive = ArchiveOf(pContext, pThis);
    if (pArchive == nullptr)
        return nullptr;
    KSystem::KString strPath = PathArgument(ppArguments, nArguments, 0);
    KSystem::KObjectArray<KSystem::KString> names;
    // bDirectories is fixed at compile time, so the method table holds two separate functions made
    // from this one body.
    if (bDirectories)
        pArchive->ListDirectories(names, TextOf(strPath));
    else
        pArchive->ListFiles(names, TextOf(strPath));
    VNObject *pArray = pContext->NewArray(0x7FFFFFFF, pContext->FindClass(L"String"));
    // Stops at once if no array could be made. A null name is stored as an empty string, which
    // keeps the positions equal to those in names.
    for (uint32_t i = 0; pArray != nullptr && i < names.GetLength(); i++)
        pArray->SetStringElement(pContext, i, names[i] != nullptr ? TextOf(*names[i]) : L"");
    return pArray;
}

// Each row gives the name, the result type, the parameters with their defaults, and the function.
// The row of nulls marks the end, so new methods go before it. Defaults written here should agree
// with those in the natives, as flagStream = false does with GetBooleanAt(2, false).
const VNNativeMethodEntry s_aDirectoryMembers[] = {
    {L"descendDirectory", L"boolean", L"String sDirName", &DescendDirectoryNative},
    {L"createDirectory", L"boolean", L"String sDirName, OrvFileArchiver.FileInfo[] dirFiles", &CreateDirectoryNative},
    {L"ascendDirectory", L"boolean", L"", &AscendDirectoryNative},
    {L"descendFile", L"boolean", L"String sFileName, String sPassword = null, boolean flagStream = false",
     &DescendFileNative},
    {L"ascendFile", L"boolean", L"", &AscendFileNative},
    {L"getCurrentFileInfo", L"OrvFileArchiver.FileInfo", L"", &GetCurrentFileInfoNative},
    {L"openFile", L"RandomAccessFile", L"String sFilePath", &OpenFileNative},
    {L"isExisting", L"boolean", L"String sFilePath", &IsExistingNative},
    {L"listFiles", L"String[]", L"String sDirPath", &ListNative<0>},
    {L"listDirectories", L"String[]", L"String sDirPath", &ListNative<1>},
    {nullptr, nullptr, nullptr, nullptr},
};

// Walked by a range loop, so no end row is needed. The casts through int32_t give the values with
// the top bit set their signed 32-bit reading: 0x80000010 is stored as -2147483632.
// encodeQordaCrypt32 is the bits of encodeQorda and encodeCrypt32 together.
const struct
{
    const wchar_t *m_pwszName;
    int64_t m_nValue;
} s_aConstants[] = {
    {L"attrNormal", 0},
    {L"attrReadOnly", 0x1},
    {L"attrHidden", 0x2},
    {L"attrSystem", 0x4},
    {L"attrDirectory", 0x10},
    {L"attrEndOfDirectory", 0x20},
    {L"attrNextDirectory", 0x40},
    {L"attrFileNameUTF8", 0x1000000},
    {L"encodeRaw", 0},
    {L"encodeQorda", (int64_t)(int32_t)0x80000010u},
    {L"encodeCrypt32", 0x20000000},
    {L"encodeQordaCrypt32", (int64_t)(int32_t)0xA0000010u},
};

} // namespace

// FileInfo ---------------------------------------------------------------------------------------

VNOrvFileArchiverClass::VNFileInfoClass::VNFileInfoClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"FileInfo", 0) {}

VNOrvFileArchiverClass::VNFileInfoClass::~VNFileInfoClass() {}

// Builds the prototype with the default members of a record. The names must match those that
// BuildDirectory reads and GetCurrentFileInfoNative writes, as they are looked up by text.
void VNOrvFileArchiverClass::VNFileInfoClass::DefineMembers(VNContext *pContext)
{
    VNGenericObject *pPrototype = new VNGenericObject(this);
    pPrototype->DefineIntegerConstant(pContext, L"nBytes", 0, 0);
    pPrototype->DefineIntegerConstant(pContext, L"nAttribute", 0, 0);
    pPrototype->DefineIntegerConstant(pContext, L"nEncodeType", 0, 0);
    VNObject *pDate = pContext->NewTypedValue(L"Date");
    // Without a Date value the member is simply not defined, and both users of dtFileTime cope
    // with its absence. The object that DefineMember returns is released, since it is not needed.
    if (pDate != nullptr)
        pContext->ReleaseObject(pPrototype->DefineMember(pContext, L"dtFileTime", pDate));
    pPrototype->DefineStringConstant(pContext, L"strFilename", L"", 0);
    // Installed last, when the members are in place.
    SetPrototypeInstance(pPrototype);
}

// OrvFileArchiver --------------------------------------------------------------------------------

VNOrvFileArchiverClass::VNOrvFileArchiverClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"OrvFileArchiver", 0) {}

VNOrvFileArchiverClass::~VNOrvFileArchiverClass() {}

void VNOrvFileArchiverClass::Define(VNContext *pContext)
{
    VNClass *pBase = pContext != nullptr ? pContext->FindClass(L"RandomAccessFile") : nullptr;
    // The base is set before VNClass::Define runs. The comparison with this keeps the class from
    // becoming its own base, and without a base found the definition goes on regardless.
    if (pBase != nullptr && pBase != this)
        SetBaseClass(pContext, pBase);
    VNClass::Define(pContext);
}

void VNOrvFileArchiverClass::DefineMembers(VNContext *pContext)
{
    // The prototype carries no archive; InitNative attaches one to each constructed object.
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    VNClass *pMeta = pContext != nullptr ? pContext->GetClassAt(VNContext::classClass) : nullptr;
    VNFileInfoClass *pFileInfo = new VNFileInfoClass(pMeta);
    // Makes the record class a member of this one, which is where the name
    // OrvFileArchiver.FileInfo used by the natives comes from. Its own members are defined right
    // after.
    pContext->ReleaseObject(DefineMember(pContext, L"FileInfo", pFileInfo));
    pFileInfo->Define(pContext);
    for (const auto &constant : s_aConstants)
        DefineIntegerConstant(pContext, constant.m_pwszName, constant.m_nValue, attrConstant);
    AddDirectMethod(this, pContext, L"<init>", L"", &InitNative);
    AddNativeMethod(pContext, nullptr, L"openArchive", L"boolean", L"RandomAccessFile file", &OpenArchiveNative);
    AddNativeMethod(pContext, nullptr, L"createArchive", L"boolean",
                    L"RandomAccessFile file, OrvFileArchiver.FileInfo[] dirRoot", &CreateArchiveNative);
    AddDirectMethod(this, pContext, L"close", L"", &CloseNative);
    AddNativeMethod(pContext, nullptr, s_aDirectoryMembers);
}

bool VNOrvFileArchiverClass::IsNativeOfClass(NSLObject *pObject)
{
    // True for a plain KGLArchiveFile too, not just for the held kind that InitNative attaches.
    return KSystem::TypedCast<Qorda::KGLArchiveFile>(pObject) != nullptr;
}

Qorda::KGLArchiveFile *VNOrvFileArchiverClass::GetArchiveFile(VNObject *pValue)
{
    // Accepts a variable or the object itself, and a null value as well; the result is null if the
    // native object is not an archive.
    return KSystem::TypedCast<Qorda::KGLArchiveFile>(
        VNNativeObject::GetNativeObject(pValue != nullptr ? pValue->Dereference() : nullptr));
}

// Copies field by field with narrowing casts. The milliseconds are not carried over, so
// 12:34:56.789 is kept as 12:34:56.
Qorda::KGLArchiveFile::FILE_TIME VNOrvFileArchiverClass::ToFileTime(const KSystem::KDateTime &dateTime)
{
    Qorda::KGLArchiveFile::FILE_TIME time = {};
    time.bytSecond = (uint8_t)dateTime.m_nSecond;
    time.bytMinute = (uint8_t)dateTime.m_nMinute;
    time.bytHour = (uint8_t)dateTime.m_nHour;
    time.bytDayOfWeek = (uint8_t)dateTime.m_nDayOfWeek;
    time.bytDay = (uint8_t)dateTime.m_nDay;
    time.bytMonth = (uint8_t)dateTime.m_nMonth;
    time.wYear = (uint16_t)dateTime.m_nYear;
    return time;
}

// The reverse of ToFileTime, with the milliseconds set to 0. The day of the week is copied as
// stored, not worked out from the date.
KSystem::KDateTime VNOrvFileArchiverClass::FromFileTime(const Qorda::KGLArchiveFile::FILE_TIME &time)
{
    KSystem::KDateTime dateTime = {};
    dateTime.m_nYear = (int16_t)time.wYear;
    dateTime.m_nMonth = time.bytMonth;
    dateTime.m_nDay = time.bytDay;
    dateTime.m_nDayOfWeek = time.bytDayOfWeek;
    dateTime.m_nHour = time.bytHour;
    dateTime.m_nMinute = time.bytMinute;
    dateTime.m_nSecond = time.bytSecond;
    dateTime.m_nMillisecond = 0;
    return dateTime;
}

} // namespace Velnor
