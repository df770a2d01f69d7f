/*
 * Exposes the engine's KGLSpriteButton to scripts as ButtonSprite, with the nested classes
 * ButtonStyle and Listener. Natives turn script arrays, sizes and text styles into fixed arrays
 * with one entry per button status and pass them to the engine. In the other direction, a Listener
 * receives the engine's button events and calls the script method of the matching name.
 * WriteButtonStyle and ReadButtonStyle carry a whole style between the engine structure and a
 * script object, and both depend on the field names that ButtonStyleClass defines. Image pointers
 * read from script values are borrowed, while images given to scripts are new references.
 */
#include "velnor/classlib/vn_button_sprite_class.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNButtonSpriteClass, Velnor::VNSpriteSubclass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNButtonSpriteClass::ButtonStyleClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNButtonSpriteClass::Listener, Velnor::VNSpriteListenerBase,
                            KovaraGL::KGLSpriteButtonListener)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNButtonSpriteClass::ListenerClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::KGLImageObject;
using KovaraGL::KGLSpriteButton;
using KovaraGL::KGLTextStyle;
using ButtonStyle = KovaraGL::KGLSpriteButton::ButtonStyle;

namespace {

using ClassLib::MemberRow;

const wchar_t c_wszButtonSprite[] = L"ButtonSprite";
// Sizes the arrays here and bounds the loops over them. The script constant statusCount is written
// separately as 8 in the constants table and has to agree with this value.
constexpr uint32_t kStatusCount = KGLSpriteButton::statusCount;
// Serves both as the least length asked of a script Size and as the number of bytes copied from
// it, so the copy cannot read beyond what was checked.
constexpr uint32_t kSizeBytes = 8;

KGLSpriteButton *ThisButton(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLSpriteButton>(pContext, pThis, c_wszButtonSprite);
}

// Widening a uint32_t colour to int64_t before it gets here keeps it positive: 0xFF000000 reaches
// the script as 4278190080, not as a negative number.
VNObject *NewLong(VNContext *pContext, int64_t nValue)
{
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

// The element (dereferenced, its count kept by held) of an array value;
// null past its end.
VNObject *ElementAt(VNContext *pContext, VNObject *pArray, uint32_t nIndex, VNObjectHolder &held)
{
    // Loops pass the same holder again and again, so the element of the previous round is let go
    // first. The pointer returned by the last call must therefore not be used after the next call
    // with that holder.
    held.Release();
    held.m_pValue = nullptr;
    held.m_pContext = pContext;
    // The bound is tested before the array is asked, so index 3 of a three-element array gives
    // null without a GetElementAt call. A null array takes the same way out, which lets callers
    // loop without a test of their own.
    if (pArray == nullptr || nIndex >= pArray->GetElementCount())
        return nullptr;
    VNContext::QuietScope quiet(pContext);
    held.Assign(pArray->GetElementAt(pContext, nIndex));
    // The holder keeps the element as it was fetched, while the caller gets what it refers to; the
    // two can be different objects.
    return held.m_pValue != nullptr ? held.m_pValue->Dereference() : nullptr;
}

// pArray is used unchecked, so callers test it first. SetElementAt hands back an object, and that
// is released here because no caller wants it.
void StoreElement(VNContext *pContext, VNObject *pArray, uint32_t nIndex, VNObject *pValue)
{
    VNContext::QuietScope quiet(pContext);
    pContext->ReleaseObject(pArray->SetElementAt(pContext, nIndex, pValue));
}

// The colour of an element: its low 32 bits, 0 for null or inconvertible.
bool ColourAt(VNContext *pContext, VNObject *pArray, uint32_t nIndex, uint32_t *pnColour)
{
    VNObjectHolder held;
    VNObject *pValue = ElementAt(pContext, pArray, nIndex, held);
    int64_t nValue = 0;
    // ElementAt answers null both for a null element and for an index past the end, so the bound
    // is tested again to tell them apart. False leaves *pnColour untouched, and the caller decides
    // what a missing colour means. Within the array, 0x1FF102030 is stored as 0xFF102030 and -1 as
    // 0xFFFFFFFF.
    if (pArray == nullptr || nIndex >= pArray->GetElementCount())
        return false;
    *pnColour = pValue != nullptr && pValue->AsInteger(nValue) ? (uint32_t)nValue : 0;
    return true;
}

// The arguments of the create methods, read into the eight entries the
// engine reads for every status of the mask.  A status past the end of a
// script array has no image, keeps the text style's own text colour and
// gets back colour 0.
struct CreateArguments
{
    // The initialisers matter: a create method that reads no images or colours leaves these
    // entries null or 0, not undefined.
    KGLImageObject *m_apImages[kStatusCount] = {};
    uint32_t m_anTextColors[kStatusCount] = {};
    uint32_t m_anBackColors[kStatusCount] = {};
    // These flags record that the script passed an array at all, which the colour values cannot
    // show, since 0 is also a valid entry.
    bool m_bTextColors = false;
    bool m_bBackColors = false;
    KovaraGL::KGLSize m_size;
    KGLTextStyle m_style;
    // Filled beside m_style by ReadStyle. As members of one object, both last until the engine
    // call that uses the style has returned.
    VNTextSpriteClass::TextStyleTexts m_texts;

    // Runs over all statuses even when the array is short or null; with four images, entries 4 to
    // 7 come from a null element. The holder drops each element when the next is read, so the
    // stored pointers rely on the script's array to keep its images alive until the create call is
    // over.
    void ReadImages(VNContext *pContext, VNContext::KArgList &args, uint32_t nIndex)
    {
        VNObject *pArray = args.GetObjectAt(nIndex);
        VNObjectHolder held;
        for (uint32_t i = 0; i < kStatusCount; i++)
            m_apImages[i] = VNImageClass::GetImageObject(ElementAt(pContext, pArray, i, held));
    }
    // Text colours start from the style's body colour, so read the style
    // first.
    void ReadColours(VNContext *pContext, VNContext::KArgList &args, uint32_t nIndex, bool bText)
    {
        VNObject *pArray = args.GetObjectAt(nIndex);
        // A null argument leaves the flag false, and the engine then gets no colour array. An
        // empty array is different: the flag is set and every status takes the fallback. With two
        // text colours given, statuses 0 and 1 use them and 2 to 7 use the body colour.
        if (pArray == nullptr)
            return;
        uint32_t *pColours = bText ? m_anTextColors : m_anBackColors;
        (bText ? m_bTextColors : m_bBackColors) = true;
        for (uint32_t i = 0; i < kStatusCount; i++)
        {
            // Only an index past the end reaches the fallback. A null element inside the array has
            // already been stored as colour 0, for text colours too.
            if (!ColourAt(pContext, pArray, i, &pColours[i]))
                pColours[i] = bText ? m_style.decoration.rgbaBody : 0;
        }
    }
    // A Size of at least 8 bytes; false (and the null error) otherwise.
    bool ReadSize(VNContext *pContext, VNContext::KArgList &args, uint32_t nIndex, const wchar_t *pwszError)
    {
        const void *pData = args.GetTypedPointerAt(nIndex, kSizeBytes);
        if (pData == nullptr)
            return RaiseNull(pContext, pwszError);
        // The bytes are copied, so the script's Size need not stay alive or unchanged after this.
        std::memcpy(&m_size, pData, kSizeBytes);
        return true;
    }
    // Has to succeed before ReadColours is called for text, because m_style supplies the fallback
    // colour there.
    bool ReadStyle(VNContext *pContext, VNContext::KArgList &args, uint32_t nIndex)
    {
        VNObject *pStyle = args.GetObjectAt(nIndex);
        if (pStyle == nullptr)
            return RaiseNull(pContext, L"textStyle 引数が null です");
        VNTextSpriteClass::ReadTextStyleObject(pContext, pStyle, m_style, m_texts);
        return true;
    }
    static bool RaiseNull(VNContext *pContext, const wchar_t *pwszError)
    {
        // An exception that is already pending is kept, so the script sees the first cause. The
        // result is false in either case, which lets the readers return this call directly.
        if (!pContext->HasException())
            pContext->ThrowException(pwszError, L"NullPointerException");
        return false;
    }
    // Null tells the engine that no colours were given, which is not the same as an array of
    // zeros.
    const uint32_t *TextColors() const { return m_bTextColors ? m_anTextColors : nullptr; }
    const uint32_t *BackColors() const { return m_bBackColors ? m_anBackColors : nullptr; }
};

VNObject *Construct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // Without a constructed object no button is created, so nothing is left without an owner.
    // Later calls find the attached button again through ThisButton.
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszButtonSprite);
    if (pNative != nullptr)
        pNative->AttachObject(new KGLSpriteButton());
    return nullptr;
}

// Writes the common frame of a native: fetch the button, leave with null if there is none, and
// wrap the arguments as args. The body is variadic because braces do not shield commas from the
// preprocessor, and a comma in a body would otherwise split it into several macro arguments.
// Nothing follows the body, so each path through it must return a value. Bodies that take no
// arguments mention args once to avoid an unused-variable warning.
#define BUTTON_NATIVE(name, ...)                                                                                       \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)        \
    {                                                                                                                  \
        KGLSpriteButton *pButton = ThisButton(pContext, pThis);                                                        \
        if (pButton == nullptr)                                                                                        \
            return nullptr;                                                                                            \
        VNContext::KArgList args(ppArguments, nArguments);                                                             \
        __VA_ARGS__                                                                                                    \
    }

// The engine takes the sprite lock; null or a value that is no button
// listener clears the link.
BUTTON_NATIVE(AttachButtonListener, {
    VNObject *pValue = args.GetObjectAt(0);
    pButton->AttachButtonListener(KSystem::TypedCast<VNButtonSpriteClass::Listener>(pValue));
    return nullptr;
})
BUTTON_NATIVE(AttachSoundEffect, {
    pButton->AttachSoundEffect(KSystem::TypedCast<KovaraGL::KGLAudioPlayerInterface>(args.GetNativeObjectAt(0)),
                               KSystem::TypedCast<KovaraGL::KGLAudioPlayerInterface>(args.GetNativeObjectAt(1)));
    return nullptr;
})

constexpr int32_t kDefaultMask = 0x47;

// Size and style come first because a failure there must end the call before the engine is
// reached; the || stops at the first one, so one exception is raised. Images and colours follow,
// with the style already in place for the text colours. The text button takes the same engine call
// with no images, no hit mask and the hit-rectangle flag fixed to true. An omitted status mask
// becomes kDefaultMask, and an omitted type becomes 0, typeNormal.
BUTTON_NATIVE(CreateSimpleButton, {
    CreateArguments create;
    if (!create.ReadSize(pContext, args, 3, L"sizeButton 引数が null です") || !create.ReadStyle(pContext, args, 4))
        return nullptr;
    create.ReadImages(pContext, args, 0);
    create.ReadColours(pContext, args, 5, true);
    create.ReadColours(pContext, args, 6, false);
    return NewLong(pContext,
                   pButton->CreateSimpleButton(create.m_apImages, args.GetBooleanAt(1, false),
                                               VNImageClass::GetImageObject(args.GetObjectAt(2)), create.m_size,
                                               create.m_style, create.TextColors(), create.BackColors(),
                                               (uint32_t)args.GetIntegerAt(7, kDefaultMask), args.GetIntegerAt(8, 0)));
})
BUTTON_NATIVE(CreateSimpleImageButton, {
    CreateArguments create;
    create.ReadImages(pContext, args, 0);
    return NewLong(pContext, pButton->CreateSimpleImageButton(create.m_apImages, args.GetBooleanAt(1, false),
                                                              VNImageClass::GetImageObject(args.GetObjectAt(2)),
                                                              (uint32_t)args.GetIntegerAt(3, kDefaultMask),
                                                              args.GetIntegerAt(4, 0)));
})
BUTTON_NATIVE(CreateSimpleTextButton, {
    CreateArguments create;
    if (!create.ReadStyle(pContext, args, 0) || !create.ReadSize(pContext, args, 1, L"sizeTextExt 引数が null です"))
        return nullptr;
    create.ReadColours(pContext, args, 2, true);
    create.ReadColours(pContext, args, 3, false);
    return NewLong(pContext,
                   pButton->CreateSimpleButton(nullptr, true, nullptr, create.m_size, create.m_style,
                                               create.TextColors(), create.BackColors(),
                                               (uint32_t)args.GetIntegerAt(4, kDefaultMask), args.GetIntegerAt(5, 0)));
})
// The colour array gives the statuses' back (fill) colours.
BUTTON_NATIVE(CreateSimpleRectButton, {
    CreateArguments create;
    if (!create.ReadSize(pContext, args, 0, L"sizeRect 引数が null です"))
        return nullptr;
    create.ReadColours(pContext, args, 1, false);
    return NewLong(pContext, pButton->CreateSimpleRectButton(create.m_size, create.BackColors(),
                                                             (uint32_t)args.GetIntegerAt(2, kDefaultMask),
                                                             args.GetIntegerAt(3, 0)));
})
BUTTON_NATIVE(GetButtonStyle, {
    (void)args;
    VNObject *pStyle = pContext->NewInstanceByName(L"ButtonSprite.ButtonStyle");
    if (pStyle != nullptr)
        VNButtonSpriteClass::WriteButtonStyle(pContext, pStyle->Dereference(), pButton->GetButtonStyle(), pButton);
    return pStyle;
})
BUTTON_NATIVE(SetButtonStyle, {
    VNObject *pStyle = args.GetObjectAt(0);
    if (pStyle == nullptr)
        return nullptr;
    ButtonStyle style;
    VNButtonSpriteClass::ButtonStyleTexts texts;
    VNButtonSpriteClass::ReadButtonStyle(pContext, pStyle, style, texts);
    pButton->SetButtonStyle(style);
    return nullptr;
})
BUTTON_NATIVE(SetButtonSize, {
    pButton->SetButtonSize(args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0));
    return nullptr;
})
BUTTON_NATIVE(GetButtonStatus, {
    (void)args;
    return NewLong(pContext, pButton->GetButtonStatus());
})
BUTTON_NATIVE(SetButtonStatus, {
    pButton->SetButtonStatus(args.GetIntegerAt(0, 0));
    return nullptr;
})
BUTTON_NATIVE(NewButtonImageReference, {
    return VNImageClass::NewImageObject(pContext, pButton->NewButtonImageReference(args.GetIntegerAt(0, 0)));
})
// The option setters write the button's fields without the lock.
BUTTON_NATIVE(SetButtonRepeat, {
    pButton->SetButtonRepeat(args.GetBooleanAt(0, false), args.GetIntegerAt(1, 0), args.GetIntegerAt(2, 0));
    return nullptr;
})
BUTTON_NATIVE(SetRightClickNotify, {
    pButton->SetRightClickNotify(args.GetBooleanAt(0, false), args.GetInt64At(1, 0));
    return nullptr;
})
BUTTON_NATIVE(SetStatusNotification, {
    pButton->SetStatusNotification(args.GetBooleanAt(0, false), args.GetInt64At(1, 0));
    return nullptr;
})
BUTTON_NATIVE(EnableDrag, {
    pButton->EnableDrag(args.GetBooleanAt(0, false), args.GetIntegerAt(1, 8));
    return nullptr;
})

#undef BUTTON_NATIVE

VNObject *AnswerFalse(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // The stock body of the listener methods that report a push or a status change: a script
    // listener that does not override them answers false to the engine.
    return pContext->NewBoolean(false);
}

// Stock body of onBeginDrag. A null answer is enough, since OnBeginDrag returns nothing to the
// engine.
VNObject *DoNothing(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return nullptr;
}

// The value goes into the seventh column, which the method and procedure rows leave at 0. L##
// makes a wide literal from the name, so the name must be given as a plain quoted string, not
// through a variable.
#define BUTTON_CONSTANT(name, value)                                                                                   \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, (value), 0, nullptr                            \
    }
// With a parameter text split over several literals, L## marks just the first one as wide. The
// compiler joins the others to it, and the whole text becomes wide.
#define BUTTON_METHOD(name, result, params, native, flags)                                                             \
    {                                                                                                                  \
        ClassLib::memberMethod, L##name, L##result, L##params, (native), (flags), 0, 0, nullptr                        \
    }
// Leaves the result type null and takes no flags, so a native that has a result or needs kConst
// belongs in a BUTTON_METHOD row.
#define BUTTON_PROCEDURE(name, params, native)                                                                         \
    {                                                                                                                  \
        ClassLib::memberProcedure, L##name, nullptr, L##params, (native), 0, 0, 0, nullptr                             \
    }

// Each status flag is 1 shifted left by its status number: statusDisabled is 6, so flagDisabled is
// 64. flagNormal4Buttons is 1 + 2 + 4 + 64 = 71, that is normal, focus, pushed and disabled, and
// equals kDefaultMask (0x47). flagAllStatus has the bits of all eight statuses. A new status would
// need its number, its flag and statusCount changed together.
const MemberRow s_aButtonConstants[] = {
    BUTTON_CONSTANT("typeNormal", 0),
    BUTTON_CONSTANT("typeCheck", 1),
    BUTTON_CONSTANT("typeRadio", 2),
    BUTTON_CONSTANT("statusInvalid", -1),
    BUTTON_CONSTANT("statusNormal", 0),
    BUTTON_CONSTANT("statusFocus", 1),
    BUTTON_CONSTANT("statusPushed", 2),
    BUTTON_CONSTANT("statusPushedFocus", 3),
    BUTTON_CONSTANT("statusActive", 4),
    BUTTON_CONSTANT("statusPushedActive", 5),
    BUTTON_CONSTANT("statusDisabled", 6),
    BUTTON_CONSTANT("statusPushDisabled", 7),
    BUTTON_CONSTANT("statusCount", 8),
    BUTTON_CONSTANT("flagNormal", 1),
    BUTTON_CONSTANT("flagFocus", 2),
    BUTTON_CONSTANT("flagPushed", 4),
    BUTTON_CONSTANT("flagPushedFocus", 8),
    BUTTON_CONSTANT("flagActive", 16),
    BUTTON_CONSTANT("flagPushedActive", 32),
    BUTTON_CONSTANT("flagDisabled", 64),
    BUTTON_CONSTANT("flagPushDisabled", 128),
    BUTTON_CONSTANT("flagNormal4Buttons", 71),
    BUTTON_CONSTANT("flagAllStatus", 255),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// Given to the three rows whose natives only read from the button.
constexpr uint32_t kConst = VNFunctionPrototype::flagConst;

// Natives read arguments by position, so the order in a parameter text has to match the indexes
// used in the native. Defaults are written twice, here and as fallbacks in the native: the drag
// threshold of 8 is one, and the mask and type constants are others.
const MemberRow s_aButtonMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &Construct, 0, 0, 0, nullptr},
    BUTTON_PROCEDURE("attachButtonListener", "ButtonSprite.Listener listener", &AttachButtonListener),
    BUTTON_PROCEDURE("attachSoundEffect", "AudioPlayer seFocus, AudioPlayer sePushed", &AttachSoundEffect),
    BUTTON_METHOD("createSimpleButton", "boolean",
                  "Image[] pImages, boolean flagHitRect, Image pHitMask,Size sizeButton, TextSprite.TextStyle "
                  "textStyle,int[] pTextColors, int[] pBackColors,int maskStatus = ButtonSprite.flagNormal4Buttons,"
                  "int typeButton = ButtonSprite.typeNormal",
                  &CreateSimpleButton, 0),
    BUTTON_METHOD("createSimpleImageButton", "boolean",
                  "Image[] pImages, boolean flagHitRect = false,Image pHitMask = null,int maskStatus = "
                  "ButtonSprite.flagNormal4Buttons,int typeButton = ButtonSprite.typeNormal",
                  &CreateSimpleImageButton, 0),
    BUTTON_METHOD("createSimpleTextButton", "boolean",
                  "TextSprite.TextStyle textStyle,Size sizeTextExt,int[] pTextColors, int[] pBackColors,int "
                  "maskStatus = ButtonSprite.flagNormal4Buttons,int typeButton = ButtonSprite.typeNormal",
                  &CreateSimpleTextButton, 0),
    BUTTON_METHOD("createSimpleRectButton", "boolean",
                  "Size sizeRect, int[] pTextColors,int maskStatus = ButtonSprite.flagNormal4Buttons,int typeButton "
                  "= ButtonSprite.typeNormal",
                  &CreateSimpleRectButton, 0),
    BUTTON_METHOD("getButtonStyle", "ButtonSprite.ButtonStyle", "", &GetButtonStyle, kConst),
    BUTTON_PROCEDURE("setButtonStyle", "ButtonSprite.ButtonStyle style", &SetButtonStyle),
    BUTTON_PROCEDURE("setButtonSize", "int w, int h", &SetButtonSize),
    BUTTON_METHOD("getButtonStatus", "int", "", &GetButtonStatus, kConst),
    BUTTON_PROCEDURE("setButtonStatus", "int status", &SetButtonStatus),
    BUTTON_METHOD("newButtonImageReference", "Image", "int status", &NewButtonImageReference, kConst),
    BUTTON_PROCEDURE("setButtonRepeat", "boolean flagRepeat, int msecBefore, int msecInterval", &SetButtonRepeat),
    BUTTON_PROCEDURE("setRightClickNotify", "boolean flagRightClick, long nRightClickParam", &SetRightClickNotify),
    BUTTON_PROCEDURE("setStatusNotification", "boolean flagNotify, long nNotifyParam", &SetStatusNotification),
    BUTTON_PROCEDURE("enableDrag", "boolean flagDraggable, int nThreshold = 8", &EnableDrag),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// The names must equal the strings that Listener passes to CallEvent, and the parameters must
// stand in the order in which the event code adds them.
const MemberRow s_aListenerMembers[] = {
    BUTTON_METHOD("onButtonPushed", "boolean", "ButtonSprite button, boolean fRepeat", &AnswerFalse, 0),
    BUTTON_METHOD("onChangedButtonStatus", "boolean", "ButtonSprite button", &AnswerFalse, 0),
    BUTTON_METHOD("onBeginDrag", "boolean", "ButtonSprite button, double xOffset, double yOffset", &DoNothing, 0),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef BUTTON_CONSTANT
#undef BUTTON_METHOD
#undef BUTTON_PROCEDURE

// An Array of eight elements of the class: null references, or integers 0
// for int.
VNObject *NewStatusArray(VNContext *pContext, const wchar_t *pwszElementClass)
{
    VNClass *pElementClass = pContext->FindClass(pwszElementClass);
    // If the array cannot be made, pArray is null, the loop below does not run, and DefineMembers
    // leaves the field out.
    VNArray *pArray = KSystem::TypedCast<VNArray>(pContext->NewArray(VNArray::noLimit, pElementClass));
    // The element class itself decides how the array is filled: int entries start as the number 0,
    // while entries of other classes start as null pointers typed with that class. Filling all
    // entries at once gives a new style one slot per status.
    const bool bInteger = pElementClass == pContext->GetClassAt(VNContext::classInt);
    for (uint32_t i = 0; pArray != nullptr && i < kStatusCount; i++)
    {
        if (bInteger)
            pArray->AppendInteger(pContext, 0);
        else
            pArray->AppendValue(pContext->NewPointer(nullptr, pElementClass));
    }
    return pArray;
}

// A new Image script object owning a new reference of the image over the
// rectangle (null: the whole image); null without an image.
VNObject *NewReferenceImage(VNContext *pContext, KGLImageObject *pImage, const KovaraGL::KGLImageRect *pRect)
{
    if (pImage == nullptr)
        return nullptr;
    return VNImageClass::NewImageObject(pContext, pImage->NewReference(pRect, -1, 0));
}

// A borrowed engine image of a script value, its stored rectangle none.
KovaraGL::KGLImageRectRef EntryOf(VNObject *pValue)
{
    KovaraGL::KGLImageRectRef entry;
    entry.pImage = VNImageClass::GetImageObject(pValue);
    return entry;
}

} // namespace

// Listener ----------------------------------------------------------------------------------

VNButtonSpriteClass::Listener::Listener(VNClass *pClass, VNVirtualMachine *pMachine)
    : VNSpriteListenerBase(pClass, pMachine)
{}

VNButtonSpriteClass::Listener::~Listener() {}

bool VNButtonSpriteClass::Listener::OnButtonPushed(KGLSpriteButton *pButton, bool fRepeat)
{
    // CallEvent gets the script method's name and a function that adds its arguments. The button
    // goes first and the repeat flag second, as the listener table declares them, and the script's
    // answer becomes the engine's.
    return CallEvent(L"onButtonPushed", [&](EventCall &call) {
        call.AddSprite(pButton);
        call.Add(call.GetContext()->NewBoolean(fRepeat));
    });
}

bool VNButtonSpriteClass::Listener::OnChangedButtonStatus(KGLSpriteButton *pButton)
{
    return CallEvent(L"onChangedButtonStatus", [&](EventCall &call) { call.AddSprite(pButton); });
}

void VNButtonSpriteClass::Listener::OnBeginDrag(KGLSpriteButton *pButton, double xOffset, double yOffset)
{
    // The result of CallEvent is dropped because the engine expects none from a drag. The offsets
    // are added as numbers, x before y.
    CallEvent(L"onBeginDrag", [&](EventCall &call) {
        call.AddSprite(pButton);
        call.AddNumber(xOffset);
        call.AddNumber(yOffset);
    });
}

VNObject *VNButtonSpriteClass::Listener::Clone(VNContext *pContext)
{
    // The copy is built with this object's own class, not a fixed one, so a clone carries the same
    // class as its source. Clone and CloneDeep differ only in the last argument.
    return CloneListener(pContext, new Listener(GetClass(), pContext->GetVirtualMachine()), false);
}

VNObject *VNButtonSpriteClass::Listener::CloneDeep(VNContext *pContext)
{
    return CloneListener(pContext, new Listener(GetClass(), pContext->GetVirtualMachine()), true);
}

VNButtonSpriteClass::ListenerClass::ListenerClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Listener", 0) {}

VNButtonSpriteClass::ListenerClass::~ListenerClass() {}

void VNButtonSpriteClass::ListenerClass::DefineMembers(VNContext *pContext)
{
    // The prototype has to be a real Listener: its Clone makes another Listener, which
    // AttachButtonListener can cast. An object of a general type would fail that cast and clear
    // the button's listener instead.
    SetPrototypeInstance(new Listener(this, pContext->GetVirtualMachine()));
    ClassLib::DefineMemberRows(pContext, this, s_aListenerMembers);
}

// ButtonStyle -------------------------------------------------------------------------------

VNButtonSpriteClass::ButtonStyleClass::ButtonStyleClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"ButtonStyle", 0) {}

VNButtonSpriteClass::ButtonStyleClass::~ButtonStyleClass() {}

void VNButtonSpriteClass::ButtonStyleClass::DefineMembers(VNContext *pContext)
{
    VNGenericObject *pTemplate = new VNGenericObject(this);
    // Values and names are paired by index, so a field added to one array needs its partner at the
    // same place in the other. WriteButtonStyle and ReadButtonStyle use these names as well. The
    // class lookups need Image and TextSprite.TextStyle to be findable by now.
    VNObject *apValues[] = {
        pContext->NewInteger(0, VNInteger::kindInt64),
        pContext->NewBoolean(false),
        pContext->NewInteger(0, VNInteger::kindInt64),
        pContext->NewPointer(nullptr, pContext->FindClass(L"Image")),
        NewStatusArray(pContext, L"Image"),
        NewStatusArray(pContext, L"TextSprite.TextStyle"),
        NewStatusArray(pContext, L"int"),
    };
    const wchar_t *apwszNames[] = {L"typeButton", L"flagHitRect", L"maskStatus",   L"imgMask",
                                   L"imgButton",  L"textStyle",   L"rgbaBackColor"};
    for (uint32_t i = 0; i < sizeof(apValues) / sizeof(apValues[0]); i++)
    {
        // A value that could not be made is skipped, and the style object then lacks that field;
        // the others are still defined.
        if (apValues[i] == nullptr)
            continue;
        VNContext::QuietScope quiet(pContext);
        pContext->ReleaseObject(pTemplate->DefineMember(pContext, apwszNames[i], apValues[i]));
    }
    // Set last, so that the prototype already has its fields when the class receives it.
    SetPrototypeInstance(pTemplate);
}

// ButtonSprite ------------------------------------------------------------------------------

VNButtonSpriteClass::VNButtonSpriteClass(VNClass *pMetaclass) : VNSpriteSubclass(pMetaclass, c_wszButtonSprite) {}

VNButtonSpriteClass::~VNButtonSpriteClass() {}

void VNButtonSpriteClass::DefineMembers(VNContext *pContext)
{
    // Nested classes and constants go in ahead of the methods, whose parameter texts name
    // ButtonSprite.ButtonStyle, ButtonSprite.Listener and the flag constants. GetButtonStyle later
    // creates its result by the full name ButtonSprite.ButtonStyle, so the name given here is part
    // of that lookup.
    ClassLib::DefineNestedClass(pContext, this, L"ButtonStyle",
                                new ButtonStyleClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::DefineNestedClass(pContext, this, L"Listener",
                                new ListenerClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aButtonConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aButtonMembers);
}

bool VNButtonSpriteClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KGLSpriteButton>(pObject) != nullptr;
}

// Copies a style into a script object. With a holder, the images come from the button itself and
// not from the pointers in style; without one, they come from style. The object must already have
// its array fields, because the arrays are filled in place and not created here.
void VNButtonSpriteClass::WriteButtonStyle(VNContext *pContext, VNObject *pObject, const ButtonStyle &style,
                                           const KGLSpriteButton *pHolder)
{
    if (pObject == nullptr)
        return;
    pObject->SetIntegerMember(pContext, L"typeButton", (int64_t)style.typeButton);
    {
        VNContext::QuietScope quiet(pContext);
        pContext->ReleaseObject(
            pObject->SetMember(pContext, L"flagHitRect", pContext->NewBoolean(style.flagHitRect != 0)));
        // The held mask is referenced whole, whereas a mask taken from style keeps its rectangle.
        // A missing mask stores null, so an older value in the object does not survive.
        VNObject *pMask = pHolder != nullptr ? NewReferenceImage(pContext, pHolder->GetHeldMaskImage(), nullptr)
                                             : NewReferenceImage(pContext, style.imgMask.pImage, style.imgMask.pRect);
        pContext->ReleaseObject(pObject->SetMember(pContext, L"imgMask", pMask));
    }
    pObject->SetIntegerMember(pContext, L"maskStatus", (int64_t)style.maskStatus);
    // Three holders are needed because all three arrays stay in use through the loop; sharing one
    // would let go of an array that is still being filled.
    VNObjectHolder images, texts, backs;
    VNObject *pImages = ClassLib::GetMemberObject(pContext, pObject, L"imgButton", images);
    VNObject *pTexts = ClassLib::GetMemberObject(pContext, pObject, L"textStyle", texts);
    VNObject *pBacks = ClassLib::GetMemberObject(pContext, pObject, L"rgbaBackColor", backs);
    for (uint32_t i = 0; i < kStatusCount; i++)
    {
        // Each array is tested on its own, so an object that lacks one field still receives the
        // other two.
        if (pImages != nullptr)
        {
            KGLImageObject *pImage =
                pHolder != nullptr ? pHolder->GetHeldStatusImage((int32_t)i) : style.imgButton[i].pImage;
            // The script gets its own reference for each status, so its image does not depend on
            // the button keeping this style. A status without an image is stored as null.
            StoreElement(pContext, pImages, i, NewReferenceImage(pContext, pImage, style.imgButton[i].pRect));
        }
        if (pTexts != nullptr)
            StoreElement(pContext, pTexts, i, VNTextSpriteClass::NewTextStyleObject(pContext, style.textStyle[i]));
        if (pBacks != nullptr)
            StoreElement(pContext, pBacks, i, NewLong(pContext, (int64_t)style.rgbaBackColor[i]));
    }
}

// Reads a script object into style. Array fields that are missing leave the matching entries as
// the caller had them. SetButtonStyle passes a newly made ButtonStyle, so there they stay at its
// initial values, not at the button's current ones.
void VNButtonSpriteClass::ReadButtonStyle(VNContext *pContext, VNObject *pObject, ButtonStyle &style,
                                          ButtonStyleTexts &texts)
{
    if (pObject == nullptr)
        return;
    ClassLib::ReadField(pContext, pObject, L"typeButton", style.typeButton);
    int64_t nHitRect = 0;
    // The script's boolean is read as an integer and reduced to 1 or 0, so 5 becomes 1. If the
    // member cannot be read, the flag keeps its value.
    if (ClassLib::ReadIntegerMember(pContext, pObject, L"flagHitRect", &nHitRect))
        style.flagHitRect = nHitRect != 0 ? 1 : 0;
    ClassLib::ReadField(pContext, pObject, L"maskStatus", style.maskStatus);
    // One holder serves each member in turn, so every array must be finished with before the next
    // is fetched. The second holder is for elements, because the array has to stay held while they
    // are read.
    VNObjectHolder held, element;
    style.imgMask = EntryOf(ClassLib::GetMemberObject(pContext, pObject, L"imgMask", held));
    VNObject *pImages = ClassLib::GetMemberObject(pContext, pObject, L"imgButton", held);
    // The whole entry is replaced, so a status past the end of a short array loses any image it
    // had in style.
    for (uint32_t i = 0; pImages != nullptr && i < kStatusCount; i++)
        style.imgButton[i] = EntryOf(ElementAt(pContext, pImages, i, element));
    VNObject *pTexts = ClassLib::GetMemberObject(pContext, pObject, L"textStyle", held);
    for (uint32_t i = 0; pTexts != nullptr && i < kStatusCount; i++)
    {
        // Each status has its own text storage, so reading one does not overwrite the strings of
        // another. The storage belongs to the caller and outlives this function, which keeps it
        // available while SetButtonStyle hands the style to the engine.
        VNTextSpriteClass::ReadTextStyleObject(pContext, ElementAt(pContext, pTexts, i, element), style.textStyle[i],
                                               texts.m_aTexts[i]);
    }
    VNObject *pBacks = ClassLib::GetMemberObject(pContext, pObject, L"rgbaBackColor", held);
    // The result is ignored on purpose of the fallback: with three colours given, entries 3 to 7
    // keep what style held, while a null element within the array writes 0.
    for (uint32_t i = 0; pBacks != nullptr && i < kStatusCount; i++)
        ColourAt(pContext, pBacks, i, &style.rgbaBackColor[i]);
}

VNClass *MakeButtonSpriteClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    // Creates the class object without its nested classes, constants and methods; those are added
    // when DefineMembers runs.
    return new VNButtonSpriteClass(pMetaclass);
}

} // namespace Velnor
