// The marker item: its parameters and the shape it adds to the collision
// world.
#include "threed/procedural/k3d_marker_item.h"

#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/scene/k3d_collision.h"

#include <cmath>
#include <cwchar>

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DMarkerItemSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

const Desc kMarkerParameters[] = {
    {L"marker_type", K3DSceneComposer::typeString, 0x101d, L"マーカータイプ", nullptr, 0, 0, 0},
    {L"shape_type", K3DSceneComposer::typeString, 0x101d, L"形状タイプ", nullptr, 0, 0, 0},
    {L"collider_class", K3DSceneComposer::typeInteger, 0x1001, L"当たり判定クラス",
     L"-1,0～15\n-1:無指定\n0～15:"
     L"ボーン当たり判定対象番号（ボーン側がビットマスクで対象集合を指定）\nボーン以外の場合；\n"
     L"0:形状・移動障壁, 1:移動障壁, 2:敵当たり判定領域, 3:敵の攻撃当たり判定, 4:イベント発生, 5～7:予約領域, "
     L"8～:ユーザー定義",
     0, 0, 0},
    {L"direction", K3DSceneComposer::typeDirection, 0x1002, L"方向ベクトル", nullptr, 0, 0, 0},
    {L"marker_radius", K3DSceneComposer::typeReal, 0x1000, L"マーカー半径", nullptr, 0, 0, 0},
    {L"marker_length", K3DSceneComposer::typeReal, 0x1000, L"マーカー長", nullptr, 0, 0, 0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"マーカー"};

// The comparison is exact. Null and unknown texts both give -1, which the setter treats as no
// change.
int32_t IndexOfName(const wchar_t *const *ppNames, int32_t nCount, const wchar_t *pwszText)
{
    for (int32_t i = 0; pwszText != nullptr && i < nCount; ++i)
        if (std::wcscmp(ppNames[i], pwszText) == 0)
            return i;
    return -1;
}

} // namespace

// Both name tables are indexed directly by the stored type and shape, so their order has to follow
// the enum values.
const wchar_t *const K3DMarkerItemSerializer::s_markerTypeNames[markerTypeCount] = {
    L"position", L"bone_collider", L"collision", L"collider", L"effector"};
const wchar_t *const K3DMarkerItemSerializer::s_shapeNames[shapeCount] = {L"sphere", L"cube", L"tube"};
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DMarkerItemSerializer::s_markerTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kMarkerParameters) / sizeof(kMarkerParameters[0])),
    kMarkerParameters};

// A new marker is a bone collider shaped as a sphere of radius 1, with no collider class (-1) and
// its direction along +z.
K3DMarkerItemSerializer::K3DMarkerItemSerializer()
    : ItemBasicSerializer(L"marker", &s_markerTable), m_nMarkerType(markerBoneCollider), m_nShapeType(shapeSphere),
      m_nColliderClass(-1), m_vDirection(0, 0, 1), m_rRadius(1.0), m_rLength(1.0)
{
    SetRenderClass(renderClassStaticItem1);
    // The type is set by the initializer list and not through SetMarkerType, so the collision flag
    // that goes with a non-position type has to be set here.
    ModifyFlags(flagCollides, 0);
}

K3DMarkerItemSerializer::~K3DMarkerItemSerializer() = default;

NSLObject *K3DMarkerItemSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DMarkerItemSerializer);
}

// Keeps flagCollides in step with the type: a position marker loses it and the other types gain
// it. The first argument of ModifyFlags names the bits to set, the second those to clear. Writing
// m_nMarkerType directly would leave the flag behind.
void K3DMarkerItemSerializer::SetMarkerType(int32_t nType)
{
    m_nMarkerType = nType;
    if (nType != markerPosition)
        ModifyFlags(flagCollides, 0);
    else
        ModifyFlags(0, flagCollides);
}

void K3DMarkerItemSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramDirection)
        v = m_vDirection;
    else
        ItemBasicSerializer::GetParameterVector(v, nIndex);
}

void K3DMarkerItemSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramDirection)
        m_vDirection = v;
    else
        ItemBasicSerializer::SetParameterVector(nIndex, v);
}

// Transparency is read through the base class and the two marker sizes from the members; other
// indices give 0 and are not forwarded.
double K3DMarkerItemSerializer::GetParameterReal(int nIndex)
{
    if (nIndex == paramTransparency)
        return ItemBasicSerializer::GetParameterReal(nIndex);
    if (nIndex == paramMarkerRadius)
        return m_rRadius;
    if (nIndex == paramMarkerLength)
        return m_rLength;
    return 0.0;
}

void K3DMarkerItemSerializer::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramTransparency)
    {
        // Transparency lives in the item's record and not in a member, so without a record the new
        // value is dropped.
        if (K3DSceneSpaceInfo *pRecord = GetItemRecordForUpdate())
        {
            pRecord->m_nTransparency = K3DMeshBufferItemSerializer::TransparencyToRecord(r);
            // The mark is written together with the value, and ORed in so that marks already on
            // the record stay.
            pRecord->m_nSetMarks |= changeTransparency;
        }
    }
    else if (nIndex == paramMarkerRadius)
        m_rRadius = r;
    else if (nIndex == paramMarkerLength)
        m_rLength = r;
}

int32_t K3DMarkerItemSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramColliderClass)
        return m_nColliderClass;
    if (nIndex == paramRenderPriority)
        return GetRenderPriority();
    return 0;
}

void K3DMarkerItemSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramColliderClass)
        m_nColliderClass = n;
    else if (nIndex == paramRenderPriority)
        SetRenderPriority(n);
}

const wchar_t *K3DMarkerItemSerializer::GetParameterString(int nIndex)
{
    if (nIndex == paramItemClass)
        return ItemBasicSerializer::GetParameterString(nIndex);
    // SetMarkerType takes any number, so the range is tested before the table is read; a value
    // outside it gives null.
    if (nIndex == paramMarkerType)
        return m_nMarkerType >= 0 && m_nMarkerType < markerTypeCount ? s_markerTypeNames[m_nMarkerType] : nullptr;
    if (nIndex == paramShapeType)
        return m_nShapeType >= 0 && m_nShapeType < shapeCount ? s_shapeNames[m_nShapeType] : nullptr;
    return nullptr;
}

void K3DMarkerItemSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramMarkerType)
    {
        const int32_t nType = IndexOfName(s_markerTypeNames, markerTypeCount, pwszText);
        // Going through SetMarkerType updates the collision flag as well. The shape below has no
        // flag tied to it and is stored directly.
        if (nType >= 0)
            SetMarkerType(nType);
    }
    else if (nIndex == paramShapeType)
    {
        const int32_t nShape = IndexOfName(s_shapeNames, shapeCount, pwszText);
        if (nShape >= 0)
            m_nShapeType = nShape;
    }
    else
        ItemBasicSerializer::SetParameterString(nIndex, pwszText);
}

bool K3DMarkerItemSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramMarkerType || nIndex == paramShapeType)
    {
        const bool bType = nIndex == paramMarkerType;
        const int32_t nCount = bType ? markerTypeCount : shapeCount;
        // The names are added in index order, so an option's position among those added here
        // equals the value it stands for.
        for (int32_t i = 0; i < nCount; ++i)
            options.Add(new KSystem::KString(bType ? s_markerTypeNames[i] : s_shapeNames[i]));
        return true;
    }
    return ItemBasicSerializer::GetParameterOptions(nIndex, options);
}

// The marker's own parameters are decided first, from the current type and shape, so the answers
// change when either is set. What the switch does not settle goes on to the inherited index ranges
// below.
bool K3DMarkerItemSerializer::IsParameterEnabled(int nIndex)
{
    switch (nIndex)
    {
    case paramShapeType:
        return m_nMarkerType != markerPosition;
    case paramDirection:
        // Kept as the item has always answered: disabled only for a
        // collision marker that is not a tube.
        return !(m_nMarkerType != markerPosition && m_nShapeType != shapeTube);
    // Radius and length follow what OnItemCollision reads: a sphere uses the radius, a tube uses
    // both, and a cube uses neither because its extents are fixed.
    case paramMarkerRadius:
        return m_nShapeType == shapeSphere || m_nShapeType == shapeTube;
    case paramMarkerLength:
        return m_nShapeType == shapeTube;
    default:
        break;
    }
    // These inherited parameters are reported as disabled for every marker type and shape.
    if ((nIndex >= 3 && nIndex <= 5) || (nIndex >= 7 && nIndex <= 10) || (nIndex >= 12 && nIndex <= 16))
        return false;
    return true;
}

const wchar_t *K3DMarkerItemSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

uint32_t K3DMarkerItemSerializer::ClassAttributeBits(uint32_t nCurrent, int32_t nClass)
{
    // The world keeps 32 class bits: a class outside 0..31 names none.
    if (nClass < 0 || nClass > 31)
        return nCurrent;
    // The class bit replaces the current bits and is not added to them: class 3 gives 8 whatever
    // was set before, while -1 has already returned the current bits above. The unsigned 1 is
    // needed so that class 31 reaches the top bit without signed overflow.
    return 1u << nClass;
}

void K3DMarkerItemSerializer::OnItemCollision(K3DScene *pScene, K3DCollision *pCollision)
{
    // The base class is called even when there is no collision object; only the marker's own shape
    // needs one.
    ItemBasicSerializer::OnItemCollision(pScene, pCollision);
    if (pCollision == nullptr)
        return;
    pCollision->SetAttributeBits(ClassAttributeBits(pCollision->GetAttributeBits(), m_nColliderClass));
    const K3DFloatVector vOrigin(0, 0, 0);
    // Shapes are given in the item's own space, starting from its origin. The marker type plays no
    // part here; it acts through flagCollides, which SetMarkerType maintains.
    switch (m_nShapeType)
    {
    case shapeSphere:
        pCollision->AddSphere(vOrigin, (float)m_rRadius, 0);
        break;
    case shapeCube:
        // Half extents of the unit cube; the item's zoom scales it.
        pCollision->AddBox(vOrigin, K3DFloatVector(0.5f, 0.5f, 0.5f), 0);
        break;
    case shapeTube: {
        K3DVector d = m_vDirection;
        const double rLength = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        // Normalizing makes marker_length alone decide how long the tube is. A zero direction is
        // left as it is, since dividing by its length would give invalid coordinates; both tube
        // points then fall on the origin.
        if (rLength > 0.0)
            d = K3DVector(d.x / rLength, d.y / rLength, d.z / rLength);
        // The tube runs from the origin to one side and is not centred on it. Direction (0, 3, 4)
        // has length 5 and becomes (0, 0.6, 0.8), so with a marker length of 10 the second point
        // is (0, 6, 8).
        const K3DFloatVector points[2] = {
            vOrigin, K3DFloatVector((float)(d.x * m_rLength), (float)(d.y * m_rLength), (float)(d.z * m_rLength))};
        pCollision->AddCapsuleChain(points, 2, (float)m_rRadius);
        break;
    }
    // An unknown shape value adds no shape, though the attribute bits above have already been set.
    default:
        break;
    }
}

// Fills a plain snapshot of the marker, narrowing the doubles to floats. Later changes to the item
// do not reach it, so a caller has to ask again after a change.
void K3DMarkerItemSerializer::GetMarkerInfo(MarkerInfo &info)
{
    info.nMarkerType = m_nMarkerType;
    info.nShapeType = m_nShapeType;
    info.nColliderClass = m_nColliderClass;
    const K3DQuaternion q(GetRotation());
    // The quaternion is stored with w first, then x, y and z; readers of the array must use the
    // same order.
    info.rotation[0] = (float)q.w;
    info.rotation[1] = (float)q.x;
    info.rotation[2] = (float)q.y;
    info.rotation[3] = (float)q.z;
    const K3DSceneSpaceInfo *pRecord = GetItemRecord();
    // An item without a record reports the origin as its position.
    const K3DVector p = pRecord != nullptr ? pRecord->m_vLocal : K3DVector(0, 0, 0);
    const K3DVector &z = GetZoom();
    const float position[3] = {(float)p.x, (float)p.y, (float)p.z};
    // The direction is passed on as stored and is not normalized, unlike the one used for the tube
    // shape; a reader that needs a unit vector has to scale it and handle zero length.
    const float direction[3] = {(float)m_vDirection.x, (float)m_vDirection.y, (float)m_vDirection.z};
    const float zoom[3] = {(float)z.x, (float)z.y, (float)z.z};
    for (int i = 0; i < 3; ++i)
    {
        info.position[i] = position[i];
        info.direction[i] = direction[i];
        info.zoom[i] = zoom[i];
    }
    info.fpRadius = (float)m_rRadius;
    info.fpLength = (float)m_rLength;
}

} // namespace KovaraGL
