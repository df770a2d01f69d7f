// The native class PaintContext over the engine's paint contexts
// (KovaraGL::KGLPaintContextInterface: the script's own KGLPaintContext, or
// any paint target another class hands over, such as a render context):
// target images, the transformation stack, paint flags, shapes, lines,
// curves, images and meshes.  Its nested record PaintContext.PaintParam is
// the script form of the engine's KGLPaintParam.
#pragma once

#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

#include <vector>

namespace KovaraGL {
struct KGLAffine;
struct KGLPaintParam;
} // namespace KovaraGL

namespace Velnor {

class NSL_EXPORT VNPaintContextClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNPaintContextClass)

public:
    // A plain record: nFlags, ptPaint (Point), nTransparency, zOrder,
    // rgbColorParam, pAffine (null Affine), pVertices (null Float32Pointer),
    // countVertex.
    class NSL_EXPORT PaintParamClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(PaintParamClass)

    public:
        explicit PaintParamClass(VNClass *pMetaclass);
        virtual ~PaintParamClass();
        void DefineMembers(VNContext *pContext) override;
    };

    explicit VNPaintContextClass(VNClass *pMetaclass);
    virtual ~VNPaintContextClass();

    // The template, PaintParam, the constants, then the members.
    void DefineMembers(VNContext *pContext) override;
    // Any engine paint context.
    bool IsNativeOfClass(NSLObject *pObject) override;

    // A PaintParam object into a zeroed engine record: the low 32 bits of
    // nFlags, the point, transparency, z, colour, the affine (into
    // affine, pointed at when the member is not null) and the vertices
    // (copied into storage; at most the whole vertices the pointer's window
    // holds).
    static void ReadPaintParam(VNContext *pContext, VNObject *pParam, KovaraGL::KGLPaintParam &param,
                               KovaraGL::KGLAffine &affine, std::vector<float> &vertices);
};

VNClass *MakePaintContextClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
