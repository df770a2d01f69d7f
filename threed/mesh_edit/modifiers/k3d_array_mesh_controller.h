// KovaraGL::K3DArrayMeshController: the "mesh_array" modifier.  It appends
// "array_count" transformed copies of the mesh's patches (named
// "<name>.1", "<name>.2", ...).  The first copy is placed by the base
// transform (zoom, rotation, position); each further copy is the previous
// one turned about the rotation centre by the step angle, moved by the
// step offset and scaled by the step factor, so that the copies form lines,
// rings, spirals or growing series.  Points where consecutive copies meet
// are welded, and the last copy to the first where they lie within the
// seam distance (a closed ring).
#pragma once

#include "base/nsl_export.h"
#include "threed/mesh_edit/k3d_mesh_controller.h"

#include <map>
#include <utility>
#include <vector>

namespace KovaraGL {

class NSL_EXPORT K3DArrayMeshController : public K3DMeshEditorSerializer::MeshController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DArrayMeshController)

public:
    enum : int
    {
        paramPosition = 0,
        paramRotation = 1,
        paramZoom = 2,
        paramArrayCount = 3,
        paramKeepOriginal = 4,
        paramMoveDelta = 5,
        paramRotCenter = 6,
        paramRotAxis = 7,
        paramRotAngle = 8,
        paramZoomDelta = 9,
        paramSeamFlag = 10,
        paramSeamGap = 11,
    };

    // An affine placement in single precision: p' = m·p + t.
    struct Placement
    {
        float m[3][3];
        float t[3];
    };
    // Under (source patch j, point k) of one copy: the (source patch i,
    // point q) of the next copy lying on it.
    typedef std::pair<uint32_t, uint32_t> PointKey;
    typedef std::map<PointKey, std::vector<PointKey>> SeamMap;

    K3DArrayMeshController();
    ~K3DArrayMeshController() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Appends the copies; with "keep_original" off the target's patches go
    // and the copies come from the source (the item's own model).
    K3DMeshEditor *ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource) override;

    // The placement of the first copy, and the one after a placement.
    Placement BasePlacement() const;
    Placement NextPlacement(const Placement &p) const;
    // The seam pairs between a copy placed by first and the next placed by
    // second: each point of the second copy under its nearest point of the
    // first within the seam distance (the first nearest in patch-then-point
    // order).
    void FindArraySeams(SeamMap &map, const K3DMeshEditor &source, const Placement &first,
                        const Placement &second) const;
    // Welds the points of the copy starting at next onto their partners of
    // the copy starting at prev (with the distance check only those still
    // within the seam distance).
    void WeldArraySeam(K3DMeshEditor &editor, uint32_t prev, uint32_t next, const SeamMap &map, bool bCheck) const;

private:
    K3DVector m_position;
    K3DMatrix m_rotation;
    K3DVector m_zoom;
    int32_t m_arrayCount;
    bool m_keepOriginal;
    K3DVector m_moveDelta;
    K3DVector m_rotCenter;
    int32_t m_rotAxis;
    double m_rotAngle;
    K3DVector m_zoomDelta;
    bool m_seamFlag;
    double m_seamGap;
};

} // namespace KovaraGL
