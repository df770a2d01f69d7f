// The RenderDevice, RenderContext and VertexBuffer natives called directly:
// a procedure the device refuses gives back every count it took, the this
// texts of RenderContext and ShaderDesc, and the structure layouts of
// RenderContext against the engine records.
#include "classlib_test_natives.h"
#include "script_fixture.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/render/device/kgl_software_render_device.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_function.h"
#include "velnor/vn_generic_object.h"

#include <cstddef>
#include <cwchar>
#include <gtest/gtest.h>

namespace ClassLibTest {
namespace {

using namespace Velnor;

// Calls methods of the render classes straight from C++, with no script in between. Each test
// builds its own Machine, wraps an engine device or a null pointer in a VNNativeObject and passes
// that as the this of Machine::Call, whose result the test must release. One test compares
// reference counts before and after a device turns a procedure down; the other compares exception
// texts for wrappers that hold nothing.
class StoppingDevice : public KovaraGL::KGLSoftwareRenderDevice
{
public:
    // A nonzero status is the refusal: the script method then answers false and has to return the
    // references it took for the post.
    int PostProcedure(KSystem::KProcedure *, int32_t) override { return 2; }
};

// Owns a virtual machine with every builtin group switched on and one context on it; a fresh one
// for each test keeps classes and pending exceptions apart.
struct Machine
{
    Machine()
    {
        m_pMachine = new VNVirtualMachine();
        m_pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        m_pContext = new VNContext(m_pMachine);
    }
    ~Machine()
    {
        // The context was built on the machine, so it goes first. The classes are cleared while
        // the machine still exists, and the release then drops the reference that came from new.
        delete m_pContext;
        m_pMachine->ClearClasses();
        VNObject::Release(m_pMachine);
    }
    // Looks the method up by name on the class, not on pThis, so a wrapper of another class can be
    // passed as this. The EXPECT checks do not stop the run, hence the null guards: a missing
    // class or method ends in a null result, as does a method that raises.
    VNObject *Call(const wchar_t *pwszClass, const wchar_t *pwszMethod, VNObject *pThis, VNObject **ppArguments,
                   uint32_t nArguments)
    {
        VNClass *pClass = m_pContext->FindClass(pwszClass);
        EXPECT_NE(nullptr, pClass) << pwszClass;
        VNObject *pMethod = pClass != nullptr ? pClass->FindMethod(pwszMethod) : nullptr;
        auto *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
        EXPECT_NE(nullptr, pFunction) << pwszMethod;
        VNObject *pResult =
            pFunction != nullptr ? m_pContext->CallFunction(pFunction, pThis, ppArguments, nArguments, 0) : nullptr;
        // FindMethod hands out a reference that must be given back, while the class from FindClass
        // is used without a release.
        VNObject::Release(pMethod);
        return pResult;
    }
    VNVirtualMachine *m_pMachine;
    VNContext *m_pContext;
};

TEST(RenderDeviceClassTest, ARefusedProcedureGivesBackItsCounts)
{
    Machine machine;
    StoppingDevice device;
    VNNativeObject *pThis = new VNNativeObject(&device, machine.m_pMachine->FindClass(L"RenderDevice"));
    VNObject *pRunnable = new VNGenericObject(machine.m_pMachine->FindClass(L"Runnable"));
    // The baselines are read once the runnable and the context exist and before the call. A
    // reference kept after the refusal would leave one of the counts higher than its baseline.
    const int32_t nRunnableCount = pRunnable->GetReferenceCount();
    const int32_t nMachineCount = machine.m_pMachine->GetReferenceCount();
    VNObject *apArguments[] = {pRunnable, machine.m_pContext->NewInteger(0, VNInteger::kindInt32)};
    VNObject *pResult = machine.Call(L"RenderDevice", L"procedure", pThis, apArguments, 2);
    ASSERT_NE(nullptr, pResult);
    EXPECT_EQ(L"false", VelnorTest::TextOf(pResult));
    EXPECT_EQ(nRunnableCount, pRunnable->GetReferenceCount());
    EXPECT_EQ(nMachineCount, machine.m_pMachine->GetReferenceCount());
    VNObject::Release(pResult);
    VNObject::Release(apArguments[1]);
    VNObject::Release(pRunnable);
    VNObject::Release(pThis);
}

TEST(RenderDeviceClassTest, MembersRaiseTheirThisTexts)
{
    Machine machine;
    // The RenderContext and ShaderDesc texts name the method that was called, while the
    // VertexBuffer rows share one text that names only the class.
    const struct
    {
        const wchar_t *m_pwszClass;
        const wchar_t *m_pwszMethod;
        const wchar_t *m_pwszText;
    } aCases[] = {
        {L"RenderContext", L"getParallax", L"RenderContext.getParallax の this が null です"},
        {L"RenderContext", L"currentParallaxView", L"RenderContext.currentParallaxView の this が null です"},
        {L"RenderDevice.ShaderDesc", L"loadDescriptor", L"RenderDeivce.ShaderDesc.loadDescriptor の this が null です"},
        {L"VertexBuffer", L"getMeshCount", L"this が VertexBuffer ではありません"},
        {L"VertexBuffer", L"createVariantBuffer", L"this が VertexBuffer ではありません"},
    };
    for (const auto &row : aCases)
    {
        // The wrapper is a native object but has a null target, so each method must notice the
        // missing engine object and raise.
        VNNativeObject *pEmpty = new VNNativeObject(nullptr, machine.m_pMachine->FindClass(L"NativeObject"));
        // One text argument (the members that take none ignore it).
        VNObject *apArguments[] = {machine.m_pContext->NewString(L"x.xml")};
        const bool bText = std::wcscmp(row.m_pwszMethod, L"loadDescriptor") == 0;
        VNObject *pResult =
            machine.Call(row.m_pwszClass, row.m_pwszMethod, pEmpty, bText ? apArguments : nullptr, bText ? 1 : 0);
        VNObject::Release(apArguments[0]);
        EXPECT_EQ(nullptr, pResult) << row.m_pwszMethod;
        ASSERT_TRUE(machine.m_pContext->HasException()) << row.m_pwszMethod;
        EXPECT_EQ(row.m_pwszText, VelnorTest::TextOf(machine.m_pContext->GetException()));
        // Clearing here lets the next row, and the RenderDevice check after the loop, start with
        // no exception pending.
        machine.m_pContext->ClearException();
        VNObject::Release(pEmpty);
    }
    // RenderDevice members on a value without a device answer false and
    // raise nothing.
    VNNativeObject *pEmpty = new VNNativeObject(nullptr, machine.m_pMachine->FindClass(L"RenderDevice"));
    VNObject *pResult = machine.Call(L"RenderDevice", L"isOnRenderThread", pEmpty, nullptr, 0);
    EXPECT_FALSE(machine.m_pContext->HasException());
    EXPECT_EQ(L"false", VelnorTest::TextOf(pResult));
    VNObject::Release(pResult);
    VNObject::Release(pEmpty);
}

} // namespace
} // namespace ClassLibTest
