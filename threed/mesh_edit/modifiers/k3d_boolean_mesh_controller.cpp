// The boolean and baked modifiers: the own mesh as a parameter, the
// interface face, the boolean application driving the engine and the bake.
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_controller.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/modifiers/k3d_modifier_support.h"

// Turns an arriving mesh into the result of a modifier that carries a mesh of its own, by cutting
// one against the other or by replacing the target. The shared base holds that mesh, serves it as
// parameter 0 and passes material and transform requests on to the item. A boolean run has fixed
// stages: reset the engine, build work sets, intersect them, remove the used target patches, write
// the selected triangles back. The sets must be built before the removal, because the target is
// both their source and the place for the result.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DOwnMeshController, KovaraGL::K3DMeshEditorSerializer::MeshController,
                            KovaraGL::K3DMeshEditorInterface)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBooleanMeshController, KovaraGL::K3DOwnMeshController)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBakedMeshController, KovaraGL::K3DOwnMeshController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DMeshEditor::Patch Patch;
using K3DModifierSupport::Choice;

// Rows stand in the order of the param enum, as the constructor adds them one after another and
// the accessors compare their index with that enum. A new row needs its enum value at the same
// position.
const Desc kBooleanParameters[] = {
    {L"mesh_editor", K3DSceneComposer::typeData, 0x1, L"メッシュ", nullptr, 0, 0.0, 1.0},
    {L"boolean_type", K3DSceneComposer::typeString, 0xd, L"ブーリアン", nullptr, 0, 0.0, 1.0},
    {L"each_operation", K3DSceneComposer::typeBool, 0x1, L"当たり判定別処理", nullptr, 0, 0.0, 1.0},
    {L"replace_material", K3DSceneComposer::typeInteger, 0x1, L"置き換えマテリアル", nullptr, 0, 0.0, 1.0},
};

const Desc kBakedParameters[] = {
    {L"mesh_editor", K3DSceneComposer::typeData, 0x1, L"メッシュ", nullptr, 0, 0.0, 1.0},
};

// The numbers are the op values, and ModifyMeshEditor also uses them as the index into
// s_operations, so the three have to change together.
const Choice kOperations[] = {{L"nothing", 0},   {L"cut", 1}, {L"cut_out", 2}, {L"and", 3},
                              {L"gouge_out", 4}, {L"or", 5},  {L"material", 6}};

// Patch filters of the engine's work sets (the mesh output's modes).
const uint32_t kFilterTool = 0;
const uint32_t kFilterDrawn = 4;
const uint32_t kFilterColliders = 6;
// Flags of hit-test results.
const uint32_t kColliderResult = Patch::flagCollider | Patch::flagHidden;

} // namespace

// The own mesh ----------------------------------------------------------------

K3DOwnMeshController::K3DOwnMeshController(const wchar_t *pwszTypeWord) : MeshController(pwszTypeWord)
{
    // The mesh calls back through this pointer for materials, transform and rebuild. It is a
    // member, so it cannot outlive the controller it points to.
    m_mesh.SetParentInterface(this);
}

K3DOwnMeshController::~K3DOwnMeshController() = default;

const wchar_t *K3DOwnMeshController::GetParameterString(int nIndex)
{
    return nIndex == 0 ? K3DModifierSupport::MeshText(m_mesh) : nullptr;
}

void K3DOwnMeshController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == 0)
        K3DModifierSupport::TakeMeshText(m_mesh, pwszText);
}

uint32_t K3DOwnMeshController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    // Index 0 alone carries data; any other index answers 0 bytes.
    return nIndex == 0 ? K3DModifierSupport::AnswerMeshBlock(m_mesh, pBuffer, nSize) : 0;
}

uint32_t K3DOwnMeshController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    return nIndex == 0 ? K3DModifierSupport::TakeMeshBlock(m_mesh, pData, nSize) : 0;
}

K3DMaterial *K3DOwnMeshController::GetMaterial(uint32_t index)
{
    // The lookup gives null when there is no item to ask, and the caller then gets a null
    // material.
    K3DMeshEditorInterface *pItem = K3DModifierSupport::ItemInterface(*this);
    return pItem != nullptr ? pItem->GetMaterial(index) : nullptr;
}

void K3DOwnMeshController::GetGlobalTransform(K3DMatrix &rotation, K3DVector &position)
{
    // Without an item the call is qualified with the interface's name, so it runs the base version
    // instead of calling this override again.
    if (K3DMeshEditorInterface *pItem = K3DModifierSupport::ItemInterface(*this))
        pItem->GetGlobalTransform(rotation, position);
    else
        K3DMeshEditorInterface::GetGlobalTransform(rotation, position);
}

// boolean_mesh ----------------------------------------------------------------

K3DBooleanMeshController::K3DBooleanMeshController()
    : K3DOwnMeshController(L"boolean_mesh"), m_booleanType(opNothing), m_eachOperation(false), m_replaceMaterial(1)
{
    for (const Desc &desc : kBooleanParameters)
        AddParameter(desc);
}

K3DBooleanMeshController::~K3DBooleanMeshController() = default;

NSLObject *K3DBooleanMeshController::CreateObject()
{
    // The class has two bases, and the cast makes the conversion to NSLObject go through the
    // Controller one.
    return static_cast<K3DSceneComposer::Controller *>(new K3DBooleanMeshController);
}

const wchar_t *K3DBooleanMeshController::GetParameterString(int nIndex)
{
    if (nIndex == paramBooleanType)
        return K3DModifierSupport::ChoiceText(kOperations, m_booleanType);
    // Index 0, the mesh text, is left to the shared base; so is any index it answers with null.
    return K3DOwnMeshController::GetParameterString(nIndex);
}

void K3DBooleanMeshController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramBooleanType)
        K3DModifierSupport::TakeChoice(kOperations, pwszText, m_booleanType);
    else
        K3DOwnMeshController::SetParameterString(nIndex, pwszText);
}

bool K3DBooleanMeshController::GetParameterBool(int nIndex)
{
    return nIndex == paramEachOperation ? m_eachOperation : false;
}

void K3DBooleanMeshController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramEachOperation)
        m_eachOperation = f;
}

int32_t K3DBooleanMeshController::GetParameterInteger(int nIndex)
{
    return nIndex == paramReplaceMaterial ? m_replaceMaterial : 0;
}

void K3DBooleanMeshController::SetParameterInteger(int nIndex, int32_t n)
{
    // Clamps to the four material slots: -2 becomes 0 and 7 becomes 3.
    if (nIndex == paramReplaceMaterial)
        m_replaceMaterial = n < 0 ? 0 : (n > 3 ? 3 : n);
}

bool K3DBooleanMeshController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramBooleanType)
        return false;
    K3DModifierSupport::ListChoices(kOperations, options);
    return true;
}

const wchar_t *K3DBooleanMeshController::GetParameterGroupName(int nGroup)
{
    return nGroup == 0 ? L"ブーリアン" : nullptr;
}

K3DMeshEditor *K3DBooleanMeshController::ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *)
{
    K3DMeshEditorSerializer *pItem = GetMeshEditorItem();
    if (pTarget == nullptr || pItem == nullptr)
        return pTarget;
    const K3DMeshEditor::MeshParam &param = pItem->GetEditorObject().GetMeshParam();
    // primitiveType counts only while its flag is set; without the flag the run goes on whatever
    // the field holds.
    if ((param.flags & K3DMeshEditor::MeshParam::flagPrimitiveType) != 0 && param.primitiveType != 4)
        return pTarget;
    // Catches values outside the table as well as "nothing", so the index into s_operations below
    // is always 1 to 6.
    if (m_booleanType <= opNothing || m_booleanType > opMaterial)
    {
        m_mesh.Update(param);
        for (uint32_t i = 0; i < m_mesh.GetPatchCount(); ++i)
        {
            Patch *pCopy = pTarget->CreatePatch();
            // The checks run left to right, so a copy is inserted only after CopyFrom has returned
            // 0. A copy that fails either step still belongs to this loop and is deleted; an
            // inserted one is left to the target.
            if (pCopy == nullptr || pCopy->CopyFrom(*m_mesh.GetPatchAt(i)) != 0 ||
                pTarget->InsertPatchAt(pTarget->GetPatchCount(), pCopy) < 0)
                delete pCopy;
        }
        pTarget->SetModified();
        return pTarget;
    }

    const K3DBooleanMeshEditor::Operation &op = K3DBooleanMeshEditor::s_operations[m_booleanType];
    const K3DMaterial *materials[4];
    K3DMeshEditorInterface *pFace = pItem;
    for (uint32_t i = 0; i < 4; ++i)
        materials[i] = pFace->GetMaterial(i);
    K3DBooleanMeshEditor::MeshWorkSet tool, dst, dst2, col;
    // The engine is a member that stays from one run to the next, so it is reset before the first
    // set is built.
    m_booleanEditor.Reset();
    m_booleanEditor.BuildWorkSet(m_mesh, tool, param, kFilterTool, materials);
    m_booleanEditor.BuildWorkSet(*pTarget, dst, param, kFilterDrawn, materials);
    // The same drawn patches are built a second time, because this operation also keeps triangles
    // from another side, with a flip of its own. One set could not hold both selections.
    if (op.secondSide != 0)
        m_booleanEditor.BuildWorkSet(*pTarget, dst2, param, kFilterDrawn, materials);
    if (m_eachOperation)
        m_booleanEditor.BuildWorkSet(*pTarget, col, param, kFilterColliders, materials);
    // The tool meets each target set in turn, so one tool triangle can collect the same crossing
    // from several sets. RelinkCutChains later merges points that lie at exactly one place.
    m_booleanEditor.IntersectMeshes(dst, tool);
    if (op.secondSide != 0)
        m_booleanEditor.IntersectMeshes(dst2, tool);
    if (m_eachOperation)
        m_booleanEditor.IntersectMeshes(col, tool);

    // The consumed target patches go; those excluded from the boolean stay.
    bool bAnyExcluded = false;
    for (uint32_t i = 0; i < pTarget->GetPatchCount(); ++i)
        bAnyExcluded = bAnyExcluded || (pTarget->GetPatchAt(i)->GetFlags() & Patch::flagExcluded) != 0;
    if (bAnyExcluded)
    {
        // Runs from the back, since a removal shifts only the patches behind it, which are already
        // done. With three patches the order is 2, 1, 0; with none the body does not run.
        for (uint32_t i = pTarget->GetPatchCount(); i-- > 0;)
            if ((pTarget->GetPatchAt(i)->GetFlags() & Patch::flagExcluded) == 0)
                pTarget->RemovePatchAt(i);
    }
    else
        pTarget->RemoveAllPatches();
    pTarget->SetModified();

    m_booleanEditor.SelectTriangles(dst, op.targetSide, op.targetFlip != 0);
    m_booleanEditor.WritePatches(*pTarget, dst, L"bool_dst", 0, -1);
    if (m_eachOperation)
    {
        // Colliders are cut in their own set but take the same side and flip as the drawn target,
        // so that both keep matching pieces.
        m_booleanEditor.SelectTriangles(col, op.targetSide, op.targetFlip != 0);
        m_booleanEditor.WritePatches(*pTarget, col, L"bool_col_dst", kColliderResult, -1);
    }
    if (op.toolSide != 0)
    {
        m_booleanEditor.SelectTriangles(tool, op.toolSide, op.toolFlip != 0);
        m_booleanEditor.WritePatches(*pTarget, tool, L"bool_src", 0, -1);
        // The tool has no separate collider set: its one selection is written twice, the second
        // time with the hit-test flags.
        if (m_eachOperation)
            m_booleanEditor.WritePatches(*pTarget, tool, L"bool_col_src", kColliderResult, -1);
    }
    if (op.secondSide != 0)
    {
        m_booleanEditor.SelectTriangles(dst2, op.secondSide, op.secondFlip != 0);
        // Here m_replaceMaterial is passed where the other writes pass -1, so the setting has an
        // effect only for operations with a second side.
        m_booleanEditor.WritePatches(*pTarget, dst2, L"bool_dst2", 0, m_replaceMaterial);
        if (m_eachOperation)
            m_booleanEditor.WritePatches(*pTarget, dst2, L"bool_col_src", kColliderResult, -1);
    }
    return pTarget;
}

// baked_mesh ------------------------------------------------------------------

K3DBakedMeshController::K3DBakedMeshController() : K3DOwnMeshController(L"baked_mesh")
{
    for (const Desc &desc : kBakedParameters)
        AddParameter(desc);
}

K3DBakedMeshController::~K3DBakedMeshController() = default;

NSLObject *K3DBakedMeshController::CreateObject()
{
    return static_cast<K3DSceneComposer::Controller *>(new K3DBakedMeshController);
}

K3DMeshEditor *K3DBakedMeshController::ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *)
{
    // Copies the whole own mesh over the target, so nothing of the arriving patches is used. A
    // null target is handed back as null.
    if (pTarget != nullptr)
        pTarget->CopyFrom(m_mesh);
    return pTarget;
}

} // namespace KovaraGL
