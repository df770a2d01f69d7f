// The 3D surface and render-buffer classes against the engine: the layouts
// of SurfaceAttribute and of RenderBuffer's structures are the engine
// records', the classes stand only in the 3D group, the constructors check
// this, and CustomShader takes shaders alone.
#include "classlib_test_natives.h"
#include "script_fixture.h"

#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/model/k3d_custom_shader.h"
#include "threed/model/k3d_surface_attribute.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_custom_shader_class.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_function.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace ClassLibTest {
namespace {

using namespace Velnor;
using KovaraGL::K3DSurfaceAttribute;
using KovaraGL::OptionalContextSet;

using Machine = ClassLibMachine;

// One expected field of a script structure: its name, byte offset and byte length.
struct FieldCase
{
    const wchar_t *m_pwszName;
    size_t m_nOffset;
    size_t m_nLength;
};

// Checks the listed fields only; a field the list leaves out goes unnoticed here, which is why
// callers compare the total size as well. The ASSERT leaves this helper, not the calling test, so
// a missing name skips the remaining fields of that list while the test goes on.
void ExpectFields(VNStructuredPointerClass *pClass, const FieldCase *pCases, size_t nCases)
{
    for (size_t i = 0; i < nCases; i++)
    {
        const auto *pField = pClass->FindField(pCases[i].m_pwszName);
        ASSERT_NE(nullptr, pField) << i;
        // The index in the message tells which row of the caller's table failed.
        EXPECT_EQ(pCases[i].m_nOffset, pField->m_nOffset) << i;
        EXPECT_EQ(pCases[i].m_nLength, pField->m_nLength) << i;
    }
}

// Builds a row from the engine member itself, so SURFACE_FIELD(nAmbient) becomes the name
// L"nAmbient" with that member's offsetof and sizeof. The script name must therefore be spelled
// exactly like the engine's, and a moved or resized engine member changes the expectation along
// with it.
#define SURFACE_FIELD(name)                                                                                            \
    {                                                                                                                  \
        L## #name, offsetof(K3DSurfaceAttribute, name), sizeof(K3DSurfaceAttribute::name)                              \
    }
#define CONTEXT_FIELD(name)                                                                                            \
    {                                                                                                                  \
        L## #name, offsetof(OptionalContextSet, name), sizeof(OptionalContextSet::name)                                \
    }

TEST(MaterialRenderClassesTest, LayoutsAreTheEngineRecords)
{
    // Both groups are switched on because the surface and render-buffer classes are not found in a
    // machine with the graphics group alone.
    Machine machine(VNVirtualMachine::groupGraphics | VNVirtualMachine::group3D);
    VNStructuredPointerClass *pSurface = machine.Structure(L"SurfaceAttribute");
    ASSERT_NE(nullptr, pSurface);
    EXPECT_EQ(sizeof(K3DSurfaceAttribute), pSurface->GetSize());
    EXPECT_EQ(8u, pSurface->GetAlignment());
    const FieldCase aSurface[] = {
        SURFACE_FIELD(flagsShading),
        SURFACE_FIELD(colorBase),
        SURFACE_FIELD(colorShade),
        SURFACE_FIELD(nAmbient),
        SURFACE_FIELD(nDiffusion),
        SURFACE_FIELD(nSpecular),
        SURFACE_FIELD(nSpecularSize),
        SURFACE_FIELD(nTransparency),
        SURFACE_FIELD(nDeepness),
        SURFACE_FIELD(nDeepnessPower),
        SURFACE_FIELD(nReflection),
        SURFACE_FIELD(fpRefraction),
        SURFACE_FIELD(nEmission),
        SURFACE_FIELD(nExFlags),
        SURFACE_FIELD(cosShadeThreshold),
        SURFACE_FIELD(fpToonShadeThreshold),
        SURFACE_FIELD(fpToonShadeBrightness),
        SURFACE_FIELD(rgbSpecularColor),
        SURFACE_FIELD(rgbBorderColor),
        SURFACE_FIELD(fpBorderThicknessA),
        SURFACE_FIELD(fpBorderThicknessB),
        SURFACE_FIELD(fpBackLight),
        SURFACE_FIELD(colorBackLight),
        SURFACE_FIELD(fpRimLight),
        SURFACE_FIELD(fpRimLightDeepness),
        SURFACE_FIELD(rgbRimLightColor),
        SURFACE_FIELD(nBackDiffusion),
    };
    ExpectFields(pSurface, aSurface, sizeof(aSurface) / sizeof(aSurface[0]));
    // The default image: white base and back-light multipliers, the shade
    // colour zero.
    ASSERT_EQ(128u, pSurface->GetImage().size());
    // The size assertion above keeps the copy in bounds: 32 words of 4 bytes are the 128 bytes of
    // the image. Word i starts at byte 4 * i, so word 2 is at byte 8 and word 25 at byte 100.
    uint32_t aWords[32];
    std::memcpy(aWords, pSurface->GetImage().data(), 128);
    EXPECT_EQ(0x00FFFFFFu, aWords[2]);
    EXPECT_EQ(0u, aWords[4]);
    EXPECT_EQ(0x00FFFFFFu, aWords[25]);
    // A sample of the words that start as zero, including the last one. Words such as 7 to 23 are
    // not compared, so a change of their defaults does not show here.
    for (int i : {0, 1, 3, 5, 6, 24, 26, 31})
        EXPECT_EQ(0u, aWords[i]) << i;

    // A structure nested in a class is looked up by its dotted name, outer class first.
    VNStructuredPointerClass *pSet = machine.Structure(L"RenderBuffer.OptionalContextSet");
    ASSERT_NE(nullptr, pSet);
    EXPECT_EQ(sizeof(OptionalContextSet), pSet->GetSize());
    // The mask is a long in the script record; the engine reads its low word.
    const FieldCase aSet[] = {
        {L"nOptionMask", 0, 8},   CONTEXT_FIELD(nShadingFlags), CONTEXT_FIELD(pShader),
        CONTEXT_FIELD(opbBorder), CONTEXT_FIELD(faceCulling),   CONTEXT_FIELD(depthMask),
        CONTEXT_FIELD(blendOp),   CONTEXT_FIELD(pointSize),     CONTEXT_FIELD(lineWidth),
    };
    // The first row is written out by hand because the script's mask is 8 bytes wide, while the
    // other rows take offset and length from the engine's members. The equal total size above
    // still has to hold with the wider mask.
    ExpectFields(pSet, aSet, sizeof(aSet) / sizeof(aSet[0]));
    EXPECT_EQ(sizeof(KovaraGL::OffsetBorderParam), machine.Structure(L"RenderBuffer.OffsetBorderParam")->GetSize());
    VNStructuredPointerClass *pEnv = machine.Structure(L"RenderBuffer.EnvMappingParam");
    ASSERT_NE(nullptr, pEnv);
    // The three fields fill the record without gaps: pImage covers bytes 0 to 3, typeMap 4 to 7
    // and matMap 8 to 43, which makes 44. The numbers are literals, so they do not follow a change
    // of an engine type.
    EXPECT_EQ(44u, pEnv->GetSize());
    const FieldCase aEnv[] = {{L"pImage", 0, 4}, {L"typeMap", 4, 4}, {L"matMap", 8, 36}};
    ExpectFields(pEnv, aEnv, sizeof(aEnv) / sizeof(aEnv[0]));
}

// The same row builder as SURFACE_FIELD, for the engine's light entry.
#define LIGHT_FIELD(name)                                                                                              \
    {                                                                                                                  \
        L## #name, offsetof(KovaraGL::K3DLightEntry, name), sizeof(KovaraGL::K3DLightEntry::name)                      \
    }
#define SHADOW_FIELD(name)                                                                                             \
    {                                                                                                                  \
        L## #name, offsetof(KovaraGL::ShadowMapInfo, name), sizeof(KovaraGL::ShadowMapInfo::name)                      \
    }

// Light and shadow records are compared with the engine's by total size and by field. The reserved
// members are listed too, so the script structures must declare them and cannot leave them as
// unnamed padding.
TEST(MaterialRenderClassesTest, RenderContextStructuresAreTheEngineRecords)
{
    Machine machine(VNVirtualMachine::groupGraphics | VNVirtualMachine::group3D);
    VNStructuredPointerClass *pLight = machine.Structure(L"RenderContext.Light");
    ASSERT_NE(nullptr, pLight);
    EXPECT_EQ(sizeof(KovaraGL::K3DLightEntry), pLight->GetSize());
    const FieldCase aLight[] = {
        LIGHT_FIELD(typeLight),   LIGHT_FIELD(rgbColor),     LIGHT_FIELD(fpBrightness), LIGHT_FIELD(fpAttenuationPower),
        LIGHT_FIELD(vecPosition), LIGHT_FIELD(vecDirection), LIGHT_FIELD(fpAngle),      LIGHT_FIELD(fpGradation),
        LIGHT_FIELD(nReserved2),
    };
    ExpectFields(pLight, aLight, sizeof(aLight) / sizeof(aLight[0]));
    VNStructuredPointerClass *pShadow = machine.Structure(L"RenderContext.ShadowMapInfo");
    ASSERT_NE(nullptr, pShadow);
    EXPECT_EQ(sizeof(KovaraGL::ShadowMapInfo), pShadow->GetSize());
    const FieldCase aShadow[] = {
        SHADOW_FIELD(vLight),     SHADOW_FIELD(vRay),          SHADOW_FIELD(vTarget),       SHADOW_FIELD(vAxisX),
        SHADOW_FIELD(vAxisY),     SHADOW_FIELD(fpFixErrorGap), SHADOW_FIELD(fpVarErrorGap), SHADOW_FIELD(zPersScreen),
        SHADOW_FIELD(zPersScale), SHADOW_FIELD(zPersNear),     SHADOW_FIELD(zPersFar),      SHADOW_FIELD(nReserved),
    };
    ExpectFields(pShadow, aShadow, sizeof(aShadow) / sizeof(aShadow[0]));
}

// Shared by both halves of the next test: each name must be absent without the 3D group and
// present with it.
const wchar_t *const c_apClasses[] = {L"TextureLibrary",  L"SurfaceAttribute", L"Material",
                                      L"MaterialLibrary", L"CustomShader",     L"RenderBuffer"};

TEST(MaterialRenderClassesTest, ClassesStandInThe3DGroupWithHelpTexts)
{
    {
        // The inner block ends this machine before the one with both groups is built.
        Machine graphics(VNVirtualMachine::groupGraphics);
        // The failure message shows the length of the name, for example 8 for Material or 16 for
        // SurfaceAttribute.
        for (const wchar_t *pwszName : c_apClasses)
            EXPECT_EQ(nullptr, graphics.m_pMachine->FindClass(pwszName)) << std::wstring(pwszName).size();
    }
    Machine both(VNVirtualMachine::groupGraphics | VNVirtualMachine::group3D);
    for (const wchar_t *pwszName : c_apClasses)
    {
        VNClass *pClass = both.m_pMachine->FindClass(pwszName);
        ASSERT_NE(nullptr, pClass) << std::wstring(pwszName).size();
        // Being found is not enough: a class can be in the machine before its definition has run,
        // so the two are checked separately.
        EXPECT_TRUE(pClass->IsDefined());
        // A length above 1 means that text follows the leading character checked next, and also
        // makes reading index 0 meaningful.
        ASSERT_GT(pClass->m_strAnnotation.GetLength(), 1u) << std::wstring(pwszName).size();
        // U+3000 is the ideographic space, the full-width indent a Japanese paragraph starts with.
        EXPECT_EQ(L'\x3000', pClass->m_strAnnotation.GetTerminatedText()[0]);
    }
}

TEST(MaterialRenderClassesTest, ConstructorsCheckThisAndShadersAloneAreCustomShaders)
{
    // All group bits are set, so no class used here is left out.
    Machine machine(0xFFFFFFFFu);
    // A string is a valid object but of none of the four classes, so each constructor has to
    // refuse it as this.
    VNObject *pText = machine.m_pContext->NewString(L"not a native object");
    for (const wchar_t *pwszName : {L"Material", L"TextureLibrary", L"MaterialLibrary", L"RenderBuffer"})
    {
        // Constructors are stored as methods under the name <init>. The reference FindMethod
        // returns is released at the end of the round.
        VNObject *pMethod = machine.m_pMachine->FindClass(pwszName)->FindMethod(L"<init>");
        VNFunctionObject *pInit = KSystem::TypedCast<VNFunctionObject>(pMethod);
        ASSERT_NE(nullptr, pInit) << std::wstring(pwszName).size();
        // The call passes neither arguments nor an argument array, so the exception expected below
        // can only be about this.
        EXPECT_EQ(nullptr, machine.m_pContext->CallFunction(pInit, pText, nullptr, 0, 0));
        ASSERT_TRUE(machine.m_pContext->HasException());
        // The class name stands in the text twice, once before .<init> and once as the expected
        // type. For Material the whole text is "Material.<init> の this が Material ではありません".
        EXPECT_EQ(std::wstring(pwszName) + L".<init> の this が " + pwszName + L" ではありません",
                  VelnorTest::TextOf(machine.m_pContext->GetException()));
        // A pending exception would carry over to the next class and hide a constructor that
        // raises none.
        machine.m_pContext->ClearException();
        VNObject::Release(pMethod);
    }
    VNObject::Release(pText);

    VNClass *pShaderClass = machine.m_pMachine->FindClass(L"CustomShader");
    // A bare KObject is a native object of the base type, so accepting it would show that the
    // class does not look at the type at all.
    KSystem::KObject other;
    EXPECT_TRUE(pShaderClass->IsNativeOfClass(TestShaderObject()));
    EXPECT_FALSE(pShaderClass->IsNativeOfClass(&other));
    // Wrapping and unwrapping must meet: the wrapper has to carry the machine's own CustomShader
    // class, and GetShaderObject has to give back the very pointer that went in, not another
    // object.
    VNObject *pWrapped = VNCustomShaderClass::NewShaderReference(machine.m_pContext, TestShaderObject());
    ASSERT_NE(nullptr, pWrapped);
    EXPECT_EQ(pShaderClass, pWrapped->GetClass());
    EXPECT_EQ(TestShaderObject(), VNCustomShaderClass::GetShaderObject(pWrapped));
    VNObject::Release(pWrapped);
}

} // namespace
} // namespace ClassLibTest
