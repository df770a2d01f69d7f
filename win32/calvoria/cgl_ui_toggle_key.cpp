// The key toggle: a button of the virtual input (a Windows-side service).
#include "common/calvoria/cgl_ui_toggle.h"

#include "win32/kovaraglx/sprite/kglx_virtual_input.h"

namespace CalvoriaGL {

NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLStdMessageToggles::UIToggleKey, CalvoriaGL::CGLStdMessageToggles::UIToggle)

CGLStdMessageToggles::UIToggleKey::UIToggleKey(KovaraGL::KGLVirtualInput *pInput, uint32_t nButton, uint32_t nDevice)
    : m_pInput(pInput), m_nButton(nButton), m_nDevice(nDevice), m_bEnabled(1)
{}

CGLStdMessageToggles::UIToggleKey::~UIToggleKey() {}

bool CGLStdMessageToggles::UIToggleKey::IsOn()
{
    return m_bEnabled != 0 && m_pInput != nullptr && m_nDevice < deviceLimit && m_nButton < buttonLimit &&
           m_pInput->GetJoyButtonPushed(m_nButton, m_nDevice) != 0;
}

// Consumes the presses under the input's lock, whatever bOn asks.
void CGLStdMessageToggles::UIToggleKey::SetOn(bool)
{
    if (m_pInput != nullptr && m_nDevice < deviceLimit && m_nButton < buttonLimit)
        m_pInput->ResetJoyButtonPushed(m_nButton, m_nDevice);
}

} // namespace CalvoriaGL
