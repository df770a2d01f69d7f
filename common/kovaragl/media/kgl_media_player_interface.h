// The interface of every movie player: the audio player's operations and
// the picture's (its size, where it is shown, drawing the current frame,
// frame notifications and the video stream); the listener of new frames
// and of the end of play; and the interface of live video sources.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"

#include <cstdint>

namespace KovaraGL {

class KGLAbstractWindow;
class KGLPaintContextInterface;
class KGLVideoInputStream;
class KGLMediaPlayerInterface;

// Hears a movie player: OnFrameUpdated when a new frame is ready,
// OnPlayFinished when play reaches the end.  Both receive the calling back
// end, on its playback thread.
class NSL_EXPORT KGLMediaPlayerFrameNotification
{
    NSL_DECLARE_INTERFACE_CLASS(KGLMediaPlayerFrameNotification)

public:
    virtual ~KGLMediaPlayerFrameNotification();
    virtual void OnFrameUpdated(KGLMediaPlayerInterface *pPlayer) = 0;
    virtual void OnPlayFinished(KGLMediaPlayerInterface *pPlayer) = 0;
};

class NSL_EXPORT KGLMediaPlayerInterface : public KGLAudioPlayerInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLMediaPlayerInterface)

public:
    KGLMediaPlayerInterface() {}
    virtual ~KGLMediaPlayerInterface();

    // The picture's width and height in pixels: 0, or 1 without video.
    virtual int GetVideoSize(int32_t *pWidth, int32_t *pHeight) = 0;
    // The window and its rectangle (left, top, width, height) the frames
    // are shown in; the two further words are the back end's.
    virtual int SetVideoView(KGLAbstractWindow *pWindow, int32_t left, int32_t top, int32_t width, int32_t height,
                             uint32_t nViewFlags, uint32_t nViewWord) = 0;
    // Draws the current frame scaled to the rectangle's size at its left and
    // top; the flags and transparency become the paint parameters'.
    virtual int DrawVideo(KGLPaintContextInterface *pContext, int32_t left, int32_t top, int32_t width, int32_t height,
                          uint32_t nPaintFlags, uint32_t nTransparency) = 0;
    // Stores the listener (not owned; null: none) and returns the previous
    // one.
    virtual KGLMediaPlayerFrameNotification *SetFrameNotification(KGLMediaPlayerFrameNotification *pNotification) = 0;
    // The back end's video input face, or null.
    virtual KGLVideoInputStream *GetVideoInputStream() = 0;
    // Left empty by every back end.
    virtual void ReservedVideoHook(uint32_t nArgument) = 0;
};

// A source of live video.
class NSL_EXPORT KGLVideoCaptureInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLVideoCaptureInterface)

public:
    // One capture format of a device.  The index comes first: it is the
    // format identifier OpenDevice matches (the device's own number of the
    // format).
    struct VideoFormat
    {
        int32_t index;
        // The frame size of the format's bitmap header (the height keeps
        // its sign).
        int32_t width;
        int32_t height;
        // Frames per second.
        double frameRate;
        // flagConvertible: the engine turns the format's pixels into an
        // image of imageFormat (0 otherwise).
        uint32_t flags;
        int32_t imageFormat;
    };
    enum : uint32_t
    {
        flagConvertible = 1,
    };

    // One capture device: its path, its friendly name and its formats.
    class NSL_EXPORT DeviceInfo : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(DeviceInfo)

    public:
        DeviceInfo() {}
        virtual ~DeviceInfo();
        DeviceInfo(const DeviceInfo &) = delete;
        DeviceInfo &operator=(const DeviceInfo &) = delete;

        // The identifier of format record index; 0 outside the records.
        uint32_t GetFormatId(uint32_t index) const;

        KSystem::KString m_strDevicePath;
        KSystem::KString m_strFriendlyName;
        KSystem::KArray<VideoFormat> m_arrayFormats;
    };

    KGLVideoCaptureInterface() {}
    virtual ~KGLVideoCaptureInterface();

    // A new record of the device (owned by the caller), or null.
    virtual DeviceInfo *GetDeviceInfo(const wchar_t *pwszDevicePath) = 0;
    // Refills the array with the devices present: the system's status, 0
    // for success.
    virtual int EnumDevices(KSystem::KObjectArray<DeviceInfo> &devices) = 0;
    virtual int OpenDevice(const DeviceInfo *pDevice, uint32_t nFormatId) = 0;
    virtual int OpenDeviceByPath(const wchar_t *pwszDevicePath, uint32_t nFormatId) = 0;
};

} // namespace KovaraGL
