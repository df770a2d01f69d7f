// Test entry point shared by the base library's tests.
#include <gtest/gtest.h>

#include "base/nsl_processor.h"
#include "base/nsl_prompt.h"
#include "tests/support/case_watchdog.h"
#include "tests/support/test_isolation.h"

namespace {

// No test may leave a box waiting for a user: a prompt that no test answers
// fails the running test and is declined (Cancel ends the process on an
// exception report, so a crash fails fast instead of hanging).
int32_t DeclineUnexpectedPrompt(NSLPromptRequest *pRequest, void *)
{
    ADD_FAILURE() << "unexpected prompt: " << (pRequest->pszText ? pRequest->pszText : "(dialog)");
    if (pRequest->nKind != NSL_PROMPT_MESSAGE_BOX)
        return 0;
    return (pRequest->nType & 0x0F) == 0x03 /* MB_YESNOCANCEL */ ? 2 /* IDCANCEL */ : 7 /* IDNO */;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    nolvix_test::InstallCaseWatchdog();
    nslSetPromptHook(&DeclineUnexpectedPrompt, nullptr);
    // The engine's float-to-integer conversions rely on the thread's
    // floating-point set-up, as every registered engine thread has it.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    nolvix_test::EndTestProcess(RUN_ALL_TESTS());
}
