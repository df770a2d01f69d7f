// The standard binary model file's reader: the container, textures,
// materials, meshes, mesh groups, morph meshes and mesh divisions (the
// bone and later sections are in k3d_std_model_bones.cpp).
#include "threed/formats/k3d_std_model_loader.h"

#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_chunk_io.h"
#include "threed/formats/k3d_model_mdf_loader.h"
#include "threed/formats/k3d_model_file_limits.h"
#include "threed/formats/k3d_std_model_records.h"
#include "threed/model/k3d_material.h"

#include <cstring>

// Reads a chunked model file into a K3DModelBuffer. LoadModel opens the container and
// ReadChunkFile walks its top-level chunks, handing each to a section reader by its
// eight-character id. Textures, materials, mesh groups and divisions go to the source model, while
// meshes and morph meshes go to the model passed in. Order in the file matters: a material finds
// its textures by name in the library, a mesh finds its material the same way, and morph targets
// name meshes already added. Counts from the file are checked against limits or the bytes left in
// the chunk, and a mesh that fails these checks is traced and left out, while running out of
// memory ends the load.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DStdModelLoader, KovaraGL::K3DModelLoaderInterface)

namespace KovaraGL {

using namespace ChunkIO;

namespace {

// The index of a valid string of the list, or -1 (negative values, -1
// included, name no string).
int32_t ValidIndex(const StringList &list, uint32_t nIndex)
{
    // The unsigned compare does both checks at once. With three strings, 2 gives 2, 3 gives -1,
    // and a stored -1 arrives as 4294967295 and also gives -1.
    return nIndex < list.GetLength() ? static_cast<int32_t>(nIndex) : -1;
}

// Decodes n elements of the size from the chunk into the array from the
// index on (the bytes are known to lie in the chunk; any the chunk does not
// give are zero).
template <class T>
void DecodeInto(Chunks *pChunks, KSystem::KArray<T> &array, uint32_t nFirst, uint64_t n, uint32_t nSize)
{
    // Decoding goes through a fixed stack block, so a large array needs no second heap buffer.
    // With 16-byte elements a block holds 1024, and 2500 elements are read as 1024, 1024 and 452.
    uint8_t block[16384];
    const uint32_t nPerBlock = sizeof(block) / nSize;
    for (uint64_t i = 0; i < n;)
    {
        const uint32_t nHere = n - i < nPerBlock ? static_cast<uint32_t>(n - i) : nPerBlock;
        const uint32_t nGot = ReadSome(pChunks, block, nHere * nSize);
        // Zeroing the part that was not read keeps bytes of the previous block, or uninitialised
        // stack, out of the decoded elements.
        if (nGot < nHere * nSize)
            std::memset(block + nGot, 0, nHere * nSize - nGot);
        T *pOut = array.GetBuffer() + nFirst + i;
        for (uint32_t k = 0; k < nHere; ++k)
            k3dDecodeElement(pOut[k], block + k * nSize);
        i += nHere;
    }
}

// Reads n elements of the size into the array when they fit the chunk's
// rest: 0 read, 1 out of memory, 2 the chunk holds fewer bytes.
template <class T> int ReadFitting(Chunks *pChunks, KSystem::KArray<T> &array, uint64_t n, uint32_t nSize)
{
    // The test comes before the Resize so that a count from the file cannot ask for more elements
    // than the chunk has bytes for. For example, 300 elements of 8 bytes need 2400 bytes left.
    if (n * nSize > BytesLeft(pChunks))
        return 2;
    if (array.Resize(static_cast<uint32_t>(n)) != 0)
        return 1;
    DecodeInto(pChunks, array, 0, n, nSize);
    return 0;
}

// The index list reads as much as its chunk holds, the rest left zero.
int ReadIndices(Chunks *pChunks, KSystem::KArray<uint32_t> &array, uint64_t n)
{
    // Unlike ReadFitting, this allocates the full count before looking at the chunk, so the caller
    // must have bounded n. ReadMesh does so with its index limit and the size of the mesh chunk.
    if (array.Resize(static_cast<uint32_t>(n)) != 0)
        return 1;
    // Only whole entries count. If 30 indices are expected and 100 bytes are left, 25 are decoded
    // and the last five stay zero.
    const uint64_t nHeld = BytesLeft(pChunks) / 4;
    DecodeInto(pChunks, array, 0, nHeld < n ? nHeld : n, 4);
    return 0;
}

// True for an empty list, so absent index chunks pass. With 100 vertices, index 99 passes and 100
// fails.
bool IndicesBelow(const KSystem::KArray<uint32_t> &indices, uint32_t nVertices)
{
    for (uint32_t i = 0; i < indices.GetLength(); ++i)
        if (indices[i] >= nVertices)
            return false;
    return true;
}

// Turns an empty array into null, which is how ReadMesh tells the model that an optional attribute
// is absent. The pointer is good only while the array lives and is not resized.
template <class T> const T *OrNull(const KSystem::KArray<T> &array)
{
    return array.GetLength() != 0 ? array.GetBuffer() : nullptr;
}

// The positions or normals of a mesh, decoded straight into the end of the
// model's pool: the Add that follows finds them in the pool and takes the
// run as it is instead of copying it there.  Drop gives the entries back
// when the mesh is not added.
class PoolTail
{
public:
    // The pool's length is noted here and marks where the run starts. Nothing else may grow or
    // shrink that pool between this point and the Add or Drop, or the noted start would no longer
    // fit it.
    PoolTail(K3DModelBuffer &model, bool bNormals)
        : m_model(model), m_bNormals(bNormals), m_nOld(bNormals ? model.GetNormalCount() : model.GetVertexCount())
    {}
    // As ReadFitting: 0 read, 1 out of memory, 2 the chunk holds fewer
    // bytes.
    int Read(Chunks *pChunks, uint32_t n)
    {
        if ((uint64_t)n * 16 > BytesLeft(pChunks))
            return 2;
        // The pool grows only on the first read. A second chunk of the same kind writes over the
        // same run, so n must be the same on each call; ReadMesh passes the mesh's vertex count
        // each time.
        if (!m_bGrown)
        {
            // The sum is formed in 64 bits so it cannot wrap before it is compared with the
            // largest signed 32-bit value. With 300 entries in the pool and n of 50, the pool
            // grows to 350 and the run starts at 300.
            const uint64_t nEnd = (uint64_t)m_nOld + n;
            if (nEnd > 0x7FFFFFFFull || Resize((uint32_t)nEnd) != 0)
                return 1;
            m_bGrown = true, m_n = n;
        }
        // Fetched after the resize, since growing a pool may move its storage. It is null for an
        // empty run, and the loop then does nothing.
        K3DFloatVector4 *pRun = Get();
        for (uint32_t i = 0; i < n && pRun != nullptr;)
        {
            uint8_t block[16384];
            const uint32_t nHere = n - i < sizeof(block) / 16 ? n - i : (uint32_t)(sizeof(block) / 16);
            ReadZeroFilled(pChunks, block, nHere * 16);
            for (uint32_t k = 0; k < nHere; ++k)
                k3dDecodeElement(pRun[i + k], block + k * 16);
            i += nHere;
        }
        return 0;
    }
    // The run, or null when nothing was read (or it is empty).
    K3DFloatVector4 *Get()
    {
        if (!m_bGrown || m_n == 0)
            return nullptr;
        // The address is worked out from the start index on each call rather than kept, so it
        // stays right if the pool has moved since the read.
        return m_bNormals ? m_model.GetNormalAt(m_nOld) : m_model.GetVertexAt(m_nOld);
    }
    // Cuts the pool back to its old length. Clearing the flag makes a second Drop do nothing and
    // makes Get return null afterwards.
    void Drop()
    {
        if (m_bGrown)
            (void)Resize(m_nOld);
        m_bGrown = false;
    }

private:
    int Resize(uint32_t n) { return m_bNormals ? m_model.ResizeNormalPool(n) : m_model.ResizeVertexPool(n); }

    K3DModelBuffer &m_model;
    bool m_bNormals;
    uint32_t m_nOld;
    bool m_bGrown = false;
    uint32_t m_n = 0;
};

// A texture-slot record into the slots of one side.
void ReadSlots(Chunks *pChunks, K3DMaterial &material, bool bBack, const StringList &names, K3DTextureLibrary &textures)
{
    // The record is read whole, and a short one is filled with zeros. An empty chunk therefore
    // gives a count of zero and sets no slots.
    uint8_t record[k3dTextureSlotRecordSize];
    ReadZeroFilled(pChunks, record, sizeof(record));
    const uint32_t nCount = nsl::GetU32(record);
    for (uint32_t i = 0; i < nCount && i < textureMaxCount; ++i)
    {
        const K3DTextureSlotFields slot = k3dLoadTextureSlot(record, i);
        const int32_t nName = ValidIndex(names, static_cast<uint32_t>(slot.nName));
        // A slot without a usable name or image is skipped, but the others keep their own numbers:
        // if slot 1 is missing, slot 2 is still set as slot 2.
        if (nName < 0 || names.GetAt(nName) == nullptr || names.GetAt(nName)->GetLength() == 0)
            continue;
        const wchar_t *pwszName = StringAt(names, nName);
        KGLImageObject *pImage = textures.GetTexture(pwszName, false);
        if (pImage == nullptr)
            continue;
        if (bBack)
            material.SetBackTexture(pImage, (int)i, slot.nKind, slot.fpApply, slot.fpParam, pwszName);
        else
            material.SetTexture(pImage, (int)i, slot.nKind, slot.fpApply, slot.fpParam, pwszName);
    }
    material.NotifyModified();
}

// The record is first filled with the encoded default attribute and then overwritten by what the
// chunk holds. A short chunk thus keeps the defaults for the missing bytes, where a zero fill
// would change them.
K3DSurfaceAttribute ReadAttribute(Chunks *pChunks)
{
    uint8_t record[k3dSurfaceRecordSize];
    k3dStoreSurfaceAttribute(record, K3DSurfaceAttribute());
    ReadSome(pChunks, record, sizeof(record));
    return k3dLoadSurfaceAttribute(record);
}

// Indices per primitive by primitive kind 0 to 5.
const uint32_t kIndicesPerPrimitive[6] = {1, 1, 2, 2, 3, 3};

} // namespace

K3DStdModelLoader::~K3DStdModelLoader() {}

bool K3DStdModelLoader::IsSupportedExtension(const wchar_t *pwszExtension)
{
    // The comparison is with the bare extension, without a leading dot. Null gives false.
    return pwszExtension != nullptr && KSystem::KString::CompareNoCaseText(pwszExtension, L"mdfx") == 0;
}

bool K3DStdModelLoader::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return pwszMIMEType != nullptr && KSystem::KString::CompareNoCaseText(pwszMIMEType, L"application/x-mdfx") == 0;
}

int K3DStdModelLoader::ReadStringList(StringList &list, KSystem::KChunkFile *pChunks)
{
    return k3dReadStringList(list, pChunks);
}

// Owns the container only for the length of the call and closes it on failure too. Parts read
// before a failure stay in the model, as nothing here takes them back.
int K3DStdModelLoader::LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *pFile)
{
    if (pFile == nullptr)
        return KSystem::statusFailed;
    KSystem::KChunkFile chunks;
    if (chunks.Open(pFile, false, 0, nullptr) != 0)
        return KSystem::statusFailed;
    const int nResult = ReadChunkFile(model, &chunks);
    chunks.Close();
    return nResult;
}

int K3DStdModelLoader::ReadChunkFile(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    // Files of the older version are handed over whole, before any chunk is entered, because
    // ReadChunks of the other loader does its own walk.
    if (pChunks->GetFileHeader().m_nVersion == kOlderVersion)
    {
        K3DModelMDFLoader older;
        return older.ReadChunks(model, pChunks);
    }
    while (pChunks->Descend(nullptr) == 0)
    {
        int nResult;
        if (pChunks->IsCurrentChunk("texture "))
            nResult = ReadTextures(model, pChunks);
        else if (pChunks->IsCurrentChunk("material"))
            nResult = ReadMaterials(model, pChunks);
        else if (pChunks->IsCurrentChunk("mesh    "))
            nResult = ReadMeshes(model, pChunks);
        else if (pChunks->IsCurrentChunk("mesh_grp"))
            nResult = ReadMeshGroups(model, pChunks);
        else if (pChunks->IsCurrentChunk("morphmsh"))
            nResult = ReadMorphMeshes(model, pChunks);
        else if (pChunks->IsCurrentChunk("mesh_div"))
            nResult = ReadMeshDivisions(model, pChunks);
        else if (pChunks->IsCurrentChunk("bones   "))
            nResult = ReadBones(model, pChunks);
        else if (pChunks->IsCurrentChunk("markinfo"))
            nResult = ReadMarkers(model, pChunks);
        else if (pChunks->IsCurrentChunk("clothinf"))
            nResult = ReadClothEntries(model, pChunks);
        else if (pChunks->IsCurrentChunk("poses   "))
            nResult = ReadPoses(model, pChunks);
        else if (pChunks->IsCurrentChunk("metainfo"))
            nResult = ReadMetaInfo(model, pChunks);
        else if (pChunks->IsCurrentChunk("scene   "))
            nResult = ReadScene(model, pChunks);
        else
            nResult = ReadExtraChunk(model, pChunks);
        // The chunk is left before the result is tested, so each Descend is matched by an Ascend
        // even when a section fails.
        pChunks->Ascend();
        if (nResult != 0)
            return nResult;
    }
    // Reached only when each section returned 0; a failed load returns without flushing.
    model.Flush();
    return 0;
}

// Receives the top-level chunks whose id ReadChunkFile does not know. Returning 0 lets the loop go
// on, so such chunks are passed over.
int K3DStdModelLoader::ReadExtraChunk(K3DModelBuffer &, KSystem::KChunkFile *)
{
    return 0;
}

// Textures -----------------------------------------------------------------------------

int K3DStdModelLoader::ReadTextures(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    K3DTextureLibrary &textures = model.GetSourceModel().GetTextureLibrary();
    int nResult = 0;
    // A return inside the entry function ends only the current image. Setting nResult is what
    // makes the load fail, and later images are then skipped by the first test.
    ForEachEntry(pChunks, "image   ", [&]() {
        StringList names;
        if (nResult != 0 || !ReadStrings(pChunks, names) || names.GetLength() == 0)
            return;
        // The flags stay zero when the info chunk is absent, so the image is neither compressed
        // nor given mipmaps.
        uint32_t nFlags = 0;
        if (pChunks->Descend("txt_info") == 0)
        {
            uint8_t info[8];
            ReadZeroFilled(pChunks, info, sizeof(info));
            nFlags = nsl::GetU32(info);
            pChunks->Ascend();
        }
        if (pChunks->Descend("img_data") != 0)
            return;
        KGLImage *pImage = new KGLImage;
        if (pImage == nullptr)
        {
            nResult = KSystem::statusFailed;
            pChunks->Ascend();
            return;
        }
        // The first string is the texture's name and the optional second one its MIME type;
        // without it the reader is given null.
        const wchar_t *pwszMIMEType = names.GetLength() > 1 ? StringAt(names, 1) : nullptr;
        const int nRead = pImage->ReadImage(pChunks, pwszMIMEType);
        pChunks->Ascend();
        // An image that cannot be read costs only that texture. The load goes on, and materials
        // naming it find no image in ReadSlots and leave the slot unset.
        if (nRead != 0)
        {
            KSystem::KArray<char> ansi;
            KSystem::Trace("failed to read texture image '%s'\n", names.GetAt(0)->ToMultiByte(ansi));
            delete pImage;
            return;
        }
        pImage->NormalizeToTexture((nFlags & k3dTextureInfoCompressed) != 0 ? (uint64_t)bufferCompressedTexture : 0);
        if ((nFlags & k3dTextureInfoMipmap) != 0)
            pImage->NormalizeToMipmapTexture(0);
        // The library replaces an entry of the same name, deleting an image
        // that materials may already use; a taken name gets a counter.
        KSystem::KString name(StringAt(names, 0));
        if (textures.MakeUniqueName(name) != 0)
        {
            delete pImage;
            return;
        }
        // The image is deleted here only when the library refuses it. After success it must not be
        // touched, as the library holds it.
        if (textures.SetTexture(name.GetBuffer(), pImage) != 0)
        {
            delete pImage;
            nResult = KSystem::statusFailed;
        }
    });
    return nResult;
}

// Materials ----------------------------------------------------------------------------

int K3DStdModelLoader::ReadMaterials(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    K3DModelBuffer &source = model.GetSourceModel();
    K3DTextureLibrary &textures = source.GetTextureLibrary();
    K3DMaterialLibrary *pMaterials = source.GetMaterialLibrary();
    int nResult = 0;
    // Each surface carries its own string list: entry 0 names the material, and the texture slots
    // index the same list for their image names.
    ForEachEntry(pChunks, "surface ", [&]() {
        if (nResult != 0)
            return;
        StringList names;
        if (!ReadStrings(pChunks, names) || names.GetLength() == 0)
            return;
        // The front attribute is required and is read before the other children. A surface without
        // it is dropped before a material is allocated.
        if (pChunks->Descend("faceattr") != 0)
            return;
        K3DMaterial *pMaterial = new K3DMaterial;
        if (pMaterial == nullptr)
        {
            pChunks->Ascend();
            nResult = KSystem::statusFailed;
            return;
        }
        pMaterial->SetSurfaceAttribute(ReadAttribute(pChunks));
        pMaterial->NotifyModified();
        pChunks->Ascend();
        // The other children in any order.
        while (pChunks->Descend(nullptr) == 0)
        {
            if (pChunks->IsCurrentChunk("face_txt"))
                ReadSlots(pChunks, *pMaterial, false, names, textures);
            else if (pChunks->IsCurrentChunk("backattr"))
            {
                // The back attribute must also be switched on. A surface without this chunk never
                // reaches the call and keeps the material's initial setting.
                pMaterial->SetBackSurfaceAttribute(ReadAttribute(pChunks));
                pMaterial->EnableBackSurfaceAttribute(true);
            }
            else if (pChunks->IsCurrentChunk("back_txt"))
                ReadSlots(pChunks, *pMaterial, true, names, textures);
            pChunks->Ascend();
        }
        // As for textures: a replaced material would be deleted under the
        // meshes that use it.
        KSystem::KString name(StringAt(names, 0));
        if (pMaterials->MakeUniqueName(name) != 0)
        {
            delete pMaterial;
            return;
        }
        // As with textures, the material is deleted here only if the library did not take it.
        if (pMaterials->SetMaterial(name.GetBuffer(), pMaterial) != 0)
        {
            delete pMaterial;
            nResult = KSystem::statusFailed;
        }
    });
    return nResult;
}

// Meshes -------------------------------------------------------------------------------

int K3DStdModelLoader::ReadMeshes(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    while (pChunks->Descend(nullptr) == 0)
    {
        // Chunks of other kinds leave this true and are skipped. It turns false only when ReadMesh
        // reports that memory ran out, which ends the load.
        bool bMemory = true;
        if (pChunks->IsCurrentChunk("tristrip") || pChunks->IsCurrentChunk("itrilist") ||
            pChunks->IsCurrentChunk("primitiv"))
            bMemory = ReadMesh(model, pChunks);
        pChunks->Ascend();
        if (!bMemory)
            return KSystem::statusFailed;
    }
    return 0;
}

// Reads one mesh and adds it to the model. False means out of memory only; a mesh that is
// malformed, lacks its material or is refused by the model returns true, so the meshes after it
// are still read.
bool K3DStdModelLoader::ReadMesh(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    const bool bStrip = pChunks->IsCurrentChunk("tristrip");
    const bool bList = pChunks->IsCurrentChunk("itrilist");
    // Taken before the strings are read, because the bytes left shrink with each read. It later
    // bounds the index count.
    const uint64_t nMeshBytes = BytesLeft(pChunks);
    StringList names;
    if (!ReadStrings(pChunks, names))
        return true;
    if (pChunks->Descend("meshinfo") != 0)
        return true;
    uint8_t info[k3dMeshInfoSize];
    ReadZeroFilled(pChunks, info, sizeof(info));
    pChunks->Ascend();
    const K3DMeshInfoFields head = k3dLoadMeshInfo(info);
    const int32_t nName = ValidIndex(names, head.nMaterial);
    if (nName < 0)
        return true;
    // The material is looked up by name among those already loaded, so the material chunk has to
    // come before the meshes that use it.
    K3DMaterial *pMaterial = model.GetSourceModel().GetMaterialLibrary()->GetMaterial(StringAt(names, nName));
    if (pMaterial == nullptr)
        return true;

    // The mesh's index count follows from its kind.
    const uint32_t nKind = bList ? 4 : bStrip ? 5 : head.nKind;
    if (nKind > 5)
    {
        KSystem::Trace("K3DStdModelLoader: a mesh of primitive kind %u is left out.\n", nKind);
        return true;
    }
    // A list of 10 triangles is kind 4 and needs 3 * 10 = 30 indices. A strip has none, since its
    // vertices are used in order.
    const uint64_t nIndices = bStrip ? 0 : static_cast<uint64_t>(kIndicesPerPrimitive[nKind]) * head.nPrimitives;
    const uint64_t nExtended = static_cast<uint64_t>(head.nExtendWidth) * head.nVertices;
    // These tests come before the arrays are allocated. ReadIndices allocates the full count even
    // for a short chunk, so 30 indices are accepted only if the mesh chunk has at least 120 bytes.
    // A strip of 4 triangles must have exactly 6 vertices.
    if (head.nVertices > k3dMaxFileMeshVertices || nIndices > k3dMaxFileMeshIndices || nIndices * 4 > nMeshBytes ||
        (bStrip && static_cast<uint64_t>(head.nPrimitives) + 2 != head.nVertices))
    {
        KSystem::Trace("K3DStdModelLoader: a mesh of %u vertices and %u primitives is left out.\n", head.nVertices,
                       head.nPrimitives);
        return true;
    }

    if (pChunks->Descend("vertex  ") != 0)
        return true;
    // Both tails are set up before the first read, so each notes its pool's length without this
    // mesh. From here on, a path that does not add the mesh has to drop what was read.
    PoolTail vertices(model, false), normals(model, true);
    KSystem::KArray<K2DFloatVector> uvs;
    KSystem::KArray<Color3D> colors;
    KSystem::KArray<uint32_t> indices, extended, subIndices[4];
    bool bExtended = false;
    int nRead = vertices.Read(pChunks, head.nVertices);
    pChunks->Ascend();
    // The optional arrays may come in any order. The first failed read ends the loop, but only
    // after the Ascend at its foot, so the caller still finds itself in the mesh chunk.
    while (nRead == 0 && pChunks->Descend(nullptr) == 0)
    {
        if (pChunks->IsCurrentChunk("normal  "))
            nRead = normals.Read(pChunks, head.nVertices);
        else if (pChunks->IsCurrentChunk("uv_map  "))
            nRead = ReadFitting(pChunks, uvs, head.nVertices, 8);
        else if (pChunks->IsCurrentChunk("color   "))
            nRead = ReadFitting(pChunks, colors, head.nVertices, 8);
        else if (pChunks->IsCurrentChunk("index   "))
            nRead = ReadIndices(pChunks, indices, nIndices);
        else if (pChunks->IsCurrentChunk("ex_attr "))
        {
            // The array holds nExtendWidth values for each vertex: a width of 3 and 100 vertices
            // make 300 values, or 1200 bytes.
            nRead = ReadFitting(pChunks, extended, nExtended, 4);
            bExtended = true;
        }
        else
            for (uint32_t k = 0; k < 4; ++k)
            {
                // Builds the ids of the four sub-index chunks, from index1 to index4, padded with
                // spaces to the eight characters of a chunk id.
                const char id[9] = {'i', 'n', 'd', 'e', 'x', static_cast<char>('1' + k), ' ', ' ', 0};
                if (!pChunks->IsCurrentChunk(id))
                    continue;
                // A sub-index list has no count in the mesh info, so its length follows from the
                // chunk size. One above the limit is treated like a short array and the mesh is
                // left out.
                const uint64_t nEntries = BytesLeft(pChunks) / 4;
                nRead = nEntries > k3dMaxFileMeshIndices ? 2 : ReadFitting(pChunks, subIndices[k], nEntries, 4);
            }
        pChunks->Ascend();
    }
    if (nRead != 0)
    {
        vertices.Drop(), normals.Drop();
        if (nRead == 1)
            return false;
        KSystem::Trace("K3DStdModelLoader: a mesh whose arrays are shorter than its %u vertices is left out.\n",
                       head.nVertices);
        return true;
    }
    // The main list and the four sub-lists are checked before the model sees them, since an index
    // equal to the vertex count would already point past the mesh's vertices.
    bool bIndicesSound = IndicesBelow(indices, head.nVertices);
    for (const KSystem::KArray<uint32_t> &sub : subIndices)
        bIndicesSound = bIndicesSound && IndicesBelow(sub, head.nVertices);
    if (!bIndicesSound)
    {
        KSystem::Trace("K3DStdModelLoader: a mesh with an index at or above its %u vertices is left out.\n",
                       head.nVertices);
        vertices.Drop(), normals.Drop();
        return true;
    }

    // The count before the Add is the number the new mesh will get. It is used below both to tell
    // whether a mesh was appended and to address it.
    const uint32_t iMesh = model.GetMeshCount();
    int32_t nAdded;
    if (bStrip)
        nAdded = model.AddTriangleStrip(pMaterial, 0, head.nPrimitives, vertices.Get(), normals.Get(), OrNull(uvs),
                                        OrNull(colors));
    else if (bList)
        nAdded = model.AddIndexedTriangleList(pMaterial, 0, head.nPrimitives, head.nVertices, vertices.Get(),
                                              normals.Get(), OrNull(uvs), OrNull(colors), OrNull(indices));
    else
        nAdded = model.AddIndexedPrimitiveList(pMaterial, 0, static_cast<int32_t>(nKind),
                                               static_cast<uint32_t>(nIndices), head.nVertices, vertices.Get(),
                                               normals.Get(), OrNull(uvs), OrNull(colors), OrNull(indices));
    // The pool entries are given back only if no mesh was appended. Once one was, the run belongs
    // to it and shrinking the pool would cut off its vertices.
    if (model.GetMeshCount() == iMesh)
        vertices.Drop(), normals.Drop();
    if (nAdded != 0 || model.GetMeshCount() != iMesh + 1)
    {
        KSystem::Trace("K3DStdModelLoader: the model refused a mesh of %u vertices.\n", head.nVertices);
        return true;
    }
    if (!bStrip)
    {
        // Lists shorter than one triangle are skipped, and the division drops a remainder: 10
        // entries give 3 triangles.
        for (uint32_t k = 0; k < 4; ++k)
            if (subIndices[k].GetLength() >= 3)
                model.UpdateSubIndexedTriangleList(iMesh, k, 0, subIndices[k].GetLength() / 3,
                                                   subIndices[k].GetBuffer());
        if ((head.nFlags & k3dMeshInfoDensityValid) != 0)
            model.SetSubMeshDensity(iMesh, head.fpDensity, -1);
    }
    if (head.nExtendWidth != 0 && bExtended)
        model.SetExtendVertexAttribute(iMesh, head.nExtendWidth, head.nVertices, OrNull(extended));
    return true;
}

// Mesh groups, morph meshes, divisions -------------------------------------------------

int K3DStdModelLoader::ReadMeshGroups(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (!ReadStrings(pChunks, names))
        return KSystem::statusFailed;
    K3DModelBuffer &source = model.GetSourceModel();
    // Groups and names are paired by position, so the counter advances for each group chunk,
    // whether or not it was inserted. Groups beyond the last name are ignored.
    uint32_t nGroup = 0;
    int nResult = 0;
    ForEachEntry(pChunks, "group   ", [&]() {
        uint8_t record[k3dMeshGroupRecordSize];
        ReadZeroFilled(pChunks, record, sizeof(record));
        if (nResult == 0 && nGroup < names.GetLength() &&
            source.InsertMeshGroup(StringAt(names, nGroup), k3dLoadMeshGroup(record)) < 0)
            nResult = KSystem::statusFailed;
        ++nGroup;
    });
    return nResult;
}

// Reads morph meshes, hooks each to the meshes it names as targets, and applies them at the end. A
// bad head or lack of memory fails the load, while arrays that are too short cost only that morph
// mesh.
int K3DStdModelLoader::ReadMorphMeshes(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (!ReadStrings(pChunks, names))
        return KSystem::statusFailed;
    int nResult = 0;
    while (nResult == 0 && pChunks->Descend(nullptr) == 0)
    {
        if (!pChunks->IsCurrentChunk("mesh    "))
        {
            pChunks->Ascend();
            continue;
        }
        if (pChunks->Descend("meshinfo") != 0)
        {
            pChunks->Ascend();
            break;
        }
        uint8_t info[k3dMeshInfoSize] = {};
        KSystem::KArray<uint32_t> targets;
        int nTargets = 2;
        // The head gives the name index at byte 0, the vertex count at 4 and the target count at
        // 8. The target mesh numbers follow it in the same chunk, so they must be read before the
        // Ascend.
        if (ReadSome(pChunks, info, sizeof(info)) != sizeof(info))
            nResult = KSystem::statusFailed;
        else
            nTargets = ReadFitting(pChunks, targets, nsl::GetU32(info + 8), 4);
        pChunks->Ascend();
        const int32_t nName = ValidIndex(names, nsl::GetU32(info));
        if (nResult == 0 && (nName < 0 || nTargets == 1))
            nResult = KSystem::statusFailed;
        K3DModelBuffer::MorphMesh *pMorph = nullptr;
        int nRead = nTargets;
        const uint32_t nVertices = nsl::GetU32(info + 4);
        if (nResult == 0 && nRead == 0 && nVertices > k3dMaxFileMeshVertices)
            nRead = 2;
        if (nResult == 0 && nRead == 0)
        {
            pMorph = new K3DModelBuffer::MorphMesh;
            nRead = pMorph != nullptr ? 0 : 1;
        }
        while (nResult == 0 && nRead == 0 && pChunks->Descend(nullptr) == 0)
        {
            if (pChunks->IsCurrentChunk("vertex  "))
                nRead = ReadFitting(pChunks, pMorph->m_vertices, nVertices, 16);
            else if (pChunks->IsCurrentChunk("normal  "))
                nRead = ReadFitting(pChunks, pMorph->m_normals, nVertices, 16);
            else if (pChunks->IsCurrentChunk("uv_map  "))
                nRead = ReadFitting(pChunks, pMorph->m_uvMap, nVertices, 8);
            else if (pChunks->IsCurrentChunk("color   "))
                nRead = ReadFitting(pChunks, pMorph->m_colorMap, nVertices, 8);
            else if (pChunks->IsCurrentChunk("weight  "))
                nRead = ReadFitting(pChunks, pMorph->m_weights, nVertices, 4);
            pChunks->Ascend();
        }
        // Leaves the mesh chunk on the good and the failed path alike, which is why the branches
        // below can continue without another Ascend.
        pChunks->Ascend();
        if (nResult != 0 || nRead != 0)
        {
            // The morph mesh may still be null here, when the head or the targets failed before it
            // was allocated; deleting null does nothing.
            delete pMorph;
            if (nRead == 1)
                nResult = KSystem::statusFailed;
            else if (nResult == 0)
                KSystem::Trace("K3DStdModelLoader: a morph mesh whose arrays are shorter than its %u vertices is "
                               "left out.\n",
                               nVertices);
            continue;
        }
        pMorph->m_nVertices = nVertices;
        const wchar_t *pwszName = StringAt(names, nName);
        if (model.SetMorphMesh(pwszName, pMorph) == nullptr)
        {
            nResult = KSystem::statusFailed;
            break;
        }
        // Only a mesh of the same vertex count can take the target: morphing
        // walks both arrays together.
        for (uint32_t i = 0; i < targets.GetLength(); ++i)
        {
            // Targets are numbers of meshes in the model at this moment, so the meshes must have
            // been read first. A number at or above the mesh count is skipped.
            K3DModelBuffer::MeshRecord *pRecord =
                targets[i] < model.GetMeshCount() ? model.GetMeshRecordAt(targets[i]) : nullptr;
            if (pRecord == nullptr)
                continue;
            // A mesh takes a target once, however many entries name it.
            if (pRecord->FindMorphTarget(pwszName) >= 0)
                continue;
            if (pRecord->m_nVertices != nVertices)
            {
                KSystem::Trace("K3DStdModelLoader: mesh %u of %u vertices cannot take a morph target of %u.\n",
                               targets[i], pRecord->m_nVertices, nVertices);
                continue;
            }
            // Each target mesh gets its own copy of the name, which is deleted here only when the
            // list does not take it.
            KSystem::KString *pCopy = new KSystem::KString(pwszName);
            if (pCopy == nullptr || pRecord->m_morphTargetNames.Add(pCopy) < 0)
            {
                delete pCopy;
                nResult = KSystem::statusFailed;
                break;
            }
        }
    }
    // Done once after the last morph mesh rather than for each, and not at all after a failure.
    if (nResult == 0)
        model.ApplyMorphMeshes();
    return nResult;
}

namespace {

// M name indices (already known to fit the chunk) into valid strings; false
// when one names no string.
bool ReadNameIndices(Chunks *pChunks, const StringList &names, uint32_t nCount, StringList *pInto, bool bStrict)
{
    // With bStrict set, an index that names no string ends the read with false; otherwise it is
    // passed over. Failing to allocate or add a copy gives false in both modes.
    for (uint32_t k = 0; k < nCount; ++k)
    {
        uint8_t bytes[4];
        ReadZeroFilled(pChunks, bytes, sizeof(bytes));
        const int32_t nName = ValidIndex(names, nsl::GetU32(bytes));
        if (nName < 0)
        {
            if (bStrict)
                return false;
            continue;
        }
        KSystem::KString *pCopy = new KSystem::KString(StringAt(names, nName));
        if (pCopy == nullptr || pInto->Add(pCopy) < 0)
        {
            delete pCopy;
            return false;
        }
    }
    return true;
}

} // namespace

// Each division has a name, a list of names, and parts that carry a list of the same length. An
// unsound division fails the load, but divisions inserted before it stay in the source model.
int K3DStdModelLoader::ReadMeshDivisions(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (!ReadStrings(pChunks, names))
        return KSystem::statusFailed;
    K3DModelBuffer &source = model.GetSourceModel();
    while (pChunks->Descend(nullptr) == 0)
    {
        if (!pChunks->IsCurrentChunk("mesh    "))
        {
            pChunks->Ascend();
            continue;
        }
        // A division without its info chunk ends the section without an error, keeping those
        // already inserted.
        if (pChunks->Descend("div_info") != 0)
        {
            pChunks->Ascend();
            return 0;
        }
        uint8_t info[k3dDivisionInfoSize] = {};
        const bool bHead = ReadSome(pChunks, info, sizeof(info)) == sizeof(info);
        const int32_t nName = ValidIndex(names, nsl::GetU32(info));
        const uint32_t nNames = nsl::GetU32(info + 4), nParts = nsl::GetU32(info + 8);
        K3DMeshDivision *pDivision = nullptr;
        // The name count is checked against the limit and the bytes left before ReadNameIndices
        // runs, which relies on it: 5 names need 20 bytes.
        bool bSound = bHead && nName >= 0 && nNames <= k3dMaxFileDivisionNames &&
                      static_cast<uint64_t>(nNames) * 4 <= BytesLeft(pChunks);
        if (bSound)
        {
            pDivision = new K3DMeshDivision;
            bSound = pDivision != nullptr && ReadNameIndices(pChunks, names, nNames, &pDivision->m_names, false);
        }
        pChunks->Ascend();
        // bSound carries the state through the rest of the entry. Once it is false no further part
        // is read, but the Ascend calls still run and the division is deleted in one place below.
        for (uint32_t p = 0; bSound && p < nParts; ++p)
        {
            if (pChunks->Descend("div_mesh") != 0)
            {
                bSound = false;
                break;
            }
            uint8_t head[4];
            const int32_t nPart =
                ReadSome(pChunks, head, sizeof(head)) == sizeof(head) ? ValidIndex(names, nsl::GetU32(head)) : -1;
            K3DMeshDivisionPart *pPart = nPart >= 0 ? new K3DMeshDivisionPart : nullptr;
            // The null test must stay first, since a bad part name leaves no part to read into.
            // Part names are read strictly, unlike the division's own list.
            bSound = pPart != nullptr && static_cast<uint64_t>(nNames) * 4 <= BytesLeft(pChunks) &&
                     ReadNameIndices(pChunks, names, nNames, &pPart->m_names, true);
            if (bSound)
            {
                pPart->m_name = StringAt(names, nPart);
                bSound = pDivision->m_parts.Add(pPart) >= 0;
            }
            // Until the Add succeeds the part belongs to this loop; after that it is in the
            // division's list and must not be deleted here.
            if (!bSound)
                delete pPart;
            pChunks->Ascend();
        }
        pChunks->Ascend();
        if (!bSound)
        {
            delete pDivision;
            return KSystem::statusFailed;
        }
        // The table deletes a division it cannot take.
        if (source.InsertMeshDivision(StringAt(names, nName), pDivision) < 0)
            return KSystem::statusFailed;
    }
    return 0;
}

} // namespace KovaraGL
