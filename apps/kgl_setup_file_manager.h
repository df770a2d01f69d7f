// KovaraGL::KGLSetupFileManager: the install log ("uninst.log"), an XML
// document that lists every folder an installation created and every file
// it wrote, so that the uninstallation removes exactly those.
//
// The log's root is `setup`; `directory` elements carry `path` (absolute
// directly below `setup`, relative to the parent's inside another
// `directory`) and `created` ("1" when the installation made the folder);
// `file` elements carry the bare file name in `path`.  Paths compare with
// only the ASCII letters folded.
//
// The log usually lies in a user-writable folder while the removal runs with
// the rights of an uninstaller, so the removal acts only below the folder
// the log lies in and the user's and the machine's start-menu and desktop
// folders; any other entry is skipped with a trace.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"

#include <vector>

namespace KSystem {
class KOutputStream;
}

namespace KovaraGL {

class NSL_EXPORT KGLSetupFileManager : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSetupFileManager)

public:
    // What the removal does to the file system; the default deletes.  A
    // dry run (the mutation harness) puts in its own.
    struct RemovalActions
    {
        // 0 when the file is gone.
        int (*m_pfnRemoveFile)(const wchar_t *pwszPath);
        // Removes the folder when it is empty.
        void (*m_pfnRemoveDirectory)(const wchar_t *pwszPath);
        // Schedules the file's deletion at the next restart.
        void (*m_pfnDeleteAtRestart)(const wchar_t *pwszPath);
    };

    KGLSetupFileManager();
    virtual ~KGLSetupFileManager();
    KGLSetupFileManager(const KGLSetupFileManager &) = delete;
    KGLSetupFileManager &operator=(const KGLSetupFileManager &) = delete;

    // Reads the log (0 success; the log path is then the path).
    int Load(const wchar_t *pwszPath);
    // Writes the log, creating missing folders (the document writer's
    // result).
    int Save(const wchar_t *pwszPath);
    int Write(KSystem::KOutputStream &stream);
    void Clear();

    // The `directory` element of the path (created with its `setup` when
    // missing); the `setup` element for an empty path.
    KSystem::KXMLDocument *GetDirectory(const wchar_t *pwszPath);
    // The `file` element of the path, added when missing.
    KSystem::KXMLDocument *AddFile(const wchar_t *pwszPath);
    // The first `file` child whose name part equals the name.
    static KSystem::KXMLDocument *FindFile(KSystem::KXMLDocument *pDirectory, const wchar_t *pwszName);

    // Deletes what the log lists (files, then created folders that are
    // empty); true when a file could only be scheduled for deletion at the
    // next restart.  False without `setup`.
    bool RemoveInstalledFiles();

    KSystem::KXMLDocument &GetDocument() { return m_document; }
    const KSystem::KString &GetLogPath() const { return m_strLogPath; }
    // Null puts back the default actions; the record must outlive its use.
    void SetRemovalActions(const RemovalActions *pActions);

    // The folders below which the removal acts: the folder of the log path
    // (when one is known) and the start-menu and desktop folders.
    std::vector<KSystem::KString> GetRemovalRoots() const;

    // Schedules the deletion at the next restart the way the platform does
    // it: the "Rename" section of WININIT.INI on the oldest systems, the
    // system's delayed move elsewhere.
    static void ScheduleDeleteAtRestart(const wchar_t *pwszPath);

private:
    bool RemoveEntries(KSystem::KXMLDocument *pElement, const KSystem::KString &strBase,
                       const std::vector<KSystem::KString> &roots);

    KSystem::KString m_strLogPath;
    KSystem::KXMLDocument m_document;
    const RemovalActions *m_pActions;
};

} // namespace KovaraGL
