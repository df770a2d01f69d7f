// The previous generation's memory stream: a first-in, first-out queue of
// bytes kept in a chain of blocks whose sizes are multiples of 4096 bytes.
//
// Writers reserve room at the end (PutBuffer) and commit what they wrote
// (CommitBuffer); readers copy bytes from the front (Read) or look at them in
// place (GetBuffer, GetBufferAt) and release them (ReleaseBuffer).  Pointers
// handed out stay valid only until the next operation on the stream.  The
// block buffers live on the default engine heap; no lock is taken.
#pragma once

#include "base/nsl_object.h"
#include "base/nsl_result.h"

class NSLFileObject;

class NSL_EXPORT NStreamBuffer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NStreamBuffer)

public:
    // Bytes given to the constructor as one value.
    struct Range
    {
        const void *m_pBuffer;
        uint32_t m_nBytes;
    };

    NStreamBuffer();
    // Streams that start with a copy of the bytes.
    NStreamBuffer(const void *pBuffer, uint32_t nBytes);
    explicit NStreamBuffer(const Range &range);
    virtual ~NStreamBuffer();
    NStreamBuffer(const NStreamBuffer &) = delete;
    NStreamBuffer &operator=(const NStreamBuffer &) = delete;

    // Frees every block; the stream is then empty.
    void Delete();
    // The bytes in the stream.
    uint32_t GetLength() const { return m_nLength; }

    // A write pointer to room for n bytes at the end, or null when the
    // memory cannot be had.  Nothing counts until CommitBuffer.
    uint8_t *PutBuffer(uint32_t nBytes);
    // Counts n bytes written at the last PutBuffer pointer; the length
    // grows by what the last block could take (at most its room).
    void CommitBuffer(uint32_t nBytes);
    // Appends a copy of the bytes; returns n, or 0 when the memory cannot
    // be had.
    uint32_t Write(const void *pBuffer, uint32_t nBytes);
    // Copies up to n bytes from the front and removes them; returns the
    // count copied.
    uint32_t Read(void *pBuffer, uint32_t nBytes);

    // Up to n contiguous bytes at the front (everything for n = 0), without
    // removing them: their address, and their count in *pnSize.  A stream
    // without blocks gives null and 0.
    uint8_t *GetBuffer(uint32_t nBytes, uint32_t *pnSize);
    // Removes n bytes from the front after GetBuffer (at most the size it
    // gave).
    void ReleaseBuffer(uint32_t nBytes);
    // n contiguous bytes starting nOffset bytes after the front, without
    // removing them, or null when the stream holds fewer than nOffset + n.
    uint8_t *GetBufferAt(uint32_t nOffset, uint32_t nBytes);
    // Drops n bytes from the end (everything when it holds fewer).
    void DiscardEnd(uint32_t nBytes);

    // Appends the rest of the file, read in pieces of 8192 bytes until a
    // read comes back short.  1 when the file was not read to its end or
    // the memory ran out (what was read stays in the stream), else 0.
    NSLResult ReadFromFile(NSLFileObject *pFile);
    // Writes the whole stream into the file in pieces of 8192 bytes and
    // removes what was written.  1 after a short write, with the unwritten
    // bytes kept; else 0.
    NSLResult WriteToFile(NSLFileObject *pFile);
    // Appends the bytes of a Base64 text (standard alphabet, '=' padding;
    // blanks between groups of four are skipped).  1 when the text is
    // malformed (the bytes decoded before the fault stay), else 0.
    NSLResult DecodeBase64(const char *pszText);

protected:
    // One link of the chain.
    struct Block
    {
        Block *m_pNext;
        // Null until the block first reserves room.
        uint8_t *m_pBuffer;
        // The first unread byte, and the unread bytes from there on.
        uint32_t m_nReadOffset;
        uint32_t m_nFilled;
        // Bytes in the buffer, a multiple of 4096.
        uint32_t m_nSize;

        // Room for n bytes after the unread data, which moves to the start
        // of the buffer; null when the memory cannot be had (the block is
        // then unchanged).
        uint8_t *Reserve(uint32_t nBytes);
        // m = min(filled, n) bytes leave the front; returns m.
        uint32_t Consume(uint32_t nBytes);
        // Counts n written bytes, at most the room after the unread data;
        // returns the count taken.
        uint32_t Commit(uint32_t nBytes);
        // Frees the buffer and then the record.
        void Destroy();
    };

    // A new empty record, or null.
    static Block *NewBlock();
    // Unlinks and destroys the first block.
    void RemoveFirstBlock();

    Block *m_pFirstBlock;
    Block *m_pLastBlock;
    uint32_t m_nLength;
};
