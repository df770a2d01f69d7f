// Device copies of image buffers and the chains that link them.
//
// A copy of a buffer's pixels elsewhere (a system-memory shadow, a DIB
// section, a texture, the record of the image object showing a root) is a
// KGLImageBufferInterface linked into the buffer's chain.  The chain tells
// every copy when pixels change and lets copies be found by kind, updated,
// read back and dropped; walks continue from a view to its root.
//
// Chains are read and changed only under KSystem::g_csmutexGlobal, and no
// copy's operation is called with it held.  A copy that is in a call when
// another thread deletes it is unlinked at once and deleted when its last
// call returns.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovara/ksys_array.h"

namespace KovaraGL {

class KGLImageObject;

// Kinds of copies.
enum : uint32_t
{
    kglifNoShadeMaterial = 3,
    kglifImageObject = 4,
    kglifSystemMemory = 16,
    kglifWin32DIBitmap = 256,
    kglifOpenGLTexture = 0x1000000,
};

class NSL_EXPORT KGLImageBufferInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageBufferInterface)

public:
    explicit KGLImageBufferInterface(uint32_t kind);
    virtual ~KGLImageBufferInterface();
    KGLImageBufferInterface(const KGLImageBufferInterface &) = delete;
    KGLImageBufferInterface &operator=(const KGLImageBufferInterface &) = delete;

    // The whole buffer changed; the default reports it as a change of the
    // whole rectangle.
    virtual int InvalidateBuffer(KGLImageBuffer *pBuffer, int value);
    virtual int InvalidateRect(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) = 0;
    virtual int UpdateFromBuffer(KGLImageBuffer *pBuffer) = 0;
    virtual int ReadToBuffer(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) = 0;
    virtual int InvalidateDevice() = 0;
    virtual bool IsReleasedOnReformat(KGLImageBuffer *pBuffer);
    virtual bool IsOwnedBy(KGLImageObject *pImage) = 0;

    KGLImageBufferInterface *ptrNext;
    uint32_t kind;
    uint32_t reserved;

private:
    // Calls of walks in progress, and whether a deletion waits for them;
    // both only under the engine-wide critical section.
    int32_t m_countCall;
    bool m_flagDeletePending;

    friend struct KGLInterfaceChainAccess;
};

// The system-memory shadow of a buffer without pixel memory.
class NSL_EXPORT KGLImageSystemMemory : public KGLImageBufferInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageSystemMemory)

public:
    KGLImageSystemMemory();
    virtual ~KGLImageSystemMemory();

    int InvalidateBuffer(KGLImageBuffer *pBuffer, int value) override;
    int InvalidateRect(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    // Takes the buffer's description with a tight line pitch and makes the
    // byte array large enough for it (new bytes 0); copies no pixels.
    int UpdateFromBuffer(KGLImageBuffer *pBuffer) override;
    int ReadToBuffer(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    int InvalidateDevice() override;
    bool IsReleasedOnReformat(KGLImageBuffer *pBuffer) override;
    bool IsOwnedBy(KGLImageObject *pImage) override;

    KGLImageInfo m_info;
    KSystem::KArray<uint8_t> m_arrayPixels;
};

// Chain functions.
NSL_EXPORT void kglAttachImageBufferInterface(KGLImageBuffer *pBuffer, KGLImageBufferInterface *pInterface);
NSL_EXPORT bool kglDetachImageBufferInterface(KGLImageBuffer *pBuffer, KGLImageBufferInterface *pInterface);
NSL_EXPORT KGLImageBufferInterface *kglFindImageBufferInterface(KGLImageBuffer *pBuffer, uint32_t kind,
                                                                 KGLImageBuffer **ppOwner, KGLImageRect *pRect,
                                                                 bool thisOnly);
NSL_EXPORT void kglDeleteImageBufferInterface(KGLImageBuffer *pBuffer, uint32_t kind);
NSL_EXPORT void kglReleaseImageBufferInterfaces(KGLImageBuffer *pBuffer);
NSL_EXPORT void kglReleaseReformatInterfaces(KGLImageBuffer *pBuffer);
NSL_EXPORT void kglReleaseOwnedInterfaces(KGLImageBuffer *pBuffer, KGLImageObject *pImage);
NSL_EXPORT int kglInvalidateImageBuffer(KGLImageBuffer *pBuffer, int value);
NSL_EXPORT int kglInvalidateImageBufferRect(KGLImageBuffer *pBuffer, const KGLImageRect *pRect);
NSL_EXPORT int kglUpdateImageBufferInterfaces(KGLImageBuffer *pBuffer);
NSL_EXPORT int kglReadBackImageBufferInterfaces(KGLImageBuffer *pBuffer, const KGLImageRect *pRect);
NSL_EXPORT int kglInvalidateImageBufferDevices(KGLImageBuffer *pBuffer);

// Deletes a copy that is no longer linked: at once, or when the last call
// of a walk on it returns.
NSL_EXPORT void kglDeleteUnlinkedInterface(KGLImageBufferInterface *pInterface);

// System-memory access for image locks.
NSL_EXPORT uint8_t *kglFindSystemMemoryBuffer(KGLImageBuffer *pBuffer, const KGLImageInfo **ppInfo);
NSL_EXPORT uint8_t *kglGetSystemMemoryBuffer(KGLImageBuffer *pBuffer, const KGLImageInfo **ppInfo);

} // namespace KovaraGL
