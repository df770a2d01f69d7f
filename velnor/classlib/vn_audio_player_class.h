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

    // The channel count of such a call (argument 1, 0 when missing): false
    // for a count outside 0 to kMaxChannels, so that a script count never
    // sizes a buffer.
    static bool ReadChannelCount(const VNContext::KArgList &args, uint32_t *pnChannels);
    // The first n elements of the array as floats (a missing element 0).
    static void ReadChannelVolumes(VNContext *pContext, VNObject *pArray, uint32_t nChannels, float *pVolumes);
    // The floats stored as numbers into the first n elements.
    static void WriteChannelVolumes(VNContext *pContext, VNObject *pArray, uint32_t nChannels, const float *pVolumes);
};

VNClass *MakeAudioPlayerClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
