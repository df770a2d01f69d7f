// The standard message processor over sprites the test makes: window show
// and hide, face cross-fades, names, text, indicators, the auto wait, the
// cached windows and toggles; the selector over a skin manager whose pages
// the test builds.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_std_message_processor.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"
#include "support/scenario_host.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"
#include "tests/support/trace_capture.h"

#include <memory>
#include <string>

using namespace CalvoriaGL;
using KovaraGL::KGLSprite;
using Std = CGLStdMessageProcessor;

namespace {

// A window's elements: a body with the text, name and indicator sprites.
struct WindowSprites
{
    // Configurations hold the addresses of these sprites, so the struct has to outlive the
    // processors that use them. The fixture ensures this by declaring it before the processor.
    KGLSprite body, plate, click, skipping, automatic;
    KovaraGL::KGLSpriteText name;
    KovaraGL::KGLSpriteMessage text;
    // Gives a new configuration on each call, so a test can change its copy and use the same
    // sprites for a second window.
    Std::StdMessageConfig Config()
    {
        Std::StdMessageConfig config;
        config.SetElement(Std::elementBody, &body);
        config.SetElement(Std::elementText, &text);
        config.SetElement(Std::elementName, &name);
        config.SetElement(Std::elementNamePlate, &plate);
        config.SetElement(Std::elementClickWait, &click);
        config.SetElement(Std::elementSkipping, &skipping);
        config.SetElement(Std::elementAuto, &automatic);
        return config;
    }
};

class StdMessageWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_processor.SetMessageConfig(nullptr, m_sprites.Config());
        // The window stays with the processor; the fixture keeps a plain pointer and does not
        // delete it.
        m_pWindow = m_processor.GetCachedWindow(nullptr);
        ASSERT_NE(nullptr, m_pWindow);
    }
    // The faces attached to the body.
    uint32_t Faces() { return m_sprites.body.GetChildCount(); }

    WindowSprites m_sprites;
    Std m_processor;
    Std::StdMessage *m_pWindow = nullptr;
};

} // namespace

TEST(StdMessageConfigAutoWait, FiftyMillisecondsALetterAndNeverWraps)
{
    // The expected values fit 500 + (letters + 5) * speed * 100 / 256. Speed 128 with 20 letters
    // gives 500 + 1250 = 1750, with none 500 + 250 = 750, and speed 256 with 10 letters gives 500
    // + 1500 = 2000. The last two rows go far beyond the limit and have to come out as the limit
    // itself.
    const struct
    {
        int32_t m_nSpeed;
        int64_t m_nLetters;
        int64_t m_nWait;
    } cases[] = {
        {128, 20, 1750},
        {128, 0, 750},
        {256, 10, 2000},
        // In 32 bits (25 * 2^30 * 100) wraps negative and the wait ends at once.
        {1 << 30, 20, Std::maxAutoWaitTime},
        {128, (int64_t)1 << 40, Std::maxAutoWaitTime},
    };
    for (const auto &c : cases)
    {
        Std::StdMessageConfig config;
        config.SetAutoSpeed(c.m_nSpeed);
        EXPECT_EQ(c.m_nWait, config.GetAutoWaitTime(c.m_nLetters)) << c.m_nSpeed << " " << c.m_nLetters;
    }
}

TEST_F(StdMessageWindow, ShowingFadesTheBodyAndAShownWindowFinishesItsFadeOnlyAtOnce)
{
    m_pWindow->ShowWindow(true, 300);
    EXPECT_TRUE(m_pWindow->IsWindowVisible());
    EXPECT_TRUE(m_pWindow->IsWindowMoving());
    // Showing a window that is already fading in, with another time, leaves the fade running.
    m_pWindow->ShowWindow(true, 200);
    EXPECT_TRUE(m_pWindow->IsWindowMoving());
    // A time of 0 ends the fade at once, with the body fully opaque.
    m_pWindow->ShowWindow(true, 0);
    EXPECT_FALSE(m_pWindow->IsWindowMoving());
    EXPECT_EQ(0, m_sprites.body.GetParameter().nTransparency);

    m_pWindow->ShowWindow(false, 0);
    // Transparency runs from 0, opaque, to 256, invisible.
    EXPECT_EQ(256, m_sprites.body.GetParameter().nTransparency);
    EXPECT_FALSE(m_pWindow->IsWindowVisible());

    // Moving between layouts.
    Std::Layout hidden, shown;
    // The layouts differ in height and transparency, so the checks can tell which of the two was
    // applied.
    hidden.y = 600;
    hidden.nTransparency = 256;
    shown.y = 400;
    Std::StdMessageConfig config = m_sprites.Config();
    config.SetMoveLayouts(hidden, shown);
    // This second window uses the same sprites, so the body read below is the one the first window
    // has just hidden.
    m_processor.SetMessageConfig(L"moving", config);
    Std::StdMessage *pMoving = m_processor.GetCachedWindow(L"moving");
    ASSERT_NE(nullptr, pMoving);
    pMoving->ShowWindow(true, 0);
    EXPECT_EQ(400.0, m_sprites.body.GetParameter().vDst.y);
    EXPECT_EQ(0, m_sprites.body.GetParameter().nTransparency);
    EXPECT_EQ(pMoving, m_processor.GetMessageWindow(L"moving"));
    // An id without a configuration gives null and not the default window.
    EXPECT_EQ(nullptr, m_processor.GetMessageWindow(L"unknown"));
}

TEST_F(StdMessageWindow, FacesCrossFadeWithAtMostTwoSprites)
{
    nolvix_test::TraceCapture trace;
    m_pWindow->SetFace(L"faces\\ann");
    // A name without an extension has ".qdi" added, as the traced file name shows. The face sprite
    // is attached to the body all the same.
    EXPECT_NE(std::string::npos, trace.Text().find("faces\\ann.qdi"));
    EXPECT_EQ(1u, Faces());
    // Kept so that the same sprite can be recognised when it changes places with a newer face.
    KGLSprite *pAnn = m_pWindow->m_pFace.get();

    m_pWindow->SetFace(L"bob.qdi");
    // A name that already has the extension is used as it stands.
    EXPECT_EQ(std::string::npos, trace.Text().find("bob.qdi.qdi"));
    EXPECT_EQ(2u, Faces());
    // The earlier face is kept as the old one and fades out while the new one comes in, which
    // makes two children of the body.
    EXPECT_EQ(pAnn, m_pWindow->m_pOldFace.get());
    EXPECT_TRUE(pAnn->HasActions());

    // The face fading out comes back opaque; the newer one goes.
    m_pWindow->SetFace(L"faces\\ann");
    // Asking for the face that is fading out brings back its own sprite instead of making another.
    // Its fade is stopped and it is made opaque.
    EXPECT_EQ(1u, Faces());
    EXPECT_EQ(pAnn, m_pWindow->m_pFace.get());
    EXPECT_FALSE(pAnn->HasActions());
    EXPECT_EQ(0, pAnn->GetParameter().nTransparency);

    // A third face during a cross-fade drops the oldest at once.
    m_pWindow->SetFace(L"bob");
    // At this point "ann" is fading out and "bob" is current. Adding "cat" removes "ann" and makes
    // "bob" the old face, so the body still has two.
    m_pWindow->SetFace(L"cat");
    EXPECT_EQ(2u, Faces());
    EXPECT_EQ(KSystem::KString(L"bob"), m_pWindow->m_strOldFace);

    // The fade-out ends, and the outgoing face is deleted at the next update.
    m_pWindow->m_pOldFace->FlushActions();
    // Finishing the action does not delete the sprite; the outgoing face is removed in Update.
    m_pWindow->Update();
    EXPECT_EQ(1u, Faces());
    // Clearing sends the current face the same way out: "cat" becomes the old face and there is no
    // current one.
    m_pWindow->ClearFace();
    EXPECT_EQ(KSystem::KString(L"cat"), m_pWindow->m_strOldFace);
    EXPECT_EQ(nullptr, m_pWindow->m_pFace.get());
}

TEST_F(StdMessageWindow, NamesTextAndIndicators)
{
    m_pWindow->SetName(L"Ann");
    EXPECT_EQ(KSystem::KString(L"Ann"), m_sprites.name.GetText());
    EXPECT_TRUE(m_sprites.name.IsVisible() && m_sprites.plate.IsVisible());
    // The plate follows the name, so an empty plate is not left on screen.
    m_pWindow->ClearName();
    EXPECT_FALSE(m_sprites.name.IsVisible() || m_sprites.plate.IsVisible());

    m_pWindow->AddText(L"Hello");
    // Ends the letter-by-letter display at once.
    m_pWindow->CompleteText();
    EXPECT_FALSE(m_pWindow->IsTextDisplaying());
    EXPECT_EQ(KSystem::KString(L"Hello"), m_pWindow->GetText());

    // New text during a fade-out replaces the old at once, opaque.
    m_pWindow->ClearText(300);
    EXPECT_TRUE(m_pWindow->IsTextClearing());
    // Text added during the fade-out does not join the old text: the result is "Next", not
    // "HelloNext". The fade has to be stopped and the transparency reset, or the new text would go
    // on fading.
    m_pWindow->AddText(L"Next");
    EXPECT_FALSE(m_sprites.text.HasActions());
    EXPECT_EQ(0, m_sprites.text.GetParameter().nTransparency);
    EXPECT_EQ(KSystem::KString(L"Next"), m_pWindow->GetText());
    EXPECT_FALSE(m_pWindow->IsTextClearing());

    // State 1 shows the click wait, 2 the auto mark, 3 the skip mark and 0 none, so no state shows
    // two at once.
    const struct
    {
        int m_nState;
        bool m_bClick, m_bSkipping, m_bAuto;
    } states[] = {{1, true, false, false}, {2, false, false, true}, {3, false, true, false}, {0, false, false, false}};
    for (const auto &c : states)
    {
        m_pWindow->SetIndicator(c.m_nState);
        EXPECT_EQ(c.m_bClick, m_sprites.click.IsVisible()) << c.m_nState;
        EXPECT_EQ(c.m_bSkipping, m_sprites.skipping.IsVisible()) << c.m_nState;
        EXPECT_EQ(c.m_bAuto, m_sprites.automatic.IsVisible()) << c.m_nState;
        EXPECT_EQ(c.m_nState, m_pWindow->GetIndicator());
    }
}

TEST_F(StdMessageWindow, TogglesAndClicksGoThroughTheInstalledControls)
{
    KovaraGL::KGLSpriteButton skip, click;
    m_processor.InstallToggleSprite(CGLMessageProcessor::toggleSkip, &skip);
    m_processor.InstallClickToggle(0, new CGLStdMessageToggles::UIToggleSprite(&click));
    EXPECT_FALSE(m_pWindow->IsToggleOn(CGLMessageProcessor::toggleSkip));
    // The button holds the state: checking it is read back through the window, and setting the
    // toggle through the window unchecks it.
    skip.CheckButton(true);
    EXPECT_TRUE(m_pWindow->IsToggleOn(CGLMessageProcessor::toggleSkip));
    m_pWindow->SetToggle(CGLMessageProcessor::toggleSkip, false);
    EXPECT_FALSE(skip.IsButtonChecked());
    m_pWindow->EnableToggle(CGLMessageProcessor::toggleSkip, false);
    EXPECT_FALSE(skip.IsEnabled());
    // Numbers without a toggle answer off and change nothing.
    EXPECT_FALSE(m_pWindow->IsToggleOn(CGLMessageProcessor::toggleAuto));
    // Nothing is installed under 9, and the call has to pass without effect.
    m_pWindow->SetToggle(9, true);

    // Clicks are kept apart from toggles and have numbers of their own. A click stays on until
    // ResetClick takes it back, and number 1, which has no control, reads as off.
    click.CheckButton(true);
    EXPECT_TRUE(m_processor.IsClickOn(0));
    m_processor.ResetClick(0);
    EXPECT_FALSE(m_processor.IsClickOn(0));
    EXPECT_FALSE(m_processor.IsClickOn(1));
}

namespace {

// Pages built by the test: a formed sprite with a caption and a check
// button, at (0, 0); unknown names build nothing.
class PageSkins : public KovaraGL::KGLSkinManager
{
public:
    KovaraGL::KGLSpriteFormed *CreateFormedPage(const wchar_t *pwszPageID) override
    {
        // A null page id is taken as an empty name, which matches neither page and so builds
        // nothing.
        const std::wstring strPage = pwszPageID != nullptr ? pwszPageID : L"";
        if (strPage != L"choice" && strPage != L"read_choice")
            return nullptr;
        KovaraGL::KGLSpriteFormed *pPage = new KovaraGL::KGLSpriteFormed;
        KGLSprite *pCaption = new KGLSprite;
        // The two ids have to match those the selector's configuration names for the caption and
        // the button.
        pCaption->SetID(L"caption");
        pPage->AddChild(pCaption);
        KovaraGL::KGLSpriteButton *pButton = new KovaraGL::KGLSpriteButton;
        pButton->SetID(L"button");
        pPage->AddChild(pButton);
        m_built.push_back(strPage);
        return pPage;
    }
    std::vector<std::wstring> m_built;
};

} // namespace

TEST(StdSelector, ChoicesComeInStaggeredAndStoreTheFirstPushed)
{
    KSystem::SetFrameStepMode(true);
    // The skin manager and the parent stand outside the inner block, so they outlive the selectors
    // that point to them.
    PageSkins skins;
    KGLSprite parent;
    Std::StdSelectorConfig config;
    config.SetSkinManager(&skins);
    config.SetParent(&parent, 5);
    // Item i of n stands at y = 200 - 20 * n + 40 * i, so the group is centred around 200. Four
    // items start at 120 and follow every 40.
    config.SetItemForms(L"choice", L"read_choice", L"caption", L"button", 100, 200, 0, -20, 0, 40);
    config.SetTimes(300, 100);
    config.SetMoveOffsets(-50, 0, 50, 0);
    {
        Std::StdSelector selector(config);
        const wchar_t *texts[] = {L"A", L"B", L"C", L"D"};
        // Items carry the values 10 to 13, so a value cannot be mistaken for an index.
        for (int i = 0; i < 4; ++i)
            selector.AddItem(texts[i], 10 + i, i == 2, nullptr);
        selector.AddItem(L"lost", 99, false, nullptr);
        skins.m_built.clear();
        Std::StdSelector unknown(config);
        // The skin manager builds no page of this name, so the item is not added.
        unknown.m_strItemSkin = KSystem::KString(L"none");
        unknown.AddItem(L"x", 1, false, nullptr);
        EXPECT_TRUE(unknown.m_arrayItems.empty());
        ASSERT_EQ(5u, selector.m_arrayItems.size());
        // Items, values and base positions are parallel arrays. The fifth item is taken out of all
        // three, or their indices would no longer agree.
        selector.m_arrayItems.pop_back();
        selector.m_arrayValues.pop_back();
        selector.m_arrayBase.pop_back();

        selector.Open();
        EXPECT_EQ(Std::StdSelector::stateOpening, selector.m_nState);
        // Only the first item is on the parent right after opening; the others follow in Update.
        EXPECT_EQ(1u, parent.GetChildCount());
        int nFrames = 0;
        // The frame limit keeps the test from hanging if the opening does not finish.
        while (selector.m_nState == Std::StdSelector::stateOpening && nFrames < 100)
        {
            KSystem::AdvanceFrameStepClock(16);
            ++nFrames;
            selector.Update();
        }
        // The last starts in the first frame at or after 300 ms.
        EXPECT_EQ(19, nFrames);
        EXPECT_EQ(Std::StdSelector::stateOpen, selector.m_nState);
        // The state is open once the last item has started, but the moves are still running and
        // keep the selector busy.
        EXPECT_TRUE(selector.IsBusy());
        for (int i = 0; i < 4; ++i)
        {
            KovaraGL::KGLSpriteFormed *pItem = selector.m_arrayItems[(size_t)i].get();
            EXPECT_EQ(5, pItem->GetPriority());
            // Finishes the move at once, so the final place can be checked without running it out.
            pItem->FlushActions();
            EXPECT_EQ(100.0, pItem->GetParameter().vDst.x) << i;
            EXPECT_EQ(120.0 + 40 * i, pItem->GetParameter().vDst.y) << i;
        }
        EXPECT_FALSE(selector.IsBusy());

        int32_t nValue = 0;
        EXPECT_FALSE(selector.GetSelection(nValue));
        // The third item carries 10 + 2 = 12.
        selector.m_arrayItems[2]->FindSpriteByID(L"button")->CheckButton(true);
        EXPECT_TRUE(selector.GetSelection(nValue));
        EXPECT_EQ(12, nValue);
        // A button pushed after the choice was stored changes nothing: the answer stays 12, not
        // the 10 of the first item.
        selector.m_arrayItems[0]->FindSpriteByID(L"button")->CheckButton(true);
        EXPECT_TRUE(selector.GetSelection(nValue));
        EXPECT_EQ(12, nValue);

        selector.Close();
        for (int i = 0; i < 100 && selector.IsBusy(); ++i)
        {
            KSystem::AdvanceFrameStepClock(16);
            selector.Update();
            // Nothing else runs the items' actions here, so the test steps them along with the
            // clock. Otherwise the closing moves would not end.
            for (auto &pItem : selector.m_arrayItems)
                pItem->RunActions(16);
        }
        EXPECT_FALSE(selector.IsBusy());
        EXPECT_EQ(Std::StdSelector::stateIdle, selector.m_nState);
        // Closing also disables the buttons, so an item cannot be pushed on its way out.
        EXPECT_FALSE(selector.m_arrayItems[1]->FindSpriteByID(L"button")->IsEnabled());
    }
    // Destroying the selector has to take its items off the parent, which lives on.
    EXPECT_EQ(0u, parent.GetChildCount());
    KSystem::SetFrameStepMode(false);
}

TEST(StdMessageProcessorScenario, MadeByClassNameItShowsMessagesAndAnUnknownWindowIdHasNone)
{
    // The lookup gives a pointer to the creating function, hence the extra dereference when it is
    // called.
    KovaraGL::NewObjectFunc *pfnNew = KovaraGL::KGLObject::FindNewObjectFunc(L"CalvoriaGL::CGLStdMessageProcessor");
    ASSERT_NE(nullptr, pfnNew);
    // Owned outside the host's block, so the processor outlives the kernel it is added to.
    std::unique_ptr<NSLObject> pObject((*pfnNew)());
    Std *pProcessor = dynamic_cast<Std *>(pObject.get());
    ASSERT_NE(nullptr, pProcessor);
    EXPECT_STREQ(L"message", pProcessor->GetProcessorName());

    KSystem::SetFrameStepMode(true);
    {
        CalvoriaTest::ScenarioHost host;
        WindowSprites sprites;
        KovaraGL::KGLSpriteButton click;
        pProcessor->SetMessageConfig(L"", sprites.Config());
        pProcessor->InstallClickToggle(0, new CGLStdMessageToggles::UIToggleSprite(&click));
        CGLKernel &kernel = host.Kernel();
        CGLLumicCoreProcessor core;
        kernel.AddProcessor(&core);
        kernel.AddProcessor(pProcessor);
        kernel.ResetScenario();
        // The first message waits for a click. The second goes to a window id without a window and
        // ends by its timeout, so one click is enough to reach the trace.
        host.WriteModule(L"std.xmlcgl", "<msg text='Hello' name='Ann'/><msg_window_id id='none'/>"
                                        "<msg text='unseen' timeout='32'/><trace text='end'/>");
        kernel.CreateThread(L"std.xmlcgl", nullptr, nullptr, nullptr);
        host.RunFrames(2);
        // The window configured under an empty id is the one a null id finds.
        EXPECT_EQ(KSystem::KString(L"Hello"), pProcessor->GetCachedWindow(nullptr)->GetText());
        EXPECT_EQ(KSystem::KString(L"Ann"), sprites.name.GetText());
        EXPECT_TRUE(pProcessor->GetCachedWindow(nullptr)->IsWindowVisible());
        click.CheckButton(true);
        host.RunFrames(4);
        // The id set by the scenario stays in force, so there is no current window although the
        // cached one still exists.
        EXPECT_EQ(nullptr, pProcessor->GetWindow());
        EXPECT_EQ(L"end", host.Output());
        // The last log entry is still the first message, so the text that had no window was not
        // logged.
        EXPECT_EQ(KSystem::KString(L"Hello"), pProcessor->m_arrayLog.back()->m_strText);
        kernel.RemoveProcessor(pProcessor);
        kernel.RemoveProcessor(&core);
    }
    KSystem::SetFrameStepMode(false);
}

TEST_F(StdMessageWindow, AddedTextCountsItsLettersAndTakesTheCharactersColourAlone)
{
    KovaraGL::KGLFont::AddStockFont(L"", new kglx_test::FakeFont);
    KovaraGL::KGLLetteringContext context;
    context.rectWritable = KovaraGL::KGLRect(0, 0, 399, 99);
    m_sprites.text.SetCurrentContext(context);
    CGLMessageProcessor::CharacterDefinition ann;
    ann.m_nTextColor = 0xFF112233u;
    m_pWindow->SetCharacter(&ann, false);
    m_pWindow->AddText(L"Hello");
    EXPECT_EQ(5, m_pWindow->m_nLastLetters);
    // Five letters give 500 + (5 + 5) * 50 = 1000 milliseconds.
    EXPECT_EQ(1000, m_pWindow->GetAutoWaitTime());
    // The character's colour is applied to its own text alone; afterwards the sprite's current
    // decoration is back at 0.
    EXPECT_EQ(0u, m_sprites.text.GetCurrentDecoration().rgbaBody);
    m_pWindow->SetCharacter(nullptr, false);
    m_pWindow->AddText(L"abcdefghijklmnopqrst");
    // The letters of the last added text count, not the 25 now in the window, so the wait is 500 +
    // 25 * 50 = 1750.
    EXPECT_EQ(20, m_pWindow->m_nLastLetters);
    EXPECT_EQ(1750, m_pWindow->GetAutoWaitTime());
    ASSERT_EQ(25u, m_sprites.text.GetMessageCharacterCount());
    // Glyphs of the character's text are coloured; the later ones are not.
    const auto Lit = [&](uint32_t index) {
        KovaraGL::KGLImageObject *pImage = m_sprites.text.GetItem(index)->pImage;
        KovaraGL::KGLImageInfo info;
        if (pImage == nullptr || pImage->GetImageInfo(&info) != 0)
            return false;
        for (int32_t y = 0; y < info.height; ++y)
            for (int32_t x = 0; x < info.width; ++x)
            {
                uint32_t argb = 0;
                pImage->GetPixelColor(&argb, (uint32_t)x, (uint32_t)y);
                if (argb != 0)
                    return true;
            }
        return false;
    };
    // Index 1 lies in "Hello", which takes 0 to 4; index 10 lies in the text added without a
    // character.
    EXPECT_TRUE(Lit(1));
    EXPECT_FALSE(Lit(10));
}

TEST(StdMessageFormBody, AFormItemBodyFadesThroughItsFormsAnimation)
{
    KovaraGL::KGLBasicForm form;
    KovaraGL::KGLBasicForm::Image *pBody = new KovaraGL::KGLBasicForm::Image;
    form.AddItem(pBody, L"body");
    Std processor;
    Std::StdMessageConfig config;
    // The body here is an item of a form and not a sprite, so the window has to fade it by another
    // route while keeping the same visible behaviour.
    config.SetElement(Std::elementBody, pBody);
    processor.SetMessageConfig(nullptr, config);
    Std::StdMessage *pWindow = processor.GetCachedWindow(nullptr);
    ASSERT_NE(nullptr, pWindow);

    pWindow->ShowWindow(true, 0);
    EXPECT_EQ(0u, pBody->GetTransparency());
    EXPECT_TRUE(pWindow->IsWindowVisible());
    pWindow->ShowWindow(false, 300);
    EXPECT_TRUE(pWindow->IsWindowMoving());
    // As with a sprite body, a time of 0 ends the running fade at its final transparency.
    pWindow->ShowWindow(false, 0);
    EXPECT_FALSE(pWindow->IsWindowMoving());
    EXPECT_EQ(256u, pBody->GetTransparency());

    // Moving between layouts writes the item's place at once.
    Std::Layout hidden, shown;
    hidden.x = -100;
    hidden.nTransparency = 256;
    shown.x = 20;
    // The zoom is part of the layout as well and has to reach the item together with its place.
    shown.zoomX = 2;
    config.SetMoveLayouts(hidden, shown);
    processor.SetMessageConfig(L"moving", config);
    Std::StdMessage *pMoving = processor.GetCachedWindow(L"moving");
    pMoving->ShowWindow(true, 0);
    EXPECT_EQ(20.0f, pBody->GetPosition().x);
    EXPECT_EQ(2.0f, pBody->GetZoom().x);
    EXPECT_EQ(0u, pBody->GetTransparency());
    pMoving->ShowWindow(false, 200);
    EXPECT_TRUE(pMoving->IsWindowMoving());
    // Ends the timed move at once on the hidden layout, so place and transparency are both at
    // their final values.
    pMoving->FinishWindowMove();
    EXPECT_EQ(-100.0f, pBody->GetPosition().x);
    EXPECT_EQ(256u, pBody->GetTransparency());
}
