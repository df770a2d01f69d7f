// The bone polygon model, its bone joints (skinning by weighted ranges) and
// the "bonjoint" and "clothmsh" records.
#include "legacy/threed/n3d_bone_polygon_model.h"

#include "base/nsl_heap.h"
#include "base/system/nsl_file_object.h"
#include "codec/nmc_file.h"
#include "kernels/ngl_vector_math.h"
#include "legacy/threed/n3d_cloth_morph.h"
#include "legacy/threed/n3d_pose.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Joint trees deform the model's rest vertexes and normals, starting each time from an undeformed
// bind copy. ReadExtraRecord loads the joints and cloth, and ReadModelFile then checks the joint
// ranges against the final tables and takes the bind copy. ApplyBones copies bind to rest, updates
// each root joint and lets it deform its ranges, then updates the cloth colliders. The bind tables
// must keep the same sizes as the rest tables, which is why the count setters are overridden.
// Editing goes through CommitVertexes and CommitNormals, which write both copies.
NSL_IMPLEMENT_RUNTIME_CLASS(N3DBonePolygonModel, N3DPolygonModel, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(N3DBonePolygonModel::N3DBoneJoint, N3DModelJoint, NSLObject)

namespace {

// The smallest joint in a stream: name length, origin, two ranges with no
// weights, child count.
constexpr uint64_t kMinJointBytes = 4 + 12 + 8 + 8 + 4;
// The largest table the model file reader accepts, in records.
constexpr uint32_t kMaxTableRecords = N3DPolygonModel::maxTableBytes / 16;

// The eight letters of a record id are held as two words, so ReadExtraRecord can recognise a
// record by two integer comparisons.
const uint32_t kBonesIdLow = N3DLoadWord("bonjoint", 0), kBonesIdHigh = N3DLoadWord("bonjoint", 4);
const uint32_t kClothIdLow = N3DLoadWord("clothmsh", 0), kClothIdHigh = N3DLoadWord("clothmsh", 4);

// The bit pattern as a signed integer. Among positive floats the integer order is the numeric
// order, so weights can be compared with kFullWeightBits directly. Only +0.0 gives 0; -0.0 and
// negative weights give negative integers, hence count as neither zero nor full.
int32_t Bits(float f)
{
    int32_t n;
    std::memcpy(&n, &f, 4);
    return n;
}

// A table of n elements of nSize bytes on the default heap, grown or
// shrunk keeping its contents; false when memory cannot be had (the table
// then stays).
template <class T> bool ResizeBlock(T *&p, uint32_t n)
{
    // An empty table is a null pointer, and asking for one succeeds.
    if (n == 0)
    {
        if (p != nullptr)
            nslHeapFree(nullptr, p, 0);
        p = nullptr;
        return true;
    }
    // The product is taken in 64 bits so that a large n is refused instead of wrapping: 0x10000000
    // elements of 16 bytes would come to 0 in 32 bits. Past this test the narrowing below is
    // exact.
    if (uint64_t(n) * sizeof(T) > 0x7FFFFFF0u)
        return false;
    const uint32_t nBytes = uint32_t(n * sizeof(T));
    void *q = p != nullptr ? nslHeapReallocate(nullptr, p, nBytes, 0) : nslHeapAllocate(nullptr, nBytes, 1);
    if (q == nullptr)
        return false;
    p = static_cast<T *>(q);
    return true;
}

// Nulling the pointer makes a second call harmless, which Clear and DeleteBoneData rely on when
// they run again from a destructor.
template <class T> void FreeBlock(T *&p)
{
    if (p != nullptr)
        nslHeapFree(nullptr, p, 0);
    p = nullptr;
}

// An empty range fits anywhere, whatever its first index. The sum is 64 bits wide, so first
// 0xFFFFFFFF with count 2 does not wrap to 1 and pass. First 10 with count 5 just fits a table of
// 15.
bool RangeInside(uint32_t nFirst, uint32_t nCount, uint32_t nTable)
{
    return nCount == 0 || uint64_t(nFirst) + nCount <= nTable;
}

// An empty range counts as full. The result lets SkinRange take its short path, which does not
// look at the weights.
bool AllFull(const float *pWeights, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (Bits(pWeights[i]) < N3DBonePolygonModel::N3DBoneJoint::kFullWeightBits)
            return false;
    return true;
}

// Deforms a range by one joint: work := v - origin (positions) or v, then
// M work + t, then each element replaced or blended by its weight; runs end
// at a weight of exactly +0.0, whose element is left alone.
void SkinRange(K3DFloatVector4 *pTable, K3DFloatVector4 *pWork, const float *pWeights, uint32_t n, bool bFull,
               const float *pMatrix, const float *pOrigin, const float *pTranslation)
{
    const NGL_VECTOR_MATH &vm = g_nglVectorMath;
    // Fills elements i0 to i1 - 1 of pDst from the table and transforms them in place. Source and
    // destination use the same index, so pDst may be the table itself and the work buffer must be
    // as long as the range.
    auto prepare = [&](uint32_t i0, uint32_t i1, K3DFloatVector4 *pDst) {
        for (uint32_t i = i0; i < i1; ++i)
        {
            pDst[i] = pTable[i];
            if (pOrigin != nullptr)
                vm.SubVector(&pDst[i].x, pOrigin);
        }
        vm.TransformVectors(pMatrix, &pDst[i0].x, &pDst[i0].x, pTranslation, int32_t(i1 - i0));
    };
    // With full weights the result replaces the old values, so it is computed straight in the
    // table and the work buffer is not used.
    if (bFull)
    {
        prepare(0, n, pTable);
        return;
    }
    uint32_t i = 0;
    while (i < n)
    {
        if (Bits(pWeights[i]) == 0)
        {
            ++i;
            continue;
        }
        // Neighbouring non-zero weights form one run, transformed by a single call. Weights 0,
        // 0.5, 1, 0 skip element 0, then give the run from i = 1 to j = 3, exclusive.
        uint32_t j = i;
        while (j < n && Bits(pWeights[j]) != 0)
            ++j;
        prepare(i, j, pWork);
        for (uint32_t k = i; k < j; ++k)
        {
            // A full weight copies the result exactly, where the blend below could leave a
            // rounding error.
            if (Bits(pWeights[k]) >= N3DBonePolygonModel::N3DBoneJoint::kFullWeightBits)
            {
                pTable[k] = pWork[k];
                continue;
            }
            // Moves the element by its weight towards the transformed value: from 2 towards 6 at
            // weight 0.25 gives 2 + 0.25 * 4 = 3. The starting value is what the table holds now,
            // including what earlier joints did to it.
            K3DFloatVector4 d = pWork[k];
            vm.SubVector(&d.x, &pTable[k].x);
            vm.ScaleVector(&d.x, pWeights[k]);
            vm.AddVector(&pTable[k].x, &d.x);
        }
        i = j;
    }
}

// Zero bytes succeed without touching the file, so the null table of an empty range can be passed.
// A short read is a failure.
bool ReadExact(NSLFileObject *pFile, void *pBuffer, uint32_t nBytes)
{
    return nBytes == 0 || pFile->Read(pBuffer, nBytes) == nBytes;
}

bool WriteExact(NSLFileObject *pFile, const void *pBuffer, uint32_t nBytes)
{
    return nBytes == 0 || pFile->Write(pBuffer, nBytes) == nBytes;
}

// A count word that must not exceed nLimit nor what the bytes left can
// hold at nMinBytes an item.
bool ReadCount(NSLFileObject *pFile, uint32_t &n, uint32_t nLimit, uint64_t nMinBytes)
{
    // The check comes before a caller sizes anything by the count. With 100 bytes left and 36 an
    // item, 2 passes (72) and 3 fails (108).
    return N3DReadStreamWord(pFile, n) && n <= nLimit && uint64_t(n) * nMinBytes <= N3DStreamBytesLeft(pFile);
}

// Weights of a range: n floats little-endian.
bool ReadWeights(NSLFileObject *pFile, float *pWeights, uint32_t n)
{
    if (!ReadExact(pFile, pWeights, n * 4))
        return false;
    // The raw bytes already lie in the float table; each word is loaded from them before it is
    // stored back in host order, so no second buffer is needed.
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint32_t w = N3DLoadWord(pWeights + i, 0);
        std::memcpy(pWeights + i, &w, 4);
    }
    return true;
}

bool WriteFloats(NSLFileObject *pFile, const float *pValues, uint32_t n)
{
    // The words are gathered in one buffer so that the file gets a single write and the source
    // floats stay as they are.
    std::vector<uint8_t> bytes(size_t(n) * 4);
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t w;
        std::memcpy(&w, pValues + i, 4);
        N3DStoreWord(bytes.data(), 4 * i, w);
    }
    return WriteExact(pFile, bytes.data(), uint32_t(bytes.size()));
}

} // namespace

uint64_t N3DStreamBytesLeft(NSLFileObject *pFile)
{
    const uint64_t nLength = pFile->GetLargeLength(), nPosition = pFile->GetLargePosition();
    // A position at or past the end gives 0; the plain unsigned difference would wrap to a huge
    // number and let every count through.
    return nLength > nPosition ? nLength - nPosition : 0;
}

// On a short read nValue keeps its old value, so callers must test the result before using it.
bool N3DReadStreamWord(NSLFileObject *pFile, uint32_t &nValue)
{
    uint8_t bytes[4];
    if (pFile->Read(bytes, 4) != 4)
        return false;
    nValue = N3DLoadWord(bytes, 0);
    return true;
}

bool N3DWriteStreamWord(NSLFileObject *pFile, uint32_t nValue)
{
    uint8_t bytes[4];
    N3DStoreWord(bytes, 0, nValue);
    return pFile->Write(bytes, 4) == 4;
}

// The stream holds a count of 16-bit units, then the units with no terminator. The name is
// assigned only after everything was read, so a failure leaves it unchanged.
NSLResult N3DReadStreamName(NSLFileObject *pFile, NWideString &name, uint32_t nMaxUnits)
{
    uint32_t n;
    if (!ReadCount(pFile, n, nMaxUnits, 2))
        return NSL_RESULT_FAILED;
    std::vector<uint8_t> bytes(size_t(n) * 2);
    if (!ReadExact(pFile, bytes.data(), n * 2))
        return NSL_RESULT_FAILED;
    std::vector<wchar_t> units(size_t(n) + 1, 0);
    // Low byte first: bytes 0x41 0x00 give the unit 0x0041.
    for (uint32_t i = 0; i < n; ++i)
        units[i] = wchar_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    name = NWideString(units.data(), int(n));
    return NSL_RESULT_SUCCESS;
}

NSLResult N3DWriteStreamName(NSLFileObject *pFile, const NWideString &name)
{
    const uint32_t n = uint32_t(name.GetLength());
    const wchar_t *p = name;
    std::vector<uint8_t> bytes(size_t(n) * 2);
    for (uint32_t i = 0; i < n; ++i)
        bytes[2 * i] = uint8_t(p[i]), bytes[2 * i + 1] = uint8_t(uint16_t(p[i]) >> 8);
    return N3DWriteStreamWord(pFile, n) && WriteExact(pFile, bytes.data(), n * 2) ? NSL_RESULT_SUCCESS
                                                                                  : NSL_RESULT_FAILED;
}

// Exact, case-sensitive comparison in which a null pszName equals the empty name.
bool N3DNameEquals(const NWideString &name, const wchar_t *pszName)
{
    const uint32_t n = uint32_t(name.GetLength());
    if (pszName == nullptr)
        return n == 0;
    const wchar_t *p = name;
    // The test for zero stops at the end of a shorter pszName before anything behind it is read.
    for (uint32_t i = 0; i < n; ++i)
        if (pszName[i] != p[i] || pszName[i] == 0)
            return false;
    // The prefix matches by now, so this rejects a longer pszName: "arm" against "arm_l" finds an
    // underscore here.
    return pszName[n] == 0;
}

// ---------------------------------------------------------------------------
// Bone joints

N3DBonePolygonModel::N3DBoneJoint::N3DBoneJoint()
    : m_bFullVertexWeights(0), m_bFullNormalWeights(0), m_iFirstVertex(0), m_nVertexCount(0), m_pVertexWeights(nullptr),
      m_pVertexWork(nullptr), m_iFirstNormal(0), m_nNormalCount(0), m_pNormalWeights(nullptr), m_pNormalWork(nullptr)
{}

N3DBonePolygonModel::N3DBoneJoint::~N3DBoneJoint()
{
    Clear();
}

N3DModelJoint *N3DBonePolygonModel::N3DBoneJoint::CreateInstance()
{
    return new N3DBoneJoint;
}

// Children are brought up to date before the joint itself, down the whole tree.
void N3DBonePolygonModel::N3DBoneJoint::UpdateGlobal()
{
    for (uint32_t i = 0; i < m_children.GetSize(); ++i)
        if (m_children.GetAt(i) != nullptr)
            m_children.GetAt(i)->UpdateGlobal();
    N3DModelJoint::UpdateGlobal();
}

// Does nothing, so no parent matrix is combined into a child here. A parent's movement reaches its
// children's vertexes through TransformModel, where its own range covers them.
void N3DBonePolygonModel::N3DBoneJoint::ApplyParent(const N3DModelJoint *) {}

void N3DBonePolygonModel::N3DBoneJoint::TransformModel(N3DPolygonModel *pModel)
{
    if (pModel == nullptr)
        return;
    // Children deform first and the joint then works on their results, so where ranges overlap a
    // vertex follows the child and is then carried by the parent. Transforms do not commute in
    // general, so the reverse order would give another shape.
    for (uint32_t i = 0; i < m_children.GetSize(); ++i)
        if (m_children.GetAt(i) != nullptr)
            m_children.GetAt(i)->TransformModel(pModel);
    // The range is tested again at each use because SetVertexCount can resize the tables without
    // adjusting the joints. A range that no longer fits is skipped.
    if (m_nVertexCount != 0 && RangeInside(m_iFirstVertex, m_nVertexCount, pModel->m_nVertexCount) &&
        pModel->m_pRestVertexes != nullptr)
    {
        const float origin[4] = {m_vOrigin.x, m_vOrigin.y, m_vOrigin.z, 0};
        // Adding the origin back makes the matrix turn about the joint rather than about zero.
        // With origin y = 10, an identity matrix and a global shift of x = 1, vertex (0, 12, 0)
        // becomes (0, 2, 0) and then (1, 12, 0).
        const float t[4] = {m_fvGlobal.x + m_vOrigin.x, m_fvGlobal.y + m_vOrigin.y, m_fvGlobal.z + m_vOrigin.z, 0};
        SkinRange(pModel->m_pRestVertexes + m_iFirstVertex, m_pVertexWork, m_pVertexWeights, m_nVertexCount,
                  m_bFullVertexWeights != 0, &m_fmatGlobal.m00, origin, t);
    }
    // Normals are directions, so they take the matrix alone, with no origin or translation.
    if (m_nNormalCount != 0 && RangeInside(m_iFirstNormal, m_nNormalCount, pModel->m_nNormalCount) &&
        pModel->m_pRestNormals != nullptr)
        SkinRange(pModel->m_pRestNormals + m_iFirstNormal, m_pNormalWork, m_pNormalWeights, m_nNormalCount,
                  m_bFullNormalWeights != 0, &m_fmatGlobal.m00, nullptr, nullptr);
}

void N3DBonePolygonModel::N3DBoneJoint::Clear()
{
    m_wstrName = NWideString();
    FreeBlock(m_pVertexWeights);
    FreeBlock(m_pVertexWork);
    FreeBlock(m_pNormalWeights);
    FreeBlock(m_pNormalWork);
    // The counts go to zero together with the tables, so that no count outlives the memory it
    // describes.
    m_iFirstVertex = m_nVertexCount = m_iFirstNormal = m_nNormalCount = 0;
    m_bFullVertexWeights = m_bFullNormalWeights = 0;
    N3DModelJoint::Clear();
}

// Sizes the weight and work tables together for the new range. Weights keep their values by
// position in the range, not by vertex. The range is not compared with a model here; RangesInside
// and TransformModel do that. After filling in weights the caller has to run UpdateWeightFlags.
bool N3DBonePolygonModel::N3DBoneJoint::SetVertexRange(uint32_t nFirst, uint32_t nCount)
{
    if (nFirst == m_iFirstVertex && nCount == m_nVertexCount)
        return true;
    float *pWeights = m_pVertexWeights;
    K3DFloatVector4 *pWork = m_pVertexWork;
    if (!ResizeBlock(pWeights, nCount))
        return false;
    // Stored at once, since the reallocation may have moved the block: if the next one fails, the
    // member must not point at freed memory.
    m_pVertexWeights = pWeights;
    if (!ResizeBlock(pWork, nCount))
        return false;
    m_pVertexWork = pWork;
    m_iFirstVertex = nFirst;
    m_nVertexCount = nCount;
    return true;
}

// Works as SetVertexRange does, on the tables for normals.
bool N3DBonePolygonModel::N3DBoneJoint::SetNormalRange(uint32_t nFirst, uint32_t nCount)
{
    if (nFirst == m_iFirstNormal && nCount == m_nNormalCount)
        return true;
    float *pWeights = m_pNormalWeights;
    K3DFloatVector4 *pWork = m_pNormalWork;
    if (!ResizeBlock(pWeights, nCount))
        return false;
    m_pNormalWeights = pWeights;
    if (!ResizeBlock(pWork, nCount))
        return false;
    m_pNormalWork = pWork;
    m_iFirstNormal = nFirst;
    m_nNormalCount = nCount;
    return true;
}

// Must run after any change of weights or ranges: with a flag wrongly left set, SkinRange would
// ignore the weights and apply the joint in full.
void N3DBonePolygonModel::N3DBoneJoint::UpdateWeightFlags()
{
    m_bFullVertexWeights = AllFull(m_pVertexWeights, m_nVertexCount) ? 1 : 0;
    m_bFullNormalWeights = AllFull(m_pNormalWeights, m_nNormalCount) ? 1 : 0;
}

NSLResult N3DBonePolygonModel::N3DBoneJoint::Read(NSLFileObject *pFile)
{
    // No model is at hand to give its counts, so the largest table sizes serve as limits and this
    // joint is taken as depth 1.
    return Read(pFile, kMaxTableRecords, kMaxTableRecords, 1);
}

NSLResult N3DBonePolygonModel::N3DBoneJoint::Read(NSLFileObject *pFile, uint32_t nMaxVertexes, uint32_t nMaxNormals,
                                                  uint32_t nDepth)
{
    Clear();
    // Depth counts from 1 at a root joint and grows by one with each level, which bounds the
    // recursion on deeply nested input.
    if (pFile == nullptr || nDepth > maxBoneDepth)
        return NSL_RESULT_FAILED;
    if (N3DReadStreamName(pFile, m_wstrName, maxBoneNameUnits) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    uint8_t origin[12];
    if (!ReadExact(pFile, origin, 12))
        return NSL_RESULT_FAILED;
    std::memcpy(&m_vOrigin, origin, 12);
    for (int k = 0; k < 3; ++k)
    {
        const uint32_t w = N3DLoadWord(origin, 4 * k);
        std::memcpy(reinterpret_cast<uint8_t *>(&m_vOrigin) + 4 * k, &w, 4);
    }
    uint32_t nFirst, nCount;
    // The order of the tests matters: the count is bounded before it sizes the tables, and the
    // tables exist before the weights are read into them. nFirst is taken as it stands;
    // ReadModelFile checks first plus count when the whole file has been read.
    if (!N3DReadStreamWord(pFile, nFirst) || !ReadCount(pFile, nCount, nMaxVertexes, 4) ||
        !SetVertexRange(nFirst, nCount) || !ReadWeights(pFile, m_pVertexWeights, nCount))
        return NSL_RESULT_FAILED;
    if (!N3DReadStreamWord(pFile, nFirst) || !ReadCount(pFile, nCount, nMaxNormals, 4) ||
        !SetNormalRange(nFirst, nCount) || !ReadWeights(pFile, m_pNormalWeights, nCount))
        return NSL_RESULT_FAILED;
    UpdateWeightFlags();
    uint32_t nChildren;
    // Each child needs at least 36 bytes (4 + 12 + 8 + 8 + 4), so the bytes left bound the number
    // of children.
    if (!ReadCount(pFile, nChildren, maxRecordCount, kMinJointBytes))
        return NSL_RESULT_FAILED;
    for (uint32_t i = 0; i < nChildren; ++i)
    {
        N3DBoneJoint *pChild = new N3DBoneJoint;
        const NSLResult result = pChild->Read(pFile, nMaxVertexes, nMaxNormals, nDepth + 1);
        // The child belongs to this loop until AddChild returns 0, so either failure has to delete
        // it here.
        if (result != NSL_RESULT_SUCCESS || AddChild(pChild) != 0)
        {
            delete pChild;
            return result != NSL_RESULT_SUCCESS ? result : NSL_RESULT_FAILED;
        }
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult N3DBonePolygonModel::N3DBoneJoint::Write(NSLFileObject *pFile) const
{
    const float origin[3] = {m_vOrigin.x, m_vOrigin.y, m_vOrigin.z};
    // The order of fields must match Read exactly, as nothing in the stream names them. The chain
    // stops at the first write that fails.
    if (N3DWriteStreamName(pFile, m_wstrName) != NSL_RESULT_SUCCESS || !WriteFloats(pFile, origin, 3) ||
        !N3DWriteStreamWord(pFile, m_iFirstVertex) || !N3DWriteStreamWord(pFile, m_nVertexCount) ||
        !WriteFloats(pFile, m_pVertexWeights, m_nVertexCount) || !N3DWriteStreamWord(pFile, m_iFirstNormal) ||
        !N3DWriteStreamWord(pFile, m_nNormalCount) || !WriteFloats(pFile, m_pNormalWeights, m_nNormalCount) ||
        !N3DWriteStreamWord(pFile, m_children.GetSize()))
        return NSL_RESULT_FAILED;
    for (uint32_t i = 0; i < m_children.GetSize(); ++i)
    {
        const N3DBoneJoint *pChild = static_cast<const N3DBoneJoint *>(m_children.GetAt(i));
        // The child count is already written and includes this slot, so skipping it would leave
        // the stream one joint short.
        if (pChild == nullptr)
            return NSL_RESULT_FAILED;
        const NSLResult result = pChild->Write(pFile);
        if (result != NSL_RESULT_SUCCESS)
            return result;
    }
    return NSL_RESULT_SUCCESS;
}

// Depth first, the joint before its children, so among equal names the first in that order is
// found. Null finds the first joint without a name.
N3DBonePolygonModel::N3DBoneJoint *N3DBonePolygonModel::N3DBoneJoint::FindJoint(const wchar_t *pszName)
{
    if (N3DNameEquals(m_wstrName, pszName))
        return this;
    for (uint32_t i = 0; i < m_children.GetSize(); ++i)
    {
        N3DModelJoint *pChild = m_children.GetAt(i);
        if (pChild == nullptr || !pChild->IsKindOf(&N3DBoneJoint::m_RuntimeClass))
            continue;
        if (N3DBoneJoint *pFound = static_cast<N3DBoneJoint *>(pChild)->FindJoint(pszName))
            return pFound;
    }
    return nullptr;
}

// One range outside the tables anywhere in the subtree makes the whole answer false.
bool N3DBonePolygonModel::N3DBoneJoint::RangesInside(uint32_t nVertexes, uint32_t nNormals) const
{
    if (!RangeInside(m_iFirstVertex, m_nVertexCount, nVertexes) ||
        !RangeInside(m_iFirstNormal, m_nNormalCount, nNormals))
        return false;
    for (uint32_t i = 0; i < m_children.GetSize(); ++i)
    {
        const N3DModelJoint *pChild = m_children.GetAt(i);
        if (pChild != nullptr && pChild->IsKindOf(&N3DBoneJoint::m_RuntimeClass) &&
            !static_cast<const N3DBoneJoint *>(pChild)->RangesInside(nVertexes, nNormals))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The model

N3DBonePolygonModel::N3DBonePolygonModel() : m_pBindVertexes(nullptr), m_pBindNormals(nullptr) {}

N3DBonePolygonModel::~N3DBonePolygonModel()
{
    DeleteBoneData();
}

// Drops what this class adds and leaves the vertex and normal tables of the base class alone;
// DeleteAll clears both.
void N3DBonePolygonModel::DeleteBoneData()
{
    FreeBlock(m_pBindVertexes);
    FreeBlock(m_pBindNormals);
    m_clothMorphs.Clear();
    m_poseAnimations.RemoveAll();
    m_poses.RemoveAll();
    m_bones.RemoveAll();
}

void N3DBonePolygonModel::DeleteAll()
{
    DeleteBoneData();
    N3DPolygonModel::DeleteAll();
}

NSLResult N3DBonePolygonModel::ReadModelFile(NSLFileObject *pFile)
{
    NSLResult result = N3DPolygonModel::ReadModelFile(pFile);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    // Joints were read with a limit on their counts only, so first plus count is tested here,
    // against the final tables. A failure from here on empties the model instead of leaving it
    // half loaded.
    if (!BoneRangesInside())
    {
        DeleteAll();
        return NSL_RESULT_FAILED;
    }
    if (!ResizeBlock(m_pBindVertexes, m_nVertexCount) || !ResizeBlock(m_pBindNormals, m_nNormalCount))
    {
        DeleteAll();
        return NSL_RESULT_FAILED;
    }
    // The tables just read are undeformed, which makes them the bind pose. Empty tables are null
    // and are not passed to memcpy.
    if (m_nVertexCount != 0)
        std::memcpy(m_pBindVertexes, m_pRestVertexes, size_t(m_nVertexCount) * 16);
    if (m_nNormalCount != 0)
        std::memcpy(m_pBindNormals, m_pRestNormals, size_t(m_nNormalCount) * 16);
    return NSL_RESULT_SUCCESS;
}

bool N3DBonePolygonModel::BoneRangesInside() const
{
    for (uint32_t i = 0; i < m_bones.GetSize(); ++i)
        if (m_bones.GetAt(i) != nullptr && !m_bones.GetAt(i)->RangesInside(m_nVertexCount, m_nNormalCount))
            return false;
    return true;
}

NSLResult N3DBonePolygonModel::ReadExtraRecord(NMCFile *pFile, uint32_t nIdLow, uint32_t nIdHigh)
{
    if (nIdLow == kBonesIdLow && nIdHigh == kBonesIdHigh)
    {
        uint32_t n;
        if (!ReadCount(pFile, n, maxRecordCount, kMinJointBytes))
            return NSL_RESULT_FAILED;
        for (uint32_t i = 0; i < n; ++i)
        {
            N3DBoneJoint *pJoint = new N3DBoneJoint;
            // The counts known at this moment limit each range, so while they are still zero only
            // joints with empty ranges can be read.
            const NSLResult result = pJoint->Read(pFile, m_nVertexCount, m_nNormalCount, 1);
            // The list owns the joint once Add succeeds; until then it must be deleted here.
            if (result != NSL_RESULT_SUCCESS || m_bones.Add(pJoint) < 0)
            {
                delete pJoint;
                return result != NSL_RESULT_SUCCESS ? result : NSL_RESULT_FAILED;
            }
        }
        return NSL_RESULT_SUCCESS;
    }
    if (nIdLow == kClothIdLow && nIdHigh == kClothIdHigh)
        return m_clothMorphs.Read(pFile);
    // A record with another id is no error, so it does not stop the file from loading.
    return NSL_RESULT_SUCCESS;
}

NSLResult N3DBonePolygonModel::WriteExtraRecords(NMCFile *pFile)
{
    // A model without bones writes no record at all, rather than one with a count of 0.
    if (m_bones.GetSize() != 0)
    {
        if (pFile->Descend("bonjoint") != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
        NSLResult result = N3DWriteStreamWord(pFile, m_bones.GetSize()) ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
        for (uint32_t i = 0; result == NSL_RESULT_SUCCESS && i < m_bones.GetSize(); ++i)
            result = m_bones.GetAt(i) != nullptr ? m_bones.GetAt(i)->Write(pFile) : NSL_RESULT_FAILED;
        // The record is closed even after a failed write, and the earlier failure stays the
        // result.
        if (pFile->Ascend() != NSL_RESULT_SUCCESS && result == NSL_RESULT_SUCCESS)
            result = NSL_RESULT_FAILED;
        if (result != NSL_RESULT_SUCCESS)
            return result;
    }
    if (m_clothMorphs.GetSize() != 0)
    {
        if (pFile->Descend("clothmsh") != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
        NSLResult result = m_clothMorphs.Write(pFile);
        if (pFile->Ascend() != NSL_RESULT_SUCCESS && result == NSL_RESULT_SUCCESS)
            result = NSL_RESULT_FAILED;
        if (result != NSL_RESULT_SUCCESS)
            return result;
    }
    return NSL_RESULT_SUCCESS;
}

// Resizes the base tables first and then the bind table; if the second step fails, the base is set
// back to the old count so that the sizes stay equal. Joint ranges are not adjusted. Bind values
// of added vertexes are set through CommitVertexes.
bool N3DBonePolygonModel::SetVertexCount(uint32_t n)
{
    const uint32_t nOld = m_nVertexCount;
    if (!N3DPolygonModel::SetVertexCount(n))
        return false;
    if (!ResizeBlock(m_pBindVertexes, n))
    {
        N3DPolygonModel::SetVertexCount(nOld);
        return false;
    }
    return true;
}

// Keeps the bind normals in step in the same way as SetVertexCount.
bool N3DBonePolygonModel::SetNormalCount(uint32_t n)
{
    const uint32_t nOld = m_nNormalCount;
    if (!N3DPolygonModel::SetNormalCount(n))
        return false;
    if (!ResizeBlock(m_pBindNormals, n))
    {
        N3DPolygonModel::SetNormalCount(nOld);
        return false;
    }
    return true;
}

// Makes edited vertexes permanent. A range that does not fit is ignored as a whole, not clipped:
// with 10 vertexes, first 8 and count 3 copies nothing.
void N3DBonePolygonModel::CommitVertexes(uint32_t nFirst, uint32_t nCount)
{
    if (nFirst >= m_nVertexCount || uint64_t(nFirst) + nCount > m_nVertexCount || m_pBindVertexes == nullptr)
        return;
    // Without the bind copy the next ApplyBones would bring the old positions back; the rest copy
    // makes the edit count before that call.
    std::memcpy(m_pBindVertexes + nFirst, m_pVertexes + nFirst, size_t(nCount) * 16);
    std::memcpy(m_pRestVertexes + nFirst, m_pVertexes + nFirst, size_t(nCount) * 16);
}

void N3DBonePolygonModel::CommitNormals(uint32_t nFirst, uint32_t nCount)
{
    if (nFirst >= m_nNormalCount || uint64_t(nFirst) + nCount > m_nNormalCount || m_pBindNormals == nullptr)
        return;
    std::memcpy(m_pBindNormals + nFirst, m_pNormals + nFirst, size_t(nCount) * 16);
    std::memcpy(m_pRestNormals + nFirst, m_pNormals + nFirst, size_t(nCount) * 16);
}

// Starting again from the bind pose keeps repeated calls from adding up: a joint turned by 10
// degrees gives 10 degrees after two calls, not 20.
void N3DBonePolygonModel::ApplyBones()
{
    if (m_nVertexCount != 0 && m_pBindVertexes != nullptr)
        std::memcpy(m_pRestVertexes, m_pBindVertexes, size_t(m_nVertexCount) * 16);
    if (m_nNormalCount != 0 && m_pBindNormals != nullptr)
        std::memcpy(m_pRestNormals, m_pBindNormals, size_t(m_nNormalCount) * 16);
    for (uint32_t i = 0; i < m_bones.GetSize(); ++i)
    {
        N3DBoneJoint *pBone = m_bones.GetAt(i);
        if (pBone == nullptr)
            continue;
        // TransformModel reads the global matrix and translation, so they have to be updated
        // first. Later root joints work on what earlier ones left where their ranges overlap.
        pBone->UpdateGlobal();
        pBone->TransformModel(this);
    }
    // Runs after the loop, when all joints have their new global transforms.
    m_clothMorphs.UpdateColliders();
}

// The rest tables may hold a deformed pose, so the bind pose is put back before the base class
// writes. The model stays in that pose afterwards until ApplyBones runs again.
NSLResult N3DBonePolygonModel::WriteModelFile(NSLFileObject *pFile)
{
    if (m_nVertexCount != 0 && m_pBindVertexes != nullptr)
        std::memcpy(m_pRestVertexes, m_pBindVertexes, size_t(m_nVertexCount) * 16);
    if (m_nNormalCount != 0 && m_pBindNormals != nullptr)
        std::memcpy(m_pRestNormals, m_pBindNormals, size_t(m_nNormalCount) * 16);
    return N3DPolygonModel::WriteModelFile(pFile);
}

// Searches the root joints in list order, each with its whole subtree, and returns the first
// match. The joint still belongs to the model.
N3DBonePolygonModel::N3DBoneJoint *N3DBonePolygonModel::FindBoneJoint(const wchar_t *pszName) const
{
    for (uint32_t i = 0; i < m_bones.GetSize(); ++i)
        if (m_bones.GetAt(i) != nullptr)
            if (N3DBoneJoint *pFound = m_bones.GetAt(i)->FindJoint(pszName))
                return pFound;
    return nullptr;
}

N3DBonePolygonModel::N3DPose *N3DBonePolygonModel::FindPose(const wchar_t *pszName) const
{
    // A null name is looked up as an empty one.
    return m_poses.GetAt(pszName != nullptr ? pszName : L"");
}

N3DBonePolygonModel::N3DPoseAnimation *N3DBonePolygonModel::FindPoseAnimation(const wchar_t *pszName,
                                                                              int32_t *pnIndex) const
{
    return m_poseAnimations.GetAt(pszName != nullptr ? pszName : L"", pnIndex);
}

// Unlike the pose lookups, this passes a null name on unchanged.
N3DBonePolygonModel::N3DClothMorph *N3DBonePolygonModel::FindClothMorph(const wchar_t *pszName, int32_t *pnIndex) const
{
    return m_clothMorphs.FindClothMorph(pszName, pnIndex);
}

NSLResult N3DBonePolygonModel::BindClothMorphs()
{
    return m_clothMorphs.BindClothMorphs(this);
}

NSLResult N3DBonePolygonModel::SetClothCollision(const void *pRecords, uint32_t nCount)
{
    return m_clothMorphs.SetClothCollision(pRecords, nCount);
}

NSLResult N3DBonePolygonModel::SetClothParameter(const void *pRecord)
{
    return m_clothMorphs.SetClothParameter(pRecord);
}
