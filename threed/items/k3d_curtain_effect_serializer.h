// KovaraGL::K3DCurtainEffectSerializer: the "shading_effector" item, a blur
// and a coloured curtain over the rendered frame (the scene's curtain
// effector), animated by two timed queues: flashes (a colour that fades in
// and out) and transitions (a timed change of blur, brightness, effect
// alpha, curtain colour and fade towards a target state).  Cut scenes,
// menus and scenario scripts drive the queues from any thread.
//
// The scene reaches the item's per-frame work through three entries (the
// item's update, the serializer's controller update and the effector's
// advance); the queues and the controllers advance once per frame, in the
// item's update, and the other two entries advance only an item that no
// scene updates.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "threed/items/k3d_common_effector_item.h"
#include "threed/scene/k3d_scene_effector.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DCurtainEffectSerializer : public K3DCommonEffectorItemSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCurtainEffectSerializer)

public:
    enum : int
    {
        paramGauss = 21,
        paramSamplingScale = 22,
        paramEffectAlpha = 23,
        paramCurtainColor = 24,
        paramCurtainAlpha = 25,
        paramCurtainFade = 26,
    };
    // The members an effect state carries.
    enum : uint32_t
    {
        stateGauss = 1,
        stateBrightness = 2,
        stateEffectAlpha = 4,
        stateCurtainColor = 8,
        stateFade = 16,
        stateAll = 31,
    };

    struct EffectState
    {
        uint32_t nFlags;
        float fpGauss;
        float fpBrightness;
        float fpEffectAlpha;
        // 0xAARRGGBB; the alpha byte is the curtain's alpha.
        uint32_t rgbCurtain;
        // 0 ... 256.
        int32_t nFade;
    };

    struct Flash
    {
        uint32_t rgbColor;
        uint32_t msElapsed;
        uint32_t msFadeIn;
        uint32_t msFadeOut;
    };

    struct Transition
    {
        EffectState start;
        EffectState target;
        uint32_t msElapsed;
        uint32_t msDelay;
        uint32_t msDuration;
    };

    // The curtain effector with its settings readable; its advance leads
    // to the item's.
    class NSL_EXPORT CurtainEffector : public K3DSceneCurtainEffector
    {
    public:
        explicit CurtainEffector(K3DCurtainEffectSerializer *pOwner) : m_pOwner(pOwner) {}
        void Update(K3DScene *pScene, uint32_t msElapsed) override;
        float GetBlur() const { return m_fpBlur; }
        float GetBrightness() const { return m_fpBrightness; }
        float GetAlpha() const { return m_fpAlpha; }

    private:
        K3DCurtainEffectSerializer *m_pOwner;
    };

    static const DescriptorTable s_curtainTable;

    K3DCurtainEffectSerializer();
    ~K3DCurtainEffectSerializer() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The item's update: the frame's advance.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    // The serializer's controller update: advances only an item that no
    // scene updates.
    void UpdateControllers(K3DScene *pScene, int32_t nUpdate) override;
    // The effector's advance: the same.
    void AdvanceFromEffector(K3DScene *pScene, uint32_t msElapsed);

    // The queues, from any thread.  The colour is premultiplied 0xAARRGGBB.
    void AddFlash(uint32_t rgbColor, uint32_t msFadeIn, uint32_t msFadeOut);
    // Starts from the values current now, after the delay.
    void AddTransition(const EffectState &target, uint32_t msDuration, uint32_t msDelay);
    void ClearTransitions();
    bool HasFlashes();
    bool HasTransitions();
    void GetState(EffectState &state);
    void SetState(const EffectState &state);
    // a + (b - a) × t for the reals; the colour and the fade mixed with the
    // weight round(t × 256) clamped to 0 ... 256; the flags both have.
    static void Interpolate(const EffectState &a, const EffectState &b, float t, EffectState &out);

    uint32_t GetFlashColor() const { return m_rgbFlash; }
    uint32_t GetCurtainColor() { return m_effector.GetCurtainColor(); }
    int32_t GetFade() const { return m_effector.GetCurtainAlpha(); }
    CurtainEffector &GetCurtainEffector() { return m_effector; }

private:
    // Controllers, flashes and transitions by the elapsed time.
    void Advance(K3DScene *pScene, uint32_t msElapsed);
    bool IsSceneDriven();
    void ApplyMembers(const EffectState &state, uint32_t nFlags);

    CurtainEffector m_effector;
    uint32_t m_rgbFlash;
    KSystem::KArray<Flash> m_flashes;
    KSystem::KArray<Transition> m_transitions;
    KSystem::KCriticalSection m_queueLock;
    // Set once a scene's update has advanced the item.
    bool m_bSceneDriven;
};

} // namespace KovaraGL
