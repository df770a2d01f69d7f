// Probe of the test runner: two of these run at once against one prefix.
// Each writes into its own temporary folder and registry root, waits until
// the other has written too, and then checks that it sees only its own
// writings.  Exit code 0 means isolated; the text on standard error says
// what was seen otherwise.
//   runner_probe NAME SYNC_FOLDER PEER_NAME
#include "base/nsl_win32.h"
#include "tests/support/test_isolation.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool Exists(const std::wstring &path)
{
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool Touch(const std::wstring &path)
{
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(h);
    return true;
}

std::vector<std::wstring> FolderEntries(const std::wstring &folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE hFind = ::FindFirstFileW((folder + L"*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (::FindNextFileW(hFind, &data));
    ::FindClose(hFind);
    return names;
}

std::vector<std::wstring> RegistryValues(const std::wstring &key)
{
    std::vector<std::wstring> names;
    HKEY hKey = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t szName[256];
        DWORD cch = 256;
        if (::RegEnumValueW(hKey, i, szName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(szName, cch);
    }
    ::RegCloseKey(hKey);
    return names;
}

int Fail(const char *pszWhat)
{
    std::fprintf(stderr, "runner_probe: %s\n", pszWhat);
    return 1;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4)
        return Fail("usage: runner_probe NAME SYNC_FOLDER PEER_NAME");
    const std::wstring self = argv[1], sync = std::wstring(argv[2]) + L"\\", peer = argv[3];

    // Both probes write the same names: only isolation keeps them apart.
    const std::wstring &temp = nolvix_test::PrivateTempFolder();
    const std::wstring &reg = nolvix_test::PrivateRegistryRoot();
    if (temp.empty() || reg.empty())
        return Fail("no private temporary folder or registry root");
    wchar_t szTemp[MAX_PATH + 1] = {0};
    ::GetTempPathW(MAX_PATH, szTemp);
    if (temp != szTemp)
        return Fail("GetTempPath does not answer the private folder");
    if (!Touch(temp + L"probe-" + self + L".txt"))
        return Fail("cannot write into the temporary folder");
    HKEY hKey = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, reg.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey,
                          nullptr) != ERROR_SUCCESS)
        return Fail("cannot create the registry root");
    const DWORD one = 1;
    const LONG nSet = ::RegSetValueExW(hKey, (L"probe-" + self).c_str(), 0, REG_DWORD,
                                       reinterpret_cast<const BYTE *>(&one), sizeof one);
    ::RegCloseKey(hKey);
    if (nSet != ERROR_SUCCESS)
        return Fail("cannot write into the registry root");

    // Meet the peer: both have written before either looks.
    if (!Touch(sync + self + L".ready"))
        return Fail("cannot write into the meeting folder");
    for (int i = 0; !Exists(sync + peer + L".ready"); ++i) {
        if (i >= 1800)
            return Fail("the peer never came (did the two probes run at once?)");
        ::Sleep(100);
    }

    int rc = 0;
    const std::vector<std::wstring> files = FolderEntries(temp);
    if (files.size() != 1 || files[0] != L"probe-" + self + L".txt")
        rc = Fail("the temporary folder holds another process's files");
    const std::vector<std::wstring> values = RegistryValues(reg);
    if (values.size() != 1 || values[0] != L"probe-" + self)
        rc = Fail("the registry root holds another process's values");
    // Stay until the peer has looked too, so neither cleans up under the other.
    Touch(sync + self + L".done");
    for (int i = 0; !Exists(sync + peer + L".done") && i < 1800; ++i)
        ::Sleep(100);
    return rc;
}
