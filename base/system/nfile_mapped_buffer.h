// NFileMappedBuffer: a byte space of 64-bit length held in pages of 256 KiB.
// A page is committed (VirtualAlloc) on first touch and, with a backing file,
// read from that file; with a page limit, the least recently used page
// (preferring pages not modified) is written back and released before
// another is loaded.  Ranges can be locked for direct access: a range inside
// one page is handed out in place, one that crosses a page end through a
// scratch area.  No lock is taken; callers serialise.
#pragma once

#include "base/nstream_buffer.h"
#include "base/system/nraw_obj_array.h"
#include "base/system/nsl_file_object.h"

class NSL_EXPORT NFileMappedBuffer : public NSLFileObject
{
    NSL_DECLARE_RUNTIME_CLASS(NFileMappedBuffer)

public:
    static constexpr uint32_t kPageSize = 0x40000;
    static constexpr uint32_t kPageShift = 18;

    // One page.  Deleting the record releases its memory; nothing is
    // written back.
    struct BUFFER
    {
        BUFFER() : m_pMemory(nullptr), m_nLastUse(0), m_bLoaded(0), m_bModified(0) {}
        ~BUFFER();
        BUFFER(const BUFFER &) = delete;
        BUFFER &operator=(const BUFFER &) = delete;

        uint8_t *m_pMemory;  // kPageSize committed bytes, or null
        uint32_t m_nLastUse; // the use counter at the last access
        uint8_t m_bLoaded;   // the memory holds the page's bytes
        uint8_t m_bModified; // the memory differs from the backing file
    };

    // Kinds of the range handed out by the last range call.
    enum : int32_t
    {
        rangeNone = -1,
        rangeReadInPlace = 0,
        rangeWriteInPlace = 1,
        rangeReadScratch = 2,
        rangeWriteScratch = 3,
    };

    NFileMappedBuffer();
    // Frees every page without writing anything back: the backing file may
    // already be gone.
    virtual ~NFileMappedBuffer();

    // Writes every modified page back to the current backing file, then
    // discards every page, resets the use counter, the position, the range,
    // the scratch area and the page limit, and takes the new file (not
    // owned, may be null) and its length.  1 when a write-back failed (the
    // buffer is attached all the same), else 0.
    NSLResult Attach(NSLFileObject *pBackingFile);
    // The same with no backing file and length 0.
    NSLResult Close();

    // Loaded pages at which one is evicted before another is loaded; 0 for
    // no limit.  Only a buffer with a backing file evicts.
    void SetPageLimit(uint32_t nPages) { m_nPageLimit = nPages; }
    uint32_t GetPageLimit() const { return m_nPageLimit; }
    uint32_t GetLoadedPages() const { return m_nLoadedPages; }
    NSLFileObject *GetBackingFile() const { return m_pBackingFile; }

    // A range of the buffer for direct reading: *pnSize is cut to the bytes
    // between the position and the length, and then to what could be had.
    // Null when nothing could be had.
    const uint8_t *LockReadRange(uint64_t nPosition, uint32_t *pnSize);
    // A range to write into, or null.  UnlockRange says how much was
    // written.
    uint8_t *LockWriteRange(uint64_t nPosition, uint32_t nSize);
    // Ends the range; after a write range, the first nBytes (at most the
    // range's size) count as written.  1 when a scratch range could not be
    // copied into its pages whole, else 0.
    NSLResult UnlockRange(uint32_t nBytes);

    // A buffer attached to the same backing file at position 0 (it sees
    // that file's bytes, not this buffer's unwritten pages); an empty one
    // without a backing file.
    NSLFileObject *Duplicate() override;
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    uint32_t GetLength() override;
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override;
    uint32_t GetPosition() override;
    // The length becomes the position and the pages after the one holding
    // it are freed; the backing file is cut at the same place.
    NSLResult SetEndOfFile() override;
    uint64_t GetLargeLength() override;
    // The position may lie past the length; a negative result becomes 0.
    uint64_t SeekLarge(int64_t nDistance, int32_t nOrigin) override;
    uint64_t GetLargePosition() override;

protected:
    // kPageSize bytes of committed read-write memory for one page
    // (VirtualAlloc; pages release it with VirtualFree), or null when the
    // system gives none.  Virtual so that a derived buffer can meet a
    // system that is out of memory.
    virtual uint8_t *CommitPage();
    // The loaded page n, loading it first, or null when it cannot be had.
    BUFFER *GetPage(uint64_t nPage);
    // Writes back and releases one loaded page; false when none can go.
    bool EvictPage();
    // Writes a modified page back; true when it reached the backing file
    // whole.
    bool WriteBackPage(uint32_t nPage, BUFFER *pPage);
    // Writes back every modified page; false when one could not be.
    bool WriteBackAll();
    // Drops every page and the range; the page limit returns to 0.
    void Reset();
    // Copies between the pages and memory from nPosition on, page by page;
    // returns the bytes moved.  Stops at a page that cannot be had.
    uint32_t CopyOut(uint64_t nPosition, uint8_t *pBuffer, uint32_t nBytes);
    uint32_t CopyIn(uint64_t nPosition, const uint8_t *pBuffer, uint32_t nBytes);

    NRawObjArray<BUFFER> m_Pages;
    uint32_t m_nLoadedPages;
    uint32_t m_nPageLimit;
    uint32_t m_nUseCounter;
    NSLFileObject *m_pBackingFile;
    uint64_t m_nPosition;
    uint64_t m_nLength;
    int32_t m_nRangeState;
    uint64_t m_nRangePosition;
    uint32_t m_nRangeSize;
    NStreamBuffer m_Scratch;
    uint8_t *m_pScratch;
};
