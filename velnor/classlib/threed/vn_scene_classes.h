// The script classes over the top-level scene objects: Scene (a 3D scene)
// with its plain nested class Space (one space of the scene tree, found by
// its composer identity), SceneManager (a composition manager) and
// SceneComposer (a scene composer made for a manager).
//
// A script SceneComposer references the SceneManager script object it was
// made for: the engine composer keeps a plain pointer to its manager, so
// the manager must live as long as the composer.
#pragma once

#include "velnor/vn_class.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNSceneClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSceneClass)

public:
    class NSL_EXPORT VNSpaceClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(VNSpaceClass)

    public:
        explicit VNSpaceClass(VNClass *pMetaclass);
        virtual ~VNSpaceClass();
        void DefineMembers(VNContext *pContext) override;
    };

    explicit VNSceneClass(VNClass *pMetaclass);
    virtual ~VNSceneClass();
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

class NSL_EXPORT VNSceneManagerClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSceneManagerClass)

public:
    explicit VNSceneManagerClass(VNClass *pMetaclass);
    virtual ~VNSceneManagerClass();
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

class NSL_EXPORT VNSceneComposerClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSceneComposerClass)

public:
    explicit VNSceneComposerClass(VNClass *pMetaclass);
    virtual ~VNSceneComposerClass();
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeSceneClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeSceneManagerClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeSceneComposerClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
