// A generator controller for the mesh-buffer tests: counts its Generate and
// UpdateMesh calls and appends one triangle per call to every buffer it is
// given (each triangle one mesh of the buffer), at an offset the test sets.
// It notes whether the item's lock was held during the call.
#pragma once

#include "threed/model/k3d_vertex_buffer_interface.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include <atomic>

namespace procedural_test {

using namespace KovaraGL;

class CountingGenerator : public K3DMeshBufferItemController
{
public:
    CountingGenerator() : K3DMeshBufferItemController(L"counting_generator") {}

    int32_t Generate(K3DScene *, K3DSceneComposer::ItemCommonSerializer *pItem,
                     K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override
    {
        ++m_nGenerates;
        Note(pItem, nCount);
        Append(ppBuffers, nCount);
        return 0;
    }
    int32_t UpdateMesh(K3DScene *, K3DSceneComposer::ItemCommonSerializer *pItem,
                       K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override
    {
        ++m_nUpdates;
        Note(pItem, nCount);
        if (m_bAppendOnUpdate)
            Append(ppBuffers, nCount);
        return 0;
    }

    void Disable(bool bDisabled) { SetFlags(bDisabled ? (GetFlags() | flagDisabled) : (GetFlags() & ~flagDisabled)); }

    // One triangle at (x, y, z) + the three unit corners.
    static void AppendTriangle(K3DVertexBufferInterface *pBuffer, float x, float y, float z)
    {
        const K3DFloatVector4 v[3] = {{x, y, z, 1}, {x + 1, y, z, 1}, {x, y + 1, z, 1}};
        const K3DFloatVector4 n[3] = {{0, 0, -1, 0}, {0, 0, -1, 0}, {0, 0, -1, 0}};
        const K2DFloatVector uv[3] = {{0, 0}, {1, 0}, {0, 1}};
        const Color3D c[3] = {{0xFFFFFFFF, 0}, {0xFFFFFFFF, 0}, {0xFFFFFFFF, 0}};
        const uint32_t idx[3] = {0, 1, 2};
        pBuffer->AddIndexedTriangleList(nullptr, 0, 1, 3, v, n, uv, c, idx);
    }

    std::atomic<int> m_nGenerates{0};
    std::atomic<int> m_nUpdates{0};
    std::atomic<int> m_nUnlockedCalls{0};
    uint32_t m_nLastCount = 0;
    bool m_bAppendOnUpdate = false;
    // Gives each appended triangle one extra channel of this value.
    bool m_bExtend = false;
    uint32_t m_nExtendValue = 0;
    float m_x = 0, m_y = 0, m_z = 0;

private:
    void Note(K3DSceneComposer::ItemCommonSerializer *pItem, uint32_t nCount)
    {
        m_nLastCount = nCount;
        // The item given is a mesh-buffer item's face (the indirect
        // builder passes its target's): its lock must be held here.
        if (pItem != nullptr && pItem->IsKindOf(&K3DMeshBufferItemSerializer::m_RuntimeClass))
        {
            auto *pMesh = static_cast<K3DMeshBufferItemSerializer *>(pItem);
            if (pMesh->GetItemLock().GetLockCount() == 0)
                ++m_nUnlockedCalls;
        }
    }
    void Append(K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount)
    {
        for (uint32_t i = 0; i < nCount; ++i)
        {
            AppendTriangle(ppBuffers[i], m_x, m_y, m_z);
            if (m_bExtend)
            {
                const uint32_t values[3] = {m_nExtendValue, m_nExtendValue + 1, m_nExtendValue + 2};
                ppBuffers[i]->SetExtendVertexAttribute(ppBuffers[i]->GetMeshCount() - 1, 1, 3, values);
            }
        }
    }
};

} // namespace procedural_test
