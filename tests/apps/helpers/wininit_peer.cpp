// Writes what the WININIT.INI peer test reads with Python: with the oldest
// systems' branch forced, the install-log manager schedules three deletions
// at restart into the prefix's WININIT.INI, which starts with a section of
// its own and one earlier "NUL=" line.  The resulting file is copied to
// "wininit.ini" in the folder given, with "expected.txt" (UTF-16, one line
// each: the "NUL=" values in the order they must come), and the prefix's
// file is put back as it was.  Exit 0, or 1 when a file could not be
// written or read.
#include "apps/kgl_setup_file_manager.h"
#include "base/nsl_win32.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"

#include <string>
#include <vector>

namespace {

bool ReadAll(const std::wstring &path, std::string &bytes)
{
    HANDLE hFile = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    bytes.clear();
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(hFile, buffer, sizeof(buffer), &n, nullptr) && n > 0)
        bytes.append(buffer, n);
    CloseHandle(hFile);
    return true;
}

bool WriteAll(const std::wstring &path, const std::string &bytes)
{
    HANDLE hFile = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    const bool bWritten =
        WriteFile(hFile, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
    CloseHandle(hFile);
    return bWritten;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return 1;
    const std::wstring out = std::wstring(argv[1]) + L"\\";
    KSystem::Initialize();
    wchar_t szWindows[MAX_PATH];
    GetWindowsDirectoryW(szWindows, MAX_PATH);
    const std::wstring ini = std::wstring(szWindows) + L"\\wininit.ini";
    std::string saved;
    const bool bHadIni = ReadAll(ini, saved);

    // Files in a folder that does not exist keep their long names (there is
    // no short name to look up), so the lines can be compared as they stand.
    const std::wstring folder = L"C:\\nolvix_wininit_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    const std::vector<std::wstring> paths = {folder + L"one.dat", folder + L"two.dat",
                                             folder + L"\u30bb\u30fc\u30d6.dat"};
    std::wstring expected = L"C:\\earlier.tmp\n";
    for (const std::wstring &path : paths)
        expected += path + L"\n";

    bool bOk = WriteAll(ini, "[Other]\r\nkeep=1\r\n[Rename]\r\nNUL=C:\\earlier.tmp\r\n");
    const uint32_t nSaved = KSystem::g_infoPlatform.m_dwPlatform;
    KSystem::g_infoPlatform.m_dwPlatform = KSystem::platformBeforeXP;
    for (const std::wstring &path : paths)
        KovaraGL::KGLSetupFileManager::ScheduleDeleteAtRestart(path.c_str());
    KSystem::g_infoPlatform.m_dwPlatform = nSaved;

    std::string written;
    bOk = ReadAll(ini, written) && bOk;
    if (bHadIni)
        WriteAll(ini, saved);
    else
        DeleteFileW(ini.c_str());
    bOk = WriteAll(out + L"wininit.ini", written) &&
          WriteAll(out + L"expected.txt",
                   std::string(reinterpret_cast<const char *>(expected.data()), expected.size() * sizeof(wchar_t))) &&
          bOk;
    KSystem::Finalize();
    return bOk ? 0 : 1;
}
