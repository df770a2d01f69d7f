// The composer space: the scene space's layered drawing parameters, the
// "children" element, and the broadcasts and frame passes down the tree.
#include "threed/composer/k3d_composer_space.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/scene/k3d_scene.h"

#include <cwchar>

// Joins a scene space and an item serializer in one object, so that a node of the composition tree
// can be drawn, animated and stored as XML. The serializer side works on the bound space m_pSpace,
// which the constructor sets to the object itself, and parameter calls become reads and writes of
// that space. Reading recurses through ReadUnknownElement, ReadChildren and the ReadXML of the
// created children, which are adopted by an owner before they enter the tree. Broadcasts and
// writing walk the bound space's children, while the sequencer and late-update passes walk only
// the anonymous ones.
NSLRuntimeClass KovaraGL::K3DSceneComposer::SpaceSerializer::m_RuntimeClass = {
    "KovaraGL::K3DSceneComposer::SpaceSerializer", &KovaraGL::K3DSceneSpace::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneComposer::SpaceSerializer, KovaraGL::K3DSceneSpace,
                     KovaraGL::K3DSceneComposer::CommonSerializer)

namespace KovaraGL {

const NSLRuntimeClass *K3DSceneComposer::SpaceSerializer::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *K3DSceneComposer::SpaceSerializer::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

// Asks the object's own class chain first, then the bound space. The test against pOwn matters
// because a space bound to itself would otherwise call this method again without end.
bool K3DSceneComposer::SpaceSerializer::IsKindOf(const NSLRuntimeClass *pClass) const
{
    if (NSLClassKindOf(pClass))
        return true;
    const K3DSceneSpace *pOwn = this;
    return m_pSpace != nullptr && m_pSpace != pOwn && m_pSpace->IsKindOf(pClass);
}

// Follows the same order as IsKindOf, so a class that both parts could supply is answered by this
// object and not by the bound space. The result points at the part for pClass, so it may only be
// cast to exactly that class.
void *K3DSceneComposer::SpaceSerializer::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *pPart = NSLClassCast(this, pClass))
        return pPart;
    const K3DSceneSpace *pOwn = this;
    return m_pSpace != nullptr && m_pSpace != pOwn ? m_pSpace->DynamicCast(pClass) : nullptr;
}

typedef K3DSceneComposer::Controller Controller;

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// Builds a bool row for one layer class. The empty L"" before each argument turns the narrow
// literals into wide ones by literal concatenation, so the arguments must be string literals and
// not variables.
#define NOLVIX_LAYER_CLASS_ROW(key, name, cls)                                                                         \
    {                                                                                                                  \
        L"" key, K3DSceneComposer::typeBool, 0x1000, L"" name,                                                         \
            L"" cls L" クラス子アイテムをこの空間レイヤーに描画します", 0, 0, 0                                        \
    }

// Rows are found by position, so their order must follow the param constants of the header. Row 0
// is paramSpaceIgnore (17), row 6 is paramLayeredField (23) and row 12 is paramLayeredEffectItem
// (29), which makes 17 + 13 = 30, the value of spaceCount. A row added or moved here needs the
// same change there.
const Desc kSpaceParameters[] = {
    {L"space_ignore", K3DSceneComposer::typeBool, 0, L"処理無効", nullptr, 0, 0, 0},
    {L"layered_space", K3DSceneComposer::typeBool, 0x1000, L"レイヤード描画",
     L"空間内の子アイテムを別パスで空間レイヤーに描画します", 0, 0, 0},
    {L"layered_priority", K3DSceneComposer::typeInteger, 0x1001, L"描画優先度",
     L"優先度の高い順に描画されます（優先度が大きい方が奥）", 0, 0, 0},
    {L"layered_param", K3DSceneComposer::typeReal, 0x1000, L"描画パラメータ",
     L"レイヤー描画に使用するパラメータ（透明度 0.0～1.0）", 0, 0, 0},
    {L"layered_refl_map", K3DSceneComposer::typeString, 0x100C, L"反射マップ",
     L"レイヤー描画に使用する反射用環境マップソース", 0, 0, 0},
    {L"layered_refr_map", K3DSceneComposer::typeString, 0x100C, L"屈折マップ",
     L"レイヤー描画に使用する屈折用環境マップソース", 0, 0, 0},
    NOLVIX_LAYER_CLASS_ROW("layered_field", "field 描画", "field"),
    NOLVIX_LAYER_CLASS_ROW("layered_static_item1", "static_item1 描画", "static_item1"),
    NOLVIX_LAYER_CLASS_ROW("layered_static_item2", "static_item2 描画", "static_item2"),
    NOLVIX_LAYER_CLASS_ROW("layered_dynamic_item1", "dynamic_item1 描画", "dynamic_item1"),
    NOLVIX_LAYER_CLASS_ROW("layered_dynamic_item2", "dynamic_item2 描画", "dynamic_item2"),
    NOLVIX_LAYER_CLASS_ROW("layered_dynamic_item3", "dynamic_item3 描画", "dynamic_item3"),
    NOLVIX_LAYER_CLASS_ROW("layered_effect_item", "effect_item 描画", "effect_item"),
};

#undef NOLVIX_LAYER_CLASS_ROW

// The sources of the reflection and refraction maps.
const wchar_t *const kMapSources[] = {L"default", L"viewport"};
// Must equal the number of words in kMapSources, since the loops and the range check below rely on
// it. The position of a word is the integer kept in the space's effect source, so reordering the
// words changes what stored integers mean.
const int32_t kMapSourceCount = 2;

// The spaces whose "children" are being read on this thread.
thread_local int t_nReadDepth = 0;

// Counts one level of reading for as long as it lives. The destructor takes the level back on
// whichever path the reader leaves, so a child that fails cannot leave the thread's count too high
// for the next document.
struct ReadDepthScope
{
    ReadDepthScope() { ++t_nReadDepth; }
    ~ReadDepthScope() { --t_nReadDepth; }
};

// The composition as the object handed to AttachComposition.  A
// composition is a composer space first, so its serializer part is the one
// of that space.
KSystem::KObject *CompositionObject(K3DSceneComposer::Composition *pComposition)
{
    // The null test has to come before the casts. The reinterpret_cast keeps the address unchanged
    // and so depends on the composer space being the first base of a composition; the static_cast
    // then moves on to the serializer part.
    if (pComposition == nullptr)
        return nullptr;
    return static_cast<K3DSceneComposer::ItemSerializer *>(
        reinterpret_cast<K3DSceneComposer::SpaceSerializer *>(pComposition));
}

// Only element nodes count, so a "children" element that holds nothing but text or comments does
// not trigger the depth report.
bool HasElementChild(KSystem::KXMLDocument *pElement)
{
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
        if (KSystem::KXMLDocument *pChild = pElement->GetChildAt(i))
            if (pChild->GetNodeType() == KSystem::KXMLDocument::nodeElement)
                return true;
    return false;
}

} // namespace

// Chains to the common table, whose rows come first in the index range. The row count is taken
// from the array, so it follows when a row is added.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DSceneComposer::SpaceSerializer::s_spaceTable = {
    &CommonSerializer::s_commonTable, (uint32_t)(sizeof(kSpaceParameters) / sizeof(kSpaceParameters[0])),
    kSpaceParameters};

K3DSceneComposer::SpaceSerializer::SpaceSerializer() : SpaceSerializer(L"space", &s_spaceTable) {}

// Derived classes come in here with their own type word and table. The object is bound to itself
// at once, so the parameter accessors have a space to work on until a derived class calls
// BindSpace with another.
K3DSceneComposer::SpaceSerializer::SpaceSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors)
    : K3DComposerSerializerFace(pwszTypeWord, pDescriptors), m_pSpace(nullptr)
{
    BindSpace(this);
}

K3DSceneComposer::SpaceSerializer::~SpaceSerializer()
{
    // The serializer part first, with the anonymous children; the scene
    // space part after it.
    m_controllers.RemoveAll();
    // Controllers go before the sequencers, and both before the children, so that they are
    // released while the tree around them still stands.
    m_sequencers.RemoveAll();
    m_keptElements.RemoveAll();
    // A virtual call inside a destructor reaches this class's version, so an override in a derived
    // class does not run here. A derived class with its own cleanup has to do it in its own
    // destructor.
    ClearChildren();
    // Takes the listener link off the bound space. A space that is another object may outlive this
    // one and would otherwise go on calling a destroyed listener.
    BindSpace(nullptr);
}

NSLObject *K3DSceneComposer::SpaceSerializer::CreateObject()
{
    return static_cast<KGLObject *>(new SpaceSerializer);
}

// The lookup goes through the virtual DynamicCast, so a plain scene space gives null. Callers use
// that null to pass over children that are not composer objects.
K3DSceneComposer::SpaceSerializer *K3DSceneComposer::SpaceSerializer::SerializerOf(K3DSceneSpace *pSpace)
{
    if (pSpace == nullptr)
        return nullptr;
    return static_cast<SpaceSerializer *>(pSpace->DynamicCast(&SpaceSerializer::m_RuntimeClass));
}

K3DSceneComposer::ItemSerializer *K3DSceneComposer::SpaceSerializer::SerializerOfItem(K3DSceneItem *pItem)
{
    if (pItem == nullptr)
        return nullptr;
    return static_cast<ItemSerializer *>(pItem->DynamicCast(&ItemSerializer::m_RuntimeClass));
}

void K3DSceneComposer::SpaceSerializer::BindSpace(K3DSceneSpace *pSpace)
{
    // The link is cleared only if it still points here; a listener that someone else has installed
    // in the meantime is left alone.
    if (m_pSpace != nullptr && m_pSpace->GetEventListener() == GetListenerFace())
        m_pSpace->SetEventListener(nullptr);
    m_pSpace = pSpace;
    if (m_pSpace != nullptr)
    {
        m_pSpace->SetEventListener(GetListenerFace());
        // The space is given a pointer to the text of m_strId, or null for an empty id. SetId
        // therefore has to hand over the pointer again whenever the text changes.
        m_pSpace->SetName(m_strId.GetLength() != 0 ? ComposerText(m_strId) : nullptr);
    }
}

// The tree ----------------------------------------------------------------------------

template <class Visit> void K3DSceneComposer::SpaceSerializer::ForEachChild(Visit visit)
{
    if (m_pSpace == nullptr)
        return;
    // Child spaces come before items, the same order that GetChildAt uses and WriteXML stores. The
    // loops run by index over the live lists, so a visitor must not add or remove children:
    // removing the current one would make the walk miss its successor.
    for (uint32_t i = 0; i < m_pSpace->GetSpaceCount(); ++i)
        if (ItemSerializer *pChild = SerializerOf(m_pSpace->GetSpaceAt(i)))
            visit(pChild);
    for (uint32_t i = 0; i < m_pSpace->GetItemCount(); ++i)
        if (ItemSerializer *pChild = SerializerOfItem(m_pSpace->GetItemAt(i)))
            visit(pChild);
}

// Detaches first and deletes second, so the space does not hold pointers to deleted children.
// Named children are only detached here, because the composition owns them.
void K3DSceneComposer::SpaceSerializer::ClearChildren()
{
    if (m_pSpace != nullptr)
    {
        m_pSpace->RemoveAllItems();
        m_pSpace->RemoveAllSpaces();
    }
    m_anonymousChildren.RemoveAll();
}

bool K3DSceneComposer::SpaceSerializer::SkipsPrivateIds()
{
    return false;
}

bool K3DSceneComposer::SpaceSerializer::IsSpaceIgnored()
{
    return m_pSpace != nullptr && (m_pSpace->GetFlags() & K3DSceneSpace::flagDisabled) != 0;
}

// The first argument of ModifyFlags holds the bits to set and the second the bits to clear, so
// just the disabled bit changes and the other flags stay as they are.
void K3DSceneComposer::SpaceSerializer::SetSpaceIgnored(bool fIgnored)
{
    if (m_pSpace != nullptr)
        m_pSpace->ModifyFlags(fIgnored ? (uint32_t)K3DSceneSpace::flagDisabled : 0u,
                              fIgnored ? 0u : (uint32_t)K3DSceneSpace::flagDisabled);
}

// Counts every space and item, including those that are not composer objects. GetChildAt can
// therefore return null for an index below this count, and callers have to test for it.
int K3DSceneComposer::SpaceSerializer::GetChildCount()
{
    if (m_pSpace == nullptr)
        return 0;
    return (int)(m_pSpace->GetSpaceCount() + m_pSpace->GetItemCount());
}

K3DSceneComposer::ItemSerializer *K3DSceneComposer::SpaceSerializer::GetChildAt(int nIndex)
{
    if (m_pSpace == nullptr || nIndex < 0)
        return nullptr;
    const uint32_t nSpaces = m_pSpace->GetSpaceCount();
    // Indices run through the spaces and then on through the items. With 2 spaces and 3 items,
    // index 1 is the second space and index 3 is item 3 − 2 = 1, the second item.
    if ((uint32_t)nIndex < nSpaces)
        return SerializerOf(m_pSpace->GetSpaceAt((uint32_t)nIndex));
    return SerializerOfItem(m_pSpace->GetItemAt((uint32_t)nIndex - nSpaces));
}

K3DSceneComposer::ItemSerializer *K3DSceneComposer::SpaceSerializer::GetParentSerializer()
{
    return m_pSpace != nullptr ? SerializerOf(m_pSpace->GetParentSpace()) : nullptr;
}

K3DSceneComposer::Composition *K3DSceneComposer::SpaceSerializer::GetComposition()
{
    // The walk starts at the bound space itself and stops at the first composition on the way up.
    // A space inside a nested composition thus gets the inner one, and a composition bound to
    // itself gets itself.
    for (K3DSceneSpace *pSpace = m_pSpace; pSpace != nullptr; pSpace = pSpace->GetParentSpace())
        if (Composition *pComposition = static_cast<Composition *>(pSpace->DynamicCast(&Composition::m_RuntimeClass)))
            return pComposition;
    return nullptr;
}

K3DScene *K3DSceneComposer::SpaceSerializer::GetScene()
{
    // A composition may draw into a scene its spaces are not part of.
    if (Composition *pComposition = GetComposition())
        return pComposition->GetScene();
    return m_pSpace != nullptr ? m_pSpace->GetScene() : nullptr;
}

// The base is the global transform of the parent space, without this space's own part. At the
// root, or with no space bound, the serializer's default is used.
void K3DSceneComposer::SpaceSerializer::GetBaseTransform(K3DMatrix &m, K3DVector &p)
{
    K3DSceneSpace *pParent = m_pSpace != nullptr ? m_pSpace->GetParentSpace() : nullptr;
    if (pParent == nullptr)
        return ItemSerializer::GetBaseTransform(m, p);
    pParent->GetGlobalTransform(m, p);
}

void K3DSceneComposer::SpaceSerializer::GetSerializerGlobalTransform(K3DMatrix &m, K3DVector &p)
{
    if (m_pSpace == nullptr)
        return ItemSerializer::GetGlobalTransform(m, p);
    m_pSpace->GetGlobalTransform(m, p);
}

void K3DSceneComposer::SpaceSerializer::GetColor(Color3D &color)
{
    if (m_pSpace == nullptr)
        return ItemSerializer::GetColor(color);
    // The qualified name switches off virtual dispatch, so the scene space's own rule runs even if
    // the bound object overrides GetColor.
    m_pSpace->K3DSceneSpace::GetColor(color);
}

// Parameters ------------------------------------------------------------------------------

void K3DSceneComposer::SpaceSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    // The position is read from the space and not from a copy in the serializer, so a move made
    // directly on the scene space shows up here. Without a bound space the common parameters
    // answer.
    if (nIndex == paramPosition && m_pSpace != nullptr)
        v = m_pSpace->GetLocalPosition();
    else
        CommonSerializer::GetParameterVector(v, nIndex);
}

void K3DSceneComposer::SpaceSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramPosition && m_pSpace != nullptr)
        m_pSpace->SetLocalPosition(v);
    else
        CommonSerializer::SetParameterVector(nIndex, v);
}

double K3DSceneComposer::SpaceSerializer::GetParameterReal(int nIndex)
{
    if (nIndex == paramLayeredParam)
        return m_pSpace != nullptr ? m_pSpace->GetLayerTransparency() : 0.0;
    return CommonSerializer::GetParameterReal(nIndex);
}

void K3DSceneComposer::SpaceSerializer::SetParameterReal(int nIndex, double r)
{
    if (nIndex != paramLayeredParam)
        return CommonSerializer::SetParameterReal(nIndex, r);
    // The value is narrowed to float, so reading it back may differ slightly from the double that
    // was set. It is not clamped here.
    if (m_pSpace != nullptr)
        m_pSpace->SetLayerTransparency((float)r);
}

int32_t K3DSceneComposer::SpaceSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramLayeredPriority)
        return m_pSpace != nullptr ? m_pSpace->GetLayerOrder() : 0;
    return CommonSerializer::GetParameterInteger(nIndex);
}

void K3DSceneComposer::SpaceSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramLayeredPriority && m_pSpace != nullptr)
        m_pSpace->SetLayerOrder(n);
}

bool K3DSceneComposer::SpaceSerializer::GetParameterBool(int nIndex)
{
    // Indices below 17 belong to the common parameters and must be passed on before the null test,
    // because they can be answered without a bound space.
    if (nIndex < paramSpaceIgnore)
        return CommonSerializer::GetParameterBool(nIndex);
    if (m_pSpace == nullptr)
        return false;
    if (nIndex == paramSpaceIgnore)
        return IsSpaceIgnored();
    if (nIndex == paramLayeredSpace)
        return ((m_pSpace->GetAddedClasses() >> renderClassLayeredSpace) & 1) != 0;
    // The seven layer parameters map to consecutive render classes: index 23 gives
    // renderClassField + 0 and index 29 gives renderClassField + 6. The parameter rows and the
    // render classes must therefore keep the same order.
    if (nIndex >= paramLayeredField && nIndex <= paramLayeredEffectItem)
        return m_pSpace->HasLayerClass((uint32_t)(renderClassField + nIndex - paramLayeredField));
    return false;
}

void K3DSceneComposer::SpaceSerializer::SetParameterBool(int nIndex, bool f)
{
    if (nIndex < paramSpaceIgnore)
        return CommonSerializer::SetParameterBool(nIndex, f);
    if (m_pSpace == nullptr)
        return;
    // The virtual setter is used and not the flag itself, so a derived class that overrides
    // SetSpaceIgnored also governs changes made through the parameter.
    if (nIndex == paramSpaceIgnore)
        SetSpaceIgnored(f);
    else if (nIndex == paramLayeredSpace)
        f ? m_pSpace->AddClass(renderClassLayeredSpace) : m_pSpace->RemoveClass(renderClassLayeredSpace);
    else if (nIndex >= paramLayeredField && nIndex <= paramLayeredEffectItem)
    {
        const uint32_t nClass = (uint32_t)(renderClassField + nIndex - paramLayeredField);
        f ? m_pSpace->AddLayerClass(nClass) : m_pSpace->RemoveLayerClass(nClass);
    }
}

const wchar_t *K3DSceneComposer::SpaceSerializer::GetParameterString(int nIndex)
{
    if (nIndex != paramReflectionMap && nIndex != paramRefractionMap)
        return CommonSerializer::GetParameterString(nIndex);
    if (m_pSpace == nullptr)
        return nullptr;
    // One call delivers both sources: the front one belongs to the reflection map and the back one
    // to the refraction map. An integer outside 0 to 1 has no word and yields null.
    int32_t nFront = 0, nBack = 0;
    m_pSpace->GetEffectSource(nFront, nBack);
    const int32_t nSource = nIndex == paramReflectionMap ? nFront : nBack;
    return nSource >= 0 && nSource < kMapSourceCount ? kMapSources[nSource] : nullptr;
}

void K3DSceneComposer::SpaceSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if ((nIndex != paramReflectionMap && nIndex != paramRefractionMap) || m_pSpace == nullptr || pwszText == nullptr)
        return CommonSerializer::SetParameterString(nIndex, pwszText);
    for (int32_t nSource = 0; nSource < kMapSourceCount; ++nSource)
        if (wcscmp(kMapSources[nSource], pwszText) == 0)
        {
            int32_t nFront = 0, nBack = 0;
            // The two sources can only be set as a pair, so the current pair is read first and one
            // half replaced. Setting the reflection map to "viewport" on the pair (0, 0) stores
            // (1, 0) and leaves refraction alone. A word that is not in the list changes nothing.
            m_pSpace->GetEffectSource(nFront, nBack);
            (nIndex == paramReflectionMap ? nFront : nBack) = nSource;
            m_pSpace->SetEffectSource(nFront, nBack);
            return;
        }
}

bool K3DSceneComposer::SpaceSerializer::GetParameterOptions(int nIndex,
                                                            KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramReflectionMap && nIndex != paramRefractionMap)
        return CommonSerializer::GetParameterOptions(nIndex, options);
    // The words are appended to whatever the caller's array already holds.
    for (int32_t nSource = 0; nSource < kMapSourceCount; ++nSource)
        options.Add(new KSystem::KString(kMapSources[nSource]));
    return true;
}

void K3DSceneComposer::SpaceSerializer::SetId(const wchar_t *pwszId)
{
    // Has to run before SetName, since the name is a pointer into m_strId and must be taken after
    // the text has changed.
    ItemSerializer::SetId(pwszId);
    // The space names itself by the serializer's text, which lives as long.
    if (m_pSpace != nullptr)
        m_pSpace->SetName(m_strId.GetLength() != 0 ? ComposerText(m_strId) : nullptr);
}

const wchar_t *K3DSceneComposer::SpaceSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup == 1 ? L"レイヤード描画" : CommonSerializer::GetParameterGroupName(nGroup);
}

// Record and flags ----------------------------------------------------------------------

K3DSceneSpaceInfo *K3DSceneComposer::SpaceSerializer::GetItemRecord()
{
    return m_pSpace;
}

K3DSceneSpaceInfo *K3DSceneComposer::SpaceSerializer::GetItemRecordForUpdate()
{
    return m_pSpace;
}

bool K3DSceneComposer::SpaceSerializer::IsItemVisible()
{
    return m_pSpace != nullptr && (m_pSpace->GetFlags() & K3DSceneSpace::flagHidden) == 0;
}

void K3DSceneComposer::SpaceSerializer::SetItemVisible(bool fVisible)
{
    if (m_pSpace != nullptr)
        m_pSpace->ModifyFlags(fVisible ? 0u : (uint32_t)K3DSceneSpace::flagHidden,
                              fVisible ? (uint32_t)K3DSceneSpace::flagHidden : 0u);
}

uint32_t K3DSceneComposer::SpaceSerializer::GetItemFlags()
{
    return m_pSpace != nullptr ? m_pSpace->GetFlags() : 0;
}

// Replaces the whole flag word: the given bits are set and their complement is cleared. This also
// decides the hidden and disabled bits, so a caller who wants to change one flag must start from
// GetItemFlags.
void K3DSceneComposer::SpaceSerializer::SetItemFlags(uint32_t nFlags)
{
    if (m_pSpace != nullptr)
        m_pSpace->ModifyFlags(nFlags, ~nFlags);
}

void K3DSceneComposer::SpaceSerializer::ApplyTransform()
{
    if (m_pSpace == nullptr)
        return;
    // Works on a copy, so m_matRotation stays a pure rotation and repeated calls do not pile up
    // the zoom. The position is not part of this matrix; it goes through paramPosition.
    K3DMatrix m = m_matRotation;
    m.MagnifyByVector(m_vZoom);
    m_pSpace->SetLocalMatrix(m);
}

// XML ----------------------------------------------------------------------------------------

int K3DSceneComposer::SpaceSerializer::ReadUnknownElement(K3DSceneComposer *pComposer, Composition *pComposition,
                                                          ItemSerializer *, KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 1;
    KSystem::KString strTag = pElement->GetTag();
    if (wcscmp(ComposerText(strTag), L"children") != 0)
        return 1;
    // Child spaces nest without bound in a document and the reading
    // recurses: the spaces below the deepest level are not read.
    if (t_nReadDepth + 1 >= maxReadDepth && HasElementChild(pElement))
    {
        // The outermost "children" element is met at a count of 0. At a count of 63 the test gives
        // 63 + 1 >= 64, so an element with element children is reported and left unread with
        // result 1, while an empty one still passes.
        if (pComposer != nullptr)
        {
            KSystem::KString strMessage(L"空間の入れ子が深すぎるため子要素を読み込みません：");
            strMessage += ComposerText(m_strId);
            pComposer->ReportError(ComposerText(strMessage), nullptr, 0, nullptr);
        }
        return 1;
    }
    ReadDepthScope scope;
    return ReadChildren(pComposer, pComposition, pElement);
}

int K3DSceneComposer::SpaceSerializer::ReadChildren(K3DSceneComposer *pComposer, Composition *pComposition,
                                                    KSystem::KXMLDocument *pElement)
{
    if (m_pSpace == nullptr)
        return 1;
    // The anonymous children leave the tree before they are deleted.
    for (uint32_t i = 0; i < m_anonymousChildren.GetLength(); ++i)
        if (ItemSerializer *pChild = m_anonymousChildren.GetAt(i))
        {
            if (K3DSceneSpace *pSpace =
                    static_cast<K3DSceneSpace *>(pChild->DynamicCast(&K3DSceneSpace::m_RuntimeClass)))
                m_pSpace->RemoveSpace(pSpace);
            else if (K3DSceneItem *pItem =
                         static_cast<K3DSceneItem *>(pChild->DynamicCast(&K3DSceneItem::m_RuntimeClass)))
                m_pSpace->RemoveItem(pItem);
        }
    m_anonymousChildren.RemoveAll();
    m_pSpace->RemoveAllSpaces();

    // A failing child does not stop the reading. The result is that of the last child that failed,
    // or 0; children skipped before their ReadXML do not affect it.
    int nResult = 0;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChildElement = pElement->GetChildAt(i);
        if (pChildElement == nullptr || pChildElement->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        KSystem::KString *pId = pChildElement->GetAttribute(L"id");
        // A missing id and an empty id differ: without the attribute the element is skipped, while
        // id="" makes an anonymous child.
        if (pId == nullptr)
            continue;
        KSystem::KString strId = *pId;
        const wchar_t *pwszId = ComposerText(strId);
        if (pwszId[0] == L'@' && SkipsPrivateIds())
            continue;
        KSystem::KString strTag = pChildElement->GetTag();
        ItemSerializer *pChild = pComposer != nullptr ? pComposer->CreateItem(ComposerText(strTag)) : nullptr;
        if (pChild == nullptr)
            continue;
        // Ownership is settled before the child enters the tree. If nobody took it, it is still
        // ours and is deleted here; after this point it must not be deleted, because the
        // composition or the anonymous list holds it.
        if (pwszId[0] != 0 ? !AdoptNamedChild(pComposition, pChild, pwszId) : !AdoptAnonymousChild(pChild))
        {
            delete pChild;
            continue;
        }
        // The child is linked into the tree before its XML is read, so that during reading it can
        // already find its parent space and, through it, the composition. The composition is
        // attached before the reading as well.
        if (K3DSceneSpace *pSpace = static_cast<K3DSceneSpace *>(pChild->DynamicCast(&K3DSceneSpace::m_RuntimeClass)))
            m_pSpace->AddSpace(pSpace);
        else if (K3DSceneItem *pItem = static_cast<K3DSceneItem *>(pChild->DynamicCast(&K3DSceneItem::m_RuntimeClass)))
            m_pSpace->AddItem(pItem);
        pChild->AttachComposition(CompositionObject(pComposition));
        const int nChild = pChild->ReadXML(pComposer, pComposition, this, pChildElement);
        if (nChild != 0)
            nResult = nChild;
    }
    return nResult;
}

bool K3DSceneComposer::SpaceSerializer::AdoptNamedChild(Composition *pComposition, ItemSerializer *pChild,
                                                        const wchar_t *pwszId)
{
    // The composition being read takes precedence; the search up the tree is only the fallback for
    // a caller that passes none.
    if (pComposition == nullptr)
        pComposition = GetComposition();
    // The composition owns the named children of its tree; outside any
    // composition, or when it refuses the name, the space keeps the child.
    if (pComposition != nullptr && pComposition->AddNamedItem(pwszId, pChild) == 0)
        return true;
    // Without a composition nobody has registered the id, so the child is given it here. A child
    // whose name the composition refused joins the list without getting the id from this method.
    if (pComposition == nullptr)
        pChild->SetId(pwszId);
    return AdoptAnonymousChild(pChild);
}

bool K3DSceneComposer::SpaceSerializer::AdoptAnonymousChild(ItemSerializer *pChild)
{
    return m_anonymousChildren.Add(pChild) >= 0;
}

bool K3DSceneComposer::SpaceSerializer::ReleaseAnonymousChild(ItemSerializer *pChild)
{
    for (uint32_t i = 0; i < m_anonymousChildren.GetLength(); ++i)
        if (m_anonymousChildren.GetAt(i) == pChild)
        {
            // Takes the entry out without deleting the child, so ownership passes to the caller.
            // The link in the scene space is untouched and has to be removed separately if the
            // child is to leave the tree.
            m_anonymousChildren.RemoveBetween(i, 1);
            return true;
        }
    return false;
}

int K3DSceneComposer::SpaceSerializer::WriteXML(K3DSceneComposer *pComposer, KSystem::KXMLDocument *pElement,
                                                uint32_t nFlags)
{
    int nResult = CommonSerializer::WriteXML(pComposer, pElement, nFlags);
    if (pElement == nullptr)
        return nResult;
    // The element is created even when there are no children, so a written space carries a
    // "children" element.
    KSystem::KXMLDocument *pChildren = pElement->GetOrAddElement(L"children");
    if (pChildren == nullptr)
        return 1;
    ForEachChild([&](ItemSerializer *pChild) {
        KSystem::KXMLDocument *pChildElement = pChildren->CreateNode();
        if (pChildElement == nullptr)
            return;
        // The child is written into a node that is not yet in the document. Only a node written
        // without error is added; a failed one is deleted, its code becomes the result, and the
        // children after it are still written.
        const int nChild = pChild->WriteXML(pComposer, pChildElement, nFlags);
        if (nChild != 0)
        {
            delete pChildElement;
            nResult = nChild;
            return;
        }
        pChildren->AddChildNode(pChildElement);
    });
    return nResult;
}

// Broadcasts and frame passes -----------------------------------------------------------

int K3DSceneComposer::SpaceSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    int nResult = CommonSerializer::AttachControllers(pComposition, nMask);
    // Results are combined with OR, so a nonzero code from any part of the subtree survives later
    // successes. The value is good for a test against 0, not for telling which code occurred.
    ForEachChild([&](ItemSerializer *pChild) { nResult |= pChild->AttachControllers(pComposition, nMask); });
    return nResult;
}

void K3DSceneComposer::SpaceSerializer::PrepareControllers(uint32_t a, uint32_t b, uint32_t c)
{
    CommonSerializer::PrepareControllers(a, b, c);
    ForEachChild([&](ItemSerializer *pChild) { pChild->PrepareControllers(a, b, c); });
}

// Mirrors PrepareControllers in reverse: the own controllers are prepared before the subtree and
// finished after it, so they enclose the work of their children.
void K3DSceneComposer::SpaceSerializer::FinishControllers(uint32_t a, uint32_t b)
{
    ForEachChild([&](ItemSerializer *pChild) { pChild->FinishControllers(a, b); });
    CommonSerializer::FinishControllers(a, b);
}

void K3DSceneComposer::SpaceSerializer::SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c)
{
    CommonSerializer::SendCommand(pwszCommand, a, b, c);
    ForEachChild([&](ItemSerializer *pChild) { pChild->SendCommand(pwszCommand, a, b, c); });
}

void K3DSceneComposer::SpaceSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    K3DSceneSpace::Update(pScene, msElapsed);
    // The qualified call is needed because this class's UpdateControllers leads back to Update; an
    // unqualified call would recurse without end.
    ItemSerializer::UpdateControllers(pScene, (int32_t)msElapsed);
    if (m_pSpace == nullptr || (GetCombinedFlags() & (Controller::flagPrepareRender | Controller::flagItemRender)) == 0)
        return;
    const uint32_t nMask = GetCombinedMask();
    // Every set bit c of the mask puts the space into render class c, so the mask 0x5 adds classes
    // 0 and 2. Classes are only added here; clearing a mask bit later does not take the space out
    // again.
    for (uint32_t c = 0; c < 32; ++c)
        if (((nMask >> c) & 1) != 0)
            m_pSpace->AddClass(c);
}

void K3DSceneComposer::SpaceSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    Update(pScene, (uint32_t)nUpdate);
}

void K3DSceneComposer::SpaceSerializer::PrepareRender(K3DScene *pScene, int32_t nRenderClass)
{
    // The scene space's pass ends with the listener's call for a space that
    // is shown and switched on; the controllers see the hook once per pass.
    const bool fCalledByPass = GetEventListener() == GetListenerFace() &&
                               (GetFlags() & (K3DSceneSpace::flagHidden | K3DSceneSpace::flagDisabled)) == 0 &&
                               k3dIsRenderClass(nRenderClass);
    // The condition above is evaluated before the pass. If it were read afterwards, a listener
    // that hides the space during the pass would make the test fail and the controllers would get
    // the hook twice.
    K3DSceneSpace::PrepareRender(pScene, nRenderClass);
    if (!fCalledByPass)
        ForwardPrepareRender(pScene, nRenderClass);
}

void K3DSceneComposer::SpaceSerializer::LateUpdateControllers(double frame, int nMode)
{
    if (IsSpaceIgnored())
    {
        // Only controllers that ask to advance while switched off run, and the children are not
        // visited.
        ItemSerializer::LateUpdateControllers(frame, nMode, Controller::flagAdvanceWhenOff, 0);
        return;
    }
    // Only the anonymous children are visited; named ones are not reached from here, even when
    // they hang below this space.
    for (uint32_t i = 0; i < m_anonymousChildren.GetLength(); ++i)
        if (ItemSerializer *pChild = m_anonymousChildren.GetAt(i))
            pChild->LateUpdateControllers(frame, nMode);
    ItemSerializer::LateUpdateControllers(frame, nMode, 0xFF, 0xFFFFFFFFu);
}

void K3DSceneComposer::SpaceSerializer::ApplySequencersToChildren(double frame, int nMode)
{
    // Only playing and repeating respect the switched-off state. A jump (2) or the initial state
    // (3) goes through regardless, so that values are set up even in a space that is off.
    if ((nMode == 0 || nMode == 1) && IsSpaceIgnored())
    {
        Sequencer *pIgnore = GetSequencer(paramSpaceIgnore);
        // Without a space_ignore sequencer nothing could switch the space on, so it stays off and
        // its subtree is left alone for this frame.
        if (pIgnore == nullptr || pIgnore->GetBoolAt(frame))
            return;
        SetSpaceIgnored(false);
    }
    ApplySequencersToAnonymous(frame, nMode);
    ApplySequencers(frame, nMode);
}

void K3DSceneComposer::SpaceSerializer::ApplySequencersToAnonymous(double frame, int nMode)
{
    // An anonymous child space takes the frame with its own anonymous
    // children, so that every item of the tree is reached once.
    for (uint32_t i = 0; i < m_anonymousChildren.GetLength(); ++i)
        if (ItemSerializer *pChild = m_anonymousChildren.GetAt(i))
            ApplySequencersToTree(pChild, frame, nMode);
}

// Recurses through ApplySequencersToChildren, which leads back here for the next level. If space A
// holds anonymous space B, and B holds anonymous item C, the frame reaches C, then B, then A.
void K3DSceneComposer::SpaceSerializer::ApplySequencersToTree(ItemSerializer *pSerializer, double frame, int nMode)
{
    SpaceSerializer *pSpace =
        static_cast<SpaceSerializer *>(pSerializer->DynamicCast(&SpaceSerializer::m_RuntimeClass));
    // A nested composition moves its own tree with its clock.
    if (pSpace != nullptr && pSerializer->DynamicCast(&Composition::m_RuntimeClass) == nullptr)
        pSpace->ApplySequencersToChildren(frame, nMode);
    else
        pSerializer->ApplySequencers(frame, nMode);
}

} // namespace KovaraGL
