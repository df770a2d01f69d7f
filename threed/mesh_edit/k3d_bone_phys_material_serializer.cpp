// The "bone_phys_material" item: its descriptor table, the type record
// published for the composer and the parameter access of the record.
#include "threed/mesh_edit/k3d_bone_phys_material_serializer.h"

#include "threed/composer/k3d_composition_manager.h"

// Gives the composer an item whose eleven added parameters all live in one physics record. The
// descriptor table, chained to the item serializer's own, names them for the editor, and a static
// object publishes the type record while the program starts. The accessors turn a parameter index
// into a place in the record; of the inherited reals and integers only the transparency and the
// render priority are passed on to the base. Bone spaces use RealOf and StoredMask as well, so
// both sides address and encode a record in the same way.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBonePhysMaterialSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The row order is the parameter index: row k is parameter 19 + k. The first ten rows must also
// keep the order of the pointer list in RealOf, or an edit lands in the wrong field.
const Desc kPhysMaterialParameters[] = {
    {L"attenuation", K3DSceneComposer::typeReal, 0x1041, L"速度減速率", L"1秒当たりの減速率", 0, 0.0, 1.0},
    {L"shrinkable", K3DSceneComposer::typeReal, 0x1041, L"縮み弾性", L"フレーム当たり縮み反発力比", 0, 0.0, 1.0},
    {L"elasticity", K3DSceneComposer::typeReal, 0x1041, L"伸び弾性", L"フレーム当たり伸び反発力比", 0, 0.0, 1.0},
    {L"min_stretch", K3DSceneComposer::typeReal, 0x1041, L"限界縮み率", nullptr, 0, 0.0, 1.0},
    {L"max_stretch", K3DSceneComposer::typeReal, 0x1041, L"限界伸び率", nullptr, 0, 1.0, 2.0},
    {L"hardness", K3DSceneComposer::typeReal, 0x1041, L"曲げ弾性", L"フレーム当たりの曲げ方向反発力比", 0, 0.0, 1.0},
    {L"effect", K3DSceneComposer::typeReal, 0x1041, L"加速度効果", L"外要因加速度の影響比率", 0, 0.0, 1.0},
    {L"limited_angle", K3DSceneComposer::typeReal, 0x1041, L"制限角",
     L"曲げ制限角[deg]\n実際に曲がることのできる角度範囲は θ-180 ～ 180-θ になる。\n0 の時には制限なし、180 "
     L"の時には一切曲がらない。",
     0, 0.0, 180.0},
    {L"collision_radius", K3DSceneComposer::typeReal, 0x1001, L"当たり判定半径", nullptr, 0, 0.0, 0.0},
    {L"frictional_resistance", K3DSceneComposer::typeReal, 0x1041, L"摩擦係数",
     L"当たり判定衝突時のフレーム当たりの速度係数（加速率）", 0, 0.0, 1.0},
    {L"phys_ex_flags1", K3DSceneComposer::typeInteger, 0x1021, L"当たり判定マスク",
     L"当たり判定から除外するクラスのビットマスク\n０の時には全てに当たり判定有効", 0, 0.0, 0.0},
};

// Indexes 19 to 29 make 29 − 19 + 1 = 11 rows. The check catches an added or dropped row, but not
// two rows exchanged.
static_assert(sizeof(kPhysMaterialParameters) / sizeof(kPhysMaterialParameters[0]) == 11, "indexes 19 to 29");

const K3DCompositionTypeRecord kPhysMaterialRecords[] = {
    {L"bone_phys_material", &K3DBonePhysMaterialSerializer::m_RuntimeClass},
};

// The constructor of the one global instance does the publishing during static initialisation, so
// no start-up code has to call it.
struct PublishPhysMaterialRecords
{
    PublishPhysMaterialRecords()
    {
        K3DCompositionManager::AddBuiltinTypeRecords(
            K3DCompositionManager::kindItem, kPhysMaterialRecords,
            (uint32_t)(sizeof(kPhysMaterialRecords) / sizeof(kPhysMaterialRecords[0])));
    }
} g_publishPhysMaterialRecords;

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DBonePhysMaterialSerializer::s_physMaterialTable = {
    &ItemCommonSerializer::s_itemTable,
    (uint32_t)(sizeof(kPhysMaterialParameters) / sizeof(kPhysMaterialParameters[0])), kPhysMaterialParameters};

K3DBonePhysMaterialSerializer::K3DBonePhysMaterialSerializer()
    : ItemBasicSerializer(L"bone_phys_material", &s_physMaterialTable)
{}

K3DBonePhysMaterialSerializer::~K3DBonePhysMaterialSerializer() {}

NSLObject *K3DBonePhysMaterialSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DBonePhysMaterialSerializer);
}

// Returns a reference, so one function serves reading and writing. nOrder must be 0 to 9 and is
// not checked here; parameter 23 gives 23 − 19 = 4, which is max_stretch.
double &K3DBonePhysMaterialSerializer::RealOf(K3DBonePhysMaterial &record, int nOrder)
{
    double *const reals[] = {&record.attenuation,      &record.shrinkable,
                             &record.elasticity,       &record.min_stretch,
                             &record.max_stretch,      &record.hardness,
                             &record.effect,           &record.limited_angle,
                             &record.collision_radius, &record.frictional_resistance};
    return *reals[nOrder];
}

uint32_t K3DBonePhysMaterialSerializer::StoredMask(int32_t n)
{
    // Bit 16 records that the value given was not 0, even when its low half is: 5 becomes 0x10005,
    // 0x30000 becomes 0x10000, and 0 stays 0.
    return ((uint32_t)n & 0xFFFFu) | (n != 0 ? 0x10000u : 0u);
}

double K3DBonePhysMaterialSerializer::GetParameterReal(int nIndex)
{
    if (nIndex >= paramAttenuation && nIndex <= paramFrictionalResistance)
        return RealOf(m_physics, nIndex - paramAttenuation);
    if (nIndex == paramTransparency)
        return ItemBasicSerializer::GetParameterReal(nIndex);
    return 0.0;
}

void K3DBonePhysMaterialSerializer::SetParameterReal(int nIndex, double r)
{
    // The range is the editor's: a value outside it is stored as given.
    if (nIndex >= paramAttenuation && nIndex <= paramFrictionalResistance)
        RealOf(m_physics, nIndex - paramAttenuation) = r;
    else if (nIndex == paramTransparency)
        ItemBasicSerializer::SetParameterReal(nIndex, r);
}

// The mask is returned with bit 16 included. Writing it back changes nothing, since StoredMask
// maps 0x10005 to itself.
int32_t K3DBonePhysMaterialSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramExFlags1)
        return (int32_t)m_physics.ex_flags1;
    if (nIndex == paramRenderPriority)
        return ItemBasicSerializer::GetParameterInteger(nIndex);
    return 0;
}

void K3DBonePhysMaterialSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramExFlags1)
        m_physics.ex_flags1 = StoredMask(n);
    else if (nIndex == paramRenderPriority)
        ItemBasicSerializer::SetParameterInteger(nIndex, n);
}

// The inherited parameters from the zoom to the render priority, both ends included, are switched
// off; those before them and the physics values after them stay open.
bool K3DBonePhysMaterialSerializer::IsParameterEnabled(int nIndex)
{
    return nIndex < paramZoom || nIndex > paramRenderPriority;
}

const wchar_t *K3DBonePhysMaterialSerializer::GetParameterGroupName(int nGroup)
{
    if (nGroup == 0)
        return L"基本設定";
    if (nGroup == 1)
        return L"物理演算パラメータ";
    return nullptr;
}

} // namespace KovaraGL
