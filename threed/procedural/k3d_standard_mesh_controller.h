// KovaraGL::K3DStandardMeshController: the "simple_mesh_builder" generator.
// It writes one parametric surface (plane, cylinder, sphere, torus or
// paraboloid) as a grid of (horz_div + 1) x (vert_div + 1) vertices into the
// item's first buffer: partial shapes through the angular ranges, texture
// coordinates placed in the rectangle of an atlas image, the vertex alpha
// fading towards the grid's four edges.  A grid above the primitive caps
// writes nothing.
//
// The labels of the angle parameters name latitude and longitude the other
// way round from their keys; documents and editors use both as they are.
#pragma once

#include "common/kovara/ksys_string.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"
#include "threed/procedural/k3d_mesh_controller.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DStandardMeshController : public K3DMeshBufferItemController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DStandardMeshController)

public:
    enum : int32_t
    {
        shapePlane = 0,
        shapeCylinder = 1,
        shapeSphere = 2,
        shapeTorus = 3,
        shapeParabola = 4,
    };

    K3DStandardMeshController();
    ~K3DStandardMeshController() override;

    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    // A value of 0 or less is taken as 1.
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    int32_t Generate(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                     K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;
    int32_t UpdateMesh(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                       K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;

    const int32_t *GetAtlasRect() const { return m_atlasRect; }

private:
    // Position and unscaled normal of grid vertex (row r, column c).
    void ShapePoint(uint32_t r, uint32_t c, K3DVector &p, K3DVector &n) const;
    uint32_t VertexAlpha(uint32_t r, uint32_t c) const;

    int32_t m_shapeType;
    uint8_t m_backFace;
    K3DVector m_position;
    K3DMatrix m_rotation;
    K3DVector m_zoom;
    double m_radius;
    int32_t m_horzDiv;
    int32_t m_vertDiv;
    double m_startLatitude;
    double m_rangeLatitude;
    double m_startLongitude;
    double m_rangeLongitude;
    KSystem::KString m_atlasName;
    int32_t m_atlasRect[4];
    K2DVector m_uvOffset;
    K2DVector m_uvScale;
    uint32_t m_colorMul;
    uint32_t m_colorAdd;
    double m_alphaMaster;
    double m_alphaCenter;
    double m_alphaTop;
    double m_alphaBottom;
    double m_alphaLeft;
    double m_alphaRight;
};

} // namespace KovaraGL
