#include "base/nqorda_file_name.h"

// The record carries the name under which the archive publishes the class.
const NSLRuntimeClass NQordaFileName::m_RuntimeClass = {"QordaArchive::NFileName", &NString::m_RuntimeClass,
                                                       nullptr};
NSL_IMPLEMENT_CHAIN_(NQordaFileName, NString)
NSL_IMPLEMENT_QUERIES_(NQordaFileName)

namespace {

inline int FoldUpper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

} // namespace

int NQordaFileName::Compare(const char *pszName) const
{
    const unsigned char *pA = reinterpret_cast<const unsigned char *>(m_pBuffer != nullptr ? m_pBuffer : "");
    const unsigned char *pB = reinterpret_cast<const unsigned char *>(pszName != nullptr ? pszName : "");
    uint32_t nLength = m_pBuffer != nullptr ? m_nLength : 0;
    for (uint32_t i = 0; i < nLength; ++i) {
        int a = pA[i];
        int b = pB[i];
        if (a != b) {
            a = FoldUpper(a);
            b = FoldUpper(b);
            if (a != b)
                return a - b;
        } else if (b == 0) {
            // A zero byte inside this name met the other name's end: this
            // name is the longer one, and the other is not read further.
            return 1;
        }
    }
    return -static_cast<int>(pB[nLength]);
}
