// Entry name of the legacy archive, the sort key of its directories.  The
// archive class publishes it as its member type QordaArchive::NFileName,
// which is also the class-name text of its record.
#pragma once

#include "base/ngen_string.h"

class NSL_EXPORT NQordaFileName : public NString
{
    NSL_DECLARE_RUNTIME_CLASS(NQordaFileName)

public:
    NQordaFileName() {}
    NQordaFileName(const char *pszText, int nLength) : NString(pszText, nLength) {}
    NQordaFileName(const char *pszText) : NString(pszText) {}
    NQordaFileName(const NString &string) : NString(string) {}
    NQordaFileName(const NQordaFileName &string) : NString(string) {}

    using NString::operator=;
    NQordaFileName &operator=(const NQordaFileName &string)
    {
        NString::operator=(string);
        return *this;
    }

    // Compares unsigned bytes with 'a'-'z' folded to 'A'-'Z'; a name that is
    // a prefix of the other sorts first.  A string without buffer and a null
    // name both count as the empty name.
    int Compare(const char *pszName) const;
    bool operator<(const char *pszName) const { return Compare(pszName) < 0; }
    bool operator>(const char *pszName) const { return Compare(pszName) > 0; }
};
