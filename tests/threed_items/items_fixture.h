// What the composer items' tests share: a manager with its script machine
// and two test natives, note (appends the texts of its arguments to a log)
// and tick (counts its calls and answers true), documents of one
// composition "main" at 60 frames a second, and a host taking the
// composition's reports.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/threed_composer/composer_test_types.h"
#include "tests/support/threed_composer/composition_run.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"

#include <memory>
#include <string>

namespace items_test {

// The reports an editor host would show.
class RecordingHost : public KovaraGL::K3DSceneComposer::HostInterface
{
public:
    void ReportErrorAt(const wchar_t *pwszMessage, const wchar_t *, int, const wchar_t *) override
    {
        m_strErrors += pwszMessage != nullptr ? pwszMessage : L"";
        m_strErrors += L"\n";
    }
    void OutputText(const wchar_t *pwszText) override { m_strOutput += pwszText != nullptr ? pwszText : L""; }
    std::wstring m_strErrors;
    std::wstring m_strOutput;
};

// The natives' records for the running test.
std::wstring &NoteLog();
int &TickCount();

// A document with one composition "main" (1,000 frames at 60 a second):
// the composition's own controllers and its children.
std::wstring Document(const std::wstring &strControllers, const std::wstring &strChildren = L"");
// A flat-coloured quad of two triangles at depth 256, x from x0 to x1 and y
// from -30 to 30, as a model asset of the composer's document.
void AddQuad(KovaraGL::K3DSceneComposer &composer, const wchar_t *pwszId, float x0, float x1, uint32_t nColor);
// A timeline controller element: its `time_label` keys (frame, label) and
// `player_command` keys (frame, script).
struct Key
{
    int nFrame;
    std::wstring strText;
};
std::wstring Timeline(const wchar_t *pwszId, const std::vector<Key> &commands, const std::vector<Key> &labels = {});
// Text made safe for an XML attribute.
std::wstring Attribute(const std::wstring &strText);

class ItemsFixture : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Scripting initialised (the natives defined) or not.
    void StartScripting();
    // Loads the document and builds "main" with the mask.
    void Play(const std::wstring &strDocument, uint32_t nMask = 2);
    // The global variable, defined or set.
    void SetFlag(const wchar_t *pwszName, bool fValue);
    KovaraGL::K3DSceneComposer::Composition &Comp() { return *m_run->Composition(); }
    template <class T>
    T *Controller(const wchar_t *pwszId, KovaraGL::K3DSceneComposer::ItemSerializer *pOwner = nullptr)
    {
        KovaraGL::K3DSceneComposer::ItemSerializer *pItem = pOwner != nullptr ? pOwner : m_run->Composition();
        KovaraGL::K3DSceneComposer::Controller *pController =
            pItem != nullptr ? pItem->FindController(pwszId) : nullptr;
        return pController != nullptr ? static_cast<T *>(pController->DynamicCast(&T::m_RuntimeClass)) : nullptr;
    }

    KovaraGL::K3DCompositionManager m_manager;
    std::unique_ptr<nolvix_test::CompositionRun> m_run;
    RecordingHost m_host;
};

} // namespace items_test
