// KovaraGL::K3DSimpleWaterShaderController, the "wave8_shader" controller:
// draws its item (a flat mesh, typically) with the render device's
// "SIMPLE_WATER" effect shader, a sum of eight travelling waves.
//
// In its simple mode the eight waves follow from a seed (0 to 99; two
// controllers of one seed make the same water); in its detailed mode each
// wave's amplitude, frequency, phase speed and direction is a parameter of
// its own.  The controller keeps the wave time (by the frame clock, by the
// elapsed time, or as a parameter) and hands the shader its parameter
// block before every draw of the item, the shadow-map pass included.
#pragma once

#include "base/nsl_export.h"
#include "threed/composer/extra/k3d_common_shader_controller.h"
#include "threed/math/k3d_matrix.h"

#include <cstdint>

namespace KovaraGL {

class K3DCustomShader;
class K3DRenderDevice;

class NSL_EXPORT K3DSimpleWaterShaderController : public K3DCommonShaderController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSimpleWaterShaderController)

public:
    enum : int
    {
        paramTargetClass = 0,
        paramSimple,
        paramSeed,
        paramMasterAmplitude,
        paramMasterScale,
        paramMasterTimeSpeed,
        paramRotation,
        paramTimeMethod,
        paramTime,
        basicCount,
        // The detailed mode's rows: four per wave from here.
        paramFirstWave = basicCount,
        rowsPerWave = 4,
        waveRowCount = 32,
    };
    enum : uint32_t
    {
        waveCount = 8,
        // The floats of the block the shader takes.
        blockLength = 48,
        // Seeds run from 0 to seedCount - 1.
        seedCount = 100,
    };
    enum : int32_t
    {
        timeByTimer = 0,
        timeByFrame,
        timeByParameter,
        timeMethodCount,
    };
    static const wchar_t *const s_timeMethodNames[timeMethodCount];

    struct Wave
    {
        float amplitude;
        float frequency;
        float phaseSpeed;
        float directionX;
        float directionY;
    };

    K3DSimpleWaterShaderController();
    ~K3DSimpleWaterShaderController() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    // Direction rows: two doubles (16 bytes); a null buffer asks the size.
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // "by_timer" advances the wave time by the elapsed milliseconds.
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    // "by_frame" takes the frame's time on the composition's clock;
    // "by_timer" starts again in the initial-state pass.
    void LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double frame, int nMode) override;
    // The block handed to the device's water shader, which is selected for
    // the following draws.
    void Apply(K3DScene *pScene, int32_t nRenderClass, K3DRenderContextInterface *pContext) override;

    // The eight waves of a seed.
    static void GenerateWaves(uint32_t nSeed, Wave *pWaves);
    // The shader's block of the current waves, time, rotation and master
    // values.
    void BuildBlock(float *pBlock) const;

    const Wave &GetWave(uint32_t nIndex) const { return m_waves[nIndex < waveCount ? nIndex : 0]; }
    uint32_t GetSeed() const { return m_nSeed; }
    int32_t GetTimeMethod() const { return m_nTimeMethod; }
    double GetTime() const { return m_rTime; }
    bool IsSimple() const { return m_bSimpleParam; }

private:
    // The nine basic rows only, the waves made again from the seed.
    void EnterSimpleMode();
    // The 32 per-wave rows appended after the basic ones.
    void EnterDetailedMode();
    // The wave and field of a per-wave row; false for other indexes.
    static bool WaveRow(int nIndex, uint32_t &nWave, int &nField);

    Wave m_waves[waveCount];
    K3DRenderDevice *m_pDevice;
    K3DCustomShader *m_pEffect;
    bool m_bSimpleParam;
    uint32_t m_nSeed;
    int32_t m_nTimeMethod;
    double m_rTime;
    K3DMatrix m_rotation;
    double m_rMasterAmplitude;
    double m_rMasterScale;
    double m_rMasterTimeSpeed;
};

} // namespace KovaraGL
