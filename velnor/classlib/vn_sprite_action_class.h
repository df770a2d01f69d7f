// The native class SpriteAction: script objects over engine sprite actions
// (KovaraGL::KGLSpriteAction) built from cubic Bezier curves, owned until
// Sprite.addAction hands them to a sprite.
#pragma once

#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNSpriteActionClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSpriteActionClass)

public:
    explicit VNSpriteActionClass(VNClass *pMetaclass);
    virtual ~VNSpriteActionClass();

    // The template, the constants, "<init>", then the methods.
    void DefineMembers(VNContext *pContext) override;
    // Any engine sprite action.
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeSpriteActionClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
