// The native class SkinManager over the engine's skin manager
// (KovaraGL::KGLSkinManager): skins loaded from a path or read from a
// script stream, their images and text styles by id, and formed pages built
// from them.
#pragma once

#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNSkinManagerClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSkinManagerClass)

public:
    explicit VNSkinManagerClass(VNClass *pMetaclass);
    virtual ~VNSkinManagerClass();

    // The template, "<init>", then the methods.
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeSkinManagerClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
