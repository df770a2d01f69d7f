/*
 * Fills the session token from the system's random source, converts it to and from hexadecimal
 * text, and lets a window message through the message filter. Both system functions are looked up
 * at run time, so the program still starts where one is absent.
 */
#include "apps/kgl_write_protocol.h"

#include "base/nsl_win32.h"

namespace KovaraGL {

const wchar_t g_wszWriteDoneMessage[] = L"Nolvix4_WriteAsync_Done";

bool KGLWriteToken::Generate()
{
    typedef BOOLEAN(WINAPI * GenRandom)(PVOID, ULONG);
    HMODULE hAdvapi = GetModuleHandleW(L"advapi32.dll");
    if (hAdvapi == nullptr)
        hAdvapi = LoadLibraryW(L"advapi32.dll");
    // SystemFunction036 is the name under which advapi32 exports RtlGenRandom.
    GenRandom pfnRandom =
        hAdvapi != nullptr
            ? reinterpret_cast<GenRandom>(reinterpret_cast<void (*)()>(GetProcAddress(hAdvapi, "SystemFunction036")))
            : nullptr;
    if (pfnRandom == nullptr)
        return false;
    for (int nTry = 0; nTry < 16; ++nTry)
    {
        if (!pfnRandom(m_words, sizeof(m_words)))
            return false;
        // Draws again when either of the first two words came out 0, since IsSet requires both.
        if (IsSet())
            return true;
    }
    return false;
}

KSystem::KString KGLWriteToken::ToText() const
{
    KSystem::KString strText;
    for (uint32_t nWord : m_words)
    {
        KSystem::KString strWord;
        // Eight digits for each word keep the text at the fixed length FromText demands: 0x1F
        // becomes 0000001F.
        strWord.SetHex(nWord, 8);
        strText += strWord;
    }
    return strText;
}

bool KGLWriteToken::FromText(const wchar_t *pwszText)
{
    if (pwszText == nullptr || KSystem::KString::TextLength(pwszText) != 8 * writeTokenWords)
        return false;
    // Parsed into a local copy, so a bad digit leaves the token unchanged.
    uint32_t words[writeTokenWords] = {0, 0, 0, 0};
    for (int i = 0; i < 8 * static_cast<int>(writeTokenWords); ++i)
    {
        const int nDigit = KSystem::KString::HexDigitValue(pwszText[i]);
        if (nDigit < 0 || nDigit > 15)
            return false;
        // Digits 0 to 7 fill word 0, highest first: a final "1F" gives 1 * 16 + 15 = 31.
        words[i / 8] = (words[i / 8] << 4) | static_cast<uint32_t>(nDigit);
    }
    for (uint32_t i = 0; i < writeTokenWords; ++i)
        m_words[i] = words[i];
    return true;
}

void AllowWriteMessage(uint32_t nMessage)
{
    typedef BOOL(WINAPI * ChangeFilter)(UINT, DWORD);
    HMODULE hUser = GetModuleHandleW(L"user32.dll");
    ChangeFilter pfnChange = hUser != nullptr ? reinterpret_cast<ChangeFilter>(reinterpret_cast<void (*)()>(
                                                    GetProcAddress(hUser, "ChangeWindowMessageFilter")))
                                              : nullptr;
    if (pfnChange != nullptr)
        pfnChange(nMessage, 1); // MSGFLT_ADD
}

} // namespace KovaraGL
