// The platform services of the portable sound classes over the system
// library's critical section, signal event and stock threads.
#include "common/kovaragl/media/kgl_media_platform.h"

#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"
#include "win32/kovaragl/kgl_dshow_audio_player.h"
#include "win32/kovaragl/kgl_dshow_video_capture_player.h"

namespace KovaraGL {
namespace MediaPlatform {

void *NewLock()
{
    return new KSystem::KCriticalSection;
}

void DeleteLock(void *pLock)
{
    delete static_cast<KSystem::KCriticalSection *>(pLock);
}

void HoldLock(void *pLock)
{
    if (pLock != nullptr)
        static_cast<KSystem::KCriticalSection *>(pLock)->Lock();
}

void ReleaseLock(void *pLock)
{
    if (pLock != nullptr)
        static_cast<KSystem::KCriticalSection *>(pLock)->Unlock();
}

void *NewEvent()
{
    return KSystem::NewSignalEvent(false);
}

void DeleteEvent(void *pEvent)
{
    delete static_cast<KSystem::KSignalEvent *>(pEvent);
}

bool RaiseEvent(void *pEvent)
{
    return pEvent != nullptr && static_cast<KSystem::KSignalEvent *>(pEvent)->SetSignal() != 0;
}

bool LowerEvent(void *pEvent)
{
    return pEvent != nullptr && static_cast<KSystem::KSignalEvent *>(pEvent)->ResetSignal() != 0;
}

void WaitEvent(void *pEvent)
{
    if (pEvent != nullptr)
        static_cast<KSystem::KSignalEvent *>(pEvent)->Wait(-1);
}

bool WaitEventFor(void *pEvent, uint32_t nMilliseconds)
{
    return pEvent != nullptr && static_cast<KSystem::KSignalEvent *>(pEvent)->Wait(nMilliseconds) == 0;
}

bool RunPooledJob(void (*pfnJob)(void *), void *pArgument)
{
    return pfnJob != nullptr && KSystem::KThread::BeginStockThread(pfnJob, pArgument) != nullptr;
}

void SleepFor(uint32_t nMilliseconds)
{
    KSystem::Sleep(nMilliseconds);
}

KGLAudioPlayerInterface *NewSystemAudioPlayer()
{
    return new KGLDirectShowAudioPlayer;
}

KGLMediaPlayerInterface *NewSystemMediaPlayer()
{
    return new KGLDSRenderMediaPlayer;
}

KGLMediaPlayerInterface *NewVideoCapturePlayer()
{
    return new KGLDSVideoCapturePlayer;
}

KSystem::KSharableMutex *GetGlobalMutex()
{
    return KSystem::CreateGlobalMutex();
}

bool HoldSharableMutexFor(KSystem::KSharableMutex *pMutex, uint32_t nMilliseconds)
{
    return pMutex != nullptr && pMutex->Wait(nMilliseconds) == 0;
}

void ReleaseSharableMutex(KSystem::KSharableMutex *pMutex)
{
    if (pMutex != nullptr)
        pMutex->Release();
}

} // namespace MediaPlatform
} // namespace KovaraGL
