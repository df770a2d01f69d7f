// K3DSceneComposer::CameraSerializer, the "camera" item: a scene camera with
// its serializer bound to itself.  Eye, target and up go through the
// camera's own operations; the field of view and the listener's ears are
// parameters after the item ones.
#pragma once

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/scene/k3d_scene_camera.h"

namespace KovaraGL {

class NSL_EXPORT K3DSceneComposer::CameraSerializer : public K3DSceneCamera,
                                                      public K3DSceneComposer::ItemCommonSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(CameraSerializer)

public:
    using KGLObject::operator new;
    using KGLObject::operator delete;

    enum : int
    {
        paramPosition = 0,
        paramTarget = 19,
        paramTop = 20,
        paramFieldOfView = 21,
        paramForceFov = 22,
        paramLeftEar = 23,
        paramRightEar = 24,
        paramEarAngle = 25,
        paramBackVolume = 26,
    };
    static const DescriptorTable s_cameraTable;

    CameraSerializer();
    ~CameraSerializer() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterBool(int nIndex, bool f) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The scene's update of the item runs the controllers.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void UpdateControllers(K3DScene *pScene, int32_t nUpdate) override;
    void GetColor(Color3D &color) override { ItemCommonSerializer::GetColor(color); }
};

} // namespace KovaraGL
