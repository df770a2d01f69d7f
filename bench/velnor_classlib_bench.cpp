// Script sprite timers through the listener adapter against direct calls of
// the same script method from C++, in the same run: 1000 timers of a script
// class whose onTimer adds to a counter, stepped for 100 frames on one
// sprite, against 1000 x 100 calls through CallMethodChecked with the same
// arguments made once.  The adapter pays for a context, a sprite wrapper and
// the arguments per event.  Prints "classlib/timer-adapter: ratio R (calls
// N)", R the adapter's time over the direct calls'.
#include "bench/bench_timing.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_sprite_listeners.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

#include <cstdio>
#include <vector>

namespace {

using namespace Velnor;

constexpr int kTimers = 1000;
constexpr int kFrames = 100;
constexpr int kRounds = 3;

// Until the library has its Sprite class, a class over any engine sprite,
// so that the adapter's wrapper is made as it will be.
class BenchSpriteClass : public RGenericNativeObjectClass
{
public:
    explicit BenchSpriteClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, L"Sprite") {}
    void DefineMembers(VNContext *pContext) override { ClassLib::MakeNativeTemplate(pContext, this); }
    bool IsNativeOfClass(NSLObject *pObject) override
    {
        return KSystem::TypedCast<KovaraGL::KGLSprite>(pObject) != nullptr;
    }
};

const wchar_t c_wszScript[] = LR"(
class Tick extends SpriteTimer {
    var m_nTicks = 0;
    boolean onTimer(Sprite sprite, int msecPast) {
        m_nTicks++;
        return false;
    }
}
)";

// The calls the timers counted.
int64_t Ticks(VNContext *pContext, const std::vector<VNObject *> &timers)
{
    int64_t n = 0;
    for (VNObject *pTimer : timers)
        n += pTimer->Dereference()->GetIntegerMember(pContext, L"m_nTicks", 0);
    return n;
}

} // namespace

int main()
{
    vnInstallClassLibraryHook();
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    VNContext *pSetUp = new VNContext(pMachine);
    if (pMachine->FindClass(L"Sprite") == nullptr)
    {
        pMachine->RegisterClass(new BenchSpriteClass(pSetUp->FindClass(L"Class")));
        pMachine->DefinePendingClasses();
    }
    VNContext *pContext = new VNContext(pMachine);
    KSystem::KParserErrorTracer tracer;
    pMachine->ParseScript(pContext, c_wszScript, L"bench.vn");

    KovaraGL::KGLSprite sprite;
    std::vector<VNObject *> timers;
    for (int i = 0; i < kTimers; i++)
    {
        VNObject *pTimer = pContext->NewInstanceByName(L"Tick");
        KovaraGL::KGLSpriteTimer *pEngine =
            KSystem::TypedCast<KovaraGL::KGLSpriteTimer>(pTimer != nullptr ? pTimer->Dereference() : nullptr);
        if (pEngine == nullptr)
        {
            std::printf("classlib/timer-adapter: the script timer class is missing\n");
            return 1;
        }
        timers.push_back(pTimer);
        sprite.AttachTimer(pEngine);
    }

    const int64_t nBefore = Ticks(pContext, timers);
    const double rAdapter = BestOf(kRounds, [&] {
        for (int nFrame = 0; nFrame < kFrames; nFrame++)
            sprite.UpdateFrame(16);
    });
    const int64_t nAdapterCalls = (Ticks(pContext, timers) - nBefore) / kRounds;

    VNObject *apArguments[] = {ClassLib::WrapSprite(pContext, &sprite, false),
                               pContext->NewInteger(16, VNInteger::kindInt64)};
    const int64_t nDirectBefore = Ticks(pContext, timers);
    const double rDirect = BestOf(kRounds, [&] {
        for (int nFrame = 0; nFrame < kFrames; nFrame++)
        {
            for (VNObject *pTimer : timers)
                pContext->ReleaseObject(pContext->CallMethodChecked(pTimer, L"onTimer", apArguments, 2, 0));
        }
    });
    const int64_t nDirectCalls = (Ticks(pContext, timers) - nDirectBefore) / kRounds;
    if (nAdapterCalls != nDirectCalls || nDirectCalls != (int64_t)kTimers * kFrames)
    {
        std::printf("classlib/timer-adapter: calls differ (adapter %lld, direct %lld)\n", (long long)nAdapterCalls,
                    (long long)nDirectCalls);
        return 1;
    }
    std::printf("classlib/timer-adapter: ratio %.3f (calls %lld)\n", rDirect > 0 ? rAdapter / rDirect : 0.0,
                (long long)nDirectCalls);

    for (VNObject *pArgument : apArguments)
        pContext->ReleaseObject(pArgument);
    sprite.RemoveAllTimers();
    for (VNObject *pTimer : timers)
        pContext->ReleaseObject(pTimer);
    delete pContext;
    delete pSetUp;
    pMachine->ClearClasses();
    VNObject::Release(pMachine);
    return 0;
}
