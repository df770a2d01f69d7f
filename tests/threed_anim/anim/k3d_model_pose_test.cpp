// The pose's four named tables, its copies, its use count and its lock, and
// the name order, removal and growth of the tables it keeps.
#include "base/nsl_heap.h"
#include "threed/anim/k3d_model_pose.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>

using namespace KovaraGL;

namespace {

// A pose whose binding can be faked and whose deletion is counted.
class ProbePose : public K3DModelPose
{
public:
    // Without a counter the destructor leaves deletions uncounted, which suits poses that live on
    // the stack.
    explicit ProbePose(int *pDeleted = nullptr) : m_pDeleted(pDeleted) {}
    ~ProbePose() override
    {
        if (m_pDeleted != nullptr)
            ++*m_pDeleted;
    }
    // No object lives at this address. The tests only ask whether the pointer is null, so nothing
    // may call through it.
    void FakeBind() { m_boundModel = reinterpret_cast<K3DSkeletalModelInterface *>(0x1000); }
    bool IsBound() const { return GetBoundModel() != nullptr; }

private:
    int *m_pDeleted;
};

// The nine operations of one table, and a disabled value for it.
struct TableOps
{
    // Names the table in failure messages, since one test body runs over four tables.
    const char *pszName;
    uint32_t (K3DModelPose::*count)() const;
    const wchar_t *(K3DModelPose::*name)(int);
    // The getters of the four tables return different types, so they go through wrappers that
    // yield const void *. That is enough to compare identity or test for null, but not to look
    // inside a value.
    const void *(*at)(K3DModelPose &, int);
    const void *(*of)(K3DModelPose &, const wchar_t *);
    // Creates the value itself and returns what the pose's setter returned, so a test can later
    // recognise that very entry.
    const void *(*set)(K3DModelPose &, const wchar_t *, bool bDisabled);
    void (K3DModelPose::*removeAt)(int);
    void (K3DModelPose::*remove)(const wchar_t *);
    void (K3DModelPose::*clear)();
    void (K3DModelPose::*removeDisabled)();
};

// The value is allocated here and handed to the pose by the setter, so callers do not delete it.
template <class T> T *Make(bool bDisabled)
{
    T *p = new T;
    p->m_disabled = bDisabled;
    return p;
}

// Kind is pasted into the method names and Plural into the two bulk ones: Joint with Joints gives
// GetJointCount, RemoveJointAt and ClearJoints. The lambdas capture nothing, because only then do
// they convert to the plain function pointers of TableOps.
#define POSE_TABLE_OPS(Kind, Type, Plural)                                                                             \
    TableOps                                                                                                           \
    {                                                                                                                  \
#Kind, &K3DModelPose::Get##Kind##Count, &K3DModelPose::Get##Kind##Name,                                   \
            [](K3DModelPose &p, int i) -> const void * { return p.Get##Kind##At(i); },                           \
            [](K3DModelPose &p, const wchar_t *n) -> const void * { return p.Get##Kind(n); },                   \
            [](K3DModelPose &p, const wchar_t *n, bool d) -> const void * {                                    \
                return p.Set##Kind(n, d ? Make<Type>(true) : Make<Type>(false));                                 \
            },                                                                                                    \
            &K3DModelPose::Remove##Kind##At, &K3DModelPose::Remove##Kind, &K3DModelPose::Clear##Plural,          \
            &K3DModelPose::RemoveDisabled##Plural            \
    }

// A further table of the pose needs one more row here to be covered by the tests that loop over
// this array.
const TableOps kTables[] = {
    POSE_TABLE_OPS(Joint, K3DPoseJoint, Joints),
    POSE_TABLE_OPS(Morph, K3DPoseMorph, Morphs),
    POSE_TABLE_OPS(MeshSelector, K3DPoseMeshSelector, MeshSelectors),
    POSE_TABLE_OPS(MaterialSelector, K3DPoseMaterialSelector, MaterialSelectors),
};

TEST(ModelPose, NewPoseIsEmptyAndUnbound)
{
    ProbePose pose;
    EXPECT_EQ(0u, pose.m_duration);
    EXPECT_EQ(0u, pose.m_frameRate);
    EXPECT_EQ(0, pose.GetUseCount());
    EXPECT_FALSE(pose.IsBound());
    for (const TableOps &t : kTables)
        EXPECT_EQ(0u, (pose.*t.count)()) << t.pszName;
}

TEST(ModelPose, TableOperationsOverTheFourTables)
{
    // A new pose for each table keeps entries of one round out of the counts of the next.
    for (const TableOps &t : kTables)
    {
        SCOPED_TRACE(t.pszName);
        ProbePose pose;
        const void *pOlder = t.set(pose, L"arm", false);
        // The same name set twice makes two entries; the second does not replace the first. With
        // "Leg" that gives the count of 3 below.
        const void *pNewer = t.set(pose, L"arm", false);
        t.set(pose, L"Leg", false);
        ASSERT_EQ(3u, (pose.*t.count)());
        // "Leg" sorts first (upper case before lower); the newer "arm"
        // stands just before the older one.
        EXPECT_STREQ(L"Leg", (pose.*t.name)(0));
        EXPECT_EQ(pNewer, t.at(pose, 1));
        EXPECT_EQ(pOlder, t.at(pose, 2));
        // Valid indices run from 0 to 2 here. An index equal to the count and a negative one both
        // give null instead of reading outside the table.
        EXPECT_EQ(nullptr, (pose.*t.name)(3));
        EXPECT_EQ(nullptr, t.at(pose, 3));
        EXPECT_EQ(nullptr, (pose.*t.name)(-1));
        // The whole name has to match: "ar" is a prefix of "arm" and finds nothing.
        EXPECT_EQ(nullptr, t.of(pose, L"ar"));

        // Every change forgets the bound model, even one that finds nothing.
        pose.FakeBind();
        (pose.*t.remove)(L"unknown");
        EXPECT_EQ(3u, (pose.*t.count)());
        EXPECT_FALSE(pose.IsBound());
        // The fake binding is set again before each change. Otherwise the null left by the
        // previous change would satisfy the next check.
        pose.FakeBind();
        (pose.*t.removeAt)(7);
        EXPECT_FALSE(pose.IsBound());
        pose.FakeBind();
        // "hand" sorts behind both "arm" entries, so the table now reads Leg, arm, arm, hand, with
        // the last one disabled.
        t.set(pose, L"hand", true);
        EXPECT_FALSE(pose.IsBound());
        pose.FakeBind();
        (pose.*t.remove)(L"arm");
        EXPECT_FALSE(pose.IsBound());
        // Removal by name takes one entry, the first with that name. That was the newer "arm", so
        // the older one is now what the name finds.
        EXPECT_EQ(pOlder, t.of(pose, L"arm"));

        // Disabled entries go; the enabled ones stay in order.
        pose.FakeBind();
        (pose.*t.removeDisabled)();
        EXPECT_FALSE(pose.IsBound());
        // Leg, arm and hand were left before the call; losing the disabled "hand" leaves two, with
        // "arm" at index 1.
        ASSERT_EQ(2u, (pose.*t.count)());
        EXPECT_STREQ(L"arm", (pose.*t.name)(1));
        pose.FakeBind();
        (pose.*t.clear)();
        EXPECT_EQ(0u, (pose.*t.count)());
        EXPECT_FALSE(pose.IsBound());

        // All disabled, or without a value: emptied.
        t.set(pose, L"a", true);
        // Two disabled entries side by side matter: a loop that stepped past the neighbour of a
        // removed entry would leave "b" behind.
        t.set(pose, L"b", true);
        (pose.*t.removeDisabled)();
        EXPECT_EQ(0u, (pose.*t.count)());
    }
    // An entry whose value is null is treated like a disabled one. "kept" survives because a newly
    // made joint is not disabled.
    ProbePose pose;
    pose.SetJoint(L"empty", nullptr);
    pose.SetJoint(L"kept", new K3DPoseJoint);
    pose.RemoveDisabledJoints();
    ASSERT_EQ(1u, pose.GetJointCount());
    EXPECT_STREQ(L"kept", pose.GetJointName(0));
}

TEST(ModelPose, WholePoseOperationsForgetTheBinding)
{
    ProbePose pose;
    pose.m_duration = 500;
    // The setter returns the stored joint, so it can still be changed after it has been handed
    // over.
    pose.SetJoint(L"a", new K3DPoseJoint)->m_disabled = true;
    pose.SetMorph(L"m", new K3DPoseMorph);
    pose.FakeBind();
    // One call covers several tables: the disabled joint goes while the enabled morph stays.
    pose.RemoveDisabled();
    EXPECT_FALSE(pose.IsBound());
    EXPECT_EQ(0u, pose.GetJointCount());
    EXPECT_EQ(1u, pose.GetMorphCount());
    pose.FakeBind();
    pose.Clear();
    EXPECT_FALSE(pose.IsBound());
    // Clear resets the duration of 500 as well as emptying the tables.
    EXPECT_EQ(0u, pose.m_duration);
    EXPECT_EQ(0u, pose.GetMorphCount());
}

TEST(ModelPose, ReleaseUseDeletesOnlyFreePoses)
{
    int nDeleted = 0;
    ProbePose *pFree = new ProbePose(&nDeleted);
    // AddUse and ReleaseUse return the count after the change, so the expected values follow it:
    // 1, 2, 1, 0.
    EXPECT_EQ(1, pFree->AddUse());
    EXPECT_EQ(2, pFree->AddUse());
    EXPECT_EQ(1, pFree->ReleaseUse());
    EXPECT_EQ(0, nDeleted);
    // Reaching zero deletes the pose, so pFree dangles from here on and only the counter may be
    // looked at.
    EXPECT_EQ(0, pFree->ReleaseUse());
    EXPECT_EQ(1, nDeleted);

    // A pose its table holds only counts; the table deletes it.
    ProbePose *pHeld = new ProbePose(&nDeleted);
    // With this flag set, ReleaseUse no longer deletes at zero, and the count may even go below
    // it.
    pHeld->SetHeldByTable(true);
    pHeld->AddUse();
    EXPECT_EQ(0, pHeld->ReleaseUse());
    EXPECT_EQ(-1, pHeld->ReleaseUse());
    EXPECT_EQ(1, nDeleted);
    // DropUse lowers the count from -1 to -2 and deletes nothing either, so the explicit delete
    // below is the one that raises nDeleted to 2.
    EXPECT_EQ(-2, pHeld->DropUse());
    delete pHeld;
    EXPECT_EQ(2, nDeleted);
}

// Builds a pose with entries in all four tables, nested strings and tracks included, so that a
// copy has many separate allocations to make. The caller owns the result and deletes it.
K3DModelPose *MakeFullPose(int nJoints)
{
    K3DModelPose *pPose = new K3DModelPose;
    pPose->m_reserved = 7;
    pPose->m_duration = 1000;
    // This is 1966080, a value that would become 0 if a copy cut it down to 16 bits.
    pPose->m_frameRate = 30 << 16;
    for (int i = 0; i < nJoints; ++i)
    {
        K3DPoseJoint *pJoint = new K3DPoseJoint;
        pJoint->m_zRotation = i;
        for (int f = 0; f < 4; ++f)
        {
            pJoint->m_matrixTrack.Add(K4DFloatMatrix(1, 1, 1, 1));
            // The first argument is w, which stays 1, while the last one follows the frame number,
            // so that frames mixed up by a copy would differ.
            pJoint->m_rotationTrack.Add(K3DQuaternion(1, 0, 0, f));
            pJoint->m_offsetTrack.Add(K3DVector(f, 0, 0));
            pJoint->m_zoomTrack.Add(K3DVector(1, 1, f));
            pJoint->m_physBlendTrack.Add(0.5f);
        }
        pPose->SetJoint((L"bone" + std::to_wstring(i)).c_str(), pJoint);
    }
    K3DPoseMorph *pMorph = new K3DPoseMorph;
    pMorph->m_target = L"smile";
    // The array holds pointers to strings. A copy has to make strings of its own, which
    // ExpectSameTables checks by comparing the pointers.
    pMorph->m_targets.Add(new KSystem::KString(L"blink"));
    pMorph->m_targets.Add(new KSystem::KString(L"frown"));
    pMorph->m_weights.Add(0.25f);
    pMorph->m_weights.Add(0.75f);
    pPose->SetMorph(L"face", pMorph);
    K3DPoseMeshSelector *pMesh = new K3DPoseMeshSelector;
    pMesh->m_visible = true;
    pMesh->m_sequence.Add(1);
    pMesh->m_sequence.Add(0);
    pPose->SetMeshSelector(L"hat", pMesh);
    K3DPoseMaterialSelector *pMaterial = new K3DPoseMaterialSelector;
    pMaterial->m_materialNames.Add(new KSystem::KString(L"red"));
    pMaterial->m_materialNames.Add(new KSystem::KString(L"blue"));
    pMaterial->m_sequence.Add(1);
    pPose->SetMaterialSelector(L"coat", pMaterial);
    return pPose;
}

// Works only for sources from MakeFullPose, because "face", "hat" and "coat" are looked up by
// name. A failed ASSERT leaves just this helper; the calling test goes on.
void ExpectSameTables(K3DModelPose &copy, K3DModelPose &source)
{
    EXPECT_EQ(source.m_reserved, copy.m_reserved);
    EXPECT_EQ(source.m_duration, copy.m_duration);
    EXPECT_EQ(source.m_frameRate, copy.m_frameRate);
    ASSERT_EQ(source.GetJointCount(), copy.GetJointCount());
    for (uint32_t i = 0; i < source.GetJointCount(); ++i)
    {
        EXPECT_STREQ(source.GetJointName(i), copy.GetJointName(i));
        // Equal contents are not enough: a shared joint pointer would tie the two poses together
        // and would be deleted twice.
        EXPECT_NE(source.GetJointAt(i), copy.GetJointAt(i));
        EXPECT_TRUE(copy.GetJointAt(i)->IsCompleteCopyOf(*source.GetJointAt(i)));
        EXPECT_EQ(source.GetJointAt(i)->m_zRotation, copy.GetJointAt(i)->m_zRotation);
    }
    K3DPoseMorph *pMorph = copy.GetMorph(L"face");
    ASSERT_NE(nullptr, pMorph);
    EXPECT_TRUE(pMorph->m_target == L"smile");
    ASSERT_EQ(2u, pMorph->m_targets.GetLength());
    EXPECT_TRUE(*pMorph->m_targets[1] == L"frown");
    EXPECT_NE(source.GetMorph(L"face")->m_targets[1], pMorph->m_targets[1]);
    EXPECT_EQ(0.75f, pMorph->m_weights[1]);
    ASSERT_NE(nullptr, copy.GetMeshSelector(L"hat"));
    EXPECT_TRUE(copy.GetMeshSelector(L"hat")->m_visible);
    EXPECT_EQ(2u, copy.GetMeshSelector(L"hat")->m_sequence.GetLength());
    ASSERT_NE(nullptr, copy.GetMaterialSelector(L"coat"));
    EXPECT_TRUE(*copy.GetMaterialSelector(L"coat")->m_materialNames[1] == L"blue");
}

TEST(ModelPose, CopiesAreDeepAndUnbound)
{
    K3DModelPose *pSource = MakeFullPose(3);
    // Gives the source a count of 1, so that a copy which took over the count would show it.
    pSource->AddUse();
    ProbePose copy;
    copy.FakeBind();
    // This entry must be gone after the assignment, which replaces the contents and does not merge
    // them.
    copy.SetJoint(L"old", new K3DPoseJoint);
    // The cast selects the base class assignment. ProbePose's own takes another ProbePose and
    // hides the one that accepts a K3DModelPose.
    static_cast<K3DModelPose &>(copy) = *pSource;
    EXPECT_FALSE(copy.IsBound());
    EXPECT_EQ(0, copy.GetUseCount());
    ExpectSameTables(copy, *pSource);
    EXPECT_EQ(nullptr, copy.GetJoint(L"old"));

    K3DModelPose constructed(*pSource);
    EXPECT_EQ(0, constructed.GetUseCount());
    EXPECT_EQ(nullptr, constructed.GetBoundModel());
    ExpectSameTables(constructed, *pSource);
    // Independent: a changed track of the copy leaves the source alone.
    constructed.GetJoint(L"bone1")->m_rotationTrack[2].w = -5;
    constructed.GetMorph(L"face")->m_weights[0] = 9;
    EXPECT_EQ(1, pSource->GetJoint(L"bone1")->m_rotationTrack[2].w);
    EXPECT_EQ(0.25f, pSource->GetMorph(L"face")->m_weights[0]);
    // Two locks: holding the copy's does not hold the source's.
    constructed.Lock();
    // The source is locked from a second thread, because a lock that its owner may take again
    // would let the same thread through and prove nothing. If both poses shared one lock, the join
    // below would hang.
    std::thread other([&] {
        try
        {
            pSource->Lock();
            pSource->Unlock();
        }
        catch (...)
        {}
    });
    other.join();
    constructed.Unlock();
    delete pSource;
}

// Refuses the n-th raw allocation counted from its installation.
std::atomic<int> g_nAllocationsLeft{0};
// Holds the hook that was installed before the test, both for passing requests on and for putting
// it back afterwards.
void *(*g_pfnMalloc)(size_t) = nullptr;
void *RefusingMalloc(size_t nSize)
{
    // Only the step onto zero refuses. With n = 3 two requests pass and the third fails; after
    // that the counter is negative and requests pass again.
    if (--g_nAllocationsLeft == 0)
        return nullptr;
    return g_pfnMalloc(nSize);
}

TEST(ModelPose, CopyThatRunsOutOfMemoryEndsEmpty)
{
    K3DModelPose *pSource = MakeFullPose(4);
    int nFailed = 0;
    // Moves the single refusal one allocation further in each round, so it strikes at different
    // points of the copying.
    for (int n = 1; n <= 50; ++n)
    {
        g_pfnMalloc = nsl_stub_malloc;
        // The counter is set before the hook goes in, so that counting starts with the first
        // request of the copy.
        g_nAllocationsLeft = n;
        nsl_stub_malloc = &RefusingMalloc;
        K3DModelPose *pCopy = new K3DModelPose(*pSource);
        ProbePose assigned;
        // Construction and assignment share the one refusal. If it struck the constructor, this
        // assigns from an empty pose; if the constructor got through, the refusal can still strike
        // here.
        if (pCopy != nullptr)
            static_cast<K3DModelPose &>(assigned) = *pCopy;
        // The hook is restored before the first ASSERT, since a failed one returns at once and
        // would leave the refusing hook in place for later tests.
        nsl_stub_malloc = g_pfnMalloc;
        ASSERT_NE(nullptr, pCopy);
        for (K3DModelPose *p : {pCopy, static_cast<K3DModelPose *>(&assigned)})
        {
            const uint32_t counts[4] = {p->GetJointCount(), p->GetMorphCount(), p->GetMeshSelectorCount(),
                                        p->GetMaterialSelectorCount()};
            // The source has entries in all four tables, so a total of zero can only mean that the
            // copy gave up.
            if (counts[0] + counts[1] + counts[2] + counts[3] == 0)
            {
                ++nFailed;
                continue;
            }
            // Otherwise whole, never a table with holes.
            ExpectSameTables(*p, *pSource);
        }
        delete pCopy;
    }
    // The refusals reached the copies.
    EXPECT_GT(nFailed, 0);
    delete pSource;
}

TEST(ModelPose, LockedChangesBesideCopies)
{
    K3DModelPose pose;
    const int nRounds = 10000;
    // Starts at two before the threads exist, so the copying loop cannot see zero before both
    // workers are done.
    std::atomic<int> nRunning{2};
    // The workers call SetJoint and RemoveJoint without locking, so the test relies on these
    // methods excluding a holder of Lock by themselves.
    auto worker = [&](wchar_t prefix) {
        try
        {
            for (int i = 0; i < nRounds; ++i)
            {
                // The prefix keeps the two workers' names apart, "a7" against "b7", so neither
                // removes a joint of the other.
                const std::wstring name = prefix + std::to_wstring(i);
                pose.SetJoint(name.c_str(), new K3DPoseJoint);
                // Every other joint goes again.
                if (i % 2 == 1)
                    pose.RemoveJoint(name.c_str());
            }
        }
        catch (...)
        {}
        // Stands after the catch, so that a worker ended by an exception is counted too and the
        // loop below can finish.
        --nRunning;
    };
    std::thread a(worker, L'a'), b(worker, L'b');
    int nBadCopies = 0, nCopies = 0;
    do
    {
        K3DModelPose copy;
        // Held across the whole assignment, so that no joint is added or removed while the tables
        // are being copied.
        pose.Lock();
        copy = pose;
        pose.Unlock();
        ++nCopies;
        for (uint32_t i = 0; i < copy.GetJointCount(); ++i)
        {
            // A null value or two neighbours out of order shows a copy taken in the middle of a
            // change. The break counts such a copy once.
            if (copy.GetJointAt(i) == nullptr ||
                (i > 0 && std::wcscmp(copy.GetJointName(i - 1), copy.GetJointName(i)) > 0))
            {
                ++nBadCopies;
                break;
            }
        }
    } while (nRunning > 0);
    a.join();
    b.join();
    EXPECT_EQ(0, nBadCopies) << "of " << nCopies;
    // Each worker keeps the joints of its even rounds, 5000 of 10000, so two workers leave exactly
    // nRounds.
    EXPECT_EQ((uint32_t)nRounds, pose.GetJointCount());
}

TEST(PoseTables, NameOrderAndSearch)
{
    K3DModelPose::Table<K3DPoseJoint> table;
    EXPECT_EQ(-1, table.FindIndex(L"x"));
    int nInsert = -1;
    // The second argument receives the position where the name would go, which in an empty table
    // is 0.
    table.Search(L"x", &nInsert);
    EXPECT_EQ(0, nInsert);
    for (const wchar_t *name : {L"material_ids", L"material", L"a", L"Z", L"z", L"A"})
        table.Insert(name, new K3DPoseJoint);
    // Names compare by character code, capitals before small letters. A name that is a prefix of
    // another comes first, as "material" does before "material_ids".
    const wchar_t *order[] = {L"A", L"Z", L"a", L"material", L"material_ids", L"z"};
    ASSERT_EQ(6u, table.GetLength());
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(order[i], table[i]->m_key.GetBuffer());
    EXPECT_EQ(3, table.FindIndex(L"material"));
    EXPECT_EQ(-1, table.FindIndex(L"materia"));
    // A null key finds only an empty name.
    EXPECT_EQ(-1, table.FindIndex(nullptr));
    // "zz" follows the last name, so its position equals the length of 6; callers must not read
    // the table there.
    table.Search(L"zz", &nInsert);
    EXPECT_EQ(6, nInsert);
    // A null name is stored as an empty one. It sorts to the front, and null and "" both find it.
    table.Insert(nullptr, new K3DPoseJoint);
    EXPECT_EQ(0, table.FindIndex(nullptr));
    EXPECT_EQ(0, table.FindIndex(L""));
}

// Counts deletions of table values.
struct Counted
{
    // Shared by all instances, hence the reset to zero before each measured step.
    static int s_nDeleted;
    int m_n = 0;
    Counted() = default;
    Counted(const Counted &) = default;
    ~Counted() { ++s_nDeleted; }
};
int Counted::s_nDeleted = 0;

TEST(PoseTables, RemovalInsertionAndGrowth)
{
    KSystem::KStrSortObjectArray<Counted> table;
    for (int i = 0; i < 7; ++i)
        table.Insert((L"n" + std::to_wstring(i)).c_str(), new Counted);
    Counted::s_nDeleted = 0;
    // Ten are asked for but only indices 5 and 6 exist, so two values are deleted and five remain.
    table.RemoveAt(5, 10);
    EXPECT_EQ(2, Counted::s_nDeleted);
    EXPECT_EQ(5u, table.GetLength());
    // An index equal to the length removes nothing.
    table.RemoveAt(5, 1);
    EXPECT_EQ(2, Counted::s_nDeleted);

    KSystem::KObjectArray<Counted> owning;
    for (int i = 0; i < 5; ++i)
        owning.Add(new Counted);
    Counted::s_nDeleted = 0;
    // Shrinking an owning array deletes the values cut off: 5 - 2 = 3. The return value of 0 means
    // success, not the new size.
    EXPECT_EQ(0, owning.SetSize(2));
    EXPECT_EQ(3, Counted::s_nDeleted);
    EXPECT_EQ(2u, owning.GetLength());

    KSystem::KArray<int> three;
    for (int i = 0; i < 3; ++i)
        three.Add(i);
    // A position past the end is pulled back to the end. The return value is the index really
    // used, 3 and not 100.
    EXPECT_EQ(3, three.InsertAt(100, 9));
    EXPECT_EQ(9, three[3]);

    const struct
    {
        // Each row fits a capacity rounded up to the next multiple of eight: 9 becomes 16, 17
        // becomes 24, and 20 from empty goes straight to 24.
        uint32_t from, to, capacity;
    } growth[] = {{0, 1, 8}, {8, 9, 16}, {16, 17, 24}, {0, 20, 24}};
    for (const auto &g : growth)
    {
        KSystem::KArray<int> a;
        // The starting sizes 8 and 16 are themselves multiples of eight, so the capacity equals
        // the size before the second Resize. An untouched array has none.
        if (g.from > 0)
            a.Resize(g.from);
        EXPECT_EQ(g.from == 0 ? 0u : g.from, a.GetCapacity());
        a.Resize(g.to);
        EXPECT_EQ(g.capacity, a.GetCapacity()) << g.from << " to " << g.to;
    }
}

} // namespace
