// The demo game ("game_demo.exe"): a standard application whose main
// module (named by the environment document beside the program) opens the
// window and drives the scenario through the host natives of
// game_demo_host.h.  Options:
//   --capture FILE   the mixed sound is also written to the WAVE file
//   --snapshot FILE  the window's client area, once the choices show, as PNG
//   --dump-profile   prints the deciphered profile XML and exits
//   --headless       runs the scenario without the window or the module (the
//                    first choice clicked for the player), for checks of
//                    the host alone
// The exit code is the main module's result (0 when the game ran through).
#include "apps/kgl_std_application.h"
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"

#include <shellapi.h>

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "game_demo_host.h"
#include "win32/kovara/ksys_startup.h"

#include <string>
#include <vector>

namespace {

struct Options
{
    std::wstring strCapture;
    std::wstring strSnapshot;
    bool bDumpProfile = false;
    bool bHeadless = false;
};

// The program's folder, with a trailing backslash.
std::wstring ProgramFolder()
{
    std::wstring name(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), (DWORD)name.size());
    name.resize(n < name.size() ? n : 0);
    const size_t nSlash = name.find_last_of(L"\\/");
    return nSlash == std::wstring::npos ? std::wstring() : name.substr(0, nSlash + 1);
}

Options ReadOptions()
{
    Options options;
    int nCount = 0;
    LPWSTR *ppArgs = ::CommandLineToArgvW(::GetCommandLineW(), &nCount);
    for (int i = 1; ppArgs != nullptr && i < nCount; ++i) {
        const std::wstring strArg = ppArgs[i];
        if (strArg == L"--capture" && i + 1 < nCount)
            options.strCapture = ppArgs[++i];
        else if (strArg == L"--snapshot" && i + 1 < nCount)
            options.strSnapshot = ppArgs[++i];
        else if (strArg == L"--dump-profile")
            options.bDumpProfile = true;
        else if (strArg == L"--headless")
            options.bHeadless = true;
    }
    if (ppArgs != nullptr)
        ::LocalFree(ppArgs);
    return options;
}

class DemoApplication : public KovaraGL::KGLStdApplication
{
public:
    explicit DemoApplication(const Options &options) : m_options(options) {}

    KSystem::KString &GetEnvironmentFileName(KSystem::KString &strName) override
    {
        strName = (ProgramFolder() + L"environment.xml").c_str();
        return strName;
    }

    int Main() override
    {
        if (m_options.bDumpProfile)
            return DumpProfile();
        GameDemo::Host host(*this, ProgramFolder());
        if (host.OpenSound(m_options.strCapture.c_str()) != 0) {
            GameDemo::Print(L"game_demo: cannot write " + m_options.strCapture);
            return 1;
        }
        KSystem::KString strCaption;
        m_vm.GetEnvironmentString(strCaption, L"dorvane\\demo\\caption");
        host.SetSnapshot(m_options.strSnapshot.c_str(), strCaption.GetTerminatedText());
        if (m_options.bHeadless) {
            // Two minutes of frames at most.
            if (host.RunWithoutWindow(7500) != 0)
                return 1;
            host.RecordRun();
            host.CloseSound();
            m_nExitCode = 0;
            return 0;
        }
        host.RegisterNatives(m_vm);
        if (m_vm.LoadMainModule(nullptr) != 0)
            return Failed(L"the main module does not load");
        if (m_vm.RunMainModule(L"") != 0 || m_vm.GetMainThreadIfAny() == nullptr)
            return Failed(L"the main module does not run");
        m_nExitCode = static_cast<int>(m_vm.GetMainThreadIfAny()->m_registers[NXSKovara2Processor::registerAcc]);
        host.CloseSound();
        GameDemo::Print(L"game_demo: the main module answered " + std::to_wstring(m_nExitCode));
        return 0;
    }

    int Execute() override { return m_nExitCode; }
    // After the dump nothing is saved: the run only looked.
    int Exit(int nExitCode) override { return KGLStdApplication::Exit(m_options.bDumpProfile ? -1 : nExitCode); }

private:
    int Failed(const wchar_t *pwszWhat)
    {
        KSystem::KString strError(m_vm.GetErrorText());
        GameDemo::Print(std::wstring(L"game_demo: ") + pwszWhat + L": " + strError.GetTerminatedText());
        return 1;
    }

    // The profile as XML on the standard output.
    int DumpProfile()
    {
        KSystem::KSmartBuffer buffer;
        if (m_profile.GetRoot() == nullptr || m_profile.WriteDocument(buffer) != 0) {
            GameDemo::Print(L"game_demo: no profile");
            return 1;
        }
        std::vector<char> bytes((size_t)buffer.GetLength());
        buffer.Seek(0, 0);
        if (!bytes.empty())
            buffer.Read(bytes.data(), (uint32_t)bytes.size());
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
        m_nExitCode = 0;
        return 0;
    }

    Options m_options;
    int m_nExitCode = 1;
};

} // namespace

int wmain()
{
    const Options options = ReadOptions();
    // The engine's float-to-integer conversions rely on the thread's
    // floating-point set-up; the graphics library's start-up runs the
    // Kovara2 processor's step (its intrinsics and locks), the audio
    // decoders, the fonts and the sound device.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    NXSKovara2Processor::InstallStartupHook();
    KSystem::Initialize();
    KovaraGL::Initialize();
    int nResult = 1;
    {
        DemoApplication application(options);
        nResult = KovaraGL::RunApplication(application, ::GetCommandLineW());
    }
    KovaraGL::Finalize();
    KSystem::Finalize();
    return nResult;
}
