// The sound player and recorder objects from VM code: a streamed player fed
// by a VM listener object (written in the listing language, calling Write
// itself) advancing on DirectSound over the runner's ALSA null device, the
// result words of each kind, listeners swapped and removed and brought back
// by a restore, capture through wave-in and the shared-mode recorder, and
// every failure text, null buffers with a size among them.
#include <gtest/gtest.h>

#include "base/nsl_win32.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"
#include "native_test_support.h"
#include "support/bounded_wait.h"
#include "support/vm_state_fixture.h"
#include "win32/kovaragl/kgl_direct_sound_player.h"
#include "win32/kovaragl/kgl_win32mm_sound_recorder.h"
#include "win32/kovaragl/kgl_win_core_audio_recorder.h"
#include "win32/qvxxs/natives/nxs_sound_objects.h"

#include <mmsystem.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace NXSKovara2;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// The listener object at data 0: its method table address, then the chunk
// address and size it writes, then the count of its calls; the table at
// data 64.  Virtual 0 writes one chunk to the player of its second slot
// and counts the call; it answers 0x1234567800000042, of which the player
// side sees the low word.
const char g_szListener[] = ".function on_stream\n"
                            "  load.64 r5,[sp+8]\n"
                            "  load.64 r1,[sp+16]\n"
                            "  load.64 r2,[r5+8]\n"
                            "  load.64 r3,[r5+16]\n"
                            "  push r1,3\n"
                            "  .native KovaraGL::SoundPlayer::Write\n"
                            "  add.sp 24\n"
                            "  load.64 r4,[r5+24]\n"
                            "  move r6,1\n"
                            "  add r4,r6\n"
                            "  store.64 [r5+24],r4\n"
                            "  move acc,0x1234567800000042\n"
                            "  ret\n"
                            ".end\n";

// A VM with the listener listing loaded and its object laid out in the data block. Tests fill in
// the chunk address and size themselves, before the player can call the listener.
class SoundMachine : public NativeMachine
{
public:
    SoundMachine()
    {
        // A constructor cannot use fatal assertions, so a listing that fails to load is only
        // reported here with its message.
        std::string error;
        EXPECT_TRUE(Load(g_szListener, &error)) << error;
        // The function's address exists only after the load. A virtual call goes from the object's
        // first word to the table and from the table's first word to the function, which is the
        // chain the two copies below build.
        const uint64_t nTable = DataAddress(64), nFunction = Function("on_stream");
        memcpy(Data(), &nTable, 8);
        memcpy(Data() + 64, &nFunction, 8);
    }

    uint32_t NewPlayer() { return VM().AddObject(nxs_new_object_KovaraGL_SoundPlayer(Context(), 0), 0).nHandle; }
    uint32_t NewRecorder() { return VM().AddObject(nxs_new_object_KovaraGL_SoundRecorder(Context(), 0), 0).nHandle; }

    // A 16-byte sound format record in VM memory.
    uint64_t Format(uint32_t nFrequency, uint32_t nChannels, uint32_t nBits)
    {
        const uint64_t nRecord = Allocate(16);
        // The order of the words is what the natives read: frequency, channels and bits follow a
        // first word that stays 0 here.
        const uint32_t words[4] = {0, nFrequency, nChannels, nBits};
        memcpy(At(nRecord, 16), words, 16);
        return nRecord;
    }

    uint64_t Listener() { return DataAddress(0); }
    // Copied out of the data block, where the listing adds 1 after each Write. Since the listing
    // does the counting, a rise proves that VM code ran and not merely that the player asked for
    // data.
    uint64_t ListenerCalls()
    {
        uint64_t n;
        memcpy(&n, Data() + 24, 8);
        return n;
    }
};

// The sound device is started once for the whole suite and shared by its tests; each test still
// has its own VM and players.
class SoundNatives : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qvxxs_natives_test::StartSoundDevice(); }
    static void TearDownTestSuite() { qvxxs_natives_test::StopSoundDevice(); }
};

} // namespace

TEST_F(SoundNatives, AStreamFedByAVMListenerPlaysOnDirectSound)
{
    SoundMachine m;
    const uint32_t hPlayer = m.NewPlayer();
    // At 22050 Hz, mono, 16 bits, a second takes 44100 bytes, so one chunk is a tenth of a second.
    const uint32_t nChunk = 4410;
    const uint64_t nSamples = m.Allocate(nChunk);
    for (uint32_t i = 0; i < nChunk; ++i)
        m.At(nSamples, nChunk)[i] = static_cast<uint8_t>(i * 7);
    // Address and size have to be in place before Play, because from then on the listener may run
    // at any time and loads both as 64-bit words.
    memcpy(m.Data() + 8, &nSamples, 8);
    const uint64_t nChunkWord = nChunk;
    memcpy(m.Data() + 16, &nChunkWord, 8);

    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Open, hPlayer, {m.Format(22050, 1, 16)}), 0u);
    // The VM object wraps a front-end player, which in turn holds the device player. Both casts
    // are needed to show that DirectSound is really the device behind this stream.
    KovaraGL::KGLSoundPlayer *pFront =
        KSystem::TypedCast<KovaraGL::KGLSoundPlayer>(m.ObjectOf<SoundPlayerObject>(hPlayer));
    ASSERT_NE(pFront, nullptr);
    EXPECT_NE(KSystem::TypedCast<KovaraGL::KGLDirectSoundPlayer>(pFront->GetDevicePlayer()), nullptr);
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_PrepareStream, hPlayer, {0}), 0u);
    // The first listener comes back from the second SetListener.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_SetListener, hPlayer, {m.Listener()}), 0u);
    // The same listener is set twice: the first call answered 0 because none was there, this one
    // answers the previous one, which happens to be the same address.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_SetListener, hPlayer, {m.Listener()}), m.Listener());
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Play, hPlayer, {0}), 0u);
    // True is answered with all 64 bits set, false with 0.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_IsPlaying, hPlayer), ~0ull);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_IsPaused, hPlayer), 0u);
    // Playback runs beside this thread, so progress is awaited with a limit of 20 s. Three calls
    // show that the player keeps asking for more, and the position shows that the sound advances.
    EXPECT_TRUE(qvxxs_test::WaitUntil(
        [&] {
            return m.ListenerCalls() >= 3 && m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_GetPlayingPosition, hPlayer) > 0;
        },
        20000))
        << m.ListenerCalls() << " listener calls";

    // A byte count has its high word cleared.
    const uint64_t nTaken = m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Write, hPlayer, {nSamples, nChunk});
    // The queue may be partly or wholly full at this moment, so any count from 0 to the chunk size
    // is right.
    EXPECT_LE(nTaken, nChunk);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Pause, hPlayer), 0u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_IsPaused, hPlayer), ~0ull);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Restart, hPlayer), 0u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_IsPaused, hPlayer), 0u);

    // Volumes round-trip through VM memory, at an address not aligned for
    // floats too.
    const uint64_t nVolumes = m.Allocate(12) + 1;
    const float volumes[2] = {0.5f, 0.25f};
    // The eight bytes start one byte into a block of twelve, so they stay inside it; memcpy is
    // used because a float access at an odd address is not allowed in C++.
    memcpy(m.At(nVolumes, 8), volumes, 8);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_SetVolume, hPlayer, {nVolumes, 2}), 0u);
    // Cleared so that the values read back must come from the player and not from what was stored
    // for SetVolume.
    memset(m.At(nVolumes, 8), 0, 8);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_GetVolume, hPlayer, {nVolumes, 2}), 0u);
    float back[2];
    memcpy(back, m.At(nVolumes, 8), 8);
    // The tolerance leaves room for rounding in the device's own volume scale.
    EXPECT_NEAR(back[0], 0.5f, 0.01f);
    EXPECT_NEAR(back[1], 0.25f, 0.01f);

    // Removing the listener answers it and stops the calls.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_SetListener, hPlayer, {0}), m.Listener());
    ::Sleep(100);
    // The pause before this line lets a call that was already running finish. The 300 ms after it
    // would hold about three chunks, so a listener still in use would raise the count.
    const uint64_t nCalls = m.ListenerCalls();
    ::Sleep(300);
    EXPECT_EQ(m.ListenerCalls(), nCalls);
    // A second removal finds no listener and answers 0.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_SetListener, hPlayer, {0}), 0u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Stop, hPlayer), 0u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_IsPlaying, hPlayer), 0u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Close, hPlayer), 0u);
}

TEST_F(SoundNatives, ListenerCallsAnswerTheLowWordAndZeroWithoutListenerOrStandardVM)
{
    SoundMachine m;
    // An address has its low half first and its high half second. A reference to an object carries
    // the handle in the high half, which is why the player is written as Address{0, hPlayer}
    // below.
    const Address listener{static_cast<uint32_t>(m.Listener()), static_cast<uint32_t>(m.Listener() >> 32)};
    const uint64_t nSamples = m.Allocate(16);
    memcpy(m.Data() + 8, &nSamples, 8);
    const uint32_t hPlayer = m.NewPlayer();
    // Of the listing's result 0x1234567800000042 only 0x42 arrives. The player is never opened, as
    // this case is about the answer and the count and not about sound.
    EXPECT_EQ(CallVMListener(&m.VM(), listener, Address{0, hPlayer}, 0), 0x42u);
    EXPECT_EQ(m.ListenerCalls(), 1u);
    // A null listener and, in the next line, a null VM both answer 0 without running any code; the
    // count at the end of the test is still 1.
    EXPECT_EQ(CallVMListener(&m.VM(), Address{0, 0}, Address{0, hPlayer}, 0), 0u);
    EXPECT_EQ(CallVMListener(nullptr, listener, Address{0, hPlayer}, 0), 0u);
    // The player's own request without a listener calls nothing.
    m.ObjectOf<SoundPlayerObject>(hPlayer)->OnStream(nullptr);
    EXPECT_EQ(m.ListenerCalls(), 1u);
}

TEST_F(SoundNatives, ARestoredPlayerListensAgain)
{
    qvxxs_test::NoEnvironment none;
    SoundMachine m;
    const uint32_t hPlayer = m.NewPlayer();
    // The restore replaces the fixture's data block by the saved one: its
    // addresses are taken before, and the block is read through the VM after.
    const uint64_t nListener = m.Listener(), nCallCount = m.DataAddress(24);
    m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_SetListener, hPlayer, {nListener});
    const qvxxs_test::Bytes state = qvxxs_test::SaveVMState(m.VM());
    // The listener is removed after saving, so that finding it later can only be the work of the
    // restore.
    m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_SetListener, hPlayer, {0});
    ASSERT_EQ(qvxxs_test::RestoreVMState(m.VM(), state), 0);
    // Looked up by handle after the restore, since the saved state brings the objects back under
    // their handles and a pointer taken earlier might not hold.
    SoundPlayerObject *pPlayer = m.ObjectOf<SoundPlayerObject>(hPlayer);
    ASSERT_NE(pPlayer, nullptr);
    EXPECT_EQ(AddressWord(pPlayer->GetVMListener()), nListener);
    // Its requests reach the listener in the VM it was restored into.
    const uint64_t nCalls = m.Read64(nCallCount);
    // The request is made directly, without a device, so exactly one call is added to the count.
    pPlayer->OnStream(nullptr);
    EXPECT_EQ(m.Read64(nCallCount), nCalls + 1);
    // The front end hands back its previous listener, which has to be the VM object itself: the
    // restore must reconnect the two as well as bring back the VM address. The cast selects the
    // listener base, whose pointer may differ from the object's.
    EXPECT_EQ(pPlayer->GetPlayer()->SetListener(nullptr), static_cast<KovaraGL::KGLSoundPlayerListener *>(pPlayer));
}

namespace {

// A device player whose own thread asks its listener for data every
// millisecond while it plays, and which notes the thread that deletes it.
class ThreadedDevice : public KovaraGL::KGLSoundPlayerInterface
{
public:
    // Atomic because the device thread and the deleting thread write them while the test thread
    // reads. In the second, 0 means that no device has been deleted yet.
    static std::atomic<DWORD> s_nStreamThread, s_nDeletingThread;

    ~ThreadedDevice() override
    {
        // Noted first, before the join can make this thread wait.
        s_nDeletingThread = ::GetCurrentThreadId();
        // Must come before the join, as the loop in Play ends only on this flag.
        m_bStop = true;
        if (m_thread.joinable())
        {
            // A thread cannot join itself, so a deletion from the stream thread could only detach.
            // In the other case the join guarantees that the loop has ended before the members go
            // away.
            if (m_thread.get_id() == std::this_thread::get_id())
                m_thread.detach();
            else
                m_thread.join();
        }
    }
    // The functions around Play do just enough for the front end to see an open device that
    // accepts everything; only the thread and the destructor matter to the test.
    int Open(const KovaraGL::KGLSoundFormat &) override { return 0; }
    int Close() override { return 0; }
    int WriteStatic(const void *, uint32_t) override { return 1; }
    int PrepareStream(uint32_t) override { return 0; }
    uint32_t Write(const void *, uint32_t n) override { return n; }
    // To be called once per object: assigning to a thread that is still joinable terminates the
    // process.
    int Play(int64_t) override
    {
        m_thread = std::thread([this] {
            s_nStreamThread = ::GetCurrentThreadId();
            while (!m_bStop)
            {
                // The listener is read once per round into a local, so the test for null and the
                // call use the same pointer even if the listener is changed in between.
                if (KovaraGL::KGLSoundPlayerListener *pListener = m_pListener)
                    pListener->OnStream(this);
                ::Sleep(1);
            }
        });
        return 0;
    }
    int Stop() override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *, uint32_t) override { return 0; }
    int SetVolume(const float *, uint32_t) override { return 0; }
    // True from Play until the destructor, since Stop leaves the thread running.
    bool IsPlaying() override { return m_thread.joinable(); }
    bool IsPaused() override { return false; }
    int64_t GetPlayingPosition() override { return 0; }
    int SeekPosition(int64_t) override { return 1; }

private:
    // Set by the deleting thread and read by the stream thread, hence atomic.
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};
std::atomic<DWORD> ThreadedDevice::s_nStreamThread{0}, ThreadedDevice::s_nDeletingThread{0};

KovaraGL::KGLSoundPlayerInterface *NewThreadedDevice(void *)
{
    // Ownership passes to the caller; the test depends on that owner deleting the device.
    return new ThreadedDevice;
}

// Takes the object of its argument out of the VM (its last use).
std::atomic<int> g_nReleases{0};
const wchar_t *ReleaseNative(NXSKovara2Processor::Context *pContext, void *pArguments)
{
    const NativeCallArgs args(pArguments);
    // Only the first call removes the object. Later calls would find the handle gone, so they are
    // merely counted, and the test checks that there are none.
    if (g_nReleases++ == 0)
        pContext->m_pVM->RemoveObject(0, args.Handle(0), pContext);
    return nullptr;
}

} // namespace

TEST_F(SoundNatives, APlayerReleasedFromItsOwnStreamCallbackIsDeletedOnAnotherThread)
{
    SoundMachine m;
    // The row with two nulls closes the table. The part of the name after the prefix is what the
    // listing writes as SoundTest::Release.
    const NativeRegistration rows[] = {{L"nxs_nakedcall_SoundTest_Release", reinterpret_cast<void *>(&ReleaseNative)},
                                       {nullptr, nullptr}};
    // Done before the load, because the listing refers to the native by its name.
    m.VM().RegisterNatives(rows, -1);
    std::string error;
    ASSERT_TRUE(m.Load(".function on_stream_release\n"
                       "  load.64 r1,[sp+16]\n"
                       "  push r1,1\n"
                       "  .native SoundTest::Release\n"
                       "  add.sp 8\n"
                       "  ret\n"
                       ".end\n",
                       &error))
        << error;
    // The listener object at data 128, its table at data 192.
    const uint64_t nTable = m.DataAddress(192), nFunction = m.Function("on_stream_release", 1);
    // This second listener has its own place in the data block, clear of the words at 0 to 31 and
    // 64 that belong to the first.
    memcpy(m.Data() + 128, &nTable, 8);
    memcpy(m.Data() + 192, &nFunction, 8);
    // Set before the player is created and opened, so that its device is the threaded one.
    KovaraGL::KGLSoundPlayer::SetDevicePlayerFactory(&NewThreadedDevice, nullptr);
    g_nReleases = 0;
    // The wait below ends on a value other than 0, so one left by an earlier device would end it
    // too soon.
    ThreadedDevice::s_nDeletingThread = 0;
    const uint32_t hPlayer = m.NewPlayer();
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Open, hPlayer, {m.Format(22050, 1, 16)}), 0u);
    m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_SetListener, hPlayer, {m.DataAddress(128)});
    // From here the device thread does the work: its request passes through the front end and the
    // player object to the VM listener, which releases the very player that is calling it.
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Play, hPlayer, {0}), 0u);
    // The deletion happens on another thread at a time the test cannot know, so it is awaited with
    // a generous limit.
    EXPECT_TRUE(qvxxs_test::WaitUntil([] { return ThreadedDevice::s_nDeletingThread != 0; }, 60000));
    KovaraGL::KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr);
    EXPECT_EQ(m.VM().LookupObject(hPlayer), nullptr);
    // The device's destructor would have to wait for the stream thread, which is impossible on
    // that thread itself; the last release must therefore be handed to another one.
    EXPECT_NE(ThreadedDevice::s_nDeletingThread.load(), ThreadedDevice::s_nStreamThread.load());
    // No call reaches the released object after its release.
    const int nReleases = g_nReleases;
    ::Sleep(50);
    // The device asks every millisecond or so, so 50 ms would show many further calls if the
    // object were still being reached.
    EXPECT_EQ(g_nReleases.load(), nReleases);
}

namespace {

// The recorder back end a case chooses through the front end's creator.
KovaraGL::KGLSoundRecorderInterface *NewWaveInRecorder()
{
    return new KovaraGL::KGLWin32MMSoundRecorder;
}
KovaraGL::KGLSoundRecorderInterface *NewCoreAudioRecorder()
{
    return new KovaraGL::KGLWinCoreAudioRecorder;
}

// Keeps one creator in force for a scope. The destructor puts the previous one back however the
// scope is left, including the continue statements and the fatal assertions of the test below.
class RecorderChoice
{
public:
    // Setting a creator returns the one it replaces, which is all that the destructor needs.
    explicit RecorderChoice(KovaraGL::KGLSoundRecorder::Creator creator)
        : m_previous(KovaraGL::KGLSoundRecorder::SetRecorderCreator(creator))
    {}
    ~RecorderChoice() { KovaraGL::KGLSoundRecorder::SetRecorderCreator(m_previous); }

private:
    KovaraGL::KGLSoundRecorder::Creator m_previous;
};

} // namespace

TEST_F(SoundNatives, RecordersOpenAtTwentyTwoKilohertzMonoAndReadSilence)
{
    const struct
    {
        const char *pszName;
        KovaraGL::KGLSoundRecorder::Creator creator;
        // Worked out when the table is built. A machine without the device skips the case with a
        // printed note instead of failing.
        bool bPresent;
    } cases[] = {
        {"wave-in", &NewWaveInRecorder, ::waveInGetNumDevs() != 0},
        {"shared-mode capture", &NewCoreAudioRecorder, KovaraGL::KGLWinCoreAudioRecorder::CountActiveEndpoints() != 0}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        if (!c.bPresent)
        {
            std::printf("no %s device on this machine: its capture is not tested\n", c.pszName);
            continue;
        }
        // Declared before the VM, so it is destroyed after it: the chosen creator stays in force
        // as long as the recorder exists.
        RecorderChoice choice(c.creator);
        SoundMachine m;
        const uint32_t hRecorder = m.NewRecorder();
        // 2048 bytes hold 1024 two-byte units, which is the size passed to the native.
        const uint64_t nNames = m.Allocate(2048);
        const uint64_t nCount = m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_EnumerateDevices, hRecorder, {nNames, 1024});
        ASSERT_GE(nCount, 1u);
        ASSERT_LT(nCount, 1024u);
        // A buffer one unit short of the first name and its terminator
        // holds no name; one of exactly that length holds the first.
        const uint64_t nFirst = wcslen(reinterpret_cast<const wchar_t *>(m.At(nNames, 2))) + 1;
        // A first name of three characters takes four units with its terminator: a size of 3
        // yields no name and a size of 4 yields one. The length was measured before these calls
        // write to the same buffer.
        EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_EnumerateDevices, hRecorder, {nNames, nFirst - 1}), 0u);
        EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_EnumerateDevices, hRecorder, {nNames, nFirst}), 1u);

        // A device may be present and still refuse this format, which says nothing about the
        // natives, so it is skipped too.
        if (m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_Open, hRecorder, {0, m.Format(22050, 1, 16)}) != 0)
        {
            std::printf("the first %s device does not open at 22050 Hz mono here: not tested\n", c.pszName);
            continue;
        }
        EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_PrepareStream, hRecorder, {0}), 0u);
        ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_Start, hRecorder, {0}), 0u);
        EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_IsRecording, hRecorder), ~0ull);
        const uint32_t nBuffer = 8192;
        const uint64_t nSound = m.Allocate(nBuffer);
        // Filled with something other than silence, so that the zeros found later must have been
        // written by Read.
        memset(m.At(nSound, nBuffer), 0x55, nBuffer);
        uint64_t nRead = 0;
        EXPECT_TRUE(qvxxs_test::WaitUntil(
            [&] {
                // Read answers 0 while nothing has been captured yet, so it is repeated until a
                // first part arrives; nRead keeps the count of that last call.
                nRead = m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_Read, hRecorder, {nSound, nBuffer});
                return nRead != 0;
            },
            10000));
        // Fatal, because the loop below would otherwise run past the buffer.
        ASSERT_LE(nRead, nBuffer);
        std::printf("%s: %llu bytes read\n", c.pszName, static_cast<unsigned long long>(nRead));
        // Only the bytes reported as read are checked; the rest of the buffer may still hold the
        // fill pattern.
        for (uint64_t i = 0; i < nRead; ++i)
            ASSERT_EQ(m.At(nSound, nBuffer)[i], 0) << "byte " << i;
        EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_Stop, hRecorder), 0u);
        EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_IsRecording, hRecorder), 0u);
        EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_Close, hRecorder), 0u);
    }
}

TEST_F(SoundNatives, FailureTexts)
{
    SoundMachine m;
    const uint32_t hPlayer = m.NewPlayer(), hRecorder = m.NewRecorder();
    // A live VM object of an unrelated class, to separate a wrong class from a handle that names
    // nothing.
    const uint32_t hOther = m.VM().AddObject(nxs_new_object_KSystem_VolatileObject(m.Context(), 0), 0).nHandle;
    const struct
    {
        NXSKovara2Processor::NativeFunction pfn;
        const wchar_t *pwszName;
    } natives[] = {
        {&nxs_nakedcall_KovaraGL_SoundPlayer_Open, L"SoundPlayer::Open"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_Close, L"SoundPlayer::Close"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_WriteStatic, L"SoundPlayer::WriteStatic"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_PrepareStream, L"SoundPlayer::PrepareStream"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_Write, L"SoundPlayer::Write"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_Play, L"SoundPlayer::Play"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_Stop, L"SoundPlayer::Stop"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_Pause, L"SoundPlayer::Pause"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_Restart, L"SoundPlayer::Restart"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_GetVolume, L"SoundPlayer::GetVolume"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_SetVolume, L"SoundPlayer::SetVolume"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_IsPlaying, L"SoundPlayer::IsPlaying"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_IsPaused, L"SoundPlayer::IsPaused"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_GetPlayingPosition, L"SoundPlayer::GetPlayingPosition"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_SeekPosition, L"SoundPlayer::SeekPosition"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_SetListener, L"SoundPlayer::SetListener"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_EnumerateDevices, L"SoundRecorder::EnumerateDevices"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_Open, L"SoundRecorder::Open"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_Close, L"SoundRecorder::Close"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_PrepareStream, L"SoundRecorder::PrepareStream"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_Read, L"SoundRecorder::Read"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_Start, L"SoundRecorder::Start"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_Stop, L"SoundRecorder::Stop"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_GetVolume, L"SoundRecorder::GetVolume"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_SetVolume, L"SoundRecorder::SetVolume"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_IsRecording, L"SoundRecorder::IsRecording"},
    };
    for (const auto &native : natives)
    {
        // Both arguments are 0, which many of these natives would refuse as pointers. Getting the
        // text about the object shows that it is checked first.
        EXPECT_EQ(m.TextOn(native.pfn, hOther, {0, 0}), std::wstring(L"invalid this pointer at ") + native.pwszName);
        EXPECT_EQ(m.TextOn(native.pfn, 0x00FFFFFF, {0, 0}),
                  std::wstring(L"invalid this pointer at ") + native.pwszName);
    }
    // A player is no recorder and the other way round.
    EXPECT_EQ(m.TextOn(&nxs_nakedcall_KovaraGL_SoundRecorder_Stop, hPlayer),
              L"invalid this pointer at SoundRecorder::Stop");
    EXPECT_EQ(m.TextOn(&nxs_nakedcall_KovaraGL_SoundPlayer_Stop, hRecorder),
              L"invalid this pointer at SoundPlayer::Stop");

    // Records and buffers: 0 with a size or count, and addresses that do
    // not translate for it, answer the pointer text; a size of 0 passes.
    const uint64_t nSmall = m.Allocate(8), nBad = 0x07FFFFF000000000ull;
    // The small block has 8 bytes and each request on it needs more: 16 for a format record, 9 for
    // the write, 12 for three floats, 10 for five name units. These fail on the range, not on the
    // start address.
    const struct
    {
        NXSKovara2Processor::NativeFunction pfn;
        uint32_t hThis;
        std::vector<uint64_t> slots;
        const wchar_t *pwszText;
    } pointers[] = {
        {&nxs_nakedcall_KovaraGL_SoundPlayer_Open, hPlayer, {0}, L"invalid pointer for fmt at SoundPlayer::Open"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_Open, hPlayer, {nSmall}, L"invalid pointer for fmt at SoundPlayer::Open"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_Write,
         hPlayer,
         {0, 4096},
         L"invalid pointer for ptrSound at SoundPlayer::Write"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_Write,
         hPlayer,
         {nSmall, 9},
         L"invalid pointer for ptrSound at SoundPlayer::Write"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_WriteStatic,
         hPlayer,
         {0, 4096},
         L"invalid pointer for ptrSound at SoundPlayer::WriteStatic"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_GetVolume,
         hPlayer,
         {0, 2},
         L"invalid pointer for pVolumes at SoundPlayer::GetVolume"},
        {&nxs_nakedcall_KovaraGL_SoundPlayer_SetVolume,
         hPlayer,
         {nSmall, 3},
         L"invalid pointer for pVolumes at SoundPlayer::SetVolume"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_EnumerateDevices,
         hRecorder,
         {0, 64},
         L"invalid pointer for pwNameBuf at SoundRecorder::EnumerateDevices"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_EnumerateDevices,
         hRecorder,
         {nSmall, 5},
         L"invalid pointer for pwNameBuf at SoundRecorder::EnumerateDevices"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_Open,
         hRecorder,
         {0, 0},
         L"invalid pointer for fmt at SoundRecorder::Open"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_Read,
         hRecorder,
         {0, 4096},
         L"invalid pointer for ptrSound at SoundRecorder::Read"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_Read,
         hRecorder,
         {nBad, 1},
         L"invalid pointer for ptrSound at SoundRecorder::Read"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_GetVolume,
         hRecorder,
         {0, 1},
         L"invalid pointer for pVolumes at SoundRecorder::GetVolume"},
        {&nxs_nakedcall_KovaraGL_SoundRecorder_SetVolume,
         hRecorder,
         {nBad, 2},
         L"invalid pointer for pVolumes at SoundRecorder::SetVolume"},
    };
    for (const auto &p : pointers)
    {
        // Neither object has been opened, so these texts also show that pointers are checked
        // before the player's or recorder's state.
        EXPECT_EQ(m.TextOn(p.pfn, p.hThis, p.slots), p.pwszText);
    }
    // Sizes of 0 pass, whatever the address; the unopened player takes
    // nothing.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Write, hPlayer, {0, 0}), 0u);
    // The address does not translate, but with no bytes to reach it is not held against the call.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Write, hPlayer, {nBad, 0}), 0u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundRecorder_Read, hRecorder, {0, 0}), 0u);
    // A status of the unopened player: 1 with its high word cleared.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_SoundPlayer_Play, hPlayer, {0}), 1u);
}
