// A patch model in a mesh data set: one record per patch (its blocks in
// k3d_mesh_editor_blocks.cpp), and on the first record the editor's blocks
// "mesh_info" (the weight layers) and "seams_set" (the seams).  The data set
// is also the model's exchange form inside compositions, so the loader
// takes it as outside data and leaves a model every operation can rely on.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include "base/nsl_little_endian.h"

#include <cstring>

namespace KovaraGL {

using nsl::GetU16;
using nsl::GetU32;
using nsl::PutU16;
using nsl::PutU32;

namespace {

constexpr uint32_t kLayerRecordSize = 80;
constexpr uint32_t kInfoHeaderSize = 16;
constexpr uint64_t kMaxLayers = 1024;
constexpr uint64_t kMaxSeams = 1u << 20;
constexpr uint64_t kMaxSeamPoints = 1u << 24;

const wchar_t kInfoName[] = L"mesh_info";
const wchar_t kSeamsName[] = L"seams_set";

void PutFloat(uint8_t *p, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    PutU32(p, bits);
}

float GetFloat(const uint8_t *p)
{
    const uint32_t bits = GetU32(p);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

void WriteLayerRecord(uint8_t *p, const K3DMeshEditor::WeightLayerInfo &info)
{
    PutU32(p, info.flags);
    for (int i = 0; i < 3; ++i)
        PutU32(p + 4 + 4 * i, info.reserved[i]);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            PutFloat(p + 16 + 16 * r + 4 * c, info.matrix.m[r][c]);
}

void ReadLayerRecord(K3DMeshEditor::WeightLayerInfo &info, const uint8_t *p)
{
    info.flags = GetU32(p);
    for (int i = 0; i < 3; ++i)
        info.reserved[i] = GetU32(p + 4 + 4 * i);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            info.matrix.m[r][c] = GetFloat(p + 16 + 16 * r + 4 * c);
}

uint32_t NameLength(const KSystem::KString *pName)
{
    return pName != nullptr && pName->GetBuffer() != nullptr ? pName->GetLength() : 0;
}

// Appends a layer's name and record to the lists; false when memory ran out
// (both lists then unchanged).
bool AppendLayer(K3DMeshEditor &editor, KSystem::KString *pName, K3DMeshEditor::WeightLayerInfo *pInfo)
{
    if (pName == nullptr || pInfo == nullptr || editor.m_layerNames.Add(pName) < 0)
    {
        delete pName;
        delete pInfo;
        return false;
    }
    if (editor.m_layerInfos.Add(pInfo) < 0)
    {
        editor.m_layerNames.RemoveAt(editor.m_layerNames.GetLength() - 1, 1);
        delete pInfo;
        return false;
    }
    return true;
}

// The layers of a "mesh_info" block; false, nothing appended, for a block
// that does not hold the records and names it declares.
bool ReadLayers(K3DMeshEditor &editor, const KSystem::KArray<uint8_t> &block)
{
    const uint32_t nBytes = block.GetLength();
    if (nBytes < kInfoHeaderSize)
        return false;
    const uint8_t *p = block.GetBuffer();
    const uint32_t nRecords = GetU32(p), n = GetU32(p + 8), nNames = GetU32(p + 12);
    if (n > kMaxLayers || kInfoHeaderSize + (uint64_t)kLayerRecordSize * n > nBytes ||
        nRecords + (uint64_t)kLayerRecordSize * n > nBytes || nNames > nBytes)
        return false;
    uint32_t at = nNames;
    for (uint32_t i = 0; i < n; ++i)
    {
        K3DMeshEditor::WeightLayerInfo *pInfo = new K3DMeshEditor::WeightLayerInfo;
        if (pInfo != nullptr)
            ReadLayerRecord(*pInfo, p + nRecords + kLayerRecordSize * i);
        // A name ends at its zero unit or at the end of the block.
        uint32_t end = at;
        while (end + 2 <= nBytes && GetU16(p + end) != 0)
            end += 2;
        KSystem::KString *pName = new KSystem::KString;
        if (pName != nullptr && end > at)
        {
            KSystem::KArray<wchar_t> units;
            if (units.Resize((end - at) / 2 + 1) == 0)
            {
                for (uint32_t k = 0; k < (end - at) / 2; ++k)
                    units[k] = (wchar_t)GetU16(p + at + 2 * k);
                units[(end - at) / 2] = 0;
                *pName = units.GetBuffer();
            }
        }
        at = end + 2 <= nBytes ? end + 2 : nBytes;
        if (!AppendLayer(editor, pName, pInfo))
            return false;
    }
    return true;
}

// A new patch of the editor for every record of the set, filled by fill
// and appended as it is (the layer counts are reconciled by the caller).
template <class Fill> void AppendRecordPatches(K3DMeshEditor &editor, const K3DMeshDataSet &data, Fill fill)
{
    for (uint32_t i = 0; i < data.GetMeshCount(); ++i)
    {
        K3DMeshDataSet::Mesh *pRecord = data.GetMesh(i);
        K3DMeshEditor::Patch *pPatch = pRecord != nullptr ? editor.CreatePatch() : nullptr;
        if (pPatch == nullptr)
            continue;
        fill(*pPatch, *pRecord);
        if (editor.m_patches.Add(pPatch) < 0)
            delete pPatch;
    }
}

} // namespace

int K3DMeshEditor::FitPatchLayers(Patch *pPatch) const
{
    const uint32_t nLayers = GetWeightLayerCount();
    if (pPatch->m_nWeightLayers < nLayers)
        return pPatch->InsertWeightLayers(pPatch->m_nWeightLayers, nLayers - pPatch->m_nWeightLayers);
    if (pPatch->m_nWeightLayers > nLayers)
        pPatch->RemoveWeightLayers(nLayers, pPatch->m_nWeightLayers - nLayers);
    return KSystem::statusSuccess;
}

void K3DMeshEditor::WriteEditorBlocks(K3DMeshDataSet::Mesh &record) const
{
    const uint32_t n = m_layerNames.GetLength();
    uint64_t nBytes = kInfoHeaderSize + (uint64_t)kLayerRecordSize * n;
    for (uint32_t i = 0; i < n; ++i)
        nBytes += 2ull * NameLength(m_layerNames[i]) + 2;
    KSystem::KArray<uint8_t> block;
    if (nBytes <= 0x7FFFFFFFu && block.Resize((uint32_t)nBytes) == 0)
    {
        std::memset(block.GetBuffer(), 0, (size_t)nBytes);
        uint8_t *p = block.GetBuffer();
        PutU32(p, kInfoHeaderSize);
        PutU32(p + 8, n);
        PutU32(p + 12, kInfoHeaderSize + kLayerRecordSize * n);
        const WeightLayerInfo defaults;
        for (uint32_t i = 0; i < n; ++i)
        {
            const WeightLayerInfo *pInfo = m_layerInfos.GetAt(i);
            WriteLayerRecord(p + kInfoHeaderSize + kLayerRecordSize * i, pInfo != nullptr ? *pInfo : defaults);
        }
        uint8_t *pName = p + kInfoHeaderSize + kLayerRecordSize * n;
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint32_t nUnits = NameLength(m_layerNames[i]);
            for (uint32_t k = 0; k < nUnits; ++k, pName += 2)
                PutU16(pName, (uint16_t)m_layerNames[i]->GetBuffer()[k]);
            pName += 2;
        }
        record.SetBlock(kInfoName, block.GetBuffer(), block.GetLength());
    }
    // An absent patch is written as 0xFFFFFFFF (GetPatchIndex answers -1).
    m_seams.WriteSeams(block, *this);
    record.SetBlock(kSeamsName, block.GetBuffer(), block.GetLength());
}

bool K3DMeshEditor::ReadSeams(const KSystem::KArray<uint8_t> &block)
{
    if (block.GetLength() < 8 || GetU32(block.GetBuffer()) > kMaxSeams ||
        GetU32(block.GetBuffer() + 4) > kMaxSeamPoints)
        return false;
    SeamList seams;
    if (!seams.ReadSeams(block.GetBuffer(), block.GetLength(), *this))
        return false;
    // Every later operation follows the seam points into their patches:
    // points naming no live patch or a point past it go, and a seam that no
    // longer joins two points goes with them.
    for (uint32_t k = seams.GetLength(); k-- > 0;)
    {
        Seam *pSeam = seams[k];
        uint32_t nKept = 0;
        for (uint32_t j = 0; j < pSeam->points.GetLength(); ++j)
        {
            const PatchPoint &point = pSeam->points[j];
            if (point.patch != nullptr && point.index < point.patch->GetPointCount())
                pSeam->points[nKept++] = point;
        }
        pSeam->points.Resize(nKept);
        if (nKept < 2)
            seams.RemoveAt(k, 1);
    }
    return m_seams.Assign(seams) == 0;
}

bool K3DMeshEditor::ReadEditorBlocks(const K3DMeshDataSet::Mesh &record)
{
    const KSystem::KArray<uint8_t> *pInfo = record.FindBlock(kInfoName);
    const bool bLayers = pInfo != nullptr && ReadLayers(*this, *pInfo);
    if (const KSystem::KArray<uint8_t> *pSeams = record.FindBlock(kSeamsName))
        ReadSeams(*pSeams);
    return bLayers;
}

void K3DMeshEditor::SaveToMeshData(K3DMeshDataSet &data)
{
    data.SetHeader(K3DMeshDataSet::tagMeshEditor, 0);
    const uint32_t nPatches = m_patches.GetLength();
    for (uint32_t i = 0; i < nPatches; ++i)
    {
        Patch *pPatch = m_patches[i];
        K3DMeshDataSet::Mesh *pRecord = pPatch->GetMeshRecord();
        // A record already holding an earlier patch (two patches bound to
        // one record) is not this patch's: it gets a record of its own.
        const int j = pRecord != nullptr ? data.FindMesh(pRecord) : -1;
        if (j >= (int)i)
        {
            if ((uint32_t)j != i)
                data.SwapMeshes(i, (uint32_t)j);
            // The modified byte is never cleared by a save: the triangle
            // and face-normal edits touch no change byte, so clearing it
            // would let the next save skip them.
            if (!pPatch->IsModified())
                continue;
        }
        else
        {
            pRecord = new K3DMeshDataSet::Mesh;
            const int at = pRecord != nullptr ? data.AddMesh(pRecord) : -1;
            if (at < 0)
            {
                delete pRecord;
                continue;
            }
            data.SwapMeshes((uint32_t)at, i);
            pPatch->SetMeshRecord(pRecord);
        }
        pPatch->RemoveSmallDegenerateSets();
        pPatch->UpdateVertexNormals();
        pPatch->UpdateVertexList();
        pPatch->WriteMeshRecord(*pRecord);
        if (i == 0)
            WriteEditorBlocks(*pRecord);
        data.MarkChanged(pRecord);
    }
    while (data.GetMeshCount() > nPatches)
        data.RemoveMesh(nPatches);
    if (data.GetMeshCount() == 0)
    {
        K3DMeshDataSet::Mesh *pRecord = new K3DMeshDataSet::Mesh;
        if (pRecord != nullptr && data.AddMesh(pRecord) < 0)
            delete pRecord;
    }
    if (K3DMeshDataSet::Mesh *pFirst = data.GetMesh(0))
    {
        WriteEditorBlocks(*pFirst);
        data.MarkChanged(pFirst);
    }
    m_modified = 0;
}

void K3DMeshEditor::LoadFromPlainMeshData(const K3DMeshDataSet &data)
{
    Clear();
    uint32_t tag, tagWord;
    data.GetHeader(tag, tagWord);
    if (tag != K3DMeshDataSet::tagMeshData)
        return;
    AppendRecordPatches(*this, data,
                        [](Patch &patch, K3DMeshDataSet::Mesh &record) { patch.ImportMeshRecord(record); });
}

void K3DMeshEditor::LoadFromMeshData(const K3DMeshDataSet &data)
{
    Clear();
    uint32_t tag, tagWord;
    data.GetHeader(tag, tagWord);
    if (tag == K3DMeshDataSet::tagMeshData)
    {
        LoadFromPlainMeshData(data);
        return;
    }
    if (tag != K3DMeshDataSet::tagMeshEditor)
        return;
    AppendRecordPatches(*this, data, [](Patch &patch, K3DMeshDataSet::Mesh &record) {
        patch.ReadMeshRecord(record);
        patch.SetMeshRecord(&record);
    });
    const K3DMeshDataSet::Mesh *pFirst = data.GetMesh(0);
    const bool bLayers = pFirst != nullptr && ReadEditorBlocks(*pFirst);
    // Every patch carries the editor's layers: the layer count stored with
    // the editor wins; a set without usable layer records takes the first
    // patch's count as unnamed attribute layers.
    if (!bLayers && m_layerNames.GetLength() == 0 && m_patches.GetLength() != 0)
        for (uint32_t k = 0; k < m_patches[0]->m_nWeightLayers; ++k)
            if (!AppendLayer(*this, new KSystem::KString, new WeightLayerInfo))
                break;
    for (uint32_t i = m_patches.GetLength(); i-- > 0;)
        if (FitPatchLayers(m_patches[i]) != 0)
        {
            m_seams.RemovePatchPoints(m_patches[i], 0, 0xFFFFFFFFu);
            m_patches.RemoveAt(i, 1);
        }
    if (m_patches.GetLength() == 1 && m_patches[0]->GetPointCount() == 0 && m_patches[0]->GetFaceCount() == 0)
    {
        m_seams.RemovePatchPoints(m_patches[0], 0, 0xFFFFFFFFu);
        m_patches.RemoveAt(0, 1);
    }
    m_updatePending = 1;
    m_modified = 0;
}

} // namespace KovaraGL
