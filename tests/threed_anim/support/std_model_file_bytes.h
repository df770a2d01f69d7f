// The standard model file's bytes in the file tests: a model saved to and
// loaded from memory, a chunk found by its path of ids, and a file whose
// n-th write falls short.
#pragma once

#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/codec/memory_file_interface.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_model_saver.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace model_file_test {

inline chunk_bytes::Bytes Save(KovaraGL::K3DModelBuffer &model, const wchar_t *pwszImageType = nullptr)
{
    codec_test::MemoryFileInterface file;
    KovaraGL::K3DStdModelSaver saver;
    if (pwszImageType != nullptr)
        saver.SetImageFormat(pwszImageType, nullptr, nullptr);
    EXPECT_EQ(saver.SaveModel(&file, model), 0);
    return file.m_bytes;
}

inline int Load(KovaraGL::K3DModelBuffer &model, const chunk_bytes::Bytes &bytes)
{
    codec_test::MemoryFileInterface file(bytes);
    KovaraGL::K3DStdModelLoader loader;
    return loader.LoadModel(model, &file);
}

// A chunk of the file found by its path of ids (the n-th of the last id
// when asked): body offset and length, or npos.
struct Found
{
    size_t at = std::string::npos;
    uint64_t length = 0;
};

inline Found FindChunk(const chunk_bytes::Bytes &bytes, const std::vector<std::string> &path, size_t nth = 0)
{
    size_t begin = 64, end = bytes.size();
    Found found;
    for (size_t level = 0; level < path.size(); ++level)
    {
        size_t at = begin, seen = 0;
        found = Found();
        while (at + 16 <= end)
        {
            const std::string id(bytes.begin() + at, bytes.begin() + at + 8);
            const uint64_t length = chunk_bytes::Get64(bytes, at + 8);
            if (id == path[level] && (level + 1 < path.size() || seen++ == nth))
            {
                found.at = at + 16, found.length = length;
                break;
            }
            at += 16 + length;
        }
        if (found.at == std::string::npos)
            return found;
        begin = found.at, end = found.at + found.length;
    }
    return found;
}

// A file on which one write call writes nothing (a disk full for a
// moment); the calls before and after it succeed.
struct OneFailingWrite : public codec_test::MemoryFileInterface
{
    explicit OneFailingWrite(int nFail) : m_nFail(nFail) {}
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        return m_nCalls++ == m_nFail ? 0 : codec_test::MemoryFileInterface::Write(pBuffer, nBytes);
    }
    int m_nFail;
    int m_nCalls = 0;
};

// Each write call of a save in turn falls short: every such save answers 1.
inline void ExpectEveryFailingWriteFailsTheSave(KovaraGL::K3DModelBuffer &model)
{
    OneFailingWrite counting(-1);
    KovaraGL::K3DStdModelSaver saver;
    ASSERT_EQ(saver.SaveModel(&counting, model), 0);
    for (int n = 0; n < counting.m_nCalls; ++n)
    {
        OneFailingWrite file(n);
        KovaraGL::K3DStdModelSaver once;
        EXPECT_EQ(once.SaveModel(&file, model), 1) << "write " << n << " of " << counting.m_nCalls;
    }
}

} // namespace model_file_test
