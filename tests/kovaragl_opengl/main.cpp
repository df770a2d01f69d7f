// Test entry point of the OpenGL tests.  Most cases draw on a live
// context; where none can be made they skip, and a run in which any did so
// fails with the reason, as a run where Wine did not start does: a run
// without its live cases proves nothing about them.
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "tests/support/case_watchdog.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class NoContextSkips : public testing::EmptyTestEventListener
{
public:
    void OnTestPartResult(const testing::TestPartResult &result) override
    {
        if (result.type() != testing::TestPartResult::kSkip ||
            std::strncmp(result.message(), GLTest::kNoContextSkip, std::strlen(GLTest::kNoContextSkip)) != 0)
            return;
        if (m_nSkips++ == 0)
            m_first = result.message();
    }
    int m_nSkips = 0;
    std::string m_first;
};

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    nolvix_test::InstallCaseWatchdog();
    NoContextSkips *pSkips = new NoContextSkips;
    testing::UnitTest::GetInstance()->listeners().Append(pSkips);
    int nResult = RUN_ALL_TESTS();
    if (pSkips->m_nSkips != 0)
    {
        std::fprintf(stderr,
                     "kovaragl_opengl_tests: %d live case(s) skipped without an OpenGL context (%s); the run fails, "
                     "since it did not test them\n",
                     pSkips->m_nSkips, pSkips->m_first.c_str());
        std::fflush(stderr);
        nResult = 1;
    }
    nolvix_test::EndTestProcess(nResult);
}
