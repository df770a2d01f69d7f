// The sprite tree's frame and its save stream, 10,000 sprites flat (one
// root) and 10 deep (1,000 chains of ten).  Per frame: UpdateFrame,
// PostUpdateFrame and CollectDrawImageParams of the whole tree, against a
// plain loop that computes the same 10,000 affine transforms into an array
// (the overhead ratio, printed beside the 16.7 ms frame budget).  Saving and
// loading the tree against a raw write and read of the same byte count
// through the same KSmartBuffer.  Each side runs a few rounds and the best
// time counts.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_registration.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include "bench/bench_timing.h"

#include <cmath>
#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int kSprites = 10000;
constexpr int kDepth = 10;
constexpr int kRounds = 5;
constexpr int kFrames = 10;

KGLSprite *NewSprite(KGLImage &image, int i)
{
    KGLSprite *pSprite = new KGLSprite;
    pSprite->AttachImage(&image, nullptr);
    pSprite->SetPosition(i % 640, (i / 640) % 480);
    pSprite->SetAngle(i % 360);
    pSprite->SetZoom(1.0 + (i % 3) * 0.25, 1.0);
    return pSprite;
}

// 10,000 sprites under one root, or as 1,000 chains of ten.
void BuildTree(KGLSprite &root, KGLImage &image, bool bDeep)
{
    if (!bDeep)
    {
        for (int i = 0; i < kSprites; ++i)
            root.AddChild(NewSprite(image, i));
        return;
    }
    for (int c = 0; c < kSprites / kDepth; ++c)
    {
        KGLSprite *pParent = &root;
        for (int d = 0; d < kDepth; ++d)
        {
            KGLSprite *pSprite = NewSprite(image, c * kDepth + d);
            pParent->AddChild(pSprite);
            pParent = pSprite;
        }
    }
}

// The reference: the affines of the same parameters, computed plainly.
void PlainAffines(std::vector<KGLAffine> &out)
{
    for (int i = 0; i < kSprites; ++i)
    {
        const double a = (i % 360) * 0.017453292519943295;
        const double b = a + 90 * 0.017453292519943295;
        const double sx = 1.0 + (i % 3) * 0.25;
        KGLAffine &m = out[i];
        m.a11 = (float)(std::cos(a) * sx);
        m.a21 = (float)(std::sin(a) * sx);
        m.a12 = (float)std::cos(b);
        m.a22 = (float)std::sin(b);
        m.a13 = (float)(i % 640);
        m.a23 = (float)((i / 640) % 480);
    }
}

} // namespace

int main()
{
    RegisterClassOf<KGLSprite>();
    KGLImage image;
    if (image.CreateImage(16, 16, formatARGB, 32, 0, 1, 0) != 0)
        return 1;
    std::vector<KGLAffine> affines(kSprites);
    const double plainSeconds = BestOf(kRounds, [&] { PlainAffines(affines); });
    int nResult = 0;
    double worstSave = 0;
    for (bool bDeep : {false, true})
    {
        KGLSprite root;
        BuildTree(root, image, bDeep);
        KGLDrawImageParamList list;
        const double frameSeconds = BestOf(kRounds, [&] {
            for (int f = 0; f < kFrames; ++f)
            {
                root.UpdateFrame(16);
                root.PostUpdateFrame();
                list.Clear();
                root.CollectDrawImageParams(&list, nullptr, -1);
            }
        }) / kFrames;
        std::printf("%s: frame %.2f ms (budget 16.7 ms), plain affines %.3f ms, overhead ratio %.1f, %u draws\n",
                    bDeep ? "10 deep" : "flat", frameSeconds * 1e3, plainSeconds * 1e3, frameSeconds / plainSeconds,
                    list.GetCount());

        KSystem::KSmartBuffer buffer;
        const double saveSeconds = BestOf(kRounds, [&] {
            buffer.Seek(0, KSystem::KFileInterface::seekBegin);
            KGLObject::WriteObject(&root, &buffer);
        });
        const uint32_t nBytes = (uint32_t)buffer.GetLength();
        size_t nLoaded = 0;
        const double loadSeconds = BestOf(kRounds, [&] {
            buffer.Seek(0, KSystem::KFileInterface::seekBegin);
            KGLObject *pObject = KGLObject::ReadObject(&buffer);
            nLoaded += pObject != nullptr;
            delete pObject;
        });
        std::vector<uint8_t> bytes(nBytes, 0x5A);
        KSystem::KSmartBuffer raw;
        const double rawWriteSeconds = BestOf(kRounds, [&] {
            raw.Seek(0, KSystem::KFileInterface::seekBegin);
            raw.Write(bytes.data(), nBytes);
        });
        const double rawReadSeconds = BestOf(kRounds, [&] {
            raw.Seek(0, KSystem::KFileInterface::seekBegin);
            raw.Read(bytes.data(), nBytes);
        });
        std::printf("%s: %u bytes; save %.2f ms, raw write %.3f ms, ratio %.1f; load %.2f ms, raw read %.3f ms, "
                    "ratio %.1f\n",
                    bDeep ? "10 deep" : "flat", nBytes, saveSeconds * 1e3, rawWriteSeconds * 1e3,
                    saveSeconds / rawWriteSeconds, loadSeconds * 1e3, rawReadSeconds * 1e3,
                    loadSeconds / rawReadSeconds);
        if (nLoaded != (size_t)kRounds || list.GetCount() != (uint32_t)kSprites)
            nResult = 1;
        const double saveRatio = saveSeconds / rawWriteSeconds;
        worstSave = saveRatio > worstSave ? saveRatio : worstSave;
    }
    // The slower of the two trees' saves.
    std::printf("sprite-save/raw-write: %.3f\n", worstSave);
    return nResult;
}
