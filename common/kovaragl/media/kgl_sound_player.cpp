/*
 * Forwards every sound operation to one device player, which the first Open creates and later
 * calls reuse until it is replaced or the player is destroyed. Two process-wide hooks supply it:
 * an installed factory takes precedence, and the default creator is used only when no factory is
 * set. Both hooks are read and replaced under KGLGlobalLock. Until a device player exists,
 * operations return fixed fallback values, so Open or AttachDevicePlayer has to come first.
 */
#include "common/kovaragl/media/kgl_sound_player.h"

#include "common/kovaragl/kgl_global_lock.h"

NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::KGLSoundPlayerListener)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSoundPlayerInterface, KSystem::KObject)

const NSLRuntimeClass KovaraGL::KGLSoundPlayer::m_RuntimeClass = {
    "KovaraGL::KGLSoundPlayer", &KovaraGL::KGLSoundPlayerInterface::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::KGLSoundPlayer, KovaraGL::KGLSoundPlayerInterface)

namespace KovaraGL {

namespace {

KGLSoundPlayer::DeviceFactory g_deviceFactory = nullptr;
void *g_deviceFactoryContext = nullptr;
// The null initialisers are constant, so they cannot overwrite a creator installed during another
// source file's static initialisation.
KGLSoundPlayer::DeviceFactory g_defaultCreator = nullptr;

} // namespace

KGLSoundPlayerListener::~KGLSoundPlayerListener() {}

KGLSoundPlayerInterface::~KGLSoundPlayerInterface() {}

KGLSoundPlayerListener *KGLSoundPlayerInterface::SetListener(KGLSoundPlayerListener *pListener)
{
    KGLSoundPlayerListener *pPrevious = m_pListener;
    m_pListener = pListener;
    return pPrevious;
}

KGLSoundPlayer::~KGLSoundPlayer() { AttachDevicePlayer(nullptr, false); }

const NSLRuntimeClass *KGLSoundPlayer::GetRuntimeClass() const { return &m_RuntimeClass; }

const char *KGLSoundPlayer::GetClassName() const { return m_RuntimeClass.m_pszClassName; }

bool KGLSoundPlayer::IsKindOf(const NSLRuntimeClass *pClass) const
{
    if (NSLClassKindOf(pClass))
        return true;
    // The test against this stops endless recursion if the player is attached to itself.
    return m_pDevicePlayer != nullptr && m_pDevicePlayer != this && m_pDevicePlayer->IsKindOf(pClass);
}

void *KGLSoundPlayer::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    // The result may point into the device player, a different object, so an owned one's pointer
    // dies when it is replaced.
    return m_pDevicePlayer != nullptr && m_pDevicePlayer != this ? m_pDevicePlayer->DynamicCast(pClass) : nullptr;
}

void KGLSoundPlayer::AttachDevicePlayer(KGLSoundPlayerInterface *pPlayer, bool owns)
{
    // Attaching the same pointer again deletes nothing and only changes ownership: (p, true)
    // followed by (p, false) keeps p alive and leaves its deletion to the caller.
    if (m_pDevicePlayer != nullptr && m_flagOwnsDevice && m_pDevicePlayer != pPlayer)
        delete m_pDevicePlayer;
    m_pDevicePlayer = pPlayer;
    m_flagOwnsDevice = owns;
}

void KGLSoundPlayer::SetDevicePlayerFactory(DeviceFactory factory, void *context)
{
    KGLGlobalLock lock;
    g_deviceFactory = factory;
    g_deviceFactoryContext = factory != nullptr ? context : nullptr;
}

KGLSoundPlayer::DeviceFactory KGLSoundPlayer::SetDefaultPlayerCreator(DeviceFactory creator)
{
    KGLGlobalLock lock;
    DeviceFactory previous = g_defaultCreator;
    g_defaultCreator = creator;
    return previous;
}

int KGLSoundPlayer::Open(const KGLSoundFormat &format)
{
    if (m_pDevicePlayer == nullptr)
    {
        KGLSoundPlayerInterface *pDevice = nullptr;
        DeviceFactory creator = nullptr;
        {
            // The factory runs with the lock held, so its function and context cannot be swapped
            // midway. If it returns null, creator stays null too, and Open returns 1 without
            // trying the default.
            KGLGlobalLock lock;
            if (g_deviceFactory != nullptr)
                pDevice = g_deviceFactory(g_deviceFactoryContext);
            else
                creator = g_defaultCreator;
        }
        // The default player is made outside the lock.
        if (creator != nullptr)
            pDevice = creator(nullptr);
        if (pDevice == nullptr)
            return 1;
        if (m_pListener != nullptr)
            pDevice->SetListener(m_pListener);
        AttachDevicePlayer(pDevice, true);
    }
    // If this fails, the device player stays attached, so a retry reuses it and does not consult
    // the hooks again.
    return m_pDevicePlayer->Open(format);
}

// Closing keeps the device player, so the player can be opened again with another format.
int KGLSoundPlayer::Close() { return m_pDevicePlayer != nullptr ? m_pDevicePlayer->Close() : 0; }

int KGLSoundPlayer::WriteStatic(const void *pSamples, uint32_t nBytes)
{
    return m_pDevicePlayer != nullptr ? m_pDevicePlayer->WriteStatic(pSamples, nBytes) : 1;
}

int KGLSoundPlayer::PrepareStream(uint32_t nBytes)
{
    return m_pDevicePlayer != nullptr ? m_pDevicePlayer->PrepareStream(nBytes) : 1;
}

uint32_t KGLSoundPlayer::Write(const void *pSamples, uint32_t nBytes)
{
    return m_pDevicePlayer != nullptr ? m_pDevicePlayer->Write(pSamples, nBytes) : 0;
}

int KGLSoundPlayer::Play(int64_t flags)
{
    return m_pDevicePlayer != nullptr ? m_pDevicePlayer->Play(flags) : 1;
}

int KGLSoundPlayer::Stop() { return m_pDevicePlayer != nullptr ? m_pDevicePlayer->Stop() : 1; }

int KGLSoundPlayer::Pause() { return m_pDevicePlayer != nullptr ? m_pDevicePlayer->Pause() : 1; }

int KGLSoundPlayer::Restart() { return m_pDevicePlayer != nullptr ? m_pDevicePlayer->Restart() : 1; }

int KGLSoundPlayer::GetVolume(float *pVolumes, uint32_t channels)
{
    return m_pDevicePlayer != nullptr ? m_pDevicePlayer->GetVolume(pVolumes, channels) : 1;
}

int KGLSoundPlayer::SetVolume(const float *pVolumes, uint32_t channels)
{
    return m_pDevicePlayer != nullptr ? m_pDevicePlayer->SetVolume(pVolumes, channels) : 1;
}

bool KGLSoundPlayer::IsPlaying() { return m_pDevicePlayer != nullptr && m_pDevicePlayer->IsPlaying(); }

bool KGLSoundPlayer::IsPaused() { return m_pDevicePlayer != nullptr && m_pDevicePlayer->IsPaused(); }

int64_t KGLSoundPlayer::GetPlayingPosition()
{
    return m_pDevicePlayer != nullptr ? m_pDevicePlayer->GetPlayingPosition() : 0;
}

int KGLSoundPlayer::SeekPosition(int64_t offset)
{
    // The offset is in bytes, while GetPlayingPosition counts frames: in 16-bit stereo, offset 400
    // is frame 100.
    return m_pDevicePlayer != nullptr ? m_pDevicePlayer->SeekPosition(offset) : 1;
}

KGLSoundPlayerListener *KGLSoundPlayer::SetListener(KGLSoundPlayerListener *pListener)
{
    // The base keeps a copy for a later Open to hand on.
    KGLSoundPlayerListener *pPrevious = KGLSoundPlayerInterface::SetListener(pListener);
    return m_pDevicePlayer != nullptr ? m_pDevicePlayer->SetListener(pListener) : pPrevious;
}

} // namespace KovaraGL
