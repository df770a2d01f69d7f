// The cloth model morph object: building hanging records over a mesh from
// its anchors, stepping them (links, swing, stretch, wind, collisions,
// springs) and putting them back on the animated pose.
#include "legacy/threed/ngl_cloth_model_morph.h"

#include "kernels/ngl_cloth_kernels.h"
#include "legacy/threed/n3d_math.h"

#include "base/nsl_win32.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace {

typedef NGLClothModelMorphObject::VertexRecord Record;
typedef NGLClothModelMorphObject::Mesh ClothMesh;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
// Read as a float, these bits are 1 - 2^-12, about 0.99976, so a weight that rounding left just
// below 1 still counts as full.
constexpr int32_t kFullWeightBits = 0x3F7FF000;
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Compares the bit patterns as signed integers. Non-negative floats keep their order that way, and
// a negative float has its sign bit set, becomes a negative integer and fails the test.
bool FullWeight(float f)
{
    int32_t n;
    std::memcpy(&n, &f, 4);
    return n >= kFullWeightBits;
}

float Length(const float *v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

float Distance(const float *a, const float *b)
{
    const float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return Length(d);
}

void Cross(const float *a, const float *b, float *out)
{
    // out must not overlap a or b, since out[0] is stored before the next two lines read a[0] and
    // b[0].
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// R := M v (rotation only); the identity without a matrix.
void Rotate(const K3DFloatMatrix *m, const float *v, float *out)
{
    if (m == nullptr)
    {
        out[0] = v[0], out[1] = v[1], out[2] = v[2];
        return;
    }
    // out must be a different array from v: v[0] is still needed for the second and third row
    // after out[0] has been written.
    out[0] = m->m00 * v[0] + m->m01 * v[1] + m->m02 * v[2];
    out[1] = m->m10 * v[0] + m->m11 * v[1] + m->m12 * v[2];
    out[2] = m->m20 * v[0] + m->m21 * v[1] + m->m22 * v[2];
}

float Clamp01(float f)
{
    return f < 0 ? 0 : (f > 1 ? 1 : f);
}

// The faces of a mesh primitive (corner lists), held to its face block.
std::vector<std::vector<uint32_t>> MeshFaces(const N3D_PRIMITIVE_MESH_POLY *pMesh)
{
    std::vector<std::vector<uint32_t>> faces;
    const uint32_t nSize = N3DPolygonModel::PrimitiveSize(pMesh);
    // The face block starts behind 24 bytes and 8 bytes per vertex. With 3 vertices nBlock is 48,
    // the face count is read at byte 52 and the first face at byte 56. The sums are 64-bit so that
    // a huge count cannot wrap past the size test.
    const uint64_t nBlock = 24 + uint64_t(pMesh->count) * 8;
    if (nSize < nBlock + 8)
        return faces;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(pMesh);
    const uint32_t nFaces = N3DLoadWord(p, uint32_t(nBlock) + 4);
    uint64_t at = nBlock + 8;
    for (uint32_t f = 0; f < nFaces && at + 4 <= nSize; ++f)
    {
        // A face is its corner count followed by that many vertex indices, so a triangle takes 16
        // bytes.
        const uint32_t n = N3DLoadWord(p, uint32_t(at));
        at += 4;
        // Tested before the vector is allocated, so a corner count that runs past the block
        // neither allocates nor reads; the faces gathered so far are kept. The indices themselves
        // are not checked here, which is why the users of the lists compare them with the vertex
        // count.
        if (at + uint64_t(n) * 4 > nSize)
            break;
        std::vector<uint32_t> corners(n);
        for (uint32_t k = 0; k < n; ++k)
            corners[k] = N3DLoadWord(p, uint32_t(at + 4 * k));
        at += uint64_t(n) * 4;
        faces.push_back(std::move(corners));
    }
    return faces;
}

// Everything building one mesh needs: its faces, the faces around each
// vertex and the record of each vertex.
struct Builder
{
    // The members are initialised in this order, and the record array of the mesh must already
    // have its final size when Add is first called.
    ClothMesh &mesh;
    uint32_t nVertexes;
    std::vector<std::vector<uint32_t>> faces;
    std::vector<std::vector<uint32_t>> facesOf;
    std::vector<uint32_t> recordOf;

    Builder(ClothMesh &m) : mesh(m), nVertexes(m.m_pMesh->count), faces(MeshFaces(m.m_pMesh))
    {
        // facesOf lists each face once per vertex even if the face names that vertex twice.
        // Looking at the last entry is enough because the faces are visited in ascending order.
        facesOf.resize(nVertexes);
        recordOf.assign(nVertexes, kNone);
        for (uint32_t f = 0; f < faces.size(); ++f)
            for (uint32_t c : faces[f])
                if (c < nVertexes && (facesOf[c].empty() || facesOf[c].back() != f))
                    facesOf[c].push_back(f);
    }

    const float *Vertex(uint32_t i) const { return &mesh.m_pMesh->vertexBase[i].x; }
    const float *Normal(uint32_t i) const
    {
        // Without a normal array the answer is a zero normal, which makes the orientation test in
        // Add neutral and gives the record no wind until PairNormal supplies a normal.
        static const float kZero[4] = {};
        return mesh.m_pMesh->normalBase != nullptr ? &mesh.m_pMesh->normalBase[i].x : kZero;
    }

    // The corners before and after i in a face.
    static bool Around(const std::vector<uint32_t> &face, uint32_t i, uint32_t &a, uint32_t &b)
    {
        const size_t n = face.size();
        for (size_t k = 0; k < n; ++k)
            if (face[k] == i)
            {
                a = face[(k + n - 1) % n];
                b = face[(k + 1) % n];
                return true;
            }
        return false;
    }

    // Gives vertex i its record, linked to pLink (null for an anchor) with f as the simulated
    // share of the result. Null comes back when the vertex already has a record or is out of
    // range, so callers may offer a vertex twice and the first call wins. Records are numbered in
    // the order of these calls, and a link must exist before its dependents; StepMesh relies on
    // that order.
    Record *Add(uint32_t i, float f, Record *pLink)
    {
        if (mesh.m_nRecords >= nVertexes || i >= nVertexes || recordOf[i] != kNone)
            return nullptr;
        Record &r = mesh.m_records[mesh.m_nRecords];
        std::memset(&r, 0, sizeof(r));
        std::memcpy(r.position, Vertex(i), 16);
        std::memcpy(r.normal, Normal(i), 16);
        r.pLink = pLink;
        r.pMesh = mesh.m_pMesh;
        r.iVertex = i;
        r.blend = f;
        // The offset from the link in the pose the mesh has now. Steps rotate it by the bone
        // matrix to find where the animation would put the vertex, and its length is the rest
        // length of the link.
        if (pLink != nullptr)
            for (int c = 0; c < 3; ++c)
                r.restOffset[c] = r.position[c] - pLink->position[c];
        r.restOffset[3] = 0;
        recordOf[i] = mesh.m_nRecords++;
        // An anchor is read back from the animated mesh, so it needs neither pairs nor springs and
        // both counts stay 0.
        if (f == 0)
            return &r;
        r.nPairOffset = uint32_t(mesh.m_lists.size());
        for (uint32_t face : facesOf[i])
        {
            // A face yields a normal pair only if its other corners already have records. Those
            // records come earlier in the order, so when a step reaches this one, their vertices
            // already hold the positions of the same step.
            bool bAll = true;
            for (uint32_t c : faces[face])
                if (c != i && (c >= nVertexes || recordOf[c] == kNone))
                    bAll = false;
            uint32_t a, b;
            if (!bAll || !Around(faces[face], i, a, b) || a >= nVertexes || b >= nVertexes)
                continue;
            float da[3], db[3], n[3];
            for (int c = 0; c < 3; ++c)
                da[c] = Vertex(a)[c] - Vertex(i)[c], db[c] = Vertex(b)[c] - Vertex(i)[c];
            // Orders the pair so that the cross product points to the side of the stored normal.
            // With a zero normal the dot product is 0 and the order of the face is kept.
            Cross(da, db, n);
            if (n[0] * r.normal[0] + n[1] * r.normal[1] + n[2] * r.normal[2] < 0)
                std::swap(a, b);
            mesh.m_lists.push_back(a);
            mesh.m_lists.push_back(b);
            ++r.nPairs;
        }
        // Springs follow the pairs in the same word list, two words each: the neighbour's vertex
        // index and the bits of the rest length. Add finishes one record before the next begins,
        // so an offset and a count describe each run.
        r.nSpringOffset = uint32_t(mesh.m_lists.size());
        // The edge to the link gets no spring, because the stretch limit in StepMesh already
        // governs its length. A link in another mesh has an index that means nothing here, so it
        // excludes no neighbour.
        const uint32_t iLinkVertex = pLink != nullptr && pLink->pMesh == mesh.m_pMesh ? pLink->iVertex : kNone;
        for (uint32_t face : facesOf[i])
        {
            uint32_t ab[2];
            if (!Around(faces[face], i, ab[0], ab[1]))
                continue;
            for (uint32_t j : ab)
            {
                if (j == i || j == iLinkVertex || j >= nVertexes)
                    continue;
                // An edge shared by two faces turns up twice; without this test its spring would
                // pull with double strength.
                bool bSeen = false;
                for (uint32_t s = 0; s < r.nSprings; ++s)
                    bSeen = bSeen || mesh.m_lists[r.nSpringOffset + 2 * s] == j;
                if (bSeen)
                    continue;
                const float rest = Distance(Vertex(j), Vertex(i));
                uint32_t bits;
                std::memcpy(&bits, &rest, 4);
                mesh.m_lists.push_back(j);
                mesh.m_lists.push_back(bits);
                ++r.nSprings;
            }
        }
        return &r;
    }
};

// The normal from a record's pairs at position a: the normalised sum of
// the pairs' normalised face normals; false without pairs.
bool PairNormal(const ClothMesh &mesh, const Record &r, const float *a, float *out)
{
    // out is left untouched when there are no pairs; otherwise it must have room for four floats.
    if (r.nPairs == 0)
        return false;
    float sum[4] = {};
    for (uint32_t p = 0; p < r.nPairs; ++p)
    {
        const float *va = &mesh.m_pMesh->vertexBase[mesh.m_lists[r.nPairOffset + 2 * p]].x;
        const float *vb = &mesh.m_pMesh->vertexBase[mesh.m_lists[r.nPairOffset + 2 * p + 1]].x;
        const float da[3] = {va[0] - a[0], va[1] - a[1], va[2] - a[2]};
        const float db[3] = {vb[0] - a[0], vb[1] - a[1], vb[2] - a[2]};
        float n[4] = {};
        Cross(da, db, n);
        // Normalising per face gives a small and a large face the same say in the sum.
        N3DNormalizeChecked(n);
        for (int c = 0; c < 3; ++c)
            sum[c] += n[c];
    }
    N3DNormalizeChecked(sum);
    std::memcpy(out, sum, 16);
    return true;
}

// The position is a parameter because the mesh may receive a blended point while the record keeps
// the simulated one.
void WriteVertex(const Record &r, const float *p)
{
    float *v = &r.pMesh->vertexBase[r.iVertex].x;
    v[0] = p[0], v[1] = p[1], v[2] = p[2];
}

void WriteNormal(const Record &r, const float *n)
{
    if (r.pMesh->normalBase == nullptr)
        return;
    float *v = &r.pMesh->normalBase[r.iVertex].x;
    v[0] = n[0], v[1] = n[1], v[2] = n[2];
}

// Takes over the animated vertex, so the owner must have posed the mesh before the step for the
// anchors to move.
void ReadVertex(Record &r)
{
    std::memcpy(r.position, &r.pMesh->vertexBase[r.iVertex].x, 12);
    if (r.pMesh->normalBase != nullptr)
        std::memcpy(r.normal, &r.pMesh->normalBase[r.iVertex].x, 12);
}

// Interface entries.
NGLClothModelMorphObject *Object(NGL_CLOTH_MODEL_MORPH *p)
{
    return NGLClothModelMorphObject::FromInterface(p);
}

int32_t EntryRelease(NGL_CLOTH_MODEL_MORPH *p)
{
    // The object is deleted here, so the interface pointer is dead after a result of 0.
    NGLClothModelMorphObject *pObject = Object(p);
    if (pObject == nullptr)
        return 1;
    delete pObject;
    return 0;
}

int32_t EntryRemoveAllMeshes(NGL_CLOTH_MODEL_MORPH *p)
{
    return Object(p) != nullptr ? Object(p)->RemoveAllMeshes() : 1;
}

int32_t EntryResetVelocities(NGL_CLOTH_MODEL_MORPH *p)
{
    return Object(p) != nullptr ? Object(p)->ResetVelocities() : 1;
}

int32_t EntrySetColliders(NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_COLLIDER *pRecords, uint32_t nCount)
{
    return Object(p) != nullptr ? Object(p)->SetColliders(pRecords, nCount) : 1;
}

int32_t EntryAddMesh(NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_PARAMETER *pParameter, N3D_PRIMITIVE_MESH_POLY *pMesh,
                     const float *pWeights, uint32_t nFirst, uint32_t nCount)
{
    return Object(p) != nullptr ? Object(p)->AddMesh(pParameter, pMesh, pWeights, nFirst, nCount) : 1;
}

int32_t EntryAddJoinedMesh(NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_PARAMETER *pParameter,
                           N3D_PRIMITIVE_MESH_POLY *pMesh, float rJoinDistance, const float *pWeights, uint32_t nFirst,
                           uint32_t nCount)
{
    return Object(p) != nullptr ? Object(p)->AddJoinedMesh(pParameter, pMesh, rJoinDistance, pWeights, nFirst, nCount)
                                : 1;
}

int32_t EntryStep(NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_STEP *pStep)
{
    return Object(p) != nullptr ? Object(p)->Step(pStep) : 1;
}

int32_t EntryResetToPose(NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_STEP *pStep)
{
    return Object(p) != nullptr ? Object(p)->ResetToPose(pStep) : 1;
}

} // namespace

NGLClothModelMorphObject::NGLClothModelMorphObject() : m_pColliders(nullptr), m_nColliders(0)
{
    // The entry functions go into the interface part of the object; each turns the interface
    // pointer back into the object and answers 1 for null.
    NGL_CLOTH_MODEL_MORPH::Release = EntryRelease;
    NGL_CLOTH_MODEL_MORPH::RemoveAllMeshes = EntryRemoveAllMeshes;
    NGL_CLOTH_MODEL_MORPH::ResetVelocities = EntryResetVelocities;
    NGL_CLOTH_MODEL_MORPH::SetColliders = EntrySetColliders;
    NGL_CLOTH_MODEL_MORPH::AddMesh = EntryAddMesh;
    NGL_CLOTH_MODEL_MORPH::AddJoinedMesh = EntryAddJoinedMesh;
    NGL_CLOTH_MODEL_MORPH::Step = EntryStep;
    NGL_CLOTH_MODEL_MORPH::ResetToPose = EntryResetToPose;
    std::memset(m_vWind, 0, sizeof(m_vWind));
    // Seeding from the tick count makes gusts differ between runs; a repeatable run has to call
    // SetRandomSeed itself.
    SetRandomSeed(GetTickCount());
}

NGLClothModelMorphObject::~NGLClothModelMorphObject() {}

NGLClothModelMorphObject *NGLClothModelMorphObject::FromInterface(NGL_CLOTH_MODEL_MORPH *p)
{
    // An unchecked downcast: p must be the interface part of an NGLClothModelMorphObject. Null
    // stays null, which the entries test for.
    return static_cast<NGLClothModelMorphObject *>(p);
}

// Restarts the two wind oscillators. The first is fixed at amplitude 1, phase 0 and period 1; the
// second draws an amplitude below 1, a phase below pi and a period from 0.5 to below 1.5. The
// order of the draws matters, since one seed must give the same wind again.
void NGLClothModelMorphObject::SetRandomSeed(uint32_t nSeed)
{
    m_nRandom = nSeed;
    m_rAmplitude[0] = 1.0;
    m_rAmplitude[1] = RandomUnit();
    m_rPhase[0] = 0;
    m_rPhase[1] = RandomUnit() * kPi;
    m_rPeriod[0] = 1.0;
    m_rPeriod[1] = 0.5 + RandomUnit();
}

double NGLClothModelMorphObject::RandomUnit()
{
    // A linear congruential step that relies on unsigned wrap-around. The result uses bits 16 to
    // 23, so it is one of 256 values from 0 to 255/256 and never 1.
    m_nRandom = 9u * m_nRandom + 0x4589AC57u;
    return double((m_nRandom >> 16) & 0xFF) / 256.0;
}

uint32_t NGLClothModelMorphObject::Random(uint32_t n)
{
    // The state advances even for n = 0, where the answer is 0 instead of a division by zero. The
    // quotient's source has 16 bits, so results stay below 65536 however large n is.
    m_nRandom = 9u * m_nRandom + 0x4589AC57u;
    return n != 0 ? (m_nRandom >> 16) % n : 0;
}

int32_t NGLClothModelMorphObject::RemoveAllMeshes()
{
    m_meshes.RemoveAll();
    return 0;
}

int32_t NGLClothModelMorphObject::ResetVelocities()
{
    // Positions stay as they are; the cloth merely loses its momentum.
    for (uint32_t m = 0; m < m_meshes.GetSize(); ++m)
        if (Mesh *pMesh = m_meshes.GetAt(m))
            for (uint32_t i = 0; i < pMesh->m_nRecords; ++i)
                std::memset(pMesh->m_records[i].velocity, 0, 16);
    return 0;
}

int32_t NGLClothModelMorphObject::SetColliders(const NGL_CLOTH_COLLIDER *pRecords, uint32_t nCount)
{
    // Only the pointer is kept, so the caller's array must stay valid while steps run, and changes
    // to it take effect at the next step. Null switches collisions off whatever the count says.
    m_pColliders = pRecords;
    m_nColliders = pRecords != nullptr ? nCount : 0;
    return 0;
}

int32_t NGLClothModelMorphObject::AddMesh(const NGL_CLOTH_PARAMETER *pParameter, N3D_PRIMITIVE_MESH_POLY *pMesh,
                                          const float *pWeights, uint32_t nFirst, uint32_t nCount)
{
    return BuildMesh(pParameter, pMesh, pWeights, nFirst, nCount, 0, false);
}

int32_t NGLClothModelMorphObject::AddJoinedMesh(const NGL_CLOTH_PARAMETER *pParameter, N3D_PRIMITIVE_MESH_POLY *pMesh,
                                                float rJoinDistance, const float *pWeights, uint32_t nFirst,
                                                uint32_t nCount)
{
    return BuildMesh(pParameter, pMesh, pWeights, nFirst, nCount, rJoinDistance, true);
}

// Makes the records in three stages: vertices glued to an earlier mesh (joined form only), anchors
// with full weight, then the rest outwards from those. The parameter block and the mesh are kept
// by pointer and used again in each step, so both must outlive the cloth. 1 means bad arguments,
// nothing to hang from or a failed insertion.
int32_t NGLClothModelMorphObject::BuildMesh(const NGL_CLOTH_PARAMETER *pParameter, N3D_PRIMITIVE_MESH_POLY *pMesh,
                                            const float *pWeights, uint32_t nFirst, uint32_t nCount,
                                            float rJoinDistance, bool bJoined)
{
    if (pParameter == nullptr || pMesh == nullptr || (pMesh->type & N3D_PRIMITIVE_MESH_BIT) == 0 ||
        pMesh->vertexBase == nullptr)
        return 1;
    Mesh *pCloth = new Mesh;
    pCloth->m_pParameter = pParameter;
    pCloth->m_pMesh = pMesh;
    // Sized once for one record per vertex and not resized afterwards, because links are plain
    // pointers into this array, also from meshes joined later.
    pCloth->m_records.resize(pMesh->count);
    Builder b(*pCloth);
    const uint32_t V = b.nVertexes;
    // Weights given for first .. first + count - 1, cut at the last vertex.
    const uint32_t nEnd =
        nFirst >= V || pWeights == nullptr ? nFirst : uint32_t(std::min<uint64_t>(uint64_t(nFirst) + nCount, V));
    // Vertices outside the given range have no weight and hang freely. With 100 vertices, nFirst
    // 90 and nCount 20, nEnd is 100 and only ten weights are read.
    std::vector<float> weight(V, 0.0f);
    std::vector<bool> given(V, false);
    for (uint32_t i = nFirst; i < nEnd; ++i)
        weight[i] = pWeights[i - nFirst], given[i] = true;
    if (bJoined)
        for (uint32_t i = 0; i < V; ++i)
        {
            // A fully weighted vertex stays an anchor even if a record of another mesh is within
            // reach.
            if (given[i] && FullWeight(weight[i]))
            {
                weight[i] = 1.0f;
                continue;
            }
            // Looks for the nearest record of the meshes already added, up to and including
            // rJoinDistance; on a tie the later one wins. The stored positions are compared with
            // this mesh's vertices directly, so both must be in the same space when the mesh is
            // added.
            Record *pNearest = nullptr;
            float best = rJoinDistance;
            for (uint32_t m = 0; m < m_meshes.GetSize(); ++m)
                if (Mesh *pOther = m_meshes.GetAt(m))
                    for (uint32_t k = 0; k < pOther->m_nRecords; ++k)
                    {
                        const float d = Distance(pOther->m_records[k].position, b.Vertex(i));
                        if (d <= best)
                            best = d, pNearest = &pOther->m_records[k];
                    }
            if (pNearest != nullptr)
            {
                // The joined vertex follows its link in the other mesh. Marking it as given with
                // weight 1 also makes the anchor loop offer it again, but Add refuses because the
                // record exists.
                b.Add(i, 1.0f, pNearest);
                weight[i] = 1.0f, given[i] = true;
            }
        }
    for (uint32_t i = 0; i < V; ++i)
        if (given[i] && FullWeight(weight[i]))
            b.Add(i, 0.0f, nullptr);
    // Without an anchor or a joined vertex the growth below has nowhere to start.
    if (pCloth->m_nRecords == 0)
    {
        delete pCloth;
        return 1;
    }
    // Growth: each pass looks around the records the previous pass added.
    uint32_t nPassStart = 0, nPassEnd = pCloth->m_nRecords;
    // Ends when each vertex has a record or a pass adds nothing. Vertices not connected to a start
    // record through faces get no record, and the steps do not write them.
    while (pCloth->m_nRecords < V && nPassEnd > nPassStart)
    {
        struct Candidate
        {
            uint32_t iVertex, nCount, iFinder;
        };
        std::vector<Candidate> candidates;
        std::vector<uint32_t> slot(V, kNone);
        for (uint32_t r = nPassStart; r < nPassEnd; ++r)
        {
            const uint32_t v = pCloth->m_records[r].iVertex;
            // Keeps a finder from counting the same neighbour twice when they share two faces;
            // nCount is thus the number of finders from the previous pass.
            std::vector<uint32_t> touched;
            for (uint32_t f : b.facesOf[v])
                for (uint32_t c : b.faces[f])
                    if (c < V && b.recordOf[c] == kNone &&
                        std::find(touched.begin(), touched.end(), c) == touched.end())
                        touched.push_back(c);
            for (uint32_t c : touched)
            {
                if (slot[c] == kNone)
                {
                    slot[c] = uint32_t(candidates.size());
                    candidates.push_back({c, 1, r});
                    continue;
                }
                uint32_t k = slot[c];
                ++candidates[k].nCount;
                // Moves the candidate ahead of those with fewer finders, keeping slot in step with
                // the swaps. With counts 1, 1, 1 a second hit on the last gives 2, 1, 1.
                // Well-connected vertices thus get records first, and since Add takes pairs only
                // from faces whose other corners have records, this order decides who gets which
                // pairs.
                while (k > 0 && candidates[k - 1].nCount < candidates[k].nCount)
                {
                    std::swap(candidates[k - 1], candidates[k]);
                    slot[candidates[k].iVertex] = k;
                    slot[candidates[k - 1].iVertex] = k - 1;
                    --k;
                }
            }
        }
        const uint32_t nBefore = pCloth->m_nRecords;
        for (const Candidate &cand : candidates)
        {
            const uint32_t i = cand.iVertex;
            if (b.recordOf[i] != kNone || (given[i] && FullWeight(weight[i])))
                continue;
            // The weight is the share of the animation and blend the share of the simulation:
            // weight 0.25 gives blend 0.75, and no weight gives 1.
            const float blend = given[i] ? 1.0f - weight[i] : 1.0f;
            Record *pLink = nullptr;
            // A record at practically the same place comes first, including one added in this very
            // pass. That ties together the duplicate vertices along a seam, which StepMesh then
            // keeps on one point.
            float best = 0.001f;
            for (uint32_t k = 0; k < pCloth->m_nRecords; ++k)
            {
                const float d = Distance(pCloth->m_records[k].position, b.Vertex(i));
                if (d <= best)
                    best = d, pLink = &pCloth->m_records[k];
            }
            if (pLink == nullptr)
            {
                // Otherwise the link is the closest face neighbour from before this pass, so
                // vertices of the same pass do not hang from each other.
                float nearest = std::numeric_limits<float>::infinity();
                for (uint32_t f : b.facesOf[i])
                    for (uint32_t c : b.faces[f])
                    {
                        if (c >= V || b.recordOf[c] == kNone || b.recordOf[c] >= nBefore)
                            continue;
                        const float d = Distance(b.Vertex(c), b.Vertex(i));
                        if (d < nearest)
                            nearest = d, pLink = &pCloth->m_records[b.recordOf[c]];
                    }
            }
            // The finder shares a face with the candidate, so this is reached only when no
            // distance compares below infinity, as with NaN coordinates.
            if (pLink == nullptr)
                pLink = &pCloth->m_records[cand.iFinder];
            b.Add(i, blend, pLink);
        }
        nPassStart = nBefore;
        nPassEnd = pCloth->m_nRecords;
    }
    // Until the array has taken the cloth it belongs to this function, which must delete it on
    // failure.
    if (m_meshes.Add(pCloth) < 0)
    {
        delete pCloth;
        return 1;
    }
    return 0;
}

int32_t NGLClothModelMorphObject::Step(const NGL_CLOTH_STEP *pStep)
{
    // Written as a negated comparison so that a NaN dt is refused too. A dt of 0 is accepted and
    // handled in StepMesh.
    if (pStep == nullptr || !(pStep->dt >= 0))
        return 1;
    // A period scale of 0, below 0 or not finite would make the phases NaN
    // for good: the oscillators then keep their phases for this step.
    const float rScale = pStep->windPeriodScale;
    // Wrapping to one turn keeps the phase precise over long runs. With period 1 and scale 2, a dt
    // of 0.5 advances the phase by a quarter turn.
    if (std::isfinite(rScale) && rScale > 0)
        for (int k = 0; k < 2; ++k)
            m_rPhase[k] = std::fmod(m_rPhase[k] + pStep->dt * kTwoPi / (m_rPeriod[k] * rScale), kTwoPi);
    // Each term lies between 0 and its amplitude, so the gust factor varies from 0 to below 2 and
    // the wind never turns against windDirection. It is computed once, before the meshes, so they
    // all feel the same gust.
    double e = 0;
    for (int k = 0; k < 2; ++k)
        e += m_rAmplitude[k] * 0.5 * (std::sin(m_rPhase[k]) + 1);
    for (int c = 0; c < 3; ++c)
        m_vWind[c] = float(pStep->windDirection[c] * e);
    m_vWind[3] = 0;
    for (uint32_t m = 0; m < m_meshes.GetSize(); ++m)
        if (Mesh *pMesh = m_meshes.GetAt(m))
            StepMesh(*pMesh, *pStep);
    return 0;
}

// Moves the records in the order they were added. A link within the mesh comes before its
// dependents, so its position is already that of this step when they read it. The springs run
// afterwards and change only velocities, which act in the next step.
void NGLClothModelMorphObject::StepMesh(Mesh &mesh, const NGL_CLOTH_STEP &step)
{
    const float dt = step.dt;
    // The velocity computation divides by dt, so for a tiny step the stored state is merely
    // written back over the animated mesh and nothing advances.
    if (dt < 0.001f)
    {
        for (uint32_t i = 0; i < mesh.m_nRecords; ++i)
        {
            WriteVertex(mesh.m_records[i], mesh.m_records[i].position);
            WriteNormal(mesh.m_records[i], mesh.m_records[i].normal);
        }
        return;
    }
    const NGL_CLOTH_PARAMETER &param = *mesh.m_pParameter;
    const float swing = Clamp01(param.swing), stretch = Clamp01(param.stretch);
    // Raising the factor to the power dt makes it compound with time: with damping 0.25 a step of
    // 0.5 uses 0.5, and two such steps multiply to 0.25. The cap makes velocity fade a little even
    // with a damping of 1.
    const float damping = std::min(float(std::pow(double(param.damping), double(dt))), 0.999f);
    // A windResponse of 0 or less turns the wind push off instead of dividing by it.
    const float gain = param.windResponse > 0 ? step.windStrength / param.windResponse * dt : 0.0f;
    const float windLength = Length(m_vWind);
    const bool bWind = (step.flags & NGL_CLOTH_STEP::flagNoWind) == 0 && windLength != 0;
    for (uint32_t i = 0; i < mesh.m_nRecords; ++i)
    {
        Record &r = mesh.m_records[i];
        if (r.pLink == nullptr)
        {
            ReadVertex(r);
            continue;
        }
        const float *D = r.pLink->position;
        float A[4] = {}, R[3], H[3];
        // The free movement: old position, damped velocity and the displacement of this step. The
        // link has not yet had any influence.
        for (int c = 0; c < 3; ++c)
            A[c] = r.position[c] + r.velocity[c] * (dt * damping) + step.displacement[c];
        Rotate(step.pBoneMatrix, r.restOffset, R);
        // Mixes the free offset from the link with the rotated rest offset; swing 1 lets the
        // vertex swing freely, swing 0 holds it to the animated direction.
        for (int c = 0; c < 3; ++c)
            H[c] = (A[c] - D[c]) * swing + R[c] * (1 - swing);
        const float L = Length(r.restOffset), M = Length(H);
        // Seam duplicates and records joined to another mesh take over position and normal from
        // their link, so no gap opens. This also keeps a near-zero rest length out of the
        // computation below.
        if (L < 0.001f || r.pLink->pMesh != r.pMesh)
        {
            std::memcpy(r.position, D, 12);
            std::memcpy(r.normal, r.pLink->normal, 12);
            WriteVertex(r, r.position);
            WriteNormal(r, r.normal);
            continue;
        }
        // Keeps the direction of H and sets its length to L - (L - M) * stretch. With L = 2, M = 3
        // and stretch 0.25 the length is 2.25; stretch 0 gives exactly L, stretch 1 leaves M. If H
        // has no length there is no direction, and the vertex falls onto its link.
        for (int c = 0; c < 3; ++c)
            A[c] = M > 0 ? D[c] + H[c] * ((L - (L - M) * stretch) / M) : D[c];
        if (bWind)
        {
            // For a unit normal k is the cosine between wind and normal, so cloth edge-on to the
            // wind is not pushed. The normal is still that of the previous step. Flipping it also
            // flips k, so both sides of the cloth react alike. With wind (2,0,0), normal (1,0,0)
            // and gain 0.1 the point moves 0.1 + 0.2 = 0.3 along x.
            const float k =
                (m_vWind[0] * r.normal[0] + m_vWind[1] * r.normal[1] + m_vWind[2] * r.normal[2]) / windLength;
            for (int c = 0; c < 3; ++c)
                A[c] += r.normal[c] * (k * gain) + m_vWind[c] * (std::fabs(k) * gain);
        }
        float hit[4];
        // The path from the old position is tested first, because a fast vertex can pass through a
        // collider and end up beyond it; the end point is tested only if the path meets nothing.
        if (CollideSegment(r.position, A, hit) || CollidePoint(A, hit))
            std::memcpy(A, hit, 12);
        for (int c = 0; c < 3; ++c)
        {
            // Velocity comes from the distance really covered, so link, wind and collision
            // corrections are part of it. It must be computed before position is overwritten. A
            // move of 0.1 in a dt of 0.05 gives 2.
            r.velocity[c] = (A[c] - r.position[c]) / dt + step.acceleration[c] * dt;
            r.position[c] = A[c];
        }
        // A partly weighted vertex is drawn between the animated place S and the simulated place
        // A; blend 0.75 goes three quarters of the way to A. The record keeps the unblended A, so
        // the blend does not feed back into its own motion.
        if (!FullWeight(r.blend))
        {
            float v[3];
            for (int c = 0; c < 3; ++c)
            {
                const float S = R[c] + D[c];
                v[c] = S + (A[c] - S) * r.blend;
            }
            WriteVertex(r, v);
        }
        else
            WriteVertex(r, A);
        float n[4];
        // Without pairs the record takes the mesh's own normal, so that the wind has one to work
        // with in the next step.
        if (PairNormal(mesh, r, A, n))
        {
            std::memcpy(r.normal, n, 12);
            WriteNormal(r, n);
        }
        else if (r.pMesh->normalBase != nullptr)
            std::memcpy(r.normal, &r.pMesh->normalBase[r.iVertex].x, 12);
    }
    // Runs after the positions are final, so the result does not depend on the order of the
    // records. The added velocity would close the share 1 - swing of the length error in one step:
    // rest 1, length 1.2, swing 0.5 and dt 0.1 add 1 towards the neighbour. With swing 1 the
    // springs have no effect.
    for (uint32_t i = 0; i < mesh.m_nRecords; ++i)
    {
        Record &r = mesh.m_records[i];
        for (uint32_t s = 0; s < r.nSprings; ++s)
        {
            const uint32_t j = mesh.m_lists[r.nSpringOffset + 2 * s];
            float rest;
            std::memcpy(&rest, &mesh.m_lists[r.nSpringOffset + 2 * s + 1], 4);
            const float *vj = &mesh.m_pMesh->vertexBase[j].x;
            const float g[3] = {vj[0] - r.position[0], vj[1] - r.position[1], vj[2] - r.position[2]};
            const float t = Length(g);
            // Coinciding points give no direction to pull in, and t is a divisor.
            if (t > 0)
                for (int c = 0; c < 3; ++c)
                    r.velocity[c] += g[c] * ((t - rest) * (1 - swing) / t / dt);
        }
    }
}

// Puts the cloth back on the animated pose without simulating, for instance after a jump. The mesh
// must already be posed, since anchors are read from it and the other records are placed from
// their links in record order.
int32_t NGLClothModelMorphObject::ResetToPose(const NGL_CLOTH_STEP *pStep)
{
    if (pStep == nullptr || !(pStep->dt >= 0))
        return 1;
    for (uint32_t m = 0; m < m_meshes.GetSize(); ++m)
    {
        Mesh *pMesh = m_meshes.GetAt(m);
        if (pMesh == nullptr)
            continue;
        for (uint32_t i = 0; i < pMesh->m_nRecords; ++i)
        {
            Record &r = pMesh->m_records[i];
            if (r.pLink == nullptr)
            {
                ReadVertex(r);
                continue;
            }
            float R[3];
            Rotate(pStep->pBoneMatrix, r.restOffset, R);
            for (int c = 0; c < 3; ++c)
            {
                const float S = R[c] + r.pLink->position[c];
                r.position[c] = FullWeight(r.blend) ? S : S + (r.position[c] - S) * r.blend;
            }
            // Leftover velocity would throw the cloth off the pose in the next step.
            std::memset(r.velocity, 0, 16);
            WriteVertex(r, r.position);
        }
        for (uint32_t i = 0; i < pMesh->m_nRecords; ++i)
        {
            Record &r = pMesh->m_records[i];
            float n[4];
            if (r.pLink != nullptr && PairNormal(*pMesh, r, r.position, n))
            {
                std::memcpy(r.normal, n, 12);
                WriteNormal(r, n);
            }
        }
    }
    return 0;
}

namespace {

// Over every collider with kernels, the contact the query finds nearest to
// pNear; the answer position is that contact pushed out by the collider's
// radius along its normal.  False when no collider reports a contact.
template <class Query>
bool NearestColliderContact(const NGL_CLOTH_COLLIDER *pColliders, uint32_t nColliders, const float *pNear,
                            float *pPosition, Query query)
{
    // bHit makes the first reported contact count whatever its distance; later ones must be
    // strictly nearer. pPosition receives three floats, and only when there is a contact.
    bool bHit = false;
    float best = std::numeric_limits<float>::infinity();
    for (uint32_t i = 0; i < nColliders; ++i)
    {
        const NGL_CLOTH_COLLIDER &c = pColliders[i];
        if (c.pKernels == nullptr)
            continue;
        int32_t hit = 0;
        float contact[4] = {}, normal[4] = {};
        query(c, &hit, contact, normal);
        if (hit == 0)
            continue;
        const float d = Distance(contact, pNear);
        if (!bHit || d < best)
        {
            best = d, bHit = true;
            for (int k = 0; k < 3; ++k)
                pPosition[k] = contact[k] + normal[k] * c.radius;
        }
    }
    return bHit;
}

} // namespace

bool NGLClothModelMorphObject::CollidePoint(const float *pPoint, float *pPosition)
{
    return NearestColliderContact(m_pColliders, m_nColliders, pPoint, pPosition,
                                  [&](const NGL_CLOTH_COLLIDER &c, int32_t *pHit, float *pContact, float *pNormal) {
                                      // The query uses the full radius, so a point counts as
                                      // touching before it reaches the collider's surface, and the
                                      // nearest contact to the point itself wins.
                                      c.pKernels->FindContact(c.pKernels, pPoint, c.radius, pHit, pContact, pNormal,
                                                              nullptr);
                                  });
}

bool NGLClothModelMorphObject::CollideSegment(const float *pFrom, const float *pTo, float *pPosition)
{
    return NearestColliderContact(m_pColliders, m_nColliders, pFrom, pPosition,
                                  [&](const NGL_CLOTH_COLLIDER &c, int32_t *pHit, float *pContact, float *pNormal) {
                                      // The path is tested with three quarters of the radius, 1.5
                                      // for a radius of 2, while the answer is still pushed out by
                                      // the full radius. Measuring from pFrom picks the contact
                                      // nearest to the start of the move.
                                      c.pKernels->FindSegmentContact(c.pKernels, pFrom, pTo, c.radius * 0.75f, pHit,
                                                                     pContact, pNormal, nullptr);
                                  });
}

NGL_CLOTH_MODEL_MORPH *nglCreateClothModelMorph()
{
    // The result is null when the allocation of the object fails. Otherwise the caller owns the
    // object and gives it back through the Release entry.
    NGLClothModelMorphObject *pObject = new (std::nothrow) NGLClothModelMorphObject;
    return pObject;
}
