// Sprite actions: objects in a sprite's action queue that drive the
// animated fields of a parameter block over time (position, centre, zoom,
// angle, transparency and the two filter parameters), once, in a loop or
// back and forth.
//
// KGLSprite::Action is the timing base: it turns elapsed milliseconds into
// a curve parameter t in [0, 1] and calls Apply; KGLSpriteAction follows
// cubic Bezier curves (threed/math/k3d_bezier_curve.h) with it.  Every
// frame the sprite rebuilds its current block from the block it had when
// the queue last became non-empty, stepping every queued action on it.
//
// Saved bodies (inside the object record, little-endian):
//   base action, 28 bytes: u32 mode, u32 pause mark (bit 0), u32 elapsed,
//     u32 delay, u32 duration, u32 absolute flags, u32 relative flags;
//   curve action: the base body, then per curve u32 n and the n control
//     values (move 24 bytes each, centre and zoom 16, angle, transparency
//     and filter 8).  The filter-2 curve is not part of the body.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSprite::Action : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(Action)

public:
    enum : uint32_t
    {
        actionOnce = 0,
        actionLoop = 1,
        actionTurn = 2,
    };

    // The bytes of the base body.
    enum : uint32_t
    {
        baseBodyBytes = 28,
    };

    Action();
    virtual ~Action();

    // A new base action with the same seven members.
    KGLObject *Duplicate() override;
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // Steps the action by nElapsed ms and applies its state to the block;
    // true when it is done (it then applied its end state).
    virtual bool Advance(Parameter &param, uint32_t nElapsed);
    // Applies the end state (t = 1.0).
    virtual void Finish(Parameter &param);
    // Applies the state at t; the base has none.
    virtual void Apply(Parameter &param, double t);

    // Any mode other than loop and back and forth runs once.
    void SetActionType(uint32_t nMode) { m_mode = nMode; }
    void SetDuration(uint32_t nDuration, uint32_t nDelay)
    {
        m_duration = nDuration;
        m_delay = nDelay;
    }
    // While the pause mark is set the delay is used up first, and a zero
    // duration finishes at once.
    void Pause() { m_pause = 1; }
    void Restart() { m_pause = 0; }

    uint32_t GetActionType() const { return m_mode; }
    bool IsPaused() const { return m_pause != 0; }
    uint32_t GetElapsed() const { return m_elapsed; }
    uint32_t GetDelay() const { return m_delay; }
    uint32_t GetDuration() const { return m_duration; }
    uint32_t GetAbsoluteFlags() const { return m_absoluteFlags; }
    uint32_t GetRelativeFlags() const { return m_relativeFlags; }

    static NSLObject *CreateObject();

protected:
    void CopyTiming(const Action &action);

    uint32_t m_mode;
    uint8_t m_pause;
    uint32_t m_elapsed;
    uint32_t m_delay;
    uint32_t m_duration;
    uint32_t m_absoluteFlags;
    uint32_t m_relativeFlags;
};

class NSL_EXPORT KGLSpriteAction : public KGLSprite::Action
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteAction)

public:
    // Flag bits of the curve groups, the same in the absolute and the
    // relative flags.
    enum : uint32_t
    {
        flagMoveX = 0x1,
        flagMoveY = 0x2,
        flagMoveZ = 0x4,
        flagMove = 0x7,
        flagCenterX = 0x10,
        flagCenterY = 0x20,
        flagCenter = 0x30,
        flagZoomX = 0x100,
        flagZoomY = 0x200,
        flagZoom = 0x300,
        flagAngle = 0x1000,
        flagTransparency = 0x2000,
        flagFilter = 0x4000,
        flagFilter2 = 0x8000,
    };

    KGLSpriteAction();
    virtual ~KGLSpriteAction();

    KGLObject *Duplicate() override;
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    void Apply(KGLSprite::Parameter &param, double t) override;

    // One-segment curves from the sprite's current value to the target, each
    // setting its group's absolute bits.  The tangent factors a0 and a1:
    // 1 and 1 move linearly, 0 and 0 ease in and out.
    void SetMoveTo(KGLSprite *pSprite, double x, double y, double a0, double a1);
    void SetZoomTo(KGLSprite *pSprite, double x, double y, double a0, double a1);
    void SetRotationTo(KGLSprite *pSprite, double rAngle, double a0, double a1);
    // Linear; the transparencies taken as unsigned, the filter values as
    // signed numbers.
    void SetTransparencyTo(KGLSprite *pSprite, uint32_t nTransparency);
    void SetFilterTo(KGLSprite *pSprite, int32_t nValue);
    void SetFilter2To(KGLSprite *pSprite, int32_t nValue);

    // Whole curves copied in; the group's bits go into the relative flags
    // with bOffset, else into the absolute ones.
    void SetBezierCurve(const KSystem::KArray<K3DVector> &curve, bool bOffset);
    void SetCenterCurve(const KSystem::KArray<K2DVector> &curve, bool bOffset);
    void SetZoomCurve(const KSystem::KArray<K2DVector> &curve, bool bOffset);
    void SetAngleCurve(const KSystem::KArray<double> &curve, bool bOffset);
    void SetTransparencyCurve(const KSystem::KArray<double> &curve, bool bOffset);
    void SetFilterParamCurve(const KSystem::KArray<double> &curve, bool bOffset);
    void SetFilter2ParamCurve(const KSystem::KArray<double> &curve, bool bOffset);

    const KSystem::KArray<K3DVector> &GetMoveCurve() const { return m_move; }
    const KSystem::KArray<K2DVector> &GetCenterCurve() const { return m_center; }
    const KSystem::KArray<K2DVector> &GetZoomCurve() const { return m_zoom; }
    const KSystem::KArray<double> &GetAngleCurve() const { return m_angle; }
    const KSystem::KArray<double> &GetTransparencyCurve() const { return m_transparency; }
    const KSystem::KArray<double> &GetFilterCurve() const { return m_filter; }
    const KSystem::KArray<double> &GetFilter2Curve() const { return m_filter2; }

    static NSLObject *CreateObject();

protected:
    void SetGroupFlags(uint32_t nBits, bool bOffset);

    KSystem::KArray<K3DVector> m_move;
    KSystem::KArray<K2DVector> m_center;
    KSystem::KArray<K2DVector> m_zoom;
    KSystem::KArray<double> m_angle;
    KSystem::KArray<double> m_transparency;
    KSystem::KArray<double> m_filter;
    KSystem::KArray<double> m_filter2;
};

// Rounds to the nearest integer, ties to even, and takes the result modulo
// 2^32 (NaN gives 0).
NSL_EXPORT uint32_t kglRoundModulo32(double v);

} // namespace KovaraGL
