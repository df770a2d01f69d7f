// Draw-image lists: folding the list's transformation and transparency into
// each draw, re-basing stored geometry when the arrays grow, batching by
// the underlying image for paint contexts, and the triangle lists given to
// a 3D render buffer.
#include "common/kovaragl/kgl_area_allocator.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_draw_render_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context.h"
#include "common/kovaragl/kgl_paint_parameter_context.h"
#include "image_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace KovaraGL;
using kgl_test::Info;

namespace {

// A paint target that records the sizes and images of DrawImages calls.
class BatchRecorder : public KGLPaintParameterContext
{
public:
    struct Call
    {
        uint32_t count;
        std::vector<KGLImageObject *> images;
        std::vector<KGLImageRect> clips;
    };
    std::vector<Call> calls;

    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, int32_t) override { return 0; }
    int FillPolygon(const float *, uint32_t, uint32_t, double, int32_t) override { return 0; }
    int DrawImage(const KGLPaintParam &, KGLImageObject *, const KGLImageRect *) override { return 0; }
    int DrawImages(uint32_t count, const KGLPaintParam *, KGLImageObject *const *pImages,
                   const KGLImageRect *pClips) override
    {
        // The arrays are copied because the test reads them after Paint has returned, when the
        // caller's storage may have changed.
        calls.push_back({count, std::vector<KGLImageObject *>(pImages, pImages + count),
                         std::vector<KGLImageRect>(pClips, pClips + count)});
        return 0;
    }
    int Flush() override { return 0; }
    int Finish() override { return 0; }
};

// A render buffer that keeps every triangle list it is given.
class RenderRecorder : public KGLImageDrawRenderBuffer
{
public:
    struct List
    {
        const KGLImageDrawMaterial *pMaterial;
        uint32_t kind;
        uint32_t triangles;
        bool normals;
        // Positions take four floats a vertex and texture coordinates two. The vertex count is not
        // kept by itself; it is positions.size() / 4.
        std::vector<float> positions, uv;
        // Colours are stored in pairs, the multiply colour first and the add colour second, so
        // vertex v has them at 2v and 2v + 1.
        std::vector<uint32_t> colors, indices;
    };
    KGLImageDrawMaterial material{nullptr, 0, 0};
    // When false, the request for a material is still logged but answered with null.
    bool haveMaterial = true;
    std::vector<KGLImageObject *> materialImages;
    std::vector<uint64_t> materialFlags;
    std::vector<List> lists;

    const KGLImageDrawMaterial *GetImageDrawMaterial(bool *, KGLImageObject *pImage, uint64_t paintFlags, uint64_t,
                                                     uint64_t) override
    {
        // The request is logged before the answer is chosen, so the number of entries equals the
        // number of material lookups, which is one per batch in these tests.
        materialImages.push_back(pImage);
        materialFlags.push_back(paintFlags);
        return haveMaterial ? &material : nullptr;
    }
    int AddIndexedTriangleList(const KGLImageDrawMaterial *pMaterial, uint32_t kind, uint32_t countTriangle,
                               uint32_t countVertex, const float *pPositions, const float *pNormals,
                               const float *pTexCoords, const uint32_t *pColors, const uint32_t *pIndices) override
    {
        // Normals are reduced to whether a pointer was given. The other arrays are copied at their
        // full length, so they must hold countVertex or countTriangle elements times their stride.
        lists.push_back({pMaterial, kind, countTriangle, pNormals != nullptr,
                         std::vector<float>(pPositions, pPositions + 4 * countVertex),
                         std::vector<float>(pTexCoords, pTexCoords + 2 * countVertex),
                         std::vector<uint32_t>(pColors, pColors + 2 * countVertex),
                         std::vector<uint32_t>(pIndices, pIndices + 3 * countTriangle)});
        return 0;
    }
};

// An image with its own pixel buffer, plus references to rectangles of it. Parts of one sheet
// share an underlying image and so can be batched together, while two sheets cannot.
struct Sheet
{
    KGLSmartImage root;
    // Declared after root so that the references are destroyed before the image they refer to.
    std::vector<std::unique_ptr<KGLImageObject>> parts;

    explicit Sheet(int32_t w = 64, int32_t h = 64)
    {
        KGLImageInfo info = Info(formatARGB, 32, w, h);
        root.CreateBuffer(&info, 0, 1, 0);
    }
    // The sheet keeps ownership and the caller gets a plain pointer. It stays valid when the
    // vector grows, because only the unique_ptr moves and not the object. It must not be used
    // after the sheet is gone.
    KGLImageObject *Part(int32_t x, int32_t y, int32_t w, int32_t h)
    {
        KGLImageRect r(x, y, w, h);
        parts.emplace_back(root.NewReference(&r, 0, 0));
        return parts.back().get();
    }
};

// The third column holds the shift, a13 for x and a23 for y.
KGLAffine Translation(float x, float y)
{
    KGLAffine a;
    a.SetIdentity();
    a.a13 = x;
    a.a23 = y;
    return a;
}

} // namespace

TEST(DrawImageParamList, AddFoldsTranslationAndTransparency)
{
    Sheet sheet(16, 8);
    KGLDrawImageParamList list;
    EXPECT_TRUE(list.IsEmpty());
    KGLPaintParam p;
    p.ptPaint = KGLPoint(3, 4);
    p.nTransparency = 128;
    p.rgbColorParam = 0x11223344u;
    p.zOrder = 2.5f;
    p.nReserved = 7;

    // A null image is not an error: the call returns 0 and leaves the list as it was, so the entry
    // indices below start at the next call.
    ASSERT_EQ(list.AddDrawImage(p, nullptr, nullptr), 0);
    EXPECT_TRUE(list.IsEmpty()); // a null image adds nothing

    // Identity: the position alone moves, no affine is stored.
    ASSERT_EQ(list.AddDrawImage(p, &sheet.root, nullptr), 0);
    // Translated by 0.6: the nearest whole pixel, or 0.6 in 16.16.
    list.SetTransformation(Translation(0.6f, -0.6f));
    list.SetTransparency(128);
    ASSERT_EQ(list.AddDrawImage(p, &sheet.root, nullptr), 0);
    KGLPaintParam fixed = p;
    // With this flag the position is in 16.16 units, so the 3 and 4 taken over from p are tiny
    // fractions of a pixel here and not whole pixels.
    fixed.nFlags = paintFixedPosition;
    const KGLImageRect clip(2, 1, 5, 6);
    ASSERT_EQ(list.AddDrawImage(fixed, &sheet.root, &clip), 0);

    ASSERT_EQ(list.GetCount(), 3u);
    const KGLPaintParam *e = list.GetEntries();
    EXPECT_EQ(e[0].pAffine, nullptr);
    EXPECT_EQ(e[0].ptPaint.x, 3);
    EXPECT_EQ(e[0].ptPaint.y, 4);
    EXPECT_EQ(e[0].nTransparency, 128u);
    EXPECT_EQ(e[1].pAffine, nullptr);
    // 3 + 0.6 = 3.6 rounds to 4, and 4 - 0.6 = 3.4 rounds to 3. Truncation would give 3 for x.
    EXPECT_EQ(e[1].ptPaint.x, 4);
    EXPECT_EQ(e[1].ptPaint.y, 3);
    // Transparency runs from 0, opaque, to 256, invisible. What stays visible multiplies: 128/256
    // times 128/256 leaves 64/256, which is a transparency of 192.
    EXPECT_EQ(e[1].nTransparency, 192u);
    // 0.6 x 65536 = 39321.6, rounded to 39322. The shift is scaled to 16.16 before rounding, so
    // the fraction is kept.
    EXPECT_EQ(e[2].ptPaint.x, 3 + 39322);
    EXPECT_EQ(e[2].ptPaint.y, 4 - 39322);
    EXPECT_EQ(e[2].rgbColorParam, 0x11223344u);
    EXPECT_EQ(e[2].zOrder, 2.5f);
    EXPECT_EQ(e[2].nReserved, 7u);
    // Clips: the whole image when none is given.
    EXPECT_EQ(list.GetClips()[0].w, 16);
    EXPECT_EQ(list.GetClips()[0].h, 8);
    EXPECT_EQ(list.GetClips()[2].x, 2);
    EXPECT_EQ(list.GetClips()[2].h, 6);
}

TEST(DrawImageParamList, TransparencyRules)
{
    KGLDrawImageParamList list;
    EXPECT_EQ(list.GetTransparency(), 0u);
    // Setting clamps to 256, and appending combines with the current value instead of replacing
    // it, so the order of these calls matters.
    list.SetTransparency(300);
    EXPECT_EQ(list.GetTransparency(), 256u);
    list.SetTransparency(128);
    list.AppendTransparency(128);
    EXPECT_EQ(list.GetTransparency(), 192u);
    // Once one factor is fully transparent nothing is left to see, whatever the other was.
    list.AppendTransparency(256);
    EXPECT_EQ(list.GetTransparency(), 256u);
}

TEST(DrawImageParamList, AffinesComposeListAfterParam)
{
    Sheet sheet;
    KGLDrawImageParamList list;
    KGLAffine scale;
    scale.SetIdentity();
    scale.a11 = 2.0f;
    scale.a22 = 2.0f;
    list.SetTransformation(scale);
    list.AppendTransformation(Translation(1.0f, 0.0f)); // applied first
    KGLPaintParam p;
    p.nFlags = paintFixedPosition;
    p.ptPaint = KGLPoint(65536 * 3, 65536);
    ASSERT_EQ(list.AddDrawImage(p, &sheet.root, nullptr), 0);
    const KGLPaintParam &e = list.GetEntries()[0];
    ASSERT_NE(e.pAffine, nullptr);
    // The position is folded into the stored affine and then zeroed. If it stayed in ptPaint as
    // well, the shift would be applied twice.
    EXPECT_EQ(e.ptPaint.x, 0);
    EXPECT_EQ(e.ptPaint.y, 0);
    // (0, 0) -> param (3, 1) -> list translation (4, 1) -> scale (8, 2).
    EXPECT_FLOAT_EQ(e.pAffine->a11, 2.0f);
    // The position 65536 x 3 is read as 3.0. The list's shift of 1 makes it 4 and the scale
    // doubles it to 8; composing in the other order would give a different shift.
    EXPECT_FLOAT_EQ(e.pAffine->a13, 8.0f);
    EXPECT_FLOAT_EQ(e.pAffine->a23, 2.0f);
}

TEST(DrawImageParamList, GrowthRebasesAffinesAndVertices)
{
    Sheet sheet;
    KGLDrawImageParamList list;
    KGLAffine rotate;
    rotate.SetIdentity();
    // With a12 at 1, y is added to x. The value is there to show that the linear part survives
    // while the position is folded into a13.
    rotate.a12 = 1.0f;
    // A hundred entries make the list's arrays grow while earlier entries already point into them.
    // Each pointer has to follow its array to the new storage.
    for (int i = 0; i < 100; ++i)
    {
        KGLPaintParam p;
        p.nFlags = paintPolygonShaped;
        // The points and the affine are locals of the loop body, so the list must copy them. The
        // checks run in a second loop, after these locals are gone and the growth is over.
        const float points[6] = {float(i), 0, float(i), 1, float(i) + 1, 1};
        p.pVertices = points;
        p.countVertex = 3;
        p.ptPaint = KGLPoint(i, 0);
        KGLAffine own = rotate;
        if (i % 2 == 0)
            p.pAffine = &own;
        ASSERT_EQ(list.AddDrawImage(p, &sheet.root, nullptr), 0);
    }
    for (int i = 0; i < 100; ++i)
    {
        const KGLPaintParam &e = list.GetEntries()[i];
        ASSERT_NE(e.pVertices, nullptr);
        ASSERT_EQ(e.countVertex, 3u);
        EXPECT_EQ(e.pVertices[0], float(i));
        EXPECT_EQ(e.pVertices[4], float(i) + 1);
        // Even entries had an affine and got their position folded into a13. Odd entries had none,
        // so they keep a null pointer and the plain position, which shows that re-basing must
        // leave null alone.
        if (i % 2 == 0)
        {
            ASSERT_NE(e.pAffine, nullptr);
            EXPECT_EQ(e.pAffine->a13, float(i));
            EXPECT_EQ(e.pAffine->a12, 1.0f);
        }
        else
        {
            EXPECT_EQ(e.pAffine, nullptr);
            EXPECT_EQ(e.ptPaint.x, i);
        }
    }
    // Without the polygon flag no vertices are kept.
    KGLPaintParam plain;
    const float points[6] = {0, 0, 1, 0, 1, 1};
    plain.pVertices = points;
    plain.countVertex = 3;
    ASSERT_EQ(list.AddDrawImage(plain, &sheet.root, nullptr), 0);
    // Both the pointer and the count are cleared, so a reader that looks at either one treats the
    // entry as a plain rectangle.
    EXPECT_EQ(list.GetEntries()[100].pVertices, nullptr);
    EXPECT_EQ(list.GetEntries()[100].countVertex, 0u);
}

TEST(DrawImageParamList, BatchesByReferenceImageThroughPaintContext)
{
    Sheet atlas;
    Sheet other(8, 8);
    KGLDrawImageParamList list;
    // Starts at a value that cannot be mistaken for a result, so the check below proves that an
    // empty list still writes the output.
    uint32_t last = 99;
    EXPECT_EQ(list.CountBatches(&last), 0u);
    EXPECT_EQ(last, 0u);
    KGLPaintParam p;
    KGLImageObject *a = atlas.Part(0, 0, 8, 8);
    KGLImageObject *b = atlas.Part(8, 0, 8, 8);
    ASSERT_EQ(list.AddDrawImage(p, a, nullptr), 0);
    ASSERT_EQ(list.AddDrawImage(p, b, nullptr), 0);
    ASSERT_EQ(list.AddDrawImage(p, atlas.Part(16, 0, 8, 8), nullptr), 0);
    ASSERT_EQ(list.AddDrawImage(p, &other.root, nullptr), 0);
    // The three atlas parts in a row form one batch and the other sheet a second. The output is
    // the size of the last batch, here 1.
    EXPECT_EQ(list.CountBatches(&last), 2u);
    EXPECT_EQ(last, 1u);

    // The test keeps a plain pointer to read the records and does not delete the recorder, so the
    // reads have to happen while the context is alive.
    auto *pRecorder = new BatchRecorder;
    KGLPaintContext context(pRecorder, true);
    ASSERT_EQ(list.Paint(&context), 0);
    ASSERT_EQ(pRecorder->calls.size(), 2u);
    EXPECT_EQ(pRecorder->calls[0].count, 3u);
    // Batches are split by the underlying image, but the target receives the original parts, since
    // their clips are relative to the part.
    EXPECT_EQ(pRecorder->calls[0].images[1], b);
    EXPECT_EQ(pRecorder->calls[1].count, 1u);
    EXPECT_EQ(pRecorder->calls[1].images[0], &other.root);
    EXPECT_EQ(list.Paint(nullptr), 3);

    // Appended lists keep the order and take the other list's state on top.
    KGLDrawImageParamList outer;
    // The transformation is set before appending because it is folded into the entries as they
    // arrive. The positions were 0, so they become 10.
    outer.SetTransformation(Translation(10.0f, 0.0f));
    ASSERT_EQ(list.AppendTo(&outer), 0);
    ASSERT_EQ(outer.GetCount(), 4u);
    EXPECT_EQ(outer.GetEntries()[3].ptPaint.x, 10);
    EXPECT_EQ(outer.GetImages()[1], b);
    EXPECT_EQ(outer.CountBatches(nullptr), 2u);
}

TEST(DrawImageParamList, RenderToBuildsFansPerBatch)
{
    Sheet atlas;
    KGLDrawImageParamList list;
    KGLImageObject *a = atlas.Part(16, 8, 10, 6);
    KGLImageObject *b = atlas.Part(32, 40, 8, 8);

    KGLPaintParam quad;
    quad.nFlags = paintWithZOrder | paintApplyColorMul;
    quad.ptPaint = KGLPoint(100, 200);
    quad.zOrder = 0.5f;
    quad.rgbColorParam = 0x80102030u;
    // The multiply alpha becomes 255 - 64 = 191, or 0xBF, and replaces the 0x80 of the colour
    // parameter.
    quad.nTransparency = 64;
    const KGLImageRect clip(1, 2, 4, 3);
    ASSERT_EQ(list.AddDrawImage(quad, a, &clip), 0);

    KGLPaintParam poly;
    poly.nFlags = paintPolygonShaped | paintFixedPosition | paintApplyColorAdd;
    poly.ptPaint = KGLPoint(65536 * 2, 0);
    poly.rgbColorParam = 0xFF804020u;
    poly.nTransparency = 128;
    const float pentagon[10] = {0, 0, 0, 2, 1, 3, 2, 2, 2, 0};
    poly.pVertices = pentagon;
    poly.countVertex = 5;
    ASSERT_EQ(list.AddDrawImage(poly, b, nullptr), 0);
    // Too few vertices: no fan.
    KGLPaintParam line = poly;
    line.countVertex = 2;
    ASSERT_EQ(list.AddDrawImage(line, b, nullptr), 0);

    RenderRecorder buffer;
    // The two flag words differ from each other so that the exclusion masks tried further down can
    // be told apart.
    buffer.material.nFlags = 0x10;
    buffer.material.nFlags2 = 0x1;
    ASSERT_EQ(list.RenderTo(&buffer, 0, 0), 0);
    ASSERT_EQ(buffer.lists.size(), 1u);
    ASSERT_EQ(buffer.materialImages.size(), 1u);
    EXPECT_EQ(buffer.materialImages[0], a->GetReferenceImage(nullptr, 0));
    // There is one lookup for the batch, made with the flags of its first entry. The pentagon has
    // other flags but shares that material.
    EXPECT_EQ(buffer.materialFlags[0], quad.nFlags);
    const RenderRecorder::List &l = buffer.lists[0];
    EXPECT_EQ(l.pMaterial, &buffer.material);
    EXPECT_EQ(l.kind, 3u);
    EXPECT_FALSE(l.normals);
    // A fan of n vertices has n - 2 triangles: 2 for the quad and 3 for the pentagon. The
    // two-point entry adds neither triangles nor vertices, hence 4 + 5 = 9 vertices.
    ASSERT_EQ(l.triangles, 2u + 3u);
    ASSERT_EQ(l.positions.size(), 4u * 9u);
    // Both fans turn around their own first vertex, 0 for the quad and 4 for the pentagon. Indices
    // count from the start of the shared list, so the second fan is offset by the quad's four
    // vertices.
    const std::vector<uint32_t> indices = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7, 4, 7, 8};
    EXPECT_EQ(l.indices, indices);
    // The quad (0, 0), (0, h), (w, h), (w, 0) of the clip, moved by ptPaint,
    // at the z order; texture coordinates offset by place and clip.
    const float quadPos[16] = {100, 200, 0.5f, 0, 100, 203, 0.5f, 0, 104, 203, 0.5f, 0, 104, 200, 0.5f, 0};
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(l.positions[i], quadPos[i]) << i;
    // The part lies at (16, 8) and the clip starts at (1, 2) inside it, giving (17, 10). Adding
    // the clip's 4 by 3 gives (21, 13). The values are pixels, not fractions of the image.
    const float quadUV[8] = {17, 10, 17, 13, 21, 13, 21, 10};
    for (int i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(l.uv[i], quadUV[i]) << i;
    // Multiply colour: the colour with alpha 255 - t; no add colour.
    EXPECT_EQ(l.colors[0], 0xBF102030u);
    EXPECT_EQ(l.colors[1], 0u);
    // The pentagon: 16.16 position, no z order, its own points as texture
    // coordinates past the place of b.
    EXPECT_FLOAT_EQ(l.positions[16 + 8], 3.0f); // vertex (1, 3) at x + 2
    EXPECT_FLOAT_EQ(l.positions[16 + 9], 3.0f);
    EXPECT_FLOAT_EQ(l.positions[16 + 10], 0.0f);
    EXPECT_FLOAT_EQ(l.uv[8 + 4], 33.0f);
    EXPECT_FLOAT_EQ(l.uv[8 + 5], 43.0f);
    // White multiply with alpha 127; the add colour halved per channel.
    EXPECT_EQ(l.colors[8], 0x7FFFFFFFu);
    EXPECT_EQ(l.colors[9], 0x7F402010u);

    // The exclusion masks drop the batch.
    RenderRecorder excluded;
    excluded.material = buffer.material;
    // A batch is dropped when a mask shares a bit with the material's matching flag word. Dropping
    // is not a failure, so the result is still 0.
    ASSERT_EQ(list.RenderTo(&excluded, 0x10, 0), 0);
    ASSERT_EQ(list.RenderTo(&excluded, 0, 0x1), 0);
    EXPECT_TRUE(excluded.lists.empty());
    // These masks are non-zero but share no bit with 0x10 and 0x1, so the batch goes through.
    ASSERT_EQ(list.RenderTo(&excluded, 0x20, 0x2), 0);
    EXPECT_EQ(excluded.lists.size(), 1u);
    // So does a missing material.
    RenderRecorder none;
    none.haveMaterial = false;
    ASSERT_EQ(list.RenderTo(&none, 0, 0), 0);
    EXPECT_TRUE(none.lists.empty());
}

TEST(DrawImageParamList, RenderToSplitsBatchesAndAppliesAffines)
{
    Sheet first;
    Sheet second(32, 32);
    KGLDrawImageParamList list;
    // A shift by zero keeps the list's transformation neutral, so the expected numbers come from
    // the affine of the parameter.
    list.SetTransformation(Translation(0.0f, 0.0f));
    KGLAffine scale;
    scale.SetIdentity();
    scale.a11 = 2.0f;
    KGLPaintParam p;
    p.pAffine = &scale;
    p.ptPaint = KGLPoint(5, 0);
    // The top of the range is the edge case: 255 - 256 would be negative, so the alpha has to be
    // held at 0 instead of wrapping to 0xFF.
    p.nTransparency = 256;
    p.nFlags = paintApplyColorAdd;
    p.rgbColorParam = 0xFFFFFFFFu;
    ASSERT_EQ(list.AddDrawImage(p, first.Part(0, 0, 2, 2), nullptr), 0);
    ASSERT_EQ(list.AddDrawImage(p, &second.root, nullptr), 0);
    RenderRecorder buffer;
    ASSERT_EQ(list.RenderTo(&buffer, 0, 0), 0);
    ASSERT_EQ(buffer.lists.size(), 2u);
    // (2, 2) scaled by 2 in x, then moved by 5.
    EXPECT_FLOAT_EQ(buffer.lists[0].positions[8], 9.0f);
    EXPECT_FLOAT_EQ(buffer.lists[0].positions[9], 2.0f);
    // Invisible: multiply alpha 0.
    EXPECT_EQ(buffer.lists[0].colors[0], 0x00FFFFFFu);
    // Six indices are one quad, so the second list holds its own geometry and none of the first
    // batch.
    EXPECT_EQ(buffer.lists[1].indices.size(), 6u);
    EXPECT_EQ(buffer.materialImages[1], &second.root);
}

TEST(DrawImageParamList, ClearKeepsScratchStorage)
{
    Sheet sheet;
    KGLDrawImageParamList list;
    KGLPaintParam p;
    // Twenty quads from one sheet make a single batch of 80 vertices, 40 triangles and 120
    // indices, which are the lower limits used for the capacities below.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(list.AddDrawImage(p, sheet.Part(i, 0, 4, 4), nullptr), 0);
    RenderRecorder buffer;
    ASSERT_EQ(list.RenderTo(&buffer, 0, 0), 0);
    ASSERT_EQ(buffer.lists.size(), 1u);
    EXPECT_EQ(buffer.lists[0].triangles, 40u);
    const uint32_t positions = list.GetRenderPositionCapacity();
    const uint32_t indices = list.GetRenderIndexCapacity();
    EXPECT_GE(positions, 80u);
    EXPECT_GE(indices, 120u);
    // Clearing drops the entries but not the render arrays, so a list refilled for the next frame
    // need not allocate them again.
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.CountBatches(nullptr), 0u);
    EXPECT_EQ(list.GetRenderPositionCapacity(), positions);
    EXPECT_EQ(list.GetRenderIndexCapacity(), indices);
    ASSERT_EQ(list.RenderTo(&buffer, 0, 0), 0);
    // Rendering the empty list succeeds without adding a list; the one counted here is from the
    // first call.
    EXPECT_EQ(buffer.lists.size(), 1u);
}

TEST(DrawImageParamList, PaintsAtlasSpritesLikeDirectDraws)
{
    KGLImage sprites[2];
    for (uint32_t s = 0; s < 2; ++s)
    {
        ASSERT_EQ(sprites[s].CreateImage(5 + s, 4, formatARGB, 32, 0, 1, 0), 0);
        // Red holds the sprite, green the row and blue the column, so a misplaced pixel changes
        // the colour. Red is 0 or 1, far from the 0x80 of the background used later.
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 5 + s; ++x)
                sprites[s].SetPixelColor(x, y, 0xFF000000u | (s << 16) | (y << 8) | (x * 16 + 1));
    }
    KGLImageObject *images[] = {&sprites[0], &sprites[1]};
    KGLBuildAtlasParam atlasParam;
    atlasParam.flags = 0;
    atlasParam.nMargin = 1;
    atlasParam.sizeAtlasMin = KGLSize(0, 0);
    atlasParam.sizeAtlasMax = KGLSize(256, 256);
    uint32_t placed = 0;
    // After this call both sprites share one underlying image, which is why the list below counts
    // a single batch of two. The atlas belongs to the test and is deleted at the end.
    KGLImage *pAtlas = KGLImageObject::BuildAtlas(images, 2, &atlasParam, &placed, nullptr);
    ASSERT_NE(pAtlas, nullptr);
    ASSERT_EQ(placed, 2u);

    KGLDrawImageParamList list;
    list.SetTransformation(Translation(2.0f, 1.0f));
    KGLPaintParam params[2];
    params[1].ptPaint = KGLPoint(10, 3);
    params[1].nTransparency = 64;
    const KGLImageRect clip(1, 1, 3, 2);
    ASSERT_EQ(list.AddDrawImage(params[0], &sprites[0], nullptr), 0);
    ASSERT_EQ(list.AddDrawImage(params[1], &sprites[1], &clip), 0);
    uint32_t last = 0;
    EXPECT_EQ(list.CountBatches(&last), 1u);
    EXPECT_EQ(last, 2u);

    KGLImage batched, direct;
    ASSERT_EQ(batched.CreateImage(24, 12, formatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(direct.CreateImage(24, 12, formatARGB, 32, 0, 1, 0), 0);
    {
        KGLPaintContext context;
        ASSERT_EQ(context.AttachTargetImage(&batched, nullptr, nullptr), 0);
        ASSERT_EQ(context.FillClearTarget(0xFF808080u, clearTargetColor), 0);
        ASSERT_EQ(list.Paint(&context), 0);
        ASSERT_EQ(context.Finish(), 0);
        context.DetachTargetImage();
    }
    {
        KGLPaintContext context;
        ASSERT_EQ(context.AttachTargetImage(&direct, nullptr, nullptr), 0);
        ASSERT_EQ(context.FillClearTarget(0xFF808080u, clearTargetColor), 0);
        KGLPaintParam moved[2] = {params[0], params[1]};
        // The list's shift of (2, 1) is added by hand: (0, 0) becomes (2, 1), and (10, 3) becomes
        // (12, 4). The list holds its own copies, so params is still unshifted here.
        moved[0].ptPaint = KGLPoint(2, 1);
        moved[1].ptPaint = KGLPoint(12, 4);
        ASSERT_EQ(context.DrawImage(moved[0], &sprites[0], nullptr), 0);
        ASSERT_EQ(context.DrawImage(moved[1], &sprites[1], &clip), 0);
        ASSERT_EQ(context.Finish(), 0);
        context.DetachTargetImage();
    }
    uint32_t painted = 0;
    for (uint32_t y = 0; y < 12; ++y)
        for (uint32_t x = 0; x < 24; ++x)
        {
            uint32_t a = 0, b = 0;
            batched.GetPixelColor(&a, x, y);
            direct.GetPixelColor(&b, x, y);
            EXPECT_EQ(a, b) << x << "," << y;
            painted += a != 0xFF808080u;
        }
    // 5 x 4 pixels of the first sprite and 3 x 2 of the clipped second one, which do not overlap.
    // Without this count, two targets left blank would compare as equal and pass.
    EXPECT_EQ(painted, 5u * 4u + 3u * 2u);
    delete pAtlas;
}
