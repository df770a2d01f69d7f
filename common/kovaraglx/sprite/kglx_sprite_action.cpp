/*
 * Moves the animated fields of a sprite parameter block along curves as time passes. Advance uses
 * up any delay, folds the elapsed time by mode into a curve parameter t and hands it to the
 * virtual Apply, which does nothing in the base and evaluates Bezier curves in the derived action.
 * The two flag words tie the halves together: the setters store a curve and mark its group, and
 * Apply skips a group with no marked bits. Saving and loading run the base body first, then the
 * curves in one fixed order.
 */
#include "common/kovaraglx/sprite/kglx_sprite_action.h"

#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "threed/math/k3d_bezier_curve.h"

#include <cmath>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSprite::Action, KovaraGL::KGLObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteAction, KovaraGL::KGLSprite::Action)

uint32_t kglRoundModulo32(double v)
{
    if (std::isnan(v))
        return 0;
    // nearbyint rounds in the default mode, to nearest with ties to even;
    // the remainder of an integral double by 2^32 is exact.
    double r = std::fmod(std::nearbyint(v), 4294967296.0);
    // fmod keeps the sign of its first argument, so a negative value is lifted into range here: -1
    // becomes 4294967295, the same 32 bits as a signed -1.
    if (r < 0)
        r += 4294967296.0;
    return (uint32_t)r;
}

// Base action ----------------------------------------------------------------------

KGLSprite::Action::Action()
    : m_mode(actionOnce), m_pause(0), m_elapsed(0), m_delay(0), m_duration(0), m_absoluteFlags(0), m_relativeFlags(0)
{}

KGLSprite::Action::~Action() {}

NSLObject *KGLSprite::Action::CreateObject()
{
    return new Action;
}

// Shared by both Duplicate methods. The elapsed time and the remaining delay are copied as well,
// so a copy of a half-run action goes on from the same point rather than from the start.
void KGLSprite::Action::CopyTiming(const Action &action)
{
    m_mode = action.m_mode;
    m_pause = action.m_pause;
    m_elapsed = action.m_elapsed;
    m_delay = action.m_delay;
    m_duration = action.m_duration;
    m_absoluteFlags = action.m_absoluteFlags;
    m_relativeFlags = action.m_relativeFlags;
}

KGLObject *KGLSprite::Action::Duplicate()
{
    Action *pCopy = new Action;
    pCopy->CopyTiming(*this);
    return pCopy;
}

// The order matters: delay first, then the zero-duration exit, then the fold by mode. Looping and
// turning actions return true only through the zero-duration exit; otherwise they run until the
// caller drops them.
bool KGLSprite::Action::Advance(Parameter &param, uint32_t nElapsed)
{
    if (m_pause != 0)
    {
        if (m_delay != 0)
        {
            // A step that only just covers the delay still ends here without touching the block.
            // With a delay of 100, a step of 30 leaves 70. With a delay of 20, a step of 50 falls
            // through and the remaining 30 ms count as running time.
            if (m_delay >= nElapsed)
            {
                m_delay -= nElapsed;
                return false;
            }
            nElapsed -= m_delay;
            m_delay = 0;
        }
    }
    // A zero duration finishes at the first step in every mode (the folds
    // below would divide by it).
    if (m_duration == 0)
    {
        Finish(param);
        return true;
    }
    m_elapsed += nElapsed;
    double t;
    if (m_mode == actionLoop)
    {
        // Storing the remainder keeps the phase between steps: with a duration of 1000, 900 plus a
        // step of 250 gives 150 and t = 0.15. In this mode t stays below 1.
        m_elapsed %= m_duration;
        t = (double)m_elapsed / (double)m_duration;
    }
    else if (m_mode == actionTurn)
    {
        // Twice the duration is taken in 64 bits: in 32 bits it would wrap
        // for durations from 2^31 ms on.
        const uint64_t nTurn = 2 * (uint64_t)m_duration;
        // One full cycle is there and back. With a duration of 1000, an elapsed time of 1300 is on
        // the way back, so t = (2000 - 1300) / 1000 = 0.7; at 2300 it folds to 300 and t = 0.3.
        m_elapsed = (uint32_t)(m_elapsed % nTurn);
        t = m_elapsed <= m_duration ? (double)m_elapsed / (double)m_duration
                                    : (double)(nTurn - m_elapsed) / (double)m_duration;
    }
    else
    {
        if (m_elapsed >= m_duration)
        {
            // Overshoot is dropped, so the end state is applied at exactly t = 1.0 whatever the
            // step size, and GetElapsed reports the full duration.
            m_elapsed = m_duration;
            Finish(param);
            return true;
        }
        t = (double)m_elapsed / (double)m_duration;
    }
    Apply(param, t);
    return false;
}

// Goes through the virtual Apply, so a derived action gets a correct end state by overriding Apply
// alone.
void KGLSprite::Action::Finish(Parameter &param)
{
    Apply(param, 1.0);
}

void KGLSprite::Action::Apply(Parameter &, double) {}

int KGLSprite::Action::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    // The order here fixes the byte offsets that LoadObject reads, 4 bytes per word; the two must
    // change together with baseBodyBytes.
    const uint32_t words[7] = {
        m_mode, (uint32_t)(m_pause != 0 ? 1 : 0), m_elapsed, m_delay, m_duration, m_absoluteFlags, m_relativeFlags};
    uint8_t bytes[baseBodyBytes];
    for (int i = 0; i < 7; ++i)
        SavedBody::PutWord(bytes + 4 * i, words[i]);
    return pStream->Write(bytes, baseBodyBytes) == baseBodyBytes ? 0 : 1;
}

int KGLSprite::Action::LoadObject(KSystem::KFileInterface *pStream)
{
    uint8_t bytes[baseBodyBytes];
    // A short body changes nothing.
    if (pStream == nullptr || pStream->Read(bytes, baseBodyBytes) != baseBodyBytes)
        return 1;
    m_mode = SavedBody::GetWord(bytes);
    // Only bit 0 counts, so a stored word of 2 loads as not paused.
    m_pause = (uint8_t)(SavedBody::GetWord(bytes + 4) & 1);
    m_elapsed = SavedBody::GetWord(bytes + 8);
    m_delay = SavedBody::GetWord(bytes + 12);
    m_duration = SavedBody::GetWord(bytes + 16);
    m_absoluteFlags = SavedBody::GetWord(bytes + 20);
    m_relativeFlags = SavedBody::GetWord(bytes + 24);
    return 0;
}

// Curve action ---------------------------------------------------------------------

namespace {

// The value passes through single precision, as the placement fields are
// animated.
double ThroughFloat(double v)
{
    return (double)(float)v;
}

// Applies the value to the field: added for a relative group, set for an
// absolute one.
void ApplyDouble(double &field, double v, bool bRelative)
{
    field = bRelative ? field + v : v;
}

void ApplyRounded(int32_t &field, double v, bool bRelative)
{
    // The addition is done on unsigned words, where wrapping is defined, unlike signed overflow.
    // Adding -3 to 10 gives n = 4294967293, and the sum wraps to 7.
    const uint32_t n = kglRoundModulo32(v);
    field = (int32_t)(bRelative ? (uint32_t)field + n : n);
}

// Which of the group's bits apply and whether they add: the relative bits
// when the group has any, else the absolute ones.
uint32_t GroupBits(uint32_t nAbsolute, uint32_t nRelative, uint32_t nGroup, bool &bRelative)
{
    // One relative bit hides the absolute bits of its whole group. With absolute 0x3 and relative
    // 0x4 in the move group, only z is driven, by adding; x and y are left alone.
    bRelative = (nRelative & nGroup) != 0;
    return (bRelative ? nRelative : nAbsolute) & nGroup;
}

} // namespace

KGLSpriteAction::KGLSpriteAction() {}

KGLSpriteAction::~KGLSpriteAction() {}

NSLObject *KGLSpriteAction::CreateObject()
{
    return new KGLSpriteAction;
}

// Takes the filter-2 curve too, which the saved body leaves out. A new curve member has to be
// added here by hand, or copies would lose it.
KGLObject *KGLSpriteAction::Duplicate()
{
    KGLSpriteAction *pCopy = new KGLSpriteAction;
    pCopy->CopyTiming(*this);
    pCopy->m_move = m_move;
    pCopy->m_center = m_center;
    pCopy->m_zoom = m_zoom;
    pCopy->m_angle = m_angle;
    pCopy->m_transparency = m_transparency;
    pCopy->m_filter = m_filter;
    pCopy->m_filter2 = m_filter2;
    return pCopy;
}

// Relative groups add to whatever the block holds, so a second call on the same block adds the
// offset twice. The caller must pass a freshly rebuilt block for each step.
void KGLSpriteAction::Apply(KGLSprite::Parameter &param, double t)
{
    bool bRelative;
    uint32_t nBits = GroupBits(m_absoluteFlags, m_relativeFlags, flagMove, bRelative);
    if (nBits != 0)
    {
        K3DVector v;
        kglEvaluateBezierCurve3D(m_move, t, v);
        if (nBits & flagMoveX)
            ApplyDouble(param.vDst.x, ThroughFloat(v.x), bRelative);
        if (nBits & flagMoveY)
            ApplyDouble(param.vDst.y, ThroughFloat(v.y), bRelative);
        if (nBits & flagMoveZ)
            ApplyDouble(param.vDst.z, ThroughFloat(v.z), bRelative);
    }
    const struct
    {
        const KSystem::KArray<K2DVector> *pCurve;
        K2DVector *pField;
        uint32_t nGroup, nX, nY;
    } planes[] = {
        {&m_center, &param.vCenter, flagCenter, flagCenterX, flagCenterY},
        {&m_zoom, &param.vZoom, flagZoom, flagZoomX, flagZoomY},
    };
    // GroupBits rewrites bRelative on every pass, so it must run before the field is touched;
    // otherwise the mode of the previous group would be used.
    for (const auto &plane : planes)
    {
        nBits = GroupBits(m_absoluteFlags, m_relativeFlags, plane.nGroup, bRelative);
        if (nBits == 0)
            continue;
        K2DVector v;
        kglEvaluateBezierCurve2D(*plane.pCurve, t, v);
        if (nBits & plane.nX)
            ApplyDouble(plane.pField->x, ThroughFloat(v.x), bRelative);
        if (nBits & plane.nY)
            ApplyDouble(plane.pField->y, ThroughFloat(v.y), bRelative);
    }
    // The angle keeps double precision; only the vector groups above are narrowed to float.
    if (GroupBits(m_absoluteFlags, m_relativeFlags, flagAngle, bRelative) != 0)
        ApplyDouble(param.zAngle, kglEvaluateBezierCurve(m_angle, t), bRelative);
    const struct
    {
        const KSystem::KArray<double> *pCurve;
        int32_t *pField;
        uint32_t nGroup;
    } words[] = {
        {&m_transparency, &param.nTransparency, flagTransparency},
        {&m_filter, &param.paramFilter, flagFilter},
        {&m_filter2, &param.paramFilter2, flagFilter2},
    };
    // These fields are integers, so the curve value is rounded and wrapped to 32 bits instead of
    // being stored as a double.
    for (const auto &word : words)
    {
        if (GroupBits(m_absoluteFlags, m_relativeFlags, word.nGroup, bRelative) != 0)
            ApplyRounded(*word.pField, kglEvaluateBezierCurve(*word.pCurve, t), bRelative);
    }
}

void KGLSpriteAction::SetGroupFlags(uint32_t nBits, bool bOffset)
{
    if (bOffset)
        m_relativeFlags |= nBits;
    else
        m_absoluteFlags |= nBits;
}

// The start is read now, not when the action begins to run, so a sprite moved in between jumps
// back to this start. The z bit is set as well and both ends share the current z, which holds z at
// that value during the move. pSprite must not be null.
void KGLSpriteAction::SetMoveTo(KGLSprite *pSprite, double x, double y, double a0, double a1)
{
    const K3DVector vFrom = pSprite->GetParameter().vDst;
    kglSetBezierSegment3D(m_move, vFrom, K3DVector(x, y, vFrom.z), a0, a1);
    m_absoluteFlags |= flagMove;
}

void KGLSpriteAction::SetZoomTo(KGLSprite *pSprite, double x, double y, double a0, double a1)
{
    kglSetBezierSegment2D(m_zoom, pSprite->GetParameter().vZoom, K2DVector(x, y), a0, a1);
    m_absoluteFlags |= flagZoom;
}

void KGLSpriteAction::SetRotationTo(KGLSprite *pSprite, double rAngle, double a0, double a1)
{
    kglSetBezierSegment(m_angle, pSprite->GetParameter().zAngle, rAngle, a0, a1);
    m_absoluteFlags |= flagAngle;
}

// The field is signed, but the curve starts from its unsigned reading: a stored -1 starts at
// 4294967295.0. ApplyRounded wraps the result back into the same 32 bits.
void KGLSpriteAction::SetTransparencyTo(KGLSprite *pSprite, uint32_t nTransparency)
{
    kglSetBezierSegment(m_transparency, (double)(uint32_t)pSprite->GetParameter().nTransparency, (double)nTransparency,
                        1.0, 1.0);
    m_absoluteFlags |= flagTransparency;
}

// The signed reading is kept here, so going from -5 to 5 passes through 0 instead of starting near
// 2^32.
void KGLSpriteAction::SetFilterTo(KGLSprite *pSprite, int32_t nValue)
{
    kglSetBezierSegment(m_filter, (double)pSprite->GetParameter().paramFilter, (double)nValue, 1.0, 1.0);
    m_absoluteFlags |= flagFilter;
}

void KGLSpriteAction::SetFilter2To(KGLSprite *pSprite, int32_t nValue)
{
    kglSetBezierSegment(m_filter2, (double)pSprite->GetParameter().paramFilter2, (double)nValue, 1.0, 1.0);
    m_absoluteFlags |= flagFilter2;
}

void KGLSpriteAction::SetBezierCurve(const KSystem::KArray<K3DVector> &curve, bool bOffset)
{
    m_move = curve;
    SetGroupFlags(flagMove, bOffset);
}

void KGLSpriteAction::SetCenterCurve(const KSystem::KArray<K2DVector> &curve, bool bOffset)
{
    m_center = curve;
    SetGroupFlags(flagCenter, bOffset);
}

void KGLSpriteAction::SetZoomCurve(const KSystem::KArray<K2DVector> &curve, bool bOffset)
{
    m_zoom = curve;
    SetGroupFlags(flagZoom, bOffset);
}

void KGLSpriteAction::SetAngleCurve(const KSystem::KArray<double> &curve, bool bOffset)
{
    m_angle = curve;
    SetGroupFlags(flagAngle, bOffset);
}

void KGLSpriteAction::SetTransparencyCurve(const KSystem::KArray<double> &curve, bool bOffset)
{
    m_transparency = curve;
    SetGroupFlags(flagTransparency, bOffset);
}

void KGLSpriteAction::SetFilterParamCurve(const KSystem::KArray<double> &curve, bool bOffset)
{
    m_filter = curve;
    SetGroupFlags(flagFilter, bOffset);
}

void KGLSpriteAction::SetFilter2ParamCurve(const KSystem::KArray<double> &curve, bool bOffset)
{
    m_filter2 = curve;
    SetGroupFlags(flagFilter2, bOffset);
}

// The curves carry no tags, so their order is the format and LoadObject must read them in the same
// sequence. The chain stops at the first write that fails.
int KGLSpriteAction::SaveObject(KSystem::KFileInterface *pStream)
{
    if (Action::SaveObject(pStream) != 0)
        return 1;
    // Every count is checked too: a count that did not go out whole would
    // leave a body that reads back as other data.
    if (SavedBody::WriteDoubleArray(pStream, m_move) != 0 || SavedBody::WriteDoubleArray(pStream, m_center) != 0 ||
        SavedBody::WriteDoubleArray(pStream, m_zoom) != 0 || SavedBody::WriteDoubleArray(pStream, m_angle) != 0 ||
        SavedBody::WriteDoubleArray(pStream, m_transparency) != 0 ||
        SavedBody::WriteDoubleArray(pStream, m_filter) != 0)
        return 1;
    return 0;
}

// If a curve fails to read, the base members have already been replaced, so the object holds a
// complete state only when 0 is returned.
int KGLSpriteAction::LoadObject(KSystem::KFileInterface *pStream)
{
    if (Action::LoadObject(pStream) != 0)
        return 1;
    if (SavedBody::ReadDoubleArray(pStream, m_move) != 0 || SavedBody::ReadDoubleArray(pStream, m_center) != 0 ||
        SavedBody::ReadDoubleArray(pStream, m_zoom) != 0 || SavedBody::ReadDoubleArray(pStream, m_angle) != 0 ||
        SavedBody::ReadDoubleArray(pStream, m_transparency) != 0 || SavedBody::ReadDoubleArray(pStream, m_filter) != 0)
        return 1;
    // The body has no filter-2 curve: a group bit without a curve would
    // drive paramFilter2 to 0, so the bit goes with an empty curve.
    if (m_filter2.GetLength() == 0)
    {
        // Loading leaves m_filter2 as it was, so an object that already had such a curve keeps it
        // and follows the loaded bits.
        m_absoluteFlags &= ~flagFilter2;
        m_relativeFlags &= ~flagFilter2;
    }
    return 0;
}

} // namespace KovaraGL
