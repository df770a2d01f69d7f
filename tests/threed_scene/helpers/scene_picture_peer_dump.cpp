// Helper of scene_picture_peer_test.sh: one scene of model items (flat
// coloured, vertex coloured and textured triangles at several depths, one
// item under a turned and scaled space, one following the camera) seen by a camera under a moved
// space with the projection (64, 64, 128, 1, 1, 10, 10000), drawn with
// K3DScene::RenderFrame at 128 x 128 through renderer kinds 3 (on a hidden
// OpenGL context) and 2.  It writes FOLDER/scene.txt for
// scene_picture_peer.py:
//   "tex ID W H texels", "wtri TEX" with three world-space vertices (x, y,
//   z, s, t, colour multiplier, colour addend) and 0, "ftri" the same in
//   the frame of the camera for the camera-following item, "camera" with the
//   world eye, target and top, "projection" with the seven floats, and
//   "picture KIND pixels" (32-bit words in hexadecimal, floats as bits).
// The world vertices are composed here from the placements given, not
// read back from the scene.  Exit 77 without an OpenGL context.
#include "base/nsl_win32.h"

#include "common/kovaragl/kgl_image_object.h"
#include "tests/threed_render_device/gl_buffered_support.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_model_item.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace gltest;

namespace {

constexpr int32_t kSize = 128;

void Word(FILE *f, uint32_t u)
{
    std::fprintf(f, " %x", u);
}

void Float(FILE *f, double d)
{
    const float x = (float)d;
    uint32_t u;
    std::memcpy(&u, &x, 4);
    Word(f, u);
}

struct Vertex
{
    float x, y, z, s, t;
    uint32_t add;
};

// One model item: its triangles in its own frame and where it is placed.
struct Model
{
    uint32_t texture;             // 0 untextured
    std::vector<Vertex> vertices; // three per triangle
    K3DVector position;
};

// world = m x (item position + v) + p for an item under a space (m, p);
// under the tag "ftri" the vertices of a camera-following item, whose
// frame is the camera's (world = the view's inverse x v + eye).
void WriteTriangles(FILE *f, const Model &model, const K3DMatrix &m, const K3DVector &p, const char *pszTag = "wtri")
{
    for (size_t i = 0; i + 2 < model.vertices.size(); i += 3)
    {
        std::fprintf(f, "%s", pszTag);
        Word(f, model.texture);
        for (size_t k = i; k < i + 3; ++k)
        {
            const Vertex &v = model.vertices[k];
            K3DVector local(v.x + model.position.x, v.y + model.position.y, v.z + model.position.z), world;
            m.TransformVector(world, local);
            Float(f, world.x + p.x);
            Float(f, world.y + p.y);
            Float(f, world.z + p.z);
            Float(f, v.s);
            Float(f, v.t);
            Word(f, 0);
            Word(f, v.add);
        }
        Word(f, 0);
        std::fprintf(f, "\n");
    }
}

void Record(K3DRenderBuffer &buffer, K3DMaterial &material, const Model &model)
{
    const uint32_t n = (uint32_t)model.vertices.size();
    std::vector<K3DFloatVector4> positions;
    std::vector<K2DFloatVector> uv;
    std::vector<Color3D> colors;
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < n; ++i)
    {
        const Vertex &v = model.vertices[i];
        positions.push_back(K3DFloatVector4(v.x, v.y, v.z, 0));
        uv.push_back(K2DFloatVector(v.s, v.t));
        colors.push_back(Color3D(0, v.add));
        indices.push_back(i);
    }
    const bool bTextured = model.texture != 0;
    buffer.AddIndexedTriangleList(&material, 0, n / 3, n, positions.data(), nullptr, bTextured ? uv.data() : nullptr,
                                  bTextured ? nullptr : colors.data(), indices.data());
}

void WritePicture(FILE *f, int32_t kind, KGLImageObject &target)
{
    std::fprintf(f, "picture");
    Word(f, (uint32_t)kind);
    KGLImageBuffer *p = target.GetImageBuffer();
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x)
            Word(f, *reinterpret_cast<const uint32_t *>(p->ptrBuffer + y * p->pitchLine + x * 4));
    std::fprintf(f, "\n");
}

bool Pictures(FILE *f)
{
    // A 4 x 4 checker, opaque.
    std::vector<uint32_t> texels;
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            texels.push_back(((x + y) & 1) != 0 ? 0xFFE0C020u : 0xFF2040E0u);
    auto checker = MakeImage(formatARGB, 4, 4, [&](int32_t x, int32_t y) { return texels[size_t(y) * 4 + x]; });
    std::fprintf(f, "tex");
    Word(f, 1);
    Word(f, 4);
    Word(f, 4);
    for (uint32_t t : texels)
        Word(f, t);
    std::fprintf(f, "\n");

    K3DSurfaceAttribute plain(0, 0, 0, 0.0f);
    K3DMaterial untextured(plain);
    K3DSurfaceAttribute mapped(shadingTextureMapping, 0xFFFFFF, 0, 0.0f);
    K3DMaterial textured(mapped);
    textured.SetTexture(checker.get(), 0, textureDiffusion, 1.0f, 0.0f, L"");

    // Flat-coloured triangles at two depths, vertex-coloured ones nearer,
    // and a textured quad under the turned and scaled space.
    const Model flat{0,
                     {{-90, -80, 260, 0, 0, 0xD06050},
                      {60, -70, 260, 0, 0, 0xD06050},
                      {-40, 70, 260, 0, 0, 0xD06050},
                      {-20, -20, 320, 0, 0, 0x60C070},
                      {100, 10, 320, 0, 0, 0x60C070},
                      {10, 90, 320, 0, 0, 0x60C070}},
                     K3DVector(0, 0, 0)};
    const Model shaded{0,
                       {{0, -60, 0, 0, 0, 0xE0D060}, {70, -30, 0, 0, 0, 0xD8E060}, {20, 40, 0, 0, 0, 0xD0E070}},
                       K3DVector(10, 5, 180)};
    const Model quad{1,
                     {{-30, -30, 0, 0, 0, 0},
                      {30, -30, 0, 4, 0, 0},
                      {30, 30, 0, 4, 4, 0},
                      {-30, -30, 0, 0, 0, 0},
                      {30, 30, 0, 4, 4, 0},
                      {-30, 30, 0, 0, 4, 0}},
                     K3DVector(0, 0, 0)};
    const Model follower{
        0,
        {{-50, 20, 140, 0, 0, 0x50B0D0}, {-15, 25, 140, 0, 0, 0x50B0D0}, {-40, 55, 140, 0, 0, 0x50B0D0}},
        K3DVector(0, 0, 0)};
    K3DRenderBuffer flatBuffer, shadedBuffer, quadBuffer, followerBuffer;
    Record(followerBuffer, untextured, follower);
    Record(flatBuffer, untextured, flat);
    Record(shadedBuffer, untextured, shaded);
    Record(quadBuffer, textured, quad);

    K3DMatrix turn(1, 1, 1);
    turn.RotateY(std::sin(0.3), std::cos(0.3));
    turn = turn * K3DMatrix(1.2, 1.2, 1.2);
    const K3DVector turnAt(-60, 20, 200);
    const K3DVector cameraSpaceAt(5, -3, -40);
    const K3DVector eyeLocal(1, 2, 0), targetLocal(12, 8, 300), top(0.05, -1, 0);

    WriteTriangles(f, flat, K3DMatrix(1, 1, 1), K3DVector());
    WriteTriangles(f, shaded, K3DMatrix(1, 1, 1), K3DVector());
    WriteTriangles(f, quad, turn, turnAt);
    WriteTriangles(f, follower, K3DMatrix(1, 1, 1), K3DVector(), "ftri");
    std::fprintf(f, "camera");
    for (const K3DVector &v : {eyeLocal, targetLocal})
    {
        Float(f, v.x + cameraSpaceAt.x);
        Float(f, v.y + cameraSpaceAt.y);
        Float(f, v.z + cameraSpaceAt.z);
    }
    Float(f, top.x);
    Float(f, top.y);
    Float(f, top.z);
    std::fprintf(f, "\n");
    K3DProjectionParam projection;
    projection.xCenter = 64;
    projection.yCenter = 64;
    projection.zScreen = 128;
    std::fprintf(f, "projection");
    for (float v : {projection.xCenter, projection.yCenter, projection.zScreen, projection.zScale,
                    projection.pixelAspect, projection.zMin, projection.zMax})
        Float(f, v);
    std::fprintf(f, "\n");

    for (int32_t kind : {3, 2})
    {
        K3DScene scene;
        scene.SetProjection(projection);
        scene.SetClearColor((int32_t)0xFF000000u, true);
        K3DScene::Space cameraSpace, turned;
        cameraSpace.SetLocalPosition(cameraSpaceAt);
        turned.SetLocalMatrix(turn);
        turned.SetLocalPosition(turnAt);
        K3DScene::Camera camera;
        camera.SetEye(eyeLocal);
        camera.SetTarget(targetLocal);
        camera.SetTop(top);
        K3DScene::ModelItem flatItem, shadedItem, quadItem, followerItem;
        followerItem.SetModel(&followerBuffer);
        followerItem.ModifyFlags(K3DScene::Item::flagFollowCamera, 0);
        flatItem.SetModel(&flatBuffer);
        shadedItem.SetModel(&shadedBuffer);
        shadedItem.SetLocalPosition(shaded.position);
        quadItem.SetModel(&quadBuffer);
        K3DScene::Space &root = scene.GetRootSpace();
        root.AddSpace(&cameraSpace);
        root.AddSpace(&turned);
        cameraSpace.AddItem(&camera);
        root.AddItem(&flatItem);
        root.AddItem(&shadedItem);
        root.AddItem(&followerItem);
        turned.AddItem(&quadItem);

        std::unique_ptr<K3DRenderContextInterface> renderer(K3DRenderContext::CreateRenderer(kind));
        if (renderer == nullptr)
            return false;
        auto target = MakeImage(formatRGB, kSize, kSize);
        auto depth = MakeImage(formatZ, kSize, kSize);
        if (renderer->AttachTargetImage(target.get(), depth.get(), nullptr) != 0)
            return false;
        const int nResult = scene.RenderFrame(nullptr, renderer.get());
        root.RemoveSpace(&cameraSpace);
        root.RemoveSpace(&turned);
        root.RemoveAllItems();
        if (nResult != 0 || renderer->Finish() != 0)
            return false;
        renderer->DetachTargetImage();
        WritePicture(f, kind, *target);
    }
    return true;
}

// A stereo pair through Render (context, 0) and (context, 1): a white
// square on the focus plane (1.5 x the screen distance) in front of a red
// triangle far behind it, eyes 6 apart: "eye KIND EYE pixels".
bool StereoPair(FILE *f)
{
    K3DSurfaceAttribute plain(0, 0, 0, 0.0f);
    K3DMaterial untextured(plain);
    const float zFocus = 128 * 1.5f;
    const Model square{0,
                       {{-30, -30, zFocus, 0, 0, 0xFFFFFF},
                        {30, -30, zFocus, 0, 0, 0xFFFFFF},
                        {30, 30, zFocus, 0, 0, 0xFFFFFF},
                        {-30, -30, zFocus, 0, 0, 0xFFFFFF},
                        {30, 30, zFocus, 0, 0, 0xFFFFFF},
                        {-30, 30, zFocus, 0, 0, 0xFFFFFF}},
                       K3DVector()};
    const Model back{
        0,
        {{-150, -200, 600, 0, 0, 0xFF0000}, {120, -150, 600, 0, 0, 0xFF0000}, {-60, 220, 600, 0, 0, 0xFF0000}},
        K3DVector()};
    K3DRenderBuffer squareBuffer, backBuffer;
    Record(squareBuffer, untextured, square);
    Record(backBuffer, untextured, back);
    for (int32_t kind : {3, 2})
    {
        K3DScene scene;
        K3DProjectionParam projection;
        projection.xCenter = 64;
        projection.yCenter = 64;
        projection.zScreen = 128;
        scene.SetProjection(projection);
        scene.SetClearColor((int32_t)0xFF000000u, true);
        scene.SetStereoParams(6, 1.5, 0);
        K3DScene::Camera camera;
        K3DScene::ModelItem squareItem, backItem;
        squareItem.SetModel(&squareBuffer);
        backItem.SetModel(&backBuffer);
        K3DScene::Space &root = scene.GetRootSpace();
        root.AddItem(&camera);
        root.AddItem(&squareItem);
        root.AddItem(&backItem);
        std::unique_ptr<K3DRenderContextInterface> renderer(K3DRenderContext::CreateRenderer(kind));
        if (renderer == nullptr || scene.PrepareFrame(nullptr, 0, 0) != 0)
            return false;
        for (int32_t eye : {0, 1})
        {
            auto target = MakeImage(formatRGB, kSize, kSize);
            auto depth = MakeImage(formatZ, kSize, kSize);
            if (renderer->AttachTargetImage(target.get(), depth.get(), nullptr) != 0)
                return false;
            scene.Render(renderer.get(), eye);
            if (renderer->Finish() != 0)
                return false;
            renderer->DetachTargetImage();
            std::fprintf(f, "eye");
            Word(f, (uint32_t)kind);
            Word(f, (uint32_t)eye);
            KGLImageBuffer *p = target->GetImageBuffer();
            for (int32_t y = 0; y < kSize; ++y)
                for (int32_t x = 0; x < kSize; ++x)
                    Word(f, *reinterpret_cast<const uint32_t *>(p->ptrBuffer + y * p->pitchLine + x * 4));
            std::fprintf(f, "\n");
        }
        scene.EndFrame();
        root.RemoveAllItems();
    }
    return true;
}

// Random spheres against the view of a random camera: "sphere" with the
// view rotation and translation (12 doubles), the projection (7 floats),
// the rectangle (4 words), then per sphere its matrix (9 doubles), centre
// (3), radius and the scene's answer; doubles as two words, low first.
void Double(FILE *f, double d)
{
    uint64_t u;
    std::memcpy(&u, &d, 8);
    Word(f, (uint32_t)u);
    Word(f, (uint32_t)(u >> 32));
}

bool Spheres(FILE *f)
{
    uint32_t seed = 2468;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / double(1 << 24);
    };
    K3DScene scene;
    K3DProjectionParam projection;
    projection.xCenter = 300;
    projection.yCenter = 200;
    projection.zScreen = 700;
    projection.zScale = 1.25f;
    projection.pixelAspect = 1.1f;
    scene.SetProjection(projection);
    K3DScene::Camera camera;
    camera.SetEye(K3DVector(10, -20, 5));
    camera.SetTarget(K3DVector(200, 50, 900));
    camera.SetTop(K3DVector(0.2, -1, 0.1));
    scene.SetCurrentCamera(&camera);
    const int32_t rect[4] = {20, 30, 560, 340};
    std::fprintf(f, "view");
    const K3DMatrix &m = scene.GetViewMatrix();
    for (double d : {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22})
        Double(f, d);
    for (double d : {scene.GetViewVector().x, scene.GetViewVector().y, scene.GetViewVector().z})
        Double(f, d);
    for (float v : {projection.xCenter, projection.yCenter, projection.zScreen, projection.zScale,
                    projection.pixelAspect, projection.zMin, projection.zMax})
        Float(f, v);
    for (int32_t r : rect)
        Word(f, (uint32_t)r);
    std::fprintf(f, "\n");
    for (int i = 0; i < 10000; ++i)
    {
        K3DMatrix turn(1, 1, 1);
        const double a = next() * 6.283, b = next() * 6.283;
        turn.RotateY(std::sin(a), std::cos(a));
        turn.RotateX(std::sin(b), std::cos(b));
        const K3DMatrix sphere = turn * K3DMatrix(0.3 + next() * 2, 0.3 + next() * 2, 0.3 + next() * 2);
        const K3DVector centre(next() * 1600 - 600, next() * 1200 - 500, next() * 1400 - 200);
        const double radius = next() * 150;
        const bool bIn = scene.IsSphereInView(sphere, centre, rect, radius);
        std::fprintf(f, "sphere");
        for (double d : {sphere.m00, sphere.m01, sphere.m02, sphere.m10, sphere.m11, sphere.m12, sphere.m20, sphere.m21,
                         sphere.m22, centre.x, centre.y, centre.z, radius})
            Double(f, d);
        Word(f, bIn ? 1 : 0);
        std::fprintf(f, "\n");
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    CountingContext context;
    if (context.Start(nullptr) != 0)
    {
        std::printf("SKIPPED: no OpenGL context (%s)\n", context.GetFailure() ? context.GetFailure() : "?");
        return 77;
    }
    FILE *out = std::fopen((std::string(argv[1]) + "/scene.txt").c_str(), "w");
    bool ok = out != nullptr && Pictures(out) && Spheres(out) && StereoPair(out);
    if (out != nullptr)
        ok = std::fclose(out) == 0 && ok;
    context.Stop();
    return ok ? 0 : 1;
}
