// KovaraGL::K3DInstanceEntryController, the "instance_entry" controller:
// adds exactly one instance to its item's instance list.  Its position,
// rotation, zoom, transparency and two colours are ordinary (keyframable)
// parameters; each change rebuilds the one instance record that the item's
// instancing serializer collects after the stored instances.
#pragma once

#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"

namespace KovaraGL {

class NSL_EXPORT K3DInstanceEntryController : public K3DSceneComposer::Controller, public K3DInstancingEntryInterface
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DInstanceEntryController)

public:
    using Controller::operator new;
    using Controller::operator delete;

    enum : int
    {
        paramPosition = 0,
        paramRotation,
        paramZoom,
        paramTransparency,
        paramColorMul,
        paramColorAdd,
        paramCount,
    };

    K3DInstanceEntryController();
    ~K3DInstanceEntryController() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;

    int32_t GetInstanceEntries(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors) override;

    const K3DFloatVector &GetPosition() const { return m_position; }
    void SetPosition(const K3DFloatVector &v);
    const K3DFloatMatrix &GetRotation() const { return m_rotation; }
    void SetRotation(const K3DFloatMatrix &m);
    const K3DFloatVector &GetZoom() const { return m_zoom; }
    void SetZoom(const K3DFloatVector &v);
    const Color3D &GetColorPair() const { return m_color; }
    void SetColorPair(const Color3D &c) { m_color = c; }
    void GetInstance(K4DFloatMatrix &matrix, Color3D &color) const;

private:
    void RebuildInstance();

    K3DFloatVector m_position;
    K3DFloatMatrix m_rotation;
    K3DFloatVector m_zoom;
    K4DFloatMatrix m_instance;
    Color3D m_color;
};

} // namespace KovaraGL
