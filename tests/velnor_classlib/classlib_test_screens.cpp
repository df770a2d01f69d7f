// Test natives of the skin, form and message programs: the skin archive,
// form package and plain form description written into the program's
// folder, the buffer a sprite holds, the width of an image, a record
// member removed, and the face of the fixed-metric glyph source.
#include "classlib_test_natives.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "script_fixture.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"
#include "tests/support/kovaraglx/skin_archive_builder.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace ClassLibTest {

using namespace Velnor;
using KovaraGL::KGLSprite;

namespace {

bool WriteBytes(const char *pszPath, const kglx_test::SkinBytes &bytes)
{
    std::ofstream file(pszPath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    return !bytes.empty() && file.good();
}

// A form of an image item over the package's image, at (6, 4) and 40 x 30.
const char c_szPackagedForm[] = "<qvx4_basic_form><resources><image id='pkg' src='a.bmp'/></resources>"
                                "<forms><form id='main' x='6' y='4' width='40' height='30'>"
                                "<image id='pic' x='1' y='2' width='4' height='3' image='pkg'/></form></forms>"
                                "</qvx4_basic_form>";
const char c_szPlainForm[] = "<qvx4_basic_form><forms><form id='plain' x='-3' y='9' width='12' height='8'/>"
                             "</forms></qvx4_basic_form>";

// The small skin with a text style "caption" of font size 20 and face
// "Gothic" beside its frame style.
std::vector<kglx_test::SkinEntry> SkinWithTextStyle()
{
    std::vector<kglx_test::SkinEntry> entries = kglx_test::SmallSkinEntries();
    std::string strText(entries[0].second.begin(), entries[0].second.end());
    const std::string strStyle = "<style id=\"caption\"><font size=\"20\" face=\"Gothic\"/></style>";
    strText.insert(strText.find("</declare_style>"), strStyle);
    entries[0].second = kglx_test::Utf8(strText.c_str());
    return entries;
}

// "skin.arc" (that skin), "forms.pkg" (a package of "form.xml" and
// its image), "plain.xml" (a description on its own) and "text.pkg" (no
// archive), in the current folder; true when all were written.
VNObject *WriteScreenFiles(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // The skins' images are decoded by the registered decoders.
    KovaraGL::KGLImageDecoderManager::Initialize();
    bool bWritten = WriteBytes("skin.arc", kglx_test::BuildSkinArchive(SkinWithTextStyle()));
    bWritten &= WriteBytes("forms.pkg", kglx_test::BuildSkinArchive({{L"form.xml", kglx_test::Utf8(c_szPackagedForm)},
                                                                     {L"a.bmp", kglx_test::BitmapBytes(6, 5, 3)}}));
    bWritten &= WriteBytes("plain.xml", kglx_test::Utf8(c_szPlainForm));
    bWritten &= WriteBytes("text.pkg", kglx_test::Utf8("not an archive"));
    return pContext->NewBoolean(bWritten);
}

// "[buffer W H FORMAT DEPTH]" of the sprite's buffer image, "[no buffer]"
// without one.
VNObject *BufferInfo(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSprite *pSprite = KSystem::TypedCast<KGLSprite>(args.GetNativeObjectAt(0));
    KGLSprite::Buffer *pBuffer = pSprite != nullptr && pSprite->IsBuffered() ? pSprite->GetBuffer() : nullptr;
    KovaraGL::KGLImageInfo info;
    wchar_t wszLine[96] = L"[no buffer]\n";
    if (pBuffer != nullptr && pBuffer->GetImage().GetImageInfo(&info) == 0)
        std::swprintf(wszLine, 96, L"[buffer %d %d 0x%X %u]\n", info.width, info.height, info.format, info.depth);
    VelnorTest::PrintLog::Instance().Append(wszLine);
    return nullptr;
}

// The width of the image, through the check of this the Image class's
// methods make (its text raised when the object holds no image).
VNObject *ImageWidth(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    auto *pImage = ClassLib::GetThisObject<KovaraGL::KGLImageObject>(
        pContext, VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0), L"Image");
    return pImage != nullptr ? pContext->NewInteger(pImage->GetWidth(), VNInteger::kindInt64) : nullptr;
}

// The object loses the member of the name (records whose members a
// script cannot remove).
VNObject *RemoveMember(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strName;
    args.GetStringAt(strName, 1, L"");
    if (VNObject *pObject = args.GetObjectAt(0))
        pContext->ReleaseObject(pObject->RemoveMember(pContext, strName.GetTerminatedText()));
    return nullptr;
}

// The face of the fixed-metric glyph source, registered once as a stock
// font.
VNObject *FixedFace(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    static const bool s_bAdded = KovaraGL::KGLFont::AddStockFont(L"FixedFace", new kglx_test::FakeFont) == 0;
    return pContext->NewString(s_bAdded ? L"FixedFace" : L"");
}

const struct
{
    const wchar_t *m_pwszName;
    const wchar_t *m_pwszReturnType;
    const wchar_t *m_pwszParameters;
    VNNativeMethod m_pfnNative;
} s_aScreenNatives[] = {
    {L"writeScreenFiles", L"boolean", L"", &WriteScreenFiles},
    {L"bufferInfo", nullptr, L"Sprite sprite", &BufferInfo},
    {L"imageWidth", L"int", L"Image img", &ImageWidth},
    {L"removeMember", nullptr, L"Object obj, String name", &RemoveMember},
    {L"fixedFace", L"String", L"", &FixedFace},
};

} // namespace

void SetUpScreenNatives(VNVirtualMachine *pMachine)
{
    VNContext context(pMachine);
    KSystem::KParserErrorTracer tracer;
    for (const auto &native : s_aScreenNatives)
        pMachine->DefineNativeFunction(&context, &tracer, native.m_pwszName, native.m_pwszReturnType,
                                       native.m_pwszParameters, native.m_pfnNative);
    SetUpMovieNatives(pMachine);
    SetUpRenderableNatives(pMachine);
}

} // namespace ClassLibTest
