// The virtual input: key-assignment descriptions, the press and release of
// events through the input map with their counters and queues, the command
// queue, the joystick poll over a stand-in device and VR controller
// records, user-fed joysticks, and the window filter on a window sprite.
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_object.h"
#include "common/kovaragl/window/kgl_vr_view_producer.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_clock.h"
#include "base/nsl_win32.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaraglx/sprite/kglx_virtual_input.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;

namespace {

typedef KGLVirtualInput::InputEvent Event;
const int32_t kKeyboard = KGLVirtualInput::deviceKeyboard, kMouse = KGLVirtualInput::deviceMouse,
              kJoy = KGLVirtualInput::deviceJoyStick, kCommand = KGLVirtualInput::deviceCommand,
              kSignal = KGLVirtualInput::deviceSignal;

std::wstring Text(const KSystem::KString &s)
{
    return std::wstring(s.GetBuffer() != nullptr ? s.GetBuffer() : L"", s.GetLength());
}

// Reads one element written as XML text: 0 with the event, or 1.
int ReadEvent(const wchar_t *pwszElement, Event &event)
{
    KSystem::KXMLDocument document;
    if (document.ParseText(pwszElement, nullptr) != 0 || document.GetChildCount() == 0)
        return -1;
    return KGLVirtualInput::ReadInputEventXML(event, *document.GetChildAt(0));
}

std::wstring Assign(const std::wstring &input, const std::wstring &output)
{
    return L"<key_assign><input " + input + L"/><output " + output + L"/></key_assign>";
}

// Every queued event, oldest first.
std::vector<Event> TakeEvents(KGLVirtualInput &input)
{
    std::vector<Event> events;
    Event event;
    while (input.GetInputEvent(event) == 0)
        events.push_back(event);
    return events;
}

std::vector<std::wstring> TakeCommands(KGLVirtualInput &input)
{
    std::vector<std::wstring> texts;
    KGLVirtualInput::Command command;
    while (input.GetCommand(command) == 0)
        texts.push_back(Text(command.strFullID));
    return texts;
}

// A joystick device whose states the test sets: -1 for an unplugged index.
class FakeJoyStick : public UI::KGLJoyStick
{
public:
    FakeJoyStick() : m_nBeginResult(0), m_nReadyResult(0), m_nBegins(0), m_nReleases(0), m_plugged{}
    {
        std::memset(m_states, 0, sizeof m_states);
    }
    int BeginCapture(KGLAbstractWindow *, uint32_t) override
    {
        ++m_nBegins;
        return m_nBeginResult;
    }
    int WaitReadyCapture(int64_t) override { return m_nReadyResult; }
    int ReleaseCapture(KGLAbstractWindow *) override
    {
        ++m_nReleases;
        return 0;
    }
    int PollJoyStick(UI::KGLJoyStickState *pState, uint32_t index) override
    {
        if (index >= 6 || !m_plugged[index])
            return -1;
        *pState = m_states[index];
        return 0;
    }
    int m_nBeginResult, m_nReadyResult, m_nBegins, m_nReleases;
    bool m_plugged[6];
    UI::KGLJoyStickState m_states[6];
};

// A VR view producer whose controller records the test writes.
class FakeVRProducer : public KGLVRViewProducer
{
public:
    K3DRenderContextInterface *BeginRender(KGLAbstractWindow *) override { return nullptr; }
    void EndRender(KGLAbstractWindow *, K3DRenderContextInterface *) override {}
    void Present(KGLAbstractWindow *, bool) override {}
    bool IsActive() override { return false; }
    int OpenRuntime() override { return 1; }
    void CloseRuntime() override {}
    int UpdateTracking() override { return 1; }
    int RecenterTracking() override { return 1; }
    int SubmitFrame() override { return 1; }
    void SetController(int nIndex, bool bPresent, bool bStick, uint32_t nButtons, uint32_t nExtra, float x, float y)
    {
        EyeView &view = m_ControllerState[nIndex];
        view.Clear();
        view.words[0] = bPresent ? 1 : 0;
        view.words[1] = bStick ? 1 : 0;
        view.words[2] = nButtons;
        view.words[3] = nExtra;
        std::memcpy(&view.words[4], &x, 4);
        std::memcpy(&view.words[5], &y, 4);
    }
};

uint64_t g_fakeNow = 1000;
uint64_t FakeClock()
{
    return g_fakeNow;
}

// A virtual input with its joysticks open over a stand-in device.
struct PolledInput
{
    PolledInput() : pDevice(new FakeJoyStick) { input.SetJoyStickDevice(pDevice); }
    int Open() { return input.AttachPostListenerToWindow(&window); }
    KGLWindowSprite window;
    KGLVirtualInput input;
    FakeJoyStick *pDevice;
};

} // namespace

TEST(VirtualInput, KeyAssignmentEvents)
{
    const struct
    {
        const wchar_t *pwszElement;
        int nResult;
        int32_t nDevice;
        int64_t nNumber, nCode;
        const wchar_t *pwszCommand;
    } cases[] = {
        {L"<input device=\"keyboard\" key=\"a\"/>", 0, kKeyboard, 0, 65, L""},
        {L"<input device=\"keyboard\" key=\"A\"/>", 0, kKeyboard, 0, 65, L""},
        {L"<input device=\"keyboard\" key=\"numpad0\"/>", 0, kKeyboard, 0, 96, L""},
        {L"<input device=\"keyboard\" key=\"NumPad9\"/>", 0, kKeyboard, 0, 105, L""},
        {L"<input device=\"keyboard\" key=\"F1\"/>", 1, 0, 0, 0, L""},
        {L"<input device=\"keyboard\" key=\"Function12\"/>", 0, kKeyboard, 0, 123, L""},
        {L"<input device=\"keyboard\" key=\"Function13\"/>", 1, 0, 0, 0, L""},
        {L"<input device=\"keyboard\" key=\"numpaddivide\"/>", 0, kKeyboard, 0, 111, L""},
        {L"<input device=\"keyboard\" key=\"7\"/>", 0, kKeyboard, 0, 55, L""},
        {L"<input device=\"keyboard\" key=\"Play\"/>", 0, kKeyboard, 0, 250, L""},
        {L"<input device=\"joystick\" device_number=\"1\" key=\"button:0\"/>", 0, kJoy, 1, 4, L""},
        {L"<input device=\"joystick\" key=\"button:31\"/>", 0, kJoy, 0, 35, L""},
        {L"<input device=\"joystick\" key=\"button:32\"/>", 1, 0, 0, 0, L""},
        {L"<input device=\"joystick\" key=\"button:-1\"/>", 1, 0, 0, 0, L""},
        {L"<input device=\"joystick\" key=\"button : 2\"/>", 0, kJoy, 0, 6, L""},
        {L"<input device=\"keyboard\" key=\"code:16\"/>", 0, kKeyboard, 0, 16, L""},
        {L"<input device=\"keyboard\" key=\"code:\"/>", 1, 0, 0, 0, L""},
        {L"<input device=\"keyboard\" key=\"ascii:a\"/>", 0, kKeyboard, 0, 97, L""},
        {L"<input device=\"keyboard\" key=\"ascii:\"/>", 0, kKeyboard, 0, 0, L""},
        {L"<input device=\"keyboard\" key=\"other:1\"/>", 1, 0, 0, 0, L""},
        {L"<input device=\"joystick\" key=\"Up\"/>", 0, kJoy, 0, 0, L""},
        {L"<input device=\"joystick\" key=\"left\"/>", 0, kJoy, 0, 2, L""},
        {L"<input device=\"keyboard\" key=\"Up\"/>", 0, kKeyboard, 0, 38, L""},
        {L"<input device=\"mouse\" key=\"RClick\"/>", 0, kMouse, 0, 2, L""},
        {L"<input device=\"Keyboard\" key=\"A\"/>", 1, 0, 0, 0, L""},
        {L"<input key=\"A\"/>", 1, 0, 0, 0, L""},
        {L"<input device=\"keyboard\"/>", 1, 0, 0, 0, L""},
        {L"<input device=\"keyboard\" device_number=\"x\" key=\"B\"/>", 0, kKeyboard, 0, 66, L""},
        {L"<input device=\"command\" command=\"ID_APP_BACK\" key=\"A\"/>", 0, kCommand, 0, 0, L"ID_APP_BACK"},
        {L"<input device=\"signal\"/>", 0, kSignal, 0, 0, L""},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::string(c.pwszElement, c.pwszElement + wcslen(c.pwszElement)));
        Event event;
        ASSERT_EQ(c.nResult, ReadEvent(c.pwszElement, event));
        if (c.nResult != 0)
            continue;
        EXPECT_EQ(c.nDevice, event.typeDevice);
        EXPECT_EQ(c.nNumber, event.numDevice);
        EXPECT_EQ(c.nCode, event.codeKey);
        EXPECT_EQ(std::wstring(c.pwszCommand), Text(event.strCommand));
    }
}

TEST(VirtualInput, KeyAssignmentDocuments)
{
    const std::wstring z = L"device=\"keyboard\" key=\"Z\"";
    const std::wstring back = L"device=\"command\" command=\"ID_APP_BACK\"";
    const std::wstring exit = L"device=\"command\" command=\"ID_APP_EXIT\"";
    const std::wstring text = L"<filter>" + Assign(z, back) + Assign(z, exit) + Assign(back, back) +
                              Assign(L"device=\"joystick\" key=\"button:0\"", back) +
                              L"<key_assign><input device=\"keyboard\" key=\"Q\"/></key_assign>" +
                              Assign(L"device=\"keyboard\" key=\"F1\"", back) + L"<other/>" +
                              Assign(L"device=\"command\"", L"device=\"keyboard\" key=\"Escape\"") + L"</filter>";
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(text.c_str(), nullptr));
    KGLVirtualInput input;
    ASSERT_EQ(0, input.ReadPrefilter(document));
    // Z (the last assignment wins), button 0, and the empty command; the
    // equal pair, the one-sided and the unreadable assignments are skipped.
    EXPECT_EQ(3u, input.GetFilter().GetPrefilter().GetLength());
    Event out;
    ASSERT_TRUE(input.GetFilterAs(Event(kKeyboard, 0, 'Z'), out));
    EXPECT_EQ(L"ID_APP_EXIT", Text(out.strCommand));
    ASSERT_TRUE(input.GetFilterAs(Event(kJoy, 0, 4), out));
    EXPECT_EQ(L"ID_APP_BACK", Text(out.strCommand));
    ASSERT_TRUE(input.GetFilterAs(Event(kCommand, 0, 0), out));
    EXPECT_EQ(Event(kKeyboard, 0, 27), out);
    EXPECT_FALSE(input.GetFilterAs(Event(kCommand, 0, 0, L"ID_APP_BACK"), out));

    // The filter element itself may be handed over, whatever its tag.
    KGLVirtualInput::AssignmentTable table;
    KSystem::KXMLDocument other;
    ASSERT_EQ(0, other.ParseText((L"<keys>" + Assign(z, back) + L"</keys>").c_str(), nullptr));
    EXPECT_EQ(0, KGLVirtualInput::ReadFilterXML(table, *other.GetChildAt(0)));
    EXPECT_EQ(1u, table.GetLength());

    // A document without a filter element answers 1 and leaves the table
    // empty; a file that cannot be loaded leaves it as it was.
    EXPECT_EQ(1, KGLVirtualInput::ReadFilterXML(table, other));
    EXPECT_EQ(1u, table.GetLength());
    EXPECT_EQ(1, input.ReadPrefilter(other));
    EXPECT_EQ(0u, input.GetFilter().GetPrefilter().GetLength());

    const std::wstring path = nolvix_test::PrivateTempFolder() + L"virtual_input_keys.xml";
    FILE *f = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(nullptr, f);
    const std::string bytes = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<filter><key_assign><input device=\"mouse\" "
                              "key=\"LClick\"/><output device=\"joystick\" key=\"button:1\"/></key_assign></filter>";
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    EXPECT_EQ(0, input.LoadPostfilter(path.c_str()));
    ASSERT_TRUE(input.GetInputMapAs(Event(kMouse, 0, 1), out));
    EXPECT_EQ(Event(kJoy, 0, 5), out);
    EXPECT_EQ(1, input.LoadPostfilter((path + L".missing").c_str()));
    ASSERT_TRUE(input.GetInputMapAs(Event(kMouse, 0, 1), out));
    ::DeleteFileW(path.c_str());
}

TEST(VirtualInput, EventsCountersAndQueues)
{
    KGLVirtualInput input;
    // Order: kind, number, code, then the command by units (a prefix first).
    EXPECT_LT(Event::Compare(Event(kKeyboard, 9, 9), Event(kMouse, 0, 0)), 0);
    EXPECT_LT(Event::Compare(Event(kJoy, -1, 9), Event(kJoy, 0, 0)), 0);
    EXPECT_LT(Event::Compare(Event(kCommand, 0, 0, L"ID"), Event(kCommand, 0, 0, L"ID_A")), 0);

    // The 17th press drops the oldest; a limit of 0 keeps 16.
    input.SetInputQueueLimit(0);
    EXPECT_EQ(16u, input.GetInputQueueLimit());
    for (int k = 0; k < 17; ++k)
        input.PressInputEvent(Event(kKeyboard, 0, 100 + k));
    std::vector<Event> events = TakeEvents(input);
    ASSERT_EQ(16u, events.size());
    EXPECT_EQ(101, events.front().codeKey);
    EXPECT_EQ(116, events.back().codeKey);
    input.SetInputQueueLimit(2);
    for (int k = 0; k < 5; ++k)
        input.PressInputEvent(Event(kKeyboard, 0, k));
    EXPECT_EQ(2u, input.GetInputQueueLength());
    input.FlushInputQueue();
    input.SetInputQueueLimit(16);

    // Z mapped to joystick 0 code 4 counts that press, sets the public
    // button bit and queues the keyboard event as it was pressed.
    input.AddInputMap(Event(kKeyboard, 0, 'Z'), Event(kJoy, 0, 4));
    input.PressInputEvent(Event(kKeyboard, 0, 'Z'));
    EXPECT_TRUE(input.IsJoyButtonPushing(4, 0));
    EXPECT_EQ(1u, input.GetJoyButtonPushed(4, 0));
    UI::KGLJoyStickState state;
    ASSERT_TRUE(input.GetJoyStickState(&state, 0));
    EXPECT_EQ(1ull << 4, state.buttons);
    events = TakeEvents(input);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(Event(kKeyboard, 0, 'Z'), events[0]);
    // Shift+Z falls back to Z; the release clears the pressed bit only.
    input.PressInputEvent(Event(kKeyboard, 0, 'Z' | KGLVirtualInput::vkeyContextShift));
    EXPECT_EQ(2u, input.GetJoyButtonPushed(4, 0));
    input.ReleaseInputEvent(Event(kKeyboard, 0, 'Z' | KGLVirtualInput::vkeyContextShift));
    EXPECT_FALSE(input.IsJoyButtonPushing(4, 0));
    EXPECT_EQ(2u, input.GetJoyButtonPushed(4, 0));
    ASSERT_TRUE(input.GetJoyStickState(&state, 0));
    EXPECT_EQ(0u, state.buttons);
    TakeEvents(input);
    // Releasing what was never pressed changes nothing and queues nothing.
    input.ReleaseInputEvent(Event(kJoy, 0, 7));
    EXPECT_EQ(0u, input.GetJoyButtonPushed(7, 0));
    EXPECT_EQ(0u, input.GetInputQueueLength());
    // A held button reset keeps its pressed bit with a count of 0.
    input.PressInputEvent(Event(kJoy, 3, 9));
    input.ResetJoyButtonPushed(9, 3);
    EXPECT_TRUE(input.IsJoyButtonPushing(9, 3));
    EXPECT_EQ(0u, input.GetJoyButtonPushed(9, 3));
    input.ResetAllJoyButtonPushed();
    EXPECT_FALSE(input.IsJoyButtonPushing(9, 3));
    // Code 36 and joystick 10 are queued but not counted.
    input.FlushInputQueue();
    input.PressInputEvent(Event(kJoy, 0, 36));
    input.PressInputEvent(Event(kJoy, 10, 4));
    EXPECT_EQ(2u, input.GetInputQueueLength());
    EXPECT_FALSE(input.IsJoyButtonPushing(36, 0));
    EXPECT_EQ(0u, input.GetJoyButtonPushed(4, 10));
    EXPECT_FALSE(input.GetJoyStickState(&state, 10));

    // Chains: A -> B -> C maps A to C; a cycle stops after 256 further steps.
    input.RemoveAllInputMap();
    input.AddInputMap(Event(kKeyboard, 0, 'A'), Event(kKeyboard, 0, 'B'));
    input.AddInputMap(Event(kKeyboard, 0, 'B'), Event(kKeyboard, 0, 'C'));
    Event out;
    ASSERT_TRUE(input.GetInputMapAs(Event(kKeyboard, 0, 'A'), out));
    EXPECT_EQ('C', out.codeKey);
    input.AddInputMap(Event(kKeyboard, 0, 'C'), Event(kKeyboard, 0, 'A'));
    ASSERT_TRUE(input.GetInputMapAs(Event(kKeyboard, 0, 'A'), out));
    // B, then 256 further steps round B, C, A: C.
    EXPECT_EQ('C', out.codeKey);
    input.RemoveInputMap(Event(kKeyboard, 0, 'C'));
    input.AddInputMap(Event(kKeyboard, 0, 'D'), Event(kKeyboard, 0, 'D'));
    EXPECT_FALSE(input.GetInputMapAs(Event(kKeyboard, 0, 'D'), out));

    // A pressed command event queues its command.
    input.PressInputEvent(Event(kCommand, 0, 0, L"menu/ID_APP_BACK"));
    KGLVirtualInput::Command command;
    ASSERT_EQ(0, input.GetCommand(command));
    EXPECT_EQ(L"menu/ID_APP_BACK", Text(command.strFullID));
    EXPECT_EQ(L"ID_APP_BACK", Text(command.strID));
}

TEST(VirtualInput, CommandQueue)
{
    KGLVirtualInput input;
    KGLVirtualInput::Command command;
    command.nParam = 77;
    EXPECT_EQ(1, input.GetCommand(command));
    EXPECT_EQ(77, command.nParam);
    Event event(kJoy, 1, 2);
    EXPECT_EQ(1, input.GetInputEvent(event));
    EXPECT_EQ(Event(kJoy, 1, 2), event);

    // Priorities 5, 0, 5 come out 5, 5, 0.
    input.AddCommand(L"first", 0, 0, 5, false);
    input.AddCommand(L"low", 0, 0, 0, false);
    input.AddCommand(L"second", 0, 0, 5, false);
    EXPECT_EQ((std::vector<std::wstring>{L"first", L"second", L"low"}), TakeCommands(input));
    // Two overwritable calls with one text merge, a plain one adds.
    input.AddCommand(L"a\\b\\size", 1, 2, 0, true);
    input.AddCommand(L"a\\b\\size", 3, 4, 9, true);
    input.AddCommand(L"a\\b\\size", 5, 6, 0, false);
    ASSERT_EQ(0, input.GetCommand(command));
    EXPECT_EQ(3, command.nParam);
    EXPECT_EQ(4, command.nCode);
    EXPECT_EQ(0, command.nPriority);
    EXPECT_TRUE(command.fOverwritable);
    EXPECT_EQ(L"size", Text(command.strID));
    ASSERT_EQ(0, input.GetCommand(command));
    EXPECT_EQ(5, command.nParam);
    EXPECT_EQ(1, input.GetCommand(command));
    input.AddCommand(L"x", 0, 0, 0, false);
    input.FlushCommandQueue();
    EXPECT_EQ(1, input.GetCommand(command));
}

TEST(VirtualInput, JoystickPoll)
{
    PolledInput polled;
    FakeJoyStick &device = *polled.pDevice;
    KGLVirtualInput &input = polled.input;
    // Closed joysticks are not polled.
    EXPECT_EQ(1, input.PollJoyStick());
    ASSERT_EQ(0, polled.Open());
    EXPECT_TRUE(input.IsJoyStickOpen());
    EXPECT_EQ(1, device.m_nBegins);
    EXPECT_EQ(static_cast<KGLSpriteKeyListener *>(&input.GetFilter()), polled.window.GetKeyAdapter().GetListener());

    device.m_plugged[0] = true;
    // The first read after connecting only stores the state.
    device.m_states[0].x = -0.9f;
    device.m_states[0].buttons = 0x30;
    ASSERT_EQ(0, input.PollJoyStick());
    EXPECT_EQ(1u, input.GetConnectedJoySticks());
    EXPECT_EQ(0u, input.GetInputQueueLength());
    device.m_states[0].x = 0.0f;
    device.m_states[0].buttons = 0;
    input.PollJoyStick();
    TakeEvents(input);

    struct Step
    {
        float x, y;
        uint64_t buttons;
        std::vector<int64_t> pressed;  // queued presses, in order
        std::vector<int64_t> held;     // codes held afterwards
    } steps[] = {
        {-0.6f, 0.0f, 0, {2}, {2}},
        {-1.0f, 0.0f, 0, {}, {2}},
        {-0.5f, 0.0f, 0, {}, {}},
        {-0.8f, 0.0f, 0, {2}, {2}},
        {0.8f, 0.0f, 0, {3}, {3}},
        // Axes before buttons, lower codes first.
        {0.0f, 0.7f, 0x300, {1, 8, 9}, {1, 8, 9}},
        {0.0f, -0.7f, 0x100, {0}, {0, 8}},
        {0.0f, 0.0f, 0, {}, {}},
    };
    for (const Step &step : steps)
    {
        SCOPED_TRACE(testing::Message() << step.x << " " << step.y << " " << step.buttons);
        device.m_states[0].x = step.x;
        device.m_states[0].y = step.y;
        device.m_states[0].buttons = step.buttons;
        ASSERT_EQ(0, input.PollJoyStick());
        std::vector<int64_t> pressed;
        for (const Event &event : TakeEvents(input))
        {
            EXPECT_EQ(kJoy, event.typeDevice);
            EXPECT_EQ(0, event.numDevice);
            pressed.push_back(event.codeKey);
        }
        EXPECT_EQ(step.pressed, pressed);
        std::vector<int64_t> held;
        for (uint32_t code = 0; code < KGLVirtualInput::joyCodeCount; ++code)
            if (input.IsJoyButtonPushing(code, 0))
                held.push_back(code);
        EXPECT_EQ(step.held, held);
    }
    // An unplugged joystick keeps its counters; it is no longer connected.
    device.m_states[0].buttons = 0x10;
    input.PollJoyStick();
    device.m_plugged[0] = false;
    input.PollJoyStick();
    EXPECT_EQ(0u, input.GetConnectedJoySticks());
    EXPECT_TRUE(input.IsJoyButtonPushing(4, 0));
    float axes[4] = {1, 1, 1, 1};
    EXPECT_FALSE(input.GetAnalogJoyPosition(axes, 0));
    EXPECT_EQ(0.0f, axes[0]);

    // State queries poll again after 5 ms of the sprite clock, not sooner.
    const KGLSpriteClockFunction pfnBefore = SetSpriteClock(&FakeClock);
    device.m_plugged[1] = true;
    device.m_states[1].x = 0.25f;
    g_fakeNow = 5000;
    input.PollJoyStick();
    device.m_states[1].x = 0.5f;
    g_fakeNow += 5;
    ASSERT_TRUE(input.GetAnalogJoyPosition(axes, 1));
    EXPECT_EQ(0.25f, axes[0]);
    g_fakeNow += 1;
    ASSERT_TRUE(input.GetAnalogJoyPosition(axes, 1));
    EXPECT_EQ(0.5f, axes[0]);
    SetSpriteClock(pfnBefore);

    // The window's joystick command polls and is not queued; a longer text
    // is a command like any other.
    device.m_states[1].buttons = 0x20;
    KGLSpriteKeyListener &keys = input.GetFilter();
    EXPECT_TRUE(keys.OnCommand(&polled.window, L"ID_WINDOW_POLL_JOY_STICK", 0, 0, 0, 0));
    EXPECT_TRUE(input.IsJoyButtonPushing(5, 1));
    EXPECT_TRUE(keys.OnCommand(&polled.window, L"ID_WINDOW_POLL_JOY_STICKS", 0, 0, 0, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"ID_WINDOW_POLL_JOY_STICKS"}), TakeCommands(input));

    // Detaching deletes the polling timer and releases the capture.
    ASSERT_NE(nullptr, input.GetPollingTimer());
    EXPECT_EQ(input.GetPollingTimer(), polled.window.FindTimer(&KGLVirtualInput::PollingTimer::m_RuntimeClass));
    input.DetachPostListenerToWindow(&polled.window);
    EXPECT_EQ(nullptr, polled.window.FindTimer(&KGLVirtualInput::PollingTimer::m_RuntimeClass));
    EXPECT_FALSE(input.IsJoyStickOpen());
    EXPECT_EQ(1, device.m_nReleases);
    EXPECT_EQ(1, input.PollJoyStick());
}

TEST(VirtualInput, CapturePendingUserJoysticksAndVRControllers)
{
    {
        // A capture the window's thread has not run yet is retried by the
        // next poll; other answers are handed back.
        PolledInput polled;
        polled.pDevice->m_nBeginResult = 5;
        polled.pDevice->m_nReadyResult = 4;
        ASSERT_EQ(0, polled.Open());
        EXPECT_TRUE(polled.input.IsCapturePending());
        EXPECT_EQ(1, polled.input.PollJoyStick());
        polled.pDevice->m_nReadyResult = 0;
        EXPECT_EQ(0, polled.input.PollJoyStick());
        EXPECT_TRUE(polled.input.IsJoyStickOpen());
        EXPECT_FALSE(polled.input.IsCapturePending());
        polled.input.DetachPostListenerToWindow(&polled.window);
        PolledInput refused;
        refused.pDevice->m_nBeginResult = 1;
        EXPECT_EQ(1, refused.Open());
        EXPECT_FALSE(refused.input.IsJoyStickOpen());
        refused.input.DetachPostListenerToWindow(&refused.window);
    }

    // User-fed joysticks 6 to 9 press and release their directions.
    KGLVirtualInput input;
    input.SetAnalogJoyPosition(-1.0f, 0.0f, 0.0f, 0.0f, 5);
    float axes[4];
    EXPECT_FALSE(input.GetAnalogJoyPosition(axes, 5));
    EXPECT_EQ(0u, input.GetInputQueueLength());
    input.SetAnalogJoyPosition(-1.0f, 0.9f, 0.25f, 0.5f, 6);
    EXPECT_TRUE(input.IsJoyButtonPushing(KGLVirtualInput::joyLeft, 6));
    EXPECT_TRUE(input.IsJoyButtonPushing(KGLVirtualInput::joyDown, 6));
    ASSERT_TRUE(input.GetAnalogJoyPosition(axes, 6));
    EXPECT_EQ(0.25f, axes[2]);
    EXPECT_EQ(0.5f, axes[3]);
    input.SetAnalogJoyPosition(0.0f, 0.0f, 0.0f, 0.0f, 6);
    EXPECT_FALSE(input.IsJoyButtonPushing(KGLVirtualInput::joyLeft, 6));
    EXPECT_FALSE(input.IsJoyButtonPushing(KGLVirtualInput::joyDown, 6));

    // VR controllers feed joystick 7: the second record's buttons into bits
    // 0-19, the first's into 20-39, their extra words into 40-42, 48-52 and
    // 56-60; the first record's stick gives codes 20 to 23.
    PolledInput polled;
    FakeVRProducer producer;
    polled.input.SetVRViewProducer(&producer, 7);
    ASSERT_EQ(0, polled.Open());
    polled.input.SetInputQueueLimit(64);
    producer.SetController(1, true, true, 0xFFFFF | 0x100000, 0x1F0005, 0.0f, 0.0f);
    producer.SetController(0, true, true, 0x3, 0x1F0002, -0.9f, 0.0f);
    ASSERT_EQ(0, polled.input.PollJoyStick());
    // Axes first (the first record's stick to the left: 22), then every
    // changed bit from the lowest; bits 36 and up are queued, not counted.
    std::vector<int64_t> codes;
    for (const Event &event : TakeEvents(polled.input))
    {
        EXPECT_EQ(Event(kJoy, 7, event.codeKey), event);
        codes.push_back(event.codeKey);
    }
    std::vector<int64_t> expected{22};
    for (int64_t code : {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                         18, 19, 20, 21, 40, 41, 42, 48, 49, 50, 51, 52, 56, 57, 58, 59, 60})
        expected.push_back(code);
    EXPECT_EQ(expected, codes);
    EXPECT_TRUE(polled.input.IsJoyButtonPushing(19, 7));
    EXPECT_TRUE(polled.input.IsJoyButtonPushing(22, 7));
    // The stick moves down, the second record goes: 22 released, 21 (also
    // the first record's second button, still held) pressed once more, the
    // second record's buttons released.
    producer.SetController(0, true, true, 0x3, 0x1F0002, 0.0f, 0.8f);
    producer.SetController(1, false, false, 0, 0, 0.0f, 0.0f);
    polled.input.PollJoyStick();
    EXPECT_FALSE(polled.input.IsJoyButtonPushing(22, 7));
    EXPECT_EQ(2u, polled.input.GetJoyButtonPushed(21, 7));
    EXPECT_FALSE(polled.input.IsJoyButtonPushing(4, 7));
    EXPECT_TRUE(polled.input.IsJoyButtonPushing(20, 7));
    polled.input.DetachPostListenerToWindow(&polled.window);
}

TEST(VirtualInput, WindowFilterOnAWindowSprite)
{
    // A child with the key focus handles F; everything else is left to the
    // window-level listeners.
    class KeySprite : public KGLSprite
    {
    public:
        bool OnKeyDown(uint64_t nKey, uint64_t) override { return nKey == 'F'; }
    };
    KGLWindowSprite window;
    KeySprite *pChild = new KeySprite;
    pChild->ModifyFlags(KGLSprite::flagFocusable, 0);
    window.AddChild(pChild);
    pChild->SetKeyFocus();
    KGLVirtualInput input;
    input.SetJoyStickDevice(new FakeJoyStick);
    ASSERT_EQ(0, input.AttachPostListenerToWindow(&window));
    KGLSpriteWindowKeyInterface &keys = window.GetKeyAdapter();
    KGLSpriteWindowMouseInterface &mouse = window.GetMouseAdapter();

    // A handled key never reaches the filter; an unhandled one is pressed
    // on the virtual input with its context bits.
    EXPECT_TRUE(keys.OnKeyDown(&window, 'F', 0, 0));
    EXPECT_EQ(0u, input.GetInputQueueLength());
    EXPECT_FALSE(keys.OnKeyDown(&window, 'G', 0, KGLVirtualInput::vkeyContextControl));
    std::vector<Event> events = TakeEvents(input);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(Event(kKeyboard, 0, 'G' | KGLVirtualInput::vkeyContextControl), events[0]);

    // A prefilter from the key Z to a command delivers the command to the
    // window sprite, which passes it on to the command queue; the key is
    // consumed and not pressed.
    input.AddFilter(Event(kKeyboard, 0, 'Z'), Event(kCommand, 0, 0, L"ID_APP_BACK"));
    EXPECT_TRUE(keys.OnKeyDown(&window, 'Z', 0, 0));
    EXPECT_TRUE(keys.OnKeyUp(&window, 'Z', 0, 0));
    EXPECT_EQ(0u, input.GetInputQueueLength());
    EXPECT_EQ((std::vector<std::wstring>{L"ID_APP_BACK"}), TakeCommands(input));
    // A signal goes overwritable with priority 1.
    input.AddFilter(Event(kKeyboard, 0, 'S'), Event(kSignal, 0, 0, L"ID_SIGNAL"));
    keys.OnKeyDown(&window, 'S', 0, 0);
    keys.OnKeyDown(&window, 'S', 0, 0);
    KGLVirtualInput::Command command;
    ASSERT_EQ(0, input.GetCommand(command));
    EXPECT_EQ(1, command.nPriority);
    EXPECT_TRUE(command.fOverwritable);
    EXPECT_EQ(1, input.GetCommand(command));
    // Assignments that form a cycle through the window end in the queue
    // instead of recursing.
    input.AddFilter(Event(kCommand, 0, 0, L"ID_A"), Event(kCommand, 0, 0, L"ID_B"));
    input.AddFilter(Event(kCommand, 0, 0, L"ID_B"), Event(kCommand, 0, 0, L"ID_A"));
    EXPECT_TRUE(keys.OnCommand(&window, L"ID_A", 0, 0, 0, 0));
    EXPECT_EQ(1u, TakeCommands(input).size());
    // A prefilter to a joystick presses both the mapped and the unmapped
    // event on the virtual input.
    input.AddFilter(Event(kMouse, 0, 1), Event(kJoy, 0, 6));
    EXPECT_FALSE(mouse.OnButtonDown(&window, 5, 5, 0, 0));
    EXPECT_TRUE(input.IsJoyButtonPushing(6, 0));
    events = TakeEvents(input);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(Event(kJoy, 0, 6), events[0]);
    EXPECT_EQ(Event(kMouse, 0, 1), events[1]);
    EXPECT_FALSE(mouse.OnButtonUp(&window, 5, 5, 0, 0));
    EXPECT_FALSE(input.IsJoyButtonPushing(6, 0));

    // The wheel presses and releases 40 or 38, nothing for 0.
    EXPECT_FALSE(mouse.OnMouseWheel(&window, 120, 5, 5, 0, 0));
    EXPECT_FALSE(mouse.OnMouseWheel(&window, -120, 5, 5, 0, 0));
    EXPECT_FALSE(mouse.OnMouseWheel(&window, 0, 5, 5, 0, 0));
    events = TakeEvents(input);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(Event(kMouse, 0, 40), events[0]);
    EXPECT_EQ(Event(kMouse, 0, 38), events[1]);
    // The right button is handled; the middle one is not.
    EXPECT_FALSE(mouse.OnButtonDown(&window, 5, 5, 2ull << 16, 0));
    EXPECT_FALSE(mouse.OnButtonDown(&window, 5, 5, 1ull << 16, 0));
    events = TakeEvents(input);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(Event(kMouse, 0, 2), events[0]);

    // Detaching removes only this filter's listeners: a listener the game
    // put in place afterwards stays.
    KGLSpriteKeyListener gameKeys;
    window.SetKeyListener(&gameKeys);
    input.DetachPostListenerToWindow(&window);
    EXPECT_EQ(&gameKeys, window.GetKeyAdapter().GetListener());
    EXPECT_EQ(nullptr, window.GetMouseAdapter().GetListener());
    window.SetKeyListener(nullptr);
}

TEST(VirtualInput, DescriptionsReadOnAnotherThreadWhileTheFilterAndTheStatesAreUsed)
{
    // The virtual input has a lock of its own, apart from the window's, so
    // only its own locking keeps the two threads apart.
    KSystem::KSharableMutex mutex;
    ASSERT_EQ(0, mutex.Create());
    KGLWindowSprite window;
    KGLVirtualInput input;
    input.SetLockObject(&mutex);
    input.SetJoyStickDevice(new FakeJoyStick);
    ASSERT_EQ(0, input.AttachPostListenerToWindow(&window));
    KGLSpriteWindowKeyInterface &keys = window.GetKeyAdapter();

    // Many assignments before the one of Z, so that a reading takes a while
    // with the table emptied and Z not yet in it.
    std::wstring text = L"<filter>";
    for (int i = 0; i < 150; ++i)
        text += Assign(L"device=\"keyboard\" key=\"code:" + std::to_wstring(1000 + i) + L"\"",
                       L"device=\"keyboard\" key=\"code:" + std::to_wstring(5000 + i) + L"\"");
    text += Assign(L"device=\"keyboard\" key=\"Z\"", L"device=\"command\" command=\"ID_Z\"") + L"</filter>";
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(text.c_str(), nullptr));
    ASSERT_EQ(0, input.ReadPrefilter(document));

    // The other thread reads the description again and again and moves
    // user joystick 6 between the corners (-1, -1) and (1, 1).
    input.SetAnalogJoyPosition(-1, -1, -1, -1, KGLVirtualInput::joyStickUser1);
    constexpr int kRounds = 600;
    std::atomic<bool> bDone{false}, bThrew{false};
    std::thread reader([&] {
        try
        {
            for (int i = 0; i < kRounds; ++i)
            {
                input.ReadPrefilter(document);
                const float v = i % 2 == 0 ? 1.0f : -1.0f;
                input.SetAnalogJoyPosition(v, v, v, v, KGLVirtualInput::joyStickUser1);
            }
        }
        catch (...)
        {
            bThrew = true;
        }
        bDone = true;
    });
    // Z is consumed by its assignment every time; a state read is whole:
    // its axes agree with each other and with the direction bits they set.
    int nUnmapped = 0, nTorn = 0, nUnconnected = 0;
    do
    {
        if (!keys.OnKeyDown(&window, 'Z', 0, 0))
            ++nUnmapped;
        keys.OnKeyUp(&window, 'Z', 0, 0);
        input.FlushCommandQueue();
        for (int i = 0; i < 8; ++i)
        {
            UI::KGLJoyStickState state;
            if (!input.GetJoyStickState(&state, KGLVirtualInput::joyStickUser1))
            {
                ++nUnconnected;
                continue;
            }
            const uint64_t nDirections = state.x > 0
                                             ? (1u << KGLVirtualInput::joyDown | 1u << KGLVirtualInput::joyRight)
                                             : (1u << KGLVirtualInput::joyUp | 1u << KGLVirtualInput::joyLeft);
            if (std::fabs(state.x) != 1.0f || state.y != state.x || state.z != state.x || state.r != state.x ||
                (state.buttons & 0xF) != nDirections)
                ++nTorn;
        }
    } while (!bDone.load());
    reader.join();
    EXPECT_FALSE(bThrew.load());
    EXPECT_EQ(0, nUnmapped);
    EXPECT_EQ(0, nTorn);
    EXPECT_EQ(0, nUnconnected);
    input.DetachPostListenerToWindow(&window);
}

TEST(VirtualInput, ClassesAndLifetime)
{
    for (const wchar_t *pwszName : {L"KovaraGL::KGLVirtualInput", L"KovaraGL::KGLVirtualInput::PollingTimer"})
    {
        NSLObject *pObject = KGLObject::NewObject(pwszName);
        ASSERT_NE(nullptr, pObject);
        EXPECT_TRUE(pObject->IsKindOf(&KGLObject::m_RuntimeClass));
        delete pObject;
    }
    // A virtual input destroyed before its window: the window's references
    // to the filter clear themselves and the timer ends at its next step.
    KGLWindowSprite window;
    KGLVirtualInput *pInput = new KGLVirtualInput;
    pInput->SetJoyStickDevice(new FakeJoyStick);
    ASSERT_EQ(0, pInput->AttachPostListenerToWindow(&window));
    KGLVirtualInput::PollingTimer *pTimer = pInput->GetPollingTimer();
    delete pInput;
    EXPECT_EQ(nullptr, window.GetKeyAdapter().GetListener());
    EXPECT_EQ(nullptr, window.GetMouseAdapter().GetListener());
    EXPECT_TRUE(pTimer->OnTimer(&window, 16));
}

TEST(VirtualInput, JoystickButtonListener)
{
    // A button sprite pressed and let go presses and releases the code.
    KGLVirtualInput input;
    KGLVirtualInput::JoyButtonListener listener(&input, 7, 1);
    KGLSpriteButton button;
    button.AttachButtonListener(&listener);
    EXPECT_TRUE(listener.OnButtonPushed(&button, false));
    button.OnLButtonDown(2, 2, 0);
    ASSERT_TRUE(button.IsButtonPushing());
    EXPECT_TRUE(listener.IsPressed());
    EXPECT_TRUE(input.IsJoyButtonPushing(7, 1));
    EXPECT_TRUE(listener.OnChangedButtonStatus(&button));
    EXPECT_EQ(1u, input.GetJoyButtonPushed(7, 1));
    button.OnLButtonUp(2, 2, 0);
    EXPECT_FALSE(listener.IsPressed());
    EXPECT_FALSE(input.IsJoyButtonPushing(7, 1));
    EXPECT_EQ((std::vector<Event>{Event(kJoy, 1, 7)}), TakeEvents(input));
    button.AttachButtonListener(nullptr);

    // A form button's pushed state, the same way; other items change
    // nothing.
    class FormButton : public KGLBasicForm::Button
    {
    public:
        void SetPushing(bool bPushing) { m_bPushing = bPushing ? 1 : 0; }
    } formButton;
    KGLBasicForm::Image image;
    KGLVirtualInput::JoyButtonListener formListener(&input, 4, 0);
    EXPECT_TRUE(formListener.OnChangedFormButtonStatus(&image));
    formButton.SetPushing(true);
    EXPECT_TRUE(formListener.OnChangedFormButtonStatus(&formButton));
    EXPECT_TRUE(input.IsJoyButtonPushing(4, 0));
    formButton.SetPushing(false);
    formListener.OnChangedFormButtonStatus(&formButton);
    EXPECT_FALSE(input.IsJoyButtonPushing(4, 0));
    EXPECT_EQ(1u, input.GetJoyButtonPushed(4, 0));

    // Once the virtual input has gone, the flag still follows the button.
    KGLVirtualInput *pGone = new KGLVirtualInput;
    KGLVirtualInput::JoyButtonListener orphan(pGone, 5, 0);
    delete pGone;
    formButton.SetPushing(true);
    orphan.OnChangedFormButtonStatus(&formButton);
    EXPECT_TRUE(orphan.IsPressed());
}
