// The pictures of picture/image_pictures.vn (shapes, an affine draw, a
// popped transformation, saved fixtures and a written composition); with
// CLASSLIB_PICTURE_DUMP set they go to that folder for
// image_picture_peer_test.sh.
#include "classlib_test_natives.h"
#include "corpus_runner.h"

#include <gtest/gtest.h>

#include <string>

namespace ClassLibTest {
namespace {

using namespace VelnorTest;

TEST(ImagePicture, WritesThePicturesForThePeer)
{
    CorpusResult result = RunCorpusProgram(PictureProgramFolder(), L"image_pictures.vn", CorpusForm::print,
                                           RunLeg::interpreted, {}, 0x51u, &SetUpTestNatives);
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    EXPECT_EQ("rect true\npolygon true\nellipse true\nline true\naffine draw true\naffine true\npopped true\n"
              "saved rgba_32.png true true\nsaved rgb_32.bmp true true\nsaved grey_8.png true true\n"
              "saved palette_16.png true true\npsd true\n",
              result.m_strOutput);
}

} // namespace
} // namespace ClassLibTest
