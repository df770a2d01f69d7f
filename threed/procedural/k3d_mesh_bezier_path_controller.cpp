// The path mesh generator: reference meshes laid and bent along a path.
#include "threed/procedural/k3d_mesh_bezier_path_controller.h"

#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/geometry/k3d_geometry_limits.h"
#include "threed/geometry/k3d_path_curve.h"
#include "threed/math/k3d_bezier_curve.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/procedural/k3d_generator_support.h"

#include <algorithm>
#include <cmath>

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DMeshBezierPathController, KovaraGL::K3DMeshBufferItemController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DMeshBezierPathController::PathFrame Frame;
using namespace generator_support;

const Desc kFixedParameters[] = {
    {L"ref_model", K3DSceneComposer::typeString, 0x15, L"参照モデル", nullptr, 0, 0.0, 1.0},
    {L"path_curve", K3DSceneComposer::typeData, 0x01, L"パス曲線", nullptr, 0, 0.0, 1.0},
    {L"unit_length", K3DSceneComposer::typeReal, 0x01, L"ユニット長", nullptr, 0, 0.0, 1.0},
    {L"material_count", K3DSceneComposer::typeInteger, 0x11, L"出力マテリアル数", nullptr, 0, 0.0, 1.0},
    {L"mesh_count", K3DSceneComposer::typeInteger, 0x11, L"参照メッシュ数", nullptr, 0, 0.0, 1.0},
};
const uint32_t kFixedCount = (uint32_t)(sizeof(kFixedParameters) / sizeof(kFixedParameters[0]));

// Degrees to radians as the path points' twist is turned.
const float kTwistFactor = 0.017453292f;
const float kMinLengthScale = 1e-5f;

// Each channel of the colour times floor(f × 256) / 256, the fraction
// dropped.
uint32_t ScaleColor(uint32_t nColor, double f)
{
    const uint32_t nWeight = (uint32_t)std::floor(f * 256.0);
    uint32_t nResult = 0;
    for (int shift = 0; shift < 32; shift += 8)
        nResult |= ((((nColor >> shift) & 0xFF) * nWeight / 256) & 0xFF) << shift;
    return nResult;
}

// The channel sums of two colours, each saturating at 255.
uint32_t AddColors(uint32_t a, uint32_t b)
{
    uint32_t nResult = 0;
    for (int shift = 0; shift < 32; shift += 8)
        nResult |= std::min<uint32_t>(((a >> shift) & 0xFF) + ((b >> shift) & 0xFF), 255) << shift;
    return nResult;
}

// Each channel of the colour times (the frame colour's channel + 1) / 256.
uint32_t TintColor(uint32_t nColor, uint32_t nFrameColor)
{
    uint32_t nResult = 0;
    for (int shift = 0; shift < 32; shift += 8)
        nResult |= (((nColor >> shift) & 0xFF) * (((nFrameColor >> shift) & 0xFF) + 1) / 256) << shift;
    return nResult;
}

// Linear interpolation of two floats at u (the weight of b).
float Blend(float a, float b, float u)
{
    return b * u + a * (1.0f - u);
}

// One segment of the path: its four control points and its two points.
struct SegmentSample
{
    K3DFloatVector vPoints[4];
    K3DPathCurvePoint from, to;
};

// Fills the frame's own attributes (position, scales, colour, column) at
// sample j of the segment.
void SampleAttributes(const SegmentSample &segment, uint32_t j, Frame &frame)
{
    const double u = (double)j / (double)K3DMeshBezierPathController::samplesPerSegment;
    const float fu = (float)u;
    const K3DPathCurvePoint &p = segment.from, &q = segment.to;
    kglEvaluateFloatBezier(segment.vPoints, 4, u, frame.m_position);
    frame.m_scaleX = Blend(p.ScaleX(), q.ScaleX(), fu);
    frame.m_scaleY = Blend(p.ScaleY(), q.ScaleY(), fu);
    frame.m_lengthScale = std::fabs(Blend(p.LengthScale(), q.LengthScale(), fu));
    // A NaN length scale takes the floor too: it would stall the walk.
    if (!(frame.m_lengthScale >= kMinLengthScale))
        frame.m_lengthScale = kMinLengthScale;
    frame.m_color = AddColors(ScaleColor(q.Color(), u), ScaleColor(p.Color(), 1.0 - u));
    frame.m_column = j < K3DMeshBezierPathController::samplesPerSegment ? p.Column() : q.Column();
}

// The state the frames carry from one sample to the next: the last tangent
// and the last rotation (without twist).
struct FrameCarry
{
    K3DFloatVector vTangent{0, 0, 1};
    K3DFloatMatrix rotation{1, 1, 1};
    bool bFirst = true;
};

// The rotation of sample j: the first turns +Z toward the tangent, every
// later one carries the last rotation along the turn of the tangent; the
// twist turns the frame's orientation only.
void SampleOrientation(const SegmentSample &segment, uint32_t j, FrameCarry &carry, Frame &frame)
{
    const double u = (double)j / (double)K3DMeshBezierPathController::samplesPerSegment;
    K3DFloatVector vTangent;
    kglFloatBezierTangent(segment.vPoints, 4, u, vTangent);
    if (!(vTangent.Length() >= 1e-5))
        vTangent = carry.vTangent;
    K3DFloatMatrix rotation(1, 1, 1);
    if (carry.bFirst)
        rotation.RotateForDirection(vTangent);
    else
    {
        K3DFloatMatrix turn;
        turn.VectorRotationOf(carry.vTangent, vTangent);
        rotation = turn.Product(carry.rotation);
    }
    carry.vTangent = vTangent;
    carry.rotation = rotation;
    carry.bFirst = false;
    const float fu = (float)u;
    const double twist = (double)(Blend(segment.from.Twist(), segment.to.Twist(), fu) * kTwistFactor);
    K3DFloatMatrix twisted = rotation;
    twisted.RotateZ((float)std::sin(twist), (float)std::cos(twist));
    frame.m_orientation.FromMatrix(twisted);
    frame.m_direction = vTangent.GetNormalized();
}

// Closes the last frame of the table with the chord to the new position.
void CloseLastFrame(K3DMeshBezierPathController::PathFrameTable &table, const K3DFloatVector &vPosition)
{
    Frame *pLast = table.m_frames.GetAt(table.m_frames.GetLength() - 1);
    const K3DFloatVector vChord = vPosition - pLast->m_position;
    pLast->m_chord = vChord.Length();
    table.m_total += pLast->m_chord;
    if (pLast->m_chord > 0)
        pLast->m_direction = vChord.GetNormalized();
}

// The walk of one copy's vertices along the frames: mesh z l sits at path
// distance m, frame iFrame being the one the last vertex reached.
struct CopyWalk
{
    const K3DMeshBezierPathController::PathFrameTable *pTable;
    uint32_t iFrame;
    double l, m;

    const Frame &At(uint32_t i) const { return *pTable->m_frames.GetAt(i); }
    uint32_t Last() const { return pTable->m_frames.GetLength() - 1; }
    uint32_t Next() const { return iFrame < Last() ? iFrame + 1 : iFrame; }
};

// Where a copy starts: from the unit start b in frame a, or, for a mesh
// reaching below z = 0, from the point that far back along the frames
// before it (the first frame's direction carries it past the path start).
void StartCopy(CopyWalk &walk, uint32_t a, double b, float fMinZ)
{
    if (!(fMinZ < 0))
    {
        walk.iFrame = a, walk.l = 0, walk.m = b;
        return;
    }
    double g = -(double)fMinZ;
    uint32_t f = a;
    while (f > 0 && walk.At(f).m_lengthScale * g > b - walk.At(f).m_s)
    {
        g -= (b - walk.At(f).m_s) / walk.At(f).m_lengthScale;
        b = walk.At(f).m_s;
        --f;
    }
    walk.iFrame = f;
    walk.m = b - walk.At(f).m_lengthScale * g;
    walk.l = fMinZ;
}

// Bends one vertex (taken in ascending z) into the reserved arrays at its
// own number: the walk moves on to the frame that holds its z.
void BendVertex(CopyWalk &walk, const K3DMeshBezierPathController::MeshPiece &piece, uint32_t iVertex,
                K3DVertexBufferInterface::PrimitiveBuffer &arrays)
{
    const K3DFloatVector4 &src = piece.m_pvPositions[iVertex];
    const double z = src.z;
    double t = (z - walk.l) * walk.At(walk.iFrame).m_lengthScale + walk.m;
    while (walk.iFrame < walk.Last() && t > walk.At(walk.Next()).m_s)
    {
        const Frame &q = walk.At(walk.iFrame);
        const double hs = walk.At(walk.Next()).m_s;
        walk.l += (hs - walk.m) / q.m_lengthScale;
        walk.m = hs;
        walk.iFrame = walk.Next();
        t = (z - walk.l) * walk.At(walk.iFrame).m_lengthScale + walk.m;
    }
    const Frame &q = walk.At(walk.iFrame), &h = walk.At(walk.Next());
    const double dz = t - q.m_s;
    const float v = q.m_chord != 0 ? (float)(dz / q.m_chord) : 0.0f;
    K3DFloatQuaternion orientation;
    orientation.Lerp(q.m_orientation, h.m_orientation, v);
    K3DFloatMatrix rotation;
    orientation.ToMatrix(rotation);
    K3DFloatVector section(Blend(q.m_scaleX, h.m_scaleX, v) * src.x, Blend(q.m_scaleY, h.m_scaleY, v) * src.y, 0.0f);
    rotation.TransformVector(section);
    const float fz = (float)dz;
    arrays.pvVertex[iVertex] =
        Point4(q.m_position.x + q.m_direction.x * fz + section.x, q.m_position.y + q.m_direction.y * fz + section.y,
               q.m_position.z + q.m_direction.z * fz + section.z);
    const K3DFloatVector4 &n = piece.m_pvNormals[iVertex];
    K3DFloatVector normal(n.x, n.y, n.z);
    rotation.TransformVector(normal);
    arrays.pvNormal[iVertex] = Point4(normal.x, normal.y, normal.z);
}

// The texture coordinates, colours and indices of a laid copy: what the
// mesh lacks is zero, and colours are tinted by the colour of the frame the
// copy ended in.
void FinishCopy(const K3DModelBuffer::MeshRecord &mesh, uint32_t nFrameColor, uint32_t nIndices,
                K3DVertexBufferInterface::PrimitiveBuffer &arrays)
{
    const uint32_t nVertices = mesh.m_nVertices;
    for (uint32_t i = 0; i < nVertices; ++i)
    {
        if (i < mesh.m_uvMap.GetLength())
            arrays.pvUVMap[i] = mesh.m_uvMap.GetBuffer()[i];
        else
            arrays.pvUVMap[i].x = arrays.pvUVMap[i].y = 0.0f;
        if (i < mesh.m_colorMap.GetLength())
        {
            const Color3D &c = mesh.m_colorMap.GetBuffer()[i];
            arrays.pColor[i] = Color3D(TintColor(c.rgbMul, nFrameColor), TintColor(c.rgbAdd, nFrameColor));
        }
        else
            arrays.pColor[i] = Color3D(nFrameColor, 0);
    }
    for (uint32_t i = 0; i < nIndices; ++i)
        arrays.pIndexedList[i] = i < mesh.m_indices.GetLength() ? mesh.m_indices.GetBuffer()[i] : 0;
}

// Lays one copy of the piece whose unit starts at distance b in frame a;
// the number of vertices laid (0 when the reservation failed).
uint32_t LayPiece(const K3DMeshBezierPathController::MeshPiece &piece, K3DVertexBufferInterface *pBuffer,
                  const K3DMeshBezierPathController::PathFrameTable &table, uint32_t a, double b)
{
    const K3DModelBuffer::MeshRecord &mesh = *piece.m_pRecord;
    const uint32_t nVertices = mesh.m_nVertices;
    const uint64_t nIndices = 3ull * mesh.m_nPrimitives;
    if (nVertices == 0)
        return 0;
    K3DVertexBufferInterface::PrimitiveBuffer arrays;
    if (ReservePrimitive(pBuffer, arrays, 4, nIndices, nVertices) != 0)
        return 0;
    CopyWalk walk{&table, 0, 0, 0};
    StartCopy(walk, a, b, piece.m_minZ);
    for (uint32_t i = 0; i < nVertices; ++i)
        BendVertex(walk, piece, piece.m_order.GetBuffer()[i], arrays);
    FinishCopy(mesh, walk.At(walk.iFrame).m_color, (uint32_t)nIndices, arrays);
    pBuffer->AddPrimitiveBuffer(nullptr, 0, 4, arrays, (uint32_t)nIndices, nVertices);
    return nVertices;
}

// Where a unit starting at distance b in frame a ends (E), and the frame it
// ends in, whose column picks the piece.  The unit's length in mesh units
// is stretched by each frame's length scale in turn.
uint32_t UnitEnd(const K3DMeshBezierPathController::PathFrameTable &table, uint32_t a, double b, double &dEnd)
{
    const uint32_t nLast = table.m_frames.GetLength() - 1;
    double c = table.m_unitLength, d = b;
    uint32_t r = a;
    while (r < nLast)
    {
        const Frame &f = *table.m_frames.GetAt(r);
        const double e = f.m_chord - (d - f.m_s);
        if (!(f.m_lengthScale * c > e))
            break;
        d += e;
        c -= e / f.m_lengthScale;
        ++r;
    }
    dEnd = table.m_frames.GetAt(r)->m_lengthScale * c + d;
    return r;
}

// The vertex numbers of the mesh in ascending z; a NaN z sorts last so that
// the order stays strict.
void SortByZ(K3DMeshBezierPathController::MeshPiece &piece, uint32_t nVertices)
{
    uint32_t *pOrder = piece.m_order.GetBuffer();
    for (uint32_t i = 0; i < nVertices; ++i)
        pOrder[i] = i;
    const K3DFloatVector4 *pv = piece.m_pvPositions;
    auto key = [pv](uint32_t i) { return std::isnan(pv[i].z) ? HUGE_VALF : pv[i].z; };
    std::stable_sort(pOrder, pOrder + nVertices, [&key](uint32_t a, uint32_t b) { return key(a) < key(b); });
    piece.m_minZ = nVertices != 0 ? key(pOrder[0]) : 0.0f;
}

} // namespace

void K3DMeshBezierPathController::MeshRow::SetPiece(uint32_t nColumn, K3DModelBuffer *pModel, uint32_t iMesh)
{
    const K3DModelBuffer::MeshRecord *pMesh = pModel != nullptr ? pModel->GetMeshRecordAt(iMesh) : nullptr;
    if (pMesh == nullptr)
        return;
    const uint32_t nVertices = pMesh->m_nVertices;
    const uint64_t nIndices = 3ull * pMesh->m_nPrimitives;
    // Model data are outside input: a piece whose runs leave the model's
    // arrays, or whose indices (the missing ones laid as 0) name vertices it
    // does not have, would be read or drawn out of bounds.
    if (nVertices == 0 ? nIndices != 0
                       : !RunFits(pMesh->m_iFirstVertex, nVertices, pModel->GetVertexCount()) ||
                             !RunFits(pMesh->m_iFirstNormal, nVertices, pModel->GetNormalCount()))
        return;
    const uint32_t nStored = pMesh->m_indices.GetLength();
    for (uint64_t i = 0; i < nIndices && i < nStored; ++i)
        if (pMesh->m_indices.GetBuffer()[i] >= nVertices)
            return;
    MeshPiece *pPiece = new MeshPiece;
    if (pPiece->m_order.Resize(nVertices) != 0)
    {
        delete pPiece;
        return;
    }
    pPiece->m_pRecord = pMesh;
    if (nVertices != 0)
    {
        pPiece->m_pvPositions = pModel->GetVertexAt((uint32_t)pMesh->m_iFirstVertex);
        pPiece->m_pvNormals = pModel->GetNormalAt((uint32_t)pMesh->m_iFirstNormal);
    }
    SortByZ(*pPiece, nVertices);
    if (m_pieces.SetAt(nColumn, pPiece) != 0)
        delete pPiece;
}

void K3DMeshBezierPathController::MeshRow::ClearPiece(uint32_t nColumn)
{
    if (nColumn < m_pieces.GetLength())
        m_pieces.SetAt(nColumn, nullptr);
}

const K3DMeshBezierPathController::MeshPiece *K3DMeshBezierPathController::MeshRow::GetPiece(int32_t nColumn) const
{
    return nColumn < 0 ? nullptr : m_pieces.GetAt((uint32_t)nColumn);
}

K3DMeshBezierPathController::K3DMeshBezierPathController()
    : K3DMeshBufferItemController(L"path_mesh"), m_unitLength(1.0), m_refModel(nullptr), m_refMeshTotal(0),
      m_materialCount(1), m_meshCount(1)
{
    for (const Desc &desc : kFixedParameters)
        AddParameter(desc);
    SetRefMeshTotal(1);
}

K3DMeshBezierPathController::~K3DMeshBezierPathController() = default;

NSLObject *K3DMeshBezierPathController::CreateObject()
{
    return new K3DMeshBezierPathController();
}

double K3DMeshBezierPathController::GetParameterReal(int nIndex)
{
    return nIndex == paramUnitLength ? m_unitLength : 0.0;
}

int32_t K3DMeshBezierPathController::GetParameterInteger(int nIndex)
{
    if (nIndex == paramMaterialCount)
        return (int32_t)m_materialCount;
    if (nIndex == paramMeshCount)
        return (int32_t)m_meshCount;
    return 0;
}

const wchar_t *K3DMeshBezierPathController::GetParameterString(int nIndex)
{
    if (nIndex == paramRefModel)
        return ComposerText(m_refModelName);
    if (nIndex == paramPathCurve)
    {
        m_pathCurve.UpdateText();
        // The terminated copy is the string's own cache; the text stays.
        return ComposerText(const_cast<KSystem::KString &>(m_pathCurve.GetText()));
    }
    if (nIndex < paramFirstCell || (uint32_t)(nIndex - paramFirstCell) >= m_refMeshTotal)
        return nullptr;
    KSystem::KString *pName = m_refMeshNames.GetAt((uint32_t)(nIndex - paramFirstCell));
    return pName != nullptr ? ComposerText(*pName) : nullptr;
}

uint32_t K3DMeshBezierPathController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    return nIndex == paramPathCurve ? k3dGetPathParameterData(m_pathCurve, pBuffer, nSize) : 0;
}

void K3DMeshBezierPathController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramUnitLength)
        m_unitLength = r;
}

void K3DMeshBezierPathController::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramMaterialCount)
    {
        if (n < 1)
            return;
        const uint32_t nMaterials = std::min<uint32_t>((uint32_t)n, maxMaterialCount);
        if ((uint64_t)nMaterials * m_meshCount > k3dMaxPathMeshCells)
            return;
        m_materialCount = nMaterials;
        SetRefMeshTotal(nMaterials * m_meshCount);
    }
    else if (nIndex == paramMeshCount)
    {
        if (n < 0 || (uint64_t)(uint32_t)n * m_materialCount > k3dMaxPathMeshCells)
            return;
        const uint32_t nOld = m_meshCount;
        SetRefMeshTotal((uint32_t)n * m_materialCount);
        if (m_meshCount == nOld)
            return;
        ReshapeNames(nOld, m_meshCount);
        // The pieces follow their cells to the new columns.
        RebindCells();
    }
}

void K3DMeshBezierPathController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
    if (nIndex == paramRefModel)
    {
        if (m_refModelName.Compare(pwszName) == 0)
            return;
        m_refModelName = pwszName;
        BindModel();
        return;
    }
    if (nIndex == paramPathCurve)
    {
        m_pathCurve.SetText(pwszText);
        return;
    }
    if (nIndex < paramFirstCell || (uint32_t)(nIndex - paramFirstCell) >= m_refMeshTotal || m_meshCount == 0)
        return;
    const uint32_t iCell = (uint32_t)(nIndex - paramFirstCell);
    if (m_refMeshNames.GetLength() <= iCell && m_refMeshNames.SetSize(iCell + 1) != 0)
        return;
    KSystem::KString *pName = m_refMeshNames.GetAt(iCell);
    if (pName == nullptr)
    {
        pName = new KSystem::KString;
        m_refMeshNames.SetAt(iCell, pName);
    }
    *pName = pwszName;
    BindRefMesh(iCell / m_meshCount, iCell % m_meshCount);
}

uint32_t K3DMeshBezierPathController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    return nIndex == paramPathCurve ? k3dSetPathParameterData(m_pathCurve, pData, nSize) : 0;
}

bool K3DMeshBezierPathController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramRefModel)
    {
        if (K3DSceneComposer *pComposer = ComposerOf(this))
            pComposer->GetAssets().EnumerateAssetNames(options, 4);
        return true;
    }
    if (nIndex < paramFirstCell)
        return false;
    AppendMeshGroupNames(m_refModel, options);
    return true;
}

uint32_t K3DMeshBezierPathController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                        uint32_t nMask)
{
    const uint32_t nResult = K3DMeshBufferItemController::AttachComposition(pComposition, pSerializer, nMask);
    if ((nMask & 1) == 0)
        return nResult;
    BindModel();
    return nResult | 1;
}

void K3DMeshBezierPathController::SetRefMeshTotal(uint32_t n)
{
    if (n == m_refMeshTotal || n > k3dMaxPathMeshCells)
        return;
    m_refMeshTotal = n;
    m_meshCount = n / m_materialCount;
    m_descriptors.Resize(kFixedCount);
    if (m_sequencers.GetLength() > kFixedCount)
        m_sequencers.SetSize(kFixedCount);
    KSystem::KString strText;
    for (uint32_t i = 0; i < n; ++i)
    {
        if ((m_cellKeys.GetAt(i) == nullptr && m_cellKeys.SetAt(i, new KSystem::KString) != 0) ||
            (m_cellLabels.GetAt(i) == nullptr && m_cellLabels.SetAt(i, new KSystem::KString) != 0))
            break;
        KSystem::KString &key = *m_cellKeys.GetAt(i), &label = *m_cellLabels.GetAt(i);
        strText.Format(L"ref_mesh%d", (int)i);
        if (key.Compare(strText) != 0)
            key = strText;
        const uint32_t nRow = m_meshCount != 0 ? i / m_meshCount : 0;
        const uint32_t nColumn = m_meshCount != 0 ? i % m_meshCount : i;
        strText.Format(L"参照メッシュ[%d][%d]", (int)nRow, (int)nColumn);
        if (label.Compare(strText) != 0)
            label = strText;
        AddParameter(
            Desc{ComposerText(key), K3DSceneComposer::typeString, 0x05, ComposerText(label), nullptr, 0, 0.0, 1.0});
    }
}

void K3DMeshBezierPathController::BindModel()
{
    if (m_refModelName.GetLength() == 0)
    {
        m_refModel = nullptr;
        return;
    }
    K3DSceneComposer *pComposer = ComposerOf(this);
    if (pComposer == nullptr)
        return;
    m_refModel = pComposer->GetAssets().GetModel(ComposerText(m_refModelName));
    RebindCells();
}

void K3DMeshBezierPathController::BindRefMesh(uint32_t nRow, uint32_t nColumn)
{
    if (m_refModel == nullptr || nColumn >= m_meshCount)
        return;
    const uint64_t iCell = (uint64_t)nRow * m_meshCount + nColumn;
    if (iCell < m_refMeshNames.GetLength())
        BindCell((uint32_t)iCell);
}

void K3DMeshBezierPathController::RebindCells()
{
    m_rows.RemoveAll();
    // Without columns no entry has a cell: the names are kept unbound.
    if (m_refModel == nullptr || m_meshCount == 0)
        return;
    for (uint32_t i = 0; i < m_refMeshNames.GetLength(); ++i)
        BindCell(i);
}

void K3DMeshBezierPathController::BindCell(uint32_t iCell)
{
    const uint32_t nRow = iCell / m_meshCount, nColumn = iCell % m_meshCount;
    MeshRow *pRow = m_rows.GetAt(nRow);
    if (pRow == nullptr)
    {
        pRow = new MeshRow;
        if (m_rows.SetAt(nRow, pRow) != 0)
        {
            delete pRow;
            return;
        }
    }
    KSystem::KString *pName = m_refMeshNames.GetAt(iCell);
    const K3DMeshGroupRecord *pGroup =
        pName != nullptr && pName->GetLength() != 0 ? m_refModel->FindMeshGroup(ComposerText(*pName)) : nullptr;
    if (pGroup != nullptr)
        pRow->SetPiece(nColumn, m_refModel, pGroup->m_firstMesh);
    else
        pRow->ClearPiece(nColumn);
}

void K3DMeshBezierPathController::ReshapeNames(uint32_t nOld, uint32_t nNew)
{
    // Names of rows beyond the material count (kept from a larger grid) are
    // dropped here: their cells are no parameters, and reshaping them too
    // could grow the names past the cell cap.
    const uint32_t nRows = m_materialCount;
    if (m_refMeshNames.SetSize(nRows * nOld) != 0)
        return;
    if (nNew > nOld)
    {
        for (uint32_t r = 0; r < nRows; ++r)
            for (uint32_t k = nOld; k < nNew; ++k)
                if (m_refMeshNames.InsertAt(r * nNew + nOld, nullptr) < 0)
                    return;
    }
    else
    {
        for (uint32_t r = nRows; r-- > 0;)
            m_refMeshNames.RemoveAt(r * nOld + nNew, nOld - nNew);
    }
}

void K3DMeshBezierPathController::SamplePath(const K3DPathNodeBlock &path, double unitLength, PathFrameTable &table)
{
    table.m_frames.RemoveAll();
    table.m_total = 0;
    table.m_unitLength = unitLength;
    const uint32_t nPoints = path.GetCount();
    if (nPoints < 2 || table.m_frames.Reserve((nPoints - 1) * samplesPerSegment + 1) != 0)
        return;
    FrameCarry carry;
    for (uint32_t k = 0; k + 1 < nPoints; ++k)
    {
        SegmentSample segment{{}, K3DPathCurvePoint(*path.GetNode(k)), K3DPathCurvePoint(*path.GetNode(k + 1))};
        k3dGetPathSegment(path, k, segment.vPoints);
        for (uint32_t j = k == 0 ? 0 : 1; j <= samplesPerSegment; ++j)
        {
            Frame frame{};
            SampleAttributes(segment, j, frame);
            if (table.m_frames.GetLength() != 0)
                CloseLastFrame(table, frame.m_position);
            SampleOrientation(segment, j, carry, frame);
            frame.m_s = table.m_total;
            frame.m_chord = 0;
            table.m_frames.Add(frame);
        }
    }
}

void K3DMeshBezierPathController::EmitRow(const MeshRow &row, K3DVertexBufferInterface *pBuffer,
                                          const PathFrameTable &table)
{
    const double total = table.m_total, unit = table.m_unitLength;
    // A unit this small against the path would lay copies without end (0
    // or less never advances); such a path mesh lays nothing.
    if (!(total > 0) || !std::isfinite(total) || !std::isfinite(unit) || !(unit > 1e-6 * total))
        return;
    uint32_t a = 0;
    double b = 0;
    uint64_t nVertices = 0;
    for (uint32_t nUnits = 0; nUnits < k3dMaxPathUnitsPerRow && nVertices < k3dMaxPrimitiveVertices; ++nUnits)
    {
        double dEnd = 0;
        const uint32_t r = UnitEnd(table, a, b, dEnd);
        // A column without a piece lays nothing, and the unit still passes.
        if (const MeshPiece *pPiece = row.GetPiece(table.m_frames.GetAt(r)->m_column))
            nVertices += LayPiece(*pPiece, pBuffer, table, a, b);
        if (!(dEnd < total))
            break;
        b = dEnd;
        a = r;
    }
}

int32_t K3DMeshBezierPathController::Generate(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                              K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount)
{
    if (m_refModel == nullptr || m_pathCurve.GetCount() < 2 || nCount == 0 || ppBuffers == nullptr)
        return 1;
    PathFrameTable table;
    SamplePath(m_pathCurve, m_unitLength, table);
    for (uint32_t r = 0; r < m_materialCount && r < nCount; ++r)
        if (ppBuffers[r] != nullptr && m_rows.GetAt(r) != nullptr)
            EmitRow(*m_rows.GetAt(r), ppBuffers[r], table);
    return 0;
}

int32_t K3DMeshBezierPathController::UpdateMesh(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                                K3DVertexBufferInterface *const *, uint32_t)
{
    return 0;
}

} // namespace KovaraGL
