// Wave sounds: RIFF WAVE files loaded (chunks before "fmt ", odd chunks with
// their pad bytes, refused headers and the limits) and saved (every write
// checked); the pieces a sound hands its server, once and looped; the play
// position across loop wraps; the end event and notification; the gains of
// the 3D sound effect.
#include "legacy/sound/n3d_sound_effect.h"
#include "tests/legacy/sound/sound_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace LegacySoundTest;

namespace {

// The bytes are taken by value and the file is a local, so both are gone when this returns. The
// tests read GetData() and GetFormat() afterwards, so what the sound holds must not point into
// them.
NSLResult LoadBytes(NWaveSound &sound, Bytes bytes)
{
    NMemoryFile file;
    file.Attach(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return sound.LoadWaveFile(&file);
}

std::string Text(NSLResult r)
{
    return r == 0 ? std::string("0") : std::string(nslGetResultText(r));
}

} // namespace

TEST(LegacyWaveFile, LoadsChunksBeforeTheFormatAndOddChunksWithTheirPadBytes)
{
    const Bytes data = Ramp16(100, 2);
    // "LIST" of 5 bytes and "fact" of 3 bytes are odd: their pad bytes must
    // be skipped with them.
    const Bytes file = Wave({{"LIST", {'I', 'N', 'F', 'O', 'x'}},
                             {"fmt ", FmtBody(WAVE_FORMAT_PCM, 2, 22050, 16, 4)},
                             {"fact", {1, 2, 3}},
                             {"data", data}});
    NWaveSound sound;
    ASSERT_EQ(Text(LoadBytes(sound, file)), "0");
    EXPECT_EQ(sound.GetFormatSize(), 16u);
    EXPECT_EQ(sound.GetFormat()->nChannels, 2);
    EXPECT_EQ(sound.GetFormat()->nSamplesPerSec, 22050u);
    // A 16-byte format body ends just before cbSize, which starts at byte 16 of WAVEFORMATEX, so
    // this 0 does not come from the file.
    EXPECT_EQ(sound.GetFormat()->cbSize, 0);
    ASSERT_EQ(sound.GetDataBytes(), data.size());
    EXPECT_EQ(0, std::memcmp(sound.GetData(), data.data(), data.size()));
}

TEST(LegacyWaveFile, RefusesDamagedHeadersAndSizesBeyondTheLimits)
{
    const Bytes data = Ramp16(10, 1);
    const Bytes pcm = FmtBody(WAVE_FORMAT_PCM, 1, 8000, 16, 2);
    Bytes truncated = Wave({{"fmt ", pcm}, {"data", data}});
    // Ten bytes end inside the 12-byte RIFF header ("RIFF", size, "WAVE"), so reading the header
    // itself comes up short.
    truncated.resize(10);
    Bytes shortFormat = Wave({{"fmt ", pcm}});
    // The format body is the last thing in this file: cutting 6 bytes leaves 10 of the 16 that its
    // chunk header announces.
    shortFormat.resize(shortFormat.size() - 6);
    // The message tells which step refused the file: short reads of the RIFF header, the format
    // and the data each have their own. A third chunk value replaces the size written in the chunk
    // header; the sixth and seventh FmtBody arguments set the body size and cbSize. In a body of
    // 20 bytes, 2 are left after the 18 of WAVEFORMATEX, so a cbSize of 3 reaches one byte too
    // far.
    struct Case
    {
        const char *name;
        Bytes file;
        const char *message;
    } cases[] = {
        {"truncated", truncated, NWaveSound::HeaderReadMessage()},
        {"not RIFF",
         [&] {
             Bytes b = Wave({{"fmt ", pcm}});
             b[3] = 'X';
             return b;
         }(),
         NWaveSound::BadHeaderMessage()},
        {"no format", Wave({{"data", data}}), NWaveSound::BadHeaderMessage()},
        {"no data", Wave({{"fmt ", pcm}, {"LIST", {1, 2}}}), NWaveSound::BadDataHeaderMessage()},
        {"format of 12", Wave({{"fmt ", FmtBody(1, 1, 8000, 16, 2, 12)}, {"data", data}}),
         NWaveSound::BadHeaderMessage()},
        {"format of 70000", Wave({{"fmt ", FmtBody(1, 1, 8000, 16, 2, 70000)}, {"data", data}}),
         NWaveSound::BadHeaderMessage()},
        {"format cut short", shortFormat, NWaveSound::FormatReadMessage()},
        {"no channels", Wave({{"fmt ", FmtBody(1, 0, 8000, 16, 2)}, {"data", data}}), NWaveSound::BadHeaderMessage()},
        {"rate 0", Wave({{"fmt ", FmtBody(1, 1, 0, 16, 2)}, {"data", data}}), NWaveSound::BadHeaderMessage()},
        {"align 0", Wave({{"fmt ", FmtBody(1, 1, 8000, 16, 0)}, {"data", data}}), NWaveSound::BadHeaderMessage()},
        {"12-bit PCM", Wave({{"fmt ", FmtBody(1, 1, 8000, 12, 2)}, {"data", data}}), NWaveSound::BadHeaderMessage()},
        {"14-byte PCM", Wave({{"fmt ", FmtBody(1, 1, 8000, 16, 2, 14)}, {"data", data}}),
         NWaveSound::BadHeaderMessage()},
        {"cbSize past the chunk", Wave({{"fmt ", FmtBody(0x11, 1, 8000, 4, 256, 20, 3)}, {"data", data}}),
         NWaveSound::BadHeaderMessage()},
        {"data of 0xFFFFFFF0", Wave({{"fmt ", pcm}, {"data", data, 0xFFFFFFF0}}), NWaveSound::DataReadMessage()},
        {"skip past the end", Wave({{"JUNK", {1, 2}, 0x7FFFFFF0}, {"fmt ", pcm}}), NWaveSound::BadHeaderMessage()},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        NWaveSound sound;
        EXPECT_EQ(Text(LoadBytes(sound, c.file)), c.message);
        // A refusal leaves nothing behind, even where a valid format came first: in "no data" and
        // "data of 0xFFFFFFF0" GetFormat() is null too.
        EXPECT_EQ(sound.GetData(), nullptr);
        EXPECT_EQ(sound.GetFormat(), nullptr);
    }
}

TEST(LegacyWaveFile, SavesWhatLoadsBackAndReportsAShortWrite)
{
    const Bytes data = Ramp16(500, 1);
    NWaveSound sound;
    ASSERT_EQ(LoadBytes(sound, Wave({{"fmt ", FmtBody(WAVE_FORMAT_PCM, 1, 11025, 16, 2)}, {"data", data}})), 0);
    NMemoryFile out;
    ASSERT_EQ(out.Create(4096), 0);
    ASSERT_EQ(sound.SaveWaveFile(&out), 0);
    Bytes saved(out.GetLength());
    out.Seek(0, NSLFileObject::FromBegin);
    out.Read(saved.data(), static_cast<uint32_t>(saved.size()));
    // 12 bytes of RIFF header, 8 + 16 for the format chunk and 8 + 1000 for the data chunk make
    // 1044. The RIFF size at offset 4 leaves out the first 8 bytes, hence 1036; offset 16 is the
    // size field of the format chunk.
    ASSERT_EQ(saved.size(), 1044u);
    EXPECT_EQ(Get32(saved, 4), 1036u);
    EXPECT_EQ(Get32(saved, 16), 16u);
    NWaveSound again;
    ASSERT_EQ(LoadBytes(again, saved), 0);
    ASSERT_EQ(again.GetDataBytes(), 1000u);
    EXPECT_EQ(0, std::memcmp(again.GetData(), data.data(), 1000));

    // A file that takes only part of it (a full disk) is a failure.
    std::vector<uint8_t> room(600);
    // The 44 bytes of headers fit into 600, so it is the write of the 1000 data bytes that finds
    // only 556 free.
    NMemoryFile full;
    full.Attach(room.data(), static_cast<uint32_t>(room.size()));
    EXPECT_EQ(sound.SaveWaveFile(&full), 1);
}

TEST(LegacyWaveSound, HandsOutOneBufferOnceAndPiecesWhenLooping)
{
    const WAVEFORMATEX format = Pcm(1, 22050, 16);
    const Bytes data = Ramp16(10000, 1);
    {
        RecordingServer server;
        NWaveSound sound(&server);
        ASSERT_EQ(sound.SetData(&format, data.data(), static_cast<uint32_t>(data.size())), 0);
        ASSERT_EQ(sound.Play(false, nullptr), 0);
        EXPECT_EQ(sound.GetNextBuffer(&server), nullptr);
        // Finished means that nothing more will be handed out: it is true here although no buffer
        // has been reported done.
        EXPECT_TRUE(sound.IsFinished());
        EXPECT_EQ(server.m_lengths, (std::vector<uint32_t>{20000}));
    }
    {
        RecordingServer server;
        NWaveSound sound(&server);
        sound.SetData(&format, data.data(), static_cast<uint32_t>(data.size()));
        // Play hands out the whole sound first; the pieces of 8192 bytes come from GetNextBuffer.
        // A piece stops at the loop end instead of running across it: 8192 + 8192 + 3616 = 20000,
        // then the next pass starts with a full piece.
        ASSERT_EQ(sound.Play(0, true, nullptr), 0);
        for (int i = 0; i < 4; ++i)
            ASSERT_NE(sound.GetNextBuffer(&server), nullptr);
        EXPECT_EQ(server.m_lengths, (std::vector<uint32_t>{20000, 8192, 8192, 3616, 8192}));
    }
    {
        RecordingServer server;
        NWaveSound sound(&server);
        sound.SetData(&format, data.data(), static_cast<uint32_t>(data.size()));
        // Here the first buffer is a piece too. 22050 / 8 rounds down to 2756 samples, or 5512
        // bytes; three pieces take 16536 of the 20000 bytes and leave 3464 before the wrap.
        ASSERT_EQ(sound.PlayRange(0, -1, true, 0), 0);
        for (int i = 0; i < 4; ++i)
            ASSERT_NE(sound.GetNextBuffer(&server), nullptr);
        // Eighth-of-a-second pieces: 2756 samples.
        EXPECT_EQ(server.m_lengths, (std::vector<uint32_t>{5512, 5512, 5512, 3464, 5512}));
    }
    {
        // A loop start at the end finishes at the first wrap.
        RecordingServer server;
        NWaveSound sound(&server);
        sound.SetData(&format, data.data(), static_cast<uint32_t>(data.size()));
        // Play succeeds because the first pass has all 10000 samples. The next would run from
        // 10000 to 10000, so null comes back instead of empty buffers without end.
        ASSERT_EQ(sound.Play(10000, true, nullptr), 0);
        EXPECT_EQ(sound.GetNextBuffer(&server), nullptr);
        EXPECT_TRUE(sound.IsFinished());
    }
}

TEST(LegacyWaveSound, PlayPositionFollowsTheLoopWraps)
{
    const WAVEFORMATEX format = Pcm(1, 22050, 16);
    const Bytes data = Ramp16(10000, 1);
    RecordingServer server;
    NWaveSound sound(&server);
    sound.SetData(&format, data.data(), static_cast<uint32_t>(data.size()));
    // The loop starts at 2000 and the first pass at 500, so that pass lasts 9500 samples and each
    // later one 10000 - 2000 = 8000.
    ASSERT_EQ(sound.Play(2000, true, nullptr, 33, 500), 0);
    server.m_position = 1200;
    EXPECT_EQ(sound.GetPlayPosition(), 1700u);        // first pass: start + p
    ASSERT_NE(sound.GetNextBuffer(&server), nullptr); // the wrap is handed out: played 9500
    // With the wrap handed out, a server position below 9500 still lies in the first pass and
    // counts back from the end: at 5000, 4500 samples remain, giving 5500. At exactly 9500 the
    // answer is the loop start, not the end; 12000 is 2500 samples further, giving 4500.
    struct Row
    {
        uint64_t p;
        uint32_t expected;
    } rows[] = {{5000, 10000 - 4500 % 8000}, {9400, 10000 - 100}, {9500, 2000}, {12000, 4500}};
    for (const Row &row : rows)
    {
        server.m_position = row.p;
        EXPECT_EQ(sound.GetPlayPosition(), row.expected) << row.p;
    }
}

TEST(LegacyWaveSound, TheLastBufferDoneSetsTheEventAndPostsTheMessage)
{
    const WAVEFORMATEX format = Pcm(1, 22050, 16);
    const Bytes data = Ramp16(100, 1);
    RecordingServer server;
    NWaveSound sound(&server);
    sound.SetData(&format, data.data(), static_cast<uint32_t>(data.size()));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A message-only window can receive posted messages, and as this thread creates it, the
    // PeekMessageW below looks in the right queue.
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    sound.m_hWndNotify = window;
    sound.m_msgNotify = WM_USER + 77;
    sound.m_lParamNotify = 1234;
    ASSERT_EQ(sound.Play(false, event), 0);
    wavehdr_tag *only = server.m_headers.at(0);
    // The request that returns null comes before the done call: by then no further buffer is to
    // follow, so the one reported next is the last.
    EXPECT_EQ(sound.GetNextBuffer(&server), nullptr);
    sound.OnBufferDone(only, only->lpData, only->dwBufferLength);
    EXPECT_FALSE(sound.IsPlaying());
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, window, WM_USER + 77, WM_USER + 77, PM_REMOVE));
    EXPECT_EQ(msg.wParam, reinterpret_cast<WPARAM>(&sound));
    EXPECT_EQ(msg.lParam, 1234);
    DestroyWindow(window);
    CloseHandle(event);
}

TEST(Legacy3DSoundEffect, GainsFromDistancePanAndMovement)
{
    RecordingServer server;
    N3DSoundEffect effect(&server);
    // The expected values fit a gain of 1 / distance, shared out as 1 - pan on the left and 1 +
    // pan on the right. Movement adds the speed away to the distance: 1 / (1 + 1) = 0.5 going
    // away, 1 / (2 - 1) = 1 coming closer. At distance 0, where there is no quotient, both gains
    // are 1.
    struct Row
    {
        const char *name;
        float position[3];
        float velocity[3];
        double left;
        double right;
    } rows[] = {
        {"ahead at the reference", {0, 0, 1}, {0, 0, 0}, 1.0, 1.0},
        {"ahead at twice", {0, 0, 2}, {0, 0, 0}, 0.5, 0.5},
        {"fully right", {1, 0, 0}, {0, 0, 0}, 0.0, 2.0},
        {"moving away", {0, 0, 1}, {0, 0, 1}, 0.5, 0.5},
        {"moving towards", {0, 0, 2}, {0, 0, -1}, 1.0, 1.0},
        {"at the listener", {0, 0, 0}, {0, 0, 0}, 1.0, 1.0},
    };
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.name);
        effect.SetVelocity(row.velocity);
        // The false keeps the velocity set just before; true would replace it with the step from
        // the previous row's position.
        effect.SetPosition(row.position, false);
        ASSERT_EQ(effect.Update(), 0);
        ASSERT_FALSE(server.m_gains.empty());
        EXPECT_NEAR(server.m_gains.back()[0], row.left, 1e-6);
        EXPECT_NEAR(server.m_gains.back()[1], row.right, 1e-6);
    }
    // SetPosition with movement takes the step as the velocity.
    const float from[3] = {0, 0, 1};
    const float to[3] = {0, 0, 2};
    // This call only sets the starting point; the next one then steps 2 - 1 = 1 along z.
    effect.SetPosition(from, false);
    effect.SetPosition(to, true);
    EXPECT_FLOAT_EQ(effect.m_vVelocity[2], 1.0f);
}
