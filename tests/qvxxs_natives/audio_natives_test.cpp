// The audio player, media player and audio decoder objects from VM code:
// the answers of an object that never opened anything, the order in which
// players are tried (fake back ends through the front end's makers) and the
// file object left where it was after every failed attempt, a WAVE file
// through the decoding player and through DirectShow, a QVD movie whose
// frame notifications reach a VM listener object written in the listing
// language (also played into a window object), decoding into VM memory,
// optional information whose texts VM code reads through the decoder
// object, and the failure texts, records given as 0 among them.
#include <gtest/gtest.h>

#include "base/nsl_win32.h"
#include "common/kovara/ksys_status.h"
#include "common/kovaragl/media/kgl_audio_decoding_player.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "common/kovaragl/media/kgl_qvd_media_player.h"
#include "common/qvxxs/natives/nxs_file_natives.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"
#include "native_test_support.h"
#include "support/bounded_wait.h"
#include "support/vm_state_fixture.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/kovaragl/dshow_graph_lock.h"
#include "tests/support/kovaragl/qvd_movie_helpers.h"
#include "tests/support/test_isolation.h"
#include "win32/kovaragl/kgl_dshow_audio_player.h"
#include "win32/qvxxs/natives/nxs_audio_objects.h"
#include "win32/qvxxs/natives/nxs_window_object.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace NXSKovara2;
using codec_test::MemoryFileInterface;
using KovaraGL::KGLAudioPlayerInterface;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// What the fake back ends of a case do: the status their opens answer, the
// bytes they read from a file before answering, and the file positions
// they found, in the order of their attempts.
struct FakeScript
{
    // Status the "decoding" fake answers to an open: 0 takes the sound, anything else refuses it
    // and sends the front end on to the next player.
    int nDecoding = 0;
    int nSystem = 0;
    // Bytes a fake reads before it answers. A value above 0 moves the file position, so the next
    // attempt shows whether the front end sought back.
    uint32_t nReadBytes = 0;
    // Filled by OpenFile only; an open by path adds to attempts but leaves no position here.
    std::vector<uint64_t> positions;
    std::vector<std::string> attempts;
    // Fakes constructed and not yet destroyed. The cases use it to see that a refused player is
    // deleted and that a kept one is the only one left.
    std::atomic<int> nLive{0};
};
// The makers are plain functions without a context argument, so the fakes reach the script of the
// running case through this pointer. It must be set before the first fake is made and stay set
// until the last one is gone, because the destructor writes through it too.
FakeScript *g_pScript = nullptr;

// Base is the interface the fake stands in for: the audio player interface for the two sound back
// ends, and the media player interface below FakeMediaPlayer, which adds the video calls.
template <class Base> class FakePlayer : public Base
{
public:
    // Only the pointer to the kind is kept, so it has to be a string literal or something else
    // that outlives the player.
    FakePlayer(const char *pszKind, int nStatus) : m_pszKind(pszKind), m_nStatus(nStatus) { ++g_pScript->nLive; }
    ~FakePlayer() override { --g_pScript->nLive; }

    // Path, start and environment are ignored: the answer depends on the script alone, so names
    // such as "x.wav" need no file behind them.
    int Open(const wchar_t *, int64_t, KSystem::KEnvironmentInterface *) override
    {
        g_pScript->attempts.push_back(m_pszKind);
        return m_nStatus;
    }
    // The bool is ignored and pFile is never deleted or kept here, so the file object stays valid
    // for the next attempt and for the test's own look at its position.
    int OpenFile(KSystem::KFileInterface *pFile, bool, int64_t) override
    {
        g_pScript->attempts.push_back(m_pszKind);
        // Taken before the read below, so it is the position the front end handed over and not the
        // one this attempt leaves behind.
        g_pScript->positions.push_back(pFile->GetPosition());
        // One byte more than is read keeps the vector from being empty, so data() is a usable
        // pointer when the script asks for 0 bytes.
        std::vector<uint8_t> bytes(g_pScript->nReadBytes + 1);
        pFile->Read(bytes.data(), g_pScript->nReadBytes);
        // The status was fixed at construction, not read from the script now, which lets a case
        // change one living player without touching those made later.
        return m_nStatus;
    }
    KGLAudioPlayerInterface *ClonePlayer() override { return nullptr; }
    int Close() override { return 0; }
    int Play(int64_t) override { return 0; }
    int Stop() override { return 0; }
    int SetLoop(bool, int64_t, int64_t) override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *, uint32_t) override { return 0; }
    int SetVolume(const float *, uint32_t) override { return 0; }
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    // An odd value on purpose of comparison: an object without a player answers 0, so 1234 can
    // only have come through a held fake.
    uint32_t GetSampleFrequency() override { return 1234; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    KovaraGL::KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}

    // Public, like the status below, because the cases cast the held player back to this type to
    // see which maker it came from.
    const char *m_pszKind;
    // A case overwrites it after a successful open to make the held player refuse the next one.
    int m_nStatus;
};

// Stands in for the system movie player. Since it shares OpenFile with the sound fakes, its
// attempts and file positions land in the same script.
class FakeMediaPlayer : public FakePlayer<KovaraGL::KGLMediaPlayerInterface>
{
public:
    // It takes the same nSystem status as the system sound fake, so one field drives whichever
    // system player the case installs.
    FakeMediaPlayer() : FakePlayer("system movie", g_pScript->nSystem) {}
    // Answers failure and leaves both sizes unwritten, so no caller may use them after this fake.
    int GetVideoSize(int32_t *, int32_t *) override { return 1; }
    int SetVideoView(KovaraGL::KGLAbstractWindow *, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) override
    {
        return 0;
    }
    int DrawVideo(KovaraGL::KGLPaintContextInterface *, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) override
    {
        return 1;
    }
    KovaraGL::KGLMediaPlayerFrameNotification *
    SetFrameNotification(KovaraGL::KGLMediaPlayerFrameNotification *) override
    {
        return nullptr;
    }
    KovaraGL::KGLVideoInputStream *GetVideoInputStream() override { return nullptr; }
    void ReservedVideoHook(uint32_t) override {}
};

// The receiver of the returned player must delete it; nLive falls back only through that delete.
KGLAudioPlayerInterface *NewFakeDecoding()
{
    return new FakePlayer<KGLAudioPlayerInterface>("decoding", g_pScript->nDecoding);
}
KGLAudioPlayerInterface *NewFakeSystem()
{
    return new FakePlayer<KGLAudioPlayerInterface>("system", g_pScript->nSystem);
}
// A maker that yields no player. The front end then goes on to the next kind, which is how the
// WAVE case reaches the DirectShow player although the decoding player could take the file.
KGLAudioPlayerInterface *NewNothing()
{
    return nullptr;
}
KovaraGL::KGLMediaPlayerInterface *NewFakeMovie()
{
    return new FakeMediaPlayer;
}

// A 16-bit mono WAVE file of the samples, at the rate, written field by
// field.
std::vector<uint8_t> WaveBytes(const std::vector<int16_t> &samples, uint32_t nRate)
{
    // 44 bytes of header come first: 12 for the RIFF tag, size and WAVE tag, 24 for the format
    // chunk and 8 for the data chunk's tag and size. Each sample adds 2 bytes.
    std::vector<uint8_t> bytes(44 + samples.size() * 2);
    // Stores the low byte first, as WAVE files want it. The rate 22050 is 0x5622 and becomes 22 56
    // 00 00.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](size_t at, uint32_t v) {
        bytes[at] = static_cast<uint8_t>(v);
        bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    memcpy(bytes.data(), "RIFF", 4);
    // The RIFF size leaves out its own tag and size field. 4410 samples make a file of 44 + 8820 =
    // 8864 bytes, and 8856 is written.
    put32(4, static_cast<uint32_t>(bytes.size() - 8));
    // Two neighbouring tags in one copy: "WAVE" at 8 and the chunk name "fmt " with its trailing
    // space at 12.
    memcpy(bytes.data() + 8, "WAVEfmt ", 8);
    // Length of the format fields that follow, offsets 20 to 35.
    put32(16, 16);
    // Format tag 1 is uncompressed PCM; the channel count of 1 comes next.
    put16(20, 1);
    put16(22, 1);
    put32(24, nRate);
    // Bytes per second, rate times the 2 bytes of a mono frame: 44100 for a rate of 22050.
    put32(28, nRate * 2);
    // Bytes per frame, which must agree with one channel of 16 bits.
    put16(32, 2);
    put16(34, 16);
    memcpy(bytes.data() + 36, "data", 4);
    put32(40, static_cast<uint32_t>(samples.size() * 2));
    // The cast to uint16_t keeps the bit pattern of negative samples: -2 becomes 0xFFFE and is
    // stored as FE FF.
    for (size_t i = 0; i < samples.size(); ++i)
        put16(44 + 2 * i, static_cast<uint16_t>(samples[i]));
    return bytes;
}

// Makes repeatable noise rather than a pitch. Neighbouring samples differ widely, so decoded data
// that is shifted, cut or repeated does not compare equal to it.
std::vector<int16_t> Tone(uint32_t nCount)
{
    std::vector<int16_t> samples(nCount);
    // The product wraps at 32 bits, its upper half is taken and shifted down into the signed
    // range. For i = 0 that gives -32768; for i = 1 the product is 0x9E3779B1, its upper half
    // 0x9E37 is 40503, and the sample is 7735; for i = 2 the upper half is 0x3C6E, or 15470, and
    // the sample is -17298.
    for (uint32_t i = 0; i < nCount; ++i)
        samples[i] = static_cast<int16_t>((static_cast<int32_t>(i * 2654435761u >> 16) & 0xFFFF) - 32768);
    return samples;
}

// Writes the bytes to a real file, for the natives that open by path. A file of the same name is
// replaced, so each case uses its own name. A failed create is reported but does not stop the
// caller, which still gets the path.
std::wstring WriteTempFile(const std::wstring &name, const std::vector<uint8_t> &bytes)
{
    // The name is appended as it is, with no separator added here.
    const std::wstring path = nolvix_test::PrivateTempFolder() + name;
    // Share mode 0 keeps others from opening the file while this handle lives, so it has to be
    // closed before the path goes to a native.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD nWritten = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &nWritten, nullptr);
    CloseHandle(h);
    return path;
}

// The listener object at data 0 (its method table at data 64): virtual 0
// counts new frames at data 8, virtual 1 the ends at data 16.
const char g_szNotification[] = ".function on_frame\n"
                                "  load.64 r5,[sp+8]\n"
                                "  load.64 r4,[r5+8]\n"
                                "  move r6,1\n"
                                "  add r4,r6\n"
                                "  store.64 [r5+8],r4\n"
                                "  ret\n"
                                ".end\n"
                                ".function on_end\n"
                                "  load.64 r5,[sp+8]\n"
                                "  load.64 r4,[r5+16]\n"
                                "  move r6,1\n"
                                "  add r4,r6\n"
                                "  store.64 [r5+16],r4\n"
                                "  ret\n"
                                ".end\n";

// A VM with the listener program loaded and its object laid out in the data block, plus short ways
// to create the audio objects. Objects are named by their VM handle throughout, as VM code would
// name them.
class AudioMachine : public NativeMachine
{
public:
    AudioMachine()
    {
        std::string error;
        // EXPECT and not ASSERT, because ASSERT returns from the function and gtest does not allow
        // that in a constructor.
        EXPECT_TRUE(Load(g_szNotification, &error)) << error;
        // Builds what a virtual call from the host walks through: the object's first word holds
        // the VM address of the table at data 64, and the table holds the function addresses in
        // slot order, on_frame at 64 and on_end at 72. Swapping the two slots would swap the
        // counts. The object's own fields at 8 and 16 lie below the table and do not overlap it.
        const uint64_t nTable = DataAddress(64), nFrame = Function("on_frame"), nEnd = Function("on_end");
        memcpy(Data(), &nTable, 8);
        memcpy(Data() + 64, &nFrame, 8);
        memcpy(Data() + 72, &nEnd, 8);
    }

    // Only the handle of the new address is kept; Ref turns it back into the address word a native
    // takes as an argument.
    uint32_t Add(Object *pObject) { return VM().AddObject(pObject, 0).nHandle; }
    uint32_t NewAudioPlayer() { return Add(nxs_new_object_KovaraGL_AudioPlayer(Context(), 0)); }
    uint32_t NewMediaPlayer() { return Add(nxs_new_object_KovaraGL_MediaPlayer(Context(), 0)); }
    uint32_t NewDecoder() { return Add(nxs_new_object_KovaraGL_AudioDecoder(Context(), 0)); }
    // The vector is taken by value and moved on, so a caller can pass a temporary or keep its own
    // copy, as the WAVE case does with the bytes it also wrote to disk.
    uint32_t NewFile(std::vector<uint8_t> bytes)
    {
        return Add(new FileObject(new MemoryFileInterface(std::move(bytes)), 0, true));
    }
    // Gives the host's view of the same file the VM object wraps. Seeking through it before a call
    // and asking its position afterwards shows what the players did to the file.
    KSystem::KFileInterface *FileOf(uint32_t hFile)
    {
        return KSystem::TypedCast<KSystem::KFileInterface>(VM().LookupObject(hFile));
    }
    // Reads a counter of the listener object from the fixture's own data block. After a VM state
    // restore that block is no longer the one VM code writes to, and the counters must be read by
    // VM address instead.
    uint64_t Count(uint32_t nAt)
    {
        uint64_t n;
        memcpy(&n, Data() + nAt, 8);
        return n;
    }
};

// The sound device is started once for the whole suite, while the script and the makers are set up
// anew around each test.
class AudioNatives : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qvxxs_natives_test::StartSoundDevice(); }
    static void TearDownTestSuite() { qvxxs_natives_test::StopSoundDevice(); }
    // Runs before the body, so a maker installed there always finds a script.
    void SetUp() override { g_pScript = &m_script; }
    // The makers are static members of the front ends, so a fake left installed would serve the
    // tests that follow; nullptr takes it out. The machine is a local of the test body and has
    // already destroyed its players by now, so clearing the script pointer last leaves no fake
    // that still needs it.
    void TearDown() override
    {
        KovaraGL::KGLAudioPlayer::SetDecodingPlayerFactory(nullptr);
        KovaraGL::KGLAudioPlayer::SetSystemPlayerFactory(nullptr);
        KovaraGL::KGLMediaPlayer::SetSystemPlayerFactory(nullptr);
        g_pScript = nullptr;
    }
    // gtest builds a new fixture object for every test, which brings the statuses, lists and live
    // count back to their defaults.
    FakeScript m_script;
};

} // namespace

// Without a player the actions answer 1, while the queries and Close answer 0. VM code can
// therefore close an object it never opened, and reads "not playing" from one instead of an error.
TEST_F(AudioNatives, AnObjectThatNeverOpenedAnswersWithoutAPlayer)
{
    AudioMachine m;
    const uint32_t hPlayer = m.NewAudioPlayer();
    // Room for the two floats the volume calls name with their count of 2, so that it is the
    // lacking player and not a bad pointer that decides the answer.
    const uint64_t nVolumes = m.Allocate(8);
    const struct
    {
        NXSKovara2Processor::NativeFunction pfn;
        std::vector<uint64_t> slots;
        // The whole 64-bit result word, compared as it stands.
        uint64_t nResult;
    } cases[] = {
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Play, {0}, 1},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Stop, {}, 1},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_SetLoop, {1, 0, 100}, 1},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Pause, {}, 1},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Restart, {}, 1},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_GetVolume, {nVolumes, 2}, 1},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_SetVolume, {nVolumes, 2}, 1},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_IsPlaying, {}, 0},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_IsPaused, {}, 0},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_GetSampleFrequency, {}, 0},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_GetTotalLength, {}, 0},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_GetPosition, {}, 0},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Close, {}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(m.On(c.pfn, hPlayer, c.slots), c.nResult);
    // SeekPosition leaves the result words, with and without a player.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_SeekPosition, hPlayer, {10}), NativeMachine::Sentinel);
    // From here on the same object gets a player, to set its answers against those above.
    m_script.nDecoding = 0;
    KovaraGL::KGLAudioPlayer::SetDecodingPlayerFactory(&NewFakeDecoding);
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Open, hPlayer, {m.Text(L"x.wav"), 1}), 0u);
    // The machine's result still holds the sentinel it had before the call, so this native writes
    // no result at all.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_SeekPosition, hPlayer, {10}), NativeMachine::Sentinel);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_GetSampleFrequency, hPlayer), 1234u);
}

// Each pair of statuses runs once by path and once by file object. The decoding player comes
// first, the system player only after it refused, and whichever takes the sound is what the object
// holds afterwards.
TEST_F(AudioNatives, PlayersAreTriedInOrderAndTheFileIsSoughtBackAfterEachFailure)
{
    KovaraGL::KGLAudioPlayer::SetDecodingPlayerFactory(&NewFakeDecoding);
    KovaraGL::KGLAudioPlayer::SetSystemPlayerFactory(&NewFakeSystem);
    // When both refuse, the answer is the first player's status: 5 and 7 give 5, so the later
    // failure does not replace the earlier one.
    const struct
    {
        int nDecoding, nSystem;
        uint64_t nResult;
        const char *pszHeld;
    } cases[] = {{0, 0, 0, "decoding"}, {5, 0, 0, "system"}, {5, 7, 5, nullptr}};
    for (const auto &c : cases)
    {
        for (bool bFile : {false, true})
        {
            SCOPED_TRACE(std::to_string(c.nDecoding) + "/" + std::to_string(c.nSystem) + (bFile ? " file" : " path"));
            // A new machine for each round. The one before is destroyed at the end of its round
            // together with the player it held, so the live count starts from 0 again.
            AudioMachine m;
            m_script.nDecoding = c.nDecoding;
            m_script.nSystem = c.nSystem;
            // Enough to carry the file from 3 to 13 in an attempt, well inside its 64 bytes.
            m_script.nReadBytes = 10;
            m_script.positions.clear();
            const uint32_t hPlayer = m.NewAudioPlayer(), hFile = m.NewFile(std::vector<uint8_t>(64, 1));
            // Position 3 and not 0, so that rewinding to the start cannot pass for seeking back to
            // where the caller was.
            m.FileOf(hFile)->Seek(3, KSystem::KFileInterface::seekBegin);
            const uint64_t nResult =
                bFile ? m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Create, hPlayer, {Ref(hFile), 0})
                      : m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Open, hPlayer, {m.Text(L"a.wav"), 1});
            EXPECT_EQ(nResult, c.nResult);
            // An audio player object exposes the back end itself, with no front end around it,
            // which is what makes the cast further down possible.
            KGLAudioPlayerInterface *pHeld = m.ObjectOf<AudioPlayerObject>(hPlayer)->GetPlayer();
            if (c.pszHeld == nullptr)
            {
                EXPECT_EQ(pHeld, nullptr);
            }
            else
            {
                ASSERT_NE(pHeld, nullptr);
            }
            if (pHeld != nullptr)
            {
                // The static_cast checks nothing; it holds only because both installed makers
                // create exactly this type.
                EXPECT_STREQ(static_cast<FakePlayer<KGLAudioPlayerInterface> *>(pHeld)->m_pszKind, c.pszHeld);
            }
            // With statuses 5 and 0 two fakes were made, and 1 alive means the refused decoding
            // player was deleted. With 5 and 7 both must be gone.
            EXPECT_EQ(m_script.nLive, c.pszHeld != nullptr ? 1 : 0);
            if (bFile)
            {
                // Each attempt found the file where the caller left it, and
                // a total failure leaves it there.
                for (uint64_t nPosition : m_script.positions)
                {
                    // With statuses 5 and 0 the second entry is the telling one: the decoding
                    // player read on to 13, and the system player still has to find 3.
                    EXPECT_EQ(nPosition, 3u);
                }
                if (c.pszHeld == nullptr)
                {
                    // The last attempt read to 13 as well, so one more seek back is needed after
                    // it, although no further player follows.
                    EXPECT_EQ(m.FileOf(hFile)->GetPosition(), 3u);
                }
            }
        }
    }
    // A held player that refuses is deleted before the new ones try; a
    // file object that is none passes as no file.
    AudioMachine m;
    m_script.nDecoding = 0;
    const uint32_t hPlayer = m.NewAudioPlayer(), hOther = m.NewAudioPlayer();
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Open, hPlayer, {m.Text(L"a.wav"), 1}), 0u);
    // Changes only the player held now. The script still says 0, so a player made later accepts.
    static_cast<FakePlayer<KGLAudioPlayerInterface> *>(m.ObjectOf<AudioPlayerObject>(hPlayer)->GetPlayer())->m_nStatus =
        9;
    m_script.attempts.clear();
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Open, hPlayer, {m.Text(L"b.wav"), 1}), 0u);
    // The first entry is the held player refusing "b.wav" with 9, the second a newly made one
    // taking it. The system maker is not reached, and the held player's 9 does not show in the
    // answer.
    EXPECT_EQ(m_script.attempts, (std::vector<std::string>{"decoding", "decoding"}));
    // Still one: the player that answered 9 was deleted when the new one took its place.
    EXPECT_EQ(m_script.nLive, 1);
    // The second audio player is a valid object but no file. Both the held fake and a new one
    // would answer 0 if they were asked, so the 1 shows that no player got to open anything.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Create, hPlayer, {Ref(hOther), 0}), 1u);
}

// The movie counterpart of the case above, with a front end that sits between the object and the
// back ends and tries them itself.
TEST_F(AudioNatives, AMediaPlayerLeavesTheFileWhereItWasAfterEveryFailedAttempt)
{
    KovaraGL::KGLMediaPlayer::SetSystemPlayerFactory(&NewFakeMovie);
    AudioMachine m;
    m_script.nSystem = 6;
    m_script.nReadBytes = 10;
    // 256 equal bytes are no movie, so the attempt always gets as far as the system player, whose
    // status 6 refuses it.
    const uint32_t hPlayer = m.NewMediaPlayer(), hFile = m.NewFile(std::vector<uint8_t>(256, 0x33));
    m.FileOf(hFile)->Seek(3, KSystem::KFileInterface::seekBegin);
    // The Create native of the audio player serves media player objects too. Only failure is asked
    // for here, not a particular status.
    EXPECT_NE(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Create, hPlayer, {Ref(hFile), 0}), 0u);
    // The held front end and the new one each let the system player try.
    ASSERT_EQ(m_script.positions.size(), 2u);
    EXPECT_EQ(m_script.positions[0], 3u);
    EXPECT_EQ(m_script.positions[1], 3u);
    EXPECT_EQ(m.FileOf(hFile)->GetPosition(), 3u);
    // The object gives up its front end after a failed open, and with it the fakes, as the live
    // count below shows.
    EXPECT_EQ(m.ObjectOf<AudioPlayerObject>(hPlayer)->GetPlayer(), nullptr);
    EXPECT_EQ(m_script.nLive, 0);
}

TEST_F(AudioNatives, AWaveFilePlaysThroughTheDecodingPlayerOrDirectShow)
{
    AudioMachine m;
    // A fifth of a second, 4410 samples, long enough to be seen playing and short enough to wait
    // for.
    const std::vector<int16_t> samples = Tone(22050 / 5);
    const std::vector<uint8_t> wave = WaveBytes(samples, 22050);
    const uint64_t nPath = m.Text(WriteTempFile(L"audio_natives_tone.wav", wave));
    const uint32_t hPlayer = m.NewAudioPlayer();
    // No maker is replaced at this point, so the real decoding player gets the file.
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Open, hPlayer, {nPath, 1}), 0u);
    EXPECT_NE(KSystem::TypedCast<KovaraGL::KGLAudioDecodingPlayer>(m.ObjectOf<AudioPlayerObject>(hPlayer)->GetPlayer()),
              nullptr);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_GetSampleFrequency, hPlayer), 22050u);
    // The length is counted in samples, not in bytes or milliseconds.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_GetTotalLength, hPlayer), samples.size());
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Play, hPlayer, {0}), 0u);
    // True is all 64 bits set, not 1. VM code that compares with 1 would miss it; a test against 0
    // works.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_IsPlaying, hPlayer), ~0ull);
    // Playing goes on outside this thread, so the end is polled for with a bound instead of being
    // expected at once.
    EXPECT_TRUE(qvxxs_test::WaitUntil([&] { return m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_IsPlaying, hPlayer) == 0; },
                                      20000));

    // The clone plays the same sound in an object of its own.
    const uint64_t nClone = m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_ClonePlayer, hPlayer);
    // The native answers an address word with the handle in its upper 32 bits, hence the shift
    // before the lookup.
    AudioPlayerObject *pClone = m.ObjectOf<AudioPlayerObject>(static_cast<uint32_t>(nClone >> 32));
    ASSERT_NE(pClone, nullptr);
    EXPECT_STREQ(pClone->GetVMClassName(), L"KovaraGL::AudioPlayer");
    ASSERT_NE(pClone->GetPlayer(), nullptr);
    // Two players and not one shared by both objects, so stopping or closing one object need not
    // touch the other's player.
    EXPECT_NE(pClone->GetPlayer(), m.ObjectOf<AudioPlayerObject>(hPlayer)->GetPlayer());
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_GetTotalLength, static_cast<uint32_t>(nClone >> 32)),
              samples.size());

    // From a file object the caller keeps.
    const uint32_t hFile = m.NewFile(wave), hByFile = m.NewAudioPlayer();
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Create, hByFile, {Ref(hFile), 0}), 0u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_GetTotalLength, hByFile), samples.size());

    // Without the decoding player the media framework plays it.
    KovaraGL::KGLAudioPlayer::SetDecodingPlayerFactory(&NewNothing);
    // A fresh object, because one that already holds a player would offer it the file first.
    const uint32_t hSystem = m.NewAudioPlayer();
    ASSERT_EQ(dshow_test::OneGraphAtATime([&] {
                  return m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Open, hSystem, {nPath, 1});
              }),
              0u)
        << "DirectShow did not render a PCM WAVE file: the media framework's WAVE rendering "
           "(gstreamer1.0-plugins-base:i386 and gstreamer1.0-plugins-good:i386) is missing here";
    EXPECT_NE(
        KSystem::TypedCast<KovaraGL::KGLDirectShowAudioPlayer>(m.ObjectOf<AudioPlayerObject>(hSystem)->GetPlayer()),
        nullptr);
    // The DirectShow player answers 1000 although the file's rate is 22050, so the rate VM code
    // reads here depends on which player took the sound.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_GetSampleFrequency, hSystem), 1000u);
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Play, hSystem, {0}), 0u);
    EXPECT_TRUE(qvxxs_test::WaitUntil([&] { return m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_IsPlaying, hSystem) == 0; },
                                      20000));

    // A file no player takes leaves no player.
    KovaraGL::KGLAudioPlayer::SetDecodingPlayerFactory(nullptr);
    // Both real players may try this file, the decoding maker having been put back. The object
    // still holds the DirectShow player from above, and the failed open costs it that player:
    // afterwards Play answers 1 as on an object that was never opened.
    const uint64_t nJunk = m.Text(WriteTempFile(L"audio_natives_junk.wav", std::vector<uint8_t>(300, 0x41)));
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Open, hSystem, {nJunk, 1}), 1u);
    EXPECT_EQ(m.ObjectOf<AudioPlayerObject>(hSystem)->GetPlayer(), nullptr);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Play, hSystem, {0}), 1u);
}

namespace {

// A lossless movie of 10 frames over 100 ms: every frame is shown, late or
// not.
QVDTest::Bytes TenFrameMovie()
{
    // The picture size is left at the spec's default, which the case below reads back as 64 by 48.
    QVDTest::MovieSpec spec;
    spec.lossy = false;
    spec.frames = 10;
    spec.duration = 100;
    return QVDTest::WriteMovie(spec);
}

} // namespace

// Follows one movie from opening to its end: a host player decodes it, the media player object
// passes each notification on, and the listener functions in the VM count them in the data block.
TEST_F(AudioNatives, AQVDMovieReportsItsFramesAndItsEndToAVMListener)
{
    AudioMachine m;
    const QVDTest::Bytes movie = TenFrameMovie();
    // An empty result means there is no movie to play, and the steps below would fail for a reason
    // that has nothing to do with the player.
    ASSERT_FALSE(movie.empty());
    const uint64_t nPath = m.Text(WriteTempFile(L"audio_natives_movie.qvd", movie));
    const uint32_t hMovie = m.NewMediaPlayer();
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Open, hMovie, {nPath, 0}), 0u);
    const uint64_t nSize = m.Allocate(8);
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_MediaPlayer_GetVideoSize, hMovie, {nSize}), 0u);
    // Two 32-bit values side by side, width first. Read as one little-endian word they are 64 + 48
    // * 2^32, or 0x0000003000000040.
    EXPECT_EQ(m.Read64(nSize), 64u | 48ull << 32);
    // Answers the listener that was there before, 0 on a new object. It is set before Play so that
    // the first frame already counts.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_MediaPlayer_SetNotificationListener, hMovie, {m.DataAddress(0)}), 0u);
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Play, hMovie, {0}), 0u);
    // Waiting for the end count and then reading the frame count keeps the two in order; a wait on
    // the frames alone could not tell a missing end or a surplus frame.
    EXPECT_TRUE(qvxxs_test::WaitUntil([&] { return m.Count(16) >= 1; }, 20000));
    // A lossless movie shows every frame, late or not.
    EXPECT_EQ(m.Count(8), 10u);
    // Exactly one, while the wait above would also have accepted more.
    EXPECT_EQ(m.Count(16), 1u);

    // The clone holds a player of its own and no listener.
    const uint64_t nClone = m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_ClonePlayer, hMovie);
    MediaPlayerObject *pClone = m.ObjectOf<MediaPlayerObject>(static_cast<uint32_t>(nClone >> 32));
    ASSERT_NE(pClone, nullptr);
    EXPECT_STREQ(pClone->GetVMClassName(), L"KovaraGL::MediaPlayer");
    // Unlike an audio player object, a media player object holds the front end and not the back
    // end that took the movie.
    EXPECT_NE(KSystem::TypedCast<KovaraGL::KGLMediaPlayer>(pClone->GetPlayer()), nullptr);
    EXPECT_NE(pClone->GetPlayer(), m.ObjectOf<MediaPlayerObject>(hMovie)->GetPlayer());
    // A listener belongs to the object it was set on. VM code that clones a movie has to set one
    // on the clone to hear of its frames.
    EXPECT_EQ(AddressWord(pClone->GetNotificationListener()), 0u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_MediaPlayer_GetVideoSize, static_cast<uint32_t>(nClone >> 32), {nSize}), 0u);

    // Removing the listener answers it; the view takes no window here.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_MediaPlayer_SetNotificationListener, hMovie, {0}), m.DataAddress(0));
    // The view record is allocated although no window is given: an address of 0 for it ends in a
    // failure text, as the last case of this file shows.
    const uint64_t nRect = m.Allocate(16);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_MediaPlayer_SetVideoView, hMovie, {0, nRect, 0}), 0u);
}

namespace {

// The movie cases that open a real window: they run with the desktop cases.
class AudioNativesDesktop : public AudioNatives
{};

} // namespace

// The same ten frames and one end must be counted when the movie is also shown in a window,
// whichever way the picture gets there.
TEST_F(AudioNativesDesktop, AQVDMoviePlayedIntoAWindowObjectReportsItsFrames)
{
    const QVDTest::Bytes movie = TenFrameMovie();
    ASSERT_FALSE(movie.empty());
    const std::wstring path = WriteTempFile(L"audio_natives_window_movie.qvd", movie);
    // Each way a shown frame reaches the window: drawn through its render
    // context, an update posted, the window updated at once.
    for (const uint32_t nViewFlags : {0u, uint32_t{KovaraGL::KGLQVDMediaPlayer::viewPostUpdate},
                                      uint32_t{KovaraGL::KGLQVDMediaPlayer::viewUpdateWindow}})
    {
        SCOPED_TRACE(nViewFlags);
        AudioMachine m;
        // The raw pointer is kept beside the handle because the window handle, the cast and the
        // closing are asked of the host object directly.
        WindowObject *pWindow = static_cast<WindowObject *>(nxs_new_object_KovaraGL_Window(m.Context(), 0));
        const uint32_t hWindow = m.Add(pWindow);
        // SetVideoView finds the engine window in the VM object.
        ASSERT_NE(pWindow->DynamicCast(&KovaraGL::KGLAbstractWindow::m_RuntimeClass), nullptr);
        // The path, the caption and the objects are made before the worker starts; from then on
        // the worker alone uses the machine until it is joined.
        const uint64_t nPath = m.Text(path), nCaption = m.Text(L"映像 movie");
        const uint32_t hMovie = m.NewMediaPlayer();
        // Set as the last step of the worker, so it tells a finished run from one that stopped on
        // the way.
        std::atomic<bool> bDone{false};
        // A window whose UI thread hangs cannot be closed: the case ends the
        // executable with its name after the bound.
        std::thread worker([&] {
            // An ASSERT in here returns from the lambda and not from the test, skipping the
            // remaining steps and leaving bDone false.
            ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_Window_CreateWindow, hWindow, {nCaption, 64, 48, 0, 0}), 0u);
            ASSERT_NE(pWindow->GetWindowHandle(), nullptr);
            ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Open, hMovie, {nPath, 0}), 0u);
            const uint64_t nRect = m.Allocate(16);
            // Four 32-bit words that fill the 16-byte record and cover the whole 64 by 48 picture.
            const uint32_t rect[] = {0, 0, 64, 48};
            memcpy(m.At(nRect, 16), rect, 16);
            EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_MediaPlayer_SetVideoView, hMovie, {Ref(hWindow), nRect, nViewFlags}),
                      0u);
            // Set before Play, since a frame shown without a listener would be missing from the
            // count of 10.
            EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_MediaPlayer_SetNotificationListener, hMovie, {m.DataAddress(0)}),
                      0u);
            ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Play, hMovie, {0}), 0u);
            EXPECT_TRUE(qvxxs_test::WaitUntil([&] { return m.Count(16) >= 1; }, 20000));
            // Virtual 0 for every frame of the lossless movie, virtual 1 once
            // at its end.
            EXPECT_EQ(m.Count(8), 10u);
            EXPECT_EQ(m.Count(16), 1u);
            // The player lets go of the window before it closes.
            EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Close, hMovie), 0u);
            EXPECT_EQ(pWindow->CloseWindow(), 0);
            bDone = true;
        });
        // The worker uses the machine, the window and bDone by reference, so it has to be joined
        // before this round ends and they go out of scope.
        qvxxs_test::JoinWithin(worker, bDone, 60000, "the movie played into a window");
    }
}

// The listener's address is part of the object's saved state, and after a restore the
// notifications must reach the restored copy of the listener in VM memory.
TEST_F(AudioNatives, ARestoredMediaPlayerNotifiesItsListener)
{
    qvxxs_test::NoEnvironment none;
    AudioMachine m;
    const uint32_t hMovie = m.NewMediaPlayer();
    // The restore replaces the fixture's data block: its address is taken before.
    const uint64_t nData = m.DataAddress(0);
    m.On(&nxs_nakedcall_KovaraGL_MediaPlayer_SetNotificationListener, hMovie, {nData});
    // Saved while the listener is set and both of its counts are still 0.
    const qvxxs_test::Bytes state = qvxxs_test::SaveVMState(m.VM());
    // Taken off after the save, so the address found after the restore can only have come from the
    // saved state.
    m.On(&nxs_nakedcall_KovaraGL_MediaPlayer_SetNotificationListener, hMovie, {0});
    ASSERT_EQ(qvxxs_test::RestoreVMState(m.VM(), state), 0);
    // Looked up by handle again after the restore; a pointer taken before it might no longer be
    // the object behind the handle.
    MediaPlayerObject *pMovie = m.ObjectOf<MediaPlayerObject>(hMovie);
    ASSERT_NE(pMovie, nullptr);
    EXPECT_EQ(AddressWord(pMovie->GetNotificationListener()), nData);
    // The callbacks are called by hand with no player behind them. No movie runs here, so each
    // count must be exactly 1.
    pMovie->OnFrameUpdated(nullptr);
    pMovie->OnPlayFinished(nullptr);
    // Read through the address taken before the restore, since Count would look at the fixture's
    // earlier block.
    EXPECT_EQ(m.Read64(nData + 8), 1u);
    EXPECT_EQ(m.Read64(nData + 16), 1u);
}

namespace {

// A decoder of files that start with "NXSINFO!": one block of four
// samples, and optional information with two texts.
class InfoDecoder : public KovaraGL::KGLAudioDecoderInterface
{
public:
    // The registered object serves as a prototype: every file gets an instance of its own, and
    // with it its own m_pFile.
    KGLAudioDecoderInterface *CreateInstance() override { return new InfoDecoder; }
    // Refuses each path, so this decoder is reached through file objects only.
    int Open(const wchar_t *, KSystem::KEnvironmentInterface *) override { return 1; }
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile) override
    {
        // A file shorter than 8 bytes fails on the count, any other on the comparison. WAVE files
        // start with "RIFF" and are refused here, which leaves them to other decoders.
        char magic[8] = {};
        if (pFile->Read(magic, 8) != 8 || memcmp(magic, "NXSINFO!", 8) != 0)
            return 1;
        // The file is taken over only when the caller asks for it and only after the magic
        // matched. A refusal leaves it with the caller, who may still offer it to another decoder.
        if (bDeleteFile)
            m_pFile = pFile;
        return 0;
    }
    // Deletes the file if it was taken over; otherwise the pointer is null and nothing happens.
    // Close does not release it.
    ~InfoDecoder() override { delete m_pFile; }
    int Close() override { return 0; }
    int GetFormat(KovaraGL::KGLSoundFormat &format) override
    {
        // In the order of the four words VM code receives: 0, the rate, one channel, 16 bits.
        format = {0, 8000, 1, 16};
        return 0;
    }
    int GetOptinalInfo(KovaraGL::KGLAudioDecoderInfo &info) override
    {
        // No flag for the vocal player is set, so that slot has to stay untouched in the VM
        // record. The four flags together are the 0x35 the case below expects.
        info.flags = KovaraGL::KGLAudioDecoderInfo::flagLoopStart | KovaraGL::KGLAudioDecoderInfo::flagTitle |
                     KovaraGL::KGLAudioDecoderInfo::flagComposer | KovaraGL::KGLAudioDecoderInfo::flagArranger;
        // A recognisable value, to see that the word is passed on to VM code as it is.
        info.reserved = 0x99;
        info.loopStart = 10;
        // Negative, so that a 64-bit value cut or widened without its sign on the way to VM memory
        // would show.
        info.loopEnd = -5;
        // The texts are literals and stay valid after the call, so the caller can copy them when
        // it likes.
        info.pwszTitle = L"夜の曲";
        info.pwszComposer = L"Composer";
        // The arranger's flag without a text: its slot stays.
        info.pwszArranger = nullptr;
        return 0;
    }
    int64_t GetTotalLength() override { return 4; }
    int SeekPosition(int64_t) override { return 0; }
    // Four samples of 2 bytes, which matches the total length and format above.
    uint32_t DecodeNext() override { return 8; }
    uint32_t ReadDecodedBuffer(void *, uint32_t, uint32_t) override { return 0; }

private:
    // Null unless OpenFile was told to take the file over.
    KSystem::KFileInterface *m_pFile = nullptr;
};

} // namespace

// Decodes a whole WAVE through the natives and compares it sample by sample, then goes through
// seeking, failed opens, closing and opening from a file object on the same decoder.
TEST_F(AudioNatives, AWaveDecodesIntoVMMemory)
{
    qvxxs_test::NoEnvironment none;
    AudioMachine m;
    const std::vector<int16_t> samples = Tone(5000);
    const uint64_t nPath = m.Text(WriteTempFile(L"audio_natives_decode.wav", WaveBytes(samples, 22050)));
    const uint32_t hDecoder = m.NewDecoder();
    // Nothing held: the decoder's natives find no decoder.
    EXPECT_EQ(m.TextOn(&nxs_nakedcall_KovaraGL_AudioDecoder_DecodeNext, hDecoder),
              L"invalid this pointer at AudioDecoder::DecodeNext");
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_Open, hDecoder, {nPath}), 0u);
    const uint64_t nFormat = m.Allocate(16);
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_GetFormat, hDecoder, {nFormat}), 0u);
    const uint32_t expected[4] = {0, 22050, 1, 16};
    // All 16 bytes are compared, so the order of the four words is checked as well as their
    // values.
    EXPECT_EQ(memcmp(m.At(nFormat, 16), expected, 16), 0);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_GetTotalLength, hDecoder), samples.size());

    // Block after block into VM memory, through an offset into each.
    const uint32_t nBuffer = 65536;
    const uint64_t nPCM = m.Allocate(nBuffer);
    std::vector<int16_t> decoded;
    // The count only bounds the loop if the decoder never answers 0; the normal way out is the
    // break at the end of the sound.
    for (int nBlock = 0; nBlock < 1000; ++nBlock)
    {
        const uint32_t nBytes = static_cast<uint32_t>(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_DecodeNext, hDecoder));
        if (nBytes == 0)
            break;
        ASSERT_LE(nBytes, nBuffer);
        // Blocks hold whole 16-bit samples. An odd count would shift every sample that follows.
        ASSERT_EQ(nBytes % 2, 0u);
        // Each block is read in two pieces to exercise the source offset. With 4096 bytes the
        // first call copies 4 to the start, the second 4092 from offset 4 on. A block of 4 bytes
        // or fewer leaves 0 for the second call, which must answer 0.
        const uint32_t nHead = nBytes >= 4 ? 4 : nBytes;
        ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_ReadDecodedBuffer, hDecoder, {nPCM, nHead, 0}), nHead);
        ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_ReadDecodedBuffer, hDecoder,
                       {nPCM + nHead, nBytes - nHead, nHead}),
                  nBytes - nHead);
        // The address is translated afresh for each block and for just the bytes written, before
        // they are appended to the samples so far.
        const int16_t *p = reinterpret_cast<const int16_t *>(m.At(nPCM, nBytes));
        decoded.insert(decoded.end(), p, p + nBytes / 2);
    }
    // Compared as a truth value so that a mismatch prints the number of samples instead of
    // thousands of values.
    EXPECT_TRUE(decoded == samples) << decoded.size() << " samples decoded";

    // From a sample position on.
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_SeekPosition, hDecoder, {1000}), 0u);
    // One sample of 2 bytes is all the comparison below needs; the size of the block is up to the
    // decoder.
    ASSERT_GE(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_DecodeNext, hDecoder), 2u);
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_ReadDecodedBuffer, hDecoder, {nPCM, 2, 0}), 2u);
    EXPECT_EQ(*reinterpret_cast<const int16_t *>(m.At(nPCM, 2)), samples[1000]);

    // A WAVE reports no optional texts: flags and loop words only.
    const uint64_t nInfo = m.Allocate(56);
    // The fill makes untouched bytes visible. The record holds flags and a reserved word in bytes
    // 0 to 7, two loop positions up to 23, and from 24 on four 8-byte text addresses that must
    // keep 0xEE here.
    memset(m.At(nInfo, 56), 0xEE, 56);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_GetOptinalInfo, hDecoder, {nInfo}), 0u);
    for (uint32_t i = 24; i < 56; ++i)
        EXPECT_EQ(m.At(nInfo, 56)[i], 0xEE) << i;

    // A file that no decoder takes leaves the decoder held; Close drops it.
    const uint64_t nJunk = m.Text(WriteTempFile(L"audio_natives_junk.bin", std::vector<uint8_t>(100, 0x41)));
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_Open, hDecoder, {nJunk}), 1u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_Open, hDecoder, {m.Text(L"Z:\\no\\such.wav")}), 1u);
    // Still answers 0 after two failed opens. The decoder object thus differs from the audio
    // player object, which loses its player when an open fails.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_GetFormat, hDecoder, {nFormat}), 0u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_Close, hDecoder), 0u);
    // After Close most calls end in a failure text because nothing is held, as at the start of
    // this case.
    EXPECT_EQ(m.TextOn(&nxs_nakedcall_KovaraGL_AudioDecoder_GetFormat, hDecoder, {nFormat}),
              L"invalid this pointer at AudioDecoder::GetFormat");
    // This native differs: with no decoder held it answers a plain 1 and no failure text.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_GetOptinalInfo, hDecoder, {nInfo}), 1u);

    // From a file object; an object that is none is refused.
    const uint32_t hFile = m.NewFile(WaveBytes(samples, 22050));
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_Create, hDecoder, {Ref(hFile)}), 0u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_GetTotalLength, hDecoder), samples.size());
    // A decoder object is no file, and here that raises a failure text, where the audio player's
    // Create takes such an object as no file and answers 1.
    EXPECT_EQ(m.TextOn(&nxs_nakedcall_KovaraGL_AudioDecoder_Create, hDecoder, {Ref(hDecoder)}),
              L"invalid object pointer at pFile of AudioDecoder::Create");
}

// The host's text pointers mean nothing to VM code, so the decoder object keeps the texts in a
// block of its own that VM code can address through the object's handle.
TEST_F(AudioNatives, OptionalTextsAreReadThroughTheDecoderObject)
{
    KovaraGL::KGLAudioDecoderManager::Initialize();
    // The registration is not undone at the end, so this decoder stays for the tests that run
    // later. It takes only files with its magic and lets theirs pass.
    KovaraGL::KGLAudioDecoderManager::RegisterDecoder(new InfoDecoder);
    AudioMachine m;
    std::vector<uint8_t> bytes(16, 0);
    memcpy(bytes.data(), "NXSINFO!", 8);
    const uint32_t hDecoder = m.NewDecoder(), hFile = m.NewFile(bytes);
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_Create, hDecoder, {Ref(hFile)}), 0u);
    const uint64_t nInfo = m.Allocate(56);
    // Asked twice because the block is built anew on each call: the second answer must have the
    // same offsets, not texts appended after the first ones.
    for (int nCall = 0; nCall < 2; ++nCall)
    {
        SCOPED_TRACE(nCall);
        // Filled again in every round, so the second one cannot pass on what the first left in the
        // record.
        memset(m.At(nInfo, 56), 0xEE, 56);
        ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_GetOptinalInfo, hDecoder, {nInfo}), 0u);
        const uint8_t *p = m.At(nInfo, 56);
        uint32_t words[2];
        int64_t loops[2];
        memcpy(words, p, 8);
        memcpy(loops, p + 8, 16);
        // Exactly the flags the decoder set, the arranger's included although it came without a
        // text. A set flag alone does not promise VM code a written slot.
        EXPECT_EQ(words[0], 0x35u);
        EXPECT_EQ(words[1], 0x99u);
        EXPECT_EQ(loops[0], 10);
        EXPECT_EQ(loops[1], -5);
        // Title at offset 0 of the object's block, the composer after it;
        // the vocal player and arranger slots keep what was there.
        const uint64_t nTitle = m.Read64(nInfo + 24), nComposer = m.Read64(nInfo + 40);
        // The title has 3 characters and a terminator, 4 units of 2 bytes, so it fills bytes 0 to
        // 7 and the composer starts at 8.
        EXPECT_EQ(nTitle, Ref(hDecoder));
        EXPECT_EQ(nComposer, Ref(hDecoder) + 8);
        EXPECT_EQ(m.Read64(nInfo + 32), 0xEEEEEEEEEEEEEEEEull);
        EXPECT_EQ(m.Read64(nInfo + 48), 0xEEEEEEEEEEEEEEEEull);
        EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t *>(m.At(nTitle, 8))), L"夜の曲");
        EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t *>(m.At(nComposer, 18))), L"Composer");
        // "Composer" and its terminator take 9 units or 18 bytes. Reading 18 works, as above,
        // while one byte more runs past the end and does not translate.
        EXPECT_EQ(m.At(nComposer, 19), nullptr) << "the block ends with the last text";
    }
}

// A native that cannot work with its object or its pointers stops with a text naming the
// parameter, where there is one, and the native. These texts are compared word for word.
TEST_F(AudioNatives, FailureTexts)
{
    qvxxs_test::NoEnvironment none;
    AudioMachine m;
    m_script.nDecoding = 0;
    KovaraGL::KGLAudioPlayer::SetDecodingPlayerFactory(&NewFakeDecoding);
    const uint32_t hAudio = m.NewAudioPlayer(), hMovie = m.NewMediaPlayer(), hDecoder = m.NewDecoder();
    // The audio player and the decoder are given something to hold, so that the bad pointers
    // further down are what fails and not an object with nothing in it.
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_Open, hAudio, {m.Text(L"a.wav"), 1}), 0u);
    const uint64_t nWave = m.Text(WriteTempFile(L"audio_natives_texts.wav", WaveBytes(Tone(100), 8000)));
    ASSERT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_Open, hDecoder, {nWave}), 0u);
    // A valid object of an unrelated class: the lookup by handle succeeds, and only the check of
    // its type can refuse it.
    const uint32_t hOther = m.Add(nxs_new_object_KSystem_VolatileObject(m.Context(), 0));

    const struct
    {
        NXSKovara2Processor::NativeFunction pfn;
        const wchar_t *pwszName;
    } natives[] = {
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Open, L"AudioPlayer::Open"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Create, L"AudioPlayer::Create"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_ClonePlayer, L"AudioPlayer::ClonePlayer"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Close, L"AudioPlayer::Close"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Play, L"AudioPlayer::Play"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Stop, L"AudioPlayer::Stop"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_SetLoop, L"AudioPlayer::SetLoop"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Pause, L"AudioPlayer::Pause"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Restart, L"AudioPlayer::Restart"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_GetVolume, L"AudioPlayer::GetVolume"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_SetVolume, L"AudioPlayer::SetVolume"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_IsPlaying, L"AudioPlayer::IsPlaying"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_IsPaused, L"AudioPlayer::IsPaused"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_GetSampleFrequency, L"AudioPlayer::GetSampleFrequency"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_GetTotalLength, L"AudioPlayer::GetTotalLength"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_GetPosition, L"AudioPlayer::GetPosition"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_SeekPosition, L"AudioPlayer::SeekPosition"},
        {&nxs_nakedcall_KovaraGL_MediaPlayer_GetVideoSize, L"MediaPlayer::GetVideoSize"},
        {&nxs_nakedcall_KovaraGL_MediaPlayer_SetVideoView, L"MediaPlayer::SetVideoView"},
        {&nxs_nakedcall_KovaraGL_MediaPlayer_DrawVideo, L"MediaPlayer::DrawVideo"},
        {&nxs_nakedcall_KovaraGL_MediaPlayer_SetNotificationListener, L"MediaPlayer::SetNotificationListener"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_Open, L"AudioDecoder::Open"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_Create, L"AudioDecoder::Create"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_Close, L"AudioDecoder::Close"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_GetFormat, L"AudioDecoder::GetFormat"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_GetOptinalInfo, L"AudioDecoder::GetOptinalInfo"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_GetTotalLength, L"AudioDecoder::GetTotalLength"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_SeekPosition, L"AudioDecoder::SeekPosition"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_DecodeNext, L"AudioDecoder::DecodeNext"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_ReadDecodedBuffer, L"AudioDecoder::ReadDecodedBuffer"},
    };
    // Four zero slots cover the native with the most arguments. SetVideoView would also object to
    // its zero rectangle, so getting the "this" text shows that the object is checked before the
    // arguments.
    for (const auto &native : natives)
        EXPECT_EQ(m.TextOn(native.pfn, hOther, {0, 0, 0, 0}),
                  std::wstring(L"invalid this pointer at ") + native.pwszName);
    // A plain audio player has no picture and no notification.
    EXPECT_EQ(m.TextOn(&nxs_nakedcall_KovaraGL_MediaPlayer_SetNotificationListener, hAudio, {0}),
              L"invalid this pointer at MediaPlayer::SetNotificationListener");
    // The record is a good one of 8 bytes, so the refusal can only be about the object.
    EXPECT_EQ(m.TextOn(&nxs_nakedcall_KovaraGL_MediaPlayer_GetVideoSize, hAudio, {m.Allocate(8)}),
              L"invalid this pointer at MediaPlayer::GetVideoSize");

    // Records given as 0 or too short, and buffers of a size at 0.
    // Four bytes before the end of a block.
    const uint64_t nSmall = m.DataAddress(NativeMachine::DataLength - 4), nBad = 0x07FFFFF000000000ull;
    const struct
    {
        NXSKovara2Processor::NativeFunction pfn;
        // The object differs from row to row, since each native has to get past its own type check
        // before it looks at a pointer.
        uint32_t hThis;
        std::vector<uint64_t> slots;
        const wchar_t *pwszText;
    } pointers[] = {
        {&nxs_nakedcall_KovaraGL_AudioPlayer_Open,
         hAudio,
         {nBad, 1},
         L"invalid pointer for pszFilePath at AudioPlayer::Open"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_GetVolume, hAudio, {0, 2}, L"invalid pointer for AudioPlayer::GetVolume"},
        {&nxs_nakedcall_KovaraGL_AudioPlayer_SetVolume,
         hAudio,
         {nSmall, 2},
         L"invalid pointer for AudioPlayer::SetVolume"},
        {&nxs_nakedcall_KovaraGL_MediaPlayer_GetVideoSize,
         hMovie,
         {0},
         L"invalid pointer for sizeVideo at MediaPlayer::GetVideoSize"},
        {&nxs_nakedcall_KovaraGL_MediaPlayer_GetVideoSize,
         hMovie,
         {nSmall},
         L"invalid pointer for sizeVideo at MediaPlayer::GetVideoSize"},
        {&nxs_nakedcall_KovaraGL_MediaPlayer_SetVideoView,
         hMovie,
         {0, 0, 0},
         L"invalid pointer for rectVideo at MediaPlayer::SetVideoView"},
        {&nxs_nakedcall_KovaraGL_MediaPlayer_DrawVideo,
         hMovie,
         {0, 0, 0, 0},
         L"invalid pointer for rectDst at MediaPlayer::DrawVideo"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_Open,
         hDecoder,
         {nBad},
         L"invalid pointer for pszFilePath at AudioDecoder::Open"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_GetFormat, hDecoder, {0}, L"invalid pointer for AudioDecoder::GetFormat"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_GetOptinalInfo,
         hDecoder,
         {0},
         L"invalid pointer for AudioDecoder::GetOptinalInfo"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_GetOptinalInfo,
         hDecoder,
         {nBad},
         L"invalid pointer for AudioDecoder::GetOptinalInfo"},
        {&nxs_nakedcall_KovaraGL_AudioDecoder_ReadDecodedBuffer,
         hDecoder,
         {0, 4096, 0},
         L"invalid pointer for AudioDecoder::ReadDecodedBuffer"},
    };
    for (const auto &p : pointers)
        EXPECT_EQ(m.TextOn(p.pfn, p.hThis, p.slots), p.pwszText);
    // Sizes and counts of 0 pass.
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioPlayer_GetVolume, hAudio, {0, 0}), 0u);
    EXPECT_EQ(m.On(&nxs_nakedcall_KovaraGL_AudioDecoder_ReadDecodedBuffer, hDecoder, {0, 0, 0}), 0u);
}
