// The document's assets element: image, model and binary entries load into
// the asset tree and are written back as they were read; failed loads keep
// their records without object and are reported once each.
#include <gtest/gtest.h>

#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "tests/support/test_isolation.h"
#include "tests/support/threed_composer/recording_device.h"
#include "tests/support/trace_capture.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition_manager.h"

#include <atomic>
#include <string>
#include <vector>

#include "base/nsl_win32.h"

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

std::atomic<int> g_nFolder{0};

std::wstring NewFolder(const wchar_t *pwszName)
{
    std::wstring strFolder =
        nolvix_test::PrivateTempFolder() + L"loader_" + pwszName + L"_" + std::to_wstring(++g_nFolder) + L"\\";
    CreateDirectoryW(strFolder.c_str(), nullptr);
    return strFolder;
}

void WriteBytes(const std::wstring &strPath, const std::string &bytes)
{
    HANDLE h = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD nWritten = 0;
    WriteFile(h, bytes.data(), (DWORD)bytes.size(), &nWritten, nullptr);
    CloseHandle(h);
}

void Put32(std::string &s, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        s.push_back((char)((n >> (8 * i)) & 0xFF));
}

// A 24-bit bottom-up BMP of 2 × 2 pixels.
std::string TinyBmp()
{
    std::string s = "BM";
    Put32(s, 14 + 40 + 16);
    Put32(s, 0);
    Put32(s, 14 + 40);
    Put32(s, 40);
    Put32(s, 2);
    Put32(s, 2);
    s += std::string("\x01\x00\x18\x00", 4);
    Put32(s, 0);
    Put32(s, 16);
    Put32(s, 2835);
    Put32(s, 2835);
    Put32(s, 0);
    Put32(s, 0);
    const char rows[] = "\x00\x00\xff\x00\xff\x00\x00\x00"
                        "\xff\x00\x00\xff\xff\xff\x00\x00";
    s.append(rows, 16);
    return s;
}

std::string Canonical(SC &composer)
{
    KSystem::KXMLDocument document;
    composer.WriteXML(&document, nullptr);
    KSystem::KString text;
    document.ToString(text);
    KSystem::KArray<char> bytes = text.ToMultiByte();
    return std::string(bytes.GetBuffer() != nullptr ? bytes.GetBuffer() : "");
}

KGLImageInfo InfoOf(KGLImageObject *pImage)
{
    KGLImageInfo info{};
    pImage->GetImageInfo(&info);
    return info;
}

// A folder with an image, a model saved by the standard saver and a raw
// file, and the document listing them with a folder and an unknown kind.
struct AssetFolder
{
    std::wstring strFolder;
    std::wstring strDocument;

    explicit AssetFolder(const wchar_t *pwszName, const std::string &strImageOptions = "")
    {
        KGLImageDecoderManager::Initialize();
        strFolder = NewFolder(pwszName);
        WriteBytes(strFolder + L"tiny.bmp", TinyBmp());
        WriteBytes(strFolder + L"raw.bin", std::string("raw\0bytes", 9));
        K3DModelBuffer model;
        EXPECT_EQ(0, model.SaveFile((strFolder + L"box.mdfx").c_str(), L"application/x-mdfx", nullptr));
        strDocument = strFolder + L"scene.xml";
        WriteBytes(strDocument, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scene><assets>"
                                "<folder id=\"textures\" path=\"\"/>"
                                "<image id=\"tiny\" src=\"tiny.bmp\" path=\"textures\"><options" +
                                    strImageOptions +
                                    "/></image>"
                                    "<model id=\"box\" src=\"box.mdfx\" path=\"\"/>"
                                    "<binary id=\"raw\" src=\"raw.bin\" path=\"\"/>"
                                    "<texture id=\"odd\" src=\"tiny.bmp\" path=\"\"/>"
                                    "<image id=\"gone\" src=\"missing.png\" path=\"\"/>"
                                    "</assets></scene>\n");
    }
};

} // namespace

// Image, model and binary entries get their objects; the folder, the
// unknown kind and the missing file keep records without object, the last
// two reported.  The document written back reads in again to the same text.
TEST(ComposerAssetLoading, ImageModelAndBinaryAssetsLoadAndWriteBack)
{
    AssetFolder folder(L"roundtrip", " format=\"argb\" texture_flags=\"mipmap\"");
    K3DCompositionManager manager;
    SC composer(&manager);
    nolvix_test::TraceCapture trace;
    ASSERT_EQ(0, composer.LoadFile(folder.strDocument.c_str()));
    SC::ResourceAssets &assets = composer.GetAssets();
    EXPECT_EQ(6u, assets.GetRecordCount());

    KGLImageObject *pImage = assets.GetImage(L"tiny");
    ASSERT_NE(nullptr, pImage);
    const KGLImageInfo info = InfoOf(pImage);
    EXPECT_EQ(2, info.width);
    EXPECT_EQ(2, info.height);
    EXPECT_EQ(0x4000001u, info.format & 0x4000001u);
    EXPECT_TRUE(assets.FindRecord(L"tiny")->GetFolder() == L"textures");

    EXPECT_NE(nullptr, assets.GetModel(L"box"));
    KSystem::KByteBuffer *pRaw = assets.GetBinary(L"raw");
    ASSERT_NE(nullptr, pRaw);
    EXPECT_EQ(std::string("raw\0bytes", 9), std::string((const char *)pRaw->GetBuffer(), pRaw->GetLength()));

    for (const wchar_t *pwszId : {L"textures", L"odd", L"gone"})
    {
        ASSERT_NE(nullptr, assets.FindRecord(pwszId)) << pwszId;
        EXPECT_EQ(nullptr, assets.FindRecord(pwszId)->GetHeldObject()) << pwszId;
    }
    EXPECT_EQ(0, assets.FindRecord(L"textures")->GetSource().GetLength());
    const std::string &text = trace.Text();
    EXPECT_NE(std::string::npos, text.find("texture : ")) << text;
    EXPECT_NE(std::string::npos, text.find("missing.png : ")) << text;
    EXPECT_EQ(std::string::npos, text.find("tiny.bmp : ")) << text;
    EXPECT_EQ(std::string::npos, text.find("box.mdfx")) << text;

    // Written back beside the assets and read again: the same document,
    // the same objects.
    const std::wstring strSaved = folder.strFolder + L"saved.xml";
    ASSERT_EQ(0, composer.SaveFile(strSaved.c_str()));
    SC reloaded(&manager);
    ASSERT_EQ(0, reloaded.LoadFile(strSaved.c_str()));
    EXPECT_EQ(Canonical(composer), Canonical(reloaded));
    EXPECT_NE(nullptr, reloaded.GetAssets().GetImage(L"tiny"));
    EXPECT_NE(nullptr, reloaded.GetAssets().GetModel(L"box"));
    const std::string strCanonical = Canonical(reloaded);
    EXPECT_NE(std::string::npos, strCanonical.find("format=\"argb\"")) << strCanonical;
    EXPECT_NE(std::string::npos, strCanonical.find("src=\"tiny.bmp\"")) << strCanonical;
}

// Conversion sizes a document asks for beyond what can be allocated never
// reach the conversion: the image stays as decoded and the asset is
// reported once; sizes in range pass without report.
TEST(ComposerAssetLoading, AbsurdImageSizesKeepTheDecodedImage)
{
    struct Case
    {
        const char *options;
        int32_t width;
        bool reported;
    } cases[] = {
        {" format=\"argb\" width=\"4\" height=\"4\"", 2, false},
        {" format=\"argb\" width=\"100000\" height=\"4\"", 2, true},
        {" format=\"argb\" width=\"-3\"", 2, true},
        {" format=\"argb\" width=\"16384\" height=\"16384\" depth=\"99999\"", 2, true},
    };
    for (const Case &c : cases)
    {
        AssetFolder folder(L"sizes", c.options);
        K3DCompositionManager manager;
        SC composer(&manager);
        nolvix_test::TraceCapture trace;
        ASSERT_EQ(0, composer.LoadFile(folder.strDocument.c_str()));
        KGLImageObject *pImage = composer.GetAssets().GetImage(L"tiny");
        ASSERT_NE(nullptr, pImage) << c.options;
        EXPECT_EQ(c.width, InfoOf(pImage).width) << c.options;
        EXPECT_EQ(c.reported, trace.Text().find("tiny.bmp : ") != std::string::npos)
            << c.options << " " << trace.Text();
    }
}

namespace {

// A registered engine window without a system window, whose device answers
// the capability query.
class DeviceWindow : public KGLAbstractWindow
{
public:
    explicit DeviceWindow(K3DRenderDevice *pDevice) : m_pDevice(pDevice) {}
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    K3DRenderContextInterface *GetRenderContext(int) override { return nullptr; }
    void ReleaseRenderContext(K3DRenderContextInterface *) override {}
    K3DRenderDevice *GetRenderDevice() override { return m_pDevice; }
    HWND__ *GetWindowHandle() override { return nullptr; }

    K3DRenderDevice *m_pDevice;
};

uint32_t LoadedFormat(const char *pszOptions)
{
    AssetFolder folder(L"s3tc", pszOptions);
    K3DCompositionManager manager;
    SC composer(&manager);
    EXPECT_EQ(0, composer.LoadFile(folder.strDocument.c_str()));
    KGLImageObject *pImage = composer.GetAssets().GetImage(L"tiny");
    return pImage != nullptr ? InfoOf(pImage).format : 0xFFFFFFFFu;
}

} // namespace

// A compressed format is kept only while some open window's device takes
// compressed textures; otherwise the image keeps its own format.
TEST(ComposerAssetLoading, CompressedFormatsNeedADeviceThatTakesThem)
{
    ASSERT_EQ(nullptr, KovaraGL::g_pFirstWindow);
    EXPECT_EQ(0u, LoadedFormat(" format=\"s3tc_dxt1_rgba\"") & 0x1000u);
    nolvix_test::ComposerRecordingDevice plain;
    nolvix_test::ComposerRecordingDevice compressing;
    compressing.features = K3DRenderDevice::featureS3TC;
    DeviceWindow without(&plain);
    without.RegisterWindow();
    EXPECT_EQ(0u, LoadedFormat(" format=\"s3tc_dxt1_rgba\"") & 0x1000u);
    DeviceWindow with(&compressing);
    with.RegisterWindow();
    EXPECT_EQ(0x1000u, LoadedFormat(" format=\"s3tc_dxt1_rgba\"") & 0x1000u);
    with.UnregisterWindow();
    without.UnregisterWindow();
    EXPECT_EQ(nullptr, KovaraGL::g_pFirstWindow);
}
