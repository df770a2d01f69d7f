// The billboard item: its depth-operation texts, the image metrics and the
// image without a side, its own billboard and the particles emitters hand
// it, and the arrays kept of one length while an emitter adds from another
// thread as frames are prepared.
#include "tests/threed/support/recording_render_context.h"
#include "tests/threed_items/items_fixture.h"

#include "base/nsl_scoped_lock.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_billboard_serializer.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/scene/k3d_scene.h"

#include <atomic>
#include <thread>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

class BillboardTest : public items_test::ItemsFixture
{
protected:
    // Pastes the parameter text between the billboard's tags, so an empty string plays the item
    // with its defaults. Returns null when no item "bb" exists or it is of another class, so a
    // caller asserts on the result before using it.
    K3DBillboardSerializer *PlayBillboard(const std::wstring &strParameters)
    {
        Play(items_test::Document(L"", L"<billboard id=\"bb\">" + strParameters + L"</billboard>"));
        SC::ItemSerializer *p = m_run->Item(L"bb");
        return p != nullptr ? static_cast<K3DBillboardSerializer *>(
                                  p->DynamicCast(&K3DBillboardSerializer::m_RuntimeClass))
                            : nullptr;
    }
    KGLImage *AddImage(const wchar_t *pwszId, int32_t w, int32_t h)
    {
        KGLImage *pImage = new KGLImage;
        // With a side of 0, CreateImage is skipped but the record is still added. Looking up the
        // id then finds an image object that was given no size, the case UpdateImageMetrics has to
        // refuse.
        if (w > 0 && h > 0)
        {
            EXPECT_EQ(0, pImage->CreateImage(w, h, formatARGB, 32, 0, 1, 0));
        }
        EXPECT_EQ(0, m_run->Composer().GetAssets().AddRecord(pwszId, pImage, L"image", L"", L"", nullptr));
        return pImage;
    }
};

TEST_F(BillboardTest, DepthTextsMetricsAndTheImageWithoutASide)
{
    K3DBillboardSerializer *pItem = PlayBillboard(L"");
    ASSERT_NE(pItem, nullptr);
    // The mask 0x60000 covers both depth bits, 0x20000 and 0x40000, so a case also fails when the
    // bit of the previous text is left set.
    const struct
    {
        const wchar_t *pwszText;
        uint64_t nBits;
    } kCases[] = {{L"z_write", 0}, {L"no_z_operation", 0x20000}, {L"no_z_write", 0x40000}, {L"other", 0}};
    // The default is already "no_z_write", so the first case, "z_write", has to clear a bit and
    // does not merely find it clear.
    EXPECT_STREQ(pItem->GetParameterString(K3DBillboardSerializer::paramZOperation), L"no_z_write");
    for (const auto &c : kCases)
    {
        // "other" follows "no_z_write" on purpose of the check: if an unknown text were ignored,
        // 0x40000 would remain. It has to fall back to no bits and read back as "z_write".
        pItem->SetParameterString(K3DBillboardSerializer::paramZOperation, c.pwszText);
        EXPECT_EQ(pItem->GetBillboardFlags() & 0x60000, c.nBits);
        EXPECT_STREQ(pItem->GetParameterString(K3DBillboardSerializer::paramZOperation),
                     c.nBits == 0 ? L"z_write" : c.pwszText);
    }

    AddImage(L"wide", 256, 128);
    AddImage(L"empty", 0, 16);
    pItem->SetParameterString(K3DBillboardSerializer::paramImage, L"wide");
    ASSERT_NE(pItem->GetImage(), nullptr);
    ASSERT_TRUE(pItem->UpdateImageMetrics());
    // For 256 by 128 both zooms are 1/256, not 1/128 for y, which keeps the picture's 2:1 shape.
    // The centre is half of each side: 128 and 64.
    EXPECT_FLOAT_EQ(pItem->GetImageParam().rZoomX, 1.0f / 256);
    EXPECT_FLOAT_EQ(pItem->GetImageParam().rZoomY, 1.0f / 256);
    EXPECT_FLOAT_EQ(pItem->GetImageParam().rCentreX, 128.0f);
    EXPECT_FLOAT_EQ(pItem->GetImageParam().rCentreY, 64.0f);
    // A side of 0 counts as no image: the metrics stay finite.
    pItem->SetParameterString(K3DBillboardSerializer::paramImage, L"empty");
    ASSERT_NE(pItem->GetImage(), nullptr);
    EXPECT_FALSE(pItem->UpdateImageMetrics());
    // The refused update leaves the numbers of "wide" in place, so rZoomX is still 1/256.
    EXPECT_FLOAT_EQ(pItem->GetImageParam().rZoomX, 1.0f / 256);

    // An unknown mesh target is refused and leaves the reference.
    pItem->SetParameterString(K3DBillboardSerializer::paramMeshTarget, L"nowhere");
    EXPECT_FALSE(pItem->RebindMeshTarget());
    EXPECT_EQ(pItem->GetMeshTarget(), nullptr);
}

TEST_F(BillboardTest, OwnBillboardAndEmitterParticles)
{
    K3DBillboardSerializer *pItem = PlayBillboard(L"<billboard_auto_dir value=\"false\"/>");
    ASSERT_NE(pItem, nullptr);
    pItem->PrepareFrame(&m_run->Scene());
    EXPECT_EQ(pItem->GetBillboardCount(), 1u);
    // Hiding the item takes its own billboard out at the next PrepareFrame. The arrays are then
    // empty, and the particles added below start at index 0.
    pItem->SetParameterBool(K3DBillboardSerializer::paramVisible, false);
    pItem->PrepareFrame(&m_run->Scene());
    EXPECT_EQ(pItem->GetBillboardCount(), 0u);

    const K3DFloatVector4 positions[2] = {K3DFloatVector4(1, 2, 3, 0), K3DFloatVector4(4, 5, 6, 0)};
    const float sizes[2] = {2.0f, 3.0f};
    // Null arrays ask for defaults. This call passes no sizes and the next one does, so both paths
    // end up side by side in the same arrays.
    pItem->SetParticleSprites(2, positions, nullptr, nullptr, nullptr, nullptr, nullptr);
    pItem->SetParticleSprites(2, positions, nullptr, nullptr, sizes, nullptr, nullptr);
    // Calls append: the first fills indices 0 and 1, the second 2 and 3. Index 1 therefore shows
    // the defaults (scale 1, white multiplier, zero addition), and index 3 shows sizes[1], which
    // is 3.
    ASSERT_EQ(pItem->GetBillboardCount(), 4u);
    EXPECT_EQ(pItem->GetFrames()[0], 0u);
    EXPECT_EQ(pItem->GetPairs()[1].rgbMul, 0xFFFFFFFFu);
    EXPECT_EQ(pItem->GetPairs()[1].rgbAdd, 0u);
    EXPECT_FLOAT_EQ(pItem->GetFirstScales()[1], 1.0f);
    EXPECT_FLOAT_EQ(pItem->GetFirstScales()[3], 3.0f);
    // The normal (0, 0, -1) of an unrotated item.
    EXPECT_FLOAT_EQ(pItem->GetVectors()[0].z, -1.0f);
    // The second scales are not held to the billboard count: four billboards exist here and the
    // array is still empty.
    EXPECT_EQ(pItem->GetSecondScales().GetLength(), 0u);
    EXPECT_FALSE(pItem->IsInstanceTarget());

    // The inverse of the item's global transform.
    pItem->SetTransformPosition(K3DVector(5, 0, 0));
    K3DMatrix r;
    K3DVector v;
    pItem->GetParticleTransform(r, v);
    // With no rotation, the inverse of a move by +5 along x is a move by -5.
    EXPECT_DOUBLE_EQ(v.x, -5.0);
}

TEST_F(BillboardTest, ArraysStayOfOneLengthWhileAnEmitterAdds)
{
    K3DBillboardSerializer *pItem = PlayBillboard(L"");
    ASSERT_NE(pItem, nullptr);
    // Written by the emitter thread and read by the loop below, hence atomic. It ends the loop
    // early once nothing more is being added.
    std::atomic<bool> bDone{false};
    std::thread emitter([&] {
        const K3DFloatVector4 position;
        for (int i = 0; i < 100000; ++i)
            pItem->SetParticleSprites(1, &position, nullptr, nullptr, nullptr, nullptr, nullptr);
        bDone = true;
    });
    bool bEqual = true;
    for (int n = 0; n < 100000 && !bDone; ++n)
    {
        // Runs before the test takes the item lock, so the rebuilding of the arrays really
        // competes with the emitter's additions.
        pItem->PrepareFrame(&m_run->Scene());
        // The count and the four lengths must be read under one hold of the lock. Otherwise an
        // addition between two reads would look like a mismatch.
        NSLScopedLock<KSystem::KCriticalSection> lock(pItem->GetItemLock());
        const uint32_t c = pItem->GetBillboardCount();
        bEqual &= pItem->GetFrames().GetLength() == c && pItem->GetPairs().GetLength() == c &&
                  pItem->GetFirstScales().GetLength() == c && pItem->GetVectors().GetLength() == c;
    }
    emitter.join();
    // The result is gathered in a flag and tested after join. A fatal assertion inside the loop
    // would return while the thread is still joinable, and the destructor of std::thread would
    // then end the process.
    EXPECT_TRUE(bEqual);
}

// Counts the triangle lists handed to it.
class ListContext : public threed_test::RecordingRenderContext
{
public:
    // Ignores its arguments and returns 0. The counter is not reset between renders, so the tests
    // compare running totals.
    int32_t AddIndexedTriangleList(K3DMaterial *, uint32_t, uint32_t, uint32_t, const K3DFloatVector4 *,
                                   const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *,
                                   const uint32_t *) override
    {
        ++m_nLists;
        return 0;
    }
    int m_nLists = 0;
};

TEST_F(BillboardTest, MeshTargetFilledInThePrerender2Pass)
{
    Play(items_test::Document(L"", L"<mesh_buffer id=\"mb\"><material_count value=\"1\"/></mesh_buffer>"
                                   L"<billboard id=\"bb\"/>"));
    K3DBillboardSerializer *pItem =
        static_cast<K3DBillboardSerializer *>(m_run->Item(L"bb")->DynamicCast(&K3DBillboardSerializer::m_RuntimeClass));
    K3DMeshBufferItemSerializer *pTarget = KSystem::TypedCast<K3DMeshBufferItemSerializer>(m_run->Item(L"mb"));
    ASSERT_NE(pItem, nullptr);
    ASSERT_NE(pTarget, nullptr);
    K3DVertexBuffer *pBuffer = pTarget->GetDynamicBuffer();
    ASSERT_NE(pBuffer, nullptr);
    AddImage(L"img", 32, 16);
    AddImage(L"flat", 0, 16);
    pItem->SetParameterString(K3DBillboardSerializer::paramImage, L"img");
    ListContext drawn;
    // PrepareFrame has to come first: it adds the item's own billboard, which Render then draws as
    // one list.
    pItem->PrepareFrame(&m_run->Scene());
    pItem->Render(&m_run->Scene(), &drawn, 0, 0);
    EXPECT_EQ(drawn.m_nLists, 1);

    // With a target the item draws nothing itself and writes its quads in
    // "prerender2" only.
    pItem->SetParameterString(K3DBillboardSerializer::paramMeshTarget, L"mb");
    ASSERT_EQ(pItem->GetMeshTarget(), static_cast<SC::ItemSerializer *>(pTarget));
    const K3DFloatVector4 positions[2] = {K3DFloatVector4(1, 0, 0, 0), K3DFloatVector4(0, 1, 0, 0)};
    pItem->SetParticleSprites(2, positions, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The item's own billboard from the earlier PrepareFrame is still there, and two particles
    // make three.
    ASSERT_EQ(pItem->GetBillboardCount(), 3u);
    pItem->Render(&m_run->Scene(), &drawn, 0, 0);
    // The total is still 1 from the render before the target was set, so this render added no
    // list.
    EXPECT_EQ(drawn.m_nLists, 1);
    // Pass 1 must leave the target empty; pass 3 is the one that writes.
    pItem->OnPostUpdate(&m_run->Scene(), 1);
    EXPECT_EQ(pBuffer->GetMeshCount(), 0u);
    pItem->OnPostUpdate(&m_run->Scene(), 3);
    ASSERT_EQ(pBuffer->GetMeshCount(), 1u);
    // Zeroed, and queried with counts of 0, so the call reports the mesh's type and sizes without
    // copying arrays.
    K3DVertexBufferInterface::MeshInfo info{};
    ASSERT_EQ(pBuffer->GetMeshInfoAt(info, 0, 0, 0, 0), 0);
    EXPECT_EQ(info.typeMesh, 4);
    // Three quads of 4 vertices give 12, and two triangles for each quad give 6 primitives.
    EXPECT_EQ(info.countVertex, 12u);
    EXPECT_EQ(info.countPrimitive, 6u);

    // An image with a side of 0 writes nothing.
    pItem->SetParameterString(K3DBillboardSerializer::paramImage, L"flat");
    pItem->OnPostUpdate(&m_run->Scene(), 3);
    // The count stays at 1: the mesh written earlier is neither removed nor joined by a second
    // one.
    EXPECT_EQ(pBuffer->GetMeshCount(), 1u);
    EXPECT_EQ(pItem->WriteMeshToTarget(&m_run->Scene(), pBuffer), 0);
    EXPECT_EQ(pBuffer->GetMeshCount(), 1u);
}

} // namespace
