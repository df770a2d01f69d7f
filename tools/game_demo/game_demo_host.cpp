/*
 * Runs a scripted scenario inside the demo game. Script natives forward to a single Host, which
 * joins a script kernel and its processors to a sprite tree and a sound mixer. Open must succeed
 * before frames run; each frame then moves the clock, the kernel, the sprites, the sound and the
 * snapshot check, in that order. Paint and mouse calls arrive between frames and work on the same
 * tree, and the count of paints tells the snapshot when the screen can be read. RunWithoutWindow
 * drives the same path and makes the click itself.
 */
#include "game_demo_host.h"

#include "base/nsl_win32.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_render_context_object.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"
#include "win32/kovaragl/kgl_screen_capture.h"

#include <cstdio>

namespace GameDemo {

namespace {

// Set by the constructor and cleared by the destructor, so one host at a time is assumed. The
// natives are plain functions and reach the host only through this pointer, which they check for
// null.
Host *g_pHost = nullptr;

std::string Utf8(const std::wstring &strText)
{
    // The first call only measures. Lengths are passed explicitly, so no terminator is counted,
    // and an empty text skips the second call.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, strText.c_str(), (int)strText.size(), nullptr, 0, nullptr, nullptr);
    std::string bytes(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, strText.c_str(), (int)strText.size(), bytes.data(), n, nullptr, nullptr);
    return bytes;
}

std::wstring Text(const KSystem::KString &str)
{
    KSystem::KString copy(str);
    return copy.GetTerminatedText();
}

// A host native's string argument (absent or unreadable: empty).
std::wstring StringSlot(NXSKovara2Processor::Context *pContext, const NXSKovara2::NativeCallArgs &args, int k)
{
    KSystem::KString str;
    if (NXSKovara2::ReadString(pContext, args.Address(k), 2, str) != NXSKovara2::stringRead)
        return std::wstring();
    return Text(str);
}

// A native returns an error text, or null when there is none; its value for the script goes
// through SetInt32. Here 0 means opened, and 1 means failed or no host.
const wchar_t *NativeOpen(NXSKovara2Processor::Context *pContext, void *)
{
    NXSKovara2::SetInt32(pContext, g_pHost != nullptr ? g_pHost->Open() : 1);
    return nullptr;
}

// Without a host the answer is 1, the same as for an ended scenario, so a script that loops on 0
// stops.
const wchar_t *NativeFrame(NXSKovara2Processor::Context *pContext, void *)
{
    NXSKovara2::SetInt32(pContext, g_pHost != nullptr ? g_pHost->Frame() : 1);
    return nullptr;
}

// A handle that is no render context is an error for the script, while a missing host or an empty
// context just paints nothing.
const wchar_t *NativePaint(NXSKovara2Processor::Context *pContext, void *pArguments)
{
    const NXSKovara2::NativeCallArgs args(pArguments);
    NXSKovara2::NativeObjectRef<NXSKovara2::RenderContextObject> context =
        NXSKovara2::LookupObjectArgument<NXSKovara2::RenderContextObject>(pContext, args.Handle(0));
    if (!context)
        return L"invalid render context at Demo_Scenario_Paint";
    if (g_pHost != nullptr && context->GetContext() != nullptr)
        g_pHost->Paint(context->GetContext());
    return nullptr;
}

// Argument 3 is taken as the whole slot because the flags are 64 bits wide; the others are 32-bit
// integers. The script gets 1 whether or not a host took the event.
const wchar_t *NativeMouse(NXSKovara2Processor::Context *pContext, void *pArguments)
{
    const NXSKovara2::NativeCallArgs args(pArguments);
    if (g_pHost != nullptr)
        g_pHost->Mouse(args.Int32(0), args.Int32(1), args.Int32(2), args.Slot(3));
    NXSKovara2::SetInt32(pContext, 1);
    return nullptr;
}

// The result -1 also stands for a missing host, name or value, so a script cannot tell those from
// a stored -1.
const wchar_t *NativeScenarioInteger(NXSKovara2Processor::Context *pContext, void *pArguments)
{
    const NXSKovara2::NativeCallArgs args(pArguments);
    const std::wstring strName = StringSlot(pContext, args, 0);
    NXSKovara2::SetInt64(pContext, g_pHost != nullptr ? g_pHost->ScenarioInteger(strName.c_str()) : -1);
    return nullptr;
}

const wchar_t *NativeProfileGet(NXSKovara2Processor::Context *pContext, void *pArguments)
{
    const NXSKovara2::NativeCallArgs args(pArguments);
    const std::wstring strName = StringSlot(pContext, args, 0);
    // The script's second argument is the default, and it comes back unchanged when there is no
    // host or no readable name.
    int64_t nValue = args.Int64(1);
    if (g_pHost != nullptr && !strName.empty())
        nValue = g_pHost->m_application.GetProfileInteger(L"demo", strName.c_str(), nValue);
    NXSKovara2::SetInt64(pContext, nValue);
    return nullptr;
}

const wchar_t *NativeProfileSet(NXSKovara2Processor::Context *pContext, void *pArguments)
{
    const NXSKovara2::NativeCallArgs args(pArguments);
    const std::wstring strName = StringSlot(pContext, args, 0);
    // Reading with an empty name falls back to the default, but writing has no such fallback and
    // is reported as an error.
    if (strName.empty())
        return L"invalid name at Demo_Profile_SetInteger";
    NXSKovara2::SetInt32(
        pContext,
        g_pHost != nullptr ? g_pHost->m_application.SetProfileInteger(L"demo", strName.c_str(), args.Int64(1)) : 1);
    return nullptr;
}

// A missing element gives the default, so callers can pass the result of a failed lookup straight
// in.
int32_t Number(KSystem::KXMLDocument *pElement, const wchar_t *pwszName, int32_t nDefault)
{
    return pElement != nullptr ? (int32_t)pElement->GetAttrInteger(pwszName, nDefault) : nDefault;
}

// The sprite shows the picture.
void AttachPicture(KovaraGL::KGLSprite &sprite, const std::wstring &strPath)
{
    // A picture that fails to load is only reported; the scenario goes on without it.
    if (sprite.LoadImage(strPath.c_str()) != 0)
        Print(L"game_demo: cannot load " + strPath);
}

// The demo's text style: its font over a writable box of the size.
KovaraGL::KGLTextStyle TextStyleOf(const Layout &l, int32_t nWidth, int32_t nHeight)
{
    KovaraGL::KGLTextStyle style;
    style.font.face = l.strFont.c_str();
    style.font.size = l.nFontSize;
    // The box ends at its last pixel: a width of 300 gives a right edge of 299.
    style.context.rectWritable = KovaraGL::KGLRect(0, 0, nWidth - 1, nHeight - 1);
    return style;
}

} // namespace

// Each line is flushed at once, so a program reading the output through a pipe sees it as it
// happens, and a forced end of the process loses no finished line.
void Print(const std::wstring &strLine)
{
    const std::string bytes = Utf8(strLine) + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// Builds one choice for the selector. Only the page name "choice" is known; others, null included,
// give null. The names "choice", "button" and "caption" must match those given to SetItemForms in
// BuildSprites. The page is returned as a fresh object, and no pointer to it is kept here.
KovaraGL::KGLSpriteFormed *ChoiceSkins::CreateFormedPage(const wchar_t *pwszPageID)
{
    const std::wstring strPage = pwszPageID != nullptr ? pwszPageID : L"";
    if (strPage != L"choice")
        return nullptr;
    KovaraGL::KGLSpriteFormed *pPage = new KovaraGL::KGLSpriteFormed;
    KovaraGL::KGLSpriteButton *pButton = new KovaraGL::KGLSpriteButton;
    pButton->SetID(L"button");
    // A check button: the selector reads the choice from its check mark.
    KovaraGL::KGLSpriteButton::ButtonStyle style;
    style.typeButton = KovaraGL::KGLSpriteButton::typeCheck;
    pButton->SetButtonStyle(style);
    pButton->SetButtonSize(m_layout.nButtonWidth, m_layout.nButtonHeight);
    AttachPicture(*pButton, m_strButtonImage);
    pPage->AddChild(pButton);
    KovaraGL::KGLSpriteText *pCaption = new KovaraGL::KGLSpriteText;
    pCaption->SetID(L"caption");
    // The caption's writable box has the button's full size, and its position is shifted by the
    // layout's caption offsets.
    pCaption->SetTextStyle(TextStyleOf(m_layout, m_layout.nButtonWidth, m_layout.nButtonHeight));
    pCaption->SetPosition(m_layout.nCaptionX, m_layout.nCaptionY);
    pPage->AddChild(pCaption);
    return pPage;
}

Host::Host(KovaraGL::KGLStdApplication &application, const std::wstring &strFolder)
    : m_application(application), m_strFolder(strFolder)
{
    g_pHost = this;
    // Two channels of 16 bits make 4 bytes per sample frame. MixFrame divides by that 4, so the
    // two must change together.
    KovaraGL::KGLSoundFormat format{};
    format.frequency = 44100;
    format.channels = 2;
    format.bitsPerSample = 16;
    m_mixer.SetFormat(format);
    m_mouse.SetSprite(&m_root);
}

// Takes things down in the reverse of Open. The processors are members of this host and are
// detached, last added first, before the kernel goes; the machine, which the kernel and the
// variables processor were given, goes after them.
Host::~Host()
{
    if (m_pKernel != nullptr) {
        m_pKernel->RemoveAllThreads();
        m_pKernel->RemoveProcessor(&m_sound);
        m_pKernel->RemoveProcessor(&m_graphics);
        m_pKernel->RemoveProcessor(&m_message);
        m_pKernel->RemoveProcessor(&m_variables);
        m_pKernel->RemoveProcessor(&m_core);
        m_pKernel.reset();
    }
    m_pManager.reset();
    if (m_pMachine != nullptr)
        m_pMachine->ClearClasses();
    m_pMachine.reset();
    // Also withdraws the player factory, which holds this host's address.
    CloseSound();
    // The scenario's fixed-step clock ends with the host.
    KSystem::SetFrameStepMode(false);
    g_pHost = nullptr;
}

Host *Host::Current()
{
    return g_pHost;
}

// All rows share one signature, the script context and an argument block. The cast to void * hides
// this from the compiler, so a function of another shape would compile here and fail only when
// called.
void Host::RegisterNatives(NXSKovara2::StandardVM &vm)
{
    const NXSKovara2::NativeRegistration rows[] = {
        {L"nxs_nakedcall_Demo_Scenario_Open", reinterpret_cast<void *>(&NativeOpen)},
        {L"nxs_nakedcall_Demo_Scenario_Frame", reinterpret_cast<void *>(&NativeFrame)},
        {L"nxs_nakedcall_Demo_Scenario_Paint", reinterpret_cast<void *>(&NativePaint)},
        {L"nxs_nakedcall_Demo_Scenario_Mouse", reinterpret_cast<void *>(&NativeMouse)},
        {L"nxs_nakedcall_Demo_Scenario_GetInteger", reinterpret_cast<void *>(&NativeScenarioInteger)},
        {L"nxs_nakedcall_Demo_Profile_GetInteger", reinterpret_cast<void *>(&NativeProfileGet)},
        {L"nxs_nakedcall_Demo_Profile_SetInteger", reinterpret_cast<void *>(&NativeProfileSet)},
    };
    vm.RegisterNatives(rows, (int)(sizeof(rows) / sizeof(rows[0])));
}

// The callback behind the player factory: the context is the host registered in OpenSound, and
// each player made becomes a new line feeding that host's mixer.
KovaraGL::KGLSoundPlayerInterface *Host::MakeLine(void *pContext)
{
    return new KovaraGL::KGLSoundMixerLinePlayer(&static_cast<Host *>(pContext)->m_mixer);
}

// Returns 1 only when a requested capture cannot be opened or prepared. A device that does not
// start is no error: m_bDeviceReady stays false and the mix still runs, so the capture works on a
// machine without sound.
int Host::OpenSound(const wchar_t *pwszCapture)
{
    // Every player the scenario opens becomes a line of the mixer; the
    // device player is made directly, so the mix reaches the device.
    KovaraGL::KGLSoundPlayer::SetDevicePlayerFactory(&MakeLine, this);
    m_pDevice = std::make_unique<KovaraGL::KGLDirectSoundPlayer>();
    m_pDevice->Open(*m_mixer.GetFormat());
    m_bDeviceReady = m_pDevice->PrepareStream(0) == 0 && m_pDevice->Play(1) == 0;
    if (pwszCapture == nullptr || *pwszCapture == 0)
        return 0;
    // The capture is the checker's file: opened where it is asked for, not
    // routed into the save folder as the game's own files are.
    HANDLE hFile = ::CreateFileW(pwszCapture, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return 1;
    m_pCapture = std::make_unique<KovaraGL::KGLWindowWaveFileWriter>();
    KSystem::KFile *pFile = new KSystem::KFile(pwszCapture, hFile,
                                               KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                                                   KSystem::KFileOpener::openRead);
    // The audio format is prepared only after the file has opened. On failure the writer is
    // dropped, and MixFrame takes the null pointer to mean that there is no capture.
    if (m_pCapture->Open(pFile) != 0 || m_pCapture->PrepareAudio(m_mixer.GetFormat(), -1, nullptr) != 0) {
        m_pCapture.reset();
        return 1;
    }
    return 0;
}

// The factory goes first, so that no new player can be tied to this mixer while it shuts down. The
// null checks let this run when sound was never opened, or after an earlier call.
void Host::CloseSound()
{
    KovaraGL::KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr);
    if (m_pCapture != nullptr)
        m_pCapture->Close();
    m_pCapture.reset();
    if (m_pDevice != nullptr)
        m_pDevice->Close();
    m_pDevice.reset();
}

// An empty path turns the picture off, but the open selector is still detected and reported. The
// caption is what SaveSnapshot finds the window by.
void Host::SetSnapshot(const wchar_t *pwszPath, const wchar_t *pwszCaption)
{
    m_strSnapshot = pwszPath != nullptr ? pwszPath : L"";
    m_strCaption = pwszCaption != nullptr ? pwszCaption : L"";
}

// Fills the layout from the "demo" section under "dorvane". Each field's present value serves as
// its default, so a missing section, element or attribute leaves it alone.
void Host::ReadLayout()
{
    KSystem::KXMLDocument &document = m_application.GetEnvironmentVM().GetDocument();
    KSystem::KXMLDocument *pRoot = document.GetChild(L"dorvane");
    KSystem::KXMLDocument *pDemo = pRoot != nullptr ? pRoot->GetChild(L"demo") : nullptr;
    Layout &l = m_layout;
    KSystem::KXMLDocument *pFont = pDemo != nullptr ? pDemo->GetChild(L"font") : nullptr;
    if (pFont != nullptr && pFont->GetAttribute(L"face") != nullptr)
        l.strFont = Text(*pFont->GetAttribute(L"face"));
    l.nFontSize = Number(pFont, L"size", l.nFontSize);
    // Each number: its element of the section, its attribute, its field.
    static const struct
    {
        const wchar_t *pwszElement;
        const wchar_t *pwszAttribute;
        int32_t Layout::*pField;
    } s_numbers[] = {
        {L"message_window", L"x", &Layout::nFrameX},
        {L"message_window", L"y", &Layout::nFrameY},
        {L"name_plate", L"x", &Layout::nNameX},
        {L"name_plate", L"y", &Layout::nNameY},
        {L"text", L"x", &Layout::nTextX},
        {L"text", L"y", &Layout::nTextY},
        {L"text", L"width", &Layout::nTextWidth},
        {L"text", L"height", &Layout::nTextHeight},
        {L"text", L"letter_time", &Layout::nLetterTime},
        {L"selector", L"x", &Layout::nChoiceX},
        {L"selector", L"y", &Layout::nChoiceY},
        {L"selector", L"step", &Layout::nChoiceStep},
        {L"selector", L"width", &Layout::nButtonWidth},
        {L"selector", L"height", &Layout::nButtonHeight},
        {L"selector", L"caption_x", &Layout::nCaptionX},
        {L"selector", L"caption_y", &Layout::nCaptionY},
    };
    for (const auto &number : s_numbers) {
        KSystem::KXMLDocument *pElement = pDemo != nullptr ? pDemo->GetChild(number.pwszElement) : nullptr;
        // The member pointer selects the field, so a new setting needs only a row in the table.
        l.*number.pField = Number(pElement, number.pwszAttribute, l.*number.pField);
    }
}

// Must follow ReadLayout, since positions, sizes and styles are taken from the layout here once.
// It attaches members to the root by address, so it is meant to run once per host.
void Host::BuildSprites()
{
    const Layout &l = m_layout;
    AttachPicture(m_body, m_strFolder + L"frame.bmp");
    m_body.SetPosition(l.nFrameX, l.nFrameY);
    // The name's box is as wide as the text and two font sizes high: a size of 24 gives 48 pixels.
    m_name.SetTextStyle(TextStyleOf(l, l.nTextWidth, l.nFontSize * 2));
    m_name.SetPosition(l.nNameX, l.nNameY);
    m_text.ApplyTextStyle(TextStyleOf(l, l.nTextWidth, l.nTextHeight));
    // The message shows letter by letter.
    KovaraGL::KGLSpriteMessage::ViewActionStyle view;
    view.msecPerChar = l.nLetterTime;
    m_text.SetViewActionStyle(view);
    m_text.SetPosition(l.nTextX, l.nTextY);
    m_body.AttachChild(&m_name);
    m_body.AttachChild(&m_text);
    // A lower priority paints in front: the choices over the window over
    // the scenario's screens.
    m_body.ChangePriority(100);
    m_root.AttachChild(&m_body);
    m_choices.ChangePriority(50);
    m_root.AttachChild(&m_choices);

    // The processor is handed the addresses of the host's own sprites, so it drives the same
    // objects that the root paints.
    CalvoriaGL::CGLStdMessageProcessor::StdMessageConfig config;
    config.SetElement(CalvoriaGL::CGLStdMessageProcessor::elementBody, &m_body);
    config.SetElement(CalvoriaGL::CGLStdMessageProcessor::elementText, &m_text);
    config.SetElement(CalvoriaGL::CGLStdMessageProcessor::elementName, &m_name);
    config.SetElement(CalvoriaGL::CGLStdMessageProcessor::elementNamePlate, &m_plate);
    config.SetElement(CalvoriaGL::CGLStdMessageProcessor::elementClickWait, &m_click);
    config.SetElement(CalvoriaGL::CGLStdMessageProcessor::elementSkipping, &m_skipping);
    config.SetElement(CalvoriaGL::CGLStdMessageProcessor::elementAuto, &m_automatic);
    m_message.SetMessageConfig(nullptr, config);

    // The skins need their layout and picture path before the selector asks them for a page.
    m_skins.m_layout = l;
    m_skins.m_strButtonImage = m_strFolder + L"button.bmp";
    CalvoriaGL::CGLStdMessageProcessor::StdSelectorConfig selector;
    selector.SetSkinManager(&m_skins);
    selector.SetParent(&m_choices, 0);
    selector.SetItemForms(L"choice", nullptr, L"caption", L"button", l.nChoiceX, l.nChoiceY, 0, 0, 0, l.nChoiceStep);
    selector.SetTimes(200, 100);
    selector.SetMoveOffsets(0, 0, 0, 0);
    m_message.SetSelectorConfig(selector);
}

// Returns 0 once the scenario's thread exists; otherwise 1, with m_bOpen still false, so Frame
// refuses to run.
int Host::Open()
{
    // A second call would attach the sprites again and replace a running kernel, so it is refused.
    if (m_bOpen)
        return 1;
    ReadLayout();
    BuildSprites();
    // Switched on before the machine and kernel exist, so the scenario runs on the stepped clock
    // from its start.
    KSystem::SetFrameStepMode(true);
    m_pMachine = std::make_unique<Velnor::VNVirtualMachine>();
    m_pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    m_pManager = std::make_unique<CalvoriaGL::CGLModuleManager>();
    m_pKernel = std::make_unique<CalvoriaGL::CGLKernel>();
    m_pKernel->SetVirtualMachine(m_pMachine.get());
    m_pKernel->SetModuleManager(m_pManager.get());
    // Scenario errors and warnings come back to OnError and OnWarning of this host.
    m_pKernel->SetErrorInterface(this);
    m_variables.SetVirtualMachine(m_pMachine.get());
    m_graphics.SetDisplayTarget(nullptr, &m_root, 1000);
    // The destructor removes these in the opposite order; a processor added here needs its removal
    // there too.
    m_pKernel->AddProcessor(&m_core);
    m_pKernel->AddProcessor(&m_variables);
    m_pKernel->AddProcessor(&m_message);
    m_pKernel->AddProcessor(&m_graphics);
    m_pKernel->AddProcessor(&m_sound);
    // The scenario's "this": a map of the scenario's own variables.
    Velnor::VNContext *pContext = m_pKernel->GetContext();
    if (pContext == nullptr)
        return 1;
    // The local reference is released once the kernel has the object. ScenarioInteger later reads
    // this object's members through "this.".
    Velnor::VNObject *pDefault = pContext->GetClassAt(Velnor::VNContext::classHashMap)->Construct(pContext, nullptr);
    m_pKernel->SetDefaultObject(pDefault);
    Velnor::VNObject::Release(pDefault);
    KSystem::KXMLDocument &document = m_application.GetEnvironmentVM().GetDocument();
    KSystem::KXMLDocument *pRoot = document.GetChild(L"dorvane");
    KSystem::KXMLDocument *pScenario = pRoot != nullptr ? pRoot->GetChild(L"scenario") : nullptr;
    // The scenario's settings are optional; without the element the kernel is not configured and
    // the start goes on.
    if (pScenario != nullptr)
        m_pKernel->Configure(pScenario);
    m_pKernel->ResetScenario();
    const std::wstring strModule = m_strFolder + L"demo.xmlcgl";
    // The thread comes last because the scenario's code relies on the classes, processors, default
    // object and settings set up above.
    if (m_pKernel->CreateThread(strModule.c_str(), nullptr, nullptr, nullptr) == nullptr) {
        Print(L"game_demo: the scenario " + strModule + L" does not start");
        return 1;
    }
    m_bOpen = true;
    Print(L"scenario: open");
    TraceLetters();
    return 0;
}

// Returns 0 while the scenario goes on and 1 when it is not open or has ended, including the frame
// in which it ends.
int Host::Frame()
{
    if (!m_bOpen)
        return 1;
    if (m_bEnded)
        return 1;
    // The clock moves first, and the sprites and mixer below advance by the same 16 ms, so script,
    // picture and sound stay in step however long a frame really takes.
    KSystem::AdvanceFrameStepClock(16);
    const int nResult = m_pKernel->ExecuteFrame();
    m_root.UpdateFrame(16);
    m_root.PostUpdateFrame();
    TraceLetters();
    MixFrame();
    TakeSnapshotWhenDue();
    // Counted after the traces, so their frame numbers start at 0 while the closing line gives a
    // total: a scenario ending in its first frame reports 1.
    ++m_nFrame;
    // The thread count is checked as well, which catches a last thread that finished during this
    // very frame.
    if (nResult == CalvoriaGL::CGLKernel::frameNoThreads || m_pKernel->GetThreadCount() == 0) {
        m_bEnded = true;
        Print(L"scenario: ended after " + std::to_wstring(m_nFrame) + L" frames");
        return 1;
    }
    return 0;
}

// Counts the characters whose appearance time has come: with times 0, 30 and 60 and the message at
// 32 ms, 2 are shown. A line is printed only when the count changes, not on every frame.
void Host::TraceLetters()
{
    const uint32_t nNow = m_text.GetMessageCurrentTime();
    int64_t nShown = 0;
    for (uint32_t i = 0; i < m_text.GetMessageCharacterCount(); ++i)
        if (m_text.GetItem(i)->msecAppear <= nNow)
            ++nShown;
    if (nShown != m_nLastLetters) {
        m_nLastLetters = nShown;
        Print(L"letters: frame " + std::to_wstring(m_nFrame) + L" shown " + std::to_wstring(nShown) + L" of " +
              std::to_wstring(m_text.GetMessageCharacterCount()));
    }
}

void Host::MixFrame()
{
    m_mixer.Mix(16);
    // 16 ms at 44100 Hz is 705.6 sample frames, not a whole number, so the length is asked for
    // each time. The output is read even when nobody listens, or it would be left in the mixer.
    std::vector<uint8_t> bytes(m_mixer.GetOutputLength());
    if (!bytes.empty())
        m_mixer.ReadOutput(bytes.data(), (uint32_t)bytes.size());
    bool bSound = false;
    // Silence in 16-bit samples is all zero bytes, so any other byte means that something plays.
    for (uint8_t b : bytes)
        bSound = bSound || b != 0;
    if (bSound) {
        // The flag is static, so the line appears once per process, not once per host.
        static bool s_bReported = false;
        if (!s_bReported)
            Print(L"sound: first frame " + std::to_wstring(m_nFrame));
        s_bReported = true;
    }
    if (m_bDeviceReady && !bytes.empty())
        m_pDevice->Write(bytes.data(), (uint32_t)bytes.size());
    // The writer counts sample frames of 4 bytes: 2820 bytes are 705 frames.
    if (m_pCapture != nullptr && !bytes.empty())
        m_pCapture->WriteAudio(bytes.data(), (uint32_t)(bytes.size() / 4));
}

void Host::TakeSnapshotWhenDue()
{
    // The screen shows the tree as last presented: the picture is taken
    // once two paints have ended after the frame that finished the choices,
    // and again after each further paint until it settles.
    if (m_bSnapshotDue && m_nPaints >= m_nPaintsAtDue + (m_nSnapshotTries == 0 ? 2 : 1)) {
        // Due at 40 paints, the first capture waits for paint 42, and a repeat waits for at least
        // one paint after the capture before it.
        m_nPaintsAtDue = m_nPaints;
        // True also covers a capture that was given up, so a failure is not tried again on every
        // frame.
        if (SaveSnapshot())
            m_bSnapshotDue = false;
    }
    // From here on the function watches for the choices. As this comes after the capture step, a
    // snapshot that falls due now is taken in a later frame at the earliest.
    if (m_bSnapshotTaken || m_message.GetCachedWindow(nullptr) == nullptr)
        return;
    CalvoriaGL::CGLStdMessageProcessor::StdMessage *pWindow = m_message.GetCachedWindow(nullptr);
    CalvoriaGL::CGLStdMessageProcessor::StdSelector *pSelector = pWindow->m_pSelector.get();
    if (pSelector == nullptr || pSelector->m_nState != CalvoriaGL::CGLStdMessageProcessor::StdSelector::stateOpen ||
        pSelector->IsBusy())
        return;
    // Set when the open selector is seen, not when the picture is saved, so the detection happens
    // only once.
    m_bSnapshotTaken = true;
    // RunWithoutWindow waits for this before it clicks.
    m_bChoicesShown = true;
    const Layout &l = m_layout;
    // The printed centre is a point where a click hits the first choice: x 200 with a width of 240
    // gives 320.
    Print(L"selector: open at frame " + std::to_wstring(m_nFrame) + L", first choice centre " +
          std::to_wstring(l.nChoiceX + l.nButtonWidth / 2) + L"," + std::to_wstring(l.nChoiceY + l.nButtonHeight / 2));
    if (m_strSnapshot.empty())
        return;
    m_bSnapshotDue = true;
    m_nPaintsAtDue = m_nPaints;
}

// True means finished, either saved or given up; false asks for another capture after a further
// paint.
bool Host::SaveSnapshot()
{
    HWND hWindow = ::FindWindowW(nullptr, m_strCaption.c_str());
    RECT client = {};
    if (hWindow == nullptr || !::GetClientRect(hWindow, &client)) {
        Print(L"game_demo: no window for the snapshot");
        return true;
    }
    // The client area as the screen shows it: the window's own picture
    // of an OpenGL window holds none of what was drawn.
    POINT origin = {0, 0};
    ::ClientToScreen(hWindow, &origin);
    KovaraGL::KGLScreenCapture capture;
    capture.SetOrigin(origin.x, origin.y);
    capture.SetSize(client.right - client.left, client.bottom - client.top);
    KovaraGL::KGLImage *pImage = capture.Capture();
    if (pImage == nullptr) {
        Print(L"game_demo: the screen was not captured");
        return true;
    }
    // The screen may show an older picture for a while after the paint
    // (the presentation lags under load): the picture is saved once two
    // captures a frame apart agree, or after kSnapshotTries frames.
    uint64_t nDigest = 14695981039346656037ull;
    for (int32_t y = 0; y < capture.GetHeight(); ++y)
        for (int32_t x = 0; x < capture.GetWidth(); ++x) {
            uint32_t argb = 0;
            pImage->GetPixelColor(&argb, (uint32_t)x, (uint32_t)y);
            nDigest = (nDigest ^ argb) * 1099511628211ull;
        }
    // The first capture has no digest before it to compare with, so it can never count as settled.
    const bool bSettled = m_nSnapshotTries > 0 && nDigest == m_nSnapshotDigest;
    m_nSnapshotDigest = nDigest;
    // The counter moves only on an unsettled capture. When it reaches kSnapshotTries the current
    // picture is saved as it is, so a screen that keeps changing cannot hold this up for ever.
    if (!bSettled && ++m_nSnapshotTries < kSnapshotTries)
        return false;
    if (pImage->SaveImage(m_strSnapshot.c_str(), L"image/png", nullptr) != 0)
        Print(L"game_demo: the snapshot was not saved");
    else
        Print(L"snapshot: " + m_strSnapshot + L" (" + std::to_wstring(m_nSnapshotTries + 1) + L" captures)");
    return true;
}

// The count goes up after the tree is painted, so it stands for finished paints, which is what
// TakeSnapshotWhenDue waits on.
void Host::Paint(KovaraGL::K3DRenderContextInterface *pContext)
{
    KovaraGL::KGLSpriteWindowPaintInterface::PaintRoot(&m_root, pContext, true);
    if (m_nPaints++ == 0)
        Print(L"paint: first at frame " + std::to_wstring(m_nFrame));
}

// Kind 0 is a move, 1 a press and 2 a release; others are ignored. Only presses are printed. The
// points are passed on unchanged to the sprites under the root.
void Host::Mouse(int nKind, int x, int y, uint64_t nFlags)
{
    if (nKind == 1)
        Print(L"click: frame " + std::to_wstring(m_nFrame) + L" at " + std::to_wstring(x) + L"," + std::to_wstring(y));
    if (nKind == 0)
        m_mouse.OnMouseMove(nullptr, x, y, nFlags, 0);
    else if (nKind == 1)
        m_mouse.OnButtonDown(nullptr, x, y, nFlags, 0);
    else if (nKind == 2)
        m_mouse.OnButtonUp(nullptr, x, y, nFlags, 0);
}

// The name becomes an expression on the scenario's default object, so "g.choice" is evaluated as
// "this.g.choice" and dotted names work. No kernel, no name, no value or a value that is no
// integer all give -1.
int64_t Host::ScenarioInteger(const wchar_t *pwszName)
{
    if (m_pKernel == nullptr || pwszName == nullptr || *pwszName == 0)
        return -1;
    const std::wstring strExpression = std::wstring(L"this.") + pwszName;
    Velnor::VNObjectHolder value = m_pKernel->EvaluateText(strExpression.c_str(), nullptr);
    if (value.m_pValue == nullptr)
        return -1;
    int64_t nValue = -1;
    return value.m_pValue->AsInteger(nValue) ? nValue : -1;
}

// Returns 0 when the scenario ends within nFrames, and 1 when it does not open or is still
// running. Nothing is painted on this path.
int Host::RunWithoutWindow(int nFrames)
{
    if (Open() != 0)
        return 1;
    bool bClicked = false;
    for (int i = 0; i < nFrames; ++i) {
        if (Frame() == 1)
            return 0;
        // Clicks once, in the middle of the first choice, after the frame that found the selector
        // open and idle. The scenario handles the click in the frames that follow.
        if (m_bChoicesShown && !bClicked) {
            const int x = m_layout.nChoiceX + m_layout.nButtonWidth / 2;
            const int y = m_layout.nChoiceY + m_layout.nButtonHeight / 2;
            // The move comes first so that the pointer is over the button before the press, as
            // with a real mouse.
            Mouse(0, x, y, KovaraGL::KGLMouseInterface::buttonLeft);
            Mouse(1, x, y, KovaraGL::KGLMouseInterface::buttonLeft);
            Mouse(2, x, y, KovaraGL::KGLMouseInterface::buttonLeft);
            bClicked = true;
        }
    }
    Print(L"game_demo: the scenario did not end within " + std::to_wstring(nFrames) + L" frames");
    return 1;
}

// Call it while the host still has its kernel: without one ScenarioInteger gives -1, and that
// would be stored as the choice.
void Host::RecordRun()
{
    const int64_t nRuns = m_application.GetProfileInteger(L"demo", L"runs", 0);
    m_application.SetProfileInteger(L"demo", L"runs", nRuns + 1);
    m_application.SetProfileInteger(L"demo", L"choice", ScenarioInteger(L"g.choice"));
}

// Only reports; whether the scenario goes on is left to the kernel. A null message is replaced,
// since a string cannot be built from a null pointer.
void Host::OnError(KSystem::KStringParser *, const wchar_t *pwszMessage)
{
    Print(std::wstring(L"scenario error: ") + (pwszMessage != nullptr ? pwszMessage : L""));
}

void Host::OnWarning(KSystem::KStringParser *, const wchar_t *pwszMessage)
{
    Print(std::wstring(L"scenario: ") + (pwszMessage != nullptr ? pwszMessage : L""));
}

} // namespace GameDemo
