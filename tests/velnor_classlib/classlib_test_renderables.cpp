// Test natives of the renderable-sprite programs: drawing through a
// RenderContext object, one paint pass of a sprite into a new image (also
// written raw for a peer), the engine's hit test and rectangle, the
// engine's standard output captured, the lock a hook runs under, engine
// duplicates and class names, and the overlap check of hooks.
#include "classlib_test_natives.h"

#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "script_fixture.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace ClassLibTest {

using namespace Velnor;
using KovaraGL::KGLSprite;

std::atomic<int> g_nHookEntries{0};
std::atomic<int> g_nHookOverlaps{0};

namespace {

std::atomic<bool> s_bInHook{false};

KGLSprite *SpriteAt(const VNContext::KArgList &args, uint32_t nIndex)
{
    return KSystem::TypedCast<KGLSprite>(args.GetNativeObjectAt(nIndex));
}

VNObject *FillRect(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    if (auto *pRender = KSystem::TypedCast<KovaraGL::KGLPaintContextInterface>(args.GetNativeObjectAt(0)))
        pRender->FillRectangle(args.GetIntegerAt(1, 0), args.GetIntegerAt(2, 0), args.GetIntegerAt(3, 0),
                               args.GetIntegerAt(4, 0), (uint32_t)args.GetInt64At(5, 0), 0.0, 0);
    return nullptr;
}

// The sprite painted over opaque black into a new w x h image with the
// view; with a path, the image also goes there as the width, the height
// and the pixels (0xAARRGGBB, rows top-down), 32-bit little-endian words.
// With paint flags, the renderer paints with those in place of its own
// (0 samples transformed images at the nearest texel).
VNObject *PaintSpriteWith(VNContext *pContext, const VNContext::KArgList &args, const uint64_t *pPaintFlags)
{
    KGLSprite *pSprite = SpriteAt(args, 0);
    const int32_t w = args.GetIntegerAt(1, 0), h = args.GetIntegerAt(2, 0);
    KovaraGL::KGLImage *pImage = new KovaraGL::KGLImage;
    if (pSprite == nullptr || w <= 0 || h <= 0 || pImage->CreateImage(w, h, KovaraGL::formatARGB, 32, 0, 1, 0) != 0)
    {
        delete pImage;
        return nullptr;
    }
    {
        kglx_test::SpriteTestRenderer renderer;
        renderer.AttachTargetImage(pImage, nullptr, nullptr);
        renderer.FillClearTarget(0xFF000000, 0);
        if (pPaintFlags != nullptr)
            renderer.SetPaintFlags(*pPaintFlags);
        pSprite->Paint(&renderer, nullptr, args.GetIntegerAt(4, -1));
        renderer.DetachTargetImage();
    }
    KSystem::KString strPath;
    args.GetStringAt(strPath, 3, L"");
    const wchar_t *pwszPath = strPath.GetTerminatedText();
    if (pwszPath != nullptr && pwszPath[0] != 0)
    {
        std::vector<uint32_t> words{(uint32_t)w, (uint32_t)h};
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
            {
                uint32_t argb = 0;
                pImage->GetPixelColor(&argb, (uint32_t)x, (uint32_t)y);
                words.push_back(argb);
            }
        if (FILE *pFile = _wfopen(pwszPath, L"wb"))
        {
            std::fwrite(words.data(), sizeof(uint32_t), words.size(), pFile);
            std::fclose(pFile);
        }
    }
    return ClassLib::WrapOwnedObject(pContext, L"Image", pImage);
}

VNObject *PaintSprite(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return PaintSpriteWith(pContext, VNContext::KArgList(ppArguments, nArguments), nullptr);
}

VNObject *PaintSpriteFlags(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    const uint64_t nFlags = (uint64_t)args.GetInt64At(5, 0);
    return PaintSpriteWith(pContext, args, &nFlags);
}

VNObject *HitTest(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSprite *pSprite = SpriteAt(args, 0);
    return pContext->NewBoolean(pSprite != nullptr &&
                                pSprite->IsHitPoint(args.GetNumberAt(1, 0), args.GetNumberAt(2, 0)));
}

// "ANSWER LEFT TOP RIGHT BOTTOM" of the engine's rectangle query.
VNObject *SpriteRect(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSprite *pSprite = SpriteAt(VNContext::KArgList(ppArguments, nArguments), 0);
    KovaraGL::KGLSpriteRect rect{0, 0, -1, -1};
    const bool bAnswer = pSprite != nullptr && pSprite->GetSpriteRect(&rect);
    wchar_t wszText[80];
    std::swprintf(wszText, 80, L"%ls %d %d %d %d", bAnswer ? L"true" : L"false", rect.left, rect.top, rect.right,
                  rect.bottom);
    return pContext->NewString(wszText);
}

// What the engine's standard output received since the last call (UTF-8
// text from the first call on).
VNObject *CaptureStdOut(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    static KSystem::KSmartBuffer *s_pOutput = nullptr;
    if (s_pOutput == nullptr)
    {
        s_pOutput = new KSystem::KSmartBuffer;
        KovaraGL::cout.AttachFile(s_pOutput, false);
        KovaraGL::cout.m_nEncoding = 1;
    }
    KovaraGL::cout.Flush();
    std::string strBytes((size_t)s_pOutput->GetLength(), '\0');
    if (!strBytes.empty())
        s_pOutput->ReadAt(0, strBytes.data(), (uint32_t)strBytes.size());
    s_pOutput->Clear();
    KovaraGL::cout.AttachFile(s_pOutput, false);
    std::wstring strText;
    for (size_t i = 0; i < strBytes.size();)
    {
        // UTF-8 of the BMP.
        const unsigned char c = (unsigned char)strBytes[i];
        if (c < 0x80)
        {
            strText += (wchar_t)c;
            i += 1;
        }
        else if (c < 0xE0 && i + 1 < strBytes.size())
        {
            strText += (wchar_t)((c & 0x1F) << 6 | (strBytes[i + 1] & 0x3F));
            i += 2;
        }
        else if (i + 2 < strBytes.size())
        {
            strText += (wchar_t)((c & 0x0F) << 12 | (strBytes[i + 1] & 0x3F) << 6 | (strBytes[i + 2] & 0x3F));
            i += 3;
        }
        else
            break;
    }
    return pContext->NewString(strText.c_str());
}

VNObject *SpriteLockCount(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSprite *pSprite = SpriteAt(VNContext::KArgList(ppArguments, nArguments), 0);
    return pContext->NewInteger(pSprite != nullptr ? pSprite->GetLockCount() : -1, VNInteger::kindInt64);
}

// The engine's duplicate, owned by the new script object.
VNObject *DuplicateSprite(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSprite *pSprite = SpriteAt(VNContext::KArgList(ppArguments, nArguments), 0);
    KGLSprite *pCopy = pSprite != nullptr ? KSystem::TypedCast<KGLSprite>(pSprite->Duplicate()) : nullptr;
    return ClassLib::WrapSprite(pContext, pCopy, true);
}

VNObject *EngineClassName(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KObject *pObject = VNContext::KArgList(ppArguments, nArguments).GetNativeObjectAt(0);
    KSystem::KString strName(pObject != nullptr ? pObject->GetClassName() : "null");
    return pContext->NewString(strName.GetTerminatedText());
}

// A hook's entry and exit: an entry while another hook is inside counts as
// an overlap.
VNObject *HookEnter(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    if (s_bInHook.exchange(true))
        ++g_nHookOverlaps;
    ++g_nHookEntries;
    return nullptr;
}

VNObject *HookLeave(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    s_bInHook = false;
    return nullptr;
}

const struct
{
    const wchar_t *m_pwszName;
    const wchar_t *m_pwszReturnType;
    const wchar_t *m_pwszParameters;
    VNNativeMethod m_pfnNative;
} s_aRenderableNatives[] = {
    {L"fillRect", nullptr, L"RenderContext render, int x, int y, int w, int h, long argb", &FillRect},
    {L"paintSprite", L"Image", L"Sprite sprite, int w, int h, String path, int view", &PaintSprite},
    {L"paintSpriteFlags", L"Image", L"Sprite sprite, int w, int h, String path, int view, long flags",
     &PaintSpriteFlags},
    {L"hitTest", L"boolean", L"Sprite sprite, double x, double y", &HitTest},
    {L"spriteRect", L"String", L"Sprite sprite", &SpriteRect},
    {L"captureStdOut", L"String", L"", &CaptureStdOut},
    {L"spriteLockCount", L"int", L"Sprite sprite", &SpriteLockCount},
    {L"duplicateSprite", L"Sprite", L"Sprite sprite", &DuplicateSprite},
    {L"engineClassName", L"String", L"NativeObject obj", &EngineClassName},
    {L"hookEnter", nullptr, L"", &HookEnter},
    {L"hookLeave", nullptr, L"", &HookLeave},
};

} // namespace

void SetUpRenderableNatives(VNVirtualMachine *pMachine)
{
    VNContext context(pMachine);
    KSystem::KParserErrorTracer tracer;
    for (const auto &native : s_aRenderableNatives)
        pMachine->DefineNativeFunction(&context, &tracer, native.m_pwszName, native.m_pwszReturnType,
                                       native.m_pwszParameters, native.m_pfnNative);
}

} // namespace ClassLibTest
