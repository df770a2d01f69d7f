#include "app_test_support.h"

#include "base/nsl_win32.h"
#include "codec/kgl_simple_crypt32_context.h"
#include "tests/support/test_isolation.h"

#include <cstdio>

namespace AppsTest {

namespace {
uint32_t g_nFixedMultiplier = 0;

bool AnswerFixed(uint32_t *pValue)
{
    *pValue = g_nFixedMultiplier;
    return true;
}
} // namespace

std::string Utf8(const std::wstring &text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), n, nullptr, nullptr);
    bytes.resize(bytes.size() - 1);
    return bytes;
}

std::string HttpAnswer(const std::string &body)
{
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::wstring TempPath(const std::wstring &name)
{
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
    while ((n = fread(buffer, 1, sizeof(buffer), pFile)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(pFile);
    return bytes;
}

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

void RemoveTree(const std::wstring &path)
{
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE)
    {
        do
        {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring child = path + L"\\" + name;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                RemoveTree(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    RemoveDirectoryW(path.c_str());
}

FixedMultiplier::FixedMultiplier(uint32_t nValue)
{
    g_nFixedMultiplier = nValue;
    m_pfnOld = Qorda::KGLSimpleCrypt32Context::SetMultiplierHook(AnswerFixed);
}

FixedMultiplier::~FixedMultiplier()
{
    Qorda::KGLSimpleCrypt32Context::SetMultiplierHook(m_pfnOld);
}

} // namespace AppsTest
