// The mesh editor item's test doubles.
#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"

#include "threed/render/k3d_render_vertex_buffer.h"
#include "threed/scene/k3d_scene.h"

#include <gtest/gtest.h>

using namespace KovaraGL;

namespace mesh_edit_item {

// Tests that build an Item without a Stage call this first; Stage calls it in its own constructor.
void InstallRenderHooks()
{
    k3dInstallRenderHooks();
}

Stage::Stage()
{
    InstallRenderHooks();
    comp.SetScene(scene.get());
}

Stage::~Stage()
{
    // Members are destroyed only after this body, so the composition lets go of the scene while
    // both still exist.
    comp.SetScene(nullptr);
}

Item *Stage::AddItem(const wchar_t *pwszId)
{
    Item *pItem = new Item;
    // EXPECT, not ASSERT, because the function returns a value: a refused add is reported and the
    // pointer still comes back.
    EXPECT_EQ(0, comp.AddChild(&comp, pItem, pwszId));
    return pItem;
}

SC::SpaceSerializer *Stage::AddSpace(const wchar_t *pwszId, const K3DMatrix &rotation, const K3DVector &position)
{
    SC::SpaceSerializer *pSpace = new SC::SpaceSerializer;
    EXPECT_EQ(0, comp.AddChild(&comp, pSpace, pwszId));
    pSpace->SetParameterMatrix(SC::CommonSerializer::paramRotation, rotation);
    pSpace->SetParameterVector(SC::CommonSerializer::paramPosition, position);
    return pSpace;
}

// Shifts the target in place along x and returns the same pointer. The vectors grow together, so
// entry n of each belongs to call n.
Editor *ShiftModifier::ModifyMeshEditor(Editor *pTarget, const Editor *pSource)
{
    ++calls;
    targets.push_back(pTarget);
    sources.push_back(pSource);
    // Taken as the target arrives; 0 stands for a target without patches.
    targetColumns.push_back(pTarget->GetPatchCount() != 0 ? pTarget->GetPatchAt(0)->m_nColumns : 0);
    for (uint32_t i = 0; i < pTarget->GetPatchCount(); ++i)
    {
        Patch *pPatch = pTarget->GetPatchAt(i);
        for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
        {
            K3DFloatVector v = pPatch->GetPosition(p);
            v.x += dx;
            pPatch->SetPosition(p, v);
        }
        pPatch->SetPositionsChanged();
    }
    pTarget->SetModified();
    return pTarget;
}

// Keeps the material and buffer as plain pointers, so a recorded draw is useful only while those
// objects live.
int32_t RecordingContext::AddVertexBuffer(K3DMaterial *pMaterial, uint32_t, K3DVertexBufferInterface *pBuffer, int32_t,
                                          int32_t, uint32_t nInstances, const K4DFloatMatrix *pMatrices,
                                          const Color3D *)
{
    Draw draw{pMaterial, pBuffer, nInstances, {}};
    // Copies the first instance's 16 floats row by row, so m[0][3] lands at index 3; without
    // matrices or instances firstMatrix stays empty.
    if (pMatrices != nullptr && nInstances != 0)
        draw.firstMatrix.assign(&pMatrices[0].m[0][0], &pMatrices[0].m[0][0] + 16);
    draws.push_back(draw);
    return 0;
}

// Point (c, l) lies at x = c, y = l, z = 0, so a 3 by 2 grid spans x 0 to 2 and y 0 to 1.
Patch *AddGrid(Editor &model, uint32_t columns, uint32_t lines, int32_t material)
{
    Patch *pPatch = model.CreatePatch();
    pPatch->SetSize(columns, lines);
    pPatch->SetMaterial(material);
    for (uint32_t l = 0; l < lines; ++l)
        for (uint32_t c = 0; c < columns; ++c)
            pPatch->SetPosition(c, l, K3DFloatVector((float)c, (float)l, 0));
    model.AddPatch(pPatch);
    model.SetModified();
    return pPatch;
}

// Asks for the size with a null buffer, then reads exactly that many bytes; a zero size or a
// differing second answer gives an empty vector.
std::vector<uint8_t> ItemBlock(Item &item, int nIndex)
{
    const uint32_t nSize = item.GetParameterData(nullptr, 0, nIndex);
    std::vector<uint8_t> bytes(nSize, 0);
    if (nSize == 0 || item.GetParameterData(bytes.data(), nSize, nIndex) != nSize)
        bytes.clear();
    return bytes;
}

// Reads little-endian: bytes 10 02 00 00 (hex) give 528. The caller must have offset + 3 within
// the vector.
uint32_t Word(const std::vector<uint8_t> &bytes, size_t offset)
{
    return (uint32_t)bytes[offset] | ((uint32_t)bytes[offset + 1] << 8) | ((uint32_t)bytes[offset + 2] << 16) |
           ((uint32_t)bytes[offset + 3] << 24);
}

std::vector<std::vector<float>> MeshPositions(K3DVertexBufferInterface &buffer)
{
    std::vector<std::vector<float>> out;
    for (uint32_t i = 0; i < buffer.GetMeshCount(); ++i)
    {
        K3DVertexBufferInterface::MeshInfo info{};
        // The first call asks only for the counts; a mesh that answers non-zero is left out, so
        // positions in the result can differ from mesh indices.
        if (buffer.GetMeshInfoAt(info, i, 0, 0, 0) != 0)
            continue;
        std::vector<K3DFloatVector4> vertices(info.countVertex);
        K3DVertexBufferInterface::MeshInfo copy{};
        copy.pvVertex = vertices.data();
        buffer.GetMeshInfoAt(copy, i, info.countVertex, 0, 0);
        std::vector<float> positions;
        for (const K3DFloatVector4 &v : vertices)
        {
            positions.push_back(v.x);
            positions.push_back(v.y);
            positions.push_back(v.z);
        }
        out.push_back(positions);
    }
    return out;
}

} // namespace mesh_edit_item
