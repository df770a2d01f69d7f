// The sound item over a noting back end: the instance pool and its limit
// (with the refused negative limit), the volume line, the seek position
// (from 0 for a negative or non-finite seek), the sound change, the
// commands and restarts of the main player, instances following an item,
// and the automatic start and stop by the listening camera's distance.
#include "tests/threed_items/items_fixture.h"

#include "common/kovaragl/media/kgl_audio_player.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_sound_item_serializer.h"
#include "threed/items/k3d_string_billboard.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

typedef K3DSceneComposer SC;
typedef K3DSoundItemSerializer SI;

// What every back end of one sound did, in order.
struct Notes
{
    // Add and Count both take this lock, so an event can be noted on one thread while another
    // counts.
    std::mutex lock;
    std::vector<std::string> events;
    void Add(const std::string &s)
    {
        std::lock_guard<std::mutex> held(lock);
        events.push_back(s);
    }
    // Only whole strings match, so a seek is counted by its full text, such as "seek 0", and not
    // by "seek".
    int Count(const std::string &s)
    {
        std::lock_guard<std::mutex> held(lock);
        int n = 0;
        for (const std::string &e : events)
            n += e == s;
        return n;
    }
};

// Stands in for a real decoder: it opens nothing and makes no sound, but keeps a playing flag and
// a position and writes plays, stops and seeks to the shared notes. The counts a test reads are
// therefore totals over every player cloned from one sound, not those of a single player.
class NotingBackEnd : public KGLAudioPlayerInterface
{
public:
    explicit NotingBackEnd(std::shared_ptr<Notes> notes) : m_notes(notes) {}
    int Open(const wchar_t *, int64_t, KSystem::KEnvironmentInterface *) override { return 1; }
    int OpenFile(KSystem::KFileInterface *, bool, int64_t) override { return 1; }
    // The clone shares the notes but starts with its own state: not playing, at position 0. The
    // caller gets a raw new object.
    KGLAudioPlayerInterface *ClonePlayer() override { return new NotingBackEnd(m_notes); }
    int Close() override { return 0; }
    // Noted on every call, even when already playing, so a restart shows up as a further "play".
    int Play(int64_t) override
    {
        m_bPlaying = true;
        m_notes->Add("play");
        return 0;
    }
    // Only a stop that ends playing is noted. Repeated stops of an idle player leave the counts
    // alone, which lets the tests ask for exact numbers.
    int Stop() override
    {
        if (m_bPlaying)
            m_notes->Add("stop");
        m_bPlaying = false;
        return 0;
    }
    int SetLoop(bool, int64_t, int64_t) override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *, uint32_t) override { return 1; }
    int SetVolume(const float *, uint32_t) override { return 0; }
    // Nothing but Stop clears the flag: the sound never runs out by itself, so an instance ends
    // only when a test or the item stops it.
    bool IsPlaying() override { return m_bPlaying; }
    bool IsPaused() override { return false; }
    // Together with the total length of 44100 samples this makes a sound of one second, and a seek
    // of 0.25 s becomes sample 11025.
    uint32_t GetSampleFrequency() override { return 44100; }
    int64_t GetTotalLength() override { return 44100; }
    // Play does not advance the position, so it stays at the last seek and play times can be
    // compared exactly.
    int64_t GetPosition() override { return m_nPosition; }
    void SeekPosition(int64_t n) override
    {
        m_nPosition = n;
        m_notes->Add("seek " + std::to_string(n));
    }
    KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}

private:
    std::shared_ptr<Notes> m_notes;
    volatile bool m_bPlaying = false;
    int64_t m_nPosition = 0;
};

// The camera starts at z = -45, which is 45 away from the origin along the z axis.
const wchar_t *const kCamera = L"<camera id=\"cam\"><position value=\"0 0 -45\"/>"
                               L"<camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 0\"/></camera>";

class SoundItemTest : public items_test::ItemsFixture
{
protected:
    // Plays a document holding the camera and one sound item with the given parameter markup. The
    // result is null when the item is not found or is of another class, so callers check it before
    // use.
    SI *PlaySound(const std::wstring &strParameters)
    {
        Play(items_test::Document(L"", std::wstring(kCamera) + L"<sound_item id=\"snd\">" + strParameters +
                                           L"</sound_item>"));
        SC::ItemSerializer *p = m_run->Item(L"snd");
        return p != nullptr ? static_cast<SI *>(p->DynamicCast(&SI::m_RuntimeClass)) : nullptr;
    }
    // Registers a player over a new noting back end under the given id and returns the notes that
    // back end writes to. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    std::shared_ptr<Notes> AddSound(const wchar_t *pwszId)
    {
        auto notes = std::make_shared<Notes>();
        KGLAudioPlayer *pPlayer = new KGLAudioPlayer(new NotingBackEnd(notes), true);
        EXPECT_EQ(0, m_run->Composer().GetAssets().AddRecord(pwszId, pPlayer, L"sound", L"", L"", nullptr));
        return notes;
    }
    K3DSceneCamera *Camera()
    {
        SC::ItemSerializer *p = m_run->Item(L"cam");
        return p != nullptr ? static_cast<K3DSceneCamera *>(p->DynamicCast(&K3DSceneCamera::m_RuntimeClass)) : nullptr;
    }
    // The sound's asset added, then the item made to look it up.
    SI *PlayWithSound(std::shared_ptr<Notes> &notes, const std::wstring &strParameters = L"")
    {
        SI *pItem = PlaySound(strParameters);
        if (pItem == nullptr)
            return nullptr;
        notes = AddSound(L"beep");
        // Set after the asset is registered, since it is this assignment that makes the item look
        // the name up.
        pItem->SetParameterString(SI::paramSound, L"beep");
        return pItem;
    }
};

TEST_F(SoundItemTest, InstancePoolAndItsLimit)
{
    std::shared_ptr<Notes> notes;
    SI *pItem = PlayWithSound(notes);
    ASSERT_NE(pItem, nullptr);
    ASSERT_NE(pItem->GetSoundAsset(), nullptr);
    EXPECT_EQ(pItem->GetParameterInteger(SI::paramMaxInstance), 4);
    // A negative limit is refused: it would cut the list before its start.
    pItem->SetParameterInteger(SI::paramMaxInstance, -3);
    EXPECT_EQ(pItem->GetParameterInteger(SI::paramMaxInstance), 4);

    std::vector<SI::Instance *> played;
    for (int i = 0; i < 5; ++i)
        played.push_back(pItem->PlayInstance(nullptr, 1.0));
    // Five plays against a limit of 4: the fifth pushes out played[0], and the newest instance
    // stands at index 0.
    EXPECT_EQ(pItem->GetInstanceCount(), 4u);
    EXPECT_FALSE(pItem->HasInstance(played[0]));
    EXPECT_EQ(pItem->GetInstanceAt(0), played[4]);
    // The oldest one's player went back to the pool, stopped.
    EXPECT_EQ(pItem->GetIdlePlayerCount(), 1u);
    EXPECT_EQ(notes->Count("play"), 5);
    EXPECT_EQ(notes->Count("stop"), 1);
    // The next instance takes the pooled player.
    played.push_back(pItem->PlayInstance(nullptr, 0.5));
    // Still 1 although a player was taken: the sixth instance also pushes out the oldest one left,
    // whose player refills the pool. Without reuse the count would be 2.
    EXPECT_EQ(pItem->GetIdlePlayerCount(), 1u);

    // A limit of 0 means no limit: the 4 instances already there plus 6 new ones give 10.
    pItem->SetParameterInteger(SI::paramMaxInstance, 0);
    for (int i = 0; i < 6; ++i)
        pItem->PlayInstance(nullptr, 1.0);
    EXPECT_EQ(pItem->GetInstanceCount(), 10u);

    // Another sound: every instance and pooled player goes.
    AddSound(L"other");
    pItem->SetParameterString(SI::paramSound, L"other");
    EXPECT_EQ(pItem->GetInstanceCount(), 0u);
    EXPECT_EQ(pItem->GetIdlePlayerCount(), 0u);
}

TEST_F(SoundItemTest, AvailabilityOptionsAndCone)
{
    std::shared_ptr<Notes> notes;
    SI *pItem = PlayWithSound(notes);
    ASSERT_NE(pItem, nullptr);
    // Which settings are offered under fade_volume, env_volume and
    // directional.
    const struct
    {
        // The first three are the values set on the item, the last three the availability expected
        // from them. In these rows auto play follows the fade, attenuation needs env_volume off,
        // and the cone needs directional on with env_volume off.
        bool bFade, bEnvOff, bDirectional;
        bool bAutoPlay, bAttenuation, bCone;
    } kCases[] = {
        {false, false, false, false, true, false},
        {true, false, true, true, true, true},
        {true, true, true, true, false, false},
    };
    for (const auto &c : kCases)
    {
        pItem->SetParameterBool(SI::paramFadeVolume, c.bFade);
        pItem->SetParameterBool(SI::paramEnvVolume, c.bEnvOff);
        pItem->SetParameterBool(SI::paramDirectional, c.bDirectional);
        // One bit per switch: 1 for directional, 2 for env_volume, 4 for fade_volume. The three
        // rows give 0, 5 and 7.
        EXPECT_EQ(pItem->GetSoundFlags(), (c.bDirectional ? 1u : 0u) | (c.bEnvOff ? 2u : 0u) | (c.bFade ? 4u : 0u));
        EXPECT_EQ(pItem->IsParameterEnabled(SI::paramAutoPlay), c.bAutoPlay);
        EXPECT_EQ(pItem->IsParameterEnabled(SI::paramFadeLatitude), c.bAutoPlay);
        EXPECT_EQ(pItem->IsParameterEnabled(SI::paramAttenuationPower), c.bAttenuation);
        EXPECT_EQ(pItem->IsParameterEnabled(SI::paramConeAngle), c.bCone);
        EXPECT_EQ(pItem->IsParameterEnabled(SI::paramBaseVolume), c.bCone);
        EXPECT_TRUE(pItem->IsParameterEnabled(SI::paramSeek));
        EXPECT_FALSE(pItem->IsParameterEnabled(SC::CommonSerializer::paramZoom));
    }
    KSystem::KObjectArray<KSystem::KString> lines, sounds;
    EXPECT_TRUE(pItem->GetParameterOptions(SI::paramVolumeLine, lines));
    ASSERT_EQ(lines.GetLength(), 22u);
    EXPECT_STREQ(ComposerText(*lines.GetAt(3)), L"music");
    EXPECT_STREQ(ComposerText(*lines.GetAt(21)), L"user15");
    EXPECT_TRUE(pItem->GetParameterOptions(SI::paramSound, sounds));
    ASSERT_EQ(sounds.GetLength(), 1u);
    EXPECT_STREQ(ComposerText(*sounds.GetAt(0)), L"beep");

    // The cone's cosines follow the angle and the gradation.
    EXPECT_NEAR(pItem->GetConeThreshold(), 0.0, 1e-12);
    EXPECT_NEAR(pItem->GetConeFade(), -1.0, 1e-12);
    pItem->SetParameterReal(SI::paramConeAngle, 60.0);
    pItem->SetParameterReal(SI::paramAngleGradation, 30.0);
    // 0.5 is the cosine of 60 degrees, so the angle parameter is in degrees.
    EXPECT_NEAR(pItem->GetConeThreshold(), 0.5, 1e-12);
    EXPECT_NEAR(pItem->GetConeFade(), -0.5, 1e-12);
}

TEST_F(SoundItemTest, VolumeLineSeekAndPlayTime)
{
    std::shared_ptr<Notes> notes;
    SI *pItem = PlayWithSound(notes, L"<volume_line value=\"music\"/>");
    ASSERT_NE(pItem, nullptr);
    EXPECT_STREQ(pItem->GetParameterString(SI::paramVolumeLine), L"music");
    pItem->SetParameterString(SI::paramVolumeLine, L"nothing");
    // An unknown name is no error: the line is 4 afterwards, and the mask checked below, 0x13, has
    // bits 0, 1 and 4 set.
    EXPECT_EQ(pItem->GetVolumeLine(), 4);

    const struct
    {
        double rSeek;
        // The sample is seconds times 44100, so 0.25 gives 11025; the negative, NaN and infinite
        // seeks all have to fall back to 0.
        int64_t nSample;
    } kSeeks[] = {{0.25, 11025}, {-1.0, 0}, {std::nan(""), 0}, {INFINITY, 0}, {0.0, 0}};
    // No instance is removed between rows, so the fifth one passes the default limit of 4 and
    // stops the oldest. That stop has to be noted before the new seek, or the check of the last
    // two events fails.
    for (const auto &c : kSeeks)
    {
        pItem->SetParameterReal(SI::paramSeek, c.rSeek);
        SI::Instance *pInstance = pItem->PlayInstance(nullptr, 1.0);
        ASSERT_NE(pInstance, nullptr);
        EXPECT_EQ(notes->events.back(), "play");
        EXPECT_EQ(notes->events[notes->events.size() - 2], "seek " + std::to_string(c.nSample)) << c.rSeek;
        // Starts at a value no row expects, so a call that leaves it unwritten fails the
        // comparison.
        double rSeconds = -1;
        EXPECT_TRUE(pItem->GetInstancePlayTime(pInstance, rSeconds));
        EXPECT_DOUBLE_EQ(rSeconds, c.nSample / 44100.0);
        KGLAudioPlayer *pPlayer = KSystem::TypedCast<KGLAudioPlayer>(pInstance->m_pPlayer);
        ASSERT_NE(pPlayer, nullptr);
        EXPECT_EQ(pPlayer->GetVolumeLineMask(), 0x13u);
    }
}

TEST_F(SoundItemTest, CommandsRestartsAndFollowedItems)
{
    std::shared_ptr<Notes> notes;
    SI *pItem = PlayWithSound(notes, L"<play value=\"true\"/>");
    ASSERT_NE(pItem, nullptr);
    // The markup has play set, so the item is put into a known stopped state first and the notes
    // are cleared after that; the totals at the end then cover only the steps below.
    pItem->SetStarted(false);
    notes->events.clear();
    pItem->SendCommand(L"StartItem", 0, 0, 0);
    EXPECT_TRUE(pItem->IsStarted());
    EXPECT_TRUE(pItem->IsMainPlaying());
    ASSERT_NE(pItem->GetPlayer(), nullptr);
    EXPECT_TRUE(pItem->GetPlayer()->IsPlaying());
    pItem->SendCommand(L"StopItem", 0, 0, 0);
    EXPECT_FALSE(pItem->IsStarted());
    EXPECT_FALSE(pItem->GetPlayer()->IsPlaying());
    // With play still set, a late update in mode 0 starts the stopped player again, while mode 3
    // below stops it and clears the started state.
    pItem->LateUpdateControllers(0.0, 0);
    EXPECT_TRUE(pItem->GetPlayer()->IsPlaying());
    pItem->LateUpdateControllers(0.0, 3);
    EXPECT_FALSE(pItem->IsStarted());
    EXPECT_FALSE(pItem->GetPlayer()->IsPlaying());
    // The two plays come from StartItem and the mode 0 update, the two stops from StopItem and the
    // mode 3 update.
    EXPECT_EQ(notes->Count("play"), 2);
    EXPECT_EQ(notes->Count("stop"), 2);

    // An instance placed by another item goes with that item; one whose
    // player stopped goes at the next update.
    K3DStringBillboardSerializer *pOther = new K3DStringBillboardSerializer;
    SI::Instance *pFollowing = pItem->NewInstance(SI::Instance::flagFollowItem, nullptr, 1.0);
    ASSERT_NE(pFollowing, nullptr);
    pFollowing->m_refItem.SetReference(static_cast<SC::ItemSerializer *>(pOther));
    SI::Instance *pShot = pItem->PlayInstance(nullptr, 1.0);
    // Both survive this update, because the followed item still exists and the shot's player is
    // still playing.
    pItem->Update(&m_run->Scene(), 16);
    EXPECT_TRUE(pItem->HasInstance(pFollowing));
    EXPECT_TRUE(pItem->HasInstance(pShot));
    pShot->m_pPlayer->Stop();
    delete static_cast<K3DSceneItem *>(pOther);
    pItem->Update(&m_run->Scene(), 16);
    // Each instance went for its own reason: one lost the item it followed, the other had a
    // stopped player.
    EXPECT_EQ(pItem->GetInstanceCount(), 0u);
}

TEST_F(SoundItemTest, AutomaticStartAndStopByDistance)
{
    std::shared_ptr<Notes> notes;
    // Reach 30 plus latitude 10 puts the edge at a distance of 40, inside the camera's walk from
    // 45 to 35.
    SI *pItem = PlayWithSound(notes, L"<fade_volume value=\"true\"/><auto_play value=\"true\"/>"
                                     L"<fade_reach value=\"30\"/><fade_latitude value=\"10\"/>");
    ASSERT_NE(pItem, nullptr);
    K3DSceneCamera *pCamera = Camera();
    ASSERT_NE(pCamera, nullptr);
    m_run->Scene().SetCamera(pCamera);
    SC::ItemSerializer *pCameraItem = m_run->Item(L"cam");
    // From here on the test only moves the camera and calls Update, so a start or stop can come
    // only from the distance check.
    pItem->SetStarted(true);
    notes->events.clear();
    // The camera walks in from 45 to 35 and out again, 0.5 a step.
    std::vector<std::pair<double, std::string>> changes;
    bool bPlaying = false;
    // Moves the camera, updates the item, then compares the player's state with that of the step
    // before. Only a change is recorded, with the distance as -z, so it is credited to the
    // position that caused it.
    auto step = [&](double z) {
        pCameraItem->SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(0, 0, z));
        pItem->Update(&m_run->Scene(), 16);
        const bool bNow = pItem->GetPlayer() != nullptr && pItem->GetPlayer()->IsPlaying();
        if (bNow != bPlaying)
            changes.push_back({-z, bNow ? "start" : "stop"});
        bPlaying = bNow;
    };
    // Steps of 0.5 are exact in binary, so both end points are reached and the distances below can
    // be compared without drift.
    for (double z = -45; z <= -35; z += 0.5)
        step(z);
    for (double z = -35; z >= -45; z -= 0.5)
        step(z);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].second, "start");
    // At 40 the sound is still silent; 39.5 is the first step inside the edge.
    EXPECT_DOUBLE_EQ(changes[0].first, 39.5);
    EXPECT_EQ(changes[1].second, "stop");
    // Stopping comes later than starting: on the way out the sound still plays at 40, 40.5 and 41.
    // The gap keeps a camera hovering near the edge from switching it on and off.
    EXPECT_DOUBLE_EQ(changes[1].first, 41.5);
}

} // namespace
