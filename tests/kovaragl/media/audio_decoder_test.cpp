// The audio decoder registry and the forwarding adapter: extensions,
// the two passes of creation by path, creation from an open file (the file
// rewound and left the caller's after every failure), decoders registered
// later asked first, the registry's lock, and the start-up step.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "common/kovaragl/media/kgl_qma_audio_decoder.h"
#include "tests/kovaragl/media/wave_fixture_data.h"
#include "tests/support/kovaragl/qma_file_helpers.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovaragl/kgl_wave_audio_decoder.h"

#include "codec/kernels/qdi_transform.h"
#include "common/kovaragl/kgl_codec_kernels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace KovaraGL;
using QMATest::Bytes;
using chunk_bytes::operator+;

// A prototype that claims every extension, counts the decoders it makes
// being opened, and never opens.
class RefusingDecoder : public KGLAudioDecoder
{
public:
    // The counter belongs to the test. The prototype and the decoders made from it add to the same
    // int, so it has to outlive them.
    explicit RefusingDecoder(int *pOpened) : m_pOpened(pOpened) {}
    bool IsSupportedExtension(const wchar_t *) override { return true; }
    // Hands the counter on, so the openings of decoders the test never sees still show in its
    // count.
    KGLAudioDecoderInterface *CreateInstance() override { return new RefusingDecoder(m_pOpened); }
    int Open(const wchar_t *, KSystem::KEnvironmentInterface *) override
    {
        ++*m_pOpened;
        return 1;
    }
    // Ignores the delete flag, so a refused file stays with whoever passed it in.
    int OpenFile(KSystem::KFileInterface *pFile, bool) override
    {
        ++*m_pOpened;
        // Reads before failing, as a real decoder would.
        uint8_t bytes[16];
        // Moves the file up to 16 bytes on, so the decoder asked next finds the right start only
        // if the position is put back in between.
        pFile->Read(bytes, sizeof(bytes));
        return 1;
    }
    int *m_pOpened;
};

// The WAVE decoder, counting the openings of the decoders it makes.
class CountingWaveDecoder : public KGLWaveFormAudioDecoder
{
public:
    explicit CountingWaveDecoder(int *pOpened) : m_pOpened(pOpened) {}
    KGLAudioDecoderInterface *CreateInstance() override { return new CountingWaveDecoder(m_pOpened); }
    int Open(const wchar_t *pwszPath, KSystem::KEnvironmentInterface *pEnvironment) override
    {
        // Counts before the base class tries the path, so failed openings count as well. OpenFile
        // is not overridden, so openings from a file go uncounted.
        ++*m_pOpened;
        return KGLWaveFormAudioDecoder::Open(pwszPath, pEnvironment);
    }
    int *m_pOpened;
};

// A memory file that reports its deletion.
class TrackedFile : public KSystem::KSmartBuffer
{
public:
    explicit TrackedFile(bool *pDeleted) : m_pDeleted(pDeleted) {}
    // The flag lives in the test and can still be read once the file is gone.
    ~TrackedFile() override { *m_pDeleted = true; }
    bool *m_pDeleted;
};

void Fill(KSystem::KSmartBuffer &file, const Bytes &bytes)
{
    // Writes at the current position and cuts nothing off, so a file that is filled a second time
    // has to be rewound and truncated first, as GarbageFileStaysTheCallers does.
    if (!bytes.empty())
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.Seek(0, KSystem::KFileInterface::seekBegin);
}

std::wstring TempPath(const wchar_t *name)
{
    return nolvix_test::PrivateTempFolder() + L"audio_decoder_" + name;
}

void WriteFile(const std::wstring &path, const Bytes &bytes)
{
    FILE *f = _wfopen(path.c_str(), L"wb");
    // A failed ASSERT returns from this helper only, which is why it has to be void; the calling
    // test goes on.
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
    fclose(f);
}

Bytes WaveFile()
{
    return Bytes(wave_fixture::kPcm16Stereo, wave_fixture::kPcm16Stereo + sizeof(wave_fixture::kPcm16Stereo));
}

Bytes QMAFile()
{
    // The 1500 given to Signal comes back as the decoder's total length in
    // PathsOpenByExtensionThenByContent.
    const QMASoundInfo info = QMATest::LappedInfo(kQMALappedTransform, kQMAHuffman, 1, 8);
    return QMATest::WriteSoundFile(info, QMATest::Signal(info, 1500), 500, 2);
}

DWORD WINAPI TakeGlobalLock(void *)
{
    // Runs on a thread of its own because a Windows critical section lets its owner in again: the
    // test's own thread would not notice a lock left held.
    KSystem::LockGlobalCriticalSection();
    KSystem::UnlockGlobalCriticalSection();
    return 0;
}

std::string ClassOf(KGLAudioDecoderInterface *pDecoder)
{
    // The text "null" lets a missing decoder be compared like any class name, without calling
    // through a null pointer.
    return pDecoder != nullptr ? pDecoder->GetClassName() : "null";
}

// Each test starts from the built-in registry and leaves none behind.
class AudioDecoderRegistry : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Runs once, before the first SetUp, so the tables are there before a test makes or opens
        // a QMA file.
        qordaInitializeTransformTables();
        BuildDctTables();
    }
    void SetUp() override
    {
        // Drops what an earlier test in the same process may have left registered, so the tests
        // can count on the two built-in decoders at their known places.
        KGLAudioDecoderManager::Release();
        KGLAudioDecoderManager::Initialize();
    }
    void TearDown() override { KGLAudioDecoderManager::Release(); }
};

} // namespace

TEST(AudioDecoderInterface, ExtensionsOfPaths)
{
    // The extension is what follows the last dot, its case kept, unless a slash or backslash comes
    // after that dot. So "archive.tar.qma" gives "qma", while "a.b\sound" gives nothing because
    // its dot belongs to the folder.
    const struct
    {
        const wchar_t *path;
        const wchar_t *extension;
    } cases[] = {
        {L"C:\\music\\theme.WAV", L"WAV"}, {L"a.b\\sound", L""},    {L"dir/a.b/sound", L""},
        {L"archive.tar.qma", L"qma"},      {L"noextension", L""},   {L"trailing.", L""},
        {L"C:\\x.y\\file.wav", L"wav"},    {L".hidden", L"hidden"}, {L"", L""},
    };
    for (const auto &c : cases)
    {
        const KSystem::KString extension = KGLAudioDecoderInterface::GetExtension(c.path);
        // A std::wstring must not be built from a null pointer, so a null buffer counts as the
        // empty extension. The message narrows the path character by character, which works
        // because these paths are plain ASCII.
        EXPECT_EQ(std::wstring(c.extension),
                  std::wstring(extension.GetBuffer() != nullptr ? extension.GetBuffer() : L""))
            << std::string(c.path, c.path + std::wcslen(c.path));
    }
    EXPECT_TRUE(KGLAudioDecoderInterface::IsSameExtension(L"WaV", L"wav"));
    EXPECT_FALSE(KGLAudioDecoderInterface::IsSameExtension(L"wavx", L"wav"));
    // Only a to z compare without case.
    EXPECT_FALSE(KGLAudioDecoderInterface::IsSameExtension(L"\x00C0", L"\x00E0"));
}

TEST(AudioDecoderInterface, AdapterForwardsOrAnswersForNone)
{
    KGLAudioDecoder empty;
    KGLSoundFormat format;
    KGLAudioDecoderInfo info;
    uint8_t byte;
    // With no decoder attached the adapter claims any extension, but opening, format and seek
    // calls answer 1 and the lengths and byte counts are 0. Close still succeeds, as there is
    // nothing to close.
    EXPECT_TRUE(empty.IsSupportedExtension(L"anything"));
    EXPECT_EQ(nullptr, empty.CreateInstance());
    EXPECT_EQ(1, empty.Open(L"x.wav", nullptr));
    EXPECT_EQ(1, empty.OpenFile(nullptr, false));
    EXPECT_EQ(0, empty.Close());
    EXPECT_EQ(1, empty.GetFormat(format));
    EXPECT_EQ(1, empty.GetOptinalInfo(info));
    EXPECT_EQ(1, empty.SeekPosition(0));
    EXPECT_EQ(0, empty.GetTotalLength());
    EXPECT_EQ(0u, empty.DecodeNext());
    EXPECT_EQ(0u, empty.ReadDecodedBuffer(&byte, 1, 0));

    KSystem::KSmartBuffer file;
    Fill(file, WaveFile());
    // The true gives the WAVE decoder to the adapter. The file is a local declared before the
    // adapter, so it is destroyed after it, and OpenFile gets false to leave it alone.
    KGLAudioDecoder adapter(new KGLWaveFormAudioDecoder(), true);
    EXPECT_FALSE(adapter.IsSupportedExtension(L"qma"));
    ASSERT_EQ(0, adapter.OpenFile(&file, false));
    EXPECT_EQ(1000, adapter.GetTotalLength());
    // The first piece holds the whole sound: 1000 frames of 4 bytes, two 16-bit channels, make
    // 4000 bytes.
    EXPECT_EQ(4000u, adapter.DecodeNext());
    KGLAudioDecoderInterface *pMade = adapter.CreateInstance();
    // The call is forwarded, so a decoder of the wrapped class comes back and not another adapter;
    // the caller deletes it.
    EXPECT_EQ("KovaraGL::KGLWaveFormAudioDecoder", ClassOf(pMade));
    delete pMade;
    // An owned predecessor goes; one not owned stays.
    KGLQMAAudioDecoder kept;
    adapter.AttachDecoder(&kept, false);
    EXPECT_TRUE(adapter.IsSupportedExtension(L"QMA"));
    // Detaches the local decoder before the test ends: it was declared after the adapter and so is
    // destroyed first.
    adapter.AttachDecoder(nullptr, false);
    EXPECT_EQ(0, kept.Close());
}

TEST_F(AudioDecoderRegistry, ExtensionsPickTheirDecoders)
{
    ASSERT_EQ(2u, KGLAudioDecoderManager::GetDecoderCount());
    EXPECT_EQ("KovaraGL::KGLWaveFormAudioDecoder", ClassOf(KGLAudioDecoderManager::GetDecoderAt(0)));
    EXPECT_EQ("KovaraGL::KGLQMAAudioDecoder", ClassOf(KGLAudioDecoderManager::GetDecoderAt(1)));
    // An index one past the end answers null.
    EXPECT_EQ(nullptr, KGLAudioDecoderManager::GetDecoderAt(2));
    const struct
    {
        const wchar_t *extension;
        const char *decoder;
    } cases[] = {{L"wav", "KovaraGL::KGLWaveFormAudioDecoder"},
                 {L"WAV", "KovaraGL::KGLWaveFormAudioDecoder"},
                 {L"Qma", "KovaraGL::KGLQMAAudioDecoder"},
                 {L"mp3", "null"},
                 {L"", "null"}};
    for (const auto &c : cases)
    {
        KGLAudioDecoderInterface *pDecoder = KGLAudioDecoderManager::FindDecoderForExtension(c.extension);
        EXPECT_EQ(c.decoder, ClassOf(pDecoder));
        // A new decoder, not the prototype.
        if (pDecoder != nullptr)
        {
            EXPECT_NE(KGLAudioDecoderManager::GetDecoderAt(0), pDecoder);
        }
        // The finder hands over ownership. For an unknown extension this deletes null, which does
        // nothing.
        delete pDecoder;
    }
}

TEST_F(AudioDecoderRegistry, PathsOpenByExtensionThenByContent)
{
    const std::wstring wave = TempPath(L"sound.WAV");
    const std::wstring qmaInWav = TempPath(L"really_qma.wav");
    // The dot in the folder's name checks that the path is not taken to have the extension
    // "b\sound".
    const std::wstring folder = TempPath(L"a.b");
    // A folder left behind by an interrupted run serves as well as a new one.
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    const std::wstring noExtension = folder + L"\\sound";
    WriteFile(wave, WaveFile());
    WriteFile(qmaInWav, QMAFile());
    WriteFile(noExtension, QMAFile());

    KGLAudioDecoderInterface *pDecoder = KGLAudioDecoderManager::CreateDecoder(wave.c_str(), nullptr);
    EXPECT_EQ("KovaraGL::KGLWaveFormAudioDecoder", ClassOf(pDecoder));
    if (pDecoder != nullptr)
    {
        EXPECT_EQ(1000, pDecoder->GetTotalLength());
    }
    delete pDecoder;
    // Without an extension the first pass has no decoder to pick, so the pass by content has to
    // find the QMA decoder.
    pDecoder = KGLAudioDecoderManager::CreateDecoder(noExtension.c_str(), nullptr);
    EXPECT_EQ("KovaraGL::KGLQMAAudioDecoder", ClassOf(pDecoder));
    delete pDecoder;
    EXPECT_EQ(nullptr, KGLAudioDecoderManager::CreateDecoder(TempPath(L"missing.wav").c_str(), nullptr));

    // A ".wav" holding QMA: the WAVE decoder fails by extension and again
    // by content before the QMA decoder opens it.
    int opened = 0;
    KGLAudioDecoderManager::Release();
    // The order matters: the decoder registered last is asked first. Were the QMA decoder
    // registered last, it would open the file at the start of the second pass and the count would
    // stop at 1.
    KGLAudioDecoderManager::RegisterDecoder(new KGLQMAAudioDecoder());
    KGLAudioDecoderManager::RegisterDecoder(new CountingWaveDecoder(&opened));
    pDecoder = KGLAudioDecoderManager::CreateDecoder(qmaInWav.c_str(), nullptr);
    EXPECT_EQ("KovaraGL::KGLQMAAudioDecoder", ClassOf(pDecoder));
    EXPECT_EQ(2, opened);
    if (pDecoder != nullptr)
    {
        EXPECT_EQ(1500, pDecoder->GetTotalLength());
    }
    // The decoder goes before the files are deleted, since it may still hold its file open.
    delete pDecoder;
    DeleteFileW(wave.c_str());
    DeleteFileW(qmaInWav.c_str());
    DeleteFileW(noExtension.c_str());
    // RemoveDirectoryW only removes an empty folder, so the file inside has to go first.
    RemoveDirectoryW(folder.c_str());
}

TEST_F(AudioDecoderRegistry, LaterDecodersAreAskedFirstInBothPasses)
{
    const std::wstring wave = TempPath(L"later.wav");
    WriteFile(wave, WaveFile());
    int opened = 0;
    KGLAudioDecoderManager::RegisterDecoder(new RefusingDecoder(&opened));
    ASSERT_EQ(3u, KGLAudioDecoderManager::GetDecoderCount());
    KGLAudioDecoderInterface *pDecoder = KGLAudioDecoderManager::CreateDecoder(wave.c_str(), nullptr);
    EXPECT_EQ("KovaraGL::KGLWaveFormAudioDecoder", ClassOf(pDecoder));
    // One refusal in the pass by extension, which this decoder also claims, and one in the pass by
    // content.
    EXPECT_EQ(2, opened);
    delete pDecoder;
    // Looking up by extension opens nothing, so the refusing decoder, registered last, is the one
    // that comes back.
    pDecoder = KGLAudioDecoderManager::FindDecoderForExtension(L"wav");
    EXPECT_EQ(nullptr, dynamic_cast<KGLWaveFormAudioDecoder *>(pDecoder));
    delete pDecoder;

    // From a file: asked first, and every decoder sees the file from where
    // it stood.
    KSystem::KSmartBuffer file;
    Fill(file, Bytes(3, 0xEE) + QMAFile());
    // The sound starts behind 3 bytes of filler, so going back to 0 instead of 3 after a failure
    // would show the next decoder the filler.
    file.Seek(3, KSystem::KFileInterface::seekBegin);
    opened = 0;
    pDecoder = KGLAudioDecoderManager::CreateDecoder(&file, false);
    EXPECT_EQ("KovaraGL::KGLQMAAudioDecoder", ClassOf(pDecoder));
    // An open file has no path to take an extension from, so there is a single pass and a single
    // refusal.
    EXPECT_EQ(1, opened);
    delete pDecoder;
    DeleteFileW(wave.c_str());
}

TEST_F(AudioDecoderRegistry, GarbageFileStaysTheCallers)
{
    bool deleted = false;
    TrackedFile *pFile = new TrackedFile(&deleted);
    Fill(*pFile, Bytes(5, 0x11) + Bytes(300, 0x42));
    pFile->Seek(5, KSystem::KFileInterface::seekBegin);
    // The true offers the file, but it is taken over only on success: after the failure it is back
    // at 5 and not deleted.
    EXPECT_EQ(nullptr, KGLAudioDecoderManager::CreateDecoder(pFile, true));
    EXPECT_EQ(5u, pFile->GetPosition());
    EXPECT_FALSE(deleted);
    // A QMA-looking file that fails after its container opened.
    QMASoundInfo refused = QMATest::LappedInfo(kQMALappedTransform, kQMAHuffman, 1, 8);
    refused.channelCount = 7;
    pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    // Cuts the file at 0, so that none of the 305 old bytes remain behind the new contents.
    pFile->SetEndOfFile();
    Fill(*pFile, QMATest::BuildSoundFile(refused, {}));
    EXPECT_EQ(nullptr, KGLAudioDecoderManager::CreateDecoder(pFile, true));
    EXPECT_EQ(0u, pFile->GetPosition());
    EXPECT_FALSE(deleted);
    delete pFile;
    EXPECT_TRUE(deleted);

    // A decoder that opens owns the file from then on.
    deleted = false;
    pFile = new TrackedFile(&deleted);
    Fill(*pFile, QMAFile());
    KGLAudioDecoderInterface *pDecoder = KGLAudioDecoderManager::CreateDecoder(pFile, true);
    ASSERT_NE(nullptr, pDecoder);
    EXPECT_FALSE(deleted);
    delete pDecoder;
    EXPECT_TRUE(deleted);
}

TEST(AudioDecoderRegistryLock, NoRegistryAnswersNullAndLeavesTheLockFree)
{
    KGLAudioDecoderManager::Release();
    EXPECT_EQ(nullptr, KGLAudioDecoderManager::FindDecoderForExtension(L"wav"));
    EXPECT_EQ(nullptr, KGLAudioDecoderManager::CreateDecoder(L"x.wav", nullptr));
    EXPECT_EQ(nullptr, KGLAudioDecoderManager::GetDecoderAt(0));
    EXPECT_EQ(0u, KGLAudioDecoderManager::GetDecoderCount());
    ASSERT_NE(nullptr, KSystem::CreateGlobalCriticalSection());
    // Each call above that found no registry must have given the lock back, so nothing holds it
    // here.
    EXPECT_EQ(0, KSystem::g_csmutexGlobal->GetLockCount());
    // Another thread takes it at once.
    HANDLE thread = CreateThread(nullptr, 0, TakeGlobalLock, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    // The bound of 20 seconds turns a lock left held into a failure instead of a hang.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
    CloseHandle(thread);
}

TEST(AudioDecoderRegistryLock, LibraryStartUpMakesAndReleasesTheRegistry)
{
    const KGLStartupHook *pHook = GetStartupHook(startupAudioDecoders);
    ASSERT_NE(nullptr, pHook);
    KGLAudioDecoderManager::Release();
    pHook->pfnStart();
    EXPECT_EQ(2u, KGLAudioDecoderManager::GetDecoderCount());
    pHook->pfnStop();
    // Looks at the array itself, because GetDecoderCount answers 0 for a missing registry too.
    EXPECT_EQ(nullptr, KGLAudioDecoderManager::m_arrayAudioDecoder);
}
