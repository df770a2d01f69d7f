// Reflected and refracted rays of the per-pixel lighting: the colour an
// opaque hit gives a mirror, the light a refracting surface lets through,
// and the self fields every ray of a call starts from.
#include "kernels/ngl_ray_cast.h"
#include "kernels/ngl_surface_shading.h"

#include "base/nsl_stack_heap.h"
#include "tests/kernels/ray_scene.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class SurfaceRaysTest : public testing::Test
{
protected:
    void SetUp() override
    {
        heap_ = nslStackHeapCreate(0, 0, 0);
        context_.reset(new NGL_DRAW_CONTEXT{});
        context_->surfaceFlagMask = 0xFFFFFFFFu;
        context_->rayParameters.reflectRayLength = 100.0f;
        context_->rayParameters.shadowRayLength = 100.0f;
    }
    void TearDown() override { nslStackHeapDestroy(heap_); }

    // A reflector quad around (0.3, -0.2) at depth z with colour 2 (turned:
    // its triangles wound the other way, facing -z; shift moves it along x).
    TestMesh &Reflector(float z, uint32_t color2, const N3D_SURFACE_ATTRIBUTE *surface, float normalZ = 0,
                        bool turned = false, float shift = 0)
    {
        meshes_.emplace_back(new TestMesh(turned ? FacingQuad(1 + shift, -1, -1 + shift, 1, z)
                                                 : FacingQuad(-1 + shift, -1, 1 + shift, 1, z)));
        TestMesh &m = *meshes_.back();
        EXPECT_EQ(nglBuildTrianglePackets(heap_, &m.record), 0);
        pairs_.emplace_back(new std::vector<NGL_COLOR_PAIR>());
        Paint(m, *pairs_.back(), 0, color2, surface);
        if (normalZ != 0)
        {
            normals_.emplace_back(new std::vector<float>(size_t(m.record.vertexCount) * 4, 0.0f));
            for (size_t i = 2; i < normals_.back()->size(); i += 4)
                (*normals_.back())[i] = normalZ;
            m.record.normals = normals_.back()->data();
        }
        const size_t i = packets_.size();
        packets_.emplace_back();
        NGL_SPHERE_PACKET &p = packets_[i];
        p.x[0] = m.record.centroid[0];
        p.y[0] = m.record.centroid[1];
        p.z[0] = m.record.centroid[2];
        p.r[0] = m.record.mesh.radius;
        p.object[0] = &m.record;
        return m;
    }
    void UseReflectors()
    {
        list_.clear();
        for (NGL_SPHERE_PACKET &p : packets_)
            list_.push_back(&p);
        context_->reflectorPackets = list_.data();
        context_->reflectorPacketCount = uint32_t(list_.size());
    }
    NGL_COLOR_PAIR Shade(const N3D_SURFACE_ATTRIBUTE &surface, std::vector<std::array<float, 4>> positions,
                         std::vector<std::array<float, 4>> normals, NGL_COLOR_PAIR input, size_t pixel = 0,
                         uint32_t depth = 2)
    {
        std::vector<NGL_COLOR_PAIR> colors(positions.size(), input);
        NGL_SHADING_RECORD record{};
        record.selfIndex = 0xFFFFFFFFu;
        ShadeSurfacePixels(context_.get(), &surface, normals[0].data(), positions[0].data(), colors.data(), nullptr,
                           uint32_t(positions.size()), &record, depth);
        all_ = colors;
        return colors[pixel];
    }

    NSLSTACKHEAP heap_ = nullptr;
    std::unique_ptr<NGL_DRAW_CONTEXT> context_;
    std::vector<std::unique_ptr<TestMesh>> meshes_;
    std::vector<std::unique_ptr<std::vector<NGL_COLOR_PAIR>>> pairs_;
    std::vector<std::unique_ptr<std::vector<float>>> normals_;
    std::vector<NGL_SPHERE_PACKET> packets_;
    std::vector<void *> list_;
    std::vector<NGL_COLOR_PAIR> all_;
    N3D_SURFACE_ATTRIBUTE unlit_{};
};

TEST_F(SurfaceRaysTest, AMirrorShowsAnOpaqueHitsColour)
{
    packets_.reserve(4);
    Reflector(4, 0x00112233u, &unlit_);
    UseReflectors();
    N3D_SURFACE_ATTRIBUTE mirror{};
    mirror.flags = 0x01 | N3D_SURFACE_REFLECTION;
    mirror.reflectivity = 256;
    const NGL_COLOR_PAIR out = Shade(mirror, {{0.3f, -0.2f, 8, 0}}, {{0, 0, -1, 0}}, {0, 0});
    EXPECT_EQ(out.color2 & 0xFFFFFF, 0x112233u) << "the hit's colour plus floor(2P x 127 / 65536) = 0";
    // Reflectivity 0 leaves the lit colour.
    mirror.reflectivity = 0;
    EXPECT_EQ(Shade(mirror, {{0.3f, -0.2f, 8, 0}}, {{0, 0, -1, 0}}, {0, 0}).color2 & 0xFFFFFF, 0u);
    // Nothing in the mirrored direction: unchanged.
    mirror.reflectivity = 256;
    EXPECT_EQ(Shade(mirror, {{0.3f, -0.2f, 2, 0}}, {{0, 0, 1, 0}}, {0, 0}).color2 & 0xFFFFFF, 0u);
}

TEST_F(SurfaceRaysTest, MirrorsFacingEachOtherEndAtTheNestingCap)
{
    // Two whole mirrors face each other across a pixel on the eye's axis:
    // every reflected ray meets the other mirror, without end.  However
    // deep the call asks, the nesting ends at the cap: the colour is that
    // of the cap's last hit (an even count ends on the far mirror).
    packets_.reserve(4);
    for (int lane = 0; lane < 4; ++lane)
        context_->lights.ambientLight[lane] = 256; // the lit colour is the added colour
    N3D_SURFACE_ATTRIBUTE mirror{};
    mirror.flags = 0x01 | N3D_SURFACE_REFLECTION;
    mirror.reflectivity = 256;
    Reflector(4, 0x00102030u, &mirror, 1.0f, false, 0.5f);
    Reflector(12, 0x00302010u, &mirror, -1.0f, true, 0.5f);
    UseReflectors();
    auto shade = [&](uint32_t depth) {
        return Shade(mirror, {{0, 0, 8, 0}}, {{0, 0, -1, 0}}, {0, 0}, 0, depth).color2 & 0xFFFFFF;
    };
    EXPECT_EQ(shade(15), 0x102030u);
    EXPECT_EQ(shade(16), 0x302010u);
    EXPECT_EQ(shade(0x7FFFFFFFu), 0x302010u);
}

TEST_F(SurfaceRaysTest, RefractionAddsWhatShowsThroughAndClearsTheTransmission)
{
    packets_.reserve(4);
    Reflector(12, 0x00402010u, &unlit_);
    UseReflectors();
    for (int lane = 0; lane < 4; ++lane)
        context_->lights.ambientLight[lane] = 256; // first colour = D, added colour = S
    N3D_SURFACE_ATTRIBUTE glass{};
    glass.flags = 0x01 | N3D_SURFACE_REFRACTION;
    glass.refraction = 0.5f;
    const NGL_COLOR_PAIR out = Shade(glass, {{0.3f, -0.2f, 8, 0}}, {{0, 0, -1, 0}}, {0x80808080u, 0});
    EXPECT_EQ(out.color1, 0u);
    EXPECT_EQ(out.color2, 0x00201008u) << "floor(128 x hit / 256) per lane";
    // A transmission lane of 0: no refraction.
    const NGL_COLOR_PAIR kept = Shade(glass, {{0.3f, -0.2f, 8, 0}}, {{0, 0, -1, 0}}, {0x00808080u, 0});
    EXPECT_EQ(kept.color1, 0x00808080u);
    EXPECT_EQ(kept.color2, 0u);
}

// Pixel 0's mirrored ray passes through a one-sided quad seen from behind
// (the ray then starts from it) and shows the quad behind; pixel 1's ray
// meets the one-sided quad from the front and must still see it.
TEST_F(SurfaceRaysTest, EveryRayOfACallStartsFromTheCallsSelfFields)
{
    packets_.reserve(4);
    N3D_SURFACE_ATTRIBUTE oneSided{};
    oneSided.flags = N3D_SURFACE_ONE_SIDED;
    Reflector(6, 0x000000AAu, &oneSided, -1.0f);
    Reflector(1, 0x0000BB00u, &unlit_);
    UseReflectors();
    N3D_SURFACE_ATTRIBUTE mirror{};
    mirror.flags = 0x01 | N3D_SURFACE_REFLECTION;
    mirror.reflectivity = 256;
    Shade(mirror, {{0.3f, -0.2f, 8, 0}, {0.3f, -0.2f, 2, 0}}, {{0, 0, -1, 0}, {1, 0, 0, 0}}, {0, 0});
    EXPECT_EQ(all_[0].color2 & 0xFFFFFF, 0x00BB00u) << "through the one-sided quad";
    EXPECT_EQ(all_[1].color2 & 0xFFFFFF, 0x0000AAu) << "the one-sided quad from the front";
}

} // namespace
