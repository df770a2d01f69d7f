// What the readers of the scene's item and animation bodies share: a saving
// mapper that knows a few names (an item, a space, and an object of neither
// class), seeds made from configured objects, and the checks every body
// meets: any bytes end with 0 or 1; a seed reads with 0 and any shorter
// prefix of it with 1; the mapper's objects are never deleted; a body read
// with 0 is written again and reads back to the same bytes.
#pragma once

#include "fuzz_harness.h"
#include "object_bodies.h"

#include "threed/scene/k3d_scene.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace SceneFuzz {

using namespace KovaraGL;

// Counts its deletion, so that a deleted mapper object is seen.
template <class T> class Watched : public T
{
public:
    explicit Watched(int &nDeaths) : m_nDeaths(nDeaths) {}
    ~Watched() override { ++m_nDeaths; }
    int &m_nDeaths;
};

// One kind of body: its name and a maker of a fresh object.
struct Kind
{
    const char *pszName;
    std::function<KGLObject *()> make;
};

class BodyReader : public Fuzz::Reader
{
public:
    void SetUp() override
    {
        MakeMapper();
        m_pMapper->Attach();
    }
    void TearDown() override { KGLObjectSavingMapper::Detach(); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        MakeMapper();
        m_pMapper->Attach();
        AddSeeds(seeds);
        KGLObjectSavingMapper::Detach();
        for (const Fuzz::Seed &seed : seeds)
            m_seeds.push_back(seed.bytes);
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (input.empty())
            return;
        const Kind &kind = m_kinds[input[0] % m_kinds.size()];
        const Fuzz::Bytes body(input.begin() + 1, input.end());
        const int nDeathsBefore = m_nDeaths;
        {
            std::unique_ptr<KGLObject> pObject(kind.make());
            Fuzz::InputStream stream(body);
            const int nRead = pObject->LoadObject(&stream);
            check.Expect(nRead == 0 || nRead == 1, "result word");
            ExtraChecks(input[0] % m_kinds.size(), body, nRead, check);
            for (const Fuzz::Bytes &seed : m_seeds) {
                if (input == seed)
                    check.Expect(nRead == 0, "a seed body did not read");
                else if (input.size() < seed.size() && std::equal(input.begin(), input.end(), seed.begin()))
                    check.Expect(nRead == 1, "a short body read");
            }
            if (nRead == 0) {
                int nSaved = 0;
                const Fuzz::Bytes written = Fuzz::SavedBody(*pObject, nSaved);
                check.Expect(nSaved == 0, "a body read is not written");
                std::unique_ptr<KGLObject> pBack(kind.make());
                Fuzz::InputStream again(written);
                check.Expect(pBack->LoadObject(&again) == 0, "the written body does not read back");
                int nRewritten = 0;
                check.Expect(Fuzz::SavedBody(*pBack, nRewritten) == written, "the body changed in the round");
            }
        }
        check.Expect(m_nDeaths == nDeathsBefore, "a mapper's object was deleted");
    }

protected:
    // The seeds, made while the mapper is attached.
    virtual void AddSeeds(std::vector<Fuzz::Seed> &seeds) = 0;
    // Checks of one kind beyond the shared ones.
    virtual void ExtraChecks(size_t, const Fuzz::Bytes &, int, Fuzz::Check &) {}

    // A seed of kind i from the object's body.
    void AddSeed(std::vector<Fuzz::Seed> &seeds, uint8_t i, KGLObject &object, const char *pszWhat)
    {
        Fuzz::Bytes bytes = {i};
        const Fuzz::Bytes body = Fuzz::SavedBody(object);
        bytes.insert(bytes.end(), body.begin(), body.end());
        seeds.push_back(Fuzz::MakeSeed(pszWhat, bytes));
    }

    // The mapper and its objects live as long as the reader.
    void MakeMapper()
    {
        if (m_pMapper != nullptr)
            return;
        // The mapper is found through thread storage, which start-up makes;
        // the runner keeps it for the rest of the process.
        KSystem::Initialize();
        m_pMapper = std::make_unique<KGLObjectSavingMapper>();
        m_pSpace = std::make_unique<Watched<K3DScene::Space>>(m_nDeaths);
        m_pItem = std::make_unique<Watched<K3DScene::Item>>(m_nDeaths);
        m_pOther = std::make_unique<Watched<KGLObject>>(m_nDeaths);
        m_pMapper->RegisterObject(L"a", m_pSpace.get());
        m_pMapper->RegisterObject(L"b", m_pItem.get());
        m_pMapper->RegisterObject(L"x", m_pOther.get());
    }

    std::vector<Kind> m_kinds;
    int m_nDeaths = 0;
    std::unique_ptr<KGLObjectSavingMapper> m_pMapper;
    std::unique_ptr<Watched<K3DScene::Space>> m_pSpace;
    std::unique_ptr<Watched<K3DScene::Item>> m_pItem;
    std::unique_ptr<Watched<KGLObject>> m_pOther;
    std::vector<Fuzz::Bytes> m_seeds;
};

} // namespace SceneFuzz
