/*
 * Plays timed changes on scene records. A setter builds a one-segment cubic curve from a start
 * value to an end value, and Advance then adds the elapsed milliseconds, turns them into a curve
 * parameter and hands it to the virtual Apply, which writes one property of the target record. The
 * answer is true once the repeats are used up, and Finish jumps straight to the end value. The
 * layer transparency class has its own simpler clock and works on the space itself. Each save body
 * starts with its base class's body, and loading reads the fields back in the same order.
 */
#include "threed/scene/k3d_scene_animation.h"

#include "common/kovara/ksys_status.h"
#include "threed/scene/k3d_scene_space.h"

#include <cmath>

// Parent is the parent in the runtime class chain, which need not be the direct C++ base, as the
// zoom entry below shows. The name string is also independent of the C++ class name.
#define K3D_SCENE_ANIMATION_CLASS(Cls, Name, Parent)                                                                   \
    NSLRuntimeClass KovaraGL::Cls::m_RuntimeClass = {Name, &KovaraGL::Parent::m_RuntimeClass, nullptr};                \
    NSL_IMPLEMENT_CHAIN_(KovaraGL::Cls, KovaraGL::Parent)                                                              \
    NSL_IMPLEMENT_QUERIES_(KovaraGL::Cls)

K3D_SCENE_ANIMATION_CLASS(K3DSceneAnimation, "KovaraGL::K3DScene::Animation", K3DSceneTimer)
K3D_SCENE_ANIMATION_CLASS(K3DSceneRotationBezier, "KovaraGL::K3DScene::RotationBezier", K3DSceneAnimation)
K3D_SCENE_ANIMATION_CLASS(K3DSceneAngleBezier, "KovaraGL::K3DScene::AngleBezier", K3DSceneAnimation)
// The zoom shares the angle curve's storage and body but is its sibling.
K3D_SCENE_ANIMATION_CLASS(K3DSceneZoomBezier, "KovaraGL::K3DScene::ZoomBezier", K3DSceneAnimation)
K3D_SCENE_ANIMATION_CLASS(K3DSceneMoveBezier, "KovaraGL::K3DScene::MoveBezier", K3DSceneAnimation)
K3D_SCENE_ANIMATION_CLASS(K3DSceneTransparencyBezier, "KovaraGL::K3DScene::TransparencyBezier", K3DSceneAnimation)
K3D_SCENE_ANIMATION_CLASS(K3DSceneColorBezier, "KovaraGL::K3DScene::ColorBezier", K3DSceneAnimation)
K3D_SCENE_ANIMATION_CLASS(K3DSceneLayeredParamBezier, "KovaraGL::K3DScene::LayeredParamBezier", K3DSceneTimer)

namespace KovaraGL {

namespace {

using Stream = K3DSceneStream;

// Point codecs of the bodies.
void PutQuaternion(uint8_t *p, const K3DQuaternion &q)
{
    // A point is four doubles in the order w, x, y, z, 32 bytes in all. GetQuaternion and the
    // record size given in the rotation's SaveObject and LoadObject must change together with this
    // layout.
    Stream::PutDouble(p, q.w);
    Stream::PutDouble(p + 8, q.x);
    Stream::PutDouble(p + 16, q.y);
    Stream::PutDouble(p + 24, q.z);
}

void GetQuaternion(K3DQuaternion &q, const uint8_t *p)
{
    Stream::GetDouble(q.w, p);
    Stream::GetDouble(q.x, p + 8);
    Stream::GetDouble(q.y, p + 16);
    Stream::GetDouble(q.z, p + 24);
}

void PutFloat3(uint8_t *p, const K3DFloatVector &v)
{
    // Three floats, 12 bytes a point, the record size that WriteFloat3Curve and ReadFloat3Curve
    // pass along.
    Stream::PutFloat(p, v.x);
    Stream::PutFloat(p + 4, v.y);
    Stream::PutFloat(p + 8, v.z);
}

void GetFloat3(K3DFloatVector &v, const uint8_t *p)
{
    v.x = Stream::GetFloat(p);
    v.y = Stream::GetFloat(p + 4);
    v.z = Stream::GetFloat(p + 8);
}

void PutOne(uint8_t *p, const double &v)
{
    Stream::PutDouble(p, v);
}

void GetOne(double &v, const uint8_t *p)
{
    Stream::GetDouble(v, p);
}

// Shared by the angle, zoom and colour bodies, so a change of layout here changes all of them.
int WriteFloat3Curve(KSystem::KFileInterface *pStream, const KSystem::KArray<K3DFloatVector> &curve)
{
    return Stream::WriteRecords(pStream, 12, curve, PutFloat3);
}

int ReadFloat3Curve(KSystem::KFileInterface *pStream, KSystem::KArray<K3DFloatVector> &curve)
{
    return Stream::ReadCountedRecords(pStream, 12, curve, GetFloat3);
}

// A one-segment curve of float points from a to b.
int SetFloat3Segment(KSystem::KArray<K3DFloatVector> &curve, const K3DFloatVector &a, const K3DFloatVector &b, double s,
                     double e)
{
    // Four points make one segment, and any longer curve held before is replaced. The components
    // are computed in double and narrowed to float at the end. With a = 0, b = 90 and s = e = 1
    // the points are 0, 30, 60, 90, which is an even speed; s = 0 puts the second point on the
    // first, so the motion starts from rest.
    if (curve.Resize(4) != 0)
        return KSystem::statusFailed;
    double x[4], y[4], z[4];
    K3DSceneBezier::MakeSegment(x, a.x, b.x, s, e);
    K3DSceneBezier::MakeSegment(y, a.y, b.y, s, e);
    K3DSceneBezier::MakeSegment(z, a.z, b.z, s, e);
    for (int i = 0; i < 4; ++i)
        curve[i] = K3DFloatVector((float)x[i], (float)y[i], (float)z[i]);
    return KSystem::statusSuccess;
}

int SetDoubleSegment(KSystem::KArray<double> &curve, double a, double b, double s, double e)
{
    if (curve.Resize(4) != 0)
        return KSystem::statusFailed;
    // MakeSegment writes four doubles straight into the buffer, so the resize has to come first.
    K3DSceneBezier::MakeSegment(curve.GetBuffer(), a, b, s, e);
    return KSystem::statusSuccess;
}

// Splits a packed colour into red, green and blue as floats and drops the top byte: 0x00FF8000
// gives (255, 128, 0).
K3DFloatVector BytesOf(uint32_t rgb)
{
    return K3DFloatVector((float)((rgb >> 16) & 0xFF), (float)((rgb >> 8) & 0xFF), (float)(rgb & 0xFF));
}

// Packs the three channels back and keeps the top byte of the colour passed in, as the curve
// carries no value for it.
uint32_t WithBytes(uint32_t rgb, const K3DFloatVector &v)
{
    // Large start or end factors can push the curve outside the range of its end points. Without
    // the clamp a green of 280 shifted by 8 would set a bit of red.
    const uint32_t r = (uint32_t)K3DSceneBezier::RoundClamp(v.x, 0, 255);
    const uint32_t g = (uint32_t)K3DSceneBezier::RoundClamp(v.y, 0, 255);
    const uint32_t b = (uint32_t)K3DSceneBezier::RoundClamp(v.z, 0, 255);
    return (rgb & 0xFF000000u) | (r << 16) | (g << 8) | b;
}

} // namespace

// Animation -------------------------------------------------------------------

K3DSceneAnimation::K3DSceneAnimation(const K3DSceneAnimation &source)
    : K3DSceneTimer(source), m_pTargetItem(source.m_pTargetItem), m_pTarget(source.m_pTarget),
      m_segments(source.m_segments), m_msDuration(source.m_msDuration), m_msElapsed(source.m_msElapsed),
      m_nMode(source.m_nMode), m_nRepeat(source.m_nRepeat)
{}

// The target item is a borrowed pointer and is not deleted here; copies of an animation point to
// the same item.
K3DSceneAnimation::~K3DSceneAnimation() {}

NSLObject *K3DSceneAnimation::CreateObject()
{
    // A fresh object has no target, a duration of 0 and one repeat, so it would end on its first
    // Advance until a duration is set.
    return static_cast<KGLObject *>(new K3DSceneAnimation);
}

// Removes the segment timings, since their sum would no longer match the duration. Calling this
// after SetSegments therefore gives plain linear timing. The elapsed time is kept.
void K3DSceneAnimation::SetDuration(uint32_t ms)
{
    m_msDuration = ms;
    m_segments.RemoveAll();
}

// The duration is the sum of the segments: {200, 800} gives 1000. With a null pointer, n = 0 or a
// failed resize, no segments remain and the duration is 0, so the next Advance ends the animation.
void K3DSceneAnimation::SetSegments(const uint32_t *pDurations, uint32_t n)
{
    m_segments.RemoveAll();
    uint32_t nSum = 0;
    if (pDurations != nullptr && m_segments.Resize(n) == 0)
        for (uint32_t i = 0; i < n; ++i)
        {
            m_segments[i] = pDurations[i];
            nSum += pDurations[i];
        }
    m_msDuration = nSum;
}

// A repeat of -1 runs without end, 0 means already finished, and a positive number counts the
// periods left and is reduced by AddElapsed. In ping-pong mode one period covers both the way
// there and the way back.
void K3DSceneAnimation::SetRepeat(int32_t nRepeat, uint32_t nMode)
{
    m_nRepeat = nRepeat;
    m_nMode = nMode;
}

void K3DSceneAnimation::SetTarget(K3DSceneItem *pItem)
{
    // The record lives inside the item, so m_pTarget is valid just as long as the item is. Both
    // pointers are set together: the item is what gets saved, the record is what gets moved.
    m_pTargetItem = pItem;
    m_pTarget = pItem != nullptr ? &pItem->GetInfo() : nullptr;
}

// The result is null when there is neither a target nor a space, which is why the Apply overrides
// check their record first.
K3DSceneSpaceInfo *K3DSceneAnimation::TargetOf(K3DSceneSpace *pSpace) const
{
    if (m_pTarget != nullptr)
        return m_pTarget;
    return pSpace;
}

// Must not be called with a duration of 0, because it divides by it; Advance checks this. With a
// duration of 1000, an elapsed time of 2500 and 3 repeats left, two periods come off, leaving 500
// ms and 1 repeat. With 2 repeats left the count reaches 0 and Advance takes that as the end.
void K3DSceneAnimation::AddElapsed(uint32_t ms)
{
    const uint32_t d = m_msDuration;
    m_msElapsed += ms;
    if (m_nRepeat == 0 || m_msElapsed < d)
        return;
    if (m_nRepeat == -1)
    {
        // Endless running folds the time back into one period and leaves the repeat count at -1.
        m_msElapsed %= d;
        return;
    }
    // Whole periods at once: as many as elapsed holds, but no more than the
    // repeats left (counted as the unsigned countdown reaching 0).
    const uint32_t nLeft = (uint32_t)m_nRepeat;
    uint32_t nPeriods = m_msElapsed / d;
    if (nPeriods > nLeft)
        nPeriods = nLeft;
    m_nRepeat = (int32_t)(nLeft - nPeriods);
    m_msElapsed -= nPeriods * d;
}

// Maps the time within the period to the curve parameter, and needs a duration above 0.
double K3DSceneAnimation::ParameterOfTime() const
{
    const uint32_t d = m_msDuration;
    uint32_t g = m_msElapsed;
    // The first half runs up at double speed and the second half runs down again. For a duration
    // of 1000, both 250 and 750 give 500, so the same point is passed on the way there and back.
    if (m_nMode == modePingPong)
        g = g <= d / 2 ? 2 * g : 2 * (d - g);
    const uint32_t n = m_segments.GetLength();
    if (n == 0)
        return (double)g / (double)d;
    // Each timing segment covers an equal share 1/n of the parameter, however long it lasts. With
    // {200, 800} and g = 600, the first segment takes off 200, and the remaining 400 of 800 gives
    // 0.5 + 400 / 1600 = 0.75. A segment of length 0 is skipped, as g < 0 cannot hold for an
    // unsigned value, so it does not cause a division by zero.
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint32_t h = m_segments[i];
        if (g < h)
            return (double)i / (double)n + (double)g / ((double)h * (double)n);
        g -= h;
    }
    return (double)g / (double)d;
}

// Answers true when the animation is over. Time is added before the value is written, so a long
// step that passes the end still lands exactly on the end value.
bool K3DSceneAnimation::Advance(K3DScene *pScene, K3DSceneSpace *pSpace, uint32_t msElapsed)
{
    K3DSceneSpaceInfo *pTarget = TargetOf(pSpace);
    if (m_msDuration > 0)
        AddElapsed(msElapsed);
    // A ping-pong ends where it began, at parameter 0; forward mode ends at 1. A duration of 0
    // ends here at once, which keeps ParameterOfTime from dividing by zero.
    if (m_nRepeat == 0 || m_msDuration == 0)
    {
        Apply(pScene, pTarget, m_nMode == modePingPong ? 0.0 : 1.0);
        return true;
    }
    Apply(pScene, pTarget, ParameterOfTime());
    return false;
}

// Writes the same end value as Advance, whatever the time reached; the elapsed time and the repeat
// count stay as they are.
bool K3DSceneAnimation::Finish(K3DScene *pScene, K3DSceneSpace *pSpace)
{
    Apply(pScene, TargetOf(pSpace), m_nMode == modePingPong ? 0.0 : 1.0);
    return true;
}

// A plain Animation keeps time and reports its end but changes no property. Overrides get the
// record that TargetOf found, which may be null.
void K3DSceneAnimation::Apply(K3DScene *, K3DSceneSpaceInfo *, double) {}

int K3DSceneAnimation::SaveObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneTimer::SaveObject(pStream) != 0)
        return KSystem::statusFailed;
    // A target is saved as a reference made through the mapper, so saving fails without one. An
    // animation that has no target can be saved without a mapper.
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    // Results are gathered with |=, so the later fields are still written after a failure and the
    // error is reported once at the end.
    int nResult = 0;
    if (m_pTargetItem != nullptr)
    {
        if (pMapper == nullptr)
            return KSystem::statusFailed;
        nResult |= Stream::WriteReference(pStream, pMapper, m_pTargetItem);
        nResult |= Stream::WriteWord(pStream, targetWord);
    }
    else
    {
        // An empty name and a 0 word take the place of the reference, so the body has the same
        // fields in both cases.
        nResult |= Stream::WriteName(pStream, nullptr);
        nResult |= Stream::WriteWord(pStream, 0);
    }
    nResult |= Stream::WriteRecords(pStream, 4, m_segments, Stream::PutWord);
    nResult |= Stream::WriteWord(pStream, m_msDuration);
    nResult |= Stream::WriteWord(pStream, m_msElapsed);
    nResult |= Stream::WriteWord(pStream, m_nMode);
    nResult |= Stream::WriteWord(pStream, (uint32_t)m_nRepeat);
    return nResult != 0 ? KSystem::statusFailed : KSystem::statusSuccess;
}

int K3DSceneAnimation::LoadObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneTimer::LoadObject(pStream) != 0)
        return KSystem::statusFailed;
    KSystem::KString strName;
    uint32_t nWord = 0;
    if (Stream::ReadName(pStream, strName) != 0 || Stream::ReadWord(pStream, nWord) != 0)
        return KSystem::statusFailed;
    // The word names where the record sits inside the item; only the one
    // place a record has is accepted, and it is never used as an offset.
    if (nWord != 0 && nWord != targetWord)
        return KSystem::statusFailed;
    // Drops any earlier target first. If the name is empty or does not lead to an item, the
    // animation moves the record of the space that advances it.
    SetTarget(nullptr);
    if (strName.GetLength() != 0)
    {
        KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
        if (pMapper == nullptr)
            return KSystem::statusFailed;
        K3DSceneItem *pItem = KSystem::TypedCast<K3DSceneItem>(pMapper->FindObject(strName.GetBuffer()));
        if (nWord == targetWord && pItem != nullptr)
            SetTarget(pItem);
    }
    if (Stream::ReadCountedRecords(pStream, 4, m_segments,
                                   [](uint32_t &n, const uint8_t *p) { n = Stream::GetWord(p); }) != 0)
        return KSystem::statusFailed;
    // The repeat count travels as an unsigned word and is cast back, so the endless value -1
    // survives the round trip.
    uint32_t nRepeat = 0;
    if (Stream::ReadWord(pStream, m_msDuration) != 0 || Stream::ReadWord(pStream, m_msElapsed) != 0 ||
        Stream::ReadWord(pStream, m_nMode) != 0 || Stream::ReadWord(pStream, nRepeat) != 0)
        return KSystem::statusFailed;
    m_nRepeat = (int32_t)nRepeat;
    return KSystem::statusSuccess;
}

// RotationBezier ---------------------------------------------------------------

NSLObject *K3DSceneRotationBezier::CreateObject()
{
    return static_cast<KGLObject *>(new K3DSceneRotationBezier);
}

// Both matrices become quaternions, and each of the four components gets its own curve with the
// same s and e. Both ends are fixed here, so the record's matrix at playing time has no influence.
void K3DSceneRotationBezier::SetRotation(const K3DMatrix &from, const K3DMatrix &to, double s, double e)
{
    const K3DQuaternion a(from), b(to);
    if (m_curve.Resize(4) != 0)
        return;
    double w[4], x[4], y[4], z[4];
    K3DSceneBezier::MakeSegment(w, a.w, b.w, s, e);
    K3DSceneBezier::MakeSegment(x, a.x, b.x, s, e);
    K3DSceneBezier::MakeSegment(y, a.y, b.y, s, e);
    K3DSceneBezier::MakeSegment(z, a.z, b.z, s, e);
    for (int i = 0; i < 4; ++i)
        m_curve[i] = K3DQuaternion(w[i], x[i], y[i], z[i]);
}

void K3DSceneRotationBezier::SetRotation(const K3DMatrix &from, const K3DFloatMatrix &to, double s, double e)
{
    // Widens the float matrix to double, so that both overloads build their curve in the same way.
    const K3DMatrix wide(to.m00, to.m01, to.m02, to.m10, to.m11, to.m12, to.m20, to.m21, to.m22);
    SetRotation(from, wide, s, e);
}

void K3DSceneRotationBezier::Apply(K3DScene *, K3DSceneSpaceInfo *pTarget, double t)
{
    // The curve is read as plain doubles, four per point. This relies on K3DQuaternion being
    // exactly w, x, y, z in that order without padding; an added member would break it.
    double q[4];
    if (pTarget == nullptr ||
        !K3DSceneBezier::Evaluate(reinterpret_cast<const double *>(m_curve.GetBuffer()), m_curve.GetLength(), 4, t, q))
        return;
    pTarget->m_matLocal = K3DSceneBezier::MatrixOfQuaternion(K3DQuaternion(q[0], q[1], q[2], q[3]));
}

int K3DSceneRotationBezier::SaveObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneAnimation::SaveObject(pStream) != 0)
        return KSystem::statusFailed;
    return Stream::WriteRecords(pStream, 32, m_curve, PutQuaternion);
}

int K3DSceneRotationBezier::LoadObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneAnimation::LoadObject(pStream) != 0)
        return KSystem::statusFailed;
    return Stream::ReadCountedRecords(pStream, 32, m_curve, GetQuaternion);
}

// AngleBezier and ZoomBezier -------------------------------------------------------

NSLObject *K3DSceneAngleBezier::CreateObject()
{
    return static_cast<KGLObject *>(new K3DSceneAngleBezier);
}

// The curve starts at zero angles, so x, y and z are turns relative to base and not absolute
// angles.
void K3DSceneAngleBezier::SetAngles(const K3DMatrix &base, float x, float y, float z, double s, double e)
{
    m_matBase = base;
    SetFloat3Segment(m_curve, K3DFloatVector(0, 0, 0), K3DFloatVector(x, y, z), s, e);
}

void K3DSceneAngleBezier::Apply(K3DScene *, K3DSceneSpaceInfo *pTarget, double t)
{
    K3DFloatVector v;
    if (pTarget == nullptr || !K3DSceneBezier::Evaluate(m_curve.GetBuffer(), m_curve.GetLength(), t, v))
        return;
    // The product starts from the stored base and not from the record's present matrix; otherwise
    // the turn of each frame would pile up on the one before.
    pTarget->m_matLocal = K3DSceneBezier::MatrixOfAngles(v) * m_matBase;
}

// Zoom inherits this body and its loader, so both classes share one layout: the animation, nine
// doubles of the base matrix, then the curve.
int K3DSceneAngleBezier::SaveObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneAnimation::SaveObject(pStream) != 0)
        return KSystem::statusFailed;
    uint8_t base[72];
    // Walks the matrix as nine consecutive doubles from m00. LoadObject does the same, so both
    // depend on the member order of K3DMatrix.
    const double *m = &m_matBase.m00;
    for (int i = 0; i < 9; ++i)
        Stream::PutDouble(base + 8 * i, m[i]);
    if (pStream->Write(base, 72) != 72)
        return KSystem::statusFailed;
    return WriteFloat3Curve(pStream, m_curve);
}

int K3DSceneAngleBezier::LoadObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneAnimation::LoadObject(pStream) != 0)
        return KSystem::statusFailed;
    uint8_t base[72];
    if (pStream->Read(base, 72) != 72)
        return KSystem::statusFailed;
    double *m = &m_matBase.m00;
    for (int i = 0; i < 9; ++i)
        Stream::GetDouble(m[i], base + 8 * i);
    return ReadFloat3Curve(pStream, m_curve);
}

NSLObject *K3DSceneZoomBezier::CreateObject()
{
    return static_cast<KGLObject *>(new K3DSceneZoomBezier);
}

// from and to are scale factors per axis, applied to base. Unlike the angles, the curve has an
// explicit start: from (1, 1, 1) it begins at the base matrix itself.
void K3DSceneZoomBezier::SetZoom(const K3DMatrix &base, const K3DFloatVector &from, const K3DFloatVector &to, double s,
                                 double e)
{
    m_matBase = base;
    SetFloat3Segment(m_curve, from, to, s, e);
}

void K3DSceneZoomBezier::Apply(K3DScene *, K3DSceneSpaceInfo *pTarget, double t)
{
    K3DFloatVector v;
    if (pTarget == nullptr || !K3DSceneBezier::Evaluate(m_curve.GetBuffer(), m_curve.GetLength(), t, v))
        return;
    pTarget->m_matLocal = K3DMatrix(v.x, v.y, v.z) * m_matBase;
}

// MoveBezier -------------------------------------------------------------------------

NSLObject *K3DSceneMoveBezier::CreateObject()
{
    return static_cast<KGLObject *>(new K3DSceneMoveBezier);
}

// The start is the record's position at the moment of this call, so moving the record before
// playing starts makes it jump back. pTarget is just read here; choosing the record that gets
// moved is up to SetTarget.
void K3DSceneMoveBezier::SetMove(K3DSceneSpaceInfo *pTarget, const K3DVector &to, double s, double e)
{
    const K3DVector from = pTarget != nullptr ? pTarget->m_vLocal : K3DVector();
    if (m_curve.Resize(4) != 0)
        return;
    double x[4], y[4], z[4];
    K3DSceneBezier::MakeSegment(x, from.x, to.x, s, e);
    K3DSceneBezier::MakeSegment(y, from.y, to.y, s, e);
    K3DSceneBezier::MakeSegment(z, from.z, to.z, s, e);
    for (int i = 0; i < 4; ++i)
        m_curve[i] = K3DVector(x[i], y[i], z[i]);
}

void K3DSceneMoveBezier::SetMove(K3DSceneSpaceInfo *pTarget, double x, double y, double z, double s, double e)
{
    SetMove(pTarget, K3DVector(x, y, z), s, e);
}

void K3DSceneMoveBezier::Apply(K3DScene *, K3DSceneSpaceInfo *pTarget, double t)
{
    // Three doubles per point, so K3DVector has to stay a bare x, y, z for the cast below to hold.
    double v[3];
    if (pTarget == nullptr ||
        !K3DSceneBezier::Evaluate(reinterpret_cast<const double *>(m_curve.GetBuffer()), m_curve.GetLength(), 3, t, v))
        return;
    pTarget->m_vLocal = K3DVector(v[0], v[1], v[2]);
}

int K3DSceneMoveBezier::SaveObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneAnimation::SaveObject(pStream) != 0)
        return KSystem::statusFailed;
    return Stream::WriteRecords(pStream, 24, m_curve, Stream::PutVector);
}

int K3DSceneMoveBezier::LoadObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneAnimation::LoadObject(pStream) != 0)
        return KSystem::statusFailed;
    return Stream::ReadCountedRecords(pStream, 24, m_curve, Stream::GetVector);
}

// TransparencyBezier -------------------------------------------------------------------

NSLObject *K3DSceneTransparencyBezier::CreateObject()
{
    return static_cast<KGLObject *>(new K3DSceneTransparencyBezier);
}

// Transparency runs from 0 to 256. The argument type selects the overload: an unsigned number is
// such a value, a double is an opacity.
void K3DSceneTransparencyBezier::SetTransparency(K3DSceneSpaceInfo *pTarget, uint32_t nTransparency, double s, double e)
{
    const double from = pTarget != nullptr ? (double)pTarget->m_nTransparency : 0.0;
    SetDoubleSegment(m_curve, from, (double)nTransparency, s, e);
}

void K3DSceneTransparencyBezier::SetTransparency(K3DSceneSpaceInfo *pTarget, double alpha, double s, double e)
{
    const double from = pTarget != nullptr ? (double)pTarget->m_nTransparency : 0.0;
    // Opacity turns into transparency: alpha 1.0 gives 0, and alpha 0.25 gives 0.75 * 256 = 192.
    SetDoubleSegment(m_curve, from, (1.0 - alpha) * 256.0, s, e);
}

void K3DSceneTransparencyBezier::Apply(K3DScene *, K3DSceneSpaceInfo *pTarget, double t)
{
    double v = 0;
    if (pTarget == nullptr || !K3DSceneBezier::Evaluate(m_curve.GetBuffer(), m_curve.GetLength(), 1, t, &v))
        return;
    // Going through float first removes tiny errors of the double sum: 127.4999999999 becomes
    // 127.5 before it is rounded. The clamp catches curves that overshoot the range.
    pTarget->m_nTransparency = K3DSceneBezier::RoundClamp((double)(float)v, 0, 256);
}

int K3DSceneTransparencyBezier::SaveObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneAnimation::SaveObject(pStream) != 0)
        return KSystem::statusFailed;
    return Stream::WriteRecords(pStream, 8, m_curve, PutOne);
}

int K3DSceneTransparencyBezier::LoadObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneAnimation::LoadObject(pStream) != 0)
        return KSystem::statusFailed;
    return Stream::ReadCountedRecords(pStream, 8, m_curve, GetOne);
}

// ColorBezier ---------------------------------------------------------------------------

NSLObject *K3DSceneColorBezier::CreateObject()
{
    return static_cast<KGLObject *>(new K3DSceneColorBezier);
}

// The multiplier and the addend get separate curves over their red, green and blue bytes, starting
// from the record's colours at this call.
void K3DSceneColorBezier::SetColor(K3DSceneSpaceInfo *pTarget, const Color3D &color, double s, double e)
{
    const Color3D from = pTarget != nullptr ? pTarget->m_color : Color3D();
    SetFloat3Segment(m_curveMul, BytesOf(from.rgbMul), BytesOf(color.rgbMul), s, e);
    SetFloat3Segment(m_curveAdd, BytesOf(from.rgbAdd), BytesOf(color.rgbAdd), s, e);
}

void K3DSceneColorBezier::Apply(K3DScene *, K3DSceneSpaceInfo *pTarget, double t)
{
    if (pTarget == nullptr)
        return;
    K3DFloatVector v;
    // The two curves are independent: one with fewer than 4 points leaves its half of the colour
    // untouched while the other still plays.
    if (K3DSceneBezier::Evaluate(m_curveMul.GetBuffer(), m_curveMul.GetLength(), t, v))
        pTarget->m_color.rgbMul = WithBytes(pTarget->m_color.rgbMul, v);
    if (K3DSceneBezier::Evaluate(m_curveAdd.GetBuffer(), m_curveAdd.GetLength(), t, v))
        pTarget->m_color.rgbAdd = WithBytes(pTarget->m_color.rgbAdd, v);
}

int K3DSceneColorBezier::SaveObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneAnimation::SaveObject(pStream) != 0 || WriteFloat3Curve(pStream, m_curveMul) != 0)
        return KSystem::statusFailed;
    // The multiplier curve goes first and the addend second; LoadObject relies on that order, as
    // nothing in the body tells them apart.
    return WriteFloat3Curve(pStream, m_curveAdd);
}

int K3DSceneColorBezier::LoadObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneAnimation::LoadObject(pStream) != 0 || ReadFloat3Curve(pStream, m_curveMul) != 0)
        return KSystem::statusFailed;
    return ReadFloat3Curve(pStream, m_curveAdd);
}

// LayeredParamBezier ------------------------------------------------------------------------

NSLObject *K3DSceneLayeredParamBezier::CreateObject()
{
    return static_cast<KGLObject *>(new K3DSceneLayeredParamBezier);
}

// Layer transparency is a fraction here, not a value up to 256. Mind the argument type: 0.25f is
// taken as the transparency itself, while a double 0.25 selects the alpha overload and ends at
// 0.75.
void K3DSceneLayeredParamBezier::SetLayerTransparency(K3DSceneSpace *pSpace, float value, double s, double e)
{
    const double from = pSpace != nullptr ? (double)pSpace->GetLayerTransparency() : 0.0;
    SetDoubleSegment(m_curve, from, (double)value, s, e);
}

void K3DSceneLayeredParamBezier::SetLayerTransparency(K3DSceneSpace *pSpace, uint32_t nTransparency, double s, double e)
{
    const double from = pSpace != nullptr ? (double)pSpace->GetLayerTransparency() : 0.0;
    // Brings the 0 to 256 scale to the fraction used by the layer: 64 becomes 0.25.
    SetDoubleSegment(m_curve, from, (double)nTransparency / 256.0, s, e);
}

void K3DSceneLayeredParamBezier::SetLayerTransparency(K3DSceneSpace *pSpace, double alpha, double s, double e)
{
    const double from = pSpace != nullptr ? (double)pSpace->GetLayerTransparency() : 0.0;
    SetDoubleSegment(m_curve, from, 1.0 - alpha, s, e);
}

// Does nothing without a space or with a curve of fewer than 4 points.
void K3DSceneLayeredParamBezier::ApplyAt(K3DSceneSpace *pSpace, double t)
{
    double v = 0;
    if (pSpace != nullptr && K3DSceneBezier::Evaluate(m_curve.GetBuffer(), m_curve.GetLength(), 1, t, &v))
        pSpace->SetLayerTransparency((float)v);
}

// Runs once, with no repeats, ping-pong or segments. At 100 of 400 ms the parameter is 0.25. A
// duration of 0 counts as done at once, so the division is not reached.
bool K3DSceneLayeredParamBezier::Advance(K3DScene *, K3DSceneSpace *pSpace, uint32_t msElapsed)
{
    m_msElapsed += msElapsed;
    const bool bDone = m_msElapsed >= m_msDuration;
    ApplyAt(pSpace, bDone ? 1.0 : (double)m_msElapsed / (double)m_msDuration);
    return bDone;
}

bool K3DSceneLayeredParamBezier::Finish(K3DScene *, K3DSceneSpace *pSpace)
{
    ApplyAt(pSpace, 1.0);
    return true;
}

// Duration and elapsed time are both saved, so a loaded animation goes on from where it stood.
// There is no target reference in this body.
int K3DSceneLayeredParamBezier::SaveObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneTimer::SaveObject(pStream) != 0 || Stream::WriteWord(pStream, m_msDuration) != 0 ||
        Stream::WriteWord(pStream, m_msElapsed) != 0)
        return KSystem::statusFailed;
    return Stream::WriteRecords(pStream, 8, m_curve, PutOne);
}

int K3DSceneLayeredParamBezier::LoadObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneTimer::LoadObject(pStream) != 0 || Stream::ReadWord(pStream, m_msDuration) != 0 ||
        Stream::ReadWord(pStream, m_msElapsed) != 0)
        return KSystem::statusFailed;
    return Stream::ReadCountedRecords(pStream, 8, m_curve, GetOne);
}

} // namespace KovaraGL
