// K3DSceneComposer::Parameter and ::ParameterProperty: the typed parameter
// interface shared by everything a composition animates or stores, the
// descriptor record that names a parameter, the pose value, and the value
// texts in which parameters go into composition documents.
//
// Parameter has typed getters and setters by index with neutral defaults
// (sequencers derive from it); ParameterProperty adds descriptors, the
// sequencer bound to each parameter and the pose names (controllers and
// item serializers derive from it).
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KSystem {
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

// A parameter's name, type, flags, labels and range.  The reserved word is
// always 0; the range is valid with flag 0x40.
struct K3DSceneComposer::ParameterDesc
{
    const wchar_t *m_pwszKey;
    int32_t m_nType;
    uint32_t m_nFlags;
    const wchar_t *m_pwszDisplayName;
    const wchar_t *m_pwszDescription;
    uint32_t m_nReserved;
    double m_rMinimum;
    double m_rMaximum;

    enum : uint32_t
    {
        flagRange = 0x40,
        flagNoXML = 0x100,
        flagNoXMLToo = 0x400,
        flagGroupMask = 0xF000,
        flagGroupShift = 12,
    };
};

static_assert(sizeof(K3DSceneComposer::ParameterDesc) == 40);

// One weighted pose, or pose A blended towards pose B.  The poses are not
// owned.
struct K3DSceneComposer::PoseValue
{
    K3DModelPose *m_pPoseA;
    K3DModelPose *m_pPoseB;
    double m_rWeightA;
    double m_rWeightB;
    double m_rBlend;
};

static_assert(sizeof(K3DSceneComposer::PoseValue) == 32);

class NSL_EXPORT K3DSceneComposer::Parameter : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(Parameter)

public:
    Parameter() {}
    virtual ~Parameter();

    virtual void GetParameterMatrix(K3DMatrix &m, int nIndex);
    virtual void GetParameterVector(K3DVector &v, int nIndex);
    virtual double GetParameterReal(int nIndex);
    virtual int32_t GetParameterInteger(int nIndex);
    virtual bool GetParameterBool(int nIndex);
    virtual const wchar_t *GetParameterString(int nIndex);
    virtual void GetParameterPose(PoseValue &value, int nIndex);
    // Bytes written into the buffer.
    virtual uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex);
    virtual void SetParameterMatrix(int nIndex, const K3DMatrix &m);
    virtual void SetParameterVector(int nIndex, const K3DVector &v);
    virtual void SetParameterReal(int nIndex, double r);
    virtual void SetParameterInteger(int nIndex, int32_t n);
    virtual void SetParameterBool(int nIndex, bool f);
    virtual void SetParameterString(int nIndex, const wchar_t *pwszText);
    virtual void SetParameterPose(int nIndex, const PoseValue &value);
    // Bytes accepted.
    virtual uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize);
    // Appends one new string per option word of an enumerated parameter
    // (the caller owns them); false, appending nothing, without options.
    virtual bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options);

    // The value text of one parameter of the type (empty for unknown codes).
    void FormatParameterValue(KSystem::KString &strText, int nType, int nIndex);
    // Parses a value text of the type and sets the parameter; false, the
    // parameter unchanged, when the text does not parse.
    bool ParseParameterValue(int nType, int nIndex, const wchar_t *pwszText);

    // The raw-data size of a type code; 0 where raw data is not of a fixed
    // size (texts, raw data, -1).
    static uint32_t GetTypeDataSize(int nType);
    // Up to nCount numbers of a value text, separated by white space (the
    // text ends at the first thing that is not a number); the count read.
    static int ReadValueNumbers(const wchar_t *pwszText, double *pValues, int nCount);
    // A pose value text ("a", "a,0.500", "a,1.000,b,0.250,0.500"), its
    // names looked up through the function; an empty text gives zeros.
    static void ParsePoseFields(PoseValue &value, const wchar_t *pwszText,
                                K3DModelPose *(*pfnFind)(void *pContext, const wchar_t *pwszName), void *pContext);
};

class NSL_EXPORT K3DSceneComposer::ParameterProperty : public K3DSceneComposer::Parameter
{
    NSL_DECLARE_RUNTIME_CLASS(ParameterProperty)

public:
    ParameterProperty() {}
    virtual ~ParameterProperty();

    // By the parameter's type code, with the exact raw-data size of the
    // type (texts: a capacity in bytes); 0 and nothing touched otherwise.
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;

    virtual const wchar_t *GetId() = 0;
    virtual void SetId(const wchar_t *pwszId) = 0;
    virtual int GetParameterCount() = 0;
    virtual const wchar_t *GetParameterName(int nIndex) = 0;
    virtual const wchar_t *GetParameterDisplayName(int nIndex) = 0;
    virtual const wchar_t *GetParameterDescription(int nIndex) = 0;
    // The first index whose key equals the text exactly; -1 when none.
    virtual int FindParameter(const wchar_t *pwszKey) = 0;
    // -1 out of range.
    virtual int GetParameterType(int nIndex) = 0;
    // 0 out of range.
    virtual uint32_t GetParameterFlags(int nIndex) = 0;
    virtual bool GetParameterRange(int nIndex, double &rMinimum, double &rMaximum) = 0;
    virtual bool IsParameterEnabled(int nIndex) = 0;
    virtual const wchar_t *GetParameterGroupName(int nGroup);
    virtual Sequencer *GetSequencer(int nIndex) = 0;
    virtual Sequencer *GetOrCreateSequencer(int nIndex) = 0;
    virtual void RemoveSequencer(int nIndex) = 0;
    virtual bool SetSequencer(int nIndex, Sequencer *pSequencer) = 0;
    virtual K3DModelPoseLibrary *GetPoseLibrary();
    // The pose value text: "a", "a,0.500" or "a,1.000,b,0.250,0.500".
    virtual void ParsePoseValue(PoseValue &value, const wchar_t *pwszText);
    virtual void FormatPoseValue(KSystem::KString &strText, const PoseValue &value);
    virtual K3DModelPose *FindPose(const wchar_t *pwszName);
    virtual bool GetPoseName(KSystem::KString &strName, K3DModelPose *pPose);

    // Sets parameters from the element's children named by their keys
    // ("value" attributes); 0.
    int ReadParameterValuesXML(KSystem::KXMLDocument *pElement);
    // One child per parameter except those flagged 0x100 or 0x400; 0.
    int WriteParameterValuesXML(KSystem::KXMLDocument *pElement);
};

// The string's text, an empty text for a string without buffer.
inline const wchar_t *ComposerText(KSystem::KString &str)
{
    const wchar_t *pwszText = str.GetTerminatedText();
    return pwszText != nullptr ? pwszText : L"";
}

} // namespace KovaraGL
