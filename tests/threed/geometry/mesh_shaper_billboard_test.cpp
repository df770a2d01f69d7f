// The mesh shaper's billboards and sprite quads over a multi-frame fake
// image: placement, z bias, runs of frames, atlas rectangles, normalised
// texture coordinates, groups of equal images, an image without frames and
// frames that cannot be had.
#include "shaper_test_support.h"

#include "tests/threed/support/fake_frame_image.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/model/kgl_image_no_shade_material_interface.h"

#include <cmath>
#include <memory>

using namespace shaper_test;
using threed_test::FakeFrameImage;

namespace {

// A sink that owns what it is handed to keep, as a render buffer does.
class OwningSink : public Sink
{
public:
    // Takes ownership of the object before passing it to the base sink. The base call has to stay,
    // because Count finds attached frames by looking for this method's name in the recorded calls.
    void AddTemporaryObject(NSLObject *p) override
    {
        m_kept.emplace_back(p);
        Sink::AddTemporaryObject(p);
    }
    // Holds one entry per attached object and frees them when the sink goes. In each test the sink
    // is declared after the image and the shaper, so these objects are released before either of
    // them.
    std::vector<std::unique_ptr<NSLObject>> m_kept;
};

// With this matrix the tests expect billboard axes to match world axes: an unrotated 8 wide image
// runs from corner 0 to corner 1 along +X by 8.
const K3DFloatMatrix kView(1.0, 1.0, 1.0);
const K3DFloatVector kCamera(0, 0, 0);

// Counts the recorded calls whose text begins with pszName. The rfind from position 0 can match
// only at the start, so arguments logged after the name don't matter, but a longer method name
// with the same beginning would be counted too.
int Count(const Sink &sink, const char *pszName)
{
    int n = 0;
    for (const std::string &call : sink.m_calls)
        n += call.rfind(pszName, 0) == 0;
    return n;
}

// Draws one particle per case and compares the corners relative to the biased position, so the
// rotation, centre and depth checks stay independent of each other.
TEST(MeshShaperBillboard, PlacementAngleAndZBias)
{
    FakeFrameImage image(8, 4, {}, true);
    struct Case
    {
        float cx, cy, angle, zbias;
        K3DFloatVector4 position;
        // Corner 0 and corner 1 relative to the drawn position.
        K3DFloatVector corner0, corner1;
        // Expected z of the quad once the bias is applied: 10 + 2 = 12 for a positive bias, 10 - 2
        // = 8 for a negative one.
        float distance;
    };
    // The centre is in image units and is the point that lands on the particle. For the 8 × 4
    // image, centre (4, 2) puts corner 0 at (-4, -2). With centre (0, 0) and 90 degrees, corner 1
    // turns from (8, 0) to (0, 8).
    const Case cases[] = {
        {4, 2, 0, 0, P4(0, 0, 10), {-4, -2, 0}, {4, -2, 0}, 10},
        // Corner 1, the image point (W, 0), at p + W × c1.
        {0, 0, 90, 0, P4(0, 0, 10), {0, 0, 0}, {0, 8, 0}, 10},
        {0, 0, 0, 2, P4(0, 0, 10), {0, 0, 0}, {8, 0, 0}, 12},
        {0, 0, 0, -2, P4(0, 0, 10), {0, 0, 0}, {8, 0, 0}, 8},
    };
    for (const Case &c : cases)
    {
        Shaper shaper;
        OwningSink sink;
        Shaper::BillboardImage placement;
        placement.pImage = &image;
        placement.rCentreX = c.cx, placement.rCentreY = c.cy, placement.rAngle = c.angle, placement.rZBias = c.zbias;
        ASSERT_EQ(shaper.BillboardParticle(&sink, kView, kCamera, 0, 0, placement, 1, &c.position, nullptr, nullptr,
                                           nullptr, nullptr),
                  0);
        // Has to be an ASSERT, since the next line reads the first list.
        ASSERT_EQ(sink.m_lists.size(), 1u);
        const Mesh mesh = FromList(sink.m_lists[0]);
        // The camera is at the origin and the particle straight ahead on the Z axis, so the bias
        // changes z alone and the expected position needs no x or y correction.
        const K3DFloatVector p(0, 0, c.distance);
        const K3DFloatVector got0 = mesh.P(0) - p, got1 = mesh.P(1) - p;
        EXPECT_NEAR(got0.x, c.corner0.x, 1e-5f);
        EXPECT_NEAR(got0.y, c.corner0.y, 1e-5f);
        EXPECT_NEAR(got1.x, c.corner1.x, 1e-5f) << c.angle;
        EXPECT_NEAR(got1.y, c.corner1.y, 1e-5f) << c.angle;
        EXPECT_NEAR(got0.z, 0, 1e-5f) << c.zbias;
        // The normal points back towards the camera, against the +Z viewing direction.
        EXPECT_EQ(mesh.normals[0].z, -1.0f);
        // Coordinates are in texels here, not 0 to 1: corner 3 is the far corner of the image, (8,
        // 4).
        EXPECT_EQ(mesh.uvs[3].x, 8.0f);
        EXPECT_EQ(mesh.uvs[3].y, 4.0f);
        // Corners run 0, 1 along the first edge and 2, 3 along the opposite one, and the two
        // triangles share the diagonal 1-2.
        EXPECT_EQ(mesh.indices, (std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));
        EXPECT_EQ(mesh.colours[2].rgbMul, 0xFFFFFFFFu);
    }
    // Nothing to draw, no image.
    Shaper shaper;
    OwningSink sink;
    Shaper::BillboardImage none;
    const K3DFloatVector4 p = P4(0, 0, 1);
    // The count is dealt with before the image: zero particles give 0 even with no image, while
    // one particle with no image gives 1. Neither call may reach the sink.
    EXPECT_EQ(shaper.BillboardParticle(&sink, kView, kCamera, 0, 0, none, 0, &p, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(shaper.BillboardParticle(&sink, kView, kCamera, 0, 0, none, 1, &p, nullptr, nullptr, nullptr, nullptr),
              1);
    EXPECT_TRUE(sink.m_calls.empty());
}

TEST(MeshShaperBillboard, FramesWithAndWithoutAnAtlas)
{
    // Four 8 × 4 frames laid out two by two in a 16 × 8 image, so the origin of a frame identifies
    // it in the texture coordinates.
    const std::vector<KGLImageRect> frames = {{0, 0, 8, 4}, {8, 0, 8, 4}, {0, 4, 8, 4}, {8, 4, 8, 4}};
    // Each particle has its own x, which lets the checks below tell which particle a list begins
    // with.
    const K3DFloatVector4 positions[3] = {P4(0, 0, 5), P4(1, 0, 5), P4(2, 0, 5)};
    Shaper::BillboardImage placement;

    // Without an atlas: frames 0, 0, 1 make two runs.
    {
        FakeFrameImage image(16, 8, frames, false);
        placement.pImage = &image;
        const uint32_t indices[3] = {0, 0, 1};
        Shaper shaper;
        OwningSink sink;
        EXPECT_EQ(shaper.AnimationBillboardParticle(&sink, kView, kCamera, 0, 0, placement, 3, positions, indices,
                                                    nullptr, nullptr, nullptr, nullptr),
                  0);
        // One object is attached for each run, not for each particle: frame 0 is shared by the
        // first two.
        EXPECT_EQ(Count(sink, "AddTemporaryObject"), 2);
        ASSERT_EQ(sink.m_lists.size(), 2u);
        EXPECT_EQ(sink.m_lists[0].nTriangles, 4u);
        EXPECT_EQ(sink.m_lists[1].nTriangles, 2u);
        // The second run begins with the third particle, at x = 2.
        EXPECT_EQ(sink.m_lists[1].positions[0].x, 2.0f);
    }
    // With an atlas: one primitive; frame 7 of 4 shows frame 0.
    {
        FakeFrameImage image(16, 8, frames, true);
        placement.pImage = &image;
        // Expected frame origins are (8, 4) for frame 3, (0, 0) for the out of range 7 and (8, 0)
        // for frame 1.
        const uint32_t indices[3] = {3, 7, 1};
        Shaper shaper;
        OwningSink sink;
        EXPECT_EQ(shaper.AnimationBillboardParticle(&sink, kView, kCamera, 0, 0, placement, 3, positions, indices,
                                                    nullptr, nullptr, nullptr, nullptr),
                  0);
        EXPECT_EQ(Count(sink, "AddTemporaryObject"), 1);
        ASSERT_EQ(sink.m_lists.size(), 1u);
        const Mesh mesh = FromList(sink.m_lists[0]);
        EXPECT_EQ(mesh.uvs[0].x, 8.0f);
        EXPECT_EQ(mesh.uvs[0].y, 4.0f);
        // Each quad has four vertices, so entry 4 opens the second quad and entry 7 is its far
        // corner, (8, 4) in frame 0.
        EXPECT_EQ(mesh.uvs[4].x, 0.0f);
        EXPECT_EQ(mesh.uvs[7].x, 8.0f);
        EXPECT_EQ(mesh.uvs[7].y, 4.0f);
        EXPECT_EQ(mesh.uvs[8].x, 8.0f);
        EXPECT_EQ(mesh.uvs[8].y, 0.0f);
    }
}

TEST(MeshShaperBillboard, ImagesWithoutFramesAndFramesThatCannotBeHad)
{
    const std::vector<KGLImageRect> frames = {{0, 0, 8, 4}, {8, 0, 8, 4}};
    const K3DFloatVector4 positions[3] = {P4(0, 0, 5), P4(1, 0, 5), P4(2, 0, 5)};
    Shaper::BillboardImage placement;
    // No frames though the image would share them: the image drawn whole,
    // no atlas looked for.
    {
        FakeFrameImage image(16, 8, frames, true);
        // Set after construction, so the image still holds its rectangles but reports no frames.
        // The count alone must decide.
        image.m_nFrameCount = 0;
        placement.pImage = &image;
        // Changing indices would split into three runs if frames were honoured; a single list
        // shows that they are ignored.
        const uint32_t indices[3] = {0, 1, 0};
        Shaper shaper;
        OwningSink sink;
        EXPECT_EQ(shaper.AnimationBillboardParticle(&sink, kView, kCamera, 0, 0, placement, 3, positions, indices,
                                                    nullptr, nullptr, nullptr, nullptr),
                  0);
        EXPECT_EQ(image.m_calls["NewAnimationReference"], 0);
        EXPECT_EQ(Count(sink, "AddTemporaryObject"), 0);
        ASSERT_EQ(sink.m_lists.size(), 1u);
        EXPECT_EQ(sink.m_lists[0].uvs[3].x, 16.0f);
        EXPECT_EQ(sink.m_lists[0].uvs[3].y, 8.0f);
    }
    // Frame 9 does not exist: its runs draw and attach nothing.
    {
        FakeFrameImage image(16, 8, frames, false);
        placement.pImage = &image;
        // The missing frame comes up in two separate runs with a good one between them, which
        // shows that a failure ends neither the call nor the later runs.
        const uint32_t indices[3] = {9, 1, 9};
        Shaper shaper;
        OwningSink sink;
        EXPECT_EQ(shaper.AnimationBillboardParticle(&sink, kView, kCamera, 0, 0, placement, 3, positions, indices,
                                                    nullptr, nullptr, nullptr, nullptr),
                  0);
        EXPECT_EQ(Count(sink, "AddTemporaryObject"), 1);
        ASSERT_EQ(sink.m_lists.size(), 1u);
        EXPECT_EQ(sink.m_lists[0].positions[0].x, 1.0f);
        // Two requests in total, one for frame 9 and one for frame 1. The second run of 9 must
        // reuse the earlier failure; asking again would make it three.
        EXPECT_EQ(image.m_calls["NewReference"], 2) << "the missing frame is asked for once";
    }
}

// Makes an upright 32 × 16 quad at the given position. Tests that need an offset, hot spot or
// direction set it on the result.
Shaper::SpriteQuad Quad(KGLImageObject *pSource, int32_t frame, const K3DFloatVector &position)
{
    Shaper::SpriteQuad q{};
    q.pSource = pSource;
    q.nFrame = frame;
    q.nWidth = 32, q.nHeight = 16;
    q.vPosition = position;
    q.nColorMultiply = 0x80FFFFFFu;
    q.rZoomX = q.rZoomY = 1;
    return q;
}

Shaper::SpriteQuadView View(float zbias = 0)
{
    Shaper::SpriteQuadView view{};
    view.matrix = kView;
    view.rZBias = zbias;
    return view;
}

TEST(MeshShaperSprite, ZBiasNormalisedCoordinatesAndGroups)
{
    // The frame of a starts at (48, 32), away from the image origin, so a shaper that forgot the
    // frame offset would fail the coordinate checks.
    FakeFrameImage a(256, 128, {{48, 32, 64, 64}}, true), b(64, 64, {{0, 0, 64, 64}}, true);
    // Quads nearer than the z bias stay; farther ones are pushed back.
    {
        const Shaper::SpriteQuad quads[2] = {Quad(&a, 0, K3DFloatVector(0, 0, 3)),
                                             Quad(&a, 0, K3DFloatVector(0, 0, 8))};
        Shaper shaper;
        OwningSink sink;
        EXPECT_EQ(shaper.SpriteBillboardParticles(&sink, View(5), 2, quads), 0);
        ASSERT_EQ(sink.m_lists.size(), 1u);
        EXPECT_EQ(sink.m_lists[0].positions[0].z, 3.0f);
        // Vertex 4 is the first of the second quad: 8 is beyond the bias of 5, so it moves to 8 +
        // 5 = 13, while the quad at 3 stays.
        EXPECT_EQ(sink.m_lists[0].positions[4].z, 13.0f);
        // Sprites split along the diagonal 0-3, unlike the particle billboards above. The second
        // quad repeats the pattern with 4 added.
        EXPECT_EQ(sink.m_lists[0].indices, (std::vector<uint32_t>{0, 2, 3, 0, 3, 1, 4, 6, 7, 4, 7, 5}));
        // Without normalised coordinates: texels of the frame plus offset.
        EXPECT_EQ(sink.m_lists[0].uvs[3].x, 48.0f + 32);
    }
    // The device texture normalises: (64, 32) of 32 × 16 in 256 × 128.
    {
        const Shaper::SpriteQuadView view = View();
        // Asks with the view's own material flags so that the shaper gets this same texture, as
        // the pointer check at the end confirms. The flag must be set before drawing, and the
        // texel check above must come earlier because the change is made to the texture itself.
        K3DMaterial *pTexture = k3dGetImageDeviceTexture(&a, nullptr, view.nMaterialFlags, view.nMaterialFlagsHigh);
        ASSERT_NE(pTexture, nullptr);
        K3DSurfaceAttribute attribute = pTexture->FaceAttribute();
        attribute.flagsShading |= shadingNormalizedUVScale;
        pTexture->SetSurfaceAttribute(attribute);
        Shaper::SpriteQuad q = Quad(&a, 0, K3DFloatVector(0, 0, 1));
        // Moves the left edge from 48 to 64, giving 64 / 256 = 0.25. The right edge is (64 + 32) /
        // 256 = 0.375, the top 32 / 128 = 0.25 and the bottom (32 + 16) / 128 = 0.375.
        q.nOffsetX = 16;
        Shaper shaper;
        OwningSink sink;
        shaper.SpriteBillboardParticles(&sink, view, 1, &q);
        ASSERT_EQ(sink.m_lists.size(), 1u);
        const std::vector<K2DFloatVector> &uv = sink.m_lists[0].uvs;
        EXPECT_EQ(uv[0].x, 0.25f);
        EXPECT_EQ(uv[0].y, 0.25f);
        EXPECT_EQ(uv[3].x, 0.375f);
        EXPECT_EQ(uv[3].y, 0.375f);
        EXPECT_EQ(sink.m_lists[0].pMaterial, pTexture);
    }
    // Sources A, A, B, none, A: three primitives of 2, 1 and 1 quads.
    {
        const K3DFloatVector p(0, 0, 1);
        // Only neighbours are grouped: the last quad uses the same image as the first two but gets
        // its own primitive, so drawing order is kept. The quad without a source draws nothing.
        const Shaper::SpriteQuad quads[5] = {Quad(&a, 0, p), Quad(&a, 0, p), Quad(&b, 0, p), Quad(nullptr, 0, p),
                                             Quad(&a, 0, p)};
        Shaper shaper;
        OwningSink sink;
        EXPECT_EQ(shaper.SpriteBillboardParticles(&sink, View(), 5, quads), 0);
        ASSERT_EQ(sink.m_lists.size(), 3u);
        EXPECT_EQ(sink.m_lists[0].nTriangles, 4u);
        EXPECT_EQ(sink.m_lists[1].nTriangles, 2u);
        EXPECT_EQ(sink.m_lists[2].nTriangles, 2u);
        EXPECT_EQ(sink.m_lists[0].colours[0].rgbMul, 0x80FFFFFFu);
    }
    // Pins the size of the structure, so adding or widening a member stops the build here.
    static_assert(sizeof(Shaper::SpriteQuad) == 76);
}

TEST(MeshShaperSprite, OwnDirectionsAndRoll)
{
    FakeFrameImage a(64, 64, {{0, 0, 64, 64}}, true);
    Shaper::SpriteQuadView view = View();
    view.nFlags = Shaper::SpriteQuadView::quadDirections;
    Shaper::SpriteQuad q = Quad(&a, 0, K3DFloatVector(1, 2, 3));
    q.nWidth = 2, q.nHeight = 2;
    // The hot spot is the middle of the 2 × 2 quad, so every corner is √(1 + 1) from the position.
    q.rHotX = 1, q.rHotY = 1;
    // Facing +X: the quad lies in the YZ plane, its normal −X.
    q.vDirection = K3DFloatVector(4, 0, 0);
    Shaper shaper;
    OwningSink sink;
    shaper.SpriteBillboardParticles(&sink, view, 1, &q);
    ASSERT_EQ(sink.m_lists.size(), 1u);
    const Mesh mesh = FromList(sink.m_lists[0]);
    for (uint32_t k = 0; k < 4; ++k)
    {
        EXPECT_NEAR(mesh.positions[k].x, 1.0f, 1e-6f);
        // Measures the distance in the YZ plane only, which holds whatever turn about X the
        // corners have.
        EXPECT_NEAR(std::hypot(mesh.positions[k].y - 2, mesh.positions[k].z - 3), std::sqrt(2.0f), 1e-5f);
        EXPECT_NEAR(mesh.normals[k].x, -1.0f, 1e-6f);
    }
}

} // namespace
