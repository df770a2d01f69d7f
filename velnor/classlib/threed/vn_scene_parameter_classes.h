// The native classes SceneParameter (typed parameters of a composer object
// by index) and SceneProperty (its identity and parameter table: names,
// types, flags), with SceneProperty's constants naming the type codes and
// flag bits.  The item, controller and composition classes derive from
// SceneProperty.
#pragma once

#include "velnor/vn_class.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNSceneParameterClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSceneParameterClass)

public:
    explicit VNSceneParameterClass(VNClass *pMetaclass);
    virtual ~VNSceneParameterClass();
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

class NSL_EXPORT VNScenePropertyClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNScenePropertyClass)

public:
    explicit VNScenePropertyClass(VNClass *pMetaclass);
    virtual ~VNScenePropertyClass();
    // SceneParameter as base (when the machine has it), the members, the
    // defined flag.
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeSceneParameterClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeScenePropertyClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
