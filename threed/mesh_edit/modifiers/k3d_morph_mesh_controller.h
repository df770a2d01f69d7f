// KovaraGL::K3DMorphMeshController: the "morph_mesh" modifier.  It owns a
// whole model of its own holding one morph target of the host item's mesh
// (the same patches with moved points).  Applied, it blends the target into
// the working model by "blend_param": each point moves by (target − base) ×
// weight, the weight masked by the target's first weight layer.  As an edit
// bridge of the item it follows the point edits made on the host's model
// (while "auto_sync_mesh" is on): an edit reaches the target in proportion
// to one minus the target's first-layer weight at the point, so that the
// target's mask keeps its own shape where it is painted.
#pragma once

#include "base/nsl_export.h"
#include "threed/mesh_edit/k3d_mesh_controller.h"
#include "threed/mesh_edit/k3d_mesh_editor_bridge.h"
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

namespace KovaraGL {

class NSL_EXPORT K3DMorphMeshController : public K3DMeshEditorSerializer::MeshController, public K3DMeshEditorBridge
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DMorphMeshController)

public:
    using K3DSceneComposer::Controller::operator new;
    using K3DSceneComposer::Controller::operator delete;

    enum : int
    {
        paramMeshEditor = 0,
        paramBlend = 1,
        paramAutoSync = 2,
    };

    K3DMorphMeshController();
    ~K3DMorphMeshController() override;
    static NSLObject *CreateObject();

    // Parameters.
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    // A refused record leaves an empty target and answers 0.
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Adds (target − base) × blend to the positions and texture coordinates
    // of every patch whose three counterparts exist with equal point counts
    // (base patches flagged excluded are passed over).
    K3DMeshEditor *ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource) override;

    // Bridge face: the target model.
    const K3DMeshEditor *GetMeshEditor() const override { return &m_mesh; }
    K3DMeshEditor *GetMeshEditor() override { return &m_mesh; }
    // The target changed: the item rebuilds (with its scene).
    void UpdateMesh() override { RequestRebuild(); }
    K3DMaterial *GetMaterial(uint32_t index) override;
    void GetGlobalTransform(K3DMatrix &rotation, K3DVector &position) override;
    // Raises the first-layer weight of each listed point of the target to
    // the entry's strength (the paint of the mask); records nothing for the
    // other bridges.
    void NotifyUpdateVertex(const K3DSelectPointSet &points) override;
    K3DSceneComposer::ItemSerializer *GetLinkOwner() override;
    bool IsLinkEnabled() override { return m_autoSync; }
    // Replays a point edit of another bridge on the target.
    void OnNotifyUpdateVertex(const K3DSelectPointSet &recorded, const K3DMeshEditor &source) override;

    K3DMeshEditorObject &GetMeshObject() { return m_mesh; }
    double GetBlend() const { return m_blend; }

private:
    K3DMeshEditorObject m_mesh;
    double m_blend;
    bool m_autoSync;
};

} // namespace KovaraGL
