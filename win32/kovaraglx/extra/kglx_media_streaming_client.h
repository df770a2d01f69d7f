// KovaraGL::KGLMediaStreamingClient: views and controls a media-streaming
// server (kglx_media_streaming_server.h).
//
// Connect logs in over TCP and registers the client's UDP address; a
// receiver thread then takes the server's sound, video and cursor packets,
// decodes the sound and acknowledges every sound packet, and hands the
// video packets to decoder threads, which decode them into one 32-bit
// picture and report the client's bandwidth back.  Everything decoded goes
// to a Listener.  Commands are methods that write one line and, where the
// protocol has a reply, wait for it on the calling thread.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_sound_decoder.h"
#include "common/kovaragl/media/kgl_sound_format.h"
#include "common/kovaragl/qma_sound_info.h"
#include "common/kovaraglx/extra/kglx_media_stream_protocol.h"
#include "common/kovaraglx/extra/kglx_media_streamer.h"
#include "common/kovaraglx/extra/kglx_stream_video_codec.h"
#include "win32/kovara/ksys_async_socket.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_socket.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace KovaraGL {

class NSL_EXPORT KGLMediaStreamingClient : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KGLMediaStreamingClient)

public:
    class VideoDecoderThread;

    class NSL_EXPORT Listener : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(Listener)

    public:
        Listener() {}
        virtual ~Listener();
        // The stream's format {0, frequency, channels, bits per sample}.
        virtual void OnSoundFormat(const KGLSoundFormat &format);
        // Interleaved 16-bit PCM; discontinuity for the first packet after
        // BeginSound and after a gap in the packet numbers.
        virtual void OnSoundData(const void *pData, uint32_t nBytes, bool bDiscontinuity);
        virtual void OnVideoFrame(KGLImage &picture);
        // The image is null when the packet carries no shape.
        virtual void OnCursor(const CursorInfo &info, KGLImage *pImage);
        virtual void OnDisconnect();
    };

    // Results of the commands.
    enum : int
    {
        resultSuccess = 0,
        resultFailure = 1,
        resultClosed = 2,
        resultUnexpected = 3,
        resultNoAnswer = 4,
    };

    KGLMediaStreamingClient();
    // As Disconnect.
    virtual ~KGLMediaStreamingClient();
    KGLMediaStreamingClient(const KGLMediaStreamingClient &) = delete;
    KGLMediaStreamingClient &operator=(const KGLMediaStreamingClient &) = delete;

    void SetListener(Listener *pListener) { m_pListener = pListener; }
    // Logs in and registers: 0, 1, 3 or 4.
    int Connect(const wchar_t *pwszHost, const wchar_t *pwszPassword, int nTCPPort, int nUDPPort);
    int Disconnect();
    bool IsConnected() const { return m_flagRegistered; }

    int BeginSound(int nRate, int nBlock, int nFrequency, int nChannels);
    int EndSound();
    int BeginVideo();
    int EndVideo();
    int UpdateVideoDCT(int nIndex, const int32_t table[64]);
    int UpdateVideoParam(int nRefresh, int nFrame, int nLimDiff, int nLimI, int nThresholdI);
    int SetVideoScale(int nScale);
    int QueryWindowList(KSystem::KObjectArray<KSystem::KString> &arrayList);
    int SelectWindow(int nIndex);
    void SendMousePosition(int x, int y, bool bRelative);
    void SendKey(int64_t nCode, bool bReleased);
    void SendMouseEvent(int nCode, int nDelta);
    // Bytes still waiting to be sent on the TCP connection.
    uint32_t GetSendQueueSize();

    // The local port of the UDP socket: -1 (the default) binds the
    // server's UDP port number, as the protocol has it; any other value
    // binds that port (0: one the system chooses), for a client that shares
    // its host with the server.
    void SetLocalUDPPort(int nPort) { m_nLocalUDPPort = nPort; }
    // The reply and registration limits.
    KGLMediaStreamingLimits m_limits;

    // The receiver procedure.
    int Execute() override;
    // One decoder thread's loop.
    void RunDecoder(VideoDecoderThread *pThread);

    // Counters for tests and diagnostics.
    size_t GetPendingVideoCount();
    uint64_t GetDecodedSoundPackets() const { return m_nDecodedSound; }
    // Bytes of the video datagrams the receiver passed to the decoders.
    uint64_t GetReceivedVideoBytes();
    uint32_t GetDecoderCount() const { return (uint32_t)m_arrayDecoders.size(); }

protected:
    int ReadLine(std::wstring &line);
    int ReadReply(std::wstring *pText = nullptr);
    int Command(const std::wstring &line);
    void WriteLine(const std::wstring &line);
    void OnSoundPacket(const StreamDatagramView &view);
    void OnVideoPacket(const StreamDatagramView &view, const uint8_t *pDatagram, int nLength);
    void OnCursorPacket(const StreamDatagramView &view);
    void DecodeVideoPacket(const KGLStreamBytes &packet);
    void SendFrameRate();
    void SendDatagram(const KGLStreamBytes &datagram);
    void WaitIdle(KSystem::KCriticalSection &lock);
    bool DecodeSound(const StreamSoundPacketView &packet, uint64_t nNumber);
    void CloseSockets();

    KSystem::KAsyncSocket m_socketTCP;
    KSystem::KSocket m_socketUDP;
    KSystem::KThread m_threadReceiver;
    KSystem::KSignalEvent m_eventStop;
    int m_nLocalUDPPort;

    bool m_flagLoggedIn;
    bool m_flagRegistered;
    bool m_flagThreads;
    bool m_flagSoundReady;
    bool m_flagSoundResync;
    bool m_flagFirstSound;

    uint64_t m_nLastSound;
    QMASoundInfo m_soundInfo;
    Qorda::KGLSoundDecoder m_decoder;
    uint64_t m_nDecodedSound;
    uint64_t m_nVideoBytes;

    KGLStreamVideoDecoder m_video;

    uint64_t m_nFrameNumber;
    bool m_flagLastRefresh;
    bool m_flagFrameComplete;
    KGLImage m_picture;
    int32_t m_nPictureWidth;
    int32_t m_nPictureHeight;
    std::vector<uint8_t> m_counters;
    int32_t m_nRefreshBytes;
    int32_t m_nRefreshDuration;
    KSystem::KPerformanceTimer m_timerFrame;
    KSystem::KCriticalSection m_csClient;
    std::vector<uint8_t> m_requestBitmap;
    bool m_flagRequest;

    std::vector<VideoDecoderThread *> m_arrayDecoders;
    int32_t m_nWorking;
    KSystem::KSignalEvent m_eventIdle;
    KSystem::KSignalEvent m_eventVideo;
    std::deque<KGLStreamBytes> m_pendingVideo;
    std::deque<KGLStreamBytes> m_outgoing;

    uint64_t m_nLastCursor;
    KGLImage m_cursor;
    Listener *m_pListener;
};

} // namespace KovaraGL
