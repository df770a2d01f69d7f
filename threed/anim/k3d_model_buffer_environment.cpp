// Environment maps from an equirectangular panorama (longitude across,
// latitude down, -Y the top row): a skybox, whose six cube faces are
// rendered into one 4b x 2b texture, and an octahedral map, the sphere
// folded into one square texture drawn on an octahedron.  Each adds a
// texture, a material and a mesh with its group to the model.
//
// Pixels are read and written one at a time through the images' pixel
// access: these are one-off preparation steps.
#include "threed/anim/k3d_model_buffer.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "threed/model/k3d_material.h"

#include <cmath>
#include <cstdint>

namespace KovaraGL {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt2 = 1.41421356237309504880;

// The materials' surface flags: texture smoothing and mapping, one side, no
// z buffer, no shadow, drop shadow, reflection or fog.
constexpr uint64_t kEnvironmentShading = shadingTextureSmoothing | shadingTextureMapping | shadingSingleSidePlane |
                                         shadingNoZBuffer | shadingNoShadowObject | shadingNoDropShadow |
                                         shadingNoReflectObject | shadingNoFogEffect;
static_assert(kEnvironmentShading == 0x17031400, "the environment materials' low flag word");

struct Vec3
{
    double x, y, z;
};

Vec3 Cross(const Vec3 &a, const Vec3 &b)
{
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vec3 Sub(const Vec3 &a, const Vec3 &b)
{
    return Vec3{a.x - b.x, a.y - b.y, a.z - b.z};
}

Vec3 Unit(const Vec3 &v)
{
    const double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return length > 0 ? Vec3{v.x / length, v.y / length, v.z / length} : v;
}

// The cube's corners and, per face number, its four corners.
const Vec3 kCubeCorners[8] = {{-1, -1, 1}, {1, -1, 1}, {1, -1, -1}, {-1, -1, -1},
                              {-1, 1, 1},  {1, 1, 1},  {1, 1, -1},  {-1, 1, -1}};
const int kCubeFaces[6][4] = {{3, 0, 4, 7}, {3, 2, 1, 0}, {2, 3, 7, 6}, {1, 2, 6, 5}, {4, 5, 6, 7}, {0, 1, 5, 4}};

// The octahedron's vertices, faces (vertex and texture-coordinate triples)
// and normalised texture coordinates.
const Vec3 kOctahedronVertices[6] = {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}, {-1, 0, 0}, {0, 0, -1}, {0, 1, 0}};
const int kOctahedronFaces[8][6] = {{0, 1, 2, 0, 1, 2}, {0, 2, 3, 0, 2, 3}, {0, 3, 4, 0, 3, 4}, {0, 4, 1, 0, 4, 1},
                                    {2, 1, 5, 2, 1, 5}, {3, 2, 5, 3, 2, 6}, {4, 3, 5, 4, 3, 7}, {1, 4, 5, 1, 4, 8}};
const double kOctahedronUV[9][2] = {{0.5, 0.5}, {1, 0.5}, {0.5, 0}, {0, 0.5}, {0.5, 1}, {1, 0}, {0, 0}, {0, 1}, {1, 1}};

// The panorama's size, or false when its information cannot be read or it
// holds no pixel.
bool ReadPanorama(KGLImageObject *pPanorama, KGLImageInfo &info)
{
    return pPanorama != nullptr && pPanorama->GetImageInfo(&info) == 0 && info.width > 0 && info.height > 0;
}

// A new image of the size in the panorama's format and depth, with the
// compressed-texture request; false when the size is beyond the image cap
// or the buffer cannot be made.
bool CreateTarget(KGLImageObject *pTarget, const KGLImageInfo &panorama, int64_t width, int64_t height)
{
    const int64_t nPixelBytes = panorama.depth > 0 ? (panorama.depth + 7) / 8 : 4;
    if (width <= 0 || height <= 0 || width > kglMaxImageSide || height > kglMaxImageSide ||
        width * height * nPixelBytes > (int64_t)kglMaxImageBytes)
        return false;
    return pTarget->CreateImage((int32_t)width, (int32_t)height, panorama.format, panorama.depth,
                                bufferCompressedTexture, 1, 0) == 0;
}

uint32_t PixelOrZero(KGLImageObject *pImage, int64_t x, int64_t y)
{
    uint32_t value = 0;
    if (x < 0 || y < 0 || pImage->GetPixel(&value, (uint32_t)x, (uint32_t)y) != 0)
        return 0;
    return value;
}

// Every byte of the colour times f / 256.
uint32_t ScaleChannels(uint32_t color, uint32_t f)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= ((((color >> shift) & 0xFF) * f) >> 8) << shift;
    return out;
}

// The rows and columns 0-2 of a rotation applied to d.
Vec3 Rotate(const double r[3][3], const Vec3 &d)
{
    return Vec3{r[0][0] * d.x + r[0][1] * d.y + r[0][2] * d.z, r[1][0] * d.x + r[1][1] * d.y + r[1][2] * d.z,
                r[2][0] * d.x + r[2][1] * d.y + r[2][2] * d.z};
}

// Renders the rectangle of the target as seen from the cube's centre: the
// pixel's ray through a focal plane at the distance, rotated.
void RenderRectangle(KGLImageObject *pTarget, KGLImageObject *pPanorama, const KGLImageRect &area, double cx, double cy,
                     double focal, const double rotation[3][3])
{
    for (int32_t py = area.y; py < area.y + area.h; ++py)
        for (int32_t px = area.x; px < area.x + area.w; ++px)
        {
            const Vec3 w = Unit(Rotate(rotation, Vec3{px - cx, py - cy, focal}));
            const uint32_t color = K3DModelBuffer::SamplePanorama(pPanorama, w.x, w.y, w.z);
            pTarget->SetPixel((uint32_t)px, (uint32_t)py, &color);
        }
}

// The environment material around the image: its face attribute and slot 0,
// which names the texture as the library holds it (what a model file gives
// back).
K3DMaterial *NewEnvironmentMaterial(KGLImageObject *pImage, const wchar_t *pwszTexture, uint64_t nExtraShading)
{
    K3DMaterial *pMaterial = new K3DMaterial;
    if (pMaterial == nullptr)
        return nullptr;
    K3DSurfaceAttribute attribute;
    attribute.flagsShading = kEnvironmentShading | nExtraShading;
    attribute.colorBase = Color3D(0xFFFFFF, 0);
    attribute.nAmbient = 256;
    pMaterial->SetSurfaceAttribute(attribute);
    pMaterial->NotifyModified();
    pMaterial->SetTexture(pImage, 0, textureDiffusion, 1.0f, 0.0f, pwszTexture);
    pMaterial->NotifyModified();
    return pMaterial;
}

} // namespace

uint32_t K3DModelBuffer::SamplePanorama(KGLImageObject *pPanorama, double x, double y, double z)
{
    KGLImageInfo info;
    if (!ReadPanorama(pPanorama, info))
        return 0;
    const int64_t W = info.width;
    const int64_t H = info.height;
    const double longitude = std::sqrt(x * x + z * z) > 1e-8 ? std::atan2(-z, x) : 0.0;
    const double latitude = std::acos(y < -1.0 ? 1.0 : (y > 1.0 ? -1.0 : -y));
    const int64_t u = std::llround(longitude * (double)W / (2 * kPi) * 256.0);
    const int64_t v = std::llround(latitude * (double)H / kPi * 256.0);
    const int64_t x0 = ((W + (u >> 8)) % W + W) % W;
    const int64_t x1 = (x0 + 1) % W;
    // The pole's row is the last row (latitude pi would land one row past
    // the image and read black).
    int64_t y0 = v >> 8;
    if (y0 > H - 1)
        y0 = H - 1;
    const int64_t y1 = y0 + 1 < H - 1 ? y0 + 1 : H - 1;
    const uint32_t fu = (uint32_t)(u & 0xFF);
    const uint32_t fv = (uint32_t)(v & 0xFF);
    const uint32_t top = kglAddColorSaturated(ScaleChannels(PixelOrZero(pPanorama, x0, y0), 256 - fu),
                                              ScaleChannels(PixelOrZero(pPanorama, x1, y0), fu));
    const uint32_t bottom = kglAddColorSaturated(ScaleChannels(PixelOrZero(pPanorama, x0, y1), 256 - fu),
                                                 ScaleChannels(PixelOrZero(pPanorama, x1, y1), fu));
    return kglAddColorSaturated(ScaleChannels(top, 256 - fv), ScaleChannels(bottom, fv));
}

int K3DModelBuffer::RenderSkyboxFaces(KGLImageObject *pTarget, KGLImageRect *pFaces, double fpYawOffset,
                                      int32_t nFaceSize, KGLImageObject *pPanorama)
{
    KGLImageInfo info;
    if (pTarget == nullptr || nFaceSize < 3 || !ReadPanorama(pPanorama, info) ||
        !CreateTarget(pTarget, info, 4 * (int64_t)nFaceSize, 2 * (int64_t)nFaceSize))
        return 1;
    const int32_t b = nFaceSize;
    KGLImageRect faces[6];
    // The side faces, in cell order, with their yaw angles.
    const int sideFaces[4] = {0, 5, 3, 2};
    const double sideAngles[4] = {-90.0, 0.0, 90.0, 180.0};
    for (int k = 0; k < 4; ++k)
    {
        faces[sideFaces[k]] = KGLImageRect(k * b, b, b, b);
        const double theta = (sideAngles[k] + fpYawOffset) * kPi / 180.0;
        const double c = std::cos(theta), s = std::sin(theta);
        const double rotation[3][3] = {{c, 0, s}, {0, 1, 0}, {-s, 0, c}};
        RenderRectangle(pTarget, pPanorama, KGLImageRect(k * b, b - 1, b, b + 1), k * b + b / 2.0, 1.5 * b, b / 2.0,
                        rotation);
    }
    const double e = (b - 2) / 2.0;
    const double phi = fpYawOffset * kPi / 180.0;
    const double c = std::cos(phi), s = std::sin(phi);
    faces[1] = KGLImageRect(b + 1, 1, b - 2, b - 2);
    const double down[3][3] = {{c, s, 0}, {0, 0, -1}, {-s, c, 0}};
    RenderRectangle(pTarget, pPanorama, KGLImageRect(b, 0, b, b - 1), b + 1 + e, 1 + e, e, down);
    faces[4] = KGLImageRect(3 * b + 1, 0, b - 2, b - 2);
    const double up[3][3] = {{c, -s, 0}, {0, 0, 1}, {-s, -c, 0}};
    RenderRectangle(pTarget, pPanorama, KGLImageRect(3 * b, 0, b, b - 1), 3 * b + 1 + e, e, e, up);
    if (pFaces != nullptr)
        for (int f = 0; f < 6; ++f)
            pFaces[f] = faces[f];
    return 0;
}

int K3DModelBuffer::RenderOctahedralMap(KGLImageObject *pTarget, int32_t nMapSize, KGLImageObject *pPanorama)
{
    KGLImageInfo info;
    if (pTarget == nullptr || nMapSize < 2 || !ReadPanorama(pPanorama, info) ||
        !CreateTarget(pTarget, info, nMapSize, nMapSize))
        return 1;
    const int32_t a = nMapSize;
    const int32_t half = a / 2;
    for (int32_t i = 0; i < a; ++i)
        for (int32_t j = 0; j < a; ++j)
        {
            double t = (double)j / (a - 1) - 0.5;
            double m = (double)i / (a - 1) - 0.5;
            const double px = j >= half ? 1.0 : 0.0;
            const double py = i >= half ? 1.0 : 0.0;
            const double u = (px - 0.5) * kSqrt2;
            const double o = (py - 0.5) * kSqrt2;
            const double v = (m * o + t * u) * kSqrt2;
            double y;
            if (v <= 0.5)
                y = 2 * v - 1;
            else
            {
                y = (v - 0.5) * 2;
                m = m - o * y * (1 / kSqrt2);
                t = t - u * y * (1 / kSqrt2);
            }
            const Vec3 w = Unit(Vec3{2 * t, y, -2 * m});
            const uint32_t color = SamplePanorama(pPanorama, w.x, w.y, w.z);
            pTarget->SetPixel((uint32_t)j, (uint32_t)i, &color);
        }
    return 0;
}

int K3DModelBuffer::AddEnvironmentMesh(KGLImage *pImage, const wchar_t *pwszTexture, const wchar_t *pwszGroup,
                                       uint64_t nExtraShading, uint32_t nTriangles, uint32_t nVertices,
                                       const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals,
                                       const K2DFloatVector *pUV, const uint32_t *pIndices)
{
    // Storing under a taken name would free the texture or material that
    // an earlier mesh still draws with: a taken name becomes a free one.
    KSystem::KString textureName(pwszTexture);
    if (m_textures.GetTexture(pwszTexture, true) != nullptr)
        m_textures.MakeUniqueName(textureName);
    KSystem::KString materialName(pwszTexture);
    if (m_materials.GetMaterial(pwszTexture) != nullptr)
        m_materials.MakeUniqueName(materialName);
    K3DMaterial *pMaterial = NewEnvironmentMaterial(pImage, textureName.GetBuffer(), nExtraShading);
    if (pMaterial == nullptr)
    {
        delete pImage;
        return 3;
    }
    if (m_textures.SetTexture(textureName.GetBuffer(), pImage) != 0)
    {
        delete pMaterial;
        delete pImage;
        return 3;
    }
    if (m_materials.SetMaterial(materialName.GetBuffer(), pMaterial) != 0)
    {
        m_textures.RemoveTexture(textureName.GetBuffer());
        delete pMaterial;
        return 3;
    }
    const uint32_t iMesh = GetMeshCount();
    const int32_t nResult =
        AddIndexedTriangleList(pMaterial, 0, nTriangles, nVertices, pPositions, pNormals, pUV, nullptr, pIndices);
    if (nResult != 0)
        return nResult;
    K3DMeshGroupRecord group;
    group.m_firstMesh = iMesh;
    group.m_meshCount = 1;
    return InsertMeshGroup(pwszGroup, group) >= 0 ? 0 : 3;
}

int K3DModelBuffer::AddSkybox(double fpSize, double fpYawOffset, int32_t nFaceSize, KGLImageObject *pPanorama)
{
    KGLImage *pImage = new KGLImage;
    if (pImage == nullptr)
        return 3;
    KGLImageRect faces[6];
    if (RenderSkyboxFaces(pImage, faces, fpYawOffset, nFaceSize, pPanorama) != 0)
    {
        delete pImage;
        return 1;
    }
    K3DFloatVector4 positions[24];
    K3DFloatVector4 normals[24];
    K2DFloatVector uv[24];
    uint32_t indices[36];
    for (uint32_t f = 0; f < 6; ++f)
    {
        const Vec3 *c[4];
        for (int k = 0; k < 4; ++k)
            c[k] = &kCubeCorners[kCubeFaces[f][k]];
        const Vec3 n = Unit(Cross(Sub(*c[3], *c[0]), Sub(*c[1], *c[0])));
        const KGLImageRect &r = faces[f];
        const float rectUV[4][2] = {{(float)r.x, (float)r.y},
                                    {(float)(r.x + r.w), (float)r.y},
                                    {(float)(r.x + r.w), (float)(r.y + r.h)},
                                    {(float)r.x, (float)(r.y + r.h)}};
        for (int k = 0; k < 4; ++k)
        {
            positions[4 * f + k] = K3DFloatVector4(c[k]->x * fpSize, c[k]->y * fpSize, c[k]->z * fpSize, 1.0);
            normals[4 * f + k] = K3DFloatVector4(n.x, n.y, n.z, 0.0);
            uv[4 * f + k] = K2DFloatVector(rectUV[k][0], rectUV[k][1]);
        }
        const uint32_t triangles[6] = {4 * f, 4 * f + 3, 4 * f + 2, 4 * f, 4 * f + 2, 4 * f + 1};
        for (int k = 0; k < 6; ++k)
            indices[6 * f + k] = triangles[k];
    }
    return AddEnvironmentMesh(pImage, L"skybox", L"skybox", 0, 12, 24, positions, normals, uv, indices);
}

int K3DModelBuffer::AddOctahedralMap(double fpSize, int32_t nMapSize, KGLImageObject *pPanorama, bool fSubdivide)
{
    KGLImage *pImage = new KGLImage;
    if (pImage == nullptr)
        return 3;
    if (RenderOctahedralMap(pImage, nMapSize, pPanorama) != 0)
    {
        delete pImage;
        return 1;
    }
    K3DFloatVector4 positions[48];
    K3DFloatVector4 normals[48];
    K2DFloatVector uv[48];
    uint32_t indices[96];
    uint32_t nVertices = 0;
    uint32_t nIndices = 0;
    for (const auto &face : kOctahedronFaces)
    {
        Vec3 p[3];
        double t[3][2];
        for (int k = 0; k < 3; ++k)
        {
            p[k] = kOctahedronVertices[face[k]];
            t[k][0] = kOctahedronUV[face[3 + k]][0];
            t[k][1] = kOctahedronUV[face[3 + k]][1];
        }
        const Vec3 n = Unit(Cross(Sub(p[2], p[0]), Sub(p[1], p[0])));
        const uint32_t first = nVertices;
        auto addVertex = [&](const Vec3 &q, double s, double tv) {
            positions[nVertices] = K3DFloatVector4(q.x * fpSize, q.y * fpSize, q.z * fpSize, 1.0);
            normals[nVertices] = K3DFloatVector4(n.x, n.y, n.z, 0.0);
            uv[nVertices] = K2DFloatVector((float)s, (float)tv);
            ++nVertices;
        };
        for (int k = 0; k < 3; ++k)
            addVertex(p[k], t[k][0], t[k][1]);
        if (!fSubdivide)
        {
            // The face's corners in the order 0, 2, 1.
            const uint32_t triangle[3] = {first, first + 2, first + 1};
            for (uint32_t index : triangle)
                indices[nIndices++] = index;
            continue;
        }
        // Edge midpoints (0-1, 1-2, 2-0), averaged, not pushed out to the
        // sphere; four triangles with the winding of (0, 2, 1).
        const int edges[3][2] = {{0, 1}, {1, 2}, {2, 0}};
        for (const auto &edge : edges)
        {
            const Vec3 &a = p[edge[0]];
            const Vec3 &b = p[edge[1]];
            addVertex(Vec3{(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2}, (t[edge[0]][0] + t[edge[1]][0]) / 2,
                      (t[edge[0]][1] + t[edge[1]][1]) / 2);
        }
        const uint32_t m01 = first + 3, m12 = first + 4, m20 = first + 5;
        const uint32_t triangles[12] = {first, m20, m01, m20, first + 2, m12, m01, m12, first + 1, m20, m12, m01};
        for (uint32_t index : triangles)
            indices[nIndices++] = index;
    }
    return AddEnvironmentMesh(pImage, L"octmap", L"octahedron", shadingNormalizedUVScale, nIndices / 3, nVertices,
                              positions, normals, uv, indices);
}

} // namespace KovaraGL
