// File-name wildcard matching.
#include "common/kovara/ksys_file_interface.h"

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

namespace KSystem {

namespace {

wchar_t FoldASCII(wchar_t c) { return (c >= L'a' && c <= L'z') ? (wchar_t)(c - L'a' + L'A') : c; }

// The pattern rest is exactly ".*".
bool IsTrailingAnyExtension(const wchar_t *pwszPattern)
{
    return pwszPattern[0] == L'.' && pwszPattern[1] == L'*' && pwszPattern[2] == 0;
}

} // namespace

// Whether pattern[j..] matches name[i..] is computed for every j and i,
// from the ends backwards, keeping the rows of two name positions: time grows
// with the product of the lengths and no pattern can make it blow up.
//   '*'   any run of characters (none included); '*' followed by a final
//         ".*" matches the rest of any name
//   '?'   one character or none
//   ".*"  at the end of the pattern also matches the end of the name (a
//         name without extension matches "name.*")
// Other characters match when equal after folding 'a'-'z' onto 'A'-'Z'.
bool MatchWildcard(const wchar_t *pwszPattern, const wchar_t *pwszName)
{
    if (pwszPattern == nullptr)
        pwszPattern = L"";
    if (pwszName == nullptr)
        pwszName = L"";
    const uint32_t nPattern = (uint32_t)KString::TextLength(pwszPattern);
    const uint32_t nName = (uint32_t)KString::TextLength(pwszName);

    KArray<uint8_t> arrayRows;
    if (arrayRows.Resize(2 * (nPattern + 1)) != 0)
        return false;
    uint8_t *pNext = arrayRows.GetBuffer(); // row i + 1
    uint8_t *pRow = pNext + nPattern + 1;   // row i

    for (uint32_t i = nName + 1; i-- > 0;)
    {
        const bool fEnd = i == nName;
        pRow[nPattern] = fEnd ? 1 : 0;
        for (uint32_t j = nPattern; j-- > 0;)
        {
            const wchar_t c = pwszPattern[j];
            bool fMatch;
            if (c == L'*')
            {
                fMatch = pwszPattern[j + 1] == 0 || IsTrailingAnyExtension(pwszPattern + j + 1) || pRow[j + 1] != 0 ||
                         (!fEnd && pNext[j] != 0);
            }
            else if (c == L'?')
                fMatch = pRow[j + 1] != 0 || (!fEnd && pNext[j + 1] != 0);
            else if (fEnd && IsTrailingAnyExtension(pwszPattern + j))
                fMatch = true;
            else
                fMatch = !fEnd && FoldASCII(c) == FoldASCII(pwszName[i]) && pNext[j + 1] != 0;
            pRow[j] = fMatch ? 1 : 0;
        }
        uint8_t *pSwap = pNext;
        pNext = pRow;
        pRow = pSwap;
    }
    return pNext[0] != 0;
}

} // namespace KSystem
