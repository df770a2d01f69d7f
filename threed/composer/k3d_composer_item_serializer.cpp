// The item serializer: parameters from the descriptor chain, sequencers,
// the controller list with its deferred changes, and the broadcasts and
// hooks that reach the controllers.
#include "threed/composer/k3d_composer_item_serializer.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_sequencer.h"

#include <cstring>
#include <cwchar>
#include <string>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ItemSerializer, KovaraGL::K3DSceneComposer::ParameterProperty)

namespace KovaraGL {

typedef K3DSceneComposer::Controller Controller;

K3DSceneComposer::ItemSerializer::ItemSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors)
    : m_pwszTypeWord(pwszTypeWord), m_pDescriptors(pDescriptors), m_nCombinedFlags(0), m_nCombinedMask(0)
{}

K3DSceneComposer::ItemSerializer::~ItemSerializer()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // Queued additions were handed over too.
    for (uint32_t i = 0; i < m_addQueue.GetLength(); ++i)
        delete m_addQueue.GetAt(i);
    m_addQueue.RemoveAll();
}

const wchar_t *K3DSceneComposer::ItemSerializer::GetId()
{
    return ComposerText(m_strId);
}

void K3DSceneComposer::ItemSerializer::SetId(const wchar_t *pwszId)
{
    m_strId = pwszId != nullptr ? pwszId : L"";
}

int K3DSceneComposer::ItemSerializer::GetParameterCount()
{
    uint32_t nCount = 0;
    for (const DescriptorTable *pTable = m_pDescriptors; pTable != nullptr; pTable = pTable->m_pNext)
        nCount += pTable->m_nCount;
    return (int)nCount;
}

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
        nEnd = nFirst;
    }
    return nullptr;
}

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

bool K3DSceneComposer::ItemSerializer::GetParameterRange(int nIndex, double &rMinimum, double &rMaximum)
{
    const ParameterDesc *pDesc = GetParameterDescriptor(nIndex);
    if (pDesc == nullptr)
        return false;
    rMinimum = pDesc->m_rMinimum;
    rMaximum = pDesc->m_rMaximum;
    return (pDesc->m_nFlags & ParameterDesc::flagRange) != 0;
}

bool K3DSceneComposer::ItemSerializer::IsParameterEnabled(int)
{
    return true;
}

bool K3DSceneComposer::ItemSerializer::CoverIndex(int nIndex)
{
    if (nIndex < 0)
        return false;
    if ((uint32_t)nIndex < m_sequencers.GetLength())
        return true;
    return m_sequencers.SetSize((uint32_t)nIndex + 1) == 0;
}

K3DSceneComposer::Sequencer *K3DSceneComposer::ItemSerializer::GetSequencer(int nIndex)
{
    return nIndex < 0 ? nullptr : m_sequencers.GetAt((uint32_t)nIndex);
}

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
    if (!CoverIndex(nIndex))
    {
        delete pSequencer;
        return nullptr;
    }
    m_sequencers.SetAt((uint32_t)nIndex, pSequencer);
    pSequencer->AttachOwner(this);
    return pSequencer;
}

void K3DSceneComposer::ItemSerializer::RemoveSequencer(int nIndex)
{
    if (GetParameterType(nIndex) == typeNone || !CoverIndex(nIndex))
        return;
    m_sequencers.SetAt((uint32_t)nIndex, nullptr);
}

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

K3DSceneComposer::Sequencer *K3DSceneComposer::ItemSerializer::CreateSequencer(int nType)
{
    return K3DSceneComposer::CreateSequencer(nType);
}

const wchar_t *K3DSceneComposer::ItemSerializer::GetTypeId()
{
    return m_pwszTypeWord != nullptr ? m_pwszTypeWord : L"";
}

void K3DSceneComposer::ItemSerializer::ApplySequencers(double frame, int nMode)
{
    const uint32_t nCount = (uint32_t)GetParameterCount();
    for (uint32_t i = 0; i < m_sequencers.GetLength() && i < nCount; ++i)
        if (Sequencer *pSequencer = m_sequencers.GetAt(i))
            ApplySequencerValue(this, GetParameterType((int)i), (int)i, pSequencer, nMode, frame);
    RunDeferredChanges();
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = EnabledAt(i))
            pController->ApplyTime(frame, nMode);
}

// XML ----------------------------------------------------------------------

int K3DSceneComposer::ItemSerializer::ReadXML(K3DSceneComposer *pComposer, Composition *pComposition,
                                              ItemSerializer *pParent, KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 1;
    m_strStyle = pElement->GetAttrString(L"ref_style", L"");
    if (m_strStyle.GetLength() != 0)
    {
        KSystem::KXMLDocument *pStyle = pComposer != nullptr ? pComposer->FindStyle(ComposerText(m_strStyle)) : nullptr;
        if (pStyle == nullptr)
        {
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
        if (nStyle != 0)
            return nStyle;
    }
    return ReadXMLElement(pComposer, pComposition, pParent, pElement);
}

int K3DSceneComposer::ItemSerializer::ReadXMLElement(K3DSceneComposer *pComposer, Composition *pComposition,
                                                     ItemSerializer *pParent, KSystem::KXMLDocument *pElement)
{
    m_keptElements.RemoveAll();
    if (pElement == nullptr)
        return 1;
    if (KSystem::KString *pId = pElement->GetAttribute(L"id"))
        SetId(ComposerText(*pId));
    int nResult = 0;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        KSystem::KString strTag = pChild->GetTag();
        const wchar_t *pwszTag = ComposerText(strTag);
        int nChild = 0;
        const int nIndex = wcscmp(pwszTag, L"controllers") == 0 ? -2 : FindParameter(pwszTag);
        if (nIndex == -2)
            nChild = ReadControllers(pComposer, pComposition, pParent, pChild);
        else if (nIndex < 0)
            nChild = ReadUnknownElement(pComposer, pComposition, pParent, pChild);
        else if ((GetParameterFlags(nIndex) & (ParameterDesc::flagNoXML | ParameterDesc::flagNoXMLToo)) == 0 &&
                 IsParameterEnabled(nIndex))
        {
            const int nType = GetParameterType(nIndex);
            if (KSystem::KString *pValue = pChild->GetAttribute(L"value"))
                ParseParameterValue(nType, nIndex, ComposerText(*pValue));
            if (KSystem::KXMLDocument *pSequencerElement = pChild->GetChild(L"sequencer"))
                if (Sequencer *pSequencer = GetOrCreateSequencer(nIndex))
                    nChild = pSequencer->ReadXML(pSequencerElement, nType);
        }
        if (nChild != 0)
            nResult = nChild;
    }
    return nResult;
}

int K3DSceneComposer::ItemSerializer::ReadUnknownElement(K3DSceneComposer *, Composition *, ItemSerializer *,
                                                         KSystem::KXMLDocument *pElement)
{
    if (pElement != nullptr)
        m_keptElements.Add(new KSystem::KXMLDocument(*pElement));
    return 0;
}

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
        const int nIndex = AddController(pController);
        if (nIndex >= 0 && pController->ReadXML(pComposer, pComposition, pChild) != 0)
            RemoveController(nIndex);
    }
    return 0;
}

int K3DSceneComposer::ItemSerializer::WriteXML(K3DSceneComposer *pComposer, KSystem::KXMLDocument *pElement,
                                               uint32_t nFlags)
{
    if (pElement == nullptr)
        return 0;
    const int nCount = GetParameterCount();
    for (int i = 0; i < nCount; ++i)
    {
        const wchar_t *pwszKey = GetParameterName(i);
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
        if (Sequencer *pSequencer = GetSequencer(i))
        {
            KSystem::KXMLDocument *pSequencerElement = pChild->CreateNode();
            if (pSequencerElement != nullptr)
            {
                pSequencerElement->SetTag(L"sequencer");
                pChild->AddChildNode(pSequencerElement);
                pSequencer->WriteXML(pSequencerElement, nType, nFlags);
            }
        }
        pElement->AddChildNode(pChild);
    }
    KSystem::KXMLDocument *pControllers = pElement->GetOrAddElement(L"controllers");
    for (uint32_t i = 0; pControllers != nullptr && i < m_controllers.GetLength(); ++i)
    {
        Controller *pController = m_controllers.GetAt(i);
        KSystem::KXMLDocument *pChild = pControllers->CreateNode();
        if (pController == nullptr || pChild == nullptr)
        {
            delete pChild;
            continue;
        }
        pChild->SetTag(pController->GetTypeId());
        pControllers->AddChildNode(pChild);
        pController->WriteXML(pComposer, pChild, nFlags);
    }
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
    Controller *pController = m_controllers.GetAt(nIndex);
    if (pController == nullptr || (pController->GetFlags() & Controller::flagDisabled) != 0)
        return nullptr;
    return pController;
}

int K3DSceneComposer::ItemSerializer::GetControllerCount()
{
    return (int)m_controllers.GetLength();
}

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
    for (uint32_t i = 0; pController != nullptr && i < m_controllers.GetLength(); ++i)
        if (m_controllers.GetAt(i) == pController)
            return (int)i;
    return -1;
}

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
    return GetControllerAt(FindControllerIndex(pwszId));
}

int K3DSceneComposer::ItemSerializer::AddController(Controller *pController)
{
    return InsertController(-1, pController);
}

int K3DSceneComposer::ItemSerializer::InsertController(int nIndex, Controller *pController)
{
    if (pController == nullptr)
        return -1;
    KSystem::KCriticalSectionLock lock(&m_lock);
    const uint32_t nCount = m_controllers.GetLength();
    const uint32_t nAt = nIndex < 0 || (uint32_t)nIndex > nCount ? nCount : (uint32_t)nIndex;
    if (m_controllers.InsertAt(nAt, pController) < 0)
    {
        delete pController;
        return -1;
    }
    pController->SetOwner(this);
    OnControllerAttached(pController);
    m_nCombinedFlags |= pController->GetFlags();
    m_nCombinedMask |= pController->GetRenderClassMask();
    return (int)nAt;
}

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
    KSystem::KCriticalSectionLock lock(&m_lock);
    return RemoveController(FindControllerIndex(pwszId));
}

Controller *K3DSceneComposer::ItemSerializer::DetachController(int nIndex)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    Controller *pController = GetControllerAt(nIndex);
    if (pController == nullptr)
        return nullptr;
    // Out of the list without deleting it.
    m_controllers.KSystem::KArray<Controller *>::SetAt((uint32_t)nIndex, nullptr);
    m_controllers.RemoveAt((uint32_t)nIndex, 1);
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
    if (nIndex < 0)
        return;
    KSystem::KCriticalSectionLock lock(&m_lock);
    uint32_t nAt = 0;
    while (nAt < m_removeQueue.GetLength() && *m_removeQueue.GetAt(nAt) < nIndex)
        ++nAt;
    if (nAt < m_removeQueue.GetLength() && *m_removeQueue.GetAt(nAt) == nIndex)
        return;
    m_removeQueue.InsertAt(nAt, nIndex);
}

void K3DSceneComposer::ItemSerializer::RunDeferredChanges()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_removeQueue.GetLength() != 0)
    {
        // The queued indexes are ascending: the i-th one stands at (queued -
        // i) once the earlier ones are gone.  An index the list no longer
        // reaches names no controller of the time it was queued: dropped.
        const int nCount = (int)m_controllers.GetLength();
        for (uint32_t i = 0; i < m_removeQueue.GetLength(); ++i)
        {
            const int nQueued = *m_removeQueue.GetAt(i);
            if (nQueued >= nCount)
                break;
            RemoveController(nQueued - (int)i);
        }
        m_removeQueue.RemoveAll();
    }
    if (m_addQueue.GetLength() != 0)
    {
        for (uint32_t i = 0; i < m_addQueue.GetLength(); ++i)
            AddController(m_addQueue.GetAt(i));
        m_addQueue.RemoveAll();
    }
}

void K3DSceneComposer::ItemSerializer::MakeUniqueControllerId(KSystem::KString &strId)
{
    const wchar_t *pwszId = ComposerText(strId);
    if (FindControllerIndex(pwszId) < 0)
        return;
    std::wstring strBase = pwszId;
    while (strBase.size() > 1 && strBase.back() >= L'0' && strBase.back() <= L'9')
        strBase.pop_back();
    std::wstring strCandidate;
    for (int n = 1; n <= 65535; ++n)
    {
        strCandidate = strBase + std::to_wstring(n);
        if (FindControllerIndex(strCandidate.c_str()) < 0)
            break;
    }
    strId = strCandidate.c_str();
}

// Broadcasts and hooks -------------------------------------------------------

int K3DSceneComposer::ItemSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    uint32_t nResult = 0;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = m_controllers.GetAt(i))
            nResult |= pController->AttachComposition(pComposition, this, nMask);
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i)
        if (Sequencer *pSequencer = m_sequencers.GetAt(i))
            nResult |= pSequencer->AttachComposition(pComposition, this, nMask);
    return (int)nResult;
}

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
    RunDeferredChanges();
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = m_controllers.GetAt(i))
            pController->OnCommand(pwszCommand, a, b, c);
}

void K3DSceneComposer::ItemSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    RunDeferredChanges();
    KSystem::KCriticalSectionLock lock(&m_lock);
    m_nCombinedFlags = 0;
    m_nCombinedMask = 0;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
    {
        Controller *pController = EnabledAt(i);
        if (pController == nullptr)
            continue;
        pController->Advance(pScene, this, nUpdate);
        m_nCombinedFlags |= pController->GetFlags();
        m_nCombinedMask |= pController->GetRenderClassMask();
    }
}

void K3DSceneComposer::ItemSerializer::LateUpdateControllers(double frame, int nMode)
{
    LateUpdateControllers(frame, nMode, 0xFFFFFFFFu, 0xFFFFFFFFu);
}

void K3DSceneComposer::ItemSerializer::LateUpdateControllers(double frame, int nMode, uint32_t nHasAny,
                                                             uint32_t nLacksAny)
{
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
    {
        Controller *pController = EnabledAt(i);
        if (pController == nullptr)
            continue;
        const uint32_t nFlags = pController->GetFlags();
        if ((nFlags & nHasAny) != 0 || (~nFlags & nLacksAny) != 0)
            pController->LateAdvance(this, frame, nMode);
    }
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
    if ((m_nCombinedFlags & Controller::flagPrepareRender) == 0)
        return;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = EnabledAt(i))
            if ((pController->GetFlags() & Controller::flagPrepareRender) != 0)
                pController->OnPrepareRender(pScene, nRenderClass, this);
}

void K3DSceneComposer::ItemSerializer::ForwardItemCollision(K3DScene *pScene, K3DCollision *pCollision)
{
    RunDeferredChanges();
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
    if ((m_nCombinedFlags & Controller::flagBeforeAfterRender) == 0)
        return;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (Controller *pController = EnabledAt(i))
            if ((pController->GetFlags() & Controller::flagBeforeAfterRender) != 0)
                pController->OnAfterRender(pScene, nRenderClass, this, pContext, a, b);
}

} // namespace KovaraGL
