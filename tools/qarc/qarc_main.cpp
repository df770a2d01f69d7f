// qarc: builds, lists and extracts ORV archives from the command line.
// "qarc --help" shows the commands; the work is done in qarc_tool.cpp.
#include "tools/qarc/qarc_tool.h"

#include "base/nsl_win32.h"
#include "base/qvx_library.h"

#include <shellapi.h>

#include <new>

int main()
{
    Qarc::ConsoleOutput output;
    int argc = 0;
    // The arguments in UTF-16, so that paths outside the ANSI code page
    // reach the file system unchanged.
    wchar_t **argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) {
        output.Error(L"qarc: cannot read the command line");
        return Qarc::exitFailure;
    }
    qvxInitializeLibrary();
    int nResult;
    try {
        nResult = Qarc::Run(argc, argv, output);
    } catch (const std::bad_alloc &) {
        output.Error(L"qarc: out of memory");
        nResult = Qarc::exitFailure;
    } catch (...) {
        output.Error(L"qarc: stopped by an unexpected failure");
        nResult = Qarc::exitFailure;
    }
    qvxCloseLibrary();
    ::LocalFree(argv);
    return nResult;
}
