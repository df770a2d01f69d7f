#include "common/kovaragl/media/kgl_media_player_interface.h"

NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::KGLMediaPlayerFrameNotification)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLMediaPlayerInterface, KovaraGL::KGLAudioPlayerInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLVideoCaptureInterface, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLVideoCaptureInterface::DeviceInfo, NSLObject)

namespace KovaraGL {

KGLMediaPlayerFrameNotification::~KGLMediaPlayerFrameNotification() {}

KGLMediaPlayerInterface::~KGLMediaPlayerInterface() {}

KGLVideoCaptureInterface::~KGLVideoCaptureInterface() {}

KGLVideoCaptureInterface::DeviceInfo::~DeviceInfo() {}

uint32_t KGLVideoCaptureInterface::DeviceInfo::GetFormatId(uint32_t index) const
{
    KSystem::KByteBuffer *pRecord = m_arrayFormats.GetAt(index);
    if (pRecord == nullptr || pRecord->KSystem::KArray<uint8_t>::GetLength() < 4)
        return 0;
    const uint8_t *p = pRecord->GetBuffer();
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace KovaraGL
