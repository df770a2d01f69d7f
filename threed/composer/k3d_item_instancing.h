// KovaraGL::K3DItemInstancingSerializer: the instance list embedded in the
// items that draw one model many times.  It holds the stored list (the
// item's instance-list parameter, kept as the instance-list block and its
// Base64 text), the instances deposited this frame by particle emitters and
// other items, the item-wide instance rotation and zoom applied to the
// stored instances, and the names of the sorting and culling methods.
//
// Instance-list block (little-endian): {256, 0, 4 + 72n, 0}, the count n,
// then n entries of 72 bytes: 16 floats of the matrix row by row (rows 0-2
// the base orientation and the translation in column 3, row 3 (0, 0, 0,
// 1)), the multiply colour and the add colour.
//
// KovaraGL::K3DInstancingItemInterface is the face through which other
// items push instances into such an item.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/math/k3d_vector.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class K3DScene;
class K3DItemInstancingSerializer;

class NSL_EXPORT K3DInstancingItemInterface
{
public:
    virtual ~K3DInstancingItemInterface();
    virtual void AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                              K3DSceneComposer::ItemSerializer *pSource) = 0;
    // Null when the item keeps no list.
    virtual K3DItemInstancingSerializer *GetInstancingSerializer() = 0;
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
    };
    static const wchar_t *const s_sortingNames[methodCount];
    static const wchar_t *const s_cullingNames[methodCount];

    K3DItemInstancingSerializer();
    K3DItemInstancingSerializer(const K3DItemInstancingSerializer &) = delete;
    K3DItemInstancingSerializer &operator=(const K3DItemInstancingSerializer &) = delete;
    ~K3DItemInstancingSerializer();

    // Stored instances: base orientation times the rotation-zoom matrix,
    // with their stored translation.
    uint32_t GetStoredCount() const { return m_storedMatrices.GetLength(); }
    const K4DFloatMatrix *GetStoredMatrices() const { return m_storedMatrices.GetBuffer(); }
    const Color3D *GetStoredColors() const { return m_storedColors.GetBuffer(); }
    // The stored list as entered (without rotation and zoom); false when
    // memory could not be had (the list then unchanged).
    bool SetStoredInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t nCount);
    const K4DFloatMatrix *GetBaseMatrices() const { return m_baseMatrices.GetBuffer(); }
    // Set when the stored instances are not drawn this frame.
    bool IsStoredHidden() const { return m_bStoredHidden; }

    // Instances deposited this frame.
    uint32_t GetWorkingCount() const { return m_workingMatrices.GetLength(); }
    const K4DFloatMatrix *GetWorkingMatrices() const { return m_workingMatrices.GetBuffer(); }
    const Color3D *GetWorkingColors() const { return m_workingColors.GetBuffer(); }
    void ClearWorking();
    // Appends; false, nothing added, for a negative count or when memory
    // could not be had.  A null colour array gives (0xFFFFFFFF, 0).
    bool AddEntries(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                    K3DSceneComposer::ItemSerializer *pOwner);

    // The block of the stored list: 20 + 72n bytes.
    uint32_t GetBlockSize() const { return blockHeaderSize + entrySize * GetStoredCount(); }
    // Writes GetBlockSize bytes.
    void ExportBlock(uint8_t *pOut) const;
    // A block of at least one entry whose length covers its count replaces
    // the stored list; any other block leaves it empty (false).
    bool ImportBlock(const uint8_t *pBlock, uint32_t nSize);
    // The Base64 text of the block; empty for an empty list.
    const wchar_t *GetText();
    // Decodes and imports the text, and keeps it.
    void SetText(const wchar_t *pwszText);

    const K3DQuaternion &GetInstanceRotation() const { return m_rotation; }
    // A different rotation is stored and the stored instances rebuilt.
    void SetInstanceRotation(const K3DQuaternion &q);
    const K3DVector &GetInstanceZoom() const { return m_vZoom; }
    void SetInstanceZoom(const K3DVector &v);

    int32_t GetSortingMethod() const { return m_nSorting; }
    int32_t GetCullingMethod() const { return m_nCulling; }
    const wchar_t *GetSortingName() const { return s_sortingNames[m_nSorting]; }
    const wchar_t *GetCullingName() const { return s_cullingNames[m_nCulling]; }
    // The method whose name equals the text; another text changes nothing.
    void SetSortingMethod(const wchar_t *pwszName);
    void SetCullingMethod(const wchar_t *pwszName);
    float GetNearZ() const { return m_fpNearZ; }
    float GetFarZ() const { return m_fpFarZ; }
    void SetNearZ(float z) { m_fpNearZ = z; }
    void SetFarZ(float z) { m_fpFarZ = z; }

    // Whether drawing goes through the prepared list.
    bool NeedsPreparation() const { return m_nSorting != 0 || m_nCulling != 0; }
    void ResetDrawOrder();
    // The draw list: the stored instances (unless hidden), then the
    // deposited ones.
    void PrepareRenderInstances(K3DScene *pScene, const K3DMatrix &matView, const K3DVector &vView, double rOffset,
                                double rAngleGap);
    uint32_t GetRenderCount() const { return m_renderMatrices.GetLength(); }
    const K4DFloatMatrix *GetRenderMatrices() const { return m_renderMatrices.GetBuffer(); }
    const Color3D *GetRenderColors() const { return m_renderColors.GetBuffer(); }

    KSystem::KCriticalSection &GetLock() { return m_lock; }

private:
    void RebuildStored();

    KSystem::KString m_strText;
    bool m_bTextValid;
    K3DQuaternion m_rotation{1, 0, 0, 0};
    K3DVector m_vZoom{1, 1, 1};
    K3DMatrix m_rotationZoom{1, 1, 1};
    bool m_bStoredHidden;
    KSystem::KArray<K4DFloatMatrix> m_baseMatrices;
    KSystem::KArray<K4DFloatMatrix> m_storedMatrices;
    KSystem::KArray<Color3D> m_storedColors;
    KSystem::KArray<K4DFloatMatrix> m_workingMatrices;
    KSystem::KArray<Color3D> m_workingColors;
    KSystem::KArray<K3DSceneComposer::ItemSerializer *> m_workingOwners;
    int32_t m_nSorting;
    int32_t m_nCulling;
    float m_fpNearZ;
    float m_fpFarZ;
    KSystem::KArray<K4DFloatMatrix> m_renderMatrices;
    KSystem::KArray<Color3D> m_renderColors;
    KSystem::KCriticalSection m_lock;
};

} // namespace KovaraGL
