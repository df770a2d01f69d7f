// The standard render context (renderer kind 1) against the drawing context
// it drives, in one run: a 640 x 480 frame of 2,000 lit triangles handed to
// CreateRenderer (1) as one indexed list and flushed, against the same
// view-space mesh prepared, projected, sorted and drawn by a drawing context
// directly into the same target.  The ratio is reference time / ours (aim
// at least 0.8).  The best of several rounds is reported.
//
// The legacy renderer's add phase: 64 models of 2,000 triangles each under
// one joint tree (640 x 480, z-buffer), moved and collected by the calling
// thread alone and by the add queue with every processor's render thread;
// legacy-render-add/direct-add is direct adding's time over threaded
// adding's (aim at least 1.5 with four processors; informational with
// fewer), and legacy-render-add/direct-add-four-processors the same with
// the renderer's processor count forced to four.
#include "base/system/nsl_thread.h"
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "kernels/ngl_draw_context.h"
#include "legacy/threed/n3d_polygon_model.h"
#include "legacy/threed/n3d_render_polygon.h"
#include "threed/model/k3d_render_context.h"
#include "threed/render/kgl_standard_render_context.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int kRounds = 7;
constexpr int W = 640, H = 480;
constexpr int kColumns = 50, kRows = 20; // 2 triangles a cell: 2,000

struct Grid
{
    std::vector<K3DFloatVector4> positions;
    std::vector<uint32_t> indices;

    Grid()
    {
        for (int y = 0; y <= kRows; ++y)
            for (int x = 0; x <= kColumns; ++x)
                positions.push_back(K3DFloatVector4(float(x * 12 - 300), float(y * 12 - 120), float(400 + x * 2), 0));
        for (int y = 0; y < kRows; ++y)
            for (int x = 0; x < kColumns; ++x)
            {
                const uint32_t i = uint32_t(y * (kColumns + 1) + x);
                indices.insert(indices.end(), {i, i + 1, i + kColumns + 1, i + kColumns + 1, i + 1, i + kColumns + 2});
            }
    }
};

uint32_t Word(const void *p)
{
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

// One model: the grid as a mesh with normals, its own surface.
void BuildGridModel(N3DPolygonModel &model, const Grid &grid)
{
    N3D_SURFACE_ATTRIBUTE *pSurface = model.AddSurfaceAttribute(0, 0xC0C0C0, 0x01, 64, 200, 0, 0, 0, 0, 0, 0);
    const uint32_t n = uint32_t(grid.positions.size());
    model.SetVertexCount(n);
    model.SetNormalCount(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        model.m_pVertexes[i] = grid.positions[i];
        model.m_pVertexes[i].z -= 400;
        model.m_pNormals[i] = K3DFloatVector4(0, 0, -1, 0);
    }
    model.CommitVertexes(0, n);
    model.CommitNormals(0, n);
    std::vector<uint32_t> words = {0x11, Word(pSurface), n, 0, 0, 0};
    words.resize(6 + 2 * size_t(n), 0);
    const uint32_t faces = uint32_t(grid.indices.size() / 3);
    words.insert(words.end(), {8 + 16 * faces, faces});
    for (uint32_t f = 0; f < faces; ++f)
        words.insert(words.end(), {3, grid.indices[3 * f], grid.indices[3 * f + 1], grid.indices[3 * f + 2]});
    void *p = model.AppendPrimitive(words.data(), uint32_t(words.size() * 4));
    if (p != nullptr)
        model.ReferencesToPointers(p);
}

// Best add-phase time of 64 models under one root joint, threaded or not.
double AddPhase(const Grid &grid, bool bThreaded)
{
    std::vector<std::unique_ptr<N3DPolygonModel>> models;
    N3DModelJoint root;
    *root.GetLocalTranslation() = K3DVector(0, 0, 900);
    for (int i = 0; i < 64; ++i)
    {
        models.emplace_back(new N3DPolygonModel);
        BuildGridModel(*models.back(), grid);
        N3DModelJoint *pJoint = new N3DModelJoint(models.back().get());
        *pJoint->GetLocalTranslation() = K3DVector((i % 8) * 40 - 140, (i / 8) * 30 - 105, i * 3);
        pJoint->RotateY(i * 5);
        root.AddChild(pJoint);
    }
    NGL_IMAGE_INFO *target = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *depth = nglCreateImageBuffer(1, W, H, 32, 0);
    N3DRenderPolygon renderer;
    const float screen[3] = {W / 2.0f, H / 2.0f, 500.0f};
    renderer.Initialize(target, nullptr, depth, screen, 1 << 22, 4096, 0);
    // The add phase alone: emptying the lists (and the stack heaps) between
    // frames is the same work either way.
    double seconds = 0;
    for (int round = 0; round < 3 * kRounds; ++round)
    {
        const double start = Now();
        renderer.BeginAdd(bThreaded, 0);
        renderer.AddJoint(&root, nullptr, 0, true, 0);
        renderer.EndAdd();
        const double took = Now() - start;
        renderer.ResetLists();
        if (round == 0 || took < seconds)
            seconds = took;
    }
    renderer.Release();
    nglReleaseImageBuffer(target);
    nglReleaseImageBuffer(depth);
    return seconds;
}

} // namespace

int main()
{
    const Grid grid;
    const uint32_t nTriangles = uint32_t(grid.indices.size() / 3);
    const uint32_t nVertices = uint32_t(grid.positions.size());
    K3DSurfaceAttribute attribute;
    attribute.flagsShading = shadingMethodGouraud;
    attribute.colorBase = Color3D(0xFFFFFF, 0x202020);
    attribute.nDiffusion = 256;
    K3DMaterial material(attribute);
    K3DLightEntry light = {};
    light.typeLight = lightTypeVector;
    light.rgbColor = 0xFFFFFF;
    light.fpBrightness = 1.0f;
    light.vecDirection = K3DFloatVector4(0.3f, 0.4f, 1.0f, 0);

    KGLImage target, zBuffer;
    target.CreateImage(W, H, 0x4000001, 32, 0, 1, 0);
    zBuffer.CreateImage(W, H, 0x2005, 32, 0, 1, 0);
    std::unique_ptr<K3DRenderContextInterface> renderer(K3DRenderContext::CreateRenderer(1));
    renderer->AttachTargetImage(&target, &zBuffer, nullptr);
    renderer->SetProjectionScreen(K3DFloatVector(W / 2.0f, H / 2.0f, 500.0f), 1.0, 1.0);
    renderer->SetLightEntries(&light, 1);
    const double ours = BestOf(kRounds, [&] {
        renderer->FillClearTarget(0, 0);
        renderer->AddIndexedTriangleList(&material, 0, nTriangles, nVertices, grid.positions.data(), nullptr, nullptr,
                                         nullptr, grid.indices.data());
        renderer->Flush();
    });

    // The same mesh and surface through one drawing context.
    KGLStandardRenderContext *pStandard = static_cast<KGLStandardRenderContext *>(renderer.get());
    const N3D_SURFACE_ATTRIBUTE *pSurface = nullptr;
    std::vector<uint32_t> mesh;
    pStandard->SetMeshObserver(
        [](void *pData, const uint32_t *pMesh, bool) {
            auto *pCopy = static_cast<std::vector<uint32_t> *>(pData);
            pCopy->assign(pMesh, pMesh + pMesh[3] / 4 + 4);
        },
        &mesh);
    renderer->AddIndexedTriangleList(&material, 0, nTriangles, nVertices, grid.positions.data(), nullptr, nullptr,
                                     nullptr, grid.indices.data());
    std::vector<float> positions(4 * size_t(nVertices)), normals(4 * size_t(nVertices));
    std::memcpy(positions.data(), reinterpret_cast<const float *>(uintptr_t(mesh[4])), positions.size() * 4);
    std::memcpy(normals.data(), reinterpret_cast<const float *>(uintptr_t(mesh[5])), normals.size() * 4);
    mesh[4] = Word(positions.data());
    mesh[5] = Word(normals.data());
    pSurface = reinterpret_cast<const N3D_SURFACE_ATTRIBUTE *>(uintptr_t(mesh[1]));
    N3D_SURFACE_ATTRIBUTE surface = *pSurface;
    mesh[1] = Word(&surface);
    renderer->Flush();
    NGL_IMAGE_VIEW view = pStandard->TargetView(), zView = pStandard->ZBufferView();
    NGL_DRAW_CONTEXT *c = nglCreateDrawContext();
    const float screen[3] = {W / 2.0f, H / 2.0f, 500.0f};
    c->AttachTarget(c, view.Info(), nullptr, zView.Info(), screen);
    c->SetDepthRange(c, 0.1f, 3000.0f);
    const NGL_LIGHT_ENTRY lights[1] = {pStandard->LegacyLights()[0]};
    c->SetLights(c, 0, 1, lights);
    NSLSTACKHEAP heap = nslStackHeapCreate(1 << 20, 0, 0);
    const double reference = BestOf(kRounds, [&] {
        nslStackHeapFree(heap);
        NGL_PREPARED_PRIMITIVE *p = c->PreparePrimitive(c, heap, mesh.data());
        if (p != nullptr)
            p = c->ProjectPrimitive(c, heap, p);
        NGL_PREPARED_PRIMITIVE *list[1] = {p};
        c->SortPrimitives(c, list, 1, 3);
        if (p != nullptr && c->PrepareDrawPrimitive(c, p) == 0)
            c->DrawPreparedPrimitive(c);
    });
    nslStackHeapDestroy(heap);
    c->Release(c);
    renderer->DetachTargetImage();
    std::printf("render_polygon_bench: 640 x 480, %u lit triangles\n", nTriangles);
    std::printf("  CreateRenderer(1):      %.3f ms\n", ours * 1000);
    std::printf("  drawing context alone:  %.3f ms\n", reference * 1000);
    std::printf("  ratio (reference / ours): %.3f (aim at least 0.8)\n", ours > 0 ? reference / ours : 0.0);

    const double direct = AddPhase(grid, false), threaded = AddPhase(grid, true);
    // The aim is stated for four processors: the renderer's processor count
    // forced to four (its render threads and add workers), where the
    // machine has at least that many.
    const bool bFour = nslGetProcessorCount() >= 4;
    double threadedFour = 0;
    if (bFour)
    {
        const uint32_t nOld = N3DRenderPolygon::SetProcessorCountOverride(4);
        threadedFour = AddPhase(grid, true);
        N3DRenderPolygon::SetProcessorCountOverride(nOld);
    }
    std::printf("legacy add phase: 64 models of %u triangles, %u processors\n", nTriangles, nslGetProcessorCount());
    std::printf("  direct adding:   %.3f ms\n", direct * 1000);
    std::printf("  threaded adding: %.3f ms\n", threaded * 1000);
    if (bFour)
        std::printf("  threaded adding, four processors: %.3f ms\n", threadedFour * 1000);
    std::printf("legacy-render-add/direct-add: %.3f\n", threaded > 0 ? direct / threaded : 0.0);
    if (bFour)
        std::printf("legacy-render-add/direct-add-four-processors: %.3f\n",
                    threadedFour > 0 ? direct / threadedFour : 0.0);
    return 0;
}
