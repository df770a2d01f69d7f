/*
 * Supplies the application tests with temporary files, text conversions, recorded prompts, driven
 * child processes, pending-rename entries and a fixed cipher multiplier. The process helpers start
 * a program and poll the top-level windows about every 50 ms, passing the search state to the
 * enumeration callback through its LPARAM. The rename helpers read the whole registry list, change
 * a copy and write all of it back. The fixed multiplier lives in one variable of this file, which
 * the installed hook reads. Most failures are not reported but show as an empty result or -1, so a
 * test has to check what it gets.
 */
#include "app_test_support.h"

#include "base/nsl_win32.h"
#include "codec/kgl_simple_crypt32_context.h"
#include "tests/support/test_isolation.h"

#include <cstdio>
#include <vector>

namespace AppsTest {

namespace {
// Kept at file level because the hook receives only the output pointer and no context that could
// carry the value.
uint32_t g_nFixedMultiplier = 0;

bool AnswerFixed(uint32_t *pValue)
{
    *pValue = g_nFixedMultiplier;
    return true;
}
} // namespace

// The first call measures and the second converts, both counting the terminator: "ab" gives n = 3,
// and the resize leaves 2 bytes. A failed measurement starts from one byte and ends as an empty
// string. Text after an embedded null is not converted.
std::string Utf8(const std::wstring &text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), n, nullptr, nullptr);
    bytes.resize(bytes.size() - 1);
    return bytes;
}

// The length counts bytes, not characters, so the body must already be encoded; "hi" gives
// Content-Length 2.
std::string HttpAnswer(const std::string &body)
{
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Bytes TextBytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// True for folders as well as files. Any failure to read the attributes counts as absent.
bool Exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The context must be a Boxes that outlives the hook's use. Requests other than message boxes get
// 0 and are not recorded. Text and caption are added together, so equal indexes belong to the same
// box.
int32_t AnswerBox(NSLPromptRequest *pRequest, void *pContext)
{
    Boxes *pBoxes = static_cast<Boxes *>(pContext);
    if (pRequest->nKind != NSL_PROMPT_MESSAGE_BOX)
        return 0;
    const std::wstring text = pRequest->pwszText != nullptr ? pRequest->pwszText : L"";
    pBoxes->m_texts.push_back(text);
    pBoxes->m_captions.push_back(pRequest->pwszCaption != nullptr ? pRequest->pwszCaption : L"");
    return pBoxes->m_answer ? pBoxes->m_answer(text) : IDOK;
}

namespace {
// Carries the process id into the enumeration and the window found out of it.
struct BoxSearch
{
    DWORD m_nProcess;
    HWND m_hBox;
};

// Returning FALSE ends the enumeration at the first match. "#32770" is the system's class for
// dialogs, message boxes included. A longer class name is cut to 15 characters and so cannot match
// by accident.
BOOL CALLBACK FindProcessBox(HWND hWnd, LPARAM lParam)
{
    BoxSearch *pSearch = reinterpret_cast<BoxSearch *>(lParam);
    DWORD nProcess = 0;
    GetWindowThreadProcessId(hWnd, &nProcess);
    wchar_t szClass[16] = {};
    GetClassNameW(hWnd, szClass, 16);
    if (nProcess == pSearch->m_nProcess && std::wstring(szClass) == L"#32770" && IsWindowVisible(hWnd))
    {
        pSearch->m_hBox = hWnd;
        return FALSE;
    }
    return TRUE;
}
} // namespace

std::wstring AnswerProcessBox(uint32_t nProcess, uint32_t nTimeout)
{
    // Only the sleeps are counted. A timeout of 120 looks three times, at 0, 50 and 100; a timeout
    // of 0 never looks.
    for (DWORD nWaited = 0; nWaited < nTimeout; nWaited += 50)
    {
        BoxSearch search{nProcess, nullptr};
        EnumWindows(&FindProcessBox, reinterpret_cast<LPARAM>(&search));
        if (search.m_hBox != nullptr)
        {
            wchar_t szText[512] = {};
            // 0xFFFF is the control id of a message box's text. The text is read before OK is
            // posted, since the box closes on it, and is cut at 511 characters.
            GetDlgItemTextW(search.m_hBox, 0xFFFF, szText, 512);
            PostMessageW(search.m_hBox, WM_COMMAND, IDOK, 0);
            return szText;
        }
        Sleep(50);
    }
    return std::wstring();
}

// The timeout applies twice, first to the box and then to the end of the process, so a call can
// take about double. Without a box strBox is empty and the wait for the end still follows.
int RunProgramAnsweringBox(const std::wstring &program, const std::wstring &folder, std::wstring &strBox,
                           uint32_t nTimeout)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it needs a buffer of its own. The quotes
    // keep a path with spaces together as one argument.
    std::wstring line = L"\"" + program + L"\"";
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process))
        return -1;
    strBox = AnswerProcessBox(process.dwProcessId, nTimeout);
    int nResult = -1;
    DWORD nExit = 0;
    // A program that outlasts the wait is ended here so that it does not linger after the test;
    // the result stays -1.
    if (WaitForSingleObject(process.hProcess, nTimeout) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process.hProcess, &nExit))
        nResult = static_cast<int>(nExit);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return nResult;
}

namespace {
// Adds the list of windows already handed out, which stays owned by the caller.
struct WindowSearch
{
    DWORD m_nProcess;
    const std::vector<HWND> *m_pHandled;
    HWND m_hFound;
};

// Selects as FindProcessBox does, but passes over handled windows and goes on, so a dialog that
// stays open does not hide a newer one.
BOOL CALLBACK FindUnhandledWindow(HWND hWnd, LPARAM lParam)
{
    WindowSearch *pSearch = reinterpret_cast<WindowSearch *>(lParam);
    DWORD nProcess = 0;
    GetWindowThreadProcessId(hWnd, &nProcess);
    wchar_t szClass[16] = {};
    GetClassNameW(hWnd, szClass, 16);
    if (nProcess != pSearch->m_nProcess || std::wstring(szClass) != L"#32770" || !IsWindowVisible(hWnd))
        return TRUE;
    for (HWND hHandled : *pSearch->m_pHandled)
        if (hHandled == hWnd)
            return TRUE;
    pSearch->m_hFound = hWnd;
    return FALSE;
}
} // namespace

int RunProgramDriven(const std::wstring &program, const std::wstring &folder, uint32_t nTimeout,
                     const std::function<void(HWND__ *)> &drive)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::wstring line = L"\"" + program + L"\"";
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process))
        return -1;
    std::vector<HWND> handled;
    bool bEnded = false;
    // Each round hands out at most one new window. The routine runs on this thread and its own
    // time is not counted towards the timeout.
    for (DWORD nWaited = 0; nWaited < nTimeout && !bEnded; nWaited += 50)
    {
        WindowSearch search{process.dwProcessId, &handled, nullptr};
        EnumWindows(&FindUnhandledWindow, reinterpret_cast<LPARAM>(&search));
        if (search.m_hFound != nullptr)
        {
            handled.push_back(search.m_hFound);
            drive(search.m_hFound);
        }
        // This wait is also the pause between polls, and it returns at once when the process ends.
        bEnded = WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0;
    }
    int nResult = -1;
    DWORD nExit = 0;
    if (bEnded && GetExitCodeProcess(process.hProcess, &nExit))
        nResult = static_cast<int>(nExit);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return nResult;
}

std::wstring TempPath(const std::wstring &name)
{
    // The name is appended as it is, with no separator added between the folder and it.
    return nolvix_test::PrivateTempFolder() + name;
}

Bytes ReadBytes(const std::wstring &path)
{
    Bytes bytes;
    FILE *pFile = _wfopen(path.c_str(), L"rb");
    if (pFile == nullptr)
        return bytes;
    uint8_t buffer[4096];
    size_t n;
    // Reads until nothing more comes: 10000 bytes arrive as 4096, 4096 and 1808.
    while ((n = fread(buffer, 1, sizeof(buffer), pFile)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(pFile);
    return bytes;
}

// Replaces an existing file, and an empty vector leaves an empty file. A file that cannot be
// opened is passed over silently.
void WriteBytes(const std::wstring &path, const Bytes &bytes)
{
    FILE *pFile = _wfopen(path.c_str(), L"wb");
    if (pFile == nullptr)
        return;
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), pFile);
    fclose(pFile);
}

void RemoveFile(const std::wstring &path)
{
    _wremove(path.c_str());
}

// Empties the folder depth first, because RemoveDirectoryW removes only empty folders. The path is
// given without a trailing backslash.
void RemoveTree(const std::wstring &path)
{
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE)
    {
        do
        {
            const std::wstring name = data.cFileName;
            // Following these two entries would recurse into the folder itself or its parent.
            if (name == L"." || name == L"..")
                continue;
            const std::wstring child = path + L"\\" + name;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                RemoveTree(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(hFind, &data));
        // The search must be closed before the folder is removed, as its open handle would hold on
        // to the folder.
        FindClose(hFind);
    }
    RemoveDirectoryW(path.c_str());
}

namespace {
const wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kPendingValue[] = L"PendingFileRenameOperations";

// Replaces the whole value. Each pair becomes old name, 0, new name, 0, and one more 0 ends the
// list; a deletion is therefore its old name followed by two zeros. Writing under this key needs
// administrator rights.
void WritePendingRenames(const std::vector<std::pair<std::wstring, std::wstring>> &pairs)
{
    std::vector<wchar_t> value;
    for (const auto &entry : pairs)
    {
        value.insert(value.end(), entry.first.begin(), entry.first.end());
        value.push_back(0);
        value.insert(value.end(), entry.second.begin(), entry.second.end());
        value.push_back(0);
    }
    HKEY hKey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, &hKey) != ERROR_SUCCESS)
        return;
    // With no pairs left the value is removed instead of being written as an empty list.
    if (value.empty())
        RegDeleteValueW(hKey, kPendingValue);
    else
    {
        value.push_back(0);
        RegSetValueExW(hKey, kPendingValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(value.data()),
                       static_cast<DWORD>(value.size() * sizeof(wchar_t)));
    }
    RegCloseKey(hKey);
}
} // namespace

std::vector<std::pair<std::wstring, std::wstring>> PendingRenames()
{
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    HKEY hKey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return pairs;
    DWORD nBytes = 0;
    if (RegQueryValueExW(hKey, kPendingValue, nullptr, nullptr, nullptr, &nBytes) == ERROR_SUCCESS && nBytes > 0)
    {
        // nBytes counts bytes, hence the halving. The four spare zeros make sure that the last
        // string ends inside the buffer and that the loop finds its stop.
        std::vector<wchar_t> value(nBytes / 2 + 4, 0);
        RegQueryValueExW(hKey, kPendingValue, nullptr, nullptr, reinterpret_cast<BYTE *>(value.data()), &nBytes);
        // Only an empty old name ends the list; an empty new name is a deletion. For old "ab" and
        // new "", i goes from 0 to 3 and then to 4.
        for (size_t i = 0; i + 1 < value.size() && value[i] != 0;)
        {
            std::wstring oldName(&value[i]);
            i += oldName.size() + 1;
            std::wstring newName(&value[i]);
            i += newName.size() + 1;
            pairs.emplace_back(oldName, newName);
        }
    }
    RegCloseKey(hKey);
    return pairs;
}

// The comparison is exact, including case, so the path must be spelled as it was recorded. The
// other entries keep their order.
void DropPendingRenamesOf(const std::wstring &path)
{
    std::vector<std::pair<std::wstring, std::wstring>> kept;
    for (const auto &entry : PendingRenames())
        if (entry.first != L"\\??\\" + path)
            kept.push_back(entry);
    WritePendingRenames(kept);
}

void AddPendingDeletion(const std::wstring &path)
{
    auto pairs = PendingRenames();
    pairs.emplace_back(L"\\??\\" + path, std::wstring());
    WritePendingRenames(pairs);
}

FixedMultiplier::FixedMultiplier(uint32_t nValue)
{
    // The value is set before the hook goes in, so the hook cannot answer with an earlier one.
    g_nFixedMultiplier = nValue;
    m_pfnOld = Qorda::KGLSimpleCrypt32Context::SetMultiplierHook(AnswerFixed);
}

FixedMultiplier::~FixedMultiplier()
{
    // Puts back whatever hook was there before, so objects that overlap must be destroyed in
    // reverse order.
    Qorda::KGLSimpleCrypt32Context::SetMultiplierHook(m_pfnOld);
}

} // namespace AppsTest
