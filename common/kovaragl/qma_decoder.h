// The previous generation's QMA sound decoder: the same stream as
// Qorda::KGLSoundDecoder (without the gamma coder), read through the
// caller's QordaDecodeContext, whose source is the packet's payload.  It
// builds the angle table of each transform degree as it needs it.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/qma_sound_info.h"

class QordaDecodeContext;

class NSL_EXPORT QMADecoder : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(QMADecoder)

public:
    QMADecoder();
    virtual ~QMADecoder();
    QMADecoder(const QMADecoder &) = delete;
    QMADecoder &operator=(const QMADecoder &) = delete;

    // 0, or 1 for a record outside the accepted combinations (architecture
    // -2 included).
    virtual int Initialize(const QMASoundInfo &info);
    virtual void Delete();
    // 0, or 1 on any failure.
    virtual int DecodeSound(QordaDecodeContext *context, const QMAPacketHeader &header, void *output);

private:
    class Engine;
    Engine *m_pEngine;
};
