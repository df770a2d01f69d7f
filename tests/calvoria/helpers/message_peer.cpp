// Helper of message_peer_test.sh: runs a message through a kernel with the
// core, variables and message processors (the recording window) and writes
// into the folder, for the peer to read:
//   log_save.xml   the "save" element of the message's log entry (UTF-8);
//   read_marks.txt one line per key: the key, the Base64 text stored for it
//                  and the indexes marked, separated by tabs.
//   calvoria_message_peer FOLDER
#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_variables_processor.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_text_encoding.h"
#include "common/kovara/ksys_performance_timer.h"
#include "support/recording_message_window.h"
#include "support/scenario_host.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Binary mode keeps the bytes as given, with no line end conversion. The file is closed even after
// a short write, and the result of closing counts too, since buffered data may fail to reach the
// disk only then.
bool WriteFile(const std::string &strPath, const std::string &strBytes)
{
    FILE *f = std::fopen(strPath.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool fOk = std::fwrite(strBytes.data(), 1, strBytes.size(), f) == strBytes.size();
    return std::fclose(f) == 0 && fOk;
}

std::string Utf8(const KSystem::KString &str)
{
    const KSystem::KArray<char> arrayBytes = str.ToUTF8();
    // An empty string may come without a buffer, and std::string must not be built from a null
    // pointer.
    return std::string(arrayBytes.GetBuffer() != nullptr ? arrayBytes.GetBuffer() : "", arrayBytes.GetLength());
}

// Returns 0, or a code for the step that failed: 2 for the virtual machine, 3 for the
// configuration, 4 for the log entry, 6 for the read marks, and 5 and 8 for the two files. Codes 1
// and 7 are main's, so keep new ones distinct.
int Run(const std::string &strFolder)
{
    using namespace CalvoriaGL;
    // Declared first, so the host and its kernel outlive the processors added below.
    CalvoriaTest::ScenarioHost host;
    CGLKernel &kernel = host.Kernel();
    CGLLumicCoreProcessor core;
    CGLVariablesProcessor variables;
    CalvoriaTest::TestMessageProcessor message;
    kernel.AddProcessor(&core);
    kernel.AddProcessor(&variables);
    kernel.AddProcessor(&message);
    if (!variables.SetVirtualMachine(host.Machine()))
        return 2;
    Velnor::VNContext *pContext = kernel.GetContext();
    Velnor::VNObject *pDefault = pContext->GetClassAt(Velnor::VNContext::classHashMap)->Construct(pContext, nullptr);
    kernel.SetDefaultObject(pDefault);
    Velnor::VNObject::Release(pDefault);
    // The configuration refers to both maps by these names, so they are made before it is handed
    // over.
    kernel.EvaluateText(L"this.g = new HashMap()", nullptr);
    kernel.EvaluateText(L"this.s = new HashMap()", nullptr);
    KSystem::KXMLDocument configuration;
    if (configuration.ParseText(L"<scenario><variables game_flags='this.g' shared_flags='this.s'/></scenario>",
                                nullptr) != 0)
        return 3;
    kernel.Configure(configuration.GetChild(L"scenario"));
    kernel.ResetScenario();

    // Narrow literals take the program's code page: the module's UTF-8 is made here.
    host.WriteModule(L"peer.xmlcgl", Utf8(KSystem::KString(L"<msg index='10' face='face/ann.qdi' name='アン' "
                                                           L"text='こんにちは &amp; &lt;世界&gt;' voices='v1|v2'/>")));
    kernel.CreateThread(L"peer.xmlcgl", nullptr, nullptr, L"main");
    // The switch is a free function and not part of the host, so it is set back right after the
    // single frame.
    KSystem::SetFrameStepMode(true);
    host.RunFrames(1);
    KSystem::SetFrameStepMode(false);
    // One frame has to be enough for the message to be logged, exactly once and with its saved
    // element.
    if (message.m_arrayLog.size() != 1 || message.m_arrayLog[0]->m_pSave == nullptr)
        return 4;
    KSystem::KSmartBuffer saved;
    message.m_arrayLog[0]->m_pSave->FormatElement(saved, 0, KSystem::charsetUTF8);
    std::string strSave((size_t)saved.GetLength(), '\0');
    if (!strSave.empty())
        saved.ReadAt(0, &strSave[0], (uint32_t)strSave.size());
    if (!WriteFile(strFolder + "/log_save.xml", strSave))
        return 5;

    // One key has a single index, the other is not ASCII and has several, from 0 to 1000, with 7
    // and 8 side by side.
    const struct
    {
        const wchar_t *m_pwszKey;
        std::vector<int> m_indexes;
    } marks[] = {{L"story", {10}}, {L"章", {0, 7, 8, 23, 1000}}};
    std::string strMarks;
    for (const auto &mark : marks)
    {
        std::string strIndexes;
        for (int nIndex : mark.m_indexes)
        {
            variables.MarkRead(mark.m_pwszKey, nIndex);
            strIndexes += (strIndexes.empty() ? "" : ",") + std::to_string(nIndex);
        }
        // The marks have to be flushed before the stored text is read back below.
        variables.FlushReadMarks();
        if (variables.GetReadMarks() == nullptr)
            return 6;
        KSystem::KString strStored;
        // A key with nothing stored gives an empty field, not an error, which leaves it to the
        // peer to notice.
        variables.GetReadMarks()->GetStringMember(strStored, variables.GetContext(), mark.m_pwszKey, L"");
        strMarks += Utf8(KSystem::KString(mark.m_pwszKey)) + "\t" + Utf8(strStored) + "\t" + strIndexes + "\n";
    }
    // The message of the run was marked read under its module's title.
    {
        KSystem::KString strStored;
        variables.GetReadMarks()->GetStringMember(strStored, variables.GetContext(), L"peer", L"");
        // The 10 is written by hand and has to match the index of the msg tag above, as "peer" has
        // to match the module's file name.
        strMarks += "peer\t" + Utf8(strStored) + "\t10\n";
    }
    if (!WriteFile(strFolder + "/read_marks.txt", strMarks))
        return 8;
    // Ends the threads while the processors still exist, since those are destroyed on return
    // before the host.
    kernel.RemoveAllThreads();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: calvoria_message_peer FOLDER\n");
        return 1;
    }
    try
    {
        return Run(argv[1]);
    }
    catch (...)
    {
        // A code that Run does not use, so the calling script can tell an escaped exception from a
        // failed step.
        return 7;
    }
}
