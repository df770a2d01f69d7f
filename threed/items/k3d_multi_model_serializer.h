// KovaraGL::K3DMultiModelSerializer: the "multi_model" item.  A dynamic
// model item that draws its model once per instance: the instances stored
// in the document's instance block and those added for one frame by
// instancing items and by dynamic model items that draw through it
// (variant drawing).  It keeps the instance rotation and zoom, the
// collision alpha threshold, the camera-facing choice and the sorting and
// culling choices with their distances.
#pragma once

#include "base/nsl_export.h"
#include "threed/items/k3d_dynamic_model_serializer.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DMultiModelSerializer : public K3DDynamicModelSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DMultiModelSerializer)

public:
    // The instance store and its block format (tag 256, a 16-byte header,
    // then the count and 72 bytes per instance).
    typedef K3DMeshEditorSerializer::InstanceList InstanceList;

    enum : int
    {
        paramInstancing = 30,
        paramInstanceRotate = 31,
        paramInstanceZoom = 32,
        paramCollisionAlpha = 33,
        paramForceFaceMethod = 34,
        paramSortingMethod = 35,
        paramCullingMethod = 36,
        paramCullingNearZ = 37,
        paramCullingFarZ = 38,
        paramCullingOffset = 39,
        paramCullingAngleGap = 40,
    };
    enum : int32_t
    {
        faceNone = 0,
        faceRotationY = 1,
        faceBillboard = 2,
    };
    // Instances a block may hold.
    static constexpr uint32_t kMaxInstancesPerList = 65536;

    static const DescriptorTable s_multiTable;

    K3DMultiModelSerializer();
    ~K3DMultiModelSerializer() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    // 30: the instance block.
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    // 30: a block whose tag is 256, whose header's size is exactly the bytes
    // that follow and 4 + 72 × its count, and whose count is within the cap
    // replaces the stored instances; anything else is refused (0) and the
    // instances stay.
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Instancing face: instances for this frame, under the instance lock.
    void AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t n);
    InstanceList &GetInstances() { return m_instances; }
    KSystem::KCriticalSection &GetInstanceLock() { return m_instanceLock; }

    // The frame's instances are emptied before the frame is prepared.
    void PrepareFrame(K3DScene *pScene) override;
    void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;
    void LateUpdateControllers(double frame, int nMode) override;

    int32_t GetForceFaceMethod() const { return m_nFaceMethod; }
    int32_t GetCullingMethod() const { return m_nCullingMethod; }

private:
    InstanceList m_instances;
    KSystem::KCriticalSection m_instanceLock;
    K3DQuaternion m_qRotate;
    K3DVector m_vZoom;
    int32_t m_nCollisionAlpha;
    int32_t m_nFaceMethod;
    int32_t m_nCullingMethod;
    float m_fpNearZ;
    float m_fpFarZ;
    double m_rCullingOffset;
    double m_rCullingAngleGap;
};

} // namespace KovaraGL
