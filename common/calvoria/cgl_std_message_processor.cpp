/*
 * Drives a visual-novel style message display: windows with faces, names and text, a selector for
 * choices, and numbered toggles. The host first stores configurations and toggles in the
 * processor; a window is then built from a copy of its configuration on the first request for its
 * id and kept in a sorted cache. A window points back to the processor for toggle access and for
 * creating its selector, which it owns. Movement runs as timed actions on sprites or form items,
 * so callers keep calling Update on windows and selectors and poll the busy queries to learn when
 * a step has ended.
 */
#include "common/calvoria/cgl_std_message_processor.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"

#include <algorithm>
#include <string>

namespace CalvoriaGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(CalvoriaGL::CGLStdMessageProcessor, CalvoriaGL::CGLMessageProcessor)
NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLStdMessageProcessor::StdMessage, CalvoriaGL::CGLMessageProcessor::UIMessage)
NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLStdMessageProcessor::StdSelector,
                            CalvoriaGL::CGLMessageProcessor::UISelector)

namespace {

std::wstring TextOf(const wchar_t *pwszText)
{
    // A null pointer becomes an empty string here, because building a std::wstring from null is
    // undefined. Null and empty ids, paths and names are therefore the same to the callers.
    return pwszText != nullptr ? pwszText : L"";
}

std::wstring TextOf(const KSystem::KString &str)
{
    return CGLTextOf(str);
}

// The path with ".qdi" when its file name has no extension.
std::wstring WithImageExtension(const std::wstring &strPath)
{
    // The dot counts only when it comes after the last separator: "a.b/face" has its dot in the
    // directory part and becomes "a.b/face.qdi", while "a/face.png" stays as it is.
    const size_t nName = strPath.find_last_of(L"\\/");
    const size_t nDot = strPath.find_last_of(L'.');
    if (nDot == std::wstring::npos || (nName != std::wstring::npos && nDot < nName))
        return strPath + L".qdi";
    return strPath;
}

// The entry of the sorted table with exactly that key, or its end.
template <class Table> typename Table::iterator FindEntry(Table &table, const std::wstring &strKey)
{
    // The binary search relies on the table being sorted by the same std::wstring comparison that
    // StoreEntry uses to insert.
    auto it = std::lower_bound(table.begin(), table.end(), strKey,
                               [](const auto &entry, const std::wstring &key) { return TextOf(entry.first) < key; });
    // lower_bound gives the first key not less than the one sought, which may be a different key,
    // so equality is checked as well.
    return it != table.end() && TextOf(it->first) == strKey ? it : table.end();
}

template <class Table, class Value> void StoreEntry(Table &table, const std::wstring &strKey, Value pValue)
{
    // Inserting at the lower bound keeps the table sorted without a separate sort. An existing key
    // has its value replaced, and with unique_ptr values this deletes the old object.
    auto it = std::lower_bound(table.begin(), table.end(), strKey,
                               [](const auto &entry, const std::wstring &key) { return TextOf(entry.first) < key; });
    if (it != table.end() && TextOf(it->first) == strKey)
        it->second = std::move(pValue);
    else
        table.emplace(it, KSystem::KString(strKey.c_str()), std::move(pValue));
}

// Holds a form's lock for the life of a scope.
class FormHold
{
public:
    // The form must not be null, since it is locked without a check. Callers test GetForm() first.
    explicit FormHold(KovaraGL::KGLBasicForm *pForm) : m_pForm(pForm) { m_pForm->Lock(); }
    ~FormHold() { m_pForm->Unlock(); }
    FormHold(const FormHold &) = delete;
    FormHold &operator=(const FormHold &) = delete;

private:
    KovaraGL::KGLBasicForm *m_pForm;
};

// Stores an owned object at the index, growing the array with nulls.
template <class T> void StoreAt(std::vector<std::unique_ptr<T>> &array, int index, T *pObject)
{
    // Ownership is taken before the index is checked, so an object passed with a negative index is
    // deleted on return instead of leaking.
    std::unique_ptr<T> pOwned(pObject);
    if (index < 0)
        return;
    // Index 3 on an empty array gives four slots, of which 0 to 2 stay null. Readers of the array
    // must therefore test the slot as well as the range.
    if ((size_t)index >= array.size())
        array.resize((size_t)index + 1);
    array[(size_t)index] = std::move(pOwned);
}

} // namespace

// Window configuration ------------------------------------------------------------

CGLStdMessageProcessor::StdMessageConfig::StdMessageConfig()
    : m_nFaceX(0), m_nFaceY(0), m_nFacePriority(0), m_nFaceFadeTime(300), m_nAutoSpeed(128), m_bMoveWindow(0)
{}

CGLStdMessageProcessor::StdMessageConfig::~StdMessageConfig() {}

int64_t CGLStdMessageProcessor::StdMessageConfig::GetAutoWaitTime(int64_t nLetters)
{
    // Letters and speed both fit 32 bits, so the product fits 64.
    const int64_t nLetterTerm = std::clamp<int64_t>(nLetters, INT32_MIN, INT32_MAX) + 5;
    // The shift by 8 divides by 256, so a speed of 128 means 50 ms per letter. With 20 letters: 25
    // * 128 * 100 = 320000, shifted to 1250, plus 500 gives 1750 ms. With no letters the result is
    // 250 + 500 = 750 ms.
    const int64_t nTime = ((nLetterTerm * m_nAutoSpeed * 100) >> 8) + 500;
    return std::min<int64_t>(nTime, maxAutoWaitTime);
}

void CGLStdMessageProcessor::StdMessageConfig::SetElement(int nNumber, KSystem::KObject *pObject)
{
    // A number outside the element range is ignored and leaves the other elements as they were.
    if (nNumber >= 0 && nNumber < elementCount)
        m_refElements[nNumber].SetReference(pObject);
}

void CGLStdMessageProcessor::StdMessageConfig::SetFacePlacement(int32_t x, int32_t y, int32_t nPriority,
                                                                int32_t nFadeTime)
{
    m_nFaceX = x;
    m_nFaceY = y;
    m_nFacePriority = nPriority;
    m_nFaceFadeTime = nFadeTime;
}

// Besides storing the layouts, this switches the window from fading to moving: ShowWindow looks at
// m_bMoveWindow to choose between FadeBody and MoveBody.
void CGLStdMessageProcessor::StdMessageConfig::SetMoveLayouts(const Layout &hidden, const Layout &shown)
{
    m_layoutHidden = hidden;
    m_layoutShown = shown;
    m_bMoveWindow = 1;
}

// Window -------------------------------------------------------------------------------

CGLStdMessageProcessor::StdMessage::StdMessage(CGLStdMessageProcessor *pProcessor, const StdMessageConfig &config)
    : StdMessageConfig(config), m_pProcessor(pProcessor), m_bShown(0), m_nIndicator(0), m_pCharacter(nullptr),
      m_bRead(0), m_nLastLetters(0), m_bTextClearing(0)
{}

// The faces are detached from their parent before they are deleted, as the body sprite is only
// referenced here and can go on living after the window.
CGLStdMessageProcessor::StdMessage::~StdMessage()
{
    m_pSelector.reset();
    DropFace(m_pOldFace);
    DropFace(m_pFace);
}

// Answers null when the element is not a sprite, which callers use to fall back to ItemElement.
// The number is not range-checked here, so it must be one of the element constants.
KovaraGL::KGLSprite *CGLStdMessageProcessor::StdMessage::SpriteElement(int nNumber) const
{
    return KSystem::TypedCast<KovaraGL::KGLSprite>(m_refElements[nNumber].GetReference());
}

KovaraGL::KGLBasicForm::Item *CGLStdMessageProcessor::StdMessage::ItemElement(int nNumber) const
{
    return KSystem::TypedCast<KovaraGL::KGLBasicForm::Item>(m_refElements[nNumber].GetReference());
}

KovaraGL::KGLSpriteMessage *CGLStdMessageProcessor::StdMessage::TextSprite() const
{
    return KSystem::TypedCast<KovaraGL::KGLSpriteMessage>(m_refElements[elementText].GetReference());
}

// An element may be a sprite or a form item, so both casts are tried. An element that is neither
// is skipped, which lets a configuration leave out optional parts.
void CGLStdMessageProcessor::StdMessage::SetElementVisible(int nNumber, bool bVisible)
{
    if (KovaraGL::KGLSprite *pSprite = SpriteElement(nNumber))
        pSprite->SetVisible(bVisible);
    else if (KovaraGL::KGLBasicForm::Item *pItem = ItemElement(nNumber))
        pItem->SetVisible(bVisible);
}

// Ends the cross-fade that SetFace begins: once the outgoing face has no actions left, it is
// detached and deleted. Until then it is kept, so that SetFace can bring it back.
void CGLStdMessageProcessor::StdMessage::Update()
{
    KovaraGL::KGLSprite *pBody = SpriteElement(elementBody);
    if (pBody == nullptr || m_pOldFace == nullptr)
        return;
    KovaraGL::SpriteLockHold hold(pBody, __FILE__, __LINE__);
    if (!m_pOldFace->HasActions())
    {
        DropFace(m_pOldFace);
        m_strOldFace = KSystem::KString();
    }
}

// Showing and hiding ------------------------------------------------------------

bool CGLStdMessageProcessor::StdMessage::IsWindowVisible()
{
    KovaraGL::KGLSprite *pSprite = SpriteElement(elementBody);
    KovaraGL::KGLBasicForm::Item *pItem = pSprite == nullptr ? ItemElement(elementBody) : nullptr;
    const bool bVisible = pSprite != nullptr ? pSprite->IsVisible() : pItem != nullptr && pItem->IsVisible();
    // A body hidden from outside also resets m_bShown. Otherwise the next ShowWindow(true) would
    // take the window as shown already and return without doing anything.
    if (!bVisible)
        m_bShown = 0;
    return bVisible && m_bShown != 0;
}

void CGLStdMessageProcessor::StdMessage::ShowWindow(bool bShow, int64_t nTime)
{
    // When the window is already in the requested state, a time of 0 completes a move still under
    // way, while any other time lets it run on.
    if (bShow == (m_bShown != 0))
    {
        if (nTime == 0)
            FinishWindowMove();
        return;
    }
    // The previous move is brought to its end first, so that a quick hide after a show does not
    // leave two movements working on the same body.
    FinishWindowMove();
    if (m_bMoveWindow != 0)
        MoveBody(bShow ? m_layoutShown : m_layoutHidden, nTime);
    else
        FadeBody(bShow ? 0 : 256, nTime);
    m_bShown = bShow ? 1 : 0;
}

void CGLStdMessageProcessor::StdMessage::MoveBody(const Layout &layout, int64_t nTime)
{
    // A negative time becomes 0 and so applies the layout at once, and a very long one is capped
    // before it is narrowed to 32 bits.
    const uint32_t nDuration = (uint32_t)std::clamp<int64_t>(nTime, 0, INT32_MAX);
    if (KovaraGL::KGLSprite *pSprite = SpriteElement(elementBody))
    {
        const K2DVector position(layout.x, layout.y), zoom(layout.zoomX, layout.zoomY);
        if (nDuration > 0)
        {
            pSprite->SetActionLinearTo(nDuration, (uint32_t)layout.nTransparency, &position, &zoom, 0, 2);
            return;
        }
        pSprite->SetPosition(layout.x, layout.y);
        pSprite->SetZoom(layout.zoomX, layout.zoomY);
        pSprite->SetTransparency(layout.nTransparency);
        return;
    }
    KovaraGL::KGLBasicForm::Item *pItem = ItemElement(elementBody);
    if (pItem == nullptr)
        return;
    const KovaraGL::KGLBasicForm::Point position{(float)layout.x, (float)layout.y};
    const KovaraGL::KGLBasicForm::Point zoom{(float)layout.zoomX, (float)layout.zoomY};
    KovaraGL::KGLBasicForm *pForm = pItem->GetForm();
    // An item without a form has nothing to animate it, so it falls through to the immediate
    // placement below, whatever the time.
    if (nDuration > 0 && pForm != nullptr)
    {
        FormHold hold(pForm);
        pForm->AnimateItem(pItem, nDuration, &position, (uint32_t)layout.nTransparency, &zoom, 0.0f, 2.0f);
        return;
    }
    pItem->SetPosition(position);
    pItem->SetZoom(zoom);
    pItem->SetTransparency((uint32_t)layout.nTransparency);
}

// Fades the body and leaves its position and zoom alone. As in MoveBody, a sprite gets an action
// of its own, while a form item is animated by its form under the form's lock.
void CGLStdMessageProcessor::StdMessage::FadeBody(int32_t nTransparency, int64_t nTime)
{
    const uint32_t nDuration = (uint32_t)std::clamp<int64_t>(nTime, 0, INT32_MAX);
    if (KovaraGL::KGLSprite *pSprite = SpriteElement(elementBody))
    {
        if (nDuration == 0)
        {
            pSprite->SetTransparency(nTransparency);
            return;
        }
        KovaraGL::KGLSpriteAction *pAction = new KovaraGL::KGLSpriteAction;
        pAction->SetTransparencyTo(pSprite, (uint32_t)nTransparency);
        pAction->SetDuration(nDuration, 0);
        pSprite->AddAction(pAction);
        return;
    }
    KovaraGL::KGLBasicForm::Item *pItem = ItemElement(elementBody);
    if (pItem == nullptr)
        return;
    KovaraGL::KGLBasicForm *pForm = pItem->GetForm();
    if (nDuration > 0 && pForm != nullptr)
    {
        const uint32_t nTarget = (uint32_t)nTransparency;
        FormHold hold(pForm);
        pForm->AnimateTransparency(pItem, nDuration, &nTarget, 0.0f, 2.0f);
        return;
    }
    pItem->SetTransparency((uint32_t)nTransparency);
}

// For a sprite, any pending action counts as moving, not just one started by ShowWindow. For a
// form item only its own animation in the form is looked up.
bool CGLStdMessageProcessor::StdMessage::IsWindowMoving()
{
    if (KovaraGL::KGLSprite *pSprite = SpriteElement(elementBody))
        return pSprite->HasActions();
    KovaraGL::KGLBasicForm::Item *pItem = ItemElement(elementBody);
    KovaraGL::KGLBasicForm *pForm = pItem != nullptr ? pItem->GetForm() : nullptr;
    if (pForm == nullptr)
        return false;
    FormHold hold(pForm);
    return pForm->FindItemAnimation(pItem) != nullptr;
}

// The sprite's actions are flushed, or the item's animation is finished in its form under the
// lock. With no body, or an item outside a form, there is nothing to finish.
void CGLStdMessageProcessor::StdMessage::FinishWindowMove()
{
    if (KovaraGL::KGLSprite *pSprite = SpriteElement(elementBody))
    {
        pSprite->FlushActions();
        return;
    }
    KovaraGL::KGLBasicForm::Item *pItem = ItemElement(elementBody);
    KovaraGL::KGLBasicForm *pForm = pItem != nullptr ? pItem->GetForm() : nullptr;
    if (pForm == nullptr)
        return;
    FormHold hold(pForm);
    pForm->FinishItemAnimation(pItem);
}

// Faces ------------------------------------------------------------------------------

void CGLStdMessageProcessor::StdMessage::DropFace(std::unique_ptr<KovaraGL::KGLSprite> &pFace)
{
    if (pFace == nullptr)
        return;
    // Detaching comes first, so that the parent does not keep a pointer to a deleted child. A face
    // that was never attached has no parent and is just deleted.
    if (KovaraGL::KGLSprite *pParent = pFace->GetParent())
        pParent->DetachChild(pFace.get());
    pFace.reset();
}

void CGLStdMessageProcessor::StdMessage::SetFace(const wchar_t *pwszPath)
{
    const std::wstring strPath = TextOf(pwszPath);
    // Asking for the current face again changes nothing, so a fade in progress is not restarted. A
    // null path with no face set also ends here.
    if (strPath == TextOf(m_strFace))
        return;
    // Going from A to B and back to A before the fade ends arrives here: B is dropped, and A loses
    // its fade action, returns to full opacity and takes its normal priority again, with no
    // reload.
    if (m_pOldFace != nullptr && strPath == TextOf(m_strOldFace))
    {
        // The face fading out comes back in full.
        DropFace(m_pFace);
        m_pOldFace->ClearActions();
        m_pOldFace->SetTransparency(0);
        m_pOldFace->ChangePriority(m_nFacePriority);
        m_pFace = std::move(m_pOldFace);
        m_strFace = m_strOldFace;
        m_strOldFace = KSystem::KString();
        return;
    }
    // A third face requested during a cross-fade removes the oldest one at once. This frees
    // m_pOldFace for the current face and keeps the number of face sprites at two.
    if (m_pFace != nullptr && m_pOldFace != nullptr)
    {
        DropFace(m_pOldFace);
        m_strOldFace = KSystem::KString();
    }
    if (m_pFace != nullptr)
    {
        // The current face fades to 256 and moves one priority step up, apart from the incoming
        // face at m_nFacePriority. A negative fade time counts as 0.
        m_pFace->SetActionLinearTo((uint32_t)std::max<int32_t>(m_nFaceFadeTime, 0), 256, nullptr, nullptr, 1, 1);
        m_pFace->ChangePriority(m_nFacePriority + 1);
        m_pOldFace = std::move(m_pFace);
        m_strOldFace = m_strFace;
        // The name is cleared here because an empty path stops just below, leaving only the
        // outgoing face. The next SetFace then sees that no face is current.
        m_strFace = KSystem::KString();
    }
    if (strPath.empty())
        return;
    m_strFace = KSystem::KString(strPath.c_str());
    // The new face shows at once under the outgoing one: a cross-fade.
    std::unique_ptr<KovaraGL::KGLSprite> pFace(new KovaraGL::KGLSprite);
    const std::wstring strFile = WithImageExtension(strPath);
    // A failed load is only traced. The sprite is still attached and its path stays in m_strFace,
    // so asking for the same path again does not retry the load.
    if (pFace->LoadImage(strFile.c_str()) != 0)
        KSystem::Trace("failed to StdMessage::DisplayFace %s\n",
                       KSystem::KString(strFile.c_str()).ToMultiByte().GetBuffer());
    pFace->SetPosition(m_nFaceX, m_nFaceY);
    pFace->ChangePriority(m_nFacePriority);
    pFace->SetVisible(true);
    // The body is locked while its children change. If the body is not a sprite, the face is kept
    // but has no parent.
    if (KovaraGL::KGLSprite *pBody = SpriteElement(elementBody))
    {
        KovaraGL::SpriteLockHold hold(pBody, __FILE__, __LINE__);
        pBody->AttachChild(pFace.get());
    }
    m_pFace = std::move(pFace);
}

// Name, text and indicator ---------------------------------------------------------

void CGLStdMessageProcessor::StdMessage::SetName(const wchar_t *pwszName)
{
    // The plate may be a sprite or a form item, but the name text is set only on a sprite. A null
    // name shows as empty text.
    SetElementVisible(elementNamePlate, true);
    if (KovaraGL::KGLSprite *pName = SpriteElement(elementName))
    {
        pName->SetText(pwszName != nullptr ? pwszName : L"");
        pName->SetVisible(true);
    }
}

void CGLStdMessageProcessor::StdMessage::ClearName()
{
    for (int nNumber : {elementName, elementNamePlate})
    {
        if (KovaraGL::KGLSprite *pSprite = SpriteElement(nNumber))
            pSprite->SetVisible(false);
    }
}

void CGLStdMessageProcessor::StdMessage::AddText(const wchar_t *pwszText)
{
    KovaraGL::KGLSpriteMessage *pText = TextSprite();
    if (pText == nullptr)
        return;
    // Text arriving while the old text is still fading ends that fade and empties the sprite
    // first. Otherwise the new text would be appended to the message being cleared.
    if (m_bTextClearing != 0)
    {
        pText->FlushActions();
        pText->ClearMessage();
        m_bTextClearing = 0;
    }
    // The letter colour of the character applies to the added text only.
    const KovaraGL::KGLLetteringContext context = pText->GetCurrentContext();
    const uint32_t nBody = pText->GetCurrentDecoration().rgbaBody;
    if (m_pCharacter != nullptr)
        pText->SetBodyColor(m_pCharacter->m_nTextColor);
    const uint32_t nBefore = pText->GetMessageCharacterCount();
    pText->AddMessage(pwszText != nullptr ? pwszText : L"");
    // A timed ClearText leaves the sprite at transparency 256, so it has to be made opaque again
    // for the new text to be seen.
    pText->SetTransparency(0);
    pText->SetCurrentContext(context);
    pText->SetBodyColor(nBody);
    // Only the letters of this call are counted, for the auto wait: a message growing from 12 to
    // 32 characters stores 20. A pause is thus sized by the latest addition, not by the whole
    // message.
    m_nLastLetters = (int32_t)(pText->GetMessageCharacterCount() - nBefore);
}

bool CGLStdMessageProcessor::StdMessage::IsTextDisplaying()
{
    KovaraGL::KGLSpriteMessage *pText = TextSprite();
    return pText != nullptr && pText->IsMessagePending();
}

void CGLStdMessageProcessor::StdMessage::CompleteText()
{
    if (KovaraGL::KGLSpriteMessage *pText = TextSprite())
        pText->FlushMessage();
}

// Reads the text back from the sprite's markup, keeping only the inner text. Without a text sprite
// it returns the result of the last successful read, which is empty at first.
KSystem::KString CGLStdMessageProcessor::StdMessage::GetText()
{
    if (KovaraGL::KGLSpriteMessage *pText = TextSprite())
    {
        KSystem::KXMLDocument markup;
        pText->GetMarkup(markup);
        m_strText = markup.GetInnerText();
    }
    return m_strText;
}

// With a time, this only starts the fade and sets m_bTextClearing. The message itself is removed
// later, by IsTextClearing once the fade is over or by the next AddText, so until then GetText
// still returns the old text.
void CGLStdMessageProcessor::StdMessage::ClearText(int64_t nTime)
{
    KovaraGL::KGLSpriteMessage *pText = TextSprite();
    if (pText == nullptr)
        return;
    if (nTime <= 0)
    {
        pText->ClearMessage();
        m_bTextClearing = 0;
        return;
    }
    // Earlier actions are flushed first, so that the fade is the only action whose end
    // IsTextClearing waits for.
    pText->FlushActions();
    KovaraGL::KGLSpriteAction *pAction = new KovaraGL::KGLSpriteAction;
    pAction->SetTransparencyTo(pText, 256);
    pAction->SetDuration((uint32_t)std::min<int64_t>(nTime, INT32_MAX), 0);
    pText->AddAction(pAction);
    m_bTextClearing = 1;
}

// This query also completes the clear: the first call after the fade has ended empties the
// message, restores opacity and drops the flag. Callers have to poll it after a timed ClearText.
bool CGLStdMessageProcessor::StdMessage::IsTextClearing()
{
    KovaraGL::KGLSpriteMessage *pText = TextSprite();
    if (pText == nullptr || m_bTextClearing == 0)
        return false;
    if (pText->HasActions())
        return true;
    pText->ClearMessage();
    pText->SetTransparency(0);
    m_bTextClearing = 0;
    return false;
}

void CGLStdMessageProcessor::StdMessage::SetIndicator(int nState)
{
    // The state starts at 0, so setting 0 on a new window does nothing. The host has to lay out
    // the three indicator elements hidden.
    if (nState == m_nIndicator)
        return;
    // The states are 1 for click wait, 2 for auto and 3 for skipping. Any other value hides all
    // three, so at most one of them is switched on by this call.
    SetElementVisible(elementSkipping, nState == 3);
    SetElementVisible(elementAuto, nState == 2);
    SetElementVisible(elementClickWait, nState == 1);
    m_nIndicator = nState;
}

// Toggles and the selector -----------------------------------------------------------

bool CGLStdMessageProcessor::StdMessage::IsToggleOn(int index)
{
    // Toggles belong to the processor, so all windows made by it see the same states. A window
    // built without a processor reports them as off.
    return m_pProcessor != nullptr && m_pProcessor->GetToggleOn(index);
}

void CGLStdMessageProcessor::StdMessage::SetToggle(int index, bool bOn)
{
    if (m_pProcessor != nullptr)
        m_pProcessor->SetToggleOn(index, bOn);
}

void CGLStdMessageProcessor::StdMessage::EnableToggle(int index, bool bEnable)
{
    if (m_pProcessor != nullptr)
        m_pProcessor->EnableToggleOn(index, bEnable);
}

CGLMessageProcessor::UISelector *CGLStdMessageProcessor::StdMessage::GetSelector()
{
    // The selector is created on first use from the processor's current selector configuration.
    // The window keeps ownership, so callers must not delete the returned pointer.
    if (m_pSelector == nullptr && m_pProcessor != nullptr)
        m_pSelector.reset(m_pProcessor->CreateSelector());
    return m_pSelector.get();
}

void CGLStdMessageProcessor::StdMessage::ReleaseSelector(UISelector *pSelector)
{
    // Only the window's own selector is released; any other pointer is ignored. The pointer is
    // dead afterwards, and the next GetSelector builds a new selector with the configuration of
    // that moment.
    if (pSelector != nullptr && pSelector == m_pSelector.get())
        m_pSelector.reset();
}

// Selector configuration ---------------------------------------------------------------

void CGLStdMessageProcessor::StdSelectorConfig::SetParent(KovaraGL::KGLSprite *pParent, int32_t nPriority)
{
    // The parent is held as a plain pointer and copied into each selector made from this
    // configuration, so it has to outlive them.
    m_pParent = pParent;
    m_nPriority = nPriority;
}

void CGLStdMessageProcessor::StdSelectorConfig::SetItemForms(const wchar_t *pwszItemSkin,
                                                             const wchar_t *pwszReadItemSkin, const wchar_t *pwszTextId,
                                                             const wchar_t *pwszButtonId, int32_t nOffsetX,
                                                             int32_t nOffsetY, int32_t nPerCountX, int32_t nPerCountY,
                                                             int32_t nPerIndexX, int32_t nPerIndexY)
{
    m_strItemSkin = KSystem::KString(TextOf(pwszItemSkin).c_str());
    // m_strItemSkin must already be set at this point, as it serves as the fallback. Only null
    // takes it; an empty string is stored as given.
    m_strReadItemSkin = pwszReadItemSkin != nullptr ? KSystem::KString(pwszReadItemSkin) : m_strItemSkin;
    m_strTextId = KSystem::KString(TextOf(pwszTextId).c_str());
    m_strButtonId = KSystem::KString(TextOf(pwszButtonId).c_str());
    m_nOffsetX = nOffsetX;
    m_nOffsetY = nOffsetY;
    m_nPerCountX = nPerCountX;
    m_nPerCountY = nPerCountY;
    m_nPerIndexX = nPerIndexX;
    m_nPerIndexY = nPerIndexY;
}

void CGLStdMessageProcessor::StdSelectorConfig::SetTimes(int32_t nMoveTime, int32_t nInterval)
{
    m_nMoveTime = nMoveTime;
    m_nInterval = nInterval;
}

void CGLStdMessageProcessor::StdSelectorConfig::SetMoveOffsets(int32_t nAppearX, int32_t nAppearY, int32_t nDisappearX,
                                                               int32_t nDisappearY)
{
    m_nAppearX = nAppearX;
    m_nAppearY = nAppearY;
    m_nDisappearX = nDisappearX;
    m_nDisappearY = nDisappearY;
}

// Selector -------------------------------------------------------------------------------

CGLStdMessageProcessor::StdSelector::StdSelector(const StdSelectorConfig &config)
    : StdSelectorConfig(config), m_nState(stateIdle), m_nNext(0), m_bSelected(0), m_nSelected(0)
{}

CGLStdMessageProcessor::StdSelector::~StdSelector()
{
    ClearItems();
}

void CGLStdMessageProcessor::StdSelector::ClearItems()
{
    for (auto &pItem : m_arrayItems)
    {
        // An item has a parent only once Update has started its move. It is detached under the
        // parent's lock before the array below deletes it.
        if (KovaraGL::KGLSprite *pParent = pItem->GetParent())
        {
            KovaraGL::SpriteLockHold hold(pParent, __FILE__, __LINE__);
            pParent->DetachChild(pItem.get());
        }
    }
    m_arrayItems.clear();
    m_arrayBase.clear();
    m_arrayValues.clear();
    // The state, the selection and the timer are reset together with the items, so the selector
    // can be filled again with AddItem.
    m_nState = stateIdle;
    m_nNext = 0;
    m_bSelected = 0;
    m_nSelected = 0;
    m_timer.SetTime(0);
}

void CGLStdMessageProcessor::StdSelector::AddItem(const wchar_t *pwszText, int32_t nValue, bool bHistory,
                                                  KSystem::KXMLDocument *)
{
    if (m_pSkinManager == nullptr)
        return;
    const KSystem::KString &strSkin = bHistory ? m_strReadItemSkin : m_strItemSkin;
    std::unique_ptr<KovaraGL::KGLSpriteFormed> pItem(m_pSkinManager->CreateFormedPage(CGLTextOf(strSkin)));
    // A skin that yields no page adds nothing to any of the arrays. Items, base positions and
    // values therefore keep matching indices, which Update and GetSelection depend on.
    if (pItem == nullptr)
        return;
    pItem->SetSpriteText(CGLTextOf(m_strTextId), pwszText != nullptr ? pwszText : L"");
    const K3DVector &position = pItem->GetParameter().vDst;
    // The position given by the skin is remembered before any move. Update computes places from it
    // each time, so opening repeatedly does not shift the choices further.
    m_arrayBase.emplace_back(position.x, position.y);
    m_arrayValues.push_back(nValue);
    m_arrayItems.push_back(std::move(pItem));
}

// The direct call to Update starts the first choice at once, without waiting for the next frame;
// the rest follow as the timer advances.
void CGLStdMessageProcessor::StdSelector::Open()
{
    m_nState = stateOpening;
    m_nNext = 0;
    m_timer.SetTime(0);
    Update();
}

void CGLStdMessageProcessor::StdSelector::Close()
{
    m_nState = stateClosing;
    m_nNext = 0;
    m_timer.SetTime(0);
    if (m_pParent != nullptr)
    {
        KovaraGL::SpriteLockHold hold(m_pParent, __FILE__, __LINE__);
        // The buttons are disabled under the parent's lock before the closing move starts, so that
        // the choices cannot be pressed while they leave.
        for (auto &pItem : m_arrayItems)
            pItem->SetSpriteEnable(CGLTextOf(m_strButtonId), false);
    }
    Update();
}

// Being virtual, this lets a derived selector choose other starting points. Update asks for it
// once for each choice.
std::pair<int32_t, int32_t> CGLStdMessageProcessor::StdSelector::GetItemOffset(bool bClosing)
{
    return bClosing ? std::make_pair(m_nDisappearX, m_nDisappearY) : std::make_pair(m_nAppearX, m_nAppearY);
}

// Choices start one after the other, m_nInterval apart; each comes to its
// place from the appear offset (opening) or the disappear offset (closing).
void CGLStdMessageProcessor::StdSelector::Update()
{
    if (m_nState != stateOpening && m_nState != stateClosing)
        return;
    const bool bClosing = m_nState == stateClosing;
    const int64_t nElapsed = m_timer.GetTime();
    const int32_t nCount = (int32_t)m_arrayItems.size();
    // The loop catches up when calls come late: with an interval of 100 and 250 ms elapsed,
    // choices 0, 1 and 2 have all been started, and the fourth waits for 300 ms.
    while (m_nNext < nCount && nElapsed >= (int64_t)m_nNext * m_nInterval)
    {
        const int32_t i = m_nNext++;
        KovaraGL::KGLSpriteFormed *pItem = m_arrayItems[(size_t)i].get();
        const double x =
            (double)m_nPerCountX * nCount + (double)i * m_nPerIndexX + m_nOffsetX + m_arrayBase[(size_t)i].first;
        // The per-count term shifts the whole list and the per-index term spaces it. With three
        // choices, -20 per count and 40 per index, and zero offset and base, y becomes -60, -20
        // and 20, so the list stays centred for any number of choices of height 40.
        const double y =
            (double)m_nPerCountY * nCount + (double)i * m_nPerIndexY + m_nOffsetY + m_arrayBase[(size_t)i].second;
        const std::pair<int32_t, int32_t> offset = GetItemOffset(bClosing);
        // Without a parent the choice is not shown, but m_nNext has already advanced, so the state
        // still reaches its end and IsBusy does not stay true forever.
        if (m_pParent == nullptr)
            continue;
        KovaraGL::SpriteLockHold hold(m_pParent, __FILE__, __LINE__);
        pItem->ChangePriority(m_nPriority);
        // Each choice begins fully transparent at its offset position, and the action then takes
        // it to its place while bringing the transparency to 0.
        pItem->SetTransparency(256);
        pItem->SetPosition(x + offset.first, y + offset.second);
        pItem->SetVisible(true);
        const K2DVector target(x, y);
        pItem->SetActionLinearTo((uint32_t)std::max<int32_t>(m_nMoveTime, 0), 0, &target, nullptr, bClosing ? 0 : 2,
                                 bClosing ? 2 : 0);
        m_pParent->AttachChild(pItem);
    }
    // The state changes as soon as the last choice has started, not when it has arrived. With no
    // items this happens in the first call.
    if (m_nNext >= nCount)
        m_nState = bClosing ? stateIdle : stateOpen;
}

bool CGLStdMessageProcessor::StdSelector::IsBusy()
{
    if (m_nState == stateOpening || m_nState == stateClosing)
        return true;
    // The last moves are still running after the state has left opening or closing, so the items'
    // own actions are checked too.
    for (const auto &pItem : m_arrayItems)
    {
        if (pItem->HasActions())
            return true;
    }
    return false;
}

bool CGLStdMessageProcessor::StdSelector::GetSelection(int32_t &nValue)
{
    // The first checked button, in the order the choices were added, is latched. Later calls
    // return the same choice without looking at the buttons, until ClearItems resets it.
    for (size_t i = 0; m_bSelected == 0 && i < m_arrayItems.size(); ++i)
    {
        if (m_arrayItems[i]->IsSpriteButtonChecked(CGLTextOf(m_strButtonId)))
        {
            m_bSelected = 1;
            m_nSelected = (int32_t)i;
        }
    }
    if (m_bSelected == 0)
        return false;
    // The caller gets the value passed to AddItem, not the index: with values 10, 20 and 30 and
    // the second button checked, nValue is 20. When nothing is selected, nValue is left untouched.
    nValue = (size_t)m_nSelected < m_arrayValues.size() ? m_arrayValues[(size_t)m_nSelected] : -1;
    return true;
}

// Processor ---------------------------------------------------------------------------------

CGLStdMessageProcessor::CGLStdMessageProcessor() {}

CGLStdMessageProcessor::~CGLStdMessageProcessor()
{
    // Windows keep a pointer back to this processor, so they are deleted here, while its toggles
    // and configurations still exist.
    RemoveAllCachedWindows();
}

NSLObject *CGLStdMessageProcessor::CreateObject()
{
    return new CGLStdMessageProcessor;
}

// Answers null both for an index out of range and for a slot left empty by StoreAt, so callers
// need just one test.
CGLStdMessageToggles::UIToggle *CGLStdMessageProcessor::ToggleAt(int index) const
{
    return index >= 0 && (size_t)index < m_arrayToggles.size() ? m_arrayToggles[(size_t)index].get() : nullptr;
}

// Click toggles live in an array of their own, so the same index names a different toggle here
// than in GetToggleOn.
bool CGLStdMessageProcessor::IsClickOn(int index)
{
    UIToggle *pToggle =
        index >= 0 && (size_t)index < m_arrayClickToggles.size() ? m_arrayClickToggles[(size_t)index].get() : nullptr;
    return pToggle != nullptr && pToggle->IsOn();
}

void CGLStdMessageProcessor::ResetClick(int index)
{
    if (index >= 0 && (size_t)index < m_arrayClickToggles.size() && m_arrayClickToggles[(size_t)index] != nullptr)
        m_arrayClickToggles[(size_t)index]->SetOn(false);
}

void CGLStdMessageProcessor::SetToggleOn(int index, bool bOn)
{
    if (UIToggle *pToggle = ToggleAt(index))
        pToggle->SetOn(bOn);
}

bool CGLStdMessageProcessor::GetToggleOn(int index)
{
    UIToggle *pToggle = ToggleAt(index);
    return pToggle != nullptr && pToggle->IsOn();
}

void CGLStdMessageProcessor::EnableToggleOn(int index, bool bEnable)
{
    if (UIToggle *pToggle = ToggleAt(index))
        pToggle->SetEnable(bEnable);
}

// The cache owns the window, and the pointer stays valid while other windows are added, because
// the table holds it through a unique_ptr. Removing the id from the cache ends its life.
CGLStdMessageProcessor::StdMessage *CGLStdMessageProcessor::GetCachedWindow(const wchar_t *pwszId)
{
    const std::wstring strId = TextOf(pwszId);
    auto it = FindEntry(m_mapWindows, strId);
    if (it != m_mapWindows.end())
        return it->second.get();
    StdMessage *pWindow = CreateMessageWindow(pwszId);
    // An id without a configuration is not cached as a failure, so it works as soon as
    // SetMessageConfig has been called for it.
    if (pWindow != nullptr)
        StoreEntry(m_mapWindows, strId, std::unique_ptr<StdMessage>(pWindow));
    return pWindow;
}

// Deletes the window along with its faces and selector, so pointers to them must no longer be
// used. An unknown id is ignored.
void CGLStdMessageProcessor::RemoveCachedWindow(const wchar_t *pwszId)
{
    auto it = FindEntry(m_mapWindows, TextOf(pwszId));
    if (it != m_mapWindows.end())
        m_mapWindows.erase(it);
}

void CGLStdMessageProcessor::RemoveAllCachedWindows()
{
    m_mapWindows.clear();
}

// The caller owns the result. The window copies its configuration, so a later SetMessageConfig
// affects only windows created after it; a cached window has to be removed first to pick up the
// change.
CGLStdMessageProcessor::StdMessage *CGLStdMessageProcessor::CreateMessageWindow(const wchar_t *pwszId)
{
    const std::wstring strId = TextOf(pwszId);
    if (strId.empty())
        return new StdMessage(this, m_cfgMessage);
    auto it = FindEntry(m_mapMessageConfigs, strId);
    return it != m_mapMessageConfigs.end() ? new StdMessage(this, *it->second) : nullptr;
}

CGLStdMessageProcessor::StdSelector *CGLStdMessageProcessor::CreateSelector()
{
    return new StdSelector(m_cfgSelector);
}

// Takes ownership of the toggle in every case. A toggle already at the index is deleted, and a
// negative index deletes the new one.
void CGLStdMessageProcessor::InstallToggle(int index, UIToggle *pToggle)
{
    StoreAt(m_arrayToggles, index, pToggle);
}

void CGLStdMessageProcessor::InstallClickToggle(int index, UIToggle *pToggle)
{
    StoreAt(m_arrayClickToggles, index, pToggle);
}

void CGLStdMessageProcessor::InstallToggleSprite(int index, KovaraGL::KGLSprite *pSprite)
{
    // The wrapper created here is owned by the toggle array and deleted when its slot is replaced.
    InstallToggle(index, new UIToggleSprite(pSprite));
}

void CGLStdMessageProcessor::InstallToggleFormButton(int index, KovaraGL::KGLBasicForm::Button *pButton)
{
    InstallToggle(index, new UIToggleFormButton(pButton));
}

void CGLStdMessageProcessor::InstallToggleKey(int index, KovaraGL::KGLVirtualInput *pInput, uint32_t nButton,
                                              uint32_t nDevice)
{
    InstallToggle(index, new UIToggleKey(pInput, nButton, nDevice));
}

void CGLStdMessageProcessor::InstallClickToggleKey(int index, KovaraGL::KGLVirtualInput *pInput, uint32_t nButton,
                                                   uint32_t nDevice)
{
    InstallClickToggle(index, new UIToggleKey(pInput, nButton, nDevice));
}

void CGLStdMessageProcessor::SetMessageConfig(const wchar_t *pwszName, const StdMessageConfig &config)
{
    const std::wstring strName = TextOf(pwszName);
    // The default configuration is a plain member rather than a table entry, matching
    // CreateMessageWindow, which does not search the table for an empty id.
    if (strName.empty())
        m_cfgMessage = config;
    else
        StoreEntry(m_mapMessageConfigs, strName, std::make_unique<StdMessageConfig>(config));
}

} // namespace CalvoriaGL
