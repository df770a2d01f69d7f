// The reference run of batteries and bullet items: an "odd_x_way" and a
// "3d_random" battery shooting toward the plane collider's x = 20 into item
// "a" (hit tests on, a track of 4), a "cone_3d_random" battery and a
// "1way_beam" battery whose direction turns every frame into item "b"
// (directed beams), all at the origin, the manager's generator set to the
// seed.  A frame sets the beam battery's direction, updates the four
// batteries, then steps both items by 16 ms against the plane.
#pragma once

#include "scripted_collider.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/procedural/k3d_battery_item.h"
#include "threed/procedural/k3d_bullet_item.h"

#include <cmath>
#include <string>

namespace procedural_test {

class BulletRun
{
public:
    typedef KovaraGL::K3DSceneComposer SC;
    struct Gun
    {
        const wchar_t *pwszTarget;
        const wchar_t *pwszPattern;
        int32_t n;
        uint32_t nInterval;
    };
    enum
    {
        gunCount = 4,
        beamGun = 3,
    };
    static const Gun *Guns()
    {
        static const Gun s_guns[gunCount] = {{L"a", L"odd_x_way", 5, 7},
                                             {L"a", L"3d_random", 4, 5},
                                             {L"b", L"cone_3d_random", 3, 11},
                                             {L"b", L"1way_beam", 1, 30}};
        return s_guns;
    }

    explicit BulletRun(uint32_t nSeed)
    {
        info.SetFrameRate(60, 1);
        shots[0] = new KovaraGL::K3DBulletItemSerializer;
        shots[1] = new KovaraGL::K3DBulletItemSerializer;
        comp.AddChild(&comp, shots[0], L"a");
        comp.AddChild(&comp, shots[1], L"b");
        shots[0]->SetParameterBool(KovaraGL::K3DBulletItemSerializer::paramEnableCollider, true);
        shots[0]->SetParameterInteger(KovaraGL::K3DBulletItemSerializer::paramMaxTrackCount, 4);
        shots[1]->SetParameterBool(KovaraGL::K3DBulletItemSerializer::paramEnableDirection, true);
        for (int i = 0; i < gunCount; ++i)
        {
            KovaraGL::K3DBatteryItemSerializer *p = guns[i] = new KovaraGL::K3DBatteryItemSerializer;
            comp.AddChild(&comp, p, (std::wstring(L"gun") + std::to_wstring(i)).c_str());
            p->SetParameterString(p->paramBulletItem, Guns()[i].pwszTarget);
            p->SetParameterString(p->paramScatterType, Guns()[i].pwszPattern);
            p->SetParameterInteger(p->paramFireCount, Guns()[i].n);
            p->SetParameterInteger(p->paramInterval, (int32_t)Guns()[i].nInterval);
            p->SetParameterVector(p->paramSubDirection, K3DVector(0, 1, 0));
            // The first two shoot toward the plane their bullets stop at.
            if (i < 2)
            {
                p->SetParameterVector(p->paramDirection, K3DVector(1, 0, 0.2));
                p->SetParameterReal(p->paramSpeed, 30);
            }
        }
        manager.GetRandomGenerator().SetState(nSeed);
    }

    // One frame; answers the beam battery's direction of this frame.
    K3DVector Step(int nFrame)
    {
        const double a = nFrame * 0.01;
        const K3DVector d(std::sin(a), 0, std::cos(a));
        guns[beamGun]->SetParameterVector(guns[beamGun]->paramDirection, d);
        for (KovaraGL::K3DBatteryItemSerializer *p : guns)
            p->Update(nullptr, 16);
        for (KovaraGL::K3DBulletItemSerializer *p : shots)
            p->KovaraGL::K3DBulletItemInterface::Update(&collider, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 0.016f);
        return d;
    }

    KovaraGL::K3DCompositionManager manager;
    SC composer{&manager};
    SC::CompositionInfo info;
    SC::Composition comp{&composer, &info, nullptr, 0};
    KovaraGL::K3DBulletItemSerializer *shots[2];
    KovaraGL::K3DBatteryItemSerializer *guns[gunCount];
    PlaneCollider collider;
};

} // namespace procedural_test
