// KovaraGL::K3DCompositionPlayerController: the "timeline_controller" of
// a composition.  Its two keyframed text parameters name frames of the
// timeline (`time_label`) and carry command scripts (`player_command`) that
// the composition's sequencer hands over when playback reaches their keys.
// A script is read line by line:
//
//   pause [if <condition>]            pause; with a condition, wait while
//                                     it holds
//   jump {<frame> | <label>} [if <condition>]
//   let <expression>                  evaluate for its effect
//
// Conditions and expressions are script texts run in the composition
// manager's machine.  A condition that does not compile counts as false
// (its error goes to the composition's host), and texts of a document of
// untrusted origin never run.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_string_parser.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/items/k3d_item_expression.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DCompositionPlayerController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCompositionPlayerController)

public:
    enum : int
    {
        paramTimeLabel = 0,
        paramPlayerCommand = 1,
    };
    enum : uint32_t
    {
        // Set while a conditional pause holds the composition.
        flagWaiting = 0x20,
    };

    K3DCompositionPlayerController();
    explicit K3DCompositionPlayerController(const wchar_t *pwszTypeWord);
    ~K3DCompositionPlayerController() override;

    static NSLObject *CreateObject();

    // 0 the label text, 1 the commands not yet run; null otherwise.
    const wchar_t *GetParameterString(int nIndex) override;
    // 0 replaces the label text; 1 queues a script (null or empty: nothing).
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    // For 1: "pause", then "jump <label>" for each `time_label` key.
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    void LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double frame, int nMode) override;

    // Runs pending lines; true when it stopped at a pause.
    bool RunCommands(K3DSceneComposer::Composition *pComposition);
    // The frame of the first `time_label` key whose text is the label.
    int32_t FindLabelFrame(const wchar_t *pwszLabel, bool &fFound);
    // An "if" clause next on the line: its condition compiled, true.
    // Otherwise no condition is kept and the answer is false.
    bool ParseIfClause(K3DSceneComposer::Composition *pComposition, KSystem::KStringParser &line);
    void CompileCondition(K3DSceneComposer::Composition *pComposition, const wchar_t *pwszText);
    // The compiled condition's boolean; false for one that failed to
    // compile or could not be compiled here, true when none was kept.
    bool EvaluateCondition();

    bool IsWaiting() const { return m_bWaiting; }
    bool HasPendingCommands() const { return m_parser.GetIndex() < m_parser.GetLength(); }

private:
    void Construct();
    K3DSceneComposer::ItemSerializer *GetOwnerItem() const;
    void DropPendingCommands();
    bool RunPause(K3DSceneComposer::Composition *pComposition, KSystem::KStringParser &line);
    bool RunJump(K3DSceneComposer::Composition *pComposition, KSystem::KStringParser &line);
    void RunLet(K3DSceneComposer::Composition *pComposition, KSystem::KStringParser &line);

    // The state of the condition last parsed.
    enum : uint8_t
    {
        conditionNone = 0,
        conditionReady = 1,
        conditionFailed = 2,
    };

    KSystem::KString m_strLabel;
    KSystem::KString m_strCommands;
    KSystem::KStringParser m_parser;
    bool m_bWaiting;
    // A plain pause of this controller holds the rest of its script.
    bool m_bHeldByPause;
    uint8_t m_nCondition;
    K3DItemExpression m_expression;
    // The reasons for refusing to run scripts, each reported once.
    uint32_t m_nRefusals;
};

} // namespace KovaraGL
