// A custom shader that records what it is asked: the declared uniforms (its
// indices are their positions), every SetUniform with a copy of its bytes,
// and the releases.  SetUniform stores a call to a declared index of the
// same type with at most the declared count (0) and refuses the others (1).
#pragma once

#include "threed/model/k3d_custom_shader.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ThreeDTest {

class RecordingShader : public KovaraGL::K3DCustomShader
{
public:
    struct Declared
    {
        std::wstring name;
        int32_t type;
        uint32_t count;
    };
    struct SetCall
    {
        int32_t index;
        int32_t type;
        uint32_t count;
        std::vector<uint8_t> bytes;
    };

    using K3DCustomShader::SetUniform;

    ~RecordingShader()
    {
        if (m_pDeleted != nullptr)
            *m_pDeleted = true;
    }

    void ReleaseShader() override { ++m_nReleases; }
    KSystem::KString GetCompileLog() override { return KSystem::KString(m_log.c_str()); }
    KSystem::KString GetErrorSource() override { return KSystem::KString(m_source.c_str()); }
    void DeclareUniform(const wchar_t *pwszName, int32_t nType, uint32_t nCount) override
    {
        m_declared.push_back({pwszName != nullptr ? pwszName : L"", nType, nCount});
    }
    int32_t FindUniform(const wchar_t *pwszName) override
    {
        for (size_t i = 0; i < m_declared.size(); ++i)
            if (pwszName != nullptr && m_declared[i].name == pwszName)
                return (int32_t)i;
        return -1;
    }
    int32_t SetUniform(int32_t index, int32_t nType, const void *pData, uint32_t nCount) override
    {
        SetCall call{index, nType, nCount, {}};
        if (pData != nullptr) {
            const uint8_t *p = static_cast<const uint8_t *>(pData);
            call.bytes.assign(p, p + (size_t)nCount * GetElementSize(nType));
        }
        m_sets.push_back(call);
        if (index < 0 || (size_t)index >= m_declared.size())
            return 1;
        return m_declared[index].type == nType && nCount <= m_declared[index].count ? 0 : 1;
    }

    std::vector<Declared> m_declared;
    std::vector<SetCall> m_sets;
    int m_nReleases = 0;
    std::wstring m_log;
    std::wstring m_source;
    bool *m_pDeleted = nullptr;
};

} // namespace ThreeDTest
