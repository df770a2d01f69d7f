// The wide string's conversions through the system's ANSI code page (Shift-JIS
// on a Japanese system).
#include "common/kovara/ksys_string.h"

#include "base/nsl_win32.h"

namespace KSystem {

// Converts between the string's wide units and ANSI bytes in two system calls: the first, without
// a target, gives the size, and the second fills a buffer made for it. The string's length never
// counts the terminator. Appending and operator+ follow the same pattern.
void KString::SetMultiByte(const char *pszText, int nLength)
{
    if (pszText == nullptr)
    {
        FreeString();
        return;
    }
    if (nLength < 0)
        nLength = -1;
    // The system call fails on a length of 0, so that case is settled here. "abc" gives 4 with
    // length -1 and 3 with length 3; both end as 3 units.
    int n = nLength != 0 ? MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pszText, nLength, nullptr, 0)
                         : 0;
    // A terminated source is counted with its terminator.
    uint32_t nUnits = n <= 0 ? 0 : (nLength < 0 ? (uint32_t)n - 1 : (uint32_t)n);
    if (!MakeRoom(nUnits))
        return;
    if (nUnits != 0 &&
        MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pszText, nLength, m_pBuffer, (int)nUnits + 1) <= 0)
        nUnits = 0;
    m_nLength = nUnits;
    Terminate();
}

void KString::AppendMultiByte(const char *pszText)
{
    if (pszText == nullptr)
        return;
    int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pszText, -1, nullptr, 0);
    if (n <= 1)
        return;
    uint32_t nUnits = (uint32_t)n - 1;
    // The sum is taken in 64 bits, since a 32-bit one could wrap and pass the test.
    if (m_nLength + (uint64_t)nUnits >= 0x7FFFFFFFu || !MakeRoom(m_nLength + nUnits))
        return;
    // The conversion writes the terminator too, into the unit kept for it.
    if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pszText, -1, m_pBuffer + m_nLength,
                            (int)nUnits + 1) <= 0)
    {
        // The length is unchanged, so this cuts off whatever the failed call wrote behind the old
        // text.
        Terminate();
        return;
    }
    m_nLength += nUnits;
    Terminate();
}

char *KString::ToMultiByte(KArray<char> &arrayBytes) const
{
    if (m_pBuffer == nullptr)
    {
        arrayBytes.RemoveAll();
        return nullptr;
    }
    int n = m_nLength != 0 ? WideCharToMultiByte(CP_ACP, 0, m_pBuffer, (int)m_nLength, nullptr, 0,
                                                 nullptr, nullptr)
                           : 0;
    if (n < 0)
        n = 0;
    if (arrayBytes.Resize((uint32_t)n + 1) != 0)
        return nullptr;
    if (n != 0 && WideCharToMultiByte(CP_ACP, 0, m_pBuffer, (int)m_nLength, arrayBytes.GetBuffer(),
                                      n, nullptr, nullptr) <= 0)
        n = 0;
    arrayBytes[(uint32_t)n] = 0;
    // The zero is left out of the length: "ab" gives length 2.
    arrayBytes.Resize((uint32_t)n);
    return arrayBytes.GetBuffer();
}

KArray<char> KString::ToMultiByte() const
{
    KArray<char> arrayBytes;
    // A string without a buffer gives an empty array; otherwise the length grows by one to count
    // the terminator.
    if (ToMultiByte(arrayBytes) != nullptr)
        arrayBytes.Resize(arrayBytes.GetLength() + 1);
    return arrayBytes;
}

KString operator+(const KString &left, const char *pszRight)
{
    KString result(left);
    result.AppendMultiByte(pszRight);
    return result;
}

} // namespace KSystem
