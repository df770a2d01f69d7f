// Fragment files for the codec tests and the mutation harness: an opener
// serving read-only memory files by path, and bytes in the adaptive Huffman
// code of "qdx" fragments.
#pragma once

#include "tests/support/codec/code_stream_helpers.h"

#include "codec/kgl_huffman_context.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_memory_reference_file.h"

#include <map>
#include <string>
#include <vector>

namespace CodecTest {

// A read-only file over bytes that outlive it.
inline KSystem::KFileInterface *NewMemoryFile(const std::vector<uint8_t> &bytes)
{
    KSystem::KMemoryReferenceFile *pFile = new KSystem::KMemoryReferenceFile;
    pFile->AttachMemory(const_cast<uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    return pFile;
}

class KMapOpener : public KSystem::KFileOpener
{
public:
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int) override
    {
        auto it = m_files.find(pwszPath);
        return it != m_files.end() ? NewMemoryFile(it->second) : nullptr;
    }
    bool IsExistingFile(const wchar_t *) override { return false; }
    int QueryFileState(const wchar_t *, KSystem::FILE_STATE *) override { return 1; }
    void ListFiles(KSystem::KObjectArray<KSystem::KString> &, const wchar_t *) override {}
    void ListDirectories(KSystem::KObjectArray<KSystem::KString> &, const wchar_t *) override {}

    std::map<std::wstring, std::vector<uint8_t>> m_files;
};

// The bytes coded with one adaptive tree per preceding byte, as "qdx"
// fragments hold them.
inline std::vector<uint8_t> HuffmanCoded(const std::vector<uint8_t> &data)
{
    EncodeRig<Qorda::KGLHuffmanEncodeContext> rig(4096);
    rig.coder.PrepareHuffmanTrees(1);
    rig.coder.Write(data.data(), static_cast<uint32_t>(data.size()));
    rig.coder.Flush();
    return rig.output.m_data;
}

} // namespace CodecTest
