// Children of a test program: the program run again, under Wine, through
// the Unix side with a Unix environment of its own (time zone, locale, the
// loader's DLL overrides).  The child is told where to write its report by
// an environment variable; it writes the report whole and the parent waits
// for the file, since Wine gives a Unix program no process handle.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nolvix_test {

// True under Wine (its own entry points are present).
bool RunningUnderWine();

// The running program's path.
std::wstring OwnExecutable();

// The variable's value in this process, or empty.
std::wstring EnvironmentValue(const wchar_t *pwszName);

// The Unix path of a Windows path, through Wine's own conversion (empty
// when there is none).
std::string UnixPathOf(const std::wstring &strPath);

// The Unix folder of this program's Wine prefix, or empty.
std::wstring WinePrefix();

// The environment block of this process (for CreateProcessW with
// CREATE_UNICODE_ENVIRONMENT) with the given variables set, names compared
// without regard to case.
std::vector<wchar_t> EnvironmentBlockWith(const std::vector<std::pair<std::wstring, std::wstring>> &variables);

// The file's bytes; false when it cannot be opened.
bool ReadFileText(const std::wstring &strPath, std::string &strText);

// Writes a child's report: whole under another name first, then moved into
// place, so that the parent never reads half a report.
bool WriteReportFile(const std::wstring &strPath, const std::string &strText);

// Runs this program again as a child through the Unix side, running only
// the test pszTest, with pwszReportVariable naming strReport and the given
// Unix variables ("NAME=value"; a later one replaces an earlier one, so
// they can replace the default WINEDLLOVERRIDES=mscoree,mshtml=).  The
// report is awaited for at most a minute and a half; empty when none came.
// A non-empty strExecutable (a Windows path) runs that copy of the program
// instead.
std::string RunUnixChild(const std::vector<std::string> &environment, const wchar_t *pwszReportVariable,
                         const std::wstring &strReport, const char *pszTest,
                         const std::wstring &strExecutable = std::wstring());

} // namespace nolvix_test
