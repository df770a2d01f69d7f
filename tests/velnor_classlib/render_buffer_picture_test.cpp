// The picture of picture/render_buffer_picture.vn (a textured quad, a
// triangle fan and a transformed quad replayed by the software renderer and
// by the OpenGL renderer where OpenGL can be had);
// with CLASSLIB_PICTURE_DUMP set it goes to that folder for
// render_buffer_picture_peer_test.sh.
#include "classlib_test_natives.h"
#include "corpus_runner.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace ClassLibTest {
namespace {

using namespace VelnorTest;

TEST(RenderBufferPicture, WritesThePictureForThePeer)
{
    CorpusResult result = RunCorpusProgram(PictureProgramFolder(), L"render_buffer_picture.vn", CorpusForm::print,
                                           RunLeg::interpreted, {}, 0x31u, &SetUpTestNatives);
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    const std::string strSoftware = "fixture true\ntextured true\nfan true\nturned true\nreplayed true saved true\n";
    // The OpenGL half is drawn only where OpenGL can be had.
    if (result.m_strOutput == strSoftware + "opengl missing\n")
        std::printf("no OpenGL context: the OpenGL picture is not drawn\n");
    else
        EXPECT_EQ(strSoftware + "opengl saved true\n", result.m_strOutput);
}

} // namespace
} // namespace ClassLibTest
