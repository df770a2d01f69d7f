// The previous generation's QMA sound encoder: the same stream as
// Qorda::KGLSoundEncoder (without the gamma coder), written through the
// caller's QordaEncodeContext, which it prepares for lead packets and
// finishes at the end of every payload.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/qma_sound_info.h"

class QordaEncodeContext;

class NSL_EXPORT QMAEncoder : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(QMAEncoder)

public:
    QMAEncoder();
    virtual ~QMAEncoder();
    QMAEncoder(const QMAEncoder &) = delete;
    QMAEncoder &operator=(const QMAEncoder &) = delete;

    virtual int Initialize(const QMASoundInfo &info);
    virtual void Delete();
    virtual int EncodeSound(QordaEncodeContext *context, const QMAPacketHeader &header, const void *samples);

    // As Qorda::KGLSoundEncoder's.
    int SetParameter(const QMAEncoderParameters &parameters);
    const QMAEncoderParameters &GetParameter() const;

private:
    class Engine;
    Engine *m_pEngine;
};
