// A message window and selector that record every call as a text line and
// let a test click, choose, turn toggles and report "text displaying" for a
// set number of frames; and TestMessageProcessor, a message processor over
// such windows (one per id, the default window under the empty id) with a
// click the test sets and a voice slot that can report "playing".
#pragma once

#include "common/calvoria/cgl_message_processor.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace CalvoriaTest {

class RecordingSelector : public CalvoriaGL::CGLMessageProcessor::UISelector
{
public:
    void ClearItems() override;
    void AddItem(const wchar_t *pwszText, int32_t nValue, bool bHistory, KSystem::KXMLDocument *pElement) override;
    void Open() override;
    void Close() override;
    void Update() override {}
    bool IsBusy() override { return false; }
    void SetTimer(int64_t nElapsed, int64_t nLimit) override;
    bool GetSelection(int32_t &nValue) override;

    // The value GetSelection answers once.
    void Choose(int32_t nValue);

    std::vector<std::wstring> m_calls;
    bool m_bOpen = false;
    bool m_bChosen = false;
    int32_t m_nChoice = 0;
};

class RecordingMessageWindow : public CalvoriaGL::CGLMessageProcessor::UIMessage
{
public:
    void Update() override;
    bool IsWindowVisible() override { return m_bVisible; }
    void ShowWindow(bool bShow, int64_t nTime) override;
    bool IsWindowMoving() override { return false; }
    void FinishWindowMove() override {}
    void SetCharacter(CalvoriaGL::CGLMessageProcessor::CharacterDefinition *pCharacter, bool bAlreadyRead) override;
    void SetFace(const wchar_t *pwszPath) override;
    void SetName(const wchar_t *pwszName) override;
    void AddText(const wchar_t *pwszText) override;
    bool IsTextDisplaying() override { return m_nDisplayFrames > 0; }
    int64_t GetAutoWaitTime() override { return m_nAutoWait; }
    void CompleteText() override;
    KSystem::KString GetText() override { return KSystem::KString(m_strText.c_str()); }
    void ClearFace() override;
    void ClearName() override;
    void ClearText(int64_t nTime) override;
    bool IsTextClearing() override { return false; }
    void SetIndicator(int nState) override;
    int GetIndicator() override { return m_nIndicator; }
    bool IsToggleOn(int index) override { return index >= 0 && index < 5 && m_abToggles[index]; }
    void SetToggle(int index, bool bOn) override;
    void EnableToggle(int index, bool bEnable) override;
    CalvoriaGL::CGLMessageProcessor::UISelector *GetSelector() override
    {
        return m_bHasSelector ? &m_selector : nullptr;
    }
    void ReleaseSelector(CalvoriaGL::CGLMessageProcessor::UISelector *pSelector) override;

    // The calls recorded, joined with ";" (a call "Update" is not recorded).
    std::wstring Calls() const;
    void ClearCalls() { m_calls.clear(); }

    std::vector<std::wstring> m_calls;
    bool m_bVisible = false;
    std::wstring m_strFace, m_strName, m_strText;
    CalvoriaGL::CGLMessageProcessor::CharacterDefinition *m_pCharacter = nullptr;
    // Frames for which added text reports "displaying" (0: complete at once).
    int m_nTextFrames = 0;
    int m_nDisplayFrames = 0;
    int64_t m_nAutoWait = 0;
    int m_nIndicator = 0;
    bool m_abToggles[5] = {false, false, false, false, false};
    bool m_abEnabled[5] = {true, true, true, true, true};
    bool m_bHasSelector = true;
    RecordingSelector m_selector;
};

class TestMessageProcessor : public CalvoriaGL::CGLMessageProcessor
{
public:
    UIMessage *GetMessageWindow(const wchar_t *pwszId) override;
    bool IsClickOn(int index) override { return index == 0 && m_bClick; }
    void ResetClick(int index) override
    {
        if (index == 0)
            m_bClick = false;
    }
    void PlayVoice(Voice &voice, const wchar_t *pwszPath, int32_t nFlags) override;
    bool IsAnyVoicePlaying() override { return m_bVoicePlaying; }

    // The window of the id, made on first use (ids listed in m_missing get
    // none).
    RecordingMessageWindow &Window(const std::wstring &strId = L"");

    std::map<std::wstring, std::unique_ptr<RecordingMessageWindow>> m_windows;
    std::vector<std::wstring> m_missing;
    std::vector<std::wstring> m_played;
    bool m_bClick = false;
    bool m_bVoicePlaying = false;
    bool m_bNoWindow = false;
};

} // namespace CalvoriaTest
