// The environment interface: the application's configuration and
// file-routing object as the rest of the engine sees it.  One environment is
// the process-wide default (m_pDefault); every path the system opens is
// offered to it first.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KSystem {

class NSL_EXPORT KEnvironmentInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KEnvironmentInterface)

public:
    KEnvironmentInterface() {}
    virtual ~KEnvironmentInterface();

    virtual bool GetEnvironmentString(KString &strValue, const wchar_t *pwszPath) = 0;
    virtual void GetApplicationName(KString &strName) = 0;
    virtual void SetApplicationName(const wchar_t *pwszName) = 0;
    virtual bool IsEnabledKovara2JITCompiler() = 0;
    virtual void EnableKovara2JITCompiler(bool fEnable) = 0;
    virtual bool IsEnabledKovara2JITBoundary() = 0;
    virtual void EnableKovara2JITBoundary(bool fEnable) = 0;
    virtual uint64_t GetJITProcessorFeatures() = 0;
    virtual int GetMaxHeapBlock() = 0;
    virtual void SetMaxHeapBlock(int nSize) = 0;
    virtual int GetHeapSize() = 0;
    virtual void SetHeapSize(int nSize) = 0;
    virtual int GetInitStackSize() = 0;
    virtual void SetInitStackSize(int nSize) = 0;

    // File routing: the save directory, the registered archives and the
    // schemes, as the environment resolves them.
    virtual KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) = 0;
    virtual bool IsExistingFile(const wchar_t *pwszPath) = 0;
    virtual int QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState) = 0;
    // Empties the names, then lists every archive's files of the pattern's
    // directory part whose names match its file mask (MatchWildcard): the
    // name joined onto the directory part with '\', or the bare name when
    // the pattern has no directory part.  The save directory is not
    // listed.  Returns 0.
    virtual int ListArchiveFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszPattern);
    virtual unsigned int GetArchiveCount() = 0;
    virtual int FindArchive(const wchar_t *pwszId) = 0;
    virtual KFileOpener *GetArchiveAt(unsigned int index) = 0;
    virtual bool GetArchiveIdAt(KString &strId, unsigned int index) = 0;
    virtual void AddArchive(KFileOpener *pOpener, const wchar_t *pwszId) = 0;
    virtual int RemoveArchive(const wchar_t *pwszId) = 0;
    virtual void EnableArchive(const wchar_t *pwszId, bool fEnable) = 0;
    // Whether paths outside the save directory may be opened for writing.
    virtual bool CanOpenAllFileForWriting() = 0;
    virtual void AcceptAllFileForWriting(bool fAccept) = 0;
    virtual KFileOpener *GetSaveDirOpener() = 0;
    virtual void SetSaveDirOpener(KFileOpener *pOpener) = 0;
    virtual KString &GetBaseDirectory() = 0;
    virtual void SetBaseDirectory(const wchar_t *pwszDirectory) = 0;
    virtual KString &MakeBasePath(KString &strResult, const wchar_t *pwszRelative) = 0;

    // The text a save directory is asked for when the path is routed to it,
    // or false when the path may not be asked of it.  With writing elsewhere
    // refused, the path is mapped into the save directory: the text after
    // its first ':', leading separators skipped, and refused when a second
    // ':' remains.  Either way a path whose ".." segments climb above its
    // start is refused.
    static bool MapSaveDirPath(KString &strMapped, const wchar_t *pwszPath, bool fAcceptOtherDirs);

    // The most bytes a whole document read through "http://" or "https://"
    // may have (download information, version lists, documents opened by
    // URL); a longer one fails to read.
    enum : uint32_t
    {
        DefaultOnlineDocumentLimit = 16u * 1024u * 1024u,
    };
    virtual uint32_t GetOnlineDocumentLimit();

    // The process-wide default environment, or null.
    static KEnvironmentInterface *m_pDefault;

    // The default environment's settings.  Without a default the queries
    // answer false and the outputs stay as they were.
    static KEnvironmentInterface *GetDefault() { return m_pDefault; }
    static void SetDefault(KEnvironmentInterface *pEnvironment) { m_pDefault = pEnvironment; }
    // The value found, or an empty text when the path is absent.
    static bool GetDefaultEnvironmentString(KString &strValue, const wchar_t *pwszPath);
    static void GetDefaultApplicationName(KString &strName);
    static void SetDefaultApplicationName(const wchar_t *pwszName);
    static bool IsDefaultJITCompilerEnabled();
    static void EnableDefaultJITCompiler(bool fEnable);
    static bool IsDefaultJITBoundaryEnabled();
    static void EnableDefaultJITBoundary(bool fEnable);
    static bool CanDefaultOpenAllFileForWriting();
    static void DefaultAcceptAllFileForWriting(bool fAccept);
    // The default environment's limit, DefaultOnlineDocumentLimit without one.
    static uint32_t GetDefaultOnlineDocumentLimit();
};

} // namespace KSystem
