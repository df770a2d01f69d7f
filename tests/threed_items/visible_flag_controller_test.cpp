// The visibility-flag controller: the item's visible flag from script
// variables combined by "and" or "or", the defaults without a usable value,
// binding at attachment and on a changed text, and the flag remembered at a
// rewind.
#include "tests/threed_items/items_fixture.h"

#include "tests/support/trace_capture.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/items/k3d_quick_visible_flag_controller.h"
#include "velnor/vn_context.h"

using namespace KovaraGL;
using items_test::TickCount;
typedef K3DSceneComposer SC;
typedef K3DQuickVisibleFlagController Flag;

namespace {

class VisibleFlagTest : public items_test::ItemsFixture
{
protected:
    // The composition's item "box" with the controller "v" of the given
    // parameter elements, beside the composition's own controllers; bound
    // with mask 15.
    void PlayBox(const std::wstring &strParameters, const std::wstring &strControllers = L"",
                 const std::wstring &strItemParameters = L"", uint32_t nMask = 15)
    {
        Play(items_test::Document(strControllers, L"<test_item id=\"box\">" + strItemParameters +
                                                      L"<controllers><quick_vis_flag id=\"v\">" + strParameters +
                                                      L"</quick_vis_flag></controllers></test_item>"),
             nMask);
        m_pBox = static_cast<SC::CommonSerializer *>(
            m_run->Item(L"box")->DynamicCast(&SC::CommonSerializer::m_RuntimeClass));
        ASSERT_NE(nullptr, m_pBox);
    }
    Flag *Vis() { return Controller<Flag>(L"v", m_run->Item(L"box")); }
    static std::wstring Param(const wchar_t *pwszKey, const std::wstring &strValue)
    {
        return std::wstring(L"<") + pwszKey + L" value=\"" + items_test::Attribute(strValue) + L"\"/>";
    }

    SC::CommonSerializer *m_pBox = nullptr;
};

// a is true and b false; each row the expressions, the combination, the
// default, the negation and the flag the item gets.
struct FlagCase
{
    const wchar_t *pwszExpressions[4];
    const wchar_t *pwszCombination;
    const wchar_t *pwszDefault;
    bool fNegative;
    bool fVisible;
};

const FlagCase kFlagCases[] = {
    {{L"", L"", L"", L""}, L"and", L"invisible", false, false},
    {{L"", L"", L"", L""}, L"and", L"visible", false, true},
    {{L"a", L"", L"", L"b"}, L"and", L"visible", false, false},
    {{L"a", L"", L"", L"b"}, L"or", L"invisible", false, true},
    {{L"a", L"b", L"", L""}, L"and", L"invisible", true, true},
    {{L"a", L"b", L"", L""}, L"or", L"visible", true, false},
    {{L"", L"a", L"", L""}, L"and", L"invisible", false, true},
    // A variable that does not exist at binding is left out; alone, the
    // default decides.
    {{L"missing", L"", L"", L""}, L"and", L"invisible", false, false},
    {{L"missing", L"", L"", L""}, L"and", L"visible", false, true},
    {{L"missing", L"b", L"", L""}, L"or", L"visible", false, false},
};

TEST_F(VisibleFlagTest, VariablesCombineIntoTheItemsVisibleFlag)
{
    StartScripting();
    SetFlag(L"a", true);
    SetFlag(L"b", false);
    for (const FlagCase &c : kFlagCases)
    {
        SCOPED_TRACE(testing::Message() << "row " << (&c - kFlagCases));
        std::wstring strParameters = Param(L"comb_logic", c.pwszCombination) + Param(L"default_flag", c.pwszDefault) +
                                     Param(L"neg_logic", c.fNegative ? L"true" : L"false");
        for (int i = 0; i < 4; ++i)
            strParameters += Param((L"flag_expr" + std::to_wstring(i)).c_str(), c.pwszExpressions[i]);
        PlayBox(strParameters);
        m_pBox->SetItemVisible(!c.fVisible);
        m_run->Step(2);
        EXPECT_EQ(c.fVisible, m_pBox->IsItemVisible());
    }
}

// A timeline controller's `let` lines flip the variables between steps.
TEST_F(VisibleFlagTest, TheFlagFollowsTheVariablesEveryStep)
{
    StartScripting();
    SetFlag(L"a", false);
    PlayBox(Param(L"flag_expr0", L"a"), items_test::Timeline(L"t", {{3, L"let a = true"}, {6, L"let a = false"}}));
    m_run->Step(2);
    EXPECT_FALSE(m_pBox->IsItemVisible());
    m_run->Step(2);
    EXPECT_TRUE(m_pBox->IsItemVisible());
    m_run->Step(3);
    EXPECT_FALSE(m_pBox->IsItemVisible());
    EXPECT_TRUE(Vis()->IsResultValid());
}

// "timeline" leaves the flag as the item's own sequencer sets it.
TEST_F(VisibleFlagTest, TheTimelineDefaultKeepsTheItemsOwnFlag)
{
    StartScripting();
    PlayBox(Param(L"default_flag", L"timeline"), L"",
            L"<visible value=\"true\"><sequencer interpolation=\"selector\"><keyframe frame=\"0\" value=\"false\"/>"
            L"<keyframe frame=\"5\" value=\"true\"/></sequencer></visible>");
    m_run->Step(2);
    EXPECT_FALSE(m_pBox->IsItemVisible());
    m_run->Step(4);
    EXPECT_TRUE(m_pBox->IsItemVisible());
    EXPECT_FALSE(Vis()->IsResultValid());
}

TEST_F(VisibleFlagTest, ExpressionsBindAtAttachmentWithTheScriptStageAndOnANewText)
{
    StartScripting();
    PlayBox(L"");
    SC::ItemSerializer *pItem = m_run->Item(L"box");
    // A text set outside a composition is only stored.
    Flag *pFlag = new Flag;
    pFlag->SetId(L"w");
    pFlag->SetParameterString(Flag::paramFirstExpression, L"tick()");
    EXPECT_EQ(0, TickCount());
    EXPECT_FALSE(pFlag->HasExpressionValue(0));
    ASSERT_LE(0, pItem->AddController(pFlag));
    ASSERT_EQ(pFlag, Controller<Flag>(L"w", pItem));
    // Mask 2 binds nothing; the script stage (8, within 15) binds.
    pFlag->AttachComposition(static_cast<SC::ItemSerializer *>(&Comp()), pItem, 2);
    EXPECT_FALSE(pFlag->HasExpressionValue(0));
    EXPECT_EQ(0, TickCount());
    pFlag->AttachComposition(static_cast<SC::ItemSerializer *>(&Comp()), pItem, 15);
    EXPECT_TRUE(pFlag->HasExpressionValue(0));
    EXPECT_EQ(1, TickCount());
    // The same text does not bind again; another binds at once.
    pFlag->SetParameterString(Flag::paramFirstExpression, L"tick()");
    EXPECT_EQ(1, TickCount());
    pFlag->SetParameterString(Flag::paramFirstExpression, L"tick() && true");
    EXPECT_EQ(2, TickCount());
    // Steps read the bound values and run nothing.
    m_run->Step(3);
    EXPECT_EQ(2, TickCount());
    EXPECT_TRUE(m_pBox->IsItemVisible());
    // An emptied text drops its value.
    pFlag->SetParameterString(Flag::paramFirstExpression, L"");
    EXPECT_FALSE(pFlag->HasExpressionValue(0));
}

TEST_F(VisibleFlagTest, ChoiceTextsOutsideTheirTablesAreIgnored)
{
    Flag flag;
    EXPECT_STREQ(L"quick_vis_flag", flag.GetTypeId());
    EXPECT_NE(0u, flag.GetFlags() & SC::Controller::flagItemUpdate);
    EXPECT_EQ(7, flag.GetParameterCount());
    EXPECT_STREQ(L"and", flag.GetParameterString(Flag::paramCombLogic));
    EXPECT_STREQ(L"visible", flag.GetParameterString(Flag::paramDefaultFlag));
    flag.SetParameterString(Flag::paramCombLogic, L"or");
    flag.SetParameterString(Flag::paramCombLogic, L"xor");
    flag.SetParameterString(Flag::paramCombLogic, L"AND");
    flag.SetParameterString(Flag::paramCombLogic, nullptr);
    EXPECT_STREQ(L"or", flag.GetParameterString(Flag::paramCombLogic));
    flag.SetParameterString(Flag::paramDefaultFlag, L"timeline");
    flag.SetParameterString(Flag::paramDefaultFlag, L"hidden");
    EXPECT_STREQ(L"timeline", flag.GetParameterString(Flag::paramDefaultFlag));
    flag.SetParameterBool(Flag::paramNegLogic, true);
    EXPECT_TRUE(flag.GetParameterBool(Flag::paramNegLogic));
    EXPECT_FALSE(flag.GetParameterBool(Flag::paramCombLogic));
    EXPECT_EQ(nullptr, flag.GetParameterString(Flag::paramNegLogic));
    EXPECT_EQ(nullptr, flag.GetParameterString(7));
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(flag.GetParameterOptions(Flag::paramCombLogic, options));
    ASSERT_EQ(2u, options.GetLength());
    EXPECT_TRUE(*options.GetAt(0) == L"and");
    EXPECT_TRUE(*options.GetAt(1) == L"or");
    KSystem::KObjectArray<KSystem::KString> none;
    EXPECT_FALSE(flag.GetParameterOptions(Flag::paramDefaultFlag, none));
    EXPECT_EQ(0u, none.GetLength());
}

// A rewind without a valid result remembers the item's flag; one with a
// valid result while the composition's commands are off gives it back.
TEST_F(VisibleFlagTest, ARewindWithCommandsOffRestoresTheRememberedFlag)
{
    StartScripting();
    SetFlag(L"a", true);
    PlayBox(Param(L"default_flag", L"timeline"), L"", L"", 2);
    Flag *pFlag = Vis();
    SC::ItemSerializer *pItem = m_run->Item(L"box");
    m_pBox->SetItemVisible(false);
    pFlag->LateAdvance(pItem, 0.0, SC::Composition::modeInitial);
    Comp().SetTimelineDisabled(true);
    pFlag->SetParameterString(Flag::paramFirstExpression, L"a");
    pFlag->Advance(nullptr, pItem, 16);
    EXPECT_TRUE(m_pBox->IsItemVisible());
    ASSERT_TRUE(pFlag->IsResultValid());
    pFlag->LateAdvance(pItem, 0.0, SC::Composition::modeInitial);
    EXPECT_FALSE(m_pBox->IsItemVisible());
    EXPECT_FALSE(pFlag->IsResultValid());
}

TEST_F(VisibleFlagTest, AnItemThatIsNoCommonSerializerIsLeftAlone)
{
    StartScripting();
    static const SC::ItemSerializer::DescriptorTable kNone = {nullptr, 0, nullptr};
    SC::ItemSerializer bare(L"bare", &kNone);
    Flag flag;
    flag.SetParameterString(Flag::paramDefaultFlag, L"invisible");
    flag.Advance(nullptr, &bare, 16);
    flag.LateAdvance(&bare, 0.0, SC::Composition::modeInitial);
    flag.Advance(nullptr, nullptr, 16);
    EXPECT_FALSE(flag.IsResultValid());
}

// An untrusted document's expressions have no value: the default decides,
// the script does not run and the refusal is reported once.
TEST_F(VisibleFlagTest, AnUntrustedDocumentsExpressionsHaveNoValue)
{
    StartScripting();
    nolvix_test::TraceCapture trace;
    ASSERT_EQ(0, m_run->LoadText(items_test::Document(
                     L"", L"<test_item id=\"box\"><controllers><quick_vis_flag id=\"v\">" +
                              Param(L"default_flag", L"invisible") + Param(L"flag_expr0", L"tick()") +
                              Param(L"flag_expr1", L"tick()") + L"</quick_vis_flag></controllers></test_item>")));
    m_run->Composer().SetTrusted(false);
    ASSERT_TRUE(m_run->Create(L"main", 15));
    SC::CommonSerializer *pBox =
        static_cast<SC::CommonSerializer *>(m_run->Item(L"box")->DynamicCast(&SC::CommonSerializer::m_RuntimeClass));
    pBox->SetItemVisible(true);
    m_run->Step(2);
    EXPECT_EQ(0, TickCount());
    EXPECT_FALSE(pBox->IsItemVisible());
    EXPECT_FALSE(Vis()->HasExpressionValue(0));
    EXPECT_NE(std::string::npos, trace.Text().find("quick_vis_flag: ")) << trace.Text();
    const size_t at = trace.Text().find("origin is not trusted");
    ASSERT_NE(std::string::npos, at) << trace.Text();
    EXPECT_EQ(std::string::npos, trace.Text().find("origin is not trusted", at + 1)) << trace.Text();
}

} // namespace
