// KovaraGL::K3DModelPartialRenderController, the "partial_renderer"
// controller: a model item draws the meshes that carry any of up to four
// chosen render flags in an extra render class, and in every other pass the
// same flags join the item's render flags.  Items that are not model items
// are left alone.
#pragma once

#include "base/nsl_export.h"
#include "threed/composer/k3d_composer_controller.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DModelPartialRenderController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DModelPartialRenderController)

public:
    enum : int
    {
        paramRenderClass = 0,
        paramRenderPriority = 1,
        paramFirstFlag = 2,
        flagCount = 4,
    };
    // One row of the flag names (a name may appear twice).
    struct FlagName
    {
        const wchar_t *m_pwszName;
        uint64_t m_nValue;
    };
    static const FlagName s_flagNames[13];

    K3DModelPartialRenderController();
    ~K3DModelPartialRenderController() override;
    static NSLObject *CreateObject();

    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    const wchar_t *GetParameterString(int nIndex) override;
    // An unknown name keeps the value.
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    void OnBeforeRender(K3DScene *pScene, int32_t nRenderClass, K3DSceneComposer::ItemSerializer *pSerializer,
                        K3DRenderContextInterface *pContext, uint32_t a, uint32_t b) override;
    void OnAfterRender(K3DScene *pScene, int32_t nRenderClass, K3DSceneComposer::ItemSerializer *pSerializer,
                       K3DRenderContextInterface *pContext, uint32_t a, uint32_t b) override;

    int32_t GetRenderClass() const { return m_nRenderClass; }
    // Out-of-table classes are ignored; the mask follows the class.
    void SetRenderClass(int32_t nClass);
    // The stored priority clamped to 0..15.
    int32_t GetRenderPriority() const;
    void SetRenderPriority(int32_t n);
    uint64_t GetFlagMask(int n) const { return n >= 0 && n < flagCount ? m_nMasks[n] : 0; }
    void SetFlagMask(int n, uint64_t nMask)
    {
        if (n >= 0 && n < flagCount)
            m_nMasks[n] = nMask;
    }

private:
    int32_t m_nRenderClass;
    int32_t m_nRenderPriority;
    uint64_t m_nMasks[flagCount];
    uint64_t m_nSavedRenderFlags;
    uint64_t m_nSavedMeshFilter;
};

} // namespace KovaraGL
