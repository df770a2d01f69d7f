// CalvoriaGL::CGLMessageProcessor: what the reader sees and answers.
//
// Shows each message (text, speaker name, face) in a message window, waits
// for the reader (click, auto mode, skip toggles, time-out), keeps a message
// log, offers choice menus and stores the chosen value, and decides for
// every processor of the kernel whether a wait may be cut short and how long
// effects last while skipping.  The processor is abstract over the user
// interface: the window (UIMessage), its selector (UISelector), the toggles
// and the click are reached only through virtual operations; a derived class
// supplies GetMessageWindow, IsClickOn and ResetClick.
//
// Wait state lives in the thread's local storage under the tag's name, so a
// waiting message or menu survives saving and loading.  Read marks go
// through the kernel's variables processor, under the module's title.
//
// The message tags (19 records of the message list; the voice tags in
// cgl_message_voices.cpp, the skip tags in cgl_message_skip.cpp, the menu
// tags in cgl_message_selector.cpp) are pushed by the registration table.
//
// Voices (cgl_message_voices.cpp): a voice is an audio file played once,
// tagged with the character whose filters accept its file name, routed to
// that character's volume line and optionally accompanied by a marks file
// (".wmk") naming positions in the recording.  Voice players are owned by
// the processor's two voice arrays; callers and listeners hold Voice
// handles, which read as empty once their player is deleted.
#pragma once

#include "common/calvoria/cgl_lumic_processor.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_usage_matcher.h"
#include "common/kovara/ksys_xml_document.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace KSystem {
class KCriticalSection;
} // namespace KSystem

namespace KovaraGL {
class KGLAudioPlayer;
} // namespace KovaraGL

namespace CalvoriaGL {

class CGLVariablesProcessor;

class NSL_EXPORT CGLMessageProcessor : public CGLLumicFuncProcessor
{
    NSL_DECLARE_RUNTIME_CLASS(CGLMessageProcessor)

public:
    enum : uint32_t
    {
        tagCount = 19,
    };
    // PlayVoice flags: made but silent until StartVoice.
    enum : int32_t
    {
        voiceDeferredStart = 0x10,
    };
    // Toggle indexes of the window.
    enum : int
    {
        toggleAuto = 0,
        toggleSkip = 1,
        toggleFastSkip = 2,
        toggleSceneSkip = 3,
        toggleKeySkip = 4,
    };
    // Option bits.
    enum : uint32_t
    {
        optionStopSkipNoRead = 0x1,
        optionStopFastSkipNoRead = 0x100,
        optionSaveInLog = 0x1000,
        optionNoSaveInSkip = 0x2000,
        optionNoSaveInFastSkip = 0x4000,
        optionClickCancelAuto = 0x10000,
        optionClickCancelSkip = 0x20000,
        optionClickCancelFastSkip = 0x40000,
        optionDefault = 0x71E1E,
    };

    struct CharacterDefinition
    {
        int32_t m_nIndex = 0;
        KSystem::KString m_strId;
        KSystem::KString m_strName;
        // (language number, name) sorted by number: 0 "name_jp", 1 "name_en".
        std::vector<std::pair<int32_t, KSystem::KString>> m_mapNames;
        KSystem::KString m_strFaceLead;
        KSystem::KString m_strBsLead;
        KSystem::KString m_strVoiceLead;
        std::vector<std::unique_ptr<KSystem::KUsageMatcher>> m_arrayBsFilters;
        std::vector<std::unique_ptr<KSystem::KUsageMatcher>> m_arrayVoiceFilters;
        std::vector<std::unique_ptr<KSystem::KUsageMatcher>> m_arrayVoiceExceptions;
        int32_t m_nVolumeLine = 0;
        uint32_t m_nTextColor = 0xFFFFFFFFu;
        uint32_t m_nBorderColor = 0xFF000000u;
        uint32_t m_nShadowColor = 0x80000000u;

        // The name of the language number, or null.
        const KSystem::KString *FindName(int32_t nLanguage) const;
    };

    struct LogEntry
    {
        CharacterDefinition *m_pCharacter = nullptr;
        KSystem::KString m_strFace;
        KSystem::KString m_strName;
        KSystem::KString m_strText;
        std::vector<KSystem::KString> m_arrayVoicePaths;
        std::unique_ptr<KSystem::KXMLDocument> m_pSave;
    };

    struct MenuItem
    {
        KSystem::KString m_strText;
        KSystem::KString m_strJump;
        int32_t m_nValue = 0;
        int32_t m_nMsgIndex = 0;
        uint8_t m_bHistory = 0;
        KSystem::KXMLDocument m_xmlElement;
    };

    // The named positions of a recording, sorted by name (UTF-16 units
    // compared as unsigned numbers, a prefix first); equal names may
    // coexist and a lookup finds one of them.
    class NSL_EXPORT VoiceMarks
    {
    public:
        enum : uint32_t
        {
            maxMarks = 65536,
            maxNameLength = 32767,
        };
        struct Entry
        {
            KSystem::KString m_strName;
            int64_t m_nPos = 0;
            int64_t m_nLength = 0;
        };

        void Add(const wchar_t *pwszName, int64_t nPos, int64_t nLength);
        // The entry of the name, or null.
        const Entry *Find(const wchar_t *pwszName) const;
        // The "mark" children of the "marks" element (cut after maxMarks,
        // names above maxNameLength units left out; the reporter, when not
        // null, hears about both).
        void Read(KSystem::KXMLDocument *pMarks, CGLLumicProcessor *pReporter);
        uint32_t GetCount() const { return (uint32_t)m_arrayEntries.size(); }

        std::vector<std::unique_ptr<Entry>> m_arrayEntries;

    private:
        size_t LowerBound(const wchar_t *pwszName) const;
    };

    class NSL_EXPORT VoicePlayer : public KSystem::KObject
    {
        NSL_DECLARE_RUNTIME_CLASS(VoicePlayer)

    public:
        VoicePlayer();
        // Deletes the marks and the audio player (which stops its sound).
        virtual ~VoicePlayer();
        VoicePlayer(const VoicePlayer &) = delete;
        VoicePlayer &operator=(const VoicePlayer &) = delete;

        KovaraGL::KGLAudioPlayer *GetAudioPlayer() const { return m_pAudioPlayer; }
        const KSystem::KString &GetPath() const { return m_strPath; }
        CharacterDefinition *GetCharacter() const { return m_pCharacter; }
        int32_t GetFlags() const { return m_nFlags; }
        VoiceMarks *GetMarks() const { return m_pMarks; }
        const VoiceMarks::Entry *FindMark(const wchar_t *pwszName) const;
        // Deletes the previous audio player and owns the new one.
        void SetAudioPlayer(KovaraGL::KGLAudioPlayer *pPlayer);
        // Owns the marks from then on.
        void SetMarks(VoiceMarks *pMarks);

        uint8_t m_bStarted;
        KovaraGL::KGLAudioPlayer *m_pAudioPlayer;
        uint8_t m_bOwnAudioPlayer;
        KSystem::KString m_strPath;
        CharacterDefinition *m_pCharacter;
        VoiceMarks *m_pMarks;
        uint8_t m_bOwnMarks;
        int32_t m_nFlags;
    };

    // The handle to a voice player; it does not own it, and every accessor
    // tolerates a handle that refers to nothing.
    class NSL_EXPORT Voice : public KSystem::KSmartReference<VoicePlayer>
    {
    public:
        Voice() {}
        explicit Voice(VoicePlayer *pPlayer) : KSystem::KSmartReference<VoicePlayer>(pPlayer) {}
        Voice(const Voice &voice) : KSystem::KSmartReference<VoicePlayer>(voice) {}
        Voice &operator=(const Voice &voice)
        {
            KSystem::KSmartReference<VoicePlayer>::operator=(voice);
            return *this;
        }
        Voice &operator=(VoicePlayer *pPlayer)
        {
            KSystem::KSmartReference<VoicePlayer>::operator=(pPlayer);
            return *this;
        }

        bool IsPlaying() const;
        // 1 without a player, so that callers may divide by it.
        uint32_t GetSampleFrequency() const;
        int64_t GetPosition() const;
        KovaraGL::KGLAudioPlayer *GetAudioPlayer() const;
        CharacterDefinition *GetCharacter() const;
        int32_t GetFlags() const;
        const VoiceMarks::Entry *FindMark(const wchar_t *pwszName) const;
    };

    // Voice events for any processor of the kernel that derives from it
    // (found by the kind test, reached through the cast).
    class NSL_EXPORT VoiceListener : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(VoiceListener)

    public:
        virtual ~VoiceListener();
        // Made, before it starts.
        virtual void OnVoiceCreated(Voice &voice) = 0;
        // The two channel volumes are about to be set.
        virtual void OnVoiceVolume(Voice &voice, float *pVolumes) = 0;
        virtual void OnVoiceStarted(Voice &voice) = 0;
        // About to be stopped at once and deleted, or its fade has ended.
        virtual void OnVoiceStopping(Voice &voice) = 0;
    };

    class NSL_EXPORT UISelector : public KSystem::KObject
    {
        NSL_DECLARE_RUNTIME_CLASS(UISelector)

    public:
        virtual ~UISelector();
        virtual void ClearItems() = 0;
        virtual void AddItem(const wchar_t *pwszText, int32_t nValue, bool bHistory,
                             KSystem::KXMLDocument *pElement) = 0;
        virtual void Open() = 0;
        virtual void Close() = 0;
        virtual void Update() = 0;
        virtual bool IsBusy() = 0;
        virtual void SetTimer(int64_t nElapsed, int64_t nLimit) = 0;
        virtual bool GetSelection(int32_t &nValue) = 0;
    };

    class NSL_EXPORT UIMessage : public KSystem::KObject
    {
        NSL_DECLARE_RUNTIME_CLASS(UIMessage)

    public:
        virtual ~UIMessage();
        virtual void Update() = 0;
        virtual bool IsWindowVisible() = 0;
        virtual void ShowWindow(bool bShow, int64_t nTime) = 0;
        virtual bool IsWindowMoving() = 0;
        virtual void FinishWindowMove() = 0;
        virtual void SetCharacter(CharacterDefinition *pCharacter, bool bAlreadyRead) = 0;
        virtual void SetFace(const wchar_t *pwszPath) = 0;
        virtual void SetName(const wchar_t *pwszName) = 0;
        virtual void AddText(const wchar_t *pwszText) = 0;
        virtual bool IsTextDisplaying() = 0;
        virtual int64_t GetAutoWaitTime() = 0;
        virtual void CompleteText() = 0;
        virtual KSystem::KString GetText() = 0;
        virtual void ClearFace() = 0;
        virtual void ClearName() = 0;
        virtual void ClearText(int64_t nTime) = 0;
        virtual bool IsTextClearing() = 0;
        virtual void SetIndicator(int nState) = 0;
        virtual int GetIndicator() = 0;
        virtual bool IsToggleOn(int index) = 0;
        virtual void SetToggle(int index, bool bOn) = 0;
        virtual void EnableToggle(int index, bool bEnable) = 0;
        virtual UISelector *GetSelector() = 0;
        virtual void ReleaseSelector(UISelector *pSelector) = 0;
    };

    CGLMessageProcessor();
    virtual ~CGLMessageProcessor();

    int SaveState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int OnRestored(CGLKernel *pKernel) override;
    void Configure(KSystem::KXMLDocument *pConfiguration) override;
    void OnFrame() override;
    void ResetScenario() override;
    void CloseScene(int64_t nTime) override;
    void ClearScene() override;
    bool IsSkipRequested(int nKind) override;
    void OnWaitSkipped(int nKind) override;
    int64_t AdjustWaitTime(int64_t nTime, int nKind) override;

    // Voices (cgl_message_voices.cpp).  The handle refers to nothing when
    // the file cannot be opened.
    virtual void PlayVoice(Voice &voice, const wchar_t *pwszPath, int32_t nFlags);
    virtual void PlayVoices(const KSystem::KString *pPaths, uint32_t nCount, int32_t nFlags);
    virtual void StopAllVoices(int64_t nFadeTime);
    virtual bool IsVoicePlaying(Voice &voice);
    virtual bool IsAnyVoicePlaying();
    virtual bool IsVoiceMarkReached(const wchar_t *pwszMark);
    // 0 when set, 1 for a handle without a voice player or audio player.
    virtual int SetVoiceVolume(Voice &voice, double rVolume0, double rVolume1);
    virtual int StartVoice(Voice &voice);
    // 0 when the voice was among the playing voices, 1 otherwise.
    virtual int StopVoice(Voice &voice, int64_t nFadeTime);
    // Null when the audio file cannot be opened.
    virtual VoicePlayer *CreateVoicePlayer(const wchar_t *pwszPath, CharacterDefinition *pCharacter, int32_t nFlags);
    virtual void OnVoiceCreated(Voice &voice);
    virtual void OnVoiceVolume(Voice &voice, float *pVolumes);
    virtual void OnVoiceStarted(Voice &voice);
    virtual void OnVoiceStopping(Voice &voice);

    virtual UIMessage *GetMessageWindow(const wchar_t *pwszId) = 0;
    virtual uint32_t GetOptionFlags() { return m_nOptionFlags; }
    virtual bool IsClickOn(int index) = 0;
    virtual void ResetClick(int index) = 0;

    int DisplayMessage(CGLThread *pThread, CGLCode *pCode);
    int WaitMessage(CGLThread *pThread, CGLCode *pCode, KSystem::KXMLDocument *pState);
    void ClearMessage();
    void UpdateToggleEnables();
    bool IsSkipToggleOn();
    bool IsAutoToggleOn();
    bool IsWindowToggleOn(int index);
    void SetWindowShown(bool bShown);
    void SetFace(const wchar_t *pwszText);
    void SetName(const wchar_t *pwszText);
    void SetMessage(const wchar_t *pwszText);
    bool IsMessageRead(const wchar_t *pwszModule, int64_t nIndex);
    void MarkMessageRead(const wchar_t *pwszModule, int64_t nIndex);
    bool CheckMessageRead(const wchar_t *pwszModule, int64_t nIndex);
    CharacterDefinition *FindCharacterByVoiceFile(const wchar_t *pwszName);
    CharacterDefinition *FindCharacterByBsFile(const wchar_t *pwszName);
    // Called by OnFrame: fading voices whose fade or sound has ended are
    // deleted.
    void UpdateFadingVoices();
    // The volume line of the character's voices (the base line when the
    // sum would fall outside the audio library's lines).
    uint32_t GetVoiceLine(const CharacterDefinition *pCharacter) const;
    uint32_t GetVoiceCount();
    uint32_t GetFadingVoiceCount();
    CharacterDefinition *FindCharacterByIndex(int64_t n);
    CharacterDefinition *FindCharacterById(const wchar_t *pwszId);
    void ReadCharacterDefinitions(KSystem::KXMLDocument *pElement);
    void ReadMessageOptions(KSystem::KXMLDocument *pElement);
    void OpenSelector();
    UIMessage *GetWindow() const { return m_refWindow.Get(); }
    UISelector *GetOpenSelector() const { return m_refSelector.Get(); }
    // A copy of the log under its lock.
    uint32_t GetLogCount();

    // The records of the message list in the order they are pushed.
    static CGLTagRecord s_aTagRecords[tagCount];
    static CGLTagRecord *s_pTagList;
    // Kind and button names of the skip attributes.
    static const KSystem::KXMLDocument::EnumEntry s_kindNames[];
    static const KSystem::KXMLDocument::EnumEntry s_buttonNames[];

    // Handlers of the skip and menu tags.
    static int TagVoice(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagVoices(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagVoiceStop(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagVoiceSync(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagEnableSkip(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagDisableSkip(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagKeepSkip(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagSceneSkip(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagBeginSelector(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagAddMenuItem(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagEndSelector(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);

    std::vector<std::unique_ptr<CharacterDefinition>> m_arrayCharacters;
    uint32_t m_nOptionFlags;
    int32_t m_nSkipEffectSpeed;
    int32_t m_nWindowFadeTime;
    uint32_t m_nLogLimit;
    int32_t m_nBaseVoiceLine;
    KSystem::KCriticalSection *m_csVoices;
    std::vector<std::unique_ptr<VoicePlayer>> m_arrayVoices;
    std::vector<std::unique_ptr<VoicePlayer>> m_arrayFadingVoices;
    KSystem::KString m_strWindowId;
    KSystem::KSmartReference<UIMessage> m_refWindow;
    uint8_t m_bFaceClearPending;
    uint8_t m_bTextShown;
    uint32_t m_nDisableSkip;
    uint32_t m_nDisableClickSkip;
    uint32_t m_nKeepClickSkip;
    uint32_t m_nDisableButton;
    uint8_t m_bSceneSkip;
    int32_t m_nSceneSkipThread;
    KSystem::KString m_strSceneSkipLabel;
    uint8_t m_bWindowShown;
    KSystem::KString m_strFace;
    KSystem::KString m_strName;
    KSystem::KString m_strMessage;
    std::vector<std::unique_ptr<LogEntry>> m_arrayLog;
    uint8_t m_bSelecting;
    int32_t m_nSelectTimeout;
    KSystem::KString m_strSelectTarget;
    std::vector<std::unique_ptr<MenuItem>> m_arrayMenuItems;
    KSystem::KSmartReference<UISelector> m_refSelector;

protected:
    CGLVariablesProcessor *Variables();
    void ClearLog();
    // At most m_nLogLimit - 1 entries, the newest.
    void TrimLog();
    // Name, text and face emptied on the window and in the strings, the face
    // cleared at the next frame.
    void ClearShownMessage();
    void PerformSceneSkip();
    // The toggle is enabled by m_nDisableButton and on.
    bool IsButtonOn(int index);
    // Lines beyond the audio library's are refused with a message after
    // the configuration was read.
    void CheckVoiceLines();
    // The kernel's processors that are voice listeners, in kernel order.
    std::vector<VoiceListener *> VoiceListeners();
    // Deletes every voice player (the destructor).
    void DeleteAllVoices();
};

} // namespace CalvoriaGL
