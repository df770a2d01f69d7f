// The multi-model item: its one instance at the start, the instance block
// as data (the refusals keep the instances), the choice parameters, and
// dynamic model items drawing through it as instances.
#include "tests/threed_items/items_fixture.h"

#include "tests/support/threed_items/arm_model.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_multi_model_serializer.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using KovaraGL::K3DDynamicModelSerializer;
using KovaraGL::K3DMultiModelSerializer;
using KovaraGL::K3DSceneComposer;

void PutWord(std::vector<uint8_t> &block, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        block[at + i] = (uint8_t)(v >> (8 * i));
}

// A block of n instances, each translated to (k, 0, 0) with colour k.
std::vector<uint8_t> Block(uint32_t n)
{
    std::vector<uint8_t> block(16 + 4 + 72 * n);
    PutWord(block, 0, 256);
    PutWord(block, 8, 4 + 72 * n);
    PutWord(block, 16, n);
    for (uint32_t k = 0; k < n; ++k)
    {
        const float cells[16] = {1, 0, 0, (float)k, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        std::memcpy(&block[20 + 72 * k], cells, sizeof(cells));
        PutWord(block, 20 + 72 * k + 64, 0xFF000000u | k);
        PutWord(block, 20 + 72 * k + 68, 0);
    }
    return block;
}

TEST(MultiModelItem, StartsWithOneInstanceAtItsPlaceAndTakesOnlyExactBlocks)
{
    K3DMultiModelSerializer item;
    ASSERT_EQ(1u, item.GetInstances().GetCount());
    EXPECT_EQ(1.0f, item.GetInstances().GetMatrices()[0].m[0][0]);
    EXPECT_EQ(0.0f, item.GetInstances().GetMatrices()[0].m[0][3]);
    EXPECT_EQ(0xFFFFFFFFu, item.GetInstances().GetColors()[0].rgbMul);

    std::vector<uint8_t> good = Block(3);
    EXPECT_EQ(good.size(),
              item.SetParameterData(K3DMultiModelSerializer::paramInstancing, good.data(), (uint32_t)good.size()));
    ASSERT_EQ(3u, item.GetInstances().GetCount());
    EXPECT_EQ(2.0f, item.GetInstances().GetMatrices()[2].m[0][3]);
    // Written and read back: the same instances.
    std::vector<uint8_t> written(good.size());
    EXPECT_EQ(good.size(), item.GetParameterData(written.data(), (uint32_t)written.size(),
                                                 K3DMultiModelSerializer::paramInstancing));
    EXPECT_EQ(good, written);

    struct Bad
    {
        const char *pszCase;
        std::vector<uint8_t> block;
    };
    std::vector<Bad> bad;
    bad.push_back({"tag 255", Block(1)});
    PutWord(bad.back().block, 0, 255);
    bad.push_back({"header claims more than the data", Block(1)});
    PutWord(bad.back().block, 8, 4 + 72 * 2);
    bad.push_back({"payload larger than the count needs", Block(2)});
    PutWord(bad.back().block, 16, 1);
    bad.push_back({"count beyond the data", Block(1)});
    PutWord(bad.back().block, 16, 5);
    bad.push_back({"count above the cap", Block(0)});
    PutWord(bad.back().block, 16, K3DMultiModelSerializer::kMaxInstancesPerList + 1);
    bad.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 18)});
    for (const Bad &b : bad)
    {
        EXPECT_EQ(0u, item.SetParameterData(K3DMultiModelSerializer::paramInstancing, b.block.data(),
                                            (uint32_t)b.block.size()))
            << b.pszCase;
        EXPECT_EQ(3u, item.GetInstances().GetCount()) << b.pszCase;
    }
    // The text form reads back to the same instances.
    const std::wstring strText = item.GetParameterString(K3DMultiModelSerializer::paramInstancing);
    K3DMultiModelSerializer copy;
    copy.SetParameterString(K3DMultiModelSerializer::paramInstancing, strText.c_str());
    ASSERT_EQ(3u, copy.GetInstances().GetCount());
    EXPECT_EQ(1.0f, copy.GetInstances().GetMatrices()[1].m[0][3]);
}

TEST(MultiModelItem, ChoicesKeepTheirValueOnUnknownTexts)
{
    K3DMultiModelSerializer item;
    item.SetParameterString(K3DMultiModelSerializer::paramForceFaceMethod, L"billboard");
    item.SetParameterString(K3DMultiModelSerializer::paramForceFaceMethod, L"sideways");
    EXPECT_STREQ(L"billboard", item.GetParameterString(K3DMultiModelSerializer::paramForceFaceMethod));
    item.SetParameterString(K3DMultiModelSerializer::paramCullingMethod, L"by_frustum");
    item.SetParameterString(K3DMultiModelSerializer::paramCullingMethod, L"BY_Z");
    EXPECT_STREQ(L"by_frustum", item.GetParameterString(K3DMultiModelSerializer::paramCullingMethod));
    EXPECT_STREQ(L"no_sorting", item.GetParameterString(K3DMultiModelSerializer::paramSortingMethod));
    EXPECT_EQ(255, item.GetParameterInteger(K3DMultiModelSerializer::paramCollisionAlpha));
    item.SetParameterInteger(K3DMultiModelSerializer::paramCollisionAlpha, 0);
    EXPECT_EQ(0, item.GetParameterInteger(K3DMultiModelSerializer::paramCollisionAlpha));
    EXPECT_FALSE(item.IsParameterEnabled(K3DDynamicModelSerializer::paramVariantTarget));
    EXPECT_STREQ(L"複数描画", item.GetParameterGroupName(3));
}

class VariantDrawingTest : public items_test::ItemsFixture
{};

TEST_F(VariantDrawingTest, DynamicModelsDrawThroughTheirTargetAsInstances)
{
    std::wstring strChildren = L"<multi_model id=\"many\"><model value=\"arm\"/></multi_model>";
    for (int i = 0; i < 3; ++i)
        strChildren += L"<dynamic_model id=\"d" + std::to_wstring(i) + L"\"><model value=\"arm\"/><position value=\"" +
                       std::to_wstring(i + 1) +
                       L" 0 0\"/><transparency value=\"0.5\"/><visible value=\"true\"/>"
                       L"<vdraw_target value=\"many\"/></dynamic_model>";
    Play(items_test::Document(L"", strChildren));
    ASSERT_EQ(0, m_run->Composer().GetAssets().AddRecord(L"arm", nolvix_test::AsAssetObject(nolvix_test::NewArmModel()),
                                                         L"model", L"", L"", nullptr));
    auto find = [this](const wchar_t *pwszId, const NSLRuntimeClass *pClass) {
        K3DSceneComposer::ItemSerializer *pItem = Comp().FindItemInScope(pwszId);
        return pItem != nullptr ? pItem->DynamicCast(pClass) : nullptr;
    };
    auto *pMulti = static_cast<K3DMultiModelSerializer *>(find(L"many", &K3DMultiModelSerializer::m_RuntimeClass));
    ASSERT_NE(nullptr, pMulti);
    (void)pMulti->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(&Comp()), 3);
    std::vector<K3DDynamicModelSerializer *> items;
    for (const wchar_t *pwszId : {L"d0", L"d1", L"d2"})
    {
        items.push_back(
            static_cast<K3DDynamicModelSerializer *>(find(pwszId, &K3DDynamicModelSerializer::m_RuntimeClass)));
        ASSERT_NE(nullptr, items.back());
        EXPECT_EQ(0, items.back()->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(&Comp()), 3) & 2);
        EXPECT_FALSE(items.back()->IsItemVisible());
    }
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(items[0]->GetParameterOptions(K3DDynamicModelSerializer::paramVariantTarget, options));
    ASSERT_EQ(1u, options.GetLength());
    EXPECT_STREQ(L"many", KovaraGL::ComposerText(*options.GetAt(0)));

    pMulti->PrepareFrame(&m_run->Scene());
    for (K3DDynamicModelSerializer *pItem : items)
        pItem->PrepareRender(&m_run->Scene(), 2);
    const auto &instances = pMulti->GetInstances();
    ASSERT_EQ(3u, instances.GetExtraCount());
    for (uint32_t k = 0; k < 3; ++k)
    {
        EXPECT_EQ((float)(k + 1), instances.GetExtraMatrices()[k].m[0][3]) << k;
        EXPECT_EQ(127u, instances.GetExtraColors()[k].rgbMul >> 24) << k;
    }
    // The next frame starts without them.
    pMulti->PrepareFrame(&m_run->Scene());
    EXPECT_EQ(0u, instances.GetExtraCount());
    EXPECT_EQ(1u, instances.GetCount());
}

} // namespace
