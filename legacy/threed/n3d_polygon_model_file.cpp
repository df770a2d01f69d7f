// The legacy model file: an NMC container with the records "texture "
// (names and QDI images), "surface " (names and attributes) and "model   "
// (vertex and normal tables and the primitives), followed by the records
// of derived models.  Every number is little-endian; names are UTF-16.
//
// The reader bounds what a file can ask for (record, count and name sizes,
// table bodies) and checks every reference of a primitive against its
// table before the primitive joins the model.
#include "base/nsl_heap.h"
#include "codec/ksys_chunk_records.h"
#include "codec/nmc_file.h"
#include "legacy/threed/n3d_polygon_model.h"

#include <cstring>
#include <vector>

namespace {

// Turns a model into a file and back. ReadModelFile enters each outer record in turn and passes it
// to the reader for its id. In the file, pointers are replaced by table numbers and by offsets of
// names behind the primitive, so textures must be read before the surfaces that name them, and
// surfaces and tables before the primitives. WriteModelFile keeps that order. The first failure
// ends the work, and one of the texts below becomes the result.
const char kNotModelFile[] = "有効なモデルファイルではありません。";
const char kNoTextureNames[] = "テクスチャ名レコードが見つかりません。";
const char kBadTextureNames[] = "テクスチャ名レコードが不正です。";
const char kNoTextureImage[] = "テクスチャ画像レコードが見つかりません。";
const char kTextureLoadFailed[] = "テクスチャ画像の読み込みに失敗しました。";
const char kNoSurfaceNames[] = "表面属性名レコードが見つかりません。";
const char kBadSurfaceNames[] = "表面属性名レコードが不正です。";
const char kNoSurfaceData[] = "表面属性データレコードが見つかりません。";
const char kNoVertexes[] = "頂点テーブルレコードが見つかりません。";
const char kNoNormals[] = "法線テーブルレコードが見つかりません。";
const char kNoPrimitives[] = "プリミティブデータレコードが見つかりません。";
const char kBadPrimitives[] = "プリミティブデータレコードが不正です。";

const char kHeaderWriteFailed[] = "NMC ファイルヘッダの書き出しに失敗しました。";
const char kTextureHeaderFailed[] = "テクスチャレコードヘッダの書き出しに失敗しました。";
const char kSurfaceHeaderFailed[] = "表面属性レコードヘッダの書き出しに失敗しました。";
const char kModelHeaderFailed[] = "モデルデータレコードヘッダの書き出しに失敗しました。";
const char kTextureNamesFailed[] = "テクスチャ名レコードの書き出しに失敗しました。";
const char kTextureImageFailed[] = "テクスチャ画像レコードの書き出しに失敗しました。";
const char kTextureDataFailed[] = "テクスチャ画像データの書き出しに失敗しました。";
const char kSurfaceNamesFailed[] = "表面属性名レコードの書き出しに失敗しました。";
const char kSurfaceRecordFailed[] = "表面属性データレコードの書き出しに失敗しました。";
const char kSurfaceDataFailed[] = "表面属性データの書き出しに失敗しました。";
const char kVertexesFailed[] = "頂点テーブルレコードの書き出しに失敗しました。";
const char kNormalsFailed[] = "法線テーブルレコードの書き出しに失敗しました。";
const char kPrimitivesFailed[] = "プリミティブレコードの書き出しに失敗しました。";
const char kUndefinedPrimitive[] = "定義されていないプリミティブです。";
const char kNoSurface[] = "表面属性が見つかりません。";
const char kPrimitiveDataFailed[] = "プリミティブデータの書き出しに失敗しました。";

constexpr uint32_t kModelFileVersion = 0x03001200;

NSLResult Text(const char *pszText)
{
    return nslResultFromText(pszText);
}

// Puts the number together from four bytes; on a short read nValue keeps its old value.
bool ReadWord(NSLFileObject *pFile, uint32_t &nValue)
{
    uint8_t bytes[4];
    if (pFile->Read(bytes, 4) != 4)
        return false;
    nValue = N3DLoadWord(bytes, 0);
    return true;
}

bool WriteWord(NSLFileObject *pFile, uint32_t nValue)
{
    uint8_t bytes[4];
    N3DStoreWord(bytes, 0, nValue);
    return pFile->Write(bytes, 4) == 4;
}

// The whole body of the current record, when it is at most nLimit bytes,
// and two zero bytes after it.
bool ReadBody(NMCFile *pFile, uint64_t nLimit, std::vector<uint8_t> &body, uint32_t &nBytes)
{
    // The 64-bit length is tested before it is cut to 32 bits, so that an oversized record cannot
    // pass as a small one.
    const uint64_t nLength = pFile->GetLargeLength();
    if (nLength > nLimit)
        return false;
    nBytes = uint32_t(nLength);
    // The extra zeros also keep body.data() valid for an empty record.
    body.assign(size_t(nBytes) + 2, 0);
    return nBytes == 0 || pFile->Read(body.data(), nBytes) == nBytes;
}

// Writes a count, then each name as its length in units and the units without a terminator, the
// form ReadNameList expects. One name of 6 units makes 4 + 4 + 12 = 20 bytes.
template <class Library>
NSLResult WriteNameList(NMCFile *pFile, const char *pszId, const char *pszFailed, const Library &library)
{
    if (pFile->Descend(pszId) != NSL_RESULT_SUCCESS)
        return Text(pszFailed);
    bool bOk = WriteWord(pFile, library.GetSize());
    for (uint32_t i = 0; bOk && i < library.GetSize(); ++i)
    {
        const NWideString &name = library.GetAt(i)->GetKey();
        std::vector<uint8_t> units;
        N3DAppendName(units, name);
        // Drops the terminating zero unit that N3DAppendName adds, since the length word replaces
        // it here.
        units.resize(units.size() - 2);
        bOk = WriteWord(pFile, name.GetLength()) &&
              (units.empty() || pFile->Write(units.data(), uint32_t(units.size())) == units.size());
    }
    // A count or name that did not reach the file leaves a list that reads
    // back wrong: the record fails.
    if (pFile->Ascend() != NSL_RESULT_SUCCESS || !bOk)
        return Text(pszFailed);
    return NSL_RESULT_SUCCESS;
}

} // namespace

// Opens the container before emptying the model, so a file that is no container leaves the model
// as it was. A later failure can leave a partly read model.
NSLResult N3DPolygonModel::ReadModelFile(NSLFileObject *pFile)
{
    NMCFile nmc;
    if (pFile == nullptr || nmc.Open(pFile, nullptr) != NSL_RESULT_SUCCESS)
        return Text(kNotModelFile);
    DeleteAll();
    NSLResult result = NSL_RESULT_SUCCESS;
    // Enters whatever record comes next; when there is none, the loop ends with success. Records
    // are left again even after an error, before the container is closed.
    while (result == NSL_RESULT_SUCCESS && nmc.Descend(nullptr) == NSL_RESULT_SUCCESS)
    {
        // The id is compared as eight characters, so shorter ids are padded with blanks.
        uint8_t id[8];
        KSystem::ChunkBytes::Store64(id, nmc.GetCurrentChunkId());
        if (std::memcmp(id, "texture ", 8) == 0)
            result = ReadTextureRecord(&nmc);
        else if (std::memcmp(id, "surface ", 8) == 0)
            result = ReadSurfaceRecord(&nmc);
        else if (std::memcmp(id, "model   ", 8) == 0)
            result = ReadModelRecord(&nmc);
        else
            result = ReadExtraRecord(&nmc, N3DLoadWord(id, 0), N3DLoadWord(id, 4));
        nmc.Ascend();
    }
    nmc.Close();
    return result;
}

// Checks each length against the bytes present before reading a name, with a 64-bit position so
// that no sum wraps. The names come back in file order, which pairs them with the records that
// follow.
NSLResult N3DPolygonModel::ReadNameList(NMCFile *pFile, const char *pszId, const char *pszMissing,
                                        const char *pszInvalid, NObjArray<NWideString> &names)
{
    if (pFile->Descend(pszId) != NSL_RESULT_SUCCESS)
        return Text(pszMissing);
    std::vector<uint8_t> body;
    uint32_t nBytes = 0;
    const bool bRead = ReadBody(pFile, maxTableBytes, body, nBytes);
    // Left here already, so that the returns below need not do it.
    pFile->Ascend();
    if (!bRead || nBytes < 4)
        return Text(pszInvalid);
    const uint32_t nCount = N3DLoadWord(body.data(), 0);
    if (nCount > maxNameCount)
        return Text(pszInvalid);
    uint64_t at = 4;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        if (at + 4 > nBytes)
            return Text(pszInvalid);
        const uint32_t nUnits = N3DLoadWord(body.data(), uint32_t(at));
        at += 4;
        if (nUnits > maxNameUnits || at + 2 * uint64_t(nUnits) > nBytes)
            return Text(pszInvalid);
        std::vector<wchar_t> text(nUnits + 1, 0);
        // Low byte first: 0x41 and 0x30 become 0x3041.
        for (uint32_t k = 0; k < nUnits; ++k)
            text[k] = wchar_t(body[at + 2 * k] | body[at + 2 * k + 1] << 8);
        at += 2 * uint64_t(nUnits);
        NWideString *pName = new NWideString(text.data(), int(nUnits));
        // A name that Add refuses still belongs to this loop and is freed here.
        if (pName == nullptr || names.Add(pName) < 0)
        {
            delete pName;
            return Text(pszInvalid);
        }
    }
    return NSL_RESULT_SUCCESS;
}

// The image records follow the names one for one, so the first image gets the first name. A
// missing or unreadable image ends the reading, though images added before it stay in the library.
NSLResult N3DPolygonModel::ReadTextureRecord(NMCFile *pFile)
{
    NObjArray<NWideString> names;
    const NSLResult result = ReadNameList(pFile, "txt_name", kNoTextureNames, kBadTextureNames, names);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    for (uint32_t i = 0; i < names.GetSize(); ++i)
    {
        if (pFile->Descend("txtimage") != NSL_RESULT_SUCCESS)
            return Text(kNoTextureImage);
        NGLImage *pImage = new NGLImage;
        if (pImage == nullptr || pImage->LoadImage(pFile, nullptr, 0) != NSL_RESULT_SUCCESS)
        {
            delete pImage;
            pFile->Ascend();
            return Text(kTextureLoadFailed);
        }
        pFile->Ascend();
        m_libTexture.AddTexture(pImage, *names.GetAt(i));
    }
    return NSL_RESULT_SUCCESS;
}

// Expects the textures to be loaded already, since the decoder resolves a surface's textures
// through m_libTexture.
NSLResult N3DPolygonModel::ReadSurfaceRecord(NMCFile *pFile)
{
    NObjArray<NWideString> names;
    const NSLResult result = ReadNameList(pFile, "surfname", kNoSurfaceNames, kBadSurfaceNames, names);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    for (uint32_t i = 0; i < names.GetSize(); ++i)
    {
        if (pFile->Descend("surfattr") != NSL_RESULT_SUCCESS)
            return Text(kNoSurfaceData);
        std::vector<uint8_t> body;
        uint32_t nBytes = 0;
        const bool bRead = ReadBody(pFile, maxTableBytes, body, nBytes);
        pFile->Ascend();
        if (!bRead)
            return Text(kNoSurfaceData);
        N3D_SURFACE_ATTRIBUTE *pAttribute = new (std::nothrow) N3D_SURFACE_ATTRIBUTE{};
        if (pAttribute == nullptr)
            return Text(kNoSurfaceData);
        N3DDecodeSurfaceAttribute(body.data(), nBytes, m_libTexture, *pAttribute);
        m_libSurface.AddSurface(pAttribute, *names.GetAt(i));
    }
    return NSL_RESULT_SUCCESS;
}

// Serves both tables, vectors of 16 bytes each; odd bytes at the end are ignored, so 40 bytes give
// 2 vectors. The record must exist even for an empty table, and then sets a count of 0.
NSLResult N3DPolygonModel::ReadTable(NMCFile *pFile, const char *pszId, const char *pszMissing, bool bNormals)
{
    if (pFile->Descend(pszId) != NSL_RESULT_SUCCESS)
        return Text(pszMissing);
    const uint64_t nLength = pFile->GetLargeLength();
    const uint32_t nCount = nLength <= maxTableBytes ? uint32_t(nLength / 16) : 0;
    bool bOk = nLength <= maxTableBytes && (bNormals ? SetNormalCount(nCount) : SetVertexCount(nCount));
    // Taken after the resize, which can move the table.
    K3DFloatVector4 *pTable = bNormals ? m_pNormals : m_pVertexes;
    // A body shorter than its header says leaves no heap bytes in the table.
    if (bOk && nCount != 0)
        bOk = pFile->Read(pTable, nCount * 16) == nCount * 16;
    pFile->Ascend();
    // Emptied, so that later references do not find vectors that were not read.
    if (!bOk)
    {
        if (bNormals)
            SetNormalCount(0);
        else
            SetVertexCount(0);
        return Text(pszMissing);
    }
    if (bNormals)
        CommitNormals(0, nCount);
    else
        CommitVertexes(0, nCount);
    return NSL_RESULT_SUCCESS;
}

NSLResult N3DPolygonModel::ReadModelRecord(NMCFile *pFile)
{
    // The tables are about to be reallocated: primitives of an earlier
    // "model   " record would point into freed memory, so they go first.
    DeletePrimitives();
    // Both tables are complete before the first primitive, because its references are checked
    // against them.
    NSLResult result = ReadTable(pFile, "vertexes", kNoVertexes, false);
    if (result == NSL_RESULT_SUCCESS)
        result = ReadTable(pFile, "normals ", kNoNormals, true);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    if (pFile->Descend("primitiv") != NSL_RESULT_SUCCESS)
        return Text(kNoPrimitives);
    uint32_t nCount = 0;
    if (!ReadWord(pFile, nCount) || nCount > maxPrimitiveCount)
        result = Text(kBadPrimitives);
    // The first bad primitive ends the reading; those before it are already part of the model.
    for (uint32_t i = 0; result == NSL_RESULT_SUCCESS && i < nCount; ++i)
        result = ReadPrimitive(pFile);
    pFile->Ascend();
    return result;
}

// A record holds the primitive followed by the names it refers to. Only the primitive goes to the
// heap: in a 94-byte record with an 80-byte quad and the 14 bytes of a 6-unit name and its zero,
// nSize is 80.
NSLResult N3DPolygonModel::ReadPrimitive(NMCFile *pFile)
{
    uint32_t nBytes = 0;
    if (!ReadWord(pFile, nBytes) || nBytes > maxPrimitiveRecordBytes)
        return Text(kBadPrimitives);
    // Two zero bytes past the end close a name that runs up to it; N3DNameAt is given nBytes + 2
    // for that reason.
    std::vector<uint8_t> record(size_t(nBytes) + 2, 0);
    if (nBytes != 0 && pFile->Read(record.data(), nBytes) != nBytes)
        return Text(kBadPrimitives);
    const uint64_t nSize = PrimitiveRecordSize(record.data(), nBytes);
    // A primitive is at least its 16-byte header and must lie wholly inside the record, or the
    // copy would read past it.
    if (nSize < 16 || nSize > nBytes)
        return Text(kBadPrimitives);
    uint8_t *pBlock = static_cast<uint8_t *>(nslHeapAllocate(nullptr, uint32_t(nSize), 0));
    if (pBlock == nullptr)
        return Text(kBadPrimitives);
    std::memcpy(pBlock, record.data(), size_t(nSize));
    // Until Add succeeds the block belongs to this function, so each refusal must free it.
    const auto refuse = [pBlock]() {
        nslHeapFree(nullptr, pBlock, 0);
        return Text(kBadPrimitives);
    };
    if (ReferencesToPointers(pBlock) != 0)
        return refuse();
    if (N3DLoadWord(pBlock, 0) == N3D_PRIMITIVE_POINT_SPRITE_TYPE)
    {
        const uint32_t nOffset = N3DLoadWord(pBlock, 40);
        // A texture the library does not hold is no error: the sprite
        // draws without one.
        NGL_IMAGE_INFO *pTexture = nullptr;
        if (nOffset != 0 && nOffset < nBytes)
            pTexture = m_libTexture.GetTexture(N3DNameAt(record.data(), nBytes + 2, nOffset));
        N3DStoreWord(pBlock, 40, uint32_t(reinterpret_cast<uintptr_t>(pTexture)));
    }
    // Bytes 4 to 7 hold the offset of the surface name in the file and the surface's address in
    // memory. Unlike the texture, a surface that is not found refuses the primitive.
    const uint32_t nSurface = N3DLoadWord(pBlock, 4);
    if (nSurface > nBytes)
        return refuse();
    N3D_SURFACE_ATTRIBUTE *pAttribute = m_libSurface.GetSurface(N3DNameAt(record.data(), nBytes + 2, nSurface));
    if (pAttribute == nullptr)
        return refuse();
    N3DStoreWord(pBlock, 4, uint32_t(reinterpret_cast<uintptr_t>(pAttribute)));
    if (m_ptrPrimitives.Add(reinterpret_cast<N3D_PRIMITIVE_POLYGON *>(pBlock)) < 0)
        return refuse();
    return NSL_RESULT_SUCCESS;
}

// Accepts an unknown record without reading it; ReadModelFile then leaves it and goes on. A
// failure returned from here would end the reading.
NSLResult N3DPolygonModel::ReadExtraRecord(NMCFile *, uint32_t, uint32_t)
{
    return NSL_RESULT_SUCCESS;
}

NSLResult N3DPolygonModel::WriteModelFile(NSLFileObject *pFile)
{
    NMCFile::FILE_HEADER header;
    NMCFile::MakeFileHeader(&header, kModelFileVersion, nullptr);
    NMCFile nmc;
    if (pFile == nullptr || nmc.Open(pFile, &header) != NSL_RESULT_SUCCESS || !nmc.IsWriting())
    {
        nmc.Close();
        return Text(kHeaderWriteFailed);
    }
    // Lets one loop write the three records with the same error handling. Their order matters, as
    // the reader needs textures for surfaces and surfaces for primitives.
    struct Step
    {
        const char *pszId;
        const char *pszFailed;
        NSLResult (N3DPolygonModel::*pfnWrite)(NMCFile *);
    };
    const Step steps[] = {
        {"texture ", kTextureHeaderFailed, &N3DPolygonModel::WriteTextureRecord},
        {"surface ", kSurfaceHeaderFailed, &N3DPolygonModel::WriteSurfaceRecord},
        {"model   ", kModelHeaderFailed, &N3DPolygonModel::WriteModelRecord},
    };
    NSLResult result = NSL_RESULT_SUCCESS;
    for (const Step &step : steps)
    {
        if (nmc.Descend(step.pszId) != NSL_RESULT_SUCCESS)
            result = Text(step.pszFailed);
        else
        {
            result = (this->*step.pfnWrite)(&nmc);
            // Leaves the record even if its writer failed, and keeps the earlier error over this
            // one.
            if (nmc.Ascend() != NSL_RESULT_SUCCESS && result == NSL_RESULT_SUCCESS)
                result = Text(step.pszFailed);
        }
        if (result != NSL_RESULT_SUCCESS)
            break;
    }
    if (result == NSL_RESULT_SUCCESS)
        result = WriteExtraRecords(&nmc);
    // Closing completes the lengths of every record: a file it could not
    // complete is no written file.
    if (nmc.Close() != NSL_RESULT_SUCCESS && result == NSL_RESULT_SUCCESS)
        result = Text(kHeaderWriteFailed);
    return result;
}

// Writes images in the order of the names. An entry without image data fails the record instead of
// being passed over, since the reader matches the two by position.
NSLResult N3DPolygonModel::WriteTextureRecord(NMCFile *pFile)
{
    NSLResult result = WriteNameList(pFile, "txt_name", kTextureNamesFailed, m_libTexture);
    for (uint32_t i = 0; result == NSL_RESULT_SUCCESS && i < m_libTexture.GetSize(); ++i)
    {
        if (pFile->Descend("txtimage") != NSL_RESULT_SUCCESS)
            return Text(kTextureImageFailed);
        NGLImage *pImage = m_libTexture.GetAt(i)->GetValue();
        if (pImage == nullptr || pImage->GetImageInfo() == nullptr || pImage->SaveImage(pFile) != NSL_RESULT_SUCCESS)
            result = Text(kTextureDataFailed);
        if (pFile->Ascend() != NSL_RESULT_SUCCESS && result == NSL_RESULT_SUCCESS)
            result = Text(kTextureImageFailed);
    }
    return result;
}

NSLResult N3DPolygonModel::WriteSurfaceRecord(NMCFile *pFile)
{
    NSLResult result = WriteNameList(pFile, "surfname", kSurfaceNamesFailed, m_libSurface);
    for (uint32_t i = 0; result == NSL_RESULT_SUCCESS && i < m_libSurface.GetSize(); ++i)
    {
        const N3D_SURFACE_ATTRIBUTE *pAttribute = m_libSurface.GetAt(i)->GetValue();
        const N3D_SURFACE_ATTRIBUTE empty = {};
        // A missing attribute is written as a zeroed one, which keeps the number of records equal
        // to the number of names.
        const std::vector<uint8_t> body =
            N3DEncodeSurfaceAttribute(pAttribute != nullptr ? *pAttribute : empty, m_libTexture);
        if (pFile->Descend("surfattr") != NSL_RESULT_SUCCESS)
            return Text(kSurfaceRecordFailed);
        if (pFile->Write(body.data(), uint32_t(body.size())) != body.size())
            result = Text(kSurfaceDataFailed);
        if (pFile->Ascend() != NSL_RESULT_SUCCESS && result == NSL_RESULT_SUCCESS)
            result = Text(kSurfaceRecordFailed);
    }
    return result;
}

// Saves the rest tables, not m_pVertexes and m_pNormals. An empty or missing table still gets its
// record, because ReadTable refuses a file without it.
NSLResult N3DPolygonModel::WriteModelRecord(NMCFile *pFile)
{
    const struct
    {
        const char *pszId;
        const char *pszFailed;
        const K3DFloatVector4 *pTable;
        uint32_t nCount;
    } tables[] = {{"vertexes", kVertexesFailed, m_pRestVertexes, m_nVertexCount},
                  {"normals ", kNormalsFailed, m_pRestNormals, m_nNormalCount}};
    for (const auto &table : tables)
    {
        if (pFile->Descend(table.pszId) != NSL_RESULT_SUCCESS)
            return Text(table.pszFailed);
        const uint32_t nBytes = table.pTable != nullptr ? table.nCount * 16 : 0;
        const bool bOk = nBytes == 0 || pFile->Write(table.pTable, nBytes) == nBytes;
        if (pFile->Ascend() != NSL_RESULT_SUCCESS || !bOk)
            return Text(table.pszFailed);
    }
    if (pFile->Descend("primitiv") != NSL_RESULT_SUCCESS || !WriteWord(pFile, m_ptrPrimitives.GetSize()))
    {
        pFile->Ascend();
        return Text(kPrimitivesFailed);
    }
    NSLResult result = NSL_RESULT_SUCCESS;
    for (uint32_t i = 0; result == NSL_RESULT_SUCCESS && i < m_ptrPrimitives.GetSize(); ++i)
    {
        const N3D_PRIMITIVE_POLYGON *pPrimitive = m_ptrPrimitives.GetAt(i);
        // An empty slot or a primitive of unknown size has no form in the file and stops the
        // writing.
        const uint32_t nSize = pPrimitive != nullptr ? PrimitiveSize(pPrimitive) : 0;
        if (nSize == 0)
        {
            result = Text(kUndefinedPrimitive);
            break;
        }
        // Works on a copy, so that the model in memory keeps its pointers while the copy's become
        // table numbers.
        std::vector<uint8_t> record(nSize);
        std::memcpy(record.data(), pPrimitive, nSize);
        PointersToReferences(record.data());
        if (pPrimitive->type == N3D_PRIMITIVE_POINT_SPRITE_TYPE)
        {
            const NGL_IMAGE_INFO *pTexture = reinterpret_cast<const N3D_PRIMITIVE_POINT_SPRITE *>(pPrimitive)->texture;
            NWideString name;
            // 0 stands for no texture or one the library cannot name; the reader then leaves the
            // sprite without a texture. No name can start at 0, where the primitive itself lies.
            const uint32_t nOffset = pTexture != nullptr && m_libTexture.GetTextureName(pTexture, name) == 0
                                         ? N3DAppendName(record, name)
                                         : 0;
            N3DStoreWord(record.data(), 40, nOffset);
        }
        NWideString surface;
        if (m_libSurface.GetSurfaceName(pPrimitive->surface, surface) != 0)
        {
            result = Text(kNoSurface);
            break;
        }
        N3DStoreWord(record.data(), 4, N3DAppendName(record, surface));
        if (!WriteWord(pFile, uint32_t(record.size())) ||
            pFile->Write(record.data(), uint32_t(record.size())) != record.size())
            result = Text(kPrimitiveDataFailed);
    }
    if (pFile->Ascend() != NSL_RESULT_SUCCESS && result == NSL_RESULT_SUCCESS)
        result = Text(kPrimitivesFailed);
    return result;
}

// Runs after the three standard records and before the container is closed; the model itself has
// none to add.
NSLResult N3DPolygonModel::WriteExtraRecords(NMCFile *)
{
    return NSL_RESULT_SUCCESS;
}
