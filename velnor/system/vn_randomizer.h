// Velnor::VNRondomizer, the value of the script class Randomizer: one
// engine linear congruential generator, seeded from the clock or from a
// script's integer; and Velnor::VNRandomizerClass, its class object.
#pragma once

#include "codec/kcl_randomizer.h"
#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNRondomizer : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNRondomizer)

public:
    // State 1, then seeded from the clock.
    explicit VNRondomizer(VNClass *pClass);
    virtual ~VNRondomizer();
    // A new generator of the class seeded afresh from the clock: the state
    // is not copied.
    VNObject *CloneDeep(VNContext *pContext) override;

    KovaraCL::KCLRandomizer m_randomizer;
};

class NSL_EXPORT VNRandomizerClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNRandomizerClass)

public:
    explicit VNRandomizerClass(VNClass *pMetaclass);
    virtual ~VNRandomizerClass();
    void DefineMembers(VNContext *pContext) override;
};

} // namespace Velnor
