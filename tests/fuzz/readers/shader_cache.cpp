// Reader of the OpenGL program-binary cache file
// (KovaraGL::K3DShaderBinaryLibrary::LoadFrom), which lives in a
// user-writable folder: any bytes load with 0 or 1 through a seekable file
// and through a plain stream alike, with the same binaries; the peer's seed
// loads its three binaries; whatever was loaded saves with 0 and loads back
// with the same binaries and driver records.
#include "fuzz_harness.h"

#include "common/kovara/ksys_byte_buffer.h"
#include "tests/kovaragl_opengl/shader_peer_fixtures.h"
#include "tests/support/codec/code_stream_helpers.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"

#include <cstring>

using CodecTest::MemoryInput;
using CodecTest::MemoryOutput;
using KovaraGL::K3DShaderBinaryLibrary;

namespace {

const uint32_t kVersion = ShaderPeer::kCacheVersion;

void Fill(KSystem::KByteBuffer &file, const Fuzz::Bytes &bytes)
{
    file.Resize((uint32_t)bytes.size());
    if (!bytes.empty())
        std::memcpy(file.GetBuffer(), bytes.data(), bytes.size());
}

class ShaderCacheReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "shader_cache"; }
    uint32_t SeedNumber() const override { return 0x5CAC; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "peer cache", Fuzz::Bytes(ShaderPeer::kCacheFile, ShaderPeer::kCacheFile + sizeof ShaderPeer::kCacheFile)));
        m_seed = seeds.back().bytes;
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KByteBuffer file;
        Fill(file, input);
        K3DShaderBinaryLibrary library;
        const int nLoaded = library.LoadFrom(file, kVersion);
        check.Expect(nLoaded == 0 || nLoaded == 1, "result word");
        if (check.Intact() && input == m_seed)
            check.Expect(nLoaded == 0 && library.GetBinaryCount() == 3, "the peer's cache did not load whole");

        MemoryInput stream(input);
        K3DShaderBinaryLibrary streamed;
        check.Expect(streamed.LoadFrom(stream, kVersion) == nLoaded, "a plain stream loads otherwise");
        check.Expect(streamed.GetBinaryCount() == library.GetBinaryCount(), "a plain stream loads other binaries");

        MemoryOutput output;
        check.Expect(library.SaveTo(output, kVersion) == 0, "what was loaded does not save");
        KSystem::KByteBuffer saved;
        Fill(saved, output.m_data);
        K3DShaderBinaryLibrary again;
        check.Expect(again.LoadFrom(saved, kVersion) == 0, "the saved cache does not load");
        check.Expect(again.GetBinaryCount() == library.GetBinaryCount() &&
                         again.GetDriverRecordCount() == library.GetDriverRecordCount(),
                     "the saved cache loads other records");
    }

private:
    Fuzz::Bytes m_seed;
};

Fuzz::Registration<ShaderCacheReader> s_shaderCache;

} // namespace
