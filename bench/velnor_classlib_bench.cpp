// Script sprite timers through the listener adapter against direct calls of
// the same script method from C++, in the same run: 1000 timers of a script
// class whose onTimer adds to a counter, stepped for 100 frames on one
// sprite, against 1000 x 100 calls through CallMethodChecked with the same
// arguments made once.  The adapter pays for a context, a sprite wrapper and
// the arguments per event.  Prints "classlib/timer-adapter: ratio R (calls
// N)", R the adapter's time over the direct calls'.
//
// 10^6 script calls of Sprite.setPosition with changing values on one
// sprite against as many script calls of an empty native method with the
// same two arguments, in the same run, from a thread that holds the sprite
// tree's lock as the frame and event handlers do: the this check, the
// argument reads and the sprite's lock are the difference.  Prints
// "classlib/sprite-setposition: ratio R", R the setPosition loop's time over
// the empty one's.  A short pair of the same loops from a thread without the
// lock prints "classlib/sprite-setposition-unheld: ratio R": each call then
// takes and gives back the engine-wide Win32 mutex itself.
//
// Script calls of Matrix3D.transformVectors over 100,000 Vector3D4 (ten a
// run) against the same transform in a C++ loop of K3DPackedFloatMatrix over the
// same values, and 100,000 script calls of Vector3D.add against as many
// calls of an empty native method taking one Vector3D: the structure checks
// and argument reads over the bare call.  Prints
// "classlib/matrix-transform: R" and "classlib/vector-add-call: R".
//
// 10^5 frames of one RenderableSprite whose four hooks are script methods
// doing nothing (a frame step, a rectangle query, a missed hit test and a
// paint pass: one call of each hook), against the same frames of a plain
// sprite, in the same run.  Prints "classlib/renderable-hook: X us per hook,
// allocations per call A", X the difference per hook call and A the
// engine's value and heap allocations per hook call.
#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "bench/velnor_script_runner.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_sprite_listeners.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cstdio>
#include <string>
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

// A class whose one method takes two numbers and does nothing.
class BenchEmptyClass : public RGenericNativeObjectClass
{
public:
    explicit BenchEmptyClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, L"BenchEmpty") {}
    void DefineMembers(VNContext *pContext) override
    {
        static const ClassLib::MemberRow s_aMembers[] = {
            {ClassLib::memberConstructor, nullptr, nullptr, L"", &Construct, 0, 0, 0, nullptr},
            {ClassLib::memberProcedure, L"touch", nullptr, L"double x, double y", &Touch, 0, 0, 0, nullptr},
            {ClassLib::memberProcedure, L"take", nullptr, L"Vector3D v", &Touch, 0, 0, 0, nullptr},
            {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
        };
        ClassLib::MakeNativeTemplate(pContext, this);
        ClassLib::DefineMemberRows(pContext, this, s_aMembers);
    }
    bool IsNativeOfClass(NSLObject *) override { return false; }

private:
    static VNObject *Construct(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t) { return nullptr; }
    static VNObject *Touch(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t) { return nullptr; }
};

// The sprite lock is the engine-wide sharable mutex over a Win32 mutex.  A
// thread that does not hold it takes and releases the Win32 mutex on every
// setPosition, and under Wine each of the two is a round trip to the wine
// server (some 15 us on a quiet machine, 150 to 250 us on a loaded one): a
// million such calls a round ran for many minutes, so the run never reached
// the figures after this one.  The held loops pay for the lock's counted
// levels only; the unheld loops are kept short.
constexpr int kCalls = 1000000;
constexpr int kUnheldCalls = 2000;

const wchar_t c_wszCallLoops[] = LR"(
var g_sprite = new Sprite();
var g_empty = new BenchEmpty();
function positions(n) {
    for (var i = 0; i < n; i++)
        g_sprite.setPosition(i, n - i);
}
function empties(n) {
    for (var i = 0; i < n; i++)
        g_empty.touch(i, n - i);
}
)";

// The setPosition figure; false when the program does not run.
bool SetPositionRatio()
{
    VelnorBench::ScriptRunner runner(L"");
    VNContext *pContext = runner.m_pContext;
    runner.m_pMachine->RegisterClass(new BenchEmptyClass(pContext->FindClass(L"Class")));
    runner.m_pMachine->DefinePendingClasses();
    if (!runner.Run(c_wszCallLoops))
        return false;
    bool bRan = true;
    // The two loops of n calls each, timed; their ratio, or 0.
    const auto ratio = [&](int nCalls) {
        const std::wstring strCalls = std::to_wstring(nCalls);
        const double rPositions =
            BestOf(kRounds, [&] { bRan &= runner.Run((L"positions(" + strCalls + L");").c_str()); });
        const double rEmpties = BestOf(kRounds, [&] { bRan &= runner.Run((L"empties(" + strCalls + L");").c_str()); });
        return rEmpties > 0 ? rPositions / rEmpties : 0.0;
    };
    KSystem::KSharableMutex *pLock = KSystem::CreateGlobalMutex();
    pLock->Lock(-1);
    const double rHeld = ratio(kCalls);
    pLock->Unlock();
    const double rUnheld = ratio(kUnheldCalls);
    if (!bRan)
        return false;
    std::printf("classlib/sprite-setposition: ratio %.3f\n", rHeld);
    std::printf("classlib/sprite-setposition-unheld: ratio %.3f\n", rUnheld);
    return true;
}

constexpr int kVectors = 100000;

const wchar_t c_wszStructureLoops[] = LR"(
var g_src = new Vector3D4(100000);
var g_dst = new Vector3D4(100000);
var g_floats = new Float32Pointer(g_src);
for (var i = 0; i < 400000; i++)
    g_floats[i] = (i % 97) * 0.25 - 3;
var g_matrix = new Matrix3D(0.5, -1, 2, 1.5, 0.25, -0.75, 3, 1, -2);
var g_offset = new Vector3D(1, 2, 3);
var g_v = new Vector3D(0, 0, 0);
var g_step = new Vector3D(0.5, 0.25, 0.125);
var g_empty = new BenchEmpty();
function transform(n) {
    for (var i = 0; i < n; i++)
        g_matrix.transformVectors(g_dst, g_src, 100000, g_offset);
}
function adds(n) {
    for (var i = 0; i < n; i++)
        g_v.add(g_step);
}
function takes(n) {
    for (var i = 0; i < n; i++)
        g_empty.take(g_step);
}
)";

void PrintFigure(const char *pszName, double rRatio)
{
    std::printf("%s: %.3f\n", pszName, rRatio);
}

// The two structure figures; false when the program does not run.
bool StructureRatios()
{
    VelnorBench::ScriptRunner runner(L"");
    VNContext *pContext = runner.m_pContext;
    runner.m_pMachine->RegisterClass(new BenchEmptyClass(pContext->FindClass(L"Class")));
    runner.m_pMachine->DefinePendingClasses();
    if (!runner.Run(c_wszStructureLoops))
        return false;
    bool bRan = true;
    // Ten calls a run, so that the parse of the run's text is not measured.
    const double rScript = BestOf(kRounds * 3, [&] { bRan &= runner.Run(L"transform(10);"); });

    std::vector<K3DFloatVector4> src(kVectors), dst(kVectors);
    for (int i = 0; i < 4 * kVectors; i++)
        (&src[i / 4].x)[i % 4] = (float)((i % 97) * 0.25 - 3);
    const K3DPackedFloatMatrix m(0.5f, -1, 2, 1.5f, 0.25f, -0.75f, 3, 1, -2);
    const K3DFloatVector vOffset(1, 2, 3);
    const double rEngine = BestOf(kRounds * 3, [&] {
        for (int nCall = 0; nCall < 10; nCall++)
        {
            for (int i = 0; i < kVectors; i++)
            {
                K3DFloatVector v(src[i].x, src[i].y, src[i].z);
                m.TransformVector(v);
                dst[i] = K3DFloatVector4(v.x + vOffset.x, v.y + vOffset.y, v.z + vOffset.z, src[i].w);
            }
        }
    });
    const std::wstring strCalls = std::to_wstring(kVectors);
    const double rAdds = BestOf(kRounds, [&] { bRan &= runner.Run((L"adds(" + strCalls + L");").c_str()); });
    const double rTakes = BestOf(kRounds, [&] { bRan &= runner.Run((L"takes(" + strCalls + L");").c_str()); });
    if (!bRan)
        return false;
    PrintFigure("classlib/matrix-transform", rEngine > 0 ? rScript / rEngine : 0.0);
    PrintFigure("classlib/vector-add-call", rTakes > 0 ? rAdds / rTakes : 0.0);
    return true;
}

// A 65 536-vertex, 131 072-triangle mesh filled through the views of
// allocatePrimitiveBuffer and added, against the same through the engine
// calls.  The loops over the views are a typed function compiled on to x86
// code; the calls around them stay interpreted (the compiler leaves a new
// of a nested class such as VertexBuffer.PrimitiveBuffer to the
// interpreter).
const wchar_t c_wszPrimitiveFill[] = LR"(
void fillViews(Vector3D4 v, Uint32Pointer ix, int nVertices, int nIndices) {
    for (int i = 0; i < nVertices; i++) {
        v[i].x = i % 256;
        v[i].y = i / 256;
        v[i].z = 0.0;
    }
    for (int i = 0; i < nIndices; i++)
        ix[i] = (i / 3 + i % 3) % nVertices;
}
function fill(nVertices, nIndices) {
    var vb = new VertexBuffer();
    var pb = new VertexBuffer.PrimitiveBuffer();
    vb.allocatePrimitiveBuffer(pb, RenderBuffer.primitiveTriangle, nIndices, nVertices);
    fillViews(pb.pvVertex, pb.pIndexedList, nVertices, nIndices);
    return vb.addPrimitiveBuffer(null, 0, RenderBuffer.primitiveTriangle, pb, nIndices, nVertices);
}
)";

constexpr uint32_t kFillVertices = 65536;
constexpr uint32_t kFillIndices = 3 * 131072;

bool PrimitiveFillFigure()
{
    VelnorBench::ScriptRunner runner(c_wszPrimitiveFill, true);
    if (!runner.m_bDefined)
        return false;
    {
        Velnor::VNObject *pMember = runner.m_pMachine->GetMember(runner.m_pContext, L"fillViews");
        Velnor::VNFunctionObject *pFunction =
            pMember != nullptr ? KSystem::TypedCast<Velnor::VNFunctionObject>(pMember->Dereference()) : nullptr;
        if (pFunction == nullptr || pFunction->GetPrototypeAt(0)->m_nEntryAddress == ~0ull)
            std::printf("classlib-primitive-fill: the fill loops stay interpreted\n");
        runner.m_pContext->ReleaseObject(pMember);
    }
    bool bRan = true;
    const std::wstring strCall =
        L"if (!fill(" + std::to_wstring(kFillVertices) + L", " + std::to_wstring(kFillIndices) + L")) throw 1;";
    const double rScript = BestOf(kRounds, [&] { bRan &= runner.Run(strCall.c_str()); });
    const double rNative = BestOf(kRounds, [&] {
        KovaraGL::K3DVertexBuffer vb;
        KovaraGL::K3DVertexBufferInterface::PrimitiveBuffer buffer{};
        if (vb.AllocatePrimitiveBuffer(buffer, 4, kFillIndices, kFillVertices) != 0)
            return;
        for (uint32_t i = 0; i < kFillVertices; i++)
            buffer.pvVertex[i] = K3DFloatVector4((float)(i % 256), (float)(i / 256.0), 0.0f, 0.0f);
        for (uint32_t i = 0; i < kFillIndices; i++)
            buffer.pIndexedList[i] = (uint32_t)((i / 3.0 + i % 3)) % kFillVertices;
        vb.AddPrimitiveBuffer(nullptr, 0, 4, buffer, kFillIndices, kFillVertices);
    });
    if (!bRan)
        return false;
    PrintFigure("classlib-primitive-fill/native-fill", rNative > 0 ? rScript / rNative : 0.0);
    return true;
}

constexpr int kHookFrames = 100000;

const wchar_t c_wszHooks[] = LR"(
class Hooks extends RenderableSprite {
    void onTimer(int ms) {
    }
    boolean getRenderRect(Rect rect) {
        return false;
    }
    boolean isHitTest(double x, double y) {
        return false;
    }
    void onRender(RenderContext render, int view) {
    }
}
)";

// Counts the engine's heap allocations while the hook frames run.
volatile uint32_t g_nHeapAllocations = 0;
void *(*g_pfnPreviousMalloc)(size_t) = nullptr;
void *CountingMalloc(size_t nSize)
{
    g_nHeapAllocations = g_nHeapAllocations + 1;
    return g_pfnPreviousMalloc(nSize);
}

// The frames of one sprite: step, rectangle, a missed hit, a paint pass.
double HookFrames(KovaraGL::KGLSprite *pSprite, kglx_test::SpriteTestRenderer &renderer)
{
    KovaraGL::KGLSpriteRect rect{0, 0, -1, -1};
    const double rStart = Now();
    for (int i = 0; i < kHookFrames; i++)
    {
        pSprite->UpdateFrame(16);
        pSprite->GetSpriteRect(&rect);
        pSprite->IsHitPoint(-5.0, -5.0);
        pSprite->Paint(&renderer, nullptr, -1);
    }
    return Now() - rStart;
}

// The renderable-hook figure; false when the program does not run.
bool RenderableHookFigure()
{
    VelnorBench::ScriptRunner runner(c_wszHooks);
    VNContext *pContext = runner.m_pContext;
    VNObject *pHooks = runner.m_bDefined ? pContext->NewInstanceByName(L"Hooks") : nullptr;
    auto *pRenderable = KSystem::TypedCast<KovaraGL::KGLSprite>(VNNativeObject::GetNativeObject(pHooks));
    KovaraGL::KGLImage target;
    if (pRenderable == nullptr || target.CreateImage(16, 16, KovaraGL::formatARGB, 32, 0, 1, 0) != 0)
        return false;
    kglx_test::SpriteTestRenderer renderer;
    renderer.AttachTargetImage(&target, nullptr, nullptr);
    KovaraGL::KGLSprite plain;
    HookFrames(pRenderable, renderer);
    g_pfnPreviousMalloc = nsl_stub_malloc;
    nsl_stub_malloc = &CountingMalloc;
    const uint32_t nBefore = g_nHeapAllocations + VNObject::GetAllocationCount();
    const double rHooks = HookFrames(pRenderable, renderer);
    const uint32_t nAllocations = g_nHeapAllocations + VNObject::GetAllocationCount() - nBefore;
    nsl_stub_malloc = g_pfnPreviousMalloc;
    const double rPlain = HookFrames(&plain, renderer);
    renderer.DetachTargetImage();
    const double rCalls = 4.0 * kHookFrames;
    std::printf("classlib/renderable-hook: %.3f us per hook, allocations per call %.2f\n",
                (rHooks - rPlain) * 1e6 / rCalls, (double)nAllocations / rCalls);
    pContext->ReleaseObject(pHooks);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // The processor's features as a program's start-up enables them: the
    // JIT picks its SSE2 assembler from them, as it does in the engine.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    vnInstallClassLibraryHook();
    // "primitive-fill" alone runs that figure only (the others take minutes
    // on a loaded machine).
    if (argc == 2 && std::string(argv[1]) == "primitive-fill")
    {
        if (PrimitiveFillFigure())
            return 0;
        std::printf("classlib-primitive-fill/native-fill: the fill program did not run\n");
        return 1;
    }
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
    if (!StructureRatios())
    {
        std::printf("classlib/matrix-transform: the structure loops did not run\n");
        return 1;
    }
    if (!SetPositionRatio())
    {
        std::printf("classlib/sprite-setposition: the call loops did not run\n");
        return 1;
    }
    if (!RenderableHookFigure())
    {
        std::printf("classlib/renderable-hook: the hook class did not run\n");
        return 1;
    }
    if (!PrimitiveFillFigure())
    {
        std::printf("classlib-primitive-fill/native-fill: the fill program did not run\n");
        return 1;
    }
    return 0;
}
