// The audio decoder registry's built-in decoders and its part of the
// graphics library's start-up.  They live on the platform side because the
// WAVE decoder converts through the platform's Audio Compression Manager.
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "common/kovaragl/media/kgl_qma_audio_decoder.h"
#include "win32/kovaragl/kgl_wave_audio_decoder.h"

#include <new>

namespace KovaraGL {

void KGLAudioDecoderManager::Initialize()
{
    KGLGlobalLock lock;
    if (m_arrayAudioDecoder != nullptr)
        return;
    m_arrayAudioDecoder = new (std::nothrow) KSystem::KObjectArray<KGLAudioDecoderInterface>();
    if (m_arrayAudioDecoder == nullptr)
        return;
    // In this order: WAVE, then QMA.  A decoder that cannot be stored is
    // deleted.
    KGLAudioDecoderInterface *const builtIns[] = {new KGLWaveFormAudioDecoder(), new KGLQMAAudioDecoder()};
    for (KGLAudioDecoderInterface *pDecoder : builtIns)
    {
        if (pDecoder != nullptr && m_arrayAudioDecoder->Add(pDecoder) < 0)
            delete pDecoder;
    }
}

namespace {

// Installed during the area's static initialisation.
const KGLStartupHook kAudioDecoderSteps = {&KGLAudioDecoderManager::Initialize, &KGLAudioDecoderManager::Release};

struct AudioDecoderInstallation
{
    AudioDecoderInstallation() { SetStartupHook(startupAudioDecoders, &kAudioDecoderSteps); }
} g_audioDecoderInstallation;

} // namespace

} // namespace KovaraGL
