// The native class AudioPlayer: script objects holding an engine audio
// player (KovaraGL::KGLAudioPlayer), with its open modes, the program-wide
// volume lines, channel volumes and timed fades.
#pragma once

#include "velnor/vn_context.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

#include <cstdint>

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

    // The most channels a "float[] volumes, int nChannels" call passes: the
    // width of the volume lines (every device here has at most 16).
    static constexpr uint32_t kMaxChannels = 32;

    // The volume array (argument 0) and count (argument 1, 0 when missing) of
    // such a call: null for a missing array (with bArrayOnly, for anything
    // but a script array) and for a count outside 0 to kMaxChannels, so
    // that a script count never sizes a buffer.
    static VNObject *ChannelArguments(const VNContext::KArgList &args, bool bArrayOnly, uint32_t *pnChannels);
    // The first n elements of the array as floats (a missing element 0).
    static void ReadChannelVolumes(VNContext *pContext, VNObject *pArray, uint32_t nChannels, float *pVolumes);

    // getVolume and setVolume of a player of either kind: false without an
    // engine call for refused arguments; getVolume leaves the array as it
    // is when the engine fails.
    template <class Player>
    static VNObject *GetChannelVolumes(VNContext *pContext, Player *pPlayer, const VNContext::KArgList &args,
                                       bool bArrayOnly)
    {
        uint32_t nChannels = 0;
        VNObject *pArray = ChannelArguments(args, bArrayOnly, &nChannels);
        float aVolumes[kMaxChannels] = {};
        if (pArray == nullptr || pPlayer->GetVolume(aVolumes, nChannels) != 0)
            return pContext->NewBoolean(false);
        for (uint32_t i = 0; i < nChannels; i++)
            pArray->SetNumberElement(pContext, i, (double)aVolumes[i]);
        return pContext->NewBoolean(true);
    }
    template <class Player>
    static VNObject *SetChannelVolumes(VNContext *pContext, Player *pPlayer, const VNContext::KArgList &args,
                                       bool bArrayOnly)
    {
        uint32_t nChannels = 0;
        VNObject *pArray = ChannelArguments(args, bArrayOnly, &nChannels);
        if (pArray == nullptr)
            return pContext->NewBoolean(false);
        float aVolumes[kMaxChannels] = {};
        ReadChannelVolumes(pContext, pArray, nChannels, aVolumes);
        return pContext->NewBoolean(pPlayer->SetVolume(aVolumes, nChannels) == 0);
    }
};

VNClass *MakeAudioPlayerClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
