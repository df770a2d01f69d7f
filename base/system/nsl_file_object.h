// The previous generation's file objects: the abstract NSLFileObject, the
// Win32 file NRawFile and the memory file NMemoryFile.
//
// A file object is a byte stream with a 32-bit and a 64-bit position, a
// recursive lock, the flags it was opened with and a parent file to which
// relative names are resolved.  Operations that can fail return an
// NSLResult (0 success, 1 failure); transfers return the bytes moved, and a
// short count is their only failure report.
#pragma once

#include "base/ngen_string.h"
#include "base/nsl_object.h"
#include "base/nsl_result.h"

struct _SYSTEMTIME;

class NSL_EXPORT NSLFileObject : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NSLFileObject)

public:
    // Open flags; bits may be combined.
    enum : uint32_t
    {
        modeCreate = 0x01,
        modeRead = 0x02,
        modeWrite = 0x04,
        shareRead = 0x10,
        shareWrite = 0x20,
    };
    // Seek origins (the Win32 FILE_BEGIN, FILE_CURRENT and FILE_END).
    enum : int32_t
    {
        FromBegin = 0,
        FromCurrent = 1,
        FromEnd = 2,
    };

    NSLFileObject();
    virtual ~NSLFileObject();
    NSLFileObject(const NSLFileObject &) = delete;
    NSLFileObject &operator=(const NSLFileObject &) = delete;

    // Enter and leave the object's recursive lock; a caller may hold it
    // across several calls, for example a seek and the transfer after it.
    void Lock();
    void Unlock();

    // The flags of the last successful open; 0 when never opened or after
    // a failed open.
    uint32_t GetOpenFlags() const { return m_nOpenFlags; }

    // The file that relative names are resolved against (not owned).
    NSLFileObject *GetParentFile() const { return m_pParentFile; }
    void SetParentFile(NSLFileObject *pParentFile) { m_pParentFile = pParentFile; }

    // A new file object on the same file, owned by the caller, or null.
    virtual NSLFileObject *Duplicate() = 0;
    // Transfers return the number of bytes moved.
    virtual uint32_t Read(void *pBuffer, uint32_t nBytes) = 0;
    virtual uint32_t Write(const void *pBuffer, uint32_t nBytes) = 0;
    virtual uint32_t GetLength() = 0;
    // Returns the new position.
    virtual uint32_t Seek(int32_t nDistance, int32_t nOrigin) = 0;
    virtual uint32_t GetPosition() = 0;
    // Ends the file at the current position; the base cannot (returns 1).
    virtual NSLResult SetEndOfFile();
    // The base forms widen the 32-bit operations with a zero high word;
    // SeekLarge passes on only the low 32 bits of the distance.
    virtual uint64_t GetLargeLength();
    virtual uint64_t SeekLarge(int64_t nDistance, int32_t nOrigin);
    virtual uint64_t GetLargePosition();
    // Opens a file named relative to this one; owned by the caller, or
    // null.  The base forwards to the parent file (null without one).
    virtual NSLFileObject *OpenRelativeFile(const wchar_t *pszFileName, uint32_t nOpenFlags);

protected:
    // The Win32 CRITICAL_SECTION, kept opaque so that this header does not
    // need <windows.h>; its size is checked where it is used.
    alignas(4) unsigned char m_csLock[24];
    uint32_t m_nOpenFlags;
    NSLFileObject *m_pParentFile;
};

// Holds a file object's lock for a scope.
class NSLFileLock
{
public:
    explicit NSLFileLock(NSLFileObject &file) : m_file(file) { m_file.Lock(); }
    ~NSLFileLock() { m_file.Unlock(); }
    NSLFileLock(const NSLFileLock &) = delete;
    NSLFileLock &operator=(const NSLFileLock &) = delete;

private:
    NSLFileObject &m_file;
};

// A file reached through a Win32 file handle.
class NSL_EXPORT NRawFile : public NSLFileObject
{
    NSL_DECLARE_RUNTIME_CLASS(NRawFile)

public:
    NRawFile();
    virtual ~NRawFile();

    // Opens the named file (8-bit text in the system code page) with the
    // open flags: modeCreate replaces or creates it, otherwise it must
    // exist; modeRead and modeWrite give the access, shareRead and
    // shareWrite what others may do meanwhile.  A drive letter that names
    // no drive fails at once, and no system message box ever appears.
    NSLResult Open(const char *pszFileName, uint32_t nOpenFlags);
    // Takes a duplicate of a Win32 file handle, with the access that
    // modeRead and modeWrite of the flags give; the full path is empty.
    NSLResult OpenHandle(void *hFile, uint32_t nOpenFlags);
    // Closes the handle; the open flags and the path stay.
    void Close();

    bool IsOpen() const;
    // The Win32 handle; INVALID_HANDLE_VALUE when closed.
    void *GetHandle() const { return m_hFile; }
    // The absolute path of the file opened by name (empty after
    // OpenHandle), and its last component.
    const NString &GetFullPath() const { return m_strFullPath; }
    const char *GetFileNamePart() const;

    // The file's three times as local SYSTEMTIMEs; a null pointer skips
    // that time.  1 when the file is closed or the times cannot be read.
    NSLResult GetFileTime(_SYSTEMTIME *pCreation, _SYSTEMTIME *pLastAccess,
                          _SYSTEMTIME *pLastWrite);
    // Sets the given local times; a null pointer leaves that time as it is.
    NSLResult SetFileTime(const _SYSTEMTIME *pCreation, const _SYSTEMTIME *pLastAccess,
                          const _SYSTEMTIME *pLastWrite);

    NSLFileObject *Duplicate() override;
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    uint32_t GetLength() override;
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override;
    uint32_t GetPosition() override;
    NSLResult SetEndOfFile() override;
    uint64_t GetLargeLength() override;
    uint64_t SeekLarge(int64_t nDistance, int32_t nOrigin) override;
    uint64_t GetLargePosition() override;
    // Opens the name relative to this file's folder (CombinePath).
    NSLFileObject *OpenRelativeFile(const wchar_t *pszFileName, uint32_t nOpenFlags) override;

protected:
    // Stores the absolute path of the name just opened.
    void StoreFullPath(const char *pszFileName);

    void *m_hFile;
    NString m_strFullPath;
    // Points into m_strFullPath's buffer at the last component (or at a
    // static empty text while the path has no buffer).
    const char *m_pszFileName;
};

// A file held in one memory block.  With modeWrite in the open flags the
// block is owned (freed on close, grown by writes and by seeks past the
// end); otherwise it is borrowed and never freed, resized or written past
// its end.
class NSL_EXPORT NMemoryFile : public NSLFileObject
{
    NSL_DECLARE_RUNTIME_CLASS(NMemoryFile)

public:
    NMemoryFile();
    virtual ~NMemoryFile();

    // A new owned, empty block of nSize bytes (open flags 7).  1 when the
    // memory cannot be had (the file is then closed).
    NSLResult Create(uint32_t nSize);
    // Reads the given memory in place (open flags 2); the length and the
    // capacity are nSize.
    NSLResult Attach(void *pMemory, uint32_t nSize);
    // Frees an owned block; the file is then empty with open flags 0.
    void Close();

    // An owned, writable copy of the whole file at position 0, or null.
    NSLFileObject *Duplicate() override;
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    uint32_t GetLength() override;
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override;
    uint32_t GetPosition() override;
    NSLResult SetEndOfFile() override;

protected:
    bool IsOwned() const { return (m_nOpenFlags & modeWrite) != 0; }
    // Makes an owned block hold at least nNeeded bytes, resizing it to
    // nCapacity (nNeeded itself when that is more than a block can hold);
    // false, with the block unchanged, when the heap cannot.
    bool GrowBlock(uint32_t nNeeded, uint64_t nCapacity);
    // Zero-fills [nFrom, nTo) of an owned block before those bytes become
    // part of the file, so that no stale bytes reappear.
    void ClearGap(uint32_t nFrom, uint32_t nTo);

    uint8_t *m_pBlock;
    uint32_t m_nLength;
    uint32_t m_nPosition;
    uint32_t m_nCapacity;
};

// Combines a folder F and a relative path R (both UTF-16): R itself when it
// is absolute (a drive letter, or a UNC path), F's drive prefix followed by R
// when R starts at a root, otherwise F and R joined with one backslash.  An
// empty R gives F.
NSL_EXPORT NWideString CombinePath(const wchar_t *pszFolder, const wchar_t *pszRelative);
// The text up to and including the first colon when no backslash or slash
// comes before it, otherwise empty.
NSL_EXPORT NWideString DrivePrefixOf(const wchar_t *pszPath);
// False when the drive letter names no drive the system knows (its root has
// no type), so that an open there can fail at once, before the system could
// ask for a medium.  A letter A-Z found to name a drive is remembered for the
// rest of the process: asking the system costs many times an open, and a
// drive that goes away later still fails its opens quietly, as every open
// runs with the critical-error box turned off.
NSL_EXPORT bool nslIsKnownDrive(wchar_t chLetter);
