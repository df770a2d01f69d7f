// The file opener and the file interface: the path-based operations every
// opener offers, the common face of every file, buffer, archive entry and
// socket, the file-state record, and the engine-wide routing functions that
// find the object able to open or hold a path (the default environment, then
// the URL-scheme dispatcher, then the operating system).
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_stream.h"

#include <cstdint>

namespace KSystem {

class KString;
class KFileInterface;

// The state of one file as QueryFileState reports it.  Its 64-byte layout is
// fixed: script code reads it from the virtual machine's memory.
struct NSL_EXPORT FILE_STATE
{
    enum : uint32_t
    {
        stateAttributes = 0x01, // nAttributes is valid
        stateSize = 0x02,       // nFileSize is valid
        stateLastAccess = 0x10, // dtLastAccess is valid
        stateLastWrite = 0x20,  // dtLastWrite is valid
        stateCreation = 0x40,   // dtCreation is valid
    };
    enum : uint32_t
    {
        attributeDirectory = 0x80000000u,
        attributeOwnerRead = 0x100,
        attributeOwnerWrite = 0x80,
        attributeOwnerExecute = 0x40,
    };

    uint32_t nFlags;
    uint32_t nAttributes;
    uint64_t nFileSize;
    KDateTime dtLastAccess; // local times
    KDateTime dtLastWrite;
    KDateTime dtCreation;
};

static_assert(sizeof(FILE_STATE) == 64, "the file-state record is 64 bytes");
static_assert(offsetof(FILE_STATE, nFileSize) == 8 && offsetof(FILE_STATE, dtLastAccess) == 16 &&
                  offsetof(FILE_STATE, dtLastWrite) == 32 && offsetof(FILE_STATE, dtCreation) == 48,
              "file-state field offsets");

// The path-based interface.  Paths are zero-terminated UTF-16 texts accepting
// both '/' and '\'; int results are status words (ksys_status.h).
class NSL_EXPORT KFileOpener : public KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KFileOpener)

public:
    // Open flags of OpenFile.  Bits not named here are passed through.
    enum : int
    {
        openCreate = 0x01,          // create the file, truncating an existing one
        openRead = 0x02,            // read access
        openWrite = 0x04,           // write access (how routing recognises a write)
        openShareRead = 0x10,       // other handles may read meanwhile
        openShareWrite = 0x20,      // other handles may write meanwhile
        openMakeDirectories = 0x80, // with openCreate: create the missing folders first
    };

    KFileOpener() {}
    virtual ~KFileOpener();

    // A new file interface owned by the caller, or null.
    virtual KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) = 0;
    virtual bool IsExistingFile(const wchar_t *pwszPath) = 0;
    virtual int QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState) = 0;
    // Empty the array, then fill it with the bare names of the plain files
    // (or of the sub-directories) of the directory.
    virtual void ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) = 0;
    virtual void ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) = 0;
    // These fail (1) unless an opener knows better.
    virtual int RemoveFile(const wchar_t *pwszPath);
    // nOption is passed through by forwarding openers.
    virtual int CreateDirectory(const wchar_t *pwszPath, int nOption);
    virtual int RemoveDirectory(const wchar_t *pwszPath);
    virtual int RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew);
    // strFullPath receives the path as the final holder of the file sees it.
    virtual int GetFullPath(KString &strFullPath, const wchar_t *pwszPath);
    // The opener as a file interface: the object itself for a file, null for
    // an opener that is not one.
    virtual KFileInterface *GetFileInterface();
};

// The ten opener operations declared as overrides, for openers that
// implement all of them.
#define KSYS_DECLARE_FILE_OPENER_OVERRIDES()                                                     \
    KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) override;                 \
    bool IsExistingFile(const wchar_t *pwszPath) override;                                      \
    int QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState) override;                    \
    void ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) override;    \
    void ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) override; \
    int RemoveFile(const wchar_t *pwszPath) override;                                           \
    int CreateDirectory(const wchar_t *pwszPath, int nOption) override;                         \
    int RemoveDirectory(const wchar_t *pwszPath) override;                                      \
    int RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew) override;               \
    int GetFullPath(KString &strFullPath, const wchar_t *pwszPath) override;

// The common face of every file: an opener (so any file can open further
// paths) whose second and third faces are its input and output streams.
// Kind tests and casts answer the object itself for the opener classes and
// NSLObject, and the face sub-objects for the two stream classes.
class NSL_EXPORT KFileInterface : public KFileOpener, public KInputStream, public KOutputStream
{
    NSL_DECLARE_RUNTIME_CLASS(KFileInterface)

public:
    KFileInterface() {}
    virtual ~KFileInterface();

    // Opener defaults: OpenFile routes as KSystem::OpenFile; the others go
    // to the URL-scheme dispatcher (false / 1 / an empty array without one).
    KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) override;
    bool IsExistingFile(const wchar_t *pwszPath) override;
    int QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState) override;
    void ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) override;
    void ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) override;
    int RemoveFile(const wchar_t *pwszPath) override;
    int RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew) override;
    KFileInterface *GetFileInterface() override;

    // A new independent file interface on the same data with its own
    // position (owned by the caller), or null.
    virtual KFileInterface *Duplicate() = 0;
    virtual bool IsSeekable() = 0;
    virtual uint64_t GetLength() = 0;
    // Origins: 0 the start, 1 the current position, 2 the end; any other
    // value counts as 0.  Returns the new position.
    virtual uint64_t Seek(int64_t nOffset, int nOrigin) = 0;
    virtual uint64_t GetPosition() = 0;
    // Cuts or extends the data at the current position; 0 on success.
    virtual int SetEndOfFile() = 0;

    // The stream faces of the object.
    KInputStream *GetInputStream() { return this; }
    KOutputStream *GetOutputStream() { return this; }

    enum : int
    {
        seekBegin = 0,
        seekCurrent = 1,
        seekEnd = 2,
    };
};

// The stream and file operations of a file interface declared as
// overrides, for files that implement all of them.
#define KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()                                                  \
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;                                     \
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;                              \
    KFileInterface *Duplicate() override;                                                       \
    bool IsSeekable() override;                                                                 \
    uint64_t GetLength() override;                                                              \
    uint64_t Seek(int64_t nOffset, int nOrigin) override;                                       \
    uint64_t GetPosition() override;                                                            \
    int SetEndOfFile() override;

// Routing ---------------------------------------------------------------------

// Opens the path through the default environment, then the URL-scheme
// dispatcher, then as an operating-system file.  A write the environment
// refuses is not tried elsewhere unless it accepts writes to all files.
NSL_EXPORT KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags);
// The opener holding an existing file at the path (not owned), or null.
// With defaultOnly the environment's archives are not asked.  For the
// environment's save directory the answer is a routing opener that maps
// every path it is given into the save directory as the environment's
// OpenFile does (refusing what may not be asked of it), so the caller may
// pass the same path on to it.
NSL_EXPORT KFileOpener *FindFileOpener(const wchar_t *pwszPath, bool defaultOnly);
NSL_EXPORT bool IsExistingFile(const wchar_t *pwszPath);
NSL_EXPORT int GetFullPath(KString &strFullPath, const wchar_t *pwszPath);
// The path the operating system knows the file by, as GetFullPath finds it
// (the path itself when no opener names it).  0 when the string holds a
// plain file-system path; non-zero for an archive entry (an opener that
// cannot name a native path; the string then holds the path as given) or a
// URL form (a scheme of two or more characters before a ':').
NSL_EXPORT int GetNativeFilePath(KString &strNativePath, const wchar_t *pwszPath);
// The save directory's file when it holds one, else the dispatcher's (or
// the system's) removal; with writing elsewhere refused, a path that would
// leave the save directory or a drive or absolute path the save directory
// does not hold fails (1) instead.
NSL_EXPORT int RemoveFile(const wchar_t *pwszPath);
// File-name wildcard match: '*' any run of characters, '?' one character or
// none, a trailing '.*' also matching a name without extension; ASCII letters
// compared without regard to case.
NSL_EXPORT bool MatchWildcard(const wchar_t *pwszPattern, const wchar_t *pwszName);

} // namespace KSystem
