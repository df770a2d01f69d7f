// KovaraGL::K3DPolyhedronMeshController: the "polyhedron" generator.  It
// writes one of thirteen shapes into the item's first buffer: four regular
// polygons and a star (flat, in y = 0, facing -Y), the five regular solids,
// a truncated icosahedron and two subdivided forms (from the geodesic kit,
// kept between generations).  Each face is a fan around its centre, in
// rings that can bulge outward ("swelling"); a bevel insets the face and
// can add a strip of its own; "back_face" turns everything inside out.
// Texture coordinates come from a per-face orthogonal projection or a
// cube-cross layout, placed in the rectangle of an atlas image.
//
// The shape transform M = R x diag(zoom) moves normals too, without
// renormalising them; "uv_position" is kept with the document but not used.
// A face above the primitive caps is skipped with its bevel strip.
#pragma once

#include "common/kovara/ksys_string.h"
#include "threed/geometry/k3d_geodesic_sphere.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"
#include "threed/procedural/k3d_mesh_controller.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DPolyhedronMeshController : public K3DMeshBufferItemController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DPolyhedronMeshController)

public:
    enum : int32_t
    {
        bevelNo = 0,
        bevelFlat = 1,
        bevelCurved = 2,
        bevelCutOff = 3,
    };

    K3DPolyhedronMeshController();
    ~K3DPolyhedronMeshController() override;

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
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;

    int32_t Generate(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                     K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;
    int32_t UpdateMesh(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                       K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;

    // The geodesic cache: the level it holds (valid when the sphere is
    // built) and whether the truncated form is built from it.
    int32_t GetCachedLevel() const { return m_nCachedLevel; }
    bool IsSphereBuilt() const { return m_bSphereBuilt != 0; }
    bool IsTruncatedBuilt() const { return m_bTruncatedBuilt != 0; }
    const int32_t *GetAtlasRect() const { return m_atlasRect; }

    // A face as the shapes hand it over: corners, per-corner normals, face
    // normal and corner factor (the bevel's depth scale).
    struct Face
    {
        uint32_t nCorners;
        K3DFloatVector corners[10];
        K3DFloatVector normals[10];
        K3DFloatVector normal;
        float factor;
    };

private:
    void EnsureGeodesic(int32_t nLevel, bool bTruncated);
    void BuildFace(K3DVertexBufferInterface *pBuffer, Face &face);
    // The face's texture mapping: u = U.p + ou, v = V.p + ov.
    struct UVMapping
    {
        K3DFloatVector U, V;
        float ou, ov;
        K2DFloatVector Map(const K3DFloatVector &p) const;
    };
    void FaceUV(const Face &face, UVMapping &uv) const;
    K3DFloatVector4 Place(const K3DFloatVector &p) const;
    K3DFloatVector4 Turn(const K3DFloatVector &n) const;

    int32_t m_nShape;
    int32_t m_nProjection;
    int32_t m_nBevelType;
    uint8_t m_bBackFace;
    K3DVector m_position;
    K3DVector m_zoom;
    K3DMatrix m_rotation;
    KSystem::KString m_atlasName;
    int32_t m_atlasRect[4];
    K2DVector m_uvPosition;
    K2DVector m_uvScale;
    double m_bevelSize;
    double m_bevelDepth;
    double m_swelling;
    int32_t m_nSwellDiv;
    int32_t m_nCachedLevel;
    uint8_t m_bSphereBuilt;
    uint8_t m_bTruncatedBuilt;
    K3DGeodesicSphere m_sphere;
    K3DTruncatedPolyhedron m_truncated;
    K3DFloatMatrix m_shape;
};

} // namespace KovaraGL
