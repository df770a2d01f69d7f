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
#include "velnor/classlib/vn_image_class.h"
#include "velnor/system/vn_number.h"
#include "win32/kovaraglx/sprite/kglx_virtual_input.h"

#include <cstdio>
#include <vector>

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
// Paints the sprite's tree with the sprite tests' renderer into a new
// 32-bit image of the size cleared to opaque black, the renderer's paint
// flags set to the given ones unless they are -1 (its own, smooth
// stretching); false when the image cannot be made.
bool PaintTree(KGLSprite *pSprite, KovaraGL::KGLImage &target, int32_t nWidth, int32_t nHeight,
               int64_t nPaintFlags = -1)
{
    if (pSprite == nullptr || target.CreateImage(nWidth, nHeight, KovaraGL::formatARGB, 32, 0, 1, 0) != 0)
        return false;
    kglx_test::SpriteTestRenderer renderer;
    if (nPaintFlags >= 0)
        renderer.SetPaintFlags((uint64_t)nPaintFlags);
    renderer.AttachTargetImage(&target, nullptr, nullptr);
    renderer.FillClearTarget(0xFF000000, 0);
    pSprite->Paint(&renderer, nullptr, 0);
    renderer.DetachTargetImage();
    return true;
}

VNObject *PaintedPixel(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KovaraGL::KGLImage target;
    uint32_t argb = 0;
    if (!PaintTree(EngineAt<KGLSprite>(args, 0), target, 64, 32))
        return pContext->NewInteger(-1, VNInteger::kindInt64);
    if (target.GetPixelColor(&argb, (uint32_t)args.GetIntegerAt(1, 0), (uint32_t)args.GetIntegerAt(2, 0)) != 0)
        return pContext->NewInteger(-1, VNInteger::kindInt64);
    return pContext->NewInteger(argb, VNInteger::kindInt64);
}

// patternImage(w, h): a script Image whose pixels all differ, opaque, red
// 40 + 50 x, green 30 + 70 y, blue 200 - 30 x - 20 y (for w, h up to 4, 3);
// null when it cannot be made.
VNObject *PatternImage(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    const int32_t nWidth = args.GetIntegerAt(0, 0), nHeight = args.GetIntegerAt(1, 0);
    if (nWidth <= 0 || nHeight <= 0 || nWidth > 4 || nHeight > 3)
        return nullptr;
    VNObject *pImage = NewFilledImage(pContext, new KovaraGL::KGLImage(), args);
    KovaraGL::KGLImageObject *pEngine = VNImageClass::GetImageObject(pImage);
    for (int32_t y = 0; pEngine != nullptr && y < nHeight; y++)
    {
        for (int32_t x = 0; x < nWidth; x++)
            pEngine->SetPixelColor((uint32_t)x, (uint32_t)y,
                                   0xFF000000u | (uint32_t)(40 + 50 * x) << 16 | (uint32_t)(30 + 70 * y) << 8 |
                                       (uint32_t)(200 - 30 * x - 20 * y));
    }
    return pImage;
}

// paintSprite(sprite, w, h, path): paints the tree as PaintTree does with
// the renderer's paint flags 0 (no smooth stretching) into a w x h image
// and writes it to the path as an uncompressed 32-bit BMP
// (rows bottom-up, bytes B, G, R, A) for the picture peer; whether it was
// written.
VNObject *PaintSprite(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    const int32_t nWidth = args.GetIntegerAt(1, 0), nHeight = args.GetIntegerAt(2, 0);
    KSystem::KString strPath;
    args.GetStringAt(strPath, 3, L"");
    KovaraGL::KGLImage target;
    if (nWidth <= 0 || nHeight <= 0 || nWidth > 4096 || nHeight > 4096 ||
        !PaintTree(EngineAt<KGLSprite>(args, 0), target, nWidth, nHeight, 0))
        return pContext->NewBoolean(false);
    const uint32_t nPixelBytes = (uint32_t)nWidth * (uint32_t)nHeight * 4;
    std::vector<uint8_t> bytes(54 + nPixelBytes, 0);
    const auto put32 = [&bytes](size_t nAt, uint32_t nValue) {
        for (int i = 0; i < 4; i++)
            bytes[nAt + i] = (uint8_t)(nValue >> (8 * i));
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, (uint32_t)bytes.size());
    put32(10, 54);
    put32(14, 40);
    put32(18, (uint32_t)nWidth);
    put32(22, (uint32_t)nHeight);
    bytes[26] = 1;
    bytes[28] = 32;
    put32(34, nPixelBytes);
    for (int32_t y = 0; y < nHeight; y++)
    {
        for (int32_t x = 0; x < nWidth; x++)
        {
            uint32_t argb = 0;
            target.GetPixelColor(&argb, (uint32_t)x, (uint32_t)y);
            put32(54 + ((size_t)(nHeight - 1 - y) * (size_t)nWidth + (size_t)x) * 4, argb);
        }
    }
    FILE *pFile = _wfopen(strPath.GetTerminatedText(), L"wb");
    const bool bWritten = pFile != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size();
    if (pFile != nullptr)
        std::fclose(pFile);
    return pContext->NewBoolean(bWritten);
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
    {L"paintSprite", L"boolean", L"Sprite sprite, int w, int h, String path", &PaintSprite},
    {L"patternImage", L"Image", L"int w, int h", &PatternImage},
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
