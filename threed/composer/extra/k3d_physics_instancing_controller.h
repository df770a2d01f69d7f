// KovaraGL::K3DOPhysicsInstancingController, the "physics_instance"
// controller: turns a stored instance list into rigid bodies of the
// scene's physics.  On the initial-state pass it makes one actor per stored
// instance; the physics step moves them and every frame the controller
// writes their places back as instance matrices in the item's frame, which
// the item's instancing serializer collects like any entry controller's.
// Each actor can enter the scene's dynamic collision world as a sphere, a
// box or the item's model mesh; actors leaving a valid box can be removed
// automatically; with "reflect_instance" every creation and removal is
// reported to the item's potential-instancing controllers.
//
// Removed actors are only retired: they are deleted in the next
// registration, under the physics scene's lock, so a step in progress never
// sees a deleted actor.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/scene/k3d_collision.h"
#include "threed/scene/k3d_physics_scene.h"

namespace KovaraGL {

class K3DModelBuffer;

// The actors of a controller and what every one of them points at.
class NSL_EXPORT K3DOPhysicsDynamicInstancingInterface : public K3DInstancingEntryEditInterface
{
public:
    // The record every actor points at; the material comes first so that
    // the actors read it as theirs.
    struct ParameterRecord
    {
        K3DPhysicsScene::Material material;
        bool bActorCollision = true;
        int32_t nShape = 1;
        float center[3] = {0, 0, 0};
        float fpRadius = 1.0f;
        float size[3] = {1, 1, 1};
        K3DCollider *pMesh = nullptr;
        K3DPhysicsScene::CollisionSphere *pPoints = nullptr;
        uint32_t nPoints = 0;
        uint32_t nPointCapacity = 0;
        uint32_t nClassMask = 65;
    };

    K3DOPhysicsDynamicInstancingInterface();
    ~K3DOPhysicsDynamicInstancingInterface() override;

    int32_t GetInstanceEntries(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors) override;
    void RemoveInstanceEntry(int32_t nIndex) override;
    // A new actor owned by this face (tests make actors of their own).
    virtual K3DPhysicsScene::Actor *CreateActor();

    uint32_t GetActorCount() const { return m_actors.GetLength(); }
    K3DPhysicsScene::Actor *GetActorAt(uint32_t n) const { return n < m_actors.GetLength() ? m_actors[n] : nullptr; }
    uint32_t GetRetiredCount() const { return m_retired.GetLength(); }
    const ParameterRecord &GetParameterRecord() const { return m_record; }

protected:
    KSystem::KArray<K4DFloatMatrix> m_matrices;
    KSystem::KArray<Color3D> m_colors;
    KSystem::KArray<K3DPhysicsScene::Actor *> m_actors;
    KSystem::KArray<K3DPhysicsScene::Actor *> m_retired;
    K3DFloatMatrix m_rotationZoom;
    ParameterRecord m_record;
    KSystem::KArray<K3DPhysicsScene::CollisionSphere> m_points;
};

class NSL_EXPORT K3DOPhysicsInstancingController : public K3DSceneComposer::Controller,
                                                   public K3DOPhysicsDynamicInstancingInterface
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DOPhysicsInstancingController)

public:
    enum : int
    {
        paramInstancing = 0,
        paramRotation,
        paramZoom,
        paramReflectInstance,
        paramNoRotation,
        paramNoMove,
        paramWeight,
        paramRotWeight,
        paramVolume,
        paramStillFriction,
        paramResistance,
        paramElasticity,
        paramActorCollision,
        paramCollisionShape,
        paramCollisionCenter,
        paramCollisionRadius,
        paramCollisionSize,
        paramMarkerType,
        paramFootMarker,
        paramClassMask,
        paramValidBox,
        paramValidBoxMin,
        paramValidBoxMax,
        paramCount,
    };
    enum : int32_t
    {
        shapeMesh = 0,
        shapeSphere,
        shapeCube,
        shapeCount,
        markerNothing = -1,
        markerTypeCount = 5,
    };
    static const wchar_t *const s_shapeNames[shapeCount];
    static const wchar_t *const s_markerNames[markerTypeCount];

    // As the registry makes it: a valid box of one point at the origin.
    K3DOPhysicsInstancingController();
    // With a type word: a valid box of (-10000, -1000, -10000) to (10000,
    // 1000, 10000).
    explicit K3DOPhysicsInstancingController(const wchar_t *pwszTypeWord);
    ~K3DOPhysicsInstancingController() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    void LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double frame, int nMode) override;
    void OnItemCollision(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer,
                         K3DCollision *pCollision) override;
    virtual void RemoveInstance(int32_t nIndex);

    // Appends instances (null colours are (0xFFFFFFFF, 0)) with one actor
    // each; answers the previous count.
    int32_t AddPhysicsInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount);
    void AddPhysicsInstancesNotified(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount);
    void RemoveAllInstances();
    // The item-wide position of this controller's first instance.
    int32_t GetInstanceBaseIndex();
    // Deletes the retired actors and lists every actor in the scene (with
    // the collision shapes in the dynamic world), under the scene's lock.
    void RegisterActors(K3DPhysicsScene &scene, K3DCollision *pWorld);
    void UpdateContactPoints();
    // Up to 24 well-spread vertices of a point cloud, as contact points of
    // radius 0.001 x the first one's distance from the origin.
    static void SelectContactPoints(const K3DFloatVector *pVertices, uint32_t nVertices,
                                    KSystem::KArray<K3DPhysicsScene::CollisionSphere> &points);

    K3DItemInstancingSerializer &GetInstancingSerializer() { return m_instances; }
    const K3DFloatMatrix &GetRotation() const { return m_rotation; }
    void SetRotation(const K3DFloatMatrix &m) { m_rotation = m; }
    void GetZoom(float zoom[3]) const;
    void SetZoom(const float zoom[3]);
    uint32_t GetPointCount() const { return m_points.GetLength(); }
    const K3DPhysicsScene::CollisionSphere *GetPoints() const { return m_points.GetBuffer(); }

private:
    void Initialise();
    void RebuildRotationZoom();
    K3DSceneComposer::ItemSerializer *ItemOf() const;
    K3DItemInstancingSerializer *ItemSerializerList() const;

    K3DItemInstancingSerializer m_instances;
    bool m_bReflect;
    K3DFloatMatrix m_rotation;
    float m_zoom[3];
    bool m_bMeshDirty;
    bool m_bPointsDirty;
    bool m_bValidBox;
    float m_validMin[3];
    float m_validMax[3];
    int32_t m_nMarkerType;
    KSystem::KString m_strFootMarker;
    K3DModelBuffer *m_pMeshModel;
    // The physics scene the actors were last listed in.
    K3DPhysicsScene *m_pPhysics;
    K3DCollision m_collisionMesh;
};

} // namespace KovaraGL
