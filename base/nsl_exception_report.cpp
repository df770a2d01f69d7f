/*
 * Decides what happens to a fault that reaches the process's top-level filter: run on, hand it to
 * the system or end the process. Filter answers single steps and breakpoints directly; other
 * faults go through NoteFault, which lets the instruction run again several times before Report
 * asks the user. On a yes, SaveLog asks for a path, WriteLog writes registers and memory dumps,
 * and the program's hook may add its own text. The repeat records are shared by all threads and
 * are touched under RepeatLock.
 */
#include "base/nsl_exception_report.h"

#include "base/nsl_guard.h"
#include "base/nsl_prompt.h"
#include "base/nsl_string_format.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"

#include <commdlg.h>
#include <cstdio>
#include <cstring>

// The filter is a stdcall routine, whose symbol carries the "@4" suffix;
// the export table gets its plain name.
__asm__(".section .drectve\n"
        ".ascii \" -export:nslTopLevelExceptionFilter=nslTopLevelExceptionFilter@4\"\n"
        ".text\n");

namespace {

// Filter results as the system reads them: -1 resumes the thread from the context record,
// including changes made here to Eip or EFlags; 0 passes the fault on to the default handling.
constexpr LONG kContinueExecution = -1;
constexpr LONG kContinueSearch = 0;

// Bit 8 of EFlags; while it is set the processor raises a single-step exception after each
// instruction.
constexpr DWORD kTrapFlag = 0x100;

// Identical faults retried before the report: 8 counted repeats after the
// first, so the report comes with the tenth fault in a row.
constexpr uint32_t kRepeatsBeforeReport = 8;
// Milliseconds. Nine pauses come before a report, so a lasting fault holds its thread for about 90
// ms first.
constexpr DWORD kRetryPause = 10;
// In-page errors are retried at once, at most this many times in a row,
// and then reported.
constexpr uint32_t kInPageRetries = 10;

// Registers below this value are taken for numbers rather than addresses.
constexpr uint32_t kLowestAddress = 0x10000;

const char kCaption[] = "◆　例外エラー情報　◆";

const char kBreakpointFormat[] =
    "ブレークポイント例外が %08XH で発生しました。\n処理を続行しますか？";

// Takes the kind, CS and EIP. The last three lines tell the user what Yes, No and Cancel do, so
// they must agree with the switch in Report.
const char kReportFormat[] =
    "▼ プログラム実行中に以下の例外エラーが発生しました。\n"
    "    %s\n"
    "    CS:EIP = %04X:%08X\n"
    "\n"
    "詳細をログファイルに保存しますか？\n"
    "\n"
    "※このログファイルをプログラム開発者に送ると何らかの修正情報が得られるかもしれません。\n"
    "\n"
    "≫ログを保存して実行を継続する場合には「はい」を、\n"
    "≫ログを保存せずに実行を継続する場合には「いいえ」を、\n"
    "≫ログを保存せずに終了する場合には「キャンセル」を選択してください。";

const char kSavedText[] = "ログファイルを保存しました。\n処理を続行しますか？";

const char kDialogTitle[] = "ログファイル保存";
// Description and pattern; the literal's own terminator ends the list.
const char kDialogFilter[] = "error log file (*.log)\0*.log\0";
const char kDialogExtension[] = "log";

// The argument list in WriteLog must follow this order exactly, ending with SS.
const char kHeaderFormat[] =
    "モジュール：%s\r\n"
    "例外エラーがスレッド %08XH で発生しました。\r\n"
    "例外エラーコード：%08XH\r\n"
    "例外エラーの種類：%s\r\n"
    "\r\n"
    "\r\n"
    "レジスタダンプ；\r\n"
    "CS:EIP  = %04X:%08X\r\n"
    "EAX = %08X, EBX = %08X, ECX = %08X, EDX = %08X\r\n"
    "ESI = %08X, EDI = %08X, EBP = %08X, ESP = %08X\r\n"
    "DS = %04X, ES = %04X, FS = %04X, GS = %04X, SS = %04X\r\n"
    "\r\n"
    "\r\n";

const char kCodeDumpTitle[] = "コードダンプ；\r\n";
const char kStackDumpTitle[] = "スタックダンプ；\r\n";
const char kDataDumpTitle[] = "データダンプ；\r\n";
// Ends every memory dump, and also marks a failed hook in the log.
const char kEmptyLines[] = "\r\n\r\n";

struct ExceptionKind
{
    DWORD nCode;
    const char *pszText;
};

// Searched from the top, so order matters only if a code is listed twice. Breakpoint and single
// step have no entry because Filter answers them before a text is needed.
const ExceptionKind kExceptionKinds[] = {
    {0xC0000005, "ページアクセス例外"},
    {0x80000002, "アライメント例外"},
    {0xC000008C, "配列境界例外"},
    {0xC000008D, "FPU デノーマルオペランド例外"},
    {0xC000008E, "FPU ゼロ除算例外"},
    {0xC000008F, "FPU 精度例外"},
    {0xC0000090, "FPU 不正オペランド例外"},
    {0xC0000091, "FPU オーバーフロー例外"},
    {0xC0000092, "FPU スタックチェック例外"},
    {0xC0000093, "FPU アンダーフロー例外"},
    {0xC0000094, "ゼロ除算例外"},
    {0xC0000095, "オーバーフロー例外"},
    {0xC0000096, "特権命令例外"},
    {0xC0000006, "ページ例外"},
    {0xC000001D, "無効命令例外"},
    {0xC00000FD, "スタックオーバーフロー例外"},
    {0xC0000026, "不正ディスポジション例外"},
    {0x80000001, "保護ページ例外"},
};

const char kUnknownKind[] = "無効例外";

// Does not return null, so the result can go straight to a %s; a code outside the table, such as
// one a program passes to RaiseException, gets kUnknownKind.
const char *KindOf(DWORD nCode)
{
    for (const ExceptionKind &kind : kExceptionKinds) {
        if (kind.nCode == nCode)
            return kind.pszText;
    }
    return kUnknownKind;
}

// The context keeps 16-bit selectors in 32-bit fields; the mask keeps the output to the four
// digits of %04X.
unsigned Segment(DWORD nValue)
{
    return static_cast<unsigned>(nValue & 0xFFFF);
}

// ---------------------------------------------------------------- repeat memory

// One record per faulting thread, in a fixed table outside every heap: the
// filter may run while a heap is broken or locked.  A thread that finds no
// record takes a free one, or else the one used longest ago.
struct RepeatRecord
{
    // Zero marks a free record.
    DWORD nThreadId;
    DWORD nCode;
    DWORD nAddress;
    // Retries counted for this code and address. An in-page error starts at 1, any other fault at
    // 0.
    uint32_t nCount;
    // Value of g_nRepeatStamp at the thread's latest fault; the smallest one is replaced first
    // when the table is full.
    uint32_t nStamp;
};

constexpr int kRepeatRecords = 64;
// Static storage starts zeroed, so every record is free without any set-up call.
RepeatRecord g_RepeatRecords[kRepeatRecords];
uint32_t g_nRepeatStamp = 0;
volatile LONG g_nRepeatLock = 0;

// Held only for a few loads and stores, never across a wait or a box.
class RepeatLock
{
public:
    RepeatLock()
    {
        // Gives up the time slice while another thread holds the lock. The lock is not recursive:
        // nothing that runs under it may take it again.
        while (__atomic_exchange_n(&g_nRepeatLock, 1, __ATOMIC_ACQUIRE) != 0)
            ::Sleep(0);
    }
    ~RepeatLock() { __atomic_store_n(&g_nRepeatLock, 0, __ATOMIC_RELEASE); }
    RepeatLock(const RepeatLock &) = delete;
    RepeatLock &operator=(const RepeatLock &) = delete;
};

// Call with RepeatLock held, and use the reference only while it is held, since another thread may
// take the record over afterwards.
RepeatRecord &RecordOfThread(DWORD nThreadId)
{
    RepeatRecord *pFree = nullptr;
    RepeatRecord *pOldest = &g_RepeatRecords[0];
    for (RepeatRecord &record : g_RepeatRecords) {
        // A match ends the search at once, so a thread never gets a second record while its first
        // is in the table.
        if (record.nThreadId == nThreadId)
            return record;
        if (record.nThreadId == 0 && pFree == nullptr)
            pFree = &record;
        if (record.nStamp < pOldest->nStamp)
            pOldest = &record;
    }
    RepeatRecord &record = pFree != nullptr ? *pFree : *pOldest;
    // Clears the former owner's code, address and count, so that the new thread does not inherit
    // its retries.
    record = RepeatRecord();
    record.nThreadId = nThreadId;
    return record;
}

enum class FaultAnswer
{
    Retry,
    RetryAfterPause,
    Report,
};

// Counts per thread, and a different code or address starts the count again. For an ordinary fault
// the first sets the count to 0, the second to ninth raise it to 8, and the tenth finds 8 and is
// reported. The report resets the count to 0 but keeps the code and address, so if the user
// continues, eight more retries come before the next report.
FaultAnswer NoteFault(DWORD nCode, DWORD nAddress)
{
    RepeatLock lock;
    RepeatRecord &record = RecordOfThread(::GetCurrentThreadId());
    record.nStamp = ++g_nRepeatStamp;
    const bool bSame = record.nCode == nCode && record.nAddress == nAddress;
    // Here the first fault already counts as 1: faults one to ten are retried and the eleventh,
    // finding 10, is reported.
    if (nCode == EXCEPTION_IN_PAGE_ERROR) {
        if (bSame && record.nCount >= kInPageRetries) {
            record.nCount = 0;
            return FaultAnswer::Report;
        }
        if (bSame) {
            ++record.nCount;
        } else {
            record.nCode = nCode;
            record.nAddress = nAddress;
            record.nCount = 1;
        }
        return FaultAnswer::Retry;
    }
    if (bSame) {
        if (record.nCount < kRepeatsBeforeReport) {
            ++record.nCount;
            return FaultAnswer::RetryAfterPause;
        }
        record.nCount = 0;
        return FaultAnswer::Report;
    }
    record.nCode = nCode;
    record.nAddress = nAddress;
    record.nCount = 0;
    return FaultAnswer::RetryAfterPause;
}

// ---------------------------------------------------------------- log

void WriteText(NSLFileObject *pFile, const char *pszText)
{
    pFile->Write(pszText, static_cast<uint32_t>(std::strlen(pszText)));
}

// Up to eight 32-bit words at the address, as many as can be read.
int ReadWords(uint32_t nAddress, uint32_t *pWords, int nMaxWords)
{
    // Stops at the first word that cannot be read, so the stored words are always a run without
    // gaps from the start.
    int nWords = 0;
    for (; nWords < nMaxWords; ++nWords) {
        const void *pWord = reinterpret_cast<const void *>(nAddress + 4u * nWords);
        unsigned char bytes[4];
        if (!nslIsReadableMemory(pWord, 4) || nslGuardedRead(bytes, pWord, 4) != 4)
            break;
        // Lowest byte first, as x86 stores words: bytes 78 56 34 12 give 0x12345678.
        pWords[nWords] = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }
    return nWords;
}

void WriteLog(NSLFileObject *pFile, const EXCEPTION_RECORD *pRecord, const CONTEXT *pContext)
{
    char szModule[1024];
    const DWORD nModule = ::GetModuleFileNameA(nullptr, szModule, sizeof szModule);
    if (nModule == 0)
        szModule[0] = '\0';
    // A path cut to the buffer's size can come back without a terminator on older Windows, and the
    // %s below needs one.
    szModule[sizeof szModule - 1] = '\0';

    // Room for the longest module path and the rest of the header: the
    // format is bounded either way.
    char szHeader[2048];
    int nHeader = std::snprintf(
        szHeader, sizeof szHeader, kHeaderFormat, szModule,
        static_cast<unsigned>(::GetCurrentThreadId()), static_cast<unsigned>(pRecord->ExceptionCode),
        KindOf(pRecord->ExceptionCode), Segment(pContext->SegCs), static_cast<unsigned>(pContext->Eip),
        static_cast<unsigned>(pContext->Eax), static_cast<unsigned>(pContext->Ebx),
        static_cast<unsigned>(pContext->Ecx), static_cast<unsigned>(pContext->Edx),
        static_cast<unsigned>(pContext->Esi), static_cast<unsigned>(pContext->Edi),
        static_cast<unsigned>(pContext->Ebp), static_cast<unsigned>(pContext->Esp),
        Segment(pContext->SegDs), Segment(pContext->SegEs), Segment(pContext->SegFs),
        Segment(pContext->SegGs), Segment(pContext->SegSs));
    if (nHeader < 0)
        nHeader = 0;
    // snprintf returns the length the whole text would have had, so a cut header reports 2048 or
    // more while only 2047 characters are there to write.
    if (nHeader >= static_cast<int>(sizeof szHeader))
        nHeader = sizeof szHeader - 1;
    pFile->Write(szHeader, static_cast<uint32_t>(nHeader));

    WriteText(pFile, kCodeDumpTitle);
    // Starts 256 bytes before the faulting instruction, to show the code that led to it.
    nslWriteMemoryDump(pFile, reinterpret_cast<const void *>(pContext->Eip), "EIP+0000H", -256, 256);
    WriteText(pFile, kStackDumpTitle);
    // Goes upward only: the stack grows down, so the live data and the callers' frames lie above
    // ESP.
    nslWriteMemoryDump(pFile, reinterpret_cast<const void *>(pContext->Esp), "ESP+0000H", 0, 512);
    WriteText(pFile, kDataDumpTitle);

    // The order must match the labels below, as both are read with one index.
    const uint32_t registers[7] = {pContext->Eax, pContext->Ebx, pContext->Ecx, pContext->Edx,
                                   pContext->Esi, pContext->Edi, pContext->Ebp};
    static const char *const labels[7] = {"EAX+0000H", "EBX+0000H", "ECX+0000H", "EDX+0000H",
                                          "ESI+0000H", "EDI+0000H", "EBP+0000H"};
    for (int i = 0; i < 7; ++i) {
        if (registers[i] >= kLowestAddress)
            nslWriteMemoryDump(pFile, reinterpret_cast<const void *>(registers[i]), labels[i], 0, 256);
    }
    // A second pass follows the pointers one level: each of the first eight words at a register's
    // address that looks like an address gets its own 128-byte dump. If EBX points to a word
    // 0x00403010, that memory appears under the label 00403010H.
    for (int i = 0; i < 7; ++i) {
        if (registers[i] < kLowestAddress)
            continue;
        uint32_t words[8];
        const int nWords = ReadWords(registers[i], words, 8);
        for (int j = 0; j < nWords; ++j) {
            if (words[j] < kLowestAddress)
                continue;
            char szLabel[16];
            std::snprintf(szLabel, sizeof szLabel, "%08XH", static_cast<unsigned>(words[j]));
            nslWriteMemoryDump(pFile, reinterpret_cast<const void *>(words[j]), szLabel, 0, 128);
        }
    }
}

// Carries the hook and its file through the single void pointer of a guarded call, and brings
// bThrew back.
struct LogHookCall
{
    NSLExceptionLogHook pfnHook;
    NRawFile *pFile;
    bool bThrew;
};

void CallLogHook(void *pArgument)
{
    LogHookCall *pCall = static_cast<LogHookCall *>(pArgument);
    try {
        pCall->pfnHook(pCall->pFile);
    } catch (...) {
        // A C++ exception from the program's hook counts as its failure,
        // which the log marks; it must not leave the filter.
        pCall->bThrew = true;
    }
}

// Step 6 on: the dialog, the log, the hook and the closing question.
LONG SaveLog(const EXCEPTION_RECORD *pRecord, const CONTEXT *pContext)
{
    char szPath[1024];
    szPath[0] = '\0';
    if (!nslShowSaveFileDialog(kDialogTitle, kDialogFilter, kDialogExtension, szPath, sizeof szPath,
                               OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT))
        return kContinueSearch;
    NRawFile file;
    if (file.Open(szPath, NSLFileObject::modeCreate | NSLFileObject::modeWrite) != NSL_RESULT_SUCCESS)
        return kContinueSearch;
    WriteLog(&file, pRecord, pContext);
    // Read once, so the test and the call use the same pointer.
    const NSLExceptionLogHook pfnHook = g_pfnExceptionLogHook;
    if (pfnHook != nullptr) {
        LogHookCall call = {pfnHook, &file, false};
        // A hook that fails in either way costs only its own part; the log written before it
        // stays.
        if (nslGuardedCall(&CallLogHook, &call) != 0 || call.bThrew)
            WriteText(&file, kEmptyLines);
    }
    // Closed before the question, so the file is not held open while the box waits for an answer.
    file.Close();
    const int32_t nAnswer = nslShowMessageBox(kSavedText, kCaption, MB_YESNO | MB_SETFOREGROUND);
    return nAnswer == IDYES ? kContinueExecution : kContinueSearch;
}

LONG Report(const EXCEPTION_RECORD *pRecord, const CONTEXT *pContext)
{
    char szText[1024];
    std::snprintf(szText, sizeof szText, kReportFormat, KindOf(pRecord->ExceptionCode),
                  Segment(pContext->SegCs), static_cast<unsigned>(pContext->Eip));
    const int32_t nAnswer = nslShowMessageBox(szText, kCaption, MB_YESNOCANCEL | MB_SETFOREGROUND);
    switch (nAnswer) {
    case IDCANCEL:
        // Ends at once: no clean-up of the engine runs.
        ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(-1));
        return kContinueSearch;
    // Resumes at the faulting instruction; if it still faults, the retries in NoteFault run again
    // before the next box.
    case IDNO:
        return kContinueExecution;
    case IDYES:
        return SaveLog(pRecord, pContext);
    default:
        // No box could be shown: continuing would repeat the fault and this
        // report for ever, unseen, so the system's own handling follows.
        return kContinueSearch;
    }
}

LONG Breakpoint(const EXCEPTION_RECORD *pRecord, CONTEXT *pContext)
{
    char szText[256];
    std::snprintf(szText, sizeof szText, kBreakpointFormat,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(pRecord->ExceptionAddress)));
    if (nslShowMessageBox(szText, kCaption, MB_YESNO | MB_SETFOREGROUND) != IDYES)
        return kContinueSearch;
    // Only the one-byte breakpoint instruction is stepped over; a breakpoint
    // raised by other means resumes where it stands.
    const void *pInstruction = reinterpret_cast<const void *>(pContext->Eip);
    // Without the step the same instruction would raise the breakpoint again: with 0xCC at
    // 0x00401000, execution goes on at 0x00401001. The initial 0 leaves Eip alone if the read
    // fails.
    unsigned char nByte = 0;
    if (nslIsReadableMemory(pInstruction, 1) && nslGuardedRead(&nByte, pInstruction, 1) == 1 &&
        nByte == 0xCC)
        pContext->Eip += 1;
    return kContinueExecution;
}

LONG Filter(EXCEPTION_POINTERS *pInfo)
{
    if (pInfo == nullptr || pInfo->ExceptionRecord == nullptr || pInfo->ContextRecord == nullptr)
        return kContinueSearch;
    const EXCEPTION_RECORD *pRecord = pInfo->ExceptionRecord;
    CONTEXT *pContext = pInfo->ContextRecord;
    // These two are answered before NoteFault, so they neither use up retries nor disturb a
    // thread's record.
    switch (pRecord->ExceptionCode) {
    case EXCEPTION_SINGLE_STEP:
        // Left set, the flag would raise another single step right after the next instruction.
        pContext->EFlags &= ~kTrapFlag;
        return kContinueExecution;
    case EXCEPTION_BREAKPOINT:
        return Breakpoint(pRecord, pContext);
    default:
        break;
    }
    switch (NoteFault(pRecord->ExceptionCode, pContext->Eip)) {
    case FaultAnswer::Retry:
        return kContinueExecution;
    case FaultAnswer::RetryAfterPause:
        ::Sleep(kRetryPause);
        return kContinueExecution;
    case FaultAnswer::Report:
        break;
    }
    return Report(pRecord, pContext);
}

// Uses the low four bits alone, so a whole byte may be passed for its second digit: 0x3C gives '3'
// from the shifted value and 'C' from the byte itself.
char HexDigit(unsigned nValue)
{
    return "0123456789ABCDEF"[nValue & 0xF];
}

} // namespace

// The name, the stdcall convention and the single 4-byte argument together form the symbol named
// in the export directive above; a change to any of them must be made there too.
extern "C" LONG __stdcall nslTopLevelExceptionFilter(EXCEPTION_POINTERS *pExceptionInfo)
{
    try {
        return Filter(pExceptionInfo);
    } catch (...) {
        // The system's exception dispatch cannot take a C++ exception; the
        // fault goes on to the default handling.
        return kContinueSearch;
    }
}

// Writes lines of 16 bytes for the offsets from nFirstOffset up to, but not including, nEndOffset,
// and stops at the first line that cannot be read in full. The label replaces the address on the
// line at offset 0, so a negative first offset must be a multiple of 16 to reach it: from -256 it
// is the seventeenth line.
NSL_API void nslWriteMemoryDump(NSLFileObject *pFile, const void *pAddress, const char *pszLabel,
                                int32_t nFirstOffset, int32_t nEndOffset)
{
    if (pFile == nullptr)
        return;
    if (pszLabel == nullptr)
        pszLabel = "";
    const uintptr_t nBase = reinterpret_cast<uintptr_t>(pAddress);
    // A 64-bit offset cannot overflow while stepping past the end offset.
    for (int64_t nOffset = nFirstOffset; nOffset < nEndOffset; nOffset += 16) {
        // Unsigned addition wraps, which makes negative offsets work: base 0x00401000 with offset
        // -256 gives 0x00400F00.
        const void *pLine =
            reinterpret_cast<const void *>(nBase + static_cast<uintptr_t>(static_cast<int32_t>(nOffset)));
        unsigned char bytes[16];
        if (!nslIsReadableMemory(pLine, sizeof bytes) ||
            nslGuardedRead(bytes, pLine, sizeof bytes) != sizeof bytes)
            break;
        if (nOffset == 0) {
            // Right-aligned to nine characters, the width of an address with its H, so the byte
            // columns line up; a longer label is written whole.
            const size_t nLabel = std::strlen(pszLabel);
            for (size_t i = nLabel; i < 9; ++i)
                pFile->Write(" ", 1);
            pFile->Write(pszLabel, static_cast<uint32_t>(nLabel));
            pFile->Write(" : ", 3);
        } else {
            char szPrefix[16];
            std::snprintf(szPrefix, sizeof szPrefix, "%08XH : ",
                          static_cast<unsigned>(reinterpret_cast<uintptr_t>(pLine)));
            WriteText(pFile, szPrefix);
        }
        // Three characters per byte, four spaces, the 16 text characters, then a space and the
        // line end: 71 in all, with no terminator, so the length comes from p.
        char szLine[16 * 3 + 4 + 16 + 3];
        char *p = szLine;
        for (unsigned char nByte : bytes) {
            *p++ = HexDigit(nByte >> 4);
            *p++ = HexDigit(nByte);
            *p++ = ' ';
        }
        for (int i = 0; i < 4; ++i)
            *p++ = ' ';
        // Control bytes become dots, so a line feed in the dumped memory cannot break the line;
        // bytes from 0x20 up are copied as they are.
        for (unsigned char nByte : bytes)
            *p++ = nByte < 0x20 ? '.' : static_cast<char>(nByte);
        *p++ = ' ';
        *p++ = '\r';
        *p++ = '\n';
        pFile->Write(szLine, static_cast<uint32_t>(p - szLine));
    }
    // Written even when no line could be read, so the next section still stands apart.
    WriteText(pFile, kEmptyLines);
}
