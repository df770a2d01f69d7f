// The form resource manager over archives made in the test: resources,
// styles and pages registered and looked up, repeated ids, every failure
// text with earlier content kept, placeholders for missing and unreadable
// images, the automatic sound mode, and resource references.
#include "base/ndescription.h"
#include "codec/kernels/qdi_transform.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "legacy/image/ngl_animation.h"
#include "legacy/sound/qma_sound_stream.h"
#include "legacy/ui/nform_resource_manager.h"
#include "tests/support/kovaragl/qma_file_helpers.h"
#include "tests/support/legacy/form_archive_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using LegacyForm::Bytes;
using LegacyForm::Entry;
using LegacyForm::Text;

// Logs every diagnostic; can refuse the resource or style list.
class RecordingManager : public NFormResourceManager
{
public:
    // Images and sounds that cannot be loaded are reported here while the load itself still
    // returns 0, so the tests check both the number of texts and their order, which follows the
    // order of the elements in system.inf.
    void OnError(const char *pszMessage) override { m_errors.push_back(pszMessage); }
    NSLResult LoadResources(NDescription *pResource, QordaArchive *pArchive) override
    {
        // A refusal returns before the base method runs, so nothing of the list is read; otherwise
        // the real loader does the work and the override changes nothing.
        return m_bRefuseResources ? NSL_RESULT_FAILED : NFormResourceManager::LoadResources(pResource, pArchive);
    }
    NSLResult LoadStyles(NDescription *pDeclare) override
    {
        return m_bRefuseStyles ? NSL_RESULT_FAILED : NFormResourceManager::LoadStyles(pDeclare);
    }
    std::vector<std::string> m_errors;
    bool m_bRefuseResources = false;
    bool m_bRefuseStyles = false;
};

// The file and the description are locals that end with this call. The tests look resources,
// styles and pages up afterwards, so what the manager keeps must not depend on either of them.
NSLResult Load(NFormResourceManager &manager, const Bytes &archive)
{
    LegacyQdiFile::ReadFile file(archive);
    NDescription description;
    return manager.LoadFormResource(&file.file, &description);
}

std::string Message(NSLResult result)
{
    // A result is either a small code or the address of a message text, told apart by
    // NSL_RESULT_TEXT_BASE. Plain codes, success included, become an empty string, so a load that
    // wrongly succeeds shows up as a mismatch instead of a read through a bad pointer.
    return static_cast<uintptr_t>(result) >= NSL_RESULT_TEXT_BASE ? reinterpret_cast<const char *>(result) : "";
}

// A system code page text of a UTF-8 one.
std::string System(const char *utf8)
{
    return std::string(NString(static_cast<const wchar_t *>(NWideString(utf8))));
}

// The counts checked later come from here: three images, two styles and two pages. The image
// "lost" names an entry that FirstArchive leaves out, "bad" names one that is no picture, and the
// "other" element must not become a resource.
const char kFirstInf[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                         "<skin><resource><image id=\"pic\" src=\"pic.qdi\"/><image id=\"lost\" src=\"none.qdi\"/>"
                         "<image id=\"bad\" src=\"bad.qdi\"/><other id=\"x\"/></resource>"
                         "<declare_style><button id=\"ok\"><arrange/></button><static_text id=\"label\"/>"
                         "</declare_style>"
                         "<window id=\"main\" bg=\"pic\"><button id=\"b1\" style=\"ok\"/></window>"
                         "<page id=\"sub\"/></skin>";

Bytes FirstArchive()
{
    // Here system.inf is encoded and the picture raw; the second archive in
    // SecondFileAndRepeatedIds swaps the two, so both kinds of entry are read both ways.
    return LegacyForm::MakeArchive({{"system.inf", Text(kFirstInf), QordaArchive::encodingQordaCode},
                                    {"pic.qdi", LegacyForm::QdiImage(8, 4, 10), QordaArchive::encodingRaw},
                                    {"bad.qdi", Text("not a picture"), QordaArchive::encodingRaw}});
}

TEST(LegacyFormResourceManager, LoadsResourcesStylesAndPages)
{
    RecordingManager manager;
    ASSERT_EQ(0, Load(manager, FirstArchive()));
    // The two failed images count as well, because each leaves a placeholder under its id: pic,
    // lost and bad make 3.
    EXPECT_EQ(3u, manager.GetResourceCount());
    EXPECT_EQ(2u, manager.GetStyleCount());
    EXPECT_EQ(2u, manager.GetPageCount());
    NGLAnimation *pic = dynamic_cast<NGLAnimation *>(manager.GetResource(L"pic"));
    ASSERT_NE(nullptr, pic);
    ASSERT_NE(nullptr, pic->GetImageInfo());
    EXPECT_EQ(8, pic->GetWidth());
    EXPECT_EQ(4, pic->GetHeight());
    // Missing and unreadable images: 16 x 16 placeholders and their texts.
    for (const wchar_t *id : {L"lost", L"bad"})
    {
        NGLAnimation *p = dynamic_cast<NGLAnimation *>(manager.GetResource(id));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(16, p->GetWidth());
        EXPECT_EQ(16, p->GetHeight());
        EXPECT_EQ(0x4000001u, p->GetFormatType());
    }
    // An ASSERT, since the next lines index the vector. The two texts differ on purpose: one is
    // for an entry that cannot be opened, the other for an entry that opens but does not decode.
    ASSERT_EQ(2u, manager.m_errors.size());
    EXPECT_EQ(System("image タグ : none.qdi を開けませんでした。"), manager.m_errors[0]);
    EXPECT_EQ(System("image タグ : bad.qdi を読み込めませんでした。"), manager.m_errors[1]);
    ASSERT_NE(nullptr, manager.GetStyle(L"ok"));
    EXPECT_TRUE(manager.GetStyle(L"ok")->GetTag() == L"button");
    // Ids are compared with case, so "OK" does not find the style "ok".
    EXPECT_EQ(nullptr, manager.GetStyle(L"OK"));
    ASSERT_NE(nullptr, manager.GetPage(L"main"));
    EXPECT_EQ(1, manager.GetPage(L"main")->GetContentCount());
    EXPECT_NE(nullptr, manager.GetPage(L"sub"));
    EXPECT_EQ(nullptr, manager.GetResource(L"x"));
    // Nothing to build into.
    EXPECT_EQ(1, manager.InitPage(nullptr, manager.GetPage(L"main")));
    EXPECT_EQ(nullptr, manager.CreateSprite(nullptr, nullptr));
}

// A second file adds resources and replaces pages; a repeated id finds the
// newer resource while the older one stays alive.
TEST(LegacyFormResourceManager, SecondFileAndRepeatedIds)
{
    RecordingManager manager;
    ASSERT_EQ(0, Load(manager, FirstArchive()));
    // This pointer is kept across the second load and read again after it, which works only while
    // the manager holds on to the older resource of the same id.
    NGLAnimation *first = dynamic_cast<NGLAnimation *>(manager.GetResource(L"pic"));
    ASSERT_NE(nullptr, first);
    const Bytes second =
        LegacyForm::MakeArchive({{"system.inf",
                                  Text("<skin><resource><image id=\"pic\" src=\"p2.qdi\"/></resource>"
                                       "<declare_style><button id=\"ok\"/></declare_style><page id=\"other\"/></skin>"),
                                  QordaArchive::encodingRaw},
                                 {"p2.qdi", LegacyForm::QdiImage(5, 3, 99), QordaArchive::encodingQordaCode}});
    ASSERT_EQ(0, Load(manager, second));
    // Resources add up, 3 + 1 = 4, and so do styles, 2 + 1 = 3, although both ids repeat. Pages do
    // not: only the one page of the second file is left.
    EXPECT_EQ(4u, manager.GetResourceCount());
    NGLAnimation *newer = dynamic_cast<NGLAnimation *>(manager.GetResource(L"pic"));
    ASSERT_NE(nullptr, newer);
    EXPECT_NE(first, newer);
    EXPECT_EQ(5, newer->GetWidth());
    EXPECT_EQ(8, first->GetWidth());
    EXPECT_EQ(3u, manager.GetStyleCount());
    // The first "ok" has an arrange element and the second has none, so finding nothing here
    // proves that the lookup returns the newer style.
    EXPECT_EQ(nullptr, manager.GetStyle(L"ok")->SearchContent(0, L"arrange", nullptr));
    EXPECT_EQ(1u, manager.GetPageCount());
    EXPECT_EQ(nullptr, manager.GetPage(L"main"));
    EXPECT_NE(nullptr, manager.GetPage(L"other"));
    manager.DeleteAll();
    EXPECT_EQ(0u, manager.GetResourceCount() + manager.GetStyleCount() + manager.GetPageCount());
}

TEST(LegacyFormResourceManager, FailureTextsKeepEarlierContent)
{
    RecordingManager manager;
    ASSERT_EQ(0, Load(manager, FirstArchive()));
    // A valid file apart from what each case spoils. Its page "p" would replace "main" if a
    // refused load got as far as the pages. Its resource and style lists are empty, so the counts
    // below cannot show items taken from the refused file itself.
    const Bytes plain = Text("<skin><resource/><declare_style/><page id=\"p\"/></skin>");
    // Cutting 1000 bytes off the end leaves a file that is still recognised as an archive but
    // whose 5000 raw bytes of system.inf can no longer all be read. The expected text is the one
    // for a missing system.inf, not the one for a bad archive.
    Bytes shortEntry = LegacyForm::MakeArchive({{"system.inf", Bytes(5000, ' '), QordaArchive::encodingRaw}});
    shortEntry.resize(shortEntry.size() - 1000);
    std::string huge = "<skin><page id=\"big\"/></skin>";
    // The markup in front is valid and the blanks alone already fill the limit, so the text is too
    // long by exactly the length of the markup and only its size can make the load fail.
    huge.append(NFormResourceManager::kMaxSystemInfBytes, ' ');
    struct Case
    {
        const char *name;
        Bytes archive;
        const char *message;
        bool refuseResources;
        bool refuseStyles;
    } cases[] = {
        {"not an archive", Text("plainly not an archive at all, just text"), NFormResourceManager::NoArchiveMessage(),
         false, false},
        {"no system.inf", LegacyForm::MakeArchive({{"other.inf", plain, QordaArchive::encodingRaw}}),
         NFormResourceManager::NoSystemInfMessage(), false, false},
        {"no skin", LegacyForm::MakeArchive({{"system.inf", Text("<form/>"), QordaArchive::encodingRaw}}),
         NFormResourceManager::NoSkinMessage(), false, false},
        {"resources refused", LegacyForm::MakeArchive({{"system.inf", plain, QordaArchive::encodingRaw}}),
         NFormResourceManager::ResourcesFailedMessage(), true, false},
        {"styles refused", LegacyForm::MakeArchive({{"system.inf", plain, QordaArchive::encodingRaw}}),
         NFormResourceManager::StylesFailedMessage(), false, true},
        {"short system.inf", shortEntry, NFormResourceManager::NoSystemInfMessage(), false, false},
        {"huge system.inf", LegacyForm::MakeArchive({{"system.inf", Text(huge), QordaArchive::encodingRaw}}),
         NFormResourceManager::NoSystemInfMessage(), false, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // All cases share one manager, so both flags are set anew each time; a refusal left over
        // from the case before would hide the failure under test. Sharing also means that content
        // lost in one case fails the checks of the later ones.
        manager.m_bRefuseResources = c.refuseResources;
        manager.m_bRefuseStyles = c.refuseStyles;
        EXPECT_EQ(std::string(c.message), Message(Load(manager, c.archive)));
        EXPECT_EQ(3u, manager.GetResourceCount());
        EXPECT_EQ(2u, manager.GetStyleCount());
        EXPECT_EQ(2u, manager.GetPageCount());
        EXPECT_NE(nullptr, manager.GetPage(L"main"));
    }
    EXPECT_EQ(std::string(NFormResourceManager::NoArchiveMessage()),
              Message(manager.LoadFormResource(nullptr, nullptr)));
}

QMATest::Bytes SoundFile(uint32_t frames)
{
    // Both table builders run before WriteSoundFile, which produces sound data of the lapped
    // transform kind.
    qordaInitializeTransformTables();
    BuildDctTables();
    const QMASoundInfo info = QMATest::LappedInfo(kQMALappedTransform, kQMAHuffman, 1, 8);
    return QMATest::WriteSoundFile(info, QMATest::Signal(info, frames), 8192, 3, L"");
}

TEST(LegacyFormResourceManager, SoundModesByWayAndLength)
{
    // The two lengths sit on either side of the limit of the automatic mode: 99999 frames are
    // decoded at load, 100000 are streamed from memory.
    const Bytes shortSound = SoundFile(99999);
    const Bytes longSound = SoundFile(100000);
    RecordingManager manager;
    ASSERT_EQ(0, Load(manager,
                      LegacyForm::MakeArchive({{"system.inf",
                                                Text("<skin><resource><sound id=\"a\" src=\"s.qma\"/>"
                                                     "<sound id=\"b\" src=\"l.qma\" way=\"auto\"/>"
                                                     "<sound id=\"c\" src=\"s.qma\" way=\"dynamic\"/>"
                                                     "<sound id=\"d\" src=\"l.qma\" way=\"static\"/>"
                                                     "<sound id=\"e\" src=\"gone.qma\"/><sound id=\"f\" src=\"junk\"/>"
                                                     "</resource></skin>"),
                                                QordaArchive::encodingRaw},
                                               {"s.qma", shortSound, QordaArchive::encodingRaw},
                                               {"l.qma", longSound, QordaArchive::encodingRaw},
                                               {"junk", Text("no sound here"), QordaArchive::encodingRaw}})));
    // "a" has no way attribute and "b" says auto, and both go by length. "c" and "d" name the mode
    // that their length would not give, so the attribute must win over the length.
    const struct
    {
        const wchar_t *id;
        uint32_t mode;
    } expected[] = {{L"a", QMASoundStream::modeDecoded},
                    {L"b", QMASoundStream::modeStreamMemory},
                    {L"c", QMASoundStream::modeStreamMemory},
                    {L"d", QMASoundStream::modeDecoded}};
    for (const auto &e : expected)
    {
        QMASoundStream *p = dynamic_cast<QMASoundStream *>(manager.GetResource(e.id));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(e.mode, p->GetMode());
    }
    // Unlike an image, a sound that fails leaves no placeholder, so its id finds nothing.
    EXPECT_EQ(nullptr, manager.GetResource(L"e"));
    EXPECT_EQ(nullptr, manager.GetResource(L"f"));
    ASSERT_EQ(2u, manager.m_errors.size());
    EXPECT_EQ(System("sound タグ : gone.qma を開けませんでした。"), manager.m_errors[0]);
    EXPECT_EQ(System("sound タグ : junk を読み込めませんでした。"), manager.m_errors[1]);
}

TEST(LegacyFormResourceManager, ResourceReferences)
{
    NFormResourceManager manager;
    NGLAnimation *strip = new NGLAnimation;
    strip->CreateImage(0x4000001, 256, 16, 32, 0);
    NGLAnimation *big = new NGLAnimation;
    big->CreateImage(0x4000001, 400, 300, 32, 0);
    manager.AddResource(L"strip", strip);
    manager.AddResource(L"big", big);
    manager.AddResource(L"snd", new QMASoundStream);
    NGL_IMAGE_INFO view{};
    // The strip is 256 pixels wide, so a rectangle starting at 500 has nothing in common with it
    // and gives no image.
    EXPECT_EQ(nullptr, manager.GetResourceImage(L"strip:RECT(500,0,16,4)", &view));
    // The rectangle is cut to the image: 250 + 16 = 266 passes the width of 256, which leaves 256
    // - 250 = 6 columns. The height of 4 fits into 16 and stays.
    NGL_IMAGE_INFO *p = manager.GetResourceImage(L"strip:RECT(250,0,16,4)", &view);
    ASSERT_EQ(&view, p);
    EXPECT_EQ(6, view.width);
    EXPECT_EQ(4, view.height);
    p = manager.GetResourceImage(L"big:RECT(0,0,320,240)", &view);
    ASSERT_EQ(&view, p);
    EXPECT_EQ(320, view.width);
    EXPECT_EQ(240, view.height);
    // The view shares the pixels of the image instead of copying them, so it is usable only as
    // long as the image is.
    EXPECT_EQ(big->GetImageInfo()->pixels, view.pixels);
    // Text after the colon that does not start a RECT is ignored, and the result is the image's
    // own info, not the caller's view. Callers must therefore use the returned pointer.
    EXPECT_EQ(big->GetImageInfo(), manager.GetResourceImage(L"big:anything else", &view));
    EXPECT_EQ(big->GetImageInfo(), manager.GetResourceImage(L"  \tbig", &view));
    // Once RECT( is recognised, a wrong list of numbers is an error and does not fall back to the
    // whole image.
    EXPECT_EQ(nullptr, manager.GetResourceImage(L"big:RECT(0,0,320)", &view));
    EXPECT_EQ(nullptr, manager.GetResourceImage(L"snd", &view));
    EXPECT_EQ(nullptr, manager.GetResourceImage(L"nothing", &view));

    NSLObject *resource = nullptr;
    int32_t rect[4] = {};
    // Blanks around the numbers, a minus sign and hexadecimal are accepted, so 0x10 gives 16. The
    // values are stored as written, the -2 included; cutting to the image is not done at this
    // step.
    EXPECT_EQ(rect, manager.ParseResourceRef(L"big:RECT( 1 , -2,0x10,4 )", &resource, rect));
    EXPECT_EQ(big, resource);
    EXPECT_EQ(1, rect[0]);
    EXPECT_EQ(-2, rect[1]);
    EXPECT_EQ(16, rect[2]);
    EXPECT_EQ(4, rect[3]);
    // Lower-case rect is not the keyword, so there is no rectangle but the resource is still set,
    // which stands for the whole image.
    EXPECT_EQ(nullptr, manager.ParseResourceRef(L"big:rect(1,2,3,4)", &resource, rect));
    EXPECT_EQ(big, resource);
    EXPECT_EQ(nullptr, manager.ParseResourceRef(L"big:RECT(1,2,3,4", &resource, rect));
    // A missing closing bracket clears the resource too. A caller must look at both results, since
    // a null rectangle alone does not mean failure.
    EXPECT_EQ(nullptr, resource);
}

} // namespace
