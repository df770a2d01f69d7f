/*
 * Binds two script classes, SceneParameter and SceneProperty, to the engine's composer parameters.
 * Each instance native resolves the script's this to an engine object, reads its arguments by
 * position, makes the engine call and wraps any answer in a new script value; if this does not
 * resolve, it returns null and leaves the engine alone. Structures cross the border as arrays of
 * doubles, in both directions. The constant member tables tie script names and signatures to the
 * natives, and DefineMembers hands them to the class. SceneProperty takes SceneParameter as its
 * script base, so it adds just identity and parameter descriptions. No state is kept between
 * calls.
 */
#include "velnor/classlib/threed/vn_scene_parameter_classes.h"

#include "threed/composer/k3d_composer_parameter.h"
#include "velnor/classlib/threed/vn_classlib_threed_support.h"
#include "velnor/system/vn_number.h"

#include <cstdint>

// The C++ parents differ from the script parents: VNScenePropertyClass sits directly on VNClass
// here, while its script base, SceneParameter, is set by name in its Define.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSceneParameterClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNScenePropertyClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::K3DSceneComposer;
using Parameter = K3DSceneComposer::Parameter;
using ParameterProperty = K3DSceneComposer::ParameterProperty;

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using ClassLibThreeD::IntegerConstant;
using ClassLibThreeD::MatrixOf;
using ClassLibThreeD::MatrixValues;
using ClassLibThreeD::NewFloatStructure;
using ClassLibThreeD::WidenFloats;
using Args = VNContext::KArgList;

// Goes on the rows of the instance members that query; setters and static members pass 0.
// getBinaryParameter carries it too, although it fills the caller's buffer: the parameter itself
// is not changed.
constexpr uint32_t kConst = ClassLib::kConstMethod;
// This one name serves three places: the class constructor, the lookup of this in ThisParameter,
// and the base lookup of SceneProperty. Keep them on the same constant, or SceneProperty would ask
// for a base of another name.
const wchar_t c_wszParameter[] = L"SceneParameter";
const wchar_t c_wszProperty[] = L"SceneProperty";

// Callers must test the result before use; null means there is no engine parameter to work on, and
// the native then ends with a null result.
Parameter *ThisParameter(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<Parameter>(pContext, pThis, c_wszParameter);
}

// For the members SceneProperty adds itself. The value getters and setters it inherits still go
// through ThisParameter, so an object behind a SceneProperty has to be reachable as both engine
// types.
ParameterProperty *ThisProperty(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<ParameterProperty>(pContext, pThis, c_wszProperty);
}

// The fallback is 0, so a call without an index addresses parameter 0. The index is not compared
// with the parameter count here; it goes to the engine as the script gave it.
int IndexArgument(const Args &args, uint32_t nIndex)
{
    return (int)args.GetIntegerAt(nIndex, 0);
}

// The engine's raw copies of the structure getters: the buffer is preset,
// and a parameter of another type or size leaves it so.
VNObject *GetDataStructure(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                           const wchar_t *pwszClass, uint32_t nDoubles, uint32_t nFloats, bool bIdentity)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    if (pParameter == nullptr)
        return nullptr;
    // Sixteen doubles fit the largest caller, Matrix4D, so nDoubles and nFloats must stay at 16 or
    // below. The diagonal of a 4x4 matrix lies at row * 4 + row, which gives slots 0, 5, 10 and
    // 15. The copy's result can be ignored because the preset values are the answer when nothing
    // is copied.
    double aValues[16] = {};
    if (bIdentity)
        aValues[0] = aValues[5] = aValues[10] = aValues[15] = 1.0;
    (void)pParameter->GetParameterData(aValues, nDoubles * (uint32_t)sizeof(double),
                                       IndexArgument(Args(ppArguments, nArguments), 0));
    // Both callers pass the same number as nDoubles and nFloats, so each value handed on was
    // either copied by the engine or preset above.
    return NewFloatStructure(pContext, pwszClass, aValues, nFloats);
}

// A failed copy reads as the identity matrix, not as zeros, so a script that multiplies by the
// result leaves its values unchanged.
THREED_NATIVE(GetMatrix4DParameter)
{
    return GetDataStructure(pContext, pThis, ppArguments, nArguments, L"Matrix4D", 16, 16, true);
}

// Uses the engine's typed matrix getter instead of the raw copy. MatrixValues flattens the matrix
// to nine doubles and MatrixOf rebuilds it in SetMatrixParameter, so both must keep the same
// element order for a value to survive a round trip.
THREED_NATIVE(GetMatrixParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    if (pParameter == nullptr)
        return nullptr;
    K3DMatrix m;
    pParameter->GetParameterMatrix(m, IndexArgument(Args(ppArguments, nArguments), 0));
    double aValues[9];
    MatrixValues(m, aValues);
    return NewFloatStructure(pContext, L"Matrix3D", aValues, 9);
}

// The components go out as x, y, z in slots 0 to 2, the order in which SetVectorParameter reads
// them back.
THREED_NATIVE(GetVectorParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    if (pParameter == nullptr)
        return nullptr;
    K3DVector v;
    pParameter->GetParameterVector(v, IndexArgument(Args(ppArguments, nArguments), 0));
    const double aValues[3] = {v.x, v.y, v.z};
    return NewFloatStructure(pContext, L"Vector3D", aValues, 3);
}

// Does its own raw copy rather than calling GetDataStructure, because the fourth value has to be
// replaced between the copy and the new structure. An engine value of (2, 3, 4, 0.5) reaches the
// script as (2, 3, 4, 1), and a parameter that copies nothing gives (0, 0, 0, 1).
THREED_NATIVE(GetVector4DParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    if (pParameter == nullptr)
        return nullptr;
    double aValues[4] = {};
    (void)pParameter->GetParameterData(aValues, sizeof aValues, IndexArgument(Args(ppArguments, nArguments), 0));
    // The script's w is always 1: the engine's fourth value is dropped.
    aValues[3] = 1.0;
    return NewFloatStructure(pContext, L"Vector3D4", aValues, 4);
}

// The identity preset must stay off: it would put 1 in slot 0, and a parameter that copies nothing
// would read as (1, 0) instead of (0, 0).
THREED_NATIVE(GetVector2DParameter)
{
    return GetDataStructure(pContext, pThis, ppArguments, nArguments, L"Vector2D", 2, 2, false);
}

// Null stands for an unresolved this; whatever real the engine answers is wrapped unchanged, with
// no fallback of its own.
THREED_NATIVE(GetScalarParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    return pParameter != nullptr
               ? pContext->NewNumber(pParameter->GetParameterReal(IndexArgument(Args(ppArguments, nArguments), 0)))
               : nullptr;
}

// The 32-bit kind holds the engine's signed value as it is. Compare GetParameterAttributes, which
// needs the 64-bit kind for its flags.
THREED_NATIVE(GetIntegerParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    return pParameter != nullptr
               ? pContext->NewInteger(pParameter->GetParameterInteger(IndexArgument(Args(ppArguments, nArguments), 0)),
                                      VNInteger::kindInt32)
               : nullptr;
}

THREED_NATIVE(GetBooleanParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    return pParameter != nullptr
               ? pContext->NewBoolean(pParameter->GetParameterBool(IndexArgument(Args(ppArguments, nArguments), 0)))
               : nullptr;
}

// Keeps a missing text apart from an empty one: a null pointer from the engine becomes a script
// null, while an empty text becomes an empty string.
VNObject *TextResult(VNContext *pContext, const wchar_t *pwszText)
{
    return pwszText != nullptr ? pContext->NewString(pwszText) : nullptr;
}

// The value of a command parameter is text, so it is read through the engine's string getter.
THREED_NATIVE(GetCommandParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    return pParameter != nullptr
               ? TextResult(pContext, pParameter->GetParameterString(IndexArgument(Args(ppArguments, nArguments), 0)))
               : nullptr;
}

// The raw buffer of the binary members: the typed memory of the argument
// when it holds at least nBytes; null for a negative size, a missing or
// short buffer.  The engine copies exactly a type's size into a buffer it
// is given, so a null buffer or a negative size (a huge unsigned one) never
// reaches it.
void *BinaryBuffer(const Args &args, uint32_t nIndex, int32_t nBytes)
{
    // This test has to come before the cast below: -1 would turn into 4294967295. A size of 0
    // passes and is left to GetTypedPointerAt.
    if (nBytes < 0)
        return nullptr;
    return args.GetTypedPointerAt(nIndex, (uint32_t)nBytes);
}

// The script's argument order is buffer, size, index, so the index is argument 2 here, whereas in
// SetBinaryParameter it comes first. The result is the engine's byte count, or 0 when BinaryBuffer
// refuses the buffer, in which case the engine is not called.
THREED_NATIVE(GetBinaryParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    if (pParameter == nullptr)
        return nullptr;
    const Args args(ppArguments, nArguments);
    const int32_t nBytes = args.GetIntegerAt(1, 0);
    void *pBuffer = BinaryBuffer(args, 0, nBytes);
    const uint32_t nCopied =
        pBuffer != nullptr ? pParameter->GetParameterData(pBuffer, (uint32_t)nBytes, IndexArgument(args, 2)) : 0;
    return pContext->NewInteger((int32_t)nCopied, VNInteger::kindInt32);
}

// WidenFloats fills the array from the structure in argument 1. The array starts uninitialized, so
// it may be used just when that call succeeds; a missing or unsuitable matrix leaves the parameter
// as it was.
THREED_NATIVE(SetMatrix4DParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    const Args args(ppArguments, nArguments);
    double aValues[16];
    if (pParameter != nullptr && WidenFloats(args, 1, 16, aValues))
        (void)pParameter->SetParameterData(IndexArgument(args, 0), aValues, sizeof aValues);
    return nullptr;
}

// The reverse of GetMatrixParameter: nine values are read, and MatrixOf builds the engine's matrix
// from them for the typed setter.
THREED_NATIVE(SetMatrixParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    const Args args(ppArguments, nArguments);
    double aValues[9];
    if (pParameter != nullptr && WidenFloats(args, 1, 9, aValues))
        pParameter->SetParameterMatrix(IndexArgument(args, 0), MatrixOf(aValues));
    return nullptr;
}

// All three components must be read before anything is set, so a failed read never leaves a
// half-changed vector.
THREED_NATIVE(SetVectorParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    const Args args(ppArguments, nArguments);
    double aValues[3];
    if (pParameter != nullptr && WidenFloats(args, 1, 3, aValues))
        pParameter->SetParameterVector(IndexArgument(args, 0), K3DVector(aValues[0], aValues[1], aValues[2]));
    return nullptr;
}

// All four values are asked of the structure although the last is thrown away. The overwrite must
// follow WidenFloats, which fills the whole array.
THREED_NATIVE(SetVector4DParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    const Args args(ppArguments, nArguments);
    double aValues[4];
    if (pParameter != nullptr && WidenFloats(args, 1, 4, aValues))
    {
        // The engine always gets w = 1, whatever the script's w.
        aValues[3] = 1.0;
        (void)pParameter->SetParameterData(IndexArgument(args, 0), aValues, sizeof aValues);
    }
    return nullptr;
}

// The size sent along is that of exactly two doubles, 16 bytes, matching what GetVector2DParameter
// asks for.
THREED_NATIVE(SetVector2DParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    const Args args(ppArguments, nArguments);
    double aValues[2];
    if (pParameter != nullptr && WidenFloats(args, 1, 2, aValues))
        (void)pParameter->SetParameterData(IndexArgument(args, 0), aValues, sizeof aValues);
    return nullptr;
}

// A missing value counts as 0.0, so such a call sets the parameter to zero rather than leaving it
// alone.
THREED_NATIVE(SetScalarParameter)
{
    const Args args(ppArguments, nArguments);
    if (Parameter *pParameter = ThisParameter(pContext, pThis))
        pParameter->SetParameterReal(IndexArgument(args, 0), args.GetNumberAt(1, 0.0));
    return nullptr;
}

// As with the scalar, a missing value writes 0.
THREED_NATIVE(SetIntegerParameter)
{
    const Args args(ppArguments, nArguments);
    if (Parameter *pParameter = ThisParameter(pContext, pThis))
        pParameter->SetParameterInteger(IndexArgument(args, 0), args.GetIntegerAt(1, 0));
    return nullptr;
}

// A missing value writes false.
THREED_NATIVE(SetBooleanParameter)
{
    const Args args(ppArguments, nArguments);
    if (Parameter *pParameter = ThisParameter(pContext, pThis))
        pParameter->SetParameterBool(IndexArgument(args, 0), args.GetBooleanAt(1, false));
    return nullptr;
}

// The text belongs to the local strText, which has to live until the engine call returns. When
// there is no text, the engine gets an empty string in place of a null pointer, so a null read by
// getCommandParameter and set again becomes an empty text.
THREED_NATIVE(SetCommandParameter)
{
    const Args args(ppArguments, nArguments);
    if (Parameter *pParameter = ThisParameter(pContext, pThis))
    {
        KSystem::KString strText;
        args.GetStringAt(strText, 1, nullptr);
        const wchar_t *pwszText = strText.GetTerminatedText();
        pParameter->SetParameterString(IndexArgument(args, 0), pwszText != nullptr ? pwszText : L"");
    }
    return nullptr;
}

// BinaryBuffer checks that the memory in argument 1 holds at least the size in argument 2 before
// the engine reads from it. A refused buffer counts as 0 bytes taken and the parameter stays
// unchanged.
THREED_NATIVE(SetBinaryParameter)
{
    Parameter *pParameter = ThisParameter(pContext, pThis);
    if (pParameter == nullptr)
        return nullptr;
    const Args args(ppArguments, nArguments);
    const int32_t nBytes = args.GetIntegerAt(2, 0);
    const void *pSource = BinaryBuffer(args, 1, nBytes);
    const uint32_t nTaken =
        pSource != nullptr ? pParameter->SetParameterData(IndexArgument(args, 0), pSource, (uint32_t)nBytes) : 0;
    return pContext->NewInteger((int32_t)nTaken, VNInteger::kindInt32);
}

// A static member, so this is ignored. A vector that cannot be read gives color 0. The unsigned
// color is returned as a signed 32-bit integer, so one with its top bit set appears negative to
// the script.
THREED_NATIVE(ColorFromVector)
{
    (void)pThis;
    double aValues[3];
    const uint32_t nRGB = WidenFloats(Args(ppArguments, nArguments), 0, 3, aValues)
                              ? KovaraGL::k3dVectorToRGB(K3DVector(aValues[0], aValues[1], aValues[2]))
                              : 0;
    return pContext->NewInteger((int32_t)nRGB, VNInteger::kindInt32);
}

// The components stay in the range 0 to 255 and are not scaled to 1: 0xFF8000 gives (255, 128, 0).
// Bits 16 to 23 go to x, 8 to 15 to y and 0 to 7 to z. The top byte is masked away, so a negative
// argument works as well: -65536 is 0xFFFF0000 and gives (255, 0, 0).
THREED_NATIVE(VectorFromColor)
{
    (void)pThis;
    const uint32_t nRGB = (uint32_t)Args(ppArguments, nArguments).GetIntegerAt(0, 0);
    const double aValues[3] = {(double)((nRGB >> 16) & 0xFF), (double)((nRGB >> 8) & 0xFF), (double)(nRGB & 0xFF)};
    return NewFloatStructure(pContext, L"Vector3D", aValues, 3);
}

// An item without an identity text answers null, by way of TextResult.
THREED_NATIVE(GetItemIdentity)
{
    (void)ppArguments;
    (void)nArguments;
    ParameterProperty *pProperty = ThisProperty(pContext, pThis);
    return pProperty != nullptr ? TextResult(pContext, pProperty->GetId()) : nullptr;
}

// Without a text the identity is set to the empty string, so the engine never receives a null
// pointer from here. strId must outlive the SetId call, since pwszId points into it.
THREED_NATIVE(SetItemIdentity)
{
    if (ParameterProperty *pProperty = ThisProperty(pContext, pThis))
    {
        KSystem::KString strId;
        Args(ppArguments, nArguments).GetStringAt(strId, 0, nullptr);
        const wchar_t *pwszId = strId.GetTerminatedText();
        pProperty->SetId(pwszId != nullptr ? pwszId : L"");
    }
    return nullptr;
}

THREED_NATIVE(GetParameterCount)
{
    (void)ppArguments;
    (void)nArguments;
    ParameterProperty *pProperty = ThisProperty(pContext, pThis);
    return pProperty != nullptr ? pContext->NewInteger(pProperty->GetParameterCount(), VNInteger::kindInt32) : nullptr;
}

// The text answers of parameter i.
template <const wchar_t *(ParameterProperty::*Text)(int)>
VNObject *ParameterText(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // The engine getter is a template argument, fixed at compile time, so the three natives below
    // stay plain functions that fit the member table. Another getter can join them if it takes an
    // int and returns a wide text pointer.
    ParameterProperty *pProperty = ThisProperty(pContext, pThis);
    return pProperty != nullptr
               ? TextResult(pContext, (pProperty->*Text)(IndexArgument(Args(ppArguments, nArguments), 0)))
               : nullptr;
}

// The script's ID is the engine's parameter name; the text meant for display comes from
// getParameterFriendlyName.
THREED_NATIVE(GetParameterID)
{
    return ParameterText<&ParameterProperty::GetParameterName>(pContext, pThis, ppArguments, nArguments);
}

THREED_NATIVE(GetParameterFriendlyName)
{
    return ParameterText<&ParameterProperty::GetParameterDisplayName>(pContext, pThis, ppArguments, nArguments);
}

THREED_NATIVE(GetParameterDescription)
{
    return ParameterText<&ParameterProperty::GetParameterDescription>(pContext, pThis, ppArguments, nArguments);
}

// Goes the other way from getParameterID, from text to index. The engine's answer is passed on
// unchanged, including whatever it returns for an unknown name, and a missing argument searches
// for the empty string.
THREED_NATIVE(FindParameterID)
{
    ParameterProperty *pProperty = ThisProperty(pContext, pThis);
    if (pProperty == nullptr)
        return nullptr;
    KSystem::KString strId;
    Args(ppArguments, nArguments).GetStringAt(strId, 0, nullptr);
    const wchar_t *pwszId = strId.GetTerminatedText();
    return pContext->NewInteger(pProperty->FindParameter(pwszId != nullptr ? pwszId : L""), VNInteger::kindInt32);
}

// The engine's code is returned without any mapping, so the type constants in s_aPropertyConstants
// have to carry the engine's own numbers.
THREED_NATIVE(GetParameterType)
{
    ParameterProperty *pProperty = ThisProperty(pContext, pThis);
    return pProperty != nullptr
               ? pContext->NewInteger(pProperty->GetParameterType(IndexArgument(Args(ppArguments, nArguments), 0)),
                                      VNInteger::kindInt32)
               : nullptr;
}

// With flags 0x80000001 the script receives 2147483649; the 32-bit kind could not hold that value.
THREED_NATIVE(GetParameterAttributes)
{
    ParameterProperty *pProperty = ThisProperty(pContext, pThis);
    // Zero-extended: the top bit does not make the flags negative.
    return pProperty != nullptr ? pContext->NewInteger((int64_t)pProperty->GetParameterFlags(
                                                           IndexArgument(Args(ppArguments, nArguments), 0)),
                                                       VNInteger::kindInt64)
                                : nullptr;
}

// The script speaks of validation, but the answer is whether the engine holds the parameter
// enabled.
THREED_NATIVE(IsParameterValidation)
{
    ParameterProperty *pProperty = ThisProperty(pContext, pThis);
    return pProperty != nullptr
               ? pContext->NewBoolean(pProperty->IsParameterEnabled(IndexArgument(Args(ppArguments, nArguments), 0)))
               : nullptr;
}

// A row gives the member kind, script name, result type, argument list, native and flags. The
// natives read arguments by position, so a changed argument list needs the matching index changed
// in the native. The structure names in the result column must also agree with the names the
// natives pass to NewFloatStructure. MembersEnd has to stay last, since the table is handed over
// without a count.
const MemberRow s_aParameterMembers[] = {
    Member(ClassLib::memberMethod, L"getMatrix4DParameter", L"Matrix4D", L"int i", &GetMatrix4DParameter, kConst),
    Member(ClassLib::memberMethod, L"getMatrixParameter", L"Matrix3D", L"int i", &GetMatrixParameter, kConst),
    Member(ClassLib::memberMethod, L"getVectorParameter", L"Vector3D", L"int i", &GetVectorParameter, kConst),
    Member(ClassLib::memberMethod, L"getVector4DParameter", L"Vector3D4", L"int i", &GetVector4DParameter, kConst),
    Member(ClassLib::memberMethod, L"getVector2DParameter", L"Vector2D", L"int i", &GetVector2DParameter, kConst),
    Member(ClassLib::memberMethod, L"getScalarParameter", L"double", L"int i", &GetScalarParameter, kConst),
    Member(ClassLib::memberMethod, L"getIntegerParameter", L"int", L"int i", &GetIntegerParameter, kConst),
    Member(ClassLib::memberMethod, L"getBooleanParameter", L"boolean", L"int i", &GetBooleanParameter, kConst),
    Member(ClassLib::memberMethod, L"getCommandParameter", L"String", L"int i", &GetCommandParameter, kConst),
    Member(ClassLib::memberMethod, L"getBinaryParameter", L"int", L"Uint8Pointer pDst, int nBufBytes, int i",
           &GetBinaryParameter, kConst),
    Member(ClassLib::memberProcedure, L"setMatrix4DParameter", nullptr, L"int i, Matrix4D mat", &SetMatrix4DParameter,
           0),
    Member(ClassLib::memberProcedure, L"setMatrixParameter", nullptr, L"int i, Matrix3D mat", &SetMatrixParameter, 0),
    Member(ClassLib::memberProcedure, L"setVectorParameter", nullptr, L"int i, Vector3D vec", &SetVectorParameter, 0),
    Member(ClassLib::memberProcedure, L"setVector4DParameter", nullptr, L"int i, Vector3D4 vec", &SetVector4DParameter,
           0),
    Member(ClassLib::memberProcedure, L"setVector2DParameter", nullptr, L"int i, Vector2D vec", &SetVector2DParameter,
           0),
    Member(ClassLib::memberProcedure, L"setScalarParameter", nullptr, L"int i, double s", &SetScalarParameter, 0),
    Member(ClassLib::memberProcedure, L"setIntegerParameter", nullptr, L"int i, int n", &SetIntegerParameter, 0),
    Member(ClassLib::memberProcedure, L"setBooleanParameter", nullptr, L"int i, boolean b", &SetBooleanParameter, 0),
    Member(ClassLib::memberProcedure, L"setCommandParameter", nullptr, L"int i, String str", &SetCommandParameter, 0),
    Member(ClassLib::memberProcedure, L"setBinaryParameter", nullptr, L"int i, Uint8Pointer pSrc, int nBufBytes",
           &SetBinaryParameter, 0),
    Member(ClassLib::memberStatic, L"colorFromVector", L"int", L"Vector3D vec", &ColorFromVector, 0),
    Member(ClassLib::memberStatic, L"vectorFromColor", L"Vector3D", L"int rgb", &VectorFromColor, 0),
    MembersEnd(),
};

// The type codes, then the flag bits, in the order scripts list them.
const MemberRow s_aPropertyConstants[] = {
    IntegerConstant(L"typeInvalid", -1),
    IntegerConstant(L"typeMatrix", 0),
    IntegerConstant(L"typePosition", 1),
    IntegerConstant(L"typeDirection", 2),
    IntegerConstant(L"typeZoom", 3),
    IntegerConstant(L"typeColor", 5),
    IntegerConstant(L"typeScalar", 6),
    IntegerConstant(L"typeInteger", 7),
    IntegerConstant(L"typeBoolean", 8),
    IntegerConstant(L"typeSelector", 9),
    IntegerConstant(L"typeCommand", 10),
    IntegerConstant(L"typePose", 11),
    IntegerConstant(L"typeBinary", 12),
    IntegerConstant(L"typeMatrix4", 13),
    IntegerConstant(L"typeVector4", 14),
    IntegerConstant(L"typeVector2", 15),
    IntegerConstant(L"attrConstant", 1),
    IntegerConstant(L"attrNoLocalTransform", 2),
    IntegerConstant(L"attrStringEnumeration", 4),
    IntegerConstant(L"attrUIOnlyEnumeration", 8),
    IntegerConstant(L"attrDynamicValidation", 0x10),
    IntegerConstant(L"attrFlagSetInteger", 0x20),
    IntegerConstant(L"attrUIScalarSlider", 0x40),
    IntegerConstant(L"attrEditUpdateFrame", 0x80),
    IntegerConstant(L"attrEditorCommand", 0x100),
    IntegerConstant(L"attrGlobalTransform", 0x200),
    IntegerConstant(L"attrReadOnlyParam", 0x400),
    IntegerConstant(L"attrNoSerializeFlags", 0x500),
    IntegerConstant(L"attrCategory1", 0x1000),
    IntegerConstant(L"attrCategory2", 0x2000),
    IntegerConstant(L"attrCategory3", 0x3000),
    IntegerConstant(L"attrCategory4", 0x4000),
    IntegerConstant(L"attrCategory5", 0x5000),
    IntegerConstant(L"attrCategory6", 0x6000),
    IntegerConstant(L"attrCategory7", 0x7000),
    IntegerConstant(L"attrCategoryMask", 0xF000),
    IntegerConstant(L"attrCategoryShift", 12),
    IntegerConstant(L"attrConstant1", 0x1001),
    IntegerConstant(L"attrConstant2", 0x2001),
    IntegerConstant(L"attrConstant3", 0x3001),
    IntegerConstant(L"attrConstant4", 0x4001),
    IntegerConstant(L"attrConstant5", 0x5001),
    IntegerConstant(L"attrConstant6", 0x6001),
    IntegerConstant(L"attrConstant7", 0x7001),
    IntegerConstant(L"attrAppExtension1", 0x1000000),
    IntegerConstant(L"attrAppExtension2", 0x2000000),
    IntegerConstant(L"attrAppExtension3", 0x4000000),
    IntegerConstant(L"attrAppExtension4", 0x8000000),
    IntegerConstant(L"attrAppExtension5", 0x10000000),
    IntegerConstant(L"attrAppExtension6", 0x20000000),
    IntegerConstant(L"attrAppExtension7", 0x40000000),
    // The top flag bit sign-extended, as the flag word's 32-bit constant.
    IntegerConstant(L"attrAppExtension8", INT64_C(-2147483648)),
    MembersEnd(),
};

// These members describe parameters; reading and writing their values is inherited from
// SceneParameter and must not be repeated here.
const MemberRow s_aPropertyMembers[] = {
    Member(ClassLib::memberMethod, L"getItemIdentity", L"String", L"", &GetItemIdentity, kConst),
    Member(ClassLib::memberProcedure, L"setItemIdentity", nullptr, L"String id", &SetItemIdentity, 0),
    Member(ClassLib::memberMethod, L"getParameterCount", L"int", L"", &GetParameterCount, kConst),
    Member(ClassLib::memberMethod, L"getParameterID", L"String", L"int i", &GetParameterID, kConst),
    Member(ClassLib::memberMethod, L"getParameterFriendlyName", L"String", L"int i", &GetParameterFriendlyName, kConst),
    Member(ClassLib::memberMethod, L"getParameterDescription", L"String", L"int i", &GetParameterDescription, kConst),
    Member(ClassLib::memberMethod, L"findParameterID", L"int", L"String id", &FindParameterID, kConst),
    Member(ClassLib::memberMethod, L"getParameterType", L"int", L"int i", &GetParameterType, kConst),
    Member(ClassLib::memberMethod, L"getParameterAttributes", L"int", L"int i", &GetParameterAttributes, kConst),
    Member(ClassLib::memberMethod, L"isParameterValidation", L"boolean", L"int i", &IsParameterValidation, kConst),
    MembersEnd(),
};

} // namespace

// Passes on the metaclass and the name; the members come later, through DefineMembers.
VNSceneParameterClass::VNSceneParameterClass(VNClass *pMetaclass)
    : RGenericNativeObjectClass(pMetaclass, c_wszParameter)
{}

VNSceneParameterClass::~VNSceneParameterClass() {}

// The native template is made before the rows are added, the same order as in
// VNScenePropertyClass.
void VNSceneParameterClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aParameterMembers);
}

// Tests for the same engine type that ThisParameter asks for; change the two together, or objects
// accepted here would fail in the natives.
bool VNSceneParameterClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<Parameter>(pObject) != nullptr;
}

VNScenePropertyClass::VNScenePropertyClass(VNClass *pMetaclass) : VNClass(pMetaclass, c_wszProperty) {}

VNScenePropertyClass::~VNScenePropertyClass() {}

// The base is found by its script name, not through the C++ parent. This is what gives a
// SceneProperty the typed getters and setters of SceneParameter.
void VNScenePropertyClass::Define(VNContext *pContext)
{
    ClassLibThreeD::DefineOnNamedBase(this, pContext, c_wszParameter);
}

void VNScenePropertyClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    // Some constants are combinations or fields, not single bits: attrNoSerializeFlags 0x500 is
    // 0x400 | 0x100, and the categories are numbers in the bits of attrCategoryMask. For flags
    // 0x3001, masking with 0xF000 and shifting by 12 gives category 3, while the low bit is
    // attrConstant, which together make attrConstant3.
    ClassLib::DefineMemberRows(pContext, this, s_aPropertyConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aPropertyMembers);
}

// Must name the same engine type as ThisProperty, for the reason given at the parameter class.
bool VNScenePropertyClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<ParameterProperty>(pObject) != nullptr;
}

// The machine is not needed, yet the parameter stays so that the signature matches the other Make
// functions. The new class is returned as a raw pointer and not kept here.
VNClass *MakeSceneParameterClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSceneParameterClass(pMetaclass);
}

VNClass *MakeScenePropertyClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNScenePropertyClass(pMetaclass);
}

} // namespace Velnor
