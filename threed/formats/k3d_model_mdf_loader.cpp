// The older binary model file's reader: textures, the old surface records,
// the position and normal arrays with their triangle-fan primitives, and
// the mesh groups.
#include "threed/formats/k3d_model_mdf_loader.h"

#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_chunk_io.h"
#include "threed/formats/k3d_model_file_limits.h"
#include "threed/model/k3d_material.h"

#include <cstring>
#include <vector>

// Turns a stream of tagged chunks into the textures, materials, meshes and mesh groups of a model
// buffer. LoadModel opens the chunk file, and ReadChunks hands each top chunk to the section
// reader of its tag. The sections meet only in the model: surfaces look up textures by name,
// primitives look up materials by name and address runs of the position and normal pools. These
// lookups happen while a chunk is being read, so a chunk sees only what was stored before it. A
// non-zero status passes up level by level, each level leaving the chunk it entered on the way.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DModelMDFLoader, KovaraGL::K3DModelLoaderInterface)

namespace KovaraGL {

using namespace ChunkIO;

namespace {

// The smallest surface record that holds every field; a shorter one reads
// the fields it lacks as 0.
constexpr uint32_t kSurfaceRecordSize = 88;

// Kinds of primitive records that hold nothing to read.
constexpr uint32_t kPrimitiveSkipped1 = 0x100;
// Compared with the whole kind word, not tested as a bit: 0xA contains the 0x2 of kPrimitiveUV, so
// a bit test would also drop a record of kind 0x12, which has fans and a UV array.
constexpr uint32_t kPrimitiveSkipped2 = 0xA;
// This and the next two are bits that combine: kind 0x16 has fans, a UV array and a color array.
constexpr uint32_t kPrimitiveFans = 0x10;
constexpr uint32_t kPrimitiveUV = 0x2;
constexpr uint32_t kPrimitiveColors = 0x4;

// A record read whole, with two zero bytes after it.
struct Record
{
    // Holds nLength + 2 bytes once ReadRecord has run, so even an empty record has storage to
    // point at. Bounds are checked against nLength, which counts the file's bytes alone.
    std::vector<uint8_t> bytes;
    uint32_t nLength = 0;

    // The word at the offset; 0 when it does not lie wholly in the record.
    uint32_t U32(uint64_t at) const { return at + 4 <= nLength ? nsl::GetU32(bytes.data() + at) : 0; }
    // The zero-terminated UTF-16 text at the byte offset, read unit by unit
    // and stopped at the record's end; empty for an offset at or past it.
    KSystem::KString Text(uint32_t at) const
    {
        // The position runs in 64 bits, so an offset near 0xFFFFFFFF cannot wrap round to the
        // record's start when 2 is added; it just yields an empty text.
        std::vector<wchar_t> units;
        for (uint64_t p = at; p + 2 <= nLength; p += 2)
        {
            // The low byte comes first: the bytes 41 00 make the unit 0x0041. The offset may be
            // odd, since the unit is put together from single bytes.
            const wchar_t unit = static_cast<wchar_t>(bytes[p] | (bytes[p + 1] << 8));
            if (unit == 0)
                break;
            units.push_back(unit);
        }
        KSystem::KString text;
        if (!units.empty())
            text.AppendUnits(units.data(), static_cast<uint32_t>(units.size()));
        return text;
    }
};

// Reads n bytes of the current chunk as a record; false when the bytes
// cannot be had.
bool ReadRecord(Chunks *pChunks, Record &record, uint64_t nLength)
{
    // The limit keeps nLength + 2 inside 32 bits for the allocation below.
    if (nLength > 0x7FFFFFF0u)
        return false;
    record.nLength = static_cast<uint32_t>(nLength);
    // A failed allocation becomes false here, so the load ends with a status instead of an
    // exception passing through the open chunk levels.
    try
    {
        record.bytes.assign(record.nLength + 2, 0);
    }
    catch (...)
    {
        return false;
    }
    return ReadSome(pChunks, record.bytes.data(), record.nLength) == record.nLength;
}

// A name list chunk: u32 count N (at most one per 4 bytes of the chunk),
// then N stream strings.
int ReadNames(Chunks *pChunks, const char *pszId, StringList &names)
{
    if (pChunks->Descend(pszId) != 0)
        return KSystem::statusFailed;
    uint8_t head[4];
    int nResult = KSystem::statusFailed;
    if (ReadSome(pChunks, head, sizeof(head)) == sizeof(head))
    {
        const uint32_t nCount = nsl::GetU32(head);
        // The product is taken in 64 bits, so a count of 0x40000000 cannot wrap to 0 and pass.
        // With 12 bytes left, a count of 3 is accepted and 4 is refused.
        nResult = static_cast<uint64_t>(nCount) * 4 <= BytesLeft(pChunks) ? 0 : KSystem::statusFailed;
        for (uint32_t i = 0; nResult == 0 && i < nCount; ++i)
        {
            KSystem::KString *pName = new KSystem::KString;
            // The string is deleted here only when one of these steps fails; once Add has given an
            // index, it is left to the list.
            if (pName == nullptr || pChunks->ReadString(*pName) != 0 || names.Add(pName) < 0)
            {
                delete pName;
                nResult = KSystem::statusFailed;
            }
        }
    }
    // Reached after a failure as well, so the caller finds itself at the chunk level it called
    // from.
    pChunks->Ascend();
    return nResult;
}

// The file's texture or material replaces the entry of its name.  A
// replaced entry still in use (a texture of a material, a material of a
// mesh read before) would be deleted under its user: it stays in the
// library under a new unique name instead (the slots that hold a texture
// set aside take its new name).  0, or 1 when the entry cannot
// be stored (the caller still owns it).
// The slots that hold the image take its new name.
void RenameSlots(K3DMaterialLibrary &materials, KGLImageObject *pImage, const wchar_t *pwszName)
{
    // Each matching slot is set again with its own image, flags, application and parameter, so
    // only the name changes. The search goes on after a match, because one image may sit in
    // several slots and on both sides of a material.
    for (int i = 0; i < materials.GetMaterialCount(); ++i)
    {
        K3DMaterial *pMaterial = materials.GetMaterialAt(i);
        for (int k = 0; pMaterial != nullptr && k < (int)textureMaxCount; ++k)
        {
            if (pMaterial->GetTexture(k) == pImage)
                pMaterial->SetTexture(pImage, k, pMaterial->GetTextureFlags(k), pMaterial->GetTextureApplication(k),
                                      pMaterial->GetTextureParameter(k), pwszName);
            if (pMaterial->GetBackTexture(k) == pImage)
                pMaterial->SetBackTexture(pImage, k, pMaterial->GetBackTextureFlags(k),
                                          pMaterial->GetBackTextureApplication(k),
                                          pMaterial->GetBackTextureParameter(k), pwszName);
        }
    }
}

int StoreTexture(K3DModelBuffer &source, const wchar_t *pwszName, KGLImage *pImage)
{
    K3DTextureLibrary &textures = source.GetTextureLibrary();
    // The name must be free before the new image goes in. An unused old entry is simply removed; a
    // used one is moved aside, and a failure to move it returns before the library gets the new
    // image, so the caller can delete it.
    if (KGLImageObject *pOld = textures.GetTexture(pwszName, true))
    {
        // Starts as the wanted name, and MakeUniqueName changes it in place. The slots are renamed
        // last, when the library already holds the old image under that new name.
        KSystem::KString aside(pwszName);
        if (!source.IsTextureUsed(pOld))
            textures.RemoveTexture(pwszName);
        else if (textures.MakeUniqueName(aside) != 0 || textures.RenameTexture(pOld, aside.GetBuffer()) != 0)
            return KSystem::statusFailed;
        else
            RenameSlots(*source.GetMaterialLibrary(), pOld, aside.GetBuffer());
    }
    return textures.SetTexture(pwszName, pImage);
}

// Frees the name first and stores second, like StoreTexture. The library is that of the source
// model, while the question whether the old material is in use goes to the model being loaded.
int StoreMaterial(K3DModelBuffer &model, const wchar_t *pwszName, K3DMaterial *pMaterial)
{
    K3DMaterialLibrary *pMaterials = model.GetSourceModel().GetMaterialLibrary();
    K3DMaterial *pOld = pMaterials->GetMaterial(pwszName);
    // The index test limits the replacement to materials this library lists itself; one that
    // GetMaterial finds but the library does not list is neither removed nor renamed.
    if (pOld != nullptr && pMaterials->IndexOfMaterial(pOld) >= 0)
    {
        KSystem::KString aside(pwszName);
        if (!model.IsMaterialUsed(pOld))
            pMaterials->RemoveMaterial(pwszName);
        else if (pMaterials->MakeUniqueName(aside) != 0 || pMaterials->RenameMaterial(pOld, aside.GetBuffer()) != 0)
            return KSystem::statusFailed;
    }
    return pMaterials->SetMaterial(pwszName, pMaterial);
}

// Reads the chunk's whole 16-byte entries into the pool from entry 0 on.
template <class Resize, class Mark>
int ReadPool(Chunks *pChunks, const char *pszId, K3DFloatVector4 *(K3DModelBuffer::*at)(uint32_t),
             K3DModelBuffer &model, Resize resize, Mark mark)
{
    if (pChunks->Descend(pszId) != 0)
        return KSystem::statusFailed;
    // A tail of fewer than 16 bytes is left out: a chunk of 40 bytes gives 2 entries.
    const uint64_t nEntries = BytesLeft(pChunks) / 16;
    // The count is held to the limit before it is narrowed to 32 bits, and the pool is resized
    // before the loop asks it for entry pointers.
    int nResult =
        nEntries <= k3dMaxFileMeshIndices && resize(static_cast<uint32_t>(nEntries)) == 0 ? 0 : KSystem::statusFailed;
    // Room for 1024 entries, so 2500 entries are read in passes of 1024, 1024 and 452.
    uint8_t block[16384];
    for (uint32_t i = 0; nResult == 0 && i < nEntries;)
    {
        const uint32_t nHere = nEntries - i < sizeof(block) / 16 ? static_cast<uint32_t>(nEntries - i)
                                                                 : static_cast<uint32_t>(sizeof(block) / 16);
        ReadZeroFilled(pChunks, block, nHere * 16);
        for (uint32_t k = 0; k < nHere; ++k, ++i)
        {
            K3DFloatVector4 *pEntry = (model.*at)(i);
            pEntry->x = GetF32(block + k * 16);
            pEntry->y = GetF32(block + k * 16 + 4);
            pEntry->z = GetF32(block + k * 16 + 8);
            pEntry->w = GetF32(block + k * 16 + 12);
        }
    }
    pChunks->Ascend();
    // Marked only after every entry is written, and not at all after a failed resize.
    if (nResult == 0)
        mark(static_cast<uint32_t>(nEntries));
    return nResult;
}

// The run of V entries from the first on: the pool's own entries, null for
// a first entry past the pool; false when the run starts inside the pool
// and ends past it.
bool PoolRun(K3DFloatVector4 *(K3DModelBuffer::*at)(uint32_t), uint32_t nPool, K3DModelBuffer &model, uint32_t nFirst,
             uint32_t nVertices, const K3DFloatVector4 *&pRun)
{
    // For a pool of 100 entries, a run of 20 from entry 80 gives a pointer, one from 90 is refused
    // because 110 is past the end, and one from 100 gives null and true, which lets a primitive go
    // without that array.
    pRun = nullptr;
    if (nFirst >= nPool)
        return true;
    // Added in 64 bits, as both numbers come from the file and their 32-bit sum could wrap to a
    // small value.
    if (static_cast<uint64_t>(nFirst) + nVertices > nPool)
        return false;
    pRun = (model.*at)(nFirst);
    return true;
}

// One primitive record with triangle fans added as an indexed triangle
// list; 1 for a record whose fans or vertex run do not fit.
int AddFanPrimitive(K3DModelBuffer &model, K3DMaterial *pMaterial, const Record &record)
{
    const uint32_t nKind = record.U32(0);
    const uint32_t nVertices = record.U32(8);
    // Tested before the vertex count sizes the arrays below.
    if (nVertices > k3dMaxFileMeshVertices)
        return KSystem::statusFailed;
    const uint32_t nFirstVertex = record.U32(16), nFirstNormal = record.U32(20);
    // The optional arrays start at byte 24, with 8 bytes per vertex: UV first, then colors. With 4
    // vertices and UV alone, the UV array fills bytes 24 to 55, the fan count is at 60 and the
    // first fan at 64.
    uint64_t at = 24;
    const uint64_t nArray = static_cast<uint64_t>(nVertices) * 8;
    std::vector<K2DFloatVector> uvs;
    std::vector<Color3D> colors;
    if ((nKind & kPrimitiveUV) != 0)
    {
        // An array that does not fit is not read, but the position still moves past it. The fan
        // count then lies beyond the record and reads as 0, so the mesh is added with no
        // triangles.
        if (at + nArray <= record.nLength)
        {
            uvs.resize(nVertices);
            for (uint32_t i = 0; i < nVertices; ++i)
                uvs[i] = K2DFloatVector(GetF32(&record.bytes[at + i * 8]), GetF32(&record.bytes[at + i * 8 + 4]));
        }
        at += nArray;
    }
    if ((nKind & kPrimitiveColors) != 0)
    {
        if (at + nArray <= record.nLength)
        {
            colors.resize(nVertices);
            for (uint32_t i = 0; i < nVertices; ++i)
            {
                colors[i].rgbMul = nsl::GetU32(&record.bytes[at + i * 8]);
                colors[i].rgbAdd = nsl::GetU32(&record.bytes[at + i * 8 + 4]);
            }
        }
        at += nArray;
    }
    // A record with neither array still has the space of one, which has to be stepped over to
    // reach the fans.
    if ((nKind & (kPrimitiveUV | kPrimitiveColors)) == 0)
        at += nArray;
    // The word at the position itself is passed over; the count is the one after it.
    const uint32_t nFans = record.U32(at + 4);
    at += 8;
    // Each fan takes at least its count word.
    const uint64_t nLeft = at < record.nLength ? record.nLength - at : 0;
    // Keeps a huge fan count from driving the loop: with 40 bytes left, at most 10 fans are
    // accepted.
    if (static_cast<uint64_t>(nFans) * 4 > nLeft)
        return KSystem::statusFailed;
    std::vector<uint32_t> indices;
    for (uint32_t f = 0; f < nFans; ++f)
    {
        const uint32_t n = record.U32(at);
        at += 4;
        if (at + static_cast<uint64_t>(n) * 4 > record.nLength)
            return KSystem::statusFailed;
        // All indices of the fan are checked before any is used, as the triangle list refers to
        // vertices of this primitive, counted from 0 and not from the pool's start.
        for (uint32_t k = 0; k < n; ++k)
            if (record.U32(at + k * 4ull) >= nVertices)
                return KSystem::statusFailed;
        // Every triangle shares the fan's first index: the fan 5 6 7 8 becomes 5 6 7 and 5 7 8. A
        // fan of fewer than 3 indices adds nothing, and for an empty one the value read here goes
        // unused.
        const uint32_t f0 = record.U32(at);
        for (uint32_t k = 2; k < n; ++k)
        {
            indices.push_back(f0);
            indices.push_back(record.U32(at + (k - 1) * 4ull));
            indices.push_back(record.U32(at + k * 4ull));
        }
        at += static_cast<uint64_t>(n) * 4;
    }
    if (indices.size() / 3 > k3dMaxFileMeshIndices)
        return KSystem::statusFailed;
    const K3DFloatVector4 *pPositions, *pNormals;
    // The two runs are resolved separately, each with its own first entry and pool size but the
    // same vertex count. Either pointer may come back null.
    if (!PoolRun(&K3DModelBuffer::GetVertexAt, model.GetVertexCount(), model, nFirstVertex, nVertices, pPositions) ||
        !PoolRun(&K3DModelBuffer::GetNormalAt, model.GetNormalCount(), model, nFirstNormal, nVertices, pNormals))
        return KSystem::statusFailed;
    // The model keeps the record even when its render buffer refuses it.
    if (model.AddIndexedTriangleList(pMaterial, 0, static_cast<uint32_t>(indices.size() / 3), nVertices, pPositions,
                                     pNormals, uvs.empty() ? nullptr : uvs.data(),
                                     colors.empty() ? nullptr : colors.data(),
                                     indices.empty() ? nullptr : indices.data()) != 0)
        KSystem::Trace("K3DModelMDFLoader: the render buffer refused a mesh of %u vertices.\n", nVertices);
    return 0;
}

} // namespace

K3DModelMDFLoader::~K3DModelMDFLoader() {}

bool K3DModelMDFLoader::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return pwszExtension != nullptr && KSystem::KString::CompareNoCaseText(pwszExtension, L"mdf") == 0;
}

bool K3DModelMDFLoader::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return pwszMIMEType != nullptr && KSystem::KString::CompareNoCaseText(pwszMIMEType, L"application/x-mdf") == 0;
}

int K3DModelMDFLoader::LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *pFile)
{
    if (pFile == nullptr)
        return KSystem::statusFailed;
    KSystem::KChunkFile chunks;
    if (chunks.Open(pFile, false, 0, nullptr) != 0)
        return KSystem::statusFailed;
    // The result is kept until after Close, so the chunk file is closed whether or not the load
    // succeeded.
    const int nResult = ReadChunks(model, &chunks);
    chunks.Close();
    return nResult;
}

int K3DModelMDFLoader::ReadChunks(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    // A null tag accepts the next chunk whatever it is; the loop ends when there is none to enter.
    // The tags compared below are eight characters long, padded with spaces.
    while (pChunks->Descend(nullptr) == 0)
    {
        int nResult;
        if (pChunks->IsCurrentChunk("texture "))
            nResult = ReadTextures(model, pChunks);
        else if (pChunks->IsCurrentChunk("surface "))
            nResult = ReadSurfaces(model, pChunks);
        else if (pChunks->IsCurrentChunk("model   "))
            nResult = ReadModel(model, pChunks);
        else
            nResult = ReadExtraChunk(model, pChunks);
        // Comes before the test of the result, so a failed section is left too. Bytes a section
        // did not read need no skipping by the section itself.
        pChunks->Ascend();
        if (nResult != 0)
            return nResult;
    }
    model.Flush();
    return 0;
}

int K3DModelMDFLoader::ReadTextures(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (ReadNames(pChunks, "txt_name", names) != 0)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < names.GetLength(); ++i)
    {
        // Images carry no name of their own here: the first "txtimage" belongs to the first name,
        // and so on. A missing image fails the load, with the textures before it already stored.
        if (pChunks->Descend("txtimage") != 0)
            return KSystem::statusFailed;
        KGLImage *pImage = new KGLImage;
        const int nRead = pImage != nullptr ? pImage->ReadImage(pChunks, nullptr) : KSystem::statusFailed;
        pChunks->Ascend();
        if (nRead != 0)
        {
            KSystem::KArray<char> ansi;
            KSystem::Trace("K3DModelMDFLoader: failed to read texture image '%s'\n", names.GetAt(i)->ToMultiByte(ansi));
            delete pImage;
            return KSystem::statusFailed;
        }
        // Done before storing, so the library receives the image already normalized.
        pImage->NormalizeToTexture(0);
        // On success the image belongs to the library; on failure it is still ours to delete.
        if (StoreTexture(model.GetSourceModel(), StringAt(names, i), pImage) != 0)
        {
            delete pImage;
            return KSystem::statusFailed;
        }
    }
    return 0;
}

uint32_t K3DModelMDFLoader::EstimateAlphaHint(KGLImageObject *pImage)
{
    KGLImageBuffer *pBuffer = pImage != nullptr ? pImage->GetImageBuffer() : nullptr;
    // A null image, or one without a pixel buffer, takes this path as well and counts as having no
    // alpha.
    if (pBuffer == nullptr || (pBuffer->format & formatFlagAlpha) == 0)
        return static_cast<uint32_t>(shadingHintPriority1);
    if (pBuffer->depth != 32 || pBuffer->ptrBuffer == nullptr || pBuffer->width <= 0 || pBuffer->height <= 0)
        return 0;
    uint64_t nOpaque = 0, nTransparent = 0;
    for (int32_t y = 0; y < pBuffer->height; ++y)
    {
        const uint8_t *pLine = pBuffer->ptrBuffer + static_cast<intptr_t>(y) * pBuffer->pitchLine;
        for (int32_t x = 0; x < pBuffer->width; ++x)
        {
            const uint32_t pixel = nsl::GetU32(pLine + static_cast<intptr_t>(x) * 4);
            // Opaque means a top byte of 0xFF. Only a pixel that is 0 in all four bytes counts as
            // transparent, so one with zero alpha and some color left falls in neither group.
            if ((pixel >> 24) == 0xFF)
                ++nOpaque;
            else if (pixel == 0)
                ++nTransparent;
        }
    }
    // In 64 bits: a 50-megapixel image times 100 passes 32.
    const uint64_t nPixels = static_cast<uint64_t>(pBuffer->width) * static_cast<uint64_t>(pBuffer->height);
    if (nOpaque == nPixels)
        return static_cast<uint32_t>(shadingHintPriority1);
    // The division drops the fraction: 949 such pixels of 1000 give 94 and the third hint, 950
    // give 95 and the second. The size test above rules out a division by 0.
    return (nOpaque + nTransparent) * 100 / nPixels < 95 ? static_cast<uint32_t>(shadingHintPriority3)
                                                         : static_cast<uint32_t>(shadingHintPriority2);
}

int K3DModelMDFLoader::ReadSurfaces(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (ReadNames(pChunks, "surfname", names) != 0)
        return KSystem::statusFailed;
    K3DModelBuffer &source = model.GetSourceModel();
    K3DTextureLibrary &textures = source.GetTextureLibrary();
    for (uint32_t i = 0; i < names.GetLength(); ++i)
    {
        if (pChunks->Descend("surfattr") != 0)
            return KSystem::statusFailed;
        Record record;
        const bool bRead = ReadRecord(pChunks, record, BytesLeft(pChunks));
        pChunks->Ascend();
        if (!bRead)
            return KSystem::statusFailed;
        // Only the bytes grow, to cover the last field at 84 to 87; nLength keeps the length read
        // from the file, so the name offsets below are still checked against real data.
        if (record.bytes.size() < kSurfaceRecordSize + 2)
            record.bytes.resize(kSurfaceRecordSize + 2, 0);
        const uint8_t *p = record.bytes.data();
        K3DMaterial *pMaterial = new K3DMaterial;
        if (pMaterial == nullptr)
            return KSystem::statusFailed;
        K3DSurfaceAttribute attribute;
        // Starts from the new material's own values, so attributes the record does not set keep
        // them.
        pMaterial->GetSurfaceAttribute(&attribute);
        const uint32_t nFlags = nsl::GetU32(p);
        // Keeps the low half of the flag word; the hint bits that EstimateAlphaHint returns lie
        // above it. The mapping kind is tested on the full word further down.
        attribute.flagsShading = nFlags & 0xFFFF;
        attribute.colorBase.rgbMul = nsl::GetU32(p + 8);
        attribute.colorBase.rgbAdd = nsl::GetU32(p + 12);
        attribute.nAmbient = static_cast<int32_t>(nsl::GetU32(p + 48));
        attribute.nDiffusion = static_cast<int32_t>(nsl::GetU32(p + 52));
        attribute.nSpecular = static_cast<int32_t>(nsl::GetU32(p + 56));
        attribute.nSpecularSize = static_cast<int32_t>(nsl::GetU32(p + 60));
        attribute.nTransparency = static_cast<int32_t>(nsl::GetU32(p + 64));
        attribute.nDeepness = static_cast<int32_t>(nsl::GetU32(p + 68));
        attribute.nDeepnessPower = 256;
        attribute.colorShade.rgbMul = nsl::GetU32(p + 72);
        attribute.colorShade.rgbAdd = nsl::GetU32(p + 76);
        attribute.nReflection = static_cast<int32_t>(nsl::GetU32(p + 80));
        attribute.fpRefraction = GetF32(p + 84);

        const uint32_t nFirstName = nsl::GetU32(p + 16), nSecondName = nsl::GetU32(p + 20);
        // An offset of 0 means no name, and one at or past the record's end is treated the same
        // way.
        const bool bFirst = nFirstName != 0 && nFirstName < record.nLength;
        const bool bSecond = nSecondName != 0 && nSecondName < record.nLength;
        struct Slot
        {
            KGLImageObject *pImage = nullptr;
            KSystem::KString name;
            uint32_t nKind = 0;
            float fpApply = 1.0f;
        } slots[2];
        int nSlots = 0;
        // Environment mapping wins when both flags are set, and it uses the first name alone.
        if ((nFlags & shadingEnvironmentMapping) != 0)
        {
            if (bFirst)
            {
                slots[0].name = record.Text(nFirstName);
                slots[0].pImage = textures.GetTexture(slots[0].name.GetBuffer(), false);
                slots[0].nKind = textureEnvironment;
                nSlots = 1;
            }
        }
        else if ((nFlags & shadingTextureMapping) != 0)
        {
            if (bFirst)
            {
                slots[0].name = record.Text(nFirstName);
                slots[0].pImage = textures.GetTexture(slots[0].name.GetBuffer(), false);
                slots[0].nKind = textureDiffusion;
                nSlots = 1;
                // Needs the image's pixels, so the hint is added only if the texture is found at
                // this moment; otherwise the flags stay as they are.
                if ((attribute.flagsShading & shadingHintMask) == 0 && slots[0].pImage != nullptr)
                    attribute.flagsShading |= EstimateAlphaHint(slots[0].pImage);
            }
            if (bSecond)
            {
                attribute.flagsShading |= shadingLuminousTexture;
                slots[1].name = record.Text(nSecondName);
                slots[1].pImage = textures.GetTexture(slots[1].name.GetBuffer(), false);
                slots[1].nKind = textureLuminous;
                // The stored value works against the strength: 0 gives 1.0, 64 gives 0.75 and 256
                // gives 0.
                slots[1].fpApply = (256.0f - static_cast<float>(nsl::GetU32(p + 44))) / 256.0f;
                nSlots = 2;
            }
        }
        pMaterial->SetSurfaceAttribute(attribute);
        // The luminous texture keeps slot 1 even when there is no first name; slot 0 is then
        // skipped, which is why the name flags are tested again here.
        for (int k = 0; k < nSlots; ++k)
            if (k == 0 ? bFirst : bSecond)
                pMaterial->SetTexture(slots[k].pImage, k, slots[k].nKind, slots[k].fpApply, 0.0f,
                                      slots[k].name.GetBuffer() != nullptr ? slots[k].name.GetBuffer() : L"");
        pMaterial->NotifyModified();
        if (StoreMaterial(model, StringAt(names, i), pMaterial) != 0)
        {
            delete pMaterial;
            return KSystem::statusFailed;
        }
    }
    return 0;
}

int K3DModelMDFLoader::ReadModel(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    // Both pools must be filled before the primitives, whose vertex runs point into them. The ||
    // keeps this order and skips the normals if the positions fail.
    if (ReadPool(
            pChunks, "vertexes", &K3DModelBuffer::GetVertexAt, model,
            [&](uint32_t n) { return model.ResizeVertexPool(n); },
            [&](uint32_t n) { model.MarkVerticesCurrent(0, n); }) != 0 ||
        ReadPool(
            pChunks, "normals ", &K3DModelBuffer::GetNormalAt, model,
            [&](uint32_t n) { return model.ResizeNormalPool(n); },
            [&](uint32_t n) { model.MarkNormalsCurrent(0, n); }) != 0)
        return KSystem::statusFailed;
    if (pChunks->Descend("primitiv") != 0)
        return KSystem::statusFailed;
    uint8_t head[4];
    if (ReadSome(pChunks, head, sizeof(head)) != sizeof(head))
    {
        pChunks->Ascend();
        return KSystem::statusFailed;
    }
    K3DMaterialLibrary *pMaterials = model.GetSourceModel().GetMaterialLibrary();
    const uint32_t nPrimitives = nsl::GetU32(head);
    int nResult = 0;
    // The count needs no check of its own: each turn reads at least a length word, so a count that
    // is too large ends in a failed read.
    for (uint32_t i = 0; nResult == 0 && i < nPrimitives; ++i)
    {
        Record record;
        // The record's length must lie in what the chunk has left.
        if (ReadSome(pChunks, head, sizeof(head)) != sizeof(head) || nsl::GetU32(head) > BytesLeft(pChunks) ||
            !ReadRecord(pChunks, record, nsl::GetU32(head)))
        {
            nResult = KSystem::statusFailed;
            break;
        }
        // Tested before the name is looked up, so a skipped record may name a material that does
        // not exist.
        const uint32_t nKind = record.U32(0);
        if (nKind == kPrimitiveSkipped1 || nKind == kPrimitiveSkipped2)
            continue;
        const KSystem::KString name = record.Text(record.U32(4));
        K3DMaterial *pMaterial = pMaterials->GetMaterial(name.GetBuffer() != nullptr ? name.GetBuffer() : L"");
        // An unknown name fails the whole load, even for a record without the fan bit, which would
        // otherwise add nothing.
        if (pMaterial == nullptr)
        {
            KSystem::KArray<char> ansi;
            KSystem::Trace("K3DModelMDFLoader: a primitive names the unknown material '%s'.\n", name.ToMultiByte(ansi));
            nResult = KSystem::statusFailed;
        }
        else if ((nKind & kPrimitiveFans) != 0)
            nResult = AddFanPrimitive(model, pMaterial, record);
    }
    pChunks->Ascend();
    if (nResult != 0)
        return nResult;
    // Runs once over the whole model, after the last primitive, and is not reached when one of
    // them failed.
    model.FixAllTriangleWinding();
    return 0;
}

int K3DModelMDFLoader::ReadExtraChunk(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    if (!pChunks->IsCurrentChunk("portion "))
        return 0;
    uint8_t head[8];
    if (ReadSome(pChunks, head, 4) != 4)
        return KSystem::statusFailed;
    K3DModelBuffer &source = model.GetSourceModel();
    // The old groups go only once the count has been read. A failure further on leaves the model
    // with the groups inserted up to then.
    source.RemoveAllMeshGroups();
    const uint32_t nGroups = nsl::GetU32(head);
    for (uint32_t i = 0; i < nGroups; ++i)
    {
        KSystem::KString name;
        if (pChunks->ReadString(name) != 0 || ReadSome(pChunks, head, 8) != 8)
            return KSystem::statusFailed;
        K3DMeshGroupRecord group;
        group.m_firstMesh = nsl::GetU32(head);
        group.m_meshCount = nsl::GetU32(head + 4);
        if (source.InsertMeshGroup(name.GetBuffer() != nullptr ? name.GetBuffer() : L"", group) < 0)
            return KSystem::statusFailed;
    }
    return 0;
}

} // namespace KovaraGL
