// The native class RenderableSprite, whose engine sprite
// (VNRenderableSpriteClass::Sprite) calls script methods for its frame
// step (onTimer), rectangle (getRenderRect), hit test (isHitTest) and
// painting (onRender).  A script derives a class and overrides the methods
// it needs; the class's own natives do nothing and answer false.
//
// Every hook call holds the sprite's lock (its tree's lock, recursive per
// thread) from the look-up of the script object to the release of the
// arguments, so that two engine passes on two threads never use the
// sprite's one context at once.  Where the pass already holds the tree's
// lock (the window's frame and paint passes) this is a recursive entry.  A
// hook's script code therefore must not wait for another thread that needs
// the sprite lock: that thread waits for the hook in turn.
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "velnor/classlib/vn_sprite_class.h"
#include "velnor/vn_native_object.h"

#include <cstdint>

namespace Velnor {

class NSL_EXPORT VNRenderableSpriteClass : public VNSpriteSubclass
{
    NSL_DECLARE_RUNTIME_CLASS(VNRenderableSpriteClass)

public:
    enum : int32_t
    {
        k3dMonoview = -1,
        k3dRightView = 0,
        k3dLeftView = 1,
        // Hook exceptions are dropped, or written to the engine's standard
        // output; any other mode drops them.
        errorIgnore = 0,
        errorStdOut = 1,
    };

    // The engine sprite: a plain sprite that links back to its script
    // object (without keeping it alive) and calls it through a context of
    // its own.  Its class name stays "Sprite", and a duplicate the engine
    // makes of it is a plain sprite without hooks.
    class NSL_EXPORT Sprite : public KovaraGL::KGLSprite, public VNNativeObject::ObjectListener
    {
        NSL_DECLARE_RUNTIME_CLASS(Sprite)

    public:
        // A context over the machine; the Rect every getRenderRect call
        // receives, made once.
        Sprite(VNVirtualMachine *pMachine, VNObject *pScriptObject);
        // Leaves the parent (waiting at most 100 ms for its lock), then
        // lets the Rect, the link and the context go.
        virtual ~Sprite();
        Sprite(const Sprite &) = delete;
        Sprite &operator=(const Sprite &) = delete;

        // The base's step, then onTimer(elapsed).
        void UpdateFrame(uint32_t nElapsed) override;
        // The base paints the children, then onRender(render, view).
        void PaintChildren(KovaraGL::KGLPaintContextInterface *pContext, View3D *pView, int nView) override;
        // The base's rectangle joined by the one getRenderRect answers
        // true with.
        bool GetSpriteRect(KovaraGL::KGLSpriteRect *pRect) override;
        // isHitTest(x, y) where the base misses.
        bool IsHitPoint(double x, double y) override;

        // The owner lets go: the link goes and, for the owner, the sprite
        // leaves its parent (200 ms for the lock), so that it is drawn and
        // called no more.
        void OnDetachObject(VNNativeObject *pNative) override;
        void OnReleaseObject(VNNativeObject *pNative) override;

        void SetErrorMode(int32_t nMode) { m_nErrorMode = nMode; }
        int32_t GetErrorMode() const { return m_nErrorMode; }
        VNContext *GetContext() const { return m_pContext; }

        // The pending exception of the sprite's context: in errorStdOut
        // mode its report goes to the engine's standard output
        // ("exception:" message CR LF source "(" line "):" text CR LF);
        // otherwise it is dropped.  Nothing stays pending.
        void ReportHookError();

    private:
        class HookCall;

        VNContext *m_pContext;
        uint8_t m_bOwnContext;
        KSystem::KSmartReference<VNObject> m_refScriptObject;
        VNObjectHolder m_holderRect;
        int32_t *m_pRectData;
        int32_t m_nErrorMode;
    };

    explicit VNRenderableSpriteClass(VNClass *pMetaclass);
    virtual ~VNRenderableSpriteClass();

    // The template, the constants, "<init>", then the methods.
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeRenderableSpriteClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
