// A first-in first-out byte queue made of chunks, presented as a file.
//
// Writing appends at the back, reading consumes from the front.  A producer
// can fill the back in place (GetBackBuffer, then ReleaseBackBuffer with the
// bytes it wrote) and a consumer can look at the front in place
// (GetFrontBuffer, which makes the wanted bytes contiguous, then
// ReleaseFrontBuffer with the bytes it used).  Streams whose length is not
// known in advance are gathered in 1,024-byte pieces into blocks of at least
// 1,024 bytes; a large write gets one block of its own.
//
// The queue cannot seek; its length is the number of queued bytes.  A
// pointer from GetFrontBuffer stays valid until the next Read,
// GetFrontBuffer, ReleaseFrontBuffer or RemoveAll.  Not thread-safe.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_heap_record.h"

namespace KSystem {

class NSL_EXPORT KQueueBuffer : public KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KQueueBuffer)

public:
    // One chunk: its bytes, the index of the first unread byte and the count
    // of unread bytes (data[read offset, read offset + available)).
    struct NSL_EXPORT Block : public KDefaultHeapRecord
    {
        Block() : m_nReadOffset(0), m_nAvailable(0) {}
        KArray<uint8_t> m_arrayBytes;
        uint32_t m_nReadOffset;
        uint32_t m_nAvailable;
    };

    enum : uint32_t
    {
        // Smallest block capacity, and the piece size of stream reads.
        PieceSize = 1024,
    };

    KQueueBuffer();
    KQueueBuffer(const KQueueBuffer &) = delete;
    KQueueBuffer &operator=(const KQueueBuffer &) = delete;
    virtual ~KQueueBuffer();

    // Read consumes from the front; Write appends at the back and returns
    // the bytes stored (all of them unless memory runs out).  Duplicate
    // gives a new, empty queue; Seek does nothing and returns 0; the length
    // is the queued total; SetEndOfFile fails (1).
    KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()

    // Deletes every block; all counters 0.
    void RemoveAll();
    // Deletes n blocks from index (clamped to the end); their unread bytes
    // leave the total.
    void RemoveBlocks(uint32_t nIndex, uint32_t nCount);

    // Room for nBytes at the back, or null (for 0 bytes, or when memory
    // runs out).  The bytes count only once released.
    uint8_t *GetBackBuffer(uint32_t nBytes);
    // Commits the first nBytes of the open reservation (at most all of it).
    void ReleaseBackBuffer(uint32_t nBytes);
    // The first unread byte with at least nBytes (cut to the total) made
    // contiguous behind it; nBytes receives the count locked.  Null and 0
    // when the queue is empty.  When memory for joining runs out, the
    // bytes already contiguous are locked instead.
    uint8_t *GetFrontBuffer(uint32_t &nBytes);
    // Consumes nBytes of the locked front (negative: all that was locked).
    void ReleaseFrontBuffer(int nBytes);

    // Appends up to nBytes bytes read from the stream (negative: until it
    // delivers nothing); returns the number appended.
    uint32_t ReadFromStream(KInputStream &stream, int nBytes);
    // Appends what the stream delivers up to its first byte 0x1A; returns
    // the number appended.
    uint32_t ReadTextFromStream(KInputStream &stream);

    uint32_t GetBlockCount() const { return m_arrayBlocks.GetLength(); }
    const Block *GetBlock(uint32_t nIndex) const { return m_arrayBlocks.GetAt(nIndex); }

    // The size of the next piece of a transfer of nBytes (negative: no
    // limit) of which nDone are done, at most nPiece; 0 when it is complete.
    static uint32_t NextPiece(int nBytes, uint32_t nDone, uint32_t nPiece);
    // One Read of at most nPiece bytes into pPiece; the count delivered.
    static uint32_t ReadPiece(KInputStream &stream, uint8_t *pPiece, uint32_t nPiece);
    // How many of the bytes come before the first byte nStop (all of them
    // for -1).
    static uint32_t BytesBefore(const uint8_t *pBytes, uint32_t nBytes, int nStop);

protected:
    // Gives up an open reservation that was never committed, so that the
    // last block's bytes end where its unread bytes end.
    void DropReservation();
    // Appends pieces read from the stream up to nBytes (negative: no
    // limit), keeping only the bytes before the byte nStop (-1: none).
    uint32_t Gather(KInputStream &stream, int nBytes, int nStop);
    Block *LastBlock() const;

    KPointerArray<Block> m_arrayBlocks;
    uint32_t m_nTotal;
    uint32_t m_nFrontLock;
    uint32_t m_nBackReservation;
};

} // namespace KSystem
