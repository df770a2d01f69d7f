// Reader of application profiles: mutated profile files loaded as the
// standard application loads them, the loaded document saved again and
// reloaded, which must give the same document.
#include "fuzz_harness.h"

#include "apps/kgl_app_profile.h"
#include "codec/kgl_simple_crypt32_context.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_smart_buffer.h"

#include <string>

namespace {

// Feeds input bytes to the profile loader and judges the outcome by a round trip: a document that
// loads is saved, the saved bytes are loaded into a second profile, and the two are compared as
// text. Load, Saved and Text carry those steps for Read, and MakeSeeds also uses Saved to write
// its starting documents. Reading and writing share one password, so a saved profile can be read
// back.
const wchar_t kPassword[] = L"fuzz 鍵";

// Gives the same multiplier on every call, so that it brings no run-to-run difference into the
// seed bytes.
bool FixedMultiplier(uint32_t *pValue)
{
    *pValue = 0x10203041u;
    return true;
}

Fuzz::Bytes Saved(KovaraGL::KGLAppProfile &profile)
{
    KSystem::KSmartBuffer buffer;
    Fuzz::Bytes bytes;
    // A failed write gives empty bytes, which Read reports as a profile that could not be saved.
    if (profile.WriteProfileStream(buffer, kPassword) != 0)
        return bytes;
    bytes.resize(static_cast<size_t>(buffer.GetLength()));
    buffer.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

int Load(KovaraGL::KGLAppProfile &profile, const Fuzz::Bytes &bytes)
{
    KSystem::KMemoryReferenceFile file;
    file.AttachMemory(const_cast<uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    return profile.ReadProfileStream(file, kPassword);
}

// The document's text as the writer gives it (empty when it fails).
std::wstring Text(KovaraGL::KGLAppProfile &profile)
{
    KSystem::KString str;
    if (profile.ToString(str) != 0 || str.GetBuffer() == nullptr)
        return std::wstring();
    return str.GetBuffer();
}

class AppProfileReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "app_profiles"; }
    uint32_t SeedNumber() const override { return 0xA9F1; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const Qorda::KGLSimpleCrypt32Context::MultiplierHook pfnOld =
            Qorda::KGLSimpleCrypt32Context::SetMultiplierHook(FixedMultiplier);
        for (int n = 0; n < 3; ++n) {
            KovaraGL::KGLAppProfile profile;
            profile.CreateProfile(L"seed.profile");
            profile.GetNode(L"game\\options")->SetAttrInteger(L"volume", 80);
            profile.GetNode(L"game\\progress")->SetAttribute(L"name", L"セーブ <1>");
            // The seeds grow with n: 0, 30 and 60 item nodes, the last of them i59 with the value
            // 59 * 31 = 1829, or 725 in hexadecimal.
            for (int i = 0; i < n * 30; ++i)
                profile.GetNode((L"items\\i" + std::to_wstring(i)).c_str())->SetAttrHexInteger(L"v", i * 31);
            Fuzz::Seed seed = Fuzz::MakeSeed("profile " + std::to_string(n), Saved(profile));
            seed.fields = {0, 4};
            seed.boundaries = {8};
            seeds.push_back(seed);
        }
        // The former hook goes back here, so the fixed multiplier does not reach saves made after
        // the seeds.
        Qorda::KGLSimpleCrypt32Context::SetMultiplierHook(pfnOld);
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::KGLAppProfile profile;
        const int nResult = Load(profile, input);
        check.Expect(nResult == 0 || !check.Intact(), "seed refused");
        if (nResult != 0) {
            check.Expect(profile.GetRoot() == nullptr, "a root after a failed load");
            return;
        }
        check.Expect(profile.GetRoot() != nullptr, "no root after a load");
        const Fuzz::Bytes saved = Saved(profile);
        check.Expect(!saved.empty(), "a loaded profile could not be saved");
        KovaraGL::KGLAppProfile again;
        check.Expect(Load(again, saved) == 0, "a saved profile does not load");
        // Text is compared rather than bytes, since a mutated input can differ from what the
        // writer gives for the same document.
        check.Expect(Text(again) == Text(profile), "the reloaded document differs");
    }
};

Fuzz::Registration<AppProfileReader> s_appProfiles;

} // namespace
