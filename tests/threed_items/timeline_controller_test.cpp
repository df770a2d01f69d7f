// The timeline controller: command scripts of `player_command` keys run as
// the composition plays, its labels, its waiting conditions and what it
// refuses to run.
#include "tests/threed_items/items_fixture.h"

#include "tests/support/trace_capture.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"
#include "threed/items/k3d_composition_player_controller.h"
#include "velnor/vn_context.h"

using namespace KovaraGL;
using items_test::Key;
using items_test::NoteLog;
using items_test::TickCount;
typedef K3DSceneComposer SC;
typedef K3DCompositionPlayerController Player;

namespace {

class TimelineTest : public items_test::ItemsFixture
{
protected:
    Player *Timeline(const wchar_t *pwszId = L"t") { return Controller<Player>(pwszId); }
};

// One script at frame 2 (labels "a" at 50 and "b" at 70), played for a
// number of steps: the position, whether the composition is paused and
// what the script's lines noted.
struct ScriptCase
{
    const wchar_t *pwszScript;
    int nSteps;
    double position;
    bool fPaused;
    const wchar_t *pwszNotes;
};

const ScriptCase kScriptCases[] = {
    {L"pause\nlet note(\"after\")", 6, 2.0, true, L""},
    {L"   pause", 6, 2.0, true, L""},
    {L"Pause\nPAUSE\nlet note(\"plain\")", 4, 4.0, false, L"plain"},
    {L"jump 120\nlet note(\"never\")", 3, 121.0, false, L""},
    {L"jump 12.5", 2, 12.5, false, L""},
    {L"jump b", 2, 70.0, false, L""},
    {L"jump nowhere", 2, 0.0, false, L""},
    // A target beyond the real range goes to frame 0 as well.
    {L"jump -1e999", 2, 0.0, false, L""},
    {L"jump 1e999", 2, 0.0, false, L""},
    {L"jump 30 if false\nlet note(\"fell\")", 2, 2.0, false, L"fell"},
    {L"jump 30 if true\nlet note(\"dropped\")", 2, 30.0, false, L""},
    {L"let note(\"a\")\r\nlet note(\"b\")\rlet note(\"c\")\nlet note(\"d\")", 2, 2.0, false, L"abcd"},
    {L"\n\n   \nunknown words\nlet note(\"e\")", 2, 2.0, false, L"e"},
    {L"pause if false\nlet note(\"next\")", 3, 3.0, false, L"next"},
    // A condition that does not compile is false: no pause, no jump.
    {L"pause if (\nlet note(\"on\")", 3, 3.0, false, L"on"},
    {L"jump 30 if )\nlet note(\"fell\")", 2, 2.0, false, L"fell"},
};

TEST_F(TimelineTest, ScriptsPauseJumpAndEvaluateAsTheyArePlayed)
{
    StartScripting();
    for (const ScriptCase &c : kScriptCases)
    {
        SCOPED_TRACE(testing::Message() << "script " << ::testing::PrintToString(std::wstring(c.pwszScript)));
        NoteLog().clear();
        Play(items_test::Document(items_test::Timeline(L"t", {{2, c.pwszScript}}, {{50, L"a"}, {70, L"b"}})));
        m_run->Step(c.nSteps);
        EXPECT_EQ(c.position, Comp().GetPosition());
        EXPECT_EQ(c.fPaused, Comp().IsPaused());
        EXPECT_EQ(std::wstring(c.pwszNotes), NoteLog());
    }
}

TEST_F(TimelineTest, APlainPauseRunsTheRestWhenThePositionMovesAgain)
{
    StartScripting();
    Play(items_test::Document(items_test::Timeline(L"t", {{2, L"pause\nlet note(\"rest\")"}})));
    m_run->Step(5);
    EXPECT_TRUE(Comp().IsPaused());
    EXPECT_EQ(L"", NoteLog());
    EXPECT_TRUE(Timeline()->HasPendingCommands());
    Comp().Play();
    m_run->Step(1);
    EXPECT_EQ(3.0, Comp().GetPosition());
    EXPECT_EQ(L"rest", NoteLog());
    EXPECT_FALSE(Timeline()->HasPendingCommands());
}

TEST_F(TimelineTest, AConditionalPauseWaitsUntilItsConditionTurnsFalse)
{
    StartScripting();
    SetFlag(L"flag", true);
    Play(items_test::Document(items_test::Timeline(L"t", {{2, L"pause if flag\nlet note(\"resumed\")"}}) +
                              items_test::Timeline(L"u", {})));
    m_run->Step(4);
    Player *pTimeline = Timeline();
    EXPECT_TRUE(pTimeline->IsWaiting());
    EXPECT_NE(0u, pTimeline->GetFlags() & Player::flagWaiting);
    EXPECT_TRUE(Comp().IsPaused());
    EXPECT_EQ(2.0, Comp().GetPosition());
    // A second script queued while the first waits runs after its rest.
    pTimeline->SetParameterString(Player::paramPlayerCommand, L"let note(\"+queued\")");
    EXPECT_EQ(std::wstring(L"let note(\"resumed\")\nlet note(\"+queued\")"),
              pTimeline->GetParameterString(Player::paramPlayerCommand));
    // Another controller's script clears the flag: the next step resumes
    // and runs the following lines in that step.
    Timeline(L"u")->SetParameterString(Player::paramPlayerCommand, L"let flag = false");
    m_run->Step(1);
    EXPECT_FALSE(pTimeline->IsWaiting());
    EXPECT_EQ(0u, pTimeline->GetFlags() & Player::flagWaiting);
    EXPECT_FALSE(Comp().IsPaused());
    EXPECT_EQ(L"resumed+queued", NoteLog());
    EXPECT_EQ(2.0, Comp().GetPosition());
    m_run->Step(1);
    EXPECT_EQ(3.0, Comp().GetPosition());
}

TEST_F(TimelineTest, ARewindWhileWaitingEndsWaitingAndRunsTheRestAtOnce)
{
    StartScripting();
    SetFlag(L"flag", true);
    Play(items_test::Document(items_test::Timeline(L"t", {{2, L"pause if flag\nlet note(\"rest\")"}})));
    m_run->Step(3);
    Player *pTimeline = Timeline();
    ASSERT_TRUE(pTimeline->IsWaiting());
    pTimeline->LateAdvance(&Comp(), 0.0, SC::Composition::modeInitial);
    EXPECT_FALSE(pTimeline->IsWaiting());
    EXPECT_EQ(L"rest", NoteLog());
    EXPECT_TRUE(Comp().IsPaused());
}

TEST_F(TimelineTest, TheTimelineDisabledByteDropsAQueuedScript)
{
    StartScripting();
    Play(items_test::Document(items_test::Timeline(L"t", {{2, L"let note(\"ran\")\npause"}})));
    Comp().SetTimelineDisabled(true);
    m_run->Step(3);
    EXPECT_EQ(L"", NoteLog());
    EXPECT_FALSE(Comp().IsPaused());
    EXPECT_FALSE(Timeline()->HasPendingCommands());
}

TEST_F(TimelineTest, OptionsListPauseAndAJumpPerLabel)
{
    Play(items_test::Document(items_test::Timeline(L"t", {}, {{10, L"a"}, {20, L"b"}}) +
                              items_test::Timeline(L"plain", {})));
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(Timeline()->GetParameterOptions(Player::paramPlayerCommand, options));
    ASSERT_EQ(3u, options.GetLength());
    EXPECT_TRUE(*options.GetAt(0) == L"pause");
    EXPECT_TRUE(*options.GetAt(1) == L"jump a");
    EXPECT_TRUE(*options.GetAt(2) == L"jump b");
    bool fFound = false;
    EXPECT_EQ(20, Timeline()->FindLabelFrame(L"b", fFound));
    EXPECT_TRUE(fFound);
    EXPECT_EQ(0, Timeline()->FindLabelFrame(L"c", fFound));
    EXPECT_FALSE(fFound);
    // Without a label sequencer: "pause" alone; other indexes offer none.
    KSystem::KObjectArray<KSystem::KString> plain;
    EXPECT_TRUE(Timeline(L"plain")->GetParameterOptions(Player::paramPlayerCommand, plain));
    ASSERT_EQ(1u, plain.GetLength());
    EXPECT_TRUE(*plain.GetAt(0) == L"pause");
    KSystem::KObjectArray<KSystem::KString> none;
    EXPECT_FALSE(Timeline(L"plain")->GetParameterOptions(Player::paramTimeLabel, none));
    EXPECT_EQ(0u, none.GetLength());
}

TEST_F(TimelineTest, ParameterTextsAndTheirEdges)
{
    Player player;
    EXPECT_STREQ(L"timeline_controller", player.GetTypeId());
    EXPECT_EQ(2, player.GetParameterCount());
    EXPECT_EQ(Player::paramPlayerCommand, player.FindParameter(L"player_command"));
    EXPECT_EQ(SC::typeCommand, player.GetParameterType(Player::paramTimeLabel));
    EXPECT_EQ(4u, player.GetParameterFlags(Player::paramPlayerCommand));
    EXPECT_STREQ(L"制御コマンド", player.GetParameterDisplayName(Player::paramPlayerCommand));
    EXPECT_STREQ(L"", player.GetParameterString(Player::paramTimeLabel));
    player.SetParameterString(Player::paramTimeLabel, L"intro");
    EXPECT_STREQ(L"intro", player.GetParameterString(Player::paramTimeLabel));
    player.SetParameterString(Player::paramPlayerCommand, nullptr);
    player.SetParameterString(Player::paramPlayerCommand, L"");
    EXPECT_FALSE(player.HasPendingCommands());
    player.SetParameterString(Player::paramPlayerCommand, L"pause");
    EXPECT_STREQ(L"pause", player.GetParameterString(Player::paramPlayerCommand));
    EXPECT_EQ(nullptr, player.GetParameterString(2));
    EXPECT_EQ(nullptr, player.GetParameterString(-1));
    // Without a composition the pending lines are dropped.
    player.LateAdvance(nullptr, 1.0, SC::Composition::modePlay);
    EXPECT_FALSE(player.HasPendingCommands());
}

// A `let` that raises an exception reports it to the composition's host
// and leaves the next evaluation clean; a condition that does not compile
// reports its error there too.
TEST_F(TimelineTest, ErrorsReachTheHostAndTheNextEvaluationStartsClean)
{
    StartScripting();
    Play(items_test::Document(
        items_test::Timeline(L"t", {{2, L"let missing()\nlet note(\"clean\")"}, {4, L"pause if (\nlet note(\"!\")"}})));
    m_run->Step(2);
    EXPECT_NE(std::wstring::npos, m_host.m_strOutput.find(L"error:")) << m_host.m_strOutput;
    EXPECT_EQ(L"clean", NoteLog());
    EXPECT_FALSE(m_manager.GetScriptContext()->HasException());
    const size_t nBefore = m_host.m_strOutput.size();
    m_run->Step(2);
    EXPECT_FALSE(Comp().IsPaused());
    EXPECT_EQ(L"clean!", NoteLog());
    EXPECT_NE(std::wstring::npos, m_host.m_strOutput.find(L"error:", nBefore)) << m_host.m_strOutput;
}

// A document of untrusted origin runs none of its scripts: conditions are
// false, `let` lines do nothing, and the refusal is reported once.
TEST_F(TimelineTest, AnUntrustedDocumentRunsNoScript)
{
    StartScripting();
    nolvix_test::TraceCapture trace;
    ASSERT_EQ(0, m_run->LoadText(items_test::Document(
                     items_test::Timeline(L"t", {{2, L"let tick()\npause if tick()"}, {3, L"jump 40 if tick()"}}))));
    m_run->Composer().SetTrusted(false);
    ASSERT_TRUE(m_run->Create(L"main"));
    m_run->Step(4);
    EXPECT_EQ(0, TickCount());
    EXPECT_FALSE(Comp().IsPaused());
    EXPECT_EQ(4.0, Comp().GetPosition());
    const std::string &text = trace.Text();
    const size_t at = text.find("origin is not trusted");
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_EQ(std::string::npos, text.find("origin is not trusted", at + 1)) << text;
}

// Without the manager's scripting every condition is false.
TEST_F(TimelineTest, WithoutAScriptMachineConditionsAreFalse)
{
    nolvix_test::TraceCapture trace;
    Play(items_test::Document(items_test::Timeline(L"t", {{2, L"pause if true\njump 9 if true\nlet x = 1"}})));
    m_run->Step(3);
    EXPECT_FALSE(Comp().IsPaused());
    EXPECT_EQ(3.0, Comp().GetPosition());
    const size_t at = trace.Text().find("no script machine");
    ASSERT_NE(std::string::npos, at) << trace.Text();
    EXPECT_EQ(std::string::npos, trace.Text().find("no script machine", at + 1));
}

} // namespace
