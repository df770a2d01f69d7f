// Helper of procedural_peer_test.sh.
//
//   procedural_peer_dump rotation OUT COUNT
//       COUNT random rotations through the mesh-buffer item's instance
//       rotation: "q W X Y Z" the quaternion given to the instance list and
//       "m" with the nine elements the item reads back as its rotation
//       matrix; then "w" with the nine elements of a random rotation
//       matrix written as the parameter, and "r W X Y Z" the quaternion the
//       instance list was given for it
//   procedural_peer_dump sprites OUT COUNT
//       COUNT particle sprites handed to the item: "s X Y Z ROLL SIZE RATIO"
//       with the direction and roll, then "m" with the twelve elements of
//       rows 0-2 of the instance matrix the item made
//   procedural_peer_dump surfaces OUT COUNT
//       COUNT random parameter sets of the simple mesh builder: "p SHAPE
//       BACK R ZX ZY ZZ HORZ VERT SLAT RLAT SLON RLON AM AC AT AB AL AR", "r"
//       with its rotation's nine elements and "o X Y Z" its position, then
//       "v X Y Z NX NY NZ U V ALPHA" per vertex and "t A B C" per triangle;
//       then the shapes measured whole: "case NAME R ZX ZY ZZ RLAT RLON" and
//       the same "v" and "t" lines (a plane, a closed sphere and a full torus
//       at 512 x 512 divisions)
//
//   procedural_peer_dump picture OUT 0
//       a 'static' item holding a stored unit cube (each face one colour
//       addend, an unlit material) in slot 0 with three stored instances,
//       drawn by the software renderer (kind 2) at 128 x 128 through what
//       the item's drawing event hands it: "v X Y Z C" per cube vertex
//       (24, four per face, two triangles each: 0 1 2 and 0 2 3), "i" with
//       the twelve elements of rows 0-2 of each instance matrix, and
//       "picture" with the 128 x 128 pixels row by row (0xAARRGGBB)
//
//   procedural_peer_dump volleys OUT COUNT
//       COUNT "odd_x_way" and "event_x_way" volleys of moved, rotated and
//       zoomed batteries (bullet_peer_dump.cpp gives the lines)
//   procedural_peer_dump sweeps OUT COUNT
//       COUNT free bullets swept once through a collision world of a sphere
//       and a box, with their hit records (bullet_peer_dump.cpp)
//   procedural_peer_dump run OUT COUNT
//       COUNT frames of the reference run of batteries and bullet items,
//       every bullet's state after each (bullet_peer_dump.cpp)
//   procedural_peer_dump pathframes OUT COUNT
//       COUNT random paths of two to five points: "path N", "p X Y Z IX IY
//       IZ OX OY OZ SX SY LS TWIST COLOUR COLUMN" per point, "total LENGTH
//       FRAMES" and "f S CHORD X Y Z SX SY LS COLOUR COLUMN DX DY DZ QW QX
//       QY QZ" per frame the path mesh samples (path_mesh_peer_dump.cpp)
//
// Numbers are written with 17 significant digits.
#include "tests/threed_procedural/helpers/beam_peer_dump.h"
#include "tests/threed_procedural/helpers/bullet_peer_dump.h"
#include "tests/threed_procedural/helpers/path_mesh_peer_dump.h"
#include "tests/threed_render_device/gl_buffered_support.h"
#include "threed/geometry/k3d_mesh_data_set.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/procedural/k3d_standard_mesh_controller.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

struct Draw
{
    uint32_t state = 20261220;
    double Next()
    {
        state = state * 251 + 9685387;
        return (double)(int32_t)state / 2147483648.0;
    }
};

void RandomQuaternion(Draw &draw, double q[4])
{
    double l = 0;
    do
    {
        for (int i = 0; i < 4; ++i)
            q[i] = draw.Next();
        l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    } while (l < 0.1);
    for (int i = 0; i < 4; ++i)
        q[i] /= l;
}

void PutMatrix(FILE *pOut, const char *pszTag, const K3DMatrix &m)
{
    std::fprintf(pOut, "%s %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", pszTag, m.m00, m.m01, m.m02, m.m10,
                 m.m11, m.m12, m.m20, m.m21, m.m22);
}

int DumpRotations(FILE *pOut, int nCount)
{
    Draw draw;
    K3DMeshBufferItemSerializer item;
    for (int n = 0; n < nCount; ++n)
    {
        double q[4];
        RandomQuaternion(draw, q);
        item.GetInstancingSerializer()->SetInstanceRotation(K3DQuaternion(q[0], q[1], q[2], q[3]));
        K3DMatrix m;
        item.GetParameterMatrix(m, K3DMeshBufferItemSerializer::paramInstanceRotate);
        std::fprintf(pOut, "q %.17g %.17g %.17g %.17g\n", q[0], q[1], q[2], q[3]);
        PutMatrix(pOut, "m", m);
        // A rotation matrix of another random rotation, written.
        RandomQuaternion(draw, q);
        const K3DMatrix w(K3DQuaternion(q[0], q[1], q[2], q[3]));
        item.SetParameterMatrix(K3DMeshBufferItemSerializer::paramInstanceRotate, w);
        const K3DQuaternion &r = item.GetInstancingSerializer()->GetInstanceRotation();
        PutMatrix(pOut, "w", w);
        std::fprintf(pOut, "r %.17g %.17g %.17g %.17g\n", r.w, r.x, r.y, r.z);
    }
    return 0;
}

int DumpSprites(FILE *pOut, int nCount)
{
    Draw draw;
    K3DMeshBufferItemSerializer item;
    for (int n = 0; n < nCount; ++n)
    {
        float x = (float)draw.Next(), y = (float)draw.Next(), z = (float)draw.Next();
        if (n % 8 == 1)
            x = z = 0;
        if (n % 8 == 2)
            x = y = z = 0;
        if (n % 8 == 3)
            x = 3e-11f, z = 2e-11f;
        const K3DFloatVector4 orientation(x, y, z, (float)(4 * draw.Next()));
        const K3DFloatVector4 position((float)draw.Next(), (float)draw.Next(), (float)draw.Next(), 0);
        const float size = (float)(0.1 + 2 * std::fabs(draw.Next()));
        const float ratio = (float)(0.1 + 2 * std::fabs(draw.Next()));
        item.GetInstancingSerializer()->ClearWorking();
        item.SetParticleSprites(1, &position, nullptr, nullptr, &size, &orientation, &ratio);
        if (item.GetInstancingSerializer()->GetWorkingCount() != 1)
            return 1;
        const K4DFloatMatrix &m = item.GetInstancingSerializer()->GetWorkingMatrices()[0];
        std::fprintf(pOut, "s %.17g %.17g %.17g %.17g %.17g %.17g\n", orientation.x, orientation.y, orientation.z,
                     orientation.w, size, ratio);
        std::fprintf(pOut, "m");
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j)
                std::fprintf(pOut, " %.17g", m.m[i][j]);
        std::fprintf(pOut, "\n");
    }
    return 0;
}

// The unit cube, four vertices a face, each face its own colour addend.
K3DMeshDataSet::Mesh *UnitCube()
{
    static const int kFaces[6][4][3] = {
        {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1}}, {{-1, -1, 1}, {-1, 1, 1}, {1, 1, 1}, {1, -1, 1}},
        {{-1, -1, -1}, {-1, 1, -1}, {-1, 1, 1}, {-1, -1, 1}}, {{1, -1, -1}, {1, -1, 1}, {1, 1, 1}, {1, 1, -1}},
        {{-1, -1, -1}, {-1, -1, 1}, {1, -1, 1}, {1, -1, -1}}, {{-1, 1, -1}, {1, 1, -1}, {1, 1, 1}, {-1, 1, 1}},
    };
    static const uint32_t kColors[6] = {0xD04030, 0x30C040, 0x4050D0, 0xC0C030, 0x30B0B0, 0xB040B0};
    K3DMeshDataSet::Mesh *pMesh = new K3DMeshDataSet::Mesh;
    pMesh->m_name = L"cube";
    pMesh->m_kind = 4;
    for (int f = 0; f < 6; ++f)
    {
        for (int k = 0; k < 4; ++k)
        {
            pMesh->m_positions.Add(
                K3DFloatVector4(0.5f * kFaces[f][k][0], 0.5f * kFaces[f][k][1], 0.5f * kFaces[f][k][2], 1.0f));
            pMesh->m_colors.Add(Color3D(0, kColors[f]));
        }
        const uint32_t b = 4 * f;
        const uint32_t tri[6] = {b, b + 1, b + 2, b, b + 2, b + 3};
        for (uint32_t t : tri)
            pMesh->m_indices.Add(t);
    }
    pMesh->m_vertexCount = 24;
    pMesh->m_indexCount = 36;
    return pMesh;
}

int DumpPicture(FILE *pOut)
{
    const int32_t kSize = 128;
    K3DMeshBufferItemSerializer item;
    item.SetParameterString(K3DMeshBufferItemSerializer::paramDynamicMesh, L"static");
    K3DMeshDataSet set;
    set.AddMesh(UnitCube());
    if (set.SaveToParameter(item, K3DMeshBufferItemSerializer::paramMeshData) == 0)
        return 1;
    // Three instances in front of the camera, turned and scaled.
    std::vector<uint8_t> block(20 + 72 * 3, 0);
    const uint32_t header[5] = {256, 0, 4 + 72 * 3, 0, 3};
    std::memcpy(block.data(), header, sizeof header);
    const double places[3][3] = {{-60, -30, 300}, {50, -20, 260}, {0, 45, 330}};
    for (int e = 0; e < 3; ++e)
    {
        K3DMatrix r(1, 1, 1);
        r.RotateY(std::sin(0.5 + e), std::cos(0.5 + e));
        r.RotateX(std::sin(0.3 * e + 0.4), std::cos(0.3 * e + 0.4));
        const double scale = 50 + 10 * e;
        const double rows[3][3] = {{r.m00, r.m01, r.m02}, {r.m10, r.m11, r.m12}, {r.m20, r.m21, r.m22}};
        float m[16] = {};
        for (int i = 0; i < 3; ++i)
        {
            for (int j = 0; j < 3; ++j)
                m[4 * i + j] = (float)(rows[i][j] * scale);
            m[4 * i + 3] = (float)places[e][i];
        }
        m[15] = 1;
        std::memcpy(block.data() + 20 + 72 * e, m, 64);
        const uint32_t colors[2] = {0xFFFFFFFFu, 0};
        std::memcpy(block.data() + 20 + 72 * e + 64, colors, 8);
    }
    if (item.SetParameterData(K3DMeshBufferItemSerializer::paramInstancing, block.data(), (uint32_t)block.size()) == 0)
        return 1;
    item.SetParameterBool(K3DMeshBufferItemSerializer::paramEnableInstancing, true);
    K3DSurfaceAttribute plain(0, 0, 0, 0.0f);
    K3DMaterial unlit(plain);
    item.SetMaterial(0, &unlit, L"unlit");
    item.PrepareFrame(nullptr);

    std::unique_ptr<K3DRenderContextInterface> renderer(K3DRenderContext::CreateRenderer(2));
    auto target = gltest::MakeImage(formatRGB, kSize, kSize);
    auto depth = gltest::MakeImage(formatZ, kSize, kSize);
    if (renderer == nullptr || target == nullptr || depth == nullptr ||
        renderer->AttachTargetImage(target.get(), depth.get(), nullptr) != 0)
        return 1;
    renderer->SetProjectionScreen(K3DFloatVector(64, 64, 128), 1.0, 1.0);
    renderer->SetZClipRange(1.0, 10000.0);
    renderer->FillClearTarget(0xFF000000u, 0);
    item.OnItemRender(nullptr, renderer.get(), 0, 0);
    if (renderer->Finish() != 0)
        return 1;
    renderer->DetachTargetImage();

    K3DMeshDataSet::Mesh *pCube = set.GetMesh(0);
    for (uint32_t v = 0; v < 24; ++v)
    {
        const K3DFloatVector4 &p = pCube->m_positions.GetBuffer()[v];
        std::fprintf(pOut, "v %.17g %.17g %.17g %u\n", p.x, p.y, p.z, pCube->m_colors.GetBuffer()[v].rgbAdd);
    }
    const K3DItemInstancingSerializer &list = *item.GetInstancingSerializer();
    for (uint32_t e = 0; e < list.GetStoredCount(); ++e)
    {
        std::fprintf(pOut, "i");
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j)
                std::fprintf(pOut, " %.17g", list.GetStoredMatrices()[e].m[i][j]);
        std::fprintf(pOut, "\n");
    }
    std::fprintf(pOut, "picture");
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x)
            std::fprintf(pOut, " %u", gltest::WordAt(*target, x, y));
    std::fprintf(pOut, "\n");
    item.SetMaterial(0, nullptr, L"");
    return 0;
}

// Takes what the generators add as plain arrays.
class Capture : public K3DVertexBuffer
{
public:
    Capture() : K3DVertexBuffer(nullptr, false) {}
    int32_t AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices) override
    {
        return K3DVertexBufferInterface::AllocatePrimitiveBuffer(buffer, typePrimitive, nIndices, nVertices);
    }
    int32_t AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, PrimitiveBuffer &buffer,
                               uint32_t nIndices, uint32_t nVertices) override
    {
        return K3DVertexBufferInterface::AddPrimitiveBuffer(pMaterial, nFlags, typePrimitive, buffer, nIndices,
                                                            nVertices);
    }
    int32_t AddIndexedPrimitiveList(K3DMaterial *, uint32_t, int32_t, uint32_t nIndices, uint32_t nVertices,
                                    const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                    const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                    const uint32_t *pIndexedList) override
    {
        m_positions.assign(pvVertex, pvVertex + nVertices);
        m_normals.assign(pvNormal, pvNormal + nVertices);
        m_uvs.assign(pvUVMap, pvUVMap + nVertices);
        m_colours.assign(pColor, pColor + nVertices);
        m_indices.assign(pIndexedList, pIndexedList + nIndices);
        return 0;
    }
    std::vector<K3DFloatVector4> m_positions, m_normals;
    std::vector<K2DFloatVector> m_uvs;
    std::vector<Color3D> m_colours;
    std::vector<uint32_t> m_indices;
};

void PutMesh(FILE *pOut, K3DStandardMeshController &builder)
{
    Capture capture;
    K3DVertexBufferInterface *pBuffer = &capture;
    builder.Generate(nullptr, nullptr, &pBuffer, 1);
    for (size_t i = 0; i < capture.m_positions.size(); ++i)
    {
        const K3DFloatVector4 &p = capture.m_positions[i], &n = capture.m_normals[i];
        std::fprintf(pOut, "v %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %u\n", p.x, p.y, p.z, n.x, n.y, n.z,
                     capture.m_uvs[i].x, capture.m_uvs[i].y, capture.m_colours[i].rgbMul >> 24);
    }
    for (size_t t = 0; t + 2 < capture.m_indices.size(); t += 3)
        std::fprintf(pOut, "t %u %u %u\n", capture.m_indices[t], capture.m_indices[t + 1], capture.m_indices[t + 2]);
}

int DumpSurfaces(FILE *pOut, int nCount)
{
    Draw draw;
    const wchar_t *const shapes[] = {L"plane", L"cylinder", L"sphere", L"torus", L"parabola"};
    const auto in = [&draw](double a, double b) { return a + (b - a) * (0.5 + 0.5 * draw.Next()); };
    for (int n = 0; n < nCount; ++n)
    {
        K3DStandardMeshController builder;
        const int shape = n % 5;
        const bool back = draw.Next() > 0;
        const double r = in(0.2, 2), zoom[3] = {in(0.5, 2), in(0.5, 2), in(0.5, 2)};
        const int horz = 1 + (int)in(0, 11.99), vert = 1 + (int)in(0, 11.99);
        const double angles[4] = {in(-180, 180), in(0, 360), in(-180, 180), in(0, 180)};
        double alphas[6];
        for (double &a : alphas)
            a = in(-0.5, 1.5);
        double q[4];
        RandomQuaternion(draw, q);
        const K3DMatrix rotation(K3DQuaternion(q[0], q[1], q[2], q[3]));
        const K3DVector position(in(-3, 3), in(-3, 3), in(-3, 3));
        builder.SetParameterString(0, shapes[shape]);
        builder.SetParameterBool(1, back);
        builder.SetParameterVector(2, position);
        builder.SetParameterMatrix(3, rotation);
        builder.SetParameterVector(4, K3DVector(zoom[0], zoom[1], zoom[2]));
        builder.SetParameterReal(5, r);
        builder.SetParameterInteger(6, horz);
        builder.SetParameterInteger(7, vert);
        for (int i = 0; i < 4; ++i)
            builder.SetParameterReal(8 + i, angles[i]);
        for (int i = 0; i < 6; ++i)
            builder.SetParameterReal(17 + i, alphas[i]);
        std::fprintf(pOut, "p %d %d %.17g %.17g %.17g %.17g %d %d %.17g %.17g %.17g %.17g", shape, back ? 1 : 0, r,
                     zoom[0], zoom[1], zoom[2], horz, vert, angles[0], angles[1], angles[2], angles[3]);
        for (double a : alphas)
            std::fprintf(pOut, " %.17g", a);
        std::fprintf(pOut, "\n");
        PutMatrix(pOut, "r", rotation);
        std::fprintf(pOut, "o %.17g %.17g %.17g\n", position.x, position.y, position.z);
        PutMesh(pOut, builder);
    }
    // Measured whole: the plane's area, the closed sphere's and the full
    // torus's volumes.
    const struct
    {
        const char *pszName;
        const wchar_t *pwszShape;
        double r, zx, zy, zz, rlat, rlon;
        int div;
    } cases[] = {{"plane", L"plane", 1.3, 1.5, 1, 0.75, 250, 130, 8},
                 {"sphere", L"sphere", 1.2, 1.5, 0.8, 1.1, 360, 180, 512},
                 {"torus", L"torus", 0.9, 0.4, 0.3, 2.0, 360, 360, 512}};
    for (const auto &c : cases)
    {
        K3DStandardMeshController builder;
        builder.SetParameterString(0, c.pwszShape);
        builder.SetParameterReal(5, c.r);
        builder.SetParameterVector(4, K3DVector(c.zx, c.zy, c.zz));
        builder.SetParameterReal(9, c.rlat);
        builder.SetParameterReal(11, c.rlon);
        builder.SetParameterInteger(6, c.div);
        builder.SetParameterInteger(7, c.div);
        std::fprintf(pOut, "case %s %.17g %.17g %.17g %.17g %.17g %.17g\n", c.pszName, c.r, c.zx, c.zy, c.zz, c.rlat,
                     c.rlon);
        PutMesh(pOut, builder);
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4)
        return 2;
    FILE *pOut = _wfopen(argv[2], L"w");
    if (pOut == nullptr)
        return 3;
    const int nCount = (int)std::wcstol(argv[3], nullptr, 10);
    int nResult = 2;
    if (std::wcscmp(argv[1], L"rotation") == 0)
        nResult = DumpRotations(pOut, nCount);
    else if (std::wcscmp(argv[1], L"sprites") == 0)
        nResult = DumpSprites(pOut, nCount);
    else if (std::wcscmp(argv[1], L"surfaces") == 0)
        nResult = DumpSurfaces(pOut, nCount);
    else if (std::wcscmp(argv[1], L"picture") == 0)
        nResult = DumpPicture(pOut);
    else if (std::wcscmp(argv[1], L"volleys") == 0)
        nResult = procedural_peer::DumpVolleys(pOut, nCount);
    else if (std::wcscmp(argv[1], L"sweeps") == 0)
        nResult = procedural_peer::DumpSweeps(pOut, nCount);
    else if (std::wcscmp(argv[1], L"run") == 0)
        nResult = procedural_peer::DumpRun(pOut, nCount);
    else if (std::wcscmp(argv[1], L"pathframes") == 0)
        nResult = procedural_peer::DumpPathFrames(pOut, nCount);
    else if (std::wcscmp(argv[1], L"profiles") == 0)
        nResult = procedural_peer::DumpProfiles(pOut, nCount);
    else if (std::wcscmp(argv[1], L"directions") == 0)
        nResult = procedural_peer::DumpDirections(pOut, nCount);
    else if (std::wcscmp(argv[1], L"bolts") == 0)
        nResult = procedural_peer::DumpBolts(pOut, nCount);
    else if (std::wcscmp(argv[1], L"particles") == 0)
        nResult = procedural_peer::DumpParticles(pOut, nCount);
    std::fclose(pOut);
    return nResult;
}
