// The native class ModelBuffer: a loaded 3D model that scripts load and save
// by file, stream and MIME type and whose texture, material and pose
// libraries they reach.  It extends VertexBuffer (the engine model is a
// vertex buffer), so every VertexBuffer member works on a model.
//
// The libraries handed out belong to the model (or to the model it is an
// instance of): each script object made for one references the ModelBuffer
// script object it came from, so the model lives as long as they do.
#pragma once

#include "velnor/vn_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNModelBufferClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNModelBufferClass)

public:
    explicit VNModelBufferClass(VNClass *pMetaclass);
    virtual ~VNModelBufferClass();

    // VertexBuffer as base (when the machine has it), the members, the
    // defined flag.
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeModelBufferClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
