// The check of this in a native of the pattern with this of another native
// class (a plain native object, one holding nothing, a Sprite): the class's
// own text is raised and the call gives null.
#include "classlib_test_natives.h"
#include "script_fixture.h"

#include "common/kovara/ksys_smart_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_function.h"

#include <gtest/gtest.h>

namespace ClassLibTest {
namespace {

using namespace Velnor;

TEST(ThisCheckTest, AnotherNativeClassAsThisRaisesTheClassText)
{
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    VNContext *pContext = new VNContext(pMachine);
    SetUpTestNatives(pMachine, pContext);
    VNObject *pMethod = pMachine->FindClass(L"TestEngineObject")->FindMethod(L"ping");
    VNFunctionObject *pPing = KSystem::TypedCast<VNFunctionObject>(pMethod);
    ASSERT_NE(nullptr, pPing);

    // A native object of NativeObject over an engine object of another
    // kind, and one holding nothing.
    VNNativeObject *pOther = new VNNativeObject(nullptr, pMachine->FindClass(L"NativeObject"));
    pOther->AttachObject(new KSystem::KObject());
    VNNativeObject *pEmpty = new VNNativeObject(nullptr, pMachine->FindClass(L"TestEngineObject"));
    // A Sprite over an engine sprite.
    VNObject *pSprite = ClassLib::WrapSprite(pContext, new KovaraGL::KGLSprite(), true);
    ASSERT_NE(nullptr, pSprite);
    for (VNObject *pThis : {static_cast<VNObject *>(pOther), static_cast<VNObject *>(pEmpty), pSprite})
    {
        VNObject *pResult = pContext->CallFunction(pPing, pThis, nullptr, 0, 0);
        EXPECT_EQ(nullptr, pResult);
        ASSERT_TRUE(pContext->HasException());
        EXPECT_EQ(L"this が TestEngineObject ではありません", VelnorTest::TextOf(pContext->GetException()));
        pContext->ClearException();
    }
    VNObject::Release(pOther);
    VNObject::Release(pEmpty);
    VNObject::Release(pSprite);
    VNObject::Release(pMethod);
    delete pContext;
    pMachine->ClearClasses();
    VNObject::Release(pMachine);
}

// The image, material and render-buffer classes' methods: an engine object
// of another kind, or nothing, as this raises the class's text.
TEST(ThisCheckTest, TheImageClassesRaiseTheirTexts)
{
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    VNContext *pContext = new VNContext(pMachine);
    const struct
    {
        const wchar_t *m_pwszClass;
        const wchar_t *m_pwszMethod;
        const wchar_t *m_pwszText;
    } aCases[] = {
        {L"Image", L"getFrameCount", L"this が Image ではありません"},
        {L"PaintContext", L"flush", L"this が PaintContext ではありません"},
        {L"ImageComposition", L"getLayerCount", L"this が ImageComposition ではありません"},
        {L"ImageComposition.Layer", L"getName", L"this が ImageComposition.Layer ではありません"},
        // The sound and media classes follow the same check.
        {L"AudioPlayer", L"play", L"this が AudioPlayer ではありません"},
        {L"SoundPlayer", L"close", L"this が SoundPlayer ではありません"},
        {L"SoundPlayer", L"isPlaying", L"this が SoundPlayer ではありません"},
        {L"AudioInputStream", L"getAudioLength", L"this が AudioInputStream ではありません"},
        {L"VideoInputStream", L"getVideoDuration", L"this が VideoInputStream ではありません"},
        {L"Material", L"isEnabledBackSurfaceAttribute", L"this が Material ではありません"},
        {L"TextureLibrary", L"removeAllTexture", L"this が TextureLibrary ではありません"},
        {L"MaterialLibrary", L"removeAllMaterial", L"this が MaterialLibrary ではありません"},
        {L"RenderBuffer", L"flush", L"this が RenderBuffer ではありません"},
        {L"RenderBuffer", L"getShadingFlag", L"this が RenderBuffer ではありません"},
    };
    VNNativeObject *pOther = new VNNativeObject(nullptr, pMachine->FindClass(L"NativeObject"));
    pOther->AttachObject(new KSystem::KObject());
    for (const auto &c : aCases)
    {
        VNClass *pClass = pContext->FindClass(c.m_pwszClass);
        ASSERT_NE(nullptr, pClass) << std::wstring(c.m_pwszClass).size();
        VNObject *pMethod = pClass->FindMethod(c.m_pwszMethod);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
        ASSERT_NE(nullptr, pFunction) << std::wstring(c.m_pwszMethod).size();
        VNNativeObject *pEmpty = new VNNativeObject(nullptr, pClass);
        for (VNObject *pThis : {static_cast<VNObject *>(pOther), static_cast<VNObject *>(pEmpty)})
        {
            EXPECT_EQ(nullptr, pContext->CallFunction(pFunction, pThis, nullptr, 0, 0));
            ASSERT_TRUE(pContext->HasException());
            EXPECT_EQ(c.m_pwszText, VelnorTest::TextOf(pContext->GetException()));
            pContext->ClearException();
        }
        VNObject::Release(pEmpty);
        VNObject::Release(pMethod);
    }
    VNObject::Release(pOther);
    delete pContext;
    pMachine->ClearClasses();
    VNObject::Release(pMachine);
}

} // namespace
} // namespace ClassLibTest
