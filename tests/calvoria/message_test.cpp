// The message processor over the recording window: messages shown frame by
// frame on the frame-step clock (16 ms frames), the waits for the reader,
// the log, the options, character definitions, saving and restoring; then
// the skip control and the choice menus.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_message_processor.h"
#include "common/calvoria/cgl_variables_processor.h"
#include "support/recording_message_window.h"
#include "support/scenario_host.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "win32/kovara/ksys_startup.h"

#include <memory>
#include <string>

using namespace CalvoriaGL;
using CalvoriaTest::RecordingMessageWindow;
using CalvoriaTest::ScenarioHost;
using CalvoriaTest::TestMessageProcessor;

namespace {

bool Contains(const std::wstring &strText, const std::wstring &strPart)
{
    return strText.find(strPart) != std::wstring::npos;
}

// A kernel with the core, variables and message processors; the default
// object a map holding the game flags "g" and shared flags "s".
class ScenarioMessages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KSystem::SetFrameStepMode(true);
        SetUpKernel(m_host.Kernel(), m_core, m_variables, m_message);
    }
    void TearDown() override { KSystem::SetFrameStepMode(false); }

    // The order matters. The processors are added before Configure, so that they receive their
    // settings. The default object is in place before the two maps are made, as "this" stands for
    // it, and the maps exist before the configuration names them as flag stores. The reset comes
    // last, so the scenario starts with everything set. The parameters let a test build a second
    // kernel in the same way.
    void SetUpKernel(CGLKernel &kernel, CGLLumicCoreProcessor &core, CGLVariablesProcessor &variables,
                     TestMessageProcessor &message, const wchar_t *pwszMessageOptions = L"")
    {
        kernel.AddProcessor(&core);
        kernel.AddProcessor(&variables);
        kernel.AddProcessor(&message);
        variables.SetVirtualMachine(m_host.Machine());
        Velnor::VNContext *pContext = kernel.GetContext();
        Velnor::VNObject *pDefault =
            pContext->GetClassAt(Velnor::VNContext::classHashMap)->Construct(pContext, nullptr);
        kernel.SetDefaultObject(pDefault);
        // Construct gave this method a reference of its own; the kernel holds the object from
        // SetDefaultObject on, so the reference is released here.
        Velnor::VNObject::Release(pDefault);
        kernel.EvaluateText(L"this.g = new HashMap()", nullptr);
        kernel.EvaluateText(L"this.s = new HashMap()", nullptr);
        Configure(kernel, pwszMessageOptions);
        kernel.ResetScenario();
    }
    // Each call builds a complete new configuration with the same variables element. The options
    // are placed as attributes in the message element, so they have to be written as attribute
    // text such as msg_log_limit='5'.
    void Configure(CGLKernel &kernel, const wchar_t *pwszMessageOptions, const wchar_t *pwszCharacters = L"")
    {
        KSystem::KXMLDocument configuration;
        const std::wstring strText = std::wstring(L"<scenario><variables game_flags='this.g' shared_flags='this.s'/>") +
                                     L"<message " + pwszMessageOptions + L"/><character_definition>" + pwszCharacters +
                                     L"</character_definition></scenario>";
        ASSERT_EQ(0, configuration.ParseText(strText.c_str(), nullptr));
        kernel.Configure(configuration.GetChild(L"scenario"));
    }
    // A new module "mN" of the code started as a thread.
    void Start(const std::string &strCode)
    {
        // The title is the file name without its extension. Read marks are kept under it, so tests
        // pass m_strTitle to IsRead; it always names the module started last.
        m_strTitle = L"m" + std::to_wstring(m_nModules++);
        const std::wstring strName = m_strTitle + L".xmlcgl";
        m_host.WriteModule(strName, strCode);
        m_host.Kernel().CreateThread(strName.c_str(), nullptr, nullptr, nullptr);
    }
    bool Ended() { return m_host.Kernel().GetThreadCount() == 0; }
    // Frames until the threads end, at most nLimit; the frames run.
    int FramesToEnd(int nLimit)
    {
        for (int i = 1; i <= nLimit; ++i)
        {
            m_host.RunFrames(1);
            if (Ended())
                return i;
        }
        return -1;
    }
    RecordingMessageWindow &Window() { return m_message.Window(); }

    ScenarioHost m_host;
    CGLLumicCoreProcessor m_core;
    CGLVariablesProcessor m_variables;
    TestMessageProcessor m_message;
    std::wstring m_strTitle;
    int m_nModules = 0;
};

} // namespace

TEST(ScenarioMessageProcessor, PushesItsNineteenTagsAtTheirPlaces)
{
    const CGLTagRecord *pHead = CGLMessageProcessor::s_pTagList;
    ASSERT_NE(nullptr, pHead);
    // The list's head is the record registered last, while the table's first record is "voice":
    // each record is put in front of those before it.
    EXPECT_STREQ(L"end_selector", pHead->m_pwszTagName);
    TestMessageProcessor message;
    EXPECT_STREQ(L"message", message.GetProcessorName());
    for (const CGLTagRecord &record : CGLMessageProcessor::s_aTagRecords)
        EXPECT_EQ(HandlerOf(record), message.FindTagHandler(record.m_pwszTagName));
    EXPECT_STREQ(L"voice", CGLMessageProcessor::s_aTagRecords[0].m_pwszTagName);
    EXPECT_NE(nullptr, message.FindTagHandler(L"voice_sync"));
    // These are the flags of a processor that was never configured. The later cases build on this
    // value: the bit 0x1000 is set in it, the bit 0x2000 is not.
    EXPECT_EQ(0x71E1Eu, message.GetOptionFlags());
}

TEST_F(ScenarioMessages, AClickCompletesAppearingTextAndTheNextEndsIt)
{
    // With 100 frames for the text it is still appearing after the few frames run here, so only
    // the click can have completed it.
    Window().m_nTextFrames = 100;
    Start("<msg text='Hello' name='Ann'/><trace text='end;'/>");
    m_host.RunFrames(2);
    EXPECT_EQ(L"Hello", Window().m_strText);
    EXPECT_EQ(L"Ann", Window().m_strName);
    EXPECT_TRUE(Window().IsTextDisplaying());
    m_message.m_bClick = true;
    m_host.RunFrames(1);
    EXPECT_FALSE(Window().IsTextDisplaying());
    EXPECT_FALSE(Ended());
    // The click is used up by completing the text. If it stayed set it would also end the wait in
    // the next frame, and the reader would never see the whole message.
    EXPECT_FALSE(m_message.m_bClick);
    m_host.RunFrames(3);
    EXPECT_FALSE(Ended());
    m_message.m_bClick = true;
    EXPECT_EQ(1, FramesToEnd(1));
    EXPECT_EQ(L"end;", m_host.Output());
    EXPECT_EQ(L"", Window().m_strText);
    m_host.RunFrames(1);
    EXPECT_EQ(L"", Window().m_strFace);
}

TEST_F(ScenarioMessages, WaitsEndByTimeOutAutoModeOrNever)
{
    struct Case
    {
        const char *m_pszCode;
        bool m_bAuto;
        bool m_bVoice;
        bool m_bWindow;
        int m_nTextFrames;
        int m_nFrames; // after the first; -1: still waiting after 400 frames
    };
    // A frame is 16 ms, so 1000 ms need 63 frames: 62 make 992 ms, 63 make 1008. The 1 added is
    // the frame that starts the message. A timeout of 0 means the same as none: the wait has no
    // end of its own.
    const Case cases[] = {
        {"<msg text='a' timeout='1000'/>", false, false, true, 0, 1 + 63},
        {"<msg text='a' timeout='1000'/>", false, false, false, 0, 1 + 63},
        {"<msg text='a' timeout='0'/>", false, false, true, 0, -1},
        {"<msg text='a'/>", false, false, true, 0, -1},
        {"<msg text='a'/>", false, false, false, 0, -1},
        // Auto: 2000 ms after the start (125 frames) ...
        {"<msg text='a'/>", true, false, true, 0, 1 + 125},
        // ... and 1000 ms after the text is complete (frame 150 + 63).
        {"<msg text='a'/>", true, false, true, 150, 1 + 150 + 63},
        {"<msg text='a'/>", true, true, true, 0, -1},
        {"<msg_pause timeout='1000'/>", false, false, true, 0, 1 + 63},
    };
    for (const Case &c : cases)
    {
        // The windows are dropped and the switch is set before the reset, so that the processor
        // takes up a new window, or none, for this case. The settings below are made on that new
        // window.
        m_message.m_bNoWindow = !c.m_bWindow;
        m_message.m_windows.clear();
        m_host.Kernel().ResetScenario();
        m_host.Kernel().RemoveAllThreads();
        m_host.RunFrames(1);
        if (c.m_bWindow)
        {
            Window().m_nTextFrames = c.m_nTextFrames;
            // Auto mode has two conditions and the later one decides. Text shown at once is
            // complete from the start, so the 2000 ms count; text that takes 150 frames is
            // complete only after 2400 ms, so the 1000 ms after it count. A playing voice holds
            // auto mode back for as long as it lasts.
            Window().m_nAutoWait = 2000;
            Window().m_abToggles[CGLMessageProcessor::toggleAuto] = c.m_bAuto;
        }
        m_message.m_bVoicePlaying = c.m_bVoice;
        Start(c.m_pszCode);
        EXPECT_EQ(c.m_nFrames, FramesToEnd(400)) << c.m_pszCode << " auto " << c.m_bAuto << " window " << c.m_bWindow;
    }
}

TEST_F(ScenarioMessages, UnreadMessagesStopSkippingWhenTheOptionAsks)
{
    Configure(m_host.Kernel(), L"stop_skip_no_read='1'");
    Window().m_abToggles[CGLMessageProcessor::toggleSkip] = true;
    // The first message has no index and so no read mark to test, which lets it pass while
    // skipping. The second has index 3, not yet read, and has to stop the skipping.
    Start("<msg text='free'/><msg text='first' index='3'/>");
    m_host.RunFrames(1);
    // The message without an index passed while skipping; the unread one
    // turned the toggle off before its text showed.
    const std::wstring strCalls = Window().Calls();
    EXPECT_TRUE(Contains(strCalls, L"text free;")) << strCalls;
    // The places in the call log are compared. Without a "toggle 1 off" the search gives npos, the
    // largest value, so the test fails then as well.
    EXPECT_LT(strCalls.find(L"toggle 1 off"), strCalls.find(L"text first")) << strCalls;
    EXPECT_FALSE(Window().IsToggleOn(CGLMessageProcessor::toggleSkip));
    EXPECT_FALSE(Ended());
    // The mark is set when the message is shown, not when the reader passes it: the thread is
    // still waiting here.
    EXPECT_TRUE(m_variables.IsRead(m_strTitle.c_str(), 3));
}

TEST_F(ScenarioMessages, SkippingPlaysNoVoiceButLogsThem)
{
    Window().m_abToggles[CGLMessageProcessor::toggleSkip] = true;
    // The bar separates two voices of one message. While skipping, both paths go into the log so
    // that they can be heard from there, but neither is played.
    Start("<msg text='a' voices='v1|v2' fadeout='500'/>");
    EXPECT_EQ(1, FramesToEnd(1));
    EXPECT_TRUE(m_message.m_played.empty());
    ASSERT_EQ(1u, m_message.m_arrayLog.size());
    ASSERT_EQ(2u, m_message.m_arrayLog[0]->m_arrayVoicePaths.size());
    EXPECT_EQ(KSystem::KString(L"v2"), m_message.m_arrayLog[0]->m_arrayVoicePaths[1]);
    // The 500 ms fade of the text is cut to 0 by the skipping.
    EXPECT_TRUE(Contains(Window().Calls(), L"clear_text 0;"));

    Window().m_abToggles[CGLMessageProcessor::toggleSkip] = false;
    Start("<msg text='b' voices='v3'/>");
    m_host.RunFrames(1);
    ASSERT_EQ(1u, m_message.m_played.size());
    EXPECT_EQ(L"v3", m_message.m_played[0]);
}

TEST_F(ScenarioMessages, LogEntriesCarrySavesUnlessSkipping)
{
    struct Case
    {
        const wchar_t *m_pwszOptions;
        bool m_bSkip;
        bool m_bSave;
        uint32_t m_nFlags;
    };
    // The options nosave_in_skip and stop_skip_selector both set the bit 0x2000, so the fourth
    // case loses its save under skipping without naming nosave_in_skip. The bit 0x1000 stands for
    // save_in_log and is set by default; only the last case clears it, and then there is no save
    // even without skipping.
    const Case cases[] = {
        {L"save_in_log='1' nosave_in_skip='1'", true, false, 0x71E1Eu | 0x2000u},
        {L"save_in_log='1' nosave_in_skip='1'", false, true, 0x71E1Eu | 0x2000u},
        {L"save_in_log='1' nosave_in_skip='0'", true, true, 0x71E1Eu},
        {L"stop_skip_selector='1'", true, false, 0x71E1Eu | 0x2000u},
        {L"save_in_log='0'", false, false, 0x71E1Eu & ~0x1000u},
    };
    for (const Case &c : cases)
    {
        // A new processor for each case starts from the default flags. The fixture's own is taken
        // out meanwhile, because the first processor added would otherwise get the tags.
        TestMessageProcessor message;
        m_host.Kernel().RemoveProcessor(&m_message);
        m_host.Kernel().AddProcessor(&message);
        Configure(m_host.Kernel(), c.m_pwszOptions);
        m_host.Kernel().ResetScenario();
        EXPECT_EQ(c.m_nFlags, message.GetOptionFlags()) << c.m_pwszOptions;
        message.Window().m_abToggles[CGLMessageProcessor::toggleSkip] = c.m_bSkip;
        // An async message does not wait for the reader, so its log entry is complete after one
        // frame.
        Start("<msg text='a' async='1'/>");
        m_host.RunFrames(1);
        ASSERT_EQ(1u, message.m_arrayLog.size()) << c.m_pwszOptions;
        EXPECT_EQ(c.m_bSave, message.m_arrayLog[0]->m_pSave != nullptr) << c.m_pwszOptions;
        // The processor is local to this round, so the kernel must let go of it before the round
        // ends.
        m_host.Kernel().RemoveProcessor(&message);
        m_host.Kernel().AddProcessor(&m_message);
    }
}

TEST_F(ScenarioMessages, OptionsThatShareABitWarnWhenTheyDiffer)
{
    const size_t nLines = m_host.Errors().m_lines.size();
    // Two names for one bit, with the same value: nothing to warn about. In the next call they
    // differ, which adds one line naming nosave_in_skip, and that option's 0 is the value that
    // stays.
    Configure(m_host.Kernel(), L"stop_skip_selector='1' nosave_in_skip='1'");
    EXPECT_EQ(nLines, m_host.Errors().m_lines.size());
    Configure(m_host.Kernel(), L"stop_skip_selector='1' nosave_in_skip='0'");
    ASSERT_EQ(nLines + 1, m_host.Errors().m_lines.size());
    EXPECT_TRUE(Contains(m_host.Errors().m_lines.back(), L"nosave_in_skip"));
    EXPECT_EQ(0u, m_message.GetOptionFlags() & 0x2000u);
}

TEST_F(ScenarioMessages, TheLogKeepsTheNewestEntries)
{
    std::string strCode;
    for (int i = 0; i < 300; ++i)
        strCode += "<msg async='1' text='m" + std::to_string(i) + "'/>";
    Start(strCode);
    m_host.RunFrames(1);
    ASSERT_EQ(255u, m_message.m_arrayLog.size());
    // Of 300 messages, m0 to m299, the log keeps 255. The oldest 45, m0 to m44, are gone, so m45
    // is now the first.
    EXPECT_EQ(KSystem::KString(L"m45"), m_message.m_arrayLog.front()->m_strText);
    EXPECT_EQ(KSystem::KString(L"m299"), m_message.m_arrayLog.back()->m_strText);
}

TEST_F(ScenarioMessages, ALoweredLimitTrimsTheLogAtTheNextMessage)
{
    std::string strCode;
    for (int i = 0; i < 20; ++i)
        strCode += "<msg async='1' text='m" + std::to_string(i) + "'/>";
    Start(strCode);
    m_host.RunFrames(1);
    ASSERT_EQ(20u, m_message.m_arrayLog.size());
    const struct
    {
        const wchar_t *m_pwszLimit;
        size_t m_nEntries;
    } cases[] = {{L"msg_log_limit='5'", 4}, {L"msg_log_limit='0'", 0}};
    for (const auto &c : cases)
    {
        Configure(m_host.Kernel(), c.m_pwszLimit);
        Start("<msg async='1' text='last'/>");
        m_host.RunFrames(1);
        ASSERT_EQ(c.m_nEntries, m_message.m_arrayLog.size()) << c.m_pwszLimit;
        // Asking an empty log for its last entry is undefined, so the case with limit 0 stops at
        // the count.
        if (c.m_nEntries != 0)
        {
            EXPECT_EQ(KSystem::KString(L"last"), m_message.m_arrayLog.back()->m_strText);
        }
    }
}

namespace {

// Saves one attribute of the given text.
class BulkyProcessor : public CalvoriaTest::TestProcessor
{
public:
    // It has no tags of its own. It is there only to make the kernel's state, and with it the save
    // in each log entry, as large as the test wants.
    BulkyProcessor() : TestProcessor(nullptr, L"bulky") {}
    int SaveState(KSystem::KXMLDocument *pElement, CGLKernel *) override
    {
        pElement->SetAttribute(L"bulk", CGLTextOf(m_strBulk));
        return 0;
    }
    KSystem::KString m_strBulk;
};

} // namespace

TEST_F(ScenarioMessages, LogStatesAboveTheSavedObjectCapAreDropped)
{
    BulkyProcessor bulky;
    m_host.Kernel().AddProcessor(&bulky);
    // Three UTF-8 bytes a letter: just above the cap, and well below it.
    const uint32_t nAbove = CGLObject::maxSavedBytes / 3 + 1;
    // The division rounds down and one letter is added, so the text is always above the cap: a cap
    // of 100 bytes, for example, would give 34 letters, or 102 bytes.
    const struct
    {
        uint32_t m_nLetters;
        bool m_bSave;
    } cases[] = {{nAbove, false}, {1000, true}};
    for (const auto &c : cases)
    {
        bulky.m_strBulk = KSystem::KString(std::wstring(c.m_nLetters, L'字').c_str());
        Start("<msg async='1' text='big'/>");
        m_host.RunFrames(1);
        ASSERT_FALSE(m_message.m_arrayLog.empty());
        // Only the save is dropped. The entry itself stays in the log with its text, and the
        // message is shown as usual.
        EXPECT_EQ(c.m_bSave, m_message.m_arrayLog.back()->m_pSave != nullptr) << c.m_nLetters;
        EXPECT_EQ(KSystem::KString(L"big"), m_message.m_arrayLog.back()->m_strText);
    }
    EXPECT_TRUE(Contains(m_host.Output(), L"too large"));
    bulky.m_strBulk = KSystem::KString();
    // The processor is a local object and the kernel outlives it, so it is removed before the test
    // returns.
    m_host.Kernel().RemoveProcessor(&bulky);
}

TEST_F(ScenarioMessages, ConfigurationValuesAreClampedAndRead)
{
    const struct
    {
        // Values outside 0 to 100 are moved to the nearer end, as the setting is a percentage: 150
        // gives 100 and -5 gives 0.
        const wchar_t *m_pwszOptions;
        int32_t m_nSpeed;
    } cases[] = {{L"skip_effect_speed='150'", 100}, {L"skip_effect_speed='-5'", 0}, {L"skip_effect_speed='50'", 50}};
    for (const auto &c : cases)
    {
        Configure(m_host.Kernel(), c.m_pwszOptions);
        EXPECT_EQ(c.m_nSpeed, m_message.m_nSkipEffectSpeed) << c.m_pwszOptions;
    }
    Configure(m_host.Kernel(), L"msg_log_limit='10' base_char_vol_line='2' msg_window_fade_time='40'");
    EXPECT_EQ(10u, m_message.m_nLogLimit);
    EXPECT_EQ(9, m_message.m_nBaseVoiceLine);
    EXPECT_EQ(40, m_message.m_nWindowFadeTime);
}

TEST_F(ScenarioMessages, WindowIdsSelectWindows)
{
    // The id "none" is entered as one that has no window, so choosing it leaves the processor
    // without any.
    m_message.m_missing.push_back(L"none");
    Start(
        "<msg text='a' async='1'/><msg_window_id/><trace text='1;'/><msg_window_id id='side'/><msg text='b' async='1'/>"
        "<msg_window_id id='side'/><trace text='2;'/><msg_window_id id='none'/><msg text='c' timeout='16'/>");
    m_host.RunFrames(1);
    // Each change clears the window left; the same id again leaves it.
    EXPECT_TRUE(Contains(Window().Calls(), L"text a;indicator 0;clear_name;clear_text 0;clear_face;"));
    const std::wstring strSide = m_message.Window(L"side").Calls();
    // The comparison runs to the end of the calls, so it proves that the side window was cleared
    // once only: by the change to "none", not by the second "side" before it.
    EXPECT_EQ(L"text b;indicator 0;clear_name;clear_text 0;clear_face;", strSide.substr(strSide.find(L"text b;")));
    EXPECT_EQ(nullptr, m_message.GetWindow());
    EXPECT_EQ(L"1;2;", m_host.Output());
    // The message without a window still waits out its 16 ms, which is one frame on this clock.
    m_host.RunFrames(2);
    EXPECT_TRUE(Ended());
}

TEST_F(ScenarioMessages, NoWindowStillMarksAndWaits)
{
    m_message.m_bNoWindow = true;
    // Whether there is a window is asked at the reset, so the reset has to follow the switch.
    m_host.Kernel().ResetScenario();
    Start("<msg text='a' index='7'/><trace text='end;'/>");
    m_host.RunFrames(5);
    EXPECT_FALSE(Ended());
    EXPECT_TRUE(m_variables.IsRead(m_strTitle.c_str(), 7));
    // Without a window there is no log entry, though the message is marked as read and waits for
    // its click.
    EXPECT_TRUE(m_message.m_arrayLog.empty());
    m_message.m_bClick = true;
    EXPECT_EQ(1, FramesToEnd(1));
}

TEST_F(ScenarioMessages, CharacterDefinitionsNameTheSpeaker)
{
    Configure(m_host.Kernel(), L"",
              L"<character index='1' id='ann' name='Ann' name_jp='杏' name_en='Anne' text_color='FF112233'/>"
              L"<character index='2' id='bob' name='Bob'/>");
    ASSERT_EQ(2u, m_message.m_arrayCharacters.size());
    EXPECT_EQ(0xFF112233u, m_message.m_arrayCharacters[0]->m_nTextColor);
    // The definition gives no shadow colour, so this is the default.
    EXPECT_EQ(0x80000000u, m_message.m_arrayCharacters[0]->m_nShadowColor);
    struct Case
    {
        const char *m_pszCode;
        KSystem::LanguageType m_language;
        const wchar_t *m_pwszName;
        const wchar_t *m_pwszCharacter;
    };
    // The name is looked for in this order: the tag's own names come before those of the
    // definition, and in each the name in the target language comes before the plain one. An
    // unknown index falls back to the id, so char_idx 9 with "bob" is Bob. An unknown id leaves
    // the tag's name with no character, logged as "-".
    const Case cases[] = {
        {"<msg char_idx='1' async='1'/>", KSystem::languageJapanese, L"杏", L"ann"},
        {"<msg char_idx='1' async='1'/>", KSystem::languageEnglish, L"Anne", L"ann"},
        {"<msg char_id='bob' async='1'/>", KSystem::languageEnglish, L"Bob", L"bob"},
        {"<msg char_idx='9' char_id='bob' async='1'/>", KSystem::languageJapanese, L"Bob", L"bob"},
        {"<msg char_id='nobody' name='Guest' async='1'/>", KSystem::languageJapanese, L"Guest", L"-"},
        {"<msg char_id='bob' name='Over' name_en='OverEn' async='1'/>", KSystem::languageEnglish, L"OverEn", L"bob"},
    };
    // The language is set for the whole process. The checks in the loop do not leave the test when
    // they fail, so the old value is put back in any case.
    const KSystem::LanguageType saved = KSystem::g_languageTarget;
    for (const Case &c : cases)
    {
        KSystem::g_languageTarget = c.m_language;
        // Calls of the case before are removed, or an old "character ann" could satisfy this one.
        Window().ClearCalls();
        Start(c.m_pszCode);
        m_host.RunFrames(1);
        EXPECT_EQ(c.m_pwszName, Window().m_strName) << c.m_pszCode;
        EXPECT_TRUE(Contains(Window().Calls(), std::wstring(L"character ") + c.m_pwszCharacter)) << c.m_pszCode;
    }
    KSystem::g_languageTarget = saved;
}

TEST_F(ScenarioMessages, ARestoredSaveShowsTheMessageAndReopensTheMenu)
{
    // The async message is still appearing when the menu opens, so the save is made with both a
    // message and a menu on show.
    Window().m_nTextFrames = 50;
    Start("<msg_set_face face='f.qdi'/><msg text='Saved' name='Ann' async='1'/><begin_selector/>"
          "<add_menu_item text='Yes'/><add_menu_item text='No'/><end_selector/>");
    m_host.RunFrames(2);
    KSystem::KXMLDocument saved;
    saved.SetTag(L"kernel");
    m_host.Kernel().SaveState(&saved, &m_host.Kernel());

    CGLKernel kernel;
    CGLLumicCoreProcessor core;
    CGLVariablesProcessor variables;
    TestMessageProcessor message;
    CalvoriaTest::ErrorCollector errors;
    // The second kernel uses the first one's machine and module manager, so the restored thread
    // finds the same module and the same objects.
    kernel.SetVirtualMachine(m_host.Machine());
    kernel.SetModuleManager(&m_host.Manager());
    kernel.SetErrorInterface(&errors);
    SetUpKernel(kernel, core, variables, message);
    // The calls made while setting up are dropped, so what is found later comes from restoring.
    message.Window().ClearCalls();
    ASSERT_EQ(0, kernel.RestoreState(&saved, &kernel));
    // Restoring has two steps: first all processors read their state, then OnRestored lets them
    // act on it. The window and the menu are checked only after both.
    kernel.OnRestored(&kernel);
    EXPECT_EQ(L"f.qdi", message.Window().m_strFace);
    EXPECT_EQ(L"Ann", message.Window().m_strName);
    EXPECT_EQ(L"Saved", message.Window().m_strText);
    EXPECT_FALSE(message.Window().IsTextDisplaying());
    EXPECT_TRUE(message.Window().m_selector.m_bOpen);
    std::wstring strItems;
    for (const std::wstring &strCall : message.Window().m_selector.m_calls)
        strItems += strCall + L";";
    // The menu is filled anew and opened once. Items without a value get their place as value, so
    // they are 0 and 1.
    EXPECT_EQ(L"clear;item Yes=0;item No=1;open;", strItems);
    // The restored message is still waiting; a click passes it.
    message.m_bClick = true;
    // The host runs frames of its own kernel only, so the clock and this kernel are moved on by
    // hand, 16 ms a frame.
    for (int i = 0; i < 3; ++i)
    {
        KSystem::AdvanceFrameStepClock(16);
        kernel.ExecuteFrame();
    }
    kernel.RemoveAllThreads();
}

TEST_F(ScenarioMessages, SkipTagsAndTogglesDecideWhichWaitsEnd)
{
    struct Case
    {
        const char *m_pszCode;
        int m_nToggle; // -1: none
        bool m_bClick;
        bool m_bEnds;
    };
    // What the tags block differs: "sys" holds back the toggles and the click alike, "click" only
    // the click, and "button" the toggle it names. Enabling after disabling takes back just the
    // named kind, so "all" followed by "message" lets messages be skipped again. Key skip is held
    // back by "sys" and by prohibit_skip in the same way.
    const Case cases[] = {
        {"<msg text='a'/>", CGLMessageProcessor::toggleSkip, false, true},
        {"<msg text='a'/>", -1, true, true},
        {"<disable_skip sys='message'/><msg text='a'/>", CGLMessageProcessor::toggleSkip, false, false},
        {"<disable_skip sys='message'/><msg text='a'/>", CGLMessageProcessor::toggleKeySkip, false, false},
        {"<disable_skip sys='message'/><msg text='a'/>", -1, true, false},
        {"<disable_skip click='message'/><msg text='a'/>", -1, true, false},
        {"<disable_skip click='message'/><msg text='a'/>", CGLMessageProcessor::toggleSkip, false, true},
        {"<disable_skip button='skip'/><msg text='a'/>", CGLMessageProcessor::toggleSkip, false, false},
        {"<disable_skip sys='all'/><enable_skip sys='message'/><msg text='a'/>", CGLMessageProcessor::toggleFastSkip,
         false, true},
        {"<prohibit_skip flags='message'/><msg text='a'/>", CGLMessageProcessor::toggleKeySkip, false, false},
    };
    for (const Case &c : cases)
    {
        m_host.Kernel().RemoveAllThreads();
        // The reset takes back what the tags of the case before have disabled; the toggles belong
        // to the window and are cleared separately below.
        m_host.Kernel().ResetScenario();
        m_host.RunFrames(1);
        for (bool &bToggle : Window().m_abToggles)
            bToggle = false;
        if (c.m_nToggle >= 0)
            Window().m_abToggles[c.m_nToggle] = true;
        Start(c.m_pszCode);
        m_host.RunFrames(1);
        // The click is set after the first frame, so that it meets a message that is already
        // waiting. A thread that a toggle has ended in the first frame still counts as ended in
        // FramesToEnd.
        m_message.m_bClick = c.m_bClick;
        EXPECT_EQ(c.m_bEnds, FramesToEnd(5) > 0) << c.m_pszCode << " toggle " << c.m_nToggle;
    }
}

TEST_F(ScenarioMessages, KeptClicksEndTheNextWaitToo)
{
    // With the click kept, one click ends the waits of both messages within a single frame. With
    // flags 0 it is used up by the first message and the second goes on waiting.
    Start("<keep_skip flags='message'/><msg text='a'/><msg text='b'/><trace text='end;'/>");
    m_host.RunFrames(1);
    m_message.m_bClick = true;
    EXPECT_EQ(1, FramesToEnd(3));
    Start("<keep_skip flags='0'/><msg text='a'/><msg text='b'/><trace text='end;'/>");
    m_host.RunFrames(1);
    m_message.m_bClick = true;
    EXPECT_EQ(-1, FramesToEnd(3));
    EXPECT_FALSE(m_message.m_bClick);
}

TEST_F(ScenarioMessages, SkipAnswersForEveryKindAndEffectTimes)
{
    struct Case
    {
        int m_nToggle;
        const wchar_t *m_pwszOptions;
        bool m_bSkipped;
        int64_t m_nEffect; // of 300 ms
    };
    // The speed is the percentage of an effect's time that is left while skipping: 300 ms at 50
    // are 150 ms, and without the option 0. Fast skip takes no notice of the speed and leaves 0.
    // Auto mode is not skipping, so the time stays whole.
    const Case cases[] = {
        {CGLMessageProcessor::toggleKeySkip, L"", true, 0},
        {CGLMessageProcessor::toggleSkip, L"", true, 0},
        {CGLMessageProcessor::toggleSkip, L"skip_effect_speed='50'", true, 150},
        {CGLMessageProcessor::toggleFastSkip, L"skip_effect_speed='50'", true, 0},
        {CGLMessageProcessor::toggleAuto, L"", false, 300},
        {-1, L"", false, 300},
    };
    for (const Case &c : cases)
    {
        TestMessageProcessor message;
        m_host.Kernel().RemoveProcessor(&m_message);
        m_host.Kernel().AddProcessor(&message);
        Configure(m_host.Kernel(), c.m_pwszOptions);
        m_host.Kernel().ResetScenario();
        if (c.m_nToggle >= 0)
            message.Window().m_abToggles[c.m_nToggle] = true;
        for (int nKind = 0; nKind < 4; ++nKind)
            EXPECT_EQ(c.m_bSkipped, message.IsSkipRequested(nKind)) << c.m_nToggle << " kind " << nKind;
        EXPECT_EQ(c.m_nEffect, message.AdjustWaitTime(300, CGLLumicProcessor::waitEffect)) << c.m_nToggle;
        m_host.Kernel().RemoveProcessor(&message);
        m_host.Kernel().AddProcessor(&m_message);
    }

    // Without a window only the click skips and times stay.
    TestMessageProcessor bare;
    bare.m_bNoWindow = true;
    EXPECT_FALSE(bare.IsSkipRequested(CGLLumicProcessor::waitTime));
    bare.m_bClick = true;
    EXPECT_TRUE(bare.IsSkipRequested(CGLLumicProcessor::waitTime));
    EXPECT_EQ(300, bare.AdjustWaitTime(300, CGLLumicProcessor::waitEffect));
}

TEST_F(ScenarioMessages, AClickThatEndsAWaitTurnsTheToggleModesOff)
{
    for (int i : {0, 1, 2})
        Window().m_abToggles[i] = true;
    // The tag keeps the toggles from ending the wait, so the message is still there after the
    // first frame although three modes are on, and it is the click that ends it.
    Start("<disable_skip button='skip|fast_skip'/><msg text='a'/>");
    m_host.RunFrames(1);
    EXPECT_FALSE(Ended());
    m_message.m_bClick = true;
    EXPECT_EQ(1, FramesToEnd(1));
    // One click does two things: it ends the wait and turns off all three modes, so that the
    // messages after it wait for the reader again.
    for (int i : {0, 1, 2})
        EXPECT_FALSE(Window().IsToggleOn(i)) << i;
    EXPECT_FALSE(m_message.m_bClick);
}

TEST_F(ScenarioMessages, SceneSkipsJumpWhenTheirToggleTurnsOn)
{
    Start("<scene_skip jump='skip'/><msg text='a'/><trace text='no;'/><label id='skip'/><trace text='jumped;'/>");
    m_host.RunFrames(2);
    // The toggle can be used only while a jump is armed. The jump itself disarms it, so it is
    // disabled again below.
    EXPECT_TRUE(Window().m_abEnabled[CGLMessageProcessor::toggleSceneSkip]);
    Window().m_abToggles[CGLMessageProcessor::toggleSceneSkip] = true;
    m_host.RunFrames(2);
    // The jump leaves the waiting message and passes over "no;", so only the text after the label
    // is printed.
    EXPECT_EQ(L"jumped;", m_host.Output());
    EXPECT_FALSE(Window().m_abEnabled[CGLMessageProcessor::toggleSceneSkip]);
    EXPECT_EQ(0, m_message.m_bSceneSkip);

    // The thread that armed it has ended: the skip stays armed.
    Start("<scene_skip jump='skip'/>");
    m_host.RunFrames(2);
    Window().m_abToggles[CGLMessageProcessor::toggleSceneSkip] = true;
    m_host.RunFrames(2);
    // There is no thread left to jump, so the request has no effect and does not disarm the skip.
    // Only a scene_skip without a jump, as below, does that; it also turns the toggle itself off.
    EXPECT_EQ(1, m_message.m_bSceneSkip);
    EXPECT_TRUE(Window().m_abEnabled[CGLMessageProcessor::toggleSceneSkip]);

    Start("<scene_skip/>");
    m_host.RunFrames(1);
    EXPECT_EQ(0, m_message.m_bSceneSkip);
    EXPECT_FALSE(Window().m_abEnabled[CGLMessageProcessor::toggleSceneSkip]);
    EXPECT_FALSE(Window().IsToggleOn(CGLMessageProcessor::toggleSceneSkip));
}

TEST_F(ScenarioMessages, MenusStoreTheChoiceAndJump)
{
    struct Case
    {
        const char *m_pszItems;
        int32_t m_nChoice; // -1: no choice
        // Frames after the first until the thread ends (a choice closes the
        // menu in its frame and goes on in the next); -1: still open.
        int m_nFrames;
        const wchar_t *m_pwszOutput;
        const wchar_t *m_pwszItems;
    };
    // A timeout of 3000 ms needs 188 frames, as 187 make only 2992 ms, and one more for the thread
    // to go on. A hidden item takes no number, so B becomes 0 when A's condition fails. A choice
    // that matches no item, such as 9, is stored but jumps nowhere. Timeouts of 0 and below never
    // end the menu.
    const Case cases[] = {
        {"timeout='3000'/><add_menu_item text='A' jump='a'/>", -1, 188 + 1, L"after;none;", L"item A=0;"},
        {"/><add_menu_item text='A' jump='a'/><add_menu_item text='B'/>", 0, 2, L"a;0;", L"item A=0;item B=1;"},
        {"/><add_menu_item text='A' jump='a'/><add_menu_item text='B'/>", 1, 2, L"after;1;", L"item A=0;item B=1;"},
        {"/><add_menu_item text='A' cond='1==2'/><add_menu_item text='B'/>", 0, 2, L"after;0;", L"item B=0;"},
        {"/><add_menu_item text='A' value='5' jump='a'/>", 9, 2, L"after;9;", L"item A=5;"},
        {"timeout='0'/><add_menu_item text='A'/>", -1, -1, L"", L"item A=0;"},
        {"timeout='-4'/><add_menu_item text='A'/>", -1, -1, L"", L"item A=0;"},
        {"/><add_menu_item text='A'/>", -1, -1, L"", L"item A=0;"},
    };
    for (const Case &c : cases)
    {
        m_host.Kernel().RemoveAllThreads();
        m_host.RunFrames(1);
        m_host.Errors().m_lines.clear();
        Window().m_selector.m_calls.clear();
        // The target starts as "none", so a menu that ends by its timeout shows that it stored
        // nothing. The jump to "end" keeps a choice without a jump from running on into the lines
        // of label "a".
        Start(std::string("<eval src='this.choice = \"none\"'/><begin_selector result_target='this.choice' ") +
              c.m_pszItems + "<end_selector/><trace text='after;%(this.choice);'/><jump label='end'/>" +
              "<label id='a'/><trace text='a;%(this.choice);'/><label id='end'/>");
        m_host.RunFrames(1);
        if (c.m_nChoice >= 0)
            Window().m_selector.Choose(c.m_nChoice);
        EXPECT_EQ(c.m_nFrames, FramesToEnd(400)) << c.m_pszItems;
        EXPECT_EQ(c.m_pwszOutput, m_host.Output()) << c.m_pszItems;
        std::wstring strItems;
        for (const std::wstring &strCall : Window().m_selector.m_calls)
            if (strCall.rfind(L"item", 0) == 0)
                strItems += strCall + L";";
        EXPECT_EQ(c.m_pwszItems, strItems) << c.m_pszItems;
    }
}

TEST_F(ScenarioMessages, MenuItemsUseReadMarks)
{
    Start("<msg text='seen' index='4' async='1'/><begin_selector/><add_menu_item text='A' msg_index='4'/>"
          "<add_menu_item text='B' msg_index='6' value='1'/><end_selector/>");
    m_host.RunFrames(1);
    // The first call is the clearing of the menu, so the items start at 1. A is marked as read
    // because the message with index 4 was shown just before.
    EXPECT_EQ(L"item A=0 read", Window().m_selector.m_calls[1]);
    EXPECT_EQ(L"item B=1", Window().m_selector.m_calls[2]);
    // Showing an item does not mark it. Its index is marked when the item is chosen, which is
    // tested below.
    EXPECT_FALSE(m_variables.IsRead(m_strTitle.c_str(), 6));
    Window().m_selector.Choose(1);
    EXPECT_EQ(2, FramesToEnd(2));
    EXPECT_TRUE(m_variables.IsRead(m_strTitle.c_str(), 6));
}

TEST_F(ScenarioMessages, MenusWithoutAWindowGoOnAtOnce)
{
    m_message.m_bNoWindow = true;
    m_host.Kernel().ResetScenario();
    Start("<begin_selector/><add_menu_item text='A'/><end_selector/><trace text='on;'/>");
    EXPECT_EQ(1, FramesToEnd(1));
    EXPECT_EQ(L"on;", m_host.Output());
    // The item was still collected, but with no window to show it the menu never counts as open
    // and the thread does not stop.
    EXPECT_EQ(1u, m_message.m_arrayMenuItems.size());
    EXPECT_EQ(0, m_message.m_bSelecting);
}
