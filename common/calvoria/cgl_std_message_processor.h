// CalvoriaGL::CGLStdMessageProcessor: the message processor the system
// creates by class name, over a message window, a selector and toggles
// built from sprites and form items that the host has laid out.
//
// The host hands the processor its elements through configuration records
// (StdMessageConfig for a window, the empty name for the default window;
// StdSelectorConfig for the choices, built from skins of its skin manager)
// and installs the toggles (auto, skip, fast skip, scene skip, key skip and
// the click).  Windows are made on demand per id from their configuration
// and cached; an id without a configuration gives no window.
//
// StdMessage shows and hides the window body by fading or moving it,
// cross-fades face pictures (at most two face sprites at a time), shows the
// speaker's name plate and adds text to a message sprite that shows it
// letter by letter.  StdSelector lays out its choices from skins and moves
// them in one after the other.
#pragma once

#include "common/calvoria/cgl_message_processor.h"
#include "common/calvoria/cgl_ui_toggle.h"
#include "common/kovara/ksys_performance_timer.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace KovaraGL {
class KGLSkinManager;
class KGLSpriteFormed;
class KGLSpriteMessage;
class KGLVirtualInput;
} // namespace KovaraGL

namespace CalvoriaGL {

class NSL_EXPORT CGLStdMessageProcessor : public CGLMessageProcessor, public CGLStdMessageToggles
{
    NSL_DECLARE_DYNCREATE_CLASS(CGLStdMessageProcessor)

public:
    // Element numbers of a window configuration.
    enum : int
    {
        elementBody = 0,
        elementText = 1,
        elementName = 2,
        elementNamePlate = 3,
        elementClickWait = 4,
        elementSkipping = 5,
        elementAuto = 6,
        elementCount = 7,
    };
    enum : int64_t
    {
        // The longest auto wait a window answers.
        maxAutoWaitTime = 600000,
    };

    struct Layout
    {
        double x = 0, y = 0;
        double zoomX = 1, zoomY = 1;
        int32_t nTransparency = 0;
    };

    class NSL_EXPORT StdMessageConfig
    {
    public:
        StdMessageConfig();
        virtual ~StdMessageConfig();
        StdMessageConfig(const StdMessageConfig &) = default;
        StdMessageConfig &operator=(const StdMessageConfig &) = default;

        // ((letters + 5) * m_nAutoSpeed * 100 >> 8) + 500 ms, worked out in
        // 64 bits and held to maxAutoWaitTime, so a large speed or text
        // never wraps into an immediate advance.
        virtual int64_t GetAutoWaitTime(int64_t nLetters);

        void SetElement(int nNumber, KSystem::KObject *pObject);
        void SetFacePlacement(int32_t x, int32_t y, int32_t nPriority, int32_t nFadeTime);
        void SetAutoSpeed(int32_t nSpeed) { m_nAutoSpeed = nSpeed; }
        void SetMoveLayouts(const Layout &hidden, const Layout &shown);

        KSystem::KSyncReference m_refElements[elementCount];
        int32_t m_nFaceX;
        int32_t m_nFaceY;
        int32_t m_nFacePriority;
        int32_t m_nFaceFadeTime;
        int32_t m_nAutoSpeed;
        uint8_t m_bMoveWindow;
        Layout m_layoutHidden;
        Layout m_layoutShown;
    };

    struct NSL_EXPORT StdSelectorConfig
    {
        void SetSkinManager(KovaraGL::KGLSkinManager *pSkins) { m_pSkinManager = pSkins; }
        void SetParent(KovaraGL::KGLSprite *pParent, int32_t nPriority);
        // A null read-item skin takes the item skin.
        void SetItemForms(const wchar_t *pwszItemSkin, const wchar_t *pwszReadItemSkin, const wchar_t *pwszTextId,
                          const wchar_t *pwszButtonId, int32_t nOffsetX, int32_t nOffsetY, int32_t nPerCountX,
                          int32_t nPerCountY, int32_t nPerIndexX, int32_t nPerIndexY);
        void SetTimes(int32_t nMoveTime, int32_t nInterval);
        void SetMoveOffsets(int32_t nAppearX, int32_t nAppearY, int32_t nDisappearX, int32_t nDisappearY);

        KovaraGL::KGLSkinManager *m_pSkinManager = nullptr;
        KovaraGL::KGLSprite *m_pParent = nullptr;
        int32_t m_nPriority = 0;
        KSystem::KString m_strItemSkin;
        KSystem::KString m_strReadItemSkin;
        KSystem::KString m_strTextId;
        KSystem::KString m_strButtonId;
        int32_t m_nOffsetX = 0, m_nOffsetY = 0;
        int32_t m_nPerCountX = 0, m_nPerCountY = 0;
        int32_t m_nPerIndexX = 0, m_nPerIndexY = 0;
        int32_t m_nMoveTime = 300;
        int32_t m_nInterval = 100;
        int32_t m_nAppearX = 0, m_nAppearY = 0;
        int32_t m_nDisappearX = 0, m_nDisappearY = 0;
    };

    class NSL_EXPORT StdSelector : public CGLMessageProcessor::UISelector, public StdSelectorConfig
    {
        NSL_DECLARE_RUNTIME_CLASS(StdSelector)

    public:
        enum : int32_t
        {
            stateIdle = 0,
            stateOpening = 1,
            stateClosing = 2,
            stateOpen = 3,
        };

        explicit StdSelector(const StdSelectorConfig &config);
        virtual ~StdSelector();
        void ClearItems() override;
        void AddItem(const wchar_t *pwszText, int32_t nValue, bool bHistory, KSystem::KXMLDocument *pElement) override;
        void Open() override;
        void Close() override;
        void Update() override;
        bool IsBusy() override;
        void SetTimer(int64_t, int64_t) override {}
        bool GetSelection(int32_t &nValue) override;
        // Where a choice starts its move from, relative to its place.
        virtual std::pair<int32_t, int32_t> GetItemOffset(bool bClosing);

        std::vector<std::unique_ptr<KovaraGL::KGLSpriteFormed>> m_arrayItems;
        std::vector<std::pair<double, double>> m_arrayBase;
        std::vector<int32_t> m_arrayValues;
        int32_t m_nState;
        int32_t m_nNext;
        uint8_t m_bSelected;
        int32_t m_nSelected;
        KSystem::KPerformanceTimer m_timer;
    };

    class NSL_EXPORT StdMessage : public CGLMessageProcessor::UIMessage, public StdMessageConfig
    {
        NSL_DECLARE_RUNTIME_CLASS(StdMessage)

    public:
        StdMessage(CGLStdMessageProcessor *pProcessor, const StdMessageConfig &config);
        virtual ~StdMessage();

        void Update() override;
        bool IsWindowVisible() override;
        void ShowWindow(bool bShow, int64_t nTime) override;
        bool IsWindowMoving() override;
        void FinishWindowMove() override;
        void SetCharacter(CharacterDefinition *pCharacter, bool bAlreadyRead) override
        {
            m_pCharacter = pCharacter;
            m_bRead = bAlreadyRead ? 1 : 0;
        }
        void SetFace(const wchar_t *pwszPath) override;
        void SetName(const wchar_t *pwszName) override;
        void AddText(const wchar_t *pwszText) override;
        bool IsTextDisplaying() override;
        int64_t GetAutoWaitTime() override { return StdMessageConfig::GetAutoWaitTime(m_nLastLetters); }
        void CompleteText() override;
        KSystem::KString GetText() override;
        void ClearFace() override { SetFace(nullptr); }
        void ClearName() override;
        void ClearText(int64_t nTime) override;
        bool IsTextClearing() override;
        void SetIndicator(int nState) override;
        int GetIndicator() override { return m_nIndicator; }
        bool IsToggleOn(int index) override;
        void SetToggle(int index, bool bOn) override;
        void EnableToggle(int index, bool bEnable) override;
        UISelector *GetSelector() override;
        void ReleaseSelector(UISelector *pSelector) override;

        KovaraGL::KGLSprite *SpriteElement(int nNumber) const;
        KovaraGL::KGLBasicForm::Item *ItemElement(int nNumber) const;
        void SetElementVisible(int nNumber, bool bVisible);

        CGLStdMessageProcessor *m_pProcessor;
        std::unique_ptr<StdSelector> m_pSelector;
        uint8_t m_bShown;
        KSystem::KString m_strFace;
        KSystem::KString m_strOldFace;
        std::unique_ptr<KovaraGL::KGLSprite> m_pFace;
        std::unique_ptr<KovaraGL::KGLSprite> m_pOldFace;
        int32_t m_nIndicator;
        CharacterDefinition *m_pCharacter;
        uint8_t m_bRead;
        int32_t m_nLastLetters;
        KSystem::KString m_strText;
        uint8_t m_bTextClearing;

    protected:
        KovaraGL::KGLSpriteMessage *TextSprite() const;
        // The body to the layout over the time (0: at once).
        void MoveBody(const Layout &layout, int64_t nTime);
        void FadeBody(int32_t nTransparency, int64_t nTime);
        // Detached from the body and deleted.
        void DropFace(std::unique_ptr<KovaraGL::KGLSprite> &pFace);
    };

    CGLStdMessageProcessor();
    virtual ~CGLStdMessageProcessor();
    static NSLObject *CreateObject();

    UIMessage *GetMessageWindow(const wchar_t *pwszId) override { return GetCachedWindow(pwszId); }
    bool IsClickOn(int index) override;
    void ResetClick(int index) override;

    virtual void SetToggleOn(int index, bool bOn);
    virtual bool GetToggleOn(int index);
    virtual void EnableToggleOn(int index, bool bEnable);
    virtual StdMessage *GetCachedWindow(const wchar_t *pwszId);
    virtual void RemoveCachedWindow(const wchar_t *pwszId);
    virtual void RemoveAllCachedWindows();
    virtual StdMessage *CreateMessageWindow(const wchar_t *pwszId);
    virtual StdSelector *CreateSelector();

    // Host set-up: owned toggles at their numbers (a toggle already there
    // is deleted).
    void InstallToggle(int index, UIToggle *pToggle);
    void InstallClickToggle(int index, UIToggle *pToggle);
    void InstallToggleSprite(int index, KovaraGL::KGLSprite *pSprite);
    void InstallToggleFormButton(int index, KovaraGL::KGLBasicForm::Button *pButton);
    void InstallToggleKey(int index, KovaraGL::KGLVirtualInput *pInput, uint32_t nButton, uint32_t nDevice);
    void InstallClickToggleKey(int index, KovaraGL::KGLVirtualInput *pInput, uint32_t nButton, uint32_t nDevice);
    // Null or empty name: the default window's configuration.
    void SetMessageConfig(const wchar_t *pwszName, const StdMessageConfig &config);
    void SetDefaultMessageConfig(const StdMessageConfig &config) { m_cfgMessage = config; }
    void SetSelectorConfig(const StdSelectorConfig &config) { m_cfgSelector = config; }

    // Sorted by id (UTF-16 units as unsigned numbers).
    std::vector<std::pair<KSystem::KString, std::unique_ptr<StdMessage>>> m_mapWindows;
    std::vector<std::unique_ptr<UIToggle>> m_arrayToggles;
    std::vector<std::unique_ptr<UIToggle>> m_arrayClickToggles;
    StdSelectorConfig m_cfgSelector;
    StdMessageConfig m_cfgMessage;
    std::vector<std::pair<KSystem::KString, std::unique_ptr<StdMessageConfig>>> m_mapMessageConfigs;

protected:
    UIToggle *ToggleAt(int index) const;
};

} // namespace CalvoriaGL
