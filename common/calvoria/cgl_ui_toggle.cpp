/*
 * Lets the message processor read and switch a group of equivalent on/off controls as one toggle,
 * built here from check-button sprites or from form buttons. The constructor adds the first target
 * and AddTarget appends others. No on/off state is cached: IsOn asks the targets each time and
 * stops at the first ticked one, while SetOn and SetEnable pass the change to every target that
 * still exists. The form-button variant makes its changes under the engine-wide mutex.
 */
#include "common/calvoria/cgl_ui_toggle.h"

#include "common/calvoria/cgl_lock.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"

namespace CalvoriaGL {

NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLStdMessageToggles::UIToggle, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLStdMessageToggles::UIToggleSprite,
                            CalvoriaGL::CGLStdMessageToggles::UIToggle)
NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLStdMessageToggles::UIToggleFormButton,
                            CalvoriaGL::CGLStdMessageToggles::UIToggle)

CGLStdMessageToggles::UIToggle::~UIToggle() {}

namespace {

// Holds the engine-wide mutex for the life of a scope.
class EngineMutexHold
{
public:
    // Tying the lock to the object's lifetime releases the mutex on every way out of the scope, an
    // exception included.
    EngineMutexHold() { LockEngineMutex(); }
    ~EngineMutexHold() { UnlockEngineMutex(); }
    // A copy would unlock the mutex a second time, so copying is ruled out.
    EngineMutexHold(const EngineMutexHold &) = delete;
    EngineMutexHold &operator=(const EngineMutexHold &) = delete;
};

} // namespace

// Sprites --------------------------------------------------------------------

CGLStdMessageToggles::UIToggleSprite::UIToggleSprite(KovaraGL::KGLSprite *pSprite) : m_nDisabledTransparency(0)
{
    // Room for 8 references saves reallocations but is no limit: a ninth makes the vector grow.
    m_arrayTargets.reserve(8);
    AddTarget(pSprite);
}

CGLStdMessageToggles::UIToggleSprite::~UIToggleSprite() {}

void CGLStdMessageToggles::UIToggleSprite::AddTarget(KovaraGL::KGLSprite *pSprite)
{
    m_arrayTargets.emplace_back(pSprite);
}

bool CGLStdMessageToggles::UIToggleSprite::IsOn()
{
    for (const auto &target : m_arrayTargets)
    {
        KovaraGL::KGLSprite *pSprite = target.Get();
        if (pSprite != nullptr && pSprite->IsButtonChecked())
            return true;
    }
    return false;
}

void CGLStdMessageToggles::UIToggleSprite::SetOn(bool bOn)
{
    for (const auto &target : m_arrayTargets)
    {
        if (KovaraGL::KGLSprite *pSprite = target.Get())
            pSprite->CheckButton(bOn);
    }
}

// With a disabled transparency of 128, disabling sets 128 and enabling sets 0; the transparency a
// sprite had before is not remembered.
void CGLStdMessageToggles::UIToggleSprite::SetEnable(bool bEnable)
{
    for (const auto &target : m_arrayTargets)
    {
        KovaraGL::KGLSprite *pSprite = target.Get();
        if (pSprite == nullptr)
            continue;
        pSprite->SetEnable(bEnable);
        // Changed under the sprite's lock, with an invalidation, when it
        // differs.
        if (m_nDisabledTransparency != 0)
            pSprite->SetTransparency(bEnable ? 0 : m_nDisabledTransparency);
    }
}

// Form buttons -------------------------------------------------------------------

CGLStdMessageToggles::UIToggleFormButton::UIToggleFormButton(KovaraGL::KGLBasicForm::Button *pButton)
    : m_nDisabledTransparency(0)
{
    m_arrayTargets.reserve(8);
    AddTarget(pButton);
}

CGLStdMessageToggles::UIToggleFormButton::~UIToggleFormButton() {}

int CGLStdMessageToggles::UIToggleFormButton::AddTarget(KovaraGL::KGLBasicForm::Button *pButton)
{
    m_arrayTargets.emplace_back(pButton);
    // Entries are only appended here, so the constructor's button has index 0 and the next one
    // added gets 1.
    return (int)m_arrayTargets.size() - 1;
}

bool CGLStdMessageToggles::UIToggleFormButton::IsOn()
{
    for (const auto &target : m_arrayTargets)
    {
        KovaraGL::KGLBasicForm::Button *pButton = target.Get();
        if (pButton != nullptr && pButton->IsChecked())
            return true;
    }
    return false;
}

void CGLStdMessageToggles::UIToggleFormButton::SetOn(bool bOn)
{
    // Held across the whole loop, so code that takes the same mutex cannot see only some of the
    // buttons changed.
    EngineMutexHold hold;
    for (const auto &target : m_arrayTargets)
    {
        if (KovaraGL::KGLBasicForm::Button *pButton = target.Get())
            pButton->SetChecked(bOn);
    }
}

void CGLStdMessageToggles::UIToggleFormButton::SetEnable(bool bEnable)
{
    EngineMutexHold hold;
    for (const auto &target : m_arrayTargets)
    {
        KovaraGL::KGLBasicForm::Button *pButton = target.Get();
        if (pButton == nullptr)
            continue;
        pButton->SetDisabled(!bEnable);
        if (m_nDisabledTransparency != 0)
            pButton->SetTransparency(bEnable ? 0u : (uint32_t)m_nDisabledTransparency);
    }
}

} // namespace CalvoriaGL
