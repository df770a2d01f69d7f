// The multi-model item: its one instance at the start, the instance block
// as data (the refusals keep the instances), the choice parameters, and
// dynamic model items drawing through it as instances.
#include "tests/threed_items/items_fixture.h"

#include "tests/support/threed_composer/instancing_doubles.h"
#include "tests/support/threed_items/arm_model.h"
#include "tests/threed_items/particle_matrix_reference.h"
#include "tests/threed/support/recording_render_context.h"
#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_multi_model_serializer.h"
#include "threed/scene/k3d_collision.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using KovaraGL::K3DDynamicModelSerializer;
using KovaraGL::K3DMultiModelSerializer;
using KovaraGL::K3DSceneComposer;

// Writes v as four little-endian bytes starting at byte offset at: 256 becomes 00 01 00 00.
// Nothing is appended and no bound is checked, so the block must already reach at least four bytes
// past at.
void PutWord(std::vector<uint8_t> &block, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        block[at + i] = (uint8_t)(v >> (8 * i));
}

// A block of the given instances (row-major 4 x 4 and a multiplier word).
std::vector<uint8_t> BlockOf(const std::vector<K4DFloatMatrix> &matrices, const std::vector<uint32_t> &colors)
{
    // The layout is a 16-byte header, a count word at 16 and 72-byte records from offset 20. The
    // word at 0 is the tag 256. The word at 8 is the payload size, which covers the count and the
    // records but not the header: three instances give 4 + 72 * 3 = 220, in a block of 236 bytes.
    // The words at 4 and 12 stay zero from the vector's construction.
    const uint32_t n = (uint32_t)matrices.size();
    std::vector<uint8_t> block(16 + 4 + 72 * n);
    PutWord(block, 0, 256);
    PutWord(block, 8, 4 + 72 * n);
    PutWord(block, 16, n);
    for (uint32_t k = 0; k < n; ++k)
    {
        // Copies the 16 floats of the matrix in one go, which relies on the cells of m lying
        // contiguously. The colour word follows at byte 64 of the record, and the last four bytes
        // remain zero. The colours are indexed by the matrix count, so colors must be at least as
        // long as matrices.
        std::memcpy(&block[20 + 72 * k], &matrices[k].m[0][0], 64);
        PutWord(block, 20 + 72 * k + 64, colors[k]);
    }
    return block;
}

// The translation sits in the last column, so the tests read x, y and z back from m[0][3], m[1][3]
// and m[2][3].
K4DFloatMatrix Translation(float x, float y, float z)
{
    return K4DFloatMatrix(1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1);
}

// A block of n instances, each translated to (k, 0, 0) with colour k.
std::vector<uint8_t> Block(uint32_t n)
{
    // With n = 0 the loop is skipped and a valid 20-byte block remains: the header, a payload size
    // of 4 and a count of 0.
    std::vector<uint8_t> block(16 + 4 + 72 * n);
    PutWord(block, 0, 256);
    PutWord(block, 8, 4 + 72 * n);
    PutWord(block, 16, n);
    for (uint32_t k = 0; k < n; ++k)
    {
        const float cells[16] = {1, 0, 0, (float)k, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        std::memcpy(&block[20 + 72 * k], cells, sizeof(cells));
        // The index goes into the low bits under a full top byte, so instance 2 carries
        // 0xFF000002. This makes the records differ in colour as well as in place.
        PutWord(block, 20 + 72 * k + 64, 0xFF000000u | k);
        PutWord(block, 20 + 72 * k + 68, 0);
    }
    return block;
}

TEST(MultiModelItem, StartsWithOneInstanceAtItsPlaceAndTakesOnlyExactBlocks)
{
    K3DMultiModelSerializer item;
    // A reference into the item, not a snapshot: the counts read through it below follow each
    // later SetParameterData call.
    const KovaraGL::K3DItemInstancingSerializer &block = item.GetInstancing();
    ASSERT_EQ(1u, block.GetStoredCount());
    EXPECT_EQ(1.0f, block.GetStoredMatrices()[0].m[0][0]);
    EXPECT_EQ(0.0f, block.GetStoredMatrices()[0].m[0][3]);
    EXPECT_EQ(0xFFFFFFFFu, block.GetStoredColors()[0].rgbMul);

    // SetParameterData returns the number of bytes it took, which is the whole block on success
    // and 0 on a refusal. This accepted block also replaces the starting instance and gives the
    // refused cases below a state that must survive: three instances, the last at x = 2.
    std::vector<uint8_t> good = Block(3);
    EXPECT_EQ(good.size(),
              item.SetParameterData(K3DMultiModelSerializer::paramInstancing, good.data(), (uint32_t)good.size()));
    ASSERT_EQ(3u, block.GetStoredCount());
    EXPECT_EQ(2.0f, block.GetStoredMatrices()[2].m[0][3]);
    // Written and read back: the same instances.
    std::vector<uint8_t> written(good.size());
    // The comparison is byte for byte, so it also holds the writer to zeros in the unused header
    // words and to the second colour word of each record.
    EXPECT_EQ(good.size(), item.GetParameterData(written.data(), (uint32_t)written.size(),
                                                 K3DMultiModelSerializer::paramInstancing));
    EXPECT_EQ(good, written);

    struct Bad
    {
        const char *pszCase;
        std::vector<uint8_t> block;
    };
    // Each case but the last starts from a well-formed block and overwrites one word, and the last
    // cuts a good block short. The item still holds the three instances loaded above, so a reader
    // that stored anything before it finished checking would show up as a changed count.
    std::vector<Bad> bad;
    bad.push_back({"tag 255", Block(1)});
    PutWord(bad.back().block, 0, 255);
    bad.push_back({"header claims more than the data", Block(1)});
    // The header now claims 148 bytes of payload while 76 follow it.
    PutWord(bad.back().block, 8, 4 + 72 * 2);
    bad.push_back({"payload larger than the count needs", Block(2)});
    // The reverse mismatch: the header and the data agree on 148 bytes, but a count of 1 needs
    // just 76. Spare bytes are refused too; the sizes have to match exactly.
    PutWord(bad.back().block, 16, 1);
    bad.push_back({"count beyond the data", Block(1)});
    // Five records would need 4 + 72 * 5 = 364 bytes of payload, and 76 are there.
    PutWord(bad.back().block, 16, 5);
    bad.push_back({"count above the cap", Block(0)});
    PutWord(bad.back().block, 16, K3DMultiModelSerializer::kMaxInstancesPerList + 1);
    // 18 bytes hold the full header but end in the middle of the count word, which occupies bytes
    // 16 to 19.
    bad.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 18)});
    for (const Bad &b : bad)
    {
        EXPECT_EQ(0u, item.SetParameterData(K3DMultiModelSerializer::paramInstancing, b.block.data(),
                                            (uint32_t)b.block.size()))
            << b.pszCase;
        EXPECT_EQ(3u, block.GetStoredCount()) << b.pszCase;
    }
    // The text form reads back to the same instances.
    const std::wstring strText = item.GetParameterString(K3DMultiModelSerializer::paramInstancing);
    // A fresh item starts with one instance, so finding three proves that the text was really
    // read.
    K3DMultiModelSerializer copy;
    copy.SetParameterString(K3DMultiModelSerializer::paramInstancing, strText.c_str());
    ASSERT_EQ(3u, copy.GetInstancing().GetStoredCount());
    EXPECT_EQ(1.0f, copy.GetInstancing().GetStoredMatrices()[1].m[0][3]);
    // Documents keep the list as the Base64 of the whole block: such a
    // text, empty lists included, reads as it did.
    for (uint32_t n : {0u, 1u, 4u})
    {
        // For n = 0 the expected count differs from the single instance a new item has, so an
        // empty list must be stored as empty and not be taken as missing data.
        const std::vector<uint8_t> stored = Block(n);
        KSystem::KString strStored;
        KSystem::KString::EncodeBase64(stored.data(), strStored, (uint32_t)stored.size());
        K3DMultiModelSerializer reader;
        reader.SetParameterString(K3DMultiModelSerializer::paramInstancing, strStored.GetTerminatedText());
        ASSERT_EQ(n, reader.GetInstancing().GetStoredCount()) << n;
        if (n != 0)
        {
            // The last instance lies at x = n - 1, which is 3 for the block of four. An empty list
            // has no last instance, hence the guard.
            EXPECT_EQ((float)(n - 1), reader.GetInstancing().GetStoredMatrices()[n - 1].m[0][3]);
        }
    }
}

// A text that names no known choice leaves the previous one in place instead of falling back to
// the default. Both choices are first moved to a known value so that the second, unknown text has
// something to disturb.
TEST(MultiModelItem, ChoicesKeepTheirValueOnUnknownTexts)
{
    K3DMultiModelSerializer item;
    item.SetParameterString(K3DMultiModelSerializer::paramForceFaceMethod, L"billboard");
    item.SetParameterString(K3DMultiModelSerializer::paramForceFaceMethod, L"sideways");
    EXPECT_STREQ(L"billboard", item.GetParameterString(K3DMultiModelSerializer::paramForceFaceMethod));
    item.SetParameterString(K3DMultiModelSerializer::paramCullingMethod, L"by_frustum");
    // The match is case-sensitive: "by_z" is a valid culling method, but in capitals it counts as
    // unknown.
    item.SetParameterString(K3DMultiModelSerializer::paramCullingMethod, L"BY_Z");
    EXPECT_STREQ(L"by_frustum", item.GetParameterString(K3DMultiModelSerializer::paramCullingMethod));
    // Sorting and the collision alpha have not been set yet, so these two lines check the
    // defaults. An alpha of 0 must then be kept as a real value and not be read as "unset".
    EXPECT_STREQ(L"no_sorting", item.GetParameterString(K3DMultiModelSerializer::paramSortingMethod));
    EXPECT_EQ(255, item.GetParameterInteger(K3DMultiModelSerializer::paramCollisionAlpha));
    item.SetParameterInteger(K3DMultiModelSerializer::paramCollisionAlpha, 0);
    EXPECT_EQ(0, item.GetParameterInteger(K3DMultiModelSerializer::paramCollisionAlpha));
    EXPECT_FALSE(item.IsParameterEnabled(K3DDynamicModelSerializer::paramVariantTarget));
    EXPECT_STREQ(L"複数描画", item.GetParameterGroupName(3));
}

// Uses the plain fixture without a view of its own; the test sets the view itself just before its
// culling part.
class VariantDrawingTest : public items_test::ItemsFixture
{};

TEST_F(VariantDrawingTest, DynamicModelsDrawThroughTheirTargetAsInstances)
{
    // One target and three drawers share the same model name. The drawers d0, d1 and d2 stand at x
    // = 1, 2 and 3 with transparency 0.5, and those numbers come back below as matrix cells and
    // alpha values.
    std::wstring strChildren = L"<multi_model id=\"many\"><model value=\"arm\"/></multi_model>";
    for (int i = 0; i < 3; ++i)
        strChildren += L"<dynamic_model id=\"d" + std::to_wstring(i) + L"\"><model value=\"arm\"/><position value=\"" +
                       std::to_wstring(i + 1) +
                       L" 0 0\"/><transparency value=\"0.5\"/><visible value=\"true\"/>"
                       L"<vdraw_target value=\"many\"/></dynamic_model>";
    Play(items_test::Document(L"", strChildren));
    ASSERT_EQ(0, m_run->Composer().GetAssets().AddRecord(L"arm", nolvix_test::AsAssetObject(nolvix_test::NewArmModel()),
                                                         L"model", L"", L"", nullptr));
    // Returns null both for an unknown id and for an item of another class. The callers'
    // static_cast keeps a null pointer null, so their ASSERT_NE catches either case before the
    // item is used.
    auto find = [this](const wchar_t *pwszId, const NSLRuntimeClass *pClass) {
        K3DSceneComposer::ItemSerializer *pItem = Comp().FindItemInScope(pwszId);
        return pItem != nullptr ? pItem->DynamicCast(pClass) : nullptr;
    };
    auto *pMulti = static_cast<K3DMultiModelSerializer *>(find(L"many", &K3DMultiModelSerializer::m_RuntimeClass));
    ASSERT_NE(nullptr, pMulti);
    (void)pMulti->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(&Comp()), 3);
    // The drawers are hidden and make no pass run: the target keeps the
    // "prerender" class for them, and "prerender2" for itself.
    EXPECT_EQ(0xCu, pMulti->GetClassBits() & 0xCu);
    std::vector<K3DDynamicModelSerializer *> items;
    for (const wchar_t *pwszId : {L"d0", L"d1", L"d2"})
    {
        items.push_back(
            static_cast<K3DDynamicModelSerializer *>(find(pwszId, &K3DDynamicModelSerializer::m_RuntimeClass)));
        ASSERT_NE(nullptr, items.back());
        // The drawers must not report bit 2. They are also not visible as items although the
        // document says visible="true", because their drawing goes through the target.
        EXPECT_EQ(0, items.back()->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(&Comp()), 3) & 2);
        EXPECT_FALSE(items.back()->IsItemVisible());
    }
    // The list of possible targets holds the multi-model alone; the other dynamic models of the
    // scene are not offered.
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(items[0]->GetParameterOptions(K3DDynamicModelSerializer::paramVariantTarget, options));
    ASSERT_EQ(1u, options.GetLength());
    EXPECT_STREQ(L"many", KovaraGL::ComposerText(*options.GetAt(0)));

    // The target draws them from its model's own instance list, each with
    // the posed model of its item; with no stored instances they are all
    // it draws.
    pMulti->SetParameterString(K3DMultiModelSerializer::paramInstancing, L"");
    // One frame's preparation, and the order matters. PrepareFrame on the target empties the list
    // of the previous frame, then the drawers add themselves, and the target finishes last, when
    // they are all in. Were the target's PrepareFrame to run after the drawers, it would throw
    // their instances away.
    auto prepare = [&] {
        pMulti->PrepareFrame(&m_run->Scene());
        for (K3DDynamicModelSerializer *pItem : items)
            pItem->PrepareRender(&m_run->Scene(), 2);
        pMulti->PrepareRender(&m_run->Scene(), 3);
    };
    prepare();
    KovaraGL::K3DModelBuffer *pTargetModel = pMulti->GetModelBuffer();
    ASSERT_NE(nullptr, pTargetModel);
    EXPECT_TRUE(pTargetModel->IsMultiInstancingMode());
    ASSERT_EQ(3u, pTargetModel->GetInstanceCount());
    // GetInstances fills these three parallel arrays from index 0 and returns how many entries it
    // wrote. Each array needs room for the number of entries asked for.
    KovaraGL::K3DVertexVariantBuffer *states[3] = {};
    K4DFloatMatrix matrices[3];
    Color3D colors[3];
    ASSERT_EQ(3u, pTargetModel->GetInstances(states, matrices, colors, 0, 3));
    for (uint32_t k = 0; k < 3; ++k)
    {
        EXPECT_EQ((float)(k + 1), matrices[k].m[0][3]) << k;
        // Half transparency arrives in the top byte of the multiplier: 0.5 * 255 = 127.5, cut down
        // to 127.
        EXPECT_EQ(127u, colors[k].rgbMul >> 24) << k;
        EXPECT_NE(nullptr, states[k]) << k;
    }
    // Two drawers of the same model still have separate state buffers, so each can hold its own
    // pose.
    EXPECT_NE(states[0], states[1]);
    EXPECT_TRUE(pMulti->DrawsPreparedList());
    // The item's own instancing block has nothing to render, since its stored list was emptied
    // above. The drawers' instances are in the model buffer's list, and a test of the block alone
    // would miss them.
    EXPECT_EQ(0u, pMulti->GetInstancing().GetRenderCount());

    // The target's culling test drops an item out of view (the eye at the
    // origin looking along +z); with the test off it is drawn again.
    m_run->Scene().SetCurrentView(K3DVector(0, 0, 0), K3DMatrix(1, 1, 1));
    pMulti->SetParameterString(K3DMultiModelSerializer::paramCullingMethod, L"by_frustum");
    // All three are put at z = 100, where the default projection sees 320 * 100 / 1000 = 32 units
    // to either side. d0 and d1 at x = 1 and 2 stay in view, while d2 at x = 5000 is far outside.
    for (int i = 0; i < 3; ++i)
        items[i]->SetParameterVector(K3DDynamicModelSerializer::paramPosition,
                                     K3DVector(i == 2 ? 5000.0 : i + 1.0, 0, 100));
    prepare();
    EXPECT_EQ(2u, pTargetModel->GetInstanceCount());
    pMulti->SetParameterString(K3DMultiModelSerializer::paramCullingMethod, L"no_culling");
    prepare();
    EXPECT_EQ(3u, pTargetModel->GetInstanceCount());

    // The next frame starts without them.
    pMulti->PrepareFrame(&m_run->Scene());
    // PrepareFrame alone is enough to clear both the list and the multi-instancing mode. No drawer
    // has run since, so a leftover from the last prepare() would show here.
    EXPECT_EQ(0u, pTargetModel->GetInstanceCount());
    EXPECT_FALSE(pTargetModel->IsMultiInstancingMode());
}

// A multi-model showing an instance of the arm model, outside any
// composition.
struct ArmItem
{
    // The item draws its embedded model, which is made an instance of the asset and then set as
    // the item's model. The asset member is declared before the item, so the item is destroyed
    // first and the asset outlives it.
    ArmItem() : asset(nolvix_test::NewArmModel())
    {
        EXPECT_EQ(0, item.GetEmbeddedModel().CreateInstanceOf(asset.get()));
        item.SetModel(static_cast<KovaraGL::K3DVertexBufferInterface *>(&item.GetEmbeddedModel()));
    }
    // Replaces the stored instances and checks that the block was taken whole. A refused block
    // would otherwise leave the old instances in place and the test would run on them.
    void SetInstances(const std::vector<K4DFloatMatrix> &matrices, const std::vector<uint32_t> &colors)
    {
        const std::vector<uint8_t> block = BlockOf(matrices, colors);
        EXPECT_EQ(block.size(), item.SetParameterData(K3DMultiModelSerializer::paramInstancing, block.data(),
                                                      (uint32_t)block.size()));
    }
    // Runs one whole frame in its required order: PrepareFrame clears what the last frame
    // gathered, the two PrepareRender calls build the list to draw, and Render hands it to the
    // context. Parameters must be set before the call to take effect in that frame.
    void Frame(KovaraGL::K3DScene *pScene, KovaraGL::K3DRenderContextInterface *pContext)
    {
        item.PrepareFrame(pScene);
        item.PrepareRender(pScene, 2);
        item.PrepareRender(pScene, 3);
        item.Render(pScene, pContext, 0, 0);
    }

    std::unique_ptr<KovaraGL::K3DModelBuffer> asset;
    K3DMultiModelSerializer item;
};

// Keeps the instances of every vertex buffer handed to it.
class InstanceContext : public threed_test::RecordingRenderContext
{
public:
    // Copies the matrices, so a test can look at them after the frame is over. A null matrix
    // pointer gives an empty entry, even if nInstances is not zero, so the draw itself is still
    // counted.
    int32_t AddVertexBuffer(KovaraGL::K3DMaterial *, uint32_t, KovaraGL::K3DVertexBufferInterface *, int32_t, int32_t,
                            uint32_t nInstances, const K4DFloatMatrix *pMatrices, const Color3D *) override
    {
        m_draws.push_back(std::vector<K4DFloatMatrix>(pMatrices, pMatrices + (pMatrices != nullptr ? nInstances : 0)));
        return 0;
    }
    // The instance translations of the first draw.
    std::vector<K3DVector> FirstPlaces() const
    {
        // Stays empty when nothing was drawn, which lets the callers compare its size without a
        // check of their own.
        std::vector<K3DVector> places;
        if (!m_draws.empty())
            for (const K4DFloatMatrix &m : m_draws[0])
                places.push_back(K3DVector(m.m[0][3], m.m[1][3], m.m[2][3]));
        return places;
    }
    std::vector<std::vector<K4DFloatMatrix>> m_draws;
};

// The eye at the origin looking along +z (the scene's default projection:
// 640 × 480 at a screen distance of 1000).
class MultiModelDrawTest : public items_test::ItemsFixture
{
protected:
    // The base set-up has to come first, because the view is set on the scene that m_run provides.
    void SetUp() override
    {
        ItemsFixture::SetUp();
        m_run->Scene().SetCurrentView(K3DVector(0, 0, 0), K3DMatrix(1, 1, 1));
    }
};

TEST_F(MultiModelDrawTest, NewItemDrawsItsModelOnceAtItsOwnPlace)
{
    ArmItem arm;
    InstanceContext drawn;
    arm.Frame(&m_run->Scene(), &drawn);
    // Without this check an item that drew nothing would pass, since the loop below would have no
    // draw to look at.
    ASSERT_FALSE(drawn.m_draws.empty());
    for (const auto &draw : drawn.m_draws)
    {
        ASSERT_EQ(1u, draw.size());
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(r == c ? 1.0f : 0.0f, draw[0].m[r][c]) << r << c;
    }
}

TEST_F(MultiModelDrawTest, CullingKeepsTheInstancesInViewAndSortingOrdersThem)
{
    ArmItem arm;
    // One instance for each outcome: in view at z = 100, far to the side at the same depth, in
    // view at z = 300, and behind the eye. The near and far ones in view are half transparent.
    arm.SetInstances(
        {Translation(0, 0, 100), Translation(5000, 0, 100), Translation(0, 0, 300), Translation(0, 0, -500)},
        {0x80FFFFFFu, 0xFFFFFFFFu, 0x80FFFFFFu, 0xFFFFFFFFu});
    struct Case
    {
        const wchar_t *pwszCulling;
        const wchar_t *pwszSorting;
        std::vector<double> zs;
    };
    // The expected depths follow from the view. "by_z" drops just the instance behind the eye.
    // "by_frustum" also drops the one at x = 5000, as the view reaches 32 units to the side at z =
    // 100. Without sorting the stored order is kept; "all_items" puts the farthest first, so 300
    // comes before 100.
    const Case cases[] = {
        {L"no_culling", L"no_sorting", {100, 100, 300, -500}},
        {L"by_z", L"no_sorting", {100, 100, 300}},
        {L"by_frustum", L"no_sorting", {100, 300}},
        {L"by_frustum", L"all_items", {300, 100}},
    };
    for (const Case &c : cases)
    {
        arm.item.SetParameterString(K3DMultiModelSerializer::paramCullingMethod, c.pwszCulling);
        arm.item.SetParameterString(K3DMultiModelSerializer::paramSortingMethod, c.pwszSorting);
        InstanceContext drawn;
        arm.Frame(&m_run->Scene(), &drawn);
        const std::vector<K3DVector> places = drawn.FirstPlaces();
        // The sizes must agree before the loop indexes c.zs by the number of drawn places.
        ASSERT_EQ(c.zs.size(), places.size()) << c.pwszCulling << c.pwszSorting;
        for (size_t i = 0; i < places.size(); ++i)
            EXPECT_EQ(c.zs[i], places[i].z) << i;
    }
}

TEST_F(MultiModelDrawTest, BillboardAndTurnFacingCancelTheItemRotation)
{
    // The item turned a quarter about y, its instance rolled 30 degrees and
    // scaled by 2: facing the camera (the view's identity) the instance's
    // world axes are the camera's, scaled by 2.
    ArmItem arm;
    const double a = 3.141592653589793 / 6;
    // A roll of 30 degrees scaled by 2 gives c = 2 * 0.866 = 1.732 and s = 2 * 0.5 = 1. The z cell
    // of the matrix is 2 as well, so the scale is uniform and the order of turn and scale does not
    // matter.
    const float c = (float)(2 * std::cos(a)), s = (float)(2 * std::sin(a));
    arm.SetInstances({K4DFloatMatrix(c, -s, 0, 0, s, c, 0, 0, 0, 0, 2, 50, 0, 0, 0, 1)}, {0xFFFFFFFFu});
    arm.item.SetParameterMatrix(K3DDynamicModelSerializer::paramRotation, K3DMatrix(0, 0, 1, 0, 1, 0, -1, 0, 0));
    // Both methods must give the same result here, so "rotation_y" also removes the instance's
    // roll and not just its turn about y.
    for (const wchar_t *pwszFace : {L"billboard", L"rotation_y"})
    {
        arm.item.SetParameterString(K3DMultiModelSerializer::paramForceFaceMethod, pwszFace);
        InstanceContext drawn;
        arm.Frame(&m_run->Scene(), &drawn);
        ASSERT_FALSE(drawn.m_draws.empty());
        ASSERT_EQ(1u, drawn.m_draws[0].size());
        const K4DFloatMatrix &m = drawn.m_draws[0][0];
        // World = item rotation × instance part.
        const double R[3][3] = {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
            {
                // The drawn matrix is in the item's space, so it has to contain the inverse of the
                // item's rotation for the product to come out as 2 times the identity. For i = j =
                // 0 the sum reduces to m[2][0], which must therefore be 2.
                const double w = R[i][0] * m.m[0][j] + R[i][1] * m.m[1][j] + R[i][2] * m.m[2][j];
                EXPECT_NEAR(i == j ? 2.0 : 0.0, w, 1e-5) << pwszFace << i << j;
            }
        // Facing changes the 3 x 3 part and leaves the translation as it was stored.
        EXPECT_EQ(50.0f, m.m[2][3]);
    }
    // Without facing the instance keeps its own orientation.
    arm.item.SetParameterString(K3DMultiModelSerializer::paramForceFaceMethod, L"no_operation");
    InstanceContext drawn;
    arm.Frame(&m_run->Scene(), &drawn);
    ASSERT_FALSE(drawn.m_draws.empty());
    // The item's quarter turn does not appear here, because the context receives instance matrices
    // relative to the item: 1.732 and 1 are the cells as stored.
    EXPECT_FLOAT_EQ(c, drawn.m_draws[0][0].m[0][0]);
    EXPECT_FLOAT_EQ(s, drawn.m_draws[0][0].m[1][0]);
}

TEST_F(MultiModelDrawTest, MultiRenderersSeeEveryDrawAndCanTakeItOver)
{
    ArmItem arm;
    auto *pRenderer = new nolvix_test::RecordingMultiRenderer;
    arm.item.AddController(pRenderer);
    InstanceContext drawn;
    arm.Frame(&m_run->Scene(), &drawn);
    // The renderer is asked once per frame, and with its initial answer the item goes on to draw
    // as usual.
    EXPECT_EQ(1, pRenderer->m_nCalls);
    EXPECT_FALSE(drawn.m_draws.empty());
    // An answer of 0 means the renderer has done the drawing, so the item hands nothing to the
    // context. The call count runs on across frames and therefore reaches 2.
    pRenderer->m_nAnswer = 0;
    InstanceContext taken;
    arm.Frame(&m_run->Scene(), &taken);
    EXPECT_EQ(2, pRenderer->m_nCalls);
    EXPECT_TRUE(taken.m_draws.empty());
}

TEST_F(MultiModelDrawTest, CollisionRegisteredPerInstanceFromTheAlphaThreshold)
{
    ArmItem arm;
    // The alphas are 128 and 255, and the thresholds below are picked around them.
    arm.SetInstances({Translation(0, 0, 0), Translation(10, 0, 0)}, {0x80FFFFFFu, 0xFFFFFFFFu});
    arm.item.SetCollisionModel(static_cast<KovaraGL::K3DVertexBufferInterface *>(arm.asset.get()), true);
    ASSERT_TRUE(arm.item.IsCollisionBuilt());
    struct Case
    {
        int32_t nFlag;
        int32_t nAlpha;
        uint32_t nObjects;
    };
    // An instance takes part when its alpha is at least the threshold. At 255 just the opaque one
    // passes, at 128 the half transparent one does too, which shows that the bound is inclusive,
    // and at 0 both do. With the collider flag off nothing is registered, whatever the threshold.
    for (const Case &c : {Case{1, 255, 1}, Case{1, 128, 2}, Case{1, 0, 2}, Case{0, 0, 0}})
    {
        arm.item.SetParameterInteger(K3DDynamicModelSerializer::paramColliderFlag, c.nFlag);
        arm.item.SetParameterInteger(K3DMultiModelSerializer::paramCollisionAlpha, c.nAlpha);
        // A new collision world for each case, so the mesh objects of earlier cases do not add to
        // the count.
        KovaraGL::K3DCollision world;
        arm.item.RegisterCollision(&m_run->Scene(), &world);
        EXPECT_EQ(c.nObjects, world.GetMeshObjectCount()) << c.nFlag << " " << c.nAlpha;
    }
}

TEST(MultiModelParticles, SpritesAndInstancesBecomeTheFramesInstances)
{
    K3DMultiModelSerializer item;
    KovaraGL::K3DParticleRenderTarget *pTarget = &item;
    EXPECT_TRUE(pTarget->IsInstanceTarget());
    EXPECT_EQ(1, pTarget->GetAnimationFrameCount());
    // Starts at -1 so that the 0.0 checked below proves the call writes the length even when it
    // returns false.
    double rLength = -1;
    EXPECT_FALSE(pTarget->GetAnimationLength(rLength));
    EXPECT_EQ(0.0, rLength);

    // The sprites of numpy's table (tools/gen_particle_matrix_reference.py):
    // turned about y onto the direction, tilted onto it, rolled, scaled.
    const uint32_t n = particle_matrix_reference::kCount;
    std::vector<K3DFloatVector4> positions, orientations;
    std::vector<float> sizes, stretches;
    std::vector<Color3D> colors;
    for (uint32_t i = 0; i < n; ++i)
    {
        const float *p = particle_matrix_reference::kSprites[i];
        // The three coordinates grow at different rates, so swapped or dropped axes show up in the
        // translation checks.
        positions.push_back(K3DFloatVector4(i, 2.0 * i, -1.0 * i, 0));
        // A table row holds the orientation in cells 0 to 3, the size in cell 4 and the stretch in
        // cell 5.
        orientations.push_back(K3DFloatVector4(p[0], p[1], p[2], p[3]));
        sizes.push_back(p[4]);
        stretches.push_back(p[5]);
        colors.push_back(Color3D(0x10203040u + i, i));
    }
    // A count of 0 must add nothing, although all the arrays are valid.
    pTarget->SetParticleSprites(0, positions.data(), nullptr, colors.data(), sizes.data(), orientations.data(),
                                stretches.data());
    EXPECT_EQ(0u, item.GetInstancing().GetWorkingCount());
    pTarget->SetParticleSprites(n, positions.data(), nullptr, colors.data(), sizes.data(), orientations.data(),
                                stretches.data());
    const KovaraGL::K3DItemInstancingSerializer &block = item.GetInstancing();
    ASSERT_EQ(n, block.GetWorkingCount());
    for (uint32_t i = 0; i < n; ++i)
    {
        // The expected 3 x 3 part is stored row by row in nine doubles, so cell (r, c) is at 3 * r
        // + c.
        const double *want = particle_matrix_reference::kMatrices[i];
        const K4DFloatMatrix &m = block.GetWorkingMatrices()[i];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(want[3 * r + c], m.m[r][c], 1e-6) << i << " " << r << c;
        EXPECT_EQ(positions[i].x, m.m[0][3]);
        EXPECT_EQ(positions[i].y, m.m[1][3]);
        EXPECT_EQ(positions[i].z, m.m[2][3]);
        EXPECT_EQ(0.0f, m.m[3][2]);
        EXPECT_EQ(1.0f, m.m[3][3]);
        EXPECT_EQ(colors[i].rgbMul, block.GetWorkingColors()[i].rgbMul);
    }
    // Without sizes, orientations and stretches: identity frames, and the
    // neutral colour pair without colours.
    item.GetInstancing().ClearWorkingList();
    // The list was cleared first because hand-overs add to it. The optional arrays are null here,
    // and the sprite used is the one at (2, 4, -2).
    pTarget->SetParticleSprites(1, positions.data() + 2, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(1u, block.GetWorkingCount());
    EXPECT_EQ(1.0f, block.GetWorkingMatrices()[0].m[1][1]);
    EXPECT_EQ(0.0f, block.GetWorkingMatrices()[0].m[0][1]);
    EXPECT_EQ(0xFFFFFFFFu, block.GetWorkingColors()[0].rgbMul);
    EXPECT_EQ(0u, block.GetWorkingColors()[0].rgbAdd);

    // Instances: the rotation given (or the identity) at the first
    // position of each range; a range outside the list is left out.
    item.GetInstancing().ClearWorkingList();
    // The first number of a range is the index of its first position. The second range is two long
    // and still gives one instance, and the third starts at 99 and gives none, so three ranges
    // leave two instances.
    const KovaraGL::K3DParticleRenderTarget::Range ranges[3] = {{2, 1, 7}, {0, 2, 8}, {99, 1, 9}};
    K3DFloatMatrix rotations[3];
    rotations[0] = K3DFloatMatrix(K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1));
    rotations[1] = K3DFloatMatrix(K3DMatrix(1, 1, 1));
    rotations[2] = rotations[1];
    pTarget->SetParticleInstances(3, positions.data(), ranges, nullptr, colors.data(), rotations);
    ASSERT_EQ(2u, block.GetWorkingCount());
    EXPECT_EQ(-1.0f, block.GetWorkingMatrices()[0].m[0][1]);
    EXPECT_EQ(1.0f, block.GetWorkingMatrices()[0].m[1][0]);
    EXPECT_EQ(positions[2].y, block.GetWorkingMatrices()[0].m[1][3]);
    EXPECT_EQ(positions[0].x, block.GetWorkingMatrices()[1].m[0][3]);
    // Colours and rotations go by the index of the range, not of the position: the second range
    // starts at position 0 but takes colors[1].
    EXPECT_EQ(colors[1].rgbMul, block.GetWorkingColors()[1].rgbMul);
    // A count of 0 leaves the two instances alone, so the call neither adds to the list nor clears
    // it.
    pTarget->SetParticleInstances(0, positions.data(), ranges, nullptr, colors.data(), rotations);
    EXPECT_EQ(2u, block.GetWorkingCount());

    // World to item space: the inverse of the item's rotation, applied to
    // the negated position.
    item.SetParameterMatrix(K3DDynamicModelSerializer::paramRotation, K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1));
    item.SetParameterVector(K3DDynamicModelSerializer::paramPosition, K3DVector(1, 2, 3));
    K3DMatrix rotation;
    K3DVector offset;
    // The inverse of a rotation is its transpose, here with rows (0, 1, 0), (-1, 0, 0) and (0, 0,
    // 1). Applied to (-1, -2, -3) it gives the offset (-2, 1, -3).
    pTarget->GetParticleTransform(rotation, offset);
    EXPECT_NEAR(1.0, rotation.m01, 1e-12);
    EXPECT_NEAR(-1.0, rotation.m10, 1e-12);
    EXPECT_NEAR(-2.0, offset.x, 1e-12);
    EXPECT_NEAR(1.0, offset.y, 1e-12);
    EXPECT_NEAR(-3.0, offset.z, 1e-12);
}

TEST_F(MultiModelDrawTest, EmitterParticlesBecomeTheFramesInstances)
{
    // A stream emitter drawing into the item: each hand-over adds one
    // instance per particle (at its position, in the item's space); the
    // next frame starts without them.
    Play(items_test::Document(L"", L"<multi_model id=\"many\"><position value=\"5 0 0\"/></multi_model>"
                                   L"<particle_emitter id=\"e\"><render_target value=\"many\"/></particle_emitter>"));
    auto *pMulti = dynamic_cast<K3DMultiModelSerializer *>(m_run->Item(L"many"));
    auto *pEmitter = dynamic_cast<KovaraGL::K3DParticleSerializer *>(m_run->Item(L"e"));
    ASSERT_NE(nullptr, pMulti);
    ASSERT_NE(nullptr, pEmitter);
    EXPECT_EQ(static_cast<KovaraGL::K3DParticleRenderTarget *>(pMulti), pEmitter->GetRenderTarget());
    // Steps the scene until the emitter has a particle, giving up after 30 steps so that a silent
    // emitter fails the assertion below instead of hanging the test.
    for (int i = 0; i < 30 && pEmitter->GetParticleCount() == 0; ++i)
        m_run->Step(1);
    const uint32_t nParticles = pEmitter->GetParticleCount();
    ASSERT_NE(0u, nParticles);
    // PrepareFrame has to come before the hand-over, since it empties the working list. No step
    // runs between reading nParticles and the hand-over, so the two counts can be compared.
    pMulti->PrepareFrame(&m_run->Scene());
    pEmitter->PrepareRenderTarget(&m_run->Scene());
    const KovaraGL::K3DItemInstancingSerializer &block = pMulti->GetInstancing();
    ASSERT_EQ(nParticles, block.GetWorkingCount());
    for (uint32_t i = 0; i < nParticles; ++i)
    {
        const K4DFloatMatrix &m = block.GetWorkingMatrices()[i];
        EXPECT_EQ(0.0f, m.m[3][0]);
        EXPECT_EQ(1.0f, m.m[3][3]);
        // The emitter sits at the world origin, five units left of the
        // item: its particles start there.
        EXPECT_NEAR(-5.0, m.m[0][3], 2.0) << i;
    }
    pMulti->PrepareFrame(&m_run->Scene());
    EXPECT_EQ(0u, block.GetWorkingCount());
}

} // namespace
