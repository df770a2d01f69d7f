/*
 * Supplies the run-time class records and destructors of the movie player, frame listener and
 * capture interfaces, and looks up the identifier of a capture format.
 */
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
    // The argument is a position in the array, the result the device's own number: position 0 may
    // well give 7.
    if (index >= m_arrayFormats.GetLength())
        return 0;
    return static_cast<uint32_t>(m_arrayFormats[index].index);
}

} // namespace KovaraGL
