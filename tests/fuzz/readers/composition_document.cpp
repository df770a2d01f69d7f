// Reader of composition documents: the bytes, as a plain document (with an
// import, styles, compositions and small assets) or as the archive that
// SaveArchive writes of one, are loaded from a file beside a fixture
// folder; a document that loads is saved to another file, which must load
// again with as many compositions, and every composition it holds is
// built.  Nothing may crash, hang or leak.
#include "fuzz_file_support.h"
#include "fuzz_text_support.h"

#include "common/kovaragl/kgl_image_codec_manager.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"

#include <atomic>
#include <memory>
#include <string>

#include "base/nsl_win32.h"

using KovaraGL::K3DSceneComposer;

using Fuzz::FromText;
using Fuzz::TinyBmp;

namespace {

Fuzz::Bytes ReadBytes(const std::wstring &strPath)
{
    Fuzz::Bytes bytes;
    HANDLE h = ::CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    uint8_t buffer[4096];
    DWORD nRead = 0;
    while (::ReadFile(h, buffer, sizeof buffer, &nRead, nullptr) && nRead != 0)
        bytes.insert(bytes.end(), buffer, buffer + nRead);
    ::CloseHandle(h);
    return bytes;
}

const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scene><imports><import src=\"parts.xml\"/></imports>"
    "<assets><image id=\"tiny\" src=\"tiny.bmp\"/><binary id=\"raw\" src=\"raw.bin\"/></assets>"
    "<styles><look style_id=\"a\" v=\"1\"/></styles><compositions>"
    "<composition id=\"main\" screen_width=\"320\" screen_height=\"240\" frame_rate=\"30\"><space id=\"\">"
    "<children><space id=\"a\"><position value=\"1 2 3\"/></space><space id=\"b\"><children>"
    "<space id=\"c\"/></children></space></children></space></composition>"
    "<composition id=\"second\"><space id=\"\"/></composition></compositions></scene>\n";

// A dynamic camera carrying the head-mounted display's controller and a
// VR controller model item (their type records published by the VR area).
const char kVRDocument[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scene><compositions>"
    "<composition id=\"vr\" screen_width=\"320\" screen_height=\"240\" frame_rate=\"30\"><space id=\"\">"
    "<children><dynamic_camera id=\"cam\"><position value=\"0 -1 0\"/><controllers>"
    "<camera_hmd_position id=\"hmd\"/></controllers></dynamic_camera>"
    "<vr_controller_model id=\"hand\"><position value=\"0.2 0 0.5\"/></vr_controller_model>"
    "</children></space></composition><composition id=\"second\"><space id=\"\"/></composition>"
    "</compositions></scene>\n";

const char kImport[] = "<scene><compositions><composition id=\"part\"><space id=\"\"/></composition>"
                       "</compositions></scene>\n";

// The fixture folder of this process, made once: the import and the
// assets the seeds name.
const std::wstring &FixtureFolder()
{
    static const std::wstring strFolder = [] {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        std::wstring folder =
            std::wstring(temp) + L"nolvix_composition_document_" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(folder.c_str(), nullptr);
        const std::string bmp = TinyBmp();
        Fuzz::WriteFileBytes(folder + L"\\tiny.bmp", bmp.data(), bmp.size());
        Fuzz::WriteFileBytes(folder + L"\\raw.bin", "raw bytes", 9);
        Fuzz::WriteFileBytes(folder + L"\\parts.xml", kImport, sizeof kImport - 1);
        return folder;
    }();
    return strFolder;
}

// Every composition of the document built once.
void BuildEveryComposition(K3DSceneComposer &composer)
{
    for (uint32_t i = 0; i < composer.GetCompositionCount(); ++i) {
        std::unique_ptr<K3DSceneComposer::Composition> pComposition(
            composer.CreateComposition(composer.GetCompositionInfoAt(i), nullptr, 0));
    }
}

class CompositionDocumentReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "composition_document"; }
    uint32_t SeedNumber() const override { return 0x215A; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("plain document", FromText(kDocument)));
        seeds.push_back(Fuzz::MakeSeed("VR document", FromText(kVRDocument)));
        // The same document as the archive SaveArchive makes of it.
        KovaraGL::KGLImageDecoderManager::Initialize();
        const std::wstring plain = FixtureFolder() + L"\\seed.xml";
        const std::wstring archive = FixtureFolder() + L"\\seed.xmlprs";
        Fuzz::WriteFileBytes(plain, kDocument, sizeof kDocument - 1);
        KovaraGL::K3DCompositionManager manager;
        K3DSceneComposer composer(&manager);
        if (composer.LoadFile(plain.c_str()) == 0 && composer.SaveArchive(archive.c_str()) == 0)
            seeds.push_back(Fuzz::MakeSeed("archive", ReadBytes(archive)));
        ::DeleteFileW(plain.c_str());
        ::DeleteFileW(archive.c_str());
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::KGLImageDecoderManager::Initialize();
        static std::atomic<uint32_t> s_nInput{0};
        const std::wstring stem = FixtureFolder() + L"\\in" + std::to_wstring(s_nInput++);
        const std::wstring path = stem + L".xml";
        const std::wstring saved = stem + L"_saved.xml";
        Fuzz::WriteFileBytes(path, input.data(), input.size());
        KovaraGL::K3DCompositionManager manager;
        {
            K3DSceneComposer composer(&manager);
            const int nLoaded = composer.LoadFile(path.c_str());
            if (check.Intact())
                check.Expect(nLoaded == 0 && composer.GetCompositionCount() == 2, "the seed does not load");
            if (nLoaded == 0) {
                BuildEveryComposition(composer);
                if (composer.SaveFile(saved.c_str()) == 0) {
                    K3DSceneComposer again(&manager);
                    check.Expect(again.LoadFile(saved.c_str()) == 0, "a saved document does not load");
                    check.Expect(again.GetCompositionCount() == composer.GetCompositionCount(),
                                 "a saved document lost compositions");
                    BuildEveryComposition(again);
                } else if (check.Intact())
                    check.Expect(false, "the seed does not save");
            }
        }
        ::DeleteFileW(path.c_str());
        ::DeleteFileW(saved.c_str());
    }
};

Fuzz::Registration<CompositionDocumentReader> s_compositionDocument;

} // namespace
