// Form pages built from mutated "system.inf" texts (legacy_form_page): the
// text is packed into a form archive with the images it names, loaded, and
// every page is built with InitPage and CreateChildren into a window-less
// sprite interface and deleted again.  No input may crash or hang the
// builder; one build makes at most the manager's limit of control sprites,
// and a page of the seed builds in full.
#include "fuzz_harness.h"

#include "base/ndescription.h"
#include "legacy/sprite/nsprite_interface.h"
#include "legacy/ui/nform_resource_manager.h"
#include "tests/support/legacy/form_archive_helpers.h"

#include <string>
#include <vector>

namespace {

using LegacyForm::Bytes;

const char kSystemInf[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><skin><resource>"
    "<image id=\"pic\" src=\"pic.qdi\"/><image id=\"th\" src=\"th.qdi\"/><image id=\"frm\" src=\"frm.qdi\"/>"
    "</resource><declare_style>"
    "<static_frame id=\"frame\"><image upper_left=\"frm\" upper=\"frm\" pane=\"frm\" under_right=\"frm\"/>"
    "</static_frame>"
    "<static_text id=\"label\"><arrange align=\"center\"/><shadow/><border/></static_text>"
    "<progress_bar id=\"prog\"><arrange/><frame left=\"frm\" right=\"frm\" way=\"frm\"/>"
    "<bar left=\"th\" right=\"th\" way=\"th\"/></progress_bar>"
    "<button id=\"ok\"><arrange type=\"button\"/><normal image=\"frm\"/><pushed image=\"pic:RECT(0,0,4,4)\"/>"
    "</button>"
    "<scroll_bar id=\"vsb\"><arrange type=\"vert\"/><up_button style=\"ok\"/><down_button style=\"ok\"/>"
    "<normal bar=\"th\" column=\"frm\" progress=\"frm\"/><focus bar=\"th\"/><tracking bar=\"th\"/>"
    "<disabled bar=\"th\"/></scroll_bar>"
    "<edit_text id=\"edit\"><frame left_image=\"frm\" right_image=\"frm\" text_way_image=\"frm\"/><caret/>"
    "</edit_text>"
    "<list_view id=\"list\"><normal/></list_view>"
    "<combo_list id=\"combo\"><edit_text style=\"edit\"/><drop_button style=\"ok\"/><list_view style=\"list\"/>"
    "<list_frame style=\"frame\"/><list_scroll style=\"vsb\"/></combo_list>"
    "</declare_style>"
    "<page id=\"main\" bg=\"pic:RECT(0,0,8,8)\"><image id=\"i\" rsrc=\"pic:RECT(2,2,4,4)\"/>"
    "<static_frame id=\"f\" style=\"frame\"/><static_text id=\"t\" style=\"label\" text=\"a\"/>"
    "<progress_bar id=\"p\" style=\"prog\"/><button id=\"b\" style=\"ok\" text=\"b\"/>"
    "<list_view id=\"l\" style=\"list\" width=\"20\" height=\"20\"/><scroll_bar id=\"l_VSB\" style=\"vsb\" "
    "width=\"40\"/><edit_text id=\"e\" style=\"edit\" text=\"x\"/><combo_list id=\"c\" style=\"combo\" "
    "width=\"30\" height=\"40\"/><object id=\"o\" style=\"sub\"/></page>"
    "<page id=\"sub\" width=\"4\" height=\"4\"><object style=\"sub\"/><object style=\"sub\"/></page>"
    "</skin>";

Bytes Archive(const Bytes &systemInf)
{
    static const Bytes picture = LegacyForm::QdiImage(16, 16, 7);
    static const Bytes thumb = LegacyForm::QdiImage(4, 6, 9);
    static const Bytes frame = LegacyForm::QdiImage(2, 2, 11);
    return LegacyForm::MakeArchive({{"system.inf", systemInf, QordaArchive::encodingRaw},
                                    {"pic.qdi", picture, QordaArchive::encodingRaw},
                                    {"th.qdi", thumb, QordaArchive::encodingRaw},
                                    {"frm.qdi", frame, QordaArchive::encodingRaw}});
}

// The control sprites a build made: the children of the page and of its
// nested pages (plain interfaces), their backgrounds left out.
size_t CountControls(NSpriteInterface &page)
{
    size_t n = 0;
    for (uint32_t i = 0; i < page.GetChildCount(); ++i) {
        NSpriteInterface *child = NSpriteInterface::AsInterface(page.GetChild(static_cast<int32_t>(i)));
        if (child == nullptr || child->GetName() == L"ID_BG")
            continue;
        ++n;
        if (child->GetRuntimeClass() == &NSpriteInterface::m_RuntimeClass)
            n += CountControls(*child);
    }
    return n;
}

class LegacyFormPageReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "legacy_form_page"; }
    uint32_t SeedNumber() const override { return 0x259F; }
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("system.inf", LegacyForm::Text(kSystemInf)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const Bytes archive = Archive(Bytes(input.begin(), input.end()));
        if (archive.empty())
            return;
        LegacyQdiFile::ReadFile file(archive);
        NFormResourceManager manager;
        NDescription description;
        if (manager.LoadFormResource(&file.file, &description) != 0)
            return;
        // The pages' ids, from the parsed text.
        std::vector<NWideString> ids;
        if (NDescription *skin = description.SearchContent(0, L"skin", nullptr))
            for (int32_t i = 0; i < skin->GetContentCount(); ++i)
                if (NDescription *child = skin->GetContentAt(i))
                    if (!child->IsTextNode() && !(child->GetTag() == L"resource") &&
                        !(child->GetTag() == L"declare_style"))
                        ids.push_back(child->GetAttribute(L"id", L""));
        for (const NWideString &id : ids) {
            NDescription *page = manager.GetPage(id);
            if (page == nullptr)
                continue;
            NSpriteInterface *root = new NSpriteInterface;
            if (manager.InitPage(root, page) == 0) {
                manager.CreateChildren(root, page);
                const size_t n = CountControls(*root);
                check.Expect(n <= static_cast<size_t>(NFormResourceManager::kMaxBuildSprites),
                             "CreateChildren: more sprites than one build may make");
                // The seed's main page: its ten controls, the nested
                // page's two self-naming objects filling the rest.
                if (check.Intact() && id == L"main")
                    check.Expect(n == static_cast<size_t>(NFormResourceManager::kMaxBuildSprites),
                                 "CreateChildren: the seed's page not built in full");
            } else
                check.Expect(!check.Intact(), "InitPage: the seed's page refused");
            delete root;
        }
    }
};

Fuzz::Registration<LegacyFormPageReader> s_legacyFormPage;

} // namespace
