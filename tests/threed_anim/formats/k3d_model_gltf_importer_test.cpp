// The glTF importer: the format table's loader 3 by extension and path,
// the node tree and its bones (names, positions, handles, the scene
// choice, nodes reached twice, corrupt files, cycles and deep chains),
// files in memory parsed where they lie,
// the node matrix, the accessor readers with their bounds, and the
// images, textures and materials.
#include "threed/formats/k3d_model_gltf_importer.h"

#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_filter.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/gltf_import_support.h"
#include "threed/anim/k3d_anim_limits.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_model_loader_interface.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <windows.h>

using namespace KovaraGL;
using namespace gltf_test;

namespace {

// Besides feeding the colour test, this marks a missing bone: any comparison with NaN is false, so
// a position made of it fails every tolerance check.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A bone that is not found gives three NaNs instead of a null dereference, so ExpectVector reports
// failures and the test goes on to its next check.
K3DVector PositionOf(K3DModelBuffer &model, const wchar_t *pwszBone)
{
    K3DModelBoneSpace *pBone = model.FindBone(pwszBone);
    return pBone != nullptr ? pBone->GetLocalPosition() : K3DVector(kNaN, kNaN, kNaN);
}

// The default tolerance suits values computed in double. A NaN component fails at any tolerance,
// which is how PositionOf signals a missing bone.
void ExpectVector(const K3DVector &v, double x, double y, double z, double tolerance = 1e-12)
{
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
}

// The process id at the end keeps test processes that run at the same time out of each other's
// folder. The result of CreateDirectoryW is not looked at, so a folder left by an earlier run is
// simply used again. The caller has to delete the files it wrote and then the folder.
std::wstring TempFolder(const wchar_t *pwszName)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + pwszName + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// ASSERT_NE needs a function that returns void and leaves only this helper: when the file can't be
// opened, the failure is recorded and the calling test still continues.
void WriteFile(const std::wstring &path, const Bytes &bytes)
{
    FILE *f = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

} // namespace

TEST(GltfImporterTest, FormatTableAndPathRoute)
{
    K3DModelGLTFImporter importer;
    EXPECT_TRUE(importer.IsSupportedExtension(L"GLB"));
    EXPECT_TRUE(importer.IsSupportedExtension(L"Vrm"));
    EXPECT_FALSE(importer.IsSupportedExtension(L"gltf"));
    EXPECT_FALSE(importer.IsSupportedExtension(nullptr));
    // Case is ignored but the spelling counts: the string beginning with "model" is expected to be
    // refused, so the load by type further down passes the same "modle" spelling.
    EXPECT_TRUE(importer.IsSupportedMIMEType(L"Modle/GLTF+binary"));
    EXPECT_FALSE(importer.IsSupportedMIMEType(L"model/gltf+binary"));
    // The test owns the loader that the table creates. A dynamic_cast of a null pointer gives
    // null, so a missing entry fails the check below and does not crash.
    std::unique_ptr<K3DModelLoaderInterface> loader(K3DModelLoaderInterface::CreateLoader(3));
    EXPECT_NE(dynamic_cast<K3DModelGLTFImporter *>(loader.get()), nullptr);
    // The file named here is never created, so the choice has to come from the path's extension
    // alone, again in any case.
    std::unique_ptr<K3DModelLoaderInterface> byPath(K3DModelLoaderInterface::CreateLoaderForPath(L"dir\\a.VRM"));
    EXPECT_NE(dynamic_cast<K3DModelGLTFImporter *>(byPath.get()), nullptr);

    // A file by path goes through the table's importer.
    GlbBuilder b;
    // The primitive comes before Build because it puts its vertex data into the same builder and
    // returns only the JSON text that refers to it.
    const std::string prim = TrianglePrimitive(b, 0);
    const Bytes file = b.Build("\"materials\":[{}],\"meshes\":[{\"name\":\"M\",\"primitives\":[" + prim +
                               "]}],\"nodes\":[{\"name\":\"Root\",\"mesh\":0}],\"scenes\":[{\"nodes\":[0]}]");
    const std::wstring folder = TempFolder(L"gltf_route_");
    const std::wstring path = folder + L"\\model.glb";
    WriteFile(path, file);
    K3DModelBuffer model;
    EXPECT_EQ(model.LoadFile(path.c_str(), nullptr), 0);
    EXPECT_NE(model.FindBone(L"Root"), nullptr);
    EXPECT_EQ(model.GetMeshCount(), 1u);
    // Through the MIME type as well.
    K3DModelBuffer byMime;
    codec_test::MemoryFileInterface memory(file);
    EXPECT_EQ(byMime.LoadModel(&memory, L"modle/gltf+binary"), 0);
    EXPECT_NE(byMime.FindBone(L"Root"), nullptr);
    // RemoveDirectoryW takes only an empty folder, so the file has to go first.
    DeleteFileW(path.c_str());
    RemoveDirectoryW(folder.c_str());
}

TEST(GltfImporterTest, NodeTreeCases)
{
    struct Case
    {
        const char *pszName;
        std::string members;
        // A plain function pointer is enough because the lambdas below capture nothing; whatever a
        // check needs has to come through the Import it is given.
        void (*check)(Import &);
    };
    const Case cases[] = {
        {"default scene -1 imports scene 0",
         "\"nodes\":[{\"name\":\"A\"},{\"name\":\"B\"}],\"scenes\":[{\"nodes\":[0]},{\"nodes\":[1]}],\"scene\":-1",
         [](Import &im) {
             // A scene index of -1 counts as no choice and falls back to the first scene. Only
             // node 0 is listed there, so A is built and B, which belongs to scene 1, is not.
             EXPECT_NE(im.model.FindBone(L"A"), nullptr);
             EXPECT_EQ(im.model.FindBone(L"B"), nullptr);
         }},
        {"equal names numbered",
         "\"nodes\":[{\"name\":\"N\"},{\"name\":\"N\"},{\"name\":\"N\"}],\"scenes\":[{\"nodes\":[0,1,2]}]",
         [](Import &im) {
             // The first bone keeps the plain name and each repeat gets the next number, starting
             // at 1, so lookup by name can still reach all three.
             EXPECT_NE(im.model.FindBone(L"N"), nullptr);
             EXPECT_NE(im.model.FindBone(L"N1"), nullptr);
             EXPECT_NE(im.model.FindBone(L"N2"), nullptr);
         }},
        {"skin name first, then node name, then bone",
         "\"nodes\":[{\"name\":\"Node\",\"skin\":0},{}],\"skins\":[{\"name\":\"Skin\",\"joints\":[1]}],"
         "\"scenes\":[{\"nodes\":[0,1]}]",
         [](Import &im) {
             // Node 0 carries both names and the skin's wins, so no bone is called "Node". Node 1
             // has neither a name nor a skin and falls back to "bone".
             EXPECT_NE(im.model.FindBone(L"Skin"), nullptr);
             EXPECT_EQ(im.model.FindBone(L"Node"), nullptr);
             EXPECT_NE(im.model.FindBone(L"bone"), nullptr);
         }},
        {"matrix of 12 ignored",
         "\"nodes\":[{\"name\":\"T\",\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0],\"translation\":[1,2,3]}],"
         "\"scenes\":[{\"nodes\":[0]}]",
         // The library reads no TRS values beside a "matrix" of any length,
         // so the node stays at the origin.
         [](Import &im) { ExpectVector(PositionOf(im.model, L"T"), 0, 0, 0); }},
        {"local position, handles and original matrix",
         "\"nodes\":[{\"name\":\"R\",\"children\":[1]},{\"name\":\"C\",\"translation\":[0,1,0],\"children\":[2]},"
         "{\"name\":\"L\",\"translation\":[0,1,0]},"
         "{\"name\":\"P\",\"children\":[4]},{\"name\":\"Q\",\"translation\":[0,-2,0]},"
         "{\"name\":\"Two\",\"children\":[6,7]},{\"name\":\"X1\",\"translation\":[1,0,0]},"
         "{\"name\":\"X3\",\"translation\":[3,0,0]}],\"scenes\":[{\"nodes\":[0,3,5]}]",
         [](Import &im) {
             // The y axis changes sign on import: a translation of +1 in the file becomes a local
             // position of -1. L shows the same value as C because positions are relative to the
             // parent bone.
             ExpectVector(PositionOf(im.model, L"C"), 0, -1, 0);
             ExpectVector(PositionOf(im.model, L"L"), 0, -1, 0);
             // The handle points to the child: Q lies at y = -2 in the file, which is +2 after the
             // change of sign. Q itself has no child and still gets a handle of length 1.
             ExpectVector(im.model.FindBone(L"P")->GetHandle(), 0, 2, 0);
             ExpectVector(im.model.FindBone(L"Q")->GetHandle(), 0, 1, 0);
             // With several children the handle goes to the mean of their positions: x is 1 and 3,
             // so (1 + 3) / 2 = 2.
             ExpectVector(im.model.FindBone(L"Two")->GetHandle(), 2, 0, 0);
             K3DModelBoneSpace *pL = im.model.FindBone(L"L");
             EXPECT_NE(pL->GetFlags() & K3DModelBoneSpace::flagOriginalMatrix, 0u);
             // Element 7 is row 1, column 3, the y translation. The original matrix is that of the
             // whole path in the file's own axes: 0 from R, 1 from C and 1 from L make 2, with no
             // change of sign.
             EXPECT_EQ(pL->GetOriginalMatrix()[7], 2.0f);
             EXPECT_EQ(pL->GetOriginalMatrix()[15], 1.0f);
             EXPECT_EQ(pL->GetParentBone(), im.model.FindBone(L"C"));
         }},
        {"node listed twice keeps its bone and imports its mesh twice",
         "\"materials\":[{}],\"meshes\":[{\"primitives\":[PRIM]}],\"nodes\":[{\"name\":\"Twice\",\"mesh\":0}],"
         "\"scenes\":[{\"nodes\":[0,0]}]",
         [](Import &im) {
             // The second visit finds the bone already made for the node and adds none, but it
             // does import the mesh again. The mesh has no name, so its groups become "mesh" and
             // "mesh1".
             EXPECT_EQ(im.model.GetBoneCount(), 1u);
             EXPECT_EQ(im.model.GetMeshCount(), 2u);
             EXPECT_NE(im.model.GetMeshGroup(L"mesh"), nullptr);
             EXPECT_NE(im.model.GetMeshGroup(L"mesh1"), nullptr);
         }},
        {"no scene: warning, materials still made", "\"materials\":[{\"name\":\"Kept\"}],\"nodes\":[{\"name\":\"A\"}]",
         [](Import &im) {
             // The load still returns 0, as the loop below asserts for each case. Without a scene
             // there is no root to walk from, so node A gives no bone, while materials do not
             // depend on the walk.
             EXPECT_EQ(im.importer.CountWarnings(L"：シーンが見つかりません"), 1);
             EXPECT_EQ(im.model.GetBoneCount(), 0u);
             EXPECT_NE(im.model.GetMaterialLibrary()->GetMaterial(L"Kept"), nullptr);
         }},
        {"default scene past the list: warning",
         "\"nodes\":[{\"name\":\"A\"}],\"scenes\":[{\"nodes\":[0]}],\"scene\":4",
         [](Import &im) {
             // Unlike -1, an index past the list does not fall back to scene 0: node A, which that
             // scene lists, stays out of the model.
             EXPECT_EQ(im.importer.CountWarnings(L"：シーンが見つかりません"), 1);
             EXPECT_EQ(im.model.GetBoneCount(), 0u);
         }},
        {"node that is its own child: warning, no hang",
         "\"nodes\":[{\"name\":\"Loop\",\"children\":[1]},{\"name\":\"Back\",\"children\":[0,1]}],"
         "\"scenes\":[{\"nodes\":[0]}]",
         [](Import &im) {
             // The walk goes from Loop to Back, whose children are Loop, already on the path, and
             // Back itself. Each is refused once, and the warning names the node that was reached
             // again, not the parent that lists it. Both bones made before that stay.
             EXPECT_EQ(im.importer.CountWarnings(L"Loop：ノード階層が不正です"), 1);
             EXPECT_EQ(im.importer.CountWarnings(L"Back：ノード階層が不正です"), 1);
             EXPECT_EQ(im.model.GetBoneCount(), 2u);
         }},
        {"indices out of range are absent",
         "\"nodes\":[{\"name\":\"A\",\"children\":[-1,7],\"mesh\":9,\"skin\":-4}],\"scenes\":[{\"nodes\":[0,5,-2]}]",
         [](Import &im) {
             // Children -1 and 7, mesh 9, skin -4 and scene nodes 5 and -2 all point outside their
             // lists. Each reference is dropped on its own, so A is still built and the load
             // succeeds.
             EXPECT_EQ(im.model.GetBoneCount(), 1u);
             EXPECT_EQ(im.model.GetMeshCount(), 0u);
         }},
    };
    for (const Case &c : cases)
    {
        // The trace adds the case's name to failures inside the check functions, which otherwise
        // show only a line of the shared code.
        SCOPED_TRACE(c.pszName);
        // Each case gets its own builder, so the data of one case's primitive does not end up in
        // the next case's file.
        GlbBuilder b;
        std::string members = c.members;
        // PRIM is a placeholder for the text of a triangle that can only be made once this case's
        // builder exists. Only the first occurrence is replaced, so a case may use it once.
        const size_t at = members.find("PRIM");
        if (at != std::string::npos)
            members.replace(at, 4, TrianglePrimitive(b, 0));
        Import im(b.Build(members));
        ASSERT_EQ(im.result, 0);
        c.check(im);
    }
}

// The chain has no cycle, so only the depth bound can stop the walk. All nodes share one name,
// which lets a single warning text match wherever the cut falls.
TEST(GltfImporterTest, DeepChainStopsAtTheDepthBound)
{
    std::string nodes = "\"nodes\":[";
    // This has to stay above k3dMaxBoneDepth; with a shorter chain the walk would reach the last
    // node and neither check below could hold.
    const int n = 5000;
    // Node i lists i + 1 as its child, and the last node has no "children" at all. The string of
    // the inner Fmt lives to the end of the full expression, so its c_str() is valid throughout
    // the outer call.
    for (int i = 0; i < n; ++i)
        nodes +=
            Fmt("%s{\"name\":\"c\"%s}", i != 0 ? "," : "", i + 1 < n ? Fmt(",\"children\":[%d]", i + 1).c_str() : "");
    Import im(GlbBuilder().Build(nodes + "],\"scenes\":[{\"nodes\":[0]}]"));
    ASSERT_EQ(im.result, 0);
    // The bones down to the bound are kept and the load still succeeds. There is one warning
    // because the chain is cut at one place and nothing below it is visited.
    EXPECT_EQ(im.model.GetBoneCount(), k3dMaxBoneDepth);
    EXPECT_EQ(im.importer.CountWarnings(L"c：ノード階層が不正です"), 1);
}

TEST(GltfImporterTest, CorruptFileReportsTheLibraryText)
{
    // The four inputs break at different stages: a 12-byte header that claims a length of 99,
    // bytes without the glTF magic, no bytes at all, and a proper container whose JSON text stops
    // in the middle.
    for (const Bytes &bytes : {Bytes{'g', 'l', 'T', 'F', 2, 0, 0, 0, 99, 0, 0, 0}, Bytes{1, 2, 3}, Bytes{},
                               GlbBuilder::Glb("{\"asset\":", Bytes())})
    {
        Import im(bytes);
        EXPECT_EQ(im.result, 1);
        // The assertion has to come first, since errors[0] must not be read from an empty list.
        ASSERT_FALSE(im.importer.errors.empty());
        EXPECT_FALSE(im.importer.errors[0].empty());
        EXPECT_EQ(im.model.GetMeshCount(), 0u);
        EXPECT_EQ(im.model.GetBoneCount(), 0u);
        // Building after a failed load has to report failure as well, since there is no parsed
        // document to build from.
        EXPECT_EQ(im.importer.BuildModel(im.model), 1);
    }
    // A file that delivers fewer bytes than its length is refused before
    // parsing; the whole file imports.
    struct ShortFile : codec_test::MemoryFileInterface
    {
        using MemoryFileInterface::MemoryFileInterface;
        // Only the stated length grows by 8; reads still deliver the real bytes, so the importer
        // receives 8 fewer than it was promised.
        uint64_t GetLength() override { return MemoryFileInterface::GetLength() + 8; }
    };
    const Bytes whole = GlbBuilder().Build("\"nodes\":[{}],\"scenes\":[{\"nodes\":[0]}]");
    K3DModelBuffer model, shortModel;
    codec_test::MemoryFileInterface file(whole);
    ShortFile shortFile(whole);
    K3DModelGLTFImporter importer, shortImporter;
    EXPECT_EQ(importer.LoadModel(model, &file), 0);
    EXPECT_EQ(model.GetBoneCount(), 1u);
    EXPECT_EQ(shortImporter.LoadModel(shortModel, &shortFile), 1);
    EXPECT_EQ(shortModel.GetBoneCount(), 0u);
}

// A file that holds its bytes in memory (the engine's byte buffer and
// memory window) is parsed where they lie, any other file is read whole:
// the import is the same, the position ends past the bytes either way, and
// a file whose rest from the position is shorter than its length is
// refused with nothing built.  A class derived from the memory window reads
// as it chooses, so it is read, not parsed from its window.
TEST(GltfImporterTest, FilesInMemoryImportAsFilesThatAreRead)
{
    GlbBuilder b;
    const std::string primitive = TrianglePrimitive(b, 0);
    const Bytes whole = b.Build("\"materials\":[{}],\"meshes\":[{\"name\":\"m\",\"primitives\":[" + primitive +
                                "]}],\"nodes\":[{\"name\":\"n\",\"mesh\":0}],\"scenes\":[{\"nodes\":[0]}]");
    const uint32_t nBytes = static_cast<uint32_t>(whole.size());
    // The attached memory and the bytes that Read delivers differ on purpose. An importer that
    // recognised the base class and parsed the window directly would see the filler and fail, so a
    // successful import proves that Read was called.
    struct ReadingWindow : KSystem::KMemoryReferenceFile
    {
        uint32_t Read(void *pBuffer, uint32_t nWanted) override
        {
            // The position is saved first because the base class's Read moves it forward.
            const uint32_t nPosition = m_nPosition;
            const uint32_t n = KMemoryReferenceFile::Read(pBuffer, nWanted);
            // The base class limits n to what is left in the window. The bytes at pRead are as
            // long as the window, so the copy stays within them, and it overwrites the filler that
            // the base class has just delivered.
            std::memcpy(pBuffer, pRead + nPosition, n);
            return n;
        }
        const uint8_t *pRead = nullptr;
    };
    // From byte 1 only nBytes - 1 bytes are left while the length is still nBytes, which is the
    // refused case. The files are made anew for each start, so no position carries over.
    for (const uint64_t nStart : {uint64_t(0), uint64_t(1)})
    {
        codec_test::MemoryFileInterface read(whole);
        KSystem::KByteBuffer buffer;
        ASSERT_EQ(buffer.Resize(nBytes), 0);
        std::memcpy(buffer.GetBuffer(), whole.data(), nBytes);
        KSystem::KMemoryReferenceFile window;
        Bytes copy = whole;
        window.AttachMemory(copy.data(), nBytes);
        // The filler has the size of the real file, so length and positions agree with the other
        // three files and only the content differs.
        Bytes other(whole.size(), 0xEE);
        ReadingWindow reading;
        reading.AttachMemory(other.data(), nBytes);
        reading.pRead = whole.data();
        const struct
        {
            const char *pszName;
            KSystem::KFileInterface *pFile;
        } cases[] = {{"read", &read}, {"byte buffer", &buffer}, {"window", &window}, {"derived window", &reading}};
        for (const auto &c : cases)
        {
            SCOPED_TRACE(std::string(c.pszName) + (nStart != 0 ? " from byte 1" : " from byte 0"));
            c.pFile->Seek(static_cast<int64_t>(nStart), KSystem::KFileInterface::seekBegin);
            K3DModelBuffer model;
            CollectingImporter importer;
            const int nResult = importer.LoadModel(model, c.pFile);
            // This holds for the refused load too: from byte 1 the remaining nBytes - 1 bytes
            // count as consumed, and the position again ends at nBytes.
            EXPECT_EQ(c.pFile->GetPosition(), nBytes);
            if (nStart == 0)
            {
                EXPECT_EQ(nResult, 0);
                EXPECT_TRUE(importer.errors.empty());
                EXPECT_EQ(model.GetBoneCount(), 1u);
                ASSERT_EQ(model.GetMeshCount(), 1u);
                // Three vertices for the one triangle show that the binary data arrived, not just
                // the node tree in the JSON.
                EXPECT_EQ(model.GetVertexCount(), 3u);
                ExpectVector(PositionOf(model, L"n"), 0, 0, 0);
            }
            else
            {
                EXPECT_EQ(nResult, 1);
                EXPECT_EQ(model.GetBoneCount(), 0u);
                EXPECT_EQ(model.GetMeshCount(), 0u);
            }
        }
    }
}

TEST(GltfImporterTest, NodeMatrixOfTranslationRotationScale)
{
    // A turn of 90 degrees about z, scale (2, 3, 4), translation (5, 6, 7):
    // the rotation's columns scaled, the translation in the last column.
    GlbBuilder b;
    // A turn by 90 degrees about z is the quaternion (0, 0, sin 45°, cos 45°), and both values are
    // the square root of 0.5. They are printed with 17 digits so that the parser gets the same
    // double back.
    const double h = std::sqrt(0.5);
    const std::string members = Fmt("\"nodes\":[{\"rotation\":[0,0,%.17g,%.17g],\"scale\":[2,3,4],"
                                    "\"translation\":[5,6,7]},{\"matrix\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}]",
                                    h, h);
    CollectingImporter importer;
    const Bytes bytes = b.Build(members);
    ASSERT_EQ(importer.LoadFromMemory(bytes.data(), bytes.size()), 0);
    double m[16];
    K3DModelGLTFImporter::GetNodeMatrix(m, *importer.GetDocumentNode(0));
    // The matrix is stored row by row. The turn has the rows (0, -1, 0) and (1, 0, 0); scaling the
    // columns by 2 and 3 gives -1 * 3 = -3 in element 1 and 1 * 2 = 2 in element 4. The y axis
    // keeps the file's direction here, unlike in the bone positions.
    const double expected[16] = {0, -3, 0, 5, 2, 0, 0, 6, 0, 0, 4, 7, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(m[i], expected[i], 1e-12) << i;
    K3DModelGLTFImporter::GetNodeMatrix(m, *importer.GetDocumentNode(1));
    // glTF lists a matrix column by column, so the result is the transpose: element 1 takes the
    // fifth number, 5. The values are only moved, not computed, which is why they are compared
    // exactly.
    const double transposed[16] = {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(m[i], transposed[i]) << i;
}

// Accessor readers -------------------------------------------------------------------------

namespace {

struct Parsed
{
    // The bytes are gone when the constructor ends, while the tests call the readers afterwards.
    // They therefore rely on the importer needing nothing from the caller's memory once
    // LoadFromMemory has returned.
    explicit Parsed(const GlbBuilder &b, const std::string &members = "")
    {
        const Bytes bytes = b.Build(members);
        result = importer.LoadFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    CollectingImporter importer;
    int result;
};

} // namespace

TEST(GltfImporterTest, AccessorReaders)
{
    GlbBuilder b;
    // For reading as VEC3: the first element has w = 2 and becomes (2/2, 4/2, 6/2) = (1, 2, 3).
    // The second has w = 0, where a division is impossible, and its x, y and z are taken as they
    // are.
    const int vec4 = b.Floats({2, 4, 6, 2, 1, 2, 3, 0}, "VEC4");
    // Each joint index is one byte here. 0xFF has to come out as 255, not as -1, whatever sign the
    // component type gives it.
    const int joints = b.AddAccessor(b.AddView(std::vector<uint8_t>{0xFF, 1, 2, 3}.data(), 4), 5120, 1, "VEC4");
    // Read as indices, a VEC2 accessor gives one index per element, its first component: (7, 8)
    // and (9, 10) become 7 and 9.
    const int vec2Indices = b.UShorts({7, 8, 9, 10}, "VEC2");
    // Each value equals its place in the file, so the checks below show where it moved: element 1
    // of the result holds 4 and element 4 holds 1, the transpose.
    std::vector<float> columns(16);
    for (int i = 0; i < 16; ++i)
        columns[i] = static_cast<float>(i);
    const int matrix = b.Floats(columns, "MAT4");
    // 0.1 and 0.2 have no exact float form, so the exact comparison below fails if the values pass
    // through a float on the way.
    const int doubles = b.Doubles({0.1, 0.2}, "SCALAR");
    // ReadReals accepts this accessor and gives the right number of values, 1 * 3, but unsigned
    // shorts come out as 0 and not as 5, 6 and 7.
    const int shorts = b.UShorts({5, 6, 7}, "VEC3");
    // Interleaved: position (12 bytes) and a VEC2 (8 bytes) in records of 32.
    std::vector<float> interleaved(16, 0.0f);
    interleaved[0] = 1, interleaved[1] = 2, interleaved[2] = 3, interleaved[3] = 10, interleaved[4] = 11;
    interleaved[8] = 4, interleaved[9] = 5, interleaved[10] = 6, interleaved[11] = 12, interleaved[12] = 13;
    const int view = b.AddView(interleaved.data(), 64, 32);
    const int interPos = b.AddAccessor(view, 5126, 2, "VEC3");
    // The offset of 12 skips the position in each record. With a stride of 32 bytes, or 8 floats,
    // the second pair starts at float 8 + 3 = 11, which holds 12 and 13.
    const int interUV = b.AddAccessor(view, 5126, 2, "VEC2", 12);
    Parsed p(b);
    ASSERT_EQ(p.result, 0);

    KSystem::KArray<K3DFloatVector4> v3;
    ASSERT_TRUE(p.importer.ReadVec3(vec4, v3));
    EXPECT_EQ(v3[0].x, 1.0f);
    EXPECT_EQ(v3[0].y, 2.0f);
    EXPECT_EQ(v3[0].z, 3.0f);
    EXPECT_EQ(v3[0].w, 0.0f);
    EXPECT_EQ(v3[1].x, 1.0f);
    EXPECT_EQ(v3[1].z, 3.0f);
    KSystem::KArray<uint32_t> u;
    ASSERT_TRUE(p.importer.ReadJoints(joints, u));
    EXPECT_EQ(u[0], 255u);
    EXPECT_EQ(u[3], 3u);
    ASSERT_TRUE(p.importer.ReadIndices(vec2Indices, u));
    // The array still holds the four joints from the read before, so the reader has to set the
    // length itself and not append.
    ASSERT_EQ(u.GetLength(), 2u);
    EXPECT_EQ(u[0], 7u);
    EXPECT_EQ(u[1], 9u);
    KSystem::KArray<float> f;
    ASSERT_TRUE(p.importer.ReadMatrices(matrix, f));
    EXPECT_EQ(f[1], 4.0f);
    EXPECT_EQ(f[4], 1.0f);
    EXPECT_EQ(f[3], 12.0f);
    KSystem::KArray<double> d;
    ASSERT_TRUE(p.importer.ReadReals(doubles, d));
    EXPECT_EQ(d[0], 0.1);
    EXPECT_EQ(d[1], 0.2);
    ASSERT_TRUE(p.importer.ReadReals(shorts, d));
    ASSERT_EQ(d.GetLength(), 3u);
    EXPECT_EQ(d[0], 0.0);
    EXPECT_EQ(d[2], 0.0);
    ASSERT_TRUE(p.importer.ReadVec3(interPos, v3));
    EXPECT_EQ(v3[1].x, 4.0f);
    EXPECT_EQ(v3[1].z, 6.0f);
    KSystem::KArray<K2DFloatVector> uv;
    ASSERT_TRUE(p.importer.ReadVec2(interUV, uv));
    EXPECT_EQ(uv[1].x, 12.0f);
    EXPECT_EQ(uv[1].y, 13.0f);
    // Wrong types fail.
    EXPECT_FALSE(p.importer.ReadVec2(vec4, uv));
    EXPECT_FALSE(p.importer.ReadVec4(joints, f));
    EXPECT_FALSE(p.importer.ReadJoints(vec4, u));
    EXPECT_FALSE(p.importer.ReadMatrices(vec4, f));
    // 99 is past the list and -1 is a negative index. Both have to return false before any
    // accessor is looked up.
    EXPECT_FALSE(p.importer.ReadVec3(99, v3));
    EXPECT_FALSE(p.importer.ReadVec3(-1, v3));
}

TEST(GltfImporterTest, AccessorBounds)
{
    GlbBuilder b;
    std::vector<float> data(12, 1.0f);
    const int view = b.AddView(data.data(), 48);
    // The view would end at 16 + 48 = 64, while only 48 bytes of data were added. Raw views are
    // written as given, which allows descriptions that match no data.
    const int viewPast = b.AddRawView("{\"buffer\":0,\"byteOffset\":16,\"byteLength\":48}");
    const int viewBadBuffer = b.AddRawView("{\"buffer\":3,\"byteOffset\":0,\"byteLength\":4}");
    struct Case
    {
        const char *pszName;
        int accessor;
        bool bAccepted;
    };
    // One VEC3 of floats takes 12 bytes. At offset 12 three of them end at 12 + 36 = 48, exactly
    // the view's end; offset 13 ends at 49, and five from offset 0 end at 60. With count 0 the
    // offset may equal the view's length, yet a view whose buffer does not exist is refused even
    // then.
    const Case cases[] = {
        {"ends exactly at its view", b.AddAccessor(view, 5126, 3, "VEC3", 12), true},
        {"one byte more", b.AddAccessor(view, 5126, 3, "VEC3", 13), false},
        {"count past the view", b.AddAccessor(view, 5126, 5, "VEC3"), false},
        {"offset past the view", b.AddAccessor(view, 5126, 1, "VEC3", 4000000000u), false},
        {"view past its buffer", b.AddAccessor(viewPast, 5126, 1, "VEC3"), false},
        {"view of a missing buffer", b.AddAccessor(viewBadBuffer, 5126, 0, "VEC3"), false},
        {"missing view", b.AddAccessor(17, 5126, 1, "VEC3"), false},
        {"count 0", b.AddAccessor(view, 5126, 0, "VEC3", 48), true},
    };
    // The parse comes after the table because building the cases adds their accessors to the
    // builder. It succeeds despite the bad ones, so the bounds are checked by the readers, on each
    // read.
    Parsed p(b);
    ASSERT_EQ(p.result, 0) << (p.importer.errors.empty()
                                   ? std::string()
                                   : KSystem::KString(p.importer.errors[0].c_str()).ToMultiByte().GetBuffer());
    for (const Case &c : cases)
    {
        KSystem::KArray<K3DFloatVector4> v;
        KSystem::KArray<double> d;
        // Both readers have to agree on each case, so that a bound kept in one is not lost in the
        // other.
        EXPECT_EQ(p.importer.ReadVec3(c.accessor, v), c.bAccepted) << c.pszName;
        EXPECT_EQ(p.importer.ReadReals(c.accessor, d), c.bAccepted) << c.pszName;
    }
}

// Images, textures and materials ------------------------------------------------------------

namespace {

// Repeats one pixel n times; the length of the list sets the number of samples per pixel and has
// to fit the colour type that is passed to Png.
Bytes Samples(uint32_t n, std::initializer_list<uint8_t> pixel)
{
    Bytes out;
    for (uint32_t i = 0; i < n; ++i)
        out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

// The function returns a reference, so a missing material needs an object that outlives the call:
// the static, zeroed attribute. The failure is recorded here and the caller's checks go on without
// a null pointer.
const K3DSurfaceAttribute &Face(Import &im, const wchar_t *pwszMaterial)
{
    static K3DSurfaceAttribute none = {};
    K3DMaterial *pMaterial = im.model.GetMaterialLibrary()->GetMaterial(pwszMaterial);
    EXPECT_NE(pMaterial, nullptr) << (const void *)pwszMaterial;
    return pMaterial != nullptr ? pMaterial->FaceAttribute() : none;
}

} // namespace

TEST(GltfImporterTest, ImagesAndTextures)
{
    GlbBuilder b;
    // The third argument is the PNG colour type: 0 is grey with one sample per pixel, 2 is RGB
    // with three, 4 is grey with alpha with two, and 6 is RGBA with four.
    const int grey = b.ImageView(Png(2, 2, 0, Samples(4, {9})));
    const int rgb = b.ImageView(Png(2, 1, 2, Samples(2, {1, 2, 3})));
    const int greyAlpha = b.ImageView(Png(1, 1, 4, Samples(1, {5, 6})));
    const int rgba = b.ImageView(Png(256, 128, 6, Samples(256 * 128, {255, 255, 255, 128})));
    const std::string members =
        Fmt("\"images\":[{\"name\":\"g\",\"bufferView\":%d,\"mimeType\":\"image/png\"},"
            "{\"name\":\"same\",\"bufferView\":%d,\"mimeType\":\"image/png\"},"
            "{\"name\":\"ga\",\"bufferView\":%d,\"mimeType\":\"image/png\"},"
            "{\"name\":\"same\",\"bufferView\":%d,\"mimeType\":\"image/png\"},"
            "{\"uri\":\"../outside.png\"},{\"uri\":\"C:/windows/win.ini\"}],"
            "\"textures\":[{\"source\":0},{\"name\":\"nosource\"},{\"name\":\"seven\",\"source\":7},{\"source\":2},"
            "{\"source\":3}]",
            grey, rgb, greyAlpha, rgba);
    Import im(b.Build(members));
    // Images and textures that can't be used are reported as errors further down, but they do not
    // make the import fail.
    ASSERT_EQ(im.result, 0);
    const auto &images = im.importer.GetImages();
    ASSERT_GE(images.GetLength(), 4u);
    ASSERT_NE(images[0].pImage, nullptr);
    EXPECT_EQ(images[0].pImage->GetImageFormat() & formatTypeMask, (uint32_t)formatGray);
    EXPECT_EQ(images[1].pImage->GetImageFormat() & formatTypeMask, (uint32_t)formatRGB);
    // The refused image keeps its place with a null pointer, so document indices still fit the
    // list and the fourth image is found at index 3.
    EXPECT_EQ(images[2].pImage, nullptr);
    EXPECT_EQ(im.importer.CountErrors(L"ga：未対応の画像形式のためインポートできません"), 1);
    // External images are never opened from memory: no pixels, unsupported.
    // Neither is stored, so both keep the free name.
    EXPECT_EQ(im.importer.CountErrors(L"texture：未対応の画像形式のためインポートできません"), 2);
    EXPECT_STREQ(images[1].pwszName, L"same");
    EXPECT_STREQ(images[3].pwszName, L"same1");
    // The library hands out the very object that the importer's list points to, under the numbered
    // name.
    EXPECT_EQ(im.model.GetTextureLibrary().GetTexture(L"same1", true), images[3].pImage);
    // The second texture has no source at all and the third names image 7 of six. Both lead to the
    // same message, told apart by the texture's name.
    EXPECT_EQ(im.importer.CountErrors(L"nosource：テクスチャソースが見つかりません"), 1);
    EXPECT_EQ(im.importer.CountErrors(L"seven：テクスチャソースが見つかりません"), 1);
    const auto &textures = im.importer.GetTextures();
    // This texture's source is the grey-alpha image that was not stored, and it still has a size
    // of 1 by 1, not 0.
    EXPECT_EQ(textures[3].nWidth, 1);
    EXPECT_EQ(textures[3].nHeight, 1);
    EXPECT_EQ(textures[4].nWidth, 256);
    EXPECT_EQ(textures[4].nHeight, 128);

    // The alpha image is stored premultiplied, as the filter gives it.
    KGLImage reference;
    ASSERT_EQ(reference.CreateImage(1, 1, formatARGB, 32, 0, 1, 0), 0);
    uint32_t expected = 0, actual = 0;
    {
        // The inner block releases the lock before GetPixelColor reads the reference image below.
        ScopedImageLock lock(&reference, lockReadWrite);
        ASSERT_TRUE(lock.IsLocked());
        uint8_t *p = lock.Pixels();
        // The same pixel as in the source file, white with alpha 128, is put through the filter
        // here, so the test does not fix the filter's own rounding.
        p[0] = p[1] = p[2] = 255;
        p[3] = 128;
        kglMultiplyImageRGBAlpha(lock.Buffer());
    }
    reference.GetPixelColor(&expected, 0, 0);
    // Every pixel of the source is the same, so any position inside 256 by 128 will do.
    images[3].pImage->GetPixelColor(&actual, 17, 5);
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(actual >> 24, 128u);
    // The comparison above would also pass if neither image had been multiplied. White at alpha
    // 128 comes down to about 255 * 128 / 255 = 128, while an unmultiplied 255 would fail here.
    EXPECT_LT(actual & 0xFF, 200u);
}

TEST(GltfImporterTest, MaterialCases)
{
    GlbBuilder b;
    const int image = b.ImageView(Png(256, 128, 2, Samples(256 * 128, {1, 2, 3})));
    const std::string members =
        Fmt("\"images\":[{\"bufferView\":%d,\"mimeType\":\"image/png\"}],\"textures\":[{\"source\":0}],", image) +
        "\"materials\":["
        "{\"name\":\"red\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[1,0,0,1]}},"
        "{\"name\":\"tex\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[1,1,1,0.5],\"baseColorTexture\":"
        "{\"index\":0},\"metallicFactor\":1.2,\"roughnessFactor\":0.5}},"
        "{\"name\":\"slots\",\"emissiveTexture\":{\"index\":0},\"normalTexture\":{\"index\":0}},"
        "{\"name\":\"slots2\",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}},\"emissiveTexture\":"
        "{\"index\":0},\"normalTexture\":{\"index\":0},\"emissiveFactor\":[1,0.5,0]},"
        "{\"name\":\"huge\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[1e308,-1e308,0.5,1e308],"
        "\"metallicFactor\":1e308,\"roughnessFactor\":-1e308},\"emissiveFactor\":[1e308,0,0]},"
        "{\"name\":\"badtex\",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":5}},"
        "\"normalTexture\":{\"index\":-3},\"emissiveTexture\":{\"index\":1e30}},"
        "{},{}]";
    Import im(b.Build(members));
    ASSERT_EQ(im.result, 0) << (im.importer.errors.empty()
                                    ? std::string()
                                    : KSystem::KString(im.importer.errors[0].c_str()).ToMultiByte().GetBuffer());
    const K3DSurfaceAttribute &red = Face(im, L"red");
    // Without a texture there is nothing to multiply, so the base colour (1, 0, 0) goes into the
    // additive part and the multiplier is 0.
    EXPECT_EQ(red.colorBase.rgbMul & 0xFFFFFF, 0u);
    EXPECT_EQ(red.colorBase.rgbAdd, 0xFF0000u);
    EXPECT_EQ(red.nDiffusion, 256);
    EXPECT_NE(red.flagsShading & shadingMethodGouraud, 0u);
    EXPECT_NE(red.flagsShading & shadingSingleSidePlane, 0u);
    EXPECT_EQ(red.flagsShading & shadingTextureMapping, 0u);

    const K3DSurfaceAttribute &tex = Face(im, L"tex");
    // With a texture the roles swap: the factor (1, 1, 1) becomes the multiplier and nothing is
    // added.
    EXPECT_EQ(tex.colorBase.rgbMul, 0xFFFFFFu);
    EXPECT_EQ(tex.colorBase.rgbAdd, 0u);
    // These values run to 256, not 255: alpha 0.5 and roughness 0.5 give 128. The metallic factor
    // 1.2 is cut to 1 first and gives 256 for both specular and reflection.
    EXPECT_EQ(tex.nTransparency, 128);
    EXPECT_EQ(tex.nSpecular, 256);
    EXPECT_EQ(tex.nReflection, 256);
    EXPECT_EQ(tex.nSpecularSize, 128);
    EXPECT_NE(tex.flagsShading & shadingTextureMapping, 0u);
    // The scale is the texture's size in pixels, 256 by 128.
    EXPECT_EQ(im.importer.GetMaterials()[1].fpScaleU, 256.0f);
    EXPECT_EQ(im.importer.GetMaterials()[1].fpScaleV, 128.0f);

    K3DMaterial *pSlots = im.model.GetMaterialLibrary()->GetMaterial(L"slots");
    ASSERT_NE(pSlots, nullptr);
    // Textures fill the slots in the order base colour, emissive, normal, without gaps. This
    // material has no base texture, so the emissive one moves up to slot 0. Its application is 0
    // because the glTF emissive factor is (0, 0, 0) when left out.
    EXPECT_EQ(pSlots->GetTextureFlags(0), 3u);
    EXPECT_EQ(pSlots->GetTextureApplication(0), 0.0f);
    EXPECT_EQ(pSlots->GetTextureFlags(1), 2u);
    EXPECT_NE(pSlots->FaceAttribute().flagsShading & shadingLuminousTexture, 0u);
    EXPECT_NE(pSlots->FaceAttribute().flagsShading & shadingNormalTexture, 0u);
    K3DMaterial *pSlots2 = im.model.GetMaterialLibrary()->GetMaterial(L"slots2");
    ASSERT_NE(pSlots2, nullptr);
    EXPECT_EQ(pSlots2->GetTextureFlags(0), 0u);
    EXPECT_EQ(pSlots2->GetTextureFlags(1), 3u);
    // The emissive factor (1, 0.5, 0) becomes the bytes 255, 128 and 0, and the application is
    // their mean as a fraction: 383 / (3 * 255), about 0.50.
    EXPECT_FLOAT_EQ(pSlots2->GetTextureApplication(1), (255.0f + 128.0f) / 765.0f);
    EXPECT_EQ(pSlots2->GetTextureFlags(2), 2u);

    // Factors whose product with 255 overflows: clamped before rounding.
    const K3DSurfaceAttribute &huge = Face(im, L"huge");
    // 1e308 is cut to 1 and gives FF, -1e308 is cut to 0 and gives 00, and 0.5 gives 127.5,
    // rounded up to 80 in hex.
    EXPECT_EQ(huge.colorBase.rgbAdd, 0xFF0080u);
    EXPECT_EQ(huge.colorBase.rgbMul & 0xFFFFFF, 0u);
    EXPECT_EQ(huge.nSpecular, 256);
    EXPECT_EQ(huge.nSpecularSize, 0);

    // Texture indices out of range are ignored.
    const K3DSurfaceAttribute &bad = Face(im, L"badtex");
    EXPECT_EQ(bad.flagsShading & (shadingTextureMapping | shadingNormalTexture | shadingLuminousTexture), 0u);
    // The two materials without a name get the default name, numbered from the second on like
    // bones and images.
    EXPECT_NE(im.model.GetMaterialLibrary()->GetMaterial(L"material"), nullptr);
    EXPECT_NE(im.model.GetMaterialLibrary()->GetMaterial(L"material1"), nullptr);
}

TEST(GltfImporterTest, ColorFromNumbers)
{
    const double four[] = {1, 0.5, 0, 0.25};
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity is cut to 1 and minus infinity to 0, NaN counts as 0, and an alpha of 2 is cut to
    // 1, which together gives FF, FF, 00, 00 in the order alpha, red, green, blue.
    const double odd[] = {inf, -inf, kNaN, 2};
    struct Case
    {
        const double *p;
        uint32_t n;
        uint32_t expected;
    } cases[] = {
        {four, 4, 0x40FF8000u}, {four, 3, 0xFFFF8000u},    {four + 1, 2, 0xFF808080u},
        {four, 1, 0xFFFFFFFFu}, {nullptr, 0, 0x12345678u}, {odd, 4, 0xFFFF0000u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(K3DModelGLTFImporter::ColorFromNumbers(c.p, c.n, 0x12345678u), c.expected) << c.n;
}

TEST(GltfImporterTest, ExternalFilesOnlyInsideTheFolder)
{
    const std::wstring folder = TempFolder(L"gltf_files_");
    const Bytes png = Png(1, 1, 2, Samples(1, {1, 2, 3}));
    WriteFile(folder + L"\\inside.png", png);
    // The 36 bytes match the byteLength that the JSON text below states for this buffer.
    WriteFile(folder + L"\\data.bin", Bytes(36, 0));
    // A file beside the folder, which "../" would reach.
    const std::wstring outside = folder + L"_outside.png";
    WriteFile(outside, png);
    // Only the part after the last backslash is wanted, since the JSON reaches the file through
    // "../" from the model's folder.
    const std::string outsideName =
        KSystem::KString(outside.substr(outside.find_last_of(L'\\') + 1).c_str()).ToMultiByte().GetBuffer();
    // Besides the plain name there are three that must not load: one that climbs out of the
    // folder, one whose %25 decodes to a percent sign and so spells %TEMP%, and one with a drive
    // letter but no slash after it.
    const std::string text = "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"uri\":\"data.bin\",\"byteLength\":36}],"
                             "\"images\":[{\"uri\":\"inside.png\"},{\"uri\":\"../" +
                             outsideName +
                             "\"},"
                             "{\"uri\":\"%25TEMP%25/inside.png\"},{\"uri\":\"C:inside.png\"}]}";
    WriteFile(folder + L"\\model.gltf", Bytes(text.begin(), text.end()));
    CollectingImporter importer;
    // The load succeeds although three of the images are refused; a missing image does not end the
    // parse, while a missing buffer does, as the last part shows.
    ASSERT_EQ(importer.LoadTextFile((folder + L"\\model.gltf").c_str()), 0);
    int32_t w = 0, h = 0, c = 0;
    ASSERT_TRUE(importer.GetDocumentImage(0, w, h, c));
    EXPECT_EQ(w, 1);
    EXPECT_EQ(c, 3);
    // A refused image still has its entry, so the call returns true with a width of 0. Only an
    // index past the list, 4 here, returns false.
    for (uint32_t i = 1; i < 4; ++i)
    {
        ASSERT_TRUE(importer.GetDocumentImage(i, w, h, c));
        EXPECT_EQ(w, 0) << i;
    }
    EXPECT_FALSE(importer.GetDocumentImage(4, w, h, c));
    EXPECT_EQ(importer.GetDocumentBufferSize(0), 36u);

    // From memory even the plain name is refused: the buffer fails the parse.
    CollectingImporter fromMemory;
    // The container has no binary chunk, so the buffer's bytes could only come from the named
    // file.
    const Bytes glb = GlbBuilder::Glb("{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"uri\":\"data.bin\","
                                      "\"byteLength\":36}]}",
                                      Bytes());
    EXPECT_EQ(fromMemory.LoadFromMemory(glb.data(), glb.size()), 1);
    EXPECT_FALSE(fromMemory.errors.empty());
    DeleteFileW(outside.c_str());
    // The folder can be removed only when it is empty, so each file written into it has to be
    // listed here.
    for (const wchar_t *pwsz : {L"\\inside.png", L"\\data.bin", L"\\model.gltf"})
        DeleteFileW((folder + pwsz).c_str());
    RemoveDirectoryW(folder.c_str());
}
