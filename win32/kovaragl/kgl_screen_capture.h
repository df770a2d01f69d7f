// One picture of a desktop window, or of a rectangle of the screen, grabbed
// on demand into a 32-bit image, and synthetic keyboard and mouse input for
// a remote user.
//
// A window is printed with PrintWindow (so that it need not be on top);
// the screen is copied by block transfer, through layered windows when the
// layered-windows flag is set.  The object takes no lock: its user
// serialises calls.
#pragma once

#include "common/kovaragl/kgl_image_object.h"

#include <cstdint>

struct HWND__;

namespace KovaraGL {

class NSL_EXPORT KGLScreenCapture : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLScreenCapture)

public:
    // The whole screen, no size yet.
    KGLScreenCapture();
    virtual ~KGLScreenCapture();
    KGLScreenCapture(const KGLScreenCapture &) = delete;
    KGLScreenCapture &operator=(const KGLScreenCapture &) = delete;

    // The source window (null: the screen); the two further words are not
    // used.  Sets the layered-windows flag and clears the other flag.
    void SetWindow(HWND__ *hWindow, int64_t nReserved1 = 0, int64_t nReserved2 = 0);
    HWND__ *GetWindow() const { return m_hWindow; }
    // Kept and reported only.
    uint8_t GetFlag() const { return m_flag; }
    bool IsLayeredWindows() const { return m_flagLayered != 0; }
    // The top-left corner of the screen rectangle (without a window).
    void SetOrigin(int32_t x, int32_t y);
    // A new size re-creates the capture image; the current one keeps it.
    // 0, or 1 when the image cannot be made.
    int SetSize(int32_t nWidth, int32_t nHeight);
    int32_t GetWidth() const { return m_nWidth; }
    int32_t GetHeight() const { return m_nHeight; }

    // The capture image with the new picture; null when the window is gone
    // or the image has no DIB section.
    KGLImage *Capture();

    // A key press or release of the virtual-key code (modifier keys with
    // the extended flag; releasing a left or right shift or control key
    // also releases the generic one).  The two words are not used.
    static int InjectKey(int64_t nKey, uint32_t nReserved1, uint32_t nReserved2, bool bKeyUp);
    // Mouse buttons 0 to 10: left, right and middle down and up, the wheel
    // (the amount in 1/256 notch), the two extra buttons down and up.
    static int InjectMouseButton(int32_t nEvent, int32_t nAmount);
    // A move by (x, y), or to the screen point (x, y).
    static int InjectMouseMove(int32_t x, int32_t y, bool bRelative);

protected:
    HWND__ *m_hWindow;
    uint8_t m_flag;
    uint8_t m_flagLayered;
    int32_t m_nOriginX;
    int32_t m_nOriginY;
    int32_t m_nWidth;
    int32_t m_nHeight;
    KGLImage m_image;
};

} // namespace KovaraGL
