// OpenGL vertex buffers: the layout of a render buffer's meshes, uploads
// read back from the buffers and data textures, dirty tracking, records and
// their destroyer, vertex-array tables, instances and the context's commit.
#include "base/nsl_win32.h"

#include "base/nsl_heap.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_vertex_buffer.h"
#include "tests/kovaragl_opengl/default_shader_support.h"
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "tests/kovaragl_opengl/gl_texture_support.h"
#include "tests/support/kernels/processor_forms.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

using namespace KovaraGL;
using GLTest::RunSync;
typedef KGLOpenGLVertexBuffer VB;

namespace {

// A live context whose probe results a test may cut down.
class LiveContext : public KGLWin32OpenGLContext
{
public:
    // These switches are read once, when the context initializes itself, so a test sets them
    // between declaring the context and starting it. A change made after the start has no effect
    // on what the context believes it can do.
    bool m_bNo32BitIndices = false;
    // Zero leaves the probed texture size alone; another value replaces it whether it is larger or
    // smaller than what the driver reported. The tests here use it to make the limit smaller.
    int32_t m_nTextureLimit = 0;
    // Draws through the attribute path (bones and morph targets from the
    // attribute buffer) instead of data textures.
    bool m_bNoMultiVariant = false;
    bool m_bNoVertexArrays = false;
    void InitializeContext() override
    {
        // The base has to run first, because the lines below overwrite fields that its probe fills
        // in. Each of the three feature switches can just turn something off: a feature the driver
        // lacks stays off when its switch is left at false.
        KGLWin32OpenGLContext::InitializeContext();
        if (m_bNo32BitIndices)
            m_bElementIndexUint = false;
        if (m_nTextureLimit != 0)
            m_nTextureSize = m_nTextureLimit;
        if (m_bNoMultiVariant)
            m_bMultiVariantDraw = false;
        if (m_bNoVertexArrays)
            m_bVertexArrayObject = false;
    }
};

// Sets the engine-wide multi-variant flag for a scope.
struct MultiVariantScope
{
    bool bSaved;
    // The old value is captured in the initializer list, before the body assigns the new one.
    // Scopes may nest: the inner one is destroyed first and puts back the outer one's value, so
    // the flag ends where it began. The flag is one for the whole process, so it also holds for
    // the context threads that run while the scope lives.
    explicit MultiVariantScope(bool b) : bSaved(g_glMultiVariantDraw) { g_glMultiVariantDraw = b; }
    ~MultiVariantScope() { g_glMultiVariantDraw = bSaved; }
};

// A strip of quads: n vertices (n even) with distinct positions, normals,
// texture coordinates and colours.
struct Mesh
{
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<K2DFloatVector> uvs;
    std::vector<Color3D> colors;
    std::vector<uint32_t> indices;

    // Values are chosen so that a mixed-up vertex or stream shows. Vertex 5 gets position (2, 1,
    // 1.25), normal (0, 0, 1) with w = 5, texture coordinate (2.5, -1.5) and the colour pair
    // 0xFF000005 and 0x00050000. Since no two vertices share a z, a copy shifted by one vertex
    // fails the comparison.
    explicit Mesh(uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
        {
            K3DFloatVector4 p, q;
            p.x = (float)(i / 2);
            p.y = (float)(i % 2);
            p.z = 0.25f * i;
            p.w = 1;
            q.x = 0;
            q.y = 0;
            q.z = 1;
            q.w = (float)i;
            positions.push_back(p);
            normals.push_back(q);
            uvs.push_back(K2DFloatVector(0.5f * i, 1.0f - 0.5f * i));
            colors.push_back(Color3D(0xFF000000u | i, 0x00010000u * i));
        }
        // The bound i + 3 < n keeps the last index inside the mesh and gives n / 2 - 1 quads for
        // an even n of at least 2. Six vertices give 2 quads or 12 indices, eight give 18 indices,
        // and 1000 give 499 quads or 2994 indices. With fewer than four vertices the list stays
        // empty.
        for (uint32_t i = 0; i + 3 < n; i += 2)
        {
            // The two triangles share the diagonal from i + 1 to i + 2 and run the same way round:
            // in the x, y plane both have a cross product of -1. Swapping two indices in one of
            // them would turn that half of the quad over.
            const uint32_t quad[6] = {i, i + 1, i + 2, i + 2, i + 1, i + 3};
            indices.insert(indices.end(), quad, quad + 6);
        }
    }
    uint32_t Triangles() const { return (uint32_t)indices.size() / 3; }
    uint32_t Vertices() const { return (uint32_t)positions.size(); }
    // The result is a status and not the new mesh's number: the tests expect 0 for the second and
    // third mesh of a buffer as well. Meshes are addressed later by the order in which they were
    // added. The index count is passed as triangles, so the index vector must hold three entries a
    // triangle.
    int32_t AddTo(K3DRenderBuffer &buffer, K3DMaterial *pMaterial = nullptr)
    {
        return buffer.AddIndexedTriangleList(pMaterial, 0, Triangles(), Vertices(), positions.data(), normals.data(),
                                             uvs.data(), colors.data(), indices.data());
    }
};

// Reads bytes of a buffer object back (on the context thread).
std::vector<uint8_t> ReadBuffer(GLenum target, GLuint name, uint32_t nOffset, uint32_t nSize)
{
    // The vector starts as zeros, so a range outside the buffer object, which OpenGL refuses with
    // an error, comes back as zeros. The target is left bound to 0 and not to what it had before,
    // so code that needs its own binding has to bind again. The element array binding belongs to
    // the bound vertex-array object, so none should be bound when indices are read.
    std::vector<uint8_t> bytes(nSize);
    GL::glBindBuffer(target, name);
    GL::glGetBufferSubData(target, nOffset, nSize, bytes.data());
    GL::glBindBuffer(target, 0);
    return bytes;
}

// The offset is in bytes while the count is in elements: six four-float vectors at offset 480 read
// the bytes 480 to 575. The bytes are copied over the elements, so T must be trivially copyable
// and laid out exactly as the buffer holds it.
template <class T> std::vector<T> ReadArray(GLenum target, GLuint name, uint32_t nOffset, uint32_t nCount)
{
    std::vector<uint8_t> bytes = ReadBuffer(target, name, nOffset, nCount * (uint32_t)sizeof(T));
    std::vector<T> out(nCount);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// Exposes the layout arithmetic.
class LayoutProbe : public KGLOpenGLVertexBuffer
{
public:
    // The probe has no render buffer behind it, so it can be given layouts made by hand. The
    // using-declaration below makes the range arithmetic callable from a test without a context or
    // an upload.
    LayoutProbe() : KGLOpenGLVertexBuffer(nullptr) {}
    using KGLOpenGLVertexBuffer::AllocateMeshRanges;
};

} // namespace

//
// Layout
//

TEST(GLVertexBufferLayout, DataTextureTable)
{
    // R is the number of rows one value a vertex takes, the vertex count over the width rounded
    // up: 1000 / 128 gives 8 and 5000000 / 2048 gives 2442. In the first row two targets take 2 x
    // 8 rows of positions, so the normals start at 16, and their 16 rows put the bones at 32, the
    // bone indices at 40 and the extended elements at 48.
    struct Row
    {
        uint32_t V, T, B, X;
        uint32_t W, H, R, normalRow, boneRow, indexRow, extendRow, e, used, instanceRow, capacity;
    } rows[] = {
        // 1000 vertices and 2 targets: s = 77.
        {1000, 2, 0, 0, 128, 64, 8, 16, 32, 40, 48, 0, 49, 49, 960},
        // Bones alone: the palettes go one row an instance after the data.
        {100, 0, 4, 0, 16, 32, 7, 0, 0, 7, 14, 0, 15, 16, 16},
        // Bones and morphing share the free rows.
        {100, 1, 4, 0, 32, 64, 4, 4, 8, 12, 16, 0, 17, 19, 32},
        // Five extended elements take two texels a vertex.
        {10, 0, 1, 5, 8, 32, 2, 0, 0, 2, 4, 2, 8, 9, 23},
        // The width stops at 2048.
        {5000000, 0, 1, 0, 2048, 8192, 2442, 0, 0, 2442, 4884, 0, 4885, 4886, 3306},
    };
    for (const Row &r : rows)
    {
        // Each row starts from a zeroed layout, so an entry that the arithmetic does not write
        // reads as 0 and not as the result of the row before. The trace below names the row in
        // every failure message, since the expectations themselves do not.
        VB::MeshLayout layout{};
        VB::LayoutDataTexture(layout, r.V, r.T, r.B, r.X);
        SCOPED_TRACE(testing::Message() << "V=" << r.V << " T=" << r.T << " B=" << r.B << " X=" << r.X);
        EXPECT_EQ(r.W, layout.offsets[7]);
        EXPECT_EQ(r.H, layout.offsets[8]);
        // The first block begins at row 0 whatever the mesh has. Without targets the normal row is
        // 0 too, because both target blocks are then empty and the bone rows move up to the start
        // of the image.
        EXPECT_EQ(0u, layout.offsets[9]);
        EXPECT_EQ(r.normalRow, layout.offsets[10]);
        EXPECT_EQ(r.R, layout.offsets[11]);
        EXPECT_EQ(r.boneRow, layout.offsets[12]);
        EXPECT_EQ(r.indexRow, layout.offsets[13]);
        EXPECT_EQ(r.extendRow, layout.offsets[14]);
        EXPECT_EQ(r.e, layout.offsets[15]);
        EXPECT_EQ(r.used, layout.offsets[16]);
        EXPECT_EQ(r.instanceRow, layout.offsets[17]);
        EXPECT_EQ(r.capacity, layout.offsets[18]);
    }
}

TEST(GLVertexBufferLayout, RangesPastTheLimitAreRefusedNotWrapped)
{
    // 2^27 vertices of positions and normals are 2^32 bytes: a 32-bit sum
    // would wrap to 0 and the uploads would overrun the buffer.
    static K3DFloatVector4 dummy;
    LayoutProbe probe;
    K3DRenderBuffer::PrimitiveEntry entry{};
    // The pointers say which streams the mesh has; the single dummy element could not back 2^27
    // vertices. The arithmetic may therefore test the pointers for null but must not read through
    // them.
    entry.nVertices = 1u << 27;
    entry.pvVertex = &dummy;
    entry.pvNormal = &dummy;
    VB::MeshLayout big{};
    big.pPrimitive = &entry;
    probe.AllocateMeshRanges(big);
    // A refused mesh is also marked as not deformable on the device, and it adds nothing to the
    // running total. If part of its size stayed in the total, the next mesh would start at a wrong
    // offset.
    EXPECT_EQ(1, big.bRefused);
    EXPECT_EQ(1, big.bNoDeviceDeformation);
    EXPECT_EQ(0u, probe.GetAttributeBytes());

    // A mesh that fits still gets its range after the refused one.
    entry.nVertices = 10;
    // Ten vertices of positions and normals take 10 x 32 = 320 bytes, which is where the morph
    // block starts. Two targets of 80 bytes a vertex add 1600, so the total is 1920. The entry is
    // the one the refused layout used, changed in place, which is fine because that layout has
    // been worked out already.
    entry.nTargets = 2;
    entry.pTargetVertex = &dummy;
    VB::MeshLayout small{};
    small.pPrimitive = &entry;
    probe.AllocateMeshRanges(small);
    EXPECT_EQ(0, small.bRefused);
    EXPECT_EQ(0u, small.nVertexOffset);
    EXPECT_EQ(320u, small.offsets[5]);
    EXPECT_EQ(320u + 2 * 10 * 80, probe.GetAttributeBytes());
}

TEST(GLVertexBufferLayout, FlushLaysOutMeshesAndPicksTheDeformationPath)
{
    // The flag has to be set before the first GetVertexBuffer, because the layout made there picks
    // between data textures and blocks in the attribute buffer by it.
    MultiVariantScope scope(true);
    K3DRenderBuffer buffer;
    Mesh morph(1000), bones6(8), bones4(8), plain(4);
    ASSERT_EQ(0, morph.AddTo(buffer));
    ASSERT_EQ(0, bones6.AddTo(buffer));
    ASSERT_EQ(0, bones4.AddTo(buffer));
    ASSERT_EQ(0, plain.AddTo(buffer));
    ASSERT_EQ(0, buffer.AllocateMorphing(0, 2));
    // One array of eight weights serves as every bone's weights. The layout depends on how many
    // bones and vertices there are and not on the values, so the weights need not add up to 1
    // here.
    std::vector<float> w(8, 0.25f);
    const float *weights[6] = {w.data(), w.data(), w.data(), w.data(), w.data(), w.data()};
    ASSERT_EQ(0, buffer.SetBoneWeightMap(1, 6, weights));
    ASSERT_EQ(0, buffer.SetBoneWeightMap(2, 4, weights));
    // The first call makes the vertex buffer and lays the meshes out; the second must hand back
    // the same object. The morph targets and bone maps are therefore recorded before it, so that
    // one layout takes them in.
    VB *pVB = VB::GetVertexBuffer(&buffer);
    ASSERT_NE(nullptr, pVB);
    EXPECT_EQ(pVB, VB::GetVertexBuffer(&buffer));
    ASSERT_EQ(4u, pVB->GetLayoutCount());

    const VB::MeshLayout *p0 = pVB->GetMeshLayout(0);
    // A thousand vertices and two targets are the first row of the table test, so the image must
    // be 128 by 64. Nothing of the morphing goes into the attribute buffer, which is why its morph
    // offset stays 0.
    EXPECT_EQ(1, p0->bDataTexture);
    EXPECT_EQ(128u, p0->offsets[7]);
    EXPECT_EQ(64u, p0->offsets[8]);
    ASSERT_NE(nullptr, pVB->GetDataTexture(0));
    EXPECT_EQ(128, pVB->GetDataTexture(0)->GetWidth());
    EXPECT_EQ(64, pVB->GetDataTexture(0)->GetHeight());
    EXPECT_EQ(0u, p0->offsets[5]);

    // Six bones without a sparse map: neither a data texture nor a block.
    const VB::MeshLayout *p1 = pVB->GetMeshLayout(1);
    EXPECT_EQ(1, p1->bNoDeviceDeformation);
    EXPECT_EQ(0, p1->bDataTexture);
    EXPECT_EQ(0u, p1->offsets[6]);
    EXPECT_EQ(nullptr, pVB->GetDataTexture(1));
    EXPECT_EQ(1, pVB->GetMeshLayout(2)->bDataTexture);
    EXPECT_EQ(0, pVB->GetMeshLayout(3)->bDataTexture);
    EXPECT_EQ(0, pVB->GetMeshLayout(3)->bNoDeviceDeformation);

    // Positions, normals, texture coordinates and colours of every mesh, in
    // mesh order; indices likewise.
    EXPECT_EQ(p0->nVertexOffset + 48u * 1000, pVB->GetMeshLayout(1)->nVertexOffset);
    // The 48 bytes a vertex are 16 for the position, 16 for the normal, 8 for the texture
    // coordinate and 8 for the colour pair. The 1020 vertices of the four meshes make 48960 bytes,
    // and no morph or bone block is added to them. The indices are 2994 + 18 + 18 + 6 = 3036 of 4
    // bytes, or 12144 bytes.
    EXPECT_EQ(48u * (1000 + 8 + 8 + 4), pVB->GetAttributeBytes());
    EXPECT_EQ(4u * (morph.indices.size() + 2 * 18 + 6), pVB->GetIndexBytes());
    EXPECT_EQ(nullptr, pVB->GetMeshLayout(4));

    // Without data textures the morph and bone blocks follow the streams.
    MultiVariantScope off(false);
    K3DRenderBuffer other;
    ASSERT_EQ(0, bones6.AddTo(other));
    ASSERT_EQ(0, other.SetBoneWeightMap(0, 6, weights));
    ASSERT_EQ(0, other.AllocateMorphing(0, 1));
    VB *pOther = VB::GetVertexBuffer(&other);
    const VB::MeshLayout *q = pOther->GetMeshLayout(0);
    // The same six bones that could not use the data texture stay on the device here. The streams
    // of eight vertices end at 384, one target of 80 bytes a vertex ends at 1024, and six weights
    // rounded up to two groups of four floats add 2 x 16 x 8 = 256 bytes, for 1280 in all.
    EXPECT_EQ(0, q->bNoDeviceDeformation);
    EXPECT_EQ(48u * 8, q->offsets[5]);
    EXPECT_EQ(48u * 8 + 80 * 8, q->offsets[6]);
    EXPECT_EQ(48u * 8 + 80 * 8 + 2 * 16 * 8, pOther->GetAttributeBytes());

    // A plain object has no vertex buffer.
    EXPECT_EQ(nullptr, VB::GetVertexBuffer(nullptr));
}

TEST(GLVertexBufferLayout, PalettesWiderThanTheDataTextureDeformOnTheCPU)
{
    // A sparse map of two influences: three texels a bone must fit in one
    // row of at most 2048 texels, so 682 bones do and 683 do not.
    MultiVariantScope scope(true);
    struct Row
    {
        uint32_t nBones;
        bool bDataTexture;
    } rows[] = {{682, true}, {683, false}};
    // Three texels a bone make 682 bones 2046 texels and 683 bones 2049, on either side of the
    // 2048 limit. The width is expected to be 2048 in both rows: it stops at the limit instead of
    // doubling again, and the palette that does not fit is what sends the second mesh to the CPU.
    for (const Row &r : rows)
    {
        K3DRenderBuffer buffer;
        Mesh mesh(8);
        ASSERT_EQ(0, mesh.AddTo(buffer));
        // The last vertex refers to the highest bone, so the joint map uses the whole range it
        // declares. The second influence points at bone 0 with weight 0 and so moves nothing.
        const uint32_t j0[8] = {0, 1, 2, 3, 4, 5, 6, r.nBones - 1}, j1[8] = {};
        const uint32_t *joints[2] = {j0, j1};
        ASSERT_EQ(0, buffer.SetBoneJointMap(0, r.nBones, 2, joints));
        const float w[8] = {1, 1, 1, 1, 1, 1, 1, 1}, z[8] = {};
        const float *pw[2] = {w, z};
        ASSERT_EQ(0, buffer.SetBoneWeightMap(0, 2, pw));
        const VB::MeshLayout *L = VB::GetVertexBuffer(&buffer)->GetMeshLayout(0);
        EXPECT_EQ(r.bDataTexture, L->bDataTexture == 1) << r.nBones;
        EXPECT_EQ(!r.bDataTexture, L->bNoDeviceDeformation == 1) << r.nBones;
        EXPECT_EQ(2048u, L->offsets[7]) << r.nBones;
    }
}

//
// Uploads
//

TEST(GLVertexBufferUpload, InterleavedSeparateMappingMorphAndBoneBlocks)
{
    LiveContext context;
    GLTEST_START_OR_SKIP(context);
    if (!context.HasMultiVariantDraw())
        GTEST_SKIP() << "the interleaved layout needs multi-variant drawing";
    MultiVariantScope scope(false);
    Mesh mesh(6);
    K3DMaterial mapped;
    K3DSurfaceAttribute attribute;
    // The attribute is read, changed and written back, so the material's other settings stay as
    // they were. Mesh 1 carries this material and is the one whose tangents and binormals are
    // checked below; mesh 0 has the same vertices without it.
    mapped.GetSurfaceAttribute(&attribute);
    attribute.flagsShading |= 0x8000;
    mapped.SetSurfaceAttribute(attribute);

    K3DRenderBuffer interleaved;
    ASSERT_EQ(0, mesh.AddTo(interleaved));
    ASSERT_EQ(0, mesh.AddTo(interleaved, &mapped));
    // More vertices than one run of the interleaving.
    Mesh big(2 * VB::InterleaveRun + 10);
    ASSERT_EQ(0, big.AddTo(interleaved));
    ASSERT_EQ(0, interleaved.AllocateMorphing(0, 2));
    std::vector<K3DFloatVector4> target(mesh.positions);
    for (auto &v : target)
        v.x += 10;
    // Only target 1 gets a shape, and only positions. It is read back from behind target 0's
    // block, so the check also covers how one target's block follows another.
    ASSERT_EQ(0, interleaved.SetMorphingTargetMesh(0, 1, 6, target.data(), nullptr, nullptr, nullptr));
    std::vector<float> w[5];
    const float *pw[5];
    for (uint32_t j = 0; j < 5; ++j)
    {
        // Every bone and vertex has its own weight: bone 4 at vertex 3 has 0.43. Swapped bones,
        // swapped vertices or a wrong group order therefore cannot give the expected numbers.
        for (uint32_t v = 0; v < 6; ++v)
            w[j].push_back(0.01f * (float)(j * 10 + v));
        pw[j] = w[j].data();
    }
    ASSERT_EQ(0, interleaved.SetBoneWeightMap(0, 5, pw));

    K3DRenderBuffer separate;
    // The buffer with this flag is the one the last checks expect as separate streams, while the
    // buffer without it is expected interleaved.
    separate.SetBufferControlFlags(0x4);
    ASSERT_EQ(0, mesh.AddTo(separate));

    // The lambda runs on the context's thread, where the OpenGL calls are valid, and the captured
    // references hold because the test goes on after it has ended. A failed ASSERT inside leaves
    // the lambda and not the test, so code behind RunSync still runs.
    ASSERT_EQ(0, RunSync(context, [&] {
                  VB *pVB = VB::GetVertexBuffer(&interleaved);
                  VB::GLResource *r = pVB->Update(&context);
                  ASSERT_NE(nullptr, r);
                  EXPECT_EQ(0u, r->m_nDirtyStreams);
                  EXPECT_EQ(1, r->m_bInterleaved);
                  const VB::MeshLayout *L = pVB->GetMeshLayout(0);
                  // An interleaved vertex has 40 bytes: 12 of position, 12 of normal, 8 of texture
                  // coordinate and 8 of colours. The w of position and normal is dropped, so it
                  // takes less than the 48 bytes a vertex that the layout reserves.
                  auto vertices =
                      ReadArray<VB::InterleavedVertex>(GL_ARRAY_BUFFER, r->m_nAttributeBuffer, L->nVertexOffset, 6);
                  for (uint32_t v = 0; v < 6; ++v)
                  {
                      EXPECT_EQ(mesh.positions[v].z, vertices[v].position[2]);
                      EXPECT_EQ(mesh.normals[v].z, vertices[v].normal[2]);
                      EXPECT_EQ(mesh.uvs[v].x, vertices[v].uv[0]);
                      EXPECT_EQ(mesh.colors[v].rgbMul, vertices[v].color.rgbMul);
                      EXPECT_EQ(mesh.colors[v].rgbAdd, vertices[v].color.rgbAdd);
                  }
                  // Morph blocks hold the targets' own values.
                  auto t1 =
                      ReadArray<K3DFloatVector4>(GL_ARRAY_BUFFER, r->m_nAttributeBuffer, L->offsets[5] + 80 * 6, 6);
                  for (uint32_t v = 0; v < 6; ++v)
                      EXPECT_EQ(mesh.positions[v].x + 10, t1[v].x);
                  // Five weight arrays in two groups of four, zeros after.
                  auto g = ReadArray<float>(GL_ARRAY_BUFFER, r->m_nAttributeBuffer, L->offsets[6], 2 * 6 * 4);
                  for (uint32_t v = 0; v < 6; ++v)
                  {
                      for (uint32_t k = 0; k < 4; ++k)
                          EXPECT_EQ(w[k][v], g[4 * v + k]);
                      EXPECT_EQ(w[4][v], g[24 + 4 * v]);
                      EXPECT_EQ(0.0f, g[24 + 4 * v + 1]);
                  }
                  // The mapped mesh carries its mapping arrays after the
                  // interleaved vertices.
                  const VB::MeshLayout *M = pVB->GetMeshLayout(1);
                  const K3DRenderBuffer::PrimitiveEntry *e = interleaved.GetEntryAt(1);
                  ASSERT_NE(nullptr, e->pvTangent);
                  // The 40 x 6 bytes of interleaved vertices come first, so the tangents start 240
                  // bytes into the mesh and the binormals 96 bytes after them, at 336. They are
                  // compared with the arrays that the render buffer itself holds.
                  auto tangents =
                      ReadArray<K3DFloatVector4>(GL_ARRAY_BUFFER, r->m_nAttributeBuffer, M->nVertexOffset + 40 * 6, 6);
                  auto binormals = ReadArray<K3DFloatVector4>(GL_ARRAY_BUFFER, r->m_nAttributeBuffer,
                                                              M->nVertexOffset + 40 * 6 + 16 * 6, 6);
                  EXPECT_EQ(0, std::memcmp(tangents.data(), e->pvTangent, 16 * 6));
                  EXPECT_EQ(0, std::memcmp(binormals.data(), e->pvBinormal, 16 * 6));
                  auto indices = ReadArray<uint32_t>(GL_ELEMENT_ARRAY_BUFFER, r->m_nIndexBuffer, L->offsets[0],
                                                     (uint32_t)mesh.indices.size());
                  EXPECT_EQ(mesh.indices, indices);
                  // Every field of every vertex, from the plain and the
                  // SSE2 form of the interleaving.
                  const uint32_t nBig = big.Vertices();
                  // The expected vertex is put together from the source arrays and compared as raw
                  // bytes, which works because the four copies fill the 40 bytes without a gap.
                  // Wrong vertices are counted, so a broken form gives one message and not
                  // thousands.
                  auto expectBig = [&](const char *pszForm) {
                      auto all = ReadArray<VB::InterleavedVertex>(GL_ARRAY_BUFFER, r->m_nAttributeBuffer,
                                                                  pVB->GetMeshLayout(2)->nVertexOffset, nBig);
                      uint32_t nWrong = 0;
                      for (uint32_t v = 0; v < nBig; ++v)
                      {
                          VB::InterleavedVertex e;
                          std::memcpy(e.position, &big.positions[v], 12);
                          std::memcpy(e.normal, &big.normals[v], 12);
                          std::memcpy(e.uv, &big.uvs[v], 8);
                          e.color = big.colors[v];
                          nWrong += std::memcmp(&e, &all[v], sizeof(e)) != 0;
                      }
                      EXPECT_EQ(0u, nWrong) << pszForm;
                  };
                  // The word is saved here and put back before the last check. MarkDirty comes
                  // before each Update because an Update with nothing marked sends nothing, and
                  // the second form would then be judged by what the first one wrote. The range
                  // from 2 to 3 excludes its end, so only the large mesh is sent again.
                  const uint32_t nSaved = nglGetProcessorType();
                  SetProcessorWord(0);
                  pVB->MarkDirty(2, 3, VB::streamAll);
                  pVB->Update(&context);
                  expectBig("plain");
                  SetProcessorWord(0x1A);
                  pVB->MarkDirty(2, 3, VB::streamAll);
                  pVB->Update(&context);
                  SetProcessorWord(nSaved);
                  expectBig("SSE2");

                  VB *pSeparate = VB::GetVertexBuffer(&separate);
                  VB::GLResource *s = pSeparate->Update(&context);
                  EXPECT_EQ(0, s->m_bInterleaved);
                  // With separate streams each array covers the whole mesh: the texture
                  // coordinates follow 32 bytes a vertex of positions and normals, at 192, and the
                  // colours start at 240.
                  auto uvs = ReadArray<K2DFloatVector>(GL_ARRAY_BUFFER, s->m_nAttributeBuffer, 32 * 6, 6);
                  auto colors = ReadArray<Color3D>(GL_ARRAY_BUFFER, s->m_nAttributeBuffer, 40 * 6, 6);
                  for (uint32_t v = 0; v < 6; ++v)
                  {
                      EXPECT_EQ(mesh.uvs[v].y, uvs[v].y);
                      EXPECT_EQ(mesh.colors[v].rgbAdd, colors[v].rgbAdd);
                  }
              }));
}

TEST(GLVertexBufferUpload, DataTextureTexels)
{
    LiveContext context;
    GLTEST_START_OR_SKIP(context);
    if (!context.HasMultiVariantDraw())
        GTEST_SKIP() << "no multi-variant drawing";
    MultiVariantScope scope(true);
    Mesh mesh(6);
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, mesh.AddTo(buffer));
    ASSERT_EQ(0, buffer.AllocateMorphing(0, 1));
    std::vector<K3DFloatVector4> target(mesh.positions), normals(mesh.normals);
    // Position and normal move along different axes, y by 2 and x by 0.5. A texel taken from the
    // wrong block then has its value in the wrong channel.
    for (uint32_t v = 0; v < 6; ++v)
    {
        target[v].y += 2;
        normals[v].x += 0.5f;
    }
    ASSERT_EQ(0, buffer.SetMorphingTargetMesh(0, 0, 6, target.data(), normals.data(), nullptr, nullptr));
    // The weights are applied to the differences before they go into the texture. Vertex 1 with
    // weight 0.5 must show 2 x 0.5 = 1 in its position texel and 0.5 x 0.5 = 0.25 in its normal
    // texel, and vertex 3 with weight 0 shows no move.
    const float weights[6] = {1, 0.5f, 0.25f, 0, 1, 1};
    ASSERT_EQ(0, buffer.SetMorphingTargetWeight(0, 0, 6, weights));
    // A sparse map of two influences over 7 bones.
    const uint32_t j0[6] = {6, 5, 4, 3, 2, 1}, j1[6] = {0, 1, 2, 3, 4, 5};
    const uint32_t *joints[2] = {j0, j1};
    ASSERT_EQ(0, buffer.SetBoneJointMap(0, 7, 2, joints));
    const float w0[6] = {0.75f, 0.5f, 0.125f, 1, 0.3f, 0.6f}, w1[6] = {0.25f, 0.5f, 0.875f, 0, 0.7f, 0.4f};
    const float *pw[2] = {w0, w1};
    ASSERT_EQ(0, buffer.SetBoneWeightMap(0, 2, pw));
    // Only the first two vertices have values, the other twenty elements being zero, and only
    // those two are checked. Read as floats most of the values are tiny denormal numbers, and
    // 0x3F800001 is the float next above 1, so a conversion or a rounding on the way would change
    // the bits.
    const uint32_t extend[6 * 5] = {1, 2, 3, 4, 5, 0x3F800001u, 7, 8, 9, 10};
    ASSERT_EQ(0, buffer.SetExtendVertexAttribute(0, 5, 6, extend));

    ASSERT_EQ(0, RunSync(context, [&] {
                  VB *pVB = VB::GetVertexBuffer(&buffer);
                  ASSERT_NE(nullptr, pVB->Update(&context));
                  const VB::MeshLayout *L = pVB->GetMeshLayout(0);
                  ASSERT_EQ(1, L->bDataTexture);
                  KGLImage *pImage = pVB->GetDataTexture(0);
                  KGLOpenGLTextureBuffer::GLResource *pTexture =
                      KGLOpenGLTextureBuffer::GetTextureResource(&context, pImage, nullptr);
                  ASSERT_NE(nullptr, pTexture);
                  ASSERT_NE(0u, pTexture->m_nTexture);
                  const uint32_t W = L->offsets[7], H = L->offsets[8];
                  // The read below returns the whole level, so the vector has to hold all W x H
                  // texels of four floats, not just the rows in use. The helper then turns a row
                  // and a texel number into a pointer to four floats.
                  std::vector<float> texels((size_t)W * H * 4);
                  glBindTexture(GL_TEXTURE_2D, pTexture->m_nTexture);
                  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texels.data());
                  glBindTexture(GL_TEXTURE_2D, 0);
                  auto at = [&](uint32_t row, uint32_t i) { return &texels[((size_t)row * W + i) * 4]; };
                  for (uint32_t v = 0; v < 6; ++v)
                  {
                      EXPECT_FLOAT_EQ(2 * weights[v], at(L->offsets[9], v)[1]);
                      EXPECT_FLOAT_EQ(0, at(L->offsets[9], v)[0]);
                      EXPECT_FLOAT_EQ(0.5f * weights[v], at(L->offsets[10], v)[0]);
                      EXPECT_EQ(w0[v], at(L->offsets[12], v)[0]);
                      EXPECT_EQ(w1[v], at(L->offsets[12], v)[1]);
                      EXPECT_EQ(0.0f, at(L->offsets[12], v)[2]);
                      EXPECT_EQ((float)j0[v], at(L->offsets[13], v)[0]);
                      EXPECT_EQ((float)j1[v], at(L->offsets[13], v)[1]);
                      EXPECT_EQ(2.0f, at(L->offsets[13], v)[2]);
                      EXPECT_EQ(3.0f, at(L->offsets[13], v)[3]);
                  }
                  // Extended elements bit for bit, two texels a vertex.
                  ASSERT_EQ(2u, L->offsets[15]);
                  // Five elements need two texels, so vertex v starts at texel 2 v and x runs over
                  // both, the last three floats being padding that must be 0. The bits are copied
                  // out because comparing floats would treat 0 and -0 as equal.
                  for (uint32_t v = 0; v < 2; ++v)
                      for (uint32_t x = 0; x < 8; ++x)
                      {
                          uint32_t bits;
                          std::memcpy(&bits, at(L->offsets[14], 2 * v) + x, 4);
                          EXPECT_EQ(x < 5 ? extend[v * 5 + x] : 0u, bits) << v << "," << x;
                      }
              }));
}

//
// Dirty tracking, records and tables
//

TEST(GLVertexBufferRecords, DirtyRangesGrowthAndKeptRecords)
{
    LiveContext context;
    GLTEST_START_OR_SKIP(context);
    MultiVariantScope scope(false);
    Mesh a(6), b(8);
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, a.AddTo(buffer));
    ASSERT_EQ(0, b.AddTo(buffer));
    VB *pVB = VB::GetVertexBuffer(&buffer);
    VB::GLResource *r = nullptr;
    // The counter grows over the life of the context, so the checks below compare the difference
    // across one Update and not the value itself.
    auto transmitted = [&] { return context.GetCurrentStatistics().transmittedVertices; };
    ASSERT_EQ(0, RunSync(context, [&] {
                  int32_t n0 = transmitted();
                  r = pVB->Update(&context);
                  // The first Update finds nothing on the device and sends both meshes, 6 + 8
                  // vertices. The count is of vertices and not of streams.
                  EXPECT_EQ(14, transmitted() - n0);
                  // Nothing marked: nothing goes up.
                  n0 = transmitted();
                  pVB->Update(&context);
                  EXPECT_EQ(0, transmitted() - n0);
                  // One mesh's positions: that mesh only.
                  EXPECT_EQ(0, buffer.UpdateIndexedTriangleList(1, 0, b.Triangles(), 8, b.positions.data(), nullptr,
                                                                nullptr, nullptr, b.indices.data()));
                  // First and end form a half-open range of mesh numbers, so 1 and 2 mean mesh 1
                  // alone. The record is marked at once by the change, before the next Update
                  // looks at it.
                  EXPECT_EQ(1u, r->m_nDirtyFirst);
                  EXPECT_EQ(2u, r->m_nDirtyEnd);
                  n0 = transmitted();
                  pVB->Update(&context);
                  EXPECT_EQ(8, transmitted() - n0);
                  // A bone map that grows the attribute buffer: every mesh.
                  std::vector<float> w(6, 1.0f);
                  const float *pw[1] = {w.data()};
                  EXPECT_EQ(0, buffer.SetBoneWeightMap(0, 1, pw));
                  EXPECT_EQ(0u, r->m_nDirtyFirst);
                  EXPECT_EQ(1u, r->m_nDirtyEnd);
                  EXPECT_EQ((uint32_t)VB::streamBoneWeights, r->m_nDirtyStreams);
                  n0 = transmitted();
                  pVB->Update(&context);
                  EXPECT_EQ(14, transmitted() - n0);
                  EXPECT_EQ(pVB->GetAttributeBytes(), r->m_nAttributeCapacity);
              }));
    // Ranges merge: first falls, end rises, bits add up.
    pVB->MarkDirty(3, 4, 0x1);
    pVB->MarkDirty(1, 2, 0x100);
    EXPECT_EQ(1u, r->m_nDirtyFirst);
    EXPECT_EQ(4u, r->m_nDirtyEnd);
    EXPECT_EQ(0x101u, r->m_nDirtyStreams);

    // Clearing keeps the record when the buffer asks for it.
    buffer.SetBufferControlFlags(bufferKeepDeviceBuffer);
    buffer.ClearBuffer();
    EXPECT_EQ(r, pVB->GetFirstResource());
    EXPECT_EQ(0u, pVB->GetLayoutCount());
    EXPECT_EQ(0u, pVB->GetAttributeBytes());
    buffer.SetBufferControlFlags(0);
    ASSERT_EQ(0, a.AddTo(buffer));
    // The vertex buffer is still attached, so a Flush of the render buffer is enough to lay the
    // new mesh out. Clearing without the flag then drops the record as well.
    buffer.Flush();
    EXPECT_EQ(1u, pVB->GetLayoutCount());
    buffer.ClearBuffer();
    EXPECT_EQ(nullptr, pVB->GetFirstResource());
    // What the dropped record leaves to be done on the context's thread has to finish before the
    // context goes out of scope at the end of the test.
    EXPECT_EQ(0, context.WaitUntilAsyncAllProcedures(10000));
}

namespace {

// Runs a step inside the first buffer upload that follows, then passes the
// call on: a notification arriving while Update sends data.
PFNGLBUFFERSUBDATAPROC g_pBufferSubData = nullptr;
// Empty means that no step is waiting. The hook empties it when it runs, so a test can tell from
// it whether an upload came at all.
std::function<void()> g_duringUpload;

// The calling convention must match that of the entry point it stands in for. Both globals are set
// and used on the context's thread, so they need no lock.
void APIENTRY BufferSubDataWithStep(GLenum target, GLintptr nOffset, GLsizeiptr nSize, const void *pData)
{
    // The real entry goes back before anything else, so only the first upload is caught and
    // uploads made by the step itself go straight to the driver. The step is swapped out of the
    // global before it runs, which also lets it store a new one. The caught call is passed on
    // last, after the step has made its change.
    GL::glBufferSubData = g_pBufferSubData;
    std::function<void()> step;
    step.swap(g_duringUpload);
    if (step)
        step();
    g_pBufferSubData(target, nOffset, nSize, pData);
}

} // namespace

TEST(GLVertexBufferRecords, NotificationDuringAnUploadMarksTheRecordAgain)
{
    LiveContext context;
    GLTEST_START_OR_SKIP(context);
    MultiVariantScope scope(false);
    Mesh a(6), b(8);
    K3DRenderBuffer buffer;
    buffer.SetBufferControlFlags(0x4);
    ASSERT_EQ(0, a.AddTo(buffer));
    ASSERT_EQ(0, b.AddTo(buffer));
    VB *pVB = VB::GetVertexBuffer(&buffer);
    auto transmitted = [&] { return context.GetCurrentStatistics().transmittedVertices; };
    ASSERT_EQ(0, RunSync(context, [&] {
                  VB::GLResource *r = pVB->Update(&context);
                  ASSERT_NE(nullptr, r);
                  // Mesh 1's positions go up; while they do, mesh 0's colours
                  // change.
                  EXPECT_EQ(0, buffer.UpdateIndexedTriangleList(1, 0, b.Triangles(), 8, b.positions.data(), nullptr,
                                                                nullptr, nullptr, nullptr));
                  a.colors[2] = Color3D(0xFF123456u, 0x00654321u);
                  // The step changes another mesh and another stream than the one being sent, so
                  // what it marks can be told apart from what was marked before. It runs inside
                  // Update, which means the notification must not need a lock that Update holds
                  // while it sends.
                  g_duringUpload = [&] {
                      EXPECT_EQ(0, buffer.UpdateIndexedTriangleList(0, 0, a.Triangles(), 6, nullptr, nullptr, nullptr,
                                                                    a.colors.data(), nullptr));
                  };
                  // The real entry is saved before the hook replaces it; the other order would
                  // make the hook call itself. It is put back by hand after the Update too, so
                  // that later tests get the real entry even if no upload came.
                  g_pBufferSubData = GL::glBufferSubData;
                  GL::glBufferSubData = BufferSubDataWithStep;
                  int32_t n0 = transmitted();
                  pVB->Update(&context);
                  GL::glBufferSubData = g_pBufferSubData;
                  EXPECT_FALSE(g_duringUpload);
                  EXPECT_EQ(8, transmitted() - n0);
                  // The record is dirty again with what came during the
                  // upload, and the next Update sends it.
                  EXPECT_EQ((uint32_t)VB::streamColors, r->m_nDirtyStreams);
                  EXPECT_EQ(0u, r->m_nDirtyFirst);
                  EXPECT_EQ(1u, r->m_nDirtyEnd);
                  n0 = transmitted();
                  pVB->Update(&context);
                  // The six vertices of mesh 0 now go up by themselves and the record is clean
                  // again.
                  EXPECT_EQ(6, transmitted() - n0);
                  EXPECT_EQ(0u, r->m_nDirtyStreams);
                  // Separate streams: the colours follow 40 bytes a vertex
                  // of positions, normals and texture coordinates.
                  EXPECT_EQ(0, r->m_bInterleaved);
                  auto colors = ReadArray<Color3D>(GL_ARRAY_BUFFER, r->m_nAttributeBuffer,
                                                   pVB->GetMeshLayout(0)->nVertexOffset + 40 * 6, 6);
                  EXPECT_EQ(a.colors[2].rgbMul, colors[2].rgbMul);
                  EXPECT_EQ(a.colors[2].rgbAdd, colors[2].rgbAdd);
              }));
    EXPECT_EQ(0, context.WaitUntilAsyncAllProcedures(10000));
}

TEST(GLVertexBufferRecords, SixteenBitIndicesTakeHalfTheirRoom)
{
    LiveContext context;
    context.m_bNo32BitIndices = true;
    GLTEST_START_OR_SKIP(context);
    Mesh a(6), b(4);
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, a.AddTo(buffer));
    ASSERT_EQ(0, b.AddTo(buffer));
    ASSERT_EQ(0, RunSync(context, [&] {
                  VB *pVB = VB::GetVertexBuffer(&buffer);
                  VB::GLResource *r = pVB->Update(&context);
                  EXPECT_EQ((uint32_t)GL_UNSIGNED_SHORT, r->m_indexType);
                  // 4 bytes an index reserved, 2 written at the same offset.
                  const uint32_t n = (uint32_t)a.indices.size();
                  // Mesh 0 has 12 indices, so mesh 1 starts at byte 48 although its neighbour
                  // fills only 24. The layout belongs to the vertex buffer and the index type to
                  // one context's record, so a fixed 4 bytes an index lets the same offsets serve
                  // contexts of both kinds.
                  EXPECT_EQ(4 * n, pVB->GetMeshLayout(1)->offsets[0]);
                  auto first = ReadArray<uint16_t>(GL_ELEMENT_ARRAY_BUFFER, r->m_nIndexBuffer, 0, n);
                  auto second = ReadArray<uint16_t>(GL_ELEMENT_ARRAY_BUFFER, r->m_nIndexBuffer, 4 * n,
                                                    (uint32_t)b.indices.size());
                  for (uint32_t i = 0; i < n; ++i)
                      EXPECT_EQ(a.indices[i], first[i]);
                  for (uint32_t i = 0; i < b.indices.size(); ++i)
                      EXPECT_EQ(b.indices[i], second[i]);
              }));
}

TEST(GLVertexBufferRecords, FifthShaderRecyclesTheLeastRecentlyUsedTable)
{
    // No context stands behind this record. The table bookkeeping needs none, as long as no entry
    // holds a name when the record is destroyed.
    VB::GLResource record(nullptr);
    for (uintptr_t key = 1; key <= 4; ++key)
    {
        VB::VertexArrayEntry *e = record.GetVertexArrayEntry(key, 1, 3);
        ASSERT_NE(nullptr, e);
        // Each name tells which key's table it was first put in, so after the recycling the name
        // shows whose table was taken over.
        e->nName = (uint32_t)(100 + key);
    }
    // Entry 3 of 3 is out of range and gives null, but the call still counts as a use of key 1.
    // The order goes from 4, 3, 2, 1 to 1, 4, 3, 2, which puts key 2 last.
    EXPECT_EQ(nullptr, record.GetVertexArrayEntry(1, 3, 3));
    // Key 1 was used last now; key 2 is the least recently used.
    ASSERT_EQ(4u, record.m_vertexArrayTables.GetLength());
    EXPECT_EQ(1u, record.m_vertexArrayTables[0].nShaderKey);
    EXPECT_EQ(4u, record.m_vertexArrayTables[1].nShaderKey);
    // The fifth key takes over the last table instead of adding one. The entry keeps the name 102
    // so that the object is used again and not leaked, and it is marked for setup because its
    // state still describes key 2's shader. The order is then 5, 1, 4, 3.
    VB::VertexArrayEntry *e5 = record.GetVertexArrayEntry(5, 1, 3);
    ASSERT_NE(nullptr, e5);
    EXPECT_EQ(102u, e5->nName);
    EXPECT_EQ(1, e5->bNeedsSetup);
    EXPECT_EQ(4u, record.m_vertexArrayTables.GetLength());
    EXPECT_EQ(5u, record.m_vertexArrayTables[0].nShaderKey);
    EXPECT_EQ(1u, record.m_vertexArrayTables[1].nShaderKey);
    EXPECT_EQ(3u, record.m_vertexArrayTables[3].nShaderKey);
    // The names are fake: forget them before the record's destroyer.
    for (uint32_t t = 0; t < record.m_vertexArrayTables.GetLength(); ++t)
        for (uint32_t i = 0; i < record.m_vertexArrayTables[t].nCount; ++i)
            record.m_vertexArrayTables[t].pEntries[i].nName = 0;
}

TEST(GLVertexBufferRecords, DestroyerUnbindsTheBoundRecordAndReturnsTheBytes)
{
    LiveContext context;
    GLTEST_START_OR_SKIP(context);
    Mesh a(6);
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, a.AddTo(buffer));
    // Taken before the first Update, so that the checks measure what this one vertex buffer adds
    // and gives back.
    const int32_t nBefore = context.GetVertexBytes();
    GLuint names[3] = {};
    ASSERT_EQ(0, RunSync(context, [&] {
                  VB *pVB = VB::GetVertexBuffer(&buffer);
                  VB::GLResource *r = pVB->Update(&context);
                  // Neither matrices nor colours are given, but two instances are still reserved.
                  // An instance has 56 bytes, three rows of four floats and two colours.
                  r->UploadInstances(nullptr, nullptr, 2);
                  names[0] = r->m_nAttributeBuffer;
                  names[1] = r->m_nIndexBuffer;
                  names[2] = r->m_nInstanceBuffer;
                  r->BindBuffers();
                  // The render state is told by hand that this record is bound, as it would be
                  // after a draw. Destroying the record must clear both fields, since the pointer
                  // would otherwise outlive the record.
                  context.GetRenderState().pBoundVertexBuffer = r;
                  context.GetRenderState().vertexBufferBound = 1;
              }));
    // The vertices take 48 x 6 = 288 bytes, the 12 indices 48 and the two instances 112, so the
    // count is 448 above where it started.
    EXPECT_EQ(nBefore + (int32_t)(48 * 6 + 4 * a.indices.size() + 2 * 56), context.GetVertexBytes());
    EXPECT_EQ(0, context.ReleaseVertexBuffer(&buffer, 0));
    EXPECT_EQ(nullptr, VB::FindVertexBuffer(&buffer));
    // The byte count is already back before the wait below, so it is given back by the release
    // itself. The buffer objects are checked only after the wait, when the context's thread has
    // had time to delete them.
    EXPECT_EQ(nBefore, context.GetVertexBytes());
    EXPECT_EQ(0, context.WaitUntilAsyncAllProcedures(10000));
    ASSERT_EQ(0, RunSync(context, [&] {
                  // Starting at -1 keeps a query that writes nothing from passing as an unbound
                  // buffer.
                  GLint bound = -1;
                  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
                  EXPECT_EQ(0, bound);
                  for (GLuint name : names)
                      EXPECT_FALSE(GL::glIsBuffer(name));
              }));
    EXPECT_EQ(nullptr, context.GetRenderState().pBoundVertexBuffer);
    EXPECT_EQ(0, context.GetRenderState().vertexBufferBound);
}

TEST(GLVertexBufferRecords, InstancesDivideOnlyByANonZeroLastElement)
{
    LiveContext context;
    GLTEST_START_OR_SKIP(context);
    Mesh a(4);
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, a.AddTo(buffer));
    K4DFloatMatrix m[2];
    // Both matrices hold 1 to 16 in row order, and then only the last element differs. Element (1,
    // 2) is 7, so the first instance must store 3.5, while the second, whose last element is 0,
    // keeps 7. Halving is exact in floats, so the comparison needs no tolerance. The fourth row is
    // not stored.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[0].m[r][c] = m[1].m[r][c] = (float)(r * 4 + c + 1);
    m[0].m[3][3] = 2;
    m[1].m[3][3] = 0;
    const Color3D colors[2] = {Color3D(0x11223344u, 0x55667788u), Color3D(1, 2)};
    ASSERT_EQ(0, RunSync(context, [&] {
                  VB *pVB = VB::GetVertexBuffer(&buffer);
                  VB::GLResource *r = pVB->Update(&context);
                  r->UploadInstances(m, colors, 2);
                  auto out = ReadArray<VB::Instance>(GL_ARRAY_BUFFER, r->m_nInstanceBuffer, 0, 2);
                  for (int row = 0; row < 3; ++row)
                      for (int c = 0; c < 4; ++c)
                      {
                          EXPECT_EQ(m[0].m[row][c] / 2, out[0].rows[row][c]);
                          EXPECT_EQ(m[1].m[row][c], out[1].rows[row][c]);
                          EXPECT_TRUE(std::isfinite(out[1].rows[row][c]));
                      }
                  EXPECT_EQ(0x11223344u, out[0].colors[0]);
                  EXPECT_EQ(0x55667788u, out[0].colors[1]);
                  EXPECT_EQ(2u, out[1].colors[1]);
                  // A smaller count keeps the buffer.
                  EXPECT_FALSE(r->AllocateInstanceBuffer(1));
                  EXPECT_TRUE(r->AllocateInstanceBuffer(3));
              }));
}

TEST(GLVertexBufferRecords, TooTallDataTextureDeformsOnTheCPU)
{
    LiveContext context;
    // The image for 1000 vertices and two targets is 128 by 64, so a limit of 32 refuses it. The
    // layout is made without a context and cannot know the limit.
    context.m_nTextureLimit = 32;
    GLTEST_START_OR_SKIP(context);
    MultiVariantScope scope(true);
    K3DRenderBuffer buffer;
    Mesh morph(1000);
    ASSERT_EQ(0, morph.AddTo(buffer));
    ASSERT_EQ(0, buffer.AllocateMorphing(0, 2));
    ASSERT_EQ(0, RunSync(context, [&] {
                  VB *pVB = VB::GetVertexBuffer(&buffer);
                  ASSERT_EQ(64u, pVB->GetMeshLayout(0)->offsets[8]);
                  ASSERT_NE(nullptr, pVB->Update(&context));
                  // The first Update on a context that cannot hold the image takes the choice
                  // back: the layout gives up the data texture, the image is dropped, and the mesh
                  // is left for the CPU. These fields belong to the vertex buffer and not to the
                  // context's record.
                  EXPECT_EQ(0, pVB->GetMeshLayout(0)->bDataTexture);
                  EXPECT_EQ(1, pVB->GetMeshLayout(0)->bNoDeviceDeformation);
                  EXPECT_EQ(nullptr, pVB->GetDataTexture(0));
              }));
}

namespace {

// The engine's raw allocator with a poisoned tail after every block made
// while armed, as long again as the block, so that a write past a block
// lands in the tail instead of the heap. Installed once for the process:
// blocks made before or while disarmed go to the allocator it replaced.
class GuardedBlocks
{
public:
    // The hooks are installed once and stay for the life of the process; a second install would
    // save the hooks themselves as the originals and make them call each other without end. The
    // originals are saved before the hooks go in, because a hook may be called as soon as it is
    // set.
    GuardedBlocks()
    {
        static std::once_flag s_once;
        std::call_once(s_once, [] {
            s_malloc = nsl_stub_malloc;
            s_relloc = nsl_stub_relloc;
            s_free = nsl_stub_free;
            nsl_stub_malloc = &Allocate;
            nsl_stub_relloc = &Reallocate;
            nsl_stub_free = &Release;
        });
        // Arming and clearing the count happen under the lock that the hooks take. The count
        // starts again for each guard, while blocks still alive from an earlier guard stay in the
        // set and are still looked at.
        std::lock_guard<std::mutex> lock(Lock());
        s_nDamaged = 0;
        s_bArmed = true;
    }
    ~GuardedBlocks()
    {
        // Disarming stops new blocks from being guarded but removes no hook. Blocks made earlier
        // are still found in the set when they are freed later, so they go back to the right
        // allocator.
        std::lock_guard<std::mutex> lock(Lock());
        s_bArmed = false;
    }
    // Blocks with a damaged tail, freed or still alive.
    static uint32_t Damaged()
    {
        std::lock_guard<std::mutex> lock(Lock());
        uint32_t n = s_nDamaged;
        for (uint8_t *p : Blocks())
            n += Intact(p) ? 0 : 1;
        return n;
    }

private:
    static constexpr uint8_t kTail = 0xFD;
    // The header stores the block's size in front of the address handed out. It is larger than the
    // size needs, so that the address keeps malloc's alignment of up to 16 bytes.
    static constexpr size_t kHeader = 16;
    // The lock and the set are made on first use, so the hooks do not depend on the order in which
    // static objects are constructed. The mutex is not recursive: the set's own nodes must not
    // come from the hooked allocator, because they are made while the lock is held.
    static std::mutex &Lock()
    {
        static std::mutex s_lock;
        return s_lock;
    }
    static std::set<uint8_t *> &Blocks()
    {
        static std::set<uint8_t *> s_blocks;
        return s_blocks;
    }
    static size_t SizeOf(const uint8_t *pUser)
    {
        size_t n;
        std::memcpy(&n, pUser - kHeader, sizeof(n));
        return n;
    }
    // The tail grows with the block, so that a write that runs on for as long again as the block
    // still lands in it. The fixed 4096 bytes cover small blocks: one of 100 bytes gets a tail of
    // 4196.
    static size_t TailOf(size_t n) { return n + 4096; }
    static bool Intact(const uint8_t *pUser)
    {
        const size_t n = SizeOf(pUser);
        for (size_t i = 0; i < TailOf(n); ++i)
            if (pUser[n + i] != kTail)
                return false;
        return true;
    }
    static void *Allocate(size_t n)
    {
        {
            // The lock is released before the guarded path goes on, since it is taken again
            // further down. While disarmed, the replaced allocator is called with the lock held,
            // so it must not lead back into these hooks.
            std::lock_guard<std::mutex> lock(Lock());
            if (!s_bArmed)
                return s_malloc(n);
        }
        // The limit keeps the sum of header, block and tail from wrapping where size_t has 32
        // bits: twice 0x3FFFFFFF and 4112 bytes more is a little over 2^31. A larger request fails
        // like an ordinary one that finds no memory.
        if (n > 0x3FFFFFFF)
            return nullptr;
        uint8_t *b = static_cast<uint8_t *>(std::malloc(kHeader + n + TailOf(n)));
        if (b == nullptr)
            return nullptr;
        std::memcpy(b, &n, sizeof(n));
        uint8_t *pUser = b + kHeader;
        std::memset(pUser + n, kTail, TailOf(n));
        // The block joins the set only after its size and tail are written. Damaged scans whatever
        // is in the set, so a block added earlier could be counted as damaged while it is still
        // being filled.
        std::lock_guard<std::mutex> lock(Lock());
        Blocks().insert(pUser);
        return pUser;
    }
    // True (and the block forgotten) when the block is one of these.
    static bool Forget(uint8_t *pUser)
    {
        // Looking the block up, taking it out and checking its tail are one step under the lock.
        // Once it is out of the set no scan can touch it, so the caller may free it without
        // holding the lock.
        std::lock_guard<std::mutex> lock(Lock());
        if (Blocks().erase(pUser) == 0)
            return false;
        if (!Intact(pUser))
            ++s_nDamaged;
        return true;
    }
    static void Release(void *p)
    {
        uint8_t *pUser = static_cast<uint8_t *>(p);
        // Only blocks found in the set have a header and came from malloc, so only they are freed
        // at the address in front of it. Null and the blocks of the replaced allocator go to that
        // allocator's own release.
        if (p != nullptr && Forget(pUser))
            std::free(pUser - kHeader);
        else
            s_free(p);
    }
    static void *Reallocate(void *p, size_t n)
    {
        uint8_t *pUser = static_cast<uint8_t *>(p);
        if (p == nullptr)
            return Allocate(n);
        // Foreign blocks have no header, so their size cannot be read here; they stay with the
        // replaced allocator and remain unguarded even while armed.
        bool bOurs;
        {
            std::lock_guard<std::mutex> lock(Lock());
            bOurs = Blocks().count(pUser) != 0;
        }
        if (!bOurs)
            return s_relloc(p, n);
        // A guarded block moves on every call, even when it shrinks, so its tail is checked each
        // time by the release below. The copy takes the smaller of the two sizes. If no new block
        // can be had, the old one stays as it was, as realloc does.
        void *pNew = Allocate(n);
        if (pNew == nullptr)
            return nullptr;
        std::memcpy(pNew, p, std::min(n, SizeOf(pUser)));
        Release(p);
        return pNew;
    }
    static inline void *(*s_malloc)(size_t) = nullptr;
    static inline void *(*s_relloc)(void *, size_t) = nullptr;
    static inline void (*s_free)(void *) = nullptr;
    static inline bool s_bArmed = false;
    static inline uint32_t s_nDamaged = 0;
};

} // namespace

TEST(GLVertexBufferRecords, TargetsAllocatedAfterTheDataTextureGetRowsOfTheirOwn)
{
    LiveContext context;
    GLTEST_START_OR_SKIP(context);
    if (!context.HasMultiVariantDraw())
        GTEST_SKIP() << "no multi-variant drawing";
    MultiVariantScope scope(true);
    // The guard is declared outside the inner block, so the render buffer and its images are freed
    // while it still lives. The check after the block then also covers writes made during the
    // clean-up.
    GuardedBlocks guard;
    {
        const uint32_t V = 1000, T = 8;
        Mesh mesh(V);
        K3DRenderBuffer buffer;
        ASSERT_EQ(0, mesh.AddTo(buffer));
        std::vector<float> w0(V), w1(V);
        for (uint32_t v = 0; v < V; ++v)
        {
            // Weights are quarters, so w0 and 1 - w0 are exact floats and add up to exactly 1. The
            // target moves below are whole eighths for the same reason. This lets the test compare
            // with != and no tolerance.
            w0[v] = (float)(v % 5) / 4;
            w1[v] = 1 - w0[v];
        }
        const float *pw[2] = {w0.data(), w1.data()};
        ASSERT_EQ(0, buffer.SetBoneWeightMap(0, 2, pw));
        // Laid out for two bones and no targets.
        VB *pVB = VB::GetVertexBuffer(&buffer);
        // This layout has bone rows but none for targets. The allocation on the next line must
        // lead to a new layout and a larger image; writing eight targets into the old one would
        // run past its end, which the guarded tails would show.
        ASSERT_EQ(1, pVB->GetMeshLayout(0)->bDataTexture);
        ASSERT_EQ(0, buffer.AllocateMorphing(0, T));
        std::vector<std::vector<K3DFloatVector4>> targets(T, mesh.positions);
        for (uint32_t t = 0; t < T; ++t)
        {
            // The move depends on both the target and the vertex: target 3 moves vertex 10 by 1 +
            // 3 + 3 / 8 = 4.375. Rows shared by two targets or shifted by some vertices would
            // therefore not match.
            for (uint32_t v = 0; v < V; ++v)
                targets[t][v].y += 1.0f + (float)t + (float)(v % 7) / 8;
            ASSERT_EQ(0, buffer.SetMorphingTargetMesh(0, t, V, targets[t].data(), nullptr, nullptr, nullptr));
        }
        ASSERT_EQ(0, RunSync(context, [&] {
                      ASSERT_NE(nullptr, pVB->Update(&context));
                      const VB::MeshLayout *L = pVB->GetMeshLayout(0);
                      ASSERT_EQ(1, L->bDataTexture);
                      KGLImage *pImage = pVB->GetDataTexture(0);
                      ASSERT_NE(nullptr, pImage);
                      const uint32_t W = L->offsets[7], H = L->offsets[8];
                      ASSERT_EQ(W, (uint32_t)pImage->GetWidth());
                      ASSERT_EQ(H, (uint32_t)pImage->GetHeight());
                      // Rows for all eight targets, inside the image.
                      ASSERT_GE(L->offsets[10], T * L->offsets[11]);
                      ASSERT_LE(L->offsets[16], H);
                      KGLOpenGLTextureBuffer::GLResource *pTexture =
                          KGLOpenGLTextureBuffer::GetTextureResource(&context, pImage, nullptr);
                      ASSERT_NE(nullptr, pTexture);
                      std::vector<float> texels((size_t)W * H * 4);
                      glBindTexture(GL_TEXTURE_2D, pTexture->m_nTexture);
                      glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texels.data());
                      glBindTexture(GL_TEXTURE_2D, 0);
                      auto at = [&](uint32_t row, uint32_t i) { return &texels[((size_t)row * W + i) * 4]; };
                      // Every target's deltas, and the bone rows beside them.
                      uint32_t nWrong = 0;
                      for (uint32_t t = 0; t < T; ++t)
                          for (uint32_t v = 0; v < V; ++v)
                              nWrong +=
                                  at(L->offsets[9] + t * L->offsets[11], v)[1] != targets[t][v].y - mesh.positions[v].y;
                      for (uint32_t v = 0; v < V; ++v)
                          nWrong += at(L->offsets[12], v)[0] != w0[v] || at(L->offsets[12], v)[1] != w1[v] ||
                                    at(L->offsets[13], v)[1] != 1.0f;
                      EXPECT_EQ(0u, nWrong);
                  }));
        EXPECT_EQ(0u, GuardedBlocks::Damaged());
    }
    EXPECT_EQ(0u, GuardedBlocks::Damaged());
}

TEST(GLVertexBufferRecords, ReleasingAContextWhileAnotherFirstUsesSharedObjectsEnds)
{
    // One thread keeps making records of context A and releasing A (the
    // broadcast walks A's records); the other keeps making and dropping
    // records of context B on the same textures and vertex buffers. Neither
    // context runs a thread of its own: no record holds an OpenGL name.
    const int nRounds = std::getenv("NOLVIX_LONG_STRESS") != nullptr ? 200000 : 10000;
    KGLWin32OpenGLContext a, b;
    K3DRenderBuffer buffers[2];
    KGLOpenGLTextureBuffer *textures[2] = {new KGLOpenGLTextureBuffer, new KGLOpenGLTextureBuffer};
    VB *vertexBuffers[2];
    for (int i = 0; i < 2; ++i)
        vertexBuffers[i] = VB::GetVertexBuffer(&buffers[i]);
    // The events are manual-reset, start unsignalled and are set as each thread's last step. They
    // are needed because joining a std::thread has no time-out, so a deadlock could not be noticed
    // that way.
    HANDLE done[2] = {::CreateEventW(nullptr, TRUE, FALSE, nullptr), ::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread releasing([&] {
        for (int n = 0; n < nRounds; ++n)
        {
            // Each round first makes records of A on all four shared objects, so the release that
            // follows has to go through every one of them while the other thread is changing the
            // same lists.
            for (int i = 0; i < 2; ++i)
            {
                textures[i]->GetResource(&a);
                vertexBuffers[i]->GetResource(&a);
            }
            a.NotifyReleaseDevice();
        }
        ::SetEvent(done[0]);
    });
    std::thread using_([&] {
        for (int n = 0; n < nRounds; ++n)
            for (int i = 0; i < 2; ++i)
            {
                // The record is made and dropped at once, so B's entry keeps coming and going in
                // lists that the release of A is walking.
                textures[i]->ReleaseResource(textures[i]->GetResource(&b));
                vertexBuffers[i]->ReleaseResource(vertexBuffers[i]->GetResource(&b));
            }
        ::SetEvent(done[1]);
    });
    if (::WaitForMultipleObjects(2, done, TRUE, 120000) != WAIT_OBJECT_0)
    {
        // Two threads that wait for each other's lock never return: the
        // run ends here instead of hanging.
        std::fprintf(stderr, "the two context threads did not end within two minutes: a lock-order deadlock\n");
        std::fflush(stderr);
        ADD_FAILURE() << "deadlock";
        // Returning is not possible here: destroying a thread that can still be joined ends the
        // program, and joining would wait for ever. _Exit runs no destructors and no exit
        // handlers, either of which might wait for the same locks. It need not write out buffered
        // output, hence the flush above.
        std::_Exit(1);
    }
    // Both events are set, so the threads are at their end and these calls return quickly. They
    // are still needed before the thread objects go out of scope.
    releasing.join();
    using_.join();
    ::CloseHandle(done[0]);
    ::CloseHandle(done[1]);
    // Records of A that its release left are gone by the next use.
    for (int i = 0; i < 2; ++i)
    {
        // After this call the record of B must be the first and the only one in the list, which
        // shows that nothing of A is left behind. The textures are deleted by hand, while the
        // vertex buffers hang on the render buffers and are not deleted here.
        VB::GLResource *pRecord = vertexBuffers[i]->GetResource(&b);
        ASSERT_NE(nullptr, pRecord);
        EXPECT_EQ(pRecord, vertexBuffers[i]->GetFirstResource());
        EXPECT_EQ(nullptr, pRecord->m_pNext);
        delete textures[i];
    }
}

//
// The context's commit
//

TEST(GLVertexBufferCommit, CommitFromAnotherThreadAndRelease)
{
    LiveContext context;
    GLTEST_START_OR_SKIP(context);
    Mesh a(6);
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, a.AddTo(buffer));
    // A null buffer gives 1 and a commit that went through gives 0. The release further down
    // follows the same rule.
    EXPECT_EQ(1, context.CommitVertexBuffer(nullptr, 0));
    // With a time-out the call waits until the upload is done on the context's thread, so the
    // record can be looked at from this thread straight away.
    EXPECT_EQ(0, context.CommitVertexBuffer(&buffer, 10000));
    VB *pVB = VB::FindVertexBuffer(&buffer);
    ASSERT_NE(nullptr, pVB);
    ASSERT_NE(nullptr, pVB->GetFirstResource());
    EXPECT_EQ(0u, pVB->GetFirstResource()->m_nDirtyStreams);
    EXPECT_NE(0u, pVB->GetFirstResource()->m_nAttributeBuffer);
    // Without a time-out the commit is only handed over.
    EXPECT_EQ(0, buffer.UpdateIndexedTriangleList(0, 0, a.Triangles(), 6, a.positions.data(), nullptr, nullptr, nullptr,
                                                  a.indices.data()));
    EXPECT_EQ(0, context.CommitVertexBuffer(&buffer, 0));
    EXPECT_EQ(0, context.WaitUntilAsyncAllProcedures(10000));
    EXPECT_EQ(0u, pVB->GetFirstResource()->m_nDirtyStreams);
    EXPECT_EQ(0, context.ReleaseVertexBuffer(&buffer, 0));
    EXPECT_EQ(nullptr, VB::FindVertexBuffer(&buffer));
    EXPECT_EQ(1, context.ReleaseVertexBuffer(nullptr, 0));
    EXPECT_EQ(0, context.WaitUntilAsyncAllProcedures(10000));
}

//
// Default shader drawing
//

TEST(GLDefaultShaderDraw, DetailLevelTable)
{
    // Camera: z and w of the view follow the model's translation z.
    float camera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Element 11 is the translation z of 25. With the identity camera the depth is 25 and w is 1,
    // and the automatic level is the depth over scale, distance and w, rounded down.
    double model[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 25, 0, 0, 0, 1};
    // Entry i tells whether level i + 1 has its own index list; level 0 stands for the full list
    // and needs no entry.
    const bool all[4] = {true, true, true, true};
    const bool firstTwo[4] = {true, true, false, false};
    const bool none[4] = {false, false, false, false};
    const float inf = INFINITY;
    struct Row
    {
        int32_t L;
        float sz, distance;
        const bool *lists;
        int32_t level;
    } rows[] = {
        {0, 1, 10, all, 1},
        {2, 1, 10, all, 3},
        {3, 1, 10, all, 4},
        {0x7FFFFFFE, 1, 10, all, 4},
        {3, 1, 10, firstTwo, 2},
        {0, 1, 10, none, 0},
        // Automatic: floor(25 / (1 x 10 x 1)) = 2.
        {-1, 1, 10, all, 2},
        {0x7FFFFFFF, 1, 10, all, 2},
        {-1, 1, 2, all, 4},
        {-1, 1, 2, firstTwo, 2},
        {-1, 1, 100, all, 0},
        // A distance or scale of 0 and infinite values: the full list.
        {-1, 1, 0, all, 0},
        {-1, 0, 10, all, 0},
        {-1, inf, 10, all, 0},
        {-1, 1, inf, all, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.level, KGLOpenGLDefaultShader::SelectDetailLevel(r.L, camera, model, r.sz, r.distance, r.lists))
            << r.L << " " << r.sz << " " << r.distance;
    // A w of 0.
    camera[15] = 0;
    // Dividing by a w of 0 has no useful result, so the full list is drawn. The next case brings w
    // back and makes the depth infinite instead, so that the two causes are tested apart.
    EXPECT_EQ(0, KGLOpenGLDefaultShader::SelectDetailLevel(-1, camera, model, 1, 10, all));
    // A model translation of infinity: the quotient is not finite.
    camera[15] = 1;
    model[11] = inf;
    EXPECT_EQ(0, KGLOpenGLDefaultShader::SelectDetailLevel(-1, camera, model, 1, 10, all));
}

TEST(GLDefaultShaderDraw, FlatNormalsOfAnUnindexedList)
{
    K3DFloatVector4 p[6];
    // The first triangle lies in the x, y plane and (1, 0, 0) x (0, 1, 0) gives the normal (0, 0,
    // 1). The second runs along z and then x, and (0, 0, 1) x (1, 0, 0) gives (0, 1, 0). Taking
    // the edges in the other order would turn both signs.
    const float xyz[6][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 1}, {1, 0, 0}};
    for (int i = 0; i < 6; ++i)
    {
        p[i].x = xyz[i][0];
        p[i].y = xyz[i][1];
        p[i].z = xyz[i][2];
    }
    K3DFloatVector4 n[6];
    KGLOpenGLDefaultShader::MakeDrawNormals(4, p, 6, nullptr, 0, n);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FLOAT_EQ(1, n[i].z);
        EXPECT_FLOAT_EQ(0, n[i].x);
        EXPECT_FLOAT_EQ(1, n[3 + i].y);
        EXPECT_FLOAT_EQ(0, n[3 + i].z);
    }
    // Lines take the positions.
    K3DFloatVector4 m[6];
    KGLOpenGLDefaultShader::MakeDrawNormals(2, p, 6, nullptr, 0, m);
    EXPECT_EQ(0, std::memcmp(m, p, sizeof(p)));
}

TEST(GLDefaultShaderDraw, ClientMemoryDrawsWithSixteenBitIndices)
{
    LiveContext context;
    context.m_bNo32BitIndices = true;
    GLTEST_START_OR_SKIP(context);
    ASSERT_EQ(0, RunSync(context, [&] {
                  KGLOpenGLDefaultShader shader(&context);
                  if (shader.BuildProgram(KGLOpenGLDefaultShader::variantNonShading, nullptr) != 0)
                  {
                      ADD_FAILURE() << "no default shader";
                      return;
                  }
                  ASSERT_EQ(0, shader.BeginDrawing());
                  Mesh mesh(6);
                  std::vector<uint32_t> indices(mesh.indices);
                  // Cutting 65536 down to 16 bits leaves 0, which is also the index that stood
                  // here, so the draw stays inside the six vertices.
                  indices[0] = 0x10000; // draws as vertex 0
                  // Without positions there is nothing to draw and the call gives 3. The counters
                  // are read after it, so the next two checks measure the good draw alone.
                  EXPECT_EQ(3, shader.DrawPrimitives(0, 4, 12, 6, nullptr, nullptr, nullptr, nullptr, nullptr));
                  const int32_t nCalls = context.GetCurrentStatistics().drawCalls;
                  const int32_t nVertices = context.GetCurrentStatistics().vertices;
                  EXPECT_EQ(0, shader.DrawPrimitives(0, 4, (uint32_t)indices.size(), 6, mesh.positions.data(), nullptr,
                                                     mesh.uvs.data(), nullptr, indices.data()));
                  EXPECT_EQ(nCalls + 1, context.GetCurrentStatistics().drawCalls);
                  // The statistics count the 6 vertices handed over and not the 12 indices that
                  // use them.
                  EXPECT_EQ(nVertices + 6, context.GetCurrentStatistics().vertices);
                  const KSystem::KArray<uint16_t> &copy = shader.GetShortIndexScratch();
                  ASSERT_EQ((uint32_t)indices.size(), copy.GetLength());
                  // The scratch array asks for room for at least 256 entries even though this draw
                  // needs 12, and its length is the number of indices of the last draw.
                  EXPECT_LE(256u, copy.GetCapacity());
                  EXPECT_EQ(0u, copy[0]);
                  for (uint32_t i = 1; i < copy.GetLength(); ++i)
                      EXPECT_EQ(indices[i], copy[i]);
                  EXPECT_EQ(GL_NO_ERROR, glGetError());
                  // The shader's OpenGL objects are given up here, on the context's thread and
                  // while the context is still alive.
                  shader.ReleaseShader();
              }));
}

TEST(GLDefaultShaderDraw, ClientTrianglesCoverThePixelsWhoseCentresTheyHold)
{
    std::string failure;
    if (GLShaderTest::LiveContext(&failure) == nullptr)
        GTEST_SKIP() << "no OpenGL context: " << failure;
    const int N = 16;
    // Two triangles in clip space (the flat projection passes x, y through)
    // with one colour a corner (0xAARRGGBB); the reference is the edge
    // functions at the pixel centres and the barycentric colour mix.
    const float xy[6][2] = {{-0.9f, -0.8f}, {0.7f, -0.3f}, {-0.2f, 0.9f}, {0.3f, 0.95f}, {0.95f, 0.2f}, {0.9f, 0.9f}};
    const uint32_t argb[6] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFF808080u, 0xFFFFFF00u, 0xFF00FFFFu};
    K3DFloatVector4 positions[6];
    Color3D colors[6];
    for (int i = 0; i < 6; ++i)
    {
        positions[i].x = xy[i][0];
        positions[i].y = xy[i][1];
        positions[i].z = 1;
        // Without a texture the unlit colour is the adding one; a black
        // multiplying colour keeps the alpha whole.
        colors[i] = Color3D(0xFF000000u, argb[i]);
    }
    std::vector<float> pixels;
    GLShaderTest::RunOnLive([&] {
        KGLOpenGLDefaultShader shader(GLShaderTest::LiveContext());
        // A program that cannot be built leaves the pixel vector empty, and the size check after
        // the lambda then fails the test.
        if (shader.BuildProgram(KGLOpenGLDefaultShader::variantNonShading, nullptr) != 0)
            return;
        GLShaderTest::FloatTarget target(N, N, 1);
        target.Bind();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        // These three tests could drop or mix pixels, and their state on a shared context is
        // whatever an earlier test left. With them off, each covered pixel holds just the
        // interpolated colour.
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glDisable(GL_BLEND);
        shader.BeginDrawing();
        GLShaderTest::ResetMaterial(shader, false);
        EXPECT_EQ(0, shader.DrawPrimitives(0, 4, 0, 6, positions, nullptr, nullptr, colors, nullptr));
        EXPECT_EQ(GL_NO_ERROR, glGetError());
        pixels = target.Read(0);
        target.Unbind();
        GL::glUseProgram(0);
        shader.ReleaseShader();
    });
    ASSERT_EQ((size_t)N * N * 4, pixels.size());
    int nCompared = 0;
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
        {
            // The pixel centre in clip space and its edge functions, in
            // pixels.
            const double cx = (x + 0.5) * 2 / N - 1, cy = (y + 0.5) * 2 / N - 1;
            double expected[3] = {0, 0, 0};
            bool bNearEdge = false;
            for (int t = 0; t < 2; ++t)
            {
                const float(*v)[2] = &xy[3 * t];
                double e[3];
                bool bInside = true;
                // The area is twice that of the triangle, with a sign for its direction. Dividing
                // the edge functions by it makes them positive inside whichever way the triangle
                // runs.
                double area = (v[1][0] - v[0][0]) * (v[2][1] - v[0][1]) - (v[2][0] - v[0][0]) * (v[1][1] - v[0][1]);
                for (int k = 0; k < 3; ++k)
                {
                    // Edge k is the one opposite corner k, so after the division e[k] is the share
                    // of corner k's colour and the three shares add up to 1. At corner k itself
                    // e[k] is 1 and the others are 0.
                    const float *a = v[(k + 1) % 3], *b = v[(k + 2) % 3];
                    const double ex = b[0] - a[0], ey = b[1] - a[1];
                    e[k] = (ex * (cy - a[1]) - ey * (cx - a[0])) / area;
                    // The distance from the edge in clip space is scaled by N / 2 into pixels. A
                    // centre within a hundredth of a pixel of an edge may fall on either side once
                    // the driver has rounded the corners, so such pixels are left out of the
                    // comparison.
                    const double distance =
                        std::fabs(ex * (cy - a[1]) - ey * (cx - a[0])) / std::sqrt(ex * ex + ey * ey) * N / 2;
                    if (distance < 0.01)
                        bNearEdge = true;
                    bInside = bInside && e[k] > 0;
                }
                if (!bInside)
                    continue;
                for (int c = 0; c < 3; ++c)
                    for (int k = 0; k < 3; ++k)
                        expected[c] += e[k] * ((argb[3 * t + k] >> (16 - 8 * c)) & 0xFF) / 255.0;
            }
            if (bNearEdge)
                continue;
            ++nCompared;
            const float *p = &pixels[((size_t)y * N + x) * 4];
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(expected[c], p[c], 1.0 / 255 + 1e-4) << x << "," << y << " channel " << c;
        }
    EXPECT_GT(nCompared, N * N / 2);
}

TEST(GLDefaultShaderDraw, MorphPairTable)
{
    struct Row
    {
        uint32_t n;
        int32_t t0, t1;
        float w0, w1;
        bool ok;
        int32_t A, B;
        float w;
    } rows[] = {
        {0, 0, 0, 0, 0, true, -1, -1, 0},
        {1, 3, 0, 0.4f, 0, true, 3, 3, 0},
        {2, 0, 1, 0.7f, 0.3f, true, 0, 1, 0.3f},
        // A weight of 0 draws the first target as both.
        {2, 0, 1, 0.3f, 0, true, 0, 0, 0},
        // The base against a target.
        {2, 2, -1, 0.6f, 0.4f, true, -1, 2, 0.6f},
        {3, 0, 1, 0.5f, 0.5f, false, -1, -1, 0},
    };
    for (const Row &r : rows)
    {
        const int32_t targets[3] = {r.t0, r.t1, 2};
        const float weights[3] = {r.w0, r.w1, 0.1f};
        // The outputs start at 99, which is no valid result, so an output left unwritten fails
        // even where 0 or -1 is expected. For a refused list only the return value is checked.
        int32_t A = 99, B = 99;
        float w = 99;
        EXPECT_EQ(r.ok, KGLOpenGLDefaultShader::SelectMorphPair(targets, weights, r.n, A, B, w));
        if (!r.ok)
            continue;
        EXPECT_EQ(r.A, A) << r.n << " " << r.t0 << " " << r.t1;
        EXPECT_EQ(r.B, B) << r.n << " " << r.t0 << " " << r.t1;
        EXPECT_FLOAT_EQ(r.w, w);
    }
}

namespace {

// Client arrays of a few vertices at view depth 1 with one adding colour
// each (unlit, the adding colour is what shows).
struct DrawArrays
{
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<K2DFloatVector> uvs;
    std::vector<Color3D> colors;
    std::vector<uint32_t> indices;

    // Each vertex gets a multiple of one constant as its colour, starting with the first multiple
    // because i is raised before it is used. The fifth product is 0x13B9D7B; the mask cuts it to
    // 0x3B9D7B, so the carry does not reach the top byte.
    DrawArrays(std::initializer_list<std::pair<float, float>> xy, std::initializer_list<uint32_t> list) : indices(list)
    {
        uint32_t i = 0;
        for (const auto &p : xy)
        {
            K3DFloatVector4 v, n;
            v.x = p.first;
            v.y = p.second;
            v.z = 1;
            n.z = -1;
            positions.push_back(v);
            normals.push_back(n);
            uvs.push_back(K2DFloatVector());
            colors.push_back(Color3D(0xFF000000u, 0x00FFFFFFu & (0x3F1F7Fu * ++i)));
        }
    }
    int32_t AddTo(K3DRenderBuffer &buffer) const
    {
        return buffer.AddIndexedTriangleList(nullptr, 0, (uint32_t)indices.size() / 3, (uint32_t)positions.size(),
                                             positions.data(), normals.data(), uvs.data(), colors.data(),
                                             indices.data());
    }
};

const int kTarget = 16;

// Draws each step into a cleared target of its own with the unlit program
// on the shared live context and reads the pixels back; false when the
// program cannot be built.
typedef std::vector<std::function<void(KGLOpenGLDefaultShader &, KGLOpenGLContext *)>> DrawStepList;

// The same on a context of the test's own (null: the shared one).
bool DrawStepsOn(KGLOpenGLContext *pOn, const DrawStepList &steps, std::vector<std::vector<float>> &pictures)
{
    // This stays false when the program cannot be built, because the lambda then returns before
    // any step has run. The result is read after the lambda has finished on the context's thread.
    bool bBuilt = false;
    pictures.clear();
    auto run = [&] {
        KGLOpenGLContext *pContext = pOn != nullptr ? pOn : GLShaderTest::LiveContext();
        KGLOpenGLDefaultShader shader(pContext);
        if (shader.BuildProgram(KGLOpenGLDefaultShader::variantNonShading, nullptr) != 0)
            return;
        bBuilt = true;
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glDisable(GL_BLEND);
        shader.BeginDrawing();
        GLShaderTest::ResetMaterial(shader, false);
        // Picture k belongs to step k, including steps that only clean up, whose picture stays
        // black. The program, its material and the disabled tests are set up once, so a step that
        // changes them has to put them back for the next one. A failed ASSERT in a step leaves
        // that step alone, and its picture is still taken.
        for (const auto &step : steps)
        {
            GLShaderTest::FloatTarget target(kTarget, kTarget, 1);
            target.Bind();
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            step(shader, pContext);
            EXPECT_EQ(GL_NO_ERROR, glGetError());
            // The pixels are read while the target is still bound, and the vector's element is
            // moved out before the target is destroyed at the end of the round.
            pictures.push_back(target.Read(0));
            target.Unbind();
        }
        // The attributes may still point into arrays of the last step, so they are turned off
        // before the program is released and later code draws with the same context.
        shader.ResetBindings();
        GL::glUseProgram(0);
        shader.ReleaseShader();
    };
    if (pOn != nullptr)
        RunSync(*pOn, run);
    else
        GLShaderTest::RunOnLive(run);
    return bBuilt;
}

bool DrawSteps(const DrawStepList &steps, std::vector<std::vector<float>> &pictures)
{
    return DrawStepsOn(nullptr, steps, pictures);
}

// The two pictures agree and the second lights enough pixels.
void ExpectSamePicture(const std::vector<float> &a, const std::vector<float> &b)
{
    ASSERT_EQ((size_t)kTarget * kTarget * 4, a.size());
    ASSERT_EQ(a.size(), b.size());
    int nLit = 0;
    for (size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_NEAR(b[i], a[i], 1e-6) << i;
        // One look at the red channel of each pixel counts the lit ones. Two black pictures would
        // agree perfectly, so the count is what shows that something was drawn at all.
        nLit += (i % 4 == 0) && b[i] > 0;
    }
    EXPECT_GT(nLit, 20);
}

// The arguments ask for no model matrix, the meshes from 0 to the last one, which is what -1
// stands for, and no instances. A buffer of two meshes is therefore drawn whole.
int DrawBuffer(KGLOpenGLDefaultShader &shader, K3DRenderBuffer &buffer)
{
    return shader.DrawRenderBuffer(nullptr, nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr, 0);
}

// Other positions may take the place of the arrays' own ones while normals, colours and indices
// stay. They must have as many elements, because the vertex count still comes from the arrays.
int DrawArraysOf(KGLOpenGLDefaultShader &shader, const DrawArrays &d, const K3DFloatVector4 *pPositions = nullptr)
{
    return shader.DrawPrimitives(0, 4, (uint32_t)d.indices.size(), (uint32_t)d.positions.size(),
                                 pPositions != nullptr ? pPositions : d.positions.data(), d.normals.data(),
                                 d.uvs.data(), d.colors.data(), d.indices.data());
}

const DrawArrays
    s_twoTriangles({{-0.9f, -0.8f}, {0.7f, -0.3f}, {-0.2f, 0.9f}, {0.3f, 0.95f}, {0.95f, 0.2f}, {0.9f, 0.9f}},
                   {0, 1, 2, 3, 4, 5});

// A quad and its positions after a quarter turn about z and the move
// (0.3, 0.1, 0) of bone 0.
struct TurnedQuad
{
    DrawArrays quad{{{-0.7f, -0.5f}, {0.1f, -0.6f}, {-0.6f, 0.3f}, {0.2f, 0.2f}}, {0, 1, 2, 2, 1, 3}};
    std::vector<K3DFloatVector4> skinned;
    K3DFloatMatrix rotation;
    K3DFloatVector translation;
    // The turn takes (x, y) to (-y, x), and the move is added afterwards. The first corner (-0.7,
    // -0.5) goes to (0.5, -0.7) and ends at (0.8, -0.6). Only three elements of the matrix are
    // set, so the rest must come from its constructor as 0.
    TurnedQuad()
    {
        rotation.m01 = -1;
        rotation.m10 = 1;
        rotation.m22 = 1;
        translation.x = 0.3f;
        translation.y = 0.1f;
        for (const K3DFloatVector4 &p : quad.positions)
        {
            K3DFloatVector4 q = p;
            q.x = -p.y + 0.3f;
            q.y = p.x + 0.1f;
            skinned.push_back(q);
        }
    }
};

} // namespace

TEST(GLDefaultShaderDraw, RenderBufferDrawsAsItsClientMemoryCopy)
{
    std::string failure;
    if (GLShaderTest::LiveContext(&failure) == nullptr)
        GTEST_SKIP() << "no OpenGL context: " << failure;
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, s_twoTriangles.AddTo(buffer));
    std::vector<std::vector<float>> pictures;
    ASSERT_TRUE(DrawSteps({[&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *pContext) {
                               // A null render buffer is refused with 1. The call count is read
                               // after this attempt, so the next check covers only the real draw.
                               EXPECT_EQ(1, shader.DrawRenderBuffer(nullptr, nullptr, 0, nullptr, 0, -1, 0, nullptr,
                                                                    nullptr, 0));
                               const int32_t nCalls = pContext->GetCurrentStatistics().drawCalls;
                               EXPECT_EQ(0, DrawBuffer(shader, buffer));
                               EXPECT_EQ(nCalls + 1, pContext->GetCurrentStatistics().drawCalls);
                           },
                           [&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) {
                               EXPECT_EQ(0, DrawArraysOf(shader, s_twoTriangles));
                               // The render buffer ends with this test while the shared context
                               // lives on, so its records are given up here, on the context's own
                               // thread.
                               buffer.ReleaseDeviceBuffers();
                           }},
                          pictures));
    ExpectSamePicture(pictures[0], pictures[1]);
}

TEST(GLDefaultShaderDraw, ClientArraysSetOneByOneDrawAsClientMemory)
{
    std::string failure;
    if (GLShaderTest::LiveContext(&failure) == nullptr)
        GTEST_SKIP() << "no OpenGL context: " << failure;
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, s_twoTriangles.AddTo(buffer));
    const DrawArrays &d = s_twoTriangles;
    std::vector<std::vector<float>> pictures;
    ASSERT_TRUE(DrawSteps(
        {[&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *pContext) {
             // A bound vertex buffer first: the position array
             // must unbind it, or the pointers read as offsets.
             EXPECT_EQ(0, DrawBuffer(shader, buffer));
             ASSERT_NE(0, pContext->GetRenderState().vertexBufferBound);
             // The first draw served only to leave a vertex buffer bound. Its pixels are cleared
             // away, so the picture holds just what the client arrays give.
             glClear(GL_COLOR_BUFFER_BIT);
             shader.SetPositionArray(d.positions.data());
             EXPECT_EQ(0, pContext->GetRenderState().vertexBufferBound);
             GLint nBound = -1;
             glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &nBound);
             EXPECT_EQ(0, nBound);
             shader.SetNormalArray(d.normals.data());
             shader.SetTexCoordArray(d.uvs.data());
             shader.SetColorArray(d.colors.data());
             // The indices are passed as a plain address, which works only with no element array
             // buffer bound; with one bound, OpenGL would take the address for an offset into it.
             glDrawElements(GL_TRIANGLES, (GLsizei)d.indices.size(), GL_UNSIGNED_INT, d.indices.data());
             // Null turns each attribute off again.
             shader.SetPositionArray(nullptr);
             shader.SetNormalArray(nullptr);
             shader.SetTexCoordArray(nullptr);
             shader.SetColorArray(nullptr);
             for (uint32_t slot : {KGLOpenGLDefaultShader::a_vVertexPosition, KGLOpenGLDefaultShader::a_vVertexNormal,
                                   KGLOpenGLDefaultShader::a_vTextureCoord, KGLOpenGLDefaultShader::a_vVertexMulColor,
                                   KGLOpenGLDefaultShader::a_vVertexAddColor})
             {
                 const int nLocation = shader.GetAttributeLocation(slot);
                 // An attribute that the program does not use has no location, so there is no
                 // state to ask for.
                 if (nLocation < 0)
                     continue;
                 GLint nEnabled = -1;
                 GL::glGetVertexAttribiv((GLuint)nLocation, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &nEnabled);
                 EXPECT_EQ(0, nEnabled) << KGLOpenGLDefaultShader::GetAttributeName(slot);
             }
             buffer.ReleaseDeviceBuffers();
         },
         [&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) { EXPECT_EQ(0, DrawArraysOf(shader, d)); }},
        pictures));
    ASSERT_EQ(2u, pictures.size());
    ExpectSamePicture(pictures[1], pictures[0]);
}

TEST(GLDefaultShaderDraw, BorderStateMovesVerticesOutByWidthTimesDepthPlusOffset)
{
    std::string failure;
    if (GLShaderTest::LiveContext(&failure) == nullptr)
        GTEST_SKIP() << "no OpenGL context: " << failure;
    GLShaderTest::RunOnLive([&] {
        KGLOpenGLDefaultShader shader(GLShaderTest::LiveContext());
        if (shader.BuildProgram(KGLOpenGLDefaultShader::variantGouraud, nullptr) != 0)
            return;
        shader.BeginDrawing();
        const GLuint program = shader.GetProgramName();
        auto read = [&](uint32_t slot) {
            // A uniform that is missing from the program leaves the values at NaN, and NaN fails
            // the comparisons below instead of passing as 0. For a uniform of one float only the
            // first of the three is written.
            float v[3] = {NAN, NAN, NAN};
            const int location = shader.GetUniformLocation(slot);
            if (location >= 0)
                GL::glGetUniformfv(program, location, v);
            return std::vector<float>(v, v + 3);
        };
        typedef KGLOpenGLDefaultShader S;
        if (shader.GetUniformLocation(S::u_fpBorderOffset) < 0)
        {
            ADD_FAILURE() << "no border offset uniform";
            return;
        }
        // The third scale of 2 is what the border coefficient is divided by: 0.5 becomes a width
        // of 0.25. At depth 10 the vertices move by 0.25 x 10 + 0.25 = 2.75, with the sign that
        // goes with the turned normals.
        shader.SetViewScale(1, 1, 2);
        shader.SetBorderColor(0x00FF8000u);
        shader.SetBorderParameter(0.5f, 0.25f);
        const Color3D white(0xFFFFFFFFu, 0);
        shader.SetBorder(10, true, &white, nullptr);
        // width = coefficient / sz = 0.25: -(0.25 x 10 + 0.25).
        EXPECT_FLOAT_EQ(-2.75f, read(S::u_fpBorderOffset)[0]);
        EXPECT_FLOAT_EQ(-1.0f, read(S::u_fpInverseNormal)[0]);
        std::vector<float> add = read(S::u_vEffectAddColor);
        EXPECT_FLOAT_EQ(1.0f, add[0]);
        EXPECT_NEAR(128 / 255.0f, add[1], 1e-6);
        EXPECT_FLOAT_EQ(0.0f, add[2]);
        EXPECT_FLOAT_EQ(0.0f, read(S::u_vEffectMulColor)[0]);
        // The attribute's own border parameters.
        K3DSurfaceAttribute attribute{};
        attribute.nExFlags = shadingExBorderParam;
        attribute.rgbBorderColor = 0x000000FFu;
        attribute.fpBorderThicknessA = 4;
        attribute.fpBorderThicknessB = 1;
        shader.SetBorder(3, true, &white, &attribute);
        EXPECT_FLOAT_EQ(-(2.0f * 3 + 1), read(S::u_fpBorderOffset)[0]);
        EXPECT_FLOAT_EQ(1.0f, read(S::u_vEffectAddColor)[2]);
        // Turning the border off has to bring back both an offset of 0 and normals that are not
        // turned. Either one left over would distort the ordinary pass that follows an outline.
        shader.SetBorder(0, false, nullptr, nullptr);
        EXPECT_FLOAT_EQ(0.0f, read(S::u_fpBorderOffset)[0]);
        EXPECT_FLOAT_EQ(1.0f, read(S::u_fpInverseNormal)[0]);
        GL::glUseProgram(0);
        shader.ReleaseShader();
    });
}

TEST(GLDefaultShaderDraw, DetailLevelsDrawTheirSubIndexLists)
{
    std::string failure;
    if (GLShaderTest::LiveContext(&failure) == nullptr)
        GTEST_SKIP() << "no OpenGL context: " << failure;
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, s_twoTriangles.AddTo(buffer));
    // The list starts at the fourth index, so level 1 of mesh 0 consists of the second triangle
    // alone. Each picture then tells from two pixels which list was used.
    ASSERT_EQ(0, buffer.UpdateSubIndexedTriangleList(0, 0, 0, 1, s_twoTriangles.indices.data() + 3));
    struct Row
    {
        int32_t selector;
        float distance;
        bool first, second;
    } rows[] = {
        // Fixed level 1: the sub-list of the second triangle.
        {0, 1, false, true},
        // Level 2 has no list: the next lower one.
        {1, 1, false, true},
        // Automatic with a distance of 0: the full list.
        {-1, 0, true, true},
    };
    std::vector<std::function<void(KGLOpenGLDefaultShader &, KGLOpenGLContext *)>> steps;
    for (const Row &r : rows)
        steps.push_back([&buffer, r](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) {
            EXPECT_EQ(0, buffer.SetSubMeshDensity(0, r.distance, r.selector));
            EXPECT_EQ(0, DrawBuffer(shader, buffer));
        });
    steps.push_back([&](KGLOpenGLDefaultShader &, KGLOpenGLContext *) { buffer.ReleaseDeviceBuffers(); });
    std::vector<std::vector<float>> pictures;
    ASSERT_TRUE(DrawSteps(steps, pictures));
    // The steps gave four pictures, but the last one only released the buffers and is not looked
    // at. The index (6 x 16 + 4) x 4 + 3 picks the alpha of pixel (4, 6).
    for (size_t k = 0; k < 3; ++k)
    {
        // Pixel (4, 6) lies inside the first triangle, (13, 13) inside the
        // second; drawn pixels have alpha 1, the cleared ones 0.
        const std::vector<float> &p = pictures[k];
        EXPECT_EQ(rows[k].first, p[((size_t)6 * kTarget + 4) * 4 + 3] > 0.5f) << k;
        EXPECT_EQ(rows[k].second, p[((size_t)13 * kTarget + 13) * 4 + 3] > 0.5f) << k;
    }
}

TEST(GLDefaultShaderDraw, SkinnedQuadsLandWhereTheCPUPutsThem)
{
    std::string failure;
    if (GLShaderTest::LiveContext(&failure) == nullptr)
        GTEST_SKIP() << "no OpenGL context: " << failure;
    MultiVariantScope scope(false);
    TurnedQuad t;
    // One bone: skinned by the program.  Twenty bones, only the first
    // weighted: more than the program takes, skinned on the CPU.
    K3DRenderBuffer one, twenty;
    ASSERT_EQ(0, t.quad.AddTo(one));
    ASSERT_EQ(0, t.quad.AddTo(twenty));
    const float ones[4] = {1, 1, 1, 1}, zeros[4] = {0, 0, 0, 0};
    const float *weights[20];
    K3DFloatMatrix rotations[20];
    K3DFloatVector translations[20];
    for (int b = 0; b < 20; ++b)
    {
        // Bone 0 carries the whole weight in both buffers, so the two must give the same shape.
        // The other nineteen bones rest and weigh nothing; they are there only to pass the
        // program's limit.
        weights[b] = b == 0 ? ones : zeros;
        rotations[b].m00 = rotations[b].m11 = rotations[b].m22 = 1;
    }
    rotations[0] = t.rotation;
    translations[0] = t.translation;
    ASSERT_EQ(0, one.SetBoneWeightMap(0, 1, weights));
    ASSERT_EQ(0, one.SetBoneMatrix(0, 1, rotations, translations));
    ASSERT_EQ(0, twenty.SetBoneWeightMap(0, 20, weights));
    ASSERT_EQ(0, twenty.SetBoneMatrix(0, 20, rotations, translations));
    uint32_t maxBone = 0;
    GLint nBoneCount = -1;
    std::vector<std::vector<float>> pictures;
    ASSERT_TRUE(DrawSteps({[&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) {
                               maxBone = shader.GetFeatureState().maxBone;
                               EXPECT_EQ(0, DrawBuffer(shader, one));
                           },
                           [&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *pContext) {
                               const int32_t nShapes = pContext->GetCurrentStatistics().shapesByCPU;
                               EXPECT_EQ(0, DrawBuffer(shader, twenty));
                               EXPECT_EQ(nShapes + 1, pContext->GetCurrentStatistics().shapesByCPU);
                               // The mesh was already skinned on the CPU, so the program's bone
                               // count has to be 0 for this draw. A count left from the draw
                               // before would skin the positions a second time.
                               const int location = shader.GetUniformLocation(KGLOpenGLDefaultShader::u_nBoneCount);
                               if (location >= 0)
                                   GL::glGetUniformiv(shader.GetProgramName(), location, &nBoneCount);
                           },
                           [&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) {
                               EXPECT_EQ(0, DrawArraysOf(shader, t.quad, t.skinned.data()));
                               one.ReleaseDeviceBuffers();
                               twenty.ReleaseDeviceBuffers();
                           }},
                          pictures));
    // The variable started at -1, so a program without this uniform does not pass by chance. The
    // CPU's picture is compared first, since it must be right even when the program has no bones
    // and the last comparison is skipped.
    EXPECT_EQ(0, nBoneCount);
    ExpectSamePicture(pictures[1], pictures[2]);
    if (maxBone == 0)
        GTEST_SKIP() << "the program has no bones";
    ExpectSamePicture(pictures[0], pictures[2]);
}

namespace {

// The pictures agree within one step of eight bits per channel, and the
// second lights enough pixels.
void ExpectNearPicture(const std::vector<float> &a, const std::vector<float> &b, const char *pszWhat)
{
    ASSERT_EQ((size_t)kTarget * kTarget * 4, a.size()) << pszWhat;
    ASSERT_EQ(a.size(), b.size()) << pszWhat;
    int nLit = 0, nOff = 0;
    for (size_t i = 0; i < a.size(); ++i)
    {
        // Only values beyond the tolerance are counted, and only the first four are printed, so a
        // picture that is wrong throughout does not flood the log. The total is checked once after
        // the loop.
        if (std::fabs(a[i] - b[i]) > 1.0 / 255 + 1e-4 && ++nOff <= 4)
            ADD_FAILURE() << pszWhat << ": pixel " << i / 4 << " channel " << i % 4 << ": " << a[i] << " against "
                          << b[i];
        // A pixel counts as lit by its alpha, because a drawn pixel may well have a colour channel
        // of 0.
        nLit += (i % 4 == 3) && b[i] > 0.5f;
    }
    EXPECT_EQ(0, nOff) << pszWhat;
    EXPECT_GT(nLit, 12) << pszWhat;
}

// The mesh's positions and colours as the render buffer's own CPU
// deformation gives them (morph blend, then skinning).
struct Deformed
{
    std::vector<K3DFloatVector4> positions;
    std::vector<Color3D> colors;
};
Deformed CPUDeformed(K3DRenderBuffer &buffer)
{
    Deformed out;
    out.positions.resize(buffer.GetEntryAt(0)->nVertices);
    out.colors.resize(out.positions.size());
    // The structure starts zeroed, so the streams not wanted stay null. Both vectors get their
    // size before their addresses are stored here; growing them later would leave the pointers
    // behind. The result reflects the targets and bones in force at the time of the call.
    K3DVertexBufferInterface::MeshInfo info{};
    info.pvVertex = out.positions.data();
    info.pColor = out.colors.data();
    EXPECT_EQ(0, buffer.GetMeshInfoAt(info, 0, (uint32_t)out.positions.size(), 0, 3));
    return out;
}

K3DFloatMatrix QuarterTurn()
{
    K3DFloatMatrix r;
    r.m01 = -1;
    r.m10 = 1;
    r.m22 = 1;
    return r;
}

// One deformation of the turned quad: what it records, and whether each
// path deforms it on the CPU (data texture, attribute path).
struct DeformCase
{
    const char *pszName;
    std::function<void(K3DRenderBuffer &)> setup;
    // The two flags are checked only for cases without a change. Where there is a change, what
    // counts is the second draw, and its path is recorded instead of being compared with a flag.
    bool bCPUOnDataTexture, bCPUOnAttributes;
    // Changed between a first draw and the compared one.
    std::function<void(K3DRenderBuffer &)> change;
    // Nothing to deform by: the mesh's own positions are the reference.
    bool bUndeformed;
};

void AddTargets(K3DRenderBuffer &buffer, const DrawArrays &quad, const std::vector<std::pair<float, float>> &moves)
{
    ASSERT_EQ(0, buffer.AllocateMorphing(0, (uint32_t)moves.size()));
    for (uint32_t t = 0; t < moves.size(); ++t)
    {
        // Each target is the base moved as a whole, so a weight scales the move directly: a weight
        // of 0.5 on (0.4, 0.2) shifts every vertex by (0.2, 0.1).
        std::vector<K3DFloatVector4> target(quad.positions);
        for (auto &v : target)
        {
            v.x += moves[t].first;
            v.y += moves[t].second;
        }
        // The base's own colours: only the shape moves.
        ASSERT_EQ(0, buffer.SetMorphingTargetMesh(0, t, (uint32_t)target.size(), target.data(), quad.normals.data(),
                                                  quad.uvs.data(), quad.colors.data()));
    }
}

void Apply(K3DRenderBuffer &buffer, std::initializer_list<uint32_t> targets, std::initializer_list<float> weights)
{
    std::vector<uint32_t> t(targets);
    std::vector<float> w(weights);
    ASSERT_EQ(0, buffer.SetMorphingApplication(0, t.data(), w.data(), (uint32_t)t.size()));
}

// Each row holds one bone's weights for all vertices, so there must be as many rows as bones.
// Bones without a pose get the identity and no move; every posed bone gets the same move after its
// own rotation.
void SetBones(K3DRenderBuffer &buffer, uint32_t nBones, const std::vector<std::vector<float>> &rows,
              const std::vector<std::pair<uint32_t, K3DFloatMatrix>> &poses, const K3DFloatVector &move)
{
    std::vector<const float *> pw;
    for (const auto &r : rows)
        pw.push_back(r.data());
    ASSERT_EQ(0, buffer.SetBoneWeightMap(0, nBones, pw.data()));
    std::vector<K3DFloatMatrix> rotations(nBones);
    std::vector<K3DFloatVector> translations(nBones);
    for (auto &r : rotations)
        r.m00 = r.m11 = r.m22 = 1;
    for (const auto &p : poses)
    {
        rotations[p.first] = p.second;
        translations[p.first] = move;
    }
    ASSERT_EQ(0, buffer.SetBoneMatrix(0, nBones, rotations.data(), translations.data()));
}

std::vector<std::vector<float>> WeightRows(uint32_t nBones, std::initializer_list<std::pair<uint32_t, float>> weighted)
{
    // A row has four weights, one for each corner of the quad, and a listed bone weighs the same
    // at all of them. Bones that are not listed weigh 0.
    std::vector<std::vector<float>> rows(nBones, std::vector<float>(4, 0.0f));
    for (const auto &w : weighted)
        rows[w.first].assign(4, w.second);
    return rows;
}

const std::vector<DeformCase> &DeformCases()
{
    // The lambdas below capture nothing and can name the quad and the move because these are
    // static. Binding the reference to a member of the temporary keeps the whole temporary alive
    // for as long as the reference, which here is until the program ends.
    static const DrawArrays &quad = TurnedQuad().quad;
    static const K3DFloatVector move(0.3f, 0.1f, 0);
    static const std::vector<DeformCase> cases = {
        {"a morph weight of 0.5 lands halfway",
         [](K3DRenderBuffer &b) {
             AddTargets(b, quad, {{0.4f, 0.2f}});
             Apply(b, {0}, {0.5f});
         },
         false, false, nullptr, false},
        {"a quad skinned by a turning bone",
         [](K3DRenderBuffer &b) {
             SetBones(b, 1, WeightRows(1, {{0, 1.0f}}), {{0, QuarterTurn()}}, move);
         },
         false, false, nullptr, false},
        {"morphed and skinned",
         [](K3DRenderBuffer &b) {
             // Morphing comes before skinning, and the order shows in the result. Half of (0.2,
             // -0.2) takes the first corner from (-0.7, -0.5) to (-0.6, -0.6); the turn and the
             // move then put it at (0.9, -0.5).
             AddTargets(b, quad, {{0.2f, -0.2f}});
             Apply(b, {0}, {0.5f});
             SetBones(b, 1, WeightRows(1, {{0, 1.0f}}), {{0, QuarterTurn()}}, move);
         },
         false, false, nullptr, false},
        {"three applied targets",
         [](K3DRenderBuffer &b) {
             // The three weighted moves add up to (0.08 - 0.08, 0.12 + 0.08) = (0, 0.2). The
             // attribute path draws between two shapes at most, so it hands three targets to the
             // CPU, while the data texture can sum them in the shader.
             AddTargets(b, quad, {{0.4f, 0}, {0, 0.4f}, {-0.2f, 0.2f}});
             Apply(b, {0, 1, 2}, {0.2f, 0.3f, 0.4f});
         },
         false, true, nullptr, false},
        {"six bones half on bone 5",
         [](K3DRenderBuffer &b) {
             // Half of each vertex stays and half turns with bone 5: the first corner lands midway
             // between (-0.7, -0.5) and (0.8, -0.6), at (0.05, -0.55). Bone 5 lies in the second
             // group of four weights, so losing that group would show at once.
             SetBones(b, 6, WeightRows(6, {{0, 0.5f}, {5, 0.5f}}), {{5, QuarterTurn()}}, move);
         },
         true, false, nullptr, false},
        // Drawn deformed on the CPU first: the next draw through the
        // shader must not see the deformed arrays.
        {"back to the shader after a CPU morph",
         [](K3DRenderBuffer &b) {
             AddTargets(b, quad, {{0.4f, 0}, {0, 0.4f}, {-0.2f, 0.2f}});
             Apply(b, {0, 1, 2}, {0.2f, 0.3f, 0.4f});
         },
         false, false, [](K3DRenderBuffer &b) { Apply(b, {1}, {0.5f}); }, false},
        // Sixteen bones from bone 0 pass the program's palette (CPU); from
        // bone 6 they fit (range start 4), and the shader must skin the
        // mesh's own positions, not the deformed ones left from before.
        {"sixteen bones, then weighted from bone 6",
         [](K3DRenderBuffer &b) {
             SetBones(b, 16, WeightRows(16, {{0, 1.0f}}), {{0, QuarterTurn()}, {6, QuarterTurn()}}, move);
         },
         true, true,
         [](K3DRenderBuffer &b) {
             // Only the weights change. The pose of bone 6 was set up beforehand together with
             // that of bone 0, so the mesh must end in the same place as in the first draw.
             std::vector<std::vector<float>> rows = WeightRows(16, {{6, 1.0f}});
             std::vector<const float *> pw;
             for (const auto &r : rows)
                 pw.push_back(r.data());
             ASSERT_EQ(0, b.SetBoneWeightMap(0, 16, pw.data()));
         },
         false},
        // Per-vertex target weights scale each vertex's move: the data
        // texture holds the weighted deltas, the attribute blocks cannot.
        {"per-vertex target weights",
         [](K3DRenderBuffer &b) {
             AddTargets(b, quad, {{0.4f, 0.3f}});
             // With the applied weight of 0.5 the corners move by 0.5, 0.25, 0 and 0.375 of (0.4,
             // 0.3), so the quad changes its shape as well as its place.
             const float weights[4] = {1, 0.5f, 0, 0.75f};
             ASSERT_EQ(0, b.SetMorphingTargetWeight(0, 0, 4, weights));
             Apply(b, {0}, {0.5f});
         },
         false, true, nullptr, false},
        // Laid out for its bones first: the targets that come later need
        // rows of their own in the data texture.
        {"targets allocated after the layout",
         [](K3DRenderBuffer &b) {
             SetBones(b, 2, WeightRows(2, {{0, 0.5f}, {1, 0.5f}}), {{1, QuarterTurn()}}, move);
             // This call is made for its effect: it forces the layout for two bones before any
             // target exists. Without it the targets would be part of the first layout and the
             // case would test nothing new.
             VB::GetVertexBuffer(&b);
             AddTargets(b, quad,
                        {{0.1f, 0}, {0, 0.1f}, {0.2f, 0}, {0, 0.2f}, {-0.1f, 0}, {0.3f, -0.2f}, {0, 0}, {0.1f, 0.1f}});
             // Target 5 is the sixth of eight, so its rows lie well behind the first target's. At
             // half weight it moves the quad by (0.15, -0.1) before the bones act.
             Apply(b, {5}, {0.5f});
         },
         false, false, nullptr, false},
        // Weights never posed: the bones rest, the mesh stays as recorded.
        {"six bones never posed",
         [](K3DRenderBuffer &b) {
             std::vector<std::vector<float>> rows = WeightRows(6, {{0, 0.5f}, {5, 0.5f}});
             std::vector<const float *> pw;
             for (const auto &r : rows)
                 pw.push_back(r.data());
             ASSERT_EQ(0, b.SetBoneWeightMap(0, 6, pw.data()));
         },
         true, false, nullptr, true},
    };
    return cases;
}

// What a path drew of each case, and whether its colours came from the
// CPU's morph blend (in bytes, so not comparable within one step).
struct DrawnCases
{
    std::vector<std::vector<float>> pictures;
    std::vector<char> bCPUColours;
};

// Draws every case on the context (null: the shared one, whose layout
// then uses data textures) next to its CPU reference.
void DrawDeformCases(KGLOpenGLContext *pOn, bool bDataTexture, const char *pszPath, DrawnCases *pDrawn = nullptr)
{
    // The scope covers both the layouts made in the loop and the drawing after it, so the two
    // agree on the path.
    MultiVariantScope scope(bDataTexture);
    const std::vector<DeformCase> &cases = DeformCases();
    // The steps keep references to the render buffers. Held by pointer, the buffers stay where
    // they are when the vector grows.
    std::vector<std::unique_ptr<K3DRenderBuffer>> buffers;
    // Whether the last draw of each case went through the CPU, whose
    // colour blend (in bytes) the reference then takes too; the shader
    // paths keep the colours of targets that share the base's.
    std::vector<char> bThroughCPU(cases.size(), 0);
    DrawStepList steps;
    TurnedQuad t;
    for (const DeformCase &c : cases)
    {
        buffers.emplace_back(new K3DRenderBuffer);
        K3DRenderBuffer &buffer = *buffers.back();
        ASSERT_EQ(0, t.quad.AddTo(buffer));
        c.setup(buffer);
        char &bCPU = bThroughCPU[buffers.size() - 1];
        // Steps come in pairs: this one draws the case and the next draws its reference. The
        // reference step reads the flag that this one stores, so the order within a pair must
        // stay.
        steps.push_back([&buffer, &c, &bCPU, bDataTexture, pszPath](KGLOpenGLDefaultShader &shader,
                                                                    KGLOpenGLContext *pC) {
            int32_t nShapes = pC->GetCurrentStatistics().shapesByCPU;
            EXPECT_EQ(0, DrawBuffer(shader, buffer));
            if (c.change)
            {
                // The first draw has left its traces in the records and on the screen. The change
                // is applied after it, the picture cleared and the counter read again, so that the
                // picture and the flag describe the second draw alone.
                c.change(buffer);
                glClear(GL_COLOR_BUFFER_BIT);
                nShapes = pC->GetCurrentStatistics().shapesByCPU;
                EXPECT_EQ(0, DrawBuffer(shader, buffer));
            }
            else
            {
                // A program cut down to fit the driver's attributes has no
                // shader morphing: morph targets then go through the CPU.
                const bool bMorph = buffer.GetEntryAt(0)->nTargets != 0;
                const bool bCPU = bDataTexture ? c.bCPUOnDataTexture
                                               : c.bCPUOnAttributes || (bMorph && !shader.GetFeatureState().morphing);
                EXPECT_EQ(bCPU, pC->GetCurrentStatistics().shapesByCPU != nShapes) << pszPath << ": " << c.pszName;
            }
            bCPU = pC->GetCurrentStatistics().shapesByCPU != nShapes;
            const VB::MeshLayout *L = VB::GetVertexBuffer(&buffer)->GetMeshLayout(0);
            // Dense maps of more than four bones have no data texture.
            const K3DRenderBuffer::PrimitiveEntry *e = buffer.GetEntryAt(0);
            EXPECT_EQ(bDataTexture && (e->nWeightMaps == 0 || e->nBones <= 4), L->bDataTexture == 1)
                << pszPath << ": " << c.pszName;
            GLint nArray = -1;
            glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &nArray);
            // A draw through a vertex-array object has to leave none bound, because the client
            // arrays of the next step would otherwise be set up inside that object.
            EXPECT_EQ(0, nArray);
        });
        steps.push_back([&buffer, &t, &c, &bCPU](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) {
            // The reference is worked out when the step runs and not when it is made, so that it
            // takes in a change the case applied during its draw.
            Deformed expected;
            if (c.bUndeformed)
                expected = {t.quad.positions, t.quad.colors};
            else
                expected = CPUDeformed(buffer);
            const DrawArrays &q = t.quad;
            EXPECT_EQ(0, shader.DrawPrimitives(0, 4, (uint32_t)q.indices.size(), (uint32_t)q.positions.size(),
                                               expected.positions.data(), q.normals.data(), q.uvs.data(),
                                               bCPU ? expected.colors.data() : q.colors.data(), q.indices.data()));
            buffer.ReleaseDeviceBuffers();
        });
    }
    std::vector<std::vector<float>> pictures;
    ASSERT_TRUE(DrawStepsOn(pOn, steps, pictures));
    ASSERT_EQ(2 * cases.size(), pictures.size());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        // Picture 2 i is the case as drawn and 2 i + 1 its reference. A case whose program could
        // not be built never gets here, since the assertion above has ended the function.
        ExpectNearPicture(pictures[2 * i], pictures[2 * i + 1],
                          (std::string(pszPath) + ": " + cases[i].pszName).c_str());
        if (pDrawn != nullptr)
        {
            pDrawn->pictures.push_back(pictures[2 * i]);
            // The CPU's morph blend touches the colours only where there are targets; a mesh that
            // was just skinned keeps its own, and its picture can still be compared with another
            // path's.
            pDrawn->bCPUColours.push_back(bThroughCPU[i] && buffers[i]->GetEntryAt(0)->nTargets != 0);
        }
    }
}

} // namespace

TEST(GLDefaultShaderDraw, DataTexturesDeformAsTheCPUDoes)
{
    std::string failure;
    KGLWin32OpenGLContext *pLive = GLShaderTest::LiveContext(&failure);
    if (pLive == nullptr)
        GTEST_SKIP() << "no OpenGL context: " << failure;
    if (!pLive->HasMultiVariantDraw())
        GTEST_SKIP() << "the driver has no multi-variant drawing";
    DrawDeformCases(nullptr, true, "data texture");
}

TEST(GLDefaultShaderDraw, AttributePathDeformsAsTheCPUDoes)
{
    // The data-texture pictures too, when the driver draws them: the
    // paths must agree with each other, not only each with the CPU.
    DrawnCases dataTexture;
    KGLWin32OpenGLContext *pLive = GLShaderTest::LiveContext();
    if (pLive != nullptr && pLive->HasMultiVariantDraw())
        DrawDeformCases(nullptr, true, "data texture", &dataTexture);
    struct Path
    {
        const char *pszName;
        bool bNoVertexArrays;
    } paths[] = {{"attributes with vertex-array objects", false}, {"attributes without vertex-array objects", true}};
    for (const Path &path : paths)
    {
        // Every path gets a context of its own, because the switches take effect only when a
        // context starts.
        LiveContext context;
        context.m_bNoMultiVariant = true;
        context.m_bNoVertexArrays = path.bNoVertexArrays;
        GLTEST_START_OR_SKIP(context);
        DrawnCases drawn;
        DrawDeformCases(&context, false, path.pszName, &drawn);
        for (size_t i = 0; i < dataTexture.pictures.size() && i < drawn.pictures.size(); ++i)
            if (!dataTexture.bCPUColours[i] && !drawn.bCPUColours[i])
                ExpectNearPicture(
                    dataTexture.pictures[i], drawn.pictures[i],
                    (std::string(path.pszName) + " against the data texture: " + DeformCases()[i].pszName).c_str());
    }
}

TEST(GLDefaultShaderDraw, BonesFromTheRangeStartFeedTheWeightAttributes)
{
    LiveContext context;
    context.m_bNoMultiVariant = true;
    // Without vertex-array objects the attributes are set in the context's default state, where
    // the queries below can still read them after the draw.
    context.m_bNoVertexArrays = true;
    GLTEST_START_OR_SKIP(context);
    MultiVariantScope scope(false);
    TurnedQuad t;
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, t.quad.AddTo(buffer));
    // Sixteen bones, the first weighted one bone 6: bones 4 to 15 go up.
    SetBones(buffer, 16, WeightRows(16, {{6, 1.0f}, {13, 0.0f}}), {{6, QuarterTurn()}}, K3DFloatVector(0.3f, 0.1f, 0));
    ASSERT_EQ(0, RunSync(context, [&] {
                  KGLOpenGLDefaultShader shader(&context);
                  ASSERT_EQ(0, shader.BuildProgram(KGLOpenGLDefaultShader::variantNonShading, nullptr));
                  if (shader.GetFeatureState().maxBone < 12)
                  {
                      shader.ReleaseShader();
                      GTEST_SKIP() << "the program takes " << shader.GetFeatureState().maxBone << " bones";
                  }
                  ASSERT_EQ(0, shader.BeginDrawing());
                  GLShaderTest::ResetMaterial(shader, false);
                  const int32_t nShapes = context.GetCurrentStatistics().shapesByCPU;
                  EXPECT_EQ(0, DrawBuffer(shader, buffer));
                  EXPECT_EQ(nShapes, context.GetCurrentStatistics().shapesByCPU);
                  typedef KGLOpenGLDefaultShader S;
                  GLint nBones = -1;
                  GL::glGetUniformiv(shader.GetProgramName(), shader.GetUniformLocation(S::u_nBoneCount), &nBones);
                  // Bone 6 is the first with weight, and the range starts at the multiple of four
                  // below it, 4. Bones 4 to 15 are then 12. Starting at a whole group lets the
                  // weight groups be used as they lie in the buffer.
                  EXPECT_EQ(12, nBones);
                  // Palette entry 2 is bone 6.
                  float translate[3] = {};
                  GL::glGetUniformfv(shader.GetProgramName(),
                                     GL::glGetUniformLocation(shader.GetProgramName(), "u_vBoneTranslate[2]"),
                                     translate);
                  EXPECT_FLOAT_EQ(0.3f, translate[0]);
                  const VB::MeshLayout *L = VB::GetVertexBuffer(&buffer)->GetMeshLayout(0);
                  const S::Attribute weights[4] = {S::a_vVertexBoneWeight0, S::a_vVertexBoneWeight4,
                                                   S::a_vVertexBoneWeight8, S::a_vVertexBoneWeight12};
                  for (int g = 0; g < 4; ++g)
                  {
                      const int location = shader.GetAttributeLocation(weights[g]);
                      if (location < 0)
                          continue;
                      GLint bEnabled = -1;
                      GL::glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &bEnabled);
                      // Twelve bones fill three attributes of four weights each. The fourth must
                      // be off, since an array left on would be read from an address that no
                      // longer fits.
                      EXPECT_EQ(g < 3, bEnabled != 0) << g;
                      if (g < 3)
                      {
                          void *pOffset = nullptr;
                          GL::glGetVertexAttribPointerv(location, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pOffset);
                          // A group takes 16 bytes for each of the four vertices, 64 in all. The
                          // group of bones 0 to 3 is passed over, so the first attribute reads
                          // from 64 bytes into the weight block, the second from 128 and the third
                          // from 192.
                          EXPECT_EQ(L->offsets[6] + 16u * 4 * (1 + g), (uint32_t)(uintptr_t)pOffset) << g;
                      }
                  }
                  shader.ResetBindings();
                  GL::glUseProgram(0);
                  shader.ReleaseShader();
                  buffer.ReleaseDeviceBuffers();
              }));
}

namespace {

// A square of half size 0.2 whose adding colour is white: drawn unlit, an
// instance's colour pair alone gives its colour.
DrawArrays WhiteCell()
{
    DrawArrays cell({{-0.2f, -0.2f}, {0.2f, -0.2f}, {-0.2f, 0.2f}, {0.2f, 0.2f}}, {0, 1, 2, 2, 1, 3});
    for (Color3D &c : cell.colors)
        c = Color3D(0xFF000000u, 0x00FFFFFFu);
    return cell;
}

} // namespace

TEST(GLDefaultShaderDraw, InstancesDrawWithTheirColourPairs)
{
    std::string failure;
    KGLWin32OpenGLContext *pLive = GLShaderTest::LiveContext(&failure);
    if (pLive == nullptr)
        GTEST_SKIP() << "no OpenGL context: " << failure;
    if (!pLive->HasMultiVariantDraw())
        GTEST_SKIP() << "the driver has no multi-variant drawing";
    MultiVariantScope scope(true);
    const DrawArrays cell = WhiteCell();
    // Eight instances on a 4 x 2 grid; the morphing mesh's data texture
    // holds fewer instance rows than that, so it draws in batches.
    const uint32_t n = 8;
    std::vector<K4DFloatMatrix> matrices(n);
    std::vector<Color3D> pairs(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        // Only the diagonal and two translations are set, so the other elements must be 0 from the
        // constructor.
        for (int k = 0; k < 4; ++k)
            matrices[i].m[k][k] = 1;
        // The centres lie at x = -0.75, -0.25, 0.25 and 0.75 and at y = -0.5 and 0.5. The cells
        // are 0.4 wide, so neighbours stay 0.1 apart and no pixel gets two instances, even with
        // the morph's shift of 0.05.
        matrices[i].m[0][3] = -0.75f + 0.5f * (float)(i % 4);
        matrices[i].m[1][3] = -0.5f + (float)(i / 4);
        // The values grow with the instance but stay small enough to add: instance 7 has red 140 +
        // 60, green 100 + 70 and blue 30 + 200. An instance drawn with its neighbour's pair gives
        // another colour.
        pairs[i] = Color3D(0xFF000000u | (20u * i) << 16 | 100u << 8 | 30u, 60u << 16 | (10u * i) << 8 | 200u);
    }
    K3DRenderBuffer plain, morphing;
    ASSERT_EQ(0, cell.AddTo(plain));
    ASSERT_EQ(0, cell.AddTo(morphing));
    AddTargets(morphing, cell, {{0.1f, 0}});
    Apply(morphing, {0}, {0.5f});
    // The reference: each instance from client memory, moved and coloured
    // as the instance asks (white adding colour times the multiplying one
    // plus the adding one).
    auto reference = [&](KGLOpenGLDefaultShader &shader, float dx) {
        for (uint32_t i = 0; i < n; ++i)
        {
            std::vector<K3DFloatVector4> p(cell.positions);
            for (auto &v : p)
            {
                v.x += matrices[i].m[0][3] + dx;
                v.y += matrices[i].m[1][3];
            }
            // Adding the packed colours as whole numbers is right only because no channel passes
            // 255, so nothing carries into the next channel.
            const uint32_t rgb = (pairs[i].rgbMul & 0xFFFFFF) + (pairs[i].rgbAdd & 0xFFFFFF);
            std::vector<Color3D> c(cell.colors.size(), Color3D(0xFF000000u, rgb));
            EXPECT_EQ(0, shader.DrawPrimitives(0, 4, (uint32_t)cell.indices.size(), (uint32_t)p.size(), p.data(),
                                               cell.normals.data(), cell.uvs.data(), c.data(), cell.indices.data()));
        }
    };
    uint32_t nCapacity = 0;
    int32_t nCalls[2] = {};
    bool bInstancing = false;
    std::vector<std::vector<float>> pictures;
    ASSERT_TRUE(DrawSteps({[&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *pC) {
                               bInstancing = shader.GetFeatureState().instancing;
                               const int32_t nBefore = pC->GetCurrentStatistics().drawCalls;
                               EXPECT_EQ(0, shader.DrawRenderBuffer(nullptr, nullptr, 0, &plain, 0, -1, n,
                                                                    matrices.data(), pairs.data(), 0));
                               nCalls[0] = pC->GetCurrentStatistics().drawCalls - nBefore;
                           },
                           [&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *pC) {
                               const int32_t nBefore = pC->GetCurrentStatistics().drawCalls;
                               EXPECT_EQ(0, shader.DrawRenderBuffer(nullptr, nullptr, 0, &morphing, 0, -1, n,
                                                                    matrices.data(), pairs.data(), 0));
                               nCalls[1] = pC->GetCurrentStatistics().drawCalls - nBefore;
                               // The capacity is read after the draw, when the layout certainly
                               // exists, and is used below to work out how many batches were
                               // needed.
                               nCapacity = VB::GetVertexBuffer(&morphing)->GetMeshLayout(0)->offsets[18];
                           },
                           [&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) { reference(shader, 0); },
                           [&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) { reference(shader, 0.05f); },
                           // Without instances an instancing program draws one identity
                           // instance.
                           [&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *pC) {
                               const K3DRenderDevice::StatisticsBlock before = pC->GetCurrentStatistics();
                               EXPECT_EQ(0, DrawBuffer(shader, plain));
                               // A draw without instances still counts as one instance. An
                               // instancing program takes its matrix and colours from the instance
                               // buffer in any case, so one entry that changes nothing must be
                               // there: the identity, a multiplying colour of all ones and an
                               // adding colour of 0.
                               EXPECT_EQ(before.drawCalls + 1, pC->GetCurrentStatistics().drawCalls);
                               EXPECT_EQ(before.instances + 1, pC->GetCurrentStatistics().instances);
                               if (!shader.GetFeatureState().instancing)
                                   return;
                               VB::GLResource *r = VB::GetVertexBuffer(&plain)->GetFirstResource();
                               const VB::Instance identity =
                                   ReadArray<VB::Instance>(GL_ARRAY_BUFFER, r->m_nInstanceBuffer, 0, 1)[0];
                               for (int row = 0; row < 3; ++row)
                                   for (int c = 0; c < 4; ++c)
                                       EXPECT_EQ(row == c ? 1.0f : 0.0f, identity.rows[row][c]);
                               EXPECT_EQ(0xFFFFFFFFu, identity.colors[0]);
                               EXPECT_EQ(0u, identity.colors[1]);
                               plain.ReleaseDeviceBuffers();
                               morphing.ReleaseDeviceBuffers();
                           }},
                          pictures));
    ExpectNearPicture(pictures[0], pictures[2], "instances");
    // The shift of 0.05 in the reference is the target's move of 0.1 at half weight. Picture 4
    // comes from the draw without instances and is checked by its counters, not by its pixels.
    ExpectNearPicture(pictures[1], pictures[3], "morphing instances from the data texture");
    if (!bInstancing)
        GTEST_SKIP() << "the program has no instancing";
    EXPECT_EQ(1, nCalls[0]);
    ASSERT_GT(nCapacity, 0u);
    // The capacity has to be below eight, or the batches would not be tested. The expected number
    // of calls is the quotient rounded up: a capacity of 3 would give (8 + 2) / 3 = 3 calls.
    ASSERT_LT(nCapacity, n);
    EXPECT_EQ((int32_t)((n + nCapacity - 1) / nCapacity), nCalls[1]);
}

TEST(GLDefaultShaderDraw, OutlinePassPushesVerticesOutByWidthTimesDepthPlusOffset)
{
    std::string failure;
    if (GLShaderTest::LiveContext(&failure) == nullptr)
        GTEST_SKIP() << "no OpenGL context: " << failure;
    // A square of half size 0.4 whose normals point out along its
    // diagonals: the outline moves each corner by d along its normal, so
    // the outline square has half size 0.4 + d / sqrt(2) = 0.6.
    DrawArrays square({{-0.4f, -0.4f}, {0.4f, -0.4f}, {-0.4f, 0.4f}, {0.4f, 0.4f}}, {0, 1, 2, 2, 1, 3});
    for (size_t i = 0; i < square.normals.size(); ++i)
    {
        // The two parts of the normal are 1 / sqrt(2), so its length is 1 and the outline moves
        // each corner by exactly d along the diagonal.
        square.normals[i].x = square.positions[i].x > 0 ? 0.70710678f : -0.70710678f;
        square.normals[i].y = square.positions[i].y > 0 ? 0.70710678f : -0.70710678f;
        square.normals[i].z = 0;
        square.colors[i] = Color3D(0xFF000000u, 0x000000FFu);
    }
    K3DMaterial material;
    K3DSurfaceAttribute attribute;
    material.GetSurfaceAttribute(&attribute);
    attribute.flagsShading |= shadingDrawOffsetBorder;
    material.SetSurfaceAttribute(attribute);
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, buffer.AddIndexedTriangleList(&material, 0, 2, 4, square.positions.data(), square.normals.data(),
                                               square.uvs.data(), square.colors.data(), square.indices.data()));
    // Depth 2 (the model's z), width 0.1, offset 0.0828: d = 0.2828.
    const double model[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 0, 0, 0, 1};
    // With the no-outline switch the second picture has no ring.
    std::vector<std::vector<float>> pictures;
    DrawStepList steps;
    for (const bool bNoOutline : {false, true})
        steps.push_back([&, bNoOutline](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) {
            shader.SetViewScale(1, 1, 1);
            shader.SetBorderColor(0x00FF0000u);
            // The second value is the offset left after width times depth: 0.1 x 2 = 0.2 and
            // 0.0828 make the 0.2828 that moves each side out by 0.2.
            shader.SetBorderParameter(0.1f, 0.28284271f - 0.2f);
            shader.SetNoOutline(bNoOutline);
            EXPECT_EQ(0, shader.DrawRenderBuffer(model, nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr, 0));
            // Culling was turned off once before the first step and the no-outline switch belongs
            // to the shader that all the steps share, so both are put back here for the next step.
            glDisable(GL_CULL_FACE);
            shader.SetNoOutline(false);
        });
    steps.push_back([&](KGLOpenGLDefaultShader &, KGLOpenGLContext *) { buffer.ReleaseDeviceBuffers(); });
    ASSERT_TRUE(DrawStepsOn(nullptr, steps, pictures));
    for (int k = 0; k < 2; ++k)
    {
        int nRing = 0, nInner = 0;
        for (int y = 0; y < kTarget; ++y)
            for (int x = 0; x < kTarget; ++x)
            {
                const double cx = (x + 0.5) * 2 / kTarget - 1, cy = (y + 0.5) * 2 / kTarget - 1;
                // The larger of the two distances from the centre decides between square, ring and
                // outside, because both outlines are squares along the axes.
                const double r = std::max(std::fabs(cx), std::fabs(cy));
                const float *c = &pictures[k][((size_t)y * kTarget + x) * 4];
                // The square's own blue inside, the border red in the
                // ring, nothing outside.
                const bool bInner = r < 0.4, bRing = !bInner && r < 0.6 && k == 0;
                const float expected[4] = {bRing ? 1.0f : 0.0f, 0, bInner ? 1.0f : 0.0f, bInner || bRing ? 1.0f : 0.0f};
                for (int ch = 0; ch < 4; ++ch)
                    EXPECT_NEAR(expected[ch], c[ch], 1.0 / 255) << k << ": " << x << "," << y << " channel " << ch;
                nRing += bRing;
                nInner += bInner;
            }
        // Centres lie at odd multiples of 0.0625. Three of them on each side are below 0.4, which
        // gives 6 x 6 = 36 inner pixels, and five are below 0.6, which gives 10 x 10 = 100 with
        // the ring, so the ring has 64.
        EXPECT_EQ(36, nInner);
        EXPECT_EQ(k == 0 ? 64 : 0, nRing);
    }
}

TEST(GLDefaultShaderDraw, VertexArrayObjectsKeepEachMeshSetUp)
{
    std::string failure;
    KGLWin32OpenGLContext *pLive = GLShaderTest::LiveContext(&failure);
    if (pLive == nullptr)
        GTEST_SKIP() << "no OpenGL context: " << failure;
    if (!pLive->HasVertexArrayObject())
        GTEST_SKIP() << "the driver has no vertex-array objects";
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, s_twoTriangles.AddTo(buffer));
    ASSERT_EQ(0, s_twoTriangles.AddTo(buffer));
    GLuint names[2] = {};
    std::vector<std::vector<float>> pictures;
    ASSERT_TRUE(DrawSteps({[&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) {
                               EXPECT_EQ(0, DrawBuffer(shader, buffer));
                               VB::GLResource *r = VB::GetVertexBuffer(&buffer)->GetFirstResource();
                               ASSERT_EQ(1u, r->m_vertexArrayTables.GetLength());
                               const VB::VertexArrayTable &table = r->m_vertexArrayTables[0];
                               // The key mixes the shader object's address with its program's
                               // name, so the same object with another program gets a table of its
                               // own.
                               EXPECT_EQ((uintptr_t)&shader ^ ((uintptr_t)shader.GetProgramName() << 16),
                                         table.nShaderKey);
                               ASSERT_EQ(2u, table.nCount);
                               for (uint32_t i = 0; i < 2; ++i)
                               {
                                   names[i] = table.pEntries[i].nName;
                                   // OpenGL reports a generated name as a vertex-array object only
                                   // once it has been bound, so this also shows that the draw used
                                   // it.
                                   EXPECT_TRUE(GL::glIsVertexArray(names[i])) << i;
                                   EXPECT_EQ(0, table.pEntries[i].bNeedsSetup) << i;
                                   EXPECT_EQ(0xFFFFFFFFu, table.pEntries[i].words[0]) << i;
                               }
                               GLint nBound = -1;
                               glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &nBound);
                               EXPECT_EQ(0, nBound);
                           },
                           // A changed mesh is set up again in the object it already has.
                           [&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) {
                               std::vector<K3DFloatVector4> moved(s_twoTriangles.positions);
                               for (auto &v : moved)
                                   v.x = -v.x;
                               EXPECT_EQ(0, buffer.UpdateIndexedTriangleList(1, 0, 2, 6, moved.data(), nullptr, nullptr,
                                                                             nullptr, nullptr));
                               // Update is called by hand so that the test can look between the
                               // upload and the draw. Only the changed mesh is marked for setup; a
                               // draw alone would already have cleared the mark.
                               VB::GLResource *r = VB::GetVertexBuffer(&buffer)->Update(shader.GetContext());
                               EXPECT_EQ(1, r->m_vertexArrayTables[0].pEntries[1].bNeedsSetup);
                               EXPECT_EQ(0, r->m_vertexArrayTables[0].pEntries[0].bNeedsSetup);
                               EXPECT_EQ(0, DrawBuffer(shader, buffer));
                               // The object is set up again under its old name. A new name each
                               // time would leave the old object behind after every change.
                               EXPECT_EQ(names[1], r->m_vertexArrayTables[0].pEntries[1].nName);
                               EXPECT_EQ(0, r->m_vertexArrayTables[0].pEntries[1].bNeedsSetup);
                           },
                           [&](KGLOpenGLDefaultShader &shader, KGLOpenGLContext *) {
                               EXPECT_EQ(0, DrawArraysOf(shader, s_twoTriangles));
                               std::vector<K3DFloatVector4> moved(s_twoTriangles.positions);
                               for (auto &v : moved)
                                   v.x = -v.x;
                               // The second mesh is the first mirrored in x, drawn after it as the
                               // buffer does, so that pixels covered by both end with the same
                               // colour. The first picture was taken before the change and is not
                               // compared.
                               EXPECT_EQ(0, DrawArraysOf(shader, s_twoTriangles, moved.data()));
                               buffer.ReleaseDeviceBuffers();
                           }},
                          pictures));
    ExpectNearPicture(pictures[1], pictures[2], "drawn from vertex-array objects");
    // The records' destroyer deleted the objects.
    GLShaderTest::RunOnLive([&] {
        for (GLuint name : names)
            EXPECT_FALSE(GL::glIsVertexArray(name));
    });
}
