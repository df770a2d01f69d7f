// Qorda::KGLArchiveFile: the newer generation's reader and writer of ORV
// archives, on the same bytes as the previous generation's QordaArchive.
//
// The archive is a chunk file; its root body is the root directory: a
// "DirEntry" chunk listing the entries, then one "filedata" chunk per
// written entry, a directory's "filedata" chunk being a directory body of
// its own.  Entries are stored raw, compressed with Qorda-N code, enciphered
// with Crypt32, or both; the CRC-32 of the content travels in the first four
// bytes of the extra information.
//
// Two ways in:
//   - the directory operations: a current directory (DescendDirectory,
//     AscendDirectory, FindDirectory) with at most one open entry
//     (OpenEntry, CloseEntry) whose content the archive's own input and
//     output faces read and write;
//   - the file-opener face: OpenFile by path gives an independent file
//     (the raw bytes as a window on a duplicate of the archive's file, or
//     the decoded entry loaded into memory and checked); IsExistingFile,
//     QueryFileState, ListFiles and ListDirectories answer by path.
// Paths fold A-Z to a-z and take '/' and '\' alike.  Every directory read
// is kept in a cache keyed by its lower-case path, so a directory is parsed
// once.
//
// Names are taken as UTF-8 whatever the attribute says and sorted by their
// bytes with A-Z folded to a-z.  What reading refuses with 1: a "DirEntry"
// record that runs past its body, a count the body cannot hold, a name
// without its NUL, a name no file of a folder could carry (the rule of
// QordaArchive::IsValidEntryName: empty, ".", "..", separators, ':', control
// characters, device names), an entry whose chunk is not a "filedata"
// chunk, the block-shuffle encodings, a Crypt32 entry without its eight
// bytes of extra information, content that ends before its size, and a
// check value that does not match.
//
// An archive is written when it is opened with both openCreate (0x01) and
// openWrite (0x04); any other archive is read.  Every public operation
// holds the archive's recursive lock, so threads may share one archive;
// the current directory and the open entry are shared state, and files
// opened by path are independent of the archive afterwards.
#pragma once

#include "codec/ksys_chunk_file.h"
#include "codec/qorda_archive.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_smart_file.h"
#include "common/kovara/ksys_stack_buffer.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_critical_section.h"

namespace KSystem {
class KByteBuffer;
class KSmartBuffer;
} // namespace KSystem

namespace Qorda {

class NSL_EXPORT KGLArchiveFile : public KSystem::KChunkFile, public QordaArchiveFormat
{
    NSL_DECLARE_RUNTIME_CLASS(KGLArchiveFile)

public:
    // The encoding codes and attribute bits are QordaArchiveFormat's.
    enum : uint32_t
    {
        // OpenFile: the path is an entry of the current directory, opened
        // as the archive's open entry and read through the archive.
        openInCurrentDirectory = 0x100,
        // Entries up to this size are loaded whole when not streamed.
        LoadLimit = 0x40000000,
        // Extra information every written entry gets at least: the CRC-32
        // and the Crypt32 check word.
        MinExtraLength = 8,
    };

    typedef NQordaArchiveFileTime FILE_TIME;

    // The fixed part of an entry record with the extra-information length
    // (36 bytes on disk), in its memory form.
    struct NSL_EXPORT ENTRY_INFO
    {
        enum : uint32_t
        {
            Size = 36
        };
        uint64_t nSize;
        uint32_t dwAttribute;
        uint32_t dwEncoding;
        uint64_t nOffset;
        FILE_TIME time;
        uint32_t nExtraLength;

        void Load(const uint8_t *p);
        void Store(uint8_t *p) const;
        bool IsDirectory() const { return (dwAttribute & attributeDirectory) != 0; }
    };

    // One directory: the bytes of its "DirEntry" body (kept in the stack
    // buffer) or of the entries added by the program (one byte buffer each),
    // and an index of the entries sorted by name.
    class NSL_EXPORT Directory : public KSystem::KStackBuffer
    {
        NSL_DECLARE_RUNTIME_CLASS(Directory)

    public:
        // One entry: pointers into the directory's bytes, so that writing
        // the size, offset or extra information of an entry changes what
        // the next writing of the directory stores.
        struct ENTRY
        {
            uint8_t *pInfo;  // ENTRY_INFO::Size bytes
            uint8_t *pExtra; // null when the extra length is 0
            uint32_t nNameLength; // bytes with the NUL
            char *pszName;   // UTF-8, NUL terminated
        };

        Directory();
        // The copy has the same position and the same entries, each added
        // anew (so every entry gets at least MinExtraLength extra bytes).
        Directory(const Directory &directory);
        Directory &operator=(const Directory &directory);
        virtual ~Directory();

        // Forgets every entry and its bytes.
        void Clear();
        // Reads a "DirEntry" body of nBytes from the stream and indexes its
        // entries.  0, or 1 (the directory then empty) when the body cannot
        // be had or a record is refused.
        int Parse(KSystem::KInputStream *pStream, uint64_t nBytes);
        // Writes the body; 1 when the stream takes fewer bytes than offered.
        int WriteTo(KSystem::KOutputStream *pStream) const;
        // The bytes WriteTo writes.
        uint64_t GetBodyLength() const;

        // The index of the entry of the name (UTF-8, or UTF-16 converted one
        // unit at a time), or -1.
        int FindEntry(const char *pszName) const;
        int FindEntry(const wchar_t *pwszName) const;
        // Adds an entry before any of an equal name: the fixed part (with
        // its extra length), that many extra bytes (null: zeros), the extra
        // raised to MinExtraLength with zeros.  Its index, or -1 when the
        // name is refused or memory cannot be had.
        int AddEntry(const char *pszName, const ENTRY_INFO &info, const void *pExtra);
        int AddEntry(const wchar_t *pwszName, const ENTRY_INFO &info, const void *pExtra);

        uint32_t GetEntryCount() const { return m_arrayEntries.GetLength(); }
        // Null past the end.
        const ENTRY *GetEntry(uint32_t nIndex) const { return m_arrayEntries.GetAt(nIndex); }
        ENTRY_INFO GetEntryInfo(uint32_t nIndex) const;
        // The entry's name in UTF-16 without a leading byte-order mark.
        KSystem::KString GetEntryName(uint32_t nIndex) const;

        // Absolute position in the archive's file of the directory body (its
        // "DirEntry" chunk header); entry offsets count from here.
        int64_t GetPosition() const { return m_nPosition; }
        void SetPosition(int64_t nPosition) { m_nPosition = nPosition; }

        // The name order: bytes unsigned, A-Z folded to a-z, a prefix first.
        static int CompareNames(const char *pszFirst, const char *pszSecond);
        // The name as the listing shows it, checked by the entry-name rule.
        static bool IsValidName(const char *pszName);

    protected:
        friend class KGLArchiveFile;

        // Inserts at the sorted place: appended when not below the last
        // entry, else before the first entry not below it.  -1 without
        // memory.
        int InsertEntry(const ENTRY &entry);

        int64_t m_nPosition;
        KSystem::KArray<ENTRY> m_arrayEntries;
        KSystem::KObjectArray<KSystem::KByteBuffer> m_arrayBuffers;
        // The body length of the first writing (0 before it): a rewriting
        // must overwrite it exactly.
        uint64_t m_nWrittenLength;
    };

    // A file over the archive itself, reading or writing the archive's open
    // entry through the archive's stream faces.  Deleting or detaching it
    // closes that entry (unless another one has been opened since) and
    // keeps CloseEntry's result as its status (5 until then).
    class NSL_EXPORT RefFile : public KSystem::KSmartFile
    {
        NSL_DECLARE_RUNTIME_CLASS(RefFile)

    public:
        explicit RefFile(KGLArchiveFile *pArchive);
        virtual ~RefFile();

        void DetachFile() override;
        int GetStatus() const { return m_nStatus; }

        // Forwarded while the archive lives; nothing once it is gone.
        KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()

    protected:
        // The archive, or null once it has been destroyed.
        KGLArchiveFile *Archive() const;

        KSystem::KSyncReference m_refArchive;
        uint32_t m_nEntrySerial;
        int m_nStatus;
    };

    KGLArchiveFile();
    // Closes the archive.
    virtual ~KGLArchiveFile();
    KGLArchiveFile(const KGLArchiveFile &) = delete;
    KGLArchiveFile &operator=(const KGLArchiveFile &) = delete;

    // Closes an open archive, then opens the chunk file on the file.
    // Creating (openCreate and openWrite): writes the header and the root
    // "DirEntry" chunk from the directory (required).  Reading: reads and
    // caches the root directory.  0, or 1 (an owned file is then deleted).
    int Open(KSystem::KFileInterface *pFile, bool bOwned, uint32_t nFlags, const Directory *pRoot);
    // Closes the open entry; when writing, ascends to the root rewriting
    // every directory on the way and the root's; forgets every cached
    // directory and closes the chunk file.  0, or 1 when anything could not
    // be written.
    int Close() override;
    // The password of entries opened by path.
    void SetPassword(const wchar_t *pwszPassword);

    // Reading (no directory): enters the directory entry of the current
    // directory (served from the cache when it was read before).  Writing:
    // starts it with the entries of the given directory.  0, or 1 (nothing
    // changed).
    int DescendDirectory(const wchar_t *pwszName, const Directory *pDirectory);
    // Leaves the current directory, rewriting it when writing.  1 at the
    // root (nothing changed), when the rewriting failed or when the parent
    // is not cached.
    int AscendDirectory();
    // The directory of the path (empty: the root), from the cache or made
    // current by walking there from the root (only from the cache while
    // writing); null when there is none.
    Directory *FindDirectory(const wchar_t *pwszPath);
    // Opens an entry of the current directory.  Writing: its content is
    // what the output face takes until CloseEntry.  Reading: streaming 0
    // loads an entry of up to LoadLimit bytes at once and checks it (a
    // mismatch is 1); otherwise the input face decodes it as it is read,
    // and CloseEntry checks.
    int OpenEntry(const wchar_t *pwszName, const wchar_t *pwszPassword, int bStreaming);
    // Ends the open entry: 1 when a check failed while reading, or when
    // its data could not be stored completely while writing; else 0.
    int CloseEntry();

    // The current directory (null when closed) and its path (lower case,
    // components joined with '\', empty for the root).
    Directory *GetCurrentDirectory() const { return m_pDirectory; }
    const KSystem::KString &GetCurrentPath() const { return m_strPath; }
    bool IsEntryOpen() const { return m_bEntryOpen; }
    bool IsWriting() const;

    // File-opener face.  OpenFile with openInCurrentDirectory opens the
    // name in the current directory as the open entry, without password,
    // streaming, and returns a RefFile; otherwise an independent file of
    // the entry at the path, or null.
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) override;
    // True for an entry at the path, directories included.
    bool IsExistingFile(const wchar_t *pwszPath) override;
    // Flags 0x22: the size and the time stamp as the last-write time.
    int QueryFileState(const wchar_t *pwszPath, KSystem::FILE_STATE *pState) override;
    // The names of the plain files (or of the directories) in index order.
    void ListFiles(KSystem::KObjectArray<KSystem::KString> &arrayNames, const wchar_t *pwszDirectory) override;
    void ListDirectories(KSystem::KObjectArray<KSystem::KString> &arrayNames, const wchar_t *pwszDirectory) override;

    // The open entry's content (loaded, decoded or raw), or the current
    // chunk.  While a coder chain is open GetPosition and Seek answer
    // all bits set and move nothing; IsSeekable tells.
    KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()

protected:
    struct ReaderChain;
    struct WriterChain;

    // Reads the next chunk of the current one as the directory's "DirEntry"
    // chunk; the directory's position is where it starts.
    int ReadDirectory(Directory &directory);
    // Writes the directory's "DirEntry" chunk at the current position.
    int WriteDirectory(Directory &directory);
    // Both walks of a path: the directory of its part before the last
    // separator and the entry index of the rest; false when either is
    // missing.
    bool FindPathEntry(const wchar_t *pwszPath, Directory *&pDirectory, int &nIndex);
    // The directory of the path for a listing, or null.
    Directory *ListEntries(KSystem::KObjectArray<KSystem::KString> &arrayNames, const wchar_t *pwszDirectory,
                           bool bDirectories);
    // The path form of OpenFile.
    KSystem::KFileInterface *NewOpenFile(const wchar_t *pwszPath);
    // Decodes the whole entry through the chain into a new buffer and
    // checks it; null on any failure.
    static KSystem::KSmartBuffer *LoadEntry(ReaderChain &chain, const ENTRY_INFO &info, const uint8_t *pExtra);
    // The current chunk's position and length, past this class's faces.
    int64_t ChunkPosition();
    // Deletes the chains and the loaded entry.
    void DeleteEntryState();
    bool IsChainOpen() const { return m_pReader != nullptr || m_pWriter != nullptr; }

    KSystem::KCriticalSection m_lock;
    KSystem::KStrSortObjectArray<Directory> m_cache;
    KSystem::KString m_strPath;
    Directory *m_pDirectory;
    // The open entry (a copy of its index record: the pointers lead into
    // its directory's bytes, which do not move).
    Directory::ENTRY m_openEntry;
    bool m_bEntryOpen;
    // Counts the entries opened, so that a RefFile closes only its own.
    uint32_t m_nEntrySerial;
    // A short write into the open entry.
    bool m_bWriteFailed;
    KSystem::KSmartBuffer *m_pLoaded;
    ReaderChain *m_pReader;
    WriterChain *m_pWriter;
    KSystem::KString m_strPassword;
    uint32_t m_nOpenFlags;
};

} // namespace Qorda
