// The controller base: descriptors, bound sequencers, XML and the hooks.
#include "threed/composer/k3d_composer_controller.h"

#include "threed/composer/k3d_composer_typed_sequencers.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_sequencer.h"

#include <cstring>

// Gives item behaviours their parameter table, their keyframe sequencers and their XML form.
// Descriptors and sequencers are two arrays sharing one index, but the sequencer array grows on
// demand and may be shorter or have empty slots. Subclass constructors fill the descriptors first,
// since creating a sequencer needs the type found there. A value is held by the bound sequencer as
// its default, unless a subclass overrides the accessors and holds it itself; ApplyTime carries
// sequencer values to the parameters as playback moves. Pose lookups that fail here climb to the
// owner.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::Controller, KovaraGL::K3DSceneComposer::ParameterProperty)

namespace KovaraGL {

namespace {

// Either flag is enough to keep a row out of the XML. ReadXML and WriteXML share the mask, so what
// one skips the other skips too.
const uint32_t kSkippedInXML =
    K3DSceneComposer::ParameterDesc::flagNoXML | K3DSceneComposer::ParameterDesc::flagNoXMLToo;

} // namespace

K3DSceneComposer::Controller::Controller(const wchar_t *pwszTypeWord)
    : m_pwszTypeWord(pwszTypeWord), m_pOwner(nullptr), m_nFlags(0), m_nRenderClassMask(0)
{}

// Defined here because the header merely forward-declares KXMLDocument, and destroying
// m_keptElements needs the full type.
K3DSceneComposer::Controller::~Controller() {}

const K3DSceneComposer::ParameterDesc *K3DSceneComposer::Controller::GetDescriptor(int nIndex) const
{
    // The sign is tested before the cast, since -1 would otherwise become index 4294967295.
    return nIndex < 0 ? nullptr : m_descriptors.GetAt((uint32_t)nIndex);
}

// A negative count is taken as 0. Sequencers are dropped before their descriptors, so none is left
// at an index without a type.
void K3DSceneComposer::Controller::TruncateParameters(int nCount)
{
    const uint32_t n = nCount > 0 ? (uint32_t)nCount : 0;
    // The test is needed because SetSize also grows an array: with two slots and a count of 4, an
    // unguarded call would add two empty ones.
    if (m_sequencers.GetLength() > n)
        m_sequencers.SetSize(n);
    if (m_descriptors.GetLength() > n)
        m_descriptors.Resize(n);
}

bool K3DSceneComposer::Controller::CoverIndex(int nIndex)
{
    if (nIndex < 0)
        return false;
    if ((uint32_t)nIndex < m_sequencers.GetLength())
        return true;
    // SetSize answers 0 on success. With two slots, index 5 asks for six, and the slots between
    // stay empty until something is bound there.
    return m_sequencers.SetSize((uint32_t)nIndex + 1) == 0;
}

void K3DSceneComposer::Controller::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    Sequencer *pSequencer = GetSequencer(nIndex);
    if (pSequencer != nullptr)
        pSequencer->GetParameterMatrix(m, -1);
    else
        m = K3DMatrix(1.0, 1.0, 1.0);
}

void K3DSceneComposer::Controller::GetParameterVector(K3DVector &v, int nIndex)
{
    Sequencer *pSequencer = GetSequencer(nIndex);
    if (pSequencer != nullptr)
        pSequencer->GetParameterVector(v, -1);
    else
        v = K3DVector(0, 0, 0);
}

double K3DSceneComposer::Controller::GetParameterReal(int nIndex)
{
    Sequencer *pSequencer = GetSequencer(nIndex);
    return pSequencer != nullptr ? pSequencer->GetParameterReal(-1) : 0.0;
}

int32_t K3DSceneComposer::Controller::GetParameterInteger(int nIndex)
{
    Sequencer *pSequencer = GetSequencer(nIndex);
    return pSequencer != nullptr ? pSequencer->GetParameterInteger(-1) : 0;
}

bool K3DSceneComposer::Controller::GetParameterBool(int nIndex)
{
    Sequencer *pSequencer = GetSequencer(nIndex);
    return pSequencer != nullptr && pSequencer->GetParameterBool(-1);
}

const wchar_t *K3DSceneComposer::Controller::GetParameterString(int nIndex)
{
    Sequencer *pSequencer = GetSequencer(nIndex);
    // An unbound parameter gives null, not empty text, so callers must be ready for it.
    return pSequencer != nullptr ? pSequencer->GetParameterString(-1) : nullptr;
}

void K3DSceneComposer::Controller::GetParameterPose(PoseValue &value, int nIndex)
{
    Sequencer *pSequencer = GetSequencer(nIndex);
    if (pSequencer != nullptr)
        pSequencer->GetParameterPose(value, -1);
    else
        value = PoseValue{};
}

uint32_t K3DSceneComposer::Controller::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    Sequencer *pSequencer = GetSequencer(nIndex);
    // With no sequencer the answer is 0 and the buffer is left untouched.
    return pSequencer != nullptr ? pSequencer->GetParameterData(pBuffer, nSize, -1) : 0;
}

// The base setters do not create a sequencer: a value set on an unbound parameter is dropped. Call
// GetOrCreateSequencer first, or override the accessor pair and hold the value in the subclass as
// ColliderController does.
void K3DSceneComposer::Controller::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (Sequencer *pSequencer = GetSequencer(nIndex))
        pSequencer->SetParameterMatrix(-1, m);
}

void K3DSceneComposer::Controller::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (Sequencer *pSequencer = GetSequencer(nIndex))
        pSequencer->SetParameterVector(-1, v);
}

void K3DSceneComposer::Controller::SetParameterReal(int nIndex, double r)
{
    if (Sequencer *pSequencer = GetSequencer(nIndex))
        pSequencer->SetParameterReal(-1, r);
}

void K3DSceneComposer::Controller::SetParameterInteger(int nIndex, int32_t n)
{
    if (Sequencer *pSequencer = GetSequencer(nIndex))
        pSequencer->SetParameterInteger(-1, n);
}

void K3DSceneComposer::Controller::SetParameterBool(int nIndex, bool f)
{
    if (Sequencer *pSequencer = GetSequencer(nIndex))
        pSequencer->SetParameterBool(-1, f);
}

void K3DSceneComposer::Controller::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (Sequencer *pSequencer = GetSequencer(nIndex))
        pSequencer->SetParameterString(-1, pwszText);
}

void K3DSceneComposer::Controller::SetParameterPose(int nIndex, const PoseValue &value)
{
    if (Sequencer *pSequencer = GetSequencer(nIndex))
        pSequencer->SetParameterPose(-1, value);
}

uint32_t K3DSceneComposer::Controller::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    Sequencer *pSequencer = GetSequencer(nIndex);
    return pSequencer != nullptr ? pSequencer->SetParameterData(-1, pData, nSize) : 0;
}

const wchar_t *K3DSceneComposer::Controller::GetId()
{
    return ComposerText(m_strId);
}

void K3DSceneComposer::Controller::SetId(const wchar_t *pwszId)
{
    // Null becomes empty text, the same id that ReadXML sets when the attribute is missing.
    m_strId = pwszId != nullptr ? pwszId : L"";
}

int K3DSceneComposer::Controller::GetParameterCount()
{
    // Counts the descriptors; the sequencer array may be shorter, so its length is no measure of
    // the parameters.
    return (int)m_descriptors.GetLength();
}

const wchar_t *K3DSceneComposer::Controller::GetParameterName(int nIndex)
{
    const ParameterDesc *pDesc = GetDescriptor(nIndex);
    return pDesc != nullptr ? pDesc->m_pwszKey : nullptr;
}

const wchar_t *K3DSceneComposer::Controller::GetParameterDisplayName(int nIndex)
{
    const ParameterDesc *pDesc = GetDescriptor(nIndex);
    return pDesc != nullptr ? pDesc->m_pwszDisplayName : nullptr;
}

const wchar_t *K3DSceneComposer::Controller::GetParameterDescription(int nIndex)
{
    const ParameterDesc *pDesc = GetDescriptor(nIndex);
    return pDesc != nullptr ? pDesc->m_pwszDescription : nullptr;
}

int K3DSceneComposer::Controller::FindParameter(const wchar_t *pwszKey)
{
    // A row without a key is matched by a null or empty search key. With rows "a" and null, an
    // empty key finds 1 and "b" finds -1. Where two rows share a key, the lower index wins.
    const bool fEmpty = pwszKey == nullptr || pwszKey[0] == L'\0';
    for (uint32_t i = 0; i < m_descriptors.GetLength(); ++i)
    {
        const wchar_t *pwszName = m_descriptors.GetAt(i)->m_pwszKey;
        if (pwszName == nullptr ? fEmpty : (pwszKey != nullptr && wcscmp(pwszName, pwszKey) == 0))
            return (int)i;
    }
    return -1;
}

int K3DSceneComposer::Controller::GetParameterType(int nIndex)
{
    const ParameterDesc *pDesc = GetDescriptor(nIndex);
    // An unknown index answers typeNone, which RemoveSequencer uses as its index check.
    return pDesc != nullptr ? pDesc->m_nType : typeNone;
}

uint32_t K3DSceneComposer::Controller::GetParameterFlags(int nIndex)
{
    const ParameterDesc *pDesc = GetDescriptor(nIndex);
    return pDesc != nullptr ? pDesc->m_nFlags : 0;
}

bool K3DSceneComposer::Controller::GetParameterRange(int nIndex, double &rMinimum, double &rMaximum)
{
    const ParameterDesc *pDesc = GetDescriptor(nIndex);
    if (pDesc == nullptr)
        return false;
    // Both limits are filled in for any known index, even when the answer is false, so the result
    // tells whether they apply, not whether they were written.
    rMinimum = pDesc->m_rMinimum;
    rMaximum = pDesc->m_rMaximum;
    return (pDesc->m_nFlags & ParameterDesc::flagRange) != 0;
}

bool K3DSceneComposer::Controller::IsParameterEnabled(int)
{
    // A subclass that answers false here takes the row out of both ReadXML and WriteXML.
    return true;
}

K3DSceneComposer::Sequencer *K3DSceneComposer::Controller::GetSequencer(int nIndex)
{
    return nIndex < 0 ? nullptr : m_sequencers.GetAt((uint32_t)nIndex);
}

K3DSceneComposer::Sequencer *K3DSceneComposer::Controller::GetOrCreateSequencer(int nIndex)
{
    // An existing sequencer is returned as it is, so reading XML into a used controller adds to
    // what is bound instead of replacing it.
    if (Sequencer *pBound = GetSequencer(nIndex))
        return pBound;
    const ParameterDesc *pDesc = GetDescriptor(nIndex);
    if (pDesc == nullptr)
        return nullptr;
    Sequencer *pSequencer = CreateSequencer(pDesc->m_nType);
    if (pSequencer == nullptr)
        return nullptr;
    // The slot is made after the sequencer, so a type that yields none does not grow the array. If
    // growing fails, the sequencer has no holder yet and must be deleted here.
    if (!CoverIndex(nIndex))
    {
        delete pSequencer;
        return nullptr;
    }
    m_sequencers.SetAt((uint32_t)nIndex, pSequencer);
    pSequencer->AttachOwner(this);
    return pSequencer;
}

void K3DSceneComposer::Controller::RemoveSequencer(int nIndex)
{
    // The type test comes first so that an index without a descriptor cannot grow the array.
    if (GetParameterType(nIndex) == typeNone || !CoverIndex(nIndex))
        return;
    // The slot is emptied, not taken out, because later sequencers must keep the index of their
    // descriptors.
    m_sequencers.SetAt((uint32_t)nIndex, nullptr);
}

bool K3DSceneComposer::Controller::SetSequencer(int nIndex, Sequencer *pSequencer)
{
    // The type is checked before the array grows. After a false answer the caller's pointer is
    // dead, so it must neither be used nor deleted again.
    if (!IsSequencerOfType(GetParameterType(nIndex), pSequencer) || !CoverIndex(nIndex))
    {
        delete pSequencer;
        return false;
    }
    m_sequencers.SetAt((uint32_t)nIndex, pSequencer);
    pSequencer->AttachOwner(this);
    return true;
}

K3DModelPoseLibrary *K3DSceneComposer::Controller::GetPoseLibrary()
{
    // Climbs from owner to owner; a controller without an owner has no library.
    return m_pOwner != nullptr ? m_pOwner->GetPoseLibrary() : nullptr;
}

// The stocks of the bound pose sequencers first, then the owner.
K3DModelPose *K3DSceneComposer::Controller::FindPose(const wchar_t *pwszName)
{
    if (K3DModelPose *pPose = PoseSequencer::FindInStocks(m_sequencers, pwszName))
        return pPose;
    // Asking the owner second means a pose in this controller's own stocks hides one of the same
    // name higher up.
    return m_pOwner != nullptr ? m_pOwner->FindPose(pwszName) : nullptr;
}

bool K3DSceneComposer::Controller::GetPoseName(KSystem::KString &strName, K3DModelPose *pPose)
{
    if (pPose == nullptr)
        return false;
    // Searches in the order of FindPose, the local stocks before the owner.
    if (PoseSequencer::NameInStocks(m_sequencers, strName, pPose))
        return true;
    return m_pOwner != nullptr && m_pOwner->GetPoseName(strName, pPose);
}

int K3DSceneComposer::Controller::ReadXML(K3DSceneComposer *, Composition *, KSystem::KXMLDocument *pElement)
{
    // Kept children of an earlier reading go first, or they would be written back along with the
    // new ones.
    m_keptElements.RemoveAll();
    // A null element clears the id and the kept children but leaves parameters and sequencers
    // alone. Likewise, a parameter the element does not mention keeps its present value.
    if (pElement == nullptr)
    {
        m_strId = L"";
        return 0;
    }
    m_strId = pElement->GetAttrString(L"id", L"");
    int nStatus = 0;
    // One child naming the parameter at the index.
    auto readParameter = [this, &nStatus](KSystem::KXMLDocument *pChild, int nIndex) {
        // A child naming a skipped or disabled row ends here: it is neither applied nor put among
        // the kept elements, so it is not written back.
        if ((GetParameterFlags(nIndex) & kSkippedInXML) != 0 || !IsParameterEnabled(nIndex))
            return;
        const int nType = GetParameterType(nIndex);
        KSystem::KString *pValue = pChild->GetAttribute(L"value");
        KSystem::KXMLDocument *pSequencerElement = pChild->GetChild(L"sequencer");
        // A plain value goes to the parameter alone; a sequencer is made just for a child that
        // carries a sequencer element.
        if (pSequencerElement == nullptr)
        {
            if (pValue != nullptr)
                ParseParameterValue(nType, nIndex, ComposerText(*pValue));
            return;
        }
        Sequencer *pSequencer = GetOrCreateSequencer(nIndex);
        if (pSequencer == nullptr)
            return;
        if (pValue != nullptr)
        {
            // The text is applied twice: once as the sequencer's default, then to the parameter
            // itself, which a subclass may hold in a member that the sequencer's default does not
            // reach.
            pSequencer->ParseParameterValue(nType, -1, ComposerText(*pValue));
            ParseParameterValue(nType, nIndex, ComposerText(*pValue));
        }
        const int nRead = pSequencer->ReadXML(pSequencerElement, nType);
        // Reading goes on after a failure, and the first non-zero status is the one reported: 0,
        // 3, 5 gives 3.
        if (nStatus == 0)
            nStatus = nRead;
    };
    // A value may add rows to the table (a mode with rows of its own), so a
    // child that names no row yet is looked up again once every child has
    // been read; only one that still names none is kept.  Written back, the
    // kept children come after every row, where a row's name would be read
    // as the row: kept before, it would come back as another value.
    KSystem::KArray<KSystem::KXMLDocument *> unnamed;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        // Nodes that are not elements are passed over and not kept.
        if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        KSystem::KString strTag = pChild->GetTag();
        const int nIndex = FindParameter(ComposerText(strTag));
        // Add answers below 0 when the child cannot be queued for the second pass; it is then
        // copied to the kept elements at once so that it is not lost.
        if (nIndex >= 0)
            readParameter(pChild, nIndex);
        else if (unnamed.Add(pChild) < 0)
            m_keptElements.Add(new KSystem::KXMLDocument(*pChild));
    }
    // This pass runs once, in document order. A row added by a child read here helps the children
    // after it, while an earlier one has already been kept.
    for (uint32_t i = 0; i < unnamed.GetLength(); ++i)
    {
        // The queue holds pointers into the caller's element, so a child that is to be kept has to
        // be copied.
        KSystem::KXMLDocument *pChild = *unnamed.GetAt(i);
        KSystem::KString strTag = pChild->GetTag();
        const int nIndex = FindParameter(ComposerText(strTag));
        if (nIndex >= 0)
            readParameter(pChild, nIndex);
        else
            m_keptElements.Add(new KSystem::KXMLDocument(*pChild));
    }
    return nStatus;
}

int K3DSceneComposer::Controller::WriteXML(K3DSceneComposer *, KSystem::KXMLDocument *pElement, uint32_t nFlags)
{
    if (pElement == nullptr)
        return 0;
    pElement->SetTag(GetTypeId());
    pElement->SetAttribute(L"id", ComposerText(m_strId));
    const int nCount = GetParameterCount();
    for (int i = 0; i < nCount; ++i)
    {
        const wchar_t *pwszKey = GetParameterName(i);
        // A row without a key has no tag to be written under, so it is left out like the skipped
        // and disabled ones.
        if ((GetParameterFlags(i) & kSkippedInXML) != 0 || !IsParameterEnabled(i) || pwszKey == nullptr)
            continue;
        KSystem::KXMLDocument *pChild = pElement->CreateNode();
        if (pChild == nullptr)
            continue;
        pChild->SetTag(pwszKey);
        const int nType = GetParameterType(i);
        KSystem::KString strValue;
        Sequencer *pSequencer = GetSequencer(i);
        // With a sequencer bound, the parameter may hold what ApplyTime last put there. Writing
        // the sequencer's default instead keeps the saved value independent of the playback
        // position.
        if (pSequencer != nullptr)
            pSequencer->FormatParameterValue(strValue, nType, -1);
        else
            FormatParameterValue(strValue, nType, i);
        pChild->SetAttribute(L"value", ComposerText(strValue));
        if (pSequencer != nullptr)
        {
            KSystem::KXMLDocument *pSequencerElement = pChild->CreateNode();
            if (pSequencerElement != nullptr)
            {
                pSequencerElement->SetTag(L"sequencer");
                pChild->AddChildNode(pSequencerElement);
                pSequencer->WriteXML(pSequencerElement, nType, nFlags);
            }
        }
        // The child joins the element after it has its value and sequencer, and rows go in by
        // index, so a row that adds others is read back before them.
        pElement->AddChildNode(pChild);
    }
    // Copies are handed over so that m_keptElements still has its own for the next writing.
    for (uint32_t i = 0; i < m_keptElements.GetLength(); ++i)
        pElement->AddChildNode(new KSystem::KXMLDocument(*m_keptElements.GetAt(i)));
    return 0;
}

void K3DSceneComposer::Controller::ApplyTime(double frame, int nMode)
{
    // Running to the sequencer array's length is enough, since a parameter beyond it has nothing
    // bound.
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i)
    {
        Sequencer *pSequencer = m_sequencers.GetAt(i);
        if (pSequencer == nullptr)
            continue;
        // In the play and repeat modes a sequencer without keyframes is passed over, so the
        // parameter keeps its current value. Other modes still apply it.
        if ((nMode == Sequencer::modePlay || nMode == Sequencer::modeRepeat) && pSequencer->GetKeyframeCount() == 0)
            continue;
        ApplySequencerValue(this, GetParameterType((int)i), (int)i, pSequencer, nMode, frame);
    }
}

const wchar_t *K3DSceneComposer::Controller::GetTypeId()
{
    // WriteXML uses this word as the element's tag; a null word gives empty text.
    return m_pwszTypeWord != nullptr ? m_pwszTypeWord : L"";
}

K3DSceneComposer::Sequencer *K3DSceneComposer::Controller::CreateSequencer(int nType)
{
    // The qualified name reaches the composer's function; without it the call would find this
    // method and recurse. Subclasses can override this to supply sequencers of their own.
    return K3DSceneComposer::CreateSequencer(nType);
}

uint32_t K3DSceneComposer::Controller::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                         uint32_t nMask)
{
    uint32_t nResult = 0;
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i)
        if (Sequencer *pSequencer = m_sequencers.GetAt(i))
            nResult |= pSequencer->AttachComposition(pComposition, pSerializer, nMask);
    return nResult;
}

// The hooks from here on do nothing, so a subclass overrides just those it needs and has no base
// version to call. One that has a bit in the flag word also needs that bit raised, as
// ColliderController does for OnItemCollision.
void K3DSceneComposer::Controller::Prepare(uint32_t, ItemSerializer *, uint32_t, uint32_t) {}
void K3DSceneComposer::Controller::Finish(uint32_t, ItemSerializer *, uint32_t) {}
void K3DSceneComposer::Controller::OnCommand(const wchar_t *, uint32_t, uint32_t, uint32_t) {}
void K3DSceneComposer::Controller::Advance(K3DScene *, ItemSerializer *, int32_t) {}
void K3DSceneComposer::Controller::LateAdvance(ItemSerializer *, double, int) {}
void K3DSceneComposer::Controller::OnRenderOption(K3DRenderDevice *) {}
void K3DSceneComposer::Controller::OnItemNotify(K3DRenderDevice *, int32_t) {}
void K3DSceneComposer::Controller::OnPrepareRender(K3DScene *, int32_t, ItemSerializer *) {}
void K3DSceneComposer::Controller::OnItemCollision(K3DScene *, ItemSerializer *, K3DCollision *) {}
void K3DSceneComposer::Controller::OnItemRender(K3DScene *, int32_t, ItemSerializer *, K3DRenderContextInterface *,
                                                uint32_t, uint32_t)
{}
void K3DSceneComposer::Controller::OnBeforeRender(K3DScene *, int32_t, ItemSerializer *, K3DRenderContextInterface *,
                                                  uint32_t, uint32_t)
{}
void K3DSceneComposer::Controller::OnAfterRender(K3DScene *, int32_t, ItemSerializer *, K3DRenderContextInterface *,
                                                 uint32_t, uint32_t)
{}
void K3DSceneComposer::Controller::OnAttached(ItemSerializer *) {}
void K3DSceneComposer::Controller::OnDetached(ItemSerializer *) {}

} // namespace KovaraGL
