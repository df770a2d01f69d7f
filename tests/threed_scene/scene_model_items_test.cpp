// The model, billboard and sound items: drawing by render class and mesh
// filter, the render state, collision registration and commits, the
// billboard arrays, the sound's volumes, and the three bodies.
#include "scene_effect_support.h"

#include "common/kovara/ksys_smart_object.h"
#include "tests/threed/support/fake_frame_image.h"
#include "tests/threed/support/recording_vertex_buffer.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/scene/k3d_scene_animation.h"
#include "threed/scene/k3d_scene_billboard_item.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_light.h"
#include "threed/scene/k3d_scene_model_item.h"
#include "threed/scene/k3d_scene_sound_item.h"

#include "collision_test_support.h"
#include "noting_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace KovaraGL;
using namespace scene_test;

namespace {

// A model of n meshes whose flags the test gives; it logs each draw.
class MeshModel : public threed_test::RecordingVertexBuffer
{
public:
    MeshModel(Log &log, std::vector<uint64_t> flags) : m_log(log), m_flags(std::move(flags)) {}
    uint32_t GetMeshCount() override { return (uint32_t)m_flags.size(); }
    // Splits the mesh's flag word into two 32-bit halves, low half first, which is where the low
    // and high filter words of DrawMeshRange find their bits. An index past the last mesh answers
    // 1 and leaves info untouched.
    int32_t GetMeshInfoAt(MeshInfo &info, uint32_t i, uint32_t, uint32_t, uint32_t) override
    {
        if (i >= m_flags.size())
            return 1;
        info.nSubIndexReserved[0] = (uint32_t)m_flags[i];
        info.nSubIndexReserved[1] = (uint32_t)(m_flags[i] >> 32);
        return 0;
    }
    int32_t RenderBufferTo(K3DRenderBufferInterface *, uint32_t lo, uint32_t hi, int32_t first, int32_t end, uint32_t,
                           const K4DFloatMatrix *, const Color3D *) override
    {
        m_log.push_back(Text("draw %g %g", first, end) + Text(" flags %g %g", lo, hi));
        return 0;
    }
    bool IsBufferIntoView(K3DRenderContextInterface *, float scale, float margin) override
    {
        m_log.push_back(Text("view test %g %g", scale, margin));
        return m_bVisible;
    }
    Log &m_log;
    std::vector<uint64_t> m_flags;
    bool m_bVisible = true;
};

// A context that deletes the objects a drawing hands it to keep.
class KeepingContext : public SceneContext
{
public:
    // The context takes ownership here, so an object handed over during a drawing outlasts that
    // call and is destroyed together with the context.
    void AddTemporaryObject(NSLObject *p) override { m_kept.emplace_back(p); }
    std::vector<std::unique_ptr<NSLObject>> m_kept;
};

// An image that a saving mapper can name.
class NamedPicture : public KGLObject, public threed_test::FakeFrameImage
{
    NSL_DECLARE_RUNTIME_CLASS(NamedPicture)

public:
    NamedPicture() : threed_test::FakeFrameImage(8, 4, {}, true) {}
};

// nResult starts at 1, so a save that does not report success is caught even if BodyOf leaves the
// value alone.
std::vector<uint8_t> Saved(KGLObject &object)
{
    int nResult = 1;
    std::vector<uint8_t> body = BodyOf(object, nResult);
    EXPECT_EQ(nResult, 0);
    return body;
}

} // namespace

NSL_IMPLEMENT_RUNTIME_CLASS(NamedPicture, KovaraGL::KGLObject, KovaraGL::KGLSmartImage)

TEST(SceneModelItem, DrawsInItsPassesOnly)
{
    K3DScene scene;
    Log log;
    // Three meshes, yet the drawing below is a single call over the range 0 to -1: with no mesh
    // filter set, the item hands the model over whole.
    MeshModel model(log, std::vector<uint64_t>(3, 1));
    K3DScene::ModelItem item;
    LogListener listener(log, "local");
    item.SetEventListener(&listener);
    item.SetModel(&model);
    EXPECT_EQ(item.GetFlags() & 1, 1u);
    SceneContext context;
    // Class 11 is not yet one of the item's classes, so neither the view test nor a draw may run;
    // the listener hears its render event all the same.
    scene.SetCurrentClass(11);
    item.Render(&scene, &context, 0, 0);
    EXPECT_EQ(log, Log{"local render"});
    log.clear();
    item.SetExtraClasses(1u << 11);
    // The item's own flags are merged with those of the caller: 0x100 with 0x1 gives 0x101, logged
    // as 257, and 0x2 with 0x10 gives 0x12, logged as 18.
    item.SetRenderFlags(0x100, 0x2);
    item.Render(&scene, &context, 0x1, 0x10);
    EXPECT_EQ(log, (Log{"view test 0.5 1", "draw 0 -1 flags 257 18", "local render"}));
    log.clear();
    model.m_bVisible = false;
    item.Render(&scene, &context, 0, 0);
    EXPECT_EQ(log, (Log{"view test 0.5 1", "local render"}));
    item.SetModel(nullptr);
    EXPECT_EQ(item.GetFlags() & 1, 0u);
}

TEST(SceneModelItem, MeshFilterDrawsRuns)
{
    Log log;
    // Meshes 0..9; those with flag 0x4 are filtered in.
    MeshModel model(log, {4, 4, 1, 4, 0x400000004ull, 2, 2, 4, 4, 4});
    SceneContext context;
    // A run is a stretch of neighbouring matching meshes, drawn with an exclusive end. With low
    // filter 4, meshes 2, 5 and 6 fail, which leaves 0 to 2, 3 to 5 and 7 to 10. Mesh 4 has bit 4
    // in both halves, so it also answers the high filter. An end of -1, past the model (50) or
    // before the start (3 after 6) means up to the last mesh. A filter of zero passes the range on
    // in one draw.
    const struct
    {
        uint32_t lo, hi;
        int32_t first, end;
        Log expected;
    } cases[] = {
        {4, 0, 0, -1, {"draw 0 2 flags 0 0", "draw 3 5 flags 0 0", "draw 7 10 flags 0 0"}},
        {4, 0, 0, 50, {"draw 0 2 flags 0 0", "draw 3 5 flags 0 0", "draw 7 10 flags 0 0"}},
        {4, 0, 1, 8, {"draw 1 2 flags 0 0", "draw 3 5 flags 0 0", "draw 7 8 flags 0 0"}},
        {0, 4, 0, -1, {"draw 4 5 flags 0 0"}},
        {2, 0, 0, -1, {"draw 5 7 flags 0 0"}},
        {4, 0, 10, -1, {}},
        {4, 0, 6, 3, {"draw 7 10 flags 0 0"}},
        {0, 0, 2, 6, {"draw 2 6 flags 0 0"}},
    };
    for (const auto &c : cases)
    {
        log.clear();
        K3DScene::ModelItem::DrawMeshRange(&model, &context, c.lo, c.hi, 0, 0, c.first, c.end);
        EXPECT_EQ(log, c.expected) << c.lo << " " << c.hi << " " << c.first << " " << c.end;
    }
}

TEST(SceneModelItem, RenderStateFollowsTheRenderOptions)
{
    // Options 0x1, 0x2, 0x4 and 0x10 stand for the shading bits 0x8, 0x80000 and, in the high
    // half, 0x10 and 0x20. A missing option clears its bit, as the second row shows, while foreign
    // bits such as 0x1 and 0x100 pass through. An option shifted up by 16 switches it off: in
    // 0x10017 the 0x10000 part cancels 0x1, so 0x8 stays clear.
    const struct
    {
        uint32_t nOptions;
        uint64_t nBefore, nAfter;
    } cases[] = {
        {0, 0, 0},
        {0, 0x8 | 0x80000 | (0x30ull << 32) | 0x1, 0x1},
        {0x1, 0, 0x8},
        {0x2, 0, 0x80000},
        {0x4, 0, 0x10ull << 32},
        {0x10, 0, 0x20ull << 32},
        {0x17, 0x100, 0x100 | 0x8 | 0x80000 | (0x30ull << 32)},
        // An option set and cleared at once is off.
        {0x10017, 0, 0x80000 | (0x30ull << 32)},
    };
    for (const auto &c : cases)
    {
        K3DScene::ModelItem item;
        item.GetInfo().m_nRenderOptions = c.nOptions;
        SceneContext context;
        context.m_nShading = c.nBefore;
        uint64_t nSaved = 0;
        item.ApplyRenderState(&context, nSaved);
        // The old flags come back through nSaved, so that a caller can restore them once the item
        // is drawn.
        EXPECT_EQ(nSaved, c.nBefore);
        EXPECT_EQ(context.m_nShading, c.nAfter) << std::hex << c.nOptions;
        EXPECT_EQ(context.m_log.front(), "push");
        // Looks for a line that begins with "shading": the flags are to be written to the context
        // just when they differ from what is already there.
        const bool bSet = std::any_of(context.m_log.begin(), context.m_log.end(),
                                      [](const std::string &s) { return s.rfind("shading", 0) == 0; });
        EXPECT_EQ(bSet, c.nBefore != c.nAfter);
    }
    // The order counts in this half: after the push the shader is bound, at entry 1, and its
    // uniforms follow at entry 2, since they are meant for the shader then in force.
    K3DScene::ModelItem item;
    const float tint[4] = {1, 2, 3, 4};
    item.SetUniform(L"tint", K3DCustomShader::typeVec4, tint, 1);
    PlainShader shader;
    item.SetShader(&shader);
    item.SetOffsetBorder({0xFF0000, {0.5f, 2}}, true);
    SceneContext context;
    uint64_t nSaved = 0;
    item.ApplyRenderState(&context, nSaved);
    EXPECT_EQ(context.m_log[1], "shader on");
    EXPECT_EQ(context.m_pShader, &shader);
    EXPECT_EQ(context.m_log[2].rfind("uniform tint", 0), 0u);
    EXPECT_NE(std::find_if(context.m_calls.begin(), context.m_calls.end(),
                           [](const std::string &s) { return s.rfind("SetOffsetBorderCoefficient(0.5, 2)", 0) == 0; }),
              context.m_calls.end());
}

TEST(SceneModelItem, CollisionThroughTheOwnWorld)
{
    K3DRenderBuffer cube;
    const collision_test::Mesh mesh = collision_test::CubeMesh();
    cube.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, (uint32_t)mesh.indices.size(),
                                 (uint32_t)mesh.positions.size(), mesh.positions.data(), nullptr, nullptr, nullptr,
                                 mesh.indices.data());
    // Both ways of registering must give the same hit. Built, the item makes a collision world of
    // its own from the cube and nests that one; unbuilt, it passes the cube itself on as the
    // source.
    for (bool bBuilt : {true, false})
    {
        K3DScene::ModelItem item;
        item.SetCollisionModel(&cube, bBuilt);
        EXPECT_EQ(item.IsCollisionBuilt(), bBuilt);
        EXPECT_EQ(item.GetFlags() & 2, 2u);
        K3DCollision world;
        // With the world's owner cleared, the item found as owner in the hit record further down
        // must have been put there by RegisterCollision.
        world.SetOwner(nullptr);
        item.RegisterCollision(nullptr, &world);
        K3DCollision::HitInfo hit;
        // The sphere spans x from 0.95 to 1.15, so it cuts the cube's face at x = 1, and the hit
        // point is expected on that face.
        ASSERT_TRUE(world.HitTestSphere(K3DVector(1.05, 0.2, 0.1), 0.1f, hit)) << bBuilt;
        EXPECT_NEAR(hit.vPoint.x, 1, 1e-5);
        const K3DCollisionMeshRecord *pRecord = hit.GetHitMeshObject();
        ASSERT_NE(pRecord, nullptr);
        EXPECT_EQ(K3DCollision::AttributeBitsOf((uint32_t)pRecord->nClassWord, (uint32_t)(pRecord->nClassWord >> 32)),
                  3u);
        if (bBuilt)
        {
            // The triangles come from the nested world, owned by the item.
            EXPECT_NE(hit.pInnerMeshObject, nullptr);
            EXPECT_EQ(pRecord->pOwner, static_cast<NSLObject *>(static_cast<K3DSceneItem *>(&item)));
            EXPECT_EQ(item.GetCollisionSource(), static_cast<K3DRenderBufferInterface *>(&item.GetOwnCollision()));
        }
        else
        {
            EXPECT_EQ(item.GetCollisionSource(), static_cast<K3DRenderBufferInterface *>(&cube));
        }
    }
}

namespace {

// The count is not reset between calls, so the total of 2 expected below covers both commits made
// while the hook is installed.
int g_nHookCalls = 0;
bool g_bHookAnswer = false;
// True tells the item that the model has been dealt with and that its own commit is to be skipped;
// false lets the usual commit go ahead.
bool CommitHook(K3DVertexBufferInterface *, K3DRenderDevice *)
{
    ++g_nHookCalls;
    return g_bHookAnswer;
}
// SetModelCommitHook keeps the address of this structure and hands it back later, so the structure
// must live for as long as it is installed.
const K3DScene::ModelItem::ModelCommitHook kHook = {&CommitHook};

} // namespace

TEST(SceneModelItem, CommitThroughTheHook)
{
    Log log;
    EffectDevice device(log);
    MeshModel model(log, {});
    K3DScene::ModelItem item;
    EXPECT_EQ(item.CommitResources(&device, 0), 0);
    EXPECT_TRUE(log.empty());
    item.SetModel(&model);
    // The hook belongs to the class and not to one item, so one left behind by other code would
    // upset the log and the counts.
    ASSERT_EQ(K3DScene::ModelItem::GetModelCommitHook(), nullptr);
    item.CommitResources(&device, 0);
    EXPECT_EQ(log, Log{"commit buffer 0"});
    const K3DScene::ModelItem::ModelCommitHook *pPrevious = K3DScene::ModelItem::SetModelCommitHook(&kHook);
    EXPECT_EQ(pPrevious, nullptr);
    g_bHookAnswer = true;
    log.clear();
    item.CommitResources(&device, 0);
    EXPECT_TRUE(log.empty());
    g_bHookAnswer = false;
    item.CommitResources(&device, 0);
    EXPECT_EQ(log, Log{"commit buffer 0"});
    EXPECT_EQ(g_nHookCalls, 2);
    // Null takes the hook out again, which keeps it from acting on the model items of later tests.
    EXPECT_EQ(K3DScene::ModelItem::SetModelCommitHook(nullptr), &kHook);
}

TEST(SceneModelItem, Body)
{
    AttachedMapper mapper;
    K3DRenderBuffer model;
    K3DScene::ModelItem item;
    item.SetModel(&model);
    item.SetCollisionModel(&model, false);
    item.SetLocalPosition(K3DVector(3, 2, 1));
    const std::vector<uint8_t> body = Saved(item);
    // The model has no name in the mapper, so its two uses take four bytes each, without
    // characters: 128 for the header and 2 * 4 make 136. Such a reference loads without error and
    // comes back as null.
    ASSERT_EQ(body.size(), 128u + 8);
    K3DScene::ModelItem back;
    BodyStream stream(body);
    EXPECT_EQ(back.LoadObject(&stream), 0);
    EXPECT_EQ(back.GetModel(), nullptr);
    // With no mapper attached, the very same bytes are refused with 1, since there is nothing to
    // resolve the names with.
    KGLObjectSavingMapper::Detach();
    BodyStream again(body);
    EXPECT_EQ(back.LoadObject(&again), 1);
    mapper.Attach();
}

TEST(SceneBillboardItem, ArraysPadAsTheyGrow)
{
    K3DScene::BillboardItem item;
    const float params[6] = {1, 2, 3, 4, 5, 6};
    item.SetBillboard(nullptr, 7, 0x10, 0, params);
    ASSERT_EQ(item.GetBillboardCount(), 1u);
    EXPECT_EQ(item.GetFrames()[0], 7u);
    EXPECT_EQ(item.GetImageParam().rZBias, 6.0f);

    const K3DFloatVector4 positions[3] = {K3DFloatVector4(1, 0, 0, 0), K3DFloatVector4(2, 0, 0, 0),
                                          K3DFloatVector4(3, 0, 0, 0)};
    const float scales[3] = {5, 6, 7};
    const Color3D pairs[3] = {Color3D(1, 2), Color3D(3, 4), Color3D(5, 6)};
    K3DScene::BillboardItem::ImageParam image;
    // Replaces what was there: frame 7 is gone, and the count of 2 rules, so the third position
    // and scale are left out. The frame array keeps the length of the billboard count even when no
    // frames are given, filled with 0, while pairs that were not given stay at length 0.
    item.SetBillboards(image, 0, 0, 2, positions, nullptr, nullptr, scales, nullptr, nullptr);
    EXPECT_EQ(item.GetBillboardCount(), 2u);
    EXPECT_EQ(item.GetFrames().GetLength(), 2u);
    EXPECT_EQ(item.GetFrames()[1], 0u);
    EXPECT_EQ(item.GetFirstScales().GetLength(), 2u);
    EXPECT_EQ(item.GetPairs().GetLength(), 0u);

    // Pairs given now: padded with (-1, 0) to the old count first. Scales
    // not given but present: padded with 1.0 to the new count.
    item.AddBillboards(3, positions, nullptr, pairs, nullptr, nullptr, nullptr);
    // Two old and three new billboards. The added pairs begin at index 2, so indexes 0 and 1 hold
    // the padding and index 2 holds the pair (1, 2).
    ASSERT_EQ(item.GetBillboardCount(), 5u);
    ASSERT_EQ(item.GetPairs().GetLength(), 5u);
    EXPECT_EQ(item.GetPairs()[0].rgbMul, 0xFFFFFFFFu);
    EXPECT_EQ(item.GetPairs()[1].rgbAdd, 0u);
    EXPECT_EQ(item.GetPairs()[2].rgbAdd, 2u);
    ASSERT_EQ(item.GetFirstScales().GetLength(), 5u);
    EXPECT_EQ(item.GetFirstScales()[1], 6.0f);
    EXPECT_EQ(item.GetFirstScales()[4], 1.0f);
    EXPECT_EQ(item.GetVectors().GetLength(), 0u);
    EXPECT_EQ(item.GetFrames().GetLength(), 5u);
    item.AddBillboards(0, positions, nullptr, pairs, nullptr, nullptr, nullptr);
    EXPECT_EQ(item.GetBillboardCount(), 5u);
    const K3DFloatVector4 vectors[1] = {K3DFloatVector4(9, 9, 9, 9)};
    // Vectors appear for the first time here, so the five older billboards get a default whose z
    // is 1, and the given vector lands at index 5.
    item.AddBillboards(1, positions, nullptr, nullptr, nullptr, vectors, nullptr);
    ASSERT_EQ(item.GetVectors().GetLength(), 6u);
    EXPECT_EQ(item.GetVectors()[0].z, 1.0f);
    EXPECT_EQ(item.GetVectors()[5].x, 9.0f);
    EXPECT_EQ(item.GetPairs().GetLength(), 6u);
    item.ClearBillboards();
    EXPECT_EQ(item.GetBillboardCount(), 0u);
    EXPECT_EQ(item.GetPairs().GetLength() + item.GetFirstScales().GetLength() + item.GetVectors().GetLength() +
                  item.GetFrames().GetLength(),
              0u);
}

TEST(SceneBillboardItem, PassFlagsAndDrawing)
{
    threed_test::FakeFrameImage picture(8, 4, {}, true);
    K3DScene scene;
    K3DScene::BillboardItem item;
    const float params[6] = {0, 0, 1, 1, 0, 0};
    item.SetBillboard(&picture, 0, 0x4, 0x1, params);
    // The billboard's flags 0x4 and 0x1 name passes it stays out of: it is skipped if either one
    // shares a bit with the caller's word in the same place. The last row passes 0x3 and 0x2,
    // which share none, so it is drawn although both words are non-zero.
    const struct
    {
        uint32_t w1, w2;
        bool bDrawn;
    } cases[] = {{0, 0, true}, {0x4, 0, false}, {0, 0x1, false}, {0x3, 0x2, true}};
    for (const auto &c : cases)
    {
        KeepingContext context;
        item.Render(&scene, &context, c.w1, c.w2);
        EXPECT_EQ(!context.m_calls.empty(), c.bDrawn) << c.w1 << " " << c.w2;
    }
    item.ClearBillboards();
    KeepingContext context;
    item.Render(&scene, &context, 0, 0);
    EXPECT_TRUE(context.m_calls.empty());
}

TEST(SceneBillboardItem, Body)
{
    AttachedMapper mapper;
    NamedPicture picture;
    mapper.RegisterObject(L"pic", &picture);
    ASSERT_EQ(KSystem::TypedCast<KGLObject>(static_cast<KGLImageObject *>(&picture)), &picture);
    K3DScene::BillboardItem item;
    const float params[6] = {1, 2, 3, 4, 5, 6};
    item.SetBillboard(static_cast<KGLImageObject *>(&picture), 3, 7, 8, params);
    const Color3D pair(1, 2);
    // The positions may be null. This pair is the first one given, so index 0 is padded and the
    // pair itself is read back at index 1 below.
    item.AddBillboards(1, nullptr, nullptr, &pair, nullptr, nullptr, nullptr);
    const std::vector<uint8_t> body = Saved(item);
    // Header, name "pic", then the image word: written as 0, never as an
    // address.
    const size_t nWordAt = 128 + 4 + 6;
    EXPECT_EQ(K3DSceneStream::GetWord(body.data() + nWordAt), 0u);
    K3DScene::BillboardItem back;
    BodyStream stream(body);
    ASSERT_EQ(back.LoadObject(&stream), 0);
    EXPECT_EQ(back.GetImageParam().pImage, static_cast<KGLImageObject *>(&picture));
    EXPECT_EQ(back.GetBillboardCount(), 2u);
    EXPECT_EQ(back.GetPairs()[1].rgbAdd, 2u);
    EXPECT_EQ(Saved(back), body);
    // Each proper prefix of the body, from empty to one byte short, must be refused, so the loader
    // has to check the remaining length as it reads.
    for (size_t n = 0; n < body.size(); ++n)
    {
        K3DScene::BillboardItem shortItem;
        BodyStream shortStream(std::vector<uint8_t>(body.begin(), body.begin() + n));
        EXPECT_EQ(shortItem.LoadObject(&shortStream), 1) << n;
    }
    // An array count beyond the body answers 1.
    std::vector<uint8_t> bad = body;
    // The count now claims 0x20000000 entries. Even at one byte an entry that is 512 MiB, far more
    // than the body holds, so the loader must compare the count with the bytes left.
    K3DSceneStream::PutWord(bad.data() + nWordAt + 36, 0x20000000u);
    BodyStream badStream(bad);
    EXPECT_EQ(K3DScene::BillboardItem().LoadObject(&badStream), 1);
}

TEST(SceneSoundItem, VolumesOfTheDefaultSource)
{
    K3DScene::Camera camera;
    K3DScene::SoundItem item;
    scene_test::NotingPlayer *pPlayer = new scene_test::NotingPlayer;
    item.SetPlayer(pPlayer);
    EXPECT_EQ(item.GetPlayer(), pPlayer);
    EXPECT_EQ(item.GetFlags() & 4, 4u);
    K3DMatrix identity(1, 1, 1);
    item.Spatialise(identity, K3DVector(), identity, K3DVector(0, 0, 2), &camera, pPlayer, 1.0);
    ASSERT_EQ(pPlayer->m_levels.size(), 2u);
    // Each ear points 45 degrees off the view direction and hears (cos + 1) / 2 of the source.
    // Straight ahead that is (0.7071 + 1) / 2 = 0.8536 for both ears, and the distance of 2 halves
    // it to 0.4268.
    const double expected = (1 / std::sqrt(2.0) + 1) / 2 * 0.5;
    EXPECT_NEAR(pPlayer->m_levels[0], expected, 1e-6);
    EXPECT_NEAR(pPlayer->m_levels[1], expected, 1e-6);
    EXPECT_NEAR(expected, 0.4268, 1e-4);

    // Flag 2 skips the placement, so both levels are full. With flag 4 the source fades out: at 35
    // half of 1/35 is left, at 41 nothing. A source on the right is 45 degrees from the right ear
    // but 135 from the left, which gives 0.4268 and (1 - 0.7071) / 2 * 0.5 = 0.0732. A threshold
    // of 1 or 3 is above what either ear reaches, so both fall silent.
    const struct
    {
        const char *pszName;
        uint32_t nFlags;
        K3DVector p;
        double threshold;
        float left, right;
    } cases[] = {
        {"no spatialisation", 2, K3DVector(5, 0, 2), -1, 1, 1},
        {"beyond the fade", 4, K3DVector(0, 0, 41), -1, 0, 0},
        {"inside the fade", 4, K3DVector(0, 0, 35), -1, (float)((1 / std::sqrt(2.0) + 1) / 2 / 35 * 0.5),
         (float)((1 / std::sqrt(2.0) + 1) / 2 / 35 * 0.5)},
        {"right of the camera", 0, K3DVector(2, 0, 0), -1, (float)((1 - 1 / std::sqrt(2.0)) / 2 * 0.5),
         (float)((1 / std::sqrt(2.0) + 1) / 2 * 0.5)},
        {"ear threshold 1", 0, K3DVector(0, 0, 2), 1.0, 0, 0},
        {"ear threshold 3", 0, K3DVector(0, 0, 2), 3.0, 0, 0},
    };
    for (const auto &c : cases)
    {
        item.SetSoundFlags(c.nFlags);
        camera.SetEarThreshold(c.threshold);
        item.Spatialise(identity, K3DVector(), identity, c.p, &camera, pPlayer, 1.0);
        EXPECT_NEAR(pPlayer->m_levels[0], c.left, 1e-5) << c.pszName;
        EXPECT_NEAR(pPlayer->m_levels[1], c.right, 1e-5) << c.pszName;
    }
    // A directional source facing away is heard at the outside volume.
    item.SetSoundFlags(1);
    // The last row left the threshold at 3, which would silence this case too.
    camera.SetEarThreshold(-1);
    // The source sits at z = 2 and radiates towards +z, so the listener at the origin is right
    // behind it, outside both the cone of 30 and the gradation of 10.
    item.SetDirectivity(K3DVector(0, 0, 1), 0.1, 30, 10);
    EXPECT_NEAR(item.GetConeAngle(), 30, 1e-9);
    EXPECT_NEAR(item.GetConeGradation(), 10, 1e-9);
    // These values take the distance out of the result: 0.1 * 0.8536 = 0.0854, without the halving
    // seen at the top.
    item.SetAttenuation(0, 1);
    item.Spatialise(identity, K3DVector(), identity, K3DVector(0, 0, 2), &camera, pPlayer, 1.0);
    EXPECT_NEAR(pPlayer->m_levels[0], 0.1 * (1 / std::sqrt(2.0) + 1) / 2, 1e-6);
}

TEST(SceneSoundItem, UpdateListensThroughTheScenesCamera)
{
    K3DScene scene;
    K3DScene::SoundItem item;
    scene.GetRootSpace().AddItem(&item);
    scene_test::NotingPlayer *pPlayer = new scene_test::NotingPlayer;
    item.SetPlayer(pPlayer);
    item.Update(&scene, 16);
    EXPECT_EQ(pPlayer->m_nSets, 0);
    K3DScene::Camera camera;
    scene.GetRootSpace().AddItem(&camera);
    // From z = -2 the item at the origin is 2 units ahead, the same relation as in the volume
    // test, hence 0.4268 again.
    camera.SetEye(K3DVector(0, 0, -2));
    scene.SetCamera(&camera);
    pPlayer->m_bPlaying = false;
    item.Update(&scene, 16);
    EXPECT_EQ(pPlayer->m_nSets, 0);
    pPlayer->m_bPlaying = true;
    item.Update(&scene, 16);
    ASSERT_EQ(pPlayer->m_nSets, 1);
    EXPECT_NEAR(pPlayer->m_levels[0], 0.4268, 1e-4);
    item.ReleasePlayer();
    EXPECT_EQ(item.GetPlayer(), nullptr);
    // Camera and item are locals declared after the scene and so destroyed before it; they have to
    // leave the root space first.
    scene.GetRootSpace().RemoveItem(&camera);
    scene.GetRootSpace().RemoveItem(&item);
}

TEST(SceneSoundItem, Body)
{
    AttachedMapper mapper;
    K3DScene::SoundItem item;
    item.SetVolume(0.75);
    item.SetDirectivity(K3DVector(1, 0, 0), 0.2, 45, 5);
    const std::vector<uint8_t> body = Saved(item);
    ASSERT_EQ(body.size(), 128u + 4 + 64);
    K3DScene::SoundItem back;
    BodyStream stream(body);
    ASSERT_EQ(back.LoadObject(&stream), 0);
    EXPECT_EQ(back.GetVolume(), 0.75);
    EXPECT_EQ(Saved(back), body);
    // Steps of 5 still reach the tightest case: the 196 bytes are cut to 0, 5, 10 and so on up to
    // 195, one byte short.
    for (size_t n = 0; n < body.size(); n += 5)
    {
        K3DScene::SoundItem shortItem;
        BodyStream shortStream(std::vector<uint8_t>(body.begin(), body.begin() + n));
        EXPECT_EQ(shortItem.LoadObject(&shortStream), 1) << n;
    }
}

TEST(SceneItemClasses, MadeByName)
{
    // NewObject finds a class by its full name, namespace and enclosing class included, so a
    // changed spelling in a registration shows up here.
    const struct
    {
        const wchar_t *pwszName;
        const NSLRuntimeClass *pClass;
    } cases[] = {
        {L"KovaraGL::K3DScene::Light", &K3DScene::Light::m_RuntimeClass},
        {L"KovaraGL::K3DScene::Camera", &K3DScene::Camera::m_RuntimeClass},
        {L"KovaraGL::K3DScene::ModelItem", &K3DScene::ModelItem::m_RuntimeClass},
        {L"KovaraGL::K3DScene::BillboardItem", &K3DScene::BillboardItem::m_RuntimeClass},
        {L"KovaraGL::K3DScene::SoundItem", &K3DScene::SoundItem::m_RuntimeClass},
        {L"KovaraGL::K3DScene::Animation", &K3DScene::Animation::m_RuntimeClass},
        {L"KovaraGL::K3DScene::RotationBezier", &K3DScene::RotationBezier::m_RuntimeClass},
        {L"KovaraGL::K3DScene::AngleBezier", &K3DScene::AngleBezier::m_RuntimeClass},
        {L"KovaraGL::K3DScene::ZoomBezier", &K3DScene::ZoomBezier::m_RuntimeClass},
        {L"KovaraGL::K3DScene::MoveBezier", &K3DScene::MoveBezier::m_RuntimeClass},
        {L"KovaraGL::K3DScene::TransparencyBezier", &K3DScene::TransparencyBezier::m_RuntimeClass},
        {L"KovaraGL::K3DScene::ColorBezier", &K3DScene::ColorBezier::m_RuntimeClass},
        {L"KovaraGL::K3DScene::LayeredParamBezier", &K3DScene::LayeredParamBezier::m_RuntimeClass},
    };
    for (const auto &c : cases)
    {
        NSLObject *pObject = KGLObject::NewObject(c.pwszName);
        ASSERT_NE(pObject, nullptr) << Narrow(c.pwszName);
        // Compares the address of the class record, so an object of a base or derived class would
        // not do.
        EXPECT_EQ(pObject->GetRuntimeClass(), c.pClass);
        EXPECT_TRUE(pObject->IsKindOf(&KGLObject::m_RuntimeClass));
        delete pObject;
    }
    // The zoom is the angle curve's sibling, not its kind.
    K3DScene::ZoomBezier zoom;
    EXPECT_TRUE(zoom.IsKindOf(&K3DScene::Animation::m_RuntimeClass));
    EXPECT_FALSE(zoom.IsKindOf(&K3DScene::AngleBezier::m_RuntimeClass));
}
