// The level-of-detail instance renderer and its user-shader form.
#include "threed/items/k3d_lod_model_controllers.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composer_user_shader.h"
#include "threed/items/kernels/k3d_lod_split_kernel.h"
#include "threed/scene/k3d_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Draws the distant instances of an instancing item with a simpler model and hands the near ones
// back to the item. RenderInstances checks the request's ranges, splits them through the kernel
// into far and near arrays, draws the far part through the virtual RenderLODModel, then rewrites
// the request to describe the near part. The model comes from the composer's assets by name; until
// one is loaded, requests pass through unchanged. The shader form routes parameter indices from
// firstUniformIndex on to a uniform block and wraps the far drawing in its shader. Both forms find
// their assets through FindComposer, so names set before a composer can be found resolve when
// AttachComposition runs with mask bit 0.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DLODModelInstanceController, KovaraGL::K3DSceneComposer::Controller)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DLODModelShaderController, KovaraGL::K3DLODModelInstanceController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;
typedef K3DItemInstancingSerializer::DrawRequest Request;
typedef K3DItemInstancingSerializer::Range Range;

const double kPi = 3.14159265358979323846;

// No entry offers a range: the pair 0 .. 1 without flag 0x40, except the
// dip angle, whose editor range is 0 .. 90 degrees.
const Desc kLODParameters[] = {
    {L"lod_model", SC::typeCommand, 0x5, L"LOD モデル", nullptr, 0, 0.0, 1.0},
    {L"lod_scale", SC::typeScale, 0x1, L"LOD スケール", nullptr, 0, 0.0, 1.0},
    {L"lod_distance", SC::typeReal, 0x1, L"LOD 切り替え距離", nullptr, 0, 0.0, 1.0},
    {L"lod_billboard", SC::typeBool, 0x1, L"ビルボード", nullptr, 0, 0.0, 1.0},
    {L"billboard_rot_alpha", SC::typeBool, 0x1, L"回転を加算色αへ反映",
     L"インスタンスの回転行列をインスタンス加算色α成分として設定\n（回転に対応したビルボード・シェーダー等で使用）", 0,
     0.0, 1.0},
    {L"billboard_top", SC::typeDirection, 0x1, L"ビルボード軸", nullptr, 0, 0.0, 1.0},
    {L"billboard_front", SC::typeDirection, 0x201, L"ビルボード正面", L"ビルボードモデルのモデル座標空間での正面方向",
     0, 0.0, 1.0},
    {L"billboard_dip", SC::typeReal, 0x41, L"ビルボード有効俯角[deg]", nullptr, 0, 0.0, 90.0},
};

// Added after the eight rows of kLODParameters, in step with paramShaderId = 8; the uniforms
// follow from index 9.
const Desc kShaderIdParameter = {L"shader_id", SC::typeString, 0x1d, L"シェーダ―", nullptr, 0, 0.0, 1.0};

// The vector normalised, or left as it is when its length is 0.
K3DVector NormalisedOrSame(const K3DVector &v)
{
    // The test keeps a zero vector from being divided by 0; callers that need a direction must
    // check the length themselves, as bTurn does in RenderInstances.
    const double r = v.Length();
    return r > 0.0 ? K3DVector(v.x / r, v.y / r, v.z / r) : v;
}

K3DVector Cross(const K3DVector &a, const K3DVector &b)
{
    K3DVector r;
    a.ExteriorProduct(r, b);
    return r;
}

// v minus its part along the unit axis.
K3DVector ProjectedOnPlane(const K3DVector &v, const K3DVector &vAxis)
{
    // The axis must have unit length, or the part taken away has the wrong size. With v = (1, 2,
    // 0) and axis (0, -1, 0), d is -2 and the result is (1, 0, 0).
    const double d = v.InnerProduct(vAxis);
    return K3DVector(v.x - d * vAxis.x, v.y - d * vAxis.y, v.z - d * vAxis.z);
}

void ArrayOf(double a[3][3], const K3DMatrix &M)
{
    // Row by row: entry 5 is m12 and lands in a[1][2].
    const double v[9] = {M.m00, M.m01, M.m02, M.m10, M.m11, M.m12, M.m20, M.m21, M.m22};
    for (int i = 0; i < 9; ++i)
        a[i / 3][i % 3] = v[i];
}

K3DMatrix Part3Of(const K4DFloatMatrix &m)
{
    // Any scale in the instance matrix stays in the result, so it need not be a pure rotation;
    // RotationAlphaOf normalises the top axis for that reason.
    return K3DMatrix(m.m[0][0], m.m[0][1], m.m[0][2], m.m[1][0], m.m[1][1], m.m[1][2], m.m[2][0], m.m[2][1], m.m[2][2]);
}

// The rotation about the unit axis by the angle whose cosine and sine are
// given (Rodrigues' form).
K3DMatrix AxisRotation(const K3DVector &k, double c, double s)
{
    // For k = (0, 0, 1), c = 0, s = 1 the rows are (0, -1, 0), (1, 0, 0), (0, 0, 1), which turn x
    // onto y for column vectors.
    const double t = 1.0 - c;
    return K3DMatrix(c + t * k.x * k.x, t * k.x * k.y - s * k.z, t * k.x * k.z + s * k.y, //
                     t * k.x * k.y + s * k.z, c + t * k.y * k.y, t * k.y * k.z - s * k.x, //
                     t * k.x * k.z - s * k.y, t * k.y * k.z + s * k.x, c + t * k.z * k.z);
}

} // namespace

// The instance renderer -------------------------------------------------------------------

K3DLODModelInstanceController::K3DLODModelInstanceController() : K3DLODModelInstanceController(L"lod_instance_renderer")
{}

// Takes the type id so that the derived shader form can pass its own while sharing the defaults
// and the first eight parameters. The far pointers start null with counts of 0, so the getters
// describe an empty split until the first drawing.
K3DLODModelInstanceController::K3DLODModelInstanceController(const wchar_t *pwszTypeId)
    : Controller(pwszTypeId), m_pReadingComposer(nullptr), m_vScale(1, 1, 1), m_rDistance(100.0), m_bBillboard(false),
      m_bRotationAlpha(false), m_vTop(0, -1, 0), m_vFront(0, 0, -1), m_rDip(45.0), m_pFarMatrices(nullptr),
      m_pFarColors(nullptr), m_nFar(0), m_nNear(0)
{
    AddParameters();
}

void K3DLODModelInstanceController::AddParameters()
{
    // The rows go in table order, which must stay the order of the param enum: the getters and
    // setters pick their member by that index.
    for (const Desc &desc : kLODParameters)
        AddParameter(desc);
}

K3DLODModelInstanceController::~K3DLODModelInstanceController() = default;

NSLObject *K3DLODModelInstanceController::CreateObject()
{
    // The class has two bases, and the cast names Controller as the one through which the object
    // is returned.
    return static_cast<SC::Controller *>(new K3DLODModelInstanceController);
}

// Asks the owning item first and falls back on the composer kept during ReadXML. The result is
// null when there is neither, so callers must be ready for that.
K3DSceneComposer *K3DLODModelInstanceController::FindComposer()
{
    SC::ParameterProperty *pOwner = GetOwner();
    SC::ItemSerializer *pSerializer = pOwner != nullptr ? KSystem::TypedCast<SC::ItemSerializer>(pOwner) : nullptr;
    K3DSceneComposer *pComposer = pSerializer != nullptr ? pSerializer->GetComposer() : nullptr;
    return pComposer != nullptr ? pComposer : m_pReadingComposer;
}

// An index that is not one of the three vectors gives the zero vector, so v is written in every
// case.
void K3DLODModelInstanceController::GetParameterVector(K3DVector &v, int nIndex)
{
    switch (nIndex)
    {
    case paramLODScale:
        v = m_vScale;
        return;
    case paramBillboardTop:
        v = m_vTop;
        return;
    case paramBillboardFront:
        v = m_vFront;
        return;
    default:
        v = K3DVector(0, 0, 0);
    }
}

double K3DLODModelInstanceController::GetParameterReal(int nIndex)
{
    return nIndex == paramLODDistance ? m_rDistance : nIndex == paramBillboardDip ? m_rDip : 0.0;
}

bool K3DLODModelInstanceController::GetParameterBool(int nIndex)
{
    return nIndex == paramBillboard ? m_bBillboard : nIndex == paramRotationAlpha ? m_bRotationAlpha : false;
}

const wchar_t *K3DLODModelInstanceController::GetParameterString(int nIndex)
{
    // Null means that the index is not a string parameter here.
    return nIndex == paramLODModel ? ComposerText(m_strModel) : nullptr;
}

void K3DLODModelInstanceController::SetParameterVector(int nIndex, const K3DVector &v)
{
    // Stored as given, with no normalising: RenderInstances brings both billboard axes to unit
    // length when it draws.
    if (nIndex == paramLODScale)
        m_vScale = v;
    else if (nIndex == paramBillboardTop)
        m_vTop = v;
    else if (nIndex == paramBillboardFront)
        m_vFront = v;
}

void K3DLODModelInstanceController::SetParameterReal(int nIndex, double r)
{
    // No range is enforced; the 0 to 90 of the dip angle exists in the parameter table alone.
    if (nIndex == paramLODDistance)
        m_rDistance = r;
    else if (nIndex == paramBillboardDip)
        m_rDip = r;
}

void K3DLODModelInstanceController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramBillboard)
        m_bBillboard = f;
    else if (nIndex == paramRotationAlpha)
        m_bRotationAlpha = f;
}

void K3DLODModelInstanceController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramLODModel)
        return;
    // Null counts as the empty name, which ends in a cleared model.
    const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
    // An equal name returns early, so setting it again does not rebuild the model; to pick up a
    // changed asset of the same name, AttachComposition with mask bit 0 is the way.
    if (m_strModel == pwszName)
        return;
    m_strModel = pwszName;
    ReloadLODModel();
}

bool K3DLODModelInstanceController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramLODModel)
        return false;
    if (K3DSceneComposer *pComposer = FindComposer())
    {
        // Gathered and sorted in a separate list, so entries already in options keep their places;
        // the strings are then copied over one by one.
        KSystem::KObjectArray<KSystem::KString> names;
        pComposer->GetAssets().EnumerateAssetsOfClass(names, &K3DModelBuffer::m_RuntimeClass);
        SC::ResourceAssets::SortUniqueNames(names);
        for (uint32_t i = 0; i < names.GetLength(); ++i)
            options.Add(new KSystem::KString(*names.GetAt(i)));
    }
    // True even without a composer: the parameter does take options, there are just none to list.
    return true;
}

void K3DLODModelInstanceController::ReloadLODModel()
{
    K3DSceneComposer *pComposer = FindComposer();
    K3DModelBuffer *pAsset = pComposer != nullptr && m_strModel.GetLength() != 0
                                 ? pComposer->GetAssets().GetModel(ComposerText(m_strModel))
                                 : nullptr;
    // CreateInstanceOf reports success as 0. An empty name, no composer, an unknown asset or a
    // failed instance all fall through to the clearing below.
    if (pAsset != nullptr && pAsset != &m_model && m_model.CreateInstanceOf(pAsset) == 0)
    {
        SC::ParameterProperty *pOwner = GetOwner();
        // The owner is held as a ParameterProperty, so a dynamic_cast looks for its K3DSceneItem
        // side and gives null when it has none.
        m_model.AttachOwnerItem(pOwner != nullptr ? dynamic_cast<K3DSceneItem *>(pOwner) : nullptr);
        // The instance's own library, whose parent is the asset's: the
        // asset's library is shared by every user of the model, and
        // dropping its links here would take them from the others.
        K3DModelPoseLibrary &poses = m_model.GetPoseLibrary();
        // Cleared before the link is added, so that repeated reloads do not pile up links.
        poses.ClearLinkedLibraries();
        poses.AddLinkedLibrary(&pComposer->GetAssets().GetPoseLibrary());
        return;
    }
    // Dropping the old meshes makes HasLODModel false, and RenderInstances then leaves all
    // instances to the item instead of drawing them with the previous model.
    m_model.ClearBuffer();
    m_model.GetPoseLibrary().ClearLinkedLibraries();
}

uint32_t K3DLODModelInstanceController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                          uint32_t nMask)
{
    // The name may have been set before a composer could be found, in which case the model is
    // still empty; this second lookup fills it.
    if ((nMask & 1) != 0)
        ReloadLODModel();
    return Controller::AttachComposition(pComposition, pSerializer, nMask);
}

// Drawing ---------------------------------------------------------------------------------

K3DMatrix K3DLODModelInstanceController::ShortestRotation(const K3DVector &a, const K3DVector &b,
                                                          const K3DVector &vAxis)
{
    // For unit vectors c is the cosine of the angle between them and the length of the cross
    // product its sine, so no angle is computed. From (1, 0, 0) to (0, 1, 0) the axis is (0, 0, 1)
    // with c = 0 and s = 1.
    const double c = a.InnerProduct(b);
    K3DVector k = Cross(a, b);
    const double s = k.Length();
    // Below this the cross product is too short to divide by; the sign of c then tells equal
    // directions from opposite ones.
    if (s > 1e-12)
        return AxisRotation(K3DVector(k.x / s, k.y / s, k.z / s), c, s);
    if (c > 0.0)
        return K3DMatrix(1, 1, 1);
    // Opposite: half a turn about an axis normal to a.
    K3DVector n = ProjectedOnPlane(vAxis, a);
    // The given axis lies along a, so a coordinate axis replaces it. X is used while |a.x| < 0.9,
    // which leaves a projection longer than 0.43; otherwise Z, since a.z is then below 0.44.
    // Either way the length is far from 0.
    if (n.Length() < kMinimumProjection)
        n = ProjectedOnPlane(std::fabs(a.x) < 0.9 ? K3DVector(1, 0, 0) : K3DVector(0, 0, 1), a);
    // With cosine -1 and sine 0 the form reduces to 2kk' - 1, which sends a, being normal to k, to
    // -a.
    return AxisRotation(NormalisedOrSame(n), -1.0, 0.0);
}

uint32_t K3DLODModelInstanceController::RotationAlphaOf(const K3DMatrix &M, const K3DVector &vFront)
{
    // The reference top is -y. The instance's own top is this vector carried through M.
    const K3DVector down(0, -1, 0);
    K3DVector top;
    M.TransformVector(top, down);
    // Removes the tilt first, leaving the turn about the vertical. The top is normalised because M
    // may carry a scale and ShortestRotation needs unit vectors.
    const K3DMatrix T = ShortestRotation(NormalisedOrSame(top), down, K3DVector(0, 0, 1)) * M;
    const double x = T.m00 * vFront.x + T.m01 * vFront.y + T.m02 * vFront.z;
    const double z = T.m20 * vFront.x + T.m21 * vFront.y + T.m22 * vFront.z;
    // A common scale of x and z does not matter to atan2, so the turned front needs no
    // normalising.
    const double a = std::atan2(x, z);
    // Angles from pi down to -pi map to 0 up to 255. With M the identity, front (0, 0, 1) gives
    // angle 0, hence 127.5 and 128; front (1, 0, 0) gives pi/2, hence 63.75 and 64.
    const double r = std::round((-a / kPi * 0.5 + 0.5) * 255.0);
    return (uint32_t)std::clamp(r, 0.0, 255.0);
}

int32_t K3DLODModelInstanceController::RenderInstances(uint32_t, K3DRenderContextInterface *pContext,
                                                       K3DItemInstancingSerializer *, uint32_t, Request *pRequest)
{
    // Without a model to draw them with, the far instances stay the
    // item's: a missing asset must not make them vanish.
    if (pRequest == nullptr || pRequest->pMatrices == nullptr || pRequest->pRanges == nullptr || !HasLODModel())
        return 1;
    // 1. The arrays, grown to the request (never shrunk, never cleared):
    // to the instances its ranges name, which may overlap and name some
    // twice.
    const int32_t nRanges = std::min(pRequest->nRanges, pRequest->nRangeCapacity);
    // The subtraction cannot overflow as nFirst + nCount could, since nFirst is already known to
    // lie in 0 ... nCount. With 10 instances {8, 2} passes, while {8, 3} is dropped whole, not
    // clipped.
    auto isValid = [pRequest](const Range &range) {
        return range.nFirst >= 0 && range.nCount > 0 && range.nFirst <= pRequest->nCount &&
               range.nCount <= pRequest->nCount - range.nFirst;
    };
    // Summed in 64 bits, because overlapping ranges can name more instances than the request
    // holds.
    uint64_t nNamed = 0;
    for (int32_t r = 0; r < nRanges; ++r)
        if (isValid(pRequest->pRanges[r]))
            nNamed += (uint64_t)pRequest->pRanges[r].nCount;
    // Tested before the sizes are multiplied out. This and the exits below return 1 with the
    // request untouched, so the item draws everything itself.
    if (nNamed > UINT32_MAX / sizeof(K4DFloatMatrix))
        return 1;
    // Two arrays of matrices and two of colours, each on a whole number of
    // cache lines, and one line to align the first.
    const uint64_t nMatrixBytes = (nNamed * sizeof(K4DFloatMatrix) + 63) & ~(uint64_t)63;
    // Rounding up to 64: 100 bytes become (100 + 63) & ~63 = 128.
    const uint64_t nColorBytes = (nNamed * sizeof(Color3D) + 63) & ~(uint64_t)63;
    // Far and near each get room for all named instances, since a split may put every one on the
    // same side. The extra 64 bytes cover the shift of up to 63 made by the alignment.
    const uint64_t nRoom = 2 * (nMatrixBytes + nColorBytes) + 64;
    if (nRoom > UINT32_MAX)
        return 1;
    // Growing may move the buffer, so pointers from an earlier split must not be used past this
    // call; the members are set anew below.
    uint8_t *pRoom = m_room.EnsureLength((uint32_t)nRoom);
    if (pRoom == nullptr)
        return 1;
    // An address 16 past a line moves on by 48; the outer mask turns the 64 of an aligned address
    // into 0.
    pRoom += (64 - (uint32_t)(reinterpret_cast<uintptr_t>(pRoom) & 63)) & 63;
    K4DFloatMatrix *pFar = reinterpret_cast<K4DFloatMatrix *>(pRoom);
    K4DFloatMatrix *pNear = reinterpret_cast<K4DFloatMatrix *>(pRoom + nMatrixBytes);
    Color3D *pFarColors = reinterpret_cast<Color3D *>(pRoom + 2 * nMatrixBytes);
    Color3D *pNearColors = reinterpret_cast<Color3D *>(pRoom + 2 * nMatrixBytes + nColorBytes);
    m_pFarMatrices = pFar;
    m_pFarColors = pFarColors;
    // 2. The item's placement, the axes and the eye.
    SC::ParameterProperty *pOwner = GetOwner();
    SC::ItemSerializer *pItem = pOwner != nullptr ? KSystem::TypedCast<SC::ItemSerializer>(pOwner) : nullptr;
    // Without an owning item the placement is the identity at the origin.
    K3DMatrix R(1, 1, 1);
    K3DVector P(0, 0, 0);
    if (pItem != nullptr)
        pItem->GetGlobalTransform(R, P);
    K3DVector vTop;
    // The top axis is turned by the item's rotation, while the front direction is used as given.
    R.TransformVector(vTop, m_vTop);
    vTop = NormalisedOrSame(vTop);
    const K3DVector vFront = NormalisedOrSame(m_vFront);
    const K3DVector vFrontInPlane = ProjectedOnPlane(vFront, vTop);
    K3DScene *pScene = pItem != nullptr ? pItem->GetScene() : nullptr;
    // Without a scene the distances are measured from the origin.
    const K3DVector vEye = pScene != nullptr ? pScene->GetEyePosition() : K3DVector(0, 0, 0);
    // The frame gathers in float what stays the same for all instances, so it is computed once per
    // request and not per instance.
    K3DLODSplitFrame frame;
    double Rd[3][3];
    ArrayOf(Rd, R);
    const double p[3] = {P.x, P.y, P.z}, e[3] = {vEye.x, vEye.y, vEye.z}, t[3] = {vTop.x, vTop.y, vTop.z};
    const K3DVector a = NormalisedOrSame(vFrontInPlane);
    const double fp[3] = {a.x, a.y, a.z}, k[3] = {m_vScale.x, m_vScale.y, m_vScale.z};
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            frame.R[i][j] = (float)Rd[i][j];
            // The product of the top axis with itself; together with topCross it gives the matrix
            // parts of a rotation about that axis, as in AxisRotation.
            frame.topTop[i][j] = (float)(t[i] * t[j]);
        }
        frame.P[i] = (float)p[i];
        frame.eye[i] = (float)e[i];
        frame.top[i] = (float)t[i];
        frame.frontInPlane[i] = (float)fp[i];
        frame.scale[i] = (float)k[i];
    }
    const float T[3] = {frame.top[0], frame.top[1], frame.top[2]};
    // Multiplying a column vector v by this matrix gives top x v; the signs match the sine terms
    // in AxisRotation.
    const float cross[3][3] = {{0, -T[2], T[1]}, {T[2], 0, -T[0]}, {-T[1], T[0], 0}};
    std::memcpy(frame.topCross, cross, sizeof(cross));
    // Squaring drops the sign, so -100 switches at the same distance as 100.
    frame.distance2 = (float)m_rDistance * (float)m_rDistance;
    // Degrees to radians first. The cosine falls as the angle grows: 45 gives about 0.707, 90
    // about 0.
    frame.dipCosine = (float)std::cos(m_rDip * kPi / 180.0);
    frame.minimumProjection = (float)kMinimumProjection;
    frame.bBillboard = m_bBillboard;
    // A front lying along the top axis leaves almost nothing in the plane, and normalising that
    // remnant would give a meaningless direction; the flag tells the kernel so.
    frame.bTurn = vFrontInPlane.Length() >= kMinimumProjection;
    // The rotation alpha is read from the far matrices before they turn.
    const bool bRotationAlpha = m_bBillboard && m_bRotationAlpha;
    // With rotation alpha the split must leave the far matrices unshaped; k3dShapeLODMatrices does
    // that work after the alphas are read.
    frame.bShape = !bRotationAlpha;
    // 3. Near and far, 4. the far matrices shaped.
    // The near instances stay where they are while they form one block of
    // the request's arrays (all of them near, or the far ones all after
    // them): the draw list then names that block, no copy.
    K3DLODSplitOutput out{pFar, pFarColors, pNear, pNearColors, 0, 0, true, 0};
    for (int32_t r = 0; r < nRanges; ++r)
    {
        const Range &range = pRequest->pRanges[r];
        // This must be the same test as in the count above, because the room was sized from the
        // ranges that passed it.
        if (!isValid(range))
            continue;
        // The counts in out carry on from range to range, so each range's instances are added
        // behind those of the ranges before.
        k3dSplitLODInstances(frame, pRequest->pMatrices, pRequest->pColors, range.nFirst, range.nCount, out);
    }
    const uint32_t nFar = out.nFar, nNear = out.nNear;
    if (bRotationAlpha)
    {
        // Replaces the top byte and keeps the lower three: 0x11223344 with alpha 128 becomes
        // 0x80223344.
        for (uint32_t i = 0; i < nFar; ++i)
            pFarColors[i].rgbAdd =
                (pFarColors[i].rgbAdd & 0x00FFFFFFu) | (RotationAlphaOf(Part3Of(pFar[i]), vFront) << 24);
        // Must come after the loop: once the matrices are turned towards the camera, the
        // instance's own rotation can no longer be read from them.
        k3dShapeLODMatrices(frame, pFar, nFar);
    }
    // Set before the drawing, as RenderLODModel takes the far count from this member and not from
    // an argument.
    m_nFar = nFar;
    m_nNear = nNear;
    // 5. The far ones drawn.
    if (nFar != 0)
        RenderLODModel(pContext, *pRequest);
    // 6. The near ones are left to the item.
    pRequest->nCount = (int32_t)nNear;
    // Both pointers move to the start of the block so that the new range can begin at 0: with
    // nNearFirst = 4 and nNear = 6 they advance by 4 and the range is {0, 6}.
    if (out.bNearInPlace && nNear > 0)
    {
        pRequest->pMatrices += out.nNearFirst;
        pRequest->pColors += out.nNearFirst;
    }
    else
    {
        // These arrays live in m_room, so the item must draw them before this controller splits
        // again.
        pRequest->pMatrices = pNear;
        pRequest->pColors = pNearColors;
    }
    // The old ranges index the old arrays and no longer fit. The request's own array takes their
    // place, so a list held elsewhere by the caller is not overwritten.
    pRequest->pRanges = pRequest->ranges;
    pRequest->nRangeCapacity = 16;
    pRequest->nRanges = 1;
    pRequest->ranges[0] = Range{0, (int32_t)nNear};
    // 1 tells the item to go on and draw what the request now holds, 0 that nothing is left for
    // it.
    return nNear > 0 ? 1 : 0;
}

void K3DLODModelInstanceController::RenderLODModel(K3DRenderContextInterface *pContext, const Request &request)
{
    if (pContext == nullptr)
        return;
    // The words of the request pass through unchanged, but the instances come from the members of
    // the last split, not from the request's arrays.
    m_model.RenderBufferTo(pContext, request.words[0], request.words[1], (int32_t)request.words[2],
                           (int32_t)request.words[3], m_nFar, m_pFarMatrices, m_pFarColors);
}

// The shader form -------------------------------------------------------------------------

K3DLODModelShaderController::K3DLODModelShaderController()
    : K3DLODModelInstanceController(L"lod_user_shader"), m_shader(firstUniformIndex)
{
    m_nFlags |= flagItemUpdate;
    AddParameter(kShaderIdParameter);
}

K3DLODModelShaderController::~K3DLODModelShaderController() = default;

NSLObject *K3DLODModelShaderController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DLODModelShaderController);
}

// A missing shader still goes to BuildUniformParameters, as null, so the uniform block hears of an
// emptied or unknown id too. SetParameterString passes bClear as true, AttachComposition as false
// because it restores the values itself.
void K3DLODModelShaderController::LoadShader(bool bClear)
{
    K3DSceneComposer *pComposer = FindComposer();
    SC::UserShader *pShader = pComposer != nullptr && m_strShaderId.GetLength() != 0
                                  ? pComposer->GetAssets().GetUserShader(ComposerText(m_strShaderId))
                                  : nullptr;
    m_shader.BuildUniformParameters(this, pComposer, ComposerText(m_strShaderId), pShader,
                                    K3DUserShaderSerializer::userShaderFlags, bClear);
}

void K3DLODModelShaderController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    // The same split at firstUniformIndex recurs in the accessors below. The block receives the
    // controller's index unshifted, having been given the first index at construction.
    if (nIndex >= firstUniformIndex)
        m_shader.GetUniformMatrix(m, nIndex);
    else
        K3DLODModelInstanceController::GetParameterMatrix(m, nIndex);
}

void K3DLODModelShaderController::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex >= firstUniformIndex)
        m_shader.GetUniformVector(v, nIndex);
    else
        K3DLODModelInstanceController::GetParameterVector(v, nIndex);
}

double K3DLODModelShaderController::GetParameterReal(int nIndex)
{
    return nIndex >= firstUniformIndex ? m_shader.GetUniformReal(nIndex)
                                       : K3DLODModelInstanceController::GetParameterReal(nIndex);
}

int32_t K3DLODModelShaderController::GetParameterInteger(int nIndex)
{
    return nIndex >= firstUniformIndex ? m_shader.GetUniformInteger(nIndex)
                                       : K3DLODModelInstanceController::GetParameterInteger(nIndex);
}

const wchar_t *K3DLODModelShaderController::GetParameterString(int nIndex)
{
    // Index 8 lies between the base's parameters and the uniforms, so it needs its own case; the
    // base would answer null.
    if (nIndex == paramShaderId)
        return ComposerText(m_strShaderId);
    if (nIndex >= firstUniformIndex)
        return m_shader.GetUniformString(nIndex);
    return K3DLODModelInstanceController::GetParameterString(nIndex);
}

uint32_t K3DLODModelShaderController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    return nIndex >= firstUniformIndex ? m_shader.GetUniformData(pBuffer, nSize, nIndex)
                                       : K3DLODModelInstanceController::GetParameterData(pBuffer, nSize, nIndex);
}

void K3DLODModelShaderController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex >= firstUniformIndex)
        m_shader.SetUniformMatrix(nIndex, m);
    else
        K3DLODModelInstanceController::SetParameterMatrix(nIndex, m);
}

void K3DLODModelShaderController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex >= firstUniformIndex)
        m_shader.SetUniformVector(nIndex, v);
    else
        K3DLODModelInstanceController::SetParameterVector(nIndex, v);
}

void K3DLODModelShaderController::SetParameterReal(int nIndex, double r)
{
    if (nIndex >= firstUniformIndex)
        m_shader.SetUniformReal(nIndex, r);
    else
        K3DLODModelInstanceController::SetParameterReal(nIndex, r);
}

void K3DLODModelShaderController::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex >= firstUniformIndex)
        m_shader.SetUniformInteger(nIndex, n);
    else
        K3DLODModelInstanceController::SetParameterInteger(nIndex, n);
}

void K3DLODModelShaderController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex >= firstUniformIndex)
    {
        // A uniform's string is passed with the composer, which may be null.
        m_shader.SetUniformString(nIndex, pwszText, FindComposer());
        return;
    }
    if (nIndex != paramShaderId)
    {
        K3DLODModelInstanceController::SetParameterString(nIndex, pwszText);
        return;
    }
    const wchar_t *pwszId = pwszText != nullptr ? pwszText : L"";
    // Setting the current id again must not reach LoadShader(true), which would lose the uniform
    // values.
    if (m_strShaderId == pwszId)
        return;
    m_strShaderId = pwszId;
    LoadShader(true);
}

uint32_t K3DLODModelShaderController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    return nIndex >= firstUniformIndex ? m_shader.SetUniformData(nIndex, pData, nSize)
                                       : K3DLODModelInstanceController::SetParameterData(nIndex, pData, nSize);
}

bool K3DLODModelShaderController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex >= firstUniformIndex)
    {
        // Uniforms report true whether or not any options were added.
        m_shader.GetUniformOptions(nIndex, options, FindComposer());
        return true;
    }
    if (nIndex != paramShaderId)
        return K3DLODModelInstanceController::GetParameterOptions(nIndex, options);
    // Here the names are listed by asset kind and go straight into options, whereas the model
    // names are listed by class and sorted first.
    if (K3DSceneComposer *pComposer = FindComposer())
        pComposer->GetAssets().EnumerateAssetNames(options, SC::ResourceContainer::KindIndexOf(L"shader_def"));
    return true;
}

const wchar_t *K3DLODModelShaderController::GetParameterGroupName(int nGroup)
{
    return nGroup == 1 ? L"シェーダ―設定" : nullptr;
}

int K3DLODModelShaderController::ReadXML(K3DSceneComposer *pComposer, SC::Composition *pComposition,
                                         KSystem::KXMLDocument *pElement)
{
    m_pReadingComposer = pComposer;
    const int nResult = K3DLODModelInstanceController::ReadXML(pComposer, pComposition, pElement);
    // Held just for the duration of the read, so no pointer to the composer outlives it;
    // afterwards FindComposer depends on the owner.
    m_pReadingComposer = nullptr;
    return nResult;
}

uint32_t K3DLODModelShaderController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                        uint32_t nMask)
{
    // The base runs first and reloads the model under the same mask bit.
    const uint32_t nResult = K3DLODModelInstanceController::AttachComposition(pComposition, pSerializer, nMask);
    if ((nMask & 1) == 0)
        return nResult;
    // Save, load, restore must keep this order, since LoadShader rebuilds the parameters that hold
    // the values.
    K3DUserShaderSerializer::SavedValues saved;
    m_shader.SaveUniformValues(this, saved);
    LoadShader(false);
    m_shader.RestoreUniformValues(this, saved);
    return nResult;
}

void K3DLODModelShaderController::Advance(K3DScene *, SC::ItemSerializer *, int32_t nUpdate)
{
    // Passes the update count to the uniform block alone; the model and the last split are not
    // touched.
    m_shader.Advance(nUpdate);
}

void K3DLODModelShaderController::RenderLODModel(K3DRenderContextInterface *pContext, const Request &request)
{
    // Checked here as well, because the push below uses the context before the base version gets
    // to its own test.
    if (pContext == nullptr)
        return;
    K3DRenderBufferInterface *pBuffer = pContext;
    pBuffer->PushTransformation();
    // Applied after the push and before the draw, so the far instances use the shader, and the pop
    // restores the pushed state before the item draws its near ones.
    m_shader.ApplyUniforms(pContext, FindComposer());
    K3DLODModelInstanceController::RenderLODModel(pContext, request);
    pBuffer->PopTransformation();
}

} // namespace KovaraGL
