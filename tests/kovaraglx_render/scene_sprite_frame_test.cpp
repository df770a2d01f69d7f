// The scene sprite's frame: the order of the update, the preparation and its
// item-sprite list, the view of the drawing thread, the eye of each paint
// pass; the named maps; the one lock and the destructor's detach.
#include "base/nsl_win32.h"
#include "common/kovaraglx/render/kglx3d_scene_sprite.h"

#include "common/kovaragl/window/kgl_window_view_framework.h"
#include "common/kovaraglx/render/kglx_sprite_depth_drawer.h"
#include "scene_sprite_test_support.h"
#include "tests/support/kovaragl/scripted_vr_view_producer.h"
#include "tests/support/trace_capture.h"
#include "tests/threed/support/recording_render_context.h"
#include "win32/kovara/ksys_synchronism.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace KovaraGL;
using namespace scene_sprite_test;
using threed_test::RecordingRenderContext;

// Logs before calling the base, so the entry's place in the log is the moment the update of the
// item sprite is entered.
class LoggedItemSprite : public K3DSceneItemSprite
{
public:
    explicit LoggedItemSprite(Log &log) : m_log(log) {}
    void UpdateFrame(uint32_t nElapsed) override
    {
        m_log.push_back("item sprite");
        K3DSceneItemSprite::UpdateFrame(nElapsed);
    }
    Log &m_log;
};

class LoggedItem : public K3DSceneItem
{
public:
    // The reference is kept and not copied, so the Log has to outlive the item.
    explicit LoggedItem(Log &log) : m_log(log) { ModifyFlags(flagUpdated, 0); }
    void Update(K3DScene *, uint32_t) override { m_log.push_back("scene"); }
    Log &m_log;
};

class LoggedSprite : public KGLSprite
{
public:
    explicit LoggedSprite(Log &log) : m_log(log) {}
    void UpdateFrame(uint32_t nElapsed) override
    {
        m_log.push_back("tree");
        KGLSprite::UpdateFrame(nElapsed);
    }
    void PostUpdateFrame() override { m_log.push_back("child prepared"); }
    // A null rectangle stands for the whole sprite. The base is not called, so an invalidation
    // that arrives here ends in the log.
    void InvalidateRect(const KGLSpriteRect *pRect) override
    {
        m_log.push_back(pRect == nullptr ? "invalidate whole" : "invalidate part");
    }
    Log &m_log;
};

// The parent is not updated itself, so the "tree" entry comes from the logged child below the
// scene sprite, while the invalidation is logged at the parent's InvalidateRect. Building the tree
// may log as well, hence the clear before the first update.
TEST(SceneSpriteFrame, UpdateRunsItemSpritesThenSceneThenTree)
{
    Log log;
    LoggedSprite parent(log);
    auto *pSprite = new K3DSceneSprite;
    parent.AddChild(pSprite);
    LoggedItemSprite itemSprite(log);
    pSprite->AttachItemSprite(&itemSprite);
    pSprite->GetRootSpace().AddItem(new LoggedItem(log));
    pSprite->AddChild(new LoggedSprite(log));
    log.clear();
    pSprite->UpdateFrame(16);
    EXPECT_EQ((Log{"item sprite", "scene", "tree"}), log);
    log.clear();
    // Invalidate just marks the sprite as pending: nothing reaches the log until the next
    // UpdateFrame, which passes one whole invalidation on after the tree and drops the mark. The
    // third update shows that it is not repeated.
    pSprite->Invalidate();
    EXPECT_TRUE(pSprite->IsRedrawPending());
    EXPECT_TRUE(log.empty());
    pSprite->UpdateFrame(16);
    EXPECT_FALSE(pSprite->IsRedrawPending());
    EXPECT_EQ((Log{"item sprite", "scene", "tree", "invalidate whole"}), log);
    log.clear();
    pSprite->UpdateFrame(16);
    EXPECT_EQ((Log{"item sprite", "scene", "tree"}), log);
    pSprite->GetRootSpace().RemoveAllItems();
}

// An item sprite that, while it is prepared, also enters a second one that
// dies before the preparation ends.
class GoneDuringPreparation : public K3DSceneItemSprite
{
public:
    // The base preparation is finished before the short-lived sprite is attached. Deleting that
    // sprite must also take its entry out, or the list would keep a dangling pointer that the
    // count of two further down would expose.
    void PrepareFrame(K3DScene *pScene) override
    {
        K3DSceneItemSprite::PrepareFrame(pScene);
        auto *pGone = new K3DSceneItemSprite;
        SceneSpriteOf(pScene)->AttachItemSprite(pGone);
        delete pGone;
    }
};

TEST(SceneSpriteFrame, PreparationRebuildsTheItemSpriteListForTheSceneCamera)
{
    Log log;
    K3DSceneSprite sprite;
    K3DSceneCamera *pCamera = LookDownZ(sprite);
    auto *pFirst = new GoneDuringPreparation;
    auto *pSecond = new K3DSceneItemSprite;
    sprite.GetRootSpace().AddItem(pFirst);
    sprite.GetRootSpace().AddItem(pSecond);
    sprite.AddChild(new LoggedSprite(log));
    // Entered by hand before the preparation and ahead of pFirst. Were the list appended to
    // instead of rebuilt, pSecond would appear twice or stand first; the rebuilt list follows the
    // order of the root space, pFirst then pSecond.
    sprite.AttachItemSprite(pSecond);
    sprite.PostUpdateFrame();
    EXPECT_EQ(pCamera, sprite.GetCurrentCamera());
    // No second pass over the children.
    EXPECT_TRUE(log.empty());
    ASSERT_EQ(2u, sprite.GetItemSpriteCount());
    EXPECT_EQ(pFirst, sprite.GetItemSpriteAt(0));
    EXPECT_EQ(pSecond, sprite.GetItemSpriteAt(1));
    // A second preparation of the same scene must again give two entries, not four.
    sprite.PostUpdateFrame();
    EXPECT_EQ(2u, sprite.GetItemSpriteCount());
    // The item leaves the space before it is deleted, and the next preparation then yields a list
    // of one without touching the freed sprite.
    sprite.GetRootSpace().RemoveItem(pFirst);
    delete pFirst;
    sprite.PostUpdateFrame();
    ASSERT_EQ(1u, sprite.GetItemSpriteCount());
    EXPECT_EQ(pSecond, sprite.GetItemSpriteAt(0));
    sprite.EndFrame();
}

TEST(SceneSpriteFrame, DrawSelectsTheThreadsViewAndPostPaintEndsTheFrame)
{
    K3DSceneSprite sprite;
    K3DSceneCamera *pCamera = LookDownZ(sprite);
    nolvix_test::ScriptedVRViewProducer producer;
    K3DSceneCamera viewCamera;
    K3DSceneSprite::ViewRecord record;
    record.pCamera = &viewCamera;
    sprite.AddView(&producer, record);
    // This selection lives outside the sprite, so it is set back to null below, before the
    // producer goes out of scope.
    KGLWindowViewFramework::SetCurrentSecondaryViewProducer(&producer);
    sprite.Draw(0);
    EXPECT_EQ(&producer, sprite.GetCurrentViewKey());
    EXPECT_EQ(&viewCamera, sprite.GetCurrentCamera());
    // Ending the frame clears both the view key and the camera, so neither carries over into the
    // next draw.
    sprite.OnPostPaint(0);
    EXPECT_EQ(nullptr, sprite.GetCurrentViewKey());
    EXPECT_EQ(nullptr, sprite.GetCurrentCamera());
    KGLWindowViewFramework::SetCurrentSecondaryViewProducer(nullptr);
    sprite.Draw(0);
    // With no producer selected, Draw falls back to the camera that LookDownZ set on the scene.
    EXPECT_EQ(pCamera, sprite.GetCurrentCamera());
    sprite.OnPostPaint(0);
}

TEST(SceneSpriteFrame, PaintPassesBecomeTheScenesEye)
{
    K3DSceneSprite sprite;
    LookDownZ(sprite);
    // Pairs of paint pass and expected eye. Passes 0 and 1 are the eyes themselves; pass 2 names
    // no eye and gives -1, the same as pass -1.
    const int passes[][2] = {{0, 0}, {1, 1}, {2, -1}, {-1, -1}};
    for (const auto &pass : passes)
    {
        RecordingRenderContext context;
        sprite.PaintChildren(&context, nullptr, pass[0]);
        EXPECT_EQ(pass[1], sprite.GetCurrentEye()) << "pass " << pass[0];
        // The scene's render ran inside the context's pushed transformation,
        // offered through CallFunction first.
        ASSERT_FALSE(context.m_calls.empty());
        // A starts-with test: rfind with position 0 can match at index 0 alone, and gives npos for
        // a first call of another name.
        EXPECT_EQ(0u, context.m_calls.front().rfind("CallFunction", 0));
    }
}

TEST(SceneSpriteNames, NamedSpacesAndItemsSortByCodeUnitsAndKeepEqualNames)
{
    K3DSceneSprite sprite;
    auto *pA = new K3DSceneSpace, *pB = new K3DSceneSpace, *pC = new K3DSceneSpace, *pD = new K3DSceneSpace;
    sprite.GetRootSpace().AddSpace(pA);
    sprite.GetRootSpace().AddSpace(pB);
    sprite.GetRootSpace().AddSpace(pC);
    sprite.GetRootSpace().AddSpace(pD);
    // U+10000 is D800 DC00 in UTF-16: it sorts below U+FF5E.
    sprite.AddNamedSpace(L"\uFF5E", pA);
    sprite.AddNamedSpace(L"\U00010000", pB);
    sprite.AddNamedSpace(L"b", pC);
    // An equal name does not replace the earlier entry. Both stay, in the order they were added,
    // so pC is at 0 and pD at 1. After them come the names starting with D800 and FF5E.
    sprite.AddNamedSpace(L"b", pD);
    ASSERT_EQ(4u, sprite.GetNamedSpaceCount());
    EXPECT_EQ(pC, sprite.GetNamedSpaceAt(0)->pObject);
    EXPECT_EQ(pD, sprite.GetNamedSpaceAt(1)->pObject);
    EXPECT_EQ(pB, sprite.GetNamedSpaceAt(2)->pObject);
    EXPECT_EQ(pA, sprite.GetNamedSpaceAt(3)->pObject);
    EXPECT_EQ(pA, sprite.FindNamedSpace(L"\uFF5E"));
    EXPECT_EQ(pB, sprite.FindNamedSpace(L"\U00010000"));
    EXPECT_EQ(nullptr, sprite.FindNamedSpace(L"c"));
    // Removal by space takes the space out of its parent too.
    sprite.RemoveSpace(pD);
    // Both counts go from 4 to 3. The name "b" still finds pC, so the entry was chosen by its
    // object and not by its name.
    EXPECT_EQ(3u, sprite.GetNamedSpaceCount());
    EXPECT_EQ(3u, sprite.GetRootSpace().GetSpaceCount());
    EXPECT_EQ(pC, sprite.FindNamedSpace(L"b"));
    // Removal does not free the space; the test deletes it once neither the map nor the root
    // refers to it.
    delete pD;
    // Removal by name also takes the space out of the root, from 3 spaces to 2, and again leaves
    // the deletion to the caller.
    sprite.RemoveNamedSpace(L"b");
    EXPECT_EQ(nullptr, sprite.FindNamedSpace(L"b"));
    EXPECT_EQ(2u, sprite.GetRootSpace().GetSpaceCount());
    delete pC;

    auto *pItem = new K3DSceneItem;
    sprite.GetRootSpace().AddItem(pItem);
    sprite.AddNamedItem(L"item", pItem);
    EXPECT_EQ(pItem, sprite.FindNamedItem(L"item"));
    // Clears both maps and takes the named objects out of the root: the two spaces left, pA and
    // pB, and the one item.
    sprite.RemoveAllNamed();
    EXPECT_EQ(0u, sprite.GetNamedSpaceCount());
    EXPECT_EQ(0u, sprite.GetNamedItemCount());
    EXPECT_EQ(0u, sprite.GetRootSpace().GetSpaceCount());
    EXPECT_EQ(0u, sprite.GetRootSpace().GetItemCount());
    EXPECT_EQ(nullptr, sprite.FindNamedItem(L"item"));
}

TEST(SceneSpriteLock, SceneAndSpriteShareOneLock)
{
    // Declared before the sprite so that it is destroyed after it.
    KSystem::KSharableMutex mutex;
    ASSERT_EQ(0, mutex.Create());
    K3DSceneSprite sprite;
    sprite.SetLock(&mutex);
    // Calls through this reference use the scene's side of the object. Lock and Unlock are mixed
    // across both sides on purpose: the count reaches 2 with one lock from each and returns to 0,
    // which needs one shared mutex and one shared count.
    K3DScene &scene = sprite;
    EXPECT_EQ(&mutex, scene.GetMutex());
    EXPECT_EQ(0, scene.Lock(-1));
    EXPECT_EQ(1, sprite.GetLockCount());
    EXPECT_EQ(0, sprite.Lock(-1));
    EXPECT_EQ(2, scene.GetLockCount());
    scene.Unlock();
    sprite.Unlock();
    EXPECT_EQ(0, scene.GetLockCount());
    sprite.SetLock(nullptr);
    sprite.SetLock(KSystem::CreateGlobalMutex());
}

TEST(SceneSpriteLock, EnableDepthDrawerInstallsOneForTheSprite)
{
    K3DSceneSprite sprite;
    sprite.EnableDepthDrawer();
    // DynamicCast gives null for a drawer of another class, so the assertion below checks the type
    // as well as the presence.
    auto *pDrawer =
        static_cast<KGLSpriteDepthDrawer *>(sprite.GetDrawer()->DynamicCast(&KGLSpriteDepthDrawer::m_RuntimeClass));
    ASSERT_NE(nullptr, pDrawer);
    EXPECT_EQ(&sprite, pDrawer->GetSprite());
    // Enabling twice must still leave a drawer. It is fetched anew, since pDrawer need not be the
    // current one after this call.
    sprite.EnableDepthDrawer();
    EXPECT_NE(nullptr, sprite.GetDrawer());
}

// A sprite destroyed while another thread holds its lock past the time-out
// is still taken out of its parent's child list before it is freed.  The
// hold outlasts the time-outs of the sprite and of the classes below it.
template <class Sprite> void DestroyUnderHeldLock(const char *pszSource)
{
    KSystem::KSharableMutex mutex;
    ASSERT_EQ(0, mutex.Create());
    KGLSprite parent;
    parent.SetLock(&mutex);
    auto *pSprite = new Sprite;
    pSprite->SetLock(&mutex);
    parent.AttachChild(pSprite);
    ASSERT_EQ(1u, parent.GetChildCount());
    std::atomic<bool> bHeld{false};
    // The hold has to come from a second thread, because the lock nests within one thread and
    // would not stop the delete there.
    std::thread holder([&] {
        mutex.Wait(-1);
        bHeld = true;
        ::Sleep(400);
        mutex.Release();
    });
    // Waits until the mutex is really taken; otherwise the delete could win the race and never
    // meet the time-out.
    while (!bHeld)
        ::Sleep(1);
    nolvix_test::TraceCapture trace;
    delete pSprite;
    // Joined before the checks and before the mutex and flag, which the thread uses by reference,
    // go out of scope.
    holder.join();
    EXPECT_EQ(0u, parent.GetChildCount());
    // The trace shows that the destructor did run into the time-out, so the empty child list was
    // not reached by simply getting the lock.
    EXPECT_NE(std::string::npos, trace.Text().find(pszSource)) << trace.Text();
}

TEST(SceneSpriteLock, DestroyedUnderAHeldLockLeavesItsParent)
{
    // The text stops at the opening parenthesis, so whatever the trace prints after it is not
    // compared.
    DestroyUnderHeldLock<K3DSceneSprite>("timeout lock at kglx3d_scene_sprite(");
}

TEST(SceneSpriteLock, ItemSpriteDestroyedUnderAHeldLockLeavesItsParent)
{
    DestroyUnderHeldLock<K3DSceneItemSprite>("kglx3d_scene_sprite");
}

} // namespace
