// The cost of the single file-system calls the patch apply walk makes per
// file (drive test, opens that find or create a file, renames with and
// without write-through, the system's temporary names, a small CopyFileW),
// each the mean of 20 calls in a folder of 25 files.  Under Wine every call
// that reaches the server or the mount manager is dear; these figures show
// what bounds the apply against CopyFileW.
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "base/qvx_library.h"
#include "base/system/nsl_file_object.h"
#include <cstdio>
#include <string>

// Takes a time stamp before the first loop and after each one, so that neighbouring stamps enclose
// one kind of call. The loops depend on their order: the files made by the CREATE_NEW loop are
// reopened, renamed away and renamed back by the loops after it. The figures are printed once all
// loops are done, and then the files are deleted by name or pattern so that the folder can be
// removed.
int wmain()
{
    qvxInitializeLibrary();
    wchar_t szTemp[MAX_PATH + 1] = {0};
    ::GetTempPathW(MAX_PATH, szTemp);
    // GetTempPathW ends its path with a backslash, so none is added. The process id keeps runs at
    // the same time apart.
    const std::wstring base = std::wstring(szTemp) + L"file_call_bench_" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(base.c_str(), nullptr);
    for (int i = 0; i < 25; ++i) {
        HANDLE h = ::CreateFileW((base + L"\\f" + std::to_wstring(i)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        // Opened with no sharing, so the handle has to be closed before the loops can open f3.
        DWORD w; ::WriteFile(h, "abc", 3, &w, nullptr); ::CloseHandle(h);
    }
    const std::string a = std::string(NString((base + L"\\f3").c_str()));
    const std::wstring w3 = base + L"\\f3";
    const int N = 20;
    // Thirteen loops need fourteen stamps; a further loop needs a stamp here and a name at the
    // same place in names.
    double t[16]; int k = 0;
    t[k++] = Now();
    for (int i = 0; i < N; ++i) ::GetDriveTypeA("C:\\");
    t[k++] = Now();
    for (int i = 0; i < N; ++i) ::GetLogicalDrives();
    t[k++] = Now();
    for (int i = 0; i < N; ++i) { HANDLE h = ::CreateFileA(a.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr); ::CloseHandle(h); }
    t[k++] = Now();
    // f ends with each pass, so its destructor is part of the figure.
    for (int i = 0; i < N; ++i) { NRawFile f; f.Open(a.c_str(), NSLFileObject::modeRead); }
    t[k++] = Now();
    // Works on the text of the path alone and does not look for the file.
    for (int i = 0; i < N; ++i) { char b[300]; char *pp; ::GetFullPathNameA(a.c_str(), 300, b, &pp); }
    t[k++] = Now();
    // The names do not exist, so the open fails with INVALID_HANDLE_VALUE and there is nothing to
    // close.
    for (int i = 0; i < N; ++i) { HANDLE h = ::CreateFileW((base + L"\\missing" + std::to_wstring(i)).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr); (void)h; }
    t[k++] = Now();
    for (int i = 0; i < N; ++i) { HANDLE h = ::CreateFileW((base + L"\\new" + std::to_wstring(i)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr); ::CloseHandle(h); }
    t[k++] = Now();
    // The same names again: CREATE_ALWAYS now truncates files that are there instead of making
    // them.
    for (int i = 0; i < N; ++i) { HANDLE h = ::CreateFileW((base + L"\\new" + std::to_wstring(i)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr); ::CloseHandle(h); }
    t[k++] = Now();
    // With write-through the call returns only after the move has reached the disk.
    for (int i = 0; i < N; ++i) ::MoveFileExW((base + L"\\new" + std::to_wstring(i)).c_str(), (base + L"\\mv" + std::to_wstring(i)).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    t[k++] = Now();
    // Moves the files back to their first names, which the cleanup relies on.
    for (int i = 0; i < N; ++i) ::MoveFileExW((base + L"\\mv" + std::to_wstring(i)).c_str(), (base + L"\\new" + std::to_wstring(i)).c_str(), MOVEFILE_REPLACE_EXISTING);
    t[k++] = Now();
    // A unique number of 0 makes the system choose a free name and create an empty file there, so
    // twenty files remain.
    for (int i = 0; i < N; ++i) { wchar_t sz[MAX_PATH + 1]; ::GetTempFileNameW(base.c_str(), L"~pt", 0, sz); }
    t[k++] = Now();
    for (int i = 0; i < N; ++i) ::CopyFileW(w3.c_str(), (base + L"\\cp" + std::to_wstring(i)).c_str(), FALSE);
    t[k++] = Now();
    bool bKnown = true;
    // The call stands left of &&, so it is made in each pass even after a false result.
    for (int i = 0; i < N; ++i) bKnown = nslIsKnownDrive(L'C') && bKnown;
    t[k++] = Now();
    const char *names[] = {"GetDriveTypeA", "GetLogicalDrives", "CreateFileA open+close", "NRawFile::Open+Close", "GetFullPathNameA",
                           "CreateFileW missing", "CreateFileW CREATE_NEW+close", "CreateFileW CREATE_ALWAYS existing+close",
                           "MoveFileExW write-through", "MoveFileExW plain", "GetTempFileNameW", "CopyFileW 3 bytes",
                           "nslIsKnownDrive (remembered)"};
    // Loop i lies between stamps i and i + 1. A difference of 0.05 s over 20 calls prints as 2.50
    // ms.
    for (int i = 0; i + 1 < k; ++i) std::printf("%-40s %8.2f ms\n", names[i], (t[i + 1] - t[i]) * 1000 / N);
    if (!bKnown)
        std::printf("(drive C: was not known)\n");
    for (int i = 0; i < 25; ++i)
        ::DeleteFileW((base + L"\\f" + std::to_wstring(i)).c_str());
    for (int i = 0; i < N; ++i) {
        ::DeleteFileW((base + L"\\new" + std::to_wstring(i)).c_str());
        ::DeleteFileW((base + L"\\cp" + std::to_wstring(i)).c_str());
    }
    // The temporary names the system made.
    WIN32_FIND_DATAW found;
    // The system chose these names, so they are found by their prefix. RemoveDirectoryW fails on a
    // folder that still holds files.
    HANDLE hFind = ::FindFirstFileW((base + L"\\~pt*").c_str(), &found);
    if (hFind != INVALID_HANDLE_VALUE) {
        do
            ::DeleteFileW((base + L"\\" + found.cFileName).c_str());
        while (::FindNextFileW(hFind, &found));
        ::FindClose(hFind);
    }
    ::RemoveDirectoryW(base.c_str());
    qvxCloseLibrary();
    return 0;
}
