// KovaraGL::K3DCommonEffectorItemSerializer: the base of the screen-effect
// items.  Such an item owns a scene effector (embedded in the derived
// class) and registers it with the scene in every "prerender" pass in which
// the item is visible: in the list drawn above the scene's content, in the
// list drawn below it, or in the layered-effector list of the item's parent
// space, ordered by the effector's priority.  The lists are rebuilt by the
// scene every frame, so the effect runs exactly in the frames the item
// registers it.
#pragma once

#include "base/nsl_export.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KovaraGL {

class K3DSceneEffector;
class K3DRenderContextInterface;
class KGLImageObject;

class NSL_EXPORT K3DCommonEffectorItemSerializer : public K3DSceneComposer::ItemBasicSerializer
{
    NSL_DECLARE_RUNTIME_CLASS(K3DCommonEffectorItemSerializer)

public:
    enum : int
    {
        paramEffectorClass = 19,
        paramEffectorPriority = 20,
        effectorCount = 21,
    };
    enum : int32_t
    {
        placementAbove = 0,
        placementBelow = 1,
        placementLocalSpace = 2,
        placementCount = 3,
    };
    // The render class of the pass that registers the effector.
    static constexpr int32_t kRegisterPass = 2;

    static const wchar_t *const s_placementNames[placementCount];
    static const DescriptorTable s_effectorTable;

    K3DCommonEffectorItemSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors);
    ~K3DCommonEffectorItemSerializer() override;

    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The render-class pass hook: the controllers' hook, then the
    // registration of the effector.
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;
    // In the "prerender" pass, for a visible item with an effector: the
    // effector into the list its placement names.
    void RegisterEffector(K3DScene *pScene, int32_t nRenderClass);

    K3DSceneEffector *GetEffector() const { return m_pEffector; }
    int32_t GetPlacement() const { return m_nPlacement; }
    void SetPlacement(int32_t n) { m_nPlacement = n; }

    // The index of a text in a name table, -1 when it is none of them.
    static int32_t IndexOfName(const wchar_t *const *ppNames, int32_t nCount, const wchar_t *pwszText);
    // Colour words as the composer's colour vectors (R, G, B).
    static K3DVector ColorToVector(uint32_t rgb);
    // A share of the picture left through (0 ... 1) as a paint
    // transparency 0 ... 256, rounded; not a number gives 0.
    static uint32_t PaintTransparency(double rShare);
    // The context's additional render targets as they stand, to put back
    // after a pass.
    static void SaveMultiTargets(K3DRenderContextInterface *pContext, KSystem::KArray<KGLImageObject *> &saved);

protected:
    // Not owned: a part of the derived object.
    K3DSceneEffector *m_pEffector;
    int32_t m_nPlacement;
};

} // namespace KovaraGL
