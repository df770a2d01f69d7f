// The paint-context family: PaintContextObject, a VM object standing for a
// paint context it does not own, PaintContextOwnerObject, which owns and
// deletes its context, the factory (an owner over a new software paint
// buffer) and the 22 paint-context natives.
//
// Both pass every kind test and cast they do not answer themselves on to
// the context, so the natives also reach any context of a richer kind (a
// render context) that such an object holds.  They save only what a
// volatile object saves: a restored VM gets a fresh context from the
// factory and sets it up again when its interface hears of the restore.
//
// Paint parameters in VM memory are 56 bytes: u64 flags (the low word
// counts), i32 x, i32 y, u32 transparency, f32 z, u32 colour, u32 reserved,
// the VM addresses of an affine (24 bytes) and of the vertices, u32 vertex
// count, u32 reserved.  A vertex address that does not cover its count
// passes no vertices and a count of 0.
#pragma once

#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"

namespace NXSKovara2 {

class NSL_EXPORT PaintContextObject : public NXSVolatileObject
{
    NSL_DECLARE_INTERFACE_CLASS(PaintContextObject)

public:
    // The context (not owned; may be null) and the VM class name (kept, not
    // copied).
    explicit PaintContextObject(KovaraGL::KGLPaintContextInterface *pContext,
                                const wchar_t *pwszClassName = L"KovaraGL::PaintContext")
        : m_pwszClassName(pwszClassName), m_pContext(pContext)
    {}
    ~PaintContextObject() override;
    PaintContextObject(const PaintContextObject &) = delete;
    PaintContextObject &operator=(const PaintContextObject &) = delete;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;

    KovaraGL::KGLPaintContextInterface *GetContext() const { return m_pContext; }

protected:
    const wchar_t *m_pwszClassName;
    KovaraGL::KGLPaintContextInterface *m_pContext;
};

class NSL_EXPORT PaintContextOwnerObject : public PaintContextObject
{
    NSL_DECLARE_INTERFACE_CLASS(PaintContextOwnerObject)

public:
    explicit PaintContextOwnerObject(KovaraGL::KGLPaintContextInterface *pContext) : PaintContextObject(pContext) {}
    // Deletes the context.
    ~PaintContextOwnerObject() override;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
};

} // namespace NXSKovara2

#define NXS_PAINT_CONTEXT_NATIVE(name)                                                                                 \
    NSL_API const wchar_t *nxs_nakedcall_KovaraGL_PaintContext_##name(NXSKovara2Processor::Context *pContext,          \
                                                                      void *pArguments);
NXS_PAINT_CONTEXT_NATIVE(AppendTransformation)
NXS_PAINT_CONTEXT_NATIVE(AttachTargetImage)
NXS_PAINT_CONTEXT_NATIVE(CurrentAffine)
NXS_PAINT_CONTEXT_NATIVE(CurrentTransparency)
NXS_PAINT_CONTEXT_NATIVE(DetachTargetImage)
NXS_PAINT_CONTEXT_NATIVE(DrawImage)
NXS_PAINT_CONTEXT_NATIVE(DrawMesh)
NXS_PAINT_CONTEXT_NATIVE(FillClearTarget)
NXS_PAINT_CONTEXT_NATIVE(FillPolygon)
NXS_PAINT_CONTEXT_NATIVE(FillRectangle)
NXS_PAINT_CONTEXT_NATIVE(Finish)
NXS_PAINT_CONTEXT_NATIVE(Flush)
NXS_PAINT_CONTEXT_NATIVE(GetPaintFlags)
NXS_PAINT_CONTEXT_NATIVE(GetTargetImage)
NXS_PAINT_CONTEXT_NATIVE(GetTargetZBuffer)
NXS_PAINT_CONTEXT_NATIVE(GetViewPort)
NXS_PAINT_CONTEXT_NATIVE(NewContext)
NXS_PAINT_CONTEXT_NATIVE(PopTransformation)
NXS_PAINT_CONTEXT_NATIVE(PushTransformation)
NXS_PAINT_CONTEXT_NATIVE(ResetTransformation)
NXS_PAINT_CONTEXT_NATIVE(SetPaintFlags)
NXS_PAINT_CONTEXT_NATIVE(SetTransformation)
#undef NXS_PAINT_CONTEXT_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_PaintContext(NXSKovara2Processor::Context *pContext,
                                                                 int nClassIndex);
