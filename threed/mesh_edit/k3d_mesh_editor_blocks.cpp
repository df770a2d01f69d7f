// A patch as one mesh record of kind 4: the points and a triangle list in
// the record's ordinary arrays (what any mesh reader understands) and the
// rest of the patch in seven named blocks, read and written field by field,
// little-endian.  Records are outside data (a composition carries them as
// text), so the reader checks every count before it sizes anything.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include "base/nsl_little_endian.h"
#include "threed/render/k3d_render_buffer.h"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace KovaraGL {

using nsl::GetU32;
using nsl::PutU32;

namespace {

// Caps on the counts a record may declare.
constexpr uint64_t kMaxPoints = 1u << 24;
constexpr uint64_t kMaxTriangles = 1u << 24;
constexpr uint64_t kMaxLayers = 1024;
constexpr uint64_t kMaxEdges = 1u << 20;
constexpr uint64_t kMaxDegenerateSets = 1u << 20;

constexpr uint32_t kHeaderSize = 64;
constexpr uint32_t kRecordKind = 4;

// The weld distance and normal agreement of the importer.
constexpr float kWeldDistance = 1e-5f;
constexpr float kWeldDot = 0.999f;

const wchar_t kHeaderName[] = L"patch_header";
const wchar_t kWeightsName[] = L"weight_maps";
const wchar_t kFacesName[] = L"face_maps";
const wchar_t kShifterName[] = L"face_shifter";
const wchar_t kEdgesName[] = L"edge_set";
const wchar_t kMapName[] = L"degenerate_map";
const wchar_t kSetsName[] = L"degenerate_set";

void SetBlock(K3DMeshDataSet::Mesh &record, const wchar_t *pwszName, const KSystem::KArray<uint8_t> &bytes)
{
    record.SetBlock(pwszName, bytes.GetBuffer(), bytes.GetLength());
}

// Copies the first nBytes of a little-endian block over 32-bit values, byte
// by byte (a block may end inside a value).
template <class T> void OverlayWords(KSystem::KArray<T> &values, const KSystem::KArray<uint8_t> &block)
{
    static_assert(sizeof(T) == 4, "32-bit values");
    const uint64_t nAll = 4ull * values.GetLength();
    const uint32_t nBytes = (uint32_t)(block.GetLength() < nAll ? block.GetLength() : nAll);
    const uint8_t *p = block.GetBuffer();
    for (uint32_t i = 0; i < nBytes / 4; ++i)
    {
        const uint32_t word = GetU32(p + 4 * i);
        std::memcpy(&values[i], &word, 4);
    }
    if (nBytes % 4 != 0)
    {
        uint32_t word;
        std::memcpy(&word, &values[nBytes / 4], 4);
        for (uint32_t k = 0; k < nBytes % 4; ++k)
            word = (word & ~(0xFFu << (8 * k))) | ((uint32_t)p[nBytes / 4 * 4 + k] << (8 * k));
        std::memcpy(&values[nBytes / 4], &word, 4);
    }
}

void OverlayBytes(KSystem::KArray<uint8_t> &values, uint32_t nCount, const KSystem::KArray<uint8_t> *pBlock)
{
    if (pBlock == nullptr)
        return;
    const uint32_t n = pBlock->GetLength() < nCount ? pBlock->GetLength() : nCount;
    if (n != 0)
        std::memcpy(values.GetBuffer(), pBlock->GetBuffer(), n);
}

// The patch back to a new patch with only its name (a refused record).
void KeepOnlyName(K3DMeshEditor::Patch &patch, uint32_t nLayers)
{
    patch.m_nColumns = patch.m_nLines = 0;
    patch.m_flags = 0;
    patch.m_iMaterial = 0;
    patch.m_positions.RemoveAll();
    patch.m_normals.RemoveAll();
    patch.m_faceNormals.RemoveAll();
    patch.m_uvs.RemoveAll();
    patch.m_colors.RemoveAll();
    patch.m_weights.RemoveAll();
    patch.m_edges.RemoveAll();
    patch.m_faceMap.RemoveAll();
    patch.m_faceShift.RemoveAll();
    patch.m_vertexPoints.RemoveAll();
    patch.m_pointVertex.RemoveAll();
    patch.m_vertexFaceSum.RemoveAll();
    patch.m_degenerateMap.RemoveAll();
    patch.m_degenerateSets.Clear();
    patch.m_extraTriangles.RemoveAll();
    patch.m_nWeightLayers = nLayers;
}

// True when the sets hold exactly the points the map gives them, each once
// (then the sets are kept in their stored order).
bool SetsMatchMap(const K3DMeshEditor::Patch &patch)
{
    const K3DMeshEditor::DegenerateSetList &sets = patch.m_degenerateSets;
    const uint32_t nSets = sets.GetSetCount(), nPoints = patch.m_degenerateMap.GetLength();
    std::vector<uint32_t> mapped(nSets, 0);
    for (uint32_t p = 0; p < nPoints; ++p)
        if (patch.m_degenerateMap[p] != 0)
            ++mapped[patch.m_degenerateMap[p] - 1];
    std::vector<uint8_t> seen(nPoints, 0);
    for (uint32_t s = 0; s < nSets; ++s)
    {
        const K3DMeshEditor::DegenerateSet &entry = sets.entries[s];
        if (entry.count != mapped[s])
            return false;
        for (uint32_t i = 0; i < entry.count; ++i)
        {
            const uint32_t member = sets.members[entry.first + i];
            if (seen[member] != 0)
                return false;
            seen[member] = 1;
        }
    }
    return true;
}

// The corners of the triangles whose corners all lie below nPoints, in
// order; the count of triangles kept.
uint32_t KeepTriangles(KSystem::KArray<uint32_t> &out, const uint32_t *pCorners, uint32_t nTriangles, uint32_t nPoints)
{
    uint32_t nKept = 0;
    if (out.Resize(3 * nTriangles) != 0)
        return 0;
    for (uint32_t k = 0; k < nTriangles; ++k)
    {
        const uint32_t *c = pCorners + 3 * k;
        if (c[0] >= nPoints || c[1] >= nPoints || c[2] >= nPoints)
            continue;
        out[3 * nKept] = c[0];
        out[3 * nKept + 1] = c[1];
        out[3 * nKept + 2] = c[2];
        ++nKept;
    }
    out.Resize(3 * nKept);
    return nKept;
}

// The record's points into the patch's first points (the patch holds at
// least the record's vertex count, the record as many positions).  A
// normal, texture or colour array without an entry per point leaves the
// defaults of new points; bUnitNormals scales each normal to length 1.
void CopyRecordPoints(K3DMeshEditor::Patch &patch, const K3DMeshDataSet::Mesh &record, bool bUnitNormals)
{
    const uint32_t P = record.m_vertexCount;
    const bool bNormals = record.m_normals.GetLength() >= P, bUVs = record.m_texCoords.GetLength() >= P;
    const bool bColors = record.m_colors.GetLength() >= P;
    for (uint32_t p = 0; p < P; ++p)
    {
        const K3DFloatVector4 &v = record.m_positions[p];
        patch.m_positions[p] = K3DFloatVector(v.x, v.y, v.z);
        if (bNormals)
        {
            K3DFloatVector n(record.m_normals[p].x, record.m_normals[p].y, record.m_normals[p].z);
            if (bUnitNormals && n.Length() > 0)
                n.Normalize();
            patch.m_normals[p] = n;
        }
        if (bUVs)
            patch.m_uvs[p] = K3DMeshEditor::Patch::UV{record.m_texCoords[p].x, record.m_texCoords[p].y};
        if (bColors)
            patch.m_colors[p] = K3DMeshEditor::Patch::ColorPair{record.m_colors[p].rgbMul, record.m_colors[p].rgbAdd};
    }
}

bool CloseEnough(const K3DFloatVector &a, const K3DFloatVector &b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz) < kWeldDistance;
}

bool SameDirection(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z > kWeldDot;
}

// The cell of a coordinate on the weld grid.  The cell is a hair wider than
// the weld distance, so that partners whose single-precision distance
// rounds below it never lie two cells apart; clamping keeps far coordinates
// (and NaN, which welds nothing) in range without breaking that.
int64_t WeldCell(float x)
{
    const double c = std::floor((double)x / (kWeldDistance * 1.0009765625));
    if (!(c > -1e15))
        return -1000000000000000ll;
    if (c > 1e15)
        return 1000000000000000ll;
    return (int64_t)c;
}

struct CellKey
{
    int64_t x, y, z;
    bool operator==(const CellKey &o) const { return x == o.x && y == o.y && z == o.z; }
};

struct CellHash
{
    size_t operator()(const CellKey &k) const
    {
        uint64_t h = (uint64_t)k.x * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t)k.y * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= (uint64_t)k.z * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return (size_t)(h ^ (h >> 32));
    }
};

} // namespace

void K3DMeshEditor::Patch::WriteMeshRecord(K3DMeshDataSet::Mesh &record) const
{
    const uint32_t W = m_nColumns, H = m_nLines, P = GetPointCount(), T = GetExtraTriangleCount();
    const uint32_t G = GetGridPointCount(), F = G + T, L = m_nWeightLayers;

    record.m_name = m_strName;
    record.m_kind = kRecordKind;
    record.m_vertexCount = P;

    uint8_t header[kHeaderSize] = {};
    PutU32(header, m_flags);
    PutU32(header + 4, W);
    PutU32(header + 8, H);
    PutU32(header + 12, L);
    PutU32(header + 16, T);
    PutU32(header + 20, (uint32_t)m_iMaterial);
    record.SetBlock(kHeaderName, header, kHeaderSize);

    record.m_positions.Resize(P);
    record.m_normals.Resize(P);
    record.m_texCoords.Resize(P);
    record.m_colors.Resize(P);
    for (uint32_t p = 0; p < P && record.m_colors.GetLength() == P && record.m_positions.GetLength() == P &&
                         record.m_normals.GetLength() == P && record.m_texCoords.GetLength() == P;
         ++p)
    {
        record.m_positions[p] = K3DFloatVector4(m_positions[p].x, m_positions[p].y, m_positions[p].z, 0);
        record.m_normals[p] = K3DFloatVector4(m_normals[p].x, m_normals[p].y, m_normals[p].z, 0);
        record.m_texCoords[p].x = m_uvs[p].u;
        record.m_texCoords[p].y = m_uvs[p].v;
        record.m_colors[p] = Color3D(m_colors[p].color, m_colors[p].color2);
    }

    // The extra triangles first, then both triangles of every valid grid
    // face that is drawn, wound by its face byte.
    const uint32_t nFaceColumns = GetFaceColumnCount(), nFaceLines = GetFaceLineCount();
    uint32_t nIndices = 0;
    if (record.m_indices.Resize(3 * T + 6ull * nFaceColumns * nFaceLines) == 0)
    {
        for (uint32_t i = 0; i < 3 * T; ++i)
            record.m_indices[nIndices++] = m_extraTriangles[i];
        for (uint32_t j = 0; j < nFaceLines; ++j)
        {
            for (uint32_t k = 0; k < nFaceColumns; ++k)
            {
                const uint8_t face = m_faceMap[k + j * W];
                if (face == 0)
                    continue;
                const uint32_t k1 = (k + 1) % W, j1 = (j + 1) % H;
                const uint32_t p00 = k + j * W, p10 = k1 + j * W, p01 = k + j1 * W, p11 = k1 + j1 * W;
                const uint32_t front[6] = {p00, p01, p11, p00, p11, p10};
                const uint32_t back[6] = {p00, p11, p01, p00, p10, p11};
                std::memcpy(&record.m_indices[nIndices], face == 1 ? front : back, sizeof front);
                nIndices += 6;
            }
        }
    }
    record.m_indices.Resize(nIndices);
    record.m_indexCount = nIndices;
    record.m_word = nIndices / 3;

    KSystem::KArray<uint8_t> block;
    block.Resize(4 * m_weights.GetLength());
    for (uint32_t i = 0; i < m_weights.GetLength() && block.GetLength() != 0; ++i)
    {
        uint32_t bits;
        std::memcpy(&bits, &m_weights[i], 4);
        PutU32(block.GetBuffer() + 4 * i, bits);
    }
    SetBlock(record, kWeightsName, block);
    record.SetBlock(kFacesName, m_faceMap.GetBuffer(), F);
    record.SetBlock(kShifterName, m_faceShift.GetBuffer(), F);
    WriteEdges(block);
    SetBlock(record, kEdgesName, block);
    block.Resize(4 * m_degenerateMap.GetLength());
    for (uint32_t i = 0; i < m_degenerateMap.GetLength() && block.GetLength() != 0; ++i)
        PutU32(block.GetBuffer() + 4 * i, m_degenerateMap[i]);
    SetBlock(record, kMapName, block);
    m_degenerateSets.Write(block);
    SetBlock(record, kSetsName, block);
}

void K3DMeshEditor::Patch::ReadMeshRecord(const K3DMeshDataSet::Mesh &record)
{
    if (record.m_kind != kRecordKind)
        return;
    m_strName = record.m_name;
    m_bModified = 1;
    const KSystem::KArray<uint8_t> *pHeader = record.FindBlock(kHeaderName);
    if (pHeader == nullptr || pHeader->GetLength() < kHeaderSize)
        return;
    const uint8_t *h = pHeader->GetBuffer();
    const uint32_t W = GetU32(h + 4), H = GetU32(h + 8), L = GetU32(h + 12), T = GetU32(h + 16);
    const uint32_t P = record.m_vertexCount;
    const uint64_t G = (uint64_t)W * H;
    // The declared counts must fit the record's own arrays and the caps
    // before anything is sized by them. A grid without points has neither
    // columns nor lines: one side zero and the other not would leave every
    // grid walk stepping through up to 2^32 empty lines.
    if (G > P || (W == 0) != (H == 0) || P > kMaxPoints || L > kMaxLayers || T > kMaxTriangles || 3ull * T > record.m_indexCount ||
        record.m_positions.GetLength() < P || record.m_indices.GetLength() < 3ull * T)
        return;

    const uint32_t nLayers = m_nWeightLayers;
    m_flags = GetU32(h);
    m_iMaterial = (int32_t)GetU32(h + 20);
    SetSize(W, H);
    if (GetGridPointCount() != G || (P > G && InsertPoints((uint32_t)G, P - (uint32_t)G) != 0) ||
        GetPointCount() != P || InsertWeightLayers(0, L) != 0)
    {
        KeepOnlyName(*this, nLayers);
        return;
    }

    CopyRecordPoints(*this, record, false);
    if (InsertFaces((uint32_t)G, T) != 0 || m_extraTriangles.AddArray(record.m_indices.GetBuffer(), 3 * T) < 0)
    {
        KeepOnlyName(*this, nLayers);
        return;
    }
    const uint32_t F = (uint32_t)G + T;

    if (const KSystem::KArray<uint8_t> *pWeights = record.FindBlock(kWeightsName))
        OverlayWords(m_weights, *pWeights);
    OverlayBytes(m_faceMap, F, record.FindBlock(kFacesName));
    OverlayBytes(m_faceShift, F, record.FindBlock(kShifterName));
    if (const KSystem::KArray<uint8_t> *pEdges = record.FindBlock(kEdgesName))
        if (pEdges->GetLength() / 8 <= kMaxEdges)
            ReadEdges(pEdges->GetBuffer(), pEdges->GetLength());
    if (const KSystem::KArray<uint8_t> *pMap = record.FindBlock(kMapName))
        OverlayWords(m_degenerateMap, *pMap);
    if (const KSystem::KArray<uint8_t> *pSets = record.FindBlock(kSetsName))
    {
        // The set block is used only whole: counts within the caps, every
        // run inside the member list (DegenerateSetList::Read) and every
        // member a point of this patch.
        if (pSets->GetLength() >= 8 && GetU32(pSets->GetBuffer()) <= kMaxDegenerateSets &&
            m_degenerateSets.Read(pSets->GetBuffer(), pSets->GetLength()))
        {
            for (uint32_t i = 0; i < m_degenerateSets.GetMemberCount(); ++i)
                if (m_degenerateSets.members[i] >= P)
                {
                    m_degenerateSets.Clear();
                    break;
                }
        }
    }

    // Point references of outside data: triangles with a corner past the
    // points go with their faces, map values naming no set become none, and
    // sets that disagree with the map are rebuilt from it.
    for (uint32_t k = T; k-- > 0;)
    {
        const uint32_t *c = &m_extraTriangles[3 * k];
        if (c[0] >= P || c[1] >= P || c[2] >= P)
            RemoveExtraTriangle(k);
    }
    const uint32_t nSets = m_degenerateSets.GetSetCount();
    for (uint32_t p = 0; p < P; ++p)
        if (m_degenerateMap[p] > nSets)
            m_degenerateMap[p] = 0;
    if (!ValidateDegenerateSets())
        ClearDegenerateSets();
    else if (!SetsMatchMap(*this))
        RebuildDegenerateSets();

    m_bFaceNormalsStale = 1;
    m_bModified = 1;
}

void K3DMeshEditor::Patch::ImportMeshRecord(const K3DMeshDataSet::Mesh &record)
{
    if (record.m_kind != kRecordKind)
        return;
    m_strName = record.m_name;
    m_bModified = 1;
    const uint32_t P = record.m_vertexCount;
    const uint32_t nIndices =
        record.m_indices.GetLength() < record.m_indexCount ? record.m_indices.GetLength() : record.m_indexCount;
    if (P > kMaxPoints || nIndices / 3 > kMaxTriangles || record.m_positions.GetLength() < P)
        return;
    KSystem::KArray<uint32_t> corners;
    const uint32_t T = KeepTriangles(corners, record.m_indices.GetBuffer(), nIndices / 3, P);
    const uint32_t nFirstPoint = GetPointCount(), nFirstFace = GetFaceCount();
    if (InsertPoints(0, P) != 0)
        return;
    if (InsertFaces(0, T) != 0 || m_extraTriangles.AddArray(corners.GetBuffer(), 3 * T) < 0)
    {
        RemovePoints(0, GetPointCount() - nFirstPoint);
        RemoveFaces(0, GetFaceCount() - nFirstFace);
        return;
    }
    CopyRecordPoints(*this, record, true);
    WeldCoincidentPoints();
    m_bFaceNormalsStale = 1;
    m_bModified = 1;
}

void K3DMeshEditor::Patch::WeldCoincidentPoints()
{
    const uint32_t P = GetPointCount();
    if (P < 2)
        return;
    // Every point in its grid cell; a point's partners lie in the 27 cells
    // around its own.  Points are added in ascending order, so each cell's
    // list is ascending, and the partners found are sorted once more across
    // cells, giving the literal pairwise loop's sets and member order.
    std::unordered_map<CellKey, std::vector<uint32_t>, CellHash> cells;
    cells.reserve(P);
    std::vector<CellKey> keys(P);
    for (uint32_t p = 0; p < P; ++p)
    {
        keys[p] = CellKey{WeldCell(m_positions[p].x), WeldCell(m_positions[p].y), WeldCell(m_positions[p].z)};
        cells[keys[p]].push_back(p);
    }
    std::vector<uint32_t> set;
    for (uint32_t i = 0; i < P; ++i)
    {
        if (m_degenerateMap[i] != 0)
            continue;
        set.clear();
        set.push_back(i);
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz)
                {
                    const auto it = cells.find(CellKey{keys[i].x + dx, keys[i].y + dy, keys[i].z + dz});
                    if (it == cells.end())
                        continue;
                    for (uint32_t j : it->second)
                        if (j > i && CloseEnough(m_positions[i], m_positions[j]) &&
                            SameDirection(m_normals[i], m_normals[j]))
                            set.push_back(j);
                }
        if (set.size() < 2)
            continue;
        std::sort(set.begin() + 1, set.end());
        MakeDegenerateSet(0, set.data(), (uint32_t)set.size());
    }
}

void K3DMeshEditor::Patch::ImportVertexBuffer(K3DRenderBuffer &buffer)
{
    typedef K3DVertexBufferInterface::MeshInfo MeshInfo;
    const uint32_t n = buffer.GetMeshCount();
    uint64_t V = 0, I = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        MeshInfo info{};
        if (buffer.GetMeshInfoAt(info, i, 0, 0, 0) != 0)
            continue;
        V += info.countVertex;
        if (info.typeMesh == primitiveTriangle)
            I += 3ull * info.countPrimitive;
    }
    if (V > kMaxPoints || I > 3 * kMaxTriangles)
        return;
    K3DMeshDataSet::Mesh record;
    record.m_kind = kRecordKind;
    record.m_vertexCount = (uint32_t)V;
    record.m_indexCount = (uint32_t)I;
    record.m_word = (uint32_t)I / 3;
    if (record.m_positions.Resize((uint32_t)V) != 0 || record.m_normals.Resize((uint32_t)V) != 0 ||
        record.m_texCoords.Resize((uint32_t)V) != 0 || record.m_colors.Resize((uint32_t)V) != 0 ||
        record.m_indices.Resize((uint32_t)I) != 0)
        return;
    uint32_t b = 0, s = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        MeshInfo info{};
        if (buffer.GetMeshInfoAt(info, i, 0, 0, 0) != 0)
            continue;
        const uint32_t nVertices = info.countVertex;
        const bool bTriangles = info.typeMesh == primitiveTriangle;
        const uint32_t nMeshIndices = bTriangles ? 3 * info.countPrimitive : 0;
        // The counts were summed from the same answers; a mesh that would no
        // longer fit (the buffer changed between the calls) is passed over.
        if ((uint64_t)b + nVertices > V || (uint64_t)s + nMeshIndices > I)
            break;
        if (nVertices != 0)
        {
            info.pvVertex = record.m_positions.GetAt(b);
            info.pvNormal = record.m_normals.GetAt(b);
            info.pvUVMap = record.m_texCoords.GetAt(b);
            info.pColor = record.m_colors.GetAt(b);
            info.pIndexedList = nMeshIndices != 0 ? record.m_indices.GetAt(s) : nullptr;
            for (int k = 0; k < 4; ++k)
                info.pSubIndexedList[k] = nullptr;
            info.pExtendAttribute = nullptr;
            buffer.GetMeshInfoAt(info, i, nVertices, 0, 0);
        }
        for (uint32_t k = 0; k < nMeshIndices; ++k)
            record.m_indices[s + k] += b;
        b += nVertices;
        s += nMeshIndices;
    }
    ImportMeshRecord(record);
}

} // namespace KovaraGL
