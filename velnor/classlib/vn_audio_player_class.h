// The native class AudioPlayer: script objects holding an engine audio
// player (KovaraGL::KGLAudioPlayer).
#pragma once

#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNAudioPlayerClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNAudioPlayerClass)

public:
    explicit VNAudioPlayerClass(VNClass *pMetaclass);
    virtual ~VNAudioPlayerClass();

    void DefineMembers(VNContext *pContext) override;
    // An engine audio player (the player class, not every player interface:
    // the class's natives work on the player's own volume lines).
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeAudioPlayerClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
