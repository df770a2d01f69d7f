// The bullet item: its parameter table and defaults, the flags and
// settings behind its parameters, its document element, the interface
// cast, its listeners and scene events, and its bullets against a real
// collision world: swept hits against a sphere in closed form, beams
// ending at the hit, and the shapes it registers hit by a second item.
#include <gtest/gtest.h>

#include "support/parameter_tables.h"
#include "support/recording_bullet_listener.h"
#include "threed/procedural/k3d_bullet_item.h"
#include "threed/scene/k3d_collision.h"

#include <cmath>
#include <limits>

using namespace KovaraGL;
using namespace procedural_test;
typedef K3DBulletItemSerializer Item;
typedef K3DSceneComposer SC;

namespace {

// These rows follow the 19 inherited parameters, so row n has index 19 + n: the radius is 24, the
// track limit 29 and the hit interval 33. The tests below use these numbers directly.
const ParameterRow kBulletRows[] = {
    {L"enable_collider", SC::typeBool, 0x1001, L"当たり判定"},
    {L"collider_classes", SC::typeInteger, 0x1021, L"衝突フラグ"},
    {L"enable_collision", SC::typeBool, 0x1001, L"被当たり判定"},
    {L"collision_classes", SC::typeInteger, 0x1021, L"被衝突フラグ"},
    {L"collider_track_count", SC::typeInteger, 0x1001, L"当たり判定軌跡長"},
    {L"collider_radius", SC::typeReal, 0x1001, L"当たり判定半径"},
    {L"enable_pierce", SC::typeBool, 0x1001, L"貫通弾"},
    {L"enable_direction", SC::typeBool, 0x1001, L"指向ビーム"},
    {L"enable_laser", SC::typeBool, 0x1001, L"レーザー"},
    {L"enable_multi_hit", SC::typeBool, 0x1001, L"同時多数当たり判定"},
    {L"max_track_count", SC::typeInteger, 0x1001, L"軌跡最大数"},
    {L"bullet_life", SC::typeReal, 0x1001, L"寿命"},
    {L"beam_max_length", SC::typeReal, 0x1001, L"レーザー最大長"},
    {L"bullet_fadeout", SC::typeReal, 0x1001, L"フェードアウト時間"},
    {L"hit_interval", SC::typeReal, 0x1001, L"衝突インターバル"},
};

// Three ones on the diagonal: the qualified Update calls below pass this and a zero offset, so
// bullet and world coordinates coincide.
const K3DMatrix kIdentity(1, 1, 1);
const K3DVector kZero(0, 0, 0);

} // namespace

TEST(BulletItem, TableDefaultsAndTheInterfaceCast)
{
    Item item;
    ExpectParameterRows(item, 19, kBulletRows);
    EXPECT_EQ(std::wstring(L"当たり判定を行います。"), item.GetParameterDescription(19));
    EXPECT_EQ(std::wstring(L"貫通弾の当たり判定インターバル [秒]"), item.GetParameterDescription(33));
    EXPECT_EQ(std::wstring(L"bullet"), item.GetTypeId());
    for (int i : {19, 21, 25, 26, 27, 28})
        EXPECT_FALSE(item.GetParameterBool(i)) << i;
    // 65 is 0x41, two class bits, neither of which is in the default 4 of the classes the bullets
    // are hit as.
    EXPECT_EQ(65, item.GetParameterInteger(20));
    EXPECT_EQ(4, item.GetParameterInteger(22));
    EXPECT_EQ(1, item.GetParameterInteger(23));
    EXPECT_EQ(2, item.GetParameterInteger(29));
    // The radius is held as a float, so the expected value has to be 0.1f widened to double; plain
    // 0.1 would differ. The hit interval below keeps its full double value.
    EXPECT_EQ((double)0.1f, item.GetParameterReal(24));
    EXPECT_EQ(2.0, item.GetParameterReal(30));
    EXPECT_EQ(100.0, item.GetParameterReal(31));
    EXPECT_EQ(0.5, item.GetParameterReal(32));
    EXPECT_EQ(0.033, item.GetParameterReal(33));
    EXPECT_EQ(11, item.GetRenderClass());
    EXPECT_NE(0u, item.GetFlags() & K3DSceneItem::flagUpdated);
    EXPECT_NE(0u, item.GetExtraClasses() & 0x4);
    EXPECT_EQ(std::wstring(L"基本設定"), item.GetParameterGroupName(0));
    EXPECT_EQ(std::wstring(L"弾設定"), item.GetParameterGroupName(1));
    EXPECT_EQ(nullptr, item.GetParameterGroupName(2));
    for (int i = 0; i < 34; ++i)
    {
        // The parameters switched off are all inherited ones below index 19; the item's own 15
        // stay enabled.
        const bool bOff = (i >= 2 && i <= 5) || (i >= 7 && i <= 11) || i == 15 || i == 16;
        EXPECT_EQ(!bOff, item.IsParameterEnabled(i)) << i;
    }
    // The item found by name reaches its store through the engine's cast.
    SC::ItemSerializer *pFace = &item;
    // The cast hands back an untyped pointer, so it must already be adjusted to the interface
    // base. Comparing it with the static_cast catches a pointer to the start of the object
    // instead.
    EXPECT_EQ(static_cast<K3DBulletItemInterface *>(&item),
              pFace->DynamicCast(&K3DBulletItemInterface::m_RuntimeClass));
    EXPECT_TRUE(pFace->IsKindOf(&K3DBulletItemInterface::m_RuntimeClass));
}

TEST(BulletItem, SettingsBehindTheParameters)
{
    Item item;
    const struct
    {
        int nIndex;
        uint32_t nFlag;
    } flags[] = {{19, 0x1}, {21, 0x2}, {25, 0x100}, {26, 0x200}, {27, 0x400}, {28, 0x800}};
    // Each switch is set and then cleared, and the whole flag word must return to 0. A bit left
    // behind by one parameter would therefore show before the next one is tried.
    for (const auto &f : flags)
    {
        item.SetParameterBool(f.nIndex, true);
        EXPECT_EQ(f.nFlag, item.GetInterfaceFlags() & f.nFlag) << f.nIndex;
        EXPECT_TRUE(item.GetParameterBool(f.nIndex));
        // "enable_collision" also marks the item for collision registration.
        EXPECT_EQ(f.nIndex == 21, (item.GetFlags() & K3DSceneItem::flagCollides) != 0) << f.nIndex;
        item.SetParameterBool(f.nIndex, false);
        EXPECT_EQ(0u, item.GetInterfaceFlags());
        EXPECT_EQ(0u, item.GetFlags() & K3DSceneItem::flagCollides);
    }
    const struct
    {
        // The record holds transparency in 256ths, limited to 0 to 256: 0.5 becomes 128 and reads
        // back as 0.5, and 1.5 is held at 256. NaN ends as 0 and infinity as 256.
        double r;
        int32_t nRecord;
        double rBack;
    } transparencies[] = {{1.5, 256, 1.0},
                          {0.5, 128, 0.5},
                          {-3, 0, 0.0},
                          {std::numeric_limits<double>::quiet_NaN(), 0, 0.0},
                          {std::numeric_limits<double>::infinity(), 256, 1.0}};
    for (const auto &t : transparencies)
    {
        // Starts each case from 0.25, or 64 in the record, so a value that was merely ignored
        // would leave 64 and fail.
        item.SetParameterReal(3, 0.25);
        item.SetParameterReal(3, t.r);
        EXPECT_EQ(t.nRecord, item.GetItemRecord()->m_nTransparency) << t.r;
        EXPECT_EQ(t.rBack, item.GetParameterReal(3)) << t.r;
    }
    item.SetParameterReal(24, 0.3);
    EXPECT_EQ((double)0.3f, item.GetParameterReal(24));
    item.SetParameterInteger(23, 5);
    EXPECT_EQ(5u, item.GetColliderTrackCount());
    // Index 18 is the last inherited parameter, just below the item's own range, and must still
    // reach the base class.
    item.SetParameterInteger(18, 7);
    EXPECT_EQ(7, item.GetParameterInteger(18));

    // The live bullet shows which settings of the track limit empty the store.
    item.SpawnBullet(kZero, kZero, 1, nullptr);
    // 2 is the limit already in force, and 0 and −1 do not disturb the bullet either. Changing to
    // 3 below does drop it, so the limit has to be set before bullets are spawned.
    for (int32_t n : {0, 2, -1})
    {
        item.SetParameterInteger(29, n);
        EXPECT_EQ(1u, item.GetBulletCount()) << n;
    }
    item.SetParameterInteger(29, 3);
    EXPECT_EQ(0u, item.GetBulletCount());
    EXPECT_EQ(3, item.GetParameterInteger(29));
}

TEST(BulletItem, DocumentElementRoundTrips)
{
    Item item;
    item.SetParameterBool(19, true);
    // The values differ from the defaults (0x105 against 65 here), so an attribute lost on reading
    // would leave the copy visibly different.
    item.SetParameterInteger(20, 0x105);
    item.SetParameterBool(21, true);
    item.SetParameterInteger(22, 0x8);
    item.SetParameterInteger(23, 3);
    item.SetParameterReal(24, 0.25);
    item.SetParameterBool(26, true);
    item.SetParameterBool(28, true);
    item.SetParameterInteger(29, 6);
    item.SetParameterReal(30, 1.5);
    item.SetParameterReal(31, 50);
    item.SetParameterReal(32, 0.25);
    item.SetParameterReal(33, 0.125);
    const std::wstring first = WrittenItem(item);
    Item copy;
    ASSERT_TRUE(ReadItem(copy, first));
    EXPECT_EQ(first, WrittenItem(copy));
    EXPECT_EQ(item.GetInterfaceFlags(), copy.GetInterfaceFlags());
    // Reading must also restore the item's collision mark, which lives apart from the interface
    // flags compared above.
    EXPECT_NE(0u, copy.GetFlags() & K3DSceneItem::flagCollides);
    for (int i : {20, 22, 23, 29})
        EXPECT_EQ(item.GetParameterInteger(i), copy.GetParameterInteger(i)) << i;
    for (int i : {24, 30, 31, 32, 33})
        EXPECT_EQ(item.GetParameterReal(i), copy.GetParameterReal(i)) << i;
}

TEST(BulletItem, ListenersAndSceneEvents)
{
    Item item;
    // The item owns the listener from AddController until DetachController returns it, which is
    // why the test deletes the detached one itself.
    RecordingBulletListener *pListener = new RecordingBulletListener;
    item.AddController(pListener);
    ASSERT_EQ(1u, item.GetListenerCount());
    EXPECT_EQ(pListener, item.GetListener(0));
    EXPECT_EQ(nullptr, item.GetListener(1));
    item.SpawnBullet(kZero, K3DVector(10, 0, 0), 1, nullptr);
    item.Update(nullptr, 16);
    // Update takes milliseconds, and the velocity is per second. The step is divided as a float,
    // so the expected value repeats that division; 10 * 0.016 in doubles would not compare equal.
    EXPECT_EQ(10 * (double)(16 / 1000.0f), item.GetBullet(0)->m_position.x);
    // Pass 9 must not reach the listeners; pass 2 is the one that draws.
    item.OnPostUpdate(nullptr, 9);
    EXPECT_EQ(0u, pListener->Count("render"));
    item.OnPostUpdate(nullptr, 2);
    EXPECT_EQ(1u, pListener->Count("render"));
    // Exact order and count: one fire, then begin before update, then the single render from pass
    // 2.
    EXPECT_EQ((std::vector<std::string>{"fire 1", "begin 1", "update 1", "render 1"}), pListener->m_calls);

    SC::Controller *pDetached = item.DetachController(0);
    ASSERT_EQ(pListener, pDetached);
    EXPECT_EQ(0u, item.GetListenerCount());
    item.OnPostUpdate(nullptr, 2);
    EXPECT_EQ(1u, pListener->Count("render"));
    delete pDetached;
    // A listener still attached when the item goes is never called from
    // its destruction.
    Item *pItem = new Item;
    pItem->AddController(new RecordingBulletListener);
    // A live bullet gives the destruction something it could report. The listener goes with the
    // item, so nothing can be read from it afterwards.
    pItem->SpawnBullet(kZero, kZero, 1, nullptr);
    delete pItem;
}

TEST(BulletItem, SweptBulletsAgainstASphere)
{
    // Sphere of radius 1 at (5, 0, 0), bullets of radius 0.1 flying along
    // x from the origin at height y: a hit exactly when |y| < 1.1, reported
    // at the centre of the moving sphere where it first touches, with the
    // normal from the sphere's centre to it.
    const float R = 1.0f, r = 0.1f;
    // 1.099 and 1.101 sit just inside and just outside the combined radius of 1.1, and the
    // negative heights cover the other side of the sphere.
    for (const double y : {0.0, 0.3, -0.7, 1.05, 1.099, 1.101, 1.5, -2.0})
    {
        K3DCollision world;
        ASSERT_EQ(0, world.AddSphere(K3DFloatVector(5, 0, 0), R, 0));
        Item item;
        RecordingBulletListener *pListener = new RecordingBulletListener;
        item.AddController(pListener);
        item.SetParameterBool(19, true);
        item.SetParameterReal(24, r);
        item.SpawnBullet(K3DVector(0, y, 0), K3DVector(10, 0, 0), 1, nullptr);
        // The qualified name picks the interface's Update, which takes the world directly and a
        // step in seconds. One step carries the bullet from x = 0 to 10, past the whole sphere, so
        // testing just the end position would miss it.
        item.K3DBulletItemInterface::Update(&world, kIdentity, kZero, 1.0f);
        const bool bHit = std::fabs(y) < R + r;
        ASSERT_EQ(bHit ? 1u : 0u, pListener->Count("hit")) << y;
        // A miss records no point or normal, so the entries at index 0 below would not exist.
        if (!bHit)
            continue;
        // At contact the centres are R + r = 1.1 apart. For y = 0.3 that gives x = 5 − sqrt(1.21 −
        // 0.09), about 3.942, and a normal of about (−0.962, 0.273).
        const double x = 5 - std::sqrt((R + r) * (R + r) - y * y);
        const double nx = (x - 5) / (R + r), ny = y / (R + r);
        EXPECT_NEAR(x, pListener->m_hitPoints[0].x, 1e-4) << y;
        EXPECT_NEAR(y, pListener->m_hitPoints[0].y, 1e-4) << y;
        const K3DFloatVector &n = pListener->m_hitNormals[0];
        // The reported normal is not assumed to have unit length, so its direction is compared
        // after dividing by its length.
        const double l = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        EXPECT_NEAR(nx, n.x / l, 1e-4) << y;
        EXPECT_NEAR(ny, n.y / l, 1e-4) << y;
    }
}

TEST(BulletItem, BeamsAndLasersEndAtTheHit)
{
    // 26 is the directed beam and 27 the laser; both have to end in the same way.
    for (const int nFlagIndex : {26, 27})
    {
        K3DCollision world;
        ASSERT_EQ(0, world.AddSphere(K3DFloatVector(5, 0.5f, 0), 1, 0));
        Item item;
        RecordingBulletListener *pListener = new RecordingBulletListener;
        item.AddController(pListener);
        item.SetParameterBool(19, true);
        item.SetParameterBool(nFlagIndex, true);
        item.SpawnBullet(K3DVector(0, 0, 0), K3DVector(10, 0, 0), 1, nullptr);
        // In 0.016 s a flying bullet at speed 10 would cover 0.16 and never reach the sphere. The
        // hit shows that a beam is tested along its reach, not along its step.
        item.K3DBulletItemInterface::Update(&world, kIdentity, kZero, 0.016f);
        ASSERT_EQ(1u, pListener->Count("hit")) << nFlagIndex;
        const K3DBulletItemInterface::Bullet *b = item.GetBullet(0);
        const K3DFloatVector &h = pListener->m_hitPoints[0];
        // The beam starts at the origin and runs along x, so the x of the hit is also its length.
        EXPECT_EQ((float)h.x, b->m_beamLength) << nFlagIndex;
        // For a beam, track point 0 is its far end, which must move to the hit and stay on the
        // beam's line.
        EXPECT_EQ((double)b->m_beamLength, b->Track()[0].x);
        EXPECT_EQ(0.0, b->Track()[0].y);
        EXPECT_NE(0u, b->m_flags & K3DBulletItemInterface::stateStopped);
    }
}

TEST(BulletItem, RegisteredBulletsAreHitByAnotherItem)
{
    Item target;
    target.SetParameterBool(21, true);
    target.SetParameterInteger(22, 0x10);
    target.SetParameterInteger(23, 3);
    // The track limit is set before the spawns below, since changing it would drop the bullets.
    target.SetParameterInteger(29, 4);
    target.SetParameterReal(24, 0.5);
    // One bullet still (a sphere), one with a track of three points along
    // y at x = 8 (a thickened strip).
    target.SpawnBullet(K3DVector(4, 0, 0), kZero, 1, nullptr);
    K3DBulletItemInterface::Bullet *pStrip = target.SpawnBullet(K3DVector(8, -1, 0), K3DVector(0, 1, 0), 1, nullptr);
    for (int i = 0; i < 3; ++i)
    {
        target.AdvanceBullet(1.0, pStrip);
        // Clears the transient state bits after each direct advance, so no step begins with marks
        // left by the one before. Three steps of 1 s take the strip's head from y = −1 to 2.
        pStrip->m_flags &= ~K3DBulletItemInterface::stateTransient;
    }
    K3DCollision world;
    // The owner is set before the shapes are registered, since a hit has to report this item, as
    // the last loop checks.
    world.SetOwner(static_cast<K3DSceneItem *>(&target));
    target.OnItemCollision(nullptr, &world);
    // One shape for each bullet: the sphere and the strip.
    EXPECT_EQ(2u, world.GetMeshObjectCount());
    const struct
    {
        // The rows in turn: a shot through both bullets, the same shot with classes 0x41 that
        // share no bit with 0x10, a shot at y = 1.5 that passes above the still bullet but meets
        // the strip, and one at z = 3 that clears both.
        double y, z;
        uint32_t nClasses;
        size_t nHits;
    } cases[] = {{0.0, 0, 0x10, 1}, {0.0, 0, 0x41, 0}, {1.5, 0, 0x10, 1}, {0.0, 3, 0x10, 0}};
    for (const auto &c : cases)
    {
        Item shooter;
        RecordingBulletListener *pListener = new RecordingBulletListener;
        shooter.AddController(pListener);
        shooter.SetParameterBool(19, true);
        shooter.SetParameterBool(25, true);
        shooter.SetParameterBool(28, true);
        shooter.SetParameterInteger(20, (int32_t)c.nClasses);
        // Speed 20 over a step of 1 s reaches x = 20, beyond both shapes, so a miss is not a
        // matter of range.
        shooter.SpawnBullet(K3DVector(0, c.y, c.z), K3DVector(20, 0, 0), 1, nullptr);
        shooter.K3DBulletItemInterface::Update(&world, kIdentity, kZero, 1.0f);
        // The sweep reports the nearest shape: the still bullet on the
        // middle line, the strip above it.
        EXPECT_EQ(c.nHits, pListener->Count("hit")) << c.y << " " << c.nClasses;
        if (c.nHits != 0)
        {
            // The surfaces meet where the centres are 0.5 + 0.1 apart, the target's radius plus
            // the shooter's default: 4 − 0.6 = 3.4 for the still bullet and 8 − 0.6 = 7.4 for the
            // strip.
            EXPECT_NEAR(c.y == 0.0 ? 3.4 : 7.4, pListener->m_hitPoints[0].x, 1e-4);
        }
        for (SC::ItemSerializer *pItem : pListener->m_hitItems)
            EXPECT_EQ(static_cast<SC::ItemSerializer *>(&target), pItem);
    }
}
