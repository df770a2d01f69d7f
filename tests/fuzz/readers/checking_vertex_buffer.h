// A vertex buffer for the generator readers: hands out arrays for
// reservations within the caps up to a budget and notes every breach of
// the reservation protocol and every index past its primitive's vertices.
#pragma once

#include "tests/threed/support/recording_vertex_buffer.h"
#include "threed/geometry/k3d_geometry_limits.h"

#include <vector>

namespace fuzz_readers {

using namespace KovaraGL;

// Hands out arrays for reservations within the caps up to a budget (larger
// ones within the caps are refused, as a full buffer would), and notes
// every breach of the protocol.
class CheckingBuffer : public threed_test::RecordingVertexBuffer
{
public:
    static constexpr uint32_t kBudget = 1u << 18;

    int32_t AllocatePrimitiveBuffer(PrimitiveBuffer &a, int32_t, uint32_t nIndices, uint32_t nVertices) override
    {
        a = PrimitiveBuffer{nullptr, nullptr, nullptr, nullptr, nullptr};
        if (m_bOpen)
            m_fault = "a reservation while another is open";
        if (nVertices > k3dMaxPrimitiveVertices || nIndices > k3dMaxPrimitiveIndices)
            m_fault = "a reservation above the caps";
        if (nVertices > kBudget || nIndices > kBudget)
            return 1;
        m_positions.assign(nVertices, K3DFloatVector4());
        m_normals.assign(nVertices, K3DFloatVector4());
        m_uvs.assign(nVertices, K2DFloatVector());
        m_colours.assign(nVertices, Color3D());
        m_indices.assign(nIndices, 0);
        a = PrimitiveBuffer{m_positions.data(), m_normals.data(), m_uvs.data(), m_colours.data(), m_indices.data()};
        m_nReservedIndices = nIndices, m_nReservedVertices = nVertices;
        m_bOpen = true;
        return 0;
    }
    int32_t AddPrimitiveBuffer(K3DMaterial *, uint32_t, int32_t, PrimitiveBuffer &d, uint32_t nIndices,
                               uint32_t nVertices) override
    {
        if (!m_bOpen || d.pvVertex != m_positions.data())
            m_fault = "an addition without its reservation";
        else if (nIndices > m_nReservedIndices || nVertices > m_nReservedVertices)
            m_fault = "more added than reserved";
        else {
            m_nAdded += nVertices;
            for (uint32_t i = 0; i < nIndices; ++i)
                if (m_indices[i] >= nVertices) {
                    m_fault = "an index past the primitive's vertices";
                    break;
                }
        }
        m_bOpen = false;
        return 0;
    }
    int32_t FreePrimitiveBuffer(PrimitiveBuffer &) override
    {
        m_bOpen = false;
        return 0;
    }

    bool m_bOpen = false;
    const char *m_fault = nullptr;
    uint64_t m_nAdded = 0; // vertices added, for the generators' budget

private:
    uint32_t m_nReservedIndices = 0, m_nReservedVertices = 0;
    std::vector<K3DFloatVector4> m_positions, m_normals;
    std::vector<K2DFloatVector> m_uvs;
    std::vector<Color3D> m_colours;
    std::vector<uint32_t> m_indices;
};

} // namespace fuzz_readers
