// CalvoriaGL::CGLGraphicsProcessor: the tag processor ("graphics") that puts
// a scenario's pictures on the screen.  It keeps numbered screens (layers
// hung below the program's parent sprite, one of them current), named layer
// styles from the scenario configuration and the 20 tags that make screens
// and layers, load images and movies into them, move them, give them filters
// and wait for their moves.  Layer tags address layers inside the current
// screen by dotted paths.
//
// The processor owns its screens; layers inside a screen belong to their
// parent sprites.  Screens are inserted, detached and written out under the
// parent sprite's lock, because the parent's tree is painted elsewhere.  The
// parent sprite outlives the processor, whose destruction detaches the
// screens still attached.
//
// Screen numbers come from scenarios and saves: numbers of maxScreens and
// above are ignored with a message, so no number can make the array grow
// without bound.  A saved screen whose text decodes to more than the
// saved-object cap is refused and its number left empty.
#pragma once

#include "common/calvoria/cgl_graphics_layer.h"
#include "common/calvoria/cgl_lumic_processor.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace KovaraGL {
class KGLSpriteDrawer;
} // namespace KovaraGL

namespace CalvoriaGL {

class NSL_EXPORT CGLGraphicsProcessor : public CGLLumicFuncProcessor
{
    NSL_DECLARE_DYNCREATE_CLASS(CGLGraphicsProcessor)

public:
    typedef CGLGraphicsLayer::LayerStyle LayerStyle;
    typedef CGLGraphicsLayer::LayerParam LayerParam;

    enum : uint32_t
    {
        tagCount = 20,
        maxScreens = 4096,
    };

    CGLGraphicsProcessor();
    virtual ~CGLGraphicsProcessor();
    static NSLObject *CreateObject();

    int SaveState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int OnRestored(CGLKernel *pKernel) override;
    void Configure(KSystem::KXMLDocument *pConfiguration) override;
    void OnFrame() override {}
    void ResetScenario() override;
    void ClearScene() override;

    // A layer of the named style (nType -1 keeps the style's type) with its
    // buffer.
    virtual CGLGraphicsLayer *CreateLayer(const wchar_t *pwszStyle, int32_t nType);
    // A movie sprite for "movie", a layer for anything else.
    virtual KovaraGL::KGLSprite *CreateSpriteOfClass(const wchar_t *pwszClass);
    // 0 loaded, 1 failed (reported), -1 for a class without content.
    virtual int LoadSpriteContent(KovaraGL::KGLSprite *pSprite, const wchar_t *pwszClass, CGLThread *pThread,
                                  CGLCode *pCode);
    virtual KovaraGL::KGLSprite *CreateSprite(const wchar_t *pwszClass, const LayerStyle &style, CGLThread *pThread,
                                              CGLCode *pCode);
    virtual void ApplyLayerParameters(KovaraGL::KGLSprite *pSprite, const LayerStyle &style, CGLThread *pThread,
                                      CGLCode *pCode);
    virtual void ReadLayerParam(LayerParam &param, const LayerStyle &style, CGLThread *pThread, CGLCode *pCode);
    virtual int32_t GetLayerType(CGLCode *pCode, int32_t nDefault);
    virtual KovaraGL::KGLSpriteDrawer *CreateFilter(const wchar_t *pwszName, CGLThread *pThread, CGLCode *pCode);
    virtual int OperateSprite(KovaraGL::KGLSprite *pSprite, const wchar_t *pwszOperation, CGLThread *pThread,
                              CGLCode *pCode);

    void SetDisplayTarget(CGLBufferProvider *pProvider, KovaraGL::KGLSprite *pParent, int32_t nBasePriority);
    LayerStyle GetStyle(const wchar_t *pwszName, int32_t nType) const;
    const LayerStyle *FindStyle(const wchar_t *pwszName) const;
    // Both take the sprite over (deleted when the number is refused).
    void SetScreen(uint32_t nScreen, CGLGraphicsLayer *pScreen);
    void DeleteScreen(uint32_t nScreen);
    void CreateScreen(uint32_t nScreen, int32_t nPriority, bool bVisible, const wchar_t *pwszStyle, int32_t nType);
    void CloneScreen(uint32_t nScreen, uint32_t nSource, int32_t nPriority);
    void SetScreenPriority(uint32_t nScreen, int32_t nPriority);
    void SetScreenVisible(uint32_t nScreen, bool bVisible);
    void SelectScreen(uint32_t nScreen);
    void SwapScreens(uint32_t nScreen, uint32_t nOther);
    // The screen of the number, or null.
    CGLGraphicsLayer *GetScreen(uint32_t nScreen) const;
    uint32_t GetScreenCount() const { return (uint32_t)m_arrayScreens.size(); }
    CGLGraphicsLayer *GetCurrentScreen() const { return m_pCurrentScreen; }
    KovaraGL::KGLSprite *FindSprite(const wchar_t *pwszPath);
    CGLGraphicsLayer *FindLayer(const wchar_t *pwszPath);
    // The tag's target in the current screen ("layer", the screen itself
    // without one); null without a current screen or when not found.
    KovaraGL::KGLSprite *FindTargetSprite(CGLThread *pThread, CGLCode *pCode);
    bool IsScreen(const KovaraGL::KGLSprite *pSprite) const;
    // The kernel's error output (nothing without a kernel).
    void Report(const wchar_t *pwszMessage);

    // The records in the order they are pushed ("screen_init" first).
    static CGLTagRecord s_aTagRecords[tagCount];
    static CGLTagRecord *s_pTagList;

    CGLBufferProvider *m_pBufferProvider;
    KovaraGL::KGLSprite *m_pParentSprite;
    int32_t m_nBasePriority;
    LayerStyle m_styleDefault;
    // Sorted by name (UTF-16 units compared as unsigned numbers).
    std::vector<std::pair<KSystem::KString, LayerStyle>> m_tableStyles;
    uint8_t m_fInitScreen;
    int32_t m_iInitScreen;
    LayerStyle m_styleInitScreen;
    std::vector<std::unique_ptr<CGLGraphicsLayer>> m_arrayScreens;
    CGLGraphicsLayer *m_pCurrentScreen;
    // The most bytes a saved screen's text may decode to.
    uint32_t m_nMaxScreenBytes;

protected:
    // Whether the number may index a screen (a message when not).
    bool AcceptsScreen(uint32_t nScreen);
    void GrowScreens(uint32_t nScreen);
    void StoreStyle(const wchar_t *pwszName, const LayerStyle &style);
};

} // namespace CalvoriaGL
