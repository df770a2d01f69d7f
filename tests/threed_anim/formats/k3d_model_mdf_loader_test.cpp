// The older binary model file: a textured square read whole and through
// the standard loader and the factory, saved in the standard format and
// reloaded; the primitive records' cases (fans, kinds passed over, unknown
// materials, winding) with the mends for fans, vertex runs, record lengths
// and names that do not fit their record; the old surface records; the
// alpha hint; the mesh groups; broken name lists and images.
#include "threed/formats/k3d_model_mdf_loader.h"
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_model_saver.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/older_model_support.h"
#include "tests/threed_anim/support/std_model_support.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/model/k3d_material.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace older_model_test;

namespace {

// Calls the reader directly, without the factory. The loader is new on every call, so whatever
// carries over between two loads lies in the model, which some tests pass in twice on purpose. The
// result is 0 on success and 1 on failure.
int LoadOlder(K3DModelBuffer &model, const Bytes &bytes)
{
    codec_test::MemoryFileInterface file(bytes);
    K3DModelMDFLoader loader;
    return loader.LoadModel(model, &file);
}

// A PNG of the size, every pixel the colour.
Bytes Png(uint32_t width, uint32_t height, uint32_t argb, uint32_t format = formatRGB)
{
    // The encoder at the end works through the codec manager, so the codecs have to be registered
    // before it is asked for image/png.
    model_file_test::InitialiseCodecs();
    KGLImage image;
    EXPECT_EQ(image.CreateImage((int32_t)width, (int32_t)height, format, 32, 0, 1, 0), 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            image.SetPixelColor(x, y, argb);
    codec_test::MemoryFileInterface file;
    EXPECT_EQ(KGLImageEncoderManager::EncodeImage(&file, &image, L"image/png", nullptr), 0);
    return file.m_bytes;
}

// Copies the indices of one mesh into a vector that can be compared. A mesh that is not there
// gives an empty list instead of a crash, so the comparison fails with a readable message.
std::vector<uint32_t> Indices(K3DModelBuffer &model, uint32_t iMesh)
{
    const K3DModelBuffer::MeshRecord *pRecord = model.GetMeshRecordAt(iMesh);
    if (pRecord == nullptr)
        return {};
    return std::vector<uint32_t>(pRecord->m_indices.GetBuffer(),
                                 pRecord->m_indices.GetBuffer() + pRecord->m_indices.GetLength());
}

// A file of material "m", positions and normals, and the records.
Bytes FileOf(const std::vector<Bytes> &records, uint32_t nPositions = 5, uint32_t nNormals = 5)
{
    // A pentagon's corners, counter-clockwise around +z.
    const std::vector<float> pentagon = {1, 0, 0,     1,     0.3f, 0.95f, 0,    1,      -0.8f, 0.6f,
                                         0, 1, -0.8f, -0.6f, 0,    1,     0.3f, -0.95f, 0,     1};
    // The surfaces come before the model, because the primitive records look their material up by
    // name while they are read. A position takes four floats, hence 4 * nPositions, and nPositions
    // must not exceed the pentagon's five corners.
    return chunk_bytes::FileHeader(kVersion, "older") + SurfaceChunk({L"m"}, {Surface()}) +
           ModelChunk(std::vector<float>(pentagon.begin(), pentagon.begin() + 4 * nPositions), Ups(nNormals), records);
}

// The vertex count is given apart from the fan's indices, so that a case can make the two
// disagree, such as index 5 in a record of 5 vertices.
Primitive Fan(std::vector<uint32_t> fan, uint32_t nVertices = 5)
{
    Primitive p;
    p.nVertices = nVertices;
    p.fans = {fan};
    return p;
}

} // namespace

TEST(OlderModelFile, SquareReadWholeAndThroughTheOtherEntries)
{
    // The texture is 2 wide and 3 high, so a swap of width and height would show in the width
    // check below.
    const Bytes file = SquareFile({Png(2, 3, 0xFF336699)});
    K3DModelBuffer model;
    ASSERT_EQ(LoadOlder(model, file), 0);
    ASSERT_EQ(model.GetMeshRecordCount(), 1u);
    const K3DModelBuffer::MeshRecord &record = *model.GetMeshRecordAt(0);
    // The square's fan 0 1 2 3 is opened around its first corner into the triangles 0 1 2 and 0 2
    // 3.
    EXPECT_EQ(Indices(model, 0), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
    EXPECT_EQ(record.m_nVertices, 4u);
    ASSERT_EQ(record.m_uvMap.GetLength(), 4u);
    EXPECT_EQ(record.m_uvMap[2].x, 1.0f);
    EXPECT_EQ(record.m_uvMap[3].y, 1.0f);
    EXPECT_EQ(record.m_colorMap.GetLength(), 0u);
    EXPECT_EQ(model.GetVertexAt(2)->y, 1.0f);
    KGLImageObject *pTexture = model.GetTextureLibrary().GetTexture(L"tex0", true);
    ASSERT_NE(pTexture, nullptr);
    EXPECT_EQ(pTexture->GetWidth(), 2);
    K3DMaterial *pMaterial = model.GetMaterialLibrary()->GetMaterial(L"m");
    ASSERT_EQ(record.m_pMaterial, pMaterial);
    const K3DSurfaceAttribute &a = pMaterial->FaceAttribute();
    // An opaque texture's hint, the record's fields, the fixed deepness power.
    EXPECT_EQ(a.flagsShading, (uint64_t)(shadingTextureMapping | shadingHintPriority1));
    EXPECT_EQ(a.colorBase.rgbMul, 0x808080u);
    EXPECT_EQ(a.colorBase.rgbAdd, 0x101010u);
    EXPECT_EQ(a.colorShade.rgbMul, 0x204060u);
    EXPECT_EQ(a.colorShade.rgbAdd, 0x030201u);
    EXPECT_EQ(a.nAmbient, 11);
    EXPECT_EQ(a.nDiffusion, 200);
    EXPECT_EQ(a.nSpecular, 33);
    EXPECT_EQ(a.nSpecularSize, 44);
    EXPECT_EQ(a.nTransparency, 55);
    EXPECT_EQ(a.nDeepness, 66);
    EXPECT_EQ(a.nDeepnessPower, 256);
    EXPECT_EQ(a.nReflection, 77);
    EXPECT_EQ(a.fpRefraction, 1.5f);
    // This colour is not taken from the record, so it must equal that of a freshly made material.
    EXPECT_EQ(a.rgbSpecularColor, K3DMaterial().FaceAttribute().rgbSpecularColor);
    EXPECT_EQ(pMaterial->GetTexture(0), pTexture);
    EXPECT_EQ(pMaterial->GetTextureType(0), textureDiffusion);
    EXPECT_EQ(pMaterial->GetTextureApplication(0), 1.0f);
    const K3DMeshGroupRecord *pGroup = model.GetMeshGroup(L"square");
    ASSERT_NE(pGroup, nullptr);
    EXPECT_EQ(pGroup->m_firstMesh, 0u);
    EXPECT_EQ(pGroup->m_meshCount, 1u);
    // The dump of this direct load is the reference for the two other routes below: the standard
    // loader, and a save followed by a reload.
    const std::string dump = model_file_test::DumpModel(model);

    // The standard loader hands the older version on; the factory makes the
    // reader for the extension and the MIME type.
    {
        // The same bytes go to the standard loader, which must recognise the older version itself
        // and end with an equal model.
        K3DModelBuffer other;
        codec_test::MemoryFileInterface bytes(file);
        K3DStdModelLoader standard;
        EXPECT_EQ(standard.LoadModel(other, &bytes), 0);
        EXPECT_EQ(model_file_test::DumpModel(other), dump);
    }
    for (const wchar_t *pwszExtension : {L"MDF", L"mdf"})
    {
        std::unique_ptr<K3DModelLoaderInterface> loader(
            K3DModelLoaderInterface::CreateLoaderFromExtension(pwszExtension));
        ASSERT_NE(loader, nullptr);
        // The cast shows that the table entry makes the real reader and not merely some loader
        // that accepts the extension.
        EXPECT_NE(dynamic_cast<K3DModelMDFLoader *>(loader.get()), nullptr);
        EXPECT_TRUE(loader->IsSupportedMIMEType(L"Application/X-MDF"));
        // The extension is compared whole: mdfx begins with mdf but belongs to another loader.
        EXPECT_FALSE(loader->IsSupportedExtension(L"mdfx"));
    }

    // Saved in the standard format, it reloads the same.
    codec_test::MemoryFileInterface saved;
    K3DStdModelSaver saver;
    // PNG is lossless, so the texture's pixels come through the save unchanged and the dumps can
    // be compared for equality.
    saver.SetImageFormat(L"image/png", nullptr, nullptr);
    ASSERT_EQ(saver.SaveModel(&saved, model), 0);
    // Saving leaves the file position behind the last byte written; without going back to the
    // start the loader would find nothing to read.
    saved.Seek(0, 0);
    K3DModelBuffer reloaded;
    K3DStdModelLoader standard;
    ASSERT_EQ(standard.LoadModel(reloaded, &saved), 0);
    EXPECT_EQ(model_file_test::DumpModel(reloaded), dump);
}

TEST(OlderModelFile, PrimitiveRecords)
{
    const Bytes fan5 = PrimitiveBody(Fan({0, 1, 2, 3, 4}));
    // The offset of the fan count within the body of fan5: 24 + 5 * 8 + 4 = 68. The length of the
    // first fan follows at 72. Both are patched below, so a change to the record's layout or to
    // fan5's vertex count must change this sum too.
    const size_t nFans = 24 + 5 * 8 + 4;
    // Takes the body by value, so fan5 itself stays intact for the other cases.
    auto patched = [](Bytes body, size_t at, uint32_t v) {
        Put32At(body, at, v);
        return body;
    };
    // The name at an odd offset, its last unit cut by the record's end.
    Bytes oddName = fan5;
    // The field at 4 holds the name's offset, so this drops the name and what follows it. The
    // offset is then set one byte further, and four bytes are added: a filler, 'm' and 0 as one
    // whole unit, and 'x' as half a unit. The reader must take the name as "m" and leave the half
    // unit alone.
    oddName.resize(chunk_bytes::Get32(fan5, 4));
    Put32At(oddName, 4, static_cast<uint32_t>(oddName.size() + 1));
    oddName = oddName + Bytes{0, 'm', 0, 'x'};
    Primitive unknown = Fan({0, 1, 2});
    // No such material exists, so a record that gets as far as the look-up fails the load with 1.
    unknown.material = L"nothing";
    // The skipped records keep the unknown material on purpose: their load still gives 0, which
    // shows that the kind is checked before the material is looked up.
    Primitive skipped1 = unknown, skipped2 = unknown, noFans = Fan({0, 1, 2});
    skipped1.nKind = 0x100, skipped2.nKind = 0xA, noFans.nKind = 0x20;
    // With five positions in the file, three vertices from position 3 would need 3, 4 and 5, one
    // more than there are, and the load fails. The same start is tried for the normals. A start
    // wholly past the array, 9 of 5, is expected to load.
    Primitive tail = Fan({0, 1, 2}, 3);
    tail.nFirstPosition = 3;
    Primitive tailNormal = Fan({0, 1, 2}, 3);
    tailNormal.nFirstNormal = 3;
    Primitive past = Fan({0, 1, 2}, 3);
    past.nFirstPosition = 9;
    Bytes tooLong;
    // A record length close to the top of 32 bits, written in place of the one Record would give.
    // Adding 16 to it already wraps to 0, so a check that adds before it compares could be passed
    // by mistake.
    Put32(tooLong, 0xFFFFFFF0u);
    tooLong = tooLong + fan5;

    // The result and the mesh count are given separately because a failed load can still leave
    // meshes behind. The clockwise case uses corners 0 4 3 of a counter-clockwise pentagon, so its
    // last two indices are swapped to 0 3 4.
    const struct
    {
        const char *pszName;
        std::vector<Bytes> records;
        int nResult;
        uint32_t nMeshes;
        std::vector<uint32_t> indices;
    } cases[] = {
        {"no primitive", {}, 0, 0, {}},
        {"fan of five", {Record(fan5)}, 0, 1, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {"two fans in one record",
         {Record(PrimitiveBody([] {
             // The fan 0 1 between the two others has too few corners for a triangle and adds
             // nothing, so the one mesh holds 0 1 2 and 0 2 3.
             Primitive p = Fan({0, 1, 2});
             p.fans.push_back({0, 1});
             p.fans.push_back({0, 2, 3});
             return p;
         }()))},
         0,
         1,
         {0, 1, 2, 0, 2, 3}},
        {"clockwise fan turned to face its normals", {Record(PrimitiveBody(Fan({0, 4, 3})))}, 0, 1, {0, 3, 4}},
        {"kinds passed over", {Record(PrimitiveBody(skipped1)), Record(PrimitiveBody(skipped2))}, 0, 0, {}},
        {"record without fans", {Record(PrimitiveBody(noFans))}, 0, 0, {}},
        {"unknown material", {Record(fan5), Record(PrimitiveBody(unknown))}, 1, 1, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {"first position past the array", {Record(PrimitiveBody(past))}, 0, 1, {0, 1, 2}},
        // Mends: what does not fit its record or its arrays fails the load.
        {"odd name offset, cut unit", {Record(oddName)}, 0, 1, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {"index at the vertex count", {Record(PrimitiveBody(Fan({0, 1, 5})))}, 1, 0, {}},
        {"fan count past the record", {Record(patched(fan5, nFans, 1000))}, 1, 0, {}},
        {"fan length past the record", {Record(patched(fan5, nFans + 4, 0x40000000))}, 1, 0, {}},
        {"positions end past the array", {Record(PrimitiveBody(tail))}, 1, 0, {}},
        {"normals end past the array", {Record(PrimitiveBody(tailNormal))}, 1, 0, {}},
        {"record longer than the chunk", {tooLong}, 1, 0, {}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        K3DModelBuffer model;
        EXPECT_EQ(LoadOlder(model, FileOf(c.records)), c.nResult);
        // Checked after failures as well: in the unknown material case the first record was
        // already read, so one mesh remains although the result is 1.
        EXPECT_EQ(model.GetMeshRecordCount(), c.nMeshes);
        if (c.nMeshes != 0)
        {
            // Mesh 0 exists only when the count is not 0; the other cases have no indices to
            // compare.
            EXPECT_EQ(Indices(model, 0), c.indices);
        }
    }
}

TEST(OlderModelFile, SurfaceRecords)
{
    // With both bits of 0x3000 set, the environment texture is the one attached; the second slot
    // stays empty although a second name is given.
    Surface both;
    both.nFlags = 0x3000;
    both.first = L"a", both.second = L"b";
    Surface second;
    // The upper half of the flags must not reach the material: from 0xABCD1000 only 0x1000 is
    // kept, and the loader adds the luminous flag and the alpha hint itself. Strength 64 becomes
    // an application of 1 - 64 / 256 = 0.75.
    second.nFlags = 0xABCD1000;
    second.first = L"a", second.second = L"b", second.nStrength = 64;
    Surface missing;
    missing.nFlags = 0x1000;
    // A texture name that is not found does not fail the load: the slot gets its kind with no
    // image, and no alpha hint is added to the flags.
    missing.first = L"nothing";
    // A kind1 of -1 means that the second slot must be empty; apply1 is not looked at then.
    const struct
    {
        const char *pszName;
        Surface surface;
        uint64_t flags;
        int32_t kind0, kind1;
        float apply1;
        bool bImage0;
    } cases[] = {
        {"environment before texture mapping", both, 0x3000, textureEnvironment, -1, 0, true},
        {"second texture of strength 64", second, 0x1000 | shadingLuminousTexture | shadingHintPriority1,
         textureDiffusion, textureLuminous, 0.75f, true},
        {"texture that is not there", missing, 0x1000, textureDiffusion, -1, 0, false},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        K3DModelBuffer model;
        // The textures stand before the surfaces, so the names a and b can be resolved when the
        // surface record is read.
        const Bytes file = chunk_bytes::FileHeader(kVersion, "older") +
                           TextureChunk({L"a", L"b"}, {Png(1, 1, 0xFF000000), Png(1, 1, 0xFFFFFFFF)}) +
                           SurfaceChunk({L"s"}, {c.surface});
        ASSERT_EQ(LoadOlder(model, file), 0);
        K3DMaterial *pMaterial = model.GetMaterialLibrary()->GetMaterial(L"s");
        ASSERT_NE(pMaterial, nullptr);
        EXPECT_EQ(pMaterial->FaceAttribute().flagsShading, c.flags);
        EXPECT_EQ(pMaterial->GetTextureType(0), c.kind0);
        EXPECT_EQ(pMaterial->GetTexture(0) != nullptr, c.bImage0);
        if (c.kind1 < 0)
            EXPECT_EQ(pMaterial->GetTexture(1), nullptr);
        else
        {
            EXPECT_EQ(pMaterial->GetTexture(1), model.GetTextureLibrary().GetTexture(L"b", true));
            EXPECT_EQ(pMaterial->GetTextureType(1), c.kind1);
            EXPECT_EQ(pMaterial->GetTextureApplication(1), c.apply1);
        }
    }

    // A short record reads the fields it lacks as 0; a second file's
    // material replaces the first's of the same name.
    K3DModelBuffer model;
    Surface full;
    Bytes shortRecord = SurfaceRecord(full);
    // The first 48 bytes still hold the base colour; ambient, diffusion, reflection and refraction
    // lie behind the cut. The deepness power is 256 even so, as it does not come from the record.
    shortRecord.resize(48);
    const Bytes shortFile = chunk_bytes::FileHeader(kVersion, "older") + SurfaceChunk({L"s"}, {full});
    ASSERT_EQ(LoadOlder(model, shortFile), 0);
    const Bytes file = chunk_bytes::FileHeader(kVersion, "older") +
                       Chunk("surface ", Chunk("surfname", NameList({L"s"})) + Chunk("surfattr", shortRecord));
    ASSERT_EQ(LoadOlder(model, file), 0);
    // Both files went into the same model, so a count of 1 shows that the material was replaced
    // and not added beside the first.
    EXPECT_EQ(model.GetMaterialLibrary()->GetMaterialCount(), 1);
    const K3DSurfaceAttribute &a = model.GetMaterialLibrary()->GetMaterial(L"s")->FaceAttribute();
    EXPECT_EQ(a.colorBase.rgbMul, 0x808080u);
    EXPECT_EQ(a.nAmbient, 0);
    EXPECT_EQ(a.nDiffusion, 0);
    EXPECT_EQ(a.nReflection, 0);
    EXPECT_EQ(a.fpRefraction, 0.0f);
    EXPECT_EQ(a.nDeepnessPower, 256);
}

TEST(OlderModelFile, AlphaHint)
{
    // Pixels: n of the first colour, the rest of the second.
    const struct
    {
        const char *pszName;
        uint32_t format, depth, nPixels, nFirst, first, rest, hint;
    } cases[] = {
        {"no alpha channel", formatRGB, 32, 4, 4, 0x80FFFFFF, 0, 0x100000},
        {"all opaque", formatARGB, 32, 4, 4, 0xFF123456, 0, 0x100000},
        {"96 % opaque or transparent", formatARGB, 32, 25, 1, 0x80FFFFFF, 0, 0x200000},
        {"96 % with opaque ones", formatARGB, 32, 25, 1, 0x80FFFFFF, 0xFF00FF00, 0x200000},
        {"10 % half transparent", formatARGB, 32, 10, 1, 0x80FFFFFF, 0xFF00FF00, 0x300000},
        {"alpha of 16 bits", formatARGB, 16, 4, 4, 0xFF123456, 0, 0},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        KGLImage image;
        // The image is a single row, so nPixels is both its width and the number the shares are
        // taken from.
        ASSERT_EQ(image.CreateImage((int32_t)c.nPixels, 1, c.format, c.depth, 0, 1, 0), 0);
        for (uint32_t x = 0; x < c.nPixels; ++x)
            image.SetPixelColor(x, 0, x < c.nFirst ? c.first : c.rest);
        EXPECT_EQ(K3DModelMDFLoader::EstimateAlphaHint(&image), c.hint);
    }
    // No image is treated like an image without alpha.
    EXPECT_EQ(K3DModelMDFLoader::EstimateAlphaHint(nullptr), 0x100000u);
}

TEST(OlderModelFile, GroupsAndBrokenSections)
{
    // The groups put in beforehand must be gone after the load: a file's portion chunk replaces
    // the model's groups and does not add to them.
    K3DModelBuffer model;
    K3DMeshGroupRecord old;
    model.InsertMeshGroup(L"old", old);
    model.InsertMeshGroup(L"older", old);
    ASSERT_EQ(LoadOlder(model, chunk_bytes::FileHeader(kVersion, "older") + PortionChunk({L"a", L"b"}, 2)), 0);
    ASSERT_EQ(model.GetMeshGroupCount(), 2u);
    EXPECT_EQ(model.GetMeshGroup(L"old"), nullptr);
    ASSERT_NE(model.GetMeshGroup(L"b"), nullptr);
    // The second group starts at mesh 1 and spans two. The model holds no mesh at all, so the
    // ranges are taken as written and not checked against the mesh count.
    EXPECT_EQ(model.GetMeshGroup(L"b")->m_firstMesh, 1u);
    EXPECT_EQ(model.GetMeshGroup(L"b")->m_meshCount, 2u);

    Bytes hugeCount;
    // Announces 0x10000000 names in a list that ends right after the count.
    Put32(hugeCount, 0x10000000);
    Bytes cutPortion = PortionChunk({L"a"}, 1);
    cutPortion.resize(cutPortion.size() - 2);
    // The length field at 8 is set to the shortened size less the 16 bytes of the chunk header.
    // The chunk is then whole in itself and only its contents are two bytes short, so the failure
    // comes from reading the group and not from a chunk that overruns the file.
    Put32At(cutPortion, 8, static_cast<uint32_t>(cutPortion.size() - 16));
    const Bytes png = Png(1, 1, 0xFFFFFFFF);
    // Each body is well formed up to the one thing its name tells. The missing normals fail the
    // load even with a primitive count of 0, and the cut count has three bytes where four are
    // needed.
    const struct
    {
        const char *pszName;
        Bytes body;
    } cases[] = {
        {"name count past the chunk", Chunk("texture ", Chunk("txt_name", hugeCount))},
        {"name list missing", Chunk("texture ", Bytes())},
        {"image missing", TextureChunk({L"a", L"b"}, {png})},
        {"image broken", TextureChunk({L"a"}, {Bytes(16, 0x5A)})},
        {"surface record missing", Chunk("surface ", Chunk("surfname", NameList({L"s"})))},
        {"normals missing", Chunk("model   ", Chunk("vertexes", Bytes(16, 0)) + Chunk("primitiv", Bytes(4, 0)))},
        {"primitive count cut",
         Chunk("model   ", Chunk("vertexes", Bytes()) + Chunk("normals ", Bytes()) + Chunk("primitiv", Bytes(3, 0)))},
        {"group cut", cutPortion},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        K3DModelBuffer broken;
        EXPECT_EQ(LoadOlder(broken, chunk_bytes::FileHeader(kVersion, "older") + c.body), 1);
    }
    // An unknown top chunk is passed over.
    K3DModelBuffer other;
    EXPECT_EQ(LoadOlder(other, chunk_bytes::FileHeader(kVersion, "older") + Chunk("unknown ", Bytes(7, 1))), 0);
    // Ten zero bytes do not make up a file header, so nothing is read and the load fails.
    EXPECT_EQ(LoadOlder(other, Bytes(10, 0)), 1);
}

TEST(OlderModelFile, ReplacedEntriesInUseStayAside)
{
    // The same texture and material names read twice, a mesh between: the
    // first entries are in use and stay under new names.
    Surface first, second;
    // The two surfaces share flags and texture name and differ in their diffusion, which later
    // tells the new material from the old.
    first.nFlags = second.nFlags = 0x1000;
    first.first = second.first = L"t";
    second.nDiffusion = 99;
    Primitive p;
    p.nVertices = 4, p.fans = {{0, 1, 2, 3}};
    // The same chunk is put into the file twice; its primitive names the same material both times,
    // but has to be bound to whichever one holds that name at that point.
    const Bytes model = ModelChunk(SquarePositions(), Ups(4), {Record(PrimitiveBody(p))});
    const Bytes file = chunk_bytes::FileHeader(kVersion, "older") + TextureChunk({L"t"}, {Png(1, 1, 0xFF0000FF)}) +
                       SurfaceChunk({L"m"}, {first}) + model + TextureChunk({L"t"}, {Png(2, 2, 0xFF00FF00)}) +
                       SurfaceChunk({L"m"}, {second}) + model;
    K3DModelBuffer loaded;
    ASSERT_EQ(LoadOlder(loaded, file), 0);
    ASSERT_EQ(loaded.GetMeshRecordCount(), 2u);
    K3DMaterialLibrary &materials = *loaded.GetMaterialLibrary();
    EXPECT_EQ(materials.GetMaterialCount(), 2);
    // The older entry moves aside to "m1" and frees the name "m" for the new one. The first mesh
    // keeps its pointer, so renaming must not recreate or delete the old object.
    K3DMaterial *pOld = materials.GetMaterial(L"m1"), *pNew = materials.GetMaterial(L"m");
    ASSERT_NE(pOld, nullptr);
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(loaded.GetMeshRecordAt(0)->m_pMaterial, pOld);
    EXPECT_EQ(loaded.GetMeshRecordAt(1)->m_pMaterial, pNew);
    EXPECT_EQ(pNew->FaceAttribute().nDiffusion, 99);
    KGLImageObject *pOldTexture = loaded.GetTextureLibrary().GetTexture(L"t1", true);
    ASSERT_NE(pOldTexture, nullptr);
    // The images differ in size only to be told apart: 1 wide is the first, 2 wide the second.
    EXPECT_EQ(pOldTexture->GetWidth(), 1);
    EXPECT_EQ(pOld->GetTexture(0), pOldTexture);
    // The name the old material keeps for its texture has to follow the renaming; left at "t", it
    // would lead to the new image.
    EXPECT_EQ(std::wstring(pOld->GetTextureName(0)), L"t1");
    EXPECT_EQ(pNew->GetTexture(0)->GetWidth(), 2);

    // An entry nothing uses is simply replaced.
    K3DModelBuffer twice;
    // No mesh refers to the first "m" when the second is read, so no "m1" is left behind and the
    // later record wins.
    ASSERT_EQ(
        LoadOlder(twice, chunk_bytes::FileHeader(kVersion, "older") + SurfaceChunk({L"m", L"m"}, {first, second})), 0);
    EXPECT_EQ(twice.GetMaterialLibrary()->GetMaterialCount(), 1);
    EXPECT_EQ(twice.GetMaterialLibrary()->GetMaterial(L"m")->FaceAttribute().nDiffusion, 99);
}
