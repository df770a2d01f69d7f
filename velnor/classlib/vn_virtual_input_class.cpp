/*
 * Exposes the engine's KGLVirtualInput to scripts as the class VirtualInput. A method call enters
 * a native function, which finds the engine object behind this, reads its arguments by index,
 * makes the engine call and wraps the answer as a script value. Input events and commands cross
 * between script records and engine structures as copies, member by member and by name, so the
 * field tables, the read and write helpers and the registered class names have to agree.
 * DefineMembers hands the tables to the class library, nested record classes first and method rows
 * last. Engine status 0 means success and reaches the script as true.
 */
#include "velnor/classlib/vn_virtual_input_class.h"

#include "common/kovara/ksys_xml_document.h"
#include "velnor/system/vn_input_stream_class.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <cstring>

// These lines pair with the NSL_DECLARE_RUNTIME_CLASS lines in the header. The second argument
// repeats the base from the class declaration, so a class given a new base needs the change in
// both places: the outer class wraps a native object, while the two nested ones are plain classes.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNVirtualInputClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNVirtualInputClass::InputEventClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNVirtualInputClass::CommandClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::KGLVirtualInput;
using KovaraGL::KGLWindowSprite;
using InputEvent = KovaraGL::KGLVirtualInput::InputEvent;

namespace {

using ClassLib::MemberRow;

// The same text registers the class, checks this in ThisInput and names the class in Construct, so
// these uses cannot drift apart. NewEventObject spells the name out again in its qualified form.
const wchar_t c_wszVirtualInput[] = L"VirtualInput";

// The four axes getAnalogJoyPosition writes.
constexpr uint32_t kAxisBytes = 16;

// One row of a record table: kind, script name and, in the last slot, the starting text. The macro
// pastes L onto the name but not onto text, so text must already be wide or nullptr; the numeric
// and boolean fields below pass nullptr, the text fields a wide literal.
#define FIELD(kind, name, text)                                                                                        \
    {                                                                                                                  \
        ClassLib::kind, L##name, nullptr, nullptr, nullptr, 0, 0, 0, text                                              \
    }

// ReadInputEvent and WriteInputEvent look these members up by the same spelled names. A field
// renamed only here would still compile, yet reads of the old name would yield 0 or empty text.
// The table is handed over without a length, so the memberEnd row must stay last.
const MemberRow s_aInputEventFields[] = {
    FIELD(memberField, "typeDevice", nullptr),
    FIELD(memberField, "numDevice", nullptr),
    FIELD(memberField, "codeKey", nullptr),
    FIELD(memberTextField, "strCommand", L""),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// The fields WriteCommand fills. There is no helper for the other direction: a command enters the
// queue through the five separate arguments of addCommand, so this record only carries commands
// out to the script.
const MemberRow s_aCommandFields[] = {
    FIELD(memberTextField, "strFullID", L""),
    FIELD(memberTextField, "strID", L""),
    FIELD(memberField, "nParam", nullptr),
    FIELD(memberField, "nCode", nullptr),
    FIELD(memberField, "nPriority", nullptr),
    FIELD(memberBooleanField, "fOverwritable", nullptr),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef FIELD

// Unlike FIELD this pastes L onto both parts, so name and text are given as narrow literals. The
// row kind makes it a string constant instead of a record field.
#define COMMAND_TEXT(name, text)                                                                                       \
    {                                                                                                                  \
        ClassLib::memberString, L##name, nullptr, nullptr, nullptr, 0, 0, 0, L##text                                   \
    }

// Script name on the left, command text on the right: AppExit gives the script "ID_APP_EXIT".
// CommandClass adds these rows after its record template, as members of the class and not as
// values that WriteCommand fills.
const MemberRow s_aCommandConstants[] = {
    COMMAND_TEXT("AppExit", "ID_APP_EXIT"),
    COMMAND_TEXT("AppBack", "ID_APP_BACK"),
    COMMAND_TEXT("AppSuspend", "ID_APP_SUSPEND"),
    COMMAND_TEXT("AppResume", "ID_APP_RESUME"),
    COMMAND_TEXT("AppDestroy", "ID_APP_DESTROY"),
    COMMAND_TEXT("WindowActive", "ID_WINDOW_ACTIVE"),
    COMMAND_TEXT("WindowInactive", "ID_WINDOW_INACTIVE"),
    COMMAND_TEXT("WindowSizeChanged", "ID_WINDOW_SIZE_CHANGED"),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef COMMAND_TEXT

// Answers null when this holds no KGLVirtualInput. The natives test for that and return null
// before any engine call, so the bodies behind INPUT_NATIVE and WithEvent can use the pointer
// without a test of their own.
KGLVirtualInput *ThisInput(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLVirtualInput>(pContext, pThis, c_wszVirtualInput);
}

// The script constructor. It ignores its arguments and returns null because the object being built
// is pThis, which the caller passes in; its work is to give that object an engine object.
VNObject *Construct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszVirtualInput);
    // The engine object is made only once there is a native object to hold it, so a failed lookup
    // leaves no allocation behind.
    if (pNative != nullptr)
        pNative->AttachObject(new KGLVirtualInput());
    return nullptr;
}

// Wraps the press count of getJoyButtonPushed as a 64-bit integer. That native clears bit 31
// first, so the value is never negative and at most 2147483647: a raw count of 0x80000003 reaches
// the script as 3.
VNObject *NewLong(VNContext *pContext, int64_t nValue)
{
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

// A native of VirtualInput: this checked, then the body with the engine
// object and the arguments.
#define INPUT_NATIVE(name, ...)                                                                                        \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)        \
    {                                                                                                                  \
        KGLVirtualInput *pInput = ThisInput(pContext, pThis);                                                          \
        if (pInput == nullptr)                                                                                         \
            return nullptr;                                                                                            \
        VNContext::KArgList args(ppArguments, nArguments);                                                             \
        __VA_ARGS__                                                                                                    \
    }

// The engine object holds its joysticks open for the window until the
// matching detach.
INPUT_NATIVE(AttachPostListener, {
    if (auto *pWindow = KSystem::TypedCast<KGLWindowSprite>(args.GetNativeObjectAt(0)))
        pInput->AttachPostListenerToWindow(pWindow);
    return nullptr;
})
INPUT_NATIVE(DetachPostListener, {
    if (auto *pWindow = KSystem::TypedCast<KGLWindowSprite>(args.GetNativeObjectAt(0)))
        pInput->DetachPostListenerToWindow(pWindow);
    return nullptr;
})
INPUT_NATIVE(PollJoyStick, { return pContext->NewBoolean(pInput->PollJoyStick() == 0); })
INPUT_NATIVE(GetAnalogJoyPosition, {
    void *pData = args.GetTypedPointerAt(0, kAxisBytes);
    if (pData == nullptr)
    {
        // GetTypedPointerAt may already have raised an exception of its own. That one is kept, and
        // the error about the array length is raised only when none is pending, so the first cause
        // stays visible to the script.
        if (!pContext->HasException())
            pContext->ThrowException(L"Vector4D 引数の有効配列長が不足しています");
        // Null, not false: false is the engine's own answer, whereas here the exception carries
        // the failure. When the engine does answer false, the script vector is still written with
        // what aAxes holds after the call, and aAxes starts as four zeros.
        return nullptr;
    }
    float aAxes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const bool bCopied = pInput->GetAnalogJoyPosition(aAxes, (uint32_t)args.GetIntegerAt(1, 0));
    std::memcpy(pData, aAxes, sizeof(aAxes));
    return pContext->NewBoolean(bCopied);
})
INPUT_NATIVE(IsJoyButtonPushing, {
    return pContext->NewBoolean(
        pInput->IsJoyButtonPushing((uint32_t)args.GetIntegerAt(0, 0), (uint32_t)args.GetIntegerAt(1, 0)));
})
INPUT_NATIVE(GetJoyButtonPushed, {
    const uint32_t nCount =
        pInput->GetJoyButtonPushed((uint32_t)args.GetIntegerAt(0, 0), (uint32_t)args.GetIntegerAt(1, 0));
    return NewLong(pContext, (int64_t)(nCount & 0x7FFFFFFFu));
})
INPUT_NATIVE(ResetJoyButtonPushed, {
    pInput->ResetJoyButtonPushed((uint32_t)args.GetIntegerAt(0, 0), (uint32_t)args.GetIntegerAt(1, 0));
    return nullptr;
})
INPUT_NATIVE(ResetAllJoyButtonPushed, {
    pInput->ResetAllJoyButtonPushed();
    return nullptr;
})

// The event methods: a missing or null event does nothing (the getters
// answer null); the pair methods need both events.
template <class Body>
VNObject *WithEvent(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments, Body body)
{
    // Shared entry of the event natives: argument 0 is the event, and body runs at once, inside
    // this call.
    KGLVirtualInput *pInput = ThisInput(pContext, pThis);
    VNObject *pEvent = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    // Both are tested before the record is read. From here on body has an engine object and an
    // event, so the natives built on it need no tests for those.
    if (pInput == nullptr || pEvent == nullptr)
        return nullptr;
    // The engine works on this local copy, the script record as it was at the time of the call.
    // body gets it by reference and must not keep a pointer to it, since it ends with this
    // function.
    InputEvent event;
    VNVirtualInputClass::ReadInputEvent(pContext, pEvent, event);
    return body(pInput, event);
}

// The lambda captures args and pContext by reference, which holds because WithEvent runs it before
// this function returns; a body must not store them for later. Taking the body as __VA_ARGS__ lets
// it contain commas outside parentheses, which would otherwise split it into several macro
// arguments. Argument 0 is already read by WithEvent, so a body needs args only for a second
// event.
#define EVENT_NATIVE(name, ...)                                                                                        \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)        \
    {                                                                                                                  \
        VNContext::KArgList args(ppArguments, nArguments);                                                             \
        return WithEvent(pContext, pThis, ppArguments, nArguments,                                                     \
                         [&](KGLVirtualInput *pInput, const InputEvent &event) -> VNObject * { __VA_ARGS__ });         \
    }

// The second event of a pair.
InputEvent SecondEvent(VNContext *pContext, VNContext::KArgList &args)
{
    // ReadInputEvent turns a null object into a default event, so a missing second argument would
    // go unnoticed here. AddFilter and AddInputMap therefore test argument 1 before they call
    // this; without that test an incomplete pair would be stored as a rule leading to the default
    // event.
    InputEvent event;
    VNVirtualInputClass::ReadInputEvent(pContext, args.GetObjectAt(1), event);
    return event;
}

// A new VirtualInput.InputEvent holding the event; null when none can be
// made.
VNObject *NewEventObject(VNContext *pContext, const InputEvent &event)
{
    // The qualified name depends on DefineMembers having nested InputEvent inside VirtualInput; a
    // rename of either class has to be repeated here.
    VNObject *pObject = pContext->NewInstanceByName(L"VirtualInput.InputEvent");
    // The members are written to what Dereference gives, while pObject itself is handed to the
    // script. When no instance can be made, the script sees the same null as for a filter or map
    // without an entry.
    if (pObject != nullptr)
        VNVirtualInputClass::WriteInputEvent(pContext, pObject->Dereference(), event);
    return pObject;
}

// Filters and input maps have the same shape: adding takes an input and an output event, removing
// and looking up take the input event alone. The lookups let the engine fill a local output event
// and build a script record only if it reports an entry, so a miss creates no object.
EVENT_NATIVE(PressInputEvent, {
    pInput->PressInputEvent(event);
    return nullptr;
})
EVENT_NATIVE(ReleaseInputEvent, {
    pInput->ReleaseInputEvent(event);
    return nullptr;
})
EVENT_NATIVE(AddFilter, {
    if (args.GetObjectAt(1) != nullptr)
        pInput->AddFilter(event, SecondEvent(pContext, args));
    return nullptr;
})
EVENT_NATIVE(RemoveFilter, {
    pInput->RemoveFilter(event);
    return nullptr;
})
EVENT_NATIVE(GetFilterAs, {
    InputEvent output;
    return pInput->GetFilterAs(event, output) ? NewEventObject(pContext, output) : nullptr;
})
EVENT_NATIVE(AddInputMap, {
    if (args.GetObjectAt(1) != nullptr)
        pInput->AddInputMap(event, SecondEvent(pContext, args));
    return nullptr;
})
EVENT_NATIVE(RemoveInputMap, {
    pInput->RemoveInputMap(event);
    return nullptr;
})
EVENT_NATIVE(GetInputMapAs, {
    InputEvent output;
    return pInput->GetInputMapAs(event, output) ? NewEventObject(pContext, output) : nullptr;
})

#undef EVENT_NATIVE

// Queue reads: a missing or null object answers false and takes nothing.
INPUT_NATIVE(GetInputEvent, {
    VNObject *pEvent = args.GetObjectAt(0);
    InputEvent event;
    if (pEvent == nullptr || pInput->GetInputEvent(event) != 0)
        return pContext->NewBoolean(false);
    VNVirtualInputClass::WriteInputEvent(pContext, pEvent, event);
    return pContext->NewBoolean(true);
})
INPUT_NATIVE(SetInputQueueLimit, {
    pInput->SetInputQueueLimit((uint32_t)args.GetIntegerAt(0, 0));
    return nullptr;
})
INPUT_NATIVE(FlushInputQueue, {
    pInput->FlushInputQueue();
    return nullptr;
})
INPUT_NATIVE(AddCommand, {
    KSystem::KString strCommand;
    args.GetStringAt(strCommand, 0, L"");
    pInput->AddCommand(strCommand.GetTerminatedText(), (int64_t)args.GetIntegerAt(1, 0),
                       (int64_t)args.GetIntegerAt(2, 0), args.GetIntegerAt(3, 0), args.GetBooleanAt(4, false));
    return nullptr;
})
INPUT_NATIVE(GetCommand, {
    VNObject *pCommand = args.GetObjectAt(0);
    KGLVirtualInput::Command command;
    if (pCommand == nullptr || pInput->GetCommand(command) != 0)
        return pContext->NewBoolean(false);
    VNVirtualInputClass::WriteCommand(pContext, pCommand, command);
    return pContext->NewBoolean(true);
})
INPUT_NATIVE(FlushCommandQueue, {
    pInput->FlushCommandQueue();
    return nullptr;
})
INPUT_NATIVE(RemoveAllFilter, {
    pInput->RemoveAllFilter();
    return nullptr;
})
INPUT_NATIVE(RemoveAllInputMap, {
    pInput->RemoveAllInputMap();
    return nullptr;
})

template <int (KGLVirtualInput::*Load)(const wchar_t *)>
VNObject *LoadTable(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // The engine method is a template argument, so loadPrefilter and loadPostfilter share this
    // body while each still has its own plain function address for the member table.
    KGLVirtualInput *pInput = ThisInput(pContext, pThis);
    if (pInput == nullptr)
        return nullptr;
    KSystem::KString strPath;
    // A missing path is not refused here: GetStringAt falls back to its default text, and the
    // engine's status decides the answer.
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strPath, 0, L"");
    // Any status other than 0 gives false without saying which one it was. strPath lives until the
    // return, which keeps the text valid through the engine call.
    return pContext->NewBoolean((pInput->*Load)(strPath.GetTerminatedText()) == 0);
}

// The document is read from the file an InputStream holds; its errors go
// to the document's own tracer.
template <int (KGLVirtualInput::*Read)(KSystem::KXMLDocument &)>
VNObject *ReadTable(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLVirtualInput *pInput = ThisInput(pContext, pThis);
    if (pInput == nullptr)
        return nullptr;
    KSystem::KFileInterface *pFile =
        VNInputStreamClass::GetFileInterface(VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0));
    // From here on a failure is false; null is kept for a wrong this.
    if (pFile == nullptr)
        return pContext->NewBoolean(false);
    // The document lives only for this call. Read gets it by reference and must take out what it
    // needs before returning.
    KSystem::KXMLDocument document;
    // A parse error ends the call before Read is reached, so an unreadable file leaves the
    // engine's tables as they were.
    if (document.ReadDocument(*pFile, &document) != 0)
        return pContext->NewBoolean(false);
    return pContext->NewBoolean((pInput->*Read)(document) == 0);
}

#undef INPUT_NATIVE

// The value goes into the seventh slot, just behind the one INPUT_METHOD uses for flags.
#define INPUT_CONSTANT(name, value)                                                                                    \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, (value), 0, nullptr                            \
    }

// Key codes are split by masks: the low 16 bits hold the key, bits 16 to 23 the context.
// vkeyReturn | vkeyContextShift is 13 | 0x100000 = 0x10000D; & vkeyCodeMask gives 13 back and &
// vkeyContextMask gives 0x100000. Button numbers are reused between device families: joyButton1,
// xinputStart and androidButtonA are all 4, so a number says nothing without its device. The
// xinput codes jump from 9 to 12, and joyStickXInput1 is joystick 2, because 0 and 1 are
// joyStickId1 and joyStickId2.
const MemberRow s_aInputConstants[] = {
    INPUT_CONSTANT("vkeyMouseLeft", 1),
    INPUT_CONSTANT("vkeyMouseRight", 2),
    INPUT_CONSTANT("vkeyMouseMiddle", 4),
    INPUT_CONSTANT("vkeyBack", 8),
    INPUT_CONSTANT("vkeyTab", 9),
    INPUT_CONSTANT("vkeyReturn", 13),
    INPUT_CONSTANT("vkeyShift", 16),
    INPUT_CONSTANT("vkeyControl", 17),
    INPUT_CONSTANT("vkeyMenu", 18),
    INPUT_CONSTANT("vkeyPause", 19),
    INPUT_CONSTANT("vkeyCapital", 20),
    INPUT_CONSTANT("vkeyEscape", 27),
    INPUT_CONSTANT("vkeySpace", 32),
    INPUT_CONSTANT("vkeyPageUp", 33),
    INPUT_CONSTANT("vkeyPageDown", 34),
    INPUT_CONSTANT("vkeyEnd", 35),
    INPUT_CONSTANT("vkeyHome", 36),
    INPUT_CONSTANT("vkeyLeft", 37),
    INPUT_CONSTANT("vkeyUp", 38),
    INPUT_CONSTANT("vkeyRight", 39),
    INPUT_CONSTANT("vkeyDown", 40),
    INPUT_CONSTANT("vkeyInsert", 45),
    INPUT_CONSTANT("vkeyDelete", 46),
    INPUT_CONSTANT("vkeyHelp", 47),
    INPUT_CONSTANT("vkeyNumPad0", 96),
    INPUT_CONSTANT("vkeyNumPad1", 97),
    INPUT_CONSTANT("vkeyNumPad2", 98),
    INPUT_CONSTANT("vkeyNumPad3", 99),
    INPUT_CONSTANT("vkeyNumPad4", 100),
    INPUT_CONSTANT("vkeyNumPad5", 101),
    INPUT_CONSTANT("vkeyNumPad6", 102),
    INPUT_CONSTANT("vkeyNumPad7", 103),
    INPUT_CONSTANT("vkeyNumPad8", 104),
    INPUT_CONSTANT("vkeyNumPad9", 105),
    INPUT_CONSTANT("vkeyNumPadMultiply", 106),
    INPUT_CONSTANT("vkeyNumPadAdd", 107),
    INPUT_CONSTANT("vkeyNumPadSeparator", 108),
    INPUT_CONSTANT("vkeyNumPadSubtract", 109),
    INPUT_CONSTANT("vkeyNumPadDecimal", 110),
    INPUT_CONSTANT("vkeyNumPadDivide", 111),
    INPUT_CONSTANT("vkeyFunction1", 112),
    INPUT_CONSTANT("vkeyFunction2", 113),
    INPUT_CONSTANT("vkeyFunction3", 114),
    INPUT_CONSTANT("vkeyFunction4", 115),
    INPUT_CONSTANT("vkeyFunction5", 116),
    INPUT_CONSTANT("vkeyFunction6", 117),
    INPUT_CONSTANT("vkeyFunction7", 118),
    INPUT_CONSTANT("vkeyFunction8", 119),
    INPUT_CONSTANT("vkeyFunction9", 120),
    INPUT_CONSTANT("vkeyFunction10", 121),
    INPUT_CONSTANT("vkeyFunction11", 122),
    INPUT_CONSTANT("vkeyFunction12", 123),
    INPUT_CONSTANT("vkeyNumLock", 144),
    INPUT_CONSTANT("vkeyScroll", 145),
    INPUT_CONSTANT("vkeyPlay", 250),
    INPUT_CONSTANT("vkeyCodeMask", 0xFFFF),
    INPUT_CONSTANT("vkeyContextCapital", 0x10000),
    INPUT_CONSTANT("vkeyContextShift", 0x100000),
    INPUT_CONSTANT("vkeyContextControl", 0x200000),
    INPUT_CONSTANT("vkeyContextMenu", 0x400000),
    INPUT_CONSTANT("vkeyContextMask", 0xFF0000),
    INPUT_CONSTANT("deviceKeyboard", 0),
    INPUT_CONSTANT("deviceMouse", 1),
    INPUT_CONSTANT("deviceJoyStick", 2),
    INPUT_CONSTANT("deviceCommand", 3),
    INPUT_CONSTANT("deviceSignal", 4),
    INPUT_CONSTANT("joyStickId1", 0),
    INPUT_CONSTANT("joyStickId2", 1),
    INPUT_CONSTANT("joyStickXInput1", 2),
    INPUT_CONSTANT("joyStickXInput2", 3),
    INPUT_CONSTANT("joyStickXInput3", 4),
    INPUT_CONSTANT("joyStickXInput4", 5),
    INPUT_CONSTANT("joyStickUser1", 6),
    INPUT_CONSTANT("joyStickUser2", 7),
    INPUT_CONSTANT("joyStickUser3", 8),
    INPUT_CONSTANT("joyStickUser4", 9),
    INPUT_CONSTANT("joyUp", 0),
    INPUT_CONSTANT("joyDown", 1),
    INPUT_CONSTANT("joyLeft", 2),
    INPUT_CONSTANT("joyRight", 3),
    INPUT_CONSTANT("joyButton1", 4),
    INPUT_CONSTANT("joyButton2", 5),
    INPUT_CONSTANT("joyButton3", 6),
    INPUT_CONSTANT("joyButton4", 7),
    INPUT_CONSTANT("joyButton5", 8),
    INPUT_CONSTANT("joyButton6", 9),
    INPUT_CONSTANT("joyButton7", 10),
    INPUT_CONSTANT("joyButton8", 11),
    INPUT_CONSTANT("xinputDPadUp", 0),
    INPUT_CONSTANT("xinputDPadDown", 1),
    INPUT_CONSTANT("xinputDPadLeft", 2),
    INPUT_CONSTANT("xinputDPadRight", 3),
    INPUT_CONSTANT("xinputStart", 4),
    INPUT_CONSTANT("xinputBack", 5),
    INPUT_CONSTANT("xinputLeftThumb", 6),
    INPUT_CONSTANT("xinputRightThumb", 7),
    INPUT_CONSTANT("xinputLeftShoulder", 8),
    INPUT_CONSTANT("xinputRightShoulder", 9),
    INPUT_CONSTANT("xinputButtonA", 12),
    INPUT_CONSTANT("xinputButtonB", 13),
    INPUT_CONSTANT("xinputButtonX", 14),
    INPUT_CONSTANT("xinputButtonY", 15),
    INPUT_CONSTANT("xinputLeftTrigger", 16),
    INPUT_CONSTANT("xinputRightTrigger", 17),
    INPUT_CONSTANT("androidPadUp", 0),
    INPUT_CONSTANT("androidPadDown", 1),
    INPUT_CONSTANT("androidPadLeft", 2),
    INPUT_CONSTANT("androidPadRight", 3),
    INPUT_CONSTANT("androidButtonA", 4),
    INPUT_CONSTANT("androidButtonB", 5),
    INPUT_CONSTANT("androidButtonC", 6),
    INPUT_CONSTANT("androidButtonX", 7),
    INPUT_CONSTANT("androidButtonY", 8),
    INPUT_CONSTANT("androidButtonZ", 9),
    INPUT_CONSTANT("androidButtonL1", 10),
    INPUT_CONSTANT("androidButtonR1", 11),
    INPUT_CONSTANT("androidButtonL2", 12),
    INPUT_CONSTANT("androidButtonR2", 13),
    INPUT_CONSTANT("androidButtonStart", 14),
    INPUT_CONSTANT("androidButtonSelect", 15),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef INPUT_CONSTANT

// The text parts are pasted with L, so an empty parameter list is written as an empty literal and
// not left out. result names the script type the native answers with, such as boolean for a
// NewBoolean value.
#define INPUT_METHOD(name, result, params, native, flags)                                                              \
    {                                                                                                                  \
        ClassLib::memberMethod, L##name, L##result, L##params, (native), (flags), 0, 0, nullptr                        \
    }
// No result type and no flags, as these natives return null. The paste reaches only the first
// literal of params. That is enough for addCommand, which splits its list into two literals,
// because adjoining wide and narrow literals join into one wide literal.
#define INPUT_PROCEDURE(name, params, native)                                                                          \
    {                                                                                                                  \
        ClassLib::memberProcedure, L##name, nullptr, L##params, (native), 0, 0, 0, nullptr                             \
    }

// Set on the two lookups getFilterAs and getInputMapAs alone. The other rows pass 0, even one that
// only asks, such as isJoyButtonPushing.
constexpr uint32_t kConst = VNFunctionPrototype::flagConst;

// The order of names in a parameter text is the index order the native reads: joyButton is
// argument 0, joyStick argument 1. Defaults stand here and again as the fallback in the native, as
// joyStick = 0 does in GetIntegerAt(1, 0), so a change belongs in both. The prefilter and
// postfilter rows point to separate instantiations of LoadTable and ReadTable.
const MemberRow s_aInputMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &Construct, 0, 0, 0, nullptr},
    INPUT_PROCEDURE("attachPostListenerToWindow", "WindowSprite window", &AttachPostListener),
    INPUT_PROCEDURE("detachPostListenerToWindow", "WindowSprite window", &DetachPostListener),
    INPUT_METHOD("pollJoyStick", "boolean", "", &PollJoyStick, 0),
    INPUT_METHOD("getAnalogJoyPosition", "boolean", "Vector3D4 vPos, int joyStick = 0", &GetAnalogJoyPosition, 0),
    INPUT_METHOD("isJoyButtonPushing", "boolean", "int joyButton, int joyStick = 0", &IsJoyButtonPushing, 0),
    INPUT_METHOD("getJoyButtonPushed", "int", "int joyButton, int joyStick = 0", &GetJoyButtonPushed, 0),
    INPUT_PROCEDURE("resetJoyButtonPushed", "int joyButton, int joyStick = 0", &ResetJoyButtonPushed),
    INPUT_PROCEDURE("resetAllJoyButtonPushed", "", &ResetAllJoyButtonPushed),
    INPUT_PROCEDURE("pressInputEvent", "VirtualInput.InputEvent evIn", &PressInputEvent),
    INPUT_PROCEDURE("releaseInputEvent", "VirtualInput.InputEvent evIn", &ReleaseInputEvent),
    INPUT_METHOD("getInputEvent", "boolean", "VirtualInput.InputEvent ev", &GetInputEvent, 0),
    INPUT_PROCEDURE("setInputQueueLimit", "int nLimit", &SetInputQueueLimit),
    INPUT_PROCEDURE("flushInputQueue", "", &FlushInputQueue),
    INPUT_PROCEDURE("addCommand",
                    "String strCmd, int nParam = 0, int nCode = 0, int nPriority = Sprite.commandNormal, "
                    "boolean fOverwritable = false",
                    &AddCommand),
    INPUT_METHOD("getCommand", "boolean", "VirtualInput.Command cmd", &GetCommand, 0),
    INPUT_PROCEDURE("flushCommandQueue", "", &FlushCommandQueue),
    INPUT_PROCEDURE("addFilter", "VirtualInput.InputEvent evIn, VirtualInput.InputEvent evOut", &AddFilter),
    INPUT_PROCEDURE("removeFilter", "VirtualInput.InputEvent evIn", &RemoveFilter),
    INPUT_PROCEDURE("removeAllFilter", "", &RemoveAllFilter),
    INPUT_METHOD("getFilterAs", "VirtualInput.InputEvent", "VirtualInput.InputEvent evIn", &GetFilterAs, kConst),
    INPUT_PROCEDURE("addInputMap", "VirtualInput.InputEvent evIn, VirtualInput.InputEvent evOut", &AddInputMap),
    INPUT_PROCEDURE("removeInputMap", "VirtualInput.InputEvent evIn", &RemoveInputMap),
    INPUT_PROCEDURE("removeAllInputMap", "", &RemoveAllInputMap),
    INPUT_METHOD("getInputMapAs", "VirtualInput.InputEvent", "VirtualInput.InputEvent evIn", &GetInputMapAs, kConst),
    INPUT_METHOD("loadPrefilter", "boolean", "String sFilterFile", &LoadTable<&KGLVirtualInput::LoadPrefilter>, 0),
    INPUT_METHOD("readPrefilter", "boolean", "InputStream isFilter", &ReadTable<&KGLVirtualInput::ReadPrefilter>, 0),
    INPUT_METHOD("loadPostfilter", "boolean", "String sFilterFile", &LoadTable<&KGLVirtualInput::LoadPostfilter>, 0),
    INPUT_METHOD("readPostfilter", "boolean", "InputStream isFilter", &ReadTable<&KGLVirtualInput::ReadPostfilter>, 0),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef INPUT_METHOD
#undef INPUT_PROCEDURE

int64_t IntegerMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName)
{
    // This start value is the answer when the member cannot be read, as the outcome of
    // ReadIntegerMember is not looked at. A script record that lacks numDevice thus counts as
    // device 0.
    int64_t nValue = 0;
    ClassLib::ReadIntegerMember(pContext, pObject, pwszName, &nValue);
    return nValue;
}

} // namespace

VNVirtualInputClass::InputEventClass::InputEventClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"InputEvent", 0) {}

VNVirtualInputClass::InputEventClass::~InputEventClass() {}

void VNVirtualInputClass::InputEventClass::DefineMembers(VNContext *pContext)
{
    // InputEvent gets a record template and nothing else: no constructor row, no methods and no
    // engine object behind it. That is why events have to be copied in and out.
    ClassLib::MakeRecordTemplate(pContext, this, s_aInputEventFields);
}

VNVirtualInputClass::CommandClass::CommandClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Command", 0) {}

VNVirtualInputClass::CommandClass::~CommandClass() {}

void VNVirtualInputClass::CommandClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeRecordTemplate(pContext, this, s_aCommandFields);
    ClassLib::DefineMemberRows(pContext, this, s_aCommandConstants);
}

VNVirtualInputClass::VNVirtualInputClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszVirtualInput)
{}

VNVirtualInputClass::~VNVirtualInputClass() {}

void VNVirtualInputClass::DefineMembers(VNContext *pContext)
{
    // The method rows defined further down name VirtualInput.InputEvent and VirtualInput.Command
    // in their signatures, and both classes are in place by then. Their metaclass comes from the
    // context.
    ClassLib::DefineNestedClass(pContext, this, L"InputEvent",
                                new InputEventClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::DefineNestedClass(pContext, this, L"Command",
                                new CommandClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::DefineMemberRows(pContext, this, s_aInputConstants);
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aInputMembers);
}

bool VNVirtualInputClass::IsNativeOfClass(NSLObject *pObject)
{
    // Judged by the engine type, so a native object that wraps something else is refused even if
    // its script members look alike.
    return KSystem::TypedCast<KGLVirtualInput>(pObject) != nullptr;
}

void VNVirtualInputClass::ReadInputEvent(VNContext *pContext, VNObject *pObject, InputEvent &event)
{
    // Cleared first: a reused structure must not keep fields from an earlier event, and a null
    // object then yields a plain default event.
    event = InputEvent();
    if (pObject == nullptr)
        return;
    // The script number is 64 bits wide and only its low half is kept: 4294967298 (0x100000002)
    // becomes 2, which is deviceJoyStick. numDevice and codeKey are stored without this cut.
    event.typeDevice = (int32_t)IntegerMember(pContext, pObject, L"typeDevice");
    event.numDevice = IntegerMember(pContext, pObject, L"numDevice");
    event.codeKey = IntegerMember(pContext, pObject, L"codeKey");
    ClassLib::ReadTextMember(pContext, pObject, L"strCommand", event.strCommand);
}

void VNVirtualInputClass::WriteInputEvent(VNContext *pContext, VNObject *pObject, const InputEvent &event)
{
    // pObject is used without a test, in contrast to ReadInputEvent, so callers must rule out null
    // first, as GetInputEvent does. All four members are overwritten, so a script can pass the
    // same record again for the next event.
    pObject->SetIntegerMember(pContext, L"typeDevice", (int64_t)event.typeDevice);
    pObject->SetIntegerMember(pContext, L"numDevice", event.numDevice);
    pObject->SetIntegerMember(pContext, L"codeKey", event.codeKey);
    // event is const, so the terminated text is taken from a local copy, which lives until
    // SetStringMember has returned.
    KSystem::KString strCommand(event.strCommand);
    pObject->SetStringMember(pContext, L"strCommand", strCommand.GetTerminatedText());
}

void VNVirtualInputClass::WriteCommand(VNContext *pContext, VNObject *pObject, const KGLVirtualInput::Command &command)
{
    // The caller has to check pObject before it takes the command off the queue, as GetCommand
    // does. A check made here would come too late, with the command already gone.
    KSystem::KString strFullID(command.strFullID), strID(command.strID);
    pObject->SetStringMember(pContext, L"strFullID", strFullID.GetTerminatedText());
    pObject->SetStringMember(pContext, L"strID", strID.GetTerminatedText());
    pObject->SetIntegerMember(pContext, L"nParam", command.nParam);
    pObject->SetIntegerMember(pContext, L"nCode", command.nCode);
    pObject->SetIntegerMember(pContext, L"nPriority", (int64_t)command.nPriority);
    // The scope lasts to the end of the function and so covers just the boolean write; the string
    // and integer writes above run outside it.
    VNContext::QuietScope quiet(pContext);
    // SetMember hands back an object, and its reference is given up here; without that each
    // fetched command would leave one behind.
    pContext->ReleaseObject(
        pObject->SetMember(pContext, L"fOverwritable", pContext->NewBoolean(command.fOverwritable)));
}

VNClass *MakeVirtualInputClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    // Only constructs the class object; its members arrive when DefineMembers runs. The machine is
    // not needed for that, so the parameter stays unnamed.
    return new VNVirtualInputClass(pMetaclass);
}

} // namespace Velnor
