// The shader controllers' common base and the standard shader.
//
// K3DCommonShaderController is attached to an item and changes how it is
// drawn: just before the item is rendered (OnBeforeRender) it calls its
// subclass's Apply on the render context, when the render class being
// drawn is the one of its "target_class" parameter (or every class) and,
// unless the subclass clears skipShadowPass, not while the scene renders
// its shadow maps.  Nothing is restored after the draw: documents rely on
// the order of their controllers.
//
// K3DStandardShaderController ("standard_shader") selects flat, Gouraud or
// Phong shading in the low byte of the context's shading flags.
#pragma once

#include "base/nsl_export.h"
#include "threed/composer/k3d_composer_controller.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DCommonShaderController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_RUNTIME_CLASS(K3DCommonShaderController)

public:
    // The words of "target_class" in option order and the render class each
    // selects (-1: every class).  "allways" keeps its spelling: documents
    // carry it.
    enum : int32_t
    {
        targetClassCount = 15,
        everyClass = -1,
    };
    struct TargetClass
    {
        const wchar_t *pwszWord;
        int32_t nRenderClass;
    };
    static const TargetClass s_targetClasses[targetClassCount];
    // The scene's pass kind while the shadow maps are rendered.
    enum : int32_t
    {
        passShadow = 1,
    };

    explicit K3DCommonShaderController(const wchar_t *pwszTypeWord);
    ~K3DCommonShaderController() override;

    // "target_class"; the other indexes go to Controller.
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    // Apply when the pass and the render class let the controller act.
    void OnBeforeRender(K3DScene *pScene, int32_t nRenderClass, K3DSceneComposer::ItemSerializer *pSerializer,
                        K3DRenderContextInterface *pContext, uint32_t a, uint32_t b) override;
    virtual void Apply(K3DScene *pScene, int32_t nRenderClass, K3DRenderContextInterface *pContext) = 0;

    int32_t GetTargetClass() const { return m_nTargetClass; }
    int GetTargetClassIndex() const { return m_nTargetClassIndex; }
    bool IsShadowPassSkipped() const { return m_bSkipShadowPass != 0; }

protected:
    // Appends the "target_class" descriptor after the subclass's own.
    void AddTargetClassParameter();

    uint8_t m_bSkipShadowPass;
    int m_nTargetClassIndex;
    int32_t m_nTargetClass;
};

class NSL_EXPORT K3DStandardShaderController : public K3DCommonShaderController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DStandardShaderController)

public:
    enum : int
    {
        paramShadingType = 0,
        paramTargetClass = 1,
    };
    enum : int32_t
    {
        shadingNone = 0,
        shadingGouraud = 1,
        shadingPhong = 2,
        shadingCount = 3,
    };
    static const wchar_t *const s_shadingNames[shadingCount];

    K3DStandardShaderController();
    ~K3DStandardShaderController() override;
    static NSLObject *CreateObject();

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The low byte of the shading flags becomes the shading's bits (0, 2 or
    // 4); the other bits stay.
    void Apply(K3DScene *pScene, int32_t nRenderClass, K3DRenderContextInterface *pContext) override;

    int32_t GetShadingType() const { return m_nShadingType; }

private:
    int32_t m_nShadingType;
};

} // namespace KovaraGL
