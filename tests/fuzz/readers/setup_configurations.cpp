// Reader of installer configurations: mutated "setup.xml" documents read by
// the installer's Main into file sets over a fixture folder, nothing copied.
// Every set must stay within the entry and path limits, and the total size
// must be the sum of the sets'.
#include "fuzz_harness.h"

#include "apps/kgl_confined_path.h"
#include "apps/kgl_installer_application.h"
#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_parser_error.h"

#include <cstdio>
#include <string>

namespace {

// The process id keeps two runs at the same time out of each other's folder, while every call
// within one process gives the same path. SetUp, MakeSeeds and TearDown rely on that. GetTempPathW
// ends its path with a backslash, so none is added.
std::wstring TempFolder()
{
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"nolvix_setup_fixture_" + std::to_wstring(::GetCurrentProcessId());
}

std::string Utf8(const std::wstring &text)
{
    // The length -1 makes the count include the closing zero: for L"ab" it is 3, and the resize
    // below cuts the string to 2 bytes. If the conversion fails the count is 0, the string gets
    // one byte, and the same resize leaves it empty.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(n > 0 ? n : 1, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), n, nullptr, nullptr);
    bytes.resize(bytes.size() - 1);
    return bytes;
}

void WriteFile(const std::wstring &path, const std::string &bytes)
{
    // Binary mode keeps the bytes as given, and a file left by an earlier run is overwritten. A
    // file that cannot be opened is passed over without a report.
    FILE *pFile = _wfopen(path.c_str(), L"wb");
    if (pFile == nullptr)
        return;
    fwrite(bytes.data(), 1, bytes.size(), pFile);
    fclose(pFile);
}

// The fixture: two files and a sub-folder with one more.
void MakeFixture()
{
    // The parent must be made before its sub-folder, as CreateDirectoryW makes one level at a
    // time.
    const std::wstring folder = TempFolder();
    ::CreateDirectoryW(folder.c_str(), nullptr);
    ::CreateDirectoryW((folder + L"\\sub").c_str(), nullptr);
    // The sizes 4, 2 and 1 give each choice of files a sum of its own: 6 can only be the two files
    // of the top folder, and 7 is all three.
    WriteFile(folder + L"\\a.txt", "aaaa");
    WriteFile(folder + L"\\b.bin", "bb");
    WriteFile(folder + L"\\sub\\c.txt", "c");
}

// The installer's configuration read from memory, then its Main.
class Installer : public KovaraGL::KGLInstallerApplication
{
public:
    // Gives -1 when the environment cannot be read, before Main has run, and otherwise the result
    // of Main. Read counts on the difference: it expects a box for the result 1 alone.
    int ReadConfiguration(const Fuzz::Bytes &input)
    {
        KSystem::KMemoryReferenceFile file;
        file.AttachMemory(const_cast<uint8_t *>(input.data()), static_cast<uint32_t>(input.size()));
        KSystem::KParserErrorLogger errors;
        if (m_vm.ReadEnvironmentFile(&file, &errors) != 0)
            return -1;
        return Main();
    }
};

// The script-error box of a refused configuration is its documented
// answer, not a question to the user of the harness.
int32_t AnswerScriptError(NSLPromptRequest *pRequest, void *pContext)
{
    *static_cast<int *>(pContext) += 1;
    // The count above goes up for a prompt of any kind, but only a message box is answered with
    // IDOK.
    return pRequest->nKind == NSL_PROMPT_MESSAGE_BOX ? IDOK : 0;
}

// The seeds carry the path of the fixture folder, so their bytes differ from one process to the
// next. MakeSeeds needs only the name of the folder, while Read needs the files that SetUp puts
// there.
class SetupConfigurationReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "setup_configurations"; }
    uint32_t SeedNumber() const override { return 0x5E7A; }
    void SetUp() override { MakeFixture(); }
    void TearDown() override
    {
        // RemoveDirectoryW removes only empty folders, so the files go before their folder and the
        // sub-folder before its parent. A file added to MakeFixture must be deleted here too, or
        // the folder stays behind.
        const std::wstring folder = TempFolder();
        ::DeleteFileW((folder + L"\\sub\\c.txt").c_str());
        ::RemoveDirectoryW((folder + L"\\sub").c_str());
        ::DeleteFileW((folder + L"\\a.txt").c_str());
        ::DeleteFileW((folder + L"\\b.bin").c_str());
        ::RemoveDirectoryW(folder.c_str());
    }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const std::string folder = Utf8(TempFolder());
        // Four file sets, the number that Read expects of the unchanged seed: everything with
        // sub-folders, the text files, an online file, and one file with an archive that
        // MakeFixture does not make.
        const std::string text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<dorvane><display caption=\"Fuzz\"/><vm "
            "multi_boot=\"true\"/><install bland_name=\"M\" app_name=\"A\" log_file=\"uninst.log\"><file_sets>"
            "<file_set src=\"" +
            folder + "\\*.*\" sub_dir=\"true\" dst=\"data\"/><file_set src=\"" + folder +
            "\\*.txt\" sub_dir=\"True\"/><file_set src=\"http://127.0.0.1:1/x/online.bin\" sha256=\"00\"/>"
            "<file_set src=\"" +
            folder + "\\b.bin\" src_arc=\"" + folder +
            "\\missing.arc\" encrypt=\"true\" src_pass=\"pw\"/></file_sets><desktop><shortcut name=\"A\" "
            "link=\"a.txt\"/></desktop></install></dorvane>";
        seeds.push_back(Fuzz::MakeSeed("sets", Fuzz::Bytes(text.begin(), text.end())));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        Installer installer;
        int nBoxes = 0;
        // The hook counts into a local variable, so the previous hook is put back as soon as the
        // configuration has been read, before nBoxes goes out of scope.
        const NSLPromptHook pfnPrevious = nslSetPromptHook(&AnswerScriptError, &nBoxes);
        const int nResult = installer.ReadConfiguration(input);
        nslSetPromptHook(pfnPrevious, nullptr);
        check.Expect(nBoxes == (nResult == 1 ? 1 : 0), "a box without a refusal");
        uint64_t nTotal = 0;
        // The limits and the sum are checked for a refused configuration as well, over whatever
        // sets it left.
        for (const auto &pSet : installer.GetFileSets()) {
            check.Expect(pSet->m_entries.size() <= KovaraGL::KGLInstallerApplication::MaxFileSetEntries,
                         "a file set above the entry limit");
            for (const auto &entry : pSet->m_entries)
                check.Expect(static_cast<uint32_t>(entry.m_strPath.GetLength()) <= KovaraGL::MaxConfinedPathUnits,
                             "an entry path above the limit");
            nTotal += pSet->m_nTotalSize;
        }
        check.Expect(nTotal == installer.GetTotalSize(), "the total size is not the sum of the sets");
        if (check.Intact()) {
            check.Expect(nResult == 0, "the seed was refused");
            check.Expect(installer.GetFileSets().size() == 4, "the seed's sets are missing");
        }
    }
};

Fuzz::Registration<SetupConfigurationReader> s_setupConfigurations;

} // namespace
