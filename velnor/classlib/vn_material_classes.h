// The 3D surface classes: the structure SurfaceAttribute (the engine's
// KovaraGL::K3DSurfaceAttribute byte for byte), the native class Material
// over KovaraGL::K3DMaterial with the texture-kind and shading-flag
// constants, and the libraries TextureLibrary and MaterialLibrary over the
// engine's texture and material libraries.
//
// A material slot keeps only the engine image, so the Material script
// object keeps the Image script object of each slot it set (and hands those
// over to a MaterialLibrary script object that takes the material over):
// an Image a script drops stays alive while a slot shows it.
#pragma once

#include "velnor/classlib/vn_structure_classes.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNSurfaceAttributeClass : public VNFieldStructureClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSurfaceAttributeClass)

public:
    explicit VNSurfaceAttributeClass(VNClass *pMetaclass);
    virtual ~VNSurfaceAttributeClass();
    // The fields, then the zero default of colorShade (Color3D's own
    // default would make it white).
    void DefineMembers(VNContext *pContext) override;
};

class NSL_EXPORT VNMaterialClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNMaterialClass)

public:
    explicit VNMaterialClass(VNClass *pMetaclass);
    virtual ~VNMaterialClass();
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

class NSL_EXPORT VNTextureLibraryClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNTextureLibraryClass)

public:
    explicit VNTextureLibraryClass(VNClass *pMetaclass);
    virtual ~VNTextureLibraryClass();
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

class NSL_EXPORT VNMaterialLibraryClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNMaterialLibraryClass)

public:
    explicit VNMaterialLibraryClass(VNClass *pMetaclass);
    virtual ~VNMaterialLibraryClass();
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeSurfaceAttributeClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeMaterialClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeTextureLibraryClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeMaterialLibraryClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
