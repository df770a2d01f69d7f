// The system-ANSI-code-page form of a UTF-16 text, for the library's calls
// of 8-bit system functions.  Null stays null; a text that does not convert
// (or finds no memory) becomes an empty text, so that a call never reads a
// half-converted one.
#pragma once

#include "common/kovara/ksys_array.h"

namespace KSystem {

class KAnsiText
{
public:
    explicit KAnsiText(const wchar_t *pwszText);
    KAnsiText(const KAnsiText &) = delete;
    KAnsiText &operator=(const KAnsiText &) = delete;

    // The converted text, null for a null one.
    const char *Get() const { return m_pszText; }
    // False when the memory for the text could not be had.
    bool IsComplete() const { return m_bComplete; }

private:
    KArray<char> m_arrayText;
    const char *m_pszText;
    bool m_bComplete;
    char m_szEmpty[1];
};

} // namespace KSystem
