// The native classes SceneItem (an item, space or composition of a running
// composition: navigation to its space, composition, composer, manager and
// scene, items by path, controllers by identity, rotation, zoom, position
// and visibility), SceneController (a controller, through the parameter
// members it inherits) and SceneComposition (a composition, to which a
// timeline jump can be posted).
//
// The natives take no lock of their own: script code inside compositions
// runs within the scene update, which holds the scene lock.  The one
// request another thread may make, the posted frame, goes through the
// composition's own locked jump.
#pragma once

#include "velnor/vn_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNSceneItemClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSceneItemClass)

public:
    explicit VNSceneItemClass(VNClass *pMetaclass);
    virtual ~VNSceneItemClass();
    // SceneProperty as base, the members, the defined flag.
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

class NSL_EXPORT VNSceneControllerClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSceneControllerClass)

public:
    explicit VNSceneControllerClass(VNClass *pMetaclass);
    virtual ~VNSceneControllerClass();
    // SceneProperty as base, the template, the defined flag.
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

class NSL_EXPORT VNSceneCompositionClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSceneCompositionClass)

public:
    explicit VNSceneCompositionClass(VNClass *pMetaclass);
    virtual ~VNSceneCompositionClass();
    // SceneItem as base, the members, the defined flag.
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeSceneItemClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeSceneControllerClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeSceneCompositionClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
