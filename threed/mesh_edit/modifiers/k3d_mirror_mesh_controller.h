// KovaraGL::K3DMirrorMeshController: the "mesh_mirror" modifier.  It
// appends a mirrored copy ("<name>_mirror") of every patch not excluded:
// positions reflected through the plane across one axis through a base
// point, normals reflected, faces turned over.  Points on the plane (within
// the seam distance) are moved onto it and welded to their images, and
// weight maps named as a right/left pair by the naming rule exchange their
// weights in the copy; a right or left map without partner gets one, with
// its reference matrix reflected in the item's space.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"
#include "threed/mesh_edit/k3d_mesh_controller.h"

namespace KovaraGL {

class NSL_EXPORT K3DMirrorMeshController : public K3DMeshEditorSerializer::MeshController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DMirrorMeshController)

public:
    enum : int
    {
        paramBasePosition = 0,
        paramMirrorAxis = 1,
        paramSeamFlag = 2,
        paramSeamGap = 3,
        paramMirrorWeight = 4,
        paramWeightNameRule = 5,
        paramWeightRightName = 6,
        paramWeightLeftName = 7,
    };
    enum : int32_t
    {
        ruleInclusive = 0,
        ruleMatchLead = 1,
        ruleMatchEnd = 2,
    };

    K3DMirrorMeshController();
    ~K3DMirrorMeshController() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    // The naming parameters only while weight maps are mirrored.
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Appends the mirrored copies to the target (the source is not used).
    K3DMeshEditor *ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource) override;

    // The partner name of a weight map by the naming rule; the name itself
    // when it has no right or left part, or when either name is empty (an
    // empty text would match every name).
    KSystem::KString MirrorWeightName(const KSystem::KString &name) const;

private:
    K3DVector m_basePosition;
    int32_t m_mirrorAxis;
    bool m_seamFlag;
    double m_seamGap;
    bool m_mirrorWeight;
    int32_t m_weightNameRule;
    KSystem::KString m_weightRightName;
    KSystem::KString m_weightLeftName;
};

} // namespace KovaraGL
