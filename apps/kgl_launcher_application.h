// KovaraGL::KGLLauncherApplication: the launcher program.  It completes the
// file replacements an earlier update left in a rename list (files that were
// in use), deletes the list once all are done, and then opens the configured
// program or document.  It has no profile and no window of its own.
//
// Configuration: launcher\rename\src (the rename list), failed_msg (the
// text shown when the replacements cannot be completed) and
// launcher\default\cmd_line (what is opened; only its first item counts).
//
// The list lies in a folder the user can write, so each of its entries must
// stay below the launcher's installation folder and name as its temporary
// file the destination with ".tmp" or "." and three digits appended, the
// names the version downloader makes; other entries are dropped with a
// trace.
#pragma once

#include "apps/kgl_std_application.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"

namespace KovaraGL {

class NSL_EXPORT KGLLauncherApplication : public KGLStdApplication
{
    NSL_DECLARE_RUNTIME_CLASS(KGLLauncherApplication)

public:
    enum : int
    {
        // Replacement attempts, 100 ms apart.
        ReplacementAttempts = 8,
    };

    KGLLauncherApplication();
    virtual ~KGLLauncherApplication();

    KSystem::KString &GetProfilePath(KSystem::KString &strPath) override;
    // 0, or 1 when the replacements could not be completed (the failure
    // text shown, nothing opened).
    int Execute() override;

    // The folder the list's entries must stay below; empty: the launcher
    // program's folder.
    void SetInstallationFolder(const wchar_t *pwszFolder) { m_strInstallationFolder = pwszFolder; }
    KSystem::KString GetInstallationFolder() const;

    // True when the replacement may run: both paths below the folder and
    // the temporary name the destination with ".tmp" or ".NNN" appended.
    static bool IsAllowedReplacement(const wchar_t *pwszTemporary, const wchar_t *pwszDestination,
                                     const wchar_t *pwszFolder);
    // A copy of the list element holding only its allowed `rename`
    // children (a trace for each one dropped).
    static void FilterRenameList(KSystem::KXMLDocument &filtered, KSystem::KXMLDocument *pList,
                                 const wchar_t *pwszFolder);

protected:
    KSystem::KString m_strInstallationFolder;
};

} // namespace KovaraGL
