// The native class MovieSprite over the engine's movie sprites
// (KovaraGL::KGLSpriteMovie): a movie opened with the sprite's own media
// player and shown in its place in the sprite tree.
#pragma once

#include "velnor/classlib/vn_sprite_class.h"

namespace Velnor {

class NSL_EXPORT VNMovieSpriteClass : public VNSpriteSubclass
{
    NSL_DECLARE_RUNTIME_CLASS(VNMovieSpriteClass)

public:
    // The most channels getVolume and setVolume take: no media layout of
    // the engine has more lines than the volume-line mask has bits.
    static constexpr int64_t kMaxChannels = 32;

    explicit VNMovieSpriteClass(VNClass *pMetaclass);
    virtual ~VNMovieSpriteClass();

    // The template, playDrawDirect, "<init>", then the methods.
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeMovieSpriteClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
