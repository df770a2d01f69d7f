// The forwarding sound player over a recording device player made by the
// process-wide factory.
#include "common/kovaragl/media/kgl_sound_player.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// Stands in for a sound device behind KGLSoundPlayer. Most calls are noted in the log, and most
// results are distinct numbers, so a call passed to the wrong method or a result lost on the way
// shows. Open returns 0, which the front player takes as success. The log is borrowed and must
// outlive the player, because the destructor writes to it too.
class FakeDevicePlayer : public KGLSoundPlayerInterface
{
    NSL_DECLARE_RUNTIME_CLASS(FakeDevicePlayer)

public:
    explicit FakeDevicePlayer(std::vector<std::string> *log) : m_log(log) {}
    ~FakeDevicePlayer() override { m_log->push_back("deleted"); }

    int Open(const KGLSoundFormat &format) override
    {
        m_log->push_back("Open " + std::to_string(format.frequency));
        return 0;
    }
    int Close() override { return Note("Close", 5); }
    int WriteStatic(const void *, uint32_t n) override { return Note("WriteStatic " + std::to_string(n), 6); }
    int PrepareStream(uint32_t) override { return Note("PrepareStream", 7); }
    // Accepts only half the bytes, so the device's answer cannot be mistaken for the size of the
    // request: 8 gives 4, and the listener's 4 gives 2.
    uint32_t Write(const void *, uint32_t n) override
    {
        Note("Write", 0);
        return n / 2;
    }
    int Play(int64_t flags) override { return Note("Play " + std::to_string(flags), 8); }
    int Stop() override { return Note("Stop", 9); }
    int Pause() override { return Note("Pause", 10); }
    int Restart() override { return Note("Restart", 11); }
    int GetVolume(float *v, uint32_t) override
    {
        v[0] = 0.25f;
        return Note("GetVolume", 12);
    }
    int SetVolume(const float *, uint32_t n) override { return Note("SetVolume " + std::to_string(n), 13); }
    bool IsPlaying() override { return true; }
    bool IsPaused() override { return true; }
    // Does not fit in 32 bits, so a position cut on its way through the front player would show.
    int64_t GetPlayingPosition() override { return 1ll << 40; }
    int SeekPosition(int64_t offset) override { return Note("SeekPosition " + std::to_string(offset), 14); }

    // A stream request as the streaming thread makes it.
    void RequestSamples()
    {
        // m_pListener comes from the interface class and may be null when no listener was set.
        if (m_pListener != nullptr)
            m_pListener->OnStream(this);
    }

private:
    int Note(const std::string &what, int result)
    {
        m_log->push_back(what);
        return result;
    }
    std::vector<std::string> *m_log;
};

// What MakeFake reports back to the test. last is a plain pointer for looking at the device; it is
// valid only as long as the player keeps the device.
struct Factory
{
    std::vector<std::string> log;
    int made = 0;
    FakeDevicePlayer *last = nullptr;
};

// The context is the Factory given to SetDevicePlayerFactory together with this function.
KGLSoundPlayerInterface *MakeFake(void *context)
{
    Factory *f = static_cast<Factory *>(context);
    ++f->made;
    f->last = new FakeDevicePlayer(&f->log);
    return f->last;
}

class CountingListener : public KGLSoundPlayerListener
{
public:
    // Answers from inside the request with four bytes and sums up what the device took.
    void OnStream(KGLSoundPlayerInterface *pPlayer) override
    {
        ++calls;
        accepted += pPlayer->Write("abcd", 4);
    }
    int calls = 0;
    uint32_t accepted = 0;
};

// The factory is shared by the whole process, so it is taken out again at the end of the scope.
// Left in place, a later Open would call MakeFake with a Factory that no longer exists.
class FactoryScope
{
public:
    explicit FactoryScope(Factory *f) { KGLSoundPlayer::SetDevicePlayerFactory(MakeFake, f); }
    ~FactoryScope() { KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr); }
};

const KGLSoundFormat kFormat = {KGLSoundFormat::formatPCM, 22050, 2, 16};

} // namespace

NSL_IMPLEMENT_RUNTIME_CLASS(FakeDevicePlayer, KovaraGL::KGLSoundPlayerInterface)

TEST(SoundPlayer, NeverOpenedAnswersTheDefaults)
{
    Factory f;
    FactoryScope scope(&f);
    KGLSoundPlayer player;
    float volume[2] = {};
    // Without a device, closing counts as done, the other operations report 1, and Write, which
    // returns a byte count, reports 0.
    EXPECT_EQ(0, player.Close());
    EXPECT_EQ(1, player.WriteStatic("x", 1));
    EXPECT_EQ(1, player.PrepareStream(0));
    EXPECT_EQ(0u, player.Write("x", 1));
    EXPECT_EQ(1, player.Play(1));
    EXPECT_EQ(1, player.Stop());
    EXPECT_EQ(1, player.Pause());
    EXPECT_EQ(1, player.Restart());
    EXPECT_EQ(1, player.GetVolume(volume, 2));
    EXPECT_EQ(1, player.SetVolume(volume, 2));
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_FALSE(player.IsPaused());
    EXPECT_EQ(0, player.GetPlayingPosition());
    EXPECT_EQ(1, player.SeekPosition(10));
    // Making a device is left to Open: none of the calls above asked the factory for one.
    EXPECT_EQ(0, f.made);
    EXPECT_TRUE(f.log.empty());
    // Without a device only the player's own classes count. Once a device is there, its class is
    // answered for as well, as the next test shows.
    EXPECT_FALSE(player.IsKindOf(&FakeDevicePlayer::m_RuntimeClass));
    EXPECT_TRUE(player.IsKindOf(&KGLSoundPlayerInterface::m_RuntimeClass));
    EXPECT_TRUE(player.IsKindOf(&KSystem::KObject::m_RuntimeClass));
}

TEST(SoundPlayer, ForwardsToTheFactorysDevice)
{
    // Declared before the player and so destroyed after it: the device still writes to this log if
    // it is deleted together with the player.
    Factory f;
    KGLSoundPlayer player;
    CountingListener listener;
    {
        FactoryScope scope(&f);
        // Set while there is no device yet; Open must hand it on to the one it makes.
        EXPECT_EQ(nullptr, player.SetListener(&listener));
        ASSERT_EQ(0, player.Open(kFormat));
    }
    // The factory is gone; the opened device stays and is reused.
    ASSERT_EQ(1, f.made);
    // Close returns the device's own result but keeps the device, so the second Open does not need
    // the factory, which has been removed by now.
    EXPECT_EQ(5, player.Close());
    ASSERT_EQ(0, player.Open(kFormat));
    EXPECT_EQ(1, f.made);
    EXPECT_TRUE(player.IsKindOf(&FakeDevicePlayer::m_RuntimeClass));
    // The cast leads to the device object for the device's class, and to the front player for its
    // own class.
    EXPECT_EQ(static_cast<void *>(f.last), player.DynamicCast(&FakeDevicePlayer::m_RuntimeClass));
    EXPECT_EQ(static_cast<void *>(&player), player.DynamicCast(&KGLSoundPlayer::m_RuntimeClass));

    float volume[2] = {};
    EXPECT_EQ(6, player.WriteStatic("abc", 3));
    EXPECT_EQ(7, player.PrepareStream(0));
    EXPECT_EQ(4u, player.Write("12345678", 8));
    // A value above 32 bits with the low bit set as well, so losing either half would change it.
    EXPECT_EQ(8, player.Play((int64_t(77) << 32) | 1));
    EXPECT_EQ(9, player.Stop());
    EXPECT_EQ(10, player.Pause());
    EXPECT_EQ(11, player.Restart());
    EXPECT_EQ(12, player.GetVolume(volume, 2));
    EXPECT_FLOAT_EQ(0.25f, volume[0]);
    EXPECT_EQ(13, player.SetVolume(volume, 2));
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_TRUE(player.IsPaused());
    EXPECT_EQ(1ll << 40, player.GetPlayingPosition());
    EXPECT_EQ(14, player.SeekPosition((int64_t(5) << 32) | 3));
    // The whole flags word and the byte offset arrive unchanged.
    EXPECT_EQ("Play " + std::to_string((int64_t(77) << 32) | 1), f.log[6]);
    EXPECT_EQ("SeekPosition " + std::to_string((int64_t(5) << 32) | 3), f.log.back());

    // The listener set before Open hears the device's stream requests.
    f.last->RequestSamples();
    EXPECT_EQ(1, listener.calls);
    EXPECT_EQ(2u, listener.accepted);
    CountingListener other;
    // The replacement takes effect at once, without another Open, and the old listener is handed
    // back.
    EXPECT_EQ(&listener, player.SetListener(&other));
    f.last->RequestSamples();
    EXPECT_EQ(1, other.calls);
}

TEST(SoundPlayer, WithoutFactoryOrDefaultCreatorOpenFails)
{
    Factory f;
    KGLSoundPlayer player;
    // The DirectSound player is the default creator the library installs.
    const KGLSoundPlayer::DeviceFactory installed = KGLSoundPlayer::SetDefaultPlayerCreator(nullptr);
    EXPECT_NE(nullptr, installed);
    EXPECT_EQ(1, player.Open(kFormat));
    EXPECT_EQ(nullptr, player.GetDevicePlayer());
    // The default creator is used without a factory.
    static Factory *s_factory;
    // A lambda that becomes a plain function pointer cannot capture, so the Factory reaches it
    // through a static pointer.
    s_factory = &f;
    KGLSoundPlayer::SetDefaultPlayerCreator([](void *) { return MakeFake(s_factory); });
    // The same player object that failed above opens now: a failed Open does not block a later
    // one.
    EXPECT_EQ(0, player.Open(kFormat));
    // Put back before the test ends, because the default creator too is shared by the whole
    // process. The open player keeps the device it has.
    KGLSoundPlayer::SetDefaultPlayerCreator(installed);
    EXPECT_EQ(1, f.made);
}

TEST(SoundPlayer, AFactoryReturningNullFailsOpen)
{
    // A null from the factory must end in a reported failure and no device, not in a call through
    // a null pointer.
    KGLSoundPlayer::SetDevicePlayerFactory([](void *) -> KGLSoundPlayerInterface * { return nullptr; }, nullptr);
    KGLSoundPlayer player;
    EXPECT_EQ(1, player.Open(kFormat));
    EXPECT_EQ(nullptr, player.GetDevicePlayer());
    KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr);
}

TEST(SoundPlayer, AttachedDevicesAndOwnership)
{
    Factory f;
    auto *owned = new FakeDevicePlayer(&f.log);
    FakeDevicePlayer borrowed(&f.log);
    {
        KGLSoundPlayer player;
        // With true the player takes the device over; attaching another one then deletes it, which
        // is the single "deleted" in the log.
        player.AttachDevicePlayer(owned, true);
        // With false the player only uses the device, which lives on the stack here and must not
        // be deleted.
        player.AttachDevicePlayer(&borrowed, false);
        EXPECT_EQ(std::vector<std::string>{"deleted"}, f.log);
        // No factory is installed in this test; Open goes to the attached device and adds the
        // second log entry.
        EXPECT_EQ(0, player.Open(kFormat));
    }
    EXPECT_EQ(2u, f.log.size()); // the borrowed device outlives the player
    // The static form asks by class, with no object: the listener class does not descend from the
    // player, and a class counts as a kind of itself.
    EXPECT_FALSE(KGLSoundPlayerListener::NSLClassKindOf(&KGLSoundPlayer::m_RuntimeClass));
    EXPECT_TRUE(KGLSoundPlayerListener::NSLClassKindOf(&KGLSoundPlayerListener::m_RuntimeClass));
}
