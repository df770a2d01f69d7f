// Colour reduction: histogram, palette choice and pixel mapping.
#include "legacy/image/ngl_color_decreaser.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

// Turns a 24- or 32-bit image into one with a palette of at most 256 entries, in three passes:
// count the source colours in a coarse histogram, derive a palette from it, then give each pixel
// an entry, with optional error diffusion. The passes share the cell table, and choosing a palette
// uses it up by clearing, moving or merging cells, so the table is reset and refilled before each
// palette is built. Decrease runs the whole chain, while MakePalette stops after the palette and
// relies on SetImages having been called. Each pass reports to OnProgress, and a nonzero answer
// ends the work and becomes the result.
NSL_IMPLEMENT_RUNTIME_CLASS(NGLColorDecreaser, NSLObject)

namespace {

// Rounds to the nearest whole number by adding half the divisor: a sum of 10 over 4 pixels gives
// (10 + 2) / 4 = 3. The count must not be zero, so callers skip empty cells first.
int64_t Average(int64_t nSum, uint32_t nCount)
{
    const int64_t n = nCount;
    const int64_t value = (nSum + n / 2) / n;
    return value >= 256 ? 255 : value;
}

// Division truncates toward zero, so -3 gives -1, where a right shift would give -2 and push
// negative errors further down.
int32_t Half(int32_t x)
{
    return x / 2;
}

// Negative values are moved one toward zero before dividing: 3 gives 1 but -3 gives 0, and -4 is
// the first to give -1.
int32_t Div3Biased(int32_t x)
{
    return (x < 0 ? x + 1 : x) / 3;
}

// Same bias as Div3Biased: 2 gives 1, -2 gives 0 and -3 gives -1.
int32_t HalfBiased(int32_t x)
{
    return (x < 0 ? x + 1 : x) / 2;
}

uint32_t PackColor(int64_t b, int64_t g, int64_t r, int64_t a)
{
    return static_cast<uint32_t>(b & 0xFF) | (static_cast<uint32_t>(g & 0xFF) << 8) |
           (static_cast<uint32_t>(r & 0xFF) << 16) | (static_cast<uint32_t>(a & 0xFF) << 24);
}

uint32_t CellAverage(const NGLColorDecreaser::COLOR_CELL &cell)
{
    return PackColor(Average(cell.sumBlue, cell.count), Average(cell.sumGreen, cell.count),
                     Average(cell.sumRed, cell.count), Average(cell.sumAlpha, cell.count));
}

// The shift picks the byte in PackColor's layout: 0 blue, 8 green, 16 red, 24 alpha. The result is
// signed so that two channels can be subtracted.
int32_t Channel(uint32_t value, int shift)
{
    return static_cast<int32_t>((value >> shift) & 0xFF);
}

// The selection method's distance of a cell's average colour from an entry.
double Distance(uint32_t average, uint32_t entry)
{
    const int32_t db = Channel(average, 0) - Channel(entry, 0);
    const int32_t dg = Channel(average, 8) - Channel(entry, 8);
    const int32_t dr = Channel(average, 16) - Channel(entry, 16);
    const int32_t da = Channel(average, 24) - Channel(entry, 24);
    return std::sqrt(static_cast<double>(db * db + da * da + 4 * dr * dr + 9 * dg * dg));
}

// The top byte counts as alpha only when both the depth and the format flag say so; otherwise the
// callers take the pixel as opaque, 255.
bool IsAlphaSource(const NGL_IMAGE_INFO *pSource)
{
    return pSource->bitsPerPixel == 32 && (pSource->format & NGL_FORMAT_FLAG_ALPHA) != 0;
}

} // namespace

// The cell table is not allocated here but on the first ResetHistogram. Without a seed, MapPixels
// starts its noise from the tick count.
NGLColorDecreaser::NGLColorDecreaser()
    : m_pDestination(nullptr), m_pSource(nullptr), m_pCells(nullptr), m_nCells(kCellCount), m_nSeed(0), m_bSeed(false)
{}

NGLColorDecreaser::~NGLColorDecreaser()
{
    if (m_pCells != nullptr)
        nslHeapFree(nullptr, m_pCells, 0);
}

// The arguments are the pass (0 histogram, 1 palette, 2 mapping), the steps done and the steps in
// total. Zero lets the work go on.
int32_t NGLColorDecreaser::OnProgress(int32_t, int32_t, int32_t)
{
    return 0;
}

// Keeps only the pointers, so both images must stay alive while MakePalette or MapPixels uses
// them. Decrease replaces both.
void NGLColorDecreaser::SetImages(NGL_IMAGE_INFO *pDestination, const NGL_IMAGE_INFO *pSource)
{
    m_pDestination = pDestination;
    m_pSource = pSource;
}

// The table is allocated once and kept for later runs, but it is cleared on each call, because an
// earlier palette build leaves changed counts and leftover words in it.
NSLResult NGLColorDecreaser::ResetHistogram()
{
    if (m_pCells == nullptr)
    {
        m_pCells = static_cast<COLOR_CELL *>(nslHeapAllocate(nullptr, kCellCount * sizeof(COLOR_CELL), 1));
        if (m_pCells == nullptr)
            return NSL_RESULT_FAILED;
    }
    std::memset(m_pCells, 0, kCellCount * sizeof(COLOR_CELL));
    m_nCells = kCellCount;
    return NSL_RESULT_SUCCESS;
}

NSLResult NGLColorDecreaser::Decrease(NGL_IMAGE_INFO *pDestination, const NGL_IMAGE_INFO *pSource, uint32_t nFlags,
                                      int32_t nColors, double rExponent, int32_t nAlphaThreshold)
{
    if (pDestination == nullptr || pSource == nullptr || pDestination->palette == nullptr ||
        pDestination->bitsPerPixel > 8)
        return NSL_RESULT_FAILED;
    m_pSource = pSource;
    m_pDestination = pDestination;
    // Without source alpha there is nothing to clip, so the request is dropped before it can cost
    // a palette entry.
    if ((pSource->format & NGL_FORMAT_FLAG_ALPHA) == 0)
        nFlags &= ~static_cast<uint32_t>(flagClipping);
    // The depth sets the limit and nColors can only lower it, and not below 8. For an 8-bit
    // destination 100 gives 100 colours, while 5 or 300 leaves 256.
    int32_t n = 1 << pDestination->bitsPerPixel;
    if (nColors >= 8 && nColors < n)
        n = nColors;
    // Clipping sets one entry aside for transparent pixels: of 256 entries 255 are left for
    // colours and the key is 255. Source alpha without clipping goes into the palette entries
    // instead.
    if ((nFlags & flagClipping) != 0)
    {
        pDestination->format |= NGL_FORMAT_FLAG_CLIPPING;
        --n;
        pDestination->keyColor = static_cast<uint32_t>(n);
    }
    else if ((pSource->format & NGL_FORMAT_FLAG_ALPHA) != 0)
    {
        nFlags |= flagPaletteAlpha;
        pDestination->format |= NGL_FORMAT_FLAG_ALPHA;
    }
    if (pSource->bitsPerPixel < 24 || ResetHistogram() != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    NSLResult result = BuildHistogram(pSource, nFlags);
    if (result == NSL_RESULT_SUCCESS)
        result = BuildPalette(pDestination->palette, n, nFlags, rExponent);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    // BuildPalette may have lowered n, so the key moves to directly after the last real colour.
    // paletteCount still has its value from entry here. If 255 was asked for and 40 colours came
    // back, the key is 40 and the count becomes 41.
    if ((nFlags & flagClipping) != 0 && static_cast<uint32_t>(n) < pDestination->paletteCount)
    {
        pDestination->keyColor = static_cast<uint32_t>(n);
        ++n;
    }
    // Has to be set before the mapping, which searches just this many entries.
    pDestination->paletteCount = static_cast<uint32_t>(n);
    return MapPixels(nFlags, nAlphaThreshold);
}

// nCount is the number of entries wanted on the way in and the number made on the way out;
// pPalette must have room for the former.
NSLResult NGLColorDecreaser::MakePalette(uint32_t *pPalette, int32_t &nCount, uint32_t nFlags, double rExponent)
{
    if (m_pSource == nullptr || pPalette == nullptr || m_pSource->bitsPerPixel < 24 ||
        ResetHistogram() != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    const NSLResult result = BuildHistogram(m_pSource, nFlags);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    return BuildPalette(pPalette, nCount, nFlags, rExponent);
}

NSLResult NGLColorDecreaser::BuildHistogram(const NGL_IMAGE_INFO *pSource, uint32_t nFlags)
{
    if (pSource == nullptr || m_pCells == nullptr)
        return NSL_RESULT_FAILED;
    const int32_t nHeight = pSource->height;
    int32_t answer = OnProgress(0, 0, nHeight);
    if (answer != 0)
        return answer;
    const bool bAlpha = IsAlphaSource(pSource);
    // With clipping, a kept pixel ends up opaque, so its colour is counted with the alpha divided
    // out, as MapPixels does before matching. Otherwise the palette would be built from darker
    // colours than those looked up.
    const bool bUnpremultiply = (nFlags & flagClipping) != 0 && (pSource->format & NGL_FORMAT_FLAG_ALPHA) != 0;
    for (int32_t y = 0; y < nHeight; ++y)
    {
        for (int32_t x = 0; x < pSource->width; ++x)
        {
            const uint32_t v = nglGetPixel(pSource, x, y);
            const uint32_t a = bAlpha ? v >> 24 : 255;
            uint32_t b = v & 0xFF, g = (v >> 8) & 0xFF, r = (v >> 16) & 0xFF;
            if (bUnpremultiply)
            {
                // An alpha of 128 with blue 64 gives 64 * 256 / 128 = 128. The factor 256 can
                // overshoot, as 255 at alpha 255 gives 256, hence the limit. Alpha below 16 is
                // treated as transparent by MapPixels too, so such pixels count as black.
                if (a > 15)
                {
                    b = std::min<uint32_t>(255, b * 256 / a);
                    g = std::min<uint32_t>(255, g * 256 / a);
                    r = std::min<uint32_t>(255, r * 256 / a);
                }
                else
                {
                    b = g = r = 0;
                }
            }
            // The index has 13 bits: 4 of blue, 5 of green and 4 of red, up to 0x1FFF. Blue 0x5A,
            // green 0x9C, red 0xF3 gives 0x5 | 0x130 | 0x1E00 = 0x1F35. Alpha does not separate
            // cells. The sums keep the full channel values, so a cell's average is finer than its
            // index.
            COLOR_CELL &cell = m_pCells[(b >> 4) | ((g & 0xF8) << 1) | ((r & 0xF0) << 5)];
            ++cell.count;
            cell.sumBlue += b;
            cell.sumGreen += g;
            cell.sumRed += r;
            cell.sumAlpha += a;
        }
        answer = OnProgress(0, y + 1, nHeight);
        if (answer != 0)
            return answer;
    }
    return NSL_RESULT_SUCCESS;
}

// The lowest index wins a tie. With a table that holds no pixels this returns 0, not -1, so the
// caller must still check the count.
int32_t NGLColorDecreaser::FindMostPopulatedCell() const
{
    if (m_pCells == nullptr || m_nCells == 0)
        return -1;
    int32_t nBest = 0;
    for (uint32_t i = 1; i < m_nCells; ++i)
        if (m_pCells[i].count > m_pCells[nBest].count)
            nBest = static_cast<int32_t>(i);
    return nBest;
}

// Mean distance from the entries so far, times the cell's weight. The weight is a float stored as
// bits in word by BuildSelectionPalette; before that word is zero and so is the score, and
// BuildMergedPalette stores a packed colour there instead.
double NGLColorDecreaser::CellScore(const uint32_t *pPalette, int32_t nCell, int32_t nCount) const
{
    const COLOR_CELL &cell = m_pCells[nCell];
    if (cell.count == 0 || nCount <= 0)
        return 0;
    const uint32_t average = CellAverage(cell);
    double sum = 0;
    for (int32_t j = 0; j < nCount; ++j)
        sum += Distance(average, pPalette[j]);
    return sum / nCount * static_cast<double>(std::bit_cast<float>(cell.word));
}

// Only a score above zero can win, so -1 means that no cell is left to choose. The first of equal
// scores is kept.
int32_t NGLColorDecreaser::FindFarthestCell(const uint32_t *pPalette, int32_t nCount) const
{
    if (m_pCells == nullptr)
        return -1;
    int32_t nBest = -1;
    double rBest = 0;
    for (uint32_t i = 0; i < m_nCells; ++i)
    {
        const double score = CellScore(pPalette, static_cast<int32_t>(i), nCount);
        if (score > rBest)
        {
            rBest = score;
            nBest = static_cast<int32_t>(i);
        }
    }
    return nBest;
}

NSLResult NGLColorDecreaser::BuildPalette(uint32_t *pPalette, int32_t &nCount, uint32_t nFlags, double rExponent)
{
    if (pPalette == nullptr || m_pCells == nullptr)
        return NSL_RESULT_FAILED;
    // The first entries are corners of the colour cube, with bit 0 of the index for blue, bit 1
    // for red and bit 2 for green: entry 5 is 0xFF00FFFF. Fewer than eight are written if fewer
    // are wanted.
    const int32_t nFixed = nCount < 8 ? (nCount < 0 ? 0 : nCount) : 8;
    for (int32_t i = 0; i < nFixed; ++i)
        pPalette[i] = 0xFF000000u | ((i & 1) ? 0xFFu : 0) | ((i & 2) ? 0xFF0000u : 0) | ((i & 4) ? 0xFF00u : 0);
    const int32_t answer = OnProgress(1, 0, nCount - nFixed);
    if (answer != 0)
        return answer;
    if ((nFlags & flagMethodMask) == methodSelection)
        return BuildSelectionPalette(pPalette, nCount, nFixed, rExponent);
    if (nCount <= 8)
        return NSL_RESULT_SUCCESS;
    return BuildMergedPalette(pPalette, nCount, nFlags);
}

NSLResult NGLColorDecreaser::BuildSelectionPalette(uint32_t *pPalette, int32_t &nCount, int32_t nFixed,
                                                   double rExponent)
{
    const int32_t nMost = FindMostPopulatedCell();
    // Without a single pixel there is nothing to weigh (the factor would
    // divide by zero): the palette is the cube corners.
    if (nMost < 0 || m_pCells[nMost].count == 0)
    {
        nCount = nFixed;
        return NSL_RESULT_SUCCESS;
    }
    // Scales the weights so that the fullest cell gets 128. With an exponent of 1, a cell of 100
    // pixels beside a fullest cell of 400 gets 10 * 128 / 20 = 64, so a smaller exponent favours
    // rare colours.
    const double rFactor = 128.0 / std::pow(static_cast<double>(m_pCells[nMost].count), rExponent / 2);
    std::vector<uint32_t> averages(m_nCells, 0);
    std::vector<double> sums(m_nCells, 0.0);
    for (uint32_t i = 0; i < m_nCells; ++i)
    {
        COLOR_CELL &cell = m_pCells[i];
        if (cell.count == 0)
            continue;
        averages[i] = CellAverage(cell);
        const float weight = static_cast<float>(std::pow(static_cast<double>(cell.count), rExponent / 2) * rFactor);
        cell.word = std::bit_cast<uint32_t>(weight);
        for (int32_t j = 0; j < nFixed; ++j)
            sums[i] += Distance(averages[i], pPalette[j]);
    }
    // The sums over the entries grow by one entry a step, in entry order,
    // so each score equals CellScore's.
    int32_t v = nFixed;
    // Runs only when all eight corners are present, so v is at least 8 and can be divided by.
    for (; v < nCount && nFixed == 8; ++v)
    {
        int32_t nWinner = -1;
        double rBest = 0;
        for (uint32_t i = 0; i < m_nCells; ++i)
        {
            if (m_pCells[i].count == 0)
                continue;
            const double score = sums[i] / v * static_cast<double>(std::bit_cast<float>(m_pCells[i].word));
            if (score > rBest)
            {
                rBest = score;
                nWinner = static_cast<int32_t>(i);
            }
        }
        // The populated cells have run out, and nCount is lowered to the entries really filled.
        if (nWinner < 0)
            break;
        pPalette[v] = averages[nWinner];
        // A zero count takes the cell out of later rounds, so it is chosen once at most. Its
        // colour stays available in averages.
        m_pCells[nWinner].count = 0;
        m_pCells[nWinner].word = 0;
        for (uint32_t i = 0; i < m_nCells; ++i)
            if (m_pCells[i].count != 0)
                sums[i] += Distance(averages[i], pPalette[v]);
        const int32_t answer = OnProgress(1, v - 8, nCount - 8);
        if (answer != 0)
            return answer;
    }
    nCount = v;
    return NSL_RESULT_SUCCESS;
}

NSLResult NGLColorDecreaser::BuildMergedPalette(uint32_t *pPalette, int32_t &nCount, uint32_t nFlags)
{
    // When alpha goes into the palette, entry 8 is kept as fully transparent zero, and merged
    // colours start at 9. With 256 entries that leaves t = 247 rather than 248.
    const int32_t nFixed = (nFlags & flagPaletteAlpha) != 0 ? 9 : 8;
    if (nFixed == 9)
        pPalette[8] = 0;
    const int32_t t = nCount - nFixed;
    // Without room for a single merged colour no pass could ever end (the
    // bound would have no cell below it): the palette is the fixed entries.
    if (t <= 0)
    {
        nCount = nFixed;
        return NSL_RESULT_SUCCESS;
    }
    // Puts the fullest cells in front and the empty ones at the end, so the count m can stop at
    // the first empty cell, and the search below looks for matches among the front cells.
    SortCells(0, static_cast<int32_t>(m_nCells) - 1);
    int32_t m = 0;
    while (m < static_cast<int32_t>(m_nCells) && m_pCells[m].count != 0)
        ++m;
    const int32_t nStart = m;
    int32_t thresholds[4] = {8, 16, 16, 16}; // green, blue, red, alpha
    int32_t nTurn = 0;
    // Each pass widens one channel's limit by 8, in turn, so close colours merge first: the first
    // pass allows green 16, blue 16, red 16 and alpha 16. Once all limits reach 255 any pair
    // matches, so the loop ends. If the cells already fit, it does not run and each becomes an
    // entry.
    while (m > t)
    {
        thresholds[nTurn] += 8;
        nTurn = (nTurn + 1) & 3;
        const int64_t tg = thresholds[0] * thresholds[0], tb = thresholds[1] * thresholds[1];
        const int64_t tr = thresholds[2] * thresholds[2], ta = thresholds[3] * thresholds[3];
        // The averages are taken once a pass; merges within the pass do not change the colours
        // compared until the next one.
        for (int32_t i = 0; i < m; ++i)
            m_pCells[i].word = CellAverage(m_pCells[i]);
        // Cells from the end down to u look for a match below u. A failure lowers u by one, so
        // another cell gets a try in place of the one that stays; a match raises it again, up to
        // t. This keeps a pass from leaving fewer than t cells.
        int32_t u = t;
        for (int32_t i = m - 1; i >= u; --i)
        {
            const uint32_t ci = m_pCells[i].word;
            int32_t nFound = -1;
            int64_t nNearest = 0;
            const int32_t nBelow = i < u ? i : u;
            for (int32_t j = nBelow - 1; j >= 0; --j)
            {
                const uint32_t cj = m_pCells[j].word;
                const int64_t db = Channel(cj, 0) - Channel(ci, 0), dg = Channel(cj, 8) - Channel(ci, 8);
                const int64_t dr = Channel(cj, 16) - Channel(ci, 16), da = Channel(cj, 24) - Channel(ci, 24);
                // All four channels must be within their own limits; the weighted distance then
                // only ranks the candidates. Among equals the one met first, with the higher
                // index, stays.
                if (db * db > tb || dg * dg > tg || dr * dr > tr || da * da > ta)
                    continue;
                const int64_t near = db * db + 9 * dg * dg + 4 * dr * dr + 2 * da * da;
                if (nFound < 0 || near < nNearest)
                {
                    nFound = j;
                    nNearest = near;
                }
            }
            if (nFound >= 0)
            {
                if (nFound > nFixed)
                {
                    COLOR_CELL &target = m_pCells[nFound];
                    target.sumBlue += m_pCells[i].sumBlue;
                    target.sumGreen += m_pCells[i].sumGreen;
                    target.sumRed += m_pCells[i].sumRed;
                    target.sumAlpha += m_pCells[i].sumAlpha;
                    target.count += m_pCells[i].count;
                }
                // Marks the cell for removal; the compaction after the scan drops it, so indices
                // stay valid during the scan.
                m_pCells[i].count = 0;
                u = u + 1 < t ? u + 1 : t;
            }
            else
            {
                const int32_t nHalf = u / 2;
                u = u - 1 > nHalf ? u - 1 : nHalf;
            }
        }
        // Closes the gaps in order and clears the tail, so that the first m cells are again
        // exactly the populated ones.
        int32_t nKept = 0;
        for (int32_t i = 0; i < m; ++i)
            if (m_pCells[i].count != 0)
                m_pCells[nKept++] = m_pCells[i];
        for (int32_t i = nKept; i < m; ++i)
            std::memset(&m_pCells[i], 0, sizeof(COLOR_CELL));
        m = nKept;
        const int32_t answer = OnProgress(1, nStart - m, nStart - t);
        if (answer != 0)
            return answer;
    }
    nCount = m + nFixed;
    for (int32_t i = 0; i < m; ++i)
        pPalette[nFixed + i] = CellAverage(m_pCells[i]);
    return NSL_RESULT_SUCCESS;
}

void NGLColorDecreaser::SortCells(int32_t nFirst, int32_t nLast)
{
    // Descending by count.  The smaller side is sorted recursively and the
    // larger one by the loop, so the depth stays logarithmic even for a
    // histogram of mostly empty cells; the order reached is the same.
    while (nFirst < nLast)
    {
        if (nLast - nFirst == 1)
        {
            if (m_pCells[nFirst].count < m_pCells[nLast].count)
            {
                const COLOR_CELL swap = m_pCells[nFirst];
                m_pCells[nFirst] = m_pCells[nLast];
                m_pCells[nLast] = swap;
            }
            return;
        }
        // The pivot's place becomes a hole that moves as cells are copied across, which saves
        // swaps. Counts 5, 9, 1, 7 with pivot 7: 5 goes to the end, 9 to the front, and 7 fills
        // the hole, giving 9, 7, 1, 5.
        const COLOR_CELL pivot = m_pCells[nLast];
        int32_t l = nFirst, r = nLast; // the hole is at r
        while (l < r)
        {
            while (l < r && m_pCells[l].count >= pivot.count)
                ++l;
            if (l == r)
                break;
            m_pCells[r] = m_pCells[l]; // the hole moves to l
            --r;
            while (l < r && m_pCells[r].count <= pivot.count)
                --r;
            if (l == r)
                break;
            m_pCells[l] = m_pCells[r]; // the hole moves back to r
            ++l;
        }
        m_pCells[l] = pivot;
        // The pivot is in its final place, so neither side includes k and both get shorter.
        const int32_t k = l;
        if (k - nFirst < nLast - k)
        {
            if (k - 1 > nFirst)
                SortCells(nFirst, k - 1);
            nFirst = k + 1;
        }
        else
        {
            if (nLast > k + 1)
                SortCells(k + 1, nLast);
            nLast = k - 1;
        }
    }
}

NSLResult NGLColorDecreaser::MapPixels(uint32_t nFlags, int32_t nAlphaThreshold)
{
    NGL_IMAGE_INFO *pD = m_pDestination;
    const NGL_IMAGE_INFO *pS = m_pSource;
    if (pD == nullptr || pS == nullptr || pS->bitsPerPixel < 24 || pD->palette == nullptr)
        return NSL_RESULT_FAILED;
    // Only the area common to both images is mapped.
    const int32_t nWidth = pS->width < pD->width ? pS->width : pD->width;
    const int32_t nHeight = pS->height < pD->height ? pS->height : pD->height;
    int32_t answer = OnProgress(2, 0, nHeight);
    if (answer != 0)
        return answer;
    const int32_t nRow = nWidth > 0 ? nWidth : 0;
    // Diffused error, four values a pixel: above holds what the previous row passed down, below
    // collects for the next row.
    std::vector<int32_t> above(static_cast<size_t>(nRow) * 4, 0), below(static_cast<size_t>(nRow) * 4, 0);
    // A set seed makes the noise, and so the clipping pattern, repeatable.
    uint32_t rnd = m_bSeed ? m_nSeed : (::GetTickCount() ^ 0x8AB761C5u);
    const bool bAlphaSource = IsAlphaSource(pS);
    const bool bClip = (pD->format & NGL_FORMAT_FLAG_CLIPPING) != 0;
    const int32_t c = bClip ? static_cast<int32_t>(pD->keyColor) : -1;
    const bool bDestinationAlpha = (pD->format & NGL_FORMAT_FLAG_ALPHA) != 0;
    const uint32_t nEntries = pD->paletteCount < 256 ? pD->paletteCount : 256;
    const bool bDiffuse = (nFlags & flagDiffusion) != 0;
    // Anything outside the source counts as empty, so pixels at the image border are treated like
    // those at the edge of a shape.
    auto zeroAt = [&](int32_t x, int32_t y) {
        return x < 0 || y < 0 || x >= pS->width || y >= pS->height || nglGetPixel(pS, x, y) == 0;
    };
    for (int32_t y = 0; y < nHeight; ++y)
    {
        std::fill(below.begin(), below.end(), 0);
        int32_t left[4] = {0, 0, 0, 0}; // blue, green, red, alpha
        for (int32_t x = 0; x < nWidth; ++x)
        {
            const uint32_t v = nglGetPixel(pS, x, y);
            int32_t in[4] = {static_cast<int32_t>(v & 0xFF), static_cast<int32_t>((v >> 8) & 0xFF),
                             static_cast<int32_t>((v >> 16) & 0xFF),
                             bAlphaSource ? static_cast<int32_t>(v >> 24) : 255};
            int32_t *e = &above[static_cast<size_t>(x) * 4];
            bool bTransparent = false;
            // Decides whether the pixel is opaque or clipped. Faint pixels are clipped at once,
            // and those below 192 beside an empty pixel are too, which keeps stray dots off the
            // outline. The rest go by the fixed threshold or by dithering.
            if ((nFlags & flagClipping) != 0)
            {
                int32_t &a = in[3];
                if (a < 16)
                {
                    bTransparent = true;
                    a = 0;
                }
                else
                {
                    bool bOpaque;
                    if (a < 192 && (zeroAt(x - 1, y) || zeroAt(x + 1, y) || zeroAt(x, y - 1) || zeroAt(x, y + 1)))
                    {
                        bOpaque = false;
                    }
                    else if ((nFlags & flagThreshold) != 0)
                    {
                        bOpaque = a >= nAlphaThreshold;
                    }
                    else
                    {
                        // A checkerboard plus noise. Below 128 the odd squares lose 256, so
                        // without a large negative error only even squares can turn opaque. From
                        // 128 up the bar is 144 or 208: alpha 200 with noise 10 and no error gives
                        // 190, opaque on even squares only.
                        const int32_t k = ((x + y) & 1) != 0 ? 64 : 0;
                        rnd = rnd * 9 + 0x4B1976A1u;
                        const int32_t ea = Half(e[3] + left[3]);
                        if (a < 128)
                            bOpaque = a - 4 * k - ea >= static_cast<int32_t>((rnd >> 16) & 0xFF);
                        else
                            bOpaque = !(a - static_cast<int32_t>((rnd >> 16) & 31) - ea < k + 144);
                    }
                    if (bOpaque)
                    {
                        // Divides out the alpha before it is overwritten with 255. It is at least
                        // 16 here, so the division is defined.
                        for (int ch = 0; ch < 3; ++ch)
                            in[ch] =
                                static_cast<int32_t>(static_cast<uint32_t>(in[ch]) * 256u / static_cast<uint32_t>(a));
                        a = 255;
                    }
                    else if (a <= 16)
                    {
                        bTransparent = true;
                        a = 0;
                    }
                    else
                    {
                        // The pixel is clipped, but its alpha, stretched from 16 upward, stays as
                        // the wanted value: 136 gives 120 * 256 / 240 = 128. The shortfall is
                        // diffused and makes neighbours more likely to turn opaque.
                        a = ((a - 16) * 256) / 240;
                        bTransparent = true;
                    }
                }
                if (bTransparent)
                    in[0] = in[1] = in[2] = 0;
            }

            int32_t index = -1;
            uint32_t out = 0;
            if (bDestinationAlpha)
            {
                if (in[3] < 16)
                {
                    in[0] = in[1] = in[2] = in[3] = 0;
                    if (c >= 0)
                        index = c;
                }
                if (index < 0)
                {
                    int32_t target[4];
                    // Errors are stored as output minus wanted, so they are subtracted: if the
                    // neighbours came out too bright, this pixel aims darker.
                    for (int ch = 0; ch < 4; ++ch)
                        target[ch] = in[ch] - (bDiffuse ? Half(e[ch] + left[ch]) : 0);
                    int64_t best = 0x0FFFFFFF;
                    for (uint32_t k = 0; k < nEntries; ++k)
                    {
                        if (static_cast<int32_t>(k) == c)
                            continue;
                        const uint32_t entry = pD->palette[k];
                        const int64_t db = Channel(entry, 0) - target[0], dg = Channel(entry, 8) - target[1];
                        const int64_t dr = Channel(entry, 16) - target[2], da = Channel(entry, 24) - target[3];
                        // Besides the weighted channel errors this charges for differences between
                        // them, which is a shift in hue. Equal costs go to the later entry.
                        const int64_t cost = (da - db) * (da - db) + (dr - db) * (dr - db) + (dg - db) * (dg - db) +
                                             4 * dr * dr + 16 * dg * dg + db * db;
                        if (cost <= best)
                        {
                            best = cost;
                            index = static_cast<int32_t>(k);
                        }
                    }
                    // Every entry excluded: the clip entry, else the first,
                    // with colour 0; nothing outside the palette is read.
                    if (index < 0)
                        index = c >= 0 ? c : 0;
                    else
                        out = pD->palette[index];
                }
            }
            else if (bTransparent)
            {
                index = c;
            }
            else
            {
                int32_t target[3];
                for (int ch = 0; ch < 3; ++ch)
                    target[ch] = in[ch] - (bDiffuse ? Half(e[ch] + left[ch]) : 0);
                // Entry 0 is the fallback if no entry costs this little or less. An error of 10 in
                // blue alone costs 300, in green alone 1700.
                int64_t best = 0xFFFFF;
                index = 0;
                for (uint32_t k = 0; k < nEntries; ++k)
                {
                    if (static_cast<int32_t>(k) == c)
                        continue;
                    const uint32_t entry = pD->palette[k];
                    const int64_t db = Channel(entry, 0) - target[0], dg = Channel(entry, 8) - target[1];
                    const int64_t dr = Channel(entry, 16) - target[2];
                    const int64_t cost =
                        (dr - db) * (dr - db) + (dg - db) * (dg - db) + 4 * dr * dr + 16 * dg * dg + db * db;
                    if (cost <= best)
                    {
                        best = cost;
                        index = static_cast<int32_t>(k);
                    }
                }
                // The palette's own alpha is ignored on a destination without alpha; 255 matches
                // an opaque pixel's input, so no new alpha error arises.
                out = (nEntries != 0 ? pD->palette[index] & 0xFFFFFFu : 0) | 0xFF000000u;
            }
            // Has to come before the index is raised to 0: without a clip entry both c and a
            // transparent pixel's index are -1, and the output must count as empty.
            if (index == c)
                out = 0;
            if (index < 0)
                index = 0; // a transparent pixel on a destination without a clip entry

            const int32_t outputs[4] = {Channel(out, 0), Channel(out, 8), Channel(out, 16), Channel(out, 24)};
            int32_t *b = &below[static_cast<size_t>(x) * 4];
            for (int ch = 0; ch < 4; ++ch)
            {
                // Two thirds of the incoming error is added to this pixel's own. A third goes
                // right, a third down and a sixth to each lower diagonal: an output of 90 for 60
                // with nothing carried gives 10, 10, 5 and 5. This runs without flagDiffusion too,
                // since the clipping decision reads the alpha error.
                const int32_t nError = Div3Biased(2 * (e[ch] + left[ch])) + outputs[ch] - in[ch];
                left[ch] = Div3Biased(nError);
                b[ch] += left[ch];
                const int32_t nShare = HalfBiased(left[ch]);
                if (x > 0)
                    b[ch - 4] += nShare;
                if (x + 1 < nWidth)
                    b[ch + 4] += nShare;
            }
            nglSetPixel(pD, x, y, static_cast<uint32_t>(index));
        }
        answer = OnProgress(2, y + 1, nHeight);
        if (answer != 0)
            return answer;
        // The collected errors become the next row's input; the old row is reused and cleared at
        // the top of the loop.
        above.swap(below);
    }
    return NSL_RESULT_SUCCESS;
}
