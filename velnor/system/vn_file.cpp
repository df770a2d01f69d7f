/*
 * Gives scripts a File object that answers queries from a stored snapshot and changes the file
 * system on request. VNFile::Refresh takes the snapshot through the opener that accepts the path;
 * it runs when the path is set and again after an attempted delete, directory creation or rename,
 * so size, time and mode queries in between do not look at the disk. The natives unwrap the
 * script's this with FileOf, call a VNFile member and box the result, and
 * VNFileClass::DefineMembers registers them. Creating directories and renaming go through the save
 * directory when the environment confines writing, and to the operating system otherwise.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_file.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_object_classes.h"
#include "win32/kovara/ksys_platform.h"

#include <initializer_list>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNFile, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNFileClass, Velnor::VNClass)

namespace Velnor {

namespace {

// Both slashes count, so GetParent and MakeDirectories split paths written in either style.
bool IsPathSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// The environment that confines writing to its save directory, or null when
// writing to every file is allowed.
KSystem::KEnvironmentInterface *ConfiningEnvironment()
{
    // Null is the unrestricted answer, not an error: callers then go straight to the operating
    // system. Having no default environment counts as unrestricted too.
    KSystem::KEnvironmentInterface *pEnvironment = KSystem::KEnvironmentInterface::m_pDefault;
    if (pEnvironment == nullptr || pEnvironment->CanOpenAllFileForWriting())
        return nullptr;
    return pEnvironment;
}

// The save-directory opener and the path mapped into it; null when the path
// would leave the save directory or there is none.
KSystem::KFileOpener *SaveDirectoryFor(KSystem::KEnvironmentInterface *pEnvironment, KSystem::KString &strMapped,
                                       const wchar_t *pwszPath)
{
    // Three failures share the null result: no save-directory opener, a path that cannot be
    // mapped, and a mapping that comes out empty. Callers start their result code at 1, so null
    // turns into a false for the script with nothing touched on disk.
    KSystem::KFileOpener *pSave = pEnvironment->GetSaveDirOpener();
    if (pSave == nullptr || !KSystem::KEnvironmentInterface::MapSaveDirPath(strMapped, pwszPath, false) ||
        strMapped.GetLength() == 0)
        return nullptr;
    return pSave;
}

} // namespace

// The value ------------------------------------------------------------------------------

VNFile::VNFile(VNClass *pClass, const wchar_t *pwszPath)
    : VNObject(pClass, typeOther), m_strPath(pwszPath != nullptr ? pwszPath : L""), m_bExists(0), m_state{}
{
    // Building a File already queries the file system, so the object has a snapshot from the
    // start.
    Refresh();
}

VNFile::~VNFile() {}

bool VNFile::ToString(KSystem::KString &strText)
{
    strText = m_strPath;
    return true;
}

// The clone takes its own snapshot, so it can differ from this object when the file changed since
// the last refresh here.
VNObject *VNFile::CloneDeep(VNContext *)
{
    KSystem::KString strPath(m_strPath);
    return new VNFile(m_pClass, strPath.GetTerminatedText());
}

void VNFile::SetPath(const wchar_t *pwszPath)
{
    // The snapshot belongs to the path, so the two change together; without the refresh the
    // queries would still describe the previous file.
    m_strPath = pwszPath != nullptr ? pwszPath : L"";
    Refresh();
}

void VNFile::Refresh()
{
    // Everything is reset before the early returns below: the full path falls back to the path as
    // given, and cleared flags mark size, time and attributes as unknown. No value of the previous
    // path can then survive a failed query.
    m_strFullPath = m_strPath;
    m_bExists = 0;
    m_state.nFlags = 0;
    if (m_strPath.GetLength() == 0)
        return;
    const wchar_t *pwszPath = m_strPath.GetTerminatedText();
    KSystem::KFileOpener *pOpener = KSystem::FindFileOpener(pwszPath, false);
    // Existence means that an opener accepted the path, not that its state could be read. When the
    // state query fails, Exists is true while IsFile and IsDirectory are both false, because the
    // attributes are unknown.
    m_bExists = pOpener != nullptr;
    // A failed query may have written part of the state, so the flags are cleared again; the
    // accessors test them before they use a field.
    if (pOpener == nullptr || pOpener->QueryFileState(pwszPath, &m_state) != 0)
        m_state.nFlags = 0;
    if (pOpener == nullptr)
        return;
    // A full path that cannot be resolved leaves the path as given in place, which GetAbsolutePath
    // later completes from the current directory.
    KSystem::KString strFull;
    if (pOpener->GetFullPath(strFull, pwszPath) == 0)
        m_strFullPath = strFull;
}

int64_t VNFile::Length() const
{
    // An unknown size reads as 0, the same as an empty file; a caller that must tell them apart
    // has to look at the flags from GetState.
    return (m_state.nFlags & KSystem::FILE_STATE::stateSize) != 0 ? (int64_t)m_state.nFileSize : 0;
}

int64_t VNFile::LastModified() const
{
    if ((m_state.nFlags & KSystem::FILE_STATE::stateLastWrite) == 0)
        return 0;
    const KSystem::KDateTime &time = m_state.dtLastWrite;
    wchar_t wszZone[64];
    // Just the returned bias is used; the zone name is a by-product of the call. The bias is added
    // below as seconds, so for a UTC result a zone nine hours ahead has to give -32400.
    const int64_t nBias = KSystem::QueryTimeZone(wszZone, 64);
    // Subtracting the day number of 1970-01-01 cancels whatever day the numbering starts from.
    const int64_t nDays =
        KSystem::DateToDayNumber(time.m_nYear, time.m_nMonth, time.m_nDay) - KSystem::DateToDayNumber(1970, 1, 1);
    // The sum is kept in 64 bits, since milliseconds since 1970 pass the 32-bit range within
    // weeks. With a bias of 0, 1970-01-02 01:02:03.004 gives (1 * 86400 + 3) * 1000 = 86403000,
    // plus 3600000 for the hour, 120000 for the minutes and 4, which is 90123004.
    return (nDays * 86400 + time.m_nSecond) * 1000 + (int64_t)time.m_nHour * 3600000 + (int64_t)time.m_nMinute * 60000 +
           time.m_nMillisecond + nBias * 1000;
}

KSystem::KString VNFile::GetName() const
{
    // The name is the rest of the path from the file name's index on; GetParent cuts at the same
    // index, so the two split the path at one place.
    return m_strPath.Middle(m_strPath.GetFileNameIndex(L'\\'));
}

KSystem::KString VNFile::GetParent() const
{
    KSystem::KString strParent = m_strPath.Left(m_strPath.GetFileNameIndex(L'\\'));
    const int n = (int)strParent.GetLength();
    if (n > 0 && IsPathSeparator(strParent.CharCodeAt(n - 1)))
        return strParent.Left(n - 1);
    return strParent;
}

KSystem::KString VNFile::GetAbsolutePath() const
{
    // A path that starts with two backslashes, or has a colon anywhere, is taken as complete and
    // returned unchanged. What remains is joined to the process's current directory, so the answer
    // can change between calls when that directory changes.
    const int n = (int)m_strFullPath.GetLength();
    if (n >= 2 && m_strFullPath.CharCodeAt(0) == L'\\' && m_strFullPath.CharCodeAt(1) == L'\\')
        return m_strFullPath;
    if (m_strFullPath.FindChar(L':') >= 0)
        return m_strFullPath;
    // The wide form at its full length: a folder outside the code page or
    // deeper than the classic limit comes back whole.
    KSystem::KString strCurrent;
    // With no buffer the call returns the size needed including the terminator, and with a large
    // enough one the length without it: C:\work gives 8 first and 7 second.
    const DWORD nSize = ::GetCurrentDirectoryW(0, nullptr);
    if (nSize != 0)
    {
        wchar_t *pBuffer = strCurrent.LockBuffer((int)nSize);
        const DWORD nLength = pBuffer != nullptr ? ::GetCurrentDirectoryW(nSize, pBuffer) : 0;
        // A length that is not below the size means the current directory grew between the two
        // calls and the buffer was not filled, so the text is set to empty rather than to
        // unwritten characters.
        strCurrent.UnlockBuffer(nLength < nSize ? (int)nLength : 0);
    }
    return strCurrent.OffsetFilePath(m_strFullPath, L'\\');
}

bool VNFile::Delete()
{
    // Existence comes from the snapshot, so a file that appeared after the last refresh is not
    // deleted. This return leaves the snapshot as it was.
    if (!Exists() || m_strPath.GetLength() == 0)
        return false;
    const wchar_t *pwszPath = m_strPath.GetTerminatedText();
    KSystem::KFileOpener *pOpener = KSystem::FindFileOpener(pwszPath, false);
    if (pOpener == nullptr)
        return false;
    // The directory test must come before the refresh, which replaces the attributes it reads.
    // Unknown attributes count as not a directory and lead to RemoveFile.
    const int nResult = IsDirectory() ? pOpener->RemoveDirectory(pwszPath) : pOpener->RemoveFile(pwszPath);
    // Refreshed whether or not the removal worked, so the following queries describe what is
    // really there.
    Refresh();
    return nResult == 0;
}

bool VNFile::MakeDirectory()
{
    if (m_strPath.GetLength() == 0)
        return false;
    const wchar_t *pwszPath = m_strPath.GetTerminatedText();
    // Result codes use 0 for success, so 1 stands for failure until a call has been made.
    int nResult = 1;
    // The else below belongs to this test and not to the inner one: when writing is confined and
    // the path cannot be mapped, the call fails instead of falling through to the operating
    // system.
    if (KSystem::KEnvironmentInterface *pEnvironment = ConfiningEnvironment())
    {
        KSystem::KString strMapped;
        if (KSystem::KFileOpener *pSave = SaveDirectoryFor(pEnvironment, strMapped, pwszPath))
            nResult = pSave->CreateDirectory(strMapped.GetTerminatedText(), 0);
    }
    else
        nResult = KSystem::KFile::System::CreateDirectory(pwszPath);
    Refresh();
    return nResult == 0;
}

bool VNFile::MakeDirectories()
{
    if (m_strPath.GetLength() == 0)
        return false;
    const wchar_t *pwszPath = m_strPath.GetTerminatedText();
    // Starts as failure, so a confined path that cannot be mapped, or for which no level gets
    // created, returns false.
    int nResult = 1;
    if (KSystem::KEnvironmentInterface *pEnvironment = ConfiningEnvironment())
    {
        KSystem::KString strMapped;
        if (KSystem::KFileOpener *pSave = SaveDirectoryFor(pEnvironment, strMapped, pwszPath))
        {
            // Each level of the mapped path, outermost first; levels that
            // exist already fail harmlessly, the last one decides.
            const int n = (int)strMapped.GetLength();
            // Here i is the length of the level being looked at. For a\b the loop stops at i = 1
            // with a, skips i = 2 because b is no separator, and ends at i = 3 with the whole path
            // a\b.
            for (int i = 1; i <= n; i++)
            {
                if (i < n && !IsPathSeparator(strMapped.CharCodeAt(i)))
                    continue;
                KSystem::KString strLevel = strMapped.Left(i);
                if (IsPathSeparator(strLevel.CharCodeAt(i - 1)))
                    continue;
                KSystem::FILE_STATE state;
                const wchar_t *pwszLevel = strLevel.GetTerminatedText();
                // An outer level whose state can be read is there already and is left alone. The
                // full path is not tested this way, so when it exists already the opener's own
                // result decides what the script sees.
                if (i < n && pSave->QueryFileState(pwszLevel, &state) == 0)
                    continue;
                nResult = pSave->CreateDirectory(pwszLevel, 0);
            }
        }
    }
    else
        nResult = KSystem::KFile::CreateDirectoryTree(pwszPath);
    Refresh();
    return nResult == 0;
}

bool VNFile::RenameTo(const wchar_t *pwszTarget)
{
    if (m_strPath.GetLength() == 0 || pwszTarget == nullptr)
        return false;
    const wchar_t *pwszPath = m_strPath.GetTerminatedText();
    int nResult = 1;
    if (KSystem::KEnvironmentInterface *pEnvironment = ConfiningEnvironment())
    {
        // Both ends of the move are mapped, so neither the source nor the target may lie outside
        // the save directory.
        KSystem::KString strFrom, strTo;
        KSystem::KFileOpener *pSave = SaveDirectoryFor(pEnvironment, strFrom, pwszPath);
        // Comparing with pSave also covers the failure of the second mapping, which gives null and
        // never equals the non-null opener.
        if (pSave != nullptr && SaveDirectoryFor(pEnvironment, strTo, pwszTarget) == pSave)
            nResult = pSave->RenameFile(strFrom.GetTerminatedText(), strTo.GetTerminatedText());
    }
    else
        nResult = KSystem::KFile::System::RenameFile(pwszPath, pwszTarget);
    // The object keeps its old path after the move; the refresh asks about that path again, so a
    // successful rename normally leaves a File that no longer exists.
    Refresh();
    return nResult == 0;
}

void VNFile::ListFiles(KSystem::KObjectArray<KSystem::KString> &arrayNames)
{
    // Unlike Delete, a path that no opener accepts is still listed, by the operating system. The
    // null test turns a missing text into an empty one before either call sees it.
    const wchar_t *pwszPath = m_strPath.GetTerminatedText();
    if (pwszPath == nullptr)
        pwszPath = L"";
    if (KSystem::KFileOpener *pOpener = KSystem::FindFileOpener(pwszPath, false))
        pOpener->ListFiles(arrayNames, pwszPath);
    else
        KSystem::KFile::System::ListFiles(arrayNames, pwszPath);
}

void VNFile::ListDirectories(KSystem::KObjectArray<KSystem::KString> &arrayNames)
{
    // Follows the same route as ListFiles, so both halves of a script's list come from the same
    // source.
    const wchar_t *pwszPath = m_strPath.GetTerminatedText();
    if (pwszPath == nullptr)
        pwszPath = L"";
    if (KSystem::KFileOpener *pOpener = KSystem::FindFileOpener(pwszPath, false))
        pOpener->ListDirectories(arrayNames, pwszPath);
    else
        KSystem::KFile::System::ListDirectories(arrayNames, pwszPath);
}

// The natives -----------------------------------------------------------------------------

namespace {

// The File of this, or null after raising "File.<member> 関数の this が File
// ではありません".
VNFile *FileOf(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember)
{
    // This may arrive as a reference, so it is resolved before the type test. An exception that is
    // already pending is kept rather than replaced, and in both cases null tells the native to
    // return at once.
    VNFile *pFile = pThis != nullptr ? KSystem::TypedCast<VNFile>(pThis->Dereference()) : nullptr;
    if (pFile == nullptr && !pContext->HasException())
    {
        KSystem::KString strMessage(L"File.");
        strMessage += KSystem::KString(pwszMember);
        strMessage += KSystem::KString(L" 関数の this が File ではありません");
        pContext->ThrowException(strMessage.GetTerminatedText());
    }
    return pFile;
}

VNObject *InitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNFile *pFile = FileOf(pContext, pThis, L"<init>");
    if (pFile == nullptr)
        return nullptr;
    // The script object exists before its constructor runs, so the path is set on it here, which
    // also takes its first real snapshot.
    KSystem::KString strPath;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strPath, 0, nullptr);
    pFile->SetPath(strPath.GetTerminatedText());
    return nullptr;
}

// A truth-valued query or change of this File, as a boolean.
template <typename Member>
VNObject *TruthNative(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember, Member pfnAsk)
{
    // The member type is a template parameter because const queries such as Exists and non-const
    // changes such as Delete both pass through here. A failed change is a false result, not an
    // exception.
    VNFile *pFile = FileOf(pContext, pThis, pwszMember);
    return pFile != nullptr ? pContext->NewBoolean((pFile->*pfnAsk)()) : nullptr;
}

// Makes one native from a script name and a VNFile member. The script name serves the error text
// of FileOf, while the name under which scripts find the native comes from the table below, so the
// two have to agree.
#define VN_FILE_TRUTH_NATIVE(NAME, MEMBER, ASK)                                                                        \
    VNObject *NAME(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)                              \
    {                                                                                                                  \
        return TruthNative(pContext, pThis, MEMBER, &VNFile::ASK);                                                     \
    }
VN_FILE_TRUTH_NATIVE(CanExecuteNative, L"canExecute", CanExecute)
VN_FILE_TRUTH_NATIVE(CanReadNative, L"canRead", CanRead)
VN_FILE_TRUTH_NATIVE(CanWriteNative, L"canWrite", CanWrite)
VN_FILE_TRUTH_NATIVE(DeleteNative, L"delete", Delete)
VN_FILE_TRUTH_NATIVE(ExistsNative, L"exists", Exists)
VN_FILE_TRUTH_NATIVE(IsDirectoryNative, L"isDirectory", IsDirectory)
VN_FILE_TRUTH_NATIVE(IsFileNative, L"isFile", IsFile)
VN_FILE_TRUTH_NATIVE(IsHiddenNative, L"isHidden", IsHidden)
VN_FILE_TRUTH_NATIVE(MkdirNative, L"mkdir", MakeDirectory)
VN_FILE_TRUTH_NATIVE(MkdirsNative, L"mkdirs", MakeDirectories)
#undef VN_FILE_TRUTH_NATIVE

// The path text a VNFile member gives, as a string ("" for none).
VNObject *PathTextNative(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember,
                         KSystem::KString (VNFile::*pfnText)() const)
{
    VNFile *pFile = FileOf(pContext, pThis, pwszMember);
    if (pFile == nullptr)
        return nullptr;
    // The text is held in a local because its terminated pointer is valid only while the string
    // lives.
    KSystem::KString strText = (pFile->*pfnText)();
    return pContext->NewString(strText.GetTerminatedText() != nullptr ? strText.GetTerminatedText() : L"");
}

VNObject *GetAbsolutePathNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return PathTextNative(pContext, pThis, L"getAbsolutePath", &VNFile::GetAbsolutePath);
}

VNObject *GetNameNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return PathTextNative(pContext, pThis, L"getName", &VNFile::GetName);
}

VNObject *GetParentNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return PathTextNative(pContext, pThis, L"getParent", &VNFile::GetParent);
}

VNObject *LastModifiedNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNFile *pFile = FileOf(pContext, pThis, L"lastModified");
    return pFile != nullptr ? pContext->NewInteger(pFile->LastModified(), VNInteger::kindInt64) : nullptr;
}

VNObject *LengthNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNFile *pFile = FileOf(pContext, pThis, L"length");
    return pFile != nullptr ? pContext->NewInteger(pFile->Length(), VNInteger::kindInt64) : nullptr;
}

VNObject *RenameToNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNFile *pFile = FileOf(pContext, pThis, L"renameTo");
    if (pFile == nullptr)
        return nullptr;
    // The target is passed as a File, but just its path is used; whether it exists is left to the
    // rename. An argument of another type raises the same exception as null.
    VNObject *pArgument = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    VNFile *pTarget = pArgument != nullptr ? KSystem::TypedCast<VNFile>(pArgument) : nullptr;
    if (pTarget == nullptr)
    {
        pContext->ThrowException(L"renameTo の引数が null です", L"NullPointerException");
        return nullptr;
    }
    KSystem::KString strTarget(pTarget->GetPath());
    return pContext->NewBoolean(pFile->RenameTo(strTarget.GetTerminatedText()));
}

// list and listFiles: the names the path lists, kept when they match the
// wildcard argument (when given).
VNObject *ListNamesNative(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                          bool bFiles)
{
    VNFile *pFile = FileOf(pContext, pThis, bFiles ? L"listFiles" : L"list");
    if (pFile == nullptr)
        return nullptr;
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strWildcard;
    // The number of arguments tells the two script overloads apart: with none, no name is filtered
    // out.
    const bool bFilter = nArguments > 0;
    if (bFilter)
        arguments.GetStringAt(strWildcard, 0, nullptr);
    const wchar_t *pwszWildcard = strWildcard.GetTerminatedText();
    KSystem::KObjectArray<KSystem::KString> directories;
    KSystem::KObjectArray<KSystem::KString> files;
    // Directories are gathered for list alone; for listFiles the array stays empty and the shared
    // loop below passes over it.
    if (!bFiles)
        pFile->ListDirectories(directories);
    pFile->ListFiles(files);
    // The elements of listFiles get the class of this object, so a File of a derived class lists
    // files of that class.
    VNClass *pElementClass = bFiles ? pFile->GetClass() : pContext->FindClass(L"String");
    VNObject *pArray = pContext->NewArray(0x7FFFFFFF, pElementClass);
    if (pArray == nullptr)
        return nullptr;
    // Counts the stored names and not the visited ones, so names that fail the wildcard leave no
    // gaps. Of five names with two matches, the matches are stored at 0 and 1.
    uint32_t nIndex = 0;
    // The order of the pair is the order of the result: directories first, then files.
    for (KSystem::KObjectArray<KSystem::KString> *pNames : {&directories, &files})
    {
        for (uint32_t i = 0; i < pNames->GetLength(); i++)
        {
            KSystem::KString *pName = (*pNames)[i];
            const wchar_t *pwszName = pName != nullptr ? pName->GetTerminatedText() : nullptr;
            if (pwszName == nullptr ||
                (bFilter && !KSystem::MatchWildcard(pwszWildcard != nullptr ? pwszWildcard : L"", pwszName)))
                continue;
            // A store that raises is dropped and the next name goes on.
            VNContext::QuietScope quiet(pContext);
            if (!bFiles)
            {
                pArray->SetStringElement(pContext, nIndex++, pwszName);
                continue;
            }
            // The openers list bare names, so the child is joined to this path; otherwise it would
            // refer to the current directory. Building the child refreshes it, which costs a file
            // query for each name kept.
            KSystem::KString strChild = pFile->GetPath().OffsetFilePath(*pName, L'\\');
            VNObject *pChild = new VNFile(pFile->GetClass(), strChild.GetTerminatedText());
            // The store returns an object that this code has to release.
            pContext->ReleaseObject(pArray->SetElementAt(pContext, nIndex++, pChild));
        }
    }
    return pArray;
}

VNObject *ListNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return ListNamesNative(pContext, pThis, ppArguments, nArguments, false);
}

VNObject *ListFilesNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return ListNamesNative(pContext, pThis, ppArguments, nArguments, true);
}

// Each row gives the script name, the result type, the parameters and the native; the null row
// ends the table and must stay last. Both forms of list share one native, as do both forms of
// listFiles.
const VNNativeMethodEntry s_aFileMembers[] = {
    {L"canExecute", L"boolean", L"", &CanExecuteNative},
    {L"canRead", L"boolean", L"", &CanReadNative},
    {L"canWrite", L"boolean", L"", &CanWriteNative},
    {L"delete", L"boolean", L"", &DeleteNative},
    {L"exists", L"boolean", L"", &ExistsNative},
    {L"getAbsolutePath", L"String", L"", &GetAbsolutePathNative},
    {L"getName", L"String", L"", &GetNameNative},
    {L"getParent", L"String", L"", &GetParentNative},
    {L"isDirectory", L"boolean", L"", &IsDirectoryNative},
    {L"isFile", L"boolean", L"", &IsFileNative},
    {L"isHidden", L"boolean", L"", &IsHiddenNative},
    {L"lastModified", L"long", L"", &LastModifiedNative},
    {L"length", L"long", L"", &LengthNative},
    {L"mkdir", L"boolean", L"", &MkdirNative},
    {L"mkdirs", L"boolean", L"", &MkdirsNative},
    {L"renameTo", L"boolean", L"File dst", &RenameToNative},
    {L"list", L"String[]", L"", &ListNative},
    {L"list", L"String[]", L"String wildcard", &ListNative},
    {L"listFiles", L"File[]", L"", &ListFilesNative},
    {L"listFiles", L"File[]", L"String wildcard", &ListFilesNative},
    {nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// The class object --------------------------------------------------------------------------

VNFileClass::VNFileClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"File", 0) {}

VNFileClass::~VNFileClass() {}

void VNFileClass::DefineMembers(VNContext *pContext)
{
    // The prototype has the empty path, for which Refresh returns before it looks for an opener,
    // so defining the class does not touch the file system.
    SetPrototypeInstance(new VNFile(this, L""));
    AddDirectMethod(this, pContext, L"<init>", L"String path", &InitNative);
    AddNativeMethod(pContext, nullptr, s_aFileMembers);
}

} // namespace Velnor
