// Test entry point of the patch program's tests.
#include <gtest/gtest.h>

#include "base/nsl_processor.h"
#include "base/qvx_library.h"
#include "patch/cwin_app.h"

#include <string>

namespace {

// No in-process test may leave a box waiting for a user: a box that no test
// expects fails the running test and is answered with OK.
int FailUnexpectedBox(const wchar_t *pszText, const wchar_t *, UINT, void *)
{
    ADD_FAILURE() << "unexpected message box (" << std::wstring(pszText).size() << " characters)";
    return IDOK;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    AfxSetMessageBoxHook(&FailUnexpectedBox, nullptr);
    qvxInitializeLibrary();
    const int nResult = RUN_ALL_TESTS();
    qvxCloseLibrary();
    return nResult;
}
