// The view of a shadow-casting light: before a scene renders a light's depth
// image it places a render context at the light and fills the shadow-map
// information that the context's SetShadowMap later receives.
#pragma once

#include "common/kovaragl/k3d_render_context_interface.h"

#include <cstdint>

namespace KovaraGL {

// For a vector light (lightTypeVector, direction vecDirection) or a point
// light (lightTypePoint, position vecPosition) looking at vFocus: clears
// and fills the record, then sets the context's projection screen, z clip
// range and camera.  0 on success, 3 for a null context (the record left
// as it was), 1 for any other light type (the record cleared, the context
// untouched).
NSL_EXPORT int SetupShadowMapView(ShadowMapInfo &info, K3DRenderContextInterface *pContext, const K3DLightEntry &light,
                                  const K3DVector &vFocus, int32_t nWidth, int32_t nHeight, double screenDistance,
                                  double eyeDistance, double zoom, double nearLimit, double farLimit,
                                  double fixedGapExponent, double variableGapExponent);

// The light's view rotation: the inverse of the matrix whose columns are
// vAxisX, vAxisY and vRay.
NSL_EXPORT void GetShadowMapViewMatrix(const ShadowMapInfo &info, K3DMatrix &matrix);

} // namespace KovaraGL
