// Where the virtual input's events come from: the window filter, the
// joystick poll with its timer, user-fed joysticks and the attachment to a
// window sprite.
#include "common/kovaragl/window/kgl_vr_view_producer.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_clock.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaraglx/sprite/kglx_virtual_input.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <cstring>

namespace KovaraGL {

// Turns window messages, joystick samples and on-screen button changes into press and release
// events on one KGLVirtualInput. Window input passes through the filter, where a prefilter match
// can be replayed on the target window as a key or command instead of reaching the virtual input.
// Joysticks are sampled, by a timer on the window or by a query that finds the data stale, and
// each sample is compared with the one before, so that only changes become events. Polling does
// nothing until attachment to a window has started the capture. The joystick states are shared
// between the poll and the queries under the owner's lock.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLVirtualInput::InputFilter, KovaraGL::KGLSpriteMouseListener,
                            KovaraGL::KGLSpriteKeyListener)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLVirtualInput::PollingTimer, KovaraGL::KGLSpriteTimer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLVirtualInput::JoyButtonListener, KovaraGL::KGLSpriteButtonListener,
                            KovaraGL::KGLBasicForm::ItemInteractive)

namespace {

typedef KGLVirtualInput::InputEvent InputEvent;

// Holds a mutex for the length of a scope, so every return path releases it. A null mutex is
// accepted and means no locking, which lets ApplyFilter work without an owner.
class MutexHold
{
public:
    explicit MutexHold(KSystem::KSharableMutex *pMutex) : m_pMutex(pMutex)
    {
        if (m_pMutex != nullptr)
            m_pMutex->Wait(-1);
    }
    ~MutexHold()
    {
        if (m_pMutex != nullptr)
            m_pMutex->Release();
    }
    // A copy would release the same mutex a second time, so copying is ruled out.
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    KSystem::KSharableMutex *m_pMutex;
};

// A VR controller record as the runtime binding fills it: a present word,
// a stick-valid word, the button word, the extra word, then the stick's x
// and y as floats.
struct ControllerRecord
{
    bool bPresent;
    bool bStickValid;
    uint32_t nButtons;
    uint32_t nExtra;
    float x;
    float y;
};

// Decodes the raw words of one controller into a ControllerRecord. Only bit 0 of the two flag
// words counts, so a word of 2 reads as false.
ControllerRecord ReadController(const KGLVRViewProducer::EyeView &view)
{
    ControllerRecord record;
    record.bPresent = (view.words[0] & 1) != 0;
    record.bStickValid = (view.words[1] & 1) != 0;
    record.nButtons = view.words[2];
    record.nExtra = view.words[3];
    // The word holds the bit pattern of a float, so it is copied rather than converted: 0x3F800000
    // becomes 1.0, where a cast would give 1065353216.0.
    std::memcpy(&record.x, &view.words[4], sizeof(float));
    std::memcpy(&record.y, &view.words[5], sizeof(float));
    return record;
}

} // namespace

// The window filter ----------------------------------------------------------------------

KGLVirtualInput::InputFilter::InputFilter(KGLVirtualInput *pOwner) : m_pOwner(pOwner), m_nDelivering(0) {}

KGLVirtualInput::InputFilter::~InputFilter() {}

void KGLVirtualInput::InputFilter::SetTarget(KGLSprite *pSprite)
{
    m_refTarget = pSprite;
}

KGLSprite *KGLVirtualInput::InputFilter::GetTarget() const
{
    return m_refTarget.Get();
}

// Looks the event up in the prefilter and delivers the mapped output. True means the output
// replaced the event and the caller must not pass the original on; false means the original still
// has to be handled. A joystick output sent to the owner returns false as well, so there the
// mapping adds an event instead of replacing one.
bool KGLVirtualInput::InputFilter::ApplyFilter(const InputEvent &event, bool bPress)
{
    // A key or command delivered below may come back through the window's listeners to this
    // filter. While a delivery is running nothing is mapped again, so a pair of mappings such as A
    // to B and B to A cannot recurse without end.
    if (m_nDelivering > 0)
        return false;
    InputEvent output;
    // The prefilter changes only under the owner's lock; the lookup takes
    // it as well (recursive: by default the window already holds it), so a
    // game thread reading a new description cannot free entries read here.
    {
        MutexHold hold(m_pOwner != nullptr ? m_pOwner->GetLockObject() : nullptr);
        if (!m_prefilter.Lookup(event, output))
            return false;
    }
    KGLSprite *pTarget = m_refTarget.Get();
    // Counts the delivery for its scope; the destructor restores the count however the handler is
    // left.
    struct Delivering
    {
        int &n;
        explicit Delivering(int &count) : n(count) { ++n; }
        ~Delivering() { --n; }
    };
    switch (output.typeDevice)
    {
    case deviceKeyboard:
        if (pTarget == nullptr)
            return false;
        {
            Delivering delivering(m_nDelivering);
            if (bPress)
                pTarget->OnKeyDown(static_cast<uint64_t>(output.codeKey), 0);
            else
                pTarget->OnKeyUp(static_cast<uint64_t>(output.codeKey), 0);
        }
        return true;
    case deviceJoyStick:
        if (m_pOwner != nullptr)
        {
            if (bPress)
                m_pOwner->PressInputEvent(output);
            else
                m_pOwner->ReleaseInputEvent(output);
            return false;
        }
        if (pTarget != nullptr && output.codeKey >= joyUp && output.codeKey <= joyRight)
        {
            // Without an owner, a joystick direction falls back to the Windows arrow keys: up,
            // down, left, right. The direction code is used directly as the index, so joyUp to
            // joyRight must stay within 0 to 3 and in this order.
            static const uint64_t kArrowKeys[] = {38, 40, 37, 39};
            Delivering delivering(m_nDelivering);
            const uint64_t nKey = kArrowKeys[output.codeKey];
            if (bPress)
                pTarget->OnKeyDown(nKey, 0);
            else
                pTarget->OnKeyUp(nKey, 0);
            return true;
        }
        return false;
    case deviceCommand:
    case deviceSignal:
        if (pTarget == nullptr)
            return false;
        // A command has no released state: only the press sends it. The release is still reported
        // as handled, so the original event does not leak through to the owner.
        if (bPress)
        {
            const bool bSignal = output.typeDevice == deviceSignal;
            Delivering delivering(m_nDelivering);
            pTarget->OnCommand(output.strCommand.GetTerminatedText(), 0, 0, bSignal ? 1 : 0, bSignal ? 1 : 0);
        }
        return true;
    default:
        return false;
    }
}

// Common path of the key and mouse button handlers: the prefilter gets the first chance, and only
// an event it did not replace goes to the owner. False is returned in that case even though the
// owner has received the event.
bool KGLVirtualInput::InputFilter::PassButton(const InputEvent &event, bool bPress)
{
    if (ApplyFilter(event, bPress))
        return true;
    if (m_pOwner != nullptr)
    {
        if (bPress)
            m_pOwner->PressInputEvent(event);
        else
            m_pOwner->ReleaseInputEvent(event);
    }
    return false;
}

bool KGLVirtualInput::InputFilter::OnKeyDown(KGLSprite *, uint64_t nKey, uint64_t nFlags)
{
    // Keeps bits 16 to 23 of the flags above the 16-bit key code. Key 0x41 with flags 0x1E0001
    // gives 0x1E0041. OnKeyUp must build the code the same way, or a release would not match its
    // press.
    const int64_t nCode = static_cast<int64_t>((nFlags & 0xFF0000) | (nKey & 0xFFFF));
    return PassButton(InputEvent(deviceKeyboard, 0, nCode), true);
}

bool KGLVirtualInput::InputFilter::OnKeyUp(KGLSprite *, uint64_t nKey, uint64_t nFlags)
{
    const int64_t nCode = static_cast<int64_t>((nFlags & 0xFF0000) | (nKey & 0xFFFF));
    return PassButton(InputEvent(deviceKeyboard, 0, nCode), false);
}

bool KGLVirtualInput::InputFilter::OnLButtonDown(KGLSprite *, double, double, uint64_t)
{
    return PassButton(InputEvent(deviceMouse, 0, 1), true);
}

bool KGLVirtualInput::InputFilter::OnLButtonUp(KGLSprite *, double, double, uint64_t)
{
    return PassButton(InputEvent(deviceMouse, 0, 1), false);
}

bool KGLVirtualInput::InputFilter::OnRButtonDown(KGLSprite *, double, double, uint64_t)
{
    return PassButton(InputEvent(deviceMouse, 0, 2), true);
}

bool KGLVirtualInput::InputFilter::OnRButtonUp(KGLSprite *, double, double, uint64_t)
{
    return PassButton(InputEvent(deviceMouse, 0, 2), false);
}

bool KGLVirtualInput::InputFilter::OnMouseWheel(KGLSprite *, int32_t nDelta, double, double, uint64_t)
{
    // A wheel step has no release of its own, so press and release are sent back to back. The size
    // of the delta is dropped, only its sign picks the code, and the prefilter is not consulted.
    if (nDelta == 0 || m_pOwner == nullptr)
        return false;
    const InputEvent event(deviceMouse, 0, nDelta > 0 ? 40 : 38);
    m_pOwner->PressInputEvent(event);
    m_pOwner->ReleaseInputEvent(event);
    return false;
}

bool KGLVirtualInput::InputFilter::OnCommand(KGLSprite *, const wchar_t *pwszCommand, int64_t nParam, int64_t nCode,
                                             int32_t nPriority, int32_t bOverwritable)
{
    const InputEvent event(deviceCommand, 0, 0, pwszCommand);
    if (ApplyFilter(event, true))
    {
        // The mapped output was pressed just above; a command arrives only once, so the matching
        // release has to be produced here or a mapped key would stay down.
        ApplyFilter(event, false);
        return true;
    }
    if (m_pOwner == nullptr)
        return false;
    // This command is a request to sample the joysticks now and is not queued as a command.
    if (event.strCommand == L"ID_WINDOW_POLL_JOY_STICK")
        m_pOwner->PollJoyStick();
    else
        m_pOwner->AddCommand(pwszCommand, nParam, nCode, nPriority, bOverwritable != 0);
    return true;
}

// The polling timer ----------------------------------------------------------------------

KGLVirtualInput::PollingTimer::PollingTimer(KGLVirtualInput *pInput) : m_refInput(pInput) {}

KGLVirtualInput::PollingTimer::~PollingTimer() {}

NSLObject *KGLVirtualInput::PollingTimer::CreateObject()
{
    return new PollingTimer;
}

// Samples the joysticks on each tick. The result is true only when the virtual input is no longer
// there to be polled.
bool KGLVirtualInput::PollingTimer::OnTimer(KGLSprite *, uint32_t)
{
    KGLVirtualInput *pInput = m_refInput.Get();
    if (pInput == nullptr)
        return true;
    pInput->PollJoyStick();
    return false;
}

// The joystick button listener -------------------------------------------------------------

KGLVirtualInput::JoyButtonListener::JoyButtonListener(KGLVirtualInput *pInput, int64_t nCode, int64_t nJoyStick)
    : m_refInput(pInput), m_nJoyStick(nJoyStick), m_nCode(nCode), m_bPressed(false)
{}

KGLVirtualInput::JoyButtonListener::~JoyButtonListener() {}

bool KGLVirtualInput::JoyButtonListener::OnButtonPushed(KGLSpriteButton *, bool)
{
    return true;
}

// Turns button status into edges. Status notifications may repeat the same state, and m_bPressed
// lets only a real change through, so presses and releases alternate. Both button callbacks end up
// here.
void KGLVirtualInput::JoyButtonListener::Follow(bool bPushing)
{
    if (bPushing == m_bPressed)
        return;
    m_bPressed = bPushing;
    // The flag follows the button even when the virtual input has gone.
    KGLVirtualInput *pInput = m_refInput.Get();
    if (pInput == nullptr)
        return;
    const InputEvent event(deviceJoyStick, m_nJoyStick, m_nCode);
    if (bPushing)
        pInput->PressInputEvent(event);
    else
        pInput->ReleaseInputEvent(event);
}

bool KGLVirtualInput::JoyButtonListener::OnChangedButtonStatus(KGLSpriteButton *pButton)
{
    if (pButton != nullptr)
        Follow(pButton->IsButtonPushing());
    return true;
}

bool KGLVirtualInput::JoyButtonListener::OnChangedFormButtonStatus(KGLBasicForm::Item *pItem)
{
    KGLBasicForm::Button *pButton = KSystem::TypedCast<KGLBasicForm::Button>(pItem);
    if (pButton != nullptr)
        Follow(pButton->IsPushing());
    return true;
}

// Attachment ----------------------------------------------------------------------------------

int KGLVirtualInput::AttachPostListenerToWindow(KGLWindowSprite *pWindow)
{
    if (pWindow == nullptr)
        return 1;
    // The one filter object serves as both listeners, each through its own base class.
    // DetachPostListenerToWindow compares against the same casts to recognise them.
    pWindow->SetMouseListener(static_cast<KGLSpriteMouseListener *>(m_pFilter));
    pWindow->SetKeyListener(static_cast<KGLSpriteKeyListener *>(m_pFilter));
    // The prefilter's keyboard, command and signal outputs go to the window.
    m_pFilter->SetTarget(pWindow);
    PollingTimer *pTimer = new PollingTimer(this);
    m_pPollingTimer = pTimer;
    pWindow->AddTimer(pTimer);
    // The capture is started once; a further attachment while it is open only installs the
    // listeners, target and timer.
    if (m_bOpen)
        return 0;
    const int nResult = m_pJoyStick->BeginCapture(static_cast<KGLAbstractWindow *>(pWindow), ~0u);
    if (nResult == 0)
    {
        m_bOpen = true;
        PollJoyStick();
        return 0;
    }
    // Result 5 means the capture is not ready yet. It counts as success here, and PollJoyStick
    // completes the opening on a later tick. Other codes go back to the caller with the listeners
    // and the timer left installed.
    if (nResult == 5)
    {
        m_bCapturePending = true;
        return 0;
    }
    return nResult;
}

void KGLVirtualInput::DetachPostListenerToWindow(KGLWindowSprite *pWindow)
{
    if (pWindow == nullptr)
        return;
    // Only this filter's own listeners go: another virtual input's, or the
    // game's, stay in place.
    KSystem::LockGlobalCriticalSection();
    // The test and the clearing share one critical section, so a listener installed under that
    // same lock cannot slip in between and be removed by mistake.
    if (pWindow->GetMouseAdapter().GetListener() == static_cast<KGLSpriteMouseListener *>(m_pFilter))
        pWindow->SetMouseListener(nullptr);
    KSystem::UnlockGlobalCriticalSection();
    KSystem::LockGlobalCriticalSection();
    if (pWindow->GetKeyAdapter().GetListener() == static_cast<KGLSpriteKeyListener *>(m_pFilter))
        pWindow->SetKeyListener(nullptr);
    KSystem::UnlockGlobalCriticalSection();
    if (m_pFilter->GetTarget() == pWindow)
        m_pFilter->SetTarget(nullptr);
    if (m_pPollingTimer != nullptr)
    {
        pWindow->RemoveTimer(m_pPollingTimer);
        m_pPollingTimer = nullptr;
    }
    if (m_bOpen)
    {
        m_pJoyStick->ReleaseCapture(static_cast<KGLAbstractWindow *>(pWindow));
        m_bOpen = false;
    }
}

// The joystick poll ----------------------------------------------------------------------------

void KGLVirtualInput::CompareAxis(float previous, float current, int64_t nLow, int64_t nHigh, int64_t nJoyStick)
{
    if (current < -0.5f && previous >= -0.5f)
        PressInputEvent(InputEvent(deviceJoyStick, nJoyStick, nLow));
    else if (current >= -0.5f && previous < -0.5f)
        ReleaseInputEvent(InputEvent(deviceJoyStick, nJoyStick, nLow));
    if (current > 0.5f && previous <= 0.5f)
        PressInputEvent(InputEvent(deviceJoyStick, nJoyStick, nHigh));
    else if (current <= 0.5f && previous > 0.5f)
        ReleaseInputEvent(InputEvent(deviceJoyStick, nJoyStick, nHigh));
}

void KGLVirtualInput::CompareButtons(uint64_t previous, uint64_t current, int64_t nJoyStick)
{
    // The exclusive or leaves just the buttons that differ. From binary 0101 to 0110 it is 0011:
    // button 0 is released, button 1 pressed, and button 2, held throughout, gives no event.
    const uint64_t nChanged = previous ^ current;
    for (int k = 0; k < 64; ++k)
    {
        const uint64_t bit = 1ull << k;
        if ((nChanged & bit) == 0)
            continue;
        const InputEvent event(deviceJoyStick, nJoyStick, k);
        if ((current & bit) != 0)
            PressInputEvent(event);
        else
            ReleaseInputEvent(event);
    }
}

// Takes one sample of all polled joysticks and of the VR controllers. Returns 1 when nothing is
// open or the pending capture is still not ready, 0 after a completed poll.
int KGLVirtualInput::PollJoyStick()
{
    if (m_bCapturePending)
    {
        if (m_pJoyStick->WaitReadyCapture(0) != 0)
            return 1;
        m_bOpen = true;
        m_bCapturePending = false;
    }
    if (!m_bOpen)
        return 1;
    // Held over the whole sample, so the query methods cannot copy a half-updated state, and
    // PollVRControllers runs under it too.
    MutexHold hold(m_pLock);
    uint32_t nPolled = 0;
    for (uint32_t i = 0; i < polledJoySticks; ++i)
    {
        UI::KGLJoyStickState state;
        std::memset(&state, 0, sizeof state);
        if (m_pJoyStick->PollJoyStick(&state, i) != 0)
        {
            m_connected[i] = 0;
            continue;
        }
        // The first sample after a connection only sets the baseline. A button already held when
        // the joystick appears gives no press until it is let go and pressed again.
        if (m_connected[i] != 0)
        {
            const UI::KGLJoyStickState &previous = m_previousStates[i];
            CompareAxis(previous.x, state.x, joyLeft, joyRight, i);
            CompareAxis(previous.y, state.y, joyUp, joyDown, i);
            CompareButtons(previous.buttons, state.buttons, i);
        }
        m_previousStates[i] = state;
        m_publicStates[i] = state;
        m_connected[i] = 1;
        // One bit for each joystick that answered: numbers 0 and 2 give a mask of 5.
        nPolled |= 1u << i;
    }
    PollVRControllers();
    m_nLastPollTime = KGLSpriteMilliseconds();
    m_nPolledMask = nPolled;
    return 0;
}

// Merges two controllers into one joystick number. PollJoyStick calls it with the owner's lock
// held, which also guards the producer reference and the number. A number outside the range
// switches it off.
void KGLVirtualInput::PollVRControllers()
{
    KGLVRViewProducer *pProducer = m_refVRProducer.Get();
    const uint32_t n = m_nVRJoyStick;
    if (pProducer == nullptr || n >= joyStickCount)
        return;
    pProducer->Lock();
    const ControllerRecord second = ReadController(pProducer->GetControllerState(1));
    const ControllerRecord first = ReadController(pProducer->GetControllerState(0));
    UI::KGLJoyStickState &previous = m_previousStates[n];
    uint64_t nButtons = 0;
    if (second.bPresent)
    {
        nButtons |= static_cast<uint64_t>(second.nButtons & 0xFFFFF);
        // The low three extra bits of both controllers share bits 40 to 42, while bits 16 to 20 go
        // to 48 to 52 for this one and 56 to 60 for the other. An extra word of 0x10002 sets bits
        // 41 and 48 here.
        nButtons |= static_cast<uint64_t>(second.nExtra & 0x7) << 40;
        nButtons |= static_cast<uint64_t>((second.nExtra >> 16) & 0x1F) << 48;
        // Without a valid stick the last position is kept and no axis event is sent, so a short
        // dropout does not look like a return to centre.
        if (second.bStickValid)
        {
            CompareAxis(previous.x, second.x, joyLeft, joyRight, n);
            CompareAxis(previous.y, second.y, joyUp, joyDown, n);
            previous.x = second.x;
            previous.y = second.y;
        }
    }
    if (first.bPresent)
    {
        nButtons |= static_cast<uint64_t>(first.nButtons & 0xFFFFF) << 20;
        nButtons |= static_cast<uint64_t>(first.nExtra & 0x7) << 40;
        nButtons |= static_cast<uint64_t>((first.nExtra >> 16) & 0x1F) << 56;
        if (first.bStickValid)
        {
            // The second stick: 22 left, 23 right, 20 up, 21 down.
            CompareAxis(previous.z, first.x, 22, 23, n);
            CompareAxis(previous.r, first.y, 20, 21, n);
            previous.z = first.x;
            previous.r = first.y;
        }
    }
    // An absent controller adds no bits, so buttons that only it was holding are released here.
    CompareButtons(previous.buttons, nButtons, n);
    previous.buttons = nButtons;
    m_connected[n] = 1;
    pProducer->Unlock();
}

// Lets the queries work when the timer is late, without sampling again on every call. It runs
// before the callers take the lock, since PollJoyStick locks for itself.
void KGLVirtualInput::PollIfStale()
{
    if (m_bOpen && KGLSpriteMilliseconds() - m_nLastPollTime > queryPollInterval)
        PollJoyStick();
}

// Fills four floats in the order x, y, z, r. They are set to zero when the number is out of range
// or the joystick is not connected, so the caller never reads leftovers.
bool KGLVirtualInput::GetAnalogJoyPosition(float *pValues, uint32_t nJoyStick)
{
    if (pValues == nullptr)
        return false;
    if (nJoyStick < joyStickCount)
    {
        PollIfStale();
        MutexHold hold(m_pLock);
        if (m_connected[nJoyStick] != 0)
        {
            const UI::KGLJoyStickState &state = m_publicStates[nJoyStick];
            pValues[0] = state.x;
            pValues[1] = state.y;
            pValues[2] = state.z;
            pValues[3] = state.r;
            return true;
        }
    }
    pValues[0] = pValues[1] = pValues[2] = pValues[3] = 0.0f;
    return false;
}

bool KGLVirtualInput::GetJoyStickState(UI::KGLJoyStickState *pState, uint32_t nJoyStick)
{
    if (pState == nullptr)
        return false;
    if (nJoyStick < joyStickCount)
    {
        PollIfStale();
        MutexHold hold(m_pLock);
        if (m_connected[nJoyStick] != 0)
        {
            *pState = m_publicStates[nJoyStick];
            return true;
        }
    }
    std::memset(pState, 0, sizeof *pState);
    return false;
}

// Feeds a user joystick, one from joyStickUser1 to joyStickUser4; other numbers are ignored. It
// becomes connected, so the queries report it.
void KGLVirtualInput::SetAnalogJoyPosition(float x, float y, float z, float r, uint32_t nJoyStick)
{
    if (nJoyStick < joyStickUser1 || nJoyStick > joyStickUser4)
        return;
    MutexHold hold(m_pLock);
    m_connected[nJoyStick] = 1;
    UI::KGLJoyStickState &state = m_publicStates[nJoyStick];
    // Compared before the new values are stored, since the stored state is the previous position.
    // Moving x from 0 to 0.8 presses joyRight. Only x and y produce events; z and r are just kept
    // for the queries.
    CompareAxis(state.x, x, joyLeft, joyRight, nJoyStick);
    CompareAxis(state.y, y, joyUp, joyDown, nJoyStick);
    state.x = x;
    state.y = y;
    state.z = z;
    state.r = r;
}

void KGLVirtualInput::SetVRViewProducer(KGLVRViewProducer *pProducer, uint32_t nJoyStick)
{
    // Producer and number change together under the lock, so a poll cannot pair the new producer
    // with the old number.
    MutexHold hold(m_pLock);
    m_refVRProducer = pProducer;
    m_nVRJoyStick = nJoyStick;
}

} // namespace KovaraGL
