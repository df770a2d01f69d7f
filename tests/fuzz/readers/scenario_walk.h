// The scenario readers' shared pieces: a module cache that never opens a
// file (the inputs name modules, and a mutated name must not reach the
// file system), a bounded walk of a thread that enters blocks, jumps to
// labels and returns as block tags would, a kernel with the core, variables,
// message and graphics processors (the message processor over the recording
// message window, the graphics processor's screens below a plain sprite),
// and a bounded run of a module's threads through it.
#pragma once

#include "fuzz_harness.h"

#include "common/calvoria/cgl_graphics_processor.h"
#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_module_manager.h"
#include "common/calvoria/cgl_sound_processor.h"
#include "common/calvoria/cgl_thread.h"
#include "common/calvoria/cgl_variables_processor.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_performance_timer.h"
#include "support/recording_message_window.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

namespace Fuzz {

class CacheOnlyManager : public CalvoriaGL::CGLModuleManager
{
public:
    KSystem::KFileInterface *OpenFile(const wchar_t *) override { return nullptr; }
};

// A read-only file over the input's bytes.
class InputFile : public KSystem::KMemoryReferenceFile
{
public:
    explicit InputFile(const Bytes &bytes) : m_bytes(bytes)
    {
        AttachMemory(m_bytes.empty() ? nullptr : m_bytes.data(), (uint32_t)m_bytes.size());
    }

private:
    Bytes m_bytes;
};

// Runs the thread for at most nSteps elements; the path through a module
// depends only on the module.
inline void WalkThread(CalvoriaGL::CGLThread &thread, int nSteps)
{
    using CalvoriaGL::CGLThread;
    for (int i = 0; i < nSteps && thread.GetStatus() == CGLThread::threadExecute; ++i) {
        CalvoriaGL::CGLCode *pCode = thread.GetCurrentCode();
        CalvoriaGL::CGLModule *pModule = thread.GetModule();
        CalvoriaGL::CGLModule::CodeBlock *pBlock =
            pCode != nullptr && pModule != nullptr ? pModule->FindBlock(pCode) : nullptr;
        if (pBlock != nullptr && thread.GetMicrocodeCount() == 0) {
            thread.PushFrame(1);
            thread.SetPosition(pBlock, 0, (i & 1) != 0 ? (uint32_t)CGLThread::flagLoop : 0u);
            continue;
        }
        if (pCode != nullptr && pCode->GetTag() == L"jump" && (i % 5) == 0) {
            KSystem::KString strLabel = pCode->GetAttrString(L"label");
            if (thread.Jump(nullptr, strLabel.GetTerminatedText(), 0) == 0)
                continue;
        }
        if (pCode != nullptr && pCode->GetTag() == L"break") {
            thread.ReturnTo(CGLThread::flagLoop);
            continue;
        }
        thread.Advance();
    }
}

// The script machine of the conditions, made once.
inline Velnor::VNVirtualMachine *ScenarioMachine()
{
    static Velnor::VNVirtualMachine *s_pMachine = [] {
        Velnor::VNVirtualMachine *pMachine = new Velnor::VNVirtualMachine;
        pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        return pMachine;
    }();
    return s_pMachine;
}

// Buffers of the graphics processor's layers: asked, attaches nothing.
class NoBufferObjects : public CalvoriaGL::CGLBufferProvider
{
public:
    KovaraGL::KGLObject *GetBufferObject(int) override { return nullptr; }
};

// A kernel as a scenario host sets it up: the core, variables, message and
// graphics processors (the message processor over the recording window, the
// graphics processor's screens below a sprite of its own, with small
// styles so that mutated layers stay cheap and screen 0 made on reset), a default
// object holding the game flags "g" and the shared flags "s" as maps, and
// the module manager given.  The click is held down and every menu answers
// its first value, so message and menu waits end.
class ScenarioKernel
{
public:
    explicit ScenarioKernel(CalvoriaGL::CGLModuleManager &manager)
    {
        m_kernel.SetVirtualMachine(ScenarioMachine());
        m_kernel.SetModuleManager(&manager);
        m_kernel.AddProcessor(&m_core);
        m_kernel.AddProcessor(&m_variables);
        m_kernel.AddProcessor(&m_message);
        m_kernel.AddProcessor(&m_graphics);
        m_kernel.AddProcessor(&m_sound);
        m_graphics.SetDisplayTarget(&m_buffers, &m_parent, 100);
        m_variables.SetVirtualMachine(ScenarioMachine());
        Velnor::VNContext *pContext = m_kernel.GetContext();
        Velnor::VNObject *pDefault =
            pContext->GetClassAt(Velnor::VNContext::classHashMap)->Construct(pContext, nullptr);
        m_kernel.SetDefaultObject(pDefault);
        Velnor::VNObject::Release(pDefault);
        m_kernel.EvaluateText(L"this.g = new HashMap()", nullptr);
        m_kernel.EvaluateText(L"this.s = new HashMap()", nullptr);
        KSystem::KXMLDocument configuration;
        configuration.ParseText(L"<scenario><variables game_flags='this.g' shared_flags='this.s'/>"
                                L"<message stop_skip_no_read='1' save_in_log='1'/><character_definition>"
                                L"<character index='1' id='a' name='A' name_en='Ay' text_color='FF102030'/>"
                                L"</character_definition><graphics><styles layer_type='layer' layer_width='32' "
                                L"layer_height='16'><style id='buf' layer_type='buf_layer' offset_x='4'/>"
                                L"<style id='fb' ref='buf' layer_type='fb_ram'/></styles>"
                                L"<init_screen screen='0'/></graphics></scenario>",
                                nullptr);
        m_kernel.Configure(configuration.GetChild(L"scenario"));
        m_kernel.ResetScenario();
        m_message.Window().m_nTextFrames = 2;
        m_message.Window().m_nAutoWait = 100;
    }
    ~ScenarioKernel()
    {
        m_kernel.RemoveAllThreads();
        m_kernel.ExecuteFrame();
    }
    // Before each step: the click down, a choice offered.
    void Answer()
    {
        m_message.m_bClick = true;
        for (auto &window : m_message.m_windows) {
            if (window.second->m_selector.m_bOpen && !window.second->m_selector.m_bChosen)
                window.second->m_selector.Choose(0);
        }
    }

    CalvoriaGL::CGLKernel m_kernel;
    CalvoriaGL::CGLLumicCoreProcessor m_core;
    CalvoriaGL::CGLVariablesProcessor m_variables;
    CalvoriaTest::TestMessageProcessor m_message;
    // Outlives the graphics processor, which detaches its screens from it.
    KovaraGL::KGLSprite m_parent;
    NoBufferObjects m_buffers;
    CalvoriaGL::CGLGraphicsProcessor m_graphics;
    CalvoriaGL::CGLSoundProcessor m_sound;
};

// Runs a thread of the module and the threads it starts through a
// ScenarioKernel, for at most nSteps elements in all, each step as the
// kernel's frame run takes it, with the processors' frame hooks between
// rounds.  The steps are taken here, one thread after the other, so that a
// loop that never ends its frame (a "while" without children) stays
// bounded; a waiting thread moves the frame-step clock on by a frame, so
// waits end.  Every thread is gone afterwards.  The entries of the message
// log at the end.
inline size_t RunThroughKernel(CalvoriaGL::CGLModuleManager &manager, const wchar_t *pwszModule, int nSteps)
{
    size_t nLogged = 0;
    using CalvoriaGL::CGLThread;
    KSystem::SetFrameStepMode(true);
    {
        ScenarioKernel scenario(manager);
        CalvoriaGL::CGLKernel &kernel = scenario.m_kernel;
        kernel.CreateThread(pwszModule, nullptr, nullptr, L"main");
        int nStep = 0;
        while (nStep < nSteps && kernel.GetThreadCount() != 0) {
            scenario.m_core.OnFrame();
            scenario.m_variables.OnFrame();
            scenario.m_message.OnFrame();
            scenario.m_graphics.OnFrame();
            scenario.m_parent.UpdateFrame(16);
            for (uint32_t i = 0; i < kernel.GetThreadCount() && nStep < nSteps; ++i, ++nStep) {
                CGLThread *pThread = kernel.GetThreadAt(i);
                if (pThread->GetStatus() != CGLThread::threadExecute) {
                    kernel.RemoveThread(pThread);
                    continue;
                }
                scenario.Answer();
                CalvoriaGL::CGLCode *pCode = pThread->GetCurrentCode();
                const int nResult = pCode != nullptr ? kernel.ExecuteCode(pThread, pCode) : 1;
                if (nResult == 3) {
                    pThread->CheckInterrupt();
                    KSystem::AdvanceFrameStepClock(16);
                } else if (nResult != 2)
                    pThread->Advance();
            }
        }
        nLogged = scenario.m_message.m_arrayLog.size();
    }
    KSystem::SetFrameStepMode(false);
    return nLogged;
}

} // namespace Fuzz
