/*
 * Counts the users of the graphics library, builds its process-wide state for the first and tears
 * it down after the last. Areas built above it plug in through records whose pointers are swapped
 * atomically; Initialize and Finalize look them up at fixed places among their own steps, so a
 * start routine or remap must be installed before the first start-up to run in it. Each counted
 * start-up also holds one of KSystem, which the matching Finalize releases.
 */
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

// Only the pointer is stored, so a record must stay valid for as long as it is installed.
const KGLStartupHook *volatile g_hooks[startupStepCount] = {};
const KGLFontHook *volatile g_pFontHook = nullptr;
const KGLSoundDeviceHook *volatile g_pSoundDeviceHook = nullptr;
// Whether the processor's start-up ran, so that its system start-up is
// balanced only then.
bool g_processorStarted = false;

// Console files: "<stdout>" opened for writing, "<stdin>" for reading.
const int kConsoleOutputMode = KSystem::KFileOpener::openWrite;
const int kConsoleInputMode = KSystem::KFileOpener::openRead;
const int kShiftJIS = 0;

KGLStartupRoutine StartOf(int step)
{
    // Read once into a local, so a concurrent SetStartupHook cannot turn the pointer null between
    // the test and the use.
    const KGLStartupHook *pHook = g_hooks[step];
    return pHook != nullptr ? pHook->pfnStart : nullptr;
}

void RunStart(int step)
{
    if (KGLStartupRoutine start = StartOf(step))
        start();
}

void RunStop(int step)
{
    const KGLStartupHook *pHook = g_hooks[step];
    if (pHook != nullptr && pHook->pfnStop != nullptr)
        pHook->pfnStop();
}

// Gives the standard file a console file it owns (the previous one goes).
void AttachConsole(KSystem::KSyncBufferedFile &standard, const wchar_t *pwszName, int mode)
{
    // The new file is opened before the old one is let go, so a failed open leaves the standard
    // file as it was and start-up goes on.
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

const KGLStartupHook *SetStartupHook(int step, const KGLStartupHook *pHook)
{
    if (step < 0 || step >= startupStepCount)
        return nullptr;
    return __atomic_exchange_n(&g_hooks[step], pHook, __ATOMIC_ACQ_REL);
}

const KGLStartupHook *GetStartupHook(int step)
{
    return step >= 0 && step < startupStepCount ? g_hooks[step] : nullptr;
}

const KGLFontHook *SetFontHook(const KGLFontHook *pHook)
{
    return __atomic_exchange_n(&g_pFontHook, pHook, __ATOMIC_ACQ_REL);
}

const KGLFontHook *GetFontHook()
{
    return g_pFontHook;
}

const KGLSoundDeviceHook *SetSoundDeviceHook(const KGLSoundDeviceHook *pHook)
{
    return __atomic_exchange_n(&g_pSoundDeviceHook, pHook, __ATOMIC_ACQ_REL);
}

const KGLSoundDeviceHook *GetSoundDeviceHook()
{
    return g_pSoundDeviceHook;
}

void Initialize()
{
    // Runs on every call, ahead of the count, since Finalize gives back one system start-up on
    // each of its counted paths. With a processor start routine, three calls here make four system
    // start-ups, and three shut-downs release 1 + 1 + 2.
    KSystem::Initialize();
    if (KSystem::InterlockedAdd(&g_countRefKovaraGL, 1) > 1)
        return;
    if (StartOf(startupProcessor) != nullptr)
    {
        KSystem::Initialize();
        // Remembered because the hook may be replaced before Finalize, which must release the
        // extra start-up exactly when it was taken.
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
    const KGLFontHook *pFontHook = g_pFontHook;
    if (pFontHook != nullptr && pFontHook->pfnRemap != nullptr)
    {
        pFontHook->pfnRemap(L"Default", L"ＭＳ Ｐゴシック");
        pFontHook->pfnRemap(L"FixedDefault", L"ＭＳ ゴシック");
    }
    const KGLSoundDeviceHook *pSoundHook = g_pSoundDeviceHook;
    if (pSoundHook != nullptr && pSoundHook->pfnSetPrimaryFormat != nullptr)
    {
        const KGLSoundFormat format = {KGLSoundFormat::formatPCM, 44100, 2, 16};
        if (pSoundHook->pfnSetPrimaryFormat(format) != 0)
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
    // Both files are flushed while still attached; after DetachFile the buffered bytes would have
    // no file to go to.
    cin.Flush();
    cout.Flush();
    cin.DetachFile();
    cout.DetachFile();
    RunStop(startupSoundDevice);
    RunStop(startupMenuCommands);
    RunStop(startupProcessor);
    if (g_processorStarted)
    {
        // Cleared so that a later cycle without a processor start routine does not release a
        // start-up it never took.
        g_processorStarted = false;
        KSystem::Finalize();
    }
    // The class-name factory map lives for the whole process: a later
    // start-up still finds every registered class.
    KSystem::Finalize();
}

} // namespace KovaraGL
