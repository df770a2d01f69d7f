// The URL-scheme dispatcher, the standard file opener and the offset opener.
#include "common/kovara/ksys_url_opener.h"

#include "common/kovara/ksys_os_file_route.h"

// Carries out file operations by choosing who handles a path. A lookup in a table of prefixes
// yields an opener and the rest of the path after the prefix; the shared Route functions call that
// opener or hand the whole path to OSFileRoute. The dispatcher routes through its own table, the
// standard opener through that of g_defURLOpener, so both give the same results for the same
// entries. The offset opener sits in front: it joins the path onto its base and passes the result
// to an inner opener, which may route it again. Schemes have to be registered before a path that
// uses them is routed.
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KVirtualURLOpener, KSystem::KFileOpener)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KStandardFileOpener, KSystem::KFileOpener)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KOffsetFileOpener, KSystem::KFileOpener)

namespace KSystem {

// Its destructor deletes the registered openers when the program ends, so an offset opener that
// borrows one of them must not be used after that.
KVirtualURLOpener g_defURLOpener;
// The openers here route through g_defURLOpener itself and do not read this pointer.
KVirtualURLOpener *g_pURLOpener = nullptr;

namespace {

bool IsSlash(wchar_t c) { return c == L'/' || c == L'\\'; }

// Folds only a to z, so 'h' becomes 'H' while an accented letter has to match exactly, whatever
// the locale.
wchar_t FoldASCII(wchar_t c) { return (c >= L'a' && c <= L'z') ? (wchar_t)(c - L'a' + L'A') : c; }

// The scheme-forwarding of the dispatcher, shared with the standard opener,
// which forwards through the engine-wide table.  Each step finds the scheme
// entry of the path and the rest after its prefix; a path without a usable
// scheme, or a scheme opener that fails where failure is not final, ends at
// the operating system with the whole path.
struct SchemeRoute
{
    // Null sends the operation to the operating system. It stays null both when no entry matches
    // and when the matching entry has no opener.
    KFileOpener *pOpener = nullptr;
    // Points into the caller's path, so the route must not outlive that text.
    const wchar_t *pwszRest = nullptr;
    // Set even when the matching entry has no opener, so it proves nothing without a check of
    // pOpener.
    int index = -1;

    SchemeRoute(const KVirtualURLOpener &dispatcher, const wchar_t *pwszPath)
    {
        index = dispatcher.FindScheme(pwszPath);
        const KVirtualURLOpener::SCHEME_ENTRY *pEntry = dispatcher.GetEntry(index);
        if (pEntry == nullptr || pEntry->pOpener == nullptr || pwszPath == nullptr)
            return;
        pOpener = pEntry->pOpener;
        pwszRest = KVirtualURLOpener::SkipScheme(pwszPath, pEntry);
    }
};

// A null result from the scheme's opener is not final: the path is then tried with its prefix
// still on it, and only a failure there reaches the caller.
KFileInterface *RouteOpenFile(const KVirtualURLOpener &dispatcher, const wchar_t *pwszPath, int nOpenFlags)
{
    SchemeRoute route(dispatcher, pwszPath);
    if (route.pOpener != nullptr)
    {
        if (KFileInterface *pFile = route.pOpener->OpenFile(route.pwszRest, nOpenFlags))
            return pFile;
    }
    return OSFileRoute::NewOpen(pwszPath, nOpenFlags);
}

bool RouteIsExistingFile(const KVirtualURLOpener &dispatcher, const wchar_t *pwszPath)
{
    SchemeRoute route(dispatcher, pwszPath);
    if (route.pOpener != nullptr && route.pOpener->IsExistingFile(route.pwszRest))
        return true;
    // The state is filled only to learn whether the query succeeds, where 0 means the file was
    // found.
    FILE_STATE state;
    return OSFileRoute::QueryFileState(pwszPath, &state) == 0;
}

int RouteQueryFileState(const KVirtualURLOpener &dispatcher, const wchar_t *pwszPath, FILE_STATE *pState)
{
    SchemeRoute route(dispatcher, pwszPath);
    if (route.pOpener != nullptr && route.pOpener->QueryFileState(route.pwszRest, pState) == 0)
        return 0;
    return OSFileRoute::QueryFileState(pwszPath, pState);
}

// Both kinds of listing share this route, and fDirectories picks the call. The names go into the
// caller's array, which is not cleared here.
void RouteListFiles(const KVirtualURLOpener &dispatcher, KObjectArray<KString> &arrayNames, const wchar_t *pwszPath,
                    bool fDirectories)
{
    SchemeRoute route(dispatcher, pwszPath);
    if (route.pOpener != nullptr)
    {
        if (fDirectories)
            route.pOpener->ListDirectories(arrayNames, route.pwszRest);
        else
            route.pOpener->ListFiles(arrayNames, route.pwszRest);
        // The listing calls return nothing, so a failed listing cannot be told from an empty one
        // and there is no second try at the operating system.
        return;
    }
    if (fDirectories)
        OSFileRoute::ListDirectories(arrayNames, pwszPath);
    else
        OSFileRoute::ListFiles(arrayNames, pwszPath);
}

// Once a scheme's opener is found its answer is final. A failed removal is not repeated on the
// operating system, unlike opening and querying; creating and removing directories follow the same
// rule.
int RouteRemoveFile(const KVirtualURLOpener &dispatcher, const wchar_t *pwszPath)
{
    SchemeRoute route(dispatcher, pwszPath);
    return route.pOpener != nullptr ? route.pOpener->RemoveFile(route.pwszRest) : OSFileRoute::RemoveFile(pwszPath);
}

// Only a scheme's opener receives nOption; the operating-system call has no parameter for it.
int RouteCreateDirectory(const KVirtualURLOpener &dispatcher, const wchar_t *pwszPath, int nOption)
{
    SchemeRoute route(dispatcher, pwszPath);
    return route.pOpener != nullptr ? route.pOpener->CreateDirectory(route.pwszRest, nOption)
                                    : OSFileRoute::CreateDirectory(pwszPath);
}

int RouteRemoveDirectory(const KVirtualURLOpener &dispatcher, const wchar_t *pwszPath)
{
    SchemeRoute route(dispatcher, pwszPath);
    return route.pOpener != nullptr ? route.pOpener->RemoveDirectory(route.pwszRest)
                                    : OSFileRoute::RemoveDirectory(pwszPath);
}

int RouteRenameFile(const KVirtualURLOpener &dispatcher, const wchar_t *pwszExisting, const wchar_t *pwszNew)
{
    SchemeRoute routeExisting(dispatcher, pwszExisting);
    SchemeRoute routeNew(dispatcher, pwszNew);
    // Only a rename inside one scheme goes to that scheme's opener.
    if (routeExisting.pOpener != nullptr && routeNew.pOpener != nullptr && routeExisting.index == routeNew.index)
        return routeExisting.pOpener->RenameFile(routeExisting.pwszRest, routeNew.pwszRest);
    // Both paths go whole, prefixes included. This also covers a rename between two different
    // schemes, since neither opener could make sense of the other's path.
    return OSFileRoute::RenameFile(pwszExisting, pwszNew);
}

} // namespace

// KVirtualURLOpener ------------------------------------------------------------

KVirtualURLOpener::~KVirtualURLOpener() { RemoveAllSchemes(); }

// The order of registration counts, because the lookup takes the first match: with "ab" added
// before "abc", the second entry is not reached. Give each entry an opener of its own, made with
// new, since RemoveAllSchemes deletes the opener of each entry.
int KVirtualURLOpener::AddScheme(const wchar_t *pwszScheme, KFileOpener *pOpener, uint32_t nFlags)
{
    SCHEME_ENTRY entry;
    entry.pwszScheme = pwszScheme;
    entry.nFlags = nFlags;
    entry.pOpener = pOpener;
    if (m_arrayEntries.Add(entry) < 0)
    {
        // The dispatcher took the opener over; without an entry it would be lost.
        delete pOpener;
        return 1;
    }
    return 0;
}

int KVirtualURLOpener::FindScheme(const wchar_t *pwszPath) const
{
    const uint32_t nCount = m_arrayEntries.GetLength();
    const SCHEME_ENTRY *pEntries = m_arrayEntries.GetBuffer();
    for (uint32_t index = 0; index < nCount; ++index)
    {
        const wchar_t *pwszScheme = pEntries[index].pwszScheme;
        if (pwszScheme == nullptr)
            return (int)index;
        // Without a path there is nothing to compare, so only an empty prefix can match here.
        if (pwszPath == nullptr)
        {
            if (pwszScheme[0] == 0)
                return (int)index;
            continue;
        }
        int i = 0;
        // A path shorter than the prefix stops the loop at its own terminator, which differs from
        // the prefix character there, so nothing is read past the path's end.
        while (pwszScheme[i] != 0 && FoldASCII(pwszScheme[i]) == FoldASCII(pwszPath[i]))
            ++i;
        if (pwszScheme[i] == 0)
            return (int)index;
    }
    return -1;
}

// Accepts the -1 of FindScheme and answers null, so the two calls can be chained without a check
// between them. The pointer leads into the table: do not keep it across AddScheme or
// RemoveAllSchemes.
const KVirtualURLOpener::SCHEME_ENTRY *KVirtualURLOpener::GetEntry(int index) const
{
    if (index < 0 || (uint32_t)index >= m_arrayEntries.GetLength())
        return nullptr;
    return m_arrayEntries.GetBuffer() + index;
}

const wchar_t *KVirtualURLOpener::SkipScheme(const wchar_t *pwszPath, const SCHEME_ENTRY *pEntry)
{
    if (pwszPath == nullptr)
        return nullptr;
    const wchar_t *p = pwszPath;
    if (pEntry != nullptr && pEntry->pwszScheme != nullptr)
        p += KString::TextLength(pEntry->pwszScheme);
    while (IsSlash(*p))
        ++p;
    return p;
}

void KVirtualURLOpener::RemoveAllSchemes()
{
    const uint32_t nCount = m_arrayEntries.GetLength();
    for (uint32_t index = 0; index < nCount; ++index)
        delete m_arrayEntries.GetBuffer()[index].pOpener;
    // The table goes after the openers it points to. With no entries left, the destructor can run
    // this again after an explicit call without deleting an opener twice.
    m_arrayEntries.ReleaseBuffer();
}

KFileInterface *KVirtualURLOpener::OpenFile(const wchar_t *pwszPath, int nOpenFlags)
{
    return RouteOpenFile(*this, pwszPath, nOpenFlags);
}

bool KVirtualURLOpener::IsExistingFile(const wchar_t *pwszPath) { return RouteIsExistingFile(*this, pwszPath); }

int KVirtualURLOpener::QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState)
{
    return RouteQueryFileState(*this, pwszPath, pState);
}

void KVirtualURLOpener::ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    RouteListFiles(*this, arrayNames, pwszDirectory, false);
}

void KVirtualURLOpener::ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    RouteListFiles(*this, arrayNames, pwszDirectory, true);
}

int KVirtualURLOpener::RemoveFile(const wchar_t *pwszPath) { return RouteRemoveFile(*this, pwszPath); }

int KVirtualURLOpener::CreateDirectory(const wchar_t *pwszPath, int nOption)
{
    return RouteCreateDirectory(*this, pwszPath, nOption);
}

int KVirtualURLOpener::RemoveDirectory(const wchar_t *pwszPath) { return RouteRemoveDirectory(*this, pwszPath); }

int KVirtualURLOpener::RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew)
{
    return RouteRenameFile(*this, pwszExisting, pwszNew);
}

// A scheme's opener sees only the rest, and its answer is returned as it is; the prefix is not put
// back here.
int KVirtualURLOpener::GetFullPath(KString &strFullPath, const wchar_t *pwszPath)
{
    SchemeRoute route(*this, pwszPath);
    if (route.pOpener != nullptr)
        return route.pOpener->GetFullPath(strFullPath, route.pwszRest);
    strFullPath = pwszPath;
    return 0;
}

// KStandardFileOpener ----------------------------------------------------------

KStandardFileOpener::~KStandardFileOpener() {}

KFileInterface *KStandardFileOpener::OpenFile(const wchar_t *pwszPath, int nOpenFlags)
{
    return RouteOpenFile(g_defURLOpener, pwszPath, nOpenFlags);
}

bool KStandardFileOpener::IsExistingFile(const wchar_t *pwszPath)
{
    return RouteIsExistingFile(g_defURLOpener, pwszPath);
}

int KStandardFileOpener::QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState)
{
    return RouteQueryFileState(g_defURLOpener, pwszPath, pState);
}

void KStandardFileOpener::ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    RouteListFiles(g_defURLOpener, arrayNames, pwszDirectory, false);
}

void KStandardFileOpener::ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    RouteListFiles(g_defURLOpener, arrayNames, pwszDirectory, true);
}

int KStandardFileOpener::RemoveFile(const wchar_t *pwszPath) { return RouteRemoveFile(g_defURLOpener, pwszPath); }

int KStandardFileOpener::CreateDirectory(const wchar_t *pwszPath, int nOption)
{
    return RouteCreateDirectory(g_defURLOpener, pwszPath, nOption);
}

int KStandardFileOpener::RemoveDirectory(const wchar_t *pwszPath)
{
    return RouteRemoveDirectory(g_defURLOpener, pwszPath);
}

int KStandardFileOpener::RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew)
{
    return RouteRenameFile(g_defURLOpener, pwszExisting, pwszNew);
}

int KStandardFileOpener::GetFullPath(KString &strFullPath, const wchar_t *pwszPath)
{
    strFullPath = pwszPath;
    return 0;
}

// KOffsetFileOpener ------------------------------------------------------------

namespace {

// Joins a relative path onto a base with the separator: a path with a ':'
// before its first separator (a drive or a scheme) stands on its own;
// otherwise one separator goes between a non-empty base and the path unless
// the base already ends with one.
void JoinPath(KString &strResult, const KString &strBase, const wchar_t *pwszPath, wchar_t chSeparator)
{
    // A null path joins like an empty one, so the base "data" gives "data/".
    if (pwszPath == nullptr)
        pwszPath = L"";
    // Only the first part of the path is searched. "C:/x" is taken as it stands, whereas in
    // "a/b:c" the slash comes first and the path is joined.
    for (const wchar_t *p = pwszPath; *p != 0 && !IsSlash(*p) && *p != chSeparator; ++p)
    {
        if (*p == L':')
        {
            strResult = pwszPath;
            return;
        }
    }
    // The join is built in a string of its own, so strResult does not change while the base and
    // the path are still being read.
    KString strJoined(strBase);
    const uint32_t nBase = strJoined.GetLength();
    // An empty base adds no separator, which would otherwise turn the relative path "a" into "/a".
    if (nBase != 0)
    {
        const wchar_t cLast = strJoined.GetBuffer()[nBase - 1];
        if (!IsSlash(cLast) && cLast != chSeparator)
            strJoined.AppendChar(chSeparator);
    }
    strJoined.AppendText(pwszPath);
    strResult = strJoined;
}

} // namespace

// With fOwnOpener false the inner opener is only borrowed and has to outlive this object; with
// true it must have been made with new and belong to nobody else.
KOffsetFileOpener::KOffsetFileOpener(const wchar_t *pwszBasePath, wchar_t chSeparator, KFileOpener *pOpener,
                                     bool fOwnOpener)
    : m_strBasePath(pwszBasePath), m_chSeparator(chSeparator), m_pOpener(pOpener), m_fOwnOpener(fOwnOpener)
{
}

KOffsetFileOpener::~KOffsetFileOpener()
{
    if (m_fOwnOpener)
        delete m_pOpener;
}

// With the base "data" and the separator '/', "/maps/a" becomes "data/maps/a". Leading slashes go
// before the colon test, so "/C:/x" becomes "C:/x" and leaves the base out.
void KOffsetFileOpener::MakeFullPath(KString &strFullPath, const wchar_t *pwszPath) const
{
    const wchar_t *p = pwszPath != nullptr ? pwszPath : L"";
    // The test against zero matters when the separator itself is zero: the terminator would then
    // count as a separator and the loop would run past the end.
    while (IsSlash(*p) || (*p == m_chSeparator && *p != 0))
        ++p;
    JoinPath(strFullPath, m_strBasePath, p, m_chSeparator);
}

// Climbs through nested offset openers to the innermost one and joins the bases on the way back.
// An inner base "root" and a base "sub" here give "root/sub"; a base with a drive or scheme stands
// alone.
void KOffsetFileOpener::GetBasePath(KString &strBasePath) const
{
    const KOffsetFileOpener *pInner = TypedCast<KOffsetFileOpener>(m_pOpener);
    if (pInner == nullptr)
    {
        strBasePath = m_strBasePath;
        return;
    }
    KString strRoot;
    pInner->GetBasePath(strRoot);
    JoinPath(strBasePath, strRoot, m_strBasePath.GetBuffer(), m_chSeparator);
}

// The pattern of the operations below: without an inner opener they fail or do nothing, otherwise
// the joined path lives in a local string for the length of the inner call.
KFileInterface *KOffsetFileOpener::OpenFile(const wchar_t *pwszPath, int nOpenFlags)
{
    if (m_pOpener == nullptr)
        return nullptr;
    KString strPath;
    MakeFullPath(strPath, pwszPath);
    return m_pOpener->OpenFile(strPath.GetBuffer(), nOpenFlags);
}

bool KOffsetFileOpener::IsExistingFile(const wchar_t *pwszPath)
{
    // An empty path would be joined to the base alone, and the question would become whether the
    // base exists, so it is answered with false here.
    if (m_pOpener == nullptr || pwszPath == nullptr || pwszPath[0] == 0)
        return false;
    KString strPath;
    MakeFullPath(strPath, pwszPath);
    return m_pOpener->IsExistingFile(strPath.GetBuffer());
}

// Without an inner opener the result is 1 and pState is left untouched.
int KOffsetFileOpener::QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState)
{
    if (m_pOpener == nullptr)
        return 1;
    KString strPath;
    MakeFullPath(strPath, pwszPath);
    return m_pOpener->QueryFileState(strPath.GetBuffer(), pState);
}

void KOffsetFileOpener::ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    if (m_pOpener == nullptr)
        return;
    KString strPath;
    MakeFullPath(strPath, pwszDirectory);
    m_pOpener->ListFiles(arrayNames, strPath.GetBuffer());
}

void KOffsetFileOpener::ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    if (m_pOpener == nullptr)
        return;
    KString strPath;
    MakeFullPath(strPath, pwszDirectory);
    m_pOpener->ListDirectories(arrayNames, strPath.GetBuffer());
}

int KOffsetFileOpener::RemoveFile(const wchar_t *pwszPath)
{
    if (m_pOpener == nullptr)
        return 1;
    KString strPath;
    MakeFullPath(strPath, pwszPath);
    return m_pOpener->RemoveFile(strPath.GetBuffer());
}

int KOffsetFileOpener::CreateDirectory(const wchar_t *pwszPath, int nOption)
{
    if (m_pOpener == nullptr)
        return 1;
    KString strPath;
    MakeFullPath(strPath, pwszPath);
    return m_pOpener->CreateDirectory(strPath.GetBuffer(), nOption);
}

int KOffsetFileOpener::RemoveDirectory(const wchar_t *pwszPath)
{
    if (m_pOpener == nullptr)
        return 1;
    KString strPath;
    MakeFullPath(strPath, pwszPath);
    return m_pOpener->RemoveDirectory(strPath.GetBuffer());
}

// Each path is joined separately, so a new name with a drive or scheme leaves the base even when
// the existing one does not.
int KOffsetFileOpener::RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew)
{
    if (m_pOpener == nullptr)
        return 1;
    KString strExisting;
    KString strNew;
    MakeFullPath(strExisting, pwszExisting);
    MakeFullPath(strNew, pwszNew);
    return m_pOpener->RenameFile(strExisting.GetBuffer(), strNew.GetBuffer());
}

// Joins first and lets the inner opener complete the result, so the form of the full path depends
// on that opener.
int KOffsetFileOpener::GetFullPath(KString &strFullPath, const wchar_t *pwszPath)
{
    if (m_pOpener == nullptr)
        return 1;
    KString strPath;
    MakeFullPath(strPath, pwszPath);
    return m_pOpener->GetFullPath(strFullPath, strPath.GetBuffer());
}

KOffsetFileOpener *CreateDirectoryOpener(const wchar_t *pwszPath)
{
    const KVirtualURLOpener::SCHEME_ENTRY *pEntry = g_defURLOpener.GetEntry(g_defURLOpener.FindScheme(pwszPath));
    if (pEntry != nullptr && pEntry->pOpener != nullptr)
        return new KOffsetFileOpener(KVirtualURLOpener::SkipScheme(pwszPath, pEntry), L'/', pEntry->pOpener, false);
    KStandardFileOpener *pStandard = new KStandardFileOpener;
    if (pStandard == nullptr)
        return nullptr;
    // Passing true hands pStandard over, so the caller has only the returned opener to delete.
    KOffsetFileOpener *pOpener = new KOffsetFileOpener(pwszPath, L'/', pStandard, true);
    if (pOpener == nullptr)
        delete pStandard;
    return pOpener;
}

} // namespace KSystem
