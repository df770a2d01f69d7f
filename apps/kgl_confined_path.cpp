/*
 * Decides by text and by file attributes whether a path stays where it belongs.
 * IsConfinedRelativePath looks at the text alone, while IsPathInsideFolder expands path and folder
 * through FullPath, compares them unit by unit and then looks for reparse points on the way down.
 * Both use HasDotSegment on the path as given, because the full form has such parts already
 * resolved.
 */
#include "apps/kgl_confined_path.h"

#include "base/nsl_win32.h"

#include <string>

namespace KovaraGL {

namespace {

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// Folds only a to z, so the result does not depend on the locale.
wchar_t Fold(wchar_t c)
{
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

std::wstring FullPath(const wchar_t *pwszPath)
{
    std::wstring full(MAX_PATH, L'\0');
    for (int nTry = 0; nTry < 2; ++nTry)
    {
        const DWORD n = GetFullPathNameW(pwszPath, static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0)
            return std::wstring();
        // On success the count excludes the terminator and is below the buffer size; otherwise it
        // is the size needed, terminator included, and the second try uses it.
        if (n < full.size())
        {
            full.resize(n);
            for (wchar_t &c : full)
                if (c == L'/')
                    c = L'\\';
            // Stops at three units so that a drive root such as "C:\" keeps its separator.
            while (full.size() > 3 && full.back() == L'\\')
                full.pop_back();
            return full;
        }
        full.assign(n, L'\0');
    }
    return std::wstring();
}

bool IsReparsePoint(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A path that does not exist has no attributes and counts as no reparse point, so folders
    // still to be created pass.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

} // namespace

bool HasDotSegment(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return false;
    const wchar_t *p = pwszPath;
    while (*p != 0)
    {
        const wchar_t *pEnd = p;
        while (*pEnd != 0 && !IsSeparator(*pEnd))
            ++pEnd;
        const ptrdiff_t n = pEnd - p;
        if ((n == 1 && p[0] == L'.') || (n == 2 && p[0] == L'.' && p[1] == L'.'))
            return true;
        p = *pEnd != 0 ? pEnd + 1 : pEnd;
    }
    return false;
}

bool IsConfinedRelativePath(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || pwszPath[0] == 0 || IsSeparator(pwszPath[0]))
        return false;
    const int nLength = KSystem::KString::TextLength(pwszPath);
    if (nLength > static_cast<int>(MaxConfinedPathUnits))
        return false;
    for (int i = 0; i < nLength; ++i)
        if (pwszPath[i] == L':')
            return false;
    return !HasDotSegment(pwszPath);
}

KSystem::KString CanonicalPath(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || pwszPath[0] == 0 ||
        KSystem::KString::TextLength(pwszPath) > static_cast<int>(MaxConfinedPathUnits))
        return KSystem::KString();
    const std::wstring full = FullPath(pwszPath);
    return KSystem::KString(full.c_str(), static_cast<int>(full.size()));
}

bool IsPathInsideFolder(const wchar_t *pwszPath, const wchar_t *pwszFolder, bool bAllowFolder)
{
    if (pwszPath == nullptr || pwszFolder == nullptr || HasDotSegment(pwszPath) ||
        KSystem::KString::TextLength(pwszPath) > static_cast<int>(MaxConfinedPathUnits))
        return false;
    const std::wstring path = FullPath(pwszPath);
    const std::wstring folder = FullPath(pwszFolder);
    if (path.empty() || folder.empty() || path.size() < folder.size())
        return false;
    for (size_t i = 0; i < folder.size(); ++i)
        if (Fold(path[i]) != Fold(folder[i]))
            return false;
    // Becomes the index of the first unit below the folder: 7 for "C:\App", 3 for "C:\".
    size_t nStart = folder.size();
    if (path.size() == folder.size())
        return bAllowFolder;
    // "C:\" keeps its separator; any other folder must be followed by one.
    if (folder.back() != L'\\')
    {
        // For folder "C:\App" and path "C:\AppData\x", unit 6 is "D", so a mere common prefix is
        // refused.
        if (path[nStart] != L'\\')
            return false;
        ++nStart;
    }
    // Every folder on the way below the given one, the last component (the
    // operation's own target) excepted.
    for (size_t i = nStart; i < path.size(); ++i)
        if (path[i] == L'\\' && IsReparsePoint(path.substr(0, i)))
            return false;
    return true;
}

} // namespace KovaraGL
