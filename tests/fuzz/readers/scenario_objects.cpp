// The saved scenario object reader: mutated saves of scenario threads
// restored over a cached module and stepped; mutated saves of a kernel with
// the core, variables and message processors (waiting messages, open menus,
// the "save" element of a message's log entry) restored and run for a few
// frames (with the graphics processor's saved screens and the sound
// processor's saved channels); and mutated shared flags with their read-mark strings restored,
// loaded, marked and written back.  Whatever the bytes, a restore either
// refuses the stream or yields objects that run and, once destroyed, have
// given back every module count their frames took.
#include "readers/scenario_walk.h"

#include "common/calvoria/cgl_graphics_layer.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_text_encoding.h"

#include <algorithm>
#include <string>

namespace {

const char *const kModule = "<cglx_script><code><label id=\"top\"/><a><b><c><d/><e/></c></b></a>"
                            "<while><x/><break/></while><label id=\"end\"/><f/></code></cglx_script>";

// Loads the fixed module into the cache under its key; null when it fails.
CalvoriaGL::CGLModule *LoadStory(CalvoriaGL::CGLModuleManager &manager)
{
    const std::string strModule = kModule;
    Fuzz::InputFile file(Fuzz::Bytes(strModule.begin(), strModule.end()));
    return manager.LoadModuleFrom(&file, L"story.xmlcgl");
}

Fuzz::Bytes SavedThread(int nDepth, bool fMicrocodes)
{
    Fuzz::CacheOnlyManager manager;
    CalvoriaGL::CGLModule *pModule = LoadStory(manager);
    Fuzz::Bytes bytes;
    {
        CalvoriaGL::CGLThread thread(&manager, nullptr);
        thread.SetName(L"seed");
        thread.Jump(L"story.xmlcgl", L"top", CalvoriaGL::CGLThread::flagThread);
        thread.Advance();
        for (int i = 0; i < nDepth; ++i) {
            CalvoriaGL::CGLModule::CodeBlock *pBlock = pModule->FindBlock(thread.GetCurrentCode());
            if (pBlock == nullptr)
                break;
            thread.PushFrame(1);
            thread.SetPosition(pBlock, 0, i == 1 ? (uint32_t)CalvoriaGL::CGLThread::flagCalled : 0u);
        }
        thread.SetInterruptDisabled(nDepth > 1);
        if (fMicrocodes) {
            thread.PushMicrocode(L"wait", L"time", (int64_t)100);
            thread.PushMicrocode(L"msg", L"text", L"こんにちは");
            thread.GetCurrentCode();
        }
        thread.GetLocalStorage(L"timer")->SetAttribute(L"left", L"3");
        KSystem::KSmartBuffer buffer;
        thread.SaveObject(&buffer);
        bytes.resize((size_t)buffer.GetLength());
        if (!bytes.empty())
            buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    }
    manager.ReleaseModule(pModule);
    return bytes;
}

Fuzz::Bytes BytesOf(KSystem::KSmartBuffer &buffer)
{
    Fuzz::Bytes bytes((size_t)buffer.GetLength());
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

// An element framed as a saved object writes it: the 32-bit count, then
// the UTF-8 text.
Fuzz::Bytes Framed(KSystem::KXMLDocument &element)
{
    KSystem::KSmartBuffer text;
    element.FormatElement(text, 0, KSystem::charsetUTF8);
    const uint32_t nBytes = (uint32_t)text.GetLength();
    Fuzz::Bytes bytes(4 + (size_t)nBytes);
    for (int i = 0; i < 4; ++i)
        bytes[(size_t)i] = (uint8_t)(nBytes >> (8 * i));
    if (nBytes != 0)
        text.ReadAt(0, bytes.data() + 4, nBytes);
    return bytes;
}

// Frames of the fixed step over the kernel, each with the click down and a
// choice offered.
void RunFrames(Fuzz::ScenarioKernel &scenario, int nFrames)
{
    for (int i = 0; i < nFrames && scenario.m_kernel.GetThreadCount() != 0; ++i) {
        scenario.Answer();
        KSystem::AdvanceFrameStepClock(16);
        scenario.m_kernel.ExecuteFrame();
        scenario.m_parent.UpdateFrame(16);
    }
}

// A kernel save with a thread waiting in "msg" (text still appearing) and
// one in an open menu, a scene skip armed and skip tags applied; with
// fLogEntry, the "save" element of the message's log entry in place of the
// kernel's own save.
Fuzz::Bytes SavedKernel(bool fLogEntry)
{
    Fuzz::CacheOnlyManager manager;
    CalvoriaGL::CGLModule *pModule = LoadStory(manager);
    Fuzz::Bytes bytes;
    KSystem::SetFrameStepMode(true);
    {
        Fuzz::ScenarioKernel scenario(manager);
        scenario.m_message.Window().m_nTextFrames = 50;
        CalvoriaGL::CGLKernel &kernel = scenario.m_kernel;
        kernel.CreateThread(L"story.xmlcgl", L"top", nullptr, L"main");
        kernel.CreateThread(L"story.xmlcgl", L"end", nullptr, L"menu");
        CalvoriaGL::CGLThread *pMain = kernel.GetThreadAt(0);
        CalvoriaGL::CGLThread *pMenu = kernel.GetThreadAt(1);
        // Microcodes run first in, first out.
        pMain->PushMicrocode(L"disable_skip", L"sys", L"message");
        pMain->PushMicrocode(L"scene_skip", L"jump", L"end");
        pMain->PushMicrocode(L"msg", L"text", L"こんにちは");
        pMenu->PushMicrocode(L"begin_selector", L"result_target", L"this.g.r");
        pMenu->PushMicrocode(L"add_menu_item", L"text", L"はい");
        pMenu->PushMicrocode(L"add_menu_item", L"text", L"いいえ");
        pMenu->PushMicrocode(L"end_selector", L"timeout", (int64_t)0);
        scenario.m_variables.MarkRead(L"story", 12);
        scenario.m_variables.MarkRead(L"章", 3);
        // Sound channels without files (nothing plays in the harness),
        // saved with their volumes, lines and loop modes.
        scenario.m_sound.SetVolume(3, 0.5, 0.25);
        scenario.m_sound.SetLoop(3, CalvoriaGL::CGLSoundProcessor::loopAuto);
        scenario.m_sound.SetVolumeLines(3, 0x200);
        scenario.m_sound.OpenSound(7, L"missing.wpl");
        // The current screen with a layer on a looping move, saved among the
        // graphics processor's screens.
        scenario.m_graphics.SelectScreen(0);
        if (CalvoriaGL::CGLGraphicsLayer *pScreen = scenario.m_graphics.GetCurrentScreen()) {
            CalvoriaGL::CGLGraphicsLayer *pLayer = new CalvoriaGL::CGLGraphicsLayer;
            pLayer->SetID(L"a");
            pScreen->AddChild(pLayer);
            CalvoriaGL::CGLGraphicsLayer::MovePoint point;
            point.param.x = 30;
            point.time = 100;
            pLayer->PrepareMove(false);
            pLayer->AddMovePoint(point);
            pLayer->StartMove(1, false);
        }
        for (int i = 0; i < 3; ++i) {
            KSystem::AdvanceFrameStepClock(16);
            kernel.ExecuteFrame();
        }
        if (fLogEntry && !scenario.m_message.m_arrayLog.empty() && scenario.m_message.m_arrayLog[0]->m_pSave)
            bytes = Framed(*scenario.m_message.m_arrayLog[0]->m_pSave);
        else if (!fLogEntry) {
            KSystem::KSmartBuffer buffer;
            kernel.SaveObject(&buffer);
            bytes = BytesOf(buffer);
        }
    }
    KSystem::SetFrameStepMode(false);
    manager.ReleaseModule(pModule);
    return bytes;
}

// The shared flags with deeds and read-mark strings, as SaveSharedFlags
// writes them.
Fuzz::Bytes SavedSharedFlags()
{
    Fuzz::CacheOnlyManager manager;
    Fuzz::ScenarioKernel scenario(manager);
    scenario.m_variables.MarkRead(L"story", 10);
    scenario.m_variables.MarkRead(L"story", 0);
    scenario.m_variables.MarkRead(L"章", 700);
    scenario.m_variables.AddDeed(L"story#top");
    KSystem::KXMLDocument element;
    element.SetTag(L"shared");
    scenario.m_variables.SaveSharedFlags(&element);
    return Framed(element);
}

// Which object a saved stream holds, from the tag at its start.
enum SavedKind
{
    savedThread,
    savedKernel,
    savedShared,
};

SavedKind KindOf(const Fuzz::Bytes &input)
{
    const std::string strHead(input.begin() + (std::ptrdiff_t)std::min<size_t>(4, input.size()),
                              input.begin() + (std::ptrdiff_t)std::min<size_t>(40, input.size()));
    if (strHead.rfind("<CalvoriaGL::CGLKernel", 0) == 0 || strHead.rfind("<save", 0) == 0)
        return savedKernel;
    if (strHead.rfind("<shared", 0) == 0)
        return savedShared;
    return savedThread;
}

class ScenarioObjectReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "scenario_objects"; }
    uint32_t SeedNumber() const override { return 0x5CE2; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("deep", SavedThread(3, true)));
        seeds.push_back(Fuzz::MakeSeed("shallow", SavedThread(1, false)));
        seeds.push_back(Fuzz::MakeSeed("kernel", SavedKernel(false)));
        seeds.push_back(Fuzz::MakeSeed("log_entry", SavedKernel(true)));
        seeds.push_back(Fuzz::MakeSeed("shared_flags", SavedSharedFlags()));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        Fuzz::CacheOnlyManager manager;
        CalvoriaGL::CGLModule *pModule = LoadStory(manager);
        if (pModule == nullptr) {
            check.Fail(Fuzz::kindResult, "the fixed module does not load");
            return;
        }
        const SavedKind kind = KindOf(input);
        if (kind == savedKernel)
            ReadKernel(manager, input, check);
        else if (kind == savedShared)
            ReadSharedFlags(manager, input, check);
        else {
            CalvoriaGL::CGLThread thread(&manager, nullptr);
            Fuzz::InputFile file(input);
            const int nResult = thread.LoadObject(&file);
            check.Expect(nResult == 0 || !check.Intact(), "a seed that does not restore");
            if (check.Intact())
                check.Expect(thread.GetStackDepth() > 0 || thread.GetBlock() != nullptr, "a seed without frames");
            Fuzz::WalkThread(thread, 1000);
        }
        check.Expect(pModule->GetRefCount() == 1, "a restored object kept or lost module counts");
        manager.ReleaseModule(pModule);
    }

private:
    // A kernel restored from the stream, its restore finished, then run
    // for a few frames; a restored thread's frame budget is bounded so a
    // loop of the save cannot hold a frame for long.
    static void ReadKernel(CalvoriaGL::CGLModuleManager &manager, const Fuzz::Bytes &input, Fuzz::Check &check)
    {
        KSystem::SetFrameStepMode(true);
        {
            Fuzz::ScenarioKernel scenario(manager);
            Fuzz::InputFile file(input);
            const int nResult = scenario.m_kernel.LoadObject(&file);
            check.Expect(nResult == 0 || !check.Intact(), "a kernel seed that does not restore");
            if (nResult == 0) {
                for (uint32_t i = 0; i < scenario.m_kernel.GetThreadCount(); ++i) {
                    CalvoriaGL::CGLThread *pThread = scenario.m_kernel.GetThreadAt(i);
                    pThread->SetFrameTimeout(std::min<int64_t>(std::max<int64_t>(pThread->GetFrameTimeout(), 0), 20));
                }
                scenario.m_kernel.OnLoaded();
                if (check.Intact()) {
                    check.Expect(scenario.m_kernel.GetThreadCount() == 2, "a kernel seed without its threads");
                    // The kernel's own save was taken with the menu open.
                    const bool fOwnSave = input.size() > 5 && input[5] == 'C';
                    check.Expect(!fOwnSave || scenario.m_message.GetOpenSelector() != nullptr,
                                 "a kernel seed that does not reopen its menu");
                    check.Expect(!fOwnSave || scenario.m_graphics.FindLayer(L"a") != nullptr,
                                 "a kernel seed without its current screen");
                }
                check.Expect(scenario.m_graphics.GetScreenCount() <= CalvoriaGL::CGLGraphicsProcessor::maxScreens,
                             "restored screens above the cap");
                check.Expect(scenario.m_sound.GetChannelCount() <= CalvoriaGL::CGLSoundProcessor::maxChannels,
                             "restored sound channels above the cap");
                CalvoriaGL::CGLSoundProcessor::SoundChannel *pChannel = scenario.m_sound.FindChannel(3);
                check.Expect(!check.Intact() ||
                                 (pChannel != nullptr && pChannel->m_rVolumeRight == 0.25 &&
                                  pChannel->m_nVolumeLines == 0x200 && scenario.m_sound.FindChannel(7) != nullptr),
                             "a kernel seed lost its sound channels");
                RunFrames(scenario, 8);
            }
        }
        KSystem::SetFrameStepMode(false);
    }
    // Shared flags restored from the stream, their read marks loaded, used
    // and written back.
    static void ReadSharedFlags(CalvoriaGL::CGLModuleManager &manager, const Fuzz::Bytes &input, Fuzz::Check &check)
    {
        Fuzz::ScenarioKernel scenario(manager);
        Fuzz::InputFile file(input);
        SharedFlagsObject object(scenario.m_variables);
        const int nResult = object.LoadObject(&file);
        check.Expect(nResult == 0 || !check.Intact(), "a shared-flags seed that does not restore");
        CalvoriaGL::CGLVariablesProcessor &variables = scenario.m_variables;
        variables.LoadReadMarks();
        if (check.Intact()) {
            check.Expect(variables.IsRead(L"story", 10) && variables.IsRead(L"章", 700) &&
                             !variables.IsRead(L"story", 9),
                         "a shared-flags seed lost its read marks");
            check.Expect(variables.GetDeed(L"story#top") == 1, "a shared-flags seed lost its deed");
        }
        variables.MarkRead(L"story", 20);
        variables.IsRead(L"章", 1);
        variables.AddDeed(L"story#top");
        variables.FlushReadMarks();
    }

    // The shared flags restored as a saved object holding their element.
    class SharedFlagsObject : public CalvoriaGL::CGLObject
    {
    public:
        explicit SharedFlagsObject(CalvoriaGL::CGLVariablesProcessor &variables) : m_variables(variables) {}
        CalvoriaGL::CGLKernel *GetKernel() override { return nullptr; }
        int SaveState(KSystem::KXMLDocument *, CalvoriaGL::CGLKernel *) override { return 0; }
        int RestoreState(KSystem::KXMLDocument *pElement, CalvoriaGL::CGLKernel *) override
        {
            m_variables.RestoreSharedFlags(pElement);
            return 0;
        }
        int OnRestored(CalvoriaGL::CGLKernel *) override { return 0; }

    private:
        CalvoriaGL::CGLVariablesProcessor &m_variables;
    };
};

Fuzz::Registration<ScenarioObjectReader> s_scenarioObjects;

} // namespace

namespace {

// The saved layer reader: mutated save streams of a scenario graphics layer
// (style, stored parameter, move list, an image sub-layer and a queued move
// action) loaded, bound, moved and stepped.  Whatever the bytes, a load
// either fails or yields a layer whose sizes and move lists stay within
// their caps.
Fuzz::Bytes SavedLayer()
{
    using CalvoriaGL::CGLGraphicsLayer;
    CGLGraphicsLayer layer;
    CGLGraphicsLayer::LayerStyle style;
    style.layer_type = CGLGraphicsLayer::typeLayerSet;
    style.layer_width = 64;
    style.layer_height = 32;
    style.offset_x = 5;
    layer.SetLayerStyle(style);
    CGLGraphicsLayer *pSub = new CGLGraphicsLayer;
    pSub->SetID(L"@sub");
    layer.AddChild(pSub);
    CGLGraphicsLayer::MovePoint point;
    point.param.x = 40;
    point.time = 200;
    point.v0 = 0;
    layer.PrepareMove(false);
    layer.AddMovePoint(point);
    layer.StartMove(1, false);
    layer.PrepareMove(true);
    layer.AddMovePoint(point);
    KSystem::KSmartBuffer buffer;
    layer.SaveObject(&buffer);
    return BytesOf(buffer);
}

class ScenarioLayerReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "scenario_layers"; }
    uint32_t SeedNumber() const override { return 0x5CE3; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { seeds.push_back(Fuzz::MakeSeed("layer", SavedLayer())); }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        using CalvoriaGL::CGLGraphicsLayer;
        CGLGraphicsLayer layer;
        Fuzz::InputFile file(input);
        const int nResult = layer.LoadObject(&file);
        check.Expect(nResult == 0 || !check.Intact(), "a layer seed that does not load");
        layer.OnLoaded();
        check.Expect(layer.GetLayerStyle().HasSaneSize(), "a loaded layer size above the cap");
        check.Expect(layer.m_arrayMoves.GetLength() <= CGLGraphicsLayer::maxMovePoints,
                     "a loaded move list above the cap");
        if (check.Intact())
            check.Expect(layer.GetSubLayer() != nullptr && layer.HasActions(), "a layer seed lost its parts");
        layer.FindLayerByPath(L"@sub.x");
        layer.StartMove(0, false);
        for (int i = 0; i < 4; ++i)
            layer.UpdateFrame(60);
        layer.IsMoving(true);
        layer.FinishMove(true, true);
    }
};

Fuzz::Registration<ScenarioLayerReader> s_scenarioLayers;

} // namespace
