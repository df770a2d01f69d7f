/*
 * Runs a media-streaming server: one thread accepts TCP clients, one reads UDP datagrams, and each
 * client gets a connection object with its own command thread. That thread checks the password
 * response to a challenge, then executes text commands, which can start a sound thread and a video
 * thread. Those two encode what they record or capture and send it through the shared UDP socket
 * to the address the client registered with its token. Acknowledgements and registrations come
 * back over the datagram thread. Where locks nest, a connection's sound or video lock comes first
 * and the server lock second.
 */
#include "win32/kovaraglx/extra/kglx_media_streaming_server.h"

#include "base/nsl_win32.h"
#include "codec/kcl_system_random.h"
#include "codec/kgl_bit_stream.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_usage_matcher.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_sound_encoder.h"
#include "common/kovaragl/media/kgl_sound_recorder.h"
#include "common/kovaraglx/extra/kglx_media_stream_protocol.h"
#include "common/kovaraglx/extra/kglx_stream_buffers.h"
#include "common/kovaraglx/extra/kglx_stream_video_codec.h"
#include "win32/kovara/ksys_async_socket.h"
#include "win32/kovaragl/kgl_icon_image_buffer.h"
#include "win32/kovaragl/kgl_screen_capture.h"
#include "win32/kovaragl/window/kgl_display_mode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLMediaStreamingServer, NSLObject)

namespace KovaraGL {

namespace {

// Bytes per second: the floor under the send rate that GetRateLimit allows. VideoStep raises the
// floor for a frame larger than this, and OnFrameRate puts it back.
constexpr uint32_t kDefaultMinimumRate = 169984;
// The threshold BeginVideo sets, in force until the first usable frame_rate report lets
// OnFrameRate compute one from the measured rate.
constexpr uint32_t kFirstIFrameThreshold = 134217727;
constexpr int kChallengeBytes = 12;
// Larger than the biggest payload a UDP datagram can carry over IPv4 (65507 bytes), so a received
// datagram is not cut short.
constexpr int kUDPBuffer = 65536;
constexpr int kMaxAddress = 256;

// The IPv4 address of a sender record (family, port, four address bytes);
// false for any other family.
bool ReadIPv4(const uint8_t *pAddress, int nLength, uint8_t abAddress[4])
{
    // The record is a sockaddr_in in memory: family in bytes 0 and 1 with the low byte first (2 is
    // IPv4), port in bytes 2 and 3, address in bytes 4 to 7. Eight bytes are therefore the least
    // that can be read.
    if (nLength < 8 || (pAddress[0] | (pAddress[1] << 8)) != 2)
        return false;
    std::memcpy(abAddress, pAddress + 4, 4);
    return true;
}

// The four bytes of a dotted IPv4 text; false when it is not one.
bool ParseDotted(const std::wstring &text, uint8_t abAddress[4])
{
    uint32_t part = 0, index = 0, digits = 0;
    for (size_t i = 0; i <= text.size(); ++i)
    {
        const wchar_t c = i < text.size() ? text[i] : L'.';
        if (c >= L'0' && c <= L'9')
        {
            part = part * 10 + (c - L'0');
            if (++digits > 3 || part > 255)
                return false;
        }
        else if (c == L'.' && digits != 0 && index < 4)
        {
            abAddress[index++] = (uint8_t)part;
            part = digits = 0;
        }
        else
            return false;
    }
    return index == 4;
}

// Equal texts compared in time that depends on the length only.
bool EqualConstantTime(const std::wstring &a, const std::wstring &b)
{
    if (a.size() != b.size())
        return false;
    uint32_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= (uint32_t)(a[i] ^ b[i]);
    return difference == 0;
}

// A string's text; empty for a string without buffer.
std::wstring TextOf(const KSystem::KString &string)
{
    const wchar_t *pwsz = const_cast<KSystem::KString &>(string).GetTerminatedText();
    return pwsz != nullptr ? std::wstring(pwsz) : std::wstring();
}

std::string ToSystemCodePage(const std::wstring &text)
{
    KSystem::KString string(text.c_str());
    KSystem::KArray<char> bytes = string.ToMultiByte();
    return bytes.GetLength() != 0 ? std::string(bytes.GetBuffer()) : std::string();
}

// One entry of the window list. A display has a null hWindow and its rectangle in screen
// coordinates; a window has only hWindow set, with the rectangle left at zero, because its place
// and size are read afresh from the system whenever they are needed.
struct CaptureSource
{
    HWND hWindow = nullptr;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

int64_t ShiftLeft(int32_t value, int32_t scale)
{
    // Multiplies instead of shifting because a left shift of a negative value is undefined before
    // C++20, and relative mouse moves are often negative. In 64 bits the product of -5 and scale 1
    // is -10, and large inputs do not wrap at 32 bits.
    return (int64_t)value * ((int64_t)1 << scale);
}

} // namespace

// Connection -------------------------------------------------------------------

class KGLMediaStreamingServer::Instance : public NSLObject, public KSystem::KProcedure
{
public:
    // The new object starts with one reference, owned by whoever created it. AddInstance turns it
    // into the list's reference; if the client is refused, the accept loop gives it back.
    Instance(KGLMediaStreamingServer *pServer);
    ~Instance() override;

    // Another thread may use a connection found in the server's list after leaving the server lock
    // only if it took a reference while holding that lock. The last Release deletes the object,
    // and the destructor waits for the connection's thread, so that Release must not happen on
    // that thread or under the server lock.
    void AddRef() { __atomic_add_fetch(&m_nRef, 1, __ATOMIC_ACQ_REL); }
    void Release()
    {
        if (__atomic_sub_fetch(&m_nRef, 1, __ATOMIC_ACQ_REL) == 0)
            delete this;
    }

    int Execute() override;
    void OnEnd() override;

    void ExecuteCommand(const std::wstring &line);
    void OnUDPElement(const std::wstring &name, const std::wstring &value, const uint8_t *pAddress, int nAddressLength);
    void WriteLine(const std::wstring &text);
    int ReadLine(std::wstring &line);
    // Waits for a line: 0, or 1 when the terminate flag, the end of the
    // connection or the time limit (negative: none) came first.
    int WaitLine(std::wstring &line, int64_t nLimit);
    // A zero wait makes this a poll of the connection's state, so the loops can call it on every
    // round.
    bool IsClosed() { return m_socket.WaitClosed(0) == 0; }
    // Closes the TCP connection; from then on the connection no longer
    // counts against the limit, though its thread still winds down.
    void CloseConnection()
    {
        m_flagClosing = true;
        m_socket.Close();
    }
    void Farewell(const wchar_t *pwszLine);

    bool BeginSound(const StreamSoundRequest &request);
    bool EndSound();
    void SoundStep();
    bool BeginVideo();
    bool EndVideo();
    int VideoStep();
    void SendCursorInfo();
    void SendVideoPacket(const KGLStreamBytes &payload);
    bool FlushVideoQueue();
    void ReadQuantTable(int32_t index);
    void OnFrameRate(const KGLStreamCommand &command);
    void QueryWindowList();
    void SelectWindow(const KGLStreamCommand &command);
    void InjectMouse(const KGLStreamCommand &command, bool bAbsolute);
    void InjectButton(const KGLStreamCommand &command);
    uint32_t GetRateLimit(uint32_t nDuration) const;
    int SendToClient(const KGLStreamBytes &packet);
    void RestartIdle();
    int64_t ReadIdle();

    int32_t m_nRef;
    KGLMediaStreamingServer *m_pServer;
    KGLMediaStreamingLimits m_limits;
    std::wstring m_address;
    // The part of the greeting by which a login datagram names this connection. It is written by
    // the connection's thread and compared by the datagram thread, both under the server lock, and
    // it is empty until the greeting has been built.
    std::wstring m_token;
    // The client's UDP address as a raw socket address. Guarded by the server lock and empty until
    // a login datagram has been accepted; while it is empty, SendToClient returns 0 and the
    // packets stay queued.
    std::vector<uint8_t> m_udpDestination;
    volatile bool m_flagLoggedIn;

    KSystem::KAsyncSocket m_socket;
    KSystem::KThread m_thread;
    // The three flags mark stages of the end: m_flagTerminate asks the connection's thread to
    // leave its loops, m_flagClosing takes the connection out of the count against the limit, and
    // m_flagFinished tells ReapInstances that the thread is through. They are set on one thread
    // and polled on others.
    volatile bool m_flagTerminate;
    volatile bool m_flagFinished;
    volatile bool m_flagClosing;
    // TCP bytes received but not yet consumed. It may hold the start of a line or, after a
    // frame_rate line, the first bytes of the binary bitmap, so whoever reads from the socket must
    // empty this first.
    std::string m_received;

    KSystem::KPerformanceTimer m_timerIdle;
    // The bytes sent since the timer was last reset; together they give the current send rate.
    // FlushVideoQueue starts a new window after a second, and a refresh frame starts one at once.
    KSystem::KPerformanceTimer m_timerWindow;
    uint32_t m_nWindowBytes;

    uint32_t m_nReportBytes;
    uint32_t m_nReportDuration;
    uint32_t m_nMinimumRate;
    // The highest rate any report of this connection has shown. It only rises and outlives
    // end_video, so one slow report lowers the limit part of the way instead of all the way.
    uint32_t m_nMaximumRate;

    // Sound packets the client has not acknowledged, oldest first. Only the front one is ever on
    // its way; the ones behind it wait for its acknowledgement. The lock below guards this queue,
    // the resend delay and the idle timer, which the datagram thread touches too.
    std::deque<KGLStreamBytes> m_pendingSound;
    KSystem::KCriticalSection m_csSound;
    volatile bool m_flagSoundRunning;
    KSystem::KThread m_threadSound;
    SoundProcedure *m_pSoundProcedure;
    uint64_t m_nSoundNumber;
    KSystem::KPerformanceTimer m_timerResend;
    uint32_t m_nResendDelay;
    KGLSoundRecorder m_recorder;
    KGLSoundFormat m_format;
    uint32_t m_nBlockLength;
    std::vector<uint8_t> m_pcm;
    QMASoundInfo m_soundInfo;
    Qorda::KGLSoundEncoder m_encoder;

    // Packets that could not be sent yet, in sending order. No lock guards it: the video thread
    // owns it while it runs, and the command thread touches it only before that thread starts or
    // after it has been waited for.
    std::deque<KGLStreamBytes> m_videoQueue;
    volatile bool m_flagVideoRunning;
    KSystem::KPerformanceTimer m_timerFrame;
    KSystem::KPerformanceTimer m_timerRefresh;
    KSystem::KPerformanceTimer m_timerCursor;
    // Guards what commands change under the video thread: the encoder and its tables, the capture
    // object, the selection and the scale. VideoStep holds it for a whole frame, so a command may
    // wait for as long as one frame takes.
    KSystem::KCriticalSection m_csVideo;
    KSystem::KThread m_threadVideo;
    VideoProcedure *m_pVideoProcedure;

    std::vector<CaptureSource> m_sources;
    KGLScreenCapture m_capture;
    CaptureSource m_selection;
    HCURSOR m_hLastCursor;
    int m_nShapeCounter;
    // The picture that was coded last, packed at width * 4 bytes a row, which the next EncodeFrame
    // call gets for comparison.
    std::vector<uint8_t> m_previous;
    uint32_t m_nPreviousWidth;
    uint32_t m_nPreviousHeight;
    KGLImage m_half;
    uint64_t m_nFrameNumber;
    bool m_flagLastRefresh;
    int32_t m_nScale;
    KGLStreamVideoEncoder m_video;
    uint32_t m_nFrameInterval;
    uint32_t m_nRefreshInterval;
    uint64_t m_nCursorNumber;
};

class KGLMediaStreamingServer::UDPProcedure : public KSystem::KProcedure
{
public:
    explicit UDPProcedure(KGLMediaStreamingServer *pServer) : m_pServer(pServer) {}
    int Execute() override { return m_pServer->ExecuteUDP(); }
    KGLMediaStreamingServer *m_pServer;
};

class KGLMediaStreamingServer::SoundProcedure : public KSystem::KProcedure
{
public:
    explicit SoundProcedure(Instance *pInstance) : m_pInstance(pInstance) {}
    int Execute() override
    {
        try
        {
            // The procedure holds a plain pointer to the connection without a reference. That
            // works because the command thread joins this thread in EndSound before it ends, and
            // the connection's destructor waits for the command thread. After an exception the
            // running flag stays set, so EndSound still joins the thread and closes the recorder.
            while (m_pInstance->m_flagSoundRunning)
            {
                m_pInstance->SoundStep();
                ::Sleep(5);
            }
        }
        catch (...)
        {
            KSystem::Trace("KGLMediaStreamingServer: the sound thread ended on an exception.\n");
        }
        return 0;
    }
    Instance *m_pInstance;
};

class KGLMediaStreamingServer::VideoProcedure : public KSystem::KProcedure
{
public:
    explicit VideoProcedure(Instance *pInstance) : m_pInstance(pInstance) {}
    int Execute() override
    {
        try
        {
            // VideoStep returns how many milliseconds to sleep: 1 while packets are waiting, and
            // up to 10 otherwise. The running flag is read between steps, so EndVideo waits for at
            // most the step in progress and its sleep.
            while (m_pInstance->m_flagVideoRunning)
                ::Sleep((DWORD)m_pInstance->VideoStep());
        }
        catch (...)
        {
            KSystem::Trace("KGLMediaStreamingServer: the video thread ended on an exception.\n");
        }
        return 0;
    }
    Instance *m_pInstance;
};

KGLMediaStreamingServer::Instance::Instance(KGLMediaStreamingServer *pServer)
    : m_nRef(1), m_pServer(pServer), m_limits(pServer->m_limits), m_flagLoggedIn(false), m_flagTerminate(false),
      m_flagFinished(false), m_flagClosing(false), m_nWindowBytes(0), m_nReportBytes(0), m_nReportDuration(0),
      m_nMinimumRate(kDefaultMinimumRate), m_nMaximumRate(0), m_flagSoundRunning(false), m_pSoundProcedure(nullptr),
      m_nSoundNumber(0), m_nResendDelay(0), m_nBlockLength(0), m_flagVideoRunning(false), m_pVideoProcedure(nullptr),
      m_hLastCursor(nullptr), m_nShapeCounter(0), m_nPreviousWidth(0), m_nPreviousHeight(0), m_nFrameNumber(1),
      m_flagLastRefresh(false), m_nScale(0), m_nFrameInterval(33), m_nRefreshInterval(3000), m_nCursorNumber(1)
{
    // Until select_window is used, the selection is the primary screen, with its corner at 0, 0
    // and no window.
    m_selection.width = ::GetSystemMetrics(SM_CXSCREEN);
    m_selection.height = ::GetSystemMetrics(SM_CYSCREEN);
    m_capture.SetWindow(nullptr);
    m_capture.SetSize(m_selection.width, m_selection.height);
}

KGLMediaStreamingServer::Instance::~Instance()
{
    // The finished flag is set while the thread is still on its way out, so the wait makes sure
    // that nothing runs on this object any more when its members go. The sound and video threads
    // were joined by EndSound and EndVideo before that.
    m_thread.Wait(-1);
    m_thread.Close();
    delete m_pSoundProcedure;
    delete m_pVideoProcedure;
}

void KGLMediaStreamingServer::Instance::RestartIdle()
{
    // The idle timer is restarted by commands on the connection's thread and by sound
    // acknowledgements on the datagram thread, hence the lock. A client that only listens
    // therefore stays connected.
    m_csSound.Lock();
    m_timerIdle.SetTime(0);
    m_csSound.Unlock();
}

int64_t KGLMediaStreamingServer::Instance::ReadIdle()
{
    m_csSound.Lock();
    const int64_t n = m_timerIdle.GetTime();
    m_csSound.Unlock();
    return n;
}

void KGLMediaStreamingServer::Instance::WriteLine(const std::wstring &text)
{
    const KGLStreamBytes bytes = KGLMediaStreamProtocol::EncodeLine(text);
    if (!bytes.empty())
        m_socket.Send(bytes.data(), (int)bytes.size());
}

// Returns 0 with one line, its line feed included, or 1 when no full line is there yet. In the
// second case the partial bytes stay in m_received and the next call goes on from them, so callers
// may poll. Bytes after the feed stay there as well.
int KGLMediaStreamingServer::Instance::ReadLine(std::wstring &line)
{
    for (;;)
    {
        const size_t feed = m_received.find('\n');
        if (feed != std::string::npos)
        {
            line = KGLMediaStreamProtocol::DecodeLine(m_received.data(), feed + 1);
            m_received.erase(0, feed + 1);
            return 0;
        }
        char buffer[256];
        const int n = m_socket.ReceiveLine(buffer, sizeof(buffer));
        if (n <= 0)
            return 1;
        m_received.append(buffer, (size_t)n);
        // A line without end that keeps growing is not a line of this
        // protocol: the longest are the quantiser tables.
        if (m_received.size() > 65536)
        {
            m_received.clear();
            m_flagTerminate = true;
            return 1;
        }
    }
}

int KGLMediaStreamingServer::Instance::WaitLine(std::wstring &line, int64_t nLimit)
{
    KSystem::KPerformanceTimer timer;
    for (;;)
    {
        // Reading comes before the checks, so a complete line that arrived just before the peer
        // closed is still delivered.
        if (ReadLine(line) == 0)
            return 0;
        if (m_flagTerminate || m_pServer->IsQuitting() || IsClosed())
            return 1;
        if (nLimit >= 0 && timer.GetTime() > nLimit)
            return 1;
        m_socket.WaitReceived(10);
    }
}

void KGLMediaStreamingServer::Instance::Farewell(const wchar_t *pwszLine)
{
    WriteLine(pwszLine);
    KSystem::KPerformanceTimer timer;
    // Closing straight after WriteLine could drop the line while it still sits in the send queue.
    // The loop pushes it out until the queue is empty, the peer is gone or the farewell limit has
    // passed, so an unresponsive peer holds the calling thread only for that long.
    while (m_socket.GetSendingSize() != 0 && !IsClosed() && timer.GetTime() < m_limits.nFarewellWait)
        m_socket.FlushSend();
    CloseConnection();
}

int KGLMediaStreamingServer::Instance::Execute()
{
    try
    {
        uint8_t challenge[kChallengeBytes];
        if (KovaraCL::FillSystemRandom(challenge, sizeof(challenge)) != 0)
        {
            CloseConnection();
            return 1;
        }
        const std::wstring greeting = KGLMediaStreamProtocol::BuildGreeting(challenge, sizeof(challenge));
        // The datagram thread matches tokens under the server lock.
        m_pServer->m_csServer.Lock();
        // Drops the first 10 characters and the last one, leaving the token. A greeting of 30
        // characters gives the 19 at positions 10 to 28. The numbers have to follow the text
        // BuildGreeting makes, or login datagrams would match no connection.
        m_token = greeting.substr(10, greeting.size() - 11);
        m_pServer->m_csServer.Unlock();
        WriteLine(greeting);

        std::wstring line;
        // WaitLine gives up when the time exceeds its limit, so one less makes it give up on
        // reaching nLoginWait. The setting has to be at least 1: 0 would become -1, which WaitLine
        // takes as no limit.
        if (WaitLine(line, m_limits.nLoginWait - 1) != 0)
        {
            CloseConnection();
            return 0;
        }
        while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r'))
            line.pop_back();
        KSystem::KString token;
        const std::wstring expected = KGLMediaStreamProtocol::ComputeLoginResponse(m_pServer->GetPassword().c_str(),
                                                                                   challenge, sizeof(challenge));
        // The comparison runs even when the line is no pass command, with an empty text in place
        // of the token. The final test of bAccepted keeps such a line out whatever the comparison
        // says.
        bool bAccepted = KSystem::KUsageMatcher::MatchPassCommand(line.c_str(), token) == 0;
        bAccepted = EqualConstantTime(bAccepted ? TextOf(token) : std::wstring(), expected) && bAccepted;
        KSystem::KString address(m_address.c_str());
        if (!bAccepted)
        {
            Farewell(L"900 error");
            m_pServer->RecordLoginResult(address, false);
            return 0;
        }
        m_pServer->RecordLoginResult(address, true);
        m_flagLoggedIn = true;
        WriteLine(L"100 connected TCP.");
        RestartIdle();

        while (!m_flagTerminate && !m_pServer->IsQuitting())
        {
            while (!m_flagTerminate && ReadLine(line) == 0)
            {
                ExecuteCommand(line);
                RestartIdle();
            }
            if (m_flagTerminate)
                break;
            m_socket.WaitReceived(10);
            // Closing alone does not end the loop: bytes the peer sent before it closed are read
            // and executed first.
            if (m_socket.GetReceivedLength() == 0 && IsClosed())
                break;
            if (ReadIdle() > m_limits.nIdleLimit)
                break;
        }
        // The connection is closed before the threads are joined, so its place is free for a new
        // client while sound and video wind down. Both threads have to be joined on each way out
        // of the command loop, the handlers below included, because they use this object through
        // plain pointers.
        CloseConnection();
        EndSound();
        EndVideo();
    }
    catch (const std::exception &e)
    {
        KSystem::Trace("KGLMediaStreamingServer: a connection ended on an exception (%s).\n", e.what());
        CloseConnection();
        EndSound();
        EndVideo();
    }
    catch (...)
    {
        KSystem::Trace("KGLMediaStreamingServer: a connection ended on an exception.\n");
        CloseConnection();
        EndSound();
        EndVideo();
    }
    return 0;
}

void KGLMediaStreamingServer::Instance::OnEnd()
{
    m_flagFinished = true;
}

// Commands ---------------------------------------------------------------------------

void KGLMediaStreamingServer::Instance::ExecuteCommand(const std::wstring &line)
{
    std::wstring text = line;
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    // Replies are written on this thread in the order of the commands, which is how a client can
    // match them. Mouse, key and frame_rate commands and unknown words get no reply, so giving
    // them one would shift the matching for the commands that follow.
    KGLStreamCommand command;
    command.Parse(text);
    const std::wstring &word = command.GetWord();
    if (word == L"mouse_move" || word == L"mouse_pos")
        InjectMouse(command, word == L"mouse_pos");
    else if (word == L"key_press" || word == L"key_release")
    {
        int64_t code = 0;
        // Input is injected only while video runs; key commands outside begin_video and end_video
        // are dropped. The mouse commands make the same check in their own methods.
        if (m_flagVideoRunning && command.GetInteger(L"code", INT64_MIN, INT64_MAX, code))
            KGLScreenCapture::InjectKey(code, 0, 0, word == L"key_release");
    }
    else if (word == L"mouse_event")
        InjectButton(command);
    else if (word == L"frame_rate")
        OnFrameRate(command);
    else if (word == L"update_video_param")
    {
        int64_t value = 0;
        // Each name is optional: a value that is missing or outside 32 bits leaves its setting as
        // it was. The lock keeps the video thread from coding a frame with half of the new values.
        KSystem::KCriticalSectionLock lock(&m_csVideo);
        if (command.GetInteger(L"lim_i_block", 0, UINT32_MAX, value))
            m_video.m_nLimIBlock = (uint32_t)value;
        if (command.GetInteger(L"threshold_i_block", 0, UINT32_MAX, value))
            m_video.m_nThresholdIBlock = (uint32_t)value;
        if (command.GetInteger(L"lim_diff_block", 0, UINT32_MAX, value))
            m_video.m_nLimDiffBlock = (uint32_t)value;
        if (command.GetInteger(L"frame_interval", 0, UINT32_MAX, value))
            m_nFrameInterval = (uint32_t)value;
        if (command.GetInteger(L"refresh_interval", 0, UINT32_MAX, value))
            m_nRefreshInterval = (uint32_t)value;
        WriteLine(L"100 successed to update video param.");
    }
    else if (word == L"update_video_dct")
    {
        int32_t index = 0;
        if (!command.GetInt32(L"index", index))
            WriteLine(L"900 failed to update DCT param.");
        else
            ReadQuantTable(index);
    }
    else if (word == L"video_scale")
    {
        int32_t scale = 0;
        m_csVideo.Lock();
        if (KGLStreamCommands::ReadVideoScale(command, scale))
            m_nScale = scale;
        m_csVideo.Unlock();
        WriteLine(L"100 successed to update video scale.");
    }
    else if (word == L"begin_sound")
    {
        StreamSoundRequest request;
        request.Read(command);
        WriteLine(BeginSound(request) ? L"100 successed to begin sound." : L"900 failed to begin sound.");
    }
    else if (word == L"end_sound")
    {
        EndSound();
        WriteLine(L"100 successed to end sound.");
    }
    else if (word == L"begin_video")
    {
        BeginVideo();
        WriteLine(L"100 successed to begin video.");
    }
    else if (word == L"end_video")
    {
        EndVideo();
        WriteLine(L"100 successed to end video.");
    }
    else if (word == L"query_window_list")
        QueryWindowList();
    else if (word == L"select_window")
        SelectWindow(command);
}

void KGLMediaStreamingServer::Instance::InjectMouse(const KGLStreamCommand &command, bool bAbsolute)
{
    if (!m_flagVideoRunning)
        return;
    int32_t x = 0, y = 0;
    command.GetInt32(L"x", x);
    command.GetInt32(L"y", y);
    m_csVideo.Lock();
    const int32_t scale = m_nScale;
    // The selection and the scale are copied together under the lock, so that both belong to the
    // same moment, and the system calls below run without holding up the video thread.
    const CaptureSource selection = m_selection;
    m_csVideo.Unlock();
    const int64_t dx = ShiftLeft(x, scale), dy = ShiftLeft(y, scale);
    // The sums are made in 64 bits and cut to the 32-bit range, since a plain cast would wrap to
    // the other side of the screen. With scale 1, x = 2147483647 becomes 4294967294 and is clamped
    // back to 2147483647.
    auto clamp = [](int64_t v) { return (int32_t)std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v)); };
    if (!bAbsolute)
    {
        KGLScreenCapture::InjectMouseMove(clamp(dx), clamp(dy), true);
        return;
    }
    // The window's rectangle is read at this moment, so the position stays right after the window
    // has been moved. If the rectangle cannot be read, nothing is injected.
    if (selection.hWindow != nullptr && ::IsWindow(selection.hWindow))
    {
        RECT rect;
        if (::GetWindowRect(selection.hWindow, &rect))
            KGLScreenCapture::InjectMouseMove(clamp(rect.left + dx), clamp(rect.top + dy), false);
        return;
    }
    const int64_t width = std::max(1, ::GetSystemMetrics(SM_CXSCREEN));
    const int64_t height = std::max(1, ::GetSystemMetrics(SM_CYSCREEN));
    INPUT input = {};
    input.type = INPUT_MOUSE;
    // Absolute input for SendInput runs from 0 to 65535 across the primary screen instead of in
    // pixels. On a screen 1920 wide, with the display's corner at 0, x = 480 at scale 1 is pixel
    // 960 and gives 960 * 65535 / 1920 = 32767.
    input.mi.dx = clamp((selection.x + dx) * 65535 / width);
    input.mi.dy = clamp((selection.y + dy) * 65535 / height);
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    ::SendInput(1, &input, sizeof(input));
}

void KGLMediaStreamingServer::Instance::InjectButton(const KGLStreamCommand &command)
{
    int32_t code = 0, delta = 0;
    if (!m_flagVideoRunning || !command.GetInt32(L"code", code) || code < 0 || code > 10)
        return;
    command.GetInt32(L"delta", delta);
    m_csVideo.Lock();
    const HWND hWindow = m_selection.hWindow;
    m_csVideo.Unlock();
    const bool bPress = code == 0 || code == 2 || code == 4 || code == 7 || code == 9;
    // A press is dropped when the pointer is outside the selected window, so that it does not land
    // in another one. The other codes are passed on wherever the pointer is, since a button
    // pressed inside the window may be released outside it. The right and bottom edges count as
    // outside, as in a RECT.
    if (bPress && hWindow != nullptr)
    {
        RECT rect;
        POINT point;
        if (!::GetWindowRect(hWindow, &rect) || !::GetCursorPos(&point) || point.x < rect.left ||
            point.x >= rect.right || point.y < rect.top || point.y >= rect.bottom)
            return;
    }
    KGLScreenCapture::InjectMouseButton(code, delta);
}

void KGLMediaStreamingServer::Instance::OnFrameRate(const KGLStreamCommand &command)
{
    int64_t bytes = 0, duration = 0, request = 0;
    const bool bBytes = command.GetInteger(L"bytes", 0, UINT32_MAX, bytes);
    const bool bDuration = command.GetInteger(L"duration", 0, UINT32_MAX, duration);
    if (bBytes && bDuration)
    {
        m_csVideo.Lock();
        m_nReportBytes = (uint32_t)bytes;
        // The duration is taken as at most a second. A report of 0 ms is replaced by half a frame
        // interval, 16 ms for 33, to avoid dividing by zero; if that is 0 too, the report sets no
        // threshold and the floor rate goes back to its default.
        uint32_t d = (uint32_t)std::min<int64_t>(duration, 1000);
        if (d == 0)
            d = m_nFrameInterval / 2;
        if (d == 0)
        {
            m_nReportDuration = 0;
            m_nMinimumRate = kDefaultMinimumRate;
        }
        else
        {
            m_nReportDuration = d;
            const uint32_t b = m_nReportBytes;
            // The bytes that fit into six frame intervals at the reported rate. 20000 bytes in 50
            // ms with an interval of 33 give 20000 * 33 * 6 / 50 = 79200, and a rate of 400000
            // bytes a second.
            uint32_t threshold = (uint32_t)((uint64_t)b * m_nFrameInterval * 6 / d);
            const uint32_t rate = (uint32_t)((uint64_t)b * 1000 / d);
            if (rate > m_nMaximumRate)
                m_nMaximumRate = rate;
            // Two frame intervals at the best rate seen so far. With a best rate of 2000000 and an
            // interval of 33 this is 132000; the 79200 from the example above lies below it, so
            // the threshold becomes the middle, 105600. This matters once the current rate is
            // under a third of the best.
            const uint32_t u = (uint32_t)((uint64_t)m_nFrameInterval * m_nMaximumRate * 2 / 1000);
            if (threshold < u)
                threshold = (uint32_t)(((uint64_t)threshold + u) / 2);
            m_video.SetIFrameThreshold(threshold);
            m_nMinimumRate = kDefaultMinimumRate;
        }
        m_csVideo.Unlock();
    }
    if (!command.GetInteger(L"req_iblock", INT64_MIN, INT64_MAX, request) || request <= 0)
        return;
    if (request > (int64_t)KGLMediaStreamingBounds::kMaxRequestBytes)
    {
        // A bitmap this long covers no picture the server codes; its bytes
        // would keep the connection busy, so it ends instead.
        m_flagTerminate = true;
        return;
    }
    // The bitmap's bytes follow the line; bytes already collected as a
    // line prefix come first.
    std::vector<uint8_t> bitmap;
    bitmap.reserve((size_t)request);
    // For a request of 5000 with 300 bytes left in m_received, those 300 are taken here and the
    // loop reads 4096 and then 604. It must not read past the announced count, because the next
    // command line follows directly.
    const size_t nBuffered = std::min(m_received.size(), (size_t)request);
    bitmap.insert(bitmap.end(), m_received.begin(), m_received.begin() + nBuffered);
    m_received.erase(0, nBuffered);
    KSystem::KPerformanceTimer quiet;
    while (bitmap.size() < (size_t)request)
    {
        uint8_t buffer[4096];
        const int n = m_socket.Receive(buffer, (int)std::min<size_t>(sizeof(buffer), (size_t)request - bitmap.size()));
        if (n > 0)
        {
            bitmap.insert(bitmap.end(), buffer, buffer + n);
            // The limit runs from the last byte received, not from the start, so a slow but steady
            // peer may finish its bitmap.
            quiet.SetTime(0);
            continue;
        }
        if (m_flagTerminate || m_pServer->IsQuitting() || IsClosed())
            return;
        // A peer that announces bytes and sends none is idle.
        if (quiet.GetTime() > m_limits.nIdleLimit)
        {
            m_flagTerminate = true;
            return;
        }
        m_socket.WaitReceived(10);
    }
    m_csVideo.Lock();
    // The encoder takes the bits of its own macroblocks; the rest of the
    // bytes were read and are dropped.
    m_video.RequestIBlocks(bitmap.data(), (uint32_t)bitmap.size());
    m_csVideo.Unlock();
}

void KGLMediaStreamingServer::Instance::ReadQuantTable(int32_t index)
{
    std::wstring line;
    // The table's line is waited for as long as a connection may be idle.
    if (WaitLine(line, m_limits.nIdleLimit) != 0)
    {
        m_flagTerminate = true;
        return;
    }
    // The index is checked only after the table's line has been taken. Refusing earlier would
    // leave that line in the stream, where it would be executed as the next command.
    if (index < 0 || index >= KGLStreamVideoCodec::kTableCount)
    {
        WriteLine(L"900 failed to update DCT param.");
        return;
    }
    int32_t table[64];
    m_csVideo.Lock();
    // The current values are loaded first, so an entry that ReadQuantTableLine does not set keeps
    // its value. Load, change and store are under one lock, so no frame is coded with a
    // half-changed table.
    for (int k = 0; k < 64; ++k)
        table[k] = m_video.m_tables[index][k];
    KGLStreamCommands::ReadQuantTableLine(line, table);
    for (int k = 0; k < 64; ++k)
        m_video.m_tables[index][k] = (uint16_t)table[k];
    m_csVideo.Unlock();
    WriteLine(L"100 successed to update DCT param.");
}

void KGLMediaStreamingServer::Instance::QueryWindowList()
{
    WriteLine(L"100 return window list.");
    // A line's position in the reply is the index select_window takes, so a line and a list entry
    // must be added or skipped together. The list is collected in a local vector, which keeps the
    // video lock free during the enumeration.
    std::vector<CaptureSource> sources;
    KGLDisplayMode display;
    KSystem::KArray<HMONITOR> monitors;
    display.EnumMonitors(monitors);
    for (uint32_t i = 0; i < monitors.GetLength(); ++i)
    {
        KGLImageRect rect;
        if (display.GetMonitorRects(monitors[i], &rect, nullptr) != 0)
            continue;
        CaptureSource source;
        source.x = rect.x;
        source.y = rect.y;
        source.width = rect.w;
        source.height = rect.h;
        sources.push_back(source);
        WriteLine(L"Display #" + std::to_wstring(sources.size()));
    }
    // Without a monitor rectangle the primary screen stands in, so index 0 exists after every
    // query.
    if (sources.empty())
    {
        CaptureSource source;
        source.width = ::GetSystemMetrics(SM_CXSCREEN);
        source.height = ::GetSystemMetrics(SM_CYSCREEN);
        sources.push_back(source);
        WriteLine(L"Display #1");
    }
    for (HWND hWindow = ::GetTopWindow(nullptr); hWindow != nullptr; hWindow = ::GetWindow(hWindow, GW_HWNDNEXT))
    {
        const LONG style = ::GetWindowLongW(hWindow, GWL_STYLE);
        if ((style & WS_VISIBLE) == 0 || (style & WS_CHILD) != 0)
            continue;
        char title[256];
        const int n = ::GetWindowTextA(hWindow, title, sizeof(title));
        if (n < 1 || n > KGLMediaStreamingBounds::kMaxTitle)
            continue;
        KSystem::KString text;
        text.SetMultiByte(title, n);
        std::wstring name = TextOf(text);
        const size_t feed = name.find(L'\n');
        // A title with a line feed would be read as two entries and move the indexes of those
        // behind it, so it is cut at the feed.
        if (feed != std::wstring::npos)
            name.erase(feed);
        CaptureSource source;
        source.hWindow = hWindow;
        sources.push_back(source);
        WriteLine(L"Window: " + name);
    }
    // An empty line ends the list; the line writer adds no feed of its own
    // to a text that ends with one.
    WriteLine(L"\n");
    m_csVideo.Lock();
    m_sources.swap(sources);
    m_csVideo.Unlock();
}

void KGLMediaStreamingServer::Instance::SelectWindow(const KGLStreamCommand &command)
{
    int64_t index = 0;
    m_csVideo.Lock();
    // Before the first query_window_list the list is empty, so every index is refused.
    if (!command.GetInteger(L"index", 0, INT32_MAX, index) || (size_t)index >= m_sources.size())
    {
        m_csVideo.Unlock();
        WriteLine(L"900 failed.");
        return;
    }
    const CaptureSource source = m_sources[(size_t)index];
    m_capture.SetWindow(source.hWindow);
    m_capture.SetOrigin(source.x, source.y);
    // For a window the size is 0 by 0 here; VideoStep sets the real one from the window's
    // rectangle before it captures.
    m_capture.SetSize(source.width, source.height);
    m_selection = source;
    m_csVideo.Unlock();
    // Restoring and raising a window involves another program and can take time, so it is done
    // after the video lock has been left.
    if (source.hWindow != nullptr)
    {
        if (::IsIconic(source.hWindow))
            ::ShowWindow(source.hWindow, SW_SHOWNORMAL);
        ::SetForegroundWindow(source.hWindow);
    }
    WriteLine(L"100 successed.");
}

// Datagrams of the connection -----------------------------------------------------------

void KGLMediaStreamingServer::Instance::OnUDPElement(const std::wstring &name, const std::wstring &value,
                                                     const uint8_t *pAddress, int nAddressLength)
{
    if (name == L"login")
    {
        // Only a logged-in connection takes a destination, and only from
        // its own TCP peer's host: the token travelled in clear.
        uint8_t abSender[4], abPeer[4];
        if (!m_flagLoggedIn || !ReadIPv4(pAddress, nAddressLength, abSender) || !ParseDotted(m_address, abPeer) ||
            std::memcmp(abSender, abPeer, 4) != 0)
            return;
        m_pServer->m_csServer.Lock();
        m_udpDestination.assign(pAddress, pAddress + nAddressLength);
        m_pServer->m_csServer.Unlock();
        const KGLStreamBytes packet = KGLMediaStreamProtocol::BuildServerDatagram(streamPacketLogin, 0, nullptr, 0);
        KSystem::KPerformanceTimer timer;
        // SendDatagram returns 0 while the socket cannot take data. The retry runs on the datagram
        // thread, so nAcknowledgeRetry also bounds how long other clients' datagrams wait.
        while (m_pServer->SendDatagram(packet.data(), (int)packet.size(), pAddress, nAddressLength) == 0)
        {
            if (m_pServer->IsQuitting() || timer.GetTime() >= m_limits.nAcknowledgeRetry)
                break;
            ::Sleep(10);
        }
    }
    else if (name == L"sent_sound")
    {
        uint64_t id = 0;
        if (!KGLMediaStreamProtocol::ParseSoundId(value, id))
            return;
        m_csSound.Lock();
        // The acknowledged packet is looked up by number, not taken from the front, because a
        // packet may be sent several times and acknowledged several times. A second
        // acknowledgement finds nothing and removes nothing.
        for (auto it = m_pendingSound.begin(); it != m_pendingSound.end(); ++it)
        {
            StreamPacketHeader header;
            header.Read(it->data());
            if (header.sequence == id)
            {
                m_pendingSound.erase(it);
                break;
            }
        }
        // With a delay of 0 the next SoundStep sends the new front packet at once instead of
        // waiting out the delay meant for the one just acknowledged.
        m_nResendDelay = 0;
        m_timerIdle.SetTime(0);
        m_csSound.Unlock();
    }
}

int KGLMediaStreamingServer::Instance::SendToClient(const KGLStreamBytes &packet)
{
    std::vector<uint8_t> destination;
    // The destination is read and used under one hold of the server lock, so it cannot change in
    // between. SendDatagram takes the same lock again, which a critical section allows the thread
    // that owns it.
    m_pServer->m_csServer.Lock();
    destination = m_udpDestination;
    const int n = destination.empty() ? 0
                                      : m_pServer->SendDatagram(packet.data(), (int)packet.size(), destination.data(),
                                                                (int)destination.size());
    m_pServer->m_csServer.Unlock();
    return n;
}

// Sound ------------------------------------------------------------------------------

bool KGLMediaStreamingServer::Instance::BeginSound(const StreamSoundRequest &request)
{
    if (m_flagSoundRunning)
        return false;
    // The format comes from the peer: the block arithmetic below divides by
    // the frequency and multiplies the block length.
    if (request.frequency < KGLMediaStreamingBounds::kMinFrequency ||
        request.frequency > KGLMediaStreamingBounds::kMaxFrequency || request.channels < 1 ||
        request.channels > KGLMediaStreamingBounds::kMaxChannels || request.blockRequest < 1 ||
        request.blockRequest > KGLMediaStreamingBounds::kMaxBlockRequest)
        return false;
    KSystem::KObjectArray<KSystem::KString> names;
    m_recorder.EnumerateDeviceNames(names);
    // The first device whose name equals the server's setting is used; without a match it stays at
    // device 0.
    int nDevice = 0;
    const std::wstring device = TextOf(m_pServer->GetRecordingDevice());
    for (uint32_t i = 0; i < names.GetLength(); ++i)
        if (names[i] != nullptr && device == TextOf(*names[i]))
        {
            nDevice = (int)i;
            break;
        }
    m_format = KGLSoundFormat();
    m_format.format = 0;
    m_format.frequency = (uint32_t)request.frequency;
    m_format.channels = (uint32_t)request.channels;
    m_format.bitsPerSample = 16;

    static const int32_t kPresetRates[9] = {235, 176, 156, 141, 128, 117, 94, 78, 70};
    // Scales the table from 44100 Hz stereo, where t is 256 and the thresholds are the table's own
    // values, to the requested format. For 22050 Hz mono t is 64, so 128 becomes 32. The first
    // threshold the requested rate reaches picks the preset, and a rate below them all gets preset
    // 8.
    const int64_t t = (int64_t)request.frequency * request.channels * 256 / 88200;
    int preset = 8;
    for (int i = 0; i < 9; ++i)
        if (request.rate >= kPresetRates[i] * t / 256)
        {
            preset = i;
            break;
        }
    EnsureStreamingTransformTables();
    QMAEncoderParameters parameters;
    m_soundInfo = QMASoundInfo();
    m_soundInfo.channelCount = (uint32_t)request.channels;
    m_soundInfo.sampleRate = (uint32_t)request.frequency;
    m_soundInfo.bitsPerSample = 16;
    parameters.LoadPreset(preset, m_soundInfo);
    m_soundInfo.architecture = kQMAGamma;
    if (m_encoder.Initialize(m_soundInfo) != 0)
        return false;
    const uint32_t unit = 1u << std::min<uint32_t>(m_soundInfo.subbandDegree, 16);
    // Rounds the request up to a whole number of units. With a unit of 2048, a request of 3000
    // gives 5047 / 2048 = 2 units, so 4096 frames, and a request of 2048 stays as it is.
    m_nBlockLength = ((uint32_t)request.blockRequest + unit - 1) / unit * unit;
    if (m_nBlockLength == 0)
        m_nBlockLength = unit;
    m_encoder.SetParameter(parameters);
    if (m_recorder.Open(nDevice, &m_format) != 0 || m_recorder.PrepareStream(0) != 0 || m_recorder.Start(0, 0) != 0)
    {
        m_recorder.Close();
        return false;
    }
    m_pcm.clear();
    // The sound thread is not running here, but the datagram thread may still be handling a late
    // acknowledgement from an earlier begin_sound.
    m_csSound.Lock();
    m_pendingSound.clear();
    m_csSound.Unlock();
    // Set before the thread begins, because its loop tests the flag first and would end at once.
    m_flagSoundRunning = true;
    delete m_pSoundProcedure;
    m_pSoundProcedure = new SoundProcedure(this);
    m_threadSound.Close();
    if (m_threadSound.Begin(m_pSoundProcedure) != 0)
    {
        m_flagSoundRunning = false;
        m_recorder.Stop();
        m_recorder.Close();
        return false;
    }
    return true;
}

bool KGLMediaStreamingServer::Instance::EndSound()
{
    if (!m_flagSoundRunning)
        return true;
    // The order matters: the thread has to be joined before the recorder is closed, as SoundStep
    // reads from it. Only then can the queue be emptied for good, since the thread can no longer
    // add to it.
    m_flagSoundRunning = false;
    m_threadSound.Wait(-1);
    m_threadSound.Close();
    m_recorder.Stop();
    m_recorder.Close();
    m_csSound.Lock();
    m_pendingSound.clear();
    m_csSound.Unlock();
    return true;
}

// One round of the sound thread: collect what was recorded, send the oldest unacknowledged packet
// again when it is due, then encode at most one packet from the collected samples.
void KGLMediaStreamingServer::Instance::SoundStep()
{
    // A device that always has more is drained a bounded number of times
    // per step.
    for (int nRound = 0; nRound < 16; ++nRound)
    {
        const size_t nOld = m_pcm.size();
        m_pcm.resize(nOld + 65536);
        const uint32_t n = m_recorder.Read(m_pcm.data() + nOld, 65536);
        m_pcm.resize(nOld + std::min<uint32_t>(n, 65536));
        if (n == 0)
            break;
        // Keep at most a few packets' worth when the client stops taking
        // them, so a stalled peer cannot grow the queue.
        const size_t nCap = (size_t)KGLMediaStreamingBounds::kMaxPacketFrames * m_format.channels * 2 * 4;
        // The oldest bytes are cut, so a client that falls behind loses past sound and what
        // remains is the most recent.
        if (m_pcm.size() > nCap)
            m_pcm.erase(m_pcm.begin(), m_pcm.begin() + (m_pcm.size() - nCap));
    }
    bool bPending = false;
    m_csSound.Lock();
    if (!m_pendingSound.empty())
    {
        bPending = true;
        // The front packet is sent again whenever the delay has run out without an
        // acknowledgement. If the socket takes nothing, the timer is left running, so the next
        // step tries again.
        if (m_timerResend.GetTime() >= (int64_t)m_nResendDelay && SendToClient(m_pendingSound.front()) != 0)
            m_timerResend.SetTime(0);
    }
    m_csSound.Unlock();
    const size_t frameBytes = (size_t)m_format.channels * 2;
    if (m_pcm.size() < frameBytes * m_nBlockLength)
        return;
    if (bPending)
    {
        m_csSound.Lock();
        // If acknowledgements stay away, the oldest packets give way to keep the queue bounded.
        // The client can see the loss as a gap in the packet numbers.
        while (m_pendingSound.size() >= KGLMediaStreamingBounds::kMaxPendingSoundPackets)
            m_pendingSound.pop_front();
        m_csSound.Unlock();
    }
    // Only whole blocks are encoded. 20000 bytes of stereo are 5000 frames; with blocks of 2048
    // that gives 4096 frames, or 16384 bytes, and the other 3616 bytes stay for the next step.
    uint32_t n = (uint32_t)(m_pcm.size() / frameBytes);
    n -= n % m_nBlockLength;
    // The client's parser takes at most this many frames in one packet.
    const uint32_t nMax = KGLMediaStreamingBounds::kMaxPacketFrames / m_nBlockLength * m_nBlockLength;
    n = std::min(n, nMax);
    const size_t nBytes = (size_t)n * frameBytes;

    QMAPacketHeader header;
    header.version = 1;
    header.flags = QMAPacketHeader::kLead;
    header.sampleCount = n;
    KGLStreamByteOutput output;
    Qorda::KGLEncodeBitStream bits(65536);
    bits.m_pOutputStream = &output;
    if (m_encoder.EncodeSound(&bits, header, m_pcm.data()) == 0 && bits.Flush() == 0)
    {
        const KGLStreamBytes payload = KGLMediaStreamProtocol::BuildSoundPayload(m_soundInfo, n, output.m_bytes.data(),
                                                                                 (uint32_t)output.m_bytes.size());
        const KGLStreamBytes packet = KGLMediaStreamProtocol::BuildServerDatagram(
            streamPacketSound, ++m_nSoundNumber, payload.data(), (uint32_t)payload.size());
        m_csSound.Lock();
        m_pendingSound.push_back(packet);
        // A packet is sent here only if nothing else is waiting; otherwise its turn comes when it
        // reaches the front of the queue.
        if (m_pendingSound.size() == 1)
        {
            const bool bSent = SendToClient(packet) != 0;
            // A third of one block's playing time in milliseconds: 4096 frames at 44100 Hz last 92
            // ms, so the packet is repeated after 30 ms. When the first send did not go out, 0
            // makes the next step try again.
            m_nResendDelay = bSent ? (m_nBlockLength * 1000 / m_format.frequency) / 3 : 0;
            m_timerResend.SetTime(0);
        }
        m_csSound.Unlock();
    }
    // The samples go even if encoding failed, as the same block would otherwise be tried again on
    // every step.
    m_pcm.erase(m_pcm.begin(), m_pcm.begin() + nBytes);
}

// Video ------------------------------------------------------------------------------

bool KGLMediaStreamingServer::Instance::BeginVideo()
{
    if (m_flagVideoRunning)
        return true;
    m_flagLastRefresh = false;
    m_csVideo.Lock();
    m_video.SetIFrameThreshold(kFirstIFrameThreshold);
    // The quantiser shift is stepped back to 0, so that what an earlier begin_video left behind
    // does not coarsen the new stream.
    while (m_video.GetQuantShift() != 0)
        m_video.AdjustQuantiser(0);
    m_csVideo.Unlock();
    // Forgetting the last cursor makes the first cursor packet of the new stream carry its shape.
    m_hLastCursor = nullptr;
    m_timerFrame.SetTime(0);
    m_timerRefresh.SetTime(0);
    m_timerCursor.SetTime(0);
    m_videoQueue.clear();
    // The frame and cursor numbers go on rising across sessions, and EndVideo steps them as well,
    // so a late packet of an earlier session does not share a number with a new one.
    ++m_nFrameNumber;
    ++m_nCursorNumber;
    // With no report there is no rate limit: packets go out as fast as the socket takes them until
    // the client's first frame_rate.
    m_nReportBytes = 0;
    m_nReportDuration = 0;
    m_flagVideoRunning = true;
    delete m_pVideoProcedure;
    m_pVideoProcedure = new VideoProcedure(this);
    m_threadVideo.Close();
    if (m_threadVideo.Begin(m_pVideoProcedure) != 0)
        m_flagVideoRunning = false;
    return true;
}

bool KGLMediaStreamingServer::Instance::EndVideo()
{
    if (!m_flagVideoRunning)
        return true;
    m_flagVideoRunning = false;
    m_threadVideo.Wait(-1);
    m_threadVideo.Close();
    m_videoQueue.clear();
    ++m_nFrameNumber;
    ++m_nCursorNumber;
    return true;
}

// The bytes per second allowed for now. 20000 bytes in 50 ms are 400000; with a best rate of
// 600000 the limit is the middle, 500000, and it does not fall below the floor. The duration must
// not be 0, which both callers see to.
uint32_t KGLMediaStreamingServer::Instance::GetRateLimit(uint32_t nDuration) const
{
    double rate = (double)m_nReportBytes * 1000.0 / nDuration;
    if ((double)m_nMaximumRate > rate)
        rate = (rate + m_nMaximumRate) / 2;
    const double limit = std::max<double>(m_nMinimumRate, rate);
    return limit >= 4294967295.0 ? UINT32_MAX : (uint32_t)limit;
}

void KGLMediaStreamingServer::Instance::SendVideoPacket(const KGLStreamBytes &payload)
{
    KGLStreamBytes packet = KGLMediaStreamProtocol::BuildServerDatagram(streamPacketVideo, m_nFrameNumber,
                                                                        payload.data(), (uint32_t)payload.size());
    // Once something waits, later packets line up behind it; sending them directly would overtake
    // it. A direct send happens only with an empty queue and the rate below the limit.
    if (!m_videoQueue.empty())
    {
        m_videoQueue.push_back(std::move(packet));
        return;
    }
    if (m_nReportBytes != 0 && m_nReportDuration != 0)
    {
        const uint32_t limit = GetRateLimit(m_nReportDuration);
        const int64_t window = std::max<int64_t>(1, m_timerWindow.GetTime());
        if ((uint64_t)m_nWindowBytes * 1000 / (uint64_t)window >= limit)
        {
            m_videoQueue.push_back(std::move(packet));
            return;
        }
    }
    if (SendToClient(packet) != 0)
        m_nWindowBytes += (uint32_t)packet.size();
    else
        m_videoQueue.push_back(std::move(packet));
}

// Sends waiting packets until the queue is empty (true), or until the rate limit or the socket
// stops it (false). A packet leaves the queue only after it was sent, so false loses nothing.
bool KGLMediaStreamingServer::Instance::FlushVideoQueue()
{
    while (!m_videoQueue.empty())
    {
        if (m_timerWindow.GetTime() >= 1000)
        {
            m_timerWindow.SetTime(0);
            m_nWindowBytes = 0;
        }
        if (m_nReportBytes != 0)
        {
            uint32_t duration = m_nReportDuration;
            // The reported duration counts for at most four frame intervals, 132 ms for 33. A
            // report of 20000 bytes in 1000 ms then means 151515 bytes a second instead of 20000,
            // so a report spread over a quiet second does not throttle the stream. The 1 keeps the
            // divisor above zero when the interval is 0.
            const uint32_t longest = m_nFrameInterval * 4 != 0 ? m_nFrameInterval * 4 : 1;
            if (duration > longest || duration == 0)
                duration = longest;
            const uint32_t limit = GetRateLimit(duration);
            const int64_t window = std::max<int64_t>(1, m_timerWindow.GetTime());
            // The rate so far in this window: 60000 bytes after 100 ms are 600000 a second, over a
            // limit of 500000, so sending pauses until the window has reached 120 ms.
            if ((uint64_t)m_nWindowBytes * 1000 / (uint64_t)window >= limit)
                return false;
        }
        if (SendToClient(m_videoQueue.front()) == 0)
            return false;
        m_nWindowBytes += (uint32_t)m_videoQueue.front().size();
        m_videoQueue.pop_front();
    }
    return true;
}

void KGLMediaStreamingServer::Instance::SendCursorInfo()
{
    if (m_timerCursor.GetTime() < (int64_t)m_nFrameInterval)
        return;
    CURSORINFO cursor = {};
    cursor.cbSize = sizeof(cursor);
    if (!::GetCursorInfo(&cursor))
        return;
    m_csVideo.Lock();
    const CaptureSource selection = m_selection;
    const int32_t scale = m_nScale;
    m_csVideo.Unlock();
    int32_t x = cursor.ptScreenPos.x, y = cursor.ptScreenPos.y;
    if (selection.hWindow != nullptr)
    {
        RECT rect;
        if (::GetWindowRect(selection.hWindow, &rect))
        {
            x -= rect.left;
            y -= rect.top;
        }
    }
    else
    {
        x -= selection.x;
        y -= selection.y;
    }
    CursorInfo info;
    // The position is relative to the selection and scaled as the picture is, the reverse of
    // InjectMouse: with scale 1, 200 becomes 100. It can be negative when the pointer is left of
    // or above the selection.
    info.x = x >> scale;
    info.y = y >> scale;
    std::vector<uint8_t> shape;
    if (cursor.hCursor != nullptr)
    {
        info.flags = (cursor.flags & CURSOR_SHOWING) != 0 ? CursorInfo::kShowing : 0;
        info.cursorHandle = (uint32_t)(uintptr_t)cursor.hCursor;
        // The shape goes out when the cursor changes and otherwise with every 30th packet, about
        // once a second at an interval of 33 ms. A datagram can be lost, and the repetition gives
        // a client that missed a shape another one.
        if (++m_nShapeCounter >= 30 || cursor.hCursor != m_hLastCursor)
        {
            m_nShapeCounter = 0;
            KGLImageBuffer *pBuffer = kglCreateImageBufferFromIcon(reinterpret_cast<HICON>(cursor.hCursor));
            if (pBuffer != nullptr)
            {
                if (pBuffer->ptrBuffer != nullptr && pBuffer->depth == 32 && pBuffer->width > 0 &&
                    pBuffer->height > 0 && pBuffer->width <= CursorInfo::kMaxSide &&
                    pBuffer->height <= CursorInfo::kMaxSide)
                {
                    info.flags |= CursorInfo::kShape;
                    info.width = pBuffer->width;
                    info.height = pBuffer->height;
                    info.hotSpotX = pBuffer->ptOrigin.x;
                    info.hotSpotY = pBuffer->ptOrigin.y;
                    shape.resize((size_t)info.width * info.height * 4);
                    // Rows are copied one at a time because the source's pitch can differ from the
                    // packed row of width * 4 bytes.
                    for (int32_t row = 0; row < info.height; ++row)
                        std::memcpy(shape.data() + (size_t)row * info.width * 4,
                                    pBuffer->ptrBuffer + (ptrdiff_t)row * pBuffer->pitchLine, (size_t)info.width * 4);
                }
                kglReleaseImageBuffer(pBuffer);
            }
        }
    }
    m_hLastCursor = cursor.hCursor;
    const KGLStreamBytes payload = KGLMediaStreamProtocol::BuildCursorPayload(info, shape.data());
    KGLStreamBytes packet = KGLMediaStreamProtocol::BuildServerDatagram(streamPacketCursor, m_nCursorNumber++,
                                                                        payload.data(), (uint32_t)payload.size());
    // A waiting cursor packet is out of date once a newer one exists, so it is dropped; the first
    // byte of a packet is its type. The new one goes to the front if it cannot be sent now, so
    // that the pointer does not lag behind a backlog of video.
    m_videoQueue.erase(std::remove_if(m_videoQueue.begin(), m_videoQueue.end(),
                                      [](const KGLStreamBytes &p) { return p[0] == streamPacketCursor; }),
                       m_videoQueue.end());
    if (SendToClient(packet) == 0)
        m_videoQueue.push_front(std::move(packet));
    m_timerCursor.SetTime(0);
}

// One round of the video thread: cursor, waiting packets, then a new frame if its time has come.
// Returns the milliseconds to sleep before the next round.
int KGLMediaStreamingServer::Instance::VideoStep()
{
    const double w = m_nRefreshInterval != 0 ? 1000.0 / m_nRefreshInterval : 1000.0;
    auto pause = [&](int64_t elapsed) {
        const double d = w - (double)elapsed;
        if (d < 1)
            return 1;
        return (int)std::min(10.0, std::floor(d + 0.5));
    };
    SendCursorInfo();
    const int64_t elapsed = m_timerFrame.GetTime();
    // While packets of the last frame wait, no new frame is made. The backlog of a refresh frame
    // is sent out in full; that of another frame is given up after a whole refresh interval, when
    // the refresh due by then clears the queue.
    if (!FlushVideoQueue() && (m_flagLastRefresh || elapsed < (int64_t)m_nRefreshInterval))
        return 1;
    if (m_nFrameInterval != 0 && elapsed < (int64_t)m_nFrameInterval)
        return pause(elapsed);

    // Held to the end of the step, so that selection, scale, encoder settings and tables stay the
    // same for the whole frame.
    KSystem::KCriticalSectionLock lock(&m_csVideo);
    if (m_selection.hWindow != nullptr)
    {
        RECT rect;
        // The window may be resized at any time, so its size is taken before each capture. If it
        // has been closed, the capture falls back to the primary screen and the stream goes on.
        if (::IsWindow(m_selection.hWindow) && ::GetWindowRect(m_selection.hWindow, &rect))
            m_capture.SetSize(rect.right - rect.left, rect.bottom - rect.top);
        else
        {
            m_selection = CaptureSource();
            m_selection.width = ::GetSystemMetrics(SM_CXSCREEN);
            m_selection.height = ::GetSystemMetrics(SM_CYSCREEN);
            m_capture.SetWindow(nullptr);
            m_capture.SetOrigin(0, 0);
            m_capture.SetSize(m_selection.width, m_selection.height);
        }
    }
    KGLImage *pCaptured = m_capture.Capture();
    if (pCaptured == nullptr)
        return 10;
    KGLImageBuffer *pSource = pCaptured->GetImageBuffer();
    if (pSource == nullptr || pSource->ptrBuffer == nullptr)
        return 10;
    KGLImageBuffer *pCoded = pSource;
    if (m_nScale >= 1)
    {
        const int32_t width = pSource->width >> 1, height = pSource->height >> 1;
        if (width <= 0 || height <= 0)
            return 10;
        KGLImageBuffer *pHalf = m_half.GetImageBuffer();
        // The half-size picture is kept between frames and made anew only when the size changes.
        // Odd sides lose a pixel: a width of 1367 gives 683.
        if (pHalf == nullptr || pHalf->width != width || pHalf->height != height)
        {
            if (m_half.CreateImage(width, height, formatRGB, 32, 0, 1, 0) != 0)
                return 10;
            pHalf = m_half.GetImageBuffer();
        }
        if (pHalf == nullptr || kglEnlargeHalfImageBuffer(pHalf, pSource) != 0)
            return 10;
        pCoded = pHalf;
    }
    const uint32_t width = (uint32_t)pCoded->width, height = (uint32_t)pCoded->height;
    bool bRefresh = false;
    // On a new size the encoder and the stored picture are set up again together. The stored
    // picture is blank then and cannot serve for comparison, so the frame has to be a refresh.
    if (width != m_nPreviousWidth || height != m_nPreviousHeight || m_previous.empty())
    {
        m_nPreviousWidth = width;
        m_nPreviousHeight = height;
        m_previous.assign((size_t)width * height * 4, 0);
        m_video.SetPictureSize(width, height);
        bRefresh = true;
    }
    if (m_timerRefresh.GetTime() >= (int64_t)m_nRefreshInterval)
        bRefresh = true;
    // A refresh replaces the picture, so packets of older frames still waiting would only delay
    // it. The rate window starts again too, so bytes sent before do not count against the refresh.
    if (bRefresh)
    {
        m_videoQueue.clear();
        m_timerRefresh.SetTime(0);
        m_timerWindow.SetTime(0);
        m_nWindowBytes = 0;
    }
    m_timerFrame.SetTime(0);
    std::vector<KGLStreamBytes> payloads;
    m_video.EncodeFrame(pCoded->ptrBuffer, pCoded->pitchLine, m_previous.data(), (int32_t)width * 4, bRefresh,
                        payloads);
    uint64_t frameBytes = 0;
    for (const KGLStreamBytes &payload : payloads)
    {
        frameBytes += payload.size();
        SendVideoPacket(payload);
    }
    // A frame larger than the default floor lifts the floor to its own size, so it can go out
    // within about a second even if the reports are low. 300000 bytes allow 300000 a second until
    // the next usable report.
    if (frameBytes > kDefaultMinimumRate)
        m_nMinimumRate = (uint32_t)std::min<uint64_t>(frameBytes, UINT32_MAX);
    // Done after the encoding, which needs the former picture. The destination rows are packed
    // while the source's pitch may be different, so the copy goes row by row with a signed offset.
    for (uint32_t row = 0; row < height; ++row)
        std::memcpy(m_previous.data() + (size_t)row * width * 4, pCoded->ptrBuffer + (ptrdiff_t)row * pCoded->pitchLine,
                    (size_t)width * 4);
    ++m_nFrameNumber;
    m_flagLastRefresh = bRefresh;
    if (FlushVideoQueue())
        return pause(m_timerFrame.GetTime());
    return 1;
}

// Server -----------------------------------------------------------------------------

KGLMediaStreamingServer::KGLMediaStreamingServer()
    : m_nMaxConnection(1), m_nTCPPort(0), m_nUDPPort(0), m_flagRunning(false), m_pUDPProcedure(nullptr)
{
    m_eventQuit.Create(false);
}

KGLMediaStreamingServer::~KGLMediaStreamingServer()
{
    Stop();
    delete m_pUDPProcedure;
}

void KGLMediaStreamingServer::SetPassword(const wchar_t *pwszPassword)
{
    m_password = pwszPassword != nullptr ? pwszPassword : L"";
}

void KGLMediaStreamingServer::SetRecordingDevice(const wchar_t *pwszDevice)
{
    m_strRecordingDevice = pwszDevice != nullptr ? pwszDevice : L"";
}

void KGLMediaStreamingServer::SetBindAddress(const wchar_t *pwszAddress)
{
    m_bindAddress = pwszAddress != nullptr ? pwszAddress : L"";
}

int KGLMediaStreamingServer::GetConnectionCount()
{
    KSystem::KCriticalSectionLock lock(&m_csServer);
    return (int)m_arrayInstances.size();
}

int KGLMediaStreamingServer::GetQuantTable(int nConnection, int nTable, uint16_t aTable[64])
{
    // The video lock is taken after the server lock is left: the video
    // thread takes them the other way round.
    m_csServer.Lock();
    if (nConnection < 0 || (size_t)nConnection >= m_arrayInstances.size() || nTable < 0 ||
        nTable >= KGLStreamVideoCodec::kTableCount)
    {
        m_csServer.Unlock();
        return 1;
    }
    Instance *pInstance = m_arrayInstances[(size_t)nConnection];
    pInstance->AddRef();
    m_csServer.Unlock();
    pInstance->m_csVideo.Lock();
    std::memcpy(aTable, pInstance->m_video.m_tables[nTable], 64 * sizeof(uint16_t));
    pInstance->m_csVideo.Unlock();
    pInstance->Release();
    return 0;
}

// A port that cannot be opened does not make Start fail: the socket is closed, and its thread
// idles on the quit event. A result of 1 means the server was running already, the password is
// empty or a thread did not start.
int KGLMediaStreamingServer::Start(int nTCPPort, int nUDPPort)
{
    // Without a password the digest needs only the challenge, which goes
    // out in clear, and the commands drive this machine's input.
    if (m_flagRunning || m_password.empty())
        return 1;
    m_nTCPPort = nTCPPort;
    m_nUDPPort = nUDPPort;
    m_eventQuit.Create(false);
    const wchar_t *pwszAddress = m_bindAddress.empty() ? nullptr : m_bindAddress.c_str();
    if (m_socketUDP.Create(nUDPPort, KSystem::KSocket::kindDatagram, pwszAddress) != 0)
        m_socketUDP.Close();
    if (m_socketTCP.Create(nTCPPort, KSystem::KSocket::kindStream, pwszAddress) != 0 || m_socketTCP.Listen(5) != 0)
        m_socketTCP.Close();
    delete m_pUDPProcedure;
    m_pUDPProcedure = new UDPProcedure(this);
    m_threadUDP.Close();
    m_threadTCP.Close();
    if (m_threadUDP.Begin(m_pUDPProcedure) == 0)
    {
        if (m_threadTCP.Begin(this) == 0)
        {
            m_flagRunning = true;
            return 0;
        }
        // The datagram thread is already running when the accept thread fails to start, so it has
        // to be told to quit and joined before its procedure and socket go away.
        m_eventQuit.SetSignal();
        m_threadUDP.Wait(-1);
    }
    m_threadUDP.Close();
    m_threadTCP.Close();
    delete m_pUDPProcedure;
    m_pUDPProcedure = nullptr;
    m_socketUDP.Close();
    m_socketTCP.Close();
    m_eventQuit.ResetSignal();
    return 1;
}

// The accept thread is joined first, so that no connection is added after the list has been told
// to terminate.
int KGLMediaStreamingServer::Stop()
{
    if (!m_flagRunning)
        return 1;
    // The accept loop polls the listening socket, so the quit event alone
    // ends it: no connection of our own is needed to wake it.
    m_eventQuit.SetSignal();
    m_threadTCP.Wait(-1);
    m_threadTCP.Close();
    m_threadUDP.Wait(-1);
    m_threadUDP.Close();
    m_socketTCP.Close();
    m_socketUDP.Close();
    m_csServer.Lock();
    for (Instance *pInstance : m_arrayInstances)
        pInstance->m_flagTerminate = true;
    m_csServer.Unlock();
    while (GetConnectionCount() != 0)
    {
        ReapInstances(false);
        ::Sleep(10);
    }
    // The connections poll the quit event as well, so it is reset only after the last of them has
    // left the list. Until then the running flag also keeps Start from being called anew.
    m_eventQuit.ResetSignal();
    m_flagRunning = false;
    return 0;
}

void KGLMediaStreamingServer::ReapInstances(bool bAll)
{
    std::vector<Instance *> ended;
    m_csServer.Lock();
    for (size_t i = 0; i < m_arrayInstances.size();)
        if (bAll || m_arrayInstances[i]->m_flagFinished)
        {
            ended.push_back(m_arrayInstances[i]);
            m_arrayInstances.erase(m_arrayInstances.begin() + (ptrdiff_t)i);
        }
        else
            ++i;
    m_csServer.Unlock();
    // Released outside the server lock: the last reference waits for the connection's thread, and
    // that thread may need the same lock to send. Waiting while holding it could block both for
    // ever.
    for (Instance *pInstance : ended)
        pInstance->Release();
}

int KGLMediaStreamingServer::Execute()
{
    try
    {
        while (!m_eventQuit.IsSignaled())
        {
            ReapInstances(false);
            if (!m_socketTCP.IsOpen())
            {
                m_eventQuit.Wait(10);
                continue;
            }
            // Wait for a peer a little at a time, so that the quit event
            // is seen.
            if ((m_socketTCP.Poll(KSystem::KSocket::pollReadable, 10) & KSystem::KSocket::pollReadable) == 0)
                continue;
            // AcceptClient returns true when the connection's reference has been taken care of,
            // and false when it is still ours to release.
            Instance *pInstance = new Instance(this);
            if (!AcceptClient(pInstance))
                pInstance->Release();
        }
    }
    catch (...)
    {
        KSystem::Trace("KGLMediaStreamingServer: the accept thread ended on an exception.\n");
    }
    return 0;
}

bool KGLMediaStreamingServer::AcceptClient(Instance *pInstance)
{
    if (m_socketTCP.Accept(&pInstance->m_socket) != 0)
        return false;
    KSystem::KString address;
    if (m_socketTCP.GetAcceptedClientIP(address) == 0)
        pInstance->m_address = TextOf(address);
    const std::string text = ToSystemCodePage(pInstance->m_address);
    if (!pInstance->m_address.empty() && IsDeniedAddress(address))
    {
        KSystem::Trace("KGLMediaStreamingServer: deny connect %s.\n", text.c_str());
        pInstance->Farewell(L"999 bye\n");
        return false;
    }
    // The lock is held from adding to starting the thread, so the connection is still the last
    // entry if the start fails and pop_back removes the right one.
    m_csServer.Lock();
    if (AddInstance(pInstance))
    {
        KSystem::Trace("KGLMediaStreamingServer: connect client %s.\n", text.c_str());
        if (pInstance->m_thread.Begin(pInstance) != 0)
        {
            // Taken from the list again, which releases it: handled.
            m_arrayInstances.pop_back();
            m_csServer.Unlock();
            pInstance->m_socket.Close();
            pInstance->m_thread.Close();
            pInstance->Release();
            return true;
        }
        m_csServer.Unlock();
        return true;
    }
    m_csServer.Unlock();
    KSystem::Trace("KGLMediaStreamingServer: too many connection %s.\n", text.c_str());
    pInstance->Farewell(L"999 bye\n");
    return false;
}

bool KGLMediaStreamingServer::AddInstance(Instance *pInstance)
{
    KSystem::KCriticalSectionLock lock(&m_csServer);
    // Connections that are winding down stay in the list but are not counted. With a limit of 1, a
    // client can thus come back while the thread of its former connection is still joining its
    // sound and video threads.
    const int nOpen = (int)std::count_if(m_arrayInstances.begin(), m_arrayInstances.end(),
                                         [](const Instance *p) { return !p->m_flagClosing; });
    if (nOpen >= m_nMaxConnection)
        return false;
    m_arrayInstances.push_back(pInstance);
    return true;
}

void KGLMediaStreamingServer::RemoveInstance(Instance *pInstance)
{
    m_csServer.Lock();
    auto it = std::find(m_arrayInstances.begin(), m_arrayInstances.end(), pInstance);
    const bool bFound = it != m_arrayInstances.end();
    if (bFound)
        m_arrayInstances.erase(it);
    m_csServer.Unlock();
    if (bFound)
        pInstance->Release();
}

bool KGLMediaStreamingServer::IsDeniedAddress(const KSystem::KString &strAddress)
{
    const std::wstring address = TextOf(strAddress);
    KSystem::KCriticalSectionLock lock(&m_csServer);
    for (const auto &entry : m_failures)
        if (entry.first == address)
            return entry.second >= 5;
    return false;
}

void KGLMediaStreamingServer::RecordLoginResult(const KSystem::KString &strAddress, bool bSuccess)
{
    const std::wstring address = TextOf(strAddress);
    KSystem::KCriticalSectionLock lock(&m_csServer);
    auto it = std::find_if(m_failures.begin(), m_failures.end(), [&](const auto &e) { return e.first == address; });
    if (bSuccess)
    {
        if (it != m_failures.end())
            m_failures.erase(it);
        return;
    }
    if (it != m_failures.end())
    {
        ++it->second;
        return;
    }
    // The list is bounded; a new address pushes out the one that was entered first, whatever its
    // count.
    if (m_failures.size() >= KGLMediaStreamingBounds::kMaxFailureEntries)
        m_failures.erase(m_failures.begin());
    m_failures.emplace_back(address, 1);
}

int KGLMediaStreamingServer::SendDatagram(const void *pData, int nLength, const uint8_t *pAddress, int nAddressLength)
{
    KSystem::KCriticalSectionLock lock(&m_csServer);
    // Polls without waiting, since callers may hold a connection's lock. 0 means the socket cannot
    // take data now, and callers that keep a queue leave the packet in it.
    if ((m_socketUDP.Poll(KSystem::KSocket::pollWritable, 0) & KSystem::KSocket::pollWritable) == 0)
        return 0;
    return m_socketUDP.SendTo(pData, nLength, reinterpret_cast<const sockaddr *>(pAddress), nAddressLength);
}

// Compares the complete address, port included, so two clients on one host are kept apart. The
// result carries a reference which the caller has to release; null means that no connection has
// registered this address.
KGLMediaStreamingServer::Instance *KGLMediaStreamingServer::FindInstanceByAddress(const uint8_t *pAddress,
                                                                                  int nAddressLength)
{
    KSystem::KCriticalSectionLock lock(&m_csServer);
    for (Instance *pInstance : m_arrayInstances)
        if (pInstance->m_udpDestination.size() == (size_t)nAddressLength &&
            std::memcmp(pInstance->m_udpDestination.data(), pAddress, (size_t)nAddressLength) == 0)
        {
            pInstance->AddRef();
            return pInstance;
        }
    return nullptr;
}

bool KGLMediaStreamingServer::VerifyDatagram(const uint8_t *pData, int nLength)
{
    const uint8_t *pBody = nullptr;
    uint32_t nBody = 0;
    return nLength >= 0 && KGLMediaStreamProtocol::ParseCommandDatagram(pData, (size_t)nLength, pBody, nBody);
}

void KGLMediaStreamingServer::OnDatagram(const uint8_t *pData, int nLength, const uint8_t *pAddress, int nAddressLength)
{
    const uint8_t *pBody = nullptr;
    uint32_t nBody = 0;
    if (nLength < 0 || !KGLMediaStreamProtocol::ParseCommandDatagram(pData, (size_t)nLength, pBody, nBody))
        return;
    std::vector<std::pair<std::wstring, std::wstring>> requests;
    if (!KGLMediaStreamProtocol::ParseCommandsDocument(pBody, nBody, requests))
        return;
    // A sender that is already registered may use all elements. From an unknown address only a
    // login counts, and its token picks the connection.
    if (Instance *pInstance = FindInstanceByAddress(pAddress, nAddressLength))
    {
        for (const auto &request : requests)
            pInstance->OnUDPElement(request.first, request.second, pAddress, nAddressLength);
        pInstance->Release();
        return;
    }
    for (const auto &request : requests)
    {
        if (request.first != L"login")
            continue;
        Instance *pFound = nullptr;
        m_csServer.Lock();
        for (Instance *pInstance : m_arrayInstances)
            if (!pInstance->m_token.empty() && pInstance->m_token == request.second)
            {
                pFound = pInstance;
                pFound->AddRef();
                break;
            }
        m_csServer.Unlock();
        if (pFound != nullptr)
        {
            pFound->OnUDPElement(request.first, request.second, pAddress, nAddressLength);
            pFound->Release();
        }
    }
}

int KGLMediaStreamingServer::ExecuteUDP()
{
    try
    {
        std::vector<uint8_t> buffer(kUDPBuffer);
        while (!m_eventQuit.IsSignaled())
        {
            if (!m_socketUDP.IsOpen())
            {
                m_eventQuit.Wait(10);
                continue;
            }
            // This wait of up to 10 ms is made without the lock, so that the sound and video
            // threads can go on sending. The poll and the receive inside the loop share one hold
            // of the lock, because the senders use the same socket.
            if ((m_socketUDP.Poll(KSystem::KSocket::pollReadable, 10) & KSystem::KSocket::pollReadable) != 0)
            {
                // Limits how much is read before the quit event is looked at again, so a steady
                // flow of datagrams cannot keep Stop waiting.
                for (int nRound = 0; nRound < 256; ++nRound)
                {
                    uint8_t address[kMaxAddress];
                    int nAddress = sizeof(address);
                    m_csServer.Lock();
                    const bool bReadable =
                        (m_socketUDP.Poll(KSystem::KSocket::pollReadable, 0) & KSystem::KSocket::pollReadable) != 0;
                    const int n = bReadable ? m_socketUDP.ReceiveFrom(buffer.data(), kUDPBuffer,
                                                                      reinterpret_cast<sockaddr *>(address), &nAddress)
                                            : -1;
                    m_csServer.Unlock();
                    if (!bReadable)
                        break;
                    if (n > 0)
                        OnDatagram(buffer.data(), n, address, nAddress);
                }
            }
            m_eventQuit.Wait(1);
        }
    }
    catch (...)
    {
        KSystem::Trace("KGLMediaStreamingServer: the datagram thread ended on an exception.\n");
    }
    return 0;
}

} // namespace KovaraGL
