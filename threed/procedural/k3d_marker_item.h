// KovaraGL::K3DMarkerItemSerializer, the "marker" item: an invisible item
// that marks a point of a composition or adds a sphere, a unit cube or a
// tube to the scene's collision world under a collision class.  Its
// position, rotation and zoom are the ordinary item transform.
#pragma once

#include "threed/composer/k3d_composer_item_serializer.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DMarkerItemSerializer : public K3DSceneComposer::ItemBasicSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DMarkerItemSerializer)

public:
    enum : int
    {
        paramMarkerType = 19,
        paramShapeType = 20,
        paramColliderClass = 21,
        paramDirection = 22,
        paramMarkerRadius = 23,
        paramMarkerLength = 24,
    };
    enum : int32_t
    {
        markerPosition = 0,
        markerBoneCollider = 1,
        markerTypeCount = 5,
        shapeSphere = 0,
        shapeCube = 1,
        shapeTube = 2,
        shapeCount = 3,
    };
    static const wchar_t *const s_markerTypeNames[markerTypeCount];
    static const wchar_t *const s_shapeNames[shapeCount];
    static const DescriptorTable s_markerTable;

    // The record GetMarkerInfo fills.
    struct MarkerInfo
    {
        int32_t nMarkerType;
        int32_t nShapeType;
        int32_t nColliderClass;
        float rotation[4];
        float position[3];
        float direction[3];
        float zoom[3];
        float fpRadius;
        float fpLength;
    };

    K3DMarkerItemSerializer();
    ~K3DMarkerItemSerializer() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Adds the marker's shape to the collision world being built.
    void OnItemCollision(K3DScene *pScene, K3DCollision *pCollision) override;

    int32_t GetMarkerType() const { return m_nMarkerType; }
    // Any type but "position" lets the scene collect the marker's shape.
    void SetMarkerType(int32_t nType);
    int32_t GetShapeType() const { return m_nShapeType; }
    void SetShapeType(int32_t nShape) { m_nShapeType = nShape; }
    int32_t GetColliderClass() const { return m_nColliderClass; }
    void SetColliderClass(int32_t nClass) { m_nColliderClass = nClass; }
    const K3DVector &GetDirection() const { return m_vDirection; }
    void SetDirection(const K3DVector &v) { m_vDirection = v; }
    double GetMarkerRadius() const { return m_rRadius; }
    void SetMarkerRadius(double r) { m_rRadius = r; }
    double GetMarkerLength() const { return m_rLength; }
    void SetMarkerLength(double r) { m_rLength = r; }
    void GetMarkerInfo(MarkerInfo &info);

    // The collision's attribute bits with the class c as its single bit;
    // a class outside 0..31 leaves them as they are.
    static uint32_t ClassAttributeBits(uint32_t nCurrent, int32_t nClass);

private:
    int32_t m_nMarkerType;
    int32_t m_nShapeType;
    int32_t m_nColliderClass;
    K3DVector m_vDirection;
    double m_rRadius;
    double m_rLength;
};

} // namespace KovaraGL
