// KovaraGL::KGLSpriteFormed: the sprite that hosts a screen built from a
// description, either a skin page (its items are child sprites) or a basic
// form (its items are drawn and hit-tested by the form).
//
// With a form the sprite advances it every frame, collects its image draws
// into a draw list painted after the children (so form items lie in front
// of child sprites), routes the pointer to the item under it, and answers
// the by-ID operations for form items first and for child sprites beside
// them.  It keeps the skin manager or the basic-form parser that built it,
// so that images can be changed by name later.  Only the skin link is saved
// (by the name the current saving mapper gives the skin); the form, the
// parser and the draw list are rebuilt by whoever builds the screen.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"

#include <cstdint>

namespace KovaraGL {

class KGLImage;
class KGLSkinManager;

class NSL_EXPORT KGLSpriteFormed : public KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteFormed)

public:
    KGLSpriteFormed();
    // Copies the sprite and the skin link; no parser and no form.
    KGLSpriteFormed(const KGLSpriteFormed &sprite);
    KGLSpriteFormed &operator=(const KGLSpriteFormed &) = delete;
    virtual ~KGLSpriteFormed();

    KGLObject *Duplicate() override;
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // Links --------------------------------------------------------------------
    void SetSkinManager(KGLSkinManager *pSkin);
    KGLSkinManager *GetSkinManager() const;
    void SetParser(KGLBasicFormParser *pParser);
    KGLBasicFormParser *GetParser() const;
    // Deletes the form held so far and takes the new one (or none); the
    // sprite becomes its host and its centre the negated top-left corner of
    // the form's rectangle.
    void SetForm(KGLBasicForm *pForm);
    KGLBasicForm *GetForm() const { return m_pForm; }
    // Releases the skin, detaches every child, releases the parser and
    // deletes the form.
    void Reset();
    // The form's draws into the list; nothing without a form.
    virtual void CollectFormDrawImages(KGLDrawImageParamList &list);
    KGLDrawImageParamList &GetDrawList() { return m_drawList; }

    // The bounding rectangle of a form item in the sprite's coordinates:
    // its corners through its own transformation and those of the sub-form
    // items above it, widened by one on every side.
    static KGLSpriteRect ItemBoundingRect(KGLBasicForm::Item *pItem);

    // Frame, drawing and geometry ---------------------------------------------------
    void UpdateFrame(uint32_t nElapsed) override;
    void PostUpdateFrame() override;
    void InvalidateRect(const KGLSpriteRect *pRect) override;
    void PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView) override;
    void CollectChildDrawImageParams(KGLDrawImageParamList *pList, View3D *pView, int nView) override;
    bool GetSpriteRect(KGLSpriteRect *pRect) override;
    bool IsHitPoint(double x, double y) override;

    // By ID: a form item answers first -----------------------------------------------
    bool IsSpriteVisible(const wchar_t *pwszID) override;
    void SetSpriteVisible(const wchar_t *pwszID, bool bVisible) override;
    int32_t GetSpriteTransparency(const wchar_t *pwszID) override;
    void SetSpriteTransparency(const wchar_t *pwszID, int32_t nTransparency) override;
    void GetSpriteRectangle(const wchar_t *pwszID, KGLSpriteRect *pRect) override;
    KSystem::KString GetSpriteText(const wchar_t *pwszID) override;
    void SetSpriteText(const wchar_t *pwszID, const wchar_t *pwszText) override;
    void SetSpriteTextFont(const wchar_t *pwszID, const wchar_t *pwszFace, int32_t nSize) override;
    void SetSpriteImage(const wchar_t *pwszID, const wchar_t *pwszImageName) override;
    bool IsSpriteEnabled(const wchar_t *pwszID) override;
    void SetSpriteEnable(const wchar_t *pwszID, bool bEnable) override;
    int32_t GetSpriteScrollPos(const wchar_t *pwszID, int nDir) override;
    void SetSpriteScrollPos(const wchar_t *pwszID, int32_t nPos, int nDir) override;
    int32_t GetSpriteScrollRange(const wchar_t *pwszID, int nDir) override;
    void SetSpriteScrollRange(const wchar_t *pwszID, int32_t nRange, int nDir) override;
    bool IsSpriteButtonChecked(const wchar_t *pwszID) override;
    void CheckSpriteButton(const wchar_t *pwszID, bool bCheck) override;

    // Pointer ------------------------------------------------------------------------
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnButtonUp(double x, double y, uint64_t nFlags) override;

    static NSLObject *CreateObject();

protected:
    KGLBasicForm::Item *FindFormItem(const wchar_t *pwszID);

    KSystem::KSmartReference<KGLSkinManager> m_refSkin;
    KSystem::KSmartReference<KGLBasicFormParser> m_refParser;
    KGLBasicForm *m_pForm;
    uint8_t m_bOwnForm;
    KGLDrawImageParamList m_drawList;
};

// A formed sprite that builds its own form: a window frame stretched from an
// image set around a client area, with a caption rendered as text.  The
// client area is a sub-form item or a hosted formed sprite inside the inner
// margins, each made on first request.  The frame style is independent of
// the frame: changing it rebuilds nothing.  Duplicate is the formed
// sprite's and gives a formed sprite without frame.
class NSL_EXPORT KGLSpriteFormFramed : public KGLSpriteFormed
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteFormFramed)

public:
    struct Margins
    {
        int32_t left;
        int32_t top;
        int32_t right;
        int32_t bottom;
    };
    struct FrameStyle
    {
        KGLSpriteTextStyle textStyle;
        KGLBasicFormParser::ImageSet *pImageSet;
        Margins inner;
        Margins back;
        // The fourth is kept at 0.
        Margins caption;

        FrameStyle() : pImageSet(nullptr), inner{0, 0, 0, 0}, back{0, 0, 0, 0}, caption{0, 0, 0, 0} {}
    };
    // The texts a read style points at.
    struct FaceTexts
    {
        KSystem::KString strFace;
        KSystem::KString strRubyFace;
        KSystem::KString strProhibition;
    };

    KGLSpriteFormFramed();
    // Copies the formed part and the style; a source with a frame gets one
    // built with its caption, client size and buffering.
    KGLSpriteFormFramed(const KGLSpriteFormFramed &sprite);
    KGLSpriteFormFramed &operator=(const KGLSpriteFormFramed &) = delete;
    virtual ~KGLSpriteFormFramed();

    static void ReadFrameStyle(KGLBasicFormParser *pParser, FrameStyle &style, FaceTexts &texts,
                               KSystem::KXMLDocument &element);
    void SetFrameStyleByName(KGLBasicFormParser *pParser, const wchar_t *pwszStyle);
    void SetFrameStyle(const FrameStyle &style);
    const FrameStyle &GetFrameStyle() const { return m_style; }

    int CreateFrame(const wchar_t *pwszCaption, const KGLSize &sizeClient, bool bBuffered);
    int DestroyFrame();
    KGLBasicForm::StretchFrame *GetFrameItem() const { return m_pFrameItem; }
    // 1 without a frame.
    int SetClientSize(const KGLSize &sizeClient);
    const KGLSize &GetClientSize() const { return m_sizeClient; }
    const KGLSize &GetFrameSize() const { return m_sizeFrame; }
    // The client sub-form item's child form (made on first call; the child
    // form stays null until one is given to the item).
    KGLBasicForm *GetClientForm();
    KGLBasicForm::SubForm *GetClientFormItem() const { return m_pClientFormItem; }
    // The hosted client formed sprite (made on first call).
    KGLSpriteFormed *GetClientSprite();
    void SetCaption(const wchar_t *pwszCaption);
    const KSystem::KString &GetCaption() const { return m_strCaption; }
    KGLImage *GetCaptionImage() const { return m_pCaptionImage; }
    const KGLPoint &GetCaptionOffset() const { return m_ptCaption; }

    void PostUpdateFrame() override;

    static NSLObject *CreateObject();

protected:
    void StoreStyle(const FrameStyle &style, const FaceTexts *pTexts);
    void UpdateCaptionImage();
    void DeleteCaptionImage();

    FaceTexts m_texts;
    FrameStyle m_style;
    KGLSize m_sizeFrame;
    KGLSize m_sizeClient;
    bool m_bBuffered;
    KSystem::KString m_strCaption;
    KGLImage *m_pCaptionImage;
    uint8_t m_bOwnCaptionImage;
    KGLPoint m_ptCaption;
    KGLBasicForm::StretchFrame *m_pFrameItem;
    KGLBasicForm::SubForm *m_pClientFormItem;
    KGLBasicForm::Sprite *m_pClientSpriteItem;
};

} // namespace KovaraGL
