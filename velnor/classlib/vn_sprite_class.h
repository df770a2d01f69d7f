// The native class Sprite: script objects over engine sprites
// (KovaraGL::KGLSprite, any subclass), the nested record Sprite.Parameter
// and its conversions, the tree, by-ID, timer, listener, capture, focus and
// command natives (vn_sprite_class.cpp) and the parameter, geometry, image,
// buffer and action natives (vn_sprite_natives.cpp).
//
// A Sprite made by the script's constructor owns its engine sprite; every
// engine sprite that a native hands back is wrapped without ownership, of
// the script class its own class names (Sprite when the machine has no class
// of that name).
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

#include <vector>

namespace Velnor {

class NSL_EXPORT VNSpriteClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSpriteClass)

public:
    // The record class Sprite.Parameter (vn_sprite_parameter.cpp).
    class NSL_EXPORT ParameterClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(ParameterClass)

    public:
        explicit ParameterClass(VNClass *pMetaclass);
        virtual ~ParameterClass();
        // The template with the members and defaults of a fresh block.
        void DefineMembers(VNContext *pContext) override;
    };

    // A parameter block with vertices of its own.
    struct ParameterCopy
    {
        KovaraGL::KGLSprite::Parameter m_param;
        std::vector<KovaraGL::KGLSprite::Vertex> m_vertices;
    };

    explicit VNSpriteClass(VNClass *pMetaclass);
    virtual ~VNSpriteClass();

    // The template, Parameter, the constants, "<init>", then the methods.
    void DefineMembers(VNContext *pContext) override;
    // Any engine sprite.
    bool IsNativeOfClass(NSLObject *pObject) override;

    // The check of this of every Sprite native: null (or a reference to
    // null) raises the NullPointerException "null ポインタから Sprite メソッ
    // ドを呼び出しています", anything not holding an engine sprite "this が
    // Sprite ではありません"; null then.
    static KovaraGL::KGLSprite *GetThisSprite(VNContext *pContext, VNObject *pThis);
    // The engine sprite an argument holds, or null; raises nothing.
    static KovaraGL::KGLSprite *GetSpriteAt(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex);

    // New script structures with their members set; null when the class
    // cannot be made.
    static VNObject *NewRectObject(VNContext *pContext, int32_t x, int32_t y, int32_t w, int32_t h);
    static VNObject *NewVector2DObject(VNContext *pContext, double x, double y);

    // The fresh block: flags of the engine's default, zoom 1, cross 90.
    static KovaraGL::KGLSprite::Parameter FreshParameter();
    // The sprite's block and its vertices, copied under the sprite lock.
    static void CopyParameter(KovaraGL::KGLSprite *pSprite, ParameterCopy &copy);
    // A new Sprite.Parameter holding the block (vertices copied into a new
    // Vector2D array); null when the object cannot be made.
    static VNObject *NewParameterObject(VNContext *pContext, const KovaraGL::KGLSprite::Parameter &param);
    // A script Sprite.Parameter read into a fresh block, the vertices into
    // the copy's own storage.
    static void ReadParameterObject(VNContext *pContext, VNObject *pObject, ParameterCopy &copy);
};

VNClass *MakeSpriteClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

// The base of the native classes over engine sprites of one kind: their
// Define makes the class Sprite (found by name) the base, so every Sprite
// method works on them, then defines their own members.
class NSL_EXPORT VNSpriteSubclass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSpriteSubclass)

public:
    VNSpriteSubclass(VNClass *pMetaclass, const wchar_t *pwszName);
    virtual ~VNSpriteSubclass();
    void Define(VNContext *pContext) override;
};

// The natives of the parameter, geometry, image, buffer, text, scroll and
// action methods, in the member table's order (vn_sprite_natives.cpp).
namespace SpriteNatives {

#define VN_SPRITE_NATIVE(name)                                                                                         \
    VNObject *name(VNContext *pContext, uint32_t nUser, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)

VN_SPRITE_NATIVE(GetUIFlag);
VN_SPRITE_NATIVE(ModifyUIFlag);
VN_SPRITE_NATIVE(GetClickableRect);
VN_SPRITE_NATIVE(SetClickableRect);
VN_SPRITE_NATIVE(GetParameter);
VN_SPRITE_NATIVE(GetPosition);
VN_SPRITE_NATIVE(GetCenterPosition);
VN_SPRITE_NATIVE(GetZoom);
VN_SPRITE_NATIVE(GetRotation);
VN_SPRITE_NATIVE(GetTransparency);
VN_SPRITE_NATIVE(GetFilterParameter);
VN_SPRITE_NATIVE(GetFilter2Parameter);
VN_SPRITE_NATIVE(IsVisible);
VN_SPRITE_NATIVE(GetPriority);
VN_SPRITE_NATIVE(GetID);
VN_SPRITE_NATIVE(GetRectangle);
VN_SPRITE_NATIVE(SetParameter);
VN_SPRITE_NATIVE(SetPosition);
VN_SPRITE_NATIVE(SetCenterPosition);
VN_SPRITE_NATIVE(SetZoom);
VN_SPRITE_NATIVE(SetRotation);
VN_SPRITE_NATIVE(SetTransparency);
VN_SPRITE_NATIVE(SetFilterParameter);
VN_SPRITE_NATIVE(SetFilter2Parameter);
VN_SPRITE_NATIVE(RegulateCenter);
VN_SPRITE_NATIVE(SetVisible);
VN_SPRITE_NATIVE(ChangePriority);
VN_SPRITE_NATIVE(SetID);
VN_SPRITE_NATIVE(PostUpdate);
VN_SPRITE_NATIVE(FreezeFrameUpdate);
VN_SPRITE_NATIVE(DefrostFrameUpdate);

VN_SPRITE_NATIVE(LoadImage);
VN_SPRITE_NATIVE(AttachAnimation);
VN_SPRITE_NATIVE(BeginAnimation);
VN_SPRITE_NATIVE(SetLoopAnimation);
VN_SPRITE_NATIVE(GetImageSize);
VN_SPRITE_NATIVE(CreateBuffer);
VN_SPRITE_NATIVE(ReleaseBuffer);
VN_SPRITE_NATIVE(IsBuffered);
VN_SPRITE_NATIVE(SetFillBackColor);
VN_SPRITE_NATIVE(GetText);
VN_SPRITE_NATIVE(SetText);
VN_SPRITE_NATIVE(SetTextFont);
VN_SPRITE_NATIVE(IsEnabled);
VN_SPRITE_NATIVE(SetEnable);
VN_SPRITE_NATIVE(GetScrollPos);
VN_SPRITE_NATIVE(SetScrollPos);
VN_SPRITE_NATIVE(GetScrollRange);
VN_SPRITE_NATIVE(SetScrollRange);
VN_SPRITE_NATIVE(GetScrollPageSize);
VN_SPRITE_NATIVE(SetScrollPageSize);
VN_SPRITE_NATIVE(IsButtonChecked);
VN_SPRITE_NATIVE(CheckButton);

VN_SPRITE_NATIVE(SetActionLinearTo);
VN_SPRITE_NATIVE(AddAction);
VN_SPRITE_NATIVE(FlushAction);
VN_SPRITE_NATIVE(IsAction);
VN_SPRITE_NATIVE(PauseAllAction);
VN_SPRITE_NATIVE(RestartAllAction);

#undef VN_SPRITE_NATIVE

} // namespace SpriteNatives

} // namespace Velnor
