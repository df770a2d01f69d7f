// Reader of install logs: mutated logs loaded, searched, extended and
// removed as a dry run (the deletions recorded, never performed); every
// removal the log asks for must lie below one of the removal's roots.
#include "fuzz_harness.h"

#include "apps/kgl_confined_path.h"
#include "apps/kgl_setup_file_manager.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_smart_buffer.h"

#include <string>
#include <vector>

namespace {

// Runs a log through a setup file manager whose removal actions are replaced by callbacks that
// append to this list. Read loads the log, adds a directory and a file, clears the list, installs
// the callbacks and only then starts the removal. Each recorded path is compared with the roots
// the manager reports, and the log that remains is written and parsed again. The list is global
// because the callbacks are plain function pointers with no context argument.
std::vector<std::wstring> g_removed;

int RecordRemoval(const wchar_t *pwszPath)
{
    g_removed.push_back(pwszPath);
    return 1; // as if in use, so the deferral runs too
}
void RecordDirectory(const wchar_t *pwszPath)
{
    g_removed.push_back(pwszPath);
}
// Deferred paths are not recorded, so the root check covers just what the other two callbacks
// receive.
void RecordDeferral(const wchar_t *) {}

const KovaraGL::KGLSetupFileManager::RemovalActions kDryRun = {&RecordRemoval, &RecordDirectory, &RecordDeferral};

Fuzz::Bytes Bytes(const std::string &text)
{
    return Fuzz::Bytes(text.begin(), text.end());
}

class InstallLogReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "install_logs"; }
    uint32_t SeedNumber() const override { return 0x1A57; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "nested", Bytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup><directory path=\"C:\\Games\\App\" "
                            "created=\"1\"><file path=\"a.dat\"/><directory path=\"data\\sub\" created=\"1\">"
                            "<file path=\"b.dat\"/></directory></directory><file path=\"x.txt\"/></setup>")));
        // Taken below C:\Games\App, the path ..\..\Windows leads to C:\Windows, so this log tries
        // to reach win.ini outside its own folder.
        seeds.push_back(Fuzz::MakeSeed(
            "climbing", Bytes("<setup><directory path=\"C:\\Games\\App\"><directory path=\"..\\..\\Windows\">"
                              "<file path=\"win.ini\"/></directory></directory><note>t</note></setup>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::KGLSetupFileManager log;
        KSystem::KMemoryReferenceFile file;
        file.AttachMemory(const_cast<uint8_t *>(input.data()), static_cast<uint32_t>(input.size()));
        if (log.GetDocument().ReadDocument(file, &log.GetDocument()) != 0)
            return;
        // Must give an element whatever the log held, so a missing directory has to be created.
        KSystem::KXMLDocument *pDirectory = log.GetDirectory(L"C:\\Games\\App\\data");
        check.Expect(pDirectory != nullptr, "no directory element");
        // The result does not matter; the search only has to return on any tree.
        KovaraGL::KGLSetupFileManager::FindFile(pDirectory, L"a.dat");
        check.Expect(log.AddFile(L"C:\\Games\\App\\data\\new.dat") != nullptr, "no file element");
        // The names differ only in case, as Windows paths may, so both calls must give the one
        // existing element.
        check.Expect(log.AddFile(L"C:\\Games\\App\\data\\NEW.dat") == log.AddFile(L"C:\\Games\\App\\data\\new.dat"),
                     "the same file twice");

        // Paths left from an earlier input would be held against this log's roots.
        g_removed.clear();
        // Has to come before the removal, since this is what turns deletions into records.
        log.SetRemovalActions(&kDryRun);
        log.RemoveInstalledFiles();
        const std::vector<KSystem::KString> roots = log.GetRemovalRoots();
        for (const std::wstring &path : g_removed) {
            bool bInside = false;
            // One matching root is enough; with no roots, any recorded path fails the check.
            for (const KSystem::KString &strRoot : roots)
                if (KovaraGL::IsPathInsideFolder(path.c_str(), strRoot.GetBuffer(), true))
                    bInside = true;
            check.Expect(bInside, "a removal outside the roots");
        }

        KSystem::KSmartBuffer buffer;
        check.Expect(log.Write(buffer) == 0, "the log could not be written");
        // Back to the start, so the second manager reads what was just written.
        buffer.Seek(0, 0);
        KovaraGL::KGLSetupFileManager again;
        check.Expect(again.GetDocument().ReadDocument(buffer, &again.GetDocument()) == 0, "the written log");
    }
};

Fuzz::Registration<InstallLogReader> s_installLogs;

} // namespace
