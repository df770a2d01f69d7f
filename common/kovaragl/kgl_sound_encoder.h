// The newer generation's QMA sound encoder: turns interleaved PCM into the
// payload of one QMA packet per call, written into the caller's bit stream
// through the three entropy coders the encoder owns.  The caller writes the
// sound information record and every packet header.
//
// The media-file writer takes its encoder from a process-wide factory when
// one is installed (a test seam) and makes this encoder otherwise.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/qma_sound_info.h"

#include <cstdint>

namespace Qorda {

class KGLEncodeBitStream;

class NSL_EXPORT KGLSoundEncoder : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundEncoder)

public:
    // Makes a new encoder (owned by the caller), or null.
    using Factory = KGLSoundEncoder *(*)(void *context);

    KGLSoundEncoder();
    virtual ~KGLSoundEncoder();
    KGLSoundEncoder(const KGLSoundEncoder &) = delete;
    KGLSoundEncoder &operator=(const KGLSoundEncoder &) = delete;

    // Deletes, copies and validates the record, resets the parameters to
    // their defaults and allocates the buffers: 0, or 1 when rejected.
    virtual int Initialize(const QMASoundInfo &info);
    // Frees every buffer; the parameters stay.
    virtual void Delete();
    // Codes the header's sample count of interleaved frames into one
    // payload: 0, or 1 (before a successful Initialize, for more than 2^20
    // frames, or when a coder took fewer values than given).
    virtual int EncodeSound(KGLEncodeBitStream *bitStream, const QMAPacketHeader &header, const void *samples);

    // Replaces the parameters (the emphasis masked to 0..3): 0, or 1 when
    // the quality scale is not positive and finite (the old ones stay).
    int SetParameter(const QMAEncoderParameters &parameters);
    const QMAEncoderParameters &GetParameter() const;

    // The process-wide factory (null removes it), read and written under the
    // engine-wide lock.
    static void SetFactory(Factory factory, void *context);
    // A new encoder from the factory, or this encoder without one.
    static KGLSoundEncoder *Create();

private:
    class Engine;
    Engine *m_pEngine;
};

} // namespace Qorda
