// The physics_instance controller: actors from the stored instances, their
// places written back each frame, their shapes in the dynamic collision
// world and the valid box.
#include "threed/composer/extra/k3d_physics_instancing_controller.h"

#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/scene/k3d_scene.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <vector>

// Runs an item's instances as physics bodies. Matrices, colours and actors stand in three arrays
// with one index per instance, and the actors share one m_record of material and contact spheres.
// LateAdvance fills the arrays from the stored list, Advance writes each actor's pose back into
// its matrix, and OnItemCollision refreshes mesh and contact points, drops instances outside the
// box and calls RegisterActors. A removed actor waits in m_retired, because the scene may still
// list it, until it can be deleted under the scene's lock. With m_bReflect set, additions and
// removals are also told to the item's instancing list.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DOPhysicsInstancingController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;
typedef K3DPhysicsScene::Actor Actor;

// The one mode in which LateAdvance throws the running instances away and starts again from the
// stored list.
constexpr int kInitialStateMode = 3;

// Initialise adds the rows in this order and the accessors switch on the param constants, so a new
// row needs its constant at the same place. The assert below compares only the number of rows, not
// their order.
const Desc kPhysicsParameters[] = {
    {L"instancing", SC::typeData, 0x81, L"インスタンス", nullptr, 0, 0, 0},
    {L"rotation", SC::typeRotation, 0x1, L"回転", nullptr, 0, 0, 0},
    {L"zoom", SC::typeScale, 0x1, L"拡大", nullptr, 0, 0, 0},
    {L"reflect_instance", SC::typeBool, 0x1, L"動的インスタンス通知",
     L"他の PotentialInstancing コントローラーに動的に生成したインスタンスを通知する。\n※その場合、他の Instancing "
     L"も動的通知に対応して整合性が取れる必要があるため、通常はインスタンスを生成するコントローラーはこのコントローラー"
     L"単"
     L"独でのみ使用する。",
     0, 0, 0},
    {L"no_rotation", SC::typeBool, 0x1001, L"回転無効", L"物理演算で回転を禁止する", 0, 0, 0},
    {L"no_move", SC::typeBool, 0x1001, L"移動無効", L"物理演算で移動を禁止する", 0, 0, 0},
    {L"weight", SC::typeReal, 0x1001, L"質量", L"物理演算でのオブジェクトの質量", 0, 0, 0},
    {L"rot_weight", SC::typeReal, 0x1001, L"回転質量比",
     L"物理演算でのトルクに影響する質量比率（大きい方が回転しづらい）", 0, 0, 0},
    {L"volume", SC::typeReal, 0x1001, L"空間比重", L"物理演算での空間媒質流の影響を与えるパラメータ", 0, 0, 0},
    {L"stillFriction", SC::typeReal, 0x1001, L"静止摩擦力", L"この力以上でスリップする", 0, 0, 0},
    {L"resistance", SC::typeReal, 0x1001, L"摩擦抵抗", nullptr, 0, 0, 0},
    {L"elasticity", SC::typeReal, 0x1001, L"弾性率", nullptr, 0, 0, 0},
    {L"actor_collision", SC::typeBool, 0x2001, L"物理当たり判定", L"インスタンスに物理演算用当たり判定を設定する", 0, 0,
     0},
    {L"collision_shape", SC::typeString, 0x201D, L"当たり判定形状", nullptr, 0, 0, 0},
    {L"collision_center", SC::typeVector, 0x2001, L"当たり判定中心", nullptr, 0, 0, 0},
    {L"collision_radius", SC::typeReal, 0x2001, L"当たり判定半径", nullptr, 0, 0, 0},
    {L"collision_size", SC::typeScale, 0x2001, L"当たり判定サイズ", nullptr, 0, 0, 0},
    {L"collider_marker_type", SC::typeString, 0x300D, L"コライダ・マーカー", nullptr, 0, 0, 0},
    {L"collider_foot_marker", SC::typeString, 0x3005, L"接地用マーカー", nullptr, 0, 0, 0},
    {L"collider_class_mask", SC::typeInteger, 0x3021, L"コライダ・クラスマスク", nullptr, 0, 0, 0},
    {L"valid_box", SC::typeBool, 0x4001, L"有効領域外で削除", L"有効領域外に出た時に自動的に削除する", 0, 0, 0},
    {L"valid_box_min", SC::typeVector, 0x4001, L"有効領域最小値", nullptr, 0, 0, 0},
    {L"valid_box_max", SC::typeVector, 0x4001, L"有効領域最大値", nullptr, 0, 0, 0},
};
static_assert(sizeof(kPhysicsParameters) / sizeof(kPhysicsParameters[0]) == K3DOPhysicsInstancingController::paramCount,
              "one row per parameter index");

const wchar_t *const kGroupNames[] = {L"インスタンス", L"物性", L"被当たり判定形状", L"当たり判定点", L"有効領域"};

K3DMatrix MatrixOf(const K3DFloatMatrix &m)
{
    return K3DMatrix(m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22);
}

// R(q) without normalising.
K3DMatrix RotationOf(const K3DFloatQuaternion &f)
{
    // A zoom of one on each axis leaves the rotation alone in the result. The quaternion
    // constructor takes w first.
    const K3DFloatMatrix r =
        K3DItemInstancingSerializer::RotationZoomOf(K3DQuaternion(f.w, f.x, f.y, f.z), K3DVector(1, 1, 1));
    return MatrixOf(r);
}

K3DVector VectorOf(const float v[3])
{
    return K3DVector(v[0], v[1], v[2]);
}

void SetFloats(float out[3], const K3DVector &v)
{
    out[0] = (float)v.x;
    out[1] = (float)v.y;
    out[2] = (float)v.z;
}

// Takes the actors of the set out of the scene's list (the caller holds
// the scene's lock).
void RemoveFromScene(K3DPhysicsScene &scene, Actor *const *ppActors, uint32_t n)
{
    // Entries that stay are gathered in their former order. A null entry in the scene's list is
    // kept as it is, and a null in the set to remove matches nothing.
    KSystem::KArray<Actor *> kept;
    for (uint32_t i = 0; i < scene.GetObjectCount(); ++i)
    {
        Actor *pActor = scene.GetObjectAt(i);
        if (pActor != nullptr && std::find(ppActors, ppActors + n, pActor) != ppActors + n)
            continue;
        kept.Add(pActor);
    }
    // Equal lengths mean that none of the actors was listed, so the scene's list is left
    // untouched.
    if (kept.GetLength() == scene.GetObjectCount())
        return;
    scene.ClearObjects();
    scene.AddObjects(kept.GetBuffer(), kept.GetLength());
}

} // namespace

// The face ----------------------------------------------------------------------------

K3DOPhysicsDynamicInstancingInterface::K3DOPhysicsDynamicInstancingInterface() : m_rotationZoom(1, 1, 1)
{
    // Actors get a pointer to this material, not a copy, so the defaults have to be in place
    // before the first actor is made.
    m_record.material = K3DPhysicsScene::Actor::s_defaultMaterial;
}

// Takes no lock, so it must not meet an actor that a scene still lists. The controller's
// destructor empties both arrays first once it has registered with a scene; what is left here was
// never handed to one.
K3DOPhysicsDynamicInstancingInterface::~K3DOPhysicsDynamicInstancingInterface()
{
    for (uint32_t i = 0; i < m_actors.GetLength(); ++i)
        delete m_actors[i];
    for (uint32_t i = 0; i < m_retired.GetLength(); ++i)
        delete m_retired[i];
}

// The pointers lead straight into the arrays, so they hold only until an instance is added or
// removed. Both have the returned number of entries, since the arrays grow and shrink together.
int32_t K3DOPhysicsDynamicInstancingInterface::GetInstanceEntries(const K4DFloatMatrix *&pMatrices,
                                                                  const Color3D *&pColors)
{
    pMatrices = m_matrices.GetBuffer();
    pColors = m_colors.GetBuffer();
    return (int32_t)m_matrices.GetLength();
}

// Takes one index out of all three arrays, so the entries after it move down by one: removing 2 of
// 0..4 turns the old 3 into 2. The actor is only moved to m_retired, as a scene may still hold its
// pointer; RegisterActors deletes it.
void K3DOPhysicsDynamicInstancingInterface::RemoveInstanceEntry(int32_t nIndex)
{
    if (nIndex < 0 || (uint32_t)nIndex >= m_matrices.GetLength())
        return;
    if ((uint32_t)nIndex < m_actors.GetLength())
    {
        if (Actor *pActor = m_actors[nIndex])
            m_retired.Add(pActor);
        m_actors.RemoveAt((uint32_t)nIndex);
    }
    m_matrices.RemoveAt((uint32_t)nIndex);
    m_colors.RemoveAt((uint32_t)nIndex);
}

K3DPhysicsScene::Actor *K3DOPhysicsDynamicInstancingInterface::CreateActor()
{
    return new K3DPhysicsScene::Actor(this);
}

// The controller ----------------------------------------------------------------------

const wchar_t *const K3DOPhysicsInstancingController::s_shapeNames[shapeCount] = {L"mesh", L"sphere", L"cube"};
// The place in this table is the marker type itself: SetParameterString stores it and
// UpdateContactPoints compares it with a marker's m_nKind. Reordering the words would select other
// markers.
const wchar_t *const K3DOPhysicsInstancingController::s_markerNames[markerTypeCount] = {
    L"position", L"bone_collider", L"collision", L"collider", L"effector"};

// Both corners of the valid box start at zero, so if the box is switched on before they are set,
// only an actor exactly at the origin stays.
K3DOPhysicsInstancingController::K3DOPhysicsInstancingController() : Controller(L"physics_instance")
{
    Initialise();
    for (int i = 0; i < 3; ++i)
        m_validMin[i] = m_validMax[i] = 0.0f;
}

// For a controller with another type word. The box starts wide, 10000 each way in x and z and 1000
// in y, though the check itself is still off.
K3DOPhysicsInstancingController::K3DOPhysicsInstancingController(const wchar_t *pwszTypeWord) : Controller(pwszTypeWord)
{
    Initialise();
    const float lo[3] = {-10000, -1000, -10000}, hi[3] = {10000, 1000, 10000};
    for (int i = 0; i < 3; ++i)
    {
        m_validMin[i] = lo[i];
        m_validMax[i] = hi[i];
    }
}

void K3DOPhysicsInstancingController::Initialise()
{
    for (const Desc &desc : kPhysicsParameters)
        AddParameter(desc);
    m_nFlags |= flagItemCollision | flagItemUpdate;
    m_bReflect = false;
    // Unit rotation and unit zoom match the identity that the face's constructor gives
    // m_rotationZoom, so no rebuild is needed here.
    m_rotation = K3DFloatMatrix(1, 1, 1);
    m_zoom[0] = m_zoom[1] = m_zoom[2] = 1.0f;
    m_bMeshDirty = false;
    m_bPointsDirty = false;
    m_bValidBox = false;
    m_nMarkerType = markerNothing;
    m_pMeshModel = nullptr;
    m_pPhysics = nullptr;
}

// m_pPhysics is set by RegisterActors alone. If that never ran it is null, and the face's
// destructor deletes the actors without a lock. Otherwise the scene must still exist at this
// point, since it is reached through a plain pointer.
K3DOPhysicsInstancingController::~K3DOPhysicsInstancingController()
{
    // A step may still be running on the scene that lists these actors:
    // they leave its list and are deleted under its lock.
    if (m_pPhysics != nullptr)
    {
        m_pPhysics->Lock();
        RemoveFromScene(*m_pPhysics, m_actors.GetBuffer(), m_actors.GetLength());
        RemoveFromScene(*m_pPhysics, m_retired.GetBuffer(), m_retired.GetLength());
        for (uint32_t i = 0; i < m_actors.GetLength(); ++i)
            delete m_actors[i];
        for (uint32_t i = 0; i < m_retired.GetLength(); ++i)
            delete m_retired[i];
        // The face's destructor runs after this one and deletes whatever the arrays hold, so they
        // must be empty or each actor would be deleted twice.
        m_actors.RemoveAll();
        m_retired.RemoveAll();
        m_pPhysics->Unlock();
    }
}

NSLObject *K3DOPhysicsInstancingController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DOPhysicsInstancingController);
}

void K3DOPhysicsInstancingController::GetZoom(float zoom[3]) const
{
    for (int i = 0; i < 3; ++i)
        zoom[i] = m_zoom[i];
}

void K3DOPhysicsInstancingController::SetZoom(const float zoom[3])
{
    for (int i = 0; i < 3; ++i)
        m_zoom[i] = zoom[i];
}

// Has to run after a change of rotation or zoom, because Advance and RegisterActors read only the
// combined matrix. Starting from m_rotation each time keeps repeated zoom edits from piling up.
void K3DOPhysicsInstancingController::RebuildRotationZoom()
{
    K3DMatrix m = MatrixOf(m_rotation);
    m.MagnifyByVector(VectorOf(m_zoom));
    m_rotationZoom = K3DFloatMatrix(m);
}

// Null when the owner is not an item serializer. Callers then go without a world transform or a
// model instead of failing.
K3DSceneComposer::ItemSerializer *K3DOPhysicsInstancingController::ItemOf() const
{
    return dynamic_cast<K3DSceneComposer::ItemSerializer *>(m_pOwner);
}

// The list that hears about dynamic instances; null when the owner does not offer the instancing
// interface, in which case changes stay within this controller.
K3DItemInstancingSerializer *K3DOPhysicsInstancingController::ItemSerializerList() const
{
    K3DInstancingItemInterface *pFace = dynamic_cast<K3DInstancingItemInterface *>(m_pOwner);
    return pFace != nullptr ? pFace->GetInstancingSerializer() : nullptr;
}

// Parameters --------------------------------------------------------------------------

void K3DOPhysicsInstancingController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    // An index other than the rotation answers with the identity matrix.
    m = nIndex == paramRotation ? MatrixOf(m_rotation) : K3DMatrix(1, 1, 1);
}

void K3DOPhysicsInstancingController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex != paramRotation)
        return;
    m_rotation = K3DFloatMatrix(m);
    RebuildRotationZoom();
}

void K3DOPhysicsInstancingController::GetParameterVector(K3DVector &v, int nIndex)
{
    switch (nIndex)
    {
    case paramZoom:
        v = VectorOf(m_zoom);
        break;
    case paramCollisionCenter:
        v = VectorOf(m_record.center);
        break;
    case paramCollisionSize:
        v = VectorOf(m_record.size);
        break;
    case paramValidBoxMin:
        v = VectorOf(m_validMin);
        break;
    case paramValidBoxMax:
        v = VectorOf(m_validMax);
        break;
    default:
        v = K3DVector(0, 0, 0);
        break;
    }
}

void K3DOPhysicsInstancingController::SetParameterVector(int nIndex, const K3DVector &v)
{
    switch (nIndex)
    {
    case paramZoom:
        SetFloats(m_zoom, v);
        RebuildRotationZoom();
        break;
    case paramCollisionCenter:
        SetFloats(m_record.center, v);
        // Centre, size and radius only mark the contact points as stale. OnItemCollision rebuilds
        // them, so several edits between two collision passes cost one rebuild.
        m_bPointsDirty = true;
        break;
    case paramCollisionSize:
        SetFloats(m_record.size, v);
        m_bPointsDirty = true;
        break;
    case paramValidBoxMin:
        SetFloats(m_validMin, v);
        break;
    case paramValidBoxMax:
        SetFloats(m_validMax, v);
        break;
    default:
        break;
    }
}

double K3DOPhysicsInstancingController::GetParameterReal(int nIndex)
{
    const K3DPhysicsScene::Material &m = m_record.material;
    switch (nIndex)
    {
    case paramWeight:
        return m.weight;
    case paramRotWeight:
        return m.rot_weight;
    case paramVolume:
        return m.volume;
    case paramStillFriction:
        return m.stillFriction;
    case paramResistance:
        return m.resistance;
    case paramElasticity:
        return m.elasticity;
    case paramCollisionRadius:
        return m_record.fpRadius;
    default:
        return 0.0;
    }
}

void K3DOPhysicsInstancingController::SetParameterReal(int nIndex, double r)
{
    // Written in place: existing actors point at this material and see the new value without being
    // touched.
    K3DPhysicsScene::Material &m = m_record.material;
    switch (nIndex)
    {
    case paramWeight:
        m.weight = (float)r;
        break;
    case paramRotWeight:
        m.rot_weight = (float)r;
        break;
    case paramVolume:
        m.volume = (float)r;
        break;
    case paramStillFriction:
        m.stillFriction = (float)r;
        break;
    case paramResistance:
        m.resistance = (float)r;
        break;
    case paramElasticity:
        m.elasticity = (float)r;
        break;
    case paramCollisionRadius:
        m_record.fpRadius = (float)r;
        m_bPointsDirty = true;
        break;
    default:
        break;
    }
}

int32_t K3DOPhysicsInstancingController::GetParameterInteger(int nIndex)
{
    return nIndex == paramClassMask ? (int32_t)m_record.nClassMask : 0;
}

void K3DOPhysicsInstancingController::SetParameterInteger(int nIndex, int32_t n)
{
    // The mask keeps its bit pattern across the signed parameter: -1 is stored as 0xFFFFFFFF and
    // read back as -1.
    if (nIndex == paramClassMask)
        m_record.nClassMask = (uint32_t)n;
}

bool K3DOPhysicsInstancingController::GetParameterBool(int nIndex)
{
    switch (nIndex)
    {
    case paramReflectInstance:
        return m_bReflect;
    case paramNoRotation:
        return (m_record.material.flags & K3DPhysicsScene::Material::flagNoRotation) != 0;
    case paramNoMove:
        return (m_record.material.flags & K3DPhysicsScene::Material::flagNoMove) != 0;
    case paramActorCollision:
        return m_record.bActorCollision;
    case paramValidBox:
        return m_bValidBox;
    default:
        return false;
    }
}

void K3DOPhysicsInstancingController::SetParameterBool(int nIndex, bool f)
{
    // Both switches live in one word, so each case changes its own bit and leaves the other as it
    // was.
    uint32_t &flags = m_record.material.flags;
    switch (nIndex)
    {
    case paramReflectInstance:
        m_bReflect = f;
        break;
    case paramNoRotation:
        flags = f ? flags | K3DPhysicsScene::Material::flagNoRotation
                  : flags & ~(uint32_t)K3DPhysicsScene::Material::flagNoRotation;
        break;
    case paramNoMove:
        flags = f ? flags | K3DPhysicsScene::Material::flagNoMove
                  : flags & ~(uint32_t)K3DPhysicsScene::Material::flagNoMove;
        break;
    case paramActorCollision:
        // Needs no stale mark, because RegisterActors reads it on every call.
        m_record.bActorCollision = f;
        break;
    case paramValidBox:
        m_bValidBox = f;
        break;
    default:
        break;
    }
}

const wchar_t *K3DOPhysicsInstancingController::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramInstancing:
        return m_instances.GetStoredListText();
    case paramCollisionShape:
        return m_record.nShape >= 0 && m_record.nShape < shapeCount ? s_shapeNames[m_record.nShape] : nullptr;
    case paramMarkerType:
        // markerNothing has no row in the table, so its word is written out here and again in
        // GetParameterOptions.
        return m_nMarkerType >= 0 && m_nMarkerType < markerTypeCount ? s_markerNames[m_nMarkerType] : L"nothing";
    case paramFootMarker:
        return m_strFootMarker.GetTerminatedText();
    default:
        return nullptr;
    }
}

void K3DOPhysicsInstancingController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    const wchar_t *pwszValue = pwszText != nullptr ? pwszText : L"";
    switch (nIndex)
    {
    case paramInstancing:
        m_instances.DecodeInstanceList(pwszValue);
        break;
    case paramCollisionShape:
        // An unknown word matches no row and leaves the former shape in force, unlike the marker
        // type below, which falls back to markerNothing.
        for (int32_t i = 0; i < shapeCount; ++i)
            if (std::wcscmp(s_shapeNames[i], pwszValue) == 0)
                m_record.nShape = i;
        m_bMeshDirty = true;
        // The shape decides the contact points only while no marker type is chosen; otherwise they
        // come from the markers and a new shape does not affect them.
        if (m_nMarkerType == markerNothing)
            m_bPointsDirty = true;
        break;
    case paramMarkerType: {
        int32_t nType = markerNothing;
        for (int32_t i = 0; i < markerTypeCount; ++i)
            if (std::wcscmp(s_markerNames[i], pwszValue) == 0)
                nType = i;
        if (nType != m_nMarkerType)
            m_bPointsDirty = true;
        m_nMarkerType = nType;
        break;
    }
    case paramFootMarker:
        // Setting the same name again does not make the points stale, which spares a mesh a new
        // vertex selection.
        if (std::wcscmp(pwszValue, m_strFootMarker.GetTerminatedText()) != 0)
        {
            m_strFootMarker.SetString(pwszValue);
            m_bPointsDirty = true;
        }
        break;
    default:
        break;
    }
}

uint32_t K3DOPhysicsInstancingController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    return nIndex == paramInstancing ? m_instances.GetBlockData(pBuffer, nSize) : 0;
}

uint32_t K3DOPhysicsInstancingController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    return nIndex == paramInstancing ? m_instances.SetBlockData(pData, nSize) : 0;
}

bool K3DOPhysicsInstancingController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramCollisionShape)
    {
        for (const wchar_t *pwszName : s_shapeNames)
            options.Add(new KSystem::KString(pwszName));
        return true;
    }
    if (nIndex == paramMarkerType)
    {
        for (const wchar_t *pwszName : s_markerNames)
            options.Add(new KSystem::KString(pwszName));
        options.Add(new KSystem::KString(L"nothing"));
        return true;
    }
    if (nIndex == paramFootMarker)
    {
        K3DSceneComposer::ItemSerializer *pItem = ItemOf();
        K3DModelBuffer *pModel = pItem != nullptr ? pItem->GetModel() : nullptr;
        if (pModel == nullptr)
            return false;
        // Markers are listed from the base model when there is one, the same choice
        // UpdateContactPoints makes, so an offered name can be found there.
        K3DModelBuffer *pBase = pModel->GetBaseModel();
        K3DModelBuffer &source = pBase != nullptr ? *pBase : *pModel;
        for (uint32_t i = 0; i < source.GetMarkerCount(); ++i)
            if (const wchar_t *pwszName = source.GetMarkerEntryAt(i))
                options.Add(new KSystem::KString(pwszName));
        return true;
    }
    return false;
}

// Only the fields the chosen shape uses are open: centre and radius for a sphere, centre and size
// for a cube, none of the three for a mesh.
bool K3DOPhysicsInstancingController::IsParameterEnabled(int nIndex)
{
    switch (nIndex)
    {
    case paramCollisionCenter:
        return m_record.nShape == shapeSphere || m_record.nShape == shapeCube;
    case paramCollisionRadius:
        return m_record.nShape == shapeSphere;
    case paramCollisionSize:
        return m_record.nShape == shapeCube;
    default:
        return true;
    }
}

const wchar_t *K3DOPhysicsInstancingController::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 5 ? kGroupNames[nGroup] : nullptr;
}

// Instances and actors ----------------------------------------------------------------

int32_t K3DOPhysicsInstancingController::AddPhysicsInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                                                             int32_t nCount)
{
    // The count before the call is also the index of the first new instance, which is what the
    // caller gets back; with nothing to add it is simply the present length.
    const int32_t nOld = (int32_t)m_matrices.GetLength();
    if (nCount <= 0 || pMatrices == nullptr)
        return nOld;
    // Actors are made at the item's world transform applied to their
    // instance, so that the write-back in the item's frame reproduces a
    // resting instance wherever the item stands.
    K3DMatrix M(1, 1, 1);
    K3DVector q(0, 0, 0);
    if (K3DSceneComposer::ItemSerializer *pItem = ItemOf())
        pItem->GetGlobalTransform(M, q);
    for (int32_t n = 0; n < nCount; ++n)
    {
        const K4DFloatMatrix &m = pMatrices[n];
        // A failed add stops before the colour and the actor, so the three arrays keep equal
        // lengths.
        if (m_matrices.Add(m) < 0)
            break;
        m_colors.Add(pColors != nullptr ? pColors[n] : Color3D(0xFFFFFFFFu, 0));
        Actor *pActor = CreateActor();
        // Stored even when null, so that index i means the same instance in all three arrays. The
        // loops over m_actors test for null for this reason.
        m_actors.Add(pActor);
        if (pActor == nullptr)
            continue;
        // Material and spheres are shared by pointer with m_record. When the sphere buffer moves
        // or changes length, UpdateContactPoints has to give the actors the new values.
        pActor->m_pMaterial = &m_record.material;
        pActor->m_pSpheres = m_record.pPoints;
        pActor->m_nSpheres = m_record.nPoints;
        // The translation is the fourth column. With an item scaled by 2 and standing at (10, 0,
        // 0), an instance at (1, 0, 0) gets an actor at (12, 0, 0).
        K3DVector t(m.m[0][3], m.m[1][3], m.m[2][3]);
        M.TransformVector(t);
        pActor->m_vPosition = K3DVector(t.x + q.x, t.y + q.y, t.z + q.z);
        // Position and previous position start equal, as do the orientations below, so a new actor
        // shows no movement.
        pActor->m_vPreviousPosition = pActor->m_vPosition;
        double normalised[3][3];
        float scale[3];
        for (int j = 0; j < 3; ++j)
        {
            // The length of column j is the scale along axis j. A column (0, 2, 0) gives scale 2
            // and the unit column (0, 1, 0).
            const double l = std::sqrt((double)m.m[0][j] * m.m[0][j] + (double)m.m[1][j] * m.m[1][j] +
                                       (double)m.m[2][j] * m.m[2][j]);
            scale[j] = (float)l;
            // A column shorter than 1e-8 has no direction to keep, so the identity's column stands
            // in and nothing is divided by zero.
            for (int i = 0; i < 3; ++i)
                normalised[i][j] = l > 1e-8 ? m.m[i][j] / l : (i == j ? 1.0 : 0.0);
        }
        pActor->m_vScale = K3DFloatVector(scale[0], scale[1], scale[2]);
        const K3DMatrix N(normalised[0][0], normalised[0][1], normalised[0][2], normalised[1][0], normalised[1][1],
                          normalised[1][2], normalised[2][0], normalised[2][1], normalised[2][2]);
        K3DQuaternion o;
        // The item's matrix goes on the left, matching the inverse that Advance puts on the left
        // to take it off again.
        o.FromMatrix(M * N);
        pActor->m_orientation = K3DFloatQuaternion(o);
        pActor->m_previousOrientation = pActor->m_orientation;
    }
    return nOld;
}

// The instances are added first and reported afterwards, from nOld on, so the listeners hear of
// the new ones only. Without m_bReflect or an instancing list the addition stays silent.
void K3DOPhysicsInstancingController::AddPhysicsInstancesNotified(const K4DFloatMatrix *pMatrices,
                                                                  const Color3D *pColors, int32_t nCount)
{
    const int32_t nOld = AddPhysicsInstances(pMatrices, pColors, nCount);
    K3DItemInstancingSerializer *pList = ItemSerializerList();
    if (!m_bReflect || pList == nullptr)
        return;
    // Held over the whole run of notifications, so users of the list that take the same lock see
    // the batch as one change.
    KSystem::KCriticalSectionLock lock(&pList->GetLock());
    const int32_t nBase = GetInstanceBaseIndex();
    for (int32_t i = nOld; i < (int32_t)m_matrices.GetLength(); ++i)
        pList->NotifyInstanceInserted(nBase + i, m_matrices[i], m_colors[i], ItemOf());
}

// Removes the entry here first, then reports its position in the item's full sequence. The base
// index counts only what comes before this controller, so the removal does not alter it.
void K3DOPhysicsInstancingController::RemoveInstance(int32_t nIndex)
{
    if (nIndex < 0 || (uint32_t)nIndex >= m_matrices.GetLength())
        return;
    RemoveInstanceEntry(nIndex);
    K3DItemInstancingSerializer *pList = ItemSerializerList();
    if (!m_bReflect || pList == nullptr)
        return;
    KSystem::KCriticalSectionLock lock(&pList->GetLock());
    const int32_t nPosition = GetInstanceBaseIndex() + nIndex;
    pList->OnPositionRemoved(nPosition);
    pList->NotifyInstanceRemoved(nPosition, ItemOf());
}

void K3DOPhysicsInstancingController::RemoveAllInstances()
{
    // Taken before the arrays are emptied, since the notifications below still need the old count.
    const int32_t n = (int32_t)m_matrices.GetLength();
    for (int32_t i = (int32_t)m_actors.GetLength() - 1; i >= 0; --i)
        if (m_actors[i] != nullptr)
            m_retired.Add(m_actors[i]);
    m_actors.Resize(0);
    m_matrices.Resize(0);
    m_colors.Resize(0);
    K3DItemInstancingSerializer *pList = ItemSerializerList();
    if (!m_bReflect || pList == nullptr)
        return;
    KSystem::KCriticalSectionLock lock(&pList->GetLock());
    const int32_t nBase = GetInstanceBaseIndex();
    // Goes from the last instance to the first, so that the positions still to be reported do not
    // shift as later ones disappear.
    for (int32_t i = n - 1; i >= 0; --i)
        pList->NotifyInstanceRemoved(nBase + i, ItemOf());
}

// The full sequence holds the item's stored instances, then those of its controllers in their
// order. With 3 stored and 5 from an earlier controller the base is 8, so local index 2 is
// position 10.
int32_t K3DOPhysicsInstancingController::GetInstanceBaseIndex()
{
    K3DSceneComposer::ItemSerializer *pItem = ItemOf();
    K3DItemInstancingSerializer *pList = ItemSerializerList();
    int32_t nBase = pList != nullptr ? (int32_t)pList->GetStoredCount() : 0;
    if (pItem == nullptr)
        return nBase;
    const int nControllers = pItem->GetControllerCount();
    for (int c = 0; c < nControllers; ++c)
    {
        SC::Controller *pController = pItem->GetControllerAt(c);
        // Controllers after this one do not count, as their instances follow its own.
        if (pController == this)
            break;
        if (auto *pEntry = dynamic_cast<K3DInstancingEntryInterface *>(pController))
        {
            const K4DFloatMatrix *pMatrices = nullptr;
            const Color3D *pColors = nullptr;
            nBase += pEntry->GetInstanceEntries(pMatrices, pColors);
        }
    }
    return nBase;
}

// Frames -------------------------------------------------------------------------------

void K3DOPhysicsInstancingController::Advance(K3DScene *, K3DSceneComposer::ItemSerializer *pSerializer, int32_t)
{
    // The identity serves when there is no item, and the matrices then hold world poses.
    K3DMatrix M(1, 1, 1);
    K3DVector q(0, 0, 0);
    if (pSerializer != nullptr)
        pSerializer->GetGlobalTransform(M, q);
    K3DMatrix inverse;
    inverse.InverseOf(M);
    const K3DMatrix P = MatrixOf(m_rotationZoom);
    // Stays within both arrays even if their lengths differ.
    const uint32_t n = std::min(m_actors.GetLength(), m_matrices.GetLength());
    for (uint32_t i = 0; i < n; ++i)
    {
        Actor *pActor = m_actors[i];
        // An instance without an actor keeps the matrix it was added with.
        if (pActor == nullptr)
            continue;
        const K3DFloatVector &s = pActor->m_vScale;
        // Read from the right: the controller's rotation and zoom, the instance's scale, the
        // actor's orientation, and last the way back from world into the item's frame. P is put on
        // afresh each time and never stored in the actor, so it does not build up.
        const K3DMatrix R = inverse * RotationOf(pActor->m_orientation) * K3DMatrix(s.x, s.y, s.z) * P;
        // Undoes the placement made in AddPhysicsInstances: for an item at (10, 0, 0) scaled by 2,
        // an actor at (12, 0, 0) gives (2, 0, 0) and then (1, 0, 0).
        K3DVector t(pActor->m_vPosition.x - q.x, pActor->m_vPosition.y - q.y, pActor->m_vPosition.z - q.z);
        inverse.TransformVector(t);
        m_matrices[i] =
            K4DFloatMatrix(R.m00, R.m01, R.m02, t.x, R.m10, R.m11, R.m12, t.y, R.m20, R.m21, R.m22, t.z, 0, 0, 0, 1);
    }
}

// Puts the simulation back to its start. The old instances go first, so entering the mode twice
// does not double them, and with m_bReflect set the listeners hear of the removals before the
// additions.
void K3DOPhysicsInstancingController::LateAdvance(K3DSceneComposer::ItemSerializer *, double, int nMode)
{
    if (nMode != kInitialStateMode)
        return;
    RemoveAllInstances();
    const K4DFloatMatrix *pMatrices = nullptr;
    const Color3D *pColors = nullptr;
    const int32_t n = m_instances.GetStoredInstances(pMatrices, pColors);
    AddPhysicsInstancesNotified(pMatrices, pColors, n);
}

// The order matters: mesh and contact points are brought up to date first, then instances outside
// the box are dropped, and registration comes last, so that it takes the dropped actors off the
// scene in the same call.
void K3DOPhysicsInstancingController::OnItemCollision(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer,
                                                      K3DCollision *)
{
    if (m_bMeshDirty && m_record.nShape == shapeMesh)
    {
        K3DModelBuffer *pModel = pSerializer != nullptr ? pSerializer->GetModel() : nullptr;
        // The collision mesh is built again only for another model. Changing from mesh to sphere
        // and back finds the earlier mesh still usable.
        if (pModel != m_pMeshModel)
        {
            m_collisionMesh.ClearBuffer();
            m_collisionMesh.BeginUpdate();
            if (pModel != nullptr)
                pModel->RenderBufferTo(&m_collisionMesh, 0, 0, 0, -1, 0, nullptr, nullptr);
            m_collisionMesh.EndUpdate();
            m_pMeshModel = pModel;
        }
        // With no model the pointer is null, and RegisterActors then adds no mesh shape.
        m_record.pMesh = pModel != nullptr ? static_cast<K3DCollider *>(&m_collisionMesh) : nullptr;
    }
    // Cleared for the other shapes too; choosing the mesh later sets it again through
    // SetParameterString.
    m_bMeshDirty = false;
    if (m_bPointsDirty)
        UpdateContactPoints();
    if (m_bValidBox)
        for (int32_t i = (int32_t)m_actors.GetLength() - 1; i >= 0; --i)
        {
            // The loop runs backwards because RemoveInstance moves the later entries down; going
            // forwards, the entry after a removed one would be skipped.
            const Actor *pActor = m_actors[i];
            // An instance without an actor has no position to test and counts as outside.
            bool bOut = pActor == nullptr;
            if (!bOut)
            {
                const double p[3] = {pActor->m_vPosition.x, pActor->m_vPosition.y, pActor->m_vPosition.z};
                // The test is in world coordinates and the bounds belong to the box: with a
                // maximum of 10, an actor at 10 stays and one at 10.5 goes.
                for (int k = 0; k < 3; ++k)
                    bOut = bOut || p[k] < m_validMin[k] || p[k] > m_validMax[k];
            }
            if (bOut)
                RemoveInstance(i);
        }
    if (pScene != nullptr)
        RegisterActors(pScene->GetPhysicsSceneItem(), &pScene->GetDynamicCollision());
}

// Works under the scene's lock from start to end, so a step that takes the same lock meets neither
// a half-changed list nor a deleted actor. Retired actors leave first, then the living ones are
// handed over and, if wanted, their shapes go into the collision world.
void K3DOPhysicsInstancingController::RegisterActors(K3DPhysicsScene &scene, K3DCollision *pWorld)
{
    scene.Lock();
    // Kept for the destructor, which needs the scene to take the actors off its list.
    m_pPhysics = &scene;
    // Must come before the deletes, or the list would hold pointers to freed actors.
    RemoveFromScene(scene, m_retired.GetBuffer(), m_retired.GetLength());
    for (uint32_t i = 0; i < m_retired.GetLength(); ++i)
        delete m_retired[i];
    m_retired.Resize(0);
    scene.AddObjects(m_actors.GetBuffer(), m_actors.GetLength());
    if (m_record.bActorCollision && m_actors.GetLength() != 0 && pWorld != nullptr)
    {
        // Paired with the pop below, as BeginUpdate is with EndUpdate. The class mask is set once
        // and applies to the shapes of all the actors in the loop.
        pWorld->PushTransformation();
        pWorld->SetAttributeBits(m_record.nClassMask);
        pWorld->BeginUpdate();
        const K3DMatrix P = MatrixOf(m_rotationZoom);
        for (uint32_t i = 0; i < m_actors.GetLength(); ++i)
        {
            Actor *pActor = m_actors[i];
            if (pActor == nullptr)
                continue;
            const K3DFloatVector &s = pActor->m_vScale;
            // The same product as in Advance but without the inverse, because the collision world
            // uses world coordinates and the actor's pose is already in them.
            const K3DMatrix world = RotationOf(pActor->m_orientation) * K3DMatrix(s.x, s.y, s.z) * P;
            // Each shape carries its actor as owner and its instance index as the last argument.
            // That index is good only until an instance is removed.
            pWorld->SetOwner(pActor);
            pWorld->SetMatrixTransformation(world, pActor->m_vPosition, nullptr, 0);
            const K3DFloatVector center(m_record.center[0], m_record.center[1], m_record.center[2]);
            if (m_record.nShape == shapeMesh)
            {
                if (m_record.pMesh != nullptr)
                    pWorld->AddMeshObject(m_record.pMesh, nullptr, i);
            }
            else if (m_record.nShape == shapeSphere)
                pWorld->AddSphere(center, m_record.fpRadius, i);
            else if (m_record.nShape == shapeCube)
                pWorld->AddBox(center, K3DFloatVector(m_record.size[0], m_record.size[1], m_record.size[2]), i);
        }
        pWorld->EndUpdate();
        pWorld->PopTransformation();
    }
    scene.Unlock();
}

// Collects the spheres with which an actor touches the world, in the model's own coordinates. The
// foot marker comes first if it is found; then either the markers of the chosen type or, with
// markerNothing, spheres derived from the collision shape.
void K3DOPhysicsInstancingController::UpdateContactPoints()
{
    // Remembered only for comparison at the end, to tell whether the buffer moved or the count
    // changed while it was refilled.
    const K3DPhysicsScene::CollisionSphere *pOld = m_points.GetBuffer();
    const uint32_t nOld = m_points.GetLength();
    m_points.Resize(0);
    K3DSceneComposer::ItemSerializer *pItem = ItemOf();
    K3DModelBuffer *pModel = pItem != nullptr ? pItem->GetModel() : nullptr;
    K3DModelBuffer *pMarkers = pModel != nullptr && pModel->GetBaseModel() != nullptr ? pModel->GetBaseModel() : pModel;
    const K3DModelBuffer::Marker *pFoot = nullptr;
    if (pMarkers != nullptr && m_strFootMarker.GetLength() != 0)
        pFoot = pMarkers->FindMarker(m_strFootMarker.GetTerminatedText());
    if (pFoot != nullptr)
        m_points.Add(K3DPhysicsScene::CollisionSphere{pFoot->m_position[0], pFoot->m_position[1], pFoot->m_position[2],
                                                      pFoot->m_fpRadius});
    const float *c = m_record.center;
    if (m_nMarkerType == markerNothing)
    {
        if (m_record.nShape == shapeSphere)
            m_points.Add(K3DPhysicsScene::CollisionSphere{c[0], c[1], c[2], m_record.fpRadius});
        else if (m_record.nShape == shapeCube)
        {
            const float *s = m_record.size;
            // One sphere in the middle, as large as fits inside: sizes of 1, 2 and 3 give radius
            // 1. The sizes are measured from the centre to the faces.
            m_points.Add(K3DPhysicsScene::CollisionSphere{c[0], c[1], c[2], std::min(s[0], std::min(s[1], s[2]))});
            // A thousandth of the half diagonal: for 1, 2 and 3 that is 0.001 * 3.742, about
            // 0.0037. Setting the corner spheres in by r keeps them within the box, touching its
            // faces.
            const float r = (float)(0.001 * std::sqrt((double)s[0] * s[0] + (double)s[1] * s[1] + (double)s[2] * s[2]));
            for (int k = 0; k < 8; ++k)
            {
                // The three low bits of k choose the signs, so 0 to 7 visits each corner once; k =
                // 5 is -x, +y, -z.
                const float sx = (k & 1) ? -1.0f : 1.0f, sy = (k & 2) ? -1.0f : 1.0f, sz = (k & 4) ? -1.0f : 1.0f;
                m_points.Add(K3DPhysicsScene::CollisionSphere{c[0] + (s[0] - r) * sx, c[1] + (s[1] - r) * sy,
                                                              c[2] + (s[2] - r) * sz, r});
            }
        }
        else if (m_record.nShape == shapeMesh && pModel != nullptr)
        {
            // The vertices come from the item's model itself, not from the base model that
            // supplies the markers. Entries without data are left out.
            KSystem::KArray<K3DFloatVector> vertices;
            for (uint32_t i = 0; i < pModel->GetVertexCount(); ++i)
                if (const K3DFloatVector4 *p = pModel->GetVertexAt(i))
                    vertices.Add(K3DFloatVector(p->x, p->y, p->z));
            KSystem::KArray<K3DPhysicsScene::CollisionSphere> chosen;
            SelectContactPoints(vertices.GetBuffer(), vertices.GetLength(), chosen);
            m_points.AddArray(chosen.GetBuffer(), chosen.GetLength());
        }
    }
    else if (pMarkers != nullptr)
    {
        for (uint32_t i = 0; i < pMarkers->GetMarkerCount(); ++i)
        {
            const K3DModelBuffer::Marker *pMarker = pMarkers->GetMarkerAt(i);
            // The foot marker is passed over here, since it was added above and would otherwise
            // count twice.
            if (pMarker == nullptr || pMarker == pFoot || pMarker->m_nKind != m_nMarkerType)
                continue;
            m_points.Add(K3DPhysicsScene::CollisionSphere{pMarker->m_position[0], pMarker->m_position[1],
                                                          pMarker->m_position[2], pMarker->m_fpRadius});
        }
    }
    // Actors hold the pointer and the count. If neither changed they already see the new contents,
    // as the spheres were rewritten in place; otherwise each living actor has to be given both
    // again.
    if (m_points.GetBuffer() != pOld || m_points.GetLength() != nOld || m_record.pPoints != m_points.GetBuffer())
    {
        m_record.pPoints = m_points.GetBuffer();
        m_record.nPoints = m_points.GetLength();
        m_record.nPointCapacity = m_points.GetCapacity();
        for (uint32_t i = 0; i < m_actors.GetLength(); ++i)
            if (Actor *pActor = m_actors[i])
            {
                pActor->m_pSpheres = m_record.pPoints;
                pActor->m_nSpheres = m_record.nPoints;
            }
    }
    m_bPointsDirty = false;
}

// Picks at most 24 vertices that lie far from the origin and in different directions. Each round
// takes the one with the highest score and then lowers the scores of vertices pointing the same
// way. The chosen ones gather at the front of the records, in order of choice.
void K3DOPhysicsInstancingController::SelectContactPoints(const K3DFloatVector *pVertices, uint32_t nVertices,
                                                          KSystem::KArray<K3DPhysicsScene::CollisionSphere> &points)
{
    points.Resize(0);
    if (pVertices == nullptr || nVertices == 0)
        return;
    struct Record
    {
        // rCloseness is the largest cosine so far between this vertex and a chosen one, never
        // below 0, and rScore is the length reduced by it.
        uint32_t nIndex;
        double rLength, rInverse, rCloseness, rScore;
    };
    std::vector<Record> records(nVertices);
    for (uint32_t i = 0; i < nVertices; ++i)
    {
        const K3DFloatVector &v = pVertices[i];
        const double l = std::sqrt((double)v.x * v.x + (double)v.y * v.y + (double)v.z * v.z);
        // The first score is the plain length, so the farthest vertex is chosen first. A vertex at
        // the origin gets inverse 0, which makes its cosines 0 and avoids a division by zero.
        records[i] = Record{i, l, l < 1e-8 ? 0.0 : 1.0 / l, 0.0, l};
    }
    uint32_t nChosen = 0;
    for (uint32_t k = 0; k < nVertices && k <= 23; ++k)
    {
        // Only a strictly higher score replaces the candidate, so among equals the one nearer the
        // front wins.
        uint32_t b = k;
        for (uint32_t j = k + 1; j < nVertices; ++j)
            if (records[j].rScore > records[b].rScore)
                b = j;
        if (records[k].rCloseness > 0.99999)
            break;
        std::swap(records[k], records[b]);
        nChosen = k + 1;
        const Record &chosen = records[k];
        const K3DFloatVector &d = pVertices[chosen.nIndex];
        for (uint32_t j = k + 1; j < nVertices; ++j)
        {
            Record &r = records[j];
            const K3DFloatVector &v = pVertices[r.nIndex];
            // With (2, 0, 0) chosen, the vertex (1, 1, 0) has cosine 2 * 0.5 * 0.707 = 0.707, and
            // its score falls from 1.414 to 0.414. A vertex at a right angle or more does not
            // exceed the starting 0 and keeps its full length.
            const double cosine =
                ((double)d.x * v.x + (double)d.y * v.y + (double)d.z * v.z) * chosen.rInverse * r.rInverse;
            if (cosine > r.rCloseness)
            {
                r.rCloseness = cosine;
                r.rScore = r.rLength * std::min(1.0 - cosine, 1.0);
            }
        }
    }
    if (nChosen == 0)
        return;
    // The first record is the farthest vertex, so the radius follows the size of the mesh: with a
    // farthest distance of 2, each sphere gets 0.002.
    const float fpRadius = (float)(0.001 * records[0].rLength);
    for (uint32_t k = 0; k < nChosen; ++k)
    {
        const K3DFloatVector &v = pVertices[records[k].nIndex];
        points.Add(K3DPhysicsScene::CollisionSphere{v.x, v.y, v.z, fpRadius});
    }
}

} // namespace KovaraGL
