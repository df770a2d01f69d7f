// Reader of sub-composition items: the input split at '|' into the values
// of four compositions c0 ... c3, each holding a "sub_composition" item (its
// referenced composition and time-map parameters), a "subcomp_instance"
// item (its path, count and switches), a space with a "space_referencer"
// (its path and bone) and a timeline whose one command may jump.  Names may
// point at the composition itself, at each other in loops, or at nothing.
// c0 is built and played 60 steps with a frame prepared every step; then
// the document is released.  Nothing may crash or hang, the positions stay
// finite, and every composition built from the document is deleted with it.
#include "fuzz_text_support.h"

#include "tests/support/threed_composer/composition_run.h"
#include "tests/support/threed_items/sub_composition_doubles.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using Fuzz::FromText;

namespace {

// The values of one composition, in input order.
const wchar_t *const kKeys[] = {
    L"ref_composition", L"timemap_method", L"timemap_loop", L"timemap_offset", L"timemap_frame",
    L"auto_stop",       L"pool_instance",  L"comp_visible", L"sub_comp",       L"recreate_limit",
    L"create",          L"ref_space",      L"target_bone",  L"jump",
};
// The array holds 14 keys, so one composition takes 14 values; with four compositions a full input
// is 56 values.
const size_t kPerComposition = sizeof(kKeys) / sizeof(kKeys[0]);
const size_t kCompositions = 4;

// Positions in kKeys, to be changed together with it. The First and End pairs are half-open: keys
// 0 to 7 go to the sub_composition item and 8 to 10 to the instance item.
enum
{
    keySubFirst = 0,
    keySubEnd = 8,
    keyInstanceFirst = 8,
    keyInstanceEnd = 11,
    keyRefSpace = 11,
    keyTargetBone = 12,
    keyJump = 13,
};

// An empty value gives no element at all, so an empty field stands for a parameter that is absent,
// not one that is present and blank.
std::wstring Parameter(const wchar_t *pwszKey, const std::wstring &strValue)
{
    if (strValue.empty())
        return L"";
    return std::wstring(L"<") + pwszKey + L" value=\"" + nolvix_test::ComposerAttributeText(strValue) + L"\"/>";
}

class SubCompositionItemsReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "sub_composition_items"; }
    uint32_t SeedNumber() const override { return 0x2391; }
    uint32_t ShortCount() const override { return 120; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Each first field names the next composition: c0 refers to c1, c1 to c2, c2 to c3, and c3
        // has an empty reference that ends the chain.
        seeds.push_back(Fuzz::MakeSeed("a chain", FromText("c1|frame|false|2|0|true|true|true|s|0|true|sp||jump 5|"
                                                           "c2|timer|true|0|0|true|false|true|s|2|true|\\sp||jump 30|"
                                                           "c3|timemap|false|0|12|false|true|false|s|1|false|s||jump 1|"
                                                           "|frame|false|0|0|true|true|true|s|0|true|||jump 0")));
        // c0 and c3 refer to themselves, c1 and c2 to each other. The offsets and frames include
        // 1e300, nan, inf and -1e9, which must not reach the position as a non-finite number.
        seeds.push_back(Fuzz::MakeSeed("loops and self",
                                       FromText("c0|frame|true|-5|0|true|true|true|s|5|true|sp|x|jump 10|"
                                                "c2|timer|true|1e300|nan|true|true|true|\\s|-1|true|sp|sp|jump 10|"
                                                "c1|timemap|true|0|-1e9|true|false|false|i|3|true|s\\sp||jump -1|"
                                                "c3|frame|false|inf|0|false|false|true|s|7|true|sp@x|sp|jump 1e9")));
        // The first 14 fields give c0 names and numbers that match nothing; the other compositions
        // have empty fields only, so their items carry no parameters and they get no timeline.
        seeds.push_back(
            Fuzz::MakeSeed("nothing named", FromText("nowhere|none|maybe|x|y|z|||missing|many|no|none|none|jump|"
                                                     "|||||||||||||||||||||||||||||||||||||||||")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        StartManager();
        const std::vector<std::wstring> values = Fuzz::SplitAtBars(input, kPerComposition * kCompositions);
        std::wstring strCompositions;
        for (size_t c = 0; c < kCompositions; ++c) {
            const auto value = [&](size_t k) {
                // Composition 2, key 13 is value 41. An input that ends early reads as empty from
                // there on, so a short mutant still makes four compositions.
                const size_t i = c * kPerComposition + k;
                return i < values.size() ? values[i] : std::wstring();
            };
            std::wstring strSub, strInstance;
            for (size_t k = keySubFirst; k < keySubEnd; ++k)
                strSub += Parameter(kKeys[k], value(k));
            for (size_t k = keyInstanceFirst; k < keyInstanceEnd; ++k)
                strInstance += Parameter(kKeys[k], value(k));
            const std::wstring strJump = value(keyJump);
            // Without a jump value the whole controller is left out. Otherwise the command sits at
            // frame 3, so a "jump 0" points back before the command itself.
            const std::wstring strTimeline =
                strJump.empty() ? L""
                                : L"<timeline_controller id=\"t\"><player_command value=\"\"><sequencer>"
                                  L"<keyframe frame=\"3\" value=\"" +
                                      nolvix_test::ComposerAttributeText(strJump) +
                                      L"\"/></sequencer></player_command></timeline_controller>";
            // The ids s, i, sp and r are fixed, so paths in the input such as "s", "\sp" or "s\sp"
            // have something to name.
            const std::wstring strChildren =
                nolvix_test::SubCompositionElement(L"s", strSub) + L"<subcomp_instance id=\"i\">" + strInstance +
                L"</subcomp_instance><space id=\"sp\"><controllers><space_referencer id=\"r\">" +
                Parameter(L"ref_space", value(keyRefSpace)) + Parameter(L"target_bone", value(keyTargetBone)) +
                L"</space_referencer></controllers><children/></space>";
            strCompositions += nolvix_test::CountedComposition(L"c" + std::to_wstring(c), 40, c == 2 ? 30 : 60,
                                                               strTimeline, strChildren);
        }
        // The tally outlives a single Read, and the early returns below skip its check, so it
        // starts from zero for each input.
        nolvix_test::SubCompositionTally() = nolvix_test::CompositionTally();
        {
            // The inner block ends the run, and the document with it, before the tally is
            // compared.
            nolvix_test::CompositionRun run(m_manager.get());
            // Only the values come from the input; the document around them is generated, so a
            // refusal is a failure for mutants as well as seeds.
            check.Expect(run.LoadText(nolvix_test::SceneDocument(strCompositions)) == 0,
                         "the generated document does not read");
            if (!run.Create(L"c0", 2)) {
                check.Fail(Fuzz::kindResult, "the composition is missing");
                return;
            }
            KovaraGL::K3DScene &scene = run.Scene();
            // The position is tested after each step, so the loop stops at the first bad one.
            for (int i = 0; i < 60; ++i) {
                run.Step(1);
                scene.PrepareFrame(nullptr, 1, 0);
                scene.EndFrame();
                if (!std::isfinite(run.Composition()->GetPosition())) {
                    check.Fail(Fuzz::kindResult, "the position is not finite");
                    return;
                }
            }
        }
        // The manager is still alive here, so an instance that it kept would count as not deleted.
        check.Expect(nolvix_test::SubCompositionTally().nCreated == nolvix_test::SubCompositionTally().nDeleted,
                     "a composition instance outlived its document");
    }

private:
    // Each Read calls this, but only the first call does the work. The counting controller is
    // registered before a document is loaded, because the tally depends on it.
    void StartManager()
    {
        if (m_manager != nullptr)
            return;
        m_manager = std::make_unique<KovaraGL::K3DCompositionManager>();
        m_manager->InitializeScripting(nullptr, nullptr, 0);
        nolvix_test::RegisterCountingController(*m_manager);
    }

    // Shared by all inputs of this reader. Each run borrows the raw pointer and ends within its
    // Read, so the manager outlives it.
    std::unique_ptr<KovaraGL::K3DCompositionManager> m_manager;
};

Fuzz::Registration<SubCompositionItemsReader> s_subCompositionItems;

} // namespace
