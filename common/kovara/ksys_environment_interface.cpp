// The part of the environment interface that it implements itself.
#include "common/kovara/ksys_environment_interface.h"

// The interface's class-name text carries no namespace.
const NSLRuntimeClass KSystem::KEnvironmentInterface::m_RuntimeClass = {"KEnvironmentInterface", &NSLObject::m_RuntimeClass,
                                                                        nullptr};
NSL_IMPLEMENT_CHAIN_(KSystem::KEnvironmentInterface, NSLObject)
NSL_IMPLEMENT_QUERIES_(KSystem::KEnvironmentInterface)

namespace KSystem {

// Null until an environment is installed. The static functions below copy it to a local once and
// test that, so each call works with one environment and has a defined result without one.
KEnvironmentInterface *KEnvironmentInterface::m_pDefault = nullptr;

namespace {

bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

// A segment Windows reads as the parent folder: two dots or more, with
// nothing but dots and spaces (the system drops trailing dots and spaces of
// a name).
bool IsParentSegment(const wchar_t *p, int n)
{
    // A name such as ".. ." gives three dots and counts as a parent, while "..a" fails at the
    // letter and a lone "." stays below the two needed.
    int nDots = 0;
    for (int i = 0; i < n; ++i)
    {
        if (p[i] == L'.')
            ++nDots;
        else if (p[i] != L' ')
            return false;
    }
    return nDots >= 2;
}

// Whether the ".." segments of the path climb above its start.
bool ClimbsAboveRoot(const wchar_t *pwszPath)
{
    // The depth is tested at each step, not at the end: "a\..\b" goes 1, 0, 1 and passes, but
    // "..\a" is caught at -1 although it would finish at 0.
    int nDepth = 0;
    const wchar_t *p = pwszPath;
    while (*p != 0)
    {
        while (IsSlash(*p))
            ++p;
        const wchar_t *pStart = p;
        while (*p != 0 && !IsSlash(*p))
            ++p;
        const int n = (int)(p - pStart);
        // A path that ends in a slash leaves an empty last segment; like ".", it does not change
        // the depth.
        if (n == 0 || (n == 1 && pStart[0] == L'.'))
            continue;
        if (IsParentSegment(pStart, n))
        {
            if (--nDepth < 0)
                return true;
        }
        else
            ++nDepth;
    }
    return false;
}

} // namespace

// Without fAcceptOtherDirs the text through the first colon and the slashes after it are cut off,
// so "C:\save\a.dat" maps to "save\a.dat". With it the path is kept as given, but the climb test
// still applies. On false, strMapped is left unchanged.
bool KEnvironmentInterface::MapSaveDirPath(KString &strMapped, const wchar_t *pwszPath, bool fAcceptOtherDirs)
{
    if (pwszPath == nullptr)
        return false;
    const wchar_t *p = pwszPath;
    if (!fAcceptOtherDirs)
    {
        for (const wchar_t *q = pwszPath; *q != 0; ++q)
            if (*q == L':')
            {
                p = q + 1;
                break;
            }
        // Runs without a drive too, so "\save\a.dat" also becomes relative.
        while (IsSlash(*p))
            ++p;
        // A second drive or scheme would be opened where it points.
        for (const wchar_t *q = p; *q != 0; ++q)
            if (*q == L':')
                return false;
    }
    // Tested on what follows the cut prefix; otherwise "C:" would count as a folder and let one
    // ".." too many through.
    if (ClimbsAboveRoot(p))
        return false;
    strMapped = p;
    return true;
}

KEnvironmentInterface::~KEnvironmentInterface() {}

uint32_t KEnvironmentInterface::GetOnlineDocumentLimit() { return DefaultOnlineDocumentLimit; }

uint32_t KEnvironmentInterface::GetDefaultOnlineDocumentLimit()
{
    KEnvironmentInterface *pEnvironment = m_pDefault;
    return pEnvironment != nullptr ? pEnvironment->GetOnlineDocumentLimit() : DefaultOnlineDocumentLimit;
}

// Splits the pattern at its last slash: "sys\*.dat" lists folder "sys" of each archive, keeps the
// names that match "*.dat" and returns them as "sys\name". A name found in two archives is added
// twice. The result is 0 even when nothing matches.
int KEnvironmentInterface::ListArchiveFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszPattern)
{
    arrayNames.RemoveAll();
    const int nPattern = pwszPattern != nullptr ? KString::TextLength(pwszPattern) : 0;
    // Ends at -1 when there is no slash, which makes the mask below start at 0 and span the whole
    // pattern.
    int nSlash = nPattern - 1;
    while (nSlash >= 0 && pwszPattern[nSlash] != L'\\' && pwszPattern[nSlash] != L'/')
        --nSlash;
    KString strDirectory;
    // A slash at index 0 leaves the folder empty, so "\*.dat" gives names without a prefix.
    if (nSlash > 0)
        strDirectory.SetString(pwszPattern, nSlash);
    KString strMask;
    if (nPattern > 0)
        strMask.SetString(pwszPattern + nSlash + 1, nPattern - nSlash - 1);
    // GetBuffer can be null, so the calls below get an empty text instead.
    const wchar_t *pwszMask = strMask.GetBuffer() != nullptr ? strMask.GetBuffer() : L"";
    const wchar_t *pwszDirectory = strDirectory.GetBuffer() != nullptr ? strDirectory.GetBuffer() : L"";

    KObjectArray<KString> arrayListed;
    const unsigned int nCount = GetArchiveCount();
    for (unsigned int i = 0; i < nCount; ++i)
    {
        KFileOpener *pOpener = GetArchiveAt(i);
        if (pOpener == nullptr)
            continue;
        // The list is reused for each archive; names left from the previous one would be matched
        // again.
        arrayListed.RemoveAll();
        pOpener->ListFiles(arrayListed, pwszDirectory);
        for (uint32_t j = 0; j < arrayListed.GetLength(); ++j)
        {
            KString *pName = arrayListed.GetAt(j);
            if (pName == nullptr)
                continue;
            const wchar_t *pwszName = pName->GetBuffer() != nullptr ? pName->GetBuffer() : L"";
            if (!MatchWildcard(pwszMask, pwszName))
                continue;
            KString *pEntry = new KString;
            if (pEntry == nullptr)
                continue;
            if (strDirectory.GetLength() != 0)
            {
                *pEntry = strDirectory;
                pEntry->AppendChar(L'\\');
                pEntry->Append(*pName);
            }
            else
                *pEntry = *pName;
            // A negative result means the array did not take the entry, so it is still ours to
            // delete.
            if (arrayNames.Add(pEntry) < 0)
                delete pEntry;
        }
    }
    return 0;
}

bool KEnvironmentInterface::GetDefaultEnvironmentString(KString &strValue, const wchar_t *pwszPath)
{
    KEnvironmentInterface *pEnvironment = m_pDefault;
    if (pEnvironment == nullptr)
        return false;
    // The lookup fills a local, so strValue keeps its text until the search is over and pwszPath
    // may point into it. It is then overwritten even when nothing was found; only a missing
    // environment leaves it as it was.
    KString strFound;
    const bool fFound = pEnvironment->GetEnvironmentString(strFound, pwszPath);
    strValue = strFound;
    return fFound;
}

void KEnvironmentInterface::GetDefaultApplicationName(KString &strName)
{
    // Without an environment strName keeps what the caller put there, so a caller that needs a
    // known value sets it first.
    if (KEnvironmentInterface *pEnvironment = m_pDefault)
        pEnvironment->GetApplicationName(strName);
}

void KEnvironmentInterface::SetDefaultApplicationName(const wchar_t *pwszName)
{
    if (KEnvironmentInterface *pEnvironment = m_pDefault)
        pEnvironment->SetApplicationName(pwszName);
}

bool KEnvironmentInterface::IsDefaultJITCompilerEnabled()
{
    KEnvironmentInterface *pEnvironment = m_pDefault;
    return pEnvironment != nullptr && pEnvironment->IsEnabledKovara2JITCompiler();
}

void KEnvironmentInterface::EnableDefaultJITCompiler(bool fEnable)
{
    // Without an environment the request is dropped, not kept for one installed later; the other
    // setters here behave alike.
    if (KEnvironmentInterface *pEnvironment = m_pDefault)
        pEnvironment->EnableKovara2JITCompiler(fEnable);
}

bool KEnvironmentInterface::IsDefaultJITBoundaryEnabled()
{
    KEnvironmentInterface *pEnvironment = m_pDefault;
    return pEnvironment != nullptr && pEnvironment->IsEnabledKovara2JITBoundary();
}

void KEnvironmentInterface::EnableDefaultJITBoundary(bool fEnable)
{
    if (KEnvironmentInterface *pEnvironment = m_pDefault)
        pEnvironment->EnableKovara2JITBoundary(fEnable);
}

bool KEnvironmentInterface::CanDefaultOpenAllFileForWriting()
{
    KEnvironmentInterface *pEnvironment = m_pDefault;
    // With no environment to ask, the answer is no.
    return pEnvironment != nullptr && pEnvironment->CanOpenAllFileForWriting();
}

void KEnvironmentInterface::DefaultAcceptAllFileForWriting(bool fAccept)
{
    if (KEnvironmentInterface *pEnvironment = m_pDefault)
        pEnvironment->AcceptAllFileForWriting(fAccept);
}

} // namespace KSystem
