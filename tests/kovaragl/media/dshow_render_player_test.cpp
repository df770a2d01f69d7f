// The render media player's graph side under the system's media framework:
// a raw AVI opened by path and, through the engine's source filter, from an
// archive entry plays its frames into a listener and stops at the end; a
// WAVE file ends through the graph's completion; the loop range, volume and
// balance read back from the graph; cloning and the AVI reader faces; the
// mended control results and path routing; damaged files that end or fail.
#include "base/nsl_win32.h"
#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/kgl_startup.h"
#include "tests/kovara/file_test_support.h"
#include "tests/kovara/thread_test_support.h"
#include "tests/kovaragl/media/avi_fixture_data.h"
#include "tests/support/codec/kgl_archive_support.h"
#include "tests/support/kovaragl/dshow_graph_lock.h"
#include "tests/support/kovaragl/dshow_test_support.h"
#include "tests/support/test_isolation.h"
#include "tests/support/trace_capture.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaragl/kgl_avi_reader.h"
#include "win32/kovaragl/kgl_dshow_file_source.h"
#include "win32/kovaragl/kgl_dshow_graph_worker.h"
#include "win32/kovaragl/kgl_dshow_render_media_player.h"
#include "win32/kovaragl/kgl_dshow_renderer_filter.h"
#include "win32/kovaragl/kgl_dshow_renderer_pin.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace dshow_test;
using ThreadTest::WaitUntil;

namespace {

typedef std::vector<uint8_t> Bytes;

// The player with its graph faces and record open to the tests.
class TestPlayer : public KGLDSRenderMediaPlayer
{
public:
    using KGLDSRenderMediaPlayer::m_bPaused;
    using KGLDSRenderMediaPlayer::m_bPlaying;
    using KGLDSRenderMediaPlayer::m_pBasicAudio;
    using KGLDSRenderMediaPlayer::m_pMediaControl;
    using KGLDSRenderMediaPlayer::m_pMediaEvent;
    using KGLDSRenderMediaPlayer::m_pMediaPosition;
    using KGLDSRenderMediaPlayer::m_pSource;
    using KGLDSRenderMediaPlayer::m_strPath;
};

// The frame image's rows, packed, top line first.
Bytes FrameBytes(KGLImageObject &image)
{
    // Empty is the failure answer: no buffer, no image info or a refused lock all return it, so a
    // caller's check of the frame's size or bytes fails instead of reading through a null pointer.
    Bytes out;
    KGLImageInfo info;
    if (image.GetImageBuffer() == nullptr || image.GetImageInfo(&info) != 0)
        return out;
    const uint8_t *p = image.LockBuffer(&info, lockRead, nullptr);
    if (p == nullptr)
        return out;
    // Only the visible pixels of a row are copied, so padding never enters the comparison: a
    // 24-bit row of 10 pixels gives 30 bytes even where pitchLine is 32. The row offset is
    // computed as ptrdiff_t, which keeps it signed should the pitch be negative.
    const size_t row = size_t(info.width) * (info.depth / 8);
    for (int32_t y = 0; y < info.height; ++y)
        out.insert(out.end(), p + ptrdiff_t(y) * info.pitchLine, p + ptrdiff_t(y) * info.pitchLine + row);
    image.UnlockBuffer(lockRead);
    return out;
}

// Copies every frame it hears of.
class Collector : public KGLMediaPlayerFrameNotification
{
public:
    // The downcast holds because this listener is attached only to render players in these tests.
    // The frame is copied in full under the renderer's frame lock, and m_mutex is taken after that
    // lock is released, so the two are never held together.
    void OnFrameUpdated(KGLMediaPlayerInterface *pPlayer) override
    {
        KGLDSRenderMediaPlayer::Filter *pFilter = static_cast<KGLDSRenderMediaPlayer *>(pPlayer)->GetRenderer();
        pFilter->LockFrame();
        Bytes frame = FrameBytes(pFilter->GetFrameImage());
        pFilter->UnlockFrame();
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back(frame);
    }
    void OnPlayFinished(KGLMediaPlayerInterface *) override { ++m_nFinished; }
    // Hands out a copy made under the lock, so a test can go through the frames while a looping
    // movie goes on adding new ones.
    std::vector<Bytes> Frames()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::mutex m_mutex;
    std::vector<Bytes> m_frames;
    // Atomic because the tests poll it, without taking m_mutex, while playback is still running.
    std::atomic<int> m_nFinished{0};
};

// Returns the full path, or an empty string if the file cannot be opened, which callers check
// first. An existing file of that name is replaced; the WAVE test relies on this to turn its file
// into an AVI under the same path.
std::wstring WriteTemp(const wchar_t *pwszName, const Bytes &bytes)
{
    const std::wstring path = nolvix_test::PrivateTempFolder() + pwszName;
    FILE *f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr)
        return std::wstring();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

Bytes RawAvi()
{
    return Bytes(avi_fixture::kRaw24Pcm, avi_fixture::kRaw24Pcm + sizeof(avi_fixture::kRaw24Pcm));
}

// Writes the value low byte first, as RIFF fields are stored: 8000 is 0x1F40 and becomes 40 1F 00
// 00. The caller must leave four bytes from the offset on, as nothing is checked here.
void Put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An 8-bit mono PCM WAVE file of the given length at 8000 Hz.
Bytes Wave(uint32_t nMilliseconds)
{
    // One byte per sample at 8000 samples a second makes 8 bytes per millisecond, so 300 ms give
    // 2400 bytes.
    const uint32_t data = 8 * nMilliseconds;
    // In unsigned 8-bit PCM the middle value 0x80 is silence. The fill covers the 44 header bytes
    // too, and the lines below overwrite every one of them.
    Bytes b(44 + data, 0x80);
    // The length is given as 16 because the literal has zero bytes inside, where a string copy
    // would stop. Those four zeros hold the place of the RIFF size.
    std::memcpy(b.data(), "RIFF\0\0\0\0WAVEfmt ", 16);
    // The RIFF size leaves out its own 8-byte chunk header: 44 + data - 8 is 36 + data, or 2436
    // for 300 ms.
    Put32(b, 4, 36 + data);
    Put32(b, 16, 16);
    // Format tag 1 is plain PCM, followed by the channel count of 1.
    b[20] = 1, b[21] = 0, b[22] = 1, b[23] = 0;
    Put32(b, 24, 8000);
    // The byte rate equals the sample rate, since a mono 8-bit sample is one byte.
    Put32(b, 28, 8000);
    b[32] = 1, b[33] = 0, b[34] = 8, b[35] = 0;
    std::memcpy(b.data() + 36, "data", 4);
    Put32(b, 40, data);
    return b;
}

// Plays until the player reports the end (bounded).
bool PlayToTheEnd(KGLDSRenderMediaPlayer &player, DWORD nTimeoutMs = 10000)
{
    // The polling below is more than a look at a flag: IsPlaying also takes up the graph's events,
    // and that is how a graph without video comes to its end. False therefore means either that
    // Play was refused or that the time ran out.
    if (player.Play(0) != 0)
        return false;
    return WaitUntil([&] { return !player.IsPlaying(); }, nTimeoutMs);
}

// Compares frame by frame and byte for byte with the fixture's packed 24-bit pictures. The count
// is asserted first because the loop walks the fixture array by the number of frames received;
// with too many frames it would read past the array's end.
void ExpectFixtureFrames(const std::vector<Bytes> &frames)
{
    const size_t frameBytes = size_t(avi_fixture::kWidth) * avi_fixture::kHeight * 3;
    ASSERT_EQ(size_t(avi_fixture::kFrames), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
    {
        const uint8_t *expected = avi_fixture::kRaw24Frames + i * frameBytes;
        EXPECT_TRUE(frames[i] == Bytes(expected, expected + frameBytes)) << i;
    }
}

// A graph control whose answers the test sets.
class FaultyControl : public Counted<IMediaControl>
{
public:
    // Offers no other interface, and clears the out pointer as COM asks of a failed query.
    STDMETHODIMP QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP Run() override { return m_hrRun; }
    STDMETHODIMP Pause() override { return m_hrPause; }
    STDMETHODIMP Stop() override { return S_OK; }
    // Answers running whatever was called before, so the test judges the player's own record of
    // playing and paused, not a state kept here.
    STDMETHODIMP GetState(LONG, OAFilterState *pState) override
    {
        *pState = State_Running;
        return S_OK;
    }
    STDMETHODIMP RenderFile(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddSourceFilter(BSTR, IDispatch **) override { return E_NOTIMPL; }
    STDMETHODIMP get_FilterCollection(IDispatch **) override { return E_NOTIMPL; }
    STDMETHODIMP get_RegFilterCollection(IDispatch **) override { return E_NOTIMPL; }
    STDMETHODIMP StopWhenReady() override { return E_NOTIMPL; }
    // Changed by the test between calls, while the player already holds the object.
    HRESULT m_hrRun = S_OK;
    HRESULT m_hrPause = S_OK;
};

// A graph event source that hands out one event code once.
class OneEvent : public Counted<IMediaEvent>
{
public:
    explicit OneEvent(long code) : m_code(code) {}
    STDMETHODIMP QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetEventHandle(OAEVENT *) override { return E_NOTIMPL; }
    // After the one event it answers E_ABORT, the result a real graph gives when no event arrives
    // in time, so a caller that drains the queue comes to an end. Both parameters are zero, which
    // leaves FreeEventParams nothing to free.
    STDMETHODIMP GetEvent(long *pCode, LONG_PTR *p1, LONG_PTR *p2, long) override
    {
        if (m_bGiven)
            return E_ABORT;
        m_bGiven = true;
        *pCode = m_code;
        *p1 = *p2 = 0;
        return S_OK;
    }
    STDMETHODIMP WaitForCompletion(long, long *) override { return E_NOTIMPL; }
    STDMETHODIMP CancelDefaultHandling(long) override { return E_NOTIMPL; }
    STDMETHODIMP RestoreDefaultHandling(long) override { return E_NOTIMPL; }
    STDMETHODIMP FreeEventParams(long, LONG_PTR, LONG_PTR) override { return S_OK; }

private:
    long m_code;
    bool m_bGiven = false;
};

// Routes one name to a plain file elsewhere.
class RoutingEnvironment : public FileTestSupport::KFakeEnvironment
{
public:
    explicit RoutingEnvironment(std::wstring target) : m_target(std::move(target)) {}
    // Ignores the name asked for and opens the target, so a test can tell the routed path from the
    // name it passed in.
    KSystem::KFileInterface *OpenFile(const wchar_t *, int nFlags) override
    {
        return KSystem::KFile::NewOpen(m_target.c_str(), nFlags);
    }

private:
    std::wstring m_target;
};

// The engine is started once for the whole suite, COM once per test. A player local to a test body
// is destroyed before TearDown runs, so its graph interfaces are released while COM is still
// initialised.
class DirectShowRenderPlayer : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { KovaraGL::Initialize(); }
    static void TearDownTestSuite() { KovaraGL::Finalize(); }
    void SetUp() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { ::CoUninitialize(); }
};

} // namespace

TEST_F(DirectShowRenderPlayer, OpenPlaysAnAviIntoTheListenerAndStops)
{
    const std::wstring path = WriteTemp(L"render_player_raw24.avi", RawAvi());
    ASSERT_FALSE(path.empty());
    TestPlayer player;
    Collector collector;
    player.SetFrameNotification(&collector);
    // Only the opening runs under the graph lock, which lets one test process at a time build a
    // graph. The lambda's result comes back through it, and playing happens outside the lock.
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(path.c_str(), 0, nullptr); }));
    EXPECT_EQ(path, std::wstring(player.m_strPath.GetBuffer()));
    ASSERT_NE(nullptr, player.GetRenderer());
    EXPECT_TRUE(player.GetRenderer()->GetInputPin()->IsConnected());
    // Lengths are in milliseconds and the fixture shows each frame for 100 of them, with 10 ms
    // left for rounding.
    EXPECT_NEAR(avi_fixture::kFrames * 100, double(player.GetTotalLength()), 10.0);

    // The frames are looked at only after the end is reported, so the collector's list is complete
    // by then.
    ASSERT_TRUE(PlayToTheEnd(player));
    ExpectFixtureFrames(collector.Frames());
    EXPECT_EQ(1, collector.m_nFinished.load());
    int32_t w = 0, h = 0;
    EXPECT_EQ(0, player.GetVideoSize(&w, &h));
    EXPECT_EQ(avi_fixture::kWidth, w);
    EXPECT_EQ(avi_fixture::kHeight, h);

    // The current (last) frame paints into a software buffer.
    KGLSmartImage target;
    KGLPaintBuffer buffer;
    KGLImageInfo info;
    info.format = formatARGB;
    info.depth = 32;
    info.width = avi_fixture::kWidth;
    info.height = avi_fixture::kHeight;
    info.pitchPixel = 4;
    // Four bytes per pixel and no padding between the rows.
    info.pitchLine = avi_fixture::kWidth * 4;
    ASSERT_EQ(0, target.CreateBuffer(&info, 0, 1, 0));
    ASSERT_EQ(0, buffer.AttachTargetImage(&target, nullptr, nullptr));
    // Starts from opaque black, so that pixels DrawVideo fails to cover keep the clear colour and
    // show up as differences wherever the movie is not black.
    ASSERT_EQ(0, buffer.FillClearTarget(0xFF000000u, 0));
    ASSERT_EQ(0, player.DrawVideo(&buffer, 0, 0, avi_fixture::kWidth, avi_fixture::kHeight, 0, 0));
    const Bytes drawn = FrameBytes(target);
    const size_t frameBytes = size_t(avi_fixture::kWidth) * avi_fixture::kHeight * 3;
    const uint8_t *last = avi_fixture::kRaw24Frames + (avi_fixture::kFrames - 1) * frameBytes;
    // Guards the loop below, which steps 4 bytes per pixel through the drawn image and 3 through
    // the fixture.
    ASSERT_EQ(size_t(avi_fixture::kWidth) * avi_fixture::kHeight * 4, drawn.size());
    int nDiffering = 0;
    // Compares the three colour bytes and skips the fourth. A difference of up to 2 passes as
    // rounding: 102 against 100 is accepted, 103 is counted.
    for (size_t i = 0; i < size_t(avi_fixture::kWidth) * avi_fixture::kHeight; ++i)
        for (int c = 0; c < 3; ++c)
            nDiffering += std::abs(int(drawn[i * 4 + c]) - int(last[i * 3 + c])) > 2 ? 1 : 0;
    EXPECT_EQ(0, nDiffering);

    // The collector is declared after the player and so is destroyed first; the player has to let
    // go of it before the test ends.
    player.SetFrameNotification(nullptr);
    // Closing must also clear the path and drop the renderer, which the next two checks confirm.
    EXPECT_EQ(0, player.Close());
    EXPECT_EQ(0u, player.m_strPath.GetLength());
    EXPECT_EQ(nullptr, player.GetRenderer());
    ::DeleteFileW(path.c_str());
}

TEST_F(DirectShowRenderPlayer, ALoopedMoviePlaysRoundAfterRoundAndStops)
{
    const std::wstring path = WriteTemp(L"render_player_loop.avi", RawAvi());
    ASSERT_FALSE(path.empty());
    TestPlayer player;
    Collector collector;
    player.SetFrameNotification(&collector);
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(path.c_str(), 0, nullptr); }));
    // An end of 0 stands for the end of the movie, so the whole clip loops.
    ASSERT_EQ(0, player.SetLoop(true, 0, 0));
    ASSERT_EQ(0, player.Play(0));
    // Each end of the movie is heard once and the next round starts from
    // the loop start, every frame again, while the player stays playing.
    EXPECT_TRUE(WaitUntil([&] { return collector.m_nFinished.load() >= 3; }, 20000))
        << collector.m_nFinished.load() << " ends, " << collector.Frames().size() << " frames";
    EXPECT_TRUE(player.IsPlaying());
    const std::vector<Bytes> frames = collector.Frames();
    // Three ends mean at least three full rounds. There may be more frames, because playback goes
    // on between the wait and the copy.
    ASSERT_GE(frames.size(), size_t(3 * avi_fixture::kFrames));
    // Checks the second round, which has a loop restart on either side. A frame lost or doubled at
    // the first restart would shift this slice and break the comparison.
    ExpectFixtureFrames(
        std::vector<Bytes>(frames.begin() + avi_fixture::kFrames, frames.begin() + 2 * avi_fixture::kFrames));
    // Stop has to hold against the loop too: the sleep below lasts as long as three further
    // rounds, and the count of ends must not move.
    EXPECT_EQ(0, player.Stop());
    EXPECT_FALSE(player.IsPlaying());
    // Stopped, it plays no further round.
    const int nEnds = collector.m_nFinished.load();
    ::Sleep(3 * avi_fixture::kFrames * 100);
    EXPECT_EQ(nEnds, collector.m_nFinished.load());
    // Played again without looping, it ends after one more round.
    ASSERT_EQ(0, player.SetLoop(false, 0, 0));
    // Stop came in the middle of a looping run, so the movie is sent back to its start before the
    // last round.
    player.SeekPosition(0);
    ASSERT_TRUE(PlayToTheEnd(player));
    EXPECT_EQ(nEnds + 1, collector.m_nFinished.load());
    player.SetFrameNotification(nullptr);
    EXPECT_EQ(0, player.Close());
    ::DeleteFileW(path.c_str());
}

TEST_F(DirectShowRenderPlayer, OpenFilePlaysAnArchiveEntryThroughTheSourceFilter)
{
    const Bytes clip = RawAvi();
    codec_test::MemoryFileInterface store;
    {
        // The writing archive lives in its own block, so it is closed and gone before the same
        // store is opened for reading.
        Qorda::KGLArchiveFile archive;
        Qorda::KGLArchiveFile::Directory root;
        ASSERT_LE(0, root.AddEntry("clip.avi", CodecTest::Info(0, Qorda::KGLArchiveFile::encodingQordaCode), nullptr));
        ASSERT_EQ(0, archive.Open(&store, false, CodecTest::kCreateArchive, &root));
        ASSERT_EQ(0, archive.OpenEntry(L"clip.avi", L"", 0));
        ASSERT_EQ(clip.size(), archive.Write(clip.data(), static_cast<uint32_t>(clip.size())));
        ASSERT_EQ(0, archive.CloseEntry());
        ASSERT_EQ(0, archive.Close());
    }
    // Writing moved the store's position, and the archive has to be read from its beginning.
    store.m_nPosition = 0;
    Qorda::KGLArchiveFile archive;
    ASSERT_EQ(0, archive.Open(&store, false, KSystem::KFileOpener::openRead, nullptr));
    KSystem::KFileInterface *pEntry = archive.OpenFile(L"clip.avi", KSystem::KFileOpener::openRead);
    ASSERT_NE(nullptr, pEntry);

    TestPlayer player;
    Collector collector;
    player.SetFrameNotification(&collector);
    // The flag hands the entry over to the player once opening succeeds, which is why the test
    // never deletes it. The archive and its store are declared earlier and so outlive the player
    // that reads from them.
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.OpenFile(pEntry, true, 0); }));
    EXPECT_EQ(0u, player.m_strPath.GetLength());
    ASSERT_NE(nullptr, player.m_pSource);
    EXPECT_TRUE(player.m_pSource->GetOutputPin()->IsConnected());
    ASSERT_TRUE(PlayToTheEnd(player));
    ExpectFixtureFrames(collector.Frames());

    // A clone of a player without a path is unopened and shares the lock.
    KSystem::KSharableMutex lock;
    player.SetMutex(&lock);
    KGLAudioPlayerInterface *pClone = player.ClonePlayer();
    ASSERT_NE(nullptr, pClone);
    KGLDSRenderMediaPlayer *pRenderClone = static_cast<KGLDSRenderMediaPlayer *>(pClone);
    EXPECT_EQ(&lock, pRenderClone->GetMutex());
    EXPECT_EQ(nullptr, pRenderClone->GetRenderer());
    // Without a path the clone had nothing to open, so there is no graph to start and Play answers
    // 1.
    EXPECT_EQ(1, pClone->Play(0));
    delete pClone;
    player.SetFrameNotification(nullptr);
    player.Close();
    // The lock is declared after the player and is destroyed before it, so the player must not
    // keep its address.
    player.SetMutex(nullptr);
}

TEST_F(DirectShowRenderPlayer, AudioOnlyWaveEndsThroughTheGraphsCompletion)
{
    const std::wstring path = WriteTemp(L"render_player_short.wav", Wave(300));
    ASSERT_FALSE(path.empty());
    TestPlayer player;
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(path.c_str(), 0, nullptr); }));
    // Set to -1 so that the zeros below prove the call wrote them: a sound file reports success
    // with an empty size.
    int32_t w = -1, h = -1;
    EXPECT_EQ(0, player.GetVideoSize(&w, &h));
    EXPECT_EQ(0, w);
    EXPECT_EQ(0, h);
    // The renderer exists even for sound alone; only its pin stays unconnected, so no frame ever
    // arrives to signal the end.
    EXPECT_FALSE(player.GetRenderer()->GetInputPin()->IsConnected());
    EXPECT_TRUE(PlayToTheEnd(player));
    // Not an AVI: no reader, asked again on the next call.
    EXPECT_EQ(nullptr, player.GetAudioInputStream());
    EXPECT_EQ(nullptr, player.GetVideoInputStream());
    player.Close();

    // This player gets a path but no graph, which shows that the AVI readers work from the path
    // alone.
    TestPlayer probe;
    probe.m_strPath = path.c_str();
    EXPECT_EQ(nullptr, probe.GetAudioInputStream());
    // The same path now holds an AVI. That the next calls succeed shows that the earlier failure
    // was not remembered, and that the content decides, not the .wav ending.
    ASSERT_FALSE(WriteTemp(L"render_player_short.wav", RawAvi()).empty());
    EXPECT_NE(nullptr, probe.GetAudioInputStream());
    EXPECT_NE(nullptr, probe.GetVideoInputStream());
    ::DeleteFileW(path.c_str());
}

TEST_F(DirectShowRenderPlayer, LoopRangeVolumeAndBalanceReadBackFromTheGraph)
{
    const std::wstring path = WriteTemp(L"render_player_long.wav", Wave(10000));
    ASSERT_FALSE(path.empty());
    TestPlayer player;
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(path.c_str(), 0, nullptr); }));
    ASSERT_NE(nullptr, player.m_pMediaPosition);
    REFTIME duration = 0;
    ASSERT_EQ(S_OK, player.m_pMediaPosition->get_Duration(&duration));
    EXPECT_NEAR(10.0, duration, 0.01);
    // Start and end are in milliseconds, the graph's stop time in seconds: an end of 5000 gives
    // 5.0. An end of 0 or below means the full length, and 20000 is held to the 10 seconds there
    // are. The case after 5.0 shows that an earlier stop time is lifted again.
    const struct
    {
        bool loop;
        int64_t start, end;
        double stop;
    } cases[] = {
        {true, 1000, 0, 10.0}, {true, -1, -1, 10.0}, {false, 0, 5000, 5.0}, {false, 0, 0, 10.0}, {true, 0, 20000, 10.0},
    };
    for (const auto &c : cases)
    {
        ASSERT_EQ(0, player.SetLoop(c.loop, c.start, c.end));
        REFTIME stop = -1;
        ASSERT_EQ(S_OK, player.m_pMediaPosition->get_StopTime(&stop));
        EXPECT_NEAR(c.stop, stop, 0.01) << c.loop << " " << c.start << " " << c.end;
    }

    ASSERT_NE(nullptr, player.m_pBasicAudio);
    const float half = 0.5f;
    // A single value sets both channels alike, so the balance must come back as 0, the centre.
    ASSERT_EQ(0, player.SetVolume(&half, 1));
    long balance = 1;
    ASSERT_EQ(S_OK, player.m_pBasicAudio->get_Balance(&balance));
    EXPECT_EQ(0, balance);
    float gains[2] = {0, 0};
    ASSERT_EQ(0, player.GetVolume(gains, 2));
    EXPECT_NEAR(0.5, gains[0], 0.01);
    EXPECT_NEAR(0.5, gains[1], 0.01);
    // DirectShow counts balance in hundredths of a decibel, and a negative value lowers the right
    // channel. Here -2000 is 20 dB down, a factor of 0.1, so the right gain reads 0.5 * 0.1 = 0.05
    // while the left stays at 0.5.
    ASSERT_EQ(S_OK, player.m_pBasicAudio->put_Balance(-2000));
    ASSERT_EQ(0, player.GetVolume(gains, 2));
    EXPECT_NEAR(0.5, gains[0], 0.01);
    EXPECT_NEAR(0.05, gains[1], 0.005);
    player.Close();
    ::DeleteFileW(path.c_str());
}

TEST_F(DirectShowRenderPlayer, UnopenedPlayersAndMendedControlResults)
{
    TestPlayer player;
    EXPECT_EQ(1, player.Play(0));
    EXPECT_EQ(0, player.GetTotalLength());
    EXPECT_EQ(0, player.GetPosition());
    EXPECT_EQ(1, player.Pause());
    EXPECT_EQ(1, player.Open(L"", 0, nullptr));
    EXPECT_EQ(1, player.OpenFile(nullptr, false, 0));
    EXPECT_EQ(nullptr, player.GetAudioInputStream());

    // A graph that cannot run or pause leaves the record unchanged; S_FALSE
    // still counts as started.
    FaultyControl *control = new FaultyControl();
    // A second reference for the test itself. The player releases the other one when it closes, so
    // the control can still be read at the end and its count must then be 1.
    control->AddRef();
    player.m_pMediaControl = control;
    control->m_hrRun = E_FAIL;
    EXPECT_EQ(1, player.Play(0));
    EXPECT_FALSE(player.m_bPlaying);
    control->m_hrRun = S_FALSE;
    EXPECT_EQ(0, player.Play(0));
    EXPECT_TRUE(player.m_bPlaying);
    control->m_hrPause = E_FAIL;
    EXPECT_EQ(1, player.Pause());
    EXPECT_FALSE(player.m_bPaused);
    control->m_hrPause = S_OK;
    EXPECT_EQ(0, player.Pause());
    EXPECT_TRUE(player.m_bPaused);
    control->m_hrRun = E_FAIL;
    // A failed Restart must leave the player paused, just as a failed Pause left it unpaused
    // above.
    EXPECT_EQ(1, player.Restart());
    EXPECT_TRUE(player.m_bPaused);

    // An aborted graph without video ends the media.
    for (long code : {long(EC_ERRORABORT), long(EC_USERABORT), long(EC_COMPLETE)})
    {
        // Set afresh in each round, because the event of the round before ended the play.
        player.m_bPlaying = true;
        // The new renderer's input pin is connected to nothing, which makes this a graph without
        // video.
        player.AttachRenderer(new KGLDSRenderMediaPlayer::Filter(&player));
        OneEvent *events = new OneEvent(code);
        player.m_pMediaEvent = events;
        EXPECT_FALSE(player.IsPlaying()) << code;
        // Taken back before the release, so that the player is not left holding a freed event
        // source.
        player.m_pMediaEvent = nullptr;
        events->Release();
    }
    player.m_bPlaying = true;
    // EC_PAUSED is no end code: taking it up must leave the player playing.
    player.m_pMediaEvent = new OneEvent(EC_PAUSED);
    EXPECT_TRUE(player.IsPlaying());
    player.m_bPlaying = false;
    player.Close();
    EXPECT_EQ(1, control->RefCount());
    control->Release();
}

TEST_F(DirectShowRenderPlayer, ARoutedPathOpensThePlainFileItNames)
{
    const std::wstring path = WriteTemp(L"render_player_routed.avi", RawAvi());
    ASSERT_FALSE(path.empty());
    RoutingEnvironment environment(path);
    TestPlayer player;
    // The name is no file path; only the environment can turn it into one. The player must then
    // record the path of the file that was really opened, since the readers and the clone below
    // work from it.
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.Open(L"movie:clip", 0, &environment); }));
    EXPECT_EQ(path, std::wstring(player.m_strPath.GetBuffer()));
    EXPECT_TRUE(player.GetRenderer()->GetInputPin()->IsConnected());
    EXPECT_NE(nullptr, player.GetVideoInputStream());
    // A clone opens the same native path.
    KGLAudioPlayerInterface *pClone = player.ClonePlayer();
    EXPECT_EQ(path, std::wstring(static_cast<TestPlayer *>(pClone)->m_strPath.GetBuffer()));
    delete pClone;
    player.Close();
    ::DeleteFileW(path.c_str());
}

// An AVI file whose headers the engine's AVI reader refuses (cut inside
// its headers, or a RIFF file too short to name its form) never reaches
// the graph, by file object or by path; the good file still plays.
TEST_F(DirectShowRenderPlayer, AviFilesTheReaderRefusesAreRefusedBeforeTheGraph)
{
    const Bytes good = RawAvi();
    // Eight bytes hold only the RIFF tag and size, twelve add the form type, and 200 stop inside
    // the header lists.
    const std::vector<Bytes> refused = {Bytes(good.begin(), good.begin() + 8), Bytes(good.begin(), good.begin() + 12),
                                        Bytes(good.begin(), good.begin() + 200)};
    // Runs one round more than there are refused files; that last round uses the good file.
    for (size_t i = 0; i <= refused.size(); ++i)
    {
        SCOPED_TRACE(i);
        const bool bGood = i == refused.size();
        Bytes bytes = bGood ? good : refused[i];
        {
            // Asks the reader first about the very same bytes, so that a disagreement between
            // reader and player shows which of the two changed.
            KGLWindowsAVIReader reader;
            KSystem::KMemoryReferenceFile *pCheck = new KSystem::KMemoryReferenceFile();
            pCheck->AttachMemory(bytes.data(), static_cast<uint32_t>(bytes.size()));
            EXPECT_EQ(bGood ? 0 : 1, reader.Open(pCheck, true));
        }
        KSystem::KMemoryReferenceFile *pFile = new KSystem::KMemoryReferenceFile();
        pFile->AttachMemory(bytes.data(), static_cast<uint32_t>(bytes.size()));
        TestPlayer player;
        const int nOpened = dshow_test::OneGraphAtATime([&] { return player.OpenFile(pFile, true, 0); });
        EXPECT_EQ(bGood ? 0 : 1, nOpened);
        // The player takes the file only when opening succeeds; after a refusal it still belongs
        // to the test.
        if (nOpened != 0)
            delete pFile;
        player.Close();
        const std::wstring path = WriteTemp(L"render_player_refused.avi", bytes);
        EXPECT_EQ(bGood ? 0 : 1, dshow_test::OneGraphAtATime([&] { return player.Open(path.c_str(), 0, nullptr); }));
        player.Close();
        ::DeleteFileW(path.c_str());
    }
}

namespace {

// A movie in memory whose reads from any thread but its maker's stall:
// they wait for a gate that never opens, up to the given time, and then
// fail, as a stream does that stops answering.
class StallingFile : public KSystem::KMemoryReferenceFile
{
public:
    StallingFile(Bytes bytes, DWORD dwStallMs) : m_bytes(std::move(bytes)), m_dwStallMs(dwStallMs)
    {
        // Attaches the member and not the parameter, which was moved from and ends with the
        // constructor.
        AttachMemory(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
        m_gate.Create(false);
    }
    // Reads on the making thread work as usual, so whatever OpenFile reads on the caller's own
    // thread succeeds and the stall strikes only the worker that builds the graph. The count shows
    // afterwards that such a read took place.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        if (::GetCurrentThreadId() != m_dwMaker)
        {
            ++m_nStalled;
            m_gate.Wait(m_dwStallMs);
            return 0;
        }
        return KMemoryReferenceFile::Read(pBuffer, nBytes);
    }
    std::atomic<int> m_nStalled{0};

private:
    Bytes m_bytes;
    DWORD m_dwStallMs;
    // Filled in while the object is constructed, so it names the thread that created the file.
    DWORD m_dwMaker = ::GetCurrentThreadId();
    KSystem::KSignalEvent m_gate;
};

} // namespace

// A graph whose building does not answer within the bound is abandoned:
// OpenFile fails, the file stays the caller's and is no longer read, the
// worker left with the graph ends once the reads fail, and the player opens
// the next file as usual.
TEST_F(DirectShowRenderPlayer, AGraphThatDoesNotAnswerWhileBuiltIsAbandoned)
{
    const Bytes good = RawAvi();
    // Each stalled read outlasts the build's bound.
    StallingFile *pStalling = new StallingFile(good, kGraphBuildBoundMs + 2000);
    TestPlayer player;
    {
        nolvix_test::TraceCapture trace;
        // Not under the graph lock: this build holds on for the whole bound
        // by design, and other test processes would queue behind it.
        EXPECT_EQ(1, player.OpenFile(pStalling, true, 0));
        // A result of 1 could also come from a plain refusal; the traced message proves that the
        // bound was what ended the build.
        EXPECT_NE(std::string::npos, trace.Text().find("did not answer while it was built")) << trace.Text();
    }
    // At least one read must have come from another thread, or the stall was never put to the
    // test.
    EXPECT_GE(pStalling->m_nStalled.load(), 1);
    delete pStalling;
    // The worker can outlive the failed OpenFile, so the test waits for the count to reach zero
    // before it builds another graph.
    EXPECT_TRUE(WaitUntil([] { return GraphBuildWorkersRunning() == 0; }, 60000));

    Bytes bytes = good;
    KSystem::KMemoryReferenceFile *pFile = new KSystem::KMemoryReferenceFile();
    pFile->AttachMemory(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.OpenFile(pFile, true, 0); }));
    // The bytes are declared after the player and are destroyed first, so the player gives up its
    // file here.
    player.Close();
}

TEST_F(DirectShowRenderPlayer, DamagedFilesFailOrEnd)
{
    const Bytes good = RawAvi();
    std::vector<Bytes> variants;
    // Cuts after the RIFF header, inside the header lists, halfway through, and 100 bytes before
    // the end.
    for (size_t cut : {size_t(12), size_t(200), good.size() / 2, good.size() - 100})
        variants.push_back(Bytes(good.begin(), good.begin() + cut));
    // Mutations: bytes of the headers and the index flipped.
    for (size_t seed = 1; seed <= 6; ++seed)
    {
        Bytes b = good;
        // The offsets come from fixed multipliers, so a variant that fails is the same on every
        // run, and the remainder keeps them inside the file. The XOR value runs from 0x5B to 0x67
        // and is never zero, so each step really alters its byte.
        for (size_t k = 0; k < 8; ++k)
            b[(seed * 7919 + k * 104729) % b.size()] ^= static_cast<uint8_t>(0x5A + seed + k);
        variants.push_back(b);
    }
    Bytes badSizes = good;
    // Offset 4 is the RIFF size and offset 16 the size of the first list. Both claim far more than
    // the file holds, close to the unsigned and the signed 32-bit limits, where adding an offset
    // could overflow.
    Put32(badSizes, 4, 0xFFFFFFF0u);
    Put32(badSizes, 16, 0x7FFFFFF0u);
    variants.push_back(badSizes);
    for (size_t i = 0; i < variants.size(); ++i)
    {
        Bytes &bytes = variants[i];
        KSystem::KMemoryReferenceFile *pFile = new KSystem::KMemoryReferenceFile();
        pFile->AttachMemory(bytes.data(), static_cast<uint32_t>(bytes.size()));
        TestPlayer player;
        // Being refused is a fair outcome for a damaged file. The test then still owns the file
        // object and goes on to the next variant.
        if (dshow_test::OneGraphAtATime([&] { return player.OpenFile(pFile, true, 0); }) != 0)
        {
            delete pFile;
            continue;
        }
        // The result of the wait is ignored on purpose: a damaged movie need not end by itself
        // within three seconds, and Stop follows either way.
        if (player.Play(0) == 0)
            WaitUntil([&] { return !player.IsPlaying(); }, 3000);
        // Each of them stops and closes: a hang here ends the run at the
        // case's bound (how long it takes is no matter for this test).
        player.Stop();
        player.Close();
    }
}
