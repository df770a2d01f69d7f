// The graphics library's start-up and shut-down with recording hooks: order,
// counting, the registries' lives and the standard files.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_buffered_file.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_startup.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// Each hook appends one line per call, so a single comparison of this vector checks both the order
// of the steps and how often they ran.
std::vector<std::string> g_log;
int g_systemShutDowns = 0;
// Filled with what SetStartupHook returns when the counter goes in, so that the counter can pass
// the call on and the test can put the old hook back.
KSystem::KStartupHookFunc g_previousStopHook = nullptr;

// Counts the system library's outermost shut-downs (then runs the hook that
// was installed before).
void CountSystemShutDown()
{
    ++g_systemShutDowns;
    if (g_previousStopHook != nullptr)
        g_previousStopHook();
}

void Record(const char *what) { g_log.push_back(what); }

// The target name is logged as its length and the code of its first character, because that code
// need not fit a narrow string: "remap Default 8 65325" stands for eight wide characters, the
// first of them 65325.
void RemapHook(const wchar_t *from, const wchar_t *to)
{
    std::string text = "remap ";
    // Narrowing character by character loses nothing for the ASCII source names the tests expect.
    for (const wchar_t *p = from; *p != 0; ++p)
        text += static_cast<char>(*p);
    text += " " + std::to_string(std::wcslen(to)) + " " + std::to_string(static_cast<unsigned>(to[0]));
    g_log.push_back(text);
}

int FormatHook(const KGLSoundFormat &f)
{
    g_log.push_back("format " + std::to_string(f.format) + " " + std::to_string(f.frequency) + " " +
                    std::to_string(f.channels) + " " + std::to_string(f.bitsPerSample));
    return 0;
}

// The records the tests install for every hooked step.
const KGLStartupHook kProcessorHook = {[] { Record("processor start"); }, [] { Record("processor stop"); }};
const KGLStartupHook kAudioHook = {[] { Record("audio start"); }, [] { Record("audio stop"); }};
// With a null start half the step logs nothing at start-up, so it shows up only among the stop
// lines.
const KGLStartupHook kFontsHook = {nullptr, [] { Record("fonts stop"); }};
const KGLStartupHook kSoundHook = {nullptr, [] { Record("sound stop"); }};
const KGLStartupHook kMenusHook = {nullptr, [] { Record("menus stop"); }};
const KGLFontHook kFontHook = {&RemapHook};
const KGLSoundDeviceHook kSoundDeviceHook = {&FormatHook};

// Hooks, registries and the start-up count are process-wide, so each test gets the recording hooks
// in SetUp and hands the earlier state of the hooks back in TearDown.
class Startup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_log.clear();
        // The hooks the areas installed at static initialisation come back
        // after each test.
        for (int step = 0; step < startupStepCount; ++step)
            m_saved[step] = GetStartupHook(step);
        m_savedFontHook = GetFontHook();
        m_savedSoundDeviceHook = GetSoundDeviceHook();
        // A registry that already exists is kept by the start-up as it is, so leftovers go first;
        // otherwise the encoders found at index 0 and 1 could come from earlier code.
        KGLImageDecoderManager::Release();
        KGLImageEncoderManager::Release();
        SetStartupHook(startupProcessor, &kProcessorHook);
        SetStartupHook(startupAudioDecoders, &kAudioHook);
        SetStartupHook(startupFonts, &kFontsHook);
        SetStartupHook(startupSoundDevice, &kSoundHook);
        SetStartupHook(startupMenuCommands, &kMenusHook);
        SetFontHook(&kFontHook);
        SetSoundDeviceHook(&kSoundDeviceHook);
    }
    void TearDown() override
    {
        // All hooks come out before the remaining start-ups are closed, so neither the recorders
        // nor the saved hooks are called by that clean-up. The saved ones return only once the
        // count is 0.
        for (int step = 0; step < startupStepCount; ++step)
            SetStartupHook(step, nullptr);
        SetFontHook(nullptr);
        SetSoundDeviceHook(nullptr);
        // A failed ASSERT leaves a test early with start-ups still open; closing them here lets
        // the next test begin from a count of 0.
        while (g_countRefKovaraGL > 0)
            Finalize();
        for (int step = 0; step < startupStepCount; ++step)
            SetStartupHook(step, m_saved[step]);
        SetFontHook(m_savedFontHook);
        SetSoundDeviceHook(m_savedSoundDeviceHook);
    }

    const KGLStartupHook *m_saved[startupStepCount] = {};
    const KGLFontHook *m_savedFontHook = nullptr;
    const KGLSoundDeviceHook *m_savedSoundDeviceHook = nullptr;
};

} // namespace

TEST_F(Startup, NestedStartUpsAndTheOrderOfSteps)
{
    ASSERT_EQ(0, g_countRefKovaraGL);
    // While the test holds a start-up of the system library, balanced
    // start-ups and shut-downs of the graphics library never end it.
    KSystem::Initialize();
    g_systemShutDowns = 0;
    // The counter is installed while the test's own system start-up is open, so a call to it would
    // mean that the graphics library had closed the system library too early.
    g_previousStopHook = KSystem::SetStartupHook(KSystem::hookStopStockThreads, CountSystemShutDown);
    // Only the first of the two calls runs the steps. The second just raises the count to 2, which
    // is why the log below holds one set of lines.
    Initialize();
    Initialize();
    EXPECT_EQ(2, g_countRefKovaraGL);
    // The font hook is called twice, once for each source name, after the audio step and before
    // the sound format is handed over.
    const std::vector<std::string> started = {
        "processor start", "audio start", "remap Default 8 65325", "remap FixedDefault 7 65325", "format 0 44100 2 16",
    };
    EXPECT_EQ(started, g_log);
    ASSERT_NE(nullptr, KGLImageDecoderManager::m_arrayImageDecoder);
    ASSERT_NE(nullptr, KGLImageEncoderManager::m_arrayImageEncoder);
    // Checking fixed indexes pins the order of registration, not just the presence of the two
    // encoders.
    EXPECT_STREQ("KovaraGL::KGLQDImageEncoder", (*KGLImageEncoderManager::m_arrayImageEncoder)[0]->GetClassName());
    EXPECT_STREQ("KovaraGL::KGLWindowsBitmapEncoder", (*KGLImageEncoderManager::m_arrayImageEncoder)[1]->GetClassName());
    EXPECT_EQ(0, cout.m_nEncoding);
    EXPECT_EQ(0, cin.m_nEncoding);

    // The inner shut-down only lowers the count from 2 to 1: no stop hook runs and both registries
    // stay.
    Finalize();
    EXPECT_EQ(1, g_countRefKovaraGL);
    EXPECT_EQ(started, g_log);
    EXPECT_NE(nullptr, KGLImageDecoderManager::m_arrayImageDecoder);
    EXPECT_NE(nullptr, KGLImageEncoderManager::m_arrayImageEncoder);

    Finalize();
    EXPECT_EQ(0, g_countRefKovaraGL);
    EXPECT_EQ(nullptr, KGLImageDecoderManager::m_arrayImageDecoder);
    EXPECT_EQ(nullptr, KGLImageEncoderManager::m_arrayImageEncoder);
    std::vector<std::string> all = started;
    // The stops are not the starts reversed: the audio step stops before the sound and menu steps,
    // while the processor step, first to start, is the last to stop.
    for (const char *s : {"fonts stop", "audio stop", "sound stop", "menus stop", "processor stop"})
        all.push_back(s);
    EXPECT_EQ(all, g_log);

    // Refused: no start-up is open.
    Finalize();
    // The count stays at 0 instead of going to -1, so a surplus shut-down cannot swallow the next
    // start-up.
    EXPECT_EQ(0, g_countRefKovaraGL);
    EXPECT_EQ(all, g_log);

    // A restart builds everything again.
    g_log.clear();
    Initialize();
    EXPECT_EQ(started, g_log);
    EXPECT_NE(nullptr, KGLImageEncoderManager::m_arrayImageEncoder);
    Finalize();
    // Read before the test's own KSystem::Finalize, which is not part of what is being counted.
    // The old hook also goes back before that call.
    EXPECT_EQ(0, g_systemShutDowns);
    KSystem::SetStartupHook(KSystem::hookStopStockThreads, g_previousStopHook);
    KSystem::Finalize();
}

TEST_F(Startup, RegistriesMadeBeforeAreKeptAndStepsWithoutHooksAreSkipped)
{
    for (int step = 0; step < startupStepCount; ++step)
        SetStartupHook(step, nullptr);
    SetFontHook(nullptr);
    SetSoundDeviceHook(nullptr);
    // An encoder registry a caller made first is neither replaced nor
    // refilled.
    KGLImageEncoderManager::m_arrayImageEncoder = new KSystem::KObjectArray<KGLImageEncoderInterface>();
    // Comparing addresses tells the caller's array from a new one of equal content. The shut-down
    // clears the registry pointer for this array as well, so the address is not used after
    // Finalize.
    auto *mine = KGLImageEncoderManager::m_arrayImageEncoder;
    Initialize();
    EXPECT_EQ(mine, KGLImageEncoderManager::m_arrayImageEncoder);
    EXPECT_EQ(0u, mine->GetLength());
    EXPECT_TRUE(g_log.empty());
    Finalize();
    EXPECT_EQ(nullptr, KGLImageEncoderManager::m_arrayImageEncoder);
}

TEST_F(Startup, StandardOutputWritesShiftJIS)
{
    // The start-up's "<stdout>" is the process's standard output as it is
    // then: a pipe here.
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    // The handle is swapped only around Initialize, since that is when the library picks it up;
    // the test runner's own output is back on the real handle straight after.
    const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    Initialize();
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
    // Three characters of two bytes each plus the line end make the eight bytes expected below.
    cout << L"\u65E5\u672C\u8A9E\r\n";
    EXPECT_EQ(0, cout.Flush());
    Finalize();
    ::CloseHandle(writeEnd);
    std::vector<uint8_t> bytes;
    uint8_t buffer[64];
    DWORD got = 0;
    // ReadFile fails once the pipe is empty and its write end is closed, and that ends the loop.
    // With a write handle still open it would wait for ever, so the close has to come first.
    while (::ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got != 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    ::CloseHandle(readEnd);
    EXPECT_EQ((std::vector<uint8_t>{0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA, '\r', '\n'}), bytes);
}
