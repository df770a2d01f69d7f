/*
 * Registers the runtime classes for the player, buffer observer and buffer reader, and adapts the
 * two-channel volume calls to the players' array-based ones through a two-element array.
 */
#include "common/kovaragl/media/kgl_audio_player_interface.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAudioPlayerInterface, KSystem::KObject)
NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::KGLAudioBufferObserver)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAudioBufferReader, NSLObject)

namespace KovaraGL {

KGLAudioPlayerInterface::~KGLAudioPlayerInterface() {}

int KGLAudioPlayerInterface::SetVolume(float left, float right)
{
    const float volumes[2] = {left, right};
    return SetVolume(volumes, 2);
}

int KGLAudioPlayerInterface::GetVolume(float &left, float &right)
{
    // A succeeding back end that fills fewer than two channels leaves 1.0 in the rest.
    float volumes[2] = {1.0f, 1.0f};
    const int nResult = GetVolume(volumes, 2);
    if (nResult == 0)
    {
        left = volumes[0];
        right = volumes[1];
    }
    return nResult;
}

KGLAudioBufferObserver::~KGLAudioBufferObserver() {}

KGLAudioBufferReader::~KGLAudioBufferReader() {}

} // namespace KovaraGL
