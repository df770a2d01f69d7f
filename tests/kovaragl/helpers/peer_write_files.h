// What the peer writers share: the output folder from the command line and
// whole-file writes under a wide path.
#pragma once

#include <cstdio>
#include <string>

namespace PeerWrite {

// The argument as a wide path (the test scripts pass ASCII folders).
inline std::wstring Widen(const char *p)
{
    std::wstring s;
    while (*p)
        s += static_cast<wchar_t>(static_cast<unsigned char>(*p++));
    return s;
}

// Writes the bytes as the whole file; false when any part failed.
inline bool WriteFile(const std::wstring &path, const void *data, size_t size)
{
    FILE *pFile = _wfopen(path.c_str(), L"wb");
    if (pFile == nullptr)
        return false;
    const bool written = std::fwrite(data, 1, size, pFile) == size;
    return std::fclose(pFile) == 0 && written;
}

} // namespace PeerWrite
