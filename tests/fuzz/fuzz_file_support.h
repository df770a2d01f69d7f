// Fixture files of the readers that load documents from disk: writing
// bytes to a path, and a 24-bit BMP of 2 x 2 pixels as the smallest image
// asset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/nsl_win32.h"

namespace Fuzz {

inline void WriteFileBytes(const std::wstring &strPath, const void *pData, size_t nBytes)
{
    HANDLE h = ::CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD nWritten = 0;
    ::WriteFile(h, pData, (DWORD)nBytes, &nWritten, nullptr);
    ::CloseHandle(h);
}

inline void WriteFileBytes(const std::wstring &strPath, const std::string &bytes)
{
    WriteFileBytes(strPath, bytes.data(), bytes.size());
}

inline std::string TinyBmp()
{
    std::string s = "BM";
    auto put = [&s](uint32_t n) {
        for (int i = 0; i < 4; ++i)
            s.push_back((char)((n >> (8 * i)) & 0xFF));
    };
    put(70), put(0), put(54), put(40), put(2), put(2);
    s += std::string("\x01\x00\x18\x00", 4);
    put(0), put(16), put(2835), put(2835), put(0), put(0);
    s.append(16, '\x7f');
    return s;
}

} // namespace Fuzz
