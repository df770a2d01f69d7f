// Reader of timeline commands: the input split at '|' into the keys of a
// timeline controller on a composition, a piece starting with '@' a
// `time_label` key and every other one a `player_command` script, each at a
// frame of its place.  Conditions and `let` texts outside a small set of
// safe scripts keep only their characters that are not letters, so that
// random bytes reach the compiler but never name a loop or a function.  The
// composition is played 60 steps: nothing may crash or hang, the position
// stays finite, and a controller that still waits does so on a condition
// that holds.
#include "fuzz_text_support.h"

#include "common/kovara/ksys_parser_error.h"
#include "tests/support/threed_composer/composition_run.h"
#include "threed/items/k3d_composition_player_controller.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <cmath>
#include <memory>
#include <string>

using Fuzz::FromText;
using KovaraGL::K3DCompositionPlayerController;

namespace {

// A script must equal one of these entirely, apart from blanks at its ends. The names flag and
// tick are the ones StartMachine defines.
const wchar_t *const kSafeScripts[] = {L"flag",        L"!flag",        L"tick()",       L"true",           L"false",
                                       L"flag = true", L"flag = false", L"flag = !flag", L"tick() && flag", L"("};

// Stands behind tick() in scripts, so a condition such as "jump a if tick()" holds whenever it is
// evaluated.
Velnor::VNObject *TrueNative(Velnor::VNContext *pContext, uint32_t, Velnor::VNObject *, Velnor::VNObject **, uint32_t)
{
    return pContext->NewBoolean(true);
}

// Strips control characters as well as spaces. For an all-blank text the first loop reaches the
// end, the second does not run, and the result is empty.
std::wstring Trimmed(const std::wstring &str)
{
    size_t a = 0, b = str.size();
    while (a < b && str[a] <= L' ')
        ++a;
    while (b > a && str[b - 1] <= L' ')
        --b;
    return str.substr(a, b - a);
}

// A script text as it may run: one of the safe set, else its non-letters.
std::wstring SafeScript(const std::wstring &strText)
{
    const std::wstring strTrimmed = Trimmed(strText);
    for (const wchar_t *pwszSafe : kSafeScripts)
        if (strTrimmed == pwszSafe)
            return strText;
    // Digits, blanks and operators survive, so "(1 + 2) * 3" passes unchanged while "while(1)"
    // becomes "(1)". Dropping the underscore and everything from 0x80 up removes other characters
    // that names could be built from.
    std::wstring str;
    for (wchar_t c : strText)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' || c >= 0x80))
            str += c;
    return str;
}

// Every line's text after "if " or "let " made safe.
std::wstring SafeCommands(const std::wstring &strScript)
{
    std::wstring strOut;
    size_t at = 0;
    // The <= gives an empty script, or the empty line after a final break, one pass of its own.
    // The loop still ends, because at moves beyond the size once no break is left.
    while (at <= strScript.size()) {
        size_t end = strScript.find_first_of(L"\r\n", at);
        if (end == std::wstring::npos)
            end = strScript.size();
        std::wstring strLine = strScript.substr(at, end - at);
        size_t cut = strLine.find(L"if ");
        const size_t let = strLine.find(L"let ");
        size_t nKeyword = 3;
        // The earlier keyword wins, and everything after it is one script. In "jump a if tick()"
        // the cut is at 7, so "jump a if " is kept and "tick()" is judged.
        if (let != std::wstring::npos && (cut == std::wstring::npos || let < cut)) {
            cut = let;
            nKeyword = 4;
        }
        if (cut != std::wstring::npos)
            strLine = strLine.substr(0, cut + nKeyword) + SafeScript(strLine.substr(cut + nKeyword));
        strOut += strLine;
        // Copies the break itself, so a CR LF pair comes through intact as two breaks around an
        // empty line.
        if (end < strScript.size())
            strOut += strScript[end];
        at = end + 1;
    }
    return strOut;
}

class TimelineCommandsReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "timeline_commands"; }
    uint32_t SeedNumber() const override { return 0x236C; }
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(
            Fuzz::MakeSeed("labels and jumps", FromText("@a|@b|jump b|pause if flag\nlet flag = true|jump a if tick()|"
                                                        "let flag = false\njump 12 if false|pause|jump nowhere")));
        // Covers broken conditions, keywords with nothing after them, and jump targets such as
        // 1e999, which exceeds the range of a double and so tests the finite position check.
        seeds.push_back(Fuzz::MakeSeed(
            "conditions", FromText("pause if !flag|let flag = !flag\r\npause if (\r\njump 3 if )|  pause if tick() && "
                                   "flag|let (1 + 2) * 3\rjump -4.5e1|@|jump|let|if|pause if|jump 1e999|jump -1e999")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        StartMachine();
        Velnor::VNVirtualMachine *pMachine = m_manager->GetScriptMachine();
        Velnor::VNContext *pContext = m_manager->GetScriptContext();
        // The machine outlives each input, so a flag set by an earlier input's let command must be
        // put back to false, or results would depend on the order of inputs.
        pContext->ReleaseObject(pMachine->SetMember(pContext, L"flag", pContext->NewBoolean(false)));
        // Clears what earlier work left behind, so that the exception check at the end speaks only
        // for this input.
        pContext->ClearException();

        std::wstring strLabels, strCommands;
        std::wstring strPiece;
        int nPiece = 0;
        auto flush = [&]() {
            // Pieces 0, 1 and 2 land on frames 1, 8 and 15, piece 7 on 50 and piece 8 on 7. Frames
            // stay within 1 to 50 and repeat only after 50 pieces. Labels and commands share the
            // count, so a key's frame depends on all pieces before it.
            const int nFrame = 1 + (nPiece * 7) % 50;
            const std::wstring strKey = L"<keyframe frame=\"" + std::to_wstring(nFrame) + L"\" value=\"";
            if (!strPiece.empty() && strPiece[0] == L'@')
                strLabels += strKey + nolvix_test::ComposerAttributeText(strPiece.substr(1)) + L"\"/>";
            else
                strCommands += strKey + nolvix_test::ComposerAttributeText(SafeCommands(strPiece)) + L"\"/>";
            strPiece.clear();
            ++nPiece;
        };
        for (uint8_t b : input) {
            if (b == '|')
                flush();
            else
                strPiece += (wchar_t)b;
        }
        // The last piece has no separator after it. An empty input therefore still yields one
        // empty command.
        flush();
        const std::wstring strDocument =
            L"<scene><compositions><composition id=\"main\" total_frames=\"200\" frames_per_sec=\"60\" "
            L"frame_scale=\"1\"><space id=\"\"><controllers><timeline_controller id=\"t\"><time_label "
            L"value=\"\"><sequencer>" +
            strLabels + L"</sequencer></time_label><player_command value=\"\"><sequencer>" + strCommands +
            L"</sequencer></player_command></timeline_controller></controllers></space></composition>"
            L"</compositions></scene>";

        nolvix_test::CompositionRun run(m_manager.get());
        check.Expect(run.LoadText(strDocument) == 0, "the generated document does not read");
        if (!run.Create(L"main")) {
            check.Fail(Fuzz::kindResult, "the composition is missing");
            return;
        }
        KovaraGL::K3DSceneComposer::Controller *pController = run.Composition()->FindController(L"t");
        // The cast goes through the runtime class, so a controller of another type gives null.
        // That is reported, and the later use of the pointer is guarded.
        K3DCompositionPlayerController *pTimeline =
            pController != nullptr ? static_cast<K3DCompositionPlayerController *>(
                                         pController->DynamicCast(&K3DCompositionPlayerController::m_RuntimeClass))
                                   : nullptr;
        check.Expect(pTimeline != nullptr, "the timeline controller is missing");
        for (int i = 0; i < 60; ++i) {
            run.Step(1);
            if (!std::isfinite(run.Composition()->GetPosition())) {
                check.Fail(Fuzz::kindResult, "the position is not finite");
                return;
            }
        }
        // Evaluating the condition runs script code, so this stays before the exception check,
        // which then covers it too.
        if (pTimeline != nullptr && pTimeline->IsWaiting())
            check.Expect(pTimeline->EvaluateCondition(), "a pause waits on a condition that does not hold");
        check.Expect(!pContext->HasException(), "an exception is left pending");
    }

private:
    // Builds the manager on the first input and returns at once afterwards. Scripting must be
    // initialized before the context is fetched, and tick and flag must be defined before any
    // composition's scripts use them.
    void StartMachine()
    {
        if (m_manager != nullptr)
            return;
        m_manager = std::make_unique<KovaraGL::K3DCompositionManager>();
        m_manager->InitializeScripting(nullptr, nullptr, 0);
        Velnor::VNContext *pContext = m_manager->GetScriptContext();
        KSystem::KParserErrorTracer tracer;
        m_manager->GetScriptMachine()->DefineNativeFunction(pContext, &tracer, L"tick", nullptr, L"", &TrueNative);
        pContext->ReleaseObject(
            m_manager->GetScriptMachine()->DefineMember(pContext, L"flag", pContext->NewBoolean(false)));
    }

    // Kept between inputs to avoid setting up the script machine each time; Read resets the flag
    // and the pending exception for that reason.
    std::unique_ptr<KovaraGL::K3DCompositionManager> m_manager;
};

Fuzz::Registration<TimelineCommandsReader> s_timelineCommands;

} // namespace
