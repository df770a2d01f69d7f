// The basic-form description reader: its sections and tables, shared and
// loaded resources, image sets, styles, the items a form element makes,
// forms that include themselves, packages and the openers behind them, and
// the image atlases.
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "common/kovaraglx/sprite/kglx_resource_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "common/kovaraglx/sprite/kglx_sprite_smart_text_view.h"

#include "common/kovaragl/media/kgl_audio_player.h"
#include "tests/kovaraglx/sprite/button_test_support.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/kovaraglx/skin_archive_builder.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
typedef KGLBasicFormParser::ImageSet ImageSet;

namespace {

// Reads a description given as text into the parser: the reader's result,
// or -1 when the XML itself does not read.
int ReadText(KGLBasicFormParser &parser, const char *pszText)
{
    // The file object lives only for this call, so the parser has to take in the whole description
    // before ReadForm returns. The tests look up forms, styles and rectangles afterwards, when the
    // text's file is already gone.
    codec_test::MemoryFileInterface file(kglx_test::Utf8(pszText));
    return parser.ReadForm(&file);
}

// Makes a one-colour 32-bit image. The tests tell images apart by address rather than by content,
// so the colour matters little. Each caller hands the new image to a resource manager and does not
// delete it itself.
KGLImage *NewSolidImage(int32_t w, int32_t h, uint32_t argb)
{
    KGLImage *pImage = new KGLImage;
    // EXPECT is used because a fatal ASSERT does a plain return, which does not compile in a
    // function that returns a value.
    EXPECT_EQ(pImage->CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    pImage->FillImage(&argb, nullptr);
    return pImage;
}

// The function returns void so that ASSERT can be used inside. A failed ASSERT leaves this helper
// but not the test that called it, so the test runs on and fails again at its next use of the
// file.
void WriteFile(const std::wstring &path, const kglx_test::SkinBytes &bytes)
{
    // Binary mode keeps the bytes as built. In text mode Windows would write each 0x0A as 0x0D
    // 0x0A, which would shift everything after it in an archive.
    FILE *pFile = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(pFile, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), pFile);
    fclose(pFile);
}

// Sets up the image decoders around each test body. The locals of a body are destroyed before
// TearDown runs, so parsers, forms and images go away while the decoder manager is still
// initialised.
class BasicFormParserTest : public ::testing::Test
{
protected:
    void SetUp() override { KGLImageDecoderManager::Initialize(); }
    void TearDown() override { KGLImageDecoderManager::Release(); }
};

} // namespace

// One parser is given two descriptions, the first refused and the second accepted, and is then
// queried section by section. The end of the test moves on to the order in which the parser, its
// parent and a fallback are asked for a resource.
TEST_F(BasicFormParserTest, SectionsTablesAndResources)
{
    // Declared before the parser so that it is destroyed after it: the parser is given the
    // parent's address, and it must stay valid while the parser uses it.
    KGLResourceManager parent;
    KGLImage *pShared = NewSolidImage(4, 4, 0xFF00FF00);
    ASSERT_EQ(parent.AddResource(L"shared", pShared), 0);

    KGLBasicFormParser parser;
    parser.SetParentProducer(&parent);
    // A root of another tag is refused and reads nothing.
    EXPECT_EQ(ReadText(parser, "<other><rectangles><rect id='r' x='1'/></rectangles></other>"), 1);
    // The refused description holds a well-formed rect inside a rectangles section, so a null here
    // shows that the root tag is checked before the sections are stored.
    EXPECT_EQ(parser.FindRectangle(L"r"), nullptr);

    // Sections in any order are read in their fixed order: the image set
    // below sees the resources declared after it.
    ASSERT_EQ(ReadText(parser, "<qvx4_basic_form>"
                               "<image_sets><image_set id='set' duration='40'>"
                               "<image ref_id='shared' frame_id='normal'/>"
                               "<image ref_id='nothing' frame_id='lost'/>"
                               "<image frame_id='no ref'/>"
                               "<image ref_id='shared' frame_id='focus'/>"
                               "</image_set></image_sets>"
                               "<resources><image id='shared' src='never_loaded.bmp'/>"
                               "<sound id='beep' src='beep.wav'/><movie id='m' src='m.mpg'/>"
                               "<image src='no id.bmp'/></resources>"
                               "<rectangles><rect id='r' x='1' y='2' width='3' height='4'/>"
                               "<rect id='r' x='5' y='6' width='7' height='8'/><rect x='9'/>"
                               "<other id='o'/></rectangles>"
                               "<forms><form id='f' width='10'/><form id='f' width='20'/></forms>"
                               "</qvx4_basic_form>"),
              0);
    // Later rect and form ids win.
    const KGLImageRect *pRect = parser.FindRectangle(L"r");
    ASSERT_NE(pRect, nullptr);
    // The first rect r has x 1 and height 4, the second x 5 and height 8. Both checked values come
    // from the second element, so it replaces the first as a whole.
    EXPECT_EQ(pRect->x, 5);
    EXPECT_EQ(pRect->h, 8);
    // An element inside rectangles that is not a rect is passed over, even though it has an id.
    EXPECT_EQ(parser.FindRectangle(L"o"), nullptr);
    ASSERT_NE(parser.FindFormDescription(L"f"), nullptr);
    EXPECT_EQ(parser.FindFormDescription(L"f")->GetAttrInteger(L"width"), 20);
    KSystem::KObjectArray<KSystem::KString> ids;
    parser.ListFormIds(ids);
    // Two form elements share the id f, yet the list has one entry: the later form takes the place
    // of the earlier one instead of standing beside it.
    ASSERT_EQ(ids.GetLength(), 1u);
    EXPECT_TRUE(*ids.GetAt(0) == L"f");

    // The parent's resource is shared, nothing is loaded.
    KGLBasicFormParser::ResourceEntry *pEntry = parser.FindResourceEntry(L"shared");
    ASSERT_NE(pEntry, nullptr);
    // The addresses are compared, so this is the very object given to the parent and not a copy.
    // The src of the element, never_loaded.bmp, plays no part once the parent has the id.
    EXPECT_EQ(pEntry->GetObject(), static_cast<KSystem::KObject *>(pShared));
    EXPECT_FALSE(pEntry->IsOwnObject());
    EXPECT_TRUE(pEntry->m_strType == L"image");
    EXPECT_EQ(parser.FindImageResource(L"shared"), pShared);
    // A sound without a package has an entry and no object; other types
    // only keep their source.
    ASSERT_NE(parser.FindResourceEntry(L"beep"), nullptr);
    EXPECT_EQ(parser.FindResourceEntry(L"beep")->GetObject(), nullptr);
    EXPECT_EQ(parser.GetSound(L"beep", nullptr), nullptr);
    ASSERT_NE(parser.FindResourceEntry(L"m"), nullptr);
    EXPECT_TRUE(parser.FindResourceEntry(L"m")->m_strSource == L"m.mpg");

    // A frame naming no resource keeps later indices aligned; a frame
    // without ref_id is skipped.
    ImageSet *pSet = parser.FindImageSet(L"set");
    ASSERT_NE(pSet, nullptr);
    EXPECT_EQ(pSet->GetDuration(), 40u);
    // Four image elements give three frames: normal is 0, lost is 1, the element without ref_id
    // takes no index, and focus is 2. Were lost dropped as well, focus would move to 1.
    ASSERT_EQ(pSet->GetFrameCount(), 3u);
    EXPECT_EQ(pSet->GetImage(0), pShared);
    EXPECT_EQ(pSet->GetImage(1), nullptr);
    // The unresolved frame keeps its frame name but not the id it asked for: FindFrame still finds
    // lost, while both the image and the resource id are null.
    EXPECT_EQ(pSet->GetResourceId(1), nullptr);
    EXPECT_EQ(pSet->GetImage(2), pShared);
    EXPECT_EQ(pSet->FindFrame(L"focus"), 2);
    EXPECT_EQ(pSet->FindFrame(L"lost"), 1);
    // The reverse look-up goes from the address of a set back to the id it was stored under.
    EXPECT_STREQ(parser.FindImageSetName(pSet), L"set");

    // Look-ups: the parser's own entry, then the parent, then the fallback.
    KGLResourceManager fallback;
    KGLImage *pFallbackImage = NewSolidImage(2, 2, 0xFFFFFFFF);
    // The id extra is known to the fallback alone, so each look-up below shows whether the
    // fallback was reached.
    ASSERT_EQ(fallback.AddResource(L"extra", pFallbackImage), 0);
    EXPECT_EQ(parser.GetResource(L"extra"), nullptr);
    EXPECT_EQ(parser.GetImage(L"extra", &fallback), pFallbackImage);
    // With a parent set, FindResource answers what the parent answers.
    EXPECT_EQ(parser.FindResource(L"extra", &fallback), nullptr);
    // The same FindResource call gave null while a parent was set. With the parent taken away it
    // reaches the fallback, so a parent that does not know an id ends that search, whereas
    // GetImage goes on past it.
    parser.SetParentProducer(nullptr);
    EXPECT_EQ(parser.FindResource(L"extra", &fallback), static_cast<KSystem::KObject *>(pFallbackImage));
    EXPECT_EQ(parser.GetParentProducer(), nullptr);
}

// One description holds an element for each case. The form main is built once, and its items are
// then fetched by id and cast to the kind expected, so a wrong kind shows up as a failed pointer
// check.
TEST_F(BasicFormParserTest, ItemsMadeFromFormElements)
{
    KGLResourceManager parent;
    KGLImage *pA = NewSolidImage(10, 10, 0xFFFF0000);
    KGLImage *pB = NewSolidImage(10, 10, 0xFF0000FF);
    ASSERT_EQ(parent.AddResource(L"a", pA), 0);
    ASSERT_EQ(parent.AddResource(L"b", pB), 0);
    KGLBasicFormParser parser;
    parser.SetParentProducer(&parent);
    // The order of the children in main is part of the test: the selector early stands before the
    // track bar tb, while late, notbar and rich stand after it. Moving them changes what the
    // checks on linking mean.
    ASSERT_EQ(ReadText(parser, "<qvx4_basic_form>"
                               "<resources><image id='a'/><image id='b'/></resources>"
                               "<image_sets><image_set id='states'><image ref_id='b' frame_id='x'/>"
                               "<image ref_id='a' frame_id='normal'/></image_set>"
                               "<image_set id='knob'><image ref_id='a' frame_id='normal'/></image_set>"
                               "</image_sets>"
                               "<styles><check id='chk' imgset='states' x='99' y='99'/>"
                               "<button id='dup' imgset='states'/><gauge_bar id='dup'/></styles>"
                               "<forms>"
                               "<form id='main' x='1' y='2' width='300' height='200'>"
                               "<image id='pic' image='a' x='3' y='4' width='10' height='10'/>"
                               "<image id='styled' style='chk' x='5' y='6' width='7' height='8'/>"
                               "<button id='dupstyle' style='dup'/>"
                               "<gauge_bar id='g_true' image='a' vertical='true'/>"
                               "<gauge_bar id='g_one' image='a' vertical='1' inverse='2'/>"
                               "<imgsel id='early' imgset='states' track_bar='tb'/>"
                               "<track_bar id='tb' imgset='knob' vertical='1'/>"
                               "<imgsel id='late' imgset='states' track_bar='tb'/>"
                               "<imgsel id='notbar' imgset='states' track_bar='pic'/>"
                               "<stretch_frame id='sf' inner_margin_left='8' inner_margin_top='8'"
                               " inner_margin_right='8' inner_margin_bottom='8' back_margin_left='2'/>"
                               "<stretch_frame id='sized' width='40' height='30'/>"
                               "<form id='sub' form='empty' buffered='1' margin_left='4'/>"
                               "<form id='nothing' form='missing' margin_left='4'/>"
                               "<text id='label' x='0' y='0' width='50' height='10'/>"
                               "<message id='msg' buffered='1' width='64' height='32'>"
                               "<action speed='30' zoom_x='2'/></message>"
                               "<message id='msg2'/>"
                               "<rich_text id='rich' width='80' height='40' buffered='0' scroll_bar='tb'/>"
                               "<unknown id='skipped'/>"
                               "</form>"
                               "<form id='empty'><image image='b'/></form>"
                               "</forms></qvx4_basic_form>"),
              0);
    KGLBasicForm form;
    // An unknown id and a null description are both reported as 1, and the same form object can
    // still be built by the next call.
    EXPECT_EQ(parser.BuildFormById(&form, L"nope", nullptr), 1);
    EXPECT_EQ(parser.BuildForm(&form, nullptr, nullptr), 1);
    ASSERT_EQ(parser.BuildFormById(&form, L"main", nullptr), 0);
    EXPECT_EQ(form.GetParser(), &parser);
    EXPECT_EQ(form.GetFormRect().x, 1);
    EXPECT_EQ(form.GetFormRect().w, 300);

    auto *pPic = KSystem::TypedCast<KGLBasicForm::Image>(form.FindItem(L"pic"));
    ASSERT_NE(pPic, nullptr);
    EXPECT_EQ(pPic->GetImage(), pA);
    EXPECT_EQ(pPic->GetRect().x, 3);
    EXPECT_EQ(pPic->GetPosition().y, 4.0f);

    // The stored style decides the kind; the child places and names it.
    auto *pStyled = KSystem::TypedCast<KGLBasicForm::Button>(form.FindItem(L"styled"));
    ASSERT_NE(pStyled, nullptr);
    // The child is an image element, but its style chk is a check element, so the item made is a
    // button of the check kind.
    EXPECT_TRUE(pStyled->IsCheckButton());
    // The style carries x 99 and y 99. The child's own x 5 and height 8 are used instead.
    EXPECT_EQ(pStyled->GetRect().x, 5);
    EXPECT_EQ(pStyled->GetRect().h, 8);
    // State 0 shows the frame "normal".
    EXPECT_EQ(pStyled->GetSelectedIndex(), 1);
    // The set states lists frame x with image b at index 0 and frame normal with image a at index
    // 1. State 0 is matched by frame name, which gives index 1 and image a, and not by taking the
    // first frame.
    EXPECT_EQ(pStyled->GetImage(), pA);
    // Of two styles of one id, the one read first is found.
    auto *pDup = KSystem::TypedCast<KGLBasicForm::Button>(form.FindItem(L"dupstyle"));
    ASSERT_NE(pDup, nullptr);
    EXPECT_FALSE(pDup->IsCheckButton());
    // This is the opposite of rectangles and forms, where a later id replaces an earlier one. The
    // button stands before the gauge_bar of the same id and is the one returned.
    EXPECT_EQ(parser.FindStyle(L"dup")->GetTag(), KSystem::KString(L"button"));

    // Flags are integers: "true" reads as the default.
    auto *pTrue = KSystem::TypedCast<KGLBasicForm::GaugeBar>(form.FindItem(L"g_true"));
    auto *pOne = KSystem::TypedCast<KGLBasicForm::GaugeBar>(form.FindItem(L"g_one"));
    ASSERT_NE(pTrue, nullptr);
    ASSERT_NE(pOne, nullptr);
    EXPECT_FALSE(pTrue->IsVertical());
    EXPECT_TRUE(pOne->IsVertical());
    // The attribute is 2 here, so a flag counts as set for a value other than 1 too.
    EXPECT_TRUE(pOne->IsInverse());
    EXPECT_EQ(pOne->GetImage(), pA);

    // A track bar links only a selector that comes after it.
    auto *pBar = KSystem::TypedCast<KGLBasicForm::TrackBar>(form.FindItem(L"tb"));
    ASSERT_NE(pBar, nullptr);
    EXPECT_TRUE(pBar->IsVertical());
    EXPECT_EQ(pBar->GetSelectedIndex(), 0);
    // The bar holds one companion. Both early and late name tb, but early is made when tb does not
    // exist yet, so late is the one linked.
    EXPECT_EQ(pBar->GetCompanion(), form.FindItem(L"late"));
    EXPECT_NE(form.FindItem(L"early"), nullptr);
    auto *pNotBar = KSystem::TypedCast<KGLBasicForm::ImageSelector>(form.FindItem(L"notbar"));
    ASSERT_NE(pNotBar, nullptr);
    // A track_bar attribute that names an item of another kind, here the image pic, does not stop
    // the selector from being made. It starts at index 0, which in states is the frame x, unlike
    // the check button above, which looks for normal.
    EXPECT_EQ(pNotBar->GetSelectedIndex(), 0);

    // Frame size defaults to the inner margins.
    auto *pFrame = KSystem::TypedCast<KGLBasicForm::StretchFrame>(form.FindItem(L"sf"));
    ASSERT_NE(pFrame, nullptr);
    // The width is the left plus the right inner margin, 8 + 8 = 16, and the height is the top
    // plus the bottom in the same way. The back margin of 2 is kept apart and does not enter the
    // sum.
    EXPECT_EQ(pFrame->GetFrameSize().w, 16);
    EXPECT_EQ(pFrame->GetFrameSize().h, 16);
    EXPECT_EQ(pFrame->GetBackMargins().left, 2);
    auto *pSized = KSystem::TypedCast<KGLBasicForm::StretchFrame>(form.FindItem(L"sized"));
    ASSERT_NE(pSized, nullptr);
    EXPECT_EQ(pSized->GetFrameSize().w, 40);
    EXPECT_EQ(pSized->GetFrameSize().h, 30);

    // A buffered sub-form whose child form has no size draws directly and
    // keeps margins 0; one naming no stored form stays empty.
    auto *pSub = KSystem::TypedCast<KGLBasicForm::SubForm>(form.FindItem(L"sub"));
    ASSERT_NE(pSub, nullptr);
    ASSERT_NE(pSub->GetChildForm(), nullptr);
    // The element asks for buffered 1 and margin_left 4, but the form empty has no width or
    // height, so neither takes effect.
    EXPECT_FALSE(pSub->IsBuffered());
    EXPECT_EQ(pSub->GetMargins().left, 0);
    EXPECT_EQ(pSub->GetChildForm()->GetParser(), &parser);
    auto *pNothing = KSystem::TypedCast<KGLBasicForm::SubForm>(form.FindItem(L"nothing"));
    // The item exists and can be found by id even though its form could not be resolved. Code that
    // walks sub-forms must therefore expect a null child form.
    ASSERT_NE(pNothing, nullptr);
    EXPECT_EQ(pNothing->GetChildForm(), nullptr);
    EXPECT_EQ(pNothing->GetMargins().left, 0);

    auto *pLabel = KSystem::TypedCast<KGLBasicForm::Sprite>(form.FindItem(L"label"));
    ASSERT_NE(pLabel, nullptr);
    EXPECT_NE(pLabel->GetSprite(), nullptr);
    EXPECT_EQ(form.FindItem(L"skipped"), nullptr);
    // A message takes its view action from the action child, each absent
    // attribute 0, and a buffer when buffered; otherwise a glyph atlas.
    auto *pMsgHost = KSystem::TypedCast<KGLBasicForm::Sprite>(form.FindItem(L"msg"));
    ASSERT_NE(pMsgHost, nullptr);
    auto *pMessage = KSystem::TypedCast<KGLSpriteMessage>(pMsgHost->GetSprite());
    ASSERT_NE(pMessage, nullptr);
    // The speed attribute, 30, ends up as the milliseconds spent on each character.
    EXPECT_EQ(pMessage->GetMessageStyle().view.msecPerChar, 30);
    EXPECT_EQ(pMessage->GetMessageStyle().view.vZoom.x, 2.0f);
    EXPECT_EQ(pMessage->GetMessageStyle().view.vZoom.y, 0.0f);
    EXPECT_TRUE(pMessage->IsBuffered());
    auto *pMsg2 = KSystem::TypedCast<KGLSpriteMessage>(
        KSystem::TypedCast<KGLBasicForm::Sprite>(form.FindItem(L"msg2"))->GetSprite());
    ASSERT_NE(pMsg2, nullptr);
    EXPECT_FALSE(pMsg2->IsBuffered());
    // Without an action child the zoom stays at 1. In msg, where the child gives zoom_x alone, the
    // y zoom is 0, so an action child replaces the default view action rather than adding to it.
    EXPECT_EQ(pMsg2->GetMessageStyle().view.vZoom.x, 1.0f);
    // The rich text view is sized and follows the track bar named earlier.
    auto *pRich = KSystem::TypedCast<KGLSpriteSmartTextView>(
        KSystem::TypedCast<KGLBasicForm::Sprite>(form.FindItem(L"rich"))->GetSprite());
    ASSERT_NE(pRich, nullptr);
    EXPECT_EQ(pRich->GetViewWidth(), 80);
    EXPECT_EQ(pRich->GetViewHeight(), 40);

    // CreateItem makes items apart from any form.
    KSystem::KXMLDocument *pStyle = parser.FindStyle(L"chk");
    // The rectangle passed in wins over the style's own x and y of 99. No form takes this item, so
    // the caller has to delete it, which the unique_ptr does.
    std::unique_ptr<KGLBasicForm::Item> pLoose(parser.CreateItem(KGLImageRect(1, 1, 2, 2), pStyle, nullptr, nullptr));
    ASSERT_NE(pLoose, nullptr);
    EXPECT_EQ(pLoose->GetRect().w, 2);
    // A null description and, below, an unknown style id both give a null item.
    EXPECT_EQ(parser.CreateItem(KGLImageRect(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(parser.CreateItemByStyle(KGLImageRect(), L"no style", nullptr, nullptr), nullptr);
}

// An inclusion that is refused is not an error of the build: BuildFormById still returns 0, the
// sub-form item is made, and its child form is left null.
TEST_F(BasicFormParserTest, FormsThatIncludeThemselvesAreRefused)
{
    KGLBasicFormParser parser;
    ASSERT_EQ(ReadText(parser, "<qvx4_basic_form><forms>"
                               "<form id='self'><image id='i'/><form id='inner' form='self'/></form>"
                               "<form id='a'><form id='toB' form='b'/></form>"
                               "<form id='b'><form id='toA' form='a'/></form>"
                               "</forms></qvx4_basic_form>"),
              0);
    KGLBasicForm self;
    ASSERT_EQ(parser.BuildFormById(&self, L"self", nullptr), 0);
    auto *pInner = KSystem::TypedCast<KGLBasicForm::SubForm>(self.FindItem(L"inner"));
    ASSERT_NE(pInner, nullptr);
    // Building self reaches inner, which names self again. That form is still being built, so
    // inner gets no child.
    EXPECT_EQ(pInner->GetChildForm(), nullptr);

    KGLBasicForm a;
    ASSERT_EQ(parser.BuildFormById(&a, L"a", nullptr), 0);
    auto *pToB = KSystem::TypedCast<KGLBasicForm::SubForm>(a.FindItem(L"toB"));
    ASSERT_NE(pToB, nullptr);
    // The step from a to b is allowed, as b is not yet in the chain. The step from b back to a is
    // the one refused, so the check covers the whole chain of forms being built and not just the
    // direct parent.
    ASSERT_NE(pToB->GetChildForm(), nullptr);
    auto *pToA = KSystem::TypedCast<KGLBasicForm::SubForm>(pToB->GetChildForm()->FindItem(L"toA"));
    ASSERT_NE(pToA, nullptr);
    EXPECT_EQ(pToA->GetChildForm(), nullptr);

    // A chain of distinct forms deeper than the limit ends in an empty one.
    std::string text = "<qvx4_basic_form><forms>";
    // Forms f0 to f19 each hold a sub-form s naming the next one, and f20 closes the chain. Each
    // reference resolves and none repeats, so a missing child can come only from the depth limit.
    // That holds while kMaxFormDepth is below 21; a higher limit would need a longer chain.
    for (int i = 0; i < 20; ++i)
        text += "<form id='f" + std::to_string(i) + "'><form id='s' form='f" + std::to_string(i + 1) + "'/></form>";
    text += "<form id='f20'/></forms></qvx4_basic_form>";
    ASSERT_EQ(ReadText(parser, text.c_str()), 0);
    KGLBasicForm deep;
    ASSERT_EQ(parser.BuildFormById(&deep, L"f0", nullptr), 0);
    uint32_t nDepth = 0;
    KGLBasicForm *pLevel = &deep;
    // Goes down one child form per turn. At the limit the item s is still found but has no child
    // form, and that ends the walk.
    while (auto *pSub = KSystem::TypedCast<KGLBasicForm::SubForm>(pLevel->FindItem(L"s")))
    {
        if (pSub->GetChildForm() == nullptr)
            break;
        pLevel = pSub->GetChildForm();
        ++nDepth;
    }
    // The form f0 itself takes the first level, so the nested forms number one less than the
    // limit. With a limit of 4, f0 to f3 would be built and the count would be 3.
    EXPECT_EQ(nDepth, KGLBasicFormParser::kMaxFormDepth - 1);
}

// Swaps the factory that makes the decoding players for test doubles, first one that accepts a
// file and then one that refuses it, and reads the same package with a new parser each time.
TEST_F(BasicFormParserTest, SoundsAreMadeFromThePackageOnly)
{
    // This text is packed as form.xml beside beep.wav, so LoadForm can find it by its bare name.
    // No gone.wav is packed, which gives the sound without a source.
    const char kDescription[] = "<qvx4_basic_form><resources>"
                                "<sound id='snd' src='beep.wav'/><sound id='gone' src='gone.wav'/>"
                                "</resources></qvx4_basic_form>";
    const std::wstring package = nolvix_test::PrivateTempFolder() + L"basic_form_parser_sounds.pkg";
    WriteFile(package, kglx_test::BuildSkinArchive(
                           {{L"beep.wav", kglx_test::WaveBytes(64)}, {L"form.xml", kglx_test::Utf8(kDescription)}}));
    // The factory is shared by all audio players in the process. The old one is kept and put back
    // at the end so that later tests do not get the doubles.
    const KGLAudioPlayer::BackEndFactory pfnOld =
        KGLAudioPlayer::SetDecodingPlayerFactory(&kglx_test::AcceptingSound::Make);
    {
        // The inner scope ends this parser before the factory changes, so the second parser starts
        // without the sound made here.
        KGLBasicFormParser parser;
        ASSERT_EQ(parser.OpenPackage(package.c_str()), 0);
        ASSERT_EQ(parser.LoadForm(L"form.xml"), 0);
        // The player is opened on the package's file with the values 1, 2
        // and 0: it takes the file, in the open mode modeOpenAutoStatic (the
        // 64-bit mode word 2, high half 0).
        KGLAudioPlayer *pSound = parser.GetSound(L"snd", nullptr);
        ASSERT_NE(pSound, nullptr);
        // A second request returns the same player, so the sound is made once and then kept by the
        // parser.
        EXPECT_EQ(parser.GetSound(L"snd", nullptr), pSound);
        // The static_cast is valid because the factory set above makes AcceptingSound objects.
        auto *pBackEnd = static_cast<kglx_test::AcceptingSound *>(pSound->GetPlayer());
        ASSERT_NE(pBackEnd, nullptr);
        EXPECT_TRUE(pBackEnd->m_bTookFile);
        EXPECT_EQ(pBackEnd->m_nOpenFlags, (int64_t)KGLAudioPlayerInterface::modeOpenAutoStatic);
        EXPECT_EQ(pBackEnd->m_nOpenFlags, 2);
        // A source the package lacks makes no sound, and no other opener is
        // asked for it.
        EXPECT_EQ(parser.GetSound(L"gone", nullptr), nullptr);
        // The entry remains when its sound cannot be made, so finding an entry does not mean that
        // there is an object behind it.
        EXPECT_NE(parser.FindResourceEntry(L"gone"), nullptr);
    }
    // A player that cannot open the file is not kept.
    KGLAudioPlayer::SetDecodingPlayerFactory(&kglx_test::RefusingSound::Make);
    {
        KGLBasicFormParser parser;
        ASSERT_EQ(parser.OpenPackage(package.c_str()), 0);
        ASSERT_EQ(parser.LoadForm(L"form.xml"), 0);
        EXPECT_EQ(parser.GetSound(L"snd", nullptr), nullptr);
    }
    KGLAudioPlayer::SetDecodingPlayerFactory(pfnOld);
}

// Follows one parser through failed and successful package openings, descriptions inside and
// outside the package, and closing. A second parser with a parent then covers the atlases.
TEST_F(BasicFormParserTest, PackagesOpenersAndAtlases)
{
    const char kDescription[] = "<qvx4_basic_form><resources>"
                                "<image id='pkg' src='a.bmp'/><sound id='snd' src='beep.wav'/>"
                                "<image id='absent' src='absent.bmp'/></resources>"
                                "<forms><form id='f' width='8'><image id='i' image='pkg'/></form></forms>"
                                "</qvx4_basic_form>";
    const kglx_test::SkinBytes archive = kglx_test::BuildSkinArchive({{L"a.bmp", kglx_test::BitmapBytes(6, 5, 7)},
                                                                      {L"beep.wav", kglx_test::WaveBytes(64)},
                                                                      {L"form.xml", kglx_test::Utf8(kDescription)}});
    ASSERT_FALSE(archive.empty());
    const std::wstring folder = nolvix_test::PrivateTempFolder();
    const std::wstring package = folder + L"basic_form_parser_test.pkg";
    WriteFile(package, archive);

    KGLBasicFormParser parser;
    EXPECT_EQ(parser.OpenPackage((package + L".missing").c_str()), 1);
    const std::wstring notArchive = folder + L"basic_form_parser_not_archive.pkg";
    WriteFile(notArchive, kglx_test::Utf8("<qvx4_basic_form/>"));
    EXPECT_EQ(parser.OpenPackage(notArchive.c_str()), 1);
    // Neither a missing path nor a file that is not an archive leaves a package behind, and the
    // parser can still open a good one afterwards.
    EXPECT_EQ(parser.GetPackage(), nullptr);
    ASSERT_EQ(parser.OpenPackage(package.c_str()), 0);
    ASSERT_EQ(parser.LoadForm(L"form.xml"), 0);
    KGLImageObject *pImage = parser.FindImageResource(L"pkg");
    ASSERT_NE(pImage, nullptr);
    EXPECT_EQ(pImage->GetWidth(), 6);
    // No parent is set, so the image was loaded from the package and belongs to the parser, unlike
    // the shared image in the first test.
    EXPECT_TRUE(parser.FindResourceEntry(L"pkg")->IsOwnObject());
    ASSERT_NE(parser.FindResourceEntry(L"absent"), nullptr);
    // A source that cannot be loaded does not make LoadForm fail: it returned 0 above, and the
    // entry stays with a null object.
    EXPECT_EQ(parser.FindResourceEntry(L"absent")->GetObject(), nullptr);
    EXPECT_NE(parser.FindResourceEntry(L"snd"), nullptr);
    KGLBasicForm form;
    ASSERT_EQ(parser.BuildFormById(&form, L"f", nullptr), 0);
    EXPECT_EQ(KSystem::TypedCast<KGLBasicForm::Image>(form.FindItem(L"i"))->GetImage(), pImage);

    // A file outside the package goes through the environment's openers.
    const std::wstring outside = folder + L"basic_form_parser_outside.xml";
    WriteFile(outside, kglx_test::Utf8("<qvx4_basic_form><rectangles><rect id='out' x='3'/></rectangles>"
                                       "</qvx4_basic_form>"));
    // A further description adds to what was read before. The image pkg from form.xml is still
    // found after this load.
    ASSERT_EQ(parser.LoadForm(outside.c_str()), 0);
    ASSERT_NE(parser.FindRectangle(L"out"), nullptr);
    EXPECT_EQ(parser.LoadForm((outside + L".missing").c_str()), 1);
    const std::wstring broken = folder + L"basic_form_parser_broken.xml";
    WriteFile(broken, kglx_test::Utf8("<qvx4_basic_form><rectangles><rect id='x"));
    // The text breaks off inside an attribute value. LoadForm reports this as 1, the same value as
    // for a missing file.
    EXPECT_EQ(parser.LoadForm(broken.c_str()), 1);
    parser.ClosePackage();
    EXPECT_EQ(parser.GetPackage(), nullptr);
    // The loaded image outlives the package.
    EXPECT_EQ(parser.FindImageResource(L"pkg")->GetWidth(), 6);

    // Atlases pack images taken from the parent producer, never those the
    // parser loaded, and each packed image still shows its pixels.
    KGLResourceManager parent;
    std::string text = "<qvx4_basic_form><resources>";
    std::vector<KGLImage *> sources;
    for (int i = 0; i < 10; ++i)
    {
        KGLImage *pSource = new KGLImage;
        ASSERT_EQ(pSource->CreateImage(100, 100, formatARGB, 32, 0, 1, 0), 0);
        // Each pixel encodes where it came from: the image number in red, x in green and y in
        // blue. All three stay below 256, so no two pixels of the ten images share a value.
        for (uint32_t y = 0; y < 100; ++y)
            for (uint32_t x = 0; x < 100; ++x)
                pSource->SetPixelColor(x, y, 0xFF000000u | (uint32_t)i << 16 | x << 8 | y);
        const std::wstring id = L"img" + std::to_wstring(i);
        ASSERT_EQ(parent.AddResource(id.c_str(), pSource), 0);
        // The addresses are kept so that the same objects can be read again after packing.
        sources.push_back(pSource);
        text += "<image id='img" + std::to_string(i) + "'/>";
    }
    text += "</resources></qvx4_basic_form>";
    KGLBasicFormParser atlasParser;
    atlasParser.SetParentProducer(&parent);
    ASSERT_EQ(ReadText(atlasParser, text.c_str()), 0);
    // More candidates needed than there are: nothing is built.
    EXPECT_EQ(atlasParser.BuildImageAtlas(256, 11), 0u);
    // 256 x 256 holds four 102 x 102 cells: two atlases of four; the two
    // images left are fewer than the batch.
    EXPECT_EQ(atlasParser.BuildImageAtlas(256, 3), 2u);
    // Runs over all ten images, the eight packed ones and the two left alone, since both kinds
    // must still show their own pixels through the old pointers.
    for (int i = 0; i < 10; ++i)
    {
        KGLImageObject *pPacked = sources[(size_t)i];
        // Samples the points (0, 99), (37, 62) and (99, 0): two corners and one inside. For image
        // 3 the middle one must read 0xFF03253E, as 37 is 0x25 and 62 is 0x3E. A cell offset by a
        // single pixel or taken from another image would give a different value.
        for (uint32_t p : {0u, 37u, 99u})
        {
            uint32_t argb = 0;
            ASSERT_EQ(pPacked->GetPixelColor(&argb, p, 99 - p), 0);
            EXPECT_EQ(argb, 0xFF000000u | (uint32_t)i << 16 | p << 8 | (99 - p)) << i;
        }
    }
    // The parser's own images are no candidates.
    EXPECT_EQ(parser.BuildImageAtlas(256, 1), 0u);
    // The files are removed after ClosePackage, as Windows can refuse to delete a file that is
    // still open.
    _wremove(package.c_str());
    _wremove(notArchive.c_str());
    _wremove(outside.c_str());
    _wremove(broken.c_str());
}
