// The polygon renderer's model path: joint trees added directly and through
// the threaded add queue on 1, 2 and 4 processors, against the same
// primitives handed to AddPrimitive, and the add phase's rules (hide masks,
// the camera, recursion, stack heaps, a worker that ends).
#include "legacy/threed/n3d_render_polygon.h"

#include "base/nsl_win32.h"
#include "legacy/threed/n3d_polygon_model.h"
#include "tests/legacy/threed/n3d_render_frame.h"
#include "tests/support/legacy/n3d_model_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace LegacyModel;

namespace {

constexpr uint32_t kBackground = kRenderBackground;
// The same bit serves twice: Scene puts it into the sphere's surface flags, and the hide mask
// tests pass it as the mask. Both uses must agree or nothing is hidden.
constexpr uint32_t kHiddenFlag = 0x80000;

typedef RenderFrame Frame;

// Two overlapping flat quads.
void BuildQuads(N3DPolygonModel &model)
{
    N3D_SURFACE_ATTRIBUTE *red = model.AddSurfaceAttribute(0xFF0000, 0xFF0000, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    N3D_SURFACE_ATTRIBUTE *green = model.AddSurfaceAttribute(0x00FF00, 0x00FF00, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // The first four corners belong to the red quad and the last four to the green one. Their
    // depths differ from corner to corner, so the overlap is decided per pixel and not by drawing
    // order.
    const float xyz[8][3] = {{-30, -20, 10}, {10, -25, 30}, {15, 15, 20}, {-25, 10, 0},
                             {-5, -5, -10},  {35, -10, 25}, {30, 25, 40}, {-10, 20, 5}};
    model.SetVertexCount(8);
    for (uint32_t i = 0; i < 8; ++i)
        model.m_pVertexes[i] = {xyz[i][0], xyz[i][1], xyz[i][2], 0};
    model.CommitVertexes(0, 8);
    // A polygon record is a form word, the surface, the corner count and a zero, then four words
    // for each corner starting with its vertex index. Form 0 leaves the other three words zero;
    // the cube's form 2 fills the last two with texture coordinates.
    AddPrimitive(model, {0, Ptr(red), 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
    AddPrimitive(model, {0, Ptr(green), 4, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0});
}

// A lit sphere: a latitude and longitude mesh with normals.
void BuildSphere(N3DPolygonModel &model, uint32_t nSurfaceFlags)
{
    N3D_SURFACE_ATTRIBUTE *lit =
        model.AddSurfaceAttribute(0x4080C0, 0x4080C0, 0x01 | nSurfaceFlags, 80, 220, 60, 64, 0, 0, 0, 0);
    // Nine rows of 12 vertexes make 108. The first and last rows collapse onto the poles, so the
    // triangles there include some without area.
    const uint32_t rings = 8, segments = 12;
    const uint32_t n = (rings + 1) * segments;
    model.SetVertexCount(n);
    model.SetNormalCount(n);
    for (uint32_t r = 0; r <= rings; ++r)
        for (uint32_t s = 0; s < segments; ++s)
        {
            // a runs from pole to pole and b once around. The sines and cosines give a unit
            // vector, which serves as the normal and, times 12, as the position.
            const double a = 3.14159265358979 * r / rings, b = 2 * 3.14159265358979 * s / segments;
            const float nx = float(std::sin(a) * std::cos(b)), ny = float(std::cos(a)),
                        nz = float(std::sin(a) * std::sin(b));
            model.m_pVertexes[r * segments + s] = {12 * nx, 12 * ny, 12 * nz, 0};
            model.m_pNormals[r * segments + s] = {nx, ny, nz, 0};
        }
    model.CommitVertexes(0, n);
    model.CommitNormals(0, n);
    std::vector<uint32_t> triangles;
    for (uint32_t r = 0; r < rings; ++r)
        for (uint32_t s = 0; s < segments; ++s)
        {
            // The modulo closes each ring on itself. For r = 0 and s = 11 the corners are a = 11,
            // b = 0, c = 23 and d = 12; without it b would be 12, a vertex of the next ring.
            const uint32_t a = r * segments + s, b = r * segments + (s + 1) % segments, c = a + segments,
                           d = b + segments;
            triangles.insert(triangles.end(), {a, c, b, b, c, d});
        }
    AddPrimitive(model, Mesh(0x11, lit, 0, n, triangles));
}

// A textured cube: quads with texture coordinates over a 32-bit texture
// of the model's library.
void BuildCube(N3DPolygonModel &model)
{
    model.m_libTexture.AddTexture(MakeImage(1, 16, 16, 32, 9), L"checks");
    NGL_IMAGE_INFO *pTexture = model.m_libTexture.GetTexture(L"checks");
    N3D_SURFACE_ATTRIBUTE *s = model.AddTexturedSurfaceAttribute(pTexture, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    model.SetVertexCount(8);
    // The low three bits of the index choose the signs of x, y and z, so vertex 5 (binary 101)
    // lies at (6, -6, 6). The face table relies on this numbering.
    for (uint32_t i = 0; i < 8; ++i)
        model.m_pVertexes[i] = {i & 1 ? 6.0f : -6.0f, i & 2 ? 6.0f : -6.0f, i & 4 ? 6.0f : -6.0f, 0};
    model.CommitVertexes(0, 8);
    const uint32_t faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    const float uv[4][2] = {{0, 0}, {15, 0}, {15, 15}, {0, 15}};
    for (uint32_t f = 0; f < 6; ++f)
    {
        std::vector<uint32_t> w = {2, Ptr(s), 4, 0};
        for (uint32_t k = 0; k < 4; ++k)
        {
            uint32_t u, v;
            // The record is made of 32-bit words, so the floats are copied in bit by bit. A plain
            // conversion would store 15 as the integer 15 instead of 0x41700000.
            std::memcpy(&u, &uv[k][0], 4);
            std::memcpy(&v, &uv[k][1], 4);
            w.insert(w.end(), {faces[f][k], 0, u, v});
        }
        AddPrimitive(model, w);
    }
}

// The scene's models, each written to a model file and read back.
struct Scene
{
    // The joints hold pointers to these models. Members are destroyed in reverse order, so
    // declaring the models first keeps them alive until the tree is gone.
    N3DPolygonModel quads, sphere, cube;
    std::unique_ptr<N3DModelJoint> root;
    // Plain pointers into the tree for tests that address one joint; Scene itself never deletes
    // them.
    N3DModelJoint *pSphereJoint = nullptr, *pCubeJoint = nullptr;

    explicit Scene(uint32_t nSphereFlags = 0)
    {
        // These models last only as long as the constructor. The joints refer to the copies read
        // back from the written files, so each test also depends on the file round trip.
        N3DPolygonModel built[3];
        BuildQuads(built[0]);
        BuildSphere(built[1], nSphereFlags);
        BuildCube(built[2]);
        N3DPolygonModel *models[3] = {&quads, &sphere, &cube};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ReadModel(*models[i], WriteModel(built[i])), 0);
        root.reset(new N3DModelJoint(&quads));
        *root->GetLocalTranslation() = K3DVector(0, 0, 120);
        root->RotateY(15);
        pSphereJoint = new N3DModelJoint(&sphere);
        *pSphereJoint->GetLocalTranslation() = K3DVector(18, -8, -15);
        pCubeJoint = new N3DModelJoint(&cube);
        *pCubeJoint->GetLocalTranslation() = K3DVector(-10, 12, -10);
        pCubeJoint->RotateX(30);
        pCubeJoint->RotateZ(20);
        // The tree is a chain and not a root with two children: the cube hangs from the sphere, so
        // its translation and turns are relative to the sphere's joint.
        root->AddChild(pSphereJoint);
        pSphereJoint->AddChild(pCubeJoint);
    }
};

struct Renderer
{
    // The renderer is initialized with pointers to the frame's target and depth buffer. The frame
    // is declared first so that it is destroyed last.
    Frame frame;
    N3DRenderPolygon renderer;

    Renderer(int32_t nMode, uint32_t nStackHeap = 0x100000, int32_t width = 120, int32_t height = 96)
        : frame(width, height)
    {
        // The projection centre in pixels and the screen distance: (60, 48, 150) for the default
        // 120 x 96 target.
        const float screen[3] = {width / 2.0f, height / 2.0f, 150.0f};
        EXPECT_EQ(renderer.Initialize(frame.target.get(), nullptr, frame.zBuffer.get(), screen, nStackHeap, 64, nMode),
                  0);
        NGL_LIGHT_ENTRY light = {};
        light.type = NGL_LIGHT_DIRECTIONAL;
        light.color[0] = light.color[1] = light.color[2] = 255;
        light.value = 1.0f;
        light.vector[0] = 0.4f;
        light.vector[1] = 0.5f;
        light.vector[2] = 0.76f;
        renderer.m_jointCamera.SetViewPoint(K3DVector(0, 0, -20));
        renderer.m_jointCamera.UpdateGlobal();
        renderer.SetLights(1, &light);
    }

    // Callers may come here with an add phase still open, because RenderLists closes it.
    // ResetLists then empties the lists, so one renderer can serve several frames, but the target
    // must be cleared separately.
    std::vector<uint32_t> Finish()
    {
        renderer.RenderLists();
        EXPECT_EQ(renderer.Draw(nullptr, false, 0), 0);
        renderer.ResetLists();
        return frame.Pixels();
    }
};

// Each call builds a new renderer but shares the scene, whose vertex tables AddJoint overwrites
// with transformed positions. Repeated renders match only if every transform starts again from the
// untransformed vertexes.
std::vector<uint32_t> RenderJoints(Scene &scene, int32_t nMode, bool bParallel, uint32_t nStackHeap = 0x100000)
{
    Renderer r(nMode, nStackHeap);
    r.renderer.BeginAdd(bParallel, 0);
    r.renderer.AddJoint(scene.root.get(), nullptr, 0, true, 0);
    return r.Finish();
}

// Restores the earlier override when the scope ends, also when a failed ASSERT leaves the test
// early. Create it before a Renderer with thread mode 0, which takes its thread count from it.
class ProcessorCount
{
public:
    explicit ProcessorCount(uint32_t n) : m_nOld(N3DRenderPolygon::SetProcessorCountOverride(n)) {}
    ~ProcessorCount() { N3DRenderPolygon::SetProcessorCountOverride(m_nOld); }

private:
    uint32_t m_nOld;
};

int CountDrawn(const std::vector<uint32_t> &pixels)
{
    int n = 0;
    // Only the background loses its top byte here. A pixel with that byte set would count as drawn
    // whatever its colour.
    for (uint32_t p : pixels)
        n += p != (kBackground & 0xFFFFFF);
    return n;
}

} // namespace

TEST(N3DRenderModelTest, ThreadedAndDirectAddingGiveTheSameBytes)
{
    Scene scene;
    // Thread mode 1 has no workers, so this picture comes from the calling thread alone and can
    // judge all the threaded runs.
    const std::vector<uint32_t> reference = RenderJoints(scene, 1, false);
    ASSERT_GT(CountDrawn(reference), 1500);
    // Both quads, the shaded sphere and the textured cube are in it.
    std::vector<uint32_t> colours(reference);
    std::sort(colours.begin(), colours.end());
    // std::unique drops only neighbouring duplicates, hence the sort. Background, red and green
    // are three colours; the rest must come from shading and texture.
    ASSERT_GT(std::unique(colours.begin(), colours.end()) - colours.begin(), 12);
    for (uint32_t processors : {1u, 2u, 4u})
    {
        ProcessorCount count(processors);
        for (bool parallel : {false, true})
            for (uint32_t stackHeap : {0x100000u, 0u})
            {
                // Three processor counts, two ways of adding and two stack heap sizes make twelve
                // renders, each with a renderer created under the current override.
                const std::vector<uint32_t> got = RenderJoints(scene, 0, parallel, stackHeap);
                int differing = 0;
                for (size_t i = 0; i < got.size(); ++i)
                    differing += got[i] != reference[i];
                EXPECT_EQ(differing, 0) << processors << " processors, parallel " << parallel << ", stack heap "
                                        << stackHeap;
            }
    }
}

TEST(N3DRenderModelTest, JointsDrawAsTheirTransformedPrimitives)
{
    Scene scene;
    const std::vector<uint32_t> reference = RenderJoints(scene, 1, false);
    // The same tree transformed here and handed over primitive by primitive.
    Renderer r(1);
    // Parents come before children, because ApplyParent combines a joint with its parent's matrix,
    // which must already be up to date.
    N3DModelJoint *joints[] = {scene.root.get(), scene.pSphereJoint, scene.pCubeJoint};
    for (N3DModelJoint *j : joints)
    {
        j->UpdateGlobal();
        // The root has no parent and takes the camera instead, whose global matrix the Renderer
        // constructor has updated.
        j->ApplyParent(j->GetParent() != nullptr ? j->GetParent() : &r.renderer.m_jointCamera);
        N3DPolygonModel *pModel = j->m_ptrModels.GetAt(0);
        // Transforming comes before the primitives are added, since they refer to the model's
        // vertexes, which this call moves into view space.
        j->TransformModel(pModel);
        for (uint32_t i = 0; i < pModel->GetPrimitiveCount(); ++i)
            r.renderer.AddPrimitive(reinterpret_cast<const uint32_t *>(pModel->GetPrimitive(i)), nullptr, 0, 0,
                                    nullptr);
    }
    EXPECT_EQ(r.Finish(), reference);
}

TEST(N3DRenderModelTest, AddPhaseRules)
{
    Scene scene(kHiddenFlag);
    ProcessorCount count(4);
    {
        // A second BeginAdd keeps the first phase and its mask.
        Renderer r(0);
        EXPECT_EQ(r.renderer.BeginAdd(true, 0x10), 0);
        EXPECT_TRUE(r.renderer.IsThreadedAdd());
        // With four processors all four threads take part. The direct phase further down reports
        // 0, not 1 for the caller.
        EXPECT_EQ(r.renderer.GetActiveThreads(), 4);
        EXPECT_EQ(r.renderer.BeginAdd(false, 0x20), 0);
        EXPECT_EQ(r.renderer.GetHideMask(), 0x10u);
        EXPECT_TRUE(r.renderer.IsThreadedAdd());
        EXPECT_EQ(r.renderer.EndAdd(), 0);
        EXPECT_FALSE(r.renderer.IsAdding());
        EXPECT_EQ(r.renderer.GetHideMask(), 0u);
    }
    {
        // Thread mode 1 starts no worker.
        Renderer r(1);
        r.renderer.BeginAdd(true, 0);
        EXPECT_FALSE(r.renderer.IsThreadedAdd());
        EXPECT_EQ(r.renderer.GetActiveThreads(), 0);
        r.renderer.EndAdd();
    }
    // Two quads, one sphere mesh and six cube faces: 9.
    const uint32_t all =
        scene.quads.GetPrimitiveCount() + scene.sphere.GetPrimitiveCount() + scene.cube.GetPrimitiveCount();
    for (bool parallel : {false, true})
    {
        // The hide mask (of BeginAdd or AddJoint) keeps the sphere out of
        // AddJoint, not out of AddPrimitive.
        for (int form = 0; form < 2; ++form)
        {
            Renderer r(0);
            r.renderer.BeginAdd(parallel, form == 0 ? kHiddenFlag : 0);
            r.renderer.AddJoint(scene.root.get(), nullptr, 0, true, form == 1 ? kHiddenFlag : 0);
            // The lists may be counted only after the phase has ended, as workers could still be
            // collecting until then.
            r.renderer.EndAdd();
            // Only the sphere's surface carries the flag, so 8 of the 9 remain. The cube is still
            // there although its parent's primitive is hidden: the mask works on primitives, not
            // on branches of the tree.
            EXPECT_EQ(r.renderer.GetList(0).count, all - 1) << parallel << " " << form;
            r.renderer.AddPrimitive(reinterpret_cast<const uint32_t *>(scene.sphere.GetPrimitive(0)), nullptr, 0, 0,
                                    nullptr);
            EXPECT_EQ(r.renderer.GetList(0).count, all) << parallel << " " << form;
            EXPECT_EQ(r.renderer.GetList(1).count, 0u);
            r.renderer.ResetLists();
        }
        // Without recursion the children stay out; RenderLists closes the
        // phase.
        Renderer r(0);
        r.renderer.BeginAdd(parallel, 0);
        r.renderer.AddJoint(scene.root.get(), nullptr, 0, false, 0);
        r.renderer.RenderLists();
        EXPECT_FALSE(r.renderer.IsAdding());
        r.renderer.BeginAdd(parallel, 0);
        // Selecting a list set also closes an open phase. Nothing was added in this one, so list 0
        // still holds the two quads collected before RenderLists.
        r.renderer.SelectListSet(0);
        EXPECT_FALSE(r.renderer.IsAdding());
        EXPECT_EQ(r.renderer.GetList(0).count, scene.quads.GetPrimitiveCount());
        r.renderer.ResetLists();
    }
    // A root joint is combined with the camera: moving the camera back
    // moves the quads' vertices away.
    Renderer r(1);
    r.renderer.m_jointCamera.SetViewPoint(K3DVector(0, 0, -70));
    r.renderer.m_jointCamera.UpdateGlobal();
    // No BeginAdd here: AddJoint outside a phase does its work at once, so the vertexes can be
    // read straight away.
    r.renderer.AddJoint(scene.root.get(), nullptr, 0, false, 0);
    const K3DFloatVector4 &v = scene.quads.m_pVertexes[0];
    // Vertex 0 starts at (-30, -20, 10). A turn about y brings no y into x or z, so those terms
    // are left out; the depth gains 120 from the joint and 70 from the camera.
    const K3DVector want(scene.root->m_matLocal.m00 * -30 + scene.root->m_matLocal.m02 * 10, -20,
                         scene.root->m_matLocal.m20 * -30 + scene.root->m_matLocal.m22 * 10 + 120 + 70);
    EXPECT_NEAR(v.x, want.x, 1e-4);
    EXPECT_NEAR(v.z, want.z, 1e-4);
}

TEST(N3DRenderModelTest, AWorkerThatEndsDuringAnAddPhaseIsDrainedByTheCaller)
{
    Scene scene;
    const std::vector<uint32_t> reference = RenderJoints(scene, 1, false);
    ProcessorCount count(2);
    Renderer r(2);
    // Two threads are the caller and one worker, which is why index 1 below is the worker.
    ASSERT_EQ(r.renderer.GetThreadCount(), 2u);
    r.renderer.BeginAdd(true, 0);
    ASSERT_TRUE(r.renderer.IsThreadedAdd());
    HANDLE hThread = static_cast<HANDLE>(r.renderer.GetRenderThread(1)->m_hThread);
    ASSERT_TRUE(::TerminateThread(hThread, 3));
    // TerminateThread returns before the thread is really gone, so the wait makes sure that no job
    // can be taken by it once AddJoint runs.
    ASSERT_EQ(::WaitForSingleObject(hThread, 10000), WAIT_OBJECT_0);
    r.renderer.AddJoint(scene.root.get(), nullptr, 0, true, 0);
    // The result 1 reports the lost worker. Its share is still collected, since the picture below
    // matches, and the thread count falls to 1.
    EXPECT_EQ(r.renderer.EndAdd(), 1);
    EXPECT_EQ(r.renderer.GetThreadCount(), 1u);
    EXPECT_EQ(r.Finish(), reference);
}

TEST(N3DRenderModelTest, AddPhasesReachPollingAndSleepingWorkersAlike)
{
    // Phases in quick succession hand their jobs to workers still polling;
    // pauses before a phase, between its joints and before its end let the
    // workers block (on their message queue, on the queue's events) and be
    // woken again.  Every phase collects every primitive and draws the same
    // bytes.
    Scene scene;
    const std::vector<uint32_t> reference = RenderJoints(scene, 1, false);
    const uint32_t all =
        scene.quads.GetPrimitiveCount() + scene.sphere.GetPrimitiveCount() + scene.cube.GetPrimitiveCount();
    ProcessorCount count(4);
    Renderer r(0);
    for (int phase = 0; phase < 16; ++phase)
    {
        const int pause = phase % 4; // none, before the phase, between its joints, before its end
        if (pause == 1)
            ::Sleep(5);
        // Finish empties the lists but leaves the pixels and depths of the last phase, which would
        // otherwise spoil this one.
        r.frame.Clear();
        r.renderer.BeginAdd(true, 0);
        ASSERT_TRUE(r.renderer.IsThreadedAdd());
        r.renderer.AddJoint(scene.root.get(), nullptr, 0, false, 0);
        if (pause == 2)
            ::Sleep(5);
        // The root was added without its children, so this call brings in the sphere and the cube
        // exactly once: 2 + 1 + 6 primitives.
        r.renderer.AddJoint(scene.pSphereJoint, nullptr, 0, true, 0);
        if (pause == 3)
            ::Sleep(5);
        EXPECT_EQ(r.renderer.EndAdd(), 0) << phase;
        EXPECT_EQ(r.renderer.GetList(0).count, all) << phase;
        EXPECT_EQ(r.Finish(), reference) << phase;
    }
    EXPECT_EQ(r.renderer.GetThreadCount(), 4u);
}

TEST(N3DRenderModelTest, APointSpriteModelShowsItsImageAtItsPosition)
{
    // The builder's sprite carries the scale (1, 1) and no depth of its own:
    // it is drawn at the depth of its position, texel for texel at unit
    // scale with the hot spot (32, 16) on the projected centre.
    NGLImage *pImage = MakeImage(1, 64, 32, 32, 4);
    NGL_IMAGE_INFO *pInfo = pImage->GetImageInfo();
    N3DPolygonModel sprite;
    ASSERT_EQ(sprite.CreatePointSpriteModel(pInfo, nullptr, nullptr, nullptr), 0);
    N3DModelJoint joint(&sprite);
    Renderer r(1, 0x100000, 160, 120);
    // The camera stands at z = -20 and the screen distance is 150.
    *joint.GetLocalTranslation() = K3DVector(0, 0, 130);
    r.renderer.BeginAdd(false, 0);
    r.renderer.AddJoint(&joint, nullptr, 0, true, 0);
    const std::vector<uint32_t> pixels = r.Finish();
    int differing = 0;
    // The projected centre is (80, 60), and taking off the hot spot (32, 16) puts the image's
    // corner at (48, 44). The outermost texels are left to the count below.
    for (int32_t y = 1; y < 31; ++y)
        for (int32_t x = 1; x < 63; ++x)
            differing +=
                (pixels[size_t(44 + y) * 160 + size_t(48 + x)] & 0xFFFFFF) != (nglGetPixel(pInfo, x, y) & 0xFFFFFF);
    EXPECT_EQ(differing, 0);
    // 2048 pixels differ from the background, which also requires every texel of the image to
    // differ from it.
    EXPECT_EQ(CountDrawn(pixels), 64 * 32) << "nothing outside the image";
    delete pImage;
}
