#include "velnor/classlib/vn_audio_player_class.h"

#include "common/kovaragl/media/kgl_audio_player.h"
#include "velnor/classlib/vn_classlib_pattern.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNAudioPlayerClass, Velnor::RGenericNativeObjectClass)

namespace Velnor {

VNAudioPlayerClass::VNAudioPlayerClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, L"AudioPlayer") {}

VNAudioPlayerClass::~VNAudioPlayerClass() {}

void VNAudioPlayerClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
}

bool VNAudioPlayerClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KovaraGL::KGLAudioPlayer>(pObject) != nullptr;
}

VNClass *MakeAudioPlayerClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNAudioPlayerClass(pMetaclass);
}

} // namespace Velnor
