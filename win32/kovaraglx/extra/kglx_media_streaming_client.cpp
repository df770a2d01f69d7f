/*
 * Receives a remote picture, sound and cursor stream and passes the decoded results to a listener.
 * Connect logs in over TCP, registers a UDP socket and starts one receiver thread and a group of
 * decoder threads; Disconnect stops them before it closes the sockets. The receiver decodes sound
 * and cursor packets itself and queues video packets by frame number, and the decoders draw these
 * into one shared picture. m_csClient guards the queues and the frame state. Where it is held
 * together with the global mutex, the global mutex is taken first.
 */
#include "win32/kovaraglx/extra/kglx_media_streaming_client.h"

#include "base/nsl_win32.h"
#include "codec/kgl_bit_stream.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaraglx/extra/kglx_stream_buffers.h"
#include "win32/kovara/ksys_platform.h"

#include <algorithm>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLMediaStreamingClient, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLMediaStreamingClient::Listener, NSLObject)

namespace KovaraGL {

namespace {

// The 16-bit length field of UDP keeps a datagram below this size, so a receive does not cut one
// short.
constexpr int kReceiveBuffer = 65536;
// Acknowledgements the socket refused, kept for the receiver to resend.
constexpr size_t kMaxOutgoing = 256;

} // namespace

// The empty defaults let a listener override just the events it needs.
KGLMediaStreamingClient::Listener::~Listener() {}
void KGLMediaStreamingClient::Listener::OnSoundFormat(const KGLSoundFormat &) {}
void KGLMediaStreamingClient::Listener::OnSoundData(const void *, uint32_t, bool) {}
void KGLMediaStreamingClient::Listener::OnVideoFrame(KGLImage &) {}
void KGLMediaStreamingClient::Listener::OnCursor(const CursorInfo &, KGLImage *) {}
void KGLMediaStreamingClient::Listener::OnDisconnect() {}

// One decoder thread, running from construction until Stop. It holds a plain pointer to the
// client, which must outlive it; Disconnect ensures this by deleting the decoders first.
class KGLMediaStreamingClient::VideoDecoderThread : public KSystem::KProcedure
{
public:
    VideoDecoderThread(KGLMediaStreamingClient *pClient, bool bPrimary)
        : m_pClient(pClient), m_flagPrimary(bPrimary), m_flagStop(false)
    {
        // The new thread may enter Execute before this assignment happens. That is harmless
        // because RunDecoder reads just the two flags set in the initialiser list.
        m_flagStarted = m_thread.Begin(this) == 0;
    }
    ~VideoDecoderThread() override
    {
        Stop();
        m_thread.Close();
    }
    void Stop()
    {
        // The flag has to be set before the wait, as RunDecoder leaves its loop on nothing else. A
        // second call finds m_flagStarted false and returns without waiting, so the destructor can
        // call Stop again.
        m_flagStop = true;
        if (m_flagStarted)
            m_thread.Wait(-1);
        m_flagStarted = false;
    }
    int Execute() override
    {
        try
        {
            m_pClient->RunDecoder(this);
        }
        catch (...)
        {
            KSystem::Trace("KGLMediaStreamingClient: a decoder thread ended on an exception.\n");
        }
        return 0;
    }

    KGLMediaStreamingClient *m_pClient;
    // The primary decoder may take a packet of any frame; the others help with the current frame
    // only.
    bool m_flagPrimary;
    volatile bool m_flagStop;
    bool m_flagStarted;
    KSystem::KThread m_thread;
};

KGLMediaStreamingClient::KGLMediaStreamingClient()
    : m_nLocalUDPPort(-1), m_flagLoggedIn(false), m_flagRegistered(false), m_flagThreads(false),
      m_flagSoundReady(false), m_flagSoundResync(false), m_flagFirstSound(false), m_nLastSound(0), m_nDecodedSound(0),
      m_nVideoBytes(0), m_nFrameNumber(0), m_flagLastRefresh(false), m_flagFrameComplete(false), m_nPictureWidth(0),
      m_nPictureHeight(0), m_nRefreshBytes(0), m_nRefreshDuration(0), m_flagRequest(false), m_nWorking(0),
      m_nLastCursor(0), m_pListener(nullptr)
{
    // Done before any decoder thread exists.
    EnsureStreamingTransformTables();
    m_eventStop.Create(false);
    m_eventIdle.Create(true);
    m_eventVideo.Create(false);
}

KGLMediaStreamingClient::~KGLMediaStreamingClient()
{
    // The threads use the client's members, so they must have ended before those are destroyed.
    Disconnect();
}

// Lines ------------------------------------------------------------------------------

void KGLMediaStreamingClient::WriteLine(const std::wstring &line)
{
    // An encoding that comes out empty sends nothing, and a failed send is not reported; callers
    // that need an answer notice it through ReadReply.
    const KGLStreamBytes bytes = KGLMediaStreamProtocol::EncodeLine(line);
    if (!bytes.empty())
        m_socketTCP.Send(bytes.data(), (int)bytes.size());
}

// Collects pieces until a newline arrives, so a line longer than the local buffer is joined over
// several turns. The waiting time counts from the call and is not restarted by a partial line.
int KGLMediaStreamingClient::ReadLine(std::wstring &line)
{
    std::string collected;
    KSystem::KPerformanceTimer timer;
    for (;;)
    {
        char buffer[256];
        const int n = m_socketTCP.ReceiveLine(buffer, sizeof(buffer));
        if (n > 0)
        {
            collected.append(buffer, (size_t)n);
            if (collected.back() == '\n')
            {
                line = KGLMediaStreamProtocol::DecodeLine(collected.data(), collected.size());
                return resultSuccess;
            }
            continue;
        }
        // A closed connection counts as the end only when no received bytes are left, so a last
        // reply sent just before closing is still read.
        if (m_socketTCP.WaitClosed(0) == 0 && m_socketTCP.GetReceivedLength() == 0)
            return resultClosed;
        if (timer.GetTime() > m_limits.nReplyWait)
            return resultNoAnswer;
        m_socketTCP.WaitReceived(100);
    }
}

// Turns one reply line into a result code. A closed connection is reported as resultNoAnswer like
// a timeout, and pText is written only if the line could be parsed, though also for a failure
// status.
int KGLMediaStreamingClient::ReadReply(std::wstring *pText)
{
    std::wstring line;
    if (ReadLine(line) != resultSuccess)
        return resultNoAnswer;
    int status = 0;
    std::wstring text;
    if (!KGLMediaStreamProtocol::ParseReply(line, status, text))
        return resultUnexpected;
    if (pText != nullptr)
        *pText = text;
    return status == streamReplySuccess   ? resultSuccess
           : status == streamReplyFailure ? resultFailure
                                          : resultUnexpected;
}

// Each command reads exactly one reply, and replies carry no link to their command here. Two
// threads must therefore not issue commands at once, or they could take each other's answers.
int KGLMediaStreamingClient::Command(const std::wstring &line)
{
    if (!m_flagLoggedIn)
        return resultFailure;
    WriteLine(line);
    return ReadReply();
}

// Connection -----------------------------------------------------------------------

void KGLMediaStreamingClient::CloseSockets()
{
    m_socketUDP.Close();
    m_socketTCP.Close();
    m_flagRegistered = false;
    m_flagLoggedIn = false;
}

// Works in three stages: the TCP greeting and password exchange, the UDP registration, then the
// threads. A failure at any stage closes what was opened, so the object can be connected again.
int KGLMediaStreamingClient::Connect(const wchar_t *pwszHost, const wchar_t *pwszPassword, int nTCPPort, int nUDPPort)
{
    Disconnect();
    if (m_socketTCP.Create(0, KSystem::KSocket::kindStream, nullptr) != 0 ||
        m_socketTCP.Connect(pwszHost, nTCPPort) != 0)
    {
        m_socketTCP.Close();
        return resultFailure;
    }
    std::wstring text;
    int result = ReadReply(&text);
    std::wstring token;
    std::vector<uint8_t> challenge;
    // The greeting supplies two values: the challenge goes into the login response, and the token
    // goes into the UDP login document further down.
    if (result == resultSuccess && !KGLMediaStreamProtocol::ParseGreetingText(text, token, challenge))
        result = resultFailure;
    if (result != resultSuccess)
    {
        CloseSockets();
        return result;
    }
    // The line carries a response computed from the password and the challenge, not the password
    // itself. A null password counts as an empty one.
    WriteLine(L"pass " + KGLMediaStreamProtocol::ComputeLoginResponse(pwszPassword != nullptr ? pwszPassword : L"",
                                                                      challenge.data(), (uint32_t)challenge.size()));
    result = ReadReply();
    if (result != resultSuccess)
    {
        CloseSockets();
        return result;
    }
    m_flagLoggedIn = true;

    // A non-negative m_nLocalUDPPort overrides the local port; otherwise the local side uses the
    // same number as the server's port.
    const int nLocal = m_nLocalUDPPort >= 0 ? m_nLocalUDPPort : nUDPPort;
    if (m_socketUDP.Create(nLocal, KSystem::KSocket::kindDatagram, nullptr) != 0 ||
        m_socketUDP.Connect(pwszHost, nUDPPort) != 0)
    {
        Disconnect();
        return resultFailure;
    }
    const KGLStreamBytes document = KGLMediaStreamProtocol::BuildLoginDocument(token.c_str());
    const KGLStreamBytes datagram =
        KGLMediaStreamProtocol::BuildCommandDatagram(document.data(), (uint32_t)document.size());
    std::vector<uint8_t> buffer(kReceiveBuffer);
    KSystem::KPerformanceTimer timer;
    bool bRegistered = false;
    if (m_socketUDP.Send(datagram.data(), (int)datagram.size()) == 0)
    {
        Disconnect();
        return resultFailure;
    }
    // UDP may lose datagrams, so the login datagram is sent again on each round without an answer.
    // Any server datagram that parses proves the registration; its contents are dropped.
    while (!bRegistered)
    {
        if ((m_socketUDP.Poll(KSystem::KSocket::pollReadable, 10) & KSystem::KSocket::pollReadable) != 0)
        {
            const int n = m_socketUDP.Receive(buffer.data(), kReceiveBuffer);
            StreamDatagramView view;
            if (n > 0 && KGLMediaStreamProtocol::ParseServerDatagram(buffer.data(), (size_t)n, view))
            {
                bRegistered = true;
                break;
            }
        }
        if (timer.GetTime() > m_limits.nReplyWait - 1)
        {
            Disconnect();
            return resultNoAnswer;
        }
        if (m_socketUDP.Send(datagram.data(), (int)datagram.size()) == 0)
        {
            Disconnect();
            return resultFailure;
        }
    }
    m_flagRegistered = true;

    // The receiver thread reads this state, so it is reset before Begin. Old sequence numbers
    // would make a new stream look late and be dropped.
    m_nLastSound = 0;
    m_nFrameNumber = 0;
    m_nLastCursor = 0;
    m_nRefreshBytes = 0;
    m_flagRequest = false;
    m_nWorking = 0;
    m_eventIdle.SetSignal();
    m_eventVideo.ResetSignal();
    m_csClient.Lock();
    m_pendingVideo.clear();
    m_outgoing.clear();
    m_csClient.Unlock();
    m_eventStop.ResetSignal();
    m_threadReceiver.Close();
    if (m_threadReceiver.Begin(this) != 0)
    {
        m_threadReceiver.Close();
        Disconnect();
        return resultFailure;
    }
    // Set only once the receiver runs: Disconnect uses it to decide whether there is a thread to
    // wait for.
    m_flagThreads = true;
    // With more than two processors one is left without a decoder: 8 give 7 decoders, 2 give 2,
    // and 1 or a reported 0 give 1.
    uint32_t nCount = KSystem::GetLogicalProcessorCount();
    if (nCount > 2)
        --nCount;
    if (nCount == 0)
        nCount = 1;
    // Exactly one decoder, the first, is primary. RunDecoder relies on this so that a single
    // thread opens each new frame.
    for (uint32_t i = 0; i < nCount; ++i)
        m_arrayDecoders.push_back(new VideoDecoderThread(this, i == 0));
    return resultSuccess;
}

// May be called at any time, also when nothing is connected, but not from a listener callback:
// those run on the receiver or decoder threads, which this method waits for. The caller must not
// hold the global mutex either, since a decoder may need it to finish.
int KGLMediaStreamingClient::Disconnect()
{
    // All flags are raised before the first wait, so the decoders wind down together and not one
    // after another.
    for (VideoDecoderThread *pThread : m_arrayDecoders)
        pThread->m_flagStop = true;
    for (VideoDecoderThread *pThread : m_arrayDecoders)
        pThread->Stop();
    if (m_flagThreads)
    {
        m_eventStop.SetSignal();
        m_threadReceiver.Wait(-1);
        m_eventIdle.ResetSignal();
        m_eventVideo.ResetSignal();
        m_eventStop.ResetSignal();
        m_threadReceiver.Close();
        m_flagThreads = false;
    }
    for (VideoDecoderThread *pThread : m_arrayDecoders)
        delete pThread;
    m_arrayDecoders.clear();
    // The sockets go last because the receiver reads both and the decoders send over TCP.
    CloseSockets();
    m_csClient.Lock();
    m_pendingVideo.clear();
    m_outgoing.clear();
    m_csClient.Unlock();
    return resultSuccess;
}

// Commands -------------------------------------------------------------------------

int KGLMediaStreamingClient::BeginSound(int nRate, int nBlock, int nFrequency, int nChannels)
{
    if (!m_flagLoggedIn)
        return resultFailure;
    // Reset before the command goes out, since sound may arrive over UDP before the TCP reply is
    // read. With m_nLastSound at 0, packets are accepted from number 1 on.
    m_csClient.Lock();
    m_nLastSound = 0;
    m_flagFirstSound = true;
    m_csClient.Unlock();
    return Command(KGLStreamCommands::BeginSoundLine(nFrequency, nChannels, nRate, nBlock));
}

int KGLMediaStreamingClient::EndSound()
{
    return Command(L"end_sound\n");
}

int KGLMediaStreamingClient::BeginVideo()
{
    if (!m_flagLoggedIn)
        return resultFailure;
    // DecodeVideoPacket drops frames below m_nFrameNumber, so a stream that starts counting again
    // needs it back at 0 before its first packet arrives.
    m_csClient.Lock();
    m_nFrameNumber = 0;
    m_nLastCursor = 0;
    m_csClient.Unlock();
    return Command(L"begin_video\n");
}

int KGLMediaStreamingClient::EndVideo()
{
    return Command(L"end_video\n");
}

int KGLMediaStreamingClient::UpdateVideoDCT(int nIndex, const int32_t table[64])
{
    const int result = Command(KGLStreamCommands::QuantTableLines(nIndex, table));
    // The local table changes only after the server has accepted the new one; after a refusal both
    // keep working with the old table.
    if (result == resultSuccess)
    {
        m_csClient.Lock();
        m_video.SetTable(nIndex, table, 64);
        m_csClient.Unlock();
    }
    return result;
}

int KGLMediaStreamingClient::UpdateVideoParam(int nRefresh, int nFrame, int nLimDiff, int nLimI, int nThresholdI)
{
    return Command(KGLStreamCommands::VideoParamLine(nRefresh, nFrame, nLimDiff, nLimI, nThresholdI));
}

int KGLMediaStreamingClient::SetVideoScale(int nScale)
{
    return Command(L"video_scale scale=" + std::to_wstring(nScale) + L"\n");
}

// After the success reply the server sends one entry per line and ends with an empty line. If
// reading fails midway, the entries received so far stay in arrayList.
int KGLMediaStreamingClient::QueryWindowList(KSystem::KObjectArray<KSystem::KString> &arrayList)
{
    const int result = Command(L"query_window_list\n");
    if (result != resultSuccess)
        return result;
    for (;;)
    {
        std::wstring line;
        const int read = ReadLine(line);
        if (read != resultSuccess)
            return read;
        // Strips the line ending and trailing blanks, so a line with nothing but a line break
        // becomes empty and ends the list.
        while (!line.empty() && line.back() <= L' ')
            line.pop_back();
        if (line.empty())
            return resultSuccess;
        arrayList.Add(new KSystem::KString(line.c_str()));
    }
}

int KGLMediaStreamingClient::SelectWindow(int nIndex)
{
    return Command(L"select_window index=" + std::to_wstring(nIndex) + L"\n");
}

void KGLMediaStreamingClient::SendMousePosition(int x, int y, bool bRelative)
{
    // A relative move by 0, 0 changes nothing and is not sent, while the absolute position 0, 0 is
    // a real corner and is. As with keys and mouse events, no reply is awaited, so input does not
    // block on the server.
    if (!m_flagLoggedIn || (bRelative && x == 0 && y == 0))
        return;
    WriteLine((bRelative ? L"mouse_move x=" : L"mouse_pos x=") + std::to_wstring(x) + L" y=" + std::to_wstring(y) +
              L"\n");
}

void KGLMediaStreamingClient::SendKey(int64_t nCode, bool bReleased)
{
    if (m_flagLoggedIn)
        WriteLine((bReleased ? L"key_release code=" : L"key_press code=") + std::to_wstring(nCode) + L"\n");
}

void KGLMediaStreamingClient::SendMouseEvent(int nCode, int nDelta)
{
    if (m_flagLoggedIn)
        WriteLine(L"mouse_event code=" + std::to_wstring(nCode) + L" delta=" + std::to_wstring(nDelta) + L"\n");
}

uint32_t KGLMediaStreamingClient::GetSendQueueSize()
{
    return m_socketTCP.GetSendingSize();
}

uint64_t KGLMediaStreamingClient::GetReceivedVideoBytes()
{
    // The receiver thread raises this 64-bit counter; without the lock a 32-bit build could read
    // one half from before the change and one from after.
    KSystem::KCriticalSectionLock lock(&m_csClient);
    return m_nVideoBytes;
}

size_t KGLMediaStreamingClient::GetPendingVideoCount()
{
    KSystem::KCriticalSectionLock lock(&m_csClient);
    return m_pendingVideo.size();
}

// Receiver --------------------------------------------------------------------------

void KGLMediaStreamingClient::SendDatagram(const KGLStreamBytes &datagram)
{
    // A result of 0 means the socket did not take the datagram. It is then queued for Execute, and
    // a full queue gives up its oldest entry.
    if (m_socketUDP.Send(datagram.data(), (int)datagram.size()) != 0)
        return;
    m_csClient.Lock();
    if (m_outgoing.size() >= kMaxOutgoing)
        m_outgoing.pop_front();
    m_outgoing.push_back(datagram);
    m_csClient.Unlock();
}

// The receiver thread. Each round drains the waiting datagrams, checks the TCP connection and the
// stop event, and then retries the queued acknowledgements.
int KGLMediaStreamingClient::Execute()
{
    try
    {
        std::vector<uint8_t> buffer(kReceiveBuffer);
        for (;;)
        {
            bool bReceived = false;
            // The first poll of a round may wait briefly; after a datagram has arrived the next
            // polls return at once, so the loop empties the socket without delay.
            while ((m_socketUDP.Poll(KSystem::KSocket::pollReadable, bReceived ? 0 : 1) &
                    KSystem::KSocket::pollReadable) != 0)
            {
                const int n = m_socketUDP.Receive(buffer.data(), kReceiveBuffer);
                if (n <= 0)
                    break;
                bReceived = true;
                StreamDatagramView view;
                if (!KGLMediaStreamProtocol::ParseServerDatagram(buffer.data(), (size_t)n, view))
                    continue;
                if (view.header.type == streamPacketSound)
                    OnSoundPacket(view);
                else if (view.header.type == streamPacketVideo)
                    OnVideoPacket(view, buffer.data(), n);
                else if (view.header.type == streamPacketCursor)
                    OnCursorPacket(view);
                // Checked inside the loop as well, so that a steady stream of datagrams cannot
                // hold up Disconnect.
                if (m_eventStop.IsSignaled())
                    break;
            }
            // A closed TCP connection ends the receiver even if datagrams still come in. The
            // decoders and the sockets remain until Disconnect is called from another thread.
            if (m_socketTCP.WaitClosed(bReceived ? 0 : 1) == 0)
            {
                if (m_pListener != nullptr)
                    m_pListener->OnDisconnect();
                break;
            }
            if (m_eventStop.IsSignaled())
                break;
            m_csClient.Lock();
            // Sends from the front and stops at the first refusal, which keeps the order and
            // leaves the rest for the next round.
            while (!m_outgoing.empty() &&
                   m_socketUDP.Send(m_outgoing.front().data(), (int)m_outgoing.front().size()) != 0)
                m_outgoing.pop_front();
            m_csClient.Unlock();
        }
    }
    catch (...)
    {
        KSystem::Trace("KGLMediaStreamingClient: the receiver thread ended on an exception.\n");
    }
    return 0;
}

// Sound --------------------------------------------------------------------------------

bool KGLMediaStreamingClient::DecodeSound(const StreamSoundPacketView &packet, uint64_t nNumber)
{
    const uint32_t nFrames = packet.header.sampleCount;
    // Samples take one byte for lossless 8-bit sound and two otherwise. Two channels with 1024
    // frames of 16 bits give 2 * 2 * 1024 = 4096 bytes.
    const uint32_t nSampleBytes = m_soundInfo.bitsPerSample == 8 && m_soundInfo.IsLossless() ? 1 : 2;
    std::vector<uint8_t> output((size_t)nSampleBytes * m_soundInfo.channelCount * nFrames);
    KGLStreamByteInput input(packet.coded, packet.codedLength);
    Qorda::KGLDecodeBitStream bits(4096);
    if (!bits.IsValid())
        return false;
    bits.AttachInputStream(&input);
    const int result = m_decoder.DecodeSound(&bits, packet.header, output.data());
    bits.AttachInputStream(nullptr);
    if (result != 0)
        return false;
    // m_nLastSound still holds the previous packet's number here, because OnSoundPacket updates it
    // after this call. After 7, packet 8 is continuous and a lead packet 15 is reported as a gap.
    const bool bDiscontinuity = m_flagFirstSound || nNumber != m_nLastSound + 1;
    ++m_nDecodedSound;
    if (m_pListener != nullptr)
        m_pListener->OnSoundData(output.data(), (uint32_t)output.size(), bDiscontinuity);
    return true;
}

void KGLMediaStreamingClient::OnSoundPacket(const StreamDatagramView &view)
{
    const uint64_t nNumber = view.header.sequence;
    // The acknowledgement goes out before any check, so repeated and unusable packets are
    // acknowledged too.
    const KGLStreamBytes document = KGLMediaStreamProtocol::BuildSentSoundDocument(nNumber);
    SendDatagram(KGLMediaStreamProtocol::BuildCommandDatagram(document.data(), (uint32_t)document.size()));

    // A repeated or late packet is not decoded, and packets after it are ignored until the next
    // lead packet.
    if (nNumber <= m_nLastSound)
    {
        m_flagSoundResync = true;
        return;
    }
    StreamSoundPacketView packet;
    if (!KGLMediaStreamProtocol::ParseSoundPayload(view.payload, view.payloadLength, packet))
        return;
    bool bDecode = false;
    if (!packet.header.IsLead())
    {
        // A packet that is not a lead builds on the decoder state left by the one before it, so it
        // is usable only in an unbroken run.
        if (!m_flagSoundReady || m_flagSoundResync)
            return;
        // If 9 follows 7, it is dropped and m_nLastSound stays 7; decoding resumes with the next
        // lead packet, whatever its number.
        if (nNumber != m_nLastSound + 1)
        {
            m_flagSoundResync = true;
            return;
        }
        bDecode = true;
    }
    else
    {
        const QMASoundInfo &info = packet.info;
        // The decoder is initialised again, and the listener told the format, only when one of
        // these values differs or no format is in force yet.
        const bool bSame = m_flagSoundReady && info.transformation == m_soundInfo.transformation &&
                           info.architecture == m_soundInfo.architecture &&
                           info.channelCount == m_soundInfo.channelCount && info.sampleRate == m_soundInfo.sampleRate &&
                           info.subbandDegree == m_soundInfo.subbandDegree &&
                           info.bitsPerSample == m_soundInfo.bitsPerSample;
        if (!bSame)
        {
            if (m_decoder.Initialize(info) != 0)
            {
                // Without a working decoder, later packets are skipped until a lead packet
                // initialises it successfully.
                m_flagSoundReady = false;
                return;
            }
            m_flagSoundReady = true;
            m_soundInfo = info;
            if (m_pListener != nullptr)
            {
                KGLSoundFormat format;
                format.format = 0;
                format.frequency = info.sampleRate;
                format.channels = info.channelCount;
                format.bitsPerSample = info.bitsPerSample;
                m_pListener->OnSoundFormat(format);
            }
        }
        // A lead packet restarts the stream's models: it ends any
        // resynchronisation.
        m_flagSoundResync = false;
        bDecode = true;
    }
    if (bDecode)
        DecodeSound(packet, nNumber);
    m_nLastSound = nNumber;
    m_flagFirstSound = false;
}

// Video -------------------------------------------------------------------------------

void KGLMediaStreamingClient::OnVideoPacket(const StreamDatagramView &view, const uint8_t *pDatagram, int nLength)
{
    // Only packets the parser accepts (a bounded picture, a known
    // quantiser shift) reach the decoders.
    StreamVideoPacketView packet;
    if (!KGLMediaStreamProtocol::ParseVideoPayload(view.payload, view.payloadLength, packet))
        return;
    // Keeps the whole datagram, header included: the receive buffer is reused for the next one,
    // and the decoder thread parses the packet again from its start.
    KGLStreamBytes copy(pDatagram, pDatagram + nLength);
    const uint64_t nFrame = view.header.sequence;
    auto frameOf = [](const KGLStreamBytes &p) {
        StreamPacketHeader header;
        header.Read(p.data());
        return header.sequence;
    };
    // Reads the frame information right behind the packet header. Queued packets have passed the
    // parser, so both are present. A difference flag of 0 marks a refresh, which does not build on
    // the previous picture.
    auto isRefresh = [](const KGLStreamBytes &p) {
        VideoFrameInfo info;
        info.Read(p.data() + StreamPacketHeader::kSize);
        return info.differenceFlag == 0;
    };
    KSystem::KCriticalSectionLock lock(&m_csClient);
    m_nVideoBytes += (uint64_t)nLength;
    if (packet.info.differenceFlag == 0 && !m_pendingVideo.empty())
    {
        // A newer refresh makes queued difference frames pointless. With 5 (a refresh), 6 and 7
        // waiting, the first packet of refresh 8 removes 6 and 7 but leaves 5 to be shown. If the
        // front is not a refresh, nFirst is 0.
        const uint64_t nFirst = isRefresh(m_pendingVideo.front()) ? frameOf(m_pendingVideo.front()) : 0;
        if (nFrame > nFirst)
            m_pendingVideo.erase(std::remove_if(m_pendingVideo.begin(), m_pendingVideo.end(),
                                                [&](const KGLStreamBytes &p) {
                                                    const uint64_t n = frameOf(p);
                                                    return n != nFirst && n != nFrame;
                                                }),
                                 m_pendingVideo.end());
    }
    // Keeps the queue sorted by frame number, with packets of one frame in order of arrival. The
    // search starts at the back, where a packet arriving in order belongs: into 4, 5, 7 another 5
    // goes before the 7.
    auto it = m_pendingVideo.end();
    while (it != m_pendingVideo.begin() && frameOf(*(it - 1)) > nFrame)
        --it;
    m_pendingVideo.insert(it, std::move(copy));
    // A server that sends faster than the decoders keep up would grow the
    // list without end: beyond the cap the oldest frame's packets go.
    while (m_pendingVideo.size() > KGLMediaStreamingBounds::kMaxPendingVideoPackets)
    {
        const uint64_t nOldest = frameOf(m_pendingVideo.front());
        // As the queue is sorted, equal ends mean that it holds a single frame. Then one packet is
        // dropped at a time, since removing the whole frame would empty the queue.
        if (nOldest == frameOf(m_pendingVideo.back()))
        {
            m_pendingVideo.pop_front();
            continue;
        }
        while (frameOf(m_pendingVideo.front()) == nOldest)
            m_pendingVideo.pop_front();
    }
    m_eventVideo.SetSignal();
}

// Body of the decoder threads. The primary one takes whatever is at the front and so moves on to a
// new frame; the others join once m_nFrameNumber has reached that frame.
void KGLMediaStreamingClient::RunDecoder(VideoDecoderThread *pThread)
{
    while (!pThread->m_flagStop)
    {
        // The limited wait lets the thread notice m_flagStop even when no video arrives.
        m_eventVideo.Wait(10);
        KGLStreamBytes packet;
        m_csClient.Lock();
        if (!pThread->m_flagPrimary && !m_pendingVideo.empty())
        {
            StreamPacketHeader header;
            header.Read(m_pendingVideo.front().data());
            if (header.sequence != m_nFrameNumber)
            {
                // The event stays signalled while packets are queued, so without the short sleep
                // this thread would spin until the primary decoder has opened the frame.
                m_csClient.Unlock();
                ::Sleep(1);
                continue;
            }
        }
        if (!m_pendingVideo.empty())
        {
            // Swapping takes the bytes over without copying them while the lock is held.
            packet.swap(m_pendingVideo.front());
            m_pendingVideo.pop_front();
        }
        // Reset under the same lock that OnVideoPacket holds while it queues and signals, so a
        // packet arriving now cannot lose its signal.
        if (m_pendingVideo.empty())
            m_eventVideo.ResetSignal();
        m_csClient.Unlock();
        if (!packet.empty())
            DecodeVideoPacket(packet);
    }
}

// Call with the global mutex and the client lock both held; both are held again on return, with no
// decoder drawing. They are released while waiting because a working decoder needs the client lock
// to report that it is done. Shared state may have changed in between, so callers must check it
// again.
void KGLMediaStreamingClient::WaitIdle(KSystem::KCriticalSection &lock)
{
    while (m_nWorking != 0)
    {
        lock.Unlock();
        KSystem::UnlockGlobalMutex();
        m_eventIdle.Wait(10);
        KSystem::LockGlobalMutex(-1);
        lock.Lock();
    }
}

void KGLMediaStreamingClient::DecodeVideoPacket(const KGLStreamBytes &bytes)
{
    StreamDatagramView view;
    StreamVideoPacketView packet;
    if (!KGLMediaStreamProtocol::ParseServerDatagram(bytes.data(), bytes.size(), view) ||
        !KGLMediaStreamProtocol::ParseVideoPayload(view.payload, view.payloadLength, packet))
        return;
    const uint64_t nFrame = view.header.sequence;
    const bool bRefresh = packet.info.differenceFlag == 0;
    KSystem::LockGlobalMutex(-1);
    m_csClient.Lock();
    // The frame has been overtaken by a newer one, and drawing its blocks now would put old
    // content over new.
    if (nFrame < m_nFrameNumber)
    {
        m_csClient.Unlock();
        KSystem::UnlockGlobalMutex();
        return;
    }
    const bool bNewFrame = nFrame != m_nFrameNumber;
    const int32_t width = (int32_t)packet.info.width, height = (int32_t)packet.info.height;
    const uint32_t nBlocks = packet.info.GetBlockCount();
    if (width != m_nPictureWidth || height != m_nPictureHeight)
    {
        // Other decoders may still be writing into the picture's present buffer, so they must
        // finish before it is replaced.
        WaitIdle(m_csClient);
        if (m_picture.CreateImage(width, height, formatRGB, 32, 0, 1, 0) != 0)
        {
            // The zero size makes the next packet differ again and so retries the creation.
            m_nPictureWidth = m_nPictureHeight = 0;
            m_csClient.Unlock();
            KSystem::UnlockGlobalMutex();
            return;
        }
        m_nPictureWidth = width;
        m_nPictureHeight = height;
        m_counters.assign(nBlocks, 64);
        // One bit per block, rounded up to whole bytes: 100 blocks need (100 + 7) / 8 = 13 bytes.
        m_requestBitmap.assign((nBlocks + 7) / 8, 0);
        if (bRefresh && bNewFrame)
            m_timerFrame.SetTime(0);
    }
    else if (bRefresh && bNewFrame)
    {
        // The timer restarts with a refresh frame's first packet, so that m_nRefreshDuration
        // covers the arrival of the whole frame.
        std::fill(m_counters.begin(), m_counters.end(), 64);
        m_timerFrame.SetTime(0);
    }
    // Counted before the locks are released; from here on WaitIdle keeps other threads from
    // replacing the picture or handing it to the listener.
    ++m_nWorking;
    m_eventIdle.ResetSignal();
    m_csClient.Unlock();
    KGLImageInfo info;
    uint8_t *pPixels = m_picture.LockBuffer(&info, lockWrite, nullptr);
    KSystem::UnlockGlobalMutex();

    if (pPixels != nullptr)
    {
        // Runs outside both locks, so several decoders can draw blocks of the same frame at once.
        m_video.DecodePacket(packet, pPixels, info.pitchLine, m_counters.data());
        m_picture.UnlockBuffer(lockWrite);
    }

    m_csClient.Lock();
    if (!bRefresh)
    {
        // The first packet of a difference frame rebuilds the request bitmap from the block
        // counters; later packets of that frame leave it alone.
        if (bNewFrame)
        {
            std::fill(m_requestBitmap.begin(), m_requestBitmap.end(), 0);
            m_flagRequest = false;
            for (uint32_t i = 0; i < m_counters.size(); ++i)
                if (m_counters[i] > 11)
                {
                    // The highest bit stands for the lowest block: block 10 is byte 10 >> 3 = 1,
                    // bit 0x80 >> 2 = 0x20.
                    m_requestBitmap[i >> 3] |= (uint8_t)(0x80 >> (i & 7));
                    m_flagRequest = true;
                }
        }
        // Right after a refresh the request is sent at once. Otherwise it waits while the TCP
        // queue is over 999, so that requests do not pile up; m_flagRequest stays set and the next
        // packet tries again.
        if (m_flagRequest && (m_flagLastRefresh || GetSendQueueSize() <= 999))
        {
            SendFrameRate();
            m_flagRequest = false;
        }
        m_flagLastRefresh = false;
    }
    else
    {
        // The first packet starts the sum and later ones add to it: 1200, 1200 and 300 bytes are
        // reported as 2700.
        if (bNewFrame)
            m_nRefreshBytes = (int32_t)view.payloadLength;
        else
            m_nRefreshBytes += (int32_t)view.payloadLength;
        m_nRefreshDuration = (int32_t)m_timerFrame.GetTime();
        m_flagLastRefresh = true;
    }
    // The picture is due when a packet covers the last block, for example blocks 280 to 299 of
    // 300, or when a new frame begins, so a lost final packet does not hold it back for good. The
    // 64-bit sum cannot wrap.
    if (m_pListener != nullptr &&
        (bNewFrame || (uint64_t)packet.info.firstBlock + packet.info.blockCount >= (uint64_t)nBlocks))
        m_flagFrameComplete = true;
    if (--m_nWorking == 0)
        m_eventIdle.SetSignal();
    m_nFrameNumber = nFrame;
    const bool bComplete = m_flagFrameComplete;
    m_csClient.Unlock();

    if (bComplete)
    {
        // The client lock was released first because the global mutex has to be taken before it;
        // the opposite order could deadlock with another decoder.
        KSystem::LockGlobalMutex(-1);
        m_csClient.Lock();
        WaitIdle(m_csClient);
        // Several decoders may have seen the flag set. The first to get here delivers the picture
        // and clears it, and the others find nothing to do. The listener runs on a decoder thread
        // with both locks held, so it should return quickly.
        if (m_flagFrameComplete && m_pListener != nullptr)
            m_pListener->OnVideoFrame(m_picture);
        m_flagFrameComplete = false;
        m_csClient.Unlock();
        KSystem::UnlockGlobalMutex();
    }
}

// Reports the size and duration of the latest refresh, with the block request behind it if one is
// pending. The caller holds the client lock, which protects the bitmap and the counters.
void KGLMediaStreamingClient::SendFrameRate()
{
    if (m_nRefreshBytes == 0)
        return;
    // The line states the bitmap's length in bytes, since raw bytes without a terminator follow
    // it; 0 announces that none do.
    const uint32_t nRequest = m_flagRequest ? (uint32_t)m_requestBitmap.size() : 0;
    KGLStreamBytes bytes = KGLMediaStreamProtocol::EncodeLine(
        KGLStreamCommands::FrameRateLine((uint32_t)m_nRefreshBytes, (uint32_t)m_nRefreshDuration, nRequest));
    if (nRequest != 0)
        bytes.insert(bytes.end(), m_requestBitmap.begin(), m_requestBitmap.end());
    // One send keeps the bitmap right behind its line.
    m_socketTCP.Send(bytes.data(), (int)bytes.size());
}

// Cursor --------------------------------------------------------------------------------

void KGLMediaStreamingClient::OnCursorPacket(const StreamDatagramView &view)
{
    StreamCursorPacketView packet;
    if (!KGLMediaStreamProtocol::ParseCursorPayload(view.payload, view.payloadLength, packet))
        return;
    // Only lower numbers are dropped; a packet with the same number as the last is processed
    // again.
    if (view.header.sequence < m_nLastCursor)
        return;
    m_nLastCursor = view.header.sequence;
    // Held until the listener returns, so the cursor image does not change while it is being used.
    KSystem::LockGlobalMutex(-1);
    // Stays null if the packet has no shape or the image cannot be locked; the listener still gets
    // the cursor information.
    KGLImage *pImage = nullptr;
    if (packet.shape != nullptr && packet.info.width > 0 && packet.info.height > 0)
    {
        const int32_t width = packet.info.width, height = packet.info.height;
        if (m_cursor.GetWidth() != width || m_cursor.GetHeight() != height)
            m_cursor.CreateImage(width, height, formatARGB, 32, 0, 1, 0);
        KGLImageInfo info;
        if (uint8_t *pPixels = m_cursor.LockBuffer(&info, lockWrite, nullptr))
        {
            // Copied row by row because the image's line pitch may be larger than the packed rows
            // of the packet: a cursor 32 wide has 32 * 4 = 128 bytes per row there.
            for (int32_t row = 0; row < height; ++row)
                std::memcpy(pPixels + (ptrdiff_t)row * info.pitchLine, packet.shape + (size_t)row * width * 4,
                            (size_t)width * 4);
            m_cursor.UnlockBuffer(lockWrite);
            pImage = &m_cursor;
        }
    }
    if (m_pListener != nullptr)
        m_pListener->OnCursor(packet.info, pImage);
    KSystem::UnlockGlobalMutex();
}

} // namespace KovaraGL
