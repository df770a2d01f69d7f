// A byte array that is also a file.
//
// Anything that reads or writes a file interface can work on it, and code
// that wants the bytes reaches them directly through the array: the array's
// length is the file's length, and callers may size and fill it with the
// array operations.  Reads and writes stay inside the length (writing never
// grows the array); Seek clamps to [0, length].
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_file_interface.h"

namespace KSystem {

class NSL_EXPORT KByteBuffer : public KFileInterface, public KArray<uint8_t>
{
    NSL_DECLARE_RUNTIME_CLASS(KByteBuffer)

public:
    // Empty, position 0.
    KByteBuffer();
    // A copy of the bytes and the position.
    KByteBuffer(const KByteBuffer &buffer);
    KByteBuffer &operator=(const KByteBuffer &) = delete;
    virtual ~KByteBuffer();

    // Duplicate copies the bytes and the position (null when memory runs
    // out); SetEndOfFile makes the position the length.
    KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()

    // Copy at an offset without moving the position; the count is cut to
    // the length less the offset.  Return the bytes copied.
    uint32_t ReadAt(uint32_t nOffset, void *pBuffer, uint32_t nBytes) const;
    uint32_t WriteAt(uint32_t nOffset, const void *pBuffer, uint32_t nBytes);

    // The buffer becomes the bytes read from the stream, at most nBytes
    // (negative: until the stream delivers nothing); returns their number.
    // The position stays (cut to the new length).
    uint32_t ReadFromStream(KInputStream &stream, int nBytes);
    // The same up to, not including, the stream's first byte 0x1A.
    uint32_t ReadTextFromStream(KInputStream &stream);
    // Reads nBytes of the file (negative: its length; a file that reports
    // no length is read to its end).  With a count, the array takes that
    // length even when fewer bytes arrive.  Returns the bytes read.
    uint32_t ReadFromFile(KFileInterface &file, int nBytes);

    // The position a seek aims at (origins as Seek), saturated instead of
    // overflowing; the caller clamps it.
    static int64_t SeekTarget(int64_t nOffset, int nOrigin, uint32_t nPosition, uint32_t nLength);

protected:
    // Fills the buffer from the stream up to nBytes (negative: no limit),
    // stopping after a piece that holds the byte nStop (-1: none).
    uint32_t Gather(KInputStream &stream, int nBytes, int nStop);
    // When the stream is a file of the operating system, room for what is
    // left of it (at most nBytes when not negative) is taken at once: a
    // large file is then read into one buffer instead of one grown by half
    // at a time, each growth copying what was read into fresh pages.  Room
    // that cannot be had leaves the buffer to grow as before.
    void ReserveForRestOf(KInputStream &stream, int nBytes);
    // Keeps the position inside the length after the length changed.
    void ClampPosition();

    uint32_t m_nPosition;
};

} // namespace KSystem
