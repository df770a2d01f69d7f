// The top-level exception report: the dump format, the filter fed with
// synthetic exception records (retries, the report, its answers, the log),
// and a child process whose real null-pointer read goes through the
// system's unhandled-exception path to the report and its log.
#include "base/nsl_exception_report.h"
#include "base/nsl_guard.h"
#include "base/nsl_prompt.h"
#include "base/nsl_string_format.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "base/system/nsl_process.h"
#include "base/system/nsl_thread.h"
#include "test_child.h"

#include <commdlg.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Heads the report box, the breakpoint question and the closing question after a save. The tests
// compare it byte for byte, so this source has to be compiled in the same character encoding as
// the texts of the report.
const char kCaption[] = "◆　例外エラー情報　◆";
const char kSavedText[] = "ログファイルを保存しました。\n処理を続行しますか？";
// Compared as a whole value, so adding an icon or default-button flag to the box fails the tests
// as surely as changing its buttons.
constexpr uint32_t kReportBoxType = MB_YESNOCANCEL | MB_SETFOREGROUND;
constexpr uint32_t kQuestionBoxType = MB_YESNO | MB_SETFOREGROUND;

// Builds the complete expected text of the report box. The code segment is fixed at 001B because
// Context() below sets SegCs to 0x1B; a test that used another segment could not use this helper.
// The wording must follow the report's own text exactly, line breaks included.
std::string ReportText(const char *pszKind, uint32_t nEip)
{
    char szText[1024];
    std::snprintf(szText, sizeof szText,
                  "▼ プログラム実行中に以下の例外エラーが発生しました。\n    %s\n"
                  "    CS:EIP = 001B:%08X\n\n詳細をログファイルに保存しますか？\n\n"
                  "※このログファイルをプログラム開発者に送ると何らかの修正情報が得られるかもしれ"
                  "ません。\n\n≫ログを保存して実行を継続する場合には「はい」を、\n≫ログを保存せ"
                  "ずに実行を継続する場合には「いいえ」を、\n≫ログを保存せずに終了する場合には「"
                  "キャンセル」を選択してください。",
                  pszKind, static_cast<unsigned>(nEip));
    return szText;
}

// Eight upper-case digits with leading zeros, the form the report uses for addresses, thread ids
// and registers: 0x1B gives "0000001B".
std::string Hex8(uint32_t nValue)
{
    char szText[16];
    std::snprintf(szText, sizeof szText, "%08X", static_cast<unsigned>(nValue));
    return szText;
}

// Narrowing to 32 bits loses nothing here: the tests set Eip, Esp and the other 32-bit registers
// of an x86 CONTEXT, so pointers have the same width as the result.
uint32_t AddressOf(const void *p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Stores the word low byte first, as an x86 program would read it, and byte by byte so that p
// needs no alignment. 0x0000FFFF becomes FF FF 00 00.
void PutWord(unsigned char *p, uint32_t nValue)
{
    p[0] = static_cast<unsigned char>(nValue);
    p[1] = static_cast<unsigned char>(nValue >> 8);
    p[2] = static_cast<unsigned char>(nValue >> 16);
    p[3] = static_cast<unsigned char>(nValue >> 24);
}

// ---------------------------------------------------------------- log reading

std::string ReadWholeFile(const std::string &path)
{
    std::string contents;
    // Binary mode keeps the CR LF pairs as they are in the file. Text mode would reduce them to
    // LF, and SplitLines would then find no line ends.
    FILE *pFile = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as empty text. ParseLog then finds no title and leaves
    // bComplete false, so the caller's assertion reports the failure.
    if (pFile == nullptr)
        return contents;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pFile)) > 0)
        contents.append(buffer, n);
    std::fclose(pFile);
    return contents;
}

// Returns the whole content from the start, whatever position the writer left behind; without the
// seek the read would begin there. The text is cut to the number of bytes really read, so a short
// read shows as a difference and not as trailing zero bytes.
std::string MemoryFileText(NMemoryFile &file)
{
    std::string text(file.GetLength(), '\0');
    file.Seek(0, NSLFileObject::FromBegin);
    if (!text.empty())
        text.resize(file.Read(&text[0], static_cast<uint32_t>(text.size())));
    return text;
}

// Lines without their CR LF; a text that ends with CR LF gives no empty
// last line for it.
std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    // Start of the line being looked for. "a\r\n\r\n" gives "a" and "": the second pair closes an
    // empty line, and the dump tests count on such lines being kept.
    size_t nStart = 0;
    for (;;) {
        const size_t nEnd = text.find("\r\n", nStart);
        if (nEnd == std::string::npos) {
            // A last piece without CR LF is still returned as a line, so a log cut off in mid-line
            // does not lose its end.
            if (nStart < text.size())
                lines.push_back(text.substr(nStart));
            return lines;
        }
        lines.push_back(text.substr(nStart, nEnd - nStart));
        nStart = nEnd + 2;
    }
}

// The line prefix ("%9s : " or "%08XH : "), 16 bytes as "%02X ", four
// spaces, the characters, one space: 81 characters.
bool IsDumpLine(const std::string &line)
{
    // The columns add up as 12 for the prefix, 48 for the bytes (ending at 60), 4 spaces, 16
    // characters (64 to 79) and the space at 80. The size is tested first because the later checks
    // index up to 80. A label longer than nine characters shifts the columns and makes the line
    // unrecognisable here.
    return line.size() == 81 && line.compare(9, 3, " : ") == 0 && line.compare(60, 4, "    ") == 0 &&
           line[80] == ' ';
}

// Eight digits and the H make nine characters, the same width a label is padded to, so both kinds
// of prefix end in column 12.
std::string AddressPrefix(uint32_t nAddress)
{
    return Hex8(nAddress) + "H : ";
}

// Formats the expected line from the memory itself at the time of the call. The 16 bytes must be
// readable and must not have changed since the dump was written, or the comparison means nothing.
std::string DumpLine(const std::string &prefix, const unsigned char *pBytes)
{
    std::string line = prefix;
    for (int i = 0; i < 16; ++i) {
        char szByte[4];
        std::snprintf(szByte, sizeof szByte, "%02X ", pBytes[i]);
        line += szByte;
    }
    line += "    ";
    // The bytes are unsigned, so values from 0x80 up are not taken for control characters and pass
    // through unchanged.
    for (int i = 0; i < 16; ++i)
        line += pBytes[i] < 0x20 ? '.' : static_cast<char>(pBytes[i]);
    line += ' ';
    return line;
}

// One inner list per dump. An empty inner list is a dump that wrote no lines, just its closing
// pair of empty lines, which is how an unreadable address appears in a log.
typedef std::vector<std::vector<std::string>> Dumps;

// Reads dumps from lines[nIndex] on: each is its lines followed by two
// empty lines.  Stops at the first line that is neither.  A dump that is
// not closed by its empty pair shows as a dump holding "<unterminated>".
Dumps ReadDumps(const std::vector<std::string> &lines, size_t &nIndex)
{
    Dumps dumps;
    std::vector<std::string> current;
    int nEmpty = 0;
    while (nIndex < lines.size()) {
        const std::string &line = lines[nIndex];
        if (line.empty()) {
            ++nIndex;
            // The second empty line in a row closes the dump, even if no dump line came before it;
            // four empty lines in a row therefore read as two empty dumps.
            if (++nEmpty == 2) {
                dumps.push_back(current);
                current.clear();
                nEmpty = 0;
            }
            continue;
        }
        // Any text after a single empty line ends the reading too, even a well-formed dump line,
        // since a dump must be closed by two. nIndex stays on the line that stopped the loop, so
        // the caller can check it for the next title.
        if (nEmpty != 0 || !IsDumpLine(line))
            break;
        current.push_back(line);
        ++nIndex;
    }
    // Reached with an open dump when its closing pair was cut short or never came. The marker
    // replaces the lines collected so far, so both the line count and the content of that dump
    // stand out in a failed comparison.
    if (!current.empty() || nEmpty != 0)
        dumps.push_back({"<unterminated>"});
    return dumps;
}

// The parts of a log file.
struct ParsedLog
{
    // The title itself is not stored: the scan stops in front of it. A full header therefore holds
    // 13 lines, from the module name to the two empty lines after the registers.
    std::vector<std::string> header; // up to and including the code dump title
    Dumps code;
    Dumps stack;
    Dumps data;
    std::vector<std::string> rest; // what follows the data dumps
    // Set once the three titles have been found in order. It says nothing about the dumps
    // themselves; an unterminated one still has to be caught by the line counts or contents.
    bool bComplete = false;
};

// Walks the lines with one index that passes from section to section. Where a title is not found
// at the expected place it returns at once, with the later parts empty and bComplete still false,
// so tests must check that flag before they index into the dumps.
ParsedLog ParseLog(const std::string &text)
{
    ParsedLog log;
    const std::vector<std::string> lines = SplitLines(text);
    size_t i = 0;
    for (; i < lines.size() && lines[i] != "コードダンプ；"; ++i)
        log.header.push_back(lines[i]);
    if (i == lines.size())
        return log;
    ++i;
    log.code = ReadDumps(lines, i);
    if (i == lines.size() || lines[i] != "スタックダンプ；")
        return log;
    ++i;
    log.stack = ReadDumps(lines, i);
    if (i == lines.size() || lines[i] != "データダンプ；")
        return log;
    ++i;
    log.data = ReadDumps(lines, i);
    // ReadDumps has stopped at the first line that belongs to no dump, so this is what the log
    // hook wrote; it is empty if the hook wrote nothing.
    log.rest.assign(lines.begin() + i, lines.end());
    log.bComplete = true;
    return log;
}

// Reduces a section to its shape, so that the number, order and length of its dumps can be checked
// in one assertion before single lines are indexed.
std::vector<size_t> LineCounts(const Dumps &dumps)
{
    std::vector<size_t> counts;
    for (const std::vector<std::string> &dump : dumps)
        counts.push_back(dump.size());
    return counts;
}

// Folds just the ASCII letters; other bytes must match exactly. It serves to compare file paths,
// which Windows may report in a different case from the one used to start the program.
bool EqualIgnoringCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

// Three pages: two readable, the third not.
class TestPages
{
public:
    TestPages()
    {
        // A single allocation makes the three pages adjacent, which the edge tests need: the byte
        // after page 1 is the first one that faults.
        m_pPages = static_cast<unsigned char *>(
            ::VirtualAlloc(nullptr, 3 * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        // VirtualProtect fails without a place for the old protection, although the value is not
        // used afterwards.
        DWORD nOld;
        if (m_pPages != nullptr && !::VirtualProtect(m_pPages + 2 * 4096, 4096, PAGE_NOACCESS, &nOld)) {
            ::VirtualFree(m_pPages, 0, MEM_RELEASE);
            // If the last page cannot be protected the object gives up all three, so IsValid() is
            // true only with the unreadable page in place.
            m_pPages = nullptr;
        }
    }
    ~TestPages()
    {
        if (m_pPages != nullptr)
            ::VirtualFree(m_pPages, 0, MEM_RELEASE);
    }
    // The object owns its pages; a copy would release the same address a second time.
    TestPages(const TestPages &) = delete;
    TestPages &operator=(const TestPages &) = delete;

    // n runs from 0 to 2. The result is meaningful only after IsValid() has returned true.
    unsigned char *Page(int n) const { return m_pPages + n * 4096; }
    bool IsValid() const { return m_pPages != nullptr; }

private:
    unsigned char *m_pPages;
};

} // namespace

// ---------------------------------------------------------------- dump format

TEST(MemoryDump, LineLayout)
{
    // The values run from 0x18 to 0x47, so the first line crosses the limit between dots and
    // characters: 18 to 1F print as eight dots, 20 to 27 as themselves. With offsets from -16 to
    // 32 the label falls on the middle of three lines.
    alignas(16) unsigned char bytes[48];
    for (int i = 0; i < 48; ++i)
        bytes[i] = static_cast<unsigned char>(0x18 + i);
    NMemoryFile file;
    ASSERT_EQ(NSL_RESULT_SUCCESS, file.Create(4096));
    nslWriteMemoryDump(&file, bytes + 16, "LBL", -16, 32);
    const std::string expected =
        AddressPrefix(AddressOf(bytes)) +
        "18 19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27     ........ !\"#$%&' \r\n"
        "      LBL : 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 34 35 36 37     ()*+,-./01234567 \r\n" +
        AddressPrefix(AddressOf(bytes + 32)) +
        "38 39 3A 3B 3C 3D 3E 3F 40 41 42 43 44 45 46 47     89:;<=>?@ABCDEFG \r\n"
        "\r\n\r\n";
    EXPECT_EQ(expected, MemoryFileText(file));

    // Bytes from 0x20 up are written unchanged; a label of nine characters
    // or more gets no padding.
    const unsigned char high[16] = {0x1F, 0x20, 0x7E, 0x7F, 0x80, 0x81, 0x9F, 0xA0,
                                    0xDF, 0xE0, 0xFC, 0xFF, 0x00, 0x0A, 0x0D, 0x41};
    // Creates the file anew because the comparison below covers its whole content, which must not
    // include the first dump.
    ASSERT_EQ(NSL_RESULT_SUCCESS, file.Create(4096));
    nslWriteMemoryDump(&file, high, "LONGERLABEL", 0, 16);
    std::string expectedHigh = "LONGERLABEL : 1F 20 7E 7F 80 81 9F A0 DF E0 FC FF 00 0A 0D 41     ";
    // Bytes 1F, 20 and 7E. The next nine, 7F to FF, are appended from the array, which keeps the
    // source's character encoding out of the comparison; 00, 0A and 0D then give three dots before
    // the A.
    expectedHigh += ". ~";
    expectedHigh.append(reinterpret_cast<const char *>(high + 3), 9);
    expectedHigh += "...A \r\n\r\n\r\n";
    EXPECT_EQ(expectedHigh, MemoryFileText(file));
}

TEST(MemoryDump, RangesAndLabels)
{
    // Static, hence all zero: the lines differ by their prefixes alone. With the dumped address in
    // the middle, the offsets used, from -256 to 512, stay inside the 1024 bytes.
    alignas(16) static unsigned char buffer[1024];
    unsigned char *pMiddle = buffer + 512;
    struct Case
    {
        int32_t nFirst;
        int32_t nEnd;
        // The number of 16-byte steps that start before nEnd: 0 to 20 starts steps at 0 and 16,
        // giving two lines. An empty or reversed range gives none.
        size_t nLines;
        int nLabelLine; // -1: no line carries the label
    };
    const Case cases[] = {
        {-256, 256, 32, 16}, // the code dump
        {0, 512, 32, 0},     // the stack dump
        {0, 256, 16, 0},     // a register dump
        {0, 128, 8, 0},      // a pointer dump
        {0, 20, 2, 0},       // a partial last step still writes 16 bytes
        {-8, 8, 1, -1},      // the label goes only on offset 0
        {5, 5, 0, -1},
        {16, 0, 0, -1},
    };
    for (const Case &c : cases) {
        NMemoryFile file;
        ASSERT_EQ(NSL_RESULT_SUCCESS, file.Create(8192));
        nslWriteMemoryDump(&file, pMiddle, "EIP+0000H", c.nFirst, c.nEnd);
        const std::vector<std::string> lines = SplitLines(MemoryFileText(file));
        // The two extra lines are the empty pair that closes a dump, written even if the range is
        // empty.
        ASSERT_EQ(c.nLines + 2, lines.size()) << c.nFirst << ".." << c.nEnd;
        for (size_t i = 0; i < c.nLines; ++i) {
            // The signed offset is added in unsigned arithmetic and wraps to the right address:
            // -256 becomes 0xFFFFFF00, which added to the middle gives the address 256 bytes below
            // it.
            const uint32_t nAddress = AddressOf(pMiddle) + static_cast<uint32_t>(c.nFirst + 16 * static_cast<int32_t>(i));
            // The label replaces the address on the line at offset 0. For the range -8 to 8 the
            // single line starts at -8 and merely contains offset 0, so it keeps its address; the
            // -1 in the table matches no line index.
            const std::string prefix = static_cast<int>(i) == c.nLabelLine ? std::string("EIP+0000H : ")
                                                                             : AddressPrefix(nAddress);
            EXPECT_EQ(DumpLine(prefix, reinterpret_cast<const unsigned char *>(nAddress)), lines[i])
                << c.nFirst << ".." << c.nEnd << " line " << i;
        }
        EXPECT_EQ("", lines[c.nLines]);
        EXPECT_EQ("", lines[c.nLines + 1]);
    }
}

TEST(MemoryDump, UnreadableMemoryEndsTheDump)
{
    TestPages pages;
    ASSERT_TRUE(pages.IsValid());
    unsigned char *pEdge = pages.Page(2); // first byte that cannot be read
    struct Case
    {
        const unsigned char *pAddress;
        int32_t nFirst;
        int32_t nEnd;
        size_t nLines;
    };
    // From pEdge - 40 the lines start at -40 and -24. The next would cover -8 to 8, and a line
    // that is not readable in full is left out entirely, so two remain.
    const Case cases[] = {
        {pEdge - 32, 0, 64, 2},
        {pEdge - 40, 0, 64, 2}, // the third line would cross into the page
        {pEdge, 0, 64, 0},
        {pEdge, -32, 32, 2},    // lines before the page are written, then it ends
        {nullptr, 0, 64, 0},
    };
    for (const Case &c : cases) {
        NMemoryFile file;
        ASSERT_EQ(NSL_RESULT_SUCCESS, file.Create(4096));
        nslWriteMemoryDump(&file, c.pAddress, "X", c.nFirst, c.nEnd);
        const std::string text = MemoryFileText(file);
        const std::vector<std::string> lines = SplitLines(text);
        EXPECT_EQ(c.nLines + 2, lines.size()) << static_cast<const void *>(c.pAddress);
        // A dump that ends early still closes with its two empty lines. ReadDumps depends on this
        // to tell an unreadable dump from no dump at all.
        EXPECT_EQ("\r\n\r\n", text.substr(text.size() - 4));
    }
}

// ---------------------------------------------------------------- the filter

namespace {

// A copy of one prompt request, taken while the hook runs. The strings are copied because the
// request's pointers need not stay valid after the call. The fields from filter on are filled for
// the save dialog and keep their defaults for a box.
struct PromptSeen
{
    int32_t nKind = 0;
    std::string text;
    std::string caption;
    uint32_t nType = 0;
    std::string filter;
    std::string extension;
    std::string initialName;
    uint32_t nFileNameSize = 0;
    // The thread the hook ran on, which shows whose fault brought the prompt.
    DWORD nThreadId = 0;
};

// The answers to give in order; once they run out, boxes are answered No
// and dialogs cancelled.
struct PromptScript
{
    // A box takes the id of the button pressed, or 0 for a box that could not be shown. A save
    // dialog takes 0 for cancelled and nonzero for a file chosen.
    std::vector<int32_t> answers;
    // Index of the next answer. A test that assigns new answers partway through must set it back
    // to 0, or the script carries on from the old position.
    size_t nNext = 0;
    // Handed to the dialog's caller when a save dialog gets a nonzero answer.
    std::string savePath;
    std::vector<PromptSeen> seen;
};

// Takes the place of the real boxes and dialogs: records the request, then answers it from the
// script. Nothing here is locked. The test that faults on two threads hands the turn over by
// events, so that two calls do not overlap.
int32_t ScriptedPrompt(NSLPromptRequest *pRequest, void *pContext)
{
    PromptScript *pScript = static_cast<PromptScript *>(pContext);
    PromptSeen seen;
    seen.nKind = pRequest->nKind;
    seen.text = pRequest->pszText != nullptr ? pRequest->pszText : "";
    seen.caption = pRequest->pszCaption != nullptr ? pRequest->pszCaption : "";
    seen.nType = pRequest->nType;
    seen.nThreadId = ::GetCurrentThreadId();
    if (pRequest->nKind == NSL_PROMPT_SAVE_FILE) {
        // The filter is a list of NUL-terminated strings closed by an empty one. The loop steps
        // from string to string to find that end, and the copy keeps the inner NULs but not the
        // closing one.
        const char *pEnd = pRequest->pszFilter;
        while (pEnd != nullptr && *pEnd != '\0')
            pEnd += std::strlen(pEnd) + 1;
        if (pEnd != nullptr)
            seen.filter.assign(pRequest->pszFilter, pEnd - pRequest->pszFilter);
        seen.extension = pRequest->pszDefaultExtension != nullptr ? pRequest->pszDefaultExtension : "";
        seen.initialName = pRequest->pszFileName;
        seen.nFileNameSize = pRequest->nFileNameSize;
    }
    pScript->seen.push_back(seen);
    // The fallback differs by kind because the numbers do: 0 cancels a dialog, whereas for a box
    // it would mean that no box could be shown.
    int32_t nAnswer = pRequest->nKind == NSL_PROMPT_SAVE_FILE ? 0 : IDNO;
    if (pScript->nNext < pScript->answers.size())
        nAnswer = pScript->answers[pScript->nNext++];
    if (pRequest->nKind == NSL_PROMPT_SAVE_FILE && nAnswer != 0) {
        std::strncpy(pRequest->pszFileName, pScript->savePath.c_str(), pRequest->nFileNameSize - 1);
        // strncpy leaves the buffer unterminated if the path fills it, so the last byte is set
        // explicitly.
        pRequest->pszFileName[pRequest->nFileNameSize - 1] = '\0';
    }
    return nAnswer;
}

// Each test feeds faults at instruction addresses of its own, so that the
// repeat memory left by one test never counts for the next.
class ExceptionReport : public testing::Test
{
protected:
    void SetUp() override
    {
        // The hook receives the address of this fixture's script, so it must be replaced before
        // the fixture is destroyed; TearDown does that.
        m_pfnSavedPrompt = nslSetPromptHook(&ScriptedPrompt, &m_Script);
        m_pfnSavedLogHook = nslGetExceptionLogHook();
        nslSetExceptionLogHook(nullptr);
        // A log left behind by an earlier run would otherwise be read as the result of a test that
        // wrote none.
        m_LogPath = TestChild::TemporaryPath("nsl_exception_report_test");
        ::DeleteFileA(m_LogPath.c_str());
        m_Script.savePath = m_LogPath;
    }

    void TearDown() override
    {
        nslSetPromptHook(m_pfnSavedPrompt, nullptr);
        nslSetExceptionLogHook(m_pfnSavedLogHook);
        ::DeleteFileA(m_LogPath.c_str());
    }

    // A context with the general registers, Eip and Esp at zero; a test sets those it needs.
    // Registers below 0x10000 are not dumped, so zeros add nothing to the data section. The
    // segment values are the ones the expected header lines spell out, and in EFlags the trap
    // flag, 0x100, is clear.
    static CONTEXT Context()
    {
        CONTEXT context;
        std::memset(&context, 0, sizeof context);
        context.SegCs = 0x1B;
        context.SegDs = 0x23;
        context.SegEs = 0x23;
        context.SegFs = 0x3B;
        context.SegGs = 0;
        context.SegSs = 0x23;
        context.EFlags = 0x246;
        return context;
    }

    // Calls the filter directly with a made-up record; no exception is raised. -1 means that
    // execution resumes and 0 that the search for a handler goes on. The context is passed by
    // reference because the filter may change it, as the single-step and breakpoint tests check.
    static LONG Raise(DWORD nCode, CONTEXT &context, const void *pAddress)
    {
        EXCEPTION_RECORD record;
        std::memset(&record, 0, sizeof record);
        record.ExceptionCode = nCode;
        record.ExceptionAddress = const_cast<void *>(pAddress);
        EXCEPTION_POINTERS info = {&record, &context};
        return nslTopLevelExceptionFilter(&info);
    }

    // The ordinary case, in which the recorded exception address and the instruction pointer
    // agree.
    static LONG Raise(DWORD nCode, CONTEXT &context)
    {
        return Raise(nCode, context, reinterpret_cast<const void *>(context.Eip));
    }

    // A fault at an address no test counts on, so that the calling thread's
    // next fault starts a count of its own.
    static void ForgetLastFault()
    {
        CONTEXT context = Context();
        context.Eip = 0x00410000;
        EXPECT_EQ(-1, Raise(0xC0000005, context));
    }

    // A fault elsewhere first, so that the count starts afresh; then nine
    // retried faults, and the tenth brings the report.  Returns the tenth's
    // result.
    LONG RaiseUntilReport(DWORD nCode, CONTEXT &context)
    {
        // Without this the tenth fault might not be the one that reports: directly after a report
        // answered No, the same fault needs eight retries and not nine.
        ForgetLastFault();
        const size_t nBefore = m_Script.seen.size();
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(-1, Raise(nCode, context)) << "retry " << i;
        }
        // Compared with the count taken above, not with zero, since a test may call this several
        // times without clearing the prompts seen so far.
        EXPECT_EQ(nBefore, m_Script.seen.size()) << "no box before the tenth fault";
        const LONG nResult = Raise(nCode, context);
        EXPECT_LT(nBefore, m_Script.seen.size()) << "the tenth fault brings the report";
        return nResult;
    }

    PromptScript m_Script;
    NSLPromptHook m_pfnSavedPrompt = nullptr;
    NSLExceptionLogHook m_pfnSavedLogHook = nullptr;
    std::string m_LogPath;
};

} // namespace

TEST_F(ExceptionReport, RepeatedFaultIsRetriedNineTimesThenReported)
{
    CONTEXT context = Context();
    context.Eip = 0x00411000;
    m_Script.answers = {IDNO, IDNO};
    ForgetLastFault();
    // The unsigned difference taken below stays right even if the millisecond counter wraps during
    // the test.
    const DWORD nStart = ::timeGetTime();
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(-1, Raise(0xC0000005, context));
    // Nine pauses of about 10 ms (a generous lower bound).
    EXPECT_GE(::timeGetTime() - nStart, 45u);
    EXPECT_TRUE(m_Script.seen.empty());

    EXPECT_EQ(-1, Raise(0xC0000005, context)); // the report, answered No
    ASSERT_EQ(1u, m_Script.seen.size());
    EXPECT_EQ(NSL_PROMPT_MESSAGE_BOX, m_Script.seen[0].nKind);
    EXPECT_EQ(kCaption, m_Script.seen[0].caption);
    EXPECT_EQ(kReportBoxType, m_Script.seen[0].nType);
    EXPECT_EQ(ReportText("ページアクセス例外", 0x00411000), m_Script.seen[0].text);

    // After No the count starts again: eight retries, the ninth reports.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(-1, Raise(0xC0000005, context));
    EXPECT_EQ(1u, m_Script.seen.size());
    EXPECT_EQ(-1, Raise(0xC0000005, context));
    EXPECT_EQ(2u, m_Script.seen.size());
}

TEST_F(ExceptionReport, DifferentFaultRestartsTheCount)
{
    CONTEXT context = Context();
    CONTEXT other = Context();
    other.Eip = 0x00412100;
    context.Eip = 0x00412000;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(-1, Raise(0xC0000005, context));
    EXPECT_EQ(-1, Raise(0xC0000005, other)); // another instruction
    // Had the five earlier faults still counted, the box would come within the nine retries, and
    // the check inside RaiseUntilReport would fail. No answers are scripted here, so the report is
    // answered No.
    RaiseUntilReport(0xC0000005, context);
    EXPECT_EQ(1u, m_Script.seen.size());

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(-1, Raise(0xC0000005, context));
    EXPECT_EQ(-1, Raise(0xC0000094, context)); // another code, same instruction
    RaiseUntilReport(0xC0000005, context);
    EXPECT_EQ(2u, m_Script.seen.size());
}

namespace {

// Shared by the two threads of the test below. go hands the turn to the worker and done hands it
// back, which also keeps the unlocked prompt script in the hands of one thread at a time.
struct AlternatingFaults
{
    NSLEventObject go;
    NSLEventObject done;
    // Ten rounds bring each thread exactly to its reporting fault.
    int nRounds = 10;
    uint32_t nEip = 0;
    // Filled by the worker; the main thread reads it after waiting for the worker to end.
    std::vector<LONG> results;
};

// The worker's half: one fault per round, each after the main thread's.
uint32_t FaultInTurn(NSLThread *, uintptr_t nArgument)
{
    AlternatingFaults *pTurns = reinterpret_cast<AlternatingFaults *>(nArgument);
    for (int i = 0; i < pTurns->nRounds; ++i) {
        // The time limit lets the worker end by itself if the main thread stops signalling; the
        // exit code 1 then shows that its rounds were not completed.
        if (pTurns->go.Wait(10000) != NSL_RESULT_SUCCESS)
            return 1;
        // Built by hand because Context() and Raise() are protected members of the fixture and
        // this is a free function.
        CONTEXT context;
        std::memset(&context, 0, sizeof context);
        context.SegCs = 0x1B;
        context.Eip = pTurns->nEip;
        EXCEPTION_RECORD record;
        std::memset(&record, 0, sizeof record);
        record.ExceptionCode = 0xC0000005;
        record.ExceptionAddress = reinterpret_cast<void *>(pTurns->nEip);
        EXCEPTION_POINTERS info = {&record, &context};
        pTurns->results.push_back(nslTopLevelExceptionFilter(&info));
        pTurns->done.SetEvent();
    }
    return 0;
}

} // namespace

TEST_F(ExceptionReport, RepeatsAreCountedPerThread)
{
    // Two threads fault in turn at the same instruction: each thread's
    // tenth fault still brings its report.
    AlternatingFaults turns;
    turns.nEip = 0x00413000;
    // Auto-reset events let one wait through per signal. With events that stayed signalled, the
    // two threads would stop taking turns after the first round.
    ASSERT_EQ(NSL_RESULT_SUCCESS, turns.go.CreateAutoReset(false, nullptr, nullptr));
    ASSERT_EQ(NSL_RESULT_SUCCESS, turns.done.CreateAutoReset(false, nullptr, nullptr));
    NSLThread worker;
    ASSERT_EQ(NSL_RESULT_SUCCESS,
              worker.Begin(0, 0, &FaultInTurn, reinterpret_cast<uintptr_t>(&turns)));
    CONTEXT context = Context();
    context.Eip = turns.nEip;
    // Needed for the main thread alone: the worker is new and has no earlier fault to be counted.
    ForgetLastFault();
    for (int i = 0; i < turns.nRounds; ++i) {
        // The main thread faults first in a round, so its tenth fault reports before the worker's.
        // That fixes the order of the two prompts checked below.
        EXPECT_EQ(-1, Raise(0xC0000005, context));
        ASSERT_EQ(NSL_RESULT_SUCCESS, turns.go.SetEvent());
        ASSERT_EQ(NSL_RESULT_SUCCESS, turns.done.Wait(10000)) << "round " << i;
    }
    // Starts at the failure value, so an exit code that was not filled in cannot pass for success.
    uint32_t nExitCode = 1;
    ASSERT_EQ(NSL_RESULT_SUCCESS, worker.Wait(10000, &nExitCode));
    EXPECT_EQ(0u, nExitCode);
    ASSERT_EQ(2u, m_Script.seen.size());
    EXPECT_EQ(::GetCurrentThreadId(), m_Script.seen[0].nThreadId);
    EXPECT_EQ(worker.GetThreadId(), m_Script.seen[1].nThreadId);
    // Nine retries and the report answered No give the same result, so the worker's list holds ten
    // times -1.
    EXPECT_EQ(std::vector<LONG>(10, -1), turns.results);
}

TEST_F(ExceptionReport, InPageErrorsAreRetriedTenTimesThenReported)
{
    CONTEXT context = Context();
    context.Eip = 0x00414000;
    ForgetLastFault();
    // Two rounds, to show that No gives this code its full ten retries again: the reports come at
    // the 11th and the 22nd fault. An access violation in the same position gets just eight.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(-1, Raise(0xC0000006, context));
        EXPECT_EQ(static_cast<size_t>(round), m_Script.seen.size());
        EXPECT_EQ(-1, Raise(0xC0000006, context)); // reported; answered No
        ASSERT_EQ(static_cast<size_t>(round + 1), m_Script.seen.size());
        EXPECT_EQ(ReportText("ページ例外", 0x00414000), m_Script.seen.back().text);
    }
}

TEST_F(ExceptionReport, KindsFollowTheCode)
{
    struct Case
    {
        DWORD nCode;
        const char *pszKind;
    };
    const Case cases[] = {
        {0xC0000094, "ゼロ除算例外"},
        {0xC000008E, "FPU ゼロ除算例外"},
        {0xC00000FD, "スタックオーバーフロー例外"},
        {0x80000001, "保護ページ例外"},
        {0x80000002, "アライメント例外"},
        {0xE06D7363, "無効例外"},
    };
    // Moves on by 0x10 per case, so that the address in the expected text belongs to one case
    // alone.
    uint32_t nEip = 0x00415000;
    for (const Case &c : cases) {
        CONTEXT context = Context();
        context.Eip = nEip;
        nEip += 0x10;
        const size_t nBefore = m_Script.seen.size();
        EXPECT_EQ(-1, RaiseUntilReport(c.nCode, context));
        ASSERT_EQ(nBefore + 1, m_Script.seen.size());
        EXPECT_EQ(ReportText(c.pszKind, context.Eip), m_Script.seen.back().text) << std::hex << c.nCode;
    }
}

TEST_F(ExceptionReport, SingleStepClearsTheTrapFlag)
{
    CONTEXT context = Context();
    context.Eip = 0x00416000;
    // 0x246 with the trap flag 0x100 added. The filter must remove that one bit and keep the rest;
    // if it stayed set, the processor would stop again after the next instruction.
    context.EFlags = 0x346;
    EXPECT_EQ(-1, Raise(0x80000004, context));
    EXPECT_EQ(0x246u, context.EFlags);
    EXPECT_EQ(0x00416000u, context.Eip);
    EXPECT_TRUE(m_Script.seen.empty());
}

TEST_F(ExceptionReport, BreakpointAnswers)
{
    // An int 3 (CC) followed by a nop (90). The bytes are not executed; they give the context a
    // real address to point to, with and without a breakpoint instruction.
    alignas(16) static unsigned char code[2] = {0xCC, 0x90};
    struct Case
    {
        const unsigned char *pInstruction;
        int32_t nAnswer;
        LONG nResult;
        // How far Eip must move. Resuming at the CC byte itself would hit the same breakpoint
        // again, so Yes has to move past its single byte.
        uint32_t nAdvance;
    };
    const Case cases[] = {
        {&code[0], IDYES, -1, 1}, // the breakpoint instruction is stepped over
        {&code[1], IDYES, -1, 0}, // raised by other means: resumes unchanged
        {&code[0], IDNO, 0, 0},
        {&code[0], 0, 0, 0}, // no box could be shown
    };
    for (const Case &c : cases) {
        m_Script.seen.clear();
        m_Script.answers = {c.nAnswer};
        m_Script.nNext = 0;
        CONTEXT context = Context();
        context.Eip = AddressOf(c.pInstruction);
        // A single call is enough: a breakpoint asks its question at the first occurrence, without
        // the retries given to faults.
        EXPECT_EQ(c.nResult, Raise(0x80000003, context, c.pInstruction));
        EXPECT_EQ(AddressOf(c.pInstruction) + c.nAdvance, context.Eip);
        // Exactly one prompt, so answering No hands the breakpoint on without the error report
        // following it.
        ASSERT_EQ(1u, m_Script.seen.size());
        EXPECT_EQ(kCaption, m_Script.seen[0].caption);
        EXPECT_EQ(kQuestionBoxType, m_Script.seen[0].nType);
        EXPECT_EQ("ブレークポイント例外が " + Hex8(AddressOf(c.pInstruction)) +
                      "H で発生しました。\n処理を続行しますか？",
                  m_Script.seen[0].text);
    }
}

TEST_F(ExceptionReport, ReportAnswersThatSaveNothing)
{
    CONTEXT context = Context();
    context.Eip = 0x00417000;

    // No box could be shown: the fault goes on to the system's handling.
    m_Script.answers = {0};
    EXPECT_EQ(0, RaiseUntilReport(0xC0000005, context));

    // Yes, then the dialog cancelled.
    m_Script.seen.clear();
    m_Script.answers = {IDYES, 0};
    m_Script.nNext = 0;
    EXPECT_EQ(0, RaiseUntilReport(0xC0000005, context));
    ASSERT_EQ(2u, m_Script.seen.size());
    const PromptSeen &dialog = m_Script.seen[1];
    EXPECT_EQ(NSL_PROMPT_SAVE_FILE, dialog.nKind);
    EXPECT_EQ("ログファイル保存", dialog.caption);
    // The length is given because the text contains NULs; built from the pointer alone, the string
    // would end after the first part. 22 characters, a NUL, 5 characters and a NUL make 29.
    EXPECT_EQ(std::string("error log file (*.log)\0*.log\0", 29), dialog.filter);
    EXPECT_EQ("log", dialog.extension);
    EXPECT_EQ("", dialog.initialName);
    EXPECT_EQ(1024u, dialog.nFileNameSize);
    EXPECT_EQ(static_cast<uint32_t>(OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT),
              dialog.nType);

    // Yes, then a file that cannot be created.
    m_Script.seen.clear();
    m_Script.answers = {IDYES, 1};
    m_Script.nNext = 0;
    // The dialog succeeds and returns this path, but its folder does not exist, so creating the
    // log fails. The result is then the same as for a cancelled dialog.
    m_Script.savePath = TestChild::ProgramFolder() + "no_such_folder_here\\report.log";
    EXPECT_EQ(0, RaiseUntilReport(0xC0000005, context));
    EXPECT_EQ(2u, m_Script.seen.size()); // no closing question
}

TEST_F(ExceptionReport, LogHasHeaderRegistersAndDumps)
{
    TestPages pages;
    ASSERT_TRUE(pages.IsValid());
    unsigned char *p0 = pages.Page(0);
    unsigned char *p1 = pages.Page(1);
    unsigned char *p2 = pages.Page(2);
    // Fills p0 + 0x200 to 0x3FF, the 512 bytes around Eip at p0 + 0x300 that the code dump covers,
    // so that neighbouring lines differ and a shifted dump is noticed.
    for (int k = 0; k < 512; ++k)
        p0[0x200 + k] = static_cast<unsigned char>(k);
    unsigned char *pBufferA = p1;
    unsigned char *pBufferB = p1 + 0x400;
    // Four words for the four outcomes of following a pointer: buffer B gives 8 full lines, 0xFFFF
    // is too small to be followed, the unreadable page gives an empty dump, and p1 + 0xFE0 gives
    // the two lines left before that page.
    PutWord(pBufferA + 0, AddressOf(pBufferB));
    PutWord(pBufferA + 4, 0xFFFF);
    PutWord(pBufferA + 8, AddressOf(p2));
    PutWord(pBufferA + 12, AddressOf(p1 + 0xFE0));
    // 128 bytes, the full length of a pointer dump, so the dump of buffer B holds known text
    // throughout.
    for (int k = 0; k < 128; ++k)
        pBufferB[k] = static_cast<unsigned char>("0123456789abcdef"[k % 16]);
    // Sits in the last 16 readable bytes. ECX points here, so its dump ends after one line, yet
    // the word in that line is still followed to buffer B.
    PutWord(p1 + 0xFF0, AddressOf(pBufferB));

    CONTEXT context = Context();
    context.Eip = AddressOf(p0 + 0x300);
    // The stack dump covers 512 bytes upwards from here, to p0 + 0xA00, and so stays within the
    // readable page.
    context.Esp = AddressOf(p0 + 0x800);
    context.Eax = AddressOf(pBufferA);
    context.Ebx = 0x0000FFFF;       // below 0x10000: neither dumped nor followed
    context.Ecx = AddressOf(p1 + 0xFF0); // one readable line
    context.Edx = 0;
    context.Esi = AddressOf(p2);    // unreadable: an empty dump
    context.Edi = 0x00001000;
    context.Ebp = 0x0000FFFF;

    // The hook's line should land after the last data dump, where ParseLog puts it into rest. A
    // lambda without captures converts to the plain function pointer the setter takes.
    nslSetExceptionLogHook([](NRawFile *pFile) { pFile->Write("program's own line\r\n", 20); });
    // Yes to the report, a file chosen, Yes to the closing question: the one course that both
    // saves and resumes.
    m_Script.answers = {IDYES, 1, IDYES};
    EXPECT_EQ(-1, RaiseUntilReport(0xC0000005, context));
    ASSERT_EQ(3u, m_Script.seen.size());
    EXPECT_EQ(NSL_PROMPT_SAVE_FILE, m_Script.seen[1].nKind);
    EXPECT_EQ(kSavedText, m_Script.seen[2].text);
    EXPECT_EQ(kCaption, m_Script.seen[2].caption);
    EXPECT_EQ(kQuestionBoxType, m_Script.seen[2].nType);

    const ParsedLog log = ParseLog(ReadWholeFile(m_LogPath));
    ASSERT_TRUE(log.bComplete);

    char szModule[1024];
    const DWORD nModule = ::GetModuleFileNameA(nullptr, szModule, sizeof szModule);
    const std::vector<std::string> header = {
        "モジュール：" + std::string(szModule, nModule),
        "例外エラーがスレッド " + Hex8(::GetCurrentThreadId()) + "H で発生しました。",
        "例外エラーコード：C0000005H",
        "例外エラーの種類：ページアクセス例外",
        "",
        "",
        "レジスタダンプ；",
        "CS:EIP  = 001B:" + Hex8(context.Eip),
        "EAX = " + Hex8(context.Eax) + ", EBX = 0000FFFF, ECX = " + Hex8(context.Ecx) +
            ", EDX = 00000000",
        "ESI = " + Hex8(context.Esi) + ", EDI = 00001000, EBP = 0000FFFF, ESP = " + Hex8(context.Esp),
        "DS = 0023, ES = 0023, FS = 003B, GS = 0000, SS = 0023",
        "",
        "",
    };
    EXPECT_EQ(header, log.header);

    ASSERT_EQ(1u, log.code.size());
    ASSERT_EQ(32u, log.code[0].size());
    for (size_t i = 0; i < 32; ++i) {
        const unsigned char *pLine = p0 + 0x200 + 16 * i;
        const std::string prefix = i == 16 ? std::string("EIP+0000H : ") : AddressPrefix(AddressOf(pLine));
        EXPECT_EQ(DumpLine(prefix, pLine), log.code[0][i]) << "code line " << i;
    }
    ASSERT_EQ(1u, log.stack.size());
    ASSERT_EQ(32u, log.stack[0].size());
    EXPECT_EQ(DumpLine("ESP+0000H : ", p0 + 0x800), log.stack[0][0]);
    EXPECT_EQ(DumpLine(AddressPrefix(context.Esp + 16), p0 + 0x810), log.stack[0][1]);

    // Register dumps of EAX, ECX and ESI; then the words EAX points at
    // (buffer B, the unreadable page, the line before it) and the word ECX
    // points at (buffer B).
    ASSERT_EQ((std::vector<size_t>{16, 1, 0, 8, 0, 2, 8}), LineCounts(log.data));
    EXPECT_EQ(DumpLine("EAX+0000H : ", pBufferA), log.data[0][0]);
    EXPECT_EQ(DumpLine(AddressPrefix(context.Eax + 16), pBufferA + 16), log.data[0][1]);
    EXPECT_EQ(DumpLine("ECX+0000H : ", p1 + 0xFF0), log.data[1][0]);
    // Dumps of followed words are labelled with their own address, so their first line has the
    // same form as an unlabelled one. Buffer B appears twice because two words point to it; the
    // log does not merge repeated targets.
    const std::string labelB = Hex8(AddressOf(pBufferB)) + "H : ";
    EXPECT_EQ(DumpLine(labelB, pBufferB), log.data[3][0]);
    EXPECT_EQ(DumpLine(Hex8(AddressOf(p1 + 0xFE0)) + "H : ", p1 + 0xFE0), log.data[5][0]);
    EXPECT_EQ(DumpLine(labelB, pBufferB), log.data[6][0]);

    EXPECT_EQ(std::vector<std::string>{"program's own line"}, log.rest);
}

TEST_F(ExceptionReport, RegisterOf0x10000IsDumped)
{
    TestPages pages;
    ASSERT_TRUE(pages.IsValid());
    CONTEXT context = Context();
    context.Eip = AddressOf(pages.Page(0) + 0x300);
    context.Esp = AddressOf(pages.Page(0) + 0x800);
    // The highest value that is not dumped, against the lowest that is, 0x10000 in ECX. Together
    // they pin the limit from both sides.
    context.Eax = context.Ebx = context.Edx = context.Esi = context.Edi = context.Ebp = 0x0000FFFF;
    context.Ecx = 0x00010000;
    m_Script.answers = {IDYES, 1, IDNO};
    // The closing question decides the result after a save: with No the fault is passed on
    // although the log has been written.
    EXPECT_EQ(0, RaiseUntilReport(0xC0000005, context)); // saved, then No
    const std::string text = ReadWholeFile(m_LogPath);
    const ParsedLog log = ParseLog(text);
    ASSERT_TRUE(log.bComplete);
    // ECX must have its dump even if the address is unreadable, as an empty one; this also makes
    // the index 0 below valid.
    ASSERT_GE(log.data.size(), 1u);
    // The first data dump is ECX's: its lines, or none where the address
    // cannot be read.
    if (nslIsReadableMemory(reinterpret_cast<const void *>(0x10000), 16)) {
        ASSERT_FALSE(log.data[0].empty());
        EXPECT_EQ("ECX+0000H : ", log.data[0][0].substr(0, 12));
    } else {
        EXPECT_TRUE(log.data[0].empty());
    }
    // No other register is dumped.
    for (const std::vector<std::string> &dump : log.data) {
        for (const std::string &line : dump) {
            // The first nine characters are either a register label or an address with its H.
            // Finding "+0000H" after the third character marks a register label, and the only one
            // allowed is ECX's.
            const std::string label = line.substr(0, 9);
            EXPECT_TRUE(label == "ECX+0000H" || label.compare(3, 6, "+0000H") != 0) << line;
        }
    }
}

namespace {

void WritingHook(NRawFile *pFile)
{
    pFile->Write("hook\r\n", 6);
}

void FaultingHook(NRawFile *)
{
    // volatile keeps the compiler from dropping a write that has no visible effect, which would
    // leave the hook with nothing to fail on.
    volatile int *pNowhere = nullptr;
    *pNowhere = 1;
}

void ThrowingHook(NRawFile *)
{
    throw 7;
}

} // namespace

TEST_F(ExceptionReport, FailingLogHookLeavesItsMark)
{
    struct Case
    {
        NSLExceptionLogHook pfnHook;
        // A hook that faults or throws leaves two empty lines in the log. They follow directly on
        // the data section, which is empty here, so ReadDumps counts them as one dump without
        // lines.
        size_t nDataDumps; // an empty pair of lines reads as one empty dump
        std::vector<std::string> rest;
    };
    const Case cases[] = {
        {nullptr, 0, {}},
        {&WritingHook, 0, {"hook"}},
        {&FaultingHook, 1, {}},
        {&ThrowingHook, 1, {}},
    };
    TestPages pages;
    ASSERT_TRUE(pages.IsValid());
    // Points into a readable page, so the code dump is a normal one and the difference between the
    // cases comes from the hook alone.
    uint32_t nEip = AddressOf(pages.Page(0) + 0x300);
    for (const Case &c : cases) {
        ::DeleteFileA(m_LogPath.c_str());
        nslSetExceptionLogHook(c.pfnHook);
        m_Script.seen.clear();
        m_Script.answers = {IDYES, 1, IDYES};
        m_Script.nNext = 0;
        CONTEXT context = Context(); // every register below 0x10000: no data dumps
        context.Eip = nEip;
        context.Esp = AddressOf(pages.Page(0) + 0x800);
        nEip += 0x10;
        EXPECT_EQ(-1, RaiseUntilReport(0xC0000005, context));
        // Even after a failing hook the closing question is still asked and its Yes still resumes
        // the program: report, dialog and question make three prompts.
        EXPECT_EQ(3u, m_Script.seen.size());
        const ParsedLog log = ParseLog(ReadWholeFile(m_LogPath));
        ASSERT_TRUE(log.bComplete);
        EXPECT_EQ(c.nDataDumps, log.data.size());
        for (const std::vector<std::string> &dump : log.data)
            EXPECT_TRUE(dump.empty());
        EXPECT_EQ(c.rest, log.rest);
    }
}

// ---------------------------------------------------------------- child process

TEST(ExceptionReportChild, NullReadLeavesTheLog)
{
    const std::string logPath = TestChild::TemporaryPath("nsl_exception_report_child");
    ::DeleteFileA(logPath.c_str());
    const std::string program = TestChild::ProgramPath();
    const std::string command = TestChild::Quoted(program) + " fault-save " + TestChild::Quoted(logPath);
    NSLProcess child;
    ASSERT_EQ(NSL_RESULT_SUCCESS, child.Create(nullptr, command.c_str(), 0, nullptr, nullptr));
    uint32_t nExitCode = 0;
    ASSERT_EQ(NSL_RESULT_SUCCESS, TestChild::WaitOrEnd(child, 60000, &nExitCode));
    // "No" after saving hands the fault on; the child then ends with its code.
    EXPECT_EQ(0xC0000005u, nExitCode);

    // The text is taken into memory and the file deleted before the first assertion on it, so a
    // failing check does not leave the log behind.
    const std::string text = ReadWholeFile(logPath);
    ::DeleteFileA(logPath.c_str());
    const ParsedLog log = ParseLog(text);
    ASSERT_TRUE(log.bComplete) << text;

    // An assertion that ends the test, because the lines below index the header up to 10.
    ASSERT_EQ(13u, log.header.size());
    const std::string modulePrefix = "モジュール：";
    ASSERT_EQ(0u, log.header[0].find(modulePrefix));
    EXPECT_TRUE(EqualIgnoringCase(program, log.header[0].substr(modulePrefix.size()))) << log.header[0];
    EXPECT_EQ("例外エラーがスレッド " + Hex8(child.GetThreadId()) + "H で発生しました。", log.header[1]);
    EXPECT_EQ("例外エラーコード：C0000005H", log.header[2]);
    EXPECT_EQ("例外エラーの種類：ページアクセス例外", log.header[3]);
    EXPECT_EQ("レジスタダンプ；", log.header[6]);
    // The registers with a fixed expected value start with a different one: 1 where 0 is expected,
    // 0 where 0xFFFF is. A scan that stops early therefore cannot pass by accident.
    unsigned nCs = 0, nEip = 0, nEax = 1, nEbx = 0, nEcx = 1, nEdx = 0, nEsi = 0, nEdi = 1, nEbp = 0,
             nEsp = 0, nDs, nEs, nFs, nGs, nSs;
    EXPECT_EQ(2, std::sscanf(log.header[7].c_str(), "CS:EIP  = %4X:%8X", &nCs, &nEip)) << log.header[7];
    EXPECT_EQ(4, std::sscanf(log.header[8].c_str(), "EAX = %8X, EBX = %8X, ECX = %8X, EDX = %8X", &nEax,
                             &nEbx, &nEcx, &nEdx))
        << log.header[8];
    EXPECT_EQ(4, std::sscanf(log.header[9].c_str(), "ESI = %8X, EDI = %8X, EBP = %8X, ESP = %8X", &nEsi,
                             &nEdi, &nEbp, &nEsp))
        << log.header[9];
    EXPECT_EQ(5, std::sscanf(log.header[10].c_str(), "DS = %4X, ES = %4X, FS = %4X, GS = %4X, SS = %4X",
                             &nDs, &nEs, &nFs, &nGs, &nSs))
        << log.header[10];
    EXPECT_EQ(0u, nEax);
    EXPECT_EQ(0xFFFFu, nEbx);
    EXPECT_EQ(0u, nEcx);
    EXPECT_EQ(0xFFFFu, nEdx);
    EXPECT_EQ(0u, nEdi);

    // The code dump centres on the faulting read (8B 00: mov eax, [eax]).
    ASSERT_EQ(1u, log.code.size());
    ASSERT_EQ(32u, log.code[0].size());
    EXPECT_EQ(AddressPrefix(nEip - 256), log.code[0][0].substr(0, 12));
    EXPECT_EQ("EIP+0000H : 8B 00 ", log.code[0][16].substr(0, 18));
    EXPECT_EQ(AddressPrefix(nEip + 16), log.code[0][17].substr(0, 12));
    ASSERT_EQ(1u, log.stack.size());
    ASSERT_EQ(32u, log.stack[0].size());
    EXPECT_EQ("ESP+0000H : ", log.stack[0][0].substr(0, 12));
    EXPECT_EQ(AddressPrefix(nEsp + 16), log.stack[0][1].substr(0, 12));

    // ESI's and EBP's buffers, then the two words of ESI's buffer that
    // point somewhere: buffer B (EBP) and buffer A itself (ESI).
    ASSERT_EQ((std::vector<size_t>{16, 16, 8, 8}), LineCounts(log.data));
    // The first word of ESI's buffer is EBP's value, low byte first, so the digit pairs are taken
    // from the back: 0012ABCD reads CD AB 12 00. The second word, 0xFFFF, is too small to be
    // followed. 12 characters of prefix and 8 bytes at 3 each make the 36 compared.
    EXPECT_EQ("ESI+0000H : " + Hex8(nEbp).substr(6, 2) + " " + Hex8(nEbp).substr(4, 2) + " " +
                  Hex8(nEbp).substr(2, 2) + " " + Hex8(nEbp).substr(0, 2) + " FF FF 00 00 ",
              log.data[0][0].substr(0, 36));
    // The 16 characters of this text fill one line's character column exactly, so it can be found
    // whole only if it starts at offset 32 of the buffer.
    EXPECT_NE(std::string::npos, log.data[0][2].find("exception-report"));
    EXPECT_EQ(AddressPrefix(nEsi + 16), log.data[0][1].substr(0, 12));
    // The words 0x2361 and 0x2362 lie below 0x10000 and are not followed, in keeping with the
    // counts above, which leave no room for a pointer dump from this buffer.
    EXPECT_EQ("EBP+0000H : 61 23 00 00 62 23 00 00 ", log.data[1][0].substr(0, 36));
    EXPECT_EQ(AddressPrefix(nEbp), log.data[2][0].substr(0, 12));
    EXPECT_EQ(AddressPrefix(nEsi), log.data[3][0].substr(0, 12));

    // The program's own hook ran after the dumps: the report came with the
    // tenth call of the filter, and one dialog was asked.
    EXPECT_EQ(std::vector<std::string>{"helper hook: filter calls 10, report boxes 1, dialogs 1"},
              log.rest);
}

TEST(ExceptionReportChild, CancelEndsTheProcess)
{
    const std::string command = TestChild::Quoted(TestChild::ProgramPath()) + " fault-cancel";
    NSLProcess child;
    ASSERT_EQ(NSL_RESULT_SUCCESS, child.Create(nullptr, command.c_str(), 0, nullptr, nullptr));
    uint32_t nExitCode = 0;
    ASSERT_EQ(NSL_RESULT_SUCCESS, TestChild::WaitOrEnd(child, 60000, &nExitCode));
    // -1 read as an unsigned number. After Cancel the process is ended with this code; had the
    // fault been passed on, the exit code would be 0xC0000005 as in the test above.
    EXPECT_EQ(0xFFFFFFFFu, nExitCode);
}
