// KovaraGL::KGLSpriteWaveHighlight: a mesh highlight whose grid is laid out
// flat every frame and displaced in depth by a list of effectors it owns.
//
// KGLSpriteWaveHighlight::Effector is the effector interface: told the grid
// when it is added (Attach), stepped every frame (Update; true when it has
// finished and is to be deleted) and let to move the grid's vertices
// (Apply; true when it changed any).
//
// KGLSpriteWaveHighlight::WaveEffector is a circular sine wave spreading
// from a centre: a vertex at distance r moves in z by
//   -amplitude × sin(2π (r / (speed × period) - time / period)),
// optionally summed over a (2n + 1) × (2n + 1) lattice of sources spaced by
// the repeat rectangle's width and height, each fading linearly to 0 at the
// fade radius.  Its saved body is six IEEE doubles (centre x and y, time,
// amplitude, period, speed); the repeat count, rectangle and fade radius are
// not saved, and a loaded wave takes their defaults.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_object.h"
#include "common/kovaraglx/sprite/kglx_sprite_mesh_highlight.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSpriteWaveHighlight : public KGLSpriteMeshHighlight
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteWaveHighlight)

public:
    class Effector;
    class WaveEffector;

    KGLSpriteWaveHighlight();
    // The mesh highlight's copy, then every effector copied through its own
    // Duplicate (a result that is not an effector leaves a null entry).
    KGLSpriteWaveHighlight(const KGLSpriteWaveHighlight &sprite);
    KGLSpriteWaveHighlight &operator=(const KGLSpriteWaveHighlight &) = delete;
    // Deletes the effectors.
    virtual ~KGLSpriteWaveHighlight();

    KGLObject *Duplicate() override;
    // The mesh highlight's body, then u32 n and n effector records (a null
    // entry is the empty record).  0, or the first failing status.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // The mesh highlight's body, then the effector records one by one: an
    // entry that is not an effector is null.  A list cut short (or a count
    // beyond the data) answers 1 with the entries read kept.  Loaded
    // effectors are not attached.
    int LoadObject(KSystem::KFileInterface *pStream) override;
    // The sprite's step; then the effectors step (finished ones are deleted
    // and the list closed up), the grid is laid flat and every effector
    // displaces it; an effector that moved a vertex invalidates the sprite.
    // Only grids of 1 to maxDivision cells across and down are laid out and
    // given to the effectors.
    void UpdateFrame(uint32_t nElapsed) override;

    // Attaches the effector to the grid and appends it; the sprite owns it
    // from then on (also when it cannot be appended: it is then deleted).
    void AddEffector(Effector *pEffector);

    uint32_t GetEffectorCount() const { return m_effectors.GetLength(); }
    Effector *GetEffectorAt(uint32_t index) const { return m_effectors.GetAt(index); }

    static NSLObject *CreateObject();

protected:
    // Owned; entries may be null.
    KSystem::KObjectArray<Effector> m_effectors;
};

class NSL_EXPORT KGLSpriteWaveHighlight::Effector : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(Effector)

public:
    Effector() {}
    Effector(const Effector &) = delete;
    Effector &operator=(const Effector &) = delete;
    virtual ~Effector();

    // Told the grid when the effector is added; nothing here.
    virtual void Attach(int32_t nColumns, int32_t nRows, int32_t nWidth, int32_t nHeight);
    // The frame step: true when the effector has finished (it is then
    // deleted); true here.
    virtual bool Update(KGLSpriteWaveHighlight *pSprite, uint32_t nElapsed);
    // Moves vertices of the (cols + 1) × (rows + 1) grid; true when any
    // changed.  False here.
    virtual bool Apply(KGLSpriteWaveHighlight *pSprite, K3DFloatVector4 *pVertices, int32_t nColumns, int32_t nRows);

    static NSLObject *CreateObject();
};

class NSL_EXPORT KGLSpriteWaveHighlight::WaveEffector : public KGLSpriteWaveHighlight::Effector
{
    NSL_DECLARE_DYNCREATE_CLASS(WaveEffector)

public:
    enum : uint32_t
    {
        // Bytes of the saved body.
        bodyBytes = 48,
    };

    // Repeat rectangle: x and y are not used; width and height space the
    // lattice.
    struct RepeatRect
    {
        int32_t x;
        int32_t y;
        int32_t width;
        int32_t height;
    };

    WaveEffector();
    // Time, amplitude, period and speed; centre (0, 0), no repeats and the
    // default fade radius.
    WaveEffector(const WaveEffector &effector);
    WaveEffector &operator=(const WaveEffector &) = delete;
    virtual ~WaveEffector();

    KGLObject *Duplicate() override;
    // 0, or 1 when the stream took fewer than the 48 bytes.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // 0, or 1 for a short read (nothing changed then); the repeats go back
    // to their defaults.
    int LoadObject(KSystem::KFileInterface *pStream) override;

    void Attach(int32_t nColumns, int32_t nRows, int32_t nWidth, int32_t nHeight) override;
    // time += elapsed / 1000, wrapped into the period once it exceeds it;
    // false (a wave never finishes).
    bool Update(KGLSpriteWaveHighlight *pSprite, uint32_t nElapsed) override;
    // The displacement of every vertex; true.
    bool Apply(KGLSpriteWaveHighlight *pSprite, K3DFloatVector4 *pVertices, int32_t nColumns, int32_t nRows) override;

    void SetWave(const K2DVector &center, double amplitude, double period, double speed);
    void SetRepeat(const RepeatRect &rect, int32_t nCount, double fadeRadius);
    void SetTime(double time) { m_time = time; }

    const K2DVector &GetCenter() const { return m_center; }
    double GetTime() const { return m_time; }
    double GetAmplitude() const { return m_amplitude; }
    double GetPeriod() const { return m_period; }
    double GetSpeed() const { return m_speed; }
    int32_t GetRepeatCount() const { return m_nRepeat; }
    const RepeatRect &GetRepeatRect() const { return m_rectRepeat; }
    double GetFadeRadius() const { return m_fadeRadius; }

    static NSLObject *CreateObject();

protected:
    K2DVector m_center;
    double m_time;
    double m_amplitude;
    double m_period;
    double m_speed;
    int32_t m_nRepeat;
    RepeatRect m_rectRepeat;
    double m_fadeRadius;
};

} // namespace KovaraGL
