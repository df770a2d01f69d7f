// The test natives of the model and scene classes' programs: fixture files
// and compositions, model instances, and engine objects whose destructors
// or calls are counted.
#pragma once

#include "threed/composer/k3d_composer_parameter.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace ClassLibThreeDTest {

// Defines the test natives on the machine.
void SetUpThreeDNatives(Velnor::VNVirtualMachine *pMachine, Velnor::VNContext *pContext);
// Ends the compositions the natives opened.
void CloseTestCompositions();
// The 32-bit picture as a binary PPM; false when it cannot be written.
bool WritePicture(const std::wstring &strPath, const std::vector<uint32_t> &pixels, int nWidth, int nHeight);
// The box composition (placed by its document or not) after one step, as
// the software renderer draws it at 128 x 128; 0 when drawn.
int RenderBoxComposition(bool bPlaced, std::vector<uint32_t> &pixels);

// A parameter object of 16 parameters "p0" to "p15" whose type code is the
// index (raw data 12 of 4 bytes), holding one value of each type, that
// counts the raw-data calls reaching it.
class RecordingParameters : public KovaraGL::K3DSceneComposer::ParameterProperty
{
public:
    RecordingParameters();
    const wchar_t *GetId() override { return m_strId.GetTerminatedText(); }
    void SetId(const wchar_t *pwszId) override { m_strId = pwszId; }
    int GetParameterCount() override { return 16; }
    const wchar_t *GetParameterName(int nIndex) override;
    const wchar_t *GetParameterDisplayName(int nIndex) override { return GetParameterName(nIndex); }
    const wchar_t *GetParameterDescription(int) override { return nullptr; }
    int FindParameter(const wchar_t *pwszKey) override;
    int GetParameterType(int nIndex) override { return nIndex >= 0 && nIndex < 16 ? nIndex : -1; }
    uint32_t GetParameterFlags(int nIndex) override { return nIndex == 1 ? 0x80000000u : 0; }
    bool GetParameterRange(int, double &, double &) override { return false; }
    bool IsParameterEnabled(int nIndex) override { return nIndex == 8; }
    KovaraGL::K3DSceneComposer::Sequencer *GetSequencer(int) override { return nullptr; }
    KovaraGL::K3DSceneComposer::Sequencer *GetOrCreateSequencer(int) override { return nullptr; }
    void RemoveSequencer(int) override {}
    bool SetSequencer(int, KovaraGL::K3DSceneComposer::Sequencer *) override { return false; }

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int) override { return m_rReal; }
    int32_t GetParameterInteger(int) override { return m_nInteger; }
    bool GetParameterBool(int) override { return m_bBool; }
    const wchar_t *GetParameterString(int) override { return m_strText.GetTerminatedText(); }
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int, double r) override { m_rReal = r; }
    void SetParameterInteger(int, int32_t n) override { m_nInteger = n; }
    void SetParameterBool(int, bool f) override { m_bBool = f; }
    void SetParameterString(int, const wchar_t *pwszText) override { m_strText = pwszText; }
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;

    // Raw-data calls that reached this object.
    static std::atomic<int> s_nDataCalls;

    K3DMatrix m_matrix{1, 1, 1};
    K3DVector m_vectors[4];
    double m_matrix4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    double m_vector4[4] = {};
    double m_vector2[2] = {};
    uint8_t m_data[4] = {};
    double m_rReal = 0;
    int32_t m_nInteger = 0;
    bool m_bBool = false;
    KSystem::KString m_strText;
    KSystem::KString m_strId;
};

} // namespace ClassLibThreeDTest
