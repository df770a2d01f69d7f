// The simple mesh builder: parametric surfaces as regular grids.
#include "threed/procedural/k3d_standard_mesh_controller.h"

#include "threed/composer/k3d_scene_composer.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/procedural/k3d_generator_support.h"

#include <cmath>

// Turns a set of editable parameters into one indexed grid mesh. The setters only store values;
// Generate reads them later, sizes the grid from the two division counts and calls ShapePoint and
// VertexAlpha for each vertex. Zoom and radius are applied inside ShapePoint, then Generate
// applies rotation and position, in that order. The index pass relies on the row-by-row vertex
// layout that the vertex pass wrote.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DStandardMeshController, KovaraGL::K3DMeshBufferItemController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
using namespace generator_support;

const double kPi = 3.141592653589793;

// m_shapeType is an index into this table, so the order has to follow the shape enum of the class:
// plane is 0 and parabola is 4.
const wchar_t *const kShapeNames[] = {L"plane", L"cylinder", L"sphere", L"torus", L"parabola"};
const int kShapeCount = 5;

// The values are row numbers of kParameters. A row inserted in the middle shifts the ones after
// it, so this enum and the bare numbers 17 to 22 in the real getter and setter have to move with
// it.
enum : int
{
    paramShapeType = 0,
    paramBackFace = 1,
    paramPosition = 2,
    paramRotation = 3,
    paramZoom = 4,
    paramRadius = 5,
    paramHorzDiv = 6,
    paramVertDiv = 7,
    paramStartLatitude = 8,
    paramRangeLatitude = 9,
    paramStartLongitude = 10,
    paramRangeLongitude = 11,
    paramUVAtlas = 12,
    paramUVScale = 13,
    paramUVOffset = 14,
    paramColorMul = 15,
    paramColorAdd = 16,
    paramAlphaMaster = 17,
    paramAlphaRight = 22,
};

// The constructor adds the rows in this order, and that order is what the parameter indices count:
// row 5 is radius, which is paramRadius.
const Desc kParameters[] = {
    {L"shape_type", K3DSceneComposer::typeString, 0xD, L"形状", nullptr, 0, 0.0, 1.0},
    {L"back_face", K3DSceneComposer::typeBool, 0x0, L"面反転", nullptr, 0, 0.0, 1.0},
    {L"position", K3DSceneComposer::typeVector, 0x2, L"位置", nullptr, 0, 0.0, 1.0},
    {L"rotation", K3DSceneComposer::typeRotation, 0x0, L"回転", nullptr, 0, 0.0, 1.0},
    {L"zoom", K3DSceneComposer::typeScale, 0x0, L"サイズ", nullptr, 0, 0.0, 1.0},
    {L"radius", K3DSceneComposer::typeReal, 0x40, L"スケール", nullptr, 0, 0.0, 2.0},
    {L"horz_div", K3DSceneComposer::typeInteger, 0x0, L"経度分割数", L"回転／ｘ方向分割数", 0, 0.0, 1.0},
    {L"vert_div", K3DSceneComposer::typeInteger, 0x0, L"緯度分割数", L"垂直／ｙ方向分割数", 0, 0.0, 1.0},
    {L"start_latitude", K3DSceneComposer::typeReal, 0x40, L"開始経度", L"開始経度 [deg]", 0, -180.0, 180.0},
    {L"range_latitude", K3DSceneComposer::typeReal, 0x40, L"経度幅", L"経度幅 [deg]", 0, 0.0, 360.0},
    {L"start_longitude", K3DSceneComposer::typeReal, 0x40, L"開始緯度", L"開始緯度 [deg]", 0, -180.0, 180.0},
    {L"range_longitude", K3DSceneComposer::typeReal, 0x40, L"緯度幅", L"緯度幅 [deg]", 0, 0.0, 180.0},
    {L"uv_atlas", K3DSceneComposer::typeString, 0x5, L"アトラス画像参照", nullptr, 0, 0.0, 1.0},
    {L"uv_scale", K3DSceneComposer::typeVector2, 0x0, L"UVスケール", nullptr, 0, 0.0, 1.0},
    {L"uv_offset", K3DSceneComposer::typeVector2, 0x0, L"UVオフセット", nullptr, 0, 0.0, 1.0},
    {L"color_mul", K3DSceneComposer::typeColor, 0x0, L"乗算色", nullptr, 0, 0.0, 1.0},
    {L"color_add", K3DSceneComposer::typeColor, 0x0, L"加算色", nullptr, 0, 0.0, 1.0},
    {L"alpha_master", K3DSceneComposer::typeReal, 0x0, L"全体α", nullptr, 0, 0.0, 1.0},
    {L"alpha_center", K3DSceneComposer::typeReal, 0x0, L"中心α", nullptr, 0, 0.0, 1.0},
    {L"alpha_top", K3DSceneComposer::typeReal, 0x0, L"上辺α", nullptr, 0, 0.0, 1.0},
    {L"alpha_bottom", K3DSceneComposer::typeReal, 0x0, L"底辺α", nullptr, 0, 0.0, 1.0},
    {L"alpha_left", K3DSceneComposer::typeReal, 0x0, L"左辺α", nullptr, 0, 0.0, 1.0},
    {L"alpha_right", K3DSceneComposer::typeReal, 0x0, L"右辺α", nullptr, 0, 0.0, 1.0},
};

double Radians(double degrees)
{
    return degrees * kPi / 180.0;
}

// Divided by its length; a zero vector stays as it is.
K3DVector Unit(const K3DVector &v)
{
    const double l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return l != 0.0 ? K3DVector(v.x / l, v.y / l, v.z / l) : v;
}

} // namespace

// The defaults give a closed sphere of radius 1: 360 degrees around the axis, 180 degrees from
// pole to pole, in 16 by 16 cells. The atlas rectangle {0, 0, 1, 1} leaves texture coordinates
// running from 0 to 1 until an atlas is named.
K3DStandardMeshController::K3DStandardMeshController()
    : K3DMeshBufferItemController(L"simple_mesh_builder"), m_shapeType(shapeSphere), m_backFace(0), m_position(0, 0, 0),
      m_rotation(1, 1, 1), m_zoom(1, 1, 1), m_radius(1.0), m_horzDiv(16), m_vertDiv(16), m_startLatitude(0.0),
      m_rangeLatitude(360.0), m_startLongitude(0.0), m_rangeLongitude(180.0), m_atlasRect{0, 0, 1, 1}, m_uvOffset(0, 0),
      m_uvScale(1, 1), m_colorMul(0x00FFFFFF), m_colorAdd(0), m_alphaMaster(1.0), m_alphaCenter(1.0), m_alphaTop(1.0),
      m_alphaBottom(1.0), m_alphaLeft(1.0), m_alphaRight(1.0)
{
    m_descriptors.Reserve(23);
    for (const Desc &desc : kParameters)
        AddParameter(desc);
}

K3DStandardMeshController::~K3DStandardMeshController() = default;

NSLObject *K3DStandardMeshController::CreateObject()
{
    return new K3DStandardMeshController();
}

// Parameters ------------------------------------------------------------------------------

void K3DStandardMeshController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    m = nIndex == paramRotation ? m_rotation : K3DMatrix(1, 1, 1);
}

void K3DStandardMeshController::GetParameterVector(K3DVector &v, int nIndex)
{
    switch (nIndex)
    {
    case paramPosition:
        v = m_position;
        break;
    case paramZoom:
        v = m_zoom;
        break;
    case paramColorMul:
        v = k3dRGBToVector(m_colorMul);
        break;
    case paramColorAdd:
        v = k3dRGBToVector(m_colorAdd);
        break;
    default:
        v = K3DVector(0, 0, 0);
        break;
    }
}

double K3DStandardMeshController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramRadius:
        return m_radius;
    case paramStartLatitude:
        return m_startLatitude;
    case paramRangeLatitude:
        return m_rangeLatitude;
    case paramStartLongitude:
        return m_startLongitude;
    case paramRangeLongitude:
        return m_rangeLongitude;
    // 17 to 22 are the rows alpha_master, alpha_center, alpha_top, alpha_bottom, alpha_left and
    // alpha_right, in table order.
    case 17:
        return m_alphaMaster;
    case 18:
        return m_alphaCenter;
    case 19:
        return m_alphaTop;
    case 20:
        return m_alphaBottom;
    case 21:
        return m_alphaLeft;
    case 22:
        return m_alphaRight;
    default:
        return 0.0;
    }
}

int32_t K3DStandardMeshController::GetParameterInteger(int nIndex)
{
    return nIndex == paramHorzDiv ? m_horzDiv : nIndex == paramVertDiv ? m_vertDiv : 0;
}

bool K3DStandardMeshController::GetParameterBool(int nIndex)
{
    return nIndex == paramBackFace && m_backFace != 0;
}

const wchar_t *K3DStandardMeshController::GetParameterString(int nIndex)
{
    if (nIndex == paramShapeType)
        return OptionText(kShapeNames, kShapeCount, m_shapeType);
    if (nIndex == paramUVAtlas)
        return ComposerText(m_atlasName);
    return nullptr;
}

uint32_t K3DStandardMeshController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    if (nIndex == paramUVScale)
        return GetPairData(m_uvScale, pBuffer, nSize);
    if (nIndex == paramUVOffset)
        return GetPairData(m_uvOffset, pBuffer, nSize);
    return 0;
}

void K3DStandardMeshController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex == paramRotation)
        m_rotation = m;
}

void K3DStandardMeshController::SetParameterVector(int nIndex, const K3DVector &v)
{
    switch (nIndex)
    {
    case paramPosition:
        m_position = v;
        break;
    case paramZoom:
        m_zoom = v;
        break;
    case paramColorMul:
        // Colours are kept as packed RGB words, so a vector read back has the precision of the
        // packed form and may differ slightly from the one set.
        m_colorMul = k3dVectorToRGB(v);
        break;
    case paramColorAdd:
        m_colorAdd = k3dVectorToRGB(v);
        break;
    default:
        break;
    }
}

void K3DStandardMeshController::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramRadius:
        m_radius = r;
        break;
    case paramStartLatitude:
        m_startLatitude = r;
        break;
    case paramRangeLatitude:
        m_rangeLatitude = r;
        break;
    case paramStartLongitude:
        m_startLongitude = r;
        break;
    case paramRangeLongitude:
        m_rangeLongitude = r;
        break;
    case 17:
        m_alphaMaster = r;
        break;
    case 18:
        m_alphaCenter = r;
        break;
    case 19:
        m_alphaTop = r;
        break;
    case 20:
        m_alphaBottom = r;
        break;
    case 21:
        m_alphaLeft = r;
        break;
    case 22:
        m_alphaRight = r;
        break;
    default:
        break;
    }
}

void K3DStandardMeshController::SetParameterInteger(int nIndex, int32_t n)
{
    // Both counts are divisors in ShapePoint and VertexAlpha, so zero must not reach the fields.
    if (n <= 0)
        n = 1;
    if (nIndex == paramHorzDiv)
        m_horzDiv = n;
    else if (nIndex == paramVertDiv)
        m_vertDiv = n;
}

void K3DStandardMeshController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramBackFace)
        m_backFace = f ? 1 : 0;
}

void K3DStandardMeshController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramShapeType)
        TakeOption(kShapeNames, kShapeCount, pwszText, m_shapeType);
    else if (nIndex == paramUVAtlas)
    {
        const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
        // The rectangle is resolved only when the name changes; a null text counts as the empty
        // name.
        if (m_atlasName.Compare(pwszName) == 0)
            return;
        m_atlasName = pwszName;
        ResolveAtlasRect(this, m_atlasName, m_atlasRect);
    }
}

uint32_t K3DStandardMeshController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (nIndex == paramUVScale)
        return SetPairData(m_uvScale, pData, nSize);
    if (nIndex == paramUVOffset)
        return SetPairData(m_uvOffset, pData, nSize);
    return 0;
}

bool K3DStandardMeshController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramShapeType)
    {
        AppendOptions(kShapeNames, kShapeCount, options);
        return true;
    }
    if (nIndex == paramUVAtlas)
    {
        EnumerateImageAssets(this, options);
        return true;
    }
    return false;
}

const wchar_t *K3DStandardMeshController::GetParameterGroupName(int)
{
    return L"形状";
}

// Generation ------------------------------------------------------------------------------

void K3DStandardMeshController::ShapePoint(uint32_t r, uint32_t c, K3DVector &p, K3DVector &n) const
{
    // Works in the shape's own space, before rotation and position. Columns run along the latitude
    // parameters and rows along the longitude parameters, and both ends are included: r goes up to
    // m_vertDiv and c up to m_horzDiv.
    const double R = m_radius;
    const double zx = m_zoom.x, zy = m_zoom.y, zz = m_zoom.z;
    const double horz = m_horzDiv, vert = m_vertDiv;
    const double theta = Radians(m_startLatitude + m_rangeLatitude * c / horz);
    const double phi = Radians(m_startLongitude + m_rangeLongitude * r / vert);
    switch (m_shapeType)
    {
    case shapePlane:
        // The angular ranges act as shares of the full extent here. With start 0 and range 360, x
        // runs from -R * zx / 2 at column 0 to +R * zx / 2 at the last column; a range of 180
        // stops at x = 0. Rows run the other way, from +R * zz / 2 down to -R * zz / 2 with the
        // default longitudes.
        p = K3DVector(R * zx * m_rangeLatitude / (horz * 360.0) * c + (m_startLatitude - 180.0) * R * zx / 360.0, 0.0,
                      R * zz * m_rangeLongitude / (vert * 180.0) * (vert - r) +
                          (m_startLongitude - 90.0) * R * zz / 180.0);
        // Already facing the chosen side.
        n = K3DVector(0.0, m_backFace ? 1.0 : -1.0, 0.0);
        // Returning here skips the flip at the end, which would turn the normal back again.
        return;
    case shapeCylinder:
        // Only the height uses the longitude parameters, again as a share of 180: the defaults run
        // from -R * zy / 2 at row 0 to +R * zy / 2 at the last row. There are no end caps.
        p = K3DVector(R * zx * std::cos(theta),
                      (m_startLongitude - 90.0) * R * zy / 180.0 + R * zy * m_rangeLongitude / (vert * 180.0) * r,
                      R * zz * std::sin(theta));
        n = Unit(K3DVector(p.x, 0.0, p.z));
        break;
    case shapeSphere:
        // Row 0 is the pole at -Y for phi = 0, and phi = 180 is the pole at +Y. All columns of a
        // pole row share one position but keep their own texture coordinates.
        p = K3DVector(R * zx * std::sin(phi) * std::cos(theta), -R * zy * std::cos(phi),
                      R * zz * std::sin(phi) * std::sin(theta));
        n = Unit(p);
        break;
    case shapeTorus: {
        // phi goes round the tube, whose radius is R * zx, while R * zz is the distance from the
        // axis to the tube's centre. The default phi range of 0 to 180 has sin(phi) >= 0 and so
        // gives only the outer half of the tube; a closed tube takes a range of 360.
        const double s = R * zx * std::sin(phi);
        const double y = -R * zy * std::cos(phi);
        p = K3DVector(std::cos(theta) * (R * zz + s), y, std::sin(theta) * (R * zz + s));
        n = Unit(K3DVector(s * std::cos(theta), y, s * std::sin(theta)));
        break;
    }
    default: {
        // t is the share of the rim radius. With the default longitudes it is 1 at row 0, the rim,
        // and 0 at the last row, the apex at the origin; the surface falls to y = -u at the rim.
        const double t = (vert - r) * m_rangeLongitude / (vert * 180.0) + m_startLongitude / 180.0;
        const double u = R * zy;
        p = K3DVector(R * zx * t * std::cos(theta), -u * t * t, R * zz * t * std::sin(theta));
        n = Unit(K3DVector(u * t * std::cos(theta), 1.0, u * t * std::sin(theta)));
        break;
    }
    }
    if (m_backFace)
        n = K3DVector(-n.x, -n.y, -n.z);
}

// Blends the five alpha settings over the grid and returns a byte value. a and b run from 0 to 2
// with 1 in the middle, so each axis goes from one edge value to the centre value and on to the
// other edge. In a grid with one division there is no middle line and the centre value enters only
// through the subtraction below.
uint32_t K3DStandardMeshController::VertexAlpha(uint32_t r, uint32_t c) const
{
    const float a = 2.0f * (float)r / (float)m_vertDiv;
    const float b = 2.0f * (float)c / (float)m_horzDiv;
    const float center = (float)m_alphaCenter;
    const float row = a < 1.0f ? (float)m_alphaTop + (center - (float)m_alphaTop) * a
                               : center + ((float)m_alphaBottom - center) * (a - 1.0f);
    const float column = b < 1.0f ? (float)m_alphaLeft + (center - (float)m_alphaLeft) * b
                                  : center + ((float)m_alphaRight - center) * (b - 1.0f);
    // The centre value is in both terms and is taken off once. With centre 1, all edges 0 and
    // master 1, a point at a = 0.5, b = 1 gives 0.5 + 1 - 1 = 0.5, which becomes 128; a corner
    // gives -1 and is clamped to 0.
    const float value = (row + column - center) * (float)m_alphaMaster * 255.0f;
    // Ties away from zero; the clamp also takes NaN to 0.
    if (!(value > 0.0f))
        return 0;
    if (value >= 255.0f)
        return 255;
    const long rounded = std::lroundf(value);
    return rounded > 255 ? 255u : (uint32_t)rounded;
}

int32_t K3DStandardMeshController::Generate(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                            K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount)
{
    if (m_horzDiv < 1 || m_vertDiv < 1 || nCount == 0 || ppBuffers == nullptr || ppBuffers[0] == nullptr)
        return 1;
    const uint32_t nHorz = (uint32_t)m_horzDiv, nVert = (uint32_t)m_vertDiv;
    // The sizes are computed in 64 bits so that the reservation sees the true numbers: 65535
    // divisions each way make 65536 * 65536 vertices, which would wrap to 0 in 32 bits. The
    // narrowing casts further down come only after the reservation has succeeded. The default grid
    // needs 17 * 17 = 289 vertices and 1536 indices.
    const uint64_t nWidth = (uint64_t)nHorz + 1;
    const uint64_t nVertices = nWidth * ((uint64_t)nVert + 1);
    const uint64_t nIndices = (uint64_t)nHorz * nVert * 6;
    K3DVertexBufferInterface *pBuffer = ppBuffers[0];
    K3DVertexBufferInterface::PrimitiveBuffer arrays;
    const int32_t nReserved = ReservePrimitive(pBuffer, arrays, 4, nIndices, nVertices);
    if (nReserved != 0)
        return nReserved;
    const uint32_t W = (uint32_t)nWidth;
    const K3DFloatMatrix rotation(m_rotation);
    const float px = (float)m_position.x, py = (float)m_position.y, pz = (float)m_position.z;
    const double xa = m_atlasRect[0], ya = m_atlasRect[1], wa = m_atlasRect[2], ha = m_atlasRect[3];
    for (uint32_t r = 0; r <= nVert; ++r)
        for (uint32_t c = 0; c <= nHorz; ++c)
        {
            const uint32_t i = r * W + c;
            K3DVector p, n;
            ShapePoint(r, c, p, n);
            K3DFloatVector4 &pos = arrays.pvVertex[i];
            pos = Point4(p.x, p.y, p.z);
            rotation.TransformVector(pos);
            // Position is added after the rotation, so it is not turned with the shape. Normals
            // get the rotation only.
            pos.x += px, pos.y += py, pos.z += pz;
            K3DFloatVector4 &nor = arrays.pvNormal[i];
            nor = Point4(n.x, n.y, n.z);
            rotation.TransformVector(nor);
            // Offset and rectangle are in the same unit, and the scale multiplies the rectangle's
            // size. With x = 64, width 128, scale 1 and offset 0, column 8 of 16 lands at 64 + 64
            // = 128. On a closed shape the first and last columns coincide in space but differ
            // here, which is why the seam has two vertices per row.
            arrays.pvUVMap[i].x = (float)(xa + m_uvOffset.x + (m_uvScale.x / nHorz) * wa * c);
            arrays.pvUVMap[i].y = (float)(ya + m_uvOffset.y + (m_uvScale.y / nVert) * ha * r);
            // The alpha takes the top byte of the multiply colour, so the stored colour is masked
            // to 24 bits first.
            arrays.pColor[i] = Color3D((m_colorMul & 0x00FFFFFFu) | (VertexAlpha(r, c) << 24), m_colorAdd);
        }
    uint32_t *pIndex = arrays.pIndexedList;
    for (uint32_t r = 0; r < nVert; ++r)
        for (uint32_t c = 0; c < nHorz; ++c)
        {
            const uint32_t k = r * W + c;
            // Each cell is two triangles sharing the edge from k + 1 to k + W. With W = 17 the
            // first cell is 0, 17, 1 and 1, 17, 18. The second list swaps the last two corners of
            // each triangle, which reverses the winding to match the flipped normals.
            const uint32_t cell[6] = {k, k + W, k + 1, k + 1, k + W, k + W + 1};
            const uint32_t back[6] = {k, k + 1, k + W, k + 1, k + W + 1, k + W};
            for (int j = 0; j < 6; ++j)
                *pIndex++ = m_backFace ? back[j] : cell[j];
        }
    return pBuffer->AddPrimitiveBuffer(nullptr, 0, 4, arrays, (uint32_t)nIndices, (uint32_t)nVertices);
}

// Writes nothing and reports success; the vertices come from Generate alone.
int32_t K3DStandardMeshController::UpdateMesh(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                              K3DVertexBufferInterface *const *, uint32_t)
{
    return 0;
}

} // namespace KovaraGL
