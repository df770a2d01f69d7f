// A small program whose resource section the PE writer's tests rebuild.
//
//   pe_rebuild_probe            exits with 0
//   pe_rebuild_probe N          checks its own resources as the tests wrote
//                               them: the named "RT_RCDATA" resource
//                               "IDR_ARCHIVE" of N bytes of the pattern
//                               (i * 7 + 3) mod 256, and the icon group
//                               "MAINICON" loadable at 32 x 32; exits with
//                               0, or 2-6 naming the first check that failed
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 0;
    const unsigned long nExpected = std::strtoul(argv[1], nullptr, 10);
    HRSRC hInfo = FindResourceW(nullptr, L"IDR_ARCHIVE", L"RT_RCDATA");
    if (hInfo == nullptr)
        return 2;
    if (SizeofResource(nullptr, hInfo) != nExpected)
        return 3;
    HGLOBAL hData = LoadResource(nullptr, hInfo);
    const unsigned char *p = hData != nullptr ? static_cast<const unsigned char *>(LockResource(hData)) : nullptr;
    if (p == nullptr)
        return 4;
    for (unsigned long i = 0; i < nExpected; ++i) {
        if (p[i] != static_cast<unsigned char>(i * 7 + 3))
            return 5;
    }
    HANDLE hIcon = LoadImageW(GetModuleHandleW(nullptr), L"MAINICON", IMAGE_ICON, 32, 32, 0);
    if (hIcon == nullptr)
        return 6;
    DestroyIcon(static_cast<HICON>(hIcon));
    return 0;
}
