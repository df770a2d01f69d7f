// Readers of the sprite layer's saved bodies.  Actions, animators and wave
// effectors (KovaraGL::KGLSpriteAction::LoadObject,
// KGLSpriteAnimator::LoadObject, KGLSpriteWaveHighlight::WaveEffector::
// LoadObject):
// any bytes end with 0 or 1 without reserving memory ahead of the data; a
// body read with 0 is written again and reads back to the same bytes.
// Sprite trees (KGLObject::ReadObject of a KGLSprite record): any bytes
// yield a tree or nothing; a tree read is written, and what it writes reads
// back to a tree that writes the same bytes.  Mesh highlights and a sprite
// painted by the depth drawer are read as trees too.  Secondary buffers of the multi-view sprite
// (KGLSpriteMultiView::SecondaryBuffer::LoadObject): the body's round, for
// small images of the software renderers' kinds.  Text and rectangle sprites (their records,
// KGLObject::ReadObject): the same round, the text laid out again from what
// was read.  Edit sprites (their records): the same round; counts beyond
// the data are refused before anything is reserved.  Widget records (the
// progress bar, the scroll bar, the wave highlight with its effector list
// and the movie sprite without a movie, whose mutated paths name no file
// that opens): the same round, after a frame step and a copy of what was
// read.
#include "fuzz_harness.h"
#include "object_bodies.h"

#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaraglx/render/kglx_sprite_depth_drawer.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "common/kovaraglx/sprite/kglx_sprite_animator.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit_column.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"
#include "common/kovaraglx/sprite/kglx_sprite_mesh_highlight.h"
#include "common/kovaraglx/sprite/kglx_sprite_movie.h"
#include "common/kovaraglx/sprite/kglx_sprite_multi_view.h"
#include "common/kovaraglx/sprite/kglx_sprite_progress_bar.h"
#include "common/kovaraglx/sprite/kglx_sprite_rectangle.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_bar.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"
#include "common/kovaraglx/sprite/kglx_sprite_wave_highlight.h"

#include <cstring>
#include <memory>

using namespace KovaraGL;

namespace {

using Fuzz::InputStream;

// The first input byte picks the body by its remainder of 3: 0 an action,
// 1 an animator, 2 a wave effector.
enum
{
    bodyAction,
    bodyAnimator,
    bodyWaveEffector,
};

int KindOf(uint8_t nKind)
{
    return nKind % 3;
}

KGLObject *NewBody(uint8_t nKind)
{
    switch (KindOf(nKind)) {
    case bodyAnimator:
        return new KGLSpriteAnimator;
    case bodyWaveEffector:
        return new KGLSpriteWaveHighlight::WaveEffector;
    default:
        return new KGLSpriteAction;
    }
}

class SpriteBodyReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "sprite bodies"; }
    uint32_t SeedNumber() const override { return 0x5B0D; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KGLSprite sprite;
        KGLSpriteAction action;
        action.SetMoveTo(&sprite, 10, 20, 1, 1);
        action.SetZoomTo(&sprite, 2, 2, 0, 0);
        action.SetTransparencyTo(&sprite, 128);
        action.SetDuration(500, 20);
        action.SetActionType(KGLSprite::Action::actionTurn);
        KGLSpriteAnimator animator;
        animator.SetAnimation(3, 1, 4, 2, 700);
        int nResult = 0;
        Fuzz::Bytes actionBody = {0};
        const Fuzz::Bytes a = Fuzz::SavedBody(action, nResult);
        actionBody.insert(actionBody.end(), a.begin(), a.end());
        Fuzz::Bytes animatorBody = {1};
        const Fuzz::Bytes b = Fuzz::SavedBody(animator, nResult);
        animatorBody.insert(animatorBody.end(), b.begin(), b.end());
        KGLSpriteWaveHighlight::WaveEffector wave;
        wave.SetWave(K2DVector(12.5, -3), 7, 3, 20);
        wave.SetTime(1.25);
        Fuzz::Bytes waveBody = {2};
        const Fuzz::Bytes c = Fuzz::SavedBody(wave, nResult);
        waveBody.insert(waveBody.end(), c.begin(), c.end());
        seeds.push_back(Fuzz::MakeSeed("curve action", actionBody));
        seeds.push_back(Fuzz::MakeSeed("animator without a path", animatorBody));
        seeds.push_back(Fuzz::MakeSeed("wave effector", waveBody));
        for (const Fuzz::Seed &seed : seeds)
            m_seeds.push_back(seed.bytes);
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (input.empty())
            return;
        const Fuzz::Bytes body(input.begin() + 1, input.end());
        // An animator with a path would open whatever file the mutant names;
        // only refused lengths are read (the path's own reading is the same
        // counted reading as the curves').
        if (KindOf(input[0]) == bodyAnimator && body.size() >= 4) {
            const uint32_t n = SavedBody::GetWord(body.data());
            if (n != 0 && n <= kglMaxSavedCount)
                return;
        }
        std::unique_ptr<KGLObject> pObject(NewBody(input[0]));
        InputStream stream(body);
        const int nRead = pObject->LoadObject(&stream);
        check.Expect(nRead == 0 || nRead == 1, "result word");
        if (check.Intact())
            for (const Fuzz::Bytes &seed : m_seeds)
                if (input == seed)
                    check.Expect(nRead == 0, "a seed body did not read");
        if (nRead != 0)
            return;
        int nSaved = 0;
        const Fuzz::Bytes written = Fuzz::SavedBody(*pObject, nSaved);
        check.Expect(nSaved == 0, "a body read is not written");
        std::unique_ptr<KGLObject> pBack(NewBody(input[0]));
        InputStream again(written);
        check.Expect(pBack->LoadObject(&again) == 0, "the written body does not read back");
        int nRewritten = 0;
        check.Expect(Fuzz::SavedBody(*pBack, nRewritten) == written, "the body changed in the round");
    }

private:
    std::vector<Fuzz::Bytes> m_seeds;
};

Fuzz::Registration<SpriteBodyReader> s_spriteBodies;

class SecondaryBufferReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "multi-view buffers"; }
    uint32_t SeedNumber() const override { return 0x5B0E; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KGLSpriteMultiView::SecondaryBuffer separate(1);
        separate.CreateSeparate(KGLSize(8, 4), KGLSize(6, 5), formatARGB, 32, 0, true);
        KGLAffine transforms[2];
        transforms[0].SetIdentity().SetTranslation(3, -2);
        transforms[1].SetIdentity().SetRotation(0.5);
        separate.SetViewTransform(0, transforms[0]);
        separate.SetViewTransform(1, transforms[1]);
        separate.SetEnabled(false);
        int nResult = 0;
        seeds.push_back(Fuzz::MakeSeed("separate eyes with depth", Fuzz::SavedBody(separate, nResult)));
        KGLSpriteMultiView::SecondaryBuffer never(2);
        never.SetFillBackColor(0x80FFFFFF);
        seeds.push_back(Fuzz::MakeSeed("never created", Fuzz::SavedBody(never, nResult)));
        for (const Fuzz::Seed &seed : seeds)
            m_seeds.push_back(seed.bytes);
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Images up to the image buffers' cap (1 GiB) and the device kinds
        // are left to the unit tests: only bodies of small images of the
        // kinds 0 to 2 are read.
        const size_t nFlagWords = input.size() >= 4 && (SavedBody::GetWord(input.data()) & 0x10) != 0 ? 2 : 1;
        const size_t nSizes = 4 * (5 + nFlagWords);
        if (input.size() >= nSizes + 20) {
            const uint32_t nKind = SavedBody::GetWord(input.data() + 4);
            const uint32_t nWidth = SavedBody::GetWord(input.data() + nSizes);
            const uint32_t nHeight = SavedBody::GetWord(input.data() + nSizes + 4);
            const uint32_t nSecondWidth = SavedBody::GetWord(input.data() + nSizes + 12);
            const uint32_t nSecondHeight = SavedBody::GetWord(input.data() + nSizes + 16);
            if (nKind > 2 || nWidth > 64 || nHeight > 64 || nSecondWidth > 64 || nSecondHeight > 64)
                return;
        }
        KGLSpriteMultiView::SecondaryBuffer buffer(1);
        InputStream stream(input);
        const int nRead = buffer.LoadObject(&stream);
        check.Expect(nRead == 0 || nRead == 1, "result word");
        if (check.Intact())
            for (const Fuzz::Bytes &seed : m_seeds)
                if (input == seed)
                    check.Expect(nRead == 0, "a seed body did not read");
        if (nRead != 0)
            return;
        int nSaved = 0;
        const Fuzz::Bytes written = Fuzz::SavedBody(buffer, nSaved);
        check.Expect(nSaved == 0 && written.size() == 96, "a body read is not written");
        KGLSpriteMultiView::SecondaryBuffer back(1);
        InputStream again(written);
        check.Expect(back.LoadObject(&again) == 0, "the written body does not read back");
        int nRewritten = 0;
        check.Expect(Fuzz::SavedBody(back, nRewritten) == written, "the body changed in the round");
    }

private:
    std::vector<Fuzz::Bytes> m_seeds;
};

Fuzz::Registration<SecondaryBufferReader> s_secondaryBuffers;

Fuzz::Bytes Record(KGLObject *pObject)
{
    KSystem::KSmartBuffer buffer;
    KGLObject::WriteObject(pObject, &buffer);
    Fuzz::Bytes bytes((size_t)buffer.GetLength());
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

// The sprite of a record, bound with OnLoaded, or null.
std::unique_ptr<KGLSprite> ReadTree(const Fuzz::Bytes &bytes)
{
    InputStream stream(bytes);
    KGLObject *pObject = KGLObject::ReadObject(&stream);
    KGLSprite *pSprite = KSystem::TypedCast<KGLSprite>(pObject);
    if (pSprite == nullptr && pObject != nullptr)
        delete pObject;
    if (pSprite != nullptr)
        pSprite->OnLoaded();
    return std::unique_ptr<KGLSprite>(pSprite);
}

// A record read is written, and what it writes reads back to a sprite that
// writes the same bytes.
void ReadRound(const Fuzz::Bytes &input, Fuzz::Check &check)
{
    std::unique_ptr<KGLSprite> pTree = ReadTree(input);
    if (pTree == nullptr)
        return;
    const Fuzz::Bytes written = Record(pTree.get());
    std::unique_ptr<KGLSprite> pBack = ReadTree(written);
    check.Expect(pBack != nullptr, "the written tree does not read back");
    if (pBack != nullptr)
        check.Expect(Record(pBack.get()) == written, "the tree changed in the round");
}

class SpriteTreeReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "sprite trees"; }
    uint32_t SeedNumber() const override { return 0x5B7E; }
    // A tree of every list kind; no imager with a path (a mutant would
    // open whatever file it names) and no buffer (its image sizes are the
    // image buffers' own cap, up to 1 GiB).
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KGLSprite root;
        KGLSprite::Parameter param = root.GetParameter();
        const KGLSprite::Vertex vertices[2] = {{1, 2}, {3, 4}};
        param.pVertices = const_cast<KGLSprite::Vertex *>(vertices);
        param.nVertexCount = 2;
        param.vDst = K3DVector{5, 6, 7};
        root.SetParameter(param);
        root.SetID(L"root");
        root.AddFilter(new KGLSpriteFilter);
        KGLSpriteFilterTransparencyDrawer *pDrawer = new KGLSpriteFilterTransparencyDrawer;
        root.AddFilter(pDrawer);
        root.SetDrawer(pDrawer);
        root.AddTimer(new KGLSpriteTimer);
        KGLSpriteAction *pAction = new KGLSpriteAction;
        pAction->SetMoveTo(&root, 10, 20, 1, 1);
        pAction->SetDuration(100, 0);
        root.AddAction(pAction);
        root.SetViewParallax(4, 1, 0);
        KGLSprite *pChild = new KGLSprite;
        pChild->SetID(L"child");
        pChild->AddChild(new KGLSprite);
        root.AddChild(pChild);
        seeds.push_back(Fuzz::MakeSeed("tree of every list", Record(&root)));
        KGLSprite plain;
        seeds.push_back(Fuzz::MakeSeed("plain sprite", Record(&plain)));
        KGLSprite depthDrawn;
        depthDrawn.SetDrawer(new KGLSpriteDepthDrawer);
        seeds.push_back(Fuzz::MakeSeed("sprite with a depth drawer", Record(&depthDrawn)));
        KGLSpriteMeshHighlight highlight;
        highlight.SetDivision(3, 2);
        highlight.SetLightDirection(0.5f, -1, 2);
        highlight.GetVertexArray().GetBuffer()[5].z = -4;
        seeds.push_back(Fuzz::MakeSeed("mesh highlight", Record(&highlight)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override { ReadRound(input, check); }
};

Fuzz::Registration<SpriteTreeReader> s_spriteTrees;

class TextSpriteReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "text and rectangle sprites"; }
    uint32_t SeedNumber() const override { return 0x5B7F; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KGLSpriteText text;
        KGLSpriteText::TextStyle style;
        style.context.rectWritable = KGLRect(0, 0, 99, 39);
        style.decoration.nFlags = KGLTextDecoration::flagBorder | KGLTextDecoration::flagShadow;
        style.decoration.widthBorder = 1;
        style.decoration.rgbaBorder = 0xFF000000;
        style.decoration.rgbaShadow = 0x80000000;
        style.decoration.ptShadow = KGLPoint(1, 1);
        text.SetTextStyle(style);
        text.SetText(L"Ab\tか。");
        seeds.push_back(Fuzz::MakeSeed("decorated text", Record(&text)));
        KGLSpriteRectangle rectangle;
        rectangle.SetRectStyle(KGLSpriteRectangle::RectStyle{20, 10, 0x80402010});
        seeds.push_back(Fuzz::MakeSeed("rectangle", Record(&rectangle)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override { ReadRound(input, check); }
};

Fuzz::Registration<TextSpriteReader> s_textSprites;

class EditSpriteReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "edit sprites"; }
    uint32_t SeedNumber() const override { return 0x5BED; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KGLSpriteEdit edit;
        KGLSpriteEdit::EditStyle style;
        style.nFlags |= KGLSpriteEdit::styleImeFont | KGLSpriteEdit::styleUnderbarCaret;
        style.imeFont.face = L"Ime";
        style.text.context.pitchLine = 18;
        edit.SetEditStyle(style);
        edit.SetItemName(L"field");
        edit.SetText(L"line one\r\nline two\tか。\n");
        seeds.push_back(Fuzz::MakeSeed("multi-line edit", Record(&edit)));
        KGLSpriteEdit empty;
        seeds.push_back(Fuzz::MakeSeed("empty edit", Record(&empty)));
        KGLSpriteEditColumn column;
        KGLSpriteEditColumn::ColumnStyle columnStyle;
        columnStyle.font.styles = 0;
        columnStyle.font.size = 12;
        columnStyle.font.face = L"Default";
        columnStyle.widthMinNumber = 16;
        columnStyle.marginLeft = 2;
        columnStyle.marginRight = 4;
        column.SetColumnStyle(columnStyle);
        KGLSpriteEdit *pNumbered = new KGLSpriteEdit;
        pNumbered->SetText(L"one\ntwo\nthree");
        // Not sized: the edit's buffer would give mutants image sizes to
        // ask for.
        column.AttachEdit(pNumbered);
        seeds.push_back(Fuzz::MakeSeed("edit column", Record(&column)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override { ReadRound(input, check); }
};

Fuzz::Registration<EditSpriteReader> s_editSprites;

class WidgetRecordReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "widget records"; }
    uint32_t SeedNumber() const override { return 0x5B80; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KGLSpriteProgressBar progress;
        progress.SetScrollRange(1000, 0);
        progress.SetScrollPos(250, 0);
        seeds.push_back(Fuzz::MakeSeed("progress bar", Record(&progress)));
        KGLSpriteScrollBar scroll;
        scroll.SetID(L"scroll");
        scroll.SetScrollRange(100, 0);
        scroll.SetScrollPageSize(10, 0);
        seeds.push_back(Fuzz::MakeSeed("scroll bar", Record(&scroll)));
        KGLSpriteWaveHighlight wave;
        wave.SetDivision(4, 2);
        KGLSpriteWaveHighlight::WaveEffector *pEffector = new KGLSpriteWaveHighlight::WaveEffector;
        pEffector->SetWave(K2DVector(10, 5), 7, 3, 20);
        wave.AddEffector(pEffector);
        wave.AddEffector(new KGLSpriteWaveHighlight::WaveEffector);
        seeds.push_back(Fuzz::MakeSeed("wave highlight with effectors", Record(&wave)));
        KGLSpriteMovie movie;
        movie.SetID(L"movie");
        seeds.push_back(Fuzz::MakeSeed("movie sprite without a movie", Record(&movie)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (std::unique_ptr<KGLSprite> pTree = ReadTree(input)) {
            pTree->UpdateFrame(16);
            pTree->UpdateFrame(1000);
            std::unique_ptr<KGLObject> pCopy(pTree->Duplicate());
            if (KGLSprite *pSprite = KSystem::TypedCast<KGLSprite>(pCopy.get()))
                pSprite->UpdateFrame(16);
        }
        ReadRound(input, check);
    }
};

Fuzz::Registration<WidgetRecordReader> s_widgetRecords;

} // namespace
