// The joystick device: capture and release on the window's UI thread, and
// the mapping of multimedia joysticks and XInput pads onto the state record.
#include "win32/kovaragl/window/kgl_joystick.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "base/system/ninput_devices.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_registration.h"
#include "common/kovaragl/window/kgl_input_device_registration.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_procedure.h"

#include <xinput.h>

#include <cstring>

namespace KovaraGL {
namespace UI {

static_assert(sizeof(JOYCAPSA) == 404, "the caps records are kept as 404 bytes");
static_assert(sizeof(XINPUT_STATE) == 16, "the pad records are kept as 16 bytes");

// What a joystick shares with the capture procedures it handed to the UI
// thread: the procedure does its work under the link's lock only while the
// joystick is still there, and the joystick's destructor clears it under
// the same lock, so a procedure that runs late finds it gone and does
// nothing.  The last of joystick and procedures frees the link.
class KGLJoyStick::CaptureLink
{
public:
    explicit CaptureLink(KGLJoyStick *pJoyStick) : m_pJoyStick(pJoyStick), m_nRefs(1) {}

    void AddRef() { __atomic_add_fetch(&m_nRefs, 1, __ATOMIC_ACQ_REL); }
    void Release()
    {
        if (__atomic_sub_fetch(&m_nRefs, 1, __ATOMIC_ACQ_REL) == 0)
            delete this;
    }
    // Procedures other than the joystick's own reference.
    bool HasProcedures() const { return __atomic_load_n(&m_nRefs, __ATOMIC_ACQUIRE) > 1; }

    static void *operator new(size_t nSize) noexcept { return nsl_stub_malloc(nSize); }
    static void operator delete(void *pBlock) noexcept { nsl_stub_free(pBlock); }

    KSystem::KCriticalSection m_cs;
    KGLJoyStick *m_pJoyStick;

private:
    ~CaptureLink() {}
    long m_nRefs;
};

// Captures the enabled multimedia joysticks for the window and reads the
// enabled XInput users once.
class KGLJoyStick::BeginJoyStickProc : public KSystem::KProcedure
{
public:
    BeginJoyStickProc(CaptureLink *pLink, HWND__ *hWnd) : m_pLink(pLink), m_hWnd(hWnd) { m_pLink->AddRef(); }
    ~BeginJoyStickProc() override
    {
        if (m_pLink != nullptr)
            m_pLink->Release();
    }

    int Execute() override
    {
        CaptureLink *pLink = m_pLink;
        m_pLink = nullptr;
        pLink->m_cs.Lock();
        if (pLink->m_pJoyStick != nullptr)
            pLink->m_pJoyStick->RunCapture(m_hWnd);
        pLink->m_cs.Unlock();
        pLink->Release();
        return 0;
    }

    static void *operator new(size_t nSize) noexcept { return nsl_stub_malloc(nSize); }
    static void operator delete(void *pBlock) noexcept { nsl_stub_free(pBlock); }

private:
    CaptureLink *m_pLink;
    HWND__ *m_hWnd;
};

// Releases the multimedia joysticks of the mask; it keeps nothing of the
// joystick, so it may outlive it.
class KGLJoyStick::ReleaseJoyStickProc : public KSystem::KProcedure
{
public:
    ReleaseJoyStickProc(uint32_t maskCaptured, HWND__ *hWnd) : m_maskCaptured(maskCaptured), m_hWnd(hWnd) {}

    int Execute() override
    {
        NInputDevices *pDevices = NInputDevices::Current();
        if ((m_maskCaptured & 1) != 0)
            pDevices->ReleaseJoystickCapture(JOYSTICKID1);
        if ((m_maskCaptured & 2) != 0)
            pDevices->ReleaseJoystickCapture(JOYSTICKID2);
        return 0;
    }

    static void *operator new(size_t nSize) noexcept { return nsl_stub_malloc(nSize); }
    static void operator delete(void *pBlock) noexcept { nsl_stub_free(pBlock); }

private:
    uint32_t m_maskCaptured;
    HWND__ *m_hWnd;
};

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::UI::KGLJoyStick, KovaraGL::KGLObject)

namespace {

// Hands the procedure to the window's UI thread wrapped in a self-deleting
// wrapper and waits for it: 0 ran, 5 still pending (the wrapper then
// deletes itself once it has run), 1 refused by the window (nothing ran;
// the procedure is deleted here).
int RunOnUIThread(KGLAbstractWindow *pWindow, KSystem::KProcedure *pProcedure)
{
    KSystem::KSyncProcedure *pSync = new KSystem::KSyncProcedure(pProcedure, true);
    if (pSync == nullptr)
    {
        delete pProcedure;
        return 1;
    }
    if (pWindow->PostUIThread(pSync) != 0)
    {
        delete pProcedure;
        delete pSync;
        return 1;
    }
    if (pSync->Wait(KGLJoyStick::uiThreadWait) != 0)
    {
        pSync->Release();
        return 5;
    }
    delete pSync;
    return 0;
}

// 2·(value − minimum) / (maximum − minimum) − 1 in single precision, the
// differences taken as unsigned 32-bit words; an empty range reads 0.
float AxisOf(uint32_t nValue, uint32_t nMin, uint32_t nMax)
{
    if (nMax == nMin)
        return 0.0f;
    const float fOffset = static_cast<float>(nValue - nMin);
    const float fRange = static_cast<float>(nMax - nMin);
    return 2.0f * fOffset / fRange - 1.0f;
}

// An XInput stick axis: value / 32768 outside the square dead zone, else 0.
float StickOf(int nValue, int nDeadZone)
{
    const int nMagnitude = nValue < 0 ? -nValue : nValue;
    return nMagnitude >= nDeadZone ? static_cast<float>(nValue) / 32768.0f : 0.0f;
}

} // namespace

KGLJoyStick::KGLJoyStick() : m_maskDevices(0), m_maskCaptured(0), m_maskXInputConnected(0), m_pLink(nullptr)
{
    m_evCaptureReady.Create(false);
    std::memset(m_joycaps, 0, sizeof(m_joycaps));
    std::memset(m_lastState, 0, sizeof(m_lastState));
    std::memset(m_xinputState, 0, sizeof(m_xinputState));
    m_pLink = new CaptureLink(this);
}

KGLJoyStick::~KGLJoyStick()
{
    if (m_pLink != nullptr)
    {
        // A capture handed to the UI thread gets the time a release gives
        // it; whatever has not run by then is cut off from this object.
        if (m_pLink->HasProcedures())
            m_evCaptureReady.Wait(captureWait);
        m_pLink->m_cs.Lock();
        m_pLink->m_pJoyStick = nullptr;
        m_pLink->m_cs.Unlock();
        m_pLink->Release();
        m_pLink = nullptr;
    }
    if ((m_maskCaptured & winmmDevices) != 0)
        ReleaseCapturedDevices(m_refCaptureWindow.Get());
    m_maskCaptured = 0;
    m_evCaptureReady.Close();
}

NSLObject *KGLJoyStick::CreateObject()
{
    return new KGLJoyStick;
}

void RegisterJoyStickClass()
{
    RegisterClassOf<KGLJoyStick>();
}

int KGLJoyStick::BeginCapture(KGLAbstractWindow *pWindow, uint32_t maskDevices)
{
    if (pWindow == nullptr || m_maskCaptured != 0 || m_pLink == nullptr)
        return 1;
    m_maskDevices = maskDevices;
    m_refCaptureWindow = pWindow;
    BeginJoyStickProc *pProcedure = new BeginJoyStickProc(m_pLink, pWindow->GetWindowHandle());
    if (pProcedure == nullptr)
        return 1;
    m_evCaptureReady.ResetSignal();
    const int nResult = RunOnUIThread(pWindow, pProcedure);
    // A refused procedure will never run: the attempt is over, with nothing
    // captured, so waiters are not left waiting for it.
    if (nResult == 1)
        m_evCaptureReady.SetSignal();
    return nResult;
}

int KGLJoyStick::WaitReadyCapture(int64_t nTimeout)
{
    return m_evCaptureReady.Wait(nTimeout);
}

int KGLJoyStick::ReleaseCapture(KGLAbstractWindow *pWindow)
{
    if (pWindow == nullptr)
        return 1;
    m_evCaptureReady.Wait(captureWait);
    m_evCaptureReady.ResetSignal();
    if ((m_maskCaptured & winmmDevices) != 0)
        ReleaseCapturedDevices(pWindow);
    m_maskCaptured = 0;
    return 0;
}

void KGLJoyStick::ReleaseCapturedDevices(KGLAbstractWindow *pWindow)
{
    const uint32_t maskCaptured = m_maskCaptured & winmmDevices;
    if (pWindow == nullptr)
    {
        // The window went first: no UI thread is left to go to.
        ReleaseJoyStickProc release(maskCaptured, nullptr);
        release.Execute();
        return;
    }
    ReleaseJoyStickProc *pProcedure = new ReleaseJoyStickProc(maskCaptured, pWindow->GetWindowHandle());
    if (pProcedure != nullptr)
        RunOnUIThread(pWindow, pProcedure);
}

void KGLJoyStick::RunCapture(HWND__ *hWnd)
{
    if ((m_maskDevices & xinputDevices) != 0)
    {
        for (uint32_t nUser = 0; nUser < 4; ++nUser)
        {
            if ((m_maskDevices & (1u << (nUser + 2))) != 0)
            {
                KGLJoyStickState scratch;
                PollXInput(&scratch, nUser);
            }
        }
    }
    NInputDevices *pDevices = NInputDevices::Current();
    // A device that is not there leaves its record as it was; its capture
    // below fails and it is never read.
    pDevices->GetJoystickCaps(JOYSTICKID1, reinterpret_cast<JOYCAPSA *>(m_joycaps[0]));
    pDevices->GetJoystickCaps(JOYSTICKID2, reinterpret_cast<JOYCAPSA *>(m_joycaps[1]));
    uint32_t maskCaptured = 0;
    if ((m_maskDevices & 1) != 0 && pDevices->SetJoystickCapture(hWnd, JOYSTICKID1, 15, FALSE) == JOYERR_NOERROR)
        maskCaptured |= 1;
    if ((m_maskDevices & 2) != 0 && pDevices->SetJoystickCapture(hWnd, JOYSTICKID2, 15, FALSE) == JOYERR_NOERROR)
        maskCaptured |= 2;
    m_maskCaptured = maskCaptured;
    if (maskCaptured != 0)
    {
        for (KGLJoyStickState &state : m_lastState)
        {
            state.x = state.y = state.z = state.r = 0.0f;
            state.buttons = 0;
        }
    }
    m_evCaptureReady.SetSignal();
}

int KGLJoyStick::PollJoyStick(KGLJoyStickState *pState, uint32_t index)
{
    if ((m_maskDevices & (1u << (index & 31))) == 0)
        return 3;
    if (pState == nullptr)
        return -1;
    if (index < 2)
        return PollMultimedia(pState, index);
    if (index < deviceCount)
        return PollXInput(pState, index - 2);
    return -1;
}

int KGLJoyStick::PollMultimedia(KGLJoyStickState *pState, uint32_t nJoystick)
{
    if ((m_maskCaptured & (1u << nJoystick)) == 0)
        return -1;
    JOYINFOEX info;
    std::memset(&info, 0, sizeof(info));
    info.dwSize = sizeof(JOYINFOEX);
    info.dwFlags = JOY_RETURNALL;
    if (NInputDevices::Current()->GetJoystickPosition(JOYSTICKID1 + nJoystick, &info) != JOYERR_NOERROR)
        return -1;
    const JOYCAPSA &caps = *reinterpret_cast<const JOYCAPSA *>(m_joycaps[nJoystick]);
    KGLJoyStickState state;
    std::memset(&state, 0, sizeof(state));
    state.x = AxisOf(info.dwXpos, caps.wXmin, caps.wXmax);
    state.y = AxisOf(info.dwYpos, caps.wYmin, caps.wYmax);
    state.z = (caps.wCaps & JOYCAPS_HASZ) != 0 ? AxisOf(info.dwZpos, caps.wZmin, caps.wZmax) : 0.0f;
    state.r = (caps.wCaps & JOYCAPS_HASR) != 0 ? AxisOf(info.dwRpos, caps.wRmin, caps.wRmax) : 0.0f;
    const uint32_t nButtons = static_cast<uint32_t>(info.dwButtons);
    uint32_t bits = (nButtons << 4) | (nButtons >> 28);
    const uint32_t nPov = static_cast<uint32_t>(info.dwPOV);
    if (nPov != JOY_POVCENTERED)
    {
        if (nPov < 9000 || nPov > 27000)
            bits |= 0x1;
        if (nPov > 9000 && nPov < 27000)
            bits |= 0x2;
        if (nPov > 0 && nPov < 18000)
            bits |= 0x8;
        if (nPov > 18000)
            bits |= 0x4;
    }
    state.buttons = bits;
    m_lastState[nJoystick] = state;
    *pState = state;
    return 0;
}

int KGLJoyStick::PollXInput(KGLJoyStickState *pState, uint32_t nUser)
{
    XINPUT_STATE &raw = *reinterpret_cast<XINPUT_STATE *>(m_xinputState[nUser]);
    if (NInputDevices::Current()->GetPadState(nUser, &raw) != ERROR_SUCCESS)
    {
        m_maskXInputConnected &= ~(1u << nUser);
        return -1;
    }
    m_maskXInputConnected |= 1u << nUser;
    const XINPUT_GAMEPAD &pad = raw.Gamepad;
    KGLJoyStickState state;
    std::memset(&state, 0, sizeof(state));
    uint32_t bits = pad.wButtons;
    if (pad.bLeftTrigger >= XINPUT_GAMEPAD_TRIGGER_THRESHOLD)
    {
        bits |= 0x10000;
        state.leftTrigger = static_cast<float>(pad.bLeftTrigger / 255.0);
    }
    if (pad.bRightTrigger >= XINPUT_GAMEPAD_TRIGGER_THRESHOLD)
    {
        bits |= 0x20000;
        state.rightTrigger = static_cast<float>(pad.bRightTrigger / 255.0);
    }
    state.buttons = bits;
    // Y axes negated before scaling, so that a centred stick reads +0.
    state.x = StickOf(pad.sThumbLX, XINPUT_GAMEPAD_LEFT_THUMB_DEADZONE);
    state.y = StickOf(-pad.sThumbLY, XINPUT_GAMEPAD_LEFT_THUMB_DEADZONE);
    state.z = StickOf(pad.sThumbRX, XINPUT_GAMEPAD_RIGHT_THUMB_DEADZONE);
    state.r = StickOf(-pad.sThumbRY, XINPUT_GAMEPAD_RIGHT_THUMB_DEADZONE);
    *pState = state;
    return 0;
}

} // namespace UI
} // namespace KovaraGL
