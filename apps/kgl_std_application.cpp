/*
 * Carries an application from start to exit around the script machine m_vm and the player's
 * profile m_profile. RunApplication drives it: Run calls Initialize, which reads the environment,
 * looks for another instance and loads the profile, and then Main; Execute follows only after a
 * result of 0, and Exit comes in every case. From construction to destruction the object also
 * offers its m_hook record to the system library. The profile accessors work on the loaded profile
 * in memory, which reaches the disk through SaveProfile.
 */
#include "apps/kgl_std_application.h"

#include "apps/kgl_app_files.h"
#include "apps/kgl_shell_services.h"
#include "base/nsl_win32.h"
#include "codec/kgl_bit_stream.h"
#include "codec/kgl_qorda_context.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_url_opener.h"
#include "win32/kovara/ksys_environment_variables.h"
#include "win32/kovara/ksys_message_box.h"

#include <string>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLStdApplication, NSLObject)

namespace KovaraGL {

namespace {

const wchar_t kErrorCaption[] = L"エラー";
const wchar_t kBuiltinEnvironment[] = L"assets://IDR_TAMSEL";

// A free function because the hook takes a plain function pointer. An empty UID is reported as
// false, so the caller can tell it from an answer.
bool AnswerMachineUID(KSystem::KString &strUID)
{
    strUID = KGLStdApplication::GetLocalMachineUID();
    return strUID.GetLength() != 0;
}

const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

// The built-in environment: Qorda-N code, decoded whole into a buffer.
KSystem::KFileInterface *DecodeBuiltin(KSystem::KFileInterface *pFile)
{
    Qorda::KGLDecodeBitStream bits(4096);
    KSystem::KSmartBuffer *pBuffer = new KSystem::KSmartBuffer;
    // If the bit stream or the decoder cannot be set up, the buffer is returned empty and not as
    // null. Initialize then goes on to ReadEnvironment instead of showing the message that the
    // file could not be opened.
    if (bits.IsValid())
    {
        bits.AttachInputStream(pFile);
        Qorda::KGLQordaNDecodeContext decoder(&bits);
        if (decoder.PrepareDecoder() == 0)
            pBuffer->ReadFromStream(decoder, -1);
    }
    // Filling the buffer leaves its position behind the data, so the reader would otherwise start
    // at the end.
    pBuffer->Seek(0, 0);
    return pBuffer;
}

} // namespace

// ---- Construction ---------------------------------------------------------------

KGLStdApplication::KGLStdApplication() : m_hInstanceMutex(nullptr), m_pPreviousHook(nullptr), m_bMirrorOnly(false)
{
    m_strMachineUIDPassword = GetDefaultMachineUIDPassword();
    m_hook.m_pfnGetMachineUID = AnswerMachineUID;
    FillShellServices(m_hook);
    // Installed last, when all entries are filled. The record is a member, so the system library
    // holds a pointer into this object until the destructor takes it back.
    m_pPreviousHook = KSystem::SetApplicationShellHook(&m_hook);
}

KGLStdApplication::~KGLStdApplication()
{
    // The previous hook returns only while this object's record is the current one, so a hook
    // installed later stays in force. The test on the current application below follows the same
    // rule.
    if (KSystem::GetApplicationShellHook() == &m_hook)
        KSystem::SetApplicationShellHook(m_pPreviousHook);
    if (GetCurrentApplication() == this)
        SetCurrentApplication(nullptr);
    CloseInstanceMutex();
}

int KGLStdApplication::ParseCommandLine(const wchar_t *)
{
    return 0;
}

int KGLStdApplication::Main()
{
    return 0;
}

int KGLStdApplication::Execute()
{
    return 0;
}

// Null means loading without a progress display: Initialize passes it on to ReadEnvironment and
// then deletes it, which does nothing for null.
KSystem::KProgressiveUserInterface *KGLStdApplication::CreateProgressUserInterface()
{
    return nullptr;
}

// Asked for only when the built-in environment cannot be opened.
KSystem::KString &KGLStdApplication::GetEnvironmentFileName(KSystem::KString &strName)
{
    strName = L"environment.xml";
    return strName;
}

KSystem::KString &KGLStdApplication::GetProfilePath(KSystem::KString &strPath)
{
    // The UTF-16 module name in a growing buffer, so that folders outside the
    // code page and long paths give their own names.
    std::wstring name(MAX_PATH, L'\0');
    for (;;)
    {
        // The return value equals the buffer size when the name was cut off, so only a smaller one
        // is a complete name. The size doubles from 260 up to 33280, the first value past the
        // 32768 limit, where the loop gives up with an empty name.
        const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0)
        {
            name.clear();
            break;
        }
        if (n < name.size())
        {
            name.resize(n);
            break;
        }
        if (name.size() >= 32768)
        {
            name.clear();
            break;
        }
        name.resize(name.size() * 2);
    }
    // Keeps the title alone: "C:\Games\Tale.v2.exe" becomes "Tale.v2.exe", loses the text from its
    // last dot and ends as "Tale.v2.profile". The result has no folder, so the file openers decide
    // where it lies.
    const size_t nSlash = name.find_last_of(L"\\/");
    std::wstring title = nSlash == std::wstring::npos ? name : name.substr(nSlash + 1);
    const size_t nDot = title.rfind(L'.');
    if (nDot != std::wstring::npos)
        title.resize(nDot);
    title += L".profile";
    strPath = title.c_str();
    return strPath;
}

// Loading and saving both fetch the key here, so the two always agree within a run, and a change
// of the key affects both.
KSystem::KString &KGLStdApplication::GetProfileKey(KSystem::KString &strKey)
{
    strKey = GetLocalMachineUID();
    return strKey;
}

// ---- Run, start and exit --------------------------------------------------------

int KGLStdApplication::Run()
{
    // Comes before Initialize because the profile loaded there uses the machine UID as its key.
    PrepareMachineUID();
    // Set before the environment is read, so that code running during the start already finds this
    // object as the current application.
    SetCurrentApplication(this);
    const int nResult = Initialize();
    if (nResult != 0)
        return nResult;
    return Main();
}

int KGLStdApplication::Initialize()
{
    const int nRead = KSystem::KEnvironment::openForReading;
    KSystem::KFileInterface *pSource = nullptr;
    // The built-in environment wins over a file beside the program; the file is tried only when
    // there is none.
    KSystem::KFileInterface *pBuiltin = OpenShellFile(kBuiltinEnvironment, nRead);
    if (pBuiltin != nullptr)
    {
        pSource = DecodeBuiltin(pBuiltin);
        // The source can go at once, since DecodeBuiltin has already read everything into its own
        // buffer.
        delete pBuiltin;
    }
    else
    {
        KSystem::KString strName;
        GetEnvironmentFileName(strName);
        pSource = OpenShellFile(Text(strName), nRead);
    }
    if (pSource == nullptr)
    {
        KSystem::ShowMessageBox(L"環境ファイルを開けませんでした", kErrorCaption, KSystem::boxOK, nullptr);
        return initNoEnvironment;
    }

    KSystem::Trace("Loading environment...\n");
    KSystem::KProgressiveUserInterface *pUI = CreateProgressUserInterface();
    const int nEnvironment = m_vm.ReadEnvironment(pSource, pUI);
    delete pUI;
    delete pSource;
    if (nEnvironment != 0)
    {
        // Without an error text no message appears, and only the return value tells of the
        // failure.
        const KSystem::KString &strError = m_vm.GetErrorText();
        if (strError.GetLength() != 0)
            KSystem::ShowMessageBox(Text(strError), kErrorCaption, KSystem::boxOK, nullptr);
        return initNoEnvironment;
    }

    KSystem::KString strMultiBoot;
    if (!m_vm.GetEnvironmentString(strMultiBoot, L"script\\vm\\multi_boot"))
        m_vm.GetEnvironmentString(strMultiBoot, L"dorvane\\vm\\multi_boot");
    // Only the exact text "true" allows several instances; a missing entry or "1" keeps the check.
    // It stands after the environment, which supplies the mutex name, and before the profile, so
    // that a second instance does not load or move the first one's files.
    if (!(strMultiBoot == L"true") && CheckOtherInstance())
        return initOtherInstance;
    return LoadProfileWithRecovery();
}

// Tries the main file, then its mirror, then starts a new profile, and returns 0 in every case: a
// damaged profile does not stop the start.
int KGLStdApplication::LoadProfileWithRecovery()
{
    // Cleared for each load, so that an earlier failure to move a file aside does not keep this
    // profile's main file from being written.
    m_bMirrorOnly = false;
    KSystem::KString strPath;
    GetProfilePath(strPath);
    if (strPath.GetLength() == 0)
        return 0;
    KSystem::KString strKey;
    GetProfileKey(strKey);
    KSystem::Trace("Loading profile...\n");
    if (m_profile.LoadProfile(Text(strPath), Text(strKey)) == 0)
        return 0;

    // The opener holding the broken file: the save directory's, else the
    // process's URL schemes.
    KSystem::KFileOpener *pOpener = nullptr;
    KSystem::KEnvironmentInterface *pEnvironment = KSystem::KEnvironmentInterface::m_pDefault;
    if (pEnvironment != nullptr && pEnvironment->GetSaveDirOpener() != nullptr &&
        pEnvironment->GetSaveDirOpener()->IsExistingFile(Text(strPath)))
        pOpener = pEnvironment->GetSaveDirOpener();
    else if (KSystem::g_defURLOpener.IsExistingFile(Text(strPath)))
        pOpener = &KSystem::g_defURLOpener;
    // No opener means that no main file exists, which is an ordinary first start: mirror and
    // backups are left alone.
    if (pOpener != nullptr)
    {
        const KSystem::KString strMirror = strPath + L".mir";
        if (m_profile.LoadProfile(Text(strMirror), Text(strKey)) == 0)
        {
            // The main file is written again on exit, next to its mirror.
            m_profile.SetPath(Text(strPath));
            return 0;
        }
        const KSystem::KString strBak = strPath + L".bak";
        const KSystem::KString strBk2 = strPath + L".bk2";
        // Makes room for the broken file under ".bak". The first time it simply moves there; the
        // second time the old ".bak" becomes ".bk2"; from the third on ".bak" is removed and
        // replaced, so ".bk2" keeps the earlier one.
        if (pOpener->IsExistingFile(Text(strBak)))
        {
            if (pOpener->IsExistingFile(Text(strBk2)))
                pOpener->RemoveFile(Text(strBak));
            else
                pOpener->RenameFile(Text(strBak), Text(strBk2));
        }
        pOpener->RenameFile(Text(strPath), Text(strBak));
        // A broken file that is still there could not be moved aside (locked,
        // or refused by its opener): it is kept for the player.
        m_bMirrorOnly = pOpener->IsExistingFile(Text(strPath));
    }
    KSystem::Trace("New profile.\n");
    m_profile.CreateProfile(Text(strPath));
    return 0;
}

// Reports the main file's result only. With m_bMirrorOnly set that file is left as it is and the
// result is 1, even when the mirror was written.
int KGLStdApplication::SaveProfile()
{
    const KSystem::KString strPath(m_profile.GetPath());
    if (strPath.GetLength() == 0)
        return 1;
    KSystem::KString strKey;
    GetProfileKey(strKey);
    int nResult = 1;
    if (!m_bMirrorOnly)
        nResult = m_profile.SaveProfile(Text(strPath), Text(strKey));
    // The joined name is a temporary that lives to the end of this statement, so the pointer Text
    // takes from it holds during the call.
    m_profile.SaveProfile(Text(strPath + L".mir"), Text(strKey));
    return nResult;
}

int KGLStdApplication::Exit(int nExitCode)
{
    SetCurrentApplication(nullptr);
    int nResult;
    // A negative code drops the run: the script machine is torn down, the profile is not saved and
    // the result is 0. Any other code saves first and then unloads the main module.
    if (nExitCode < 0)
    {
        m_vm.Terminate();
        m_vm.ResetTables();
        nResult = 0;
    }
    else
    {
        if (m_profile.GetPath().GetLength() != 0)
            SaveProfile();
        nResult = m_vm.UnloadMainModule();
    }
    // Done last, because the save directory's opener is reached through this pointer and the save
    // and unload above still run with it in place.
    KSystem::KEnvironmentInterface::m_pDefault = nullptr;
    return nResult;
}

// ---- Single instance -------------------------------------------------------------

KSystem::KString KGLStdApplication::GetInstanceMutexName()
{
    // The name comes from the environment, so different applications do not block each other while
    // two copies of one do. A boot_name below "dorvane" gives the first prefix plus that name; one
    // below "script" gives the second prefix; with neither, the default application name follows
    // the second prefix.
    KSystem::KString strName(L"Nolvix4_App_");
    KSystem::KString strValue;
    if (m_vm.GetEnvironmentString(strValue, L"dorvane\\display\\boot_name"))
    {
        strName.Append(strValue);
        return strName;
    }
    strName = L"TAMSEL_";
    if (!m_vm.GetEnvironmentString(strValue, L"script\\display\\boot_name"))
    {
        // Clears whatever the failed lookups may have left, so that it does not end up in the
        // mutex name.
        strValue = nullptr;
        KSystem::KEnvironmentInterface::GetDefaultApplicationName(strValue);
    }
    strName.Append(strValue);
    return strName;
}

bool KGLStdApplication::CheckOtherInstance()
{
    const KSystem::KString strName = GetInstanceMutexName();
    // A handle from an earlier call would keep the name alive, and this process would then take
    // itself for another instance.
    CloseInstanceMutex();
    // The UTF-16 name: names outside the code page stay apart.
    HANDLE hMutex = CreateMutexW(nullptr, TRUE, Text(strName));
    // Read directly after CreateMutexW, since any further system call could replace the code.
    const DWORD dwError = GetLastError();
    m_hInstanceMutex = hMutex;
    // An existing mutex still yields a valid handle, so the error code decides. A null handle also
    // counts as another instance, for example when the name exists but may not be opened.
    return hMutex == nullptr || dwError == ERROR_ALREADY_EXISTS;
}

// The name disappears with the last open handle, so the object holds its handle until destruction.
// Setting the member to null allows repeated calls.
void KGLStdApplication::CloseInstanceMutex()
{
    if (m_hInstanceMutex != nullptr)
    {
        CloseHandle(static_cast<HANDLE>(m_hInstanceMutex));
        m_hInstanceMutex = nullptr;
    }
}

// ---- Profile accessors -------------------------------------------------------------

KSystem::KXMLDocument *KGLStdApplication::GetProfileNode(const wchar_t *pwszPath)
{
    // Without a profile path no node is handed out: the getters below then return their defaults
    // and the setters return 0.
    if (m_profile.GetPath().GetLength() == 0)
        return nullptr;
    return m_profile.GetNode(pwszPath);
}

// The default is used when there is no node and is also passed to the node for the attribute
// itself, so callers need no separate test for either case.
KSystem::KString KGLStdApplication::GetProfileString(const wchar_t *pwszPath, const wchar_t *pwszName,
                                                     const wchar_t *pwszDefault)
{
    KSystem::KXMLDocument *pNode = GetProfileNode(pwszPath);
    if (pNode == nullptr)
        return KSystem::KString(pwszDefault);
    return pNode->GetAttrString(pwszName, pwszDefault);
}

int64_t KGLStdApplication::GetProfileInteger(const wchar_t *pwszPath, const wchar_t *pwszName, int64_t nDefault)
{
    KSystem::KXMLDocument *pNode = GetProfileNode(pwszPath);
    return pNode == nullptr ? nDefault : pNode->GetAttrInteger(pwszName, nDefault);
}

int64_t KGLStdApplication::GetProfileHexInteger(const wchar_t *pwszPath, const wchar_t *pwszName, int64_t nDefault)
{
    KSystem::KXMLDocument *pNode = GetProfileNode(pwszPath);
    return pNode == nullptr ? nDefault : pNode->GetAttrHexInteger(pwszName, nDefault);
}

double KGLStdApplication::GetProfileReal(const wchar_t *pwszPath, const wchar_t *pwszName, double rDefault)
{
    KSystem::KXMLDocument *pNode = GetProfileNode(pwszPath);
    return pNode == nullptr ? rDefault : pNode->GetAttrReal(pwszName, rDefault);
}

// Returns 1 when the node took the value and 0 when there was none. The change is in memory only;
// the file follows with the next SaveProfile, normally in Exit.
int KGLStdApplication::SetProfileString(const wchar_t *pwszPath, const wchar_t *pwszName, const wchar_t *pwszText)
{
    KSystem::KXMLDocument *pNode = GetProfileNode(pwszPath);
    if (pNode == nullptr)
        return 0;
    pNode->SetAttribute(pwszName, pwszText);
    return 1;
}

int KGLStdApplication::SetProfileInteger(const wchar_t *pwszPath, const wchar_t *pwszName, int64_t nValue)
{
    KSystem::KXMLDocument *pNode = GetProfileNode(pwszPath);
    if (pNode == nullptr)
        return 0;
    pNode->SetAttrInteger(pwszName, nValue);
    return 1;
}

int KGLStdApplication::SetProfileHexInteger(const wchar_t *pwszPath, const wchar_t *pwszName, int64_t nValue)
{
    KSystem::KXMLDocument *pNode = GetProfileNode(pwszPath);
    if (pNode == nullptr)
        return 0;
    pNode->SetAttrHexInteger(pwszName, nValue);
    return 1;
}

int KGLStdApplication::SetProfileReal(const wchar_t *pwszPath, const wchar_t *pwszName, double rValue)
{
    KSystem::KXMLDocument *pNode = GetProfileNode(pwszPath);
    if (pNode == nullptr)
        return 0;
    pNode->SetAttrReal(pwszName, rValue);
    return 1;
}

// ---- Environment variables ---------------------------------------------------------

const wchar_t *KGLStdApplication::GetEnvironmentVariable(const wchar_t *pwszName, KSystem::KString &strOut)
{
    // The KSystem qualifier is needed: the bare name would find this member first and call itself
    // without end.
    return KSystem::GetEnvironmentVariable(pwszName, strOut);
}

void KGLStdApplication::GetEnvironmentVariableNames(KSystem::KObjectArray<KSystem::KString> &arrayNames)
{
    KSystem::GetEnvironmentVariableNames(arrayNames);
}

// The returned code is that of Run or Execute, not the result of Exit. A failed start also passes
// through Exit, so m_vm is shut down and the current application cleared in that case too.
int RunApplication(KGLStdApplication &application, const wchar_t *pwszCommandLine)
{
    application.ParseCommandLine(pwszCommandLine);
    int nResult = application.Run();
    if (nResult == 0)
        nResult = application.Execute();
    application.Exit(nResult);
    return nResult;
}

} // namespace KovaraGL
