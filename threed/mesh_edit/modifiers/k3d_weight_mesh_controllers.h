// The two weight-driven modifiers.  Both take one weight map of the item's
// own model (by name; layer 0 when no layer has it) as a per-point mask:
// - KovaraGL::K3DNormalMeshController ("mesh_normal") bends point normals
//   towards a fixed direction in proportion to weight × coverage;
// - KovaraGL::K3DDisplacementMeshController ("mesh_displacement") pushes
//   points along their normals by (weight − base weight) × scale.
// Working patch j pairs with base patch j while both have the same point
// count; base patches flagged excluded take no part.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"
#include "threed/mesh_edit/k3d_mesh_controller.h"

namespace KovaraGL {

class NSL_EXPORT K3DNormalMeshController : public K3DMeshEditorSerializer::MeshController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DNormalMeshController)

public:
    enum : int
    {
        paramRefWeightLayer = 0,
        paramNormal = 1,
        paramCoverage = 2,
    };

    K3DNormalMeshController();
    ~K3DNormalMeshController() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    // Index 0: the names of the item's weight layers in order (none without
    // an item).
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Each paired base patch is given explicit normals (flagNormalsFixed),
    // so that later recomputations of its normals are skipped.
    K3DMeshEditor *ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource) override;

private:
    KSystem::KString m_refWeightLayer;
    K3DVector m_normal;
    double m_coverage;
};

class NSL_EXPORT K3DDisplacementMeshController : public K3DMeshEditorSerializer::MeshController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DDisplacementMeshController)

public:
    enum : int
    {
        paramRefWeightLayer = 0,
        paramDispScale = 1,
        paramBaseWeight = 2,
    };

    K3DDisplacementMeshController();
    ~K3DDisplacementMeshController() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    K3DMeshEditor *ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource) override;

private:
    KSystem::KString m_refWeightLayer;
    double m_dispScale;
    double m_baseWeight;
};

} // namespace KovaraGL
