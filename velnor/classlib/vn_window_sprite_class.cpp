/*
 * Exposes the engine's KGLWindowSprite to scripts as WindowSprite, an object with two faces: a
 * window, reached through WindowOf, and a sprite, used for locking and invalidating. Method calls
 * find the engine object, read arguments by index, call the engine and wrap its bool, number or
 * status, where status 0 becomes true. Structures such as Size, Rect and UpdateParameter travel as
 * raw bytes, checked for length and copied through engine locals, so the layouts on both sides
 * must match. Work for the rendering or UI thread is posted as a heap procedure, which passes to
 * the engine once it is accepted.
 */
#include "velnor/classlib/vn_window_sprite_class.h"

#include "common/kovaragl/kgl_image_object.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_thread.h"
#include "velnor/vn_context.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <cstring>

// The bases differ with the way the objects hold data. UpdateParameter derives from the field
// structure class, so the natives can treat it as a block of bytes with fixed offsets, while
// Stereo3D is a plain class that only carries constants.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNWindowSpriteClass, Velnor::VNSpriteSubclass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNWindowSpriteClass::UpdateParameterClass, Velnor::VNFieldStructureClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNWindowSpriteClass::Stereo3DClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::KGLAbstractWindow;
using KovaraGL::KGLWindowSprite;

namespace {

using ClassLib::MemberRow;

// Registration, the this check and construction share this name. The qualified names in the
// signatures, such as WindowSprite.UpdateParameter, are written out separately and have to follow
// a rename by hand.
const wchar_t c_wszWindowSprite[] = L"WindowSprite";

// The bytes the structure arguments must offer.
constexpr uint32_t kPairBytes = 8;
// PostUpdate checks for this size but copies sizeof(ClassLib::ScriptRect), so that type must not
// be larger. The natives that fill a Rect copy this many bytes out of a KGLImageRect, so that one
// must not be smaller.
constexpr uint32_t kRectBytes = 16;
// The sum of the fields in s_aUpdateParameterFields: 8 + 4 + 4 + 8 + 4 + 4 = 32. A field added to
// the table must raise it, or UpdateWindow would touch bytes whose presence was not checked.
constexpr uint32_t kUpdateParameterBytes = 32;

// Offsets of the script UpdateParameter's fields.
constexpr uint32_t kOffsetFlagsUpdate = 0;
// Each offset is the one before plus the size of that field: flagsUpdate is a long at 0, so this
// one starts at 8 and the next at 8 + 4 = 12.
constexpr uint32_t kOffsetFramesPerSec = 8;
constexpr uint32_t kOffsetFramesPast = 12;
// 12 + 4 = 16 is a multiple of 8, so this long follows the two ints without a gap. With a single
// int before it, the offset would depend on whether the structure pads its fields.
constexpr uint32_t kOffsetMsecLastUpdate = 16;
constexpr uint32_t kOffsetMsecRendering = 24;
// The last field ends at 28 + 4 = 32, which is kUpdateParameterBytes. UpdateWindow reads it as
// signed and the other five as unsigned, so a negative value here survives the trip.
constexpr uint32_t kOffsetMsecFrameError = 28;

// The order here sets the layout that the offsets above describe, so a row may only be moved,
// retyped or inserted together with them. The row with the null name ends the table.
const VNFieldStructureClass::Field s_aUpdateParameterFields[] = {{L"flagsUpdate", VNContext::classLong},
                                                                 {L"framesPerSec", VNContext::classInt},
                                                                 {L"framesPast", VNContext::classInt},
                                                                 {L"msecLastUpdate", VNContext::classLong},
                                                                 {L"msecRendering", VNContext::classInt},
                                                                 {L"msecFrameError", VNContext::classInt},
                                                                 {nullptr, 0}};
// UpdateParameter has fields but no members of other kinds. Its base constructor still takes a
// member table, so it gets one with just the end row.
const MemberRow s_aNoMembers[] = {{ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr}};

// Both parts are narrow literals that the macro widens; the text lands in the last slot, where
// string rows keep their value.
#define STRING_CONSTANT(name, text)                                                                                    \
    {                                                                                                                  \
        ClassLib::memberString, L##name, nullptr, nullptr, nullptr, 0, 0, 0, L##text                                   \
    }

// Stereo3D is filled from this table and nothing else, so a script uses it as a holder of names
// and has no need of an instance.
const MemberRow s_aStereoConstants[] = {
    STRING_CONSTANT("AnaglyphView", "AnaglyphView"),
    STRING_CONSTANT("DDStereoscopic", "DDStereoscopic"),
    STRING_CONSTANT("OpenGLQuadBuffer", "OpenGLQuadBuffer"),
    STRING_CONSTANT("NVStereoBLT", "NVStereoBLT"),
    STRING_CONSTANT("InterleavedView", "InterleavedView"),
    STRING_CONSTANT("MonoView", ""),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef STRING_CONSTANT

// Null when this holds no window sprite. The methods give up at that point, except lock, unlock
// and testLocked, which go on with the engine-wide mutex.
KGLWindowSprite *ThisWindow(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLWindowSprite>(pContext, pThis, c_wszWindowSprite);
}

// The window face of the engine object.
KGLAbstractWindow *WindowOf(KGLWindowSprite *pWindow)
{
    // An implicit cast to a base, which may shift the address because the sprite is another base
    // of the same object. A null pointer stays null through such a cast, and ParentAt depends on
    // that.
    return pWindow;
}

VNObject *Boolean(VNContext *pContext, bool bValue)
{
    return pContext->NewBoolean(bValue);
}

// For engine calls that return a status. Boolean is for those that already return a yes or no;
// mixing the two up turns the answer round, since a success of 0 passed to Boolean would read as
// false.
VNObject *StatusResult(VNContext *pContext, int nStatus)
{
    return pContext->NewBoolean(nStatus == 0);
}

// A window native: this checked, then the body with the window face and the
// arguments; the body's result (null when this is not a window sprite).
#define WINDOW_NATIVE(name, ...)                                                                                       \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)        \
    {                                                                                                                  \
        KGLWindowSprite *pSprite = ThisWindow(pContext, pThis);                                                        \
        if (pSprite == nullptr)                                                                                        \
            return nullptr;                                                                                            \
        KGLAbstractWindow *pWindow = WindowOf(pSprite);                                                                \
        VNContext::KArgList args(ppArguments, nArguments);                                                             \
        KSystem::KString strText;                                                                                      \
        (void)pWindow;                                                                                                 \
        (void)strText;                                                                                                 \
        __VA_ARGS__                                                                                                    \
    }

VNObject *Construct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // The engine object is made only after the native object has been found, so a failure leaves
    // nothing to free. It is attached by its sprite face, which the cast names because the class
    // also has a window face; ThisWindow later gets the full type back.
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszWindowSprite);
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KovaraGL::KGLSprite *>(new KGLWindowSprite()));
    return nullptr;
}

// The parent window: the window face of a WindowSprite argument, else none.
KGLAbstractWindow *ParentAt(VNContext::KArgList &args, uint32_t nIndex)
{
    // There is no test in this chain: a null from the typed cast goes through WindowOf unchanged
    // and reaches CreateWindow as no parent. An argument that holds another type is thus treated
    // like an omitted one.
    return WindowOf(KSystem::TypedCast<KGLWindowSprite>(args.GetNativeObjectAt(nIndex)));
}

KovaraGL::KGLImageObject *ImageAt(VNContext::KArgList &args, uint32_t nIndex)
{
    // SetExteriorBackgroundFrame calls this for five arguments in a row. A wrong type gives null
    // instead of an error, so one unusable image does not stop the others from being passed.
    return KSystem::TypedCast<KovaraGL::KGLImageObject>(args.GetNativeObjectAt(nIndex));
}

template <class T> T ReadAt(const uint8_t *pData, uint32_t nOffset)
{
    // A byte copy instead of a pointer cast: pData is script memory that need not be aligned for
    // T, and reading it through a T pointer could break the aliasing rules. T must therefore be a
    // plain type, and the caller answers for nOffset + sizeof(T) staying inside the checked
    // length.
    T value;
    std::memcpy(&value, pData + nOffset, sizeof(T));
    return value;
}

template <class T> void WriteAt(uint8_t *pData, uint32_t nOffset, T value)
{
    // Here T is deduced from value, so the type of the engine's field sets how many bytes are
    // written. At offset 8 a 32-bit framesPerSec fills bytes 8 to 11; were the engine's field
    // widened to 64 bits, the write would run over framesPast at 12. The reads would not change,
    // as they name their type.
    std::memcpy(pData + nOffset, &value, sizeof(T));
}

// In the natives from here to GetWindowClientRect that fill a structure, the pointer is tested
// before the engine is asked, so a structure that is too short gives false and no engine call. The
// engine then writes to a local, whose bytes are copied out whatever the status; a false result
// does not mean that the script's structure is unchanged. Optional structures go to the engine as
// null instead: the Size of InitWindowPosition, and that of GetNormalWindowPosition, whose Point
// is required.
WINDOW_NATIVE(CreateDisplay, {
    args.GetStringAt(strText, 0, L"");
    return StatusResult(pContext, pWindow->CreateDisplay(strText.GetTerminatedText(), args.GetIntegerAt(1, 0),
                                                         args.GetIntegerAt(2, 0), args.GetIntegerAt(3, 0),
                                                         args.GetIntegerAt(4, 0), args.GetIntegerAt(5, 0)));
})
WINDOW_NATIVE(CloseDisplay, { return StatusResult(pContext, pWindow->CloseDisplay()); })
WINDOW_NATIVE(GetOptionalFlags,
              { return pContext->NewInteger((int64_t)pWindow->GetOptionalFlags(), VNInteger::kindInt64); })
WINDOW_NATIVE(SetOptionalFlags, {
    pWindow->SetOptionalFlags((uint64_t)args.GetInt64At(0, 0));
    return nullptr;
})
WINDOW_NATIVE(ChangeCooperationLevel,
              { return StatusResult(pContext, pWindow->ChangeCooperationLevel(args.GetIntegerAt(0, 0))); })
WINDOW_NATIVE(ChangeDisplaySize, {
    return StatusResult(pContext, pWindow->ChangeDisplaySize(args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0),
                                                             args.GetIntegerAt(2, 0), args.GetIntegerAt(3, 0)));
})
WINDOW_NATIVE(GetDisplaySize, {
    void *pData = args.GetTypedPointerAt(0, kPairBytes);
    if (pData == nullptr)
        return Boolean(pContext, false);
    KovaraGL::KGLSize size;
    const int nStatus = pWindow->GetDisplaySize(&size);
    std::memcpy(pData, &size, kPairBytes);
    return StatusResult(pContext, nStatus);
})
WINDOW_NATIVE(EnableChangePhysicalMode,
              { return StatusResult(pContext, pWindow->EnableChangePhysicalMode(args.GetBooleanAt(0, false))); })
WINDOW_NATIVE(EnableZBuffer, { return StatusResult(pContext, pWindow->EnableZBuffer(args.GetBooleanAt(0, false))); })
WINDOW_NATIVE(SetStereoDisplayMode, {
    args.GetStringAt(strText, 0, L"");
    return StatusResult(pContext, pWindow->SetStereoDisplayMode(strText.GetTerminatedText(), args.GetInt64At(1, 0)));
})
WINDOW_NATIVE(IsSupportedStereoDisplayMode, {
    args.GetStringAt(strText, 0, L"");
    return Boolean(pContext, pWindow->IsSupportedStereoDisplayMode(strText.GetTerminatedText()));
})
WINDOW_NATIVE(InitWindowPosition, {
    KovaraGL::KGLSize size;
    const void *pSize = args.GetTypedPointerAt(2, kPairBytes);
    if (pSize != nullptr)
        std::memcpy(&size, pSize, kPairBytes);
    return StatusResult(pContext, pWindow->InitWindowPosition(args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0),
                                                              pSize != nullptr ? &size : nullptr));
})
WINDOW_NATIVE(GetNormalWindowPosition, {
    void *pPoint = args.GetTypedPointerAt(0, kPairBytes);
    void *pSize = args.GetTypedPointerAt(1, kPairBytes);
    if (pPoint == nullptr)
        return Boolean(pContext, false);
    KovaraGL::KGLPoint point;
    KovaraGL::KGLSize size;
    const int nStatus = pWindow->GetNormalWindowPosition(&point, pSize != nullptr ? &size : nullptr);
    std::memcpy(pPoint, &point, kPairBytes);
    if (pSize != nullptr)
        std::memcpy(pSize, &size, kPairBytes);
    return StatusResult(pContext, nStatus);
})
WINDOW_NATIVE(GetInternalDisplayPosition, {
    void *pRender = args.GetTypedPointerAt(0, kRectBytes);
    void *pDisplay = args.GetTypedPointerAt(1, kRectBytes);
    if (pRender == nullptr || pDisplay == nullptr)
        return Boolean(pContext, false);
    KovaraGL::KGLImageRect rectRender, rectDisplay;
    const int nStatus = pWindow->GetInternalDisplayPosition(&rectRender, &rectDisplay);
    std::memcpy(pRender, &rectRender, kRectBytes);
    std::memcpy(pDisplay, &rectDisplay, kRectBytes);
    return StatusResult(pContext, nStatus);
})
// Arguments that hold no engine image pass as none.
WINDOW_NATIVE(SetExteriorBackgroundFrame, {
    return StatusResult(pContext,
                        pWindow->SetExteriorBackgroundFrame(
                            (uint32_t)args.GetIntegerAt(0, 0), (uint32_t)args.GetIntegerAt(1, 0), ImageAt(args, 2),
                            ImageAt(args, 3), ImageAt(args, 4), ImageAt(args, 5), ImageAt(args, 6)));
})
WINDOW_NATIVE(CreateWindowNative, {
    args.GetStringAt(strText, 0, L"");
    return StatusResult(pContext, pWindow->CreateWindow(strText.GetTerminatedText(), args.GetIntegerAt(1, 0),
                                                        args.GetIntegerAt(2, 0), (uint32_t)args.GetIntegerAt(3, 0),
                                                        ParentAt(args, 4)));
})
WINDOW_NATIVE(CloseWindow, { return StatusResult(pContext, pWindow->CloseWindow()); })
WINDOW_NATIVE(SetWindowLayout, {
    return StatusResult(pContext, pWindow->SetWindowLayout((uint32_t)args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0),
                                                           args.GetIntegerAt(2, 0)));
})
WINDOW_NATIVE(ChangeWindowSize, {
    return StatusResult(pContext, pWindow->ChangeWindowSize(args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0)));
})
WINDOW_NATIVE(GetWindowClientRect, {
    void *pData = args.GetTypedPointerAt(0, kRectBytes);
    if (pData == nullptr)
        return Boolean(pContext, false);
    KovaraGL::KGLImageRect rect;
    const int nStatus = pWindow->GetWindowClientRect(&rect);
    std::memcpy(pData, &rect, kRectBytes);
    return StatusResult(pContext, nStatus);
})

// The Vector2D argument converted in place; the argument itself (one more
// count) is the result, null without a structure of 8 bytes.
template <K2DVector *(KGLAbstractWindow::*Convert)(K2DVector *)>
VNObject *ConvertPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLWindowSprite *pSprite = ThisWindow(pContext, pThis);
    VNContext::KArgList args(ppArguments, nArguments);
    void *pData = args.GetTypedPointerAt(0, kPairBytes);
    // Both are tested together, so the engine call below has a window and two floats to work on.
    if (pSprite == nullptr || pData == nullptr)
        return nullptr;
    float aFloats[2];
    std::memcpy(aFloats, pData, sizeof(aFloats));
    // The script keeps x and y as two floats, 8 bytes in all, while the engine works on a
    // K2DVector, so the values are moved over one by one instead of passing the script's memory.
    K2DVector vector = ClassLib::VectorOf(aFloats[0], aFloats[1]);
    (WindowOf(pSprite)->*Convert)(&vector);
    // Back to float, with the rounding this brings: a component of 16777217 would be stored as
    // 16777216. The pointer returned by the engine call is ignored, because the result is read
    // from vector itself.
    aFloats[0] = (float)vector.x;
    aFloats[1] = (float)vector.y;
    std::memcpy(pData, aFloats, sizeof(aFloats));
    VNObject *pArgument = args.GetAt(0);
    // The caller receives its own reference to the argument. Without AddRef the release of the
    // result would use up the count that belongs to the argument.
    return pArgument != nullptr ? pArgument->AddRef() : nullptr;
}

// The sprite face: the whole sprite, or the inclusive rectangle of a Rect.
WINDOW_NATIVE(PostUpdate, {
    const void *pData = args.GetTypedPointerAt(0, kRectBytes);
    KovaraGL::KGLSprite *pTree = pSprite;
    if (pData == nullptr)
    {
        // No Rect to read, as when the script calls postUpdate without arguments and the parameter
        // keeps its default null. A null rectangle marks the whole sprite.
        pTree->InvalidateRect(nullptr);
        // postUpdate is registered as a procedure, so null is its normal result and no sign of
        // failure.
        return nullptr;
    }
    ClassLib::ScriptRect rect;
    std::memcpy(&rect, pData, sizeof(rect));
    const KovaraGL::KGLRect bounds = ClassLib::EngineRectOf(rect);
    const KovaraGL::KGLSpriteRect dirty{bounds.left, bounds.top, bounds.right, bounds.bottom};
    pTree->InvalidateRect(&dirty);
    return nullptr;
})

// The script record is copied into the engine's field by field and back.
WINDOW_NATIVE(UpdateWindow, {
    uint8_t *pData = static_cast<uint8_t *>(args.GetTypedPointerAt(0, kUpdateParameterBytes));
    if (pData == nullptr)
        return StatusResult(pContext, pWindow->UpdateWindow(nullptr));
    KGLAbstractWindow::UpdateParameter param;
    param.flagsUpdate = ReadAt<uint64_t>(pData, kOffsetFlagsUpdate);
    param.framesPerSec = ReadAt<uint32_t>(pData, kOffsetFramesPerSec);
    param.framesPast = ReadAt<uint32_t>(pData, kOffsetFramesPast);
    param.msecLastUpdate = ReadAt<uint64_t>(pData, kOffsetMsecLastUpdate);
    param.msecRendering = ReadAt<uint32_t>(pData, kOffsetMsecRendering);
    param.msecFrameError = ReadAt<int32_t>(pData, kOffsetMsecFrameError);
    const int nStatus = pWindow->UpdateWindow(&param);
    WriteAt(pData, kOffsetFlagsUpdate, param.flagsUpdate);
    WriteAt(pData, kOffsetFramesPerSec, param.framesPerSec);
    WriteAt(pData, kOffsetFramesPast, param.framesPast);
    WriteAt(pData, kOffsetMsecLastUpdate, param.msecLastUpdate);
    WriteAt(pData, kOffsetMsecRendering, param.msecRendering);
    WriteAt(pData, kOffsetMsecFrameError, param.msecFrameError);
    return StatusResult(pContext, nStatus);
})
WINDOW_NATIVE(ProcessUserInput, { return StatusResult(pContext, pWindow->ProcessUserInput(args.GetInt64At(0, 1))); })

// The Runnable wrapped in a procedure that keeps the machine and the
// Runnable until it has run; a refused procedure is discarded.
template <class Post>
VNObject *PostProcedure(VNContext *pContext, VNObject *pThis, VNContext::KArgList &args, Post post)
{
    KGLWindowSprite *pSprite = ThisWindow(pContext, pThis);
    VNObject *pRunnable = args.GetObjectAt(0);
    // A wrong this gives null, a missing Runnable false. Both leave before anything is allocated,
    // so the procedure below is made only when there is something to run and a window to post it
    // to.
    if (pSprite == nullptr)
        return nullptr;
    if (pRunnable == nullptr)
        return Boolean(pContext, false);
    // On the heap, because it has to outlive this call: the posted work may run later, on the
    // thread that takes it.
    auto *pProcedure = new VNThread::RunnableProcedure(pContext->GetVirtualMachine(), nullptr, pRunnable);
    const int nStatus = post(WindowOf(pSprite), pProcedure);
    // A nonzero status means that the engine did not take the procedure, so it still belongs to
    // this function. After a 0 it must not be touched any more, since the other thread may already
    // have run it and freed it.
    if (nStatus != 0)
        delete pProcedure;
    return StatusResult(pContext, nStatus);
}

VNObject *PostRenderingThread(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    // Read before the lambda is built, which captures the number by value. The fallback agrees
    // with postType = 0 in the script signature, where 0 is the script's postNormal.
    const int nPostType = args.GetIntegerAt(1, KGLAbstractWindow::postNormal);
    // Only the engine call differs between the two posting natives; checks and ownership stay in
    // PostProcedure. Another way of posting needs just another lambda that returns a status, 0 for
    // accepted.
    return PostProcedure(pContext, pThis, args, [nPostType](KGLAbstractWindow *pWindow, KSystem::KProcedure *pProc) {
        return pWindow->PostRenderingThread(pProc, nPostType);
    });
}

VNObject *PostUIThread(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    // Captures nothing: posting to the UI thread has no post type, so the Runnable is the only
    // argument.
    return PostProcedure(pContext, pThis, args, [](KGLAbstractWindow *pWindow, KSystem::KProcedure *pProc) {
        return pWindow->PostUIThread(pProc);
    });
}

// In the cursor position calls below, idMouse is the last argument, index 2 for moving and index 1
// for asking, and falls back to 0. Asking copies the Point out even when the engine reports a
// failure, as the structure natives above do.
WINDOW_NATIVE(IsWindowActive, { return Boolean(pContext, pWindow->IsWindowActive()); })
WINDOW_NATIVE(SetWindowCaption, {
    args.GetStringAt(strText, 0, L"");
    return StatusResult(pContext, pWindow->SetWindowCaption(strText.GetTerminatedText()));
})
WINDOW_NATIVE(ShowCursorNative, { return StatusResult(pContext, pWindow->ShowCursor(args.GetBooleanAt(0, false))); })
WINDOW_NATIVE(IsShowCursor, { return Boolean(pContext, pWindow->IsShowCursor()); })
WINDOW_NATIVE(SetCursorNative, {
    args.GetStringAt(strText, 0, L"");
    return StatusResult(pContext, pWindow->SetCursor(strText.GetTerminatedText()));
})
WINDOW_NATIVE(MoveCursorPosition, {
    return StatusResult(pContext, pWindow->MoveCursorPosition(args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0),
                                                              args.GetIntegerAt(2, 0)));
})
WINDOW_NATIVE(GetCursorPosition, {
    void *pData = args.GetTypedPointerAt(0, kPairBytes);
    if (pData == nullptr)
        return Boolean(pContext, false);
    KovaraGL::KGLPoint point;
    const int nStatus = pWindow->GetCursorPosition(&point, args.GetIntegerAt(1, 0));
    std::memcpy(pData, &point, kPairBytes);
    return StatusResult(pContext, nStatus);
})
WINDOW_NATIVE(GetMonitorFrequency,
              { return pContext->NewInteger((int64_t)pWindow->GetMonitorFrequency(), VNInteger::kindInt64); })

#undef WINDOW_NATIVE

// lock, unlock and testLocked on the sprite face; when this is no window
// sprite the error is raised and the engine-wide sprite mutex is used
// instead.  A thread that does not hold that mutex releases nothing: its
// release could otherwise free the tree's lock while the UI thread is
// inside it.
VNObject *LockNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // pSprite is still in scope in the else branch and is null there. lock and unlock choose by
    // the same test, so a pair of calls on one object meets the same lock. With no window sprite
    // and a null mutex pointer, nothing is locked.
    if (KGLWindowSprite *pSprite = ThisWindow(pContext, pThis))
        pSprite->Lock(-1);
    else if (KSystem::g_mutexGlobal != nullptr)
        KSystem::g_mutexGlobal->Wait(-1);
    return nullptr;
}

VNObject *UnlockNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // Traced on the mutex path: after two locks the count is 2, two unlocks bring it to 0, and a
    // third finds no count and leaves the mutex alone. This needs GetLockCount to speak for the
    // calling thread.
    if (KGLWindowSprite *pSprite = ThisWindow(pContext, pThis))
        pSprite->Unlock();
    else if (KSystem::g_mutexGlobal != nullptr && KSystem::g_mutexGlobal->GetLockCount() > 0)
        KSystem::g_mutexGlobal->Release();
    return nullptr;
}

VNObject *TestLockedNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // Stays 0 when there is neither a window sprite nor a mutex. The script gets the count as a
    // number, not a yes or no, widened to the long that the signature promises.
    int nCount = 0;
    if (KGLWindowSprite *pSprite = ThisWindow(pContext, pThis))
        nCount = pSprite->TestLocked();
    else if (KSystem::g_mutexGlobal != nullptr)
        nCount = KSystem::g_mutexGlobal->GetLockCount();
    return pContext->NewInteger(nCount, VNInteger::kindInt64);
}

// The number takes the seventh slot, the one after the flags of WINDOW_METHOD, while string rows
// use the ninth. The row kind tells which slot counts.
#define WINDOW_CONSTANT(name, value)                                                                                   \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, (value), 0, nullptr                            \
    }
// Only the first literal of params gets the L. setExteriorBackgroundFrame gives its list as two
// literals, and the second still ends up wide, since C++ joins adjoining wide and narrow literals
// into a wide one.
#define WINDOW_METHOD(name, result, params, native, flags)                                                             \
    {                                                                                                                  \
        ClassLib::memberMethod, L##name, L##result, L##params, (native), (flags), 0, 0, nullptr                        \
    }
// The result slot stays null for the natives without an answer: setOptionalFlags, postUpdate, lock
// and unlock.
#define WINDOW_PROCEDURE(name, params, native)                                                                         \
    {                                                                                                                  \
        ClassLib::memberProcedure, L##name, nullptr, L##params, (native), 0, 0, 0, nullptr                             \
    }

// The modes build on each other: 3 is 1 | 2 and 7 is 3 | 4, so modeExclusive contains the bits of
// modeFullScreen, and a test for one mode has to compare the whole value. A layout packs docking
// in the low four bits, alignment in 0x30 and type in 0x40. layoutDockingRight | layoutAlignCenter
// | layoutTypeWindow is 3 | 0x10 | 0x40 = 0x53; & layoutDockingMask gives 3, & layoutAlignMask
// gives 0x10. Docking values are numbers, not bits, so they must not be combined. Right and bottom
// share 0x20, left and top share 0.
const MemberRow s_aWindowConstants[] = {
    WINDOW_CONSTANT("modeWindow", 0),
    WINDOW_CONSTANT("modeNormal", 1),
    WINDOW_CONSTANT("modeFullScreen", 3),
    WINDOW_CONSTANT("modeExclusive", 7),
    WINDOW_CONSTANT("flagUseDblClick", 0x1),
    WINDOW_CONSTANT("flagAllowClose", 0x2),
    WINDOW_CONSTANT("flagBlackBack", 0x4),
    WINDOW_CONSTANT("flagEnableIME", 0x8),
    WINDOW_CONSTANT("flagAllowMinimize", 0x10),
    WINDOW_CONSTANT("flagGrantScreenSave", 0x20),
    WINDOW_CONSTANT("flagGrantMonitorSave", 0x40),
    WINDOW_CONSTANT("flagGrantPowerSuspend", 0x80),
    WINDOW_CONSTANT("flagVariableWindowSize", 0x100),
    WINDOW_CONSTANT("flagAllowMaximize", 0x200),
    WINDOW_CONSTANT("flagChildWindow", 0x1000),
    WINDOW_CONSTANT("flagPopupWindow", 0x2000),
    WINDOW_CONSTANT("flagInvisibleWindow", 0x4000),
    WINDOW_CONSTANT("flagOpenIME", 0x10000),
    WINDOW_CONSTANT("flagDoMinimize", 0x20000),
    WINDOW_CONSTANT("flagDoMaximize", 0x40000),
    WINDOW_CONSTANT("flagDoNormalize", 0x80000),
    WINDOW_CONSTANT("flagLayeredWindow", 0x1),
    WINDOW_CONSTANT("layoutNothing", 0),
    WINDOW_CONSTANT("layoutOffsetClient", 1),
    WINDOW_CONSTANT("layoutDockingLeft", 2),
    WINDOW_CONSTANT("layoutDockingRight", 3),
    WINDOW_CONSTANT("layoutDockingUpper", 4),
    WINDOW_CONSTANT("layoutDockingUnder", 5),
    WINDOW_CONSTANT("layoutDockingMask", 0xF),
    WINDOW_CONSTANT("layoutAlignLeft", 0),
    WINDOW_CONSTANT("layoutAlignTop", 0),
    WINDOW_CONSTANT("layoutAlignCenter", 0x10),
    WINDOW_CONSTANT("layoutAlignRight", 0x20),
    WINDOW_CONSTANT("layoutAlignBottom", 0x20),
    WINDOW_CONSTANT("layoutAlignAccording", 0x30),
    WINDOW_CONSTANT("layoutAlignMask", 0x30),
    WINDOW_CONSTANT("layoutTypeClient", 0),
    WINDOW_CONSTANT("layoutTypeWindow", 0x40),
    WINDOW_CONSTANT("exteriorFillColor", 1),
    WINDOW_CONSTANT("exteriorStretch", 2),
    WINDOW_CONSTANT("updateVSync", 1),
    WINDOW_CONSTANT("updateWaitFrames", 2),
    WINDOW_CONSTANT("postNormal", 0),
    WINDOW_CONSTANT("postDelay", 1),
    WINDOW_CONSTANT("postAsyncNoRender", 2),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// Carried by getOptionalFlags alone; the other rows pass 0, among them queries such as
// isWindowActive.
constexpr uint32_t kConst = VNFunctionPrototype::flagConst;

// Parameter order here is the index order in the natives, and a default is stated twice:
// msecTimeout = 1 is the 1 in GetInt64At(0, 1). Parameters of type long are read with GetInt64At
// and int ones with GetIntegerAt, so a widened type needs the native changed too. Some script
// names lead to natives with a longer name, as createWindow does to CreateWindowNative. The two
// position conversions share one template, told apart by its engine method.
const MemberRow s_aWindowMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &Construct, 0, 0, 0, nullptr},
    WINDOW_METHOD("createDisplay", "boolean",
                  "String name, int mode, int width, int height, int bpp = 0, int frequency = 0", &CreateDisplay, 0),
    WINDOW_METHOD("closeDisplay", "boolean", "", &CloseDisplay, 0),
    WINDOW_METHOD("getOptionalFlags", "long", "", &GetOptionalFlags, kConst),
    WINDOW_PROCEDURE("setOptionalFlags", "long nFlags", &SetOptionalFlags),
    WINDOW_METHOD("changeCooperationLevel", "boolean", "int mode", &ChangeCooperationLevel, 0),
    WINDOW_METHOD("changeDisplaySize", "boolean", "int width, int height, int bpp = 0, int frequency = 0",
                  &ChangeDisplaySize, 0),
    WINDOW_METHOD("getDisplaySize", "boolean", "Size sizeDisplay", &GetDisplaySize, 0),
    WINDOW_METHOD("enableChangePhysicalMode", "boolean", "boolean flagEnable", &EnableChangePhysicalMode, 0),
    WINDOW_METHOD("enableZBuffer", "boolean", "boolean flagZBuffer", &EnableZBuffer, 0),
    WINDOW_METHOD("setStereoDisplayMode", "boolean", "String sMethodID, long nParam = 0", &SetStereoDisplayMode, 0),
    WINDOW_METHOD("isSupportedStereoDisplayMode", "boolean", "String sMethodID", &IsSupportedStereoDisplayMode, 0),
    WINDOW_METHOD("initWindowPosition", "boolean", "int xPos, int yPos, Size pInitExSize = null", &InitWindowPosition,
                  0),
    WINDOW_METHOD("getNormalWindowPosition", "boolean", "Point ptWindow, Size sizeWindow = null",
                  &GetNormalWindowPosition, 0),
    WINDOW_METHOD("getInternalDisplayPosition", "boolean", "Rect rectRender, Rect rectDisplay",
                  &GetInternalDisplayPosition, 0),
    WINDOW_METHOD("setExteriorBackgroundFrame", "boolean",
                  "int nFlags, int rgbColor, Image pTile, Image pLeft = null, Image pRight = null,"
                  "Image pUpper = null, Image pUnder = null",
                  &SetExteriorBackgroundFrame, 0),
    WINDOW_METHOD("createWindow", "boolean",
                  "String name, int width, int height, int flags, WindowSprite parent = null", &CreateWindowNative, 0),
    WINDOW_METHOD("closeWindow", "boolean", "", &CloseWindow, 0),
    WINDOW_METHOD("setWindowLayout", "boolean", "int nFlags, int xPos = 0, int yPos = 0", &SetWindowLayout, 0),
    WINDOW_METHOD("changeWindowSize", "boolean", "int width, int height", &ChangeWindowSize, 0),
    WINDOW_METHOD("getWindowClientRect", "boolean", "Rect rectClient", &GetWindowClientRect, 0),
    WINDOW_METHOD("screenPositionFromClient", "Vector2D", "Vector2D vClient",
                  &ConvertPosition<&KGLAbstractWindow::ScreenPositionFromClient>, 0),
    WINDOW_METHOD("clientPositionFromScreen", "Vector2D", "Vector2D vScreen",
                  &ConvertPosition<&KGLAbstractWindow::ClientPositionFromScreen>, 0),
    WINDOW_PROCEDURE("postUpdate", "Rect pUpdate = null", &PostUpdate),
    WINDOW_METHOD("updateWindow", "boolean", "WindowSprite.UpdateParameter pUpdate = null", &UpdateWindow, 0),
    WINDOW_METHOD("processUserInput", "boolean", "long msecTimeout = 1", &ProcessUserInput, 0),
    WINDOW_METHOD("postRenderingThread", "boolean", "Runnable proc, int postType = 0", &PostRenderingThread, 0),
    WINDOW_METHOD("postUIThread", "boolean", "Runnable proc", &PostUIThread, 0),
    WINDOW_METHOD("isWindowActive", "boolean", "", &IsWindowActive, 0),
    WINDOW_METHOD("setWindowCaption", "boolean", "String name", &SetWindowCaption, 0),
    WINDOW_METHOD("showCursor", "boolean", "boolean fShow", &ShowCursorNative, 0),
    WINDOW_METHOD("isShowCursor", "boolean", "", &IsShowCursor, 0),
    WINDOW_METHOD("setCursor", "boolean", "String sCursorID", &SetCursorNative, 0),
    WINDOW_METHOD("moveCursorPosition", "boolean", "int xPos, int yPos, int idMouse = 0", &MoveCursorPosition, 0),
    WINDOW_METHOD("getCursorPosition", "boolean", "Point ptCursor, int idMouse = 0", &GetCursorPosition, 0),
    WINDOW_METHOD("getMonitorFrequency", "int", "", &GetMonitorFrequency, 0),
    WINDOW_PROCEDURE("lock", "", &LockNative),
    WINDOW_PROCEDURE("unlock", "", &UnlockNative),
    WINDOW_METHOD("testLocked", "long", "", &TestLockedNative, 0),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef WINDOW_CONSTANT
#undef WINDOW_METHOD
#undef WINDOW_PROCEDURE

} // namespace

// The field table and the empty member table go straight to the base class; this class adds
// nothing of its own to them.
VNWindowSpriteClass::UpdateParameterClass::UpdateParameterClass(VNClass *pMetaclass)
    : VNFieldStructureClass(pMetaclass, L"UpdateParameter", s_aUpdateParameterFields, s_aNoMembers)
{}

VNWindowSpriteClass::UpdateParameterClass::~UpdateParameterClass() {}

VNWindowSpriteClass::Stereo3DClass::Stereo3DClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Stereo3D", 0) {}

VNWindowSpriteClass::Stereo3DClass::~Stereo3DClass() {}

void VNWindowSpriteClass::Stereo3DClass::DefineMembers(VNContext *pContext)
{
    // Constants only: no template is made and no constructor row is defined, unlike in the window
    // class itself.
    ClassLib::DefineMemberRows(pContext, this, s_aStereoConstants);
}

VNWindowSpriteClass::VNWindowSpriteClass(VNClass *pMetaclass) : VNSpriteSubclass(pMetaclass, c_wszWindowSprite) {}

VNWindowSpriteClass::~VNWindowSpriteClass() {}

void VNWindowSpriteClass::Define(VNContext *pContext)
{
    // The base class does its part first, and is called even with a null context; only the
    // interface lookup below tests for that.
    VNSpriteSubclass::Define(pContext);
    VNClass *pWindow = pContext != nullptr ? pContext->FindClass(L"Window") : nullptr;
    // A missing Window class is not an error: WindowSprite is then defined without the interface.
    // The comparison with this keeps the class from being added as its own interface, should the
    // name lead back to it.
    if (pWindow != nullptr && pWindow != this)
        AddInterface(pContext, pWindow);
}

void VNWindowSpriteClass::DefineMembers(VNContext *pContext)
{
    // The nested classes are in place before the method rows, since the signature of updateWindow
    // names WindowSprite.UpdateParameter. Both get their metaclass from the context.
    ClassLib::DefineNestedClass(pContext, this, L"UpdateParameter",
                                new UpdateParameterClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::DefineNestedClass(pContext, this, L"Stereo3D",
                                new Stereo3DClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::DefineMemberRows(pContext, this, s_aWindowConstants);
    // The constants are already in the class at this point; constructor and methods follow from
    // s_aWindowMembers once the template has been made.
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aWindowMembers);
}

bool VNWindowSpriteClass::IsNativeOfClass(NSLObject *pObject)
{
    // An ordinary sprite is refused although it has the sprite face: the natives need the window
    // face too, and they get it by way of KGLWindowSprite.
    return KSystem::TypedCast<KGLWindowSprite>(pObject) != nullptr;
}

VNClass *MakeWindowSpriteClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    // Passes on only the metaclass. The interface and the members are added later, when Define and
    // DefineMembers run on the finished object.
    return new VNWindowSpriteClass(pMetaclass);
}

} // namespace Velnor
