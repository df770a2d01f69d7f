// K3DSceneComposer::Sequencer: the keyframe sequencer base.  A sequencer
// holds a default value and keyframes (frame, flags, easing speeds) sorted
// by frame, with the values in a list of the typed class parallel to them,
// and answers the animated parameter's value at any frame.  It reads and
// writes the "sequencer" element of composition documents.
//
// Values are reached through the parameter accessors: index -1 is the
// default, k the value of keyframe k.  Only the vector sequencer keeps
// three entries per keyframe under the "bezier" kind (3k the value, 3k − 1
// its incoming and 3k + 1 its outgoing handle); every other class keeps
// one value per keyframe under every kind, and its XML carries no handles.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "threed/composer/k3d_composer_parameter.h"

#include <cstdint>

namespace KSystem {
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

struct K3DSceneComposer::KeyframeRecord
{
    int32_t m_nFrame;
    uint32_t m_nFlags;
    float m_rInSpeed;
    float m_rOutSpeed;

    enum : uint32_t
    {
        flagCorner = 0x01, // a spline run ends here
    };
};

static_assert(sizeof(K3DSceneComposer::KeyframeRecord) == 16);

class NSL_EXPORT K3DSceneComposer::Sequencer : public K3DSceneComposer::Parameter
{
    NSL_DECLARE_RUNTIME_CLASS(Sequencer)

public:
    // Interpolation kinds and their XML words.
    enum : int
    {
        kindSignal = 0,
        kindSelector = 1,
        kindLinear = 2,
        kindSpline = 3,
        kindBezier = 4,
    };
    // Modes of GetStringAt: playing, the same position again, a jump, the
    // initial state.
    enum : int
    {
        modePlay = 0,
        modeRepeat = 1,
        modeJump = 2,
        modeInitial = 3,
    };

    Sequencer();
    // The kind and the keyframe records.
    Sequencer(const Sequencer &sequencer);
    Sequencer &operator=(const Sequencer &) = delete;
    virtual ~Sequencer();

    int GetInterpolation() const { return m_nInterpolation; }
    void SetInterpolation(int nKind) { m_nInterpolation = nKind; }

    virtual bool GetKeyframe(int nIndex, KeyframeRecord &record);
    // The caller keeps the order.
    virtual bool SetKeyframe(int nIndex, const KeyframeRecord &record);
    virtual int GetKeyframeCount();
    // At min(position, count); typed classes insert a value with it.
    virtual void InsertKeyframe(int nPosition, const KeyframeRecord &record);
    virtual void RemoveKeyframe(int nIndex);
    virtual void PrepareSequence();
    virtual int ReadXML(KSystem::KXMLDocument *pElement, int nType);
    virtual int ReadSequenceXML(KSystem::KXMLDocument *pElement, int nType);
    // Flags bit 0: the baked samples too.
    virtual int WriteXML(KSystem::KXMLDocument *pElement, int nType, uint32_t nFlags);
    virtual int WriteSequenceXML(KSystem::KXMLDocument *pElement, int nType);
    virtual void GetMatrixAt(K3DMatrix &m, double frame);
    virtual void GetVectorAt(K3DVector &v, double frame);
    virtual double GetRealAt(double frame);
    virtual int32_t GetIntegerAt(double frame);
    virtual bool GetBoolAt(double frame);
    virtual const wchar_t *GetStringAt(double frame, int nMode);
    virtual void GetPoseAt(PoseValue &value, double frame);
    virtual uint32_t GetDataAt(void *pBuffer, uint32_t nSize, double frame);
    virtual int AllocateSequence(int32_t nFirstFrame, int32_t nCount);
    virtual int SetSequenceMatrix(int32_t nFrame, const K3DMatrix &m);
    virtual int SetSequenceVector(int32_t nFrame, const K3DVector &v);
    virtual int SetSequenceReal(int32_t nFrame, double r);
    virtual int SetSequenceInteger(int32_t nFrame, int32_t n);
    virtual int SetSequenceBool(int32_t nFrame, bool f);
    virtual int SetSequenceData(int32_t nFrame, const void *pData, uint32_t nSize);
    virtual Sequencer *Duplicate() = 0;
    virtual void AttachOwner(ParameterProperty *pOwner);
    virtual uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask);

    // The keyframe of the frame, or the index of the first keyframe after
    // it (the count when none).
    int FindKeyframe(int32_t nFrame) const;
    // The segment of the frame and the eased position t inside it.
    int GetSegmentAt(double &t, int32_t nFrame) const;
    // The easing curve of a segment at x in [0, 1].
    static double Ease(double x, float rOutSpeed, float rInSpeed);

protected:
    // Whether the value list holds three entries per keyframe (the handles
    // of the "bezier" kind).
    virtual bool HasHandles() const { return false; }

    int m_nInterpolation;
    KSystem::KArray<KeyframeRecord> m_keyframes;
};

void K3DSceneComposer::ApplySequencerValue(ParameterProperty *pTarget, int nType, int nIndex, Sequencer *pSequencer,
                                           int nMode, double frame)
{
    if (pTarget == nullptr || pSequencer == nullptr)
        return;
    if (nType == typeReal)
        pTarget->SetParameterReal(nIndex, pSequencer->GetRealAt(frame));
    else
        ApplyOtherSequencerValue(pTarget, nType, nIndex, pSequencer, nMode, frame);
}

} // namespace KovaraGL
