// The console's ways to the system: the input event its readers wait on,
// the lock its file interfaces hold, the platform kind and the window flag
// that beginning input sets on the touch platform.
#include "common/kovaraglx/sprite/kglx_sprite_console.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

namespace KovaraGL {

//
// InputGate
//

KGLSpriteConsole::InputGate::InputGate() : m_nHolds(1), m_bClosed(0), m_pEvent(nullptr) {}

KGLSpriteConsole::InputGate::~InputGate()
{
    delete m_pEvent;
}

KGLSpriteConsole::InputGate *KGLSpriteConsole::InputGate::Create()
{
    InputGate *pGate = new InputGate;
    if (pGate == nullptr)
        return nullptr;
    pGate->m_pEvent = new KSystem::KSignalEvent;
    if (pGate->m_pEvent == nullptr || pGate->m_pEvent->Create(false) != 0)
    {
        delete pGate;
        return nullptr;
    }
    return pGate;
}

void KGLSpriteConsole::InputGate::Hold()
{
    __atomic_add_fetch(&m_nHolds, 1, __ATOMIC_ACQ_REL);
}

void KGLSpriteConsole::InputGate::Release()
{
    if (__atomic_sub_fetch(&m_nHolds, 1, __ATOMIC_ACQ_REL) == 0)
        delete this;
}

void KGLSpriteConsole::InputGate::SetSignal()
{
    m_pEvent->SetSignal();
}

void KGLSpriteConsole::InputGate::ResetSignal()
{
    // A closed gate stays signalled, so that no reader blocks on it again.
    if (!IsClosed())
        m_pEvent->ResetSignal();
}

bool KGLSpriteConsole::InputGate::IsSignaled()
{
    return m_pEvent->IsSignaled();
}

int KGLSpriteConsole::InputGate::Wait(int64_t nTimeout)
{
    return m_pEvent->Wait(nTimeout);
}

void KGLSpriteConsole::InputGate::Close()
{
    __atomic_store_n(&m_bClosed, 1, __ATOMIC_RELEASE);
    m_pEvent->SetSignal();
}

//
// The file interface's lock
//

int KGLSpriteConsole::FileInterface::HoldConsoleLock()
{
    return m_pLock != nullptr && m_pLock->Wait(-1) == 0 ? 0 : 1;
}

void KGLSpriteConsole::FileInterface::ReleaseConsoleLock()
{
    if (m_pLock != nullptr)
        m_pLock->Release();
}

//
// Platform
//

bool KGLSpriteConsole::IsTouchPlatform()
{
    return KSystem::g_infoPlatform.m_dwPlatform == kTouchPlatform;
}

void KGLSpriteConsole::MarkWindowForInput()
{
    SpriteLockHold hold(this);
    KGLWindowSprite *pWindow = KGLWindowSprite::FindWindowSprite(this, nullptr);
    if (pWindow != nullptr)
        pWindow->SetOptionalFlags(pWindow->GetOptionalFlags() | kWindowInputFlag);
}

} // namespace KovaraGL
