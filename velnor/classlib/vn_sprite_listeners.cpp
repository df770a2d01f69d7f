/*
 * Passes the engine's timer, mouse and keyboard callbacks for a sprite on to methods of script
 * objects. A callback names a script method, and an EventCall finds it, collects the arguments,
 * runs it in a context of its own and turns the result into the boolean the engine gets back. The
 * mouse listener also records pointer state under a lock, before the script hears of a move, a
 * leave or a button change, and script natives read that state back under the same lock. Member
 * tables supply default methods that a script subclass can override, and the class objects near
 * the end install those tables together with a native prototype object.
 */
#include "velnor/classlib/vn_sprite_listeners.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_font_style_class.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

#include <cstring>

// The timer, mouse and key listeners name an engine listener as a second base, because one object
// is both the script object and the target the engine calls.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSpriteListenerBase, Velnor::VNGenericObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSpriteTimer, Velnor::VNSpriteListenerBase, KovaraGL::KGLSpriteTimer)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSpriteMouseListener, Velnor::VNSpriteListenerBase,
                            KovaraGL::KGLSpriteMouseStateListener)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSpriteKeyListener, Velnor::VNSpriteListenerBase, KovaraGL::KGLSpriteKeyListener)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSpriteTimerClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSpriteMouseListenerClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSpriteKeyListenerClass, Velnor::VNClass)

namespace Velnor {

namespace {

using ClassLib::MemberRow;
using KovaraGL::KGLSprite;

// Used for the error about a wrong this; the class itself is registered under the name
// SpriteMouseListener.
const wchar_t c_wszMouseState[] = L"SpriteMouseStateListener";

// The event methods of the listener classes answer false by default.
VNObject *AnswerFalse(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewBoolean(false);
}

// Serves a boolean method (onTimer) and a procedure (onMouseLeave) alike. The null result makes
// EventCall::Call report that nothing was returned, and its answer is then false.
VNObject *DoNothing(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return nullptr;
}

// Integer results are 64-bit.
VNObject *NewLong(VNContext *pContext, int64_t nValue)
{
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

// SpriteMouseListener's state methods -----------------------------------------------

VNSpriteMouseListener *ThisMouseListener(VNContext *pContext, VNObject *pThis)
{
    // The object may arrive as a reference, so it is dereferenced before the cast. A null this
    // ends in the same mismatch error as an object of another class, and the natives calling this
    // then return null with the error already raised.
    VNObject *pObject = pThis != nullptr ? pThis->Dereference() : nullptr;
    VNSpriteMouseListener *pListener = KSystem::TypedCast<VNSpriteMouseListener>(pObject);
    if (pListener == nullptr)
        VNNativeObject::RaiseThisMismatch(pContext, c_wszMouseState);
    return pListener;
}

// An index argument: 0 when missing or not an integer.
int64_t IndexArgument(VNObject **ppArguments, uint32_t nArguments)
{
    // Because of the fallback, a call without an argument asks about pointer index 0, or about ID
    // 0 in findMouseIndexById.
    VNObject *pValue = nArguments > 0 && ppArguments[0] != nullptr ? ppArguments[0]->Dereference() : nullptr;
    int64_t nValue = 0;
    if (pValue == nullptr || !pValue->AsInteger(nValue))
        return 0;
    return nValue;
}

VNObject *GetPointerCountNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNSpriteMouseListener *pListener = ThisMouseListener(pContext, pThis);
    return pListener != nullptr ? NewLong(pContext, pListener->GetPointerCountLocked()) : nullptr;
}

VNObject *FindMouseIndexNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                               uint32_t nArguments)
{
    VNSpriteMouseListener *pListener = ThisMouseListener(pContext, pThis);
    if (pListener == nullptr)
        return nullptr;
    const int64_t nId = IndexArgument(ppArguments, nArguments);
    // The range is checked before the cast to 32 bits, which would otherwise alias another
    // pointer: 0x100000001 would turn into ID 1. An ID that cannot exist gets -1 without a lookup.
    if (nId < 0 || nId > 0xFFFFFFFFLL)
        return NewLong(pContext, -1);
    return NewLong(pContext, pListener->FindPointerIndexLocked((uint32_t)nId));
}

VNObject *GetMousePointNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    VNSpriteMouseListener *pListener = ThisMouseListener(pContext, pThis);
    const int64_t nIndex = IndexArgument(ppArguments, nArguments);
    double x = 0.0, y = 0.0;
    // Null comes back both for a wrong this, with an error raised, and for an index that has no
    // pointer, where this function raises nothing. The range test comes before the cast, so -1
    // cannot turn into index 4294967295.
    if (pListener == nullptr || nIndex < 0 || nIndex > 0xFFFFFFFFLL ||
        !pListener->GetPointerPositionLocked((uint32_t)nIndex, &x, &y))
        return nullptr;
    VNObject *pPoint = pContext->NewInstanceByName(L"Vector2D");
    if (pPoint != nullptr)
    {
        pPoint->SetNumberMember(pContext, L"x", x);
        pPoint->SetNumberMember(pContext, L"y", y);
    }
    return pPoint;
}

VNObject *IsButtonDownAt(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments, bool bRight)
{
    VNSpriteMouseListener *pListener = ThisMouseListener(pContext, pThis);
    if (pListener == nullptr)
        return nullptr;
    const int64_t nIndex = IndexArgument(ppArguments, nArguments);
    // An index out of range counts as a button that is not down. Null is kept for a wrong this, so
    // a script with a valid listener gets a boolean whatever index it passes.
    const bool bDown =
        nIndex >= 0 && nIndex <= 0xFFFFFFFFLL && pListener->IsButtonDownAtLocked((uint32_t)nIndex, bRight);
    return pContext->NewBoolean(bDown);
}

VNObject *IsLButtonDownNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    return IsButtonDownAt(pContext, pThis, ppArguments, nArguments, false);
}

VNObject *IsRButtonDownNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    return IsButtonDownAt(pContext, pThis, ppArguments, nArguments, true);
}

VNObject *EnumerateLDownNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNSpriteMouseListener *pListener = ThisMouseListener(pContext, pThis);
    if (pListener == nullptr)
        return nullptr;
    // The points are copied out under the listener's lock first, so the script array is allocated
    // and filled without holding it.
    KSystem::KArray<KovaraGL::KGLSpriteMouseStateListener::Point> arrayPoints;
    pListener->EnumerateLDownPointsLocked(arrayPoints);
    const uint32_t nPoints = arrayPoints.GetLength();
    VNObject *pArray = pContext->NewStructure(L"Vector2D", nPoints);
    VNObject *apArray[] = {pArray};
    // The one-element argument list is there to reach the raw storage of the new array:
    // GetTypedArrayAt gives its address and its size in bytes.
    VNContext::KArgList self(apArray, 1);
    uint32_t nBytes = 0;
    uint8_t *pData = pArray != nullptr ? static_cast<uint8_t *>(self.GetTypedArrayAt(0, &nBytes)) : nullptr;
    // An element is written only if it fits whole. With nBytes 24, i = 2 needs 8 * 3 = 24 bytes
    // and is stored, while i = 3 would need 32 and ends the loop. If the array or its storage is
    // null, nothing is written.
    for (uint32_t i = 0; pData != nullptr && i < nPoints && 8 * (i + 1) <= nBytes; i++)
    {
        // An element of the array is two 32-bit floats, x then y, so coordinates are narrowed
        // here. getMousePointAt instead passes its doubles to SetNumberMember.
        const float axy[2] = {(float)arrayPoints[i].x, (float)arrayPoints[i].y};
        std::memcpy(pData + 8 * i, axy, sizeof(axy));
    }
    return pArray;
}

VNObject *GetMouseIdNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // Keeps the low 16 bits of the flags: 0x30001 gives 1, and -1 gives 65535. The method is
    // static, so this is not looked at.
    return NewLong(pContext, IndexArgument(ppArguments, nArguments) & 0xFFFF);
}

// Member tables ----------------------------------------------------------------------

#define LISTENER_METHOD(name, params, native)                                                                          \
    {                                                                                                                  \
        ClassLib::memberMethod, L##name, L"boolean", L##params, native, 0, 0, 0, nullptr                               \
    }
// The parameter list must keep the order in which CallMouseMethod adds its arguments: sprite, x,
// y, flags.
#define MOUSE_METHOD(name) LISTENER_METHOD(name, "Sprite sprite, double xPos, double yPos, long nFlags", &AnswerFalse)
// State queries are marked flagConst, which the event methods are not. The ## operator pastes L in
// front of the arguments, so they have to be plain string literals.
#define STATE_METHOD(name, result, params, native)                                                                     \
    {                                                                                                                  \
        ClassLib::memberMethod, L##name, L##result, L##params, native, VNFunctionPrototype::flagConst, 0, 0, nullptr   \
    }

// The names and parameter orders in these tables have to agree with the strings and Add calls in
// the callbacks below. The link between the two is made by name at run time, so the compiler does
// not notice a mismatch.
const MemberRow s_aTimerMembers[] = {
    // The default yields no value, which the adapter reads as false.
    LISTENER_METHOD("onTimer", "Sprite sprite, int msecPast", &DoNothing),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// The state queries come first, then the events. Most events default to AnswerFalse; onMouseLeave
// is a procedure, because the engine callback behind it returns nothing.
const MemberRow s_aMouseMembers[] = {
    STATE_METHOD("getPointerCount", "int", "", &GetPointerCountNative),
    STATE_METHOD("findMouseIndexById", "int", "int idMouse", &FindMouseIndexNative),
    STATE_METHOD("getMousePointAt", "Vector2D", "int i", &GetMousePointNative),
    STATE_METHOD("isLButtonDownAt", "boolean", "int i", &IsLButtonDownNative),
    STATE_METHOD("isRButtonDownAt", "boolean", "int i", &IsRButtonDownNative),
    STATE_METHOD("enumerateLDownPoints", "Vector2D", "", &EnumerateLDownNative),
    MOUSE_METHOD("onMouseMove"),
    {ClassLib::memberProcedure, L"onMouseLeave", nullptr, L"Sprite sprite, long nFlags", &DoNothing, 0, 0, 0, nullptr},
    LISTENER_METHOD("onMouseWheel", "Sprite sprite, int zDelta, double xPos, double yPos, long nFlags", &AnswerFalse),
    MOUSE_METHOD("onLButtonDown"),
    MOUSE_METHOD("onLButtonUp"),
    MOUSE_METHOD("onLButtonDblClk"),
    MOUSE_METHOD("onRButtonDown"),
    MOUSE_METHOD("onRButtonUp"),
    MOUSE_METHOD("onRButtonDblClk"),
    MOUSE_METHOD("onMButtonDown"),
    MOUSE_METHOD("onMButtonUp"),
    MOUSE_METHOD("onMButtonDblClk"),
    MOUSE_METHOD("afterLButtonDown"),
    MOUSE_METHOD("afterLButtonUp"),
    MOUSE_METHOD("afterLButtonDblClk"),
    MOUSE_METHOD("afterRButtonDown"),
    MOUSE_METHOD("afterRButtonUp"),
    MOUSE_METHOD("afterRButtonDblClk"),
    MOUSE_METHOD("afterMButtonDown"),
    MOUSE_METHOD("afterMButtonUp"),
    MOUSE_METHOD("afterMButtonDblClk"),
    {ClassLib::memberStatic, L"getMouseID", L"int", L"long nFlags", &GetMouseIdNative, 0, 0, 0, nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// The two composition events take records of the nested classes that DefineMembers creates before
// it installs this table.
const MemberRow s_aKeyMembers[] = {
    LISTENER_METHOD("onKeyDown", "Sprite sprite, long nVirtKey, long nFlags", &AnswerFalse),
    LISTENER_METHOD("onKeyUp", "Sprite sprite, long nVirtKey, long nFlags", &AnswerFalse),
    LISTENER_METHOD("onChar", "Sprite sprite, char codeChar", &AnswerFalse),
    LISTENER_METHOD("onStartComposition", "Sprite sprite, SpriteKeyListener.StartComposition iscForm", &AnswerFalse),
    LISTENER_METHOD("onEndComposition", "Sprite sprite", &AnswerFalse),
    LISTENER_METHOD("onCompositionString", "Sprite sprite, SpriteKeyListener.CompositionString icsComp", &AnswerFalse),
    LISTENER_METHOD("onCommand",
                    "Sprite sprite, String strCmd, long nParam, long nCode, int nPriority, boolean fOverwritable",
                    &AnswerFalse),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef STATE_METHOD
#undef MOUSE_METHOD
#undef LISTENER_METHOD

// For object fields the last column names the class of the member. OnStartComposition reads these
// members back by the same names, so a renamed field would silently count as missing there. The
// table is handed on as a bare pointer, so the memberEnd row has to stay last.
const MemberRow s_aStartCompositionFields[] = {
    {ClassLib::memberField, L"nFlags", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberObjectField, L"ptStart", nullptr, nullptr, nullptr, 0, 0, 0, L"Point"},
    {ClassLib::memberObjectField, L"rctArea", nullptr, nullptr, nullptr, 0, 0, 0, L"Rect"},
    {ClassLib::memberObjectField, L"fsFontStyle", nullptr, nullptr, nullptr, 0, 0, 0, L"FontStyle"},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// OnCompositionString fills these fields by name before the handler runs.
const MemberRow s_aCompositionStringFields[] = {
    {ClassLib::memberField, L"nFlags", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberTextField, L"strComposition", nullptr, nullptr, nullptr, 0, 0, 0, L""},
    {ClassLib::memberField, L"nStart", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberField, L"nCount", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// A nested record class of SpriteKeyListener: members only.
class RecordClass : public VNClass
{
public:
    // Keeps the pointer to the table and does not copy it, so the table must live as long as the
    // class; the static tables above do.
    RecordClass(VNClass *pMetaclass, const wchar_t *pwszName, const MemberRow *pFields)
        : VNClass(pMetaclass, pwszName, 0), m_pFields(pFields)
    {}
    void DefineMembers(VNContext *pContext) override { ClassLib::MakeRecordTemplate(pContext, this, m_pFields); }

private:
    const MemberRow *m_pFields;
};

// Builds the record class completely before hanging it on the outer class, so a lookup through the
// outer class does not meet a class without its fields. What DefineMember hands back is not needed
// and is released at once.
void DefineNestedRecord(VNContext *pContext, VNClass *pOuter, const wchar_t *pwszName, const MemberRow *pFields)
{
    RecordClass *pClass = new RecordClass(pContext->GetClassAt(VNContext::classClass), pwszName, pFields);
    pClass->Define(pContext);
    VNContext::QuietScope quiet(pContext);
    pContext->ReleaseObject(pOuter->DefineMember(pContext, pwszName, pClass));
}

// The 32-bit integer member of a read-back object; 0 when missing.
int32_t MemberOrZero(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName)
{
    int32_t nValue = 0;
    ClassLib::ReadField(pContext, pObject, pwszName, nValue);
    return nValue;
}

} // namespace

// The shared part ------------------------------------------------------------------------

VNSpriteListenerBase::VNSpriteListenerBase(VNClass *pClass, VNVirtualMachine *pMachine)
    : VNGenericObject(pClass), m_pMachine(pMachine)
{}

VNSpriteListenerBase::~VNSpriteListenerBase() {}

// Shared end of Clone and CloneDeep: the caller makes a new listener of its own native type, and
// bDeep is passed on to CopyMembersInto, which fills it.
VNObject *VNSpriteListenerBase::CloneListener(VNContext *pContext, VNSpriteListenerBase *pCopy, bool bDeep)
{
    if (pCopy == nullptr)
        return nullptr;
    return CopyMembersInto(pContext, pCopy, bDeep);
}

// Leaves m_pFunction and m_pContext either both set or both null. An event that no method handles
// therefore creates no context, and Call answers false for it.
VNSpriteListenerBase::EventCall::EventCall(VNSpriteListenerBase *pListener, const wchar_t *pwszMethod)
    : m_pListener(pListener), m_pContext(nullptr), m_pFunction(nullptr), m_apArguments{}, m_nArguments(0)
{
    VNClass *pClass = pListener->GetClass();
    if (pListener->m_pMachine == nullptr || pClass == nullptr)
        return;
    // The nearest class that declares the name decides: a script subclass's
    // method wins over the library's default.
    VNObject *pMember = nullptr;
    // Walks from the object's own class towards the base. If a script class directly under
    // SpriteMouseListener declares onLButtonDown, depth 0 finds it; if not, depth 1 finds the
    // default that answers false. The limit of 256 ends the walk even if the chain of base classes
    // were circular.
    for (int nDepth = 0; pClass != nullptr && pMember == nullptr && nDepth < 256; nDepth++)
    {
        pMember = pClass->FindMethod(pwszMethod);
        pClass = pClass->GetBaseClass();
    }
    m_pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
    // Also reached when the nearest member of that name is not a function: it hides a method
    // further up, and the event counts as unhandled. No context exists yet, so the member is
    // released directly.
    if (m_pFunction == nullptr)
    {
        VNObject::Release(pMember);
        return;
    }
    // A context for this one event keeps an exception raised by the handler away from other events
    // and from whatever script is running.
    m_pContext = new VNContext(pListener->m_pMachine);
}

VNSpriteListenerBase::EventCall::~EventCall()
{
    // Arguments and function are released through the context, so the context must be deleted
    // last.
    for (uint32_t i = 0; i < m_nArguments; i++)
        m_pContext->ReleaseObject(m_apArguments[i]);
    if (m_pContext != nullptr)
        m_pContext->ReleaseObject(m_pFunction);
    else
        VNObject::Release(m_pFunction);
    delete m_pContext;
}

// Takes over the reference to pArgument. One that no longer fits is released instead of stored, so
// it does not leak. A null is stored like any other value, which keeps later arguments in their
// positions.
void VNSpriteListenerBase::EventCall::Add(VNObject *pArgument)
{
    if (m_nArguments < maxArguments)
        m_apArguments[m_nArguments++] = pArgument;
    else if (m_pContext != nullptr)
        m_pContext->ReleaseObject(pArgument);
}

// The false asks for a wrapper without ownership: the sprite belongs to the engine and must
// survive the release of this argument.
void VNSpriteListenerBase::EventCall::AddSprite(KGLSprite *pSprite)
{
    Add(ClassLib::WrapSprite(m_pContext, pSprite, false));
}

// Needs the context, as AddSprite and AddNumber do, so arguments may be added only once the method
// is known to exist.
void VNSpriteListenerBase::EventCall::AddInteger(int64_t nValue)
{
    Add(NewLong(m_pContext, nValue));
}

void VNSpriteListenerBase::EventCall::AddNumber(double rValue)
{
    Add(m_pContext->NewNumber(rValue));
}

// Reports two things: the return value is the script's answer, while pbReturned tells whether
// there was a result at all. A handler returning false gives true in pbReturned and an answer of
// false; one without a result gives false for both. The arguments stay owned by this object, so a
// caller can inspect them after the call.
bool VNSpriteListenerBase::EventCall::Call(bool *pbReturned)
{
    if (pbReturned != nullptr)
        *pbReturned = false;
    if (m_pFunction == nullptr || m_pContext == nullptr)
        return false;
    VNObject *pResult = m_pContext->CallFunction(m_pFunction, static_cast<VNGenericObject *>(m_pListener),
                                                 m_apArguments, m_nArguments, 0);
    if (pbReturned != nullptr)
        *pbReturned = pResult != nullptr;
    // An exception stays pending in this context and goes with it.
    const bool bAnswer = pResult != nullptr && !m_pContext->HasException() && pResult->AsBoolean();
    m_pContext->ReleaseObject(pResult);
    return bAnswer;
}

// SpriteTimer ----------------------------------------------------------------------------

VNSpriteTimer::VNSpriteTimer(VNClass *pClass, VNVirtualMachine *pMachine) : VNSpriteListenerBase(pClass, pMachine) {}

VNSpriteTimer::~VNSpriteTimer() {}

// The elapsed time is widened from unsigned, so even 0xFFFFFFFF reaches the script as 4294967295
// and not as a negative number.
bool VNSpriteTimer::OnTimer(KGLSprite *pSprite, uint32_t nElapsed)
{
    return CallEvent(L"onTimer", [&](EventCall &call) {
        call.AddSprite(pSprite);
        call.AddInteger((int64_t)nElapsed);
    });
}

VNObject *VNSpriteTimer::Clone(VNContext *pContext)
{
    // The copy keeps the script class, so overridden methods are still found, but takes its
    // machine from the context that does the cloning.
    return CloneListener(pContext, new VNSpriteTimer(GetClass(), pContext->GetVirtualMachine()), false);
}

VNObject *VNSpriteTimer::CloneDeep(VNContext *pContext)
{
    return CloneListener(pContext, new VNSpriteTimer(GetClass(), pContext->GetVirtualMachine()), true);
}

// SpriteMouseListener ----------------------------------------------------------------------

VNSpriteMouseListener::VNSpriteMouseListener(VNClass *pClass, VNVirtualMachine *pMachine)
    : VNSpriteListenerBase(pClass, pMachine)
{}

VNSpriteMouseListener::~VNSpriteMouseListener() {}

// The lock covers just the state change and is free again before a script method runs. A slow
// handler thus does not block another thread that asks for pointer state.
void VNSpriteMouseListener::UpdateLocked(int nUpdate, double x, double y, uint64_t nFlags)
{
    KSystem::KCriticalSectionLock lock(&m_lockPointers);
    UpdatePointerState(nUpdate, x, y, nFlags);
}

// Sends the common four arguments; the order is the one MOUSE_METHOD declares.
bool VNSpriteMouseListener::CallMouseMethod(const wchar_t *pwszMethod, KGLSprite *pSprite, double x, double y,
                                            uint64_t nFlags)
{
    return CallEvent(pwszMethod, [&](EventCall &call) {
        call.AddSprite(pSprite);
        call.AddNumber(x);
        call.AddNumber(y);
        call.AddInteger((int64_t)nFlags);
    });
}

// The state is updated first, so a handler that calls getMousePointAt already sees this move.
bool VNSpriteMouseListener::OnMouseMove(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    UpdateLocked(updateMove, x, y, nFlags);
    return CallMouseMethod(L"onMouseMove", pSprite, x, y, nFlags);
}

// A leave has no position, so zeros are passed for the coordinates and the script receives just
// the sprite and the flags. The answer of the call is dropped.
void VNSpriteMouseListener::OnMouseLeave(KGLSprite *pSprite, uint64_t nFlags)
{
    UpdateLocked(updateLeave, 0.0, 0.0, nFlags);
    CallEvent(L"onMouseLeave", [&](EventCall &call) {
        call.AddSprite(pSprite);
        call.AddInteger((int64_t)nFlags);
    });
}

// The wheel changes neither position nor buttons in the recorded state, so there is no update
// here.
bool VNSpriteMouseListener::OnMouseWheel(KGLSprite *pSprite, int32_t nDelta, double x, double y, uint64_t nFlags)
{
    return CallEvent(L"onMouseWheel", [&](EventCall &call) {
        call.AddSprite(pSprite);
        call.AddInteger(nDelta);
        call.AddNumber(x);
        call.AddNumber(y);
        call.AddInteger((int64_t)nFlags);
    });
}

// The state is recorded first, then the event goes to the handling in KGLSpriteMouseListener.
// Naming that class bypasses any override in the nearer base KGLSpriteMouseStateListener, so the
// update made here under the lock is the one that counts.
bool VNSpriteMouseListener::OnButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    UpdateLocked(updateButtonDown, x, y, nFlags);
    return KGLSpriteMouseListener::OnButtonDown(pSprite, x, y, nFlags);
}

// Works like OnButtonDown; by the time the event is handled further, the release is already in the
// recorded state.
bool VNSpriteMouseListener::OnButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    UpdateLocked(updateButtonUp, x, y, nFlags);
    return KGLSpriteMouseListener::OnButtonUp(pSprite, x, y, nFlags);
}

// Generates overrides that do nothing but forward to the script method of the given name. They
// leave the pointer state alone; presses and releases are recorded in OnButtonDown and OnButtonUp.
#define VN_MOUSE_EVENT(Operation, name)                                                                                \
    bool VNSpriteMouseListener::Operation(KGLSprite *pSprite, double x, double y, uint64_t nFlags)                     \
    {                                                                                                                  \
        return CallMouseMethod(L##name, pSprite, x, y, nFlags);                                                        \
    }

// The strings must equal the names in s_aMouseMembers. With a misspelt one the lookup finds
// neither the default nor a script's override, and the event is lost without an error.
VN_MOUSE_EVENT(OnLButtonDown, "onLButtonDown")
VN_MOUSE_EVENT(OnLButtonUp, "onLButtonUp")
VN_MOUSE_EVENT(OnLButtonDblClk, "onLButtonDblClk")
VN_MOUSE_EVENT(OnRButtonDown, "onRButtonDown")
VN_MOUSE_EVENT(OnRButtonUp, "onRButtonUp")
VN_MOUSE_EVENT(OnRButtonDblClk, "onRButtonDblClk")
VN_MOUSE_EVENT(OnMButtonDown, "onMButtonDown")
VN_MOUSE_EVENT(OnMButtonUp, "onMButtonUp")
VN_MOUSE_EVENT(OnMButtonDblClk, "onMButtonDblClk")
VN_MOUSE_EVENT(AfterLButtonDown, "afterLButtonDown")
VN_MOUSE_EVENT(AfterLButtonUp, "afterLButtonUp")
VN_MOUSE_EVENT(AfterLButtonDblClk, "afterLButtonDblClk")
VN_MOUSE_EVENT(AfterRButtonDown, "afterRButtonDown")
VN_MOUSE_EVENT(AfterRButtonUp, "afterRButtonUp")
VN_MOUSE_EVENT(AfterRButtonDblClk, "afterRButtonDblClk")
VN_MOUSE_EVENT(AfterMButtonDown, "afterMButtonDown")
VN_MOUSE_EVENT(AfterMButtonUp, "afterMButtonUp")
VN_MOUSE_EVENT(AfterMButtonDblClk, "afterMButtonDblClk")

#undef VN_MOUSE_EVENT

uint32_t VNSpriteMouseListener::GetPointerCountLocked()
{
    // The Locked methods wrap the unlocked queries of the engine base, so a read cannot overlap an
    // update made in UpdateLocked on another thread.
    KSystem::KCriticalSectionLock lock(&m_lockPointers);
    return GetPointerCount();
}

// The lock ends with the return, so the index is a snapshot: a pointer may come or go before the
// script uses it in its next call.
int VNSpriteMouseListener::FindPointerIndexLocked(uint32_t id)
{
    KSystem::KCriticalSectionLock lock(&m_lockPointers);
    return FindPointerIndex(id);
}

// False means there is no position for the index, and getMousePointAt turns that into null. A
// script should expect this even for an index it has just looked up.
bool VNSpriteMouseListener::GetPointerPositionLocked(uint32_t index, double *px, double *py)
{
    KSystem::KCriticalSectionLock lock(&m_lockPointers);
    return GetPointerPosition(index, px, py);
}

bool VNSpriteMouseListener::IsButtonDownAtLocked(uint32_t index, bool bRight)
{
    KSystem::KCriticalSectionLock lock(&m_lockPointers);
    return bRight ? IsRButtonDownAt(index) : IsLButtonDownAt(index);
}

// Copies the whole list under a single lock, so the points belong to one moment. A script loop
// over isLButtonDownAt takes the lock anew for each index and can see a change in between.
void VNSpriteMouseListener::EnumerateLDownPointsLocked(KSystem::KArray<Point> &arrayPoints)
{
    KSystem::KCriticalSectionLock lock(&m_lockPointers);
    EnumerateLDownPoints(arrayPoints);
}

VNObject *VNSpriteMouseListener::Clone(VNContext *pContext)
{
    return CloneListener(pContext, new VNSpriteMouseListener(GetClass(), pContext->GetVirtualMachine()), false);
}

VNObject *VNSpriteMouseListener::CloneDeep(VNContext *pContext)
{
    return CloneListener(pContext, new VNSpriteMouseListener(GetClass(), pContext->GetVirtualMachine()), true);
}

// SpriteKeyListener ----------------------------------------------------------------------

VNSpriteKeyListener::VNSpriteKeyListener(VNClass *pClass, VNVirtualMachine *pMachine)
    : VNSpriteListenerBase(pClass, pMachine)
{}

VNSpriteKeyListener::~VNSpriteKeyListener() {}

// Both values are reinterpreted as signed 64-bit integers, so a flags word with the top bit set
// looks negative to the script: all bits set arrives as -1.
bool VNSpriteKeyListener::CallKeyMethod(const wchar_t *pwszMethod, KGLSprite *pSprite, uint64_t nKey, uint64_t nFlags)
{
    return CallEvent(pwszMethod, [&](EventCall &call) {
        call.AddSprite(pSprite);
        call.AddInteger((int64_t)nKey);
        call.AddInteger((int64_t)nFlags);
    });
}

bool VNSpriteKeyListener::OnKeyDown(KGLSprite *pSprite, uint64_t nKey, uint64_t nFlags)
{
    return CallKeyMethod(L"onKeyDown", pSprite, nKey, nFlags);
}

bool VNSpriteKeyListener::OnKeyUp(KGLSprite *pSprite, uint64_t nKey, uint64_t nFlags)
{
    return CallKeyMethod(L"onKeyUp", pSprite, nKey, nFlags);
}

bool VNSpriteKeyListener::OnChar(KGLSprite *pSprite, uint32_t nCode)
{
    return CallEvent(L"onChar", [&](EventCall &call) {
        call.AddSprite(pSprite);
        // Only the low 16 bits of the code are passed, as one char: 0x10041 arrives as 0x41.
        call.AddInteger(nCode & 0xFFFF);
    });
}

// The record passed to the script works as an output parameter: the handler fills it in and its
// fields are then copied into pRequest. This needs the argument after the call but before the
// EventCall releases it, so the call is written out here and does not go through CallEvent.
bool VNSpriteKeyListener::OnStartComposition(KGLSprite *pSprite, KovaraGL::KGLCompositionRequest *pRequest)
{
    try
    {
        EventCall call(this, L"onStartComposition");
        // Must come before the first Add, since without a method there is no context to make
        // arguments in.
        if (!call.HasMethod())
            return false;
        VNContext *pContext = call.GetContext();
        call.AddSprite(pSprite);
        call.Add(pContext->NewInstanceByName(L"SpriteKeyListener.StartComposition"));
        bool bReturned = false;
        const bool bAnswer = call.Call(&bReturned);
        // Argument 0 is the sprite and argument 1 the record added above. It is null if the record
        // could not be created, and then only the answer is returned.
        VNObject *pForm = call.GetArgument(1) != nullptr ? call.GetArgument(1)->Dereference() : nullptr;
        // Copying depends on a value having been returned, not on that value being true. A handler
        // that returns false, the library default included, still has its record written into the
        // request.
        if (!bReturned || pForm == nullptr || pRequest == nullptr)
            return bAnswer;
        VNContext::QuietScope quiet(pContext);
        int64_t nFlags = 0;
        // The flags are always overwritten, with 0 if the member cannot be read. The position,
        // area and font below keep what the engine had put there if their object is missing.
        pRequest->flags = ClassLib::ReadIntegerMember(pContext, pForm, L"nFlags", &nFlags) ? (uint64_t)nFlags : 0;
        VNObjectHolder held;
        // An object that is present but lacks a coordinate sets that coordinate to 0. The same
        // holder serves all three lookups, so each pointer is used only inside its own block.
        if (VNObject *pStart = ClassLib::GetMemberObject(pContext, pForm, L"ptStart", held))
        {
            pRequest->x = MemberOrZero(pContext, pStart, L"x");
            pRequest->y = MemberOrZero(pContext, pStart, L"y");
        }
        if (VNObject *pArea = ClassLib::GetMemberObject(pContext, pForm, L"rctArea", held))
        {
            pRequest->areaX = MemberOrZero(pContext, pArea, L"x");
            pRequest->areaY = MemberOrZero(pContext, pArea, L"y");
            pRequest->areaWidth = MemberOrZero(pContext, pArea, L"w");
            pRequest->areaHeight = MemberOrZero(pContext, pArea, L"h");
        }
        // m_strFace belongs to the listener and not to this call, so a face name stored in it is
        // still there after the return.
        if (VNObject *pFont = ClassLib::GetMemberObject(pContext, pForm, L"fsFontStyle", held))
            VNFontStyleClass::ReadFontStyle(pContext, pFont, pRequest->font, m_strFace);
        return bAnswer;
    }
    catch (...)
    {
        // Keeps C++ exceptions from running into the engine. Request fields that were already
        // written stay as they are.
        return false;
    }
}

bool VNSpriteKeyListener::OnEndComposition(KGLSprite *pSprite)
{
    return CallEvent(L"onEndComposition", [&](EventCall &call) { call.AddSprite(pSprite); });
}

bool VNSpriteKeyListener::OnCompositionString(KGLSprite *pSprite, const KovaraGL::KGLCompositionString *pComposition)
{
    return CallEvent(L"onCompositionString", [&](EventCall &call) {
        VNContext *pContext = call.GetContext();
        call.AddSprite(pSprite);
        VNObject *pRecord = pContext->NewInstanceByName(L"SpriteKeyListener.CompositionString");
        // The fields are set on the object behind the reference, but the original pointer is what
        // gets added, because that is the reference to be released. If pComposition is null, the
        // script receives the record with its initial values.
        VNObject *pTarget = pRecord != nullptr ? pRecord->Dereference() : nullptr;
        if (pTarget != nullptr && pComposition != nullptr)
        {
            // Each store clears what it raised.
            pTarget->SetIntegerMember(pContext, L"nFlags", (int64_t)pComposition->flags);
            pTarget->SetStringMember(pContext, L"strComposition",
                                     pComposition->text != nullptr ? pComposition->text : L"");
            // The engine's length goes into nStart and its reserved into nCount. The step through
            // uint32_t prevents sign extension, so -1 would be stored as 4294967295.
            pTarget->SetIntegerMember(pContext, L"nStart", (int64_t)(uint32_t)pComposition->length);
            pTarget->SetIntegerMember(pContext, L"nCount", (int64_t)(uint32_t)pComposition->reserved);
        }
        call.Add(pRecord);
    });
}

bool VNSpriteKeyListener::OnCommand(KGLSprite *pSprite, const wchar_t *pwszCommand, int64_t nParam, int64_t nCode,
                                    int32_t nPriority, int32_t bOverwritable)
{
    return CallEvent(L"onCommand", [&](EventCall &call) {
        VNContext *pContext = call.GetContext();
        call.AddSprite(pSprite);
        // A missing command still arrives as a string, so a handler can compare strCmd without
        // testing for null first.
        call.Add(pContext->NewString(pwszCommand != nullptr ? pwszCommand : L""));
        call.AddInteger(nParam);
        call.AddInteger(nCode);
        call.AddInteger(nPriority);
        call.Add(pContext->NewBoolean(bOverwritable != 0));
    });
}

VNObject *VNSpriteKeyListener::Clone(VNContext *pContext)
{
    return CloneListener(pContext, new VNSpriteKeyListener(GetClass(), pContext->GetVirtualMachine()), false);
}

VNObject *VNSpriteKeyListener::CloneDeep(VNContext *pContext)
{
    return CloneListener(pContext, new VNSpriteKeyListener(GetClass(), pContext->GetVirtualMachine()), true);
}

// The class objects ---------------------------------------------------------------------

VNSpriteTimerClass::VNSpriteTimerClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"SpriteTimer", 0) {}

VNSpriteTimerClass::~VNSpriteTimerClass() {}

void VNSpriteTimerClass::DefineMembers(VNContext *pContext)
{
    // The prototype is a native listener and not a plain script object. Its Clone and CloneDeep
    // make another VNSpriteTimer, so copies can be called by the engine too.
    SetPrototypeInstance(new VNSpriteTimer(this, pContext->GetVirtualMachine()));
    ClassLib::DefineMemberRows(pContext, this, s_aTimerMembers);
}

VNSpriteMouseListenerClass::VNSpriteMouseListenerClass(VNClass *pMetaclass)
    : VNClass(pMetaclass, L"SpriteMouseListener", 0)
{}

VNSpriteMouseListenerClass::~VNSpriteMouseListenerClass() {}

void VNSpriteMouseListenerClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNSpriteMouseListener(this, pContext->GetVirtualMachine()));
    ClassLib::DefineMemberRows(pContext, this, s_aMouseMembers);
}

VNSpriteKeyListenerClass::VNSpriteKeyListenerClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"SpriteKeyListener", 0)
{}

VNSpriteKeyListenerClass::~VNSpriteKeyListenerClass() {}

void VNSpriteKeyListenerClass::DefineMembers(VNContext *pContext)
{
    // The nested classes are defined first because the parameter lists in s_aKeyMembers name them.
    // OnStartComposition and OnCompositionString later create instances by the full names, such as
    // SpriteKeyListener.StartComposition.
    DefineNestedRecord(pContext, this, L"StartComposition", s_aStartCompositionFields);
    DefineNestedRecord(pContext, this, L"CompositionString", s_aCompositionStringFields);
    SetPrototypeInstance(new VNSpriteKeyListener(this, pContext->GetVirtualMachine()));
    ClassLib::DefineMemberRows(pContext, this, s_aKeyMembers);
}

// The result is only constructed: prototype and members appear when DefineMembers runs. The
// machine is not needed at this point, since DefineMembers takes it from its context.
VNClass *MakeSpriteTimerClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSpriteTimerClass(pMetaclass);
}

VNClass *MakeSpriteMouseListenerClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSpriteMouseListenerClass(pMetaclass);
}

VNClass *MakeSpriteKeyListenerClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSpriteKeyListenerClass(pMetaclass);
}

} // namespace Velnor
