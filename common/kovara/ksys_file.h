// KSystem::KFile: a file of the operating system.
//
// The file object wraps one system handle opened by path (with the special
// paths "<stdout>" and "<stdin>" for the console), and the class gathers
// what the engine does with the file system by path: querying a file's
// state, listing a directory, creating and removing directories, deleting
// and renaming files, creating a missing folder chain and finding the named
// system folders.  It is the last step of every file routing: whatever no
// environment, archive or URL scheme claims is opened here.
//
// The opener operations of a file object resolve their path against the
// folder of the file's own path and then act on the result; the class-wide
// operations of the same names (KFile::System) take their path unchanged.
// Paths accept both '/' and '\'.  Status words: common/kovara/ksys_status.h;
// no operation reports details.
//
// A file object takes no lock: one object must not be used from two
// threads at once.  The class-wide operations touch no shared engine state.
#pragma once

#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_string.h"

namespace KSystem {

class NSL_EXPORT KFile : public KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KFile)

public:
    // A closed file with an empty path and flags 0.
    KFile();
    // Adopts an already open handle with its path and flags.
    KFile(const wchar_t *pwszPath, void *hAdopted, int flags);
    // Closes the handle.
    virtual ~KFile();

    // Replaces the stored path; the handle is not touched.
    void SetFilePath(const wchar_t *pwszPath);
    const KString &GetFilePath() const { return strPath; }
    int GetOpenFlags() const { return nOpenFlags; }
    // The system handle; the invalid-handle value while closed.
    void *GetHandle() const { return hFile; }
    bool IsOpen() const;

    // Opener operations, resolved against the file's folder.
    KFileInterface *OpenFile(const wchar_t *pwszPath, int flags) override;
    bool IsExistingFile(const wchar_t *pwszPath) override;
    void ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) override;
    void ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) override;
    int RemoveFile(const wchar_t *pwszPath) override;
    // The option is ignored.
    int CreateDirectory(const wchar_t *pwszPath, int nOption) override;
    int RemoveDirectory(const wchar_t *pwszPath) override;
    int RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew) override;
    // The resolved path; always 0.
    int GetFullPath(KString &strFullPath, const wchar_t *pwszPath) override;

    // File operations.  Transfers are synchronous and move 0 bytes while
    // the file is closed; lengths and positions are 0 while closed or when
    // the system call fails.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // A reopened file of the same path with its own position, else a
    // duplicate of the handle sharing the position; null when closed or
    // when both fail.
    KFileInterface *Duplicate() override;
    // True while a handle is open.
    bool IsSeekable() override;
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int nOrigin) override;
    uint64_t GetPosition() override;
    // Ends the file at the current position.
    int SetEndOfFile() override;

    // Closes any open handle, then opens the path with the open flags of
    // KFileOpener.  "<stdout>" (with openWrite) and "<stdin>" take
    // duplicates of the process's standard handles.  A path on a drive
    // that does not exist fails at once; with openCreate and
    // openMakeDirectories the missing folders are created first.  The
    // system's critical-error boxes stay off meanwhile.
    virtual int Open(const wchar_t *pwszFilePath, int flags);
    // Closes the handle when open; path and flags stay.
    virtual void Close();
    // The last-write time in local time.
    virtual int GetFileTime(KDateTime &time);
    // Sets the last-write time from local time (the day of week is not
    // read); the other times stay.
    virtual int SetFileTime(const KDateTime &time);

    // A new open file owned by the caller, or null.
    static KFile *NewOpen(const wchar_t *pwszFilePath, int flags);
    // Creates every missing folder of the path; 0 when the folder exists
    // afterwards by this call's own creation or already did.
    static int CreateDirectoryTree(const wchar_t *pwszPath);
    // One of the named system folders ("Current", "Windows",
    // "WindowsSystem", the user's and the machine's shell folders,
    // "WindowsProgramFiles", and "AppInstalled", the install folder of the
    // application whose uninstall key is named by pwszAppKey).  1 for an
    // unknown name (the string unchanged) or a registry key that cannot be
    // opened; a missing registry value gives an empty path.
    static int GetDefaultDirectory(KString &strDirPath, const wchar_t *pwszPlacementId,
                                   const wchar_t *pwszAppKey = nullptr);

    // The class-wide operations on whole paths.
    struct NSL_EXPORT System
    {
        // Fills the record from the first directory entry matching the path
        // (system wildcards allowed): 0 when exactly one entry matched, 1
        // when more did or none (the record then untouched).
        static int QueryFileState(const wchar_t *pwszFilePath, FILE_STATE *pState);
        static int RemoveFile(const wchar_t *pwszFilePath);
        // Empty the array, then append the names of the plain files (of the
        // directories, "." and ".." included) in the system's order; an
        // empty directory path lists the current directory.
        static void ListFiles(KObjectArray<KString> &listFiles, const wchar_t *pwszDirPath);
        static void ListDirectories(KObjectArray<KString> &listDirs, const wchar_t *pwszDirPath);
        // One directory; its parent must exist.
        static int CreateDirectory(const wchar_t *pwszPath);
        // The directory must be empty.
        static int RemoveDirectory(const wchar_t *pwszPath);
        // Moves or renames; fails when the new name exists.
        static int RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew);
    };

    // Path helpers shared by the opener operations: the folder part (up to
    // and including the last '/' or '\'), and a path joined onto a folder
    // with '\' (a path with a ':' before its first separator stands alone,
    // one starting with a separator goes after the folder's drive part).
    static KString FolderOf(const wchar_t *pwszPath);
    static KString JoinPath(const KString &strFolder, const wchar_t *pwszPath);

protected:
    // The path resolved against this file's folder.
    KString Resolve(const wchar_t *pwszPath) const;

    // The operating-system handle; the invalid-handle value while closed.
    void *hFile;
    // The flags of the successful Open, kept for Duplicate.
    int nOpenFlags;
    // The path exactly as passed to the successful Open.
    KString strPath;
};

} // namespace KSystem
