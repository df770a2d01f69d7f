// The start of a standard application, in the helper program std_app_host
// run in a folder of its own: the environment document, its failures shown
// in boxes, the multi-boot switch and the single-instance mutex.
#include "app_test_support.h"

#include "base/nsl_win32.h"
#include "codec/kgl_bit_stream.h"
#include "codec/kgl_qorda_context.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "tests/support/child_process.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one run of the host leaves behind. The exit code starts as 0xFFFFFFFF, so a host that never
// started cannot pass a comparison with 0, 1 or 2.
struct HostRun
{
    bool bStarted = false;
    DWORD dwExitCode = 0xFFFFFFFF;
    std::string report;
};

// The returned path ends in a backslash, so callers append file names directly. A folder that
// already exists is accepted with its contents, which is why each test passes a name of its own.
std::wstring NewFolder(const std::wstring &name)
{
    const std::wstring folder = AppsTest::TempPath(name) + L"\\";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Characters go into the file one for one, so text outside ASCII must already be in the encoding
// its document declares.
void WriteText(const std::wstring &path, const std::string &text)
{
    AppsTest::WriteBytes(path, AppsTest::Bytes(text.begin(), text.end()));
}

// Starts the host in the folder; the caller waits for it with Finish.
struct Host
{
    // Owned by this object and closed by Finish; the handles are valid only while bStarted is
    // true.
    PROCESS_INFORMATION pi = {};
    std::wstring report;
    // True from a successful CreateProcessW until Finish has closed the handles, which keeps the
    // destructor from finishing a second time.
    bool bStarted = false;

    // An empty program means the host beside the test program. The folder must end in a backslash,
    // because the report's name is appended to it. An old report is deleted first, so a run that
    // writes none is not judged by the one before.
    Host(const std::wstring &folder, const std::wstring &hold, const std::wstring &program = std::wstring())
    {
        report = folder + L"report.txt";
        ::DeleteFileW(report.c_str());
        const std::wstring exe = program.empty() ? nolvix_test::ProgramFolder() + L"std_app_host.exe" : program;
        // The block holds UTF-16 text, so CREATE_UNICODE_ENVIRONMENT below must go with it;
        // without that flag the system would read it as ANSI text.
        std::vector<wchar_t> environment =
            nolvix_test::EnvironmentBlockWith({{L"STD_APP_HOST_REPORT", report}, {L"STD_APP_HOST_HOLD", hold}});
        // CreateProcessW may write into its command line, so it gets a string of our own and not a
        // constant. The quotes keep a path with spaces together as one argument.
        std::wstring command = L"\"" + exe + L"\"";
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        // The test's folder becomes the working folder of the host, and it is there that the tests
        // put environment.xml.
        bStarted = ::CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE,
                                    CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), folder.c_str(),
                                    &si, &pi) != 0;
    }

    // Waits up to three minutes, ends a hanging host with code 99, and then collects the exit code
    // and the report. A second call finds bStarted cleared and returns an empty run.
    HostRun Finish()
    {
        HostRun run;
        // Copied before the flag is cleared below, so the result still tells that the program was
        // started.
        run.bStarted = bStarted;
        if (!bStarted)
            return run;
        // A loaded machine may take a while to start the program.
        if (::WaitForSingleObject(pi.hProcess, 180000) != WAIT_OBJECT_0)
        {
            // The child of this test only: ended by its own handle.
            ::TerminateProcess(pi.hProcess, 99);
            ::WaitForSingleObject(pi.hProcess, 5000);
        }
        ::GetExitCodeProcess(pi.hProcess, &run.dwExitCode);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        bStarted = false;
        // Read after the process has ended, when the host can no longer be writing to it.
        nolvix_test::ReadFileText(report, run.report);
        return run;
    }
    // A test that leaves early through an ASSERT still waits for its child here, or ends it, and
    // closes its handles.
    ~Host()
    {
        if (bStarted)
            Finish();
    }
};

HostRun RunHost(const std::wstring &folder)
{
    // The hold name is empty because no events are made for this run. Finish clears bStarted
    // before the temporary Host is destroyed, so its destructor does nothing more.
    return Host(folder, L"").Finish();
}

// A boot name of this process alone.
std::string UniqueName(const char *pszStem)
{
    // Mutex and event names are shared between processes, so the process id keeps two test
    // programs running at once apart: "second" becomes "second_4321" in process 4321.
    return std::string(pszStem) + "_" + std::to_string(::GetCurrentProcessId());
}

// The UTF-16 form of a UTF-8 text.
std::wstring Wide(const std::string &text)
{
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // in n; an empty text gives 0 and skips the second call.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// The report after its first line (the profile name).
std::string Body(const std::string &report)
{
    // The first line changes with the program file, so most comparisons leave it out: "profile
    // a.profile\nresult 1\n" gives "result 1\n". A report without a line break is returned whole.
    const size_t n = report.find('\n');
    return n == std::string::npos ? report : report.substr(n + 1);
}

// The UTF-8 bytes of a text, as the host reports them.
std::string U8(const char8_t *pszText)
{
    // A u8 literal has the type char8_t in C++20 and does not convert to std::string by itself;
    // its bytes may be read through a char pointer.
    return std::string(reinterpret_cast<const char *>(pszText));
}

// The text as Qorda-N code with its end mark, as a built-in environment.
AppsTest::Bytes Compress(const std::string &text)
{
    // Declared before the bit stream and the encoder that write into it, so it is destroyed after
    // them.
    KSystem::KSmartBuffer buffer;
    Qorda::KGLEncodeBitStream bits(4096);
    bits.m_pOutputStream = &buffer;
    Qorda::KGLQordaNEncodeContext encoder(&bits);
    EXPECT_EQ(encoder.PrepareEncoder(), 0);
    EXPECT_EQ(encoder.EncodeQordaNCodeBytes(text.data(), static_cast<uint32_t>(text.size())), text.size());
    // The end mark goes in before the flush and the length is read after it; otherwise the last
    // bits could be missing from the copy.
    encoder.EncodeQordaNEnd();
    EXPECT_EQ(encoder.Flush(), 0);
    AppsTest::Bytes bytes(static_cast<size_t>(buffer.GetLength()));
    buffer.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// A copy of the host in the folder with the built-in environment resource.
std::wstring HostWithBuiltin(const std::wstring &folder, const std::string &document)
{
    // A copy is changed and not the host itself, so the other tests keep a host without this
    // resource. A failure at any step returns an empty path, which the caller checks.
    const std::wstring exe = folder + L"std_app_host_builtin.exe";
    if (!::CopyFileW((nolvix_test::ProgramFolder() + L"std_app_host.exe").c_str(), exe.c_str(), FALSE))
        return std::wstring();
    AppsTest::Bytes code = Compress(document);
    HANDLE hUpdate = ::BeginUpdateResourceW(exe.c_str(), FALSE);
    if (hUpdate == nullptr)
        return std::wstring();
    const BOOL fAdded =
        ::UpdateResourceW(hUpdate, MAKEINTRESOURCEW(10), L"IDR_TAMSEL", MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                          code.data(), static_cast<DWORD>(code.size()));
    // A true second argument discards the changes, so a failed addition still closes the update
    // handle. fAdded is tested again because discarding can itself succeed.
    if (!::EndUpdateResourceW(hUpdate, !fAdded) || !fAdded)
        return std::wstring();
    return exe;
}

} // namespace

// The resource and the file carry different boot names, so the mutex that exists while the host is
// held shows which document was used.
TEST(StdAppStartup, BuiltinEnvironmentIsPreferredToTheFile)
{
    const std::string fromResource = UniqueName("resource");
    const std::string fromFile = UniqueName("file");
    const std::wstring folder = NewFolder(L"start_builtin");
    WriteText(folder + L"environment.xml", "<script><display boot_name=\"" + fromFile + "\"/></script>");
    const std::wstring exe = HostWithBuiltin(folder, "<script><display boot_name=\"" + fromResource + "\"/></script>");
    ASSERT_FALSE(exe.empty());
    const std::wstring hold = Wide(UniqueName("hold_builtin"));
    // Both events exist before the host starts, so it can find them by name. They are
    // manual-reset: a signal given before the other side waits is not lost.
    HANDLE hReady = ::CreateEventW(nullptr, TRUE, FALSE, (hold + L"_ready").c_str());
    HANDLE hRelease = ::CreateEventW(nullptr, TRUE, FALSE, hold.c_str());
    Host host(folder, hold, exe);
    ASSERT_TRUE(host.bStarted);
    // The mutexes are looked up only after the host has reported ready; earlier, a missing one
    // might just not have been created yet.
    ASSERT_EQ(::WaitForSingleObject(hReady, 180000), WAIT_OBJECT_0);
    // OpenMutexW never creates a mutex, so null for the file's name means that no process has it
    // open.
    HANDLE hResource = ::OpenMutexW(SYNCHRONIZE, FALSE, Wide("TAMSEL_" + fromResource).c_str());
    HANDLE hFile = ::OpenMutexW(SYNCHRONIZE, FALSE, Wide("TAMSEL_" + fromFile).c_str());
    EXPECT_NE(hResource, nullptr);
    EXPECT_EQ(hFile, nullptr);
    for (HANDLE h : {hResource, hFile})
        if (h != nullptr)
            ::CloseHandle(h);
    ::SetEvent(hRelease);
    EXPECT_EQ(host.Finish().dwExitCode, 0u);
    ::CloseHandle(hReady);
    ::CloseHandle(hRelease);
}

// The profile is named after the program file, whatever its characters.
TEST(StdAppStartup, ProfileNameFollowsTheProgramFile)
{
    const std::wstring folder = NewFolder(L"start_profile_name");
    // The escapes keep the name independent of the source file's encoding. A conversion through a
    // code page without these letters would change them in the report.
    const std::wstring exe = folder + L"host_\u0101\u0107.exe";
    ASSERT_TRUE(::CopyFileW((nolvix_test::ProgramFolder() + L"std_app_host.exe").c_str(), exe.c_str(), FALSE));
    const HostRun run = Host(folder, L"", exe).Finish();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(run.report.rfind(U8(u8"profile host_\u0101\u0107.profile\n"), 0), 0u) << run.report;
}

// A missing document has a fixed message, compared in full. For a broken one only the title of the
// box is compared, and the message is left open.
TEST(StdAppStartup, MissingAndBrokenEnvironmentDocuments)
{
    const HostRun missing = RunHost(NewFolder(L"start_missing"));
    ASSERT_TRUE(missing.bStarted);
    EXPECT_EQ(missing.dwExitCode, 1u);
    EXPECT_EQ(Body(missing.report), U8(u8"box エラー|環境ファイルを開けませんでした\nresult 1\n"));

    const std::wstring folder = NewFolder(L"start_broken");
    // The text stops inside the display tag, so the document is not well formed.
    WriteText(folder + L"environment.xml", "<script><display caption=\"x\"");
    const HostRun broken = RunHost(folder);
    EXPECT_EQ(broken.dwExitCode, 1u);
    EXPECT_EQ(Body(broken.report).rfind(U8(u8"box エラー|"), 0), 0u) << broken.report;
    EXPECT_NE(broken.report.find("result 1\n"), std::string::npos);
}

// The two instances run from different folders with different documents and share only the boot
// name, so the name alone makes the second one end.
TEST(StdAppStartup, SecondInstanceWithTheSameBootNameEndsWithTwo)
{
    const std::string boot = UniqueName("second");
    const std::wstring folder = NewFolder(L"start_second");
    WriteText(folder + L"environment.xml",
              "<script><display caption=\"App\"/></script>\n<dorvane><display boot_name=\"" + boot +
                  "\"/></dorvane>\n");
    const std::wstring hold = Wide(UniqueName("hold_second"));
    HANDLE hReady = ::CreateEventW(nullptr, TRUE, FALSE, (hold + L"_ready").c_str());
    HANDLE hRelease = ::CreateEventW(nullptr, TRUE, FALSE, hold.c_str());
    Host first(folder, hold);
    ASSERT_TRUE(first.bStarted);
    ASSERT_EQ(::WaitForSingleObject(hReady, 180000), WAIT_OBJECT_0);
    // The first instance holds the mutex of its boot name.
    HANDLE hMutex = ::OpenMutexW(SYNCHRONIZE, FALSE, Wide("Nolvix4_App_" + boot).c_str());
    EXPECT_NE(hMutex, nullptr);
    if (hMutex != nullptr)
        ::CloseHandle(hMutex);

    const std::wstring second = NewFolder(L"start_second_b");
    WriteText(second + L"environment.xml", "<dorvane><display boot_name=\"" + boot + "\"/></dorvane>\n");
    const HostRun run = RunHost(second);
    EXPECT_EQ(run.dwExitCode, 2u);
    // No box and no mutex line: the second instance ends without telling the user anything.
    EXPECT_EQ(Body(run.report), "result 2\n");

    ::SetEvent(hRelease);
    const HostRun firstRun = first.Finish();
    EXPECT_EQ(firstRun.dwExitCode, 0u);
    EXPECT_EQ(Body(firstRun.report), "mutex Nolvix4_App_" + boot + "\nresult 0\n");
    ::CloseHandle(hReady);
    ::CloseHandle(hRelease);
}

// Each case holds a host at its ready point and looks for the mutex its document should produce.
// The multi_boot cases show that the text must be exactly "true" to skip the check.
TEST(StdAppStartup, MutexNamesAndTheMultiBootSwitch)
{
    struct Case
    {
        const char *name;
        std::string body;
        std::string mutex; // the name held while the host runs; "" for none
    };
    const std::string script = UniqueName("script");
    const std::string app = UniqueName("app");
    // The digits 1 to 4 appended in the cases give each multi_boot case its own mutex name.
    const std::string other = UniqueName("multi");
    // A name outside the system code page names its own mutex.
    const std::string wide = U8(u8"wide_\u0101\u0107_") + UniqueName("x");
    const Case cases[] = {
        {"the script boot name", "<script><display boot_name=\"" + script + "\"/></script>", "TAMSEL_" + script},
        {"the application name", "<script><display caption=\"" + app + "\"/></script>", "TAMSEL_" + app},
        {"a boot name outside the code page",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<script><display boot_name=\"" + wide + "\"/></script>",
         "TAMSEL_" + wide},
        {"script's false decides over dorvane's true",
         "<script><vm multi_boot=\"false\"/><display boot_name=\"" + other +
             "1\"/></script><dorvane><vm "
             "multi_boot=\"true\"/></dorvane>",
         "TAMSEL_" + other + "1"},
        {"True does not skip", "<script><vm multi_boot=\"True\"/><display boot_name=\"" + other + "2\"/></script>",
         "TAMSEL_" + other + "2"},
        {"a trailing space does not skip",
         "<script><vm multi_boot=\"true \"/><display boot_name=\"" + other + "3\"/></script>", "TAMSEL_" + other + "3"},
        {"true skips the check", "<script><vm multi_boot=\"true\"/><display boot_name=\"" + other + "4\"/></script>",
         ""},
    };
    int nCase = 0;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::wstring folder = NewFolder(L"start_names" + std::to_wstring(nCase));
        WriteText(folder + L"environment.xml", c.body);
        // The counter moves on only here, after the folder has used it. Separate event names keep
        // a release signal of one case from reaching the next.
        const std::wstring hold = Wide(UniqueName("hold_names") + std::to_string(nCase++));
        HANDLE hReady = ::CreateEventW(nullptr, TRUE, FALSE, (hold + L"_ready").c_str());
        HANDLE hRelease = ::CreateEventW(nullptr, TRUE, FALSE, hold.c_str());
        Host host(folder, hold);
        ASSERT_TRUE(host.bStarted);
        ASSERT_EQ(::WaitForSingleObject(hReady, 180000), WAIT_OBJECT_0);
        // For the case without a mutex, the name it would have had is looked up: in process 4321
        // that is "TAMSEL_multi_43214", and it must not exist.
        const std::string held = c.mutex.empty() ? "TAMSEL_" + other + "4" : c.mutex;
        HANDLE hMutex = ::OpenMutexW(SYNCHRONIZE, FALSE, Wide(held).c_str());
        EXPECT_EQ(hMutex != nullptr, !c.mutex.empty());
        if (hMutex != nullptr)
            ::CloseHandle(hMutex);
        ::SetEvent(hRelease);
        const HostRun run = host.Finish();
        EXPECT_EQ(run.dwExitCode, 0u) << run.report;
        if (!c.mutex.empty())
        {
            EXPECT_NE(run.report.find("mutex " + c.mutex + "\n"), std::string::npos) << run.report;
        }
        ::CloseHandle(hReady);
        ::CloseHandle(hRelease);
    }
}
