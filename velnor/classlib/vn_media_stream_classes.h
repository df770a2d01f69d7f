// The media information record MediaOptionalInfo and the native classes
// over the engine's media stream interfaces: AudioInputStream,
// AudioOutputStream, VideoInputStream and VideoOutputStream.  None of the
// stream classes makes a stream: scripts get their objects from natives that
// wrap engine streams.
#pragma once

#include "velnor/vn_class.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace KovaraGL {
class KGLMediaOptionalInfo;
} // namespace KovaraGL

namespace Velnor {

class NSL_EXPORT VNMediaOptionalInfoClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNMediaOptionalInfoClass)

public:
    explicit VNMediaOptionalInfoClass(VNClass *pMetaclass);
    virtual ~VNMediaOptionalInfoClass();
    void DefineMembers(VNContext *pContext) override;

    // Script to engine: each member the object has replaces the record's
    // value; one it lacks leaves it.
    static void ReadInfo(VNContext *pContext, VNObject *pObject, KovaraGL::KGLMediaOptionalInfo &info);
    // Engine to script: the seven members set from the record.
    static void WriteInfo(VNContext *pContext, VNObject *pObject, const KovaraGL::KGLMediaOptionalInfo &info);
};

// The four stream classes differ in their script name, their engine
// interface and their members.
#define VN_DECLARE_MEDIA_STREAM_CLASS(name)                                                                            \
    class NSL_EXPORT name : public RGenericNativeObjectClass                                                           \
    {                                                                                                                  \
        NSL_DECLARE_RUNTIME_CLASS(name)                                                                                \
                                                                                                                       \
    public:                                                                                                            \
        explicit name(VNClass *pMetaclass);                                                                            \
        virtual ~name();                                                                                               \
        void DefineMembers(VNContext *pContext) override;                                                              \
        bool IsNativeOfClass(NSLObject *pObject) override;                                                             \
    };

VN_DECLARE_MEDIA_STREAM_CLASS(VNAudioInputStreamClass)
VN_DECLARE_MEDIA_STREAM_CLASS(VNAudioOutputStreamClass)
VN_DECLARE_MEDIA_STREAM_CLASS(VNVideoInputStreamClass)
VN_DECLARE_MEDIA_STREAM_CLASS(VNVideoOutputStreamClass)

#undef VN_DECLARE_MEDIA_STREAM_CLASS

VNClass *MakeMediaOptionalInfoClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeAudioInputStreamClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeAudioOutputStreamClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeVideoInputStreamClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeVideoOutputStreamClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
