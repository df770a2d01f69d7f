// The outside package's XML export: images by hex paths with the path
// table of what may be opened, master surfaces as materials, the failure
// messages, and the parts and polygon meshes (fans, groups, coordinates,
// transformations, texture coordinates with split vertices, normals), with
// the mends for counts the text cannot hold, indices outside the positions
// and parts nested too deep.
#include "threed/formats/k3d_shade_xml_loader.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_string_parser.h"
#include "tests/threed_anim/support/shade_xml_support.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace shade_xml_test;

namespace {

// What one read gave back. The result starts at -1, which is neither success (0) nor failure (1);
// asked lists the paths requested of the file opener.
struct Read
{
    int nResult = -1;
    std::vector<std::wstring> messages;
    std::vector<std::wstring> asked;
};

// The loader belongs to the caller, so its libraries and primitives can be examined after the
// read. The messages and requested paths are copied out because the file and the message sink end
// with this function.
Read ReadInto(K3DShadeXMLLoader &loader, const std::string &text, const std::map<std::wstring, Bytes> &files = {})
{
    DocumentFile file(text);
    file.m_neighbours = files;
    Messages messages;
    Read read;
    read.nResult = loader.ReadFile(&file, &messages);
    read.messages = messages.m_list;
    read.asked = file.m_asked;
    return read;
}

// Copies the indices as signed numbers, the way the builder holds them, for comparison with a
// plain list.
std::vector<int32_t> IndicesOf(const K3DModelBuilder::PrimitiveEntry &entry)
{
    return std::vector<int32_t>(entry.arrayIndex.GetBuffer(),
                                entry.arrayIndex.GetBuffer() + entry.arrayIndex.GetLength());
}

// Gives the names in the order the loader's table holds them, so the expected lists depend on that
// order as well.
std::vector<std::wstring> GroupNames(const K3DShadeXMLLoader &loader)
{
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < loader.m_tagMeshGroup.GetLength(); ++i)
        names.push_back(loader.m_tagMeshGroup.GetAt(i)->m_key.GetBuffer());
    return names;
}

// The leading number counts positions, and three coordinates follow for each: 3 positions, 9
// numbers.
const char kTriangle[] = "3 0 0 0 1 0 0 0 1 0";
// The leading number counts the integers after it: 5 of them, namely 1 face, its 3 corners, and
// the indices 0 1 2.
const char kOneFace[] = "5 1 3 0 1 2";

} // namespace

TEST(ShadeXmlLoader, HexTermsAndTheByteOrderMark)
{
    // A stream that collects in a string what is written to it, so that the decoded bytes can be
    // compared.
    struct Bytes8 : KSystem::KOutputStream
    {
        std::string s;
        uint32_t Write(const void *p, uint32_t n) override
        {
            s.append(static_cast<const char *>(p), n);
            return n;
        }
    } out;
    KSystem::KStringParser parser(L"433A5C 612E706E67");
    // The blank only separates terms: three bytes from the first and five from the second make 8.
    EXPECT_EQ(k3dWriteHexTerms(out, parser), 8u);
    EXPECT_EQ(out.s, "C:\\a.png");
    out.s.clear();
    KSystem::KStringParser odd(L"4G");
    // The digit 4 gives the high half of the byte and the invalid G counts as 0, so one byte 0x40
    // is still written.
    EXPECT_EQ(k3dWriteHexTerms(out, odd), 1u);
    EXPECT_EQ(out.s, "\x40");

    // A leading byte-order mark is dropped before the path is decoded.
    K3DShadeXMLLoader loader;
    const std::string doc = "<shade><master_image><pixels><file_alias win_path=\"EFBBBF" +
                            Hex("\xE6\x9C\xA8.png") /* the UTF-8 of 木 */ + "\"/></pixels></master_image></shade>";
    const Read read = ReadInto(loader, doc, {{L"木.png", Png(2, 2)}});
    EXPECT_EQ(read.nResult, 0);
    // The texture is named after the file without its extension. It is found only if the mark was
    // dropped and the remaining bytes were read as UTF-8.
    EXPECT_NE(loader.m_libTexture.GetTexture(L"木", true), nullptr);
}

TEST(ShadeXmlLoader, ImagePathsOpenedOnlyBesideTheDocument)
{
    // A relative path is kept as it stands, while a path with a drive or a leading separator is
    // cut down to its file name: C:\dir\a.png opens a.png beside the document. Host paths, URLs
    // and empty file names are refused, and so is "..", even in a folder part that would have been
    // cut off anyway.
    struct Case
    {
        const wchar_t *pwszPath;
        const wchar_t *pwszOpened; // null: refused
    } cases[] = {
        {L"tex\\a.png", L"tex\\a.png"},
        {L"tex/a.png", L"tex/a.png"},
        {L"C:\\dir\\a.png", L"a.png"},
        {L"C:a.png", L"a.png"},
        {L"\\dir\\a.png", L"a.png"},
        {L"\\\\host\\s\\a.png", nullptr},
        {L"//host/s/a.png", nullptr},
        {L"http://x/a.png", nullptr},
        {L"..\\a.png", nullptr},
        {L"tex\\..\\a.png", nullptr},
        {L"C:\\dir\\..\\a.png", nullptr},
        {L"C:\\dir\\", nullptr},
        {L"", nullptr},
    };
    for (const Case &c : cases)
    {
        KSystem::KString open;
        EXPECT_EQ(k3dShadeImagePathToOpen(c.pwszPath, open), c.pwszOpened != nullptr) << c.pwszPath;
        if (c.pwszOpened != nullptr)
        {
            EXPECT_STREQ(open.GetBuffer(), c.pwszOpened) << c.pwszPath;
        }
    }

    // Through the reader: what is refused is never asked of the opener and
    // fails as a file that does not open.
    const std::map<std::wstring, Bytes> files = {{L"tex\\a.png", Png(2, 2)}, {L"a.png", Png(2, 2)}};
    for (const char *pszPath : {"tex\\a.png", "C:\\dir\\a.png"})
    {
        K3DShadeXMLLoader loader;
        const Read read = ReadInto(loader, "<shade>" + MasterImage(pszPath) + "</shade>", files);
        EXPECT_EQ(read.nResult, 0) << pszPath;
        // Exactly one request: the reader must not try the full path first and then fall back to
        // the file name.
        ASSERT_EQ(read.asked.size(), 1u);
        EXPECT_NE(loader.m_libTexture.GetTexture(L"a", true), nullptr) << pszPath;
    }
    for (const char *pszPath : {"\\\\host\\s\\a.png", "http://x/a.png", "..\\a.png"})
    {
        K3DShadeXMLLoader loader;
        const Read read = ReadInto(loader, "<shade>" + MasterImage(pszPath) + "</shade>", files);
        EXPECT_EQ(read.nResult, 1) << pszPath;
        EXPECT_TRUE(read.asked.empty()) << pszPath;
        ASSERT_EQ(read.messages.size(), 1u);
        KSystem::KString expected;
        expected.AppendMultiByte(pszPath);
        // The message shows the path as the document wrote it, not a shortened form.
        EXPECT_EQ(read.messages[0], std::wstring(expected.GetBuffer()) + L" を開けませんでした");
    }
}

TEST(ShadeXmlLoader, ImagesAndMasterSurfaces)
{
    // Both images are called wood.png in different folders, so the second must get a name of its
    // own. Surface A has no flags, B switches on single properties, and C has an empty flags
    // element and two mapping layers that refer to the images by object_id and by link_id.
    K3DShadeXMLLoader loader;
    const std::string doc =
        "<shade>" + MasterImage("a/wood.png") + "<part>" + MasterImage("b/wood.png", "", "second") + "</part>" +
        "<master_surface><string>A</string><surface/></master_surface>"
        "<master_surface><string>B</string><surface><flags has_diffuse=\"1\" has_specular=\"1\"/>"
        "<diffuse_color>1.2 0.5 -0.1</diffuse_color><diffuse>0.5</diffuse><highlight>0.25</highlight>"
        "<highlight_size>2</highlight_size></surface></master_surface>"
        "<master_surface><string>C</string><surface><flags/><mapping_layer softness=\"1\" mapping_by=\"1\">"
        "<pixels object_id=\"second\"/><flags vertical_flip=\"1\"/><repetition_y>3</repetition_y>"
        "<weight>0.5</weight></mapping_layer><mapping_layer mapping_type=\"8\"><pixels link_id=\"image\"/>"
        "</mapping_layer></surface></master_surface></shade>";
    const Read read = ReadInto(loader, doc, {{L"a/wood.png", Png(4, 2)}, {L"b/wood.png", Png(2, 2)}});
    ASSERT_EQ(read.nResult, 0);
    EXPECT_TRUE(read.messages.empty());
    EXPECT_TRUE(loader.IsSupportedExtension(L"XmlShd"));
    EXPECT_TRUE(loader.IsSupportedMIMEType(L"application/X-XMLSHD"));
    EXPECT_FALSE(loader.IsSupportedExtension(L"xml"));
    // A file that cannot be opened gives 1, with null accepted for the message sink. The checks
    // below still find what was read before, so this failed call must not empty the loader.
    EXPECT_EQ(loader.LoadFile(L"Z:\\no such folder\\x.xmlshd", nullptr), 1);
    EXPECT_NE(loader.m_libTexture.GetTexture(L"wood", true), nullptr);
    EXPECT_NE(loader.m_libTexture.GetTexture(L"wood1", true), nullptr);
    ASSERT_EQ(loader.m_arraySurfaceName.GetLength(), 3u);
    // The surface names are held in reverse order of reading: the last one read, C, stands first.
    EXPECT_STREQ(loader.m_arraySurfaceName.GetAt(0)->GetBuffer(), L"C");
    EXPECT_STREQ(loader.m_arraySurfaceName.GetAt(2)->GetBuffer(), L"A");

    // No flags: the defaults, the colour added.
    const K3DSurfaceAttribute &a = loader.m_libMaterial.GetMaterial(L"A")->FaceAttribute();
    EXPECT_EQ(a.nDiffusion, 256);
    EXPECT_EQ(a.nSpecular, 128);
    EXPECT_EQ(a.nSpecularSize, 32);
    EXPECT_EQ(a.colorBase.rgbAdd, 0xFFFFFFu);
    EXPECT_EQ(a.colorBase.rgbMul, 0u);
    EXPECT_EQ(a.flagsShading, (uint64_t)(shadingMethodGouraud | shadingSingleSidePlane));

    const K3DSurfaceAttribute &b = loader.m_libMaterial.GetMaterial(L"B")->FaceAttribute();
    // Colour parts are limited to 0 to 1 and then scaled to a byte: 1.2 gives FF, 0.5 gives 80 and
    // -0.1 gives 00.
    EXPECT_EQ(b.colorBase.rgbAdd, 0xFF8000u);
    EXPECT_EQ(b.colorBase.rgbMul, 0u);
    // These factors are scaled by 256: diffuse 0.5 gives 128, highlight 0.25 gives 64 and
    // highlight_size 2 gives 512.
    EXPECT_EQ(b.nDiffusion, 128);
    EXPECT_EQ(b.nSpecular, 64);
    EXPECT_EQ(b.nSpecularSize, 512);

    // An empty flags element sets every flag; a colour and a glow texture.
    K3DMaterial *pC = loader.m_libMaterial.GetMaterial(L"C");
    const K3DSurfaceAttribute &c = pC->FaceAttribute();
    // With a colour texture attached, white goes to the multiplied part, so that the texture
    // shows; on the plain surface A it goes to the added part.
    EXPECT_EQ(c.colorBase.rgbMul, 0xFFFFFFu);
    EXPECT_EQ(c.flagsShading, (uint64_t)(shadingMethodGouraud | shadingSingleSidePlane | shadingTextureMapping |
                                         shadingTextureTiling | shadingTextureSmoothing | shadingLuminousTexture));
    // The layer's object_id "second" belongs to the second image, which is stored as wood1 because
    // wood was already taken. The other layer's link_id reaches the first image.
    EXPECT_EQ(pC->GetTexture(0), loader.m_libTexture.GetTexture(L"wood1", true));
    EXPECT_STREQ(pC->GetTextureName(0), L"wood1");
    EXPECT_FLOAT_EQ(pC->GetTextureApplication(0), 0.5f);
    EXPECT_EQ(pC->GetTexture(1), loader.m_libTexture.GetTexture(L"wood", true));
    EXPECT_EQ(pC->GetTextureFlags(1), 3u);
    // The mapping is kept beside the material under the material's name, for later use on texture
    // coordinates. A repetition the layer does not give stays 0.
    const K3DShadeXMLLoader::MappingTransform *pTransform = loader.m_tagMappingTransform.Find(L"C");
    ASSERT_NE(pTransform, nullptr);
    EXPECT_EQ(pTransform->nRepetitionX, 0);
    EXPECT_EQ(pTransform->nRepetitionY, 3);
    EXPECT_EQ(pTransform->bVerticalFlip, 1);
    EXPECT_EQ(pTransform->nMappingBy, 1);
}

TEST(ShadeXmlLoader, FailureMessages)
{
    // The shared end of an image element that has only a link and no path; each use supplies the
    // opening tag.
    const std::string linked = "<pixels link_id=\"x\"/></master_image>";
    struct Case
    {
        std::string doc;
        std::wstring message;
    } cases[] = {
        {"<other/>", L"<shade> タグが見つかりません"},
        {"<shade><master_image/></shade>", L"<master_image> に <pixels> が見つかりません"},
        {"<shade><master_image>" + linked + "</shade>", L"<master_image><pixels> に <file_alias> が見つかりません"},
        // The path a later surface names is not known yet.
        {"<shade><master_image>" + linked +
             "<master_surface><surface><mapping_layer><pixels object_id=\"x\"><file_alias win_path=\"" + Hex("a.png") +
             "\"/></pixels></mapping_layer></surface></master_surface></shade>",
         L"<master_image><pixels> に <file_alias> が見つかりません"},
        {"<shade>" + MasterImage("bad.png") + "</shade>", L"bad.png の読み込みに失敗しました"},
        {"<shade>" + MasterImage("none.png") + "</shade>", L"none.png を開けませんでした"},
        {"<shade>" + Mesh(kTriangle, kOneFace) + "</shade>", L"表面属性が設定されていません"},
        {Document("<polygon_mesh><faces/></polygon_mesh>"), L"<polygon_mesh> に <vertices> が見つかりません"},
        {Document("<polygon_mesh><vertices/></polygon_mesh>"), L"<polygon_mesh> に <faces> が見つかりません"},
    };
    for (const Case &c : cases)
    {
        K3DShadeXMLLoader loader;
        // bad.png opens but its 40 equal bytes are no image, while none.png is not there at all.
        // The two must give different messages.
        const Read read = ReadInto(loader, c.doc, {{L"bad.png", Bytes(40, 7)}});
        EXPECT_EQ(read.nResult, 1) << c.doc;
        // One fault gives one message; the elements around it must not report the failure a second
        // time.
        ASSERT_EQ(read.messages.size(), 1u) << c.doc;
        EXPECT_EQ(read.messages[0], c.message) << c.doc;
    }

    // The surface first, then the image that links to its path.
    K3DShadeXMLLoader loader;
    const Read read = ReadInto(loader,
                               "<shade><master_surface><surface><mapping_layer><pixels object_id=\"x\"><file_alias "
                               "win_path=\"" +
                                   Hex("a.png") + "\"/></pixels></mapping_layer></surface></master_surface>" +
                                   "<master_image>" + linked + "</shade>",
                               {{L"a.png", Png(2, 2)}});
    EXPECT_EQ(read.nResult, 0);
    // The image's id leads to the name of the texture loaded for it, "a" from a.png, by way of the
    // path that the surface made known for x.
    EXPECT_STREQ(loader.m_mapImageTexture.Find(L"x")->GetBuffer(), L"a");
}

TEST(ShadeXmlLoader, MeshesFansGroupsAndCoordinates)
{
    K3DShadeXMLLoader loader;
    // A quad a b c d = 0 1 2 3, a triangle; two unnamed meshes.
    const std::string quad = Mesh("4 0 0 0 1 0 0 1 1 0 0 1 0", "6 1 4 0 1 2 3");
    const Read read = ReadInto(loader, Document(quad + Mesh("3 1 2 3 4 5 6 7 8 9", kOneFace)));
    ASSERT_EQ(read.nResult, 0);
    ASSERT_EQ(loader.m_arrayPrimitive.GetLength(), 2u);
    // The quad is opened into the triangles 0 1 2 and 0 2 3, and the last two corners of each are
    // swapped, giving 0 2 1 and 0 3 2.
    EXPECT_EQ(IndicesOf(*loader.m_arrayPrimitive.GetAt(0)), (std::vector<int32_t>{0, 2, 1, 0, 3, 2}));
    EXPECT_EQ(IndicesOf(*loader.m_arrayPrimitive.GetAt(1)), (std::vector<int32_t>{0, 2, 1}));
    // Unnamed meshes take the name "mesh", and a number is added when it is taken. With two meshes
    // under it the root part gets no group here, unlike in the single case below.
    EXPECT_EQ(GroupNames(loader), (std::vector<std::wstring>{L"mesh", L"mesh1"}));
    // Y and Z negated, w 0.
    const K3DFloatVector4 &p = loader.m_arrayPrimitive.GetAt(1)->arrayVertex.GetBuffer()[0];
    EXPECT_EQ(std::vector<float>({p.x, p.y, p.z, p.w}), (std::vector<float>{1, -2, -3, 0}));
    EXPECT_EQ(loader.m_arrayPrimitive.GetAt(0)->pMaterial, loader.m_libMaterial.GetMaterial(L"m"));

    // One mesh under the root: the root part names the same range.
    K3DShadeXMLLoader single;
    ASSERT_EQ(ReadInto(single, Document(Mesh(kTriangle, kOneFace))).nResult, 0);
    EXPECT_EQ(GroupNames(single), (std::vector<std::wstring>{L"mesh", L"part"}));
    EXPECT_EQ(single.m_tagMeshGroup.Find(L"part")->m_meshCount, 1u);

    // Built, the model holds the mesh and its groups.
    K3DModelBuffer model;
    // Reading only gathers primitives, materials and groups inside the loader; BuildModel carries
    // them over into a model.
    EXPECT_EQ(single.BuildModel(model), 0);
    EXPECT_EQ(model.GetMeshRecordCount(), 1u);
    EXPECT_NE(model.FindMeshGroup(L"part"), nullptr);
}

TEST(ShadeXmlLoader, Transformations)
{
    // Translations given transposed (the last row); 15 numbers are ignored.
    const std::string shift = "1 0 0 0 0 1 0 0 0 0 1 0 10 20 30 1";
    // The first mesh lies under two shifts and the second under one, as its own matrix of 15
    // numbers does not count. Each mesh is a single position with an empty face list, which is
    // still kept as a primitive.
    const std::string doc = Document("<part><transformation>" + shift + "</transformation><part><transformation>" +
                                     shift + "</transformation>" + Mesh("1 1 2 3", "1 0") + "</part>" +
                                     "<part><transformation>1 0 0 0 0 1 0 0 0 0 1 0 10 20 30</transformation>" +
                                     Mesh("1 1 2 3", "1 0") + "</part></part>");
    K3DShadeXMLLoader loader;
    ASSERT_EQ(ReadInto(loader, doc).nResult, 0);
    ASSERT_EQ(loader.m_arrayPrimitive.GetLength(), 2u);
    const K3DFloatVector4 &p = loader.m_arrayPrimitive.GetAt(0)->arrayVertex.GetBuffer()[0];
    // The shifts add up before the signs are changed: 1 + 10 + 10 = 21, -(2 + 20 + 20) = -42 and
    // -(3 + 30 + 30) = -63.
    EXPECT_EQ(std::vector<float>({p.x, p.y, p.z}), (std::vector<float>{21, -42, -63}));
    const K3DFloatVector4 &q = loader.m_arrayPrimitive.GetAt(1)->arrayVertex.GetBuffer()[0];
    EXPECT_EQ(std::vector<float>({q.x, q.y, q.z}), (std::vector<float>{11, -22, -33}));
    const K3DMeshGroupRecord *pGroup = loader.m_tagMeshGroup.Find(L"mesh");
    ASSERT_NE(pGroup, nullptr);
    // The group's centre is where the shifts move the origin, with Y and Z negated. The vertex's
    // own 1 2 3 is not part of it.
    EXPECT_EQ(std::vector<double>(pGroup->m_center, pGroup->m_center + 3), (std::vector<double>{20, -40, -60}));
}

TEST(ShadeXmlLoader, TextureCoordinatesSplitVerticesAndScaleToTexels)
{
    const std::string images = MasterImage("t.png", "", "img");
    // A textured surface; two triangles sharing the edge 0-2.
    const std::string surface = "<surface><mapping_layer><pixels object_id=\"img\"/><repetition_x>1</repetition_x>"
                                "<repetition_y>1</repetition_y><mapping_by>1</mapping_by></mapping_layer></surface>";
    // The first layer has 4 numbers, but nine face corners need 18, so only the second layer fits
    // the mesh.
    const std::string layers = "<uv_layer>4 0 0 0 0</uv_layer><uv_layer>18 0.5 0.5 0 0 0.25 0 0.5 0.5 1 1 1 1 1 1 "
                               "1 1 0 0</uv_layer>";
    // Faces 0 1 2, 0 2 3 and 2 3 1.
    const std::string mesh = Mesh("4 0 0 0 1 0 0 1 1 0 0 1 0", "13 3 3 0 1 2 3 0 2 3 3 2 3 1", surface, layers);
    K3DShadeXMLLoader loader;
    ASSERT_EQ(ReadInto(loader, Document(mesh, images), {{L"t.png", Png(256, 128)}}).nResult, 0);
    const K3DModelBuilder::PrimitiveEntry &entry = *loader.m_arrayPrimitive.GetAt(0);
    // Layer 1 chosen.  Corner 3 (position 0) repeats its first coordinates;
    // corners 4 and 6 (both position 2) differ from position 2's first and
    // get vertices 4 and 5 though their own coordinates are equal; corner 5
    // is position 3's first.
    EXPECT_EQ(IndicesOf(entry), (std::vector<int32_t>{0, 2, 1, 0, 3, 4, 5, 1, 3}));
    // Four positions and two split-off vertices make 6.
    ASSERT_EQ(entry.nVertices, 6);
    std::vector<float> uv;
    for (int i = 0; i < 6; ++i)
        uv.push_back(entry.arrayUV.GetBuffer()[i].x), uv.push_back(entry.arrayUV.GetBuffer()[i].y);
    // The coordinates are multiplied by the image's size of 256 by 128: 0.5 0.5 becomes 128 64 and
    // 0.25 0 becomes 64 0. The two sides differ so that a swapped factor would show.
    EXPECT_EQ(uv, (std::vector<float>{128, 64, 0, 0, 64, 0, 256, 128, 256, 128, 256, 128}));
    // A split-off vertex is a copy of its position; only its texture coordinates are its own.
    EXPECT_EQ(entry.arrayVertex.GetBuffer()[4].x, entry.arrayVertex.GetBuffer()[2].x);
}

TEST(ShadeXmlLoader, CreaseAngleNormals)
{
    // Two faces meeting at 90 degrees along the edge 0-1.
    const std::string positions = "4 0 0 0 1 0 0 0 1 0 0 0 1";
    const std::string faces = "9 2 3 0 1 2 3 1 0 3";
    // Reads the two faces with the given extra elements and returns the number of normals, which
    // alone tells smoothed from flat: 4 positions against 2 faces of 3 corners.
    auto normalsAtEdge = [&](const std::string &extra) {
        K3DShadeXMLLoader loader;
        EXPECT_EQ(ReadInto(loader, Document(Mesh(positions, faces, extra))).nResult, 0);
        return loader.m_arrayPrimitive.GetAt(0)->arrayNormal.GetLength();
    };
    // Smoothed: one normal a position; flat: one a face corner.
    EXPECT_EQ(normalsAtEdge("<threshold>90</threshold>"), 4u);
    EXPECT_EQ(normalsAtEdge("<threshold>89</threshold>"), 6u);
    // The threshold alone would smooth this edge, but smooth_edges="0" overrides it.
    EXPECT_EQ(normalsAtEdge("<threshold>90.5</threshold><flags smooth_edges=\"0\"/>"), 6u);
}

TEST(ShadeXmlLoader, CountsIndicesAndDepthTheTextCannotBack)
{
    // The first count is chosen for its product: 1431655766 * 3 = 4294967298, which is 2 in 32
    // bits and would match the two numbers present. Positions, face lists and indices that do not
    // fit fail the read, whereas a texture layer that does not fit is dropped and the mesh is
    // kept. A face that claims 9 corners with 2 present does not fail either.
    struct Case
    {
        std::string mesh;
        int nResult;
        uint32_t nUVs;
    } cases[] = {
        // 3N wraps 32 bits; counts beyond their text.
        {Mesh("1431655766 1 2", kOneFace), 1, 0},
        {Mesh("2147483647 1 2 3", kOneFace), 1, 0},
        {Mesh(kTriangle, "2147483647 1 3 0 1 2"), 1, 0},
        {Mesh("3 0 0 0 1 0 0 0 1", kOneFace), 1, 0},
        {Mesh(kTriangle, "6 1 3 0 1 2"), 1, 0},
        // An index not below the positions.
        {Mesh(kTriangle, "5 1 3 0 1 3", "", "<uv_layer>6 0 0 1 1 2 2</uv_layer>"), 1, 0},
        {Mesh(kTriangle, "5 1 3 0 1 -1", "", "<uv_layer>6 0 0 1 1 2 2</uv_layer>"), 1, 0},
        {Mesh(kTriangle, "5 1 3 0 1 2000000000", "", "<uv_layer>6 0 0 1 1 2 2</uv_layer>"), 1, 0},
        // A layer count its text cannot hold: no coordinates, the mesh read.
        {Mesh(kTriangle, kOneFace, "", "<uv_layer>2147483647 0 0 1 1 2 2</uv_layer>"), 0, 0},
        {Mesh(kTriangle, kOneFace, "", "<uv_layer>6 0 0 1 1 2 2</uv_layer>"), 0, 3},
        // A face running past its list gives what is present.
        {Mesh(kTriangle, "4 1 9 0 1"), 0, 0},
    };
    for (const Case &c : cases)
    {
        K3DShadeXMLLoader loader;
        EXPECT_EQ(ReadInto(loader, Document(c.mesh)).nResult, c.nResult) << c.mesh;
        // A failed read may leave no primitive, so the length is checked before the first entry is
        // touched.
        const uint32_t nUVs =
            loader.m_arrayPrimitive.GetLength() != 0 ? loader.m_arrayPrimitive.GetAt(0)->arrayUV.GetLength() : 0;
        EXPECT_EQ(nUVs, c.nUVs) << c.mesh;
    }

    // Parts nested beyond the bound fail with a message, at the bound read.
    for (uint32_t nDepth : {k3dShadeMaxPartDepth, k3dShadeMaxPartDepth + 1})
    {
        // The mesh sits in the innermost part, so every level has to be entered before it is
        // reached.
        std::string body = Mesh(kTriangle, kOneFace);
        for (uint32_t i = 0; i < nDepth; ++i)
            body = "<part>" + body + "</part>";
        K3DShadeXMLLoader loader;
        const Read read = ReadInto(loader, Document(body));
        // The bound itself is still allowed; one level more fails and gives the one message.
        EXPECT_EQ(read.nResult, nDepth > k3dShadeMaxPartDepth ? 1 : 0);
        EXPECT_EQ(read.messages, nDepth > k3dShadeMaxPartDepth
                                     ? std::vector<std::wstring>{L"<part> の入れ子が深すぎます"}
                                     : std::vector<std::wstring>{});
    }
}

namespace {

// Records the largest block asked of the raw allocator.
class ShadeXmlAllocation : public ::testing::Test
{
protected:
    // The previous functions must be saved before the hooks are changed, since Malloc and Relloc
    // pass their calls on to them and may be called at once.
    void SetUp() override
    {
        s_pfnMalloc = nsl_stub_malloc;
        s_pfnRelloc = nsl_stub_relloc;
        s_nLargest = 0;
        nsl_stub_malloc = &Malloc;
        nsl_stub_relloc = &Relloc;
    }
    void TearDown() override
    {
        nsl_stub_malloc = s_pfnMalloc;
        nsl_stub_relloc = s_pfnRelloc;
    }
    // Only the size is noted; the block comes from the previous allocator, so it can still be
    // released after TearDown has put the hooks back.
    static void *Malloc(size_t nSize)
    {
        if (nSize > s_nLargest)
            s_nLargest = nSize;
        return s_pfnMalloc(nSize);
    }
    // A growing block is counted with its full new size, not with the amount added, so growth in
    // steps is caught as well.
    static void *Relloc(void *pBlock, size_t nSize)
    {
        if (nSize > s_nLargest)
            s_nLargest = nSize;
        return s_pfnRelloc(pBlock, nSize);
    }
    // The hooks are plain function pointers and carry no object, so the replacements are static
    // and what they need is static too.
    static inline void *(*s_pfnMalloc)(size_t) = nullptr;
    static inline void *(*s_pfnRelloc)(void *, size_t) = nullptr;
    static inline size_t s_nLargest = 0;
};

} // namespace

TEST_F(ShadeXmlAllocation, CountsBeyondTheirTextAllocateNothing)
{
    // Storage sized from the counts alone would be far above the limit: 5000000 positions of three
    // 4-byte numbers are 60 million bytes, and 20000000 integers are 80 million.
    struct Case
    {
        std::string mesh;
        int nResult;
    } cases[] = {
        {Mesh("5000000 1 2 3", kOneFace), 1},
        {Mesh(kTriangle, "20000000 1 3 0 1 2"), 1},
        {Mesh(kTriangle, kOneFace, "", "<uv_layer>20000000 0 0 1 1 2 2</uv_layer>"), 0},
    };
    for (const Case &c : cases)
    {
        K3DShadeXMLLoader loader;
        const std::string doc = Document(c.mesh);
        // Reset after the loader and the document have been built, so that only the allocations
        // from here on are measured.
        s_nLargest = 0;
        EXPECT_EQ(ReadInto(loader, doc).nResult, c.nResult) << c.mesh;
        // The limit is 1 MiB, well above what these short documents need and far below what their
        // counts claim. It also holds where the read succeeds and the layer is dropped.
        EXPECT_LT(s_nLargest, (size_t)1 << 20) << c.mesh;
    }
}
