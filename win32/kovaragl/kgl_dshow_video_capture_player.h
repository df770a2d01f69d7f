// The player of video capture devices (cameras, capture cards): the render
// media player with its source replaced by a capture device.  It finds the
// system's video input devices through the system device enumerator, lists
// the VIDEOINFOHEADER formats of a device's capture pin and opens one device
// in one format; the device's frames then reach the engine's renderer like
// movie frames (GetVideoSize, DrawVideo, the frame listener).
//
// Device records made by GetDeviceInfo and EnumDevices live apart from the
// player and hold their own filter, capture graph builder and stream
// configuration; an open device holds the player's own filter reference, so
// the record may be deleted meanwhile.  Every operation runs on the
// caller's thread (which has COM initialised); the player adds no lock.
#pragma once

#include "win32/kovaragl/kgl_dshow_render_media_player.h"

struct IBaseFilter;
struct ICaptureGraphBuilder2;
struct IAMStreamConfig;

namespace KovaraGL {

class NSL_EXPORT KGLDSVideoCapturePlayer : public KGLDSRenderMediaPlayer, public KGLVideoCaptureInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDSVideoCapturePlayer)

public:
    // A device found through the system device enumerator, or built by the
    // caller around any capture filter.  The three faces hold one reference
    // each (null when absent).
    class NSL_EXPORT DSDeviceInfo : public DeviceInfo
    {
        NSL_DECLARE_RUNTIME_CLASS(DSDeviceInfo)

    public:
        // Size of the capability record of a video capture pin.
        static constexpr int kVideoCapsSize = 128;

        DSDeviceInfo();
        // Releases the stream configuration, the filter and the builder, in
        // this order.
        virtual ~DSDeviceInfo();

        // Takes the filter (one reference of the caller's added) and
        // releases any builder and stream configuration held before.
        void AttachFilter(IBaseFilter *pFilter);
        // Makes the capture graph builder, finds the capture pin's stream
        // configuration (each kept once had) and lists its VIDEOINFOHEADER
        // formats afresh; without the builder, the configuration or
        // capabilities of the right size the record has no formats.  0, or
        // 1 when no format could be listed.
        int ReadFormats();

        IBaseFilter *m_pCaptureFilter;
        ICaptureGraphBuilder2 *m_pCaptureBuilder;
        IAMStreamConfig *m_pStreamConfig;
    };

    KGLDSVideoCapturePlayer();
    // Closes.
    virtual ~KGLDSVideoCapturePlayer();

    // Video capture interface -------------------------------------------------
    // The device with that path, or the first device for null; null when
    // none matches.
    DeviceInfo *GetDeviceInfo(const wchar_t *pwszDevicePath) override;
    // Empties the list, then one record per video input device; the
    // HRESULT when the system device enumerator cannot be made, else 0.
    int EnumDevices(KSystem::KObjectArray<DeviceInfo> &devices) override;
    // Closes, sets the listed format on the capture pin and renders the
    // capture pin into a new graph ending in the engine's renderer; 0, or 1
    // on failure (a record that is no DSDeviceInfo with its three faces, an
    // unlisted format, no output pin, a graph that cannot render it).
    int OpenDevice(const DeviceInfo *pDevice, uint32_t nFormatId) override;
    // GetDeviceInfo into a temporary record and OpenDevice with it; 1 when
    // no device matches.
    int OpenDeviceByPath(const wchar_t *pwszDevicePath, uint32_t nFormatId) override;

    // The render player's Close, then the capture filter is released.
    int Close() override;

    IBaseFilter *GetCaptureFilter() const { return m_pCaptureFilter; }

protected:
    IBaseFilter *m_pCaptureFilter;
};

} // namespace KovaraGL
