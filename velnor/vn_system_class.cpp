/*
 * Builds the script class System: DefineMembers publishes its constants, the nested ShellResult
 * record class and a table that binds script function names to the natives in the unnamed
 * namespace. A native reads its arguments by position, works through the context or the KSystem
 * layer, and hands back a script object or null. The path functions change one shared environment
 * object, so what one script call registers there affects later file lookups, including the lookup
 * for a storage file. The clock and the directory opener maker are file-level function pointers,
 * read at the moment of use, so replacing one through its setter takes effect on the next call.
 * Depending on the function, failure shows as false, as null or as a thrown IOException.
 */
#include "velnor/vn_system_class.h"

#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/kovara/ksys_xml_document.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_persistence.h"
#include "win32/kovara/ksys_environment.h"
#include "win32/kovara/ksys_environment_variables.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_shell.h"
#include "win32/kovara/ksys_startup.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSystemClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSystemClass::ShellResultClass, Velnor::VNClass)

namespace Velnor {

namespace {

// The language-type table, indexed by g_languageTarget.
const wchar_t *const s_apLanguageTypes[] = {L"jp", L"en"};

// Maps the language target to its script text, for example 1 to "en". A target outside 0 and 1
// gives an empty string instead of reading past the table, so the bound here has to grow together
// with the table.
const wchar_t *LanguageType()
{
    int nTarget = (int)KSystem::g_languageTarget;
    return nTarget >= 0 && nTarget < 2 ? s_apLanguageTypes[nTarget] : L"";
}

// Says that the object cannot be saved. Both serialize functions throw it as an IOException,
// whichever step failed.
const wchar_t s_szSnapshotFailed[] = L"オブジェクトを保存できません";

// The default clock. It delivers local time and, separately, the bias in seconds that
// CurrentTimeMillis adds to it to reach UTC. The zone name is fetched along with the bias and then
// dropped.
void SystemClock(KSystem::KDateTime &local, int &nBiasSeconds)
{
    wchar_t szZone[64];
    // The bias first: should the zone change between the two reads, the
    // later local time is the one that counts.
    nBiasSeconds = KSystem::QueryTimeZone(szZone, 64);
    local.SetCurrentTime();
}

// Neither this pointer nor the next may become null, since both are called without a check. They
// start with the system versions, and the setters put those back when given null.
VNSystemClass::Clock g_pfnClock = &SystemClock;
VNSystemClass::DirectoryOpenerMaker g_pfnMakeDirectoryOpener = &KSystem::CreateDirectoryOpener;

// Gives null when the default environment is missing or is not a KEnvironment. The path functions
// test for this first and answer false.
KSystem::KEnvironment *Environment()
{
    return KSystem::TypedCast<KSystem::KEnvironment>(KSystem::KEnvironmentInterface::m_pDefault);
}

// The path of argument n with the environment's path variables expanded.
KSystem::KString ExpandedPath(KSystem::KEnvironment *pEnvironment, VNContext::KArgList &arguments, uint32_t nIndex)
{
    KSystem::KString strPath;
    arguments.GetStringAt(strPath, nIndex, nullptr);
    // Expansion rewrites the string in place, so the text returned already has its variables
    // replaced.
    pEnvironment->ExpandEnvironmentStrings(strPath);
    return strPath;
}

// The id argument: null when missing or null, else its text.
const wchar_t *IdOf(VNContext::KArgList &arguments, uint32_t nIndex, KSystem::KString &strId)
{
    // Null and the empty string are kept apart here: no id gives null, while an id of "" gives an
    // empty text. The result may point into strId, so the caller must keep that string alive for
    // as long as it uses the pointer.
    if (arguments.GetObjectAt(nIndex) == nullptr)
        return nullptr;
    arguments.GetStringAt(strId, nIndex, nullptr);
    return strId.GetLength() != 0 ? strId.GetTerminatedText() : L"";
}

// Natives ------------------------------------------------------------------------------

VNObject *ConsoleNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // Looks the class up by name at each call and wraps it in a fresh native object, so two calls
    // to console() give two objects. The script gets null when no Console class is known to the
    // context.
    VNClass *pClass = pContext->FindClass(L"Console");
    if (pClass == nullptr)
        return nullptr;
    return new VNNativeObject(nullptr, pClass);
}

VNObject *CurrentTimeMillisNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // The 64-bit kind is needed because milliseconds since 1970 pass the signed 32-bit limit after
    // about 25 days' worth.
    return pContext->NewInteger(VNSystemClass::CurrentTimeMillis(), VNInteger::kindInt64);
}

VNObject *TraceNative(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // This test must stay ahead of the formatting below: with no arguments, nArguments - 1 would
    // wrap round to 4294967295 and the formatter would be told of arguments that do not exist.
    if (nArguments == 0)
        return nullptr;
    KSystem::KString strFormat;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strFormat, 0, nullptr);
    KSystem::KString strText;
    // Argument 0 is the format, so the formatter gets the array from the second argument on and a
    // count reduced by one.
    VNContext::FormatString(strText, strFormat.GetTerminatedText(), ppArguments + 1, nArguments - 1);
    // A developer trace in the system's ANSI code page (the trace itself
    // keeps at most 4095 characters).
    KSystem::KArray<char> ansi;
    const char *pszText = strText.ToMultiByte(ansi);
    // The finished text is passed as data for "%s". Used as the format itself, any percent sign
    // left in it would be interpreted a second time.
    if (pszText != nullptr && pszText[0] != 0)
        KSystem::Trace("%s", pszText);
    return nullptr;
}

VNObject *EvalNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KString strText;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strText, 0, nullptr);
    // An empty expression yields null without reaching the evaluator.
    if (strText.GetLength() == 0)
        return nullptr;
    // Without an error interface an exception raised while evaluating
    // stays pending for the caller; a text that does not parse gives null,
    // and so does one whose evaluation raised (its value is not one).
    bool bPending = pContext->HasException();
    VNObject *pValue = pContext->EvaluateText(strText.GetTerminatedText(), nullptr);
    // Only an exception that appeared during this evaluation discards the value. If one was
    // already pending on entry, the test cannot tell the two apart and the value is returned as it
    // is. A discarded value is released here because nobody else receives it.
    if (!bPending && pContext->HasException())
    {
        pContext->ReleaseObject(pValue);
        return nullptr;
    }
    return pValue;
}

VNObject *AddReadableFilePathNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments,
                                    uint32_t nArguments)
{
    KSystem::KEnvironment *pEnvironment = Environment();
    if (pEnvironment == nullptr)
        return pContext->NewBoolean(false);
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strPath = ExpandedPath(pEnvironment, arguments, 0);
    // Goes through the replaceable maker, so a maker installed with SetDirectoryOpenerMaker
    // decides what the path opens. A null opener ends the call before the environment is touched.
    KSystem::KOffsetFileOpener *pOpener = g_pfnMakeDirectoryOpener(strPath.GetTerminatedText());
    if (pOpener == nullptr)
        return pContext->NewBoolean(false);
    KSystem::KString strId;
    // The opener is not released here after this call; it stays registered with the environment.
    // The id is what removeReadableFilePath later uses to find it.
    pEnvironment->AddArchive(pOpener, IdOf(arguments, 1, strId));
    return pContext->NewBoolean(true);
}

VNObject *AddReadableStorageFileNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments,
                                       uint32_t nArguments)
{
    KSystem::KEnvironment *pEnvironment = Environment();
    if (pEnvironment == nullptr)
        return pContext->NewBoolean(false);
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strPath;
    arguments.GetStringAt(strPath, 0, nullptr);
    // The path is used as written, without the variable expansion that addReadableFilePath
    // performs. A null text stops here, before any of the openers sees it.
    const wchar_t *pwszPath = strPath.GetTerminatedText();
    if (pwszPath == nullptr)
        return pContext->NewBoolean(false);
    const int nFlags = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;
    // Three sources are tried in order: the environment, the URL opener, then a plain file. The
    // first that opens wins, so a file found on an already registered path takes precedence over
    // one of the same name that the later steps would find.
    KSystem::KFileInterface *pFile = pEnvironment->OpenFile(pwszPath, nFlags);
    if (pFile == nullptr)
        pFile = KSystem::g_defURLOpener.OpenFile(pwszPath, nFlags);
    if (pFile == nullptr)
        pFile = KSystem::KFile::NewOpen(pwszPath, nFlags);
    if (pFile == nullptr)
        return pContext->NewBoolean(false);
    Qorda::KGLArchiveFile *pArchive = new Qorda::KGLArchiveFile();
    if (pArchive == nullptr)
    {
        // The file still belongs to this function at this point, so it is deleted here. After Open
        // has been called that duty lies with the archive, and deleting the file again in the
        // later failure branch would free it twice.
        delete pFile;
        return pContext->NewBoolean(false);
    }
    // The archive owns the file from here on (and deletes it on failure).
    if (pArchive->Open(pFile, true, (uint32_t)nFlags, nullptr) != 0)
    {
        delete pArchive;
        return pContext->NewBoolean(false);
    }
    KSystem::KString strId;
    // The archive is registered only after it has opened successfully, so a failed call leaves the
    // environment's list as it was.
    pEnvironment->AddArchive(pArchive, IdOf(arguments, 1, strId));
    return pContext->NewBoolean(true);
}

VNObject *RemoveReadableFilePathNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments,
                                       uint32_t nArguments)
{
    KSystem::KEnvironment *pEnvironment = Environment();
    if (pEnvironment == nullptr)
        return pContext->NewBoolean(false);
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strId;
    // Whether the id was registered is not the script's business.
    pEnvironment->RemoveArchive(IdOf(arguments, 0, strId));
    // False therefore means that there was no environment, not that the id was unknown.
    return pContext->NewBoolean(true);
}

VNObject *SetWritableFilePathNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments,
                                    uint32_t nArguments)
{
    KSystem::KEnvironment *pEnvironment = Environment();
    if (pEnvironment == nullptr)
        return pContext->NewBoolean(false);
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strPath = ExpandedPath(pEnvironment, arguments, 0);
    KSystem::KOffsetFileOpener *pOpener = g_pfnMakeDirectoryOpener(strPath.GetTerminatedText());
    if (pOpener == nullptr)
        return pContext->NewBoolean(false);
    pEnvironment->SetSaveDirOpener(pOpener);
    // Setting the directory also withdraws any earlier permission to write everywhere. A script
    // that wants both must call enableToWriteAllFilePath(true) after setWritableFilePath, because
    // the reverse order ends with the permission switched off.
    pEnvironment->AcceptAllFileForWriting(false);
    return pContext->NewBoolean(true);
}

VNObject *EnableToWriteAllFilePathNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments,
                                         uint32_t nArguments)
{
    KSystem::KEnvironment *pEnvironment = Environment();
    if (pEnvironment == nullptr)
        return pContext->NewBoolean(false);
    // A missing argument counts as false, which withdraws the permission.
    pEnvironment->AcceptAllFileForWriting(VNContext::KArgList(ppArguments, nArguments).GetBooleanAt(0, false));
    return pContext->NewBoolean(true);
}

VNObject *CurrentLanguageTypeNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewString(LanguageType());
}

VNObject *GetEnvironmentVariablesNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // The result is a snapshot: names and values are copied into a new map, and later changes to
    // the process environment do not show up in it. These are the process variables, not the path
    // variables that ExpandedPath replaces.
    VNObject *pMap = pContext->NewInstanceByName(L"HashMap<String>");
    if (pMap == nullptr)
        return nullptr;
    KSystem::KObjectArray<KSystem::KString> names;
    KSystem::GetEnvironmentVariableNames(names);
    for (uint32_t i = 0; i < names.GetLength(); i++)
    {
        KSystem::KString *pName = names.GetAt(i);
        KSystem::KString strValue;
        KSystem::GetEnvironmentVariable(pName->GetTerminatedText(), strValue);
        // The scope lives for one turn of the loop, so it covers storing a single variable. What
        // SetMember hands back is released at once, as the loop has no use for it.
        VNContext::QuietScope quiet(pContext);
        pContext->ReleaseObject(
            pMap->SetMember(pContext, pName->GetTerminatedText(), pContext->NewString(strValue.GetTerminatedText())));
    }
    return pMap;
}

// Gives the wait up once the calling context is stopped.
bool ShellWaitGoOn(void *pData)
{
    // The pointer must be the calling VNContext, which is what ShellOpenFileNative passes next to
    // this callback. Returning false ends the wait.
    return static_cast<VNContext *>(pData)->GetControlState() != VNContext::controlAbort;
}

VNObject *ShellOpenFileNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString astrTexts[3];
    // Starts with three null pointers, so an omitted argument reaches the shell call as null while
    // an empty string reaches it as "". The pointers refer to the strings in astrTexts, which
    // therefore have to outlive the call.
    const wchar_t *apwszTexts[3] = {};
    for (uint32_t i = 0; i < 3; i++)
    {
        if (arguments.GetObjectAt(i) == nullptr)
            continue;
        arguments.GetStringAt(astrTexts[i], i, nullptr);
        apwszTexts[i] = astrTexts[i].GetLength() != 0 ? astrTexts[i].GetTerminatedText() : L"";
    }
    uint32_t nFlags = (uint32_t)arguments.GetIntegerAt(3, 0);
    // Zeroed beforehand, because the record is copied to the script's result object even when the
    // call fails.
    KSystem::ShellFileResult record = {0, 0};
    int nResult = KSystem::OpenShellFileWaiting(apwszTexts[0], apwszTexts[1], apwszTexts[2], nFlags, &record,
                                                &ShellWaitGoOn, pContext);
    VNObject *pTarget = arguments.GetObjectAt(4);
    if (pTarget != nullptr)
    {
        // The result object is optional, and the function's boolean does not depend on it. Its
        // nFlags member receives the state of the launch, to be compared with shellResultSuccess
        // and shellResultExitCode; it does not echo the nFlags argument.
        VNContext::QuietScope quiet(pContext);
        pTarget->SetIntegerMember(pContext, L"nFlags", (int64_t)record.m_nState);
        pTarget->SetIntegerMember(pContext, L"nExitCode", (int64_t)record.m_nExitCode);
    }
    // Zero is the success code of the shell call, hence the comparison rather than a direct
    // conversion.
    return pContext->NewBoolean(nResult == 0);
}

VNObject *SerializeToXMLNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    KSystem::KXMLDocument root;
    // A value that cannot be written (typed memory among others) would give
    // a snapshot that restores as something else: refused instead.
    if (WriteObjectElement(pContext, pValue, &root) != 0)
    {
        pContext->ThrowException(s_szSnapshotFailed, L"IOException");
        return nullptr;
    }
    KSystem::KString strText;
    root.ToString(strText);
    return pContext->NewString(strText.GetTerminatedText());
}

VNObject *SerializeObjectNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    KSystem::KSmartBuffer record;
    // The binary counterpart of the XML form: the record is collected in a growing buffer first,
    // since its size is not known until the whole object has been written.
    if (WriteObjectRecord(pValue, pContext, &record) != 0)
    {
        pContext->ThrowException(s_szSnapshotFailed, L"IOException");
        return nullptr;
    }
    uint64_t nLength = record.GetLength();
    VNArrayBuffer *pBuffer = new VNArrayBuffer(pContext->GetClassAt(VNContext::classArrayBuffer));
    // The order of these conditions matters. The size limit is checked before allocating, and the
    // allocation has to succeed before its data pointer is used. A short read counts as failure,
    // and an empty record skips the copy. Every failing case takes the same exit, which releases
    // the buffer and throws.
    if (pBuffer == nullptr || nLength > VNArrayBuffer::maxBytes || pBuffer->Allocate(nLength) != 0 ||
        (nLength != 0 && record.ReadAt(0, pBuffer->GetData(), (uint32_t)nLength) != (uint32_t)nLength))
    {
        VNObject::Release(pBuffer);
        pContext->ThrowException(s_szSnapshotFailed, L"IOException");
        return nullptr;
    }
    return pContext->NewTypedArrayPointer(pBuffer, 0, 0, -1);
}

VNObject *RestoreFromXMLNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KString strText;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strText, 0, nullptr);
    KSystem::KXMLDocument document;
    // Errors go to the document's own tracer; what was read is used.
    document.ParseText(strText.GetLength() != 0 ? strText.GetTerminatedText() : L"", nullptr);
    // Only the first child element is restored and any further ones are ignored. Text without an
    // element, such as an empty string, gives null rather than an exception.
    KSystem::KXMLDocument *pElement = FirstChildElement(&document);
    if (pElement == nullptr)
        return nullptr;
    return ReadObjectElement(pContext, pElement);
}

VNObject *RestoreObjectNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    // An argument of another type, or null, leaves pPointer null. The address and length then keep
    // their empty defaults and the reader gets a file without data.
    VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pValue);
    void *pAddress = nullptr;
    uint32_t nLength = 0;
    if (pPointer != nullptr)
    {
        VNArrayBuffer *pBuffer = pPointer->GetBuffer();
        // The window as the buffer covers it now (a buffer may have been
        // given a smaller size since the pointer was made).
        if (pBuffer != nullptr && pBuffer->GetData() != nullptr && pPointer->GetOffset() < pBuffer->GetLength())
        {
            pAddress = pBuffer->GetData() + pPointer->GetOffset();
            nLength = pPointer->GetLength();
            // Cuts the window to what is left of the buffer. With a buffer now 100 bytes long, an
            // offset of 40 and a recorded length of 80, only 60 bytes remain, so nLength becomes
            // 60.
            if (nLength > pBuffer->GetLength() - pPointer->GetOffset())
                nLength = pBuffer->GetLength() - pPointer->GetOffset();
        }
    }
    KSystem::KMemoryReferenceFile file;
    // The file is attached to the buffer's own address, so the buffer has to stay in place until
    // the reader returns.
    file.AttachMemory(pAddress, pAddress != nullptr ? nLength : 0);
    return ReadObjectRecord(pContext, &file);
}

} // namespace

// The record class ------------------------------------------------------------------------

VNSystemClass::ShellResultClass::ShellResultClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"ShellResult", 0) {}

VNSystemClass::ShellResultClass::~ShellResultClass() {}

// Builds the prototype with both members at 0. They are defined with attributes 0, unlike the
// attrConstant values of System, because shellOpenFile has to write to them. The member names must
// match the ones ShellOpenFileNative sets.
void VNSystemClass::ShellResultClass::DefineMembers(VNContext *pContext)
{
    VNGenericObject *pPrototype = new VNGenericObject(this);
    if (pPrototype == nullptr)
        return;
    pPrototype->DefineIntegerConstant(pContext, L"nFlags", 0, 0);
    pPrototype->DefineIntegerConstant(pContext, L"nExitCode", 0, 0);
    SetPrototypeInstance(pPrototype);
}

// The class object -----------------------------------------------------------------------

VNSystemClass::VNSystemClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"System", 0) {}

VNSystemClass::~VNSystemClass() {}

// Returns the previous clock so that a caller can put it back later. Null restores the system
// clock. The pointer is shared by the whole process, not held per context.
VNSystemClass::Clock VNSystemClass::SetClock(Clock pfnClock)
{
    Clock pfnOld = g_pfnClock;
    g_pfnClock = pfnClock != nullptr ? pfnClock : &SystemClock;
    return pfnOld;
}

// Follows the same pattern as SetClock. A new maker affects later calls of addReadableFilePath and
// setWritableFilePath; openers already registered stay as they are.
VNSystemClass::DirectoryOpenerMaker VNSystemClass::SetDirectoryOpenerMaker(DirectoryOpenerMaker pfnMake)
{
    DirectoryOpenerMaker pfnOld = g_pfnMakeDirectoryOpener;
    g_pfnMakeDirectoryOpener = pfnMake != nullptr ? pfnMake : &KSystem::CreateDirectoryOpener;
    return pfnOld;
}

// Converts the clock's local time to milliseconds since the start of 1970 in UTC. For 2 January
// 1970, 09:00:00.250 with a bias of -32400 seconds, one day gives 86400000, the bias takes off
// 32400000, the nine hours add the same amount back and the milliseconds add 250, for a result of
// 86400250.
int64_t VNSystemClass::CurrentTimeMillis()
{
    KSystem::KDateTime local = {};
    int nBias = 0;
    g_pfnClock(local, nBias);
    int64_t nDays =
        KSystem::DateToDayNumber(local.m_nYear, local.m_nMonth, local.m_nDay) - KSystem::DateToDayNumber(1970, 1, 1);
    // The day count is held in 64 bits because the product outgrows 32 bits quickly: 25 days are
    // already 2160000000 milliseconds.
    return nDays * 86400000 + (int64_t)nBias * 1000 + (int64_t)local.m_nHour * 3600000 +
           (int64_t)local.m_nMinute * 60000 + (int64_t)local.m_nSecond * 1000 + (int64_t)local.m_nMillisecond;
}

void VNSystemClass::DefineMembers(VNContext *pContext)
{
    VNClass *pMeta = pContext != nullptr ? pContext->GetClassAt(VNContext::classClass) : nullptr;
    ShellResultClass *pShellResult = new ShellResultClass(pMeta);
    if (pShellResult != nullptr)
    {
        // The record class is defined and laid out before it becomes a member of System, so
        // scripts do not meet it half built. It also comes ahead of the function table, where the
        // signature of shellOpenFile names System.ShellResult.
        pShellResult->Define(pContext);
        pShellResult->FinishLayout(pContext);
        pContext->ReleaseObject(DefineMember(pContext, L"ShellResult", pShellResult));
    }

    // The first three constants are meant for the nFlags argument of shellOpenFile, which passes
    // them on unchanged. The two shellResult constants are the states it reports back in
    // ShellResult.nFlags.
    DefineIntegerConstant(pContext, L"shellOpenSync", KSystem::shellWaitInputIdle, attrConstant);
    DefineIntegerConstant(pContext, L"shellExeSync", KSystem::shellWaitExit, attrConstant);
    DefineIntegerConstant(pContext, L"shellNoConsole", KSystem::shellNoConsole, attrConstant);
    DefineIntegerConstant(pContext, L"shellResultSuccess", KSystem::ShellFileResult::stateLaunched, attrConstant);
    DefineIntegerConstant(pContext, L"shellResultExitCode", KSystem::ShellFileResult::stateExited, attrConstant);
    // Taken from the table that LanguageType reads, so a script can compare currentLanguageType()
    // with these constants and the texts cannot drift apart.
    DefineStringConstant(pContext, L"languageSigJapanese", s_apLanguageTypes[0], attrConstant);
    DefineStringConstant(pContext, L"languageSigEnglish", s_apLanguageTypes[1], attrConstant);

    // The help texts come in two forms: plain text, or a description followed by one entry per
    // parameter. The parameter names in the second form repeat those in the function's signature
    // below, so renaming a parameter means changing both.
    static const wchar_t s_szEval[] =
        L"　現在の名前空間で式を評価します。\n"
        L"　関数のローカル変数も対象になりますが、関数がコンパイルされている場合、ローカル変数は評価されません。\n"
        L"　with 文は有効です。";
    static const wchar_t s_szAddReadableFilePath[] =
        L"<desc>　デフォルトで読み込み可能なファイルパスを追加します。<br/>\n"
        L"　追加されたパスのファイルはディレクトリ無指定で読み込み用に開くことができます。</desc>\n"
        L"<param name=\"path\">追加するファイルパス<br/>\n"
        L"$(CURRENT), $(APPDATA), $(DOCUMENTS) 等のパス用環境変数（getEnvironmentVariables "
        L"で取得できるものとは異なります）を含むことができます。<br/>\n"
        L"velnor コマンドでは $(SCRIPT_DIR) にスクリプトファイルのディレクトリが設定されています。</param>\n"
        L"<param name=\"id\">パスの識別子（省略可）<br/>後で removeReadableFilePath "
        L"で削除したい場合には必要です。</param>";
    static const wchar_t s_szAddReadableStorageFile[] =
        L"<desc>　デフォルトで読み込み可能なファイルを格納した書庫ファイルファイルを追加します。<br/>\n"
        L"　追加された書庫ファイル内のファイルは読み込み用ファイルとして開くことが出来るようになります。</desc>\n"
        L"<param name=\"path\">追加する書庫ファイル<br/>\n"
        L"addReadableFilePath とは異なり、パスに環境変数を含むことはできませんが、既に addReadableFilePath "
        L"で追加されたパス上のファイルの場合ディレクトリの指定は不要です。</param>\n"
        L"<param name=\"id\">パスの識別子（省略可）<br/>後で removeReadableFilePath "
        L"で削除したい場合には必要です。</param>";
    static const wchar_t s_szRemoveReadableFilePath[] =
        L"　addReadableFilePath や addReadableStorageFile で追加されたファイルパスを削除します。";
    static const wchar_t s_szSetWritableFilePath[] =
        L"<desc>　書き込み可能なディレクトリを設定します。<br/>\n"
        L"　この関数を呼び出すと、書き込み用に開いたファイルは設定したディレクトリに限定されます。<br/>\n"
        L"　書き込み可能なディレクトリは読み込み用パスとは異なり１つだけ設定できます。</desc>\n"
        L"<param name=\"path\">設定する書き込み可能ディレクトリ<br/>\n"
        L"$(CURRENT), $(APPDATA), $(DOCUMENTS) 等のパス用環境変数（getEnvironmentVariables "
        L"で取得できるものとは異なります）を含むことができます。</param>";
    static const wchar_t s_szEnableToWriteAllFilePath[] =
        L"　書き込み用ディレクトリ以外のディレクトリへの書き込みを許可するか設定します。\n"
        L"　velnor コマンドでは、デフォルトで全ディレクトリへの書き込みは許可されています。\n"
        L"　スクリプトの実行環境によってはデフォルトで禁止されている場合もあることに注意してください。";

    // One row per script function. The parameter text is a script declaration, including defaults,
    // and its order must agree with the positions the native reads: in shellOpenFile, for
    // instance, nFlags is argument 3 and pResult argument 4. Moving a parameter in the text alone
    // would make the native read the wrong value.
    static const struct
    {
        const wchar_t *m_pwszName;
        const wchar_t *m_pwszReturn;
        const wchar_t *m_pwszParameters;
        VNNativeMethod m_pfnNative;
        const wchar_t *m_pwszHelp;
    } s_aFunctions[] = {
        {L"console", L"Console", L"", &ConsoleNative, nullptr},
        {L"currentTimeMillis", L"long", L"", &CurrentTimeMillisNative, nullptr},
        {L"trace", nullptr, L"String fmt, ...", &TraceNative, nullptr},
        {L"eval", L"Object", L"String expr", &EvalNative, s_szEval},
        {L"addReadableFilePath", L"boolean", L"String path, String id = null", &AddReadableFilePathNative,
         s_szAddReadableFilePath},
        {L"addReadableStorageFile", L"boolean", L"String path, String id = null", &AddReadableStorageFileNative,
         s_szAddReadableStorageFile},
        {L"removeReadableFilePath", L"boolean", L"String id", &RemoveReadableFilePathNative,
         s_szRemoveReadableFilePath},
        {L"setWritableFilePath", L"boolean", L"String path", &SetWritableFilePathNative, s_szSetWritableFilePath},
        {L"enableToWriteAllFilePath", L"boolean", L"boolean flagEnable", &EnableToWriteAllFilePathNative,
         s_szEnableToWriteAllFilePath},
        {L"currentLanguageType", L"String", L"", &CurrentLanguageTypeNative, nullptr},
        {L"getEnvironmentVariables", L"HashMap<String>", L"", &GetEnvironmentVariablesNative, nullptr},
        {L"shellOpenFile", L"boolean",
         L"String strURL, String strAppPath = null, String strAppPlacement = null, int nFlags = 0, "
         L"System.ShellResult pResult = null",
         &ShellOpenFileNative, nullptr},
        {L"serializeToXML", L"String", L"Object obj", &SerializeToXMLNative, nullptr},
        {L"serializeObject", L"Uint8Pointer", L"Object obj", &SerializeObjectNative, nullptr},
        {L"restoreFromXML", L"Object", L"String xml", &RestoreFromXMLNative, nullptr},
        {L"restoreObject", L"Object", L"Uint8Pointer bin", &RestoreObjectNative, nullptr},
    };
    for (const auto &function : s_aFunctions)
    {
        // Functions without help pass null on, so AddDocText is called only for rows that have a
        // text.
        const wchar_t *pwszHelp = function.m_pwszHelp != nullptr ? AddDocText(function.m_pwszHelp) : nullptr;
        DefineNativeFunction(pContext, nullptr, function.m_pwszName, function.m_pwszReturn, function.m_pwszParameters,
                             function.m_pfnNative, pwszHelp);
    }
}

} // namespace Velnor
