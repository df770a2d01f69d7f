// The instance list: the stored list with its block and text, the
// deposited instances and the draw list.
#include "threed/composer/k3d_item_instancing.h"

#include "base/nsl_little_endian.h"
#include "threed/composer/k3d_particle_render_target.h"

#include <cstring>
#include <cwchar>

namespace KovaraGL {

namespace {

// Holds a list of instance matrices with colours and turns it into the lists to be drawn. Stored
// instances come from arrays, a binary block or its Base64 text, and are kept twice: as given, and
// with the item's rotation and zoom applied. Other items deposit working instances with
// AddEntries, to be dropped again by ClearWorking. PrepareRenderInstances then joins the stored
// and working instances into the render lists. Matrices and colours are parallel arrays
// throughout, so a failed resize empties them or puts them back together.
float ReadFloat(const uint8_t *p)
{
    const uint32_t n = nsl::GetU32(p);
    float f;
    std::memcpy(&f, &n, 4);
    return f;
}

// Copies the bit pattern without converting the value, so the block does not depend on the
// machine's byte order: 1.0f is 0x3F800000 and is written as 00 00 80 3F.
void WriteFloat(uint8_t *p, float f)
{
    uint32_t n;
    std::memcpy(&n, &f, 4);
    nsl::PutU32(p, n);
}

// Answers the name's position in the table, so "by_z" gives 1 among the culling names. Null, an
// unknown name or different case leaves the current method unchanged. The table must hold
// methodCount names.
int32_t MethodOf(const wchar_t *const *ppNames, const wchar_t *pwszName, int32_t nCurrent)
{
    if (pwszName == nullptr)
        return nCurrent;
    for (int32_t i = 0; i < K3DItemInstancingSerializer::methodCount; ++i)
        if (std::wcscmp(ppNames[i], pwszName) == 0)
            return i;
    return nCurrent;
}

// Appends nCount elements by raw copy, so T must be plain data. The source must not lie in the
// same array, since Resize may move its buffer.
template <class T> bool AppendArray(KSystem::KArray<T> &array, const T *pSource, uint32_t nCount)
{
    // Added in 64 bits so that the sum cannot wrap before the check. The limit keeps the array's
    // size in bytes below 2^31.
    const uint64_t nTotal = (uint64_t)array.GetLength() + nCount;
    if (nTotal > 0x7FFFFFFFu / sizeof(T))
        return false;
    const uint32_t nOld = array.GetLength();
    if (array.Resize((uint32_t)nTotal) != 0)
        return false;
    if (nCount != 0)
        std::memcpy(array.GetBuffer() + nOld, pSource, nCount * sizeof(T));
    return true;
}

} // namespace

K3DInstancingItemInterface::~K3DInstancingItemInterface() = default;
K3DParticleRenderTarget::~K3DParticleRenderTarget() = default;

// The position in the table is the method number, so reordering changes the meaning of stored
// numbers. Names are matched exactly as spelled here.
const wchar_t *const K3DItemInstancingSerializer::s_sortingNames[methodCount] = {L"no_sorting", L"only_transparenct",
                                                                                 L"all_items"};
const wchar_t *const K3DItemInstancingSerializer::s_cullingNames[methodCount] = {L"no_culling", L"by_z", L"by_frustum"};

K3DItemInstancingSerializer::K3DItemInstancingSerializer()
    : m_bTextValid(true), m_bStoredHidden(false), m_nSorting(0), m_nCulling(0), m_fpNearZ(0.0f), m_fpFarZ(10000.0f)
{}

K3DItemInstancingSerializer::~K3DItemInstancingSerializer() = default;

// Refused arguments leave the old list alone, while a failed resize empties it. A count of 0
// clears the list and permits null pointers.
bool K3DItemInstancingSerializer::SetStoredInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                                                     uint32_t nCount)
{
    if (nCount > 0x7FFFFFFFu / sizeof(K4DFloatMatrix) || (nCount != 0 && (pMatrices == nullptr || pColors == nullptr)))
        return false;
    if (m_baseMatrices.Resize(nCount) != 0 || m_storedMatrices.Resize(nCount) != 0 ||
        m_storedColors.Resize(nCount) != 0)
    {
        m_baseMatrices.RemoveAll();
        m_storedMatrices.RemoveAll();
        m_storedColors.RemoveAll();
        m_bTextValid = false;
        return false;
    }
    for (uint32_t i = 0; i < nCount; ++i)
    {
        m_baseMatrices.GetBuffer()[i] = pMatrices[i];
        m_storedColors.GetBuffer()[i] = pColors[i];
    }
    RebuildStored();
    m_bTextValid = false;
    return true;
}

// Always starts from the base matrices, so repeated changes of rotation or zoom do not add up
// rounding errors.
void K3DItemInstancingSerializer::RebuildStored()
{
    const K3DMatrix &r = m_rotationZoom;
    const double rz[3][3] = {{r.m00, r.m01, r.m02}, {r.m10, r.m11, r.m12}, {r.m20, r.m21, r.m22}};
    for (uint32_t n = 0; n < m_baseMatrices.GetLength(); ++n)
    {
        const K4DFloatMatrix &b = m_baseMatrices.GetBuffer()[n];
        K4DFloatMatrix &s = m_storedMatrices.GetBuffer()[n];
        // The full copy supplies the fourth row and column; the loops below replace only the upper
        // 3x3 part. An instance's translation is therefore neither turned nor scaled.
        s = b;
        // Computes base times rotation-zoom: with an identity base the 3x3 part becomes rz itself.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                s.m[i][j] = (float)(b.m[i][0] * rz[0][j] + b.m[i][1] * rz[1][j] + b.m[i][2] * rz[2][j]);
    }
}

void K3DItemInstancingSerializer::ClearWorking()
{
    m_workingMatrices.Resize(0);
    m_workingColors.Resize(0);
    m_workingOwners.Resize(0);
}

// Adds all the entries or none. Null colours are allowed, null matrices only with a count of 0.
bool K3DItemInstancingSerializer::AddEntries(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                                             K3DSceneComposer::ItemSerializer *pOwner)
{
    if (nCount < 0 || (nCount > 0 && pMatrices == nullptr))
        return false;
    const uint32_t nOld = m_workingMatrices.GetLength();
    const uint64_t nTotal = (uint64_t)nOld + (uint32_t)nCount;
    if (nTotal > 0x7FFFFFFFu / sizeof(K4DFloatMatrix) || m_workingMatrices.Resize((uint32_t)nTotal) != 0 ||
        m_workingColors.Resize((uint32_t)nTotal) != 0 || m_workingOwners.Resize((uint32_t)nTotal) != 0)
    {
        // Some of the arrays may already have grown, so all three go back to the old length and
        // stay parallel.
        m_workingMatrices.Resize(nOld);
        m_workingColors.Resize(nOld);
        m_workingOwners.Resize(nOld);
        return false;
    }
    for (int32_t i = 0; i < nCount; ++i)
    {
        m_workingMatrices.GetBuffer()[nOld + i] = pMatrices[i];
        // Without colours an entry gets a full multiplier and nothing added.
        m_workingColors.GetBuffer()[nOld + i] = pColors != nullptr ? pColors[i] : Color3D(0xFFFFFFFFu, 0);
        m_workingOwners.GetBuffer()[nOld + i] = pOwner;
    }
    return true;
}

// pOut must have room for GetBlockSize() bytes. The base matrices are written, so the current
// rotation and zoom are not part of the block and changing them leaves the cached text valid.
void K3DItemInstancingSerializer::ExportBlock(uint8_t *pOut) const
{
    const uint32_t n = GetStoredCount();
    std::memset(pOut, 0, GetBlockSize());
    nsl::PutU32(pOut, tagInstanceList);
    // This length covers the 4-byte count at offset 16 and the entries after it.
    nsl::PutU32(pOut + 8, 4 + entrySize * n);
    nsl::PutU32(pOut + 16, n);
    for (uint32_t e = 0; e < n; ++e)
    {
        uint8_t *p = pOut + blockHeaderSize + entrySize * e;
        const K4DFloatMatrix &m = m_baseMatrices.GetBuffer()[e];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                WriteFloat(p + 16 * i + 4 * j, m.m[i][j]);
        // An entry is 16 floats, row by row, in bytes 0 to 63, followed by the two colour words at
        // 64 and 68.
        nsl::PutU32(p + 64, m_storedColors.GetBuffer()[e].rgbMul);
        nsl::PutU32(p + 68, m_storedColors.GetBuffer()[e].rgbAdd);
    }
}

bool K3DItemInstancingSerializer::ImportBlock(const uint8_t *pBlock, uint32_t nSize)
{
    // Emptied before any check, so each refusal below leaves an empty list and not the previous
    // one.
    m_baseMatrices.RemoveAll();
    m_storedMatrices.RemoveAll();
    m_storedColors.RemoveAll();
    m_bTextValid = false;
    if (pBlock == nullptr || nSize <= 91 || nsl::GetU32(pBlock) != tagInstanceList)
        return false;
    const uint32_t n = nsl::GetU32(pBlock + 16);
    // Computed in 64 bits, because a large count from the block could wrap in 32 bits and pass the
    // test. Bytes beyond the last entry are ignored.
    if ((uint64_t)blockHeaderSize + (uint64_t)entrySize * n > nSize)
        return false;
    if (m_baseMatrices.Resize(n) != 0 || m_storedMatrices.Resize(n) != 0 || m_storedColors.Resize(n) != 0)
    {
        m_baseMatrices.RemoveAll();
        m_storedMatrices.RemoveAll();
        m_storedColors.RemoveAll();
        return false;
    }
    for (uint32_t e = 0; e < n; ++e)
    {
        const uint8_t *p = pBlock + blockHeaderSize + entrySize * e;
        K4DFloatMatrix &m = m_baseMatrices.GetBuffer()[e];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m.m[i][j] = ReadFloat(p + 16 * i + 4 * j);
        m_storedColors.GetBuffer()[e] = Color3D(nsl::GetU32(p + 64), nsl::GetU32(p + 68));
    }
    // The block holds base matrices only, so the item's current rotation and zoom are applied
    // here.
    RebuildStored();
    return true;
}

// Encodes only after the list has changed. An empty list gives empty text and not a block with
// count 0.
const wchar_t *K3DItemInstancingSerializer::GetText()
{
    if (!m_bTextValid)
    {
        m_strText.SetString(L"");
        if (GetStoredCount() != 0)
        {
            KSystem::KArray<uint8_t> block;
            if (block.Resize(GetBlockSize()) == 0)
            {
                ExportBlock(block.GetBuffer());
                KSystem::KString::EncodeBase64(block.GetBuffer(), m_strText, block.GetLength());
            }
        }
        m_bTextValid = true;
    }
    return m_strText.GetTerminatedText();
}

void K3DItemInstancingSerializer::SetText(const wchar_t *pwszText)
{
    KSystem::KArray<uint8_t> bytes;
    KSystem::KString::DecodeBase64(bytes, pwszText != nullptr ? pwszText : L"");
    // Text that does not decode to a valid block, the empty text included, leaves the list empty.
    ImportBlock(bytes.GetBuffer(), bytes.GetLength());
    m_strText.SetString(pwszText != nullptr ? pwszText : L"");
    // The next reading gives the list as loaded.
    m_bTextValid = false;
}

// Exact comparison skips the rebuild when nothing changed. The matrix is made afresh from the
// rotation before the zoom is applied, since magnifying the old matrix again would compound the
// zoom.
void K3DItemInstancingSerializer::SetInstanceRotation(const K3DQuaternion &q)
{
    if (q.w == m_rotation.w && q.x == m_rotation.x && q.y == m_rotation.y && q.z == m_rotation.z)
        return;
    m_rotation = q;
    m_rotationZoom = K3DMatrix(q);
    m_rotationZoom.MagnifyByVector(m_vZoom);
    RebuildStored();
}

void K3DItemInstancingSerializer::SetInstanceZoom(const K3DVector &v)
{
    if (v.x == m_vZoom.x && v.y == m_vZoom.y && v.z == m_vZoom.z)
        return;
    m_vZoom = v;
    m_rotationZoom = K3DMatrix(m_rotation);
    m_rotationZoom.MagnifyByVector(m_vZoom);
    RebuildStored();
}

void K3DItemInstancingSerializer::SetSortingMethod(const wchar_t *pwszName)
{
    m_nSorting = MethodOf(s_sortingNames, pwszName, m_nSorting);
}

void K3DItemInstancingSerializer::SetCullingMethod(const wchar_t *pwszName)
{
    m_nCulling = MethodOf(s_cullingNames, pwszName, m_nCulling);
}

void K3DItemInstancingSerializer::ResetDrawOrder()
{
    m_renderMatrices.Resize(0);
    m_renderColors.Resize(0);
}

// Stored instances come first, unless hidden, then the working ones in the order they were
// deposited. Working matrices are taken as they are, without the item's rotation and zoom.
void K3DItemInstancingSerializer::PrepareRenderInstances(K3DScene *, const K3DMatrix &, const K3DVector &, double,
                                                         double)
{
    ResetDrawOrder();
    bool bDone = true;
    if (!m_bStoredHidden)
        bDone = AppendArray(m_renderMatrices, m_storedMatrices.GetBuffer(), GetStoredCount()) &&
                AppendArray(m_renderColors, m_storedColors.GetBuffer(), GetStoredCount());
    bDone = bDone && AppendArray(m_renderMatrices, m_workingMatrices.GetBuffer(), GetWorkingCount()) &&
            AppendArray(m_renderColors, m_workingColors.GetBuffer(), GetWorkingCount());
    // A failure may leave more matrices than colours, so both lists are emptied and nothing is
    // left to draw.
    if (!bDone)
        ResetDrawOrder();
}

} // namespace KovaraGL
