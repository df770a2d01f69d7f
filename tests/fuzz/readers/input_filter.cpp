// The input filter's configuration: a description read from the text, loaded
// into a filter, driven with a few messages and written back and loaded
// again.  Devices and the cursor are replaced, so nothing of the machine's
// own input changes.
#include "fuzz_text_support.h"

#include "base/ndescription.h"
#include "base/nsl_win32.h"
#include "base/nstream_buffer.h"
#include "base/system/ninput_devices.h"
#include "base/system/ninput_filter.h"
#include "base/system/nwindow.h"

#include <cstring>

using Fuzz::FromText;

namespace {

// No joystick, no pad, a cursor that goes nowhere.
class NoDevices : public NInputDevices
{
public:
    uint32_t GetJoystickCount() override { return 0; }
    // The answer XInput gives for an empty slot; the state is left unwritten.
    uint32_t GetPadState(uint32_t, _XINPUT_STATE *) override { return ERROR_DEVICE_NOT_CONNECTED; }
    int GetCursorPosition(tagPOINT *pPoint) override
    {
        // Always the origin, so results do not depend on where the real cursor is.
        pPoint->x = pPoint->y = 0;
        return TRUE;
    }
    // Reports success without moving anything, so a filter that steers the mouse carries on as if
    // it had.
    int SetCursorPosition(int, int) override { return TRUE; }
};

// Holds no state, so one object serves every filter for the whole run.
NoDevices g_NoDevices;

class InputFilterReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "input_filter"; }
    uint32_t SeedNumber() const override { return 0x1135; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The assignments mix the device names (keyboard, joystick, mouse, signal, command) with
        // several spellings of a key: ascii:Z, button:2, up, decimal code:13 and code:1041H. The
        // last input names no device at all.
        seeds.push_back(Fuzz::MakeSeed(
            "configuration",
            FromText("<config><filter flags=\"joy_mouse stick_key context_key\" mouse_base_x=\"320\" "
                     "mouse_base_y=\"160\" mouse_threshold=\"16\" joystick_threshold=\"0.01\" joystick_count=\"6\">"
                     "<key_assign><input device=\"keyboard\" device_number=\"0\" key=\"ascii:Z\"/>"
                     "<output device=\"joystick\" device_number=\"0\" key=\"button:2\"/></key_assign>"
                     "<key_assign><input device=\"joystick\" device_number=\"2\" key=\"button:0\"/>"
                     "<output device=\"keyboard\" key=\"code:13\"/></key_assign>"
                     "<key_assign><input device=\"mouse\" key=\"up\"/>"
                     "<output device=\"signal\" command=\"stop\" cmd_priority=\"2\"/></key_assign>"
                     "<key_assign><input key=\"code:1041H\"/>"
                     "<output device=\"command\" key=\"code:0\" command=\"fire\"/></key_assign>"
                     "</filter></config>")));
    }
    // SetCurrent returns the devices it replaces; they are kept so that TearDown can put them
    // back.
    void SetUp() override { m_pPrevious = NInputDevices::SetCurrent(&g_NoDevices); }
    void TearDown() override { NInputDevices::SetCurrent(m_pPrevious); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        NStreamBuffer stream(input.data(), static_cast<uint32_t>(input.size()));
        NDescription root;
        // Text that does not parse ends the test here, which is a failure only for the unaltered
        // seed.
        if (root.ReadDescription(stream, 0, 1) != 0) {
            check.Expect(!check.Intact(), "seed not read");
            return;
        }
        // The filter is loaded from the first element inside the root, <config> in the seed. A
        // root without content is passed itself, so the loader also meets an empty description.
        NDescription *pConfig = root.GetContentCount() > 0 ? root.GetContentAt(0) : &root;
        // A window object without a window: the filter runs its message
        // handling but starts nothing on a real window.
        NWindow window;
        // Declared after the window whose address it is given, so it is destroyed first.
        NInputFilter filter;
        const NSLResult result = filter.LoadConfiguration(pConfig);
        check.Expect(result == 0 || result == 1, "result word");
        check.Expect(result == 0 || !check.Intact(), "seed refused");
        check.Expect(filter.GetButtonStatusCount() <= 256, "button statuses beyond the limit");
        // A refused configuration is neither driven nor saved.
        if (result != 0)
            return;
        check.Expect(filter.GetKeyAssignmentCount() > 0 || !check.Intact(), "seed's assignments lost");
        filter.SetWindow(&window);
        filter.SetQueueLength(4);
        // Z matches the seed's first assignment. The wheel's high word 0x0078 is 120, one notch
        // forward, and 0x00C80190 packs y = 200 over x = 400. The left button is never released
        // before the focus is lost, so the filter meets that message with a button down.
        const UINT kMessages[][3] = {
            {WM_KEYDOWN, 'Z', 0}, {WM_KEYUP, 'Z', 0}, {WM_MOUSEWHEEL, 0x00780000, 0},
            {WM_MOUSEMOVE, 0, 0x00C80190}, {WM_LBUTTONDOWN, 0, 0}, {WM_KILLFOCUS, 0, 0},
        };
        for (const auto &m : kMessages) {
            MSG message = {};
            message.message = m[0];
            message.wParam = m[1];
            message.lParam = static_cast<LPARAM>(m[2]);
            filter.FilterMessage(&message);
        }
        // Whatever was accepted, seed or altered, must survive a save and a load into a second
        // filter with the same flags and number of button statuses.
        NDescription saved;
        check.Expect(filter.SaveConfiguration(&saved) == 0, "configuration not written");
        NInputFilter again;
        check.Expect(again.LoadConfiguration(&saved) == 0, "written configuration not read back");
        check.Expect(again.GetButtonStatusCount() == filter.GetButtonStatusCount(), "button statuses changed");
        check.Expect(again.GetFlags() == filter.GetFlags(), "flags changed");
        // Called while the window is still alive.
        filter.Release();
    }

private:
    NInputDevices *m_pPrevious = nullptr;
};

Fuzz::Registration<InputFilterReader> s_inputFilter;

} // namespace
