/*
 * Builds the script class TestEngineObject over a counted engine object and defines free natives
 * that let a test program make images, read pixels and delete engine objects. SetUpTestNatives is
 * the entry: it registers the class, completes its definition, adds the free natives and then
 * calls the set-up functions of the other groups. Script calls reach the bodies through the member
 * table or the machine's natives, and the bodies find their engine object through the script
 * object. Deletions are counted in one process-wide counter, while detach and release notices go
 * to the program's log, so a program can check ownership from both sides.
 */
#include "classlib_test_natives.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "script_fixture.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_native_object_class.h"

NSL_IMPLEMENT_RUNTIME_CLASS(ClassLibTest::TestEngine, KSystem::KObject, Velnor::VNNativeObject::ObjectListener)

namespace ClassLibTest {

using namespace Velnor;

// Atomic, so that no deletion is lost when destructors run on several threads. It is not set back
// between machines, so a test should compare the count before and after.
std::atomic<int> TestEngine::s_nDeleted{0};

namespace {

// The class registration, the member table and the lookups of the engine object share this name
// and have to agree on it.
const wchar_t c_wszClass[] = L"TestEngineObject";

void Log(const wchar_t *pwszText)
{
    VelnorTest::PrintLog::Instance().Append(pwszText);
}

VNObject *Construct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszClass);
    // The cast picks the KObject base, as TestEngine also derives from the listener. When there is
    // no object to construct, no engine object is made, so none is left without an owner.
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KSystem::KObject *>(new TestEngine()));
    return nullptr;
}

VNObject *Ping(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // Finding the engine object is the whole test: 42 comes back only when the script object still
    // has one, otherwise the method ends without a value.
    if (ClassLib::GetThisObject<TestEngine>(pContext, pThis, c_wszClass) == nullptr)
        return nullptr;
    return pContext->NewInteger(42, VNInteger::kindInt64);
}

// A second script object over the same engine object, not owning it.
VNObject *Borrow(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    TestEngine *pEngine = ClassLib::GetThisObject<TestEngine>(pContext, pThis, c_wszClass);
    return pEngine != nullptr ? ClassLib::WrapObject(pContext, c_wszClass, pEngine) : nullptr;
}

// Two errors in one native: the second is dropped.
VNObject *RaiseTwice(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // Raising an error does not leave the native; control returns here and the second call runs as
    // well.
    ClassLib::RaiseArgumentNull(pContext, c_wszClass, L"raiseTwice");
    ClassLib::RaiseArgumentMismatch(pContext, c_wszClass, L"raiseTwice", L"Sprite");
    return nullptr;
}

// A deep clone of the class's template, on which no constructor ran.
VNObject *Uninitialised(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    VNClass *pClass = pContext->FindClass(c_wszClass);
    // The template is the instance made when the class defined its members, and the clone is taken
    // from it directly, so Construct is never reached and no engine object is attached.
    VNObject *pTemplate = pClass != nullptr ? pClass->GetPrototypeInstance() : nullptr;
    return pTemplate != nullptr ? pTemplate->CloneDeep(pContext) : nullptr;
}

// An engine object that the engine keeps, handed to the script without
// ownership (engineDelete deletes it).
VNObject *EngineOwned(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return ClassLib::WrapObject(pContext, c_wszClass, new TestEngine());
}

// The argument as passed, or the parameter text's default when left out.
VNObject *Defaulted(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    if (ClassLib::GetThisObject<TestEngine>(pContext, pThis, c_wszClass) == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // The fallback 7 repeats the default in the member row "int n = 7"; change both together, or
    // the result will depend on which one supplies the value.
    return pContext->NewInteger(args.GetIntegerAt(0, 7), VNInteger::kindInt64);
}

// Nothing: the bare cost of a native call.
VNObject *Empty(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return nullptr;
}

// Describes the class to DefineMemberRows, which receives no row count, so the memberEnd row has
// to stay last. The row "unparsed" has a parameter text that is not a valid parameter list, while
// its body is the same as that of "ping".
const ClassLib::MemberRow s_aMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &Construct, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"ping", L"int", L"", &Ping, 32, 0, 0, nullptr},
    {ClassLib::memberMethod, L"borrow", c_wszClass, L"", &Borrow, 32, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"raiseTwice", nullptr, L"", &RaiseTwice, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"defaulted", L"int", L"int n = 7", &Defaulted, 32, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"empty", nullptr, L"Vector3D v", &Empty, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"unparsed", L"int", L"int int ) (", &Ping, 0, 0, 0, nullptr},
    {ClassLib::memberStatic, L"uninitialised", c_wszClass, L"", &Uninitialised, 0, 0, 0, nullptr},
    {ClassLib::memberStatic, L"engineOwned", c_wszClass, L"", &EngineOwned, 0, 0, 0, nullptr},
    {ClassLib::memberInteger, L"answer", nullptr, nullptr, nullptr, 0, 42, 0, nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// Connects the member table to the machine: the template is made first, then the rows are defined
// on the class.
class TestEngineObjectClass : public RGenericNativeObjectClass
{
public:
    explicit TestEngineObjectClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszClass) {}
    void DefineMembers(VNContext *pContext) override
    {
        ClassLib::MakeNativeTemplate(pContext, this);
        ClassLib::DefineMemberRows(pContext, this, s_aMembers);
    }
    // Decides by the runtime class of the engine object, so an object of another engine class is
    // not taken for a TestEngine.
    bool IsNativeOfClass(NSLObject *pObject) override { return KSystem::TypedCast<TestEngine>(pObject) != nullptr; }
};

// Deletes the engine object (a test engine object or a sprite) behind the
// script's back: only one the script does not own (the engine's own objects
// are the ones it deletes).
VNObject *EngineDelete(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(args.GetObjectAt(0));
    // A smart object is one the script owns and will delete itself; deleting it here too would
    // free it twice, so the answer is false and nothing happens.
    if (pNative == nullptr || pNative->IsSmartObject())
        return pContext->NewBoolean(false);
    KSystem::KObject *pObject = pNative->GetObject();
    // Each kind is deleted through its own type, and an object of neither kind is left alone and
    // answered with false.
    if (TestEngine *pEngine = KSystem::TypedCast<TestEngine>(pObject))
        delete pEngine;
    else if (KovaraGL::KGLSprite *pSprite = KSystem::TypedCast<KovaraGL::KGLSprite>(pObject))
        delete pSprite;
    else
        return pContext->NewBoolean(false);
    return pContext->NewBoolean(true);
}

VNObject *DeletedCount(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewInteger(TestEngine::s_nDeleted.load(), VNInteger::kindInt64);
}

// A new w x h image of 32-bit ARGB pixels filled with one colour, owned by
// its script Image; null when the image cannot be made.
VNObject *TestImage(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // The new image is handed over with the call: NewFilledImage either gives it to a script
    // object or deletes it.
    return NewFilledImage(pContext, new KovaraGL::KGLImage(), VNContext::KArgList(ppArguments, nArguments));
}

// The colour of one pixel of a script Image; -1 when it cannot be read.
VNObject *PixelAt(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KovaraGL::KGLImageObject *pImage = VNImageClass::GetImageObject(args.GetObjectAt(0));
    uint32_t argb = 0;
    if (pImage == nullptr ||
        pImage->GetPixelColor(&argb, (uint32_t)args.GetIntegerAt(1, 0), (uint32_t)args.GetIntegerAt(2, 0)) != 0)
        return pContext->NewInteger(-1, VNInteger::kindInt64);
    // Returned as a 64-bit integer so that a colour cannot be mistaken for the failure value:
    // opaque white is 4294967295, not -1.
    return pContext->NewInteger(argb, VNInteger::kindInt64);
}

// A new engine audio player with nothing open, owned by its script object.
VNObject *NewTestAudioPlayer(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return ClassLib::WrapOwnedObject(pContext, L"AudioPlayer", new KovaraGL::KGLAudioPlayer());
}

} // namespace

// One tracer serves all rows of the table. The strings are passed on as they stand, so the rows
// here are static tables.
void DefineTestNatives(VNVirtualMachine *pMachine, VNContext *pContext, const TestNativeRow *pRows, size_t nRows)
{
    KSystem::KParserErrorTracer tracer;
    for (size_t i = 0; i < nRows; i++)
        pMachine->DefineNativeFunction(pContext, &tracer, pRows[i].m_pwszName, pRows[i].m_pwszReturnType,
                                       pRows[i].m_pwszParameters, pRows[i].m_pfnNative);
}

VNObject *NewFilledImage(VNContext *pContext, KovaraGL::KGLImage *pImage, const VNContext::KArgList &args)
{
    // The script passes the colour as a signed int, and the cast keeps its bits: -65536 becomes
    // 0xFFFF0000, opaque red.
    const uint32_t argb = (uint32_t)args.GetIntegerAt(2, 0);
    // Creation comes first, and a failure there skips the fill. Until NewImageObject is called
    // this function owns the image, so the failure branch has to delete it; the caller must not
    // use the pointer after either outcome.
    if (pImage->CreateImage(args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0), 0x4000001, 32, 0, 1, 0) != 0 ||
        pImage->FillImage(&argb, nullptr) != 0)
    {
        delete pImage;
        return nullptr;
    }
    return VNImageClass::NewImageObject(pContext, pImage);
}

TestEngine::~TestEngine()
{
    s_nDeleted++;
}

// Writes a fixed line to the log, so a test can see whether this notice or the release one came,
// and in what order with the program's own output.
void TestEngine::OnDetachObject(VNNativeObject *)
{
    Log(L"[detach]\n");
}

void TestEngine::OnReleaseObject(VNNativeObject *)
{
    Log(L"[release]\n");
}

void SetUpTestNatives(VNVirtualMachine *pMachine, VNContext *pContext)
{
    VNClass *pClass = new TestEngineObjectClass(pContext->FindClass(L"Class"));
    pMachine->RegisterClass(pClass);
    // Registration alone leaves the class pending; its definition is completed here, before the
    // natives and programs that work with it.
    pMachine->DefinePendingClasses();
    KSystem::KParserErrorTracer tracer;
    // The parameter is typed NativeObject because the body accepts both a test engine object and a
    // sprite.
    pMachine->DefineNativeFunction(pContext, &tracer, L"engineDelete", L"boolean", L"NativeObject obj", &EngineDelete);
    pMachine->DefineNativeFunction(pContext, &tracer, L"deletedCount", L"int", L"", &DeletedCount);
    pMachine->DefineNativeFunction(pContext, &tracer, L"testImage", L"Image", L"int w, int h, int argb", &TestImage);
    pMachine->DefineNativeFunction(pContext, &tracer, L"pixelAt", L"long", L"Image img, int x, int y", &PixelAt);
    pMachine->DefineNativeFunction(pContext, &tracer, L"newTestAudioPlayer", L"AudioPlayer", L"", &NewTestAudioPlayer);
    // The remaining groups are added to the same machine, so a test needs only this one call to
    // have them all.
    SetUpSpriteNatives(pMachine, pContext);
    SetUpStructureNatives(pMachine, pContext);
    SetUpImageNatives(pMachine, pContext);
    SetUpSoundNatives(pMachine);
    SetUpRenderBufferNatives(pMachine, pContext);
}

} // namespace ClassLibTest
