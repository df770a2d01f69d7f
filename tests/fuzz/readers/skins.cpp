// Readers of skins: whole skin archives, and skin descriptions packed with
// fixed resource files.  Any input reads as a skin (0) or is refused (1)
// with the manager left empty; every resource it names then resolves or
// answers null, made at once and on first use, and the image references
// of its styles resolve to an image and a rectangle inside the limits the
// reference grammar allows.
#include "fuzz_harness.h"

#include "tests/support/kovaraglx/skin_archive_builder.h"

#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_windows_bitmap_codec.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_frame.h"

using namespace KovaraGL;

namespace {

// The skins' resource files without their description.
std::vector<kglx_test::SkinEntry> ResourceFiles()
{
    std::vector<kglx_test::SkinEntry> entries = kglx_test::SmallSkinEntries();
    entries.erase(entries.begin());
    return entries;
}

// Reads the archive both ways and walks what it holds.
void ReadSkinBytes(const Fuzz::Bytes &input, Fuzz::Check &check)
{
    for (bool fStatic : {true, false}) {
        KGLSkinManager skin;
        codec_test::MemoryFileInterface file(input);
        const int nResult = skin.ReadSkin(&file, fStatic);
        check.Expect(nResult == 0 || nResult == 1, "a result other than 0 or 1");
        if (check.Intact())
            check.Expect(nResult == 0, "a seed skin refused");
        if (nResult != 0) {
            check.Expect(skin.GetResourceCount() == 0 && skin.FindStyle(L"frame") == nullptr &&
                             skin.FindPage(L"main") == nullptr,
                         "a refused skin left something behind");
            continue;
        }
        for (const wchar_t *pwszID : {L"IDI_A", L"IDI_B", L"IDSE_X", L""}) {
            KSystem::KObject *pObject = skin.GetResource(pwszID);
            check.Expect(pObject == skin.GetResource(pwszID), "a resource made twice");
        }
        if (check.Intact())
            check.Expect(skin.GetImage(L"IDI_A") != nullptr, "a seed image missing");
        KGLSpriteFrame::ImageSet set;
        KGLSpriteFrame::ReadFrameImages(&skin, set, skin.FindStyle(L"frame"));
        for (const KGLImageRectRef &ref : set.images)
            check.Expect(ref.pRect == nullptr || (ref.pRect == &ref.rect && ref.rect.w > 0 && ref.rect.h > 0),
                         "a rectangle pointer that the reference does not allow");
        skin.CleanupResource();
        check.Expect(skin.GetResourceCount() == 0, "an unreferenced resource survived the clean-up");
        if (KSystem::KXMLDocument *pWindow = skin.FindPage(L"dlg")) {
            KGLImageRectRef ref;
            skin.GetImageReference(ref, pWindow->GetAttrString(L"bg").GetBuffer());
        }
    }
}

class SkinReaderBase : public Fuzz::Reader
{
public:
    // Bitmaps only: the skins hold nothing else, and the other decoders
    // have readers of their own.
    void SetUp() override
    {
        KGLImageDecoderManager::Release();
        KGLImageDecoderManager::AddDecoder(new KGLWindowsBitmapDecoder);
    }
    void TearDown() override { KGLImageDecoderManager::Release(); }
};

class SkinArchiveReader : public SkinReaderBase
{
public:
    const char *Name() const override { return "skin archive"; }
    uint32_t SeedNumber() const override { return 0x5C1A; }
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("small skin", kglx_test::BuildSkinArchive(kglx_test::SmallSkinEntries())));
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
        seeds.push_back(Fuzz::MakeSeed("small skin", kglx_test::SmallSkinEntries().front().second));
        seeds.push_back(Fuzz::MakeSeed(
            "references", kglx_test::Utf8("<skin><resource><image id='IDI_A' src='a.bmp'/><image id='IDI_B'"
                                          " src='b.bmp'/></resource><declare_style><style id='frame'><image"
                                          " upper_left='IDI_B:RECT(0,0,2,2)' upper='IDI_A:RECT( 1 , 0 , 1 , 2 )'"
                                          " left='IDI_A:RECT(0,0,0,3)' pane='IDI_A' right='IDI_A:rect(1,1,1,1)'"
                                          "/></style></declare_style><window id='dlg' bg='IDI_B:RECT(0,0,1,1'/>"
                                          "</skin>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        std::vector<kglx_test::SkinEntry> entries = ResourceFiles();
        entries.push_back({L"system.inf", input});
        const Fuzz::Bytes archive = kglx_test::BuildSkinArchive(entries);
        check.Expect(!archive.empty(), "the skin could not be packed");
        if (!archive.empty())
            ReadSkinBytes(archive, check);
    }
};

Fuzz::Registration<SkinArchiveReader> s_skinArchive;
Fuzz::Registration<SkinDescriptionReader> s_skinDescription;

} // namespace
