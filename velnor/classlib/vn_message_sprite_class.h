// The native class MessageSprite over the engine's message sprites
// (KovaraGL::KGLSpriteMessage), which show text letter by letter, with its
// plain nested class MessageSprite.ViewActionStyle (how each letter
// appears: delay, fade time, and the move, zoom and turn it starts from).
//
// The setters go through the engine sprite's own setters, which take the
// sprite lock, and the getters copy the fields (with the face texts they
// point at) under it, so a script thread may change styles while the UI
// thread steps and paints the sprite.
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "velnor/classlib/vn_sprite_class.h"

namespace Velnor {

class NSL_EXPORT VNMessageSpriteClass : public VNSpriteSubclass
{
    NSL_DECLARE_RUNTIME_CLASS(VNMessageSpriteClass)

public:
    // MessageSprite.ViewActionStyle: msecPerChar 0, msecFade 0, vMove and
    // vZoom new Vector2D objects, zRotation 0.0.
    class NSL_EXPORT ViewActionStyleClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(ViewActionStyleClass)

    public:
        explicit ViewActionStyleClass(VNClass *pMetaclass);
        virtual ~ViewActionStyleClass();
        void DefineMembers(VNContext *pContext) override;
    };

    explicit VNMessageSpriteClass(VNClass *pMetaclass);
    virtual ~VNMessageSpriteClass();

    // ViewActionStyle, the template, "<init>", then the methods.
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;

    // The record into the object: the times zero-extended, the vectors'
    // members where the object has the vector.
    static void WriteViewActionStyle(VNContext *pContext, VNObject *pObject,
                                     const KovaraGL::KGLSpriteMessage::ViewActionStyle &view);
    // The object's members into the record; a missing, null or
    // inconvertible member keeps the record's value.
    static void ReadViewActionStyle(VNContext *pContext, VNObject *pObject,
                                    KovaraGL::KGLSpriteMessage::ViewActionStyle &view);
};

VNClass *MakeMessageSpriteClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
