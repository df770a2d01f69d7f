// Gives every test executable its own temporary folder before any test runs:
// TMP and TEMP name a fresh folder below the prefix's temporary folder, which
// children inherit.  The folder, and the process's own registry root, are
// removed when the process ends.
#include "tests/support/test_isolation.h"

#include "base/nsl_win32.h"

#include <cstdio>
#include <cstdlib>

namespace nolvix_test {
namespace {

// Constructed before the isolation object below (same priority, earlier in
// the file), so its settings are not reset afterwards.
std::wstring g_strTemp __attribute__((init_priority(101)));
std::wstring g_strRegistry __attribute__((init_priority(101)));

std::wstring ProgramBaseName()
{
    wchar_t szPath[MAX_PATH + 1] = {0};
    const DWORD n = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring name(szPath, n);
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        name.erase(0, slash + 1);
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos)
        name.erase(dot);
    return name.empty() ? std::wstring(L"test") : name;
}

} // namespace

std::wstring ProgramFolder()
{
    wchar_t szPath[MAX_PATH + 1] = {0};
    const DWORD n = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    const std::wstring path(szPath, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

namespace {

// Deletes a folder and everything in it; files still held open stay.
void RemoveTree(const std::wstring &folder)
{
    WIN32_FIND_DATAW data;
    HANDLE hFind = ::FindFirstFileW((folder + L"*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path + L"\\");
            } else {
                if (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(path.c_str());
            }
        } while (::FindNextFileW(hFind, &data));
        ::FindClose(hFind);
    }
    ::RemoveDirectoryW(folder.c_str());
}

// Set in the process that made the folder (a child started by a test shares
// its parent's and leaves it).
bool g_bOwner = false;

void CleanUp()
{
    if (!g_bOwner)
        return;
    g_bOwner = false;
    if (!g_strTemp.empty())
        RemoveTree(g_strTemp);
    if (!g_strRegistry.empty())
        ::RegDeleteTreeW(HKEY_CURRENT_USER, g_strRegistry.c_str());
}

struct Isolation {
    Isolation()
    {
        wchar_t szTemp[MAX_PATH + 1] = {0};
        const DWORD n = ::GetTempPathW(MAX_PATH, szTemp);
        std::wstring base(szTemp, n);
        // A child started by a test inherits its parent's folder and keeps it,
        // and runs the cases its command line names, not the parent's
        // GoogleTest shard of them (the shard settings are removed before
        // GoogleTest reads them).
        if (::GetEnvironmentVariableW(L"NOLVIX_TEST_TEMP_OWNER", nullptr, 0) > 0) {
            for (const wchar_t *pwszName : {L"GTEST_TOTAL_SHARDS", L"GTEST_SHARD_INDEX"}) {
                _wputenv((std::wstring(pwszName) + L"=").c_str());
                ::SetEnvironmentVariableW(pwszName, nullptr);
            }
            g_strTemp = base;
            return;
        }
        if (base.empty())
            return;
        if (base.back() != L'\\')
            base += L'\\';
        const std::wstring pid = std::to_wstring(::GetCurrentProcessId());
        // The folder's name is kept short: tests compare files that hold
        // their own paths, and a long prefix would change how those wrap.
        const std::wstring folder = base + L"t" + pid + L"\\";
        // A folder left by an earlier process of the same id is emptied.
        RemoveTree(folder);
        if (!::CreateDirectoryW(folder.c_str(), nullptr))
            return;
        ::SetEnvironmentVariableW(L"TMP", folder.c_str());
        ::SetEnvironmentVariableW(L"TEMP", folder.c_str());
        ::SetEnvironmentVariableW(L"NOLVIX_TEST_TEMP_OWNER", pid.c_str());
        g_strTemp = folder;
        g_strRegistry = L"Software\\NolvixTest\\" + ProgramBaseName() + L"-" + pid;
        g_bOwner = true;
        std::atexit(&CleanUp);
    }
};

// Runs before main and before the tests' own static objects of other files
// can ask for the temporary folder (this file is linked first).
Isolation g_isolation __attribute__((init_priority(101)));

} // namespace

const std::wstring &PrivateTempFolder()
{
    return g_strTemp;
}

const std::wstring &PrivateRegistryRoot()
{
    return g_strRegistry;
}

void EndTestProcess(int nResult)
{
    // A child started by a test ends in order: tests check what its exit
    // routines do.
    if (!g_bOwner)
        std::exit(nResult);
    std::fflush(nullptr);
    CleanUp();
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(nResult));
    ::ExitProcess(static_cast<UINT>(nResult));
}

} // namespace nolvix_test
