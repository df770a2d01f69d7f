// The model and scene classes from C++: their registration with every
// group (both class-library areas, in either order of installation), the
// checks of this and of the composer's argument that programs cannot reach
// through typed parameters, and a timeline posted from another thread while
// the composition steps.
#include "classlib_threed_test_natives.h"
#include "corpus_runner.h"
#include "script_fixture.h"

#include "base/nsl_win32.h"

#include "tests/support/threed_composer/composer_test_types.h"
#include "tests/support/threed_composer/composition_run.h"
#include "threed/composer/k3d_composition.h"
#include "threed/scene/k3d_scene.h"
#include "velnor/classlib/threed/vn_classlib_threed_support.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_function.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace ClassLibThreeDTest {
namespace {

using namespace Velnor;

// Owns one virtual machine and one context on it, so that a test gets a fresh set of classes and
// gives it back at the end of its scope. The copy operations are deleted because two owners would
// each delete the context and release the machine.
struct Machine
{
    // nFlags picks the class groups. The tests that change the class-library hook do so before
    // they build a Machine, since the classes are registered here.
    explicit Machine(uint32_t nFlags)
    {
        m_pMachine = new VNVirtualMachine();
        m_pMachine->InitializeBuiltinClasses(nFlags);
        m_pContext = new VNContext(m_pMachine);
    }
    // Takes things down in the reverse order of the constructor: the context goes first because it
    // was made on the machine, then the classes, and the machine's reference last.
    ~Machine()
    {
        delete m_pContext;
        m_pMachine->ClearClasses();
        VNObject::Release(m_pMachine);
    }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // Calls the class's member with this and the arguments; the text of
    // the exception raised ("" for none) and its class name.
    std::wstring Call(const wchar_t *pwszClass, const wchar_t *pwszMember, VNObject *pThis,
                      std::vector<VNObject *> arguments = {}, std::wstring *pstrClass = nullptr)
    {
        // An unknown class, an unknown member and a member that is no function all end in "(no
        // member)". No expected text matches that, so a misspelt row in a test fails even where no
        // exception is expected.
        VNClass *pClass = m_pMachine->FindClass(pwszClass);
        VNObject *pMethod = pClass != nullptr ? pClass->FindMethod(pwszMember) : nullptr;
        // This is only a typed view of pMethod, so the single release of pMethod below covers both
        // and pFunction is not to be used after it.
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
        if (pFunction == nullptr)
            return L"(no member)";
        // The call's result is dropped at once: callers learn of the outcome through the exception
        // alone.
        VNObject::Release(m_pContext->CallFunction(pFunction, pThis, arguments.data(), (uint32_t)arguments.size(), 0));
        VNObject::Release(pMethod);
        std::wstring strText;
        if (m_pContext->HasException())
        {
            strText = VelnorTest::TextOf(m_pContext->GetException());
            if (pstrClass != nullptr)
            {
                // The name is held in a local because the pointer from GetTerminatedText is read
                // twice from it and must stay valid until the text is copied.
                KSystem::KString strName = m_pContext->GetException()->GetClass()->GetName();
                *pstrClass = strName.GetTerminatedText() != nullptr ? strName.GetTerminatedText() : L"";
            }
        }
        // The context is used for call after call, so an exception left standing would show up as
        // the outcome of the next one. Its text and class name are copied out before this.
        m_pContext->ClearException();
        return strText;
    }

    VNVirtualMachine *m_pMachine;
    VNContext *m_pContext;
};

// Every class of both class-library areas.
const wchar_t *const c_apBothAreas[] = {
    L"Point",        L"Vector3D4",        L"Matrix3D",      L"Material",       L"MaterialLibrary",  L"TextureLibrary",
    L"VertexBuffer", L"RenderContext",    L"ModelBuffer",   L"ModelPose",      L"ModelPoseLibrary", L"Scene",
    L"Scene.Space",  L"SceneManager",     L"SceneComposer", L"SceneParameter", L"SceneProperty",    L"SceneController",
    L"SceneItem",    L"SceneComposition",
};

// A failed ASSERT here leaves only this function, not the test that called it. The messages give
// the length of a name to help find the failing row, for example 11 for ModelBuffer.
void ExpectBothAreas(Machine &machine)
{
    for (const wchar_t *pwszName : c_apBothAreas)
    {
        // The lookup goes through the context here and through the machine further down, so both
        // ways of finding a class are exercised.
        VNClass *pClass = machine.m_pContext->FindClass(pwszName);
        ASSERT_NE(nullptr, pClass) << std::wstring(pwszName).size();
        EXPECT_TRUE(pClass->IsDefined()) << std::wstring(pwszName).size();
    }
    // Pairs of a class and a base it must derive from. Several cross from one class to another in
    // the same chain: SceneComposition to SceneItem to SceneProperty to SceneParameter to
    // NativeObject.
    const struct
    {
        const wchar_t *m_pwszClass;
        const wchar_t *m_pwszBase;
    } aBases[] = {{L"ModelBuffer", L"VertexBuffer"},   {L"SceneProperty", L"SceneParameter"},
                  {L"SceneItem", L"SceneProperty"},    {L"SceneController", L"SceneProperty"},
                  {L"SceneComposition", L"SceneItem"}, {L"SceneParameter", L"NativeObject"},
                  {L"ModelPose", L"NativeObject"},     {L"SceneManager", L"NativeObject"}};
    for (const auto &row : aBases)
        EXPECT_TRUE(machine.m_pMachine->FindClass(row.m_pwszClass)->IsDerivedFromName(row.m_pwszBase))
            << std::wstring(row.m_pwszClass).size();
    // A help text for ModelBuffer alone.
    EXPECT_GT(machine.m_pMachine->FindClass(L"ModelBuffer")->m_strAnnotation.GetLength(), 1u);
    for (const wchar_t *pwszName : {L"ModelPose", L"Scene", L"SceneItem", L"SceneComposition"})
        EXPECT_EQ(0u, machine.m_pMachine->FindClass(pwszName)->m_strAnnotation.GetLength());
}

TEST(ThreeDRegistrationTest, EveryClassOfBothAreasWithEveryGroupInEitherOrder)
{
    // The hook is static state shared by every machine in the process, so it is kept here and put
    // back at the end for the tests that run later.
    const VNClassLibraryHook *pSaved = VNVirtualMachine::GetClassLibraryHook();
    {
        // The inner block destroys this machine before the hook is changed below. It checks the
        // hook as the test found it.
        Machine machine(0xFFFFFFFFu);
        ExpectBothAreas(machine);
    }
    // Each area installs on top of what the other left, whichever starts
    // first.
    for (int nOrder = 0; nOrder < 2; nOrder++)
    {
        // Each round starts from no hook at all; otherwise the second order would build on what
        // the first one installed.
        VNVirtualMachine::SetClassLibraryHook(nullptr);
        if (nOrder == 0)
        {
            vnInstallThreeDClassLibraryHook();
            vnInstallClassLibraryHook();
        }
        else
        {
            vnInstallClassLibraryHook();
            vnInstallThreeDClassLibraryHook();
        }
        Machine machine(0xFFFFFFFFu);
        ExpectBothAreas(machine);
    }
    VNVirtualMachine::SetClassLibraryHook(pSaved);
}

// The two flag words share 0x11 and differ in one bit each: 0x91 adds 0x80 and 0x31 adds 0x20. The
// scene classes are expected with the first and the model classes with the second, so neither
// group may depend on the other being registered.
TEST(ThreeDRegistrationTest, GroupsFollowTheLibraryFlags)
{
    Machine without3D(0x91u);
    EXPECT_EQ(nullptr, without3D.m_pMachine->FindClass(L"ModelBuffer"));
    EXPECT_EQ(nullptr, without3D.m_pMachine->FindClass(L"ModelPose"));
    EXPECT_NE(nullptr, without3D.m_pMachine->FindClass(L"SceneItem"));
    Machine withoutScenes(0x31u);
    EXPECT_NE(nullptr, withoutScenes.m_pMachine->FindClass(L"ModelBuffer"));
    EXPECT_NE(nullptr, withoutScenes.m_pMachine->FindClass(L"ModelPoseLibrary"));
    EXPECT_EQ(nullptr, withoutScenes.m_pMachine->FindClass(L"Scene"));
    EXPECT_EQ(nullptr, withoutScenes.m_pMachine->FindClass(L"SceneComposition"));
}

// Calls members with a this of the wrong class and compares the exact text and exception class. A
// VertexBuffer is the sharpest case for ModelBuffer, being an instance of its base class; a string
// stands for an object that is not native at all.
TEST(ThreeDThisCheckTest, WrongThisRaisesEachClassText)
{
    Machine machine(0xFFFFFFFFu);
    VNContext *pContext = machine.m_pContext;
    // NewInstance only makes the object; the separate call of <init> runs its constructor. Each
    // object made here is released at the end of the test, before the machine goes.
    VNObject *pVertexBuffer = pContext->NewInstance(machine.m_pMachine->FindClass(L"VertexBuffer"));
    machine.Call(L"VertexBuffer", L"<init>", pVertexBuffer);
    VNObject *pManager = pContext->NewInstance(machine.m_pMachine->FindClass(L"SceneManager"));
    machine.Call(L"SceneManager", L"<init>", pManager);
    VNObject *pScene = pContext->NewInstance(machine.m_pMachine->FindClass(L"Scene"));
    machine.Call(L"Scene", L"<init>", pScene);
    VNObject *pText = pContext->NewString(L"not a native object");
    VNObject *pZero = pContext->NewNumber(0.0);
    VNObject *pIndex = pContext->NewInteger(0, VNInteger::kindInt32);
    // An empty m_pwszText means that no exception may be raised, and a null m_pwszException means
    // that its class is not compared. The rows only borrow their objects. The SceneComposer row
    // passes a null manager as well as a wrong this, and expects the text about this, so that
    // check has to come first.
    const struct
    {
        const wchar_t *m_pwszClass;
        const wchar_t *m_pwszMember;
        VNObject *m_pThis;
        const wchar_t *m_pwszText;
        const wchar_t *m_pwszException;
        std::vector<VNObject *> m_arguments;
    } aCases[] = {
        {L"ModelBuffer", L"loadModel", pVertexBuffer, L"this が ModelBuffer ではありません", L"Exception", {pText}},
        {L"ModelBuffer", L"getPoseLibrary", pVertexBuffer, L"this が ModelBuffer ではありません", L"Exception", {}},
        {L"ModelBuffer",
         L"<init>",
         pText,
         L"ModelBuffer.<init> の this が ModelBuffer ではありません",
         L"Exception",
         {}},
        {L"ModelPose", L"<init>", pText, L"ModelPose.<init> の this が ModelPose ではありません", L"Exception", {}},
        {L"ModelPoseLibrary",
         L"<init>",
         pText,
         L"ModelPoseLibrary.<init> の this が ModelPoseLibrary ではありません",
         L"Exception",
         {}},
        {L"ModelPoseLibrary",
         L"loadLibrary",
         pManager,
         L"ModelPoseLibrary.loadLibrary の this が null です",
         L"NullPointerException",
         {pText}},
        {L"ModelPoseLibrary",
         L"readLibrary",
         pManager,
         L"ModelPoseLibrary.readLibrary の this が null です",
         L"NullPointerException",
         {nullptr}},
        {L"ModelPoseLibrary",
         L"getPoseAs",
         pManager,
         L"ModelPoseLibrary.getPoseAs の this が null です",
         L"NullPointerException",
         {pText}},
        // ModelPose raises nothing: its members answer their fallbacks.
        {L"ModelPose", L"getFramePerSec", pManager, L"", nullptr, {}},
        {L"ModelPose", L"applyPoseTo", pManager, L"", nullptr, {nullptr}},
        {L"Scene", L"getRootSpace", pManager, L"this が Scene ではありません", L"Exception", {}},
        {L"Scene", L"<init>", pText, L"Scene.<init> の this が Scene ではありません", L"Exception", {}},
        {L"SceneManager",
         L"<init>",
         pText,
         L"SceneManager.<init> の this が SceneManager ではありません",
         L"Exception",
         {}},
        {L"SceneComposer",
         L"<init>",
         pText,
         L"SceneComposer.<init> の this が SceneComposer ではありません",
         L"Exception",
         {nullptr}},
        {L"SceneParameter",
         L"getScalarParameter",
         pScene,
         L"this が SceneParameter ではありません",
         L"Exception",
         {pIndex}},
        {L"SceneProperty", L"getParameterCount", pScene, L"this が SceneProperty ではありません", L"Exception", {}},
        {L"SceneItem", L"getParentSpace", pScene, L"this が SceneItem ではありません", L"Exception", {}},
        {L"SceneComposition",
         L"postTimelineFrame",
         pScene,
         L"this が SceneComposition ではありません",
         L"Exception",
         {pZero}},
    };
    for (const auto &row : aCases)
    {
        // Fresh for each row, because Call writes it only when an exception was raised and an old
        // name would otherwise carry over.
        std::wstring strClass;
        EXPECT_EQ(row.m_pwszText,
                  machine.Call(row.m_pwszClass, row.m_pwszMember, row.m_pThis, row.m_arguments, &strClass))
            << std::wstring(row.m_pwszMember).size();
        if (row.m_pwszException != nullptr)
        {
            EXPECT_EQ(row.m_pwszException, strClass);
        }
    }
    // The composer's constructor with a null manager holds nothing.
    VNObject *pComposer = pContext->NewInstance(machine.m_pMachine->FindClass(L"SceneComposer"));
    // With a proper this, the same null argument now reaches the check of the manager.
    EXPECT_EQ(L"SceneComposer.<init> の引数が SceneManager ではありません",
              machine.Call(L"SceneComposer", L"<init>", pComposer, {nullptr}));
    EXPECT_EQ(nullptr, VNNativeObject::GetNativeObject(pComposer));
    for (VNObject *pObject : {pVertexBuffer, pManager, pScene, pText, pZero, pIndex, pComposer})
        VNObject::Release(pObject);
}

// One thread posts alternating frames while the composition steps on
// another: every jump lands on a posted frame, and none is lost while the
// poster waits for each to be taken.
TEST(ThreeDPostedFrameTest, PostedFramesFromAnotherThreadLandWhole)
{
    // The manager is declared before the run that is given its address, so it is destroyed after
    // it.
    KovaraGL::K3DCompositionManager manager;
    // The document below uses test_item, so the test types have to be registered before it is
    // loaded.
    nolvix_test::RegisterComposerTestTypes(manager);
    nolvix_test::CompositionRun run(&manager);
    ASSERT_EQ(0, run.LoadText(L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" "
                              L"frames_per_sec=\"60\" frame_scale=\"1\"><space id=\"\"><children><test_item id=\"a\"/>"
                              L"</children></space></composition></compositions></scene>"));
    ASSERT_TRUE(run.Create(L"main"));
    KovaraGL::K3DSceneComposer::Composition *pComposition = run.Composition();
    // A step of zero frames: the position changes by the jumps alone.
    pComposition->SetStep(0.0, true);
    // The variable sets the number of posts for longer or shorter runs. Text that is no number
    // gives 0 from atoi, which is raised to 1, so at least one frame is posted.
    const char *pszCount = std::getenv("CLASSLIB_THREED_POSTS");
    const int nPosts = pszCount != nullptr ? std::max(1, std::atoi(pszCount)) : 10000;
    std::atomic<bool> bDone{false};
    std::vector<double> landed;
    // This thread alone writes landed, and the test reads it only after the join, so the vector
    // needs no lock. Between here and the join no ASSERT may be used: returning with the thread
    // still joinable would end the process.
    std::thread stepper([&] {
        double last = pComposition->GetPosition();
        while (!bDone.load())
        {
            run.Step(1);
            const double now = pComposition->GetPosition();
            // Only changes are recorded, so the many steps between two posts add nothing to the
            // list.
            if (now != last)
                landed.push_back(now);
            last = now;
        }
    });
    // Each post waits until the composition stands at its frame: a lost
    // post, or a jump to the previous frame, never gets there.
    int nReached = 0;
    // One limit of 60 seconds covers all posts together. A lost post therefore ends as a failed
    // count and not as a hang.
    const uint64_t nDeadline = GetTickCount64() + 60000;
    for (int i = 0; i < nPosts && GetTickCount64() < nDeadline; i++)
    {
        // The frames alternate so that the position before a post never equals its target: post 0
        // goes to 10, post 1 to 90, post 2 to 10 again. With one fixed frame a lost post would
        // look as if it had arrived.
        const double frame = i % 2 == 0 ? 10.0 : 90.0;
        pComposition->Jump(frame);
        // Both conditions are needed, since a jump that is no longer pending may have been taken
        // by the stepper without the position having moved yet.
        while ((pComposition->IsJumpPending() || pComposition->GetPosition() != frame) && GetTickCount64() < nDeadline)
            std::this_thread::yield();
        // The position is compared again because the wait may also have ended at the deadline.
        nReached += pComposition->GetPosition() == frame ? 1 : 0;
    }
    // Set before the join, as the stepper leaves its loop only on this flag.
    bDone = true;
    stepper.join();
    EXPECT_EQ(nPosts, nReached);
    // Two posts may land within one step; every position seen is one of
    // the posted frames.
    ASSERT_FALSE(landed.empty());
    for (size_t i = 0; i < landed.size(); i++)
        ASSERT_TRUE(landed[i] == 10.0 || landed[i] == 90.0) << i << " " << landed[i];
}

// A post waits for the composition's jump lock, so the clock, which takes
// the target and its flag under the same lock, never sees one without the
// other.
TEST(ThreeDPostedFrameTest, APostWaitsForTheJumpLock)
{
    KovaraGL::K3DCompositionManager manager;
    nolvix_test::CompositionRun run(&manager);
    ASSERT_EQ(0, run.LoadText(L"<scene><compositions><composition id=\"main\" total_frames=\"100\" "
                              L"frames_per_sec=\"60\" frame_scale=\"1\"><space id=\"\"/></composition>"
                              L"</compositions></scene>"));
    ASSERT_TRUE(run.Create(L"main"));
    KovaraGL::K3DSceneComposer::Composition *pComposition = run.Composition();
    std::atomic<bool> bPosted{false};
    // Taken before the thread is started; otherwise the post could be through before the lock is
    // held.
    pComposition->GetJumpLock().Lock();
    std::thread poster([&] {
        pComposition->Jump(42.0);
        bPosted = true;
    });
    // The poster has had time to run; it must still be waiting.
    ::Sleep(50);
    // These checks are EXPECT and not ASSERT so that the unlock and the join below are reached
    // even when they fail.
    EXPECT_FALSE(bPosted.load());
    EXPECT_FALSE(pComposition->IsJumpPending());
    // Must come before the join: the poster is waiting for this lock, and joining first would
    // block both threads for good.
    pComposition->GetJumpLock().Unlock();
    poster.join();
    double frame = 0;
    // The jump is taken directly, without a step. The frame starts at 0, so 42 can only come from
    // the post.
    EXPECT_TRUE(pComposition->TakePendingJump(frame));
    EXPECT_EQ(42.0, frame);
}

// The folder of the picture programs, with Windows separators.
std::wstring PictureFolder()
{
    std::wstring strFolder = CLASSLIB_THREED_PICTURE_DIR;
    for (wchar_t &c : strFolder)
        if (c == L'/')
            c = L'\\';
    return strFolder;
}

// A box moved, turned and zoomed by a program draws exactly as the same
// placement written into the document.
TEST(ThreeDPictureTest, ScriptPlacementDrawsAsTheDocumentsPlacement)
{
    const std::wstring strFolder = PictureFolder();
    VelnorTest::CorpusResult result =
        VelnorTest::RunCorpusProgram(strFolder, L"box_picture.vn", VelnorTest::CorpusForm::print,
                                     VelnorTest::RunLeg::interpreted, {}, 0xFFFFFFFFu, &SetUpThreeDNatives);
    // Closed before the first ASSERT, which could leave the test early.
    CloseTestCompositions();
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    ASSERT_EQ("rendered true\n", result.m_strOutput);
    std::vector<uint32_t> placed, unplaced;
    // The same box is drawn from documents with and without the placement. The first is the
    // reference for the program's picture, the second shows that the placement has an effect.
    ASSERT_EQ(0, RenderBoxComposition(true, placed));
    ASSERT_EQ(0, RenderBoxComposition(false, unplaced));
    const std::wstring strPlaced = nolvix_test::PrivateTempFolder() + L"\\box_document.ppm";
    ASSERT_TRUE(WritePicture(strPlaced, placed, 128, 128));
    const std::string strScript = VelnorTest::ReadWholeFile(nolvix_test::PrivateTempFolder() + L"\\box_script.ppm");
    const std::string strDocument = VelnorTest::ReadWholeFile(strPlaced);
    // Two missing files could both read as empty and compare equal. Requiring one to have content
    // is enough, as an empty script picture then fails the comparison.
    ASSERT_FALSE(strDocument.empty());
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not the bytes of
    // both pictures.
    EXPECT_TRUE(strScript == strDocument) << "the script's and the document's pictures differ";
    // The placement shows: the unplaced box draws otherwise.
    EXPECT_NE(placed, unplaced);
    size_t nLit = 0;
    // The mask drops the top byte, so 0xFF000000 counts as dark and 0xFF000001 as lit. More than
    // 100 of the 16384 pixels must be lit, which rules out two pictures that agree only because
    // both are blank.
    for (uint32_t word : placed)
        nLit += (word & 0xFFFFFF) != 0 ? 1 : 0;
    EXPECT_GT(nLit, 100u);
}

// The bone matrices of poses applied and composed from a program, written
// for the numpy peer (pose_values_peer_test.sh) when CLASSLIB_THREED_POSE_DUMP
// names a folder; here only their form is checked.
TEST(ThreeDPoseValues, BoneMatricesOfTheCases)
{
    const std::wstring strFolder = PictureFolder();
    VelnorTest::CorpusResult result =
        VelnorTest::RunCorpusProgram(strFolder, L"pose_values.vn", VelnorTest::CorpusForm::print,
                                     VelnorTest::RunLeg::interpreted, {}, 0xFFFFFFFFu, &SetUpThreeDNatives);
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    size_t nLines = 0;
    // Counts line ends, so a last line without one would not be counted.
    for (char c : result.m_strOutput)
        nLines += c == '\n' ? 1 : 0;
    EXPECT_EQ(7u, nLines);
    wchar_t wszDump[MAX_PATH];
    if (GetEnvironmentVariableW(L"CLASSLIB_THREED_POSE_DUMP", wszDump, MAX_PATH) != 0)
    {
        // Binary mode keeps each line end as the single byte the program printed; text mode on
        // Windows would write two.
        FILE *pFile = _wfopen((std::wstring(wszDump) + L"\\bones.txt").c_str(), L"wb");
        ASSERT_NE(nullptr, pFile);
        fwrite(result.m_strOutput.data(), 1, result.m_strOutput.size(), pFile);
        fclose(pFile);
    }
}

} // namespace
} // namespace ClassLibThreeDTest
