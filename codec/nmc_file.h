// NMCFile: the previous generation's chunk file, a file object laid over
// another one whose reads, writes and seeks act inside the current chunk of
// the chunk-file container.
//
// The container is written when the underlying file was opened with
// modeCreate and a header is given to Open, and read otherwise.  Positions
// and lengths are relative to the current chunk's body.  While writing, the
// current chunk's recorded length is raised to the position before each
// seek, at SetEndOfFile and at Ascend, so GetLength may lag behind writes
// that no such call has followed.  Closing a written container completes
// every chunk including the root body, whose header lands in the last 16
// bytes of the file header.
#pragma once

#include "base/system/nsl_file_object.h"
#include "codec/ksys_chunk_records.h"

class NSL_EXPORT NMCFile : public NSLFileObject
{
    NSL_DECLARE_RUNTIME_CLASS(NMCFile)

public:
    typedef KSystem::ChunkFileHeader FILE_HEADER;
    typedef KSystem::ChunkHeader CHUNK_HEADER;

    NMCFile();
    virtual ~NMCFile();

    // Writing (the file's flags hold modeCreate and a header is given):
    // writes the header and opens the root body.  Reading otherwise: reads
    // and checks the header (signature and a zero reserved word) and opens
    // the root body, which runs to the end of the file.  Whatever was open
    // is closed first; on failure nothing stays open.
    NSLResult Open(NSLFileObject *pFile, const FILE_HEADER *pHeader);
    // Leaves every open chunk and releases an owned file; 1 when completing
    // a chunk being written failed.
    NSLResult Close();

    // Fills a header with the signature, the version, a zero reserved word
    // and at most 41 characters of the description (the version's default
    // description when null); the rest of the field is zero.
    static void MakeFileHeader(FILE_HEADER *pHeader, uint32_t nVersion, const char *pszDescription);
    // The default description of a version.
    static const char *DefaultDescription(uint32_t nVersion);

    // The process-wide signature written and expected, as its 8 bytes read
    // little-endian; Replace returns the previous one.
    static uint64_t QuerySignature();
    static uint64_t ReplaceSignature(uint64_t nSignature);

    bool IsOpen() const { return m_pChunk != nullptr; }
    bool IsWriting() const { return (m_nOpenFlags & modeCreate) != 0; }
    // The current chunk's 8 id bytes read little-endian; 0 when closed and
    // for the root body.
    uint64_t GetCurrentChunkId() const;
    // The header read or written by Open.
    const FILE_HEADER &GetFileHeader() const { return m_header; }
    // The underlying file (not owned unless this object was duplicated).
    NSLFileObject *GetFile() const { return m_pFile; }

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

    // Reading: finds the next chunk with exactly these 8 id bytes (any chunk
    // when null) inside the current chunk, skipping others, and enters it.
    // A chunk whose length exceeds what is left of the current chunk is
    // damage and fails the search.  Writing: starts a chunk with these 8 id
    // bytes (required).
    virtual NSLResult Descend(const char *pszId);
    // Leaves the current chunk; while writing its header gets the final
    // length first.  0 when no chunk is open.
    virtual NSLResult Ascend();

protected:
    struct Chunk
    {
        Chunk *m_pParent;
        bool m_bWriting;
        uint64_t m_nBodyStart; // absolute position in the underlying file
        char m_id[8];
        uint64_t m_nLength;
    };

    // The position relative to the current chunk's body (signed: the
    // underlying file may have been moved before it).
    int64_t RelativePosition();
    void PushChunk(bool bWriting, uint64_t nBodyStart, const char *pId, uint64_t nLength);
    void PopChunk();
    void FreeChunks();

    NSLFileObject *m_pFile;
    NSLFileObject *m_pOwnedFile;
    Chunk *m_pChunk;
    FILE_HEADER m_header;
};
