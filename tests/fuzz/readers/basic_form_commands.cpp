// The basic form's reader of command parameter texts: the attribute list
// an item's command carries ("code", "priority", "overwitable").  Any text
// gives exactly one command to the host sprite under the item's name, with
// the values the seeds set when they are intact.
#include "fuzz_harness.h"

#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <cstring>
#include <string>

using namespace KovaraGL;

namespace {

class CommandHost : public KGLSprite
{
public:
    bool NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                       int32_t bOverwritable) override
    {
        ++m_nCommands;
        m_bNamed = pwszCommand != nullptr && std::wstring(pwszCommand) == L"item";
        m_nParam = nParam;
        m_nCode = nCode;
        m_nPriority = nPriority;
        m_bOverwritable = bOverwritable;
        return true;
    }
    int m_nCommands = 0;
    bool m_bNamed = false;
    int64_t m_nParam = 0;
    int64_t m_nCode = 0;
    int32_t m_nPriority = 0;
    int32_t m_bOverwritable = 0;
};

class BasicFormCommandReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "basic-form command texts"; }
    uint32_t SeedNumber() const override { return 0xF0C1; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (const char *pszSeed : {"code=\"5\" priority=\"2\" overwitable=\"true\"", "code='5' priority='2'"}) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(pszSeed);
            seeds.push_back(Fuzz::MakeSeed(pszSeed, Fuzz::Bytes(p, p + std::strlen(pszSeed))));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Each byte one code unit; a zero byte would end the text early, so
        // it stands for a space.
        std::wstring text;
        for (uint8_t b : input)
            text.push_back(b != 0 ? (wchar_t)b : L' ');
        CommandHost host;
        KGLBasicForm form;
        form.SetHostSprite(&host);
        auto *pItem = new KGLBasicForm::Item;
        form.AddItem(pItem, L"item");
        const bool bDelivered = form.NotifyCommand(pItem, -7, text.c_str());
        check.Expect(bDelivered && host.m_nCommands == 1 && host.m_bNamed && host.m_nParam == -7,
                     "the command did not reach the host once under the item's name");
        if (check.Intact()) {
            check.Expect(host.m_nCode == 5 && host.m_nPriority == 2, "the seed's code and priority were lost");
            check.Expect(host.m_bOverwritable == (text.find(L"overwitable") != std::wstring::npos ? 1 : 0),
                         "the seed's overwrite flag was lost");
        }
    }
};

Fuzz::Registration<BasicFormCommandReader> s_basicFormCommands;

} // namespace
