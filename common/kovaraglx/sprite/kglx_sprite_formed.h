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

#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <cstdint>

namespace KovaraGL {

class KGLBasicFormParser;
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

} // namespace KovaraGL
