// The pose sequencer: keyframes that name library poses or keep their own
// copies in the sequencer's stock, two-pose values baked into one stock
// pose, the stock's cleaning, its XML and the evaluation between keyframes.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_composer/library_owner.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"

#include <cwctype>
#include <memory>
#include <set>
#include <string>

using namespace KovaraGL;
typedef K3DSceneComposer SC;
typedef SC::KeyframeRecord Key;

namespace {

using nolvix_test::LibraryOwner;

// A pose of one static joint "arm" offset along x.
K3DModelPose *ArmPose(double x)
{
    K3DModelPose *pPose = new K3DModelPose();
    K3DPoseJoint *pJoint = new K3DPoseJoint;
    pJoint->m_offset = K3DVector(x, 0, 0);
    pPose->SetJoint(L"arm", pJoint);
    return pPose;
}

double ArmOf(K3DModelPose *pPose)
{
    K3DPoseJoint *pJoint = pPose != nullptr ? pPose->GetJoint(L"arm") : nullptr;
    return pJoint != nullptr ? pJoint->m_offset.x : -1e300;
}

bool IsStockName(const std::wstring &name)
{
    if (name.size() != 11 || name.compare(0, 2, L"$<") != 0 || name[10] != L'>')
        return false;
    for (size_t i = 2; i < 10; ++i)
        if (!std::iswxdigit(name[i]) || std::iswlower(name[i]))
            return false;
    return true;
}

// The owner's library names "walk" (arm at 1) and "run" (arm at 3); the
// sequencer has keyframes at frames 0, 10 and 20.
struct PoseFixture
{
    K3DModelPoseLibrary library;
    K3DModelPose *pWalk = ArmPose(1);
    K3DModelPose *pRun = ArmPose(3);
    LibraryOwner owner{&library};
    std::unique_ptr<SC::Sequencer> holder{SC::CreateSequencer(SC::typePose)};
    SC::PoseSequencer &s = *static_cast<SC::PoseSequencer *>(holder.get());

    PoseFixture()
    {
        library.SetPose(L"walk", pWalk);
        library.SetPose(L"run", pRun);
        s.AttachOwner(&owner);
        for (int i = 0; i < 3; ++i)
            s.InsertKeyframe(i, Key{i * 10, 0, 0, 0});
    }
    SC::PoseValue Value(int k)
    {
        SC::PoseValue value;
        s.GetParameterPose(value, k);
        return value;
    }
    std::wstring Text(int k)
    {
        const wchar_t *p = s.GetParameterString(k);
        return p != nullptr ? p : L"<null>";
    }
};

std::wstring Written(SC::Sequencer &s)
{
    KSystem::KXMLDocument element;
    element.SetTag(L"sequencer");
    s.WriteXML(&element, SC::typePose, 0);
    KSystem::KString text;
    element.ToString(text);
    return ComposerText(text);
}

} // namespace

TEST(ComposerPoseSequencer, FactoryAndStockNames)
{
    PoseFixture f;
    EXPECT_TRUE(SC::IsSequencerOfType(SC::typePose, &f.s));
    EXPECT_FALSE(SC::IsSequencerOfType(SC::typeString, &f.s));
    EXPECT_EQ(3, f.s.GetKeyframeCount());
    EXPECT_EQ(L"", f.Text(0));
    EXPECT_EQ(nullptr, f.Value(0).m_pPoseA);

    // Poses the library does not name go to the stock, each under a name of
    // its own.
    K3DModelPose loose;
    std::set<std::wstring> names;
    for (int k = 0; k < 3; ++k)
    {
        f.s.SetParameterPose(k, SC::PoseValue{&loose, nullptr, 0.75, 0, 0});
        EXPECT_TRUE(IsStockName(f.Text(k))) << f.Text(k);
        names.insert(f.Text(k));
        SC::PoseValue value = f.Value(k);
        EXPECT_EQ(f.s.GetStock().GetPose(f.Text(k).c_str(), true), value.m_pPoseA);
        EXPECT_NE(&loose, value.m_pPoseA);
        EXPECT_EQ(0.0, value.m_rWeightA);
    }
    EXPECT_EQ(3u, names.size());
    EXPECT_EQ(3u, f.s.GetStock().GetPoseCount());
    // Setting a keyframe again reuses its stock pose.
    const std::wstring first = f.Text(0);
    f.s.SetParameterPose(0, SC::PoseValue{f.pRun, f.pWalk, 0, 0, 0});
    EXPECT_EQ(first, f.Text(0));
    EXPECT_EQ(3u, f.s.GetStock().GetPoseCount());
    EXPECT_EQ(3, ArmOf(f.Value(0).m_pPoseA));
}

TEST(ComposerPoseSequencer, LibraryPosesAreNamedAndTwoPoseValuesBaked)
{
    PoseFixture f;
    f.s.SetParameterPose(0, SC::PoseValue{f.pWalk, nullptr, 0.5, 0, 0});
    EXPECT_EQ(L"walk,0.500", f.Text(0));
    EXPECT_EQ(f.pWalk, f.Value(0).m_pPoseA);
    EXPECT_EQ(0.5, f.Value(0).m_rWeightA);
    f.s.SetParameterPose(1, SC::PoseValue{f.pRun, nullptr, 0, 0, 0});
    EXPECT_EQ(L"run", f.Text(1));
    EXPECT_EQ(0u, f.s.GetStock().GetPoseCount());

    // Walk blended a quarter towards run: one stock pose, arm at 1.5.
    f.s.SetParameterPose(2, SC::PoseValue{f.pWalk, f.pRun, 0, 0, 0.25});
    const std::wstring name = f.Text(2);
    EXPECT_TRUE(IsStockName(name)) << name;
    ASSERT_EQ(1u, f.s.GetStock().GetPoseCount());
    SC::PoseValue value = f.Value(2);
    EXPECT_EQ(f.s.GetStock().GetPoseAt(0), value.m_pPoseA);
    EXPECT_EQ(nullptr, value.m_pPoseB);
    EXPECT_EQ(0.0, value.m_rBlend);
    EXPECT_DOUBLE_EQ(1.5, ArmOf(value.m_pPoseA));
    EXPECT_EQ(1, ArmOf(f.pWalk));
    // The same through the value text, into the same stock pose.
    f.s.SetParameterString(2, L"walk,0.000,run,0.000,0.750");
    EXPECT_EQ(name, f.Text(2));
    EXPECT_EQ(value.m_pPoseA, f.Value(2).m_pPoseA);
    EXPECT_DOUBLE_EQ(2.5, ArmOf(f.Value(2).m_pPoseA));

    // Naming a library pose again drops the stock pose; an empty value
    // empties the text.
    f.s.SetParameterString(2, L"run");
    EXPECT_EQ(L"run", f.Text(2));
    EXPECT_EQ(f.pRun, f.Value(2).m_pPoseA);
    EXPECT_EQ(0u, f.s.GetStock().GetPoseCount());
    f.s.SetParameterPose(1, SC::PoseValue{nullptr, f.pRun, 0, 0.5, 0.5});
    EXPECT_EQ(L"", f.Text(1));
    EXPECT_EQ(f.pRun, f.Value(1).m_pPoseB);
    // An unknown name is kept as text with no pose.
    f.s.SetParameterString(0, L"missing");
    EXPECT_EQ(L"missing", f.Text(0));
    EXPECT_EQ(nullptr, f.Value(0).m_pPoseA);

    // The default: index -1 has no text and takes a name and weight only.
    EXPECT_EQ(L"<null>", f.Text(-1));
    f.s.SetParameterString(-1, L"walk,0.250,run,1.000,0.500");
    EXPECT_EQ(f.pWalk, f.Value(-1).m_pPoseA);
    EXPECT_EQ(0.25, f.Value(-1).m_rWeightA);
    EXPECT_EQ(nullptr, f.Value(-1).m_pPoseB);
    f.s.SetParameterPose(-1, SC::PoseValue{f.pRun, f.pWalk, 0, 0, 0.5});
    EXPECT_EQ(f.pWalk, f.Value(-1).m_pPoseB);
    EXPECT_EQ(0u, f.s.GetStock().GetPoseCount());
}

TEST(ComposerPoseSequencer, PosesBetweenKeyframes)
{
    PoseFixture f;
    f.s.SetParameterString(0, L"walk,0.200");
    f.s.SetParameterString(1, L"walk,0.600");
    f.s.SetParameterString(2, L"run,0.900");
    struct Case
    {
        double frame;
        K3DModelPose *pA, *pB;
        double weightA, weightB, blend;
    } cases[] = {
        // The same pose on both sides: its weight moves, nothing blends.
        {5, f.pWalk, nullptr, 0.4, 0, 0},
        {5.9, f.pWalk, nullptr, 0.4, 0, 0},
        {0, f.pWalk, nullptr, 0.2, 0, 0},
        // Two poses: the second comes in as pose B.
        {15, f.pWalk, f.pRun, 0.6, 0.9, 0.5},
        {10, f.pWalk, nullptr, 0.6, 0, 0},
        // Past the last keyframe and before the first.
        {25, f.pRun, nullptr, 0.9, 0, 0},
        {-5, f.pWalk, nullptr, 0.2, 0, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.frame);
        SC::PoseValue value;
        f.s.GetPoseAt(value, c.frame);
        EXPECT_EQ(c.pA, value.m_pPoseA);
        EXPECT_EQ(c.pB, value.m_pPoseB);
        EXPECT_NEAR(c.weightA, value.m_rWeightA, 1e-12);
        EXPECT_NEAR(c.weightB, value.m_rWeightB, 1e-12);
        EXPECT_NEAR(c.blend, value.m_rBlend, 1e-12);
    }
    // A keyframe without a pose on one side: both sides as they stand.
    f.s.SetParameterString(1, L"");
    SC::PoseValue value;
    f.s.GetPoseAt(value, 15);
    EXPECT_EQ(nullptr, value.m_pPoseA);
    EXPECT_EQ(f.pRun, value.m_pPoseB);
    EXPECT_EQ(0.9, value.m_rWeightB);
    EXPECT_NEAR(0.5, value.m_rBlend, 1e-12);
    // No keyframes: all zero.
    SC::PoseSequencer empty;
    empty.GetPoseAt(value, 3);
    EXPECT_EQ(nullptr, value.m_pPoseA);
    EXPECT_EQ(nullptr, value.m_pPoseB);
}

TEST(ComposerPoseSequencer, StockTravelsInTheElementAndIsCleaned)
{
    PoseFixture f;
    f.s.SetParameterString(0, L"walk");
    f.s.SetParameterPose(1, SC::PoseValue{f.pWalk, f.pRun, 0, 0, 0.5});
    const std::wstring stockName = f.Text(1);
    // An orphan in the stock is cleaned away by writing.
    f.s.GetStock().SetPose(L"orphan", ArmPose(9));
    const std::wstring text = Written(f.s);
    EXPECT_EQ(1u, f.s.GetStock().GetPoseCount());
    EXPECT_EQ(std::wstring::npos, text.find(L"orphan"));
    EXPECT_NE(std::wstring::npos, text.find(L"pose_stock"));
    EXPECT_NE(std::wstring::npos, text.find(stockName.substr(2, 8)));

    // Read back, with an orphan and a second keyframe on the same stock
    // name slipped into the element.
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(text.c_str(), nullptr));
    KSystem::KXMLDocument *pElement = document.GetChild(L"sequencer");
    ASSERT_NE(nullptr, pElement);
    KSystem::KXMLDocument *pStock = pElement->GetChild(L"pose_stock");
    ASSERT_NE(nullptr, pStock);
    K3DModelPoseLibrary extra;
    extra.SetPose(L"$<0000ABCD>", ArmPose(8));
    extra.WriteXML(pStock);
    KSystem::KXMLDocument *pKey = pElement->CreateNode();
    pKey->SetTag(L"keyframe");
    pKey->SetAttribute(L"frame", L"30");
    pKey->SetAttribute(L"value", stockName.c_str());
    pElement->AddChildNode(pKey);

    // Each keyframe that names a stock pose gets a copy of its own under a
    // new name; the poses no keyframe names are gone.
    SC::PoseSequencer back;
    back.AttachOwner(&f.owner);
    ASSERT_EQ(0, back.ReadXML(pElement, SC::typePose));
    ASSERT_EQ(4, back.GetKeyframeCount());
    ASSERT_EQ(2u, back.GetStock().GetPoseCount());
    EXPECT_EQ(nullptr, back.GetStock().GetPose(L"$<0000ABCD>", true));
    SC::PoseValue value;
    back.GetParameterPose(value, 0);
    EXPECT_EQ(f.pWalk, value.m_pPoseA);
    EXPECT_STREQ(L"walk", back.GetParameterString(0));
    std::set<K3DModelPose *> poses;
    for (int k : {1, 3})
    {
        back.GetParameterPose(value, k);
        EXPECT_TRUE(IsStockName(back.GetParameterString(k)));
        EXPECT_EQ(back.GetStock().GetPose(back.GetParameterString(k), true), value.m_pPoseA);
        EXPECT_DOUBLE_EQ(2, ArmOf(value.m_pPoseA));
        poses.insert(value.m_pPoseA);
    }
    EXPECT_EQ(2u, poses.size());

    // A duplicate keeps copies in a stock of its own.
    std::unique_ptr<SC::Sequencer> copy(back.Duplicate());
    SC::PoseSequencer &c = *static_cast<SC::PoseSequencer *>(copy.get());
    ASSERT_EQ(2u, c.GetStock().GetPoseCount());
    c.GetParameterPose(value, 1);
    EXPECT_EQ(c.GetStock().GetPose(c.GetParameterString(1), true), value.m_pPoseA);
    EXPECT_EQ(0u, poses.count(value.m_pPoseA));
    EXPECT_DOUBLE_EQ(2, ArmOf(value.m_pPoseA));

    // Removing a keyframe removes its stock pose; one out of range nothing.
    back.RemoveKeyframe(1);
    EXPECT_EQ(1u, back.GetStock().GetPoseCount());
    back.RemoveKeyframe(7);
    EXPECT_EQ(3, back.GetKeyframeCount());
    back.GetParameterPose(value, 2);
    EXPECT_EQ(back.GetStock().GetPoseAt(0), value.m_pPoseA);
    back.RemoveKeyframe(0);
    EXPECT_EQ(1u, back.GetStock().GetPoseCount());
}

TEST(ComposerPoseSequencer, AttachCompositionPreparesTheStockWithMaskBitZero)
{
    PoseFixture f;
    f.s.SetParameterPose(0, SC::PoseValue{f.pWalk, f.pRun, 0, 0, 0.5});
    const std::wstring name = f.Text(0);
    K3DModelPose *pStock = f.Value(0).m_pPoseA;
    EXPECT_EQ(0, f.s.AttachComposition(nullptr, nullptr, 2));
    EXPECT_EQ(0u, pStock->GetJointBones().GetLength());
    EXPECT_EQ(0, f.s.AttachComposition(nullptr, nullptr, 1));
    EXPECT_EQ(1u, pStock->GetJointBones().GetLength());
    EXPECT_EQ(pStock, f.Value(0).m_pPoseA);

    // A keyframe whose stock pose was replaced finds the new one by name.
    K3DModelPose *pNew = ArmPose(5);
    f.s.GetStock().RemovePose(name.c_str());
    f.s.GetStock().SetPose(name.c_str(), pNew);
    EXPECT_EQ(0, f.s.AttachComposition(nullptr, nullptr, 3));
    EXPECT_EQ(pNew, f.Value(0).m_pPoseA);
    EXPECT_EQ(1u, pNew->GetJointBones().GetLength());
}
