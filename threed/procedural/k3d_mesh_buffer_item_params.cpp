// The mesh-buffer item's typed parameter accessors: the mode, the slots'
// materials and stored meshes (text and raw data), the collider and
// instancing settings, and the transparency kept in the item's record.
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include "base/nsl_little_endian.h"
#include "threed/composer/k3d_composer_assets.h"

#include <cstring>
#include <cwchar>

namespace KovaraGL {

namespace {

// Maps parameter numbers to the item's fields, its mesh slots and its instance list, and hands
// most other numbers to the base class. Setters that change geometry or instances only set
// m_bRebuild or m_bColliderDirty, and the frame code does the work later. Mesh slots and the
// instance list can be set as text or as raw bytes. Raw reads follow one protocol: a null buffer
// asks for the size, 16 bytes fetch the header, and the exact size fetches the block.
typedef KSystem::KCriticalSectionLock ItemLock;

const wchar_t *const kGroupNames[] = {L"基本設定", L"メッシュ", L"複数描画"};

// Material numbers are odd and mesh-data numbers even, so the two parameters of a slot sit side by
// side: 25 passes the parity test here, 26 passes the one in IsMeshDataIndex.
bool IsMaterialIndex(int nIndex)
{
    return nIndex >= K3DMeshBufferItemSerializer::paramMaterial && nIndex <= 27 && ((nIndex - 21) & 1) == 0;
}

bool IsMeshDataIndex(int nIndex)
{
    return nIndex >= K3DMeshBufferItemSerializer::paramMeshData && nIndex <= 28 && ((nIndex - 22) & 1) == 0;
}

// Word i goes to byte 4 * i in little-endian order whatever the host's order, so four words fill
// the 16-byte block header.
void WriteWords(uint8_t *p, const uint32_t *pWords, uint32_t nWords)
{
    for (uint32_t i = 0; i < nWords; ++i)
        nsl::PutU32(p + 4 * i, pWords[i]);
}

// A raw instance-list block is taken only when its header, its payload
// size and its count agree with the bytes given.
bool IsAcceptableInstanceBlock(const uint8_t *p, uint64_t nSize)
{
    // The count is the last word read, at bytes 16 to 19, which is why anything under 20 bytes is
    // refused before the first read.
    if (p == nullptr || nSize < 20 || nsl::GetU32(p) != K3DItemInstancingSerializer::tagInstanceList)
        return false;
    // Both values are widened to 64 bits so that 72 * nCount and nPayload + 16 cannot wrap and
    // slip past the comparison. Two instances need 4 + 144 = 148 payload bytes, hence a block of
    // 164. Surplus bytes are tolerated.
    const uint64_t nPayload = nsl::GetU32(p + 8);
    const uint64_t nCount = nsl::GetU32(p + 16);
    return nPayload + 16 <= nSize && 4 + 72 * nCount <= nPayload;
}

} // namespace

// Numbers other than the two rotations do not reach the base; they give K3DMatrix(1, 1, 1).
void K3DMeshBufferItemSerializer::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    if (nIndex == paramInstanceRotate)
    {
        const K3DQuaternion &q = m_instances.GetInstanceRotation();
        const double w = q.w, x = q.x, y = q.y, z = q.z;
        // This is the quaternion's rotation matrix and assumes unit length; another length scales
        // every entry by its square. With w = z = 0.7071 and x = y = 0 the arguments come to 0,
        // -1, 0, 1, 0, 0, 0, 0, 1, a quarter turn about z.
        m = K3DMatrix(w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
                      w * w - x * x + y * y - z * z, 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
                      w * w - x * x - y * y + z * z);
    }
    else if (nIndex == paramRotation)
        ItemBasicSerializer::GetParameterMatrix(m, nIndex);
    else
        m = K3DMatrix(1, 1, 1);
}

void K3DMeshBufferItemSerializer::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex != paramInstanceRotate)
    {
        ItemBasicSerializer::SetParameterMatrix(nIndex, m);
        return;
    }
    ItemLock lock(&m_lock);
    // Only the quaternion is kept, so a later read returns a matrix rebuilt from it and not the
    // one passed in.
    m_instances.SetInstanceRotation(K3DQuaternion(m));
}

void K3DMeshBufferItemSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramInstanceZoom)
        v = m_instances.GetInstanceZoom();
    else
        ItemBasicSerializer::GetParameterVector(v, nIndex);
}

void K3DMeshBufferItemSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex != paramInstanceZoom)
    {
        ItemBasicSerializer::SetParameterVector(nIndex, v);
        return;
    }
    ItemLock lock(&m_lock);
    m_instances.SetInstanceZoom(v);
}

// Transparency has no case here although SetParameterReal has one; reading it is left to the base.
double K3DMeshBufferItemSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramCullingNearZ:
        return m_instances.GetNearZ();
    case paramCullingFarZ:
        return m_instances.GetFarZ();
    case paramCullingOffset:
        return m_rCullingOffset;
    case paramCullingAngleGap:
        return m_rCullingAngleGap;
    default:
        return ItemBasicSerializer::GetParameterReal(nIndex);
    }
}

void K3DMeshBufferItemSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramTransparency:
        // Transparency lives in the item's record, converted to the record's own form. The mark
        // tells that this field has been set, and if no record is available the value is dropped.
        if (K3DSceneSpaceInfo *pRecord = GetItemRecordForUpdate())
        {
            pRecord->m_nTransparency = TransparencyToRecord(r);
            pRecord->m_nSetMarks |= changeTransparency;
        }
        break;
    // The two depth limits are narrowed to float, so digits beyond float precision are lost on the
    // way in.
    case paramCullingNearZ:
        m_instances.SetNearZ((float)r);
        break;
    case paramCullingFarZ:
        m_instances.SetFarZ((float)r);
        break;
    case paramCullingOffset:
        m_rCullingOffset = r;
        break;
    // Stored in degrees as given; OnPostUpdate converts it when it prepares the instances, so a
    // read returns the value that was set.
    case paramCullingAngleGap:
        m_rCullingAngleGap = r;
        break;
    default:
        ItemBasicSerializer::SetParameterReal(nIndex, r);
        break;
    }
}

// The bit sets are unsigned inside and signed at this interface. A mask of 0xFFFFFFFF reads as -1,
// and setting -1 restores the same bits.
int32_t K3DMeshBufferItemSerializer::GetParameterInteger(int nIndex)
{
    switch (nIndex)
    {
    case paramMaterialCount:
        return (int32_t)m_nBufferCount;
    case paramColliderClasses:
        return (int32_t)m_nColliderClasses;
    case paramCollisionAlpha:
        return m_nCollisionAlpha;
    case paramVisibleMask:
        return (int32_t)m_nVisibleMask;
    case paramColliderMask:
        return (int32_t)m_nColliderMask;
    default:
        return ItemBasicSerializer::GetParameterInteger(nIndex);
    }
}

void K3DMeshBufferItemSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    // Stored as given: the classes and masks are bit sets of any width.
    switch (nIndex)
    {
    // The count goes through SetMaterialCount and not a plain store, because m_nBufferCount bounds
    // the loops over the buffers and materials.
    case paramMaterialCount:
        SetMaterialCount(n);
        break;
    case paramColliderClasses:
        m_nColliderClasses = (uint32_t)n;
        break;
    case paramCollisionAlpha:
        m_nCollisionAlpha = n;
        break;
    case paramVisibleMask:
        m_nVisibleMask = (uint32_t)n;
        break;
    case paramColliderMask:
        m_nColliderMask = (uint32_t)n;
        break;
    default:
        ItemBasicSerializer::SetParameterInteger(nIndex, n);
        break;
    }
}

bool K3DMeshBufferItemSerializer::GetParameterBool(int nIndex)
{
    if (nIndex == paramEnableCollider)
        return m_bEnableCollider != 0;
    if (nIndex == paramEnableInstancing)
        return m_bEnableInstancing != 0;
    return ItemBasicSerializer::GetParameterBool(nIndex);
}

void K3DMeshBufferItemSerializer::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramEnableCollider)
        m_bEnableCollider = f ? 1 : 0;
    else if (nIndex == paramEnableInstancing)
    {
        m_bEnableInstancing = f ? 1 : 0;
        // The switch decides whether the collider is submitted once or per instance, so it is
        // marked for renewal.
        m_bColliderDirty = 1;
    }
    else
        ItemBasicSerializer::SetParameterBool(nIndex, f);
}

const wchar_t *K3DMeshBufferItemSerializer::GetParameterString(int nIndex)
{
    if (nIndex == paramDynamicMesh)
        return s_modeNames[m_nMeshMode];
    // Each slot takes two parameter numbers, so halving the distance from paramMaterial gives the
    // slot: a distance of 4 is slot 2. Mesh data is found the same way from paramMeshData.
    if (IsMaterialIndex(nIndex))
        return m_materialNames[(nIndex - paramMaterial) / 2].GetTerminatedText();
    if (IsMeshDataIndex(nIndex))
    {
        // A slot past the count has no set: an empty parameter.
        K3DMeshDataSet *pSet = GetMeshData((uint32_t)(nIndex - paramMeshData) / 2);
        return pSet != nullptr ? pSet->GetText() : nullptr;
    }
    if (nIndex == paramInstancing)
        return m_instances.GetText();
    if (nIndex == paramSortingMethod)
        return m_instances.GetSortingName();
    if (nIndex == paramCullingMethod)
        return m_instances.GetCullingName();
    return ItemBasicSerializer::GetParameterString(nIndex);
}

void K3DMeshBufferItemSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramDynamicMesh)
    {
        // The text must match a mode name exactly. Null or an unknown word leaves the mode as it
        // is, and naming the current mode does not cause a rebuild.
        for (int32_t i = 0; i < 3; ++i)
            if (pwszText != nullptr && std::wcscmp(pwszText, s_modeNames[i]) == 0)
            {
                if (i != m_nMeshMode)
                {
                    m_nMeshMode = i;
                    m_bRebuild = 1;
                }
                break;
            }
    }
    else if (IsMaterialIndex(nIndex))
    {
        KSystem::KString &strName = m_materialNames[(nIndex - paramMaterial) / 2];
        const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
        // An unchanged name returns early and so avoids a new material lookup; null counts as an
        // empty name.
        if (strName == pwszName)
            return;
        strName.SetString(pwszName);
        ResolveMaterials();
    }
    else if (IsMeshDataIndex(nIndex))
    {
        ItemLock lock(&m_lock);
        K3DMeshDataSet *pSet = GetMeshData((uint32_t)(nIndex - paramMeshData) / 2);
        if (pSet == nullptr)
            return;
        pSet->SetText(pwszText);
        // The buffers and the collider are both derived from the slot's stored meshes, so both
        // marks are needed.
        m_bRebuild = 1;
        m_bColliderDirty = 1;
    }
    else if (nIndex == paramInstancing)
    {
        KSystem::KArray<uint8_t> bytes;
        // The bytes are decoded only to be checked; SetText receives the original text. Empty or
        // null text skips the check and still reaches SetText, whereas a non-empty text that fails
        // it leaves the list untouched. Decoding before the lock keeps it from holding up drawing.
        KSystem::KString::DecodeBase64(bytes, pwszText != nullptr ? pwszText : L"");
        const bool bEmpty = pwszText == nullptr || *pwszText == 0;
        if (!bEmpty && !IsAcceptableInstanceBlock(bytes.GetBuffer(), bytes.GetLength()))
            return;
        ItemLock lock(&m_lock);
        m_instances.SetText(pwszText);
        m_bColliderDirty = 1;
    }
    else if (nIndex == paramSortingMethod)
        m_instances.SetSortingMethod(pwszText);
    else if (nIndex == paramCullingMethod)
        m_instances.SetCullingMethod(pwszText);
    else
        ItemBasicSerializer::SetParameterString(nIndex, pwszText);
}

// For a set of 500 bytes, a null buffer returns 500, a size of 16 writes the header with a payload
// word of 484, a size of 500 writes it all, and other sizes return 0. A missing or empty set
// returns 0 in every case. The caller holds the item's lock.
uint32_t K3DMeshBufferItemSerializer::GetMeshDataRaw(K3DMeshDataSet *pSet, void *pBuffer, uint32_t nSize)
{
    if (pSet == nullptr)
        return 0;
    uint32_t nTable = 0;
    const uint32_t nTotal = pSet->ComputeSize(nTable);
    if (nTotal == 0)
        return 0;
    if (pBuffer == nullptr)
        return nTotal;
    // Tested before the full size, so a size of 16 is taken as a header request.
    if (nSize == 16)
    {
        uint32_t words[4] = {0, 0, nTotal - 16, 0};
        pSet->GetHeader(words[0], words[1]);
        WriteWords((uint8_t *)pBuffer, words, 4);
        return 16;
    }
    if (nSize != nTotal)
        return 0;
    // Cleared first so that bytes Write leaves alone come out as zero and not as the caller's old
    // memory.
    std::memset(pBuffer, 0, nSize);
    return pSet->Write(pBuffer, nSize, nTable) ? nSize : 0;
}

// Follows the size protocol of GetMeshDataRaw, except that there is no early return for an empty
// list.
uint32_t K3DMeshBufferItemSerializer::GetInstanceRaw(void *pBuffer, uint32_t nSize)
{
    const uint32_t nTotal = m_instances.GetBlockSize();
    if (pBuffer == nullptr)
        return nTotal;
    if (nSize == 16)
    {
        // The third word is the payload size, total minus header, which IsAcceptableInstanceBlock
        // reads back at byte 8.
        const uint32_t words[4] = {K3DItemInstancingSerializer::tagInstanceList, 0, nTotal - 16, 0};
        WriteWords((uint8_t *)pBuffer, words, 4);
        return 16;
    }
    if (nSize != nTotal)
        return 0;
    m_instances.ExportBlock((uint8_t *)pBuffer);
    return nTotal;
}

uint32_t K3DMeshBufferItemSerializer::SetInstanceRaw(const void *pData, uint32_t nSize)
{
    const uint8_t *p = (const uint8_t *)pData;
    if (!IsAcceptableInstanceBlock(p, nSize))
        return 0;
    // The block's length comes from its header, not from nSize, so trailing bytes are ignored. A
    // payload of 148 in 200 given bytes imports and returns 164. The check above bounds the sum by
    // nSize, so it cannot wrap.
    const uint32_t nBlock = nsl::GetU32(p + 8) + 16;
    m_instances.ImportBlock(p, nBlock);
    m_bColliderDirty = 1;
    return nBlock;
}

uint32_t K3DMeshBufferItemSerializer::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    if (IsMeshDataIndex(nIndex))
    {
        // The lock lasts for one call only. If the data change size between a size query and the
        // read that follows, the sizes no longer match and the read returns 0, so the caller has
        // to ask again.
        ItemLock lock(&m_lock);
        return GetMeshDataRaw(GetMeshData((uint32_t)(nIndex - paramMeshData) / 2), pBuffer, nSize);
    }
    if (nIndex == paramInstancing)
    {
        ItemLock lock(&m_lock);
        return GetInstanceRaw(pBuffer, nSize);
    }
    return ItemBasicSerializer::GetParameterData(pBuffer, nSize, nIndex);
}

uint32_t K3DMeshBufferItemSerializer::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (IsMeshDataIndex(nIndex))
    {
        ItemLock lock(&m_lock);
        K3DMeshDataSet *pSet = GetMeshData((uint32_t)(nIndex - paramMeshData) / 2);
        if (pSet == nullptr)
            return 0;
        // A refused block empties the slot; it is redrawn empty.
        const bool bLoaded = pSet->Load(pData, nSize);
        // Both marks are set whether or not Load succeeded; the caller learns of a refusal only
        // from the 0 returned.
        m_bRebuild = 1;
        m_bColliderDirty = 1;
        return bLoaded ? nSize : 0;
    }
    if (nIndex == paramInstancing)
    {
        ItemLock lock(&m_lock);
        return SetInstanceRaw(pData, nSize);
    }
    return ItemBasicSerializer::SetParameterData(nIndex, pData, nSize);
}

bool K3DMeshBufferItemSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    const wchar_t *const *ppNames = nullptr;
    if (nIndex == paramDynamicMesh)
        ppNames = s_modeNames;
    else if (nIndex == paramSortingMethod)
        ppNames = K3DItemInstancingSerializer::s_sortingNames;
    else if (nIndex == paramCullingMethod)
        ppNames = K3DItemInstancingSerializer::s_cullingNames;
    // Each table is read for exactly three names. For the mode it is the table SetParameterString
    // compares against, so every word offered is also accepted.
    if (ppNames != nullptr)
    {
        for (int i = 0; i < 3; ++i)
            options.Add(new KSystem::KString(ppNames[i]));
        return true;
    }
    if (IsMaterialIndex(nIndex))
    {
        // The composer's material names, sorted, each library's own
        // materials as "library#material".
        if (K3DSceneComposer *pComposer = GetComposition() != nullptr ? GetComposer() : nullptr)
            pComposer->GetAssets().EnumerateMaterialNames(options);
        // True says that the parameter has a choice list, even when there is no composition and no
        // names were added.
        return true;
    }
    return ItemBasicSerializer::GetParameterOptions(nIndex, options);
}

bool K3DMeshBufferItemSerializer::IsParameterEnabled(int nIndex)
{
    if (nIndex >= 7 && nIndex <= 10)
        return false;
    // Both numbers of a slot reduce to the same slot index: 25 and 26 give 2 and need a count of
    // at least 3. Numbers 21 and 22 lie outside this test, so the first slot stays enabled at any
    // count.
    if (nIndex >= 23 && nIndex <= 28)
        return m_nBufferCount > (uint32_t)(nIndex - 21) / 2;
    return true;
}

const wchar_t *K3DMeshBufferItemSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 3 ? kGroupNames[nGroup] : nullptr;
}

} // namespace KovaraGL
