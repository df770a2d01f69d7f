// The graphics processor: screens, styles, the layer tags with their
// defaults, waits and skips, and the saved screens, over the scenario host
// with a plain parent sprite.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_graphics_processor.h"
#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_shading_off.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_tone.h"
#include "common/kovaraglx/sprite/kglx_sprite_movie.h"
#include "support/scenario_host.h"
#include "support/tag_runner.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"

#include <memory>
#include <string>
#include <vector>

using namespace CalvoriaGL;
using CalvoriaTest::ScenarioHost;
using Layer = CGLGraphicsLayer;

namespace {

// Asks for skips of one kind when told to, and keeps the skips reported.
class SkipAsker : public CalvoriaTest::TestProcessor
{
public:
    SkipAsker() : TestProcessor(nullptr, L"asker") {}
    // Agrees to waitEffect alone, and just while m_bAsk is set, so a test can first show a wait
    // holding and then let the same wait be skipped.
    bool IsSkipRequested(int nKind) override { return m_bAsk && nKind == CGLLumicProcessor::waitEffect; }
    void OnWaitSkipped(int nKind) override { m_skipped.push_back(nKind); }

    bool m_bAsk = false;
    std::vector<int> m_skipped;
};

// Runs tag text straight through m_graphics, without the kernel stepping a script. Moves therefore
// do not advance between two Tags calls, and a test sees exactly the state that its tags left.
class GraphicsTags : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CGLKernel &kernel = m_host.Kernel();
        kernel.AddProcessor(&m_core);
        kernel.AddProcessor(&m_graphics);
        kernel.AddProcessor(&m_asker);
        // 100 is the base that a screen's own priority is added to: priority='5' gives a layer of
        // priority 105 under m_parent.
        m_graphics.SetDisplayTarget(nullptr, &m_parent, 100);
        // The tags need a thread to run on; its module is a lone nop, so it adds nothing to the
        // scene.
        m_pThread.reset(m_host.StartThread(m_host.WriteModule(L"idle.xmlcgl", "<nop/>")));
        ASSERT_NE(nullptr, m_pThread);
    }
    void TearDown() override { m_graphics.ClearScene(); }

    // Passes on the result of the tags: the tests see 1 when the thread may go on and 3 while a
    // wait still holds it.
    int Tags(const std::wstring &strXml) { return CalvoriaTest::RunTags(m_graphics, m_pThread.get(), strXml); }
    // A screen 0 made current, holding a plain layer "a".
    void ScreenWithLayer()
    {
        // The screen has to be selected before the layer is made, because layer tags work within
        // the current screen and make nothing without one.
        Tags(L"<screen_init screen='0' layer_type='layer'/><screen_select screen='0'/>"
             L"<layer_create class='layer' id='a' layer_type='layer'/>");
        // A failure here leaves only this helper, not the test that called it, so the test would
        // go on with A() being null.
        ASSERT_NE(nullptr, m_graphics.FindLayer(L"a"));
    }
    // Looked up anew on each call, so it follows a layer that was replaced under the same ID and
    // gives null once the layer is gone.
    Layer *A() { return m_graphics.FindLayer(L"a"); }
    void Configure(const std::wstring &strGraphics)
    {
        // The document dies on return, so whatever GetStyle and ResetScenario use later has to be
        // taken over during Configure.
        KSystem::KXMLDocument configuration;
        ASSERT_EQ(0, configuration.ParseText((L"<scenario>" + strGraphics + L"</scenario>").c_str(), nullptr));
        m_graphics.Configure(configuration.GetChild(L"scenario"));
    }

    // Members are destroyed from the last to the first: the thread goes before the processors, and
    // the host with its kernel goes last. Keep this order when adding members.
    ScenarioHost m_host;
    CGLLumicCoreProcessor m_core;
    // Outlives the processor, which detaches its screens from it.
    KovaraGL::KGLSprite m_parent;
    CGLGraphicsProcessor m_graphics;
    SkipAsker m_asker;
    std::unique_ptr<CGLThread> m_pThread;
};

} // namespace

TEST(GraphicsProcessor, IsRegisteredWithItsTwentyTags)
{
    const CGLTagRecord *pHead = CGLGraphicsProcessor::s_pTagList;
    ASSERT_NE(nullptr, pHead);
    EXPECT_STREQ(L"layer_defrost", pHead->m_pwszTagName);
    // The lookup goes by the qualified class name and gives a pointer to the factory function,
    // hence the extra dereference below; the new object belongs to the caller.
    KovaraGL::NewObjectFunc *pfnNew = KovaraGL::KGLObject::FindNewObjectFunc(L"CalvoriaGL::CGLGraphicsProcessor");
    ASSERT_NE(nullptr, pfnNew);
    std::unique_ptr<NSLObject> pObject((*pfnNew)());
    CGLGraphicsProcessor *pGraphics = dynamic_cast<CGLGraphicsProcessor *>(pObject.get());
    ASSERT_NE(nullptr, pGraphics);
    EXPECT_STREQ(L"graphics", pGraphics->GetProcessorName());
    // Looks up each record by its name and compares handlers, so a record that is missing from the
    // list, or hidden by another of the same name, fails with its tag name printed.
    for (const CGLTagRecord &record : CGLGraphicsProcessor::s_aTagRecords)
        EXPECT_EQ(HandlerOf(record), pGraphics->FindTagHandler(record.m_pwszTagName)) << record.m_pwszTagName;
    // -1 leaves the layer type to the style. With nothing configured that is typeFbRam, which is
    // why the tags in these tests name layer_type='layer' when they want a plain layer.
    EXPECT_EQ(Layer::typeFbRam, pGraphics->GetStyle(L"", -1).layer_type);
    EXPECT_EQ((uint32_t)CGLObject::maxSavedBytes, pGraphics->m_nMaxScreenBytes);
}

TEST_F(GraphicsTags, ScreensAreMadeOnceSwappedAndDeleted)
{
    Tags(L"<screen_init screen='1' priority='5' visible='false' layer_type='layer'/>");
    Layer *pFirst = m_graphics.GetScreen(1);
    ASSERT_NE(nullptr, pFirst);
    // The base 100 from SetDisplayTarget plus the tag's 5.
    EXPECT_EQ(105, pFirst->GetPriority());
    EXPECT_FALSE(pFirst->IsVisible());
    EXPECT_EQ(&m_parent, pFirst->GetParent());
    // A used number changes nothing.
    Tags(L"<screen_init screen='1' priority='9' visible='true'/>");
    EXPECT_EQ(pFirst, m_graphics.GetScreen(1));
    EXPECT_EQ(105, pFirst->GetPriority());
    EXPECT_FALSE(pFirst->IsVisible());

    // A swap beyond the array grows it and moves the screen; the current
    // screen stays the same layer.
    Tags(L"<screen_select screen='1'/><screen_swap screen='6' src_screen='1'/>");
    // Number 6 needs entries 0 to 6, so the array grows to seven, and entry 1 takes over the
    // emptiness that entry 6 had.
    EXPECT_EQ(7u, m_graphics.GetScreenCount());
    EXPECT_EQ(pFirst, m_graphics.GetScreen(6));
    EXPECT_EQ(nullptr, m_graphics.GetScreen(1));
    EXPECT_EQ(pFirst, m_graphics.GetCurrentScreen());

    // Deleting the current screen leaves none; layer tags then do nothing.
    Tags(L"<screen_delete screen='6'/>");
    EXPECT_EQ(nullptr, m_graphics.GetCurrentScreen());
    // Deleting also takes the layer out of the parent sprite; otherwise the parent would go on
    // holding it.
    EXPECT_EQ(0u, m_parent.GetChildCount());
    // The result 1 matters for the wait: with no current screen it must let the thread go on,
    // since no move could ever end it.
    EXPECT_EQ(1, Tags(L"<layer_create class='layer' id='x'/><layer_wait_move/>"));
    EXPECT_EQ(nullptr, m_graphics.FindSprite(L"x"));
}

TEST_F(GraphicsTags, ScreenNumbersOfTheCapAndAboveAreIgnoredWithAMessage)
{
    // The cap is 4096: that number is the first one refused, and 4095, tried at the end, is the
    // last one taken. The two billion case still fits a 32-bit integer, so it is the cap and not
    // the number parsing that has to stop it.
    const wchar_t *cases[] = {
        L"<screen_init screen='5000'/>",
        L"<screen_init screen='4096'/>",
        L"<screen_init screen='2000000000'/>",
        L"<screen_swap screen='5000' src_screen='0'/>",
        L"<screen_clone screen='4096' src_screen='0'/>",
    };
    // Screen 0 gives the swap and the clone a valid source, which leaves the target number as the
    // one reason to refuse them. It also makes the expected count 1 throughout.
    Tags(L"<screen_init screen='0' layer_type='layer'/>");
    for (const wchar_t *pwszTag : cases)
    {
        // Emptied for each case, so that a message from the case before cannot satisfy the check.
        m_host.Errors().m_lines.clear();
        Tags(pwszTag);
        EXPECT_EQ(1u, m_graphics.GetScreenCount()) << pwszTag;
        EXPECT_NE(std::wstring::npos, m_host.Output().find(L"is ignored")) << pwszTag;
    }
    ASSERT_NE(nullptr, m_graphics.GetScreen(0));
    Tags(L"<screen_init screen='4095' layer_type='layer'/>");
    EXPECT_NE(nullptr, m_graphics.GetScreen(4095));
}

TEST_F(GraphicsTags, LayerTagsFindTheirTargetsInTheCurrentScreen)
{
    ScreenWithLayer();
    // A screen is no layer to delete.
    Tags(L"<layer_delete/>");
    // Without a layer attribute the tag's target is the current screen itself, which has to
    // survive and keep its parent.
    EXPECT_NE(nullptr, m_graphics.GetScreen(0));
    EXPECT_EQ(&m_parent, m_graphics.GetScreen(0)->GetParent());
    Tags(L"<layer_create class='layer' id='b' layer='a' layer_type='layer' x='7'/>");
    // A dot in the path steps into a child: "a.b" is layer b inside layer a.
    ASSERT_NE(nullptr, m_graphics.FindLayer(L"a.b"));
    EXPECT_EQ(7.0, m_graphics.FindLayer(L"a.b")->GetParameter().vDst.x);
    // Created again under the same ID, a layer replaces the previous one.
    Tags(L"<layer_create class='layer' id='b' layer='a' x='9'/>");
    // A count of 1 shows that the old b was removed and not just covered by the new one.
    EXPECT_EQ(1u, A()->GetChildCount());
    EXPECT_EQ(9.0, m_graphics.FindLayer(L"a.b")->GetParameter().vDst.x);

    Tags(L"<layer_delete layer='a.b'/>");
    EXPECT_EQ(nullptr, m_graphics.FindSprite(L"a.b"));
    EXPECT_EQ(0u, A()->GetChildCount());
    Tags(L"<layer_freeze layer='a'/><layer_freeze layer='a'/><layer_defrost layer='a'/>");
    // Freezes are counted, not switched: two freezes less one defrost leave 1, so the buffer is
    // still frozen.
    EXPECT_EQ(1, A()->GetBufferFreezeCount());
}

TEST_F(GraphicsTags, LayerExistAssignsToTheResult)
{
    ScreenWithLayer();
    // A layer that exists is reported as -1, not 1, and a missing one as 0. The empty name stands
    // for the current screen, which exists here.
    const struct
    {
        const wchar_t *m_pwszLayer;
        int64_t m_nExpected;
    } cases[] = {{L"a", -1}, {L"nothing", 0}, {L"", -1}};
    // A map as the scripts' `this`, to hold the result.
    Velnor::VNContext *pContext = m_host.Kernel().GetContext();
    Velnor::VNObject *pDefault = pContext->GetClassAt(Velnor::VNContext::classHashMap)->Construct(pContext, nullptr);
    m_host.Kernel().SetDefaultObject(pDefault);
    // Gives up the reference from Construct. The map is still used below, so it lives on through
    // the reference that the kernel holds.
    Velnor::VNObject::Release(pDefault);
    for (const auto &c : cases)
    {
        // 7 is neither of the expected results, so a tag that assigns nothing is caught; the
        // default 99 below would likewise show a member that is missing.
        pDefault->SetIntegerMember(pContext, L"found", 7);
        EXPECT_EQ(1, Tags(std::wstring(L"<layer_exist layer='") + c.m_pwszLayer + L"' result='this.found'/>"));
        EXPECT_EQ(c.m_nExpected, pDefault->GetIntegerMember(pContext, L"found", 99)) << c.m_pwszLayer;
    }
    // Without a result nothing is evaluated.
    EXPECT_EQ(1, Tags(L"<layer_exist layer='a'/>"));
}

TEST_F(GraphicsTags, ContentFilesGetTheirDefaultExtensions)
{
    ScreenWithLayer();
    // None of these files exists, so the error message tells which name was tried. A dot counts as
    // an extension only in the last part of the path and with text after it: "d.x\pic" and "pic."
    // both get ".qdi" added, the latter ending in two dots, while "pic.bmp" stays as it is.
    const struct
    {
        const wchar_t *m_pwszTag;
        const wchar_t *m_pwszNamed;
    } cases[] = {
        {L"<layer_create class='image' layer_type='layer' file='pic'/>", L"\"pic.qdi\" の読み込みに失敗しました。\n"},
        {L"<layer_create class='image' layer_type='layer' file='pic.'/>", L"\"pic..qdi\""},
        {L"<layer_create class='image' layer_type='layer' file='d.x\\pic'/>", L"\"d.x\\pic.qdi\""},
        {L"<layer_create class='image' layer_type='layer' file='pic.bmp'/>", L"\"pic.bmp\""},
        {L"<layer_create class='movie' file='clip'/>", L"CGLGraphicsProcessor:error:movie レイヤーで \"clip.qvd\""},
    };
    for (const auto &c : cases)
    {
        m_host.Errors().m_lines.clear();
        Tags(c.m_pwszTag);
        EXPECT_NE(std::wstring::npos, m_host.Output().find(c.m_pwszNamed)) << c.m_pwszTag << L" " << m_host.Output();
    }
    // The movie class makes a movie sprite even when its file fails.
    Tags(L"<layer_create class='movie' id='m' file='clip'/>");
    EXPECT_NE(nullptr, dynamic_cast<KovaraGL::KGLSpriteMovie *>(m_graphics.FindSprite(L"m")));
}

TEST_F(GraphicsTags, MovePointsTakeTheirDefaultsAndTheLastParameter)
{
    ScreenWithLayer();
    // A missing time means 1000 ms and a negative one becomes 0.
    const struct
    {
        const wchar_t *m_pwszTag;
        uint32_t m_nTime;
    } times[] = {{L"<layer_add_move layer='a' x='1'/>", 1000},
                 {L"<layer_add_move layer='a' time='-5'/>", 0},
                 {L"<layer_add_move layer='a' time='250'/>", 250}};
    for (const auto &c : times)
    {
        Tags(L"<layer_pre_move layer='a'/>");
        Tags(c.m_pwszTag);
        // layer_pre_move starts a fresh list with the starting point at index 0, so the added
        // point is at index 1 and nothing piles up from one case to the next.
        ASSERT_EQ(2u, A()->m_arrayMoves.GetLength()) << c.m_pwszTag;
        EXPECT_EQ(c.m_nTime, A()->m_arrayMoves[1].time) << c.m_pwszTag;
        EXPECT_EQ(1.0f, A()->m_arrayMoves[1].v0);
    }

    // Never moved: the second point keeps the first point's x.
    Tags(L"<layer_pre_move layer='a'/><layer_add_move layer='a' x='50'/><layer_add_move layer='a' y='60'/>");
    // Index 2 is the second added point. It sets y alone and takes x=50 from the point before it.
    EXPECT_EQ(50.0f, A()->m_arrayMoves[2].param.x);
    EXPECT_EQ(60.0f, A()->m_arrayMoves[2].param.y);
    // After an absolute move, values not set come from its end.
    Tags(L"<layer_pre_move layer='a'/><layer_add_move layer='a' x='30' time='100'/>"
         L"<layer_start_move layer='a'/><layer_flush_move layer='a'/>");
    // No frame has run, so it is the flush that carries the layer to the end of the move.
    EXPECT_EQ(30.0, A()->GetParameter().vDst.x);
    Tags(L"<layer_pre_move layer='a'/><layer_add_move layer='a' x='80'/><layer_add_move layer='a' y='90'/>");
    // Here the unset x is 30, where the finished move ended, and not the 80 of the point just
    // before. This is the difference from the layer that was never moved.
    EXPECT_EQ(30.0f, A()->m_arrayMoves[2].param.x);
    EXPECT_EQ(90.0f, A()->m_arrayMoves[2].param.y);
}

TEST_F(GraphicsTags, MovesLoopAsNamedAndWaitsEndOrAreSkipped)
{
    ScreenWithLayer();
    // An unknown name such as 'twice' falls back to 0, the same as 'once' or no attribute.
    const struct
    {
        const wchar_t *m_pwszLoop;
        uint32_t m_nMode;
    } loops[] = {{L"", 0}, {L" loop='once'", 0}, {L" loop='loop'", 1}, {L" loop='turn'", 2}, {L" loop='twice'", 0}};
    for (const auto &c : loops)
    {
        Tags(std::wstring(L"<layer_pre_move layer='a'/><layer_add_move layer='a' x='10' time='100'/>"
                          L"<layer_start_move layer='a'") +
             c.m_pwszLoop + L"/>");
        ASSERT_EQ(1u, A()->GetActionCount()) << c.m_pwszLoop;
        EXPECT_EQ(c.m_nMode, A()->GetActionAt(0)->GetActionType()) << c.m_pwszLoop;
        // Without this the next case would find two actions and would check the older one at index
        // 0.
        A()->ClearActions();
    }

    Tags(L"<layer_pre_move layer='a'/><layer_add_move layer='a' x='10' time='100'/>"
         L"<layer_add_move layer='a' x='40' time='100'/><layer_start_move layer='a'/>");
    // Forbids each kind of skip to begin with, so that the permission given further down is the
    // thing that changes the outcome.
    m_pThread->ProhibitSkip(~0u);
    EXPECT_EQ(3, Tags(L"<layer_wait_move layer='a'/>"));
    // Skipping needs the thread's permission and the kernel's request.
    m_asker.m_bAsk = true;
    // The request alone is not enough: the thread still prohibits the skip, so the wait holds.
    EXPECT_EQ(3, Tags(L"<layer_wait_move layer='a'/>"));
    m_pThread->PermitSkipKind(CGLLumicProcessor::waitEffect);
    EXPECT_EQ(1, Tags(L"<layer_wait_move layer='a'/>"));
    // One skip reported in all, which also shows that the two refused waits before it reported
    // none.
    EXPECT_EQ(std::vector<int>{CGLLumicProcessor::waitEffect}, m_asker.m_skipped);
    // Skipping carries the layer to the last point, x=40, and does not stop it where it stands or
    // at the middle point of 10.
    EXPECT_EQ(40.0, A()->GetParameter().vDst.x);
    EXPECT_FALSE(A()->IsMoving(true));
    // With no move left the wait passes at once.
    EXPECT_EQ(1, Tags(L"<layer_wait_move layer='a'/>"));
}

TEST_F(GraphicsTags, FiltersAreMadeByNameAndClearedTogether)
{
    ScreenWithLayer();
    Tags(L"<layer_add_filter layer='a' filter='transparency'/>"
         L"<layer_add_filter layer='a' filter='alpha_mask' alpha_coef='96'/>"
         L"<layer_add_filter layer='a' filter='tone_curve'/>"
         L"<layer_add_filter layer='a' filter='shading_off' transition='true' over_color='ff8040'/>"
         L"<layer_add_filter layer='a' filter='blur'/><layer_add_filter layer='a'/>");
    auto &filters = A()->GetFilters();
    // Six tags give four filters: the unknown name 'blur' and the tag without a name add nothing,
    // and the others keep the order of the tags.
    ASSERT_EQ(4u, filters.GetLength());
    EXPECT_NE(nullptr, dynamic_cast<KovaraGL::KGLSpriteFilterTransparencyDrawer *>(filters.GetAt(0)));
    auto *pMask = dynamic_cast<KovaraGL::KGLSpriteFilterBlendAlpha *>(filters.GetAt(1));
    ASSERT_NE(nullptr, pMask);
    EXPECT_EQ(96, pMask->GetCoefficient());
    EXPECT_NE(nullptr, dynamic_cast<KovaraGL::KGLSpriteFilterTone *>(filters.GetAt(2)));
    auto *pShading = dynamic_cast<KovaraGL::KGLSpriteFilterShadingOff *>(filters.GetAt(3));
    ASSERT_NE(nullptr, pShading);
    EXPECT_TRUE(pShading->IsTransition());
    // The colour is read as hexadecimal although it has no prefix.
    EXPECT_EQ(0xFF8040u, pShading->GetOverColor());
    Tags(L"<layer_clear_filter layer='a'/>");
    EXPECT_EQ(0u, A()->GetFilters().GetLength());
}

TEST_F(GraphicsTags, StylesStartFromEarlierStylesOnly)
{
    Configure(L"<graphics><styles layer_type='layer' layer_width='64' layer_height='32' offset_x='bad'>"
              L"<style id='a' offset_x='10' pivot_y='4'/>"
              L"<style id='b' ref='a' offset_y='20'/>"
              L"<style id='c' ref='d' offset_y='30'/>"
              L"<style id='d' layer_type='fb_cpu' offset_x='40'/>"
              L"<style offset_x='99'/>"
              L"</styles><init_screen screen='2' style='b'/></graphics>");
    // Style b starts from a, so it has a's offset_x 10 and pivot_y 4 beside its own offset_y 20.
    // Style c names d, which comes later, and so starts from the common values: it gets neither
    // d's 40 nor its layer type. The unreadable offset 'bad' counts as 0, and the style without an
    // ID leaves the common values alone, as the empty name still gives 0 and not 99.
    const struct
    {
        const wchar_t *m_pwszName;
        int32_t m_nType, m_nOffsetX, m_nOffsetY, m_nPivotY;
    } cases[] = {
        {L"", Layer::typeLayer, 0, 0, 0},   {L"a", Layer::typeLayer, 10, 0, 4}, {L"b", Layer::typeLayer, 10, 20, 4},
        {L"c", Layer::typeLayer, 0, 30, 0}, {L"d", Layer::typeFbCpu, 40, 0, 0}, {L"unknown", Layer::typeLayer, 0, 0, 0},
    };
    for (const auto &c : cases)
    {
        const Layer::LayerStyle style = m_graphics.GetStyle(c.m_pwszName, -1);
        EXPECT_EQ(c.m_nType, style.layer_type) << c.m_pwszName;
        EXPECT_EQ(64, style.layer_width) << c.m_pwszName;
        EXPECT_EQ(c.m_nOffsetX, style.offset_x) << c.m_pwszName;
        EXPECT_EQ(c.m_nOffsetY, style.offset_y) << c.m_pwszName;
        EXPECT_EQ(c.m_nPivotY, style.pivot_y) << c.m_pwszName;
    }
    // A type passed here wins over the one in the style.
    EXPECT_EQ(Layer::typeFbVram, m_graphics.GetStyle(L"a", Layer::typeFbVram).layer_type);
    // The reset makes the configured screen, not current.
    m_graphics.ResetScenario();
    ASSERT_NE(nullptr, m_graphics.GetScreen(2));
    // An offset_y of 20 shows that the screen was made with style b.
    EXPECT_EQ(20, m_graphics.GetScreen(2)->GetLayerStyle().offset_y);
    EXPECT_EQ(nullptr, m_graphics.GetCurrentScreen());
}

TEST_F(GraphicsTags, SavedStateRestoresEveryScreenAndTheCurrentOne)
{
    // Screen 3 is made before screen 0, and the current screen is not the first, so a restore that
    // mixed up numbers and order would be noticed.
    Tags(L"<screen_init screen='3' layer_type='layer'/><screen_select screen='3'/>"
         L"<layer_create class='layer' id='a' x='12'/><screen_init screen='0' layer_type='layer'/>");
    KSystem::KXMLDocument state;
    state.SetTag(L"graphics");
    ASSERT_EQ(0, m_graphics.SaveState(&state, nullptr));

    // Declared before the processor so that it is destroyed after it, as in the fixture.
    KovaraGL::KGLSprite parent;
    CGLGraphicsProcessor restored;
    restored.SetDisplayTarget(nullptr, &parent, 100);
    ASSERT_EQ(0, restored.RestoreState(&state, nullptr));
    // Second half of the restore, called once RestoreState has succeeded; the screens are examined
    // only after both.
    ASSERT_EQ(0, restored.OnRestored(nullptr));
    ASSERT_NE(nullptr, restored.GetScreen(0));
    ASSERT_NE(nullptr, restored.GetScreen(3));
    EXPECT_EQ(restored.GetScreen(3), restored.GetCurrentScreen());
    EXPECT_EQ(&parent, restored.GetScreen(0)->GetParent());
    ASSERT_NE(nullptr, restored.FindLayer(L"a"));
    EXPECT_EQ(12.0, restored.FindLayer(L"a")->GetParameter().vDst.x);
    restored.ClearScene();

    // Without a current screen none is restored as current.
    m_graphics.SelectScreen(99);
    KSystem::KXMLDocument none;
    ASSERT_EQ(0, m_graphics.SaveState(&none, nullptr));
    // The attribute is left out altogether, not written with some number that means none.
    EXPECT_EQ(nullptr, none.GetAttribute(L"current_screen"));
}

TEST_F(GraphicsTags, SavedScreensAboveTheCapAreLeftEmpty)
{
    Tags(L"<screen_init screen='1' layer_type='layer'/><screen_select screen='1'/>"
         L"<layer_create class='layer' id='a'/>");
    KSystem::KXMLDocument state;
    state.SetTag(L"graphics");
    ASSERT_EQ(0, m_graphics.SaveState(&state, nullptr));
    const KSystem::KString *pText = state.GetChild(L"screen")->GetAttribute(L"base64");
    ASSERT_NE(nullptr, pText);
    // Four Base64 characters carry three bytes, and padding can make the real size up to two bytes
    // smaller. For 400 characters this gives 300, with 298 to 300 real bytes: a cap of 300 lets
    // the screen in, and 296 is below the real size in each case.
    const uint32_t nBytes = (uint32_t)std::wstring(CGLTextOf(*pText)).size() / 4 * 3;

    const struct
    {
        uint32_t m_nCap;
        bool m_bRestored;
    } cases[] = {{nBytes, true}, {nBytes - 4, false}};
    for (const auto &c : cases)
    {
        KovaraGL::KGLSprite parent;
        CGLGraphicsProcessor restored;
        restored.SetDisplayTarget(nullptr, &parent, 100);
        // Joined to the kernel so that the processor's message reaches the host's output, where it
        // is looked for below.
        m_host.Kernel().AddProcessor(&restored);
        // Has to be set before RestoreState, which is checked against it.
        restored.m_nMaxScreenBytes = c.m_nCap;
        m_host.Errors().m_lines.clear();
        // A screen above the cap is no error: the restore still succeeds, and that screen is just
        // missing.
        ASSERT_EQ(0, restored.RestoreState(&state, nullptr));
        restored.OnRestored(nullptr);
        EXPECT_EQ(c.m_bRestored, restored.GetScreen(1) != nullptr) << c.m_nCap;
        EXPECT_EQ(c.m_bRestored, restored.GetCurrentScreen() != nullptr) << c.m_nCap;
        EXPECT_EQ(c.m_bRestored, m_host.Output().find(L"left empty") == std::wstring::npos) << c.m_nCap;
        restored.ClearScene();
        // The processor is a local of this loop, so the kernel has to let go of it before it is
        // destroyed.
        m_host.Kernel().RemoveProcessor(&restored);
    }
}
