// CalvoriaGL::CGLSoundProcessor: the tag processor ("sound") that plays a
// scenario's music and effects.  It keeps numbered channels, each with one
// audio player or a play list of files played one after the other, routes
// every channel through one volume line (a process-wide volume multiplier of
// the audio library) named in the scenario by an ID, fades players out in
// the background once they have left their channel, and carries the
// channels through saved games.
//
// Channel numbers come from scenarios and saves: numbers of maxChannels and
// above are ignored with a message, so no number can make the channel array
// grow without bound.  Configured volume lines beyond the 32 lines of the
// audio library are refused with a message.  Play lists are cut after
// maxPlayListEntries entries and names longer than maxNameLength units are
// refused.
//
// Every operation on channels and fading players holds m_csChannels, a
// recursive lock: tags and OnFrame run on the kernel's runner thread, while
// the program may call the public operations from other threads.
#pragma once

#include "codec/kcl_randomizer.h"
#include "common/calvoria/cgl_lumic_processor.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace KSystem {
class KCriticalSection;
} // namespace KSystem

namespace KovaraGL {
class KGLAudioPlayer;
} // namespace KovaraGL

namespace CalvoriaGL {

class NSL_EXPORT CGLSoundProcessor : public CGLLumicFuncProcessor
{
    NSL_DECLARE_DYNCREATE_CLASS(CGLSoundProcessor)

public:
    enum : uint32_t
    {
        tagCount = 4,
        maxChannels = 4096,
        maxPlayListEntries = 65536,
        maxNameLength = 32767,
        // The fade of a sound replaced by "sound_play".
        replaceFadeMilliseconds = 500,
    };
    enum : int32_t
    {
        loopNo = 0,
        loopForce = 1,
        loopAuto = 2,
    };

    class NSL_EXPORT PlayList
    {
    public:
        enum : int32_t
        {
            orderInOrder = 0,
            orderReverse = 1,
            orderRandom = 2,
        };

        // Reads a SMIL-shaped list ("smil", "body", "seq", "media" with
        // "src"); false when the file does not load or has no "seq".  The
        // processor (may be null) hears about entries cut or refused.
        bool Load(const wchar_t *pwszPath, CGLSoundProcessor *pReporter);
        // The same over a loaded document.
        bool Read(KSystem::KXMLDocument *pDocument, CGLSoundProcessor *pReporter);
        uint32_t GetCount() const { return (uint32_t)m_arrayFiles.size(); }

        std::vector<std::unique_ptr<KSystem::KString>> m_arrayFiles;
        int32_t m_nPlayOrder = orderInOrder;
    };

    class NSL_EXPORT SoundChannel
    {
    public:
        SoundChannel();
        ~SoundChannel();
        SoundChannel(const SoundChannel &) = delete;
        SoundChannel &operator=(const SoundChannel &) = delete;

        void ApplyVolume();
        // The file or play list replaces what the channel held; false when
        // it cannot be opened.
        bool OpenSound(const wchar_t *pwszFile, CGLSoundProcessor *pReporter = nullptr);
        void Play();
        // The player's result (1 for an index without a name).
        int OpenPlayListEntry(uint32_t nIndex);
        void WriteState(KSystem::KXMLDocument *pElement);
        void ReadState(KSystem::KXMLDocument *pElement, CGLSoundProcessor *pReporter = nullptr);
        bool IsChannelPlaying();
        // A playing play list whose player has stopped moves to its next
        // entry.
        void PlayNextEntry();
        void SetVolume(double rLeft, double rRight);
        void FadeVolume(int64_t nTime, double rLeft, double rRight);
        void SetVolumeLines(uint32_t nMask);
        // The player that leaves the channel to fade out, or null.
        KovaraGL::KGLAudioPlayer *Stop(int64_t nFadeOut);
        // Takes the player out of the channel.
        KovaraGL::KGLAudioPlayer *DetachPlayer();

        KovaraGL::KGLAudioPlayer *m_pPlayer;
        PlayList *m_pPlayList;
        bool m_fPlaying;
        uint32_t m_iCurrent;
        KovaraCL::KCLRandomizer m_random;
        KSystem::KString m_strFile;
        int32_t m_nLoop;
        uint32_t m_nVolumeLines;
        double m_rVolumeLeft;
        double m_rVolumeRight;

    protected:
        void DeletePlayer();
        void StartEntryAfterEnd();
    };

    CGLSoundProcessor();
    virtual ~CGLSoundProcessor();
    static NSLObject *CreateObject();

    int SaveState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int OnRestored(CGLKernel *pKernel) override;
    void Configure(KSystem::KXMLDocument *pConfiguration) override;
    void OnFrame() override;
    void CloseScene(int64_t nTime) override;
    void ClearScene() override;

    // The channel of the number, made when absent; null (with a message)
    // for a number of maxChannels or above.
    SoundChannel *GetChannel(int64_t nChannel);
    // The channel when it exists, else null.
    SoundChannel *FindChannel(int64_t nChannel);
    uint32_t GetChannelCount();
    bool OpenSound(int64_t nChannel, const wchar_t *pwszFile);
    void SetVolume(int64_t nChannel, double rLeft, double rRight);
    void FadeVolume(int64_t nChannel, int64_t nTime, double rLeft, double rRight);
    void SetLoop(int64_t nChannel, int32_t nMode);
    void SetVolumeLines(int64_t nChannel, uint32_t nMask);
    void Play(int64_t nChannel);
    void Stop(int64_t nChannel, int64_t nFadeOut);
    void StopAll(int64_t nFadeOut);
    void DeleteChannel(int64_t nChannel);
    void DeleteAllChannels();
    // Owned from then on (null is ignored).
    void AddFadingPlayer(KovaraGL::KGLAudioPlayer *pPlayer);
    uint32_t GetFadingCount();
    // False (with a message) for a line beyond the audio library's lines.
    bool DefineVolumeLine(int64_t nLine, const wchar_t *pwszId);
    // The first line of the ID; line 4 ("music") after a message when none
    // has it.
    uint32_t FindVolumeLine(const wchar_t *pwszId);
    // The kernel's error output (nothing without a kernel).
    void Report(const wchar_t *pwszMessage);

    static int TagSoundPlay(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagSoundStop(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagSoundVolume(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);
    static int TagSoundWait(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);

    // The records in the order they are pushed ("sound_play" first).
    static CGLTagRecord s_aTagRecords[tagCount];
    static CGLTagRecord *s_pTagList;

    KSystem::KCriticalSection *m_csChannels;
    std::vector<std::unique_ptr<SoundChannel>> m_arrayChannels;
    std::vector<std::unique_ptr<KovaraGL::KGLAudioPlayer>> m_arrayFading;
    // IDs by line number (empty: none).
    std::vector<KSystem::KString> m_arrayLineIDs;

protected:
    // Whether the number may index a channel (a message when not).
    bool AcceptsChannel(int64_t nChannel);
};

} // namespace CalvoriaGL
