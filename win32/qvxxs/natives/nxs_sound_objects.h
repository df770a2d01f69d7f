// Raw PCM for VM code: the sound player object (a format, a static sound or
// a stream VM code refills when asked, volume, pause and position) and the
// sound recorder object (capture devices listed, one opened in a format,
// captured PCM read into VM memory).
//
// The player object is also a sound player listener: while a VM listener
// object is set, a streaming player's request for data (on its streaming
// thread, or on the caller's while Play pre-fills) becomes a call of that
// object's virtual function 0 on a pooled VM thread, with the listener and
// the player object's address; the VM code answers by calling Write.
//
// A buffer or volume address of 0 with a non-zero size or count, like one
// that does not translate, answers the native's pointer text: the engine
// never copies through a null pointer.  A size or count of 0 passes on
// without a check.
//
// Saved state: the player object writes its interface address and its
// listener address (8 bytes each) and installs itself as the player's
// listener again on a restore when the listener is set; the recorder
// object has the volatile object's record.  Format, sound data and playing
// or recording state are not saved.
#pragma once

#include "common/kovaragl/media/kgl_sound_player.h"
#include "common/kovaragl/media/kgl_sound_recorder.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_sound_entries.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"

// The chain and the queries of a wrapper that passes the kind tests and
// casts it does not answer itself to the engine object it holds (held, a
// member that may be null); the class record is defined beside it.
#define NXS_IMPLEMENT_HOLDING_CLASS(Cls, held, ...)                                                                    \
    NSL_IMPLEMENT_CHAIN_(Cls, __VA_ARGS__)                                                                             \
    const NSLRuntimeClass *Cls::GetRuntimeClass() const                                                                \
    {                                                                                                                  \
        return &Cls::m_RuntimeClass;                                                                                   \
    }                                                                                                                  \
    const char *Cls::GetClassName() const                                                                              \
    {                                                                                                                  \
        return Cls::m_RuntimeClass.m_pszClassName;                                                                     \
    }                                                                                                                  \
    bool Cls::IsKindOf(const NSLRuntimeClass *pClass) const                                                            \
    {                                                                                                                  \
        return Cls::NSLClassKindOf(pClass) || (held != nullptr && held->IsKindOf(pClass));                             \
    }                                                                                                                  \
    void *Cls::DynamicCast(const NSLRuntimeClass *pClass)                                                              \
    {                                                                                                                  \
        if (void *p = Cls::NSLClassCast(this, pClass))                                                                 \
            return p;                                                                                                  \
        return held != nullptr ? held->DynamicCast(pClass) : nullptr;                                                  \
    }

namespace NXSKovara2 {

// The method natives of the sound families: this looked up and cast to T
// (failure: the this text), then the operation with the argument view.
template <class T, class Operation>
const wchar_t *SoundMethod(NXSKovara2Processor::Context *pContext, void *pArguments, const wchar_t *pwszThisText,
                           Operation operation)
{
    const NativeCallArgs args(pArguments);
    NativeObjectRef<T> self = LookupThis<T>(pContext, args);
    if (!self)
        return pwszThisText;
    return operation(self.Get(), args);
}

// The natives of the sound families: a native of the family on the class
// (an engine interface or a wrapper), its this text, then the body with
// pContext, pObject and args up to NXS_SOUND_METHOD_END.
#define NXS_SOUND_METHOD(family, Class, name)                                                                          \
    const wchar_t *nxs_nakedcall_KovaraGL_##family##_##name(NXSKovara2Processor::Context *pContext, void *pArguments)  \
    {                                                                                                                  \
        static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"" #family "::" #name);                        \
        return NXSKovara2::SoundMethod<Class>(                                                                         \
            pContext, pArguments, s_textThis.Text(),                                                                   \
            [&](Class *pObject, const NXSKovara2::NativeCallArgs &args) -> const wchar_t * {
#define NXS_SOUND_METHOD_END                                                                                           \
    }                                                                                                                  \
    );                                                                                                                 \
    }

// A buffer of a size checked before the body; its failure text names the
// parameter.
#define NXS_SOUND_BUFFER(pointer, slot, bytes, text)                                                                   \
    void *pointer;                                                                                                     \
    if (!NXSKovara2::TranslateSoundBuffer(pContext, args.Address(slot), bytes, pointer))                               \
    {                                                                                                                  \
        static constexpr auto s_textPointer = text;                                                                    \
        return s_textPointer.Text();                                                                                   \
    }

// A native without arguments answering the operation's result through the
// setter.
#define NXS_SOUND_QUERY(family, Class, name, Setter)                                                                   \
    NXS_SOUND_METHOD(family, Class, name)                                                                              \
    (void)args;                                                                                                        \
    NXSKovara2::Setter(pContext, pObject->name());                                                                     \
    return nullptr;                                                                                                    \
    NXS_SOUND_METHOD_END

// A buffer of nBytes at the address: true with its pointer (null for the
// address 0) when the size is 0, else true only when it translates whole.
NSL_EXPORT bool TranslateSoundBuffer(NXSKovara2Processor::Context *pContext, Address address, uint64_t nBytes,
                                     void *&pBuffer);
// A volume array of VM memory handed to an engine GetVolume or SetVolume
// through a copy: its floats are read and written as little-endian words,
// since a VM address need not be aligned for a float.  Values written by a
// GetVolume go back to VM memory; those it leaves keep what was there.
// The operation's status, 1 when no copy of the count could be made.
NSL_EXPORT int CallWithVolumes(void *pVolumes, uint32_t nCount, bool bWriteBack,
                               int (*pfnOperation)(void *pTarget, float *pValues, uint32_t nCount), void *pTarget);
template <class Target> int GetVolumeOf(Target *pTarget, void *pVolumes, uint32_t nCount)
{
    return CallWithVolumes(
        pVolumes, nCount, true,
        [](void *p, float *pValues, uint32_t n) { return static_cast<Target *>(p)->GetVolume(pValues, n); }, pTarget);
}
template <class Target> int SetVolumeOf(Target *pTarget, void *pVolumes, uint32_t nCount)
{
    return CallWithVolumes(
        pVolumes, nCount, false,
        [](void *p, float *pValues, uint32_t n) { return static_cast<Target *>(p)->SetVolume(pValues, n); }, pTarget);
}

// The 16-byte sound format record, read field by field; false when the
// address is 0 or does not translate.
NSL_EXPORT bool ReadSoundFormat(NXSKovara2Processor::Context *pContext, Address address,
                                KovaraGL::KGLSoundFormat &format);

// The saved state of the objects with a VM listener: the volatile object's
// record, then the listener's address (8 bytes, offset word first).
NSL_EXPORT int SaveListenerState(NXSVolatileObject *pObject, Address listener, KSystem::KOutputStream *pStream,
                                 VirtualMachine *pVM, NXSKovara2Processor::Context *pContext);
NSL_EXPORT int RestoreListenerState(NXSVolatileObject *pObject, Address &listener, KSystem::KInputStream *pStream,
                                    VirtualMachine *pVM, NXSKovara2Processor::Context *pContext);

// Marks the calling thread, for the scope's life, as the thread of a
// player running its callback into the wrapper (the thread a player's
// deletion waits for).
class NSL_EXPORT PlayerCallbackScope
{
public:
    explicit PlayerCallbackScope(const void *pWrapper);
    ~PlayerCallbackScope();
    PlayerCallbackScope(const PlayerCallbackScope &) = delete;
    PlayerCallbackScope &operator=(const PlayerCallbackScope &) = delete;

private:
    const void *m_pPrevious;
};

// Deletes the wrapper's engine player, at once unless the calling thread
// is inside that player's callback into the wrapper (VM code there dropped
// the wrapper's last use): then a stock thread deletes it once the
// callback has returned.  The wrapper has taken itself off the player
// first.
NSL_EXPORT void DeletePlayerOf(const void *pWrapper, KSystem::KObject *pPlayer);

// Calls virtual function nMethod of the VM listener object with its own
// address and the caller's address on a pooled VM thread; 0 when there is
// no listener or the VM is not a standard VM.  The low word of the answer.
NSL_EXPORT uint32_t CallVMListener(VirtualMachine *pVM, Address listener, Address caller, uint32_t nMethod);

class NSL_EXPORT SoundPlayerObject : public NXSVolatileObject, public KovaraGL::KGLSoundPlayerListener
{
    NSL_DECLARE_INTERFACE_CLASS(SoundPlayerObject)

public:
    // Wraps the player (deleted with the object when owned), for the VM.
    SoundPlayerObject(VirtualMachine *pVM, KovaraGL::KGLSoundPlayerInterface *pPlayer, bool bOwnsPlayer);
    ~SoundPlayerObject() override;
    SoundPlayerObject(const SoundPlayerObject &) = delete;
    SoundPlayerObject &operator=(const SoundPlayerObject &) = delete;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
    int OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;

    // Stores the VM listener (0: none), installing or removing this object
    // as the player's listener; the previous listener's address.
    Address SetVMListener(Address listener);
    Address GetVMListener() const { return m_listener; }
    KovaraGL::KGLSoundPlayerInterface *GetPlayer() const { return m_pPlayer; }

    // The stream's request, passed to the VM listener.
    void OnStream(KovaraGL::KGLSoundPlayerInterface *pPlayer) override;

private:
    VirtualMachine *m_pVM;
    KovaraGL::KGLSoundPlayerInterface *m_pPlayer;
    bool m_bOwnsPlayer;
    Address m_listener;
};

class NSL_EXPORT SoundRecorderObject : public NXSVolatileObject
{
    NSL_DECLARE_INTERFACE_CLASS(SoundRecorderObject)

public:
    // Wraps the recorder (deleted with the object when owned).
    SoundRecorderObject(KovaraGL::KGLSoundRecorderInterface *pRecorder, bool bOwnsRecorder);
    ~SoundRecorderObject() override;
    SoundRecorderObject(const SoundRecorderObject &) = delete;
    SoundRecorderObject &operator=(const SoundRecorderObject &) = delete;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;

    KovaraGL::KGLSoundRecorderInterface *GetRecorder() const { return m_pRecorder; }

private:
    KovaraGL::KGLSoundRecorderInterface *m_pRecorder;
    bool m_bOwnsRecorder;
};

} // namespace NXSKovara2
