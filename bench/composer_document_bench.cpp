// Loading a composition document of 5,000 items, from a plain file and from
// the archive SaveArchive writes of it, against the engine's XML reader
// loading the same plain file alone, in the same run (the composer's share
// of the time; aim at most 5 for both):
//   composer-document-load/xml-parse: R
//   composer-archive-load/xml-parse: R
#include "bench/bench_timing.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composition_manager.h"

#include <windows.h>

#include <cstdio>
#include <string>

using namespace KovaraGL;

namespace {

constexpr int kItems = 5000;

// One composition whose space tree holds kItems spaces in nested groups of
// ten, each with a position and a rotation, and a style and an import-free
// header.
std::string DocumentText()
{
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scene><imports/><assets/><styles>"
                       "<look style_id=\"a\" v=\"1\"/></styles><compositions>"
                       "<composition id=\"main\" screen_width=\"640\" screen_height=\"360\"><space id=\"\"><children>";
    for (int group = 0; group < kItems / 10; ++group)
    {
        text += "<space id=\"g" + std::to_string(group) + "\"><children>";
        for (int i = 0; i < 9; ++i)
            text += "<space id=\"s" + std::to_string(i) + "\"><position value=\"" + std::to_string(i) + " " +
                    std::to_string(group) + " 0\"/><rotation value=\"0 0 " + std::to_string(i * 10) + "\"/></space>";
        text += "</children></space>";
    }
    text += "</children></space></composition></compositions></scene>\n";
    return text;
}

bool WriteFile(const std::wstring &path, const std::string &text)
{
    std::FILE *pFile = _wfopen(path.c_str(), L"wb");
    if (pFile == nullptr)
        return false;
    const bool fOk = std::fwrite(text.data(), 1, text.size(), pFile) == text.size();
    return std::fclose(pFile) == 0 && fOk;
}

} // namespace

int main()
{
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    const std::wstring stem =
        std::wstring(folder) + L"composer_document_bench_" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring plain = stem + L".xml";
    const std::wstring archive = stem + L".xmlprs";
    if (!WriteFile(plain, DocumentText()))
    {
        std::fprintf(stderr, "composer_document_bench: cannot write %ls\n", plain.c_str());
        return 1;
    }
    K3DCompositionManager manager;
    int nFailed = 0;
    {
        K3DSceneComposer composer(&manager);
        nFailed += composer.LoadFile(plain.c_str()) != 0;
        nFailed += composer.SaveArchive(archive.c_str()) != 0;
    }
    const double parse = BestOf(9, [&] {
        KSystem::KXMLDocument document;
        nFailed += document.LoadFile(plain.c_str(), nullptr) != 0;
    });
    const double load = BestOf(9, [&] {
        K3DSceneComposer composer(&manager);
        nFailed += composer.LoadFile(plain.c_str()) != 0 || composer.GetCompositionCount() != 1;
    });
    const double loadArchive = BestOf(9, [&] {
        K3DSceneComposer composer(&manager);
        nFailed += composer.LoadFile(archive.c_str()) != 0 || composer.GetCompositionCount() != 1;
    });
    ::DeleteFileW(plain.c_str());
    ::DeleteFileW(archive.c_str());
    if (nFailed != 0)
    {
        std::fprintf(stderr, "composer_document_bench: %d loads or saves failed\n", nFailed);
        return 1;
    }
    std::printf("composer-document-load/xml-parse: %.3f\n", load / parse);
    std::printf("composer-archive-load/xml-parse: %.3f\n", loadArchive / parse);
    return 0;
}
