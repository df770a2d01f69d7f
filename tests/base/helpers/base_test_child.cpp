// Child program of the base library's process and exception-report tests.
//
//   base_test_child exit N          exits with N
//   base_test_child arglen TEXT     exits with the length of TEXT
//   base_test_child env NAME        exits with the number NAME holds (255
//                                   when it is not set)
//   base_test_child fault-save LOG  reads through a null pointer with known
//                                   registers; the prompt seam answers the
//                                   report with Yes, the dialog with LOG and
//                                   the closing question with No
//   base_test_child fault-cancel    the same fault, the report answered
//                                   with Cancel
//
// In the fault modes the engine's filter is reached through the system's
// unhandled-exception path.  A filter of this program stands above it: it
// checks that the library start-up installed the engine's filter, counts
// the calls, and when the engine's filter hands the fault on it ends the
// process with the exception code, as the system's default handling with
// the fault box turned off would, so that no debugger starts.
#include "base/nsl_exception_report.h"
#include "base/nsl_prompt.h"
#include "base/nsl_string_format.h"
#include "base/nsl_win32.h"
#include "base/qvx_library.h"
#include "base/system/nsl_file_object.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void base_test_child_fault(const void *pBufferA, const void *pBufferB);

// ESI = buffer A, EBP = buffer B, EAX = 0, EBX = EDX = 0x0000FFFF,
// ECX = EDI = 0; then the read through EAX.  It never returns: the
// registers it sets belong to no caller any more.
__asm__(".text\n"
        ".globl _base_test_child_fault\n"
        "_base_test_child_fault:\n"
        "    movl 4(%esp), %esi\n"
        "    movl 8(%esp), %ebp\n"
        "    xorl %eax, %eax\n"
        "    movl $0xFFFF, %ebx\n"
        "    xorl %ecx, %ecx\n"
        "    movl $0xFFFF, %edx\n"
        "    xorl %edi, %edi\n"
        "    movl (%eax), %eax\n"
        "    ud2\n");

namespace {

struct FaultState
{
    const char *pszLogPath;
    bool bCancel;
    int nFilterCalls;
    int nReportBoxes;
    int nOtherBoxes;
    int nDialogs;
};

FaultState g_State = {};

alignas(16) unsigned char g_BufferA[256];
alignas(16) unsigned char g_BufferB[256];

void PutWord(unsigned char *p, uint32_t nValue)
{
    p[0] = static_cast<unsigned char>(nValue);
    p[1] = static_cast<unsigned char>(nValue >> 8);
    p[2] = static_cast<unsigned char>(nValue >> 16);
    p[3] = static_cast<unsigned char>(nValue >> 24);
}

// Buffer A: its first words point at buffer B, hold a number and point
// back at A; text follows.  Buffer B: words below 0x10000 only, so none is
// followed.
void FillBuffers()
{
    std::memset(g_BufferA, 0, sizeof g_BufferA);
    PutWord(g_BufferA + 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_BufferB)));
    PutWord(g_BufferA + 4, 0xFFFF);
    PutWord(g_BufferA + 8, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_BufferA)));
    const char kText[] = "exception-report-buffer-A ";
    for (size_t i = 32; i < sizeof g_BufferA; ++i)
        g_BufferA[i] = static_cast<unsigned char>(kText[(i - 32) % (sizeof kText - 1)]);
    for (size_t i = 0; i < sizeof g_BufferB; i += 4) {
        g_BufferB[i] = static_cast<unsigned char>('a' + (i / 4) % 26);
        g_BufferB[i + 1] = '#';
        g_BufferB[i + 2] = 0;
        g_BufferB[i + 3] = 0;
    }
}

int32_t AnswerPrompt(NSLPromptRequest *pRequest, void *)
{
    if (pRequest->nKind == NSL_PROMPT_SAVE_FILE) {
        ++g_State.nDialogs;
        if (g_State.pszLogPath == nullptr || std::strlen(g_State.pszLogPath) >= pRequest->nFileNameSize)
            return 0;
        std::strcpy(pRequest->pszFileName, g_State.pszLogPath);
        return 1;
    }
    if ((pRequest->nType & MB_TYPEMASK) == MB_YESNOCANCEL) {
        ++g_State.nReportBoxes;
        return g_State.bCancel ? IDCANCEL : IDYES;
    }
    ++g_State.nOtherBoxes;
    return IDNO;
}

void WriteLogLine(NRawFile *pFile)
{
    char szLine[160];
    const int n = std::snprintf(szLine, sizeof szLine,
                                "helper hook: filter calls %d, report boxes %d, dialogs %d\r\n",
                                g_State.nFilterCalls, g_State.nReportBoxes, g_State.nDialogs);
    if (n > 0)
        pFile->Write(szLine, static_cast<uint32_t>(n));
}

LONG WINAPI OuterFilter(EXCEPTION_POINTERS *pInfo)
{
    try {
        ++g_State.nFilterCalls;
        const LONG nResult = nslTopLevelExceptionFilter(pInfo);
        if (nResult == EXCEPTION_CONTINUE_SEARCH)
            ::TerminateProcess(::GetCurrentProcess(), pInfo->ExceptionRecord->ExceptionCode);
        return nResult;
    } catch (...) {
        // Nothing may unwind into the system's exception dispatch.
        ::TerminateProcess(::GetCurrentProcess(), 2);
        return EXCEPTION_CONTINUE_SEARCH;
    }
}

int Fault(const char *pszLogPath, bool bCancel)
{
    g_State.pszLogPath = pszLogPath;
    g_State.bCancel = bCancel;
    ::SetErrorMode(SEM_NOGPFAULTERRORBOX);
    qvxInitializeLibrary();
    LPTOP_LEVEL_EXCEPTION_FILTER pfnPrevious = ::SetUnhandledExceptionFilter(&OuterFilter);
    if (pfnPrevious != &nslTopLevelExceptionFilter)
        return 3;
    nslSetPromptHook(&AnswerPrompt, nullptr);
    nslSetExceptionLogHook(&WriteLogLine);
    FillBuffers();
    base_test_child_fault(g_BufferA, g_BufferB);
    return 4;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "exit") == 0)
        return std::atoi(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "arglen") == 0)
        return static_cast<int>(std::strlen(argv[2]));
    if (argc >= 3 && std::strcmp(argv[1], "env") == 0) {
        char szValue[64];
        const DWORD n = ::GetEnvironmentVariableA(argv[2], szValue, sizeof szValue);
        if (n == 0 || n >= sizeof szValue)
            return 255;
        return std::atoi(szValue);
    }
    if (argc >= 3 && std::strcmp(argv[1], "fault-save") == 0)
        return Fault(argv[2], false);
    if (argc >= 2 && std::strcmp(argv[1], "fault-cancel") == 0)
        return Fault(nullptr, true);
    return 100;
}
