// Audio decoders: objects that recognise a sound file, open it, report its
// format and length and hand out decoded PCM in pieces.
//
// KGLAudioDecoderManager keeps the process-wide registry of decoder
// prototypes (one unopened instance per decoder class) and makes working
// decoders from them for a path or an open file.  KGLAudioDecoder is an
// adapter that forwards every operation to another decoder.
//
// Operations return 0 for success and 1 for failure; lengths and positions
// are 64-bit sample-frame counts; the PCM is in the format GetFormat reports
// (interleaved, little-endian).  A decoder's own operations are not
// synchronised: one thread uses a decoder at a time.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/media/kgl_sound_format.h"

#include <cstdint>

namespace KSystem {
class KEnvironmentInterface;
class KFileInterface;
} // namespace KSystem

namespace KovaraGL {

// The optional information of a sound: loop points and texts, each valid
// when its flag is set.  The texts belong to the decoder that filled the
// record and stay valid until its next GetOptinalInfo, Open, OpenFile or
// Close, or its destruction.
struct KGLAudioDecoderInfo
{
    enum : uint32_t
    {
        flagLoopStart = 0x01,
        flagLoopEnd = 0x02,
        flagTitle = 0x04,
        flagVocalPlayer = 0x08,
        flagComposer = 0x10,
        flagArranger = 0x20,
    };
    uint32_t flags;
    uint32_t reserved;
    int64_t loopStart; // sample frame
    int64_t loopEnd;   // sample frame
    const wchar_t *pwszTitle;
    const wchar_t *pwszVocalPlayer;
    const wchar_t *pwszComposer;
    const wchar_t *pwszArranger;
};

class NSL_EXPORT KGLAudioDecoderInterface : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAudioDecoderInterface)

public:
    // The open flags of the files decoders open themselves (read, shared
    // for reading).
    static constexpr int kOpenFlags = 0x12;

    KGLAudioDecoderInterface() {}
    virtual ~KGLAudioDecoderInterface();

    // The extension without the dot; false here.
    virtual bool IsSupportedExtension(const wchar_t *pwszExtension);
    // A new, unopened decoder of the same class (owned by the caller).
    virtual KGLAudioDecoderInterface *CreateInstance() = 0;
    // Opens the path through the environment (null: the default chain of
    // KSystem::OpenFile).
    virtual int Open(const wchar_t *pwszPath, KSystem::KEnvironmentInterface *pEnvironment) = 0;
    // Opens the sound that starts at the file's position.  With
    // bDeleteFile the decoder takes the file, but only when it opens: after
    // a failure the file is still the caller's, untouched by any delete.
    virtual int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile) = 0;
    virtual int Close() = 0;
    virtual int GetFormat(KGLSoundFormat &format) = 0;
    virtual int GetOptinalInfo(KGLAudioDecoderInfo &info) = 0;
    virtual int64_t GetTotalLength() = 0;
    virtual int SeekPosition(int64_t nSample) = 0;
    // Decodes the next piece: the bytes of PCM now held (0 at the end or
    // on error).  A piece is read with ReadDecodedBuffer before the next.
    virtual uint32_t DecodeNext() = 0;
    // Copies up to nBytes of the held PCM from nOffset; the bytes copied.
    virtual uint32_t ReadDecodedBuffer(void *pBuffer, uint32_t nBytes, uint32_t nOffset) = 0;

    // The extension of a path: the text after the last '.' that follows
    // the last '\' or '/'; empty when the file name has none.
    static KSystem::KString GetExtension(const wchar_t *pwszPath);
    // Compares ASCII letters without regard to case (other units exactly).
    static bool IsSameExtension(const wchar_t *pwszExtension, const wchar_t *pwszExpected);
    // Opens a path for reading through the environment, else the default
    // chain; null when it cannot be opened.
    static KSystem::KFileInterface *OpenSoundFile(const wchar_t *pwszPath,
                                                  KSystem::KEnvironmentInterface *pEnvironment);
    // Fills the record with no information.
    static void ClearInfo(KGLAudioDecoderInfo &info);
};

// An adapter over another decoder, which it may own.
class NSL_EXPORT KGLAudioDecoder : public KGLAudioDecoderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAudioDecoder)

public:
    KGLAudioDecoder() {}
    KGLAudioDecoder(KGLAudioDecoderInterface *pDecoder, bool bOwned) : m_pDecoder(pDecoder), m_bOwned(bOwned) {}
    virtual ~KGLAudioDecoder();

    // Replaces the inner decoder, deleting an owned predecessor.
    void AttachDecoder(KGLAudioDecoderInterface *pDecoder, bool bOwned);
    KGLAudioDecoderInterface *GetDecoder() const { return m_pDecoder; }

    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    KGLAudioDecoderInterface *CreateInstance() override;
    int Open(const wchar_t *pwszPath, KSystem::KEnvironmentInterface *pEnvironment) override;
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile) override;
    int Close() override;
    int GetFormat(KGLSoundFormat &format) override;
    int GetOptinalInfo(KGLAudioDecoderInfo &info) override;
    int64_t GetTotalLength() override;
    int SeekPosition(int64_t nSample) override;
    uint32_t DecodeNext() override;
    uint32_t ReadDecodedBuffer(void *pBuffer, uint32_t nBytes, uint32_t nOffset) override;

protected:
    KGLAudioDecoderInterface *m_pDecoder = nullptr;
    bool m_bOwned = false;
};

// The registry.  Every lookup and change runs under the engine-wide
// critical section, held for the whole of a creation (the decoders' opening
// included).
class NSL_EXPORT KGLAudioDecoderManager
{
public:
    // The prototypes, owned; null until initialised.
    static KSystem::KObjectArray<KGLAudioDecoderInterface> *m_arrayAudioDecoder;

    // Creates the registry with the WAVE and the QMA decoder (nothing when
    // it exists).
    static void Initialize();
    // Deletes every prototype and the registry.
    static void Release();
    // Puts the prototype ahead of every registered one (creating the
    // registry when needed); the registry owns it from then on (it is
    // deleted when it cannot be stored).
    static void RegisterDecoder(KGLAudioDecoderInterface *pDecoder);
    static uint32_t GetDecoderCount();
    // Null out of range.
    static KGLAudioDecoderInterface *GetDecoderAt(uint32_t index);
    // A new, unopened decoder from the first prototype that supports the
    // extension; null when none does.
    static KGLAudioDecoderInterface *FindDecoderForExtension(const wchar_t *pwszExtension);
    // An opened decoder for the path: the decoder of its extension first,
    // then every prototype in order by content; null when none opens.
    static KGLAudioDecoderInterface *CreateDecoder(const wchar_t *pwszPath,
                                                   KSystem::KEnvironmentInterface *pEnvironment);
    // An opened decoder for the sound at the file's position, every
    // prototype tried in order from that position; null when none opens,
    // the file then at its old position and still the caller's.
    static KGLAudioDecoderInterface *CreateDecoder(KSystem::KFileInterface *pFile, bool bDeleteFile);
};

} // namespace KovaraGL
