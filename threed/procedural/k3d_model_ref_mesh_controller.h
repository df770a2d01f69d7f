// KovaraGL::K3DModelRefMeshController: the "ref_model_mesh" generator.  It
// copies the meshes of one mesh group of a model asset into a chosen buffer
// of its item: positions through M = R x diag(zoom) plus an offset, normals
// through the rotation alone (not renormalised).  The model and group are
// looked up again whenever a name changes and on attachment.
//
// Model data are outside input: a mesh whose positions or normals do not lie
// within the model's shared arrays, whose index array is shorter than its
// index count, or which names a vertex at or beyond its vertex count is
// skipped (the group's other meshes still copy).
#pragma once

#include "common/kovara/ksys_string.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"
#include "threed/procedural/k3d_mesh_controller.h"

#include <cstdint>

namespace KovaraGL {

class K3DModelBuffer;
struct K3DMeshGroupRecord;

class NSL_EXPORT K3DModelRefMeshController : public K3DMeshBufferItemController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DModelRefMeshController)

public:
    K3DModelRefMeshController();
    ~K3DModelRefMeshController() override;

    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;

    int32_t Generate(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                     K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;
    int32_t UpdateMesh(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                       K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;

    // Looks the model and its group up again from the names.
    void Resolve();
    K3DModelBuffer *GetResolvedModel() const { return m_pModel; }
    const K3DMeshGroupRecord *GetResolvedGroup() const { return m_pGroup; }

private:
    void CopyMesh(K3DVertexBufferInterface *pBuffer, uint32_t iMesh);

    K3DModelBuffer *m_pModel;
    const K3DMeshGroupRecord *m_pGroup;
    KSystem::KString m_strModel;
    KSystem::KString m_strGroup;
    K3DFloatMatrix m_combined;
    K3DFloatMatrix m_rotation;
    K3DFloatVector m_zoom;
    K3DFloatVector m_offset;
    int32_t m_nOutBuffer;
};

} // namespace KovaraGL
