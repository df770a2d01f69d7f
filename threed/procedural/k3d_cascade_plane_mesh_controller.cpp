// The cascade plane: a fine centre in doubling rings.
#include "threed/procedural/k3d_cascade_plane_mesh_controller.h"

#include "threed/geometry/k3d_geometry_limits.h"
#include "threed/procedural/k3d_generator_support.h"

#include <cmath>

// Builds a flat mesh whose cells grow coarser away from the centre. Generate checks the
// parameters, reserves arrays of the exact size, fills the grid, and then works outward, with
// Stitch joining a ring to the outline inside it. Normals, UVs and colours come in one last pass
// before the arrays go to the buffer. The setters store what they are given, so range checks
// belong to Generate, and a changed parameter shows only when it runs again.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCascadePlaneMeshController, KovaraGL::K3DMeshBufferItemController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
using namespace generator_support;

// The row order matches the indices tested in the accessors below, so a row moved or inserted here
// needs the same change there.
const Desc kParameters[] = {
    {L"position", K3DSceneComposer::typeVector, 0x01, L"中心座標", nullptr, 0, 0.0, 1.0},
    {L"unit_scale", K3DSceneComposer::typeReal, 0x01, L"単位スケール", nullptr, 0, 0.0, 1.0},
    {L"division", K3DSceneComposer::typeInteger, 0x01, L"分割数", nullptr, 0, 0.0, 1.0},
    {L"cascade", K3DSceneComposer::typeInteger, 0x01, L"拡張反復数", nullptr, 0, 0.0, 1.0},
};

// Larger divisions are clamped, not refused: 5000 gives 4096 cells a side.
const int32_t kMaxDivision = 4096;

// Writes the triangles joining an outer list of five ring vertices to an
// inner list of E vertices along one side.
uint32_t *Stitch(uint32_t *pIndex, const uint32_t *o, const uint32_t *in, uint32_t E)
{
    const auto emit = [&pIndex](uint32_t a, uint32_t b, uint32_t c) {
        *pIndex++ = a;
        *pIndex++ = b;
        *pIndex++ = c;
    };
    emit(o[0], in[0], o[1]);
    uint32_t f = 1, g = 2, h = 0, j = 1;
    // Midpoint of outer edge f-g in units of the inner half side: outer vertex i lies at i - 2,
    // inner vertex j at 2j / (E - 1) - 1. Edge 1-2 gives (1 + 2 - 4) / 2 = -0.5.
    double t = ((double)f + g - 4.0) / 2.0;
    while (j < E)
    {
        // An outer edge is taken once the next inner vertex lies past its midpoint. With E = 5 the
        // inner vertices lie at -1, -0.5, 0, 0.5 and 1, so edge 1-2 comes before the step to
        // vertex 2 and edge 2-3 before the step to vertex 4.
        if (2.0 * j / (E - 1) - 1.0 > t && g <= 4)
        {
            emit(o[f], in[h], o[g]);
            f = g, g = g + 1;
            t = ((double)f + g - 4.0) / 2.0;
        }
        else
        {
            emit(o[f], in[h], in[j]);
            h = j, j = j + 1;
        }
    }
    // Edge 3-4 has its midpoint at 1.5, beyond the last inner vertex at 1, so the loop leaves it
    // for here.
    if (g <= 4)
        emit(o[f], in[h], o[g]);
    return pIndex;
}

} // namespace

K3DCascadePlaneMeshController::K3DCascadePlaneMeshController()
    : K3DMeshBufferItemController(L"cascade_plane_mesh"), m_position(0, 0, 0), m_unitScale(1.0), m_nDivision(4),
      m_nCascade(4)
{
    for (const Desc &desc : kParameters)
        AddParameter(desc);
}

K3DCascadePlaneMeshController::~K3DCascadePlaneMeshController() = default;

NSLObject *K3DCascadePlaneMeshController::CreateObject()
{
    return new K3DCascadePlaneMeshController();
}

void K3DCascadePlaneMeshController::GetParameterVector(K3DVector &v, int nIndex)
{
    v = nIndex == 0 ? m_position : K3DVector(0, 0, 0);
}

double K3DCascadePlaneMeshController::GetParameterReal(int nIndex)
{
    return nIndex == 1 ? m_unitScale : 0.0;
}

int32_t K3DCascadePlaneMeshController::GetParameterInteger(int nIndex)
{
    return nIndex == 2 ? m_nDivision : nIndex == 3 ? m_nCascade : 0;
}

void K3DCascadePlaneMeshController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == 0)
        m_position = v;
}

void K3DCascadePlaneMeshController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == 1)
        m_unitScale = r;
}

void K3DCascadePlaneMeshController::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == 2)
        m_nDivision = n;
    else if (nIndex == 3)
        m_nCascade = n;
}

int32_t K3DCascadePlaneMeshController::Generate(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                                K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount)
{
    // Signs are checked before any count is formed.
    if (nCount == 0 || ppBuffers == nullptr || ppBuffers[0] == nullptr || m_nDivision <= 0 || m_nCascade < 0 ||
        m_nCascade > k3dMaxCascadeRings)
        return 1;
    const uint32_t n = (uint32_t)(m_nDivision < kMaxDivision ? m_nDivision : kMaxDivision);
    const uint32_t c = (uint32_t)m_nCascade;
    const uint64_t nGrid = (uint64_t)(n + 1) * (n + 1);
    const uint64_t nVertices = nGrid + 16ull * c;
    // Must equal what is written below: the first ring takes 4 * (n + 4) triangles, a later one 4
    // * 8. With n = 4 and c = 4 that is 32 + 32 + 96 = 160 triangles on 25 + 64 = 89 vertices.
    const uint64_t nTriangles = 2ull * n * n + (c >= 1 ? 4ull * n + 16 + 32ull * (c - 1) : 0);
    K3DVertexBufferInterface *pBuffer = ppBuffers[0];
    K3DVertexBufferInterface::PrimitiveBuffer arrays;
    const int32_t nReserved = ReservePrimitive(pBuffer, arrays, 4, 3 * nTriangles, nVertices);
    if (nReserved != 0)
        return nReserved;

    const double s = m_unitScale;
    const double step = 2.0 * s / n;
    const uint32_t W = n + 1;
    // Row 0 lies at z = +s and rows run toward -z; the outline lists and ring corners below count
    // on this.
    for (uint32_t r = 0; r <= n; ++r)
        for (uint32_t q = 0; q <= n; ++q)
            arrays.pvVertex[r * W + q] = Point4(q * step - s, 0.0, s - r * step);
    uint32_t *pIndex = arrays.pIndexedList;
    for (uint32_t r = 0; r < n; ++r)
        for (uint32_t q = 0; q < n; ++q)
        {
            const uint32_t a = r * W + q, b = (r + 1) * W + q, d = (r + 1) * W + q + 1, e = r * W + q + 1;
            const uint32_t cell[6] = {a, b, d, a, d, e};
            for (uint32_t x : cell)
                *pIndex++ = x;
        }

    if (c >= 1)
    {
        // The grid's outline, side by side, as the first inner lists.
        // (Room also for the rings' own lists of five a side, which replace
        // them from the second ring on.)
        KSystem::KArray<uint32_t> inner;
        if (inner.Resize(4 * (W > 5 ? W : 5)) != 0)
        {
            pBuffer->FreePrimitiveBuffer(arrays);
            return 1;
        }
        // The sides go round in the order of kCorners and kDirections. A corner appears in two
        // lists, because Stitch needs both ends of a side.
        for (uint32_t i = 0; i <= n; ++i)
        {
            inner[i] = i;
            inner[W + i] = i * W + n;
            inner[2 * W + i] = n * W + (n - i);
            inner[3 * W + i] = (n - i) * W;
        }
        static const double kCorners[4][2] = {{-1, 1}, {1, 1}, {1, -1}, {-1, -1}};
        static const double kDirections[4][2] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
        uint32_t outer[4][5];
        for (uint32_t k = 1; k <= c; ++k)
        {
            // Half side of ring k: s = 1 gives 2, 4, 8. A side has four edges of B / 2, and its
            // fifth vertex is the next side's first.
            const double B = 2.0 * s * std::ldexp(1.0, (int)k - 1);
            const uint32_t first = (uint32_t)nGrid + 16 * (k - 1);
            for (uint32_t d = 0; d < 4; ++d)
                for (uint32_t m = 0; m < 4; ++m)
                    arrays.pvVertex[first + 4 * d + m] =
                        Point4(kCorners[d][0] * B + kDirections[d][0] * (B / 2) * m, 0.0,
                               kCorners[d][1] * B + kDirections[d][1] * (B / 2) * m);
            for (uint32_t d = 0; d < 4; ++d)
            {
                for (uint32_t m = 0; m < 4; ++m)
                    outer[d][m] = first + 4 * d + m;
                outer[d][4] = first + 4 * ((d + 1) % 4);
            }
            const uint32_t E = k == 1 ? W : 5;
            for (uint32_t d = 0; d < 4; ++d)
                pIndex = Stitch(pIndex, outer[d], inner.GetBuffer() + d * E, E);
            // This must wait until all four sides are stitched: the packing changes from W to 5 a
            // side and would overwrite lists still to be read.
            for (uint32_t d = 0; d < 4; ++d)
                for (uint32_t m = 0; m < 5; ++m)
                    inner[d * 5 + m] = outer[d][m];
        }
    }

    // Full width of the outermost square. With s = 1 and c = 2 it is 8, so x = 4 maps to 1 and the
    // grid's edge at x = 1 to 0.625.
    const double u = 2.0 * s * std::ldexp(1.0, (int)c);
    for (uint64_t i = 0; i < nVertices; ++i)
    {
        K3DFloatVector4 &p = arrays.pvVertex[i];
        arrays.pvNormal[i] = Point4(0.0, -1.0, 0.0);
        arrays.pvUVMap[i].x = (float)(p.x / u + 0.5);
        arrays.pvUVMap[i].y = (float)(p.z / u + 0.5);
        arrays.pColor[i] = Color3D(0xFFFFFFFFu, 0);
    }
    const uint32_t nWritten = (uint32_t)(pIndex - arrays.pIndexedList);
    return pBuffer->AddPrimitiveBuffer(nullptr, 0, 4, arrays, nWritten, (uint32_t)nVertices);
}

int32_t K3DCascadePlaneMeshController::UpdateMesh(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                                  K3DVertexBufferInterface *const *, uint32_t)
{
    return 0;
}

} // namespace KovaraGL
