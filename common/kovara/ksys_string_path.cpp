// File-path members of KSystem::KString: splitting, joining, making relative
// and normalising paths and URLs held as wide strings.
#include "common/kovara/ksys_string.h"

namespace KSystem {

namespace {

// Both slashes separate whatever sep is, so a path that mixes them, such as a\b/c, splits at each
// one. A sep other than the slashes only adds a third separator.
inline bool IsSeparator(wchar_t c, wchar_t sep)
{
    return c == L'/' || c == L'\\' || c == sep;
}

// The index just after the first ':' that comes before any separator of the
// units; 0 when there is none.
uint32_t DriveEnd(const wchar_t *p, uint32_t n, wchar_t sep)
{
    for (uint32_t i = 0; i < n; ++i)
    {
        if (p[i] == L':')
            return i + 1;
        if (IsSeparator(p[i], sep))
            return 0;
    }
    return 0;
}

// The index of the first separator at or after i, or n.
uint32_t NextSeparator(const wchar_t *p, uint32_t i, uint32_t n, wchar_t sep)
{
    while (i < n && !IsSeparator(p[i], sep))
        ++i;
    return i;
}

} // namespace

// One past the last separator: 0 when there is none, and the length when the path ends with one,
// which makes the name empty. The other splitting methods take their cut from here, so they agree
// on where the name starts.
int KString::GetFileNameIndex(wchar_t sep) const
{
    uint32_t nName = 0;
    for (uint32_t i = 0; i < m_nLength; ++i)
        if (IsSeparator(m_pBuffer[i], sep))
            nName = i + 1;
    return (int)nName;
}

// The search starts at the file name, so a dot in a directory does not count: "a.b/c" has no
// extension. The last dot wins, and "a.tar.gz" gives 6. Without a dot the length is returned,
// which points at the terminator and reads as an empty extension.
int KString::GetFileExtensionIndex(wchar_t sep) const
{
    int nDot = -1;
    for (uint32_t i = (uint32_t)GetFileNameIndex(sep); i < m_nLength && m_pBuffer[i] != 0; ++i)
        if (m_pBuffer[i] == L'.')
            nDot = (int)i;
    return nDot < 0 ? (int)m_nLength : nDot + 1;
}

// The pointer leads into this string's own buffer and holds only until the string is changed or
// destroyed.
const wchar_t *KString::GetFileNamePart(wchar_t sep) const
{
    if (m_pBuffer == nullptr)
        return L"";
    return m_pBuffer + GetFileNameIndex(sep);
}

const wchar_t *KString::GetFileExtensionPart(wchar_t sep) const
{
    if (m_pBuffer == nullptr)
        return L"";
    return m_pBuffer + GetFileExtensionIndex(sep);
}

// The trailing separator stays with the directory: "C:\dir\a.txt" is cut at 7. Directory and name
// part together therefore give back the whole path.
KString KString::GetFileDirectoryPart(wchar_t sep) const
{
    return Left(GetFileNameIndex(sep));
}

// Cuts at the last dot of the name, so "a.tar.gz" gives "a.tar" and a name without a dot is
// returned whole. A name whose only dot comes first, such as ".cfg", has an empty title.
KString KString::GetFileTitlePart(wchar_t sep) const
{
    const int nName = GetFileNameIndex(sep);
    int nEnd = (int)m_nLength;
    for (int i = nName; i < (int)m_nLength; ++i)
        if (m_pBuffer[i] == L'.')
            nEnd = i;
    return Middle(nName, nEnd - nName);
}

KString KString::GetFileDrivePart(wchar_t sep) const
{
    return Left((int)DriveEnd(m_pBuffer, m_nLength, sep));
}

KString KString::OffsetFilePath(const KString &strRelative, wchar_t sep) const
{
    // The buffer is terminated behind its last unit.
    return OffsetFilePath(strRelative.m_pBuffer, sep);
}

// An empty relative path returns a copy of this one, and a path with its own drive or scheme
// replaces this one altogether. A rooted path keeps only the drive of this one; anything else is
// appended behind a separator.
KString KString::OffsetFilePath(const wchar_t *pwszRelative, wchar_t sep) const
{
    const uint32_t nRelative = (uint32_t)TextLength(pwszRelative);
    if (nRelative == 0)
        return *this;
    if (DriveEnd(pwszRelative, nRelative, sep) != 0)
        return KString(pwszRelative, (int)nRelative);
    if (IsSeparator(pwszRelative[0], sep))
    {
        // With the base "C:\a" and the path "\b" this is 2, and the result is "C:\b".
        const uint32_t nDrive = DriveEnd(m_pBuffer, m_nLength, L'\\');
        KString result = Left((int)nDrive);
        // A URL base such as "scheme://host" keeps its double slash before a
        // rooted path.
        if (pwszRelative[0] == L'/' && nDrive + 2 <= m_nLength && m_pBuffer[nDrive] == L'/' &&
            m_pBuffer[nDrive + 1] == L'/')
            result.AppendChar(L'/');
        result.AppendText(pwszRelative, (int)nRelative);
        return result;
    }
    KString result(*this);
    // An empty base gets no separator, since that would turn a relative path into a rooted one.
    if (m_nLength != 0 && !IsSeparator(m_pBuffer[m_nLength - 1], sep))
        result.AppendChar(sep);
    result.AppendText(pwszRelative, (int)nRelative);
    return result;
}

// This string is the base directory, with or without a closing separator. From "C:\a\c" the path
// "C:\a\b\f.txt" becomes "..\b\f.txt": c and n both stop at 5, one base segment is left to climb,
// and the rest of the full path follows.
KString KString::RelativeFilePath(const wchar_t *pwszFullPath, int nAscendLimit, wchar_t sep) const
{
    KString result;
    const uint32_t nFull = (uint32_t)TextLength(pwszFullPath);
    if (nFull == 0)
        return result;
    const wchar_t *pBase = m_pBuffer;
    const uint32_t nBase = m_nLength;

    // The common leading segments: c in the full path, n in the base.
    uint32_t c = 0;
    uint32_t n = 0;
    uint32_t nSegment = 0;
    for (;;)
    {
        const uint32_t i = NextSeparator(pwszFullPath, nSegment, nFull, sep);
        // A base shorter than the segment's end cannot contain it, and the test also keeps
        // pBase[i] within the text.
        if (nBase < i)
            break;
        bool fCommon = i == nBase || IsSeparator(pBase[i], sep);
        // The comparison is unit by unit from the start, so letter case and the kind of slash in
        // earlier segments must match as well.
        for (uint32_t k = 0; fCommon && k < i; ++k)
            fCommon = pwszFullPath[k] == pBase[k];
        if (!fCommon)
            break;
        // When the base ends exactly at i this is one past its length, which the tests below read
        // as nothing left to climb.
        n = i + 1;
        if (i < nFull)
        {
            c = i + 1;
            nSegment = i + 1;
            continue;
        }
        c = i;
        break;
    }

    // One ".." for each base segment that is not shared.
    for (int nLevel = 0; nLevel < nAscendLimit && n < nBase; ++nLevel)
    {
        const uint32_t nNext = NextSeparator(pBase, n, nBase, sep);
        result.AppendText(L"..");
        result.AppendChar(sep);
        n = nNext + 1;
    }
    // The limit ran out before the base was climbed, so the full path is returned unchanged.
    if (n < nBase)
        return KString(pwszFullPath, (int)nFull);
    result.AppendText(pwszFullPath + c, (int)(nFull - c));
    return result;
}

KString KString::GetFindPattern() const
{
    KString result(*this);
    if (m_nLength != 0 && m_pBuffer[m_nLength - 1] != L'\\' && m_pBuffer[m_nLength - 1] != L'/')
        result.AppendChar(L'\\');
    result.AppendText(L"*.*");
    return result;
}

void KString::NormalizeFilePath(wchar_t sep)
{
    if (m_pBuffer == nullptr)
        return;
    wchar_t *p = m_pBuffer;
    uint32_t n = m_nLength;
    // Removes [from, to) in place.
    auto remove = [&](uint32_t nFrom, uint32_t nTo) {
        // Copying upwards is right for the overlap, because the target lies below the source.
        for (uint32_t k = nTo; k < n; ++k)
            p[nFrom + k - nTo] = p[k];
        n -= nTo - nFrom;
    };
    uint32_t j = 0;
    for (;;)
    {
        const uint32_t e = NextSeparator(p, j, n, sep);
        // The last segment has no separator behind it and is kept as it stands, even when it is
        // "." or "..".
        if (e >= n)
            break;
        const uint32_t nSegment = e - j;
        if (nSegment == 1 && p[j] == L'.')
        {
            // j stays where it is, because the next segment has moved down to it.
            remove(j, e + 1);
        }
        else if (nSegment == 2 && p[j] == L'.' && p[j + 1] == L'.')
        {
            // The segment before ends with the separator at j - 1.
            uint32_t nStart = 0;
            if (j > 0)
            {
                for (uint32_t k = j - 1; k > 0; --k)
                    if (IsSeparator(p[k - 1], sep))
                    {
                        nStart = k;
                        break;
                    }
            }
            // Takes out the segment before together with the "..": "a\b\..\c" loses units 2 to 6
            // and becomes "a\c".
            remove(nStart, e + 1);
            j = nStart;
        }
        else
        {
            j = e + 1;
        }
    }
    // The removals shortened only the local count, so the length and the terminator are brought up
    // to date here.
    m_nLength = n;
    Terminate();
}

} // namespace KSystem
