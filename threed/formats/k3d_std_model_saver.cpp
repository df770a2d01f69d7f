// The standard binary model file's writer: the container, textures,
// materials, meshes, mesh groups, morph meshes and mesh divisions (the
// bone and later sections are in k3d_std_model_bones.cpp).
#include "threed/formats/k3d_std_model_saver.h"

#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_chunk_io.h"
#include "threed/formats/k3d_std_model_records.h"
#include "threed/model/k3d_material.h"

// Writes a model buffer as a chunk file: SaveModel opens the container, then opens, fills and
// closes twelve sections in a fixed order, each through one writer method. Before the sections run
// it builds m_meshMap, because meshes without a library material are left out and the others move
// up; WriteMeshes and WriteMorphMeshes look positions up through WrittenMeshIndex. Mesh records
// come from the model itself, while textures, materials, groups, morph targets and divisions come
// from its source model. Names go into string lists, and records refer to them by index or by
// position. The first failure stops the remaining sections.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DStdModelSaver, KovaraGL::K3DModelSaverInterface)

namespace KovaraGL {

using namespace ChunkIO;

namespace {

constexpr const char *kDescription = "Nolvix4 standard model file";

// The first n elements of the array (or n zero elements when it holds
// fewer) as the body of a chunk.
template <class T> bool WriteElements(Chunks *pChunks, const char *pszId, const T *pElements, uint32_t n)
{
    return WriteChunk(pChunks, pszId, [&](BodyWriter &w) {
        // With a null pointer the chunk still gets n zero elements, so its size agrees with the
        // vertex count in the header.
        for (uint32_t i = 0; i < n; ++i)
            k3dEncodeElement(w, pElements != nullptr ? pElements[i] : T());
        return true;
    });
}

// An array shorter than n is no error: the chunk is left out and the result is true. With 100
// vertices and 60 texture coordinates, no "uv_map  " is written. The count is 64-bit so that
// products such as vertices x width do not wrap before the comparison, and it is narrowed only
// once it is known not to exceed the array's length.
template <class T> bool WriteIfHeld(Chunks *pChunks, const char *pszId, const KSystem::KArray<T> &array, uint64_t n)
{
    return array.GetLength() < n || WriteElements(pChunks, pszId, array.GetBuffer(), static_cast<uint32_t>(n));
}

// The name of the image in the texture library; null when it is not there.
const wchar_t *TextureName(K3DTextureLibrary &textures, KGLImageObject *pImage)
{
    if (pImage == nullptr)
        return nullptr;
    // The file refers to textures by name, so an image outside the library cannot be expressed and
    // counts as no texture.
    const int index = textures.IndexOfTexture(pImage);
    return index >= 0 ? textures.GetTextureName(index) : nullptr;
}

// One side's texture-slot record: slots whose image is in the library.
bool WriteSlots(Chunks *pChunks, const char *pszId, const K3DMaterial &material, bool bBack, const StringList &names,
                K3DTextureLibrary &textures)
{
    // Zeroed because the slot store fills only half of each slot, and only the first word of the
    // head is set below.
    uint8_t record[k3dTextureSlotRecordSize] = {};
    uint32_t nCount = 0;
    // The record has room for 15 slots, so textureMaxCount must not exceed that.
    for (uint32_t i = 0; i < textureMaxCount; ++i)
    {
        K3DTextureSlotFields slot;
        const wchar_t *pwszName =
            TextureName(textures, bBack ? material.GetBackTexture((int)i) : material.GetTexture((int)i));
        // Otherwise the slot keeps its defaults and is stored with name -1.
        if (pwszName != nullptr)
        {
            // The list must already hold the name; WriteMaterials collects the names of both sides
            // before it writes any slots.
            slot.nName = K3DStdModelSaver::FindString(names, pwszName);
            slot.nKind = bBack ? material.GetBackTextureFlags((int)i) : material.GetTextureFlags((int)i);
            slot.fpApply = bBack ? material.GetBackTextureApplication((int)i) : material.GetTextureApplication((int)i);
            slot.fpParam = bBack ? material.GetBackTextureParameter((int)i) : material.GetTextureParameter((int)i);
            // One past the highest used slot, not the number of used ones: with slots 0 and 2 in
            // use the count is 3, and slot 1 is stored with name -1.
            nCount = i + 1;
        }
        k3dStoreTextureSlot(record, i, slot);
    }
    // The count is the first word of the record's 16-byte head.
    nsl::PutU32(record, nCount);
    return WriteChunk(pChunks, pszId, [&](BodyWriter &w) {
        // The record is written at full size whatever the count is.
        std::memcpy(w.Room(sizeof(record)), record, sizeof(record));
        return true;
    });
}

bool WriteAttribute(Chunks *pChunks, const char *pszId, const K3DSurfaceAttribute &attribute)
{
    return WriteChunk(pChunks, pszId, [&](BodyWriter &w) {
        // The attribute is encoded straight into the room reserved in the chunk body, which must
        // be the full 128 bytes.
        k3dStoreSurfaceAttribute(w.Room(k3dSurfaceRecordSize), attribute);
        return true;
    });
}

// Indices per primitive by kind 0 to 5 (0 for the others).
uint32_t IndicesPerPrimitive(int32_t nKind)
{
    // A triangle list, kind 4, with 10 primitives thus needs 30 indices. The entry for kind 5 is
    // not used for a count, because WriteMeshes handles strips before it asks.
    static const uint32_t table[6] = {1, 1, 2, 2, 3, 3};
    // The test for negative values matters because the kind is signed and would otherwise index
    // before the table.
    return nKind >= 0 && nKind < 6 ? table[nKind] : 0;
}

} // namespace

// Textures are encoded in this format unless SetImageFormat names another.
K3DStdModelSaver::K3DStdModelSaver() : m_strImageMIMEType(L"image/x-qdi") {}

K3DStdModelSaver::~K3DStdModelSaver() {}

bool K3DStdModelSaver::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return pwszMIMEType != nullptr && KSystem::KString::CompareNoCaseText(pwszMIMEType, L"application/x-mdfx") == 0;
}

// Keeps only the MIME type and ignores the other two arguments. The type is not checked here: one
// that cannot be encoded makes WriteTextures, and with it the save, fail.
int K3DStdModelSaver::SetImageFormat(const wchar_t *pwszMIMEType, const wchar_t *, const uint32_t *)
{
    m_strImageMIMEType = pwszMIMEType;
    return 0;
}

int K3DStdModelSaver::WriteStringList(KSystem::KChunkFile *pChunks, const StringList &list)
{
    return k3dWriteStringList(pChunks, list);
}

int K3DStdModelSaver::FindString(const StringList &list, const wchar_t *pwszText)
{
    return ChunkIO::FindString(list, pwszText);
}

// Gives the position a mesh has in the written file, or -1 for one that is left out. While
// SaveModel runs its sections the answer comes from m_meshMap.
int32_t K3DStdModelSaver::WrittenMeshIndex(uint32_t iMesh) const
{
    // Without a map the mesh keeps its own number; a number above 0x7FFFFFFF does not fit the
    // signed result and gives -1.
    if (!m_bMapping)
        return iMesh <= 0x7FFFFFFFu ? static_cast<int32_t>(iMesh) : -1;
    // A number beyond the map is treated like a mesh that was left out.
    const int32_t *pIndex = m_meshMap.GetAt(iMesh);
    return pIndex != nullptr ? *pIndex : -1;
}

// Reports any failure, from the mapping to the final close, as the same statusFailed; the detailed
// result of a section writer is not passed on.
int K3DStdModelSaver::SaveModel(KSystem::KFileInterface *pFile, K3DModelBuffer &model)
{
    if (pFile == nullptr)
        return KSystem::statusFailed;
    // The written position of every mesh: the meshes whose material the
    // source model's library holds, in order.
    K3DMaterialLibrary *pMaterials = model.GetSourceModel().GetMaterialLibrary();
    // Done before the file is opened, so a failure here writes nothing.
    if (m_meshMap.Resize(model.GetMeshRecordCount()) != 0)
        return KSystem::statusFailed;
    m_bMapping = true;
    int32_t nWritten = 0;
    // If meshes 0 and 2 of three have a library material, the map becomes 0, -1, 1. The counter
    // advances only for written meshes, which keeps the positions without gaps.
    for (uint32_t i = 0; i < model.GetMeshRecordCount(); ++i)
        m_meshMap[i] = pMaterials->IndexOfMaterial(model.GetMeshRecordAt(i)->m_pMaterial) >= 0 ? nWritten++ : -1;

    KSystem::KChunkFile::FILE_HEADER header;
    // The header must be complete before Open, which is given it along with write mode.
    KSystem::KChunkFile::MakeFileHeader(&header, kVersion, kDescription);
    KSystem::KChunkFile chunks;
    if (chunks.Open(pFile, false, KSystem::KFileDomainInterface::domainWrite, &header) != 0)
        return KSystem::statusFailed;
    typedef int (K3DStdModelSaver::*Writer)(KSystem::KChunkFile *, K3DModelBuffer &);
    // Chunk ids are eight characters long, padded with blanks, so the blanks are part of the id. A
    // new section needs an entry here and a writer that returns 0 on success.
    static const struct
    {
        const char *pszId;
        Writer writer;
    } sections[] = {
        {"texture ", &K3DStdModelSaver::WriteTextures},     {"material", &K3DStdModelSaver::WriteMaterials},
        {"mesh    ", &K3DStdModelSaver::WriteMeshes},       {"mesh_grp", &K3DStdModelSaver::WriteMeshGroups},
        {"morphmsh", &K3DStdModelSaver::WriteMorphMeshes},  {"mesh_div", &K3DStdModelSaver::WriteMeshDivisions},
        {"bones   ", &K3DStdModelSaver::WriteBones},        {"markinfo", &K3DStdModelSaver::WriteMarkers},
        {"clothinf", &K3DStdModelSaver::WriteClothEntries}, {"poses   ", &K3DStdModelSaver::WritePoses},
        {"metainfo", &K3DStdModelSaver::WriteMetaInfo},     {"scene   ", &K3DStdModelSaver::WriteScene},
    };
    bool bWritten = true;
    for (const auto &section : sections)
    {
        if (chunks.Descend(section.pszId) != 0)
        {
            bWritten = false;
            break;
        }
        const int nResult = (this->*section.writer)(&chunks, model);
        // Ascend stands first so that the section is closed even when its writer failed; either
        // failure ends the loop.
        bWritten = chunks.Ascend() == 0 && nResult == 0;
        if (!bWritten)
            break;
    }
    // Runs only after all twelve sections succeeded, with no section open, so extra chunks become
    // top chunks.
    bWritten = bWritten && WriteExtraChunks(&chunks, model) == 0;
    // Close stands on the left of the && so that it also runs after a failed section; its own
    // failure fails the save.
    bWritten = chunks.Close() == 0 && bWritten;
    // The map describes this one model, and clearing the flag makes WrittenMeshIndex return plain
    // mesh numbers again.
    m_meshMap.RemoveAll();
    m_bMapping = false;
    return bWritten ? 0 : KSystem::statusFailed;
}

// Writes nothing and reports success; a non-zero result from here would make SaveModel fail.
int K3DStdModelSaver::WriteExtraChunks(KSystem::KChunkFile *, K3DModelBuffer &)
{
    return 0;
}

// Textures and materials ---------------------------------------------------------------

int K3DStdModelSaver::WriteTextures(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    K3DTextureLibrary &textures = model.GetSourceModel().GetTextureLibrary();
    for (int i = 0; i < textures.GetTextureCount(); ++i)
    {
        KGLImageObject *pImage = textures.GetTextureAt(i);
        // An empty library place is passed over without failing the save.
        if (pImage == nullptr)
            continue;
        // The image is encoded first, so that a failing encoder leaves no
        // half entry behind.
        KSystem::KSmartBuffer encoded;
        if (KGLImageEncoderManager::EncodeImage(&encoded, pImage, m_strImageMIMEType.GetBuffer(), nullptr) != 0)
        {
            KSystem::Trace("K3DStdModelSaver: texture %d cannot be encoded.\n", i);
            return KSystem::statusFailed;
        }
        StringList names;
        // The texture name is string 0 and the MIME type string 1. No index to them is written, so
        // their order is what tells them apart.
        if (!AddString(names, textures.GetTextureName(i)) || !AddString(names, m_strImageMIMEType.GetBuffer()))
            return KSystem::statusFailed;
        const uint64_t nBufferFlags = pImage->GetBufferFlags();
        // Translates the image's buffer flags into the file's own bits: a compressed image with
        // mipmaps gives 1 + 2 = 3.
        const uint32_t nFlags = ((nBufferFlags & bufferForMipmapTexture) != 0 ? k3dTextureInfoMipmap : 0) |
                                ((nBufferFlags & bufferCompressedTexture) != 0 ? k3dTextureInfoCompressed : 0);
        // The && chain fixes the order of the chunks inside "image   " and stops at the first one
        // that fails.
        const bool bWritten = pChunks->Descend("image   ") == 0 && WriteStrings(pChunks, names) &&
                              WriteChunk(pChunks, "txt_info",
                                         [&](BodyWriter &w) {
                                             w.U32(nFlags);
                                             w.U32(0);
                                             return true;
                                         }) &&
                              WriteChunk(pChunks, "img_data", [&](BodyWriter &w) {
                                  // The encoder has just written to this buffer, so reading must
                                  // be set back to its first byte.
                                  encoded.Seek(0, KSystem::KFileInterface::seekBegin);
                                  for (;;)
                                  {
                                      // Reads directly into room reserved in the chunk body, 1024
                                      // bytes at a time.
                                      const uint32_t n = encoded.Read(w.Room(1024), 1024);
                                      if (n < 1024)
                                      {
                                          // A short read marks the end, and the unused room is
                                          // given back so that it does not become part of the
                                          // image. 2500 bytes take reads of 1024, 1024 and 452,
                                          // and 572 bytes are returned; at an exact multiple of
                                          // 1024 the last read gets 0 and the whole block is
                                          // returned.
                                          w.Unreserve(1024 - n);
                                          return true;
                                      }
                                  }
                              });
        if (!bWritten || pChunks->Ascend() != 0)
            return KSystem::statusFailed;
    }
    return 0;
}

int K3DStdModelSaver::WriteMaterials(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    K3DModelBuffer &source = model.GetSourceModel();
    K3DTextureLibrary &textures = source.GetTextureLibrary();
    K3DMaterialLibrary *pMaterials = source.GetMaterialLibrary();
    for (int i = 0; i < pMaterials->GetMaterialCount(); ++i)
    {
        const K3DMaterial *pMaterial = pMaterials->GetMaterialAt(i);
        if (pMaterial == nullptr)
            continue;
        StringList names;
        // The material's own name goes in first and so is string 0; texture names follow it.
        bool bWritten = AddString(names, pMaterials->GetMaterialName(i));
        // Both sides are gathered before anything is written, because the string list precedes the
        // slot records that index into it. This includes back textures of a material whose back
        // side is not enabled.
        for (uint32_t k = 0; k < textureMaxCount && bWritten; ++k)
            for (KGLImageObject *pImage : {pMaterial->GetTexture((int)k), pMaterial->GetBackTexture((int)k)})
            {
                const wchar_t *pwszName = TextureName(textures, pImage);
                // An image outside the library adds no name, and its slot is later stored as
                // empty. A texture used in several slots needs its name only once.
                bWritten = bWritten && (pwszName == nullptr || AddUnique(names, pwszName));
            }
        bWritten = bWritten && pChunks->Descend("surface ") == 0 && WriteStrings(pChunks, names) &&
                   WriteAttribute(pChunks, "faceattr", pMaterial->FaceAttribute()) &&
                   WriteSlots(pChunks, "face_txt", *pMaterial, false, names, textures);
        // Without an enabled back side both back chunks are missing, rather than written with
        // default values.
        if (bWritten && pMaterial->IsEnabledBackSurfaceAttribute())
            bWritten = WriteAttribute(pChunks, "backattr", pMaterial->BackAttribute()) &&
                       WriteSlots(pChunks, "back_txt", *pMaterial, true, names, textures);
        if (!bWritten || pChunks->Ascend() != 0)
            return KSystem::statusFailed;
    }
    return 0;
}

// Meshes -------------------------------------------------------------------------------

int K3DStdModelSaver::WriteMeshes(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    K3DMaterialLibrary *pMaterials = model.GetSourceModel().GetMaterialLibrary();
    for (uint32_t i = 0; i < model.GetMeshRecordCount(); ++i)
    {
        // Must skip exactly the meshes that SaveModel mapped to -1, or the positions used by the
        // morph targets would point at other meshes.
        if (WrittenMeshIndex(i) < 0)
            continue;
        const K3DModelBuffer::MeshRecord &record = *model.GetMeshRecordAt(i);
        const uint32_t nVertices = record.m_nVertices;
        const int32_t nKind = record.m_typePrimitive;
        StringList names;
        // The mesh names its material by text, not by library number. During a save the lookup
        // succeeds, since the map admits only meshes whose material is in the library.
        if (!AddString(names, pMaterials->GetMaterialName(pMaterials->IndexOfMaterial(record.m_pMaterial))))
            return KSystem::statusFailed;
        // Positions and normals from the pools (zeros where a run is not
        // there).
        const K3DFloatVector4 *pVertices =
            record.m_iFirstVertex >= 0 && (uint64_t)record.m_iFirstVertex + nVertices <= model.GetVertexCount()
                ? model.GetVertexAt(record.m_iFirstVertex)
                : nullptr;
        // A negative start means there is no run. The sum is taken in 64 bits so that it cannot
        // wrap: a run from 10 with 5 vertices needs at least 15 normals in the pool.
        const K3DFloatVector4 *pNormals =
            record.m_iFirstNormal >= 0 && (uint64_t)record.m_iFirstNormal + nVertices <= model.GetNormalCount()
                ? model.GetNormalAt(record.m_iFirstNormal)
                : nullptr;
        // A strip counts no indices, and its "index   " chunk is skipped below, as it is for kinds
        // outside 0 to 5. For kind 3 with 40 primitives the count is 2 x 40 = 80.
        const uint64_t nIndices = nKind == 5 ? 0 : (uint64_t)IndicesPerPrimitive(nKind) * record.m_nPrimitives;
        bool bWritten =
            pChunks->Descend(nKind == 4   ? "itrilist"
                             : nKind == 5 ? "tristrip"
                                          : "primitiv") == 0 &&
            WriteStrings(pChunks, names) &&
            WriteChunk(pChunks, "meshinfo",
                       [&](BodyWriter &w) {
                           // The material's place in the string list above, which holds that
                           // single name.
                           w.U32(0);
                           w.U32(record.m_nPrimitives);
                           w.U32(nVertices);
                           // Sets the density-valid bit, so the density that follows is meant to
                           // be used.
                           w.U32(k3dMeshInfoWrittenFlags);
                           w.F32(record.m_fpDensity);
                           w.U32(static_cast<uint32_t>(nKind));
                           // Elements per vertex in "ex_attr ": 100 vertices of width 2 need 200
                           // elements. The width is written even when the array is too short and
                           // that chunk is left out.
                           w.U32(record.m_nExtendWidth);
                           // Padding that brings the header to eight words, the 32 bytes of
                           // k3dMeshInfoSize.
                           w.U32(0);
                           return true;
                       }) &&
            WriteElements(pChunks, "vertex  ", pVertices, nVertices) &&
            WriteElements(pChunks, "normal  ", pNormals, nVertices) &&
            WriteIfHeld(pChunks, "uv_map  ", record.m_uvMap, nVertices) &&
            WriteIfHeld(pChunks, "color   ", record.m_colorMap, nVertices) &&
            WriteIfHeld(pChunks, "ex_attr ", record.m_extendAttributes, (uint64_t)nVertices * record.m_nExtendWidth) &&
            (nKind == 5 || IndicesPerPrimitive(nKind) == 0 ||
             WriteIfHeld(pChunks, "index   ", record.m_indices, nIndices));
        for (uint32_t k = 0; k < 4 && bWritten; ++k)
        {
            // Builds "index1  " to "index4  ": eight id characters and the terminator.
            const char id[9] = {'i', 'n', 'd', 'e', 'x', static_cast<char>('1' + k), ' ', ' ', 0};
            // Three indices per triangle, multiplied in 64 bits. A list with no triangles or no
            // indices is left out, and WriteIfHeld also leaves out one that is too short.
            if (record.m_nSubTriangles[k] != 0 && record.m_subIndices[k].GetLength() != 0)
                bWritten = WriteIfHeld(pChunks, id, record.m_subIndices[k], 3ull * record.m_nSubTriangles[k]);
        }
        if (!bWritten || pChunks->Ascend() != 0)
            return KSystem::statusFailed;
    }
    return 0;
}

// Mesh groups, morph meshes, divisions -------------------------------------------------

int K3DStdModelSaver::WriteMeshGroups(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    K3DModelBuffer &source = model.GetSourceModel();
    // One list for the whole section. The group chunks carry no name index, so string i belongs to
    // the i-th "group   " chunk and both loops must run in the same order.
    StringList names;
    for (uint32_t i = 0; i < source.GetMeshGroupCount(); ++i)
        if (!AddString(names, source.GetMeshGroupName(i)))
            return KSystem::statusFailed;
    bool bWritten = WriteStrings(pChunks, names);
    for (uint32_t i = 0; i < source.GetMeshGroupCount() && bWritten; ++i)
    {
        const K3DMeshGroupRecord &group = *source.GetMeshGroupAt(i);
        bWritten = WriteChunk(pChunks, "group   ", [&](BodyWriter &w) {
            w.U32(group.m_firstMesh);
            w.U32(group.m_meshCount);
            // Three doubles after two words make up the 32 bytes that k3dLoadMeshGroup reads.
            for (double centre : group.m_center)
                w.F64(centre);
            return true;
        });
    }
    return bWritten ? 0 : KSystem::statusFailed;
}

int K3DStdModelSaver::WriteMorphMeshes(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    K3DModelBuffer &source = model.GetSourceModel();
    StringList names;
    for (uint32_t i = 0; i < source.GetMorphMeshCount(); ++i)
        if (!AddString(names, source.GetMorphMeshName(i)))
            return KSystem::statusFailed;
    bool bWritten = WriteStrings(pChunks, names);
    for (uint32_t i = 0; i < source.GetMorphMeshCount() && bWritten; ++i)
    {
        const K3DModelBuffer::MorphMesh &morph = *source.GetMorphMeshAt(i);
        // The meshes naming the target, by their written positions; a mesh
        // that was left out takes no reference.
        KSystem::KArray<uint32_t> targets;
        for (uint32_t m = 0; m < model.GetMeshRecordCount() && bWritten; ++m)
        {
            const int32_t nWritten = WrittenMeshIndex(m);
            // The link is made by name: a mesh refers to this target when its own target list
            // contains the same name. Add returns the new position, so a negative result is a
            // failure.
            if (nWritten >= 0 && model.GetMeshRecordAt(m)->FindMorphTarget(source.GetMorphMeshName(i)) >= 0)
                bWritten = targets.Add(static_cast<uint32_t>(nWritten)) >= 0;
        }
        // The vertex count that each array below must reach; a shorter one is left out instead of
        // being padded.
        const uint32_t n = morph.m_nVertices;
        // This "mesh    " is nested in the "morphmsh" section and is distinct from the top chunk
        // with the same id.
        bWritten = bWritten && pChunks->Descend("mesh    ") == 0 &&
                   WriteChunk(pChunks, "meshinfo",
                              [&](BodyWriter &w) {
                                  // The target's number is also the index of its name, because the
                                  // list above was filled in the same order.
                                  w.U32(i);
                                  w.U32(n);
                                  w.U32(targets.GetLength());
                                  // Completes a fixed head of 32 bytes, after which the mesh
                                  // positions follow; with three meshes the body is 32 + 12 = 44
                                  // bytes.
                                  for (int k = 0; k < 5; ++k)
                                      w.U32(0);
                                  for (uint32_t k = 0; k < targets.GetLength(); ++k)
                                      w.U32(targets[k]);
                                  return true;
                              }) &&
                   WriteIfHeld(pChunks, "vertex  ", morph.m_vertices, n) &&
                   WriteIfHeld(pChunks, "normal  ", morph.m_normals, n) &&
                   WriteIfHeld(pChunks, "uv_map  ", morph.m_uvMap, n) &&
                   WriteIfHeld(pChunks, "color   ", morph.m_colorMap, n) &&
                   WriteIfHeld(pChunks, "weight  ", morph.m_weights, n) && pChunks->Ascend() == 0;
    }
    return bWritten ? 0 : KSystem::statusFailed;
}

int K3DStdModelSaver::WriteMeshDivisions(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    K3DModelBuffer &source = model.GetSourceModel();
    // Every name in order, repeats included, with a sorted index to the
    // first position of each.
    StringList names;
    // Maps a name to its position, so that writing the records does not need a search through the
    // whole list for each index.
    KSystem::KStrSortArray<int32_t> positions;
    bool bWritten = true;
    // Once bWritten is false, further calls do nothing, so the loops below need no checks of their
    // own.
    const auto add = [&](const wchar_t *pwszName) {
        const wchar_t *pwszText = pwszName != nullptr ? pwszName : L"";
        // The new string is at length - 1. For a, b, a the list holds three strings, but the index
        // keeps a at 0 and b at 1, so both uses of a are written as 0.
        bWritten = bWritten && AddString(names, pwszText) &&
                   (positions.FindIndex(pwszText) >= 0 ||
                    positions.Insert(pwszText, static_cast<int32_t>(names.GetLength() - 1)) >= 0);
    };
    // Treats a missing name as the empty text, just as add does, so that such names are found
    // again.
    const auto indexOf = [&](const KSystem::KString *pName) {
        const int32_t *pPosition =
            positions.Find(pName != nullptr && pName->GetBuffer() != nullptr ? pName->GetBuffer() : L"");
        // Stored through the unsigned cast as 0xFFFFFFFF when a name is not in the index.
        return pPosition != nullptr ? *pPosition : -1;
    };
    // A first pass only for names: the section has one string list ahead of its divisions, so it
    // must be complete before any index is written.
    for (uint32_t d = 0; d < source.GetMeshDivisionCount(); ++d)
    {
        const K3DMeshDivision &division = *source.GetMeshDivisionAt(d);
        add(source.GetMeshDivisionName(d));
        for (uint32_t k = 0; k < division.m_names.GetLength(); ++k)
            add(division.m_names.GetAt(k)->GetBuffer());
        for (uint32_t p = 0; p < division.m_parts.GetLength(); ++p)
        {
            const K3DMeshDivisionPart &part = *division.m_parts.GetAt(p);
            add(part.m_name.GetBuffer());
            for (uint32_t k = 0; k < part.m_names.GetLength(); ++k)
                add(part.m_names.GetAt(k)->GetBuffer());
        }
    }
    bWritten = bWritten && WriteStrings(pChunks, names);
    for (uint32_t d = 0; d < source.GetMeshDivisionCount() && bWritten; ++d)
    {
        const K3DMeshDivision &division = *source.GetMeshDivisionAt(d);
        const uint32_t nNames = division.m_names.GetLength();
        // A part needs a name for each of the division's; one with fewer is
        // left out (and not counted).
        uint32_t nParts = 0;
        // Counted beforehand because "div_info" states the number of "div_mesh" chunks that come
        // after it.
        for (uint32_t p = 0; p < division.m_parts.GetLength(); ++p)
            if (division.m_parts.GetAt(p)->m_names.GetLength() >= nNames)
                ++nParts;
            else
                KSystem::Trace("K3DStdModelSaver: a division part with fewer names than its division is left out.\n");
        const KSystem::KString divisionName(source.GetMeshDivisionName(d));
        bWritten = pChunks->Descend("mesh    ") == 0 && WriteChunk(pChunks, "div_info", [&](BodyWriter &w) {
                       // Three words and five zeros form the 32-byte head, k3dDivisionInfoSize;
                       // one index per division name follows.
                       w.U32(static_cast<uint32_t>(indexOf(&divisionName)));
                       w.U32(nNames);
                       w.U32(nParts);
                       for (int k = 0; k < 5; ++k)
                           w.U32(0);
                       for (uint32_t k = 0; k < nNames; ++k)
                           w.U32(static_cast<uint32_t>(indexOf(division.m_names.GetAt(k))));
                       return true;
                   });
        for (uint32_t p = 0; p < division.m_parts.GetLength() && bWritten; ++p)
        {
            const K3DMeshDivisionPart &part = *division.m_parts.GetAt(p);
            // Must be the same test as in the count above, or the number in "div_info" would not
            // match the chunks written.
            if (part.m_names.GetLength() < nNames)
                continue;
            // The part's own name and then one index per division name: with three names the body
            // is 16 bytes. Further names of the part stay in the string list but get no index
            // here.
            bWritten = WriteChunk(pChunks, "div_mesh", [&](BodyWriter &w) {
                w.U32(static_cast<uint32_t>(indexOf(&part.m_name)));
                for (uint32_t k = 0; k < nNames; ++k)
                    w.U32(static_cast<uint32_t>(indexOf(part.m_names.GetAt(k))));
                return true;
            });
        }
        // The division's chunk is closed only after all its parts, since the "div_mesh" chunks lie
        // inside it.
        bWritten = bWritten && pChunks->Ascend() == 0;
    }
    return bWritten ? 0 : KSystem::statusFailed;
}

} // namespace KovaraGL
