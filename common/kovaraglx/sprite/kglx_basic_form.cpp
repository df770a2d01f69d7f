// The basic form: its item lists, drawing, frame step, mouse routing,
// capture, commands and timer listeners; the item base and the item
// animation.
#include "common/kovaraglx/sprite/kglx_basic_form.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <cmath>

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::Item, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::ItemInteractive, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::TimerListener, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::ScrollListener, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::ItemAnimation, KovaraGL::KGLBasicForm::TimerListener)

namespace {

// Errors of a command's parameter text are not worth a trace line: the text
// simply gives its defaults.
class QuietErrors : public KSystem::KParserErrorInterface
{};

// The command values a parameter text sets.
struct CommandValues
{
    // These defaults are also the result for a null text, for a text that gives no element and for
    // missing attributes.
    int64_t nCode = 0;
    int32_t nPriority = 0;
    bool bOverwritable = false;
};

// Wraps the text in a tag and reads it back as attributes. The text code="5" priority="2" becomes
// one c element, which gives code 5, priority 2 and no overwriting.
CommandValues ReadCommandText(const wchar_t *pwszText)
{
    CommandValues values;
    if (pwszText == nullptr)
        return values;
    // The text is the attribute list of a start tag: the landed attribute
    // reader reads it inside one.
    KSystem::KString strTag(L"<c ");
    strTag += pwszText;
    strTag += L"/>";
    KSystem::KXMLDocument document;
    QuietErrors errors;
    document.ParseText(strTag.GetBuffer(), &errors);
    KSystem::KXMLDocument *pElement = document.GetChild(KSystem::KXMLDocument::nodeElement, L"c");
    // The result of the parse is not looked at. A text that yields no c element shows up here and
    // gives the defaults.
    if (pElement == nullptr)
        return values;
    values.nCode = pElement->GetAttrInteger(L"code", 0);
    values.nPriority = (int32_t)pElement->GetAttrInteger(L"priority", 0);
    const KSystem::KString *pOverwrite = pElement->GetAttribute(L"overwitable");
    // Only the value true sets the flag. A missing attribute or a value such as 1 leaves it false.
    values.bOverwritable = pOverwrite != nullptr && *pOverwrite == L"true";
    return values;
}

// Turns a stored reference back into a typed pointer. Callers take null to mean that nothing is
// captured, hovered or animated.
template <class T> T *ReferenceAs(const KSystem::KSyncReference &reference)
{
    return KSystem::TypedCast<T>(reference.GetReference());
}

} // namespace

// The form ---------------------------------------------------------------------------

KGLBasicForm::KGLBasicForm()
    : m_pcs(NewLockObject()), m_pParentItem(nullptr), m_pHostSprite(nullptr), m_rectForm(0, 0, 0, 0), m_bRedraw(0)
{}

KGLBasicForm::~KGLBasicForm()
{
    {
        // The inner block ends the hold before DeleteLockObject runs, since a lock must not be
        // released after it has been deleted.
        Hold hold(this);
        // Listeners end first, while the items and lists still exist, because OnDetach is called
        // with this form.
        EndAllTimerListeners(false);
        m_arrayTimers.RemoveAll();
        m_refCaptured.ReleaseReference();
        m_refHovered.ReleaseReference();
        // The order list only refers to the items, so it is emptied before the two lists that own
        // them.
        m_arrayOrder.RemoveAll();
        m_arrayUnnamed.RemoveAll();
        m_mapNamed.RemoveAll();
        m_refParser.ReleaseReference();
    }
    DeleteLockObject(m_pcs);
}

void KGLBasicForm::SetParser(KGLBasicFormParser *pParser)
{
    m_refParser.SetReference(pParser);
}

KGLBasicFormParser *KGLBasicForm::GetParser() const
{
    return ReferenceAs<KGLBasicFormParser>(m_refParser);
}

// Items ------------------------------------------------------------------------------

int KGLBasicForm::FindFirstNamed(const wchar_t *pwszName) const
{
    // Search may land on any entry of a run of equal names, so the loop steps back to the first.
    // With names a, b, b, b and a hit at index 3, the result is 1.
    int index = m_mapNamed.Search(pwszName);
    if (index < 0)
        return -1;
    while (index > 0 && KSystem::KStrSortArray<Item *>::CompareKey(m_mapNamed[index - 1]->m_key, pwszName) == 0)
        --index;
    return index;
}

KGLBasicForm::Item *KGLBasicForm::FindNamed(const wchar_t *pwszName) const
{
    const int index = FindFirstNamed(pwszName);
    return index >= 0 ? m_mapNamed[index]->m_value : nullptr;
}

// The form takes ownership from the call on. The item goes into the drawing order and into one of
// two owning lists, named or unnamed. When it cannot be stored it is deleted, so a caller cannot
// count on the pointer afterwards.
void KGLBasicForm::AddItem(Item *pItem, const wchar_t *pwszName)
{
    if (pItem == nullptr)
        return;
    Hold hold(this);
    if (m_arrayOrder.Add(pItem) < 0)
    {
        // Without a place in the drawing order the item cannot be shown; the
        // form owns it from the call on, so it goes.
        delete pItem;
        return;
    }
    pItem->SetForm(this);
    if (pwszName != nullptr && pwszName[0] != 0)
    {
        // After every entry of an equal name, so the first one added is
        // the one look-ups find.
        int nPlace = 0;
        // When the name is new, nPlace receives the position that keeps the map sorted. When it
        // exists, the position is moved past the run of equal names below.
        int index = m_mapNamed.Search(pwszName, &nPlace);
        if (index >= 0)
        {
            nPlace = index;
            while ((uint32_t)nPlace < m_mapNamed.GetLength() &&
                   KSystem::KStrSortArray<Item *>::CompareKey(m_mapNamed[nPlace]->m_key, pwszName) == 0)
                ++nPlace;
        }
        auto *pEntry = new KSystem::KStrSortObjectArray<Item>::Entry(pwszName, pItem);
        if (pEntry != nullptr && pEntry->m_key.GetBuffer() != nullptr &&
            m_mapNamed.InsertAt((uint32_t)nPlace, pEntry) >= 0)
        {
            // The item's name points into the key of its map entry, so it is valid just as long as
            // the entry.
            pItem->SetName(pEntry->m_key.GetBuffer());
            return;
        }
        if (pEntry != nullptr)
        {
            // The entry would delete its value along with itself. Clearing the value first keeps
            // the item alive for the unnamed list.
            pEntry->m_value = nullptr;
            delete pEntry;
        }
        // No room for the name: the item is kept unnamed.
    }
    pItem->SetName(nullptr);
    if (m_arrayUnnamed.Add(pItem) < 0)
    {
        // The item was appended under this same hold, so the last place in the order is its own.
        // It is taken out before the item is deleted, or the order would keep a dead pointer.
        m_arrayOrder.RemoveBetween(m_arrayOrder.GetLength() - 1, 1);
        delete pItem;
    }
}

void KGLBasicForm::AddItemOnTop(Item *pItem)
{
    if (pItem == nullptr)
        return;
    Hold hold(this);
    // Index 0 is the front: Draw paints it last and the hit tests ask it first. Items added here
    // have no name, so FindItem does not find them.
    if (m_arrayOrder.InsertAt(0, pItem) < 0)
    {
        delete pItem;
        return;
    }
    pItem->SetForm(this);
    pItem->SetName(nullptr);
    if (m_arrayUnnamed.Add(pItem) < 0)
    {
        m_arrayOrder.RemoveBetween(0, 1);
        delete pItem;
    }
}

uint32_t KGLBasicForm::GetItemCount()
{
    Hold hold(this);
    return m_arrayOrder.GetLength();
}

KGLBasicForm::Item *KGLBasicForm::GetItemAt(uint32_t index)
{
    Hold hold(this);
    return m_arrayOrder.GetAt(index);
}

int KGLBasicForm::IndexOfItem(Item *pItem)
{
    Hold hold(this);
    return pItem != nullptr ? m_arrayOrder.Find(pItem) : -1;
}

// Gives null for an item that is not a sub-form, which ends a path search in FindItem.
KGLBasicForm *KGLBasicForm::ChildFormOf(Item *pItem)
{
    SubForm *pSubForm = KSystem::TypedCast<SubForm>(pItem);
    return pSubForm != nullptr ? pSubForm->GetChildForm() : nullptr;
}

KGLBasicForm::Item *KGLBasicForm::FindItem(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return nullptr;
    Hold hold(this);
    // After a leading backslash the whole rest is taken as one name of this form, even if it holds
    // further backslashes.
    if (pwszPath[0] == L'\\')
        return FindNamed(pwszPath + 1);
    const wchar_t *pSeparator = pwszPath;
    while (*pSeparator != 0 && *pSeparator != L'\\')
        ++pSeparator;
    if (*pSeparator == 0)
        return FindNamed(pwszPath);
    // The part before the first backslash names a sub-form here, and the rest is searched in its
    // child form. For panel\ok, this form looks up panel and the child form looks up ok.
    const KSystem::KString strFirst(pwszPath, (int)(pSeparator - pwszPath));
    KGLBasicForm *pChild = ChildFormOf(FindNamed(strFirst.GetBuffer() != nullptr ? strFirst.GetBuffer() : L""));
    return pChild != nullptr ? pChild->FindItem(pSeparator + 1) : nullptr;
}

void KGLBasicForm::RemoveItem(Item *pItem)
{
    if (pItem == nullptr)
        return;
    Hold hold(this);
    // The item leaves the drawing order first. Removing it from its owning list comes last,
    // because that can end its life.
    const int nOrder = m_arrayOrder.Find(pItem);
    if (nOrder >= 0)
        m_arrayOrder.RemoveBetween((uint32_t)nOrder, 1);
    const int nUnnamed = m_arrayUnnamed.Find(pItem);
    if (nUnnamed >= 0)
    {
        m_arrayUnnamed.RemoveAt((uint32_t)nUnnamed, 1);
        return;
    }
    // Several entries can share the name, so the run of equal names is walked and the entry is
    // picked by its item pointer.
    for (int index = FindFirstNamed(pItem->GetName()); index >= 0 && (uint32_t)index < m_mapNamed.GetLength(); ++index)
    {
        if (KSystem::KStrSortArray<Item *>::CompareKey(m_mapNamed[index]->m_key, pItem->GetName()) != 0)
            break;
        if (m_mapNamed[index]->m_value == pItem)
        {
            m_mapNamed.RemoveAt((uint32_t)index, 1);
            // Returns at once: the name compared in the loop belongs to the removed entry and
            // cannot be read again.
            return;
        }
    }
}

void KGLBasicForm::RemoveAllItems()
{
    Hold hold(this);
    // The order list goes first, so it does not refer to items that the two owning lists have
    // already dropped.
    m_arrayOrder.RemoveAll();
    m_arrayUnnamed.RemoveAll();
    m_mapNamed.RemoveAll();
}

// Frame --------------------------------------------------------------------------------

void KGLBasicForm::Draw(KGLDrawImageParamList &list)
{
    Hold hold(this);
    // Runs from the last item to the first, so that index 0 is painted on top. The test i-- > 0
    // suits an unsigned counter: a length of 3 visits 2, 1, 0, and an empty list is not entered.
    for (uint32_t i = m_arrayOrder.GetLength(); i-- > 0;)
    {
        Item *pItem = m_arrayOrder.GetAt(i);
        if (pItem != nullptr)
            pItem->Draw(list);
    }
}

bool KGLBasicForm::Advance(uint32_t nElapsed)
{
    Hold hold(this);
    bool bChanged = false;
    for (uint32_t i = m_arrayOrder.GetLength(); i-- > 0;)
    {
        Item *pItem = m_arrayOrder.GetAt(i);
        // Advance is called before the flag is looked at, so items are still stepped after one of
        // them has reported a change.
        if (pItem != nullptr && pItem->Advance(nElapsed))
            bChanged = true;
    }
    // Listeners may add listeners (appended, run in this pass) or end
    // others (their slots become null) while the pass runs.
    for (uint32_t i = 0; i < m_arrayTimers.GetLength(); ++i)
    {
        TimerListener *pListener = m_arrayTimers[i];
        if (pListener == nullptr)
            continue;
        // The listener may call back into the form and even empty the list, for instance through
        // RemoveAllTimerListeners. The slot is therefore checked again, by length and by pointer,
        // before the result is applied.
        const int32_t nDisposition = pListener->OnTimer(this, nElapsed);
        // A listener that ran counts as a change, whatever it returned.
        bChanged = true;
        // A listener that ended itself meanwhile has left its slot.
        if (i < m_arrayTimers.GetLength() && m_arrayTimers[i] == pListener)
            ApplyDisposition(i, nDisposition);
    }
    // Empty slots are closed only after the pass, because moving the listeners during it would
    // make the loop skip some.
    m_arrayTimers.Compact();
    return bChanged;
}

// Hit tests and mouse routing --------------------------------------------------------------

bool KGLBasicForm::IsHitAt(const Point &point)
{
    Hold hold(this);
    // Runs from the front, against the order of Draw, so the item painted on top is asked first.
    for (uint32_t i = 0; i < m_arrayOrder.GetLength(); ++i)
    {
        Item *pItem = m_arrayOrder.GetAt(i);
        if (pItem != nullptr && pItem->IsHitAt(point))
            return true;
    }
    return false;
}

KGLBasicForm::Item *KGLBasicForm::HitItem(Point *pLocal, const Point &point)
{
    Hold hold(this);
    for (uint32_t i = 0; i < m_arrayOrder.GetLength(); ++i)
    {
        Item *pItem = m_arrayOrder.GetAt(i);
        if (pItem == nullptr)
            continue;
        Item *pHit = pItem->HitTest(pLocal, point);
        // The first hit ends the search, so an item further back gets nothing where a front item
        // covers it. When nothing is hit, the result is null.
        if (pHit != nullptr)
            return pHit;
    }
    return nullptr;
}

KGLBasicForm::Item *KGLBasicForm::HitItemAt(Point *pLocal, const Point &point)
{
    // A captured item receives the mouse without a hit test, even when the point lies outside it,
    // so its local coordinates can fall beyond its area.
    Item *pTarget = ReferenceAs<Item>(m_refCaptured);
    if (pTarget != nullptr)
        pTarget->FormToLocal(pLocal, point);
    else
        pTarget = HitItem(pLocal, point);
    Item *pHovered = ReferenceAs<Item>(m_refHovered);
    if (pTarget != pHovered)
    {
        // The old item is told of the leave before the reference changes. A null target clears the
        // reference, so that item is not told twice.
        if (pHovered != nullptr)
            pHovered->OnMouseLeave();
        m_refHovered.SetReference(pTarget);
    }
    return pTarget;
}

bool KGLBasicForm::OnMouseMove(const Point &point)
{
    Point local = {0, 0};
    Item *pTarget = HitItemAt(&local, point);
    if (pTarget == nullptr)
        return false;
    // The item's answer is ignored: a move counts as handled as soon as there is a target. The
    // wheel and button handlers return the item's own answer instead.
    pTarget->OnMouseHover(local);
    return true;
}

void KGLBasicForm::OnMouseLeave()
{
    Item *pHovered = ReferenceAs<Item>(m_refHovered);
    if (pHovered != nullptr)
        pHovered->OnMouseLeave();
    // Only the hover ends here. A capture stays in force until ReleaseCapture.
    m_refHovered.ReleaseReference();
}

bool KGLBasicForm::OnMouseWheel(const Point &point, float delta)
{
    Point local = {0, 0};
    // Wheel and button events also go through HitItemAt, so they update the hovered item even
    // without a mouse move before them.
    Item *pTarget = HitItemAt(&local, point);
    return pTarget != nullptr && pTarget->OnMouseWheel(local, delta);
}

bool KGLBasicForm::OnButtonDown(const Point &point, int32_t nButton)
{
    Point local = {0, 0};
    Item *pTarget = HitItemAt(&local, point);
    return pTarget != nullptr && pTarget->OnButtonDown(local, nButton);
}

bool KGLBasicForm::OnButtonUp(const Point &point, int32_t nButton)
{
    Point local = {0, 0};
    Item *pTarget = HitItemAt(&local, point);
    return pTarget != nullptr && pTarget->OnButtonUp(local, nButton);
}

KGLBasicForm::Item *KGLBasicForm::GetHoveredItem() const
{
    return ReferenceAs<Item>(m_refHovered);
}

void KGLBasicForm::CaptureItem(Item *pItem)
{
    m_refCaptured.SetReference(pItem);
    // The capture is repeated on each level. When an item in a sub-form captures, the parent form
    // captures the sub-form's item, and so on up to the form whose host sprite captures the mouse.
    // Without this the parent would route the events by its own hit test.
    if (m_pParentItem != nullptr && m_pParentItem->GetForm() != nullptr)
        m_pParentItem->GetForm()->CaptureItem(m_pParentItem);
    if (m_pHostSprite != nullptr)
        m_pHostSprite->SetMouseCapture();
}

void KGLBasicForm::ReleaseCapture()
{
    // The mirror of CaptureItem: the capture is dropped on each level up to the host sprite,
    // whichever item holds it.
    m_refCaptured.ReleaseReference();
    if (m_pParentItem != nullptr && m_pParentItem->GetForm() != nullptr)
        m_pParentItem->GetForm()->ReleaseCapture();
    if (m_pHostSprite != nullptr)
        m_pHostSprite->ReleaseMouseCapture();
}

KGLBasicForm::Item *KGLBasicForm::GetCapturedItem() const
{
    return ReferenceAs<Item>(m_refCaptured);
}

void KGLBasicForm::Invalidate()
{
    // A chain of forms is as deep as the sub-forms nest; each step goes one
    // form up.
    for (KGLBasicForm *pForm = this; pForm != nullptr;)
    {
        // Only the redraw flag is set, on this form and on the forms around it; nothing is drawn
        // here.
        pForm->m_bRedraw = 1;
        pForm = pForm->m_pParentItem != nullptr ? pForm->m_pParentItem->GetForm() : nullptr;
    }
}

bool KGLBasicForm::NotifyCommand(Item *pItem, int32_t nValue, const wchar_t *pwszText)
{
    // A command is offered from the inside out: first to the listener of the item that holds this
    // form, then to the parent form, which does the same, and last to this form's host sprite. The
    // first one that returns true ends the search.
    if (m_pParentItem != nullptr)
    {
        ItemInteractive *pInteractive = m_pParentItem->GetInteractive();
        if (pInteractive != nullptr && pInteractive->OnItemCommand(pItem, nValue, pwszText))
            return true;
        KGLBasicForm *pParentForm = m_pParentItem->GetForm();
        if (pParentForm != nullptr && pParentForm->NotifyCommand(pItem, nValue, pwszText))
            return true;
    }
    // The host sprite is told of the item by name, so a command from an unnamed item cannot be
    // passed to it.
    if (m_pHostSprite == nullptr || pItem == nullptr || pItem->GetName() == nullptr || pItem->GetName()[0] == 0)
        return false;
    // Only the sprite needs the values of the text. The listeners asked before it received the
    // text unread.
    const CommandValues values = ReadCommandText(pwszText);
    return m_pHostSprite->NotifyCommand(pItem->GetName(), (int64_t)nValue, values.nCode, values.nPriority,
                                        values.bOverwritable ? 1 : 0);
}

// Timer listeners ------------------------------------------------------------------------

void KGLBasicForm::AddTimerListener(TimerListener *pListener)
{
    // The form owns the listener from this call on and deletes it if the list has no room. A
    // caller that goes on using the pointer must first check that it was listed, as AnimationOf
    // does.
    if (pListener == nullptr)
        return;
    Hold hold(this);
    if (m_arrayTimers.Add(pListener) < 0)
        delete pListener;
}

int KGLBasicForm::FindTimerSlot(TimerListener *pListener) const
{
    return pListener != nullptr ? m_arrayTimers.Find(pListener) : -1;
}

void KGLBasicForm::ApplyDisposition(uint32_t nSlot, int32_t nDisposition)
{
    // listenerKeep leaves the slot alone. listenerDetach empties it without deleting, so the
    // listener lives on outside the form. Any other value deletes the listener.
    if (nDisposition == listenerKeep)
        return;
    TimerListener *pListener = m_arrayTimers[nSlot];
    // The slot is emptied before the delete, so the list holds no pointer to the listener while
    // its destructor runs.
    m_arrayTimers[nSlot] = nullptr;
    if (nDisposition != listenerDetach)
        delete pListener;
}

void KGLBasicForm::EndTimerListenerAt(int nSlot, bool bFinish)
{
    // FindTimerSlot gives -1 for an unknown or null listener. Accepting it here lets callers pass
    // that result straight on.
    if (nSlot < 0)
        return;
    TimerListener *pListener = m_arrayTimers[(uint32_t)nSlot];
    const int32_t nDisposition = bFinish ? pListener->OnFinish(this) : pListener->OnDetach(this);
    // The listener may have moved the list meanwhile.
    const int nNow = FindTimerSlot(pListener);
    // If the listener has left the list during its own callback, its answer no longer applies and
    // is dropped.
    if (nNow >= 0)
        ApplyDisposition((uint32_t)nNow, nDisposition);
}

void KGLBasicForm::EndAllTimerListeners(bool bFinish)
{
    for (uint32_t i = 0; i < m_arrayTimers.GetLength(); ++i)
        if (m_arrayTimers[i] != nullptr)
            EndTimerListenerAt((int)i, bFinish);
    // Listeners that answered listenerKeep are still in their slots and are deleted here, since
    // the list is about to be emptied. Those that detached have already left theirs.
    for (uint32_t i = 0; i < m_arrayTimers.GetLength(); ++i)
    {
        delete m_arrayTimers[i];
        m_arrayTimers[i] = nullptr;
    }
    m_arrayTimers.RemoveAll();
}

void KGLBasicForm::RemoveTimerListener(TimerListener *pListener)
{
    Hold hold(this);
    // Calls OnDetach, which for an ItemAnimation leaves the item where it is at that moment.
    EndTimerListenerAt(FindTimerSlot(pListener), false);
}

void KGLBasicForm::RemoveAllTimerListeners()
{
    Hold hold(this);
    EndAllTimerListeners(false);
}

void KGLBasicForm::FinishTimerListener(TimerListener *pListener)
{
    Hold hold(this);
    // Calls OnFinish, which for an ItemAnimation puts the item at its last key first.
    EndTimerListenerAt(FindTimerSlot(pListener), true);
}

void KGLBasicForm::FinishAllTimerListeners()
{
    Hold hold(this);
    EndAllTimerListeners(true);
}

uint32_t KGLBasicForm::GetTimerListenerCount()
{
    Hold hold(this);
    // Ended listeners leave null slots until Advance compacts the list, so the length alone would
    // count too many.
    uint32_t nCount = 0;
    for (uint32_t i = 0; i < m_arrayTimers.GetLength(); ++i)
        if (m_arrayTimers[i] != nullptr)
            ++nCount;
    return nCount;
}

// Item animations ------------------------------------------------------------------------

KGLBasicForm::ItemAnimation *KGLBasicForm::FindItemAnimation(Item *pItem)
{
    if (pItem == nullptr)
        return nullptr;
    // AnimateItem and others already hold the lock when they get here, so the form's lock must
    // allow the same thread to take it again.
    Hold hold(this);
    for (uint32_t i = 0; i < m_arrayTimers.GetLength(); ++i)
    {
        ItemAnimation *pAnimation = KSystem::TypedCast<ItemAnimation>(m_arrayTimers[i]);
        // The first match is enough as long as animations are made through AnimationOf, which
        // reuses an existing one.
        if (pAnimation != nullptr && pAnimation->GetItem() == pItem)
            return pAnimation;
    }
    return nullptr;
}

// Gives the item's running animation, or starts a new one. Keys of later calls are thus appended
// to the same tracks and play after the earlier ones instead of competing with them.
KGLBasicForm::ItemAnimation *KGLBasicForm::AnimationOf(Item *pItem)
{
    if (pItem == nullptr)
        return nullptr;
    ItemAnimation *pAnimation = FindItemAnimation(pItem);
    if (pAnimation != nullptr)
        return pAnimation;
    pAnimation = new ItemAnimation(pItem);
    if (pAnimation == nullptr)
        return nullptr;
    AddTimerListener(pAnimation);
    // A listener the list had no room for is deleted there.
    return FindTimerSlot(pAnimation) >= 0 ? pAnimation : nullptr;
}

KGLBasicForm::ItemAnimation *KGLBasicForm::AnimateItem(Item *pItem, uint32_t nDuration, const Point *pPosition,
                                                       uint32_t nTransparency, const Point *pZoom, float rStart,
                                                       float rEnd)
{
    Hold hold(this);
    ItemAnimation *pAnimation = AnimationOf(pItem);
    if (pAnimation == nullptr)
        return nullptr;
    // The transparency is passed by value and so always gets a target, while a null position or
    // zoom holds its last value for the length of the key.
    pAnimation->AddKey(nDuration, pPosition, &nTransparency, pZoom, rStart, rEnd);
    return pAnimation;
}

KGLBasicForm::ItemAnimation *KGLBasicForm::AnimateTransparency(Item *pItem, uint32_t nDuration,
                                                               const uint32_t *pTransparency, float rStart, float rEnd)
{
    Hold hold(this);
    ItemAnimation *pAnimation = AnimationOf(pItem);
    if (pAnimation == nullptr)
        return nullptr;
    // Position and zoom hold their last values. With a null transparency the key changes nothing
    // and works as a pause of nDuration.
    pAnimation->AddKey(nDuration, nullptr, pTransparency, nullptr, rStart, rEnd);
    return pAnimation;
}

void KGLBasicForm::RemoveItemAnimation(Item *pItem)
{
    Hold hold(this);
    // Stops the animation at its present state. An item without an animation gives slot -1, and
    // nothing happens.
    EndTimerListenerAt(FindTimerSlot(FindItemAnimation(pItem)), false);
}

void KGLBasicForm::FinishItemAnimation(Item *pItem)
{
    Hold hold(this);
    // Unlike RemoveItemAnimation, this moves the item to the end of its last key before the
    // animation goes.
    EndTimerListenerAt(FindTimerSlot(FindItemAnimation(pItem)), true);
}

// The item base ------------------------------------------------------------------------------

KGLBasicForm::Item::Item()
    : m_pForm(nullptr), m_pInteractive(nullptr), m_pwszName(nullptr),
      m_rect(0, 0, 0, 0), m_ptPosition{0, 0}, m_ptCenter{0, 0}, m_ptZoom{1.0f, 1.0f}, m_rRotation(0), m_bVisible(1),
      m_bDisabled(0), m_nTransparency(0), m_nColorMode(colorNone), m_nColor(0)
{}

KGLBasicForm::Item::~Item() {}

bool KGLBasicForm::Item::IsDisabled()
{
    return m_bDisabled != 0;
}

void KGLBasicForm::Item::SetDisabled(bool bDisabled)
{
    m_bDisabled = bDisabled ? 1 : 0;
}

int32_t KGLBasicForm::Item::GetValue()
{
    return 0;
}

void KGLBasicForm::Item::SetValue(int32_t) {}

int32_t KGLBasicForm::Item::GetRange()
{
    return 0;
}

void KGLBasicForm::Item::SetRange(int32_t) {}

void KGLBasicForm::Item::Draw(KGLDrawImageParamList &) {}

bool KGLBasicForm::Item::Advance(uint32_t)
{
    // False reports that nothing changed, so an item that does not override this causes no redraw
    // through the form's Advance.
    return false;
}

bool KGLBasicForm::Item::IsHitAt(const Point &)
{
    // A base item cannot be hit, so HitTest gives null until a derived item answers here.
    return false;
}

KGLBasicForm::Item *KGLBasicForm::Item::HitTest(Point *pLocal, const Point &point)
{
    if (!IsHitAt(point))
        return nullptr;
    // The local point is written only on a hit. On a miss the caller's value stays as it was.
    if (pLocal != nullptr)
        FormToLocal(pLocal, point);
    return this;
}

bool KGLBasicForm::Item::OnMouseHover(const Point &local)
{
    // Mouse events go to the attached listener, and its answer is the result. Without a listener
    // the event counts as not handled.
    return m_pInteractive != nullptr && m_pInteractive->OnItemMouseHover(this, local);
}

void KGLBasicForm::Item::OnMouseLeave()
{
    if (m_pInteractive != nullptr)
        m_pInteractive->OnItemMouseLeave(this);
}

bool KGLBasicForm::Item::OnMouseWheel(const Point &local, float delta)
{
    return m_pInteractive != nullptr && m_pInteractive->OnItemMouseWheel(this, local, delta);
}

bool KGLBasicForm::Item::OnButtonDown(const Point &local, int32_t nButton)
{
    return m_pInteractive != nullptr && m_pInteractive->OnItemButtonDown(this, local, nButton);
}

bool KGLBasicForm::Item::OnButtonUp(const Point &local, int32_t nButton)
{
    return m_pInteractive != nullptr && m_pInteractive->OnItemButtonUp(this, local, nButton);
}

uint32_t KGLBasicForm::Item::GetColorParam(uint32_t *pColor) const
{
    if (pColor != nullptr)
        *pColor = m_nColor;
    return m_nColorMode;
}

void KGLBasicForm::Item::SetColorParam(uint32_t nMode, uint32_t nColor)
{
    m_nColorMode = nMode;
    m_nColor = nColor;
}

void KGLBasicForm::Item::GetTransform(KGLAffine *pAffine) const
{
    // The rotation is kept in degrees and turned into radians here.
    const double r = (double)m_rRotation * (3.141592653589793 / 180.0);
    const double c = std::cos(r), s = std::sin(r);
    const double zx = m_ptZoom.x, zy = m_ptZoom.y;
    const double cx = m_ptCenter.x, cy = m_ptCenter.y;
    pAffine->a11 = (float)(zx * c);
    pAffine->a21 = (float)(zx * s);
    pAffine->a12 = (float)(-zy * s);
    pAffine->a22 = (float)(zy * c);
    // The offset makes the centre land on the position, with zoom and rotation acting around it.
    // With centre (10, 0), zoom 2, rotation 90 and position (100, 50), the offset is (100, 30):
    // local (10, 0) maps to (100, 50), and local (11, 0) to (100, 52).
    pAffine->a13 = (float)(m_ptPosition.x - zx * c * cx + zy * s * cy);
    pAffine->a23 = (float)(m_ptPosition.y - zx * s * cx - zy * c * cy);
}

void KGLBasicForm::Item::GetInverseTransform(KGLAffine *pAffine) const
{
    KGLAffine forward;
    // The inverse is computed anew from the present fields on each call, so it cannot lag behind a
    // changed position, zoom or rotation.
    GetTransform(&forward);
    pAffine->SetInverseOf(forward);
}

void KGLBasicForm::Item::LocalToForm(Point *pOut, const Point &point) const
{
    KGLAffine affine;
    GetTransform(&affine);
    // The point is copied before pOut is written, so both arguments may be the same object.
    // FormToLocal works the same way.
    float xy[2] = {point.x, point.y};
    affine.TransformPoints(xy, xy, 1);
    pOut->x = xy[0];
    pOut->y = xy[1];
}

void KGLBasicForm::Item::FormToLocal(Point *pOut, const Point &point) const
{
    KGLAffine inverse;
    GetInverseTransform(&inverse);
    float xy[2] = {point.x, point.y};
    inverse.TransformPoints(xy, xy, 1);
    pOut->x = xy[0];
    pOut->y = xy[1];
}

void KGLBasicForm::Item::MakePaintParam(KGLPaintParam *pParam, KGLAffine *pAffine) const
{
    GetTransform(pAffine);
    // The flags are assigned, so whatever the caller had set before is lost. The colour is written
    // only for the two colour modes that use it.
    pParam->nFlags = paintSmoothStretch | paintDelayable;
    if (m_nColorMode == colorAdd)
    {
        pParam->nFlags |= paintApplyColorAdd;
        pParam->rgbColorParam = m_nColor;
    }
    else if (m_nColorMode == colorMultiply)
    {
        pParam->nFlags |= paintApplyColorMul;
        pParam->rgbColorParam = m_nColor;
    }
    pParam->nTransparency = m_nTransparency;
    // The parameter keeps a pointer to the caller's affine and not a copy, so the affine has to
    // live as long as the parameter is in use.
    pParam->pAffine = pAffine;
}

void KGLBasicForm::Item::CaptureMouse()
{
    if (m_pForm != nullptr)
        m_pForm->CaptureItem(this);
}

void KGLBasicForm::Item::ReleaseMouse()
{
    if (m_pForm != nullptr)
        m_pForm->ReleaseCapture();
}

void KGLBasicForm::Item::Invalidate()
{
    if (m_pForm != nullptr)
        m_pForm->Invalidate();
}

bool KGLBasicForm::Item::NotifyCommand(Item *pItem, int32_t nValue, const wchar_t *pwszText)
{
    // The item's own listener is asked first, then the form, which carries the command outwards.
    // pItem is the sender and need not be this item.
    if (m_pInteractive != nullptr && m_pInteractive->OnItemCommand(pItem, nValue, pwszText))
        return true;
    return m_pForm != nullptr && m_pForm->NotifyCommand(pItem, nValue, pwszText);
}

// Listener interfaces ---------------------------------------------------------------------

KGLBasicForm::ItemInteractive::~ItemInteractive() {}

bool KGLBasicForm::ItemInteractive::OnItemCommand(Item *, int32_t, const wchar_t *)
{
    // False means not handled, so by default a command travels on to the next receiver.
    return false;
}

bool KGLBasicForm::ItemInteractive::OnItemMouseHover(Item *, const Point &)
{
    return false;
}

bool KGLBasicForm::ItemInteractive::OnItemMouseLeave(Item *)
{
    return false;
}

bool KGLBasicForm::ItemInteractive::OnItemMouseWheel(Item *, const Point &, float)
{
    return false;
}

bool KGLBasicForm::ItemInteractive::OnItemButtonDown(Item *, const Point &, int32_t)
{
    return false;
}

bool KGLBasicForm::ItemInteractive::OnItemButtonUp(Item *, const Point &, int32_t)
{
    return false;
}

KGLBasicForm::TimerListener::~TimerListener() {}

int32_t KGLBasicForm::TimerListener::OnTimer(KGLBasicForm *, uint32_t)
{
    // A listener that does not override this runs once and is then deleted by the form.
    return listenerDelete;
}

int32_t KGLBasicForm::TimerListener::OnDetach(KGLBasicForm *)
{
    return listenerDelete;
}

int32_t KGLBasicForm::TimerListener::OnFinish(KGLBasicForm *)
{
    return listenerDelete;
}

KGLBasicForm::ScrollListener::~ScrollListener() {}

void KGLBasicForm::ScrollListener::OnScroll(int32_t) {}

// Item animation -------------------------------------------------------------------------

KGLBasicForm::ItemAnimation::ItemAnimation(Item *pItem) : m_bLoop(0), m_nSegment(0), m_nClock(0)
{
    m_refItem.SetReference(pItem);
    if (pItem != nullptr)
    {
        // The tracks begin with the item's present values, so the first key starts without a jump.
        // Each key adds three more points: k keys make 3k + 1 points per track. Transparency is
        // kept as a fraction, so 128 becomes 0.5.
        m_trackPosition.Add(pItem->GetPosition());
        m_trackZoom.Add(pItem->GetZoom());
        m_trackRotation.Add(pItem->GetRotation());
        m_trackTransparency.Add((float)pItem->GetTransparency() / 256.0f);
    }
    else
    {
        // Without an item the tracks still get a neutral first point, because LastOf reads the
        // last element without a check.
        m_trackPosition.Add(Point{0, 0});
        m_trackZoom.Add(Point{1.0f, 1.0f});
        m_trackRotation.Add(0.0f);
        m_trackTransparency.Add(0.0f);
    }
}

KGLBasicForm::ItemAnimation::~ItemAnimation() {}

KGLBasicForm::Item *KGLBasicForm::ItemAnimation::GetItem() const
{
    return ReferenceAs<Item>(m_refItem);
}

namespace {

// The last point of a track (the tracks always hold at least one).
template <class T> T LastOf(const KSystem::KArray<T> &track)
{
    return track[track.GetLength() - 1];
}

KGLBasicForm::Point Lerp3(const KGLBasicForm::Point &p0, const KGLBasicForm::Point &p3, float rFactor, bool bFromEnd)
{
    // A control point lies a third of the way from its end, scaled by the factor. From 0 to 90
    // with factor 1 the two points are 30 and 60, which gives an even motion. A factor of 0 puts
    // the point on its end, so the motion starts or stops gently.
    const float dx = (p3.x - p0.x) * rFactor / 3.0f, dy = (p3.y - p0.y) * rFactor / 3.0f;
    return bFromEnd ? KGLBasicForm::Point{p3.x - dx, p3.y - dy} : KGLBasicForm::Point{p0.x + dx, p0.y + dy};
}

// The three points of an even key from the track's last point to a target.
void AppendKey(KSystem::KArray<KGLBasicForm::Point> &track, const KGLBasicForm::Point *pTarget, float s, float e)
{
    const KGLBasicForm::Point p0 = LastOf(track);
    // A null target repeats the last point, and the track stands still for this key.
    const KGLBasicForm::Point p3 = pTarget != nullptr ? *pTarget : p0;
    track.Add(Lerp3(p0, p3, s, false));
    track.Add(Lerp3(p0, p3, e, true));
    track.Add(p3);
}

template <class T> void AppendPoints(KSystem::KArray<T> &track, const T *pPoints)
{
    // The last point is read before the loop, because adding to the track changes what counts as
    // last.
    const T last = LastOf(track);
    for (int i = 0; i < 3; ++i)
        track.Add(pPoints != nullptr ? pPoints[i] : last);
}

float Bezier(float p0, float p1, float p2, float p3, float t)
{
    // The cubic Bezier form: t = 0 gives p0 and t = 1 gives p3, while p1 and p2 only bend the path
    // between them.
    const float u = 1.0f - t;
    return u * u * u * p0 + 3.0f * t * u * u * p1 + 3.0f * t * t * u * p2 + t * t * t * p3;
}

} // namespace

void KGLBasicForm::ItemAnimation::AddKey(uint32_t nDuration, const Point *pPosition, const uint32_t *pTransparency,
                                         const Point *pZoom, float rStart, float rEnd)
{
    // Each key adds one duration and three points to each of the four tracks, also to those it
    // does not change. The tracks must grow together, because Apply finds a segment's points by
    // its number alone.
    m_arrayDurations.Add(nDuration);
    AppendKey(m_trackPosition, pPosition, rStart, rEnd);
    AppendKey(m_trackZoom, pZoom, rStart, rEnd);
    const float t0 = LastOf(m_trackTransparency);
    const float t3 = pTransparency != nullptr ? (float)*pTransparency / 256.0f : t0;
    // The same thirds as in Lerp3. Going from 0 to a transparency of 128 with both factors 1 adds
    // about 0.167, 0.333 and 0.5.
    m_trackTransparency.Add(t0 + (t3 - t0) * rStart / 3.0f);
    m_trackTransparency.Add(t3 - (t3 - t0) * rEnd / 3.0f);
    m_trackTransparency.Add(t3);
    // This kind of key has no rotation target, so the last angle is repeated. AddBezierKey can
    // change it.
    AppendPoints<float>(m_trackRotation, nullptr);
}

void KGLBasicForm::ItemAnimation::AddBezierKey(uint32_t nDuration, const Point *pPositions,
                                               const float *pTransparencies, const Point *pZooms,
                                               const float *pRotations)
{
    m_arrayDurations.Add(nDuration);
    // Each non-null array must hold three values: two control points and the end point. The start
    // is the end of the key before. Transparencies are fractions here, not parts of 256 as in
    // AddKey.
    AppendPoints(m_trackPosition, pPositions);
    AppendPoints(m_trackTransparency, pTransparencies);
    AppendPoints(m_trackZoom, pZooms);
    AppendPoints(m_trackRotation, pRotations);
}

void KGLBasicForm::ItemAnimation::Apply(Item *pItem, uint32_t nSegment, float t)
{
    // A track that could not grow with the keys keeps the item's value.
    const uint32_t nFirst = 3 * nSegment;
    // Neighbouring segments share a point, so segment 2 uses points 6 to 9 and needs at least ten
    // in the track.
    if (nFirst + 3 < m_trackPosition.GetLength())
    {
        const Point *p = m_trackPosition.GetBuffer() + nFirst;
        pItem->SetPosition(Point{Bezier(p[0].x, p[1].x, p[2].x, p[3].x, t), Bezier(p[0].y, p[1].y, p[2].y, p[3].y, t)});
    }
    if (nFirst + 3 < m_trackZoom.GetLength())
    {
        const Point *p = m_trackZoom.GetBuffer() + nFirst;
        pItem->SetZoom(Point{Bezier(p[0].x, p[1].x, p[2].x, p[3].x, t), Bezier(p[0].y, p[1].y, p[2].y, p[3].y, t)});
    }
    if (nFirst + 3 < m_trackRotation.GetLength())
    {
        const float *p = m_trackRotation.GetBuffer() + nFirst;
        pItem->SetRotation(Bezier(p[0], p[1], p[2], p[3], t));
    }
    if (nFirst + 3 < m_trackTransparency.GetLength())
    {
        const float *p = m_trackTransparency.GetBuffer() + nFirst;
        const float v = Bezier(p[0], p[1], p[2], p[3], t);
        // The control points can bend the curve below zero, so it is limited before the cast to an
        // unsigned value. Then the fraction goes back to parts of 256: 0.5 gives 128.
        pItem->SetTransparency((uint32_t)std::lround((v > 0.0f ? v : 0.0f) * 256.0f));
    }
}

int32_t KGLBasicForm::ItemAnimation::OnTimer(KGLBasicForm *pForm, uint32_t nElapsed)
{
    Item *pItem = GetItem();
    // With no item left to move, the animation asks the form to delete it.
    if (pItem == nullptr)
        return listenerDelete;
    // The clock counts the time within the present segment, not since the start of the animation.
    m_nClock += nElapsed;
    const uint32_t nSegments = m_arrayDurations.GetLength();
    for (;;)
    {
        if (m_nSegment >= nSegments)
        {
            // A loop whose whole pass takes no time would wrap for ever
            // within this one step: it ends at its last key instead.
            uint64_t nPass = 0;
            for (uint32_t i = 0; i < nSegments; ++i)
                nPass += m_arrayDurations[i];
            // An animation without a loop ends here, as does one without keys. OnFinish puts the
            // item on its last key, so it does not stop short when a step overshoots the end.
            if (!m_bLoop || nSegments == 0 || nPass == 0)
                return OnFinish(pForm);
            // The time left over stays in the clock, so the loop keeps its pace even if a frame
            // goes past the end.
            m_nSegment = 0;
        }
        const uint32_t nDuration = m_arrayDurations[m_nSegment];
        // A segment of duration 0 is passed over, since the clock is not below 0. The segment in
        // use after the loop therefore has a duration above 0, and the division below is defined.
        if (m_nClock < nDuration)
            break;
        // A long step can cross several segments. With durations 100 and 200 and a clock of 250,
        // the first is taken off, and the second is drawn at 150 of 200, so t is 0.75.
        m_nClock -= nDuration;
        ++m_nSegment;
    }
    Apply(pItem, m_nSegment, (float)m_nClock / (float)m_arrayDurations[m_nSegment]);
    return listenerKeep;
}

int32_t KGLBasicForm::ItemAnimation::OnDetach(KGLBasicForm *)
{
    // The item is not touched, so it stays where the last step left it.
    return listenerDelete;
}

int32_t KGLBasicForm::ItemAnimation::OnFinish(KGLBasicForm *)
{
    Item *pItem = GetItem();
    if (pItem != nullptr)
    {
        // The last point of every track is t = 1 of the last segment; a
        // track without segments holds only its start.
        const uint32_t nLast = m_arrayDurations.GetLength();
        if (nLast > 0)
            Apply(pItem, nLast - 1, 1.0f);
    }
    return listenerDelete;
}

} // namespace KovaraGL
