/*
 * Keeps the one process-wide factory through which sound encoders are made, and the parameter
 * bytes each encoder carries.
 */
#include "common/kovaragl/media/kgl_sound_encoder.h"

#include "common/kovaragl/kgl_global_lock.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLSoundEncoder, NSLObject)

namespace Qorda {

namespace {

KGLSoundEncoder::Factory g_soundEncoderFactory = nullptr;
void *g_soundEncoderContext = nullptr;

} // namespace

KGLSoundEncoder::KGLSoundEncoder() { std::memset(m_parameters, 0, sizeof(m_parameters)); }

KGLSoundEncoder::~KGLSoundEncoder() {}

void KGLSoundEncoder::SetParameters(const uint8_t *parameters)
{
    if (parameters != nullptr)
        std::memcpy(m_parameters, parameters, sizeof(m_parameters));
}

void KGLSoundEncoder::SetFactory(Factory factory, void *context)
{
    KovaraGL::KGLGlobalLock lock;
    g_soundEncoderFactory = factory;
    // Removing the factory drops its context too, so no pointer to it lingers.
    g_soundEncoderContext = factory != nullptr ? context : nullptr;
}

KGLSoundEncoder *KGLSoundEncoder::Create()
{
    Factory factory;
    void *context;
    {
        // The pair is copied under the lock, so it always matches, and the factory runs after the
        // lock is released.
        KovaraGL::KGLGlobalLock lock;
        factory = g_soundEncoderFactory;
        context = g_soundEncoderContext;
    }
    return factory != nullptr ? factory(context) : nullptr;
}

} // namespace Qorda
