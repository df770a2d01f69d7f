// The typed keyframe sequencers: values, baking, evaluation and the
// sequence texts.
#include "threed/composer/k3d_composer_typed_sequencers.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/composer/k3d_composer_limits.h"
#include "threed/composer/k3d_composer_parameter.h"
#include "threed/math/k3d_key_spline.h"

#include <cmath>
#include <cstring>
#include <cwchar>
#include <vector>

// Keeps the values of keyframes for each value type and answers the value at a frame. Matrix,
// rotation, vector and scalar sequencers can bake: PrepareSequence allocates a sample for each
// frame of the keyframes' span, BakePairs fills them, and reads then use the samples. Edits clear
// m_fBaked; vector and scalar reads bake again by themselves, while matrix and rotation reads
// evaluate the keyframes. The other sequencers look up the segment on each read. The value lists
// must stay in step with m_keyframes, so inserts and removals change both.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::MatrixSequencer, KovaraGL::K3DSceneComposer::Sequencer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::RotationSequencer, KovaraGL::K3DSceneComposer::Sequencer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::VectorSequencer, KovaraGL::K3DSceneComposer::Sequencer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ScalarSequencer, KovaraGL::K3DSceneComposer::Sequencer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::IntegerSequencer, KovaraGL::K3DSceneComposer::Sequencer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::BooleanSequencer, KovaraGL::K3DSceneComposer::Sequencer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::VectorXSequencer, KovaraGL::K3DSceneComposer::Sequencer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::CommandSequencer, KovaraGL::K3DSceneComposer::Sequencer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::PoseSequencer, KovaraGL::K3DSceneComposer::Sequencer)

namespace KovaraGL {

// Drops the old samples first, so a refused request leaves nothing baked. Refused are a count
// below 1 or above k3dComposerMaxSamples, a first frame outside 32 bits and a list too large in
// bytes. On success m_fBaked is true although no sample has been computed yet, so the caller must
// fill the list before it is read.
template <class V> bool K3DComposerSamples<V>::Allocate(int64_t nFirst, int64_t nCount)
{
    Drop();
    if (nCount <= 0 || nCount > k3dComposerMaxSamples || nFirst < INT32_MIN || nFirst > INT32_MAX)
        return false;
    // The product is formed in 64 bits; in 32 bits it could wrap and pass the test.
    if ((uint64_t)nCount * sizeof(V) > 0x7FFFFFFFu || m_samples.Resize((uint32_t)nCount) != 0)
        return false;
    m_nFirstFrame = (int32_t)nFirst;
    m_fBaked = true;
    return true;
}

namespace {

typedef K3DSceneComposer::KeyframeRecord Key;
typedef KSystem::KXMLDocument Element;

K3DMatrix Identity()
{
    return K3DMatrix(1.0, 1.0, 1.0);
}

// Blends element by element, so between two rotations the result is in general no rotation;
// RotationSequencer uses SlerpOf instead.
K3DMatrix Lerp(const K3DMatrix &a, const K3DMatrix &b, double t)
{
    return a * (1 - t) + b * t;
}

K3DVector Lerp(const K3DVector &a, const K3DVector &b, double t)
{
    return K3DVector(a.x * (1 - t) + b.x * t, a.y * (1 - t) + b.y * t, a.z * (1 - t) + b.z * t);
}

double Lerp(double a, double b, double t)
{
    return a * (1 - t) + b * t;
}

K3DVector Half(const K3DVector &a, const K3DVector &b)
{
    return Lerp(a, b, 0.5);
}

K3DQuaternion SlerpOf(const K3DQuaternion &a, const K3DQuaternion &b, double t)
{
    K3DQuaternion q;
    q.Slerp(a, b, t);
    return q;
}

// The eased position of frame f in the pair (k − 1, k); 1 for keyframes
// that share their frame.
// floor without the library call for frames inside the 32-bit range.
double FloorFrame(double frame)
{
    // The cast below is undefined outside the 32-bit range, and NaN fails both comparisons, so
    // these cases go to std::floor.
    if (!(frame > -2147483647.0 && frame < 2147483647.0))
        return std::floor(frame);
    // The cast cuts toward zero: −2.5 becomes −2, which lies above the frame, so one less gives
    // −3. For 2.5 the cast gives 2, which stands.
    const double f = (double)(int32_t)frame;
    return f > frame ? f - 1 : f;
}

// A frame number as a 32-bit frame, clamped (NaN gives 0).
int32_t ClampedFrame(double frame)
{
    // Only NaN differs from itself. It would fail both range tests below and reach the cast, which
    // is undefined for it.
    if (!(frame == frame))
        return 0;
    return frame <= -2147483648.0 ? INT32_MIN : frame >= 2147483647.0 ? INT32_MAX : (int32_t)frame;
}

// An empty text inserted into a keyframe text list at the position
// clamped to the list; its index, or -1 when memory runs out.
int InsertEmptyText(KSystem::KObjectArray<KSystem::KString> &texts, int nPosition)
{
    const uint32_t n = texts.GetLength();
    const uint32_t p = nPosition < 0 ? 0 : (uint32_t)nPosition > n ? n : (uint32_t)nPosition;
    KSystem::KString *pText = new KSystem::KString(L"");
    // The text is freed here when the insert fails; the −1 tells the caller that no slot was made.
    if (texts.InsertAt(p, pText) < 0)
    {
        delete pText;
        return -1;
    }
    return (int)p;
}

// Position of frame f between keyframes k − 1 and k, eased by the out speed of the first and the
// in speed of the second. For keyframes at 10 and 30, frame 15 gives x = 5 / 20 = 0.25 before
// easing. Keyframes on one frame give 1, which picks the later value and avoids a division by
// zero.
double PairT(const Key *pKeys, int k, int64_t f)
{
    const Key &a = pKeys[k - 1];
    const Key &b = pKeys[k];
    if (a.m_nFrame == b.m_nFrame)
        return 1.0;
    const double x = (double)(f - a.m_nFrame) / ((double)b.m_nFrame - a.m_nFrame);
    return K3DSceneComposer::Sequencer::Ease(x, a.m_rOutSpeed, b.m_rInSpeed);
}

// Samples every frame of the keyframes' span into the list, each by the
// first pair that reaches it; sample(k, f) gives frame f of pair k.
template <class V, class Sample>
void BakePairs(K3DComposerSamples<V> &samples, const Key *pKeys, int nFirst, int nLast, Sample sample)
{
    // With keyframes at 0, 10, 10, 20, pair 1 writes frames 0 to 10, pair 2 has nothing left to
    // write, and pair 3 writes 11 to 20. The later of two keyframes on one frame thus shows from
    // the next frame on. The samples must already cover these frames, since the index is not
    // checked here.
    int64_t next = pKeys[nFirst].m_nFrame;
    for (int k = nFirst + 1; k <= nLast; ++k)
    {
        const int64_t end = pKeys[k].m_nFrame;
        for (int64_t f = next; f <= end; ++f)
            samples.m_samples[(uint32_t)(f - samples.m_nFirstFrame)] = sample(k, f);
        if (end >= next)
            next = end + 1;
    }
}

// The span of the keyframes in frames, in 64 bits.
int64_t SpanOf(const KSystem::KArray<Key> &keys)
{
    // Both ends count: keyframes at 10 and 20 span 11 frames. The list must not be empty; the
    // callers rule out fewer than two keyframes first.
    const uint32_t n = keys.GetLength();
    return (int64_t)keys[n - 1].m_nFrame - keys[0].m_nFrame + 1;
}

// The pair whose sample a frame is: the first keyframe at or after it
// (clamped to 1 .. n − 1).
int PairOfFrame(const KSystem::KArray<Key> &keys, int64_t f)
{
    // Picks the same pair as BakePairs, so that direct and baked values agree: with keyframes at
    // 0, 10, 10, 20, frame 10 gives pair 1 and frame 11 pair 3. The search starts at 1 because a
    // pair needs a keyframe before it.
    int lo = 1, hi = (int)keys.GetLength() - 1;
    while (lo < hi)
    {
        const int mid = (lo + hi) / 2;
        if (keys[(uint32_t)mid].m_nFrame >= f)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

int64_t ClampFrame(const KSystem::KArray<Key> &keys, int64_t f)
{
    // Outside the span the end values hold; an unclamped frame would give PairT a position below 0
    // or above 1.
    const int64_t a = keys[0].m_nFrame, b = keys[keys.GetLength() - 1].m_nFrame;
    return f < a ? a : f > b ? b : f;
}

// Spline runs: a run starts at keyframe k − 1 (after the keyframes that
// share its frame) and takes the following keyframes until one shares the
// previous knot's frame, up to and including the first corner.
void RunFrom(const Key *pKeys, int k, int nLast, int &nRunFirst, int &nRunLast)
{
    // Skips pairs of zero length, so the run starts at the last of the keyframes that share a
    // frame.
    int s = k;
    while (s <= nLast && pKeys[s].m_nFrame == pKeys[s - 1].m_nFrame)
        ++s;
    nRunFirst = s - 1;
    nRunLast = nRunFirst;
    // With four keyframes and a corner on keyframe 2, pair 1 gives the run 0 to 2 and pair 3 the
    // run 2 to 3. The corner ends one run and starts the next, so the curve passes through it and
    // may bend there. Two knots on one frame would give the spline an interval of zero length,
    // hence the break.
    for (int j = nRunFirst + 1; j <= nLast; ++j)
    {
        if (pKeys[j].m_nFrame == pKeys[nRunLast].m_nFrame)
            break;
        nRunLast = j;
        if ((pKeys[j].m_nFlags & Key::flagCorner) != 0)
            break;
    }
}

// The spline of a run for the two value kinds: vectors by the windowed
// form, scalars by one natural spline through all knots.
struct VectorRun
{
    K3DVectorSpline3 spline;
    void Fit(const std::vector<K3DVector> &values, const std::vector<double> &x)
    {
        FitVectorSpline3(spline, values.data(), x.data(), (uint32_t)x.size());
    }
    // The index counts segments from the run's first knot, and t is a frame position, not a
    // fraction, because the knots are fitted at their frame numbers.
    K3DVector Eval(uint32_t index, double t) const { return EvaluateVectorSegment3(spline, index, t); }
};

struct ScalarRun
{
    K3DSpline spline;
    void Fit(const std::vector<double> &values, const std::vector<double> &x)
    {
        FitNaturalSpline(spline, values.data(), x.data(), (uint32_t)x.size());
    }
    double Eval(uint32_t index, double t) const { return EvaluateSegment(spline, index, t); }
};

// The run of a spline sequence and its fitted spline, following the pairs
// in order.
template <class V, class Run> struct SplineRuns
{
    // Only the pointer to the keyframes is kept, so the object must not outlive them or stay in
    // use across an edit of the list.
    SplineRuns(const Key *pKeys, int nLast) : m_pKeys(pKeys), m_nLast(nLast) {}

    const Key *m_pKeys;
    int m_nLast;
    // −1 lies before pair 1, so the first Enter looks for a run.
    int m_nRunFirst = -1, m_nRunLast = -1;
    bool m_fFitted = false;
    Run m_run;

    // The bounds of the runs up to the one that holds pair k, not fitted.
    void Locate(int k)
    {
        // The bounds of a run depend on the corners and shared frames before it, so they are
        // followed from pair 1. The loop stops short of k; a run that only begins there is found
        // by Enter.
        for (int j = 1; j < k; ++j)
            if (j > m_nRunLast)
                RunFrom(m_pKeys, j, m_nLast, m_nRunFirst, m_nRunLast);
        m_fFitted = false;
    }
    // Makes the run of pair k current and fits it once; later pairs of the same run return at
    // once. Pairs must come in rising order, because a k that lies before the current run is not
    // noticed.
    template <class Value> void Enter(int k, Value value)
    {
        if (k <= m_nRunLast && m_fFitted)
            return;
        // After Locate the bounds may already hold pair k with no spline fitted; then only the fit
        // below is done.
        if (k > m_nRunLast)
            RunFrom(m_pKeys, k, m_nLast, m_nRunFirst, m_nRunLast);
        m_fFitted = true;
        std::vector<V> values;
        std::vector<double> x;
        for (int j = m_nRunFirst; j <= m_nRunLast; ++j)
        {
            values.push_back(value(j));
            x.push_back(m_pKeys[j].m_nFrame);
        }
        m_run.Fit(values, x);
    }
    V Sample(int k, double t, const V &vAtKey) const
    {
        // Such a pair has no segment in the spline, and the unsigned index below would wrap.
        if (k <= m_nRunFirst)
            return vAtKey; // a pair sharing its frame
        // Easing moves the position along the frames, not the value itself: t = 0.25 between
        // frames 10 and 30 reads the curve at 15. In a run that starts at keyframe 2, pair 4 is
        // segment 4 − 1 − 2 = 1.
        const double pos = t * m_pKeys[k].m_nFrame + (1 - t) * m_pKeys[k - 1].m_nFrame;
        return m_run.Eval((uint32_t)(k - 1 - m_nRunFirst), pos);
    }
};

// Appends a sample text and " / ", growing the text by half again.
void AppendPiece(KSystem::KString &strText, const KSystem::KString &strPiece)
{
    // The 3 is the length of the separator added below.
    Element::ReserveFor(strText, strPiece.GetLength() + 3);
    strText += strPiece;
    strText.AppendText(L" / ");
}

// The pieces of a sequence text up to each "/", at most nCount of them.
template <class Parse> void ReadPieces(Element *pElement, int64_t nCount, Parse parse)
{
    KSystem::KString *pText = pElement->GetText();
    if (pText == nullptr)
        return;
    const wchar_t *p = ComposerText(*pText);
    for (int64_t i = 0; i < nCount && *p != 0; ++i)
    {
        // The last piece may lack a slash and then runs to the end of the text. A piece that
        // cannot be parsed still uses up its index, so the pieces after it stay on their own
        // frames.
        const wchar_t *pEnd = wcschr(p, L'/');
        KSystem::KString strPiece(p, pEnd != nullptr ? (int)(pEnd - p) : -1);
        parse((uint32_t)i, ComposerText(strPiece));
        if (pEnd == nullptr)
            break;
        p = pEnd + 1;
    }
}

// "duration" and "first_frame"; false (the samples dropped) when the count
// is 0 or cannot be had.
template <class V> bool ReadSequenceHeader(Element *pElement, K3DComposerSamples<V> &samples, int64_t &nCount)
{
    // A missing duration reads as 0, which Allocate refuses after it has dropped the old samples.
    nCount = pElement->GetAttrInteger(L"duration", 0);
    const int64_t nFirst = pElement->GetAttrInteger(L"first_frame", 0);
    return samples.Allocate(nFirst, nCount);
}

template <class V, class Format>
int WriteSamples(Element *pElement, const K3DComposerSamples<V> &samples, Format format)
{
    // An unbaked sequence leaves the element untouched and still counts as success.
    if (!samples.m_fBaked)
        return 0;
    pElement->SetAttrInteger(L"duration", samples.m_samples.GetLength());
    pElement->SetAttrInteger(L"first_frame", samples.m_nFirstFrame);
    KSystem::KString strText, strPiece;
    for (uint32_t i = 0; i < samples.m_samples.GetLength(); ++i)
    {
        format(strPiece, samples.m_samples[i]);
        AppendPiece(strText, strPiece);
    }
    pElement->SetText(ComposerText(strText));
    return 0;
}

void FormatMatrix(KSystem::KString &str, const K3DMatrix &m)
{
    str.Format(L"%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f", m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21,
               m.m22);
}

bool ParseMatrix(const wchar_t *pwszText, K3DMatrix &m)
{
    double v[9];
    // With fewer than nine numbers m keeps what it held.
    if (K3DSceneComposer::Parameter::ReadValueNumbers(pwszText, v, 9) != 9)
        return false;
    m = K3DMatrix(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    return true;
}

template <class V> void InsertValue(KSystem::KArray<V> &values, int nPosition, const V &value)
{
    // A negative position goes to the front and one past the end to the back, so the index given
    // to InsertAt lies within the list or right behind it.
    const uint32_t n = values.GetLength();
    const uint32_t p = nPosition < 0 ? 0 : (uint32_t)nPosition > n ? n : (uint32_t)nPosition;
    values.InsertAt(p, value);
}

template <class V> void RemoveValue(KSystem::KArray<V> &values, int nIndex, uint32_t nCount = 1)
{
    if (nIndex < 0 || (uint32_t)nIndex >= values.GetLength())
        return;
    // Cuts the count at the end of the list: of 8 values, removing 3 from index 6 takes 2.
    const uint32_t nLeft = values.GetLength() - (uint32_t)nIndex;
    values.RemoveBetween((uint32_t)nIndex, nCount < nLeft ? nCount : nLeft);
}

} // namespace

// Matrix ------------------------------------------------------------------------

K3DSceneComposer::MatrixSequencer::MatrixSequencer() : m_values(Identity()) {}
K3DSceneComposer::MatrixSequencer::~MatrixSequencer() {}

void K3DSceneComposer::MatrixSequencer::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    m = m_values.Get(nIndex);
}

void K3DSceneComposer::MatrixSequencer::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (m_values.Set(nIndex, m))
        m_samples.m_fBaked = false;
}

void K3DSceneComposer::MatrixSequencer::InsertKeyframe(int nPosition, const KeyframeRecord &record)
{
    Sequencer::InsertKeyframe(nPosition, record);
    // The new keyframe starts as identity. Without this insert the values behind it would belong
    // to the wrong keyframes.
    InsertValue(m_values.m_values, nPosition, Identity());
    // Clearing the flag is enough to keep old samples from being read; the list itself is replaced
    // by the next Allocate.
    m_samples.m_fBaked = false;
}

void K3DSceneComposer::MatrixSequencer::RemoveKeyframe(int nIndex)
{
    Sequencer::RemoveKeyframe(nIndex);
    RemoveValue(m_values.m_values, nIndex);
    m_samples.m_fBaked = false;
}

void K3DSceneComposer::MatrixSequencer::PrepareSequence()
{
    const int n = (int)m_keyframes.GetLength();
    // The count is tested first, because m_keyframes[0] and SpanOf need keyframes to exist.
    if (n < 2 || !m_samples.Allocate(m_keyframes[0].m_nFrame, SpanOf(m_keyframes)))
    {
        m_samples.Drop();
        return;
    }
    BakePairs(m_samples, m_keyframes.GetBuffer(), 0, n - 1, [&](int k, int64_t f) {
        return Lerp(m_values.Get(k - 1), m_values.Get(k), PairT(m_keyframes.GetBuffer(), k, f));
    });
}

void K3DSceneComposer::MatrixSequencer::GetMatrixAt(K3DMatrix &m, double frame)
{
    // Matrices are read at the nearest whole frame and not blended between samples: 12.4 reads
    // frame 12, 12.5 reads frame 13.
    const double f = std::floor(frame + 0.5);
    if (m_samples.m_fBaked)
    {
        m = m_samples.AtFrame(f);
        return;
    }
    double t;
    const int i = GetSegmentAt(t, ClampedFrame(f));
    // At t = 0 the first matrix alone is the answer. A segment index at or past the keyframe count
    // ends in the default.
    if (i + 1 < (int)m_keyframes.GetLength() && t != 0)
        m = Lerp(m_values.Get(i), m_values.Get(i + 1), t);
    else if (i < (int)m_keyframes.GetLength())
        m = m_values.Get(i);
    else
        m = m_values.m_default;
}

int K3DSceneComposer::MatrixSequencer::ReadSequenceXML(Element *pElement, int)
{
    int64_t nCount;
    if (pElement == nullptr || !ReadSequenceHeader(pElement, m_samples, nCount))
        return 0;
    ReadPieces(pElement, nCount,
               [&](uint32_t i, const wchar_t *pwszPiece) { ParseMatrix(pwszPiece, m_samples.m_samples[i]); });
    return 0;
}

int K3DSceneComposer::MatrixSequencer::WriteSequenceXML(Element *pElement, int)
{
    return pElement == nullptr ? 1 : WriteSamples(pElement, m_samples, FormatMatrix);
}

int K3DSceneComposer::MatrixSequencer::AllocateSequence(int32_t nFirstFrame, int32_t nCount)
{
    // Turns Allocate's true into 0 for success. The sequence counts as baked from then on, and
    // SetSequenceMatrix fills it frame by frame.
    return m_samples.Allocate(nFirstFrame, nCount) ? 0 : 1;
}

int K3DSceneComposer::MatrixSequencer::SetSequenceMatrix(int32_t nFrame, const K3DMatrix &m)
{
    return m_samples.Store(nFrame, m);
}

K3DSceneComposer::Sequencer *K3DSceneComposer::MatrixSequencer::Duplicate()
{
    return new MatrixSequencer(*this);
}

// Rotation ------------------------------------------------------------------------

K3DSceneComposer::RotationSequencer::RotationSequencer() : m_values(K3DQuaternion(1, 0, 0, 0)) {}
K3DSceneComposer::RotationSequencer::~RotationSequencer() {}

// Expects a unit quaternion: the terms are squares and products, so one of length 2 would scale
// the matrix by 4. A quarter turn about z, with w and z both √0.5, gives w² − z² = 0 in the first
// two diagonal places, −1 beside the first and 1 below it.
K3DMatrix K3DSceneComposer::RotationSequencer::MatrixOf(const K3DQuaternion &q)
{
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    return K3DMatrix(w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
                     w * w - x * x + y * y - z * z, 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
                     w * w - x * x - y * y + z * z);
}

void K3DSceneComposer::RotationSequencer::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    m = MatrixOf(m_values.Get(nIndex));
}

void K3DSceneComposer::RotationSequencer::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    // The matrix is kept as a quaternion, and GetParameterMatrix builds a new matrix from that, so
    // a matrix that is no pure rotation does not come back as it was set.
    K3DQuaternion q;
    q.FromMatrix(m);
    if (m_values.Set(nIndex, q))
        m_samples.m_fBaked = false;
}

void K3DSceneComposer::RotationSequencer::InsertKeyframe(int nPosition, const KeyframeRecord &record)
{
    Sequencer::InsertKeyframe(nPosition, record);
    InsertValue(m_values.m_values, nPosition, K3DQuaternion(1, 0, 0, 0));
    m_samples.m_fBaked = false;
}

void K3DSceneComposer::RotationSequencer::RemoveKeyframe(int nIndex)
{
    Sequencer::RemoveKeyframe(nIndex);
    RemoveValue(m_values.m_values, nIndex);
    m_samples.m_fBaked = false;
}

void K3DSceneComposer::RotationSequencer::PrepareSequence()
{
    const int n = (int)m_keyframes.GetLength();
    if (n < 2 || !m_samples.Allocate(m_keyframes[0].m_nFrame, SpanOf(m_keyframes)))
    {
        m_samples.Drop();
        return;
    }
    BakePairs(m_samples, m_keyframes.GetBuffer(), 0, n - 1, [&](int k, int64_t f) {
        return SlerpOf(m_values.Get(k - 1), m_values.Get(k), PairT(m_keyframes.GetBuffer(), k, f));
    });
}

void K3DSceneComposer::RotationSequencer::GetMatrixAt(K3DMatrix &m, double frame)
{
    K3DQuaternion q;
    if (m_samples.m_fBaked)
    {
        const K3DQuaternion *pA, *pB;
        double x;
        m_samples.PairAtFrame(frame, pA, pB, x);
        q = *pA * (1 - x) + *pB * x;
        // The straight blend is shorter than 1: halfway between samples a quarter turn apart its
        // length is cos 22.5° = 0.924, and MatrixOf would shrink the matrix by the square of that,
        // 0.854.
        q.Normalize();
    }
    else
    {
        double t;
        // Without samples the frame is rounded first, so the rotation moves in whole frames here,
        // while baked reads blend between two samples.
        const int i = GetSegmentAt(t, ClampedFrame(std::floor(frame + 0.5)));
        if (i + 1 < (int)m_keyframes.GetLength() && t != 0)
            q = SlerpOf(m_values.Get(i), m_values.Get(i + 1), t);
        else if (i < (int)m_keyframes.GetLength())
            q = m_values.Get(i);
        else
            q = m_values.m_default;
    }
    m = MatrixOf(q);
}

int K3DSceneComposer::RotationSequencer::ReadSequenceXML(Element *pElement, int)
{
    int64_t nCount;
    if (pElement == nullptr || !ReadSequenceHeader(pElement, m_samples, nCount))
        return 0;
    // The text holds matrices, as WriteSequenceXML writes them, so each piece is turned back into
    // a quaternion.
    ReadPieces(pElement, nCount, [&](uint32_t i, const wchar_t *pwszPiece) {
        K3DMatrix m;
        if (ParseMatrix(pwszPiece, m))
            m_samples.m_samples[i].FromMatrix(m);
    });
    return 0;
}

int K3DSceneComposer::RotationSequencer::WriteSequenceXML(Element *pElement, int)
{
    if (pElement == nullptr)
        return 1;
    return WriteSamples(pElement, m_samples,
                        [](KSystem::KString &str, const K3DQuaternion &q) { FormatMatrix(str, MatrixOf(q)); });
}

int K3DSceneComposer::RotationSequencer::AllocateSequence(int32_t nFirstFrame, int32_t nCount)
{
    return m_samples.Allocate(nFirstFrame, nCount) ? 0 : 1;
}

int K3DSceneComposer::RotationSequencer::SetSequenceMatrix(int32_t nFrame, const K3DMatrix &m)
{
    K3DQuaternion q;
    q.FromMatrix(m);
    return m_samples.Store(nFrame, q);
}

K3DSceneComposer::Sequencer *K3DSceneComposer::RotationSequencer::Duplicate()
{
    return new RotationSequencer(*this);
}

// Vector ------------------------------------------------------------------------

namespace {

// Samples of the vector and scalar sequencers: the pair of keyframe k at
// frame f by the kind (a spline run entered for kind 3 first; bezier (k, t,
// out) answers true where the class draws a Bezier segment).
template <class V, class Run, class Value, class Bez>
V SampleOf(const KSystem::KArray<Key> &keys, int nKind, SplineRuns<V, Run> &runs, Value value, Bez bezier, int k,
           int64_t f)
{
    const double t = PairT(keys.GetBuffer(), k, f);
    if (nKind == K3DSceneComposer::Sequencer::kindSpline)
    {
        // Sample reads the run that Enter made current, so Enter has to come first.
        runs.Enter(k, value);
        return runs.Sample(k, t, value(k));
    }
    V out;
    // When bezier answers false, kinds other than the spline end in the straight line below.
    if (bezier(k, t, out))
        return out;
    return Lerp(value(k - 1), value(k), t);
}

// The value at a frame of a sequence too long to bake: the samples of the
// two whole frames around it, computed from the keyframes.
template <class V, class Run, class Value, class Bez>
V DirectValue(const KSystem::KArray<Key> &keys, int nKind, Value value, Bez bezier, double fl, double x)
{
    // Each call finds and fits its run anew, starting from the first keyframe, which is costly;
    // callers come here only when the sequence could not be baked.
    auto sample = [&](int64_t f) {
        f = ClampFrame(keys, f);
        const int k = PairOfFrame(keys, f);
        SplineRuns<V, Run> runs(keys.GetBuffer(), (int)keys.GetLength() - 1);
        if (nKind == K3DSceneComposer::Sequencer::kindSpline)
            runs.Locate(k);
        return SampleOf(keys, nKind, runs, value, bezier, k, f);
    };
    // Frame 12.25 arrives as fl = 12 and x = 0.25 and gives 0.75 of sample 12 plus 0.25 of sample
    // 13. The next frame is formed in 64 bits and clamped afterwards, so the largest 32-bit frame
    // does not overflow.
    const int64_t f = ClampedFrame(fl);
    return Lerp(sample(f), sample(f + 1), x);
}

// Used for scalars, whose Bezier keyframes are therefore drawn as straight lines by SampleOf.
bool NoBezier(int, double, double &)
{
    return false;
}

} // namespace

K3DSceneComposer::VectorSequencer::VectorSequencer() : m_values(K3DVector()) {}
K3DSceneComposer::VectorSequencer::~VectorSequencer() {}

void K3DSceneComposer::VectorSequencer::GetParameterVector(K3DVector &v, int nIndex)
{
    v = m_values.Get(nIndex);
}

void K3DSceneComposer::VectorSequencer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (m_values.Set(nIndex, v))
        m_samples.m_fBaked = false;
}

void K3DSceneComposer::VectorSequencer::InsertKeyframe(int nPosition, const KeyframeRecord &record)
{
    // Taken before the base call adds its keyframe, so p below is a position in the old list.
    const int nBefore = (int)m_keyframes.GetLength();
    Sequencer::InsertKeyframe(nPosition, record);
    const int p = nPosition < 0 ? 0 : nPosition > nBefore ? nBefore : nPosition;
    KSystem::KArray<K3DVector> &v = m_values.m_values;
    const int nValues = (int)v.GetLength();
    if (m_nInterpolation == kindBezier)
    {
        // A Bezier keyframe k has three values from index 3k: its point and the two handles of the
        // segment to keyframe k + 1. An insert between two keyframes splits the segment from p − 1
        // to p.
        if (p >= 1 && 3 * p < nValues)
        {
            // Splits the old segment at its middle so the curve keeps its shape.
            const K3DVector p0 = v[3 * p - 3], p1 = v[3 * p - 2], p2 = v[3 * p - 1], p3 = v[3 * p];
            // De Casteljau's midpoints at t = 0.5. On one axis 0, 0, 8, 8 gives a = 0, b = 4, c =
            // 8, d = 2, e = 6 and mid = 4; the values become 0, 0, 2, 4, 6, 8, 8, two segments
            // that meet at 4 and draw the old curve.
            const K3DVector a = Half(p0, p1), b = Half(p1, p2), c = Half(p2, p3);
            const K3DVector d = Half(a, b), e = Half(b, c);
            const K3DVector mid = Half(d, e);
            v[3 * p - 2] = a;
            v[3 * p - 1] = d;
            v[3 * p] = mid;
            // The old point p3 was overwritten by mid, so it is put back behind the two new
            // handles. The three inserts make up one keyframe's share of values.
            InsertValue(v, 3 * p + 1, e);
            InsertValue(v, 3 * p + 2, c);
            InsertValue(v, 3 * p + 3, p3);
        }
        else
        {
            // At the front or the end there is no segment to split. The point and both handles
            // take the point now at this position, or a default vector when there is none.
            const K3DVector copy = 3 * p < nValues ? v[3 * p] : K3DVector();
            for (int i = 0; i < 3; ++i)
                InsertValue(v, 3 * p, copy);
        }
    }
    else
    {
        K3DVector value;
        if (p + 1 < nValues)
            value = Lerp(v[p], v[p + 1], 0.5);
        else if (p < nValues)
            value = v[p];
        InsertValue(v, p, value);
    }
    m_samples.m_fBaked = false;
}

void K3DSceneComposer::VectorSequencer::RemoveKeyframe(int nIndex)
{
    // Checked before the base call, which shortens the list; afterwards the last keyframe's index
    // would look out of range.
    if (nIndex < 0 || nIndex >= (int)m_keyframes.GetLength())
        return;
    Sequencer::RemoveKeyframe(nIndex);
    if (m_nInterpolation == kindBezier)
        RemoveValue(m_values.m_values, 3 * nIndex, 3);
    else
        RemoveValue(m_values.m_values, nIndex);
    m_samples.m_fBaked = false;
}

void K3DSceneComposer::VectorSequencer::PrepareSequence()
{
    const int n = (int)m_keyframes.GetLength();
    if (n < 2 || !m_samples.Allocate(m_keyframes[0].m_nFrame, SpanOf(m_keyframes)))
    {
        m_samples.Drop();
        return;
    }
    BakeSpline(0, n - 1);
}

void K3DSceneComposer::VectorSequencer::BakeSpline(int nFirst, int nLast)
{
    // Relies on the samples PrepareSequence has allocated; BakePairs does not check that they are
    // there.
    if (!m_samples.m_fBaked || nFirst < 0 || nLast >= (int)m_keyframes.GetLength() || nFirst >= nLast)
        return;
    SplineRuns<K3DVector, VectorRun> runs(m_keyframes.GetBuffer(), nLast);
    // SampleOf chooses the curve by m_nInterpolation, so this serves each kind of keyframe. The
    // runs object is carried through the pairs, so a spline run is fitted once and not per frame.
    BakePairs(m_samples, m_keyframes.GetBuffer(), nFirst, nLast, [&](int k, int64_t f) {
        return SampleOf(m_keyframes, m_nInterpolation, runs, ValueOf(), BezierOf(), k, f);
    });
}

void K3DSceneComposer::VectorSequencer::GetVectorAt(K3DVector &v, double frame)
{
    // The first read after an edit bakes the whole span, so a read can change m_samples. With
    // fewer than two keyframes or too long a span the flag stays false, and the next read tries
    // again.
    if (!m_samples.m_fBaked)
        PrepareSequence();
    if (m_samples.m_fBaked)
    {
        const K3DVector *pA, *pB;
        double x;
        m_samples.PairAtFrame(frame, pA, pB, x);
        v = Lerp(*pA, *pB, x);
        return;
    }
    const double fl = FloorFrame(frame);
    const double x = frame - fl;
    if (m_keyframes.GetLength() < 2)
    {
        v = m_values.m_default;
        return;
    }
    // A span too long to bake: the two frames' samples from the keyframes.
    v = DirectValue<K3DVector, VectorRun>(m_keyframes, m_nInterpolation, ValueOf(), BezierOf(), fl, x);
}

int K3DSceneComposer::VectorSequencer::ReadSequenceXML(Element *pElement, int)
{
    int64_t nCount;
    if (pElement == nullptr || !ReadSequenceHeader(pElement, m_samples, nCount))
        return 0;
    ReadPieces(pElement, nCount, [&](uint32_t i, const wchar_t *pwszPiece) {
        double v[3];
        if (Parameter::ReadValueNumbers(pwszPiece, v, 3) == 3)
            m_samples.m_samples[i] = K3DVector(v[0], v[1], v[2]);
    });
    return 0;
}

int K3DSceneComposer::VectorSequencer::WriteSequenceXML(Element *pElement, int)
{
    if (pElement == nullptr)
        return 1;
    return WriteSamples(pElement, m_samples, [](KSystem::KString &str, const K3DVector &v) {
        str.Format(L"%.6f %.6f %.6f", v.x, v.y, v.z);
    });
}

int K3DSceneComposer::VectorSequencer::AllocateSequence(int32_t nFirstFrame, int32_t nCount)
{
    return m_samples.Allocate(nFirstFrame, nCount) ? 0 : 1;
}

int K3DSceneComposer::VectorSequencer::SetSequenceVector(int32_t nFrame, const K3DVector &v)
{
    return m_samples.Store(nFrame, v);
}

K3DSceneComposer::Sequencer *K3DSceneComposer::VectorSequencer::Duplicate()
{
    return new VectorSequencer(*this);
}

// Scalar ------------------------------------------------------------------------

K3DSceneComposer::ScalarSequencer::ScalarSequencer() : m_values(0.0) {}
K3DSceneComposer::ScalarSequencer::~ScalarSequencer() {}

double K3DSceneComposer::ScalarSequencer::GetParameterReal(int nIndex)
{
    return m_values.Get(nIndex);
}

void K3DSceneComposer::ScalarSequencer::SetParameterReal(int nIndex, double r)
{
    if (m_values.Set(nIndex, r))
        m_samples.m_fBaked = false;
}

void K3DSceneComposer::ScalarSequencer::InsertKeyframe(int nPosition, const KeyframeRecord &record)
{
    Sequencer::InsertKeyframe(nPosition, record);
    InsertValue(m_values.m_values, nPosition, 0.0);
    m_samples.m_fBaked = false;
}

void K3DSceneComposer::ScalarSequencer::RemoveKeyframe(int nIndex)
{
    Sequencer::RemoveKeyframe(nIndex);
    RemoveValue(m_values.m_values, nIndex);
    m_samples.m_fBaked = false;
}

void K3DSceneComposer::ScalarSequencer::PrepareSequence()
{
    const int n = (int)m_keyframes.GetLength();
    if (n < 2 || !m_samples.Allocate(m_keyframes[0].m_nFrame, SpanOf(m_keyframes)))
    {
        m_samples.Drop();
        return;
    }
    auto value = [&](int k) { return m_values.Get(k); };
    SplineRuns<double, ScalarRun> runs(m_keyframes.GetBuffer(), n - 1);
    BakePairs(m_samples, m_keyframes.GetBuffer(), 0, n - 1,
              [&](int k, int64_t f) { return SampleOf(m_keyframes, m_nInterpolation, runs, value, NoBezier, k, f); });
}

// Playback reads baked samples once per parameter and frame, so the baked
// case stays a short leaf; baking and the keyframe evaluation live apart.
double K3DSceneComposer::ScalarSequencer::GetRealAt(double frame)
{
    if (!m_samples.m_fBaked)
        return GetRealUnbaked(frame);
    const double *pA, *pB;
    double x;
    m_samples.PairAtFrame(frame, pA, pB, x);
    return Lerp(*pA, *pB, x);
}

[[gnu::noinline]] double K3DSceneComposer::ScalarSequencer::GetRealUnbaked(double frame)
{
    PrepareSequence();
    // The flag is set now, so GetRealAt answers from the samples and does not come back here.
    if (m_samples.m_fBaked)
        return GetRealAt(frame);
    if (m_keyframes.GetLength() < 2)
        return m_values.m_default;
    const double fl = FloorFrame(frame);
    auto value = [&](int k) { return m_values.Get(k); };
    return DirectValue<double, ScalarRun>(m_keyframes, m_nInterpolation, value, NoBezier, fl, frame - fl);
}

int K3DSceneComposer::ScalarSequencer::ReadSequenceXML(Element *pElement, int)
{
    int64_t nCount;
    if (pElement == nullptr || !ReadSequenceHeader(pElement, m_samples, nCount))
        return 0;
    ReadPieces(pElement, nCount, [&](uint32_t i, const wchar_t *pwszPiece) {
        double r;
        if (Parameter::ReadValueNumbers(pwszPiece, &r, 1) == 1)
            m_samples.m_samples[i] = r;
    });
    return 0;
}

int K3DSceneComposer::ScalarSequencer::WriteSequenceXML(Element *pElement, int)
{
    if (pElement == nullptr)
        return 1;
    return WriteSamples(pElement, m_samples, [](KSystem::KString &str, double r) { str.SetNumber(r); });
}

int K3DSceneComposer::ScalarSequencer::AllocateSequence(int32_t nFirstFrame, int32_t nCount)
{
    return m_samples.Allocate(nFirstFrame, nCount) ? 0 : 1;
}

int K3DSceneComposer::ScalarSequencer::SetSequenceReal(int32_t nFrame, double r)
{
    return m_samples.Store(nFrame, r);
}

K3DSceneComposer::Sequencer *K3DSceneComposer::ScalarSequencer::Duplicate()
{
    return new ScalarSequencer(*this);
}

// Integer and boolean ----------------------------------------------------------------

K3DSceneComposer::IntegerSequencer::IntegerSequencer() : m_values(0) {}
K3DSceneComposer::IntegerSequencer::~IntegerSequencer() {}

int32_t K3DSceneComposer::IntegerSequencer::GetParameterInteger(int nIndex)
{
    return m_values.Get(nIndex);
}

void K3DSceneComposer::IntegerSequencer::SetParameterInteger(int nIndex, int32_t n)
{
    m_values.Set(nIndex, n);
}

void K3DSceneComposer::IntegerSequencer::InsertKeyframe(int nPosition, const KeyframeRecord &record)
{
    Sequencer::InsertKeyframe(nPosition, record);
    InsertValue(m_values.m_values, nPosition, 0);
}

void K3DSceneComposer::IntegerSequencer::RemoveKeyframe(int nIndex)
{
    Sequencer::RemoveKeyframe(nIndex);
    RemoveValue(m_values.m_values, nIndex);
}

int32_t K3DSceneComposer::IntegerSequencer::GetIntegerAt(double frame)
{
    double t;
    // Floors instead of rounding, so 12.9 still reads frame 12 and a value does not change ahead
    // of its frame. Integers are not blended, so t goes unused. An index past the keyframes is
    // passed on as −1, which no keyframe has.
    const int i = GetSegmentAt(t, ClampedFrame(FloorFrame(frame)));
    return m_values.Get(i < (int)m_keyframes.GetLength() ? i : -1);
}

K3DSceneComposer::Sequencer *K3DSceneComposer::IntegerSequencer::Duplicate()
{
    return new IntegerSequencer(*this);
}

K3DSceneComposer::BooleanSequencer::BooleanSequencer() : m_values(0) {}
K3DSceneComposer::BooleanSequencer::~BooleanSequencer() {}

bool K3DSceneComposer::BooleanSequencer::GetParameterBool(int nIndex)
{
    return m_values.Get(nIndex) != 0;
}

void K3DSceneComposer::BooleanSequencer::SetParameterBool(int nIndex, bool f)
{
    m_values.Set(nIndex, f ? 1 : 0);
}

void K3DSceneComposer::BooleanSequencer::InsertKeyframe(int nPosition, const KeyframeRecord &record)
{
    Sequencer::InsertKeyframe(nPosition, record);
    // The type is named because the literal 0 is an int while the list holds uint8_t, and
    // deduction would find two types for V.
    InsertValue<uint8_t>(m_values.m_values, nPosition, 0);
}

void K3DSceneComposer::BooleanSequencer::RemoveKeyframe(int nIndex)
{
    Sequencer::RemoveKeyframe(nIndex);
    RemoveValue(m_values.m_values, nIndex);
}

bool K3DSceneComposer::BooleanSequencer::GetBoolAt(double frame)
{
    double t;
    const int i = GetSegmentAt(t, ClampedFrame(FloorFrame(frame)));
    return m_values.Get(i < (int)m_keyframes.GetLength() ? i : -1) != 0;
}

K3DSceneComposer::Sequencer *K3DSceneComposer::BooleanSequencer::Duplicate()
{
    return new BooleanSequencer(*this);
}

// Data vector ------------------------------------------------------------------------

K3DSceneComposer::VectorXSequencer::VectorXSequencer(uint32_t nComponents)
    : m_nComponents(nComponents == 4 || nComponents == 2 ? nComponents : 16), m_values(Value{})
{}

K3DSceneComposer::VectorXSequencer::~VectorXSequencer() {}

uint32_t K3DSceneComposer::VectorXSequencer::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    // The size must match exactly: 2, 4 or 16 doubles are 16, 32 or 128 bytes. A return of 0 means
    // nothing was copied.
    if (pBuffer == nullptr || nSize != m_nComponents * sizeof(double))
        return 0;
    const Value v = m_values.Get(nIndex);
    memcpy(pBuffer, v.m_v, nSize);
    return nSize;
}

uint32_t K3DSceneComposer::VectorXSequencer::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (pData == nullptr || nSize != m_nComponents * sizeof(double))
        return 0;
    // Zeroed first, so components beyond m_nComponents hold a defined value when the struct is
    // stored.
    Value v{};
    memcpy(v.m_v, pData, nSize);
    m_values.Set(nIndex, v);
    return nSize;
}

void K3DSceneComposer::VectorXSequencer::InsertKeyframe(int nPosition, const KeyframeRecord &record)
{
    Sequencer::InsertKeyframe(nPosition, record);
    InsertValue(m_values.m_values, nPosition, Value{});
}

void K3DSceneComposer::VectorXSequencer::RemoveKeyframe(int nIndex)
{
    Sequencer::RemoveKeyframe(nIndex);
    RemoveValue(m_values.m_values, nIndex);
}

uint32_t K3DSceneComposer::VectorXSequencer::GetDataAt(void *pBuffer, uint32_t nSize, double frame)
{
    if (pBuffer == nullptr || nSize != m_nComponents * sizeof(double))
        return 0;
    double t;
    // Rounds by the current mode, ties to even by default: 2.5 reads frame 2 and 3.5 frame 4,
    // whereas MatrixSequencer reads 3 for 2.5. The step through float loses whole frames above 2
    // to the 24th: 16777217 reads 16777216.
    const int i = GetSegmentAt(t, ClampedFrame(std::nearbyint((double)(float)frame)));
    const int n = (int)m_keyframes.GetLength();
    Value v = i < n ? m_values.Get(i) : m_values.m_default;
    if (i + 1 < n && t != 0)
    {
        const Value b = m_values.Get(i + 1);
        for (uint32_t c = 0; c < m_nComponents; ++c)
            v.m_v[c] = Lerp(v.m_v[c], b.m_v[c], t);
    }
    memcpy(pBuffer, v.m_v, nSize);
    return nSize;
}

K3DSceneComposer::Sequencer *K3DSceneComposer::VectorXSequencer::Duplicate()
{
    return new VectorXSequencer(*this);
}

// Command ------------------------------------------------------------------------

K3DSceneComposer::CommandSequencer::CommandSequencer() : m_default(L""), m_nLastFired(-1) {}

K3DSceneComposer::CommandSequencer::CommandSequencer(const CommandSequencer &sequencer)
    : Sequencer(sequencer), m_default(sequencer.m_default), m_nLastFired(sequencer.m_nLastFired),
      m_accumulated(sequencer.m_accumulated)
{
    // The list holds pointers, so each text is copied into a new string, and a null slot stays
    // null to keep the indices. The last fired keyframe is copied as well, so the copy goes on
    // where its source stood.
    for (uint32_t i = 0; i < sequencer.m_values.GetLength(); ++i)
    {
        const KSystem::KString *pText = sequencer.m_values.GetAt(i);
        m_values.Add(pText != nullptr ? new KSystem::KString(*pText) : nullptr);
    }
}

K3DSceneComposer::CommandSequencer::~CommandSequencer() {}

const wchar_t *K3DSceneComposer::CommandSequencer::GetParameterString(int nIndex)
{
    // The pointer returned leads into the stored string and is good only until that text is
    // changed or removed.
    if (nIndex >= 0 && (uint32_t)nIndex < m_values.GetLength())
    {
        KSystem::KString *pText = m_values.GetAt((uint32_t)nIndex);
        return pText != nullptr ? ComposerText(*pText) : nullptr;
    }
    return ComposerText(m_default);
}

void K3DSceneComposer::CommandSequencer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex >= 0 && (uint32_t)nIndex < m_values.GetLength())
        m_values.SetAt((uint32_t)nIndex, new KSystem::KString(pwszText != nullptr ? pwszText : L""));
    else
        m_default = pwszText != nullptr ? pwszText : L"";
}

void K3DSceneComposer::CommandSequencer::InsertKeyframe(int nPosition, const KeyframeRecord &record)
{
    Sequencer::InsertKeyframe(nPosition, record);
    InsertEmptyText(m_values, nPosition);
}

void K3DSceneComposer::CommandSequencer::RemoveKeyframe(int nIndex)
{
    Sequencer::RemoveKeyframe(nIndex);
    if (nIndex >= 0 && (uint32_t)nIndex < m_values.GetLength())
        m_values.RemoveAt((uint32_t)nIndex, 1);
}

const wchar_t *K3DSceneComposer::CommandSequencer::GetStringAt(double frame, int nMode)
{
    const int32_t nFrame = ClampedFrame(FloorFrame(frame));
    double t;
    int d = GetSegmentAt(t, nFrame);
    const int n = (int)m_keyframes.GetLength();
    auto text = [&](int i) -> KSystem::KString * {
        return i >= 0 && i < n && (uint32_t)i < m_values.GetLength() ? m_values.GetAt((uint32_t)i) : nullptr;
    };
    if (m_nInterpolation == kindSelector)
    {
        KSystem::KString *pText = text(d);
        return d < n ? (pText != nullptr ? ComposerText(*pText) : nullptr) : ComposerText(m_default);
    }
    // Steps back to the last keyframe at or before the frame. Ahead of the first keyframe d
    // becomes −1, meaning none has been reached.
    if (d < n && m_keyframes[d].m_nFrame > nFrame)
        --d;
    if (nMode == modeJump || nMode == modeInitial)
    {
        // A jump does not run the commands it passes over: keyframes up to d count as fired, and
        // only one exactly on the frame gives its text.
        m_nLastFired = d;
        KSystem::KString *pText = text(d);
        if (d >= 0 && d < n && m_keyframes[d].m_nFrame == nFrame)
            return pText != nullptr ? ComposerText(*pText) : nullptr;
        return nullptr;
    }
    m_accumulated = L"";
    // In play, the keyframes passed since the last call fire together, so a skipped frame loses
    // none: with keyframe 1 fired last and d = 4, texts 2, 3 and 4 are joined. When play has gone
    // back, the loop is empty, and setting m_nLastFired back lets the later keyframes fire again.
    for (int i = m_nLastFired + 1; i <= d; ++i)
    {
        KSystem::KString *pText = text(i);
        if (pText == nullptr || pText->GetLength() == 0)
            continue;
        if (m_accumulated.GetLength() != 0 && m_accumulated.CharLastCodeAt(0) != L'\n')
            m_accumulated.AppendChar(L'\n');
        m_accumulated += *pText;
    }
    m_nLastFired = d;
    // The text lies in m_accumulated, which the next call in play clears.
    return ComposerText(m_accumulated);
}

K3DSceneComposer::Sequencer *K3DSceneComposer::CommandSequencer::Duplicate()
{
    return new CommandSequencer(*this);
}

// Pose ----------------------------------------------------------------------------

K3DSceneComposer::PoseSequencer::PoseSequencer() : m_default{}
{
    m_random.Randomize();
}

K3DSceneComposer::PoseSequencer::PoseSequencer(const PoseSequencer &sequencer)
    : Sequencer(sequencer), m_default(sequencer.m_default), m_values(sequencer.m_values), m_stock(sequencer.m_stock),
      m_random(sequencer.m_random)
{
    // Set before the values are parsed below, because ParsePoseValue turns to this library for
    // names the stock does not have.
    m_ownerLibrary = sequencer.m_ownerLibrary;
    for (uint32_t i = 0; i < sequencer.m_texts.GetLength(); ++i)
    {
        const KSystem::KString *pText = sequencer.m_texts.GetAt(i);
        m_texts.Add(new KSystem::KString(pText != nullptr ? *pText : KSystem::KString(L"")));
    }
    // The copied values point into the other stock: parsed again from the
    // texts into this one.
    for (uint32_t i = 0; i < m_values.GetLength() && i < m_texts.GetLength(); ++i)
        ParsePoseValue(m_values[i], ComposerText(*m_texts.GetAt(i)));
}

K3DSceneComposer::PoseSequencer::~PoseSequencer() {}

KSystem::KString *K3DSceneComposer::PoseSequencer::TextAt(int nIndex)
{
    return nIndex >= 0 && (uint32_t)nIndex < m_texts.GetLength() ? m_texts.GetAt((uint32_t)nIndex) : nullptr;
}

const wchar_t *K3DSceneComposer::PoseSequencer::GetParameterString(int nIndex)
{
    KSystem::KString *pText = TextAt(nIndex);
    // Null outside the list: the default pose is kept as a value only and has no text.
    return pText != nullptr ? ComposerText(*pText) : nullptr;
}

void K3DSceneComposer::PoseSequencer::GetParameterPose(PoseValue &value, int nIndex)
{
    value = nIndex >= 0 && (uint32_t)nIndex < m_values.GetLength() ? m_values[(uint32_t)nIndex] : m_default;
}

void K3DSceneComposer::PoseSequencer::ParsePoseValue(PoseValue &value, const wchar_t *pwszText)
{
    // The stock first, then the owner's library, whose poses keyframes name
    // as they stand.
    ParsePoseFields(
        value, pwszText,
        [](void *pContext, const wchar_t *pwszName) {
            PoseSequencer *pThis = static_cast<PoseSequencer *>(pContext);
            if (K3DModelPose *pPose = pThis->m_stock.GetPose(pwszName, true))
                return pPose;
            K3DModelPoseLibrary *pOwnerLibrary = pThis->m_ownerLibrary.Get();
            return pOwnerLibrary != nullptr ? pOwnerLibrary->GetPose(pwszName) : nullptr;
        },
        this);
}

void K3DSceneComposer::PoseSequencer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    const wchar_t *pwszNew = pwszText != nullptr ? pwszText : L"";
    KSystem::KString *pText = TextAt(nIndex);
    if (pText == nullptr || (uint32_t)nIndex >= m_values.GetLength())
    {
        // The default takes the name and weight only.
        PoseValue value;
        ParsePoseValue(value, pwszNew);
        m_default = PoseValue{value.m_pPoseA, nullptr, value.m_rWeightA, 0.0, 0.0};
        return;
    }
    // An unchanged text stops here, so the keyframe's stock pose is neither released nor rebuilt.
    if (wcscmp(ComposerText(*pText), pwszNew) == 0)
        return;
    PoseValue value;
    ParsePoseValue(value, pwszNew);
    // A blend, a weight or a pose of the own stock goes to SetParameterPose, which works out the
    // keyframe's text from the value. What is left is a bare name from the owner's library or one
    // not found at all; its text is kept, so AttachComposition can look it up again.
    if (value.m_pPoseB != nullptr || value.m_rWeightA != 0.0 ||
        (value.m_pPoseA != nullptr && m_stock.FindPose(value.m_pPoseA) >= 0))
    {
        SetParameterPose(nIndex, value);
        return;
    }
    // Comes before the text is replaced, because the old text is the name of the stock pose.
    ReleaseStockPose(ComposerText(*pText), nIndex);
    *pText = pwszNew;
    m_values[(uint32_t)nIndex] = value;
}

bool K3DSceneComposer::PoseSequencer::IsTextUsedElsewhere(const wchar_t *pwszText, int nIndex)
{
    // Compares whole texts and leaves out nIndex, so that a keyframe does not count as another
    // user of its own pose.
    for (uint32_t k = 0; pwszText != nullptr && k < m_texts.GetLength(); ++k)
        if ((int)k != nIndex && m_texts.GetAt(k) != nullptr && wcscmp(ComposerText(*m_texts.GetAt(k)), pwszText) == 0)
            return true;
    return false;
}

void K3DSceneComposer::PoseSequencer::ReleaseStockPose(const wchar_t *pwszText, int nIndex)
{
    // Keyframes with the same text share one stock pose, which goes only when the last of them
    // lets go. An empty text names no pose.
    if (pwszText != nullptr && pwszText[0] != 0 && !IsTextUsedElsewhere(pwszText, nIndex))
        m_stock.RemovePose(pwszText);
}

K3DModelPose *K3DSceneComposer::PoseSequencer::NewStockPose(KSystem::KString &strName)
{
    for (;;)
    {
        // Eight hexadecimal digits, so 42 gives $<0000002A>; a name already in the stock is drawn
        // again.
        strName.Format(L"$<%08X>", m_random.NextRandom(0));
        if (m_stock.GetPose(ComposerText(strName), true) == nullptr)
            break;
    }
    K3DModelPose *pPose = new K3DModelPose();
    // The stock holds the pose under the new name from here on. The caller must write that name
    // into the keyframe's text, or the next CleanStock removes the pose.
    if (m_stock.SetPose(ComposerText(strName), pPose) < 0)
        return nullptr;
    return pPose;
}

void K3DSceneComposer::PoseSequencer::SetParameterPose(int nIndex, const PoseValue &value)
{
    KSystem::KString *pText = TextAt(nIndex);
    if (pText == nullptr || (uint32_t)nIndex >= m_values.GetLength())
    {
        m_default = value;
        return;
    }
    // Without a pose A the text is emptied. A stock pose that no text names any more is dropped by
    // the next CleanStock.
    if (value.m_pPoseA == nullptr)
    {
        *pText = L"";
        m_values[(uint32_t)nIndex] = value;
        return;
    }
    K3DModelPoseLibrary *pOwnerLibrary = m_ownerLibrary.Get();
    const wchar_t *pwszOwnerName = pOwnerLibrary != nullptr ? pOwnerLibrary->GetPoseName(value.m_pPoseA) : nullptr;
    // Only a single pose can be kept by name; a blend of two has none.
    if (pwszOwnerName != nullptr && value.m_pPoseB == nullptr)
    {
        // A pose the owner's library names: the keyframe names it too.
        KSystem::KString strName(pwszOwnerName);
        ReleaseStockPose(ComposerText(*pText), nIndex);
        // A weight is written behind the name with three decimals, as in walk,0.250; weight 0
        // leaves the bare name.
        if (value.m_rWeightA == 0.0)
            *pText = strName;
        else
            pText->Format(L"%s,%.3f", ComposerText(strName), value.m_rWeightA);
        m_values[(uint32_t)nIndex] = value;
        return;
    }
    // Otherwise the pose is baked into the keyframe's stock pose: pose A's
    // data with pose B blended in.
    KSystem::KString strName = *pText;
    // A stock pose already under the keyframe's text is overwritten in place, so its name and
    // address stay the same; otherwise a new one is made and strName receives its name.
    K3DModelPose *pStockPose = pText->GetLength() != 0 ? m_stock.GetPose(ComposerText(*pText), true) : nullptr;
    if (pStockPose == nullptr)
        pStockPose = NewStockPose(strName);
    // Text and value are still unchanged at this point, so a failure leaves the keyframe as it
    // was.
    if (pStockPose == nullptr)
        return;
    if (value.m_pPoseB != nullptr)
        value.m_pPoseA->BlendPose(*value.m_pPoseB, value.m_rBlend, *pStockPose, value.m_rWeightB);
    else if (pStockPose != value.m_pPoseA)
        *pStockPose = *value.m_pPoseA;
    *pText = strName;
    // The blend is now part of the stock pose's data; storing pose B and its share as well would
    // apply them a second time.
    m_values[(uint32_t)nIndex] = PoseValue{pStockPose, nullptr, 0.0, 0.0, 0.0};
}

void K3DSceneComposer::PoseSequencer::InsertKeyframe(int nPosition, const KeyframeRecord &record)
{
    Sequencer::InsertKeyframe(nPosition, record);
    const int p = InsertEmptyText(m_texts, nPosition);
    // Texts and values share their indices, so a text whose value could not be inserted is taken
    // out again.
    if (p >= 0 && m_values.InsertAt((uint32_t)p, PoseValue{}) < 0)
        m_texts.RemoveAt((uint32_t)p, 1);
}

void K3DSceneComposer::PoseSequencer::RemoveKeyframe(int nIndex)
{
    Sequencer::RemoveKeyframe(nIndex);
    if (KSystem::KString *pText = TextAt(nIndex))
    {
        // Needs the text, which names the stock pose, so it comes before the removal.
        ReleaseStockPose(ComposerText(*pText), nIndex);
        m_texts.RemoveAt((uint32_t)nIndex, 1);
    }
    if (nIndex >= 0 && (uint32_t)nIndex < m_values.GetLength())
        m_values.RemoveAt((uint32_t)nIndex);
}

void K3DSceneComposer::PoseSequencer::CleanStock()
{
    // Runs from the end because a removal moves the poses behind it down. A pose without a name
    // matches no text and is removed too.
    for (int i = (int)m_stock.GetPoseCount() - 1; i >= 0; --i)
    {
        const wchar_t *pwszName = m_stock.GetPoseNameAt(i);
        bool fUsed = false;
        for (uint32_t k = 0; !fUsed && pwszName != nullptr && k < m_texts.GetLength(); ++k)
            fUsed = wcscmp(ComposerText(*m_texts.GetAt(k)), pwszName) == 0;
        if (!fUsed)
            m_stock.RemovePoseAt(i);
    }
}

int K3DSceneComposer::PoseSequencer::ReadXML(KSystem::KXMLDocument *pElement, int nType)
{
    if (pElement != nullptr)
        if (KSystem::KXMLDocument *pStock = pElement->GetChild(L"pose_stock"))
        {
            // The stock is replaced before the keyframes are read, so their texts can be resolved
            // against the new poses.
            m_stock.RemoveAllPoses();
            m_stock.ReadXML(pStock);
        }
    const int nResult = Sequencer::ReadXML(pElement, nType);
    // Only after the base read does m_texts hold the new keyframes; cleaning earlier would compare
    // the stock with the old ones and drop poses still needed.
    CleanStock();
    return nResult;
}

int K3DSceneComposer::PoseSequencer::WriteXML(KSystem::KXMLDocument *pElement, int nType, uint32_t nFlags)
{
    const int nResult = Sequencer::WriteXML(pElement, nType, nFlags);
    // Cleaned before the stock is written, so poses that no keyframe names are not saved.
    CleanStock();
    if (pElement != nullptr)
        if (KSystem::KXMLDocument *pStock = pElement->CreateNode())
        {
            pStock->SetTag(L"pose_stock");
            pElement->AddChildNode(pStock);
            m_stock.WriteXML(pStock);
        }
    return nResult;
}

void K3DSceneComposer::PoseSequencer::GetPoseAt(PoseValue &value, double frame)
{
    double t = 0;
    const int i = GetSegmentAt(t, ClampedFrame(FloorFrame(frame)));
    const int n = (int)m_values.GetLength();
    // The segment index may lie before the first value or at the last, so each neighbour is
    // checked on its own; for i = −1 only the first keyframe is found.
    const PoseValue *pP = i >= 0 && i < n ? &m_values[(uint32_t)i] : nullptr;
    const PoseValue *pQ = i + 1 >= 0 && i + 1 < n ? &m_values[(uint32_t)(i + 1)] : nullptr;
    if (pP != nullptr && pQ != nullptr && pP->m_pPoseA != nullptr && pQ->m_pPoseA != nullptr)
    {
        value = PoseValue{pP->m_pPoseA, nullptr, pP->m_rWeightA, 0.0, 0.0};
        // The same pose on both sides needs no blend, only its weight moves: from 0.2 to 0.6 at t
        // = 0.25 it is 0.3.
        if (pP->m_pPoseA == pQ->m_pPoseA)
            value.m_rWeightA = pP->m_rWeightA + (pQ->m_rWeightA - pP->m_rWeightA) * t;
        else if (t != 0.0)
        {
            value.m_pPoseB = pQ->m_pPoseA;
            value.m_rWeightB = pQ->m_rWeightA;
            value.m_rBlend = t;
        }
        return;
    }
    // With a pose missing on one side, that side is passed on as null together with t, so the
    // reader can tell a half-filled segment from a plain pose.
    value = PoseValue{pP != nullptr ? pP->m_pPoseA : nullptr, pQ != nullptr ? pQ->m_pPoseA : nullptr,
                      pP != nullptr ? pP->m_rWeightA : 0.0, pQ != nullptr ? pQ->m_rWeightA : 0.0, t};
}

void K3DSceneComposer::PoseSequencer::AttachOwner(ParameterProperty *pOwner)
{
    m_ownerLibrary = pOwner != nullptr ? pOwner->GetPoseLibrary() : nullptr;
}

uint32_t K3DSceneComposer::PoseSequencer::AttachComposition(KSystem::KObject *, KSystem::KObject *, uint32_t nMask)
{
    if ((nMask & 1) == 0)
        return 0;
    // Stock poses get their tracks prepared first. The search by name after it also covers poses
    // from the owner's library, which are not in the stock, so they follow a library that
    // AttachOwner has exchanged.
    for (uint32_t i = 0; i < m_stock.GetPoseCount(); ++i)
        if (K3DModelPose *pPose = m_stock.GetPoseAt(i))
            pPose->PrepareTracks();
    // Keyframes whose pose left the stock find theirs again by name.
    for (uint32_t i = 0; i < m_values.GetLength() && i < m_texts.GetLength(); ++i)
        if (m_values[i].m_pPoseA == nullptr || m_stock.FindPose(m_values[i].m_pPoseA) < 0)
            ParsePoseValue(m_values[i], ComposerText(*m_texts.GetAt(i)));
    return 0;
}

K3DModelPose *K3DSceneComposer::PoseSequencer::FindInStocks(const KSystem::KObjectArray<Sequencer> &sequencers,
                                                            const wchar_t *pwszName)
{
    if (pwszName == nullptr)
        return nullptr;
    // The first pose sequencer in the list whose stock has the name wins. The runtime class is
    // tested before the cast, since the list mixes sequencer types.
    for (uint32_t i = 0; i < sequencers.GetLength(); ++i)
    {
        Sequencer *pSequencer = sequencers.GetAt(i);
        if (pSequencer == nullptr || !pSequencer->IsKindOf(&PoseSequencer::m_RuntimeClass))
            continue;
        if (K3DModelPose *pPose = static_cast<PoseSequencer *>(pSequencer)->m_stock.GetPose(pwszName, true))
            return pPose;
    }
    return nullptr;
}

bool K3DSceneComposer::PoseSequencer::NameInStocks(const KSystem::KObjectArray<Sequencer> &sequencers,
                                                   KSystem::KString &strName, const K3DModelPose *pPose)
{
    if (pPose == nullptr)
        return false;
    // The reverse of FindInStocks, from a pose to its name. strName is written only when a stock
    // holds the pose; otherwise it keeps its text.
    for (uint32_t i = 0; i < sequencers.GetLength(); ++i)
    {
        Sequencer *pSequencer = sequencers.GetAt(i);
        if (pSequencer == nullptr || !pSequencer->IsKindOf(&PoseSequencer::m_RuntimeClass))
            continue;
        if (const wchar_t *pwszName = static_cast<PoseSequencer *>(pSequencer)->m_stock.GetPoseName(pPose, true))
        {
            strName = pwszName;
            return true;
        }
    }
    return false;
}

K3DSceneComposer::Sequencer *K3DSceneComposer::PoseSequencer::Duplicate()
{
    return new PoseSequencer(*this);
}

} // namespace KovaraGL
