// Plain text on the Windows clipboard, in the Unicode and ANSI formats.
#include "win32/kovaragl/window/kgl_clipboard.h"

#include "base/nsl_win32.h"

#include <string.h>

namespace KovaraGL {
namespace UI {
namespace Clipboard {

namespace {

Functions MakeRealFunctions()
{
    Functions functions;
    functions.pfnGetClipboardData = &::GetClipboardData;
    functions.pfnSetClipboardData = &::SetClipboardData;
    functions.pfnGlobalAlloc = &::GlobalAlloc;
    functions.pfnGlobalFree = &::GlobalFree;
    return functions;
}

Functions s_Functions = MakeRealFunctions();

// A moveable block of n bytes holding what the writer puts into it, or
// null when the block cannot be had or locked (nothing is left allocated).
template <typename Writer> HGLOBAL MakeBlock(size_t nBytes, Writer write)
{
    HGLOBAL hBlock = (HGLOBAL)s_Functions.pfnGlobalAlloc(GMEM_MOVEABLE, (unsigned long)nBytes);
    if (hBlock == nullptr)
        return nullptr;
    void *pBlock = ::GlobalLock(hBlock);
    if (pBlock == nullptr)
    {
        s_Functions.pfnGlobalFree(hBlock);
        return nullptr;
    }
    write(pBlock);
    ::GlobalUnlock(hBlock);
    return hBlock;
}

// Hands the block to the clipboard; a refused block is still ours and is
// freed here.
bool PutBlock(UINT nFormat, HGLOBAL hBlock)
{
    if (s_Functions.pfnSetClipboardData(nFormat, hBlock) != nullptr)
        return true;
    s_Functions.pfnGlobalFree(hBlock);
    return false;
}

} // namespace

Functions &GetFunctions()
{
    return s_Functions;
}

void ResetFunctions()
{
    s_Functions = MakeRealFunctions();
}

size_t BoundedTextLength(const wchar_t *pwszText, size_t nUnits)
{
    size_t n = 0;
    while (n < nUnits && pwszText[n] != 0)
        ++n;
    return n;
}

size_t BoundedTextLength(const char *pszText, size_t nBytes)
{
    const void *pZero = memchr(pszText, 0, nBytes);
    return pZero != nullptr ? (size_t)((const char *)pZero - pszText) : nBytes;
}

bool HasPlaneText()
{
    if (!::OpenClipboard(nullptr))
        return false;
    bool bText = s_Functions.pfnGetClipboardData(CF_UNICODETEXT) != nullptr ||
                 s_Functions.pfnGetClipboardData(CF_TEXT) != nullptr;
    ::CloseClipboard();
    return bText;
}

bool GetPlaneText(KSystem::KString &strText)
{
    if (!::OpenClipboard(nullptr))
        return false;
    bool bRead = false;
    if (HGLOBAL hUnicode = (HGLOBAL)s_Functions.pfnGetClipboardData(CF_UNICODETEXT))
    {
        // A Unicode block that cannot be locked ends the read: the ANSI
        // format is the clipboard's rendering of the same text.
        if (const wchar_t *pwsz = (const wchar_t *)::GlobalLock(hUnicode))
        {
            size_t nUnits = ::GlobalSize(hUnicode) / sizeof(wchar_t);
            strText.InitString(pwsz, (int)BoundedTextLength(pwsz, nUnits));
            ::GlobalUnlock(hUnicode);
            bRead = true;
        }
    }
    else if (HGLOBAL hAnsi = (HGLOBAL)s_Functions.pfnGetClipboardData(CF_TEXT))
    {
        if (const char *psz = (const char *)::GlobalLock(hAnsi))
        {
            size_t nBytes = BoundedTextLength(psz, ::GlobalSize(hAnsi));
            // SetMultiByte takes a length of 0 as empty, not as terminated.
            strText.SetMultiByte(psz, (int)nBytes);
            ::GlobalUnlock(hAnsi);
            bRead = true;
        }
    }
    ::CloseClipboard();
    return bRead;
}

bool SetPlaneText(const wchar_t *pwszText)
{
    if (!::OpenClipboard(nullptr))
        return false;
    const wchar_t *pwsz = pwszText != nullptr ? pwszText : L"";
    int nUnits = (int)wcslen(pwsz);
    int nAnsi = nUnits != 0 ? ::WideCharToMultiByte(CP_ACP, 0, pwsz, nUnits, nullptr, 0, nullptr, nullptr) : 0;
    if (nAnsi < 0)
        nAnsi = 0;
    HGLOBAL hAnsi = MakeBlock((size_t)nAnsi + 1, [&](void *pBlock) {
        char *psz = (char *)pBlock;
        int n = nAnsi != 0 ? ::WideCharToMultiByte(CP_ACP, 0, pwsz, nUnits, psz, nAnsi, nullptr, nullptr) : 0;
        psz[n > 0 ? n : 0] = 0;
    });
    HGLOBAL hUnicode = MakeBlock(((size_t)nUnits + 1) * sizeof(wchar_t),
                                 [&](void *pBlock) { memcpy(pBlock, pwsz, ((size_t)nUnits + 1) * sizeof(wchar_t)); });
    if (hAnsi == nullptr || hUnicode == nullptr)
    {
        if (hAnsi != nullptr)
            s_Functions.pfnGlobalFree(hAnsi);
        if (hUnicode != nullptr)
            s_Functions.pfnGlobalFree(hUnicode);
        ::CloseClipboard();
        return false;
    }
    // EmptyClipboard's answer needs no check of its own: without ownership
    // SetClipboardData refuses, and that is examined.
    ::EmptyClipboard();
    bool bAnsi = PutBlock(CF_TEXT, hAnsi);
    bool bUnicode = PutBlock(CF_UNICODETEXT, hUnicode);
    ::CloseClipboard();
    return bAnsi && bUnicode;
}

} // namespace Clipboard
} // namespace UI
} // namespace KovaraGL
