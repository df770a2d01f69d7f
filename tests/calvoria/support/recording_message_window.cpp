/*
 * Test doubles that stand in for the message window, its selector and the message processor. Calls
 * append text lines to m_calls and also update plain fields, from which the getters answer, so a
 * test can compare either the log or the resulting state. The selector keeps a log separate from
 * its window's. TestMessageProcessor creates windows on demand, owns them and hands out pointers
 * to them.
 */
#include "support/recording_message_window.h"

#include <algorithm>

namespace CalvoriaTest {

namespace {

// Building a std::wstring from a null pointer is undefined, so null is turned into an empty string
// first.
std::wstring TextOf(const wchar_t *pwszText)
{
    return pwszText != nullptr ? pwszText : L"";
}

} // namespace

void RecordingSelector::ClearItems()
{
    m_calls.push_back(L"clear");
}

void RecordingSelector::AddItem(const wchar_t *pwszText, int32_t nValue, bool bHistory, KSystem::KXMLDocument *)
{
    // Text "Yes" with value 3 and bHistory set is logged as "item Yes=3 read".
    m_calls.push_back(L"item " + TextOf(pwszText) + L"=" + std::to_wstring(nValue) + (bHistory ? L" read" : L""));
}

void RecordingSelector::Open()
{
    m_bOpen = true;
    m_calls.push_back(L"open");
}

void RecordingSelector::Close()
{
    m_bOpen = false;
    m_calls.push_back(L"close");
}

void RecordingSelector::SetTimer(int64_t, int64_t) {}

bool RecordingSelector::GetSelection(int32_t &nValue)
{
    // A choice is consumed by the first successful call. Without one, nValue is left untouched.
    if (!m_bChosen)
        return false;
    m_bChosen = false;
    nValue = m_nChoice;
    return true;
}

void RecordingSelector::Choose(int32_t nValue)
{
    m_bChosen = true;
    m_nChoice = nValue;
}

void RecordingMessageWindow::Update()
{
    // Counts one frame off the display time that AddText set: with m_nTextFrames at 2,
    // IsTextDisplaying turns false after the second Update.
    if (m_nDisplayFrames > 0)
        --m_nDisplayFrames;
}

void RecordingMessageWindow::ShowWindow(bool bShow, int64_t nTime)
{
    m_bVisible = bShow;
    m_calls.push_back(std::wstring(bShow ? L"show " : L"hide ") + std::to_wstring(nTime));
}

void RecordingMessageWindow::SetCharacter(CalvoriaGL::CGLMessageProcessor::CharacterDefinition *pCharacter,
                                          bool bAlreadyRead)
{
    m_pCharacter = pCharacter;
    // A null character is logged as "-", so the line reads "character -" or "character - read".
    m_calls.push_back(L"character " +
                      std::wstring(pCharacter != nullptr ? CalvoriaGL::CGLTextOf(pCharacter->m_strId) : L"-") +
                      (bAlreadyRead ? L" read" : L""));
}

void RecordingMessageWindow::SetFace(const wchar_t *pwszPath)
{
    m_strFace = TextOf(pwszPath);
    m_calls.push_back(L"face " + m_strFace);
}

void RecordingMessageWindow::SetName(const wchar_t *pwszName)
{
    m_strName = TextOf(pwszName);
    m_calls.push_back(L"name " + m_strName);
}

void RecordingMessageWindow::AddText(const wchar_t *pwszText)
{
    m_strText += TextOf(pwszText);
    // The countdown restarts with each piece instead of adding up. m_strText accumulates, while
    // the log line holds just the new piece.
    m_nDisplayFrames = m_nTextFrames;
    m_calls.push_back(L"text " + TextOf(pwszText));
}

void RecordingMessageWindow::CompleteText()
{
    m_nDisplayFrames = 0;
    m_calls.push_back(L"complete");
}

void RecordingMessageWindow::ClearFace()
{
    m_strFace.clear();
    m_calls.push_back(L"clear_face");
}

void RecordingMessageWindow::ClearName()
{
    m_strName.clear();
    m_calls.push_back(L"clear_name");
}

void RecordingMessageWindow::ClearText(int64_t nTime)
{
    m_strText.clear();
    m_nDisplayFrames = 0;
    m_calls.push_back(L"clear_text " + std::to_wstring(nTime));
}

void RecordingMessageWindow::SetIndicator(int nState)
{
    m_nIndicator = nState;
    m_calls.push_back(L"indicator " + std::to_wstring(nState));
}

void RecordingMessageWindow::SetToggle(int index, bool bOn)
{
    // An index outside 0 to 4 is logged but not stored, which keeps the write inside the array.
    if (index >= 0 && index < 5)
        m_abToggles[index] = bOn;
    m_calls.push_back(L"toggle " + std::to_wstring(index) + (bOn ? L" on" : L" off"));
}

void RecordingMessageWindow::EnableToggle(int index, bool bEnable)
{
    // Leaves no log line; tests read m_abEnabled instead.
    if (index >= 0 && index < 5)
        m_abEnabled[index] = bEnable;
}

void RecordingMessageWindow::ReleaseSelector(CalvoriaGL::CGLMessageProcessor::UISelector *)
{
    m_calls.push_back(L"release_selector");
}

std::wstring RecordingMessageWindow::Calls() const
{
    // Every entry ends with ";", the last one too: "show 0;complete;".
    std::wstring strCalls;
    for (const std::wstring &strCall : m_calls)
        strCalls += strCall + L";";
    return strCalls;
}

CalvoriaGL::CGLMessageProcessor::UIMessage *TestMessageProcessor::GetMessageWindow(const wchar_t *pwszId)
{
    const std::wstring strId = TextOf(pwszId);
    // A refused id returns before Window is reached, so no window is created for it. Window itself
    // consults neither m_bNoWindow nor m_missing.
    if (m_bNoWindow || std::find(m_missing.begin(), m_missing.end(), strId) != m_missing.end())
        return nullptr;
    return &Window(strId);
}

RecordingMessageWindow &TestMessageProcessor::Window(const std::wstring &strId)
{
    // The map's operator[] inserts a null pointer for a new id, which the next step fills. Later
    // insertions do not move the window, so references to it stay valid.
    std::unique_ptr<RecordingMessageWindow> &pWindow = m_windows[strId];
    if (pWindow == nullptr)
        pWindow.reset(new RecordingMessageWindow);
    return *pWindow;
}

void TestMessageProcessor::PlayVoice(Voice &voice, const wchar_t *pwszPath, int32_t)
{
    m_played.push_back(TextOf(pwszPath));
    // No player is created; IsAnyVoicePlaying answers from m_bVoicePlaying alone.
    voice = static_cast<VoicePlayer *>(nullptr);
}

} // namespace CalvoriaTest
