// KSystem::KEnvironment: the application's environment object.  It holds
// the environment document, the named environment strings, the settings of
// the Kovara2 machine, the save directory, the registered archives and the
// records of online files and updates, and routes every path the process
// opens (see OpenFile).  It is also a progress interface: the calls of that
// face go to its own progress dialog.
//
// Routing, in short: the save directory is the only place written to
// (unless writing elsewhere is accepted); reads try the save directory,
// then the enabled archives in registration order, then the URL schemes,
// then plain files.  With writing elsewhere refused, every path asked of
// the save directory is first mapped into it (the text after its first
// ':', leading separators skipped); a path whose ".." segments climb above
// the save directory's root, or whose mapped text still holds a ':', is
// refused.
//
// The environment takes no lock: it is loaded on the starting thread
// before other threads route files, and is not changed while they do.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "win32/kovara/ksys_progressive_dialog.h"

#include <cstdint>

namespace KSystem {

class KOffsetFileOpener;
class KParserErrorInterface;

// What the codec gives the environment for archive files: the library
// holding the archive classes is built on this one and installs the record
// during static initialisation.  Both functions take the file over:
// OpenDecrypt32 gives a deciphering file over it (or null, the file then
// deleted); OpenArchive gives an archive read from it with the key as the
// password of its enciphered entries (or null, the file then deleted).
struct KArchiveCodecHook
{
    KFileInterface *(*m_pfnOpenDecrypt32)(KFileInterface *pFile, const wchar_t *pwszPassword);
    KFileOpener *(*m_pfnOpenArchive)(KFileInterface *pFile, const wchar_t *pwszKey);
    // The writer of Crypt32-enciphered files over the destination, which it
    // takes over, keyed with the password (null: the destination deleted);
    // CloseEncrypt32Writer completes the file and releases the destination:
    // 0, or 1 when any byte failed to reach it.  The writer is deleted by
    // the caller afterwards.
    KFileInterface *(*m_pfnNewEncrypt32Writer)(KFileInterface *pDestination, const wchar_t *pwszPassword) = nullptr;
    int (*m_pfnCloseEncrypt32Writer)(KFileInterface *pWriter) = nullptr;
    // The standard CRC-32 continued over the bytes: 0 starts it, and the
    // result of one call is the start of the next.
    uint32_t (*m_pfnUpdateCRC32)(uint32_t nCRC, const void *pBytes, uint32_t nBytes) = nullptr;
};
// Installs the record (null removes it) and returns the previous one; the
// record must stay valid while it is installed.
NSL_EXPORT const KArchiveCodecHook *SetArchiveCodecHook(const KArchiveCodecHook *pHook);
NSL_EXPORT const KArchiveCodecHook *GetArchiveCodecHook();

class NSL_EXPORT KEnvironment : public KEnvironmentInterface, public KProgressiveUserInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KEnvironment)

public:
    // The open flags the environment itself reads and writes with.
    enum : int
    {
        openForReading = KFileOpener::openRead | KFileOpener::openShareRead,                           // 0x12
        openForWriting = KFileOpener::openCreate | KFileOpener::openWrite | KFileOpener::openMakeDirectories, // 0x85
    };

    // Initial values of the machine settings.
    enum : int
    {
        DefaultMaxHeapBlock = 8192,
        DefaultHeapSize = 0xFF00,
        DefaultInitStackSize = 4096,
    };

    // One registered archive or folder: the environment owns the opener.
    struct NSL_EXPORT ArchiveEntry
    {
        KString m_strId;
        uint8_t m_bDisabled;
        KFileOpener *m_pOpener;

        ArchiveEntry() : m_bDisabled(0), m_pOpener(nullptr) {}
        ArchiveEntry(const ArchiveEntry &) = delete;
        ArchiveEntry &operator=(const ArchiveEntry &) = delete;
        ~ArchiveEntry();
    };

    // A file or archive that must be brought into local storage first.
    struct NSL_EXPORT OnlineFile
    {
        uint8_t m_bKind; // 1: the source comes from download information
        uint8_t m_bUpdatable;
        uint8_t m_bEncrypt32;
        uint8_t m_bNeedsVerification;
        uint8_t m_bReady;
        uint8_t m_bArchive;
        uint8_t m_bDynamic;
        KString m_strId;
        KString m_strInformationURL;
        KString m_strSource;
        KString m_strLocalPath;
        KString m_strKey;
        KString m_strDisplayName;
        uint32_t m_nCRC;
        uint64_t m_nSize;

        OnlineFile()
            : m_bKind(0), m_bUpdatable(0), m_bEncrypt32(0), m_bNeedsVerification(0), m_bReady(0), m_bArchive(0),
              m_bDynamic(0), m_nCRC(0), m_nSize(0)
        {
        }
    };

    // Members at their initial values, then Reset.
    KEnvironment();
    KEnvironment(const KEnvironment &) = delete;
    KEnvironment &operator=(const KEnvironment &) = delete;
    // Deletes every owned opener, list and document.
    virtual ~KEnvironment();

    // Configuration values and settings ----------------------------------------

    // The value at the path in the environment document with its
    // references expanded; false (the value untouched) when absent.
    bool GetEnvironmentString(KString &strValue, const wchar_t *pwszPath) override;
    void GetApplicationName(KString &strName) override;
    void SetApplicationName(const wchar_t *pwszName) override;
    bool IsEnabledKovara2JITCompiler() override;
    void EnableKovara2JITCompiler(bool fEnable) override;
    bool IsEnabledKovara2JITBoundary() override;
    void EnableKovara2JITBoundary(bool fEnable) override;
    uint64_t GetJITProcessorFeatures() override;
    int GetMaxHeapBlock() override;
    void SetMaxHeapBlock(int nSize) override;
    int GetHeapSize() override;
    void SetHeapSize(int nSize) override;
    int GetInitStackSize() override;
    void SetInitStackSize(int nSize) override;
    // The most bytes a whole document read through "http://" or "https://"
    // may have (DefaultOnlineDocumentLimit in a new environment).
    uint32_t GetOnlineDocumentLimit() override;
    void SetOnlineDocumentLimit(uint32_t nBytes);

    // File routing ---------------------------------------------------------------

    // A new file owned by the caller, or null (not found, or not allowed).
    KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) override;
    // Every archive (disabled ones too), then the save directory.
    bool IsExistingFile(const wchar_t *pwszPath) override;
    int QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState) override;
    // The archive registry.  FindArchive compares ids exactly (null is the
    // empty id); GetArchiveAt answers disabled entries too; AddArchive takes
    // the opener over and accepts a repeated id; RemoveArchive gives 0, or
    // -1 when no entry has the id.
    unsigned int GetArchiveCount() override;
    int FindArchive(const wchar_t *pwszId) override;
    KFileOpener *GetArchiveAt(unsigned int index) override;
    bool GetArchiveIdAt(KString &strId, unsigned int index) override;
    void AddArchive(KFileOpener *pOpener, const wchar_t *pwszId) override;
    int RemoveArchive(const wchar_t *pwszId) override;
    void EnableArchive(const wchar_t *pwszId, bool fEnable) override;
    bool CanOpenAllFileForWriting() override;
    void AcceptAllFileForWriting(bool fAccept) override;
    KFileOpener *GetSaveDirOpener() override;
    // Deletes the previous opener and takes this one over.
    void SetSaveDirOpener(KFileOpener *pOpener) override;
    KString &GetBaseDirectory() override;
    void SetBaseDirectory(const wchar_t *pwszDirectory) override;
    // The relative path joined onto the base directory with '\'.
    KString &MakeBasePath(KString &strResult, const wchar_t *pwszRelative) override;

    // The environment's own operations ------------------------------------------

    // Sets "CURRENT", "SYSTEM", "SYSDRV", "APPDATA" and "DOCUMENTS".
    virtual void InitEnvironmentStrings();
    // The environment document.  ReadEnvironmentFile reads the stream into
    // the document, loads it whatever the read gave and answers the read's
    // result (0 success; 1 for a null file).  LoadEnvironment loads the
    // configuration root (the first "script" element, else the first
    // "dorvane"): each child to its tag's loader or to LoadOtherTag, then
    // the save directory ("$(CURRENT)" when none was set) created, then the
    // dynamic environment document's archives; 1 when there is no root.
    // The tag loaders answer 0, or 1 when nothing could be done.
    virtual int ReadEnvironmentFile(KFileInterface *pFile, KParserErrorInterface *pErrors);
    virtual int LoadEnvironment(KXMLDocument *pDocument);
    virtual int LoadSaveDirTag(KXMLDocument *pElement);
    virtual int LoadFileTag(KXMLDocument *pElement);
    // A new opener rooted at the folder or URL prefix (a fragment-file
    // opener over it with fFragment); the cache size is not used here.
    virtual KFileOpener *NewDirectoryOpener(const wchar_t *pwszPath, bool fFragment, int nCacheSize);
    virtual int LoadArchiveTag(KXMLDocument *pElement);
    // A new archive read from the file at the path (through the default
    // environment, the URL schemes, then the operating system), joined from
    // fragments and deciphered with the machine identifier first when asked;
    // null when any layer fails.
    virtual KFileOpener *OpenArchiveFile(const wchar_t *pwszPath, const wchar_t *pwszKey, bool fFragment,
                                         int nCacheSize, bool fEncrypt32);
    virtual int LoadDisplayTag(KXMLDocument *pElement);
    virtual int LoadVMTag(KXMLDocument *pElement);
    virtual int LoadUpdateTag(KXMLDocument *pElement);
    virtual int LoadRequirementTag(KXMLDocument *pElement);
    virtual int LoadOtherTag(KXMLDocument *pElement);
    // Replaces each "$(" name ")" whose name is set by its value, in place;
    // inserted values are not expanded again.
    virtual void ExpandEnvironmentStrings(KString &strText);
    // Stores a copy (null: an empty text), replacing an existing value.
    virtual void SetEnvironmentString(const wchar_t *pwszName, const wchar_t *pwszValue);
    // "script\text\" id, else "dorvane\text\" id, else the default
    // unexpanded (null: an empty text).
    virtual KString GetText(const wchar_t *pwszId, const wchar_t *pwszDefaultText);
    // The built-in default of an environment text (ID_CONFIRM_UPDATE_APP,
    // ID_CONFIRM_DOWNLOAD, ID_CONFIRM_DOWNLOAD_AND_COPY, ID_CONFIRM_INIT_COPY,
    // ID_CONFIRM_REQ_MEMORY, ID_CONFIRM_REQ_JIT_FEATURES): an English part
    // tagged "en", then the untagged Japanese text; null for another id.
    // Callers pass SelectLanguageText of it to GetText.
    static const wchar_t *GetBuiltInText(const wchar_t *pwszId);
    // The update check: 2 when the application is to end now (the update
    // command was started, or a mandatory update was declined), else 0.  The
    // version list comes through the application shell's hook; without it
    // no update is offered.  Null pUI: the environment's own face.
    virtual int CheckApplicationUpdate(KProgressiveUserInterface *pUI);
    // The update command's program (a text in double quotes or apostrophes,
    // else the first word) and its parameters (the rest from its first
    // non-space character; false when there are none).
    static bool SplitCommand(const KString &strCommand, KString &strProgram, KString &strParameters);
    // True when online files are declared.
    virtual bool HasOnlineFiles();
    // Checks the declared online files, asks before fetching the ones not
    // ready (unless told not to), fetches and verifies them and opens the
    // archives among them: 0 when done, 2 when the user declined the fetch
    // (the ready archives are still opened), 1 on a failure or cancellation.
    // Null pUI: the environment's own face.
    virtual int PrepareOnlineFiles(bool fWithoutConfirmation, KProgressiveUserInterface *pUI);
    // The launch requirements (free memory, processor features): 0 to
    // launch, 1 when the user chose not to.
    virtual int CheckRequirements();
    // A new archive record appended to the online files, fetched and opened
    // by the next PrepareOnlineFiles; null when the id is not empty and an
    // archive or an online record has it already.
    virtual OnlineFile *AddDownloadArchive(const wchar_t *pwszId, const wchar_t *pwszDisplayName,
                                           const wchar_t *pwszPath, const wchar_t *pwszInformationURL,
                                           const wchar_t *pwszKey, bool fUpdatable, bool fEncrypt32);
    virtual OnlineFile *AddCopyArchive(const wchar_t *pwszId, const wchar_t *pwszDisplayName, const wchar_t *pwszPath,
                                       const wchar_t *pwszSource, const wchar_t *pwszKey, uint32_t nCRC,
                                       uint64_t nSize, bool fEncrypt32);
    // Appends the dynamic archive's record to the online files, unless an
    // archive with the id is registered or no such dynamic archive exists.
    virtual void LoadDynamicArchive(const wchar_t *pwszId);

    // Online files and their transfer ---------------------------------------------

    // What a check found to fetch: a record counts as a download when its
    // source has a scheme that reaches the network, else as a copy.
    struct OnlineFileStats
    {
        uint32_t m_nDownloadCount;
        uint32_t m_nCopyCount;
        uint64_t m_nDownloadBytes;
        uint64_t m_nCopyBytes;
    };
    // The file the downloaded list is stored in, in the save directory.
    static const wchar_t *const DownloadedListName;
    // Archive records, not appended: kind 1 takes its source from the
    // download information at the URL; kind 0 copies from the source (its
    // references expanded).  Null when memory runs out.
    OnlineFile *NewDownloadRecord(const wchar_t *pwszId, const wchar_t *pwszDisplayName, const wchar_t *pwszPath,
                                  const wchar_t *pwszInformationURL, const wchar_t *pwszKey, bool fUpdatable,
                                  bool fEncrypt32);
    OnlineFile *NewCopyRecord(const wchar_t *pwszId, const wchar_t *pwszDisplayName, const wchar_t *pwszPath,
                              const wchar_t *pwszSource, const wchar_t *pwszKey, uint32_t nCRC, uint64_t nSize,
                              bool fEncrypt32);
    // The first record whose id equals the id exactly (null: the empty id).
    OnlineFile *FindOnlineFile(const wchar_t *pwszId);
    OnlineFile *FindDynamicArchive(const wchar_t *pwszId);
    // The number of records that need fetching, or -1 (information that
    // cannot be read, or a cancellation).
    int CheckOnlineFiles(OnlineFileStats *pStats, KProgressiveUserInterface *pUI);
    // True when the local copy must be fetched; sets the record ready when
    // it verified.
    bool CheckLocalFile(OnlineFile *pRecord, bool fQuick, KProgressiveUserInterface *pUI);
    // Fills a download record's source from the downloaded list or the
    // download information and matches the list's entry: 0, or 1 (told to
    // the user) when the information cannot be read.
    int FetchOnlineFileInfo(OnlineFile *pRecord, KProgressiveUserInterface *pUI);
    // Registers the archives among the online files.
    void OpenOnlineArchives();
    // The downloaded list from and to the save directory: 0, or 1 without a
    // save directory or when the file is missing, damaged or not written (a
    // list that cannot be read keeps what it held).
    int LoadDownloadedList();
    int SaveDownloadedList();
    // The list's file element for the local path, or null; Get adds one.
    KXMLDocument *FindDownloadedEntry(const wchar_t *pwszPath);
    KXMLDocument *GetDownloadedEntry(const wchar_t *pwszPath);
    // Writes the dynamic root through the save directory: 0, or 1.
    int SaveDynamicEnvironment();
    // Fetches every record not ready: 0, or 1 after a failure (told to the
    // user) or a cancellation.  Each file is written beside its local path
    // first and replaces the local copy only once it verified, so a failure
    // leaves the old copy as it was.
    int DownloadOnlineFiles(KProgressiveUserInterface *pUI);
    // The suffix of the file a transfer writes beside the local path.
    static const wchar_t *const TransferSuffix;
    // A file opened for reading through the default environment, the URL
    // schemes, then the operating system; null when none opens it.
    static KFileInterface *OpenForReading(const wchar_t *pwszPath);

    // The progress face: every call goes to the progress dialog unchanged.
    int Create() override;
    void Close() override;
    int SetCaption(const wchar_t *pwszText) override;
    int SetMessage(const wchar_t *pwszText) override;
    int SetStatus(uint32_t nPosition, uint32_t nTotal) override;
    bool IsCanceled() override;
    int MessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind) override;

    // Empties every list and document and restores the initial values,
    // except the application name and the base directory.
    void Reset();
    KXMLDocument &GetDocument() { return m_document; }
    KProgressiveDialog &GetProgressDialog() { return m_dlgProgress; }
    // The progress interface to use for a given one: the environment's own
    // face for null.
    KProgressiveUserInterface *ProgressFace(KProgressiveUserInterface *pUI)
    {
        return pUI != nullptr ? pUI : static_cast<KProgressiveUserInterface *>(this);
    }
    // The cached opener of a folder of fragment files, made on first use;
    // null when memory runs out.  The environment holds it until Reset, and
    // every fragment archive reading through it holds it too, so files
    // opened from such an archive stay readable after Reset.
    KOffsetFileOpener *GetFragmentDirectoryOpener(const wchar_t *pwszDirectory);
    const KStrSortObjectArray<KString> &GetEnvironmentStringTable() const { return m_stringsEnvironment; }

    // A rooted path begins with a separator or holds a ':' anywhere (a
    // drive, a scheme); any other path is relative, and is routed to the
    // save directory and the archives.
    static bool IsRootedPath(const wchar_t *pwszPath);

    // Creates every folder of the path, through the scheme's opener for a
    // URL: the result of the last creation (0 success), 1 for a null or
    // empty path.
    static int CreateDirectories(const wchar_t *pwszPath);

protected:
    // Online files: the name shown for a record (the display name, else the
    // local path's file name); whether a source reaches the network.
    static KString OnlineFileName(const OnlineFile &record);
    static bool IsOnlineSource(const wchar_t *pwszSource);
    OnlineFile *AppendOnlineRecord(OnlineFile *pRecord);
    bool IsOnlineIdTaken(const wchar_t *pwszId);
    // Fills the record's source, CRC-32 and length from its download
    // information: 0, or 1 when it does not open or does not read.
    int ReadDownloadInformation(OnlineFile *pRecord);
    // Appends the record's archive element to the dynamic root unless one
    // has its id.
    void AddDynamicArchiveElement(const OnlineFile &record);

    // The text the save directory is asked for, or false when the path may
    // not be asked of it (it would leave the save directory).
    bool MapSaveDirPath(KString &strMapped, const wchar_t *pwszPath) const;
    // Whether the local path lies inside the save directory: a relative
    // path that does not climb out of it, or a rooted one below the save
    // directory's own folder.  Archives of the dynamic environment document,
    // which scripts may write, keep their local copies there.
    bool IsInsideSaveDirectory(const wchar_t *pwszPath) const;
    // An archive element of the dynamic document whose local copy would be
    // written may be loaded only when that copy lies inside the save
    // directory; one that does not is traced.
    bool IsDynamicArchiveInPlace(KXMLDocument *pElement);
    // The shared holder of the folder's fragment-directory opener (made on
    // first use), or null.
    KObject *GetFragmentDirectoryHolder(const wchar_t *pwszDirectory);
    // Marks the new record dynamic and appends it to the dynamic archives:
    // the record, or null (deleted) when it cannot be appended.
    OnlineFile *AddDynamicRecord(OnlineFile *pRecord);

    KXMLDocument m_document;
    KStrSortObjectArray<KString> m_stringsEnvironment;
    KObjectArray<ArchiveEntry> m_arrayArchives;
    KFileOpener *m_pSaveDirOpener;
    int32_t m_fHasSaveDir;
    // References to holders owning the fragment-directory openers.
    KObjectArray<KSyncReference> m_arrayFragmentDirs;
    KString m_strApplicationName;
    KString m_strBaseDirectory;
    uint8_t m_bJITCompiler;
    uint8_t m_bJITBoundary;
    uint8_t m_bAcceptOtherDirs;
    uint64_t m_nJITFeatures;
    int32_t m_nMaxHeapBlock;
    int32_t m_nHeapSize;
    int32_t m_nInitStackSize;
    uint32_t m_nOnlineDocumentLimit;
    uint32_t m_nRequiredMemory;
    int32_t m_nRequiredFeatures;
    uint8_t m_bUpdateEnabled;
    uint8_t m_bUpdateAutoCheck;
    uint8_t m_bUpdateWithoutConfirmation;
    uint8_t m_bUpdateMandatory;
    int64_t m_nApplicationVersion;
    KString m_strUpdateURL;
    KString m_strUpdateCommand;
    KProgressiveDialog m_dlgProgress;
    KXMLDocument m_docDownloaded;
    KObjectArray<OnlineFile> m_arrayOnlineFiles;
    KString m_strDynamicPath;
    KXMLDocument m_docDynamic;
    KXMLDocument *m_pDynamicRoot;
    KObjectArray<OnlineFile> m_arrayDynamicArchives;
};

} // namespace KSystem
