// KovaraGL::UI::KGLVibrator: a vibration pattern for a device that vibrates.
// Windows has no such device here: the pattern is kept, starting always
// fails and the device reports itself as not installed.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_object.h"

namespace KovaraGL {
namespace UI {

class NSL_EXPORT KGLVibrator : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLVibrator)

public:
    KGLVibrator();
    virtual ~KGLVibrator();

    static NSLObject *CreateObject();

    // Replaces the pattern by a copy of the count values (none for a null
    // pointer) and keeps the flag and the integer.
    virtual void SetPattern(const uint32_t *pValues, uint32_t nCount, uint32_t nFlag, int32_t nParam);
    // 1: no vibration device.
    virtual int Start();
    virtual void Stop();
    virtual bool IsInstalled();

    const KSystem::KArray<uint32_t> &GetPattern() const { return m_pattern; }
    uint32_t GetPatternFlag() const { return m_nFlag; }
    int32_t GetPatternParam() const { return m_nParam; }

protected:
    KSystem::KArray<uint32_t> m_pattern;
    uint32_t m_nFlag;
    int32_t m_nParam;
};

} // namespace UI
} // namespace KovaraGL
