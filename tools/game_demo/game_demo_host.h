// The demo game's host: the scenario runtime over the sprite tree the window
// paints, the sound every scenario player plays routed through one software
// mixer to the sound device (and, when asked, to a WAVE file), and the host
// natives the game's Kovara2 module calls:
//   Demo_Scenario_Open ()            0, or 1 when the scenario cannot start
//   Demo_Scenario_Frame ()           one 16 ms frame; 1 once no thread is left
//   Demo_Scenario_Paint (context)    the sprite tree into the render context
//   Demo_Scenario_Mouse (kind, x, y, flags)  kind 0 move, 1 down, 2 up
//   Demo_Scenario_GetInteger (name)  the scenario variable "this.<name>"
//   Demo_Profile_GetInteger (name, default), Demo_Profile_SetInteger (name,
//   value)                           the profile's "demo" element
#pragma once

#include "apps/kgl_std_application.h"
#include "common/calvoria/cgl_graphics_processor.h"
#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_module_manager.h"
#include "common/calvoria/cgl_sound_processor.h"
#include "common/calvoria/cgl_std_message_processor.h"
#include "common/calvoria/cgl_variables_processor.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/media/kgl_sound_mixer.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"
#include "win32/kovaragl/kgl_direct_sound_player.h"
#include "win32/kovaragl/kgl_wave_file.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velnor {
class VNVirtualMachine;
}

namespace GameDemo {

// Where the host's elements go, read from the environment document's
// "demo" section (every number with a default).
struct Layout
{
    std::wstring strFont = L"demo";
    int32_t nFontSize = 24;
    int32_t nFrameX = 20, nFrameY = 320;
    int32_t nNameX = 16, nNameY = 8;
    int32_t nTextX = 16, nTextY = 48, nTextWidth = 568, nTextHeight = 96, nLetterTime = 40;
    int32_t nChoiceX = 220, nChoiceY = 120, nChoiceStep = 70;
    int32_t nButtonWidth = 200, nButtonHeight = 50;
    int32_t nCaptionX = 16, nCaptionY = 12;
};

// The selector's pages: a button picture with the caption and the button
// the click presses on it.
class ChoiceSkins : public KovaraGL::KGLSkinManager
{
public:
    KovaraGL::KGLSpriteFormed *CreateFormedPage(const wchar_t *pwszPageID) override;

    Layout m_layout;
    std::wstring m_strButtonImage;
};

class Host : public KSystem::KParserErrorInterface
{
public:
    Host(KovaraGL::KGLStdApplication &application, const std::wstring &strFolder);
    virtual ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // The sound routing: the device player and, with a path, the capture
    // file; 0, or 1 when the capture file cannot be made.
    int OpenSound(const wchar_t *pwszCapture);
    void CloseSound();
    // After the capture, once the selector shows: the window of the caption
    // saved as PNG.
    void SetSnapshot(const wchar_t *pwszPath, const wchar_t *pwszCaption);

    int Open();
    int Frame();
    void Paint(KovaraGL::K3DRenderContextInterface *pContext);
    void Mouse(int nKind, int x, int y, uint64_t nFlags);
    int64_t ScenarioInteger(const wchar_t *pwszName);
    // The scenario without a window, frame after frame (at most nFrames):
    // the first choice is clicked at its centre once the choices show.  0
    // when the scenario ended.
    int RunWithoutWindow(int nFrames);
    // The profile's record of a run that ended: one run more and the
    // choice the scenario stored ("g.choice").
    void RecordRun();

    // The natives above, registered on the VM.
    void RegisterNatives(NXSKovara2::StandardVM &vm);
    static Host *Current();

    void OnError(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override;
    void OnWarning(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override;

    KovaraGL::KGLStdApplication &m_application;
    std::wstring m_strFolder;
    Layout m_layout;

private:
    void ReadLayout();
    void BuildSprites();
    // The shown letters of the message this frame, traced when they change.
    void TraceLetters();
    void MixFrame();
    void TakeSnapshotWhenDue();
    // True once the snapshot is saved (or cannot be).
    bool SaveSnapshot();
    static KovaraGL::KGLSoundPlayerInterface *MakeLine(void *pContext);

    std::unique_ptr<Velnor::VNVirtualMachine> m_pMachine;
    std::unique_ptr<CalvoriaGL::CGLModuleManager> m_pManager;
    std::unique_ptr<CalvoriaGL::CGLKernel> m_pKernel;
    CalvoriaGL::CGLLumicCoreProcessor m_core;
    CalvoriaGL::CGLVariablesProcessor m_variables;
    CalvoriaGL::CGLStdMessageProcessor m_message;
    CalvoriaGL::CGLGraphicsProcessor m_graphics;
    CalvoriaGL::CGLSoundProcessor m_sound;
    bool m_bOpen = false;
    bool m_bEnded = false;

    KovaraGL::KGLSprite m_root;
    KovaraGL::KGLSprite m_body;
    KovaraGL::KGLSprite m_plate, m_click, m_skipping, m_automatic;
    KovaraGL::KGLSpriteText m_name;
    KovaraGL::KGLSpriteMessage m_text;
    KovaraGL::KGLSprite m_choices;
    ChoiceSkins m_skins;
    KovaraGL::KGLSpriteWindowMouseInterface m_mouse;
    int64_t m_nLastLetters = -1;

    KovaraGL::KGLSoundSoftwareMixer m_mixer;
    std::unique_ptr<KovaraGL::KGLDirectSoundPlayer> m_pDevice;
    bool m_bDeviceReady = false;
    std::unique_ptr<KovaraGL::KGLWindowWaveFileWriter> m_pCapture;
    uint64_t m_nFrame = 0;
    // Paints ended; the paint callback may come from another thread.
    std::atomic<uint64_t> m_nPaints{0};

    std::wstring m_strSnapshot;
    std::wstring m_strCaption;
    bool m_bSnapshotTaken = false;
    bool m_bChoicesShown = false;
    bool m_bSnapshotDue = false;
    uint64_t m_nPaintsAtDue = 0;
    enum : int
    {
        kSnapshotTries = 40,
    };
    int m_nSnapshotTries = 0;
    uint64_t m_nSnapshotDigest = 0;
};

// A line to the standard output, in UTF-8.
void Print(const std::wstring &strLine);

} // namespace GameDemo
