// The "mesh_editor" item's parameters: the build settings kept in the
// editor object's MeshParam, the collider and bone switches, the material
// names, the option lists, and the two data blocks (the model and the
// instance list) asked in their three ways.
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"

#include "threed/mesh_edit/k3d_bone_serializer.h"

#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition.h"

#include <cstring>
#include <cwchar>

namespace KovaraGL {

namespace {

// Pairs a parameter's text with its stored number, so that reading, writing and listing the
// options share one table.
struct OptionName
{
    const wchar_t *m_pwszName;
    int32_t m_nValue;
};

// A plain list, because these names do not match one number apiece: "edge" and "line" share a
// primitive type and differ by a flag. GetPrimitiveTypeName and SetPrimitiveType do the
// translation.
const wchar_t *const kPrimitiveNames[] = {L"point", L"edge", L"line", L"triangle"};
// These numbers are stored directly in the bits of MeshParam::flags under edgeMethodMask, so a new
// value must fit that mask.
const OptionName kEdgeMethods[] = {{L"partial_edge", 0}, {L"all_smooth", 1}, {L"all_div_points", 2}, {L"all_flat", 3}};
const OptionName kDivMethods[] = {{L"lerp", 0}, {L"bezier", 1}};

// Returns nullptr for a number the table does not hold, so the caller of GetParameterString can
// receive null here.
template <size_t N> const wchar_t *NameOf(const OptionName (&options)[N], int32_t nValue)
{
    for (const OptionName &option : options)
        if (option.m_nValue == nValue)
            return option.m_pwszName;
    return nullptr;
}

// The match is exact, including case. On failure nValue is left untouched, so callers must test
// the result first.
template <size_t N> bool ValueOf(const OptionName (&options)[N], const wchar_t *pwszName, int32_t &nValue)
{
    if (pwszName == nullptr)
        return false;
    for (const OptionName &option : options)
        if (wcscmp(option.m_pwszName, pwszName) == 0)
        {
            nValue = option.m_nValue;
            return true;
        }
    return false;
}

// Appends copies in table order and does not clear the list beforehand.
template <size_t N> void AddOptions(const OptionName (&options)[N], KSystem::KObjectArray<KSystem::KString> &list)
{
    for (const OptionName &option : options)
        list.Add(new KSystem::KString(option.m_pwszName));
}

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void PutWord(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Relies on the four material parameters having consecutive numbers, since callers subtract
// paramMaterial0 to index m_materialNames.
bool IsMaterialIndex(int nIndex)
{
    return nIndex >= K3DMeshEditorSerializer::paramMaterial0 && nIndex <= K3DMeshEditorSerializer::paramMaterial3;
}

// A division count as stored: within [1, 8], so that a negative count from
// a document cannot turn into an unbounded unsigned factor.
int32_t ClampDivision(int32_t n)
{
    // For example, -3 and 0 become 1, 5 stays 5 and 12 becomes 8.
    if (n < 1)
        return 1;
    return n > (int32_t)K3DMeshEditorSerializer::maxDivision ? (int32_t)K3DMeshEditorSerializer::maxDivision : n;
}

} // namespace

// Reals ------------------------------------------------------------------------

double K3DMeshEditorSerializer::GetParameterReal(int nIndex)
{
    if (nIndex == paramEdgeAngle)
        return m_editor.GetMeshParam().edgeAngle;
    return ItemBasicSerializer::GetParameterReal(nIndex);
}

void K3DMeshEditorSerializer::SetParameterReal(int nIndex, double r)
{
    if (nIndex != paramEdgeAngle)
    {
        ItemBasicSerializer::SetParameterReal(nIndex, r);
        return;
    }
    MeshParam &param = m_editor.GetMeshParam();
    // Narrowed before comparing, because the stored angle is a float. The double 0.1 never equals
    // its float form, so comparing unnarrowed would mark a rebuild each time the same value is
    // set.
    const float fpAngle = (float)r;
    if (fpAngle == param.edgeAngle)
        return;
    param.edgeAngle = fpAngle;
    // With the angle switch off the new value does not affect the mesh, so it is just stored.
    // Turning on paramEdgeByAngle later marks the rebuild itself.
    if ((param.flags & MeshParam::flagEdgeAngle) != 0)
        MarkForRebuild();
}

// Integers ---------------------------------------------------------------------

int32_t K3DMeshEditorSerializer::GetParameterInteger(int nIndex)
{
    // There are two pairs of division counts: those in MeshParam, and the collider's own pair kept
    // as members of this item.
    const MeshParam &param = m_editor.GetMeshParam();
    switch (nIndex)
    {
    case paramDivHorz:
        return (int32_t)param.horizontalDivision;
    case paramDivVert:
        return (int32_t)param.verticalDivision;
    case paramColliderClasses:
        return m_colliderClasses;
    case paramCollisionAlpha:
        return m_collisionAlpha;
    case paramColDivHorz:
        return m_colDivHorz;
    case paramColDivVert:
        return m_colDivVert;
    default:
        return ItemBasicSerializer::GetParameterInteger(nIndex);
    }
}

// nStored refers straight into the editor's MeshParam. Clamping comes before the comparison, so
// asking for 20 when 8 is stored changes nothing and marks no rebuild.
void K3DMeshEditorSerializer::SetDivision(uint32_t &nStored, int32_t n)
{
    const uint32_t nValue = (uint32_t)ClampDivision(n);
    if (nValue == nStored)
        return;
    nStored = nValue;
    MarkForRebuild();
}

// Same rule as SetDivision, as a separate method because the collider's counts are signed members
// and cannot bind to an unsigned reference.
void K3DMeshEditorSerializer::SetColDivision(int32_t &nStored, int32_t n)
{
    const int32_t nValue = ClampDivision(n);
    if (nValue == nStored)
        return;
    nStored = nValue;
    MarkForRebuild();
}

void K3DMeshEditorSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    MeshParam &param = m_editor.GetMeshParam();
    switch (nIndex)
    {
    case paramDivHorz:
        SetDivision(param.horizontalDivision, n);
        return;
    case paramDivVert:
        SetDivision(param.verticalDivision, n);
        return;
    case paramColliderClasses:
        // The classes and the alpha threshold are read afresh in every OnItemCollision that
        // registers instances, so neither needs a rebuild or the dirty flag.
        m_colliderClasses = n;
        return;
    case paramCollisionAlpha:
        m_collisionAlpha = n;
        return;
    case paramColDivHorz:
        SetColDivision(m_colDivHorz, n);
        return;
    case paramColDivVert:
        SetColDivision(m_colDivVert, n);
        return;
    default:
        ItemBasicSerializer::SetParameterInteger(nIndex, n);
    }
}

// Switches and actions ---------------------------------------------------------

bool K3DMeshEditorSerializer::GetParameterBool(int nIndex)
{
    switch (nIndex)
    {
    case paramEdgeByAngle:
        return (m_editor.GetMeshParam().flags & MeshParam::flagEdgeAngle) != 0;
    case paramDivAhead:
        return m_divAhead != 0;
    case paramEnableCollider:
        return m_enableCollider != 0;
    case paramEnableColliderAll:
        return m_enableColliderAll != 0;
    case paramFreezeMesh:
        return m_freezeMesh != 0;
    case paramEnableBone:
        return m_enableBone != 0;
    case paramSortInstance:
        // Any mode other than zero reads as on, although the setter below can choose just sortAll
        // or sortNone.
        return m_instances.GetSortMode() != 0;
    // These parameters are actions, not states: setting one runs it and nothing is remembered, so
    // they read as false.
    case paramBoneAutoMap:
    case paramBoneClearMap:
    case paramBoneMatrixMap:
    case paramBoneNormalizeWeight:
    case paramBoneOptimizeWeight:
    case paramBakeInstanceToMesh:
        return false;
    default:
        return ItemBasicSerializer::GetParameterBool(nIndex);
    }
}

void K3DMeshEditorSerializer::SetParameterBool(int nIndex, bool f)
{
    switch (nIndex)
    {
    case paramEdgeByAngle: {
        MeshParam &param = m_editor.GetMeshParam();
        // Works out the new flags first, so that setting the switch to its present state costs no
        // rebuild.
        const uint32_t nFlags =
            f ? (param.flags | MeshParam::flagEdgeAngle) : (param.flags & ~MeshParam::flagEdgeAngle);
        if (nFlags != param.flags)
        {
            param.flags = nFlags;
            MarkForRebuild();
        }
        return;
    }
    case paramDivAhead:
        m_divAhead = f ? 1 : 0;
        return;
    case paramEnableCollider:
        m_enableCollider = f ? 1 : 0;
        // Raised even if the switch did not change. The meshes are built in the next
        // OnItemCollision that finds a collider switch on.
        m_collisionDirty = 1;
        return;
    case paramEnableColliderAll:
        m_enableColliderAll = f ? 1 : 0;
        m_collisionDirty = 1;
        return;
    case paramFreezeMesh:
        m_freezeMesh = f ? 1 : 0;
        // Releasing the freeze also forgets that a frozen mesh was built, so a later freeze does
        // not start from the old record.
        if (!f)
            m_frozenBuilt = 0;
        return;
    case paramEnableBone:
        m_enableBone = f ? 1 : 0;
        if (f)
            MarkForRebuild();
        return;
    // The action cases from here on do not look at f: the call itself sets them off, with false as
    // much as with true.
    case paramBoneClearMap:
        ClearBoneLayers();
        return;
    case paramBoneNormalizeWeight:
        m_editor.NormalizeBoneWeights();
        // The weights belong to the model, so changing them calls for the mesh to be built again.
        MarkForRebuild();
        return;
    case paramBoneOptimizeWeight:
        m_editor.OptimizeBoneWeights();
        MarkForRebuild();
        return;
    case paramBoneAutoMap:
        // The composition is checked before anything is cleared, so without one the existing
        // layers survive. Clearing then comes before creating, otherwise the new layers would be
        // added to the old ones.
        if (K3DSceneComposer::Composition *pComposition = GetComposition())
        {
            ClearBoneLayers();
            CreateBoneLayers(pComposition, pComposition->FindItemByPath(ComposerText(m_boneRef)));
        }
        return;
    case paramBoneMatrixMap:
        if (K3DSceneComposer::Composition *pComposition = GetComposition())
            StoreBoneMatrices(pComposition);
        return;
    case paramBakeInstanceToMesh:
        BakeInstancesToMesh();
        return;
    case paramSortInstance:
        m_instances.SetSortMode(f ? InstanceList::sortAll : InstanceList::sortNone);
        return;
    default:
        ItemBasicSerializer::SetParameterBool(nIndex, f);
    }
}

// Texts --------------------------------------------------------------------------

const wchar_t *K3DMeshEditorSerializer::GetPrimitiveTypeName() const
{
    // Inverse of SetPrimitiveType. Without flagPrimitiveType the stored type is ignored and the
    // answer is "triangle".
    const MeshParam &param = m_editor.GetMeshParam();
    if ((param.flags & MeshParam::flagPrimitiveType) == 0)
        return L"triangle";
    if (param.primitiveType == 0)
        return L"point";
    // Type 2 serves both names; flagEveryEdge decides between them.
    if (param.primitiveType == 2)
        return (param.flags & MeshParam::flagEveryEdge) != 0 ? L"edge" : L"line";
    return L"triangle";
}

// Encodes the name as a type plus flags. Null and unknown names fall through to the triangle case,
// so the call cannot fail.
void K3DMeshEditorSerializer::SetPrimitiveType(const wchar_t *pwszText)
{
    MeshParam &param = m_editor.GetMeshParam();
    const wchar_t *pwsz = pwszText != nullptr ? pwszText : L"";
    if (wcscmp(pwsz, L"point") == 0)
    {
        // flagEveryEdge is left as it was, which is harmless to the name, since the getter does
        // not consult it for type 0.
        param.flags |= MeshParam::flagPrimitiveType;
        param.primitiveType = 0;
    }
    else if (wcscmp(pwsz, L"line") == 0)
    {
        // The flag must be cleared here: after "edge" it would still be set, and "line" would read
        // back as "edge".
        param.flags = (param.flags | MeshParam::flagPrimitiveType) & ~MeshParam::flagEveryEdge;
        param.primitiveType = 2;
    }
    else if (wcscmp(pwsz, L"edge") == 0)
    {
        param.flags |= MeshParam::flagPrimitiveType | MeshParam::flagEveryEdge;
        param.primitiveType = 2;
    }
    else
    {
        // Dropping flagPrimitiveType is what makes the getter answer "triangle"; the type is set
        // to 4 to agree with it.
        param.flags &= ~(MeshParam::flagPrimitiveType | MeshParam::flagEveryEdge);
        param.primitiveType = 4;
    }
}

const wchar_t *K3DMeshEditorSerializer::GetParameterString(int nIndex)
{
    const MeshParam &param = m_editor.GetMeshParam();
    switch (nIndex)
    {
    case paramMeshEditor:
        return m_editor.GetMeshDataText().GetText();
    case paramPrimitiveType:
        return GetPrimitiveTypeName();
    case paramEdgeMethod:
        return NameOf(kEdgeMethods, (int32_t)(param.flags & MeshParam::edgeMethodMask));
    case paramDivMethod:
        return NameOf(kDivMethods, param.divisionMethod);
    case paramBoneRef:
        return ComposerText(m_boneRef);
    case paramInstancing: {
        // GetText walks the kept instances and rewrites the shared text member, so the list must
        // not change meanwhile.
        InstanceLock lock(m_lock);
        return m_instances.GetText();
    }
    default:
        // Material names are tested as a range here, not as four separate cases; other numbers go
        // to the base class.
        if (IsMaterialIndex(nIndex))
            return ComposerText(m_materialNames[nIndex - paramMaterial0]);
        return ItemBasicSerializer::GetParameterString(nIndex);
    }
}

void K3DMeshEditorSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    MeshParam &param = m_editor.GetMeshParam();
    int32_t nValue = 0;
    switch (nIndex)
    {
    case paramMeshEditor:
        // A text that does not decode into a data set keeps the model.
        if (m_editor.SetMeshDataText(pwszText != nullptr ? pwszText : L""))
            m_collisionDirty = 1;
        return;
    case paramPrimitiveType:
        // Unlike the edge and division methods below, this marks a rebuild without comparing with
        // the old type.
        SetPrimitiveType(pwszText);
        MarkForRebuild();
        m_collisionDirty = 1;
        return;
    case paramEdgeMethod:
        // An unknown name is ignored and keeps the current method. The comparison is with the
        // masked bits alone, as other flags share the same word.
        if (ValueOf(kEdgeMethods, pwszText, nValue) && (uint32_t)nValue != (param.flags & MeshParam::edgeMethodMask))
        {
            // Clears the old method's bits before setting the new ones. Going from 1 to 2 without
            // that would leave 3, which is "all_flat".
            param.flags = (param.flags & ~MeshParam::edgeMethodMask) | (uint32_t)nValue;
            MarkForRebuild();
        }
        return;
    case paramDivMethod:
        // The division method has a field of its own, so no masking is needed; unknown and
        // unchanged names do nothing.
        if (ValueOf(kDivMethods, pwszText, nValue) && nValue != param.divisionMethod)
        {
            param.divisionMethod = nValue;
            MarkForRebuild();
        }
        return;
    case paramBoneRef: {
        const wchar_t *pwsz = pwszText != nullptr ? pwszText : L"";
        // An unchanged reference returns early and saves resolving the bone space again. Null
        // counts as an empty name.
        if (wcscmp(pwsz, ComposerText(m_boneRef)) == 0)
            return;
        m_boneRef.SetString(pwsz);
        ResolveBoneSpace();
        return;
    }
    case paramInstancing: {
        InstanceLock lock(m_lock);
        // Refused text leaves both the list and the dirty flag alone. The lock keeps drawing and
        // collision from walking the list while it is replaced.
        if (m_instances.SetText(pwszText))
            m_collisionDirty = 1;
        return;
    }
    default:
        if (IsMaterialIndex(nIndex))
        {
            const wchar_t *pwsz = pwszText != nullptr ? pwszText : L"";
            KSystem::KString &strName = m_materialNames[nIndex - paramMaterial0];
            // Setting the same name again does not resolve the materials. A real change resolves
            // them through one call that takes no slot number.
            if (wcscmp(pwsz, ComposerText(strName)) == 0)
                return;
            strName.SetString(pwsz);
            ResolveMaterials();
            return;
        }
        ItemBasicSerializer::SetParameterString(nIndex, pwszText);
    }
}

// The result says whether the parameter has a list of options, not whether the list has entries:
// without a composition or composer it is true and nothing is added.
bool K3DMeshEditorSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    switch (nIndex)
    {
    case paramPrimitiveType:
        for (const wchar_t *pwszName : kPrimitiveNames)
            options.Add(new KSystem::KString(pwszName));
        return true;
    case paramEdgeMethod:
        AddOptions(kEdgeMethods, options);
        return true;
    case paramDivMethod:
        AddOptions(kDivMethods, options);
        return true;
    case paramBoneRef:
        // The class filter limits the offer to bone items, since this parameter names the bone
        // reference.
        if (K3DSceneComposer::Composition *pComposition = GetComposition())
            pComposition->EnumerateItemNames(options, &K3DBoneSerializer::m_RuntimeClass, nullptr);
        return true;
    default:
        break;
    }
    if (!IsMaterialIndex(nIndex))
        return ItemBasicSerializer::GetParameterOptions(nIndex, options);
    K3DSceneComposer *pComposer = GetComposer();
    if (pComposer != nullptr)
    {
        // Gathered in a local list, so that sorting and removing duplicates does not touch entries
        // the caller already has in options.
        KSystem::KObjectArray<KSystem::KString> names;
        pComposer->GetAssets().EnumerateMaterialNames(names);
        K3DSceneComposer::ResourceAssets::SortUniqueNames(names);
        for (uint32_t i = 0; i < names.GetLength(); ++i)
            options.Add(new KSystem::KString(*names.GetAt(i)));
    }
    return true;
}

const wchar_t *K3DMeshEditorSerializer::GetParameterGroupName(int nGroup)
{
    // Groups 0 and 1 have a title; other numbers, negative ones included, give nullptr.
    if (nGroup == 0)
        return L"基本設定";
    if (nGroup == 1)
        return L"メッシュ";
    return nullptr;
}

// Blocks -------------------------------------------------------------------------

uint32_t K3DMeshEditorSerializer::AnswerModelBlock(void *pBuffer, uint32_t nSize)
{
    // Answers in three ways: a null buffer asks for the full size, a buffer of exactly the header
    // size gets the header, and one of exactly the full size gets the whole block. Other sizes
    // return 0 and write nothing.
    uint32_t nTableSize = 0;
    const uint32_t nFull = (uint32_t)m_editor.GetMeshDataSize(nTableSize);
    if (pBuffer == nullptr)
        return nFull;
    // Guards the subtraction below, which would wrap to a huge payload size if the model's data
    // were shorter than a header.
    if (nFull < InstanceList::headerSize)
        return 0;
    if (nSize == InstanceList::headerSize)
    {
        uint8_t *p = static_cast<uint8_t *>(pBuffer);
        PutWord(p, meshBlockTag);
        PutWord(p + 4, 0);
        // The stored size leaves out the header, so a reader of the header alone can tell how much
        // follows.
        PutWord(p + 8, nFull - InstanceList::headerSize);
        PutWord(p + 12, 0);
        return InstanceList::headerSize;
    }
    if (nSize != nFull)
        return 0;
    // Cleared first, so bytes that GetMeshData does not write come out as zero and not as whatever
    // the caller's buffer held.
    memset(pBuffer, 0, nSize);
    // nTableSize comes from the GetMeshDataSize call above, so the size and the data rest on the
    // same table. A failure is reported as 0 bytes, though the buffer has been cleared by then.
    return m_editor.GetMeshData(pBuffer, nSize, nTableSize) ? nSize : 0;
}

uint32_t K3DMeshEditorSerializer::AnswerInstanceBlock(void *pBuffer, uint32_t nSize)
{
    // The lock covers one call, not the pair of asking the size and fetching the data. If the list
    // changes in between, the sizes differ, 0 is returned and the caller has to ask again.
    InstanceLock lock(m_lock);
    const uint32_t nFull = m_instances.GetBlockSize();
    if (pBuffer == nullptr)
        return nFull;
    uint8_t *p = static_cast<uint8_t *>(pBuffer);
    if (nSize == InstanceList::headerSize)
    {
        PutWord(p, InstanceList::blockTag);
        PutWord(p + 4, 0);
        PutWord(p + 8, nFull - InstanceList::headerSize);
        PutWord(p + 12, 0);
        return InstanceList::headerSize;
    }
    // An exact match is required because WriteBlock takes no size and would run past a shorter
    // buffer.
    if (nSize != nFull)
        return 0;
    m_instances.WriteBlock(p);
    return nSize;
}

// The two block parameters follow the same three-way protocol; the rest go to the base class.
uint32_t K3DMeshEditorSerializer::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    if (nIndex == paramMeshEditor)
        return AnswerModelBlock(pBuffer, nSize);
    if (nIndex == paramInstancing)
        return AnswerInstanceBlock(pBuffer, nSize);
    return ItemBasicSerializer::GetParameterData(pBuffer, nSize, nIndex);
}

// Returns the number of bytes taken, with 0 meaning refused. For the model that is the whole
// nSize, for the instance list just the length of its block, so a caller can step on to data
// behind it.
uint32_t K3DMeshEditorSerializer::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (nIndex == paramMeshEditor)
    {
        // A refused block keeps the model and marks nothing.
        if (pData == nullptr || !m_editor.SetMeshData(pData, nSize))
            return 0;
        m_collisionDirty = 1;
        return nSize;
    }
    if (nIndex == paramInstancing)
    {
        if (pData == nullptr)
            return 0;
        // ReadBlock replaces the lists that OnItemRender and OnItemCollision walk under this same
        // lock.
        InstanceLock lock(m_lock);
        uint32_t nUsed = 0;
        if (!m_instances.ReadBlock(static_cast<const uint8_t *>(pData), nSize, nUsed))
            return 0;
        // Raised after a successful read, so a refused block leaves both the instances and the
        // collision meshes as they were.
        m_collisionDirty = 1;
        return nUsed;
    }
    return ItemBasicSerializer::SetParameterData(nIndex, pData, nSize);
}

} // namespace KovaraGL
