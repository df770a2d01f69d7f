// A recording render vertex buffer: implements every operation of both faces
// of K3DVertexBufferInterface, records each call with its arguments as one
// line of text and answers a scripted result (0, null or false unless the
// test set one).  Tests of any front or device renderer use it as the
// contract double: what they forward must reach it unchanged.  The
// recording itself is the CallRecorder's (call_recorder.h).
//
// With m_bReserve set it also checks reservations: AllocatePrimitiveBuffer
// hands out real arrays (positions filled with NaN, so unwritten vertices
// show), each reservation must be ended by AddPrimitiveBuffer (which keeps a
// copy in m_primitives) or FreePrimitiveBuffer before anything else is
// called or the buffer dies, and reservation m_iRefuse (counted from 0) is
// refused with m_nRefusal.
#pragma once

#include "threed/model/k3d_vertex_buffer_interface.h"

#include "recording_render_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace threed_test {

using namespace KovaraGL;

// Stands in for a vertex buffer and, when asked, polices the reserve, fill and end sequence of
// primitives. A reservation lends out arrays kept in m_reserved; AddPrimitiveBuffer copies the
// used part to m_primitives, and FreePrimitiveBuffer drops the reservation. Between the two
// m_bOpen is set, and the Noting hook reports a test failure for any other operation recorded
// meanwhile. The remaining operations record and answer scripted results, so updating, clearing or
// instancing leaves the kept primitives as they are. With m_bReserve off, reservations are merely
// recorded as well.
class RecordingVertexBuffer : public RecordingRenderBuffer<K3DVertexBufferInterface>
{
public:
    // The counter may be null. Otherwise it must outlive the buffer, which increments it on
    // destruction.
    explicit RecordingVertexBuffer(int *pDeaths = nullptr) : m_pDeaths(pDeaths) {}
    ~RecordingVertexBuffer() override
    {
        // ADD_FAILURE marks the test as failed but does not leave the function, so the death is
        // still counted below.
        if (m_bOpen)
            ADD_FAILURE() << "a reserved primitive was never ended";
        if (m_pDeaths != nullptr)
            ++*m_pDeaths;
    }

    // Serves both as the store behind a reservation and as the kept result. The four vertex arrays
    // run in parallel, one element per vertex; indices has a length of its own.
    struct Primitive
    {
        K3DMaterial *pMaterial;
        uint32_t nFlags;
        int32_t typePrimitive;
        std::vector<K3DFloatVector4> positions, normals;
        std::vector<K2DFloatVector> uvs;
        std::vector<Color3D> colours;
        std::vector<uint32_t> indices;
    };
    // Set this before the first reservation: the sequence is checked only for reservations made
    // while it is on.
    bool m_bReserve = false;
    // With -1 nothing is refused, because the running number it is compared with starts at 0 and
    // counts up.
    int m_iRefuse = -1;
    // Keep it different from 0, which is what a granted reservation returns; otherwise the caller
    // could not tell a refusal from success.
    int32_t m_nRefusal = 7;
    // Holds the added primitives in the order of their AddPrimitiveBuffer calls. Nothing in this
    // class empties it, ClearBuffer included.
    std::vector<Primitive> m_primitives;

#define RECORD(R, Name, ...) return Record<R>(#Name __VA_OPT__(, ) __VA_ARGS__)

    // The render-buffer face: the rest is RecordingRenderBuffer's.
    int32_t PushTransformation() override
    {
        RECORD(int32_t, PushTransformation);
    }
    int32_t PopTransformation() override
    {
        RECORD(int32_t, PopTransformation);
    }
    int32_t ResetTransformation() override
    {
        RECORD(int32_t, ResetTransformation);
    }
    int32_t Flush() override
    {
        RECORD(int32_t, Flush);
    }
    // The spy runs before the call is recorded, so it does not yet find this call in the record.
    // It only looks on: the answer is still the scripted one.
    int32_t SetCustomShaderUniform(const wchar_t *a, int32_t b, const void *c, uint32_t d) override
    {
        if (m_pfnUniformSpy != nullptr)
            m_pfnUniformSpy(this, a, b, c, d);
        RECORD(int32_t, SetCustomShaderUniform, a, b, c, d);
    }

    // The deformation face.
    int32_t SetBoneMatrix(uint32_t a, uint32_t b, const K3DFloatMatrix *c, const K3DFloatVector *d) override
    {
        RECORD(int32_t, SetBoneMatrix, a, b, c, d);
    }
    uint32_t GetBoneMatrix(uint32_t a, uint32_t b, K3DFloatMatrix *c, K3DFloatVector *d) override
    {
        RECORD(uint32_t, GetBoneMatrix, a, b, c, d);
    }
    int32_t SetMorphingApplication(uint32_t a, const uint32_t *b, const float *c, uint32_t d) override
    {
        RECORD(int32_t, SetMorphingApplication, a, b, c, d);
    }
    int32_t GetMorphingApplication(uint32_t a, uint32_t *b, float *c, uint32_t d) override
    {
        RECORD(int32_t, GetMorphingApplication, a, b, c, d);
    }
    int32_t EnableToRenderMesh(int32_t a, int32_t b, bool c) override
    {
        RECORD(int32_t, EnableToRenderMesh, a, b, c);
    }
    bool IsEnabledToRenderMesh(uint32_t a) override
    {
        RECORD(bool, IsEnabledToRenderMesh, a);
    }
    int32_t SetMaterialToRenderMesh(uint32_t a, K3DMaterial *b) override
    {
        RECORD(int32_t, SetMaterialToRenderMesh, a, b);
    }
    K3DMaterial *GetMaterialToRenderMesh(uint32_t a) override
    {
        RECORD(K3DMaterial *, GetMaterialToRenderMesh, a);
    }

    // The vertex-buffer operations.
    uint32_t GetBufferControlFlags() override
    {
        RECORD(uint32_t, GetBufferControlFlags);
    }
    void SetBufferControlFlags(uint32_t a) override
    {
        RECORD(void, SetBufferControlFlags, a);
    }
    K3DMaterial *GetDefaultMaterial() override
    {
        RECORD(K3DMaterial *, GetDefaultMaterial);
    }
    void AttachDefaultMaterial(K3DMaterial *a) override
    {
        RECORD(void, AttachDefaultMaterial, a);
    }
    // Here c is the number of indices and d the number of vertices. For c = 6 and d = 4 the caller
    // gets four positions, normals, uvs and colours and six indices.
    int32_t AllocatePrimitiveBuffer(PrimitiveBuffer &a, int32_t b, uint32_t c, uint32_t d) override
    {
        // RECORD returns, so the rest is reached only in reserving mode. In this branch the
        // caller's pointers are not filled.
        if (!m_bReserve)
            RECORD(int32_t, AllocatePrimitiveBuffer, a, b, c, d);
        // Noted while m_bOpen still describes the previous reservation, so reserving twice without
        // ending the first is reported.
        Note("AllocatePrimitiveBuffer", a, b, c, d);
        // Cleared before the refusal test, so a refused caller holds null pointers and not those
        // of an earlier reservation.
        a = PrimitiveBuffer{nullptr, nullptr, nullptr, nullptr, nullptr};
        // The number is raised on every attempt, refused ones included. With m_iRefuse = 1 the
        // first call compares 0 and succeeds, the second compares 1 and returns m_nRefusal, and
        // the third compares 2 and succeeds again. A refusal does not set m_bOpen, so the caller
        // has nothing to end.
        if (m_nReservations++ == m_iRefuse)
            return m_nRefusal;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // assign replaces all elements, so nothing from an earlier reservation shows through. NaN
        // compares unequal to everything, itself included, so a position left unwritten fails an
        // equality check.
        m_reserved.positions.assign(d, K3DFloatVector4(nan, nan, nan, nan));
        m_reserved.normals.assign(d, K3DFloatVector4());
        m_reserved.uvs.assign(d, K2DFloatVector());
        m_reserved.colours.assign(d, Color3D());
        // The largest 32-bit value lies far beyond the vertices a test reserves, so an index left
        // unwritten stands out.
        m_reserved.indices.assign(c, 0xFFFFFFFFu);
        // The pointers lead into m_reserved and stay good only until the next granted reservation,
        // whose assign calls may move the arrays.
        a = PrimitiveBuffer{m_reserved.positions.data(), m_reserved.normals.data(), m_reserved.uvs.data(),
                            m_reserved.colours.data(), m_reserved.indices.data()};
        m_bOpen = true;
        // A granted reservation answers 0 directly; a result scripted for this name counts only
        // with m_bReserve off.
        return 0;
    }
    // Here e is the number of indices used and f the number of vertices used. Both may be smaller
    // than reserved. The primitive is kept even if the scripted result is an error.
    int32_t AddPrimitiveBuffer(K3DMaterial *a, uint32_t b, int32_t c, PrimitiveBuffer &d, uint32_t e,
                               uint32_t f) override
    {
        if (m_bReserve)
        {
            // The EXPECT checks report and carry on, so the primitive is stored even after a
            // mismatch. Comparing the first and last pointers shows whether the caller returned
            // the buffer it was lent.
            EXPECT_TRUE(m_bOpen) << "AddPrimitiveBuffer without a reservation";
            EXPECT_EQ(d.pvVertex, m_reserved.positions.data()) << "not the reserved arrays";
            EXPECT_EQ(d.pIndexedList, m_reserved.indices.data()) << "not the reserved arrays";
            EXPECT_LE(e, m_reserved.indices.size());
            EXPECT_LE(f, m_reserved.positions.size());
            // A copy is needed because the next reservation overwrites m_reserved.
            Primitive p = m_reserved;
            p.pMaterial = a, p.nFlags = b, p.typePrimitive = c;
            // Cuts the copy down to what was used: after reserving 4 vertices and 6 indices,
            // adding with e = 3 and f = 3 keeps three of each, and the unwritten filler behind
            // them is gone.
            p.positions.resize(f), p.normals.resize(f), p.uvs.resize(f), p.colours.resize(f), p.indices.resize(e);
            m_primitives.push_back(p);
            m_bOpen = false;
        }
        RECORD(int32_t, AddPrimitiveBuffer, a, b, c, d, e, f);
    }
    // Ends the reservation without keeping a primitive. The arrays themselves stay in m_reserved
    // until the next reservation replaces them.
    int32_t FreePrimitiveBuffer(PrimitiveBuffer &a) override
    {
        m_bOpen = false;
        RECORD(int32_t, FreePrimitiveBuffer, a);
    }
    uint32_t GetMeshCount() override
    {
        RECORD(uint32_t, GetMeshCount);
    }
    // The MeshInfo is not filled in here, so the caller should initialise it before reading it
    // back.
    int32_t GetMeshInfoAt(MeshInfo &a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) override
    {
        RECORD(int32_t, GetMeshInfoAt, a, b, c, d, e);
    }
    int32_t UpdateIndexedTriangleList(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const K3DFloatVector4 *e,
                                      const K3DFloatVector4 *f, const K2DFloatVector *g, const Color3D *h,
                                      const uint32_t *i) override
    {
        RECORD(int32_t, UpdateIndexedTriangleList, a, b, c, d, e, f, g, h, i);
    }
    int32_t UpdateTriangleStrip(uint32_t a, uint32_t b, uint32_t c, const K3DFloatVector4 *d, const K3DFloatVector4 *e,
                                const K2DFloatVector *f, const Color3D *g) override
    {
        RECORD(int32_t, UpdateTriangleStrip, a, b, c, d, e, f, g);
    }
    int32_t UpdateIndexedPrimitiveList(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const K3DFloatVector4 *e,
                                       const K3DFloatVector4 *f, const K2DFloatVector *g, const Color3D *h,
                                       const uint32_t *i) override
    {
        RECORD(int32_t, UpdateIndexedPrimitiveList, a, b, c, d, e, f, g, h, i);
    }
    int32_t UpdateSubIndexedTriangleList(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const uint32_t *e) override
    {
        RECORD(int32_t, UpdateSubIndexedTriangleList, a, b, c, d, e);
    }
    int32_t SetExtendVertexAttribute(uint32_t a, uint32_t b, uint32_t c, const uint32_t *d) override
    {
        RECORD(int32_t, SetExtendVertexAttribute, a, b, c, d);
    }
    int32_t SetSubMeshDensity(uint32_t a, float b, int32_t c) override
    {
        RECORD(int32_t, SetSubMeshDensity, a, b, c);
    }
    int32_t SetBoneWeightMap(uint32_t a, uint32_t b, const float *const *c) override
    {
        RECORD(int32_t, SetBoneWeightMap, a, b, c);
    }
    int32_t SetBoneJointMap(uint32_t a, uint32_t b, uint32_t c, const uint32_t *const *d) override
    {
        RECORD(int32_t, SetBoneJointMap, a, b, c, d);
    }
    int32_t AllocateMorphing(uint32_t a, uint32_t b) override
    {
        RECORD(int32_t, AllocateMorphing, a, b);
    }
    int32_t SetMorphingTargetMesh(uint32_t a, uint32_t b, uint32_t c, const K3DFloatVector4 *d,
                                  const K3DFloatVector4 *e, const K2DFloatVector *f, const Color3D *g) override
    {
        RECORD(int32_t, SetMorphingTargetMesh, a, b, c, d, e, f, g);
    }
    int32_t SetMorphingTargetWeight(uint32_t a, uint32_t b, uint32_t c, const float *d) override
    {
        RECORD(int32_t, SetMorphingTargetWeight, a, b, c, d);
    }
    K3DVertexVariantBuffer *CreateVariantBuffer() override
    {
        RECORD(K3DVertexVariantBuffer *, CreateVariantBuffer);
    }
    int32_t UpdateVertexVariant(K3DVertexVariantBuffer *a, int32_t b, int32_t c) override
    {
        RECORD(int32_t, UpdateVertexVariant, a, b, c);
    }
    K3DVertexVariantBuffer *NewReferenceVariantBuffer() override
    {
        RECORD(K3DVertexVariantBuffer *, NewReferenceVariantBuffer);
    }
    // Draws nothing: the target a is recorded but receives no call from here.
    int32_t RenderBufferTo(K3DRenderBufferInterface *a, uint32_t b, uint32_t c, int32_t d, int32_t e, uint32_t f,
                           const K4DFloatMatrix *g, const Color3D *h) override
    {
        RECORD(int32_t, RenderBufferTo, a, b, c, d, e, f, g, h);
    }
    // A scripted answer, false by default, unlike the sphere test of RecordingRenderContext, which
    // really computes. A test whose code skips invisible buffers must script true.
    bool IsBufferIntoView(K3DRenderContextInterface *a, float b, float c) override
    {
        RECORD(bool, IsBufferIntoView, a, b, c);
    }
    void ClearBuffer() override
    {
        RECORD(void, ClearBuffer);
    }
    void ReleaseDeviceBuffers() override
    {
        RECORD(void, ReleaseDeviceBuffers);
    }
    void SetBufferUnitSize(uint32_t a) override
    {
        RECORD(void, SetBufferUnitSize, a);
    }
    float GetCircumscribedSphere(K3DFloatVector &a) override
    {
        RECORD(float, GetCircumscribedSphere, a);
    }
    bool GetCircumscribedParallelepiped(K3DFloatVector &a, K3DFloatVector &b) override
    {
        RECORD(bool, GetCircumscribedParallelepiped, a, b);
    }
    uint32_t CountOfTotalPolygons() override
    {
        RECORD(uint32_t, CountOfTotalPolygons);
    }
    uint32_t CountOfTotalVertices() override
    {
        RECORD(uint32_t, CountOfTotalVertices);
    }
    // Does not influence IsMultiInstancingMode, which answers its own scripted result; a test that
    // needs both to agree scripts the second.
    int32_t EnableMultiInstancingMode(bool a) override
    {
        RECORD(int32_t, EnableMultiInstancingMode, a);
    }
    bool IsMultiInstancingMode() override
    {
        RECORD(bool, IsMultiInstancingMode);
    }
    uint32_t GetInstanceCount() override
    {
        RECORD(uint32_t, GetInstanceCount);
    }
    uint32_t GetInstances(K3DVertexVariantBuffer **a, K4DFloatMatrix *b, Color3D *c, uint32_t d, uint32_t e) override
    {
        RECORD(uint32_t, GetInstances, a, b, c, d, e);
    }
    int32_t ClearAllInstance() override
    {
        RECORD(int32_t, ClearAllInstance);
    }
    int32_t AddInstanceVariant(K3DVertexVariantBuffer *a, const K4DFloatMatrix *b, const Color3D *c) override
    {
        RECORD(int32_t, AddInstanceVariant, a, b, c);
    }
    // Answers null by default and not this buffer, so a test that follows the returned pointer has
    // to script one.
    K3DVertexBufferInterface *GetRenderVertexBuffer() override
    {
        RECORD(K3DVertexBufferInterface *, GetRenderVertexBuffer);
    }
    K3DVertexDeviceBufferInterface *FindDeviceBuffer(uint32_t a) override
    {
        RECORD(K3DVertexDeviceBufferInterface *, FindDeviceBuffer, a);
    }
    K3DVertexDeviceBufferInterface *FindDeviceBufferOf(const NSLRuntimeClass *a) override
    {
        RECORD(K3DVertexDeviceBufferInterface *, FindDeviceBufferOf, a);
    }
    // The device buffer is not stored, so the two Find operations do not return it unless they are
    // scripted to.
    void AttachDeviceBuffer(K3DVertexDeviceBufferInterface *a) override
    {
        RECORD(void, AttachDeviceBuffer, a);
    }

#undef RECORD

    // Sees the uniform data while the call is running (temporaries are freed
    // when it returns).
    void (*m_pfnUniformSpy)(RecordingVertexBuffer *, const wchar_t *, int32_t, const void *, uint32_t) = nullptr;
    // Not touched by this class. The spy is a plain function that receives the buffer, so it can
    // copy uniform values here for the test to check after the call.
    std::vector<float> m_uniformFloats;

protected:
    // Receives the name of the operation being recorded. The two operations that end a reservation
    // are let through; the names are compared as text, so they must match the strings RECORD
    // builds from the method names.
    void Noting(const char *pszName) override
    {
        if (m_bOpen && std::strcmp(pszName, "AddPrimitiveBuffer") != 0 &&
            std::strcmp(pszName, "FreePrimitiveBuffer") != 0)
            ADD_FAILURE() << pszName << " called while a primitive is reserved";
    }

private:
    int *m_pDeaths;
    // Set by a granted reservation and cleared by AddPrimitiveBuffer or FreePrimitiveBuffer. It
    // stays false with m_bReserve off, so Noting and the destructor then report nothing.
    bool m_bOpen = false;
    // Counts attempts over the whole life of the buffer and is not reset, so m_iRefuse refers to
    // the buffer's first use and not to the current frame or pass.
    int m_nReservations = 0;
    // Only its arrays are used. Material, flags and type stay null or zero here and are filled in
    // on the copy made by AddPrimitiveBuffer.
    Primitive m_reserved{};
};

} // namespace threed_test
