// The legacy polygon model: its libraries and surface records, primitive
// sizes and references, and the model file (round trips, the reader's
// checks and limits, failures while writing).
#include "legacy/threed/n3d_polygon_model.h"

#include "tests/support/legacy/n3d_model_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace LegacyModel;

namespace {

// A result is either 0 or the address of a message, so the cast is valid only for those two kinds.
// A small code such as the 1 from GetSurfaceName must be compared directly, since it would be read
// here as an address.
std::string ResultText(NSLResult result)
{
    return result == 0 ? std::string("0") : std::string(reinterpret_cast<const char *>(result));
}

const std::string kBadPrimitive = "プリミティブデータレコードが不正です。";

// A memory file that cannot be written past a position (a full medium).
class BudgetFile : public NMemoryFile
{
public:
    // The cut is a file position, not a running total of bytes written, so writes before it still
    // succeed after one has been cut off.
    explicit BudgetFile(uint32_t nCut) : m_nCut(nCut) { Create(4096); }
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        const uint32_t at = GetPosition();
        // A write that crosses the cut is shortened: with a cut of 10, 16 bytes at position 8
        // become 2. Testing the position first keeps the unsigned m_nCut - at from wrapping once
        // the cut is passed.
        const uint32_t n = at >= m_nCut ? 0 : nBytes < m_nCut - at ? nBytes : m_nCut - at;
        return n == 0 ? 0 : NMemoryFile::Write(pBuffer, n);
    }
    uint32_t m_nCut;
};

// A memory file over bytes that cannot be read past a position (as if the
// medium failed there), though its length says more.
class ShortReadFile : public NMemoryFile
{
public:
    // The full length goes to Attach, so record lengths still agree with the file size and the
    // failure shows up only when Read comes up short.
    ShortReadFile(Bytes &bytes, uint32_t nCut) : m_nCut(nCut) { Attach(bytes.data(), uint32_t(bytes.size())); }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        const uint32_t at = GetPosition();
        // The same clamp as in BudgetFile: bytes up to the cut are delivered, and from the cut on
        // the read returns 0.
        const uint32_t n = at >= m_nCut ? 0 : nBytes < m_nCut - at ? nBytes : m_nCut - at;
        return n == 0 ? 0 : NMemoryFile::Read(pBuffer, n);
    }
    uint32_t m_nCut;
};

// Returns the position of the first match of an eight-character record id, or npos. The id must
// hold at least eight characters, padding spaces included. Callers add 16 to step over the record
// header to its body.
size_t Find(const Bytes &bytes, const char *pszId)
{
    const std::string text(bytes.begin(), bytes.end());
    return text.find(std::string(pszId, 8));
}

// Overrides the hook for unrecognised records and gathers their ids in the order in which the
// reader hands them over.
class RecordingModel : public N3DPolygonModel
{
public:
    NSLResult ReadExtraRecord(NMCFile *, uint32_t nLow, uint32_t nHigh) override
    {
        // The ninth byte stays 0 and ends the string after the two id words have filled the first
        // eight.
        char id[9] = {};
        N3DStoreWord(id, 0, nLow);
        N3DStoreWord(id, 4, nHigh);
        m_ids += std::string(id) + "|";
        // Returning 0 lets the reader carry on, so records after this one are reached too.
        return 0;
    }
    std::string m_ids;
};

} // namespace

TEST(N3DLibrariesTest, LookupsNamesAndSurfaceRecords)
{
    N3DTextureLibrary textures;
    N3DSurfaceLibrary surfaces;
    NWideString name;
    EXPECT_EQ(textures.GetTexture(L"any"), nullptr);
    // The address of name merely serves as a non-null pointer that no surface in the empty library
    // can have. The lookup reports 1 for not found.
    EXPECT_EQ(surfaces.GetSurfaceName(reinterpret_cast<N3D_SURFACE_ATTRIBUTE *>(&name), name), 1);

    N3DPolygonModel model;
    for (int i = 0; i < 3; ++i)
        model.AddSurfaceAttribute(i, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(Narrow(model.m_libSurface.GetAt(0u)->GetKey()), "attr0");
    EXPECT_EQ(Narrow(model.m_libSurface.GetAt(2u)->GetKey()), "attr2");
    N3DPolygonModel one;
    one.m_libSurface.AddSurface(new N3D_SURFACE_ATTRIBUTE{}, L"attr1");
    // The library already has one entry, named attr1. The generated name must not collide with it,
    // so attr2 is expected although attr0 is unused.
    N3D_SURFACE_ATTRIBUTE *pNew = one.AddSurfaceAttribute(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(one.m_libSurface.GetSurfaceName(pNew, name), 0);
    EXPECT_EQ(Narrow(name), "attr2");
    // An equal name goes beside the earlier entry, which stays.
    N3D_SURFACE_ATTRIBUTE *pFirst = one.m_libSurface.GetSurface(L"attr1");
    one.m_libSurface.AddSurface(new N3D_SURFACE_ATTRIBUTE{}, L"attr1");
    EXPECT_EQ(one.m_libSurface.GetSize(), 3u);
    EXPECT_EQ(one.m_libSurface.GetAt(0u)->GetValue(), pFirst);

    // Four textures: offsets 88, 88 + the first name, ...; a texture
    // outside the library is written as 0 and read back null.
    N3DTextureLibrary lib;
    lib.AddTexture(MakeImage(1, 2, 2, 24, 1), L"a");
    lib.AddTexture(MakeImage(1, 2, 2, 24, 2), L"bb");
    lib.AddTexture(MakeImage(1, 2, 2, 24, 3), L"ccc");
    // This image never enters the library, so the test keeps ownership and deletes it itself
    // below.
    NGLImage *pOutside = MakeImage(1, 2, 2, 24, 4);
    N3D_SURFACE_ATTRIBUTE four = {};
    four.flags = N3D_SURFACE_TEXTURED;
    four.texture = lib.GetTexture(L"a");
    four.texture2 = lib.GetTexture(L"bb");
    four.farTexture = lib.GetTexture(L"ccc");
    four.farTexture2 = pOutside->GetImageInfo();
    four.ambient = 0x1234;
    Bytes body = N3DEncodeSurfaceAttribute(four, lib);
    // The fixed part is 22 words, or 88 bytes. The names follow as 16-bit characters with a
    // terminator: "a" takes 4 bytes, "bb" 6 and "ccc" 8, which makes 106. The texture outside the
    // library adds no name.
    ASSERT_EQ(body.size(), 88u + 4 + 6 + 8);
    // Words 4, 5, 8 and 9 hold the name offsets from the start of the body: 88, then 88 + 4 = 92,
    // then 92 + 6 = 98, and 0 for the texture without a name.
    EXPECT_EQ(N3DLoadWord(body.data(), 16), 88u);
    EXPECT_EQ(N3DLoadWord(body.data(), 20), 92u);
    EXPECT_EQ(N3DLoadWord(body.data(), 32), 98u);
    EXPECT_EQ(N3DLoadWord(body.data(), 36), 0u);
    // Two zero bytes are placed behind the body but left out of the size passed to the decoder;
    // the 40-byte case below does the same with its 42-byte buffer.
    body.insert(body.end(), {0, 0});
    N3D_SURFACE_ATTRIBUTE back = {};
    N3DDecodeSurfaceAttribute(body.data(), uint32_t(body.size() - 2), lib, back);
    EXPECT_EQ(back.texture, four.texture);
    EXPECT_EQ(back.texture2, four.texture2);
    EXPECT_EQ(back.farTexture, four.farTexture);
    EXPECT_EQ(back.farTexture2, nullptr);
    EXPECT_EQ(back.ambient, 0x1234);
    delete pOutside;

    // 0x1000 with 0x2000 is 0x2000: words 8 and 9 stay plain words.
    N3D_SURFACE_ATTRIBUTE env = four;
    env.flags = uint32_t(N3D_SURFACE_TEXTURED) | uint32_t(N3D_SURFACE_ENVIRONMENT_MAPPED);
    // 0x55 is no valid address. The encoder must copy it as a number, and treating it as a texture
    // would look up or follow a meaningless pointer. Only the first two names are written, hence
    // 88 + 4 + 6.
    env.farTexture = reinterpret_cast<NGL_IMAGE_INFO *>(uintptr_t(0x55));
    const Bytes envBody = N3DEncodeSurfaceAttribute(env, lib);
    EXPECT_EQ(envBody.size(), 88u + 4 + 6);
    EXPECT_EQ(N3DLoadWord(envBody.data(), 32), 0x55u);

    // A 40-byte body: words 10 to 21 are 0.
    Bytes shortBody(42, 0);
    // Word 0, the flags, becomes 0x100, which leaves the 0x1000 texture bit clear, so no word is
    // taken for a name offset.
    for (uint32_t i = 0; i < 10; ++i)
        N3DStoreWord(shortBody.data(), 4 * i, 0x100 + i);
    N3D_SURFACE_ATTRIBUTE s40;
    // The filler makes the zeros below meaningful: words 10 to 21 can be 0 only if the decoder
    // cleared them.
    std::memset(&s40, 0xEE, sizeof s40);
    N3DDecodeSurfaceAttribute(shortBody.data(), 40, lib, s40);
    // Word 9 lies at byte 36 and is the last one that fits in 40 bytes, so it must still be
    // copied.
    EXPECT_EQ(N3DLoadWord(&s40, 36), 0x109u);
    for (uint32_t i = 10; i < 22; ++i)
        EXPECT_EQ(N3DLoadWord(&s40, 4 * i), 0u) << i;
}

TEST(N3DLibrariesTest, SurfaceBuildersPutEveryArgumentInItsWord)
{
    N3DPolygonModel model;
    const N3D_SURFACE_ATTRIBUTE *p =
        model.AddSurfaceAttribute(0xABCDEF, 0x33, 0x1001 | 0x40, 12, 13, 14, 15, 16, 17, 20, 21.5f);
    // The flags go in as 0x1041 and are stored as 0x41: this builder drops the 0x1000 texture bit
    // because it sets no texture.
    const uint32_t want[22] = {0x41, 0, 0xABCDEF, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 12, 13, 14, 15, 16, 17, 0, 0, 20, 0};
    // The loop stops before word 21, which holds a float and is compared as one below.
    for (uint32_t i = 0; i < 21; ++i)
        EXPECT_EQ(N3DLoadWord(p, 4 * i), want[i]) << i;
    EXPECT_EQ(p->refraction, 21.5f);
    // A marker address that the test only compares and never follows.
    NGL_IMAGE_INFO *pTexture = reinterpret_cast<NGL_IMAGE_INFO *>(uintptr_t(0x1000));
    const N3D_SURFACE_ATTRIBUTE *t = model.AddTexturedSurfaceAttribute(pTexture, 0x40, 2, 3, 4, 5, 6, 7, 8, 9.5f);
    // Here the builder adds the texture bit itself: 0x40 becomes 0x1040. It also uses the one
    // texture for both the near and the far slot.
    EXPECT_EQ(t->flags, 0x1040u);
    EXPECT_EQ(t->colorPair[0], 0xFFFFFFu);
    EXPECT_EQ(t->colorPair[1], 0u);
    EXPECT_EQ(t->texture, pTexture);
    EXPECT_EQ(t->farTexture, pTexture);
    EXPECT_EQ(t->texture2, nullptr);
    EXPECT_EQ(t->ambient, 2);
    EXPECT_EQ(t->angleTransparency, 7);
    EXPECT_EQ(t->reflectivity, 8);
    EXPECT_EQ(t->refraction, 9.5f);
}

TEST(N3DPolygonModelTest, PrimitiveSizes)
{
    N3DPolygonModel model;
    model.SetVertexCount(4);
    model.SetNormalCount(4);
    const std::vector<uint32_t> quad = Polygon(3, nullptr, {0, 1, 2, 3});
    // A 16-byte head plus 16 bytes for each of the four corners gives 80.
    EXPECT_EQ(N3DPolygonModel::PrimitiveSize(quad.data()), 80u);
    const std::vector<uint32_t> mesh = Mesh(0x11, nullptr, 0, 4, {0, 1, 2, 1, 3, 2});
    // Six head words and two words for each of four vertexes make 56 bytes. The face block adds
    // 40: its length, its face count, and two faces of one corner count and three indices each.
    // Word 14 is that block's length.
    EXPECT_EQ(N3DPolygonModel::PrimitiveSize(mesh.data()), 96u);
    EXPECT_EQ(mesh[14], 40u);
    // These kinds have fixed sizes, 9 and 11 words, whatever the other words say. Type 9 is not
    // defined and measures 0.
    const uint32_t axis[9] = {10}, point[11] = {256}, other[4] = {9};
    EXPECT_EQ(N3DPolygonModel::PrimitiveSize(axis), 36u);
    EXPECT_EQ(N3DPolygonModel::PrimitiveSize(point), 44u);
    EXPECT_EQ(N3DPolygonModel::PrimitiveSize(other), 0u);
    // A non-zero fourth word gives the size after the head and takes precedence over the corner
    // count: 16 + 100 = 116, not 16 + 4 * 16 = 80.
    const uint32_t extra[4] = {3, 0, 4, 100};
    EXPECT_EQ(N3DPolygonModel::PrimitiveSize(extra), 116u);
    // File records: a count whose sizes wrap in 32 bits, and a mesh whose
    // face-block length would lie past the record, are measured in 64 bits
    // without reading beyond it.
    const Bytes wrap = WordBytes({0, 0, 0x10000000u, 0});
    // In 32 bits, 16 * 0x10000000 is 0, and the record would pass for a bare 16-byte head.
    EXPECT_EQ(N3DPolygonModel::PrimitiveRecordSize(wrap.data(), wrap.size()), 16 + 16 * uint64_t(0x10000000u));
    const Bytes far = WordBytes({0x10, 0, 0x40000000u, 0, 0, 0});
    // The per-vertex words alone would take 8 * 0x40000000 bytes, so the face-block length cannot
    // lie within these 24 bytes. The answer is 0, the same as for an undefined type.
    EXPECT_EQ(N3DPolygonModel::PrimitiveRecordSize(far.data(), far.size()), 0u);
}

TEST(N3DPolygonModelTest, WrittenModelReadsBackTheSame)
{
    N3DPolygonModel model;
    BuildSampleModel(model);
    ASSERT_EQ(model.GetPrimitiveCount(), 16u + 8u + 3u);
    // Starting from 1 shows that the 0 checked below was set by the writer.
    NSLResult result = 1;
    const Bytes bytes = WriteModel(model, &result);
    ASSERT_EQ(ResultText(result), "0");
    N3DPolygonModel back;
    ASSERT_EQ(ResultText(ReadModel(back, bytes)), "0");
    EXPECT_EQ(Describe(back), Describe(model));
    ASSERT_EQ(back.m_libTexture.GetSize(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
    {
        const NGLImage *a = model.m_libTexture.GetAt(i)->GetValue(), *b = back.m_libTexture.GetAt(i)->GetValue();
        // For 24-bit images the top byte of a pixel value is left out of the comparison, since it
        // holds no stored colour.
        const uint32_t mask = a->GetImageInfo()->bitsPerPixel == 24 ? 0xFFFFFF : 0xFFFFFFFF;
        for (int32_t y = 0; y < a->GetHeight(); ++y)
        {
            for (int32_t x = 0; x < a->GetWidth(); ++x)
                ASSERT_EQ(a->GetPixel(x, y) & mask, b->GetPixel(x, y) & mask) << i << " " << x << "," << y;
        }
        if (a->GetImageInfo()->palette != nullptr)
        {
            EXPECT_EQ(std::memcmp(a->GetImageInfo()->palette, b->GetImageInfo()->palette, 4 * 200), 0);
        }
    }
    // The environment surface's far-texture word is a plain word and
    // survives unchanged.
    EXPECT_EQ(N3DLoadWord(back.m_libSurface.GetSurface(L"attr3"), 32), 0x1234u);
}

TEST(N3DPolygonModelTest, EmptyModelsHeaderOnlyFilesAndShortTables)
{
    N3DPolygonModel empty;
    const Bytes bytes = WriteModel(empty);
    for (const char *id :
         {"texture ", "txt_name", "surface ", "surfname", "model   ", "vertexes", "normals ", "primitiv"})
        EXPECT_NE(Find(bytes, id), std::string::npos) << id;
    N3DPolygonModel back;
    // The model is filled first so that the zero counts below prove that reading discards the old
    // contents instead of adding to them.
    BuildSampleModel(back);
    EXPECT_EQ(ResultText(ReadModel(back, bytes)), "0");
    EXPECT_EQ(back.GetPrimitiveCount(), 0u);
    EXPECT_EQ(back.m_nVertexCount, 0u);
    EXPECT_EQ(back.m_libTexture.GetSize(), 0u);

    // A file with no records is valid, while ten zero bytes are rejected as not being a model
    // file.
    EXPECT_EQ(ResultText(ReadModel(back, BuildFile({}))), "0");
    EXPECT_EQ(ResultText(ReadModel(back, Bytes(10, 0))), "有効なモデルファイルではありません。");

    // A vertex takes 16 bytes, so 40 bytes hold two, and the 8 left over are ignored. Byte 16 is
    // the x of the second vertex, and 0x3F800000 is 1.0f.
    Bytes vertexes(40, 0);
    N3DStoreWord(vertexes.data(), 16, 0x3F800000u);
    const Bytes two = BuildFile(
        {{"model   ", {}, {{"vertexes", vertexes, {}}, {"normals ", {}, {}}, {"primitiv", WordBytes({0}), {}}}}});
    ASSERT_EQ(ResultText(ReadModel(back, two)), "0");
    EXPECT_EQ(back.m_nVertexCount, 2u);
    EXPECT_EQ(back.m_pRestVertexes[1].x, 1.0f);
}

TEST(N3DPolygonModelTest, InvalidPrimitivesStopReading)
{
    const uint32_t S = 0xFFFFFFFFu; // the surface name right after the words
    // Words are type, surface, count and extra size, then the entries. The tables hold four
    // elements, so index 4 is the first bad one. A mesh at base 3 with 2 vertexes would end at 5,
    // and its corners count from the base, so corner 2 of 2 fails. A 16-byte face block has room
    // for one corner, not five.
    const struct
    {
        const char *pszCase;
        std::vector<uint32_t> words;
    } cases[] = {
        {"surface not in the library", {0, 18, 0, 0}},
        {"surface offset past the record", {0, 0x1000, 0, 0}},
        {"undefined type", {9, S, 0, 0}},
        {"record shorter than its size", {1, 20, 3, 0, 0, 0, 0, 0}},
        {"count wrapping in 32 bits", {0, S, 0x10000000u, 0}},
        {"mesh count far past the record", {0x10, S, 0x40000000u, 0, 0, 0}},
        {"vertex past the table", {0, S, 1, 0, 4, 0, 0, 0}},
        {"normal past the table", {1, S, 1, 0, 0, 9, 0, 0}},
        {"mesh base and count past the table", {0x10, S, 2, 0, 3, 0, 0, 0, 0, 0, 8, 0}},
        {"mesh corner past the count", {0x10, S, 2, 0, 0, 0, 0, 0, 0, 0, 24, 1, 3, 0, 1, 2}},
        {"face block past the record", {0x10, S, 1, 0, 0, 0, 0, 0, 400, 0}},
        {"face corners past the face block", {0x10, S, 1, 0, 0, 0, 0, 0, 16, 1, 5, 0}},
        {"axis normal past the table", {10, S, 0, 0, 0, 0, 4, 0, 0}},
        {"point sprite vector past the table", {256, S, 0, 0, 0, 7, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases)
    {
        N3DPolygonModel model;
        EXPECT_EQ(ResultText(ReadModel(model, FileWithPrimitives({c.words}))), kBadPrimitive) << c.pszCase;
        // A fresh model is used for each case, so 0 means that the bad primitive itself was not
        // kept.
        EXPECT_EQ(model.GetPrimitiveCount(), 0u) << c.pszCase;
    }
    // The same shapes inside their tables are read.
    N3DPolygonModel model;
    // These sit right at the limits: index 3 of four, and a mesh whose base 2 plus 2 vertexes ends
    // exactly at 4. The sprite's last word, 44, points just behind its eleven words, at the
    // surface name, which is no texture's name.
    ASSERT_EQ(ResultText(ReadModel(model, FileWithPrimitives({{0, S, 1, 0, 3, 0, 0, 0},
                                                              {0x11, S, 2, 0, 2, 2, 0, 0, 0, 0, 24, 1, 3, 0, 1, 1},
                                                              {10, S, 0, 0, 3, 3, 3, 0, 0},
                                                              {256, S, 0, 0, 3, 3, 0, 0, 0, 0, 44}}))),
              "0");
    ASSERT_EQ(model.GetPrimitiveCount(), 4u);
    // A point sprite's texture name that the library lacks: null, no error.
    EXPECT_EQ(reinterpret_cast<N3D_PRIMITIVE_POINT_SPRITE *>(model.GetPrimitive(3))->texture, nullptr);
    // Reading turns the stored index 3 into a pointer into the model's own vertex table.
    EXPECT_EQ(reinterpret_cast<N3D_PRIMITIVE_POLYGON *>(model.GetPrimitive(0))->Entries()[0].vertex,
              model.m_pVertexes + 3);
}

TEST(N3DPolygonModelTest, NameListsAreHeldToTheirLimits)
{
    const auto fileWithNames = [](const Bytes &names) {
        return BuildFile({{"texture ", {}, {{"txt_name", names, {}}}}});
    };
    const std::string invalid = "テクスチャ名レコードが不正です。";
    N3DPolygonModel model;
    // 2 x L wrapping to 0 for L = 2^31, a count of 2^32 - 1 names of
    // length 0, a name longer than 2^15 units, a count past the body.
    EXPECT_EQ(ResultText(ReadModel(model, fileWithNames(WordBytes({1, 0x80000000u})))), invalid);
    // Only 1000 zero lengths follow the huge count. Names of length 0 take no space beyond their
    // length word, so the count has to be checked against what the body can hold.
    Bytes many = WordBytes({0xFFFFFFFFu});
    many.resize(many.size() + 4 * 1000, 0);
    EXPECT_EQ(ResultText(ReadModel(model, fileWithNames(many))), invalid);
    // All 0x8001 units are present in the body, so the length limit alone can reject this name.
    Bytes longName = WordBytes({1, 0x8001});
    longName.resize(longName.size() + 2 * 0x8001, 'a');
    EXPECT_EQ(ResultText(ReadModel(model, fileWithNames(longName))), invalid);
    // Two names are promised but only one length word follows. The next case is shorter still,
    // with two bytes where the four-byte count belongs.
    EXPECT_EQ(ResultText(ReadModel(model, fileWithNames(WordBytes({2, 0})))), invalid);
    EXPECT_EQ(ResultText(ReadModel(model, fileWithNames({1, 0}))), invalid);
    EXPECT_EQ(ResultText(ReadModel(model, BuildFile({{"texture ", {}, {}}}))),
              "テクスチャ名レコードが見つかりません。");
    // The complaint has moved on to the image record, which shows that the name list itself was
    // accepted.
    EXPECT_EQ(ResultText(ReadModel(model, fileWithNames(NameList({"x"})))), "テクスチャ画像レコードが見つかりません。");
    // Names at the limit are read.
    Bytes limit = WordBytes({1, 0x8000});
    // 0x8000 units is the longest name accepted. The error expected is again that of the next
    // record, the surface data.
    limit.resize(limit.size() + 2 * 0x8000, 'a');
    EXPECT_EQ(ResultText(ReadModel(model, BuildFile({{"surface ", {}, {{"surfname", limit, {}}}}}))),
              "表面属性データレコードが見つかりません。");
}

TEST(N3DPolygonModelTest, ShortTableReadsFailWithTheirText)
{
    N3DPolygonModel model;
    BuildSampleModel(model, false);
    Bytes bytes = WriteModel(model);
    const size_t vertexes = Find(bytes, "vertexes"), normals = Find(bytes, "normals ");
    ASSERT_NE(vertexes, std::string::npos);
    // The cuts fall inside the table bodies: 40 bytes is two and a half vertexes. The record
    // headers stay readable, so only the table read can fail.
    const struct
    {
        size_t nCut;
        const char *pszText;
    } cases[] = {{vertexes + 16 + 40, "頂点テーブルレコードが見つかりません。"},
                 {normals + 16 + 100, "法線テーブルレコードが見つかりません。"}};
    for (const auto &c : cases)
    {
        ShortReadFile file(bytes, uint32_t(c.nCut));
        N3DPolygonModel back;
        EXPECT_EQ(ResultText(back.ReadModelFile(&file)), c.pszText);
        EXPECT_EQ(back.GetPrimitiveCount(), 0u);
    }
    // After a failed vertex read, the count must be 0 and the table null together; a count left
    // standing would describe a table that is not there.
    ShortReadFile cut(bytes, uint32_t(vertexes + 16 + 40));
    N3DPolygonModel back;
    back.ReadModelFile(&cut);
    EXPECT_EQ(back.m_nVertexCount, 0u);
    EXPECT_EQ(back.m_pVertexes, nullptr);
}

TEST(N3DPolygonModelTest, EveryCutWriteReportsAFailure)
{
    N3DPolygonModel model;
    BuildSampleModel(model);
    const Bytes full = WriteModel(model);
    // Counts and names inside the name lists fail their records.
    const size_t txtName = Find(full, "txt_name"), surfName = Find(full, "surfname");
    // Each budget stops inside a chosen field. In the texture names, 2 bytes end within the count,
    // and 4 + 4 + 3 pass the count and the first length and end within the name. In the surface
    // names, 1 ends within the count and 4 + 5 one byte into the first length's name. 10 ends
    // within the file header.
    const struct
    {
        size_t nBudget;
        const char *pszText;
    } cases[] = {{txtName + 16 + 2, "テクスチャ名レコードの書き出しに失敗しました。"},
                 {txtName + 16 + 4 + 4 + 3, "テクスチャ名レコードの書き出しに失敗しました。"},
                 {surfName + 16 + 1, "表面属性名レコードの書き出しに失敗しました。"},
                 {surfName + 16 + 4 + 5, "表面属性名レコードの書き出しに失敗しました。"},
                 {10, "NMC ファイルヘッダの書き出しに失敗しました。"}};
    for (const auto &c : cases)
    {
        BudgetFile file(uint32_t(c.nBudget));
        EXPECT_EQ(ResultText(model.WriteModelFile(&file)), c.pszText) << c.nBudget;
    }
    // Steps of 7 are not aligned to words, so the cuts fall at varying places within fields across
    // the whole file. Only failure is checked here, not its text.
    for (uint32_t nBudget = 0; nBudget < full.size(); nBudget += 7)
    {
        BudgetFile file(nBudget);
        EXPECT_NE(model.WriteModelFile(&file), 0) << nBudget;
    }
    // A budget of exactly the full size must succeed, which shows that the failures above come
    // from the cut and not from the test file class.
    BudgetFile whole(uint32_t(full.size()));
    EXPECT_EQ(model.WriteModelFile(&whole), 0);
}

TEST(N3DPolygonModelTest, OtherTopLevelRecordsGoToReadExtraRecord)
{
    RecordingModel model;
    // The extra records stand before and after the model record, so the expected ids show that
    // their order is kept and that the model record is not passed to the hook.
    const Bytes bytes =
        BuildFile({{"bonjoint", {1, 2, 3}, {}},
                   {"model   ", {}, {{"vertexes", {}, {}}, {"normals ", {}, {}}, {"primitiv", WordBytes({0}), {}}}},
                   {"clothmsh", {}, {}}});
    LegacyQdiFile::ReadFile file(bytes);
    EXPECT_EQ(ResultText(model.ReadModelFile(&file.file)), "0");
    EXPECT_EQ(model.m_ids, "bonjoint|clothmsh|");
}

TEST(N3DPolygonModelTest, WritingNeedsDefinedPrimitivesAndKnownSurfaces)
{
    N3DPolygonModel model;
    BuildSampleModel(model, false);
    // This surface belongs to no library, so there is no name under which the primitive could
    // refer to it in the file.
    N3D_SURFACE_ATTRIBUTE stray = {};
    model.GetPrimitive(0)->surface = &stray;
    // The result starts as success, so the text checked below can only come from the writer.
    NSLResult result = 0;
    WriteModel(model, &result);
    EXPECT_EQ(ResultText(result), "表面属性が見つかりません。");
}

TEST(N3DPolygonModelTest, ALaterModelRecordReplacesTheEarlierPrimitives)
{
    // Two "model   " records: the second reallocates the tables, so no
    // primitive of the first may keep pointing into the old ones.
    N3DPolygonModel sample;
    BuildSampleModel(sample, false);
    Bytes bytes = WriteModel(sample);
    N3DPolygonModel small;
    small.m_libSurface.AddSurface(new N3D_SURFACE_ATTRIBUTE{}, L"attr0");
    small.SetVertexCount(1);
    small.SetNormalCount(1);
    // A type 0 primitive with one corner, using vertex 0 and normal 0, the only elements of the
    // one-entry tables.
    AddPrimitive(small, {0, Ptr(small.m_libSurface.GetSurface(L"attr0")), 1, 0, 0, 0, 0, 0});
    const Bytes second = WriteModel(small);
    const size_t model = Find(second, "model   ");
    ASSERT_NE(model, std::string::npos);
    // Only the part from the model record on is appended, without a second header or surface list.
    // The name attr0 is therefore resolved among the surfaces read from the first part.
    bytes.insert(bytes.end(), second.begin() + model, second.end());
    N3DPolygonModel back;
    ASSERT_EQ(ResultText(ReadModel(back, bytes)), "0");
    // One vertex and one primitive, not sums with the sample's, and the corner points to the start
    // of the table that is now in use.
    ASSERT_EQ(back.m_nVertexCount, 1u);
    ASSERT_EQ(back.GetPrimitiveCount(), 1u);
    EXPECT_EQ(back.GetPrimitive(0)->Entries()[0].vertex, back.m_pVertexes);
}
