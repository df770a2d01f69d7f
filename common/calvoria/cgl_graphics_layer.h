// CalvoriaGL::CGLGraphicsLayer: a screen or layer of a scenario, a sprite
// with a layer style (type, buffer size, offset, pivot, priority), a stored
// parameter (where the next move starts), a list of move points and the two
// image sub-layers of a crossfade.  CGLGraphicsLayer::LayerMoveAction plays
// a move: position, zoom, angle, transparency and filter values along a
// chain of points with an eased cubic per segment.
//
// Outside input is bounded: a style's buffer is at most maxLayerSide pixels
// a side and maxLayerBytes in all, and a saved move list at most
// maxMovePoints points and never more than the stream still holds.
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"

#include <cstdint>

namespace CalvoriaGL {

// Hands a layer the buffer object to attach to its buffer (asked with 1);
// null attaches nothing.
class NSL_EXPORT CGLBufferProvider
{
public:
    virtual ~CGLBufferProvider();
    virtual KovaraGL::KGLObject *GetBufferObject(int nKind) = 0;
};

class NSL_EXPORT CGLGraphicsLayer : public KovaraGL::KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(CGLGraphicsLayer)

public:
    enum : int32_t
    {
        typeLayer = 0,
        typeSubLayer = 1,
        typeBufLayer = 2,
        typeLayerSet = 3,
        typeFbVram = 4,
        typeFbRam = 5,
        typeFbCpu = 6,
    };
    enum : uint32_t
    {
        styleBytes = 36,
        paramBytes = 32,
        pointBytes = 44,
        maxLayerSide = 16384,
        maxMovePoints = 65536,
        // x, y, z, zoom x, zoom y, angle, transparency.
        moveMask = 0x3307,
    };
    static constexpr uint64_t maxLayerBytes = 1ull << 30;

    struct LayerStyle
    {
        int32_t reserved = 0;
        int32_t layer_type = 0;
        int32_t priority = 0;
        int32_t layer_width = 1280;
        int32_t layer_height = 720;
        int32_t offset_x = 0;
        int32_t offset_y = 0;
        int32_t pivot_x = 0;
        int32_t pivot_y = 0;

        // The buffer size is one a layer may allocate.
        bool HasSaneSize() const;
    };

    struct LayerParam
    {
        float x = 0, y = 0;
        float sx = 1.0f, sy = 1.0f;
        float rz = 0;
        int32_t tr = 0;
        int32_t fp = 0;
        int32_t fp2 = 0;
    };

    struct MovePoint
    {
        LayerParam param;
        uint32_t time = 0;
        float v0 = 1.0f;
        float v1 = 1.0f;
    };

    class NSL_EXPORT LayerMoveAction : public KovaraGL::KGLSprite::Action
    {
        NSL_DECLARE_DYNCREATE_CLASS(LayerMoveAction)

    public:
        LayerMoveAction();
        virtual ~LayerMoveAction();
        static NSLObject *CreateObject();

        KovaraGL::KGLObject *Duplicate() override;
        int SaveObject(KSystem::KFileInterface *pStream) override;
        int LoadObject(KSystem::KFileInterface *pStream) override;
        void Apply(Parameter &param, double t) override;

        // The duration is the sum of the points' times.
        void SetMovePoints(const KSystem::KArray<MovePoint> &points, bool bOffset);

        uint8_t m_fOffset;
        KSystem::KArray<MovePoint> m_points;
    };

    CGLGraphicsLayer();
    CGLGraphicsLayer(const CGLGraphicsLayer &layer);
    virtual ~CGLGraphicsLayer();
    static NSLObject *CreateObject();

    KovaraGL::KGLObject *Duplicate() override;
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    void UpdateFrame(uint32_t nElapsed) override;

    void SetLayerStyle(const LayerStyle &style);
    const LayerStyle &GetLayerStyle() const { return m_style; }
    // 0, or 1 when the style's size is refused (nothing changed).
    int SetupBuffer(CGLBufferProvider *pProvider);
    LayerParam GetCurrentParam();
    LayerParam GetLastParam();
    void SetLayerParam(const LayerParam &param);
    void PrepareMove(bool bOffset);
    void AddMovePoint(const MovePoint &point) { m_arrayMoves.Add(point); }
    void StartMove(uint32_t nLoop, bool bOffset);
    int LoadLayerImage(const wchar_t *pwszPath, int32_t nFadeTime);
    bool IsMoving(bool bAll);
    void FinishMove(bool bAll, bool bFlush);
    CGLGraphicsLayer *FindLayerByPath(const wchar_t *pwszPath);

    CGLGraphicsLayer *GetSubLayer() const { return m_refSub.Get(); }
    CGLGraphicsLayer *GetFadeOutLayer() const { return m_refFadeOut.Get(); }

    // 0, or 1 when the style's size is refused (nothing changed).
    static int SetupLayerBuffer(const LayerStyle &style, KovaraGL::KGLSprite *pSprite, CGLBufferProvider *pProvider);
    static void SetSpriteStyle(KovaraGL::KGLSprite *pSprite, const LayerStyle &style);
    static LayerParam ReadSpriteParam(KovaraGL::KGLSprite *pSprite);
    static void ApplySpriteParam(KovaraGL::KGLSprite *pSprite, const LayerParam &param);
    static KovaraGL::KGLSprite *FindSpriteByPath(KovaraGL::KGLSprite *pSprite, const wchar_t *pwszPath);

    LayerStyle m_style;
    uint8_t m_fStoredParam;
    LayerParam m_paramStored;
    KSystem::KArray<MovePoint> m_arrayMoves;
    KSystem::KSmartReference<CGLGraphicsLayer> m_refSub;
    KSystem::KSmartReference<CGLGraphicsLayer> m_refFadeOut;
};

} // namespace CalvoriaGL
