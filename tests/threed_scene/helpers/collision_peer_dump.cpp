// Helper of collision_peer_test.sh: builds seeded random collision scenes
// (triangle soups, closed convex meshes, spheres, rotated and non-uniformly
// scaled boxes, capsule chains, point lists, a world nested through two
// instance matrices, margins) and writes every mesh record with its
// primitives, then the answers of point, contact and swept-sphere queries,
// for collision_peer.py to recompute by brute force.
//
//   collision_peer_dump OUT
//
// Lines (all numbers in decimal, floats with nine digits):
//   scene S
//   rec S W I kind margin localScale uniform pos(3) rotation(9) inverse(9)
//       boundCentre(3) boundRadius nodeCentre(3) nodeRadius nested count
//       nVertices nIndices: the record's transform and bounds; nested is the
//       world number of a nested collider (else -1), node* its tree node
//       (radius -1 without one)
//   v x y z ... / i k ...: the record's source positions and indices
//   qp S x y z r HIT
//   qc S x y z r HIT LABEL ELEMENT px py pz nx ny nz N (LABEL ELEMENT)*N:
//       the contact without a filter, then the N contacts a filter that
//       refuses every contact was offered
//   qs S sx sy sz ex ey ez r HIT DISTANCE LABEL ELEMENT px py pz nx ny nz
// A LABEL names a record as W.I, nested ones as W.I/W.I from the outermost.
// Exit code 0 when the file was written, else 1.
#include "threed/scene/k3d_collision.h"
#include "win32/kovara/ksys_startup.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

using Rng = std::mt19937;
using Record = K3DCollision::MeshCollision;
using HitInfo = K3DCollision::HitInfo;

// Record labels of both worlds of a scene.
std::map<const Record *, std::string> g_labels;

K3DFloatVector Plus(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

float Uniform(Rng &rng, float lo, float hi)
{
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}

K3DFloatVector RandomVector(Rng &rng, float lo, float hi)
{
    return K3DFloatVector(Uniform(rng, lo, hi), Uniform(rng, lo, hi), Uniform(rng, lo, hi));
}

// A random rotation (a normalised quaternion) times a scaling.
K3DMatrix RandomRotation(Rng &rng, double sx, double sy, double sz)
{
    double q[4], l = 0;
    do
    {
        l = 0;
        for (double &c : q)
        {
            c = Uniform(rng, -1, 1);
            l += c * c;
        }
    } while (l < 0.01 || l > 1);
    l = std::sqrt(l);
    const double w = q[0] / l, x = q[1] / l, y = q[2] / l, z = q[3] / l;
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    return K3DMatrix(r[0][0] * sx, r[0][1] * sy, r[0][2] * sz, r[1][0] * sx, r[1][1] * sy, r[1][2] * sz, r[2][0] * sx,
                     r[2][1] * sy, r[2][2] * sz);
}

void PushRandomTransform(K3DCollision &world, Rng &rng, const K3DFloatVector &vAt, double scale)
{
    world.PushTransformation();
    world.AddMatrixTransformation(RandomRotation(rng, scale, scale, scale), vAt, nullptr, -1);
}

void AddTriangles(K3DCollision &world, const std::vector<K3DFloatVector4> &v, const std::vector<uint32_t> &i)
{
    world.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, (uint32_t)i.size(), (uint32_t)v.size(), v.data(),
                                  nullptr, nullptr, nullptr, i.data());
}

// Random triangles of sides about 0.5 to 2 around the origin.
void AddSoup(K3DCollision &world, Rng &rng)
{
    std::vector<K3DFloatVector4> v;
    std::vector<uint32_t> i;
    const int n = 8 + (int)(rng() % 40);
    for (int t = 0; t < n; ++t)
    {
        const K3DFloatVector c = RandomVector(rng, -2, 2);
        K3DFloatVector p[3];
        do
        {
            for (K3DFloatVector &q : p)
                q = Plus(c, RandomVector(rng, -1, 1));
            K3DFloatVector x;
            (p[1] - p[0]).ExteriorProduct(x, p[2] - p[0]);
            if (x.Length() > 0.05)
                break;
        } while (true);
        for (const K3DFloatVector &q : p)
        {
            i.push_back((uint32_t)v.size());
            v.push_back(K3DFloatVector4(q.x, q.y, q.z, 1));
        }
    }
    AddTriangles(world, v, i);
}

// A closed convex mesh: a latitude-longitude sphere (or the cube) mapped
// through a random scaling, wound outward.
void AddConvex(K3DCollision &world, Rng &rng)
{
    const K3DFloatVector s = RandomVector(rng, 0.5f, 2);
    std::vector<K3DFloatVector4> v;
    std::vector<uint32_t> i;
    if (rng() % 3 == 0)
    {
        for (int k = 0; k < 8; ++k)
            v.push_back(K3DFloatVector4(k & 1 ? s.x : -s.x, k & 2 ? s.y : -s.y, k & 4 ? s.z : -s.z, 1));
        const uint32_t faces[6][4] = {{1, 3, 7, 5}, {0, 4, 6, 2}, {2, 6, 7, 3},
                                      {0, 1, 5, 4}, {4, 5, 7, 6}, {0, 2, 3, 1}};
        for (const auto &f : faces)
            for (uint32_t k : {f[0], f[1], f[2], f[0], f[2], f[3]})
                i.push_back(k);
    }
    else
    {
        const int nLat = 4 + (int)(rng() % 4), nLon = 5 + (int)(rng() % 6);
        const double pi = 3.14159265358979323846;
        v.push_back(K3DFloatVector4(0, 0, s.z, 1));
        for (int a = 1; a < nLat; ++a)
            for (int b = 0; b < nLon; ++b)
            {
                const double th = pi * a / nLat, ph = 2 * pi * b / nLon;
                v.push_back(K3DFloatVector4(s.x * std::sin(th) * std::cos(ph), s.y * std::sin(th) * std::sin(ph),
                                            s.z * std::cos(th), 1));
            }
        v.push_back(K3DFloatVector4(0, 0, -s.z, 1));
        const uint32_t nBottom = (uint32_t)v.size() - 1;
        const auto at = [&](int a, int b) { return (uint32_t)(1 + (a - 1) * nLon + (b % nLon)); };
        for (int b = 0; b < nLon; ++b)
        {
            i.insert(i.end(), {0, at(1, b), at(1, b + 1)});
            for (int a = 1; a + 1 < nLat; ++a)
                i.insert(i.end(), {at(a, b), at(a + 1, b), at(a + 1, b + 1), at(a, b), at(a + 1, b + 1), at(a, b + 1)});
            i.insert(i.end(), {at(nLat - 1, b), nBottom, at(nLat - 1, b + 1)});
        }
    }
    AddTriangles(world, v, i);
}

void AddPoints(K3DCollision &world, Rng &rng)
{
    std::vector<K3DFloatVector4> v;
    const int n = 3 + (int)(rng() % 20);
    for (int k = 0; k < n; ++k)
    {
        const K3DFloatVector p = RandomVector(rng, -2, 2);
        v.push_back(K3DFloatVector4(p.x, p.y, p.z, 1));
    }
    // Half the lists are read through indices (some repeated).
    if (rng() % 2)
    {
        std::vector<uint32_t> i;
        for (int k = 0; k < n; ++k)
            i.push_back(rng() % (uint32_t)n);
        world.AddIndexedPrimitiveList(nullptr, 0, primitivePoint, (uint32_t)i.size(), (uint32_t)v.size(), v.data(),
                                      nullptr, nullptr, nullptr, i.data());
    }
    else
        world.AddIndexedPrimitiveList(nullptr, 0, primitivePoint, 0, (uint32_t)v.size(), v.data(), nullptr, nullptr,
                                      nullptr, nullptr);
}

void AddCapsules(K3DCollision &world, Rng &rng)
{
    std::vector<K3DFloatVector> p;
    K3DFloatVector at = RandomVector(rng, -1, 1);
    const int n = 2 + (int)(rng() % 5);
    for (int k = 0; k < n; ++k)
    {
        p.push_back(at);
        at = Plus(at, RandomVector(rng, -1.2f, 1.2f));
    }
    world.AddCapsuleChain(p.data(), (uint32_t)p.size(), Uniform(rng, 0.1f, 0.6f));
}

// One object of a random kind with a random margin, under a random
// transformation centred at vAt.
void AddObject(K3DCollision &world, Rng &rng, const K3DFloatVector &vAt, int nKind)
{
    const float margins[4] = {0, 0, 0.1f, 0.4f};
    world.SetMargin(margins[rng() % 4]);
    switch (nKind)
    {
    case 0:
        PushRandomTransform(world, rng, vAt, Uniform(rng, 0.6f, 1.5f));
        AddSoup(world, rng);
        break;
    case 1:
        PushRandomTransform(world, rng, vAt, Uniform(rng, 0.6f, 1.5f));
        AddConvex(world, rng);
        break;
    case 2:
        PushRandomTransform(world, rng, vAt, Uniform(rng, 0.5f, 2));
        world.AddSphere(RandomVector(rng, -0.5f, 0.5f), Uniform(rng, 0.2f, 1.5f), rng() % 100);
        break;
    case 3:
        // Rotated and non-uniformly scaled: the half extents differ per
        // axis and the box stands under a rotation.
        PushRandomTransform(world, rng, vAt, 1);
        world.AddBox(RandomVector(rng, -0.5f, 0.5f), RandomVector(rng, 0.2f, 2), rng() % 100);
        break;
    case 4:
        PushRandomTransform(world, rng, vAt, Uniform(rng, 0.6f, 1.5f));
        AddCapsules(world, rng);
        break;
    default:
        PushRandomTransform(world, rng, vAt, Uniform(rng, 0.6f, 1.5f));
        AddPoints(world, rng);
        break;
    }
    world.PopTransformation();
    world.SetMargin(0);
}

void WriteRecords(FILE *out, int nScene, int nWorld, K3DCollision &world, const K3DCollision *pNested)
{
    for (uint32_t i = 0; i < world.GetMeshObjectCount(); ++i)
    {
        const Record *r = world.GetMeshObject(i);
        g_labels[r] = std::to_string(nWorld) + "." + std::to_string(i);
        const K3DFloatMatrix &m = r->rotation, &n = r->inverseRotation;
        const K3DCollisionNode *pNode = r->pNode;
        const K3DRenderBuffer::PrimitiveEntry *e = r->pSource;
        const uint32_t nVertices = e != nullptr ? e->nVertices : 0;
        const uint32_t nIndices = e != nullptr && e->pIndexedList != nullptr ? e->nIndices : 0;
        std::fprintf(out,
                     "rec %d %d %u %u %.9g %.9g %u %.17g %.17g %.17g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g "
                     "%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.17g %.17g %.17g %.17g %d "
                     "%u %u %u\n",
                     nScene, nWorld, i, r->nKind, r->fpMargin, r->fpLocalScale, r->bUniform, r->vPosition.x,
                     r->vPosition.y, r->vPosition.z, m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22,
                     n.m00, n.m01, n.m02, n.m10, n.m11, n.m12, n.m20, n.m21, n.m22, r->vBoundCentre.x,
                     r->vBoundCentre.y, r->vBoundCentre.z, r->fpBoundRadius, pNode ? pNode->vCenter.x : 0,
                     pNode ? pNode->vCenter.y : 0, pNode ? pNode->vCenter.z : 0, pNode ? pNode->fpRadius : -1.0,
                     r->nKind == Record::kindCollider ? (r->pCollider == pNested ? 1 : -2) : -1, r->nCount, nVertices,
                     nIndices);
        std::fprintf(out, "v");
        for (uint32_t k = 0; k < nVertices; ++k)
            std::fprintf(out, " %.9g %.9g %.9g", e->pvVertex[k].x, e->pvVertex[k].y, e->pvVertex[k].z);
        std::fprintf(out, "\ni");
        for (uint32_t k = 0; k < nIndices; ++k)
            std::fprintf(out, " %u", e->pIndexedList[k]);
        std::fprintf(out, "\n");
    }
}

std::string LabelOf(const HitInfo &hit, const Record *pInner)
{
    std::vector<const Record *> chain;
    for (const K3DCollisionParentLink *p = hit.pParents; p != nullptr; p = p->pNext)
        chain.insert(chain.begin(), p->pMeshObject);
    chain.push_back(pInner);
    std::string s;
    for (const Record *r : chain)
    {
        if (!s.empty())
            s += "/";
        const auto found = g_labels.find(r);
        s += found != g_labels.end() ? found->second : std::string("?");
    }
    return s;
}

std::string HitLabel(const HitInfo &hit)
{
    if (hit.pMeshObject == nullptr)
        return "-";
    std::string s = LabelOf(HitInfo(), hit.pMeshObject);
    if (hit.pInnerMeshObject != nullptr && hit.pInnerMeshObject != hit.pMeshObject)
        s += "/" + LabelOf(HitInfo(), hit.pInnerMeshObject);
    return s;
}

// Offers of the refusing filter: label and element of each.
std::vector<std::pair<std::string, uint32_t>> g_offers;

int32_t RefuseAndNote(HitInfo &hit, const K3DFloatVector &, const K3DFloatVector &, Record *pObject, uint32_t nElement)
{
    g_offers.emplace_back(LabelOf(hit, pObject), nElement);
    return 1;
}

void WriteHit(FILE *out, bool bHit, const HitInfo &hit)
{
    std::fprintf(out, " %d %s %d %.9g %.9g %.9g %.9g %.9g %.9g", bHit ? 1 : 0, bHit ? HitLabel(hit).c_str() : "-",
                 bHit ? (int)hit.nElement : -1, hit.vPoint.x, hit.vPoint.y, hit.vPoint.z, hit.vNormal.x, hit.vNormal.y,
                 hit.vNormal.z);
}

// A query point: near a random record's node sphere, or anywhere.
K3DVector QueryPoint(Rng &rng, K3DCollision &world, float fpSide)
{
    const uint32_t n = world.GetMeshObjectCount();
    const Record *r = world.GetMeshObject(rng() % n);
    if (r->pNode == nullptr || rng() % 5 == 0)
    {
        const K3DFloatVector p = RandomVector(rng, -fpSide, fpSide);
        return K3DVector(p.x, p.y, p.z);
    }
    const double reach = r->pNode->fpRadius * 1.2;
    const K3DFloatVector d = RandomVector(rng, -1, 1);
    return K3DVector(r->pNode->vCenter.x + d.x * reach, r->pNode->vCenter.y + d.y * reach,
                     r->pNode->vCenter.z + d.z * reach);
}

void Scene(FILE *out, int nScene, int nQueries)
{
    Rng rng(1000u + (unsigned)(nScene % 4));
    const float fpSide = 12;
    g_labels.clear();
    K3DCollision nested;
    for (int k = 0; k < 6; ++k)
        AddObject(nested, rng, RandomVector(rng, -2.5f, 2.5f), k);
    K3DCollision world;
    // Half the scenes grow their tree one object at a time, half build it
    // at the end of an update.
    const bool bBulk = nScene % 2 == 1;
    if (bBulk)
        world.BeginUpdate();
    // The nested world through two instance matrices, under a rotation:
    // as the tree's first node in even scenes, last in odd ones.
    const auto addNested = [&]() {
        K4DFloatMatrix instances[2];
        for (K4DFloatMatrix &x : instances)
        {
            const K3DFloatVector s = RandomVector(rng, 0.3f, 2.5f);
            const K3DMatrix a = RandomRotation(rng, s.x, s.y, s.z);
            const K3DMatrix b = RandomRotation(rng, 1, 1, 1);
            K3DMatrix c;
            K3DMatrixProduct(c, a, b);
            const double rows[3][3] = {{c.m00, c.m01, c.m02}, {c.m10, c.m11, c.m12}, {c.m20, c.m21, c.m22}};
            const K3DFloatVector t = RandomVector(rng, -fpSide, fpSide);
            for (int row = 0; row < 3; ++row)
                for (int col = 0; col < 3; ++col)
                    x.m[row][col] = (float)rows[row][col];
            x.m[0][3] = t.x, x.m[1][3] = t.y, x.m[2][3] = t.z, x.m[3][3] = 1;
        }
        world.PushTransformation();
        world.AddMatrixTransformation(RandomRotation(rng, 1, 1, 1), K3DFloatVector(1, -2, 0.5f), nullptr, -1);
        world.SetMargin(nScene % 4 == 0 ? 0.0f : 0.2f);
        world.AddVertexBuffer(nullptr, 0, &nested, 0, -1, 2, instances, nullptr);
        world.PopTransformation();
    };
    if (nScene % 2 == 0)
        addNested();
    for (int k = 0; k < 30; ++k)
        AddObject(world, rng, RandomVector(rng, -fpSide, fpSide), (int)(rng() % 6));
    if (nScene % 2 == 1)
        addNested();
    if (bBulk)
        world.EndUpdate();
    std::fprintf(out, "scene %d\n", nScene);
    WriteRecords(out, nScene, 1, nested, nullptr);
    WriteRecords(out, nScene, 0, world, &nested);
    for (int q = 0; q < nQueries; ++q)
    {
        const K3DVector p = QueryPoint(rng, world, fpSide);
        const float r = rng() % 8 == 0 ? 0.0f : Uniform(rng, 0.05f, 1.5f);
        switch (q % 3)
        {
        case 0: {
            HitInfo hit;
            const bool bHit = world.HitTestPoint(p, r, hit);
            std::fprintf(out, "qp %d %.17g %.17g %.17g %.9g %d\n", nScene, p.x, p.y, p.z, r, bHit ? 1 : 0);
            break;
        }
        case 1: {
            HitInfo hit;
            const bool bHit = world.HitTestSphere(p, r, hit);
            std::fprintf(out, "qc %d %.17g %.17g %.17g %.9g", nScene, p.x, p.y, p.z, r);
            WriteHit(out, bHit, hit);
            g_offers.clear();
            HitInfo refusing;
            refusing.pfnFilter = RefuseAndNote;
            if (world.HitTestSphere(p, r, refusing))
                std::fprintf(out, " REFUSED-BUT-HIT");
            std::fprintf(out, " %u", (uint32_t)g_offers.size());
            for (const auto &o : g_offers)
                std::fprintf(out, " %s %u", o.first.c_str(), o.second);
            std::fprintf(out, "\n");
            break;
        }
        default: {
            const K3DFloatVector d = RandomVector(rng, -1, 1);
            const double l = Uniform(rng, 0.5f, 8) / std::fmax(1e-3, d.Length());
            const K3DVector e(p.x + d.x * l, p.y + d.y * l, p.z + d.z * l);
            HitInfo hit;
            const bool bHit = world.HitTestSweptSphere(p, e, r, hit);
            std::fprintf(out, "qs %d %.17g %.17g %.17g %.17g %.17g %.17g %.9g", nScene, p.x, p.y, p.z, e.x, e.y, e.z,
                         r);
            std::fprintf(out, " %.9g", bHit ? hit.fpDistance : -1.0f);
            WriteHit(out, bHit, hit);
            std::fprintf(out, "\n");
            break;
        }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr)
        return 1;
    // The same scenes and queries through the four-wide paths (bit 0x08 of
    // the processor features) and then through the scalar ones.
    const uint64_t nFeatures = KSystem::g_cpuFeatures;
    for (int s = 0; s < 8; ++s)
    {
        KSystem::g_cpuFeatures = s < 4 ? (nFeatures | 0x08) : (nFeatures & ~uint64_t(0x08));
        Scene(out, s, 750);
    }
    KSystem::g_cpuFeatures = nFeatures;
    return std::fclose(out) == 0 ? 0 : 1;
}
