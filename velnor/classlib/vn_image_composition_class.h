// The native class ImageComposition over the engine's layered image
// (KovaraGL::KGLImageComposition): PSD files read and written, the canvas,
// the layer list and tree, and layers and groups appended.  Its nested
// class ImageComposition.Layer gives one layer
// (KovaraGL::KGLImageComposition::Layer); it is based on Image, so every
// Image method works on a layer's pixels.  The composition owns its layers:
// every layer a method hands out is referenced, not owned.
#pragma once

#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNImageCompositionClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNImageCompositionClass)

public:
    class NSL_EXPORT LayerClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(LayerClass)

    public:
        explicit LayerClass(VNClass *pMetaclass);
        virtual ~LayerClass();

        // Image (found by name) as the script base, then the members.
        void Define(VNContext *pContext) override;
        // The template, "<init>", then the layer's methods.
        void DefineMembers(VNContext *pContext) override;
        // Any engine layer.
        bool IsNativeOfClass(NSLObject *pObject) override;
    };

    explicit VNImageCompositionClass(VNClass *pMetaclass);
    virtual ~VNImageCompositionClass();

    // The template, Layer, the constants, then the members.
    void DefineMembers(VNContext *pContext) override;
    // Any engine composition.
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeImageCompositionClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
