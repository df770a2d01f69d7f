// The pose animators: the base every animator of a dynamic model item
// derives from, and the animator that plays one pose with its fade, its
// successor and its saved state.
#include "threed/anim/k3d_pose_animator.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/math/k3d_bezier_curve.h"

#include <cstring>

// Plays one pose on a model: Advance moves the clocks, and Apply then blends the pose in at the
// time and weight those clocks give. A fade base, if set, is applied underneath while the pose's
// own weight rises along a curve, and a successor is handed to the item when playback reaches its
// end. The animator owns its fade base and its successor and deletes them, but only counts a use
// on the pose. WriteState and ReadState store a whole successor chain as consecutive records whose
// field order must agree.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DDynamicModelItem::PoseAnimator, KSystem::KObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DModelPoseAnimator, KovaraGL::K3DDynamicModelItem::PoseAnimator)

namespace KovaraGL {

namespace {

// A short write counts as a failure.
bool WriteBytes(KSystem::KFileInterface *pStream, const void *p, uint32_t n)
{
    return pStream->Write(p, n) == n;
}

bool WriteU32(KSystem::KFileInterface *pStream, uint32_t v)
{
    // Written by shifts, low byte first, so the file does not depend on the machine's byte order:
    // 0x01020304 is stored as 04 03 02 01.
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    return WriteBytes(pStream, b, 4);
}

bool WriteF64(KSystem::KFileInterface *pStream, double r)
{
    // The bits are copied unchanged, so the value comes back exactly. The low half goes first, and
    // ReadF64 expects it that way.
    uint64_t v;
    std::memcpy(&v, &r, 8);
    return WriteU32(pStream, (uint32_t)v) && WriteU32(pStream, (uint32_t)(v >> 32));
}

bool ReadU32(KSystem::KFileInterface *pStream, uint32_t &v)
{
    uint8_t b[4];
    // v is left as it was when the stream ends early.
    if (pStream->Read(b, 4) != 4)
        return false;
    v = (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
    return true;
}

bool ReadF64(KSystem::KFileInterface *pStream, double &r)
{
    uint32_t lo, hi;
    if (!ReadU32(pStream, lo) || !ReadU32(pStream, hi))
        return false;
    const uint64_t v = ((uint64_t)hi << 32) | lo;
    std::memcpy(&r, &v, 8);
    return true;
}

// The bytes left in the stream, or all ones when it cannot tell.
uint64_t BytesLeft(KSystem::KFileInterface *pStream)
{
    // All ones lets the length check in ReadOwnState pass for such a stream, leaving maxSavedName
    // as the limit on a name.
    if (!pStream->IsSeekable())
        return ~0ull;
    // A position beyond the end gives 0, because the unsigned subtraction would otherwise wrap to
    // a huge number.
    const uint64_t nLength = pStream->GetLength(), nPosition = pStream->GetPosition();
    return nPosition <= nLength ? nLength - nPosition : 0;
}

} // namespace

// The base ---------------------------------------------------------------------

NSLObject *K3DDynamicModelItem::PoseAnimator::CreateObject()
{
    return new PoseAnimator();
}

bool K3DDynamicModelItem::PoseAnimator::Advance(K3DDynamicModelItem *, uint32_t)
{
    // The base has nothing to play, so it reports itself as done on the first call.
    return true;
}

void K3DDynamicModelItem::PoseAnimator::Apply(K3DModelBuffer *) {}

void K3DDynamicModelItem::PoseAnimator::Finish() {}

void K3DDynamicModelItem::PoseAnimator::Stop() {}

K3DDynamicModelItem::PoseAnimator *K3DDynamicModelItem::PoseAnimator::Duplicate() const
{
    PoseAnimator *p = new PoseAnimator();
    if (p != nullptr)
        p->CopyBaseFrom(*this);
    return p;
}

// The pose animator -----------------------------------------------------------

NSLObject *K3DModelPoseAnimator::CreateObject()
{
    return new K3DModelPoseAnimator();
}

K3DModelPoseAnimator::K3DModelPoseAnimator(const K3DModelPoseAnimator &other)
    : PoseAnimator(), m_strPoseName(other.m_strPoseName), m_bPlaying(other.m_bPlaying), m_bLoop(other.m_bLoop),
      m_rSpeed(other.m_rSpeed), m_rTime(other.m_rTime), m_rEndTime(other.m_rEndTime), m_rLoopStart(other.m_rLoopStart),
      m_rLoopEnd(other.m_rLoopEnd), m_rFadeTime(other.m_rFadeTime), m_rFadeDuration(other.m_rFadeDuration)
{
    // The base class part is built by its default constructor above, so its values have to be
    // copied separately. The pose is shared and gets one more use, while the fade base and the
    // successors are duplicated, as each animator deletes its own.
    CopyBaseFrom(other);
    HoldPose(other.m_pPose);
    for (uint32_t i = 0; i < other.m_fadeCurve.GetLength(); ++i)
        (void)m_fadeCurve.Add(other.m_fadeCurve[i]);
    if (other.m_pFadeBase != nullptr)
        m_pFadeBase = other.m_pFadeBase->Duplicate();
    if (other.m_pNext != nullptr)
        m_pNext = static_cast<K3DModelPoseAnimator *>(other.m_pNext->Duplicate());
}

K3DModelPoseAnimator::~K3DModelPoseAnimator()
{
    delete m_pFadeBase;
    // A successor chain from a file may be long: taken apart one link at a
    // time rather than by nested destructors.
    K3DModelPoseAnimator *pNext = m_pNext;
    m_pNext = nullptr;
    while (pNext != nullptr)
    {
        // The link is cut before the delete, so that the destructor of pNext finds no successor
        // and goes no deeper.
        K3DModelPoseAnimator *pAfter = pNext->m_pNext;
        pNext->m_pNext = nullptr;
        delete pNext;
        pNext = pAfter;
    }
    HoldPose(nullptr);
}

void K3DModelPoseAnimator::HoldPose(K3DModelPose *pPose)
{
    // Holding the same pose again must not change its use count. For a different pose, the new use
    // is added before the old one is dropped.
    if (pPose == m_pPose)
        return;
    if (pPose != nullptr)
        pPose->AddUse();
    // DropUse never deletes: the pose's library (or whoever set it) owns it.
    if (m_pPose != nullptr)
        m_pPose->DropUse();
    m_pPose = pPose;
}

K3DDynamicModelItem::PoseAnimator *K3DModelPoseAnimator::Duplicate() const
{
    return new K3DModelPoseAnimator(*this);
}

void K3DModelPoseAnimator::SetPose(K3DModelPose *pPose)
{
    HoldPose(pPose);
    m_strPoseName.SetString(L"");
    m_nFlags &= ~1u;
    // Playback starts over at time 0, but speed, loop, fade and successor stay as they were.
    m_rTime = 0;
    m_rEndTime = 0;
    m_bPlaying = 0;
    if (pPose != nullptr && pPose->m_duration != 0)
    {
        // Durations are in milliseconds and the clocks in seconds, so 1500 becomes 1.5. A pose
        // with duration 0 is held at time 0 without playing.
        m_rEndTime = pPose->m_duration * 0.001;
        m_bPlaying = 1;
    }
}

bool K3DModelPoseAnimator::SetTimeRange(double start, double end)
{
    // The start is not stored on its own; it simply becomes the current time. An empty or reversed
    // range leaves the animator stopped and returns false.
    m_rTime = start;
    m_rEndTime = end;
    m_bPlaying = start < end ? 1 : 0;
    return m_bPlaying != 0;
}

void K3DModelPoseAnimator::SetLoop(bool bLoop, double start, double end)
{
    m_bLoop = bLoop ? 1 : 0;
    m_rLoopStart = start;
    // An end that does not lie after the start stands for the end of playback. The value is copied
    // at this moment, so the time range has to be set first; with m_rEndTime at 1.5, a loop from 0
    // to 0 runs to 1.5.
    m_rLoopEnd = end > start ? end : m_rEndTime;
}

void K3DModelPoseAnimator::FadeInFrom(K3DModelPose *pPose, double duration, double slopeIn, double slopeOut)
{
    K3DModelPoseAnimator *pBase = new K3DModelPoseAnimator();
    if (pBase != nullptr)
    {
        // The outgoing pose is wrapped in an animator of its own, held at time 0, to serve as the
        // layer beneath this one.
        pBase->HoldPose(pPose);
        pBase->m_nFlags &= ~1u;
        pBase->m_rTime = 0;
        pBase->m_rEndTime = duration;
        pBase->m_bPlaying = duration > 0 ? 1 : 0;
    }
    SetFadeBase(pBase, duration, slopeIn, slopeOut);
}

void K3DModelPoseAnimator::SetFadeBase(PoseAnimator *pAnimator, double duration, double slopeIn, double slopeOut)
{
    // Takes ownership of pAnimator, which must not be the base already held, since that one is
    // deleted first. Passing null just ends the fade.
    delete m_pFadeBase;
    m_pFadeBase = nullptr;
    m_rFadeTime = 0;
    m_rFadeDuration = duration;
    // Four control values of a cubic curve from 0 to 1. The slope at an end is three times the
    // distance to the neighbouring control value, hence the thirds: slopes of 1 and 1 give 0, 1/3,
    // 2/3, 1, a straight line, while 0 and 0 ease in and out.
    m_fadeCurve.RemoveAll();
    (void)m_fadeCurve.Add(0.0);
    (void)m_fadeCurve.Add(slopeIn / 3.0);
    (void)m_fadeCurve.Add(1.0 - slopeOut / 3.0);
    (void)m_fadeCurve.Add(1.0);
    m_pFadeBase = pAnimator;
}

void K3DModelPoseAnimator::SetNext(K3DModelPoseAnimator *pNext)
{
    // Setting the same successor again must not delete it.
    if (pNext == m_pNext)
        return;
    delete m_pNext;
    m_pNext = pNext;
}

bool K3DModelPoseAnimator::Advance(K3DDynamicModelItem *pItem, uint32_t msElapsed)
{
    if (m_pFadeBase != nullptr)
    {
        // The fade runs on real time, regardless of m_rSpeed and of whether the pose is playing.
        // The base's own clock is not moved here.
        m_rFadeTime += msElapsed * 0.001;
        if (m_rFadeTime >= m_rFadeDuration)
        {
            // Once the base is gone, GetAppliedWeight returns the full weight and Apply uses this
            // pose alone.
            delete m_pFadeBase;
            m_pFadeBase = nullptr;
            m_rFadeTime = m_rFadeDuration;
        }
    }
    if (m_bPlaying)
    {
        // Milliseconds scaled by speed and turned into seconds: 40 ms at speed 2 adds 0.08.
        m_rTime += msElapsed * m_rSpeed * 0.001;
        if (m_bLoop)
        {
            // A jump back to the start: the excess is not carried over.
            if (m_rTime >= m_rLoopEnd)
                m_rTime = m_rLoopStart;
            // A looping animator does not end by itself and does not reach its successor while the
            // loop flag is set.
            return false;
        }
        if (m_rTime > m_rEndTime)
        {
            // Held exactly on the end, so the last frame applied is the final one and not a time
            // beyond it.
            m_rTime = m_rEndTime;
            m_bPlaying = 0;
            if (m_pNext != nullptr)
            {
                K3DModelPoseAnimator *pNext = m_pNext;
                // Cleared before the handover, because this animator's destructor would otherwise
                // delete a successor that the item now has.
                m_pNext = nullptr;
                if (pItem != nullptr)
                    pItem->AddAnimator(pNext);
                else
                    delete pNext;
            }
            return true;
        }
        return false;
    }
    // A stopped animator keeps holding its pose until a finish is requested, and even then waits
    // for a running fade to end.
    return IsFinishRequested() && m_pFadeBase == nullptr;
}

double K3DModelPoseAnimator::GetAppliedWeight() const
{
    // The duration test prevents a division by zero, and Advance removes the base before the ratio
    // can reach 1. Halfway through a straight-line fade, a weight of 0.8 is applied as 0.4.
    double w = m_rWeight;
    if (m_pFadeBase != nullptr && m_rFadeDuration > 0)
        w *= kglEvaluateBezierCurve(m_fadeCurve, m_rFadeTime / m_rFadeDuration);
    return w;
}

void K3DModelPoseAnimator::Apply(K3DModelBuffer *pModel)
{
    if (m_pPose == nullptr)
        return;
    // The base goes first, so that this pose is blended over it with its rising weight. Without a
    // pose of its own the animator applies nothing, not even the base.
    if (m_pFadeBase != nullptr)
        m_pFadeBase->Apply(pModel);
    m_pPose->ApplyPoseTo(GetAppliedWeight(), m_rTime, pModel);
}

void K3DModelPoseAnimator::Finish()
{
    if (m_bPlaying)
    {
        // Jumps to the last frame, which Apply goes on showing. The successor stays here, since
        // Advance hands it over only while playing.
        m_rTime = m_rEndTime;
        m_bPlaying = 0;
    }
}

void K3DModelPoseAnimator::Stop()
{
    // The time is left alone, so Apply keeps showing the frame reached so far.
    m_bPlaying = 0;
}

// Saved state --------------------------------------------------------------------

int K3DModelPoseAnimator::WriteOwnState(KSystem::KFileInterface *pStream, bool bHasNext)
{
    // One record is 68 bytes plus two for each character of the name, so a name of three
    // characters makes 74. ReadOwnState reads the fields in this same order, and a change here
    // must be made there too.
    const uint32_t nName = m_strPoseName.GetLength();
    bool ok = WriteU32(pStream, (uint32_t)m_nPriority) && WriteU32(pStream, m_nFlags) && WriteF64(pStream, m_rWeight) &&
              WriteU32(pStream, nName);
    if (ok && nName != 0)
    {
        const wchar_t *pwsz = m_strPoseName.GetBuffer();
        for (uint32_t i = 0; ok && i < nName; ++i)
        {
            // Each character takes two bytes, low byte first, whatever the size of wchar_t.
            const uint8_t b[2] = {(uint8_t)pwsz[i], (uint8_t)((uint16_t)pwsz[i] >> 8)};
            ok = WriteBytes(pStream, b, 2);
        }
    }
    const uint32_t nState = (m_bPlaying ? stateBitPlaying : 0u) | (m_bLoop ? stateBitLoop : 0u);
    ok = ok && WriteU32(pStream, nState) && WriteF64(pStream, m_rSpeed) && WriteF64(pStream, m_rTime) &&
         WriteF64(pStream, m_rEndTime) && WriteF64(pStream, m_rLoopStart) && WriteF64(pStream, m_rLoopEnd) &&
         WriteU32(pStream, bHasNext ? 1u : 0u);
    return ok ? KSystem::statusSuccess : KSystem::statusFailed;
}

int K3DModelPoseAnimator::WriteState(KSystem::KFileInterface *pStream)
{
    // A failure may leave part of the chain already written to the stream.
    if (pStream == nullptr)
        return KSystem::statusFailed;
    // The chain nests in the file but is written link by link.
    for (K3DModelPoseAnimator *p = this; p != nullptr; p = p->m_pNext)
        if (p->WriteOwnState(pStream, p->m_pNext != nullptr) != KSystem::statusSuccess)
            return KSystem::statusFailed;
    return KSystem::statusSuccess;
}

int K3DModelPoseAnimator::ReadOwnState(K3DModelPoseLibrary *pLibrary, KSystem::KFileInterface *pStream, bool *pbHasNext)
{
    // Everything is read into locals first and the members are set only after the last read, so a
    // damaged record leaves the animator as it was.
    uint32_t nPriority, nFlags, nName;
    double rWeight;
    if (!ReadU32(pStream, nPriority) || !ReadU32(pStream, nFlags) || !ReadF64(pStream, rWeight) ||
        !ReadU32(pStream, nName))
        return KSystem::statusFailed;
    // A length beyond the stream or any name a table can hold is a damaged
    // record, not a request for that much memory.
    if (nName > maxSavedName || (uint64_t)nName * 2 > BytesLeft(pStream))
        return KSystem::statusFailed;
    KSystem::KString strName;
    if (nName != 0)
    {
        KSystem::KArray<wchar_t> units;
        // One more than the length, for the terminating zero.
        if (units.Resize(nName + 1) < 0)
            return KSystem::statusFailed;
        for (uint32_t i = 0; i < nName; ++i)
        {
            uint8_t b[2];
            if (pStream->Read(b, 2) != 2)
                return KSystem::statusFailed;
            units[i] = (wchar_t)(b[0] | (b[1] << 8));
        }
        units[nName] = 0;
        strName.SetString(units.GetBuffer(), (int)nName);
    }
    uint32_t nState, nHasNext;
    double rSpeed, rTime, rEnd, rLoopStart, rLoopEnd;
    if (!ReadU32(pStream, nState) || !ReadF64(pStream, rSpeed) || !ReadF64(pStream, rTime) || !ReadF64(pStream, rEnd) ||
        !ReadF64(pStream, rLoopStart) || !ReadF64(pStream, rLoopEnd) || !ReadU32(pStream, nHasNext))
        return KSystem::statusFailed;
    m_nPriority = (int32_t)nPriority;
    m_nFlags = nFlags;
    m_rWeight = rWeight;
    m_strPoseName = strName;
    // The file holds only the pose's name, so the pose is looked up again in the library. Without
    // a library or a name, the pose held before is released and none takes its place.
    HoldPose(pLibrary != nullptr && nName != 0 ? pLibrary->GetPose(strName.GetBuffer(), false) : nullptr);
    m_bPlaying = (nState & stateBitPlaying) != 0 ? 1 : 0;
    m_bLoop = (nState & stateBitLoop) != 0 ? 1 : 0;
    m_rSpeed = rSpeed;
    m_rTime = rTime;
    m_rEndTime = rEnd;
    m_rLoopStart = rLoopStart;
    m_rLoopEnd = rLoopEnd;
    // The fade is not saved: it comes back empty.
    delete m_pFadeBase;
    m_pFadeBase = nullptr;
    m_rFadeTime = 0;
    m_rFadeDuration = 0;
    m_fadeCurve.RemoveAll();
    *pbHasNext = nHasNext == 1;
    return KSystem::statusSuccess;
}

int K3DModelPoseAnimator::ReadState(K3DModelPoseLibrary *pLibrary, KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return KSystem::statusFailed;
    // The old successors are dropped first, so they are gone even if the read then fails.
    SetNext(nullptr);
    bool bHasNext = false;
    if (ReadOwnState(pLibrary, pStream, &bHasNext) != KSystem::statusSuccess)
        return KSystem::statusFailed;
    // The nested successors are read one after the other, not by recursion,
    // so a file cannot exhaust the stack; a chain deeper than any scene
    // builds is refused.
    K3DModelPoseAnimator *pLast = this;
    // depth counts the records read so far, this animator's being the first. If maxSavedChain were
    // 3, two successors would be accepted and a third refused.
    for (uint32_t depth = 1; bHasNext; ++depth)
    {
        K3DModelPoseAnimator *pNext = nullptr;
        if (depth >= maxSavedChain || (pNext = new K3DModelPoseAnimator()) == nullptr ||
            pNext->ReadOwnState(pLibrary, pStream, &bHasNext) != KSystem::statusSuccess)
        {
            // pNext is not linked yet, so it is deleted on its own; it is null when the chain was
            // too deep. SetNext then removes the successors already linked, while this animator
            // keeps the state it has read.
            delete pNext;
            SetNext(nullptr);
            return KSystem::statusFailed;
        }
        // Linked only after its record was read in full, so the chain never holds a half-read
        // animator.
        pLast->m_pNext = pNext;
        pLast = pNext;
    }
    return KSystem::statusSuccess;
}

} // namespace KovaraGL
