// Drawing, preparing and collecting a space tree: golden call logs through
// a recording context, the shading-flag rule, and registration into real
// collision worlds, with the scene's collider operations over its worlds.
#include "scene_test_support.h"

#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_render_context.h"
#include "threed/scene/k3d_scene_camera.h"

#include <gtest/gtest.h>

#include <memory>

using namespace KovaraGL;
using namespace scene_test;

namespace {

// Registers one sphere of the given radius at its transformation.
class SphereItem : public K3DScene::Item
{
public:
    explicit SphereItem(float fpRadius = 1) : m_fpRadius(fpRadius) {}
    void RegisterCollision(K3DScene *, K3DCollision *pCollision) override
    {
        // The sphere sits at the local origin, so its place in the world comes from the
        // transformation that the collector has put on pCollision before this call.
        pCollision->AddSphere(K3DFloatVector(0, 0, 0), m_fpRadius, 7);
    }
    float m_fpRadius;
};

// Notes the transparency a 2D drawing would get at the point the item
// renders.
class TransparencyProbe : public K3DScene::Item
{
public:
    explicit TransparencyProbe(int32_t nClass) { SetRenderClass(nClass); }
    void RenderItem(K3DScene *, K3DRenderContextInterface *pContext, uint32_t, uint32_t) override
    {
        seen.push_back(pContext->CurrentTransparency());
    }
    std::vector<int> seen;
};

// Notes the transformation each drawing and collision registration of the
// item sees: where it is drawn and collided.
class PlacementProbe : public K3DScene::Item
{
public:
    // Replaces the whole of Render and not just RenderItem, so each call adds one entry to drawn,
    // with the transformation as the caller left it.
    void Render(K3DScene *, K3DRenderContextInterface *pContext, uint32_t, uint32_t) override { Note(pContext, drawn); }
    void RegisterCollision(K3DScene *, K3DCollision *pCollision) override
    {
        Note(pCollision, collided);
        pCollision->AddSphere(K3DFloatVector(0, 0, 0), 1, 7);
    }
    static void Note(K3DRenderBufferInterface *pBuffer, std::vector<K3DVector> &seen)
    {
        K3DMatrix m;
        K3DVector p;
        pBuffer->GetMatrixTransformation(m, p, nullptr, nullptr);
        seen.push_back(p);
    }
    std::vector<K3DVector> drawn, collided;
};

void ExpectNear(const K3DVector &a, const K3DVector &b, const char *pszWhat)
{
    EXPECT_NEAR(a.x, b.x, 1e-9) << pszWhat;
    EXPECT_NEAR(a.y, b.y, 1e-9) << pszWhat;
    EXPECT_NEAR(a.z, b.z, 1e-9) << pszWhat;
}

// The result serves as an address to pass on and compare; it must not be dereferenced, as there is
// just an int behind it.
K3DCustomShader *FakeShader(int &n)
{
    return reinterpret_cast<K3DCustomShader *>(&n);
}

} // namespace

TEST(SceneRender, TreeForOneClass)
{
    std::vector<std::string> expected;
    K3DScene scene;
    SceneContext context;
    LogListener listenA(context.m_log, "A"), listenX(context.m_log, "X"), listenH(context.m_log, "H");
    K3DScene::Space a, hidden, disabled;
    K3DScene::Item x, far, near, other, inHidden, inDisabled, off;
    K3DScene::Space &root = scene.GetRootSpace();
    root.AddSpace(&a);
    a.AddSpace(&hidden);
    a.AddSpace(&disabled);
    a.SetLocalPosition(K3DVector(1, 0, 0));
    a.m_color = Color3D(0x80FFFFFF, 0);
    a.m_nTransparency = 10;
    a.SetEventListener(&listenA);
    hidden.ModifyFlags(K3DScene::Space::flagHidden, 0);
    hidden.SetEventListener(&listenH);
    disabled.ModifyFlags(K3DScene::Space::flagDisabled, 0);
    disabled.SetEventListener(&listenH);
    x.SetLocalPosition(K3DVector(0, 0, 5));
    x.SetRenderPriority(6);
    x.SetEventListener(&listenX);
    // The items far and near are stopped by their cull flags after the transformation is set: each
    // leaves a push, an add and a pop in the log, but no feature line.
    far.SetLocalPosition(K3DVector(0, 0, 6000));
    far.ModifyFlags(K3DScene::Item::flagFarCull, 0);
    near.ModifyFlags(K3DScene::Item::flagNearCull, 0);
    other.SetRenderClass(11);
    other.SetEventListener(&listenX);
    off.ModifyFlags(K3DScene::Item::flagDisabled, 0);
    off.SetEventListener(&listenX);
    for (K3DScene::Item *p : {&x, &far, &near, &other, &off})
        a.AddItem(p);
    inHidden.SetEventListener(&listenH);
    inDisabled.SetEventListener(&listenH);
    hidden.AddItem(&inHidden);
    disabled.AddItem(&inDisabled);
    K3DScene::RecomputeClassBits(&root, true);
    // The hidden child as the summaries of an earlier frame left it.
    hidden.SetClassBits(1u << 9);
    // Set after the recompute, so the class bits now promise something of class 9 below. It is the
    // hidden and disabled flags that must stop the walk, before even a push is made.
    disabled.SetClassBits(1u << 9);

    root.Render(&scene, &context, 0, 9, 0, 0);
    // The space's render event comes after its items, and pushes and pops pair up. The item other,
    // of class 11, and the disabled item off do not appear at all. The 6 in the feature line is
    // the render priority of x.
    expected = {
        "push",
        "add (0 0 0) 00FFFFFF 0",
        "push",
        "add (1 0 0) 80FFFFFF 10",
        "A begin",
        "push",
        "add (0 0 5) 00FFFFFF 0",
        "feature 7 6",
        "X begin",
        "X render",
        "X end",
        "pop",
        "push",
        "add (0 0 6000) 00FFFFFF 0",
        "pop",
        "push",
        "add (0 0 0) 00FFFFFF 0",
        "pop",
        "A render",
        "A end",
        "pop",
        "pop",
    };
    EXPECT_EQ(context.m_log, expected);

    // A class nothing below holds draws nothing but the root's bracket.
    context.m_log.clear();
    // The class bits are tested before anything is pushed, so the log stays wholly empty, with the
    // scene's current class as it was and with it set to 13.
    root.RenderIfPresent(&scene, &context, 0, 13, 0, 0);
    scene.SetCurrentClass(13);
    root.RenderIfPresent(&scene, &context, 0, 13, 0, 0);
    EXPECT_TRUE(context.m_log.empty());
}

TEST(SceneRender, ShaderOptionsAndUniformsAreSetAndRestored)
{
    int nShader = 0;
    K3DScene scene;
    SceneContext context;
    context.m_nShading = 0x0000003000000001ull;
    LogListener listen(context.m_log, "S");
    K3DScene::Space space, child;
    space.SetEventListener(&listen);
    space.SetShader(FakeShader(nShader));
    // The options in force are the inherited ones plus the space's own, less its own shifted down
    // by 16: 0x10 | 0x1 without 0x10 leaves 0x1. That switches on 0x8 and clears the 0x30, so the
    // flags become 0x9.
    space.m_nRenderOptions = 0x00100001;
    const float f[4] = {1, 2, 3, 4};
    // Given in the order zeta, alpha, mid, but applied sorted by name. The two numbers in the log
    // are the type and the count.
    space.SetUniform(L"zeta", K3DCustomShader::typeFloat, f, 1);
    space.SetUniform(L"alpha", K3DCustomShader::typeVec2, f, 2);
    space.SetUniform(L"mid", K3DCustomShader::typeVec4, f, 1);
    space.AddSpace(&child);
    K3DScene::Item item;
    child.AddItem(&item);
    child.m_nRenderOptions = 0x2;
    K3DScene::RecomputeClassBits(&space, true);
    space.Render(&scene, &context, 0x10, 9, 0, 0);
    // Undoing runs backwards: the child puts back 0x9 before its pop; the space, after its render
    // and end events, drops its shader and restores 0x1 and 0x30 ahead of the last pop. Otherwise
    // whatever is drawn next would inherit the state.
    const std::vector<std::string> expected = {
        "push",
        "add (0 0 0) 00FFFFFF 0",
        "shader on",
        // f = 0x01: bit 0x8 set, 0x30 of the high word cleared (0x10 is
        // cleared by the space's own options).
        Text("shading %g %g", 0x9, 0),
        "uniform alpha 2 2",
        "uniform mid 4 1",
        "uniform zeta 1 1",
        "S begin",
        "push",
        "add (0 0 0) 00FFFFFF 0",
        // The child gets options 0x01 and adds 0x02.
        Text("shading %g %g", 0x80009, 0),
        "push",
        "add (0 0 0) 00FFFFFF 0",
        "feature 7 4",
        "pop",
        Text("shading %g %g", 0x9, 0),
        "pop",
        "S render",
        "S end",
        "shader off",
        Text("shading %g %g", 0x1, 0x30),
        "pop",
    };
    EXPECT_EQ(context.m_log, expected);
}

TEST(SceneRender, ShadingFlagRule)
{
    // The options in force are r | o without the bits of r >> 16. Row two: 0x1 less 0x1 is 0, so
    // 0x80008 and 0x30 are cleared. Row four: 0x3 less 0x2 is 0x1, which leaves 0x8. Row six: 0x14
    // sets 0x10 and 0x20 in the high half, so 0x1 becomes 0x31. Options such as 0x100 and 0x200
    // have no flag here and change nothing.
    const struct
    {
        uint32_t nLow, nHigh, r, o, nWantedLow, nWantedHigh;
    } cases[] = {
        {0, 0, 0x1, 0, 0x8, 0},
        {0x80008, 0x30, 0x10000, 0x1, 0, 0},
        {0x80008, 0x30, 0x30000, 0x3, 0, 0},
        {0x80008, 0x30, 0x20000, 0x3, 0x8, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, 0x16, 0, 0xFFFFFFF7, 0xFFFFFFFF},
        {0x1, 0x1, 0, 0x14, 0x1, 0x31},
        {0x1, 0x31, 0x40000, 0x4, 0x1, 0x01},
        {0x5, 0x5, 0x100, 0x200, 0x5, 0x5},
    };
    for (const auto &c : cases)
    {
        K3DScene::SpaceInfo info;
        info.m_nRenderOptions = c.r;
        const uint64_t n = info.GetShadingFlags(((uint64_t)c.nHigh << 32) | c.nLow, c.o);
        EXPECT_EQ((uint32_t)n, c.nWantedLow) << std::hex << c.nLow << " " << c.r << " " << c.o;
        EXPECT_EQ((uint32_t)(n >> 32), c.nWantedHigh) << std::hex << c.nHigh << " " << c.r << " " << c.o;
    }
}

TEST(SceneRender, NonDrawingPassesPrepareTheClassBelow)
{
    K3DScene scene;
    std::vector<std::string> log;
    LogListener listenS(log, "S"), listenL(log, "L"), listenH(log, "H");
    K3DScene::Space space, hidden;
    K3DScene::Item light, camera, extra;
    scene.GetRootSpace().AddSpace(&space);
    space.SetEventListener(&listenS);
    space.AddSpace(&hidden);
    hidden.ModifyFlags(K3DScene::Space::flagHidden, 0);
    hidden.SetEventListener(&listenH);
    light.SetRenderClass(1);
    light.SetEventListener(&listenL);
    camera.SetRenderClass(0);
    camera.SetEventListener(&listenH);
    extra.SetRenderClass(9);
    extra.SetExtraClasses(1u << 1);
    // This item takes part through its extra class 1, not through its own class 9, and clearing
    // flagDrawn does not keep it from being prepared.
    extra.ModifyFlags(0, K3DScene::Item::flagDrawn);
    extra.SetEventListener(&listenL);
    space.AddItem(&light);
    space.AddItem(&camera);
    space.AddItem(&extra);
    K3DScene::RecomputeClassBits(&scene.GetRootSpace(), true);
    // The value 2 is bit 1, so the summary claims class 1 below and the hidden flag alone has to
    // keep this space out.
    hidden.SetClassBits(2);
    scene.GetRootSpace().PrepareRenderIfPresent(&scene, 1);
    const std::vector<std::string> expected = {"L prepare 1", "L prepare 1", "S prepare 1"};
    EXPECT_EQ(log, expected);
}

// The scene's own placements (the render's start and each class pass)
// carry no transparency: images painted inside a pass, as flat item
// sprites do, stay opaque.
TEST(SceneRender, PassesLeaveTheTransparencyOpaque)
{
    K3DScene scene;
    K3DScene::Camera camera;
    scene.SetCurrentCamera(&camera);
    TransparencyProbe items[3] = {TransparencyProbe(10), TransparencyProbe(18), TransparencyProbe(20)};
    K3DScene::Space space;
    for (TransparencyProbe &item : items)
        space.AddItem(&item);
    space.AddItem(&camera);
    scene.GetRootSpace().AddSpace(&space);
    KGLImage target;
    KGLImageInfo info;
    info.format = 0x4000001;
    info.depth = 32;
    info.width = 16;
    info.height = 16;
    ASSERT_EQ(0, target.CreateBuffer(&info, 0, 0, 0));
    // A real software context takes the place of the recording one, because the transparency under
    // test results from the transformations that the scene itself sets up during RenderFrame.
    K3DRenderContext context(K3DRenderContext::CreateRenderer(K3DRenderContext::rendererSoftwareBuffered), true);
    const KGLImageRect viewport{0, 0, 16, 16};
    context.AttachTargetImage(&target, nullptr, &viewport);
    ASSERT_EQ(0, scene.RenderFrame(nullptr, &context));
    context.DetachTargetImage();
    for (TransparencyProbe &item : items)
    {
        SCOPED_TRACE(item.GetRenderClass());
        // Without this check an item that was not rendered would pass, since the loop below would
        // have nothing to look at.
        ASSERT_FALSE(item.seen.empty());
        for (int n : item.seen)
            EXPECT_EQ(0, n);
    }
    // The space and its items are locals destroyed before the scene, so the root space must let go
    // of them first.
    scene.GetRootSpace().RemoveSpace(&space);
}

TEST(SceneRender, ReferencedObjectsFollowTheirReferenceSpace)
{
    // x sits in space a and space c in a (with y in it); both x and c are
    // re-parented onto space b, which then turns and moves.  They must be
    // drawn and collided where their world transform says, under b, and y
    // with c; z, left in a, stays where a puts it.
    K3DScene scene;
    // With the view at (5, 6, 7) the origin shift is (-5, -6, -7), which is where the subtractions
    // at the end of the test come from.
    scene.SetCameraOrigin(true);
    scene.SetCurrentView(K3DVector(5, 6, 7), K3DMatrix(1, 1, 1));
    K3DScene::Space a, b, c;
    K3DScene::Space &root = scene.GetRootSpace();
    root.AddSpace(&a);
    root.AddSpace(&b);
    a.AddSpace(&c);
    a.SetLocalPosition(K3DVector(100, 0, 0));
    b.SetLocalPosition(K3DVector(0, 50, 0));
    c.SetLocalPosition(K3DVector(0, 0, 7));
    PlacementProbe x, y, z;
    x.SetLocalPosition(K3DVector(1, 2, 3));
    y.SetLocalPosition(K3DVector(0, 0, 1));
    z.SetLocalPosition(K3DVector(4, 0, 0));
    a.AddItem(&x);
    a.AddItem(&z);
    c.AddItem(&y);
    for (PlacementProbe *p : {&x, &y, &z})
        p->ModifyFlags(K3DScene::Item::flagCollides, 0);
    // Re-parenting keeps the world transformation of that moment and expresses it in b's frame, so
    // b's later turn and move carry the objects along. These two calls must therefore stay ahead
    // of the changes to b.
    x.MoveToParentSpace(&b);
    c.MoveToParentSpace(&b);
    b.SetLocalMatrix(RotationScale(0, 0, 1, 1.5707963267948966, 1, 1, 1));
    b.SetLocalPosition(K3DVector(0, 80, 0));
    K3DScene::RecomputeClassBits(&root, true);

    SceneContext context;
    // The root is rendered directly here, so the test itself lays the origin shift under the tree.
    // The collision world gets the same shift below, or the two sets of positions would disagree.
    context.PushTransformation();
    context.AddMatrixTransformation(K3DMatrix(1, 1, 1), scene.GetOriginShift(), nullptr, 0);
    root.Render(&scene, &context, 0, 9, 0, 0);
    K3DCollision world;
    world.SetClassBits(0x700);
    world.BeginUpdate();
    world.AddMatrixTransformation(K3DMatrix(1, 1, 1), scene.GetOriginShift(), nullptr, 0);
    root.CollectColliders(&scene, &world, 0x700);
    world.EndUpdate();

    const K3DVector shift = scene.GetOriginShift();
    for (PlacementProbe *p : {&x, &y, &z})
    {
        K3DMatrix m;
        K3DVector g;
        p->GetGlobalTransform(m, g);
        const K3DVector expected(g.x + shift.x, g.y + shift.y, g.z + shift.z);
        // Exactly one entry is wanted: a re-parented object must not be visited both through the
        // space it sits in and through its reference space.
        ASSERT_EQ(p->drawn.size(), 1u);
        ASSERT_EQ(p->collided.size(), 1u);
        ExpectNear(p->drawn[0], expected, "drawn");
        ExpectNear(p->collided[0], expected, "collided");
    }
    // x was at (101, 2, 3), (101, -48, 3) in b's frame; with b turned a
    // quarter about z and moved to (0, 80, 0) it is at (48, 181, 3).  y was
    // at (100, 0, 8), (100, -50, 8) in b's frame, and is now at (50, 180, 8).
    ExpectNear(x.drawn[0], K3DVector(48 - 5, 181 - 6, 3 - 7), "x");
    // Literal numbers back up the comparison with GetGlobalTransform, which would miss an error
    // that the drawing shares with it. For y, (50, 180, 8) less (5, 6, 7) is (45, 174, 1).
    ExpectNear(y.drawn[0], K3DVector(50 - 5, 180 - 6, 8 - 7), "y");
    ExpectNear(z.drawn[0], K3DVector(104 - 5, -6, -7), "z");
}

TEST(SceneCollision, CollectionRegistersSpheresAtTheComposedTransform)
{
    K3DScene scene;
    K3DScene::Space outer, inner, off;
    // The quarter turn takes (1, 5, 0), the place of a within outer, to (-5, 1, 0); the move by 10
    // then gives (5, 1, 0), the position expected for a.
    outer.SetLocalMatrix(RotationScale(0, 0, 1, 1.5707963267948966, 1, 1, 1));
    outer.SetLocalPosition(K3DVector(10, 0, 0));
    inner.SetLocalPosition(K3DVector(0, 5, 0));
    outer.AddSpace(&inner);
    outer.AddSpace(&off);
    off.ModifyFlags(K3DScene::Space::flagDisabled, 0);
    // Two of the four must be registered: noCollide does not get the collision flag, and inOff has
    // it but sits in a disabled space.
    SphereItem a, b, noCollide, inOff;
    for (SphereItem *p : {&a, &b, &inOff})
        p->ModifyFlags(K3DScene::Item::flagCollides, 0);
    a.SetLocalPosition(K3DVector(1, 0, 0));
    // The mask 0x700 used below is bits 8, 9 and 10, so class 10 still passes it.
    b.SetRenderClass(10);
    inner.AddItem(&a);
    inner.AddItem(&noCollide);
    outer.AddItem(&b);
    off.AddItem(&inOff);
    K3DScene::RecomputeClassBits(&outer, true);
    // Summaries set by hand after the recompute, as if the space held something to collect; the
    // disabled flag has to do the excluding.
    off.SetSummaryFlags(3);
    off.SetClassBits(1u << 9);

    K3DCollision world;
    world.SetClassBits(0x700);
    world.BeginUpdate();
    outer.CollectColliders(&scene, &world, 0x700);
    world.EndUpdate();
    ASSERT_EQ(world.GetMeshObjectCount(), 2u);
    const struct
    {
        NSLObject *pOwner;
        K3DVector position;
    } expected[] = {{&a, K3DVector(10 - 5, 1, 0)}, {&b, K3DVector(10, 0, 0)}};
    for (uint32_t i = 0; i < 2; ++i)
    {
        const K3DCollision::MeshCollision *pObject = world.GetMeshObject(i);
        ASSERT_NE(pObject, nullptr);
        EXPECT_EQ(pObject->pOwner, expected[i].pOwner) << i;
        EXPECT_NEAR(pObject->vPosition.x, expected[i].position.x, 1e-9) << i;
        EXPECT_NEAR(pObject->vPosition.y, expected[i].position.y, 1e-9) << i;
        EXPECT_NEAR(pObject->vPosition.z, expected[i].position.z, 1e-9) << i;
        EXPECT_EQ(pObject->nClassWord & K3DCollision::classBitsMask, 0x700u) << i;
    }
    EXPECT_TRUE(world.ValidateTree());
}

TEST(SceneCollision, AddSpaceFillsStaticAndDynamicWorlds)
{
    K3DScene scene;
    K3DScene::Space subtree, deeper;
    subtree.AddSpace(&deeper);
    SphereItem field, dynamic, effect, effectOnly;
    // Class 8 goes to the static world and class 11 to the dynamic one. Class 18 goes to neither:
    // the dynamic class bits 0x3f800 cover classes 11 to 17.
    field.SetRenderClass(8);
    dynamic.SetRenderClass(11);
    effect.SetRenderClass(18);
    for (SphereItem *p : {&field, &dynamic, &effect})
        p->ModifyFlags(K3DScene::Item::flagCollides, 0);
    subtree.AddItem(&field);
    deeper.AddItem(&dynamic);
    deeper.AddItem(&effect);
    // AddSpace does the whole job on a finished subtree: it brings the class bits up to date and
    // registers the colliders, with no RecomputeClassBits call beforehand.
    scene.AddSpace(&subtree);
    EXPECT_EQ(scene.GetRootSpace().GetSpaceAt(0), &subtree);
    EXPECT_EQ(subtree.GetClassBits(), (1u << 8) | (1u << 11) | (1u << 18));
    EXPECT_EQ(scene.GetRootSpace().GetClassBits() & subtree.GetClassBits(), subtree.GetClassBits());
    ASSERT_EQ(scene.GetStaticCollision().GetMeshObjectCount(), 1u);
    EXPECT_EQ(scene.GetStaticCollision().GetMeshObject(0)->pOwner, &field);
    EXPECT_TRUE(scene.GetStaticCollision().ValidateTree());
    ASSERT_EQ(scene.GetDynamicCollision().GetMeshObjectCount(), 1u);
    EXPECT_EQ(scene.GetDynamicCollision().GetMeshObject(0)->pOwner, &dynamic);
    EXPECT_EQ(scene.GetDynamicCollision().GetMeshObject(0)->nClassWord & K3DCollision::classBitsMask, 0x3f800u);

    // A subtree of class 18 alone registers nothing yet.
    K3DScene other;
    K3DScene::Space only;
    effectOnly.SetRenderClass(18);
    effectOnly.ModifyFlags(K3DScene::Item::flagCollides, 0);
    only.AddItem(&effectOnly);
    other.AddSpace(&only);
    EXPECT_EQ(other.GetStaticCollision().GetMeshObjectCount(), 0u);
    EXPECT_EQ(other.GetDynamicCollision().GetMeshObjectCount(), 0u);
    // Adding the root space to itself is refused.
    other.AddSpace(&other.GetRootSpace());
    EXPECT_EQ(other.GetRootSpace().GetSpaceCount(), 1u);
}

TEST(SceneCollision, ColliderOperationsVisitTheWorldsInOrder)
{
    K3DScene scene;
    K3DScene::Item staticOwner, dynamicOwner, space;
    K3DCollision &staticWorld = scene.GetStaticCollision();
    K3DCollision &dynamicWorld = scene.GetDynamicCollision();
    K3DCollision &physicsWorld = scene.GetPhysicsSceneItem().GetCollision();
    // One sphere of each world on the x axis (the sweep from x = -100 meets
    // the dynamic one first), and one of each at x = 50, where the order of
    // the worlds decides.
    const struct
    {
        K3DCollision &world;
        NSLObject *pOwner;
        double x;
    } spheres[] = {{staticWorld, &staticOwner, 10},
                   {dynamicWorld, &dynamicOwner, 5},
                   {staticWorld, &staticOwner, 50},
                   {dynamicWorld, &dynamicOwner, 50}};
    for (const auto &e : spheres)
    {
        // A sphere takes the owner that its world has at the moment of AddSphere, so the owner
        // must be set first.
        e.world.SetOwner(e.pOwner);
        e.world.PushTransformation();
        e.world.SetMatrixTransformation(K3DMatrix(1, 1, 1), K3DVector(e.x, 0, 0), nullptr, 0);
        e.world.AddSphere(K3DFloatVector(0, 0, 0), 2, 1);
        e.world.PopTransformation();
    }
    // The physics item takes the owner and the centre as arguments. Its sphere at x = 20 stands
    // alone, while the one at x = 50 competes with those of the other two worlds.
    scene.GetPhysicsSceneItem().AddCollisionSphere(&space, K3DFloatVector(20, 0, 0), 2, 3);
    scene.GetPhysicsSceneItem().AddCollisionSphere(&space, K3DFloatVector(50, 0, 0), 2, 3);
    (void)physicsWorld;

    // At x = 50 the three worlds overlap: the point query answers with physics, the sphere query
    // with the static world. The sweep does not go by that order: the static sphere begins at x =
    // 8 and the dynamic one at x = 3, so the nearer dynamic hit wins. At x = 5 and x = 20 one
    // sphere is in reach, so the query must go on past the worlds that miss.
    const struct
    {
        const char *pszCase;
        int nQuery;
        K3DVector point;
        const NSLObject *pOwner;
    } cases[] = {
        {"sweep keeps the nearest", 2, K3DVector(-100, 0, 0), &dynamicOwner},
        {"point: physics first", 0, K3DVector(50, 0, 0), &space},
        {"point: static, then dynamic", 0, K3DVector(5, 0, 0), &dynamicOwner},
        {"sphere: static first", 1, K3DVector(50, 0, 0), &staticOwner},
        {"sphere: physics last", 1, K3DVector(20, 0, 0), &space},
    };
    for (const auto &c : cases)
    {
        K3DCollision::HitInfo hit;
        bool bHit = false;
        if (c.nQuery == 0)
            bHit = scene.HitTestPoint(c.point, 0.5f, hit);
        else if (c.nQuery == 1)
            bHit = scene.HitTestSphere(c.point, 0.5f, hit);
        else
            bHit = scene.HitTestSweptSphere(c.point, K3DVector(100, 0, 0), 0.5f, hit);
        ASSERT_TRUE(bHit) << c.pszCase;
        ASSERT_NE(hit.GetHitMeshObject(), nullptr) << c.pszCase;
        EXPECT_EQ(hit.GetHitMeshObject()->pOwner, c.pOwner) << c.pszCase;
    }
}

TEST(SceneCollision, BoundingSphereMerge)
{
    {
        // With no colliders there is nothing to bound, and the scene says so by answering false.
        K3DScene scene;
        K3DVector c;
        double r = 0;
        EXPECT_FALSE(scene.GetBoundingSphere(c, r));
    }
    // Each world bounds its sphere with a sphere of its own; the scene
    // merges those.  0: the static world's, 1: the dynamic world's.
    const struct
    {
        const char *pszCase;
        float staticRadius, dynamicRadius;
        K3DVector staticCentre, dynamicCentre;
        // Index of the world whose own bound the scene must return unchanged. In the second row
        // the small sphere reaches 2 + 1 = 3 from the centre of the one of radius 10, so it adds
        // nothing.
        int nResult;
    } cases[] = {
        {"one world", 3, 0, K3DVector(1, 2, 3), K3DVector(), 0},
        {"enclosing absorbs", 10, 1, K3DVector(0, 0, 0), K3DVector(2, 0, 0), 0},
        {"enclosed absorbs", 1, 10, K3DVector(2, 0, 0), K3DVector(0, 0, 0), 1},
    };
    for (const auto &c : cases)
    {
        K3DScene scene;
        const struct
        {
            K3DCollision &world;
            float r;
            K3DVector centre;
        } entries[] = {{scene.GetStaticCollision(), c.staticRadius, c.staticCentre},
                       {scene.GetDynamicCollision(), c.dynamicRadius, c.dynamicCentre}};
        for (const auto &e : entries)
        {
            // A radius of 0 leaves that world empty, and an empty world must not take part in the
            // merge.
            if (e.r == 0)
                continue;
            e.world.PushTransformation();
            e.world.SetMatrixTransformation(K3DMatrix(1, 1, 1), e.centre, nullptr, 0);
            e.world.AddSphere(K3DFloatVector(0, 0, 0), e.r, 0);
            e.world.PopTransformation();
        }
        K3DVector ownCentre;
        double ownRadius = 0;
        // The yardstick is the bound that the world itself reports, not the radius in the table,
        // since the two need not be equal.
        ASSERT_TRUE(entries[c.nResult].world.GetBoundingSphere(ownCentre, ownRadius)) << c.pszCase;
        K3DVector centre;
        double radius = 0;
        ASSERT_TRUE(scene.GetBoundingSphere(centre, radius)) << c.pszCase;
        EXPECT_NEAR(centre.x, ownCentre.x, 1e-9) << c.pszCase;
        EXPECT_NEAR(centre.y, ownCentre.y, 1e-9) << c.pszCase;
        EXPECT_NEAR(centre.z, ownCentre.z, 1e-9) << c.pszCase;
        EXPECT_NEAR(radius, ownRadius, 1e-9) << c.pszCase;
    }
    // Two spheres apart: the merge touches both.
    K3DScene scene;
    K3DCollision *worlds[2] = {&scene.GetStaticCollision(), &scene.GetDynamicCollision()};
    for (int i = 0; i < 2; ++i)
    {
        worlds[i]->PushTransformation();
        worlds[i]->SetMatrixTransformation(K3DMatrix(1, 1, 1), K3DVector(i * 100.0, 0, 0), nullptr, 0);
        worlds[i]->AddSphere(K3DFloatVector(0, 0, 0), 1, 0);
        worlds[i]->PopTransformation();
    }
    K3DVector a, b, centre;
    double ra = 0, rb = 0, radius = 0;
    worlds[0]->GetBoundingSphere(a, ra);
    worlds[1]->GetBoundingSphere(b, rb);
    ASSERT_TRUE(scene.GetBoundingSphere(centre, radius));
    // The left edge of the result is that of the first bound and the right edge that of the
    // second. With bounds of radius exactly 1 the edges would be -1 and 101, so the centre 50 and
    // the radius 51.
    EXPECT_NEAR(centre.x - radius, a.x - ra, 1e-9);
    EXPECT_NEAR(centre.x + radius, b.x + rb, 1e-9);
    EXPECT_NEAR(centre.y, 0, 1e-9);
}
