// Helper of std_model_peer_test.sh.
//
//   std_model_peer_dump write DIR COUNT   for the seeded models 1..COUNT the
//                                         engine's file (eng_N.mdfx) and the
//                                         model's dump (eng_N.json); every
//                                         third model's first mesh is one
//                                         the file leaves out
//   std_model_peer_dump read DIR          every file DIR/peer_files.txt lists,
//                                         read with the standard loader, its
//                                         dump beside it (NAME.json)
//
// The dumps leave out image sizes (the peer does not decode images).  Exit
// code 0 when every file was written and read, else 1.
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/std_model_support.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_model_saver.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

bool WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *pFile = std::fopen(path.c_str(), "wb");
    if (pFile == nullptr)
        return false;
    const bool bWritten = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size();
    return std::fclose(pFile) == 0 && bWritten;
}

bool ReadBytes(const std::string &path, std::vector<uint8_t> &bytes)
{
    std::FILE *pFile = std::fopen(path.c_str(), "rb");
    if (pFile == nullptr)
        return false;
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), pFile)) != 0)
        bytes.insert(bytes.end(), block, block + n);
    std::fclose(pFile);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 1;
    model_file_test::InitialiseCodecs();
    const std::string mode = argv[1], dir = argv[2];
    bool bOk = true;
    if (mode == "write" && argc >= 4)
    {
        const int nCount = std::atoi(argv[3]);
        for (int i = 1; i <= nCount; ++i)
        {
            // Every third model's first mesh has a material outside the
            // library: the file leaves it out and numbers the rest anew.
            static K3DMaterial s_stray;
            K3DModelBuffer model;
            model_file_test::FillSeededModel(model, (uint32_t)i, true, i % 3 == 0 ? &s_stray : nullptr);
            codec_test::MemoryFileInterface file;
            K3DStdModelSaver saver;
            const std::string stem = dir + "/eng_" + std::to_string(i);
            const std::string dump = model_file_test::DumpModel(model, false);
            bOk = saver.SaveModel(&file, model) == 0 && WriteBytes(stem + ".mdfx", file.m_bytes) &&
                  WriteBytes(stem + ".json", std::vector<uint8_t>(dump.begin(), dump.end())) && bOk;
        }
        return bOk ? 0 : 1;
    }
    if (mode != "read")
        return 1;
    std::vector<uint8_t> list;
    if (!ReadBytes(dir + "/peer_files.txt", list))
        return 1;
    std::string name;
    for (uint8_t c : list)
    {
        if (c != '\n')
        {
            name += (char)c;
            continue;
        }
        std::vector<uint8_t> bytes;
        K3DModelBuffer model;
        codec_test::MemoryFileInterface file;
        bOk = ReadBytes(dir + "/" + name, bytes) && bOk;
        file.m_bytes = bytes;
        K3DStdModelLoader loader;
        const int nRead = loader.LoadModel(model, &file);
        const std::string dump = nRead == 0 ? model_file_test::DumpModel(model, false) : std::string("null");
        bOk =
            nRead == 0 && WriteBytes(dir + "/" + name + ".json", std::vector<uint8_t>(dump.begin(), dump.end())) && bOk;
        name.clear();
    }
    return bOk ? 0 : 1;
}
