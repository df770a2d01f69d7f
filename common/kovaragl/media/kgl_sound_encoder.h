// The face of the QMA sound encoder that the media-file writer codes its
// sound packets with.  The audio area derives the encoder and registers a
// factory for it; without a factory no sound can be written.
#pragma once

#include "base/nsl_object.h"

#include <cstddef>
#include <cstdint>

namespace Qorda {

class KGLEncodeBitStream;

class NSL_EXPORT KGLSoundEncoder : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundEncoder)

public:
    static constexpr size_t kInfoSize = 40;
    static constexpr size_t kPacketHeaderSize = 8;
    static constexpr size_t kParameterSize = 32;

    // Makes a new encoder (owned by the caller), or null.
    using Factory = KGLSoundEncoder *(*)(void *context);

    KGLSoundEncoder();
    virtual ~KGLSoundEncoder();
    KGLSoundEncoder(const KGLSoundEncoder &) = delete;
    KGLSoundEncoder &operator=(const KGLSoundEncoder &) = delete;

    // Prepares for the 40-byte sound information record: 0 on success.
    virtual int Initialize(const uint8_t *info) = 0;
    // Finishes the encoder before it is deleted.
    virtual void Finish() = 0;
    // Codes the samples of one packet (its 8-byte header says how many) into
    // the bit stream: 0 on success.
    virtual int EncodePacket(KGLEncodeBitStream *bitStream, const uint8_t *packetHeader, const void *samples) = 0;

    // The writer's 32 parameter bytes, kept as a copy.
    void SetParameters(const uint8_t *parameters);
    const uint8_t *GetParameters() const { return m_parameters; }

    // The process-wide factory (null removes it), read and written under the
    // engine-wide lock.
    static void SetFactory(Factory factory, void *context);
    // A new encoder from the factory; null without one.
    static KGLSoundEncoder *Create();

protected:
    uint8_t m_parameters[kParameterSize];
};

} // namespace Qorda
