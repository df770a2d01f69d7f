// The project's Win32 header must leave engine method names alone: after it,
// none of these names may still be a macro, and a class may declare methods
// with them.  The Win32 headers that define the macros of names beyond
// <windows.h> come first, as in any file that needs them.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define UNICODE
#define _UNICODE
#include <windows.h>
#include <commdlg.h>
#include <shlwapi.h>
#include <winspool.h>

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#if defined(GetClassName) || defined(CreateDirectory) || defined(RemoveDirectory) || defined(MessageBox) ||            \
    defined(ExpandEnvironmentStrings) || defined(DeleteFile) || defined(GetObject) || defined(CreateWindow) ||         \
    defined(LoadImage) || defined(CreateFont) || defined(GetUserName) || defined(GetComputerName) ||                   \
    defined(GetEnvironmentVariable) || defined(StartService) || defined(GetProfileString) || defined(near) ||          \
    defined(far) || defined(InterlockedIncrement) || defined(InterlockedDecrement) || defined(InterlockedExchange) ||  \
    defined(InterlockedExchangeAdd) || defined(InterlockedCompareExchange) || defined(Yield) ||                        \
    defined(PostMessage) || defined(SendMessage) || defined(GetCurrentDirectory) || defined(RegisterClass) ||          \
    defined(UnregisterClass) || defined(SendMessageTimeout) || defined(GetMonitorInfo) || defined(SetWindowText) ||    \
    defined(GetWindowText) || defined(SetDlgItemText) || defined(GetDlgItemText) || defined(FindText) ||               \
    defined(ParseURL) || defined(EnumMonitors) || defined(FindResource) || defined(GetForm) || defined(SetForm) ||     \
    defined(GetTimeFormat) || defined(GetService)
#error "a Win32 macro would rename an engine method"
#endif

namespace {

// A plain renaming macro would change a declaration and its call alike, and this struct would
// still compile; the #if check above catches that case. The struct catches macros that take
// parameters or expand to nothing. The return values differ from one another, so a call that
// reached the wrong method would show.
struct NamesLikeEngineMethods
{
    int GetClassName() { return 1; }
    int CreateDirectory() { return 2; }
    int RemoveDirectory() { return 3; }
    int MessageBox() { return 4; }
    int ExpandEnvironmentStrings() { return 5; }
    int DeleteFile() { return 6; }
    int GetObject() { return 7; }
    // As a Win32 macro this name expands to a CreateWindowEx call with a full argument list, so a
    // leftover macro would break the declaration itself.
    int CreateWindow() { return 8; }
    int LoadImage() { return 9; }
    int CreateFont() { return 10; }
    int GetUserName() { return 11; }
    int GetComputerName() { return 12; }
    int GetEnvironmentVariable() { return 13; }
    int StartService() { return 14; }
    int GetProfileString() { return 15; }
    int InterlockedIncrement() { return 16; }
    int PostMessage() { return 19; }
    int GetCurrentDirectory() { return 21; }
    int RegisterClass() { return 22; }
    int UnregisterClass() { return 23; }
    int SendMessageTimeout() { return 24; }
    int GetMonitorInfo() { return 25; }
    int SetWindowText() { return 26; }
    int GetWindowText() { return 27; }
    int SetDlgItemText() { return 28; }
    int GetDlgItemText() { return 29; }
    // This name is a macro of commdlg.h, ParseURL one of shlwapi.h, and EnumMonitors, GetForm and
    // SetForm come from winspool.h. With <windows.h> alone and WIN32_LEAN_AND_MEAN set, they would
    // not be put to the test.
    int FindText() { return 30; }
    int ParseURL() { return 31; }
    int EnumMonitors() { return 32; }
    int FindResource() { return 33; }
    int GetForm() { return 34; }
    int SetForm() { return 35; }
    int GetTimeFormat() { return 36; }
    int GetService() { return 37; }
    // The Windows headers define near and far as empty. With those macros in force this line would
    // read "int = 17;" and fail to compile, which is why they are fields here and not methods.
    int near = 17;
    int far = 18;
};

} // namespace

// Most of the proof is that the file compiles; the calls sample a few names and confirm that each
// reaches its own method.
TEST(Win32Names, EngineMethodsKeepTheirNames)
{
    NamesLikeEngineMethods n;
    EXPECT_EQ(1, n.GetClassName());
    EXPECT_EQ(8, n.CreateWindow());
    EXPECT_EQ(16, n.InterlockedIncrement());
    EXPECT_EQ(33, n.FindResource());
    EXPECT_EQ(36, n.GetTimeFormat());
    EXPECT_EQ(37, n.GetService());
    // 17 + 18 = 35.
    EXPECT_EQ(35, n.near + n.far);
}
