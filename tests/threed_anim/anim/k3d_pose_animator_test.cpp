// The pose animators: play, loop and end times, speed, the fade curve, the
// base animator, the saved state and its chain, duplication, creation by
// class name, the pose use an animator holds, and the reader's guards
// against deep chains and absurd name lengths.
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovaragl/kgl_object.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_pose_animator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

typedef K3DDynamicModelItem::PoseAnimator PoseAnimator;

// The buffer is sized up front to 65,536 bytes, so the write position, not the buffer size, tells
// how long the saved record is.
std::vector<uint8_t> Save(K3DModelPoseAnimator &a)
{
    KSystem::KByteBuffer b;
    b.Resize(1 << 16);
    EXPECT_EQ(0, a.WriteState(&b));
    return std::vector<uint8_t>(b.GetBuffer(), b.GetBuffer() + b.GetPosition());
}

// Returns the code of ReadState: 0 for a good read, 1 for a refused one. The buffer is exactly as
// long as the bytes, so a read past the end of a cut record can't find spare room.
int Load(K3DModelPoseAnimator &a, K3DModelPoseLibrary *pLibrary, const std::vector<uint8_t> &bytes)
{
    KSystem::KByteBuffer b;
    b.Resize((uint32_t)bytes.size());
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes; the truncation test starts with that case.
    if (!bytes.empty())
        std::memcpy(b.GetBuffer(), bytes.data(), bytes.size());
    return a.ReadState(pLibrary, &b);
}

// Appends the low byte first, whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
void PutU32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back((uint8_t)(v >> (8 * i)));
}

// Takes the bits of the double through memcpy and writes the low half first. 1.0 is
// 0x3FF0000000000000, so its bytes are six zeros, then F0 3F.
void PutF64(std::vector<uint8_t> &out, double r)
{
    uint64_t v;
    std::memcpy(&v, &r, 8);
    PutU32(out, (uint32_t)v);
    PutU32(out, (uint32_t)(v >> 32));
}

// One saved record without a name.
void PutRecord(std::vector<uint8_t> &out, uint32_t nName, uint32_t nHasNext)
{
    PutU32(out, 0);
    PutU32(out, 0);
    PutF64(out, 1.0);
    // Only the count is written, no characters. A nonzero count therefore makes the reader look
    // for the name in the 48 bytes that remain of this record.
    PutU32(out, nName);
    PutU32(out, 1);
    for (int i = 0; i < 5; ++i)
        PutF64(out, 0.5);
    // A 1 announces another record directly behind this one, so a chain is a run of 68-byte
    // records whose last one has 0 here.
    PutU32(out, nHasNext);
}

// The duration is in milliseconds, while animator times are in seconds. The caller must own the
// result, through a unique_ptr or by handing it to a library.
K3DModelPose *PoseOfDuration(uint32_t ms)
{
    auto *p = new K3DModelPose;
    p->m_duration = ms;
    return p;
}

} // namespace

TEST(PoseAnimator, PlayTable)
{
    // Duration 0: not playing, stays until a finish is requested.
    {
        std::unique_ptr<K3DModelPose> pose(PoseOfDuration(0));
        K3DModelPoseAnimator a;
        a.SetPose(pose.get());
        EXPECT_FALSE(a.IsPlaying());
        EXPECT_FALSE(a.Advance(nullptr, 100));
        EXPECT_EQ(0.0, a.GetTime());
        a.SetFlags(1);
        // True from Advance means the animator is done; the flag brings this about even though no
        // time can pass.
        EXPECT_TRUE(a.Advance(nullptr, 100));
        a.SetPose(nullptr);
    }
    // Speed 2 over 500 ms: one second.
    {
        K3DModelPoseAnimator a;
        EXPECT_TRUE(a.SetTimeRange(0, 10));
        a.SetSpeed(2.0);
        EXPECT_FALSE(a.Advance(nullptr, 500));
        EXPECT_DOUBLE_EQ(1.0, a.GetTime());
    }
    // A loop from 0 to 1 s reaching 1.05 s jumps to exactly 0.
    {
        K3DModelPoseAnimator a;
        a.SetTimeRange(0, 5);
        a.SetLoop(true, 0, 1);
        // The 0.05 s of overshoot is discarded, not carried into the next round, which is why the
        // time can be compared exactly.
        EXPECT_FALSE(a.Advance(nullptr, 1050));
        EXPECT_EQ(0.0, a.GetTime());
        // The end of a loop is reached at exactly its value.
        a.SetTime(0.5);
        // 0.5 + 0.5 is exact in binary, so this really tests reaching the end and not a rounding
        // error beyond it.
        EXPECT_FALSE(a.Advance(nullptr, 500));
        EXPECT_EQ(0.0, a.GetTime());
    }
    // SetLoop with end <= start takes the end time.
    {
        K3DModelPoseAnimator a;
        a.SetTimeRange(0, 3);
        a.SetLoop(true, 2, 1);
        EXPECT_EQ(3.0, a.GetLoopEnd());
        a.SetLoop(true, 2, 2);
        EXPECT_EQ(3.0, a.GetLoopEnd());
    }
    // Without a loop the end is passed only beyond the end time.
    {
        K3DModelPoseAnimator a;
        a.SetTimeRange(0, 1);
        EXPECT_FALSE(a.Advance(nullptr, 1000));
        // The first call lands on exactly 1.0 and goes on; this one reaches 1.001, finishes, and
        // the time is clamped back to 1.0.
        EXPECT_TRUE(a.Advance(nullptr, 1));
        EXPECT_EQ(1.0, a.GetTime());
        EXPECT_FALSE(a.IsPlaying());
    }
    // The plain base is dropped on its first Advance.
    {
        PoseAnimator base;
        EXPECT_TRUE(base.Advance(nullptr, 0));
    }
}

TEST(PoseAnimator, FadeCurveIsStraightWithUnitSlopes)
{
    std::unique_ptr<K3DModelPose> other(PoseOfDuration(1000));
    for (int i = 0; i <= 10; ++i)
    {
        K3DModelPoseAnimator a;
        a.SetWeight(0.8);
        a.FadeInFrom(other.get(), 1.0, 1.0, 1.0);
        ASSERT_NE(nullptr, a.GetFadeBase());
        ASSERT_EQ(4u, a.GetFadeCurve().GetLength());
        // With the next check this says that the animator is not playing: it has neither a pose
        // nor a time range, and the fade alone keeps it active.
        EXPECT_FALSE(a.IsActive() && a.IsPlaying());
        EXPECT_TRUE(a.IsActive());
        a.Advance(nullptr, (uint32_t)(i * 100));
        // At i = 10 the fade time equals the 1.0 s duration, which is enough to end the fade.
        // Before that the weight grows in proportion, for example 0.8 * 0.3 = 0.24 after 300 ms.
        if (i < 10)
        {
            EXPECT_NEAR(0.8 * i / 10.0, a.GetAppliedWeight(), 1e-12) << i;
        }
        else
        {
            // Past the duration the base is gone and the full weight applies.
            EXPECT_EQ(nullptr, a.GetFadeBase());
            EXPECT_EQ(0.8, a.GetAppliedWeight());
        }
    }
    // Steeper slopes bend the curve: above the line at the start.
    K3DModelPoseAnimator b;
    b.SetFadeBase(new PoseAnimator, 1.0, 3.0, 0.0);
    b.Advance(nullptr, 250);
    EXPECT_GT(b.GetAppliedWeight(), 0.25);
    // Holds only for a use count of 0: the animators of all eleven passes must have given back
    // their use of the pose.
    EXPECT_EQ(1, other->GetUseCount() + 1);
}

TEST(PoseAnimator, SavedChainOfThreeReadsBack)
{
    K3DModelPoseLibrary library;
    library.SetPose(L"walk", PoseOfDuration(1000));
    library.SetPose(L"run", PoseOfDuration(500));
    K3DModelPoseAnimator head;
    head.SetPriority(-3);
    head.SetWeight(0.25);
    head.SetTimeRange(0.5, 2);
    head.SetLoop(true, 0.5, 1.5);
    head.SetSpeed(1.5);
    head.FadeInFrom(library.GetPose(L"run"), 2.0, 0.5, 0.5);
    auto *pSecond = new K3DModelPoseAnimator;
    pSecond->SetPriority(7);
    pSecond->SetFlags(2);
    auto *pThird = new K3DModelPoseAnimator;
    pThird->SetTimeRange(1, 4);
    // Nothing in the test deletes the two linked animators; it relies on the chain owning them
    // once SetNext has been called.
    pSecond->SetNext(pThird);
    head.SetNext(pSecond);
    // Names come back through the library.
    {
        std::vector<uint8_t> bytes = Save(head);
        K3DModelPoseAnimator named;
        ASSERT_EQ(0, Load(named, &library, bytes));
    }
    const std::vector<uint8_t> bytes = Save(head);
    K3DModelPoseAnimator back;
    ASSERT_EQ(0, Load(back, &library, bytes));
    EXPECT_EQ(-3, back.GetPriority());
    EXPECT_EQ(0.25, back.GetWeight());
    EXPECT_TRUE(back.IsPlaying());
    EXPECT_TRUE(back.IsLooping());
    EXPECT_EQ(1.5, back.GetSpeed());
    EXPECT_EQ(1.5, back.GetLoopEnd());
    EXPECT_EQ(nullptr, back.GetFadeBase());
    EXPECT_EQ(0.0, back.GetFadeDuration());
    ASSERT_NE(nullptr, back.GetNext());
    EXPECT_EQ(7, back.GetNext()->GetPriority());
    EXPECT_EQ(2u, back.GetNext()->GetFlags());
    ASSERT_NE(nullptr, back.GetNext()->GetNext());
    EXPECT_EQ(4.0, back.GetNext()->GetNext()->GetEndTime());
    EXPECT_EQ(nullptr, back.GetNext()->GetNext()->GetNext());
    // The head has a fade and the animator read back has none, so equal bytes also show that the
    // fade is not part of the saved state.
    EXPECT_EQ(bytes, Save(back));
}

TEST(PoseAnimator, SavedNameFindsPoseInLibrary)
{
    K3DModelPoseLibrary library;
    library.SetPose(L"walk", PoseOfDuration(1000));
    std::vector<uint8_t> bytes;
    PutU32(bytes, 1);
    PutU32(bytes, 0);
    PutF64(bytes, 1.0);
    PutU32(bytes, 4);
    for (wchar_t c : std::wstring(L"walk"))
    {
        // Each character takes two bytes, low byte first, whatever the size of wchar_t on the
        // platform. The count before them is in characters, 4, not in bytes.
        bytes.push_back((uint8_t)c);
        bytes.push_back(0);
    }
    PutU32(bytes, 1);
    for (int i = 0; i < 5; ++i)
        PutF64(bytes, 0.5);
    PutU32(bytes, 0);
    // Declared after the library, so it is destroyed first and lets go of the pose while the
    // library still owns it.
    K3DModelPoseAnimator a;
    ASSERT_EQ(0, Load(a, &library, bytes));
    EXPECT_EQ(library.GetPose(L"walk"), a.GetPose());
    EXPECT_EQ(0, a.GetPoseName().Compare(L"walk"));
    // The pose lasts 1.0 s, yet the saved values of 0.5 must survive: attaching the pose during a
    // read may not reset them.
    EXPECT_EQ(bytes, Save(a));
}

TEST(PoseAnimator, ReaderRefusesDeepChainsAndAbsurdNames)
{
    // Far deeper than any stack holds nested reads: refused, nothing kept.
    std::vector<uint8_t> deep;
    for (int i = 0; i < 5000; ++i)
        PutRecord(deep, 0, 1);
    PutRecord(deep, 0, 0);
    K3DModelPoseAnimator a;
    // The chain has 5,001 records and the next one read has 1,000, so the depth limit must lie
    // between the two. The same animator is used again to show that a refused read leaves it
    // usable.
    EXPECT_EQ(1, Load(a, nullptr, deep));
    EXPECT_EQ(nullptr, a.GetNext());
    // A chain of 1,000 reads.
    std::vector<uint8_t> ok;
    for (int i = 0; i < 999; ++i)
        PutRecord(ok, 0, 1);
    PutRecord(ok, 0, 0);
    EXPECT_EQ(0, Load(a, nullptr, ok));
    EXPECT_NE(nullptr, a.GetNext());
    // Name lengths beyond the bytes left or the cap.
    for (uint32_t n : {0x80000000u, 0xFFFFFFFFu, 40000u, 100u})
    {
        std::vector<uint8_t> bytes;
        // Names take two bytes a character, so 100 needs 200 bytes where 48 are left. Doubled in
        // 32 bits, 0x80000000 would wrap to 0 and seem to fit, so the length has to be checked
        // before such a product.
        PutRecord(bytes, n, 0);
        K3DModelPoseAnimator b;
        EXPECT_EQ(1, Load(b, nullptr, bytes)) << n;
    }
    // Every truncation fails cleanly.
    std::vector<uint8_t> one;
    PutRecord(one, 0, 0);
    // Cuts run from 0 to 67 of the 68 bytes, so even a record lacking only the last byte of its
    // final field must fail.
    for (size_t cut = 0; cut < one.size(); ++cut)
    {
        K3DModelPoseAnimator b;
        EXPECT_EQ(1, Load(b, nullptr, std::vector<uint8_t>(one.begin(), one.begin() + cut))) << cut;
    }
}

TEST(PoseAnimator, DuplicateCopiesChainAndFadeBase)
{
    std::unique_ptr<K3DModelPose> pose(PoseOfDuration(2000)), other(PoseOfDuration(1000));
    K3DModelPoseAnimator a;
    a.SetPose(pose.get());
    a.SetPriority(4);
    a.SetLoop(true, 0, 1);
    a.FadeInFrom(other.get(), 0.5, 2.0, 0.0);
    // Stops 0.1 s into the 0.5 s fade, so the copy has to take over a fade in progress and not
    // start it anew.
    a.Advance(nullptr, 100);
    auto *pNext = new K3DModelPoseAnimator;
    pNext->SetTimeRange(0, 9);
    a.SetNext(pNext);
    std::unique_ptr<PoseAnimator> copy(a.Duplicate());
    auto *c = static_cast<K3DModelPoseAnimator *>(copy.get());
    EXPECT_EQ(4, c->GetPriority());
    EXPECT_EQ(pose.get(), c->GetPose());
    EXPECT_DOUBLE_EQ(0.1, c->GetFadeTime());
    EXPECT_EQ(0.5, c->GetFadeDuration());
    ASSERT_EQ(4u, c->GetFadeCurve().GetLength());
    // The second curve value is a third of the starting slope, here 2.0 / 3.
    EXPECT_DOUBLE_EQ(2.0 / 3.0, c->GetFadeCurve()[1]);
    ASSERT_NE(nullptr, c->GetFadeBase());
    EXPECT_NE(a.GetFadeBase(), c->GetFadeBase());
    EXPECT_EQ(other.get(), static_cast<K3DModelPoseAnimator *>(c->GetFadeBase())->GetPose());
    ASSERT_NE(nullptr, c->GetNext());
    EXPECT_NE(pNext, c->GetNext());
    EXPECT_EQ(9.0, c->GetNext()->GetEndTime());
    // Animators are copied but poses are shared: the original and the copy each hold one use, and
    // so do their two fade bases on the other pose.
    EXPECT_EQ(2, pose->GetUseCount());
    EXPECT_EQ(2, other->GetUseCount());
    copy.reset();
    a.SetPose(nullptr);
    // Clearing the fade base ends the last use of the other pose, so both counts are 0 before the
    // unique_ptrs delete the poses.
    a.SetFadeBase(nullptr, 0, 1, 1);
    EXPECT_EQ(0, pose->GetUseCount());
    EXPECT_EQ(0, other->GetUseCount());
}

TEST(PoseAnimator, BothClassesAreCreatedByName)
{
    for (const wchar_t *pwszName : {L"KovaraGL::K3DDynamicModelItem::PoseAnimator", L"KovaraGL::K3DModelPoseAnimator"})
    {
        std::unique_ptr<NSLObject> p(KGLObject::NewObject(pwszName));
        // The length identifies the failing name in the message: 43 for the nested class, 30 for
        // the other.
        ASSERT_NE(nullptr, p) << std::wstring(pwszName).size();
        EXPECT_TRUE(p->IsKindOf(&PoseAnimator::m_RuntimeClass));
    }
    std::unique_ptr<NSLObject> p(KGLObject::NewObject(L"KovaraGL::K3DModelPoseAnimator"));
    // The loop would also pass if both names produced the plain base; this check tells them apart.
    EXPECT_TRUE(p->IsKindOf(&K3DModelPoseAnimator::m_RuntimeClass));
}

TEST(PoseAnimator, PurgingLibraryKeepsPlayingPose)
{
    K3DModelPoseLibrary library;
    library.SetPose(L"walk", PoseOfDuration(1000));
    library.SetPose(L"idle", PoseOfDuration(1000));
    K3DModelPose *pWalk = library.GetPose(L"walk");
    {
        K3DModelPoseAnimator a;
        a.SetPose(pWalk);
        library.RemovePosesNotInUse();
        EXPECT_EQ(pWalk, library.GetPose(L"walk"));
        EXPECT_EQ(nullptr, library.GetPose(L"idle"));
        // Only the animator is counted. The library's ownership adds no use, otherwise its poses
        // could never count as unused.
        EXPECT_EQ(1, pWalk->GetUseCount());
    }
    // Let go: the library still owns it, and now purges it.
    EXPECT_EQ(0, pWalk->GetUseCount());
    EXPECT_EQ(pWalk, library.GetPose(L"walk"));
    // From here pWalk may point to a deleted pose, so the last check asks the library by name.
    library.RemovePosesNotInUse();
    EXPECT_EQ(nullptr, library.GetPose(L"walk"));
}
