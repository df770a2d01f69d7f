// The native classes ModelPose (a pose or animation, applied to or composed
// onto a model's bones, morph weights and mesh and material selection) and
// ModelPoseLibrary (poses by name, read from pose library files and
// streams).
//
// A pose handed out by getPoseAs belongs to its library: its script object
// references the ModelPoseLibrary script object, so the library lives as
// long as the pose's script object.  Reading into a library adds the poses
// read to those it holds and never deletes one it handed out.
#pragma once

#include "velnor/vn_class.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNModelPoseClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNModelPoseClass)

public:
    explicit VNModelPoseClass(VNClass *pMetaclass);
    virtual ~VNModelPoseClass();
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

class NSL_EXPORT VNModelPoseLibraryClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNModelPoseLibraryClass)

public:
    explicit VNModelPoseLibraryClass(VNClass *pMetaclass);
    virtual ~VNModelPoseLibraryClass();
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeModelPoseClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeModelPoseLibraryClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
