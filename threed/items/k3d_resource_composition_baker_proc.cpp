// The composition baker procedure.
#include "threed/items/k3d_resource_composition_baker_proc.h"

#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/mesh_edit/k3d_model_bake.h"

#include <memory>
#include <vector>

// Turns a composition into a model by making a temporary instance of it and passing that to a
// replaceable bake function. The parameters set beforehand are stored as a name, a rotation, two
// vectors and an array of flags, and MakeRequest translates them into the baker's flag word and
// placement. Execute finds the composition, instantiates it through the composer that owns its
// settings, and runs the baker on an empty model. m_nAttempts links the runs: it decides whether a
// request is strict, grows when the baker does not finish and returns to 0 on success.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DResourceCompositionBakerProc, KovaraGL::K3DSceneComposer::ResourceProcedure,
                              KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The rows follow the enum constants 0 to 12. The nine bool rows, 4 to 12, must also keep the
// order of kDefaultFlags and m_flags, which are indexed from paramAllItems.
const Desc kBakerParameters[] = {
    {L"ref_composition", K3DSceneComposer::typeString, 5, L"参照コンポジション", nullptr, 0, 0.0, 1.0},
    {L"rotation", K3DSceneComposer::typeRotation, 1, L"回転", nullptr, 0, 0.0, 1.0},
    {L"zoom", K3DSceneComposer::typeScale, 1, L"拡大率", nullptr, 0, 0.0, 1.0},
    {L"center", K3DSceneComposer::typeVector, 1, L"中心点", L"モデルの原点にしたい座標を指定します", 0, 0.0, 1.0},
    {L"all_items", K3DSceneComposer::typeBool, 1, L"不可視アイテムを含む", nullptr, 0, 0.0, 1.0},
    {L"all_spaces", K3DSceneComposer::typeBool, 1, L"不可視空間を含む", nullptr, 0, 0.0, 1.0},
    {L"optimize_bone", K3DSceneComposer::typeBool, 1, L"ボーン最適化", nullptr, 0, 0.0, 1.0},
    {L"without_bone", K3DSceneComposer::typeBool, 1, L"ボーン無効",
     L"ボーンのないモデルデータとして出力します。\n※ボーン無効を指定しない場合、空間がボーンとして処理される為、ボーン"
     L"のあるデータとなります。",
     0, 0.0, 1.0},
    {L"merge_by_material_id", K3DSceneComposer::typeBool, 1, L"マテリアルIDで統合", nullptr, 0, 0.0, 1.0},
    {L"merge_mesh", K3DSceneComposer::typeBool, 1, L"メッシュ単位の統合", nullptr, 0, 0.0, 1.0},
    {L"merge_by_mesh_id", K3DSceneComposer::typeBool, 1, L"メッシュIDで統合", nullptr, 0, 0.0, 1.0},
    {L"merge_material", K3DSceneComposer::typeBool, 1, L"マテリアル毎にメッシュ統合", nullptr, 0, 0.0, 1.0},
    {L"animation_track", K3DSceneComposer::typeBool, 1, L"アニメーショントラック", nullptr, 0, 0.0, 1.0},
};

// The defaults of the nine flags, in parameter order.
const bool kDefaultFlags[K3DResourceCompositionBakerProc::flagCount] = {false, false, true,  false, true,
                                                                        true,  true,  false, false};

// The mesh editor area's baker, by default.
int BakeWithModelBuilder(K3DModelBuffer *pModel, K3DSceneComposer::Composition *pComposition,
                         K3DSceneComposer::SpaceSerializer *pRoot, const K3DModelBakeParam &param)
{
    return k3dBuildModelFromComposition(pModel, pComposition, pRoot, &param);
}

// One pointer shared by all procedures, so replacing it affects the next Execute of every
// instance.
K3DCompositionBakeFunction g_pfnBaker = &BakeWithModelBuilder;

// The composer whose list holds the settings: the document's own, else the
// import that answered the search.
K3DSceneComposer *OwnerOf(K3DSceneComposer *pComposer, K3DSceneComposer::CompositionInfo *pInfo)
{
    // The search covers pComposer and its direct imports, passing over entries without a composer.
    // If no list holds the settings, pComposer itself is answered, so the caller needs no null
    // check.
    if (pComposer->IndexOfCompositionInfo(pInfo) >= 0)
        return pComposer;
    for (uint32_t i = 0; i < pComposer->GetImportCount(); ++i)
        if (K3DSceneComposer::ImportEntry *pEntry = pComposer->GetImport(i))
            if (K3DSceneComposer *pImported = pEntry->GetComposer())
                if (pImported->IndexOfCompositionInfo(pInfo) >= 0)
                    return pImported;
    return pComposer;
}

} // namespace

K3DResourceCompositionBakerProc::K3DResourceCompositionBakerProc()
    : Controller(L"comp_baker"), m_pComposer(nullptr), m_matRotation(1.0, 1.0, 1.0), m_vZoom(1.0, 1.0, 1.0),
      m_nAttempts(0)
{
    for (const Desc &desc : kBakerParameters)
        AddParameter(desc);
    // With these defaults the first request asks for bone optimization and for merging by material
    // ID, by mesh group and by mesh ID, and it also carries the strict and no-pose bits.
    for (int i = 0; i < flagCount; ++i)
        m_flags[i] = kDefaultFlags[i];
}

K3DResourceCompositionBakerProc::~K3DResourceCompositionBakerProc() = default;

NSLObject *K3DResourceCompositionBakerProc::CreateObject()
{
    // The cast chooses which of the two bases supplies the NSLObject that is answered.
    return static_cast<K3DSceneComposer::ResourceProcedure *>(new K3DResourceCompositionBakerProc());
}

// The previous function is returned so that a caller can put it back later. Null is accepted and
// makes Execute fail until another baker is set.
K3DCompositionBakeFunction K3DResourceCompositionBakerProc::SetBaker(K3DCompositionBakeFunction pfnBaker)
{
    const K3DCompositionBakeFunction pfnOld = g_pfnBaker;
    g_pfnBaker = pfnBaker;
    return pfnOld;
}

K3DCompositionBakeFunction K3DResourceCompositionBakerProc::GetBaker()
{
    return g_pfnBaker;
}

void K3DResourceCompositionBakerProc::AttachComposer(K3DSceneComposer *pComposer)
{
    m_pComposer = pComposer;
}

int K3DResourceCompositionBakerProc::ReadXML(KSystem::KXMLDocument *pOptions)
{
    return k3dReadProcedureOptions(this, pOptions);
}

int K3DResourceCompositionBakerProc::WriteXML(KSystem::KXMLDocument *pOptions)
{
    return k3dWriteProcedureOptions(this, GetTypeId(), pOptions);
}

const wchar_t *K3DResourceCompositionBakerProc::GetParameterString(int nIndex)
{
    return nIndex == paramRefComposition ? ComposerText(m_strComposition) : nullptr;
}

void K3DResourceCompositionBakerProc::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    // Null is stored as an empty text; other indexes are ignored.
    if (nIndex == paramRefComposition)
        m_strComposition = pwszText != nullptr ? pwszText : L"";
}

void K3DResourceCompositionBakerProc::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    // An index other than the rotation's answers the unit matrix, so the output is always
    // assigned.
    m = nIndex == paramRotation ? m_matRotation : K3DMatrix(1.0, 1.0, 1.0);
}

void K3DResourceCompositionBakerProc::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex == paramRotation)
        m_matRotation = m;
}

void K3DResourceCompositionBakerProc::GetParameterVector(K3DVector &v, int nIndex)
{
    v = nIndex == paramZoom ? m_vZoom : (nIndex == paramCenter ? m_vCenter : K3DVector());
}

void K3DResourceCompositionBakerProc::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramZoom)
        m_vZoom = v;
    else if (nIndex == paramCenter)
        m_vCenter = v;
}

bool K3DResourceCompositionBakerProc::GetParameterBool(int nIndex)
{
    // Flag parameters start at 4 while the array starts at 0: paramMergeMesh, 9, reads m_flags[5].
    // The range check keeps other indexes out of the array, and they answer false.
    return nIndex >= paramAllItems && nIndex < paramAllItems + flagCount ? m_flags[nIndex - paramAllItems] : false;
}

void K3DResourceCompositionBakerProc::SetParameterBool(int nIndex, bool f)
{
    if (nIndex >= paramAllItems && nIndex < paramAllItems + flagCount)
        m_flags[nIndex - paramAllItems] = f;
}

bool K3DResourceCompositionBakerProc::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    // False means the parameter has no choices. Without a composer the answer is still true, with
    // nothing added to the list.
    if (nIndex != paramRefComposition)
        return false;
    if (m_pComposer != nullptr)
    {
        std::vector<KSystem::KString> ids;
        m_pComposer->EnumerateCompositionIds(ids, true);
        for (const KSystem::KString &strId : ids)
            options.Add(new KSystem::KString(strId));
    }
    return true;
}

// Builds the request from the current parameters and the attempt count without changing either, so
// calling it outside Execute does not use up the strict attempt.
K3DModelBakeParam K3DResourceCompositionBakerProc::MakeRequest()
{
    struct FlagBit
    {
        int nParameter;
        uint32_t nBit;
    };
    // Pairs each parameter with its bit explicitly, so the bits need not follow the parameter
    // order. The animation track is absent because its sense is reversed; it is handled after the
    // loop.
    static const FlagBit kBits[] = {
        {paramAllItems, K3DModelBakeParam::flagAllItems},
        {paramAllSpaces, K3DModelBakeParam::flagAllSpaces},
        {paramOptimizeBone, K3DModelBakeParam::flagOptimizeBones},
        {paramMergeByMaterialId, K3DModelBakeParam::flagMergeByMaterialId},
        {paramMergeMesh, K3DModelBakeParam::flagMergeMeshGroups},
        {paramMergeByMeshId, K3DModelBakeParam::flagMergeByMeshId},
        {paramMergeMaterial, K3DModelBakeParam::flagMergeByMaterial},
        {paramWithoutBone, K3DModelBakeParam::flagWithoutBones},
    };
    K3DModelBakeParam request;
    // Only a count of 0 gives the strict bit. If two attempts do not finish and the third does,
    // the first is strict, the other two are not, and the count runs 0, 1, 2 and back to 0.
    request.m_nFlags = m_nAttempts == 0 ? (uint32_t)K3DModelBakeParam::flagStrict : 0u;
    for (const FlagBit &bit : kBits)
        if (m_flags[bit.nParameter - paramAllItems])
            request.m_nFlags |= bit.nBit;
    // This bit is set when the flag is off: animation_track turned on means the no-pose bit is
    // left out.
    if (!m_flags[paramAnimationTrack - paramAllItems])
        request.m_nFlags |= K3DModelBakeParam::flagNoPose;
    request.m_pszName = ComposerText(m_strComposition);
    request.m_matTransform = m_matRotation * K3DMatrix(m_vZoom.x, m_vZoom.y, m_vZoom.z);
    const K3DVector vNegCenter(-m_vCenter.x, -m_vCenter.y, -m_vCenter.z);
    // The offset is the negated centre put through the same rotation and zoom, so that the centre
    // lands on the origin. With no rotation, a zoom of 2 and a centre of (1, 0, 3), the offset is
    // (-2, 0, -6), and the centre's x gives 2 * 1 - 2 = 0.
    request.m_matTransform.TransformVector(request.m_vOffset, vNegCenter);
    return request;
}

int K3DResourceCompositionBakerProc::Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *)
{
    // The early failures here and below leave m_nAttempts alone, so a missing composition does not
    // cost the strict attempt.
    if (m_pComposer == nullptr || g_pfnBaker == nullptr)
        return rsrcFailed;
    K3DSceneComposer::CompositionInfo *pInfo = m_pComposer->FindCompositionInfo(ComposerText(m_strComposition), true);
    if (pInfo == nullptr)
        return rsrcFailed;
    // The instance has to come from the composer whose list holds pInfo, which may be an import.
    // It lives for this call only, and a retry makes a new one.
    std::unique_ptr<K3DSceneComposer::Composition> pComposition(
        OwnerOf(m_pComposer, pInfo)->CreateComposition(pInfo, nullptr, 0));
    if (!pComposition)
        return rsrcFailed;
    const K3DModelBakeParam request = MakeRequest();
    // Each attempt starts from a new model; whatever an unfinished bake left in it is dropped with
    // the pointer.
    std::unique_ptr<K3DModelBuffer> pModel(new K3DModelBuffer());
    // The instance is passed twice, as the composition and as the root space of the walk. Any
    // result other than 0 counts as unfinished rather than failed, and no limit is put on the
    // number of retries here.
    if (g_pfnBaker(pModel.get(), pComposition.get(), pComposition.get(), request) != 0)
    {
        ++m_nAttempts;
        return rsrcPending;
    }
    m_nAttempts = 0;
    // The model leaves the unique_ptr only after a finished bake, and pObject then carries it to
    // the caller. On the other paths pObject is not touched.
    pObject = static_cast<K3DRenderBufferInterface *>(pModel.release());
    return rsrcDone;
}

} // namespace KovaraGL
