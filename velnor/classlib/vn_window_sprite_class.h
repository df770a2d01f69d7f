// The native class WindowSprite over the engine's window sprites
// (KovaraGL::KGLWindowSprite: a sprite that is the root of the tree a
// window shows and the window itself), with its nested structure
// WindowSprite.UpdateParameter (the frame-pacing record of updateWindow) and
// the constant holder WindowSprite.Stereo3D (the stereo display methods).
// It extends Sprite and implements Window.
#pragma once

#include "velnor/classlib/vn_sprite_class.h"
#include "velnor/classlib/vn_structure_classes.h"

namespace Velnor {

class NSL_EXPORT VNWindowSpriteClass : public VNSpriteSubclass
{
    NSL_DECLARE_RUNTIME_CLASS(VNWindowSpriteClass)

public:
    // flagsUpdate (long), framesPerSec, framesPast (int), msecLastUpdate
    // (long), msecRendering, msecFrameError (int): 32 bytes, each field at
    // its natural alignment, as the engine's record.
    class NSL_EXPORT UpdateParameterClass : public VNFieldStructureClass
    {
        NSL_DECLARE_RUNTIME_CLASS(UpdateParameterClass)

    public:
        explicit UpdateParameterClass(VNClass *pMetaclass);
        virtual ~UpdateParameterClass();
    };

    // Six static texts naming the stereo display methods.
    class NSL_EXPORT Stereo3DClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(Stereo3DClass)

    public:
        explicit Stereo3DClass(VNClass *pMetaclass);
        virtual ~Stereo3DClass();
        void DefineMembers(VNContext *pContext) override;
    };

    explicit VNWindowSpriteClass(VNClass *pMetaclass);
    virtual ~VNWindowSpriteClass();

    // Sprite as the base, then Window (when the machine has it) as an
    // implemented interface.
    void Define(VNContext *pContext) override;
    // The nested classes, the constants, the template, "<init>", then the
    // methods.
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeWindowSpriteClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
