// Key order of the wide-string tag arrays, and the wide-string instances of
// the array templates that the base library itself uses.
#include "base/ntag_sort_array.h"

namespace {

// Unsigned UTF-16 units in order; when one key is a prefix of the other,
// the shorter sorts first.
int CompareUnits(const wchar_t *a, uint32_t na, const wchar_t *b, uint32_t nb)
{
    const uint32_t n = na < nb ? na : nb;
    for (uint32_t i = 0; i < n; ++i) {
        const int ua = static_cast<uint16_t>(a[i]);
        const int ub = static_cast<uint16_t>(b[i]);
        if (ua != ub)
            return ua - ub;
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

uint32_t TextLength(const wchar_t *pszText)
{
    uint32_t n = 0;
    if (pszText != nullptr) {
        while (pszText[n] != 0)
            ++n;
    }
    return n;
}

} // namespace

int NTagKeyCompare<NWideString>::Compare(const NWideString &a, const NWideString &b)
{
    return CompareUnits(a, a.GetLength(), b, b.GetLength());
}

int NTagKeyCompare<NWideString>::Compare(const NWideString &a, const wchar_t *pszText)
{
    return CompareUnits(a, a.GetLength(), pszText, TextLength(pszText));
}

template class NPtrObjArray<NWideString>;
template class NObjArray<NWideString>;
template class NTaggedElement<NWideString, NWideString>;
template class NPtrObjArray<NTaggedElement<NWideString, NWideString>>;
template class NObjArray<NTaggedElement<NWideString, NWideString>>;
template class NTagSortArray<NWideString, NWideString>;
template class NWStrTagArray<NWideString>;
