// The typed keyframe sequencers: matrix, rotation, vector (spline runs and
// Bezier handles), scalar, integer, boolean, data vector, command and pose.  The
// matrix, rotation, vector and scalar sequencers bake one sample per whole
// frame between their first and last keyframe and keep the samples in the
// "sequence" element; a span longer than the sample cap stays unbaked and
// is evaluated from the keyframes.
#pragma once

#include "base/nsl_export.h"
#include "codec/kcl_randomizer.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/math/k3d_quaternion.h"

#include <cmath>
#include <cstdint>

namespace KovaraGL {

// A default value and one value per keyframe (or three, for handles).
template <class V> struct K3DComposerValueList
{
    V m_default;
    KSystem::KArray<V> m_values;

    explicit K3DComposerValueList(const V &value) : m_default(value) {}
    V Get(int nIndex) const
    {
        return nIndex >= 0 && (uint32_t)nIndex < m_values.GetLength() ? m_values[(uint32_t)nIndex] : m_default;
    }
    // The entry of the index, else the default; true for an entry.
    bool Set(int nIndex, const V &value)
    {
        if (nIndex >= 0 && (uint32_t)nIndex < m_values.GetLength())
        {
            m_values[(uint32_t)nIndex] = value;
            return true;
        }
        m_default = value;
        return false;
    }
};

// Baked samples, one per frame from the first.
template <class V> struct K3DComposerSamples
{
    KSystem::KArray<V> m_samples;
    int32_t m_nFirstFrame = 0;
    bool m_fBaked = false;

    // Zero-filled samples for count frames; false (unbaked, nothing kept)
    // for a count of 0 or less, above the cap, or without memory.
    bool Allocate(int64_t nFirst, int64_t nCount);
    void Drop()
    {
        m_samples.RemoveAll();
        m_fBaked = false;
    }
    // The sample of a whole frame number held in a double, clamped to the
    // list (NaN gives the first sample).
    const V &AtFrame(double f) const { return m_samples[IndexOf(f)]; }
    // The samples of the whole frame f and of the frame after it, clamped.
    void PairAt(double f, const V *&pA, const V *&pB) const
    {
        const uint32_t i = IndexOf(f);
        pA = m_samples.GetBuffer() + i;
        pB = i + 1 < m_samples.GetLength() && f - m_nFirstFrame >= 0 ? pA + 1 : pA;
    }
    // PairAt of frame's whole frame (rounded down) and frame's fraction x;
    // inside the 32-bit frame range in integer arithmetic, since playback
    // asks for a pair per parameter and frame.
    void PairAtFrame(double frame, const V *&pA, const V *&pB, double &x) const
    {
        // Outside the 32-bit range and for NaN the floating form answers.
        if (!(frame > -2147483648.0 && frame < 2147483648.0))
        {
            const double fl = std::floor(frame);
            x = frame - fl;
            PairAt(fl, pA, pB);
            return;
        }
        int32_t n = (int32_t)frame;
        if ((double)n > frame)
            --n;
        x = frame - (double)n;
        const V *p = m_samples.GetBuffer();
        const uint32_t nLast = m_samples.GetLength() - 1;
        if (n <= m_nFirstFrame)
        {
            pA = p;
            pB = n == m_nFirstFrame && nLast > 0 ? p + 1 : p;
            PrefetchAfter(p);
            return;
        }
        const uint32_t i = (uint32_t)n - (uint32_t)m_nFirstFrame;
        pA = p + (i < nLast ? i : nLast);
        pB = i < nLast ? pA + 1 : pA;
        PrefetchAfter(pA);
    }
    // Playback moves forward through the samples, one parameter after
    // another, so the pair asked next of this list is usually in the cache
    // line after this one: asking for that line now overlaps its memory
    // latency with the other parameters' work (without it every call waits
    // for a line from memory).  A prefetch never faults, past the end too.
    static void PrefetchAfter(const V *p)
    {
        __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(p) + 64));
    }
    uint32_t IndexOf(double f) const
    {
        const double i = f - m_nFirstFrame;
        const int32_t nLast = (int32_t)m_samples.GetLength() - 1;
        return !(i > 0) ? 0 : i >= nLast ? (uint32_t)nLast : (uint32_t)(int32_t)i;
    }
    int Store(int32_t nFrame, const V &value)
    {
        const int64_t i = (int64_t)nFrame - m_nFirstFrame;
        if (i < 0 || i >= (int64_t)m_samples.GetLength())
            return 1;
        m_samples[(uint32_t)i] = value;
        return 0;
    }
};

class NSL_EXPORT K3DSceneComposer::MatrixSequencer : public K3DSceneComposer::Sequencer
{
    NSL_DECLARE_RUNTIME_CLASS(MatrixSequencer)

public:
    MatrixSequencer();
    MatrixSequencer(const MatrixSequencer &sequencer) = default;
    virtual ~MatrixSequencer();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void InsertKeyframe(int nPosition, const KeyframeRecord &record) override;
    void RemoveKeyframe(int nIndex) override;
    void PrepareSequence() override;
    int ReadSequenceXML(KSystem::KXMLDocument *pElement, int nType) override;
    int WriteSequenceXML(KSystem::KXMLDocument *pElement, int nType) override;
    void GetMatrixAt(K3DMatrix &m, double frame) override;
    int AllocateSequence(int32_t nFirstFrame, int32_t nCount) override;
    int SetSequenceMatrix(int32_t nFrame, const K3DMatrix &m) override;
    Sequencer *Duplicate() override;

    bool IsBaked() const { return m_samples.m_fBaked; }
    const K3DComposerSamples<K3DMatrix> &GetSamples() const { return m_samples; }

protected:
    K3DComposerValueList<K3DMatrix> m_values;
    K3DComposerSamples<K3DMatrix> m_samples;
};

class NSL_EXPORT K3DSceneComposer::RotationSequencer : public K3DSceneComposer::Sequencer
{
    NSL_DECLARE_RUNTIME_CLASS(RotationSequencer)

public:
    RotationSequencer();
    RotationSequencer(const RotationSequencer &sequencer) = default;
    virtual ~RotationSequencer();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void InsertKeyframe(int nPosition, const KeyframeRecord &record) override;
    void RemoveKeyframe(int nIndex) override;
    void PrepareSequence() override;
    int ReadSequenceXML(KSystem::KXMLDocument *pElement, int nType) override;
    int WriteSequenceXML(KSystem::KXMLDocument *pElement, int nType) override;
    void GetMatrixAt(K3DMatrix &m, double frame) override;
    int AllocateSequence(int32_t nFirstFrame, int32_t nCount) override;
    int SetSequenceMatrix(int32_t nFrame, const K3DMatrix &m) override;
    Sequencer *Duplicate() override;

    bool IsBaked() const { return m_samples.m_fBaked; }
    const K3DComposerSamples<K3DQuaternion> &GetSamples() const { return m_samples; }
    // The rotation matrix of a quaternion (not normalised).
    static K3DMatrix MatrixOf(const K3DQuaternion &q);

protected:
    K3DComposerValueList<K3DQuaternion> m_values;
    K3DComposerSamples<K3DQuaternion> m_samples;
};

class NSL_EXPORT K3DSceneComposer::VectorSequencer : public K3DSceneComposer::Sequencer
{
    NSL_DECLARE_RUNTIME_CLASS(VectorSequencer)

public:
    VectorSequencer();
    VectorSequencer(const VectorSequencer &sequencer) = default;
    virtual ~VectorSequencer();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void InsertKeyframe(int nPosition, const KeyframeRecord &record) override;
    void RemoveKeyframe(int nIndex) override;
    void PrepareSequence() override;
    int ReadSequenceXML(KSystem::KXMLDocument *pElement, int nType) override;
    int WriteSequenceXML(KSystem::KXMLDocument *pElement, int nType) override;
    void GetVectorAt(K3DVector &v, double frame) override;
    int AllocateSequence(int32_t nFirstFrame, int32_t nCount) override;
    int SetSequenceVector(int32_t nFrame, const K3DVector &v) override;
    Sequencer *Duplicate() override;
    // Samples the pairs of keyframes first .. last into the baked list.
    virtual void BakeSpline(int nFirst, int nLast);

    bool IsBaked() const { return m_samples.m_fBaked; }
    const K3DComposerSamples<K3DVector> &GetSamples() const { return m_samples; }
    int GetValueCount() const { return (int)m_values.m_values.GetLength(); }

protected:
    bool HasHandles() const override { return m_nInterpolation == kindBezier; }
    // The value of keyframe k (index 3k under kind 4), and the Bezier
    // segment of the pair (k − 1, k) at t under kind 4.
    auto ValueOf()
    {
        return [this](int k) { return m_values.Get(m_nInterpolation == kindBezier ? 3 * k : k); };
    }
    auto BezierOf()
    {
        return [this](int k, double t, K3DVector &out) {
            if (m_nInterpolation != kindBezier)
                return false;
            const K3DVector p0 = m_values.Get(3 * (k - 1)), p1 = m_values.Get(3 * (k - 1) + 1);
            const K3DVector p2 = m_values.Get(3 * k - 1), p3 = m_values.Get(3 * k);
            const double u = 1 - t, a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
            out = K3DVector(a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y,
                            a * p0.z + b * p1.z + c * p2.z + d * p3.z);
            return true;
        };
    }

    K3DComposerValueList<K3DVector> m_values;
    K3DComposerSamples<K3DVector> m_samples;
};

class NSL_EXPORT K3DSceneComposer::ScalarSequencer : public K3DSceneComposer::Sequencer
{
    NSL_DECLARE_RUNTIME_CLASS(ScalarSequencer)

public:
    ScalarSequencer();
    ScalarSequencer(const ScalarSequencer &sequencer) = default;
    virtual ~ScalarSequencer();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    void InsertKeyframe(int nPosition, const KeyframeRecord &record) override;
    void RemoveKeyframe(int nIndex) override;
    void PrepareSequence() override;
    int ReadSequenceXML(KSystem::KXMLDocument *pElement, int nType) override;
    int WriteSequenceXML(KSystem::KXMLDocument *pElement, int nType) override;
    double GetRealAt(double frame) override;
    int AllocateSequence(int32_t nFirstFrame, int32_t nCount) override;
    int SetSequenceReal(int32_t nFrame, double r) override;
    Sequencer *Duplicate() override;

    bool IsBaked() const { return m_samples.m_fBaked; }
    const K3DComposerSamples<double> &GetSamples() const { return m_samples; }

protected:
    // GetRealAt without baked samples: bakes, else evaluates the keyframes.
    double GetRealUnbaked(double frame);

    K3DComposerValueList<double> m_values;
    K3DComposerSamples<double> m_samples;
};

class NSL_EXPORT K3DSceneComposer::IntegerSequencer : public K3DSceneComposer::Sequencer
{
    NSL_DECLARE_RUNTIME_CLASS(IntegerSequencer)

public:
    IntegerSequencer();
    IntegerSequencer(const IntegerSequencer &sequencer) = default;
    virtual ~IntegerSequencer();

    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void InsertKeyframe(int nPosition, const KeyframeRecord &record) override;
    void RemoveKeyframe(int nIndex) override;
    int32_t GetIntegerAt(double frame) override;
    Sequencer *Duplicate() override;

protected:
    K3DComposerValueList<int32_t> m_values;
};

class NSL_EXPORT K3DSceneComposer::BooleanSequencer : public K3DSceneComposer::Sequencer
{
    NSL_DECLARE_RUNTIME_CLASS(BooleanSequencer)

public:
    BooleanSequencer();
    BooleanSequencer(const BooleanSequencer &sequencer) = default;
    virtual ~BooleanSequencer();

    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    void InsertKeyframe(int nPosition, const KeyframeRecord &record) override;
    void RemoveKeyframe(int nIndex) override;
    bool GetBoolAt(double frame) override;
    Sequencer *Duplicate() override;

protected:
    K3DComposerValueList<uint8_t> m_values;
};

class NSL_EXPORT K3DSceneComposer::VectorXSequencer : public K3DSceneComposer::Sequencer
{
    NSL_DECLARE_RUNTIME_CLASS(VectorXSequencer)

public:
    // 16, 4 or 2 components (other counts are taken as 16).
    explicit VectorXSequencer(uint32_t nComponents);
    VectorXSequencer(const VectorXSequencer &sequencer) = default;
    virtual ~VectorXSequencer();

    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    void InsertKeyframe(int nPosition, const KeyframeRecord &record) override;
    void RemoveKeyframe(int nIndex) override;
    uint32_t GetDataAt(void *pBuffer, uint32_t nSize, double frame) override;
    Sequencer *Duplicate() override;

    uint32_t GetComponentCount() const { return m_nComponents; }

protected:
    struct Value
    {
        double m_v[16];
    };

    uint32_t m_nComponents;
    K3DComposerValueList<Value> m_values;
};

class NSL_EXPORT K3DSceneComposer::CommandSequencer : public K3DSceneComposer::Sequencer
{
    NSL_DECLARE_RUNTIME_CLASS(CommandSequencer)

public:
    CommandSequencer();
    CommandSequencer(const CommandSequencer &sequencer);
    virtual ~CommandSequencer();

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    void InsertKeyframe(int nPosition, const KeyframeRecord &record) override;
    void RemoveKeyframe(int nIndex) override;
    const wchar_t *GetStringAt(double frame, int nMode) override;
    Sequencer *Duplicate() override;

protected:
    KSystem::KString m_default;
    KSystem::KObjectArray<KSystem::KString> m_values;
    int32_t m_nLastFired;
    KSystem::KString m_accumulated;
};

// Pose values by keyframe: each keyframe keeps its value text and the parsed
// value.  Poses the owner's pose library does not name are copied into the
// sequencer's own stock under made-up names ("$<XXXXXXXX>"), which the
// keyframe texts then carry; the stock travels in the "pose_stock" child.
class NSL_EXPORT K3DSceneComposer::PoseSequencer : public K3DSceneComposer::Sequencer
{
    NSL_DECLARE_RUNTIME_CLASS(PoseSequencer)

public:
    PoseSequencer();
    PoseSequencer(const PoseSequencer &sequencer);
    virtual ~PoseSequencer();

    // Index -1 (or out of range): the default, whose text is null.
    const wchar_t *GetParameterString(int nIndex) override;
    void GetParameterPose(PoseValue &value, int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    void SetParameterPose(int nIndex, const PoseValue &value) override;
    void InsertKeyframe(int nPosition, const KeyframeRecord &record) override;
    void RemoveKeyframe(int nIndex) override;
    int ReadXML(KSystem::KXMLDocument *pElement, int nType) override;
    int WriteXML(KSystem::KXMLDocument *pElement, int nType, uint32_t nFlags) override;
    void GetPoseAt(PoseValue &value, double frame) override;
    void AttachOwner(ParameterProperty *pOwner) override;
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;
    Sequencer *Duplicate() override;
    // A pose value text with its names looked up in the stock.
    virtual void ParsePoseValue(PoseValue &value, const wchar_t *pwszText);

    K3DModelPoseLibrary &GetStock() { return m_stock; }

    // The pose stored under exactly the name in the stock of the first pose
    // sequencer of the list that has one; null when none.
    static K3DModelPose *FindInStocks(const KSystem::KObjectArray<Sequencer> &sequencers, const wchar_t *pwszName);
    // The stock name of the pose in the first pose sequencer of the list
    // whose stock holds it; false when none does.
    static bool NameInStocks(const KSystem::KObjectArray<Sequencer> &sequencers, KSystem::KString &strName,
                             const K3DModelPose *pPose);

protected:
    // Removes every stock pose whose name is no keyframe's text.
    void CleanStock();
    // A new empty stock pose under a name no stock pose has; null when
    // memory runs out.
    K3DModelPose *NewStockPose(KSystem::KString &strName);
    // Whether a keyframe other than the one at the index carries the text.
    bool IsTextUsedElsewhere(const wchar_t *pwszText, int nIndex);
    // Removes the stock pose named by the text unless a keyframe other than
    // the one at the index still carries it (its value points at the pose).
    void ReleaseStockPose(const wchar_t *pwszText, int nIndex);
    KSystem::KString *TextAt(int nIndex);

    PoseValue m_default;
    KSystem::KObjectArray<KSystem::KString> m_texts;
    KSystem::KArray<PoseValue> m_values;
    K3DModelPoseLibrary m_stock;
    KSystem::KSmartReference<K3DModelPoseLibrary> m_ownerLibrary;
    // Draws the stock names.
    KovaraCL::KCLRandomizer m_random;
};

} // namespace KovaraGL
