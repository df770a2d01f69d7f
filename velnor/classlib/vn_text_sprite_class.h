// The native class TextSprite over the engine's text sprites
// (KovaraGL::KGLSpriteText), its plain nested class TextSprite.TextStyle
// (box alignment, FontStyle, LetteringContext, LetteringDecoration), and the
// conversions between such objects and the engine's text style that the
// button and message sprite classes share.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"
#include "velnor/classlib/vn_sprite_class.h"

namespace Velnor {

class NSL_EXPORT VNTextSpriteClass : public VNSpriteSubclass
{
    NSL_DECLARE_RUNTIME_CLASS(VNTextSpriteClass)

public:
    // TextSprite.TextStyle: a plain record class whose template holds
    // boxAlign 0 and a new FontStyle, LetteringContext and
    // LetteringDecoration.
    class NSL_EXPORT TextStyleClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(TextStyleClass)

    public:
        explicit TextStyleClass(VNClass *pMetaclass);
        virtual ~TextStyleClass();
        void DefineMembers(VNContext *pContext) override;
    };

    // The texts a read style points at; they must outlive the style's use.
    struct TextStyleTexts
    {
        KSystem::KString m_strFace;
        KSystem::KString m_strProhibition;
    };

    explicit VNTextSpriteClass(VNClass *pMetaclass);
    virtual ~VNTextSpriteClass();

    // TextStyle, the constants, the template, "<init>", then the methods.
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;

    // A new TextSprite.TextStyle (constructed with no arguments) holding
    // the style; null when the class or the instance cannot be had.
    static VNObject *NewTextStyleObject(VNContext *pContext, const KovaraGL::KGLTextStyle &style);
    // The style into an existing object: boxAlign, then font, context and
    // decoration for those members the object has.
    static void WriteTextStyleObject(VNContext *pContext, VNObject *pObject, const KovaraGL::KGLTextStyle &style);
    // The object's members into the style; missing members keep the
    // style's values.  The face and prohibition texts go into texts, to
    // which the style then points.
    static void ReadTextStyleObject(VNContext *pContext, VNObject *pObject, KovaraGL::KGLTextStyle &style,
                                    TextStyleTexts &texts);
};

VNClass *MakeTextSpriteClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
