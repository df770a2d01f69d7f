// Also the XML model file's reader ("xml_model": K3DStdXMLModelLoader::
// LoadModel over a memory file, every texture file refused), with the same
// invariants, compared from the first rewrite on (the texts round the
// doubles); its seeds are the engine's files of the seeded models without
// textures and of the skinned model, and one laid out as other writers may
// (blocks as attributes, sections shuffled, unknown elements).
//
// The standard binary model file's reader (K3DStdModelLoader::LoadModel
// over a memory file into a fresh model buffer).  Every input ends with 0
// or 1, a seed with 0; a model that loads is saved again and reloads with
// the same textures, materials, meshes (vertices, indices, sub-lists,
// attributes), groups, morph meshes and divisions; its bones, palette,
// markers, cloth entries, poses and documents, written and read once more,
// stay as they were read back.
//
// Seeds: files the engine writes of seeded models and of a skinned model
// (every bone section), and one laid out as other writers may: top chunks
// in another order, padding chunks, a reserved word set and a string list
// without its final zero.  Beside it the older binary model file's reader and
// the reader of the outside package's XML export (its image opening refused,
// what reads then builds).
#include "fuzz_harness.h"

#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/older_model_support.h"
#include "tests/threed_anim/support/shade_xml_support.h"
#include "tests/threed_anim/support/std_model_support.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_model_mdf_loader.h"
#include "threed/formats/k3d_shade_xml_loader.h"
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_model_saver.h"
#include "threed/formats/k3d_std_xml_model_loader.h"
#include "threed/formats/k3d_std_xml_model_saver.h"

#include <string>

using KovaraGL::K3DModelBuffer;

namespace {

Fuzz::Bytes Written(K3DModelBuffer &model)
{
    codec_test::MemoryFileInterface file;
    KovaraGL::K3DStdModelSaver saver;
    saver.SaveModel(&file, model);
    return file.m_bytes;
}

int ReadFrom(K3DModelBuffer &model, const Fuzz::Bytes &bytes)
{
    codec_test::MemoryFileInterface file(bytes);
    KovaraGL::K3DStdModelLoader loader;
    return loader.LoadModel(model, &file);
}

// A small model written by hand, chunks out of the writer's order.
Fuzz::Bytes OtherWritersFile()
{
    using namespace chunk_bytes;
    const auto u16 = [](const std::wstring &text, bool bFinalZero) {
        Bytes bytes;
        for (wchar_t c : text)
            bytes.push_back((uint8_t)c), bytes.push_back((uint8_t)(c >> 8));
        if (bFinalZero)
            bytes.push_back(0), bytes.push_back(0);
        return bytes;
    };
    Bytes surface(128, 0), info, vertices, indices, group(32, 0);
    Put32(info, 0), Put32(info, 1), Put32(info, 3), Put32(info, 1), Put32(info, 0x40000000);
    Put32(info, 4), Put32(info, 0), Put32(info, 7);
    for (uint32_t v = 0; v < 3; ++v)
        for (uint32_t k = 0; k < 4; ++k)
            Put32(vertices, k == v ? 0x3F800000u : 0);
    Put32(indices, 0), Put32(indices, 1), Put32(indices, 2);
    group[4] = 1;
    const Bytes mesh = Chunk("itrilist", Chunk("strings ", u16(L"m", false)) + Chunk("meshinfo", info) +
                                             Chunk("padding ", Bytes(5, 0)) + Chunk("vertex  ", vertices) +
                                             Chunk("index   ", indices) + Chunk("normal  ", vertices));
    return FileHeader(0x3001202, "other writer") + Chunk("padding ", Bytes(3, 0xEE)) +
           Chunk("mesh_grp", Chunk("strings ", u16(L"g", false)) + Chunk("group   ", group)) +
           Chunk("material", Chunk("surface ", Chunk("strings ", u16(L"m", true)) + Chunk("faceattr", surface))) +
           Chunk("mesh    ", mesh) + Chunk("texture ", Bytes());
}

bool HasUniqueBoneNames(K3DModelBuffer &model)
{
    for (uint32_t i = 1; i < model.GetBoneCount(); ++i)
        if (KSystem::KString(model.GetBoneName(i - 1)) == KSystem::KString(model.GetBoneName(i)))
            return false;
    return true;
}

std::string WithoutPoses(const std::string &dump)
{
    const size_t from = dump.find("\"poses\":"), to = dump.find(",\"meta\":");
    return from != std::string::npos && to != std::string::npos ? dump.substr(0, from) + dump.substr(to) : dump;
}

class StandardModelReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "standard_model"; }
    uint32_t SeedNumber() const override { return 0x3D197; }
    void SetUp() override { model_file_test::InitialiseCodecs(); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        model_file_test::InitialiseCodecs();
        for (uint32_t seed : {4u, 9u, 21u}) {
            K3DModelBuffer model;
            model_file_test::FillSeededModel(model, seed);
            seeds.push_back(Fuzz::MakeSeed("seeded model " + std::to_string(seed), Written(model)));
        }
        K3DModelBuffer skinned;
        model_file_test::FillSkinnedModel(skinned);
        seeds.push_back(Fuzz::MakeSeed("skinned model", Written(skinned)));
        K3DModelBuffer empty;
        seeds.push_back(Fuzz::MakeSeed("empty model", Written(empty)));
        seeds.push_back(Fuzz::MakeSeed("other writers' layout", OtherWritersFile()));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        K3DModelBuffer model;
        const int nRead = ReadFrom(model, input);
        check.Expect(nRead == 0 || nRead == 1, "result word");
        check.Expect(!check.Intact() || nRead == 0, "a seed does not read");
        if (nRead != 0)
            return;
        K3DModelBuffer back;
        check.Expect(ReadFrom(back, Written(model)) == 0, "what was read, written, does not read back");
        check.Expect(model_file_test::DumpModel(back) == model_file_test::DumpModel(model),
                     "the model changed in the round");
        // A bone the file left unlinked is written under the bone root, so
        // the bones are compared from the first rewrite on.  Parents are
        // named: with two bones of one name (whose table places change in
        // a round) the file cannot say which is meant, and the pose
        // library's own tables behave so too (its reader has its own
        // invariants), so the poses are left out.
        K3DModelBuffer again;
        check.Expect(ReadFrom(again, Written(back)) == 0, "the rewritten model does not read back");
        if (HasUniqueBoneNames(back))
            check.Expect(WithoutPoses(model_file_test::DumpBones(again)) ==
                             WithoutPoses(model_file_test::DumpBones(back)),
                         "the bones changed in the round");
    }
};

Fuzz::Registration<StandardModelReader> s_standardModel;

// The older binary model file's reader (K3DModelMDFLoader::LoadModel over
// a memory file): every input ends with 0 or 1, a seed with 0; a model
// that loads is saved in the standard format and reads back the same when
// each of its meshes has positions and normals and each texture slot a
// name (a primitive whose run starts past an array has none, a texture
// name may be empty: the standard file holds neither).
class OlderModelReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "older_model"; }
    uint32_t SeedNumber() const override { return 0x3D199; }
    void SetUp() override { model_file_test::InitialiseCodecs(); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        using namespace older_model_test;
        model_file_test::InitialiseCodecs();
        KovaraGL::KGLImage image;
        image.CreateImage(2, 2, KovaraGL::formatARGB, 32, 0, 1, 0);
        image.SetPixelColor(1, 1, 0x80FFFFFF);
        codec_test::MemoryFileInterface png;
        KovaraGL::KGLImageEncoderManager::EncodeImage(&png, &image, L"image/png", nullptr);
        seeds.push_back(Fuzz::MakeSeed("square", SquareFile()));
        seeds.push_back(Fuzz::MakeSeed("textured square", SquareFile({png.m_bytes})));
        Surface both;
        both.nFlags = 0x1000;
        both.first = L"tex0", both.second = L"tex0", both.nStrength = 64;
        Primitive fan;
        fan.nVertices = 4, fan.fans = {{0, 1, 2, 3}, {3, 2, 1}};
        seeds.push_back(Fuzz::MakeSeed("two textures, two fans",
                                       chunk_bytes::FileHeader(kVersion, "older") +
                                           TextureChunk({L"tex0"}, {png.m_bytes}) + SurfaceChunk({L"m"}, {both}) +
                                           ModelChunk(SquarePositions(), Ups(4), {Record(PrimitiveBody(fan))})));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        K3DModelBuffer model;
        codec_test::MemoryFileInterface file(input);
        KovaraGL::K3DModelMDFLoader loader;
        const int nRead = loader.LoadModel(model, &file);
        check.Expect(nRead == 0 || nRead == 1, "result word");
        check.Expect(!check.Intact() || nRead == 0, "a seed does not read");
        if (nRead != 0)
            return;
        for (uint32_t i = 0; i < model.GetMeshRecordCount(); ++i)
            if (model.GetMeshRecordAt(i)->m_iFirstVertex < 0 || model.GetMeshRecordAt(i)->m_iFirstNormal < 0)
                return;
        KovaraGL::K3DMaterialLibrary &materials = *model.GetMaterialLibrary();
        for (int i = 0; i < materials.GetMaterialCount(); ++i)
            for (int k = 0; k < 2; ++k) {
                const wchar_t *pwszSlot = materials.GetMaterialAt(i)->GetTextureName(k);
                if (materials.GetMaterialAt(i)->GetTexture(k) != nullptr && (pwszSlot == nullptr || *pwszSlot == 0))
                    return;
            }
        K3DModelBuffer back;
        check.Expect(ReadFrom(back, Written(model)) == 0, "what was read, written, does not read back");
        check.Expect(model_file_test::DumpModel(back) == model_file_test::DumpModel(model),
                     "the model changed in the round");
    }
};

Fuzz::Registration<OlderModelReader> s_olderModel;

// The outside package's XML export (K3DShadeXMLLoader::ReadFile over a
// memory document whose opener refuses every image), built when it reads.
class ShadeXmlReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "shade_xml"; }
    uint32_t SeedNumber() const override { return 0x5AD199; }
    void SetUp() override { model_file_test::InitialiseCodecs(); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        using namespace shade_xml_test;
        const std::string layers = "<uv_layer>6 0 0 1 0 0 1</uv_layer><uv_layer>6 0.5 0.5 1 1 0 0</uv_layer>";
        seeds.push_back(Fuzz::MakeSeed("one triangle", Text(Document(Mesh("3 0 0 0 1 0 0 0 1 0", "5 1 3 0 1 2")))));
        seeds.push_back(Fuzz::MakeSeed(
            "parts, surfaces and layers",
            Text(
                Document("<part><string>p</string><transformation>1 0 0 0 0 1 0 0 0 0 1 0 1 2 3 1</transformation>"
                         "<surface><flags has_diffuse=\"1\"/><diffuse_color>1 0.5 0</diffuse_color></surface>" +
                         Mesh("4 0 0 0 1 0 0 1 1 0 0 1 0", "9 2 3 0 1 2 3 0 2 3", "<threshold>60</threshold>", layers) +
                         "<part><int>0</int>" + Mesh("3 1 2 3 4 5 6 7 8 9", "5 1 3 0 2 1") + "</part></part>"))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        shade_xml_test::DocumentFile file(std::string(input.begin(), input.end()));
        KovaraGL::K3DShadeXMLLoader loader;
        const int nRead = loader.ReadFile(&file, nullptr);
        check.Expect(nRead == 0 || nRead == 1, "result word");
        check.Expect(!check.Intact() || nRead == 0, "a seed does not read");
        // Only relative paths without a step up reach the opener.
        for (std::wstring asked : file.m_asked) {
            for (wchar_t &c : asked)
                c = c == L'/' ? L'\\' : c;
            check.Expect(!asked.empty() && asked[0] != L'\\' && asked.find(L':') == std::wstring::npos &&
                             (L"\\" + asked + L"\\").find(L"\\..\\") == std::wstring::npos,
                         "an unsafe image path was asked for");
        }
        if (nRead != 0)
            return;
        K3DModelBuffer model;
        check.Expect(loader.BuildModel(model) == 0, "what was read does not build");
    }

private:
    static Fuzz::Bytes Text(const std::string &text) { return Fuzz::Bytes(text.begin(), text.end()); }
};

Fuzz::Registration<ShadeXmlReader> s_shadeXml;
// The XML model file ------------------------------------------------------------------

// Opens no texture file: a mutated "src" must not reach the disk.
class NoTextureLoader : public KovaraGL::K3DStdXMLModelLoader
{
protected:
    KSystem::KFileInterface *OpenTexture(KSystem::KFileInterface *, const wchar_t *) override { return nullptr; }
};

Fuzz::Bytes WrittenXML(K3DModelBuffer &model)
{
    codec_test::MemoryFileInterface file;
    KovaraGL::K3DStdXMLModelSaver saver;
    saver.SaveModel(&file, model);
    return file.m_bytes;
}

int ReadXMLFrom(K3DModelBuffer &model, const Fuzz::Bytes &bytes)
{
    codec_test::MemoryFileInterface file(bytes);
    NoTextureLoader loader;
    return loader.LoadModel(model, &file);
}

Fuzz::Bytes OtherXMLWritersFile()
{
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<model><unknown a=\"1\"/>"
        "<bones><bone id=\"b2\" parent=\"b1\" x=\"1\"><weight_maps><weight_map target_mesh=\"0\" count=\"3\" "
        "inv_mesh_matrix=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\">0.5 1 0</weight_map></weight_maps></bone>"
        "<bone id=\"b1\" flags=\"physics\"><ik_parameter weight=\"0.5\"/></bone>"
        "<phys_material_palette><phys_material id=\"p\" hardness=\"0.2\"/></phys_material_palette></bones>"
        "<meshs><quad/><indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"3\" "
        "vertex=\"0 0 0 1 0 0 0 1 0\" indexed_list=\"0 1 2\"><normal>0 0 1 0 0 1 0 0 1</normal>"
        "<color_map>FF00FF 0 1 2 ABCDEF 3</color_map></indexed_triangle_list>"
        "<primitive material=\"m\" polygons=\"2\" vertics=\"2\" primitive_type=\"line\">"
        "<vertex>0 0 0 1 1 1</vertex><indexed_list>0 1 1 0</indexed_list></primitive></meshs>"
        "<morph_meshs><mesh id=\"s\" vertics=\"3\" vertex=\"1 1 1 2 2 2 3 3 3\" rel_mesh=\"0 5\"/></morph_meshs>"
        "<materials><material id=\"m\"/></materials><mesh_group><group_item id=\"g\" mesh_count=\"1\"/></mesh_group>"
        "<mesh_div><mesh id=\"d\"><morph_entries><entry morph_target=\"s\"/></morph_entries>"
        "<splitted_mesh id=\"p\"><entry morph_target=\"t\"/></splitted_mesh></mesh></mesh_div>"
        "<meta_info><x/></meta_info><extensions><y/></extensions></model>\n";
    return Fuzz::Bytes(text.begin(), text.end());
}

class XMLModelReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "xml_model"; }
    uint32_t SeedNumber() const override { return 0x3D198; }
    void SetUp() override { model_file_test::InitialiseCodecs(); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        model_file_test::InitialiseCodecs();
        for (uint32_t seed : {4u, 9u, 21u}) {
            K3DModelBuffer model;
            model_file_test::FillSeededModel(model, seed, false);
            seeds.push_back(Fuzz::MakeSeed("seeded model " + std::to_string(seed), WrittenXML(model)));
        }
        K3DModelBuffer skinned;
        model_file_test::FillSkinnedModel(skinned);
        seeds.push_back(Fuzz::MakeSeed("skinned model", WrittenXML(skinned)));
        K3DModelBuffer empty;
        seeds.push_back(Fuzz::MakeSeed("empty model", WrittenXML(empty)));
        seeds.push_back(Fuzz::MakeSeed("other writers' layout", OtherXMLWritersFile()));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        K3DModelBuffer model;
        const int nRead = ReadXMLFrom(model, input);
        check.Expect(nRead == 0 || nRead == 1, "result word");
        check.Expect(!check.Intact() || nRead == 0, "a seed does not read");
        if (nRead != 0)
            return;
        K3DModelBuffer back, again;
        check.Expect(ReadXMLFrom(back, WrittenXML(model)) == 0, "what was read, written, does not read back");
        check.Expect(ReadXMLFrom(again, WrittenXML(back)) == 0, "the rewritten model does not read back");
        check.Expect(model_file_test::DumpModel(again) == model_file_test::DumpModel(back),
                     "the model changed in the round");
        if (HasUniqueBoneNames(back))
            check.Expect(WithoutPoses(model_file_test::DumpBones(again)) ==
                             WithoutPoses(model_file_test::DumpBones(back)),
                         "the bones changed in the round");
    }
};

Fuzz::Registration<XMLModelReader> s_xmlModel;

} // namespace
