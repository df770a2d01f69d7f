// The saved scenario object reader: mutated saves of scenario threads
// restored over a cached module and stepped.  Whatever the bytes, a restore
// either refuses the stream or yields a thread that runs and, once
// destroyed, has given back every module count its frames took.
#include "readers/scenario_walk.h"

#include "common/kovara/ksys_smart_buffer.h"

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

class ScenarioObjectReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "scenario_objects"; }
    uint32_t SeedNumber() const override { return 0x5CE2; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("deep", SavedThread(3, true)));
        seeds.push_back(Fuzz::MakeSeed("shallow", SavedThread(1, false)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        Fuzz::CacheOnlyManager manager;
        CalvoriaGL::CGLModule *pModule = LoadStory(manager);
        if (pModule == nullptr) {
            check.Fail(Fuzz::kindResult, "the fixed module does not load");
            return;
        }
        {
            CalvoriaGL::CGLThread thread(&manager, nullptr);
            Fuzz::InputFile file(input);
            const int nResult = thread.LoadObject(&file);
            check.Expect(nResult == 0 || !check.Intact(), "a seed that does not restore");
            if (check.Intact())
                check.Expect(thread.GetStackDepth() > 0 || thread.GetBlock() != nullptr, "a seed without frames");
            Fuzz::WalkThread(thread, 1000);
        }
        check.Expect(pModule->GetRefCount() == 1, "a restored thread kept or lost module counts");
        manager.ReleaseModule(pModule);
    }
};

Fuzz::Registration<ScenarioObjectReader> s_scenarioObjects;

} // namespace
