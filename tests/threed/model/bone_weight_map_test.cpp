// Bone weight maps: random runs of every operation against a dense
// reference with the page rule, the edge cases of pages, ranges and the
// window, and ranges from model files that would end past 2^32 entries.
#include "threed/model/k3d_bone_weight_map.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using KovaraGL::K3DBoneWeightMap;

namespace {

// Applies the same operations to a K3DBoneWeightMap and to a plain vector model and requires equal
// results, then pins edge cases with fixed indexes and counts. Reference keeps one float for each
// index of the range and works out pages from the values, so it has no page table that could go
// stale. ExpectSame compares range, weights and pages after each random step, which works only if
// both objects receive the changes in the same order. The fixed tests follow the range ends by
// hand.
const uint32_t kPage = K3DBoneWeightMap::PageLength;

// The weights over the range, with the rules of pages: a weight written
// alone into a page without values is kept only above 1e-7.
struct Reference
{
    uint32_t m_nFirst = 0;
    std::vector<float> m_values;

    // Pages are counted from m_nFirst, not from index 0, so moving the first index regroups the
    // values. The second loop bound handles a last page only partly in the range and a page wholly
    // past it.
    bool PageHasValue(uint32_t page) const
    {
        for (uint32_t o = page * kPage; o < (page + 1) * kPage && o < m_values.size(); ++o)
            if (m_values[o] != 0.0f)
                return true;
        return false;
    }
    float Get(int64_t index) const
    {
        const int64_t o = index - m_nFirst;
        return o >= 0 && o < (int64_t)m_values.size() ? m_values[(size_t)o] : 0.0f;
    }
    void SetWeight(uint32_t index, float w)
    {
        const int64_t o = (int64_t)index - m_nFirst;
        if (o < 0 || o >= (int64_t)m_values.size())
            return;
        // The page is tested before the write. The comparison is signed and in double: -0.25 and
        // 1e-8f are dropped from a page without values, while 1e-7f is kept because that float
        // lies just above the double 1e-7.
        if (PageHasValue((uint32_t)o / kPage) || w > 1e-7)
            m_values[(size_t)o] = w;
    }
    // A bulk write has no threshold: tiny and negative weights land even in a page without values.
    // The result counts the entries inside the range, zeros included.
    uint32_t SetWeights(uint32_t first, const std::vector<float> &src)
    {
        uint32_t n = 0;
        for (uint32_t i = 0; i < src.size(); ++i)
        {
            const int64_t o = (int64_t)first + i - m_nFirst;
            if (o >= 0 && o < (int64_t)m_values.size())
            {
                m_values[(size_t)o] = src[i];
                ++n;
            }
        }
        return n;
    }
    void SetRange(uint32_t first, uint32_t count)
    {
        // The new range spans the old and the requested one with any gap between them. An empty
        // range still counts through m_nFirst: with first 200 and no values, SetRange(50, 10)
        // gives first 50 and length max(60, 200) - 50 = 150.
        const uint64_t end = std::max<uint64_t>((uint64_t)first + count, (uint64_t)m_nFirst + m_values.size());
        const uint32_t newFirst = std::min(first, m_nFirst);
        std::vector<float> values(end - newFirst, 0.0f);
        for (size_t o = 0; o < m_values.size(); ++o)
            values[o + m_nFirst - newFirst] = m_values[o];
        m_values.swap(values);
        m_nFirst = newFirst;
    }
    // The back is cut first and the front is checked against what remains; a cut that is too large
    // is skipped whole. With 100 values, front 60 and back 50, the back leaves 50 and the front is
    // ignored.
    void ShrinkRange(uint32_t front, uint32_t back)
    {
        if (back <= m_values.size())
            m_values.resize(m_values.size() - back);
        if (front <= m_values.size())
        {
            m_values.erase(m_values.begin(), m_values.begin() + front);
            m_nFirst += front;
        }
    }
    // Only weights above 1e-7 hold the ends, so negative ones are cut off like zeros. With 300
    // values and the outermost such weights at offsets 10 and 200 it calls ShrinkRange(10, 99),
    // which leaves 191.
    void Trim()
    {
        int64_t lo = -1, hi = -1;
        for (size_t o = 0; o < m_values.size(); ++o)
            if (m_values[o] > 1e-7)
            {
                if (lo < 0)
                    lo = (int64_t)o;
                hi = (int64_t)o;
            }
        // m_nFirst stays where it was, so a later SetRange still reaches to it.
        if (lo < 0)
            m_values.clear();
        else
            ShrinkRange((uint32_t)lo, (uint32_t)(m_values.size() - 1 - hi));
    }
};

// The map holds what the reference holds, and a page exactly where the
// reference has a value.
void ExpectSame(const K3DBoneWeightMap &map, const Reference &reference, const std::string &step)
{
    ASSERT_EQ(map.GetFirst(), reference.m_nFirst) << step;
    ASSERT_EQ(map.GetLength(), reference.m_values.size()) << step;
    const uint32_t from = map.GetFirst() > 20 ? map.GetFirst() - 20 : 0;
    const uint32_t count = map.GetLength() + 40;
    // RandomWeight never gives -1, so an entry that GetWeights leaves unwritten shows up as a
    // mismatch.
    std::vector<float> got(count, -1.0f);
    map.GetWeights(got.data(), from, count);
    for (uint32_t i = 0; i < count; ++i)
    {
        ASSERT_EQ(got[i], reference.Get((int64_t)from + i)) << step << " index " << from + i;
        ASSERT_EQ(map.GetWeight(from + i), reference.Get((int64_t)from + i)) << step << " index " << from + i;
    }
    const uint32_t nPages = (map.GetLength() + kPage - 1) / kPage;
    // The table may be shorter than the range, since pages without values at its end need no
    // entry.
    ASSERT_LE(map.GetPageTableLength(), nPages) << step;
    for (uint32_t page = 0; page < nPages + 2; ++page)
        ASSERT_EQ(map.HasPage(page), reference.PageHasValue(page)) << step << " page " << page;
}

float RandomWeight(std::mt19937 &random)
{
    static const float values[] = {0.0f, 0.0f, 0.0f, 1e-8f, 1e-7f, 2e-7f, -0.25f, 0.5f, 1.0f, 0.125f};
    return values[random() % (sizeof values / sizeof values[0])];
}

} // namespace

TEST(BoneWeightMap, RandomOperationsAgreeWithADenseReference)
{
    // A fixed seed with plain remainders instead of library distributions repeats the same steps
    // on every platform. The generator runs on across the rounds, so they differ from each other.
    std::mt19937 random(0x3D71);
    for (int round = 0; round < 6; ++round)
    {
        K3DBoneWeightMap map;
        Reference reference;
        map.SetRange(0, 300);
        reference.SetRange(0, 300);
        for (int step = 0; step < 250; ++step)
        {
            // Starting points lie before, inside and past the range, so calls can miss it or
            // overlap an end. With first 1000 and length 300 they run from 800 to 1499.
            const uint32_t base = map.GetFirst() > 200 ? map.GetFirst() - 200 : 0;
            const uint32_t first = base + (uint32_t)(random() % (map.GetLength() + 400));
            const uint32_t count = (uint32_t)(random() % 400);
            const int op = (int)(random() % 12);
            std::string name =
                "round " + std::to_string(round) + " step " + std::to_string(step) + " op " + std::to_string(op);
            switch (op)
            {
            case 0:
            case 1:
            case 2: {
                const float w = RandomWeight(random);
                map.SetWeight(first, w);
                reference.SetWeight(first, w);
                break;
            }
            case 3:
            case 4: {
                std::vector<float> src(count);
                for (float &w : src)
                    w = random() % 3 == 0 ? RandomWeight(random) : 0.0f;
                EXPECT_EQ(map.SetWeights(first, src.data(), count), reference.SetWeights(first, src)) << name;
                break;
            }
            case 5:
                // ExpectSame reads the whole range after each step, so growth stops once the
                // length reaches 5000.
                if (map.GetLength() < 5000)
                {
                    EXPECT_EQ(map.SetRange(first, count), 0) << name;
                    reference.SetRange(first, count);
                }
                break;
            case 6: {
                const uint32_t front = (uint32_t)(random() % 300), back = (uint32_t)(random() % 300);
                map.ShrinkRange(front, back);
                reference.ShrinkRange(front, back);
                break;
            }
            case 7:
                if (random() % 4 == 0)
                {
                    map.Trim();
                    reference.Trim();
                }
                break;
            case 8:
            case 9: {
                float *pWindow = map.LockWeights(first, count);
                uint32_t f = first, n = count;
                // ClipRange narrows f and n to the part inside the range; entry 0 of the window
                // belongs to the clipped f, not to first.
                const bool fAny = map.ClipRange(f, n);
                ASSERT_EQ(pWindow != nullptr, fAny) << name;
                if (pWindow == nullptr)
                    break;
                std::vector<float> written(n);
                for (uint32_t i = 0; i < n; ++i)
                {
                    ASSERT_EQ(pWindow[i], reference.Get((int64_t)f + i)) << name;
                    written[i] = pWindow[i] = random() % 4 == 0 ? RandomWeight(random) : pWindow[i];
                }
                const bool fWriteBack = op == 8;
                map.UnlockWeights(fWriteBack);
                // A window written back follows the bulk rule, so tiny weights stay even in a page
                // without values. After op 9 the reference is left alone, and the check after the
                // switch finds any change that reached the map.
                if (fWriteBack)
                    reference.SetWeights(f, written);
                EXPECT_FALSE(map.IsLocked());
                break;
            }
            case 10: {
                const K3DBoneWeightMap copy(map);
                ExpectSame(copy, reference, name + " (copy)");
                break;
            }
            default:
                if (random() % 8 == 0)
                {
                    map.Clear();
                    reference = Reference();
                }
                break;
            }
            ExpectSame(map, reference, name);
            // An ASSERT in ExpectSame leaves only that function, so the test has to stop itself
            // here.
            if (HasFatalFailure())
                return;
        }
    }
}

TEST(BoneWeightMap, PagesComeAndGoWithTheirValues)
{
    K3DBoneWeightMap map;
    ASSERT_EQ(map.SetRange(0, 3 * kPage), 0);
    // A tiny weight makes no page and reads 0.
    map.SetWeight(5, 1e-8f);
    EXPECT_FALSE(map.HasPage(0));
    EXPECT_EQ(map.GetWeight(5), 0.0f);
    map.SetWeight(kPage + 3, 0.5f);
    EXPECT_TRUE(map.HasPage(1));
    // Into an existing page a tiny weight is stored.
    map.SetWeight(kPage + 4, 1e-8f);
    EXPECT_EQ(map.GetWeight(kPage + 4), 1e-8f);
    // Zeros over the whole page free it.
    std::vector<float> zeros(kPage, 0.0f);
    // All kPage zeros count as written, although the page they cover is freed.
    EXPECT_EQ(map.SetWeights(kPage, zeros.data(), kPage), kPage);
    EXPECT_FALSE(map.HasPage(1));
    EXPECT_EQ(map.GetPageTableLength(), 0u);
    // Outside the range nothing is written.
    map.SetWeight(3 * kPage, 1.0f);
    EXPECT_EQ(map.GetWeight(3 * kPage), 0.0f);
    EXPECT_EQ(map.SetWeights(3 * kPage, zeros.data(), 10), 0u);

    // Trim of tiny values only empties the map.
    std::vector<float> tiny(kPage, 1e-8f);
    EXPECT_EQ(map.SetWeights(0, tiny.data(), kPage), kPage);
    EXPECT_TRUE(map.HasPage(0));
    map.Trim();
    EXPECT_EQ(map.GetLength(), 0u);
    EXPECT_EQ(map.GetPageTableLength(), 0u);
}

TEST(BoneWeightMap, RangesMoveWeightsWithTheirVertices)
{
    K3DBoneWeightMap map;
    map.SetRange(0, 1000);
    map.ShrinkRange(500, 0);
    ASSERT_EQ(map.GetFirst(), 500u);
    map.SetWeight(500, 0.25f);
    map.SetWeight(777, 0.5f);
    map.SetWeight(999, 1.0f);
    // A lower first keeps every weight at its vertex.
    ASSERT_EQ(map.SetRange(430, 10), 0);
    EXPECT_EQ(map.GetFirst(), 430u);
    // The end stays at 1000, so the length is 1000 - 430. Vertex 777 moves from offset 277 to 347.
    EXPECT_EQ(map.GetLength(), 570u);
    EXPECT_EQ(map.GetWeight(500), 0.25f);
    EXPECT_EQ(map.GetWeight(777), 0.5f);
    EXPECT_EQ(map.GetWeight(999), 1.0f);
    // A range inside the map changes nothing; one past its end widens it.
    ASSERT_EQ(map.SetRange(600, 10), 0);
    EXPECT_EQ(map.GetLength(), 570u);
    ASSERT_EQ(map.SetRange(900, 200), 0);
    EXPECT_EQ(map.GetLength(), 670u);

    // Shrinking at the back, then at the front.
    map.ShrinkRange(0, 101);
    // The end falls to 430 + 569 = 999, which drops vertex 999. Widening the range again must not
    // bring its old weight back.
    EXPECT_EQ(map.GetLength(), 569u);
    EXPECT_EQ(map.GetWeight(999), 0.0f);
    map.SetRange(0, 1000);
    EXPECT_EQ(map.GetWeight(999), 0.0f);
    map.ShrinkRange(0, 1);
    map.ShrinkRange(501, 0);
    // The two cuts leave 501 to 998, which is 498 entries, and vertex 500 is gone with its weight.
    EXPECT_EQ(map.GetFirst(), 501u);
    EXPECT_EQ(map.GetWeight(500), 0.0f);
    EXPECT_EQ(map.GetWeight(777), 0.5f);
    // More than is left changes nothing.
    map.ShrinkRange(5000, 5000);
    EXPECT_EQ(map.GetFirst(), 501u);
    EXPECT_EQ(map.GetLength(), 498u);

    // Clipping to nothing leaves the nearer end and a count of 0.
    uint32_t first = 10, count = 20;
    EXPECT_FALSE(map.ClipRange(first, count));
    EXPECT_EQ(first, 501u);
    EXPECT_EQ(count, 0u);
    first = 2000, count = 5;
    EXPECT_FALSE(map.ClipRange(first, count));
    EXPECT_EQ(first, 999u);
    first = 400, count = 200;
    EXPECT_TRUE(map.ClipRange(first, count));
    EXPECT_EQ(first, 501u);
    // Of 400 to 599 the part from 501 on is left, 99 entries.
    EXPECT_EQ(count, 99u);
}

TEST(BoneWeightMap, WindowCopyAndClear)
{
    K3DBoneWeightMap map;
    map.SetRange(0, 300);
    map.SetWeight(10, 0.5f);
    map.SetWeight(200, 0.75f);
    EXPECT_EQ(map.LockWeights(400, 10), nullptr);
    EXPECT_FALSE(map.IsLocked());
    float *pWindow = map.LockWeights(5, 10);
    ASSERT_NE(pWindow, nullptr);
    EXPECT_EQ(pWindow[5], 0.5f);
    pWindow[0] = 1.0f;
    map.UnlockWeights(false);
    EXPECT_EQ(map.GetWeight(5), 0.0f);
    // The request for 250 to 349 is clipped to 250 to 299, so entry 49 is the last one that may be
    // written.
    pWindow = map.LockWeights(250, 100);
    ASSERT_NE(pWindow, nullptr);
    pWindow[49] = 0.25f;
    map.UnlockWeights(true);
    EXPECT_EQ(map.GetWeight(299), 0.25f);
    // No window is locked any more; this call must leave the weights alone, which the copy's
    // checks confirm.
    map.UnlockWeights(true);

    const K3DBoneWeightMap copy(map);
    EXPECT_EQ(copy.GetLength(), 300u);
    EXPECT_EQ(copy.GetWeight(10), 0.5f);
    EXPECT_EQ(copy.GetWeight(200), 0.75f);
    EXPECT_EQ(copy.GetWeight(299), 0.25f);
    EXPECT_FALSE(copy.IsLocked());
    map.Clear();
    EXPECT_EQ(map.GetFirst(), 0u);
    EXPECT_EQ(map.GetLength(), 0u);
    EXPECT_EQ(map.GetPageTableLength(), 0u);
    EXPECT_EQ(map.GetWeight(10), 0.0f);
    EXPECT_EQ(copy.GetWeight(10), 0.5f);
}

TEST(BoneWeightMap, RangesPastTheIndexSpaceLeaveTheMap)
{
    // First indexes and counts come from model files: sums that would end
    // past 2^32 entries are refused instead of wrapping round.
    K3DBoneWeightMap map;
    map.SetRange(0, 200);
    // Leaves 128 to 199. From 128, a range up to the last index has 2^32 - 128 entries, which
    // still fits 32 bits; from 0 it would not.
    map.ShrinkRange(128, 0);
    map.SetWeight(150, 0.5f);
    struct Case
    {
        uint32_t m_nFirst;
        uint32_t m_nCount;
    };
    // The first and last cases end at 2^32 + 1, which would wrap to 1 in 32 bits and pass for a
    // short range.
    const Case refused[] = {
        {0xFFFFFF00u, 0x101}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {200, 0xFFFFFFFFu}, {0x80000000u, 0x80000001u}};
    for (const Case &c : refused)
    {
        EXPECT_EQ(map.SetRange(c.m_nFirst, c.m_nCount), 1) << c.m_nFirst << " " << c.m_nCount;
        EXPECT_EQ(map.GetFirst(), 128u);
        EXPECT_EQ(map.GetLength(), 72u);
        EXPECT_EQ(map.GetWeight(150), 0.5f);
    }
    // Up to the last index is allowed, and costs no pages.
    EXPECT_EQ(map.SetRange(0xFFFFFF00u, 0x100), 0);
    EXPECT_EQ(map.GetLength(), 0xFFFFFFFFu - 127u);
    // Only the page of index 150 exists; the rest of the range reads 0 without storage.
    EXPECT_EQ(map.GetPageTableLength(), 1u);
    EXPECT_EQ(map.GetWeight(150), 0.5f);
    EXPECT_EQ(map.GetWeight(0xFFFFFFFFu), 0.0f);
    uint32_t first = 0xFFFFFFF0u, count = 0x100;
    EXPECT_TRUE(map.ClipRange(first, count));
    // 0xFFFFFFF0 + 0x100 would wrap to 0xF0 in 32 bits; clipping must leave the 16 entries up to
    // the last index.
    EXPECT_EQ(count, 0x10u);
    std::vector<float> weights(16, 0.0f);
    EXPECT_EQ(map.SetWeights(0xFFFFFFF0u, weights.data(), 16), 16u);
}
