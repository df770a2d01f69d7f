// The image family: NXSImageObject, a VM object that is itself a
// multi-frame engine image whose pixel block is its VM memory, the factory
// and the 32 image natives.
//
// The object records how its image came about (0 nothing, 1 a reference to
// another image object, 2 loaded from a path, 3 created empty) so that a
// restored VM gets the same images back.  Saved state (little-endian), after
// the 8 bytes of NXSVolatileObject: u32 state, i32 selected frame, i32
// selected side, u32 buffer flags, u32 frame count, i64 duration; then for
// state 1 the source handle, frame index and side (u32 each) and the clip
// rectangle (16), for state 2 path and MIME type (u32 unit count and the
// units each) and u32 load flags, for state 3 the 40-byte image information.
//
// The VM block is |line pitch| x height bytes from the buffer's lowest row
// (row 0 for a positive pitch, the last row for a negative one), clipped to
// the pixel memory of the buffer's root.
#pragma once

#include "common/kovara/ksys_dependent_notification.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_multi_image.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"

namespace NXSKovara2 {

class StandardVM;

// The ten words of an image information, little-endian, at p.
NSL_EXPORT KovaraGL::KGLImageInfo ReadImageInfo(const uint8_t *p);
NSL_EXPORT void WriteImageInfo(uint8_t *p, const KovaraGL::KGLImageInfo &info);

// The native pointer of row 0 of the pixels an image information describes
// at the address: (height - 1) x |line pitch| + width x max(pixel pitch,
// bytes per pixel of the depth) bytes, the rows at decreasing addresses for a
// negative pitch.  bEmpty is set (and null returned) when width or height is
// not positive; a pitch of 0 over more than one row, or an extent that does
// not translate, gives null with bEmpty false.
NSL_EXPORT uint8_t *TranslatePixels(NXSKovara2Processor::Context *pContext, Address address,
                                    const KovaraGL::KGLImageInfo &info, bool &bEmpty);

// The VM address of an engine image that is a VM object (its handle in the
// high word, 0 in the low word), else 0.
NSL_EXPORT uint64_t ImageObjectAddress(KovaraGL::KGLImageObject *pImage);

class NSL_EXPORT NXSImageObject : public NXSVolatileObject, public KovaraGL::KGLMultiImage
{
    NSL_DECLARE_RUNTIME_CLASS(NXSImageObject)

public:
    enum : uint32_t
    {
        stateNone = 0,
        stateReference = 1,
        stateLoaded = 2,
        stateCreated = 3,
        // Limits of a restored state.
        MaxSavedUnits = 32767,
        MaxSavedFrames = 65536,
    };

    NXSImageObject();
    ~NXSImageObject() override;
    NXSImageObject(const NXSImageObject &) = delete;
    NXSImageObject &operator=(const NXSImageObject &) = delete;

    // VM-object side.
    BlockRecord *GetBuffer(BlockRecord *pRecord) override;
    const wchar_t *GetVMClassName() override;
    void CloseObject(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
    int OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;

    // The image's CreateBuffer; on success records state 3.
    virtual int CreateRecordedBuffer(const KovaraGL::KGLImageInfo *pInfo, uint64_t nFlags, uint32_t nFrames,
                                     int64_t msecTotal);
    // Opens the path through the VM (read, sharing reads), decodes by the
    // name's extension, then as ReadImage; records state 2.  0 loaded, 1 not.
    virtual int LoadRecordedImage(StandardVM *pVM, const wchar_t *pwszPath, const wchar_t *pwszMIMEType,
                                  uint32_t nLoadFlags);
    // Decodes the open file (the MIME type's decoder, then all of them);
    // records nothing.  0 read.
    virtual int ReadRecordedImage(KSystem::KFileInterface *pFile, const wchar_t *pwszMIMEType, uint32_t nLoadFlags);

    // Image side.
    int SelectFrame(int32_t frame, int32_t side) override;
    KovaraGL::KGLImageObject *NewReference(const KovaraGL::KGLImageRect *pRect, int32_t frame, int32_t side) override;
    int NormalizeToTexture(uint64_t flags) override;
    int NormalizeToMipmapTexture(uint64_t flags) override;
    int NormalizeToRenderTarget(uint64_t flags) override;
    void ReleaseBuffer() override;
    KovaraGL::KGLImageObject *NewAnimationReference(KovaraGL::KGLImageRect *pRects, uint32_t count) override;

    uint32_t GetRecordedState() const { return m_nState; }
    uint32_t GetRecordedFlags() const { return m_nBufferFlags; }
    const KSystem::KString &GetRecordedPath() const { return m_strPath; }
    const KovaraGL::KGLImageRect &GetClipRect() const { return m_rectClip; }
    ObjectHandle GetSourceHandle() const { return m_nSource; }
    // Told when the object is released or deleted: holders of its address
    // (materials, contexts) let go of it.
    KSystem::KDependentNotificationServer *GetReleaseServer() { return &m_dnsRelease; }

protected:
    // Makes this image a reference to the source (the whole image when
    // frame < 0, else one frame) for the rectangle clipped to it and the
    // side, and records state 1.  False when the frame is missing or the
    // clipped rectangle is empty.
    bool ReferTo(NXSImageObject *pSource, const KovaraGL::KGLImageRect *pRect, int32_t frame, int32_t side);

    uint32_t m_nState;
    int32_t m_nSelectedFrame;
    int32_t m_nSelectedSide;
    KSystem::KString m_strPath;
    KSystem::KString m_strMIMEType;
    uint32_t m_nLoadFlags;
    ObjectHandle m_nSource;
    int32_t m_nSourceFrame;
    int32_t m_nSourceSide;
    KovaraGL::KGLImageRect m_rectClip;
    uint32_t m_nBufferFlags;
    uint32_t m_nFrameCount;
    int64_t m_msecDuration;
    KSystem::KDependentNotificationServer m_dnsRelease;
};

} // namespace NXSKovara2

#define NXS_IMAGE_NATIVE(name)                                                                                         \
    NSL_API const wchar_t *nxs_nakedcall_KovaraGL_Image_##name(NXSKovara2Processor::Context *pContext,                 \
                                                               void *pArguments);
NXS_IMAGE_NATIVE(CreateBuffer)
NXS_IMAGE_NATIVE(DenormalizeForTexture)
NXS_IMAGE_NATIVE(FlushBuffer)
NXS_IMAGE_NATIVE(FlushImageObject)
NXS_IMAGE_NATIVE(FrameFromMilliSec)
NXS_IMAGE_NATIVE(GetBufferFlags)
NXS_IMAGE_NATIVE(GetFrameCount)
NXS_IMAGE_NATIVE(GetImageInfo)
NXS_IMAGE_NATIVE(GetPaletteTable)
NXS_IMAGE_NATIVE(GetSelectedFrame)
NXS_IMAGE_NATIVE(GetSequenceLength)
NXS_IMAGE_NATIVE(GetSequenceTable)
NXS_IMAGE_NATIVE(GetTotalTime)
NXS_IMAGE_NATIVE(IsLoadableFileExtension)
NXS_IMAGE_NATIVE(IsLoadableMIMEType)
NXS_IMAGE_NATIVE(LoadImage)
NXS_IMAGE_NATIVE(LockBuffer)
NXS_IMAGE_NATIVE(NewAnimationReference)
NXS_IMAGE_NATIVE(NewReference)
NXS_IMAGE_NATIVE(NormalizeFormat)
NXS_IMAGE_NATIVE(NormalizeToMipmapTexture)
NXS_IMAGE_NATIVE(NormalizeToRenderTarget)
NXS_IMAGE_NATIVE(NormalizeToTexture)
NXS_IMAGE_NATIVE(ReadFrameBuffer)
NXS_IMAGE_NATIVE(ReadImage)
NXS_IMAGE_NATIVE(ReleaseBuffer)
NXS_IMAGE_NATIVE(SelectFrame)
NXS_IMAGE_NATIVE(SetAnimationDuration)
NXS_IMAGE_NATIVE(SetImageOrigin)
NXS_IMAGE_NATIVE(SetPaletteTable)
NXS_IMAGE_NATIVE(SetSequenceTable)
NXS_IMAGE_NATIVE(UnlockBuffer)
#undef NXS_IMAGE_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_Image(NXSKovara2Processor::Context *pContext, int nClassIndex);
