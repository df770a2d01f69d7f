// KovaraGL::K3DCascadePlaneMeshController: the "cascade_plane_mesh"
// generator.  It writes a ground plane in y = 0 facing -Y into the item's
// first buffer: a finely divided central square of half-size s ("unit_scale")
// with n cells per side, surrounded by c square rings ("cascade") that each
// double the size of the one inside with sixteen vertices, stitched without
// cracks.  The outermost square spans the unit UV square.  "position" is
// kept with the document but does not move the plane.
//
// n is at most 4096; a negative or zero division, a negative cascade count,
// more than k3dMaxCascadeRings rings or a plane above the primitive caps
// writes nothing.
#pragma once

#include "threed/math/k3d_vector.h"
#include "threed/procedural/k3d_mesh_controller.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DCascadePlaneMeshController : public K3DMeshBufferItemController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCascadePlaneMeshController)

public:
    K3DCascadePlaneMeshController();
    ~K3DCascadePlaneMeshController() override;

    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;

    int32_t Generate(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                     K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;
    int32_t UpdateMesh(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                       K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;

private:
    K3DVector m_position;
    double m_unitScale;
    int32_t m_nDivision;
    int32_t m_nCascade;
};

} // namespace KovaraGL
