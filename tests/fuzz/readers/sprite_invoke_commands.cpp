// The description text of script sprites (the Sprite class's invokeCommands
// over KovaraGL::KGLSprite::InvokeCommands): mutants of description tags go,
// as the text of invokeCommands, to a script-made Sprite and to script
// wrappers of engine sprites of the classes that read tags of their own
// (button, progress bar, scroll bar, edit), and to the script-made
// RectangleSprite, TextSprite and ButtonSprite.  Any text raises nothing and
// leaves the sprite with the flag word the engine's own call gives from the
// same text; each sprite then steps one frame and paints.  Each input runs
// on a machine of its own.
#include "fuzz_harness.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "common/kovaraglx/sprite/kglx_sprite_progress_bar.h"
#include "common/kovaraglx/sprite/kglx_sprite_rectangle.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_bar.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_virtual_machine.h"

#include <memory>
#include <string>

namespace {

using namespace Velnor;
using KovaraGL::KGLSprite;

// The engine sprites of the kinds the reader feeds; 0 and those from
// kindScriptRectangle on are made by their script classes' constructors.
enum
{
    kindPlain,
    kindButton,
    kindProgressBar,
    kindScrollBar,
    kindEdit,
    kindScriptRectangle,
    kindScriptText,
    kindScriptButton,
    kindCount
};

// The script class whose constructor makes the kind's sprite, or null for
// a wrapped engine sprite.
const wchar_t *ScriptClassOf(int nKind)
{
    switch (nKind) {
    case kindPlain:
        return L"Sprite";
    case kindScriptRectangle:
        return L"RectangleSprite";
    case kindScriptText:
        return L"TextSprite";
    case kindScriptButton:
        return L"ButtonSprite";
    default:
        return nullptr;
    }
}

KGLSprite *NewEngineSprite(int nKind)
{
    switch (nKind) {
    case kindButton:
    case kindScriptButton:
        return new KovaraGL::KGLSpriteButton;
    case kindScriptRectangle:
        return new KovaraGL::KGLSpriteRectangle;
    case kindScriptText:
        return new KovaraGL::KGLSpriteText;
    case kindProgressBar:
        return new KovaraGL::KGLSpriteProgressBar;
    case kindScrollBar:
        return new KovaraGL::KGLSpriteScrollBar;
    case kindEdit:
        return new KovaraGL::KGLSpriteEdit;
    default:
        return new KGLSprite;
    }
}

Fuzz::Bytes TextBytes(const char *pszText)
{
    return Fuzz::Bytes(pszText, pszText + std::char_traits<char>::length(pszText));
}

// The input as text: each byte one character, up to the first zero.
std::wstring InputText(const Fuzz::Bytes &input)
{
    std::wstring strText;
    for (uint8_t b : input) {
        if (b == 0)
            break;
        strText += (wchar_t)b;
    }
    return strText;
}

void StepAndPaint(KGLSprite *pSprite)
{
    pSprite->UpdateFrame(16);
    KovaraGL::KGLImage target;
    if (target.CreateImage(16, 16, KovaraGL::formatARGB, 32, 0, 1, 0) != 0)
        return;
    kglx_test::SpriteTestRenderer renderer;
    renderer.AttachTargetImage(&target, nullptr, nullptr);
    pSprite->Paint(&renderer, nullptr, 0);
    renderer.DetachTargetImage();
}

class SpriteCommandReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "sprite commands"; }
    uint32_t SeedNumber() const override { return 0x5BC0; }
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("plain sprite flags",
                                       TextBytes("<basic_flag hit_transparency=\"true\" modal_first=\"false\" "
                                                 "modal_end=\"true\"/><input key=\"false\" wheel=\"true\"/>")));
        seeds.push_back(Fuzz::MakeSeed(
            "button tags", TextBytes("<right_click parameter=\"3\"/><push_repeat before_repeat=\"400\" "
                                     "interval=\"0x32\"/><status_notification parameter=\"7\"/>"
                                     "<drag enable=\"true\" threshold=\"4\"/><basic_flag modal_end=\"true\"/>")));
        seeds.push_back(Fuzz::MakeSeed("bar", TextBytes("<bar pos=\"3\" range=\"10\"/><input key=\"true\"/>")));
        seeds.push_back(
            Fuzz::MakeSeed("edit option", TextBytes("<option deny=\"return alphabet mbchar\" accept=\"tab\" "
                                                    "wordwrap=\"1\" auto_indent=\"0\" tab=\"4\"/>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        vnInstallClassLibraryHook();
        const std::wstring strText = InputText(input);
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        VNContext *pContext = new VNContext(pMachine);
        for (int nKind = 0; nKind < kindCount; nKind++) {
            const wchar_t *pwszClass = ScriptClassOf(nKind);
            VNObject *pScript = pwszClass != nullptr ? pContext->NewInstanceByName(pwszClass)
                                                     : ClassLib::WrapSprite(pContext, NewEngineSprite(nKind), true);
            KGLSprite *pSprite = KSystem::TypedCast<KGLSprite>(VNNativeObject::GetNativeObject(pScript));
            if (pSprite == nullptr) {
                check.Fail(Fuzz::kindResult, "no script sprite");
                pContext->ReleaseObject(pScript);
                break;
            }
            VNObject *pArgument = pContext->NewString(strText.c_str());
            pContext->ReleaseObject(pContext->CallMethodChecked(pScript, L"invokeCommands", &pArgument, 1, 0));
            pContext->ReleaseObject(pArgument);
            if (pContext->HasException()) {
                check.Fail(Fuzz::kindResult, "invokeCommands raised");
                pContext->ClearException();
            }
            std::unique_ptr<KGLSprite> pDirect(NewEngineSprite(nKind));
            pDirect->InvokeCommands(strText.c_str());
            check.Expect(pSprite->GetFlags() == pDirect->GetFlags(), "the script call left other flags");
            StepAndPaint(pSprite);
            pContext->ReleaseObject(pScript);
        }
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
    }
};

Fuzz::Registration<SpriteCommandReader> s_spriteCommands;

} // namespace
