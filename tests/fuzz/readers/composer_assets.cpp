// Reader of a document's assets element: any bytes read as a document
// whose "assets" element is loaded over a small fixture folder (an image, a
// model, a raw file, pose and material libraries, a shader definition, a
// basic form, a script), prepared for a recording device, then the document
// written back; nothing may crash or hang, and every record read is
// written.
#include "fuzz_file_support.h"
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"
#include "tests/support/threed_composer/recording_device.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_velnor_instance.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "velnor/vn_virtual_machine.h"

#include <string>

#include "base/nsl_win32.h"

using CodecTest::MemoryInput;
using KovaraGL::K3DSceneComposer;
using KSystem::KXMLDocument;

using QuietErrors = Fuzz::QuietParserErrors;
using Fuzz::FromText;
using Fuzz::TinyBmp;

namespace {

// The fixture folder of this process, made once.
const std::wstring &FixtureFolder()
{
    // The lambda runs on the first call only; later calls get the same string, which lives until
    // the process ends, so the reference stays valid between runs.
    static const std::wstring strFolder = [] {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // GetTempPathW ends its path with a backslash, so the folder name follows without a
        // separator. The process id keeps harnesses running side by side from writing over each
        // other's fixtures.
        std::wstring folder =
            std::wstring(temp) + L"nolvix_composer_assets_" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(folder.c_str(), nullptr);
        Fuzz::WriteFileBytes(folder + L"\\tiny.bmp", TinyBmp());
        Fuzz::WriteFileBytes(folder + L"\\raw.bin", "raw bytes");
        // Saved just as constructed, with nothing added: the seeds need a file written by the
        // model's own writer, not any particular geometry.
        KovaraGL::K3DModelBuffer model;
        model.SaveFile((folder + L"\\box.mdfx").c_str(), L"application/x-mdfx", nullptr);
        KovaraGL::K3DModelPoseLibrary poses;
        poses.SetPose(L"walk", new KovaraGL::K3DModelPose);
        // One library is saved in both forms, so that the "pb" and "px" entries of the second seed
        // load the same pose through the binary and the XML path.
        poses.SaveFile((folder + L"\\poses.bin").c_str());
        poses.SaveXML((folder + L"\\poses.xml").c_str());
        Fuzz::WriteFileBytes(folder + L"\\materials.xml", "<materials><material id=\"stone\"/></materials>");
        Fuzz::WriteFileBytes(folder + L"\\shader.xml", "<shader><feature language=\"glsl\"/><uniforms><uniform "
                                                       "type=\"vec4\" name=\"tint\"/></uniforms><fragment_shader>void "
                                                       "main() {}</fragment_shader></shader>");
        Fuzz::WriteFileBytes(folder + L"\\form.xml", "<qvx4_basic_form><rectangles/><forms/></qvx4_basic_form>");
        Fuzz::WriteFileBytes(folder + L"\\script.vn", "var fuzzLoaded = 1;\n");
        return folder;
    }();
    return strFolder;
}

class ComposerAssetsReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "composer_assets"; }
    uint32_t SeedNumber() const override { return 0x216A; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Good entries stand beside ones that cannot load as declared: "bad" is a model pointing
        // at a bitmap, "odd" a texture made of raw bytes, and "gone" names a file the fixture
        // folder does not have. The image's path "f" refers to the folder entry before it.
        seeds.push_back(Fuzz::MakeSeed(
            "every kind",
            FromText("<scene><assets><folder id=\"f\" path=\"\"/>"
                     "<image id=\"tiny\" src=\"tiny.bmp\" path=\"f\"><options format=\"argb\" "
                     "texture_flags=\"mipmap|tiling\" normalize_flags=\"straight_pixel\" width=\"2\" height=\"2\" "
                     "depth=\"32\" back_color=\"ff00ff00\"/></image>"
                     "<model id=\"box\" src=\"box.mdfx\" path=\"\"/><binary id=\"raw\" src=\"raw.bin\"/>"
                     "<model id=\"bad\" src=\"tiny.bmp\"/><texture id=\"odd\" src=\"raw.bin\"/>"
                     "<image id=\"gone\" src=\"missing.png\"/><audio id=\"a\" src=\"raw.bin\"/>"
                     "</assets></scene>")));
        // The last two entries, "s2" and "p2", point at well-formed XML of another kind (materials
        // as a shader definition, a basic form as a pose library), so the loaders meet a wrong
        // root element and not just broken text.
        seeds.push_back(Fuzz::MakeSeed(
            "libraries and code",
            FromText("<scene><assets><pose_lib id=\"pb\" src=\"poses.bin\"/><pose_lib id=\"px\" "
                     "src=\"poses.xml\"/><material_lib id=\"m\" src=\"materials.xml\"/>"
                     "<shader_def id=\"s\" src=\"shader.xml\"/><basic_form id=\"b\" src=\"form.xml\"/>"
                     "<script_velnor id=\"v\" src=\"script.vn\"/><script_calvoria id=\"c\" src=\"raw.bin\"/>"
                     "<movie id=\"mv\" src=\"raw.bin\"><options load=\"static\" volume_line=\"40\"/></movie>"
                     "<shader_def id=\"s2\" src=\"materials.xml\"/><pose_lib id=\"p2\" src=\"form.xml\"/>"
                     "</assets></scene>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::KGLImageDecoderManager::Initialize();
        // Declared before the composer, which is given its address, so it is destroyed after the
        // composer.
        KovaraGL::K3DCompositionManager manager;
        manager.InitializeScripting(nullptr, nullptr, 0);
        K3DSceneComposer composer(&manager);
        composer.SetAssetsBaseDir(FixtureFolder().c_str());
        MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        // The outcome is not looked at: whatever tree the parser built from damaged text is used
        // as it is, and only the lookups below decide whether there is anything to load.
        document.ReadDocument(stream, &errors);
        KXMLDocument *pScene = document.GetChild(L"scene");
        KXMLDocument *pAssets = pScene != nullptr ? pScene->GetChild(L"assets") : nullptr;
        if (pAssets == nullptr)
            return;
        composer.ReadAssetsXML(&composer.GetAssets(), pAssets, L"");
        // Declared after the composer, so it is destroyed first. That is why the assets prepared
        // on it are cleared by hand at the end and not left to the composer's destructor.
        nolvix_test::ComposerRecordingDevice device;
        device.features = KovaraGL::K3DRenderDevice::featureS3TC;
        composer.PrepareAssetsForContext(&device, 0x11);
        composer.PrepareAssetsForRenderer(&device, 0x1);
        KXMLDocument written;
        composer.WriteXML(&written, nullptr);
        // Null when no assets element was written. The count then stays 0, which passes only if
        // there are no records to write either.
        KXMLDocument *pWritten = written.GetChild(L"assets");
        uint32_t nWritten = 0;
        if (pWritten != nullptr)
            for (uint32_t i = 0; i < pWritten->GetChildCount(); ++i)
                nWritten += pWritten->GetChildAt(i)->GetNodeType() == KXMLDocument::nodeElement ? 1 : 0;
        // Records with an empty kind are not counted, so the comparison asks for one written
        // element for each record that has a kind. On the other side only element nodes count, not
        // text or other nodes between them.
        uint32_t nRecords = 0;
        for (uint32_t i = 0; i < composer.GetAssets().GetRecordCount(); ++i)
            nRecords += composer.GetAssets().GetRecordAt(i)->GetKind().GetLength() != 0 ? 1 : 0;
        check.Expect(nWritten == nRecords, "a record read is not written back");
        // The shaders' programs go before the device does.
        composer.GetAssets().Clear();
        // Follows the Clear, so no asset record, script ones included, is left when scripting
        // ends.
        manager.ShutdownScripting();
    }
};

Fuzz::Registration<ComposerAssetsReader> s_composerAssets;

// Reader of the declaration comments of script structure fields: the input
// is the comment of two fields (a "*/" in it cannot end the comment), the
// script-instance controller binds the structure and every parameter is
// read and written back, then bound again; the fixed parameter stays and
// every declared one has its key.
class ComposerVelnorInstanceReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "composer_velnor_instance"; }
    uint32_t SeedNumber() const override { return 0x216B; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The third enum has a number but no name, and the numbers 0, 5, 2 are neither in order
        // nor without gaps, so an option's position cannot pass for its value.
        seeds.push_back(Fuzz::MakeSeed("declarations",
                                       FromText("<name>mode</name><desc>the mode</desc><range min=\"0\" max=\"9\"/>"
                                                "<selector><enum name=\"off\" num=\"0\"/><enum name=\"on\" num=\"5\"/>"
                                                "<enum num=\"2\"/></selector>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        std::wstring comment;
        for (uint8_t b : input) {
            // The comment stays one comment: no "*/" and no NUL.
            if (b == 0 || (b == '/' && !comment.empty() && comment.back() == L'*'))
                continue;
            // Each byte becomes one character from 1 to 255; nothing is decoded as UTF-8.
            comment.push_back((wchar_t)b);
        }
        // The same comment goes in front of an int, a structure and a double, so one declaration
        // text is tried on three field types. Vector3D is defined first because Spot uses it.
        const std::wstring script = L"struct Vector3D { float x; float y; float z; }\nstruct Spot {\n /** " + comment +
                                    L" */\n int mode;\n /** " + comment + L" */\n Vector3D pos;\n /** " + comment +
                                    L" */\n double power;\n}\n";
        KovaraGL::K3DCompositionManager manager;
        manager.InitializeScripting(nullptr, nullptr, 0);
        // Has to come before the prototype is set below, as that looks for the structure by its
        // name, "Spot".
        manager.GetScriptMachine()->ParseScript(manager.GetScriptContext(), script.c_str(), L"fuzz.vn");
        {
            // The inner block destroys the composition, the info and the composer, in that order,
            // before ShutdownScripting is called; the controller's binding must not outlast the
            // scripting it refers to.
            K3DSceneComposer composer(&manager);
            K3DSceneComposer::CompositionInfo info;
            K3DSceneComposer::Composition comp(&composer, &info, nullptr, 0);
            auto *pItem = new nolvix_test::ComposerTestItem;
            comp.AddChild(&comp, pItem, L"item");
            auto *pInstance = new K3DSceneComposer::VelnorInstance;
            pItem->AddController(pInstance);
            pInstance->SetParameterString(K3DSceneComposer::VelnorInstance::paramPrototype, L"Spot");
            // The first pass works on the binding made by setting the prototype, the second on the
            // one made by the rebind at the end of the first. The second pass ends in a rebind
            // too, after which only the count is checked.
            for (int nPass = 0; nPass < 2; ++nPass) {
                // The count is asked for again at each step, so the loop keeps to the current list
                // even if writing a parameter changes its length.
                for (int i = 0; i < pInstance->GetParameterCount(); ++i) {
                    const int nType = pInstance->GetParameterType(i);
                    KSystem::KString strValue;
                    // A round trip in the parameter's own type: the text the controller formats is
                    // handed straight back to its parser.
                    pInstance->FormatParameterValue(strValue, nType, i);
                    pInstance->ParseParameterValue(nType, i, strValue.GetTerminatedText());
                    // Every option offered is then set in turn, so the last one is the value that
                    // remains for a parameter that has options.
                    KSystem::KObjectArray<KSystem::KString> options;
                    pInstance->GetParameterOptions(i, options);
                    for (uint32_t n = 0; n < options.GetLength(); ++n)
                        pInstance->SetParameterString(i, options.GetAt(n)->GetTerminatedText());
                    check.Expect(pInstance->GetParameterName(i) != nullptr, "a parameter without key");
                }
                pInstance->AttachComposition(nullptr, static_cast<K3DSceneComposer::ItemSerializer *>(pItem),
                                             K3DSceneComposer::VelnorInstance::attachRebind);
            }
            // A floor of one, not a count of fields: garbage in the comment may cost declared
            // parameters, but the one that names the structure must survive both rebinds.
            check.Expect(pInstance->GetParameterCount() >= 1, "the class parameter is gone");
        }
        manager.ShutdownScripting();
    }
};

Fuzz::Registration<ComposerVelnorInstanceReader> s_composerVelnorInstance;

} // namespace
