// Writes what the profile peer test reads with Python: in the folder given,
// "N.profile", a profile saved with the empty password and the multiplier
// 0x2468ACE1; "N.text", the document writer's text of the same document;
// and "N.decoded", the first L bytes (L from the file's first word) that the
// engine's deciphering and decoding give back from N.profile.  Exit 0, or 1
// when anything could not be written or read.
#include "apps/kgl_app_profile.h"
#include "codec/kgl_bit_stream.h"
#include "codec/kgl_crypt32_stream.h"
#include "codec/kgl_qorda_context.h"
#include "codec/kgl_simple_crypt32_context.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_smart_buffer.h"

#include <cstdio>
#include <string>

namespace {

bool FixedMultiplier(uint32_t *pValue)
{
    *pValue = 0x2468ACE1u;
    return true;
}

bool WriteAll(const std::wstring &path, KSystem::KSmartBuffer &buffer)
{
    KSystem::KFile file;
    if (file.Open(path.c_str(), KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite) != 0)
        return false;
    buffer.Seek(0, 0);
    return buffer.WriteToStream(file, -1) == buffer.GetLength();
}

// The enciphered, compressed text of the file, deciphered and decoded.
bool Decode(const std::wstring &path, KSystem::KSmartBuffer &text)
{
    KSystem::KFile file;
    if (file.Open(path.c_str(), KSystem::KFileOpener::openRead) != 0)
        return false;
    uint8_t header[8];
    if (file.Read(header, 8) != 8)
        return false;
    const uint32_t nLength = header[0] | (header[1] << 8) | (header[2] << 16) | (uint32_t(header[3]) << 24);
    const uint32_t nMasked = header[4] | (header[5] << 8) | (header[6] << 16) | (uint32_t(header[7]) << 24);
    Qorda::KGLDecrypt32InputStream cipher(&file);
    cipher.SetPassword(L"");
    cipher.SetMaskedMultiplier(nMasked);
    Qorda::KGLDecodeBitStream bits(4096);
    bits.AttachInputStream(&cipher);
    Qorda::KGLQordaNDecodeContext decoder(&bits);
    if (decoder.PrepareDecoder() != 0)
        return false;
    return text.ReadFromStream(decoder, static_cast<int>(nLength)) == nLength;
}

void Fill(KovaraGL::KGLAppProfile &profile, int n)
{
    profile.CreateProfile(L"peer.profile");
    profile.GetNode(L"game\\options")->SetAttrInteger(L"volume", 80 + n);
    profile.GetNode(L"game\\progress")->SetAttribute(L"name", L"セーブ <1> & \"2\"");
    profile.GetNode(L"window")->SetAttrReal(L"scale", 0.1 * n);
    for (int i = 0; i < n * 40; ++i)
        profile.GetNode((L"items\\i" + std::to_wstring(i)).c_str())->SetAttrHexInteger(L"v", i * 7919);
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return 1;
    const std::wstring folder = std::wstring(argv[1]) + L"\\";
    Qorda::KGLSimpleCrypt32Context::SetMultiplierHook(FixedMultiplier);
    for (int n = 0; n < 4; ++n)
    {
        KovaraGL::KGLAppProfile profile;
        Fill(profile, n);
        const std::wstring stem = folder + std::to_wstring(n);
        KSystem::KSmartBuffer text, decoded;
        if (profile.SaveProfile((stem + L".profile").c_str(), L"") != 0 || profile.WriteDocument(text) != 0 ||
            !WriteAll(stem + L".text", text) || !Decode(stem + L".profile", decoded) ||
            !WriteAll(stem + L".decoded", decoded))
            return 1;
    }
    return 0;
}
