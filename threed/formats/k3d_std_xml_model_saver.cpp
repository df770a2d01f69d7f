// The XML model file's writer: the document, the texture files beside it
// and every section.
#include "threed/formats/k3d_std_xml_model_saver.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_codec.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/formats/k3d_model_builder.h"
#include "threed/formats/k3d_xml_model_tables.h"
#include "threed/formats/k3d_xml_number_lists.h"
#include "threed/model/k3d_material.h"

#include <cstring>

// Builds an XML document in memory from a model buffer and writes it to the model file, with each
// named texture encoded into a file of its own beside it. SaveModel drives the section writers in
// turn and turns a failure in any of them into statusFailed. WriteMeshes has to run before
// WriteMaterials: naming a mesh's material through MaterialName collects the materials the library
// lacks in m_strayMaterials and m_strayNames, which WriteMaterials then appends. Those two arrays
// are parallel and last for one save. The small Add... helpers turn number arrays into text
// children and report lack of memory as null or false, which the writers pass up.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DStdXMLModelSaver, KovaraGL::K3DModelSaverInterface)

namespace KovaraGL {

using KSystem::KXMLDocument;

namespace {

// Units of a texture file name before its extension.
constexpr uint32_t kMaxFileNameUnits = 100;
// Numbered candidates tried after the plain name.
constexpr uint32_t kMaxFileNameNumber = 100000;

// A new child element of the tag; null without memory.
KXMLDocument *AddElement(KXMLDocument &parent, const wchar_t *pwszTag)
{
    // The node is made by the parent, tagged and then attached; a negative result from
    // AddChildNode is reported as null, so callers have one failure to test for.
    KXMLDocument *pChild = parent.CreateNode();
    if (pChild == nullptr)
        return nullptr;
    pChild->SetTag(pwszTag);
    return parent.AddChildNode(pChild) >= 0 ? pChild : nullptr;
}

// A child element holding the text.
bool AddBlock(KXMLDocument &parent, const wchar_t *pwszTag, const KSystem::KString &text)
{
    KXMLDocument *pChild = AddElement(parent, pwszTag);
    if (pChild == nullptr)
        return false;
    // A string that holds nothing may have a null buffer, so an empty literal takes its place. The
    // element is still created, which lets an empty list appear as an empty element.
    pChild->SetText(text.GetBuffer() != nullptr ? text.GetBuffer() : L"");
    return true;
}

bool AddFloats(KXMLDocument &parent, const wchar_t *pwszTag, const float *pValues, uint32_t n, uint32_t nPerLine)
{
    // nPerLine affects just the layout of the text: 8 values at 4 to a line give two lines. The
    // count itself is not stored here, so callers write it as an attribute of their own where it
    // is needed.
    KSystem::KString text;
    FormatFloatList(text, pValues, n, nPerLine);
    return AddBlock(parent, pwszTag, text);
}

// x, y, z of n vectors, three to a line.
bool AddVectors(KXMLDocument &parent, const wchar_t *pwszTag, const K3DFloatVector4 *pVectors, uint32_t n)
{
    // The vectors have a fourth component that is not stored, so the three wanted ones are packed
    // first. Two vectors become 6 floats, with the second one starting at index 3, and are printed
    // as two lines.
    KSystem::KArray<float> values;
    if (values.Resize(3 * n) != 0)
        return false;
    for (uint32_t i = 0; i < n; ++i)
    {
        values[3 * i] = pVectors[i].x;
        values[3 * i + 1] = pVectors[i].y;
        values[3 * i + 2] = pVectors[i].z;
    }
    return AddFloats(parent, pwszTag, values.GetBuffer(), 3 * n, 3);
}

bool AddColors(KXMLDocument &parent, const wchar_t *pwszTag, const Color3D *pColors, uint32_t n)
{
    KSystem::KString text;
    FormatColorList(text, pColors, n);
    return AddBlock(parent, pwszTag, text);
}

bool AddIndices(KXMLDocument &parent, const wchar_t *pwszTag, const uint32_t *pIndices, uint32_t n)
{
    KSystem::KString text;
    FormatIndexList(text, pIndices, n);
    return AddBlock(parent, pwszTag, text);
}

// The 16 values of a matrix as one text, 16 to a line.
KSystem::KString MatrixText(const float *pValues)
{
    KSystem::KString text;
    FormatFloatList(text, pValues, 16, 16);
    return text;
}

// Tells whether a file name would reach a system device instead of a file. An extension does not
// help: "nul.tga" has the stem "nul" and matches. The numbered ports match at exactly four units,
// so "com1" is refused while "com10" and "com0" pass.
bool IsDeviceName(const KSystem::KString &name)
{
    // The stem before the first '.', trailing spaces aside, as the system
    // compares it.
    const wchar_t *p = name.GetBuffer() != nullptr ? name.GetBuffer() : L"";
    uint32_t n = 0;
    while (p[n] != 0 && p[n] != L'.')
        ++n;
    // Spaces before the dot are dropped, so "con .tga" is compared as "con" and caught.
    while (n != 0 && p[n - 1] == L' ')
        --n;
    const KSystem::KString stem(p, static_cast<int>(n));
    for (const wchar_t *pwszDevice : {L"con", L"prn", L"aux", L"nul"})
        if (KSystem::KString::CompareNoCaseText(stem.GetBuffer() != nullptr ? stem.GetBuffer() : L"", pwszDevice) == 0)
            return true;
    // The head test looks at p, not at the stem; n == 4 guarantees that p[3] is a unit of the stem
    // and not the dot or the terminator.
    if (n == 4 && (KSystem::KString::CompareTextHeadNoCase(p, L"com") == 0 ||
                   KSystem::KString::CompareTextHeadNoCase(p, L"lpt") == 0))
        return p[3] >= L'1' && p[3] <= L'9';
    return false;
}

} // namespace

// Until SetImageFormat is called, textures are written as "image/x-qdi" with the extension ".qdi".
// Both options start at zero, which makes WriteTextures hand the encoder no parameter at all.
K3DStdXMLModelSaver::K3DStdXMLModelSaver()
    : m_strImageMIMEType(L"image/x-qdi"), m_strImageExtension(L".qdi"), m_imageOptions{0, 0}
{}

K3DStdXMLModelSaver::~K3DStdXMLModelSaver() {}

bool K3DStdXMLModelSaver::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    // The null test comes first because the comparison needs text; a null type is simply not
    // supported.
    return pwszMIMEType != nullptr && KSystem::KString::CompareNoCaseText(pwszMIMEType, L"application/x-xmlmdf") == 0;
}

// Chooses the encoder and the file extension for the textures of later saves. The type is not
// checked here: one without an encoder shows up when WriteTextures fails to encode.
int K3DStdXMLModelSaver::SetImageFormat(const wchar_t *pwszMIMEType, const wchar_t *pwszFileExtension,
                                        const uint32_t *pOptions)
{
    m_strImageMIMEType = pwszMIMEType;
    m_strImageExtension = nullptr;
    // The extension may be given with or without its dot: "png" and ".png" both end as ".png". For
    // an empty extension no dot is added, so file names then consist of the stem alone.
    if (pwszFileExtension != nullptr && pwszFileExtension[0] != 0 && pwszFileExtension[0] != L'.')
        m_strImageExtension = L".";
    m_strImageExtension.AppendText(pwszFileExtension);
    // A zero first option stands for "no parameter" in WriteTextures, so clearing it alone is
    // enough to drop the options of an earlier call; the second is not read by the encoder in that
    // case.
    m_imageOptions[0] = 0;
    if (pOptions != nullptr)
    {
        m_imageOptions[0] = pOptions[0];
        m_imageOptions[1] = pOptions[1];
    }
    return 0;
}

// Turns a texture's name into a file name stem without an extension. Separators become
// underscores, so a name such as "Wall/Brick" yields "wall_brick" and stays in one directory
// level. Different names can give the same stem; WriteTextures sorts that out by numbering.
KSystem::KString K3DStdXMLModelSaver::MakeTextureFileName(const wchar_t *pwszTextureName)
{
    KSystem::KString name;
    for (const wchar_t *p = pwszTextureName != nullptr ? pwszTextureName : L"";
         *p != 0 && name.GetLength() < kMaxFileNameUnits; ++p)
    {
        wchar_t c = *p;
        // Only the ASCII capitals are lowered; letters beyond them pass unchanged. The loop has
        // already stopped at the terminator, which matters because wcschr would find a zero unit
        // at the end of its list.
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        else if (c < 0x20 || c == 0x7F || std::wcschr(L"\\/:*?\"<>|", c) != nullptr)
            c = L'_';
        name.AppendChar(c);
    }
    // Trailing dots and spaces are trimmed after the length cut, so a cut that happens to end on
    // one is trimmed too. A name made of nothing else, such as "...", ends up empty and becomes
    // "texture".
    uint32_t n = name.GetLength();
    while (n != 0 && (name.GetBuffer()[n - 1] == L'.' || name.GetBuffer()[n - 1] == L' '))
        --n;
    KSystem::KString plain(name.GetBuffer() != nullptr ? name.GetBuffer() : L"", static_cast<int>(n));
    if (plain.GetLength() == 0)
        return KSystem::KString(L"texture");
    // The check runs on the lowered and trimmed name, the form that would reach the disk.
    // "NUL.tga" arrives as "nul.tga" and leaves as "_nul.tga", whose stem no longer matches a
    // device.
    if (IsDeviceName(plain))
    {
        KSystem::KString prefixed(L"_");
        prefixed += plain;
        return prefixed;
    }
    return plain;
}

// Builds the whole document before writing any of it, so a failing section leaves the model file
// without a partial document. Texture files are the exception: they are created while their
// section is built. pFile serves both as the target of the document and as the opener for those
// files.
int K3DStdXMLModelSaver::SaveModel(KSystem::KFileInterface *pFile, K3DModelBuffer &model)
{
    if (pFile == nullptr)
        return KSystem::statusFailed;
    // An earlier save can leave through one of the early returns, so the stray lists are emptied
    // on entry as well as at the end. Old entries would otherwise put foreign materials into this
    // document.
    m_strayMaterials.RemoveAll();
    m_strayNames.RemoveAll();
    KXMLDocument document;
    KXMLDocument *pModel = document.GetOrAddElement(L"model");
    if (pModel == nullptr)
        return KSystem::statusFailed;
    KXMLDocument *pTextures = pModel->GetOrAddElement(L"textures");
    if (pTextures == nullptr || WriteTextures(*pTextures, model, pFile) != 0)
        return KSystem::statusFailed;
    // Meshes first, so that the materials section knows the materials the
    // library does not hold; the elements keep their fixed order.
    KXMLDocument *pMaterials = pModel->GetOrAddElement(L"materials");
    // Both elements are created before either is filled, which fixes materials ahead of meshs in
    // the document although the meshes are written first.
    KXMLDocument *pMeshes = pModel->GetOrAddElement(L"meshs");
    bool bWritten = pMaterials != nullptr && pMeshes != nullptr && WriteMeshes(*pMeshes, model) == 0 &&
                    WriteMaterials(*pMaterials, model) == 0;
    // The section writers share this signature, so the table can call them through one pointer
    // type. WriteBones takes a further argument and has a null entry; the loop below calls it
    // directly with bPhysicsOnly false. The order of the table is the order of the elements in the
    // file.
    typedef int (K3DStdXMLModelSaver::*Writer)(KXMLDocument &, K3DModelBuffer &);
    static const struct
    {
        const wchar_t *pwszTag;
        Writer writer;
    } sections[] = {
        {L"mesh_group", &K3DStdXMLModelSaver::WriteMeshGroups},
        {L"morph_meshs", &K3DStdXMLModelSaver::WriteMorphMeshes},
        {L"mesh_div", &K3DStdXMLModelSaver::WriteMeshDivisions},
        {L"bones", nullptr},
        {L"markers", &K3DStdXMLModelSaver::WriteMarkers},
        {L"cloth_entries", &K3DStdXMLModelSaver::WriteClothEntries},
        {L"poses", &K3DStdXMLModelSaver::WritePoses},
    };
    for (const auto &section : sections)
    {
        // After a failure pSection stays null for each remaining section, which keeps bWritten
        // false and skips the writers without leaving the loop.
        KXMLDocument *pSection = bWritten ? pModel->GetOrAddElement(section.pwszTag) : nullptr;
        bWritten = pSection != nullptr && (section.writer != nullptr ? (this->*section.writer)(*pSection, model)
                                                                     : WriteBones(*pSection, model, false)) == 0;
    }
    // The documents, when the model holds them (as the element itself or
    // as a document whose element it is).
    for (KXMLDocument *pSource : {&model.GetMetaInformation(), &model.GetSceneInformation()})
    {
        const wchar_t *pwszTag = pSource == &model.GetMetaInformation() ? L"meta_info" : L"scene";
        KXMLDocument *pElement = nullptr;
        // The element can be the stored node itself or a child of a stored document. A node of
        // another kind or with another tag leaves pElement null, and the section is left out
        // without failing the save.
        if (pSource->GetNodeType() == KXMLDocument::nodeElement && pSource->GetTag() == pwszTag)
            pElement = pSource;
        else if (pSource->GetNodeType() == KXMLDocument::nodeDocument)
            pElement = pSource->GetChild(pwszTag);
        if (!bWritten || pElement == nullptr)
            continue;
        // The model keeps its own tree, so a copy goes into the document. Until it is attached the
        // copy belongs to this function, hence the delete when CopyFrom fails.
        KXMLDocument *pCopy = pModel->CreateNode();
        bWritten = pCopy != nullptr && pCopy->CopyFrom(*pElement) == 0;
        if (!bWritten)
            delete pCopy;
        else
            bWritten = pModel->AddChildNode(pCopy) >= 0;
    }
    // The element is written even when it has no content, and it comes last, after the two
    // optional documents.
    KXMLDocument *pExtensions = bWritten ? AddElement(*pModel, L"extensions") : nullptr;
    bWritten = pExtensions != nullptr && WriteExtensions(*pExtensions, model) == 0;
    // The names handed out by MaterialName point into m_strayNames; by now they have been set as
    // attributes and both lists can go.
    m_strayMaterials.RemoveAll();
    m_strayNames.RemoveAll();
    if (!bWritten)
        return KSystem::statusFailed;
    return document.WriteDocument(*pFile) == 0 ? 0 : KSystem::statusFailed;
}

// A hook for derived savers, which can add children to the "extensions" element. A non-zero result
// fails the whole save before the document is written.
int K3DStdXMLModelSaver::WriteExtensions(KXMLDocument &, K3DModelBuffer &)
{
    return 0;
}

// Textures and materials ---------------------------------------------------------------

int K3DStdXMLModelSaver::WriteTextures(KXMLDocument &element, K3DModelBuffer &model, KSystem::KFileInterface *pFile)
{
    if (pFile == nullptr)
        return KSystem::statusFailed;
    K3DTextureLibrary &textures = model.GetSourceModel().GetTextureLibrary();
    // Names given in this save (the opener may not see files it created
    // while they are open elsewhere).
    KSystem::KObjectArray<KSystem::KString> taken;
    // The comparison ignores case, so names that differ only in case count as taken, as they would
    // collide on a file system that ignores case.
    const auto isFree = [&](const KSystem::KString &candidate) {
        for (uint32_t k = 0; k < taken.GetLength(); ++k)
            if (KSystem::KString::CompareNoCaseText(taken.GetAt(k)->GetBuffer(), candidate.GetBuffer()) == 0)
                return false;
        return !pFile->IsExistingFile(candidate.GetBuffer());
    };
    for (int i = 0; i < textures.GetTextureCount(); ++i)
    {
        const wchar_t *pwszName = textures.GetTextureName(i);
        KGLImageObject *pImage = textures.GetTextureAt(i);
        if (pwszName == nullptr || pImage == nullptr)
            continue;
        const KSystem::KString stem = MakeTextureFileName(pwszName);
        KSystem::KString candidate = stem;
        candidate += m_strImageExtension;
        uint32_t nNumber = 1;
        // An existing file beside the model is never overwritten.
        while (!isFree(candidate) && nNumber < kMaxFileNameNumber)
        {
            candidate = stem;
            candidate += KSystem::KString(static_cast<long long>(nNumber++), 0, 10);
            candidate += m_strImageExtension;
        }
        // The loop also ends when the numbers run out, so the last candidate is tested again to
        // tell a free name from an exhausted search.
        if (!isFree(candidate))
        {
            KSystem::Trace("K3DStdXMLModelSaver: no free file name for texture %d.\n", i);
            return KSystem::statusFailed;
        }
        // The name is reserved before the file is created. On success the array holds the string;
        // it is deleted here only when it could not be added.
        KSystem::KString *pTaken = new KSystem::KString(candidate);
        if (pTaken == nullptr || taken.Add(pTaken) < 0)
        {
            delete pTaken;
            return KSystem::statusFailed;
        }
        KSystem::KFileInterface *pTexture =
            pFile->OpenFile(candidate.GetBuffer(), KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                                                       KSystem::KFileOpener::openMakeDirectories);
        if (pTexture == nullptr)
            return KSystem::statusFailed;
        // The options reach the encoder only when the first is non-zero; otherwise a null pointer
        // leaves it to its own defaults.
        KGLImageEncodeParam param = {m_imageOptions[0], m_imageOptions[1]};
        const int nEncoded = KGLImageEncoderManager::EncodeImage(pTexture, pImage, m_strImageMIMEType.GetBuffer(),
                                                                 m_imageOptions[0] != 0 ? &param : nullptr);
        // The texture file is released before the result is looked at, so that the removal below
        // does not act on a file still held open here.
        delete pTexture;
        if (nEncoded != 0)
        {
            KSystem::Trace("K3DStdXMLModelSaver: texture %d cannot be encoded.\n", i);
            pFile->RemoveFile(candidate.GetBuffer());
            return KSystem::statusFailed;
        }
        KXMLDocument *pEntry = AddElement(element, L"image");
        if (pEntry == nullptr)
            return KSystem::statusFailed;
        pEntry->SetAttribute(L"id", pwszName);
        pEntry->SetAttribute(L"src", candidate.GetBuffer());
        pEntry->SetAttribute(L"mime", m_strImageMIMEType.GetBuffer() != nullptr ? m_strImageMIMEType.GetBuffer() : L"");
    }
    return 0;
}

// Gives the name under which a mesh refers to its material: the library's own name, or for a
// material outside the library one made up on first use and repeated for later meshes. The pointer
// for a made-up name stays valid until m_strayNames is emptied. Null means there was no memory.
const wchar_t *K3DStdXMLModelSaver::MaterialName(K3DModelBuffer &model, const K3DMaterial *pMaterial)
{
    K3DMaterialLibrary *pMaterials = model.GetSourceModel().GetMaterialLibrary();
    const int index = pMaterials->IndexOfMaterial(pMaterial);
    if (index >= 0)
        return pMaterials->GetMaterialName(index);
    for (uint32_t k = 0; k < m_strayMaterials.GetLength(); ++k)
        if (m_strayMaterials[k] == pMaterial)
            return m_strayNames.GetAt(k)->GetBuffer();
    // A fresh name against the library's and those given before.
    for (uint32_t n = 0;; ++n)
    {
        KSystem::KString name(L"material");
        if (n != 0)
            name += KSystem::KString(static_cast<long long>(n), 0, 10);
        bool bTaken = pMaterials->GetMaterial(name.GetBuffer()) != nullptr;
        for (uint32_t k = 0; !bTaken && k < m_strayNames.GetLength(); ++k)
            bTaken = *m_strayNames.GetAt(k) == name;
        if (bTaken)
            continue;
        KSystem::KString *pName = new KSystem::KString(name);
        if (pName == nullptr || m_strayNames.Add(pName) < 0)
        {
            delete pName;
            return nullptr;
        }
        // Entry k of one array belongs to entry k of the other. If the material cannot be added,
        // the name just appended is taken back so the two stay in step.
        if (m_strayMaterials.Add(pMaterial) < 0)
        {
            m_strayNames.RemoveAt(m_strayNames.GetLength() - 1, 1);
            return nullptr;
        }
        return pName->GetBuffer();
    }
}

// Writes the library's materials and then the strays under the names that the mesh elements
// already use. Without a preceding WriteMeshes the stray lists are empty and just the library is
// written.
int K3DStdXMLModelSaver::WriteMaterials(KXMLDocument &element, K3DModelBuffer &model)
{
    K3DModelBuffer &source = model.GetSourceModel();
    if (source.GetMaterialLibrary()->WriteXML(&element, &source.GetTextureLibrary()) != 0)
        return KSystem::statusFailed;
    for (uint32_t k = 0; k < m_strayMaterials.GetLength(); ++k)
    {
        KXMLDocument *pEntry = AddElement(element, L"material");
        if (pEntry == nullptr)
            return KSystem::statusFailed;
        pEntry->SetAttribute(L"id", m_strayNames.GetAt(k)->GetBuffer());
        m_strayMaterials[k]->WriteXML(pEntry, &source.GetTextureLibrary());
    }
    return 0;
}

// Meshes -------------------------------------------------------------------------------

namespace {

// Number of indices each primitive takes, by primitive kind; a kind outside 0 to 5 answers 0 and
// so leads to an empty index list.
uint32_t IndicesPerPrimitive(int32_t nKind)
{
    static const uint32_t table[6] = {1, 1, 2, 2, 3, 3};
    return nKind >= 0 && nKind < 6 ? table[nKind] : 0;
}

} // namespace

// Writes one element per mesh record, in record order and with none skipped. The position of an
// element is therefore the mesh number that the "rel_mesh" lists of the morph meshes use; leaving
// a record out would shift those numbers.
int K3DStdXMLModelSaver::WriteMeshes(KXMLDocument &element, K3DModelBuffer &model)
{
    for (uint32_t i = 0; i < model.GetMeshRecordCount(); ++i)
    {
        const K3DModelBuffer::MeshRecord &record = *model.GetMeshRecordAt(i);
        const uint32_t nV = record.m_nVertices, nP = record.m_nPrimitives, nX = record.m_nExtendWidth;
        const int32_t nKind = record.m_typePrimitive;
        KXMLDocument *pMesh = AddElement(element, nKind == 4   ? L"indexed_triangle_list"
                                                  : nKind == 5 ? L"triangle_strip"
                                                               : L"primitive");
        const wchar_t *pwszMaterial = MaterialName(model, record.m_pMaterial);
        if (pMesh == nullptr || pwszMaterial == nullptr)
            return KSystem::statusFailed;
        pMesh->SetAttribute(L"material", pwszMaterial);
        pMesh->SetAttrInteger(L"polygons", nP);
        pMesh->SetAttrInteger(L"vertics", nV);
        pMesh->SetAttrInteger(L"ex_attr_count", nX);
        pMesh->SetAttrReal(L"sub_mesh_density", record.m_fpDensity);
        if (nKind == 0 || nKind == 2 || nKind == 4)
            pMesh->SetAttrEnum(L"primitive_type", k3dXMLPrimitiveTypes, nKind);
        // The record's range must lie within the model's shared vertex array. The sign is tested
        // before the cast, and the sum is made in 64 bits so it cannot wrap: first 10 with 5
        // vertices needs a count of at least 15.
        const bool bVertices =
            record.m_iFirstVertex >= 0 && static_cast<uint64_t>(record.m_iFirstVertex) + nV <= model.GetVertexCount();
        const bool bNormals =
            record.m_iFirstNormal >= 0 && static_cast<uint64_t>(record.m_iFirstNormal) + nV <= model.GetNormalCount();
        // A mesh whose vertices are not in the model still gets a "vertex" list, filled from this
        // array, so that the list matches the "vertics" attribute. Normals in the same situation
        // are left out instead.
        KSystem::KArray<K3DFloatVector4> zeros;
        if (!bVertices && zeros.Resize(nV) != 0)
            return KSystem::statusFailed;
        bool bWritten =
            AddVectors(*pMesh, L"vertex",
                       bVertices && nV != 0 ? model.GetVertexAt(record.m_iFirstVertex) : zeros.GetBuffer(), nV) &&
            (!bNormals || nV == 0 || AddVectors(*pMesh, L"normal", model.GetNormalAt(record.m_iFirstNormal), nV));
        // The map is read as one run of floats starting at the first x, which relies on its
        // elements being two packed floats. Three vertices give 6 values, two vertices to a line.
        // A map shorter than the vertex count is left out.
        if (bWritten && record.m_uvMap.GetLength() >= nV && nV != 0)
            bWritten = AddFloats(*pMesh, L"uv_map", &record.m_uvMap.GetBuffer()->x, 2 * nV, 4);
        if (bWritten && record.m_colorMap.GetLength() >= nV && nV != 0)
            bWritten = AddColors(*pMesh, L"color_map", record.m_colorMap.GetBuffer(), nV);
        // The product is made in 64 bits and compared with the array's length before it is
        // narrowed. With 3 extra attributes and 4 vertices it is 12, printed three to a line so
        // that each line belongs to one vertex.
        const uint64_t nExtended = static_cast<uint64_t>(nX) * nV;
        if (bWritten && nX != 0 && record.m_extendAttributes.GetLength() >= nExtended && nExtended != 0)
        {
            KSystem::KArray<float> values;
            bWritten = values.Resize(static_cast<uint32_t>(nExtended)) == 0;
            if (bWritten)
                std::memcpy(values.GetBuffer(), record.m_extendAttributes.GetBuffer(), nExtended * sizeof(float));
            bWritten = bWritten &&
                       AddFloats(*pMesh, L"ex_attr_elements", values.GetBuffer(), static_cast<uint32_t>(nExtended), nX);
        }
        // For an indexed triangle list of 12 polygons this is 36. A triangle strip counts as 0 and
        // gets a list only when it has no polygons, and then an empty one. A record with fewer
        // indices than its primitives need gets no list.
        const uint64_t nIndices = nKind == 5 ? 0 : static_cast<uint64_t>(IndicesPerPrimitive(nKind)) * nP;
        if (bWritten && (nKind != 5 || nP == 0) && record.m_indices.GetLength() >= nIndices)
            bWritten =
                AddIndices(*pMesh, L"indexed_list", record.m_indices.GetBuffer(), static_cast<uint32_t>(nIndices));
        for (uint32_t k = 0; bWritten && k < 4; ++k)
        {
            // Up to four further triangle lists are written with three indices per triangle. An
            // empty or short list is skipped without renumbering the rest: if only the second is
            // present, the file holds "indexed_list2" alone.
            const uint64_t nSub = 3ull * record.m_nSubTriangles[k];
            if (nSub == 0 || record.m_subIndices[k].GetLength() == 0 || record.m_subIndices[k].GetLength() < nSub)
                continue;
            // The tag is spelled out unit by unit so that its last character can be computed: k =
            // 0 gives "indexed_list1" and k = 3 gives "indexed_list4".
            const wchar_t name[] = {
                L'i', L'n', L'd', L'e', L'x', L'e', L'd', L'_', L'l', L'i', L's', L't', static_cast<wchar_t>(L'1' + k),
                0};
            bWritten = AddIndices(*pMesh, name, record.m_subIndices[k].GetBuffer(), static_cast<uint32_t>(nSub));
        }
        if (!bWritten)
            return KSystem::statusFailed;
    }
    return 0;
}

int K3DStdXMLModelSaver::WriteMeshGroups(KXMLDocument &element, K3DModelBuffer &model)
{
    K3DModelBuffer &source = model.GetSourceModel();
    for (uint32_t i = 0; i < source.GetMeshGroupCount(); ++i)
    {
        const K3DMeshGroupRecord *pGroup = source.GetMeshGroupAt(i);
        KXMLDocument *pItem = pGroup != nullptr ? AddElement(element, L"group_item") : nullptr;
        // A missing group also leaves pItem null, so it has to be skipped before the null test
        // that reports lack of memory.
        if (pGroup == nullptr)
            continue;
        if (pItem == nullptr)
            return KSystem::statusFailed;
        pItem->SetAttribute(L"id", source.GetMeshGroupName(i));
        pItem->SetAttrInteger(L"first_mesh", pGroup->m_firstMesh);
        pItem->SetAttrInteger(L"mesh_count", pGroup->m_meshCount);
        pItem->SetAttrReal(L"center_x", pGroup->m_center[0]);
        pItem->SetAttrReal(L"center_y", pGroup->m_center[1]);
        pItem->SetAttrReal(L"center_z", pGroup->m_center[2]);
    }
    return 0;
}

// Morph meshes and divisions -----------------------------------------------------------

int K3DStdXMLModelSaver::WriteMorphMeshes(KXMLDocument &element, K3DModelBuffer &model)
{
    K3DModelBuffer &source = model.GetSourceModel();
    for (uint32_t i = 0; i < source.GetMorphMeshCount(); ++i)
    {
        const K3DModelBuffer::MorphMesh *pMorph = source.GetMorphMeshAt(i);
        const wchar_t *pwszName = source.GetMorphMeshName(i);
        if (pMorph == nullptr)
            continue;
        const uint32_t n = pMorph->m_nVertices;
        KXMLDocument *pMesh = AddElement(element, L"mesh");
        if (pMesh == nullptr)
            return KSystem::statusFailed;
        pMesh->SetAttribute(L"id", pwszName);
        pMesh->SetAttrInteger(L"vertics", n);
        bool bWritten = true;
        if (pMorph->m_vertices.GetLength() >= n && n != 0)
            bWritten = AddVectors(*pMesh, L"vertex", pMorph->m_vertices.GetBuffer(), n);
        if (bWritten && pMorph->m_normals.GetLength() >= n && n != 0)
            bWritten = AddVectors(*pMesh, L"normal", pMorph->m_normals.GetBuffer(), n);
        if (bWritten && pMorph->m_uvMap.GetLength() >= n && n != 0)
            bWritten = AddFloats(*pMesh, L"uv_map", &pMorph->m_uvMap.GetBuffer()->x, 2 * n, 4);
        if (bWritten && pMorph->m_colorMap.GetLength() >= n && n != 0)
            bWritten = AddColors(*pMesh, L"color_map", pMorph->m_colorMap.GetBuffer(), n);
        if (bWritten && pMorph->m_weights.GetLength() >= n && n != 0)
            bWritten = AddFloats(*pMesh, L"weight_map", pMorph->m_weights.GetBuffer(), n, 4);
        // Numbers are positions in the "meshs" section, each followed by a space: a morph used by
        // meshes 0 and 3 gives "0 3 ". The records come from the model being saved, not from its
        // source, because those are the ones WriteMeshes numbered.
        KSystem::KString targets;
        for (uint32_t m = 0; m < model.GetMeshRecordCount(); ++m)
            if (model.GetMeshRecordAt(m)->FindMorphTarget(pwszName) >= 0)
            {
                targets += KSystem::KString(static_cast<long long>(m), 0, 10);
                targets.AppendChar(L' ');
            }
        if (!bWritten || !AddBlock(*pMesh, L"rel_mesh", targets))
            return KSystem::statusFailed;
    }
    return 0;
}

namespace {

bool AddEntries(KXMLDocument &parent, const KSystem::KObjectArray<KSystem::KString> &names)
{
    for (uint32_t k = 0; k < names.GetLength(); ++k)
    {
        KXMLDocument *pEntry = AddElement(parent, L"entry");
        if (pEntry == nullptr)
            return false;
        // A null or empty name still gets its entry, with an empty "morph_target", so the number
        // of entries and their order match the list.
        const KSystem::KString *pName = names.GetAt(k);
        pEntry->SetAttribute(L"morph_target",
                             pName != nullptr && pName->GetBuffer() != nullptr ? pName->GetBuffer() : L"");
    }
    return true;
}

} // namespace

// Each division has its own names inside a "morph_entries" element, while a part's names are
// direct children of its "splitted_mesh". The two levels differ in the file, although AddEntries
// writes both.
int K3DStdXMLModelSaver::WriteMeshDivisions(KXMLDocument &element, K3DModelBuffer &model)
{
    K3DModelBuffer &source = model.GetSourceModel();
    for (uint32_t d = 0; d < source.GetMeshDivisionCount(); ++d)
    {
        const K3DMeshDivision *pDivision = source.GetMeshDivisionAt(d);
        if (pDivision == nullptr)
            continue;
        KXMLDocument *pMesh = AddElement(element, L"mesh");
        KXMLDocument *pEntries = pMesh != nullptr ? pMesh->GetOrAddElement(L"morph_entries") : nullptr;
        if (pEntries == nullptr)
            return KSystem::statusFailed;
        pMesh->SetAttribute(L"id", source.GetMeshDivisionName(d));
        bool bWritten = AddEntries(*pEntries, pDivision->m_names);
        for (uint32_t p = 0; bWritten && p < pDivision->m_parts.GetLength(); ++p)
        {
            const K3DMeshDivisionPart &part = *pDivision->m_parts.GetAt(p);
            KXMLDocument *pPart = AddElement(*pMesh, L"splitted_mesh");
            bWritten = pPart != nullptr;
            if (bWritten)
            {
                pPart->SetAttribute(L"id", part.m_name.GetBuffer() != nullptr ? part.m_name.GetBuffer() : L"");
                bWritten = AddEntries(*pPart, part.m_names);
            }
        }
        if (!bWritten)
            return KSystem::statusFailed;
    }
    return 0;
}

// Bones --------------------------------------------------------------------------------

int K3DStdXMLModelSaver::WriteBones(KXMLDocument &element, K3DModelBuffer &model, bool bPhysicsOnly)
{
    for (uint32_t i = 0; i < model.GetBoneCount(); ++i)
    {
        K3DModelBoneSpace *pBone = model.GetBoneAt(i);
        if (pBone == nullptr || (bPhysicsOnly && (pBone->GetFlags() & K3DModelBoneSpace::flagPhysics) == 0))
            continue;
        KXMLDocument *pEntry = AddElement(element, L"bone");
        if (pEntry == nullptr)
            return KSystem::statusFailed;
        const K3DVector vPosition = pBone->GetLocalPosition(), vHandle = pBone->GetHandle();
        pEntry->SetAttribute(L"id", model.GetBoneName(i));
        pEntry->SetAttrReal(L"x", vPosition.x);
        pEntry->SetAttrReal(L"y", vPosition.y);
        pEntry->SetAttrReal(L"z", vPosition.z);
        pEntry->SetAttrReal(L"handle_x", vHandle.x);
        pEntry->SetAttrReal(L"handle_y", vHandle.y);
        pEntry->SetAttrReal(L"handle_z", vHandle.z);
        pEntry->SetAttrFlags(L"flags", k3dXMLBoneFlags, pBone->GetFlags());
        bool bWritten = true;
        // The matrix is stored only for bones that carry the flag; the flag is written as well, so
        // its absence from the file can be told from a missing element.
        if ((pBone->GetFlags() & K3DModelBoneSpace::flagOriginalMatrix) != 0)
            bWritten = AddBlock(*pEntry, L"original_matrix", MatrixText(pBone->GetOriginalMatrix()));
        // Each step runs only if the one before it worked, so the single test of pPhys below
        // covers the matrix and both elements.
        KXMLDocument *pIK = bWritten ? AddElement(*pEntry, L"ik_parameter") : nullptr;
        KXMLDocument *pPhys = pIK != nullptr ? AddElement(*pEntry, L"phys_material") : nullptr;
        if (pPhys == nullptr)
            return KSystem::statusFailed;
        const K3DBoneIKParameter &ik = pBone->GetIKParameter();
        pIK->SetAttrFlags(L"flags", k3dXMLIKFlags, ik.flags);
        pIK->SetAttrReal(L"weight", ik.weight);
        pIK->SetAttrReal(L"min_bent", ik.minBent);
        pIK->SetAttrReal(L"max_bent", ik.maxBent);
        pIK->SetAttrReal(L"bend_dir_x", ik.bendDir[0]);
        pIK->SetAttrReal(L"bend_dir_y", ik.bendDir[1]);
        pIK->SetAttrReal(L"bend_dir_z", ik.bendDir[2]);
        pBone->GetPhysMaterial().WriteXML(pPhys);
        pPhys->SetAttribute(L"ref_id",
                            pBone->GetPhysRefId().GetBuffer() != nullptr ? pBone->GetPhysRefId().GetBuffer() : L"");
        // The parent is stored by name. A root bone, or one whose parent is not among the model's
        // bones, gets no "parent" attribute.
        K3DModelBoneSpace *pParent = pBone->GetParentBone();
        const int iParent = pParent != nullptr ? model.FindBoneEntry(pParent) : -1;
        if (iParent >= 0)
            pEntry->SetAttribute(L"parent", model.GetBoneName(static_cast<uint32_t>(iParent)));
        if (!bPhysicsOnly)
        {
            KXMLDocument *pMaps = pEntry->GetOrAddElement(L"weight_maps");
            if (pMaps == nullptr)
                return KSystem::statusFailed;
            uint32_t nEntries = 0;
            const K3DModelBoneSpace::MeshMatrix *pMatrices = pBone->GetMeshMatrices(nEntries);
            for (uint32_t k = 0; pMatrices != nullptr && k < nEntries; ++k)
            {
                KSystem::KArray<float> weights;
                bool bMemory = true;
                // A false result has two meanings, told apart by bMemory: still true means there
                // are no weights to store for this mesh, and the entry is skipped; false means
                // memory ran out, and the save fails.
                if (!k3dGetBoneMeshWeights(weights, model, *pBone, pMatrices[k].meshId, bMemory))
                {
                    if (!bMemory)
                        return KSystem::statusFailed;
                    continue;
                }
                KXMLDocument *pMap = AddElement(*pMaps, L"weight_map");
                if (pMap == nullptr)
                    return KSystem::statusFailed;
                pMap->SetAttrInteger(L"target_mesh", pMatrices[k].meshId);
                // The count is the number of weights actually printed in the element's text, five
                // to a line, so 12 weights take three lines.
                pMap->SetAttrInteger(L"count", weights.GetLength());
                pMap->SetAttribute(L"inv_mesh_matrix", MatrixText(pMatrices[k].inverse).GetBuffer());
                pMap->SetAttribute(L"rel_mesh_matrix", MatrixText(pMatrices[k].relative).GetBuffer());
                KSystem::KString text;
                FormatFloatList(text, weights.GetBuffer(), weights.GetLength(), 5);
                pMap->SetText(text.GetBuffer() != nullptr ? text.GetBuffer() : L"");
            }
        }
        // The element appears only for bones that have such records. A null pEffective ends the
        // loop at once and is reported after it, so that case needs no test of its own inside.
        if (pBone->GetEffectiveBoneCount() != 0)
        {
            KXMLDocument *pEffective = AddElement(*pEntry, L"phys_effecive_bones");
            for (uint32_t k = 0; pEffective != nullptr && k < pBone->GetEffectiveBoneCount(); ++k)
            {
                const K3DModelBoneSpace::EffectiveBone &record = *pBone->GetEffectiveBoneAt(k);
                KXMLDocument *pRecord = AddElement(*pEffective, L"effecive_bone");
                if (pRecord == nullptr)
                    return KSystem::statusFailed;
                pRecord->SetAttribute(L"bone", record.name.GetBuffer() != nullptr ? record.name.GetBuffer() : L"");
                pRecord->SetAttrReal(L"weight", record.weight);
            }
            if (pEffective == nullptr)
                return KSystem::statusFailed;
        }
    }
    // The palette sits inside the bones element, after the last bone. It is created even when
    // there are no materials and is then empty.
    KXMLDocument *pPalette = element.GetOrAddElement(L"phys_material_palette");
    if (pPalette == nullptr)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < model.GetPhysMaterialCount(); ++i)
    {
        const K3DBonePhysMaterial *pRecord = model.GetPhysMaterialAt(i);
        if (pRecord == nullptr)
            continue;
        KXMLDocument *pEntry = AddElement(*pPalette, L"phys_material");
        if (pEntry == nullptr)
            return KSystem::statusFailed;
        pEntry->SetAttribute(L"id", model.GetPhysMaterialName(i));
        pRecord->WriteXML(pEntry);
    }
    return 0;
}

// The other sections -------------------------------------------------------------------

int K3DStdXMLModelSaver::WriteMarkers(KXMLDocument &element, K3DModelBuffer &model)
{
    return model.WriteMarkersXML(element) == 0 ? 0 : KSystem::statusFailed;
}

int K3DStdXMLModelSaver::WriteClothEntries(KXMLDocument &element, K3DModelBuffer &model)
{
    return model.WriteClothEntriesXML(element) == 0 ? 0 : KSystem::statusFailed;
}

int K3DStdXMLModelSaver::WritePoses(KXMLDocument &element, K3DModelBuffer &model)
{
    return model.GetSourceModel().GetPoseLibrary().WriteXML(&element) == 0 ? 0 : KSystem::statusFailed;
}

// The model buffer's bones alone ----------------------------------------------------

int K3DModelBuffer::WriteBonesXML(KXMLDocument &element, bool bPhysicsOnly)
{
    element.SetTag(L"bone");
    K3DStdXMLModelSaver saver;
    return saver.WriteBones(element, *this, bPhysicsOnly);
}

} // namespace KovaraGL
