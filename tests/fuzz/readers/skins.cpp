// Readers of skins: whole skin archives, and skin descriptions packed with
// fixed resource files.  Any input reads as a skin (0) or is refused (1)
// with the manager left empty; every resource it names then resolves or
// answers null, made at once and on first use, the image references of its
// styles resolve to an image and a rectangle inside the limits the
// reference grammar allows, and its pages build (or are refused) into
// formed sprites whose items stand in front of a window's background.
#include "fuzz_harness.h"

#include "tests/support/kovaraglx/skin_archive_builder.h"

#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_windows_bitmap_codec.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/kovaraglx/sprite/kglx_sprite_frame.h"

#include <memory>

using namespace KovaraGL;

namespace {

// The skins' resource files without their description.
std::vector<kglx_test::SkinEntry> ResourceFiles()
{
    std::vector<kglx_test::SkinEntry> entries = kglx_test::SmallSkinEntries();
    // The description has to be the first entry of SmallSkinEntries: it is dropped here, and
    // SkinDescriptionReader takes the same front entry as its seed. With another order a resource
    // file would be lost and the skin would hold two descriptions.
    entries.erase(entries.begin());
    return entries;
}

// Builds the pages of the seeds' ids, steps each one frame and presses
// every button in it; builds the styled buttons of the seeds' style ids.
void BuildPages(KGLSkinManager &skin, Fuzz::Check &check)
{
    // A mutated skin may lack any of these pages, and a page that is not built is passed over. A
    // page under another id is not visited, so a seed with a new page id needs that id in this
    // list.
    for (const wchar_t *pwszID : {L"main", L"dlg", L"items"}) {
        std::unique_ptr<KGLSpriteFormed> pPage(skin.CreateFormedPage(pwszID));
        // Only an unchanged seed must build each page it has. For mutated input a page that is
        // found may still be refused.
        if (check.Intact() && skin.FindPage(pwszID) != nullptr)
            check.Expect(pPage != nullptr, "a seed page not built");
        if (pPage == nullptr)
            continue;
        check.Expect(pPage->GetSkinManager() == &skin, "a page without its skin");
        // The count is read again on each pass, because the presses below run the page's commands
        // while the loop is still going over its children.
        for (uint32_t i = 0; i < pPage->GetChildCount(); ++i) {
            KGLSprite *pItem = pPage->GetChildAt(i);
            if (pItem == nullptr)
                continue;
            // A lower priority stands further in front. Items start at 256, and the background
            // takes 0x7FFFFFFF, the largest 32-bit signed value, so no item can lie behind it.
            check.Expect(pItem->GetPriority() >= 256, "an item in front of where items begin");
            if (pItem->GetID() == L"ID_BG")
                check.Expect(pItem->GetPriority() == 0x7FFFFFFF, "a background in front of the items");
            // The cast gives null for an item that is no button. The order is that of a real
            // click: move over the item, press, let time pass, release at the same point. The long
            // step of 600 falls while the button is held, which gives commands such as push_repeat
            // their chance to run.
            if (KGLSpriteButton *pButton = KSystem::TypedCast<KGLSpriteButton>(pItem)) {
                pButton->OnMouseMove(1, 1, 0);
                pButton->OnLButtonDown(1, 1, 0);
                pButton->UpdateFrame(600);
                pButton->OnLButtonUp(1, 1, 0);
            }
        }
        // The page is stepped after the presses, so the frame also works on whatever state the
        // buttons' commands left.
        pPage->UpdateFrame(16);
    }
    // This holds both ways and for mutated input too: a style that is found must give a button,
    // and an id without a style must give null.
    for (const wchar_t *pwszID : {L"frame", L"btn"}) {
        std::unique_ptr<KGLSpriteButton> pButton(skin.CreateStyledButton(pwszID));
        check.Expect((pButton != nullptr) == (skin.FindStyle(pwszID) != nullptr), "a styled button of no style");
    }
}

// Reads the archive both ways and walks what it holds.
void ReadSkinBytes(const Fuzz::Bytes &input, Fuzz::Check &check)
{
    // Each mode gets a manager and a file of its own, so nothing made in the first pass can help
    // or spoil the second.
    for (bool fStatic : {true, false}) {
        KGLSkinManager skin;
        codec_test::MemoryFileInterface file(input);
        const int nResult = skin.ReadSkin(&file, fStatic);
        check.Expect(nResult == 0 || nResult == 1, "a result other than 0 or 1");
        if (check.Intact())
            check.Expect(nResult == 0, "a seed skin refused");
        if (nResult != 0) {
            // The resource count shows leftovers under any id, while styles and pages are probed
            // by one id each that the seeds use.
            check.Expect(skin.GetResourceCount() == 0 && skin.FindStyle(L"frame") == nullptr &&
                             skin.FindPage(L"main") == nullptr,
                         "a refused skin left something behind");
            continue;
        }
        // Asking twice must give the same pointer. An id that is unknown or whose resource cannot
        // be made passes by answering null both times. The list mixes ids the seeds declare with
        // an empty one.
        for (const wchar_t *pwszID : {L"IDI_A", L"IDI_B", L"IDSE_X", L""}) {
            KSystem::KObject *pObject = skin.GetResource(pwszID);
            check.Expect(pObject == skin.GetResource(pwszID), "a resource made twice");
        }
        // Each seed must declare IDI_A as an image, or this check fails on the seed itself.
        if (check.Intact())
            check.Expect(skin.GetImage(L"IDI_A") != nullptr, "a seed image missing");
        KGLSpriteFrame::ImageSet set;
        KGLSpriteFrame::ReadFrameImages(&skin, set, skin.FindStyle(L"frame"));
        // A rectangle pointer is either null or points at the rect of the same entry, with w and h
        // above 0; a reference with w 0 has to leave it null. The loop goes by reference because a
        // memberwise copy would have its rect at another address and fail the comparison.
        for (const KGLImageRectRef &ref : set.images)
            check.Expect(ref.pRect == nullptr || (ref.pRect == &ref.rect && ref.rect.w > 0 && ref.rect.h > 0),
                         "a rectangle pointer that the reference does not allow");
        // The pages and buttons are built and destroyed inside this call, so none of them can
        // still hold a resource when the clean-up below expects the count to fall to 0.
        BuildPages(skin, check);
        skin.CleanupResource();
        check.Expect(skin.GetResourceCount() == 0, "an unreferenced resource survived the clean-up");
        // The background reference is resolved after the clean-up, when the manager holds no
        // resources. Its result is not checked, since a mutated reference may name anything; the
        // call only has to return.
        if (KSystem::KXMLDocument *pWindow = skin.FindPage(L"dlg")) {
            KGLImageRectRef ref;
            skin.GetImageReference(ref, pWindow->GetAttrString(L"bg").GetBuffer());
        }
    }
}

// Both skin readers share the process-wide list of decoders. SetUp empties it before adding its
// own, so the result does not depend on which reader ran before, and TearDown empties it again for
// the next one.
class SkinReaderBase : public Fuzz::Reader
{
public:
    // Bitmaps only: the skins hold nothing else, and the other decoders
    // have readers of their own.
    void SetUp() override
    {
        KGLImageDecoderManager::Release();
        // The decoder is handed over to the manager and not deleted here.
        KGLImageDecoderManager::AddDecoder(new KGLWindowsBitmapDecoder);
    }
    void TearDown() override { KGLImageDecoderManager::Release(); }
};

// Mutates the packed archive itself, so changes strike its structure as well as the description
// and the bitmaps. SkinDescriptionReader packs after the mutation, which lets changed descriptions
// get past the unpacking.
class SkinArchiveReader : public SkinReaderBase
{
public:
    const char *Name() const override { return "skin archive"; }
    uint32_t SeedNumber() const override { return 0x5C1A; }
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("small skin", kglx_test::BuildSkinArchive(kglx_test::SmallSkinEntries())));
        // A skin with one bitmap, one style and no page: BuildPages finds none of its pages here,
        // but still builds the styled button of the frame style.
        std::vector<kglx_test::SkinEntry> entries = {
            {L"system.inf", kglx_test::Utf8("<skin><resource><image id='IDI_A' src='a.bmp'/></resource>"
                                            "<declare_style><style id='frame'><image upper_left='IDI_A'"
                                            " pane='IDI_A:RECT(1,1,2,1)'/></style></declare_style></skin>")},
            {L"a.bmp", kglx_test::BitmapBytes(3, 2, 7)},
        };
        seeds.push_back(Fuzz::MakeSeed("one image", kglx_test::BuildSkinArchive(entries)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override { ReadSkinBytes(input, check); }
};

// The description mutated alone, packed with the resource files.
class SkinDescriptionReader : public SkinReaderBase
{
public:
    const char *Name() const override { return "skin description"; }
    uint32_t SeedNumber() const override { return 0x5C1B; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The seed is the bare description, as Read packs it with the resource files.
        seeds.push_back(Fuzz::MakeSeed("small skin", kglx_test::SmallSkinEntries().front().second));
        // The spellings of an image reference: a plain id, a rectangle with spaces inside its
        // brackets, the keyword in small letters, and a window background whose closing bracket is
        // missing. The style's references are read by ReadFrameImages, the background by the last
        // step of ReadSkinBytes.
        seeds.push_back(Fuzz::MakeSeed(
            "references", kglx_test::Utf8("<skin><resource><image id='IDI_A' src='a.bmp'/><image id='IDI_B'"
                                          " src='b.bmp'/></resource><declare_style><style id='frame'><image"
                                          " upper_left='IDI_B:RECT(0,0,2,2)' upper='IDI_A:RECT( 1 , 0 , 1 , 2 )'"
                                          " left='IDI_A:RECT(0,0,0,3)' pane='IDI_A' right='IDI_A:rect(1,1,1,1)'"
                                          "/></style></declare_style><window id='dlg' bg='IDI_B:RECT(0,0,1,1'/>"
                                          "</skin>")));
        // The ids dlg, items, btn and frame are those BuildPages asks for; under other names these
        // parts would be skipped without a failed check. Within the page the commands and the
        // scroll_bar attribute refer to other items by id, such as icon, st and sb, so mutation
        // can break a link between items as well as an item.
        seeds.push_back(Fuzz::MakeSeed(
            "pages",
            kglx_test::Utf8(
                "<skin><resource><image id='IDI_A' src='a.bmp'/><image id='IDI_B' src='b.bmp'/>"
                "<sound id='IDSE_BUTTON_PUSHED' src='x.wav'/></resource>"
                "<declare_style><style id='btn'><arrange type='radio'/><mask image='IDI_B' rect='false'/>"
                "<normal image='IDI_A:RECT(0,0,2,2)' color='0xFF000010'><font size='12'/></normal>"
                "<pushed image='IDI_B'/><push_disabled/></style>"
                "<style id='frame'><image pane='IDI_A' upper='IDI_B'/></style>"
                "<style id='text'><arrange left='2' top='3' width='40' height='12'/></style></declare_style>"
                "<window id='dlg' bg='IDI_A:RECT(1,0,3,3)'><image id='i' rsrc='IDI_B'/></window>"
                "<page id='items' buffered='true' width='32' height='24' x='4'>"
                "<image id='icon' rsrc='IDI_A' x='1' y='2'/><rectangle width='3' height='2' color='0xFF00FF00'/>"
                "<static_frame width='8' height='6' style='frame'/><static_text style='text' text='ab'/>"
                "<smart_text id='st' width='30' height='10'><text>x<br/>y</text></smart_text>"
                "<edit_text width='20' height='10' text='e' item_name='n'/>"
                "<progress_bar width='10'/><scroll_bar id='sb' width='20'/>"
                "<smart_text width='30' height='10' scroll_bar='sb' text='z'/>"
                "<button id='b1' style='btn' width='6' height='4' text='OK' group='true'>"
                "<command><push_repeat before_repeat='10' interval='5'/><status_reflection target='icon'>"
                "<normal image='IDI_B'/><active image='IDI_A:RECT(0,0,1,1)'/></status_reflection>"
                "<scroll target='st' offset='3' type='vert'/><drag threshold='1'/><right_click/>"
                "<status_notification/></command></button>"
                "<button id='b2' style='btn' group='false' tab_stop='true'/>"
                "</page></skin>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // The description is packed last here, though it stands first in SmallSkinEntries, so a
        // seed is only accepted if the description is found by its name and not by its place.
        std::vector<kglx_test::SkinEntry> entries = ResourceFiles();
        entries.push_back({L"system.inf", input});
        const Fuzz::Bytes archive = kglx_test::BuildSkinArchive(entries);
        // An empty archive means that the packing failed. It is reported as that and not read, as
        // a refusal of empty bytes would say nothing about the description.
        check.Expect(!archive.empty(), "the skin could not be packed");
        if (!archive.empty())
            ReadSkinBytes(archive, check);
    }
};

// These objects are constructed when the program starts, so the two readers need no call from
// elsewhere in this code.
Fuzz::Registration<SkinArchiveReader> s_skinArchive;
Fuzz::Registration<SkinDescriptionReader> s_skinDescription;

} // namespace
