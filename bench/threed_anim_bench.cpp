// The model buffer's mesh operations on a model of 10^5 triangles:
// RebuildRenderBuffer (into the real render vertex buffer) and
// CompactVertexPool against a memcpy of the same vertex bytes, each as the
// copy's time over the operation's; and the growth of SmoothNormals' time
// from 10^4 to 4 x 10^4 vertices (16 shows a quadratic scan, about 4 the
// grid); and UpdateBoneMatrices for 100 bones bound to each of 20 meshes
// against a plain loop doing the same 4 x 4 float products and divisions
// (the loop's time over the model's).  Mesh reduction: Analyse + Reduce on
// a grid of 2 x 10^4 vertices with the heap order against the literal
// selection sort (the sort's time over the heap's), and on a grid of 10^5
// triangles alone (milliseconds); the cluster split's placement of 2 x 10^4
// triangles at 100 a piece, the sorted records against the lazy heap (time
// and peak raw-allocator bytes, the records' over the heap's).  The bakes:
// texture projection of 1024 x 1024 texels into a grid of 8192 triangles and
// the illumination bake of 1681 vertices with 256 rays each between two
// planes, each as the time on one worker over the time on g_cpuLogicalCount
// workers (aim: 0.7 x P), with, for information, the projection's speed-up
// over the same grid with a 64 x 64 diffusion texture, and the speed-up of pure
// arithmetic in pieces as many and as long as the illumination bake's
// vertices on the same parallel procedure (what the machine gives at the
// moment), as one chain of square roots and as independent chains that keep
// a processor's units busy; and the projection's texel lookup on a sheet of
// 10^4 triangles over 1024 x 1024 texels, the linear search's time a texel
// (on every 64th row) over the uv grid's.  model/load-mdfx: the model's
// standard binary file read into memory over loaded by path (recorded, no
// aim: it measures the model-side records, rebuild and skinning).
#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_mesh_clusters.h"
#include "threed/anim/k3d_mesh_reduction.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_buffer_bake.h"
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_render_vertex_buffer.h"
#include "threed/scene/k3d_collision.h"
#include "win32/kovara/ksys_parallel_procedure.h"
#include "win32/kovara/ksys_startup.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// A sheet of w x h quads (two triangles each) with normals and uv, and an
// unused run of the same size after it, as files with stale vertices have.
std::unique_ptr<K3DModelBuffer> MakeSheet(uint32_t w, uint32_t h, std::vector<K3DFloatVector4> &positions)
{
    const uint32_t nVertices = (w + 1) * (h + 1);
    positions.resize(nVertices);
    std::vector<K3DFloatVector4> normals(nVertices, K3DFloatVector4(0, 0, 1, 0));
    std::vector<K2DFloatVector> uvs(nVertices);
    for (uint32_t j = 0; j <= h; ++j)
        for (uint32_t i = 0; i <= w; ++i)
        {
            positions[j * (w + 1) + i] = K3DFloatVector4(i, j, (i * j) % 7 * 0.01, 1);
            uvs[j * (w + 1) + i] = K2DFloatVector((float)i / w, (float)j / h);
        }
    std::vector<uint32_t> indices;
    indices.reserve(6 * w * h);
    for (uint32_t j = 0; j < h; ++j)
        for (uint32_t i = 0; i < w; ++i)
        {
            const uint32_t a = j * (w + 1) + i, b = a + 1, c = a + w + 1, d = c + 1;
            indices.insert(indices.end(), {a, b, c, c, b, d});
        }
    auto pModel = std::make_unique<K3DModelBuffer>();
    pModel->AddIndexedTriangleList(nullptr, 0, 2 * w * h, nVertices, positions.data(), normals.data(), uvs.data(),
                                   nullptr, indices.data());
    pModel->AddIndexedTriangleList(nullptr, 0, 0, nVertices, positions.data(), normals.data(), nullptr, nullptr,
                                   nullptr);
    return pModel;
}

// The copy of the vertex bytes the operations move (positions, normals and
// uv of every vertex, and the indices).
double CopyTime(uint32_t nVertices, uint32_t nIndices)
{
    const size_t nBytes = (size_t)nVertices * (16 + 16 + 8) + (size_t)nIndices * 4;
    std::vector<uint8_t> from(nBytes, 1), to(nBytes);
    return BestOf(7, [&] {
        std::memcpy(to.data(), from.data(), nBytes);
        from[to[nBytes / 2] % nBytes] ^= 1;
    });
}

double SmoothTime(uint32_t nVertices)
{
    // Pairs of vertices at each place (split edges), normals a little apart.
    std::vector<K3DFloatVector4> positions(nVertices), normals(nVertices);
    const uint32_t nSide = 100;
    for (uint32_t i = 0; i < nVertices; ++i)
    {
        const uint32_t k = i / 2;
        positions[i] = K3DFloatVector4(k % nSide, (k / nSide) % nSide, k / (nSide * nSide), 1);
        normals[i] = K3DFloatVector4((i & 1) * 0.1, 0, 1, 0);
    }
    const uint32_t indices[3] = {0, 1, 2};
    double best = -1;
    for (int round = 0; round < 3; ++round)
    {
        K3DModelBuffer model;
        model.AddIndexedTriangleList(nullptr, 0, 1, nVertices, positions.data(), normals.data(), nullptr, nullptr,
                                     indices);
        const double start = Now();
        model.SmoothNormals(0, 1, 1e-3f, 0.5f, false, false);
        const double seconds = Now() - start;
        best = round == 0 || seconds < best ? seconds : best;
    }
    return best;
}

// 20 meshes of 4 vertices with 100 bones (10 chains of 10) bound to each.
std::unique_ptr<K3DModelBuffer> MakeSkinned(std::vector<K3DModelBoneSpace *> &bones)
{
    auto pModel = std::make_unique<K3DModelBuffer>();
    const K3DFloatVector4 quad[4] = {K3DFloatVector4(0, 0, 0, 1), K3DFloatVector4(1, 0, 0, 1),
                                     K3DFloatVector4(0, 1, 0, 1), K3DFloatVector4(1, 1, 0, 1)};
    const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    const uint32_t nMeshes = 20;
    for (uint32_t i = 0; i < nMeshes; ++i)
        pModel->AddIndexedTriangleList(nullptr, 0, 2, 4, quad, quad, nullptr, nullptr, indices);
    const float inverse[16] = {1, 0, 0, -0.5f, 0, 1, 0, -0.5f, 0, 0, 1, 0, 0, 0, 0, 1};
    const float relative[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::vector<float> weights(4 * nMeshes, 0.01f);
    for (uint32_t b = 0; b < 100; ++b)
    {
        auto *pBone = new K3DModelBoneSpace;
        pModel->SetBone((L"b" + std::to_wstring(100 + b)).c_str(), pBone);
        (b % 10 == 0 ? &pModel->GetBoneRoot() : bones.back())->AddSpace(pBone);
        pBone->SetModelBuffer(pModel.get());
        pBone->SetLocalPosition(K3DVector(0, 0.1, 0));
        pBone->SetWeightRange(0, 4 * nMeshes);
        pBone->SetWeights(0, weights.data(), 4 * nMeshes);
        for (uint32_t i = 0; i < nMeshes; ++i)
            pBone->SetMeshMatrix((int32_t)i, inverse, relative);
        bones.push_back(pBone);
    }
    pModel->RebuildSkinning();
    return pModel;
}

// The same products and divisions over plain arrays.
double PlainBoneMatrices(uint32_t nMatrices)
{
    std::vector<float> a(16 * nMatrices, 0.5f), out(12 * nMatrices);
    const float m[16] = {1, 0, 0, 0.1f, 0, 1, 0, 0.2f, 0, 0, 1, 0.3f, 0, 0, 0, 1};
    return BestOf(9, [&] {
        for (uint32_t n = 0; n < nMatrices; ++n)
        {
            const float *x = &a[16 * n];
            float t1[16], t2[16];
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                {
                    float sum = 0;
                    for (int k = 0; k < 4; ++k)
                        sum += x[i * 4 + k] * m[k * 4 + j];
                    t1[i * 4 + j] = sum;
                }
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                {
                    float sum = 0;
                    for (int k = 0; k < 4; ++k)
                        sum += t1[i * 4 + k] * x[k * 4 + j];
                    t2[i * 4 + j] = sum;
                }
            const float w = t2[15] != 0 ? 1 / t2[15] : 1;
            for (int i = 0; i < 12; ++i)
                out[12 * n + i] = t2[i] * w;
        }
        a[out[5] > 0 ? 1 : 2] += 1e-7f;
    });
}

// A bumpy n x n grid of vertices, two triangles a cell.
void MakeGrid(uint32_t n, std::vector<K3DFloatVector4> &positions, std::vector<uint32_t> &indices)
{
    positions.clear();
    indices.clear();
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x)
            positions.push_back(K3DFloatVector4(x, y, ((x * 7 + y * 13) % 11) * 0.05, 1));
    for (uint32_t y = 0; y + 1 < n; ++y)
        for (uint32_t x = 0; x + 1 < n; ++x)
        {
            const uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
            indices.insert(indices.end(), {a, b, c, c, b, d});
        }
}

double ReduceTime(uint32_t n, bool fLiteral)
{
    std::vector<K3DFloatVector4> positions;
    std::vector<uint32_t> indices;
    MakeGrid(n, positions, indices);
    return BestOf(fLiteral ? 1 : 3, [&] {
        K3DMeshReduction r;
        r.Analyse(positions.data(), (uint32_t)positions.size(), indices.data(), (uint32_t)indices.size() / 3);
        float mean = 0, deviation = 0;
        r.GetCostStatistics(mean, deviation);
        if (!fLiteral)
        {
            r.Reduce(mean);
            return;
        }
        std::vector<float> costs(positions.size());
        for (uint32_t i = 0; i < costs.size(); ++i)
            costs[i] = r.GetVertexRecord(i)->cost;
        KSystem::KArray<uint32_t> order;
        K3DMeshReduction::SelectionSortByCost(costs.data(), (uint32_t)costs.size(), order);
        r.ReduceInOrder(mean, order.GetBuffer());
    });
}

// The raw allocator with a size word before each block, for the peak.
struct PeakAllocator
{
    static inline void *(*s_pfnMalloc)(size_t) = nullptr;
    static inline void *(*s_pfnRelloc)(void *, size_t) = nullptr;
    static inline void (*s_pfnFree)(void *) = nullptr;
    static inline size_t s_nLive = 0, s_nPeak = 0;

    static void *Malloc(size_t n)
    {
        auto *p = static_cast<size_t *>(s_pfnMalloc(n + 16));
        if (p == nullptr)
            return nullptr;
        *p = n;
        s_nLive += n;
        s_nPeak = s_nLive > s_nPeak ? s_nLive : s_nPeak;
        return reinterpret_cast<uint8_t *>(p) + 16;
    }
    static void Free(void *pBlock)
    {
        if (pBlock == nullptr)
            return;
        auto *p = reinterpret_cast<size_t *>(static_cast<uint8_t *>(pBlock) - 16);
        s_nLive -= *p;
        s_pfnFree(p);
    }
    static void *Relloc(void *pBlock, size_t n)
    {
        if (pBlock == nullptr)
            return Malloc(n);
        void *pNew = Malloc(n);
        if (pNew == nullptr)
            return nullptr;
        const size_t old = *reinterpret_cast<size_t *>(static_cast<uint8_t *>(pBlock) - 16);
        std::memcpy(pNew, pBlock, old < n ? old : n);
        Free(pBlock);
        return pNew;
    }
    // Peak bytes of the raw allocator over fn, which must free what it makes.
    template <class Fn> static size_t PeakOf(Fn fn)
    {
        s_pfnMalloc = nsl_stub_malloc, s_pfnRelloc = nsl_stub_relloc, s_pfnFree = nsl_stub_free;
        s_nLive = s_nPeak = 0;
        nsl_stub_malloc = &Malloc, nsl_stub_relloc = &Relloc, nsl_stub_free = &Free;
        fn();
        nsl_stub_malloc = s_pfnMalloc, nsl_stub_relloc = s_pfnRelloc, nsl_stub_free = s_pfnFree;
        return s_nPeak;
    }
};

void ClusterFigures()
{
    const uint32_t n = 20000, c = 100;
    std::vector<K3DClusterPoint> points(n);
    for (uint32_t t = 0; t < n; ++t)
        points[t] = K3DClusterPoint{(double)(t % 200) + 0.3 * (t % 3), (double)(t / 200), ((t * 37) % 11) * 0.1};
    const uint32_t nPieces = k3dClusterCount(n, c);
    KSystem::KArray<uint32_t> seeds;
    k3dClusterSeeds(points.data(), n, nPieces, seeds);
    auto place = [&](bool fLiteral) {
        KSystem::KArray<uint32_t> cluster;
        if (fLiteral)
            k3dPlaceInClustersBySortedRecords(points.data(), n, seeds.GetBuffer(), nPieces, c, cluster);
        else
            k3dPlaceInClusters(points.data(), n, seeds.GetBuffer(), nPieces, c, cluster);
    };
    const double lazy = BestOf(3, [&] { place(false); }), literal = BestOf(1, [&] { place(true); });
    const size_t lazyPeak = PeakAllocator::PeakOf([&] { place(false); });
    const size_t literalPeak = PeakAllocator::PeakOf([&] { place(true); });
    std::printf("mesh-split/clusters-literal: %.2f (memory %.1f)\n", literal / lazy,
                (double)literalPeak / (double)(lazyPeak != 0 ? lazyPeak : 1));
}

// A grid of n x n quads over [0, side]^2 at height z into the world.
void AddGrid(K3DCollision &world, uint32_t n, float side, float z, K3DMaterial *pMaterial = nullptr)
{
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<K2DFloatVector> uvs;
    std::vector<uint32_t> indices;
    for (uint32_t j = 0; j <= n; ++j)
        for (uint32_t i = 0; i <= n; ++i)
        {
            const float x = side * i / n, y = side * j / n;
            positions.push_back(K3DFloatVector4(x, y, z + 0.05f * ((i + j) % 3), 1));
            normals.push_back(K3DFloatVector4(0, 0, 1, 0));
            uvs.push_back(K2DFloatVector(x, y));
        }
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint32_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            indices.insert(indices.end(), {a, b, c, c, b, d});
        }
    world.AddIndexedPrimitiveList(pMaterial, 0, primitiveTriangle, (uint32_t)indices.size(), (uint32_t)positions.size(),
                                  positions.data(), normals.data(), uvs.data(), nullptr, indices.data());
}

// The time of a bake on one worker and on every processor, the shortest of
// several rounds taken in turn.  A run on every processor is short and
// needs all of them at once, so a host that lends some of them elsewhere
// for a moment slows it alone: it gets three rounds for each one-worker
// round, so that its shortest is the code's time.
template <class Fn> void TimeWorkers(Fn fn, double &one, double &all)
{
    const uint32_t nSaved = KSystem::g_cpuLogicalCount;
    for (int round = 0; round < 9; ++round)
    {
        if (round % 3 == 0)
        {
            KSystem::g_cpuLogicalCount = 1;
            const double seconds = BestOf(1, fn);
            KSystem::g_cpuLogicalCount = nSaved;
            if (round == 0 || seconds < one)
                one = seconds;
        }
        const double seconds = BestOf(1, fn);
        if (round == 0 || seconds < all)
            all = seconds;
    }
}

// Pure arithmetic spread over the bakes' parallel procedure: as many pieces
// as the illumination bake has vertices, each a fixed chain of floating
// operations that touches no shared data.  Its speed-up is what the machine
// gives the procedure at the moment (other work on the processors, thread
// start-up); the bakes are measured beside it.  A chain of square roots
// waits on each result and leaves a processor's execution units mostly
// idle; sixteen independent chains of products and sums keep them busy, as
// the bakes do, and so show what the machine gives work that needs the
// whole of each processor (logical processors that share a core share its
// units).
class ArithmeticProc : public KSystem::KParallelProcedure
{
public:
    struct Context
    {
        uint32_t iPiece;
        double sum;
        char pad[64]; // one context a cache line
    };
    ArithmeticProc(uint32_t nPieces, uint32_t nSteps, bool bThroughput)
        : m_nPieces(nPieces), m_nSteps(nSteps), m_bThroughput(bThroughput)
    {}
    bool NextWork(void *pContext) override
    {
        if (m_nNext >= m_nPieces)
            return false;
        static_cast<Context *>(pContext)->iPiece = m_nNext++;
        return true;
    }
    void DoWork(void *pContext) override
    {
        Context &context = *static_cast<Context *>(pContext);
        double x = 1 + context.iPiece * 1e-6;
        if (m_bThroughput)
        {
            double y[16];
            for (int j = 0; j < 16; ++j)
                y[j] = x + j;
            for (uint32_t k = 0; k < m_nSteps; ++k)
                for (int j = 0; j < 16; ++j)
                    y[j] = y[j] * 0.9999999 + 0.5;
            for (int j = 0; j < 16; ++j)
                x += y[j];
        }
        else
            for (uint32_t k = 0; k < m_nSteps; ++k)
                x = std::sqrt(x * 1.0000001 + 0.5);
        context.sum += x;
    }
    void Run()
    {
        m_nNext = 0;
        Context contexts[MaxParts] = {};
        void *pContexts[MaxParts];
        for (uint32_t i = 0; i < MaxParts; ++i)
            pContexts[i] = &contexts[i];
        Execute(pContexts, std::min<uint32_t>(std::max<uint32_t>(KSystem::g_cpuLogicalCount, 1), MaxParts));
    }

private:
    uint32_t m_nPieces, m_nSteps, m_nNext = 0;
    bool m_bThroughput;
};

void BenchBakes()
{
    if (KSystem::g_cpuLogicalCount == 0)
        KSystem::g_cpuLogicalCount = KSystem::GetLogicalProcessorCount();
    const uint32_t nProcessors = KSystem::g_cpuLogicalCount;
    // A 1024 x 1024 texture over the 256 x 256 quad, as a model's texture
    // is.  The bakes' rounds on every processor then last tens of
    // milliseconds, so the figures are the bakes' own and not the time the
    // machine takes to wake its idle processors (a 256 x 256 texture's
    // round lasts a few milliseconds, of which that is a large share).
    const float side = 256, texels = 1024;
    K3DModelBuffer coarse;
    const K3DFloatVector4 corners[4] = {K3DFloatVector4(0, 0, 0, 1), K3DFloatVector4(side, 0, 0, 1),
                                        K3DFloatVector4(side, side, 0, 1), K3DFloatVector4(0, side, 0, 1)};
    const K3DFloatVector4 up[4] = {K3DFloatVector4(0, 0, 1, 0), K3DFloatVector4(0, 0, 1, 0),
                                   K3DFloatVector4(0, 0, 1, 0), K3DFloatVector4(0, 0, 1, 0)};
    const K2DFloatVector uv[4] = {K2DFloatVector(0, 0), K2DFloatVector(texels, 0), K2DFloatVector(texels, texels),
                                  K2DFloatVector(0, texels)};
    const uint32_t quad[6] = {0, 1, 2, 0, 2, 3};
    coarse.AddIndexedTriangleList(nullptr, 0, 2, 4, corners, up, uv, nullptr, quad);
    K3DCollision detail;
    AddGrid(detail, 64, side, -0.5f);
    KGLSmartImage target;
    target.CreateImage((int32_t)texels, (int32_t)texels, formatARGB, 32, 0, 1, 0);
    K3DModelBuffer::ProjectionParameter p = {};
    p.pTarget = &target;
    p.fpDepthBehind = 1;
    p.fpDepthInFront = 1;
    p.fpSweepRadius = 0.01f;
    p.nFlags = K3DModelBuffer::ProjectionParameter::flagApplyLight;
    p.vLightDirection[2] = -1;
    p.fpDiffuseFactor = 1;
    double one = 0, all = 0;
    TimeWorkers([&] { coarse.ProjectMeshTexture(p, &detail, nullptr); }, one, all);
    std::printf("bake/project-texels: %.2f (processors %u)\n", one / all, nProcessors);
    {
        // The same projection over a detail grid with one 64 x 64 diffusion
        // texture, tiled and smoothed: every hit samples the image.
        KGLSmartImage texture;
        texture.CreateImage(64, 64, formatARGB, 32, 0, 1, 0);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x)
            {
                const uint32_t c = 0xFF000000u | (x * 4) << 16 | (y * 4) << 8 | ((x ^ y) * 4);
                texture.SetPixel(x, y, &c);
            }
        K3DMaterial material;
        K3DSurfaceAttribute a;
        material.GetSurfaceAttribute(&a);
        a.flagsShading |= shadingTextureTiling | shadingTextureSmoothing;
        material.SetSurfaceAttribute(a);
        material.SetTexture(&texture, 0, textureDiffusion, 1, 0, L"");
        K3DCollision textured;
        AddGrid(textured, 64, side, -0.5f, &material);
        TimeWorkers([&] { coarse.ProjectMeshTexture(p, &textured, nullptr); }, one, all);
        std::printf("bake/project-texels-textured: %.2f (processors %u, informational)\n", one / all, nProcessors);
        material.SetTexture(nullptr, 0, textureDiffusion, 1, 0, nullptr);
    }

    std::vector<K3DFloatVector4> positions;
    // 40 x 40 quads of half a unit (1681 vertices): the same sheet over the
    // same world, with as many vertices as a model's mesh has, for the same
    // reason as the texture's size above.
    std::unique_ptr<K3DModelBuffer> pSheet = MakeSheet(40, 40, positions);
    K3DCollision box;
    for (float z : {-30.0f, 30.0f})
        AddGrid(box, 16, 40, z);
    K3DModelBuffer::IlluminationParameter g = {};
    g.rotation = K3DFloatMatrix(0.5, 0.5, 1);
    g.vTranslation = K3DFloatVector(-10, -10, 0);
    g.pVertexBuffer = pSheet.get();
    g.nSamples = 256;
    g.rgbOcclusion = 0;
    g.fpRayLength = 50;
    g.fpOcclusionStrength = 1;
    g.fpGatherIntensity = 1;
    g.fpSweepRadius = 0.01f;
    TimeWorkers([&] { K3DModelBuffer::BakeGlobalIllumination(g, &box, nullptr); }, one, all);
    std::printf("bake/gi-rays: %.2f (processors %u)\n", one / all, nProcessors);
    // About as long a piece as a vertex of the illumination bake (0.1 ms),
    // and as many.
    ArithmeticProc arithmetic(1681, 13000, false);
    TimeWorkers([&] { arithmetic.Run(); }, one, all);
    std::printf("bake/parallel-arithmetic: %.2f (processors %u, informational)\n", one / all, nProcessors);
    ArithmeticProc throughput(1681, 6000, true);
    TimeWorkers([&] { throughput.Run(); }, one, all);
    std::printf("bake/parallel-throughput: %.2f (processors %u, informational)\n", one / all, nProcessors);

    // 100 x 50 quads with texture coordinates over 1024 x 1024 texels.
    std::vector<K3DFloatVector4> sheet;
    std::unique_ptr<K3DModelBuffer> pLookup = MakeSheet(100, 50, sheet);
    K3DModelBuffer::MeshRecord *pRecord = pLookup->GetMeshRecordAt(0);
    for (uint32_t i = 0; i < pRecord->m_uvMap.GetLength(); ++i)
        pRecord->m_uvMap[i] = K2DFloatVector(pRecord->m_uvMap[i].x * 1024, pRecord->m_uvMap[i].y * 1024);
    KSystem::KArray<K3DModelBuffer::SurfacePoint> points;
    uint32_t nFound = 0;
    const double linear = BestOf(1, [&] {
        for (uint32_t y = 0; y < 1024; y += 64)
            for (uint32_t x = 0; x < 1024; ++x)
            {
                points.Resize(0);
                nFound += (uint32_t)pLookup->GetSurfacePoint(points, 0, (float)x, (float)y);
            }
    });
    K3DMeshSurfaceGrid grid;
    const double gridded = BestOf(3, [&] {
        grid.Build(*pLookup, 0);
        for (uint32_t y = 0; y < 1024; ++y)
            for (uint32_t x = 0; x < 1024; ++x)
            {
                points.Resize(0);
                nFound += (uint32_t)grid.GetSurfacePoint(points, (float)x, (float)y);
            }
    });
    std::printf("bake/surface-lookup-grid: %.1f\n", linear * 64 / gridded);
    if (nFound == 0)
        std::printf("bake: no texel found\n");
}

} // namespace

// A sheet of 10^5 triangles saved as a standard binary file in the temporary folder, then
// reading its bytes into memory over loading it by path (the best of each);
// -1 when the file cannot be written or read back.
static double LoadFileFigure()
{
    // The file keeps the meshes that have a material.
    std::vector<K3DFloatVector4> positions;
    std::unique_ptr<K3DModelBuffer> pModel = MakeSheet(250, 200, positions);
    K3DModelBuffer &model = *pModel;
    K3DMaterial *pMaterial = new K3DMaterial;
    model.GetMaterialLibrary()->SetMaterial(L"sheet", pMaterial);
    for (uint32_t i = 0; i < model.GetMeshRecordCount(); ++i)
        model.GetMeshRecordAt(i)->m_pMaterial = pMaterial;
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    const std::wstring path =
        std::wstring(folder) + L"threed_anim_bench_" + std::to_wstring(::GetCurrentProcessId()) + L".mdfx";
    if (model.SaveFile(path.c_str(), L"application/x-mdfx", nullptr) != 0)
    {
        std::fprintf(stderr, "threed_anim_bench: the model file cannot be written\n");
        return -1;
    }
    bool fFailed = false;
    const double load = BestOf(9, [&] {
        K3DModelBuffer back;
        fFailed = fFailed || back.LoadFile(path.c_str(), nullptr) != 0 || back.GetMeshRecordCount() == 0;
    });
    std::vector<char> bytes;
    const double read = BestOf(9, [&] {
        std::FILE *pFile = _wfopen(path.c_str(), L"rb");
        if (pFile == nullptr)
        {
            fFailed = true;
            return;
        }
        std::fseek(pFile, 0, SEEK_END);
        bytes.resize((size_t)std::ftell(pFile));
        std::fseek(pFile, 0, SEEK_SET);
        fFailed = fFailed || std::fread(bytes.data(), 1, bytes.size(), pFile) != bytes.size();
        std::fclose(pFile);
    });
    ::DeleteFileW(path.c_str());
    if (fFailed)
        std::fprintf(stderr, "threed_anim_bench: the model file does not load back\n");
    return fFailed ? -1 : read / load;
}

int main()
{
    // The processor features the program's start-up detects (the vector
    // paths of the kernels).
    KSystem::g_cpuFeatures = KSystem::DetectProcessorFeatures();
    // As the engine's start-up and every test executable do: the processor's
    // instruction sets enabled (the vector fill and move of the base library)
    // and the thread's floating-point set-up made.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    k3dInstallRenderHooks();
    const uint32_t w = 250, h = 200;
    std::vector<K3DFloatVector4> positions;
    const uint32_t nVertices = (w + 1) * (h + 1), nIndices = 6 * w * h;

    std::unique_ptr<K3DModelBuffer> pModel = MakeSheet(w, h, positions);
    const double rebuild = BestOf(5, [&] { pModel->RebuildRenderBuffer(); });
    double compact = -1;
    for (int round = 0; round < 5; ++round)
    {
        std::unique_ptr<K3DModelBuffer> pFresh = MakeSheet(w, h, positions);
        const double start = Now();
        pFresh->CompactVertexPool();
        compact = Best(compact, Now() - start);
    }
    const double load = LoadFileFigure();
    const double copy = CopyTime(nVertices, nIndices);
    std::printf("model/rebuild-render-buffer: %.3f\n", copy / rebuild);
    std::printf("model/compact-vertex-pool: %.3f\n", copy / compact);
    if (load > 0)
        std::printf("model/load-mdfx: %.3f\n", load);

    const double small = SmoothTime(10000), large = SmoothTime(40000);
    std::printf("model/smooth-normals-growth: %.2f (grid)\n", large / small);

    std::vector<K3DModelBoneSpace *> bones;
    std::unique_ptr<K3DModelBuffer> pSkinned = MakeSkinned(bones);
    const double update = BestOf(9, [&] { pSkinned->UpdateBoneMatrices(); });
    std::printf("model/bone-matrices: %.3f\n", PlainBoneMatrices(100 * 20) / update);

    // 141 x 141 = 19881 vertices; 225 x 225 gives 100352 triangles.
    std::printf("mesh-reduce/literal-sort: %.2f\n", ReduceTime(141, true) / ReduceTime(141, false));
    std::printf("mesh-reduce/grid-1e5: %.1f ms\n", 1000 * ReduceTime(225, false));
    ClusterFigures();
    BenchBakes();
    return 0;
}
