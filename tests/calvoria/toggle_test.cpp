// The standard message processor's toggles over check-button sprites, form
// buttons and the virtual input's buttons (driven by posted key records).
#include <gtest/gtest.h>

#include "common/calvoria/cgl_ui_toggle.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "win32/kovaraglx/sprite/kglx_virtual_input.h"

#include <memory>

using CalvoriaGL::CGLStdMessageToggles;
using KovaraGL::KGLVirtualInput;

namespace {

// Drives three kinds of toggle through the same calls, IsOn, SetOn and SetEnable, and checks what
// reaches the targets behind them. The sprite cases share a pair of buttons under one toggle, the
// form buttons are built in place, and the key toggle reads presses recorded in a virtual input.
// The order of calls matters in each case, because a toggle's answer comes from the state that
// earlier steps left in its targets or in the input.
struct SpritePair
{
    KovaraGL::KGLSpriteButton a, b;
    // Must stay below a and b: members are built in declaration order and destroyed in reverse, so
    // the toggle goes first, while its targets still exist.
    CGLStdMessageToggles::UIToggleSprite toggle{&a};
    SpritePair() { toggle.AddTarget(&b); }
};

} // namespace

TEST(ScenarioToggles, SpriteTogglesFollowAnyTickedTarget)
{
    SpritePair pair;
    EXPECT_FALSE(pair.toggle.IsOn());
    // One ticked target out of two is enough for IsOn, while SetOn writes to both.
    pair.b.CheckButton(true);
    EXPECT_TRUE(pair.toggle.IsOn());
    pair.toggle.SetOn(false);
    EXPECT_FALSE(pair.a.IsButtonChecked());
    EXPECT_FALSE(pair.b.IsButtonChecked());
    pair.toggle.SetOn(true);
    EXPECT_TRUE(pair.a.IsButtonChecked() && pair.b.IsButtonChecked());

    // A deleted target drops out.
    auto pExtra = std::make_unique<KovaraGL::KGLSpriteButton>();
    pExtra->CheckButton(true);
    pair.toggle.AddTarget(pExtra.get());
    // Unticks all three targets, so the tick that follows on pExtra is the only thing keeping the
    // toggle on.
    pair.toggle.SetOn(false);
    pExtra->CheckButton(true);
    EXPECT_TRUE(pair.toggle.IsOn());
    pExtra.reset();
    EXPECT_FALSE(pair.toggle.IsOn());
    pair.toggle.SetEnable(false);
}

TEST(ScenarioToggles, DisabledTargetsTakeTheDisabledTransparency)
{
    const struct
    {
        // 128 is applied to the disabled sprites as it stands; 0 means no change, so they keep
        // their own 40.
        int32_t m_nDisabled;
        int32_t m_nWhileDisabled;
    } cases[] = {{128, 128}, {0, 40}};
    for (const auto &c : cases)
    {
        SpritePair pair;
        pair.a.SetTransparency(40);
        pair.b.SetTransparency(40);
        pair.toggle.SetDisabledTransparency(c.m_nDisabled);
        pair.toggle.SetEnable(false);
        EXPECT_FALSE(pair.a.IsEnabled() || pair.b.IsEnabled());
        EXPECT_EQ(c.m_nWhileDisabled, pair.a.GetParameter().nTransparency) << c.m_nDisabled;
        EXPECT_EQ(c.m_nWhileDisabled, pair.b.GetParameter().nTransparency) << c.m_nDisabled;
        pair.toggle.SetEnable(true);
        EXPECT_TRUE(pair.a.IsEnabled() && pair.b.IsEnabled());
        // Enabling does not bring back the earlier 40 when a disabled value was set: the sprite
        // ends at 0.
        EXPECT_EQ(c.m_nDisabled != 0 ? 0 : 40, pair.a.GetParameter().nTransparency) << c.m_nDisabled;
    }

    KovaraGL::KGLBasicForm::Button first, second;
    first.SetCheckButton(true);
    second.SetCheckButton(true);
    CGLStdMessageToggles::UIToggleFormButton buttons(&first);
    EXPECT_EQ(1, buttons.AddTarget(&second));
    buttons.SetDisabledTransparency(128);
    second.SetChecked(true);
    EXPECT_TRUE(buttons.IsOn());
    buttons.SetOn(false);
    EXPECT_FALSE(buttons.IsOn());
    buttons.SetOn(true);
    EXPECT_TRUE(first.IsChecked() && second.IsChecked());
    buttons.SetEnable(false);
    EXPECT_TRUE(first.IsDisabled() && second.IsDisabled());
    EXPECT_EQ(128u, second.GetTransparency());
    buttons.SetEnable(true);
    EXPECT_FALSE(first.IsDisabled());
    EXPECT_EQ(0u, first.GetTransparency());
}

TEST(ScenarioToggles, KeyTogglesReadUnconsumedPresses)
{
    typedef KGLVirtualInput::InputEvent Event;
    const int32_t kJoy = KGLVirtualInput::deviceJoyStick;
    KGLVirtualInput input;
    // The toggle takes the button before the device, whereas Event takes the device number before
    // the button.
    CGLStdMessageToggles::UIToggleKey key(&input, 5, 0);

    // Pressed twice and released: on until its presses are consumed.
    for (int i = 0; i < 2; ++i)
    {
        input.PressInputEvent(Event(kJoy, 0, 5));
        input.ReleaseInputEvent(Event(kJoy, 0, 5));
    }
    EXPECT_TRUE(key.IsOn());
    // For a key, SetOn consumes the recorded presses whatever its argument, so even true turns the
    // toggle off.
    key.SetOn(true);
    EXPECT_FALSE(key.IsOn());

    // Still held: off after SetOn until pressed again.
    input.PressInputEvent(Event(kJoy, 0, 5));
    key.SetOn(false);
    EXPECT_FALSE(key.IsOn());
    EXPECT_TRUE(input.IsJoyButtonPushing(5, 0));
    input.ReleaseInputEvent(Event(kJoy, 0, 5));
    input.PressInputEvent(Event(kJoy, 0, 5));
    EXPECT_TRUE(key.IsOn());

    // Disabled: off while its key is held.
    key.SetEnable(false);
    EXPECT_FALSE(key.IsOn());
    key.SetEnable(true);
    EXPECT_TRUE(key.IsOn());

    // Numbers out of range: never on, SetOn touches nothing.
    const struct
    {
        // Button 36 and device 10 are each out of range, paired with a number that is valid.
        uint32_t m_nButton;
        uint32_t m_nDevice;
    } outside[] = {{36, 0}, {5, 10}};
    for (const auto &c : outside)
    {
        CGLStdMessageToggles::UIToggleKey toggle(&input, c.m_nButton, c.m_nDevice);
        input.PressInputEvent(Event(kJoy, c.m_nDevice, c.m_nButton));
        EXPECT_FALSE(toggle.IsOn()) << c.m_nButton << " " << c.m_nDevice;
        toggle.SetOn(false);
        EXPECT_TRUE(key.IsOn());
    }
    CGLStdMessageToggles::UIToggleKey none(nullptr, 5, 0);
    EXPECT_FALSE(none.IsOn());
    none.SetOn(false);
}
