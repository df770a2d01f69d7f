// The polyhedron generator: the shape table and the face builder.
#include "threed/procedural/k3d_polyhedron_mesh_controller.h"

#include "threed/composer/k3d_scene_composer.h"
#include "threed/geometry/k3d_geometry_limits.h"
#include "threed/procedural/k3d_generator_support.h"

#include <cmath>

// Builds one polygon or the faces of one solid into the first vertex buffer of an item. The
// parameter accessors only store settings, and Generate combines them into one matrix, picks a
// shape and hands its faces one at a time to BuildFace. Each face arrives as corners, corner
// normals, a face normal and a bevel factor; BuildFace derives its texture mapping, an optional
// bevel strip and the possibly swollen surface from them. The subdivided and truncated shapes take
// their faces from a sphere cached between calls. Face order, table order and winding are all
// significant, since selections are stored as indices and triangles are wound by corner order.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DPolyhedronMeshController, KovaraGL::K3DMeshBufferItemController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DPolyhedronMeshController::Face Face;
using namespace generator_support;

const double kPi = 3.141592653589793;

// The position of a name is the number held in m_nShape, so this order has to match the shape
// constants below: the fifth name is 4, shapeStar. Moving an entry makes a name build another
// solid.
const wchar_t *const kShapeNames[] = {L"triangle",
                                      L"squeare",
                                      L"pentagon",
                                      L"hexagon",
                                      L"star",
                                      L"tetrahedron",
                                      L"hexahedron",
                                      L"octahedron",
                                      L"dodecahedron",
                                      L"icosahedron",
                                      L"truncated_icosahedron",
                                      L"icosahedron_x4",
                                      L"truncated_icosahedron_x4"};
// Has to equal the length of kShapeNames, because the option helpers get the table as a bare
// pointer together with this count.
const int kShapeCount = 13;
// FaceUV tests the stored index against 1 for the cube layout, and any other value takes the
// orthogonal path.
const wchar_t *const kProjectionNames[] = {L"orthogonal", L"cube"};
const wchar_t *const kBevelNames[] = {L"no", L"flat", L"curved", L"cut_off"};

enum : int32_t
{
    shapeTriangle = 0,
    shapeSquare = 1,
    shapePentagon = 2,
    shapeHexagon = 3,
    shapeStar = 4,
    shapeTetrahedron = 5,
    shapeHexahedron = 6,
    shapeOctahedron = 7,
    shapeDodecahedron = 8,
    shapeIcosahedron = 9,
    shapeTruncated = 10,
    shapeIcosahedronX4 = 11,
    shapeTruncatedX4 = 12,
};

// Positions in kParameters. The accessors choose their member by these numbers, so a new parameter
// needs its row and its constant at the same place in both lists.
enum : int
{
    paramShapeType = 0,
    paramUVProjection = 1,
    paramBackFace = 2,
    paramPosition = 3,
    paramRotation = 4,
    paramZoom = 5,
    paramUVAtlas = 6,
    paramUVPosition = 7,
    paramUVScale = 8,
    paramBevelType = 9,
    paramBevelSize = 10,
    paramBevelDepth = 11,
    paramSwelling = 12,
    paramSwellDiv = 13,
};

const Desc kParameters[] = {
    {L"shape_type", K3DSceneComposer::typeString, 0x0C, L"形状", nullptr, 0, 0.0, 1.0},
    {L"uv_projection", K3DSceneComposer::typeString, 0x0C, L"UV投影", nullptr, 0, 0.0, 1.0},
    {L"back_face", K3DSceneComposer::typeBool, 0x0, L"面反転", nullptr, 0, 0.0, 1.0},
    {L"position", K3DSceneComposer::typeVector, 0x02, L"位置", nullptr, 0, 0.0, 1.0},
    {L"rotation", K3DSceneComposer::typeRotation, 0x0, L"回転", nullptr, 0, 0.0, 1.0},
    {L"zoom", K3DSceneComposer::typeScale, 0x0, L"サイズ", nullptr, 0, 0.0, 1.0},
    {L"uv_atlas", K3DSceneComposer::typeString, 0x05, L"アトラス画像参照", nullptr, 0, 0.0, 1.0},
    {L"uv_position", K3DSceneComposer::typeVector2, 0x0, L"UV位置", nullptr, 0, 0.0, 1.0},
    {L"uv_scale", K3DSceneComposer::typeVector2, 0x0, L"UVスケール", nullptr, 0, 0.0, 1.0},
    {L"bevel_type", K3DSceneComposer::typeString, 0x0C, L"ベベル", nullptr, 0, 0.0, 1.0},
    {L"bevel_size", K3DSceneComposer::typeReal, 0x40, L"ベベルサイズ", nullptr, 0, 0.0, 1.0},
    {L"bevel_depth", K3DSceneComposer::typeReal, 0x40, L"ベベル切込係数", nullptr, 0, 0.0, 2.0},
    {L"swelling", K3DSceneComposer::typeReal, 0x40, L"面膨らみ", nullptr, 0, -1.0, 1.0},
    {L"swell_div", K3DSceneComposer::typeInteger, 0x0, L"面分割", nullptr, 0, 0.0, 1.0},
};

// Vector arithmetic of the face builder, in single precision.
K3DFloatVector operator+(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

K3DFloatVector operator*(const K3DFloatVector &a, float s)
{
    return K3DFloatVector(a.x * s, a.y * s, a.z * s);
}

float Dot(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

K3DFloatVector Cross(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// Scaled to unit length; a zero vector stays.
K3DFloatVector Unit(const K3DFloatVector &a)
{
    // The root is taken in double and narrowed afterwards. The test on the next line keeps a zero
    // vector from being divided by zero, which matters when a corner coincides with the face
    // centre.
    const float l = static_cast<float>(std::sqrt(static_cast<double>(Dot(a, a))));
    return l > 0.0f ? K3DFloatVector(a.x / l, a.y / l, a.z / l) : a;
}

K3DFloatVector FromDoubles(double x, double y, double z)
{
    return K3DFloatVector((float)x, (float)y, (float)z);
}

// A flat face in y = 0 facing -Y.
void FlatFace(Face &face, uint32_t n, float factor)
{
    // Sets everything but the corners, which the caller has to fill in before BuildFace. The
    // corners must run in the same sense as those of a solid's face seen from -Y, since BuildFace
    // winds triangles by corner order alone.
    face.nCorners = n;
    for (uint32_t k = 0; k < n; ++k)
        face.normals[k] = K3DFloatVector(0.0f, -1.0f, 0.0f);
    face.normal = K3DFloatVector(0.0f, -1.0f, 0.0f);
    face.factor = factor;
}

// A solid's face: per-corner normals along the corners, the face normal
// from the first three corners (clockwise seen from outside).
void SolidFace(Face &face, const K3DFloatVector *pCorners, uint32_t n, float factor)
{
    face.nCorners = n;
    for (uint32_t k = 0; k < n; ++k)
    {
        face.corners[k] = pCorners[k];
        // Solids are centred on the origin, so the direction of a corner serves as its outward
        // normal, and faces that share a corner get the same one.
        face.normals[k] = Unit(pCorners[k]);
    }
    // For the cube's first face, (1,-1,1), (1,-1,-1), (-1,-1,-1), the edges are (-2,0,-2) and
    // (0,0,-2). Their cross product is (0,-4,0), which gives the outward normal (0,-1,0). Swapping
    // the operands would turn it inward.
    face.normal = Unit(Cross(face.corners[2] - face.corners[0], face.corners[1] - face.corners[0]));
    face.factor = factor;
}

// Cosine of an angle that opens towards 90 degrees as the sphere is divided more finely, so bevels
// get shallower. Level 0 gives 4/12 of pi, 60 degrees, and 0.5; level 1 gives 10/24 of pi, 75
// degrees, and about 0.259.
float GeodesicFactor(int nLevel)
{
    const double scale = std::ldexp(1.0, nLevel);
    return (float)std::cos((6.0 * scale - 2.0) * kPi / (12.0 * scale));
}

} // namespace

K3DPolyhedronMeshController::K3DPolyhedronMeshController()
    : K3DMeshBufferItemController(L"polyhedron"), m_nShape(shapeHexahedron), m_nProjection(0), m_nBevelType(bevelNo),
      m_bBackFace(0), m_position(0, 0, 0), m_zoom(1, 1, 1), m_rotation(1, 1, 1), m_atlasRect{0, 0, 1, 1},
      m_uvPosition(0, 0), m_uvScale(1, 1), m_bevelSize(0.1), m_bevelDepth(1.0), m_swelling(0.0), m_nSwellDiv(1),
      m_nCachedLevel(0), m_bSphereBuilt(0), m_bTruncatedBuilt(0)
{
    // Registered in table order, which is the order the param constants count in.
    for (const Desc &desc : kParameters)
        AddParameter(desc);
}

K3DPolyhedronMeshController::~K3DPolyhedronMeshController() = default;

NSLObject *K3DPolyhedronMeshController::CreateObject()
{
    return new K3DPolyhedronMeshController();
}

// Parameters ------------------------------------------------------------------------------

void K3DPolyhedronMeshController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    m = nIndex == paramRotation ? m_rotation : K3DMatrix(1, 1, 1);
}

void K3DPolyhedronMeshController::GetParameterVector(K3DVector &v, int nIndex)
{
    v = nIndex == paramPosition ? m_position : nIndex == paramZoom ? m_zoom : K3DVector(0, 0, 0);
}

double K3DPolyhedronMeshController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramBevelSize:
        return m_bevelSize;
    case paramBevelDepth:
        return m_bevelDepth;
    case paramSwelling:
        return m_swelling;
    default:
        return 0.0;
    }
}

int32_t K3DPolyhedronMeshController::GetParameterInteger(int nIndex)
{
    return nIndex == paramSwellDiv ? m_nSwellDiv : 0;
}

bool K3DPolyhedronMeshController::GetParameterBool(int nIndex)
{
    return nIndex == paramBackFace && m_bBackFace != 0;
}

const wchar_t *K3DPolyhedronMeshController::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramShapeType:
        return OptionText(kShapeNames, kShapeCount, m_nShape);
    case paramUVProjection:
        return OptionText(kProjectionNames, 2, m_nProjection);
    case paramBevelType:
        return OptionText(kBevelNames, 4, m_nBevelType);
    case paramUVAtlas:
        return ComposerText(m_atlasName);
    default:
        return nullptr;
    }
}

uint32_t K3DPolyhedronMeshController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    if (nIndex == paramUVPosition)
        return GetPairData(m_uvPosition, pBuffer, nSize);
    if (nIndex == paramUVScale)
        return GetPairData(m_uvScale, pBuffer, nSize);
    return 0;
}

void K3DPolyhedronMeshController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex == paramRotation)
        m_rotation = m;
}

void K3DPolyhedronMeshController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramPosition)
        m_position = v;
    else if (nIndex == paramZoom)
        m_zoom = v;
}

void K3DPolyhedronMeshController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramBevelSize)
        m_bevelSize = r;
    else if (nIndex == paramBevelDepth)
        m_bevelDepth = r;
    else if (nIndex == paramSwelling)
        m_swelling = r;
}

void K3DPolyhedronMeshController::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramSwellDiv)
        m_nSwellDiv = n;
}

void K3DPolyhedronMeshController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramBackFace)
        m_bBackFace = f ? 1 : 0;
}

void K3DPolyhedronMeshController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    switch (nIndex)
    {
    case paramShapeType:
        TakeOption(kShapeNames, kShapeCount, pwszText, m_nShape);
        break;
    case paramUVProjection:
        TakeOption(kProjectionNames, 2, pwszText, m_nProjection);
        break;
    case paramBevelType:
        TakeOption(kBevelNames, 4, pwszText, m_nBevelType);
        break;
    case paramUVAtlas: {
        // A null text is treated as an empty name, so the comparison and the assignment below
        // always have a string to work with.
        const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
        // An unchanged name returns before the lookup. A rectangle that has to be looked up again
        // under the same name is therefore refreshed by AttachComposition, not here.
        if (m_atlasName.Compare(pwszName) == 0)
            return;
        m_atlasName = pwszName;
        ResolveAtlasRect(this, m_atlasName, m_atlasRect);
        break;
    }
    default:
        break;
    }
}

uint32_t K3DPolyhedronMeshController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (nIndex == paramUVPosition)
        return SetPairData(m_uvPosition, pData, nSize);
    if (nIndex == paramUVScale)
        return SetPairData(m_uvScale, pData, nSize);
    return 0;
}

// Returns true only for parameters that offer a list of choices; for the others the array is left
// as it was.
bool K3DPolyhedronMeshController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    switch (nIndex)
    {
    case paramShapeType:
        AppendOptions(kShapeNames, kShapeCount, options);
        return true;
    case paramUVProjection:
        AppendOptions(kProjectionNames, 2, options);
        return true;
    case paramBevelType:
        AppendOptions(kBevelNames, 4, options);
        return true;
    case paramUVAtlas:
        EnumerateImageAssets(this, options);
        return true;
    default:
        return false;
    }
}

const wchar_t *K3DPolyhedronMeshController::GetParameterGroupName(int)
{
    return L"多角形・多面体";
}

uint32_t K3DPolyhedronMeshController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                        uint32_t nMask)
{
    const uint32_t nResult = K3DMeshBufferItemController::AttachComposition(pComposition, pSerializer, nMask);
    // Bit 0 of the mask triggers the lookup. It runs after the base class has handled the
    // attachment, and it repeats the lookup even though the name itself has not changed.
    if (nMask & 1)
        ResolveAtlasRect(this, m_atlasName, m_atlasRect);
    return nResult;
}

// Generation ------------------------------------------------------------------------------

void K3DPolyhedronMeshController::EnsureGeodesic(int32_t nLevel, bool bTruncated)
{
    // The sphere is kept for one level only. Going from truncated_icosahedron (level 0) to
    // icosahedron_x4 (level 1) starts again from the icosahedron and subdivides once; going on to
    // truncated_icosahedron_x4 reuses that sphere.
    if (!m_bSphereBuilt || m_nCachedLevel != nLevel)
    {
        m_sphere.ResetToIcosahedron();
        for (int32_t i = 0; i < nLevel; ++i)
            m_sphere.Subdivide();
        m_nCachedLevel = nLevel;
        m_bSphereBuilt = 1;
        // The truncated solid is derived from the sphere, so a new sphere makes it stale. Without
        // this reset a change of level would go on drawing the old polygons.
        m_bTruncatedBuilt = 0;
    }
    // Built only on request, so the plain subdivided shape does not pay for it. It must come after
    // the sphere block, whose result it reads.
    if (bTruncated && !m_bTruncatedBuilt)
    {
        m_truncated.BuildFrom(m_sphere);
        m_bTruncatedBuilt = 1;
    }
}

K2DFloatVector K3DPolyhedronMeshController::UVMapping::Map(const K3DFloatVector &p) const
{
    K2DFloatVector uv;
    uv.x = Dot(U, p) + ou;
    uv.y = Dot(V, p) + ov;
    return uv;
}

// Fills an affine map from a position in shape space to texture coordinates. BuildFace calls it
// before it insets the corners, so the bounds are those of the full face and a bevel does not
// rescale the texture.
void K3DPolyhedronMeshController::FaceUV(const Face &face, UVMapping &uv) const
{
    const K3DFloatVector &F = face.normal;
    if (m_nProjection == 1)
    {
        // The tiles of a 4 x 3 cross, by the axis the face looks along.
        const float s = 0.70710677f;
        const float sixth = 0.16666667f;
        // Tiles are 1/4 wide and 1/3 high and fit coordinates from -1 to 1. These defaults are the
        // -Z tile: x from -1 to 1 gives u from 0.25 to 0.5, and y gives v from 1/3 to 2/3. The
        // branches below replace only what differs, which is why the -Z branch is empty. The last
        // branch takes +X and also faces with no axis component beyond 0.7071, such as those of
        // the octahedron.
        uv.U = K3DFloatVector(0.125f, 0, 0), uv.ou = 0.375f;
        uv.V = K3DFloatVector(0, sixth, 0), uv.ov = 0.5f;
        if (F.y < -s)
            uv.V = K3DFloatVector(0, 0, -sixth), uv.ov = sixth;
        else if (F.y > s)
            uv.V = K3DFloatVector(0, 0, -sixth), uv.ov = 0.8333334f;
        else if (F.z < -s)
            ;
        else if (F.z > s)
            uv.U = K3DFloatVector(-0.125f, 0, 0), uv.ou = 0.875f;
        else if (F.x < -s)
            uv.U = K3DFloatVector(0, 0, -0.125f), uv.ou = 0.125f;
        else
            uv.U = K3DFloatVector(0, 0, 0.125f), uv.ou = 0.625f;
    }
    else
    {
        // Seen along the face normal, the corners' bounds (at least the unit
        // square around the axis) scaled into the unit square.
        K3DFloatMatrix view(1.0, 1.0, 1.0);
        // The first two rows of the turned matrix become the texture axes, so u and v are measured
        // in the plane of the face.
        view.RotateForVector(-F);
        uv.U = K3DFloatVector(view.m00, view.m01, view.m02);
        uv.V = K3DFloatVector(view.m10, view.m11, view.m12);
        // Starting from the unit square keeps the span at 1 or more. The division below can then
        // not be by zero, and a small face keeps its size in the texture instead of being
        // stretched to fill it.
        float umin = -0.5f, umax = 0.5f, vmin = -0.5f, vmax = 0.5f;
        for (uint32_t k = 0; k < face.nCorners; ++k)
        {
            const float u = Dot(uv.U, face.corners[k]), v = Dot(uv.V, face.corners[k]);
            umin = u < umin ? u : umin, umax = u > umax ? u : umax;
            vmin = v < vmin ? v : vmin, vmax = v > vmax ? v : vmax;
        }
        // One scale for both directions, taken from the larger extent, keeps the proportions of
        // the face.
        const float span = (umax - umin) > (vmax - vmin) ? (umax - umin) : (vmax - vmin);
        const float w = 1.0f / span;
        uv.U = uv.U * w, uv.V = uv.V * w;
        // The middle of the bounds goes to the middle of the square (the
        // offset is half the bounds' sum: the whole sum would push faces
        // with lopsided bounds out of the square).
        uv.ou = 0.5f - (umax + umin) * w * 0.5f;
        // With bounds from -0.5 to 1.5 the span is 2 and w is 0.5, so the offset is 0.5 - 1 * 0.5
        // * 0.5 = 0.25. The ends then land on 0 and 1.
        uv.ov = 0.5f - (vmax + vmin) * w * 0.5f;
    }
    // Into the atlas rectangle.
    const float sw = (float)(m_uvScale.x * m_atlasRect[2]), sh = (float)(m_uvScale.y * m_atlasRect[3]);
    // Both the axes and the offsets are scaled before the corner of the rectangle is added, so the
    // UV scale works from that corner. With a rectangle at 0.5 of width 0.5 and a scale of 1, u =
    // 0.375 becomes 0.6875.
    uv.U = uv.U * sw, uv.V = uv.V * sh;
    uv.ou = uv.ou * sw + (float)m_atlasRect[0];
    uv.ov = uv.ov * sh + (float)m_atlasRect[1];
}

// Needs m_shape, which Generate sets before the first face. The position is added after the
// matrix, so neither zoom nor rotation moves it.
K3DFloatVector4 K3DPolyhedronMeshController::Place(const K3DFloatVector &p) const
{
    K3DFloatVector q;
    m_shape.TransformVector(q, p);
    return Point4(q.x + (float)m_position.x, q.y + (float)m_position.y, q.z + (float)m_position.z);
}

// Directions take no position offset. With back_face set the normal is negated here, and the index
// lists in BuildFace reverse their winding to match; the two have to change together.
K3DFloatVector4 K3DPolyhedronMeshController::Turn(const K3DFloatVector &n) const
{
    K3DFloatVector q;
    m_shape.TransformVector(q, m_bBackFace ? -n : n);
    return Point4(q.x, q.y, q.z);
}

// Emits one face as up to two primitives: a bevel strip around the edge, then rings of quads that
// close on a centre vertex. It overwrites face.corners when a bevel is on, so callers must refill
// the corners before every call.
void K3DPolyhedronMeshController::BuildFace(K3DVertexBufferInterface *pBuffer, Face &face)
{
    const uint32_t n = face.nCorners;
    if (n < 3)
        return;
    // Values of 1 or less, negative ones included, give a single ring, which is a plain fan around
    // the centre.
    const uint64_t D = m_nSwellDiv > 1 ? (uint64_t)m_nSwellDiv : 1;
    // Each ring step has n quads of 6 indices and the fan has n triangles of 3. A pentagon with D
    // = 3 needs 5 * (12 + 3) = 75 indices and 5 * 3 + 1 = 16 vertices. D is 64 bits wide so that a
    // huge division count cannot wrap round before the limit check.
    const uint64_t nFaceIndices = n * (6 * (D - 1) + 3);
    const uint64_t nFaceVertices = n * D + 1;
    // A face that cannot be held is skipped with its strip.
    if (!k3dFitsPrimitiveCaps(nFaceVertices, nFaceIndices))
        return;
    // The average of the corners is taken before the inset. It is the apex of the fan and the
    // point the corners are drawn towards.
    K3DFloatVector C(0, 0, 0);
    for (uint32_t k = 0; k < n; ++k)
        C = C + face.corners[k];
    C = C * (1.0f / (float)n);
    UVMapping uv;
    FaceUV(face, uv);
    const Color3D white(0xFFFFFFFFu, 0);

    if (m_nBevelType != bevelNo)
    {
        K3DVertexBufferInterface::PrimitiveBuffer strip{};
        // The strip has two rings of n vertices and n quads: 8 vertices and 24 indices for a cube
        // face. With cut_off, or when the reservation fails, no strip is written, yet the corners
        // are still inset below.
        const bool bStrip = m_nBevelType != bevelCutOff && ReservePrimitive(pBuffer, strip, 4, 6 * n, 2 * n) == 0;
        // Sized for the star, whose 10 corners are the most any shape here passes in; a face with
        // more corners needs a larger array.
        K3DFloatVector Q[10];
        const float fSize = (float)m_bevelSize;
        for (uint32_t k = 0; k < n; ++k)
        {
            // The original corner is saved before it is overwritten, because the strip runs from
            // the old outline to the new one. With size 0.1 the square's corner (1,0,1) lies 1.414
            // from the centre and moves to about (0.929,0,0.929).
            Q[k] = face.corners[k];
            face.corners[k] = face.corners[k] - Unit(face.corners[k] - C) * fSize;
        }
        if (bStrip)
        {
            const float b = m_nBevelType == bevelCurved ? fSize * 0.66667f : fSize;
            // How far the outer ring sinks below the original corner. For the hexagon, size 0.1,
            // depth 1 and factor 0.5 give 0.05 when flat and about 0.033 when curved.
            const float d = b * (float)m_bevelDepth * face.factor;
            for (uint32_t k = 0; k < n; ++k)
            {
                // Sinks against the corner normal. Flat shapes have the normal -Y, so their
                // outline moves towards +Y, behind the face.
                const K3DFloatVector outer = Q[k] - face.normals[k] * d;
                strip.pvVertex[k] = Place(outer);
                strip.pvNormal[k] = Turn(face.normals[k]);
                strip.pvUVMap[k] = uv.Map(outer);
                strip.pColor[k] = white;
                strip.pvVertex[n + k] = Place(face.corners[k]);
                // For a curved bevel the inner ring takes the face normal, the same as the outer
                // ring of the surface built below, so shading runs on without a visible edge.
                // Otherwise both rings share the corner normal.
                strip.pvNormal[n + k] = Turn(m_nBevelType == bevelCurved ? face.normal : face.normals[k]);
                strip.pvUVMap[n + k] = uv.Map(face.corners[k]);
                strip.pColor[n + k] = white;
            }
            uint32_t *pIndex = strip.pIndexedList;
            for (uint32_t k = 0; k < n; ++k)
            {
                // Wraps from the last corner to the first, which closes the strip.
                const uint32_t g = (k + 1) % n;
                const uint32_t front[6] = {k, n + k, n + g, k, n + g, g};
                const uint32_t back[6] = {k, n + g, n + k, k, g, n + g};
                for (int j = 0; j < 6; ++j)
                    *pIndex++ = m_bBackFace ? back[j] : front[j];
            }
            pBuffer->AddPrimitiveBuffer(nullptr, 0, 4, strip, 6 * n, 2 * n);
        }
    }

    K3DVertexBufferInterface::PrimitiveBuffer arrays{};
    // The reservation comes before any write, since the loops below fill the arrays directly up to
    // the counts computed above.
    if (ReservePrimitive(pBuffer, arrays, 4, nFaceIndices, nFaceVertices) != 0)
        return;
    const uint32_t nRings = (uint32_t)D;
    const float swelling = (float)m_swelling;
    const K3DFloatVector F = face.normal;
    const K3DFloatVector unitF = Unit(F);
    for (uint32_t k = 0; k < n; ++k)
    {
        const K3DFloatVector d = face.corners[k] - C;
        const K3DFloatVector e = Unit(d);
        for (uint32_t j = 0; j < nRings; ++j)
        {
            // Runs from 0 at the rim towards the centre but does not reach 1; the centre is a
            // single vertex written after the loop.
            const double t = (double)j / (double)nRings;
            // A cosine ease: no lift at the rim, half the swelling at t = 0.5, and the full
            // swelling at the centre. The rim thus stays joined to its neighbours or to the bevel
            // strip whatever the swelling.
            const float lift = (float)(0.5 - 0.5 * std::cos(kPi * t)) * swelling;
            // Leans the normal outwards along the slope. It is greatest halfway and zero at the
            // rim, where the normal equals the face normal.
            const float tilt = (float)(0.5 * std::sin(kPi * t)) * swelling;
            const K3DFloatVector B = d * (float)(1.0 - t) + C;
            const uint32_t i = j * n + k;
            arrays.pvVertex[i] = Place(B + F * lift);
            arrays.pvNormal[i] = Turn(e * tilt + unitF);
            // Mapped from the point before it is lifted, so swelling does not shift the texture.
            arrays.pvUVMap[i] = uv.Map(B);
            arrays.pColor[i] = white;
        }
    }
    // The rings occupy indices 0 to n * D - 1, so the shared centre comes directly after them.
    const uint32_t centre = n * nRings;
    arrays.pvVertex[centre] = Place(C + F * swelling);
    arrays.pvNormal[centre] = Turn(F);
    arrays.pvUVMap[centre] = uv.Map(C);
    arrays.pColor[centre] = white;
    uint32_t *pIndex = arrays.pIndexedList;
    // Does nothing when there is one ring, which matches the index count for D = 1.
    for (uint32_t j = 0; j + 1 < nRings; ++j)
        for (uint32_t k = 0; k < n; ++k)
        {
            // Corners of the quad between ring j and the next one inward. With n = 4, j = 0 and k
            // = 3 they are a = 3, b = 7, q = 4 and r = 0, the modulo joining the last column to
            // the first.
            const uint32_t a = j * n + k, b = (j + 1) * n + k, q = (j + 1) * n + (k + 1) % n, r = j * n + (k + 1) % n;
            const uint32_t front[6] = {a, b, q, a, q, r};
            const uint32_t back[6] = {a, q, b, a, r, q};
            for (int m = 0; m < 6; ++m)
                *pIndex++ = m_bBackFace ? back[m] : front[m];
        }
    const uint32_t r0 = (nRings - 1) * n;
    // The innermost ring closes on the centre. A cube face with one ring gives (0,4,1), (1,4,2),
    // (2,4,3) and (3,4,0); back_face swaps the last two indices of each triangle.
    for (uint32_t k = 1; k <= n; ++k)
    {
        *pIndex++ = r0 + k - 1;
        *pIndex++ = m_bBackFace ? r0 + (k % n) : centre;
        *pIndex++ = m_bBackFace ? centre : r0 + (k % n);
    }
    // The narrowing is sound because both counts passed the limit check at the top.
    pBuffer->AddPrimitiveBuffer(nullptr, 0, 4, arrays, (uint32_t)nFaceIndices, (uint32_t)nFaceVertices);
}

// Returns 1 when there is no first buffer or the shape number is unknown, otherwise 0. Faces that
// BuildFace skips are not reported, as it returns nothing.
int32_t K3DPolyhedronMeshController::Generate(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                              K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount)
{
    if (nCount == 0 || ppBuffers == nullptr || ppBuffers[0] == nullptr)
        return 1;
    K3DVertexBufferInterface *pBuffer = ppBuffers[0];
    // The zoom acts first, along the shape's own axes, and the rotation after it. It must be set
    // before any face is built, since Place and Turn read it.
    m_shape = K3DFloatMatrix(m_rotation * K3DMatrix(m_zoom.x, m_zoom.y, m_zoom.z));
    Face face{};
    const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
    switch (m_nShape)
    {
    case shapeTriangle:
    case shapePentagon:
    case shapeHexagon: {
        const uint32_t n = m_nShape == shapeTriangle ? 3 : m_nShape == shapePentagon ? 5 : 6;
        // Cosine of half the polygon's interior angle: 30 degrees for the triangle, 54 for the
        // pentagon and 60 for the hexagon.
        const double factor = m_nShape == shapeTriangle   ? std::cos(kPi / 6.0)
                              : m_nShape == shapePentagon ? std::cos(3.0 * kPi / 10.0)
                                                          : std::cos(kPi / 3.0);
        FlatFace(face, n, (float)factor);
        for (uint32_t i = 0; i < n; ++i)
            face.corners[i] = FromDoubles(0.5 * std::sin(2.0 * kPi * i / n), 0.0, 0.5 * std::cos(2.0 * kPi * i / n));
        BuildFace(pBuffer, face);
        break;
    }
    case shapeSquare:
        FlatFace(face, 4, (float)std::cos(kPi / 4.0));
        // Reaches from -1 to 1 on each axis like a side of the cube, whereas the other flat shapes
        // lie within a radius of 0.5.
        face.corners[0] = K3DFloatVector(1, 0, 1);
        face.corners[1] = K3DFloatVector(1, 0, -1);
        face.corners[2] = K3DFloatVector(-1, 0, -1);
        face.corners[3] = K3DFloatVector(-1, 0, 1);
        BuildFace(pBuffer, face);
        break;
    case shapeStar:
        // The factor 0 makes the bevel depth zero, so the strip stays in the plane of the star.
        FlatFace(face, 10, 0.0f);
        for (uint32_t i = 0; i < 10; ++i)
        {
            // Tips at 0.5 and notches at 0.25 alternate. The outline is concave, but the corners
            // average to the origin, from which every edge is visible, so the fan around the
            // centre covers it without overlap.
            const double r = (i % 2) == 0 ? 0.5 : 0.25;
            face.corners[i] = FromDoubles(r * std::sin(2.0 * kPi * i / 10), 0.0, r * std::cos(2.0 * kPi * i / 10));
        }
        BuildFace(pBuffer, face);
        break;
    case shapeTetrahedron:
    case shapeHexahedron:
    case shapeOctahedron:
    case shapeDodecahedron: {
        static const float kTetra[4][3] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
        static const uint32_t kTetraFaces[4][3] = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {2, 0, 3}};
        static const float kCube[8][3] = {{1, -1, 1}, {1, -1, -1}, {-1, -1, -1}, {-1, -1, 1},
                                          {1, 1, 1},  {1, 1, -1},  {-1, 1, -1},  {-1, 1, 1}};
        static const uint32_t kCubeFaces[6][4] = {{0, 1, 2, 3}, {0, 3, 7, 4}, {1, 0, 4, 5},
                                                  {2, 1, 5, 6}, {3, 2, 6, 7}, {7, 6, 5, 4}};
        static const float kOcta[6][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}, {-1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
        static const uint32_t kOctaFaces[8][3] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1},
                                                  {2, 1, 5}, {3, 2, 5}, {4, 3, 5}, {1, 4, 5}};
        static const uint32_t kDodecaFaces[12][5] = {{1, 14, 2, 9, 8},   {0, 8, 9, 3, 16},   {0, 10, 11, 1, 8},
                                                     {9, 2, 13, 12, 3},  {1, 11, 5, 15, 14}, {14, 15, 6, 13, 2},
                                                     {3, 12, 7, 17, 16}, {16, 17, 4, 10, 0}, {10, 4, 18, 5, 11},
                                                     {13, 6, 19, 7, 12}, {15, 5, 18, 19, 6}, {17, 7, 19, 18, 4}};
        K3DFloatVector points[20];
        // Points at the first entry of whichever face table is chosen. The tables have rows of
        // different length, so the loop below finds corner k of face f at f * nPer + k.
        const uint32_t *pFaces;
        uint32_t nFaces, nPer;
        double factor;
        if (m_nShape == shapeTetrahedron)
        {
            for (int i = 0; i < 4; ++i)
                points[i] = K3DFloatVector(kTetra[i][0], kTetra[i][1], kTetra[i][2]);
            pFaces = &kTetraFaces[0][0], nFaces = 4, nPer = 3, factor = std::cos(kPi / 6.0);
        }
        else if (m_nShape == shapeHexahedron)
        {
            for (int i = 0; i < 8; ++i)
                points[i] = K3DFloatVector(kCube[i][0], kCube[i][1], kCube[i][2]);
            pFaces = &kCubeFaces[0][0], nFaces = 6, nPer = 4, factor = std::cos(kPi / 4.0);
        }
        else if (m_nShape == shapeOctahedron)
        {
            for (int i = 0; i < 6; ++i)
                points[i] = K3DFloatVector(kOcta[i][0], kOcta[i][1], kOcta[i][2]);
            pFaces = &kOctaFaces[0][0], nFaces = 8, nPer = 3, factor = std::cos(kPi / 4.0);
        }
        else
        {
            // About 0.618. Scaling the table by it brings the largest coordinate, phi, to 1 and
            // the cube corners among the points to 0.618.
            const double a = 1.0 / phi;
            const double table[20][3] = {{1, -1, 1},   {1, -1, -1},  {-1, -1, -1}, {-1, -1, 1},   {1, 1, 1},
                                         {1, 1, -1},   {-1, 1, -1},  {-1, 1, 1},   {a, -phi, 0},  {-a, -phi, 0},
                                         {phi, 0, a},  {phi, 0, -a}, {-phi, 0, a}, {-phi, 0, -a}, {0, -a, -phi},
                                         {0, a, -phi}, {0, -a, phi}, {0, a, phi},  {a, phi, 0},   {-a, phi, 0}};
            for (int i = 0; i < 20; ++i)
                points[i] = FromDoubles(table[i][0] * a, table[i][1] * a, table[i][2] * a);
            pFaces = &kDodecaFaces[0][0], nFaces = 12, nPer = 5, factor = std::cos(kPi / 3.0);
        }
        for (uint32_t f = 0; f < nFaces; ++f)
        {
            K3DFloatVector corners[5];
            for (uint32_t k = 0; k < nPer; ++k)
                corners[k] = points[pFaces[f * nPer + k]];
            SolidFace(face, corners, nPer, (float)factor);
            BuildFace(pBuffer, face);
        }
        break;
    }
    case shapeIcosahedron: {
        // Ring radius 0.866 at heights -0.5 and 0.5 puts the points on the unit sphere, since 0.75
        // + 0.25 = 1.
        const double s = std::sin(kPi / 3.0);
        for (int i = 0; i < 5; ++i)
        {
            // The modulo makes the last sector use the very angles of the first, 0 rather than 2
            // pi, so shared corners are computed identically and no hairline gap opens.
            const double a = 2.0 * kPi * i / 5.0, a2 = 2.0 * kPi * ((i + 1) % 5) / 5.0;
            const double b = (i + 0.5) * 2.0 * kPi / 5.0, b2 = (((i + 1) % 5) + 0.5) * 2.0 * kPi / 5.0;
            const K3DFloatVector L[6] = {K3DFloatVector(0, -1, 0),
                                         FromDoubles(s * std::cos(a), -0.5, s * std::sin(a)),
                                         FromDoubles(s * std::cos(a2), -0.5, s * std::sin(a2)),
                                         FromDoubles(s * std::cos(b), 0.5, s * std::sin(b)),
                                         FromDoubles(s * std::cos(b2), 0.5, s * std::sin(b2)),
                                         K3DFloatVector(0, 1, 0)};
            // One of five sectors: a bottom cap triangle, two between the rings and a top cap
            // triangle, 20 faces in all. The upper ring is turned by half a step against the lower
            // one.
            const int faces[4][3] = {{0, 2, 1}, {1, 2, 3}, {2, 4, 3}, {3, 4, 5}};
            for (const int *f : faces)
            {
                const K3DFloatVector corners[3] = {L[f[0]], L[f[1]], L[f[2]]};
                SolidFace(face, corners, 3, (float)std::cos(kPi / 3.0));
                BuildFace(pBuffer, face);
            }
        }
        break;
    }
    case shapeIcosahedronX4: {
        EnsureGeodesic(1, false);
        const float factor = GeodesicFactor(1);
        for (uint32_t t = 0; t < m_sphere.m_triangles.GetLength(); ++t)
        {
            const K3DGeodesicSphere::Triangle &tri = m_sphere.m_triangles[t];
            // Reverses the stored corner order to get the clockwise order SolidFace expects; a, b,
            // c would turn both the normal and the winding round.
            const uint32_t order[3] = {tri.c, tri.b, tri.a};
            K3DFloatVector corners[3];
            for (int k = 0; k < 3; ++k)
            {
                const K3DGeodesicSphere::Point &p = m_sphere.m_vertices[order[k]];
                corners[k] = K3DFloatVector(p.x, p.y, p.z);
            }
            SolidFace(face, corners, 3, factor);
            BuildFace(pBuffer, face);
        }
        break;
    }
    case shapeTruncated:
    case shapeTruncatedX4: {
        const int nLevel = m_nShape == shapeTruncated ? 0 : 1;
        EnsureGeodesic(nLevel, true);
        const float factor = GeodesicFactor(nLevel);
        for (uint32_t i = 0; i < m_truncated.m_polygons.GetLength(); ++i)
        {
            const K3DTruncatedPolyhedron::Polygon &polygon = m_truncated.m_polygons[i];
            // Caps the count at six corners, the most the copy below will take from one polygon.
            const uint32_t k = polygon.nCorners < 6 ? polygon.nCorners : 6;
            face.nCorners = k;
            for (uint32_t j = 0; j < k; ++j)
            {
                // Read backwards, again to get the winding BuildFace needs. The normal does not
                // depend on this order, as it comes from the polygon's centre.
                const K3DGeodesicSphere::Point &p = polygon.corners[k - 1 - j];
                face.corners[j] = K3DFloatVector(p.x, p.y, p.z);
                face.normals[j] = Unit(face.corners[j]);
            }
            face.normal = Unit(K3DFloatVector(polygon.center.x, polygon.center.y, polygon.center.z));
            face.factor = factor;
            BuildFace(pBuffer, face);
        }
        break;
    }
    default:
        return 1;
    }
    return 0;
}

int32_t K3DPolyhedronMeshController::UpdateMesh(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                                K3DVertexBufferInterface *const *, uint32_t)
{
    // Nothing is animated here; geometry is written only by Generate.
    return 0;
}

} // namespace KovaraGL
