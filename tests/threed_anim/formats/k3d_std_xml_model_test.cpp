// The XML model file: round trips of seeded and skinned models through
// files on disk (texture images beside the model), through the binary file
// and back, the reader's edge cases, the bone, morph and texture sections,
// and the mends: counts past the bounds and indices past the vertices,
// texture paths outside the model's folder, texture names that are no
// plain file names, existing files kept, failed encodings, a stray mesh
// material, cycles and duplicate bone names, weight maps past their mesh.
#include "threed/formats/k3d_std_xml_model_loader.h"
#include "threed/formats/k3d_std_xml_model_saver.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_xml_document.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/test_isolation.h"
#include "tests/support/trace_capture.h"
#include "tests/threed_anim/support/std_model_file_bytes.h"
#include "tests/threed_anim/support/std_model_support.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_model_loader_interface.h"
#include "threed/formats/k3d_model_saver_interface.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <windows.h>

using namespace KovaraGL;
using model_file_test::DumpBones;
using model_file_test::DumpModel;

namespace {

// A folder of the test's own below the process's temporary folder.
std::wstring NewFolder(const char *pszName)
{
    // The counter gives each call its own number, so two folders asked for under one name in the
    // same run stay apart: NewFolder("one") ends in "xmlmodel_one1" on the first call of the
    // process, and the next folder gets 2 whatever its name.
    static std::atomic<int> s_nCounter{0};
    std::wstring folder = nolvix_test::PrivateTempFolder() + L"xmlmodel_";
    // Widens the name character by character, which is right for plain ASCII names, the kind the
    // tests pass.
    for (const char *p = pszName; *p; ++p)
        folder += static_cast<wchar_t>(*p);
    folder += std::to_wstring(++s_nCounter) + L"\\";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    // The path keeps its closing backslash, so callers append a bare file name to it.
    return folder;
}

// Saves through the given saver, or through a default one when none is passed. A file that cannot
// be opened yields -1, apart from the saver's own 0 and 1, so a test expecting 1 cannot pass
// merely because the path was bad.
int SaveFile(K3DModelBuffer &model, const std::wstring &path, K3DStdXMLModelSaver *pSaver = nullptr)
{
    K3DStdXMLModelSaver saver;
    KSystem::KFileInterface *pFile =
        KSystem::OpenFile(path.c_str(), KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite);
    if (pFile == nullptr)
        return -1;
    const int nResult = (pSaver != nullptr ? pSaver : &saver)->SaveModel(pFile, model);
    // The helper owns the file and gives it up before returning, because callers read or reload
    // the same path straight afterwards.
    delete pFile;
    return nResult;
}

// Runs the XML loader on a real file, which lets texture paths resolve against the model's folder.
// As in SaveFile, -1 means that the file did not open and the loader never ran.
int LoadFile(K3DModelBuffer &model, const std::wstring &path)
{
    KSystem::KFileInterface *pFile =
        KSystem::OpenFile(path.c_str(), KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    if (pFile == nullptr)
        return -1;
    K3DStdXMLModelLoader loader;
    const int nResult = loader.LoadModel(model, pFile);
    delete pFile;
    return nResult;
}

// Returns the raw bytes, and an empty string for a missing file as well as for an empty one.
// Comparing two results therefore means something only after both saves were asserted to succeed.
std::string ReadAll(const std::wstring &path)
{
    std::string bytes;
    KSystem::KFileInterface *pFile = KSystem::OpenFile(path.c_str(), KSystem::KFileOpener::openRead);
    if (pFile == nullptr)
        return bytes;
    char block[4096];
    // Appends the n bytes actually read, so a short last block adds no stale buffer contents; a
    // read of 0 ends the loop.
    for (uint32_t n; (n = pFile->Read(block, sizeof(block))) != 0;)
        bytes.append(block, n);
    delete pFile;
    return bytes;
}

// True for a folder as well as for a file, since it asks just whether the path has attributes.
bool Exists(const std::wstring &path)
{
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Loads a document text from memory (textures refused by the memory file's
// folder-less opener).
int LoadText(K3DModelBuffer &model, const std::string &text)
{
    codec_test::MemoryFileInterface file(std::vector<uint8_t>(text.begin(), text.end()));
    K3DStdXMLModelLoader loader;
    return loader.LoadModel(model, &file);
}

// A failed save is recorded with EXPECT, because the ASSERT macros return without a value and do
// not compile in a function that returns a string. The text written so far is still returned.
std::string SaveText(K3DModelBuffer &model)
{
    codec_test::MemoryFileInterface file;
    K3DStdXMLModelSaver saver;
    EXPECT_EQ(saver.SaveModel(&file, model), 0);
    return std::string(file.m_bytes.begin(), file.m_bytes.end());
}

// A model document around the sections, with material "m".
std::string Doc(const std::string &sections)
{
    // Meshes in the sections must name "m" to find their material; a mesh naming another one makes
    // the load fail, which the "material missing" case relies on.
    return "<?xml version=\"1.0\"?><model><materials><material id=\"m\"/></materials>" + sections + "</model>";
}

// Cuts from the "poses" key up to the comma before "meta". If either key is absent the dump comes
// back whole. The result is meant for comparing with another dump cut the same way, not for
// parsing.
std::string WithoutPoses(const std::string &dump)
{
    const size_t from = dump.find("\"poses\":"), to = dump.find(",\"meta\":");
    return from != std::string::npos && to != std::string::npos ? dump.substr(0, from) + dump.substr(to) : dump;
}

class XMLModelTest : public ::testing::Test
{
protected:
    void SetUp() override { model_file_test::InitialiseCodecs(); }
};

// What the XML form carries exactly of a model's dump: meshes (positions
// without their fourth component), morph meshes and divisions; the rest
// (material reals, group centres) to the precision of their texts.
std::string CarriedExactly(const std::string &dump)
{
    // Relies on the dump's key order of meshes, groups, morphs. What stands before the meshes is
    // dropped, and so is the stretch from groups to morphs. A dump without meshes or morphs makes
    // substr throw, so two broken dumps cannot compare equal as empty text.
    const size_t meshes = dump.find("\"meshes\":"), groups = dump.find("\"groups\":"),
                 morphs = dump.find("\"morphs\":");
    return dump.substr(meshes, groups - meshes) + dump.substr(morphs);
}

// The bone dump without the physics reals (doubles, written to the
// precision of their texts).
std::string BonesCarriedExactly(const std::string &dump)
{
    // Replaces a bracketed list of whole numbers whose first has at least twelve digits:
    // [4607182418800017408,0] becomes [reals], while [1065353216,0], with ten digits in front,
    // stays and is compared exactly. A list starting with 0 stays as well, whatever follows it.
    return std::regex_replace(WithoutPoses(dump), std::regex("\\[[0-9]{12,}(,[0-9]+)*\\]"), "[reals]");
}

// The fourth component of the positions, which the XML form does not
// keep, set to 0; flags without a name dropped.
void Normalise(K3DModelBuffer &model)
{
    for (uint32_t i = 0; i < model.GetVertexCount(); ++i)
        model.GetVertexAt(i)->w = 0;
    // The mask keeps the bits 0x001, 0x010, 0x100 and 0x200, so flags of 0x337 come out as 0x311.
    // This has to happen before the first save, or the XML side would differ from the binary side
    // in bits it has no way to carry.
    for (uint32_t i = 0; i < model.GetBoneCount(); ++i)
        model.GetBoneAt(i)->SetFlags(model.GetBoneAt(i)->GetFlags() & 0x311u);
}

// Tells whether the model has a mesh of kind 1 or 3. The XML form has no name for these, so such a
// mesh comes back as another kind and the exact mesh comparison cannot hold for the model.
bool HasUnnamedKinds(K3DModelBuffer &model)
{
    for (uint32_t i = 0; i < model.GetMeshRecordCount(); ++i)
        if (model.GetMeshRecordAt(i)->m_typePrimitive == 1 || model.GetMeshRecordAt(i)->m_typePrimitive == 3)
            return true;
    return false;
}

// Binary, XML, binary and XML again: what the XML form carries comes back
// (floats exactly, doubles to their texts' precision), the binary file of
// the XML model holds what the model holds, and the XML text is stable.
TEST_F(XMLModelTest, SeededAndSkinnedModelsRoundTripThroughFiles)
{
    // Seed 0 is no seed but selects the skinned model with its meta and scene documents, the one
    // case held to the strictest comparison below.
    for (uint32_t seed : {4u, 9u, 21u, 33u, 0u})
    {
        SCOPED_TRACE(seed);
        K3DModelBuffer model;
        if (seed != 0)
            model_file_test::FillSeededModel(model, seed);
        else
        {
            // The author's name is not ASCII, so the round trip also covers the encoding of the
            // text in both file forms.
            model_file_test::FillSkinnedModel(model);
            (void)model.GetMetaInformation().ParseText(L"<meta_info><author name=\"作者\"/></meta_info>", nullptr);
            (void)model.GetSceneInformation().ParseText(L"<scene><camera fov=\"45\"/></scene>", nullptr);
        }
        Normalise(model);
        // The reference is the model after one binary round trip rather than the one just filled.
        // Anything the binary load itself changes is then on both sides and cannot pass for a
        // fault of the XML form.
        K3DModelBuffer first;
        ASSERT_EQ(model_file_test::Load(first, model_file_test::Save(model)), 0);
        // Each save needs a folder of its own. Images are written beside the model and files
        // already there are kept, so a second save into the same folder would number its images
        // anew and the documents would differ in their texture paths.
        const std::wstring one = NewFolder("one"), two = NewFolder("two"), three = NewFolder("three");
        ASSERT_EQ(SaveFile(first, one + L"a.xmlmdf"), 0);
        K3DModelBuffer back;
        ASSERT_EQ(LoadFile(back, one + L"a.xmlmdf"), 0);
        if (!HasUnnamedKinds(model))
        {
            EXPECT_EQ(CarriedExactly(DumpModel(back)), CarriedExactly(DumpModel(first)));
        }
        EXPECT_EQ(BonesCarriedExactly(DumpBones(back)), BonesCarriedExactly(DumpBones(first)));
        // The comparison above leaves the poses out, so at this stage their number alone is
        // checked.
        EXPECT_EQ(back.GetPoseLibrary().GetPoseCount(), model.GetPoseLibrary().GetPoseCount());
        // From here on the XML model is the reference: sent through the binary file it must dump
        // the same, and both must then write the same XML bytes. The second and third texts are
        // compared because the first pass may already have settled values, such as a kind without
        // a name.
        K3DModelBuffer second;
        ASSERT_EQ(model_file_test::Load(second, model_file_test::Save(back)), 0);
        EXPECT_EQ(DumpModel(second), DumpModel(back));
        EXPECT_EQ(WithoutPoses(DumpBones(second)), WithoutPoses(DumpBones(back)));
        ASSERT_EQ(SaveFile(back, two + L"a.xmlmdf"), 0);
        ASSERT_EQ(SaveFile(second, three + L"a.xmlmdf"), 0);
        EXPECT_EQ(ReadAll(three + L"a.xmlmdf"), ReadAll(two + L"a.xmlmdf"));
        // The skinned model must come through unchanged from the very first text, so its first and
        // third documents are compared too.
        if (seed == 0)
        {
            EXPECT_EQ(ReadAll(three + L"a.xmlmdf"), ReadAll(one + L"a.xmlmdf"));
        }
        // Both models here were read from XML, so the bone dumps are compared whole, poses and
        // physics reals included.
        K3DModelBuffer twice;
        ASSERT_EQ(LoadFile(twice, three + L"a.xmlmdf"), 0);
        EXPECT_EQ(DumpModel(twice), DumpModel(back));
        EXPECT_EQ(DumpBones(twice), DumpBones(back));
    }
}

TEST_F(XMLModelTest, ReaderEdgeCases)
{
    // Nine numbers: three vertices of x, y and z, matching vertics="3" in the cases that use them.
    const std::string tri = "<vertex>0 0 0 1 0 0 0 1 0</vertex>";
    // One row is a document, the expected result, the number of meshes left afterwards and the
    // kind of the first, with -1 where no kind is checked. The failing rows expect no mesh at all.
    // Some numbers: a strip of 4 vertices can form 2 triangles, not the 3 it claims; 268435456
    // extended values for each of 3 vertices make 805306368; 30000000 triangles would need
    // 90000000 indices.
    const struct
    {
        const char *pszName;
        std::string text;
        int nResult;
        uint32_t nMeshes;
        int32_t nKind;
    } cases[] = {
        {"only meshes", "<model><meshs/></model>", 0, 0, -1},
        {"quad skipped", Doc("<meshs><quad material=\"m\"/></meshs>"), 0, 0, -1},
        {"primitive without type",
         Doc("<meshs><primitive material=\"m\" polygons=\"1\" vertics=\"3\">" + tri +
             "<indexed_list>0 1 2</indexed_list></primitive></meshs>"),
         0, 1, 4},
        {"primitive of an unknown type",
         Doc("<meshs><primitive material=\"m\" polygons=\"1\" vertics=\"3\" primitive_type=\"quad\">" + tri +
             "<indexed_list>0 1 2</indexed_list></primitive></meshs>"),
         0, 1, 4},
        {"points",
         Doc("<meshs><primitive material=\"m\" polygons=\"3\" vertics=\"3\" primitive_type=\"point\">" + tri +
             "<indexed_list>0 1 2</indexed_list></primitive></meshs>"),
         0, 1, 0},
        {"list of no triangles, as written",
         Doc("<meshs><indexed_triangle_list material=\"m\" vertics=\"3\">" + tri +
             "<indexed_list/></indexed_triangle_list></meshs>"),
         0, 1, 4},
        {"strip too short", Doc("<meshs><triangle_strip material=\"m\" polygons=\"3\" vertics=\"4\"/></meshs>"), 1, 0,
         -1},
        {"list without indices",
         Doc("<meshs><indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"3\">" + tri +
             "</indexed_triangle_list></meshs>"),
         1, 0, -1},
        {"material missing", Doc("<meshs><indexed_triangle_list material=\"x\"/></meshs>"), 1, 0, -1},
        // The bounds: vertices, extended values and indices.
        {"vertices past the bound",
         Doc("<meshs><indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"4294967295\">"
             "<indexed_list>0 1 2</indexed_list></indexed_triangle_list></meshs>"),
         1, 0, -1},
        {"extended values past the bound",
         Doc("<meshs><indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"3\" ex_attr_count=\"268435456\">" +
             tri + "<indexed_list>0 1 2</indexed_list></indexed_triangle_list></meshs>"),
         1, 0, -1},
        {"indices past the bound",
         Doc("<meshs><indexed_triangle_list material=\"m\" polygons=\"30000000\" vertics=\"3\">" + tri +
             "<indexed_list>0 1 2</indexed_list></indexed_triangle_list></meshs>"),
         1, 0, -1},
        {"index at the vertex count",
         Doc("<meshs><indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"3\">" + tri +
             "<indexed_list>0 1 3</indexed_list></indexed_triangle_list></meshs>"),
         1, 0, -1},
        {"sub-index at the vertex count",
         Doc("<meshs><indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"3\">" + tri +
             "<indexed_list>0 1 2</indexed_list><indexed_list2>0 9 1</indexed_list2></indexed_triangle_list></meshs>"),
         1, 0, -1},
        {"no model", "<?xml version=\"1.0\"?><mdl/>", 1, 0, -1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        // Created inside the loop and before the load, so a message from one case cannot satisfy
        // the check of the next.
        nolvix_test::TraceCapture trace;
        K3DModelBuffer model;
        EXPECT_EQ(LoadText(model, c.text), c.nResult);
        EXPECT_EQ(model.GetMeshCount(), c.nMeshes);
        // The record is read only when a mesh exists; a missing mesh has already been reported by
        // the count check above.
        if (c.nKind >= 0 && model.GetMeshCount() != 0)
        {
            EXPECT_EQ(model.GetMeshRecordAt(0)->m_typePrimitive, c.nKind);
        }
        // The case's name decides which message is expected: names containing "bound" or "at the
        // vertex" must report invalid mesh data. Renaming a case or adding one can thus switch
        // this check on or off without notice.
        const std::string name = c.pszName;
        if (name.find("bound") != std::string::npos || name.find("at the vertex") != std::string::npos)
        {
            EXPECT_NE(trace.Text().find("invalid mesh data in 'm'."), std::string::npos) << trace.Text();
        }
        if (name == "material missing")
        {
            EXPECT_NE(trace.Text().find("not found 'x' material."), std::string::npos);
        }
    }
}

TEST_F(XMLModelTest, BlocksAttributesAndListSyntax)
{
    // The attribute wins over the element; commas end a list.
    K3DModelBuffer model;
    // The attribute holds 1 to 9 and the element nothing but nines, so a first x of 1 shows which
    // was used. In the uv list the comma after 0.5 ends the reading, so 0.25 and the ones behind
    // it are never stored.
    ASSERT_EQ(LoadText(model, Doc("<meshs><indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"3\" "
                                  "vertex=\"1 2 3 4 5 6 7 8 9\"><vertex>9 9 9 9 9 9 9 9 9</vertex>"
                                  "<uv_map>0.5,0.25 1 1 1 1</uv_map><indexed_list>2 1 0</indexed_list>"
                                  "</indexed_triangle_list></meshs>")),
              0);
    ASSERT_EQ(model.GetMeshCount(), 1u);
    const K3DModelBuffer::MeshRecord &record = *model.GetMeshRecordAt(0);
    const K3DFloatVector4 *pVertices = model.GetVertexAt(record.m_iFirstVertex);
    EXPECT_EQ(pVertices[0].x, 1.0f);
    EXPECT_EQ(pVertices[2].z, 9.0f);
    // The map has room for all three vertices although a single number was read; the entries not
    // reached are 0, as the two y values below show.
    ASSERT_GE(record.m_uvMap.GetLength(), 3u);
    EXPECT_EQ(record.m_uvMap[0].x, 0.5f);
    EXPECT_EQ(record.m_uvMap[0].y, 0.0f);
    EXPECT_EQ(record.m_uvMap[2].y, 0.0f);
    EXPECT_EQ(record.m_indices[0], 2u);

    // What the writer makes of kinds without a name, and of the documents.
    K3DModelBuffer kinds;
    K3DMaterial *pMaterial = model_file_test::AddMaterial(kinds, L"m");
    K3DFloatVector4 points[5];
    const uint32_t indices[5] = {0, 1, 2, 3, 4};
    // Kind 0 takes one index per primitive, 5 of 5, and kind 1 makes 4 primitives of the same 5
    // indices. The first has a name in the XML form and the second has none.
    ASSERT_EQ(kinds.AddIndexedPrimitiveList(pMaterial, 0, 0, 5, 5, points, nullptr, nullptr, nullptr, indices), 0);
    ASSERT_EQ(kinds.AddIndexedPrimitiveList(pMaterial, 0, 1, 4, 5, points, nullptr, nullptr, nullptr, indices), 0);
    kinds.Flush();
    const std::string text = SaveText(kinds);
    EXPECT_NE(text.find("primitive_type=\"point\""), std::string::npos);
    EXPECT_EQ(text.find("primitive_type=\"line\""), std::string::npos);
    // Empty meta and scene documents are left out of the text, while the extensions element is
    // written even for a model that was given none.
    EXPECT_EQ(text.find("meta_info"), std::string::npos);
    EXPECT_EQ(text.find("<scene"), std::string::npos);
    EXPECT_NE(text.find("<extensions"), std::string::npos);
    K3DModelBuffer back;
    ASSERT_EQ(LoadText(back, text), 0);
    ASSERT_EQ(back.GetMeshCount(), 2u);
    EXPECT_EQ(back.GetMeshRecordAt(0)->m_typePrimitive, 0);
    EXPECT_EQ(back.GetMeshRecordAt(0)->m_nPrimitives, 5u);
    // Kind 1 has no name and reads back as triangles.
    EXPECT_EQ(back.GetMeshRecordAt(1)->m_typePrimitive, 4);
}

TEST_F(XMLModelTest, TexturePathsStayBelowTheModelFolder)
{
    const std::wstring folder = NewFolder("confine");
    ::CreateDirectoryW((folder + L"tex").c_str(), nullptr);
    K3DModelBuffer source;
    // Saving a model with one texture is how the test gets a genuine image file: "t.qdi" appears
    // beside the model and is then copied to where the cases need it.
    source.GetTextureLibrary().SetTexture(L"t", model_file_test::MakeImage(3, 2, 5));
    ASSERT_EQ(SaveFile(source, folder + L"src.xmlmdf"), 0);
    ASSERT_TRUE(::CopyFileW((folder + L"t.qdi").c_str(), (folder + L"tex\\a.qdi").c_str(), FALSE));
    // A readable image directly above the model's folder, which "../xmlmodel_outside.qdi" and the
    // absolute path both point at. Those two cases must be refused because of where the path
    // leads, not because nothing is there.
    const std::wstring outside = nolvix_test::PrivateTempFolder() + L"xmlmodel_outside.qdi";
    ::CopyFileW((folder + L"t.qdi").c_str(), outside.c_str(), FALSE);
    std::string absolute;
    for (wchar_t c : outside)
        absolute += static_cast<char>(c);
    // Both slash styles are accepted below the folder. Refused are steps that end above it, even
    // behind a valid part ("tex/../../a.qdi" enters tex, returns and then leaves the folder),
    // drive, share and rooted paths, URLs and the empty path.
    const struct
    {
        std::string src;
        int nResult;
    } cases[] = {
        {"tex/a.qdi", 0}, {"tex\\a.qdi", 0},     {"../xmlmodel_outside.qdi", 1}, {"tex/../../a.qdi", 1},
        {absolute, 1},    {"C:a.qdi", 1},        {"\\\\host\\s\\a.qdi", 1},      {"/a.qdi", 1},
        {"\\a.qdi", 1},   {"http://x/a.qdi", 1}, {"file:///c:/a.qdi", 1},        {"", 1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.src);
        const std::wstring path = folder + L"m.xmlmdf";
        {
            // The document is written by hand, since the saver picks its own file names and would
            // not produce these paths. The block ends with the file deleted, before LoadFile opens
            // the same path.
            const std::string text = "<model><textures><image id=\"t\" src=\"" + c.src + "\"/></textures></model>";
            KSystem::KFileInterface *pFile =
                KSystem::OpenFile(path.c_str(), KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite);
            ASSERT_NE(pFile, nullptr);
            pFile->Write(text.data(), static_cast<uint32_t>(text.size()));
            delete pFile;
        }
        nolvix_test::TraceCapture trace;
        K3DModelBuffer model;
        EXPECT_EQ(LoadFile(model, path), c.nResult);
        // A refused path fails the load and leaves no half-made entry in the texture library.
        EXPECT_EQ(model.GetTextureLibrary().GetTextureCount(), c.nResult == 0 ? 1 : 0);
        if (c.nResult != 0)
        {
            // The message must quote the path as it stood in the document and is matched letter
            // for letter, spelling included, so this text and the loader's have to change
            // together.
            EXPECT_NE(trace.Text().find("falied to open '" + c.src + "' for texture."), std::string::npos)
                << trace.Text();
        }
    }
}

TEST_F(XMLModelTest, TextureFileNames)
{
    const struct
    {
        // Names are lower-cased, and separators, control characters and characters Windows forbids
        // become underscores: the seven after C give "c_______". Device names get an underscore in
        // front even with an extension, while com0 is not one. Trailing dots and spaces go, and a
        // name with nothing left becomes "texture". The literal with \x01 is split because a
        // following b would be read as part of the hex escape.
        const wchar_t *pwszName, *pwszFile;
    } cases[] = {
        {L"..\\..\\x", L".._.._x"},
        {L"a/b", L"a_b"},
        {L"CON", L"_con"},
        {L"nul.txt", L"_nul.txt"},
        {L"Com3", L"_com3"},
        {L"com0", L"com0"},
        {L"x. ", L"x"},
        {L"a\x01"
         L"b",
         L"a_b"},
        {L"", L"texture"},
        {L"...", L"texture"},
        {L"C:*?<>|\"", L"c_______"},
        {L"顔Face", L"顔face"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(K3DStdXMLModelSaver::MakeTextureFileName(c.pwszName).GetBuffer(), c.pwszFile)
            << (const void *)c.pwszName;
    // A long name is cut to 100 characters, which also leaves room for a number and an extension.
    EXPECT_EQ(K3DStdXMLModelSaver::MakeTextureFileName(std::wstring(150, L'a').c_str()).GetLength(), 100u);

    // Names differing in case, an existing file kept, the PNG format.
    const std::wstring folder = NewFolder("names");
    {
        // Placed before the save so that the texture "Kept", lower-cased to "kept.png", runs into
        // a file that is not the saver's own.
        KSystem::KFileInterface *pKept = KSystem::OpenFile(
            (folder + L"kept.png").c_str(), KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite);
        ASSERT_NE(pKept, nullptr);
        pKept->Write("keep", 4);
        delete pKept;
    }
    K3DModelBuffer model;
    // "Face" and "face" both turn into "face", so one gets "face.png" and the other "face1.png";
    // without the number the second image would overwrite the first, as Windows ignores case in
    // file names.
    model.GetTextureLibrary().SetTexture(L"Face", model_file_test::MakeImage(4, 3, 1));
    model.GetTextureLibrary().SetTexture(L"face", model_file_test::MakeImage(2, 2, 2));
    model.GetTextureLibrary().SetTexture(L"Kept", model_file_test::MakeImage(2, 5, 3));
    model.GetTextureLibrary().SetTexture(L"..\\up", model_file_test::MakeImage(2, 2, 4));
    K3DStdXMLModelSaver saver;
    // The extension is given without its dot and the saver adds it, as the next check shows.
    EXPECT_EQ(saver.SetImageFormat(L"image/png", L"png", nullptr), 0);
    EXPECT_STREQ(saver.m_strImageExtension.GetBuffer(), L".png");
    ASSERT_EQ(SaveFile(model, folder + L"m.xmlmdf", &saver), 0);
    EXPECT_TRUE(Exists(folder + L"face.png"));
    EXPECT_TRUE(Exists(folder + L"face1.png"));
    EXPECT_TRUE(Exists(folder + L"kept1.png"));
    EXPECT_TRUE(Exists(folder + L".._up.png"));
    EXPECT_EQ(ReadAll(folder + L"kept.png"), "keep");
    K3DModelBuffer back;
    // The loader has to follow the numbered file names in the document, since they can no longer
    // be derived from the texture names.
    ASSERT_EQ(LoadFile(back, folder + L"m.xmlmdf"), 0);
    EXPECT_EQ(DumpModel(back), DumpModel(model));
    EXPECT_EQ(back.GetTextureLibrary().GetTextureCount(), 4);

    // An empty extension: files without one.
    const std::wstring bare = NewFolder("bare");
    K3DStdXMLModelSaver plain;
    // With an empty extension not even a dot is added, so the first image is plain "face".
    plain.SetImageFormat(L"image/x-qdi", L"", nullptr);
    ASSERT_EQ(SaveFile(model, bare + L"m.xmlmdf", &plain), 0);
    EXPECT_TRUE(Exists(bare + L"face"));
}

TEST_F(XMLModelTest, FailedTextureSavesFail)
{
    const std::wstring folder = NewFolder("fail");
    K3DModelBuffer model;
    model.GetTextureLibrary().SetTexture(L"t", model_file_test::MakeImage(2, 2, 1));
    K3DStdXMLModelSaver saver;
    // No encoder answers to this type, so the texture cannot be written and the whole save must
    // fail.
    saver.SetImageFormat(L"image/none-such", L".x", nullptr);
    EXPECT_EQ(SaveFile(model, folder + L"m.xmlmdf", &saver), 1);
    // The helper has already created the file, but nothing may be in it: the textures fail before
    // any of the document is written.
    EXPECT_EQ(ReadAll(folder + L"m.xmlmdf"), "");
    EXPECT_FALSE(Exists(folder + L"t.x"));
    // A document that cannot be written whole fails the save.
    K3DModelBuffer plain;
    model_file_test::FillSkinnedModel(plain);
    // The budget is the number of bytes the memory file accepts. Each value must stay below the
    // length of the whole document, so a skinned model whose text shrank to 5000 bytes or less
    // would make the last case succeed and the test fail.
    for (uint64_t nBudget : {0ull, 100ull, 5000ull})
    {
        codec_test::MemoryFileInterface file;
        file.m_nBudget = nBudget;
        K3DStdXMLModelSaver writer;
        EXPECT_EQ(writer.SaveModel(&file, plain), 1) << nBudget;
    }
}

TEST_F(XMLModelTest, StrayMaterialIsWrittenUnderAFreshName)
{
    K3DMaterial stray;
    K3DModelBuffer model;
    // Takes the name "material", so the writer has to move on to "material1" for the mesh material
    // that is in no library.
    model_file_test::AddMaterial(model, L"material");
    model_file_test::FillSkinnedModel(model, &stray);
    const std::string text = SaveText(model);
    EXPECT_NE(text.find("material=\"material1\""), std::string::npos);
    K3DModelBuffer back;
    ASSERT_EQ(LoadText(back, text), 0);
    EXPECT_EQ(back.GetMeshCount(), model.GetMeshCount());
    // The fresh name belongs to the written document; saving must not add the stray material to
    // the model being saved.
    EXPECT_EQ(model.GetMaterialLibrary()->GetMaterial(L"material1"), nullptr);
    EXPECT_NE(back.GetMaterialLibrary()->GetMaterial(L"material1"), nullptr);
}

// Bones ----------------------------------------------------------------------------------

std::string BonesDoc(const std::string &bones)
{
    return Doc("<meshs><indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"3\"><vertex>0 0 0 1 0 0 0 1 "
               "0</vertex><indexed_list>0 1 2</indexed_list></indexed_triangle_list></meshs><bones>" +
               bones + "</bones>");
}

// Describes a bone's link in one word: "?" for no such bone, "root" for one directly under the
// model's bone root, "-" for one left unlinked, otherwise the parent's name. The root is tested
// first because it is not an entry in the bone list, so looking it up there would find nothing.
std::string ParentName(K3DModelBuffer &model, const wchar_t *pwszBone)
{
    K3DModelBoneSpace *pBone = model.FindBone(pwszBone);
    if (pBone == nullptr)
        return "?";
    if (pBone->GetOwnerSpace() == &model.GetBoneRoot())
        return "root";
    const int iParent = pBone->GetParentBone() != nullptr ? model.FindBoneEntry(pBone->GetParentBone()) : -1;
    if (iParent < 0)
        return "-";
    KSystem::KArray<char> ansi;
    return KSystem::KString(model.GetBoneName(static_cast<uint32_t>(iParent))).ToMultiByte(ansi);
}

TEST_F(XMLModelTest, BoneLinksAndProperties)
{
    K3DModelBuffer model;
    nolvix_test::TraceCapture trace;
    // "child" names a parent that comes after it, so links cannot depend on the order of the
    // bones. The matrix has 15 numbers, one short of the 16 it needs, and the ik_parameter element
    // is empty; both must leave the defaults in place.
    ASSERT_EQ(LoadText(model, BonesDoc("<bone id=\"child\" parent=\"late\"/><bone id=\"late\" flags=\"physics "
                                       "track_pos other\"><original_matrix>1 2 3 4 5 6 7 8 9 10 11 12 13 14 "
                                       "15</original_matrix><ik_parameter/><phys_material hardness=\"0.3\"/></bone>"
                                       "<bone id=\"orphan\" parent=\"nobody\"/>"
                                       "<bone id=\"self\" parent=\"self\"/>"
                                       "<bone id=\"a\" parent=\"b\"/><bone id=\"b\" parent=\"a\"/>"
                                       "<bone id=\"twin\"/><bone id=\"twin\" parent=\"late\"/>")),
              0);
    EXPECT_EQ(ParentName(model, L"child"), "late");
    EXPECT_EQ(ParentName(model, L"late"), "root");
    EXPECT_EQ(ParentName(model, L"orphan"), "-");
    EXPECT_EQ(ParentName(model, L"self"), "-");
    // One of the loop's two is linked, the other refused.
    EXPECT_NE(ParentName(model, L"a") == "-", ParentName(model, L"b") == "-");
    EXPECT_NE(trace.Text().find("left unlinked"), std::string::npos);
    // Each twin is linked, once, where its own record says.
    uint32_t nRootTwins = 0, nLateTwins = 0;
    // FindBone cannot tell two bones of one name apart, so the list is walked by index and each
    // twin's owner is counted: one under the root, the other under "late".
    for (uint32_t i = 0; i < model.GetBoneCount(); ++i)
        if (KSystem::KString(model.GetBoneName(i)) == L"twin")
        {
            K3DSceneSpace *pOwner = model.GetBoneAt(i)->GetOwnerSpace();
            nRootTwins += pOwner == &model.GetBoneRoot() ? 1 : 0;
            nLateTwins += pOwner == model.FindBone(L"late") ? 1 : 0;
        }
    EXPECT_EQ(nRootTwins, 1u);
    EXPECT_EQ(nLateTwins, 1u);
    K3DModelBoneSpace &late = *model.FindBone(L"late");
    EXPECT_EQ(late.GetFlags(), 0x301u);
    // Entries 0, 5, 10 and 15 are the diagonal, so this expects the identity: the short matrix is
    // dropped whole instead of being filled in part.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(late.GetOriginalMatrix()[i], i % 5 == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(late.GetIKParameter().weight, 1.0f);
    EXPECT_EQ(late.GetIKParameter().minBent, 0.0f);
    EXPECT_EQ(late.GetIKParameter().maxBent, 180.0f);
    // The hardness comes from text and is compared with a tolerance; the two values below were not
    // given in the document and must equal the defaults exactly.
    EXPECT_NEAR(late.GetPhysMaterial().hardness, 0.3, 1e-12);
    EXPECT_EQ(late.GetPhysMaterial().attenuation, 0.995);
    EXPECT_EQ(late.GetPhysMaterial().frictional_resistance, 0.001);

    // The writer: no parent for the unlinked, the physics bones alone.
    KSystem::KXMLDocument element;
    // With true the writer keeps to bones flagged for physics, here "late" alone of the eight, and
    // leaves out their weight maps. Other kinds of children may stand beside them, hence the test
    // of each tag.
    ASSERT_EQ(model.WriteBonesXML(element, true), 0);
    EXPECT_EQ(element.GetTag(), L"bone");
    uint32_t nWritten = 0;
    for (uint32_t i = 0; i < element.GetChildCount(); ++i)
        if (element.GetChildAt(i)->GetTag() == L"bone")
        {
            ++nWritten;
            EXPECT_EQ(element.GetChildAt(i)->GetAttrString(L"id"), L"late");
            EXPECT_EQ(element.GetChildAt(i)->GetChild(L"weight_maps"), nullptr);
        }
    EXPECT_EQ(nWritten, 1u);
    const std::string text = SaveText(model);
    EXPECT_EQ(text.find("parent=\"nobody\""), std::string::npos);
    EXPECT_EQ(text.find("parent=\"self\""), std::string::npos);
}

TEST_F(XMLModelTest, WeightMapsStayInsideTheirMesh)
{
    // Mesh 0 of 3 vertices, mesh 1 of 3: a map longer than mesh 0 must not
    // reach mesh 1, maps of missing meshes are skipped.
    const std::string mesh = "<indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"3\"><vertex>0 0 0 1 0 0 "
                             "0 1 0</vertex><indexed_list>0 1 2</indexed_list></indexed_triangle_list>";
    K3DModelBuffer model;
    // The count attribute is a claim, not a size to rely on: the first map says 6 for a mesh of 3
    // vertices, the last says 4000000000 and brings three numbers. The targets 7 and -1 name no
    // mesh. None of this fails the load.
    ASSERT_EQ(LoadText(model, Doc("<meshs>" + mesh + mesh +
                                  "</meshs><bones><bone id=\"b\"><weight_maps>"
                                  "<weight_map target_mesh=\"0\" count=\"6\">1 1 1 1 1 1</weight_map>"
                                  "<weight_map target_mesh=\"7\" count=\"3\">1 1 1</weight_map>"
                                  "<weight_map target_mesh=\"-1\" count=\"4000000000\">1</weight_map>"
                                  "<weight_map target_mesh=\"1\" count=\"4000000000\">0 0 0</weight_map>"
                                  "</weight_maps></bone></bones>")),
              0);
    K3DModelBoneSpace &bone = *model.FindBone(L"b");
    uint32_t nVertices = 0, nFirst = 0, nNormal = 0;
    // Weights are stored by position in the vertex pool shared by the meshes, so a mesh's own
    // vertex i is found at nFirst + i.
    ASSERT_TRUE(model.GetMeshVertexRun(1, nVertices, nFirst, nNormal));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(bone.GetWeight(nFirst + i), 0.0f);
    ASSERT_TRUE(model.GetMeshVertexRun(0, nVertices, nFirst, nNormal));
    EXPECT_EQ(bone.GetWeight(nFirst + 2), 1.0f);
}

TEST_F(XMLModelTest, MorphMeshesAndBoneAttributes)
{
    const std::string mesh = "<indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"3\"><vertex>0 0 0 1 0 0 "
                             "0 1 0</vertex><indexed_list>0 1 2</indexed_list></indexed_triangle_list>";
    // Declares 4 vertices and gives no positions, which still loads; its purpose is a vertex count
    // that differs from the morph mesh's 3.
    const std::string four = "<indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"4\"><indexed_list>0 1 "
                             "2</indexed_list></indexed_triangle_list>";
    K3DModelBuffer model;
    // The list "0 7 1 x 2" gives the target to mesh 0, passes over 7, which does not exist, and 1,
    // which has 4 vertices, and never gets to 2. The morph mesh without an id and the one of
    // 99999999 vertices are skipped without failing the load.
    ASSERT_EQ(LoadText(model, Doc("<meshs>" + mesh + four + mesh +
                                  "</meshs><morph_meshs><mesh id=\"smile\" "
                                  "vertics=\"3\"><vertex>1 1 1 2 2 2 3 3 3</vertex><rel_mesh>0 7 1 x 2"
                                  "</rel_mesh></mesh><mesh vertics=\"3\"/><mesh id=\"big\" vertics=\"99999999\"/>"
                                  "</morph_meshs><bones><bone id=\"b\" x=\"1\"/></bones>")),
              0);
    EXPECT_EQ(model.GetMorphMeshCount(), 1u);
    EXPECT_EQ(model.GetMeshRecordAt(0)->m_morphTargetNames.GetLength(), 1u);
    // Another vertex count takes no target; reading stops at "x".
    EXPECT_EQ(model.GetMeshRecordAt(1)->m_morphTargetNames.GetLength(), 0u);
    EXPECT_EQ(model.GetMeshRecordAt(2)->m_morphTargetNames.GetLength(), 0u);

    // Bone attributes: existing bones only; position and weights stay.
    KSystem::KXMLDocument document;
    ASSERT_EQ(document.ParseText(L"<bones><bone id=\"b\" x=\"5\" flags=\"no_collision\"/><bone id=\"new\"/>"
                                 L"<phys_material_palette><phys_material id=\"p\" hardness=\"0.5\"/>"
                                 L"</phys_material_palette></bones>",
                                 nullptr),
              0);
    // Updates bones by name: "b" gets the new flags but keeps its x of 1, "new" is not created,
    // and the palette entry is added.
    ASSERT_EQ(model.ReadBonePhysMaterialsXML(*document.GetChild(L"bones")), 0);
    EXPECT_EQ(model.GetBoneCount(), 1u);
    EXPECT_EQ(model.FindBone(L"b")->GetFlags(), 0x10u);
    EXPECT_EQ(model.FindBone(L"b")->GetLocalPosition().x, 1.0);
    ASSERT_NE(model.FindPhysMaterial(L"p"), nullptr);
    EXPECT_NEAR(model.FindPhysMaterial(L"p")->hardness, 0.5, 1e-12);
    // Bones alone: the tree replaced.
    ASSERT_EQ(model.ReadBonesXML(*document.GetChild(L"bones")), 0);
    EXPECT_EQ(model.GetBoneCount(), 2u);
    EXPECT_EQ(model.FindBone(L"b")->GetLocalPosition().x, 5.0);
}

TEST_F(XMLModelTest, FactoryMakesTheXMLClasses)
{
    // The caller owns what the factory returns. The extension and the type are asked for in upper
    // or mixed case, because the match must not depend on case.
    std::unique_ptr<K3DModelLoaderInterface> loader(K3DModelLoaderInterface::CreateLoader(1));
    ASSERT_NE(loader, nullptr);
    EXPECT_TRUE(loader->IsSupportedExtension(L"XMLMDF"));
    EXPECT_TRUE(loader->IsSupportedMIMEType(L"application/x-xmlmdf"));
    std::unique_ptr<K3DModelSaverInterface> saver(
        K3DModelSaverInterface::CreateSaverFromMIMEType(L"application/x-xmlmdf"));
    ASSERT_NE(saver, nullptr);
    EXPECT_TRUE(saver->IsSupportedMIMEType(L"Application/X-XMLMDF"));
    // Through the model buffer's own file operations.
    const std::wstring folder = NewFolder("buffer");
    K3DModelBuffer model;
    model_file_test::FillSeededModel(model, 4);
    Normalise(model);
    ASSERT_EQ(model.SaveFile((folder + L"m.xmlmdf").c_str(), L"application/x-xmlmdf", L"image/png"), 0);
    // The image type appears in the document only if the seeded model has a texture at all, so a
    // model without any passes as well.
    EXPECT_TRUE(ReadAll(folder + L"m.xmlmdf").find("mime=\"image/png\"") != std::string::npos ||
                model.GetTextureLibrary().GetTextureCount() == 0);
    K3DModelBuffer back;
    // With no type given the extension selects the loader, so the result must equal that of the
    // XML loader called directly. The mesh count at the end keeps two empty models from passing as
    // equal.
    ASSERT_EQ(back.LoadFile((folder + L"m.xmlmdf").c_str(), nullptr), 0);
    K3DModelBuffer direct;
    ASSERT_EQ(LoadFile(direct, folder + L"m.xmlmdf"), 0);
    EXPECT_EQ(DumpModel(back), DumpModel(direct));
    EXPECT_NE(back.GetMeshCount(), 0u);
}

} // namespace
