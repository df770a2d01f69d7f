// KovaraGL::KGLVirtualInput: one stream of input for game code.
//
// Keys, mouse buttons, wheel steps, commands, the system joysticks, the
// XInput controllers, VR controllers and joysticks that game code feeds all
// arrive as presses and releases of input events.  Two assignment tables
// re-map them: the prefilter, applied by the window filter to the input the
// window's sprite tree left unhandled, and the postfilter (the input map),
// applied to every press and release on the virtual input.  Presses are
// counted per joystick code, queued, and commands go to an ordered command
// queue that game code takes from.
//
// Everything runs under the lock object, by default the engine-wide
// sharable mutex that the sprite trees use, so the virtual input and the
// window's sprites are serialised together.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_object.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"
#include "win32/kovaragl/window/kgl_joystick.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace KSystem {
class KSharableMutex;
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class KGLSprite;
class KGLWindowSprite;
class KGLVRViewProducer;

class NSL_EXPORT KGLVirtualInput : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLVirtualInput)

public:
    class InputFilter;
    class PollingTimer;
    class JoyButtonListener;

    // Device kinds.
    enum : int32_t
    {
        deviceKeyboard = 0,
        deviceMouse = 1,
        deviceJoyStick = 2,
        deviceCommand = 3,
        deviceSignal = 4,
    };
    // Keyboard context bits of a key code, above the key itself.
    enum : int64_t
    {
        vkeyContextCapital = 0x10000,
        vkeyContextShift = 0x100000,
        vkeyContextControl = 0x200000,
        vkeyContextMenu = 0x400000,
        vkeyContextMask = 0xFF0000,
        vkeyCodeMask = 0xFFFF,
    };
    // Joystick numbers: two system joysticks, four XInput controllers and
    // four that game code feeds.
    enum : int64_t
    {
        joyStickId1 = 0,
        joyStickId2 = 1,
        joyStickXInput1 = 2,
        joyStickXInput2 = 3,
        joyStickXInput3 = 4,
        joyStickXInput4 = 5,
        joyStickUser1 = 6,
        joyStickUser2 = 7,
        joyStickUser3 = 8,
        joyStickUser4 = 9,
    };
    // Joystick codes: four directions, then button n as n + 4.
    enum : int64_t
    {
        joyUp = 0,
        joyDown = 1,
        joyLeft = 2,
        joyRight = 3,
        joyButton1 = 4,
        joyButton2 = 5,
        joyButton3 = 6,
        joyButton4 = 7,
        joyButton5 = 8,
        joyButton6 = 9,
        joyButton7 = 10,
        joyButton8 = 11,
    };
    enum : uint32_t
    {
        joyStickCount = 10,
        joyCodeCount = 36,
        // Joysticks the device reads (system and XInput).
        polledJoySticks = 6,
        // Further steps a lookup follows along a chain of assignments.
        maxChainSteps = 256,
        // Milliseconds after a poll within which a state query polls again.
        queryPollInterval = 5,
        counterPressed = 0x80000000u,
        counterCountMask = 0x7FFFFFFFu,
    };

    struct NSL_EXPORT InputEvent
    {
        int32_t typeDevice;
        int64_t numDevice;
        int64_t codeKey;
        KSystem::KString strCommand;

        InputEvent() : typeDevice(deviceKeyboard), numDevice(0), codeKey(0) {}
        InputEvent(int32_t type, int64_t number, int64_t code, const wchar_t *pwszCommand = nullptr);
        // By device kind, number and code (signed), then the command by
        // UTF-16 units (a prefix first): negative, 0 or positive.
        static int Compare(const InputEvent &a, const InputEvent &b);
        bool operator==(const InputEvent &other) const { return Compare(*this, other) == 0; }
        bool operator!=(const InputEvent &other) const { return Compare(*this, other) != 0; }
    };

    struct NSL_EXPORT Command
    {
        KSystem::KString strFullID;
        // The text after its last '\' or '/' (the whole text without one).
        KSystem::KString strID;
        int64_t nParam;
        int64_t nCode;
        int32_t nPriority;
        bool fOverwritable;

        Command() : nParam(0), nCode(0), nPriority(0), fOverwritable(false) {}
    };

    // Input events mapped to output events, sorted by input, inputs unique.
    class NSL_EXPORT AssignmentTable
    {
    public:
        // Stores the output under the input (replacing an earlier output);
        // nothing when the two are equal.
        void Set(const InputEvent &input, const InputEvent &output);
        bool Remove(const InputEvent &input);
        void RemoveAll() { m_entries.clear(); }
        uint32_t GetLength() const { return static_cast<uint32_t>(m_entries.size()); }
        // The output stored under exactly this input, or null.
        const InputEvent *Find(const InputEvent &input) const;
        // The mapped event: the exact input, else the bare key when the
        // code has context bits; then along the chain of assignments for at
        // most maxChainSteps further steps.  False when nothing maps.
        bool Lookup(const InputEvent &event, InputEvent &output) const;

    private:
        struct Entry
        {
            InputEvent input;
            InputEvent output;
        };
        // The index of the first entry not below the input.
        size_t LowerBound(const InputEvent &input) const;
        std::vector<Entry> m_entries;
    };

    KGLVirtualInput();
    // Detaches nothing by itself: the window's references to the filter and
    // the polling timer's reference to this object clear themselves.
    virtual ~KGLVirtualInput();
    KGLVirtualInput(const KGLVirtualInput &) = delete;
    KGLVirtualInput &operator=(const KGLVirtualInput &) = delete;
    static NSLObject *CreateObject();

    // Virtual operations --------------------------------------------------------
    // 0 after a poll, 1 while the joysticks are not open.
    virtual int PollJoyStick();
    // x, y, z, r of joystick j; false (outputs zeroed) when it is not
    // connected or j is 10 or more.
    virtual bool GetAnalogJoyPosition(float *pValues, uint32_t nJoyStick);
    virtual bool GetJoyStickState(UI::KGLJoyStickState *pState, uint32_t nJoyStick);
    virtual bool IsJoyButtonPushing(uint32_t nCode, uint32_t nJoyStick);
    // The lock over the lock object; the virtual input itself always waits
    // without limit.
    virtual int Lock(int64_t nTimeout = -1, int64_t nTimeout2 = -1);
    virtual int LockAt(const char *pszFile, int nLine, int64_t nTimeout = -1, int64_t nTimeout2 = -1);
    virtual int Unlock();
    virtual int ReleaseAllLocks();
    virtual int Relock(int nCount);
    virtual int GetLockCount();

    void SetLockObject(KSystem::KSharableMutex *pMutex);
    KSystem::KSharableMutex *GetLockObject() const { return m_pLock; }

    // Assignments -----------------------------------------------------------------
    void AddFilter(const InputEvent &input, const InputEvent &output);
    void RemoveFilter(const InputEvent &input);
    void RemoveAllFilter();
    bool GetFilterAs(const InputEvent &input, InputEvent &output);
    void AddInputMap(const InputEvent &input, const InputEvent &output);
    void RemoveInputMap(const InputEvent &input);
    void RemoveAllInputMap();
    bool GetInputMapAs(const InputEvent &input, InputEvent &output);
    // Load a key-assignment description (1 when the file cannot be loaded
    // or read, the table unchanged), or read a loaded one into the emptied
    // table (1 when it has no filter element).
    int LoadPrefilter(const wchar_t *pwszPath);
    int ReadPrefilter(KSystem::KXMLDocument &document);
    int LoadPostfilter(const wchar_t *pwszPath);
    int ReadPostfilter(KSystem::KXMLDocument &document);

    // Reads the key assignments of a description (a document, whose first
    // filter element is read, or the filter element itself) into the
    // table: 0 once the filter element is found, else 1.
    static int ReadFilterXML(AssignmentTable &table, KSystem::KXMLDocument &node);
    // 0 when the element describes an event, 1 when not.
    static int ReadInputEventXML(InputEvent &event, KSystem::KXMLDocument &element);

    // Events ----------------------------------------------------------------------
    void PressInputEvent(const InputEvent &event);
    void ReleaseInputEvent(const InputEvent &event);
    // 0 with the oldest queued event, 1 when the queue is empty (the output
    // unchanged).
    int GetInputEvent(InputEvent &event);
    void SetInputQueueLimit(uint32_t nLimit);
    uint32_t GetInputQueueLimit() const { return m_nInputQueueLimit; }
    void FlushInputQueue();
    uint32_t GetInputQueueLength();

    // Commands --------------------------------------------------------------------
    void AddCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority, bool fOverwritable);
    int GetCommand(Command &command);
    void FlushCommandQueue();

    // Counters --------------------------------------------------------------------
    uint32_t GetJoyButtonPushed(uint32_t nCode, uint32_t nJoyStick);
    void ResetJoyButtonPushed(uint32_t nCode, uint32_t nJoyStick);
    void ResetAllJoyButtonPushed();

    // Joysticks -------------------------------------------------------------------
    uint32_t GetConnectedJoySticks() const { return m_nPolledMask; }
    // Joysticks 6 to 9 only.
    void SetAnalogJoyPosition(float x, float y, float z, float r, uint32_t nJoyStick);
    void SetVRViewProducer(KGLVRViewProducer *pProducer, uint32_t nJoyStick);
    // Installs the filter as the window's window-level mouse and key
    // listener and the polling timer in its timer list, and opens the
    // joysticks: 0, or the joystick device's answer other than 0 and 5.
    int AttachPostListenerToWindow(KGLWindowSprite *pWindow);
    void DetachPostListenerToWindow(KGLWindowSprite *pWindow);

    InputFilter &GetFilter() { return *m_pFilter; }
    PollingTimer *GetPollingTimer() const { return m_pPollingTimer; }
    bool IsJoyStickOpen() const { return m_bOpen; }
    bool IsCapturePending() const { return m_bCapturePending; }
    UI::KGLJoyStick *GetJoyStickDevice() const { return m_pJoyStick; }
    // Puts another joystick device in place (owned from then on; null
    // restores a plain one).  For programs that bring devices of their own.
    void SetJoyStickDevice(UI::KGLJoyStick *pDevice);

protected:
    // Press and release of a joystick code with the thresholds of a stick:
    // the axis moved from previous to current, low the code of the negative
    // side and high that of the positive.
    void CompareAxis(float previous, float current, int64_t nLow, int64_t nHigh, int64_t nJoyStick);
    // Press or release of every code whose bit differs between the words.
    void CompareButtons(uint64_t previous, uint64_t current, int64_t nJoyStick);
    void PollVRControllers();
    // A poll when the joysticks are open and the last one is older than
    // the query interval.
    void PollIfStale();

    InputFilter *m_pFilter;
    AssignmentTable m_postfilter;
    bool m_bOpen;
    bool m_bCapturePending;
    uint8_t m_connected[joyStickCount];
    UI::KGLJoyStick *m_pJoyStick;
    UI::KGLJoyStickState m_publicStates[joyStickCount];
    UI::KGLJoyStickState m_previousStates[joyStickCount];
    KSystem::KSmartReference<KGLVRViewProducer> m_refVRProducer;
    uint32_t m_nVRJoyStick;
    uint32_t m_nPolledMask;
    uint64_t m_nLastPollTime;
    PollingTimer *m_pPollingTimer;
    uint32_t m_counters[joyStickCount][joyCodeCount];
    std::deque<InputEvent> m_inputQueue;
    uint32_t m_nInputQueueLimit;
    std::deque<Command> m_commandQueue;
    KSystem::KSharableMutex *m_pLock;
};

// The window filter: the window's window-level mouse listener, and through
// its second base its key listener.  It sees what the sprite tree left
// unhandled, maps it through the prefilter and presses or releases it on
// its owner.
class NSL_EXPORT KGLVirtualInput::InputFilter : public KGLSpriteMouseListener, public KGLSpriteKeyListener
{
    NSL_DECLARE_RUNTIME_CLASS(KGLVirtualInput::InputFilter)

public:
    explicit InputFilter(KGLVirtualInput *pOwner);
    virtual ~InputFilter();

    bool OnMouseWheel(KGLSprite *pSprite, int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnRButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnRButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnKeyDown(KGLSprite *pSprite, uint64_t nKey, uint64_t nFlags) override;
    bool OnKeyUp(KGLSprite *pSprite, uint64_t nKey, uint64_t nFlags) override;
    bool OnCommand(KGLSprite *pSprite, const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                   int32_t bOverwritable) override;

    // Maps the event through the prefilter and delivers the output: true
    // when the event is consumed.
    bool ApplyFilter(const KGLVirtualInput::InputEvent &event, bool bPress);

    KGLVirtualInput *GetOwner() const { return m_pOwner; }
    void SetTarget(KGLSprite *pSprite);
    KGLSprite *GetTarget() const;
    KGLVirtualInput::AssignmentTable &GetPrefilter() { return m_prefilter; }

protected:
    // A press or release that the prefilter did not consume goes to the
    // owner.
    bool PassButton(const KGLVirtualInput::InputEvent &event, bool bPress);

    KGLVirtualInput *m_pOwner;
    KSystem::KSmartReference<KGLSprite> m_refTarget;
    KGLVirtualInput::AssignmentTable m_prefilter;
    // Deliveries to the target in progress: an output that comes back to
    // the filter (the window passes unhandled commands to it) is not mapped
    // again, so assignments that form a cycle cannot recurse without end.
    int m_nDelivering;
};

// Polls the joysticks once a frame from the window sprite's timer list.
class NSL_EXPORT KGLVirtualInput::PollingTimer : public KGLSpriteTimer
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLVirtualInput::PollingTimer)

public:
    explicit PollingTimer(KGLVirtualInput *pInput = nullptr);
    virtual ~PollingTimer();
    static NSLObject *CreateObject();

    // A poll while the virtual input exists (the timer stays); true, ending
    // the timer, once it has gone.
    bool OnTimer(KGLSprite *pSprite, uint32_t nElapsed) override;

protected:
    KSystem::KSmartReference<KGLVirtualInput> m_refInput;
};

// Makes a button sprite or a form button act as a joystick button: pushing
// it presses the listener's joystick code on the virtual input, letting go
// releases it.
class NSL_EXPORT KGLVirtualInput::JoyButtonListener : public KGLSpriteButtonListener,
                                                      public KGLBasicForm::ItemInteractive
{
    NSL_DECLARE_RUNTIME_CLASS(KGLVirtualInput::JoyButtonListener)

public:
    JoyButtonListener(KGLVirtualInput *pInput, int64_t nCode, int64_t nJoyStick);
    virtual ~JoyButtonListener();

    // True: the button sends no command of its own.
    bool OnButtonPushed(KGLSpriteButton *pButton, bool fRepeat) override;
    // Follows the button's pushing state; true.
    bool OnChangedButtonStatus(KGLSpriteButton *pButton) override;
    // The same for a form button's pushed state (other items change
    // nothing); true.
    virtual bool OnChangedFormButtonStatus(KGLBasicForm::Item *pItem);

    bool IsPressed() const { return m_bPressed; }

protected:
    // Presses or releases the code when the state differs from the flag.
    void Follow(bool bPushing);

    KSystem::KSmartReference<KGLVirtualInput> m_refInput;
    int64_t m_nJoyStick;
    int64_t m_nCode;
    bool m_bPressed;
};

} // namespace KovaraGL
