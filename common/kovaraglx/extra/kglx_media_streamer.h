// What the media-streaming server and client share beyond the wire itself:
// the time limits of the login, the idle connection, the replies and the
// farewell; the bounds on what a peer may ask for ("begin_sound",
// "frame_rate"); and the bounds on the tables either side keeps for peers
// (login failures, pending video packets).
//
// The limits are plain members of each side, set from these defaults, so
// that a test can shorten them; the protocol's values are the defaults.
#pragma once

#include "common/kovaragl/kgl_codec_kernels.h"

#include <cstdint>
#include <mutex>

namespace KovaraGL {

struct KGLMediaStreamingLimits
{
    // The server's wait for the "pass " line (longer ends the connection).
    int64_t nLoginWait = 60000;
    // A connection without a command line or a sound acknowledgement for
    // longer is closed by the server.
    int64_t nIdleLimit = 1800000;
    // The client's limit for the UDP registration and for each reply line.
    int64_t nReplyWait = 10000;
    // The longest wait for "999 bye" or "900 error" to leave before the
    // server closes the connection.
    int64_t nFarewellWait = 1000;
    // How long the server retries a refused login acknowledgement, every
    // 10 ms.
    int64_t nAcknowledgeRetry = 1000;
};

struct KGLMediaStreamingBounds
{
    // "begin_sound": the recording formats a connection may ask for.
    static constexpr int32_t kMinFrequency = 8000;
    static constexpr int32_t kMaxFrequency = 192000;
    static constexpr int32_t kMaxChannels = 2;
    static constexpr int32_t kMaxBlockRequest = 65536;
    // The most sample frames one sound packet codes (the client's parser
    // refuses more).
    static constexpr uint32_t kMaxPacketFrames = 65536;
    // "frame_rate": a request bitmap longer than this closes the
    // connection.
    static constexpr uint32_t kMaxRequestBytes = 1048576;
    // Login failures are kept for at most this many peer addresses, the
    // oldest entry going first.
    static constexpr uint32_t kMaxFailureEntries = 1024;
    // The client keeps at most this many video packets waiting for its
    // decoders; beyond, the packets of the oldest frame go first.
    static constexpr uint32_t kMaxPendingVideoPackets = 1024;
    // A sound packet keeps at most this many packets waiting for their
    // acknowledgement.
    static constexpr uint32_t kMaxPendingSoundPackets = 4;
    // The capture-source list's window titles (characters).
    static constexpr int kMaxTitle = 255;
};

// The sound codec's shared cosine tables, made once: the server and the
// client code sound also where the library's start-up has not run.
inline void EnsureStreamingTransformTables()
{
    static std::once_flag once;
    std::call_once(once, [] { qordaInitializeTransformTables(); });
}

} // namespace KovaraGL
