// The pictures of picture/render_context_cube.vn (a six-coloured cube
// filled through primitive buffers and drawn through RenderContext objects:
// under an ambient light, as a stereo pair, Gouraud-shaded under a
// directional light and fog, and by a renderer of the OpenGL device where
// OpenGL can be had); with CLASSLIB_PICTURE_DUMP set they go
// to that folder for render_context_picture_peer_test.sh; and the custom
// shaders of picture/render_device_opengl.vn on the OpenGL device.
#include "classlib_test_natives.h"
#include "corpus_runner.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace ClassLibTest {
namespace {

using namespace VelnorTest;

TEST(RenderContextPicture, WritesTheCubePicturesForThePeer)
{
    CorpusResult result = RunCorpusProgram(PictureProgramFolder(), L"render_context_cube.vn", CorpusForm::print,
                                           RunLeg::interpreted, {}, 0xFFFFFFFFu, &SetUpTestNatives);
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    const std::string strSoftware = "cube true meshes 6\nambient true\nstereo true true\nlit true\n";
    // The OpenGL picture is drawn only where OpenGL can be had.
    if (result.m_strOutput == strSoftware + "opengl missing\n")
        std::printf("no OpenGL context: the OpenGL picture is not drawn\n");
    else
        EXPECT_EQ(strSoftware + "opengl true\ngouraud true\nlit opengl true\n", result.m_strOutput);
}

// Custom shaders on the OpenGL device: built from a descriptor, refused with
// the compiler's log, removed.
TEST(RenderDeviceOpenGL, BuildsRefusesAndRemovesCustomShaders)
{
    CorpusResult result = RunCorpusProgram(PictureProgramFolder(), L"render_device_opengl.vn", CorpusForm::print,
                                           RunLeg::interpreted, {}, 0xFFFFFFFFu, &SetUpTestNatives);
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    if (result.m_strOutput == "opengl missing\n")
        GTEST_SKIP() << "no OpenGL context";
    EXPECT_EQ("built true found true\nBuildShaderException with a log true\nbroken found false\nremoved found false\n",
              result.m_strOutput);
}

} // namespace
} // namespace ClassLibTest
