// The model buffer's files: the loader table, what runs before and after a
// load, the saver choice, the write routing and the meta information.
#include "threed/anim/k3d_model_buffer.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "tests/kovara/file_test_support.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/test_isolation.h"
#include "tests/threed_anim/support/std_model_support.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/formats/k3d_model_loader_interface.h"
#include "threed/formats/k3d_model_saver_interface.h"
#include "threed/formats/k3d_std_xml_model_loader.h"
#include "threed/formats/k3d_std_xml_model_saver.h"
#include "threed/model/k3d_material.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace KovaraGL;
using model_file_test::DumpBones;
using model_file_test::DumpModel;

namespace {

// What the last fake loader saw.
struct LoadSeen
{
    // Minus one matches no fake, so a run in which no loader was called is not taken for the fake
    // at index 0.
    int nIndex = -1;
    uint32_t nMeshesBefore = 0;
    int nCalls = 0;
};
// The creators are plain functions without a context, so a loader made through Create reports
// through this global. SetUp resets it, and the table test resets it again before each case.
LoadSeen g_load;

// A loader that records its index and the meshes it found, then adds one
// mesh and a bone whose name is not its table key.
template <int N> class RecordingLoader : public K3DModelLoaderInterface
{
public:
    // The result 40 + N names the fake and is not zero: fake 3 answers 43, so a test can see that
    // the buffer hands the loader's result on unchanged.
    int LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *) override
    {
        g_load.nIndex = N;
        g_load.nMeshesBefore = model.GetMeshCount();
        ++g_load.nCalls;
        // One mesh more than was found: a model that kept its two meshes ends with three, an
        // emptied one with one.
        model_file_test::AddMesh(model, nullptr, 3);
        // The bone is entered under "key" and then renamed, so its own name and its table key
        // disagree until something links them again. The check keeps a second run on the same
        // model from entering the bone twice.
        if (model.FindBone(L"key") == nullptr)
            model_file_test::AddBone(model, L"key", &model.GetBoneRoot())->SetName(L"stale");
        return 40 + N;
    }
    static K3DModelLoaderInterface *Create() { return new RecordingLoader<N>; }
};

// A creator that makes nothing. Installed in the table, it gives an entry for which the factory
// has no loader to offer.
K3DModelLoaderInterface *NoLoader()
{
    return nullptr;
}

struct SaveSeen
{
    int nKind = -1;
    // Kept apart from the texts, since a call with a null extension must be told from no call at
    // all.
    bool bImageSet = false;
    std::wstring mime, extension;
};
SaveSeen g_save;

template <int N> class RecordingSaver : public K3DModelSaverInterface
{
public:
    int SetImageFormat(const wchar_t *pwszMIMEType, const wchar_t *pwszExtension, const uint32_t *) override
    {
        g_save.bImageSet = true;
        // A std::wstring cannot be built from a null pointer, so null is recorded as the text
        // "(null)", which the expectations then compare.
        g_save.mime = pwszMIMEType != nullptr ? pwszMIMEType : L"(null)";
        g_save.extension = pwszExtension != nullptr ? pwszExtension : L"(null)";
        return 0;
    }
    int SaveModel(KSystem::KFileInterface *, K3DModelBuffer &) override
    {
        g_save.nKind = N;
        // As with the loaders, the result names the fake, so the buffer's own return value shows
        // which saver ran.
        return N;
    }
    static K3DModelSaverInterface *Create() { return new RecordingSaver<N>; }
};

// Installs the recording loaders and savers for one test.
class ModelBufferFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The place in this array is the table index and the template argument repeats it, so
        // g_load.nIndex names the entry that ran.
        const K3DModelLoaderInterface::LoaderCreator fakes[] = {RecordingLoader<0>::Create, RecordingLoader<1>::Create,
                                                                RecordingLoader<2>::Create, RecordingLoader<3>::Create};
        // SetLoaderCreator returns the creator it replaces, which TearDown needs in order to put
        // the table back.
        for (int i = 0; i < 4; ++i)
            m_previous[i] = K3DModelLoaderInterface::SetLoaderCreator(i, fakes[i]);
        // The flag picks the saver entry: kind 10 stands in for false, kind 11 for true, the entry
        // that the XML type selects.
        m_previousSavers[0] = K3DModelSaverInterface::SetSaverCreator(false, RecordingSaver<10>::Create);
        m_previousSavers[1] = K3DModelSaverInterface::SetSaverCreator(true, RecordingSaver<11>::Create);
        g_load = LoadSeen();
        g_save = SaveSeen();
        // A prefix for file names, not a folder of its own: "a.GLB" becomes "model_files_a.GLB"
        // inside the temporary folder.
        m_folder = nolvix_test::PrivateTempFolder() + L"model_files_";
    }
    void TearDown() override
    {
        // The tables outlive the fixture. Fakes left in them would also serve later tests in the
        // process, such as the round trip by path, which needs the real loaders and savers.
        for (int i = 0; i < 4; ++i)
            K3DModelLoaderInterface::SetLoaderCreator(i, m_previous[i]);
        K3DModelSaverInterface::SetSaverCreator(false, m_previousSavers[0]);
        K3DModelSaverInterface::SetSaverCreator(true, m_previousSavers[1]);
    }
    // A file of a few bytes that no real loader reads.
    std::wstring MakeFile(const std::wstring &name)
    {
        const std::wstring path = m_folder + name;
        // Making directories is needed for a name such as dir.v1\model, whose folder does not
        // exist yet.
        KSystem::KFileInterface *pFile =
            KSystem::OpenFile(path.c_str(), KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                                                KSystem::KFileOpener::openMakeDirectories);
        // EXPECT and not ASSERT, because the method returns a value and a failing ASSERT returns
        // without one.
        EXPECT_NE(pFile, nullptr);
        if (pFile != nullptr)
        {
            pFile->Write("junk", 4);
            // The writer goes before the path is handed out, so it is not still open on the file
            // when LoadFile opens it.
            delete pFile;
        }
        return path;
    }

    K3DModelLoaderInterface::LoaderCreator m_previous[4] = {};
    K3DModelSaverInterface::SaverCreator m_previousSavers[2] = {};
    std::wstring m_folder;
};

// Two routes are told apart. Without a MIME type, an extension in the table, in whatever case,
// runs its loader on the model as it stands. A given MIME type, or an extension that is not
// listed, goes through LoadModel, which empties the model first.
TEST_F(ModelBufferFiles, LoaderTableAndWhatRunsAroundTheLoad)
{
    const struct
    {
        const wchar_t *pwszName;
        const wchar_t *pwszMIME;
        int nIndex;    // the fake that runs, -1 for the real standard loader
        bool bCleared; // whether the model was emptied first
    } cases[] = {
        {L"a.GLB", nullptr, 3, false},
        {L"b.Vrm", nullptr, 3, false},
        {L"c.MdFx", nullptr, 0, false},
        {L"d.xmlMDF", nullptr, 1, false},
        {L"e.mdf", nullptr, 2, false},
        // A dot in a folder name only: no extension, LoadModel without type.
        {L"dir.v1\\model", nullptr, -1, true},
        {L"f.unknown", nullptr, -1, true},
        // The MIME type wins over the extension, and LoadModel clears.
        {L"x.glb", L"application/x-mdfx", 0, true},
        {L"y.mdfx", L"MODLE/gltf+BINARY", 3, true},
        {L"z.glb", L"application/X-XMLMDF", 1, true},
        // The registered glTF type is not in the table.
        {L"w.glb", L"model/gltf+binary", -1, true},
    };
    for (const auto &c : cases)
    {
        // The iterator constructor narrows each wide character to a char, which is enough for
        // these ASCII names.
        SCOPED_TRACE(testing::Message() << std::string(c.pwszName, c.pwszName + wcslen(c.pwszName)));
        const std::wstring path = MakeFile(c.pwszName);
        // A new model for each case, holding two meshes, so that "kept" and "emptied" give
        // different counts.
        K3DModelBuffer model;
        model_file_test::AddMesh(model, nullptr, 3);
        model_file_test::AddMesh(model, nullptr, 6);
        g_load = LoadSeen();
        const int nResult = model.LoadFile(path.c_str(), c.pwszMIME);
        if (c.nIndex >= 0)
        {
            EXPECT_EQ(nResult, 40 + c.nIndex);
            EXPECT_EQ(g_load.nCalls, 1);
            EXPECT_EQ(g_load.nIndex, c.nIndex);
            // For "a.GLB" the loader finds 2 meshes and leaves 3; for "x.glb" with the MIME type
            // of fake 0 it finds none and leaves 1.
            EXPECT_EQ(g_load.nMeshesBefore, c.bCleared ? 0u : 2u);
            EXPECT_EQ(model.GetMeshCount(), c.bCleared ? 1u : 3u);
            // The bone names are re-linked after the loader ran.
            K3DModelBoneSpace *pBone = model.FindBone(L"key");
            ASSERT_NE(pBone, nullptr);
            // The loader returned a value other than zero, and the name is still expected to be
            // set back from "stale" to the table key.
            EXPECT_STREQ(pBone->GetName(), L"key");
        }
        else
        {
            // The real standard loader refuses the bytes; the model was
            // emptied before it ran.
            EXPECT_NE(nResult, 0);
            // "w.glb" ends here although its extension alone would pick fake 3: once a MIME type
            // is given, the extension is not consulted, even when the type is not in the table.
            EXPECT_EQ(g_load.nCalls, 0);
            EXPECT_EQ(model.GetMeshCount(), 0u);
        }
    }
    // An unopenable path leaves the model.
    K3DModelBuffer model;
    model_file_test::AddMesh(model, nullptr, 3);
    EXPECT_EQ(model.LoadFile((m_folder + L"missing.glb").c_str(), nullptr), 1);
    // A null path is answered like a file that cannot be opened, with 1, and the mesh added above
    // stays.
    EXPECT_EQ(model.LoadFile(nullptr, nullptr), 1);
    EXPECT_EQ(model.GetMeshCount(), 1u);
    // The last case of the loop reset the record and ran no fake, so this count covers the two
    // failed loads alone.
    EXPECT_EQ(g_load.nCalls, 0);
}

// With no loader from the factory, LoadModel is expected to read the XML document itself and to
// give the same model as the XML loader used directly.
TEST_F(ModelBufferFiles, XMLDocumentReadWhenTheFactoryHasNoLoader)
{
    // This replaces the fake that SetUp put at index 1. TearDown puts back the creator saved in
    // SetUp, so nothing has to be restored here.
    K3DModelLoaderInterface::SetLoaderCreator(1, NoLoader);
    K3DModelBuffer source;
    model_file_test::FillSeededModel(source, 5, false);
    codec_test::MemoryFileInterface written;
    // Saver and loader are built directly and not through the tables, where the recording fakes
    // are installed.
    K3DStdXMLModelSaver saver;
    ASSERT_EQ(saver.SaveModel(&written, source), 0);
    const std::string text(written.m_bytes.begin(), written.m_bytes.end());
    // What the XML loader itself makes of the text.
    K3DModelBuffer direct;
    codec_test::MemoryFileInterface directIn(written.m_bytes);
    K3DStdXMLModelLoader directLoader;
    // The reference is what the XML loader reads, not the source model, because the XML form does
    // not carry everything the source may hold.
    ASSERT_EQ(directLoader.LoadModel(direct, &directIn), 0);
    // Three inputs are refused with 1: a text cut off inside a tag, a well-formed document with
    // another root, and no bytes at all.
    const struct
    {
        std::string bytes;
        int nResult;
    } cases[] = {
        {"<model", 1},
        {"<?xml version=\"1.0\"?><other/>", 1},
        {"", 1},
        {text, 0},
    };
    for (const auto &c : cases)
    {
        K3DModelBuffer model;
        // This mesh shows that a refused document still empties the model: the count below goes
        // from 1 to 0.
        model_file_test::AddMesh(model, nullptr, 3);
        codec_test::MemoryFileInterface in(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
        // The type is spelt in mixed case to show that case is ignored here too. The message is
        // cut to 40 characters, since the last case is a whole document.
        EXPECT_EQ(model.LoadModel(&in, L"Application/X-XmlMdf"), c.nResult) << c.bytes.substr(0, 40);
        if (c.nResult == 0)
            EXPECT_EQ(DumpModel(model), DumpModel(direct));
        else
            EXPECT_EQ(model.GetMeshCount(), 0u);
    }
    // Fakes 0, 2 and 3 are still installed, so a count of zero also rules out a fall back on
    // another entry.
    EXPECT_EQ(g_load.nCalls, 0);
}

// Only the XML type selects kind 11; a null type, the binary type and even the glTF type give kind
// 10. An extension is worked out for the XML saver alone, with ".qdi" for an image type other than
// JPEG or PNG.
TEST_F(ModelBufferFiles, SaverChoiceAndImageExtension)
{
    const struct
    {
        const wchar_t *pwszMIME;
        const wchar_t *pwszImage;
        int nKind;
        const wchar_t *pwszExtension; // null: no image format set
    } cases[] = {
        {nullptr, nullptr, 10, nullptr},
        {L"application/x-mdf", L"image/png", 10, L"(null)"},
        {L"modle/gltf+binary", nullptr, 10, nullptr},
        {L"application/x-xmlmdf", nullptr, 11, nullptr},
        {L"APPLICATION/x-XMLmdf", L"image/JPEG", 11, L".jpg"},
        {L"application/x-xmlmdf", L"image/jpg", 11, L".jpg"},
        {L"application/x-xmlmdf", L"image/png", 11, L".png"},
        {L"application/x-xmlmdf", L"image/bmp", 11, L".qdi"},
    };
    K3DModelBuffer model;
    for (const auto &c : cases)
    {
        // Without the reset, an image format recorded by an earlier case would pass for one set in
        // a later case.
        g_save = SaveSeen();
        codec_test::MemoryFileInterface file;
        EXPECT_EQ(model.SaveModel(&file, c.pwszMIME, c.pwszImage), c.nKind);
        EXPECT_EQ(g_save.nKind, c.nKind);
        // The second case expects "(null)", not a null pointer: the format is set there, but with
        // a null extension.
        EXPECT_EQ(g_save.bImageSet, c.pwszExtension != nullptr);
        if (c.pwszExtension != nullptr)
        {
            // The image type is passed on as it was given, so "image/JPEG" keeps its capitals
            // although ".jpg" was chosen from it.
            EXPECT_EQ(g_save.mime, c.pwszImage);
            EXPECT_EQ(g_save.extension, c.pwszExtension);
        }
    }
    // The 1 comes from the buffer itself, as the installed fakes would answer 10 or 11.
    EXPECT_EQ(model.SaveModel(nullptr, nullptr, nullptr), 1);
}

TEST(ModelBufferFileRouting, WriteFallbackOnlyWhereTheEnvironmentPermits)
{
    const std::wstring folder = nolvix_test::PrivateTempFolder() + L"model_routing_";
    K3DModelBuffer model;
    model_file_test::FillSeededModel(model, 2, false);
    FileTestSupport::KFakeEnvironment environment;
    // Declared after the environment it points to, so it is destroyed first and does not outlive
    // it.
    FileTestSupport::ScopedRouting routing(&environment, nullptr);
    const std::wstring refused = folder + L"refused.mdfx";
    EXPECT_EQ(model.SaveFile(refused.c_str(), nullptr, nullptr), 1);
    EXPECT_FALSE(KSystem::IsExistingFile(refused.c_str()));
    // The environment was asked once about the refused path; the refusal is its answer and not a
    // skipped question.
    EXPECT_EQ(environment.m_calls.size(), 1u);
    environment.AcceptAllFileForWriting(true);
    const std::wstring permitted = folder + L"permitted.mdfx";
    ASSERT_EQ(model.SaveFile(permitted.c_str(), nullptr, nullptr), 0);
    // Reading falls back on a plain file whatever the environment permits.
    environment.AcceptAllFileForWriting(false);
    K3DModelBuffer back;
    ASSERT_EQ(back.LoadFile(permitted.c_str(), nullptr), 0);
    EXPECT_EQ(DumpModel(back), DumpModel(model));
}

// The flag bits tell which parts are present when reading and which parts to touch when writing: 1
// for the import part, 2 for the edit log.
TEST(ModelBufferMetaInfo, GetAndSet)
{
    K3DModelBuffer model;
    K3DModelBuffer::MetaInfo info;
    // Values that differ from the defaults, so the checks below show that GetMetaInfo resets the
    // structure even when it answers 1.
    info.dwFlags = 7;
    info.fpScaleX = 5;
    EXPECT_EQ(model.GetMetaInfo(info), 1);
    EXPECT_EQ(info.dwFlags, 0u);
    EXPECT_EQ(info.fpScaleX, 1.0f);
    EXPECT_EQ(info.fpScaleY, 1.0f);
    EXPECT_EQ(info.fpScaleZ, 1.0f);
    EXPECT_EQ(info.pwszSourceFile, nullptr);
    EXPECT_EQ(info.pEditLog, nullptr);

    // A document read from a file: "meta_info" under the document node,
    // scales defaulting to 1.
    KSystem::KXMLDocument &document = model.GetMetaInformation();
    ASSERT_EQ(document.ParseText(L"<meta_info><import scale_y=\"2.5\" src_file=\"a.fbx\"/>"
                                 L"<edit_log n=\"1\"><step/></edit_log></meta_info>",
                                 nullptr),
              0);
    ASSERT_EQ(model.GetMetaInfo(info), 0);
    // Both parts are present: 1 | 2 = 3.
    EXPECT_EQ(info.dwFlags, 3u);
    EXPECT_EQ(info.fpScaleX, 1.0f);
    EXPECT_EQ(info.fpScaleY, 2.5f);
    EXPECT_EQ(info.fpScaleZ, 1.0f);
    EXPECT_STREQ(info.pwszSourceFile, L"a.fbx");
    ASSERT_NE(info.pEditLog, nullptr);
    EXPECT_EQ(info.pEditLog->GetAttrInteger(L"n"), 1);

    // The import part written, the edit log (its bit clear) left.
    K3DModelBuffer::MetaInfo update = {K3DModelBuffer::MetaInfo::flagImport, 2, 3, 4, nullptr, nullptr};
    model.SetMetaInfo(update);
    ASSERT_EQ(model.GetMetaInfo(info), 0);
    EXPECT_EQ(info.dwFlags, 3u);
    EXPECT_EQ(info.fpScaleX, 2.0f);
    EXPECT_EQ(info.fpScaleZ, 4.0f);
    // A null source file in the update takes away the "a.fbx" read before; it does not mean "leave
    // as it is".
    EXPECT_EQ(info.pwszSourceFile, nullptr);

    // A copied edit log, then none: the element is removed.
    KSystem::KXMLDocument log;
    ASSERT_EQ(log.ParseText(L"<edit_log n=\"9\"><a/><b/></edit_log>", nullptr), 0);
    // The import bit is clear, so the zero scales given here are ignored, and the scale 3 written
    // before is still read back below.
    update = {K3DModelBuffer::MetaInfo::flagEditLog, 0, 0, 0, nullptr, log.GetChild(L"edit_log")};
    model.SetMetaInfo(update);
    ASSERT_EQ(model.GetMetaInfo(info), 0);
    ASSERT_NE(info.pEditLog, nullptr);
    EXPECT_EQ(info.pEditLog->GetAttrInteger(L"n"), 9);
    EXPECT_EQ(info.pEditLog->GetChildCount(), 2u);
    EXPECT_EQ(info.fpScaleY, 3.0f);
    // Here null removes the log because its bit is set, unlike in the first update, where the bit
    // was clear.
    update.pEditLog = nullptr;
    model.SetMetaInfo(update);
    ASSERT_EQ(model.GetMetaInfo(info), 0);
    EXPECT_EQ(info.dwFlags, 1u);
    EXPECT_EQ(info.pEditLog, nullptr);

    // A document of another name becomes "meta_info".
    K3DModelBuffer other;
    other.GetMetaInformation().SetTag(L"notes");
    other.GetMetaInformation().SetAttribute(L"x", L"1");
    EXPECT_EQ(other.GetMetaInfo(info), 1);
    update = {K3DModelBuffer::MetaInfo::flagImport, 1, 1, 1, L"s.obj", nullptr};
    other.SetMetaInfo(update);
    EXPECT_EQ(other.GetMetaInformation().GetNodeType(), KSystem::KXMLDocument::nodeElement);
    EXPECT_STREQ(other.GetMetaInformation().GetTag().GetBuffer(), L"meta_info");
    // The attribute is gone as well, so the old element is emptied and not merely renamed.
    EXPECT_EQ(other.GetMetaInformation().GetAttribute(L"x"), nullptr);
    ASSERT_EQ(other.GetMetaInfo(info), 0);
    EXPECT_STREQ(info.pwszSourceFile, L"s.obj");
}

// The document's text without the "src" attributes of its images.
std::wstring WithoutImageFiles(const KSystem::KString &text)
{
    std::wstring out(text.GetBuffer(), (size_t)text.GetLength());
    // The search text is 6 characters long, so at + 6 is where the value begins. In <image
    // src="a.png" w="1"/> it is found at 6, the closing quote is at 17, and 12 characters go. The
    // search resumes at the same place, where the following text has moved. "src_file" does not
    // match, because "=" must follow "src".
    for (size_t at = out.find(L" src=\""); at != std::wstring::npos; at = out.find(L" src=\"", at))
        out.erase(at, out.find(L'"', at + 6) + 1 - at);
    return out;
}

// A model of atlas-merged materials with a skybox and a subdivided
// octahedral map beside them.
void FillEnvironmentModel(K3DModelBuffer &model)
{
    KGLImage panorama;
    // A failing ASSERT leaves this function only, which must return void for it; the calling test
    // is marked as failed but goes on.
    ASSERT_EQ(panorama.CreateImage(32, 16, formatARGB, 32, 0, 1, 0), 0);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x)
        {
            // The parts do not overlap, so each pixel has its own colour: x * 8 stays below 256
            // and y << 12 starts above it. Pixel (31, 15) is 0xFF00F0F8.
            const uint32_t c = 0xFF000000u | y << 12 | x * 8;
            panorama.SetPixel(x, y, &c);
        }
    K3DMaterial *pMaterials[2];
    for (int i = 0; i < 2; ++i)
    {
        pMaterials[i] = new K3DMaterial;
        const std::wstring name = L"part" + std::to_wstring(i);
        ASSERT_EQ(model.GetMaterialLibrary()->SetMaterial(name.c_str(), pMaterials[i]), 0);
        KGLImage *pTexture = new KGLImage;
        ASSERT_EQ(pTexture->CreateImage(16, 16, formatARGB, 32, 0, 1, 0), 0);
        const std::wstring textureName = L"tex" + std::to_wstring(i);
        ASSERT_EQ(model.GetTextureLibrary().SetTexture(textureName.c_str(), pTexture), 0);
        pMaterials[i]->SetTexture(pTexture, 0, 0, 1.0f, 0.0f, textureName.c_str());
        // The triangles lie in the planes z = 0 and z = 1, and their uv run to 16, the width and
        // height of each texture.
        const K3DFloatVector4 positions[3] = {K3DFloatVector4(0, 0, i, 1), K3DFloatVector4(1, 0, i, 1),
                                              K3DFloatVector4(0, 1, i, 1)};
        const K2DFloatVector uv[3] = {K2DFloatVector(0, 0), K2DFloatVector(16, 0), K2DFloatVector(0, 16)};
        const uint32_t indices[3] = {0, 1, 2};
        ASSERT_EQ(model.AddIndexedTriangleList(pMaterials[i], 0, 1, 3, positions, nullptr, uv, nullptr, indices), 0);
    }
    // The merge needs the triangles of both materials in place. The skybox and the octahedral map
    // follow it, so they stay out of the atlas.
    ASSERT_EQ(model.MergeMaterialsIntoAtlas(pMaterials, 2, L"parts_", L"parts_back_"), 0);
    ASSERT_EQ(model.AddSkybox(50.0, 30.0, 8, &panorama), 0);
    ASSERT_EQ(model.AddOctahedralMap(40.0, 16, &panorama, true), 0);
}

// Every record of a skinned, a seeded and an environment model, with meta
// information,
// through both files by path: the standard file gives the model back; what
// the XML file carries (flag bits without names are not) saves again to the
// same text once read.
TEST(ModelBufferRoundTrip, BothFilesByPath)
{
    model_file_test::InitialiseCodecs();
    const std::wstring folder = nolvix_test::PrivateTempFolder() + L"model_round_trip_";
    for (int kind = 0; kind < 3; ++kind)
    {
        K3DModelBuffer model;
        if (kind == 0)
            model_file_test::FillSkinnedModel(model);
        else if (kind == 1)
            model_file_test::FillSeededModel(model, 11);
        else
            FillEnvironmentModel(model);
        // Flag value 1 marks the import part alone, so the null edit log is not acted on.
        K3DModelBuffer::MetaInfo meta = {1, 0.5f, 2, 3, L"source.fbx", nullptr};
        model.SetMetaInfo(meta);
        const std::wstring binary = folder + std::to_wstring(kind) + L".mdfx";
        ASSERT_EQ(model.SaveFile(binary.c_str(), L"application/x-mdfx", nullptr), 0);
        K3DModelBuffer back;
        // No type is given, so the extension ".mdfx" picks the loader. Loading by extension adds
        // to the model, which is why each load here has a new buffer.
        ASSERT_EQ(back.LoadFile(binary.c_str(), nullptr), 0);
        EXPECT_EQ(DumpModel(back), DumpModel(model));
        EXPECT_EQ(DumpBones(back), DumpBones(model));
        K3DModelBuffer::MetaInfo read;
        ASSERT_EQ(back.GetMetaInfo(read), 0);
        EXPECT_EQ(read.fpScaleX, 0.5f);
        EXPECT_STREQ(read.pwszSourceFile, L"source.fbx");

        const std::wstring xml = folder + std::to_wstring(kind) + L".xmlmdf";
        const std::wstring again = folder + std::to_wstring(kind) + L"_again.xmlmdf";
        // The first pass through XML drops what that form cannot carry. The comparison therefore
        // starts from "once", the model as read back, and not from the original.
        ASSERT_EQ(model.SaveFile(again.c_str(), L"application/x-xmlmdf", nullptr), 0);
        K3DModelBuffer once;
        ASSERT_EQ(once.LoadFile(again.c_str(), nullptr), 0);
        ASSERT_EQ(once.SaveFile(xml.c_str(), L"application/x-xmlmdf", nullptr), 0);
        K3DModelBuffer fromXML;
        ASSERT_EQ(fromXML.LoadFile(xml.c_str(), nullptr), 0);
        // This overwrites the file of the first pass, which "once" has already read. The two files
        // compared below are thus the saves of "once" and of "fromXML".
        ASSERT_EQ(fromXML.SaveFile(again.c_str(), L"application/x-xmlmdf", nullptr), 0);
        EXPECT_EQ(DumpModel(fromXML), DumpModel(once));
        EXPECT_EQ(DumpBones(fromXML), DumpBones(once));
        KSystem::KXMLDocument first, second;
        ASSERT_EQ(first.LoadFile(xml.c_str(), nullptr), 0);
        ASSERT_EQ(second.LoadFile(again.c_str(), nullptr), 0);
        KSystem::KString firstText, secondText;
        first.ToString(firstText);
        second.ToString(secondText);
        // Texture files beside a document take a free name in the folder, so
        // the two documents name them apart.
        EXPECT_EQ(WithoutImageFiles(firstText), WithoutImageFiles(secondText));
        ASSERT_EQ(fromXML.GetMetaInfo(read), 0);
        EXPECT_EQ(read.fpScaleZ, 3.0f);
        EXPECT_STREQ(read.pwszSourceFile, L"source.fbx");
    }
}

} // namespace
