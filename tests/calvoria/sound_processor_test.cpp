// The sound processor: its four tags over the scenario host, with every
// sound mixed in memory (MixerCapture), the volume lines, play lists, fades,
// waits and saved channels.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_sound_processor.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "support/scenario_host.h"
#include "support/tag_runner.h"
#include "support/sound_capture.h"
#include "tests/support/kovaragl/qma_file_helpers.h"

#include <cmath>
#include <memory>
#include <string>

using namespace CalvoriaGL;
using CalvoriaTest::ScenarioHost;
using KovaraGL::KGLAudioPlayer;
typedef CGLSoundProcessor::SoundChannel SoundChannel;

namespace {

// The capture is declared first, so it is in place before the host and the processor are made and
// is destroyed after them. The thread goes first.
class SoundTags : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_host.Kernel().AddProcessor(&m_sound);
        m_pThread.reset(m_host.StartThread(m_host.WriteModule(L"idle.xmlcgl", "<nop/>")));
        ASSERT_NE(nullptr, m_pThread);
    }
    // Runs before any member is destroyed, so the scene is cleared while the mixer capture and the
    // host still exist.
    void TearDown() override { m_sound.ClearScene(); }

    // Runs the tags through the sound processor on the idle thread and hands back the tag result,
    // which the wait tests compare with tagWait and tagAdvance.
    int Tags(const std::wstring &strXml) { return CalvoriaTest::RunTags(m_sound, m_pThread.get(), strXml); }
    // A tone of the milliseconds in the host's folder; its full path.
    std::wstring Tone(const std::wstring &strName, uint32_t nMilliseconds, double rFrequency = 440.0)
    {
        // The length is given in frames at 44100 a second: 100 milliseconds make 4410 and 50 make
        // 2205. The product is formed in 32 bits, which holds for lengths up to 97391
        // milliseconds.
        return m_host.WriteFile(strName, CalvoriaTest::ToneWave(rFrequency, 0.5, 44100 * nMilliseconds / 1000));
    }
    // A play list of the files in the order.
    std::wstring List(const std::wstring &strName, const std::string &strOrder, const std::vector<std::wstring> &files)
    {
        // The order goes into the play_order attribute as given; the tests use "reverse" and
        // "in_order".
        std::string strXml = "<smil><body><seq play_order='" + strOrder + "'>";
        // Paths are narrowed one unit at a time and written without escaping, so they have to be
        // plain ASCII without quotes or XML special characters.
        for (const std::wstring &strFile : files)
            strXml += "<media src='" + std::string(strFile.begin(), strFile.end()) + "'/>";
        return m_host.WriteFile(strName, strXml + "</seq></body></smil>");
    }
    // Cuts each unit to one byte, which is enough for ASCII text in failure messages.
    static std::string Narrow(const std::wstring &str) { return std::string(str.begin(), str.end()); }
    // Null when the number has no channel, for instance after its sound was stopped. The tests
    // check for this before they use the result.
    SoundChannel *Channel(int n) { return m_sound.FindChannel(n); }

    CalvoriaTest::MixerCapture m_capture;
    ScenarioHost m_host;
    CGLSoundProcessor m_sound;
    std::unique_ptr<CGLThread> m_pThread;
};

} // namespace

TEST(ScenarioSoundProcessor, PushesItsFourTagsAndIsMadeByName)
{
    // Registration puts new records in front, so the head of the list is the tag registered last.
    ASSERT_NE(nullptr, CGLSoundProcessor::s_pTagList);
    EXPECT_STREQ(L"sound_wait", CGLSoundProcessor::s_pTagList->m_pwszTagName);
    CGLSoundProcessor sound;
    EXPECT_STREQ(L"sound", sound.GetProcessorName());
    // Each static record has to be reachable through the processor's own table, with the handler
    // that the record carries.
    for (const CGLTagRecord &record : CGLSoundProcessor::s_aTagRecords)
        EXPECT_EQ(HandlerOf(record), sound.FindTagHandler(record.m_pwszTagName));
    ASSERT_NE(nullptr, CGLSoundProcessor::m_RuntimeClass.m_pfnCreateObject);
    // The runtime class creates the object without naming its type; the unique_ptr takes it over
    // and deletes it through the base class.
    std::unique_ptr<NSLObject> pMade(CGLSoundProcessor::m_RuntimeClass.m_pfnCreateObject());
    EXPECT_TRUE(pMade != nullptr && pMade->IsKindOf(&CGLSoundProcessor::m_RuntimeClass));
}

TEST_F(SoundTags, NamesWithoutExtensionOpenQmaAndKeepTheName)
{
    const QMASoundInfo info = QMATest::LappedInfo(kQMALappedTransform, kQMAHuffman, 2, 8);
    const QMATest::Bytes qma = QMATest::WriteSoundFile(info, QMATest::Signal(info, 4410), 500, 2);
    ASSERT_FALSE(qma.empty());
    // Built from iterators because the file holds binary data: a construction from a C string
    // would stop at the first zero byte.
    const std::string strQma(qma.begin(), qma.end());
    const std::wstring strPlain = m_host.WriteFile(L"bgm.qma", strQma);
    m_host.WriteFile(L"dot.qma", strQma);
    // Seven is the length of "bgm.qma", so the folder remains with its trailing separator.
    const std::wstring strBase = strPlain.substr(0, strPlain.size() - 7);
    // A name without an extension gets ".qma", and a name ending in a dot gets "qma" without a
    // second dot. The channel keeps the completed name, not the one the tag gave.
    const struct
    {
        std::wstring m_strSource, m_strSaved;
    } cases[] = {
        {strBase + L"bgm", strBase + L"bgm.qma"},
        {strBase + L"dot.", strBase + L"dot.qma"},
    };
    for (const auto &c : cases)
    {
        // Both cases use channel 1, so the second one also replaces a sound that is still playing.
        Tags(L"<sound_play channel='1' src='" + c.m_strSource + L"'/>");
        SoundChannel *pChannel = Channel(1);
        ASSERT_NE(nullptr, pChannel);
        EXPECT_EQ(c.m_strSaved, CGLTextOf(pChannel->m_strFile));
        ASSERT_NE(nullptr, pChannel->m_pPlayer) << Narrow(c.m_strSource);
        EXPECT_TRUE(pChannel->IsChannelPlaying());
    }
}

TEST_F(SoundTags, LinesComeFromTheirIdsAndUnknownOrFarLinesGiveMusic)
{
    KSystem::KXMLDocument configuration;
    ASSERT_EQ(0, configuration.ParseText(L"<c><sound><volume_lines><line num='2' id='bgm2'/>"
                                         L"<line num='25' id='far'/></volume_lines></sound></c>",
                                         nullptr));
    m_sound.Configure(configuration.GetChildAt(0));
    // Line 32 would wrap onto line 0 ("total"): it is refused.
    EXPECT_NE(std::wstring::npos, m_host.Output().find(L"volume line 32 ('far') is refused"));
    const std::wstring strTone = Tone(L"t.wav", 100);
    // A missing line attribute gives the music line, 0x10, without a message. An unknown id and
    // the refused id give the same line with one error each.
    const struct
    {
        const wchar_t *m_pwszLine;
        uint32_t m_nMask;
        size_t m_nMessages;
    } cases[] = {
        {L"", 0x10, 0},
        {L" line='bgm2'", 1u << 9, 0},
        {L" line='voice'", 0x40, 0},
        {L" line='nope'", 0x10, 1},
        {L" line='far'", 0x10, 1},
    };
    for (const auto &c : cases)
    {
        // The error list grows over all the cases, so each case counts from its own start.
        const size_t nBefore = m_host.Errors().m_lines.size();
        // Without a channel attribute the sound goes to channel 0.
        Tags(L"<sound_play src='" + strTone + L"'" + c.m_pwszLine + L"/>");
        ASSERT_NE(nullptr, Channel(0));
        EXPECT_EQ(c.m_nMask, Channel(0)->m_nVolumeLines) << Narrow(c.m_pwszLine);
        ASSERT_NE(nullptr, Channel(0)->m_pPlayer);
        // The player's mask carries bits 0 and 1 besides the channel's own line, so music gives
        // 0x13 and "bgm2" gives 0x203. The channel's field holds the line alone.
        EXPECT_EQ(c.m_nMask | 3u, Channel(0)->m_pPlayer->GetVolumeLineMask());
        EXPECT_EQ(c.m_nMessages, m_host.Errors().m_lines.size() - nBefore) << Narrow(c.m_pwszLine);
    }
    EXPECT_NE(std::wstring::npos, m_host.Output().find(L"undefined sound volume line id: 'nope'\n"));
}

TEST_F(SoundTags, ChannelNumbersAboveTheCapAreIgnored)
{
    const std::wstring strTone = Tone(L"t.wav", 100);
    // Three numbers out of range: far above the cap, the first one above it, and a negative one.
    // The table grows up to the highest number used, so each has to be refused before the table is
    // resized.
    Tags(L"<sound_play channel='2000000000' src='" + strTone +
         L"'/><sound_volume channel='4096'/>"
         L"<sound_play channel='-1' src='" +
         strTone + L"'/>");
    EXPECT_EQ(0u, m_sound.GetChannelCount());
    EXPECT_NE(std::wstring::npos, m_host.Output().find(L"channel 2000000000 is ignored"));
    KSystem::KXMLDocument saved;
    // 3000000000 does not fit in a signed 32-bit integer and would turn negative if cut down to
    // one. A saved state has to pass the same range check as the tags.
    ASSERT_EQ(0, saved.ParseText((L"<s><channel index='3000000000' file='" + strTone + L"' play='1'/></s>").c_str(),
                                 nullptr));
    m_sound.RestoreState(saved.GetChildAt(0), &m_host.Kernel());
    EXPECT_EQ(0u, m_sound.GetChannelCount());
    // The highest number accepted. Using it alone makes the count 4096, since the count covers the
    // lower numbers as well.
    Tags(L"<sound_play channel='4095' src='" + strTone + L"'/>");
    EXPECT_EQ(4096u, m_sound.GetChannelCount());
}

TEST_F(SoundTags, ReplacingOrStoppingWithAFadeKeepsTheOldSoundFadingInTheBackground)
{
    const std::wstring strTone = Tone(L"t.wav", 2000);
    Tags(L"<sound_play channel='2' src='" + strTone + L"'/>");
    // Kept so that the player can be recognised after it has moved from the channel to the fading
    // list.
    KGLAudioPlayer *pFirst = Channel(2)->m_pPlayer;
    ASSERT_NE(nullptr, pFirst);
    m_capture.Mix(20);
    // No fade time is given, yet the replaced sound is not cut off: its player moves to the fading
    // list and the channel gets a new one.
    Tags(L"<sound_play channel='2' src='" + strTone + L"'/>");
    ASSERT_EQ(1u, m_sound.GetFadingCount());
    EXPECT_EQ(pFirst, m_sound.m_arrayFading[0].get());
    EXPECT_TRUE(pFirst->IsVolumeFading());
    EXPECT_NE(pFirst, Channel(2)->m_pPlayer);
    EXPECT_TRUE(Channel(2)->IsChannelPlaying());

    // The channel is gone at once while its player lives on in the fading list, behind the one
    // replaced earlier.
    Tags(L"<sound_stop channel='2' fadeout='1000'/>");
    EXPECT_EQ(nullptr, Channel(2));
    ASSERT_EQ(2u, m_sound.GetFadingCount());
    EXPECT_TRUE(m_sound.m_arrayFading[1]->IsVolumeFading());
    // A fade ended (or a stopped sound) leaves the list at the next frame.
    m_sound.m_arrayFading[0]->FlushFadeVolume();
    // Finished fades are taken out here, not when they end; until this call the flushed player is
    // still in the list.
    m_sound.OnFrame();
    EXPECT_EQ(1u, m_sound.GetFadingCount());
    // A stop without a fadeout bypasses the fading list, so the count stays at the one sound still
    // fading out.
    Tags(L"<sound_play channel='3' src='" + strTone + L"'/><sound_stop channel='3'/>");
    EXPECT_EQ(1u, m_sound.GetFadingCount());
    EXPECT_EQ(nullptr, Channel(3));
}

TEST_F(SoundTags, WaitsAnswerWhetherTheChannelPlays)
{
    const std::wstring strTone = Tone(L"t.wav", 50);
    // Waiting on a channel that was not set up must not block the scenario.
    EXPECT_EQ(tagAdvance, Tags(L"<sound_wait channel='7'/>"));
    // This channel has a volume but no sound, so there is nothing to wait for.
    Tags(L"<sound_volume channel='5' volume='0.5'/>");
    EXPECT_EQ(tagAdvance, Tags(L"<sound_wait channel='5'/>"));
    Tags(L"<sound_play channel='6' src='" + strTone + L"'/>");
    // Nothing has been mixed since the start, so the sound is still playing and the tag asks to be
    // run again.
    EXPECT_EQ(tagWait, Tags(L"<sound_wait channel='6'/>"));
    // The static sound ends once the mixer has pulled all of it.
    m_capture.Mix(100);
    EXPECT_EQ(tagAdvance, Tags(L"<sound_wait channel='6'/>"));
}

TEST_F(SoundTags, VolumeFadesSetAtOnceOrOverTheirTime)
{
    const std::wstring strTone = Tone(L"t.wav", 1000);
    Tags(L"<sound_play channel='0' src='" + strTone + L"'/>");
    KGLAudioPlayer *pPlayer = Channel(0)->m_pPlayer;
    ASSERT_NE(nullptr, pPlayer);
    float left = 0, right = 0;
    // A fade of 0 writes the volume straight to the player and leaves no fade running.
    Tags(L"<sound_volume volume='0.25' fade='0'/>");
    ASSERT_EQ(0, pPlayer->GetVolume(left, right));
    EXPECT_FLOAT_EQ(0.25f, left);
    EXPECT_FLOAT_EQ(0.25f, right);
    EXPECT_FALSE(pPlayer->IsVolumeFading());
    {
        // The audio service thread waits for the engine-wide section, so
        // the fade moves only as this test steps it.
        KovaraGL::KGLGlobalLock hold;
        Tags(L"<sound_volume volume='0.75' fade='500'/>");
        // The channel holds the target as soon as the tag has run, while the player is still on
        // its way there.
        EXPECT_DOUBLE_EQ(0.75, Channel(0)->m_rVolumeLeft);
        // The result tells whether the fade is still going: 499 of 500 milliseconds leave one to
        // go, and the next step of 1 ends it exactly on the target.
        EXPECT_TRUE(pPlayer->StepFadeVolume(499));
        pPlayer->GetVolume(left, right);
        EXPECT_LT(left, 0.75f);
        EXPECT_FALSE(pPlayer->StepFadeVolume(1));
        pPlayer->GetVolume(left, right);
        EXPECT_FLOAT_EQ(0.75f, left);
    }
    // Text that is not a number counts as full volume, 1.0, and not as silence.
    Tags(L"<sound_volume volume='junk'/>");
    EXPECT_DOUBLE_EQ(1.0, Channel(0)->m_rVolumeRight);
}

TEST_F(SoundTags, PlayListsStartAtOnceAndAReversedLoopStartsAgainAtTheLast)
{
    // Each entry is short enough for a single mix below to run past its end.
    const std::vector<std::wstring> files = {Tone(L"a.wav", 20), Tone(L"b.wav", 20), Tone(L"c.wav", 20)};
    // The extension is in capitals here, while the other lists use a small ".xml"; both have to be
    // taken as play lists.
    const std::wstring strList = List(L"list.WPL", "reverse", files);
    Tags(L"<sound_play channel='1' src='" + strList + L"' loop='1'/>");
    SoundChannel *pChannel = Channel(1);
    ASSERT_NE(nullptr, pChannel);
    ASSERT_NE(nullptr, pChannel->m_pPlayList);
    EXPECT_EQ(3u, pChannel->m_pPlayList->GetCount());
    // The starting entry is recorded before the first frame: a reversed list of three begins at
    // index 2.
    std::vector<uint32_t> played = {pChannel->m_iCurrent};
    ASSERT_NE(nullptr, pChannel->m_pPlayer);
    EXPECT_TRUE(pChannel->m_pPlayer->IsPlaying());
    // Mixing uses up the current entry, and OnFrame then notices the end and starts the next one.
    // Without the frame call the list would stay where it is.
    for (int i = 0; i < 4; ++i)
    {
        m_capture.Mix(40);
        m_sound.OnFrame();
        played.push_back(pChannel->m_iCurrent);
    }
    // From 2 down to 0, then the loop starts again at 2 and not at 0.
    EXPECT_EQ((std::vector<uint32_t>{2, 1, 0, 2, 1}), played);
    EXPECT_TRUE(pChannel->IsChannelPlaying());

    // In order without loop: the list ends after its last entry.
    Tags(L"<sound_play channel='2' src='" + List(L"two.xml", "in_order", {files[0], files[1]}) + L"'/>");
    // The first pass moves from entry 0 to entry 1, the second runs out of entries.
    for (int i = 0; i < 2; ++i)
    {
        m_capture.Mix(40);
        m_sound.OnFrame();
    }
    EXPECT_FALSE(Channel(2)->IsChannelPlaying());
    EXPECT_EQ(tagAdvance, Tags(L"<sound_wait channel='2'/>"));
}

TEST_F(SoundTags, PlayListsAreCutAndLongNamesRefused)
{
    // One name of 40000 characters exceeds the limit of 32767, and 65537 short entries exceed the
    // cap of 65536 by one.
    std::string strXml = "<smil><body><seq>";
    strXml += "<media src='" + std::string(40000, 'x') + "'/>";
    for (int i = 0; i < 65537; ++i)
        strXml += "<media src='m'/>";
    const std::wstring strList = m_host.WriteFile(L"big.xml", strXml + "</seq></body></smil>");
    // OpenSound is called directly because its result tells whether a list could be opened.
    ASSERT_TRUE(m_sound.OpenSound(0, strList.c_str()));
    ASSERT_NE(nullptr, Channel(0)->m_pPlayList);
    // The count is the full cap, so the refused long name takes no place in the list; counted
    // against the cap, it would leave 65535.
    EXPECT_EQ(65536u, Channel(0)->m_pPlayList->GetCount());
    EXPECT_NE(std::wstring::npos, m_host.Output().find(L"cut after 65536 entries"));
    EXPECT_NE(std::wstring::npos, m_host.Output().find(L"longer than 32767 units is left out"));
    // A body without a seq element gives no list, so opening fails. The temporary path string
    // lives until the call has returned.
    EXPECT_FALSE(m_sound.OpenSound(0, m_host.WriteFile(L"nolist.xml", "<smil><body/></smil>").c_str()));
}

TEST_F(SoundTags, ASavedGameRestoresPositionsAndPlayListEntries)
{
    const std::wstring strTone = Tone(L"t.wav", 1000);
    const std::vector<std::wstring> files = {Tone(L"a.wav", 500), Tone(L"b.wav", 500, 660.0)};
    // The play list's channel is set to volume 0 so that the samples mixed after the restore hold
    // the tone of channel 0 alone.
    Tags(L"<sound_play channel='0' src='" + strTone + L"' loop='1'/><sound_play channel='3' src='" +
         List(L"l.xml", "in_order", files) + L"'/><sound_volume channel='3' volume='0'/>");
    // Moves channel 0 off its start; a restore that began again at 0 would otherwise go unnoticed.
    m_capture.Mix(30);
    m_sound.OnFrame();
    KSystem::KXMLDocument saved;
    saved.SetTag(L"sound");
    ASSERT_EQ(0, m_sound.SaveState(&saved, &m_host.Kernel()));
    // Channels 0 and 3 are saved; 1 and 2, which have no sound, leave no element.
    ASSERT_EQ(2u, saved.GetChildCount());
    KSystem::KXMLDocument *pFirst = saved.GetChildAt(0);
    EXPECT_EQ(1, pFirst->GetAttrInteger(L"play"));
    // loop='1' in the tag is written to the saved state as "force".
    EXPECT_EQ(L"force", std::wstring(CGLTextOf(pFirst->GetAttrString(L"loop"))));
    // The position counts sample frames, as the sine computed from it below shows. The fallback of
    // -1 makes a missing attribute fail the check.
    const int64_t nPos = pFirst->GetAttrInteger(L"pos", -1);
    EXPECT_GT(nPos, 0);
    EXPECT_EQ(0x10, pFirst->GetAttrHexInteger(L"vol_lines"));
    EXPECT_DOUBLE_EQ(1.0, pFirst->GetAttrReal(L"vol_left"));
    KSystem::KXMLDocument *pList = saved.GetChildAt(1);
    EXPECT_EQ(3, pList->GetAttrInteger(L"index"));
    // The list was saved at its first entry. Changing the entry to 1 shows that a restore follows
    // the attribute and does not simply start from the beginning.
    pList->SetAttrInteger(L"current", 1);
    // Silences the saved processor, since both would mix into the same capture.
    m_sound.ClearScene();

    // A fresh processor that was not added to the kernel; the kernel is handed to RestoreState
    // instead.
    CGLSoundProcessor restored;
    ASSERT_EQ(0, restored.RestoreState(&saved, &m_host.Kernel()));
    SoundChannel *pChannel = restored.FindChannel(0);
    ASSERT_NE(nullptr, pChannel);
    ASSERT_NE(nullptr, pChannel->m_pPlayer);
    EXPECT_TRUE(pChannel->IsChannelPlaying());
    // The sound goes on from the saved position (the list's channel is
    // silent): the first frames mixed are the tone's frames from there.
    const std::vector<int16_t> mixed = m_capture.Mix(10);
    // The samples are interleaved in pairs, so ten frames need twenty values.
    ASSERT_GE(mixed.size(), 20u);
    for (int i = 0; i < 10; ++i)
    {
        // Frame nPos + i of a 440 Hz sine at half of full scale, as Tone wrote it. The tolerance
        // of 2 allows for rounding in the file and in the mixer.
        const double rWant = 32767.0 * 0.5 * std::sin(6.283185307179586 * 440.0 * (double)(nPos + i) / 44100.0);
        EXPECT_NEAR(rWant, mixed[2 * i], 2.0) << i;
    }
    SoundChannel *pRestoredList = restored.FindChannel(3);
    ASSERT_NE(nullptr, pRestoredList);
    EXPECT_EQ(1u, pRestoredList->m_iCurrent);
    EXPECT_TRUE(pRestoredList->IsChannelPlaying());
    // The fixture's TearDown clears m_sound alone, so this processor is cleared here.
    restored.ClearScene();
}
