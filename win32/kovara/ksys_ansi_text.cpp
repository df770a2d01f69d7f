/*
 * Converts a UTF-16 text to the system ANSI code page in two passes, one to measure and one to
 * write into an owned array.
 */
#include "win32/kovara/ksys_ansi_text.h"

#include "base/nsl_win32.h"

namespace KSystem {

KAnsiText::KAnsiText(const wchar_t *pwszText) : m_pszText(nullptr), m_bComplete(true), m_szEmpty{0}
{
    if (pwszText == nullptr)
        return;
    // From here each early return leaves an empty text, not null.
    m_pszText = m_szEmpty;
    // The length -1 makes the count include the terminator, so "abc" gives 4.
    const int n = ::WideCharToMultiByte(CP_ACP, 0, pwszText, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return;
    if (m_arrayText.Resize(static_cast<uint32_t>(n)) != 0)
    {
        m_bComplete = false;
        return;
    }
    char *pszBuffer = m_arrayText.GetBuffer();
    if (::WideCharToMultiByte(CP_ACP, 0, pwszText, -1, pszBuffer, n, nullptr, nullptr) <= 0)
        return;
    m_pszText = pszBuffer;
}

} // namespace KSystem
