// Scene items: defaults, colour, placement under parents, the physics
// object slots, culling while drawing and the saved body.
#include "scene_test_support.h"

#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

using namespace KovaraGL;
using namespace scene_test;

namespace {

void ExpectNear(const K3DVector &a, const K3DVector &b, double tolerance)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

void ExpectNear(const K3DMatrix &a, const K3DMatrix &b, double tolerance)
{
    // Walks the matrix as nine doubles in a row from m00, so it relies on the elements lying
    // without gaps; a failure prints this storage index.
    const double *pa = &a.m00, *pb = &b.m00;
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(pa[i], pb[i], tolerance) << "element " << i;
}

// A parent space turned about (1, 2, 3), scaled (2, 0.5, 3) and moved.
void Place(K3DScene::Space &space)
{
    space.SetLocalMatrix(RotationScale(1, 2, 3, 0.7, 2, 0.5, 3));
    space.SetLocalPosition(K3DVector(10, -20, 30));
}

} // namespace

TEST(SceneItem, NewItemDefaults)
{
    K3DScene::Item item;
    EXPECT_EQ(item.GetRenderClass(), 9);
    EXPECT_EQ(item.GetRenderPriority(), 4);
    EXPECT_EQ(item.GetFlags(), 1u);
    EXPECT_EQ(item.GetExtraClasses(), 0u);
    Color3D color;
    item.GetColor(color);
    EXPECT_EQ(color.rgbMul, 0xFFFFFFFFu);
    EXPECT_EQ(color.rgbAdd, 0u);
    K3DMatrix m;
    K3DVector p;
    item.GetGlobalTransform(m, p);
    ExpectNear(m, K3DMatrix(1, 1, 1), 0);
    ExpectNear(p, K3DVector(), 0);
    EXPECT_STREQ(item.GetClassName(), "KovaraGL::K3DScene::Item");
    EXPECT_TRUE(item.IsKindOf(&K3DPhysicsScene::Object::m_RuntimeClass));
    EXPECT_EQ(item.GetOwner(), &item);
    EXPECT_EQ(item.GetActor(), nullptr);
    EXPECT_STREQ(g_k3dRenderClassNames[0], L"camera");
    EXPECT_STREQ(g_k3dRenderClassNames[21], L"end_frame");
    // The name table holds entries 0 to 21 and ends with a null, so 22 is the first class number
    // without a name; ShortOrBadBodiesAnswerOne expects it to be refused.
    EXPECT_EQ(g_k3dRenderClassNames[22], nullptr);
}

// The alpha is 255 minus the transparency clamped to 0..255: 55 gives 200, 300 gives 0 and -5
// gives 255. It replaces the colour's own top byte, 0x12, so only the low 24 bits, 0x345678, come
// through.
TEST(SceneItem, TransparencySetsTheAlphaOfGetColor)
{
    const struct
    {
        int32_t nTransparency;
        uint32_t nAlpha;
    } cases[] = {{300, 0}, {-5, 255}, {0, 255}, {55, 200}, {255, 0}};
    for (const auto &c : cases)
    {
        K3DScene::Item item;
        item.SetColor(Color3D(0x12345678, 0x00102030));
        item.SetTransparency(c.nTransparency);
        Color3D color;
        item.GetColor(color);
        EXPECT_EQ(color.rgbMul, (c.nAlpha << 24) | 0x345678u) << c.nTransparency;
        EXPECT_EQ(color.rgbAdd, 0x00102030u);
    }
}

TEST(SceneItem, GetColorCombinesWithTheParentChain)
{
    K3DScene::Space outer, inner;
    outer.m_color = Color3D(0x80FF8040, 0x00000010);
    // Transparency 55 becomes alpha 255 - 55 = 200, or 0xC8, in place of the colour's 0x80, so the
    // expected value starts from 0xC8FF8040. In the same way the item's 100 becomes 155, or 0x9B.
    outer.m_nTransparency = 55;
    outer.AddSpace(&inner);
    inner.m_color = Color3D(0xFF7FFFFF, 0x00100000);
    K3DScene::Item item;
    inner.AddItem(&item);
    item.SetColor(Color3D(0xFFFFFF00, 0x00000020));
    item.SetTransparency(100);
    // Each parent applied after its child: the item's own colour first.
    Color3D expected(0xC8FF8040, 0x10);
    expected.Combine(Color3D(0xFF7FFFFF, 0x00100000));
    expected.Combine(Color3D(0x9BFFFF00, 0x20));
    Color3D color;
    item.GetColor(color);
    EXPECT_EQ(color.rgbMul, expected.rgbMul);
    EXPECT_EQ(color.rgbAdd, expected.rgbAdd);
}

// ModifyFlags takes the bits to set, then the bits to clear. While one of the three flags is set,
// GetGlobalTransform returns the local position (1, 2, 3) as it is; once it is cleared the parent
// counts again and 1 + 100 gives 101. The sums are exact in double, hence the tolerance of 0.
TEST(SceneItem, PlacementFlagsTakeTheLocalPairAlone)
{
    for (uint32_t nFlag : {0x10u, 0x20u, 0x40u})
    {
        K3DScene::Space parent;
        parent.SetLocalPosition(K3DVector(100, 200, 300));
        K3DScene::Item item;
        parent.AddItem(&item);
        item.SetLocalPosition(K3DVector(1, 2, 3));
        item.ModifyFlags(nFlag, 0);
        K3DMatrix m;
        K3DVector p;
        item.GetGlobalTransform(m, p);
        ExpectNear(p, K3DVector(1, 2, 3), 0);
        item.ModifyFlags(0, nFlag);
        item.GetGlobalTransform(m, p);
        ExpectNear(p, K3DVector(101, 202, 303), 0);
    }
}

TEST(SceneItem, MoveToParentSpaceKeepsTheWorldPlacement)
{
    K3DScene::Space owner, target;
    Place(owner);
    target.SetLocalMatrix(RotationScale(-2, 1, 0.5, 1.9, 1, 1, 1));
    target.SetLocalPosition(K3DVector(-7, 3, 11));
    K3DScene::Item item;
    owner.AddItem(&item);
    item.SetLocalMatrix(RotationScale(0, 1, 0, 0.3, 1.5, 1, 1));
    item.SetLocalPosition(K3DVector(4, 5, 6));
    K3DMatrix m0, m1;
    K3DVector p0, p1;
    // The placement before the move is the reference. MoveToParentSpace has to make up for the
    // difference between the two parents, since the same local pair would land elsewhere under the
    // target. That arithmetic rounds, so the comparison allows 1e-9.
    item.GetGlobalTransform(m0, p0);
    item.MoveToParentSpace(&target);
    EXPECT_EQ(item.GetParentSpace(), &target);
    item.GetGlobalTransform(m1, p1);
    ExpectNear(m1, m0, 1e-9);
    ExpectNear(p1, p0, 1e-9);
    // Back to the owner (null) keeps it as well.
    item.MoveToParentSpace(nullptr);
    EXPECT_EQ(item.GetParentSpace(), &owner);
    item.GetGlobalTransform(m1, p1);
    ExpectNear(p1, p0, 1e-9);

    // Unlike MoveToParentSpace, this call does not correct for the change of parent: it leaves the
    // base matrix at identity and the base offset at zero.
    item.SetParentSpace(&target);
    ExpectNear(item.GetBaseMatrix(), K3DMatrix(1, 1, 1), 0);
    ExpectNear(item.GetBaseOffset(), K3DVector(), 0);
}

TEST(SceneItem, PositionAndOrientationRoundTripUnderAScaledParent)
{
    K3DScene::Space parent;
    Place(parent);
    K3DScene::Item item;
    parent.AddItem(&item);
    const K3DVector points[] = {{1, 2, 3}, {-50, 0.25, 1e3}, {0, 0, 0}};
    for (const K3DVector &point : points)
    {
        // SetPosition takes a world point, so it has to undo the parent's turn, uneven scale and
        // offset before storing, and GetPosition applies them again. The zero point counts too:
        // under a moved parent its local value is not zero.
        item.SetPosition(point);
        ExpectNear(item.GetPosition(), point, 1e-9);
    }
    const K3DFloatQuaternion qs[] = {{1, 0, 0, 0}, {0.5f, 0.5f, 0.5f, 0.5f}, {0.8f, 0, 0.6f, 0}};
    for (const K3DFloatQuaternion &q : qs)
    {
        item.SetOrientation(q);
        const K3DFloatQuaternion r = item.GetOrientation();
        // A quaternion and its negative describe the same rotation, so the result may come back
        // with all signs flipped. A negative dot product detects this, and the sign undoes it
        // before the components are compared.
        const float sign = (r.w * q.w + r.x * q.x + r.y * q.y + r.z * q.z) < 0 ? -1.0f : 1.0f;
        EXPECT_NEAR(r.w * sign, q.w, 1e-5);
        EXPECT_NEAR(r.x * sign, q.x, 1e-5);
        EXPECT_NEAR(r.y * sign, q.y, 1e-5);
        EXPECT_NEAR(r.z * sign, q.z, 1e-5);
    }
    EXPECT_EQ(item.GetInfo().m_nSetMarks, 0u);
}

TEST(SceneItem, CullingWhileDrawing)
{
    // The eye at the origin; the item 6000 units away with the default far
    // cull distance of 5000, and 200 units away with the near distance 300.
    const struct
    {
        uint32_t nFlags;
        double z;
        bool bDrawn;
    } cases[] = {
        {0x401, 6000, false}, {0x421, 6000, true}, {0x001, 6000, true},  {0x201, 200, false},
        {0x201, 301, true},   {0x401, 4999, true}, {0x401, 5000, false},
    };
    for (const auto &c : cases)
    {
        K3DScene scene;
        K3DScene::Item item;
        scene.GetRootSpace().AddItem(&item);
        // Setting the wanted bits and clearing their complement makes the flags exactly those of
        // the case. Bit 0x400 turns on the far test and 0x200 the near one; 0x20 ties the item to
        // the camera, so it is drawn even at 6000. The far limit itself is out: 5000 is culled,
        // 4999 is not.
        item.ModifyFlags(c.nFlags, ~c.nFlags);
        item.SetLocalPosition(K3DVector(0, 0, c.z));
        SceneContext context;
        item.RenderItem(&scene, &context, 0, 0);
        const bool bDrawn = std::find(context.m_log.begin(), context.m_log.end(), "feature 7 4") != context.m_log.end();
        EXPECT_EQ(bDrawn, c.bDrawn) << std::hex << c.nFlags << " at " << c.z;
        // The final pop is expected for culled items too: leaving early must not leave the
        // context's stack one level deeper.
        EXPECT_EQ(context.m_log.back(), "pop");
    }
}

TEST(SceneItem, AbsolutePlacementFollowsTheCamera)
{
    K3DScene scene;
    scene.SetCameraOrigin(true);
    K3DMatrix view = RotationScale(0, 1, 0, 0.5, 1, 1, 1);
    scene.SetCurrentView(K3DVector(5, 6, 7), view);
    const struct
    {
        uint32_t nFlag;
        K3DVector expected;
    } cases[] = {
        // Detached: the local position and the origin shift (minus the eye).
        {0x10, K3DVector(1 - 5, 2 - 6, 3 - 7)},
        // Following the camera position: the shift and the eye cancel.
        {0x20, K3DVector(1, 2, 3)},
    };
    for (const auto &c : cases)
    {
        K3DScene::Item item;
        item.ModifyFlags(c.nFlag, 0);
        item.SetLocalPosition(K3DVector(1, 2, 3));
        SceneContext context;
        item.RenderItem(&scene, &context, 0, 0);
        ASSERT_GE(context.m_log.size(), 2u);
        // Entry 1 is the placement, compared as text. The first case lands at (-4, -4, -4); in the
        // second the eye (5, 6, 7) is added and taken away again, which leaves the local (1, 2,
        // 3).
        EXPECT_EQ(context.m_log[1], SceneContext::Describe("set", c.expected, &item.GetInfo().m_color, 0));
    }
    // Following the camera: turned by the inverse view rotation as well.
    K3DScene::Item item;
    item.ModifyFlags(0x40, 0);
    item.SetLocalPosition(K3DVector(1, 2, 3));
    SceneContext context;
    item.RenderItem(&scene, &context, 0, 0);
    K3DVector turned;
    view.Inverse().TransformVector(turned, K3DVector(1, 2, 3));
    EXPECT_EQ(context.m_log[1], SceneContext::Describe("set", turned, &item.GetInfo().m_color, 0));
}

TEST(SceneItem, BodyRoundTripsByteForByte)
{
    K3DScene::Space parent;
    parent.SetLocalPosition(K3DVector(9, 9, 9));
    K3DScene::Item item;
    parent.AddItem(&item);
    item.SetLocalMatrix(RotationScale(1, 1, 0, 0.4, 2, 3, 4));
    item.SetLocalPosition(K3DVector(-1.5, 2.25, 1e10));
    item.GetInfo().m_nRenderOptions = 0x00030011;
    item.SetTransparency(77);
    item.SetColor(Color3D(0x11223344, 0x55667788));
    item.SetRenderClass(13);
    item.ModifyFlags(0x606, 0);
    item.SetRenderPriority(9);
    item.MoveToParentSpace(nullptr);
    int nResult = -1;
    const std::vector<uint8_t> body = BodyOf(item, nResult);
    ASSERT_EQ(nResult, 0);
    ASSERT_EQ(body.size(), 128u);

    K3DScene::Item copy;
    BodyStream stream(body);
    ASSERT_EQ(copy.LoadObject(&stream), 0);
    EXPECT_EQ(BodyOf(copy, nResult), body);
    EXPECT_EQ(copy.GetRenderClass(), 13);
    EXPECT_EQ(copy.GetFlags(), item.GetFlags());
    EXPECT_EQ(copy.GetInfo().m_nSetMarks, 3u);
    // The priority is not part of the body: the item had 9, yet the loaded copy still shows the
    // default of 4. The byte comparison above cannot reveal this.
    EXPECT_EQ(copy.GetRenderPriority(), 4);
    ExpectNear(copy.GetBaseMatrix(), K3DMatrix(1, 1, 1), 0);
}

TEST(SceneItem, ShortOrBadBodiesAnswerOne)
{
    K3DScene::Item item;
    item.SetRenderClass(12);
    int nResult = 0;
    const std::vector<uint8_t> body = BodyOf(item, nResult);
    for (size_t n = 0; n < body.size(); ++n)
    {
        K3DScene::Item copy;
        BodyStream stream(std::vector<uint8_t>(body.begin(), body.begin() + (long)n));
        EXPECT_EQ(copy.LoadObject(&stream), 1) << n << " bytes";
    }
    // A class outside the table is refused and the item keeps its own.
    for (uint32_t nClass : {22u, 0xFFFFFFFFu, 0x80000000u})
    {
        std::vector<uint8_t> bad = body;
        // The render class sits at byte 120 of the 128. The values test both ends of the range: 22
        // is one past the last class, and the other two are negative once read as int32_t, so an
        // upper bound alone would let them through.
        K3DSceneStream::PutWord(bad.data() + 120, nClass);
        K3DScene::Item copy;
        // Class 3 differs from the default 9 and from the saved 12, so an item altered by the
        // failed load would show.
        copy.SetRenderClass(3);
        BodyStream stream(bad);
        EXPECT_EQ(copy.LoadObject(&stream), 1) << nClass;
        EXPECT_EQ(copy.GetRenderClass(), 3);
        copy.SetRenderClass((int32_t)nClass);
        EXPECT_EQ(copy.GetRenderClass(), 3);
    }
}

TEST(SceneItem, CopiesShareTheParentAndNotTheOwner)
{
    K3DScene::Space space;
    K3DScene::Item item;
    space.AddItem(&item);
    item.SetName(L"lamp");
    item.SetRenderClass(11);
    item.ModifyFlags(4, 0);
    K3DScene::Item copy(item);
    EXPECT_EQ(copy.GetParentSpace(), &space);
    // The copy uses the same parent for its placement but was never added to the space, so no
    // space owns it. Its flags are the default 1 plus 4, hence 5.
    EXPECT_EQ(copy.GetOwnerSpace(), nullptr);
    EXPECT_EQ(copy.GetRenderClass(), 11);
    EXPECT_EQ(copy.GetFlags(), 5u);
    EXPECT_STREQ(copy.GetName(), L"lamp");
}

TEST(SceneItem, LockingFallsBackToTheGlobalMutex)
{
    K3DScene scene;
    K3DScene::Item inScene, alone;
    scene.GetRootSpace().AddItem(&inScene);
    for (K3DScene::Item *pItem : {&inScene, &alone})
    {
        // An item outside any scene still gets a working lock and a count of 1; both calls answer
        // 0 on success.
        ASSERT_EQ(pItem->LockScene(-1), 0);
        EXPECT_EQ(pItem->GetSceneLockCount(), 1);
        EXPECT_EQ(pItem->UnlockScene(), 0);
        EXPECT_EQ(pItem->GetSceneLockCount(), 0);
    }
    EXPECT_EQ(inScene.GetScene(), &scene);
    EXPECT_EQ(alone.GetScene(), nullptr);
}

TEST(SceneItem, ClassesAreMadeByName)
{
    const struct
    {
        const wchar_t *pwszName;
        const NSLRuntimeClass *pClass;
    } cases[] = {
        {L"KovaraGL::K3DScene::Item", &K3DScene::Item::m_RuntimeClass},
        {L"KovaraGL::K3DScene::Space", &K3DScene::Space::m_RuntimeClass},
        {L"KovaraGL::K3DScene::PhysicsSceneItem", &K3DScene::PhysicsSceneItem::m_RuntimeClass},
    };
    for (const auto &c : cases)
    {
        NSLObject *pObject = KGLObject::NewObject(c.pwszName);
        ASSERT_NE(pObject, nullptr);
        EXPECT_EQ(pObject->GetRuntimeClass(), c.pClass);
        EXPECT_TRUE(pObject->IsKindOf(&KGLObject::m_RuntimeClass));
        delete pObject;
    }
    EXPECT_EQ(KGLObject::NewObject(L"KovaraGL::K3DScene::Timer"), nullptr);
    K3DScene::PhysicsSceneItem physics;
    EXPECT_TRUE(physics.IsKindOf(&K3DPhysicsScene::m_RuntimeClass));
    EXPECT_TRUE(physics.IsKindOf(&K3DScene::Item::m_RuntimeClass));
    // The object has two bases, an item and a physics scene, so the cast has to cross from one to
    // the other. The result is compared with a static_cast because the two bases need not share an
    // address.
    EXPECT_EQ(KSystem::TypedCast<K3DPhysicsScene>(static_cast<K3DScene::Item *>(&physics)),
              static_cast<K3DPhysicsScene *>(&physics));
    K3DScene scene;
    EXPECT_STREQ(scene.GetClassName(), "KovaraGL::K3DScene");
    EXPECT_TRUE(scene.IsKindOf(&K3DCollider::m_RuntimeClass));
    EXPECT_EQ(scene.GetMaxWorkers() >= 0, true);
    EXPECT_EQ(scene.GetProjection().zMax, 10000.0f);
    EXPECT_EQ(scene.GetNearCullDistance(), 300.0);
    EXPECT_EQ(scene.GetFarCullDistance(), 5000.0);
    EXPECT_EQ(scene.GetRootSpace().GetOwnerScene(), &scene);
}

TEST(SceneItem, WorkerLimitFollowsTheProcessorCount)
{
    const uint32_t nSaved = KSystem::g_cpuLogicalCount;
    const struct
    {
        uint32_t nProcessors;
        int32_t nLimit;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {8, 7}};
    for (const auto &c : cases)
    {
        // The limit is one less than the processor count but not below 0: 8 gives 7, while 0 and 1
        // both give 0. The global is set before the scene is built and put back after the loop,
        // because other tests build scenes too.
        KSystem::g_cpuLogicalCount = c.nProcessors;
        K3DScene scene;
        EXPECT_EQ(scene.GetMaxWorkers(), c.nLimit) << c.nProcessors;
    }
    KSystem::g_cpuLogicalCount = nSaved;
}
