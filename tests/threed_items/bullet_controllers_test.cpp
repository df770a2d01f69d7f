// The bullet controllers of this area in a composition: the sound
// controller's table and the instances it starts on sound items (volume,
// place in the item's space), and the sub-composition controller's table,
// its heads, fire, hit and drop instances on sub-composition items, the
// drop trail's random placement and the return of finished instances to
// the items that made them.
#include "tests/threed_items/items_fixture.h"

#include "tests/support/threed_items/sub_composition_doubles.h"
#include "tests/threed_procedural/support/controller_kinds.h"
#include "tests/threed_procedural/support/parameter_tables.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/geometry/k3d_random_step.h"
#include "threed/items/k3d_bullet_sound_controller.h"
#include "threed/items/k3d_bullet_subcomposition_controller.h"
#include "threed/items/k3d_sound_item_serializer.h"
#include "threed/items/k3d_sub_composition_serializer.h"
#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/procedural/k3d_bullet_item.h"
#include "threed/procedural/k3d_bullet_render_controller.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using procedural_test::ParameterRow;
typedef K3DSceneComposer SC;
typedef K3DBulletSoundController SoundCtl;
typedef K3DBulletSubCompositionController SubCtl;
typedef K3DSoundItemSerializer SI;
typedef K3DSubCompositionSerializer Sub;
typedef K3DBulletItemSerializer Shots;
typedef K3DBulletItemInterface::Bullet Bullet;

namespace {

// Rows in table order: name, value type, flag word and caption. The order is part of what is
// compared, so a new parameter needs its row at the matching place.
const ParameterRow kSoundRows[] = {
    {L"fire_sound", SC::typeString, 0x5, L"発射サウンド"},
    {L"fire_volume", SC::typeReal, 0x41, L"発射音量"},
    {L"hit_sound", SC::typeString, 0x5, L"着弾サウンド"},
    {L"hit_volume", SC::typeReal, 0x41, L"着弾音量"},
};

// Four roles (bullet, fire effect, hit effect, drop) take three rows each: the item's name, the
// orientation option and the size. Five rows for the drop interval and the random ranges follow,
// 17 in total. The orientation options carry 0xD where the item names carry 0x5.
const ParameterRow kSubRows[] = {
    {L"bullet_subcomp", SC::typeString, 0x5, L"弾頭コンポジション"},
    {L"bullet_matrix", SC::typeString, 0xD, L"弾頭向き"},
    {L"bullet_size", SC::typeScale, 0x1, L"弾頭拡大率"},
    {L"fire_effect_subcomp", SC::typeString, 0x5, L"発射効果コンポジション"},
    {L"fire_effect_matrix", SC::typeString, 0xD, L"発射効果向き"},
    {L"fire_effect_size", SC::typeScale, 0x1, L"発射効果拡大率"},
    {L"hit_effect_subcomp", SC::typeString, 0x5, L"着弾効果コンポジション"},
    {L"hit_effect_matrix", SC::typeString, 0xD, L"着弾効果向き"},
    {L"hit_effect_size", SC::typeScale, 0x1, L"着弾効果拡大率"},
    {L"drop_subcomp", SC::typeString, 0x5, L"移動軌跡コンポジション"},
    {L"drop_matrix", SC::typeString, 0xD, L"移動軌跡向き"},
    {L"drop_size", SC::typeScale, 0x1, L"移動軌跡拡大率"},
    {L"drop_interval", SC::typeReal, 0x1, L"移動軌跡間隔"},
    {L"drop_rnd_pos", SC::typeVector, 0x1, L"移動軌跡位置乱数"},
    {L"drop_rnd_zoom", SC::typeReal, 0x41, L"移動軌跡拡大乱数"},
    {L"drop_rnd_angle1", SC::typeVector, 0x1, L"移動軌跡回転角乱数1"},
    {L"drop_rnd_angle2", SC::typeVector, 0x1, L"移動軌跡回転角乱数2"},
};

// Compares the components one by one without stopping the test, so a failure shows which axes
// differ. The text names the checked step.
void ExpectNear(const K3DVector &v, double x, double y, double z, const char *pszWhat, double e = 1e-9)
{
    EXPECT_NEAR(x, v.x, e) << pszWhat;
    EXPECT_NEAR(y, v.y, e) << pszWhat;
    EXPECT_NEAR(z, v.z, e) << pszWhat;
}

// Tests play a small document through PlayWith, fetch items by id with ItemAs, and then either
// spawn bullets or call the listeners by hand through UpdateAt. Driving the listeners directly
// lets a test choose a bullet's age and position exactly, without the simulation moving it in
// between.
class BulletControllersTest : public items_test::ItemsFixture
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first, then the counting controller is registered, before a
        // document is played. The two-run test calls SetUp a second time itself, so this has to
        // work repeatedly.
        ItemsFixture::SetUp();
        nolvix_test::RegisterCountingController(m_manager);
    }
    // "main" with the children and a bullet item "shots" carrying the
    // controllers; "child" a composition of 10 frames.
    void PlayWith(const std::wstring &strChildren, const std::wstring &strControllers)
    {
        // The controllers sit inside the bullet item and name the items of strChildren by id
        // within the same composition. "child" is a separate composition beside "main", there for
        // sub-composition items to refer to.
        Play(nolvix_test::SceneDocument(
            nolvix_test::CompositionElement(L"main", 1000, 60, L"",
                                            strChildren + L"<bullet id=\"shots\"><controllers>" + strControllers +
                                                L"</controllers></bullet>") +
            nolvix_test::CountedComposition(L"child", 10, 60)));
    }
    // Returns null for an unknown id as well as for an item of another class, so a test asserts on
    // the pointer or checks it otherwise before relying on it.
    template <class T> T *ItemAs(const wchar_t *pwszId)
    {
        SC::ItemSerializer *p = Comp().FindItemInScope(pwszId);
        return p != nullptr ? static_cast<T *>(p->DynamicCast(&T::m_RuntimeClass)) : nullptr;
    }
    Shots *GetShots() { return ItemAs<Shots>(L"shots"); }
    // Passes null through, so a missing instance turns into a null record that the caller can
    // test.
    static K3DSceneSpaceInfo *Record(SC::Composition *p) { return p != nullptr ? p->GetItemRecord() : nullptr; }
    // Sets the age and hands this one bullet to the listeners with a time step of 0. Whatever a
    // controller does in response therefore follows from the bullet's age and position, not from
    // elapsed time, and the bullet stays where the test put it.
    void UpdateAt(Shots *pShots, Bullet *b, float age)
    {
        b->m_age = age;
        Bullet *bullets[1] = {b};
        for (uint32_t i = 0; i < pShots->GetListenerCount(); ++i)
            pShots->GetListener(i)->OnUpdate(pShots, 0.0f, bullets, 1);
    }
};

} // namespace

TEST_F(BulletControllersTest, SoundsAtTheBulletInTheItemsSpace)
{
    SoundCtl table;
    procedural_test::ExpectParameterRows(table, 0, kSoundRows);
    // With max_instance at 0 the instances still pile up, to three on "snd" below, so 0 does not
    // mean that no sound may play.
    PlayWith(L"<sound_item id=\"snd\"><position value=\"10 0 0\"/><max_instance value=\"0\"/></sound_item>"
             L"<sound_item id=\"turned\"><position value=\"0 0 5\"/>"
             L"<max_instance value=\"0\"/></sound_item>",
             L"<bullet_sound id=\"bs\"><fire_sound value=\"snd\"/><hit_sound value=\"snd\"/>"
             L"<fire_volume value=\"0.5\"/></bullet_sound>");
    Shots *pShots = GetShots();
    ASSERT_NE(nullptr, pShots);
    SoundCtl *pCtl = Controller<SoundCtl>(L"bs", pShots);
    ASSERT_NE(nullptr, pCtl);
    SI *pSound = ItemAs<SI>(L"snd");
    SI *pTurned = ItemAs<SI>(L"turned");
    ASSERT_NE(nullptr, pSound);
    ASSERT_EQ(static_cast<SC::ItemSerializer *>(pSound), pCtl->GetFireSound());

    // Spawning starts the fire sound at once, with no update needed. The bullet at x = 12 and the
    // item at x = 10 give a local place of (2, 0, 0).
    Bullet *b = pShots->SpawnBullet(K3DVector(12, 0, 0), K3DVector(0, 0, 1), 1.0f, nullptr);
    ASSERT_EQ(1u, pSound->GetInstanceCount());
    ExpectNear(pSound->GetInstanceAt(0)->m_vLocal, 2, 0, 0, "fire");
    EXPECT_EQ(0.5, pSound->GetInstanceAt(0)->m_rVolume);
    // The hit sounds at the bullet, not at the hit point.
    b->m_position = K3DVector(10, 3, 0);
    const float point[3] = {50, 50, 50}, normal[3] = {0, 1, 0};
    pCtl->OnHit(pShots, nullptr, nullptr, point, normal, b, 0);
    ASSERT_EQ(2u, pSound->GetInstanceCount());
    // Index 0 now holds the hit sound, so the newest instance comes first. Its volume of 1.0 is
    // the default, as the document sets only the fire volume.
    ExpectNear(pSound->GetInstanceAt(0)->m_vLocal, 0, 3, 0, "hit");
    EXPECT_EQ(1.0, pSound->GetInstanceAt(0)->m_rVolume);

    // A silent fire still lets hits play; an empty hit sound is silent.
    pCtl->SetParameterReal(SoundCtl::paramFireVolume, 0.0);
    pShots->SpawnBullet(K3DVector(0, 0, 0), K3DVector(0, 0, 1), 1.0f, nullptr);
    EXPECT_EQ(2u, pSound->GetInstanceCount());
    pCtl->OnHit(pShots, nullptr, nullptr, point, normal, b, 0);
    EXPECT_EQ(3u, pSound->GetInstanceCount());
    // An empty text clears the item reference, so the next hit has nothing to play on and the
    // count stays at 3.
    pCtl->SetParameterString(SoundCtl::paramHitSound, L"");
    EXPECT_EQ(nullptr, pCtl->GetHitSound());
    pCtl->OnHit(pShots, nullptr, nullptr, point, normal, b, 0);
    EXPECT_EQ(3u, pSound->GetInstanceCount());

    // A turned item: the inverse of its rotation takes the offset.
    pTurned->SetTransformMatrix(K3DMatrix(0, 0, 1, 0, 1, 0, -1, 0, 0));
    // The matrix is a quarter turn about the y axis. It is applied and the composition stepped
    // before the next shot, so the shot meets the item already turned.
    pTurned->ApplyTransform();
    m_run->Step(1);
    pCtl->SetParameterString(SoundCtl::paramFireSound, L"turned");
    pCtl->SetParameterReal(SoundCtl::paramFireVolume, 1.0);
    // Relative to the item at (0, 0, 5) the offset is (1, 2, 0). The quarter turn carries the x
    // part of 1 into z, so the local z is 1 or -1.
    pShots->SpawnBullet(K3DVector(1, 2, 5), K3DVector(0, 0, 1), 1.0f, nullptr);
    ASSERT_EQ(1u, pTurned->GetInstanceCount());
    K3DMatrix R;
    K3DVector t;
    static_cast<SC::ItemSerializer *>(pTurned)->GetGlobalTransform(R, t);
    K3DVector back;
    // Checks by going back: rotating the local place and adding the item's position has to give
    // the bullet's position again. This holds whichever way the turn goes.
    R.TransformVector(back, pTurned->GetInstanceAt(0)->m_vLocal);
    ExpectNear(K3DVector(back.x + t.x, back.y + t.y, back.z + t.z), 1, 2, 5, "turned", 1e-9);
    // Without the rotation the local z would be 0, so this line catches a missing turn even if the
    // round trip above were to agree.
    EXPECT_GT(std::fabs(pTurned->GetInstanceAt(0)->m_vLocal.z), 0.5) << "the item's rotation is applied";
}

TEST_F(BulletControllersTest, ManagersAndTheClassTableCreateBothControllers)
{
    // Ties together the word used in documents, the qualified class name and the runtime class.
    // Renaming one of them alone breaks the match.
    const procedural_test::ControllerKind kinds[] = {
        {L"bullet_sound", L"KovaraGL::K3DBulletSoundController", &SoundCtl::m_RuntimeClass},
        {L"bullet_subcomp", L"KovaraGL::K3DBulletSubCompositionController", &SubCtl::m_RuntimeClass},
    };
    for (const procedural_test::ControllerKind &kind : kinds)
        procedural_test::ExpectControllerKind(m_manager, kind);
}

TEST_F(BulletControllersTest, SubCompositionTableAndOptions)
{
    SubCtl ctl;
    procedural_test::ExpectParameterRows(ctl, 0, kSubRows);
    // The defaults differ by role: a head is turned along the flight, while a hit effect keeps the
    // identity orientation.
    EXPECT_EQ(std::wstring(L"direction"), ctl.GetParameterString(SubCtl::paramBulletMatrix));
    EXPECT_EQ(std::wstring(L"identity"), ctl.GetParameterString(SubCtl::paramHitEffectMatrix));
    EXPECT_EQ(0.2, ctl.GetParameterReal(SubCtl::paramDropInterval));
    // A text of the wrong case leaves the option as it was.
    ctl.SetParameterString(SubCtl::paramHitEffectMatrix, L"Direction");
    EXPECT_EQ(std::wstring(L"identity"), ctl.GetParameterString(SubCtl::paramHitEffectMatrix));
    ctl.SetParameterString(SubCtl::paramHitEffectMatrix, L"direction");
    EXPECT_EQ(std::wstring(L"direction"), ctl.GetParameterString(SubCtl::paramHitEffectMatrix));
    // Together with the changed hit orientation, this gives the round trip values that differ from
    // the defaults. A parameter lost in writing or reading would show for these two.
    ctl.SetParameterVector(SubCtl::paramDropRndAngle2, K3DVector(1, 2, 3));
    SubCtl read;
    ASSERT_TRUE(procedural_test::ReadController(read, procedural_test::WrittenController(ctl)));
    // The controllers are compared through their written form, so equality covers what is written
    // and not internal state such as the random word.
    EXPECT_EQ(procedural_test::WrittenController(ctl), procedural_test::WrittenController(read));
    // The state word starts at 1, and setting parameters, writing and reading have drawn nothing
    // from it.
    EXPECT_EQ(1u, ctl.GetRandomState());
}

TEST_F(BulletControllersTest, HeadsFireAndHitEffects)
{
    // Both items play "child", and "fx" serves the fire and the hit role at once. The running
    // instances are therefore counted by role, not by item.
    PlayWith(nolvix_test::SubCompositionElement(L"head", L"<ref_composition value=\"child\"/>") +
                 nolvix_test::SubCompositionElement(L"fx", L"<ref_composition value=\"child\"/>"),
             L"<bullet_subcomp id=\"bc\"><bullet_subcomp value=\"head\"/><fire_effect_subcomp value=\"fx\"/>"
             L"<hit_effect_subcomp value=\"fx\"/></bullet_subcomp>");
    Shots *pShots = GetShots();
    ASSERT_NE(nullptr, pShots);
    SubCtl *pCtl = Controller<SubCtl>(L"bc", pShots);
    ASSERT_NE(nullptr, pCtl);
    Sub *pHead = ItemAs<Sub>(L"head");
    Sub *pFx = ItemAs<Sub>(L"fx");
    ASSERT_EQ(pHead, pCtl->GetRoleItem(SubCtl::roleBullet));

    // A size-2 bullet: its fire effect scaled by 2, turned along its flight.
    Bullet *b = pShots->SpawnBullet(K3DVector(1, 2, 3), K3DVector(5, 0, 0), 2.0f, nullptr);
    ASSERT_EQ(1u, pCtl->GetRunningCount(SubCtl::roleFireEffect));
    K3DSceneSpaceInfo *pFire = Record(pCtl->GetRunningAt(SubCtl::roleFireEffect, 0));
    ASSERT_NE(nullptr, pFire);
    ExpectNear(pFire->m_vLocal, 1, 2, 3, "fire position");
    // The third column is the frame's z axis. The flight (5, 0, 0) has the direction (1, 0, 0),
    // and the size of 2 makes it (2, 0, 0); the speed of 5 plays no part.
    K3DVector z(pFire->m_matLocal.m02, pFire->m_matLocal.m12, pFire->m_matLocal.m22);
    ExpectNear(z, 2, 0, 0, "fire along the flight, scaled", 1e-9);
    // For the first column just the length is checked, which shows that the scale also applies
    // across the flight direction.
    EXPECT_NEAR(2.0, std::hypot(pFire->m_matLocal.m00, std::hypot(pFire->m_matLocal.m10, pFire->m_matLocal.m20)), 1e-9);

    // One container with the head; the head follows the bullet.
    SubCtl::Container *pContainer =
        static_cast<SubCtl::Container *>(pShots->FindAttachment(b, &SubCtl::Container::m_RuntimeClass));
    ASSERT_NE(nullptr, pContainer);
    // The fire effect hangs nothing on the bullet; the head's container is the sole attachment.
    EXPECT_EQ(1u, b->m_attachCount);
    SC::Composition *pHeadInstance = pContainer->GetInstance();
    ASSERT_TRUE(pHead->HasInstance(pHeadInstance));
    b->m_position = K3DVector(7, 8, 9);
    UpdateAt(pShots, b, 0.1f);
    ExpectNear(Record(pHeadInstance)->m_vLocal, 7, 8, 9, "head follows");

    // The hit effect: at the bullet, identity orientation scaled by size.
    const float point[3] = {0, 0, 0}, normal[3] = {0, 1, 0};
    // The hit point passed here is the origin, while the bullet is at (7, 8, 9), so the check
    // below can tell the two apart.
    pCtl->OnHit(pShots, nullptr, nullptr, point, normal, b, 0);
    ASSERT_EQ(1u, pCtl->GetRunningCount(SubCtl::roleHitEffect));
    K3DSceneSpaceInfo *pHit = Record(pCtl->GetRunningAt(SubCtl::roleHitEffect, 0));
    ExpectNear(pHit->m_vLocal, 7, 8, 9, "hit at the bullet");
    // The hit option is the identity, so the size alone shows: 2 on the diagonal and 0 beside it,
    // even though the bullet flies along x.
    EXPECT_NEAR(2.0, pHit->m_matLocal.m00, 1e-9);
    EXPECT_NEAR(2.0, pHit->m_matLocal.m11, 1e-9);
    EXPECT_NEAR(0.0, pHit->m_matLocal.m01, 1e-9);

    // Freeing the bullet gives the head back to its item.
    pShots->KillBullet(b);
    // The qualified name picks the interface's own Update and bypasses an override. With a step of
    // 0 it serves to clear out the killed bullet.
    pShots->K3DBulletItemInterface::Update(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 0.0f);
    EXPECT_EQ(0u, pShots->GetBulletCount());
    EXPECT_FALSE(pHead->HasInstance(pHeadInstance));
    // The fire effect is not tied to the bullet's life: its instance still belongs to "fx" after
    // the bullet is gone.
    EXPECT_TRUE(pFx->HasInstance(pCtl->GetRunningAt(SubCtl::roleFireEffect, 0)));
}

TEST_F(BulletControllersTest, DropTrailAndItsDraws)
{
    PlayWith(nolvix_test::SubCompositionElement(L"drop", L"<ref_composition value=\"child\"/>"),
             L"<bullet_subcomp id=\"bc\"><drop_subcomp value=\"drop\"/></bullet_subcomp>");
    Shots *pShots = GetShots();
    SubCtl *pCtl = Controller<SubCtl>(L"bc", pShots);
    ASSERT_NE(nullptr, pCtl);
    // No head item is set in this document, yet the bullet still gets a container, because the
    // trail has to keep its progress for each bullet.
    Bullet *b = pShots->SpawnBullet(K3DVector(0, 0, 0), K3DVector(0, 0, 3), 1.0f, nullptr);
    ASSERT_NE(nullptr, pShots->FindAttachment(b, &SubCtl::Container::m_RuntimeClass)) << "a drop counter";
    // Drops at ages 0, 0.2, 0.4, 0.6: one per update at most, at the
    // bullet's position, along its flight, without random parts.
    const float ages[] = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 5.0f};
    // With the default interval of 0.2, age 0.1 adds nothing and age 0.2 adds the second drop. The
    // jump from 0.6 to 5.0 spans many intervals but adds a single drop, 4 to 5.
    const uint32_t counts[] = {1, 1, 2, 2, 3, 3, 4, 5};
    for (size_t i = 0; i < sizeof(ages) / sizeof(ages[0]); ++i)
    {
        // Keeps the bullet where its speed of 3 along z would have it. At age 5 that is z = 15,
        // the place expected of the last drop.
        b->m_position = K3DVector(0, 0, 3.0 * ages[i]);
        UpdateAt(pShots, b, ages[i]);
        ASSERT_EQ(counts[i], pCtl->GetRunningCount(SubCtl::roleDrop)) << ages[i];
    }
    // Index 4 is the drop made last: the running list grows at its end, unlike the sound item's
    // instances.
    K3DSceneSpaceInfo *pLast = Record(pCtl->GetRunningAt(SubCtl::roleDrop, 4));
    ExpectNear(pLast->m_vLocal, 0, 0, 15, "drop position");
    ExpectNear(K3DVector(pLast->m_matLocal.m00, pLast->m_matLocal.m11, pLast->m_matLocal.m22), 1, 1, 1, "drop");

    // With a set state word: the offset of three draws, then the rotation
    // of six and the zoom of the seventh.
    pCtl->SetParameterVector(SubCtl::paramDropRndPos, K3DVector(2, 4, 8));
    pCtl->SetParameterReal(SubCtl::paramDropRndZoom, 0.5);
    // A known state lets the test repeat the controller's draws itself, so it has to call the
    // generator in the same order and just as often.
    pCtl->SetRandomState(777);
    uint32_t s = 777;
    // The first draw belongs to z and the third to x, as the expected offset below shows. The
    // declarators are evaluated from left to right, so r1 really is the first draw.
    const double r1 = (int32_t)k3dRandomStep(s), r2 = (int32_t)k3dRandomStep(s), r3 = (int32_t)k3dRandomStep(s);
    // The angle ranges are still zero, but their six draws are made all the same. Leaving them out
    // would shift the zoom to another draw.
    for (int i = 0; i < 6; ++i)
        k3dRandomStep(s);
    // Read as a signed 32-bit number and divided by 2^31, a draw lies in [-1, 1). A draw of 2^30
    // gives 0.5, and with the range of 0.5 the zoom is 1.25.
    const double zoom = 1 + (double)(int32_t)k3dRandomStep(s) * 0.5 / 2147483648.0;
    b->m_position = K3DVector(0, 0, 0);
    UpdateAt(pShots, b, 100.0f);
    // The five earlier drops are still running, so this one is the sixth. The equal state words
    // below show that exactly ten draws were made.
    ASSERT_EQ(6u, pCtl->GetRunningCount(SubCtl::roleDrop));
    EXPECT_EQ(s, pCtl->GetRandomState());
    K3DSceneSpaceInfo *pDrop = Record(pCtl->GetRunningAt(SubCtl::roleDrop, 5));
    // Along +Z the drop's frame is the identity, so the offset stays.
    ExpectNear(pDrop->m_vLocal, r3 * 2 / 2147483648.0, r2 * 4 / 2147483648.0, r1 * 8 / 2147483648.0, "offset", 1e-9);
    EXPECT_NEAR(zoom, pDrop->m_matLocal.m00, 1e-9);

    // Random angles: the drop's matrix stays a rotation scaled by its zoom
    // (orthogonal columns of the zoom's length, determinant zoom³).
    pCtl->SetParameterVector(SubCtl::paramDropRndAngle1, K3DVector(10, 20, 30));
    pCtl->SetParameterVector(SubCtl::paramDropRndAngle2, K3DVector(40, 50, 60));
    for (int i = 0; i < 20; ++i)
    {
        // The zoom is the tenth draw: three for the offset, six angles.
        uint32_t w0 = pCtl->GetRandomState();
        // Looks ahead on a copy of the state, before the update. After ten steps the word itself
        // is the draw the zoom uses, so the zoom is known before the drop exists.
        for (int k = 0; k < 10; ++k)
            k3dRandomStep(w0);
        const double z = 1 + (double)(int32_t)w0 * 0.5 / 2147483648.0;
        UpdateAt(pShots, b, 100.0f + i);
        // The newest drop is last, so n - 1 has to be the one made by the update just above. A
        // pass that added no drop would be compared with the wrong zoom.
        const uint32_t n = pCtl->GetRunningCount(SubCtl::roleDrop);
        const K3DMatrix &m = Record(pCtl->GetRunningAt(SubCtl::roleDrop, n - 1))->m_matLocal;
        // Gathers the matrix by columns, which are the drop's axes: c[0] holds m00, m10 and m20.
        const double c[3][3] = {{m.m00, m.m10, m.m20}, {m.m01, m.m11, m.m21}, {m.m02, m.m12, m.m22}};
        for (int a = 0; a < 3; ++a)
            for (int e = 0; e < 3; ++e)
            {
                // A column with itself gives the squared zoom and two different columns give 0.
                // For a zoom of 1.25 that is 1.5625 and 0.
                const double dot = c[a][0] * c[e][0] + c[a][1] * c[e][1] + c[a][2] * c[e][2];
                EXPECT_NEAR(a == e ? z * z : 0.0, dot, 1e-9) << i;
            }
        // The dot products would also accept a mirrored frame. The determinant has to be +zoom³,
        // 1.953125 for a zoom of 1.25, which rules that out.
        EXPECT_NEAR(z * z * z, m.Determinant(), 1e-9) << i;
    }

    // Zooms spread over [0.5, 1.5).
    double lo = 2, hi = 0, sum = 0;
    uint32_t w = 99;
    for (int i = 0; i < 10000; ++i)
    {
        // Steps ten draws for one sample, as a drop does, so the spread is measured on the draws
        // that a zoom would really get.
        for (int k = 0; k < 10; ++k)
            k3dRandomStep(w);
        const double z = 1 + (double)(int32_t)w * 0.5 / 2147483648.0;
        lo = std::min(lo, z);
        hi = std::max(hi, z);
        sum += z;
    }
    EXPECT_GE(lo, 0.5);
    EXPECT_LT(hi, 1.5);
    EXPECT_LT(lo, 0.51);
    EXPECT_GT(hi, 1.49);
    // The mean of 10000 even samples over a width of 1 has a standard deviation of about 0.003, so
    // 0.01 leaves room. The seed is fixed, so the result does not vary between runs.
    EXPECT_NEAR(1.0, sum / 10000, 0.01);
}

TEST_F(BulletControllersTest, FinishedInstancesGoBackToTheirOwnItems)
{
    PlayWith(nolvix_test::SubCompositionElement(L"a", L"<ref_composition value=\"child\"/>") +
                 nolvix_test::SubCompositionElement(L"b", L"<ref_composition value=\"child\"/>"),
             L"<bullet_subcomp id=\"bc\"><fire_effect_subcomp value=\"a\"/></bullet_subcomp>");
    Shots *pShots = GetShots();
    SubCtl *pCtl = Controller<SubCtl>(L"bc", pShots);
    ASSERT_NE(nullptr, pCtl);
    Sub *pA = ItemAs<Sub>(L"a");
    Sub *pB = ItemAs<Sub>(L"b");
    Bullet *b = pShots->SpawnBullet(K3DVector(0, 0, 0), K3DVector(0, 0, 1), 1.0f, nullptr);
    ASSERT_EQ(1u, pCtl->GetRunningCount(SubCtl::roleFireEffect));
    SC::Composition *pInstance = pCtl->GetRunningAt(SubCtl::roleFireEffect, 0);
    ASSERT_TRUE(pA->HasInstance(pInstance));

    // The role moves to "b"; the instance of "a" finishes and goes back to
    // "a", not to "b".
    pCtl->SetParameterString(SubCtl::paramFireEffectSubcomp, L"b");
    EXPECT_EQ(pB, pCtl->GetRoleItem(SubCtl::roleFireEffect));
    // The instance still plays, so it stays in the role's running list although the role now names
    // another item.
    UpdateAt(pShots, b, 0.1f);
    EXPECT_EQ(1u, pCtl->GetRunningCount(SubCtl::roleFireEffect)) << "still playing";
    // Stopping the instance does not give it back by itself; the next update finds it finished and
    // returns it.
    pInstance->SetPlayState(false, false);
    UpdateAt(pShots, b, 0.2f);
    EXPECT_EQ(0u, pCtl->GetRunningCount(SubCtl::roleFireEffect));
    EXPECT_FALSE(pA->HasInstance(pInstance));

    // A role without an item still gives its running instances back.
    pShots->SpawnBullet(K3DVector(0, 0, 0), K3DVector(0, 0, 1), 1.0f, nullptr);
    // The list was emptied above, so index 0 is the instance of the new shot, made by "b".
    SC::Composition *pOfB = pCtl->GetRunningAt(SubCtl::roleFireEffect, 0);
    ASSERT_TRUE(pB->HasInstance(pOfB));
    pCtl->SetParameterString(SubCtl::paramFireEffectSubcomp, L"");
    // This instance was not stopped, unlike the first one. Clearing the role's item is enough for
    // the next update to take it off the list and hand it back.
    UpdateAt(pShots, b, 0.3f);
    EXPECT_EQ(0u, pCtl->GetRunningCount(SubCtl::roleFireEffect));
    EXPECT_FALSE(pB->HasInstance(pOfB));
}

TEST_F(BulletControllersTest, AHeadOutlivingItsItem)
{
    PlayWith(nolvix_test::SubCompositionElement(L"head", L"<ref_composition value=\"child\"/>"),
             L"<bullet_subcomp id=\"bc\"><bullet_subcomp value=\"head\"/></bullet_subcomp>");
    Shots *pShots = GetShots();
    SubCtl *pCtl = Controller<SubCtl>(L"bc", pShots);
    ASSERT_NE(nullptr, pCtl);
    Bullet *b = pShots->SpawnBullet(K3DVector(0, 0, 0), K3DVector(0, 0, 1), 1.0f, nullptr);
    SubCtl::Container *pContainer =
        static_cast<SubCtl::Container *>(pShots->FindAttachment(b, &SubCtl::Container::m_RuntimeClass));
    ASSERT_NE(nullptr, pContainer);
    // Shows that the reference is set before the deletion, so the null found afterwards is due to
    // the item going.
    ASSERT_NE(nullptr, pContainer->GetItem());
    // The item goes while the bullet flies: the container's reference lets
    // go with it, so neither the update nor the bullet's end touches it.
    SC::ItemSerializer *pHead = Comp().FindItemInScope(L"head");
    ASSERT_NE(nullptr, pHead);
    SC::SpaceSerializer *pParent = dynamic_cast<SC::SpaceSerializer *>(pHead->GetParentSerializer());
    // pHead is not to be used after this call, as the item it points to is gone. The checks below
    // ask the container and the controller instead.
    ASSERT_EQ(0, Comp().DeleteChild(pParent, pHead));
    EXPECT_EQ(nullptr, pContainer->GetItem());
    EXPECT_EQ(nullptr, pCtl->GetRoleItem(SubCtl::roleBullet));
    // Runs the two paths that would use the item, moving the head and giving it back when the
    // bullet is freed, while the container's reference is null.
    UpdateAt(pShots, b, 0.1f);
    pShots->KillBullet(b);
    pShots->K3DBulletItemInterface::Update(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 0.0f);
    EXPECT_EQ(0u, pShots->GetBulletCount());
}

namespace {

// FNV-1a over the bytes.
uint64_t Digest(const void *p, size_t n, uint64_t h = 1469598103934665603ull)
{
    // The third argument can be an earlier result, so several blocks chain into one value as if
    // their bytes stood in a row. Their order therefore matters.
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

} // namespace

// A composition with a battery and all four bullet controllers, every seed
// set: what the controllers produce frame by frame (the beams written into
// the target, the emitter's particles, the sounds started and the
// sub-composition instances placed) is the same in two runs.
class BulletDeterminismTest : public BulletControllersTest
{
protected:
    // Returns one digest for each frame, or an empty list when an item is not found; the size
    // check in the test then reports it.
    std::vector<uint64_t> Run(int nFrames)
    {
        // Set before the document is played, so that whatever draws from the generator while items
        // are built gets the same numbers in both runs.
        m_manager.GetRandomGenerator().SetState(4242);
        // The battery fires the shots and the controllers on "shots" react. Both beam renderers
        // write into the same target, and "sparks" has an emission count of 0, which leaves its
        // particles to the "bp" controller.
        PlayWith(L"<mesh_buffer id=\"target\"><dynamic_mesh value=\"dynamic\"/><material_count value=\"1\"/>"
                 L"</mesh_buffer><particle_emitter id=\"sparks\"><emission_count value=\"0\"/></particle_emitter>"
                 L"<sound_item id=\"snd\"><max_instance value=\"0\"/></sound_item>" +
                     nolvix_test::SubCompositionElement(L"fx", L"<ref_composition value=\"child\"/>") +
                     L"<battery id=\"gun\"><bullet_item value=\"shots\"/><interval value=\"7\"/>"
                     L"<fire_count value=\"3\"/><direction value=\"1 0.2 0\"/><speed value=\"20\"/></battery>",
                 L"<beam_renderer id=\"bolt\"><render_target value=\"target\"/><thunder_count value=\"2\"/>"
                 L"</beam_renderer><beam_renderer id=\"tube\"><render_target value=\"target\"/>"
                 L"<shape_type value=\"tube\"/></beam_renderer>"
                 L"<bullet_particle id=\"bp\"><particle_target value=\"sparks\"/><timing value=\"flight\"/>"
                 L"<gen_count value=\"30\"/></bullet_particle>"
                 L"<bullet_sound id=\"bs\"><fire_sound value=\"snd\"/></bullet_sound>"
                 L"<bullet_subcomp id=\"bc\"><drop_subcomp value=\"fx\"/><drop_rnd_pos value=\"1 1 1\"/>"
                 L"<drop_rnd_zoom value=\"0.5\"/></bullet_subcomp>");
        Shots *pShots = GetShots();
        K3DMeshBufferItemSerializer *pTarget = ItemAs<K3DMeshBufferItemSerializer>(L"target");
        PS_ *pSparks = ItemAs<PS_>(L"sparks");
        SI *pSound = ItemAs<SI>(L"snd");
        SubCtl *pSub = Controller<SubCtl>(L"bc", pShots);
        EXPECT_TRUE(pShots != nullptr && pTarget != nullptr && pSparks != nullptr && pSound != nullptr &&
                    pSub != nullptr);
        // A fatal gtest assertion cannot be used in a function that returns a value. The check
        // above therefore only records the failure, and this one leaves before a null pointer is
        // used.
        if (pShots == nullptr || pTarget == nullptr || pSparks == nullptr || pSound == nullptr || pSub == nullptr)
            return {};
        // The states are set after the document is played and before the first step, so they
        // replace whatever the objects were created with. Distinct values keep the two renderers
        // from drawing the same numbers.
        Controller<K3DBulletRenderController>(L"bolt", pShots)->SetRandomState(99);
        Controller<K3DBulletRenderController>(L"tube", pShots)->SetRandomState(98);
        pSparks->SetRandomState(97);
        std::vector<uint64_t> digests;
        uint32_t nBeamVertices = 0;
        for (int frame = 0; frame < nFrames; ++frame)
        {
            // The order matters: advance one frame, prepare the target, let the shots react to the
            // render scene, and read the buffer last so that it holds this frame's beams.
            m_run->Step(1);
            pTarget->PrepareFrame(&m_run->Scene());
            pShots->NotifyRenderScene(&m_run->Scene());
            // Starting from the frame number gives frames with equal content different digests.
            uint64_t h = Digest(&frame, sizeof(frame));
            K3DVertexBuffer *pBuffer = pTarget->GetDynamicBuffer();
            for (uint32_t m = 0; pBuffer != nullptr && m < pBuffer->GetMeshCount(); ++m)
            {
                // The buffer is asked twice: first with counts of 0 to learn how many vertices the
                // mesh has, then with an array of that size to copy them.
                K3DVertexBufferInterface::MeshInfo info{};
                if (pBuffer->GetMeshInfoAt(info, m, 0, 0, 0) != 0)
                    continue;
                std::vector<K3DFloatVector4> vertices(info.countVertex);
                info.pvVertex = vertices.data();
                if (pBuffer->GetMeshInfoAt(info, m, info.countVertex, 0, 0) == 0)
                    h = Digest(vertices.data(), vertices.size() * sizeof(K3DFloatVector4), h);
                nBeamVertices += info.countVertex;
            }
            KSystem::KArray<PS_::Particle> particles;
            pSparks->CopyParticles(particles);
            // Hashes six floats starting at the position, not the whole particle, so differences
            // elsewhere in the record go unseen.
            for (uint32_t i = 0; i < particles.GetLength(); ++i)
                h = Digest(particles.GetBuffer()[i].position, sizeof(float) * 6, h);
            // For the sounds the number of instances enters the digest, not their places or
            // volumes.
            const uint32_t nSounds = pSound->GetInstanceCount();
            h = Digest(&nSounds, sizeof(nSounds), h);
            // A drop adds its matrix first and its position second, since the inner call is
            // evaluated as the start value of the outer one. Instances without a record are left
            // out.
            for (uint32_t i = 0; i < pSub->GetRunningCount(SubCtl::roleDrop); ++i)
                if (K3DSceneSpaceInfo *pRecord = Record(pSub->GetRunningAt(SubCtl::roleDrop, i)))
                    h = Digest(&pRecord->m_vLocal, sizeof(K3DVector),
                               Digest(&pRecord->m_matLocal, sizeof(K3DMatrix), h));
            digests.push_back(h);
        }
        // Two runs that drew nothing would agree as well. These two checks make sure that the
        // digests cover real beams and real shots.
        EXPECT_GT(nBeamVertices, 0u) << "the beams were drawn";
        EXPECT_GT(pShots->GetNextId(), 10u) << "the battery fired";
        return digests;
    }
    // Run can use this name although it is declared below it, since member function bodies see the
    // whole class.
    typedef K3DParticleSerializer PS_;
};

TEST_F(BulletDeterminismTest, TwoRunsAgreeFrameByFrame)
{
    const std::vector<uint64_t> first = Run(600);
    // Taking the fixture down and setting it up by hand gives the second run a fresh one within
    // the same test. The pairs still match, as gtest makes the first SetUp and the last TearDown
    // call.
    TearDown();
    SetUp();
    const std::vector<uint64_t> second = Run(600);
    ASSERT_EQ(600u, first.size());
    ASSERT_EQ(first.size(), second.size());
    // Stops at the first frame that differs, which is where to start looking, since later frames
    // usually differ as a consequence.
    for (size_t i = 0; i < first.size(); ++i)
        ASSERT_EQ(first[i], second[i]) << "frame " << i;
}
