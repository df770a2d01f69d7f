// Sound filters: objects that turn a PCM byte stream into another of the
// same format, with queues of their own so that they may hold data back.
// Mixer lines run the bytes they pull through their filter lists.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/media/kgl_sound_format.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSoundFilterInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundFilterInterface)

public:
    KGLSoundFilterInterface() {}
    virtual ~KGLSoundFilterInterface();

    // Prepares for a stream of the format: 0 on success.
    virtual int Initialize(const KGLSoundFormat &format) = 0;
    // Pushes held-back data out; the result of the Write it makes.
    virtual uint32_t Flush() = 0;
    // The bytes accepted.
    virtual uint32_t Write(const void *pData, uint32_t nBytes) = 0;
    // Bytes ready to be read.
    virtual uint32_t GetOutputSize() = 0;
    // Bytes moved into the destination (at most nBytes).
    virtual uint32_t Read(void *pDestination, uint32_t nBytes) = 0;
};

} // namespace KovaraGL
