// What the generator tests share: a composition with a mesh-buffer item to
// attach generators to (its composer holding image and model assets), a run
// of one generator into reserving recording buffers, a model filled in code
// and the geometry checks every generator's output gets.
#pragma once

#include "common/kovaragl/kgl_image_object.h"
#include "tests/threed/support/recording_vertex_buffer.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace generator_test {

using namespace KovaraGL;
using threed_test::RecordingVertexBuffer;
typedef RecordingVertexBuffer::Primitive Primitive;

struct Scene
{
    K3DCompositionManager manager;
    K3DSceneComposer composer{&manager};
    K3DSceneComposer::CompositionInfo info;
    K3DSceneComposer::Composition comp{&composer, &info, nullptr, 0};
    K3DMeshBufferItemSerializer *pItem = nullptr;

    Scene()
    {
        pItem = new K3DMeshBufferItemSerializer;
        EXPECT_EQ(0, comp.AddChild(&comp, pItem, L"mesh"));
    }
    // The controller joins the item (which owns it).
    template <class T> T *Attach(T *pController)
    {
        EXPECT_GE(pItem->AddController(pController), 0);
        return pController;
    }
    // An image asset: width x height, or a view of rect inside a parent of
    // that size; an image without pixels answers no rectangle.
    void AddImage(const wchar_t *pwszId, KGLImageObject *pImage)
    {
        ASSERT_EQ(0, composer.GetAssets().AddRecord(pwszId, pImage, L"image", L"", L"", nullptr));
    }
    void AddModel(const wchar_t *pwszId, K3DModelBuffer *pModel)
    {
        ASSERT_EQ(0, composer.GetAssets().AddRecord(pwszId, static_cast<K3DRenderBufferInterface *>(pModel), L"model",
                                                    L"", L"", nullptr));
    }
};

// Buffers that hand out real arrays and check every reservation is ended.
struct Buffers
{
    RecordingVertexBuffer buffers[4];
    K3DVertexBufferInterface *pointers[4];
    Buffers()
    {
        for (int i = 0; i < 4; ++i)
        {
            buffers[i].m_bReserve = true;
            pointers[i] = &buffers[i];
        }
    }
    int Reservations(int i = 0) const
    {
        int n = 0;
        for (const std::string &call : buffers[i].m_calls)
            n += call.rfind("AllocatePrimitiveBuffer", 0) == 0 ? 1 : 0;
        return n;
    }
};

inline const Primitive &Only(const Buffers &b)
{
    EXPECT_EQ(1u, b.buffers[0].m_primitives.size());
    static const Primitive empty{};
    return b.buffers[0].m_primitives.empty() ? empty : b.buffers[0].m_primitives[0];
}

struct V3
{
    double x, y, z;
    V3 operator-(const V3 &b) const { return V3{x - b.x, y - b.y, z - b.z}; }
    V3 operator+(const V3 &b) const { return V3{x + b.x, y + b.y, z + b.z}; }
    V3 operator*(double s) const { return V3{x * s, y * s, z * s}; }
    double Dot(const V3 &b) const { return x * b.x + y * b.y + z * b.z; }
    V3 Cross(const V3 &b) const { return V3{y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x}; }
    double Length() const { return std::sqrt(Dot(*this)); }
};

inline V3 At(const std::vector<K3DFloatVector4> &v, uint32_t i)
{
    return V3{v[i].x, v[i].y, v[i].z};
}

// (b - a) x (c - a) of triangle t.
inline V3 FaceNormal(const Primitive &p, uint32_t t)
{
    const V3 a = At(p.positions, p.indices[3 * t]), b = At(p.positions, p.indices[3 * t + 1]),
             c = At(p.positions, p.indices[3 * t + 2]);
    return (b - a).Cross(c - a);
}

// The signed volume a closed mesh encloses (divergence theorem).
inline double Volume(const std::vector<Primitive> &primitives)
{
    double v = 0;
    for (const Primitive &p : primitives)
        for (size_t t = 0; t + 2 < p.indices.size(); t += 3)
        {
            const V3 a = At(p.positions, p.indices[t]), b = At(p.positions, p.indices[t + 1]),
                     c = At(p.positions, p.indices[t + 2]);
            v += a.Dot(b.Cross(c)) / 6.0;
        }
    return v;
}

inline std::vector<std::wstring> Options(K3DSceneComposer::ParameterProperty &p, int nIndex)
{
    KSystem::KObjectArray<KSystem::KString> options;
    std::vector<std::wstring> texts;
    if (!p.GetParameterOptions(nIndex, options))
        return {L"(false)"};
    for (uint32_t i = 0; i < options.GetLength(); ++i)
        texts.push_back(options.GetAt(i)->GetTerminatedText());
    return texts;
}

// A model filled in code: each mesh a triangle list with vertex i at
// (first + i, 2i, -i) and normal (0, 0, 1) unless given.
struct ModelFixture
{
    // Owned until handed to a composer as an asset.
    K3DModelBuffer *pModel = new K3DModelBuffer;
    bool bHanded = false;
    ModelFixture() = default;
    ModelFixture(const ModelFixture &) = delete;
    ModelFixture &operator=(const ModelFixture &) = delete;
    ~ModelFixture()
    {
        if (!bHanded)
            delete pModel;
    }

    uint32_t AddMesh(uint32_t nVertices, const std::vector<uint32_t> &indices, bool bUV, bool bColour, float first)
    {
        std::vector<K3DFloatVector4> v(nVertices), n(nVertices);
        std::vector<K2DFloatVector> uv(nVertices);
        std::vector<Color3D> c(nVertices);
        for (uint32_t i = 0; i < nVertices; ++i)
        {
            v[i] = K3DFloatVector4(first + i, 2.0 * i, -1.0 * i, 1.0);
            n[i] = K3DFloatVector4(0.0, 0.6, 0.8, 0.0);
            uv[i].x = 0.25f * i, uv[i].y = 1.0f - 0.25f * i;
            c[i] = Color3D(0x80102030u + i, 0x00010203u);
        }
        const uint32_t iMesh = pModel->GetMeshRecordCount();
        EXPECT_EQ(0, pModel->AddIndexedTriangleList(nullptr, 0, (uint32_t)indices.size() / 3, nVertices, v.data(),
                                                    n.data(), bUV ? uv.data() : nullptr, bColour ? c.data() : nullptr,
                                                    indices.data()));
        return iMesh;
    }
    void Group(const wchar_t *pwszName, uint32_t iFirst, uint32_t nCount)
    {
        K3DMeshGroupRecord group;
        group.m_firstMesh = iFirst;
        group.m_meshCount = nCount;
        pModel->InsertMeshGroup(pwszName, group);
    }
};

} // namespace generator_test

namespace generator_test {

// An image asset with a chosen rectangle (its offset inside the atlas and
// its size) and frame count; it can refuse to give the rectangle.  The
// frame asked for is noted.
class RectImage : public KGLSmartImage
{
public:
    RectImage(KGLImageRect rect, uint32_t nFrames, bool bFails) : m_rect(rect), m_nFrames(nFrames), m_bFails(bFails) {}
    int GetReferenceRect(KGLImageRect *pRect, int32_t frame) override
    {
        m_lastFrame = frame;
        if (m_bFails)
        {
            *pRect = KGLImageRect();
            return 1;
        }
        *pRect = m_rect;
        return 0;
    }
    uint32_t GetFrameCount() override { return m_nFrames; }

    KGLImageRect m_rect;
    uint32_t m_nFrames;
    bool m_bFails;
    int32_t m_lastFrame = 7;
};

} // namespace generator_test
