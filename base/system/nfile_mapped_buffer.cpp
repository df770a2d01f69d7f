/*
 * Presents a 64-bit byte space as pages that are committed, and filled from the backing file if
 * there is one, when first touched. Read, Write and the range calls reach their bytes through
 * GetPage, which also stamps the use counter that EvictPage ranks pages by. Changes stay in the
 * pages, marked modified, until an eviction or Attach writes them back, so Close must be called
 * before destruction if they are to reach the file. A write range counts toward the length only
 * once UnlockRange has ended it.
 */
#include "base/system/nfile_mapped_buffer.h"

#include "base/nsl_win32.h"

#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(NFileMappedBuffer, NSLFileObject)

namespace {

// The page size is a power of two, so position 0x40010 splits into page 1 (shift) and offset 0x10
// (mask).
constexpr uint64_t kPageMask = NFileMappedBuffer::kPageSize - 1;

// Bytes from nPosition to the end of its page, cut to nBytes.
uint32_t ChunkInPage(uint64_t nPosition, uint32_t nBytes)
{
    // The room is at least 1 and at most kPageSize, so the copy loops advance on each pass.
    // Position 0x3FFF0 with 0x20 bytes wanted gives a chunk of 0x10, and the rest falls to the
    // next page.
    const uint32_t room = NFileMappedBuffer::kPageSize - static_cast<uint32_t>(nPosition & kPageMask);
    return room < nBytes ? room : nBytes;
}

} // namespace

uint8_t *NFileMappedBuffer::CommitPage()
{
    // Freshly committed memory is zero-filled by Windows. GetPage relies on this for bytes past
    // the end of the file and for buffers without one.
    return static_cast<uint8_t *>(::VirtualAlloc(nullptr, kPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

NFileMappedBuffer::BUFFER::~BUFFER()
{
    // MEM_RELEASE demands a size of 0 and frees the whole reservation. An evicted page has a null
    // pointer here, so its memory is not freed twice.
    if (m_pMemory != nullptr)
        ::VirtualFree(m_pMemory, 0, MEM_RELEASE);
}

NFileMappedBuffer::NFileMappedBuffer()
    : m_nLoadedPages(0), m_nPageLimit(0), m_nUseCounter(0), m_pBackingFile(nullptr), m_nPosition(0),
      m_nLength(0), m_nRangeState(rangeNone), m_nRangePosition(0), m_nRangeSize(0), m_pScratch(nullptr)
{
}

NFileMappedBuffer::~NFileMappedBuffer()
{
    m_Pages.RemoveAll();
}

void NFileMappedBuffer::Reset()
{
    // The backing file and the length are left as they are; Attach sets both straight after this
    // call.
    m_Pages.RemoveAll();
    m_nLoadedPages = 0;
    m_nPageLimit = 0;
    m_nUseCounter = 0;
    m_nPosition = 0;
    m_nRangeState = rangeNone;
    m_nRangePosition = 0;
    m_nRangeSize = 0;
    m_Scratch.Delete();
    m_pScratch = nullptr;
}

NSLResult NFileMappedBuffer::Attach(NSLFileObject *pBackingFile)
{
    // The write-back must come before Reset, while the pages, the length and the file pointer
    // still belong together.
    const bool written = WriteBackAll();
    Reset();
    m_pBackingFile = pBackingFile;
    m_nLength = pBackingFile != nullptr ? pBackingFile->GetLargeLength() : 0;
    return written ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

NSLResult NFileMappedBuffer::Close()
{
    return Attach(nullptr);
}

bool NFileMappedBuffer::WriteBackPage(uint32_t nPage, BUFFER *pPage)
{
    // The page number is widened before the shift: page 0x4000 starts at 0x100000000, which 32
    // bits cannot hold.
    const uint64_t start = static_cast<uint64_t>(nPage) << kPageShift;
    if (start >= m_nLength)
        return true; // nothing of the page lies inside the buffer
    const uint64_t rest = m_nLength - start;
    // The last page is written only up to the length, so the file is not padded to a page end.
    // With length 0x50000, page 1 starts at 0x40000 and gives 0x10000 bytes.
    const uint32_t bytes = rest < kPageSize ? static_cast<uint32_t>(rest) : kPageSize;
    // The lock spans the seek and the write, so another user of the file that takes the same lock
    // cannot move the position between them.
    m_pBackingFile->Lock();
    bool ok = m_pBackingFile->SeekLarge(static_cast<int64_t>(start), FromBegin) == start &&
              m_pBackingFile->Write(pPage->m_pMemory, bytes) == bytes;
    m_pBackingFile->Unlock();
    return ok;
}

bool NFileMappedBuffer::WriteBackAll()
{
    if (m_pBackingFile == nullptr)
        return true;
    bool ok = true;
    for (uint32_t n = 0; n < m_Pages.GetSize(); ++n) {
        BUFFER *pPage = m_Pages.GetAt(n);
        if (pPage == nullptr || !pPage->m_bLoaded || !pPage->m_bModified)
            continue;
        // One failure does not stop the loop. The failed page keeps its modified mark, and the
        // pages after it still get their turn.
        if (WriteBackPage(n, pPage))
            pPage->m_bModified = 0;
        else
            ok = false;
    }
    return ok;
}

bool NFileMappedBuffer::EvictPage()
{
    // Without a backing file the pages are the only copy of the data, so none may be given up.
    if (m_pBackingFile == nullptr)
        return false;
    // Pages whose write-back failed stay loaded and modified; the search
    // then goes on without them.
    NPtrObjArray<BUFFER> refused;
    for (;;) {
        uint32_t best = 0xFFFFFFFF;
        uint32_t bestAge = 0;
        bool bestModified = true;
        for (uint32_t n = 0; n < m_Pages.GetSize(); ++n) {
            BUFFER *pPage = m_Pages.GetAt(n);
            if (pPage == nullptr || !pPage->m_bLoaded || refused.Find(pPage) >= 0)
                continue;
            // Unsigned subtraction keeps the age right when the counter wraps: counter 2 and last
            // use 0xFFFFFFFE give age 4.
            const uint32_t age = m_nUseCounter - pPage->m_nLastUse;
            const bool modified = pPage->m_bModified != 0;
            // Not modified beats modified; then the greater age, and among
            // equal ages the higher page (the later one in this scan).
            if (best == 0xFFFFFFFF || (bestModified && !modified) ||
                (modified == bestModified && age >= bestAge)) {
                best = n;
                bestAge = age;
                bestModified = modified;
            }
        }
        if (best == 0xFFFFFFFF)
            return false;
        BUFFER *pPage = m_Pages.GetAt(best);
        if (pPage->m_bModified && !WriteBackPage(best, pPage)) {
            // If the page cannot be remembered as refused, the next scan would choose it again
            // without end, so the search gives up.
            if (refused.Add(pPage) < 0)
                return false;
            continue;
        }
        ::VirtualFree(pPage->m_pMemory, 0, MEM_RELEASE);
        // The record stays in the array without memory; the next GetPage for this number loads the
        // page into it again.
        pPage->m_pMemory = nullptr;
        pPage->m_bLoaded = 0;
        pPage->m_bModified = 0;
        --m_nLoadedPages;
        return true;
    }
}

NFileMappedBuffer::BUFFER *NFileMappedBuffer::GetPage(uint64_t nPage)
{
    // The array holds at most kMaxCapacity records; a page number past that
    // cannot be indexed in this process.
    if (nPage >= NPtrArray::kMaxCapacity)
        return nullptr;
    const uint32_t n = static_cast<uint32_t>(nPage);
    BUFFER *pPage = m_Pages.GetAt(n);
    if (pPage == nullptr) {
        pPage = new (std::nothrow) BUFFER;
        if (pPage == nullptr)
            return nullptr;
        // Until SetAt has succeeded the new record belongs to this method, which must delete it on
        // failure.
        if (!m_Pages.SetAt(n, pPage)) {
            delete pPage;
            return nullptr;
        }
    }
    // The stamp is set even before the page is loaded. EvictPage looks at loaded pages only, so it
    // cannot choose the page being fetched here.
    pPage->m_nLastUse = m_nUseCounter++;
    if (pPage->m_bLoaded)
        return pPage;

    if (m_pBackingFile != nullptr) {
        // Eviction comes before the commit so that the count stays at the limit: with limit 2 and
        // two pages loaded, one goes and the new one brings the count back to 2.
        if (m_nPageLimit != 0 && m_nLoadedPages >= m_nPageLimit && !EvictPage())
            return nullptr;
        // Every failed commit evicts one page before the next try, so the
        // retries end when no loaded page is left to give up.
        while ((pPage->m_pMemory = CommitPage()) == nullptr) {
            if (!EvictPage())
                return nullptr;
            ::Sleep(1);
        }
        const uint64_t start = nPage << kPageShift;
        m_pBackingFile->Lock();
        // The file is asked for its own length because m_nLength may already be greater, through
        // writes that have not been written back. A page starting at or past the file's end is
        // left as zeros.
        const uint64_t fileLength = m_pBackingFile->GetLargeLength();
        bool ok = true;
        if (start < fileLength && m_pBackingFile->SeekLarge(static_cast<int64_t>(start), FromBegin) == start) {
            // The file must give every byte it holds for this page; fewer
            // means the read failed.  Bytes past its end stay zero.
            const uint64_t rest = fileLength - start;
            const uint32_t expected = rest < kPageSize ? static_cast<uint32_t>(rest) : kPageSize;
            ok = m_pBackingFile->Read(pPage->m_pMemory, kPageSize) >= expected;
        }
        m_pBackingFile->Unlock();
        // The record stays in the array unloaded and without memory, so a later access tries the
        // read again.
        if (!ok) {
            ::VirtualFree(pPage->m_pMemory, 0, MEM_RELEASE);
            pPage->m_pMemory = nullptr;
            return nullptr;
        }
    } else if (pPage->m_pMemory == nullptr) {
        pPage->m_pMemory = CommitPage();
        if (pPage->m_pMemory == nullptr)
            return nullptr;
    }
    pPage->m_bLoaded = 1;
    ++m_nLoadedPages;
    return pPage;
}

uint32_t NFileMappedBuffer::CopyOut(uint64_t nPosition, uint8_t *pBuffer, uint32_t nBytes)
{
    uint32_t moved = 0;
    while (moved < nBytes) {
        const uint32_t chunk = ChunkInPage(nPosition, nBytes - moved);
        // GetPage may evict an earlier page, so a page pointer is used up within one pass and not
        // kept for the next. The length is not checked here; callers cut the range first.
        BUFFER *pPage = GetPage(nPosition >> kPageShift);
        if (pPage == nullptr)
            break;
        std::memcpy(pBuffer + moved, pPage->m_pMemory + (nPosition & kPageMask), chunk);
        nPosition += chunk;
        moved += chunk;
    }
    return moved;
}

uint32_t NFileMappedBuffer::CopyIn(uint64_t nPosition, const uint8_t *pBuffer, uint32_t nBytes)
{
    uint32_t moved = 0;
    while (moved < nBytes) {
        const uint32_t chunk = ChunkInPage(nPosition, nBytes - moved);
        BUFFER *pPage = GetPage(nPosition >> kPageShift);
        if (pPage == nullptr)
            break;
        std::memcpy(pPage->m_pMemory + (nPosition & kPageMask), pBuffer + moved, chunk);
        pPage->m_bModified = 1;
        nPosition += chunk;
        moved += chunk;
        // The length must rise before the next GetPage, which may evict this page: WriteBackPage
        // writes only bytes below the length. It also leaves the length right when a later page
        // cannot be had.
        if (nPosition > m_nLength)
            m_nLength = nPosition;
    }
    return moved;
}

uint32_t NFileMappedBuffer::Read(void *pBuffer, uint32_t nBytes)
{
    if (nBytes == 0 || m_nPosition >= m_nLength)
        return 0;
    // The subtraction cannot wrap, since the position was found to be below the length. A short
    // count from CopyOut moves the position only by what was copied.
    const uint64_t available = m_nLength - m_nPosition;
    if (available < nBytes)
        nBytes = static_cast<uint32_t>(available);
    const uint32_t moved = CopyOut(m_nPosition, static_cast<uint8_t *>(pBuffer), nBytes);
    m_nPosition += moved;
    return moved;
}

uint32_t NFileMappedBuffer::Write(const void *pBuffer, uint32_t nBytes)
{
    if (nBytes == 0)
        return 0;
    // The position may lie past the length; CopyIn then carries the length over the gap.
    const uint32_t moved = CopyIn(m_nPosition, static_cast<const uint8_t *>(pBuffer), nBytes);
    m_nPosition += moved;
    return moved;
}

uint32_t NFileMappedBuffer::GetLength()
{
    // Returns the low 32 bits only; GetLargeLength gives the whole value.
    return static_cast<uint32_t>(m_nLength);
}

uint32_t NFileMappedBuffer::GetPosition()
{
    return static_cast<uint32_t>(m_nPosition);
}

uint64_t NFileMappedBuffer::GetLargeLength()
{
    return m_nLength;
}

uint64_t NFileMappedBuffer::GetLargePosition()
{
    return m_nPosition;
}

uint64_t NFileMappedBuffer::SeekLarge(int64_t nDistance, int32_t nOrigin)
{
    uint64_t target;
    switch (nOrigin) {
    case FromBegin:
        target = static_cast<uint64_t>(nDistance);
        break;
    case FromCurrent:
        // Unsigned addition wraps, so a negative distance subtracts: from position 10, -4 gives 6.
        // A distance of -20 leaves the top bit set, which the test below turns into 0.
        target = m_nPosition + static_cast<uint64_t>(nDistance);
        break;
    case FromEnd:
        target = m_nLength + static_cast<uint64_t>(nDistance);
        break;
    default:
        // An unknown origin leaves the position where it was.
        return m_nPosition;
    }
    if (static_cast<int64_t>(target) < 0)
        target = 0;
    m_nPosition = target;
    return m_nPosition;
}

uint32_t NFileMappedBuffer::Seek(int32_t nDistance, int32_t nOrigin)
{
    return static_cast<uint32_t>(SeekLarge(nDistance, nOrigin));
}

NSLResult NFileMappedBuffer::SetEndOfFile()
{
    m_nLength = m_nPosition;
    const uint64_t lastPage = m_nPosition >> kPageShift;
    if (lastPage < m_Pages.GetSize()) {
        // The page holding the new end is kept: position 0x50000 is in page 1, so keep is 2. A
        // position right at a page start keeps that page too and clears it whole.
        const uint32_t keep = static_cast<uint32_t>(lastPage) + 1;
        // Deleting a record does not touch m_nLoadedPages, so the loaded pages are counted off
        // before they are removed.
        for (uint32_t n = keep; n < m_Pages.GetSize(); ++n) {
            BUFFER *pPage = m_Pages.GetAt(n);
            if (pPage != nullptr && pPage->m_bLoaded)
                --m_nLoadedPages;
        }
        m_Pages.RemoveRange(keep, 0xFFFFFFFF);
        // The kept page's bytes past the new end must not come back when
        // the buffer grows again.
        BUFFER *pPage = m_Pages.GetAt(keep - 1);
        if (pPage != nullptr && pPage->m_pMemory != nullptr) {
            const uint32_t offset = static_cast<uint32_t>(m_nPosition & kPageMask);
            std::memset(pPage->m_pMemory + offset, 0, kPageSize - offset);
        }
    }
    if (m_pBackingFile == nullptr)
        return NSL_RESULT_SUCCESS;
    m_pBackingFile->Lock();
    NSLResult result = NSL_RESULT_FAILED;
    if (m_pBackingFile->SeekLarge(static_cast<int64_t>(m_nPosition), FromBegin) == m_nPosition)
        result = m_pBackingFile->SetEndOfFile();
    m_pBackingFile->Unlock();
    return result;
}

const uint8_t *NFileMappedBuffer::LockReadRange(uint64_t nPosition, uint32_t *pnSize)
{
    uint32_t size = *pnSize;
    if (nPosition >= m_nLength)
        size = 0;
    else if (m_nLength - nPosition < size)
        size = static_cast<uint32_t>(m_nLength - nPosition);
    const uint8_t *pResult = nullptr;
    m_pScratch = nullptr;
    // The chunk equals the size only when the range ends within its page. 0x20 bytes at 0x3FFF0 do
    // not, and go through the scratch area.
    if (ChunkInPage(nPosition, size) == size) {
        BUFFER *pPage = GetPage(nPosition >> kPageShift);
        if (pPage != nullptr) {
            pResult = pPage->m_pMemory + (nPosition & kPageMask);
            m_nRangeState = rangeReadInPlace;
        } else {
            size = 0;
            m_nRangeState = rangeNone;
        }
    } else {
        m_pScratch = m_Scratch.PutBuffer(size);
        if (m_pScratch != nullptr) {
            // CopyOut may stop early at a page it cannot get; the caller is then told the shorter
            // size.
            size = CopyOut(nPosition, m_pScratch, size);
            pResult = m_pScratch;
            m_nRangeState = rangeReadScratch;
        } else {
            size = 0;
            m_nRangeState = rangeNone;
        }
    }
    m_nRangePosition = nPosition;
    m_nRangeSize = size;
    *pnSize = size;
    return pResult;
}

uint8_t *NFileMappedBuffer::LockWriteRange(uint64_t nPosition, uint32_t nSize)
{
    uint8_t *pResult = nullptr;
    m_pScratch = nullptr;
    m_nRangeState = rangeNone;
    if (ChunkInPage(nPosition, nSize) == nSize) {
        BUFFER *pPage = GetPage(nPosition >> kPageShift);
        if (pPage != nullptr) {
            // The caller writes straight into the page, so it is marked now. The length waits for
            // UnlockRange, which learns how much was really written.
            pPage->m_bModified = 1;
            pResult = pPage->m_pMemory + (nPosition & kPageMask);
            m_nRangeState = rangeWriteInPlace;
        }
    } else if ((nPosition >> kPageShift) < NPtrArray::kMaxCapacity &&
               ((nPosition + nSize - 1) >> kPageShift) < NPtrArray::kMaxCapacity) {
        // A range whose pages cannot be indexed is refused now rather than
        // failing at UnlockRange.
        m_pScratch = m_Scratch.PutBuffer(nSize);
        if (m_pScratch != nullptr) {
            pResult = m_pScratch;
            m_nRangeState = rangeWriteScratch;
        }
    }
    m_nRangePosition = nPosition;
    // A refused range has size 0, so UnlockRange has nothing to count for it.
    m_nRangeSize = pResult != nullptr ? nSize : 0;
    return pResult;
}

NSLResult NFileMappedBuffer::UnlockRange(uint32_t nBytes)
{
    NSLResult result = NSL_RESULT_SUCCESS;
    if (nBytes > m_nRangeSize)
        nBytes = m_nRangeSize;
    // In place, the bytes are already in the page and only the length may need to rise. A scratch
    // range still has to be copied, and CopyIn raises the length itself.
    if (m_nRangeState == rangeWriteInPlace) {
        const uint64_t end = m_nRangePosition + nBytes;
        if (end > m_nLength)
            m_nLength = end;
    } else if (m_nRangeState == rangeWriteScratch) {
        if (CopyIn(m_nRangePosition, m_pScratch, nBytes) != nBytes)
            result = NSL_RESULT_FAILED;
    }
    // With the state cleared, a second UnlockRange does nothing and returns success.
    m_nRangeState = rangeNone;
    m_pScratch = nullptr;
    return result;
}

NSLFileObject *NFileMappedBuffer::Duplicate()
{
    NFileMappedBuffer *pCopy = new NFileMappedBuffer;
    if (pCopy != nullptr)
        pCopy->Attach(m_pBackingFile);
    return pCopy;
}
