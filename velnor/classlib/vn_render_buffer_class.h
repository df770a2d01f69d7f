// The native class RenderBuffer: script objects over any engine render
// buffer (KovaraGL::K3DRenderBufferInterface), the 3D layer's constants,
// and the nested structures EnvMappingParam, OffsetBorderParam and
// OptionalContextSet that carry the data of optional features.
//
// Words a script writes into records the engine dereferences (the image of
// an environment map, the shader of a context set) are passed on only when
// they are the engine object of a live Image or CustomShader script object;
// every array handed to the engine is checked to have the bytes its count
// asks for, and indices are checked against the vertex count.
#pragma once

#include "velnor/classlib/vn_structure_classes.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNRenderBufferClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNRenderBufferClass)

public:
    // pImage, typeMap, matMap (Matrix3D): 44 bytes.
    class NSL_EXPORT EnvMappingParamClass : public VNFieldStructureClass
    {
        NSL_DECLARE_RUNTIME_CLASS(EnvMappingParamClass)

    public:
        explicit EnvMappingParamClass(VNClass *pMetaclass);
        virtual ~EnvMappingParamClass();
    };

    // rgbBorder, aThickness, bThickness: the engine's 12-byte record.
    class NSL_EXPORT OffsetBorderParamClass : public VNFieldStructureClass
    {
        NSL_DECLARE_RUNTIME_CLASS(OffsetBorderParamClass)

    public:
        explicit OffsetBorderParamClass(VNClass *pMetaclass);
        virtual ~OffsetBorderParamClass();
    };

    // The engine's 56-byte context-set record.
    class NSL_EXPORT OptionalContextSetClass : public VNFieldStructureClass
    {
        NSL_DECLARE_RUNTIME_CLASS(OptionalContextSetClass)

    public:
        explicit OptionalContextSetClass(VNClass *pMetaclass);
        virtual ~OptionalContextSetClass();
    };

    explicit VNRenderBufferClass(VNClass *pMetaclass);
    virtual ~VNRenderBufferClass();

    // The template, the three structures, the constants, the members.
    void DefineMembers(VNContext *pContext) override;
    // Any engine render buffer.
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeRenderBufferClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
