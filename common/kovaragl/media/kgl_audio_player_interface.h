// The interface of anything that plays a sound or movie file (the audio
// player front end, its decoding and DirectShow back ends, every movie
// player), the reader through which an observer sees the decoded sound a
// back end holds, and that observer.
//
// Status 0 is success and 1 failure.  Positions and lengths are 64-bit
// sample-frame counts.
#pragma once

#include "common/kovara/ksys_object.h"
#include "common/kovaragl/media/kgl_sound_format.h"

#include <cstdint>

namespace KSystem {
class KEnvironmentInterface;
class KFileInterface;
class KSharableMutex;
} // namespace KSystem

namespace KovaraGL {

class KGLAudioInputStream;

class NSL_EXPORT KGLAudioPlayerInterface : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAudioPlayerInterface)

public:
    // The low byte of the open flags is the open mode.
    enum : int64_t
    {
        modeOpenMask = 0xFF,
        modeOpenAuto = 0,
        modeOpenStatic = 1,
        modeOpenAutoStatic = 2,
        modeOpenDynamicOnMemory = 3,
        modeOpenDynamicRead = 4,
    };
    // The open flags of every file an implementation opens (read, shared
    // for reading).
    static constexpr int kOpenFileFlags = 0x12;

    KGLAudioPlayerInterface() {}
    virtual ~KGLAudioPlayerInterface();

    // Opens the path through the environment (null: the default chain).
    virtual int Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment) = 0;
    virtual int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags) = 0;
    // A new player of the same kind playing the same sound (owned by the
    // caller), or null when that is impossible.
    virtual KGLAudioPlayerInterface *ClonePlayer() = 0;
    virtual int Close() = 0;
    virtual int Play(int64_t flags) = 0;
    virtual int Stop() = 0;
    // -1 for start or end: the file's own loop point, else the start or end.
    virtual int SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd) = 0;
    virtual int Pause() = 0;
    virtual int Restart() = 0;
    virtual int GetVolume(float *pVolumes, uint32_t nChannels) = 0;
    virtual int SetVolume(const float *pVolumes, uint32_t nChannels) = 0;
    virtual bool IsPlaying() = 0;
    virtual bool IsPaused() = 0;
    virtual uint32_t GetSampleFrequency() = 0;
    virtual int64_t GetTotalLength() = 0;
    virtual int64_t GetPosition() = 0;
    virtual void SeekPosition(int64_t nSample) = 0;
    // The back end's audio input face, or null.
    virtual KGLAudioInputStream *GetAudioInputStream() = 0;
    // Left empty by every back end.
    virtual void ReservedHook(uint32_t nArgument) = 0;
    // The lock the back end takes around its work.
    virtual void SetMutex(KSystem::KSharableMutex *pMutex) = 0;

    // Two-channel conveniences.  SetVolume passes exactly the two values;
    // GetVolume writes both only when the player's GetVolume succeeds.
    int SetVolume(float left, float right);
    int GetVolume(float &left, float &right);
};

class KGLAudioBufferReader;

// Hears a back end's streamed sound: OnStart when it starts playing a
// streamed sound, OnStop when it stops, OnData for every piece it writes to
// its sound output while streaming (on the output's stream thread).
class NSL_EXPORT KGLAudioBufferObserver
{
    NSL_DECLARE_INTERFACE_CLASS(KGLAudioBufferObserver)

public:
    virtual ~KGLAudioBufferObserver();
    virtual void OnStart(KGLAudioBufferReader *pReader) = 0;
    virtual void OnStop(KGLAudioBufferReader *pReader) = 0;
    virtual void OnData(KGLAudioBufferReader *pReader, const void *pBytes, uint32_t nBytes) = 0;
};

// The decoded sound a back end holds in memory.
class NSL_EXPORT KGLAudioBufferReader : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAudioBufferReader)

public:
    KGLAudioBufferReader() {}
    virtual ~KGLAudioBufferReader();

    // 1 when nothing is open.
    virtual int GetBufferFormat(KGLSoundFormat *pFormat) = 0;
    // Bytes of decoded sound held in memory; 0 when it is not held so.
    virtual uint32_t GetBufferLength() = 0;
    // The bytes copied from the offset.
    virtual uint32_t ReadBuffer(void *pDestination, uint32_t nOffset, uint32_t nBytes) = 0;
    // Stores the observer (not owned; null removes it); true when the sound
    // is held in memory.
    virtual bool SetBufferObserver(KGLAudioBufferObserver *pObserver) = 0;
};

} // namespace KovaraGL
