// The steps of picture/sprite_motion.vn (sprite actions of every mode,
// absolute and offset curves and a waited delay, stepped 40 times by
// 25 ms) and the painted tree of picture/sprite_picture.vn (zooms,
// rotations and transparencies); with CLASSLIB_PICTURE_DUMP set what the
// programs printed and painted goes to that folder for
// sprite_action_peer_test.sh and sprite_picture_peer_test.sh.
#include "classlib_test_natives.h"
#include "corpus_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace ClassLibTest {
namespace {

using namespace VelnorTest;

// Runs the picture program interpreted with every library group; what it
// printed goes to the dump folder under the name when there is one.
CorpusResult RunForPeer(const wchar_t *pwszProgram, const wchar_t *pwszDumpName)
{
    CorpusResult result = RunCorpusProgram(PictureProgramFolder(), pwszProgram, CorpusForm::print, RunLeg::interpreted,
                                           {}, 0xFFFFFFFFu, &SetUpTestNatives);
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    const std::wstring strDump = PictureDumpFolder();
    if (!strDump.empty())
    {
        FILE *pFile = _wfopen((strDump + L"\\" + pwszDumpName).c_str(), L"wb");
        EXPECT_NE(nullptr, pFile);
        if (pFile != nullptr)
        {
            std::fwrite(result.m_strOutput.data(), 1, result.m_strOutput.size(), pFile);
            std::fclose(pFile);
        }
    }
    return result;
}

TEST(SpriteMotion, PrintsTheStepsForThePeer)
{
    const CorpusResult result = RunForPeer(L"sprite_motion.vn", L"motion.txt");
    // The start and 40 steps of three sprites, then the queue states: the
    // once actions of s3 ended, the loop and the turn go on.
    EXPECT_EQ(3 * 41 + 1, std::count(result.m_strOutput.begin(), result.m_strOutput.end(), '\n'));
    EXPECT_NE(std::string::npos, result.m_strOutput.find("queued true true false\n")) << result.m_strOutput;
}

TEST(SpritePicture, PaintsTheTreeForThePeer)
{
    const CorpusResult result = RunForPeer(L"sprite_picture.vn", L"picture.txt");
    EXPECT_NE(std::string::npos, result.m_strOutput.find("painted true\n")) << result.m_strOutput;
}

} // namespace
} // namespace ClassLibTest
