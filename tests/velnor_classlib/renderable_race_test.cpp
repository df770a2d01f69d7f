// A RenderableSprite whose hooks count their calls is stepped and painted
// on one thread while a script thread invalidates it 10^4 times (each
// invalidation asks the sprite for its rectangle): the counts the script
// kept match the hook entries, and no hook ever started while another was
// inside.
#include "classlib_test_natives.h"
#include "script_fixture.h"
#include "support/worker_call.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_classlib_pattern.h"

#include <gtest/gtest.h>

#include <atomic>

namespace ClassLibTest {
namespace {

using namespace Velnor;
using KovaraGL::KGLSprite;

struct RenderableRace
{
    KGLSprite *m_pRoot = nullptr;
    std::atomic<bool> m_bScriptDone{false};
    VelnorTest::TestEvent m_scriptStarted;
    VelnorTest::TestEvent m_painterStopped;
};
RenderableRace *g_pRenderableRace = nullptr;

VNObject *RaceRoot(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return ClassLib::WrapSprite(pContext, g_pRenderableRace->m_pRoot, false);
}

VNObject *RaceStarted(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    g_pRenderableRace->m_scriptStarted.Set();
    return nullptr;
}

// Tells the painter to stop and waits until it has: no hook runs after.
VNObject *RaceScriptDone(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    g_pRenderableRace->m_bScriptDone = true;
    g_pRenderableRace->m_painterStopped.WaitWithin();
    return nullptr;
}

const wchar_t c_wszInvalidator[] = LR"(
var g_nHooks = 0;
var g_nRects = 0;
class Counting extends RenderableSprite {
    boolean getRenderRect(Rect rect) {
        hookEnter();
        g_nHooks++;
        g_nRects++;
        rect.x = 0;
        rect.y = 0;
        rect.w = 8;
        rect.h = 8;
        hookLeave();
        return true;
    }
    void onTimer(int ms) {
        hookEnter();
        g_nHooks++;
        hookLeave();
    }
    void onRender(RenderContext render, int view) {
        hookEnter();
        g_nHooks++;
        hookLeave();
    }
}
// While the painter runs, this thread touches no global: the hooks own
// those (the language leaves shared globals to the script's own locking).
function invalidate(sprite, n) {
    for (var round = 0; round < n; round++)
        sprite.postUpdate();
}
var s = new Counting();
raceRoot().addChild(s);
raceStarted();
invalidate(s, 10000);
raceScriptDone();
raceRoot().detachChild(s);
print("rects ", g_nRects >= 10000, " hooks ", g_nHooks);
)";

class RenderableRaceTest : public VelnorTest::ScriptFixture
{
protected:
    void SetUp() override
    {
        vnInstallClassLibraryHook();
        ScriptFixture::SetUp();
        SetUpTestNatives(m_pMachine, m_pContext);
    }
};

TEST_F(RenderableRaceTest, HooksOfOneSpriteNeverOverlapAcrossThreads)
{
    KSystem::KParserErrorTracer tracer;
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"raceRoot", L"Sprite", L"", &RaceRoot);
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"raceStarted", nullptr, L"", &RaceStarted);
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"raceScriptDone", nullptr, L"", &RaceScriptDone);
    KGLSprite root;
    RenderableRace race;
    race.m_pRoot = &root;
    g_pRenderableRace = &race;
    g_nHookEntries = 0;
    g_nHookOverlaps = 0;

    VelnorTest::WorkerCall invalidator([this] {
        VNContext context(m_pMachine);
        m_pMachine->ParseScript(&context, c_wszInvalidator, L"invalidator.vn");
    });
    if (!race.m_scriptStarted.WaitWithin())
    {
        race.m_bScriptDone = true;
        FAIL() << "the invalidating script did not start";
    }
    KovaraGL::KGLImage target;
    ASSERT_EQ(0, target.CreateImage(32, 32, KovaraGL::formatARGB, 32, 0, 1, 0));
    kglx_test::SpriteTestRenderer renderer;
    renderer.AttachTargetImage(&target, nullptr, nullptr);
    int nFrames = 0;
    // At least one frame, whatever the script's pace.
    while (!race.m_bScriptDone || nFrames == 0)
    {
        // Each frame under the tree's lock, as a window's frame and paint
        // passes run: the base sprite's own steps (the walks over its
        // children) are not locked by the hooks, so an unlocked pass would
        // walk the child list while an invalidation's rectangle query walks
        // it on the script thread.
        KovaraGL::SpriteLockHold hold(&root);
        root.UpdateFrame(16);
        root.Paint(&renderer, nullptr, -1);
        ++nFrames;
    }
    race.m_painterStopped.Set();
    renderer.DetachTargetImage();
    ASSERT_TRUE(invalidator.ReturnsWithin());
    g_pRenderableRace = nullptr;
    EXPECT_EQ(L"", Errors());
    EXPECT_EQ(L"rects true hooks " + std::to_wstring(g_nHookEntries.load()) + L"\n", Printed());
    EXPECT_EQ(0, g_nHookOverlaps.load());
}

} // namespace
} // namespace ClassLibTest
