// A collider that answers from a table: every query hands each listed
// contact (point and normal in the world's space, the record it belongs
// to) to the query's filter in table order, as a collision world hands the
// contacts it finds.  Records get identity transforms and the given owner.
#pragma once

#include "threed/scene/k3d_collider.h"
#include "threed/scene/k3d_collision.h"

#include <cstring>
#include <deque>
#include <vector>

namespace procedural_test {

class ScriptedCollider : public KovaraGL::K3DCollider
{
public:
    struct Contact
    {
        bool bSwept;
        K3DFloatVector vPoint;
        K3DFloatVector vNormal;
        int nRecord;
    };

    // A record of the table, with its owner (may be null).
    int AddRecord(NSLObject *pOwner)
    {
        KovaraGL::K3DCollisionMeshRecord r;
        std::memset(static_cast<void *>(&r), 0, sizeof(r));
        r.rotation = K3DFloatMatrix(1, 1, 1);
        r.inverseRotation = K3DFloatMatrix(1, 1, 1);
        r.fpLocalScale = 1;
        r.pOwner = pOwner;
        r.nClassWord = ~0ull;
        m_records.push_back(r);
        return (int)m_records.size() - 1;
    }
    void AddContact(bool bSwept, const K3DFloatVector &p, const K3DFloatVector &n, int nRecord)
    {
        m_contacts.push_back(Contact{bSwept, p, n, nRecord});
    }

    bool GetBoundingSphere(K3DVector &vCenter, double &fpRadius) override
    {
        vCenter = K3DVector(0, 0, 0);
        fpRadius = 1e30;
        return true;
    }
    bool HitTestPoint(const K3DVector &, float, KovaraGL::K3DCollisionHitInfo &) override { return false; }
    bool HitTestSphere(const K3DVector &, float, KovaraGL::K3DCollisionHitInfo &hit) override
    {
        ++m_nSphereQueries;
        m_lastInclude = hit.nInclude;
        return Run(false, hit);
    }
    bool HitTestSweptSphere(const K3DVector &, const K3DVector &, float, KovaraGL::K3DCollisionHitInfo &hit) override
    {
        ++m_nSweptQueries;
        m_lastInclude = hit.nInclude;
        return Run(true, hit);
    }

    // Contacts are offered only while their record's class word shares a
    // bit with the query's include word, as a world filters.
    std::deque<KovaraGL::K3DCollisionMeshRecord> m_records;
    std::vector<Contact> m_contacts;
    int m_nSphereQueries = 0;
    int m_nSweptQueries = 0;
    uint64_t m_lastInclude = 0;

private:
    bool Run(bool bSwept, KovaraGL::K3DCollisionHitInfo &hit)
    {
        bool bHit = false;
        std::vector<bool> ended(m_records.size(), false);
        for (const Contact &c : m_contacts)
        {
            KovaraGL::K3DCollisionMeshRecord &r = m_records[(size_t)c.nRecord];
            if (c.bSwept != bSwept || ended[(size_t)c.nRecord] || (r.nClassWord & hit.nInclude) == 0)
                continue;
            const int32_t n = hit.CallFilter(c.vPoint, c.vNormal, &r, 0);
            if (n == 0)
                bHit = true;
            if (n == 2)
                ended[(size_t)c.nRecord] = true;
            if (n == 0 && !bSwept)
                return true;
        }
        return bHit;
    }
};

// A plane x = 20 facing -x that every bullet reaching it hits: a sphere
// query whose centre lies at or past it gets one contact at the plane (a
// swept query asks about its end), with a record of identity transform
// whose class word admits every query.
class PlaneCollider : public KovaraGL::K3DCollider
{
public:
    bool GetBoundingSphere(K3DVector &vCenter, double &fpRadius) override
    {
        vCenter = K3DVector(0, 0, 0);
        fpRadius = 1e30;
        return true;
    }
    bool HitTestPoint(const K3DVector &, float, KovaraGL::K3DCollisionHitInfo &) override { return false; }
    bool HitTestSphere(const K3DVector &c, float, KovaraGL::K3DCollisionHitInfo &hit) override
    {
        return c.x >= 20 &&
               hit.CallFilter(K3DFloatVector(20, (float)c.y, (float)c.z), K3DFloatVector(-1, 0, 0), Record(), 0) == 0;
    }
    bool HitTestSweptSphere(const K3DVector &, const K3DVector &e, float r, KovaraGL::K3DCollisionHitInfo &hit) override
    {
        return HitTestSphere(e, r, hit);
    }
    KovaraGL::K3DCollisionMeshRecord *Record()
    {
        std::memset(static_cast<void *>(&m_record), 0, sizeof(m_record));
        m_record.rotation = K3DFloatMatrix(1, 1, 1);
        m_record.nClassWord = ~0ull;
        return &m_record;
    }
    KovaraGL::K3DCollisionMeshRecord m_record;
};

} // namespace procedural_test
