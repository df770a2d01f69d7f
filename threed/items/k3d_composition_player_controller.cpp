// The timeline controller: labels, and the command scripts it runs when
// playback reaches them.
#include "threed/items/k3d_composition_player_controller.h"

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"
#include "threed/composer/k3d_composition.h"

#include <cmath>

// Runs small command scripts line by line from the timeline hooks. SetParameterString queues the
// text, LateAdvance starts it, and RunCommands hands each line to its command until a pause or a
// taken jump stops it. Advance watches the condition of a conditional pause and resumes playback
// and script once it no longer holds. Progress is simply the index of m_parser, which reads
// m_strCommands in place, so the two must change together. The if clauses and let share one
// compiled expression; it survives a wait because no lines run while m_bWaiting is set.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCompositionPlayerController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DSceneComposer::Composition Composition;

const Desc kPlayerParameters[] = {
    {L"time_label", K3DSceneComposer::typeCommand, 0, L"時間ラベル", L"タイムライン上に名前を付けます", 0, 0.0, 1.0},
    {L"player_command", K3DSceneComposer::typeCommand, 4, L"制御コマンド",
     L"pause [if <条件式>]\njump {<フレーム数> | <ラベル名>} [if <条件式>]\nlet <式>", 0, 0.0, 1.0},
};

const char kWho[] = "timeline_controller";

// The first word of a line parser: from the first non-space to the next
// space; empty when the line has none.
KSystem::KString NextWord(KSystem::KStringParser &line)
{
    KSystem::KString strWord;
    if (!line.PassSpace())
        return strWord;
    // The parser is left just behind the word, so the next call or ParseIfClause goes on from
    // there: "jump 120 if a" yields "jump", then "120", and leaves the clause.
    const uint32_t nStart = line.GetIndex();
    line.PassString();
    return line.SubString((int)nStart, (int)(line.GetIndex() - nStart));
}

} // namespace

K3DCompositionPlayerController::K3DCompositionPlayerController() : Controller(L"timeline_controller")
{
    Construct();
}

K3DCompositionPlayerController::K3DCompositionPlayerController(const wchar_t *pwszTypeWord) : Controller(pwszTypeWord)
{
    Construct();
}

void K3DCompositionPlayerController::Construct()
{
    m_bWaiting = false;
    m_bHeldByPause = false;
    m_nCondition = conditionNone;
    m_nRefusals = 0;
    // Both constructors come through here; the table order has to match paramTimeLabel and
    // paramPlayerCommand.
    for (const Desc &desc : kPlayerParameters)
        AddParameter(desc);
}

K3DCompositionPlayerController::~K3DCompositionPlayerController()
{
    // The parser reads the command text in place.
    m_parser.ReleaseString();
}

NSLObject *K3DCompositionPlayerController::CreateObject()
{
    return new K3DCompositionPlayerController();
}

K3DSceneComposer::ItemSerializer *K3DCompositionPlayerController::GetOwnerItem() const
{
    return K3DItemExpression::OwnerOf(this);
}

// Parameters ------------------------------------------------------------------------------

const wchar_t *K3DCompositionPlayerController::GetParameterString(int nIndex)
{
    if (nIndex == paramTimeLabel)
        return ComposerText(m_strLabel);
    // Lines already run are still part of this text, since running them moves only the parser's
    // index.
    if (nIndex == paramPlayerCommand)
        return ComposerText(m_strCommands);
    return nullptr;
}

void K3DCompositionPlayerController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramTimeLabel)
    {
        m_strLabel = pwszText != nullptr ? pwszText : L"";
        return;
    }
    // An empty or null script is ignored and leaves pending lines alone, whereas a null label
    // above clears the label.
    if (nIndex != paramPlayerCommand || pwszText == nullptr || pwszText[0] == 0)
        return;
    // A script arriving while an earlier one still has lines runs after
    // their unread rest.
    KSystem::KString strCommands;
    if (HasPendingCommands())
    {
        // With "jump 30" still unread, a new "let a" gives "jump 30", then "let a". The rest is
        // copied out before the parser lets go of the old text.
        strCommands = m_parser.SubString((int)m_parser.GetIndex());
        strCommands += L"\n";
        strCommands += pwszText;
    }
    else
        strCommands = pwszText;
    // The parser has to be released before m_strCommands is replaced, or it would go on reading
    // text that is gone.
    m_parser.ReleaseString();
    m_strCommands = strCommands;
    m_parser.AttachString(m_strCommands);
}

bool K3DCompositionPlayerController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramPlayerCommand)
        return false;
    options.Add(new KSystem::KString(L"pause"));
    K3DSceneComposer::Sequencer *pSequencer = GetSequencer(paramTimeLabel);
    // Labels can be listed only from a command sequencer; with any other kind, or none, "pause" is
    // the sole suggestion.
    if (pSequencer == nullptr || !pSequencer->IsKindOf(&K3DSceneComposer::CommandSequencer::m_RuntimeClass))
        return true;
    const int nKeys = pSequencer->GetKeyframeCount();
    for (int i = 0; i < nKeys; ++i)
    {
        KSystem::KString *pOption = new KSystem::KString(L"jump ");
        const wchar_t *pwszLabel = pSequencer->GetParameterString(i);
        if (pwszLabel != nullptr)
            *pOption += pwszLabel;
        options.Add(pOption);
    }
    return true;
}

// Gives the frame of the first key with this label, so of duplicates the earliest key in the
// sequencer wins. Frame 0 is a valid result, which is why success is reported through fFound.
int32_t K3DCompositionPlayerController::FindLabelFrame(const wchar_t *pwszLabel, bool &fFound)
{
    fFound = false;
    K3DSceneComposer::Sequencer *pSequencer = GetSequencer(paramTimeLabel);
    if (pSequencer == nullptr || !pSequencer->IsKindOf(&K3DSceneComposer::CommandSequencer::m_RuntimeClass))
        return 0;
    const wchar_t *pwszWanted = pwszLabel != nullptr ? pwszLabel : L"";
    const int nKeys = pSequencer->GetKeyframeCount();
    for (int i = 0; i < nKeys; ++i)
    {
        const wchar_t *pwszKey = pSequencer->GetParameterString(i);
        // A key without text counts as an empty label and matches an empty or null request.
        const bool fMatch = pwszKey != nullptr ? wcscmp(pwszKey, pwszWanted) == 0 : pwszWanted[0] == 0;
        K3DSceneComposer::KeyframeRecord record{};
        // A matching key whose record cannot be read is passed over, and the search goes on.
        if (fMatch && pSequencer->GetKeyframe(i, record))
        {
            fFound = true;
            return record.m_nFrame;
        }
    }
    return 0;
}

// Conditions -------------------------------------------------------------------------------

bool K3DCompositionPlayerController::ParseIfClause(Composition *pComposition, KSystem::KStringParser &line)
{
    if (!line.HasToComeToken(L"if"))
    {
        // Resets what an earlier line left behind, so a command without a clause is not judged by
        // an old condition.
        m_nCondition = conditionNone;
        return false;
    }
    KSystem::KString strCondition = line.SubString((int)line.GetIndex());
    CompileCondition(pComposition, ComposerText(strCondition));
    return true;
}

void K3DCompositionPlayerController::CompileCondition(Composition *pComposition, const wchar_t *pwszText)
{
    // A condition that cannot be compiled here, or does not compile, holds
    // nothing: it must not pass for true.
    m_nCondition = conditionFailed;
    K3DSceneComposer::ItemSerializer *pOwner = GetOwnerItem();
    // A controller without an owning item compiles in the scope of the composition instead.
    if (pOwner == nullptr)
        pOwner = pComposition;
    Velnor::VNVirtualMachine *pMachine = nullptr;
    const int nScope = K3DItemExpression::FindMachine(pOwner, pMachine);
    if (nScope != K3DItemExpression::scopeReady)
    {
        K3DItemExpression::ReportRefusal(m_nRefusals, nScope, kWho);
        return;
    }
    if (m_expression.Compile(pMachine, pwszText, pOwner->GetCompositionHost()) == 0)
        m_nCondition = conditionReady;
}

// No condition counts as true, a failed one as false. A broken clause therefore neither pauses nor
// jumps, and the script goes on with its next line.
bool K3DCompositionPlayerController::EvaluateCondition()
{
    if (m_nCondition == conditionNone)
        return true;
    if (m_nCondition != conditionReady || !m_expression.IsCompiled())
        return false;
    K3DSceneComposer::ItemSerializer *pOwner = GetOwnerItem();
    return m_expression.RunAsBoolean(pOwner != nullptr ? pOwner->GetCompositionHost() : nullptr);
}

// Commands ---------------------------------------------------------------------------------

void K3DCompositionPlayerController::DropPendingCommands()
{
    // Moves only the index to the end; the text stays readable as the parameter.
    m_parser.SeekIndex(m_parser.GetLength());
}

bool K3DCompositionPlayerController::RunPause(Composition *pComposition, KSystem::KStringParser &line)
{
    if (!ParseIfClause(pComposition, line))
    {
        if (pComposition != nullptr)
            pComposition->Pause();
        // Tells LateAdvance to hold back the remaining lines while the composition stands still.
        m_bHeldByPause = true;
        return true;
    }
    if (!EvaluateCondition())
        return false;
    m_nFlags |= flagWaiting;
    // The condition is kept as the reason to wait: after "pause if a < 5", Advance resumes on the
    // first step where a has reached 5.
    m_bWaiting = true;
    if (pComposition != nullptr)
        pComposition->Pause();
    return true;
}

bool K3DCompositionPlayerController::RunJump(Composition *pComposition, KSystem::KStringParser &line)
{
    KSystem::KString strTarget = NextWord(line);
    bool fFound = false;
    const int32_t nLabelFrame = FindLabelFrame(ComposerText(strTarget), fFound);
    // Labels come before numbers: with a label "120" on frame 40, "jump 120" goes to frame 40, and
    // without it to frame 120.
    double target = fFound ? (double)nLabelFrame : strTarget.AsNumber();
    // A number beyond the real range reads as an infinity, which would
    // leave the composition at no frame: it goes to frame 0 like a target
    // that is no number at all.
    if (!std::isfinite(target))
        target = 0.0;
    // The clause is parsed only after the target word, because it is expected at the line's
    // current index. A jump whose condition fails leaves the following lines pending.
    if (ParseIfClause(pComposition, line) && !EvaluateCondition())
        return false;
    // Lines behind a taken jump never run. They are dropped before the jump, so that a script set
    // during it would not be appended to them.
    DropPendingCommands();
    if (pComposition != nullptr)
        pComposition->Jump(target);
    return true;
}

void K3DCompositionPlayerController::RunLet(Composition *pComposition, KSystem::KStringParser &line)
{
    KSystem::KString strExpression = line.SubString((int)line.GetIndex());
    CompileCondition(pComposition, ComposerText(strExpression));
    // Evaluated only for its effect on the script's variables; the result is unused, and an
    // expression that did not compile is skipped.
    if (m_nCondition == conditionReady)
        (void)EvaluateCondition();
}

// Returns true when a pause stopped the script with its later lines still unread, and false after
// a taken jump or at the end. Lines with an unknown first word, or none, are skipped.
bool K3DCompositionPlayerController::RunCommands(Composition *pComposition)
{
    while (HasPendingCommands())
    {
        // Declared before the line parser so that it is destroyed after it, as the parser is
        // attached to this text.
        KSystem::KString strLine;
        m_parser.GetLine(strLine);
        KSystem::KStringParser line;
        line.AttachString(strLine);
        const KSystem::KString strWord = NextWord(line);
        if (strWord == L"pause")
        {
            if (RunPause(pComposition, line))
                return true;
        }
        else if (strWord == L"jump")
        {
            if (RunJump(pComposition, line))
                return false;
        }
        else if (strWord == L"let")
            RunLet(pComposition, line);
    }
    return false;
}

// Hooks ------------------------------------------------------------------------------------

void K3DCompositionPlayerController::Advance(K3DScene *, K3DSceneComposer::ItemSerializer *pSerializer, int32_t)
{
    if (m_bWaiting && !EvaluateCondition())
    {
        Composition *pComposition = pSerializer != nullptr ? pSerializer->GetComposition() : nullptr;
        // Cleared before the script continues, because a further conditional pause in the
        // following lines may set it again.
        m_bWaiting = false;
        if (pComposition != nullptr)
        {
            // Playback starts before the remaining lines run; the other way round, a pause among
            // them would be undone at once.
            pComposition->Play();
            RunCommands(pComposition);
        }
    }
    // Tested afresh, since RunCommands may just have begun a new wait, whose flag has to stay.
    if (!m_bWaiting)
        m_nFlags &= ~(uint32_t)flagWaiting;
}

void K3DCompositionPlayerController::LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double, int nMode)
{
    // A jump or the initial step cancels a wait without evaluating its condition; lines still
    // unread can then run further down in this same call.
    if (nMode == Composition::modeJump || nMode == Composition::modeInitial)
    {
        m_bWaiting = false;
        m_nFlags &= ~(uint32_t)flagWaiting;
    }
    if (!HasPendingCommands() || m_bWaiting)
        return;
    Composition *pComposition = pSerializer != nullptr ? pSerializer->GetComposition() : nullptr;
    if (pComposition == nullptr || pComposition->IsTimelineDisabled())
    {
        // Discarded, not postponed, so that they do not run late once a timeline is available
        // again.
        DropPendingCommands();
        return;
    }
    // A paused composition refreshes its frame every step without moving:
    // the lines after this controller's own pause wait until the position
    // moves again.  Scripts of other controllers still run meanwhile.
    if (m_bHeldByPause && nMode == Composition::modeRefresh && pComposition->IsPaused())
        return;
    // Cleared before the run, since a pause among the next lines sets it anew.
    m_bHeldByPause = false;
    RunCommands(pComposition);
}

} // namespace KovaraGL
