// NSyncStreamFile: a stream that one thread writes while another reads the
// bytes as they arrive.  A reader waits (with the object's lock released)
// until the bytes it needs are written or the writer calls Finish.  The
// stream is kept in blocks of 16 KiB; with a spill file, a full block that
// nobody holds any more is written there and its memory freed, and it is read
// back when the reader reaches it, so memory stays bounded.  Positions and
// the written count are 32-bit: a write never goes past 2^32 - 1 bytes.
#pragma once

#include "base/system/nraw_obj_array.h"
#include "base/system/nsl_file_object.h"
#include "base/system/nsl_sync_object.h"

class NSL_EXPORT NSyncStreamFile : public NSLFileObject
{
    NSL_DECLARE_RUNTIME_CLASS(NSyncStreamFile)

public:
    static constexpr uint32_t kBlockSize = 0x4000;
    static constexpr uint32_t kUnknownLength = 0xFFFFFFFF;

    // One block.  Deleting the record frees its memory; nothing is written
    // to the spill file.
    struct NBuffer
    {
        NBuffer() : m_pMemory(nullptr), m_nFilled(0), m_nOffset(0), m_pSpillFile(nullptr), m_nHolds(0) {}
        ~NBuffer();
        NBuffer(const NBuffer &) = delete;
        NBuffer &operator=(const NBuffer &) = delete;

        uint8_t *m_pMemory;          // kBlockSize bytes on the default heap; null while spilled
        uint32_t m_nFilled;          // bytes written into the block
        uint32_t m_nOffset;          // the block's start in the stream
        NSLFileObject *m_pSpillFile; // the stream's spill file when the block was made
        uint32_t m_nHolds;           // parties holding the block in memory
    };

    // Both events unsignalled, expected length unknown, no blocks.
    NSyncStreamFile();
    // Closes the events and frees the blocks.
    virtual ~NSyncStreamFile();

    // Starts a new stream: every block is deleted, the expected length
    // (kUnknownLength when not known) and the spill file (not owned, may be
    // null) are kept, open flags 7.  1 when the events could not be created.
    NSLResult Open(uint32_t nExpectedLength, NSLFileObject *pSpillFile);
    // The writer declares the end: waiting readers are released, the
    // expected length becomes what was written, open flags 2.
    void Finish();

    // An NMemoryFile holding every byte written so far, positioned at this
    // stream's read position, or null.
    NSLFileObject *Duplicate() override;
    // Appends, waking a waiting reader; returns the bytes taken (fewer when
    // memory runs out or the stream would pass 2^32 - 1 bytes).
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // Waits until bytes are there or the writer has finished; returns the
    // bytes copied (fewer only at the end or when a spilled block cannot be
    // read back).
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    // The bytes written, or the expected length while that is larger.
    uint32_t GetLength() override;
    // Moves the read position; a target past the written bytes waits for
    // them, and when the writer finishes first the position stays.
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override;
    uint32_t GetPosition() override;
    // Finish; returns 0.
    NSLResult SetEndOfFile() override;

protected:
    // Waits, with the lock released, for the writer to write or finish;
    // false when the writer has finished.  The lock is left once, so a
    // reader must not hold the stream's lock around Read or Seek.
    bool WaitForWriter();
    // Takes a hold on the block, reading a spilled block back first; false
    // when it cannot be brought into memory.
    bool HoldBlock(NBuffer *pBlock);
    // Gives up a hold; the last hold on a full block with a spill file
    // writes the block there and frees its memory (a block whose spill
    // write fails stays in memory).
    void LetGoBlock(NBuffer *pBlock);
    // The block that holds the stream position, or null.
    NBuffer *BlockAt(uint32_t nPosition) const { return m_Blocks.GetAt(nPosition / kBlockSize); }

    NRawObjArray<NBuffer> m_Blocks;
    NBuffer *m_pCurrentBlock;
    NSLFileObject *m_pSpillFile;
    NSLEventObject m_FinishedEvent;
    NSLEventObject m_WrittenEvent;
    uint32_t m_nExpectedLength;
    uint32_t m_nReadPosition;
    uint32_t m_nWritten;
};
