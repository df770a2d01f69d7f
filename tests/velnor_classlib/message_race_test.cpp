// A script thread replaces a message sprite's text style, ruby font and
// view action and reads them back 10^4 times while a native thread steps,
// paints and lays out the sprite and changes its ruby font: every face read
// back is one that was set, and nothing faults.
#include "classlib_test_natives.h"
#include "script_fixture.h"
#include "support/worker_call.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_classlib_pattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ClassLibTest {
namespace {

using namespace Velnor;
using KovaraGL::KGLSpriteMessage;

// The done flag runs from script to native code: the script does a fixed number of rounds and the
// native loop watches for its end.
struct MessageRace
{
    KGLSpriteMessage *m_pSprite = nullptr;
    std::atomic<bool> m_bScriptDone{false};
    VelnorTest::TestEvent m_scriptStarted;
};
MessageRace *g_pMessageRace = nullptr;

// The script's first statement calls this, so the event tells the test that the script is parsed
// and running. The sprite it wraps is a local of the test, which must not end before the script
// does.
VNObject *RaceMessage(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    g_pMessageRace->m_scriptStarted.Set();
    return ClassLib::WrapSprite(pContext, g_pMessageRace->m_pSprite, false);
}

// Called after the last round but before the script prints its result, so the flag alone does not
// mean that the output is there.
VNObject *RaceScriptDone(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    g_pMessageRace->m_bScriptDone = true;
    return nullptr;
}

const wchar_t c_wszChanger[] = LR"(
var m = raceMessage();
var faces = ["Short", "A much longer face name than the other", "Mid face"];
var wrong = 0;
for (var round = 0; round < 10000; round++) {
    var face = faces[round % 3];
    var st = m.getTextStyle();
    st.font.strFace = face;
    m.setTextStyle(st);
    var ruby = new FontStyle();
    ruby.nSize = round % 40;
    ruby.strFace = faces[(round + 1) % 3];
    m.setRubyFontStyle(ruby);
    var v = m.getViewActionStyle();
    v.msecPerChar = round % 7;
    v.msecFade = round % 11;
    m.setViewActionStyle(v);
    var read = m.getRubyFontStyle().strFace;
    if (read != faces[0] && read != faces[1] && read != faces[2] && read != "Painter" && read != "Painter face two")
        wrong++;
    read = m.getTextStyle().font.strFace;
    if (read != faces[0] && read != faces[1] && read != faces[2])
        wrong++;
    if (round % 100 == 0) {
        m.clearMessage();
        m.addMessageText("message " + round);
    }
}
raceScriptDone();
print("wrong ", wrong);
)";

class MessageRaceTest : public VelnorTest::ScriptFixture
{
protected:
    void SetUp() override
    {
        // The hook has to be installed before the machine is built, or MessageSprite and FontStyle
        // would not exist for the script.
        vnInstallClassLibraryHook();
        ScriptFixture::SetUp();
        SetUpTestNatives(m_pMachine, m_pContext);
    }
};

// Both threads set the ruby font, so the script accepts its own three faces and the two "Painter"
// names there. Only the script sets the text style, so for that it accepts its own three alone.
// The names differ in length and content, and a mixture of two counts as wrong.
TEST_F(MessageRaceTest, ScriptThreadChangesStylesWhileTheSpriteIsSteppedAndPainted)
{
    KSystem::KParserErrorTracer tracer;
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"raceMessage", L"MessageSprite", L"", &RaceMessage);
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"raceScriptDone", nullptr, L"", &RaceScriptDone);
    // Sprite and race are declared before the worker and therefore destroyed after it.
    KGLSpriteMessage sprite;
    sprite.AddMessageText(L"first");
    MessageRace race;
    race.m_pSprite = &sprite;
    g_pMessageRace = &race;

    // The script runs with a context of its own, while m_pContext stays with this thread.
    VelnorTest::WorkerCall changer([this] {
        VNContext context(m_pMachine);
        m_pMachine->ParseScript(&context, c_wszChanger, L"changer.vn");
    });
    if (!race.m_scriptStarted.WaitWithin())
    {
        race.m_bScriptDone = true;
        FAIL() << "the changing script did not start";
    }
    KovaraGL::KGLImage target;
    ASSERT_EQ(0, target.CreateImage(64, 32, KovaraGL::formatARGB, 32, 0, 1, 0));
    kglx_test::SpriteTestRenderer renderer;
    renderer.AttachTargetImage(&target, nullptr, nullptr);
    const wchar_t *const apFaces[] = {L"Painter", L"Painter face two"};
    // The number of native rounds is not fixed; the loop keeps going for as long as the script is
    // still changing styles.
    for (uint32_t i = 0; !race.m_bScriptDone; i++)
    {
        {
            // Stepped and painted under the tree's lock, as a window's
            // passes run.
            KovaraGL::SpriteLockHold hold(&sprite);
            sprite.UpdateFrame(16);
            renderer.FillClearTarget(0xFF000000, 0);
            sprite.Paint(&renderer, nullptr, 0);
        }
        // The braces zero every member that is not set below. The face points at a string literal,
        // which stays valid for the whole run.
        KovaraGL::KGLFontStyle ruby{};
        ruby.size = 9;
        ruby.face = apFaces[i % 2];
        sprite.SetRubyFontStyle(ruby);
        // The script thread gets its turns at the engine-wide sprite lock.
        std::this_thread::yield();
    }
    renderer.DetachTargetImage();
    // Waiting here ensures that the script has printed and no longer uses the global pointer
    // before it is cleared and the output is compared.
    ASSERT_TRUE(changer.ReturnsWithin());
    g_pMessageRace = nullptr;
    EXPECT_EQ(L"", Errors());
    EXPECT_EQ(L"wrong 0\n", Printed());
}

} // namespace
} // namespace ClassLibTest
