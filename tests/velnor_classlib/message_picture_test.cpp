// The frames of picture/message_picture.vn (letters of a MessageSprite
// fading, moving and shrinking into place, painted at five clock times);
// with CLASSLIB_PICTURE_DUMP set the frames and what the program printed
// go to that folder for message_picture_peer_test.sh.
#include "classlib_test_natives.h"
#include "corpus_runner.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace ClassLibTest {
namespace {

using namespace Velnor;
using namespace VelnorTest;

TEST(MessagePicture, PaintsTheFramesForThePeer)
{
    CorpusResult result = RunCorpusProgram(PictureProgramFolder(), L"message_picture.vn", CorpusForm::print,
                                           RunLeg::interpreted, {}, 0xFFFFFFFFu, &SetUpTestNatives);
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    for (const char *pszTime : {"0", "30", "60", "120", "300"})
        EXPECT_NE(std::string::npos, result.m_strOutput.find(std::string("frame ") + pszTime + " true"))
            << result.m_strOutput;
    EXPECT_NE(std::string::npos, result.m_strOutput.find("letters 5 pending false")) << result.m_strOutput;
    const std::wstring strDump = PictureDumpFolder();
    if (!strDump.empty())
    {
        FILE *pFile = _wfopen((strDump + L"\\dump.txt").c_str(), L"wb");
        ASSERT_NE(nullptr, pFile);
        std::fwrite(result.m_strOutput.data(), 1, result.m_strOutput.size(), pFile);
        std::fclose(pFile);
    }
}

} // namespace
} // namespace ClassLibTest
