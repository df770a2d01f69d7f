// Reader of user shader uniforms: any bytes read as a document holding a
// shader definition ("shader": its uniform list with types, counts,
// sub_types, selectors, ranges, names and defaults) and a "user_shader"
// controller element naming it.  The controller is read, attached again
// (its uniforms rebuilt, values and sequencers kept), every parameter read
// and written through its typed access, its options listed, and it is
// applied to a recording render context on a device that builds the
// program and on one that does not.  Nothing may crash, hang or leak, and
// the controller's parameters are its two own and one per uniform row.
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "tests/support/threed_composer/recording_device.h"
#include "tests/threed/support/recording_render_context.h"
#include "tests/threed_composer/extra/user_shader_fixture.h"

#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/extra/k3d_user_shader_controller.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_user_shader.h"
#include "threed/composer/k3d_composition_manager.h"

#include <string>

using CodecTest::MemoryInput;
using KovaraGL::K3DSceneComposer;
using KSystem::KXMLDocument;

namespace {

// Copies the converted text into a std::string up to its terminator; a null buffer becomes "",
// since building a std::string from a null pointer is undefined.
std::string Utf8(const wchar_t *pwszText)
{
    // Held in a named array because GetBuffer points into it: the bytes must live until the return
    // value has copied them.
    const KSystem::KArray<char> bytes = KSystem::KString(pwszText).ToUTF8();
    return std::string(bytes.GetBuffer() != nullptr ? bytes.GetBuffer() : "");
}

// Builds every program it is asked for.
class BuildingDevice : public nolvix_test::ComposerRecordingDevice
{
public:
    // Answers 0 without looking at the description, so mutated shader text has no effect on
    // whether a program counts as built.
    int CompileCustomShader(KovaraGL::K3DCustomShader *, const DescriptionBlock &,
                            KovaraGL::K3DShaderProgressInterface *) override
    {
        return 0;
    }
};

// Runs each typed access on each index whatever type the uniform has, so conversions between
// unlike types are exercised along with the matching ones.
void Touch(KovaraGL::K3DUserShaderController &shader)
{
    // The + 1 adds an index just past the end: with 5 parameters i runs from 0 to 5, and 5 must be
    // tolerated by each call.
    for (int i = 0; i < shader.GetParameterCount() + 1; ++i) {
        K3DMatrix m;
        K3DVector v;
        double data[16] = {};
        shader.GetParameterMatrix(m, i);
        shader.GetParameterVector(v, i);
        shader.SetParameterVector(i, K3DVector(255, 1, -1));
        shader.SetParameterReal(i, shader.GetParameterReal(i) + 1);
        shader.SetParameterInteger(i, shader.GetParameterInteger(i) + 5);
        // The inner call, given no buffer, supplies the size for the outer one. The size must stay
        // within the 16 doubles of data, so a larger parameter type would need a larger array
        // here.
        shader.SetParameterData(i, data, shader.GetParameterData(nullptr, 0, i));
        // Only uniform rows take text; the controller's own parameters stay as read. "checker" is
        // also the id of the image asset that Read adds, so a uniform that names an image can find
        // one.
        if (i >= KovaraGL::K3DUserShaderController::firstUniformIndex)
            shader.SetParameterString(i, L"checker");
        KSystem::KObjectArray<KSystem::KString> options;
        shader.GetParameterOptions(i, options);
        // An empty list has no last option, so the length is tested before GetAt(length - 1). With
        // three options, index 2 is written over the "checker" set above.
        if (options.GetLength() != 0 && i >= KovaraGL::K3DUserShaderController::firstUniformIndex)
            shader.SetParameterString(i, KovaraGL::ComposerText(*options.GetAt(options.GetLength() - 1)));
    }
}

// Seeds and Read share a layout: a <case> root holding <shader> and <user_shader>. The shader_id
// "fz" and the name "checker" in the seeds must match the asset ids Read registers, or the
// controller would find neither.
class UserShaderUniformsReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "user shader uniforms"; }
    uint32_t SeedNumber() const override { return 0x2213; }
    uint32_t ShortCount() const override { return 150; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const std::string strController = "<user_shader id=\"u\"><shader_id value=\"fz\"/>"
                                          "<target_class value=\"dynamic_item1\"/><ufid_speed value=\"2.5\">"
                                          "<sequencer/></ufid_speed><ufid_mode value=\"fast\"/>"
                                          "<ufeid_offset_1 value=\"4 5 6\"/><ufid_pattern value=\"checker\"/>"
                                          "</user_shader>";
        seeds.push_back(Fuzz::MakeSeed(
            "every uniform type",
            Fuzz::FromText("<case>" + Utf8(UserShaderFixtures::k_every_type) + strController + "</case>")));
        // Packs in contradictory input: two enums called "x" with one lacking a number, a range
        // whose min 9 lies above its max -9, a default of two numbers for one float with 1e308
        // beyond float range, and two uniforms named "a" of different types.
        seeds.push_back(Fuzz::MakeSeed(
            "counts, selectors and sub_types",
            Fuzz::FromText("<case><shader><uniforms><uniform name=\"a\" type=\"int\" count=\"4\"><selector>"
                           "<enum name=\"x\" num=\"-3\"/><enum name=\"x\"/><enum num=\"9\"/></selector>"
                           "<default>x</default></uniform><uniform name=\"b\" type=\"mat4\" count=\"2\" "
                           "sub_type=\"rotation\"/><uniform name=\"c\" type=\"sampler\" count=\"3\" "
                           "sub_type=\"timer\"/><uniform name=\"d\" type=\"float\"><range min=\"9\" max=\"-9\"/>"
                           "<default>1e308 2</default></uniform><uniform name=\"a\" type=\"quaternion\"/>"
                           "</uniforms><fragment_shader>void main() {}</fragment_shader></shader>"
                           "<user_shader><shader_id value=\"fz\"/><ufeid_a_2 value=\"x\"/></user_shader></case>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        MemoryInput stream(input);
        KXMLDocument document;
        Fuzz::QuietParserErrors errors;
        // The result is not looked at: a document that breaks off part way is still used as long
        // as both elements can be found in it.
        document.ReadDocument(stream, &errors);
        KXMLDocument *pCase = document.GetChild(L"case");
        KXMLDocument *pShader = pCase != nullptr ? pCase->GetChild(L"shader") : nullptr;
        KXMLDocument *pElement = pCase != nullptr ? pCase->GetChild(L"user_shader") : nullptr;
        if (pShader == nullptr || pElement == nullptr)
            return;
        // Declared before the composer, which keeps its address, so that it is destroyed after it.
        KovaraGL::K3DCompositionManager manager;
        K3DSceneComposer composer(&manager);
        // Handed over by AddAsset and not deleted here, like the image below; the composer's asset
        // list has to free both.
        auto *pAsset = new K3DSceneComposer::UserShader(L"fz");
        pAsset->ReadShader(pShader);
        composer.AddAsset(L"fz", pAsset, L"shader_def", L"", L"", nullptr);
        composer.AddAsset(L"checker", new KovaraGL::KGLImage, L"image", L"checker.png", L"", nullptr);
        {
            // The inner block makes the devices and the item end before the composer does, which
            // is why the assets are cleared at its end.
            BuildingDevice building;
            nolvix_test::ComposerRecordingDevice failing;
            nolvix_test::ComposerOwnedItem item;
            item.m_pComposer = &composer;
            // AddController passes the controller to the item, so there is no delete here and the
            // pointer is good only while the item lives.
            auto *pController = new KovaraGL::K3DUserShaderController;
            item.AddController(pController);
            pController->ReadXML(&composer, nullptr, pElement);
            pController->AttachComposition(nullptr, static_cast<K3DSceneComposer::ItemSerializer *>(&item), 1);
            // With two parameters of its own and three uniform rows the count must be 5; a row
            // dropped or doubled by the second attach would show here.
            check.Expect(pController->GetParameterCount() ==
                             KovaraGL::K3DUserShaderController::firstUniformIndex + (int)pController->GetRowCount(),
                         "the parameters are not the controller's own and one per uniform row");
            Touch(*pController);
            // The same controller goes from the building device to the failing one, so it also
            // meets a change of device. Two frames on each let the second run on whatever the
            // first left behind.
            for (KovaraGL::K3DRenderDevice *pDevice :
                 {(KovaraGL::K3DRenderDevice *)&building, (KovaraGL::K3DRenderDevice *)&failing})
                for (int frame = 0; frame < 2; ++frame) {
                    threed_test::RecordingRenderContext context;
                    // The context is new for each frame, so its scripted answer has to be set
                    // again each time.
                    context.Script("GetRenderDevice", pDevice);
                    pController->Advance(nullptr, &item, 16);
                    pController->OnBeforeRender(nullptr, 11, &item, &context, 0, 0);
                }
            // Round trip: what the controller writes after all the changes is read back over its
            // present state, so its own output must be acceptable input.
            KXMLDocument written;
            pController->WriteXML(&composer, &written, 0);
            pController->ReadXML(&composer, nullptr, &written);
            // The asset's entries go before the devices do.
            composer.GetAssets().Clear();
        }
    }
};

Fuzz::Registration<UserShaderUniformsReader> s_userShaderUniforms;

} // namespace
