// Shell functions: language codes and multi-language texts, programs and
// documents started through the shell (a helper program beside the tests
// reports its parameters and directory and exits with 3), refusals, and
// game windows brought to the front.
#include "win32/kovara/ksys_shell.h"

#include "base/nsl_win32.h"
#include "tests/support/kovara/dialog_driver.h"
#include "win32/kovara/ksys_startup.h"

#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <string>

namespace ShellTest {

using KSystem::ShellFileResult;

// GetTempPathW ends the path with a backslash, so callers append a file name directly.
std::wstring TempFolder()
{
    // Zeroed so that a failed call yields an empty string instead of stray characters.
    wchar_t szTemp[MAX_PATH + 1] = {0};
    ::GetTempPathW(MAX_PATH, szTemp);
    return szTemp;
}

std::wstring Helper()
{
    // The name is appended without a separator, so ProgramFolder has to end in one.
    return nolvix_test::ProgramFolder() + L"kovara_shell_child.exe";
}

// The helper's report: its parameters and its directory.
bool ReadReport(std::wstring &parameters, std::wstring &directory)
{
    // The helper has to write its report under exactly this name. There is one such file for all
    // runs, so each report must be read before the next helper starts.
    const std::wstring path = TempFolder() + L"shell_child_report.txt";
    // Sharing only for reading makes the open fail while another process still has the file open
    // for writing, so a report in progress is left alone and the caller can try again.
    HANDLE hFile = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    // A report is cut at 4096 bytes. The buffer gets no terminator; nRead carries the length.
    char buffer[4096];
    DWORD nRead = 0;
    ::ReadFile(hFile, buffer, sizeof buffer, &nRead, nullptr);
    ::CloseHandle(hFile);
    ::DeleteFileW(path.c_str());
    wchar_t wide[4096];
    // UTF-8 never needs more wide characters than it has bytes, so 4096 are enough. An empty file
    // gives 0 here and is refused below as a text without lines.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, buffer, static_cast<int>(nRead), wide, 4096);
    const std::wstring text(wide, n > 0 ? static_cast<size_t>(n) : 0);
    // Both lines must end in a line break. For "document.txt\nC:\tmp\n" first is 12 and second is
    // 19, so the directory is the 19 - 12 - 1 = 6 characters from index 13.
    const size_t first = text.find(L'\n');
    const size_t second = first == std::wstring::npos ? first : text.find(L'\n', first + 1);
    if (second == std::wstring::npos)
        return false;
    parameters = text.substr(0, first);
    directory = text.substr(first + 1, second - first - 1);
    return true;
}

TEST(ShellFunctions, LanguageCodes)
{
    // Codes match whole and in lower case only: a longer "jpn", a shorter "e", the empty string
    // and null all give -1.
    const struct
    {
        const wchar_t *pwszCode;
        int nType;
    } cases[] = {
        {L"jp", 0}, {L"en", 1}, {L"EN", -1}, {L"Jp", -1}, {L"", -1}, {nullptr, -1}, {L"jpn", -1}, {L"e", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.nType, KSystem::GetLanguageType(c.pwszCode)) << (c.pwszCode != nullptr ? "code" : "null");
}

// Restores the target language when it goes.
class TargetLanguage
{
public:
    TargetLanguage() : m_saved(KSystem::g_languageTarget) {}
    ~TargetLanguage() { KSystem::g_languageTarget = m_saved; }

private:
    KSystem::LanguageType m_saved;
};

TEST(ShellFunctions, SelectLanguageTextPicksTheTargetPart)
{
    // ASSERT_NE in the loop can leave the test early; the destructor still puts the language back
    // for the tests that follow.
    TargetLanguage restore;
    // Each part is an escape, a bracketed code and the text, closed by its own \0. The terminator
    // the compiler adds then stands as an empty part that ends the list.
    static const wchar_t both[] = L"\x1b[jp]日本語\0\x1b[en]English\0";
    static const wchar_t onlyJapanese[] = L"\x1b[jp]日本語だけ\0";
    // The last part has no tag and serves as the default: English finds neither its own part nor a
    // use for the French one and gets "Default text".
    static const wchar_t trailing[] = L"\x1b[jp]日本\0\x1b[fr]Français\0Default text";
    // Neither target language nor an untagged part is present, so the whole text comes back, tag
    // included.
    static const wchar_t foreign[] = L"\x1b[fr]Français\0";
    // The reversed order shows that the tag decides, not the position.
    static const wchar_t enFirst[] = L"\x1b[en]English first\0\x1b[jp]後の日本語\0";
    static const wchar_t plain[] = L"untagged";
    static const wchar_t escapeOnly[] = L"\x1b" L"no bracket";
    const struct
    {
        const wchar_t *pwszText;
        KSystem::LanguageType target;
        const wchar_t *pwszExpected; // null: the text itself
    } cases[] = {
        {both, KSystem::languageEnglish, L"English"},
        {both, KSystem::languageJapanese, L"日本語"},
        {onlyJapanese, KSystem::languageEnglish, L"日本語だけ"},
        {trailing, KSystem::languageEnglish, L"Default text"},
        {trailing, KSystem::languageJapanese, L"日本"},
        {foreign, KSystem::languageEnglish, nullptr},
        {enFirst, KSystem::languageEnglish, L"English first"},
        {enFirst, KSystem::languageJapanese, L"後の日本語"},
        {plain, KSystem::languageEnglish, nullptr},
        {escapeOnly, KSystem::languageJapanese, nullptr},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    {
        KSystem::g_languageTarget = cases[i].target;
        const wchar_t *pwszResult = KSystem::SelectLanguageText(cases[i].pwszText);
        if (cases[i].pwszExpected == nullptr)
        {
            // Compares pointers: the caller gets its own text back, not a copy.
            EXPECT_EQ(cases[i].pwszText, pwszResult) << "case " << i;
        }
        else
        {
            ASSERT_NE(nullptr, pwszResult) << "case " << i;
            EXPECT_TRUE(std::wstring(cases[i].pwszExpected) == pwszResult) << "case " << i;
        }
    }
    EXPECT_EQ(nullptr, KSystem::SelectLanguageText(nullptr));
}

TEST(ShellFunctions, OpenShellFileWaitsForTheExitCode)
{
    // The 0xFF is a marker; finding another state afterwards proves that the call wrote it.
    ShellFileResult result = {0xFF, 0};
    ASSERT_EQ(0, KSystem::OpenShellFile(Helper().c_str(), nullptr, nullptr, KSystem::shellWaitExit, &result));
    EXPECT_EQ(3u, result.m_nState);
    // This 3 is the helper's own exit code; the equal number in the state above is a separate
    // value.
    EXPECT_EQ(3u, result.m_nExitCode);
    std::wstring parameters, directory;
    // The helper has already ended, so one attempt is enough. Reading also deletes the report,
    // which keeps it from the next test.
    ASSERT_TRUE(ReadReport(parameters, directory));
    EXPECT_TRUE(parameters.empty()) << "the program alone has no parameters";
}

TEST(ShellFunctions, OpenShellFileGivesTheDocumentToTheProgramInTheDirectory)
{
    // The process id keeps test runs at the same time out of each other's folder.
    const std::wstring folder = TempFolder() + L"shell_dir_" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(folder.c_str(), nullptr);
    ShellFileResult result = {};
    // With a program given, the first argument becomes its parameter. No document.txt is created,
    // as the helper only reports the name.
    ASSERT_EQ(0, KSystem::OpenShellFile(L"document.txt", Helper().c_str(), folder.c_str(),
                                        KSystem::shellWaitExit | KSystem::shellWaitInputIdle, &result));
    EXPECT_EQ(3u, result.m_nState);
    EXPECT_EQ(3u, result.m_nExitCode);
    std::wstring parameters, directory;
    ASSERT_TRUE(ReadReport(parameters, directory));
    EXPECT_TRUE(parameters == L"document.txt");
    // Compared through PathKey because one folder can be spelled in several ways, for example with
    // short names.
    EXPECT_TRUE(KovaraTest::PathKey(directory) == KovaraTest::PathKey(folder));
    ::RemoveDirectoryW(folder.c_str());
}

// Counts the callback's calls and answers whether to go on.
struct WaitAnswer
{
    int nCalls;
    bool bGoOn;
};

bool AnswerWait(void *pData)
{
    // pData is the last argument of OpenShellFileWaiting, so the WaitAnswer must live until that
    // call returns.
    WaitAnswer *pAnswer = static_cast<WaitAnswer *>(pData);
    pAnswer->nCalls++;
    return pAnswer->bGoOn;
}

TEST(ShellFunctions, OpenShellFileWaitingAsksTheCallbackBetweenSlices)
{
    // Going on: the same as OpenShellFile.
    WaitAnswer goOn = {0, true};
    ShellFileResult result = {0xFF, 0};
    ASSERT_EQ(0, KSystem::OpenShellFileWaiting(Helper().c_str(), nullptr, nullptr, KSystem::shellWaitExit, &result,
                                               &AnswerWait, &goOn));
    EXPECT_EQ(3u, result.m_nState);
    EXPECT_EQ(3u, result.m_nExitCode);
    // Only a lower bound holds, since the number of slices depends on how long the helper runs.
    EXPECT_GE(goOn.nCalls, 1);
    std::wstring parameters, directory;
    // Takes the first report away, so that the loop at the end can only find the one of the second
    // helper.
    EXPECT_TRUE(ReadReport(parameters, directory));

    // Giving up at once: started, no exit code, still a success.
    WaitAnswer stop = {0, false};
    result = {0xFF, 0};
    ASSERT_EQ(0, KSystem::OpenShellFileWaiting(Helper().c_str(), nullptr, nullptr,
                                               KSystem::shellWaitExit | KSystem::shellWaitInputIdle, &result,
                                               &AnswerWait, &stop));
    EXPECT_EQ((uint32_t)ShellFileResult::stateLaunched, result.m_nState);
    // One refusal ends the whole wait: although two wait flags are set, the callback is not asked
    // again.
    EXPECT_EQ(1, stop.nCalls);
    // The helper still runs to its end; its report is taken away here.
    for (int i = 0; i < 500 && !ReadReport(parameters, directory); i++)
        ::Sleep(10);
}

TEST(ShellFunctions, AFileTheShellRefusesGivesOne)
{
    const std::wstring missing =
        TempFolder() + L"no_such_file_" + std::to_wstring(::GetCurrentProcessId()) + L".nolvixdoc";
    ShellFileResult result = {0xFF, 0};
    EXPECT_EQ(1, KSystem::OpenShellFile(missing.c_str(), nullptr, nullptr, KSystem::shellWaitExit, &result));
    // The marker 0xFF is replaced by 0 even though nothing was started.
    EXPECT_EQ(0u, result.m_nState);
    EXPECT_EQ(1, KSystem::OpenShellFile(nullptr, nullptr, nullptr, 0, &result));
    EXPECT_EQ(0u, result.m_nState);
    // The result is optional; a refusal without one still returns 1.
    EXPECT_EQ(1, KSystem::OpenShellFile(missing.c_str(), nullptr, nullptr, KSystem::shellNoConsole, nullptr));
}

TEST(ShellFunctions, ActivateWindowFindsTheGameWindowByCaptionAndClass)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"Nolvix_GameWindow";
    ::RegisterClassW(&wc);
    // The process id makes the caption unique, so a window of another test run cannot be matched.
    const std::wstring caption = L"Nolvix game " + std::to_wstring(::GetCurrentProcessId());
    HWND hWnd = ::CreateWindowExW(0, wc.lpszClassName, caption.c_str(), WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                  wc.hInstance, nullptr);
    ASSERT_NE(nullptr, hWnd);
    // The real caption is a prefix of this one, so a comparison of beginnings only would show up.
    const std::wstring otherCaption = caption + L" (other)";
    // No window has this class, which makes the refusal below depend on the class alone.
    const std::wstring otherClass = L"NolvixOtherClass_" + std::to_wstring(::GetCurrentProcessId());

    EXPECT_EQ(0, KSystem::ActivateWindow(caption.c_str(), nullptr));
    // An empty class name works like null and leaves the class open.
    EXPECT_EQ(0, KSystem::ActivateWindow(caption.c_str(), L""));
    EXPECT_EQ(0, KSystem::ActivateWindow(caption.c_str(), L"Nolvix_GameWindow"));
    EXPECT_EQ(0, KSystem::ActivateWindow(nullptr, nullptr));
    EXPECT_EQ(1, KSystem::ActivateWindow(otherCaption.c_str(), nullptr));
    EXPECT_EQ(1, KSystem::ActivateWindow(caption.c_str(), otherClass.c_str()));

    ::DestroyWindow(hWnd);
    // With the window gone the same call fails, which confirms that the successes above came from
    // this window.
    EXPECT_EQ(1, KSystem::ActivateWindow(caption.c_str(), nullptr));
}

} // namespace ShellTest
