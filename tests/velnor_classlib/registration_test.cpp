// The class library's classes in the machine's library groups: found by
// name with the groups that hold them, made in the groups' order with the
// definition marks between them, rows without a maker skipped, a hook table
// installed on top consulted before the one it replaced, and no hook at all
// starting the machine as without the library.
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ClassLibTest {
namespace {

using namespace Velnor;

// Used in both directions: with every group switched on each name must be found and defined, and
// without a hook none of them may be found.
const wchar_t *const c_apBuilt[] = {L"Point",
                                    L"Size",
                                    L"Rect",
                                    L"Vector2D",
                                    L"Vector3D",
                                    L"Vector3D4",
                                    L"Image",
                                    L"PaintContext",
                                    L"ImageComposition",
                                    L"AudioPlayer",
                                    L"SoundPlayer",
                                    L"MediaOptionalInfo",
                                    L"AudioInputStream",
                                    L"AudioOutputStream",
                                    L"VideoInputStream",
                                    L"VideoOutputStream",
                                    L"RenderContext",
                                    L"FontStyle",
                                    L"LetteringContext",
                                    L"LetteringDecoration",
                                    L"SpriteTimer",
                                    L"SpriteMouseListener",
                                    L"SpriteKeyListener",
                                    L"WindowSprite",
                                    L"RectangleSprite",
                                    L"TextSprite",
                                    L"ButtonSprite",
                                    L"VirtualInput",
                                    L"SkinManager",
                                    L"BasicFormParser",
                                    L"MessageSprite",
                                    L"MovieSprite",
                                    L"RenderableSprite"};

// What the test's makers saw: the name and whether Point was defined then.
std::vector<std::wstring> g_made;

// The last row of s_aTestRows holds the address of this variable, so a lookup that finds no name
// in the test's table goes on in the table stored here. InstallTestRows fills it with the hook it
// replaces.
const VNClassLibraryHook *s_pBelow = nullptr;

// Common body of the test's makers. It notes the call in g_made, then has the table below make the
// real class, so the machine gets a working class although the test's row was the one chosen.
VNClass *Recorded(const wchar_t *pwszName, VNVirtualMachine *pMachine, VNClass *pMetaclass)
{
    // Point may not be there yet, as when Point itself is being made; then the name is recorded
    // without a plus, the same as for a Point that exists but is not defined.
    VNClass *pPoint = pMachine->FindClass(L"Point");
    g_made.push_back(std::wstring(pwszName) + (pPoint != nullptr && pPoint->IsDefined() ? L"+" : L""));
    // The rows below this table make the class library's own classes.
    const VNClassLibraryHook *pSaved = VNVirtualMachine::SetClassLibraryHook(s_pBelow);
    VNVirtualMachine::ClassMaker pfnMake = VNVirtualMachine::FindClassLibraryMaker(pwszName);
    VNVirtualMachine::SetClassLibraryHook(pSaved);
    // A name the lower table does not know still gets a plain class, so the maker never returns
    // null for lack of a row.
    return pfnMake != nullptr ? pfnMake(pMachine, pMetaclass) : new VNClass(pMetaclass, pwszName);
}

// A maker is not told which name it was chosen for, so each row needs a function of its own that
// passes the name on. RECORDED_MAKER(Point) defines MakePoint, which calls Recorded with L"Point".
#define RECORDED_MAKER(name)                                                                                           \
    VNClass *Make##name(VNVirtualMachine *pMachine, VNClass *pMetaclass)                                               \
    {                                                                                                                  \
        return Recorded(L## #name, pMachine, pMetaclass);                                                              \
    }
RECORDED_MAKER(Point)
RECORDED_MAKER(Vector2D)
RECORDED_MAKER(Vector3D4)
RECORDED_MAKER(SpriteTimer)
RECORDED_MAKER(RenderableSprite)
#undef RECORDED_MAKER

const VNClassLibraryHook s_aTestRows[] = {
    {L"Point", &MakePoint, nullptr},
    {L"Vector2D", &MakeVector2D, nullptr},
    {L"Vector3D4", &MakeVector3D4, nullptr},
    {L"SpriteTimer", &MakeSpriteTimer, nullptr},
    {L"RenderableSprite", &MakeRenderableSprite, nullptr},
    {nullptr, nullptr, &s_pBelow},
};

// No machine is built in SetUp: the tests change the hook first and then call Start with the
// groups they need.
class RegistrationTest : public testing::Test
{
protected:
    void SetUp() override
    {
        vnInstallClassLibraryHook();
        // Taken after the installation, so TearDown goes back to the library's own table whatever
        // a test put on top or removed.
        m_pSaved = VNVirtualMachine::GetClassLibraryHook();
        g_made.clear();
    }
    // The context goes before the machine it was made on, and the classes are cleared while the
    // machine still exists. The two pointers are not reset, so a test that calls this itself has
    // to null them or start a new machine before the fixture's own call.
    void TearDown() override
    {
        VNVirtualMachine::SetClassLibraryHook(m_pSaved);
        delete m_pContext;
        if (m_pMachine != nullptr)
        {
            m_pMachine->ClearClasses();
            VNObject::Release(m_pMachine);
        }
    }
    // The hook must already be as the test wants it, because InitializeBuiltinClasses makes the
    // classes from it. The flags choose the library groups.
    void Start(uint32_t nFlags)
    {
        m_pMachine = new VNVirtualMachine();
        m_pMachine->InitializeBuiltinClasses(nFlags);
        m_pContext = new VNContext(m_pMachine);
    }
    // The test's table on top of the installed one.
    void InstallTestRows() { s_pBelow = VNVirtualMachine::SetClassLibraryHook(s_aTestRows); }

    const VNClassLibraryHook *m_pSaved = nullptr;
    VNVirtualMachine *m_pMachine = nullptr;
    VNContext *m_pContext = nullptr;
};

TEST_F(RegistrationTest, EveryGroupFindsTheBuiltClassesDefined)
{
    Start(0xFFFFFFFFu);
    for (const wchar_t *pwszName : c_apBuilt)
    {
        // Looking a class up by name and finding it defined are two conditions, since a class
        // exists in the machine for a while before its definition runs.
        VNClass *pClass = m_pMachine->FindClass(pwszName);
        ASSERT_NE(nullptr, pClass) << std::wstring(pwszName).c_str();
        EXPECT_TRUE(pClass->IsDefined()) << std::wstring(pwszName).c_str();
    }
    EXPECT_NE(nullptr, m_pMachine->FindClass(L"System"));
    // FontStyle stands as the sample for help texts here; the length is checked first so that
    // index 0 is a real character.
    KSystem::KString strHelp = m_pMachine->FindClass(L"FontStyle")->m_strAnnotation;
    ASSERT_GT(strHelp.GetLength(), 0u);
    EXPECT_EQ(L'\x3000', strHelp.GetTerminatedText()[0]);
}

// A row is made only if all the groups it needs are on. ImageComposition shows this: graphics
// alone and sprites alone both leave it out, and only the two together bring it in.
TEST_F(RegistrationTest, GroupsDecideWhichRowsAreMade)
{
    struct Case
    {
        uint32_t nFlags;
        const wchar_t *pwszName;
        bool bPresent;
    };
    const Case aCases[] = {
        {VNVirtualMachine::groupGraphics, L"Point", true},
        {VNVirtualMachine::groupGraphics, L"SpriteTimer", false},
        {VNVirtualMachine::groupGraphics | VNVirtualMachine::groupSprites, L"SpriteTimer", true},
        {VNVirtualMachine::groupGraphics, L"Vector3D4", false},
        {VNVirtualMachine::groupGraphics | VNVirtualMachine::group3D, L"Vector3D4", true},
        {VNVirtualMachine::groupSystem, L"Rect", false},
        {VNVirtualMachine::groupGraphics, L"PaintContext", true},
        {VNVirtualMachine::groupGraphics, L"ImageComposition", false},
        {VNVirtualMachine::groupSprites, L"ImageComposition", false},
        {VNVirtualMachine::groupGraphics | VNVirtualMachine::groupSprites, L"ImageComposition", true},
    };
    for (const Case &c : aCases)
    {
        // SetUp and TearDown are called by hand so that each case starts from the library's table
        // alone. Installing the test's rows on top of themselves would make s_pBelow point at
        // s_aTestRows, and the chain would lead back into itself.
        SetUp();
        InstallTestRows();
        Start(c.nFlags);
        // Names such as Rect or PaintContext have no row in the test's table, so these cases also
        // go through the chain to the library's rows.
        EXPECT_EQ(c.bPresent, m_pMachine->FindClass(c.pwszName) != nullptr)
            << std::hex << c.nFlags << " " << std::wstring(c.pwszName).c_str();
        TearDown();
        // The fixture calls TearDown once more after the test body. With both pointers null that
        // call only restores the hook and does not free the last case's objects again.
        m_pMachine = nullptr;
        m_pContext = nullptr;
    }
}

TEST_F(RegistrationTest, TheGraphicsGroupAloneLeavesTheListenersOut)
{
    // Uses the library's table as installed, without the test's rows on top.
    Start(VNVirtualMachine::groupGraphics);
    const struct
    {
        const wchar_t *m_pwszName;
        bool m_bPresent;
    } aCases[] = {{L"FontStyle", true},    {L"LetteringDecoration", true},  {L"Image", true},
                  {L"SpriteTimer", false}, {L"SpriteMouseListener", false}, {L"SpriteKeyListener", false},
                  {L"AudioPlayer", false}, {L"RenderContext", false}};
    for (const auto &c : aCases)
        EXPECT_EQ(c.m_bPresent, m_pMachine->FindClass(c.m_pwszName) != nullptr) << std::wstring(c.m_pwszName).size();
}

// The image classes carry their help texts, and RenderContext takes
// PaintContext as its script base.
TEST_F(RegistrationTest, TheImageClassesHaveTheirHelpAndBases)
{
    Start(0xFFFFFFFFu);
    for (const wchar_t *pwszName : {L"Image", L"PaintContext", L"ImageComposition"})
    {
        KSystem::KString strHelp = m_pMachine->FindClass(pwszName)->m_strAnnotation;
        ASSERT_GT(strHelp.GetLength(), 0u) << std::wstring(pwszName).size();
        EXPECT_EQ(L'\x3000', strHelp.GetTerminatedText()[0]);
    }
    // Compares class objects, not names, so the base has to be the same PaintContext the machine
    // hands out.
    EXPECT_EQ(m_pMachine->FindClass(L"PaintContext"), m_pMachine->FindClass(L"RenderContext")->GetBaseClass());
    // The nested class is looked up by its dotted name through the context, while the top-level
    // classes come from the machine.
    EXPECT_EQ(m_pMachine->FindClass(L"Image"), m_pContext->FindClass(L"ImageComposition.Layer")->GetBaseClass());
}

// The media group holds the sound player, the audio player and the media
// stream classes, each with its help text; SoundPlayer nests Format and
// Listener.
TEST_F(RegistrationTest, TheMediaGroupHoldsTheSoundAndStreamClasses)
{
    const wchar_t *const apMedia[] = {L"SoundPlayer",      L"AudioPlayer",       L"MediaOptionalInfo",
                                      L"AudioInputStream", L"AudioOutputStream", L"VideoInputStream",
                                      L"VideoOutputStream"};
    // First half: without the media group none of the names may be found, although the graphics
    // group is on.
    Start(VNVirtualMachine::groupGraphics);
    for (const wchar_t *pwszName : apMedia)
        EXPECT_EQ(nullptr, m_pMachine->FindClass(pwszName)) << std::wstring(pwszName).size();
    // The second half needs a new machine, because the groups are fixed when the classes are made.
    // SetUp need not run again, as this leaves the library's table installed.
    TearDown();
    m_pMachine = nullptr;
    m_pContext = nullptr;
    Start(VNVirtualMachine::groupSystem | VNVirtualMachine::groupMedia | VNVirtualMachine::groupGraphics);
    for (const wchar_t *pwszName : apMedia)
    {
        VNClass *pClass = m_pMachine->FindClass(pwszName);
        ASSERT_NE(nullptr, pClass) << std::wstring(pwszName).size();
        KSystem::KString strHelp = pClass->m_strAnnotation;
        ASSERT_GT(strHelp.GetLength(), 0u) << std::wstring(pwszName).size();
        EXPECT_EQ(L'\x3000', strHelp.GetTerminatedText()[0]);
    }
    EXPECT_NE(nullptr, m_pContext->FindClass(L"SoundPlayer.Format"));
    EXPECT_NE(nullptr, m_pContext->FindClass(L"SoundPlayer.Listener"));
}

// A plus marks a maker that ran when Point was already defined. Point, Vector2D and SpriteTimer
// come before the mark and have none; Vector3D4 and RenderableSprite come after it. Comparing the
// whole list also shows that each maker ran exactly once.
TEST_F(RegistrationTest, RowsAreMadeInGroupOrderWithTheMarksBetween)
{
    InstallTestRows();
    Start(0xFFFFFFFFu);
    // Point is defined at the mark after the media group, before the 3D
    // group's rows are made.
    const std::vector<std::wstring> expected = {L"Point", L"Vector2D", L"SpriteTimer", L"Vector3D4+",
                                                L"RenderableSprite+"};
    EXPECT_EQ(expected, g_made);
    // Size has no row in the test's table, so it can only come from the table reached through the
    // last row.
    EXPECT_NE(nullptr, m_pMachine->FindClass(L"Size")) << "the replaced table is still consulted";
}

TEST_F(RegistrationTest, WithoutAHookTheMachineStartsWithoutTheLibrary)
{
    // TearDown puts the saved hook back, so the null does not reach the tests that follow.
    VNVirtualMachine::SetClassLibraryHook(nullptr);
    Start(0xFFFFFFFFu);
    for (const wchar_t *pwszName : c_apBuilt)
        EXPECT_EQ(nullptr, m_pMachine->FindClass(pwszName)) << std::wstring(pwszName).c_str();
    // Thread is the machine's own class and must be there without the library, which shows that
    // the machine did start.
    EXPECT_NE(nullptr, m_pMachine->FindClass(L"Thread"));
}

// SetUp has already installed the table once, so the first call here is the second installation
// and must leave the library's rows on top. The later call finds those rows further down the chain
// and must not lift them above the test's table, which already leads to them.
TEST_F(RegistrationTest, InstallingTwiceKeepsOneTableInTheChain)
{
    vnInstallClassLibraryHook();
    EXPECT_EQ(GetClassLibraryRows(), VNVirtualMachine::GetClassLibraryHook());
    InstallTestRows();
    vnInstallClassLibraryHook();
    EXPECT_EQ(s_aTestRows, VNVirtualMachine::GetClassLibraryHook()) << "already below the test's table";
}

} // namespace
} // namespace ClassLibTest
