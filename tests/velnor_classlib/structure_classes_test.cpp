// The structure classes against the engine structures they lie over: their
// sizes, default images and bases, their places in the library groups and
// their help texts, and the this checks natives raise for values that are
// no structures.
#include "classlib_test_natives.h"
#include "script_fixture.h"

#include "codec/kgl_affine.h"
#include "codec/kgl_rect.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_quaternion.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_function.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ClassLibTest {
namespace {

using namespace Velnor;

using Machine = ClassLibMachine;

// Builds script machines with chosen library groups and compares their structure classes with the
// C++ types those classes describe, then calls natives with unsuitable values and reads the text
// of the pending exception. This array fixes the order in which the makers are expected to run,
// and its index also selects the name each Recorded<I> logs and looks up. The order check works
// through process-wide state: the recording rows must be the current hook before the machine is
// built, and s_pBelow must already hold the earlier table by then. The last test instead runs
// script text in a frame of its own and inspects raw memory afterwards.
const wchar_t *const c_apTwelve[] = {L"Point",    L"Size",    L"Rect",      L"RGBColor",   L"Vector2D", L"Affine",
                                     L"Vector3D", L"Color3D", L"Vector3D4", L"Quaternion", L"Matrix3D", L"Matrix4D"};

TEST(StructureClassesTest, LayoutsAreTheEngineStructures)
{
    Machine machine(VNVirtualMachine::groupGraphics | VNVirtualMachine::group3D);
    // Where a row uses sizeof, the expected size moves with the engine structure, so the row fails
    // only when the script class stops following it. The rows with 8 pin a fixed size.
    const struct
    {
        const wchar_t *m_pwszName;
        uint32_t m_nSize;
    } aCases[] = {{L"Point", 8},
                  {L"Size", 8},
                  {L"Rect", sizeof(int32_t) * 4},
                  {L"RGBColor", sizeof(uint32_t)},
                  {L"Vector2D", 8},
                  {L"Affine", sizeof(KovaraGL::KGLAffine)},
                  {L"Vector3D", sizeof(K3DFloatVector)},
                  {L"Vector3D4", sizeof(K3DFloatVector4)},
                  {L"Color3D", sizeof(Color3D)},
                  {L"Quaternion", sizeof(K3DFloatQuaternion)},
                  {L"Matrix3D", sizeof(K3DPackedFloatMatrix)},
                  {L"Matrix4D", sizeof(K4DFloatMatrix)}};
    for (const auto &c : aCases)
    {
        VNStructuredPointerClass *pClass = machine.Structure(c.m_pwszName);
        // Stops the test before the null class would be used. The message gives the length of the
        // wide name, 5 for Point, not its text.
        ASSERT_NE(nullptr, pClass) << std::wstring(c.m_pwszName).size();
        EXPECT_EQ(c.m_nSize, pClass->GetSize()) << std::wstring(c.m_pwszName).size();
        // Just these two classes may carry a default image. The comparison works both ways, so an
        // image appearing on another class fails as well as one missing here.
        const bool bImage = std::wstring(c.m_pwszName) == L"Affine" || std::wstring(c.m_pwszName) == L"Color3D";
        EXPECT_EQ(bImage, !pClass->GetImage().empty()) << std::wstring(c.m_pwszName).size();
    }
    // Affine's image is the identity, Color3D's the multiplier 0x00FFFFFF.
    KovaraGL::KGLAffine affine;
    // Copying the bytes into a real engine object lets the checks below read them by member name.
    std::memcpy(&affine, machine.Structure(L"Affine")->GetImage().data(), sizeof(affine));
    EXPECT_TRUE(affine.a11 == 1 && affine.a21 == 0 && affine.a12 == 0 && affine.a22 == 1 && affine.a13 == 0 &&
                affine.a23 == 0);
    Color3D color;
    std::memcpy(&color, machine.Structure(L"Color3D")->GetImage().data(), sizeof(color));
    EXPECT_EQ(0x00FFFFFFu, color.rgbMul);
    EXPECT_EQ(0u, color.rgbAdd);
    // Vector3D4 lies over Vector3D, w behind its three floats.
    VNStructuredPointerClass *pVector4 = machine.Structure(L"Vector3D4");
    ASSERT_EQ(1u, pVector4->GetBaseCount());
    EXPECT_EQ(machine.Structure(L"Vector3D"), pVector4->GetBaseAt(0).m_pClass);
    ASSERT_NE(nullptr, pVector4->FindField(L"w"));
    // Three four-byte floats come first, so w begins at 3 * 4 = 12.
    EXPECT_EQ(12u, pVector4->FindField(L"w")->m_nOffset);
    // A field of 64 bytes, sixteen four-byte floats, gives 64 / 2 = 32.
    EXPECT_EQ(32u, machine.Structure(L"Matrix4D")->FindField(L"m")->m_nLength / 2);
}

// The makers of the twelve classes, recorded in the order the machine
// calls them.
std::vector<std::wstring> g_order;
// The table that was current before the recording rows went in. The closing row keeps the address
// of this variable, not its value, so the variable can be filled after the rows are built.
const VNClassLibraryHook *s_pBelow = nullptr;

// A ClassMaker is a plain function pointer with no room for an index, so the template argument
// carries it and each row gets a function of its own.
template <int I> VNClass *Recorded(VNVirtualMachine *pMachine, VNClass *pMetaclass)
{
    g_order.push_back(c_apTwelve[I]);
    // With the recording rows still current, the lookup would find this same function again and
    // recurse without end. The table below is therefore current just for the search, and the rows
    // are back before the real maker runs.
    const VNClassLibraryHook *pSaved = VNVirtualMachine::SetClassLibraryHook(s_pBelow);
    VNVirtualMachine::ClassMaker pfnMake = VNVirtualMachine::FindClassLibraryMaker(c_apTwelve[I]);
    VNVirtualMachine::SetClassLibraryHook(pSaved);
    return pfnMake(pMachine, pMetaclass);
}

// One row for each name, then a closing row with neither name nor maker that leads on to the table
// below.
const VNClassLibraryHook s_aRecordedRows[] = {
    {c_apTwelve[0], &Recorded<0>, nullptr},
    {c_apTwelve[1], &Recorded<1>, nullptr},
    {c_apTwelve[2], &Recorded<2>, nullptr},
    {c_apTwelve[3], &Recorded<3>, nullptr},
    {c_apTwelve[4], &Recorded<4>, nullptr},
    {c_apTwelve[5], &Recorded<5>, nullptr},
    {c_apTwelve[6], &Recorded<6>, nullptr},
    {c_apTwelve[7], &Recorded<7>, nullptr},
    {c_apTwelve[8], &Recorded<8>, nullptr},
    {c_apTwelve[9], &Recorded<9>, nullptr},
    {c_apTwelve[10], &Recorded<10>, nullptr},
    {c_apTwelve[11], &Recorded<11>, nullptr},
    {nullptr, nullptr, &s_pBelow},
};

TEST(StructureClassesTest, GroupsHoldTheirClassesInOrderWithHelpTexts)
{
    {
        // The inner block destroys this machine before the recording rows are installed, so it
        // adds nothing to g_order.
        Machine graphics(VNVirtualMachine::groupGraphics);
        for (const wchar_t *pwszName : {L"RGBColor", L"Affine", L"Color3D"})
            EXPECT_NE(nullptr, graphics.Structure(pwszName)) << std::wstring(pwszName).size();
        for (const wchar_t *pwszName : {L"Vector3D4", L"Quaternion", L"Matrix3D", L"Matrix4D"})
            EXPECT_EQ(nullptr, graphics.m_pMachine->FindClass(pwszName)) << std::wstring(pwszName).size();
    }
    // Comes before the hook is read, so that the saved pointer and s_pBelow both hold the table
    // this call leaves current.
    vnInstallClassLibraryHook();
    const VNClassLibraryHook *pSaved = VNVirtualMachine::GetClassLibraryHook();
    s_pBelow = VNVirtualMachine::SetClassLibraryHook(s_aRecordedRows);
    g_order.clear();
    {
        Machine both(VNVirtualMachine::groupGraphics | VNVirtualMachine::group3D);
        // Comparing whole vectors catches a wrong order, a class left out and a class made twice,
        // which would give thirteen entries.
        EXPECT_EQ(std::vector<std::wstring>(std::begin(c_apTwelve), std::end(c_apTwelve)), g_order);
        for (const wchar_t *pwszName : c_apTwelve)
        {
            VNStructuredPointerClass *pClass = both.Structure(pwszName);
            ASSERT_NE(nullptr, pClass) << std::wstring(pwszName).size();
            EXPECT_TRUE(pClass->IsDefined());
            KSystem::KString strHelp = pClass->m_strAnnotation;
            ASSERT_GT(strHelp.GetLength(), 1u) << std::wstring(pwszName).size();
            // The help text opens with an ideographic space, and the length check above requires
            // at least one more character after it.
            EXPECT_EQ(L'\x3000', strHelp.GetTerminatedText()[0]);
        }
    }
    // The hook belongs to the process, not to a machine, so later tests would otherwise still
    // record here.
    VNVirtualMachine::SetClassLibraryHook(pSaved);
}

// Calls the class's member of the name with this and the arguments; the
// pending text afterwards ("" when none), cleared.
std::wstring RaisedBy(Machine &machine, const wchar_t *pwszClass, const wchar_t *pwszMember, VNObject *pThis)
{
    VNObject *pMethod = machine.m_pMachine->FindClass(pwszClass)->FindMethod(pwszMember);
    VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
    if (pFunction == nullptr)
        return L"no member";
    // Calling the function object directly lets any value stand as this, even one whose own class
    // has no such member.
    VNObject *pResult = machine.m_pContext->CallFunction(pFunction, pThis, nullptr, 0, 0);
    // The exception's text comes first. Without one, "a result" or an empty string comes back, so
    // a native that fails to raise cannot match an expected text.
    std::wstring strText = machine.m_pContext->HasException() ? VelnorTest::TextOf(machine.m_pContext->GetException())
                                                              : std::wstring(pResult == nullptr ? L"" : L"a result");
    machine.m_pContext->ClearException();
    VNObject::Release(pResult);
    VNObject::Release(pMethod);
    return strText;
}

TEST(StructureClassesTest, ThisThatIsNoStructureRaisesTheClassText)
{
    Machine machine(VNVirtualMachine::groupGraphics | VNVirtualMachine::group3D);
    VNObject *pText = machine.m_pContext->NewString(L"not a structure");
    EXPECT_EQ(L"this が Matrix3D ではありません", RaisedBy(machine, L"Matrix3D", L"determinant", pText));
    EXPECT_EQ(L"this が RGBColor ではありません", RaisedBy(machine, L"RGBColor", L"getInt", pText));
    // The constructors' shared check, with the class's name.
    VNContext *pContext = machine.m_pContext;
    // Called straight from C++ with no script constructor in between; the name passed in appears
    // in the expected text.
    EXPECT_EQ(nullptr, ClassLib::ConstructStructure(pContext, pText, L"Quaternion"));
    EXPECT_EQ(L"Quaternion 構築関数の this が Structure ではありません", VelnorTest::TextOf(pContext->GetException()));
    pContext->ClearException();
    // A structure value without a structure class.
    VNObject *pBare = new VNStructuredPointer(nullptr, nullptr, 0, 0);
    EXPECT_EQ(nullptr, ClassLib::ConstructStructure(pContext, pBare, L"Color3D"));
    EXPECT_EQ(L"構造体情報がありません", VelnorTest::TextOf(pContext->GetException()));
    pContext->ClearException();
    VNObject::Release(pBare);
    VNObject::Release(pText);
}

// A native taking a structure array measures it by what its buffer still
// covers: a buffer re-attached to shorter memory (as a vertex buffer's
// views are) leaves the array one vector long, so a transform of more is
// refused, and neither reads nor writes the words after that memory.
TEST(StructureClassesTest, NativesReachOnlyWhatTheBufferStillCovers)
{
    Machine machine(VNVirtualMachine::groupGraphics | VNVirtualMachine::group3D);
    VNContext *pContext = machine.m_pContext;
    // Gives the four variables defined below a scope to live in; PopFrame at the end of the test
    // matches it.
    pContext->PushFrame(nullptr, pContext->NewLocalScope(), 0, true, nullptr);
    for (const wchar_t *pwszName : {L"b", L"v", L"w", L"m"})
        pContext->DefineVariable(pwszName, pContext->NewPointer(nullptr, nullptr));
    // Gives the exception's text if one is pending, else the value's text, and clears the
    // exception so that the next script starts without it.
    auto run = [&](const wchar_t *pwszText) {
        VNObject *pValue = pContext->EvaluateText(pwszText, nullptr);
        std::wstring strText = pContext->HasException() ? VelnorTest::TextOf(pContext->GetException())
                                                        : VelnorTest::TextOf(pValue);
        pContext->ClearException();
        VNObject::Release(pValue);
        return strText;
    };
    const std::wstring c_strRefused = L"Matrix3D.transformVectors 関数の引数が不正です";
    // The matrix doubles, so the one allowed transform turns the first float from 1 into 2, while
    // a refused call must leave it at 1. The array w has two vectors of its own, so in the last
    // two rows only v is too short, once in each argument position.
    const struct
    {
        const wchar_t *pwszText;
        std::wstring strResult;
        float rFirst; // the first float of the shorter memory afterwards
    } aCases[] = {
        {L"v.length()", L"1", 1},
        {L"m.transformVectors(v, v, 1)", L"null", 2},
        {L"m.transformVectors(v, v, 2)", c_strRefused, 1},
        {L"m.transformVectors(w, v, 2)", c_strRefused, 1},
        {L"m.transformVectors(v, w, 2)", c_strRefused, 1},
    };
    const float c_rGuard = 12345.0f;
    for (const auto &c : aCases)
    {
        float arMemory[16];
        // The first four floats are 1, 2, 3, 4, one whole vector. The twelve after them hold the
        // guard value, which shows any write past the attached part.
        for (uint32_t i = 0; i < 16; i++)
            arMemory[i] = i < 4 ? (float)(i + 1) : c_rGuard;
        // Each case starts from new objects, since the one before re-attached its buffer. 64 bytes
        // hold four vectors of 16 bytes, hence the 4.
        ASSERT_EQ(L"4", run(L"(b = new ArrayBuffer(64), v = new Vector3D4(b), w = new Vector3D4(2), "
                            L"m = new Matrix3D(2, 0, 0, 0, 2, 0, 0, 0, 2), v.length())"));
        VNObject *pValue = pContext->LookupSymbol(L"b");
        VNArrayBuffer *pBuffer = pValue != nullptr ? KSystem::TypedCast<VNArrayBuffer>(pValue->Dereference()) : nullptr;
        ASSERT_NE(nullptr, pBuffer);
        // The length is in bytes: 16 covers four floats, so v drops from four vectors to one
        // although the array behind it is longer.
        pBuffer->AttachMemory(arMemory, 16);
        VNObject::Release(pValue);
        EXPECT_EQ(c.strResult, run(c.pwszText)) << c.pwszText;
        EXPECT_EQ(c.rFirst, arMemory[0]) << c.pwszText;
        for (uint32_t i = 4; i < 16; i++)
            EXPECT_EQ(c_rGuard, arMemory[i]) << c.pwszText << " float " << i;
        // The buffer lets go of the memory before the memory goes.
        EXPECT_EQ(L"null", run(L"(b = v = w = m = null)"));
    }
    pContext->PopFrame();
}

} // namespace
} // namespace ClassLibTest
