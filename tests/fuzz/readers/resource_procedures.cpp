// Reader of procedural assets: any bytes read as an assets element over a
// fixture set (a plain image, a three-frame image, an image without alpha
// and a composition), so that mutated options of the six resource
// procedures (words, reference counts and names, the asset's own and
// pending ones among them, sizes, repeats, levels, colours, flags) run
// through the composer's rounds with a recording baker that cannot finish
// every other time.  Nothing may crash or hang; the procedures' size rule,
// scaled down here, keeps every image under the allocation cap, and every
// image made keeps to it.
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/items/k3d_resource_composition_baker_proc.h"
#include "threed/items/k3d_resource_procedures.h"

#include <string>

using CodecTest::MemoryInput;
using KovaraGL::K3DSceneComposer;
using KSystem::KXMLDocument;

using Fuzz::FromText;

namespace {

constexpr int32_t kMaxSide = 1024;
// 1 << 20 is 1048576, exactly 1024 x 1024, so one frame with both sides at kMaxSide just uses up
// the pixel limit.
constexpr uint64_t kMaxPixels = 1u << 20;

// Counts baker calls within one read. Read sets it back to 0, so an input meets the same sequence
// of results each time, whatever ran before it.
int g_nBakes = 0;

int AlternatingBaker(KovaraGL::K3DModelBuffer *, K3DSceneComposer::Composition *, K3DSceneComposer::SpaceSerializer *,
                     const KovaraGL::K3DModelBakeParam &)
{
    // The old count decides: the first call sees 0 and returns 1, the second sees 1 and returns 0,
    // and so on. The arguments are ignored and no model is filled in.
    return (g_nBakes++ & 1) != 0 ? 0 : 1;
}

KovaraGL::KGLImage *FixtureImage(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth, uint32_t nFrames)
{
    KovaraGL::KGLImage *pImage = new KovaraGL::KGLImage;
    pImage->CreateImage(nWidth, nHeight, nFormat, nDepth, 0, nFrames, 0);
    return pImage;
}

class ResourceProceduresReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "resource_procedures"; }
    uint32_t SeedNumber() const override { return 0x2480; }
    void SetUp() override
    {
        KovaraGL::k3dSetProcedureImageLimits(kMaxSide, kMaxPixels);
        // The previous baker is kept because the setting outlives this reader's inputs; TearDown
        // puts it back for whatever runs next.
        m_pfnOldBaker = KovaraGL::K3DResourceCompositionBakerProc::SetBaker(&AlternatingBaker);
    }
    void TearDown() override
    {
        KovaraGL::K3DResourceCompositionBakerProc::SetBaker(m_pfnOldBaker);
        KovaraGL::k3dSetProcedureImageLimits(0, 0);
    }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The references force more than one round: a_atlas needs b_rep, which comes later in the
        // list, and c_bump needs a_atlas in turn. d_stack names itself as its second image, a
        // reference that can never be ready beforehand.
        seeds.push_back(Fuzz::MakeSeed(
            "image procedures",
            FromText("<assets><image id=\"a_atlas\"><options proc_id=\"atlas_texture\"><init_width value=\"16\"/>"
                     "<size_pot value=\"true\"/><clamp_border value=\"false\"/><ref_count value=\"3\"/>"
                     "<ref_image0 value=\"src\"/><ref_image1 value=\"frames\"/><ref_image2 value=\"b_rep\"/>"
                     "</options></image><image id=\"b_rep\"><options proc_id=\"image_rep\"><ref_image "
                     "value=\"rgb\"/><x_repeat value=\"3\"/><y_repeat value=\"2\"/></options></image>"
                     "<image id=\"c_bump\"><options proc_id=\"bump_normal\"><ref_image value=\"a_atlas\"/>"
                     "<height value=\"2.5\"/></options></image><image id=\"d_stack\"><options "
                     "proc_id=\"texture3d_builder\"><tex_array value=\"true\"/><ref_count value=\"2\"/>"
                     "<ref_image0 value=\"frames\"/><ref_image1 value=\"d_stack\"/></options></image>"
                     "</assets>")));
        // Holds the degenerate values: low and high level are both 0.2 and two colour positions
        // are both 1, so these ranges have no width. Of the two models, "baked" names the fixture
        // composition "boxes", while "lost" names one that does not exist.
        seeds.push_back(Fuzz::MakeSeed(
            "noise and baking",
            FromText("<assets><image id=\"noise\"><options proc_id=\"perlin_image\"><width value=\"32\"/>"
                     "<height value=\"16\"/><depth value=\"2\"/><random_seek value=\"7\"/><low_level "
                     "value=\"0.2\"/><high_level value=\"0.2\"/><color_map1 value=\"255 0 128\"/><color_pos1 "
                     "value=\"1\"/><color_pos2 value=\"1\"/><alpha_fill0 value=\"0\"/></options></image>"
                     "<model id=\"baked\"><options proc_id=\"comp_baker\"><ref_composition value=\"boxes\"/>"
                     "<rotation value=\"1 0 0 0 1 0 0 0 1\"/><zoom value=\"2 2 2\"/><center value=\"1 0 0\"/>"
                     "<all_items value=\"true\"/><animation_track value=\"true\"/></options></model>"
                     "<model id=\"lost\"><options proc_id=\"comp_baker\"><ref_composition value=\"none\"/>"
                     "</options></model></assets>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::K3DCompositionManager manager;
        // The composer is given the manager's address, so the manager is declared first and
        // destroyed last.
        K3DSceneComposer composer(&manager);
        KXMLDocument scene;
        if (scene.ParseText(L"<scene><compositions><composition id=\"boxes\" total_frames=\"4\" "
                            L"frames_per_sec=\"60\" frame_scale=\"1\"><space id=\"\"/></composition>"
                            L"</compositions></scene>",
                            &scene) != 0 ||
            composer.ReadXML(&scene, nullptr) != 0) {
            check.Expect(false, "the fixture composition does not read");
            return;
        }
        K3DSceneComposer::ResourceAssets &assets = composer.GetAssets();
        // These ids are the ones the seeds refer to, and they must be in place before
        // ReadAssetsXML runs. Their sizes are far below the limits, so the final check holds for
        // them too.
        composer.AddAsset(L"src", FixtureImage(30, 20, KovaraGL::formatARGB, 32, 1), L"image", L"", L"", nullptr);
        composer.AddAsset(L"frames", FixtureImage(8, 6, KovaraGL::formatARGB, 32, 3), L"image", L"", L"", nullptr);
        composer.AddAsset(L"rgb", FixtureImage(5, 4, KovaraGL::formatRGB, 24, 1), L"image", L"", L"", nullptr);
        MemoryInput stream(input);
        KXMLDocument document;
        Fuzz::QuietParserErrors errors;
        // The result is not tested: a damaged document is still used as far as it was read, as
        // long as it has an assets element.
        document.ReadDocument(stream, &errors);
        KXMLDocument *pAssets = document.GetChild(L"assets");
        if (pAssets == nullptr)
            return;
        g_nBakes = 0;
        composer.ReadAssetsXML(&assets, pAssets, L"");
        for (uint32_t i = 0; i < assets.GetRecordCount(); ++i) {
            KovaraGL::KGLImageObject *pImage = assets.GetImage(assets.GetRecordIdAt(i));
            // Records without an image, such as models, and images without pixels have no size to
            // measure and are passed over.
            if (pImage != nullptr && pImage->GetImageBuffer() != nullptr)
                check.Expect(KovaraGL::k3dProcedureImageAllowed(pImage->GetWidth(), pImage->GetHeight(),
                                                                pImage->GetFrameCount()),
                             "an image beyond the size rule");
        }
        assets.Clear();
    }

private:
    KovaraGL::K3DCompositionBakeFunction m_pfnOldBaker = nullptr;
};

Fuzz::Registration<ResourceProceduresReader> s_resourceProcedures;

} // namespace
