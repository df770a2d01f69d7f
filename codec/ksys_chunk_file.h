// The newer generation's chunk file over any file interface.
//
// KFileDomainInterface shows a window [start, start + length) of another
// file interface.  It keeps no position of its own: its position is the
// file's minus the window start, so windows over one file share the file's
// position.  In write mode (bit 0 of its flags) the window grows when it is
// written or sought past its end; otherwise reads, writes and seeks are
// clipped to it.
//
// KChunkFile reads and writes the chunk-file container: while the caller is
// inside a chunk the window is that chunk's body.  In write mode each chunk
// is entered with Descend, filled, and left with Ascend, which patches its
// header with the furthest point written or sought in it (or the end of its
// last child).  The root body is never left: Ascend there does nothing and
// closing leaves the file header as it was written.
#pragma once

#include "codec/ksys_chunk_records.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_file_interface.h"

namespace KSystem {

class NSL_EXPORT KFileDomainInterface : public KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KFileDomainInterface)

public:
    // Bit 0 of the flags: the window is in write mode.
    enum : uint32_t
    {
        domainWrite = 0x01,
    };

    KFileDomainInterface();
    // A window over the file, which it owns.
    KFileDomainInterface(KFileInterface *pFile, uint32_t nFlags, int64_t nStart, int64_t nLength);
    virtual ~KFileDomainInterface();
    KFileDomainInterface(const KFileDomainInterface &) = delete;
    KFileDomainInterface &operator=(const KFileDomainInterface &) = delete;

    // Deletes the previous file when it was owned and takes the new one.
    void Attach(KFileInterface *pFile, bool bOwned, uint32_t nFlags, int64_t nStart, int64_t nLength);

    KFileInterface *GetFile() const { return m_pFile; }
    uint32_t GetFlags() const { return m_nFlags; }
    int64_t GetWindowStart() const { return m_nWindowStart; }
    int64_t GetWindowLength() const { return m_nWindowLength; }
    bool IsWriteMode() const { return (m_nFlags & domainWrite) != 0; }

    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // A new window (owning a duplicate of the file, sought to the window
    // start) with the same flags, start and length; an empty window when
    // there is no file; null when the file cannot be duplicated.
    KFileInterface *Duplicate() override;
    bool IsSeekable() override;
    uint64_t GetLength() override;
    // A target before the window start goes to the window start; past the
    // end, a fixed window stops at its end and a write-mode window grows.
    uint64_t Seek(int64_t nOffset, int nOrigin) override;
    uint64_t GetPosition() override;
    // Write mode only: cuts the file at its position, which becomes the
    // window's length; 1 (nothing changed) when the file cannot be cut.
    int SetEndOfFile() override;

protected:
    // The file's position relative to the window start.
    int64_t RelativePosition() const;

    KFileInterface *m_pFile;
    bool m_bOwned;
    uint32_t m_nFlags;
    int64_t m_nWindowStart;
    int64_t m_nWindowLength;
};

class NSL_EXPORT KChunkFile : public KFileDomainInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KChunkFile)

public:
    typedef ChunkFileHeader FILE_HEADER;
    typedef ChunkHeader CHUNK_HEADER;

    // One open chunk: its identifier, body length and absolute body start.
    struct CHUNK_RECORD
    {
        char m_id[8];
        int64_t m_nLength;
        int64_t m_nBodyStart;
    };

    KChunkFile();
    virtual ~KChunkFile();

    // Opens the container on the file.  Write mode (bit 0 of the flags)
    // writes the given header (required); read mode reads one and checks its
    // signature.  The root body then runs from after the header to the end
    // of the file.  0 on success; on failure (1) the file is not taken and
    // the chunk file stays closed.
    int Open(KFileInterface *pFile, bool bOwned, uint32_t nFlags, const FILE_HEADER *pHeader);
    // In write mode completes every open chunk down to the root; then
    // forgets the file (deleting it when owned).  1 when completing a chunk
    // failed.
    virtual int Close();
    // Read mode: enters the next chunk with the identifier (any chunk when
    // null) inside the current one, passing over others.  A chunk whose
    // length exceeds what is left of the current one is damage and fails the
    // search.  Write mode: starts a chunk (an identifier is required).
    virtual int Descend(const char *pszId);
    // Leaves the current chunk (write mode: completing its header first).
    // 0 at the root.
    virtual int Ascend();

    // True when the current chunk's identifier matches the text.
    bool IsCurrentChunk(const char *pszId) const;
    // The identifier against a text: equal up to the text's end (at most 8
    // characters), and spaces after it when it is shorter.
    static bool MatchChunkID(const char *pId, const char *pszId);
    // Fills a header: the signature, the version, a zero word and up to 48
    // bytes of the description, the rest zero.
    static void MakeFileHeader(FILE_HEADER *pHeader, uint32_t nVersion, const char *pszDescription);

    const FILE_HEADER &GetFileHeader() const { return m_header; }
    // The current chunk's record; null while closed.
    const CHUNK_RECORD *GetCurrentRecord() const;
    uint32_t GetDepth() const { return m_chunks.GetLength(); }

    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    uint64_t Seek(int64_t nOffset, int nOrigin) override;
    int SetEndOfFile() override;

protected:
    CHUNK_RECORD *CurrentRecord();
    // Write mode: the current record keeps the window's length.
    void KeepLength();

    KArray<CHUNK_RECORD> m_chunks;
    FILE_HEADER m_header;
};

} // namespace KSystem
