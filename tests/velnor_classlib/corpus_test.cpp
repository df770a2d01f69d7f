// The class library's script programs (corpus/*.vn): each runs on a machine
// started with every library group and the test natives, interpreted,
// compiled to Kovara2 code and compiled on to x86 code, and prints exactly
// its ".out" file on every leg.
#include "classlib_test_natives.h"
#include "corpus_runner.h"

namespace ClassLibTest {
namespace {

using namespace VelnorTest;

std::wstring CorpusFolder()
{
    std::wstring str = CLASSLIB_CORPUS_DIR;
    for (wchar_t &c : str)
    {
        if (c == L'/')
            c = L'\\';
    }
    return str;
}

std::vector<std::string> CorpusPrograms()
{
    std::vector<std::string> names;
    for (const std::wstring &strName : ListCorpus(CorpusFolder(), L"vn"))
        names.push_back(Utf8(strName));
    return names;
}

class ClassLibCorpusTest : public testing::TestWithParam<std::string>
{};

TEST_P(ClassLibCorpusTest, PrintsItsOutputOnEveryLeg)
{
    const std::wstring strName(GetParam().begin(), GetParam().end());
    const std::wstring strBase = CorpusFolder() + L"\\" + strName.substr(0, strName.rfind(L'.'));
    bool bExists = false;
    const std::string strExpected = ReadWholeFile(strBase + L".out", &bExists);
    ASSERT_TRUE(bExists) << "no .out file";
    // The structure programs run with the graphics and 3D groups only, the
    // image, paint and layered-image programs with the system, graphics and
    // sprite groups, the audio, sound and media programs with the system,
    // media and graphics groups (media_slices, which also asks for the 3D
    // classes, with every group), the material and render-buffer programs
    // with the system, graphics and 3D groups.
    const auto startsWith = [&strName](const wchar_t *pwszPrefix) { return strName.rfind(pwszPrefix, 0) == 0; };
    const bool bImages = startsWith(L"image_") || startsWith(L"paint_") || startsWith(L"psd_");
    const bool bMedia =
        (startsWith(L"audio_") || startsWith(L"sound_") || startsWith(L"media_")) && strName != L"media_slices.vn";
    const bool b3D = startsWith(L"material_") || startsWith(L"render_buffer_") || startsWith(L"render_context_") ||
                     startsWith(L"vertex_buffer_");
    const uint32_t nFlags = startsWith(L"math_") ? 0x30u : bImages ? 0x51u : bMedia ? 0x19u : b3D ? 0x31u : 0xFFFFFFFFu;
    for (RunLeg leg : {RunLeg::interpreted, RunLeg::compiled, RunLeg::native})
    {
        CorpusResult result =
            RunCorpusProgram(CorpusFolder(), strName, CorpusForm::print, leg, {}, nFlags, &SetUpTestNatives);
        EXPECT_EQ("", result.m_strErrors) << LegName(leg);
        EXPECT_EQ("", result.m_strProblems) << LegName(leg);
        EXPECT_EQ(strExpected, result.m_strOutput) << LegName(leg);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ClassLibCorpusTest, testing::ValuesIn(CorpusPrograms()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string str = info.param.substr(0, info.param.rfind('.'));
                             for (char &c : str)
                             {
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             }
                             return str;
                         });

} // namespace
} // namespace ClassLibTest
