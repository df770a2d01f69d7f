/*
 * Places a render context at a shadow-casting light and records the same view in a ShadowMapInfo.
 * The light type decides the eye, the ray and the projection; the rotation, the image axes, the
 * corner, the near limit and the camera are then derived from them. The record keeps the inverse
 * rotation as three float vectors, from which GetShadowMapViewMatrix rebuilds the rotation itself.
 */
#include "threed/model/k3d_shadow_map_view.h"

#include <cmath>

namespace KovaraGL {

namespace {

K3DFloatVector4 Column(const K3DMatrix &m, int i)
{
    // Relies on the nine elements lying row by row from m00 without gaps: i = 1 reads m01, m11 and
    // m21.
    const double *p = &m.m00 + i;
    return K3DFloatVector4(p[0], p[3], p[6], 0.0);
}

} // namespace

int SetupShadowMapView(ShadowMapInfo &info, K3DRenderContextInterface *pContext, const K3DLightEntry &light,
                       const K3DVector &vFocus, int32_t nWidth, int32_t nHeight, double screenDistance,
                       double eyeDistance, double zoom, double nearLimit, double farLimit, double fixedGapExponent,
                       double variableGapExponent)
{
    if (pContext == nullptr)
        return 3;
    info = ShadowMapInfo{};
    const float sx = static_cast<float>(nWidth * 0.5), sy = static_cast<float>(nHeight * 0.5);

    K3DVector vRay, vEye;
    switch (light.typeLight & lightTypeMask)
    {
    case lightTypeVector:
        vRay = K3DVector(light.vecDirection.x, light.vecDirection.y, light.vecDirection.z);
        vRay.Normalize();
        vEye = K3DVector(vFocus.x - vRay.x * eyeDistance, vFocus.y - vRay.y * eyeDistance,
                         vFocus.z - vRay.z * eyeDistance);
        // A zero screen distance puts the image corner computed below in the plane through the
        // eye. A zoom of 2 gives a scale of 0.5.
        info.zPersScreen = 0.0f;
        info.zPersScale = static_cast<float>(1.0 / zoom);
        break;
    case lightTypePoint:
        vEye = K3DVector(light.vecPosition.x, light.vecPosition.y, light.vecPosition.z);
        vRay = K3DVector(vFocus.x - vEye.x, vFocus.y - vEye.y, vFocus.z - vEye.z);
        vRay.Normalize();
        info.zPersScreen = static_cast<float>(screenDistance);
        info.zPersScale = 1.0f;
        break;
    default:
        return 1;
    }

    // L turns the ray onto +Z; the columns of its inverse are the shadow
    // image's axes and the ray in world coordinates.
    K3DMatrix mL(K3DVector(1, 1, 1));
    mL.RotateToDirection(vRay);
    K3DMatrix mR;
    mR.InverseOf(mL);
    info.vAxisX = Column(mR, 0);
    info.vAxisY = Column(mR, 1);
    info.vRay = Column(mR, 2);
    info.vLight = K3DFloatVector4(vEye, 0.0);

    // The world position of the shadow image's corner.
    const double zScreen = info.zPersScreen;
    // Starts at the centre of the screen and goes back half the image along both axes: 512 by 256
    // steps back 256 and 128.
    info.vTarget = K3DFloatVector4(vEye.x + vRay.x * zScreen - (info.vAxisX.x * sx + info.vAxisY.x * sy),
                                   vEye.y + vRay.y * zScreen - (info.vAxisX.y * sx + info.vAxisY.y * sy),
                                   vEye.z + vRay.z * zScreen - (info.vAxisX.z * sx + info.vAxisY.z * sy), 0.0);

    info.fpFixErrorGap = static_cast<float>(std::pow(2.0, fixedGapExponent));
    info.fpVarErrorGap = static_cast<float>(std::pow(2.0, variableGapExponent));

    const double focusDistance = K3DVector(vFocus.x - vEye.x, vFocus.y - vEye.y, vFocus.z - vEye.z).Absolute();
    // The test below overrides this value. For a point light with nearLimit 10, screen distance
    // 400 and the focus 20 away, this gives min(10, 100) = 10, then 10 exceeds a quarter of 20 and
    // the result is 5.
    info.zPersNear = static_cast<float>(std::fmin(nearLimit, 0.25 * info.zPersScreen));
    if (nearLimit > 0.25 * focusDistance)
        info.zPersNear = static_cast<float>(0.25 * focusDistance);
    info.zPersFar = static_cast<float>(farLimit);

    pContext->SetProjectionScreen(K3DFloatVector(sx, sy, info.zPersScreen), info.zPersScale, 1.0);
    pContext->SetZClipRange(info.zPersNear, info.zPersFar);
    K3DVector vCamera;
    // The context receives the eye already turned by mL, not its world position.
    mL.TransformVector(vCamera, vEye);
    pContext->SetCamera(mL, vCamera);
    return 0;
}

void GetShadowMapViewMatrix(const ShadowMapInfo &info, K3DMatrix &matrix)
{
    K3DMatrix columns;
    columns.m00 = info.vAxisX.x, columns.m01 = info.vAxisY.x, columns.m02 = info.vRay.x;
    columns.m10 = info.vAxisX.y, columns.m11 = info.vAxisY.y, columns.m12 = info.vRay.y;
    columns.m20 = info.vAxisX.z, columns.m21 = info.vAxisY.z, columns.m22 = info.vRay.z;
    // Undoes the inversion made in SetupShadowMapView, so the result equals its mL up to the
    // rounding of the stored floats.
    matrix.InverseOf(columns);
}

} // namespace KovaraGL
