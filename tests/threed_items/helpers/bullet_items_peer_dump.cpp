// Helper of bullet_items_peer_test.sh: a played composition whose bullet
// item carries a sub-composition controller with a drop trail and a sound
// controller, both items turned, scaled and moved; random bullets fire,
// move and drop, each drop with the controller's state word set first, and
// every drop's place and the sounds' places are written for
// bullet_items_peer.py to recompute.
//
//   bullet_items_peer_dump OUT COUNT
//
// Lines (doubles with 17 digits):
//   item NAME R(9) t(3): an item's global rotation (row by row) and place
//   drop OPTION SIZE(3) RND_POS(3) RND_ZOOM ANGLE1(3) ANGLE2(3) BULLET_SIZE
//        VELOCITY(3) POSITION(3) STATE STATE_AFTER PLACE(3) MATRIX(9)
//   sound KIND POSITION(3) LOCAL(3): KIND fire or hit
// Exits with 0, or 1 after printing what failed.
#include "base/nsl_win32.h"

#include "tests/support/threed_composer/composition_run.h"
#include "tests/support/threed_items/sub_composition_doubles.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/geometry/k3d_random_step.h"
#include "threed/items/k3d_bullet_sound_controller.h"
#include "threed/items/k3d_bullet_subcomposition_controller.h"
#include "threed/items/k3d_sound_item_serializer.h"
#include "threed/items/k3d_sub_composition_serializer.h"
#include "threed/procedural/k3d_bullet_item.h"

#include <cmath>
#include <cstdio>
#include <string>

using namespace KovaraGL;

namespace {

typedef K3DSceneComposer SC;
typedef K3DBulletSubCompositionController SubCtl;
typedef K3DBulletSoundController SoundCtl;
typedef K3DBulletItemInterface::Bullet Bullet;

// Takes the next draw from the caller's state word. The drawing helpers here share that one word
// by reference, so a draw added or moved shifts the values that come after it.
double Signed(uint32_t &state)
{
    return k3dRandomSigned(state);
}

K3DVector DrawVector(uint32_t &state, double scale)
{
    // Three separate declarators are evaluated left to right, so x takes the first draw, y the
    // second and z the third. Written straight into the constructor call, the order of the draws
    // would be left to the compiler.
    const double x = Signed(state), y = Signed(state), z = Signed(state);
    return K3DVector(x * scale, y * scale, z * scale);
}

void PutVector(FILE *pOut, const K3DVector &v)
{
    // 17 significant digits bring a double back bit for bit when it is read again. The leading
    // space lets calls follow one another on a line; the caller writes the first word and the line
    // end.
    std::fprintf(pOut, " %.17g %.17g %.17g", v.x, v.y, v.z);
}

void PutMatrix(FILE *pOut, const K3DMatrix &m)
{
    std::fprintf(pOut, " %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g", m.m00, m.m01, m.m02, m.m10, m.m11,
                 m.m12, m.m20, m.m21, m.m22);
}

// Turns, scales and moves the item.
template <class T> void PlaceItem(T *pItem, uint32_t &state)
{
    K3DMatrix m(1, 1, 1);
    m.RotateZ(std::sin(Signed(state) * 3), std::cos(Signed(state) * 3));
    m.RotateX(std::sin(Signed(state) * 3), std::cos(Signed(state) * 3));
    // For a draw between -1 and 1 a factor lies between 0.5 and 2.5, so no axis is flattened or
    // mirrored; a draw of -0.5 gives 1.0.
    m.MagnifyByVector(K3DVector(1.5 + Signed(state), 1.5 + Signed(state), 1.5 + Signed(state)));
    pItem->SetTransformMatrix(m);
    pItem->SetTransformPosition(DrawVector(state, 5));
    // Runs after both setters, so that matrix and position are applied together.
    pItem->ApplyTransform();
}

void PutItem(FILE *pOut, const wchar_t *pwszName, SC::ItemSerializer *pItem)
{
    K3DMatrix R(1, 1, 1);
    K3DVector t;
    pItem->GetGlobalTransform(R, t);
    std::fprintf(pOut, "item %ls", pwszName);
    PutMatrix(pOut, R);
    PutVector(pOut, t);
    std::fprintf(pOut, "\n");
}

// The bullet's position and the place of the item's newest instance.
void PutSound(FILE *pOut, const char *pszKind, const Bullet *b, K3DSoundItemSerializer *pSound)
{
    // Needs at least one instance in the sound item, since index 0 is read unchecked. The main
    // loop calls this only after it has seen the instance count grow by one.
    std::fprintf(pOut, "sound %s", pszKind);
    PutVector(pOut, b->m_position);
    PutVector(pOut, pSound->GetInstanceAt(0)->m_vLocal);
    std::fprintf(pOut, "\n");
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    // Both arguments are required; the program's own name makes the third.
    if (argc != 3)
    {
        std::printf("usage: bullet_items_peer_dump OUT COUNT\n");
        return 1;
    }
    FILE *pOut = _wfopen(argv[1], L"w");
    if (pOut == nullptr)
    {
        std::printf("cannot write the output\n");
        return 1;
    }
    // Text that is not a number gives 0: the loop then runs no case, and the file holds just the
    // two item lines.
    const int nCount = (int)std::wcstol(argv[2], nullptr, 10);
    // The ids in this document are the ones looked up below. Fire and hit sound name the same item
    // "snd", so one instance count serves to check both kinds.
    const std::wstring strDocument = nolvix_test::SceneDocument(
        nolvix_test::CompositionElement(
            L"main", 100000, 60, L"",
            nolvix_test::SubCompositionElement(L"drop", L"<ref_composition value=\"child\"/>") +
                L"<sound_item id=\"snd\"><max_instance value=\"0\"/></sound_item>"
                L"<bullet id=\"shots\"><controllers><bullet_subcomp id=\"bc\"><drop_subcomp value=\"drop\"/>"
                L"</bullet_subcomp><bullet_sound id=\"bs\"><fire_sound value=\"snd\"/><hit_sound value=\"snd\"/>"
                L"</bullet_sound></controllers></bullet>") +
        nolvix_test::CompositionElement(L"child", 10, 60, L"", L""));
    // Declared before the run that takes its address, so it is destroyed after it.
    K3DCompositionManager manager;
    nolvix_test::CompositionRun run(&manager);
    if (run.LoadText(strDocument) != 0 || !run.Create(L"main"))
    {
        std::printf("the composition does not play\n");
        return 1;
    }
    SC::Composition *pMain = run.Composition();
    SC::ItemSerializer *pDropItem = pMain->FindItemInScope(L"drop");
    SC::ItemSerializer *pSoundItem = pMain->FindItemInScope(L"snd");
    SC::ItemSerializer *pShotsItem = pMain->FindItemInScope(L"shots");
    K3DBulletItemSerializer *pShots =
        pShotsItem != nullptr ? KSystem::TypedCast<K3DBulletItemSerializer>(pShotsItem) : nullptr;
    K3DSoundItemSerializer *pSound =
        pSoundItem != nullptr ? KSystem::TypedCast<K3DSoundItemSerializer>(pSoundItem) : nullptr;
    SubCtl *pSub = nullptr;
    SoundCtl *pSoundCtl = nullptr;
    // Controllers are looked up through the bullet item, so both pointers stay null when that item
    // is missing, and the check below catches all such cases at once.
    if (pShots != nullptr)
    {
        if (SC::Controller *p = pShots->FindController(L"bc"))
            pSub = KSystem::TypedCast<SubCtl>(p);
        if (SC::Controller *p = pShots->FindController(L"bs"))
            pSoundCtl = KSystem::TypedCast<SoundCtl>(p);
    }
    if (pDropItem == nullptr || pSound == nullptr || pShots == nullptr || pSub == nullptr || pSoundCtl == nullptr)
    {
        std::printf("the composition lacks its items or controllers\n");
        return 1;
    }
    // A fixed start value, so that a failing case can be met again with the same build. The
    // checker does not need this sequence, as the drawn inputs are written to the file.
    uint32_t state = 130;
    K3DSubCompositionSerializer *pDropSub = KSystem::TypedCast<K3DSubCompositionSerializer>(pDropItem);
    if (pDropSub == nullptr)
    {
        std::printf("the drop item is no sub-composition\n");
        return 1;
    }
    // Both items are placed before the step and the item lines. Those lines are written once and
    // hold for all cases, so nothing in the loop may move the items.
    PlaceItem(pDropSub, state);
    PlaceItem(pSound, state);
    run.Step(1);
    PutItem(pOut, L"drop", pDropItem);
    PutItem(pOut, L"snd", pSoundItem);
    int nResult = 0;
    for (int c = 0; c < nCount && nResult == 0; ++c)
    {
        // The index picks the name handed to the controller, and the same index goes into the drop
        // line as OPTION.
        const int32_t nOption = (int32_t)k3dRandomBounded(state, 2);
        pSub->SetParameterString(SubCtl::paramDropMatrix, SubCtl::s_matrixNames[nOption]);
        const K3DVector size(1 + Signed(state) / 2, 1 + Signed(state) / 2, 1 + Signed(state) / 2);
        pSub->SetParameterVector(SubCtl::paramDropSize, size);
        const K3DVector rndPos = DrawVector(state, 3);
        pSub->SetParameterVector(SubCtl::paramDropRndPos, rndPos);
        // Maps a draw from -1 ... 1 to 0 ... 1; a draw of 0.5 gives 0.75.
        const double zoom = (1 + Signed(state)) / 2;
        pSub->SetParameterReal(SubCtl::paramDropRndZoom, zoom);
        // A quarter of the drops without random angles (no sine or cosine
        // of anything but 0 in their matrices).
        const bool bAngles = k3dRandomBounded(state, 4) != 0;
        const K3DVector angle1 = bAngles ? DrawVector(state, 90) : K3DVector(0, 0, 0);
        const K3DVector angle2 = bAngles ? DrawVector(state, 90) : K3DVector(0, 0, 0);
        pSub->SetParameterVector(SubCtl::paramDropRndAngle1, angle1);
        pSub->SetParameterVector(SubCtl::paramDropRndAngle2, angle2);

        const float fpSize = (float)(1 + Signed(state) / 2);
        const K3DVector at = DrawVector(state, 10), velocity = DrawVector(state, 20);
        // Counted before the spawn, because spawning is what must set off the fire sound: exactly
        // one new instance is expected.
        const uint32_t nSounds = pSound->GetInstanceCount();
        Bullet *b = pShots->SpawnBullet(at, velocity, fpSize, nullptr);
        if (b == nullptr || pSound->GetInstanceCount() != nSounds + 1)
        {
            std::printf("case %d: the bullet or its fire sound is missing\n", c);
            nResult = 1;
            break;
        }
        // Written before the bullet is given its new position, so the line holds the place it was
        // fired from.
        PutSound(pOut, "fire", b, pSound);

        // The bullet moves on; its first update drops.
        b->m_position = DrawVector(state, 10);
        b->m_velocity = DrawVector(state, 20);
        // The word is set on the controller just before the update and written as STATE. The word
        // read back afterwards is STATE_AFTER, which shows whether the drop used up the expected
        // draws.
        const uint32_t nWord = k3dRandomStep(state);
        pSub->SetRandomState(nWord);
        const uint32_t nDrops = pSub->GetRunningCount(SubCtl::roleDrop);
        b->m_age = 0;
        Bullet *bullets[1] = {b};
        // The listeners are called directly instead of stepping the composition, so the position
        // and velocity set above are the ones the drop sees.
        for (uint32_t i = 0; i < pShots->GetListenerCount(); ++i)
            pShots->GetListener(i)->OnUpdate(pShots, 0.0f, bullets, 1);
        const uint32_t nNow = pSub->GetRunningCount(SubCtl::roleDrop);
        // The last running entry is taken as the new drop, and only if the count grew; this also
        // keeps nNow - 1 from wrapping below zero.
        SC::Composition *pDrop = nNow > nDrops ? pSub->GetRunningAt(SubCtl::roleDrop, nNow - 1) : nullptr;
        K3DSceneSpaceInfo *pRecord = pDrop != nullptr ? pDrop->GetItemRecord() : nullptr;
        if (pRecord == nullptr)
        {
            std::printf("case %d: no drop\n", c);
            nResult = 1;
            break;
        }
        std::fprintf(pOut, "drop %d", nOption);
        PutVector(pOut, size);
        PutVector(pOut, rndPos);
        std::fprintf(pOut, " %.17g", zoom);
        PutVector(pOut, angle1);
        PutVector(pOut, angle2);
        // The size is a float; widening it to double is exact, so the digits give the very value
        // the bullet carries.
        std::fprintf(pOut, " %.17g", (double)b->m_size);
        PutVector(pOut, b->m_velocity);
        PutVector(pOut, b->m_position);
        std::fprintf(pOut, " %u %u", nWord, pSub->GetRandomState());
        PutVector(pOut, pRecord->m_vLocal);
        PutMatrix(pOut, pRecord->m_matLocal);
        std::fprintf(pOut, "\n");

        // A hit sounds where the bullet is now.
        const uint32_t nBefore = pSound->GetInstanceCount();
        // The hit point is the origin, away from the bullet's drawn position, so a sound placed at
        // the point instead of the bullet would show in LOCAL.
        const float point[3] = {0, 0, 0}, normal[3] = {0, 1, 0};
        pSoundCtl->OnHit(pShots, nullptr, nullptr, point, normal, b, 0);
        if (pSound->GetInstanceCount() != nBefore + 1)
        {
            std::printf("case %d: no hit sound\n", c);
            nResult = 1;
            break;
        }
        PutSound(pOut, "hit", b, pSound);
        // Gives the bullet back before the next case spawns its own.
        pShots->FreeBullet(b);
    }
    // Closing flushes the buffered text, so a full disk may show only here; it then turns a
    // passing run into a failure.
    if (std::fclose(pOut) != 0)
        nResult = 1;
    return nResult;
}
