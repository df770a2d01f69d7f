// NStreamFileBuffer: a first-in first-out byte queue with a file face.
// Writes append at the end, reads take bytes from the front, and a seek
// discards bytes from the front.  It is both an NSLFileObject and an
// NStreamBuffer, so every stream operation (PutBuffer, GetBuffer, ...) also
// applies to it directly.  No lock is taken; callers serialise.
#pragma once

#include "base/nstream_buffer.h"
#include "base/system/nsl_file_object.h"

class NSL_EXPORT NStreamFileBuffer : public NSLFileObject, public NStreamBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(NStreamFileBuffer)

public:
    // Open for reading and writing from the start.
    NStreamFileBuffer();
    virtual ~NStreamFileBuffer();

    // Both bases carry an NSLObject; allocation goes through the one engine
    // heap either way, named here so that new and delete are unambiguous.
    static void *operator new(unsigned int nSize) noexcept { return NSLFileObject::operator new(nSize); }
    static void *operator new(unsigned int, void *pPlace) noexcept { return pPlace; }
    static void *operator new(unsigned int nSize, const char *pszFile, int nLine) noexcept
    {
        return NSLFileObject::operator new(nSize, pszFile, nLine);
    }
    static void operator delete(void *pObject) noexcept { NSLFileObject::operator delete(pObject); }
    static void operator delete(void *, void *) noexcept {}
    static void operator delete(void *pObject, const char *pszFile, int nLine) noexcept
    {
        NSLFileObject::operator delete(pObject, pszFile, nLine);
    }

    // The stream sub-object (what a cast to NStreamBuffer gives).
    NStreamBuffer *GetStream() { return this; }

    // A new, empty queue; the queued bytes are not copied.
    NSLFileObject *Duplicate() override;
    // Takes up to n bytes from the front; returns the count taken.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    // Appends the bytes; returns n, or 0 when the memory cannot be had.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // The bytes the queue holds.
    uint32_t GetLength() override;
    // Discards bytes from the front: the distance for FromBegin and
    // FromCurrent, the held count plus the distance for FromEnd.  A count
    // that is not positive discards nothing; more than is held empties the
    // queue.  Always returns 0, the position of the front.
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override;
    uint32_t GetPosition() override;
};
