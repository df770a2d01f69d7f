#include "common/kovaragl/kgl_startup.h"

#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_interlocked.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "win32/kovara/ksys_startup.h"

namespace KovaraGL {

volatile int32_t g_countRefKovaraGL = 0;

namespace {

struct StartupHook
{
    KGLStartupRoutine start;
    KGLStartupRoutine stop;
};

StartupHook g_hooks[startupStepCount] = {};
KGLFontRemapHook g_fontRemapHook = nullptr;
KGLPrimarySoundFormatHook g_primarySoundFormatHook = nullptr;
// Whether the processor's start-up ran, so that its system start-up is
// balanced only then.
bool g_processorStarted = false;

// Console files: "<stdout>" opened for writing, "<stdin>" for reading.
const int kConsoleOutputMode = KSystem::KFileOpener::openWrite;
const int kConsoleInputMode = KSystem::KFileOpener::openRead;
const int kShiftJIS = 0;

void RunStart(int step)
{
    if (g_hooks[step].start != nullptr)
        g_hooks[step].start();
}

void RunStop(int step)
{
    if (g_hooks[step].stop != nullptr)
        g_hooks[step].stop();
}

// Gives the standard file a console file it owns (the previous one goes).
void AttachConsole(KSystem::KSyncBufferedFile &standard, const wchar_t *pwszName, int mode)
{
    KSystem::KFile *pFile = KSystem::KFile::NewOpen(pwszName, mode);
    if (pFile == nullptr)
    {
        KSystem::Trace("KovaraGL::Initialize: cannot open %ls\n", pwszName);
        return;
    }
    standard.DetachFile();
    standard.AttachFile(pFile, true);
    standard.m_nEncoding = kShiftJIS;
}

} // namespace

void SetStartupHook(int step, KGLStartupRoutine start, KGLStartupRoutine stop)
{
    if (step < 0 || step >= startupStepCount)
        return;
    g_hooks[step].start = start;
    g_hooks[step].stop = stop;
}

void SetFontRemapHook(KGLFontRemapHook hook) { g_fontRemapHook = hook; }

void SetPrimarySoundFormatHook(KGLPrimarySoundFormatHook hook) { g_primarySoundFormatHook = hook; }

void Initialize()
{
    KSystem::Initialize();
    if (KSystem::InterlockedAdd(&g_countRefKovaraGL, 1) > 1)
        return;
    if (g_hooks[startupProcessor].start != nullptr)
    {
        KSystem::Initialize();
        g_processorStarted = true;
        RunStart(startupProcessor);
    }
    qordaInitializeTransformTables();
    // Each registry is made only when absent: one a caller made first is
    // neither replaced nor refilled.
    KGLImageDecoderManager::Initialize();
    KGLImageEncoderManager::Initialize();
    RunStart(startupAudioDecoders);
    AttachConsole(cout, L"<stdout>", kConsoleOutputMode);
    AttachConsole(cin, L"<stdin>", kConsoleInputMode);
    if (g_fontRemapHook != nullptr)
    {
        g_fontRemapHook(L"Default", L"ＭＳ Ｐゴシック");
        g_fontRemapHook(L"FixedDefault", L"ＭＳ ゴシック");
    }
    if (g_primarySoundFormatHook != nullptr)
    {
        const KGLSoundFormat format = {KGLSoundFormat::formatPCM, 44100, 2, 16};
        if (g_primarySoundFormatHook(format) != 0)
            KSystem::Trace("KovaraGL::Initialize: the primary sound format was refused\n");
    }
}

void Finalize()
{
    // A shut-down without a start-up would take the count below 0.
    if (g_countRefKovaraGL <= 0)
    {
        KSystem::Trace("KovaraGL::Finalize without Initialize\n");
        return;
    }
    if (KSystem::InterlockedSubtract(&g_countRefKovaraGL, 1) != 0)
    {
        KSystem::Finalize();
        return;
    }
    {
        KGLGlobalLock lock;
        RunStop(startupFonts);
    }
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
    RunStop(startupAudioDecoders);
    cin.Flush();
    cout.Flush();
    cin.DetachFile();
    cout.DetachFile();
    RunStop(startupSoundDevice);
    RunStop(startupMenuCommands);
    RunStop(startupProcessor);
    if (g_processorStarted)
    {
        g_processorStarted = false;
        KSystem::Finalize();
    }
    // The class-name factory map lives for the whole process: a later
    // start-up still finds every registered class.
    KSystem::Finalize();
}

} // namespace KovaraGL
