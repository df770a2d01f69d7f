// Primitive buffers of a render buffer: arrays handed out from the stack
// buffer, filled in place by the caller and then recorded without a copy.
// AllocatePrimitiveBuffer returns with the lock held; the matching
// AddPrimitiveBuffer or FreePrimitiveBuffer releases it.
#include "threed/render/k3d_render_buffer.h"

#include <cstring>

namespace KovaraGL {

uint32_t K3DRenderBuffer::ForgetHandedOut(const void *p)
{
    if (p == nullptr)
        return 0;
    for (size_t i = m_handedOut.size(); i-- > 0;)
        if (m_handedOut[i].first == p)
        {
            const uint32_t nBytes = m_handedOut[i].second;
            m_handedOut.erase(m_handedOut.begin() + (ptrdiff_t)i);
            return nBytes;
        }
    return 0;
}

int32_t K3DRenderBuffer::AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t typePrimitive, uint32_t nIndices,
                                                 uint32_t nVertices)
{
    m_lock.Lock();
    buffer = PrimitiveBuffer{};
    (void)typePrimitive;
    // Positions, normals (16 n), texture coordinates (32 n) and colours
    // (40 n) in one block; the size is checked in 64 bits.
    auto *pBlock = static_cast<uint8_t *>(AllocateArray(nVertices, 48));
    if (pBlock == nullptr)
        return 1;
    uint32_t *pIndices = nullptr;
    if (nIndices > 0)
    {
        pIndices = static_cast<uint32_t *>(AllocateArray(nIndices, 4));
        if (pIndices == nullptr)
        {
            m_stack.ReleaseIfLast(pBlock, nVertices * 48);
            return 1;
        }
    }
    buffer.pvVertex = reinterpret_cast<K3DFloatVector4 *>(pBlock);
    buffer.pvNormal = reinterpret_cast<K3DFloatVector4 *>(pBlock + 16 * (size_t)nVertices);
    buffer.pvUVMap = reinterpret_cast<K2DFloatVector *>(pBlock + 32 * (size_t)nVertices);
    buffer.pColor = reinterpret_cast<Color3D *>(pBlock + 40 * (size_t)nVertices);
    buffer.pIndexedList = pIndices;
    m_handedOut.push_back({pBlock, nVertices * 48});
    if (pIndices != nullptr)
        m_handedOut.push_back({pIndices, nIndices * 4});
    return 0;
}

int32_t K3DRenderBuffer::AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                            PrimitiveBuffer &buffer, uint32_t nIndices, uint32_t nVertices)
{
    const int32_t nResult =
        buffer.pvVertex == nullptr
            ? 1
            : RecordList(pMaterial, nFlags, typePrimitive, nIndices, nVertices, buffer.pvVertex, buffer.pvNormal,
                         buffer.pvUVMap, buffer.pColor, buffer.pIndexedList, &buffer);
    ForgetHandedOut(buffer.pIndexedList);
    ForgetHandedOut(buffer.pvVertex);
    m_lock.Unlock();
    return nResult;
}

int32_t K3DRenderBuffer::FreePrimitiveBuffer(PrimitiveBuffer &buffer)
{
    // Only the most recent pieces go back: the same thread may have recorded
    // other entries since the allocation, and their storage must stay.
    for (void *p : {static_cast<void *>(buffer.pIndexedList), static_cast<void *>(buffer.pvVertex)})
    {
        const uint32_t nBytes = ForgetHandedOut(p);
        if (nBytes != 0)
            m_stack.ReleaseIfLast(p, nBytes);
    }
    m_lock.Unlock();
    return 0;
}

} // namespace KovaraGL
