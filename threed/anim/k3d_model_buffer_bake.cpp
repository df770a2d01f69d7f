// Texture projection and the vertex illumination bake of the model buffer.
#include "threed/anim/k3d_model_buffer_bake.h"

#include "common/kovara/ksys_status.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "threed/model/k3d_material.h"
#include "threed/scene/k3d_collider.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace KovaraGL {

namespace {

const double kPi = 3.14159265358979323846;

double Dot(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return (double)a.x * b.x + (double)a.y * b.y + (double)a.z * b.z;
}

K3DFloatVector Cross(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// The vector scaled to unit length when its length is above 0.
K3DFloatVector Normalized(const K3DFloatVector &v)
{
    const double l = std::sqrt(Dot(v, v));
    if (!(l > 0))
        return v;
    return K3DFloatVector((float)(v.x / l), (float)(v.y / l), (float)(v.z / l));
}

K3DFloatVector Scaled(const K3DFloatVector &v, double s)
{
    return K3DFloatVector((float)(v.x * s), (float)(v.y * s), (float)(v.z * s));
}

K3DFloatVector Sum(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

// The sine and cosine of an angle within a half turn either way, in double
// precision on the SSE units: the library's forms on this target run the
// x87 unit's microcoded instructions, which cost a short ray of the
// illumination bake about a third of its time and hold up the other
// logical processor of the same core.  The angle is taken to the nearest
// quarter turn, with a quarter turn in two parts (its first 31 bits, whose
// products by the quarter's number are exact, and the rest), so that the
// remainder is exact far below a unit in the last place; the two series
// end far below that unit on the eighth of a turn left.
void SinCos(double x, double &s, double &c)
{
    const int k = (int)(x * (2 / kPi) + (x < 0 ? -0.5 : 0.5));
    const double r = (x - k * 1.5707963267341256) - k * 6.077100506506192e-11;
    const double z = r * r;
    // The series of (sin r - r) / r³ and (cos r - 1) / r² in z = r², the
    // highest term first.
    static const double sinTerms[8] = {1.0 / 355687428096000, -1.0 / 1307674368000, 1.0 / 6227020800, -1.0 / 39916800,
                                       1.0 / 362880,          -1.0 / 5040,          1.0 / 120,        -1.0 / 6};
    static const double cosTerms[8] = {1.0 / 20922789888000, -1.0 / 87178291200, 1.0 / 479001600, -1.0 / 3628800,
                                       1.0 / 40320,          -1.0 / 720,         1.0 / 24,        -0.5};
    double ps = 0, pc = 0;
    for (int i = 0; i < 8; ++i)
    {
        ps = ps * z + sinTerms[i];
        pc = pc * z + cosTerms[i];
    }
    const double sr = r + r * z * ps, cr = 1 + z * pc;
    switch (k & 3)
    {
    case 0:
        s = sr, c = cr;
        break;
    case 1:
        s = cr, c = -sr;
        break;
    case 2:
        s = -sr, c = -cr;
        break;
    default:
        s = -cr, c = sr;
        break;
    }
}

K3DFloatVector Apply(const K3DFloatMatrix &m, double x, double y, double z)
{
    return K3DFloatVector((float)(m.m00 * x + m.m01 * y + m.m02 * z), (float)(m.m10 * x + m.m11 * y + m.m12 * z),
                          (float)(m.m20 * x + m.m21 * y + m.m22 * z));
}

K3DVector ToDouble(const K3DFloatVector &v)
{
    return K3DVector(v.x, v.y, v.z);
}

// A swept test from start to end that finds nothing beyond the end: the
// collision world cuts the motion at its end point, but a collider of the
// caller's own need not, and a fresh record's nearest distance (1e30) would
// then let it report the first surface anywhere along the line.
bool SweepWithin(K3DCollider &collider, const K3DFloatVector &vStart, const K3DFloatVector &vEnd, float fpRadius,
                 K3DCollisionHitInfo &hit)
{
    const K3DFloatVector d(vEnd.x - vStart.x, vEnd.y - vStart.y, vEnd.z - vStart.z);
    hit.fpDistance = (float)std::sqrt(Dot(d, d));
    return collider.HitTestSweptSphere(ToDouble(vStart), ToDouble(vEnd), fpRadius, hit);
}

// The parts of the hit record a bake reads, completed where the collider's
// record carries the triangle; a collider that completes its records itself
// leaves them as they are.
void CompleteHit(K3DCollisionHitInfo &hit, K3DTextureSampler &sampler)
{
    if (hit.ComputeBarycentric() == 0)
        (void)hit.ComputeSurface(&sampler);
}

// The hit's interpolated normal (in its record's local space) in the space
// of the query, of unit length.
K3DFloatVector HitNormal(const K3DCollisionHitInfo &hit)
{
    const K3DFloatVector &n = hit.vLocalNormal;
    return Normalized(Apply(hit.objectRotation, n.x, n.y, n.z));
}

uint8_t EncodeComponent(double c)
{
    const long v = 128 + std::lround(127.0 * c);
    return (uint8_t)std::clamp<long>(v, 0, 255);
}

uint32_t WorkerCount()
{
    return std::min<uint32_t>(std::max<uint32_t>(KSystem::g_cpuLogicalCount, 1), KSystem::KParallelProcedure::MaxParts);
}

void DefaultSeed(KovaraCL::KCLRandomizer *pStates, uint32_t nCount)
{
    for (uint32_t i = 0; i < nCount; ++i)
        pStates[i].Randomize();
}

K3DBakeSeedFunction g_pfnBakeSeed = DefaultSeed;

// The record of a mesh the texture lookup can read: a triangle list with
// positions, normals, texture coordinates and indices inside the pools.
const K3DModelBuffer::MeshRecord *SurfaceMesh(K3DModelBuffer &model, uint32_t iMesh)
{
    const K3DModelBuffer::MeshRecord *r = model.GetMeshRecordAt(iMesh);
    if (r == nullptr || r->m_typePrimitive != primitiveTriangle || r->m_nPrimitives == 0 || r->m_iFirstVertex < 0 ||
        r->m_iFirstNormal < 0 || r->m_uvMap.GetLength() < r->m_nVertices ||
        r->m_indices.GetLength() < (uint64_t)r->m_nPrimitives * 3)
        return nullptr;
    if ((uint64_t)(uint32_t)r->m_iFirstVertex + r->m_nVertices > model.GetVertexCount() ||
        (uint64_t)(uint32_t)r->m_iFirstNormal + r->m_nVertices > model.GetNormalCount())
        return nullptr;
    return r;
}

// The edge function of the edge a -> b at the query moved a millionth of
// the way toward c, the corner opposite the edge.
bool EdgeSide(const K2DFloatVector &a, const K2DFloatVector &b, const K2DFloatVector &c, double qu, double qv)
{
    const double k = (double)1e-6f;
    const double dv = (qv - a.y) - k * (qv - c.y), du = (qu - a.x) - k * (qu - c.x);
    return dv * ((double)b.x - a.x) - du * ((double)b.y - a.y) >= 0;
}

// Fills the point at weights b1 (toward the second corner) and b2 (toward
// the third) of triangle t; A is the triangle's doubled signed area in
// texture space.
void FillSurfacePoint(K3DModelBuffer::SurfacePoint &point, K3DModelBuffer &model, const K3DModelBuffer::MeshRecord &r,
                      uint32_t t, double b1, double b2)
{
    const uint32_t *k = r.m_indices.GetBuffer() + (size_t)t * 3;
    const K2DFloatVector &p0 = r.m_uvMap[k[0]], &p1 = r.m_uvMap[k[1]], &p2 = r.m_uvMap[k[2]];
    const K3DFloatVector4 *P[3], *N[3];
    for (int i = 0; i < 3; ++i)
    {
        P[i] = model.GetVertexAt((uint32_t)r.m_iFirstVertex + k[i]);
        N[i] = model.GetNormalAt((uint32_t)r.m_iFirstNormal + k[i]);
    }
    const K3DFloatVector d1(P[1]->x - P[0]->x, P[1]->y - P[0]->y, P[1]->z - P[0]->z);
    const K3DFloatVector d2(P[2]->x - P[0]->x, P[2]->y - P[0]->y, P[2]->z - P[0]->z);
    point.vPosition = K3DFloatVector((float)(P[0]->x + b1 * d1.x + b2 * d2.x), (float)(P[0]->y + b1 * d1.y + b2 * d2.y),
                                     (float)(P[0]->z + b1 * d1.z + b2 * d2.z));
    point.vNormal = Normalized(K3DFloatVector((float)(N[0]->x + b1 * (N[1]->x - N[0]->x) + b2 * (N[2]->x - N[0]->x)),
                                              (float)(N[0]->y + b1 * (N[1]->y - N[0]->y) + b2 * (N[2]->y - N[0]->y)),
                                              (float)(N[0]->z + b1 * (N[1]->z - N[0]->z) + b2 * (N[2]->z - N[0]->z))));
    point.uv[0] = (float)(p0.x + b1 * ((double)p1.x - p0.x) + b2 * ((double)p2.x - p0.x));
    point.uv[1] = (float)(p0.y + b1 * ((double)p1.y - p0.y) + b2 * ((double)p2.y - p0.y));
    const double du1 = (double)p1.x - p0.x, dv1 = (double)p1.y - p0.y;
    const double du2 = (double)p2.x - p0.x, dv2 = (double)p2.y - p0.y;
    const double A = dv2 * du1 - du2 * dv1;
    if (std::fabs(A) > 1e-8)
    {
        point.vTangent = Scaled(Sum(Scaled(d1, dv2), Scaled(d2, -dv1)), 1 / A);
        point.vBinormal = Scaled(Sum(Scaled(d2, du1), Scaled(d1, -du2)), 1 / A);
    }
    else
        point.vTangent = point.vBinormal = K3DFloatVector(0, 0, 0);
}

// The doubled signed area of triangle t in texture space.
double TextureArea(const K3DModelBuffer::MeshRecord &r, uint32_t t)
{
    const uint32_t *k = r.m_indices.GetBuffer() + (size_t)t * 3;
    const K2DFloatVector &p0 = r.m_uvMap[k[0]], &p1 = r.m_uvMap[k[1]], &p2 = r.m_uvMap[k[2]];
    return ((double)p2.y - p0.y) * ((double)p1.x - p0.x) - ((double)p2.x - p0.x) * ((double)p1.y - p0.y);
}

// Appends the point of triangle t at texture coordinate (u, v) when the
// triangle holds it: 1 appended, -1 held but out of memory, 0 not held.
// Points on an edge count as held.
int AppendIfHolding(KSystem::KArray<K3DModelBuffer::SurfacePoint> &points, K3DModelBuffer &model,
                    const K3DModelBuffer::MeshRecord &r, uint32_t t, float u, float v)
{
    const double A = TextureArea(r, t);
    // A triangle without area in texture space would hold every point
    // (all its edge functions vanish) and give no weights.
    if (!(std::fabs(A) > 1e-12))
        return 0;
    const uint32_t *k = r.m_indices.GetBuffer() + (size_t)t * 3;
    const K2DFloatVector &p0 = r.m_uvMap[k[0]], &p1 = r.m_uvMap[k[1]], &p2 = r.m_uvMap[k[2]];
    const double qu = u, qv = v;
    const bool e0 = EdgeSide(p0, p1, p2, qu, qv), e1 = EdgeSide(p1, p2, p0, qu, qv), e2 = EdgeSide(p2, p0, p1, qu, qv);
    if (e0 != e1 || e1 != e2)
        return 0;
    const double du1 = (double)p1.x - p0.x, dv1 = (double)p1.y - p0.y;
    const double du2 = (double)p2.x - p0.x, dv2 = (double)p2.y - p0.y;
    const double b2 = ((qv - p0.y) * du1 - (qu - p0.x) * dv1) / A;
    const double b1 = (dv2 * (qu - p0.x) - du2 * (qv - p0.y)) / A;
    K3DModelBuffer::SurfacePoint point;
    FillSurfacePoint(point, model, r, t, b1, b2);
    point.uv[0] = u;
    point.uv[1] = v;
    return points.Add(point) == 0 ? 1 : -1;
}

// Locks an image for reading and writing as a 32-bit buffer of the given
// size (any size for a width of 0); false, with nothing left locked, when
// it cannot be had so.
bool LockImage(KGLImageObject *pImage, K3DModelBuffer::ProjectMeshTextureProc::Buffer &buffer, int32_t width,
               int32_t height)
{
    KGLImageInfo info;
    uint8_t *pPixels = pImage->LockBuffer(&info, lockReadWrite, nullptr);
    if (pPixels == nullptr)
        return false;
    if (info.depth != 32 || info.width <= 0 || info.height <= 0 ||
        (width != 0 && (info.width != width || info.height != height)))
    {
        pImage->UnlockBuffer(lockReadWrite);
        return false;
    }
    buffer.width = info.width;
    buffer.height = info.height;
    buffer.pitch = info.pitchLine;
    buffer.pPixels = pPixels;
    return true;
}

void WritePixel(const K3DModelBuffer::ProjectMeshTextureProc::Buffer &buffer, uint32_t x, uint32_t y, uint32_t c)
{
    std::memcpy(buffer.pPixels + (ptrdiff_t)y * buffer.pitch + (size_t)x * 4, &c, 4);
}

} // namespace

K3DBakeSeedFunction K3DSetBakeSeedFunction(K3DBakeSeedFunction pfnSeed)
{
    const K3DBakeSeedFunction pfnOld = g_pfnBakeSeed;
    g_pfnBakeSeed = pfnSeed != nullptr ? pfnSeed : DefaultSeed;
    return pfnOld;
}

// Surface lookup --------------------------------------------------------------------

int K3DModelBuffer::GetSurfacePoint(KSystem::KArray<SurfacePoint> &points, uint32_t iMesh, float u, float v)
{
    const MeshRecord *r = SurfaceMesh(*this, iMesh);
    if (r == nullptr || !std::isfinite(u) || !std::isfinite(v))
        return 0;
    for (uint32_t t = 0; t < r->m_nPrimitives; ++t)
        if (const int nFound = AppendIfHolding(points, *this, *r, t, u, v))
            return nFound > 0 ? 1 : 0;
    return 0;
}

int K3DModelBuffer::GetSurfacePointOfTriangle(SurfacePoint &point, uint32_t iMesh, uint32_t iTriangle, double a,
                                              double b)
{
    const MeshRecord *r = SurfaceMesh(*this, iMesh);
    if (r == nullptr || iTriangle >= r->m_nPrimitives)
        return KSystem::statusFailed;
    FillSurfacePoint(point, *this, *r, iTriangle, a, b);
    return KSystem::statusSuccess;
}

// The texture-space grid -------------------------------------------------------

int K3DMeshSurfaceGrid::Build(K3DModelBuffer &model, uint32_t iMesh)
{
    m_pModel = &model;
    m_iMesh = iMesh;
    m_bGrid = false;
    m_nCells = 0;
    m_offsets.ReleaseBuffer();
    m_triangles.ReleaseBuffer();
    const K3DModelBuffer::MeshRecord *r = SurfaceMesh(model, iMesh);
    if (r == nullptr)
        return KSystem::statusFailed;
    // The box of every triangle that can hold a point, widened by more
    // than the millionth of the way the edge test moves the query and by
    // the rounding of the coordinates.
    struct Box
    {
        double u0, v0, u1, v1;
    };
    KSystem::KArray<Box> boxes;
    if (boxes.Resize(r->m_nPrimitives) != 0)
        return KSystem::statusFailed;
    uint32_t nValid = 0;
    double gu0 = 0, gv0 = 0, gu1 = 0, gv1 = 0;
    for (uint32_t t = 0; t < r->m_nPrimitives; ++t)
    {
        Box &b = boxes[t];
        b.u0 = 1, b.u1 = 0;
        if (!(std::fabs(TextureArea(*r, t)) > 1e-12))
            continue;
        const uint32_t *k = r->m_indices.GetBuffer() + (size_t)t * 3;
        double u[3], v[3];
        for (int i = 0; i < 3; ++i)
            u[i] = r->m_uvMap[k[i]].x, v[i] = r->m_uvMap[k[i]].y;
        b.u0 = std::min({u[0], u[1], u[2]}), b.u1 = std::max({u[0], u[1], u[2]});
        b.v0 = std::min({v[0], v[1], v[2]}), b.v1 = std::max({v[0], v[1], v[2]});
        const double magnitude = std::max({std::fabs(b.u0), std::fabs(b.u1), std::fabs(b.v0), std::fabs(b.v1)});
        const double margin = 1e-5 * std::max(b.u1 - b.u0, b.v1 - b.v0) + 1e-7 * (magnitude + 1);
        b.u0 -= margin, b.v0 -= margin, b.u1 += margin, b.v1 += margin;
        if (nValid++ == 0)
            gu0 = b.u0, gv0 = b.v0, gu1 = b.u1, gv1 = b.v1;
        else
            gu0 = std::min(gu0, b.u0), gv0 = std::min(gv0, b.v0), gu1 = std::max(gu1, b.u1), gv1 = std::max(gv1, b.v1);
    }
    m_bGrid = true;
    if (nValid == 0)
        return KSystem::statusSuccess;
    const uint32_t n = std::clamp<uint32_t>((uint32_t)std::ceil(std::sqrt((double)nValid)), 1, 2048);
    m_nCells = n;
    m_u0 = gu0, m_v0 = gv0;
    m_fpScaleU = n / (gu1 - gu0), m_fpScaleV = n / (gv1 - gv0);
    // Two passes: the counts of every cell, then the triangles in index
    // order.
    if (m_offsets.Resize(n * n + 1) != 0)
        return Fail();
    uint64_t nEntries = 0;
    for (int pass = 0; pass < 2; ++pass)
    {
        for (uint32_t t = 0; t < r->m_nPrimitives; ++t)
        {
            const Box &b = boxes[t];
            if (!(b.u1 >= b.u0))
                continue;
            const uint32_t i0 = Cell(b.u0, m_u0, m_fpScaleU), i1 = Cell(b.u1, m_u0, m_fpScaleU);
            const uint32_t j0 = Cell(b.v0, m_v0, m_fpScaleV), j1 = Cell(b.v1, m_v0, m_fpScaleV);
            if (pass == 0)
            {
                nEntries += (uint64_t)(i1 - i0 + 1) * (j1 - j0 + 1);
                if (nEntries > maxEntries)
                    return Fail();
                for (uint32_t j = j0; j <= j1; ++j)
                    for (uint32_t i = i0; i <= i1; ++i)
                        ++m_offsets[j * n + i + 1];
            }
            else
                for (uint32_t j = j0; j <= j1; ++j)
                    for (uint32_t i = i0; i <= i1; ++i)
                        m_triangles[m_offsets[j * n + i]++] = t;
        }
        if (pass == 0)
        {
            if (m_triangles.Resize((uint32_t)nEntries) != 0)
                return Fail();
            // Offset c becomes the start of cell c, the cursor of the
            // second pass, which leaves it at the cell's end.
            for (uint32_t c = 0; c < n * n; ++c)
                m_offsets[c + 1] += m_offsets[c];
        }
    }
    // Back to the starts: the end of cell c - 1 is the start of cell c.
    for (uint32_t c = n * n - 1; c > 0; --c)
        m_offsets[c] = m_offsets[c - 1];
    m_offsets[0] = 0;
    return KSystem::statusSuccess;
}

int K3DMeshSurfaceGrid::Fail()
{
    m_bGrid = false;
    m_nCells = 0;
    m_offsets.ReleaseBuffer();
    m_triangles.ReleaseBuffer();
    return KSystem::statusFailed;
}

uint32_t K3DMeshSurfaceGrid::Cell(double x, double x0, double fpScale) const
{
    const double c = std::floor((x - x0) * fpScale);
    return c <= 0 ? 0 : (c >= m_nCells - 1 ? m_nCells - 1 : (uint32_t)c);
}

int K3DMeshSurfaceGrid::GetSurfacePoint(KSystem::KArray<K3DModelBuffer::SurfacePoint> &points, float u, float v) const
{
    if (m_pModel == nullptr)
        return 0;
    if (!m_bGrid)
        return m_pModel->GetSurfacePoint(points, m_iMesh, u, v);
    const K3DModelBuffer::MeshRecord *r = SurfaceMesh(*m_pModel, m_iMesh);
    if (r == nullptr || m_nCells == 0 || !std::isfinite(u) || !std::isfinite(v))
        return 0;
    // Outside the grid no triangle holds the point.
    const double fu = (u - m_u0) * m_fpScaleU, fv = (v - m_v0) * m_fpScaleV;
    if (!(fu >= 0 && fv >= 0 && fu <= m_nCells && fv <= m_nCells))
        return 0;
    const uint32_t c = Cell(u, m_u0, m_fpScaleU) + Cell(v, m_v0, m_fpScaleV) * m_nCells;
    for (uint32_t e = m_offsets[c]; e < m_offsets[c + 1]; ++e)
        if (const int nFound = AppendIfHolding(points, *m_pModel, *r, m_triangles[e], u, v))
            return nFound > 0 ? 1 : 0;
    return 0;
}

// Texture projection ----------------------------------------------------------------

K3DModelBuffer::ProjectMeshTextureProc::ProjectMeshTextureProc(const K3DMeshSurfaceGrid &grid,
                                                               const ProjectionParameter &parameter,
                                                               const K3DFloatVector &vLight, const Buffer buffers[3],
                                                               K3DCollider &collider,
                                                               K3DBakeProgressInterface *pProgress)
    : m_grid(grid), m_parameter(parameter), m_vLight(vLight), m_collider(collider), m_pProgress(pProgress),
      m_nRows((uint32_t)buffers[0].height)
{
    for (int i = 0; i < 3; ++i)
        m_buffers[i] = buffers[i];
}

bool K3DModelBuffer::ProjectMeshTextureProc::NextWork(void *pContext)
{
    if (m_bAbort.load() || m_nNextRow >= m_nRows)
        return false;
    Context &context = *static_cast<Context *>(pContext);
    const uint32_t width = (uint32_t)m_buffers[0].width;
    context.nRow = m_nNextRow;
    context.nFirst = m_nNextTexel;
    // Toward the end a piece is a share of the texels left, so the workers'
    // last pieces end close together.
    const uint64_t nLeft = (uint64_t)(m_nRows - m_nNextRow) * width - m_nNextTexel;
    const uint32_t nPiece = (uint32_t)std::clamp<uint64_t>(nLeft / KSystem::KParallelProcedure::MaxParts,
                                                           texelsInLastPieces, texelsPerPiece);
    context.nEnd = width - m_nNextTexel > nPiece ? m_nNextTexel + nPiece : width;
    m_nNextTexel = context.nEnd;
    if (m_nNextTexel == width)
    {
        m_nNextTexel = 0;
        ++m_nNextRow;
    }
    return true;
}

void K3DModelBuffer::ProjectMeshTextureProc::DoWork(void *pContext)
{
    Context &context = *static_cast<Context *>(pContext);
    const uint32_t y = context.nRow, width = (uint32_t)m_buffers[0].width;
    for (uint32_t x = context.nFirst; x < context.nEnd && !m_bAbort.load(); ++x)
    {
        ProjectTexel(context, x, y);
        if (!ReportProgress(context, width * y + x))
            return;
    }
}

bool K3DModelBuffer::ProjectMeshTextureProc::ReportProgress(Context &context, uint32_t nDone)
{
    if (m_pProgress == nullptr)
        return true;
    // The shared timer is read under the procedure's lock, which every
    // worker taking it for every texel would hand from processor to
    // processor all the time; each worker looks at it only once its own
    // timer shows a millisecond since it last did.
    if (context.sinceProgressCheck.GetTimeAsDouble() < 1)
        return !m_bAbort.load();
    context.sinceProgressCheck.SetTime(0);
    // The timer and the callback are shared by every worker: one at a time.
    m_csWork.Lock();
    bool bGoOn = !m_bAbort.load();
    if (bGoOn && m_timer.GetTimeAsDouble() > 10)
    {
        bGoOn = m_pProgress->OnBakeProgress(nDone, (uint32_t)m_buffers[0].width * m_nRows);
        if (bGoOn)
            m_timer.SetTime(0);
        else
            m_bAbort.store(true);
    }
    m_csWork.Unlock();
    return bGoOn;
}

void K3DModelBuffer::ProjectMeshTextureProc::ProjectTexel(Context &context, uint32_t x, uint32_t y)
{
    context.points.Resize(0);
    if (!m_grid.GetSurfacePoint(context.points, (float)x, (float)y))
        return;
    const SurfacePoint &point = context.points[context.points.GetLength() - 1];
    const K3DFloatVector nb = Normalized(point.vNormal);
    const K3DFloatVector vStart = Sum(point.vPosition, Scaled(nb, m_parameter.fpDepthInFront));
    const K3DFloatVector vEnd = Sum(point.vPosition, Scaled(nb, -(double)m_parameter.fpDepthBehind));
    K3DCollisionHitInfo hit;
    if (!SweepWithin(m_collider, vStart, vEnd, m_parameter.fpSweepRadius, hit))
        return;
    CompleteHit(hit, context.sampler);
    uint32_t rgb = KGLColorMulAdd(hit.rgbColor, hit.rgbColor2).Apply(hit.samples.rgbDiffusion) | 0xFF000000u;
    if ((m_parameter.nFlags & ProjectionParameter::flagApplyLight) != 0)
        rgb = LightColor(rgb, hit, nb, m_vLight, m_parameter.fpDiffuseFactor, m_parameter.fpAmbient);
    WritePixel(m_buffers[0], x, y, rgb);
    if (m_buffers[1].pPixels != nullptr)
        WritePixel(m_buffers[1], x, y, hit.samples.rgbLuminous);
    if (m_buffers[2].pPixels != nullptr)
        WritePixel(m_buffers[2], x, y, EncodeNormal(hit, nb, point));
}

uint32_t K3DModelBuffer::ProjectMeshTextureProc::LightColor(uint32_t rgbColor, const K3DCollisionHitInfo &hit,
                                                            const K3DFloatVector &nb, const K3DFloatVector &L,
                                                            float fpDiffuseFactor, float fpAmbient)
{
    const K3DFloatVector n = HitNormal(hit);
    const double F = Dot(n, L), d = Dot(n, nb);
    const K3DFloatVector R = Sum(L, Scaled(n, -2 * F));
    // Only hit surfaces facing the way the baked one faces are lit, from
    // either side of the light.
    const double D = d > 0 ? std::fabs(F) : (d < 0 ? 0.0 : std::max(0.0, -F));
    const double S = std::max(0.0, Dot(R, nb));
    double specular, diffuse;
    if (hit.pMaterial != nullptr)
    {
        const K3DSurfaceAttribute &a = hit.pMaterial->FaceAttribute();
        specular = std::pow(S, 256.0 / std::max(1, a.nSpecularSize)) * a.nSpecular / 256.0;
        diffuse = a.nDiffusion * (double)fpDiffuseFactor / 256.0 * D;
    }
    else
    {
        specular = S * S;
        diffuse = D * fpDiffuseFactor;
    }
    const double lit = std::min(diffuse + fpAmbient, 1.0), spec = std::min(specular, 1.0);
    // A negative ambient or level would turn the products below negative.
    const uint32_t a = (uint32_t)std::clamp(std::floor(lit * 256), 0.0, 256.0);
    const uint32_t g = (uint32_t)std::clamp(std::floor(spec * 256), 0.0, 256.0);
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8)
        out |= ((((rgbColor >> shift) & 0xFF) * a) >> 8) << shift;
    const uint32_t grey = g * 255 / 256;
    return kglAddColorSaturated(out, grey * 0x010101u) | 0xFF000000u;
}

uint32_t K3DModelBuffer::ProjectMeshTextureProc::EncodeNormal(const K3DCollisionHitInfo &hit, const K3DFloatVector &nb,
                                                              const SurfacePoint &point)
{
    K3DFloatVector n = HitNormal(hit);
    if (Dot(n, nb) < 0)
        n = Scaled(n, -1);
    const K3DFloatVector T = Normalized(point.vTangent), B = Normalized(point.vBinormal);
    K3DFloatVector N = Cross(T, B);
    if (Dot(N, nb) < 0)
        N = Scaled(N, -1);
    return 0xFF000000u | (uint32_t)EncodeComponent(Dot(n, T)) << 16 | (uint32_t)EncodeComponent(-Dot(n, B)) << 8 |
           EncodeComponent(Dot(n, N));
}

int K3DModelBuffer::ProjectMeshTexture(const ProjectionParameter &parameter, K3DCollider *pCollider,
                                       K3DBakeProgressInterface *pProgress)
{
    // The mesh is checked before anything is locked: a mesh the lookup
    // cannot read would leave every texel untouched.
    if (parameter.pTarget == nullptr || pCollider == nullptr || SurfaceMesh(*this, parameter.iMesh) == nullptr)
        return KSystem::statusFailed;
    KGLImageObject *images[3] = {parameter.pTarget, parameter.pLuminous, parameter.pNormal};
    ProjectMeshTextureProc::Buffer buffers[3];
    // Every lock taken is released below, in the reverse order.
    bool bLocked = true;
    for (int i = 0; i < 3 && bLocked; ++i)
        if (images[i] != nullptr)
            bLocked = LockImage(images[i], buffers[i], i == 0 ? 0 : buffers[0].width, buffers[0].height);

    int nResult = KSystem::statusFailed;
    if (bLocked)
    {
        // Normalised once, before the workers start, into a copy.
        K3DFloatVector vLight(parameter.vLightDirection[0], parameter.vLightDirection[1], parameter.vLightDirection[2]);
        if ((parameter.nFlags & ProjectionParameter::flagApplyLight) != 0)
            vLight = Normalized(vLight);
        // A grid that cannot be had leaves the lookups linear, with the
        // same results.
        K3DMeshSurfaceGrid grid;
        (void)grid.Build(*this, parameter.iMesh);
        ProjectMeshTextureProc proc(grid, parameter, vLight, buffers, *pCollider, pProgress);
        K3DBakeTextureLocks textures;
        ProjectMeshTextureProc::Context contexts[KSystem::KParallelProcedure::MaxParts];
        void *pContexts[KSystem::KParallelProcedure::MaxParts];
        for (uint32_t i = 0; i < KSystem::KParallelProcedure::MaxParts; ++i)
        {
            contexts[i].sampler.Attach(&textures);
            pContexts[i] = &contexts[i];
        }
        proc.Execute(pContexts, WorkerCount());
        textures.Release();
        if (!proc.IsAborted())
        {
            const uint32_t nTexels = (uint32_t)buffers[0].width * (uint32_t)buffers[0].height;
            if (pProgress != nullptr)
                (void)pProgress->OnBakeProgress(nTexels, nTexels);
            nResult = KSystem::statusSuccess;
        }
    }
    for (int i = 2; i >= 0; --i)
        if (buffers[i].pPixels != nullptr)
            images[i]->UnlockBuffer(lockReadWrite);
    return nResult;
}

// Texture locks of a bake ---------------------------------------------------------

bool K3DBakeTextureLocks::Sampler::SampleImage(uint32_t *pColor, const K3DSurfaceAttribute &attribute, double u,
                                               double v, KGLImageObject *pImage)
{
    if (pImage == nullptr || m_pLocks == nullptr)
        return K3DMaterial::SampleTextureImage(pColor, attribute, u, v, pImage);
    const Entry *pEntry = nullptr;
    for (uint32_t i = 0; i < m_nCached && pEntry == nullptr; ++i)
        if (m_cache[i]->pImage == pImage)
            pEntry = m_cache[i];
    if (pEntry == nullptr)
    {
        pEntry = m_pLocks->Find(pImage);
        if (pEntry == nullptr)
            return K3DMaterial::SampleTextureImage(pColor, attribute, u, v, pImage);
        // The newest entry replaces the oldest once the cache is full.
        if (m_nCached < cacheSize)
            m_cache[m_nCached++] = pEntry;
        else
        {
            for (uint32_t i = 1; i < cacheSize; ++i)
                m_cache[i - 1] = m_cache[i];
            m_cache[cacheSize - 1] = pEntry;
        }
    }
    if (pEntry->pPixels == nullptr)
        return K3DMaterial::SampleTextureImage(pColor, attribute, u, v, pImage);
    return K3DMaterial::SampleLockedTexture(pColor, attribute, u, v, pEntry->pPixels, pEntry->locked);
}

const K3DBakeTextureLocks::Entry *K3DBakeTextureLocks::Find(KGLImageObject *pImage)
{
    if (pImage == nullptr)
        return nullptr;
    KSystem::KCriticalSectionLock lock(&m_cs);
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
        if (m_entries[i]->pImage == pImage)
            return m_entries[i];
    // Without room for an entry the image is sampled as it always was.
    Entry *pEntry = new (std::nothrow) Entry;
    if (pEntry == nullptr)
        return nullptr;
    if (m_entries.Add(pEntry) < 0)
    {
        delete pEntry;
        return nullptr;
    }
    pEntry->pImage = pImage;
    KGLImageInfo locked;
    const uint8_t *pPixels = pImage->LockBuffer(&locked, lockRead, nullptr);
    if (pPixels != nullptr)
    {
        // The plain sample reads the image's size from its information, the
        // smoothed one from the lock's: the locked pixels serve both only
        // where the two agree.
        KGLImageInfo info;
        if (pImage->GetImageInfo(&info) == 0 && info.width == locked.width && info.height == locked.height &&
            info.depth == locked.depth)
        {
            pEntry->pPixels = pPixels;
            pEntry->locked = locked;
        }
        else
            pImage->UnlockBuffer(lockRead);
    }
    return pEntry;
}

void K3DBakeTextureLocks::Release()
{
    KSystem::KCriticalSectionLock lock(&m_cs);
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
    {
        if (m_entries[i]->pPixels != nullptr)
            m_entries[i]->pImage->UnlockBuffer(lockRead);
        delete m_entries[i];
    }
    m_entries.RemoveAll();
}

uint32_t K3DBakeTextureLocks::GetLockedCount()
{
    KSystem::KCriticalSectionLock lock(&m_cs);
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
        n += m_entries[i]->pPixels != nullptr ? 1 : 0;
    return n;
}

// Vertex illumination ---------------------------------------------------------------

K3DModelBuffer::GlobalIlluminationProc::GlobalIlluminationProc(const IlluminationParameter &parameter,
                                                               const K3DFloatVector4 *pPositions,
                                                               const K3DFloatVector4 *pNormals, uint32_t nVertices,
                                                               Color3D *pResults, K3DCollider &collider,
                                                               K3DBakeProgressInterface *pProgress)
    : m_parameter(parameter), m_pPositions(pPositions), m_pNormals(pNormals), m_nVertices(nVertices),
      m_pResults(pResults), m_collider(collider), m_pProgress(pProgress)
{}

bool K3DModelBuffer::GlobalIlluminationProc::NextWork(void *pContext)
{
    if (m_bAbort.load())
        return false;
    // Called with the procedure's lock held, from whichever worker asks.
    if (m_pProgress != nullptr && m_timer.GetTimeAsDouble() > 10)
    {
        if (!m_pProgress->OnBakeProgress(m_nNext, m_nVertices))
        {
            m_bAbort.store(true);
            return false;
        }
        m_timer.SetTime(0);
    }
    if (m_nNext >= m_nVertices)
        return false;
    static_cast<Context *>(pContext)->iVertex = m_nNext++;
    return true;
}

K3DFloatVector K3DModelBuffer::GlobalIlluminationProc::SampleDirection(uint32_t &nState)
{
    nState = nState * 251u + 9685387u;
    const double v = (double)(nState >> 8) * (1.0 / 16777216.0);
    const double theta = (2 - 2 * std::sqrt(1 - v)) * kPi / 4;
    nState = nState * 251u + 9685387u;
    const double phi = (double)(int32_t)nState * kPi * (1.0 / 2147483648.0);
    double sinTheta, cosTheta, sinPhi, cosPhi;
    SinCos(theta, sinTheta, cosTheta);
    SinCos(phi, sinPhi, cosPhi);
    return K3DFloatVector((float)(cosPhi * sinTheta), (float)(sinPhi * sinTheta), (float)cosTheta);
}

Color3D K3DModelBuffer::GlobalIlluminationProc::ResultColors(const IlluminationParameter &parameter, uint32_t nHits,
                                                             const double light[3])
{
    const double n = parameter.nSamples;
    // Clamped: a strength above 1 would make the grey term negative.
    const double occ = std::clamp(parameter.fpOcclusionStrength / n * nHits, 0.0, 1.0);
    const uint32_t nGrey = (uint32_t)std::floor((1 - occ) * 256) * 255 / 256;
    const uint32_t rgbMul =
        kglAddColorSaturated(nGrey * 0x01010101u, K3DPackedColor(parameter.rgbOcclusion) * occ) | 0xFF000000u;
    uint32_t rgbAdd = 0;
    for (int c = 0; c < 3; ++c)
    {
        const double x = light[c] * parameter.fpGatherIntensity / n;
        const double r = std::isnan(x) ? 0.0 : std::clamp(std::round(x), 0.0, 255.0);
        rgbAdd |= (uint32_t)r << (16 - 8 * c);
    }
    return Color3D(rgbMul, rgbAdd);
}

void K3DModelBuffer::GlobalIlluminationProc::DoWork(void *pContext)
{
    Context &context = *static_cast<Context *>(pContext);
    const uint32_t i = context.iVertex;
    const IlluminationParameter &p = m_parameter;
    const K3DFloatVector4 &v = m_pPositions[i], &nv = m_pNormals[i];
    const K3DFloatVector P = Sum(Apply(p.rotation, v.x, v.y, v.z), p.vTranslation);
    const K3DFloatVector N = Normalized(Apply(p.rotation, nv.x, nv.y, nv.z));
    K3DFloatMatrix basis(1, 1, 1);
    basis.RotateForDirection(N);
    const K3DFloatVector O = Sum(P, Scaled(N, p.fpSweepRadius));
    uint32_t nState = context.random.GetState(), nHits = 0;
    double light[3] = {0, 0, 0};
    for (uint32_t s = 0; s < p.nSamples; ++s)
    {
        const K3DFloatVector d = SampleDirection(nState);
        const K3DFloatVector vEnd = Sum(O, Scaled(Apply(basis, d.x, d.y, d.z), p.fpRayLength));
        K3DCollisionHitInfo hit;
        if (!SweepWithin(m_collider, O, vEnd, p.fpSweepRadius, hit))
            continue;
        CompleteHit(hit, context.sampler);
        ++nHits;
        if (hit.pMaterial == nullptr)
            continue;
        const K3DSurfaceAttribute &a = hit.pMaterial->FaceAttribute();
        for (int c = 0; c < 3; ++c)
            light[c] += (double)((hit.samples.rgbLuminous >> (16 - 8 * c)) & 0xFF) * hit.samples.fpLuminousApply;
        if (a.nEmission != 0)
        {
            const uint32_t rgb = (hit.samples.nFlags & K3DMaterialSample::sampleDiffusion) != 0
                                     ? a.colorBase.Apply(hit.samples.rgbDiffusion)
                                     : a.colorBase.rgbAdd;
            const double e = std::min(a.nEmission, 256) / 256.0;
            for (int c = 0; c < 3; ++c)
                light[c] += ((rgb >> (16 - 8 * c)) & 0xFF) * e;
        }
    }
    context.random.SetState(nState);
    m_pResults[i] = ResultColors(p, nHits, light);
}

int K3DModelBuffer::BakeGlobalIllumination(const IlluminationParameter &parameter, K3DCollider *pCollider,
                                           K3DBakeProgressInterface *pProgress)
{
    K3DVertexBufferInterface *pBuffer = parameter.pVertexBuffer;
    if (pBuffer == nullptr || pCollider == nullptr || parameter.nSamples == 0)
        return KSystem::statusFailed;
    K3DVertexBufferInterface::MeshInfo info;
    std::memset(static_cast<void *>(&info), 0, sizeof(info));
    if (pBuffer->GetMeshInfoAt(info, parameter.iMesh, 0, 0, 0) != 0)
        return KSystem::statusFailed;
    const uint32_t nVertices = info.countVertex;
    const uint64_t nIndices = (uint64_t)K3DVerticesPerPrimitive(info.typeMesh) * info.countPrimitive;
    if (nVertices == 0 || nIndices > 0xFFFFFFFFu)
        return KSystem::statusFailed;
    // The arrays check their byte sizes in 64 bits and fail as a whole.
    KSystem::KArray<K3DFloatVector4> positions, normals;
    KSystem::KArray<Color3D> results;
    if (positions.Resize(nVertices) != 0 || normals.Resize(nVertices) != 0 || results.Resize(nVertices) != 0)
        return KSystem::statusFailed;
    K3DVertexBufferInterface::MeshInfo copy;
    std::memset(static_cast<void *>(&copy), 0, sizeof(copy));
    copy.pvVertex = positions.GetBuffer();
    copy.pvNormal = normals.GetBuffer();
    if (pBuffer->GetMeshInfoAt(copy, parameter.iMesh, nVertices, 0, 0) != 0 || copy.countVertex != nVertices)
        return KSystem::statusFailed;

    KovaraCL::KCLRandomizer states[KSystem::KParallelProcedure::MaxParts];
    g_pfnBakeSeed(states, KSystem::KParallelProcedure::MaxParts);
    K3DBakeTextureLocks textures;
    GlobalIlluminationProc::Context contexts[KSystem::KParallelProcedure::MaxParts];
    void *pContexts[KSystem::KParallelProcedure::MaxParts];
    for (uint32_t i = 0; i < KSystem::KParallelProcedure::MaxParts; ++i)
    {
        contexts[i].random = states[i];
        contexts[i].sampler.Attach(&textures);
        pContexts[i] = &contexts[i];
    }
    GlobalIlluminationProc proc(parameter, positions.GetBuffer(), normals.GetBuffer(), nVertices, results.GetBuffer(),
                                *pCollider, pProgress);
    proc.Execute(pContexts, WorkerCount());
    textures.Release();
    if (proc.IsAborted())
        return KSystem::statusFailed;
    if (pProgress != nullptr)
        (void)pProgress->OnBakeProgress(nVertices, nVertices);
    return pBuffer->UpdateIndexedPrimitiveList(parameter.iMesh, 0, (uint32_t)nIndices, nVertices, nullptr, nullptr,
                                               nullptr, results.GetBuffer(), nullptr);
}

} // namespace KovaraGL
