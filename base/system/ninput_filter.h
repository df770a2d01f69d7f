// NInputFilter: turns a legacy window's raw input into logical input.
//
// The filter sees every message of its window first (or, when bound to a
// sprite interface, every message that interface hands it).  Keyboard,
// mouse, system-joystick and game-pad input become input events, which are
// remapped through the key assignment (an input event to an output event,
// followed up to 16 further steps), counted as presses of logical joystick
// buttons, queued for a waiting thread, posted back to the window as key
// messages ("stick_key") or sent to the sprite interface as commands and
// signals.  The mouse can act as a joystick ("joy_mouse") and the joysticks
// can move the cursor ("stick_mouse").  The configuration is a "filter"
// element of a description tree.
//
// Messages arrive on the window's thread; the key assignment, the event
// queue and the button statuses are shared with other threads and touched
// under the filter's lock.  The window's lock guards the window's filter
// pointer while a filter is attached or released.  Joysticks, game pads and
// the cursor are reached through NInputDevices.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "base/nsl_result.h"
#include "base/ntag_sort_array.h"

class NDescription;
class NInputSpriteInterface;
class NWindow;
struct tagMSG;

class NSL_EXPORT NInputFilter : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NInputFilter)

public:
    // Devices of an input event.
    enum : int32_t
    {
        DEVICE_KEYBOARD = 0,
        DEVICE_MOUSE = 1,
        DEVICE_JOYSTICK = 2,
        DEVICE_COMMAND = 3,
        DEVICE_SIGNAL = 4,
    };
    // Configuration flags.
    enum : uint32_t
    {
        FLAG_NORMAL = 0,
        FLAG_JOY_MOUSE = 0x1,
        FLAG_STICK_MOUSE = 0x2,
        FLAG_STICK_KEY = 0x4,
        FLAG_TRANSPARENT = 0x100,
        FLAG_CONTEXT_KEY = 0x200,
    };
    // Modifier bits added to keyboard codes with "context_key".
    enum : int32_t
    {
        MODIFIER_SHIFT = 0x1000,
        MODIFIER_CONTROL = 0x2000,
        MODIFIER_ALT = 0x4000,
        MODIFIER_CAPS_LOCK = 0x8000,
    };
    // Joystick codes: 0 up, 1 down, 2 left, 3 right, 4 + n button n.
    enum : int32_t
    {
        CODE_UP = 0,
        CODE_DOWN = 1,
        CODE_LEFT = 2,
        CODE_RIGHT = 3,
        CODE_BUTTON = 4,
        CODE_COUNT = 36,
    };
    // Joystick numbers 0 and 1 are the system joysticks, 2 to 5 the game
    // pads 0 to 3.
    static constexpr int kSystemJoysticks = 2;
    static constexpr int kGamePads = 4;
    static constexpr int kDevices = kSystemJoysticks + kGamePads;
    // Further steps of a remapping chain after the first assignment.
    static constexpr int kChainSteps = 16;
    // The largest "joystick_count" a configuration may ask for.
    static constexpr int32_t kMaxButtonStatusCount = 256;

    // One input or output event.  Events are ordered by device, device
    // number, code, then command text; the priority takes no part in the
    // order or in equality.
    struct NSL_EXPORT INPUT_EVENT
    {
        INPUT_EVENT();
        INPUT_EVENT(int32_t nDevice, int32_t nDeviceNumber, int32_t nCode, const wchar_t *pszCommand = nullptr,
                    int32_t nPriority = 0);
        INPUT_EVENT(const INPUT_EVENT &event);
        INPUT_EVENT &operator=(const INPUT_EVENT &event);
        ~INPUT_EVENT();

        int Compare(const INPUT_EVENT &event) const;
        bool operator==(const INPUT_EVENT &event) const { return Compare(event) == 0; }

        int32_t m_nDevice;
        int32_t m_nDeviceNumber;
        int32_t m_nCode;
        NWideString m_Command;
        int32_t m_nPriority;
    };

    // One logical joystick: per code, bit 31 while down and bits 0 to 30
    // the number of presses.
    struct BUTTON_STATUS
    {
        uint32_t m_aWords[CODE_COUNT];
    };

    struct ANALOG_STATE
    {
        float x, y, z, r;
    };

    NInputFilter();
    virtual ~NInputFilter();
    NInputFilter(const NInputFilter &) = delete;
    NInputFilter &operator=(const NInputFilter &) = delete;

    // True when the message was consumed.  The filter may change the
    // message, wParam and lParam in the record.
    virtual bool FilterMessage(tagMSG *pMessage);
    // Stores the window and, when it has a live window, begins filtering.
    virtual void AttachWindow(NWindow *pWindow);
    // Forgets window and sprite interface and the captured joysticks.
    virtual void DetachWindow(NWindow *pWindow);
    virtual NWindow *GetWindow();
    virtual NInputSpriteInterface *GetSpriteInterface();

    // Becomes the window's filter (the window's old filter is detached).
    // Nothing for null or the current window.  Returns 0.
    NSLResult SetWindow(NWindow *pWindow);
    // Binds the filter to the sprite interface and attaches it to the
    // interface's window; nothing when it names no window or the current
    // one.  Returns 0.
    NSLResult SetSpriteInterface(NInputSpriteInterface *pInterface);
    // Unbinds from the sprite interface and detaches from the window.
    // Returns 0.
    NSLResult Release();

    uint32_t GetFlags() const { return m_nFlags; }
    void SetFlags(uint32_t nFlags) { m_nFlags = nFlags; }
    // Sets "joy_mouse" and the base point (held in the signed 16-bit range
    // of mouse messages) and threshold (below 1 counts as 1).
    void SetMouseBase(int32_t x, int32_t y, int32_t nThreshold);
    // Replaces the button statuses with n zeroed records.  0, or 1 when the
    // memory ran out (the old statuses then stay).
    NSLResult SetButtonStatusCount(uint32_t nCount);
    uint32_t GetButtonStatusCount() const { return m_ButtonStatus.GetSize(); }
    // Stores the threshold and applies it to the captured system joysticks.
    void SetJoystickThreshold(float fThreshold);
    float GetJoystickThreshold() const { return m_fJoystickThreshold; }

    // Reads and writes the "filter" child of the node.
    NSLResult LoadConfiguration(NDescription *pNode);
    NSLResult SaveConfiguration(NDescription *pNode);

    // Release, then empties the key assignment.
    void ClearKeyAssignment();
    // Stores a copy of the output for the input.  0, or 1 when the memory
    // ran out.
    NSLResult SetKeyAssignment(const INPUT_EVENT &input, const INPUT_EVENT &output);
    NSLResult RemoveKeyAssignment(const INPUT_EVENT &input);
    // The stored output, or null.  The pointer stays valid until the entry
    // changes.
    INPUT_EVENT *FindKeyAssignment(const INPUT_EVENT &input);
    // Empties the array and appends a copy of every input whose output
    // equals the event.  0, or 1 when the memory ran out.
    NSLResult GetInputsOf(NObjArray<INPUT_EVENT> &inputs, const INPUT_EVENT &output);
    uint32_t GetKeyAssignmentCount() const { return m_KeyAssignment.GetSize(); }

    // Sets the queue limit (0 or less disables queueing) and empties the
    // queue.  Returns 0.
    NSLResult SetQueueLength(int32_t nLength);
    // Takes the oldest queued event, waiting up to the time for one (with
    // bPumpMessages, waking also for any input).  0, or 4 when none came.
    NSLResult WaitEvent(INPUT_EVENT &event, uint32_t nMilliseconds, bool bPumpMessages);

    // Analog x, y, z, r of a captured system joystick or connected game
    // pad, else the digital directions of the logical joystick.  Returns 0.
    NSLResult GetStickState(float *pfState, int32_t nDevice);
    // The same with x, y and z only.
    NSLResult GetStickPosition(float *pfPosition, int32_t nDevice);
    bool IsButtonDown(int32_t nCode, int32_t nJoystick);
    uint32_t GetPressCount(int32_t nCode, int32_t nJoystick);
    // Clears the press count of the code (of all codes for 36 or more),
    // keeping the down bits.  1 for a missing status, else 0.
    NSLResult ResetPressCount(int32_t nJoystick, uint32_t nCode);
    // Clears the down bit of the code (of all codes for 36 or more),
    // keeping the counts.  1 for a missing status, else 0.
    NSLResult ReleaseButton(int32_t nJoystick, uint32_t nCode);

    void Lock();
    void Unlock();

    // Begins filtering on the window's thread: empties the queue, captures
    // the system joysticks, reads the game pads afresh and puts the cursor
    // at the base point.  1 without a live window, else 0.
    NSLResult BeginFilter();
    // The registered begin message.
    uint32_t GetBeginMessage() const { return m_nBeginMessage; }

protected:
    // Processes one event: remaps it, queues it, counts it, posts it as a
    // key or sends it as a command.  True when an assignment was found.
    bool ProcessEvent(const INPUT_EVENT &event, bool bPressed);
    void PollJoystick(int nJoystick);
    void PollGamePad(int nPad, bool bEvents);
    void PollGamePads(bool bEvents);
    // Brings the device's raw states of the first nCodes codes to the bits,
    // processing a press or release for each change when bEvents is set.
    void UpdateRawButtons(int nDevice, uint32_t nBits, int nCodes, bool bEvents);
    void ReleaseAllButtons();
    void ReadModifierState();
    // The cursor to the point of the window's client area.
    void PutCursorAt(int32_t x, int32_t y);
    void EmptyQueue();
    BUTTON_STATUS *StatusOf(int32_t nJoystick) const;
    // Keeps only the bits of nKeep in the code's word (in every word for a
    // code of 36 or more).  1 for a missing status, else 0.
    NSLResult MaskStatus(int32_t nJoystick, uint32_t nCode, uint32_t nKeep);

    NWindow *m_pWindow;
    NInputSpriteInterface *m_pSpriteInterface;
    uint32_t m_nFlags;
    uint32_t m_nBeginMessage;
    NTagSortArray<INPUT_EVENT, INPUT_EVENT> m_KeyAssignment;
    NObjArray<BUTTON_STATUS> m_ButtonStatus;
    NObjArray<INPUT_EVENT> m_EventQueue;
    int32_t m_nQueueLimit;
    void *m_hQueueEvent;
    uint32_t m_nCapturedJoysticks;
    float m_fJoystickThreshold;
    ANALOG_STATE m_aAnalog[kDevices];
    uint32_t m_aRawButtons[kDevices][CODE_COUNT];
    // Two Win32 JOYCAPSA records and four XINPUT_STATE records, opaque here.
    alignas(4) unsigned char m_JoystickCaps[kSystemJoysticks][404];
    uint32_t m_nConnectedPads;
    alignas(4) unsigned char m_PadStates[kGamePads][16];
    int32_t m_nMouseBaseX;
    int32_t m_nMouseBaseY;
    int32_t m_nMouseThreshold;
    int32_t m_nModifiers;
    alignas(4) unsigned char m_Lock[24];  // Win32 CRITICAL_SECTION
};
