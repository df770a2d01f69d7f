// KovaraGL::K3DVRHandController ("vr_hand_controller", created by class
// name): moves its item to a hand controller's grip pose, casts the
// pointer ray at the 2D canvases of a scene sprite and at 2D panels, shows
// a cursor sprite where it hits, and turns the controller's buttons into
// mouse buttons of the hit sprite and into virtual-input events.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/window/kgl_vr_view_producer.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/math/k3d_vector.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovaraglx/sprite/kglx_virtual_input.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace KovaraGL {

class K3DSceneCamera;

class NSL_EXPORT K3DVRHandController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DVRHandController)

public:
    enum : uint32_t
    {
        // Pointer codes of a VR hand.
        pointerVRHand = 0x2000000,
        buttonMappingCount = 64,
    };

    struct PointerSettings
    {
        uint32_t nPointer = 1;
        uint32_t nLeftCount = 1;
        uint32_t leftButtons[4] = {4, 0, 0, 0};
        uint32_t nRightCount = 1;
        uint32_t rightButtons[4] = {5, 0, 0, 0};
        float vDirection[3] = {0, 0, 1};
    };

    // A 2D sprite seen as a plane in the panel camera's frame: the
    // position of its origin and the axes of one sprite unit.
    struct PanelRecord
    {
        KGLSprite *pSprite = nullptr;
        K3DVector vPosition;
        K3DVector vAxisX;
        K3DVector vAxisY;
    };

    K3DVRHandController();
    ~K3DVRHandController() override;
    static NSLObject *CreateObject();

    void SetVirtualInput(KGLVirtualInput *pInput) { m_pInput = pInput; }
    // Device and controller index 0 or 1; any other index leaves the
    // controller inert.
    void SetControllerSource(KGLVRViewProducer *pProducer, uint32_t nDevice, uint32_t nController);
    void SetPointerSettings(const PointerSettings &settings) { m_settings = settings; }
    const PointerSettings &GetPointerSettings() const { return m_settings; }
    void SetPointerEnabled(bool bEnabled) { m_bPointerEnabled = bEnabled ? 1 : 0; }
    bool IsPointerEnabled() const { return m_bPointerEnabled != 0; }
    void SetCursorImage(KGLImageObject *pImage);
    // The system's standard arrow into the cursor image.
    void UseSystemCursor();

    // 1 for a bit of 64 or more, else 0.
    int SetButtonMapping(uint32_t nBit, const KGLVirtualInput::InputEvent &event);
    // 0 with the mapping copied out, 1 when there is none.
    int GetButtonMapping(uint32_t nBit, KGLVirtualInput::InputEvent &event);
    int RemoveButtonMapping(uint32_t nBit);

    // Under the engine-wide sharable mutex.
    void SetPanel(const PanelRecord &record);
    void RemovePanel(KGLSprite *pSprite);
    void ClearPanels();
    int FindPanel(KGLSprite *pSprite) const;
    void SetPanelCamera(K3DSceneCamera *pCamera) { m_pPanelCamera = pCamera; }
    uint32_t GetPanelCount() const { return (uint32_t)m_panels.size(); }
    // A sprite at the depth (the vector's third value) in front of the eye,
    // scaled so that one pixel covers depth / (left-eye screen distance)
    // units, its origin point on the view axis.  1 (nothing written) without
    // a producer or when the screen distance is not above 0.
    static int MakePanelRecord(KGLVRViewProducer *pProducer, PanelRecord &record, KGLSprite *pSprite,
                               const float vDepth[3], const float origin[2], const float scale[2]);

    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;

    KGLSprite &GetCursorSprite() { return m_cursor; }
    KGLImage &GetCursorImage() { return m_cursorImage; }
    KGLSprite *GetHoveredSprite() const { return m_refHovered.Get(); }

private:
    // The pointer ray from the item's world transform and the pointer pose.
    void PointerRay(K3DSceneComposer::ItemSerializer *pItem, K3DVector &vDirection, K3DVector &vOrigin);
    // The nearest panel hit along the ray (in world axes), or null.
    KGLSprite *PickPanels(K3DScene *pScene, K2DVector &point, double &distance, const K3DVector &vDirection,
                          const K3DVector &vOrigin);
    // The cursor moved to the hit sprite, the move and the button steps.
    void Point(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pItem, const uint32_t previous[2]);
    void ButtonStep(const K2DVector &point, const uint32_t previous[2], uint32_t nBit, uint32_t nMouse,
                    int64_t nVirtual);
    void MappedButtons(const uint32_t previous[2]);

    KGLVirtualInput *m_pInput;
    KGLVRViewProducer *m_pProducer;
    uint32_t m_nDevice;
    uint32_t m_nController;
    uint32_t m_buttons[2];
    std::vector<std::unique_ptr<KGLVirtualInput::InputEvent>> m_mappings;
    KSystem::KCriticalSection m_csMappings;
    uint8_t m_bPointerEnabled;
    PointerSettings m_settings;
    KGLSprite m_cursor;
    KGLImage m_cursorImage;
    // Held by a synchronised reference: a sprite freed while hovered (its
    // canvas removed) is forgotten, never called.
    KSystem::KSmartReference<KGLSprite> m_refHovered;
    K3DSceneCamera *m_pPanelCamera;
    std::vector<PanelRecord> m_panels;
};

} // namespace KovaraGL
