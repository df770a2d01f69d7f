// The skin manager over skin archives built at test time: reading, the
// resources made at once or on first use, sound open modes, styles and
// pages, failures, streams that cannot seek, concurrent first use, and the
// image references.
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/kovaragl/kgl_image_codec.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include "tests/support/kovaraglx/skin_archive_builder.h"
#include "tests/support/test_isolation.h"
#include "win32/kovaragl/kgl_wave_audio_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace KovaraGL;
using kglx_test::SkinBytes;
using kglx_test::SkinEntry;
using kglx_test::Utf8;

namespace {

// Counts every decoding the registry tries and declines it, so the real
// decoders behind it still read the image.
class CountingDecoder : public KGLImageDecoderInterface
{
public:
    int DecodeImage(KGLImageObject *, KSystem::KFileInterface *, uint32_t) override
    {
        // The registry may call this from several threads at once, as the four-thread test does,
        // hence the atomic counter.
        ++s_nCalls;
        return 1;
    }
    // Static, because the instance is handed to the registry and the tests keep no pointer to it.
    static inline std::atomic<int> s_nCalls{0};
};

// Records the open mode of every stream a sound player is given.
class ModeBackEnd : public KGLAudioPlayerInterface
{
public:
    // Opening by path fails, so a sound can open through this back end only by OpenFile, which
    // records the mode.
    int Open(const wchar_t *, int64_t, KSystem::KEnvironmentInterface *) override { return 1; }
    int OpenFile(KSystem::KFileInterface *pFile, bool bDelete, int64_t flags) override
    {
        s_modes.push_back(flags);
        // With bDelete set the stream belongs to the player. Nothing is ever played from it, so it
        // is deleted at once instead of in Close.
        if (bDelete)
            delete pFile;
        return 0;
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
    using KGLAudioPlayerInterface::GetVolume;
    using KGLAudioPlayerInterface::SetVolume;
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 8000; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}

    static KGLAudioPlayerInterface *Make() { return new ModeBackEnd; }
    // Shared by all instances, so it lists the opens in the order they happen across players. A
    // test clears it before the part it measures.
    static inline std::vector<int64_t> s_modes;
};

// A file over bytes that answers as a stream that cannot seek.
class StreamOnly : public codec_test::MemoryFileInterface
{
public:
    explicit StreamOnly(std::vector<uint8_t> bytes) : MemoryFileInterface(std::move(bytes)) {}
    bool IsSeekable() override { return false; }
    // No buffer can be sized from this length; the data has to be read until the stream ends.
    uint64_t GetLength() override { return ~0ull; }
};

// Codec registries of their own with the counting decoder in front.
class SkinManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Release comes first so that decoders registered before this test do not stay in the
        // registry and take part in it.
        KGLImageDecoderManager::Release();
        KGLImageEncoderManager::Release();
        KGLImageDecoderManager::Initialize();
        KGLImageEncoderManager::Initialize();
        KGLImageDecoderManager::AddDecoder(new CountingDecoder);
        // The counter is static and would otherwise carry over the decodings of the test before.
        CountingDecoder::s_nCalls = 0;
    }
    void TearDown() override
    {
        KGLImageDecoderManager::Release();
        KGLImageEncoderManager::Release();
    }

    static SkinBytes Skin(const char *pszDescription, std::vector<SkinEntry> files = {})
    {
        // The vector is taken by value so that the description can be appended to it. It goes in
        // last, which means the reader has to find system.inf by name and not by position.
        files.push_back({L"system.inf", Utf8(pszDescription)});
        return kglx_test::BuildSkinArchive(files);
    }
    static int Read(KGLSkinManager &skin, const SkinBytes &bytes, bool fStatic)
    {
        // The file is gone when this returns. After a read with fStatic false, later look-ups must
        // therefore work from what the manager kept, not from this stream.
        codec_test::MemoryFileInterface file(bytes);
        return skin.ReadSkin(&file, fStatic);
    }
};

// Only A can yield an image. M and second name the same bitmap, so decoding either by mistake
// would show in the decoder count.
const char kImages[] = "<skin><resource>"
                       "<image id='A' src='a.bmp'/>"
                       "<image id='gone' src='missing.bmp'/>"
                       "<image id='noSrc'/>"
                       "<movie id='M' src='a.bmp'/>"
                       "</resource>"
                       "<resource><image id='second' src='a.bmp'/></resource></skin>";

TEST_F(SkinManagerTest, ResourcesMadeAtOnce)
{
    KGLSkinManager skin;
    ASSERT_EQ(Read(skin, Skin(kImages, {{L"a.bmp", kglx_test::BitmapBytes(4, 3, 1)}}), true), 0);
    KGLImageObject *pImage = skin.GetImage(L"A");
    ASSERT_NE(pImage, nullptr);
    EXPECT_EQ(pImage->GetWidth(), 4);
    EXPECT_EQ(pImage->GetHeight(), 3);
    uint32_t argb = 0;
    ASSERT_EQ(pImage->GetPixelColor(&argb, 2, 1), 0);
    EXPECT_EQ(argb, 0xFF012010u);
    // One decoding for the whole read: neither the movie nor the image in the second resource
    // element reached the decoder.
    EXPECT_EQ(CountingDecoder::s_nCalls, 1);
    // A missing entry, no src, a kind that is no resource, a second
    // resource element: all absent, and the skin still reads.
    for (const wchar_t *pwszName : {L"gone", L"noSrc", L"M", L"second"})
        EXPECT_EQ(skin.GetResource(pwszName), nullptr) << pwszName;
    EXPECT_EQ(skin.GetResourceCount(), 1u);
}

TEST_F(SkinManagerTest, LazyResourcesDecodeOnFirstUseAndAgainAfterCleanup)
{
    KGLSkinManager skin;
    ASSERT_EQ(Read(skin, Skin(kImages, {{L"a.bmp", kglx_test::BitmapBytes(4, 3, 1)}}), false), 0);
    EXPECT_EQ(CountingDecoder::s_nCalls, 0);
    EXPECT_EQ(skin.GetResourceCount(), 0u);
    // Asked for before A, and the count after A is still 1: an entry without a file in the archive
    // fails before any decoder is tried.
    EXPECT_EQ(skin.GetImage(L"gone"), nullptr);
    KGLImageObject *pFirst = skin.GetImage(L"A");
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(CountingDecoder::s_nCalls, 1);
    // The second look-up is answered from the table, with the same pointer and no new decoding.
    EXPECT_EQ(skin.GetImage(L"A"), pFirst);
    EXPECT_EQ(CountingDecoder::s_nCalls, 1);

    // Referenced, it survives the clean-up; unreferenced, it is made anew.
    {
        // The sprite lives only in this block, so its reference is dropped before the next
        // clean-up.
        KGLSprite sprite;
        sprite.AttachImage(pFirst, nullptr);
        skin.CleanupResource();
        EXPECT_EQ(skin.GetResourceCount(), 1u);
    }
    // pFirst is deleted here. Any pointer got from a look-up is good only while the table keeps
    // the entry or a sprite refers to it.
    skin.CleanupResource();
    EXPECT_EQ(skin.GetResourceCount(), 0u);
    // Clean-up drops the object but not its declaration, so the same id can be decoded again.
    KGLImageObject *pSecond = skin.GetImage(L"A");
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(CountingDecoder::s_nCalls, 2);
    EXPECT_EQ(pSecond->GetWidth(), 4);
    // RemoveResource leaves the declaration too: the look-up after it makes the image a third time
    // and does not return null.
    skin.RemoveResource(L"A");
    EXPECT_NE(skin.GetImage(L"A"), nullptr);
    EXPECT_EQ(CountingDecoder::s_nCalls, 3);
}

TEST_F(SkinManagerTest, FourThreadsOnOneLazyImageGetOneObject)
{
    KGLSkinManager skin;
    // A 64 x 64 bitmap takes longer to decode than the 4 x 3 one, which gives the threads more
    // chance to overlap.
    ASSERT_EQ(Read(skin, Skin(kImages, {{L"a.bmp", kglx_test::BitmapBytes(64, 64, 1)}}), false), 0);
    KGLImageObject *seen[4] = {};
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own slot, so the array needs no lock.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { seen[i] = skin.GetImage(L"A"); });
    // Joining orders the threads' writes before the reads below.
    for (std::thread &thread : threads)
        thread.join();
    ASSERT_NE(seen[0], nullptr);
    for (KGLImageObject *pImage : seen)
        EXPECT_EQ(pImage, seen[0]);
    // Equal pointers alone would also allow a thread to decode a second copy and throw it away;
    // the count rules that out.
    EXPECT_EQ(CountingDecoder::s_nCalls, 1);
}

TEST_F(SkinManagerTest, SoundWayChoosesTheOpenMode)
{
    // The factory is shared by all audio players, so the old one is kept and put back before the
    // engine's own player is tested.
    const KGLAudioPlayer::BackEndFactory pfnOld = KGLAudioPlayer::SetDecodingPlayerFactory(&ModeBackEnd::Make);
    ModeBackEnd::s_modes.clear();
    const char kSounds[] = "<skin><resource>"
                           "<sound id='s' src='x.wav' way='static'/>"
                           "<sound id='a' src='x.wav' way='auto'/>"
                           "<sound id='S' src='x.wav' way='STATIC'/>"
                           "<sound id='n' src='x.wav'/>"
                           "</resource></skin>";
    const SkinBytes bytes = Skin(kSounds, {{L"x.wav", kglx_test::WaveBytes(64)}});
    {
        KGLSkinManager skin;
        // Expected modes: "static" gives 1 and "auto" gives 2. "STATIC" gives 0, the same as no
        // way at all, because the value is matched by case.
        ASSERT_EQ(Read(skin, bytes, true), 0);
        // Resources are made in document order.
        EXPECT_EQ(ModeBackEnd::s_modes, (std::vector<int64_t>{1, 2, 0, 0}));
        EXPECT_NE(skin.GetSound(L"s"), nullptr);
        EXPECT_EQ(skin.GetImage(L"s"), nullptr);
        EXPECT_NE(skin.GetResource(L"s"), nullptr);

        // Cleared so that the list shows only the opens of the second read.
        ModeBackEnd::s_modes.clear();
        // Reading again drops the sounds of the first read, or the look-ups below would find them
        // and open nothing. Now the opens follow the look-ups, a before s, which gives 2, 1 and
        // not document order.
        ASSERT_EQ(Read(skin, bytes, false), 0);
        EXPECT_NE(skin.GetSound(L"a"), nullptr);
        EXPECT_NE(skin.GetSound(L"s"), nullptr);
        EXPECT_EQ(ModeBackEnd::s_modes, (std::vector<int64_t>{2, 1}));
    }
    KGLAudioPlayer::SetDecodingPlayerFactory(pfnOld);

    // The engine's own player opens the WAVE through the WAVE decoder.
    KGLAudioDecoderManager::Release();
    // Registered after the release, so this is the decoder the sound is expected to open through.
    KGLAudioDecoderManager::RegisterDecoder(new KGLWaveFormAudioDecoder);
    {
        KGLSkinManager skin;
        ASSERT_EQ(Read(skin, bytes, false), 0);
        KGLAudioPlayer *pPlayer = skin.GetSound(L"n");
        ASSERT_NE(pPlayer, nullptr);
        EXPECT_EQ(pPlayer->GetSampleFrequency(), 8000u);
        // The length tells the real player from ModeBackEnd, which also reports 8000 Hz but a
        // length of 0.
        EXPECT_EQ(pPlayer->GetTotalLength(), 64);
    }
    KGLAudioDecoderManager::Release();
}

TEST_F(SkinManagerTest, StylesAndPagesByIdTheLaterPageWins)
{
    const char kPages[] = "<skin>"
                          "<declare_style><style id='st' n='1'/><style n='no id'/><other id='x'/></declare_style>"
                          "<declare_style><style id='late'/></declare_style>"
                          "<page id='p' n='1'/><window id='w'/><page n='no id'/><page id='p' n='2'/>"
                          "<item id='i'/>"
                          "</skin>";
    KGLSkinManager skin;
    ASSERT_EQ(Read(skin, Skin(kPages), false), 0);
    ASSERT_NE(skin.FindStyle(L"st"), nullptr);
    EXPECT_TRUE(skin.FindStyle(L"st")->GetAttrString(L"n") == L"1");
    // Only the first declare_style element is read, just as only the first resource element is.
    EXPECT_EQ(skin.FindStyle(L"late"), nullptr);
    // An id inside declare_style is not enough: the element must also be a style.
    EXPECT_EQ(skin.FindStyle(L"x"), nullptr);
    ASSERT_NE(skin.FindPage(L"p"), nullptr);
    EXPECT_TRUE(skin.FindPage(L"p")->GetAttrString(L"n") == L"2");
    ASSERT_NE(skin.FindPage(L"w"), nullptr);
    // Windows share the page table and keep their own tag, so a caller can tell the two kinds
    // apart by GetTag.
    EXPECT_TRUE(skin.FindPage(L"w")->GetTag() == L"window");
    // An item at the same level with an id is not entered as a page.
    EXPECT_EQ(skin.FindPage(L"i"), nullptr);
}

TEST_F(SkinManagerTest, AFailedReadLeavesTheManagerEmpty)
{
    const SkinBytes good = Skin(kImages, {{L"a.bmp", kglx_test::BitmapBytes(4, 3, 1)}});
    const SkinBytes noSkin = Skin("<other/>");
    // The quote opened after x= is never closed, so the attribute has no end.
    const SkinBytes badXml = Skin("<skin><resource x='1></skin>");
    // A sound archive that lacks only the description.
    const SkinBytes noInf = kglx_test::BuildSkinArchive({{L"a.bmp", kglx_test::BitmapBytes(4, 3, 1)}});
    const SkinBytes notArchive = Utf8("<skin></skin>");
    for (const SkinBytes *pBad : {&notArchive, &noInf, &noSkin, &badXml})
    {
        SCOPED_TRACE(pBad == &notArchive ? "not an archive"
                     : pBad == &noInf    ? "no system.inf"
                     : pBad == &noSkin   ? "no skin"
                                         : "bad XML");
        KGLSkinManager skin;
        ASSERT_EQ(Read(skin, good, false), 0);
        // This second good read replaces the first, so A belongs to a skin already dropped and st
        // is the style the failed read has to clear.
        ASSERT_EQ(Read(skin, Skin("<skin><declare_style><style id='st'/></declare_style></skin>"), true), 0);
        ASSERT_NE(skin.FindStyle(L"st"), nullptr);
        // Added by hand and not from a skin, yet the failed read removes it as well. Resources of
        // one's own have to be added after the read.
        skin.AddResource(L"own", new KGLImage);
        EXPECT_EQ(Read(skin, *pBad, true), 1);
        EXPECT_EQ(skin.GetResourceCount(), 0u);
        EXPECT_EQ(skin.FindStyle(L"st"), nullptr);
        EXPECT_EQ(skin.GetImage(L"A"), nullptr);
    }
    KGLSkinManager skin;
    // A null stream is an ordinary failure with result 1.
    EXPECT_EQ(skin.ReadSkin(nullptr, true), 1);
}

TEST_F(SkinManagerTest, StreamsThatCannotSeekAndPaths)
{
    const SkinBytes bytes = Skin(kImages, {{L"a.bmp", kglx_test::BitmapBytes(4, 3, 1)}});
    KGLSkinManager skin;
    StreamOnly stream(bytes);
    // The reader cannot jump about in this stream or ask for its size, and the image must still
    // come out whole.
    ASSERT_EQ(skin.ReadSkin(&stream, false), 0);
    ASSERT_NE(skin.GetImage(L"A"), nullptr);
    EXPECT_EQ(skin.GetImage(L"A")->GetWidth(), 4);

    const std::wstring path = nolvix_test::PrivateTempFolder() + L"skin_manager_test.skin";
    FILE *pFile = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(pFile, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), pFile);
    // Closing writes out the buffered bytes; the load below opens the file by its path and would
    // otherwise find it short.
    fclose(pFile);
    KGLSkinManager fromPath;
    ASSERT_EQ(fromPath.LoadSkinFile(path.c_str(), true), 0);
    EXPECT_NE(fromPath.GetImage(L"A"), nullptr);
    // A path that does not open keeps the skin held.
    EXPECT_EQ(fromPath.LoadSkinFile((path + L".missing").c_str(), true), 1);
    // Unlike bad contents, which empty the manager, a failed open leaves everything as it was, so
    // the old skin may be dropped only after the file has opened.
    EXPECT_NE(fromPath.GetImage(L"A"), nullptr);
    _wremove(path.c_str());
}

// Serves one skin's bytes for every path it is asked for.
class SkinOpener : public KSystem::KFileOpener
{
public:
    explicit SkinOpener(SkinBytes bytes) : m_bytes(std::move(bytes)) {}
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int nFlags) override
    {
        m_paths.push_back(pwszPath);
        m_nFlags = nFlags;
        // A fresh file for each call, over the bytes held here, which the caller then owns.
        return new codec_test::MemoryFileInterface(m_bytes);
    }
    bool IsExistingFile(const wchar_t *) override { return true; }
    int QueryFileState(const wchar_t *, KSystem::FILE_STATE *) override { return 1; }
    void ListFiles(KSystem::KObjectArray<KSystem::KString> &, const wchar_t *) override {}
    void ListDirectories(KSystem::KObjectArray<KSystem::KString> &, const wchar_t *) override {}

    SkinBytes m_bytes;
    // Kept for the number of opens as well as the paths.
    std::vector<std::wstring> m_paths;
    int m_nFlags = 0;
};

TEST_F(SkinManagerTest, SkinPathsGoThroughTheURLOpenerLikeAnyFile)
{
    auto *pOpener = new SkinOpener(Skin(kImages, {{L"a.bmp", kglx_test::BitmapBytes(4, 3, 1)}}));
    KSystem::KVirtualURLOpener schemes;
    ASSERT_EQ(schemes.AddScheme(L"http://", pOpener, KSystem::KVirtualURLOpener::schemeOnline), 0);
    // The opener is global and schemes is a local, so the old pointer has to be back in place
    // before this function is left.
    KSystem::KVirtualURLOpener *pOld = KSystem::g_pURLOpener;
    KSystem::g_pURLOpener = &schemes;
    KGLSkinManager skin;
    const int nResult = skin.LoadSkinFile(L"http://skins.invalid/small.skin", true);
    // Restored ahead of the checks, because a failing ASSERT returns from the test at once.
    KSystem::g_pURLOpener = pOld;
    EXPECT_EQ(nResult, 0);
    EXPECT_NE(skin.GetImage(L"A"), nullptr);
    // One open serves the whole skin: a.bmp is taken from the archive and not asked for as a path
    // of its own.
    ASSERT_EQ(pOpener->m_paths.size(), 1u);
    EXPECT_EQ(pOpener->m_nFlags, 0x12);
}

TEST_F(SkinManagerTest, ImageReferences)
{
    KGLSkinManager skin;
    // Width and height differ, so a default taken from the wrong side would show in the cases
    // below.
    ASSERT_EQ(Read(skin, Skin(kImages, {{L"a.bmp", kglx_test::BitmapBytes(40, 50, 1)}}), false), 0);
    // The rectangle starts as the whole image, 0, 0, 40, 50, and each number read replaces its
    // field in turn. RECT(1,2,x,4) stops at x, so w stays 40 and h stays 50, not 4. The word RECT
    // is matched by case, spaces are skipped, a missing closing bracket is accepted, and 0Ah is
    // read as hexadecimal 10.
    struct Case
    {
        const wchar_t *pwszReference;
        int nResult;
        // Whether pRect is set. In these cases that takes four readable numbers and a width other
        // than 0: three numbers, or a width of 0, fill in rect but leave pRect null.
        bool bRect;
        // Compared in every case, also when pRect is null. An image that is not found leaves all
        // four fields at 0.
        KGLImageRect rect;
    } const cases[] = {
        {L"A", 0, false, {0, 0, 40, 50}},
        {L"A:RECT(10,20,30,40)", 0, true, {10, 20, 30, 40}},
        {L"A:RECT(10,20,0,40)", 0, false, {10, 20, 0, 40}},
        {L"A:rect(10,20,30,40)", 0, false, {0, 0, 40, 50}},
        {L"A:RECT(10,20,30,40", 0, true, {10, 20, 30, 40}},
        {L"A:RECT(10,20,30)", 0, false, {10, 20, 30, 50}},
        {L"  A : RECT ( 1 , 2 , 3 , 4 ) ", 0, true, {1, 2, 3, 4}},
        {L"A:RECT(-1,0Ah,3,4)", 0, true, {-1, 10, 3, 4}},
        {L"A:RECT(1,2,x,4)", 0, false, {1, 2, 40, 50}},
        {L"A:(1,2,3,4)", 0, false, {0, 0, 40, 50}},
        {L"B", 1, false, {0, 0, 0, 0}},
        {L"", 1, false, {0, 0, 0, 0}},
        {L"gone", 1, false, {0, 0, 0, 0}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.pwszReference);
        KGLImageRectRef ref;
        // A non-null filler that is never followed: only if the call itself clears pImage can the
        // failing cases find null there.
        ref.pImage = reinterpret_cast<KGLImageObject *>(&ref);
        EXPECT_EQ(skin.GetImageReference(ref, c.pwszReference), c.nResult);
        // Each case that succeeds names A, so one look-up serves for all of them.
        EXPECT_EQ(ref.pImage, c.nResult == 0 ? skin.GetImage(L"A") : nullptr);
        // pRect points into the reference object itself, so it is good only as long as that object
        // is.
        EXPECT_EQ(ref.pRect, c.bRect ? &ref.rect : nullptr);
        EXPECT_EQ(ref.rect.x, c.rect.x);
        EXPECT_EQ(ref.rect.y, c.rect.y);
        EXPECT_EQ(ref.rect.w, c.rect.w);
        EXPECT_EQ(ref.rect.h, c.rect.h);
        // A copy points at its own rectangle.
        const KGLImageRectRef copy(ref);
        // A plain member-by-member copy would keep pointing at ref.rect, and would dangle once ref
        // was gone.
        EXPECT_EQ(copy.pRect, c.bRect ? &copy.rect : nullptr);
    }
}

} // namespace
