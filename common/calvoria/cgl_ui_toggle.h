// The standard message processor's on/off controls as toggles: the window
// toggles (auto, skip, fast skip, scene skip, key skip) and the click
// toggles.  A toggle hides what the control is made of: check-button
// sprites, buttons of a basic form, or a button of the virtual input.
//
// The toggles are nested types of CGLStdMessageToggles, which the standard
// message processor derives from, so they are named through it.  A toggle
// owns synchronised references to its targets, never the targets: a target
// the host deletes drops out silently.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <cstdint>
#include <vector>

namespace KovaraGL {
class KGLVirtualInput;
} // namespace KovaraGL

namespace CalvoriaGL {

class NSL_EXPORT CGLStdMessageToggles
{
public:
    class NSL_EXPORT UIToggle : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(UIToggle)

    public:
        virtual ~UIToggle();
        virtual bool IsOn() = 0;
        virtual void SetOn(bool bOn) = 0;
        virtual void SetEnable(bool bEnable) = 0;
    };

    // Check-button sprites: on when any is ticked.
    class NSL_EXPORT UIToggleSprite : public UIToggle
    {
        NSL_DECLARE_RUNTIME_CLASS(UIToggleSprite)

    public:
        explicit UIToggleSprite(KovaraGL::KGLSprite *pSprite);
        virtual ~UIToggleSprite();
        bool IsOn() override;
        void SetOn(bool bOn) override;
        void SetEnable(bool bEnable) override;

        void AddTarget(KovaraGL::KGLSprite *pSprite);
        void SetDisabledTransparency(int32_t nTransparency) { m_nDisabledTransparency = nTransparency; }

        std::vector<KSystem::KSmartReference<KovaraGL::KGLSprite>> m_arrayTargets;
        // Transparency while disabled; 0 leaves it alone.
        int32_t m_nDisabledTransparency;
    };

    // Buttons of a basic form: on when any is ticked.  Changes hold the
    // engine-wide mutex, since the reader's input changes the buttons too.
    class NSL_EXPORT UIToggleFormButton : public UIToggle
    {
        NSL_DECLARE_RUNTIME_CLASS(UIToggleFormButton)

    public:
        explicit UIToggleFormButton(KovaraGL::KGLBasicForm::Button *pButton);
        virtual ~UIToggleFormButton();
        bool IsOn() override;
        void SetOn(bool bOn) override;
        void SetEnable(bool bEnable) override;

        // The index of the new reference.
        int AddTarget(KovaraGL::KGLBasicForm::Button *pButton);
        void SetDisabledTransparency(int32_t nTransparency) { m_nDisabledTransparency = nTransparency; }

        std::vector<KSystem::KSmartReference<KovaraGL::KGLBasicForm::Button>> m_arrayTargets;
        int32_t m_nDisabledTransparency;
    };

    // A button of the virtual input: on while presses of it wait to be
    // consumed.  It cannot be turned on by software; SetOn consumes the
    // presses (the held state stays).
    class NSL_EXPORT UIToggleKey : public UIToggle
    {
        NSL_DECLARE_RUNTIME_CLASS(UIToggleKey)

    public:
        enum : uint32_t
        {
            buttonLimit = 36,
            deviceLimit = 10,
        };

        UIToggleKey(KovaraGL::KGLVirtualInput *pInput, uint32_t nButton, uint32_t nDevice);
        virtual ~UIToggleKey();
        bool IsOn() override;
        void SetOn(bool bOn) override;
        void SetEnable(bool bEnable) override { m_bEnabled = bEnable ? 1 : 0; }

        KovaraGL::KGLVirtualInput *m_pInput;
        uint32_t m_nButton;
        uint32_t m_nDevice;
        uint8_t m_bEnabled;
    };
};

} // namespace CalvoriaGL
