// Helper of shader_cache_peer_test.sh.
//
//   shader_cache_peer_dump IN OUT
//
// Loads the cache file IN (written by shader_peer.py, version 7), adds the
// binary "engine.added" (format {1, 0, 0x55AA, 0}, five bytes 0xAB, the
// properties instancing 1 and morphing 0) and saves the library to OUT, for
// the script to read back.  Exit code 0 when every step succeeded, else 1.
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_stream.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"

#include <cstdio>
#include <vector>

using KovaraGL::K3DShaderBinary;
using KovaraGL::K3DShaderBinaryLibrary;

namespace {

class FileOutput : public KSystem::KOutputStream
{
public:
    explicit FileOutput(std::FILE *pFile) : m_pFile(pFile) {}
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        return (uint32_t)std::fwrite(pBuffer, 1, nBytes, m_pFile);
    }

private:
    std::FILE *m_pFile;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: shader_cache_peer_dump IN OUT\n");
        return 1;
    }
    std::FILE *pIn = std::fopen(argv[1], "rb");
    if (pIn == nullptr)
        return 1;
    std::vector<uint8_t> bytes;
    int c;
    while ((c = std::fgetc(pIn)) != EOF)
        bytes.push_back((uint8_t)c);
    std::fclose(pIn);

    KSystem::KByteBuffer input;
    input.Resize((uint32_t)bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        input[(uint32_t)i] = bytes[i];
    K3DShaderBinaryLibrary library;
    if (library.LoadFrom(input, 7) != 0)
    {
        std::fprintf(stderr, "the peer's cache did not load\n");
        return 1;
    }
    K3DShaderBinary *pBinary = new K3DShaderBinary;
    const uint32_t format[4] = {1, 0, 0x55AA, 0};
    const uint8_t data[5] = {0xAB, 0xAB, 0xAB, 0xAB, 0xAB};
    pBinary->SetProgramBinary(format, sizeof format, data, sizeof data);
    pBinary->SetName(L"engine.added");
    pBinary->SetIntegerProperty(L"morphing", 0);
    pBinary->SetIntegerProperty(L"instancing", 1);
    if (library.AddBinary(pBinary) != 0)
        return 1;

    std::FILE *pOut = std::fopen(argv[2], "wb");
    if (pOut == nullptr)
        return 1;
    FileOutput output(pOut);
    const int nResult = library.SaveTo(output, 7);
    return std::fclose(pOut) == 0 && nResult == 0 ? 0 : 1;
}
