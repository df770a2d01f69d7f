// QordaArchive: the previous generation's reader and writer of ORV archives.
//
// The archive is a chunk file (version 0x02000400) whose root body is the
// root directory: a "DirEntry" chunk listing the entries, then one
// "filedata" chunk per written entry; a directory's "filedata" chunk is
// itself a directory body.  Each file entry is stored raw, compressed with
// Qorda-N code, enciphered with the block-shuffle cipher or Crypt32, or
// compressed and enciphered, with an XOR word at the end of its chunk or a
// CRC-32 in its extra information.
//
// The archive object is itself a chunk file and so a legacy file object:
// while an entry is open, Read and Write move that entry's content through
// the coder chain its encoding needs.  It keeps a stack of directory levels
// with one current level and opens one entry at a time.  Opening an entry,
// changing directory and closing the archive first close an open entry.
//
// What reading refuses, beyond the container's own checks: a "DirEntry"
// record that runs past its chunk, a count that cannot fit the chunk, a
// name without its terminating NUL, an entry name that could not become a
// file of that name in a folder (IsValidEntryName), an entry whose chunk is
// not a "filedata" chunk, a size its stored bytes cannot hold, and, when
// loading, a size that does not fit in memory.  Each such failure is the
// result 1 with GetErrorText naming the cause.
//
// The directory and entry types are published as the archive's member types
// QordaArchive::NDirectory, QordaArchive::FILE_INFO and
// QordaArchive::NFileName.  No lock: one thread at a time.
#pragma once

#include "base/nqorda_file_name.h"
#include "base/ntag_sort_array.h"
#include "codec/nmc_file.h"
#include "codec/kcl_crc32_context.h"
#include "codec/qorda_dir_entry.h"

class NMemoryFile;
class QordaDecodeContext;
class QordaEncodeContext;
class KNSLFileInterface;
namespace KovaraCL {
class CRC32InputStream;
class CRC32OutputStream;
} // namespace KovaraCL
namespace Qorda {
class KGLDecrypt32InputStream;
class KGLEncrypt32OutputStream;
class KGLDecodeBitStream;
class KGLEncodeBitStream;
class KGLQordaNDecodeContext;
class KGLQordaNEncodeContext;
} // namespace Qorda

// One directory entry; the extra bytes and the name are owned.  When memory
// for a copy cannot be had the copy is left without them and CopyFrom says
// so.
struct NSL_EXPORT NQordaArchiveFileInfo
{
    NQordaArchiveFileInfo();
    NQordaArchiveFileInfo(const NQordaArchiveFileInfo &info);
    NQordaArchiveFileInfo &operator=(const NQordaArchiveFileInfo &info);
    ~NQordaArchiveFileInfo();

    // Deep copy; false when the extra bytes or the name could not be copied.
    bool CopyFrom(const NQordaArchiveFileInfo &info);
    // Replace the extra information (null or 0 bytes: none) or the name (in
    // the ANSI code page; a negative length means up to the terminator).
    bool SetExtraInfo(const void *pBytes, uint32_t nLength);
    bool SetName(const char *pszName, int nLength = -1);
    // The name, never null ("" without one).
    const char *GetName() const { return m_pszName != nullptr ? m_pszName : ""; }
    bool IsDirectory() const { return (m_dwAttribute & 0x10) != 0; }

    uint64_t m_nSize;        // content bytes as the user sees them
    uint32_t m_dwAttribute;  // 0x10 directory, 0x01000000 UTF-8 name on disk
    uint32_t m_dwEncoding;   // encoding code
    uint64_t m_nOffset;      // "filedata" header position in the directory body
    NQordaArchiveFileTime m_time;
    uint32_t m_nExtraLength;
    uint8_t *m_pExtra;       // owned; null when m_nExtraLength is 0
    uint32_t m_nNameLength;  // bytes of the name including its NUL; 0: none
    char *m_pszName;         // owned, ANSI, NUL terminated; null when none
};

// The entries of one directory level, kept sorted by name with the archive's
// name comparison, plus the level's own name, its parent level (not owned)
// and whether it is being written.  Callers also use it as a plain list of
// entries: the list an archive is created with, the list of a directory to
// be written, and the list that GetFileEntries fills.
class NSL_EXPORT NQordaArchiveDirectory : public NTagSortArray<NQordaFileName, NQordaArchiveFileInfo>
{
    NSL_DECLARE_RUNTIME_CLASS(NQordaArchiveDirectory)

public:
    typedef NQordaArchiveFileInfo FILE_INFO;
    typedef NQordaArchiveFileTime FILE_TIME;

    NQordaArchiveDirectory();
    virtual ~NQordaArchiveDirectory();

    // Adds an entry (size, offset and extra information zero) at its sorted
    // place; an entry of the same name is replaced.  The entry's record, or
    // null when memory cannot be had.
    FILE_INFO *AddEntry(const char *pszName, uint32_t dwAttribute, uint32_t dwEncoding,
                        const FILE_TIME *pTime = nullptr);
    // Stores a copy of the record under its name (replacing an entry of the
    // same name); the copy, or null.
    FILE_INFO *AddEntryInfo(const FILE_INFO &info);
    // Copies every entry of the other list in (deep copies, replacing
    // entries of the same name); false when memory ran out.
    bool CopyEntries(const NQordaArchiveDirectory &source);
    // Binary search by name; null when absent.
    FILE_INFO *FindEntry(const char *pszName) const;

    uint32_t GetEntryCount() const { return GetSize(); }
    // The record and the name of the entry at a position in sorted order;
    // null past the end.
    FILE_INFO *GetEntryInfo(uint32_t nIndex) const;
    const NQordaFileName *GetEntryName(uint32_t nIndex) const;

    const NString &GetName() const { return m_strName; }
    void SetName(const char *pszName) { m_strName = pszName; }
    NQordaArchiveDirectory *GetParent() const { return m_pParent; }
    bool IsWriting() const { return m_bWriting; }

protected:
    friend class QordaArchive;

    // Reading order: appended while names arrive in order, otherwise
    // inserted at the sorted place before any entry of an equal name.  The
    // record is taken over (deleted on failure).
    bool InsertReadEntry(FILE_INFO *pInfo);

    NString m_strName;
    NQordaArchiveDirectory *m_pParent;  // not owned
    bool m_bWriting;
    // Length of the "DirEntry" chunk body written first, which the final
    // one must match to overwrite it in place.
    uint64_t m_nDirEntryLength;
};

class NSL_EXPORT QordaArchive : public NMCFile, public QordaArchiveFormat
{
    NSL_DECLARE_RUNTIME_CLASS(QordaArchive)

public:
    typedef NQordaArchiveFileInfo FILE_INFO;
    typedef NQordaArchiveFileTime FILE_TIME;
    typedef NQordaArchiveDirectory NDirectory;
    typedef NQordaFileName NFileName;

    // The encoding codes and attribute bits are QordaArchiveFormat's.

    QordaArchive();
    // Closes the archive.
    virtual ~QordaArchive();

    // Closes whatever is open.  A file opened with modeCreate and a list:
    // creates an archive holding the list's entries as its root directory
    // (1 when a name is refused or the directory cannot be written).
    // Otherwise reads the archive's header and root directory.
    NSLResult Open(NSLFileObject *pFile, const NDirectory *pList);
    // Closes an open entry, writes back every level being written, pops
    // every level and closes the chunk file.
    NSLResult Close();

    // Copies the current level's entries into the list; 1 when no level is
    // current.
    NSLResult GetFileEntries(NDirectory *pList);
    // Reading (no list): enters the sub-directory entry of the current
    // level.  Writing (the sub-directory's list): starts it.
    NSLResult DescendDirectory(const char *pszName, const NDirectory *pList);
    // Leaves the current level (writing back its directory when written).
    NSLResult AscendDirectory();
    // Makes the directory named by a path of names each followed by a
    // backslash current (empty: the root).
    NSLResult ChangeDirectory(const char *pszPath);

    // Opens a file entry of the current level.  Reading: with bStreaming
    // the content is decoded as it is read and checked at CloseFile;
    // without, it is decoded and checked at once into memory (a check
    // failure is 1, a nonzero OnLoadingProgress answer is returned).
    // Writing: Write then takes the entry's content.
    NSLResult OpenFile(const char *pszName, const char *pszPassword, int bStreaming);
    // ChangeDirectory to the path's directory part, then OpenFile of its
    // name part, without password, loading.
    NSLResult OpenFileByPath(const char *pszPath);
    // Ends the open entry: 1 when its check value does not match the
    // content delivered (reading) or its data could not be stored
    // completely (writing), else 0.
    NSLResult CloseFile();

    // Walks the current level and every level below it for two entries of
    // one level whose names are equal ignoring case (the system's folding; a
    // file beside a folder counts too).  The format's lookup finds only one
    // of such a pair, so extracting both would write one file twice and
    // lose the other: readers that extract or list call this first.  0 when
    // there is none.  1 for a pair, with both paths (below the current
    // level, folders ending with "\\") and GetErrorText set; 1 too for a
    // level that cannot be read or lies too deep, its path in strFirst.
    // The current level is where it was; an open entry is closed.
    NSLResult FindNameClash(NString &strFirst, NString &strSecond);
    // Two entries of a level or list (by index, nFirst < nSecond) whose names
    // are equal ignoring case as the system folds them; false when none are.
    // The writer refuses such lists.
    static bool FindLevelClash(const NDirectory &level, uint32_t &nFirst, uint32_t &nSecond);

    // Reads the next chunk as a "DirEntry" chunk and pushes its level.
    NSLResult ReadDirectory();
    // Writes the current level as a "DirEntry" chunk at the current
    // position.
    NSLResult WriteDirectory();

    // Called while an entry is loaded, after each block; a nonzero answer
    // cancels loading and is OpenFile's result.  The base returns 0.
    virtual NSLResult OnLoadingProgress(uint64_t nLoaded, uint64_t nTotal);

    // The current level (null when closed), the open entry (null when none).
    NDirectory *GetCurrentDirectory() const { return m_pDirectory; }
    FILE_INFO *GetOpenEntry() const { return m_pOpenEntry; }
    // The cause of the latest failure since Open, or null when there was
    // none.
    const char *GetErrorText() const { return m_pszError; }

    // The one rule for an entry name that is to become a file or folder in
    // a folder (the archive's reader and writer, the archive tool and the
    // patch program apply it): not empty, no control character and none of
    // '\\', '/', ':', '*', '?', '"', '<', '>', '|' (the bytes of a
    // double-byte character count together, so a trail byte 0x5C is no
    // separator), the same in the UTF-16 form the file system gets, no
    // trailing dot or blank (so neither "." nor ".."), and no device name of
    // the system (CON, PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$, COM0-9,
    // LPT0-9; in any case, alone or before an extension).
    static bool IsValidEntryName(const char *pszName);
    // The same rule for a name in UTF-16 (the part that does not depend on
    // the code page's bytes); the newer generation's reader applies it to
    // the names it decodes from UTF-8.
    static bool IsValidEntryName(const wchar_t *pwszName);
    // True for the six encoding codes above.
    static bool IsKnownEncoding(uint32_t dwEncoding);

    // With an entry open, the entry's content; otherwise the current chunk.
    NSLFileObject *Duplicate() override;
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    uint32_t GetLength() override;
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override;
    uint32_t GetPosition() override;
    uint64_t GetLargeLength() override;
    uint64_t SeekLarge(int64_t nDistance, int32_t nOrigin) override;
    uint64_t GetLargePosition() override;
    // A chunk-file copy positioned at the first stored (not decoded) byte of
    // the named entry of the current level; owned by the caller, or null.
    NSLFileObject *OpenRelativeFile(const wchar_t *pszFileName, uint32_t nOpenFlags) override;

protected:
    // A chain member and whether this archive deletes it.
    template <class T> struct NChainMember
    {
        T *m_pObject = nullptr;
        bool m_bOwned = false;
        void Set(T *pObject, bool bOwned = true)
        {
            Clear();
            m_pObject = pObject;
            m_bOwned = bOwned;
        }
        void Clear()
        {
            if (m_bOwned)
                delete m_pObject;
            m_pObject = nullptr;
            m_bOwned = false;
        }
        T *operator->() const { return m_pObject; }
        explicit operator bool() const { return m_pObject != nullptr; }
    };

    class NChunkWindow;

    // Records the failure's cause and returns 1.
    NSLResult Fail(const char *pszText);
    void PushLevel(NDirectory *pLevel);
    void PopLevel();
    // Deletes every decoder, encoder and chain member and the window.
    void DeleteCoders();
    // Builds the reading or writing side of the entry's encoding over the
    // window; 1 when a member cannot be made.
    NSLResult BuildReader(const FILE_INFO &info, const char *pszPassword);
    NSLResult BuildWriter(FILE_INFO &info, const char *pszPassword);
    // Decodes the whole open entry into a memory file and checks it.
    NSLResult LoadEntry(FILE_INFO &info);
    // Reads the 4 bytes at the end of the current chunk and compares them
    // with the XOR word of the content delivered.
    bool CheckXorWord();
    // The content bytes delivered by the open reader (legacy coders or
    // chain); fewer at the end of the data.
    uint32_t ReadContent(void *pBuffer, uint32_t nBytes);
    // True when a level of the stack is being written.
    bool IsWritingLevel() const { return m_pDirectory != nullptr && m_pDirectory->m_bWriting; }
    // The level count above the root (0 at the root).
    uint32_t SubLevelCount() const;
    // Levels deeper than this below the start of FindNameClash are refused.
    static const uint32_t kMaxCheckDepth = 256;
    NSLResult FindNameClash(NString &strFirst, NString &strSecond, const NString &strPath, uint32_t nDepth);

    NDirectory *m_pDirectory;  // current level; the stack runs through m_pParent
    NDirectory *m_pRoot;       // root level of the open archive
    FILE_INFO *m_pOpenEntry;   // belongs to the current level
    bool m_bEntryWriting;      // the open entry is being written
    NSLResult m_nWriteResult;  // 1 once a write of the open entry fell short
    QordaDecodeContext *m_pQordaNDecoder;
    QordaDecodeContext *m_pBshfDecoder;
    NMemoryFile *m_pLoadedFile;
    // The current "filedata" chunk as a file object: the source and the
    // destination of the coders.
    NChunkWindow *m_pWindow;
    NChainMember<KNSLFileInterface> m_readFile;
    NChainMember<Qorda::KGLDecrypt32InputStream> m_readCipher;
    NChainMember<Qorda::KGLDecodeBitStream> m_readBits;
    NChainMember<Qorda::KGLQordaNDecodeContext> m_readDecoder;
    NChainMember<KovaraCL::CRC32InputStream> m_readCRC;
    QordaEncodeContext *m_pQordaNEncoder;
    QordaEncodeContext *m_pBshfEncoder;
    NChainMember<KNSLFileInterface> m_writeFile;
    NChainMember<Qorda::KGLEncrypt32OutputStream> m_writeCipher;
    NChainMember<Qorda::KGLEncodeBitStream> m_writeBits;
    NChainMember<Qorda::KGLQordaNEncodeContext> m_writeEncoder;
    NChainMember<KovaraCL::CRC32OutputStream> m_writeCRC;
    uint64_t m_nContentCount;
    // The XOR word of the content moved through the legacy coders.
    KovaraCL::XOR32Context m_xor;
    const char *m_pszError;
};
