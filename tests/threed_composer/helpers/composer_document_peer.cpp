// Helper of composer_document_peer_test.sh: loads composition documents
// (plain files, archives, "http://" addresses) and saves them again.
//   composer_document_peer save IN OUT   (OUT ending ".xml": SaveFile, else SaveArchive)
//   composer_document_peer load IN [ID ...]   (prints what the document holds)
// "load" prints "load=R", "trusted=0|1", one "composition=ID" per
// composition, "asset=ID hex=BYTES" for each binary asset named (nothing
// after "hex=" when it has none), and one "import=PATH loaded=0|1
// trusted=0|1" per import.  Paths are ASCII.  Exit code 0 when every load
// and save answered 0, else 1.
#include "common/kovara/ksys_byte_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/nsl_win32.h"

using namespace KovaraGL;

namespace {

std::string Narrow(const KSystem::KString &text)
{
    KSystem::KArray<char> bytes = text.ToMultiByte();
    return bytes.GetBuffer() != nullptr ? std::string(bytes.GetBuffer()) : std::string();
}

bool EndsWithXml(const std::wstring &strPath)
{
    return strPath.size() >= 4 && _wcsicmp(strPath.c_str() + strPath.size() - 4, L".xml") == 0;
}

int Save(const wchar_t *pwszIn, const wchar_t *pwszOut)
{
    K3DCompositionManager manager;
    K3DSceneComposer composer(&manager);
    const int nLoaded = composer.LoadFile(pwszIn);
    const int nSaved = nLoaded != 0           ? -1
                       : EndsWithXml(pwszOut) ? composer.SaveFile(pwszOut)
                                              : composer.SaveArchive(pwszOut);
    std::printf("load=%d save=%d\n", nLoaded, nSaved);
    return nLoaded == 0 && nSaved == 0 ? 0 : 1;
}

int Load(const wchar_t *pwszIn, const std::vector<std::wstring> &assetIds)
{
    K3DCompositionManager manager;
    K3DSceneComposer composer(&manager);
    const int nLoaded = composer.LoadFile(pwszIn);
    std::printf("load=%d\ntrusted=%d\n", nLoaded, composer.IsTrusted() ? 1 : 0);
    std::vector<KSystem::KString> ids;
    composer.EnumerateCompositionIds(ids, false);
    for (const KSystem::KString &id : ids)
        std::printf("composition=%s\n", Narrow(id).c_str());
    for (const std::wstring &strId : assetIds)
    {
        std::string hex;
        if (KSystem::KByteBuffer *pBuffer = composer.GetAssets().GetBinary(strId.c_str()))
        {
            const KSystem::KArray<uint8_t> &bytes = *pBuffer;
            for (uint32_t i = 0; i < bytes.GetLength(); ++i)
            {
                char digits[3];
                std::snprintf(digits, sizeof digits, "%02x", bytes.GetBuffer()[i]);
                hex += digits;
            }
        }
        std::printf("asset=%s hex=%s\n", std::string(strId.begin(), strId.end()).c_str(), hex.c_str());
    }
    for (uint32_t i = 0; i < composer.GetImportCount(); ++i)
    {
        const K3DSceneComposer::ImportEntry *pImport = composer.GetImport(i);
        const K3DSceneComposer *pComposer = pImport->GetComposer();
        std::printf("import=%s loaded=%d trusted=%d\n", Narrow(pImport->GetPath()).c_str(), pComposer != nullptr,
                    pComposer != nullptr && pComposer->IsTrusted() ? 1 : 0);
    }
    std::fflush(stdout);
    return nLoaded == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // The system library's start-up: the URL schemes ("http://" among
    // them), as in the program.
    KSystem::Initialize();
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg(argv[i]);
        args.emplace_back(arg.begin(), arg.end());
    }
    int nResult = 2;
    if (args.size() == 3 && args[0] == L"save")
        nResult = Save(args[1].c_str(), args[2].c_str());
    else if (args.size() >= 2 && args[0] == L"load")
        nResult = Load(args[1].c_str(), std::vector<std::wstring>(args.begin() + 2, args.end()));
    else
        std::fprintf(stderr, "usage: composer_document_peer save IN OUT | load IN [ID ...]\n");
    KSystem::Finalize();
    return nResult;
}
