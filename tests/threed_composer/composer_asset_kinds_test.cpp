// The asset kinds beyond images, models and binaries: sounds, movies, pose
// and material libraries, shader definitions, basic forms, scripts and
// scenario modules; the search order of asset files; the procedure rounds;
// the refusals for documents of untrusted origin; the option writers; and
// the preparation of the assets for a render device.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_module_manager.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "tests/support/test_isolation.h"
#include "tests/support/threed_composer/recording_device.h"
#include "tests/support/trace_capture.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_camera.h"
#include "threed/composer/k3d_composer_light.h"
#include "threed/composer/k3d_composer_model.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composer_user_shader.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/model/k3d_material_library.h"
#include "velnor/vn_virtual_machine.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/nsl_win32.h"

using namespace KovaraGL;
// Exercises the asset side of a scene composer against real files. Helpers create a private
// folder, write tiny sounds, libraries, shaders, forms and scripts into it, and wrap asset entries
// in a scene document. A test then gives a composition manager to a composer, has the composer
// read the document, and inspects the resulting records, the objects they hold and the captured
// trace text. Where scripts matter, scripting is set up on the manager before loading, because the
// script machine belongs to the manager and is shared by its composers. Small procedure classes
// with run counters stand in for generated assets, and recording devices count what the
// preparation asks of them.
typedef K3DSceneComposer SC;

namespace {

// Raised for each new folder, so two folders of the same name in one process still differ; the
// process id in the name separates processes running at the same time.
std::atomic<int> g_nFolder{0};

// Returns the path with a trailing backslash, so callers append a file name directly. The third
// folder of process 1234, asked for as "base", ends in kinds_base_1234_3\.
std::wstring NewFolder(const wchar_t *pwszName)
{
    std::wstring strFolder = nolvix_test::PrivateTempFolder() + L"kinds_" + pwszName + L"_" +
                             std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++g_nFolder) + L"\\";
    // Creates the last path component only, so the private temp folder has to exist already.
    CreateDirectoryW(strFolder.c_str(), nullptr);
    return strFolder;
}

// Returns void because ASSERT_NE needs that. A failed assertion leaves this helper but not the
// calling test, which runs on without the file.
void WriteBytes(const std::wstring &strPath, const std::string &bytes)
{
    // CREATE_ALWAYS empties an existing file, so writing the same path twice replaces the content.
    // The share mode of 0 keeps others from opening the file until the handle is closed below.
    HANDLE h = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD nWritten = 0;
    WriteFile(h, bytes.data(), (DWORD)bytes.size(), &nWritten, nullptr);
    CloseHandle(h);
}

// Appends the low byte first, as WAVE and BMP fields require whatever the host's byte order: 8000
// is 0x1F40 and becomes 40 1F.
void Put16(std::string &s, uint32_t n)
{
    s.push_back((char)(n & 0xFF));
    s.push_back((char)((n >> 8) & 0xFF));
}

// The low half goes first, so the four bytes are little-endian as well: 8000 becomes 40 1F 00 00.
void Put32(std::string &s, uint32_t n)
{
    Put16(s, n & 0xFFFF);
    Put16(s, n >> 16);
}

// A mono 8 kHz 16-bit PCM WAVE of the frames (silence).
std::string Wave(uint32_t nFrames)
{
    std::string s = "RIFF";
    // The RIFF size counts everything after this field: 4 bytes for WAVE, 24 for the format chunk,
    // 8 for the data header and 2 per frame. For 800 frames that is 36 + 1600 = 1636, in a file of
    // 1644 bytes.
    Put32(s, 36 + nFrames * 2);
    s += "WAVEfmt ";
    Put32(s, 16);
    Put16(s, 1);
    Put16(s, 1);
    Put32(s, 8000);
    // Bytes per second and, next, bytes per frame must agree with the format: one channel of 16
    // bits is 2 bytes a frame, and 8000 frames a second make 16000.
    Put32(s, 16000);
    Put16(s, 2);
    Put16(s, 16);
    s += "data";
    Put32(s, nFrames * 2);
    s.append(nFrames * 2, '\0');
    return s;
}

// Puts the entries into the smallest scene the tests load. The text is inserted unescaped, so
// callers pass finished XML elements.
std::string Document(const std::string &strAssets)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scene><assets>" + strAssets + "</assets></scene>\n";
}

// Reads in pieces of up to 256 bytes until Read returns 0, starting at the file's current
// position. The file is neither rewound nor closed; that stays with the caller.
std::string ReadAll(KSystem::KFileInterface *pFile)
{
    std::string text;
    char buffer[256];
    for (uint32_t n; (n = pFile->Read(buffer, sizeof(buffer))) != 0;)
        text.append(buffer, n);
    return text;
}

// How often a report names the text.
size_t Count(const std::string &text, const std::string &what)
{
    // The search resumes one character after each hit, not after the whole match, so overlapping
    // occurrences count separately. Tests compare with exact numbers to catch a missing report as
    // well as a repeated one.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One folder with an asset of every kind the loaders read from files.
struct KindsFolder
{
    std::wstring strFolder;

    // Checks inside use EXPECT, since the ASSERT macros return from the function and cannot be
    // used in a constructor.
    explicit KindsFolder(const wchar_t *pwszName)
    {
        // Done here so that the sound decoders are set up before a test loads beep.wav.
        KGLAudioDecoderManager::Initialize();
        strFolder = NewFolder(pwszName);
        WriteBytes(strFolder + L"beep.wav", Wave(800));
        {
            // The library lives only in this block. What the tests later find under "walk" must
            // therefore have come from one of the two files, binary or XML.
            K3DModelPoseLibrary poses;
            EXPECT_EQ(0, poses.SetPose(L"walk", new K3DModelPose));
            EXPECT_EQ(0, poses.SaveFile((strFolder + L"poses.bin").c_str()));
            EXPECT_EQ(0, poses.SaveXML((strFolder + L"poses.xml").c_str()));
        }
        // Well-formed XML with a foreign root. Pose, material and shader entries all point at it,
        // so each fails on its own missing element and not on parsing.
        WriteBytes(strFolder + L"nolib.xml", "<?xml version=\"1.0\"?>\n<other/>\n");
        WriteBytes(strFolder + L"materials.xml",
                   "<?xml version=\"1.0\"?>\n<materials><material id=\"stone\"/></materials>\n");
        WriteBytes(strFolder + L"shader.xml", "<?xml version=\"1.0\"?>\n<shader><feature language=\"glsl\"/>"
                                              "<fragment_shader>void main() {}</fragment_shader></shader>\n");
        // Has the shader element that nolib.xml lacks but no program text, which makes it a
        // separate way to fail.
        WriteBytes(strFolder + L"noprogram.xml",
                   "<?xml version=\"1.0\"?>\n<shader><feature language=\"glsl\"/></shader>\n");
        WriteBytes(strFolder + L"form.xml", "<?xml version=\"1.0\"?>\n<qvx4_basic_form><forms/></qvx4_basic_form>\n");
        WriteBytes(strFolder + L"brokenform.xml", "<?xml version=\"1.0\"?>\n<not_a_form/>\n");
        WriteBytes(strFolder + L"raises.vn", "undefinedFunctionOfTheAsset();\n");
        WriteBytes(strFolder + L"story.xmlcgl", "<?xml version=\"1.0\"?>\n<module/>\n");
    }

    // The name is fixed, so a second call on the same folder replaces the first document. The
    // document lies beside the assets, which lets entries name them by bare file name.
    std::wstring Write(const std::string &strAssets)
    {
        const std::wstring strPath = strFolder + L"scene.xml";
        WriteBytes(strPath, Document(strAssets));
        return strPath;
    }
};

} // namespace

// Every kind loads into an object of its class; failed reads keep their
// records without object and are reported once each.
TEST(ComposerAssetKinds, EveryKindLoadsAndFailedReadsKeepEmptyRecords)
{
    KindsFolder folder(L"every");
    // The script machine looks scripts up by file name without folder, so the process id goes into
    // the name itself and not just into the folder.
    const std::wstring strScript = L"kinds_" + std::to_wstring(GetCurrentProcessId()) + L".vn";
    WriteBytes(folder.strFolder + strScript, "var assetLoaded = 1;\n");
    // Narrows character by character, which is correct only because the name is plain ASCII.
    const std::string strScriptName(strScript.begin(), strScript.end());
    const std::wstring strDocument =
        folder.Write("<audio id=\"beep\" src=\"beep.wav\"/>"
                     "<audio id=\"loud\" src=\"beep.wav\"><options load=\"static\" volume_line=\"6\"/></audio>"
                     "<pose_lib id=\"binposes\" src=\"poses.bin\"/>"
                     "<pose_lib id=\"xmlposes\" src=\"poses.xml\"/>"
                     "<pose_lib id=\"nolib\" src=\"nolib.xml\"/>"
                     "<material_lib id=\"stones\" src=\"materials.xml\"/>"
                     "<material_lib id=\"nomaterials\" src=\"nolib.xml\"/>"
                     "<shader_def id=\"glow\" src=\"shader.xml\"/>"
                     "<shader_def id=\"noshader\" src=\"nolib.xml\"/>"
                     "<shader_def id=\"noprogram\" src=\"noprogram.xml\"/>"
                     "<basic_form id=\"form\" src=\"form.xml\"/>"
                     "<basic_form id=\"brokenform\" src=\"brokenform.xml\"/>"
                     "<script_velnor id=\"script\" src=\"" +
                     strScriptName +
                     "\"/>"
                     "<script_calvoria id=\"story\" src=\"story.xmlcgl\"/>"
                     "<audio id=\"gone\" src=\"gone.wav\"/>");
    // Declared before the composer that receives its address, so it is destroyed after it.
    K3DCompositionManager manager;
    ASSERT_TRUE(manager.InitializeScripting(nullptr, nullptr, 0));
    SC composer(&manager);
    // Has to exist before LoadFile, since the reports checked below are written during loading.
    nolvix_test::TraceCapture trace;
    ASSERT_EQ(0, composer.LoadFile(strDocument.c_str()));
    SC::ResourceAssets &assets = composer.GetAssets();
    const std::string &text = trace.Text();

    KGLAudioPlayer *pBeep = assets.GetAudio(L"beep");
    ASSERT_NE(nullptr, pBeep) << text;
    // No options: auto_static, volume line 4 with lines 0 and 1.
    EXPECT_EQ(0x13u, pBeep->GetVolumeLineMask());
    // The length comes back in frames: 800, not the 1600 bytes of sample data.
    EXPECT_EQ(800, pBeep->GetTotalLength());
    ASSERT_NE(nullptr, assets.GetAudio(L"loud"));
    EXPECT_EQ(0x43u, assets.GetAudio(L"loud")->GetVolumeLineMask());

    ASSERT_NE(nullptr, assets.GetPoseLibrary(L"binposes"));
    EXPECT_NE(nullptr, assets.GetPoseLibrary(L"binposes")->GetPose(L"walk", true));
    ASSERT_NE(nullptr, assets.GetPoseLibrary(L"xmlposes"));
    EXPECT_NE(nullptr, assets.GetPoseLibrary(L"xmlposes")->GetPose(L"walk", true));
    ASSERT_NE(nullptr, assets.GetMaterialLibrary(L"stones"));
    // A material is addressed by the library's asset id, a # and the material's id inside the
    // library.
    EXPECT_NE(nullptr, assets.FindMaterialEntry(L"stones#stone"));
    SC::UserShader *pShader = KSystem::TypedCast<SC::UserShader>(assets.FindRecord(L"glow")->GetHeldObject());
    ASSERT_NE(nullptr, pShader);
    // The shader takes its name from the record id, not from the file shader.xml.
    EXPECT_TRUE(pShader->GetName() == L"glow");
    EXPECT_NE(nullptr, assets.GetBasicForm(L"form"));
    // The record keeps the script's text, while the machine holds the script itself under its file
    // name. The two are checked separately because either can be there without the other.
    auto *pText = KSystem::TypedCast<KSystem::KStringParser>(assets.FindRecord(L"script")->GetHeldObject());
    ASSERT_NE(nullptr, pText);
    EXPECT_NE(nullptr, manager.GetScriptMachine()->FindScript(strScript.c_str()));
    EXPECT_NE(nullptr, KSystem::TypedCast<CalvoriaGL::CGLModulePtr>(assets.FindRecord(L"story")->GetHeldObject()));
    // A manager without scripting set up loads no script, and says so.
    K3DCompositionManager bare;
    SC unscripted(&bare);
    // This second load meets the same broken files again. Its own capture keeps those reports
    // apart from the ones counted in text further down.
    nolvix_test::TraceCapture bareTrace;
    ASSERT_EQ(0, unscripted.LoadFile(strDocument.c_str()));
    EXPECT_EQ(nullptr, unscripted.GetAssets().FindRecord(L"script")->GetHeldObject());
    EXPECT_EQ(1u, Count(bareTrace.Text(), strScriptName + " : ")) << bareTrace.Text();
    // Once scripting is set up, a reload loads it; a reload while the
    // machine holds the script keeps the text the record has.
    ASSERT_TRUE(bare.InitializeScripting(nullptr, nullptr, 0));
    unscripted.ReloadScriptAssets(false);
    NSLObject *pReloaded = unscripted.GetAssets().FindRecord(L"script")->GetHeldObject();
    EXPECT_NE(nullptr, KSystem::TypedCast<KSystem::KStringParser>(pReloaded));
    EXPECT_NE(nullptr, bare.GetScriptMachine()->FindScript(strScript.c_str()));
    unscripted.ReloadScriptAssets(true);
    // Compares pointers, so replacing the text by an equal copy would fail the test too.
    EXPECT_EQ(pReloaded, unscripted.GetAssets().FindRecord(L"script")->GetHeldObject());
    bare.ShutdownScripting();

    for (const wchar_t *pwszId : {L"nolib", L"nomaterials", L"noshader", L"noprogram", L"brokenform", L"gone"})
    {
        // The record must exist before its object is examined: a failed load and an entry that was
        // dropped altogether are different outcomes.
        ASSERT_NE(nullptr, assets.FindRecord(pwszId)) << pwszId;
        EXPECT_EQ(nullptr, assets.FindRecord(pwszId)->GetHeldObject()) << pwszId;
    }
    // Reports name the element that was missing, which is how the three uses of nolib.xml can be
    // counted one by one.
    EXPECT_EQ(1u, Count(text, "nolib.xml : <library>")) << text;
    EXPECT_EQ(1u, Count(text, "nolib.xml : <materials>")) << text;
    EXPECT_EQ(1u, Count(text, "nolib.xml : <shader>")) << text;
    EXPECT_EQ(1u, Count(text, "noprogram.xml : ")) << text;
    EXPECT_EQ(1u, Count(text, "brokenform.xml : ")) << text;
    EXPECT_EQ(1u, Count(text, "gone.wav : ")) << text;
    EXPECT_EQ(0u, Count(text, "poses.xml : ")) << text;
    EXPECT_EQ(0u, Count(text, "shader.xml : ")) << text;
    EXPECT_EQ(0u, Count(text, strScriptName + " : ")) << text;

    // A second document naming a script file the machine already holds
    // loads nothing and says nothing.
    SC second(&manager);
    nolvix_test::TraceCapture again;
    ASSERT_EQ(0, second.LoadFile(strDocument.c_str()));
    ASSERT_NE(nullptr, second.GetAssets().FindRecord(L"script"));
    EXPECT_EQ(nullptr, second.GetAssets().FindRecord(L"script")->GetHeldObject());
    // Searches for the bare name without the colon that reports use, so any mention of the script
    // at all would fail here.
    EXPECT_EQ(0u, Count(again.Text(), strScriptName)) << again.Text();
    manager.ShutdownScripting();
}

// A script whose top level raises is reported through the script error
// report, and its text is still the record's object.
TEST(ComposerAssetKinds, AScriptThatRaisesIsReported)
{
    KindsFolder folder(L"raises");
    const std::wstring strDocument = folder.Write("<script_velnor id=\"bad\" src=\"raises.vn\"/>");
    K3DCompositionManager manager;
    ASSERT_TRUE(manager.InitializeScripting(nullptr, nullptr, 0));
    SC composer(&manager);
    nolvix_test::TraceCapture trace;
    // A raising script does not fail the document: LoadFile still returns 0, and the trace alone
    // tells of the error.
    ASSERT_EQ(0, composer.LoadFile(strDocument.c_str()));
    EXPECT_NE(std::string::npos, trace.Text().find("raises.vn")) << trace.Text();
    EXPECT_NE(nullptr, composer.GetAssets().FindRecord(L"bad")->GetHeldObject());
    manager.ShutdownScripting();
}

// Scripts and scenario modules of a document of untrusted origin never
// load, each refused once; trusting its origin lifts it.
TEST(ComposerAssetKinds, CodeOfUntrustedDocumentsIsRefused)
{
    KindsFolder folder(L"untrusted");
    WriteBytes(folder.strFolder + L"fine.vn", "var fine = 1;\n");
    const std::wstring strDocument = folder.Write("<script_velnor id=\"script\" src=\"fine.vn\"/>"
                                                  "<script_calvoria id=\"story\" src=\"story.xmlcgl\"/>"
                                                  "<audio id=\"beep\" src=\"beep.wav\"/>");
    K3DCompositionManager manager;
    ASSERT_TRUE(manager.InitializeScripting(nullptr, nullptr, 0));
    SC composer(&manager);
    // Set before reading, because the refusal happens while the assets are being loaded.
    composer.SetTrusted(false);
    KSystem::KXMLDocument document;
    // Parsed once and read by both composers, so the trust setting is the only thing that differs
    // between the two results. The folder is passed to ReadXML separately, to locate the files.
    ASSERT_EQ(0, document.LoadFile(strDocument.c_str(), &document));
    nolvix_test::TraceCapture trace;
    ASSERT_EQ(0, composer.ReadXML(&document, folder.strFolder.c_str()));
    SC::ResourceAssets &assets = composer.GetAssets();
    EXPECT_EQ(nullptr, assets.FindRecord(L"script")->GetHeldObject());
    EXPECT_EQ(nullptr, assets.FindRecord(L"story")->GetHeldObject());
    // An empty record alone would not prove the refusal; the machine must not have received the
    // script either.
    EXPECT_EQ(nullptr, manager.GetScriptMachine()->FindScript(L"fine.vn"));
    // A sound is data and not code, so it loads from the same untrusted document.
    EXPECT_NE(nullptr, assets.GetAudio(L"beep"));
    EXPECT_EQ(1u, Count(trace.Text(), "fine.vn : ")) << trace.Text();
    EXPECT_EQ(1u, Count(trace.Text(), "story.xmlcgl : ")) << trace.Text();

    // SetTrusted is not called here, so a new composer counts as trusted. The script gets its
    // object only because the refused load left nothing in the shared machine; a script already
    // held there would leave this record empty.
    SC trusted(&manager);
    ASSERT_EQ(0, trusted.ReadXML(&document, folder.strFolder.c_str()));
    EXPECT_NE(nullptr, trusted.GetAssets().FindRecord(L"script")->GetHeldObject());
    EXPECT_NE(nullptr, trusted.GetAssets().FindRecord(L"story")->GetHeldObject());
    manager.ShutdownScripting();
}

// Each step of the search finds its file when it is the only one that can;
// an untrusted document gets neither the plain-file attempts of the path as
// given or of its file name, nor paths that leave its folder.
TEST(ComposerAssetKinds, AssetFilesAreSearchedInOrder)
{
    const std::wstring strCurrent = NewFolder(L"current");
    const std::wstring strBase = NewFolder(L"base");
    const std::wstring strElsewhere = NewFolder(L"elsewhere");
    CreateDirectoryW((strCurrent + L"sub").c_str(), nullptr);
    // The content is irrelevant. The file is opened below just to give the composer a current
    // file, whose folder takes part in the search.
    WriteBytes(strCurrent + L"doc.xml", "<scene/>");
    WriteBytes(strCurrent + L"sub\\entry.txt", "entry");
    WriteBytes(strCurrent + L"alone.txt", "name in current");
    WriteBytes(strBase + L"joined.txt", "base joined");
    WriteBytes(strElsewhere + L"given.txt", "as given");
    // The file name alone, found in the working folder.
    wchar_t wszWorking[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, wszWorking);
    // The working folder may be shared with other running processes, so the name carries the
    // process id.
    const std::wstring strLooseName = L"kinds_loose_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    const std::wstring strLoose = std::wstring(wszWorking) + L"\\" + strLooseName;
    WriteBytes(strLoose, "name alone");

    K3DCompositionManager manager;
    SC composer(&manager);
    composer.SetAssetsBaseDir(strBase.c_str());
    KSystem::KFile current;
    ASSERT_EQ(0, current.Open((strCurrent + L"doc.xml").c_str(), KSystem::KFileOpener::openRead));
    composer.SetCurrentFile(&current);
    struct Case
    {
        std::wstring path;
        const char *trusted;
        const char *untrusted;
    } cases[] = {
        {L"sub\\entry.txt", "entry", "entry"},
        {L"nowhere\\alone.txt", "name in current", "name in current"},
        {L"joined.txt", "base joined", "base joined"},
        {strElsewhere + L"given.txt", "as given", nullptr},
        {L"nowhere\\" + strLooseName, "name alone", nullptr},
        {L"..\\" + strLooseName, "name alone", nullptr},
        {L"nowhere\\missing.txt", nullptr, nullptr},
    };
    for (bool fTrusted : {true, false})
    {
        // Switched on one and the same composer, so trust has to be consulted at each opening and
        // not fixed earlier.
        composer.SetTrusted(fTrusted);
        for (const Case &c : cases)
        {
            // The caller owns the opened file; the pointer closes it at the end of each case.
            std::unique_ptr<KSystem::KFileInterface> file(composer.OpenAssetFile(c.path.c_str()));
            const char *pszExpected = fTrusted ? c.trusted : c.untrusted;
            if (pszExpected == nullptr)
                EXPECT_EQ(nullptr, file.get()) << fTrusted;
            else
            {
                ASSERT_NE(nullptr, file.get()) << fTrusted;
                EXPECT_EQ(pszExpected, ReadAll(file.get())) << fTrusted;
            }
        }
    }
    // Detached before closing, so the composer is not left with a closed file. The file object is
    // also declared after the composer and thus destroyed before it.
    composer.SetCurrentFile(nullptr);
    current.Close();
    // This file lies in the working folder, outside the private temp folder, so it is removed by
    // hand.
    DeleteFileW(strLoose.c_str());
}

namespace {

// Procedures of the rounds test: "needs" waits until the record "source"
// has an object, "never" is never ready.
std::map<std::wstring, int> g_runs;
std::atomic<int> g_nNeverDeleted{0};

// Shows the contract of Execute: 0 with pObject set means finished, while 5 means not ready and
// leads to another run in a later round.
class NeedsProcedure : public SC::ResourceProcedure
{
    NSL_DECLARE_DYNCREATE_CLASS(NeedsProcedure)

public:
    static NSLObject *CreateObject() { return new NeedsProcedure; }
    int Execute(NSLObject *&pObject, SC::ResourceAssets *pAssets) override
    {
        ++g_runs[L"needs"];
        SC::ResourceContainer *pSource = pAssets->FindRecord(L"source");
        // A missing record and a record still without object are treated alike, and pObject is
        // left untouched in both cases.
        if (pSource == nullptr || pSource->GetHeldObject() == nullptr)
            return 5;
        pObject = new KGLImage;
        return 0;
    }
};

// Ready on its first run. It serves "b_source", "source" and the directly added asset, so its run
// counter is a sum over all of them.
class SourceProcedure : public SC::ResourceProcedure
{
    NSL_DECLARE_DYNCREATE_CLASS(SourceProcedure)

public:
    static NSLObject *CreateObject() { return new SourceProcedure; }
    int Execute(NSLObject *&pObject, SC::ResourceAssets *) override
    {
        ++g_runs[L"source"];
        pObject = new KGLImage;
        return 0;
    }
};

// Answers 5 on every run, which makes its counter show how many rounds are made before waiting
// ends.
class NeverProcedure : public SC::ResourceProcedure
{
    NSL_DECLARE_DYNCREATE_CLASS(NeverProcedure)

public:
    static NSLObject *CreateObject() { return new NeverProcedure; }
    ~NeverProcedure() override { ++g_nNeverDeleted; }
    int Execute(NSLObject *&, SC::ResourceAssets *) override
    {
        ++g_runs[L"never"];
        return 5;
    }
};

} // namespace

NSL_IMPLEMENT_DYNCREATE_CLASS(NeedsProcedure, KovaraGL::K3DSceneComposer::ResourceProcedure)
NSL_IMPLEMENT_DYNCREATE_CLASS(SourceProcedure, KovaraGL::K3DSceneComposer::ResourceProcedure)
NSL_IMPLEMENT_DYNCREATE_CLASS(NeverProcedure, KovaraGL::K3DSceneComposer::ResourceProcedure)

namespace {

// Links the proc_id written in a document to the class to create. The records are registered by
// address, and as namespace constants they outlive every manager.
const K3DCompositionTypeRecord kNeeds = {L"kinds_needs", &NeedsProcedure::m_RuntimeClass};
const K3DCompositionTypeRecord kSource = {L"kinds_source", &SourceProcedure::m_RuntimeClass};
const K3DCompositionTypeRecord kNever = {L"kinds_never", &NeverProcedure::m_RuntimeClass};

} // namespace

// Records run in id order: "a_needs" waits for "b_source" in the first
// pass and completes in the first retry; "c_never" is run ten rounds more
// and stays without object, unreported.  A procedure handed over directly
// runs at once.
TEST(ComposerAssetKinds, ProceduresRunInRoundsUntilTheirSourcesAreReady)
{
    // The factories are set before the document is read, since reading it creates the procedures
    // from their proc_id.
    NeedsProcedure::m_RuntimeClass.m_pfnCreateObject = &NeedsProcedure::CreateObject;
    SourceProcedure::m_RuntimeClass.m_pfnCreateObject = &SourceProcedure::CreateObject;
    NeverProcedure::m_RuntimeClass.m_pfnCreateObject = &NeverProcedure::CreateObject;
    // The counters belong to the process. If the test were repeated in it, "never" would stand at
    // 22 instead of 11.
    g_runs.clear();
    K3DCompositionManager manager;
    for (const K3DCompositionTypeRecord *pRecord : {&kNeeds, &kSource, &kNever})
        manager.RegisterProcedureType(pRecord);
    SC composer(&manager);
    const std::string strText = Document("<image id=\"a_needs\"><options proc_id=\"kinds_needs\"/></image>"
                                         "<image id=\"b_source\"><options proc_id=\"kinds_source\"/></image>"
                                         "<image id=\"c_never\"><options proc_id=\"kinds_never\"/></image>"
                                         "<image id=\"source\"><options proc_id=\"kinds_source\"/></image>");
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(std::wstring(strText.begin(), strText.end()).c_str(), &document));
    nolvix_test::TraceCapture trace;
    // No folder is given, because the images here come from procedures and not from files.
    ASSERT_EQ(0, composer.ReadXML(&document, nullptr));
    SC::ResourceAssets &assets = composer.GetAssets();
    // "source" sorts after "c_never": "a_needs" finds it in the first retry.
    EXPECT_NE(nullptr, assets.GetImage(L"a_needs"));
    // Run 1 comes first in id order, when "source" has no object yet, and returns 5. "source"
    // completes at the end of that pass, so run 2 succeeds.
    EXPECT_EQ(2, g_runs[L"needs"]);
    EXPECT_NE(nullptr, assets.GetImage(L"b_source"));
    EXPECT_EQ(nullptr, assets.GetImage(L"c_never"));
    EXPECT_TRUE(assets.FindRecord(L"c_never")->IsPending());
    // One run in the first pass and ten retries make 11. The record then stays pending, which is
    // not treated as an error.
    EXPECT_EQ(11, g_runs[L"never"]);
    EXPECT_EQ(std::string::npos, trace.Text().find("c_never")) << trace.Text();

    EXPECT_EQ(0, composer.AddProcedureAsset(L"direct", new SourceProcedure, L"image", L"", nullptr));
    EXPECT_NE(nullptr, assets.GetImage(L"direct"));
    EXPECT_FALSE(assets.FindRecord(L"direct")->IsPending());
}

// The assets element of another document file, found through the search.
TEST(ComposerAssetKinds, AssetsFileReadsTheAssetsOfAnotherDocument)
{
    KindsFolder folder(L"assetsfile");
    folder.Write("<audio id=\"beep\" src=\"beep.wav\"/>");
    WriteBytes(folder.strFolder + L"noassets.xml", "<?xml version=\"1.0\"?>\n<scene/>\n");
    WriteBytes(folder.strFolder + L"malformed.xml", "<?xml version=\"1.0\"?>\n<scene><assets></scene>");
    K3DCompositionManager manager;
    SC composer(&manager);
    // No current file is set, so the base folder is what lets the search find both scene.xml and
    // the sound it names.
    composer.SetAssetsBaseDir(folder.strFolder.c_str());
    SC::ResourceAssets &assets = composer.GetAssets();
    EXPECT_EQ(0, composer.ReadAssetsFile(&assets, L"scene.xml"));
    EXPECT_NE(nullptr, assets.GetAudio(L"beep"));
    // A document without assets element and a file that cannot be found both give 1, so callers
    // cannot tell them apart by the result.
    EXPECT_EQ(1, composer.ReadAssetsFile(&assets, L"noassets.xml"));
    EXPECT_EQ(1, composer.ReadAssetsFile(&assets, L"absent.xml"));
    // Only a result other than 0 is required here; the exact value for a parse error is left open.
    EXPECT_NE(0, composer.ReadAssetsFile(&assets, L"malformed.xml"));
}

// The writers give the attributes the loaders read; a value without name
// is left out.
TEST(ComposerAssetKinds, OptionWritersWriteWhatTheLoadersRead)
{
    // A bare XML document serves as the element that receives the attributes; no file is involved.
    KSystem::KXMLDocument image;
    SC::ImageOptionValues values;
    // Two flags in one number come out as two words separated by a space.
    values.textureFlags = 0x20 | 0x800;
    values.normalizeFlags = 0x10;
    values.format = 0x4001103;
    values.width = 64;
    values.backColor = 0xFF102030;
    SC::WriteImageOptions(&image, values);
    EXPECT_TRUE(image.GetAttrString(L"texture_flags", L"") == L"mipmap compressed")
        << image.GetAttrString(L"texture_flags", L"").GetBuffer();
    EXPECT_TRUE(image.GetAttrString(L"normalize_flags", L"") == L"straight_pixel");
    EXPECT_TRUE(image.GetAttrString(L"format", L"") == L"s3tc_dxt1_rgba");
    EXPECT_EQ(64, image.GetAttrInteger(L"width", 0));
    // The colour is read back as hexadecimal, whereas width above is read as a decimal number.
    EXPECT_EQ(0xFF102030, image.GetAttrHexInteger(L"back_color", 0));

    KSystem::KXMLDocument audio, movie, odd;
    // The load numbers differ by kind: 3 is "dynamic" for a sound, but a movie needs 4 for the
    // same word, and 3 has no name there.
    SC::WriteAudioOptions(&audio, 3, 5);
    SC::WriteMovieOptions(&movie, 4, 2);
    SC::WriteMovieOptions(&odd, 3, 2);
    EXPECT_TRUE(audio.GetAttrString(L"load", L"") == L"dynamic");
    EXPECT_EQ(5, audio.GetAttrInteger(L"volume_line", 0));
    EXPECT_TRUE(movie.GetAttrString(L"load", L"") == L"dynamic");
    // The attribute must be absent, not present with an empty value.
    EXPECT_EQ(nullptr, odd.GetAttribute(L"load"));
}

// Images are committed, models hand over their buffers and shader assets
// ask the device for their programs (once: a failed build is kept); the
// renderer's preparation passes shaders over.
TEST(ComposerAssetKinds, AssetsArePreparedForTheDevice)
{
    KindsFolder folder(L"prepare");
    K3DCompositionManager manager;
    SC composer(&manager);
    composer.SetAssetsBaseDir(folder.strFolder.c_str());
    // The finished object is handed over, so picture.png need not exist; it is merely the source
    // the record remembers.
    composer.AddAsset(L"picture", new KGLImage, L"image", L"picture.png", L"", nullptr);
    composer.AddAsset(L"box", static_cast<K3DRenderBufferInterface *>(new K3DModelBuffer), L"model", L"box.mdfx", L"",
                      nullptr);
    // Unlike the two assets above, this one is read from a file, so the shader is built from the
    // text in shader.xml.
    composer.LoadAndAddAsset(&composer.GetAssets(), L"shader_def", L"glow", L"shader.xml", L"", nullptr);
    ASSERT_NE(nullptr, composer.GetAssets().FindRecord(L"glow")->GetHeldObject());

    nolvix_test::ComposerRecordingDevice device;
    device.features = K3DRenderDevice::featureS3TC;
    composer.PrepareAssetsForContext(&device, 0x11);
    EXPECT_EQ(1, device.images);
    EXPECT_EQ(1, device.compiles);
    composer.PrepareAssetsForContext(&device, 0);
    // Still 1 after the second call, although its flags differ: the result of the first build is
    // reused.
    EXPECT_EQ(1, device.compiles);

    // A fresh recorder starts from zero, so its counts belong to the renderer's preparation alone.
    nolvix_test::ComposerRecordingDevice renderer;
    composer.PrepareAssetsForRenderer(&renderer, 0x1);
    EXPECT_EQ(1, renderer.images);
    EXPECT_EQ(1, renderer.buffers);
    EXPECT_EQ(0, renderer.compiles);
    // Both devices are declared after the composer and so are destroyed before it. Clearing here
    // releases the assets while the devices still exist.
    composer.GetAssets().Clear();
}

// A whole document: image, sound and model assets, and a composition with
// a light, a default camera and a model item showing the model asset,
// loads without a single report and every record has its object.
TEST(ComposerAssetKinds, AWholeDocumentLoadsWithoutReports)
{
    KindsFolder folder(L"whole");
    {
        K3DModelBuffer cube;
        ASSERT_EQ(0, cube.SaveFile((folder.strFolder + L"cube.mdfx").c_str(), L"application/x-mdfx", nullptr));
    }
    std::string bmp = "BM";
    // File size 70 is 14 + 40 bytes of headers plus 16 of pixels, and 54 is where the pixels
    // begin. Then follow the info header's size of 40 and the 2 by 2 dimensions.
    for (uint32_t n : {70u, 0u, 54u, 40u, 2u, 2u})
        Put32(bmp, n);
    Put16(bmp, 1);
    Put16(bmp, 24);
    for (uint32_t n : {0u, 16u, 2835u, 2835u, 0u, 0u})
        Put32(bmp, n);
    // A row of two 24-bit pixels takes 6 bytes and is padded to 8, because BMP rows end on a
    // multiple of four; two rows make 16.
    bmp.append(16, '\x40');
    WriteBytes(folder.strFolder + L"skin.bmp", bmp);
    const std::string strAssets = "<image id=\"skin\" src=\"skin.bmp\"><options format=\"argb\"/></image>"
                                  "<audio id=\"beep\" src=\"beep.wav\"/>"
                                  "<model id=\"cube\" src=\"cube.mdfx\"/>";
    const std::wstring strDocument = folder.strFolder + L"whole.xml";
    // The composition stands before the assets in the text, so its model item names "cube" ahead
    // of the entry that defines it.
    WriteBytes(strDocument, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scene><compositions>"
                            "<composition id=\"main\" default_camera=\"eye\"><space id=\"\"><children>"
                            "<light id=\"sun\"><light_type value=\"vector\"/></light>"
                            "<camera id=\"eye\"><camera_hfov value=\"60\"/></camera>"
                            "<model id=\"box\"><model value=\"cube\"/></model>"
                            "</children></space></composition></compositions><assets>" +
                                strAssets + "</assets></scene>\n");
    // The folder helper sets up the sound decoders only; the BMP needs the image decoders as well.
    KGLImageDecoderManager::Initialize();
    K3DCompositionManager manager;
    SC composer(&manager);
    nolvix_test::TraceCapture trace;
    ASSERT_EQ(0, composer.LoadFile(strDocument.c_str()));
    SC::ResourceAssets &assets = composer.GetAssets();
    // Asserted before the loop, which would otherwise pass without checking anything if no record
    // had been made.
    ASSERT_EQ(3u, assets.GetRecordCount());
    for (uint32_t i = 0; i < assets.GetRecordCount(); ++i)
        EXPECT_NE(nullptr, assets.GetRecordAt(i)->GetHeldObject()) << i;

    SC::CompositionInfo *pInfo = composer.FindCompositionInfo(L"main", false);
    ASSERT_NE(nullptr, pInfo);
    SC::Composition comp(&composer, pInfo, nullptr, 0);
    // The items are looked up after the space element has been read into this composition; the
    // info found above supplies that element.
    EXPECT_EQ(0, comp.ReadXML(&composer, &comp, &comp, &pInfo->GetSpaceElement()));
    EXPECT_NE(nullptr, KSystem::TypedCast<SC::LightSerializer>(comp.FindNamedItem(L"sun")));
    EXPECT_NE(nullptr,
              KSystem::TypedCast<SC::CameraSerializer>(comp.FindNamedItem(pInfo->GetDefaultCamera().GetBuffer())));
    auto *pModel = KSystem::TypedCast<SC::ModelSerializer>(comp.FindNamedItem(L"box"));
    ASSERT_NE(nullptr, pModel);
    // The item must refer to the very object the asset record holds, not to a copy.
    EXPECT_EQ(assets.GetModel(L"cube"), pModel->GetModel());
    EXPECT_EQ(std::string::npos, trace.Text().find("error")) << trace.Text();
}
