// The input filter: message filtering, remapping, polling and configuration.
#include "base/system/ninput_filter.h"

#include "base/ndescription.h"
#include "base/nsl_scoped_lock.h"
#include "base/nsl_win32.h"
#include "base/nstream_wide_string.h"
#include "base/system/ninput_devices.h"
#include "base/system/ninput_sprite_interface.h"
#include "base/system/nwindow.h"

#include <xinput.h>

#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(NInputFilter, NSLObject)

static_assert(sizeof(JOYCAPSA) == 404, "the opaque joystick capabilities match JOYCAPSA");
// The class keeps these Win32 records as raw bytes and casts to them, so a storage size that
// differs from the real record must stop the build.
static_assert(sizeof(XINPUT_STATE) == 16, "the opaque pad states match XINPUT_STATE");
// 24 bytes is the size in a 32-bit build.
static_assert(sizeof(CRITICAL_SECTION) == 24, "the opaque lock matches CRITICAL_SECTION");

namespace {

// Layout of a button status word: the top bit says the button is held, the low 31 bits count
// presses. 0x80000003 is a button held in its third press.
constexpr uint32_t kDownBit = 0x80000000u;
constexpr uint32_t kCountBits = 0x7FFFFFFFu;

// Flag names in the order they are written.
struct FlagName
{
    const wchar_t *pszName;
    uint32_t nValue;
};
// LoadConfiguration looks rows up by name and SaveConfiguration by bit, so one new row serves
// both.
constexpr FlagName kFlagNames[] = {
    {L"joy_mouse", NInputFilter::FLAG_JOY_MOUSE},     {L"stick_mouse", NInputFilter::FLAG_STICK_MOUSE},
    {L"stick_key", NInputFilter::FLAG_STICK_KEY},     {L"transparent", NInputFilter::FLAG_TRANSPARENT},
    {L"context_key", NInputFilter::FLAG_CONTEXT_KEY},
};

// The index is the device number stored in an event, so the order must match the DEVICE_
// constants.
const wchar_t *const kDeviceNames[] = {L"keyboard", L"mouse", L"joystick", L"command", L"signal"};

// Direction names with the joystick codes 0 to 3 and the virtual keys of
// the other devices.
const wchar_t *const kDirectionNames[] = {L"up", L"down", L"left", L"right"};
// Must stay in the order of kDirectionNames, since both are read with the same index.
constexpr int32_t kDirectionKeys[] = {VK_UP, VK_DOWN, VK_LEFT, VK_RIGHT};

// The analog position of the multimedia joystick interface in -1 ... 1.  An
// axis whose range is empty reads as centred.
float ScaleAxis(uint32_t nPosition, uint32_t nMinimum, uint32_t nMaximum)
{
    if (nMaximum == nMinimum)
        return 0.0f;
    const double range = static_cast<double>(nMaximum) - static_cast<double>(nMinimum);
    // The arithmetic is done in double because the unsigned values could wrap or lose digits in
    // float. Position 150 in a range of 0 to 200 gives 150 * 2 / 200 - 1 = 0.5.
    return static_cast<float>((static_cast<double>(nPosition) - static_cast<double>(nMinimum)) * 2.0 / range - 1.0);
}

bool IsModifierKey(int32_t nKey)
{
    // FilterMessage uses this to keep modifier keys at their plain codes while other keys get the
    // modifier bits added.
    return nKey == VK_SHIFT || nKey == VK_CONTROL || nKey == VK_MENU || nKey == VK_CAPITAL;
}

bool IsCommandDevice(int32_t nDevice)
{
    return nDevice == NInputFilter::DEVICE_COMMAND || nDevice == NInputFilter::DEVICE_SIGNAL;
}

CRITICAL_SECTION *SectionOf(unsigned char *pStorage)
{
    return reinterpret_cast<CRITICAL_SECTION *>(pStorage);
}

// Reads one event from an "input" or "output" element.
void ReadEvent(const NDescription &element, NInputFilter::INPUT_EVENT &event)
{
    const NWideString device = element.GetAttribute(L"device");
    // A missing or unknown device name leaves the event on the keyboard.
    event.m_nDevice = NInputFilter::DEVICE_KEYBOARD;
    for (int32_t i = 0; i < 5; ++i) {
        if (device == kDeviceNames[i])
            event.m_nDevice = i;
    }
    event.m_nDeviceNumber = element.GetIntegerAttribute(L"device_number", 0);
    event.m_nCode = 0;
    event.m_Command = L"";
    event.m_nPriority = 0;

    // The key text is a direction name, or "button:", "code:" or "ascii:" followed by a value.
    // Text in none of these forms leaves code 0.
    NStreamWideString key(element.GetAttribute(L"key"));
    NWideString token;
    int nType = 0;
    key.GetToken(token, &nType);
    // The command and signal devices are told apart by their command text, so it is read for them
    // even without a usable key.
    bool bCommandFollows = IsCommandDevice(event.m_nDevice);
    bool bDirection = false;
    for (int32_t i = 0; i < 4; ++i) {
        if (token == kDirectionNames[i]) {
            // Joysticks use the index itself as the code, 0 to 3; the other devices use the
            // virtual key of the arrow.
            event.m_nCode = event.m_nDevice == NInputFilter::DEVICE_JOYSTICK ? i : kDirectionKeys[i];
            bDirection = true;
        }
    }
    if (bDirection) {
        // A direction drops the command, even on a command device.
        bCommandFollows = false;
    } else if (token == L"button" || token == L"code") {
        key.ReadCharacterOf(L":");
        // A key without a readable number keeps code 0.
        if (key.GetNumberRadix() >= 0) {
            const uint32_t nValue = static_cast<uint32_t>(key.ReadInteger(0));
            // Wrapping arithmetic: an absurd number gives an unused code, not
            // an overflow.
            event.m_nCode = static_cast<int32_t>(token == L"button" ? nValue + NInputFilter::CODE_BUTTON : nValue);
        }
        bCommandFollows = true;
    } else if (token == L"ascii") {
        key.ReadCharacterOf(L":");
        key.PassSpace();
        // Takes one UTF-16 unit as the code, so "ascii:A" gives 65, which is also the virtual key
        // of A.
        event.m_nCode = static_cast<uint16_t>(key.GetCharacter());
        bCommandFollows = true;
    }
    if (bCommandFollows) {
        event.m_Command = element.GetAttribute(L"command");
        // Without the attribute a signal gets priority 1 and the other devices get 0.
        event.m_nPriority =
            element.GetIntegerAttribute(L"cmd_priority", event.m_nDevice == NInputFilter::DEVICE_SIGNAL ? 1 : 0);
    }
}

// The key text of an event, the inverse of ReadEvent's forms.
NWideString KeyText(const NInputFilter::INPUT_EVENT &event)
{
    const int32_t nCode = event.m_nCode;
    if (event.m_nDevice == NInputFilter::DEVICE_JOYSTICK) {
        if (nCode >= 0 && nCode < 4)
            return NWideString(kDirectionNames[nCode]);
        // Takes off the offset that ReadEvent adds, with the same wrapping arithmetic, so
        // "button:2" comes back as "button:2" and even odd codes survive the round trip.
        return NWideString(L"button:") +
               NWideString(static_cast<int32_t>(static_cast<uint32_t>(nCode) - NInputFilter::CODE_BUTTON));
    }
    // Arrow keys are tested first, so a key read as "code:38" (VK_UP) is saved as "up"; both forms
    // read back to the same code.
    for (int32_t i = 0; i < 4; ++i) {
        if (nCode == kDirectionKeys[i])
            return NWideString(kDirectionNames[i]);
    }
    // Only capital letters are written as characters, since their virtual keys equal their
    // character codes. The digit key 0 is saved as "code:48".
    if (nCode >= 'A' && nCode <= 'Z')
        return NWideString(L"ascii:") + NWideString(static_cast<wchar_t>(nCode));
    return NWideString(L"code:") + NWideString(static_cast<int32_t>(nCode));
}

// Appends an "input" or "output" element holding the event.  0, or 1 when
// the memory ran out.
NSLResult WriteEvent(NDescription &parent, const wchar_t *pszTag, const NInputFilter::INPUT_EVENT &event)
{
    NDescription *pElement = parent.CreateDescription();
    if (pElement == nullptr)
        return NSL_RESULT_FAILED;
    pElement->SetTag(pszTag);
    // The element belongs to this function until the parent has accepted it, so a refusal means
    // deleting it here.
    if (parent.AddContent(pElement) != NSL_RESULT_SUCCESS) {
        delete pElement;
        return NSL_RESULT_FAILED;
    }
    // A device number outside the name table is written as keyboard, which keeps the index in
    // range.
    const int32_t nDevice = event.m_nDevice >= 0 && event.m_nDevice < 5 ? event.m_nDevice : 0;
    // The results are or-ed together so that one failed attribute is remembered while the rest are
    // still written.
    NSLResult result = pElement->SetAttribute(L"device", kDeviceNames[nDevice]);
    result |= pElement->SetIntegerAttribute(L"device_number", event.m_nDeviceNumber);
    result |= pElement->SetAttribute(L"key", KeyText(event));
    if (!event.m_Command.IsEmpty())
        result |= pElement->SetAttribute(L"command", event.m_Command);
    if (IsCommandDevice(event.m_nDevice))
        result |= pElement->SetIntegerAttribute(L"cmd_priority", event.m_nPriority);
    return result == NSL_RESULT_SUCCESS ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

typedef NSLScopedLock<NInputFilter> FilterLock;

} // namespace

// ---- INPUT_EVENT -----------------------------------------------------------

NInputFilter::INPUT_EVENT::INPUT_EVENT() : m_nDevice(0), m_nDeviceNumber(0), m_nCode(0), m_nPriority(0) {}

// A null command text leaves the command empty.
NInputFilter::INPUT_EVENT::INPUT_EVENT(int32_t nDevice, int32_t nDeviceNumber, int32_t nCode,
                                       const wchar_t *pszCommand, int32_t nPriority)
    : m_nDevice(nDevice), m_nDeviceNumber(nDeviceNumber), m_nCode(nCode), m_nPriority(nPriority)
{
    if (pszCommand != nullptr)
        m_Command = pszCommand;
}

NInputFilter::INPUT_EVENT::INPUT_EVENT(const INPUT_EVENT &event)
    : m_nDevice(event.m_nDevice), m_nDeviceNumber(event.m_nDeviceNumber), m_nCode(event.m_nCode),
      m_Command(event.m_Command), m_nPriority(event.m_nPriority)
{
}

NInputFilter::INPUT_EVENT &NInputFilter::INPUT_EVENT::operator=(const INPUT_EVENT &event)
{
    m_nDevice = event.m_nDevice;
    m_nDeviceNumber = event.m_nDeviceNumber;
    m_nCode = event.m_nCode;
    m_Command = event.m_Command;
    m_nPriority = event.m_nPriority;
    return *this;
}

NInputFilter::INPUT_EVENT::~INPUT_EVENT() {}

// Orders events by device, device number, code and then command. The priority takes no part, so
// two events that differ only in priority compare as equal.
int NInputFilter::INPUT_EVENT::Compare(const INPUT_EVENT &event) const
{
    if (m_nDevice != event.m_nDevice)
        return m_nDevice < event.m_nDevice ? -1 : 1;
    if (m_nDeviceNumber != event.m_nDeviceNumber)
        return m_nDeviceNumber < event.m_nDeviceNumber ? -1 : 1;
    if (m_nCode != event.m_nCode)
        return m_nCode < event.m_nCode ? -1 : 1;
    return NTagKeyCompare<NWideString>::Compare(m_Command, event.m_Command);
}

// ---- Life and attachment ---------------------------------------------------

NInputFilter::NInputFilter()
    : m_pWindow(nullptr), m_pSpriteInterface(nullptr), m_nFlags(FLAG_NORMAL), m_nQueueLimit(0),
      m_nCapturedJoysticks(0), m_fJoystickThreshold(0.01f), m_nConnectedPads(0), m_nMouseBaseX(320),
      m_nMouseBaseY(160), m_nMouseThreshold(16), m_nModifiers(0)
{
    // Windows returns the same message number for this string wherever it is registered, and 0 on
    // failure; FilterMessage checks for that 0.
    m_nBeginMessage = ::RegisterWindowMessageA("NInputFilter_BeginFilter");
    // A manual-reset event, not set at first. It stays set while events are queued, so WaitEvent
    // and EmptyQueue have to reset it themselves.
    m_hQueueEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::memset(m_aAnalog, 0, sizeof(m_aAnalog));
    std::memset(m_aRawButtons, 0, sizeof(m_aRawButtons));
    std::memset(m_JoystickCaps, 0, sizeof(m_JoystickCaps));
    std::memset(m_PadStates, 0, sizeof(m_PadStates));
    ::InitializeCriticalSection(SectionOf(m_Lock));
}

NInputFilter::~NInputFilter()
{
    // Detaches first, so that the window and the sprite interface stop pointing at this filter
    // before its tables go.
    Release();
    if (m_hQueueEvent != nullptr)
        ::CloseHandle(m_hQueueEvent);
    {
        // The inner block makes the lock end before the critical section is deleted.
        FilterLock lock(*this);
        m_KeyAssignment.RemoveAll();
        m_ButtonStatus.RemoveAll();
        m_EventQueue.RemoveAll();
    }
    ::DeleteCriticalSection(SectionOf(m_Lock));
}

// A critical section may be entered again by the thread that owns it, so locked methods can call
// one another; each Lock needs its own Unlock.
void NInputFilter::Lock()
{
    ::EnterCriticalSection(SectionOf(m_Lock));
}

void NInputFilter::Unlock()
{
    ::LeaveCriticalSection(SectionOf(m_Lock));
}

void NInputFilter::AttachWindow(NWindow *pWindow)
{
    m_pWindow = pWindow;
    // A window without a live handle is only remembered. Its WM_CREATE, arriving in FilterMessage,
    // starts the filter later.
    if (pWindow != nullptr && pWindow->GetHandle() != nullptr && ::IsWindow(pWindow->GetHandle()))
        BeginFilter();
}

void NInputFilter::DetachWindow(NWindow *)
{
    m_pWindow = nullptr;
    m_pSpriteInterface = nullptr;
    // BeginFilter captures joysticks only while this mask is 0, so clearing it lets the next
    // window capture them.
    m_nCapturedJoysticks = 0;
}

NWindow *NInputFilter::GetWindow()
{
    return m_pWindow;
}

NInputSpriteInterface *NInputFilter::GetSpriteInterface()
{
    return m_pSpriteInterface;
}

NSLResult NInputFilter::SetWindow(NWindow *pWindow)
{
    // A null window does not detach the filter; Release does that.
    if (pWindow == nullptr || pWindow == m_pWindow)
        return NSL_RESULT_SUCCESS;
    // A filter attached elsewhere leaves that window first, so no window
    // keeps a filter that no longer knows it.
    if (m_pWindow != nullptr || m_pSpriteInterface != nullptr)
        Release();
    pWindow->Lock();
    // A window has room for one filter. The former holder forgets the window before its place is
    // taken.
    if (pWindow->m_pInputFilter != nullptr)
        pWindow->m_pInputFilter->DetachWindow(pWindow);
    pWindow->m_pInputFilter = this;
    AttachWindow(pWindow);
    pWindow->Unlock();
    return NSL_RESULT_SUCCESS;
}

NSLResult NInputFilter::SetSpriteInterface(NInputSpriteInterface *pInterface)
{
    if (pInterface == nullptr)
        return NSL_RESULT_SUCCESS;
    NWindowInterface *pWindowInterface = pInterface->GetWindowInterface();
    NWindow *pWindow = pWindowInterface != nullptr ? pWindowInterface->GetWindow() : nullptr;
    // An interface without a window, or one whose window is already attached, changes nothing and
    // still counts as success.
    if (pWindow == nullptr || pWindow == m_pWindow)
        return NSL_RESULT_SUCCESS;
    if (m_pWindow != nullptr || m_pSpriteInterface != nullptr)
        Release();
    // The interface is unlocked again before the window is locked, so the two locks are not nested
    // here. Release takes them one after the other in the same order.
    pInterface->Lock(0xFFFFFFFF);
    pInterface->SetInputFilter(this);
    pInterface->Unlock();
    pWindow->Lock();
    if (pWindow->m_pInputFilter != nullptr)
        pWindow->m_pInputFilter->DetachWindow(pWindow);
    pWindow->m_pInputFilter = this;
    m_pSpriteInterface = pInterface;
    AttachWindow(pWindow);
    pWindow->Unlock();
    return NSL_RESULT_SUCCESS;
}

NSLResult NInputFilter::Release()
{
    NWindow *pWindow = m_pWindow;
    if (m_pSpriteInterface != nullptr) {
        NInputSpriteInterface *pInterface = m_pSpriteInterface;
        pInterface->Lock(0xFFFFFFFF);
        // The interface may have been given another filter since; that one is left in place.
        if (pInterface->GetInputFilter() == this)
            pInterface->SetInputFilter(nullptr);
        // The interface's present window takes precedence over the remembered one.
        NWindowInterface *pWindowInterface = pInterface->GetWindowInterface();
        if (pWindowInterface != nullptr && pWindowInterface->GetWindow() != nullptr)
            pWindow = pWindowInterface->GetWindow();
        pInterface->Unlock();
    }
    if (pWindow != nullptr) {
        pWindow->Lock();
        // Only this filter's own place is cleared; a window that has moved on
        // to another filter keeps it.
        if (pWindow->m_pInputFilter == this) {
            DetachWindow(pWindow);
            pWindow->m_pInputFilter = nullptr;
        }
        pWindow->Unlock();
    }
    // Cleared here as well, because DetachWindow is skipped when the window holds another filter
    // or there is no window. Calling Release on an unattached filter is harmless.
    m_pWindow = nullptr;
    m_pSpriteInterface = nullptr;
    return NSL_RESULT_SUCCESS;
}

// ---- Settings --------------------------------------------------------------

void NInputFilter::SetMouseBase(int32_t x, int32_t y, int32_t nThreshold)
{
    // Setting a base is itself what turns the mouse into a joystick; no separate flag call is
    // needed.
    m_nFlags |= FLAG_JOY_MOUSE;
    // The base is a point of the client area, which mouse messages give in
    // signed 16-bit words; a base beyond them would make the movement loop
    // run for billions of steps.
    auto clampWord = [](int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); };
    m_nMouseBaseX = clampWord(x);
    m_nMouseBaseY = clampWord(y);
    // A threshold below 1 would never be used up by the movement loop.
    m_nMouseThreshold = nThreshold < 1 ? 1 : nThreshold;
}

NSLResult NInputFilter::SetButtonStatusCount(uint32_t nCount)
{
    // The new records are all made before the lock is taken, so running out of memory here leaves
    // the old statuses untouched.
    NObjArray<BUTTON_STATUS> statuses;
    if (nCount > 0 && !statuses.SetSize(nCount))
        return NSL_RESULT_FAILED;
    for (uint32_t i = 0; i < nCount; ++i) {
        BUTTON_STATUS *pStatus = new (std::nothrow) BUTTON_STATUS();
        if (pStatus == nullptr)
            return NSL_RESULT_FAILED;
        statuses.SetAt(i, pStatus);
    }
    FilterLock lock(*this);
    m_ButtonStatus.RemoveAll();
    if (!m_ButtonStatus.MoveArray(0, statuses))
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

void NInputFilter::SetJoystickThreshold(float fThreshold)
{
    // The value is kept even when no joystick is captured; BeginFilter applies it after capturing.
    m_fJoystickThreshold = fThreshold;
    NInputDevices *pDevices = NInputDevices::Current();
    for (int n = 0; n < kSystemJoysticks; ++n) {
        // Only captured joysticks are set, since the axis range below comes from the capabilities
        // read just before capture.
        if ((m_nCapturedJoysticks & (1u << n)) == 0)
            continue;
        const JOYCAPSA *pCaps = reinterpret_cast<const JOYCAPSA *>(m_JoystickCaps[n]);
        // The X range alone decides. A range of 65535 with threshold 0.01 gives 65535 * 0.01 * 0.5
        // = 327.675, passed on as 327.
        const double range = static_cast<double>(pCaps->wXmax) - static_cast<double>(pCaps->wXmin);
        const double value = range * static_cast<double>(fThreshold) * 0.5;
        // Negative, not-a-number and out-of-range values never reach the
        // unsigned conversion.
        uint32_t nValue = 0;
        if (value >= 4294967295.0)
            nValue = 0xFFFFFFFFu;
        else if (value > 0.0)
            nValue = static_cast<uint32_t>(value);
        pDevices->SetJoystickThreshold(JOYSTICKID1 + n, nValue);
    }
}

// ---- Key assignment and queue ----------------------------------------------

void NInputFilter::ClearKeyAssignment()
{
    // Clearing the table also detaches the filter, so a window has to be set again afterwards.
    Release();
    FilterLock lock(*this);
    m_KeyAssignment.RemoveAll();
}

NSLResult NInputFilter::SetKeyAssignment(const INPUT_EVENT &input, const INPUT_EVENT &output)
{
    // The output is copied to the heap, so the caller may pass a temporary.
    INPUT_EVENT *pOutput = new (std::nothrow) INPUT_EVENT(output);
    if (pOutput == nullptr)
        return NSL_RESULT_FAILED;
    FilterLock lock(*this);
    return m_KeyAssignment.SetAt(pOutput, input) < 0 ? NSL_RESULT_FAILED : NSL_RESULT_SUCCESS;
}

NSLResult NInputFilter::RemoveKeyAssignment(const INPUT_EVENT &input)
{
    FilterLock lock(*this);
    // Success is returned whether or not an assignment for the input existed.
    m_KeyAssignment.RemoveAt(input);
    return NSL_RESULT_SUCCESS;
}

NInputFilter::INPUT_EVENT *NInputFilter::FindKeyAssignment(const INPUT_EVENT &input)
{
    FilterLock lock(*this);
    // The lock ends with the return, so the pointer is good only while this assignment stays in
    // the table.
    return m_KeyAssignment.GetAt(input);
}

NSLResult NInputFilter::GetInputsOf(NObjArray<INPUT_EVENT> &inputs, const INPUT_EVENT &output)
{
    FilterLock lock(*this);
    // The list is emptied first, then filled by walking the whole table, as several inputs may
    // lead to the same output. After a failure it holds the inputs copied so far.
    inputs.RemoveAll();
    for (uint32_t i = 0; i < m_KeyAssignment.GetSize(); ++i) {
        const auto *pElement = m_KeyAssignment.GetAt(i);
        if (pElement == nullptr || pElement->GetValue() == nullptr || !(*pElement->GetValue() == output))
            continue;
        INPUT_EVENT *pInput = new (std::nothrow) INPUT_EVENT(pElement->GetKey());
        if (pInput == nullptr || inputs.Add(pInput) < 0) {
            // Reached with a null pointer or with a copy the list refused; deleting null does
            // nothing.
            delete pInput;
            return NSL_RESULT_FAILED;
        }
    }
    return NSL_RESULT_SUCCESS;
}

// The caller holds the filter lock. Event and queue are cleared together, or WaitEvent would wake
// up for an empty queue.
void NInputFilter::EmptyQueue()
{
    m_EventQueue.RemoveAll();
    if (m_hQueueEvent != nullptr)
        ::ResetEvent(m_hQueueEvent);
}

NSLResult NInputFilter::SetQueueLength(int32_t nLength)
{
    FilterLock lock(*this);
    // A negative limit has no meaning of its own; it disables the queue as
    // 0 does.
    m_nQueueLimit = nLength > 0 ? nLength : 0;
    // Any change of the limit, even to the same value, drops the events still waiting.
    EmptyQueue();
    return NSL_RESULT_SUCCESS;
}

NSLResult NInputFilter::WaitEvent(INPUT_EVENT &event, uint32_t nMilliseconds, bool bPumpMessages)
{
    if (m_hQueueEvent == nullptr)
        return NSL_RESULT_TIMEOUT;
    HANDLE hEvent = m_hQueueEvent;
    // With bPumpMessages an arriving window message ends the wait too. That result is not
    // WAIT_OBJECT_0, so the caller gets NSL_RESULT_TIMEOUT early and can pump its messages; none
    // are dispatched here.
    const DWORD nWait = bPumpMessages ? ::MsgWaitForMultipleObjects(1, &hEvent, FALSE, nMilliseconds, 0x1CFF)
                                      : ::WaitForSingleObject(hEvent, nMilliseconds);
    if (nWait != WAIT_OBJECT_0)
        return NSL_RESULT_TIMEOUT;
    FilterLock lock(*this);
    // Another waiting thread may have taken the event between the wake-up and the lock.
    if (m_EventQueue.GetSize() == 0)
        return NSL_RESULT_TIMEOUT;
    // ProcessEvent appends at the end, so index 0 is the oldest event.
    INPUT_EVENT *pOldest = m_EventQueue.GetAt(0);
    if (pOldest != nullptr)
        event = *pOldest;
    m_EventQueue.RemoveAt(0);
    // Reset only when the last event is gone, so that the next call returns at once while others
    // are waiting.
    if (m_EventQueue.GetSize() == 0)
        ::ResetEvent(m_hQueueEvent);
    return pOldest != nullptr ? NSL_RESULT_SUCCESS : NSL_RESULT_TIMEOUT;
}

// ---- Button statuses -------------------------------------------------------

NInputFilter::BUTTON_STATUS *NInputFilter::StatusOf(int32_t nJoystick) const
{
    // A negative number would turn into a huge index in the cast. Callers hold the filter lock
    // while they use the result, because SetButtonStatusCount can replace the records.
    if (nJoystick < 0)
        return nullptr;
    return m_ButtonStatus.GetAt(static_cast<uint32_t>(nJoystick));
}

NSLResult NInputFilter::GetStickState(float *pfState, int32_t nDevice)
{
    if (pfState == nullptr)
        return NSL_RESULT_INVALID_PARAMETER;
    // Cleared first, so an unknown device reads as a centred stick.
    pfState[0] = pfState[1] = pfState[2] = pfState[3] = 0.0f;
    // Numbers below kSystemJoysticks are system joysticks, checked in the capture mask; the pads
    // follow, with pad 0 at kSystemJoysticks, checked in the connection mask.
    const bool bAnalog =
        (nDevice >= 0 && nDevice < kSystemJoysticks && (m_nCapturedJoysticks & (1u << nDevice)) != 0) ||
        (nDevice >= kSystemJoysticks && nDevice < kDevices &&
         (m_nConnectedPads & (1u << (nDevice - kSystemJoysticks))) != 0);
    if (bAnalog) {
        const ANALOG_STATE &state = m_aAnalog[nDevice];
        pfState[0] = state.x;
        pfState[1] = state.y;
        pfState[2] = state.z;
        pfState[3] = state.r;
        return NSL_RESULT_SUCCESS;
    }
    // A device without analog values is judged by its direction buttons, which may have been
    // pressed through key assignments. Only x and y can be set this way.
    FilterLock lock(*this);
    const BUTTON_STATUS *pStatus = StatusOf(nDevice);
    if (pStatus != nullptr) {
        if (pStatus->m_aWords[CODE_UP] & kDownBit)
            pfState[1] = -1.0f;
        // Added rather than assigned, so up and down held together give -1 + 1 = 0.
        if (pStatus->m_aWords[CODE_DOWN] & kDownBit)
            pfState[1] += 1.0f;
        if (pStatus->m_aWords[CODE_LEFT] & kDownBit)
            pfState[0] = -1.0f;
        if (pStatus->m_aWords[CODE_RIGHT] & kDownBit)
            pfState[0] += 1.0f;
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult NInputFilter::GetStickPosition(float *pfPosition, int32_t nDevice)
{
    if (pfPosition == nullptr)
        return NSL_RESULT_INVALID_PARAMETER;
    // GetStickState fills four floats while the caller's array need only hold three, hence the
    // local copy.
    float state[4];
    GetStickState(state, nDevice);
    pfPosition[0] = state[0];
    pfPosition[1] = state[1];
    pfPosition[2] = state[2];
    return NSL_RESULT_SUCCESS;
}

bool NInputFilter::IsButtonDown(int32_t nCode, int32_t nJoystick)
{
    FilterLock lock(*this);
    const BUTTON_STATUS *pStatus = StatusOf(nJoystick);
    if (pStatus == nullptr || nCode < 0 || nCode >= CODE_COUNT)
        return false;
    return (pStatus->m_aWords[nCode] & kDownBit) != 0;
}

uint32_t NInputFilter::GetPressCount(int32_t nCode, int32_t nJoystick)
{
    FilterLock lock(*this);
    const BUTTON_STATUS *pStatus = StatusOf(nJoystick);
    if (pStatus == nullptr || nCode < 0 || nCode >= CODE_COUNT)
        return 0;
    // The count goes on growing until ResetPressCount clears it; releasing the button does not
    // change it.
    return pStatus->m_aWords[nCode] & kCountBits;
}

NSLResult NInputFilter::MaskStatus(int32_t nJoystick, uint32_t nCode, uint32_t nKeep)
{
    FilterLock lock(*this);
    BUTTON_STATUS *pStatus = StatusOf(nJoystick);
    if (pStatus == nullptr)
        return NSL_RESULT_FAILED;
    for (uint32_t code = 0; code < CODE_COUNT; ++code) {
        // A code of CODE_COUNT or more stands for all codes of the joystick. Bits outside nKeep
        // are cleared.
        if (nCode >= CODE_COUNT || code == nCode)
            pStatus->m_aWords[code] &= nKeep;
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult NInputFilter::ResetPressCount(int32_t nJoystick, uint32_t nCode)
{
    // Keeps the held bit, so a button that is down stays down with a count of 0.
    return MaskStatus(nJoystick, nCode, kDownBit);
}

NSLResult NInputFilter::ReleaseButton(int32_t nJoystick, uint32_t nCode)
{
    // Keeps the count and clears the held bit. No release event is made.
    return MaskStatus(nJoystick, nCode, kCountBits);
}

void NInputFilter::ReleaseAllButtons()
{
    {
        FilterLock lock(*this);
        for (uint32_t i = 0; i < m_ButtonStatus.GetSize(); ++i) {
            BUTTON_STATUS *pStatus = m_ButtonStatus.GetAt(i);
            if (pStatus == nullptr)
                continue;
            // The words are changed directly, so nothing is queued or posted. m_aRawButtons keeps
            // its state, so a button still physically held gives no new press until it has been
            // let go.
            for (uint32_t code = 0; code < CODE_COUNT; ++code)
                pStatus->m_aWords[code] &= kCountBits;
        }
    }
    m_nModifiers = 0;
}

void NInputFilter::ReadModifierState()
{
    int32_t nModifiers = 0;
    // The top bit of GetKeyState means the key is down. For caps lock the lowest bit is used
    // instead, which tells whether the lock is on.
    if (::GetKeyState(VK_SHIFT) & 0x8000)
        nModifiers |= MODIFIER_SHIFT;
    if (::GetKeyState(VK_CONTROL) & 0x8000)
        nModifiers |= MODIFIER_CONTROL;
    if (::GetKeyState(VK_MENU) & 0x8000)
        nModifiers |= MODIFIER_ALT;
    if (::GetKeyState(VK_CAPITAL) & 1)
        nModifiers |= MODIFIER_CAPS_LOCK;
    m_nModifiers = nModifiers;
}

void NInputFilter::PutCursorAt(int32_t x, int32_t y)
{
    if (m_pWindow == nullptr)
        return;
    // The point is given in client coordinates, while the cursor call wants screen coordinates.
    POINT point = {x, y};
    ::ClientToScreen(m_pWindow->GetHandle(), &point);
    NInputDevices::Current()->SetCursorPosition(point.x, point.y);
}

// ---- Events ----------------------------------------------------------------

bool NInputFilter::ProcessEvent(const INPUT_EVENT &event, bool bPressed)
{
    // Starts as the event itself, so an event without an assignment still goes through the queue,
    // the button statuses and the command step below.
    INPUT_EVENT result(event);
    bool bFound = false;
    bool bChainEnded = true;
    {
        FilterLock lock(*this);
        const INPUT_EVENT *pOutput = m_KeyAssignment.GetAt(event);
        if (pOutput != nullptr) {
            bFound = true;
            // Follows assignments from output to output: with A to B and B to C, A gives C. The
            // step limit ends a circle such as A to B and B to A.
            for (int step = 0; step < kChainSteps; ++step) {
                const INPUT_EVENT *pNext = m_KeyAssignment.GetAt(*pOutput);
                if (pNext == nullptr)
                    break;
                pOutput = pNext;
            }
            // A key posted below comes back as a message. If it had an assignment of its own it
            // would be mapped and posted again, so only the end of a chain may be posted.
            bChainEnded = m_KeyAssignment.GetAt(*pOutput) == nullptr;
            // Copied while the lock is held, so the steps after the lock do not depend on the
            // table.
            result = *pOutput;
        }

        if (bPressed && m_nQueueLimit > 0) {
            // A full queue loses its oldest events to make room: with limit 3 and three waiting,
            // one is removed before the new one is added. Releases are not queued.
            while (m_EventQueue.GetSize() > 0 && m_EventQueue.GetSize() >= static_cast<uint32_t>(m_nQueueLimit))
                m_EventQueue.RemoveAt(0);
            INPUT_EVENT *pQueued = new (std::nothrow) INPUT_EVENT(result);
            if (pQueued != nullptr && m_EventQueue.Add(pQueued) >= 0)
                ::SetEvent(m_hQueueEvent);
            else
                delete pQueued;  // the event is lost for the waiting thread only
        }

        if (result.m_nDevice == DEVICE_JOYSTICK && result.m_nCode >= 0 && result.m_nCode < CODE_COUNT) {
            BUTTON_STATUS *pStatus = StatusOf(result.m_nDeviceNumber);
            if (pStatus != nullptr) {
                // A press turns 0x00000002 into 0x80000003, and the release leaves 0x00000003. The
                // count is masked after adding, so it wraps from 0x7FFFFFFF to 0 without spilling
                // into the held bit. Repeated key-down messages count each time.
                uint32_t &word = pStatus->m_aWords[result.m_nCode];
                if (bPressed)
                    word = (((word & kCountBits) + 1) & kCountBits) | kDownBit;
                else
                    word &= kCountBits;
            }
        }
    }

    // A null handle would post to the thread instead of a window.
    if (bFound && bChainEnded && (m_nFlags & FLAG_STICK_KEY) != 0 && result.m_nDevice == DEVICE_KEYBOARD &&
        m_pWindow != nullptr && m_pWindow->GetHandle() != nullptr)
        ::PostMessageA(m_pWindow->GetHandle(), bPressed ? WM_KEYDOWN : WM_KEYUP,
                       static_cast<WPARAM>(result.m_nCode), 0);

    // Commands go out on the press only, and after the filter lock has been dropped, so the
    // interface's code does not run under it.
    if (bPressed && IsCommandDevice(result.m_nDevice) && m_pSpriteInterface != nullptr) {
        const wchar_t *pszCommand = result.m_Command.IsEmpty() ? L"" : static_cast<const wchar_t *>(result.m_Command);
        m_pSpriteInterface->PostCommand(pszCommand, 0, 0, result.m_nPriority,
                                        result.m_nDevice == DEVICE_SIGNAL);
    }
    // Tells whether an assignment exists, not whether anything was sent; FilterMessage uses it to
    // decide if a message is consumed.
    return bFound;
}

void NInputFilter::PollJoystick(int nJoystick)
{
    if (::GetFocus() == nullptr) {
        // Without the focus every held button is let go.
        UpdateRawButtons(nJoystick, 0, 32, true);
        return;
    }
    JOYINFOEX info = {};
    info.dwSize = sizeof(info);
    info.dwFlags = JOY_RETURNALL;
    // A failed reading leaves the analog values and buttons as they were.
    if (NInputDevices::Current()->GetJoystickPosition(JOYSTICKID1 + nJoystick, &info) != JOYERR_NOERROR)
        return;
    const JOYCAPSA &caps = *reinterpret_cast<const JOYCAPSA *>(m_JoystickCaps[nJoystick]);
    ANALOG_STATE &state = m_aAnalog[nJoystick];
    // The ranges come from the capabilities BeginFilter stored. An axis the joystick lacks reads
    // as 0 below.
    state.x = ScaleAxis(info.dwXpos, caps.wXmin, caps.wXmax);
    state.y = ScaleAxis(info.dwYpos, caps.wYmin, caps.wYmax);
    state.z = (caps.wCaps & JOYCAPS_HASZ) != 0 ? ScaleAxis(info.dwZpos, caps.wZmin, caps.wZmax) : 0.0f;
    state.r = (caps.wCaps & JOYCAPS_HASR) != 0 ? ScaleAxis(info.dwRpos, caps.wRmin, caps.wRmax) : 0.0f;

    // Bit n stands for code n. The stick counts as a direction beyond an eighth of its travel,
    // with negative y as up.
    uint32_t nBits = 0;
    if (state.y < -0.125f)
        nBits |= 1u << CODE_UP;
    if (state.y > 0.125f)
        nBits |= 1u << CODE_DOWN;
    if (state.x < -0.125f)
        nBits |= 1u << CODE_LEFT;
    if (state.x > 0.125f)
        nBits |= 1u << CODE_RIGHT;
    // The hat gives hundredths of a degree clockwise from up. 4500 sets up and right, 9000 right
    // alone, 31500 up and left. The centred value, 65535, must be kept out because it would pass
    // as up and left.
    if (info.dwPOV != JOY_POVCENTERED) {
        const uint32_t nPov = info.dwPOV;
        if (nPov < 9000 || nPov > 27000)
            nBits |= 1u << CODE_UP;
        if (nPov >= 9001 && nPov <= 26999)
            nBits |= 1u << CODE_DOWN;
        if (nPov >= 1 && nPov <= 17999)
            nBits |= 1u << CODE_RIGHT;
        if (nPov > 18000)
            nBits |= 1u << CODE_LEFT;
    }
    // The lowest 28 buttons are moved up so that the first lands on CODE_BUTTON, clear of the
    // direction bits.
    nBits |= (info.dwButtons & 0x0FFFFFFFu) << CODE_BUTTON;

    UpdateRawButtons(nJoystick, nBits, 32, true);
}

void NInputFilter::UpdateRawButtons(int nDevice, uint32_t nBits, int nCodes, bool bEvents)
{
    // Turns a snapshot of held buttons into changes. This array holds the physical state per
    // device, apart from m_ButtonStatus, which holds the state after assignments.
    uint32_t *pRaw = m_aRawButtons[nDevice];
    for (int32_t code = 0; code < nCodes; ++code) {
        const bool bDown = (nBits >> code & 1) != 0;
        // A button that has not changed makes no event, so polling a held button does not count as
        // new presses.
        if (bDown == ((pRaw[code] & kDownBit) != 0))
            continue;
        pRaw[code] = bDown ? kDownBit : 0;
        // Without bEvents the state is only recorded, as a starting point for later comparisons.
        if (bEvents)
            ProcessEvent(INPUT_EVENT(DEVICE_JOYSTICK, nDevice, code), bDown);
    }
}

void NInputFilter::PollGamePad(int nPad, bool bEvents)
{
    XINPUT_STATE &state = *reinterpret_cast<XINPUT_STATE *>(m_PadStates[nPad]);
    XINPUT_STATE fresh = {};
    if (NInputDevices::Current()->GetPadState(static_cast<uint32_t>(nPad), &fresh) != ERROR_SUCCESS) {
        // With the bit cleared, GetStickState stops using this pad's analog values.
        m_nConnectedPads &= ~(1u << nPad);
        return;
    }
    m_nConnectedPads |= 1u << nPad;
    state = fresh;

    // Pads are numbered after the system joysticks, in events as well as in the analog and raw
    // button arrays.
    const int nDevice = kSystemJoysticks + nPad;
    const XINPUT_GAMEPAD &pad = state.Gamepad;
    ANALOG_STATE &analog = m_aAnalog[nDevice];
    // 64 bits are needed: two axes at -32768 give 2 to the power of 31, one more than a signed
    // 32-bit integer holds.
    const int64_t nLeft = static_cast<int64_t>(pad.sThumbLX) * pad.sThumbLX +
                          static_cast<int64_t>(pad.sThumbLY) * pad.sThumbLY;
    const int64_t nRight = static_cast<int64_t>(pad.sThumbRX) * pad.sThumbRX +
                           static_cast<int64_t>(pad.sThumbRY) * pad.sThumbRY;
    const int64_t nLeftZone = XINPUT_GAMEPAD_LEFT_THUMB_DEADZONE;
    const int64_t nRightZone = XINPUT_GAMEPAD_RIGHT_THUMB_DEADZONE;
    // The dead zone is a circle, compared by squares. At (7000, 4000) the sum is 65,000,000
    // against 7849 squared, 61,606,801, so the stick counts although neither axis alone would.
    if (nLeft < nLeftZone * nLeftZone) {
        analog.x = analog.y = 0.0f;
    } else {
        analog.x = static_cast<float>(pad.sThumbLX) / 32768.0f;
        // XInput counts up as positive, while the rest of the filter takes negative y as up.
        analog.y = -static_cast<float>(pad.sThumbLY) / 32768.0f;
    }
    if (nRight < nRightZone * nRightZone) {
        analog.z = analog.r = 0.0f;
    } else {
        analog.z = static_cast<float>(pad.sThumbRX) / 32768.0f;
        analog.r = -static_cast<float>(pad.sThumbRY) / 32768.0f;
    }

    // The button bits are used as codes unchanged: XInput has the pad's up, down, left and right
    // in bits 0 to 3, the same order as the direction codes.
    UpdateRawButtons(nDevice, pad.wButtons, 16, bEvents);
}

void NInputFilter::PollGamePads(bool bEvents)
{
    for (int nPad = 0; nPad < kGamePads; ++nPad)
        PollGamePad(nPad, bEvents);
}

NSLResult NInputFilter::BeginFilter()
{
    if (m_pWindow == nullptr)
        return NSL_RESULT_FAILED;
    HWND hWnd = m_pWindow->GetHandle();
    if (hWnd == nullptr || !::IsWindow(hWnd))
        return NSL_RESULT_FAILED;
    // Focus, key state and message handling belong to the window's thread, so the work is passed
    // on by a message that FilterMessage answers by calling this method there. Success then means
    // only that it was asked for.
    if (::GetWindowThreadProcessId(hWnd, nullptr) != ::GetCurrentThreadId()) {
        ::PostMessageA(hWnd, m_nBeginMessage, 0, 0);
        return NSL_RESULT_SUCCESS;
    }
    {
        FilterLock lock(*this);
        // Events from before the start are not delivered to a waiting thread.
        EmptyQueue();
    }

    NInputDevices *pDevices = NInputDevices::Current();
    // This method can run more than once for a window, so joysticks already captured are not
    // captured again.
    if (m_nCapturedJoysticks == 0 && pDevices->GetJoystickCount() > 0) {
        for (int n = 0; n < kSystemJoysticks; ++n) {
            JOYCAPSA *pCaps = reinterpret_cast<JOYCAPSA *>(m_JoystickCaps[n]);
            std::memset(pCaps, 0, sizeof(JOYCAPSA));
            // A joystick whose capabilities cannot be read is not captured:
            // its positions could not be scaled.
            if (pDevices->GetJoystickCaps(JOYSTICKID1 + n, pCaps) != JOYERR_NOERROR)
                continue;
            // Asks for joystick messages at the given period of 15 milliseconds, not only when the
            // stick moves.
            if (pDevices->SetJoystickCapture(hWnd, JOYSTICKID1 + n, 15, FALSE) == JOYERR_NOERROR)
                m_nCapturedJoysticks |= 1u << n;
        }
        if (m_nCapturedJoysticks != 0) {
            for (int n = 0; n < kSystemJoysticks; ++n) {
                std::memset(&m_aAnalog[n], 0, sizeof(m_aAnalog[n]));
                std::memset(m_aRawButtons[n], 0, sizeof(m_aRawButtons[n]));
            }
            // The threshold may have been set before any joystick was captured, so it is handed to
            // the devices now.
            SetJoystickThreshold(m_fJoystickThreshold);
        }
    }

    for (int nPad = 0; nPad < kGamePads; ++nPad)
        std::memset(m_aRawButtons[kSystemJoysticks + nPad], 0, sizeof(m_aRawButtons[0]));
    // Polls without events after the raw states were cleared: a button already held at the start
    // is recorded silently and produces no press, though letting it go later produces a release.
    PollGamePads(false);

    if (m_nFlags & FLAG_JOY_MOUSE)
        PutCursorAt(m_nMouseBaseX, m_nMouseBaseY);
    ReadModifierState();
    return NSL_RESULT_SUCCESS;
}

// ---- Messages --------------------------------------------------------------

bool NInputFilter::FilterMessage(tagMSG *pMessage)
{
    if (pMessage == nullptr || m_pWindow == nullptr)
        return false;
    MSG &message = *pMessage;
    HWND hWnd = m_pWindow->GetHandle();
    bool bConsumed = false;

    auto processMouse = [this](int32_t nCode, bool bPressed) {
        return ProcessEvent(INPUT_EVENT(DEVICE_MOUSE, 0, nCode), bPressed);
    };

    // The begin message is compared only if it was registered, since 0 is the number of WM_NULL.
    // Both messages are passed on to the window.
    if (message.message == WM_CREATE || (m_nBeginMessage != 0 && message.message == m_nBeginMessage)) {
        BeginFilter();
        return false;
    }

    switch (message.message) {
    case WM_ACTIVATE:
        if (LOWORD(message.wParam) != WA_INACTIVE) {
            if (m_nFlags & FLAG_JOY_MOUSE)
                PutCursorAt(m_nMouseBaseX, m_nMouseBaseY);
            // Modifier keys may have changed while another window was active, without a message
            // arriving here.
            ReadModifierState();
        } else {
            ReleaseAllButtons();
        }
        return false;
    case WM_KILLFOCUS:
        // Once the focus is gone, key releases go to another window, so held buttons would
        // otherwise stay down.
        ReleaseAllButtons();
        return false;
    case WM_CAPTURECHANGED:
        // lParam names the window that gains the capture; nothing is released when it is this one.
        if (reinterpret_cast<HWND>(message.lParam) != hWnd)
            ReleaseAllButtons();
        return false;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: {
        int32_t nCode = static_cast<int32_t>(message.wParam);
        // Modifier bits are added to the code, so control with A becomes a code apart from plain A
        // and can have its own assignment. A modifier key refreshes the bits and keeps its plain
        // code.
        if (m_nFlags & FLAG_CONTEXT_KEY) {
            if (IsModifierKey(nCode))
                ReadModifierState();
            else
                nCode += m_nModifiers;
        }
        const bool bPressed = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
        bConsumed = ProcessEvent(INPUT_EVENT(DEVICE_KEYBOARD, 0, nCode), bPressed);
        break;
    }
    case WM_TIMER:
        if (message.wParam != 1)
            return false;
        // Left out in joystick-mouse mode, where the cursor is held at the base and moving it
        // would be read as joystick input.
        if ((m_nFlags & FLAG_STICK_MOUSE) != 0 && (m_nFlags & FLAG_JOY_MOUSE) == 0) {
            int dx = 0;
            int dy = 0;
            {
                FilterLock lock(*this);
                for (uint32_t i = 0; i < m_ButtonStatus.GetSize(); ++i) {
                    const BUTTON_STATUS *pStatus = m_ButtonStatus.GetAt(i);
                    if (pStatus == nullptr)
                        continue;
                    // Each held direction moves the cursor 2 pixels per timer tick, summed over
                    // all joysticks: two of them held right give 4, and left with right cancel
                    // out.
                    if (pStatus->m_aWords[CODE_UP] & kDownBit)
                        dy -= 2;
                    if (pStatus->m_aWords[CODE_DOWN] & kDownBit)
                        dy += 2;
                    if (pStatus->m_aWords[CODE_LEFT] & kDownBit)
                        dx -= 2;
                    if (pStatus->m_aWords[CODE_RIGHT] & kDownBit)
                        dx += 2;
                }
            }
            POINT cursor;
            if ((dx != 0 || dy != 0) && NInputDevices::Current()->GetCursorPosition(&cursor))
                NInputDevices::Current()->SetCursorPosition(cursor.x + dx, cursor.y + dy);
        }
        // XInput sends no messages, so this timer is what brings pad changes in. The cursor step
        // above still used the state from the previous tick.
        PollGamePads(true);
        return false;
    case WM_MOUSEMOVE:
        if ((m_nFlags & FLAG_JOY_MOUSE) == 0)
            return false;
        {
            // The words are signed, as client coordinates can be negative. The distance from the
            // base is turned into joystick directions.
            int32_t dx = static_cast<int16_t>(LOWORD(message.lParam)) - m_nMouseBaseX;
            int32_t dy = static_cast<int16_t>(HIWORD(message.lParam)) - m_nMouseBaseY;
            const int32_t nThreshold = m_nMouseThreshold < 1 ? 1 : m_nMouseThreshold;
            bool bMade = false;
            // The mouse has no held direction, so each step is a press followed at once by its
            // release.
            auto pulse = [this, &bMade](int32_t nCode) {
                ProcessEvent(INPUT_EVENT(DEVICE_JOYSTICK, 0, nCode), true);
                ProcessEvent(INPUT_EVENT(DEVICE_JOYSTICK, 0, nCode), false);
                bMade = true;
            };
            // With threshold 16, a distance of 40 makes two pulses to the right and leaves 8.
            for (; dx >= nThreshold; dx -= nThreshold)
                pulse(CODE_RIGHT);
            for (; dx <= -nThreshold; dx += nThreshold)
                pulse(CODE_LEFT);
            for (; dy >= nThreshold; dy -= nThreshold)
                pulse(CODE_DOWN);
            for (; dy <= -nThreshold; dy += nThreshold)
                pulse(CODE_UP);
            // The cursor returns to the base plus the remainder, so small movements add up. The
            // mouse message this causes is below the threshold and makes no further pulse.
            if (bMade)
                PutCursorAt(m_nMouseBaseX + dx, m_nMouseBaseY + dy);
        }
        bConsumed = true;
        break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
        bConsumed = processMouse(VK_LBUTTON, message.message == WM_LBUTTONDOWN);
        break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
        bConsumed = processMouse(VK_RBUTTON, message.message == WM_RBUTTONDOWN);
        break;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
        bConsumed = processMouse(VK_MBUTTON, message.message == WM_MBUTTONDOWN);
        break;
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
        bConsumed = processMouse(VK_XBUTTON1, message.message == WM_XBUTTONDOWN);
        break;
    case WM_MOUSEWHEEL: {
        const int32_t nCode = static_cast<int16_t>(HIWORD(message.wParam)) < 0 ? VK_UP : VK_DOWN;
        // The wheel has no release of its own, so both halves are made here. The message counts as
        // consumed even without an assignment.
        processMouse(nCode, true);
        processMouse(nCode, false);
        bConsumed = true;
        break;
    }
    case WM_MOUSELEAVE:
        // A window with the mouse capture still receives the button releases, so nothing needs to
        // be let go.
        if (::GetCapture() == hWnd)
            return false;
        {
            // Both releases are made before the results are combined; a direct "or" of the calls
            // would skip the second when the first is true.
            const bool bLeft = processMouse(VK_LBUTTON, false);
            const bool bRight = processMouse(VK_RBUTTON, false);
            bConsumed = bLeft || bRight;
        }
        break;
    case MM_JOY1MOVE:
    case MM_JOY1BUTTONDOWN:
    case MM_JOY1BUTTONUP:
        // The joystick messages serve only as a signal; position and buttons are read afresh in
        // PollJoystick.
        PollJoystick(0);
        bConsumed = true;
        break;
    case MM_JOY2MOVE:
    case MM_JOY2BUTTONDOWN:
    case MM_JOY2BUTTONUP:
        PollJoystick(1);
        bConsumed = true;
        break;
    default:
        return false;
    }
    // A transparent filter does all its work but lets the window see the message as well.
    return bConsumed && (m_nFlags & FLAG_TRANSPARENT) == 0;
}

// ---- Configuration ---------------------------------------------------------

NSLResult NInputFilter::LoadConfiguration(NDescription *pNode)
{
    // Detaching and clearing come before the search for the element, so a failed load leaves an
    // unattached filter with no assignments.
    Release();
    {
        FilterLock lock(*this);
        m_KeyAssignment.RemoveAll();
    }
    NDescription *pFilter = pNode != nullptr ? pNode->SearchContent(0, L"filter", nullptr) : nullptr;
    if (pFilter == nullptr)
        return NSL_RESULT_FAILED;

    // Words not in the table are ignored. That includes "normal", which SaveConfiguration writes
    // when no named flag is set.
    uint32_t nFlags = FLAG_NORMAL;
    const NWideString flags = pFilter->GetAttribute(L"flags");
    for (uint32_t i = 0; i < flags.GetLength();) {
        while (i < flags.GetLength() && flags.GetAt(i) <= 0x20)
            ++i;
        const uint32_t nStart = i;
        while (i < flags.GetLength() && flags.GetAt(i) > 0x20)
            ++i;
        // Reached when only blanks were left at the end of the text.
        if (i == nStart)
            break;
        const NWideString word = flags.Middle(static_cast<int>(nStart), static_cast<int>(i - nStart));
        for (const FlagName &name : kFlagNames) {
            if (word == name.pszName)
                nFlags |= name.nValue;
        }
    }
    m_nFlags = nFlags;
    if (nFlags & FLAG_JOY_MOUSE)
        SetMouseBase(pFilter->GetIntegerAttribute(L"mouse_base_x", 320),
                     pFilter->GetIntegerAttribute(L"mouse_base_y", 160),
                     pFilter->GetIntegerAttribute(L"mouse_threshold", 16));
    SetJoystickThreshold(static_cast<float>(pFilter->GetRealAttribute(L"joystick_threshold", 0.01)));
    int32_t nCount = pFilter->GetIntegerAttribute(L"joystick_count", 6);
    // A count outside the range is replaced by 6, not cut to the nearest limit.
    if (nCount < 0 || nCount > kMaxButtonStatusCount)
        nCount = 6;
    SetButtonStatusCount(static_cast<uint32_t>(nCount));

    int32_t nNext = 0;
    // nNext carries the place where the last search ended, so each search goes on behind the
    // previous match.
    for (NDescription *pAssign = pFilter->SearchContent(0, L"key_assign", &nNext); pAssign != nullptr;
         pAssign = pFilter->SearchContent(nNext, L"key_assign", &nNext)) {
        const NDescription *pInput = pAssign->SearchContent(0, L"input", nullptr);
        const NDescription *pOutput = pAssign->SearchContent(0, L"output", nullptr);
        // An entry lacking either half is passed over, and loading goes on.
        if (pInput == nullptr || pOutput == nullptr)
            continue;
        INPUT_EVENT input;
        INPUT_EVENT output;
        ReadEvent(*pInput, input);
        ReadEvent(*pOutput, output);
        SetKeyAssignment(input, output);
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult NInputFilter::SaveConfiguration(NDescription *pNode)
{
    if (pNode == nullptr)
        return NSL_RESULT_INVALID_PARAMETER;
    NDescription *pFilter = pNode->CreateDescription();
    if (pFilter == nullptr)
        return NSL_RESULT_FAILED;
    pFilter->SetTag(L"filter");
    // The node owns the element only after accepting it. From then on a failure leaves the partly
    // filled element in the node.
    if (pNode->AddContent(pFilter) != NSL_RESULT_SUCCESS) {
        delete pFilter;
        return NSL_RESULT_FAILED;
    }

    NWideString flags;
    for (const FlagName &name : kFlagNames) {
        if ((m_nFlags & name.nValue) == 0)
            continue;
        if (!flags.IsEmpty())
            flags += L" ";
        flags += name.pszName;
    }
    NSLResult result = pFilter->SetAttribute(L"flags", flags.IsEmpty() ? L"normal" : static_cast<const wchar_t *>(flags));
    // The base is saved only in joystick-mouse mode; LoadConfiguration reads it under the same
    // condition.
    if (m_nFlags & FLAG_JOY_MOUSE) {
        result |= pFilter->SetIntegerAttribute(L"mouse_base_x", m_nMouseBaseX);
        result |= pFilter->SetIntegerAttribute(L"mouse_base_y", m_nMouseBaseY);
        result |= pFilter->SetIntegerAttribute(L"mouse_threshold", m_nMouseThreshold);
    }
    result |= pFilter->SetRealAttribute(L"joystick_threshold", m_fJoystickThreshold);
    result |= pFilter->SetIntegerAttribute(L"joystick_count", static_cast<int32_t>(m_ButtonStatus.GetSize()));

    // Held to the end of the method, so the assignments cannot change while they are written.
    FilterLock lock(*this);
    // The loop stops at the first failure, including one from the attributes above.
    for (uint32_t i = 0; i < m_KeyAssignment.GetSize() && result == NSL_RESULT_SUCCESS; ++i) {
        const auto *pElement = m_KeyAssignment.GetAt(i);
        if (pElement == nullptr || pElement->GetValue() == nullptr)
            continue;
        NDescription *pAssign = pFilter->CreateDescription();
        if (pAssign == nullptr)
            return NSL_RESULT_FAILED;
        pAssign->SetTag(L"key_assign");
        if (pFilter->AddContent(pAssign) != NSL_RESULT_SUCCESS) {
            delete pAssign;
            return NSL_RESULT_FAILED;
        }
        // The stored key is the input and the stored value its direct output; chains are saved
        // link by link, not resolved.
        result |= WriteEvent(*pAssign, L"input", pElement->GetKey());
        result |= WriteEvent(*pAssign, L"output", *pElement->GetValue());
    }
    return result == NSL_RESULT_SUCCESS ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}
