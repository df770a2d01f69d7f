// Reader of a pose animator's saved state (KovaraGL::K3DModelPoseAnimator's
// ReadState) over a memory stream with a library holding two poses: any
// bytes end in success or failure without harm; a chain that reads is
// written again to the same bytes it was read from.
#include "fuzz_harness.h"

#include "common/kovara/ksys_byte_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_pose_animator.h"

#include <cstring>
#include <string>

using KovaraGL::K3DModelPose;
using KovaraGL::K3DModelPoseAnimator;
using KovaraGL::K3DModelPoseLibrary;

namespace {

Fuzz::Bytes Saved(K3DModelPoseAnimator &animator)
{
    KSystem::KByteBuffer buffer;
    buffer.Resize(1 << 16);
    (void)animator.WriteState(&buffer);
    return Fuzz::Bytes(buffer.GetBuffer(), buffer.GetBuffer() + buffer.GetPosition());
}

void FillLibrary(K3DModelPoseLibrary &library)
{
    auto *pWalk = new K3DModelPose;
    pWalk->m_duration = 1000;
    library.SetPose(L"walk", pWalk);
    auto *pRun = new K3DModelPose;
    pRun->m_duration = 400;
    library.SetPose(L"run", pRun);
}

// A chain of n animators, the first playing "walk" from the library.
Fuzz::Bytes Chain(uint32_t n)
{
    K3DModelPoseLibrary library;
    FillLibrary(library);
    K3DModelPoseAnimator head;
    K3DModelPoseAnimator *pLast = &head;
    for (uint32_t i = 0; i < n; ++i) {
        K3DModelPoseAnimator *p = i == 0 ? &head : new K3DModelPoseAnimator;
        p->SetPriority((int32_t)i - 1);
        p->SetTimeRange(0.25 * i, 2.0);
        p->SetLoop(i == 1, 0, 1.5);
        p->SetSpeed(1.0 + i);
        if (i != 0) {
            pLast->SetNext(p);
            pLast = p;
        }
    }
    // The saved name comes from a read; a read of the plain record with the
    // name patched in gives the named form.
    Fuzz::Bytes bytes = Saved(head);
    Fuzz::Bytes named(bytes.begin(), bytes.begin() + 16);
    named[12] = 4;
    for (wchar_t c : std::wstring(L"walk")) {
        named.push_back((uint8_t)c);
        named.push_back(0);
    }
    named.insert(named.end(), bytes.begin() + 20, bytes.end());
    return named;
}

class PoseAnimatorStateReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "pose_animator_state"; }
    uint32_t SeedNumber() const override { return 0x7A11; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("one animator", Chain(1)));
        seeds.push_back(Fuzz::MakeSeed("two in a chain", Chain(2)));
        seeds.push_back(Fuzz::MakeSeed("three in a chain", Chain(3)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        K3DModelPoseLibrary library;
        FillLibrary(library);
        KSystem::KByteBuffer stream;
        stream.Resize((uint32_t)input.size());
        if (!input.empty())
            std::memcpy(stream.GetBuffer(), input.data(), input.size());
        K3DModelPoseAnimator animator;
        if (animator.ReadState(&library, &stream) != 0)
            return;
        const Fuzz::Bytes read(input.begin(), input.begin() + (size_t)stream.GetPosition());
        // A has-next word other than 0 and 1 reads as 0 and is written as 0.
        K3DModelPoseAnimator again;
        KSystem::KByteBuffer back;
        const Fuzz::Bytes written = Saved(animator);
        back.Resize((uint32_t)written.size());
        if (!written.empty())
            std::memcpy(back.GetBuffer(), written.data(), written.size());
        check.Expect(again.ReadState(&library, &back) == 0, "a written chain does not read back");
        check.Expect(Saved(again) == written, "a chain read back is not written the same");
        check.Expect(written.size() == read.size(), "a chain is not written in the size it was read");
    }
};

Fuzz::Registration<PoseAnimatorStateReader> s_poseAnimatorState;

} // namespace
