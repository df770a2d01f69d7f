// Scene spaces and timers: the tree, updates and animations, summaries,
// transforms against an independent composition, and the saved bodies.
#include "scene_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace KovaraGL;
using namespace scene_test;

namespace {

// Counts its deletion.
class CountedTimer : public K3DScene::Timer
{
public:
    // The counter is kept by reference, so it has to outlive the timer. The tests declare it first
    // for that reason. bFinishes becomes the answer of every Advance call.
    explicit CountedTimer(int &nDeaths, bool bFinishes = true) : m_nDeaths(nDeaths), m_bFinishes(bFinishes) {}
    ~CountedTimer() override { ++m_nDeaths; }
    // True means the animation is over, and Space::Update then takes the timer off its list. False
    // keeps it there for the next update.
    bool Advance(K3DScene *, K3DSceneSpace *, uint32_t) override { return m_bFinishes; }
    int &m_nDeaths;
    bool m_bFinishes;
};

// Logs its updates by name.
class LoggedSpace : public K3DScene::Space
{
public:
    LoggedSpace(std::vector<std::string> &log, const char *pszName) : m_log(log)
    {
        // The name is widened one char at a time, which suits the plain ASCII names used here. It
        // is held in a member, so the pointer given to SetName stays valid after the constructor
        // returns.
        SetName(m_name.assign(pszName, pszName + std::strlen(pszName)).c_str());
    }
    void Update(K3DScene *pScene, uint32_t ms) override
    {
        // The entry is written before the base update runs, so a space stands in the log ahead of
        // everything beneath it. Without the base call the children and items would get no update
        // at all.
        m_log.push_back(Narrow(GetName()) + " update");
        K3DScene::Space::Update(pScene, ms);
    }
    std::vector<std::string> &m_log;
    std::wstring m_name;
};

// Unlike LoggedSpace it does not call its base. The words "item update" tell its entries from
// those of a space with the same name.
class LoggedItem : public K3DScene::Item
{
public:
    LoggedItem(std::vector<std::string> &log, const char *pszName) : m_log(log), m_name(pszName) {}
    void Update(K3DScene *, uint32_t) override { m_log.push_back(m_name + " item update"); }
    std::vector<std::string> &m_log;
    std::string m_name;
};

// A shared shader the mapper can name: the object and the shader are one.
class MappedShader : public KGLObject, public K3DCustomShader
{
public:
    using KGLObject::operator new;
    using KGLObject::operator delete;
    // The shader calls do no work, because the body tests only need an object that can be
    // registered by name and cast to a shader.
    void ReleaseShader() override {}
    KSystem::KString GetCompileLog() override { return KSystem::KString(); }
    KSystem::KString GetErrorSource() override { return KSystem::KString(); }
    void DeclareUniform(const wchar_t *, int32_t, uint32_t) override {}
    int32_t FindUniform(const wchar_t *) override { return -1; }
    int32_t SetUniform(int32_t, int32_t, const void *, uint32_t) override { return 0; }
    // The entry links to KGLObject's class only. K3DCustomShader does not appear in it, so
    // IsKindOf and DynamicCast below have to ask both bases themselves.
    static inline const NSLRuntimeClass m_RuntimeClass = {"scene_test::MappedShader", &KGLObject::m_RuntimeClass,
                                                          nullptr};
    const NSLRuntimeClass *GetRuntimeClass() const override { return &m_RuntimeClass; }
    const char *GetClassName() const override { return m_RuntimeClass.m_pszClassName; }
    bool IsKindOf(const NSLRuntimeClass *pClass) const override
    {
        return pClass == &m_RuntimeClass || KGLObject::NSLClassKindOf(pClass) ||
               K3DCustomShader::NSLClassKindOf(pClass);
    }
    // The result is a bare void pointer, so it must already be the address of the part asked for.
    // With two bases those addresses can differ, and a caller that got the wrong one would call
    // through the wrong table of virtual functions.
    void *DynamicCast(const NSLRuntimeClass *pClass) override
    {
        if (pClass == &m_RuntimeClass)
            return this;
        // A null answer from the first base only means that the class is not on its side, so the
        // search goes on with the shader base.
        if (void *p = KGLObject::NSLClassCast(this, pClass))
            return p;
        return K3DCustomShader::NSLClassCast(this, pClass);
    }
};

// Counts its deletion (a mapper object of the wrong class for a slot).
class CountedObject : public KGLObject
{
public:
    explicit CountedObject(int &nDeaths) : m_nDeaths(nDeaths) {}
    ~CountedObject() override { ++m_nDeaths; }
    int &m_nDeaths;
};

// Each axis is checked by itself, so a failure names the component that is off. The tolerance is
// absolute, not relative to the size of the values.
void ExpectNear(const K3DVector &a, const K3DVector &b, double tolerance)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// A body built of words and names (u32 count and UTF-16 units).
struct Body
{
    std::vector<uint8_t> bytes;
    // Appends the low byte first whatever the host's byte order: W(0x01020304) adds 04 03 02 01.
    // Returning the body lets calls be chained in the order in which the loader reads the fields.
    Body &W(uint32_t w)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back((uint8_t)(w >> (8 * i)));
        return *this;
    }
    // Writes the length in characters, then each character with a zero high byte, and no
    // terminator. N("x") gives 01 00 00 00 78 00. Only ASCII text comes out as proper UTF-16 this
    // way.
    Body &N(const char *psz)
    {
        W((uint32_t)std::strlen(psz));
        for (; *psz != 0; ++psz)
            bytes.push_back((uint8_t)*psz), bytes.push_back(0);
        return *this;
    }
    // The nine fixed words of a space.
    Body &Head()
    {
        W(1);
        for (int i = 0; i < 8; ++i)
            W(0);
        return *this;
    }
};

// Uses the same byte order as Body::W, so that expected bodies can be written as plain numbers:
// Words({1}) is 01 00 00 00.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            bytes.push_back((uint8_t)(w >> (8 * i)));
    return bytes;
}

} // namespace

TEST(SceneTimer, PlainTimerFinishesAtOnceAndKeepsItsOwnedFlag)
{
    K3DScene::Timer timer;
    EXPECT_TRUE(timer.IsOwned());
    // A plain timer has to accept a null scene and a null space, and it reports that it is
    // finished on the first call.
    EXPECT_TRUE(timer.Advance(nullptr, nullptr, 16));
    EXPECT_TRUE(timer.Finish(nullptr, nullptr));
    for (bool bOwned : {true, false})
    {
        timer.SetOwned(bOwned);
        int nResult = -1;
        const std::vector<uint8_t> body = BodyOf(timer, nResult);
        ASSERT_EQ(nResult, 0);
        EXPECT_EQ(body, Words({bOwned ? 1u : 0u}));
        K3DScene::Timer copy;
        // The copy starts with the opposite flag, so the check passes only if loading really sets
        // it and not because the default happens to match.
        copy.SetOwned(!bOwned);
        BodyStream stream(body);
        ASSERT_EQ(copy.LoadObject(&stream), 0);
        EXPECT_EQ(copy.IsOwned(), bOwned);
        EXPECT_EQ(BodyOf(copy, nResult), body);
    }
    // Three bytes cannot fill the one four-byte word of a timer body, and the load answers 1
    // instead of using a partial value.
    BodyStream shortBody(std::vector<uint8_t>{1, 0, 0});
    EXPECT_EQ(timer.LoadObject(&shortBody), 1);
    EXPECT_STREQ(timer.GetClassName(), "KovaraGL::K3DScene::Timer");
}

TEST(SceneSpace, FinishedAnimationsLeaveTheListAndOnlyOwnedOnesAreDeleted)
{
    int nDeaths = 0;
    K3DScene::Space space;
    // This timer must come from the heap because the space deletes it. The two on the stack are
    // marked as not owned, since deleting them would be undefined behaviour.
    CountedTimer *pOwned = new CountedTimer(nDeaths);
    CountedTimer notOwned(nDeaths), running(nDeaths, false);
    notOwned.SetOwned(false);
    running.SetOwned(false);
    space.AddAnimation(pOwned);
    space.AddAnimation(&notOwned);
    space.AddAnimation(&running);
    // pOwned finishes and is deleted, which makes one death. notOwned finishes and is only taken
    // off the list. running answers false and stays as the single entry.
    space.Update(nullptr, 16);
    EXPECT_EQ(nDeaths, 1);
    ASSERT_EQ(space.GetAnimationCount(), 1u);
    EXPECT_EQ(space.GetAnimationAt(0), &running);
    // The stack timers are declared after the space and so are destroyed before it. Emptying the
    // list here keeps the space from holding a pointer to a dead timer, and the count of 1 shows
    // that running was not deleted.
    space.RemoveAllAnimations();
    EXPECT_EQ(nDeaths, 1);
}

TEST(SceneSpace, ChildrenAndItemsUpdateInOrderOnTheCallingThread)
{
    std::vector<std::string> log;
    K3DScene scene;
    LoggedSpace a(log, "a"), b(log, "b"), c(log, "c"), off(log, "off"), hidden(log, "hidden");
    LoggedItem item(log, "i"), still(log, "still");
    // An item is updated only when it carries flagUpdated. still is added without the flag and
    // must leave no entry in the log.
    item.ModifyFlags(K3DScene::Item::flagUpdated, 0);
    off.ModifyFlags(K3DScene::Space::flagDisabled, 0);
    hidden.ModifyFlags(K3DScene::Space::flagHidden, 0);
    K3DScene::Space &root = scene.GetRootSpace();
    // The casts give the list one common element type, as the braces mix no types. The order here
    // is the order expected in the log.
    for (K3DScene::Space *p : {(K3DScene::Space *)&a, (K3DScene::Space *)&off, (K3DScene::Space *)&b,
                               (K3DScene::Space *)&hidden, (K3DScene::Space *)&c})
        root.AddSpace(p);
    root.AddItem(&still);
    root.AddItem(&item);
    ASSERT_FALSE(scene.IsUpdating());
    // The log is a plain vector without a lock, so the updates must all run on this thread. The
    // disabled space is skipped, the hidden one is still updated, and the root's items come after
    // its child spaces.
    root.Update(&scene, 16);
    const std::vector<std::string> expected = {"a update", "b update", "hidden update", "c update", "i item update"};
    EXPECT_EQ(log, expected);
}

TEST(SceneSpace, TreeOperations)
{
    K3DScene::Space space;
    K3DScene::Item a, b, unnamed;
    a.SetName(L"Lamp");
    b.SetName(L"lamp");
    space.AddItem(&a);
    space.AddItem(&unnamed);
    // An index past the end appends. The list is then a, unnamed, b, which is why "lamp" is found
    // at index 2. The null item added next is ignored and the count stays 3.
    space.InsertItem(99, &b);
    space.AddItem(nullptr);
    EXPECT_EQ(space.GetItemCount(), 3u);
    EXPECT_EQ(space.FindItemIndex(L"lamp"), 2);
    EXPECT_EQ(space.FindItemIndex(L"Lamp"), 0);
    // Names are compared with regard to case, so neither "Lamp" nor "lamp" answers to this one.
    EXPECT_EQ(space.FindItemIndex(L"LAMP"), -1);
    EXPECT_EQ(space.FindItemIndex(nullptr), -1);
    EXPECT_EQ(space.FindItem(L"lamp"), &b);
    EXPECT_EQ(b.GetOwnerSpace(), &space);
    EXPECT_EQ(space.GetItemAt(3), nullptr);

    K3DScene::Space other;
    // The owner is the space whose list holds the item, while the parent is the space it is placed
    // under, and the two may differ. Removal clears the owner, but it leaves a parent that is some
    // other space, as b shows. a was not redirected and loses both.
    b.SetParentSpace(&other);
    space.RemoveItem(&b);
    EXPECT_EQ(b.GetOwnerSpace(), nullptr);
    EXPECT_EQ(b.GetParentSpace(), &other);
    space.RemoveItem(&a);
    EXPECT_EQ(a.GetParentSpace(), nullptr);

    K3DScene::Item *pDeleted = new K3DScene::Item;
    space.AddItem(pDeleted);
    // The item leaves the list at once but is queued for deletion, so the test must not delete it
    // itself. Only unnamed remains in the list.
    space.DeleteItem(pDeleted);
    EXPECT_EQ(space.GetItemCount(), 1u);
    EXPECT_EQ(space.GetItemsToDelete().GetLength(), 1u);

    // Effectors ascend by layer order, equal ones in order of addition.
    struct Effector : K3DScene::DrawLayerEffector
    {
        // One number serves as both the layer order and the channel bit, so it has to stay within
        // 0 to 31 for the shift.
        int32_t n;
        explicit Effector(int32_t order) : n(order) {}
        int32_t GetLayerOrder() override { return n; }
        uint32_t GetLayerChannels() override { return 1u << n; }
        void DrawLayer(K3DScene *, K3DRenderContextInterface *, KGLImageObject *const *, uint32_t,
                       KGLImageObject *) override
        {}
    } e3(3), e1(1), e3b(3), e2(2);
    // Added in the order 3, 1, 3, 2, so that both sorting and the tie between e3 and e3b are put
    // to the test.
    for (Effector *p : {&e3, &e1, &e3b, &e2})
        space.AddEffector(p);
    const K3DScene::DrawLayerEffector *expected[] = {&e1, &e2, &e3, &e3b};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(space.GetEffectorAt(i), expected[i]);
    // The space's own channels are joined with those of its effectors: 0x100 with bits 1, 2 and 3,
    // which is 0x0E, gives 0x10E. The two effectors of order 3 share one bit.
    space.SetLayerChannels(0x100);
    EXPECT_EQ(space.GetLayerChannels(), 0x10Eu);
}

TEST(SceneSpace, AddingItselfOrAnAncestorIsIgnored)
{
    K3DScene::Space a, b, c;
    ASSERT_TRUE(a.AddSpace(&b));
    ASSERT_TRUE(b.AddSpace(&c));
    // The chain is a, b, c, so each of these three calls would close a loop. They answer false and
    // leave c without children.
    EXPECT_FALSE(c.AddSpace(&a));
    EXPECT_FALSE(c.InsertSpace(0, &b));
    EXPECT_FALSE(c.AddSpace(&c));
    ASSERT_EQ(c.GetSpaceCount(), 0u);
    EXPECT_TRUE(a.IsAncestorOf(&c));
    EXPECT_FALSE(c.IsAncestorOf(&a));
    // A space does not count as its own ancestor, so adding a space to itself needs a check of its
    // own beside the ancestor test.
    EXPECT_FALSE(a.IsAncestorOf(&a));
    // Every walk ends.
    a.Update(nullptr, 1);
    EXPECT_EQ(c.GetScene(), nullptr);
}

TEST(SceneSpace, SummariesLeaveOutDisabledHiddenAndLayerClasses)
{
    K3DScene::Space root, layered, off, hidden;
    root.AddSpace(&layered);
    root.AddSpace(&off);
    root.AddSpace(&hidden);
    K3DScene::Item dynamic, field, disabled, inOff, inHidden;
    dynamic.SetRenderClass(11);
    dynamic.ModifyFlags(2, 0);
    field.SetRenderClass(8);
    // SetRenderClass takes a class number, whereas SetExtraClasses takes a ready mask of bits.
    // Both end up in the same class bits.
    field.SetExtraClasses(1u << 20);
    disabled.SetRenderClass(12);
    disabled.ModifyFlags(K3DScene::Item::flagDisabled, 0);
    inOff.SetRenderClass(13);
    inHidden.SetRenderClass(14);
    layered.AddItem(&dynamic);
    layered.AddItem(&field);
    layered.AddItem(&disabled);
    // A layer class is left out of the summary, so dynamic's class 11 is missing from the bits
    // below. AddClass does the opposite and puts 15 in although no item has that class.
    layered.AddLayerClass(11);
    layered.AddClass(15);
    off.AddItem(&inOff);
    off.ModifyFlags(K3DScene::Space::flagDisabled, 0);
    hidden.AddItem(&inHidden);
    hidden.ModifyFlags(K3DScene::Space::flagHidden, 0);
    K3DScene::RecomputeClassBits(&root, true);
    EXPECT_EQ(layered.GetClassBits(), (1u << 8) | (1u << 20) | (1u << 15));
    EXPECT_EQ(layered.GetSummaryFlags(), 3u);
    // The hidden space reports no classes although it holds an item of class 14. Its own flag
    // stays in its summary but does not reach the root, whose values come from layered alone.
    EXPECT_EQ(hidden.GetClassBits(), 0u);
    EXPECT_EQ(hidden.GetSummaryFlags(), K3DScene::Space::flagHidden);
    EXPECT_EQ(root.GetClassBits(), layered.GetClassBits());
    EXPECT_EQ(root.GetSummaryFlags(), 3u);
}

TEST(SceneSpace, GlobalPositionAgreesWithTheTransformOnlyWithoutBaseOffsets)
{
    K3DScene::Space a, b, c, other;
    a.AddSpace(&b);
    b.AddSpace(&c);
    a.SetLocalMatrix(RotationScale(1, 0, 1, 0.8, 1, 2, 1));
    a.SetLocalPosition(K3DVector(5, 6, 7));
    b.SetLocalMatrix(RotationScale(0, 1, 1, -0.4, 3, 1, 1));
    b.SetLocalPosition(K3DVector(-1, 0, 2));
    c.SetLocalPosition(K3DVector(0.5, 0.25, 4));
    other.SetLocalPosition(K3DVector(100, 0, 0));
    K3DMatrix m;
    K3DVector p;
    c.GetGlobalTransform(m, p);
    ExpectNear(c.GetGlobalPosition(), p, 1e-9);
    // Under another parent c has a base offset, which the transform applies
    // and the position walk does not.
    c.MoveToParentSpace(&other);
    // Guards the last check: if the move left hardly any base offset, the transform and the walked
    // position would agree and the comparison would prove nothing.
    ASSERT_GT(std::fabs(c.GetBaseOffset().x) + std::fabs(c.GetBaseOffset().y) + std::fabs(c.GetBaseOffset().z), 1.0);
    c.GetGlobalTransform(m, p);
    const K3DVector walked = c.GetGlobalPosition();
    EXPECT_GT(std::fabs(p.x - walked.x) + std::fabs(p.y - walked.y) + std::fabs(p.z - walked.z), 1.0);
}

TEST(SceneSpace, TransformsAgreeWithAnIndependentComposition)
{
    // The fixed seed makes a failing round repeatable with the same build. Another compiler may
    // draw other figures, because it may evaluate the arguments below in a different order.
    std::mt19937 random(190);
    std::uniform_real_distribution<double> unit(-1, 1);
    for (int round = 0; round < 20; ++round)
    {
        // Five levels; every level may carry a base offset (through a move
        // to another parent and back) and the placement flags.
        K3DScene::Space spaces[5];
        K3DScene::Space elsewhere;
        elsewhere.SetLocalMatrix(RotationScale(1, 1, 1, 1.1, 1, 2, 1));
        elsewhere.SetLocalPosition(K3DVector(3, 1, 4));
        for (int i = 0; i < 5; ++i)
        {
            if (i > 0)
                spaces[i - 1].AddSpace(&spaces[i]);
            // The third argument lies between 1 and 3 and the last three between 0.5 and 2.5, so
            // none of them can be zero. The model later has to invert these placements.
            spaces[i].SetLocalMatrix(RotationScale(unit(random), unit(random), unit(random) + 2, 3 * unit(random),
                                                   1.5 + unit(random), 1.5 + unit(random), 1.5 + unit(random)));
            spaces[i].SetLocalPosition(K3DVector(10 * unit(random), 10 * unit(random), 10 * unit(random)));
            spaces[i].m_color = Color3D(0xFF000000u | ((uint32_t)random() & 0xFFFFFF), (uint32_t)random() & 0x3F3F3F);
            // The range runs from 0 to 299, so values above 255 occur as well.
            spaces[i].m_nTransparency = (int32_t)(random() % 300);
        }
        K3DScene::Item item;
        spaces[4].AddItem(&item);
        item.SetLocalMatrix(RotationScale(unit(random), 1, unit(random), unit(random), 1, 0.5, 2));
        item.SetLocalPosition(K3DVector(unit(random), unit(random), unit(random)));
        // Base offsets on levels 2 and 4 and the item.
        // (Moved to another parent, which then moves, and back: the way
        // back keeps the changed world placement in the attachment.)
        for (int i : {2, 4})
        {
            // If elsewhere stood still between the two moves, the way back would cancel the way
            // out and the base pair would stay at identity.
            spaces[i].MoveToParentSpace(&elsewhere);
            elsewhere.SetLocalPosition(K3DVector(unit(random), 5 * unit(random), unit(random)));
            spaces[i].MoveToParentSpace(&spaces[i - 1]);
        }
        item.MoveToParentSpace(&elsewhere);
        // This time the matrix of elsewhere changes and not just its position, so the item's base
        // matrix departs from identity too. The assert below reads the off-diagonal m01 to make
        // sure of it.
        elsewhere.SetLocalMatrix(RotationScale(1, unit(random), 1, unit(random), 1, 1.5, 1));
        item.MoveToParentSpace(&spaces[4]);
        item.SetLocalPosition(K3DVector(1, 2, 3));
        ASSERT_GT(std::fabs(spaces[2].GetBaseOffset().y) + std::fabs(item.GetBaseMatrix().m01), 1e-3);
        // Rounds 3, 7, 11, 15 and 19 detach level 1, 2, 3, 1 and 2 in turn. In the other rounds
        // the value is -1, which matches no level.
        const int nDetached = round % 4 == 3 ? 1 + round % 3 : -1;
        if (nDetached >= 0)
            spaces[nDetached].SetSummaryFlags(spaces[nDetached].GetSummaryFlags() | 0x10);

        // The model: each level is base · local over its parent, a detached
        // level its local pair alone.
        Homogeneous world[5];
        for (int i = 0; i < 5; ++i)
        {
            const Homogeneous local = Homogeneous::Of(spaces[i].GetLocalMatrix(), spaces[i].GetLocalPosition());
            if (i == 0 || i == nDetached)
                world[i] = local;
            else
                world[i] = world[i - 1] * Homogeneous::Of(spaces[i].GetBaseMatrix(), spaces[i].GetBaseOffset()) * local;
        }
        const Homogeneous itemWorld = world[4] * Homogeneous::Of(item.GetBaseMatrix(), item.GetBaseOffset()) *
                                      Homogeneous::Of(item.GetLocalMatrix(), item.GetLocalPosition());
        K3DMatrix m;
        K3DVector p;
        item.GetGlobalTransform(m, p);
        EXPECT_LT(itemWorld.Distance(m, p), 1e-9) << round;
        for (int i = 0; i < 5; ++i)
        {
            spaces[i].GetGlobalTransform(m, p);
            EXPECT_LT(world[i].Distance(m, p), 1e-9) << round << " level " << i;
        }
        // The item seen from level 1, and in a given frame.
        item.GetViewTransform(m, p, &spaces[1]);
        // The item's view transform is its full world placement, base pairs included, taken back
        // through the inverse of the frame's world placement.
        EXPECT_LT((world[1].Inverse() * itemWorld).Distance(m, p), 1e-9) << round;
        const K3DMatrix v = RotationScale(1, 2, 2, 0.9, 1, 1, 1);
        const K3DVector t(4, 4, -4);
        item.GetViewTransform(m, p, v, t);
        EXPECT_LT((Homogeneous::Of(v, t).Inverse() * itemWorld).Distance(m, p), 1e-9) << round;
        // The space's view transform composes local pairs up to the frame.
        Homogeneous chain = Homogeneous::Of(spaces[4].GetLocalMatrix(), spaces[4].GetLocalPosition());
        // Levels 4, 3 and 2 take part and the frame, level 1, does not. Unlike the item's version,
        // this one leaves out the base pairs of levels 2 and 4, and a detached level gets no
        // special treatment.
        for (int i = 3; i > 1; --i)
            chain = Homogeneous::Of(spaces[i].GetLocalMatrix(), spaces[i].GetLocalPosition()) * chain;
        spaces[4].GetViewTransform(m, p, &spaces[1]);
        EXPECT_LT(chain.Distance(m, p), 1e-9) << round;
        // Moving keeps the world placement.
        item.MoveToParentSpace(&spaces[1]);
        item.GetGlobalTransform(m, p);
        EXPECT_LT(itemWorld.Distance(m, p), 1e-9) << round;
        // The colour: each level's own colour applied after its child's.
        Color3D expected(0xFFFFFF, 0);
        bool bFirst = true;
        for (int i = 0; i < 2; ++i)
        {
            Color3D own = spaces[i].GetOwnColor();
            // The outermost colour is taken as it stands, so the expected value passes through
            // Combine just twice, for level 1 and for the item.
            if (bFirst)
                expected = own, bFirst = false;
            else
                expected.Combine(own);
        }
        expected.Combine(item.GetInfo().GetOwnColor());
        Color3D color;
        item.GetColor(color);
        EXPECT_EQ(color.rgbMul, expected.rgbMul) << round;
        EXPECT_EQ(color.rgbAdd, expected.rgbAdd) << round;
    }
}

TEST(SceneSpace, DrawLayerPaintsImageZeroWithTheLayerTransparency)
{
    // The transparency is scaled to 256 steps and rounded to the nearest: 0.5 gives 128, and 0.3
    // gives 76.8, which becomes 77. Cutting off the fraction would give 76.
    const struct
    {
        float fp;
        uint32_t n;
    } cases[] = {{0.5f, 128}, {0.0f, 0}, {1.0f, 256}, {0.3f, 77}};
    for (const auto &c : cases)
    {
        K3DScene::Space space;
        space.SetLayerTransparency(c.fp);
        SceneContext context;
        // Only a non-null pointer is needed. The object behind it is not an image, so nothing may
        // read through it.
        KGLImageObject *images[1] = {reinterpret_cast<KGLImageObject *>(&context)};
        space.DrawLayer(nullptr, &context, images, 1, nullptr);
        ASSERT_EQ(context.m_log.size(), 1u);
        EXPECT_EQ(context.m_log[0], Text("image %g", c.n));
        SceneContext none;
        // With an image count of 0 there is no image zero to paint, so the log must stay empty.
        space.DrawLayer(nullptr, &none, images, 0, nullptr);
        EXPECT_TRUE(none.m_log.empty());
    }
}

TEST(SceneSpace, BodyNeedsAMapperAndWritesUnnamedReferencesEmpty)
{
    SystemScope system;
    {
        K3DScene::Space space;
        int nResult = 0;
        BodyOf(space, nResult);
        EXPECT_EQ(nResult, 1);
    }
    AttachedMapper mapper;
    K3DScene::Space space, a, b;
    // Neither child is registered with the mapper, so each is written as a name of length zero.
    // The count still says 2.
    space.AddSpace(&a);
    space.AddSpace(&b);
    int nResult = 0;
    const std::vector<uint8_t> body = BodyOf(space, nResult);
    ASSERT_EQ(nResult, 0);
    // Nine words, two empty child references, no items, no animations, no
    // shader, no uniforms.
    const std::vector<uint8_t> expected = Words({1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(body, expected);
}

TEST(SceneSpace, BodyRoundTripsThroughAMapper)
{
    AttachedMapper mapper;
    K3DScene::Space space, child;
    K3DScene::Item item;
    K3DScene::Timer timer;
    // The timer is on the stack and will be listed by both the space and its copy, so neither may
    // delete it.
    timer.SetOwned(false);
    MappedShader shader;
    mapper.RegisterObject(L"child", &child);
    mapper.RegisterObject(L"item", &item);
    mapper.RegisterObject(L"timer", &timer);
    mapper.RegisterObject(L"shader", &shader);
    space.AddSpace(&child);
    space.AddItem(&item);
    space.AddAnimation(&timer);
    space.SetShader(&shader);
    const float colour[4] = {0.25f, 0.5f, 0.75f, 1};
    const int32_t ints[3] = {1, -2, 3};
    ASSERT_EQ(space.SetUniform(L"tint", K3DCustomShader::typeVec4, colour, 1), 0);
    ASSERT_EQ(space.SetUniform(L"counts", K3DCustomShader::typeInt, ints, 3), 0);
    ASSERT_EQ(space.SetUniform(L"map", K3DCustomShader::typeSampler, &space, 1), 0);
    space.SetLayerOrder(-3);
    space.SetLayerTransparency(0.625f);
    space.SetEffectSource(1, 2);
    space.AddClass(15);
    space.AddLayerClass(16);
    int nResult = -1;
    const std::vector<uint8_t> body = BodyOf(space, nResult);
    ASSERT_EQ(nResult, 0);

    K3DScene::Space copy;
    BodyStream stream(body);
    ASSERT_EQ(copy.LoadObject(&stream), 0);
    EXPECT_EQ(copy.GetSpaceAt(0), &child);
    EXPECT_EQ(copy.GetItemAt(0), &item);
    EXPECT_EQ(copy.GetAnimationAt(0), &timer);
    // The mapper holds the object as a KGLObject, while the slot needs its shader part. Equality
    // here shows that the load went through a proper cast and not a reinterpreted address.
    EXPECT_EQ(copy.GetShader(), static_cast<K3DCustomShader *>(&shader));
    const K3DScene::LocalShader::UniformValue *pMap = copy.FindUniform(L"map");
    ASSERT_NE(pMap, nullptr);
    // The pointer starts out non-null, so the null found afterwards must have come from the loaded
    // value. An image pointer does not survive saving.
    void *pImage = &copy;
    std::memcpy(&pImage, pMap->GetData(), sizeof(pImage));
    EXPECT_EQ(pImage, nullptr);
    EXPECT_EQ(copy.GetLayerOrder(), -3);
    // Saving the copy again must give the same bytes, which also covers the settings not read back
    // one by one, such as the effect source, the classes and the other uniforms.
    EXPECT_EQ(BodyOf(copy, nResult), body);
    copy.RemoveAllSpaces();
    copy.RemoveAllItems();
    copy.RemoveAllAnimations();
    // The timer is declared after the space and is destroyed first, so the space has to let go of
    // it here.
    space.RemoveAllAnimations();
}

TEST(SceneSpace, LoadingNeverDeletesTheMappersObjects)
{
    AttachedMapper mapper;
    int nDeaths = 0;
    CountedObject *pStranger = new CountedObject(nDeaths);
    K3DScene::Space self;
    mapper.RegisterObject(L"x", pStranger);
    mapper.RegisterObject(L"self", &self);
    // Every list names the stranger; the child list also names the space
    // being loaded.
    BodyStream stream(Body().Head().W(2).N("x").N("self").W(1).N("x").W(1).N("x").N("x").W(0).bytes);
    // References that do not fit their slot are dropped and the load still succeeds. The space
    // cannot become its own child, so the child list ends up empty too.
    EXPECT_EQ(self.LoadObject(&stream), 0);
    EXPECT_EQ(nDeaths, 0);
    EXPECT_EQ(self.GetSpaceCount(), 0u);
    EXPECT_EQ(self.GetItemCount(), 0u);
    EXPECT_EQ(self.GetAnimationCount(), 0u);
    EXPECT_EQ(self.GetShader(), nullptr);
    // Had the load deleted the object, a second delete would crash the run instead of leaving a
    // readable failure.
    if (nDeaths == 0)
        delete pStranger;
}

TEST(SceneSpace, BadUniformsAndShortBodiesAnswerOne)
{
    AttachedMapper mapper;
    // After the nine fixed words come the counts of children, items and animations, an empty
    // shader name and the uniform count. A uniform is then a name, a type, an element count and
    // its data.
    const struct
    {
        const char *pszCase;
        // The sizes are chosen to catch a check made after a 32-bit multiplication: 0x40000000
        // elements of four bytes make 2^32 bytes, which wraps to 0 and would look as if it fitted.
        std::vector<uint8_t> body;
    } cases[] = {
        {"type outside the table", Body().Head().W(0).W(0).W(0).W(0).W(1).N("a").W(9).W(1).W(0).bytes},
        {"count beyond the body", Body().Head().W(0).W(0).W(0).W(0).W(1).N("a").W(7).W(0x01000000).W(0).bytes},
        {"size beyond 32 bits", Body().Head().W(0).W(0).W(0).W(0).W(1).N("a").W(7).W(0x40000000).W(0).bytes},
        {"wrapping size", Body().Head().W(0).W(0).W(0).W(0).W(1).N("a").W(6).W(0x71C71C72).W(0).bytes},
        {"short name", Body().Head().W(1).W(0x7FFFFFFF).W(0).bytes},
        {"short count", Body().Head().bytes},
    };
    for (const auto &c : cases)
    {
        K3DScene::Space space;
        BodyStream stream(c.body);
        EXPECT_EQ(space.LoadObject(&stream), 1) << c.pszCase;
    }
    // Every truncation of a whole body.
    K3DScene::Space full;
    const float f = 1;
    full.SetUniform(L"f", K3DCustomShader::typeFloat, &f, 1);
    int nResult = 0;
    const std::vector<uint8_t> body = BodyOf(full, nResult);
    // Starts with an empty body and stops one byte short of the whole, since the full length would
    // load properly. The uniform in it makes the cuts fall inside a name, a type and a value as
    // well.
    for (size_t n = 0; n < body.size(); ++n)
    {
        K3DScene::Space space;
        BodyStream stream(std::vector<uint8_t>(body.begin(), body.begin() + (long)n));
        EXPECT_EQ(space.LoadObject(&stream), 1) << n;
    }
}

TEST(SceneSpace, LoadingReleasesWhatTheSpaceHeld)
{
    AttachedMapper mapper;
    int nDeaths = 0;
    K3DScene::Space space, child;
    K3DScene::Item item;
    space.AddSpace(&child);
    space.AddItem(&item);
    // The timer is owned by default and comes from the heap, so the space must delete it when the
    // load replaces its contents. The child and the item are on the stack and are only detached.
    space.AddAnimation(new CountedTimer(nDeaths));
    // The five zeros stand for no children, no items, no animations, an empty shader name and no
    // uniforms, so nothing may remain from before the load.
    BodyStream stream(Body().Head().W(0).W(0).W(0).W(0).W(0).bytes);
    ASSERT_EQ(space.LoadObject(&stream), 0);
    EXPECT_EQ(space.GetSpaceCount() + space.GetItemCount() + space.GetAnimationCount(), 0u);
    EXPECT_EQ(child.GetOwnerSpace(), nullptr);
    EXPECT_EQ(item.GetOwnerSpace(), nullptr);
    EXPECT_EQ(nDeaths, 1);
}
