// The render-buffer face of the recording doubles: every operation of
// K3DRenderBufferInterface but the transformation stack and Flush (which a
// render context shares with its paint face), each recorded with its
// arguments and answering the scripted result (call_recorder.h).  The
// doubles derive from RecordingRenderBuffer<their interface>.
#pragma once

#include "common/kovaragl/k3d_render_buffer_interface.h"

#include "call_recorder.h"

#include <cstdint>

namespace threed_test {

using namespace KovaraGL;

// Turns calls on a render-buffer interface into recorder entries, so a test can compare what
// reached the double with what was sent. Interface supplies the virtual functions and CallRecorder
// the recording; the overrides pass their name and arguments on and return what Record gives back.
// No geometry or transformation is kept at this level. A derived double that needs state or checks
// overrides the operation again, does its own work first and then records under the same name.
template <class Interface> class RecordingRenderBuffer : public Interface, public CallRecorder
{
public:
// Expands to a whole return statement, so whatever an operation must do besides recording has to
// stand before it. The name is turned into the recorded string, and __VA_OPT__ drops the comma
// when there are no arguments: RECORD(uint64_t, GetShadingFlag) becomes return
// Record<uint64_t>("GetShadingFlag"). The void operations use it too, since C++ lets a void
// function return a void expression.
#define RECORD(R, Name, ...) return Record<R>(#Name __VA_OPT__(, ) __VA_ARGS__)

    void SetShadingFlag(uint32_t a, uint32_t b) override
    {
        RECORD(void, SetShadingFlag, a, b);
    }
    uint64_t GetShadingFlag() override
    {
        RECORD(uint64_t, GetShadingFlag);
    }
    int32_t AttachCustomShader(K3DCustomShader *a) override
    {
        RECORD(int32_t, AttachCustomShader, a);
    }
    K3DCustomShader *GetCustomShader() override
    {
        RECORD(K3DCustomShader *, GetCustomShader);
    }
    int32_t AddMatrixTransformation(const K3DMatrix &a, const K3DVector &b, const Color3D *c, int32_t d) override
    {
        RECORD(int32_t, AddMatrixTransformation, a, b, c, d);
    }
    int32_t SetMatrixTransformation(const K3DMatrix &a, const K3DVector &b, const Color3D *c, int32_t d) override
    {
        RECORD(int32_t, SetMatrixTransformation, a, b, c, d);
    }
    // The references and pointers are passed on without being filled here, so a caller has to
    // initialise them itself. RecordingRenderContext overrides this to answer its stored matrix
    // and translation.
    int32_t GetMatrixTransformation(K3DMatrix &a, K3DVector &b, Color3D *c, int32_t *d) override
    {
        RECORD(int32_t, GetMatrixTransformation, a, b, c, d);
    }
    int32_t SetCustomShaderUniform(const wchar_t *a, int32_t b, const void *c, uint32_t d) override
    {
        RECORD(int32_t, SetCustomShaderUniform, a, b, c, d);
    }
    int32_t ResetCustomShaderUniform() override
    {
        RECORD(int32_t, ResetCustomShaderUniform);
    }
    void SetOffsetBorderColor(uint32_t a) override
    {
        RECORD(void, SetOffsetBorderColor, a);
    }
    void SetOffsetBorderCoefficient(float a, float b) override
    {
        RECORD(void, SetOffsetBorderCoefficient, a, b);
    }
    int32_t SetOptionalFeature(int32_t a, int32_t b, const void *c, uint32_t d) override
    {
        RECORD(int32_t, SetOptionalFeature, a, b, c, d);
    }
    int32_t GetOptionalFeature(int32_t a, int32_t b, void *c, uint32_t d) override
    {
        RECORD(int32_t, GetOptionalFeature, a, b, c, d);
    }
    // The arrays go to Record as bare pointers next to their counts; this body does not read their
    // elements.
    int32_t AddIndexedTriangleList(K3DMaterial *a, uint32_t b, uint32_t c, uint32_t d, const K3DFloatVector4 *e,
                                   const K3DFloatVector4 *f, const K2DFloatVector *g, const Color3D *h,
                                   const uint32_t *i) override
    {
        RECORD(int32_t, AddIndexedTriangleList, a, b, c, d, e, f, g, h, i);
    }
    int32_t AddTriangleStrip(K3DMaterial *a, uint32_t b, uint32_t c, const K3DFloatVector4 *d, const K3DFloatVector4 *e,
                             const K2DFloatVector *f, const Color3D *g) override
    {
        RECORD(int32_t, AddTriangleStrip, a, b, c, d, e, f, g);
    }
    int32_t AddIndexedPrimitiveList(K3DMaterial *a, uint32_t b, int32_t c, uint32_t d, uint32_t e,
                                    const K3DFloatVector4 *f, const K3DFloatVector4 *g, const K2DFloatVector *h,
                                    const Color3D *i, const uint32_t *j) override
    {
        RECORD(int32_t, AddIndexedPrimitiveList, a, b, c, d, e, f, g, h, i, j);
    }
    int32_t AddVertexBuffer(K3DMaterial *a, uint32_t b, K3DVertexBufferInterface *c, int32_t d, int32_t e, uint32_t f,
                            const K4DFloatMatrix *g, const Color3D *h) override
    {
        RECORD(int32_t, AddVertexBuffer, a, b, c, d, e, f, g, h);
    }
    void AddTemporaryObject(NSLObject *a) override
    {
        RECORD(void, AddTemporaryObject, a);
    }

#undef RECORD
};

} // namespace threed_test
