// The native class RenderContext: script objects holding an engine render
// context (KovaraGL::K3DRenderContextInterface).  At script level it extends
// PaintContext and implements RenderBuffer when those classes stand.
#pragma once

#include "velnor/vn_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNRenderContextClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNRenderContextClass)

public:
    explicit VNRenderContextClass(VNClass *pMetaclass);
    virtual ~VNRenderContextClass();

    // PaintContext as base and RenderBuffer as interface (each when the
    // machine has it), the members, the defined flag.
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeRenderContextClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
