// KovaraGL::KGLVersionDownloader: brings an installation up to date from a
// version list (`versions` / `package` / `file`).  It selects the packages
// whose condition holds for the installed version, downloads each file to a
// temporary name beside its destination, checks its size and CRC-32, moves
// it into place and records it in the install log.  A file in use stays a
// pending replacement that can be retried, discarded or written into a
// rename list (`list` / `rename old new`) that a later run completes.
//
// The list comes from the network, so what it names is confined: a file's
// `path` stays below the destination folder, its `url` on the list's own
// server (or, for a list on disk, a plain relative path), and a condition is
// the fixed grammar of kgl_version_condition.h.
#pragma once

#include "apps/kgl_setup_file_manager.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"

#include <cstdint>
#include <vector>

namespace KovaraGL {

class NSL_EXPORT KGLVersionDownloader : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLVersionDownloader)

public:
    enum : uint32_t
    {
        // Lists above this many `file` (or `rename`) elements are refused.
        MaxListEntries = 65536,
        // Bytes of one copy step.
        BlockSize = 65536,
    };
    // Results of RetryReplacement.
    enum : int
    {
        replacementDone = 0,
        replacementPending = 5,
    };

    struct ReplaceEntry
    {
        KSystem::KString m_strDestination;
        KSystem::KString m_strTemporary;
    };

    struct PackageInfo
    {
        int32_t m_nVersion = 0;
        KSystem::KString m_strDisplayName;
        KSystem::KString m_strDescription;
        uint32_t m_nFileCount = 0;
        uint64_t m_nTotalSize = 0;
    };

    class NSL_EXPORT DownloadListener : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(DownloadListener)

    public:
        virtual ~DownloadListener();
        virtual void OnBeginFile(const wchar_t *pwszPackage, int nIndex, int nCount, uint64_t nPackageDone,
                                 uint64_t nPackageSize, const wchar_t *pwszName, const wchar_t *pwszPath,
                                 const wchar_t *pwszURL);
        virtual void OnEndFile();
        // Non-zero aborts the download with that value.
        virtual int OnProgress(uint64_t nDone, uint64_t nSize);
        // A message box with the text (information icon, OK).
        virtual void OnError(const wchar_t *pwszText);
    };

    KGLVersionDownloader();
    virtual ~KGLVersionDownloader();
    KGLVersionDownloader(const KGLVersionDownloader &) = delete;
    KGLVersionDownloader &operator=(const KGLVersionDownloader &) = delete;

    // Reads the list from a path or URL (0 success); a list with more than
    // MaxListEntries files is refused.
    int LoadVersionList(const wchar_t *pwszLocation);
    // Empties the array and appends the `package` elements selected for the
    // version, in document order; answers their number.
    int SelectPackages(KSystem::KArray<KSystem::KXMLDocument *> &arrayPackages, int64_t nVersion);
    static void GetPackageInfo(KSystem::KXMLDocument *pPackage, PackageInfo &info);
    // 0 success, 1 error, or the non-zero answer of OnProgress.
    int DownloadPackage(KSystem::KXMLDocument *pPackage, const wchar_t *pwszDestinationFolder);
    int RetryReplacement();
    void DiscardReplacement();
    // Empties the list and keeps the temporary files (handed on in a rename
    // list).
    void ForgetReplacement() { m_pending.clear(); }
    bool HasPendingReplacements() const { return !m_pending.empty(); }
    const std::vector<ReplaceEntry> &GetPendingReplacements() const { return m_pending; }

    int SaveRenameList(const wchar_t *pwszPath);
    void AppendRenameList(KSystem::KXMLDocument *pElement);
    // Appends one pending replacement per `rename` child; a list with more
    // than MaxListEntries of them, or with a path above the path limit or
    // holding a zero unit, is refused whole (1).
    int LoadRenameList(KSystem::KXMLDocument *pElement);

    void SetListener(DownloadListener *pListener) { m_pListener = pListener; }
    int LoadSetupFile(const wchar_t *pwszPath) { return m_setupLog.Load(pwszPath); }
    int SaveSetupFile(const wchar_t *pwszPath) { return m_setupLog.Save(pwszPath); }
    KGLSetupFileManager &GetSetupLog() { return m_setupLog; }
    KSystem::KXMLDocument &GetVersionList() { return m_versionList; }
    const KSystem::KString &GetBaseLocation() const { return m_strBaseLocation; }

    // The source of a file's `url` for a list at the location, or empty
    // when the list may not fetch it: on an http or https list the joined
    // URL must keep the list's scheme, host and port; on any other list the
    // url must be a plain relative path.
    static KSystem::KString ResolveSourceURL(const wchar_t *pwszListLocation, const wchar_t *pwszURL);

private:
    void ReportError(const KSystem::KString &strSubject, const wchar_t *pwszText);
    // Moves the temporary file over the destination, the old file staying
    // until the new one is in place; logs the destination on success.
    bool MoveIntoPlace(const ReplaceEntry &entry);

    KSystem::KString m_strBaseLocation;
    KSystem::KString m_strListLocation;
    KSystem::KXMLDocument m_versionList;
    KGLSetupFileManager m_setupLog;
    DownloadListener *m_pListener;
    std::vector<ReplaceEntry> m_pending;
};

} // namespace KovaraGL
