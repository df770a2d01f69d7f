// The environment's start-up questions: whether to update the application
// from the version list, and whether the machine meets the launch
// requirements.
#include "win32/kovara/ksys_environment.h"

#include "base/nsl_object.h"
#include "base/nsl_processor.h"
#include "common/kovara/ksys_application_shell_hook.h"
#include "common/kovara/ksys_string_parser.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_shell.h"

#include <cstdio>

namespace KSystem {

namespace {

// Gives empty text in place of a null buffer. The pointer is borrowed from the string, so it lasts
// only as long as that string; a temporary passed inside a call lives until the call returns.
const wchar_t *TextOf(const KString &str) { return str.GetBuffer() != nullptr ? str.GetBuffer() : L""; }

// Deletes the shell's reader when it goes.
struct ReaderHolder
{
    explicit ReaderHolder(NSLObject *pReader) : m_pReader(pReader) {}
    ~ReaderHolder() { delete m_pReader; }
    // Not copyable, since two holders of one reader would delete it twice.
    ReaderHolder(const ReaderHolder &) = delete;
    ReaderHolder &operator=(const ReaderHolder &) = delete;
    NSLObject *m_pReader;
};

// The text with "%(0)" replaced by the value and each backslash-'n' pair by
// a line feed, in one pass (the inserted value is not scanned again).
KString FillText(const KString &strText, const wchar_t *pwszValue)
{
    // The second key is two characters, a backslash and an n, as a text resource spells a line
    // break. The table is not const because it is sorted in place, and a new entry means raising
    // the count in both calls below.
    KString::MappingEntry table[] = {
        {L"%(0)", pwszValue},
        {L"\\n", L"\n"},
    };
    KString::SortMappingTable(table, 2);
    return strText.MappingFilter(table, 2);
}

} // namespace

// Returns 2 when the update command was started or a mandatory update was declined, otherwise 0.
// Anything that fails before the question gives 0, even for a mandatory update.
int KEnvironment::CheckApplicationUpdate(KProgressiveUserInterface *pUI)
{
    if (m_bUpdateEnabled == 0)
        return 0;
    const KApplicationShellHook *pHook = GetApplicationShellHook();
    if (pHook == nullptr || pHook->m_pfnNewVersionDownloader == nullptr || pHook->m_pfnLoadVersionList == nullptr ||
        pHook->m_pfnSelectPackages == nullptr || pHook->m_pfnGetPackageInfo == nullptr)
        return 0;
    // Declared before the package array and held to the end, because the packages are looked up
    // through this reader; every return below deletes it.
    ReaderHolder reader(pHook->m_pfnNewVersionDownloader());
    if (reader.m_pReader == nullptr || pHook->m_pfnLoadVersionList(reader.m_pReader, TextOf(m_strUpdateURL)) != 0)
        return 0;
    KArray<KXMLDocument *> arrayPackages;
    if (pHook->m_pfnSelectPackages(reader.m_pReader, arrayPackages, m_nApplicationVersion) <= 0 ||
        arrayPackages.GetLength() == 0)
        return 0;

    if (m_bUpdateWithoutConfirmation == 0)
    {
        const KString strText =
            GetText(L"ID_CONFIRM_UPDATE_APP", SelectLanguageText(GetBuiltInText(L"ID_CONFIRM_UPDATE_APP")));
        KString strList;
        for (uint32_t i = 0; i < arrayPackages.GetLength(); ++i)
        {
            // A package whose details cannot be read loses its line in the list, but the question
            // is still asked.
            KVersionPackageInfo info;
            if (pHook->m_pfnGetPackageInfo(reader.m_pReader, arrayPackages[i], info) != 0)
                continue;
            KString strLine;
            // Whole kilobytes, rounded down: 3 files of 2560 bytes in total show as "(3files,
            // 2KB)", and less than 1024 bytes shows as 0KB.
            strLine.Format(L"%s (%dfiles, %dKB)\n", TextOf(info.m_strDisplayName), (int)info.m_nFileCount,
                           (int)(info.m_nTotalSize / 1024));
            strList.Append(strLine);
        }
        // Only a plain yes starts the update: a box that could not be shown
        // counts as declined.
        const int nAnswer = ProgressFace(pUI)->MessageBox(TextOf(FillText(strText, TextOf(strList))),
                                                          TextOf(m_strApplicationName), boxOKCancel);
        if (nAnswer != resultOK)
            return m_bUpdateMandatory != 0 ? 2 : 0;
    }

    KString strProgram, strParameters;
    const bool fParameters = SplitCommand(m_strUpdateCommand, strProgram, strParameters);
    if (strProgram.GetLength() == 0)
        return 0;
    // With no parameters the shell gets null rather than empty text. A command that fails to start
    // gives 0, mandatory or not.
    const int nStarted =
        OpenShellFile(fParameters ? TextOf(strParameters) : nullptr, TextOf(strProgram), nullptr, 0, nullptr);
    return nStarted == 0 ? 2 : 0;
}

bool KEnvironment::SplitCommand(const KString &strCommand, KString &strProgram, KString &strParameters)
{
    // Backslashes in the quotes are path separators, not escapes.
    KStringParser parser;
    parser.AttachString(strCommand);
    // Emptied first, so that the early returns leave no text from an earlier call.
    strProgram.FreeString();
    strParameters.FreeString();
    if (!parser.PassSpace())
        return false;
    const wchar_t chQuote = parser.CurrentCharacter();
    if (chQuote == L'"' || chQuote == L'\'')
    {
        // Steps over the opening quote; the same character then ends the program's name.
        parser.GetCharacter();
        parser.GetEnclosedString(strProgram, chQuote, KStringParser::ctrlNoEscInQuote | KStringParser::ctrlNoEscInDQuote);
    }
    else
        parser.GetString(strProgram);
    if (!parser.PassSpace())
        return false;
    // The rest is taken as it stands, quotes included, for the started program to parse.
    strParameters = parser.SubString((int)parser.GetIndex());
    return true;
}

// Returns 1 as soon as the user cancels a warning, otherwise 0. An unmet requirement only asks, so
// the user may go on regardless.
int KEnvironment::CheckRequirements()
{
    if (m_nRequiredMemory != 0)
    {
        MEMORY_STATUS status = {};
        GetMemoryStatus(&status);
        // Physical memory stands in when no virtual figure is given; if both are 0 the amount is
        // unknown and the check is skipped. Megabytes round down, so 511.9 free against 512
        // required asks.
        const uint64_t nFree = status.m_nAvailVirtual != 0 ? status.m_nAvailVirtual : status.m_nAvailPhysical;
        if (nFree != 0 && nFree / 1048576 < m_nRequiredMemory)
        {
            char szRequired[16];
            std::snprintf(szRequired, sizeof szRequired, "%u", (unsigned)m_nRequiredMemory);
            const KString strText =
                GetText(L"ID_CONFIRM_REQ_MEMORY", SelectLanguageText(GetBuiltInText(L"ID_CONFIRM_REQ_MEMORY")));
            // Only an explicit cancel stops here, unlike the update question, where only an
            // explicit OK goes ahead.
            if (ShowMessageBox(TextOf(FillText(strText, TextOf(KString(szRequired)))), TextOf(m_strApplicationName),
                               boxOKCancel, nullptr) == resultCancel)
                return 1;
        }
    }
    // What the machine's compiler can use of the required features.
    const uint32_t nOffered = (DetectProcessorFeatures() & NSL_PROCESSOR_SSE2) != 0 ? 0x73 : 0x11;
    // Asks if any required bit is not offered: 0x20 passes with SSE2, being within 0x73, but is
    // left over against 0x11.
    if (((uint32_t)m_nRequiredFeatures & ~nOffered) != 0)
    {
        const KString strText = GetText(L"ID_CONFIRM_REQ_JIT_FEATURES",
                                        SelectLanguageText(GetBuiltInText(L"ID_CONFIRM_REQ_JIT_FEATURES")));
        if (ShowMessageBox(TextOf(strText), TextOf(m_strApplicationName), boxOKCancel, nullptr) == resultCancel)
            return 1;
    }
    return 0;
}

} // namespace KSystem
