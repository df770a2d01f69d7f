// Test entry point of the patch program's tests.
#include <gtest/gtest.h>

#include "base/nsl_processor.h"
#include "base/qvx_library.h"
#include "base/nsl_prompt.h"
#include "tests/support/case_watchdog.h"
#include "tests/support/test_isolation.h"

#include <string>

namespace {

// No in-process test may leave a box waiting for a user: a box that no test
// expects fails the running test and is answered with OK.
int32_t FailUnexpectedBox(NSLPromptRequest *pRequest, void *)
{
    const std::wstring text = pRequest->pwszText != nullptr ? pRequest->pwszText : L"";
    ADD_FAILURE() << "unexpected prompt of kind " << pRequest->nKind << " (" << text.size() << " characters)";
    return pRequest->nKind == NSL_PROMPT_MESSAGE_BOX ? 1 : 0; // IDOK, or a cancelled dialog
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    nolvix_test::InstallCaseWatchdog();
    nslSetPromptHook(&FailUnexpectedBox, nullptr);
    qvxInitializeLibrary();
    const int nResult = RUN_ALL_TESTS();
    qvxCloseLibrary();
    nolvix_test::EndTestProcess(nResult);
}
