// The native class ButtonSprite over the engine's button sprites
// (KovaraGL::KGLSpriteButton: push, check and radio buttons with eight
// display statuses), its plain nested class ButtonSprite.ButtonStyle, and
// its listener class ButtonSprite.Listener whose objects are at once script
// objects and the engine listener a button calls.
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "velnor/classlib/vn_sprite_listeners.h"
#include "velnor/classlib/vn_text_sprite_class.h"

namespace Velnor {

class NSL_EXPORT VNButtonSpriteClass : public VNSpriteSubclass
{
    NSL_DECLARE_RUNTIME_CLASS(VNButtonSpriteClass)

public:
    // typeButton, flagHitRect, maskStatus, imgMask, then the eight-element
    // arrays imgButton, textStyle and rgbaBackColor.
    class NSL_EXPORT ButtonStyleClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(ButtonStyleClass)

    public:
        explicit ButtonStyleClass(VNClass *pMetaclass);
        virtual ~ButtonStyleClass();
        void DefineMembers(VNContext *pContext) override;
    };

    // A button's push, status change and drag start call the script
    // methods onButtonPushed, onChangedButtonStatus and onBeginDrag in a
    // context of their own; no script exception leaves the call.
    class NSL_EXPORT Listener : public VNSpriteListenerBase, public KovaraGL::KGLSpriteButtonListener
    {
        NSL_DECLARE_RUNTIME_CLASS(Listener)

    public:
        Listener(VNClass *pClass, VNVirtualMachine *pMachine);
        virtual ~Listener();

        bool OnButtonPushed(KovaraGL::KGLSpriteButton *pButton, bool fRepeat) override;
        bool OnChangedButtonStatus(KovaraGL::KGLSpriteButton *pButton) override;
        void OnBeginDrag(KovaraGL::KGLSpriteButton *pButton, double xOffset, double yOffset) override;

        VNObject *Clone(VNContext *pContext) override;
        VNObject *CloneDeep(VNContext *pContext) override;

        using VNSpriteListenerBase::operator new;
        using VNSpriteListenerBase::operator delete;
    };

    class NSL_EXPORT ListenerClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(ListenerClass)

    public:
        explicit ListenerClass(VNClass *pMetaclass);
        virtual ~ListenerClass();
        // The template listener, then the default methods.
        void DefineMembers(VNContext *pContext) override;
    };

    // The texts the eight text styles of a read style point at.
    struct ButtonStyleTexts
    {
        VNTextSpriteClass::TextStyleTexts m_aTexts[KovaraGL::KGLSpriteButton::statusCount];
    };

    explicit VNButtonSpriteClass(VNClass *pMetaclass);
    virtual ~VNButtonSpriteClass();

    // ButtonStyle, Listener, the template, the constants, "<init>", then
    // the methods.
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;

    // The engine style into a script ButtonStyle: images as new owning
    // Image objects over new references of the stored rectangles, text
    // styles as new TextSprite.TextStyle objects; missing members skipped.
    // With a button the images are the ones it holds (a style's own image
    // pointers may have outlived their images); without one the caller
    // keeps the style's images alive.
    static void WriteButtonStyle(VNContext *pContext, VNObject *pObject,
                                 const KovaraGL::KGLSpriteButton::ButtonStyle &style,
                                 const KovaraGL::KGLSpriteButton *pHolder = nullptr);
    // A script ButtonStyle into the engine style; missing, null or
    // inconvertible members keep the style's values.  Images are borrowed.
    static void ReadButtonStyle(VNContext *pContext, VNObject *pObject, KovaraGL::KGLSpriteButton::ButtonStyle &style,
                                ButtonStyleTexts &texts);
};

VNClass *MakeButtonSpriteClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
