// Readers of the scene graph's saved bodies: items, spaces and timers
// (KovaraGL::K3DScene::Item / Space / Timer::LoadObject), with a saving
// mapper that knows a few names (a space, an item, a timer that is not
// owned, and an object of none of these classes).  Any bytes end with 0 or
// 1; a truncated seed answers 1; the mapper's objects are never deleted;
// a body read with 0 is written again and reads back to the same bytes.
#include "fuzz_harness.h"
#include "object_bodies.h"
#include "scene_body_reader.h"

#include "threed/scene/k3d_scene.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <memory>

using namespace KovaraGL;

namespace {

using Fuzz::InputStream;

// Turns each input into a kind byte and a body, loads the body into a new object of that kind and
// checks the outcome. MakeSeeds builds one valid input for each kind and keeps copies, against
// which Read judges whole and shortened seeds. References in a body are resolved by name through
// the attached mapper, so it has to be attached both while seeds are saved and while inputs are
// read. MakeSeeds detaches it at its end, and SetUp attaches it again. A shared death counter
// shows whether a load or a destructor deleted one of the mapper's objects.
enum
{
    bodyItem,
    bodySpace,
    bodyTimer,
};

// Folds any byte onto a kind, so a mutated first byte still selects a class: 4 gives 1, a space,
// and 255 gives 0, an item.
int KindOf(uint8_t nKind)
{
    return nKind % 3;
}

// The caller owns the result. KindOf yields only 0 to 2, so the default case stands for items
// alone.
KGLObject *NewBody(uint8_t nKind)
{
    switch (KindOf(nKind)) {
    case bodySpace:
        return new K3DScene::Space;
    case bodyTimer:
        return new K3DScene::Timer;
    default:
        return new K3DScene::Item;
    }
}

using SceneFuzz::Watched;

class SceneBodyReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "scene bodies"; }
    uint32_t SeedNumber() const override { return 0x5CE0; }
    void SetUp() override
    {
        MakeMapper();
        m_pMapper->Attach();
    }
    void TearDown() override { KGLObjectSavingMapper::Detach(); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Seeds may be asked for before SetUp has run, so the mapper is made here too if it does
        // not exist yet.
        MakeMapper();
        m_pMapper->Attach();
        int nResult = 0;
        K3DScene::Item item;
        item.SetLocalPosition(K3DVector(1, 2, 3));
        item.SetRenderClass(11);
        item.ModifyFlags(0x606, 0);
        item.SetTransparency(40);
        // The kind byte leads the seed, as Read takes it off again before loading.
        Fuzz::Bytes itemBody = {bodyItem};
        const Fuzz::Bytes a = Fuzz::SavedBody(item, nResult);
        itemBody.insert(itemBody.end(), a.begin(), a.end());

        K3DScene::Space space;
        space.AddSpace(m_pSpace.get());
        space.AddItem(m_pItem.get());
        space.AddAnimation(m_pTimer.get());
        const float values[4] = {1, 2, 3, 4};
        space.SetUniform(L"tint", K3DCustomShader::typeVec4, values, 1);
        space.SetUniform(L"map", K3DCustomShader::typeSampler, values, 1);
        space.SetLayerTransparency(0.5f);
        Fuzz::Bytes spaceBody = {bodySpace};
        const Fuzz::Bytes b = Fuzz::SavedBody(space, nResult);
        spaceBody.insert(spaceBody.end(), b.begin(), b.end());
        // Only after the body is saved may the space be emptied. The reader's own objects outlive
        // this local space, which should hold no links to them when it is destroyed.
        space.RemoveAllSpaces();
        space.RemoveAllItems();
        space.RemoveAllAnimations();

        K3DScene::Timer timer;
        Fuzz::Bytes timerBody = {bodyTimer};
        const Fuzz::Bytes c = Fuzz::SavedBody(timer, nResult);
        timerBody.insert(timerBody.end(), c.begin(), c.end());

        KGLObjectSavingMapper::Detach();
        seeds.push_back(Fuzz::MakeSeed("item", itemBody));
        seeds.push_back(Fuzz::MakeSeed("space with references and uniforms", spaceBody));
        seeds.push_back(Fuzz::MakeSeed("timer", timerBody));
        // Copies keep the kind byte, because Read compares them with entire inputs.
        for (const Fuzz::Seed &seed : seeds)
            m_seeds.push_back(seed.bytes);
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Without a first byte there is no kind to pick, and the lines below read input[0].
        if (input.empty())
            return;
        const Fuzz::Bytes body(input.begin() + 1, input.end());
        // Taken before the inner scope, whose end destroys the loaded objects. The comparison
        // after it therefore also catches deletions made by their destructors.
        const int nDeathsBefore = m_nDeaths;
        {
            std::unique_ptr<KGLObject> pObject(NewBody(input[0]));
            InputStream stream(body);
            const int nRead = pObject->LoadObject(&stream);
            check.Expect(nRead == 0 || nRead == 1, "result word");
            for (const Fuzz::Bytes &seed : m_seeds) {
                // Equality must be tested before the prefix case. Seeds start with different kind
                // bytes, so an input can match or shorten only one of them, and the two
                // expectations never clash.
                if (input == seed)
                    check.Expect(nRead == 0, "a seed body did not read");
                else if (input.size() < seed.size() && std::equal(input.begin(), input.end(), seed.begin()))
                    check.Expect(nRead == 1, "a short body read");
            }
            if (nRead == 0) {
                int nSaved = 0;
                // The round trip compares two written bodies, not the input, so an accepted input
                // may differ from what saving produces.
                const Fuzz::Bytes written = Fuzz::SavedBody(*pObject, nSaved);
                check.Expect(nSaved == 0, "a body read is not written");
                std::unique_ptr<KGLObject> pBack(NewBody(input[0]));
                InputStream again(written);
                check.Expect(pBack->LoadObject(&again) == 0, "the written body does not read back");
                int nRewritten = 0;
                check.Expect(Fuzz::SavedBody(*pBack, nRewritten) == written, "the body changed in the round");
            }
        }
        check.Expect(m_nDeaths == nDeathsBefore, "a mapper's object was deleted");
    }

private:
    // The mapper and its objects live as long as the reader.
    void MakeMapper()
    {
        // SetUp and MakeSeeds both come here; a second pass must not replace objects whose
        // addresses are already registered.
        if (m_pMapper != nullptr)
            return;
        // The mapper is found through thread storage, which start-up makes;
        // the runner keeps it for the rest of the process.
        KSystem::Initialize();
        m_pMapper = std::make_unique<KGLObjectSavingMapper>();
        m_pSpace = std::make_unique<Watched<K3DScene::Space>>(m_nDeaths);
        m_pItem = std::make_unique<Watched<K3DScene::Item>>(m_nDeaths);
        m_pTimer = std::make_unique<Watched<K3DScene::Timer>>(m_nDeaths);
        // The unique_ptr is this timer's owner. If a space that loaded it as an animation deleted
        // it as well, it would be freed twice.
        m_pTimer->SetOwned(false);
        // Lets a body name an object that exists but has the wrong class for the reference.
        m_pOther = std::make_unique<Watched<KGLObject>>(m_nDeaths);
        m_pMapper->RegisterObject(L"a", m_pSpace.get());
        m_pMapper->RegisterObject(L"b", m_pItem.get());
        m_pMapper->RegisterObject(L"t", m_pTimer.get());
        m_pMapper->RegisterObject(L"x", m_pOther.get());
    }

    // Declared ahead of the watched objects, so it is destroyed after them and is still there when
    // their destructors count.
    int m_nDeaths = 0;
    std::unique_ptr<KGLObjectSavingMapper> m_pMapper;
    std::unique_ptr<Watched<K3DScene::Space>> m_pSpace;
    std::unique_ptr<Watched<K3DScene::Item>> m_pItem;
    std::unique_ptr<Watched<K3DScene::Timer>> m_pTimer;
    std::unique_ptr<Watched<KGLObject>> m_pOther;
    std::vector<Fuzz::Bytes> m_seeds;
};

Fuzz::Registration<SceneBodyReader> s_sceneBodies;

} // namespace
