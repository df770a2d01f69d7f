/*
 * Stores one float per index for the range of m_nLength indices from m_nFirst, in pages of
 * PageLength floats that are made only where weights need them. A missing page reads as zero, and
 * the table is kept without trailing nulls. Writes are clipped to the range; SetRange widens it,
 * ShrinkRange and Trim narrow it, and Rebuild copies the weights onto a new page grid when the
 * start moves by other than whole pages. LockWeights lends out a flat copy of a run, which
 * UnlockWeights can write back.
 */
#include "threed/model/k3d_bone_weight_map.h"

#include "base/nsl_heap.h"

#include <cstring>

namespace KovaraGL {

namespace {

// Weights at or below it make no page of their own.
const double s_tinyWeight = 1e-7;

// Only ever grows the table; Resize answers 0 on success. Rebuild counts on the added entries
// being null, as it makes a page wherever it finds one.
bool GrowTable(KSystem::KArray<float *> &table, uint32_t n)
{
    return table.GetLength() >= n || table.Resize(n) == 0;
}

// Inner nulls must stay, since an entry's position is its page number: [A, null, B, null, null]
// becomes [A, null, B]. A table of nulls becomes empty.
void DropTrailingNulls(KSystem::KArray<float *> &table)
{
    uint32_t n = table.GetLength();
    while (n != 0 && table[n - 1] == nullptr)
        --n;
    table.RemoveBetween(n, table.GetLength() - n);
}

} // namespace

K3DBoneWeightMap::K3DBoneWeightMap() : m_nFirst(0), m_nLength(0), m_nLockedFirst(0), m_nLockedCount(0) {}

// Copies the pages themselves, so the two maps share no memory; the locked window is not taken
// over. If memory runs out the copy ends up empty, with length 0, rather than partly filled.
K3DBoneWeightMap::K3DBoneWeightMap(const K3DBoneWeightMap &map)
    : m_nFirst(map.m_nFirst), m_nLength(map.m_nLength), m_nLockedFirst(0), m_nLockedCount(0)
{
    if (m_arrayPages.Resize(map.m_arrayPages.GetLength()) != 0)
    {
        Clear();
        return;
    }
    for (uint32_t i = 0; i < map.m_arrayPages.GetLength(); ++i)
    {
        const float *pSource = map.m_arrayPages[i];
        if (pSource == nullptr)
            continue;
        float *pPage = NewPage();
        if (pPage == nullptr)
        {
            Clear();
            return;
        }
        for (uint32_t j = 0; j < PageLength; ++j)
            pPage[j] = pSource[j];
        // Entered into the table at once, so that Clear frees it if a later page cannot be had.
        m_arrayPages[i] = pPage;
    }
}

K3DBoneWeightMap::~K3DBoneWeightMap()
{
    Clear();
}

// The caller owns the page, or gets null when memory is short. The zeros matter: SetWeight fills
// just one entry of a new page and the others must read as 0.
float *K3DBoneWeightMap::NewPage()
{
    float *pPage = static_cast<float *>(nsl_stub_malloc(PageLength * sizeof(float)));
    if (pPage != nullptr)
        for (uint32_t i = 0; i < PageLength; ++i)
            pPage[i] = 0.0f;
    return pPage;
}

void K3DBoneWeightMap::FreePage(float *pPage)
{
    if (pPage != nullptr)
        nsl_stub_free(pPage);
}

// Compares with exactly 0, not with s_tinyWeight, so a page holding nothing but tiny weights is
// kept.
bool K3DBoneWeightMap::IsZeroPage(const float *pPage)
{
    for (uint32_t i = 0; i < PageLength; ++i)
        if (pPage[i] != 0.0f)
            return false;
    return true;
}

void K3DBoneWeightMap::FreeAllPages()
{
    for (uint32_t i = 0; i < m_arrayPages.GetLength(); ++i)
        FreePage(m_arrayPages[i]);
    m_arrayPages.RemoveAll();
}

void K3DBoneWeightMap::Clear()
{
    FreeAllPages();
    m_arrayWindow.RemoveAll();
    m_nFirst = m_nLength = m_nLockedFirst = m_nLockedCount = 0;
}

// Single weights ---------------------------------------------------------------

float K3DBoneWeightMap::GetWeight(uint32_t index) const
{
    // The lower bound is tested first, so the subtraction cannot wrap. With m_nFirst 100 and
    // m_nLength 50, index 149 is the last one stored and 150 reads as 0.
    if (index < m_nFirst || (uint64_t)index - m_nFirst >= m_nLength)
        return 0.0f;
    const uint32_t offset = index - m_nFirst;
    const float *pPage = PageAt(offset / PageLength);
    return pPage != nullptr ? pPage[offset % PageLength] : 0.0f;
}

void K3DBoneWeightMap::SetWeight(uint32_t index, float weight)
{
    // Writing does not widen the range: an index outside it is ignored, so SetRange has to come
    // first.
    if (index < m_nFirst || (uint64_t)index - m_nFirst >= m_nLength)
        return;
    const uint32_t offset = index - m_nFirst;
    const uint32_t page = offset / PageLength;
    float *pPage = PageAt(page);
    if (pPage != nullptr)
    {
        pPage[offset % PageLength] = weight;
        // The page is scanned only after a small write, since a larger value cannot have left it
        // all zero.
        if (weight <= s_tinyWeight && IsZeroPage(pPage))
        {
            FreePage(pPage);
            m_arrayPages[page] = nullptr;
            DropTrailingNulls(m_arrayPages);
        }
        return;
    }
    // Written as a negation so that NaN is refused too, along with negative and tiny values. On an
    // existing page the same values are stored.
    if (!(weight > s_tinyWeight) || !GrowTable(m_arrayPages, page + 1))
        return;
    pPage = NewPage();
    if (pPage == nullptr)
    {
        // The table has already grown for the page that could not be made, so the empty entries
        // are taken off again.
        DropTrailingNulls(m_arrayPages);
        return;
    }
    pPage[offset % PageLength] = weight;
    m_arrayPages[page] = pPage;
}

// Runs of weights ----------------------------------------------------------------

bool K3DBoneWeightMap::ClipRange(uint32_t &first, uint32_t &count) const
{
    // Worked out in 64 bits, because first + count can pass the 32-bit limit. For a stored range
    // 100 to 149, a request for 20 from 90 gives lo 100 and hi 110, hence first 100 and count 10.
    const uint64_t end = (uint64_t)m_nFirst + m_nLength;
    const uint64_t lo = first > m_nFirst ? first : m_nFirst;
    const uint64_t hi = (uint64_t)first + count < end ? (uint64_t)first + count : end;
    if (lo < hi)
    {
        first = (uint32_t)lo;
        count = (uint32_t)(hi - lo);
        return true;
    }
    // With no overlap, a start before the range moves to its beginning and any other to its end.
    // That end can be 2^32, which does not fit, hence the cap.
    first = first < m_nFirst ? m_nFirst : (end > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)end);
    count = 0;
    return false;
}

void K3DBoneWeightMap::GetWeights(float *pDst, uint32_t first, uint32_t count) const
{
    if (pDst == nullptr)
        return;
    // Zeroing the whole destination first covers both the indices outside the range and the
    // missing pages, which the loop below skips.
    for (uint32_t i = 0; i < count; ++i)
        pDst[i] = 0.0f;
    uint32_t from = first, n = count;
    if (!ClipRange(from, n))
        return;
    float *pOut = pDst + (from - first);
    for (uint32_t offset = from - m_nFirst, i = 0; i < n; ++i, ++offset)
        if (const float *pPage = PageAt(offset / PageLength))
            pOut[i] = pPage[offset % PageLength];
}

uint32_t K3DBoneWeightMap::SetWeights(uint32_t first, const float *pSrc, uint32_t count)
{
    uint32_t from = first, n = count;
    if (pSrc == nullptr || !ClipRange(from, n))
        return 0;
    // Entries cut off at the front are skipped in the source as well: if 90 was asked for and the
    // range starts at 100, reading begins at pSrc[10].
    const float *pIn = pSrc + (from - first);
    const uint32_t start = from - m_nFirst;
    const uint32_t firstPage = start / PageLength;
    // Inclusive. ClipRange has made sure that n is at least 1, so n - 1 does not wrap.
    const uint32_t lastPage = (uint32_t)(((uint64_t)start + n - 1) / PageLength);

    // Every page that the run needs is had before anything is written, so
    // that running out of memory leaves the map as it was.
    KSystem::KArray<float *> fresh;
    if (fresh.Resize(lastPage - firstPage + 1) != 0)
        return 0;
    bool fFailed = false;
    uint32_t nNeeded = m_arrayPages.GetLength();
    for (uint32_t page = firstPage; page <= lastPage && !fFailed; ++page)
    {
        if (PageAt(page) != nullptr)
            continue;
        const uint64_t lo = page == firstPage ? start : (uint64_t)page * PageLength;
        const uint64_t hi = page == lastPage ? (uint64_t)start + n : (uint64_t)(page + 1) * PageLength;
        bool fNonZero = false;
        for (uint64_t o = lo; o < hi && !fNonZero; ++o)
            fNonZero = pIn[o - start] != 0.0f;
        // A missing page already reads as zero, so a run of zeros over it needs no memory.
        if (!fNonZero)
            continue;
        fresh[page - firstPage] = NewPage();
        fFailed = fresh[page - firstPage] == nullptr;
        if (page + 1 > nNeeded)
            nNeeded = page + 1;
    }
    if (fFailed || !GrowTable(m_arrayPages, nNeeded))
    {
        for (uint32_t i = 0; i < fresh.GetLength(); ++i)
            FreePage(fresh[i]);
        // 0 stands for a failed allocation as well as for a run wholly outside the range.
        return 0;
    }
    for (uint32_t page = firstPage; page <= lastPage; ++page)
        if (fresh[page - firstPage] != nullptr)
            m_arrayPages[page] = fresh[page - firstPage];

    for (uint32_t page = firstPage; page <= lastPage; ++page)
    {
        float *pPage = PageAt(page);
        if (pPage == nullptr)
            continue;
        const uint64_t lo = page == firstPage ? start : (uint64_t)page * PageLength;
        const uint64_t hi = page == lastPage ? (uint64_t)start + n : (uint64_t)(page + 1) * PageLength;
        // [lo, hi) lies inside this page: one contiguous copy.
        std::memmove(pPage + lo % PageLength, pIn + (lo - start), static_cast<size_t>(hi - lo) * sizeof(float));
        // Overwriting with zeros can empty a page that was there before, so each page touched is
        // checked again.
        if (IsZeroPage(pPage))
        {
            FreePage(pPage);
            m_arrayPages[page] = nullptr;
        }
    }
    DropTrailingNulls(m_arrayPages);
    // The clipped count, which may be less than the count passed in.
    return n;
}

// Ranges ---------------------------------------------------------------------------

bool K3DBoneWeightMap::Rebuild(uint32_t first, uint32_t length)
{
    // Gathers the weights in a separate table, so a failure leaves the old one intact. Moving the
    // start from 100 to 98 takes the weight of index 105 from offset 5 to offset 7, possibly on
    // another page.
    KSystem::KArray<float *> pages;
    bool fFailed = false;
    for (uint32_t page = 0; page < m_arrayPages.GetLength() && !fFailed; ++page)
    {
        const float *pOld = m_arrayPages[page];
        if (pOld == nullptr)
            continue;
        for (uint32_t j = 0; j < PageLength && !fFailed; ++j)
        {
            const uint64_t offset = (uint64_t)page * PageLength + j;
            const uint64_t index = (uint64_t)m_nFirst + offset;
            if (pOld[j] == 0.0f || offset >= m_nLength || index < first || index - first >= length)
                continue;
            const uint32_t newOffset = (uint32_t)(index - first);
            const uint32_t newPage = newOffset / PageLength;
            if (!GrowTable(pages, newPage + 1))
            {
                fFailed = true;
                break;
            }
            if (pages[newPage] == nullptr && (pages[newPage] = NewPage()) == nullptr)
            {
                fFailed = true;
                break;
            }
            pages[newPage][newOffset % PageLength] = pOld[j];
        }
    }
    // The new table takes the place of the old one without a copy that
    // could fail halfway.
    if (fFailed || m_arrayPages.Reserve(pages.GetLength()) != 0)
    {
        for (uint32_t i = 0; i < pages.GetLength(); ++i)
            FreePage(pages[i]);
        return false;
    }
    for (uint32_t i = 0; i < m_arrayPages.GetLength(); ++i)
        FreePage(m_arrayPages[i]);
    m_arrayPages.RemoveBetween(0, m_arrayPages.GetLength());
    // The result is not checked because the Reserve above has already made the room.
    m_arrayPages.Resize(pages.GetLength());
    for (uint32_t i = 0; i < pages.GetLength(); ++i)
        m_arrayPages[i] = pages[i];
    m_nFirst = first;
    m_nLength = length;
    return true;
}

void K3DBoneWeightMap::DropPagesPastLength()
{
    const uint32_t nPages = (uint32_t)(((uint64_t)m_nLength + PageLength - 1) / PageLength);
    for (uint32_t page = nPages; page < m_arrayPages.GetLength(); ++page)
    {
        FreePage(m_arrayPages[page]);
        m_arrayPages[page] = nullptr;
    }
    if (nPages != 0 && m_nLength % PageLength != 0)
        if (float *pLast = PageAt(nPages - 1))
        {
            // SetRange can lengthen the map by changing m_nLength alone, so anything left in this
            // tail would come back as a weight.
            for (uint32_t j = m_nLength % PageLength; j < PageLength; ++j)
                pLast[j] = 0.0f;
            if (IsZeroPage(pLast))
            {
                FreePage(pLast);
                m_arrayPages[nPages - 1] = nullptr;
            }
        }
    DropTrailingNulls(m_arrayPages);
}

int K3DBoneWeightMap::SetRange(uint32_t first, uint32_t count)
{
    // The new range spans both the old and the requested one. 100 to 149 joined with 50 from 120
    // ends at 170, giving length 70; on a new map, whose range starts at 0, 10 from 1000 gives
    // length 1010.
    const uint64_t end = (uint64_t)first + count > (uint64_t)m_nFirst + m_nLength ? (uint64_t)first + count
                                                                                  : (uint64_t)m_nFirst + m_nLength;
    const uint32_t newFirst = first < m_nFirst ? first : m_nFirst;
    // end is one past the last index, so exactly 2^32 is allowed, but the length itself must fit
    // in 32 bits.
    if (end > 0x100000000ull || end - newFirst > 0xFFFFFFFFu)
        return 1;
    if (newFirst < m_nFirst)
        return Rebuild(newFirst, (uint32_t)(end - newFirst)) ? 0 : 1;
    // Extending at the back takes no memory, as the added indices have no pages and read as 0.
    m_nLength = (uint32_t)(end - newFirst);
    return 0;
}

void K3DBoneWeightMap::ShrinkRange(uint32_t front, uint32_t back)
{
    // The back is cut first, and front is then measured against what is left. A cut larger than
    // the length is ignored, not shortened to fit.
    if (back <= m_nLength)
    {
        m_nLength -= back;
        DropPagesPastLength();
    }
    if (front == 0 || front > m_nLength)
        return;
    if (front % PageLength == 0)
    {
        // Whole pages go: the rest keeps its cut.
        const uint32_t nDropped = front / PageLength;
        for (uint32_t page = 0; page < nDropped && page < m_arrayPages.GetLength(); ++page)
            FreePage(m_arrayPages[page]);
        m_arrayPages.RemoveBetween(0, nDropped);
        m_nFirst += front;
        m_nLength -= front;
        return;
    }
    // A re-cut that cannot get its pages leaves the front as it is.
    Rebuild(m_nFirst + front, m_nLength - front);
}

void K3DBoneWeightMap::Trim()
{
    uint64_t lo = UINT64_MAX, hi = 0;
    for (uint32_t page = 0; page < m_arrayPages.GetLength(); ++page)
    {
        const float *pPage = m_arrayPages[page];
        if (pPage == nullptr)
            continue;
        for (uint32_t j = 0; j < PageLength; ++j)
        {
            const uint64_t offset = (uint64_t)page * PageLength + j;
            if (offset < m_nLength && pPage[j] > s_tinyWeight)
            {
                if (lo == UINT64_MAX)
                    lo = offset;
                hi = offset;
            }
        }
    }
    // No weight above s_tinyWeight was found: the pages go and the length becomes 0, while
    // m_nFirst stays.
    if (lo == UINT64_MAX)
    {
        FreeAllPages();
        m_nLength = 0;
        return;
    }
    // With length 50 and the outermost weights at offsets 5 and 30, this cuts 5 at the front and
    // 19 at the back, leaving 26.
    ShrinkRange((uint32_t)lo, (uint32_t)(m_nLength - 1 - hi));
}

// The window -------------------------------------------------------------------------

float *K3DBoneWeightMap::LockWeights(uint32_t first, uint32_t count)
{
    // There is one window at a time: locking again discards the previous one without writing it
    // back, and its pointer must no longer be used.
    m_arrayWindow.RemoveAll();
    m_nLockedFirst = m_nLockedCount = 0;
    if (!ClipRange(first, count) || m_arrayWindow.Resize(count) != 0)
        return nullptr;
    GetWeights(m_arrayWindow.GetBuffer(), first, count);
    // The clipped start, not the one asked for: element 0 of the buffer belongs to this index.
    m_nLockedFirst = first;
    m_nLockedCount = count;
    return m_arrayWindow.GetBuffer();
}

void K3DBoneWeightMap::UnlockWeights(bool fWriteBack)
{
    if (m_nLockedCount == 0)
        return;
    // SetWeights clips again, so if the range has shrunk since the lock, only the part still
    // inside it is written.
    if (fWriteBack)
        SetWeights(m_nLockedFirst, m_arrayWindow.GetBuffer(), m_nLockedCount);
    m_arrayWindow.RemoveAll();
    m_nLockedFirst = m_nLockedCount = 0;
}

} // namespace KovaraGL
