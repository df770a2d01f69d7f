// Form resource files through the legacy form resource manager
// (legacy_form_resource): LoadFormResource over a small form archive (its
// "system.inf", an image and an unreadable entry), mutated whole, and over
// mutated "system.inf" texts packed into an archive with the same entries.
// Every input loads or is refused with one of the manager's texts; a
// loaded manager holds what it registered and looks its pages up.
#include "fuzz_harness.h"

#include "base/ndescription.h"
#include "legacy/ui/nform_resource_manager.h"
#include "tests/support/legacy/form_archive_helpers.h"

#include <cstring>
#include <string>

namespace {

using LegacyForm::Bytes;

const char kSystemInf[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><skin><resource><image id=\"pic\" src=\"pic.qdi\"/>"
    "<image id=\"bad\" src=\"bad.qdi\"/><image id=\"none\" src=\"dir\\none.qdi\"/></resource>"
    "<declare_style><button id=\"ok\"><arrange align=\"center\"/></button><frame id=\"f\"/></declare_style>"
    "<window id=\"main\" bg=\"pic:RECT(0,0,4,2)\"><button id=\"b\" style=\"ok\"/></window><page id=\"p\"/></skin>";

// Input byte 0: 'A' for a whole archive, 'I' for a "system.inf" text.
Bytes Tagged(char tag, const Bytes &body)
{
    Bytes bytes(body.size() + 1);
    bytes[0] = static_cast<uint8_t>(tag);
    if (!body.empty())
        std::memcpy(bytes.data() + 1, body.data(), body.size());
    return bytes;
}

Bytes Archive(const Bytes &systemInf)
{
    static const Bytes picture = LegacyForm::QdiImage(6, 3, 7);
    return LegacyForm::MakeArchive({{"system.inf", systemInf, QordaArchive::encodingQordaCode},
                                    {"pic.qdi", picture, QordaArchive::encodingRaw},
                                    {"bad.qdi", LegacyForm::Text("?"), QordaArchive::encodingRaw}});
}

bool IsManagerText(NSLResult result)
{
    for (const char *text : {NFormResourceManager::NoArchiveMessage(), NFormResourceManager::NoSystemInfMessage(),
                             NFormResourceManager::NoSkinMessage(), NFormResourceManager::ResourcesFailedMessage(),
                             NFormResourceManager::StylesFailedMessage()})
        if (result == nslResultFromText(text))
            return true;
    return false;
}

class LegacyFormResourceReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "legacy_form_resource"; }
    uint32_t SeedNumber() const override { return 0x257F; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const Bytes text = LegacyForm::Text(kSystemInf);
        seeds.push_back(Fuzz::MakeSeed("form archive", Tagged('A', Archive(text))));
        seeds.push_back(Fuzz::MakeSeed("system.inf", Tagged('I', text)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (input.empty())
            return;
        Bytes body(input.size() - 1);
        if (!body.empty())
            std::memcpy(body.data(), input.data() + 1, body.size());
        const Bytes archive = input[0] == 'I' ? Archive(body) : body;
        if (archive.empty())
            return;
        LegacyQdiFile::ReadFile file(archive);
        NFormResourceManager manager;
        NDescription description;
        const NSLResult result = manager.LoadFormResource(&file.file, &description);
        if (check.Intact())
            check.Expect(result == 0, "LoadFormResource: seed refused");
        if (result != 0) {
            check.Expect(IsManagerText(result), "LoadFormResource: a result that is none of its texts");
            check.Expect(manager.GetPageCount() == 0, "LoadFormResource: pages registered by a refused file");
            return;
        }
        // Every image resource is an image, a placeholder at least.
        for (const wchar_t *id : {L"pic", L"bad", L"none"}) {
            NGL_IMAGE_INFO view{};
            if (manager.GetResource(id) != nullptr)
                check.Expect(manager.GetResourceImage(id, &view) != nullptr, "an image resource without an image");
        }
        if (NDescription *page = manager.GetPage(L"main")) {
            NGL_IMAGE_INFO view{};
            manager.GetResourceImage(page->GetAttribute(L"bg", L""), &view);
        }
        manager.GetStyle(L"ok");
    }
};

Fuzz::Registration<LegacyFormResourceReader> s_legacyFormResource;

} // namespace
