// Started by the start-up tests in a folder of their own: runs a standard
// application there (its environment document is that folder's, it keeps no
// profile), answers every message box itself and writes a report to the
// path in the variable STD_APP_HOST_REPORT, in UTF-8: "profile <name>", the
// profile name the standard application would use; one line
// "box <caption>|<text>" per box; for an application that started,
// "mutex <name>", its single-instance mutex name; then "result <n>".  With
// STD_APP_HOST_HOLD set, an application that started signals the event
// "<hold>_ready" and waits (at most two minutes) for the event "<hold>"
// before it exits.  The exit code is the application's result.
#include "apps/kgl_std_application.h"
#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"
#include "win32/kovara/ksys_startup.h"

#include <string>

namespace {

std::string g_strReport;

std::string Utf8(const wchar_t *pwszText)
{
    if (pwszText == nullptr)
        return std::string();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, pwszText, -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, pwszText, -1, bytes.data(), n, nullptr, nullptr);
    bytes.resize(bytes.size() - 1);
    return bytes;
}

int32_t RecordBox(NSLPromptRequest *pRequest, void *)
{
    if (pRequest->nKind != NSL_PROMPT_MESSAGE_BOX)
        return 0;
    g_strReport += "box " + Utf8(pRequest->pwszCaption) + "|" + Utf8(pRequest->pwszText) + "\n";
    return IDOK;
}

std::wstring Variable(const wchar_t *pwszName)
{
    wchar_t buffer[1024];
    const DWORD n = ::GetEnvironmentVariableW(pwszName, buffer, 1024);
    return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

class HostApplication : public KovaraGL::KGLStdApplication
{
public:
    KSystem::KString &GetProfilePath(KSystem::KString &strPath) override
    {
        strPath = nullptr;
        return strPath;
    }
    int Execute() override
    {
        g_strReport += "mutex " + Utf8(GetInstanceMutexName().GetBuffer()) + "\n";
        const std::wstring hold = Variable(L"STD_APP_HOST_HOLD");
        if (hold.empty())
            return 0;
        HANDLE hReady = ::CreateEventW(nullptr, TRUE, FALSE, (hold + L"_ready").c_str());
        HANDLE hRelease = ::CreateEventW(nullptr, TRUE, FALSE, hold.c_str());
        if (hReady != nullptr)
            ::SetEvent(hReady);
        if (hRelease != nullptr)
            ::WaitForSingleObject(hRelease, 120000);
        if (hReady != nullptr)
            ::CloseHandle(hReady);
        if (hRelease != nullptr)
            ::CloseHandle(hRelease);
        return 0;
    }
};

void WriteReport(const std::wstring &path)
{
    const std::wstring temp = path + L".part";
    HANDLE hFile = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return;
    DWORD n = 0;
    ::WriteFile(hFile, g_strReport.data(), static_cast<DWORD>(g_strReport.size()), &n, nullptr);
    ::CloseHandle(hFile);
    ::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

} // namespace

int main()
{
    nslSetPromptHook(RecordBox, nullptr);
    // The system library's start-up: the URL schemes ("assets://" among
    // them) and the platform record.
    KSystem::Initialize();
    int nResult = 1;
    {
        HostApplication application;
        KSystem::KString strProfile;
        application.KGLStdApplication::GetProfilePath(strProfile);
        g_strReport += "profile " + Utf8(strProfile.GetBuffer()) + "\n";
        nResult = KovaraGL::RunApplication(application, ::GetCommandLineW());
    }
    KSystem::Finalize();
    g_strReport += "result " + std::to_string(nResult) + "\n";
    WriteReport(Variable(L"STD_APP_HOST_REPORT"));
    return nResult;
}
