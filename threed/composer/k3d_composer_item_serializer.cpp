// The item serializer: parameters from the descriptor chain, sequencers,
// the controller list with its deferred changes, and the broadcasts and
// hooks that reach the controllers.
#include "threed/composer/k3d_composer_item_serializer.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"
#include "threed/composer/k3d_composition.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_space.h"
#include "velnor/vn_object.h"

#include <cmath>

#include <cstring>
#include <cwchar>
#include <string>

// Keeps the keyed parameters, animation sequencers and controllers of a composer item and carries
// their effect to a bound scene item. Parameters are addressed by one flat index over a chain of
// descriptor tables, and a sequencer sits in the array slot of the same index. CommonSerializer
// turns parameter writes into changes of a scene record with set marks, and ItemCommonSerializer
// supplies that record from its item. Scene callbacks are forwarded to the controllers, and queued
// additions and removals are run before most of these passes. Combined flag words, rebuilt by the
// update passes, let the render and collision forwards return early when no controller asks for
// them.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ScriptInstanceFace, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ItemSerializer, KovaraGL::K3DSceneComposer::ParameterProperty)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::CommonSerializer, KovaraGL::K3DSceneComposer::ItemSerializer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ItemCommonSerializer,
                            KovaraGL::K3DSceneComposer::CommonSerializer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ItemBasicSerializer, KovaraGL::K3DSceneItem,
                            KovaraGL::K3DSceneComposer::ItemCommonSerializer)

namespace KovaraGL {

// A return type written in front of a qualified method name is looked up outside the class, so the
// short name needs this alias.
typedef K3DSceneComposer::Controller Controller;

// The type word and the descriptor chain are kept as pointers, not copied, so both must outlive
// the serializer. The tables in this document are static for that reason.
K3DSceneComposer::ItemSerializer::ItemSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors)
    : m_pwszTypeWord(pwszTypeWord), m_pDescriptors(pDescriptors), m_nCombinedFlags(0), m_nCombinedMask(0)
{}

K3DSceneComposer::ItemSerializer::~ItemSerializer()
{
    // The lock is a local of the destructor body, so it is released before m_lock itself is
    // destroyed with the other members.
    KSystem::KCriticalSectionLock lock(&m_lock);
    // Queued additions were handed over too.
    for (uint32_t i = 0; i < m_addQueue.GetLength(); ++i)
        delete m_addQueue.GetAt(i);
    // The loop has already freed the controllers; this drops the dangling pointers from the queue.
    m_addQueue.RemoveAll();
}

const wchar_t *K3DSceneComposer::ItemSerializer::GetId()
{
    return ComposerText(m_strId);
}

// A null id is stored as empty text. ItemCommonSerializer extends this method, since its bound
// item has to be renamed at the same time.
void K3DSceneComposer::ItemSerializer::SetId(const wchar_t *pwszId)
{
    m_strId = pwszId != nullptr ? pwszId : L"";
}

// Adds up the entry counts along the chain. For ItemCommonSerializer's own table that is 2 item
// entries plus 17 common ones, so 19, with valid indexes 0 to 18.
int K3DSceneComposer::ItemSerializer::GetParameterCount()
{
    uint32_t nCount = 0;
    for (const DescriptorTable *pTable = m_pDescriptors; pTable != nullptr; pTable = pTable->m_pNext)
        nCount += pTable->m_nCount;
    return (int)nCount;
}

// Maps the flat index to a table by walking from the most derived table down to the base. With the
// 2 item entries over the 17 common ones, index 18 falls in the range 17 to 18 and gives entry 1
// of the item table, while index 3 falls through to the common table. Base indexes start at 0
// whatever a derived class adds, which lets the param constants of a base class stay valid in its
// derived classes.
const K3DSceneComposer::ParameterDesc *K3DSceneComposer::ItemSerializer::GetParameterDescriptor(int nIndex)
{
    if (nIndex < 0)
        return nullptr;
    // The most derived table holds the highest indexes.
    uint32_t nEnd = (uint32_t)GetParameterCount();
    for (const DescriptorTable *pTable = m_pDescriptors; pTable != nullptr; pTable = pTable->m_pNext)
    {
        const uint32_t nFirst = nEnd - pTable->m_nCount;
        if ((uint32_t)nIndex >= nFirst && (uint32_t)nIndex < nEnd)
            return pTable->m_pEntries + ((uint32_t)nIndex - nFirst);
        // The next table is the base of this one, and its range ends just below where this one
        // begins.
        nEnd = nFirst;
    }
    return nullptr;
}

// Like the other single-value accessors here, this resolves the descriptor first and answers a
// neutral value for a bad index, so callers can pass an unchecked index.
const wchar_t *K3DSceneComposer::ItemSerializer::GetParameterName(int nIndex)
{
    const ParameterDesc *pDesc = GetParameterDescriptor(nIndex);
    return pDesc != nullptr ? pDesc->m_pwszKey : nullptr;
}

const wchar_t *K3DSceneComposer::ItemSerializer::GetParameterDisplayName(int nIndex)
{
    const ParameterDesc *pDesc = GetParameterDescriptor(nIndex);
    return pDesc != nullptr ? pDesc->m_pwszDisplayName : nullptr;
}

const wchar_t *K3DSceneComposer::ItemSerializer::GetParameterDescription(int nIndex)
{
    const ParameterDesc *pDesc = GetParameterDescriptor(nIndex);
    return pDesc != nullptr ? pDesc->m_pwszDescription : nullptr;
}

// Exact, case-sensitive search from index 0 upward. As base entries have the lowest indexes, a
// base key hides an equal key in a derived table. A null key gives -1, just like an unknown one.
int K3DSceneComposer::ItemSerializer::FindParameter(const wchar_t *pwszKey)
{
    if (pwszKey == nullptr)
        return -1;
    const int nCount = GetParameterCount();
    for (int i = 0; i < nCount; ++i)
    {
        const wchar_t *pwszName = GetParameterName(i);
        if (pwszName != nullptr && wcscmp(pwszName, pwszKey) == 0)
            return i;
    }
    return -1;
}

// typeNone doubles as the mark of a bad index; RemoveSequencer uses it as its range check.
int K3DSceneComposer::ItemSerializer::GetParameterType(int nIndex)
{
    const ParameterDesc *pDesc = GetParameterDescriptor(nIndex);
    return pDesc != nullptr ? pDesc->m_nType : typeNone;
}

uint32_t K3DSceneComposer::ItemSerializer::GetParameterFlags(int nIndex)
{
    const ParameterDesc *pDesc = GetParameterDescriptor(nIndex);
    return pDesc != nullptr ? pDesc->m_nFlags : 0;
}

// The result tells whether the range is binding, not whether the outputs were filled. For a valid
// index both limits are written even when false is returned; for a bad index they are left
// untouched.
bool K3DSceneComposer::ItemSerializer::GetParameterRange(int nIndex, double &rMinimum, double &rMaximum)
{
    const ParameterDesc *pDesc = GetParameterDescriptor(nIndex);
    if (pDesc == nullptr)
        return false;
    rMinimum = pDesc->m_rMinimum;
    rMaximum = pDesc->m_rMaximum;
    return (pDesc->m_nFlags & ParameterDesc::flagRange) != 0;
}

// The base enables each parameter. ReadXMLElement and WriteXML both ask this, so a class that
// disables an index takes it out of reading and writing alike.
bool K3DSceneComposer::ItemSerializer::IsParameterEnabled(int)
{
    return true;
}

// The sequencer array grows on demand and may be shorter than the parameter count. Index 5 on an
// array of 3 slots resizes it to 6. False means a negative index or a failed resize, and then the
// slot must not be written.
bool K3DSceneComposer::ItemSerializer::CoverIndex(int nIndex)
{
    if (nIndex < 0)
        return false;
    if ((uint32_t)nIndex < m_sequencers.GetLength())
        return true;
    return m_sequencers.SetSize((uint32_t)nIndex + 1) == 0;
}

// Slots are made on demand, so a valid parameter may lie past the end of the array. This relies on
// GetAt answering null there.
K3DSceneComposer::Sequencer *K3DSceneComposer::ItemSerializer::GetSequencer(int nIndex)
{
    return nIndex < 0 ? nullptr : m_sequencers.GetAt((uint32_t)nIndex);
}

// Returns the sequencer already bound, or builds one that fits the parameter's type. Null means an
// unknown index, a type without a sequencer, or failed growth of the array.
K3DSceneComposer::Sequencer *K3DSceneComposer::ItemSerializer::GetOrCreateSequencer(int nIndex)
{
    if (Sequencer *pBound = GetSequencer(nIndex))
        return pBound;
    const ParameterDesc *pDesc = GetParameterDescriptor(nIndex);
    if (pDesc == nullptr)
        return nullptr;
    Sequencer *pSequencer = CreateSequencer(pDesc->m_nType);
    if (pSequencer == nullptr)
        return nullptr;
    // Until SetAt below, the new sequencer belongs to this method, so it has to be freed here when
    // no slot can be made.
    if (!CoverIndex(nIndex))
    {
        delete pSequencer;
        return nullptr;
    }
    m_sequencers.SetAt((uint32_t)nIndex, pSequencer);
    pSequencer->AttachOwner(this);
    return pSequencer;
}

// Empties the slot instead of removing it. Taking the slot out would move the higher sequencers
// down and bind them to the wrong parameters.
void K3DSceneComposer::ItemSerializer::RemoveSequencer(int nIndex)
{
    if (GetParameterType(nIndex) == typeNone || !CoverIndex(nIndex))
        return;
    m_sequencers.SetAt((uint32_t)nIndex, nullptr);
}

// Takes over the sequencer whatever the outcome: a wrong type or a failed resize deletes it. After
// a false result the caller must not touch the pointer again.
bool K3DSceneComposer::ItemSerializer::SetSequencer(int nIndex, Sequencer *pSequencer)
{
    if (!IsSequencerOfType(GetParameterType(nIndex), pSequencer) || !CoverIndex(nIndex))
    {
        delete pSequencer;
        return false;
    }
    m_sequencers.SetAt((uint32_t)nIndex, pSequencer);
    pSequencer->AttachOwner(this);
    return true;
}

// Looks in the stocks of the own sequencers first and in the pose library second, so a pose from a
// sequencer hides a library pose of the same name.
K3DModelPose *K3DSceneComposer::ItemSerializer::FindPose(const wchar_t *pwszName)
{
    if (K3DModelPose *pPose = PoseSequencer::FindInStocks(m_sequencers, pwszName))
        return pPose;
    K3DModelPoseLibrary *pLibrary = GetPoseLibrary();
    return pLibrary != nullptr && pwszName != nullptr ? pLibrary->GetPose(pwszName) : nullptr;
}

// Goes through the same two sources as FindPose, in the same order, from the pose to its name. A
// library that knows no name for the pose gives false.
bool K3DSceneComposer::ItemSerializer::GetPoseName(KSystem::KString &strName, K3DModelPose *pPose)
{
    if (pPose == nullptr)
        return false;
    if (PoseSequencer::NameInStocks(m_sequencers, strName, pPose))
        return true;
    K3DModelPoseLibrary *pLibrary = GetPoseLibrary();
    const wchar_t *pwszName = pLibrary != nullptr ? pLibrary->GetPoseName(pPose) : nullptr;
    if (pwszName == nullptr)
        return false;
    strName = pwszName;
    return true;
}

K3DSceneComposer::Sequencer *K3DSceneComposer::ItemSerializer::CreateSequencer(int nType)
{
    // The qualified name picks the composer-wide factory. An unqualified call would find this
    // method again and recurse without end.
    return K3DSceneComposer::CreateSequencer(nType);
}

// WriteXML uses this text as the element tag, so a missing type word becomes empty text instead of
// a null pointer.
const wchar_t *K3DSceneComposer::ItemSerializer::GetTypeId()
{
    return m_pwszTypeWord != nullptr ? m_pwszTypeWord : L"";
}

// Goes through the ordinary frame pass at frame 0, so queued controller changes are run and
// enabled controllers get the time as well.
void K3DSceneComposer::ItemSerializer::ApplyInitialState()
{
    ApplySequencers(0.0, 3);
}

// Sequencers write their values first, so the controllers, which get the time afterwards, see the
// parameters of this frame. The loop is bounded by both the slot count and the parameter count,
// because the array may be shorter than the table.
void K3DSceneComposer::ItemSerializer::ApplySequencers(double frame, int nMode)
{
    const uint32_t nCount = (uint32_t)GetParameterCount();
    for (uint32_t i = 0; i < m_sequencers.GetLength() && i < nCount; ++i)
        if (Sequencer *pSequencer = m_sequencers.GetAt(i))
            ApplySequencerValue(this, GetParameterType((int)i), (int)i, pSequencer, nMode, frame);
    // Run between the two loops, so a controller queued earlier already takes part in this frame
    // and a removed one no longer does.
    RunDeferredChanges();
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = EnabledAt(i))
            pController->ApplyTime(frame, nMode);
}

// XML ----------------------------------------------------------------------

int K3DSceneComposer::ItemSerializer::ReadXML(K3DSceneComposer *pComposer, Composition *pComposition,
                                              ItemSerializer *pParent, KSystem::KXMLDocument *pElement)
{
    // Zero means success in the reading methods; a non-zero result is a failure.
    if (pElement == nullptr)
        return 1;
    // Stored before the lookup, so GetStyleReference names the style even if it can't be found.
    m_strStyle = pElement->GetAttrString(L"ref_style", L"");
    // The style is read as if it were this element, and the element itself is read on top. A value
    // the item gives itself therefore wins: a transparency of 0.5 in the style and 0.2 in the item
    // ends as 0.2. Controllers are not replaced this way: those of the style stay and those of the
    // item are appended.
    if (m_strStyle.GetLength() != 0)
    {
        KSystem::KXMLDocument *pStyle = pComposer != nullptr ? pComposer->FindStyle(ComposerText(m_strStyle)) : nullptr;
        if (pStyle == nullptr)
        {
            // Without a composer there is nowhere to report the missing style, but the read fails
            // all the same.
            if (pComposer != nullptr)
            {
                KSystem::KString strMessage(L"定義されないスタイル参照：");
                strMessage += ComposerText(m_strStyle);
                pComposer->ReportError(ComposerText(strMessage), nullptr, 0, nullptr);
            }
            return 1;
        }
        // The style's own "ref_style" is not followed.
        const int nStyle = ReadXMLElement(pComposer, pComposition, pParent, pStyle);
        // A style that fails stops the read before the item's own values are looked at.
        if (nStyle != 0)
            return nStyle;
    }
    return ReadXMLElement(pComposer, pComposition, pParent, pElement);
}

int K3DSceneComposer::ItemSerializer::ReadXMLElement(K3DSceneComposer *pComposer, Composition *pComposition,
                                                     ItemSerializer *pParent, KSystem::KXMLDocument *pElement)
{
    // Cleared on each pass, so after a style was read only the unknown children of the item's own
    // element remain. Otherwise WriteXML would copy the style's unknown children into the item.
    m_keptElements.RemoveAll();
    if (pElement == nullptr)
        return 1;
    // Without an id attribute the present id stays, which is how an id given by a style survives
    // the second pass.
    if (KSystem::KString *pId = pElement->GetAttribute(L"id"))
        SetId(ComposerText(*pId));
    int nResult = 0;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        // Text and other non-element nodes carry no parameter and are passed over.
        if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        KSystem::KString strTag = pChild->GetTag();
        const wchar_t *pwszTag = ComposerText(strTag);
        int nChild = 0;
        // The index -2 marks the controller list, since -1 already means an unknown key. The tag
        // is tested before the tables, so a parameter keyed "controllers" could not be reached.
        const int nIndex = wcscmp(pwszTag, L"controllers") == 0 ? -2 : FindParameter(pwszTag);
        // Sorts the child into controllers, unknown element or parameter. A known key that is
        // barred by its flags or disabled matches none of the branches: it is neither read nor
        // kept, so the next write leaves it out.
        if (nIndex == -2)
            nChild = ReadControllers(pComposer, pComposition, pParent, pChild);
        else if (nIndex < 0)
            nChild = ReadUnknownElement(pComposer, pComposition, pParent, pChild);
        else if ((GetParameterFlags(nIndex) & (ParameterDesc::flagNoXML | ParameterDesc::flagNoXMLToo)) == 0 &&
                 IsParameterEnabled(nIndex))
        {
            const int nType = GetParameterType(nIndex);
            // A child may carry both a fixed value and a sequencer. The value is parsed first, and
            // a sequencer is created only when the element holds one.
            if (KSystem::KString *pValue = pChild->GetAttribute(L"value"))
                ParseParameterValue(nType, nIndex, ComposerText(*pValue));
            if (KSystem::KXMLDocument *pSequencerElement = pChild->GetChild(L"sequencer"))
                if (Sequencer *pSequencer = GetOrCreateSequencer(nIndex))
                    nChild = pSequencer->ReadXML(pSequencerElement, nType);
        }
        // One failing child does not stop the others. The last non-zero result is returned, so
        // child results 0, 3, 0, 5 give 5.
        if (nChild != 0)
            nResult = nChild;
    }
    return nResult;
}

int K3DSceneComposer::ItemSerializer::ReadUnknownElement(K3DSceneComposer *, Composition *, ItemSerializer *,
                                                         KSystem::KXMLDocument *pElement)
{
    // The copy belongs to this serializer, as the child itself stays in the document being read.
    // WriteXML puts the copies back, so elements this class doesn't understand survive a load and
    // save.
    if (pElement != nullptr)
        m_keptElements.Add(new KSystem::KXMLDocument(*pElement));
    return 0;
}

// A tag the composer has no controller for is skipped, and a controller that fails to read is
// dropped. The result is 0 either way, so a bad controller does not make the whole item fail.
int K3DSceneComposer::ItemSerializer::ReadControllers(K3DSceneComposer *pComposer, Composition *pComposition,
                                                      ItemSerializer *, KSystem::KXMLDocument *pElement)
{
    if (pComposer == nullptr || pElement == nullptr)
        return 0;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        KSystem::KString strTag = pChild->GetTag();
        Controller *pController = pComposer->CreateController(ComposerText(strTag));
        if (pController == nullptr)
            continue;
        // Added before it is read, so the controller already has its owner and has been attached
        // while it reads its element.
        const int nIndex = AddController(pController);
        // A negative index means that InsertController has already deleted the controller, so the
        // index must be tested before the pointer is used.
        if (nIndex >= 0 && pController->ReadXML(pComposer, pComposition, pChild) != 0)
            RemoveController(nIndex);
    }
    return 0;
}

// Writes the parameters, then the controllers, then the kept unknown elements, and last the id and
// tag of the element itself. Unknown elements therefore end up behind the known ones, whatever
// their place was when read.
int K3DSceneComposer::ItemSerializer::WriteXML(K3DSceneComposer *pComposer, KSystem::KXMLDocument *pElement,
                                               uint32_t nFlags)
{
    if (pElement == nullptr)
        return 0;
    const int nCount = GetParameterCount();
    for (int i = 0; i < nCount; ++i)
    {
        const wchar_t *pwszKey = GetParameterName(i);
        // The same test as in ReadXMLElement, so no key is written that would be ignored on
        // reading.
        if ((GetParameterFlags(i) & (ParameterDesc::flagNoXML | ParameterDesc::flagNoXMLToo)) != 0 ||
            !IsParameterEnabled(i) || pwszKey == nullptr)
            continue;
        KSystem::KXMLDocument *pChild = pElement->CreateNode();
        if (pChild == nullptr)
            continue;
        pChild->SetTag(pwszKey);
        const int nType = GetParameterType(i);
        KSystem::KString strValue;
        FormatParameterValue(strValue, nType, i);
        pChild->SetAttribute(L"value", ComposerText(strValue));
        // The fixed value is written even when a sequencer drives the parameter, matching the
        // reader, which takes both.
        if (Sequencer *pSequencer = GetSequencer(i))
        {
            KSystem::KXMLDocument *pSequencerElement = pChild->CreateNode();
            if (pSequencerElement != nullptr)
            {
                pSequencerElement->SetTag(L"sequencer");
                // The node joins its parent before the sequencer fills it.
                pChild->AddChildNode(pSequencerElement);
                pSequencer->WriteXML(pSequencerElement, nType, nFlags);
            }
        }
        pElement->AddChildNode(pChild);
    }
    // Made even when there are no controllers, so the element then stands empty.
    KSystem::KXMLDocument *pControllers = pElement->GetOrAddElement(L"controllers");
    for (uint32_t i = 0; pControllers != nullptr && i < m_controllers.GetLength(); ++i)
    {
        Controller *pController = m_controllers.GetAt(i);
        KSystem::KXMLDocument *pChild = pControllers->CreateNode();
        if (pController == nullptr || pChild == nullptr)
        {
            // The node has not joined the tree yet, so it has to be freed here. If the node is the
            // null one, deleting it does nothing.
            delete pChild;
            continue;
        }
        pChild->SetTag(pController->GetTypeId());
        pControllers->AddChildNode(pChild);
        pController->WriteXML(pComposer, pChild, nFlags);
    }
    // Fresh copies go into the tree and the kept ones stay here, so the serializer can be written
    // more than once.
    for (uint32_t i = 0; i < m_keptElements.GetLength(); ++i)
        pElement->AddChildNode(new KSystem::KXMLDocument(*m_keptElements.GetAt(i)));
    pElement->SetAttribute(L"id", ComposerText(m_strId));
    pElement->SetTag(GetTypeId());
    return 0;
}

const wchar_t *K3DSceneComposer::ItemSerializer::GetStyleReference()
{
    return ComposerText(m_strStyle);
}

// Controllers ------------------------------------------------------------

Controller *K3DSceneComposer::ItemSerializer::EnabledAt(uint32_t nIndex)
{
    // The gate shared by the frame and render passes. An empty slot and a disabled controller both
    // give null, so the callers need a single test.
    Controller *pController = m_controllers.GetAt(nIndex);
    if (pController == nullptr || (pController->GetFlags() & Controller::flagDisabled) != 0)
        return nullptr;
    return pController;
}

int K3DSceneComposer::ItemSerializer::GetControllerCount()
{
    return (int)m_controllers.GetLength();
}

// A null id is searched as empty text and so finds the first controller without an id. Where ids
// are shared, the lowest index wins.
int K3DSceneComposer::ItemSerializer::FindControllerIndex(const wchar_t *pwszId)
{
    const wchar_t *pwszWanted = pwszId != nullptr ? pwszId : L"";
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
    {
        Controller *pController = m_controllers.GetAt(i);
        if (pController != nullptr && wcscmp(pController->GetId(), pwszWanted) == 0)
            return (int)i;
    }
    return -1;
}

int K3DSceneComposer::ItemSerializer::IndexOfController(Controller *pController)
{
    // The null test in the loop condition keeps a null argument from matching an empty slot.
    for (uint32_t i = 0; pController != nullptr && i < m_controllers.GetLength(); ++i)
        if (m_controllers.GetAt(i) == pController)
            return (int)i;
    return -1;
}

// Can be called repeatedly to visit the controllers of a class: after a hit at 2, go on with
// nStart 3 until -1 comes back. A negative start counts as 0.
int K3DSceneComposer::ItemSerializer::FindControllerOfClass(const NSLRuntimeClass *pClass, int nStart)
{
    for (uint32_t i = nStart < 0 ? 0 : (uint32_t)nStart; i < m_controllers.GetLength(); ++i)
    {
        Controller *pController = m_controllers.GetAt(i);
        if (pController != nullptr && pController->IsKindOf(pClass))
            return (int)i;
    }
    return -1;
}

Controller *K3DSceneComposer::ItemSerializer::GetControllerAt(int nIndex)
{
    return nIndex < 0 ? nullptr : m_controllers.GetAt((uint32_t)nIndex);
}

Controller *K3DSceneComposer::ItemSerializer::FindController(const wchar_t *pwszId)
{
    // An unknown id travels as -1 through GetControllerAt, which turns it into null.
    return GetControllerAt(FindControllerIndex(pwszId));
}

int K3DSceneComposer::ItemSerializer::AddController(Controller *pController)
{
    // A negative index stands for the end of the list.
    return InsertController(-1, pController);
}

// Takes over the controller: it is deleted if the list cannot take it, so a caller getting -1 must
// forget the pointer. The index returned holds only until the list changes again.
int K3DSceneComposer::ItemSerializer::InsertController(int nIndex, Controller *pController)
{
    if (pController == nullptr)
        return -1;
    KSystem::KCriticalSectionLock lock(&m_lock);
    const uint32_t nCount = m_controllers.GetLength();
    // Anything outside the list appends. With 3 controllers, both -1 and 7 become 3, while 1
    // inserts before the second.
    const uint32_t nAt = nIndex < 0 || (uint32_t)nIndex > nCount ? nCount : (uint32_t)nIndex;
    if (m_controllers.InsertAt(nAt, pController) < 0)
    {
        delete pController;
        return -1;
    }
    // The owner is set before the attach hook runs, so the hook can already reach the serializer
    // through its controller.
    pController->SetOwner(this);
    OnControllerAttached(pController);
    // Merged at once, as the render forwards test these words and would otherwise pass over a new
    // controller until the next update. Bits are only added here; stale ones go when the update
    // passes rebuild the words.
    m_nCombinedFlags |= pController->GetFlags();
    m_nCombinedMask |= pController->GetRenderClassMask();
    return (int)nAt;
}

// Returns 0 when a controller was removed and 1 when the index names none. DetachController takes
// m_lock again on the same thread, so the lock has to be re-entrant.
int K3DSceneComposer::ItemSerializer::RemoveController(int nIndex)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    Controller *pController = DetachController(nIndex);
    if (pController == nullptr)
        return 1;
    delete pController;
    return 0;
}

int K3DSceneComposer::ItemSerializer::RemoveControllerById(const wchar_t *pwszId)
{
    // Held over both the search and the removal, so another thread using the lock can't shift the
    // list and make the index name a different controller.
    KSystem::KCriticalSectionLock lock(&m_lock);
    return RemoveController(FindControllerIndex(pwszId));
}

Controller *K3DSceneComposer::ItemSerializer::DetachController(int nIndex)
{
    // Hands the controller back to the caller, who owns it from then on; RemoveController uses
    // this and deletes it. Null means the index names no controller.
    KSystem::KCriticalSectionLock lock(&m_lock);
    Controller *pController = GetControllerAt(nIndex);
    if (pController == nullptr)
        return nullptr;
    // Out of the list without deleting it.
    m_controllers.KSystem::KArray<Controller *>::SetAt((uint32_t)nIndex, nullptr);
    // The slot is already null, so closing the gap can't delete the controller. Later controllers
    // move down by one index.
    m_controllers.RemoveAt((uint32_t)nIndex, 1);
    // The hook runs while the owner is still set, the mirror image of the order in
    // InsertController.
    OnControllerDetached(pController);
    pController->SetOwner(nullptr);
    return pController;
}

Controller *K3DSceneComposer::ItemSerializer::DetachControllerById(const wchar_t *pwszId)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return DetachController(FindControllerIndex(pwszId));
}

void K3DSceneComposer::ItemSerializer::OnControllerAttached(Controller *pController)
{
    pController->OnAttached(this);
}

void K3DSceneComposer::ItemSerializer::OnControllerDetached(Controller *pController)
{
    pController->OnDetached(this);
}

K3DSceneComposer::ScriptInstanceFace::~ScriptInstanceFace() {}

Velnor::VNObject *K3DSceneComposer::ItemSerializer::FindScriptObject(const wchar_t *pwszClassName)
{
    // A null class name matches a controller whose script class name is null or empty, as both
    // sides are turned into empty text.
    const wchar_t *pwszWanted = pwszClassName != nullptr ? pwszClassName : L"";
    const int nCount = GetControllerCount();
    for (int i = 0; i < nCount; ++i)
    {
        Controller *pController = GetControllerAt(i);
        auto *pFace =
            pController != nullptr
                ? static_cast<ScriptInstanceFace *>(pController->DynamicCast(&ScriptInstanceFace::m_RuntimeClass))
                : nullptr;
        // Controllers that don't offer the script face are passed over.
        if (pFace == nullptr)
            continue;
        const wchar_t *pwszName = pFace->GetScriptClassName();
        if (std::wcscmp(pwszName != nullptr ? pwszName : L"", pwszWanted) != 0)
            continue;
        // The first controller with a matching class name ends the search, even when it has no
        // object yet, so later ones of that class are not asked.
        Velnor::VNObject *pObject = pFace->GetScriptObject();
        // The object is returned with a reference added, which the caller has to release.
        return pObject != nullptr ? pObject->AddRef() : nullptr;
    }
    return nullptr;
}

// Takes over the controller at once, but it joins the list only at the next RunDeferredChanges.
// Until then the find methods and the controller count do not see it. This is the way to add a
// controller while a pass is walking the list.
void K3DSceneComposer::ItemSerializer::QueueAddController(Controller *pController)
{
    if (pController == nullptr)
        return;
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_addQueue.Add(pController) < 0)
        delete pController;
}

void K3DSceneComposer::ItemSerializer::QueueRemoveController(int nIndex)
{
    // Negative indexes would sort to the front of the queue and name no controller, so they are
    // turned away here.
    if (nIndex < 0)
        return;
    KSystem::KCriticalSectionLock lock(&m_lock);
    // Finds the sorted place, which keeps the queue ascending and free of repeats: requests for 5,
    // 2 and 5 leave 2, 5. RunDeferredChanges depends on both properties.
    uint32_t nAt = 0;
    while (nAt < m_removeQueue.GetLength() && *m_removeQueue.GetAt(nAt) < nIndex)
        ++nAt;
    // A second entry for the same index would also remove the controller that moves up into the
    // freed place.
    if (nAt < m_removeQueue.GetLength() && *m_removeQueue.GetAt(nAt) == nIndex)
        return;
    m_removeQueue.InsertAt(nAt, nIndex);
}

void K3DSceneComposer::ItemSerializer::RunDeferredChanges()
{
    // Held through both queues, so requests from another thread wait and are not lost when the
    // queues are cleared.
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_removeQueue.GetLength() != 0)
    {
        // The queued indexes are ascending: the i-th one stands at (queued -
        // i) once the earlier ones are gone.  An index the list no longer
        // reaches names no controller of the time it was queued: dropped.
        const int nCount = (int)m_controllers.GetLength();
        // The count was taken before the first removal, in the same numbering as the queued
        // indexes, and must not be read again inside the loop.
        for (uint32_t i = 0; i < m_removeQueue.GetLength(); ++i)
        {
            const int nQueued = *m_removeQueue.GetAt(i);
            // The queue is ascending, so once one index is out of reach the rest are too.
            if (nQueued >= nCount)
                break;
            // With A, B, C, D and the queue 1, 3, the first step removes B at 1. D has then moved
            // to 2, which is 3 minus the one already gone.
            RemoveController(nQueued - (int)i);
        }
        m_removeQueue.RemoveAll();
    }
    // Additions follow the removals. Were they first, an outdated index past the old end could hit
    // a controller that has only just joined.
    if (m_addQueue.GetLength() != 0)
    {
        // The length is read on each turn, so a controller queued by an attach hook on this thread
        // joins in the same run.
        for (uint32_t i = 0; i < m_addQueue.GetLength(); ++i)
            AddController(m_addQueue.GetAt(i));
        // AddController has taken over each pointer, so the queue merely forgets them and must not
        // delete them.
        m_addQueue.RemoveAll();
    }
}

void K3DSceneComposer::ItemSerializer::MakeUniqueControllerId(KSystem::KString &strId)
{
    const wchar_t *pwszId = ComposerText(strId);
    // An id not in use is left as it is.
    if (FindControllerIndex(pwszId) < 0)
        return;
    std::wstring strBase = pwszId;
    // Strips trailing digits so that numbers don't pile up: when "cam7" is taken, "cam1", "cam2"
    // and so on are tried, not "cam71". At least one character stays, so "123" shrinks to "1" and
    // the first try is "11".
    while (strBase.size() > 1 && strBase.back() >= L'0' && strBase.back() <= L'9')
        strBase.pop_back();
    std::wstring strCandidate;
    // The search starts from 1 again, not from the stripped number, so the lowest free number is
    // used.
    for (int n = 1; n <= 65535; ++n)
    {
        strCandidate = strBase + std::to_wstring(n);
        if (FindControllerIndex(strCandidate.c_str()) < 0)
            break;
    }
    strId = strCandidate.c_str();
}

// Place in the tree ----------------------------------------------------------

K3DSceneComposer::ItemSerializer *K3DSceneComposer::ItemSerializer::GetParentSerializer()
{
    // The plain serializer stands outside a tree. ItemCommonSerializer answers this through its
    // bound item.
    return nullptr;
}

K3DSceneComposer::Composition *K3DSceneComposer::ItemSerializer::GetComposition()
{
    // GetComposer, GetScene and GetCompositionHost start from this method, so while it answers
    // null they give null too. A class that finds its composition here gets the others with it.
    return nullptr;
}

K3DSceneComposer *K3DSceneComposer::ItemSerializer::GetComposer()
{
    Composition *pComposition = GetComposition();
    return pComposition != nullptr ? pComposition->GetComposer() : nullptr;
}

K3DCompositionManager *K3DSceneComposer::ItemSerializer::GetScriptHost()
{
    // One step further than GetComposer, with the same fall back to null along the way.
    K3DSceneComposer *pComposer = GetComposer();
    return pComposer != nullptr ? pComposer->GetManager() : nullptr;
}

K3DScene *K3DSceneComposer::ItemSerializer::GetScene()
{
    Composition *pComposition = GetComposition();
    return pComposition != nullptr ? pComposition->GetScene() : nullptr;
}

K3DSceneComposer::HostInterface *K3DSceneComposer::ItemSerializer::GetCompositionHost()
{
    Composition *pComposition = GetComposition();
    return pComposition != nullptr ? pComposition->GetCompositionHost() : nullptr;
}

void K3DSceneComposer::ItemSerializer::ReportToHost(const wchar_t *pwszMessage, const wchar_t *pwszSource, int nLine,
                                                    const wchar_t *pwszLineText)
{
    // Without a host the message is dropped silently, which is the case while the item has no
    // composition.
    if (HostInterface *pHost = GetCompositionHost())
        pHost->ReportErrorAt(pwszMessage, pwszSource, nLine, pwszLineText);
}

void K3DSceneComposer::ItemSerializer::OutputToHost(const wchar_t *pwszText)
{
    if (HostInterface *pHost = GetCompositionHost())
        pHost->OutputText(pwszText);
}

K3DSceneComposer::ItemSerializer *K3DSceneComposer::ItemSerializer::FindItem(const wchar_t *pwszPath)
{
    Composition *pComposition = GetComposition();
    return pComposition != nullptr ? pComposition->FindItemInScope(pwszPath) : nullptr;
}

K3DSceneComposer::SpaceSerializer *K3DSceneComposer::ItemSerializer::FindSpaceSerializer(const wchar_t *pwszPath)
{
    // An item that is found but is not a space gives null, the same as a path that leads nowhere.
    ItemSerializer *pItem = FindItem(pwszPath);
    return pItem != nullptr ? static_cast<SpaceSerializer *>(pItem->DynamicCast(&SpaceSerializer::m_RuntimeClass))
                            : nullptr;
}

// Resolves either a plain item name or an item name followed by a bone path. A plain name must
// belong to a space serializer, whose bound space is returned.
K3DSceneSpace *K3DSceneComposer::ItemSerializer::ResolveSpacePath(const wchar_t *pwszPath)
{
    Composition *pComposition = GetComposition();
    if (pwszPath == nullptr || pwszPath[0] == 0 || pComposition == nullptr)
        return nullptr;
    // Only the first backslash splits the path: "body\arm\hand" becomes the item "body" and the
    // remainder "arm\hand".
    const wchar_t *pwszSplit = std::wcschr(pwszPath, L'\\');
    if (pwszSplit == nullptr)
    {
        ItemSerializer *pItem = pComposition->FindNamedItem(pwszPath);
        SpaceSerializer *pSpace =
            pItem != nullptr ? static_cast<SpaceSerializer *>(pItem->DynamicCast(&SpaceSerializer::m_RuntimeClass))
                             : nullptr;
        return pSpace != nullptr ? pSpace->GetBoundSpace() : nullptr;
    }
    // The item name has to be copied to get its own terminator. The remainder already ends with
    // the path, so a pointer into it is enough.
    const std::wstring strItem(pwszPath, (size_t)(pwszSplit - pwszPath));
    return Composition::BoneSpaceOf(pComposition->FindNamedItem(strItem.c_str()), pwszSplit + 1);
}

void K3DSceneComposer::ItemSerializer::GetBaseTransform(K3DMatrix &m, K3DVector &p)
{
    m = K3DMatrix(1, 1, 1);
    p = K3DVector();
}

void K3DSceneComposer::ItemSerializer::GetGlobalTransform(K3DMatrix &m, K3DVector &p)
{
    m = K3DMatrix(1, 1, 1);
    p = K3DVector();
}

// Undoes world = g * local + v: the translation is taken off first, then the inverse matrix is
// applied. With g scaling by 2, v = (1, 0, 0) and a world point (5, 0, 0), the difference is (4,
// 0, 0) and the local point (2, 0, 0). The global matrix must be invertible.
void K3DSceneComposer::ItemSerializer::GlobalToLocal(K3DMatrix &m, K3DVector &p, const K3DMatrix &matWorld,
                                                     const K3DVector &vWorld)
{
    K3DMatrix g;
    K3DVector v;
    GetGlobalTransform(g, v);
    K3DMatrix inverse;
    inverse.InverseOf(g);
    m = inverse * matWorld;
    p = K3DVector(vWorld.x - v.x, vWorld.y - v.y, vWorld.z - v.z);
    inverse.Transform(p);
}

// Gives the other item's placement as seen from this one, by taking its global transform into the
// local frame here. Without another item, g and v keep the starting values set below.
void K3DSceneComposer::ItemSerializer::RelativeTransform(K3DMatrix &m, K3DVector &p, ItemSerializer *pOther)
{
    K3DMatrix g(1, 1, 1);
    K3DVector v;
    if (pOther != nullptr)
        pOther->GetGlobalTransform(g, v);
    GlobalToLocal(m, p, g, v);
}

void K3DSceneComposer::ItemSerializer::GetColor(Color3D &color)
{
    color = Color3D(0xFFFFFFFFu, 0);
}

int K3DSceneComposer::ItemSerializer::GetChildCount()
{
    return 0;
}

K3DSceneComposer::ItemSerializer *K3DSceneComposer::ItemSerializer::GetChildAt(int)
{
    return nullptr;
}

int K3DSceneComposer::ItemSerializer::IndexOfChild(ItemSerializer *pChild)
{
    // A null child gives a count of 0, so the search never matches a child slot that answers null.
    const int nCount = pChild != nullptr ? GetChildCount() : 0;
    for (int i = 0; i < nCount; ++i)
        if (GetChildAt(i) == pChild)
            return i;
    return -1;
}

K3DModelBuffer *K3DSceneComposer::ItemSerializer::GetModel()
{
    return nullptr;
}

K3DCollider *K3DSceneComposer::ItemSerializer::GetCollider()
{
    return nullptr;
}

K3DVertexBuffer *K3DSceneComposer::ItemSerializer::GetVertexBuffers()
{
    return nullptr;
}

int K3DSceneComposer::ItemSerializer::AttachComposition(KSystem::KObject *pComposition)
{
    return AttachControllers(pComposition, 15);
}

// Broadcasts and hooks -------------------------------------------------------

int K3DSceneComposer::ItemSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    // The results are merged with OR, so a bit reported by one controller or sequencer survives
    // and no result stops the round. Disabled controllers are attached too, which spares a later
    // attach when they are enabled.
    uint32_t nResult = 0;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = m_controllers.GetAt(i))
            nResult |= pController->AttachComposition(pComposition, this, nMask);
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i)
        if (Sequencer *pSequencer = m_sequencers.GetAt(i))
            nResult |= pSequencer->AttachComposition(pComposition, this, nMask);
    return (int)nResult;
}

// Unlike the frame and render passes, this also reaches disabled controllers, so one that is
// enabled later has already been prepared. FinishControllers and SendCommand reach the same set.
void K3DSceneComposer::ItemSerializer::PrepareControllers(uint32_t a, uint32_t b, uint32_t c)
{
    RunDeferredChanges();
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = m_controllers.GetAt(i))
            pController->Prepare(a, this, b, c);
}

void K3DSceneComposer::ItemSerializer::FinishControllers(uint32_t a, uint32_t b)
{
    RunDeferredChanges();
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = m_controllers.GetAt(i))
            pController->Finish(a, this, b);
}

void K3DSceneComposer::ItemSerializer::SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c)
{
    // Queued controllers join first, so they get this command as well.
    RunDeferredChanges();
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = m_controllers.GetAt(i))
            pController->OnCommand(pwszCommand, a, b, c);
}

void K3DSceneComposer::ItemSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    RunDeferredChanges();
    // Held during the whole pass. A controller may still queue additions and removals from
    // Advance, as the same thread can enter the lock again.
    KSystem::KCriticalSectionLock lock(&m_lock);
    // Started from zero so that the bits of removed and disabled controllers disappear.
    // InsertController can only add bits.
    m_nCombinedFlags = 0;
    m_nCombinedMask = 0;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
    {
        Controller *pController = EnabledAt(i);
        if (pController == nullptr)
            continue;
        pController->Advance(pScene, this, nUpdate);
        // Read after Advance, since a controller may change its flags or render classes while it
        // advances.
        m_nCombinedFlags |= pController->GetFlags();
        m_nCombinedMask |= pController->GetRenderClassMask();
    }
}

void K3DSceneComposer::ItemSerializer::LateUpdateControllers(double frame, int nMode)
{
    // With both masks full, each enabled controller passes: one with a flag set meets the first
    // test, one with a flag clear meets the second.
    LateUpdateControllers(frame, nMode, 0xFFFFFFFFu, 0xFFFFFFFFu);
}

// Runs the late step for a subset of the enabled controllers, working on the list as it stands and
// leaving the queues alone.
void K3DSceneComposer::ItemSerializer::LateUpdateControllers(double frame, int nMode, uint32_t nHasAny,
                                                             uint32_t nLacksAny)
{
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
    {
        Controller *pController = EnabledAt(i);
        if (pController == nullptr)
            continue;
        const uint32_t nFlags = pController->GetFlags();
        // Either test is enough. With masks 0x4 and 0 only controllers having bit 0x4 run, with 0
        // and 0x4 only those lacking it, so two calls can split the list without running a
        // controller twice.
        if ((nFlags & nHasAny) != 0 || (~nFlags & nLacksAny) != 0)
            pController->LateAdvance(this, frame, nMode);
    }
    // Gathered in a second loop, since LateAdvance may have changed flags and controllers skipped
    // by the masks must count too. Disabled controllers are included here, unlike in
    // UpdateControllers; the forwards still leave them out through EnabledAt.
    uint32_t nFlags = 0, nMask = 0;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = m_controllers.GetAt(i))
        {
            nFlags |= pController->GetFlags();
            nMask |= pController->GetRenderClassMask();
        }
    m_nCombinedFlags = nFlags;
    m_nCombinedMask = nMask;
}

void K3DSceneComposer::ItemSerializer::ForwardRenderOption(K3DRenderDevice *pDevice)
{
    RunDeferredChanges();
    // There is no flag to ask for this call, so each enabled controller gets it.
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = EnabledAt(i))
            pController->OnRenderOption(pDevice);
}

void K3DSceneComposer::ItemSerializer::ForwardItemNotify(K3DRenderDevice *pDevice, int32_t nWord)
{
    RunDeferredChanges();
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = EnabledAt(i))
            pController->OnItemNotify(pDevice, nWord);
}

void K3DSceneComposer::ItemSerializer::ForwardPrepareRender(K3DScene *pScene, int32_t nRenderClass)
{
    RunDeferredChanges();
    // A cheap way out when no controller wants the call. The word is as old as the last update
    // pass or insertion, so a flag that a controller switches on in between takes effect only
    // after the next rebuild.
    if ((m_nCombinedFlags & Controller::flagPrepareRender) == 0)
        return;
    // The combined word only says that some controller has the flag, so each one is tested again.
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = EnabledAt(i))
            if ((pController->GetFlags() & Controller::flagPrepareRender) != 0)
                pController->OnPrepareRender(pScene, nRenderClass, this);
}

void K3DSceneComposer::ItemSerializer::ForwardItemCollision(K3DScene *pScene, K3DCollision *pCollision)
{
    RunDeferredChanges();
    // The same early exit on the combined word, here for the collision flag.
    if ((m_nCombinedFlags & Controller::flagItemCollision) == 0)
        return;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = EnabledAt(i))
            if ((pController->GetFlags() & Controller::flagItemCollision) != 0)
                pController->OnItemCollision(pScene, this, pCollision);
}

void K3DSceneComposer::ItemSerializer::ForwardItemRender(K3DScene *pScene, int32_t nRenderClass,
                                                         K3DRenderContextInterface *pContext, uint32_t a, uint32_t b)
{
    RunDeferredChanges();
    // Tested after the deferred changes, because a controller that has just joined may have
    // brought the flag with it.
    if ((m_nCombinedFlags & Controller::flagItemRender) == 0)
        return;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = EnabledAt(i))
            if ((pController->GetFlags() & Controller::flagItemRender) != 0)
                pController->OnItemRender(pScene, nRenderClass, this, pContext, a, b);
}

void K3DSceneComposer::ItemSerializer::ForwardBeforeRender(K3DScene *pScene, int32_t nRenderClass,
                                                           K3DRenderContextInterface *pContext, uint32_t a, uint32_t b)
{
    RunDeferredChanges();
    // One flag covers both the before and the after hook, so a controller can't ask for just one
    // of the two.
    if ((m_nCombinedFlags & Controller::flagBeforeAfterRender) == 0)
        return;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = EnabledAt(i))
            if ((pController->GetFlags() & Controller::flagBeforeAfterRender) != 0)
                pController->OnBeforeRender(pScene, nRenderClass, this, pContext, a, b);
}

void K3DSceneComposer::ItemSerializer::ForwardAfterRender(K3DScene *pScene, int32_t nRenderClass,
                                                          K3DRenderContextInterface *pContext, uint32_t a, uint32_t b)
{
    // The queues are left alone here. A controller joining at this point would get an after call
    // without having had the before call.
    if ((m_nCombinedFlags & Controller::flagBeforeAfterRender) == 0)
        return;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = EnabledAt(i))
            if ((pController->GetFlags() & Controller::flagBeforeAfterRender) != 0)
                pController->OnAfterRender(pScene, nRenderClass, this, pContext, a, b);
}

int32_t K3DSceneComposer::ItemSerializer::OnAttachRenderDevice(K3DRenderDevice *pDevice)
{
    ForwardRenderOption(pDevice);
    return 0;
}

int32_t K3DSceneComposer::ItemSerializer::OnItemNotify(K3DRenderDevice *pDevice, int32_t nWord)
{
    ForwardItemNotify(pDevice, nWord);
    return 0;
}

void K3DSceneComposer::ItemSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    // The scene's post-update call is where the controllers get their prepare-render hook.
    ForwardPrepareRender(pScene, nRenderClass);
}

void K3DSceneComposer::ItemSerializer::OnItemCollision(K3DScene *pScene, K3DCollision *pCollision)
{
    ForwardItemCollision(pScene, pCollision);
}

namespace {

// The render callbacks are not told the render class, so it is taken from the scene. -1 stands for
// no scene.
int32_t DrawingClass(K3DScene *pScene)
{
    return pScene != nullptr ? pScene->GetCurrentClass() : -1;
}

} // namespace

// This and the begin and end callbacks add the current render class and pass on the rest of the
// arguments unchanged.
void K3DSceneComposer::ItemSerializer::OnItemRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1,
                                                    uint32_t w2)
{
    ForwardItemRender(pScene, DrawingClass(pScene), pContext, w1, w2);
}

void K3DSceneComposer::ItemSerializer::OnBeginRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1,
                                                     uint32_t w2)
{
    ForwardBeforeRender(pScene, DrawingClass(pScene), pContext, w1, w2);
}

void K3DSceneComposer::ItemSerializer::OnEndRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1,
                                                   uint32_t w2)
{
    ForwardAfterRender(pScene, DrawingClass(pScene), pContext, w1, w2);
}

// The common parameters --------------------------------------------------------

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The order of the rows is a contract: a row's position is its parameter index, matched by the
// param constants and by the bit table in CommonBit. The four forced shading switches stand at 7
// to 10. A row put in the middle shifts the indexes behind it, and a row at the end needs its own
// entry in CommonBit. The keys are also the XML tags.
const Desc kCommonParameters[] = {
    {L"position", K3DSceneComposer::typeVector, 0x2, L"位置", L"変換行列の内、平行移動成分を表現します", 0, 0, 0},
    {L"rotation", K3DSceneComposer::typeRotation, 0, L"回転", L"変換行列の内、回転成分を四元数で表現します", 0, 0, 0},
    {L"zoom", K3DSceneComposer::typeScale, 0, L"拡大", L"変換行列の内、拡大率を表現します", 0, 0, 0},
    {L"transparency", K3DSceneComposer::typeReal, 0x40, L"透明度",
     L"描画透明度を指定します。0.0が不透明、1.0で完全に透明になります。", 0, 0.0, 1.0},
    {L"color_mul", K3DSceneComposer::typeColor, 0, L"色乗算", nullptr, 0, 0, 0},
    {L"color_add", K3DSceneComposer::typeColor, 0, L"色加算", nullptr, 0, 0, 0},
    {L"visible", K3DSceneComposer::typeBool, 0, L"可視状態", nullptr, 0, 0, 0},
    {L"force_toon", K3DSceneComposer::typeBool, 0x1, L"強制トゥーンシェーダー", nullptr, 0, 0, 0},
    {L"force_border", K3DSceneComposer::typeBool, 0x1, L"強制縁取り", nullptr, 0, 0, 0},
    {L"free_toon", K3DSceneComposer::typeBool, 0x1, L"強制トゥーンシェーダー無効化", nullptr, 0, 0, 0},
    {L"free_border", K3DSceneComposer::typeBool, 0x1, L"強制縁取り無効化", nullptr, 0, 0, 0},
    {L"use_collision", K3DSceneComposer::typeBool, 0, L"当たり判定", L"当たり判定を有効にします。", 0, 0, 0},
    {L"global_space", K3DSceneComposer::typeBool, 0x1, L"大域空間", L"変換行列を常に大域空間への写像とします。", 0, 0,
     0},
    {L"camera_shift", K3DSceneComposer::typeBool, 0x1, L"カメラ座標相対", L"カメラ位置に対して空間座標を平行移動します",
     0, 0, 0},
    {L"camera_space", K3DSceneComposer::typeBool, 0x1, L"カメラ空間", L"カメラ姿勢に対して追従します", 0, 0, 0},
    {L"hide_near", K3DSceneComposer::typeBool, 0x1, L"カメラから近い場合非表示", nullptr, 0, 0, 0},
    {L"hide_far", K3DSceneComposer::typeBool, 0x1, L"カメラから遠い場合非表示", nullptr, 0, 0, 0},
};

// These follow the common rows, so item_class has index 17 and render_priority 18. Adding a common
// row moves both.
const Desc kItemParameters[] = {
    {L"item_class", K3DSceneComposer::typeString, 0xD, L"アイテムクラス", nullptr, 0, 0, 0},
    {L"render_priority", K3DSceneComposer::typeInteger, 0x1, L"描画優先度",
     L"0～15の描画順優先度（数値が小さい順に描画）", 0, 0, 0},
};

// The bit of a boolean common parameter: in the record's render options for
// the forced shading switches (7-10), else in the item flag word.
bool IsRenderOptionParameter(int nIndex)
{
    return nIndex >= K3DSceneComposer::CommonSerializer::paramForceToon &&
           nIndex <= K3DSceneComposer::CommonSerializer::paramFreeBorder;
}

// 0 means that the index has no bit, which the getter answers with false and the setter ignores.
// Equal values don't clash, because they belong to different words: 0x2 at index 8 (force_border)
// is a render option, 0x2 at index 11 (use_collision) an item flag.
uint32_t CommonBit(int nIndex)
{
    static const uint32_t kBits[] = {0,       0,       0,   0,    0,    0,    0x1,   0x1,  0x2,
                                     0x10000, 0x20000, 0x2, 0x10, 0x20, 0x40, 0x200, 0x400};
    return nIndex >= 0 && nIndex < K3DSceneComposer::CommonSerializer::commonCount ? kBits[nIndex] : 0;
}

} // namespace

// The root of the chain. The entry count comes from the array size, so a new row is counted
// without further change.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DSceneComposer::CommonSerializer::s_commonTable = {
    nullptr, (uint32_t)(sizeof(kCommonParameters) / sizeof(kCommonParameters[0])), kCommonParameters};
// Linked in front of the common table, which GetParameterDescriptor relies on to give these
// entries the highest indexes.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DSceneComposer::ItemCommonSerializer::s_itemTable = {
    &CommonSerializer::s_commonTable, (uint32_t)(sizeof(kItemParameters) / sizeof(kItemParameters[0])),
    kItemParameters};

K3DSceneComposer::CommonSerializer::CommonSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors)
    : ItemSerializer(pwszTypeWord, pDescriptors)
{}

void K3DSceneComposer::CommonSerializer::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    // Rotation is kept apart from the zoom in this class, because the record holds only the
    // product of the two.
    m = nIndex == paramRotation ? m_matRotation : K3DMatrix(1, 1, 1);
}

// Zoom comes from the serializer's own member, while position and colours are read from the
// record. Without a record the colours answer white for multiply and black for add.
void K3DSceneComposer::CommonSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    const K3DSceneSpaceInfo *pRecord = GetItemRecord();
    switch (nIndex)
    {
    case paramPosition:
        v = pRecord != nullptr ? pRecord->m_vLocal : K3DVector();
        return;
    case paramZoom:
        v = m_vZoom;
        return;
    case paramColorMul:
        v = k3dRGBToVector(pRecord != nullptr ? pRecord->m_color.rgbMul : 0xFFFFFF);
        return;
    case paramColorAdd:
        v = k3dRGBToVector(pRecord != nullptr ? pRecord->m_color.rgbAdd : 0);
        return;
    default:
        v = K3DVector();
    }
}

double K3DSceneComposer::CommonSerializer::GetParameterReal(int nIndex)
{
    const K3DSceneSpaceInfo *pRecord = GetItemRecord();
    if (nIndex != paramTransparency || pRecord == nullptr)
        return 0.0;
    // The record holds transparency in steps of 1/256, so 128 reads as 0.5 and 256 as 1.0.
    return pRecord->m_nTransparency / 256.0;
}

int32_t K3DSceneComposer::CommonSerializer::GetParameterInteger(int)
{
    return 0;
}

bool K3DSceneComposer::CommonSerializer::GetParameterBool(int nIndex)
{
    // Visibility has its own accessors, so it must be answered before the bit table is asked.
    if (nIndex == paramVisible)
        return IsItemVisible();
    const uint32_t nBit = CommonBit(nIndex);
    if (nBit == 0)
        return false;
    // Picks the word that the bit belongs to. The wrong word would give the state of another
    // switch that shares the value.
    if (IsRenderOptionParameter(nIndex))
    {
        const K3DSceneSpaceInfo *pRecord = GetItemRecord();
        return pRecord != nullptr && (pRecord->m_nRenderOptions & nBit) != 0;
    }
    return (GetItemFlags() & nBit) != 0;
}

const wchar_t *K3DSceneComposer::CommonSerializer::GetParameterString(int)
{
    return nullptr;
}

void K3DSceneComposer::CommonSerializer::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex != paramRotation)
        return;
    // Stored first, as ApplyTransform builds the record's matrix from this member and the present
    // zoom.
    m_matRotation = m;
    ApplyTransform();
}

void K3DSceneComposer::CommonSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    K3DSceneSpaceInfo *pRecord = GetItemRecordForUpdate();
    switch (nIndex)
    {
    case paramPosition:
        SetTransformPosition(v);
        return;
    case paramZoom:
        // As with the rotation, the member is changed first and the product then rebuilt.
        m_vZoom = v;
        ApplyTransform();
        return;
    case paramColorMul:
        if (pRecord != nullptr)
        {
            pRecord->m_color.rgbMul = k3dVectorToRGB(v);
            // The mark shows that the value was set since ApplySequencers last cleared the marks.
            // Changing the record without it would hide the change from code that goes by the
            // marks.
            pRecord->m_nSetMarks |= changeColorMul;
        }
        return;
    case paramColorAdd:
        if (pRecord != nullptr)
        {
            pRecord->m_color.rgbAdd = k3dVectorToRGB(v);
            pRecord->m_nSetMarks |= changeColorAdd;
        }
        return;
    default:
        return;
    }
}

void K3DSceneComposer::CommonSerializer::SetParameterReal(int nIndex, double r)
{
    K3DSceneSpaceInfo *pRecord = GetItemRecordForUpdate();
    if (nIndex != paramTransparency || pRecord == nullptr)
        return;
    pRecord->m_nTransparency = k3dTransparencyToAlpha(r);
    pRecord->m_nSetMarks |= changeTransparency;
}

void K3DSceneComposer::CommonSerializer::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramVisible)
    {
        SetItemVisible(f);
        return;
    }
    const uint32_t nBit = CommonBit(nIndex);
    if (nBit == 0)
        return;
    // The forced shading switches live in the record, not in the item flags, and are dropped when
    // there is no record to write.
    if (IsRenderOptionParameter(nIndex))
    {
        if (K3DSceneSpaceInfo *pRecord = GetItemRecordForUpdate())
            pRecord->m_nRenderOptions = f ? pRecord->m_nRenderOptions | nBit : pRecord->m_nRenderOptions & ~nBit;
        return;
    }
    // SetItemFlags takes the whole word, so the present flags are read and one bit is changed.
    // Switching off 0x2 in 0x3 hands over 0x1.
    const uint32_t nFlags = GetItemFlags();
    SetItemFlags(f ? nFlags | nBit : nFlags & ~nBit);
}

const wchar_t *K3DSceneComposer::CommonSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup == 0 ? L"基本設定" : nullptr;
}

void K3DSceneComposer::CommonSerializer::ApplySequencers(double frame, int nMode)
{
    // Cleared before the values are applied, so after the pass the marks tell what the sequencers
    // and controllers set for this frame.
    if (K3DSceneSpaceInfo *pRecord = GetItemRecordForUpdate())
        pRecord->m_nSetMarks = 0;
    ItemSerializer::ApplySequencers(frame, nMode);
}

// Splits a matrix into rotation and zoom, so that later changes to either parameter start from it.
// Each column's length becomes the zoom of that axis and the column divided by it the rotation. A
// column (0, 3, 4) gives zoom 5 and (0, 0.6, 0.8). Lengths are never negative, so a mirroring
// stays in the rotation part.
void K3DSceneComposer::CommonSerializer::SetTransformMatrix(const K3DMatrix &m)
{
    // The matrix is walked as nine consecutive doubles, row by row, so j, 3 + j and 6 + j are the
    // three elements of column j. This depends on the member layout of K3DMatrix.
    double *pRotation = &m_matRotation.m00;
    const double *pSource = &m.m00;
    double zoom[3] = {m_vZoom.x, m_vZoom.y, m_vZoom.z};
    for (int j = 0; j < 3; ++j)
    {
        const double a = pSource[j], b = pSource[3 + j], c = pSource[6 + j];
        const double rLength = std::sqrt(a * a + b * b + c * c);
        zoom[j] = rLength;
        // A column of length zero has no direction. Its zoom becomes 0 and the rotation keeps its
        // former column, which also avoids a division by zero.
        if (rLength == 0.0)
            continue;
        pRotation[j] = a / rLength;
        pRotation[3 + j] = b / rLength;
        pRotation[6 + j] = c / rLength;
    }
    m_vZoom = K3DVector(zoom[0], zoom[1], zoom[2]);
    if (K3DSceneSpaceInfo *pRecord = GetItemRecordForUpdate())
    {
        // The record gets the given matrix itself, not the product of the two parts, so no
        // rounding creeps in.
        pRecord->m_matLocal = m;
        pRecord->m_nSetMarks |= changeMatrix;
    }
}

void K3DSceneComposer::CommonSerializer::SetTransformPosition(const K3DVector &v)
{
    if (K3DSceneSpaceInfo *pRecord = GetItemRecordForUpdate())
    {
        pRecord->m_vLocal = v;
        pRecord->m_nSetMarks |= changePosition;
    }
}

// Rebuilds the record's matrix from the rotation and the zoom kept here. The position is a
// separate field and stays as it is.
void K3DSceneComposer::CommonSerializer::ApplyTransform()
{
    K3DSceneSpaceInfo *pRecord = GetItemRecordForUpdate();
    if (pRecord == nullptr)
        return;
    // Works on a copy, since the member has to stay free of the zoom for the next call.
    K3DMatrix m = m_matRotation;
    m.MagnifyByVector(m_vZoom);
    pRecord->m_matLocal = m;
    pRecord->m_nSetMarks |= changeMatrix;
}

// Bound to a scene item ------------------------------------------------------------

K3DSceneComposer::ItemCommonSerializer::ItemCommonSerializer(const wchar_t *pwszTypeWord,
                                                             const DescriptorTable *pDescriptors)
    : CommonSerializer(pwszTypeWord, pDescriptors), m_pItem(nullptr)
{}

K3DSceneComposer::ItemCommonSerializer::~ItemCommonSerializer()
{
    // Takes the listener off the item, so that it no longer calls into a destroyed serializer. If
    // the item was already unbound, as in ItemBasicSerializer, nothing is left to do.
    BindItem(nullptr);
}

void K3DSceneComposer::ItemCommonSerializer::BindItem(K3DSceneItem *pItem)
{
    // The listener is cleared only if it is still this serializer's, so a listener set on the item
    // since then stays in place.
    if (m_pItem != nullptr && m_pItem->GetEventListener() == GetListenerFace())
        m_pItem->SetEventListener(nullptr);
    m_pItem = pItem;
    if (m_pItem != nullptr)
    {
        m_pItem->SetEventListener(GetListenerFace());
        // An empty id becomes a null name, so an unnamed item is not registered under empty text.
        m_pItem->SetName(m_strId.GetLength() != 0 ? ComposerText(m_strId) : nullptr);
    }
}

void K3DSceneComposer::ItemCommonSerializer::SetId(const wchar_t *pwszId)
{
    // The text must be replaced before the item is named from it below.
    ItemSerializer::SetId(pwszId);
    // The item names itself by the serializer's text, which lives as long.
    if (m_pItem != nullptr)
        m_pItem->SetName(m_strId.GetLength() != 0 ? ComposerText(m_strId) : nullptr);
}

bool K3DSceneComposer::ItemCommonSerializer::IsParameterEnabled(int nIndex)
{
    // The four forced shading switches are not offered on a scene item, so XML reading and writing
    // pass over them for this class.
    return !IsRenderOptionParameter(nIndex);
}

int32_t K3DSceneComposer::ItemCommonSerializer::GetParameterInteger(int nIndex)
{
    // 4 is the answer as long as no item is bound. Setting the priority then has no effect.
    if (nIndex == paramRenderPriority)
        return m_pItem != nullptr ? m_pItem->GetRenderPriority() : 4;
    return CommonSerializer::GetParameterInteger(nIndex);
}

void K3DSceneComposer::ItemCommonSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramRenderPriority && m_pItem != nullptr)
        m_pItem->SetRenderPriority(n);
}

const wchar_t *K3DSceneComposer::ItemCommonSerializer::GetParameterString(int nIndex)
{
    if (nIndex != paramItemClass)
        return CommonSerializer::GetParameterString(nIndex);
    // An unbound serializer answers as the first static item class. A class number without a name
    // gives null.
    const int32_t nClass = m_pItem != nullptr ? m_pItem->GetRenderClass() : renderClassStaticItem1;
    return k3dIsRenderClass(nClass) ? g_k3dRenderClassNames[nClass] : nullptr;
}

// The text must equal a class name exactly. An unknown name leaves the item's class as it is.
void K3DSceneComposer::ItemCommonSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramItemClass || m_pItem == nullptr || pwszText == nullptr)
        return;
    for (int32_t nClass = 0; nClass < renderClassCount; ++nClass)
        if (wcscmp(g_k3dRenderClassNames[nClass], pwszText) == 0)
        {
            m_pItem->SetRenderClass(nClass);
            return;
        }
}

bool K3DSceneComposer::ItemCommonSerializer::GetParameterOptions(int nIndex,
                                                                 KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramItemClass)
        return CommonSerializer::GetParameterOptions(nIndex, options);
    // Options are added to whatever the array already holds. On an empty array the position of an
    // option equals its render class number.
    for (int32_t nClass = 0; nClass < renderClassCount; ++nClass)
        options.Add(new KSystem::KString(g_k3dRenderClassNames[nClass]));
    return true;
}

K3DSceneComposer::ItemSerializer *K3DSceneComposer::ItemCommonSerializer::GetParentSerializer()
{
    // The parent follows from the space the item stands in, so moving the item in the scene also
    // moves the serializer in the tree.
    return m_pItem != nullptr ? SpaceSerializer::SerializerOf(m_pItem->GetParentSpace()) : nullptr;
}

// Asks the parent, which may ask its own parent in turn, until one knows its composition. An item
// outside such a tree gives null.
K3DSceneComposer::Composition *K3DSceneComposer::ItemCommonSerializer::GetComposition()
{
    ItemSerializer *pParent = GetParentSerializer();
    return pParent != nullptr ? pParent->GetComposition() : nullptr;
}

K3DScene *K3DSceneComposer::ItemCommonSerializer::GetScene()
{
    // The composition's scene comes first. Only an item without a composition falls back on the
    // scene it stands in.
    if (GetComposition() != nullptr)
        return ItemSerializer::GetScene();
    return m_pItem != nullptr ? m_pItem->GetScene() : nullptr;
}

void K3DSceneComposer::ItemCommonSerializer::GetBaseTransform(K3DMatrix &m, K3DVector &p)
{
    if (m_pItem == nullptr)
        return ItemSerializer::GetBaseTransform(m, p);
    m_pItem->GetBaseTransform(m, p);
}

void K3DSceneComposer::ItemCommonSerializer::GetGlobalTransform(K3DMatrix &m, K3DVector &p)
{
    if (m_pItem == nullptr)
        return ItemSerializer::GetGlobalTransform(m, p);
    m_pItem->GetGlobalTransform(m, p);
}

void K3DSceneComposer::ItemCommonSerializer::GetColor(Color3D &color)
{
    if (m_pItem == nullptr)
        return ItemSerializer::GetColor(color);
    // The qualified call runs the item's own version and bypasses overrides. An override that
    // asked the serializer for the colour would otherwise lead back here.
    m_pItem->K3DSceneItem::GetColor(color);
}

void K3DSceneComposer::ItemCommonSerializer::LateUpdateControllers(double frame, int nMode)
{
    // The base pass goes first, because it rebuilds the combined words that are read below.
    CommonSerializer::LateUpdateControllers(frame, nMode);
    if (m_pItem == nullptr)
        return;
    // Controllers that draw or prepare drawing may need render classes other than the item's own,
    // so their classes are added to the item's extra ones. The bits are merged in, and classes
    // added earlier stay.
    const uint32_t nFlags = GetCombinedFlags();
    if ((nFlags & (Controller::flagPrepareRender | Controller::flagItemRender | Controller::flagBeforeAfterRender)) !=
        0)
        m_pItem->SetExtraClasses(m_pItem->GetExtraClasses() | GetCombinedMask());
    if ((nFlags & Controller::flagItemUpdate) != 0)
        m_pItem->ModifyFlags(K3DSceneItem::flagUpdated, 0);
}

void K3DSceneComposer::ItemCommonSerializer::UpdateBoundItem(K3DScene *pScene, int32_t nUpdate)
{
    // The base method is named outright. ItemBasicSerializer's UpdateControllers leads through
    // Update back to this method, so an unqualified call would recurse without end.
    ItemSerializer::UpdateControllers(pScene, nUpdate);
    const uint32_t nFlags = GetCombinedFlags();
    if (m_pItem != nullptr && (nFlags & (Controller::flagPrepareRender | Controller::flagItemRender |
                                         Controller::flagBeforeAfterRender)) != 0)
        m_pItem->SetExtraClasses(m_pItem->GetExtraClasses() | GetCombinedMask());
}

// Gives the bound item's record, or one held by the serializer itself while unbound. It is not
// null in either case, so the null tests in CommonSerializer pass for this class.
K3DSceneSpaceInfo *K3DSceneComposer::ItemCommonSerializer::GetItemRecord()
{
    return m_pItem != nullptr ? &m_pItem->GetInfo() : &m_unboundRecord;
}

K3DSceneSpaceInfo *K3DSceneComposer::ItemCommonSerializer::GetItemRecordForUpdate()
{
    return GetItemRecord();
}

bool K3DSceneComposer::ItemCommonSerializer::IsItemVisible()
{
    return (GetItemFlags() & K3DSceneItem::flagDrawn) != 0;
}

void K3DSceneComposer::ItemCommonSerializer::SetItemVisible(bool fVisible)
{
    // The first argument of ModifyFlags holds the bits to set, the second those to clear, so
    // exactly one of them carries the drawn bit.
    if (m_pItem != nullptr)
        m_pItem->ModifyFlags(fVisible ? (uint32_t)K3DSceneItem::flagDrawn : 0u,
                             fVisible ? 0u : (uint32_t)K3DSceneItem::flagDrawn);
}

uint32_t K3DSceneComposer::ItemCommonSerializer::GetItemFlags()
{
    // Without an item the serializer counts as drawn with the other flags off.
    return m_pItem != nullptr ? m_pItem->GetFlags() : K3DSceneItem::flagDrawn;
}

void K3DSceneComposer::ItemCommonSerializer::SetItemFlags(uint32_t nFlags)
{
    // Replaces the whole word: what is not set is cleared. 0x12 sets bits 0x10 and 0x2 and clears
    // the rest.
    if (m_pItem != nullptr)
        m_pItem->ModifyFlags(nFlags, ~nFlags);
}

// Scene item and serializer in one --------------------------------------------------

K3DSceneComposer::ItemBasicSerializer::ItemBasicSerializer(const wchar_t *pwszTypeWord,
                                                           const DescriptorTable *pDescriptors)
    : ItemCommonSerializer(pwszTypeWord, pDescriptors)
{
    // The object is both the item and its serializer, so it binds to itself and becomes its own
    // item's listener. The item base is constructed before the serializer base and is ready by
    // now.
    BindItem(this);
}

K3DSceneComposer::ItemBasicSerializer::~ItemBasicSerializer()
{
    // The serializer part goes first (its controllers may still look at the
    // item), the item part after it.
    m_controllers.RemoveAll();
    m_sequencers.RemoveAll();
    m_keptElements.RemoveAll();
    // Unbound last, so controllers and sequencers could still reach the item while they were
    // removed. The base destructor then finds nothing bound.
    BindItem(nullptr);
}

void K3DSceneComposer::ItemBasicSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    // The scene's update drives the controllers from here, with the elapsed time passed on as the
    // update value.
    UpdateBoundItem(pScene, (int32_t)msElapsed);
}

// Sends callers on the serializer side through the scene item's Update, so both ways in share one
// path, including the extra render classes added in UpdateBoundItem.
void K3DSceneComposer::ItemBasicSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    Update(pScene, (uint32_t)nUpdate);
}

} // namespace KovaraGL
