// A game frame of a sprite tree without a window: 1,000 image sprites moved
// by SetPosition from the game thread under the tree's lock, and 1,000
// animated by looping move actions inside the frame step, each frame
// timed.  The moves are set against a plain loop writing the same positions
// into an array under one lock (the same sharable mutex), in one run; the
// frames per second of the whole frame are printed beside.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "win32/kovara/ksys_synchronism.h"

#include "bench/bench_timing.h"

#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int kSprites = 1000;
constexpr int kFrames = 50;
constexpr int kRounds = 3;

struct Position
{
    double x;
    double y;
};

Position PositionAt(int i, int frame)
{
    return Position{double((i * 7 + frame * 3) % 640), double((i * 13 + frame) % 480)};
}

} // namespace

int main()
{
    KGLImage image;
    if (image.CreateImage(16, 16, formatARGB, 32, 0, 1, 0) != 0)
        return 1;
    KSystem::KSharableMutex *pMutex = KSystem::CreateGlobalMutex();
    KGLSprite root;
    std::vector<KGLSprite *> moved;
    pMutex->Lock(-1);
    for (int i = 0; i < 2 * kSprites; ++i)
    {
        KGLSprite *pSprite = new KGLSprite;
        pSprite->AttachImage(&image, nullptr);
        pSprite->SetPosition(PositionAt(i, 0).x, PositionAt(i, 0).y);
        root.AddChild(pSprite);
        if (i < kSprites)
        {
            moved.push_back(pSprite);
            continue;
        }
        KGLSpriteAction *pAction = new KGLSpriteAction;
        pAction->SetActionType(KGLSprite::Action::actionTurn);
        pAction->SetDuration(1000, 0);
        pAction->SetMoveTo(pSprite, PositionAt(i, 100).x, PositionAt(i, 100).y, 1, 1);
        pSprite->AddAction(pAction);
    }
    pMutex->Unlock();

    // The moves alone, then the whole frame: the moves and the frame step.
    double move = 0, frame = 0;
    int nFrame = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        double moveRound = 0, frameRound = 0;
        for (int f = 0; f < kFrames; ++f, ++nFrame)
        {
            const double start = Now();
            pMutex->Lock(-1);
            for (int i = 0; i < kSprites; ++i)
            {
                const Position p = PositionAt(i, nFrame);
                moved[size_t(i)]->SetPosition(p.x, p.y);
            }
            pMutex->Unlock();
            const double afterMoves = Now();
            pMutex->Lock(-1);
            root.UpdateFrame(16);
            pMutex->Unlock();
            moveRound += afterMoves - start;
            frameRound += Now() - start;
        }
        if (round == 0 || moveRound < move)
            move = moveRound;
        if (round == 0 || frameRound < frame)
            frame = frameRound;
    }
    move /= kFrames;
    frame /= kFrames;

    std::vector<Position> plain(kSprites);
    const double write = BestOf(kRounds,
                                [&] {
                                    for (int f = 0; f < kFrames; ++f, ++nFrame)
                                    {
                                        pMutex->Lock(-1);
                                        for (int i = 0; i < kSprites; ++i)
                                            plain[size_t(i)] = PositionAt(i, nFrame);
                                        pMutex->Unlock();
                                    }
                                }) /
                         kFrames;
    double sum = 0;
    for (const Position &p : plain)
        sum += p.x + p.y;

    std::printf("sprite move: %d moves %.3f ms, plain writes %.3f ms (checksum %.0f); frame with %d animated "
                "%.3f ms, %.1f frames/s\n",
                kSprites, move * 1e3, write * 1e3, sum, kSprites, frame * 1e3, frame > 0 ? 1 / frame : 0.0);
    std::printf("sprite-move-1000/plain-writes: %.3f\n", write > 0 ? move / write : 0.0);
    pMutex->Lock(-1);
    root.RemoveAllChildren();
    pMutex->Unlock();
    return 0;
}
