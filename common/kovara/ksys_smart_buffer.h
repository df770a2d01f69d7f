// A growable in-memory file whose bytes live in fixed blocks of 16,384
// bytes.
//
// Blocks are made on demand and missing blocks read as zeros, so a write far
// behind the end costs one block.  Copies share the blocks instead of the
// bytes: each table entry is a synchronised reference to a holder that owns
// the block (a KByteBuffer), and the block goes when its last table lets it
// go.  A write through one copy into a shared block is seen by every copy;
// each copy has its own position and length.
//
// The length may be shorter than the blocks' space (bytes behind it stay in
// their blocks) or longer (missing blocks stand for zeros).  Positions and
// lengths are 32-bit.  Not thread-safe, except that buffers sharing blocks
// may be destroyed on different threads.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_file_interface.h"

namespace KSystem {

class KByteBuffer;
class KSyncReference;

class NSL_EXPORT KSmartBuffer : public KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KSmartBuffer)

public:
    enum : uint32_t
    {
        BlockShift = 14,
        BlockSize = 1u << BlockShift,
        BlockMask = BlockSize - 1,
    };

    KSmartBuffer();
    // Shares the other buffer's blocks (see CopyFrom).
    KSmartBuffer(const KSmartBuffer &buffer);
    KSmartBuffer &operator=(const KSmartBuffer &) = delete;
    // Releases every block reference and frees the table.
    virtual ~KSmartBuffer();

    // Read delivers up to the length (missing blocks as zeros); Write
    // stores at the position, making blocks as needed, and returns the bytes
    // stored (fewer only when memory for a block runs out); Duplicate
    // shares the blocks (null when memory runs out); Seek allows positions
    // beyond the length (a negative result gives 0); SetEndOfFile makes the
    // position the length and frees nothing.
    KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()

    // Releases the own blocks and refers to every block of the source
    // instead; the position and the length are copied.  0, or 1 when memory
    // for a reference ran out (the blocks not shared then read as zeros).
    int CopyFrom(const KSmartBuffer &source);
    // As Read and Write at the offset, leaving the position as it is.
    uint32_t ReadAt(uint32_t nOffset, void *pBuffer, uint32_t nBytes);
    uint32_t WriteAt(uint32_t nOffset, const void *pBuffer, uint32_t nBytes);
    // Releases every block; position and length 0.
    void Clear();
    // Length 0; blocks and position stay.  The argument has no effect.
    void ResetLength(int nUnused = 0);

    // The block with the index, or null.
    KByteBuffer *GetBlock(uint32_t nIndex) const;
    // The block, made zero-filled when missing; null when memory runs out.
    KByteBuffer *GetOrCreateBlock(uint32_t nIndex);
    uint32_t GetBlockCount() const { return m_arrayBlocks.GetLength(); }

    // Fills the buffer from offset 0 with up to nBytes of the stream
    // (negative: until it delivers nothing), reading straight into the
    // blocks; the length becomes the count, the position stays.  Returns
    // the count.
    uint32_t ReadFromStream(KInputStream &stream, int nBytes);
    // Writes the first nBytes (negative, or more than the length: the
    // whole length) to the stream, zeros for missing blocks; stops when the
    // stream takes nothing.  Returns the bytes written.
    uint32_t WriteToStream(KOutputStream &stream, int nBytes);

protected:
    void ReleaseBlocks();
    // Copies between the blocks and pBuffer from nOffset; bWrite stores.
    // Returns the bytes moved (a write stops at a block that cannot be
    // made).
    uint32_t Transfer(uint32_t nOffset, uint8_t *pBuffer, uint32_t nBytes, bool bWrite);

    KPointerArray<KSyncReference> m_arrayBlocks;
    uint32_t m_nPosition;
    uint32_t m_nLength;
};

} // namespace KSystem
