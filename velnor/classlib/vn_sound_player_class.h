// The native class SoundPlayer over the engine's raw sound output
// (KovaraGL::KGLSoundPlayerInterface), with its nested classes Format (a
// record of the engine's sound format, with conversions between samples,
// bytes and milliseconds) and Listener, whose objects are at once script
// objects and the engine's stream listener: the engine's streaming thread
// calls the script's onStream on a context of its own.
#pragma once

#include "common/kovaragl/media/kgl_sound_player.h"
#include "velnor/classlib/vn_sprite_listeners.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNSoundPlayerClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSoundPlayerClass)

public:
    explicit VNSoundPlayerClass(VNClass *pMetaclass);
    virtual ~VNSoundPlayerClass();

    void DefineMembers(VNContext *pContext) override;
    // Any engine sound player (the front end or a device player).
    bool IsNativeOfClass(NSLObject *pObject) override;

    // The script listener.  A script exception left by onStream is written
    // to the trace ("SoundPlayer.Listener.onStream: " and its text), since
    // no script sees the streaming thread; the engine is told nothing.
    class NSL_EXPORT Listener : public VNSpriteListenerBase, public KovaraGL::KGLSoundPlayerListener
    {
        NSL_DECLARE_RUNTIME_CLASS(Listener)

    public:
        Listener(VNClass *pClass, VNVirtualMachine *pMachine);
        virtual ~Listener();

        // onStream(a new SoundPlayer wrapper of the calling player).
        void OnStream(KovaraGL::KGLSoundPlayerInterface *pPlayer) override;

        VNObject *Clone(VNContext *pContext) override;
        VNObject *CloneDeep(VNContext *pContext) override;

        using VNSpriteListenerBase::operator new;
        using VNSpriteListenerBase::operator delete;
    };

    class NSL_EXPORT ListenerClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(ListenerClass)

    public:
        explicit ListenerClass(VNClass *pMetaclass);
        virtual ~ListenerClass();
        void DefineMembers(VNContext *pContext) override;
    };

    class NSL_EXPORT FormatClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(FormatClass)

    public:
        explicit FormatClass(VNClass *pMetaclass);
        virtual ~FormatClass();
        void DefineMembers(VNContext *pContext) override;
    };

    // The four members of a Format object by name (0 when missing); false
    // for a null object.
    static bool ReadFormat(VNContext *pContext, VNObject *pFormat, KovaraGL::KGLSoundFormat &format);
    // The four fields stored as integers into the members of that name.
    static void WriteFormat(VNContext *pContext, VNObject *pFormat, const KovaraGL::KGLSoundFormat &format);
};

VNClass *MakeSoundPlayerClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
