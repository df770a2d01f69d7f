/*
 * Opens the items of a composed scene to scripts: moving through the tree, reading and setting
 * placement, finding controllers and moving a composition along its timeline. An item native
 * starts with ThisItem, or with ThisCommon where it needs a placed object, and gives a neutral
 * result when that is null. Engine objects go out wrapped, while vectors and matrices cross as
 * structures of floats, widened to double on the way in and narrowed on the way out.
 * SceneComposition is defined on SceneItem, so the item members are within reach of a composition
 * too.
 */
#include "velnor/classlib/threed/vn_scene_item_classes.h"

#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_item.h"
#include "velnor/classlib/threed/vn_classlib_threed_support.h"
#include "velnor/system/vn_number.h"

#include <cstring>

// These pairs give the C++ bases. The script bases, SceneProperty and SceneItem, are named
// separately in the Define methods.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSceneItemClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSceneControllerClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSceneCompositionClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::K3DSceneComposer;
using ItemSerializer = K3DSceneComposer::ItemSerializer;
using CommonSerializer = K3DSceneComposer::CommonSerializer;
using Composition = K3DSceneComposer::Composition;
using Controller = K3DSceneComposer::Controller;

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using ClassLibThreeD::IntegerConstant;
using ClassLibThreeD::MatrixOf;
using ClassLibThreeD::MatrixValues;
using ClassLibThreeD::NarrowFloats;
using ClassLibThreeD::NewFloatStructure;
using ClassLibThreeD::StringConstant;
using ClassLibThreeD::WidenFloats;
using Args = VNContext::KArgList;

// Marks the members that leave the item unchanged; the setters and postTimelineFrame are entered
// with 0 instead.
constexpr uint32_t kConst = ClassLib::kConstMethod;
const wchar_t c_wszItem[] = L"SceneItem";
const wchar_t c_wszController[] = L"SceneController";
const wchar_t c_wszComposition[] = L"SceneComposition";

// Null when this is no item serializer. The callers test for it before using the item, as most of
// them go straight on to an engine call.
ItemSerializer *ThisItem(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<ItemSerializer>(pContext, pThis, c_wszItem);
}

// The engine object of a parameter object (the serializer face of an item,
// a space or a composition).
KSystem::KObject *ObjectOf(K3DSceneComposer::Parameter *pParameter)
{
    // The implicit conversion lets the compiler check that the parameter really is a KObject, and
    // it gives WrapItem and ThisCommon the same base pointer.
    return pParameter;
}

// The caller picks the script class, because the Parameter base is shared by items, compositions
// and controllers and does not tell here which one is meant.
VNObject *WrapItem(VNContext *pContext, const wchar_t *pwszClass, K3DSceneComposer::Parameter *pParameter)
{
    return ClassLib::WrapObject(pContext, pwszClass, ObjectOf(pParameter));
}

THREED_NATIVE(GetParentSpace)
{
    (void)ppArguments;
    (void)nArguments;
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    // The parent comes back as a SceneItem, not as a Scene.Space: what is wrapped is the parent's
    // serializer, so the item members can be used on it to climb further.
    return pItem != nullptr ? WrapItem(pContext, c_wszItem, pItem->GetParentSerializer()) : nullptr;
}

THREED_NATIVE(GetComposition)
{
    (void)ppArguments;
    (void)nArguments;
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    // The same item pointer type goes in, but the class name is SceneComposition, which gives
    // scripts postTimelineFrame on the result.
    return pItem != nullptr ? WrapItem(pContext, c_wszComposition, pItem->GetComposition()) : nullptr;
}

THREED_NATIVE(GetComposer)
{
    (void)ppArguments;
    (void)nArguments;
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    // The composer is wrapped directly, since it is no Parameter and cannot go through WrapItem.
    return pItem != nullptr ? ClassLib::WrapObject(pContext, L"SceneComposer", pItem->GetComposer()) : nullptr;
}

THREED_NATIVE(GetManager)
{
    (void)ppArguments;
    (void)nArguments;
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    // The item has no manager of its own here; it is reached through the composer. An item without
    // a composer gives null, so the second call is made on a real object.
    K3DSceneComposer *pComposer = pItem != nullptr ? pItem->GetComposer() : nullptr;
    return pComposer != nullptr ? ClassLib::WrapObject(pContext, L"SceneManager", pComposer->GetManager()) : nullptr;
}

THREED_NATIVE(GetScene)
{
    (void)ppArguments;
    (void)nArguments;
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    // The scene is the item's own answer and is not fetched through the composer, unlike the
    // manager.
    return pItem != nullptr ? ClassLib::WrapObject(pContext, L"Scene", pItem->GetScene()) : nullptr;
}

THREED_NATIVE(GetSceneItemAs)
{
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    // The search starts at the composition the item belongs to, not at the item, so two items of
    // one composition search from the same place. Without a composition the result is null.
    Composition *pComposition = pItem != nullptr ? pItem->GetComposition() : nullptr;
    if (pComposition == nullptr)
        return nullptr;
    KSystem::KString strPath;
    Args(ppArguments, nArguments).GetStringAt(strPath, 0, nullptr);
    const wchar_t *pwszPath = strPath.GetTerminatedText();
    // The pointer may be null, so an empty text stands in for it before the search. The text
    // belongs to strPath, which lasts until the search is done.
    return WrapItem(pContext, c_wszItem, pComposition->FindItemInScope(pwszPath != nullptr ? pwszPath : L""));
}

THREED_NATIVE(GetChildItemCount)
{
    (void)ppArguments;
    (void)nArguments;
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    // The count is returned as a 32-bit integer and is the upper bound for the index of
    // getChildItemAt. Without an item the result is null, not 0.
    return pItem != nullptr ? pContext->NewInteger(pItem->GetChildCount(), VNInteger::kindInt32) : nullptr;
}

THREED_NATIVE(GetChildItemAt)
{
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    // A missing index counts as 0. The index is not checked here, so -1 or one past the count goes
    // to GetChildAt as it is.
    return pItem != nullptr
               ? WrapItem(pContext, c_wszItem, pItem->GetChildAt(Args(ppArguments, nArguments).GetIntegerAt(0, 0)))
               : nullptr;
}

THREED_NATIVE(GetControllerCount)
{
    (void)ppArguments;
    (void)nArguments;
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    // Works like the child count: null without an item, otherwise a 32-bit integer.
    return pItem != nullptr ? pContext->NewInteger(pItem->GetControllerCount(), VNInteger::kindInt32) : nullptr;
}

THREED_NATIVE(GetControllerAt)
{
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    // A missing index reads as 0, and range handling is again left to the engine call.
    return pItem != nullptr ? WrapItem(pContext, c_wszController,
                                       pItem->GetControllerAt(Args(ppArguments, nArguments).GetIntegerAt(0, 0)))
                            : nullptr;
}

THREED_NATIVE(GetControllerAs)
{
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    if (pItem == nullptr)
        return nullptr;
    KSystem::KString strId;
    Args(ppArguments, nArguments).GetStringAt(strId, 0, nullptr);
    const wchar_t *pwszId = strId.GetTerminatedText();
    // Controllers are looked up on this item itself, whereas getSceneItemAs goes to the
    // composition. A null id is replaced by an empty text first.
    return WrapItem(pContext, c_wszController, pItem->FindController(pwszId != nullptr ? pwszId : L""));
}

// Returns two values by writing into structures the script passes in, so the script creates both
// before the call. The matrix takes 9 floats (36 bytes) and the position 3 floats (12 bytes).
THREED_NATIVE(GetGlobalTransformation)
{
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    if (pItem == nullptr)
        return nullptr;
    K3DMatrix m;
    K3DVector p;
    // One call fills both values, so the matrix and the position belong to the same state of the
    // item.
    pItem->GetGlobalTransform(m, p);
    const Args args(ppArguments, nArguments);
    // The two outputs are independent: if the first argument is no suitable structure, the
    // position is still written. The size given with the request makes sure that the nine floats
    // fit.
    if (uint8_t *pMatrix = ClassLib::FindStructureArgument(args, 0, 9 * sizeof(float)))
    {
        double aValues[9];
        // The engine matrix is first laid out as nine doubles and then narrowed, so precision
        // beyond float is lost: 0.1 is stored as about 0.100000001.
        MatrixValues(m, aValues);
        NarrowFloats(pMatrix, aValues, 9);
    }
    // The position is written on its own terms, with three floats instead of nine.
    if (uint8_t *pPosition = ClassLib::FindStructureArgument(args, 1, 3 * sizeof(float)))
    {
        const double aValues[3] = {p.x, p.y, p.z};
        NarrowFloats(pPosition, aValues, 3);
    }
    return nullptr;
}

// The common serializer of an item (items and spaces that place a scene
// object); null, after the this check, for other serializers.
CommonSerializer *ThisCommon(VNContext *pContext, VNObject *pThis)
{
    ItemSerializer *pItem = ThisItem(pContext, pThis);
    // The item goes through its KObject base, from which TypedCast tests the real type at run
    // time. A null result can mean a missing item or an item of another kind, and the callers
    // treat both alike.
    return pItem != nullptr ? KSystem::TypedCast<CommonSerializer>(ObjectOf(pItem)) : nullptr;
}

THREED_NATIVE(GetItemRotation)
{
    (void)ppArguments;
    (void)nArguments;
    CommonSerializer *pCommon = ThisCommon(pContext, pThis);
    // An item that places no scene object has no rotation to give; scripts get null and should be
    // ready for it.
    if (pCommon == nullptr)
        return nullptr;
    K3DMatrix m;
    pCommon->GetParameterMatrix(m, CommonSerializer::paramRotation);
    double aValues[9];
    MatrixValues(m, aValues);
    // The script gets a new structure filled from a local array. Changing it does not turn the
    // item; that takes a call of setItemRotation.
    return NewFloatStructure(pContext, L"Matrix3D", aValues, 9);
}

THREED_NATIVE(SetItemRotation)
{
    CommonSerializer *pCommon = ThisCommon(pContext, pThis);
    double a[9];
    // The array starts without values, and the setter runs after WidenFloats has reported success.
    // With a wrong argument the item keeps its rotation. MatrixOf has to read the nine values in
    // the order in which MatrixValues wrote them, or a rotation read and set again would change.
    if (pCommon != nullptr && WidenFloats(Args(ppArguments, nArguments), 0, 9, a))
        pCommon->SetParameterMatrix(CommonSerializer::paramRotation, MatrixOf(a));
    return nullptr;
}

THREED_NATIVE(GetItemZoom)
{
    (void)ppArguments;
    (void)nArguments;
    CommonSerializer *pCommon = ThisCommon(pContext, pThis);
    if (pCommon == nullptr)
        return nullptr;
    K3DVector v;
    // Zoom is stored as a vector parameter, one factor for each axis, where rotation is a matrix
    // parameter.
    pCommon->GetParameterVector(v, CommonSerializer::paramZoom);
    const double aValues[3] = {v.x, v.y, v.z};
    return NewFloatStructure(pContext, L"Vector3D", aValues, 3);
}

THREED_NATIVE(SetItemZoom)
{
    CommonSerializer *pCommon = ThisCommon(pContext, pThis);
    double a[3];
    // As for the rotation, a failed conversion leaves the item as it was. A Vector3D of (2, 2,
    // 0.5) becomes three doubles and then the vector handed to the serializer.
    if (pCommon != nullptr && WidenFloats(Args(ppArguments, nArguments), 0, 3, a))
        pCommon->SetParameterVector(CommonSerializer::paramZoom, K3DVector(a[0], a[1], a[2]));
    return nullptr;
}

THREED_NATIVE(GetItemPosition)
{
    (void)ppArguments;
    (void)nArguments;
    CommonSerializer *pCommon = ThisCommon(pContext, pThis);
    // The position is read from the item's record, not through a parameter id as rotation and zoom
    // are. An item may have a serializer but no record, so both are tested in turn.
    const KovaraGL::K3DSceneSpaceInfo *pRecord = pCommon != nullptr ? pCommon->GetItemRecord() : nullptr;
    if (pRecord == nullptr)
        return nullptr;
    // The local vector of the record is used, so the position is relative to the parent space;
    // getGlobalTransformation gives the global one.
    const double aValues[3] = {pRecord->m_vLocal.x, pRecord->m_vLocal.y, pRecord->m_vLocal.z};
    return NewFloatStructure(pContext, L"Vector3D", aValues, 3);
}

THREED_NATIVE(SetItemPosition)
{
    CommonSerializer *pCommon = ThisCommon(pContext, pThis);
    double a[3];
    // The position has a setter of its own in place of SetParameterVector, matching the separate
    // way it is read.
    if (pCommon != nullptr && WidenFloats(Args(ppArguments, nArguments), 0, 3, a))
        pCommon->SetTransformPosition(K3DVector(a[0], a[1], a[2]));
    return nullptr;
}

THREED_NATIVE(IsItemVisible)
{
    (void)ppArguments;
    (void)nArguments;
    CommonSerializer *pCommon = ThisCommon(pContext, pThis);
    // An item without a common serializer counts as not visible, so scripts get a boolean here and
    // not the null of the other getters.
    return pContext->NewBoolean(pCommon != nullptr && pCommon->IsItemVisible());
}

THREED_NATIVE(SetItemVisible)
{
    // A missing argument reads as false and therefore hides the item.
    if (CommonSerializer *pCommon = ThisCommon(pContext, pThis))
        pCommon->SetItemVisible(Args(ppArguments, nArguments).GetBooleanAt(0, false));
    return nullptr;
}

THREED_NATIVE(PostTimelineFrame)
{
    // Asks for a Composition, not for an item, so a SceneItem that is no composition stops here
    // with null.
    Composition *pComposition = ClassLib::GetThisObject<Composition>(pContext, pThis, c_wszComposition);
    // The frame is passed on as a double, so fractions such as 12.5 reach Jump. A missing argument
    // means frame 0.
    if (pComposition != nullptr)
        pComposition->Jump(Args(ppArguments, nArguments).GetNumberAt(0, 0.0));
    return nullptr;
}

// The identifiers of the common item parameters, in the order scripts list
// them.
const MemberRow s_aItemConstants[] = {
    StringConstant(L"paramPosition", L"position"),
    StringConstant(L"paramRotation", L"rotation"),
    StringConstant(L"paramZoom", L"zoom"),
    StringConstant(L"paramTransparency", L"transparency"),
    StringConstant(L"paramColorMul", L"color_mul"),
    StringConstant(L"paramColorAdd", L"color_add"),
    StringConstant(L"paramVisible", L"visible"),
    StringConstant(L"paramForceToon", L"force_toon"),
    StringConstant(L"paramForceBorder", L"force_border"),
    StringConstant(L"paramFreeToon", L"free_toon"),
    StringConstant(L"paramFreeBorder", L"free_border"),
    StringConstant(L"paramUseCollision", L"use_collision"),
    StringConstant(L"paramGlobalSpace", L"global_space"),
    StringConstant(L"paramCameraShift", L"camera_shift"),
    StringConstant(L"paramCameraSpace", L"camera_space"),
    StringConstant(L"paramHideNear", L"hide_near"),
    StringConstant(L"paramHideFar", L"hide_far"),
    StringConstant(L"paramItemClass", L"item_class"),
    StringConstant(L"paramItemPriority", L"render_priority"),
    StringConstant(L"paramIgnore", L"space_ignore"),
    StringConstant(L"paramSetLayerSace", L"layered_space"),
    StringConstant(L"paramLayeredPriority", L"layered_priority"),
    StringConstant(L"paramLayeredParam", L"layered_param"),
    StringConstant(L"paramLayeredReflMap", L"layered_refl_map"),
    StringConstant(L"paramLayeredRefrMap", L"layered_refr_map"),
    StringConstant(L"paramLayeredField", L"layered_field"),
    StringConstant(L"paramLayeredStaticItem1", L"layered_static_item1"),
    StringConstant(L"paramLayeredStaticItem2", L"layered_static_item2"),
    StringConstant(L"paramLayeredDynamicItem1", L"layered_dynamic_item1"),
    StringConstant(L"paramLayeredDynamicItem2", L"layered_dynamic_item2"),
    StringConstant(L"paramLayeredDynamicItem3", L"layered_dynamic_item3"),
    StringConstant(L"paramLayeredEffectItem", L"layered_effect_item"),
    MembersEnd(),
};

// The script names and types are the contract with the natives above: getParentSpace promises a
// SceneItem, and the index and id parameters sit at position 0, where the natives read them. Rows
// with a null result type belong to natives that return null. getGlobalTransformation is const
// although it writes, because it writes to its arguments and not to the item.
const MemberRow s_aItemMembers[] = {
    Member(ClassLib::memberMethod, L"getParentSpace", c_wszItem, L"", &GetParentSpace, kConst),
    Member(ClassLib::memberMethod, L"getComposition", c_wszComposition, L"", &GetComposition, kConst),
    Member(ClassLib::memberMethod, L"getComposer", L"SceneComposer", L"", &GetComposer, kConst),
    Member(ClassLib::memberMethod, L"getManager", L"SceneManager", L"", &GetManager, kConst),
    Member(ClassLib::memberMethod, L"getScene", L"Scene", L"", &GetScene, kConst),
    Member(ClassLib::memberMethod, L"getSceneItemAs", c_wszItem, L"String id", &GetSceneItemAs, kConst),
    Member(ClassLib::memberMethod, L"getChildItemCount", L"int", L"", &GetChildItemCount, kConst),
    Member(ClassLib::memberMethod, L"getChildItemAt", c_wszItem, L"int i", &GetChildItemAt, kConst),
    Member(ClassLib::memberMethod, L"getControllerCount", L"int", L"", &GetControllerCount, kConst),
    Member(ClassLib::memberMethod, L"getControllerAt", c_wszController, L"int i", &GetControllerAt, kConst),
    Member(ClassLib::memberMethod, L"getControllerAs", c_wszController, L"String id", &GetControllerAs, kConst),
    Member(ClassLib::memberProcedure, L"getGlobalTransformation", nullptr, L"Matrix3D matGlobal, Vector3D vGlobalPos",
           &GetGlobalTransformation, kConst),
    Member(ClassLib::memberMethod, L"getItemRotation", L"Matrix3D", L"", &GetItemRotation, kConst),
    Member(ClassLib::memberProcedure, L"setItemRotation", nullptr, L"Matrix3D matRotation", &SetItemRotation, 0),
    Member(ClassLib::memberMethod, L"getItemZoom", L"Vector3D", L"", &GetItemZoom, kConst),
    Member(ClassLib::memberProcedure, L"setItemZoom", nullptr, L"Vector3D vZoom", &SetItemZoom, 0),
    Member(ClassLib::memberMethod, L"getItemPosition", L"Vector3D", L"", &GetItemPosition, kConst),
    Member(ClassLib::memberProcedure, L"setItemPosition", nullptr, L"Vector3D vPos", &SetItemPosition, 0),
    Member(ClassLib::memberMethod, L"isItemVisible", L"boolean", L"", &IsItemVisible, kConst),
    Member(ClassLib::memberProcedure, L"setItemVisible", nullptr, L"boolean flagVisible", &SetItemVisible, 0),
    MembersEnd(),
};

// The seek modes of a composition (no mode 1 is offered).
const MemberRow s_aCompositionConstants[] = {
    IntegerConstant(L"seekStream", 0),
    IntegerConstant(L"seekJump", 2),
    IntegerConstant(L"seekJumpReset", 3),
    MembersEnd(),
};

// The one member a composition adds of its own; the rest comes from SceneItem.
const MemberRow s_aCompositionMembers[] = {
    Member(ClassLib::memberProcedure, L"postTimelineFrame", nullptr, L"double frame", &PostTimelineFrame, 0),
    MembersEnd(),
};

} // namespace

VNSceneItemClass::VNSceneItemClass(VNClass *pMetaclass) : VNClass(pMetaclass, c_wszItem) {}

VNSceneItemClass::~VNSceneItemClass() {}

void VNSceneItemClass::Define(VNContext *pContext)
{
    // The script base is given by name, so the members of SceneProperty stand behind those of
    // SceneItem.
    ClassLibThreeD::DefineOnNamedBase(this, pContext, L"SceneProperty");
}

void VNSceneItemClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    // Constants and methods are kept in two tables, and both go into the same class.
    ClassLib::DefineMemberRows(pContext, this, s_aItemConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aItemMembers);
}

bool VNSceneItemClass::IsNativeOfClass(NSLObject *pObject)
{
    // A composition or space passes as well when its object is an ItemSerializer, since the cast
    // accepts derived types.
    return KSystem::TypedCast<ItemSerializer>(pObject) != nullptr;
}

VNSceneControllerClass::VNSceneControllerClass(VNClass *pMetaclass) : VNClass(pMetaclass, c_wszController) {}

VNSceneControllerClass::~VNSceneControllerClass() {}

void VNSceneControllerClass::Define(VNContext *pContext)
{
    // Controllers share the base SceneProperty with items but not the item members, so tree and
    // placement calls are not offered on them.
    ClassLibThreeD::DefineOnNamedBase(this, pContext, L"SceneProperty");
}

void VNSceneControllerClass::DefineMembers(VNContext *pContext)
{
    // The class has no rows of its own; what a script can call on a controller is what it
    // inherits.
    ClassLib::MakeNativeTemplate(pContext, this);
}

bool VNSceneControllerClass::IsNativeOfClass(NSLObject *pObject)
{
    // This is the type behind what getControllerAt and getControllerAs wrap.
    return KSystem::TypedCast<Controller>(pObject) != nullptr;
}

VNSceneCompositionClass::VNSceneCompositionClass(VNClass *pMetaclass) : VNClass(pMetaclass, c_wszComposition) {}

VNSceneCompositionClass::~VNSceneCompositionClass() {}

void VNSceneCompositionClass::Define(VNContext *pContext)
{
    // SceneItem is the base here, one step further down than for items and controllers. That makes
    // getSceneItemAs and the child members callable on a composition.
    ClassLibThreeD::DefineOnNamedBase(this, pContext, c_wszItem);
}

void VNSceneCompositionClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    // The seek constants belong to this class and are not seen on a plain SceneItem.
    ClassLib::DefineMemberRows(pContext, this, s_aCompositionConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aCompositionMembers);
}

bool VNSceneCompositionClass::IsNativeOfClass(NSLObject *pObject)
{
    // Narrower than the test of SceneItem: an item has to be a Composition to pass.
    return KSystem::TypedCast<Composition>(pObject) != nullptr;
}

VNClass *MakeSceneItemClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    // The three factories ignore the machine and pass the metaclass on; members come later,
    // through DefineMembers.
    return new VNSceneItemClass(pMetaclass);
}

VNClass *MakeSceneControllerClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSceneControllerClass(pMetaclass);
}

VNClass *MakeSceneCompositionClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSceneCompositionClass(pMetaclass);
}

} // namespace Velnor
