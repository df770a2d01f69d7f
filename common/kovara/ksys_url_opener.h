// File openers that give paths their meaning: the URL-scheme dispatcher that
// hands each path to the opener registered for its scheme, the opener of
// plain files that still honours the registered schemes, and the offset
// opener that roots every path at a base path before an inner opener sees it.
#pragma once

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KSystem {

// The dispatcher of URL-style schemes ("file://", "http://", ...).  A path
// whose scheme opener fails or does not find it is tried whole as an
// operating-system file.
class NSL_EXPORT KVirtualURLOpener : public KFileOpener
{
    NSL_DECLARE_RUNTIME_CLASS(KVirtualURLOpener)

public:
    enum : uint32_t
    {
        schemeOnline = 0x01, // the scheme reaches the network
    };

    struct SCHEME_ENTRY
    {
        // The prefix including "://"; not copied, so it must outlive the
        // entry.  A null prefix matches every path.
        const wchar_t *pwszScheme;
        uint32_t nFlags;
        // Owned by the dispatcher.
        KFileOpener *pOpener;
    };

    KVirtualURLOpener() {}
    // Deletes every registered opener.
    virtual ~KVirtualURLOpener();

    // Appends an entry; the opener passes to the dispatcher (null is kept
    // and makes its paths go straight to the operating system).  A prefix
    // registered twice is accepted and only its first entry is ever found.
    // 0, or 1 when the table could not grow (the opener is then deleted).
    int AddScheme(const wchar_t *pwszScheme, KFileOpener *pOpener, uint32_t nFlags);
    // Index of the first entry whose prefix starts the path (ASCII letters
    // without regard to case), or -1.
    int FindScheme(const wchar_t *pwszPath) const;
    // The entry at the index, or null when the index is not below the count.
    const SCHEME_ENTRY *GetEntry(int index) const;
    unsigned int GetCount() const { return m_arrayEntries.GetLength(); }
    // The position in the path after the entry's prefix and after any '/'
    // or '\' that follow it.
    static const wchar_t *SkipScheme(const wchar_t *pwszPath, const SCHEME_ENTRY *pEntry);
    // Deletes every registered opener and frees the table.
    void RemoveAllSchemes();

    KSYS_DECLARE_FILE_OPENER_OVERRIDES()

private:
    KArray<SCHEME_ENTRY> m_arrayEntries;
};

// The engine-wide dispatcher, and the pointer through which routing reaches
// it: null until the system library's start-up registers the schemes.
extern NSL_EXPORT KVirtualURLOpener g_defURLOpener;
extern NSL_EXPORT KVirtualURLOpener *g_pURLOpener;

// Opener of plain files: forwards through the schemes of g_defURLOpener as
// the dispatcher does, except that GetFullPath gives the path unchanged.
class NSL_EXPORT KStandardFileOpener : public KFileOpener
{
    NSL_DECLARE_RUNTIME_CLASS(KStandardFileOpener)

public:
    KStandardFileOpener() {}
    virtual ~KStandardFileOpener();

    KSYS_DECLARE_FILE_OPENER_OVERRIDES()
};

// Roots every path at a base path: leading '\', '/' and separator
// characters are skipped, the rest is joined onto the base with the
// separator (a rest with a drive or scheme colon is used unchanged), and the
// inner opener does the operation on the result.
class NSL_EXPORT KOffsetFileOpener : public KFileOpener
{
    NSL_DECLARE_RUNTIME_CLASS(KOffsetFileOpener)

public:
    KOffsetFileOpener(const wchar_t *pwszBasePath, wchar_t chSeparator, KFileOpener *pOpener, bool fOwnOpener);
    // Deletes the inner opener when it is owned.
    virtual ~KOffsetFileOpener();

    KSYS_DECLARE_FILE_OPENER_OVERRIDES()

    // The joined path, without any opener involved.
    void MakeFullPath(KString &strFullPath, const wchar_t *pwszPath) const;
    // The effective root: an inner offset opener's root joined with this
    // base path, else this base path.
    void GetBasePath(KString &strBasePath) const;
    KFileOpener *GetOpener() const { return m_pOpener; }
    wchar_t GetSeparator() const { return m_chSeparator; }

private:
    KString m_strBasePath;
    wchar_t m_chSeparator;
    KFileOpener *m_pOpener;
    bool m_fOwnOpener;
};

// A new offset opener rooted at the directory (owned by the caller), or null
// when memory runs out: a path with a registered scheme is rooted inside that
// scheme's opener, any other over a new standard file opener.
NSL_EXPORT KOffsetFileOpener *CreateDirectoryOpener(const wchar_t *pwszPath);

} // namespace KSystem
