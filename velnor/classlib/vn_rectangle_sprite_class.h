// The native class RectangleSprite over the engine's filled-rectangle
// sprites (KovaraGL::KGLSpriteRectangle) and its nested structure
// RectangleSprite.RectStyle (a Size, then the colour).
#pragma once

#include "velnor/classlib/vn_sprite_class.h"

namespace Velnor {

class NSL_EXPORT VNRectangleSpriteClass : public VNSpriteSubclass
{
    NSL_DECLARE_RUNTIME_CLASS(VNRectangleSpriteClass)

public:
    explicit VNRectangleSpriteClass(VNClass *pMetaclass);
    virtual ~VNRectangleSpriteClass();

    // RectStyle, the template, "<init>", then the methods.
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeRectangleSpriteClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
