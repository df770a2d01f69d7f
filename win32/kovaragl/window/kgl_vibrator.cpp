// The vibrator: the pattern only, since no vibration device is reachable.
#include "win32/kovaragl/window/kgl_vibrator.h"

#include "common/kovaragl/kgl_registration.h"
#include "common/kovaragl/window/kgl_input_device_registration.h"

#include <cstring>

namespace KovaraGL {
namespace UI {

// Keeps a copy of a vibration pattern with its flag and integer for later reading; no call here
// passes them on to a device, so starting fails and stopping has nothing to undo.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::UI::KGLVibrator, KovaraGL::KGLObject)

KGLVibrator::KGLVibrator() : m_nFlag(1), m_nParam(0) {}

KGLVibrator::~KGLVibrator() {}

NSLObject *KGLVibrator::CreateObject()
{
    return new KGLVibrator;
}

void RegisterVibratorClass()
{
    RegisterClassOf<KGLVibrator>();
}

void KGLVibrator::SetPattern(const uint32_t *pValues, uint32_t nCount, uint32_t nFlag, int32_t nParam)
{
    m_pattern.RemoveAll();
    // A null pointer, a zero count or a failed resize skips the copy, yet the flag and integer are
    // still replaced.
    if (pValues != nullptr && nCount != 0 && m_pattern.Resize(nCount) == 0)
        std::memcpy(m_pattern.GetBuffer(), pValues, nCount * sizeof(uint32_t));
    m_nFlag = nFlag;
    m_nParam = nParam;
}

int KGLVibrator::Start()
{
    return 1;
}

void KGLVibrator::Stop() {}

bool KGLVibrator::IsInstalled()
{
    return false;
}

} // namespace UI
} // namespace KovaraGL
