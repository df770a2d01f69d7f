// A bullet controller that notes every listener call as a line of text and
// can spawn a bullet of its own from OnUpdate or OnHit, as the sound and
// sub-composition controllers do.
#pragma once

#include "threed/procedural/k3d_bullet_item_interface.h"

#include <string>
#include <vector>

namespace procedural_test {

// Turns the calls a bullet store makes on its controller into lines of text in m_calls, in the
// order they arrive, so a test can compare a whole run with an expected sequence. Hits also append
// their item, point and normal to parallel lists, where one index means one hit. A test may arm a
// spawn flag beforehand; the next matching call then fires a bullet through the store from inside
// the callback.
class RecordingBulletListener : public KovaraGL::K3DBulletItemInterface::BulletController
{
public:
    typedef KovaraGL::K3DBulletItemInterface Store;
    typedef Store::Bullet Bullet;

    RecordingBulletListener() : BulletController(L"recording_listener") {}

    void OnFire(Store *, Bullet *b) override { Note("fire " + std::to_string(b->m_id)); }
    void OnHit(Store *pStore, KovaraGL::K3DSceneComposer::ItemSerializer *pItem,
               KovaraGL::K3DCollision::MeshCollision *, const float *p, const float *n, Bullet *b,
               uint32_t nSegment) override
    {
        m_hitItems.push_back(pItem);
        m_hitNormals.push_back(K3DFloatVector(n[0], n[1], n[2]));
        Note("hit " + std::to_string(b->m_id) + " segment " + std::to_string(nSegment));
        m_hitPoints.push_back(K3DFloatVector(p[0], p[1], p[2]));
        if (m_bSpawnOnHit)
        {
            // Cleared before the spawn, so a call that comes back into this listener while
            // SpawnBullet runs can't spawn a second time.
            m_bSpawnOnHit = false;
            m_pSpawned = pStore->SpawnBullet(K3DVector(0, 0, 0), K3DVector(1, 0, 0), 1, nullptr);
        }
    }
    void OnBeginUpdate(Store *, float, Bullet *const *, uint32_t n) override { Note("begin " + std::to_string(n)); }
    void OnUpdate(Store *pStore, float, Bullet *const *, uint32_t n) override
    {
        Note("update " + std::to_string(n));
        if (m_bSpawnOnUpdate)
        {
            m_bSpawnOnUpdate = false;
            m_pSpawned = pStore->SpawnBullet(K3DVector(0, 0, 0), K3DVector(1, 0, 0), 1, nullptr);
        }
    }
    void OnRegisterCollision(KovaraGL::K3DScene *, KovaraGL::K3DCollision *, Store *, Bullet *const *,
                             uint32_t n) override
    {
        Note("collision " + std::to_string(n));
    }
    void OnRenderScene(KovaraGL::K3DScene *, Store *, Bullet *const *, uint32_t n) override
    {
        Note("render " + std::to_string(n));
    }

    // The calls whose text starts with the word.
    size_t Count(const std::string &word) const
    {
        // A prefix match: "hit" counts "hit 3 segment 0", but "hit 1" would count "hit 12 segment
        // 0" as well. An empty word counts every call.
        size_t n = 0;
        for (const std::string &s : m_calls)
            n += s.compare(0, word.size(), word) == 0 ? 1 : 0;
        return n;
    }

    std::vector<std::string> m_calls;
    std::vector<K3DFloatVector> m_hitPoints;
    std::vector<K3DFloatVector> m_hitNormals;
    std::vector<KovaraGL::K3DSceneComposer::ItemSerializer *> m_hitItems;
    bool m_bSpawnOnUpdate = false;
    bool m_bSpawnOnHit = false;
    // The result of the latest armed spawn; a later one from the other flag overwrites it.
    Bullet *m_pSpawned = nullptr;

private:
    void Note(const std::string &s) { m_calls.push_back(s); }
};

} // namespace procedural_test
