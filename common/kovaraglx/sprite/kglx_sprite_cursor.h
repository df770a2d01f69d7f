// KovaraGL::KGLSpriteCursor: the mouse cursor drawn as a sprite inside the
// engine's own picture.  Each frame it follows the mouse, takes the shape of
// the current system cursor (its hot spot as the image origin, so drawing
// the sprite at the mouse position puts the hot spot under the mouse) and
// hides itself when the mouse has been still for the idle time.  It stays
// out of hit tests, so it never catches the mouse itself.
//
// The mouse position comes from the window when one is set, else from the
// screen; the screen position and the system cursor are read through
// NInputDevices::Current().
#pragma once

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

struct HICON__;

namespace KovaraGL {

class KGLAbstractWindow;

class NSL_EXPORT KGLSpriteCursor : public KGLSprite
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteCursor)

public:
    enum : uint32_t
    {
        // With no system cursor shape, the standard arrow.
        cursorStandardArrow = 0x1,
        // The sprite moves to the mouse position.
        cursorFollowMouse = 0x2,
        // The sprite's image is the current system cursor.
        cursorSystemShape = 0x4,
        // The sprite hides when the mouse has not moved for the idle time.
        cursorHideIdle = 0x8,
        cursorDefaultFlags = 0xF,
        defaultIdleTimeout = 3000,
    };

    KGLSpriteCursor();
    // Leaves the parent (waiting at most 100 ms for the tree's lock), then
    // lets the image go.
    virtual ~KGLSpriteCursor();
    KGLSpriteCursor(const KGLSpriteCursor &) = delete;
    KGLSpriteCursor &operator=(const KGLSpriteCursor &) = delete;

    void SetCursorFlags(uint32_t nFlags) { m_nCursorFlags = nFlags; }
    // flags = (flags | set) & ~clear; returns the new flags.
    uint32_t ModifyCursorFlags(uint32_t nSet, uint32_t nClear);
    uint32_t GetCursorFlags() const { return m_nCursorFlags; }
    // The window whose mouse position is used (not owned; null: the screen).
    void SetWindow(KGLAbstractWindow *pWindow) { m_pWindow = pWindow; }
    void SetIdleTimeout(uint32_t nMilliseconds) { m_nIdleTimeout = nMilliseconds; }
    uint32_t GetIdleTime() const { return m_nIdleTime; }
    bool IsHiddenByIdle() const { return m_bHiddenByIdle != 0; }
    // The handle the image was made from (null before the first).
    HICON__ *GetCursorHandle() const { return m_hCursor; }

    // Position, idle time, shape, then the sprite's own frame step.
    void UpdateFrame(uint32_t nElapsed) override;

    // The position (x, y) as doubles; with a window, converted into the
    // cursor's parent coordinates through the ancestors below the window's
    // own sprite.
    void ToParentPosition(double *pPoint, int32_t x, int32_t y);

protected:
    // The system's calls (the Windows half of the class).
    static HICON__ *LoadStandardArrow();
    // The current system cursor's handle; false when it cannot be had.
    static bool QuerySystemCursor(HICON__ *&hCursor);
    // The mouse in screen coordinates; false when it cannot be had.
    static bool QueryScreenPosition(int32_t &x, int32_t &y);

    void UpdateShape();

    uint32_t m_nCursorFlags;
    KGLAbstractWindow *m_pWindow;
    KGLImage m_image;
    int32_t m_xLast;
    int32_t m_yLast;
    uint32_t m_nIdleTime;
    uint8_t m_bHiddenByIdle;
    uint32_t m_nIdleTimeout;
    HICON__ *m_hCursor;
    HICON__ *m_hArrow;
};

} // namespace KovaraGL
