// The animators a dynamic model item plays: K3DDynamicModelItem::
// PoseAnimator, the base of everything the item animates with (advanced by
// the elapsed time, applied to the model in priority order), and
// K3DModelPoseAnimator, which plays one pose with a speed, an end time or a
// loop, fades in over another animator along a cubic curve and hands over
// to a queued successor when it ends.
//
// An animator holds a use of the pose it plays, so that purging unused
// poses from a library never frees a pose that is still playing; it gives
// the use back without ever deleting the pose, which its library owns.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "threed/anim/k3d_dynamic_model_item.h"

#include <cstdint>

namespace KSystem {
class KFileInterface;
}

namespace KovaraGL {

class K3DModelBuffer;
class K3DModelPose;
class K3DModelPoseLibrary;

class NSL_EXPORT K3DDynamicModelItem::PoseAnimator : public KSystem::KObject
{
    NSL_DECLARE_DYNCREATE_CLASS(PoseAnimator)

public:
    enum : uint32_t
    {
        // Either bit asks the item to drop the animator once it stopped.
        flagsFinishRequested = 0x3,
    };

    PoseAnimator() {}
    ~PoseAnimator() override {}
    static NSLObject *CreateObject();

    // True when the item shall remove and delete the animator (the base:
    // always).
    virtual bool Advance(K3DDynamicModelItem *pItem, uint32_t msElapsed);
    virtual void Apply(K3DModelBuffer *pModel);
    virtual void Finish();
    virtual void Stop();
    virtual bool IsFinishRequested() const { return (m_nFlags & flagsFinishRequested) != 0; }
    // A new animator of the same class with the same state (null when
    // memory ran out).
    virtual PoseAnimator *Duplicate() const;

    int32_t GetPriority() const { return m_nPriority; }
    void SetPriority(int32_t n) { m_nPriority = n; }
    uint32_t GetFlags() const { return m_nFlags; }
    void SetFlags(uint32_t n) { m_nFlags = n; }
    double GetWeight() const { return m_rWeight; }
    void SetWeight(double w) { m_rWeight = w; }

protected:
    void CopyBaseFrom(const PoseAnimator &other)
    {
        m_nPriority = other.m_nPriority;
        m_nFlags = other.m_nFlags;
        m_rWeight = other.m_rWeight;
    }

    int32_t m_nPriority = 0;
    uint32_t m_nFlags = 0;
    double m_rWeight = 1.0;
};

class NSL_EXPORT K3DModelPoseAnimator : public K3DDynamicModelItem::PoseAnimator
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DModelPoseAnimator)

public:
    enum : uint32_t
    {
        stateBitPlaying = 0x1,
        stateBitLoop = 0x2,
        // Nested successors a saved state may hold.
        maxSavedChain = 1000,
        // UTF-16 units of a saved pose name.
        maxSavedName = 32767,
    };

    K3DModelPoseAnimator() {}
    // The state of the other; its fade base and successor duplicated.
    K3DModelPoseAnimator(const K3DModelPoseAnimator &other);
    K3DModelPoseAnimator &operator=(const K3DModelPoseAnimator &) = delete;
    ~K3DModelPoseAnimator() override;
    static NSLObject *CreateObject();

    bool Advance(K3DDynamicModelItem *pItem, uint32_t msElapsed) override;
    void Apply(K3DModelBuffer *pModel) override;
    void Finish() override;
    void Stop() override;
    PoseAnimator *Duplicate() const override;

    // The saved state (little-endian), the successors nested after it; 0, or
    // 1 when the stream took less.
    virtual int WriteState(KSystem::KFileInterface *pStream);
    // Reads a saved state and its chain of successors (at most
    // maxSavedChain deep), looking the poses up by name in the library; 0,
    // or 1 on a short, absurd or too deep record (the animator then keeps
    // no successor of the failed read).
    virtual int ReadState(K3DModelPoseLibrary *pLibrary, KSystem::KFileInterface *pStream);

    void SetPose(K3DModelPose *pPose);
    bool SetTimeRange(double start, double end);
    void SetLoop(bool bLoop, double start, double end);
    void SetSpeed(double speed) { m_rSpeed = speed; }
    bool IsActive() const { return m_bPlaying != 0 || m_pFadeBase != nullptr; }
    void FadeInFrom(K3DModelPose *pPose, double duration, double slopeIn, double slopeOut);
    // The animator (owned from then on) is applied below this one while the
    // fade runs; the curve {0, a / 3, 1 - b / 3, 1}.
    void SetFadeBase(PoseAnimator *pAnimator, double duration, double slopeIn, double slopeOut);
    void SetNext(K3DModelPoseAnimator *pNext);
    K3DModelPoseAnimator *GetNext() const { return m_pNext; }

    K3DModelPose *GetPose() const { return m_pPose; }
    const KSystem::KString &GetPoseName() const { return m_strPoseName; }
    bool IsPlaying() const { return m_bPlaying != 0; }
    bool IsLooping() const { return m_bLoop != 0; }
    double GetSpeed() const { return m_rSpeed; }
    double GetTime() const { return m_rTime; }
    void SetTime(double t) { m_rTime = t; }
    double GetEndTime() const { return m_rEndTime; }
    double GetLoopStart() const { return m_rLoopStart; }
    double GetLoopEnd() const { return m_rLoopEnd; }
    PoseAnimator *GetFadeBase() const { return m_pFadeBase; }
    double GetFadeTime() const { return m_rFadeTime; }
    double GetFadeDuration() const { return m_rFadeDuration; }
    const KSystem::KArray<double> &GetFadeCurve() const { return m_fadeCurve; }
    // The weight Apply hands the pose now.
    double GetAppliedWeight() const;

protected:
    // Takes a use of the new pose and gives back the one of the old.
    void HoldPose(K3DModelPose *pPose);
    // One record without its successor: 0, or 1 on a short or absurd one;
    // *pbHasNext tells whether a successor follows.
    int ReadOwnState(K3DModelPoseLibrary *pLibrary, KSystem::KFileInterface *pStream, bool *pbHasNext);
    int WriteOwnState(KSystem::KFileInterface *pStream, bool bHasNext);

    KSystem::KString m_strPoseName;
    K3DModelPose *m_pPose = nullptr;
    uint8_t m_bPlaying = 0;
    uint8_t m_bLoop = 0;
    double m_rSpeed = 1.0;
    double m_rTime = 0;
    double m_rEndTime = 0;
    double m_rLoopStart = 0;
    double m_rLoopEnd = 0;
    PoseAnimator *m_pFadeBase = nullptr;
    double m_rFadeTime = 0;
    double m_rFadeDuration = 0;
    KSystem::KArray<double> m_fadeCurve;
    K3DModelPoseAnimator *m_pNext = nullptr;
};

} // namespace KovaraGL
