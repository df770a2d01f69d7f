// KovaraGL::KGLWindowDisplayMethod: how a finished frame reaches a window
// while a stereo display mode is selected.  The display-method producer has
// the frame rendered into its own view images (view 0, and view 1 for
// stereo) and hands them to the method, which composes them and puts them
// on the screen.  The GDI method blits view 0; the anaglyph method mixes the
// views into one colour image; the interleaved method takes alternate rows
// or columns from each.  Stereo display mode names are compared exactly.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/kgl_image_object.h"

#include <cstdint>

namespace KovaraGL {

class KGLAbstractWindow;

class NSL_EXPORT KGLWindowDisplayMethod : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowDisplayMethod)

public:
    KGLWindowDisplayMethod() {}
    virtual ~KGLWindowDisplayMethod();
    KGLWindowDisplayMethod(const KGLWindowDisplayMethod &) = delete;
    KGLWindowDisplayMethod &operator=(const KGLWindowDisplayMethod &) = delete;

    // The size of the view images.
    virtual void SetViewSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight) = 0;
    virtual void AttachWindow(KGLAbstractWindow *pWindow) = 0;
    virtual void DetachWindow(KGLAbstractWindow *pWindow) = 0;
    virtual void OnWindowMoved(KGLAbstractWindow *pWindow) = 0;
    virtual bool EnterExclusiveMode(KGLAbstractWindow *pWindow, int nBitsPerPixel, int nFrequency, bool bChangeMode,
                                    const wchar_t *pwszMonitor) = 0;
    virtual void LeaveExclusiveMode(KGLAbstractWindow *pWindow) = 0;
    // Puts the views (view 1 null for a mono frame) on the window; 0 on
    // success, 1 on failure.
    virtual int Present(KGLAbstractWindow *pWindow, KGLImage *pView0, KGLImage *pView1) = 0;
    // 0 when the name is the method's own, else -1.
    virtual int SetStereoParameter(KGLAbstractWindow *pWindow, const wchar_t *pwszMode, uint32_t nLow,
                                   uint32_t nHigh) = 0;
    virtual bool IsStereo() = 0;
    // Whether the name is the method's own.
    virtual bool IsStereoMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode) = 0;
};

// Blits view 0 to the client area through GDI.
class NSL_EXPORT KGLWindowGDIDisplayMethod : public KGLWindowDisplayMethod
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowGDIDisplayMethod)

public:
    void SetViewSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight) override;
    void AttachWindow(KGLAbstractWindow *pWindow) override;
    void DetachWindow(KGLAbstractWindow *pWindow) override;
    void OnWindowMoved(KGLAbstractWindow *pWindow) override;
    bool EnterExclusiveMode(KGLAbstractWindow *pWindow, int nBitsPerPixel, int nFrequency, bool bChangeMode,
                            const wchar_t *pwszMonitor) override;
    void LeaveExclusiveMode(KGLAbstractWindow *pWindow) override;
    int Present(KGLAbstractWindow *pWindow, KGLImage *pView0, KGLImage *pView1) override;
    int SetStereoParameter(KGLAbstractWindow *pWindow, const wchar_t *pwszMode, uint32_t nLow, uint32_t nHigh) override;
    bool IsStereo() override;
    bool IsStereoMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode) override;

    // Blits the image's DIB section to (0, 0) of the window's client area:
    // 0 when the blit succeeded (or the image has no DIB section: nothing
    // to draw), 1 when it failed.  The DC is released in both cases.
    static int PresentImage(KGLAbstractWindow *pWindow, KGLImageObject *pImage);
};

// The views mixed into one red-cyan image.
class NSL_EXPORT KGLAnaglyphGDIDisplayMethod : public KGLWindowGDIDisplayMethod
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAnaglyphGDIDisplayMethod)

public:
    // Recreates the output image when the size changed.
    void SetViewSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight) override;
    int Present(KGLAbstractWindow *pWindow, KGLImage *pView0, KGLImage *pView1) override;
    int SetStereoParameter(KGLAbstractWindow *pWindow, const wchar_t *pwszMode, uint32_t nLow, uint32_t nHigh) override;
    bool IsStereo() override;
    bool IsStereoMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode) override;

    KGLImage &GetOutputImage() { return m_Output; }

protected:
    KGLImage m_Output;
};

// Alternate rows (value bit 0 clear) or columns (set) from each view; value
// bit 1 exchanges the views.  The parity keeps each view on the same
// physical screen lines wherever the window lies.
class NSL_EXPORT KGLInterleavedGDIDisplayMethod : public KGLWindowGDIDisplayMethod
{
    NSL_DECLARE_RUNTIME_CLASS(KGLInterleavedGDIDisplayMethod)

public:
    KGLInterleavedGDIDisplayMethod() : m_nValue(0), m_nParity(0) {}

    void SetViewSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight) override;
    // Recomputes the parity; a change posts an update.
    void OnWindowMoved(KGLAbstractWindow *pWindow) override;
    int Present(KGLAbstractWindow *pWindow, KGLImage *pView0, KGLImage *pView1) override;
    int SetStereoParameter(KGLAbstractWindow *pWindow, const wchar_t *pwszMode, uint32_t nLow, uint32_t nHigh) override;
    bool IsStereo() override;
    bool IsStereoMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode) override;

    KGLImage &GetOutputImage() { return m_Output; }
    uint32_t GetParity() const { return m_nParity; }

protected:
    KGLImage m_Output;
    uint32_t m_nValue;
    uint32_t m_nParity;
};

// The method of a stereo display mode name; null for the empty name, null,
// names without a method and a failed allocation.  The caller owns it.
NSL_EXPORT KGLWindowDisplayMethod *CreateDisplayMethod(const wchar_t *pwszMode);

// The pixel work of the stereo methods on locked 32-bit buffers, each with
// its own line pitch (exposed for the benchmark).  Anaglyph: the views'
// channels read in view 0's format (1 or 3), written in format 1 order.
NSL_EXPORT void kglMixAnaglyph(const KGLImageInfo &out, uint8_t *pOut, const KGLImageInfo &view0, const uint8_t *pView0,
                               const uint8_t *pView1, int32_t pitch1);
// Interleave of the first and second source (rows, or columns with
// bColumns); bSwapRedBlue exchanges bytes 0 and 2 of every word.
NSL_EXPORT void kglInterleave(const KGLImageInfo &out, uint8_t *pOut, const uint8_t *pFirst, int32_t pitchFirst,
                              const uint8_t *pSecond, int32_t pitchSecond, bool bColumns, bool bSwapRedBlue);

} // namespace KovaraGL
