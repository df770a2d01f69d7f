// KovaraGL::K3DItemInstancingSerializer: the instance list embedded in the
// items (and controllers) that draw one model many times.  It joins three
// sources into one list each frame: the stored list (the item's
// instance-list parameter, kept as the instance-list block and its Base64
// text), the entries of the item's instance-entry controllers, and the
// instances other items push in.  It applies the item-wide instance
// rotation and zoom, culls against the view, sorts by depth and hands the
// result to the item's renderer, and keeps draw indices and RefIndex
// positions pointing at the same instances through insertions and
// removals.
//
// Instance-list block (little-endian): {256, 0, 4 + 72n, 0}, the count n,
// then n entries of 72 bytes: 16 floats of the matrix row by row (rows 0-2
// the base orientation and the translation in column 3, row 3 (0, 0, 0,
// 1)), the multiply colour and the add colour.
//
// The faces through which items, controllers and renderers meet the list:
// K3DInstancingEntryInterface (controllers that add entries),
// K3DInstancingEntryEditInterface (entries that can go one by one),
// K3DInstancingItemInterface (items that take pushed instances),
// K3DPotentialInstancingInterface (plug-in controllers that edit the list)
// and K3DItemInstancingSerializer::MultiRenderer (controllers that take
// over instanced drawing).
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/composer/kernels/k3d_instance_cull_kernel.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/math/k3d_vector.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>
#include <vector>

namespace KovaraGL {

class K3DScene;
class K3DItemInstancingSerializer;
class K3DRenderContextInterface;
class K3DVertexBufferInterface;

// A controller that adds entries to its item's list.  The arrays stay the
// implementer's and valid until it next changes them.
class NSL_EXPORT K3DInstancingEntryInterface
{
public:
    virtual ~K3DInstancingEntryInterface();
    virtual int32_t GetInstanceEntries(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors) = 0;
};

// An entry controller whose entries can go away one by one; references to
// its entries are kept as RefIndex objects.
class NSL_EXPORT K3DInstancingEntryEditInterface : public K3DInstancingEntryInterface
{
public:
    virtual void RemoveInstanceEntry(int32_t nIndex) = 0;
};

class NSL_EXPORT K3DInstancingItemInterface
{
public:
    virtual ~K3DInstancingItemInterface();
    virtual void AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                              K3DSceneComposer::ItemSerializer *pSource) = 0;
    // Null when the item keeps no list.
    virtual K3DItemInstancingSerializer *GetInstancingSerializer() = 0;
};

// Controllers of plug-ins that edit the collected list.
class NSL_EXPORT K3DPotentialInstancingInterface
{
public:
    virtual ~K3DPotentialInstancingInterface();
    // Changes the final instances in place.
    virtual void ModifyInstances(K4DFloatMatrix *pMatrices, Color3D *pColors, int32_t nCount) = 0;
    // True when the controller replaces the list collected so far.
    virtual bool BeginInstanceEdit(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount) = 0;
    // The replacement arrays (the controller's) and their count.
    virtual int32_t EndInstanceEdit(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors) = 0;
    virtual void OnInstanceInserted(K3DItemInstancingSerializer *pSerializer, int32_t nPosition,
                                    const K4DFloatMatrix &matrix, const Color3D &color) = 0;
    virtual void OnInstanceRemoved(K3DItemInstancingSerializer *pSerializer, int32_t nPosition) = 0;
};

// Names one instance of one item (a pick result made lasting).
struct NSL_EXPORT K3DInstanceReference
{
    enum : int32_t
    {
        kindNone = 0,
        kindItem = 1,
        kindEntry = 2,
        kindStored = 3,
    };
    int32_t nKind = kindNone;
    NSLObject *pAsker = nullptr;
    K3DItemInstancingSerializer *pSerializer = nullptr;
    K3DSceneComposer::ItemSerializer *pItem = nullptr;
    K3DInstancingEntryInterface *pEntry = nullptr;
    int32_t nController = -1;
    int32_t nEntryIndex = -1;
    int32_t nDrawIndex = -1;
    K4DFloatMatrix matrix{1, 1, 1, 1};
    Color3D color{0xFFFFFFFFu, 0};

    bool operator==(const K3DInstanceReference &r) const;
    // Follows an insertion (at nPosition) or a removal in the stored list;
    // the draw index is forgotten.  False when the removal took the
    // referenced instance (the reference is then cleared).
    void OnInserted(int32_t nPosition);
    bool OnRemoved(int32_t nPosition);
};

class NSL_EXPORT K3DItemInstancingSerializer
{
public:
    enum : uint32_t
    {
        tagInstanceList = 256,
        blockHeaderSize = 20,
        entrySize = 72,
    };
    enum : int32_t
    {
        methodCount = 3,
        sortNone = 0,
        sortOnlyTransparent = 1,
        sortAll = 2,
        cullNone = 0,
        cullByZ = 1,
        cullByFrustum = 2,
        // Multi_instance targets followed when asking through them.
        maxTargetChain = 16,
    };
    static const wchar_t *const s_sortingNames[methodCount];
    static const wchar_t *const s_cullingNames[methodCount];

    // The position of a stored instance, held by others through smart
    // references; deleting it clears them.
    class NSL_EXPORT RefIndex : public KSystem::KObject
    {
    public:
        explicit RefIndex(int32_t nPosition) : m_nPosition(nPosition) {}
        int32_t m_nPosition;
    };

    struct Range
    {
        int32_t nFirst;
        int32_t nCount;
    };
    // The fields of a draw request, copied as they stand.
    struct DrawRequestFields
    {
        K3DVertexBufferInterface *pModel = nullptr;
        uint32_t words[4] = {};
        int32_t nCount = 0;
        const K4DFloatMatrix *pMatrices = nullptr;
        const Color3D *pColors = nullptr;
        uint32_t extra[2] = {};
        int32_t nRanges = 0;
        int32_t nRangeCapacity = 0;
        Range *pRanges = nullptr;
        Range ranges[16] = {};
    };
    // Handed to the multi-renderers, which may rewrite it: point the arrays
    // at their own, reorder them, split the ranges.  A copy (or a moved
    // one) whose original pointed pRanges into its own ranges points into
    // its own at the same place; ranges held elsewhere are shared as they
    // were.  The fields keep their order and size.
    struct DrawRequest : DrawRequestFields
    {
        DrawRequest() = default;
        DrawRequest(const DrawRequest &other) : DrawRequestFields(other) { AimRanges(other); }
        DrawRequest(DrawRequest &&other) noexcept : DrawRequestFields(other) { AimRanges(other); }
        DrawRequest &operator=(const DrawRequest &other)
        {
            if (this != &other)
            {
                DrawRequestFields::operator=(other);
                AimRanges(other);
            }
            return *this;
        }
        DrawRequest &operator=(DrawRequest &&other) noexcept { return *this = static_cast<const DrawRequest &>(other); }

    private:
        // After the fields were copied from other: a pRanges into other's
        // own array points at the same place of this one's.  Compared as
        // addresses: a pointer elsewhere is no element of the other's array.
        void AimRanges(const DrawRequest &other) noexcept
        {
            const uintptr_t nAt = reinterpret_cast<uintptr_t>(other.pRanges);
            const uintptr_t nOwn = reinterpret_cast<uintptr_t>(other.ranges);
            if (other.pRanges != nullptr && nAt >= nOwn && nAt <= nOwn + sizeof(other.ranges))
                pRanges = ranges + (nAt - nOwn) / sizeof(Range);
        }
    };
    // Controllers that take over instanced drawing: 0 means drawn, nothing
    // else may draw them.
    class NSL_EXPORT MultiRenderer
    {
    public:
        virtual ~MultiRenderer();
        virtual int32_t RenderInstances(uint32_t a, K3DRenderContextInterface *pContext,
                                        K3DItemInstancingSerializer *pSerializer, uint32_t b,
                                        DrawRequest *pRequest) = 0;
    };
    // A depth and a place: {float fpDepth; int32_t nPosition;}.
    typedef K3DInstanceDepthKey SortKey;

    K3DItemInstancingSerializer();
    K3DItemInstancingSerializer(const K3DItemInstancingSerializer &) = delete;
    K3DItemInstancingSerializer &operator=(const K3DItemInstancingSerializer &) = delete;
    ~K3DItemInstancingSerializer();

    // Stored instances: base orientation times the rotation-zoom matrix,
    // with their stored translation.
    uint32_t GetStoredCount() const { return m_storedMatrices.GetLength(); }
    const K4DFloatMatrix *GetStoredMatrices() const { return m_storedMatrices.GetBuffer(); }
    const Color3D *GetStoredColors() const { return m_storedColors.GetBuffer(); }
    const K3DFloatMatrix *GetBaseOrientations() const { return m_baseOrientations.GetBuffer(); }
    // The stored list as entered (without rotation and zoom); false when
    // memory could not be had (the list then empty).
    bool SetStoredInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t nCount);
    // Set when a potential-instancing controller took over the stored list
    // for this frame (the working list then begins with a copy of it).
    bool IsStoredHidden() const { return m_bWorkingCopy; }
    bool IsWorkingCopy() const { return m_bWorkingCopy; }

    // Instances contributed this frame.
    uint32_t GetWorkingCount() const { return m_workingMatrices.GetLength(); }
    const K4DFloatMatrix *GetWorkingMatrices() const { return m_workingMatrices.GetBuffer(); }
    const Color3D *GetWorkingColors() const { return m_workingColors.GetBuffer(); }
    K3DSceneComposer::ItemSerializer *GetWorkingOwner(uint32_t n) const
    {
        return n < m_workingOwners.GetLength() ? m_workingOwners[n] : nullptr;
    }
    void ClearWorking() { ClearWorkingList(); }
    void ClearWorkingList();
    // Appends, the rotation-zoom matrix applied to each 3x3 part; false,
    // nothing added, for a negative count or when memory could not be had.
    // A null colour array gives (0xFFFFFFFF, 0).
    bool AddEntries(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                    K3DSceneComposer::ItemSerializer *pOwner);
    // Rebuilds the working list from the item's controllers (the caller
    // holds the lock).  Answers the working count.
    int32_t CollectInstances(K3DSceneComposer::ItemSerializer *pItem);
    void ApplyEditControllers(K3DSceneComposer::ItemSerializer *pItem);
    void SetWorkingList(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount);
    void CopyInstancesToWorkingList(K3DSceneComposer::ItemSerializer *pOwner);

    // The block codec.  A block is accepted when it is longer than 91
    // bytes, carries tag 256, and its length holds every entry its count
    // names (count <= (length - 20) / 72, count <= kMaxInstancesPerList).
    static bool IsAcceptableBlock(const uint8_t *pBlock, uint32_t nSize);
    // The Base64 reading of the block text: characters at or below 32 are
    // skipped where a group would begin; any other character outside the
    // alphabet and "=" ends the reading, keeping what was decoded.
    static void DecodeBlockText(KSystem::KArray<uint8_t> &bytes, const wchar_t *pwszText);
    // Keeps the text, empties the stored list, imports an accepted block.
    void DecodeInstanceList(const wchar_t *pwszText);
    void ReloadInstanceList();
    // A payload (count and entries) of nSize bytes: encoded into the text,
    // then imported.  False (nothing changed) when the size does not hold
    // the count's entries.
    bool LoadInstanceBlock(const uint8_t *pPayload, uint32_t nSize);
    bool ImportInstanceList(const uint8_t *pPayload, uint32_t nSize);
    // Writes GetInstanceBlockPayloadSize bytes; answers them.
    uint32_t ExportInstanceList(uint8_t *pOut) const;
    uint32_t GetInstanceBlockPayloadSize() const { return 4 + entrySize * GetStoredCount(); }
    void EncodeInstanceList(const uint8_t *pPayload, uint32_t nSize);
    void StoreInstanceList();
    void BakeAndStoreInstanceList();
    const wchar_t *GetStoredListText() { return m_strText.GetTerminatedText(); }
    // The block as parameter data: without a buffer its size; with 16
    // bytes the header alone; with exactly the block's size the block;
    // any other size 0.
    uint32_t GetBlockData(void *pBuffer, uint32_t nSize) const;
    // A block of tag 256 whose size holds its count's entries is loaded;
    // answers the bytes taken (0 for a refused block, nothing changed).
    uint32_t SetBlockData(const void *pData, uint32_t nSize);

    // The whole block of the stored list: 20 + 72n bytes.
    uint32_t GetBlockSize() const { return 16 + GetInstanceBlockPayloadSize(); }
    void ExportBlock(uint8_t *pOut) const;
    bool ImportBlock(const uint8_t *pBlock, uint32_t nSize);
    // The Base64 text of the list (regenerated after SetStoredInstances);
    // empty for an empty list.
    const wchar_t *GetText();
    void SetText(const wchar_t *pwszText);

    const K3DQuaternion &GetInstanceRotation() const { return m_rotation; }
    // A different rotation is stored and the stored instances rebuilt.
    void SetInstanceRotation(const K3DQuaternion &q);
    const K3DVector &GetInstanceZoom() const { return m_vZoom; }
    void SetInstanceZoom(const K3DVector &v);
    const K3DFloatMatrix &GetRotationZoom() const { return m_rotationZoom; }
    void RebuildInstanceMatrices();
    // How many rebuilds ran (the rotation and zoom setters rebuild only on
    // a change).
    uint32_t GetRebuildCount() const { return m_nRebuilds; }
    // R(q) x diag(zoom), q not normalised.
    static K3DFloatMatrix RotationZoomOf(const K3DQuaternion &q, const K3DVector &zoom);

    int32_t GetSortingMethod() const { return m_nSorting; }
    int32_t GetCullingMethod() const { return m_nCulling; }
    const wchar_t *GetSortingName() const;
    const wchar_t *GetCullingName() const;
    // The method whose name equals the text; another text changes nothing.
    void SetSortingMethod(const wchar_t *pwszName);
    void SetCullingMethod(const wchar_t *pwszName);
    void SetSortingMethodValue(int32_t n) { m_nSorting = n; }
    void ResetCullingMethod(const wchar_t * = nullptr) { m_nCulling = cullNone; }
    float GetNearZ() const { return m_fpNearZ; }
    float GetFarZ() const { return m_fpFarZ; }
    void SetNearZ(float z) { m_fpNearZ = z; }
    void SetFarZ(float z) { m_fpFarZ = z; }
    void SetCullingNearZ(float z) { m_fpNearZ = z; }
    void SetCullingFarZ(float z) { m_fpFarZ = z; }
    void SetCameraLinkedRotation(bool f) { m_bCameraLinked = f; }
    bool IsCameraLinkedRotation() const { return m_bCameraLinked; }
    void SetCameraRotationMatrix(const K3DFloatMatrix &m) { m_cameraRotation = m; }

    // Whether drawing goes through the prepared list.
    bool NeedsPreparation() const { return m_nSorting != 0 || m_nCulling != 0 || m_bCameraLinked; }
    // Draw-index map := 0 .. n-1 over the combined list.
    void ResetDrawOrder();
    // The render list: the visible instances of the combined list in
    // drawing order, from the item's world transform.
    void PrepareRenderInstances(K3DScene *pScene, const K3DMatrix &matWorld, const K3DVector &vWorld, double rOffset,
                                double rAngleGap);
    // The culling test of PrepareRenderInstances on its own, for items that
    // cull before they add an instance: the view rectangle and planes from
    // the scene's projection, widened by the sine of the angle gap; then
    // whether a sphere at a view-space position is culled.
    void SetUpCulling(K3DScene *pScene, double rSineGap);
    bool IsCulled(const K3DVector &vView, double rRadius) const { return IsInstanceCulled(vView, rRadius); }
    uint32_t GetRenderCount() const { return m_renderMatrices.GetLength(); }
    const K4DFloatMatrix *GetRenderMatrices() const { return m_renderMatrices.GetBuffer(); }
    const Color3D *GetRenderColors() const { return m_renderColors.GetBuffer(); }
    int32_t GetOpaqueCount() const { return m_nOpaque; }
    const SortKey *GetRenderSortKeys(int32_t &nKeys, int32_t &nOpaque) const;
    // Far to near: the selection sort's result (leftmost largest first),
    // found from the keys grouped by depth with a stable radix sort and the
    // sort's swaps replayed group by group (O(n) but for groups whose
    // places are out of order).
    static void SortByDepthDescending(SortKey *pKeys, int32_t n);
    // The work arrays of the sort, kept between frames.
    struct SortScratch
    {
        std::vector<uint64_t> words;
        std::vector<int32_t> keyAt, moved;
        std::vector<SortKey> sorted;
        std::vector<uint64_t> radix;
        std::vector<int32_t> placeOf;
        std::vector<uint32_t> radixCounts;
    };
    static void SortByDepthDescending(SortKey *pKeys, int32_t n, SortScratch &scratch);

    // The multi-renderers of the item first, then each range through the
    // model.  Answers false when a multi-renderer drew everything.
    bool DrawInstances(uint32_t a, K3DRenderContextInterface *pContext, K3DSceneComposer::ItemSerializer *pItem,
                       K3DVertexBufferInterface *pModel, uint32_t b, const uint32_t words[4], int32_t nCount,
                       const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t x0, uint32_t x1);

    // Stored-list edits that keep draw indices and RefIndex positions.
    void InsertInstance(const K4DFloatMatrix &matrix, const Color3D &color, K3DSceneComposer::ItemSerializer *pSource);
    void RemoveInstanceAt(int32_t nPosition, K3DSceneComposer::ItemSerializer *pSource);
    void NotifyInstanceInserted(int32_t nPosition, const K4DFloatMatrix &matrix, const Color3D &color,
                                K3DSceneComposer::ItemSerializer *pSource);
    void NotifyInstanceRemoved(int32_t nPosition, K3DSceneComposer::ItemSerializer *pSource);
    bool OnPositionRemoved(int32_t nPosition);
    bool ReleaseDrawIndex(int32_t nDrawIndex);
    void ShiftDrawIndices();
    int32_t MapDrawIndex(int32_t nDrawIndex) const;
    int32_t FindDrawIndex(int32_t nPosition) const;
    RefIndex *GetRefIndex(int32_t nPosition);
    int32_t FindRefIndexPosition(RefIndex *pRef);
    bool GetInstanceAt(int32_t nPosition, K4DFloatMatrix &matrix, Color3D &color) const;
    bool GetWorkingInstance(int32_t nPosition, K4DFloatMatrix &matrix, Color3D &color) const;
    K3DSceneComposer::ItemSerializer *GetInstanceSource(int32_t nDrawIndex, int32_t &nEntryIndex) const;
    int32_t GetStoredInstances(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors) const;
    int32_t GetWorkingInstances(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors) const;
    int32_t GetRenderInstances(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors) const;

    // A reference from a pick result (an item and a draw index); follows
    // instances pushed in by other items through at most maxTargetChain
    // of them.
    static void MakeReference(K3DInstanceReference &ref, K3DSceneComposer::ItemSerializer *pItem, int32_t nDrawIndex,
                              NSLObject *pAsker);

    void Lock() { m_lock.Lock(); }
    void Unlock() { m_lock.Unlock(); }
    int ReleaseLockFully() { return m_lock.ReleaseAll(); }
    void RestoreLock(int nCount) { m_lock.Relock(nCount); }
    KSystem::KCriticalSection &GetLock() { return m_lock; }

private:
    void ClearStored();
    bool ResizeStored(uint32_t n);
    bool ResizeWorking(uint32_t n);
    void BuildCullingPlanes(double s);
    void ClearRenderList();
    void WriteOutDrawOrder();
    bool IsInstanceCulled(const K3DVector &v, double rOffset) const;
    static void MakeReferenceAt(K3DInstanceReference &ref, K3DSceneComposer::ItemSerializer *pItem, int32_t nDrawIndex,
                                NSLObject *pAsker, int nDepth);

    KSystem::KString m_strText;
    bool m_bTextValid;
    K3DQuaternion m_rotation{1, 0, 0, 0};
    K3DVector m_vZoom{1, 1, 1};
    K3DFloatMatrix m_rotationZoom{1, 1, 1};
    K3DFloatMatrix m_cameraRotation{1, 1, 1};
    bool m_bCameraLinked;
    bool m_bWorkingCopy;
    KSystem::KArray<K3DFloatMatrix> m_baseOrientations;
    KSystem::KArray<K4DFloatMatrix> m_storedMatrices;
    KSystem::KArray<Color3D> m_storedColors;
    KSystem::KArray<K4DFloatMatrix> m_workingMatrices;
    KSystem::KArray<Color3D> m_workingColors;
    KSystem::KArray<K3DSceneComposer::ItemSerializer *> m_workingOwners;
    KSystem::KArray<int32_t> m_workingEntries;
    int32_t m_nSorting;
    int32_t m_nCulling;
    float m_fpNearZ;
    float m_fpFarZ;
    KSystem::KArray<K4DFloatMatrix> m_renderMatrices;
    KSystem::KArray<Color3D> m_renderColors;
    KSystem::KArray<K4DFloatMatrix> m_scratchMatrices;
    KSystem::KArray<Color3D> m_scratchColors;
    int32_t m_nOpaque;
    // The first m_nSortKeys entries are the render list's keys.
    KSystem::KArray<SortKey> m_sortKeys;
    uint32_t m_nSortKeys = 0;
    // The combined-list places of the visible instances, by sort-key place.
    KSystem::KArray<uint32_t> m_visibleSources;
    SortScratch m_sortScratch;
    KSystem::KArray<int32_t> m_drawMap;
    // Set by ResetDrawOrder: the map is 0 .. m_nIdentityDraws - 1 and is
    // written into m_drawMap only when an edit changes it.
    bool m_bIdentityDraws = false;
    uint32_t m_nIdentityDraws = 0;
    KSystem::KArray<RefIndex *> m_references;
    uint32_t m_nRebuilds;
    // The view rectangle and culling planes of the last preparation.
    struct View
    {
        double left, top, width, height, cx, cy, screen, zoom, aspect;
        double planes[4][3];
    } m_view;
    KSystem::KCriticalSection m_lock;
    struct ViewTest;
};

} // namespace KovaraGL
