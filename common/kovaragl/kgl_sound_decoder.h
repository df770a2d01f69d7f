// The newer generation's QMA sound decoder: turns one QMA packet into
// interleaved PCM.  It owns its gamma, Huffman and arithmetic decode
// contexts, attaches them to the bit stream of every call and keeps their
// models from packet to packet (lead packets reset them).
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/qma_sound_info.h"

namespace Qorda {

class KGLDecodeBitStream;

class NSL_EXPORT KGLSoundDecoder : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundDecoder)

public:
    KGLSoundDecoder();
    virtual ~KGLSoundDecoder();
    KGLSoundDecoder(const KGLSoundDecoder &) = delete;
    KGLSoundDecoder &operator=(const KGLSoundDecoder &) = delete;

    // Deletes, copies the record and prepares for it: 0, or 1 for a record
    // outside the accepted combinations.
    virtual int Initialize(const QMASoundInfo &info);
    // Frees every work array.
    virtual void Delete();
    // Decodes the payload the bit stream is positioned at into the header's
    // sample count of frames (2 bytes per sample, 1 for 8-bit lossless):
    // 0, or 1 on any failure (the output then holds what was written).
    virtual int DecodeSound(KGLDecodeBitStream *bitStream, const QMAPacketHeader &header, void *output);

private:
    class Engine;
    Engine *m_pEngine;
};

} // namespace Qorda
