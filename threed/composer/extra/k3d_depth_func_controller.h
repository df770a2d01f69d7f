// KovaraGL::K3DShadowDepthFuncController, the "depth_func" controller: how
// its item uses the depth buffer, chosen apart for the scene's main pass,
// its shadow-map pass, its environment-map pass and a multi-pass rendering
// (optional feature 4 of the render context, set before the item is drawn
// and not restored).  As a multi-renderer of instanced drawing it can draw
// the item's translucent instances itself with a depth mode of their own,
// leaving only the opaque ones to the normal drawing: the request is
// pointed at the controller's copies of the instances, so the serializer's
// lists keep their order.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DShadowDepthFuncController : public K3DSceneComposer::Controller,
                                                public K3DItemInstancingSerializer::MultiRenderer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DShadowDepthFuncController)

public:
    // Parameters and the mode each sets.
    enum : int
    {
        modeMain = 0,
        modeShadow,
        modeEnvironment,
        modeMultiPass,
        modeTranslucent,
        modeCount,
    };
    // Depth mode words in option order; the value stored is the position.
    enum : int32_t
    {
        depthWordCount = 5,
    };
    static const wchar_t *const s_depthWords[depthWordCount];
    // An instance is opaque from this alpha (top byte of its multiplier).
    enum : uint32_t
    {
        opaqueAlpha = 0xFE,
    };

    K3DShadowDepthFuncController();
    ~K3DShadowDepthFuncController() override;
    static NSLObject *CreateObject();

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    // The mode of the scene's pass kind (1 shadow, 2 environment, 3 multi
    // pass, else main), when it is not 0.
    void OnBeforeRender(K3DScene *pScene, int32_t nRenderClass, K3DSceneComposer::ItemSerializer *pSerializer,
                        K3DRenderContextInterface *pContext, uint32_t a, uint32_t b) override;
    // Draws the translucent instances of every range with the translucent
    // mode and shortens the ranges to their opaque instances; 1 always (the
    // serializer then draws what remains).
    int32_t RenderInstances(uint32_t a, K3DRenderContextInterface *pContext, K3DItemInstancingSerializer *pSerializer,
                            uint32_t b, K3DItemInstancingSerializer::DrawRequest *pRequest) override;

    int32_t GetMode(int nMode) const { return nMode >= 0 && nMode < modeCount ? m_modes[nMode] : 0; }

private:
    // Copies the request's instances into the controller's arrays and
    // points the request at them; false when memory could not be had.
    bool TakeInstances(K3DItemInstancingSerializer::DrawRequest &request);
    // Partitions the range opaque first; the number of opaque instances.
    int32_t PartitionRange(int32_t nFirst, int32_t nCount);

    int32_t m_modes[modeCount];
    KSystem::KArray<K4DFloatMatrix> m_matrices;
    KSystem::KArray<Color3D> m_colors;
};

} // namespace KovaraGL
