// The mesh-warp filter: its grid, the effectors' frame step, direct and
// buffer drawing, the bounds of given vertices and its saved body.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_mesh_warp.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "threed/render/kgl_standard_render_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace KovaraGL;
using kglx_test::FixedStream;
using kglx_test::SpriteTestRenderer;
using Point = KGLSpriteFilterMeshWarp::Point;

namespace {

// Moves every destination vertex by (5, 5) and never finishes.
class MoveEffector : public KGLSpriteFilterMeshWarp::Effector
{
public:
    // False means not finished, which keeps the effector in the filter's list after the step; the
    // plain base Effector ends at its first step instead.
    bool Update(KGLSprite *, KGLSpriteFilterMeshWarp *, uint32_t) override { return false; }
    void Apply(KGLSpriteFilterMeshWarp *, Point *pVertices, const Point *, int32_t nColumns, int32_t nRows) override
    {
        // A grid of cells has one more point than cells each way, so 4 by 2 cells give 5 * 3 = 15
        // points. Edge points are moved too, so any edge that stays in place was held there by the
        // filter and not by this effector.
        for (int32_t i = 0; i < (nColumns + 1) * (nRows + 1); ++i)
            pVertices[i].x += 5, pVertices[i].y += 5;
    }
};

// Copies the points out, so a snapshot taken before UpdateFrame or ResetMesh keeps its values when
// the filter rewrites its mesh. Both arrays have GetPointCount points.
std::vector<Point> PointsOf(const KGLSpriteFilterMeshWarp &filter, bool bSource = false)
{
    const Point *p = bSource ? filter.GetSourceCoordinates() : filter.GetVertices();
    return std::vector<Point>(p, p + filter.GetPointCount());
}

// Compares floats exactly, with no tolerance. That works here because the compared arrays are
// either copied or built by the same steps from the same division and size.
bool Same(const std::vector<Point> &a, const std::vector<Point> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y)
            return false;
    return true;
}

// Lists the pixels row by row. The result of GetPixel is not checked, and as v starts at zero a
// pixel that could not be read shows up as 0 in the comparison.
std::vector<uint32_t> Pixels(KGLImageObject &image)
{
    std::vector<uint32_t> pixels;
    const int32_t w = image.GetWidth(), h = image.GetHeight();
    for (int32_t i = 0; i < w * h; ++i)
    {
        uint32_t v = 0;
        image.GetPixel(&v, i % w, i / w);
        pixels.push_back(v);
    }
    return pixels;
}

// Fills an opaque picture in which every colour byte depends on the pixel's index; index 1 gives
// 0xFF0D071D. The blue factor 29 is odd, so 256 pixels in a row all differ, and a pixel drawn in
// the wrong place shows. An ASSERT that fails here leaves only this helper, not the calling test.
void MakeRamp(KGLImage &image, int32_t w, int32_t h)
{
    ASSERT_EQ(image.CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    for (int32_t i = 0; i < w * h; ++i)
    {
        const uint32_t v = 0xFF000000 | ((i * 13 % 256) << 16) | ((i * 7 % 256) << 8) | (i * 29 % 256);
        ASSERT_EQ(image.SetPixel(i % w, i / w, &v), 0);
    }
}

// The caller owns the returned filter and has to delete it. SetDivision is checked with EXPECT
// because ASSERT returns without a value and cannot be used in a function that returns one.
KGLSpriteFilterMeshWarp *Grid(int32_t cols, int32_t rows, int32_t w, int32_t h)
{
    auto *pFilter = new KGLSpriteFilterMeshWarp;
    EXPECT_EQ(pFilter->SetDivision(cols, rows), 0);
    pFilter->SetSize(w, h);
    return pFilter;
}

} // namespace

TEST(SpriteFilterMeshWarp, RegularGridAndDivisions)
{
    std::unique_ptr<KGLSpriteFilterMeshWarp> pFilter(Grid(4, 2, 200, 100));
    ASSERT_EQ(pFilter->GetPointCount(), 15u);
    const std::vector<Point> source = PointsOf(*pFilter, true);
    for (int j = 0; j <= 2; ++j)
        for (int k = 0; k <= 4; ++k)
        {
            // A row holds 5 points, hence the index j * 5 + k. The steps are 200 / 4 and 100 / 2,
            // both 50, which floats hold exactly.
            EXPECT_EQ(source[j * 5 + k].x, 50.0f * k);
            EXPECT_EQ(source[j * 5 + k].y, 50.0f * j);
        }
    // A fresh mesh is the identity warp: each destination vertex lies on its source point.
    EXPECT_TRUE(Same(PointsOf(*pFilter), source));
    EXPECT_TRUE(pFilter->IsDrawingFilter());
    EXPECT_TRUE(pFilter->IsKeepEdges());

    // Divisions outside 0..1024 are refused and change nothing.
    for (auto [c, r] : {std::pair{-1, 2}, std::pair{4, -1}, std::pair{1025, 1}, std::pair{1, 5000}})
    {
        // Each pair has just one bad number, so columns and rows must each be checked at both ends
        // of the range. A refusal returns 1 and leaves the old 4 by 2 division and its 15 points.
        EXPECT_EQ(pFilter->SetDivision(c, r), 1);
        int32_t cols = 0, rows = 0;
        pFilter->GetDivision(&cols, &rows);
        EXPECT_EQ(cols, 4);
        EXPECT_EQ(rows, 2);
        EXPECT_EQ(pFilter->GetPointCount(), 15u);
    }
    // Both limits are allowed values: 1024 columns and 0 rows give 1025 * 1 points, a single line
    // of points without any cell.
    EXPECT_EQ(pFilter->SetDivision(1024, 0), 0);
    EXPECT_EQ(pFilter->GetPointCount(), 1025u);

    // Given vertices: the bounds, floor of the least and of the largest + 1.
    std::unique_ptr<KGLSpriteFilterMeshWarp> pBounds(Grid(1, 1, 10, 10));
    const Point points[4] = {{0.5f, 3.75f}, {99.2f, 2.0f}, {40.0f, -1.5f}, {60.0f, 20.0f}};
    pBounds->SetVertices(points);
    KGLImageRect rect;
    EXPECT_TRUE(pBounds->GetDrawRect(&rect, nullptr));
    // Across, the least x 0.5 floors to 0 and the largest 99.2 + 1 to 100, so the width is 100.
    // Down, -1.5 floors to -2 and 20 + 1 is 21, so the height is 21 - (-2) = 23.
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.w, 100);
    EXPECT_EQ(rect.y, -2);
    EXPECT_EQ(rect.h, 23);
    EXPECT_EQ(PointsOf(*pBounds)[1].x, 99.2f);
    // A null array is ignored, so the vertices given before remain.
    pBounds->SetVertices(nullptr);
    EXPECT_EQ(PointsOf(*pBounds)[1].x, 99.2f);
}

TEST(SpriteFilterMeshWarp, FrameStepWithEffectors)
{
    struct Case
    {
        bool bKeepEdges;
        bool bDirect;
    };
    // Keeping edges and drawing directly are varied one at a time from the case with both on, so a
    // difference in the result belongs to one setting.
    for (const Case &c : {Case{true, true}, Case{false, true}, Case{true, false}})
    {
        KGLSprite parent;
        KGLSprite *pSprite = new KGLSprite;
        parent.AddChild(pSprite);
        KGLSpriteFilterMeshWarp *pFilter = Grid(4, 2, 200, 100);
        pFilter->SetKeepEdges(c.bKeepEdges);
        pFilter->SetDirectDraw(c.bDirect);
        const std::vector<Point> grid = PointsOf(*pFilter);

        // No effectors: the mesh is reset and nothing is invalidated; given
        // vertices stand until then.
        const Point moved[15] = {};
        // All fifteen points lie at the origin, far from the grid, so the comparison after the
        // step can only hold if the step really rebuilt the mesh.
        pFilter->SetVertices(moved);
        // The parent's state is compared with its value from before the step and not with zero,
        // since adding the child may already have marked it.
        const int32_t parentBefore = parent.GetDirtyState();
        pFilter->UpdateFrame(pSprite, 16);
        EXPECT_TRUE(Same(PointsOf(*pFilter), grid));
        EXPECT_EQ(pSprite->GetDirtyState(), 0);
        EXPECT_EQ(parent.GetDirtyState(), parentBefore);

        // A bare effector finishes at the next step.
        pFilter->AddEffector(new KGLSpriteFilterMeshWarp::Effector);
        // A null effector is not taken into the list, so the count stays at one.
        pFilter->AddEffector(nullptr);
        EXPECT_EQ(pFilter->GetEffectorCount(), 1u);
        pFilter->UpdateFrame(pSprite, 16);
        // The finished effector leaves the list within the same step, and its ending alone does
        // not mark the sprite for redrawing.
        EXPECT_EQ(pFilter->GetEffectorCount(), 0u);
        EXPECT_EQ(pSprite->GetDirtyState(), 0);

        pFilter->AddEffector(new MoveEffector);
        pFilter->UpdateFrame(pSprite, 16);
        const std::vector<Point> v = PointsOf(*pFilter);
        for (int j = 0; j <= 2; ++j)
            for (int k = 0; k <= 4; ++k)
            {
                // With 4 by 2 cells only row 1, columns 1 to 3, lies inside the mesh. When edges
                // are kept, those three points of fifteen move by 5 and the other twelve stay on
                // the grid.
                const bool bInner = j > 0 && j < 2 && k > 0 && k < 4;
                const float d = bInner || !c.bKeepEdges ? 5.0f : 0.0f;
                EXPECT_EQ(v[j * 5 + k].x, grid[j * 5 + k].x + d) << j << " " << k;
                EXPECT_EQ(v[j * 5 + k].y, grid[j * 5 + k].y + d) << j << " " << k;
            }
        // Direct drawing asks the parent to redraw; a buffer warp redraws
        // the whole sprite.
        EXPECT_EQ(pSprite->GetDirtyState(), c.bDirect ? 0 : 2);
        if (c.bDirect)
        {
            EXPECT_NE(parent.GetDirtyState(), 0);
        }
        // The filter was only handed the sprite in UpdateFrame and never attached to it, so it is
        // still the test's to delete.
        delete pFilter;
    }
}

TEST(SpriteFilterMeshWarp, DirectDrawing)
{
    KGLImage image;
    MakeRamp(image, 16, 8);
    std::unique_ptr<KGLSpriteFilterMeshWarp> pFilter(Grid(4, 2, 16, 8));
    struct Case
    {
        int32_t value2;
        uint32_t t;
        int nDraws;
        uint32_t drawn;
    };
    // Value 2 and the parameter's transparency combine by multiplying what each lets through: 128
    // with 128 leaves 128 * 128 / 256 = 64, which is a transparency of 192. Either one at 256 or
    // more leaves nothing and no call is made. A negative value 2 counts as 0, so -7 with 100
    // stays 100.
    for (const Case &c : {Case{256, 0, 0, 0}, Case{300, 0, 0, 0}, Case{128, 256, 0, 0}, Case{0, 100, 1, 100},
                          Case{-7, 100, 1, 100}, Case{128, 128, 1, 192}})
    {
        SpriteTestRenderer renderer;
        pFilter->SetFilterParameters(0, c.value2);
        KGLPaintParam param;
        param.nTransparency = c.t;
        pFilter->Draw(&renderer, param, &image);
        // A null image draws nothing, so the expected count is that of the first Draw alone.
        pFilter->Draw(&renderer, param, nullptr);
        const std::vector<std::string> meshes = renderer.CallsOf("DrawMesh");
        ASSERT_EQ((int)meshes.size(), c.nDraws) << c.value2;
        if (c.nDraws != 0)
        {
            // Looks for the columns, the rows and the combined transparency side by side in the
            // logged call, without fixing the arguments around them.
            EXPECT_NE(meshes[0].find(", 4, 2, " + std::to_string(c.drawn) + ","), std::string::npos) << meshes[0];
        }
    }

    // The identity warp draws the same pixels as the plain image, through
    // the test renderer and through the standard software renderer.
    pFilter->SetFilterParameters(0, 0);
    SpriteTestRenderer renderer;
    KGLStandardRenderContext standard;
    for (KGLPaintContextInterface *pContext :
         {static_cast<KGLPaintContextInterface *>(&renderer), static_cast<KGLPaintContextInterface *>(&standard)})
    {
        KGLImage warped, plain;
        ASSERT_EQ(warped.CreateImage(16, 8, formatARGB, 32, 0, 1, 0), 0);
        ASSERT_EQ(plain.CreateImage(16, 8, formatARGB, 32, 0, 1, 0), 0);
        pContext->AttachTargetImage(&warped, nullptr, nullptr);
        pContext->FillClearTarget(0, 0);
        pFilter->Draw(pContext, KGLPaintParam(), &image);
        pContext->DetachTargetImage();
        pContext->AttachTargetImage(&plain, nullptr, nullptr);
        pContext->FillClearTarget(0, 0);
        pContext->DrawImage(KGLPaintParam(), &image, nullptr);
        pContext->DetachTargetImage();
        // Comparing the two drawings alone would let both be wrong in the same way; the next line
        // therefore also holds the plain drawing to the source image.
        EXPECT_EQ(Pixels(warped), Pixels(plain));
        EXPECT_EQ(Pixels(plain), Pixels(image));
    }

    // Not direct: drawn plainly.
    pFilter->SetDirectDraw(false);
    SpriteTestRenderer other;
    pFilter->Draw(&other, KGLPaintParam(), &image);
    // Without direct drawing, Draw leaves the mesh out; the warp is then done by ApplyFilter on
    // the buffer, as BufferWarp tests.
    EXPECT_EQ(other.CallsOf("DrawImage").size(), 1u);
    EXPECT_TRUE(other.CallsOf("DrawMesh").empty());
}

TEST(SpriteFilterMeshWarp, BufferWarp)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(8, 8, formatARGB, 32, 0, 1, 0), 0);
    const uint32_t white = 0xFFFFFFFF;
    // On opaque white the alpha left after the warp shows directly how much of the image was let
    // through.
    image.FillImage(&white, nullptr);
    std::unique_ptr<KGLSpriteFilterMeshWarp> pFilter(Grid(2, 2, 8, 8));
    SpriteTestRenderer renderer;
    pFilter->SetFilterParameters(0, 128);
    // A direct filter leaves the buffer alone.
    pFilter->ApplyFilter(&renderer, &image);
    EXPECT_TRUE(renderer.CallsOf("DrawMesh").empty());
    pFilter->SetDirectDraw(false);
    pFilter->ApplyFilter(&renderer, &image);
    // A value 2 of 128 lets half through, and 255 * 128 / 256 = 127.5, so the alphas below may
    // come out on either side of it.
    ASSERT_EQ(renderer.CallsOf("DrawMesh").size(), 1u);
    for (uint32_t argb : Pixels(image))
        EXPECT_NEAR((double)(argb >> 24), 128.0, 1.0);
    // A negative value 2 is no extra transparency (taken as an unsigned
    // transparency it would draw nothing and leave the buffer cleared): the
    // identity grid gives the image back, through the test renderer and
    // through the standard software renderer.
    KGLImage ramp;
    MakeRamp(ramp, 8, 8);
    KGLStandardRenderContext standard;
    for (KGLPaintContextInterface *pContext :
         {static_cast<KGLPaintContextInterface *>(&renderer), static_cast<KGLPaintContextInterface *>(&standard)})
    {
        KGLImage warped;
        // ApplyFilter writes its result into the image it is given, so each renderer needs a fresh
        // ramp while the one outside the loop stays as the reference.
        MakeRamp(warped, 8, 8);
        pFilter->SetFilterParameters(0, -5);
        pFilter->ApplyFilter(pContext, &warped);
        EXPECT_EQ(Pixels(warped), Pixels(ramp));
    }
    // Without cells nothing happens.
    std::unique_ptr<KGLSpriteFilterMeshWarp> pEmpty(new KGLSpriteFilterMeshWarp);
    pEmpty->SetDirectDraw(false);
    SpriteTestRenderer none;
    pEmpty->ApplyFilter(&none, &image);
    EXPECT_TRUE(none.m_calls.empty());
}

TEST(SpriteFilterMeshWarp, SavedBodyAndCopies)
{
    std::unique_ptr<KGLSpriteFilterMeshWarp> pFilter(Grid(2, 1, 20, 10));
    pFilter->SetFilterParameters(3, 4);
    pFilter->SetKeepEdges(false);
    pFilter->AddEffector(new KGLSpriteFilterMeshWarp::Effector);
    pFilter->AddEffector(new MoveEffector);
    // Six points for 2 by 1 cells. The x of 21 reaches beyond the grid's width of 20, which makes
    // the bounds of these vertices differ from those of the regular mesh.
    const Point given[6] = {{1, 1}, {9, 0}, {21, 0}, {0, 11}, {10, 10}, {20, 10}};
    pFilter->SetVertices(given);
    const std::vector<uint8_t> bytes = kglx_test::SavedBytes(*pFilter);
    // No source points without explicit coordinates; both effectors as
    // records of the effector class (the test's own class has no name of
    // its own).
    KGLSpriteFilterMeshWarp::Effector bare;
    const std::vector<uint8_t> record = kglx_test::RecordOf(&bare);
    // The sum is 68 bytes of head, a word for the vertex count, six points of 8 bytes, a word for
    // the effector count, then the records. The effector count thus sits at 68 + 4 + 48 = 120.
    ASSERT_EQ(bytes.size(), 68 + 4 + 6 * 8 + 4 + 2 * record.size());
    // The flags word equals the direct-draw flag exactly, so keep-edges, turned off above, has
    // left its bit clear.
    EXPECT_EQ(SavedBody::GetWord(bytes.data() + 32), (uint32_t)KGLSpriteFilterMeshWarp::flagDirectDraw);

    KGLSpriteFilterMeshWarp loaded;
    FixedStream stream(bytes);
    ASSERT_EQ(loaded.LoadObject(&stream), 0);
    // Saving the loaded filter again and comparing the bytes checks every saved field at once.
    EXPECT_EQ(kglx_test::SavedBytes(loaded), bytes);
    EXPECT_EQ(loaded.GetEffectorCount(), 2u);
    EXPECT_NE(loaded.GetEffectorAt(0), nullptr);
    EXPECT_NE(loaded.GetEffectorAt(1), nullptr);

    // A record of another class leaves a null entry.
    std::vector<uint8_t> foreign(bytes.begin(), bytes.end() - 2 * record.size());
    KGLSpriteFilter other;
    const std::vector<uint8_t> otherRecord = kglx_test::RecordOf(&other);
    foreign.insert(foreign.end(), otherRecord.begin(), otherRecord.end());
    // Cutting off both records left the effector count as the last word of the body. It has to go
    // from 2 to 1 to match the single record added, or the load would look for a second one.
    SavedBody::PutWord(foreign.data() + 120, 1);
    KGLSpriteFilterMeshWarp withForeign;
    FixedStream foreignStream(foreign);
    ASSERT_EQ(withForeign.LoadObject(&foreignStream), 0);
    ASSERT_EQ(withForeign.GetEffectorCount(), 1u);
    EXPECT_EQ(withForeign.GetEffectorAt(0), nullptr);

    EXPECT_TRUE(Same(PointsOf(loaded), PointsOf(*pFilter)));
    // The loaded vertices run from x 0 to 21, so the width is floor(21 + 1) - 0 = 22, not the
    // grid's 20.
    EXPECT_EQ(loaded.GetBoundingRect().w, 22);
    // Without explicit source points a reset builds the regular grid from the division and size,
    // so this also shows that those were loaded.
    loaded.ResetMesh();
    std::unique_ptr<KGLSpriteFilterMeshWarp> pGrid(Grid(2, 1, 20, 10));
    EXPECT_TRUE(Same(PointsOf(loaded), PointsOf(*pGrid)));

    // Explicit source coordinates are saved and come back.
    const Point source[6] = {{0, 0}, {5, 0}, {7, 0}, {0, 3}, {5, 3}, {7, 3}};
    pFilter->SetSourceCoordinates(source);
    const std::vector<uint8_t> explicitBytes = kglx_test::SavedBytes(*pFilter);
    KGLSpriteFilterMeshWarp withSource;
    FixedStream explicitStream(explicitBytes);
    ASSERT_EQ(withSource.LoadObject(&explicitStream), 0);
    EXPECT_TRUE(withSource.HasExplicitSource());
    withSource.ResetMesh();
    // Now the reset goes back to the loaded source points: point 2 has x 7, where the regular grid
    // would give 20.
    EXPECT_EQ(PointsOf(withSource)[2].x, 7.0f);

    // Copies: the arrays, flags and bounds; effectors through their own
    // Duplicate, which the bare one does not offer (a null entry).
    std::unique_ptr<KGLObject> pCopy(pFilter->Duplicate());
    auto *pWarp = KSystem::TypedCast<KGLSpriteFilterMeshWarp>(pCopy.get());
    ASSERT_NE(pWarp, nullptr);
    // An effector that could not be copied keeps its place as a null entry, so the count and
    // positions stay the same and users of GetEffectorAt must expect null.
    EXPECT_EQ(pWarp->GetEffectorCount(), 2u);
    EXPECT_EQ(pWarp->GetEffectorAt(0), nullptr);
    EXPECT_EQ(pWarp->GetValue2(), 4);
    EXPECT_TRUE(Same(PointsOf(*pWarp, true), PointsOf(*pFilter, true)));
    EXPECT_FALSE(pWarp->IsKeepEdges());

    // Short streams fail both ways and leave the filter as it was.
    const std::vector<uint8_t> fresh = kglx_test::SavedBytes(*std::make_unique<KGLSpriteFilterMeshWarp>());
    for (size_t n : {0u, 31u, 40u, 67u, 70u, 72u, 100u, explicitBytes.size() - 1})
    {
        KGLSpriteFilterMeshWarp cut;
        FixedStream cutStream(explicitBytes, n);
        EXPECT_EQ(cut.LoadObject(&cutStream), 1) << n;
        EXPECT_EQ(kglx_test::SavedBytes(cut), fresh) << n;
        FixedStream small(std::vector<uint8_t>(n, 0), n);
        EXPECT_EQ(pFilter->SaveObject(&small), 1) << n;
    }
}

TEST(SpriteFilterMeshWarp, BodiesThatDisagreeWithTheirGridAreRefused)
{
    std::unique_ptr<KGLSpriteFilterMeshWarp> pFilter(Grid(2, 1, 20, 10));
    const Point source[6] = {{0, 0}, {5, 0}, {7, 0}, {0, 3}, {5, 3}, {7, 3}};
    pFilter->SetSourceCoordinates(source);
    const std::vector<uint8_t> good = kglx_test::SavedBytes(*pFilter);
    struct Edit
    {
        size_t offset;
        uint32_t word;
    };
    // Offsets: 44 cols, 48 rows, 68 source count, 72 + 48 vertex count.
    const Edit edits[] = {{44, 3}, {48, 0}, {44, (uint32_t)-1}, {44, 1025}, {68, 5}, {68, 7}, {120, 12}, {120, 0}};
    for (const Edit &e : edits)
    {
        std::vector<uint8_t> bytes = good;
        SavedBody::PutWord(bytes.data() + e.offset, e.word);
        KGLSpriteFilterMeshWarp loaded;
        // Starts the target with its own 3 by 3 division and 16 points, so a refused load that had
        // already changed the grid would be seen.
        ASSERT_EQ(loaded.SetDivision(3, 3), 0);
        FixedStream stream(bytes);
        EXPECT_EQ(loaded.LoadObject(&stream), 1) << e.offset << " " << e.word;
        EXPECT_EQ(loaded.GetPointCount(), 16u);
        int32_t cols = 0, rows = 0;
        loaded.GetDivision(&cols, &rows);
        EXPECT_EQ(cols, 3);
    }
    KGLSpriteFilterMeshWarp loaded;
    FixedStream stream(good);
    // The unedited bytes do load, so the refusals above come from the edited words alone.
    EXPECT_EQ(loaded.LoadObject(&stream), 0);
}
