// The message processor's voices: paths and marks files, characters found by
// voice file, volume lines, the voice tags and the listeners, with every
// sound mixed in memory (MixerCapture).
#include <gtest/gtest.h>

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_message_processor.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "support/recording_message_window.h"
#include "support/scenario_host.h"
#include "support/tag_runner.h"
#include "support/sound_capture.h"

#include "base/nsl_win32.h"

#include <memory>
#include <string>

using namespace CalvoriaGL;
using CalvoriaTest::ScenarioHost;
// Puts a message processor with its real voice code into a kernel beside a listener, then drives
// voices through Voice handles or by running tags. A handle refers to a player that the processor
// keeps, so a handle turns empty when its player is deleted or a new file fails to load. Voices
// stopped with a fade move to a second list, which OnFrame clears as the fades finish. Tests that
// depend on time move it by mixing a number of milliseconds.
typedef CGLMessageProcessor::Voice Voice;

namespace {

// The recording window's processor with the real voices.
class VoiceMessage : public CalvoriaTest::TestMessageProcessor
{
public:
    // The qualified call goes past TestMessageProcessor to the engine's own code; an unqualified
    // one would call this override again.
    void PlayVoice(Voice &voice, const wchar_t *pwszPath, int32_t nFlags) override
    {
        CGLMessageProcessor::PlayVoice(voice, pwszPath, nFlags);
    }
    bool IsAnyVoicePlaying() override { return CGLMessageProcessor::IsAnyVoicePlaying(); }
};

// A processor of the kernel that hears voice events; its volume handler
// asks the message processor from another thread and waits for the answer.
class Listener : public CalvoriaTest::TestProcessor, public CGLMessageProcessor::VoiceListener
{
    NSL_DECLARE_RUNTIME_CLASS(Listener)

public:
    Listener() : TestProcessor(nullptr, L"listener") {}
    void OnVoiceCreated(Voice &) override { m_strEvents += L"created;"; }
    void OnVoiceStarted(Voice &) override { m_strEvents += L"started;"; }
    void OnVoiceStopping(Voice &) override { m_strEvents += L"stopping;"; }
    // Only records the event unless a test sets m_pMessage. With it set, a second thread asks
    // IsVoicePlaying while this handler waits. If the caller held the processor's lock, that
    // thread could not finish before the handler returned, and the wait would run out. Asking from
    // the same thread would prove less, as a lock may let its owner in again.
    void OnVoiceVolume(Voice &voice, float *) override
    {
        m_strEvents += L"volume;";
        if (m_pMessage == nullptr)
            return;
        m_pVoice = &voice;
        // A deadlock shows as no answer within the bound; the thread is
        // waited for again once the caller has let go of its lock.
        m_hAsker = CreateThread(nullptr, 0, &Ask, this, 0, nullptr);
        m_bAnswered = m_hAsker != nullptr && WaitForSingleObject(m_hAsker, 20000) == WAIT_OBJECT_0;
    }
    // Call this after the volume call has returned and while the Voice still exists, because the
    // thread reads both this listener and that handle. It closes the thread handle and clears it,
    // so a second call does nothing.
    void Join()
    {
        if (m_hAsker == nullptr)
            return;
        WaitForSingleObject(m_hAsker, 60000);
        CloseHandle(m_hAsker);
        m_hAsker = nullptr;
    }
    // The answer is dropped, since the test only needs to know that the call returns.
    static DWORD WINAPI Ask(void *pContext)
    {
        Listener *pListener = static_cast<Listener *>(pContext);
        pListener->m_pMessage->IsVoicePlaying(*pListener->m_pVoice);
        return 0;
    }

    CGLMessageProcessor *m_pMessage = nullptr;
    // Each event adds its name and a semicolon, so one comparison checks both order and number.
    // Tests clear it before the part they measure.
    std::wstring m_strEvents;
    Voice *m_pVoice = nullptr;
    bool m_bAnswered = false;
    HANDLE m_hAsker = nullptr;
};

NSL_IMPLEMENT_RUNTIME_CLASS(Listener, CGLLumicFuncProcessor, CGLMessageProcessor::VoiceListener)

class Voices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_host.Kernel().AddProcessor(&m_message);
        m_host.Kernel().AddProcessor(&m_listener);
        m_message.ResetScenario();
        // A module with nothing to do gives the tag handlers a thread to run in; the fixture owns
        // it.
        m_pThread.reset(m_host.StartThread(m_host.WriteModule(L"idle.xmlcgl", "<nop/>")));
        ASSERT_NE(nullptr, m_pThread);
    }
    // Runs before the members are destroyed, so the voices are deleted while the mixer capture and
    // the host are still there.
    void TearDown() override { m_message.StopAllVoices(0); }

    void Configure(const std::wstring &strCharacters, const std::wstring &strMessage = L"")
    {
        KSystem::KXMLDocument configuration;
        ASSERT_EQ(0, configuration.ParseText((L"<c><message " + strMessage + L"/><character_definition>" +
                                              strCharacters + L"</character_definition></c>")
                                                 .c_str(),
                                             nullptr));
        // Passes on the c element, the parent of both message and character_definition.
        m_message.Configure(configuration.GetChildAt(0));
    }
    int Tags(const std::wstring &strXml) { return CalvoriaTest::RunTags(m_message, m_pThread.get(), strXml); }
    std::wstring Tone(const std::wstring &strName, uint32_t nMilliseconds)
    {
        // Converts milliseconds to samples at 44100 Hz: 50 ms gives 2205 samples.
        return m_host.WriteFile(strName, CalvoriaTest::ToneWave(440.0, 0.5, 44100 * nMilliseconds / 1000));
    }
    uint32_t MaskOf(Voice &voice) { return voice.GetAudioPlayer()->GetVolumeLineMask(); }

    // Declared first, so it is in place before the host and the processor are built and goes away
    // after them.
    CalvoriaTest::MixerCapture m_capture;
    ScenarioHost m_host;
    VoiceMessage m_message;
    Listener m_listener;
    std::unique_ptr<CGLThread> m_pThread;
};

} // namespace

TEST_F(Voices, PathsGetTheDefaultExtensionAndMarksTheirTitle)
{
    // The voice is a WAVE file named as the engine's own format: the
    // decoders recognise it by its content.
    const std::wstring strVoice = m_host.WriteFile(L"v\\a001.qma", CalvoriaTest::ToneWave(440.0, 0.5, 4410));
    m_host.WriteFile(L"v\\a001.wmk", "<marks><mark name='m' pos='100' length='5'/><other/><mark pos='7'/></marks>");
    // Cuts the 8 characters of a001.qma and leaves the folder with its closing backslash, ready
    // for names without an extension.
    const std::wstring strBase = strVoice.substr(0, strVoice.size() - 8);
    Voice voice;
    m_message.PlayVoice(voice, (strBase + L"a001").c_str(), 0);
    ASSERT_NE(nullptr, voice.Get());
    EXPECT_EQ(strVoice, CGLTextOf(voice.Get()->GetPath()));
    ASSERT_NE(nullptr, voice.FindMark(L"m"));
    EXPECT_EQ(100, voice.FindMark(L"m")->m_nPos);
    // Only the mark with a name is kept: the other element and the nameless mark are passed over.
    EXPECT_EQ(1u, voice.Get()->GetMarks()->GetCount());
    EXPECT_TRUE(voice.IsPlaying());
    EXPECT_EQ(44100u, voice.GetSampleFrequency());
    EXPECT_EQ(L"created;started;", m_listener.m_strEvents);

    const std::wstring strWave = Tone(L"v\\b.wav", 100);
    m_message.PlayVoice(voice, strWave.c_str(), 0);
    ASSERT_NE(nullptr, voice.Get());
    EXPECT_EQ(strWave, CGLTextOf(voice.Get()->GetPath()));
    // A voice without a marks file beside it has no marks object at all, not an empty one.
    EXPECT_EQ(nullptr, voice.Get()->GetMarks());
    m_message.PlayVoice(voice, (strBase + L"missing").c_str(), 0);
    // A file that cannot be found empties the handle, although it referred to a playing voice
    // before.
    EXPECT_EQ(nullptr, voice.Get());
    // Reusing the handle did not stop the earlier voices: a001 and b still count, and the missing
    // file added none.
    EXPECT_EQ(2u, m_message.GetVoiceCount());
    // A handle whose player is deleted reads as nothing.
    m_message.PlayVoice(voice, strWave.c_str(), 0);
    m_message.StopAllVoices(0);
    EXPECT_EQ(nullptr, voice.Get());
    EXPECT_FALSE(voice.IsPlaying());
    // An empty handle answers 1 instead of 0, so a division by the frequency stays defined.
    EXPECT_EQ(1u, voice.GetSampleFrequency());
    // Calls on an empty handle answer 1, where success is 0.
    EXPECT_EQ(1, m_message.StartVoice(voice));
    EXPECT_EQ(1, m_message.SetVoiceVolume(voice, 0.5, 0.5));
}

TEST_F(Voices, CharactersAreFoundByVoiceFileInFileOrder)
{
    Configure(L"<character id='a' voice_file_lead='A'><voice_file_filter><filter usage='%t'/></voice_file_filter>"
              L"<voice_file_exception><filter usage='<a-z0-9>*_x'/></voice_file_exception></character>"
              L"<character id='b' volume_line='3'><voice_file_filter><filter usage='%t'/></voice_file_filter>"
              L"</character><character id='c'><voice_file_filter><filter usage='%t'/></voice_file_filter>"
              L"</character>");
    // Character a takes names that begin with its lead in either case. b001 lacks the lead and
    // a001_x meets a's exception, so both pass on to b. Character c would accept them too, but b
    // stands before it in the file.
    const struct
    {
        const wchar_t *m_pwszName;
        const wchar_t *m_pwszId;
    } cases[] = {
        {L"a001.qma", L"a"},
        {L"A001.QMA", L"a"},
        {L"b001.qma", L"b"},
        {L"a001_x.qma", L"b"},
    };
    for (const auto &c : cases)
    {
        CGLMessageProcessor::CharacterDefinition *pCharacter = m_message.FindCharacterByVoiceFile(c.m_pwszName);
        ASSERT_NE(nullptr, pCharacter);
        EXPECT_EQ(std::wstring(c.m_pwszId), CGLTextOf(pCharacter->m_strId));
    }
    // Replaces the earlier definitions; with b and c gone, the two names that a turns down find
    // nobody.
    Configure(L"<character id='a' voice_file_lead='A'><voice_file_filter><filter usage='%t'/></voice_file_filter>"
              L"<voice_file_exception><filter usage='<a-z0-9>*_x'/></voice_file_exception></character>");
    EXPECT_EQ(nullptr, m_message.FindCharacterByVoiceFile(L"b001.qma"));
    EXPECT_EQ(nullptr, m_message.FindCharacterByVoiceFile(L"a001_x.qma"));
}

TEST_F(Voices, CharacterVoicesFollowTheirLineAndFarLinesAreRefused)
{
    Configure(L"<character id='two' volume_line='2' voice_file_lead='t'><voice_file_filter><filter usage='%t'/>"
              L"</voice_file_filter></character><character id='far' volume_line='30' voice_file_lead='f'>"
              L"<voice_file_filter><filter usage='%t'/></voice_file_filter></character>");
    // Line 37 would wrap onto line 5 ("sound").
    EXPECT_NE(std::wstring::npos, m_host.Output().find(L"volume_line 30 of character 'far' is refused"));
    const struct
    {
        const wchar_t *m_pwszFile;
        uint32_t m_nMask;
    } cases[] = {
        {L"t1.wav", 0x243u},
        {L"f1.wav", 0x43u | (1u << 7)},
        {L"n1.wav", KovaraGL::KGLAudioPlayer::kDefaultLineMask},
    };
    for (const auto &c : cases)
    {
        Voice voice;
        m_message.PlayVoice(voice, Tone(c.m_pwszFile, 50).c_str(), 0);
        ASSERT_NE(nullptr, voice.GetAudioPlayer());
        EXPECT_EQ(c.m_nMask, MaskOf(voice));
    }
}

TEST_F(Voices, SyncWaitsForTheMarkOrTheEnd)
{
    // With no voice playing there is nothing to wait for, with or without a mark name.
    EXPECT_EQ(tagAdvance, Tags(L"<voice_sync id='m'/><voice_sync/>"));
    const std::wstring strVoice = Tone(L"s.wav", 1500);
    // Sample 44100 is reached after 1000 ms of the 1500 ms tone.
    m_host.WriteFile(L"s.wmk", "<marks><mark name='m' pos='44100'/></marks>");
    Tags(L"<voice src='" + strVoice + L"'/>");
    EXPECT_EQ(tagWait, Tags(L"<voice_sync id='m'/>"));
    EXPECT_EQ(tagWait, Tags(L"<voice_sync/>"));
    // Stops 10 ms short of the mark, and the next mix of 10 ms lands exactly on it.
    m_capture.Mix(990);
    EXPECT_EQ(tagWait, Tags(L"<voice_sync id='m'/>"));
    m_capture.Mix(10);
    EXPECT_EQ(tagAdvance, Tags(L"<voice_sync id='m'/>"));
    // A voice without that mark keeps the answer until it ends.
    EXPECT_EQ(tagWait, Tags(L"<voice_sync id='other'/>"));
    // Brings the total to 1600 ms, past the end of the tone.
    m_capture.Mix(600);
    EXPECT_EQ(tagAdvance, Tags(L"<voice_sync id='other'/><voice_sync/>"));
}

TEST_F(Voices, StopsDeleteAtOnceOrAfterTheirFade)
{
    const std::wstring strVoice = Tone(L"s.wav", 1000);
    // The sources are read in number order up to the first gap: src2 is missing, so src3 is not
    // played and two voices remain.
    Tags(L"<voices src0='" + strVoice + L"' src1='" + strVoice + L"' src3='" + strVoice + L"'/>");
    EXPECT_EQ(2u, m_message.GetVoiceCount());
    m_listener.m_strEvents.clear();
    Tags(L"<voice_stop fadeout='0'/>");
    EXPECT_EQ(0u, m_message.GetVoiceCount());
    EXPECT_EQ(0u, m_message.GetFadingVoiceCount());
    EXPECT_EQ(L"stopping;stopping;", m_listener.m_strEvents);

    // Without a fadeout attribute the voices fade, so they move to the fading list instead of
    // being deleted at once.
    Tags(L"<voices src0='" + strVoice + L"' src1='" + strVoice + L"'/><voice_stop/>");
    ASSERT_EQ(2u, m_message.GetFadingVoiceCount());
    EXPECT_TRUE(m_message.m_arrayFadingVoices[0]->GetAudioPlayer()->IsVolumeFading());
    // Nothing has been mixed, so the fades are still running and a frame must keep both players.
    m_message.OnFrame();
    EXPECT_EQ(2u, m_message.GetFadingVoiceCount());
    // Ends the fades without mixing any sound; the players are removed by the next OnFrame, not by
    // this call.
    for (auto &pPlayer : m_message.m_arrayFadingVoices)
        pPlayer->GetAudioPlayer()->FlushFadeVolume();
    m_message.OnFrame();
    EXPECT_EQ(0u, m_message.GetFadingVoiceCount());
}

TEST_F(Voices, AMessageStartsItsVoicesTogetherAndFadesThemWhenAdvanced)
{
    const std::wstring strVoice = Tone(L"s.wav", 1000);
    for (int nKeep = 0; nKeep < 2; ++nKeep)
    {
        m_listener.m_strEvents.clear();
        const std::wstring strMsg = L"<msg text='hi' voices='" + strVoice + L"|" + strVoice + L"' keep_voice='" +
                                    std::to_wstring(nKeep) + L"'/>";
        CGLCode root;
        ASSERT_EQ(0, root.ParseText(strMsg.c_str(), nullptr));
        CGLCode *pMsg = root.GetCodeAt(0);
        CGLTagHandler pfnMsg = m_message.FindTagHandler(L"msg");
        EXPECT_EQ(tagWait, pfnMsg(&m_message, m_pThread.get(), pMsg));
        // Both voices are created before either starts, so that neither begins while the other is
        // still loading.
        EXPECT_EQ(L"created;created;started;started;", m_listener.m_strEvents);
        EXPECT_EQ(2u, m_message.GetVoiceCount());
        // Stands for the reader's click; the second call with the same code then ends the message
        // instead of starting it again.
        m_message.m_bClick = true;
        EXPECT_EQ(tagAdvance, pfnMsg(&m_message, m_pThread.get(), pMsg));
        // Advancing moves the two voices to the fading list, unless keep_voice leaves them
        // playing.
        EXPECT_EQ(nKeep != 0 ? 2u : 0u, m_message.GetVoiceCount());
        EXPECT_EQ(nKeep != 0 ? 0u : 2u, m_message.GetFadingVoiceCount());
        m_message.StopAllVoices(0);
        // Stopping does not empty the fading list here, so it is cleared by hand to keep the first
        // pass out of the second pass's counts.
        m_message.m_arrayFadingVoices.clear();
    }
}

TEST_F(Voices, TheVolumeListenerIsCalledWithoutTheLock)
{
    // Switches the listener from recording only to asking from its thread.
    m_listener.m_pMessage = &m_message;
    Voice voice;
    m_message.PlayVoice(voice, Tone(L"s.wav", 200).c_str(), 0);
    ASSERT_NE(nullptr, voice.Get());
    EXPECT_EQ(0, m_message.SetVoiceVolume(voice, 0.5, 0.25));
    // Needed before voice goes out of scope, because the thread may still be using it if the wait
    // ran out.
    m_listener.Join();
    EXPECT_TRUE(m_listener.m_bAnswered);
    float left = 0, right = 0;
    voice.GetAudioPlayer()->GetVolume(left, right);
    EXPECT_FLOAT_EQ(0.25f, right);
}

TEST(VoiceMarks, SortedLookUpAndCutFiles)
{
    // Added as ab, a, b but held as a, ab, b, the order in which Find looks names up.
    CGLMessageProcessor::VoiceMarks marks;
    marks.Add(L"ab", 2, 0);
    marks.Add(L"a", 1, 0);
    marks.Add(L"b", 3, 0);
    ASSERT_EQ(3u, marks.GetCount());
    EXPECT_EQ(L"a", std::wstring(CGLTextOf(marks.m_arrayEntries[0]->m_strName)));
    EXPECT_EQ(2, marks.Find(L"ab")->m_nPos);
    EXPECT_EQ(nullptr, marks.Find(L"c"));
    // One mark with a 40000 character name and 65537 more make 65538, and reading stops at 65536.
    std::wstring strXml = L"<marks><mark name='" + std::wstring(40000, L'n') + L"'/>";
    for (int i = 0; i < 65537; ++i)
        strXml += L"<mark name='m'/>";
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText((strXml + L"</marks>").c_str(), nullptr));
    CGLMessageProcessor::VoiceMarks big;
    big.Read(document.GetChild(L"marks"), nullptr);
    EXPECT_EQ(65536u, big.GetCount());
}
