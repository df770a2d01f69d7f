// The frame of picture/renderable_picture.vn (a RenderableSprite's onRender
// filling rectangles in its own coordinates, painted with its position and
// zoom); with CLASSLIB_PICTURE_DUMP set the frame and what the program
// printed go to that folder for renderable_picture_peer_test.sh.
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

TEST(RenderablePicture, PaintsTheFrameForThePeer)
{
    CorpusResult result = RunCorpusProgram(PictureProgramFolder(), L"renderable_picture.vn", CorpusForm::print,
                                           RunLeg::interpreted, {}, 0xFFFFFFFFu, &SetUpTestNatives);
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    EXPECT_NE(std::string::npos, result.m_strOutput.find("frame true")) << result.m_strOutput;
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
