// The transformation stack's entries: one taken back from the pool after
// holding garbage is the same neutral state as a fresh one, field by field.
#include "parameter_context_support.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using namespace threed_render_test;
// Puts one entry through taking, overwriting, giving back and taking again, and holds it to the
// same expected values at both takes. PoolContext opens the pool to the test, and ExpectNeutral is
// the yardstick shared by the fresh and the reused entry. The overwrite has to come before
// GiveBack, which writes a valid link over the garbage.
typedef K3DRenderParameterContext::TransformationEntry Entry;

class PoolContext : public TestParameterContext
{
public:
    using K3DRenderParameterContext::TakeEntry;
    void GiveBack(Entry *pEntry)
    {
        // Pushes at the head of the pool's linked list, so the next TakeEntry is expected to
        // return this very entry.
        pEntry->pNext = m_pPool;
        m_pPool = pEntry;
    }
};

void ExpectNeutral(const Entry &e)
{
    EXPECT_EQ(e.pNext, nullptr);
    const float affine[6] = {e.affine.a11, e.affine.a21, e.affine.a12, e.affine.a22, e.affine.a13, e.affine.a23};
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(affine[k], identity[k]) << k;
    const double matrix[9] = {e.matrix.m00, e.matrix.m01, e.matrix.m02, e.matrix.m10, e.matrix.m11,
                              e.matrix.m12, e.matrix.m20, e.matrix.m21, e.matrix.m22};
    // Indices 0, 4 and 8 are the diagonal, the multiples of 4.
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(matrix[k], k % 4 == 0 ? 1.0 : 0.0) << k;
    EXPECT_EQ(e.vPosition.x, 0.0);
    EXPECT_EQ(e.vPosition.y, 0.0);
    EXPECT_EQ(e.vPosition.z, 0.0);
    EXPECT_EQ(e.colorTransform.rgbMul, 0x00FFFFFFu);
    EXPECT_EQ(e.colorTransform.rgbAdd, 0u);
    EXPECT_EQ(e.nTransparency, 0u);
    const OptionalContextSet fresh = K3DRenderParameterContext::DefaultOptionSet();
    // A byte comparison, so padding inside the option set counts too.
    EXPECT_EQ(std::memcmp(&e.ocsSaved, &fresh, sizeof(fresh)), 0);
}

TEST(TransformationEntry, RecycledEntryEqualsAFreshOne)
{
    PoolContext context;
    Entry *pFresh = context.TakeEntry();
    ASSERT_NE(pFresh, nullptr);
    ExpectNeutral(*pFresh);
    // Garbage in every byte, the matrix's off-diagonal included.
    std::memset((void *)pFresh, 0xA5, sizeof(Entry));
    context.GiveBack(pFresh);
    Entry *pRecycled = context.TakeEntry();
    EXPECT_EQ(pRecycled, pFresh);
    ExpectNeutral(*pRecycled);
    delete pRecycled;
}

} // namespace
