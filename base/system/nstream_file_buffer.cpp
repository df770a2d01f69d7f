/*
 * Puts a file interface over a byte queue by forwarding reads, writes and length to NStreamBuffer.
 * Reading consumes bytes, so the front is always position 0. Seek therefore moves only forward, by
 * throwing bytes away.
 */
#include "base/system/nstream_file_buffer.h"

NSL_IMPLEMENT_RUNTIME_CLASS(NStreamFileBuffer, NSLFileObject, NStreamBuffer)

NStreamFileBuffer::NStreamFileBuffer()
{
    m_nOpenFlags = modeRead | modeWrite;
}

NStreamFileBuffer::~NStreamFileBuffer()
{
}

NSLFileObject *NStreamFileBuffer::Duplicate()
{
    return new NStreamFileBuffer;
}

uint32_t NStreamFileBuffer::Read(void *pBuffer, uint32_t nBytes)
{
    return NStreamBuffer::Read(pBuffer, nBytes);
}

uint32_t NStreamFileBuffer::Write(const void *pBuffer, uint32_t nBytes)
{
    return NStreamBuffer::Write(pBuffer, nBytes);
}

uint32_t NStreamFileBuffer::GetLength()
{
    return NStreamBuffer::GetLength();
}

uint32_t NStreamFileBuffer::Seek(int32_t nDistance, int32_t nOrigin)
{
    int64_t discard = 0;
    switch (nOrigin) {
    case FromBegin:
    case FromCurrent:
        discard = nDistance;
        break;
    case FromEnd:
        // With 100 bytes held, a distance of -30 discards 70 and leaves the last 30. The 64-bit
        // sum keeps a negative distance from wrapping.
        discard = static_cast<int64_t>(NStreamBuffer::GetLength()) + nDistance;
        break;
    default:
        return 0;
    }
    if (discard <= 0)
        return 0;
    if (discard >= NStreamBuffer::GetLength()) {
        Delete();
        return 0;
    }
    uint32_t remaining = static_cast<uint32_t>(discard);
    // One GetBuffer call may yield less than was asked for, so the discard goes piece by piece.
    while (remaining > 0) {
        uint32_t size = 0;
        if (GetBuffer(remaining, &size) == nullptr || size == 0)
            break;
        const uint32_t taken = size < remaining ? size : remaining;
        ReleaseBuffer(taken);
        remaining -= taken;
    }
    return 0;
}

uint32_t NStreamFileBuffer::GetPosition()
{
    return 0;
}
