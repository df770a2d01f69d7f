// The audio decoding player over a recording device player installed with
// the device-player factory: the open modes, the PCM written in static and
// streamed playback (a ramp whose sample values are the frame numbers, so
// that loops, wraps and restarts show exactly), the order of the device
// calls, volumes, the observer, the input-stream and buffer-reader faces,
// clones that outlive their source, and one sound played on DirectSound.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/kovaragl/media/kgl_audio_decoding_player.h"
#include "common/kovaragl/media/kgl_threading_audio_decoder.h"
#include "tests/support/kovaragl/qma_file_helpers.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

typedef std::vector<uint8_t> Bytes;

const uint32_t kFrame = 4; // 16-bit stereo

// A streaming or static device that keeps everything it is given.  Write
// accepts at most m_nRoom bytes a call, so pieces are handed out in parts.
class RecordingDevice : public KGLSoundPlayerInterface
{
public:
    // The log is passed in so that the devices of one test write to one list, in the order of
    // their calls.
    explicit RecordingDevice(std::vector<std::string> *pLog) : m_pLog(pLog) {}

    int Open(const KGLSoundFormat &format) override
    {
        m_format = format;
        return Note("Open", 0);
    }
    int Close() override
    {
        m_bPlaying = false;
        return Note("Close", 0);
    }
    int WriteStatic(const void *p, uint32_t n) override
    {
        // Replaces what was there, so m_static shows the region written last and not a sum of
        // writes.
        m_static.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
        return Note("WriteStatic " + std::to_string(n), 0);
    }
    int PrepareStream(uint32_t) override { return Note("PrepareStream", 0); }
    uint32_t Write(const void *p, uint32_t n) override
    {
        // Takes a part and returns how much, so the player has to keep the rest for its next call.
        // Writes are not logged, which leaves the log to the control calls.
        if (n > m_nRoom)
            n = m_nRoom;
        m_stream.insert(m_stream.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
        return n;
    }
    int Play(int64_t flags) override
    {
        m_bPlaying = true;
        // Remembers where this play began, because m_stream keeps growing over several plays and
        // the position counts from the latest one.
        m_nPlayedFrom = m_stream.size();
        return Note("Play " + std::to_string(flags), 0);
    }
    int Stop() override
    {
        m_bPlaying = false;
        return Note("Stop", 0);
    }
    int Pause() override { return Note("Pause", 0); }
    int Restart() override { return Note("Restart", 0); }
    int GetVolume(float *v, uint32_t n) override
    {
        // Fills two values at most and leaves the rest of the caller's array as it was; the volume
        // checks further down depend on that.
        for (uint32_t i = 0; i < n && i < 2; ++i)
            v[i] = m_volumes[i];
        return 0;
    }
    int SetVolume(const float *v, uint32_t n) override
    {
        std::string text = "SetVolume";
        for (uint32_t i = 0; i < n; ++i)
        {
            // std::to_string prints six decimals, so the first five characters of "0.500000" give
            // "0.500".
            text += " " + std::to_string(v[i]).substr(0, 5);
            if (i < 2)
                m_volumes[i] = v[i];
        }
        return Note(text, 0);
    }
    bool IsPlaying() override { return m_bPlaying; }
    bool IsPaused() override { return false; }
    // Everything written since Play has played, unless a test says else.
    int64_t GetPlayingPosition() override
    {
        if (m_nPosition >= 0)
            return m_nPosition;
        // With 12000 bytes held at Play and 24000 now, the position is 12000 / 4 = 3000 frames.
        return static_cast<int64_t>((m_stream.size() - m_nPlayedFrom) / kFrame);
    }
    int SeekPosition(int64_t offset) override { return Note("SeekPosition " + std::to_string(offset), 0); }

    // One request of the stream thread.
    void Pump()
    {
        // Takes the place of the device's stream thread: the test calls it itself, so the order of
        // requests is fixed and no timing is involved.
        if (m_pListener != nullptr)
            m_pListener->OnStream(this);
    }

    std::vector<std::string> *m_pLog;
    KGLSoundFormat m_format = {};
    Bytes m_static;
    Bytes m_stream;
    size_t m_nPlayedFrom = 0;
    // 6000 bytes are 1500 frames, which does not divide the 8192-frame boundary seen in the loop
    // tests, so writes and decoded pieces end at different places.
    uint32_t m_nRoom = 6000;
    // A negative value means the position is worked out from the bytes written; a test sets 0 or
    // more to fix it.
    int64_t m_nPosition = -1;
    bool m_bPlaying = false;
    float m_volumes[2] = {1.0f, 1.0f};

private:
    int Note(const std::string &what, int result)
    {
        m_pLog->push_back(what);
        return result;
    }
};

struct Devices
{
    std::vector<std::string> log;
    // Plain pointers beside the ones given to the caller; this list deletes nothing.
    std::vector<RecordingDevice *> made;
};

KGLSoundPlayerInterface *MakeDevice(void *pContext)
{
    // The context is the Devices of the running fixture, so it has to live as long as this factory
    // is installed.
    Devices *pDevices = static_cast<Devices *>(pContext);
    pDevices->made.push_back(new RecordingDevice(&pDevices->log));
    return pDevices->made.back();
}

RecordingDevice *DeviceOf(KGLAudioPlayerInterface *pPlayer)
{
    // Neither cast is checked: the player has to be a KGLAudioDecodingPlayer whose device came
    // from MakeDevice, and the device has to exist already.
    KGLAudioDecodingPlayer *p = static_cast<KGLAudioDecodingPlayer *>(pPlayer);
    return static_cast<RecordingDevice *>(p->GetSoundPlayer().GetDevicePlayer());
}

void Put16(Bytes &b, uint32_t v)
{
    // Low byte first, the order RIFF files use; bits above the 16th are dropped.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(Bytes &b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// 16-bit stereo PCM whose two samples of frame i are i and i ^ 0x5555 (low
// 16 bits).
Bytes RampPCM(uint32_t frames, uint32_t first = 0)
{
    Bytes pcm;
    pcm.reserve(size_t(frames) * kFrame);
    for (uint32_t i = first; i < first + frames; ++i)
    {
        // Only 16 bits are kept, so frame 65541 carries the number 5 again. Tests that compare
        // frame numbers therefore stay below 65536 frames.
        Put16(pcm, i & 0xFFFF);
        Put16(pcm, (i ^ 0x5555) & 0xFFFF);
    }
    return pcm;
}

Bytes WaveOf(const Bytes &pcm, uint32_t rate = 8000)
{
    Bytes b = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 8 + 16 for the format chunk
    // and 8 for the data header make 36, plus the samples.
    Put32(b, static_cast<uint32_t>(36 + pcm.size()));
    for (char c : std::string("WAVEfmt "))
        b.push_back(static_cast<uint8_t>(c));
    // A plain PCM format chunk of 16 bytes: tag 1, two channels, the rate, the bytes per second
    // (8000 * 4 = 32000 by default), the frame size and the bits per sample.
    Put32(b, 16);
    Put16(b, 1);
    Put16(b, 2);
    Put32(b, rate);
    Put32(b, rate * kFrame);
    Put16(b, kFrame);
    Put16(b, 16);
    for (char c : std::string("data"))
        b.push_back(static_cast<uint8_t>(c));
    Put32(b, static_cast<uint32_t>(pcm.size()));
    b.insert(b.end(), pcm.begin(), pcm.end());
    return b;
}

std::wstring WriteTemp(const wchar_t *name, const Bytes &bytes)
{
    const std::wstring path = nolvix_test::PrivateTempFolder() + L"decoding_player_" + name;
    FILE *f = _wfopen(path.c_str(), L"wb");
    if (f != nullptr)
    {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // The path comes back even if the file could not be made; the failure then shows when the test
    // opens it.
    return path;
}

KSystem::KFileInterface *OpenRead(const std::wstring &path)
{
    // Opens with the flags the player classes define for sound files. The tests pass the result on
    // with true, which makes the player its owner.
    return KSystem::OpenFile(path.c_str(), KGLAudioPlayerInterface::kOpenFileFlags);
}

// The frame numbers of the left channel of 16-bit stereo PCM.
std::vector<uint32_t> FrameNumbers(const Bytes &pcm)
{
    std::vector<uint32_t> frames;
    // A partial frame at the end is left out, so the loop never reads past the buffer.
    for (size_t i = 0; i + kFrame <= pcm.size(); i += kFrame)
        frames.push_back(pcm[i] | (pcm[i + 1] << 8));
    return frames;
}

std::vector<uint32_t> Range(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> v;
    // The end is not included: Range(0, 5000) stops at 4999, just as a loop end does.
    for (uint32_t i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

void Append(std::vector<uint32_t> &to, const std::vector<uint32_t> &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// Pumps until the device holds at least the bytes or the player stops.
void PumpUntil(KGLAudioDecodingPlayer &player, size_t nBytes, int nMost = 2000)
{
    RecordingDevice *pDevice = DeviceOf(&player);
    // The bound on the rounds keeps a player that never stops from hanging the test. A size of
    // size_t(-1) cannot be reached, so callers use it to pump until the sound ends by itself.
    for (int i = 0; i < nMost && pDevice->m_stream.size() < nBytes && player.IsPlaying(); ++i)
        pDevice->Pump();
}

// Pumps until the device holds nFrom + nCount frames (or the player stops)
// and returns those from nFrom on (fewer when the player stopped before).
std::vector<uint32_t> PlayedFrames(KGLAudioDecodingPlayer &player, size_t nFrom, size_t nCount)
{
    PumpUntil(player, (nFrom + nCount) * kFrame);
    std::vector<uint32_t> frames = FrameNumbers(DeviceOf(&player)->m_stream);
    // Pumping works in whole device writes and can go past the wanted frame, so the surplus is cut
    // off.
    if (frames.size() > nFrom + nCount)
        frames.resize(nFrom + nCount);
    // If the player stopped before nFrom, std::min keeps the start within the vector and the
    // result is empty.
    return std::vector<uint32_t>(frames.begin() + std::min(nFrom, frames.size()), frames.end());
}

class CountingObserver : public KGLAudioBufferObserver
{
public:
    void OnStart(KGLAudioBufferReader *pReader) override { Note("start", pReader); }
    void OnStop(KGLAudioBufferReader *pReader) override { Note("stop", pReader); }
    void OnData(KGLAudioBufferReader *pReader, const void *, uint32_t n) override
    {
        bytes += n;
        // A run of data calls is noted once, so the list of events does not depend on how many
        // pieces the player hands out; the byte count still adds up each call.
        if (events.empty() || events.back() != "data")
            Note("data", pReader);
    }
    void Note(const char *what, KGLAudioBufferReader *pReader)
    {
        events.push_back(what);
        readers.push_back(pReader);
    }
    std::vector<std::string> events;
    std::vector<KGLAudioBufferReader *> readers;
    uint64_t bytes = 0;
};

class DecodingPlayer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The registry has to be there before a test opens a sound, and the factory before a
        // player makes its device.
        KGLAudioDecoderManager::Initialize();
        KGLSoundPlayer::SetDevicePlayerFactory(&MakeDevice, &m_devices);
    }
    // The factory setting outlives the fixture and would go on pointing at m_devices, which is
    // about to be destroyed.
    void TearDown() override { KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr); }

    Devices m_devices;
};

} // namespace

TEST_F(DecodingPlayer, OpenModesFollowSizesAndFlags)
{
    // The two sizes lie on either side of the limit for automatic opening: 3 MiB of samples
    // (786432 frames) are decoded whole, 5 MiB are streamed.
    const Bytes pcm3 = RampPCM(3 * 1048576 / kFrame);
    const Bytes pcm5 = RampPCM(5 * 1048576 / kFrame);
    const std::wstring small = WriteTemp(L"small.wav", WaveOf(RampPCM(2000)));
    const std::wstring three = WriteTemp(L"three.wav", WaveOf(pcm3));
    const std::wstring five = WriteTemp(L"five.wav", WaveOf(pcm5));
    struct Case
    {
        const char *what;
        const std::wstring *path;
        bool byFile;
        int64_t flags;
        // The expected GetMode number: 1 is a sound decoded whole, 3 streams from a copy in
        // memory, 4 streams from the file.
        int64_t mode;
    };
    // The last row shows that the flag value counts as a whole: with the extra bit it no longer
    // asks for a static sound, and even the small file is streamed.
    const Case cases[] = {
        {"3 MiB auto from a file", &three, true, KGLAudioPlayerInterface::modeOpenAuto, 1},
        {"5 MiB auto from a file", &five, true, KGLAudioPlayerInterface::modeOpenAuto, 4},
        {"5 MiB static from a file", &five, true, KGLAudioPlayerInterface::modeOpenStatic, 1},
        {"5 MiB auto-static copies and streams", &five, true, KGLAudioPlayerInterface::modeOpenAutoStatic, 3},
        {"small on memory", &small, true, KGLAudioPlayerInterface::modeOpenDynamicOnMemory, 3},
        {"small dynamic read", &small, true, KGLAudioPlayerInterface::modeOpenDynamicRead, 4},
        {"small by path", &small, false, KGLAudioPlayerInterface::modeOpenAuto, 1},
        {"5 MiB by path", &five, false, KGLAudioPlayerInterface::modeOpenAuto, 4},
        {"a higher bit is not masked off", &small, true, 0x100 | KGLAudioPlayerInterface::modeOpenStatic, 4},
    };
    for (const Case &c : cases)
    {
        KGLAudioDecodingPlayer player;
        int nResult = 1;
        if (c.byFile)
        {
            KSystem::KFileInterface *pFile = OpenRead(*c.path);
            ASSERT_NE(nullptr, pFile) << c.what;
            // The true makes the player delete the file, so the test does not touch pFile after
            // this.
            nResult = player.OpenFile(pFile, true, c.flags);
        }
        else
            nResult = player.Open(c.path->c_str(), c.flags, nullptr);
        ASSERT_EQ(0, nResult) << c.what;
        EXPECT_EQ(c.mode, player.GetMode()) << c.what;
        EXPECT_EQ(8000u, player.GetSampleFrequency()) << c.what;
        const bool isStatic = c.mode == 1;
        // The answer depends on the mode alone: true for a sound decoded whole, false for a
        // streamed one.
        EXPECT_EQ(isStatic, player.SetBufferObserver(nullptr)) << c.what;
        if (c.path == &three)
        {
            EXPECT_EQ(pcm3.size(), player.GetBufferLength()) << c.what;
            uint8_t frame[kFrame];
            // Offset and size are in bytes, so frame 40000 starts at 160000. Being below 65536, it
            // has a number of its own within the first run of the ramp.
            EXPECT_EQ(kFrame, player.ReadBuffer(frame, 40000 * kFrame, kFrame));
            EXPECT_EQ(0, std::memcmp(frame, pcm3.data() + 40000 * kFrame, kFrame));
        }
        if (c.path == &five && isStatic)
        {
            EXPECT_EQ(pcm5.size(), player.GetBufferLength()) << c.what;
        }
        if (!isStatic)
        {
            // A streamed sound has no buffer holding all of its samples, so it reports a length of
            // 0.
            EXPECT_EQ(0u, player.GetBufferLength()) << c.what;
        }
    }
    // The files can go now, because the players that had them open were destroyed at the end of
    // each round.
    _wremove(small.c_str());
    _wremove(three.c_str());
    _wremove(five.c_str());

    // Nothing a decoder accepts: 1, and an owned file is deleted.
    KGLAudioDecodingPlayer player;
    KSystem::KSmartBuffer *pJunk = new KSystem::KSmartBuffer;
    // 21 counts the characters of the text without its closing zero.
    pJunk->Write("junk that is no sound", 21);
    pJunk->Seek(0, KSystem::KFileInterface::seekBegin);
    EXPECT_EQ(1, player.OpenFile(pJunk, true, KGLAudioPlayerInterface::modeOpenAuto));
    // A failed opening leaves the player closed, which is why Play fails next.
    EXPECT_EQ(KGLAudioDecodingPlayer::modeClosed, player.GetMode());
    EXPECT_EQ(1, player.Play(0));
    EXPECT_EQ(1, player.Open(L"no such file.wav", 0, nullptr));
}

namespace {

// A memory file that cannot tell its length (the system's length query
// failed).
class LengthlessFile : public KSystem::KSmartBuffer
{
public:
    // Two to the 64th less 2, so a check for all bits set alone would take it for a real size.
    // Reading and seeking work as usual.
    uint64_t GetLength() override { return ~uint64_t(0) - 1; }
};

} // namespace

TEST_F(DecodingPlayer, AFileOfUnknownLengthIsDecodedFromTheFileNotCopied)
{
    const Bytes pcm = RampPCM(3000);
    const Bytes wave = WaveOf(pcm);
    LengthlessFile *pFile = new LengthlessFile;
    pFile->Write(wave.data(), static_cast<uint32_t>(wave.size()));
    pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    KGLAudioDecodingPlayer player;
    ASSERT_EQ(0, player.OpenFile(pFile, true, KGLAudioPlayerInterface::modeOpenAuto));
    // Not copied (there is no length to copy): the decoder read the file
    // itself, and the short sound was decoded whole.
    EXPECT_EQ(KGLAudioDecodingPlayer::modeStatic, player.GetMode());
    EXPECT_EQ(pcm.size(), player.GetBufferLength());
    Bytes out(pcm.size() + 64);
    // ReadAudio counts frames, not bytes, and stops at the end of the sound: 4000 are asked for
    // and 3000 come back.
    EXPECT_EQ(3000u, player.ReadAudio(out.data(), 4000));
    out.resize(pcm.size());
    EXPECT_EQ(pcm, out);
}

TEST_F(DecodingPlayer, StreamedLoopWrapsExactlyWithoutGapOrRepeat)
{
    const std::wstring path = WriteTemp(L"loop.wav", WaveOf(RampPCM(8000)));
    KGLAudioDecodingPlayer player;
    ASSERT_EQ(0, player.OpenFile(OpenRead(path), true, KGLAudioPlayerInterface::modeOpenDynamicOnMemory));
    // Set before Play, so the first run still begins at 0 and only the wraps go back to 1000.
    ASSERT_EQ(0, player.SetLoop(true, 1000, 5000));
    ASSERT_EQ(0, player.Play(0));
    // One run up to the loop's end, two full rounds of 4000 frames and half of a third: 5000 +
    // 4000 + 4000 + 2000 = 15000. A frame lost or doubled at a wrap would shift everything after
    // it.
    std::vector<uint32_t> expected = Range(0, 5000);
    Append(expected, Range(1000, 5000));
    Append(expected, Range(1000, 5000));
    Append(expected, Range(1000, 3000));
    EXPECT_EQ(expected, PlayedFrames(player, 0, expected.size()));
    // The right channel came along frame by frame.
    const Bytes &stream = DeviceOf(&player)->m_stream;
    // The wrap falls after 5000 frames, so place 5001 holds frame 1001. Byte 2 of a frame is the
    // low byte of the right sample: 0x3E9 ^ 0x5555 is 0x56BC, which gives 0xBC.
    EXPECT_EQ((1001 ^ 0x5555) & 0xFF, stream[5001 * kFrame + 2]);
    player.Stop();
    _wremove(path.c_str());
}

TEST_F(DecodingPlayer, LoopRegionsBehindThePositionOrInvertedWrapCleanly)
{
    const std::wstring path = WriteTemp(L"wrap.wav", WaveOf(RampPCM(16000)));
    {
        // The region is set after decoding passed its end: the piece
        // decoded next is cut to nothing and the sound wraps at once.
        KGLAudioDecodingPlayer player;
        ASSERT_EQ(0, player.OpenFile(OpenRead(path), true, KGLAudioPlayerInterface::modeOpenDynamicOnMemory));
        ASSERT_EQ(0, player.Play(0));
        RecordingDevice *pDevice = DeviceOf(&player);
        // Goes well past 5000, the end of the loop that is set below, while still inside the
        // decoded piece that ends at 8191.
        PumpUntil(player, 6500 * kFrame);
        const size_t before = pDevice->m_stream.size() / kFrame;
        ASSERT_GT(before, 5000u);
        // Nothing has wrapped yet, so the last frame number says where the device stands. Were it
        // 7499, the old piece would still owe 7500 to 8191.
        const uint32_t last = FrameNumbers(pDevice->m_stream).back();
        ASSERT_EQ(0, player.SetLoop(true, 1000, 5000));
        // What was decoded before plays out (up to the piece's end at
        // 8191), then the loop.
        std::vector<uint32_t> expected = Range(last + 1, 8192);
        Append(expected, Range(1000, 5000));
        Append(expected, Range(1000, 5000));
        Append(expected, Range(1000, 1200));
        EXPECT_EQ(expected, PlayedFrames(player, before, expected.size()));
    }
    {
        // A start at or after the end: the end becomes the sound's end.
        KGLAudioDecodingPlayer player;
        ASSERT_EQ(0, player.OpenFile(OpenRead(path), true, KGLAudioPlayerInterface::modeOpenDynamicOnMemory));
        // Start 5000 lies behind end 1000, so the end is moved to 16000 and the start is kept.
        ASSERT_EQ(0, player.SetLoop(true, 5000, 1000));
        ASSERT_EQ(0, player.Play(0));
        // The whole sound once, then 5000 to 15999, then the first 1000 frames of the next round:
        // 28000 frames in all.
        std::vector<uint32_t> expected = Range(0, 16000);
        Append(expected, Range(5000, 16000));
        Append(expected, Range(5000, 6000));
        EXPECT_EQ(expected, PlayedFrames(player, 0, expected.size()));
    }
    _wremove(path.c_str());
}

TEST_F(DecodingPlayer, StaticLoopWritesOnlyItsRegion)
{
    const Bytes pcm = RampPCM(8000);
    const std::wstring path = WriteTemp(L"static_loop.wav", WaveOf(pcm));
    KGLAudioDecodingPlayer player;
    ASSERT_EQ(0, player.Open(path.c_str(), KGLAudioPlayerInterface::modeOpenAuto, nullptr));
    ASSERT_EQ(KGLAudioDecodingPlayer::modeStatic, player.GetMode());
    ASSERT_EQ(0, player.SetLoop(true, 1000, 5000));
    ASSERT_EQ(0, player.Play(0));
    RecordingDevice *pDevice = DeviceOf(&player);
    // Only the loop is written, frames 1000 to 4999: 4000 * 4 = 16000 bytes, the number in the log
    // below.
    EXPECT_EQ(Bytes(pcm.begin() + 1000 * kFrame, pcm.begin() + 5000 * kFrame), pDevice->m_static);
    // The whole order of calls: the device is opened, filled and given its volumes before it
    // starts, so no sound is heard at a wrong volume. The looped static sound plays with flags 1,
    // where the streamed one without a loop further down gets 0.
    EXPECT_EQ((std::vector<std::string>{"Open", "WriteStatic 16000", "SetVolume 1.000 1.000", "Play 1"}),
              m_devices.log);
    // The same region again rewrites nothing; a new one is written anew.
    ASSERT_EQ(0, player.SetLoop(true, 1000, 5000));
    // Still the four calls from before.
    EXPECT_EQ(4u, m_devices.log.size());
    ASSERT_EQ(0, player.SetLoop(true, 7000, 9000));
    // The end at 9000 lies past the sound and is cut back to 8000, so 1000 frames are written.
    EXPECT_EQ(Bytes(pcm.begin() + 7000 * kFrame, pcm.end()), pDevice->m_static);
    // Clearing the loop keeps the buffer.
    const size_t calls = m_devices.log.size();
    ASSERT_EQ(0, player.SetLoop(false, -1, -1));
    EXPECT_EQ(calls, m_devices.log.size());
    _wremove(path.c_str());
}

TEST_F(DecodingPlayer, LoopPointsFromQMATags)
{
    const QMASoundInfo info = QMATest::LappedInfo(kQMALappedTransform, kQMAHuffman, 1, 8);
    const QMATest::Bytes file = QMATest::WriteSoundFile(info, QMATest::Signal(info, 6000), 500, 2,
                                                        L"#rewind-point\r\n1000\r\n#end-loop-point\r\n5000\r\n");
    // An empty result means the sound file could not be made; without this check the failure would
    // only show up when it is opened.
    ASSERT_FALSE(file.empty());
    KSystem::KSmartBuffer *pFile = new KSystem::KSmartBuffer;
    pFile->Write(file.data(), static_cast<uint32_t>(file.size()));
    pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    KGLAudioDecodingPlayer player;
    // The true hands the heap file to the player, so the test does not delete it.
    ASSERT_EQ(0, player.OpenFile(pFile, true, KGLAudioPlayerInterface::modeOpenAuto));
    ASSERT_EQ(KGLAudioDecodingPlayer::modeStatic, player.GetMode());
    KGLMediaOptionalInfo optional;
    ASSERT_EQ(0, player.GetAudioOptinalInfo(&optional));
    // Compares the whole flag word, so any flag beyond the two loop points would fail here.
    EXPECT_EQ(KGLMediaOptionalInfo::flagLoopStart | KGLMediaOptionalInfo::flagLoopEnd, optional.m_nFlags);
    // The two -1 values leave the loop points to the tags. There is no Play in this test: for a
    // static sound SetLoop itself opens the device and writes the region.
    ASSERT_EQ(0, player.SetLoop(true, -1, -1));
    // Mono 16-bit: frames 1000 to 4999.
    ASSERT_FALSE(m_devices.made.empty());
    // Entry 0 is "Open". Frames 1000 to 4999 of 2 bytes each make 8000 bytes.
    EXPECT_EQ("WriteStatic 8000", m_devices.log[1]);
}

TEST_F(DecodingPlayer, StreamEndsByItselfRestartsAtZeroAndReportsPositions)
{
    const Bytes pcm = RampPCM(3000);
    const std::wstring path = WriteTemp(L"end.wav", WaveOf(pcm));
    KGLAudioDecodingPlayer player;
    ASSERT_EQ(0, player.OpenFile(OpenRead(path), true, KGLAudioPlayerInterface::modeOpenDynamicRead));
    ASSERT_EQ(KGLAudioDecodingPlayer::modeStreamFile, player.GetMode());
    // A volume set before the sound player exists reaches it when prepared.
    ASSERT_EQ(0, player.SetVolume(0.5f, 0.25f));
    ASSERT_EQ(0, player.Play(0));
    EXPECT_TRUE(player.IsPlaying());
    // The volumes come after PrepareStream and before Play, and they are the ones set while there
    // was no device to take them.
    EXPECT_EQ((std::vector<std::string>{"Open", "PrepareStream", "SetVolume 0.500 0.250", "Play 0"}), m_devices.log);
    RecordingDevice *pDevice = DeviceOf(&player);
    // Pumps until the player stops of its own accord; the 200 rounds are only a limit.
    PumpUntil(player, size_t(-1), 200);
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_EQ("Stop", m_devices.log.back());
    // Exactly the samples of the file, with nothing added after the last frame.
    EXPECT_EQ(pcm, pDevice->m_stream);

    // Play after the end starts again at 0.
    ASSERT_EQ(0, player.Play(0));
    // The device keeps the first run's bytes, so the second run is found behind them, from frame
    // place 3000 on.
    PumpUntil(player, pcm.size() + 400 * kFrame);
    std::vector<uint32_t> frames = FrameNumbers(pDevice->m_stream);
    EXPECT_EQ(0u, frames[3000]);
    EXPECT_EQ(399u, frames[3399]);
    ASSERT_EQ(0, player.Stop());
    // Stop goes back to the start and does not keep the place that was reached.
    EXPECT_EQ(0, player.GetPosition());

    // The position while playing is the device's plus where play began.
    player.SeekPosition(500);
    EXPECT_EQ(500, player.GetPosition());
    ASSERT_EQ(0, player.Play(0));
    pDevice->m_nPosition = 123;
    // Play began at 500 and the device says 123, which gives 623.
    EXPECT_EQ(623, player.GetPosition());
    pDevice->Pump();
    // One request fills the device's room of 6000 bytes, so the last 6000 bytes are what this
    // request brought, and they begin at the sought frame.
    EXPECT_EQ(500u, FrameNumbers(Bytes(pDevice->m_stream.end() - 6000, pDevice->m_stream.end()))[0]);
    // Goes back to positions worked out from the bytes written.
    pDevice->m_nPosition = -1;

    // At most 16 volumes come back; the device's answer is kept.
    float volumes[20];
    // A value that is no volume marks the places GetVolume leaves untouched.
    for (float &v : volumes)
        v = -1.0f;
    // Changed behind the player's back: getting 0.75 and not the 0.5 set earlier shows that the
    // device is asked.
    pDevice->m_volumes[0] = 0.75f;
    ASSERT_EQ(0, player.GetVolume(volumes, 20));
    EXPECT_EQ(0.75f, volumes[0]);
    EXPECT_EQ(0.25f, volumes[1]);
    // The device fills the first two places only, so the 1.0 in place 15 comes from the player;
    // place 16 is past the limit and keeps its mark.
    EXPECT_EQ(1.0f, volumes[15]);
    EXPECT_EQ(-1.0f, volumes[16]);
    EXPECT_EQ(-1.0f, volumes[19]);

    // Pause and restart go to the device; restart needs a pause.
    EXPECT_EQ(1, player.Restart());
    EXPECT_EQ(0, player.Pause());
    EXPECT_TRUE(player.IsPaused());
    EXPECT_EQ(0, player.Restart());
    EXPECT_FALSE(player.IsPaused());
    player.Close();
    // Once closed, the player has no sound to pause.
    EXPECT_EQ(1, player.Pause());
    _wremove(path.c_str());
}

TEST_F(DecodingPlayer, ObserverHearsStartDataAndStop)
{
    const Bytes pcm = RampPCM(10000);
    const std::wstring path = WriteTemp(L"observed.wav", WaveOf(pcm));
    KGLAudioDecodingPlayer player;
    ASSERT_EQ(0, player.OpenFile(OpenRead(path), true, KGLAudioPlayerInterface::modeOpenDynamicOnMemory));
    CountingObserver observer;
    // The answer is false although the observer is taken: a streamed sound answers so, as in the
    // test of the open modes.
    EXPECT_FALSE(player.SetBufferObserver(&observer));
    ASSERT_EQ(0, player.Play(0));
    PumpUntil(player, size_t(-1), 400);
    EXPECT_FALSE(player.IsPlaying());
    // "data" stands once for a run of calls, so this checks the order and the next line the
    // amount.
    EXPECT_EQ((std::vector<std::string>{"start", "data", "stop"}), observer.events);
    EXPECT_EQ(pcm.size(), observer.bytes);
    EXPECT_EQ(pcm, DeviceOf(&player)->m_stream);
    // The cast is needed: the player has several base classes, and its reader part need not lie at
    // the address of the player itself.
    for (KGLAudioBufferReader *pReader : observer.readers)
        EXPECT_EQ(static_cast<KGLAudioBufferReader *>(&player), pReader);
    // The observer is declared after the player and destroyed before it, so the player has to let
    // go of it first.
    player.SetBufferObserver(nullptr);
    _wremove(path.c_str());
}

TEST_F(DecodingPlayer, InputStreamAndBufferReaderInEveryMode)
{
    const Bytes pcm = RampPCM(9000);
    const std::wstring path = WriteTemp(L"faces.wav", WaveOf(pcm));
    const int64_t modes[] = {KGLAudioPlayerInterface::modeOpenAuto, KGLAudioPlayerInterface::modeOpenDynamicOnMemory,
                             KGLAudioPlayerInterface::modeOpenDynamicRead};
    const int64_t expected[] = {1, 3, 4};
    // The same sound goes through the three modes: as an input stream it must behave alike, while
    // the buffer reader has data in static mode only.
    for (int i = 0; i < 3; ++i)
    {
        KGLAudioDecodingPlayer player;
        ASSERT_EQ(0, player.OpenFile(OpenRead(path), true, modes[i]));
        ASSERT_EQ(expected[i], player.GetMode());
        KGLAudioInputStream *pStream = player.GetAudioInputStream();
        ASSERT_NE(nullptr, pStream);
        KGLAudioPlayerInterface *pInterface = &player;
        EXPECT_TRUE(pInterface->IsKindOf(&KGLAudioInputStream::m_RuntimeClass));
        EXPECT_TRUE(pInterface->IsKindOf(&KGLAudioBufferReader::m_RuntimeClass));
        EXPECT_TRUE(pInterface->IsKindOf(&KGLSoundPlayerListener::m_RuntimeClass));
        // Both sides are turned into void pointers, so this compares addresses: the dynamic cast
        // has to land on the stream part and not on the start of the player.
        EXPECT_EQ(static_cast<void *>(pStream), pInterface->DynamicCast(&KGLAudioInputStream::m_RuntimeClass));
        KGLSoundFormat format = {};
        ASSERT_EQ(0, pStream->GetAudioFormat(&format));
        EXPECT_EQ(2u, format.channels);
        EXPECT_EQ(9000u, pStream->GetAudioLength());
        Bytes out(10 * kFrame);
        // Reading advances the position in frames, and the seek below counts in frames too.
        EXPECT_EQ(10u, pStream->ReadAudio(out.data(), 10));
        EXPECT_EQ(Range(0, 10), FrameNumbers(out));
        ASSERT_EQ(0, pStream->SeekAudio(4100));
        // Room for 5000 frames, more than the 4900 left between 4100 and 9000. The count asked for
        // next times 4 is 0x100000004, of which 32 bits would keep 4, a single frame.
        out.assign(size_t(5000) * kFrame, 0);
        // A count whose bytes pass 32 bits reads the rest, not a wrapped few.
        EXPECT_EQ(4900u, pStream->ReadAudio(out.data(), 0x40000001u)) << i;
        out.resize(size_t(4900) * kFrame);
        EXPECT_EQ(Range(4100, 9000), FrameNumbers(out)) << i;
        // At the end a read gives 0 frames and no error.
        EXPECT_EQ(0u, pStream->ReadAudio(out.data(), 10));

        uint8_t bytes[8] = {};
        if (expected[i] == 1)
        {
            EXPECT_EQ(pcm.size(), player.GetBufferLength());
            EXPECT_EQ(8u, player.ReadBuffer(bytes, 100 * kFrame, 8));
            EXPECT_EQ(0, std::memcmp(bytes, pcm.data() + 100 * kFrame, 8));
            // Offsets are in bytes: 4 bytes before the end, a request for 8 gives the 4 that are
            // left, and at the end itself it gives 0.
            EXPECT_EQ(4u, player.ReadBuffer(bytes, static_cast<uint32_t>(pcm.size()) - 4, 8));
            EXPECT_EQ(0u, player.ReadBuffer(bytes, static_cast<uint32_t>(pcm.size()), 8));
        }
        else
        {
            EXPECT_EQ(0u, player.GetBufferLength());
            EXPECT_EQ(0u, player.ReadBuffer(bytes, 0, 8));
        }
        KGLSoundFormat bufferFormat = {};
        EXPECT_EQ(0, player.GetBufferFormat(&bufferFormat));
        // pStream is a part of the player and not an object of its own, so it may still be used
        // after Close; it then answers 1 for errors and 0 for counts.
        player.Close();
        EXPECT_EQ(1, player.GetBufferFormat(&bufferFormat));
        EXPECT_EQ(1, pStream->GetAudioFormat(&format));
        EXPECT_EQ(0u, pStream->ReadAudio(out.data(), 10));
        EXPECT_EQ(1, pStream->SeekAudio(0));
    }
    _wremove(path.c_str());
}

TEST_F(DecodingPlayer, ClonesPlayTheSamePCMAndOutliveTheirSource)
{
    const Bytes pcm = RampPCM(9000);
    const std::wstring path = WriteTemp(L"clones.wav", WaveOf(pcm));
    {
        // A static clone shares the PCM and keeps it when the source goes.
        KGLAudioDecodingPlayer *pSource = new KGLAudioDecodingPlayer;
        ASSERT_EQ(0, pSource->Open(path.c_str(), KGLAudioPlayerInterface::modeOpenAuto, nullptr));
        KGLAudioPlayerInterface *pClone = pSource->ClonePlayer();
        ASSERT_NE(nullptr, pClone);
        EXPECT_TRUE(pClone->IsKindOf(&KGLAudioDecodingPlayer::m_RuntimeClass));
        KGLAudioDecodingPlayer *pStatic = static_cast<KGLAudioDecodingPlayer *>(pClone);
        EXPECT_EQ(KGLAudioDecodingPlayer::modeStatic, pStatic->GetMode());
        // Source and clone share the mutex as well as the samples, so it too must not go away with
        // the source.
        EXPECT_EQ(pSource->GetMutex(), pStatic->GetMutex());
        // The source goes before the clone has played at all, so whatever the clone needs it must
        // hold itself.
        pSource->Close();
        delete pSource;
        // Blocks of the freed size are taken and scribbled over.
        std::vector<KSystem::KArray<uint8_t>> scribbles(4);
        for (auto &scribble : scribbles)
        {
            // Had the shared samples been freed, one of these four blocks would probably land on
            // them, and the comparisons below would find 0xA5 instead of the ramp.
            scribble.Resize(static_cast<uint32_t>(pcm.size()));
            std::memset(scribble.GetBuffer(), 0xA5, pcm.size());
        }
        ASSERT_EQ(0, pClone->Play(0));
        EXPECT_EQ(pcm, DeviceOf(pClone)->m_static);
        // A new region is written from the shared PCM.
        ASSERT_EQ(0, pClone->SetLoop(true, 100, 9000));
        EXPECT_EQ(Bytes(pcm.begin() + 100 * kFrame, pcm.end()), DeviceOf(pClone)->m_static);
        Bytes out(pcm.size());
        EXPECT_EQ(pcm.size(), pStatic->ReadBuffer(out.data(), 0, static_cast<uint32_t>(out.size())));
        EXPECT_EQ(pcm, out);
        delete pClone;
    }
    const int64_t streamed[] = {KGLAudioPlayerInterface::modeOpenDynamicOnMemory,
                                KGLAudioPlayerInterface::modeOpenDynamicRead};
    for (int64_t flags : streamed)
    {
        KGLAudioDecodingPlayer source;
        ASSERT_EQ(0, source.OpenFile(OpenRead(path), true, flags));
        KGLAudioPlayerInterface *pClone = source.ClonePlayer();
        ASSERT_NE(nullptr, pClone) << flags;
        // For these two flags the resulting mode has the same number as the flag, 3 and 4, so they
        // can be compared directly.
        EXPECT_EQ(flags, static_cast<KGLAudioDecodingPlayer *>(pClone)->GetMode());
        // The source has moved on; the clone starts from the beginning.
        Bytes skip(100 * kFrame);
        // Reads and plays on the source first: a position shared between the two would make the
        // clone start somewhere other than at 0.
        source.ReadAudio(skip.data(), 100);
        source.SeekAudio(0);
        ASSERT_EQ(0, source.Play(0));
        PumpUntil(source, size_t(-1), 400);
        // Closes the source before the clone plays, so a clone that leaned on the source's file or
        // decoder would fail here.
        source.Close();
        ASSERT_EQ(0, pClone->Play(0));
        PumpUntil(*static_cast<KGLAudioDecodingPlayer *>(pClone), size_t(-1), 400);
        EXPECT_EQ(pcm, DeviceOf(pClone)->m_stream) << flags;
        delete pClone;
    }
    KGLAudioDecodingPlayer closed;
    EXPECT_EQ(nullptr, closed.ClonePlayer());
    _wremove(path.c_str());
}

namespace {

// A decoder of test files "FAKE" + claimed length + real frames: it
// announces the claimed length and decodes a ramp of the real frames.
class ClaimingDecoder : public KGLAudioDecoderInterface
{
public:
    // Claims no extension and refuses paths, so it is reached only through an open file, by its
    // contents.
    bool IsSupportedExtension(const wchar_t *) override { return false; }
    KGLAudioDecoderInterface *CreateInstance() override { return new ClaimingDecoder; }
    int Open(const wchar_t *, KSystem::KEnvironmentInterface *) override { return 1; }
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile) override
    {
        uint8_t header[16] = {};
        const uint64_t at = pFile->GetPosition();
        if (pFile->Read(header, 16) != 16 || std::memcmp(header, "FAKE", 4) != 0)
        {
            // Puts the file back where it stood, so a refused file can be offered to the next
            // decoder.
            pFile->Seek(static_cast<int64_t>(at), KSystem::KFileInterface::seekBegin);
            return 1;
        }
        // The header is 4 bytes of mark, 8 of claimed length and 4 of real length, 16 in all, as
        // ClaimingFile writes it. Copying avoids reading numbers at places that may not be aligned
        // for them.
        std::memcpy(&m_nClaimed, header + 4, 8);
        std::memcpy(&m_nReal, header + 12, 4);
        // Kept only to be deleted later: the frames are computed, so the file is not read again.
        m_pOwned = bDeleteFile ? pFile : nullptr;
        return 0;
    }
    int Close() override
    {
        delete m_pOwned;
        // Set to null so that a second Close, such as the one from the destructor, deletes
        // nothing.
        m_pOwned = nullptr;
        return 0;
    }
    ~ClaimingDecoder() override { Close(); }
    int GetFormat(KGLSoundFormat &format) override
    {
        format = {0, 8000, 2, 16};
        return 0;
    }
    int GetOptinalInfo(KGLAudioDecoderInfo &info) override
    {
        ClearInfo(info);
        return 0;
    }
    int64_t GetTotalLength() override { return m_nClaimed; }
    int SeekPosition(int64_t n) override
    {
        // Bounded by the real length, not the claimed one; seeking exactly to the real end is
        // allowed and leaves nothing to decode.
        if (n < 0 || n > m_nReal)
            return 1;
        m_nNext = static_cast<uint32_t>(n);
        return 0;
    }
    uint32_t DecodeNext() override
    {
        // Pieces of at most 1000 frames: 3000 real frames give three pieces, and after them 0
        // bytes, which is how the player learns that the sound is over.
        const uint32_t n = m_nReal - m_nNext < 1000 ? m_nReal - m_nNext : 1000;
        // Starts the ramp at the next frame number, so pieces join up without a break.
        m_piece = RampPCM(n, m_nNext);
        m_nNext += n;
        return static_cast<uint32_t>(m_piece.size());
    }
    uint32_t ReadDecodedBuffer(void *p, uint32_t nBytes, uint32_t nOffset) override
    {
        if (nOffset >= m_piece.size())
            return 0;
        // Cut to what the current piece still holds from the offset on; the check above keeps the
        // subtraction from going below zero.
        const uint32_t n = std::min<uint32_t>(nBytes, static_cast<uint32_t>(m_piece.size()) - nOffset);
        std::memcpy(p, m_piece.data() + nOffset, n);
        return n;
    }

private:
    int64_t m_nClaimed = 0;
    uint32_t m_nReal = 0;
    uint32_t m_nNext = 0;
    Bytes m_piece;
    KSystem::KFileInterface *m_pOwned = nullptr;
};

KSystem::KSmartBuffer *ClaimingFile(int64_t claimed, uint32_t real)
{
    // The file is the bare header. The caller takes it over, and the tests give it to the player
    // with true.
    KSystem::KSmartBuffer *pFile = new KSystem::KSmartBuffer;
    pFile->Write("FAKE", 4);
    pFile->Write(&claimed, 8);
    pFile->Write(&real, 4);
    pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    return pFile;
}

class ClaimingPlayer : public DecodingPlayer
{
protected:
    void SetUp() override
    {
        DecodingPlayer::SetUp();
        // Comes after the base SetUp, which makes the registry. Being registered last, this
        // decoder is asked first, and it turns other files away by their mark.
        KGLAudioDecoderManager::RegisterDecoder(new ClaimingDecoder);
    }
    void TearDown() override
    {
        // The registry as the start-up makes it.
        KGLAudioDecoderManager::Release();
        KGLAudioDecoderManager::Initialize();
        DecodingPlayer::TearDown();
    }
};

} // namespace

TEST_F(ClaimingPlayer, ALengthBeyond32BitsStreamsEvenWhenStaticIsAsked)
{
    // 2^30 + 1000 frames of 4 bytes: the size wraps in 32 bits to 4000.
    KGLAudioDecodingPlayer player;
    ASSERT_EQ(0, player.OpenFile(ClaimingFile((int64_t(1) << 30) + 1000, 3000), true,
                                 KGLAudioPlayerInterface::modeOpenStatic));
    // 2^30 * 4 is 2^32, so a 32-bit size would keep only the 4000 bytes of the extra 1000 frames.
    // The sound is streamed instead, although a static one was asked for.
    EXPECT_EQ(KGLAudioDecodingPlayer::modeStreamFile, player.GetMode());
    EXPECT_EQ((int64_t(1) << 30) + 1000, player.GetTotalLength());
    Bytes out(size_t(3000) * kFrame);
    // The length is a mere claim: the read gives the 3000 frames that really exist.
    EXPECT_EQ(3000u, player.ReadAudio(out.data(), 3000));
    EXPECT_EQ(Range(0, 3000), FrameNumbers(out));
}

TEST_F(ClaimingPlayer, ASoundEndingBeforeItsLengthStillStops)
{
    KGLAudioDecodingPlayer player;
    // Claims 5000 frames and delivers 3000, so a player that waited for its position to reach the
    // announced length would never stop.
    ASSERT_EQ(0, player.OpenFile(ClaimingFile(5000, 3000), true, KGLAudioPlayerInterface::modeOpenDynamicRead));
    ASSERT_EQ(0, player.Play(0));
    PumpUntil(player, size_t(-1), 200);
    EXPECT_FALSE(player.IsPlaying());
    // The 2000 missing frames are not made up with silence.
    EXPECT_EQ(RampPCM(3000), DeviceOf(&player)->m_stream);
}

namespace {

class DirectSoundPlayback : public ::testing::Test
{
protected:
    // These tests need the whole library started, not just the decoder registry, as they play on
    // the real sound device.
    static void SetUpTestSuite() { KovaraGL::Initialize(); }
    static void TearDownTestSuite() { KovaraGL::Finalize(); }
};

} // namespace

TEST_F(DirectSoundPlayback, AHalfSecondSoundPlaysToItsEnd)
{
    // With no factory set, players make the real device instead of a recording one, so DeviceOf
    // must not be used here.
    KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr);
    KGLAudioDecoderManager::Initialize();
    // 22050 frames at 44100 a second last half a second.
    const std::wstring path = WriteTemp(L"smoke.wav", WaveOf(RampPCM(22050, 0), 44100));
    const int64_t modes[] = {KGLAudioPlayerInterface::modeOpenAuto, KGLAudioPlayerInterface::modeOpenDynamicRead};
    for (int64_t flags : modes)
    {
        KGLAudioDecodingPlayer player;
        ASSERT_EQ(0, player.Open(path.c_str(), flags, nullptr));
        ASSERT_EQ(0, player.Play(0)) << flags;
        EXPECT_TRUE(player.IsPlaying()) << flags;
        // Real time: half a second, with a generous bound for a slow machine.
        for (int i = 0; i < 1000 && player.IsPlaying(); ++i)
            ::Sleep(10);
        // The loop above waits at most 1000 times 10 ms, about ten seconds, so a sound that never
        // ends fails here and does not hang the run.
        EXPECT_FALSE(player.IsPlaying()) << flags;
    }
    _wremove(path.c_str());
}
