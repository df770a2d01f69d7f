// The geometry slots of the 3D drawing context: preparing polygons, meshes,
// sprites and planes on a stack heap, culling, near-plane clipping,
// projection, bounds, sorting with mesh polygons reordered, and corrupt
// mesh index blocks.
#include "kernels/ngl_draw_context.h"

#include "tests/kernels/draw_context_holder.h"
#include "tests/support/kernels/processor_forms.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Drives the geometry slots of a drawing context through the table of functions it carries. SetUp
// attaches a 64 by 48 target and creates the stack heap; a test then builds a raw record of 32-bit
// words, has it prepared into a primitive on that heap, and passes the result on to projection,
// bounds or sorting. A null result from preparing or projecting means the primitive was culled.
// Records refer to the surface, points and vectors by address, so these must stay alive and in
// place until the record has been prepared.
class DrawGeometry : public testing::Test
{
protected:
    void SetUp() override
    {
        context.reset(nglCreateDrawContext());
        ASSERT_NE(context, nullptr);
        view.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
        view.format = 1;
        view.width = 64;
        view.height = 48;
        view.bitsPerPixel = 32;
        // 64 pixels of 32 bits take 64 * 4 = 256 bytes, so the rows are packed without padding.
        view.bytesPerLine = 256;
        c = context.get();
        ASSERT_EQ(c->AttachTarget(c, &view, nullptr, nullptr, nullptr), 0);
        heap = nslStackHeapCreate(0, 0, 0);
        ASSERT_NE(heap, nullptr);
        surface.colorPair[0] = 0x000000;
        surface.colorPair[1] = 0x336699;
    }
    void TearDown() override { nslStackHeapDestroy(heap); }

    // A polygon record of the vertices (x, y, z) with optional normals.
    std::vector<uint32_t> &Polygon(uint32_t type, std::vector<float> xyz, const float *normal = nullptr)
    {
        const uint32_t count = uint32_t(xyz.size() / 3);
        // Each vertex takes four floats with the fourth left at zero. Refilling this member
        // overwrites the points of the previous polygon, so a record must be prepared before the
        // next one is built.
        points.assign(count * 4, 0.0f);
        for (uint32_t i = 0; i < count; ++i)
            std::memcpy(&points[4 * i], &xyz[3 * i], 12);
        // Four header words, then four words per vertex: point address, normal address, u and v.
        // Vertex i therefore starts at word 4 + 4 * i, which the texture test relies on when it
        // fills in coordinates.
        record = {type, Word(&surface), count, 0};
        for (uint32_t i = 0; i < count; ++i)
            record.insert(record.end(), {Word(&points[4 * i]), Word(normal), 0, 0});
        // The reference is to the member, so the next call changes what an earlier caller holds.
        return record;
    }

    // The result is carved from the fixture's heap and goes away with it in TearDown; nothing
    // frees it singly.
    NGL_PREPARED_PRIMITIVE *Prepare(const std::vector<uint32_t> &primitive)
    {
        return c->PreparePrimitive(c, heap, primitive.data());
    }

    DrawContext context;
    // Borrowed from the holder above, which keeps ownership; kept as a plain pointer because each
    // slot takes the context as its first argument.
    NGL_DRAW_CONTEXT *c = nullptr;
    NGL_IMAGE_INFO view = {};
    NSLSTACKHEAP heap = nullptr;
    N3D_SURFACE_ATTRIBUTE surface = {};
    // Backing store for the vertex addresses in the record. Changing a value here moves the
    // polygon without rebuilding the record.
    std::vector<float> points;
    std::vector<uint32_t> record;
};

TEST_F(DrawGeometry, APolygonIsPreparedAndProjected)
{
    NGL_PREPARED_PRIMITIVE *p = Prepare(Polygon(0, {-1, -1, 10, 1, -1, 10, 1, 1, 10}));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->vertexCount, 3u);
    EXPECT_NEAR(p->centroid[2], 10.0f, 1e-6);
    EXPECT_NEAR(std::fabs(p->facePlane[2]), 1.0f, 1e-6);
    // The plane satisfies n . p + d = 0. For z = 10 the normal (0, 0, 1) gives d = -10 and (0, 0,
    // -1) gives d = 10, so either orientation passes as long as the two agree.
    EXPECT_NEAR(p->facePlane[3], p->facePlane[2] > 0 ? -10.0f : 10.0f, 1e-5);
    EXPECT_EQ(p->colorPairs[2].color2, 0x336699u);
    ASSERT_EQ(c->ProjectPrimitive(c, heap, p), p);
    ASSERT_EQ(p->projectedCount, 3u);
    // x * 64 / 10 + 32, y * 64 / 10 + 24.
    EXPECT_NEAR(p->projected[0], 32 - 6.4f, 1e-4);
    // Projected points are packed x, y pairs, so index 5 is the y of the third vertex: 1 * 64 / 10
    // + 24 = 30.4.
    EXPECT_NEAR(p->projected[5], 24 + 6.4f, 1e-4);
    NGL_RECT rect;
    // The bounds grow by two pixels on each side before rounding, so the left edge is 25.6 - 2 =
    // 23.6, which rounds to 24.
    EXPECT_EQ(c->GetPrimitivesRect(c, &rect, &p, 1), 0);
    EXPECT_EQ(rect.left, 24);   // round(25.6 - 2)
    EXPECT_EQ(rect.top, 16);    // round(17.6 - 2)
    EXPECT_EQ(rect.right, 40);  // round(38.4 + 2)
    EXPECT_EQ(rect.bottom, 32); // round(30.4 + 2)
}

TEST_F(DrawGeometry, CulledPrimitivesGiveTheirMemoryBack)
{
    // A zero-sized allocation serves as a marker: it yields the current top without moving it, so
    // an equal address later shows that nothing was left on the heap.
    void *top = nslStackHeapAllocate(heap, 0);
    // Collinear, through the eye, and too few vertices.
    EXPECT_EQ(Prepare(Polygon(0, {0, 0, 5, 1, 1, 5, 2, 2, 5})), nullptr);
    EXPECT_EQ(Prepare(Polygon(0, {0, 0, 5, 0, 1, 10, 0, 2, 15})), nullptr);
    EXPECT_EQ(Prepare(Polygon(0, {0, 0, 5, 1, 1, 5})), nullptr);
    const float nan = std::nanf("");
    // Comparisons with NaN are false, so a check written only as "too small, reject" would let
    // this polygon through.
    EXPECT_EQ(Prepare(Polygon(0, {0, 0, 5, nan, 1, 5, 1, 0, 5})), nullptr);
    // One check covers the four culled polygons above, since a leak from any of them would have
    // moved the top.
    EXPECT_EQ(nslStackHeapAllocate(heap, 0), top);
    // Beyond the far plane: culled by projection.
    c->SetDepthRange(c, 1.0f, 100.0f);
    NGL_PREPARED_PRIMITIVE *far = Prepare(Polygon(0, {-1, -1, 200, 1, -1, 200, 1, 1, 200}));
    // For a polygon, preparation does not look at the far plane. Depth 200 against a limit of 100
    // still yields a record, and projection turns it down.
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(c->ProjectPrimitive(c, heap, far), nullptr);
}

TEST_F(DrawGeometry, BackFacesAreCulledOnlyOnOneSidedSurfaces)
{
    // The plane's normal points at the eye side when d has that sign; a
    // vertex normal pointing away from the eye marks the back.
    const float away[3] = {0, 0, 1};
    const float toward[3] = {0, 0, -1};
    const std::vector<float> triangle = {-1, -1, 10, 1, -1, 10, 1, 1, 10};
    surface.flags = N3D_SURFACE_ONE_SIDED;
    // Both records use the same points in the same winding, so the vertex normal alone makes the
    // difference between the two results.
    NGL_PREPARED_PRIMITIVE *a = Prepare(Polygon(NGL_PRIMITIVE_HAS_NORMALS, triangle, away));
    NGL_PREPARED_PRIMITIVE *b = Prepare(Polygon(NGL_PRIMITIVE_HAS_NORMALS, triangle, toward));
    EXPECT_TRUE((a == nullptr) != (b == nullptr)) << "exactly one side is culled";
    // Clearing the flag in the shared surface is enough, because the record holds its address and
    // the flags are read when it is prepared.
    surface.flags = 0;
    EXPECT_NE(Prepare(Polygon(NGL_PRIMITIVE_HAS_NORMALS, triangle, away)), nullptr);
    EXPECT_NE(Prepare(Polygon(NGL_PRIMITIVE_HAS_NORMALS, triangle, toward)), nullptr);
}

TEST_F(DrawGeometry, PolygonsCrossingTheNearPlaneAreClippedInEdgeOrder)
{
    c->SetDepthRange(c, 5.0f, 1000.0f);
    // Only the first vertex, at z = 1, lies before the near plane at 5. Both edges that meet there
    // cross halfway, (5 - 1) / (9 - 1) = 0.5, giving (0, 0.5, 5) on the edge from the last vertex
    // and (0, 0, 5) on the edge to the second.
    NGL_PREPARED_PRIMITIVE *p = Prepare(Polygon(0, {-1, 0, 1, 1, 0, 9, 1, 1, 9}));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(c->ProjectPrimitive(c, heap, p), p);
    // Projection clips the primitive in place: one vertex goes and two crossings come in, so 3 - 1
    // + 2 = 4.
    ASSERT_EQ(p->vertexCount, 4u);
    int onPlane = 0;
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_GE(p->vertices[4 * i + 2], 5.0f);
        // The comparison is exact on purpose: crossing points must carry the near depth itself,
        // not a value interpolated close to it.
        onPlane += p->vertices[4 * i + 2] == 5.0f;
    }
    EXPECT_EQ(onPlane, 2);
    EXPECT_EQ(p->vertices[2], 5.0f) << "the edge from the last vertex comes first";
}

TEST_F(DrawGeometry, TexturedPolygonsTakeTheirBasisAndTheFarTexturesAtDepth)
{
    NGL_IMAGE_INFO nearTexture = {}, farTexture = {};
    surface.flags = N3D_SURFACE_TEXTURED;
    surface.texture = &nearTexture;
    surface.farTexture = &farTexture;
    // The quad is prepared at depth 10 and again at depth 60, one on each side of this limit, to
    // get the near and then the far texture.
    surface.nearTextureDepth = 50.0f;
    surface.farTextureShift = 1;
    surface.lightTransparency = 40;
    // A unit quad at z = 10 with (u, v) = (x, y).
    Polygon(NGL_PRIMITIVE_HAS_TEXCOORDS, {0, 0, 10, 1, 0, 10, 1, 1, 10, 0, 1, 10});
    const float uv[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    for (int i = 0; i < 4; ++i)
    {
        // Words 2 and 3 of a vertex hold u and v as float bits. For vertex 1 these are words 10
        // and 11, with the values 1 and 0.
        record[4 + 4 * i + 2] = Word(uv[2 * i]);
        record[4 + 4 * i + 3] = Word(uv[2 * i + 1]);
    }
    NGL_PREPARED_PRIMITIVE *p = Prepare(record);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->textured.texture, &nearTexture);
    EXPECT_EQ(p->transparency, 40);
    // With (u, v) = (x, y), one step in u moves one unit along x and one step in v one unit along
    // y; the origin is the point where both are zero, (0, 0, 10).
    EXPECT_NEAR(p->textured.uAxis[0], 1.0f, 1e-6);
    EXPECT_NEAR(p->textured.vAxis[1], 1.0f, 1e-6);
    EXPECT_NEAR(p->textured.origin[2], 10.0f, 1e-6);
    EXPECT_NE(p->surfaceFlags & N3D_SURFACE_TEXTURED, 0u);
    for (int i = 0; i < 4; ++i)
        points[4 * i + 2] = 60.0f;
    // The record is unchanged, but its addresses lead to the points just moved to z = 60.
    p = Prepare(record);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->textured.texture, &farTexture);
    // A shift of 1 halves the coordinates on the far texture, so one unit of u covers twice the
    // distance and the axis doubles from 1 to 2.
    EXPECT_NEAR(p->textured.uAxis[0], 2.0f, 1e-6);
    // Without a texture the primitive is drawn untextured.
    surface.farTexture = nullptr;
    p = Prepare(record);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type & NGL_PRIMITIVE_HAS_TEXCOORDS, 0u);
    EXPECT_EQ(p->surfaceFlags & N3D_SURFACE_TEXTURED, 0u);
}

// A mesh of four vertices with a raw index block.
std::vector<uint32_t> Mesh(const N3D_SURFACE_ATTRIBUTE *surface, const float *vertices, std::vector<uint32_t> block)
{
    // Six header words and eight attribute words come first, so the index block starts at word 14.
    // The vertex count is fixed at 4, and the vertices are four floats apart.
    std::vector<uint32_t> mesh = {NGL_PRIMITIVE_MESH, Word(surface), 4, 0, Word(vertices), 0};
    mesh.insert(mesh.end(), 8, 0); // attribute pairs
    mesh.insert(mesh.end(), block.begin(), block.end());
    return mesh;
}

TEST_F(DrawGeometry, MeshesKeepOnlyValidPolygonsAndSortThemFarthestFirst)
{
    const float vertices[16] = {-1, -1, 10, 0, 1, -1, 10, 0, 1, 1, 30, 0, -1, 1, 30, 0};
    // Near triangle, a polygon with an index past the vertex count, a far
    // triangle, then a count running past the block.
    const std::vector<uint32_t> block = {4 * 16, 4, 3, 0, 1, 3, 3, 0, 1, 9, 3, 2, 3, 1, 40, 0};
    std::vector<uint32_t> words = Mesh(&surface, vertices, block);
    words.insert(words.end(), {0xAAAAAAAAu, 0xBBBBBBBBu}); // beyond the block: never read as indices
    const std::vector<uint32_t> before = words;
    NGL_PREPARED_PRIMITIVE *p = Prepare(words);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(words, before) << "the caller's record is only read";
    const uint32_t *kept = p->mesh.indexBlock;
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept[1], 2u);
    // Two triangles remain: 2 header words plus 2 * (1 + 3) makes 10 words, or 40 bytes. The first
    // indices of the polygons are then at words 3 and 7.
    EXPECT_EQ(kept[0], 4u * 10);
    EXPECT_EQ(kept[3], 0u);
    EXPECT_EQ(kept[7], 2u);
    EXPECT_NEAR(p->mesh.boxMin[2], 10.0f, 0);
    EXPECT_NEAR(p->mesh.boxMax[2], 30.0f, 0);
    EXPECT_NEAR(p->centroid[2], 20.0f, 1e-5);
    ASSERT_EQ(c->ProjectPrimitive(c, heap, p), p);
    EXPECT_EQ(p->projectedCount, 4u);
    NGL_PREPARED_PRIMITIVE *list[1] = {p};
    // The block pointer is not fetched again afterwards, so the sort has to reorder the polygons
    // in place. The far triangle averages a depth of 70 / 3 = 23.3, the near one 50 / 3 = 16.7.
    EXPECT_EQ(c->SortPrimitives(c, list, 1, 3), 0);
    // The far triangle (2, 3, 1) now comes first.
    EXPECT_EQ(kept[3], 2u);
    EXPECT_EQ(kept[7], 0u);
    EXPECT_EQ(kept[0], 4u * 10);

    // A mesh wholly beyond the far plane is culled.
    c->SetDepthRange(c, 1.0f, 5.0f);
    // Unlike a polygon, a mesh is tested against the far plane during preparation: its nearest
    // vertex at 10 is already beyond 5.
    EXPECT_EQ(Prepare(words), nullptr);
}

TEST_F(DrawGeometry, SpritesPlanesAndTheExtendedPreparation)
{
    const float position[3] = {0, 0, 20};
    const float size[3] = {2, 4, 20};
    NGL_IMAGE_INFO image = {};
    image.width = image.height = 2;
    const float pivot = 1.0f;
    const std::vector<uint32_t> sprite = {NGL_PRIMITIVE_SPRITE, Word(&surface), 0, 0, Word(position), Word(size),
                                          Word(pivot), Word(pivot), 12, 0, Word(&image)};
    NGL_PREPARED_PRIMITIVE *s = Prepare(sprite);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->textured.texture, &image);
    EXPECT_EQ(s->transparency, 12);
    ASSERT_EQ(c->ProjectPrimitive(c, heap, s), s);
    EXPECT_NEAR(s->projected[0], 32.0f, 1e-5);
    NGL_RECT rect;
    c->GetPrimitivesRect(c, &rect, &s, 1);
    // The two-pixel margin applies here too: 32 - 6.4 - 2 = 23.6 rounds to 24.
    EXPECT_EQ(rect.left, 32 - 2 - 6); // one texel left of the pivot: 2 * 64 / 20 = 6.4 pixels
    const float near[3] = {2, 4, 0.5f};
    const std::vector<uint32_t> close = {NGL_PRIMITIVE_SPRITE, Word(&surface), 0, 0, Word(position), Word(near), 0, 0,
                                         0, 0, 0};
    EXPECT_EQ(Prepare(close), nullptr);

    // A floor below the eye covers the lower part of the screen.
    const float point[3] = {0, 5, 0};
    const float a[3] = {1, 0, 0};
    const float b[3] = {0, 0, 1};
    const std::vector<uint32_t> plane = {NGL_PRIMITIVE_PLANE, Word(&surface), 0, 0, Word(point), Word(a), Word(b), 0, 0};
    NGL_PREPARED_PRIMITIVE *f = Prepare(plane);
    ASSERT_NE(f, nullptr);
    EXPECT_NEAR(std::fabs(f->facePlane[1]), 1.0f, 1e-6);
    ASSERT_EQ(c->ProjectPrimitive(c, heap, f), f);
    ASSERT_GE(f->projectedCount, 3u);
    for (uint32_t i = 0; i < f->projectedCount; ++i)
        EXPECT_GE(f->projected[2 * i + 1], 24.0f);
    // Through the eye: edge-on.
    const float eye[3] = {0, 0, 0};
    const std::vector<uint32_t> edge = {NGL_PRIMITIVE_PLANE, Word(&surface), 0, 0, Word(eye), Word(a), Word(b), 0, 0};
    // A polygon through the eye is culled when prepared; an endless plane still gets a record and
    // is dropped by projection.
    NGL_PREPARED_PRIMITIVE *e = Prepare(edge);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(c->ProjectPrimitive(c, heap, e), nullptr);

    uint32_t out = 0;
    EXPECT_NE(c->PreparePrimitiveEx(c, heap, sprite.data(), &out), nullptr);
    EXPECT_EQ(out, 6u);
}

// The same fixture with the slot set of one build: the context is attached
// again under the processor word of that build.
class DrawGeometryForms : public DrawGeometry
{
protected:
    void Use(bool sse)
    {
        const uint32_t saved = nglGetProcessorType();
        // The word has to be set before attaching, since attaching chooses the slots. They stay in
        // place once the saved word is put back, so other tests see the original processor.
        SetProcessorWord(sse ? 0x1A : 0x02);
        ASSERT_EQ(c->AttachTarget(c, &view, nullptr, nullptr, nullptr), 0);
        SetProcessorWord(saved);
    }
};

TEST_F(DrawGeometryForms, TheSseBuildCullsOnlyBelow1e13)
{
    const struct
    {
        const char *name;
        std::vector<float> xyz;
        bool keptByX87;
        bool keptBySse;
    } cases[] = {
        // |d| / |centroid| about 0.005: the x87 build takes it for a plane
        // through the eye, the SSE build (against the first vertex) keeps it.
        {"almost through the eye", {0.05f, 0, 5, 0.05f, 1, 10, 0.05f, -1, 12}, false, true},
        {"through the eye", {0, 0, 5, 0, 1, 10, 0, -1, 12}, false, false},
        {"first vertex at the eye", {0, 0, 0, 1, 0, 5, 0, 1, 5}, false, false},
        {"normal of squared length 1e-28", {0, 0, 10, 1e-7f, 0, 10, 0, 1e-7f, 10}, false, false},
        {"an ordinary triangle", {-1, -1, 10, 1, -1, 10, 1, 1, 10}, true, true},
    };
    for (bool sse : {false, true})
    {
        Use(sse);
        for (const auto &k : cases)
        {
            // The marker is taken anew for each case because polygons that are kept stay on the
            // heap and move its top.
            void *top = nslStackHeapAllocate(heap, 0);
            NGL_PREPARED_PRIMITIVE *p = Prepare(Polygon(0, k.xyz));
            EXPECT_EQ(p != nullptr, sse ? k.keptBySse : k.keptByX87) << k.name << (sse ? " (SSE)" : " (x87)");
            if (p == nullptr)
            {
                EXPECT_EQ(nslStackHeapAllocate(heap, 0), top) << "a culled polygon gives its memory back";
            }
        }
    }
}

TEST_F(DrawGeometryForms, SseMeshesTakeTheBoxCentreAndABoundingRadius)
{
    const float vertices[16] = {0, 0, 10, 0, 4, 0, 10, 0, 0, 0, 10, 0, 0, 2, 14, 0};
    const std::vector<uint32_t> words = Mesh(&surface, vertices, {4 * 6, 1, 3, 0, 1, 3});
    Use(false);
    NGL_PREPARED_PRIMITIVE *average = Prepare(words);
    ASSERT_NE(average, nullptr);
    // The average runs over all four vertices, including vertex 2, which no polygon uses: x is 4 /
    // 4 = 1 and z is 44 / 4 = 11.
    EXPECT_NEAR(average->centroid[0], 1.0f, 1e-6);
    EXPECT_NEAR(average->centroid[2], 11.0f, 1e-6);
    Use(true);
    NGL_PREPARED_PRIMITIVE *box = Prepare(words);
    ASSERT_NE(box, nullptr);
    // The box runs from (0, 0, 10) to (4, 2, 14), so its centre is (2, 1, 12), exact in floating
    // point. Unlike the average, it is not pulled towards repeated vertices.
    EXPECT_EQ(box->centroid[0], 2.0f);
    EXPECT_EQ(box->centroid[1], 1.0f);
    EXPECT_EQ(box->centroid[2], 12.0f);
    EXPECT_EQ(box->spare, 0u);
    // The diagonal is sqrt(16 + 4 + 16) = 6, and half of it is 3.
    EXPECT_NEAR(box->mesh.radius, 3.0f, 1e-6) << "half the diagonal (4, 2, 4)";
}

TEST_F(DrawGeometryForms, PreparePrimitiveExReportsCastersAndDeferredLists)
{
    Use(true);
    const float onScreen[16] = {-1, -1, 10, 0, 1, -1, 10, 0, 1, 1, 10, 0, -1, 1, 10, 0};
    // At depth 10 an x of 90 lands at 90 * 64 / 10 + 32 = 608, far to the right of the 64-pixel
    // target.
    const float offScreen[16] = {90, -1, 10, 0, 92, -1, 10, 0, 92, 1, 10, 0, 90, 1, 10, 0};
    const std::vector<uint32_t> block = {4 * 6, 1, 3, 0, 1, 2};
    const struct
    {
        uint32_t rayFlags;
        uint32_t surfaceFlags;
        bool visible;
        // The word adds 1 for on screen, 2 for not a shadow caster and 4 for not deferred, so 7 is
        // a plain visible mesh. A mesh that comes to 6 has no use left and is dropped with 0
        // reported.
        uint32_t word; // 0 with a null result: dropped
    } cases[] = {
        {0x00, 0x01, true, 7},
        {0x00, 0x01, false, 0},                    // 6: dropped
        {0x11, 0x01, true, 1},                     // casts shadows, deferred
        {0x11, 0x01, false, 0},                    // ... kept although off screen
        {0x11, 0x01000001, true, 3},               // not a caster
        {0x21, 0x05000001, false, 0},              // 0x4000000: not deferred, no caster: dropped
        {0x51, 0x01, true, 5},                     // 0x40 without 0x8000000: not deferred
        {0x51, 0x08000001, true, 1},
    };
    for (const auto &k : cases)
    {
        SCOPED_TRACE(testing::Message() << "rays 0x" << std::hex << k.rayFlags << " surface 0x" << k.surfaceFlags
                                        << (k.visible ? " on screen" : " off screen"));
        c->rayParameters.rayFlags = k.rayFlags;
        surface.flags = k.surfaceFlags;
        const std::vector<uint32_t> words = Mesh(&surface, k.visible ? onScreen : offScreen, block);
        void *top = nslStackHeapAllocate(heap, 0);
        // Starting from all ones shows that the slot writes the word even when it returns null.
        uint32_t out = 0xFFFFFFFFu;
        NGL_PREPARED_PRIMITIVE *p = c->PreparePrimitiveEx(c, heap, words.data(), &out);
        // A word of 0 is ambiguous: it marks a dropped mesh, but also a deferred caster off
        // screen, which is kept. The ray flags tell these rows of the table apart.
        const bool kept = k.word != 0 || !(k.rayFlags == 0x00 || k.rayFlags == 0x21);
        EXPECT_EQ(p != nullptr, kept);
        EXPECT_EQ(out, k.word);
        if (p == nullptr)
        {
            EXPECT_EQ(nslStackHeapAllocate(heap, 0), top);
        }
    }
    // A polygon is on screen once prepared; sprites and planes report 6
    // with their record.
    c->rayParameters.rayFlags = 0;
    surface.flags = 0x01;
    uint32_t out = 0;
    EXPECT_NE(c->PreparePrimitiveEx(c, heap, Polygon(0, {-1, -1, 10, 1, -1, 10, 1, 1, 10}).data(), &out), nullptr);
    EXPECT_EQ(out, 7u);
    const float point[3] = {0, 5, 0}, a[3] = {1, 0, 0}, b[3] = {0, 0, 1};
    const std::vector<uint32_t> plane = {NGL_PRIMITIVE_PLANE, Word(&surface), 0, 0, Word(point), Word(a), Word(b), 0, 0};
    EXPECT_NE(c->PreparePrimitiveEx(c, heap, plane.data(), &out), nullptr);
    // For a plane 6 comes with a record, whereas a mesh with 6 is dropped, so callers must test
    // the pointer and not the word alone.
    EXPECT_EQ(out, 6u);
}

TEST_F(DrawGeometryForms, SseModulationScalesTheTexelColourOfTexturedRecords)
{
    Use(true);
    NGL_COLOR_PAIR pairs[1] = {{0x00FF8040, 0x00102030}};
    NGL_PREPARED_PRIMITIVE record = {};
    record.type = NGL_PRIMITIVE_HAS_TEXCOORDS;
    record.vertexCount = 1;
    record.colorPairs = pairs;
    // Bytes 0 to 2 scale blue, green and red; bytes 4 to 6 are added to colour 2. A scale of 255
    // leaves a channel unchanged because of the + 1.
    const uint8_t modulation[8] = {127, 255, 63, 0, 1, 2, 3, 0};
    EXPECT_EQ(c->ModulatePrimitive(c, &record, modulation, 128), 0);
    EXPECT_EQ(record.transparency, 128);
    // Colour 1: c * (scale + 1) >> 8 per channel; colour 2 also gets the add.
    EXPECT_EQ(pairs[0].color1, 0x003F8020u);
    // Blue is (0x30 * 128 >> 8) + 1 = 0x19, green 0x20 + 2 = 0x22 and red (0x10 * 64 >> 8) + 3 =
    // 7.
    EXPECT_EQ(pairs[0].color2, 0x00072219u);
    // Untextured: colour 1 (the transmission) is left alone.
    record.type = 0;
    // The first call changed the pairs in place, so the colour is restored before the untextured
    // run.
    pairs[0].color1 = 0x00FF8040;
    EXPECT_EQ(c->ModulatePrimitive(c, &record, modulation, 0), 0);
    EXPECT_EQ(pairs[0].color1, 0x00FF8040u);
}

TEST(TextureBasisSse, NearDegenerateEdgesBelow1e13AreReplaced)
{
    const float p0[4] = {0, 0, 10, 0}, p1[4] = {1, 0, 10, 0}, p2[4] = {0, 1, 10, 0};
    // The first edge's coordinates differ by 1e-15: degenerate for the SSE
    // build (below 1e-13), not for the x87 build (above 2^-63).
    const float coords[6] = {0, 0, 1e-15f, 0, 0, 1};
    float origin[4], u[4], v[4];
    nglTextureBasis(p0, p1, p2, coords, origin, u, v, true);
    // The second edge (0, 1, 0) turned by a quarter lies along x with length 1. Its sign depends
    // on the direction of the turn, so only the magnitude is checked.
    EXPECT_NEAR(std::fabs(u[0]), 1.0f, 1e-6) << "the second edge turned a quarter serves";
    nglTextureBasis(p0, p1, p2, coords, origin, u, v, false);
    // Here the tiny difference is divided by, and 1 / 1e-15 gives an axis about 1e15 long.
    EXPECT_GT(std::fabs(u[0]), 1e14f);
}

} // namespace
