// The XML model file's reader: the document, textures, materials, meshes,
// mesh groups, morph meshes, divisions, bones and the other sections.
#include "threed/formats/k3d_std_xml_model_loader.h"

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/formats/k3d_model_builder.h"
#include "threed/formats/k3d_model_file_limits.h"
#include "threed/formats/k3d_xml_model_tables.h"
#include "threed/formats/k3d_xml_number_lists.h"
#include "threed/model/k3d_material.h"

#include <cstring>

// Rebuilds a model buffer from an XML document: the file is parsed, its "model" element found, and
// one section reader after another run until the first nonzero result. The order carries meaning:
// materials are given the texture library, meshes look their material up by name, and morph
// targets and bone weights name meshes by index. Section readers turn text blocks into arrays
// through shared helpers, check counts and indices, and then hand the arrays to the model. A
// failure undoes nothing, so sections read before it stay in the model. The two model buffer
// methods at the end run the bone readers alone on an element they are given.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DStdXMLModelLoader, KovaraGL::K3DModelLoaderInterface)

namespace KovaraGL {

using KSystem::KXMLDocument;

namespace {

// Extended values per vertex a file may ask for.
constexpr uint64_t kMaxExtendWidth = 64;

// The text of a data block: an attribute of that name, else the text of a
// child element of that name (an empty element: an empty block, as the
// writer leaves a list of no values); null when neither is there.
const wchar_t *BlockText(KXMLDocument &element, const wchar_t *pwszName)
{
    KSystem::KString *pText = element.GetValueByPath(pwszName);
    if (pText == nullptr)
        return element.GetChild(pwszName) != nullptr ? L"" : nullptr;
    // A string without a buffer becomes "", so null keeps a single meaning for the callers: the
    // block is absent. Several of them leave out a whole vertex attribute on that sign.
    return pText->GetBuffer() != nullptr ? pText->GetBuffer() : L"";
}

// n values of the block into a zeroed array of that many; false without
// memory.  Absent blocks leave the array empty.
bool ReadFloats(KXMLDocument &element, const wchar_t *pwszName, uint64_t n, KSystem::KArray<float> &values)
{
    const wchar_t *pwszText = BlockText(element, pwszName);
    if (pwszText == nullptr)
        return true;
    if (values.Resize(static_cast<uint32_t>(n)) != 0)
        return false;
    // Zeroed before parsing because the text may hold fewer than n numbers: with n = 6 and four
    // numbers in the text, the last two elements stay 0.
    for (uint32_t i = 0; i < n; ++i)
        values[i] = 0.0f;
    ReadFloatList(pwszText, values.GetBuffer(), static_cast<uint32_t>(n));
    return true;
}

// The integer counterpart of ReadFloats, in hexadecimal when bHex is set. True also covers an
// absent block, which leaves the array empty and pRead unwritten, so a caller that passes pRead
// must set its counter to 0 first.
bool ReadWords(KXMLDocument &element, const wchar_t *pwszName, uint64_t n, KSystem::KArray<uint32_t> &values, bool bHex,
               uint32_t *pRead = nullptr)
{
    const wchar_t *pwszText = BlockText(element, pwszName);
    if (pwszText == nullptr)
        return true;
    if (values.Resize(static_cast<uint32_t>(n)) != 0)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        values[i] = 0;
    const uint32_t nRead = bHex ? ReadHexList(pwszText, values.GetBuffer(), static_cast<uint32_t>(n))
                                : ReadIntegerList(pwszText, values.GetBuffer(), static_cast<uint32_t>(n));
    if (pRead != nullptr)
        *pRead = nRead;
    return true;
}

// Three reals per vertex as positions or normals (the fourth 0); an absent
// block leaves the array empty unless bAlways (positions: all zero).
bool ReadVectors(KXMLDocument &element, const wchar_t *pwszName, uint32_t n, KSystem::KArray<K3DFloatVector4> &out,
                 bool bAlways = false)
{
    if (BlockText(element, pwszName) == nullptr && !bAlways)
        return true;
    KSystem::KArray<float> values;
    // The count is multiplied in 64 bits. With bAlways and no block, ReadFloats succeeds with an
    // empty array, and the length test in the loop then yields default vectors instead of indexing
    // it. For n = 2 the numbers 1 to 6 become (1, 2, 3, 0) and (4, 5, 6, 0).
    if (!ReadFloats(element, pwszName, 3ull * n, values) || out.Resize(n) != 0)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        out[i] = values.GetLength() != 0 ? K3DFloatVector4(values[3 * i], values[3 * i + 1], values[3 * i + 2], 0.0)
                                         : K3DFloatVector4();
    return true;
}

bool ReadPairs(KXMLDocument &element, const wchar_t *pwszName, uint32_t n, KSystem::KArray<K2DFloatVector> &out)
{
    KSystem::KArray<float> values;
    if (!ReadFloats(element, pwszName, 2ull * n, values))
        return false;
    // ReadFloats also answers true for an absent block and leaves values empty. Without this
    // second look the loop below would index an empty array, and out would gain n elements for an
    // attribute the file does not have.
    if (BlockText(element, pwszName) == nullptr)
        return true;
    if (out.Resize(n) != 0)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        out[i] = K2DFloatVector(values[2 * i], values[2 * i + 1]);
    return true;
}

// Two hexadecimal words per vertex make one Color3D: vertex 3 takes words 6 and 7. An absent block
// is success with out left empty, as in ReadPairs.
bool ReadColors(KXMLDocument &element, const wchar_t *pwszName, uint32_t n, KSystem::KArray<Color3D> &out)
{
    KSystem::KArray<uint32_t> words;
    if (!ReadWords(element, pwszName, 2ull * n, words, true))
        return false;
    if (BlockText(element, pwszName) == nullptr)
        return true;
    if (out.Resize(n) != 0)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        out[i] = Color3D(words[2 * i], words[2 * i + 1]);
    return true;
}

// Passes an attribute whose block was absent to the model's Add calls as a null pointer, not as a
// pointer to an array of no elements.
template <class T> const T *OrNull(const KSystem::KArray<T> &array)
{
    return array.GetLength() != 0 ? array.GetBuffer() : nullptr;
}

// An empty list passes, which is how absent index blocks get through. With n = 0 even index 0
// fails.
bool IndicesBelow(const KSystem::KArray<uint32_t> &indices, uint32_t n)
{
    for (uint32_t i = 0; i < indices.GetLength(); ++i)
        if (indices[i] >= n)
            return false;
    return true;
}

// All integers of a list of unknown length (at most one per two units).
bool ReadAllIntegers(const wchar_t *pwszText, KSystem::KArray<uint32_t> &values)
{
    if (pwszText == nullptr)
        return true;
    // Numbers need a separator between them, so "1 2 3" with its 5 units gives room for (5 + 1) /
    // 2 = 3. The array is sized for that upper bound and cut to the count really parsed
    // afterwards.
    const uint32_t nMost = (KSystem::KString::TextLength(pwszText) + 1) / 2;
    if (values.Resize(nMost) != 0)
        return false;
    const uint32_t nRead = nMost != 0 ? ReadIntegerList(pwszText, values.GetBuffer(), nMost) : 0;
    values.Resize(nRead);
    return true;
}

// The format must hold exactly one narrow %s. Null text is traced as an empty string, so callers
// can pass the buffer of an attribute that was missing.
void TraceText(const char *pszFormat, const wchar_t *pwszText)
{
    KSystem::KArray<char> ansi;
    KSystem::Trace(pszFormat, KSystem::KString(pwszText != nullptr ? pwszText : L"").ToMultiByte(ansi));
}

} // namespace

K3DStdXMLModelLoader::~K3DStdXMLModelLoader() {}

bool K3DStdXMLModelLoader::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return pwszExtension != nullptr && KSystem::KString::CompareNoCaseText(pwszExtension, L"xmlmdf") == 0;
}

bool K3DStdXMLModelLoader::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return pwszMIMEType != nullptr && KSystem::KString::CompareNoCaseText(pwszMIMEType, L"application/x-xmlmdf") == 0;
}

// A null file, a failed parse or a document without a "model" element fails before the model is
// touched. The parsed tree is a local and dies on return, so nothing kept in the model may point
// into it. The file is passed on because textures are opened through it.
int K3DStdXMLModelLoader::LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *pFile)
{
    if (pFile == nullptr)
        return KSystem::statusFailed;
    KXMLDocument document;
    if (document.ReadDocument(*pFile, nullptr) != 0)
        return KSystem::statusFailed;
    KXMLDocument *pModel = document.GetChild(L"model");
    if (pModel == nullptr)
        return KSystem::statusFailed;
    return ReadModel(model, *pModel, pFile);
}

int K3DStdXMLModelLoader::ReadModel(K3DModelBuffer &model, KXMLDocument &element, KSystem::KFileInterface *pFile)
{
    int nResult = 0;
    // Read ahead of the table because its reader alone takes the file as well, which the shared
    // member pointer type has no room for. Its result is examined by the first pass of the loop
    // below.
    if (KXMLDocument *pSection = element.GetChild(L"textures"))
        nResult = ReadTextures(model, *pSection, pFile);
    typedef int (K3DStdXMLModelLoader::*Reader)(K3DModelBuffer &, KXMLDocument &);
    // The table's order is the order of reading, whatever the order in the document. Materials
    // must precede meshes, and meshes must precede morph meshes and bones, which address them by
    // index. A new section belongs after all those it refers to.
    static const struct
    {
        const wchar_t *pwszTag;
        Reader reader;
    } sections[] = {
        {L"materials", &K3DStdXMLModelLoader::ReadMaterials},
        {L"meshs", &K3DStdXMLModelLoader::ReadMeshes},
        {L"mesh_group", &K3DStdXMLModelLoader::ReadMeshGroups},
        {L"morph_meshs", &K3DStdXMLModelLoader::ReadMorphMeshes},
        {L"mesh_div", &K3DStdXMLModelLoader::ReadMeshDivisions},
        {L"bones", &K3DStdXMLModelLoader::ReadBones},
        {L"markers", &K3DStdXMLModelLoader::ReadMarkers},
        {L"cloth_entries", &K3DStdXMLModelLoader::ReadClothEntries},
        {L"poses", &K3DStdXMLModelLoader::ReadPoses},
    };
    for (const auto &section : sections)
    {
        // Tested at the head so that a failed textures section stops the first table entry too.
        // The result of the last entry is caught by the test after the loop.
        if (nResult != 0)
            return nResult;
        if (KXMLDocument *pSection = element.GetChild(section.pwszTag))
            nResult = (this->*section.reader)(model, *pSection);
    }
    if (nResult != 0)
        return nResult;
    // An absent section leaves the buffer's present meta information alone. A present one replaces
    // it whole: the old content is removed first so that entries of an earlier model do not mix
    // with the new. The scene section below follows the same rule.
    if (KXMLDocument *pMeta = element.GetChild(L"meta_info"))
    {
        model.GetMetaInformation().RemoveAll();
        if (model.GetMetaInformation().CopyFrom(*pMeta) != 0)
            return KSystem::statusFailed;
    }
    if (KXMLDocument *pScene = element.GetChild(L"scene"))
    {
        model.GetSceneInformation().RemoveAll();
        if (model.GetSceneInformation().CopyFrom(*pScene) != 0)
            return KSystem::statusFailed;
    }
    // Every child is handed on, whatever its node type or tag, so a reader of extensions must do
    // its own filtering. The first nonzero answer ends the load and becomes its result.
    if (KXMLDocument *pExtensions = element.GetChild(L"extensions"))
        for (uint32_t i = 0; i < pExtensions->GetChildCount(); ++i)
            if (const int nExtension = ReadExtension(model, *pExtensions->GetChildAt(i)))
                return nExtension;
    return 0;
}

// Answers 0 without looking at the child, so extensions are passed over and do not stop a load.
int K3DStdXMLModelLoader::ReadExtension(K3DModelBuffer &, KXMLDocument &)
{
    return 0;
}

// Textures -----------------------------------------------------------------------------

bool K3DStdXMLModelLoader::IsConfinedPath(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || pwszPath[0] == 0 || pwszPath[0] == L'/' || pwszPath[0] == L'\\')
        return false;
    // A ':' is a drive, a scheme or a stream name; ".." climbs out.
    const wchar_t *pSegment = pwszPath;
    // Walks the path segment by segment, treating the terminator as one more separator so that a
    // final ".." is caught too. "tex/../a.png" is refused at its second segment, while
    // "a..b/c.png" passes because only a segment that is exactly ".." counts.
    for (const wchar_t *p = pwszPath;; ++p)
    {
        if (*p == L':')
            return false;
        if (*p == 0 || *p == L'/' || *p == L'\\')
        {
            if (p - pSegment == 2 && pSegment[0] == L'.' && pSegment[1] == L'.')
                return false;
            if (*p == 0)
                return true;
            pSegment = p + 1;
        }
    }
}

// Asks the model's own file first and turns to the default environment only when that gives
// nothing. Null means neither could open the path. The caller owns the returned file and must
// delete it. The path is not examined here, so it has to pass IsConfinedPath beforehand, as
// ReadTextures sees to.
KSystem::KFileInterface *K3DStdXMLModelLoader::OpenTexture(KSystem::KFileInterface *pFile, const wchar_t *pwszPath)
{
    const int nFlags = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;
    KSystem::KFileInterface *pTexture = pFile != nullptr ? pFile->OpenFile(pwszPath, nFlags) : nullptr;
    KSystem::KEnvironmentInterface *pEnvironment = KSystem::KEnvironmentInterface::GetDefault();
    if (pTexture == nullptr && pEnvironment != nullptr)
        pTexture = pEnvironment->OpenFile(pwszPath, nFlags);
    return pTexture;
}

int K3DStdXMLModelLoader::ReadTextures(K3DModelBuffer &model, KXMLDocument &element, KSystem::KFileInterface *pFile)
{
    K3DTextureLibrary &textures = model.GetSourceModel().GetTextureLibrary();
    for (uint32_t i = 0; i < element.GetChildCount(); ++i)
    {
        KXMLDocument &image = *element.GetChildAt(i);
        if (image.GetNodeType() != KXMLDocument::nodeElement || image.GetTag() != KSystem::KString(L"image"))
            continue;
        const KSystem::KString id = image.GetAttrString(L"id", L"");
        const KSystem::KString src = image.GetAttrString(L"src", L"");
        const KSystem::KString mime = image.GetAttrString(L"mime", L"");
        // A path that is not confined is never opened. It takes the same way out as a file that
        // cannot be opened, with the same trace, and either one fails the whole section instead of
        // skipping the image.
        KSystem::KFileInterface *pTexture =
            IsConfinedPath(src.GetBuffer()) ? OpenTexture(pFile, src.GetBuffer()) : nullptr;
        if (pTexture == nullptr)
        {
            TraceText("falied to open '%s' for texture.\n", src.GetBuffer());
            return KSystem::statusFailed;
        }
        KGLImage *pImage = new KGLImage;
        const int nRead = pImage != nullptr
                              ? pImage->ReadImage(pTexture, mime.GetLength() != 0 ? mime.GetBuffer() : nullptr)
                              : KSystem::statusFailed;
        // Released before the result is looked at, so success and failure both free the file.
        delete pTexture;
        if (nRead != 0)
        {
            TraceText("falied to read '%s' for texture.\n", src.GetBuffer());
            delete pImage;
            return KSystem::statusFailed;
        }
        pImage->NormalizeToTexture(0);
        // A texture of the name is replaced: removed, then the new one put.
        const wchar_t *pwszId = id.GetBuffer() != nullptr ? id.GetBuffer() : L"";
        textures.RemoveTexture(pwszId);
        // On success the library keeps the image; on a nonzero answer it is still ours to delete.
        // Of several images with the same id the last one stays, and images without an id all
        // share the name "".
        if (textures.SetTexture(pwszId, pImage) != 0)
        {
            delete pImage;
            return KSystem::statusFailed;
        }
    }
    return 0;
}

int K3DStdXMLModelLoader::ReadMaterials(K3DModelBuffer &model, KXMLDocument &element)
{
    K3DModelBuffer &source = model.GetSourceModel();
    // The texture library is passed along with the element, which is why the textures section has
    // to be read before this one.
    return source.GetMaterialLibrary()->ReadXML(&element, &source.GetTextureLibrary());
}

// Meshes -------------------------------------------------------------------------------

int K3DStdXMLModelLoader::ReadMeshes(K3DModelBuffer &model, KXMLDocument &element)
{
    K3DMaterialLibrary *pMaterials = model.GetSourceModel().GetMaterialLibrary();
    for (uint32_t m = 0; m < element.GetChildCount(); ++m)
    {
        KXMLDocument &mesh = *element.GetChildAt(m);
        if (mesh.GetNodeType() != KXMLDocument::nodeElement)
            continue;
        const KSystem::KString &tag = mesh.GetTag();
        const bool bStrip = tag == KSystem::KString(L"triangle_strip");
        const bool bList = tag == KSystem::KString(L"indexed_triangle_list");
        // Elements with other tags are passed over and take no mesh index. Only these three tags
        // append a mesh, in document order.
        if (!bStrip && !bList && tag != KSystem::KString(L"primitive"))
            continue;
        const KSystem::KString materialName = mesh.GetAttrString(L"material", L"");
        K3DMaterial *pMaterial =
            pMaterials->GetMaterial(materialName.GetBuffer() != nullptr ? materialName.GetBuffer() : L"");
        // An unknown material fails the load. Leaving the mesh out would move every later mesh
        // down by one, and the morph targets and weight maps that name meshes by index would then
        // reach the wrong ones.
        if (pMaterial == nullptr)
        {
            TraceText("not found '%s' material.\n", materialName.GetBuffer());
            return KSystem::statusFailed;
        }
        const int64_t nPolygons = mesh.GetAttrInteger(L"polygons", 0);
        const int64_t nVerticesText = mesh.GetAttrInteger(L"vertics", 0);
        const int64_t nWidthText = mesh.GetAttrInteger(L"ex_attr_count", 0);
        // The two triangle tags imply their kind, 4 for the indexed list and 5 for the strip. Only
        // "primitive" reads it from its attribute, with 4 when that is missing.
        const int32_t nKind = bList ? 4
                              : bStrip
                                  ? 5
                                  : static_cast<int32_t>(mesh.GetAttrEnum(L"primitive_type", k3dXMLPrimitiveTypes, 4));
        // Index count per primitive: 1 for kind 0, 2 for kind 2, and 3 for the others. Ten
        // primitives of kind 2 thus ask for 20 indices and ten of kind 4 for 30. A strip also gets
        // 3, but reads no index list, so for it the value matters only in the bounds test.
        const uint64_t nPerPrimitive = nKind == 0 ? 1 : nKind == 2 ? 2 : 3;
        // Counts beyond the bounds would ask for gigabytes or wrap in 32 bits.
        if (nPolygons < 0 || nVerticesText < 0 || nWidthText < 0 ||
            static_cast<uint64_t>(nVerticesText) > k3dMaxFileMeshVertices ||
            static_cast<uint64_t>(nWidthText) > kMaxExtendWidth ||
            static_cast<uint64_t>(nPolygons) * nPerPrimitive > k3dMaxFileMeshIndices)
        {
            TraceText("invalid mesh data in '%s'.\n", materialName.GetBuffer());
            return KSystem::statusFailed;
        }
        const uint32_t nP = static_cast<uint32_t>(nPolygons), nV = static_cast<uint32_t>(nVerticesText);
        const uint32_t nX = static_cast<uint32_t>(nWidthText);
        const uint64_t nIndices = nPerPrimitive * nP;
        KSystem::KArray<K3DFloatVector4> vertices, normals;
        KSystem::KArray<K2DFloatVector> uvs;
        KSystem::KArray<Color3D> colors;
        KSystem::KArray<uint32_t> indices, extended, subIndices[4];
        KSystem::KArray<float> extendedFloats;
        // Preset to 0 because ReadWords does not write the counter when the block is absent.
        uint32_t nSubRead[4] = {};
        // False here means that memory ran out, not that a block was missing: absent blocks count
        // as success and leave their arrays empty. Only positions are filled in regardless, with
        // zeros. A strip skips the index list, since its vertices are taken in order.
        bool bMemory = ReadVectors(mesh, L"vertex", nV, vertices, true) && ReadVectors(mesh, L"normal", nV, normals) &&
                       ReadPairs(mesh, L"uv_map", nV, uvs) && ReadColors(mesh, L"color_map", nV, colors) &&
                       ReadFloats(mesh, L"ex_attr_elements", static_cast<uint64_t>(nX) * nV, extendedFloats) &&
                       (bStrip || ReadWords(mesh, L"indexed_list", nIndices, indices, false));
        // Up to four further triangle lists, each in a block of its own: k = 0 reads
        // "indexed_list1" and k = 3 reads "indexed_list4". Each has room for 3 * nP indices and
        // may hold fewer, so the count really parsed is kept for the update further down.
        for (uint32_t k = 0; bMemory && !bStrip && k < 4; ++k)
        {
            const wchar_t name[] = {
                L'i', L'n', L'd', L'e', L'x', L'e', L'd', L'_', L'l', L'i', L's', L't', static_cast<wchar_t>(L'1' + k),
                0};
            bMemory = ReadWords(mesh, name, 3ull * nP, subIndices[k], false, &nSubRead[k]);
        }
        if (!bMemory)
            return KSystem::statusFailed;
        // One index at or past the vertex count in any list fails the load. The zeros that pad a
        // short list are checked as well, so a mesh with polygons but no vertices is refused here
        // when it has an index block.
        bool bSound = IndicesBelow(indices, nV);
        for (const KSystem::KArray<uint32_t> &sub : subIndices)
            bSound = bSound && IndicesBelow(sub, nV);
        if (!bSound)
        {
            TraceText("invalid mesh data in '%s'.\n", materialName.GetBuffer());
            return KSystem::statusFailed;
        }
        // Taken before the mesh is added. It serves both to check that exactly one mesh was
        // appended and to address that mesh in the calls that follow.
        const uint32_t iMesh = model.GetMeshCount();
        int32_t nAdded;
        if (bStrip)
        {
            // In a strip each triangle after the first adds one vertex, so nP triangles use nP +
            // 2: four triangles need 6 vertices. The sum is made in 64 bits so that it cannot
            // wrap. Even a strip of no polygons must bring 2 vertices.
            if (static_cast<uint64_t>(nV) < static_cast<uint64_t>(nP) + 2)
                return KSystem::statusFailed;
            nAdded = model.AddTriangleStrip(pMaterial, 0, nP, OrNull(vertices), OrNull(normals), OrNull(uvs),
                                            OrNull(colors));
        }
        else
        {
            // ReadWords lets an absent block pass, so the demand for one is made here. An empty
            // block satisfies it, and the missing indices are then read as 0.
            if (BlockText(mesh, L"indexed_list") == nullptr)
                return KSystem::statusFailed;
            // The two calls count in different units. The triangle list is given the number of
            // polygons, the primitive list the number of indices: for ten triangles that is 10
            // against 30.
            if (bList)
                nAdded = model.AddIndexedTriangleList(pMaterial, 0, nP, nV, OrNull(vertices), OrNull(normals),
                                                      OrNull(uvs), OrNull(colors), OrNull(indices));
            else
                nAdded = model.AddIndexedPrimitiveList(pMaterial, 0, nKind, static_cast<uint32_t>(nIndices), nV,
                                                       OrNull(vertices), OrNull(normals), OrNull(uvs), OrNull(colors),
                                                       OrNull(indices));
        }
        if (nAdded != 0 || model.GetMeshCount() != iMesh + 1)
        {
            TraceText("invalid mesh data in '%s'.\n", materialName.GetBuffer());
            return KSystem::statusFailed;
        }
        if (!bStrip)
        {
            // Only whole triangles are passed on: 7 parsed indices give 7 / 3 = 2 triangles and
            // the last index is dropped. Lists that were absent or hold fewer than 3 numbers are
            // not set at all.
            for (uint32_t k = 0; k < 4; ++k)
                if (subIndices[k].GetLength() != 0 && nSubRead[k] / 3 != 0)
                    model.UpdateSubIndexedTriangleList(iMesh, k, 0, nSubRead[k] / 3, subIndices[k].GetBuffer());
            model.SetSubMeshDensity(iMesh, static_cast<float>(mesh.GetAttrReal(L"sub_mesh_density", 4.0)), -1);
        }
        // With a width given but no element block the float array is empty, the length test fails
        // and the mesh gets no extended attributes.
        if (nX != 0 && extendedFloats.GetLength() >= static_cast<uint64_t>(nX) * nV)
        {
            if (extended.Resize(extendedFloats.GetLength()) != 0)
                return KSystem::statusFailed;
            // The model takes these values as 32-bit words, so the bits of each float are copied
            // and not its value: 1.0 becomes 0x3F800000. A plain assignment would convert it to
            // the integer 1.
            for (uint32_t i = 0; i < extendedFloats.GetLength(); ++i)
                std::memcpy(&extended[i], &extendedFloats[i], sizeof(float));
            model.SetExtendVertexAttribute(iMesh, nX, nV, extended.GetBuffer());
        }
    }
    return 0;
}

int K3DStdXMLModelLoader::ReadMeshGroups(K3DModelBuffer &model, KXMLDocument &element)
{
    K3DModelBuffer &source = model.GetSourceModel();
    for (uint32_t i = 0; i < element.GetChildCount(); ++i)
    {
        KXMLDocument &item = *element.GetChildAt(i);
        if (item.GetNodeType() != KXMLDocument::nodeElement || item.GetTag() != KSystem::KString(L"group_item"))
            continue;
        const KSystem::KString id = item.GetAttrString(L"id", L"");
        // The id is the key under which the group is kept, so an item without one is passed over
        // and does not fail the section.
        if (id.GetLength() == 0)
            continue;
        K3DMeshGroupRecord group;
        group.m_firstMesh = static_cast<int32_t>(item.GetAttrInteger(L"first_mesh", 0));
        group.m_meshCount = static_cast<int32_t>(item.GetAttrInteger(L"mesh_count", 0));
        group.m_center[0] = item.GetAttrReal(L"center_x", 0);
        group.m_center[1] = item.GetAttrReal(L"center_y", 0);
        group.m_center[2] = item.GetAttrReal(L"center_z", 0);
        if (source.InsertMeshGroup(id.GetBuffer(), group) < 0)
            return KSystem::statusFailed;
    }
    return 0;
}

// Morph meshes and divisions -----------------------------------------------------------

int K3DStdXMLModelLoader::ReadMorphMeshes(K3DModelBuffer &model, KXMLDocument &element)
{
    for (uint32_t c = 0; c < element.GetChildCount(); ++c)
    {
        KXMLDocument &mesh = *element.GetChildAt(c);
        if (mesh.GetNodeType() != KXMLDocument::nodeElement || mesh.GetTag() != KSystem::KString(L"mesh"))
            continue;
        const KSystem::KString id = mesh.GetAttrString(L"id", L"");
        if (id.GetLength() == 0)
            continue;
        const int64_t nText = mesh.GetAttrInteger(L"vertics", 0);
        // An oversized or negative count leaves out only this morph mesh, unlike in ReadMeshes
        // where it fails the load. Morph meshes are known by name, so a missing one does not shift
        // the others.
        if (nText < 0 || static_cast<uint64_t>(nText) > k3dMaxFileMeshVertices)
        {
            TraceText("K3DStdXMLModelLoader: morph mesh '%s' has too many vertices; left out.\n", id.GetBuffer());
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(nText);
        K3DModelBuffer::MorphMesh *pMorph = new K3DModelBuffer::MorphMesh;
        if (pMorph == nullptr)
            return KSystem::statusFailed;
        pMorph->m_nVertices = n;
        KSystem::KArray<float> weights;
        bool bMemory =
            ReadVectors(mesh, L"vertex", n, pMorph->m_vertices, true) &&
            ReadVectors(mesh, L"normal", n, pMorph->m_normals) && ReadPairs(mesh, L"uv_map", n, pMorph->m_uvMap) &&
            ReadColors(mesh, L"color_map", n, pMorph->m_colorMap) && ReadFloats(mesh, L"weight_map", n, weights);
        // An absent "weight_map" leaves the list empty, so the loop does not run and the morph
        // mesh has no weights, as opposed to weights of 0.
        for (uint32_t i = 0; bMemory && i < weights.GetLength(); ++i)
            bMemory = pMorph->m_weights.Add(weights[i]) >= 0;
        KSystem::KArray<uint32_t> targets;
        // The file gives no count for the target meshes, hence the reader that sizes its array
        // from the text.
        bMemory = bMemory && ReadAllIntegers(BlockText(mesh, L"rel_mesh"), targets);
        if (!bMemory)
        {
            delete pMorph;
            return KSystem::statusFailed;
        }
        if (model.SetMorphMesh(id.GetBuffer(), pMorph) == nullptr)
            return KSystem::statusFailed;
        // Only a mesh of the same vertex count takes the target: morphing
        // walks both arrays together.
        for (uint32_t i = 0; i < targets.GetLength(); ++i)
        {
            // The index comes straight from the file and is compared with the mesh count before it
            // is used. A target that names no mesh is skipped, and the remaining targets are still
            // tried.
            K3DModelBuffer::MeshRecord *pRecord =
                targets[i] < model.GetMeshCount() ? model.GetMeshRecordAt(targets[i]) : nullptr;
            if (pRecord == nullptr)
                continue;
            if (pRecord->m_nVertices != n)
            {
                KSystem::Trace("K3DStdXMLModelLoader: mesh %u of %u vertices cannot take a morph target of %u.\n",
                               targets[i], pRecord->m_nVertices, n);
                continue;
            }
            // Each target mesh gets its own copy of the name, since the list it joins keeps the
            // pointer. Only a copy that could not be added is deleted here.
            KSystem::KString *pCopy = new KSystem::KString(id);
            if (pCopy == nullptr || pRecord->m_morphTargetNames.Add(pCopy) < 0)
            {
                delete pCopy;
                return KSystem::statusFailed;
            }
        }
    }
    // Done once, after the last mesh has received its target names. A failure above returns
    // without coming here.
    model.ApplyMorphMeshes();
    return 0;
}

namespace {

// The "morph_target" of every "entry" child appended to the names.
bool ReadEntries(KXMLDocument &element, KSystem::KObjectArray<KSystem::KString> &names)
{
    // Names are kept in document order and repeated ones are not merged. An entry without a
    // "morph_target" attribute is passed over.
    for (uint32_t i = 0; i < element.GetChildCount(); ++i)
    {
        KXMLDocument &entry = *element.GetChildAt(i);
        if (entry.GetNodeType() != KXMLDocument::nodeElement || entry.GetTag() != KSystem::KString(L"entry") ||
            entry.GetAttribute(L"morph_target") == nullptr)
            continue;
        KSystem::KString *pName = new KSystem::KString(*entry.GetAttribute(L"morph_target"));
        if (pName == nullptr || names.Add(pName) < 0)
        {
            delete pName;
            return false;
        }
    }
    return true;
}

} // namespace

int K3DStdXMLModelLoader::ReadMeshDivisions(K3DModelBuffer &model, KXMLDocument &element)
{
    K3DModelBuffer &source = model.GetSourceModel();
    for (uint32_t c = 0; c < element.GetChildCount(); ++c)
    {
        KXMLDocument &mesh = *element.GetChildAt(c);
        if (mesh.GetNodeType() != KXMLDocument::nodeElement || mesh.GetTag() != KSystem::KString(L"mesh"))
            continue;
        K3DMeshDivision *pDivision = new K3DMeshDivision;
        if (pDivision == nullptr)
            return KSystem::statusFailed;
        bool bMemory = true;
        if (KXMLDocument *pEntries = mesh.GetChild(L"morph_entries"))
            bMemory = ReadEntries(*pEntries, pDivision->m_names);
        // The division is completed before the model sees it, so running out of memory part way
        // needs only the one delete below the loop. "morph_entries" is also a child of this
        // element and is passed over here by its tag.
        for (uint32_t i = 0; bMemory && i < mesh.GetChildCount(); ++i)
        {
            KXMLDocument &split = *mesh.GetChildAt(i);
            if (split.GetNodeType() != KXMLDocument::nodeElement ||
                split.GetTag() != KSystem::KString(L"splitted_mesh") || split.GetAttribute(L"id") == nullptr)
                continue;
            K3DMeshDivisionPart *pPart = new K3DMeshDivisionPart;
            bMemory = pPart != nullptr;
            if (bMemory)
            {
                pPart->m_name = *split.GetAttribute(L"id");
                // The part is added only after its entries were read. If either step fails the
                // division does not hold it, which is why it is deleted here and not left to the
                // division.
                bMemory = ReadEntries(split, pPart->m_names) && pDivision->m_parts.Add(pPart) >= 0;
                if (!bMemory)
                    delete pPart;
            }
        }
        const KSystem::KString id = mesh.GetAttrString(L"id", L"");
        if (!bMemory)
        {
            delete pDivision;
            return KSystem::statusFailed;
        }
        if (source.InsertMeshDivision(id.GetBuffer() != nullptr ? id.GetBuffer() : L"", pDivision) < 0)
            return KSystem::statusFailed;
    }
    return 0;
}

// Bones --------------------------------------------------------------------------------

void K3DStdXMLModelLoader::ReadBoneProperties(K3DModelBoneSpace &bone, KXMLDocument &element)
{
    // Serves new bones and, through ReadBoneAttributes, bones already in the model. Flags and
    // effective bones are replaced in every case, while the matrix, the IK parameters and the
    // physical material change only when their element is present.
    uint32_t nFlags = static_cast<uint32_t>(element.GetAttrFlags(L"flags", k3dXMLBoneFlags, 0));
    if (KXMLDocument *pMatrix = element.GetChild(L"original_matrix"))
        if (KSystem::KString *pText = pMatrix->GetText())
        {
            const K4DFloatMatrix matrix = ReadMatrixText(pText->GetBuffer() != nullptr ? pText->GetBuffer() : L"");
            bone.SetOriginalMatrix(&matrix.m[0][0]);
            // Set whenever matrix text was found, even if the "flags" attribute does not list it,
            // so that a matrix just stored is also marked as present.
            nFlags |= K3DModelBoneSpace::flagOriginalMatrix;
        }
    bone.SetFlags(nFlags);
    if (KXMLDocument *pIK = element.GetChild(L"ik_parameter"))
    {
        K3DBoneIKParameter ik;
        ik.flags = static_cast<uint32_t>(pIK->GetAttrFlags(L"flags", k3dXMLIKFlags, 0));
        ik.weight = static_cast<float>(pIK->GetAttrReal(L"weight", 1.0));
        ik.minBent = static_cast<float>(pIK->GetAttrReal(L"min_bent", 0.0));
        ik.maxBent = static_cast<float>(pIK->GetAttrReal(L"max_bent", 180.0));
        ik.bendDir[0] = static_cast<float>(pIK->GetAttrReal(L"bend_dir_x", 0.0));
        ik.bendDir[1] = static_cast<float>(pIK->GetAttrReal(L"bend_dir_y", 0.0));
        ik.bendDir[2] = static_cast<float>(pIK->GetAttrReal(L"bend_dir_z", 0.0));
        bone.SetIKParameter(ik);
    }
    if (KXMLDocument *pPhys = element.GetChild(L"phys_material"))
    {
        K3DBonePhysMaterial phys;
        phys.ReadXML(pPhys);
        bone.SetPhysMaterial(phys);
        bone.SetPhysRefId(pPhys->GetAttrString(L"ref_id", L""));
    }
    // Cleared even when the element has no list of its own. Otherwise rereading the attributes of
    // an existing bone would append to its old entries.
    bone.RemoveAllEffectiveBones();
    if (KXMLDocument *pEffective = element.GetChild(L"phys_effecive_bones"))
        for (uint32_t i = 0; i < pEffective->GetChildCount(); ++i)
        {
            KXMLDocument &entry = *pEffective->GetChildAt(i);
            if (entry.GetNodeType() != KXMLDocument::nodeElement ||
                entry.GetTag() != KSystem::KString(L"effecive_bone"))
                continue;
            K3DModelBoneSpace::EffectiveBone *pRecord = new K3DModelBoneSpace::EffectiveBone;
            // The method has no result to report with. If an entry cannot be made or added,
            // reading stops and the entries added so far remain.
            if (pRecord == nullptr)
                return;
            pRecord->name = entry.GetAttrString(L"bone", L"");
            pRecord->weight = entry.GetAttrReal(L"weight", 0.0);
            if (bone.AddEffectiveBone(pRecord) < 0)
            {
                delete pRecord;
                return;
            }
        }
}

// The palette is a child of the bones element itself, not of a bone. A missing one is success. An
// entry without an id is stored under the name "".
int K3DStdXMLModelLoader::ReadPalette(K3DModelBuffer &model, KXMLDocument &element)
{
    KXMLDocument *pPalette = element.GetChild(L"phys_material_palette");
    for (uint32_t i = 0; pPalette != nullptr && i < pPalette->GetChildCount(); ++i)
    {
        KXMLDocument &entry = *pPalette->GetChildAt(i);
        if (entry.GetNodeType() != KXMLDocument::nodeElement || entry.GetTag() != KSystem::KString(L"phys_material"))
            continue;
        K3DBonePhysMaterial phys;
        phys.ReadXML(&entry);
        const KSystem::KString id = entry.GetAttrString(L"id", L"");
        if (model.StorePhysMaterial(id.GetBuffer() != nullptr ? id.GetBuffer() : L"", phys) < 0)
            return KSystem::statusFailed;
    }
    return 0;
}

namespace {

// The weight maps of a bone element as records of their meshes; a map
// whose mesh is missing is skipped, and a map's count is cut to its mesh
// (more weights than vertices would reach the next meshes).
bool ReadWeightMaps(KXMLDocument &bone, K3DModelBuffer &model,
                    KSystem::KObjectArray<K3DModelBuilder::MeshWeight> &weights)
{
    KXMLDocument *pMaps = bone.GetChild(L"weight_maps");
    for (uint32_t i = 0; pMaps != nullptr && i < pMaps->GetChildCount(); ++i)
    {
        KXMLDocument &map = *pMaps->GetChildAt(i);
        KSystem::KString *pText = map.GetText();
        if (map.GetNodeType() != KXMLDocument::nodeElement || map.GetTag() != KSystem::KString(L"weight_map") ||
            pText == nullptr)
            continue;
        const int64_t iMesh = map.GetAttrInteger(L"target_mesh", 0);
        const int64_t nCount = map.GetAttrInteger(L"count", 0);
        uint32_t nVertices = 0, nFirst = 0, nFirstNormal = 0;
        // The index is checked against the mesh count before it is cast and used for the lookup. A
        // missing "target_mesh" reads as mesh 0, and a map whose count is missing, zero or
        // negative is skipped.
        if (iMesh < 0 || iMesh >= model.GetMeshCount() ||
            !model.GetMeshVertexRun(static_cast<uint32_t>(iMesh), nVertices, nFirst, nFirstNormal) || nCount <= 0)
            continue;
        // For a mesh of 320 vertices a count of 500 is cut to 320, while a count of 100 stays 100.
        // If the text then holds fewer numbers than that, the rest keep the zeros set below.
        const uint32_t n = nCount < nVertices ? static_cast<uint32_t>(nCount) : nVertices;
        K3DModelBuilder::MeshWeight *pWeight = new K3DModelBuilder::MeshWeight;
        if (pWeight == nullptr)
            return false;
        pWeight->nTargetMesh = static_cast<uint32_t>(iMesh);
        const KSystem::KString *pInverse = map.GetAttribute(L"inv_mesh_matrix");
        const KSystem::KString *pRelative = map.GetAttribute(L"rel_mesh_matrix");
        pWeight->inv_mesh_matrix =
            ReadMatrixText(pInverse != nullptr && pInverse->GetBuffer() ? pInverse->GetBuffer() : L"");
        pWeight->rel_mesh_matrix =
            ReadMatrixText(pRelative != nullptr && pRelative->GetBuffer() ? pRelative->GetBuffer() : L"");
        bool bMemory = pWeight->arrayWeight.Resize(n) == 0;
        if (bMemory)
        {
            for (uint32_t k = 0; k < n; ++k)
                pWeight->arrayWeight[k] = 0.0f;
            ReadFloatList(pText->GetBuffer() != nullptr ? pText->GetBuffer() : L"", pWeight->arrayWeight.GetBuffer(),
                          n);
            bMemory = weights.Add(pWeight) >= 0;
        }
        if (!bMemory)
        {
            delete pWeight;
            return false;
        }
    }
    return true;
}

// Remembers a bone together with the name of its parent until all bones have been read. The bone
// belongs to the model, so deleting the record leaves it alone.
struct ReadBone
{
    K3DModelBoneSpace *pBone;
    KSystem::KString parent;
};

} // namespace

int K3DStdXMLModelLoader::ReadBones(K3DModelBuffer &model, KXMLDocument &element)
{
    KSystem::KObjectArray<ReadBone> reads;
    bool bMemory = true;
    // First of two passes: bones are created, filled in and given their weights, but not yet
    // linked. The weight maps name meshes by index, so the meshes must already be in the model.
    for (uint32_t c = 0; bMemory && c < element.GetChildCount(); ++c)
    {
        KXMLDocument &entry = *element.GetChildAt(c);
        if (entry.GetNodeType() != KXMLDocument::nodeElement || entry.GetTag() != KSystem::KString(L"bone"))
            continue;
        const KSystem::KString id = entry.GetAttrString(L"id", L"");
        if (id.GetLength() == 0)
            continue;
        K3DModelBoneSpace *pBone = new K3DModelBoneSpace;
        // A bone the model did not accept is still ours to delete. This failure returns at once,
        // with nothing linked, while the later ones leave the loop through bMemory and still pass
        // through linking and skinning.
        if (pBone == nullptr || model.SetBone(id.GetBuffer(), pBone) < 0)
        {
            delete pBone;
            return KSystem::statusFailed;
        }
        pBone->SetLocalPosition(
            K3DVector(entry.GetAttrReal(L"x", 0), entry.GetAttrReal(L"y", 0), entry.GetAttrReal(L"z", 0)));
        pBone->SetHandle(K3DVector(entry.GetAttrReal(L"handle_x", 0), entry.GetAttrReal(L"handle_y", 0),
                                   entry.GetAttrReal(L"handle_z", 0)));
        ReadBoneProperties(*pBone, entry);
        KSystem::KObjectArray<K3DModelBuilder::MeshWeight> weights;
        bMemory = ReadWeightMaps(entry, model, weights) && k3dSetBoneWeights(*pBone, model, weights) == 0;
        ReadBone *pRead = new ReadBone{pBone, entry.GetAttrString(L"parent", L"")};
        if (pRead == nullptr || reads.Add(pRead) < 0)
        {
            delete pRead;
            bMemory = false;
        }
    }
    // Each record links the space made for it; only parents are looked up
    // by name, so parents may come later in the file.
    for (uint32_t i = 0; i < reads.GetLength(); ++i)
    {
        const ReadBone &read = *reads.GetAt(i);
        // No parent name means the bone hangs from the root. A name that no bone has gives null,
        // and the bone then stays unlinked without a trace.
        K3DSceneSpace *pParent =
            read.parent.GetLength() == 0 ? &model.GetBoneRoot() : model.FindBone(read.parent.GetBuffer());
        // A refused link is traced and does not fail the load. If A names B as its parent and B
        // names A, the first link is made and the second would close the loop. The number traced
        // is the position among the bones read, not a name.
        if (pParent != nullptr && !k3dLinkBone(*pParent, *read.pBone))
            KSystem::Trace("K3DStdXMLModelLoader: bone %u would close a loop or pass the depth bound; left unlinked.\n",
                           i);
    }
    // Run once, after both weights and links are in place, and also after a failure in the first
    // pass, so that it covers the bones that were read.
    model.RebuildSkinning();
    if (ReadPalette(model, element) != 0)
        bMemory = false;
    return bMemory ? 0 : KSystem::statusFailed;
}

// Updates bones already in the model and creates none: an id that is missing or not found is
// skipped. Positions, handles, parents and weights in the element are not looked at. The palette
// is read last and decides the result.
int K3DStdXMLModelLoader::ReadBoneAttributes(K3DModelBuffer &model, KXMLDocument &element)
{
    for (uint32_t c = 0; c < element.GetChildCount(); ++c)
    {
        KXMLDocument &entry = *element.GetChildAt(c);
        if (entry.GetNodeType() != KXMLDocument::nodeElement || entry.GetTag() != KSystem::KString(L"bone"))
            continue;
        const KSystem::KString id = entry.GetAttrString(L"id", L"");
        K3DModelBoneSpace *pBone = id.GetLength() != 0 ? model.FindBone(id.GetBuffer()) : nullptr;
        if (pBone != nullptr)
            ReadBoneProperties(*pBone, entry);
    }
    return ReadPalette(model, element);
}

// The other sections -------------------------------------------------------------------

int K3DStdXMLModelLoader::ReadMarkers(K3DModelBuffer &model, KXMLDocument &element)
{
    return model.ReadMarkersXML(element);
}

int K3DStdXMLModelLoader::ReadClothEntries(K3DModelBuffer &model, KXMLDocument &element)
{
    return model.ReadClothEntriesXML(element);
}

// Poses go to the library of the source model, the same object that holds the textures and
// materials.
int K3DStdXMLModelLoader::ReadPoses(K3DModelBuffer &model, KXMLDocument &element)
{
    return model.GetSourceModel().GetPoseLibrary().ReadXML(&element);
}

// The model buffer's bones alone ----------------------------------------------------

int K3DModelBuffer::ReadBonesXML(KXMLDocument &element)
{
    // The old bones go first so that they do not mix with the new ones. The meshes stay, and the
    // weight maps in the element refer to their present indices.
    DeleteBones();
    K3DStdXMLModelLoader loader;
    const int nResult = loader.ReadBones(*this, element);
    // Done whatever the result, because a failed read can leave some of the new bones in place and
    // the flag and dynamics have to match what is there.
    UpdatePhysicsBonesFlag();
    m_boneRoot.ResetDynamics();
    return nResult;
}

// Keeps the bones and rereads only their attributes and the palette. Flags and physical materials
// may change in the process, so the physics flag and the dynamics are brought up to date here as
// well.
int K3DModelBuffer::ReadBonePhysMaterialsXML(KXMLDocument &element)
{
    K3DStdXMLModelLoader loader;
    const int nResult = loader.ReadBoneAttributes(*this, element);
    UpdatePhysicsBonesFlag();
    m_boneRoot.ResetDynamics();
    return nResult;
}

} // namespace KovaraGL
