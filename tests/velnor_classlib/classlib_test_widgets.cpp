// Test natives of the widget and input programs: a sprite's dirty record,
// a drawer that counts its deletions, an audio player that logs its plays,
// a pixel of a painted sprite, and the axes of a virtual input's joystick.
#include "classlib_test_natives.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_drawer.h"
#include "script_fixture.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"
#include "win32/kovaraglx/sprite/kglx_virtual_input.h"

#include <cstdio>

namespace ClassLibTest {

using namespace Velnor;
using KovaraGL::KGLSprite;

namespace {

std::atomic<int> s_nDrawersDeleted{0};

class CountingDrawer : public KovaraGL::KGLSpriteDrawer
{
public:
    ~CountingDrawer() override { ++s_nDrawersDeleted; }
};

// An audio player that tells the log when it is played.
class LoggingAudioPlayer : public KovaraGL::KGLAudioPlayer
{
public:
    explicit LoggingAudioPlayer(const std::wstring &strName) : m_strName(strName) {}
    int Play(int64_t) override
    {
        VelnorTest::PrintLog::Instance().Append((L"[play " + m_strName + L"]\n").c_str());
        return 0;
    }

private:
    std::wstring m_strName;
};

template <class T> T *EngineAt(VNContext::KArgList &args, uint32_t nIndex)
{
    return KSystem::TypedCast<T>(VNNativeObject::GetNativeObject(args.GetObjectAt(nIndex)));
}

// "[dirty STATE LEFT TOP RIGHT BOTTOM]" of the sprite.
VNObject *DirtyRect(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    if (KGLSprite *pSprite = EngineAt<KGLSprite>(args, 0))
    {
        const KovaraGL::KGLSpriteRect &rect = pSprite->GetDirtyRect();
        wchar_t wszLine[96];
        std::swprintf(wszLine, 96, L"[dirty %d %d %d %d %d]\n", pSprite->GetDirtyState(), rect.left, rect.top,
                      rect.right, rect.bottom);
        VelnorTest::PrintLog::Instance().Append(wszLine);
    }
    return nullptr;
}

VNObject *AttachCountingDrawer(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    if (KGLSprite *pSprite = EngineAt<KGLSprite>(args, 0))
        pSprite->SetDrawer(new CountingDrawer);
    return nullptr;
}

VNObject *CountingDrawersDeleted(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewInteger(s_nDrawersDeleted.load(), VNInteger::kindInt64);
}

VNObject *SetJoyAxes(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    if (auto *pInput = EngineAt<KovaraGL::KGLVirtualInput>(args, 0))
        pInput->SetAnalogJoyPosition((float)args.GetNumberAt(2, 0), (float)args.GetNumberAt(3, 0),
                                     (float)args.GetNumberAt(4, 0), (float)args.GetNumberAt(5, 0),
                                     (uint32_t)args.GetIntegerAt(1, 0));
    return nullptr;
}

VNObject *NewLoggingAudioPlayer(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KString strName;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strName, 0, L"");
    return ClassLib::WrapOwnedObject(pContext, L"AudioPlayer", new LoggingAudioPlayer(strName.GetTerminatedText()));
}

// The sprite painted through the sprite tests' renderer over opaque black
// into a 64 x 32 image; the pixel there as 0xAARRGGBB, -1 when it cannot
// be had.
VNObject *PaintedPixel(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSprite *pSprite = EngineAt<KGLSprite>(args, 0);
    KovaraGL::KGLImage target;
    uint32_t argb = 0;
    if (pSprite == nullptr || target.CreateImage(64, 32, KovaraGL::formatARGB, 32, 0, 1, 0) != 0)
        return pContext->NewInteger(-1, VNInteger::kindInt64);
    kglx_test::SpriteTestRenderer renderer;
    renderer.AttachTargetImage(&target, nullptr, nullptr);
    renderer.FillClearTarget(0xFF000000, 0);
    pSprite->Paint(&renderer, nullptr, 0);
    renderer.DetachTargetImage();
    if (target.GetPixelColor(&argb, (uint32_t)args.GetIntegerAt(1, 0), (uint32_t)args.GetIntegerAt(2, 0)) != 0)
        return pContext->NewInteger(-1, VNInteger::kindInt64);
    return pContext->NewInteger(argb, VNInteger::kindInt64);
}

const struct
{
    const wchar_t *m_pwszName;
    const wchar_t *m_pwszReturnType;
    const wchar_t *m_pwszParameters;
    VNNativeMethod m_pfnNative;
} s_aWidgetNatives[] = {
    {L"dirtyRect", nullptr, L"Sprite sprite", &DirtyRect},
    {L"attachCountingDrawer", nullptr, L"Sprite sprite", &AttachCountingDrawer},
    {L"countingDrawersDeleted", L"int", L"", &CountingDrawersDeleted},
    {L"newLoggingAudioPlayer", L"AudioPlayer", L"String name", &NewLoggingAudioPlayer},
    {L"paintedPixel", L"long", L"Sprite sprite, int x, int y", &PaintedPixel},
    {L"setJoyAxes", nullptr, L"NativeObject input, int joy, double x, double y, double z, double r", &SetJoyAxes},
};

} // namespace

void SetUpWidgetNatives(VNVirtualMachine *pMachine)
{
    VNContext context(pMachine);
    KSystem::KParserErrorTracer tracer;
    for (const auto &native : s_aWidgetNatives)
        pMachine->DefineNativeFunction(&context, &tracer, native.m_pwszName, native.m_pwszReturnType,
                                       native.m_pwszParameters, native.m_pfnNative);
    SetUpScreenNatives(pMachine);
}

} // namespace ClassLibTest
